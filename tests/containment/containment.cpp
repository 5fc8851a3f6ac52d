#include "containment.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zuvo::containment {

namespace {

// Addresses that our own test hosts use; nothing else may be configured.
bool isTestAddress(const QHostAddress &a) {
    if (a.isLoopback() || a.isLinkLocal()) return true;
    return a.protocol() == QAbstractSocket::IPv4Protocol &&
           a.isInSubnet(QHostAddress(QStringLiteral("10.231.0.0")), 16);
}

// A route whose destination is all zeros, in either routing table.
bool hasDefaultRoute() {
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line); // header
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        fields >> iface >> destination;
        if (destination == "00000000") return true;
    }
    // Destination, prefix length, source, source prefix, next hop, metric, refs, use, flags, device.
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, skip, device;
        fields >> destination >> prefix;
        for (int i = 0; i < 7; ++i) fields >> skip;
        fields >> device;
        // The kernel's own unreachable entry on lo is not a way out.
        if (destination == std::string(32, '0') && device != "lo") return true;
    }
    return false;
}

} // namespace

std::string problem() {
    if (hasDefaultRoute()) return "a default route exists";
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (!isTestAddress(entry.ip()))
                return "interface " + iface.name().toStdString() + " has address " +
                       entry.ip().toString().toStdString();
        }
    }
    return {};
}

void require(const char *program, const char *command) {
    if (const std::string why = problem(); !why.empty()) refuse(program, why, command);
}

void refuse(const char *program, const std::string &why, const char *command) {
    std::fprintf(stderr, "%s: refusing to run: this is not a test network namespace (%s).\nRun it with: %s\n", program,
                 why.c_str(), command);
    std::exit(3);
}

} // namespace zuvo::containment
