// Test entry point: refuses to run outside a test network namespace, points every user folder
// at a private temporary home, then runs the tests on a Qt event loop.
#include <QApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Addresses that our own test hosts use; nothing else may be configured.
bool isTestAddress(const QHostAddress &a) {
    // Loopback passes for IPv4 and IPv6 alike, before the address family matters.
    if (a.isLoopback()) return true;
    if (a.protocol() == QAbstractSocket::IPv4Protocol) return a.isInSubnet(QHostAddress(QStringLiteral("10.231.0.0")), 16);
    return a.isLinkLocal();
}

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

// Returns the first reason not to run, or an empty string, which main() takes as permission to go
// on.
std::string containmentProblem() {
    if (hasDefaultRoute()) return "a default route exists";
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        if (!iface.flags().testFlag(QNetworkInterface::IsUp)) continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (!isTestAddress(entry.ip()))
                return "interface " + iface.name().toStdString() + " has address " + entry.ip().toString().toStdString();
        }
    }
    return {};
}

// Listing runs no test body, so main() lets it through without the namespace check.
bool listingOnly(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (!listingOnly(argc, argv)) {
        const std::string problem = containmentProblem();
        if (!problem.empty()) {
            std::fprintf(stderr,
                         "refusing to run: this is not a test network namespace (%s).\n"
                         "Run the tests with: scripts/test.sh\n",
                         problem.c_str());
            // Differs from the 1 that RUN_ALL_TESTS() returns for failed tests, so a caller can
            // tell a refusal from a failure.
            return 3;
        }
    }

    // Declared before the application and so destroyed after it: the folder is removed only once
    // the tests and the QApplication are gone.
    QTemporaryDir home;
    const QByteArray h = home.path().toUtf8();
    qputenv("HOME", h);
    qputenv("XDG_DATA_HOME", h + "/.local/share");
    qputenv("XDG_CONFIG_HOME", h + "/.config");
    qputenv("XDG_CACHE_HOME", h + "/.cache");
    qputenv("XDG_DOWNLOAD_DIR", h + "/Downloads");
    QDir().mkpath(home.path() + "/.runtime");
    // The XDG rules want the runtime folder open to its owner alone (mode 0700).
    QFile::setPermissions(home.path() + "/.runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", h + "/.runtime");
    // Only a default: a platform chosen by the caller stays in force.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    // Qt picks its platform plugin in this constructor, so the environment must be complete by
    // now.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
