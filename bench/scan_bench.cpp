// Wall time of one subnet scan over a subnet where no host answers.
//   scan_bench [ADDRESS [PREFIX]]   (default 10.231.77.1 24; run it through bench/scan_bench.sh)
// The address must be one of this machine's, on a link that leads nowhere, inside a test network
// namespace: every other host of its /24 is probed.
#include "containment/containment.h"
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
#include <string>

using namespace zuvo;
using Clock = std::chrono::steady_clock;

namespace {

const QHostAddress kTestNet(QStringLiteral("10.231.0.0"));

// Empty when nothing this program sends can leave a test namespace: the shared guard, and the
// target is one of this machine's own test-host addresses.
std::string containmentProblem(const QHostAddress &target) {
    if (!target.isInSubnet(kTestNet, 16)) return "the address is outside 10.231.0.0/16";
    if (std::string why = containment::problem(); !why.empty()) return why;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip() == target) return {};
        }
    }
    return "no interface has the address";
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString address = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("10.231.77.1");
    const std::string problem = containmentProblem(QHostAddress(address));
    if (!problem.empty()) containment::refuse("scan_bench", problem, "bench/scan_bench.sh");

    QTemporaryDir dir;
    const LocalIdentity identity =
        LocalIdentity::loadOrCreate(dir.filePath(QStringLiteral("identity.json")), QStringLiteral("Bench"));
    const int prefix = argc > 2 ? std::atoi(argv[2]) : 24;
    const SubnetProbe::InterfaceSource interfaces = [address, prefix] {
        return std::vector<InterfaceAddresses>{{QStringLiteral("bench0"), {address}, {prefix}}};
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
    std::printf("scan of %lld hosts (%s/%d, none answering): %.3f s, %zu peers\n", (long long)hosts,
                qPrintable(address), prefix, seconds, found);
    return 0;
}
