#pragma once

#include "protocol/aead.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zuvo::bench {

// Shape of the transfer both throughput programs run: file-transfer chunks of an index and data.
inline constexpr std::size_t kChunkData = 262'144;
inline constexpr std::size_t kChunkPayload = 4 + kChunkData;
inline constexpr std::uint64_t kDefaultBytes = std::uint64_t(1) << 30;

struct Options {
    std::string cipher = "builtin"; // builtin | sodium
    std::uint64_t bytes = kDefaultBytes;
};

// --cipher builtin|sodium, --bytes N (a multiple of the chunk size). Exits on bad usage.
Options parseOptions(int argc, char **argv, const char *program);

// The named cipher; sodium is loaded with dlopen and failure to load it is fatal here.
std::shared_ptr<AeadCipher> makeCipher(const std::string &name);

// Fills one chunk payload: 4-byte big-endian index, then data derived from it.
void fillChunk(unsigned char *payload, std::uint32_t index);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

// Points HOME, the XDG data, config and runtime folders and the offscreen Qt platform at a
// temporary home, before the application object exists.
void useTemporaryHome(const QString &home);

// User and system CPU seconds this process has used so far.
struct CpuTime {
    double user = 0;
    double system = 0;
    static CpuTime now();
    CpuTime operator-(const CpuTime &o) const { return {user - o.user, system - o.system}; }
};

// "<label> <cipher>: <bytes> bytes in <s> s = <MB/s> MB/s" on stdout, then a line with the CPU
// time each side spent on the transfer.
void report(const char *label, const std::string &cipher, std::uint64_t bytes, std::chrono::nanoseconds elapsed,
            CpuTime sender, CpuTime receiver);

// Runs the task on the event loop to its end; a run stuck for 5 minutes ends the process.
void runToEnd(QCoro::Task<void> task);

} // namespace zuvo::bench
