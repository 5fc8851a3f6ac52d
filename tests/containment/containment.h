#pragma once

#include <string>

namespace zuvo::containment {

// Why packets sent from here could leave this machine; empty inside a test network namespace:
// no default route (IPv4 or IPv6), and every interface holds only loopback, link-local or
// test-host (10.231.0.0/16) addresses.
std::string problem();

// Ends the program with exit code 3 unless contained, saying why and which command runs it
// inside a namespace: "<program>: refusing to run: this is not a test network namespace
// (<why>).\nRun it with: <command>".
void require(const char *program, const char *command);
// The same message and exit for a problem found by the program itself.
[[noreturn]] void refuse(const char *program, const std::string &why, const char *command);

} // namespace zuvo::containment
