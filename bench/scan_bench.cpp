// Wall time of one subnet scan over a /24 where no host answers.
//   scan_bench [ADDRESS]   (default 10.231.77.1; run it through bench/scan_bench.sh)
// The address must be one of this machine's, on a link that leads nowhere, inside a test network
// namespace: every other host of its /24 is probed.
#include "protocol/identity.h"
#include "protocol/subnet_probe.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

using namespace zuvo;
using Clock = std::chrono::steady_clock;

namespace {

const QHostAddress kTestNet(QStringLiteral("10.231.0.0"));

bool hasDefaultRoute() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        fields >> iface >> destination;
        if (destination == "00000000") return true;
    }
    return false;
}

// Empty when nothing this program sends can leave a test namespace.
std::string containmentProblem(const QHostAddress &target) {
    if (!target.isInSubnet(kTestNet, 16)) return "the address is outside 10.231.0.0/16";
    if (hasDefaultRoute()) return "a default route exists";
    bool own = false;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip == target) own = true;
            if (ip.isLoopback() || ip.isLinkLocal()) continue;
            if (!ip.isInSubnet(kTestNet, 16))
                return "interface " + iface.name().toStdString() + " has address " + ip.toString().toStdString();
        }
    }
    if (!own) return "no interface has the address";
    return {};
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString address = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("10.231.77.1");
    const std::string problem = containmentProblem(QHostAddress(address));
    if (!problem.empty()) {
        std::fprintf(stderr, "scan_bench: refusing to run (%s). Run it with bench/scan_bench.sh\n", problem.c_str());
        return 3;
    }

    QTemporaryDir dir;
    const LocalIdentity identity = LocalIdentity::loadOrCreate(dir.filePath(QStringLiteral("identity.json")),
                                                               QStringLiteral("Bench"));
    const SubnetProbe::InterfaceSource interfaces = [address] {
        return std::vector<InterfaceAddresses>{{QStringLiteral("bench0"), {address}}};
    };
    const qsizetype hosts = SubnetProbe::candidateHosts(interfaces).size();

    QEventLoop loop;
    std::size_t found = 0;
    std::exception_ptr error;
    const auto start = Clock::now();
    Clock::time_point end;
    auto scan = [&]() -> QCoro::Task<void> {
        try {
            found = (co_await SubnetProbe::scan(identity, OneShot<>(), interfaces)).size();
        } catch (...) {
            error = std::current_exception();
        }
        end = Clock::now();
        loop.quit();
    };
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        std::fprintf(stderr, "scan_bench: time limit exceeded\n");
        std::_Exit(1);
    });
    watchdog.start(std::chrono::seconds(60));
    auto running = scan();
    if (end == Clock::time_point()) loop.exec();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "scan_bench: %s\n", e.what());
        }
        return 1;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("scan of %lld hosts (%s/24, none answering): %.3f s, %zu peers\n", (long long)hosts,
                qPrintable(address), seconds, found);
    return 0;
}
