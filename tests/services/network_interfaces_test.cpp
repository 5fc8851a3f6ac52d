// Real interfaces in a network namespace of each test's own (the suite runs as root in a test
// namespace; unshare makes a fresh one inside it, so that nothing made here is seen elsewhere).
#include "app/platform/interface_watcher.h"
#include "app/platform/network_interfaces.h"
#include "app/services/discovery_service.h"
#include "fake_dns_sd.h"

#include "protocol/channel.h"
#include "protocol/subnet_probe.h"
#include "test_support.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace zuvo {
namespace {

using platform::InterfaceChoice;
using platform::NetworkInterface;

bool ip(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

#define IP(...) ASSERT_TRUE(ip(QString(__VA_ARGS__).split(' '))) << QString(__VA_ARGS__).toStdString()

class NetworkInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A network namespace, and a sysfs of its own that describes its interfaces.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
        qunsetenv("ZUVO_INTERFACES");
        ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    }
    void TearDown() override {
        for (int fd : _tunFds) ::close(fd);
    }

    // A TUN device held open by this process, as a VPN holds it: up and running.
    void attachedTun(const char *name) {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        _tunFds.push_back(fd);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0) << std::strerror(errno);
    }

    static const NetworkInterface *find(const std::vector<NetworkInterface> &all, const QString &name) {
        for (const NetworkInterface &i : all) {
            if (i.name == name) return &i;
        }
        return nullptr;
    }

private:
    std::vector<int> _tunFds;
};

TEST_F(NetworkInterfacesTest, ClassifiesFromWhatTheKernelSays) {
    attachedTun("ztun0");
    IP("link set ztun0 up");
    IP("tuntap add ztap0 mode tap");
    IP("link set ztap0 up");
    // Dummies where the kernel has the driver.
    const bool dummies = ip({"link", "add", "zdum1", "type", "dummy"});
    IP("link add zbr1 type bridge");
    if (dummies) {
        IP("link set zdum1 master zbr1 up");
        IP("link add zdum0 type dummy");
        IP("link set zdum0 up");
    }
    IP("link set zbr1 up");
    IP("link add zbr2 type bridge");
    IP("link add zport2 type veth peer name zguest2");
    IP("link set zport2 master zbr2 up");
    IP("link set zguest2 up");
    IP("link set zbr2 up");
    IP("link add zlan0 type veth peer name zlan1");
    IP("link set zlan0 up");
    IP("link set zlan1 up");
    IP("link add zdown0 type veth peer name zdown1");
    IP("addr add 10.231.61.1/24 dev zlan0");
    IP("addr add 10.231.62.1/23 dev zbr2");

    struct Case {
        const char *name;
        bool local;
        const char *reason; // a part of it
    };
    // Decided: a dummy is no network by itself, nor a bridge whose only ports are dummies or
    // veths (a container's or virtual machine's bridge); a veth that is no port is a container's
    // or a test host's link to the others, and so is its bridged peer's other end.
    const std::vector<Case> cases = {
        {"lo", false, "loopback"},
        {"ztun0", false, "TUN device"},
        {"ztap0", false, "TAP device"},
        {"zbr1", false, "bridge without a physical port"},
        {"zdum1", false, "a port of the bridge zbr1"},
        {"zbr2", false, "bridge without a physical port"},
        {"zport2", false, "a port of the bridge zbr2"},
        {"zguest2", true, ""},
        {"zlan0", true, ""},
        {"zlan1", true, ""},
        {"zdum0", false, "dummy link"},
        {"zdown0", false, "down"},
    };
    const std::vector<NetworkInterface> all = platform::listNetworkInterfaces();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!dummies && QByteArray(c.name).startsWith("zdum")) continue;
        const NetworkInterface *iface = find(all, c.name);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->localNetwork, c.local);
        EXPECT_TRUE(iface->reason.contains(QLatin1String(c.reason))) << iface->reason.toStdString();
        EXPECT_EQ(iface->reason.isEmpty(), c.local);
        EXPECT_EQ(iface->index, int(::if_nametoindex(c.name)));
    }
    EXPECT_EQ(find(all, "zlan0")->addresses, (std::vector<platform::Ipv4Address>{{"10.231.61.1", 24}}));
    EXPECT_EQ(find(all, "zbr2")->addresses, (std::vector<platform::Ipv4Address>{{"10.231.62.1", 23}}));
    EXPECT_TRUE(find(all, "lo")->addresses.empty()); // loopback addresses are never listed

    // The choice: automatic, all, named (from the variable, else the setting).
    struct Choice {
        const char *variable;
        QStringList setting;
        QStringList chosen;
        bool all;
    };
    const std::vector<Choice> choices = {
        {"", {}, {"zguest2", "zlan1", "zlan0"}, false}, // by index: a veth's peer comes first
        {"all", {}, {}, true},
        {"ALL", {"zlan0"}, {}, true},
        {"ztun0", {}, {"ztun0"}, false},
        {" zbr2 , zlan0,missing ", {}, {"zbr2", "zlan0"}, false},
        {"", {"ztap0"}, {"ztap0"}, false},
        {"zlan1", {"ztap0"}, {"zlan1"}, false},
    };
    for (const Choice &c : choices) {
        SCOPED_TRACE(std::string(c.variable) + " / " + c.setting.join(',').toStdString());
        const InterfaceChoice choice = platform::chooseInterfaces(all, QString::fromLatin1(c.variable), c.setting);
        EXPECT_EQ(choice.all, c.all);
        QStringList chosen;
        for (const NetworkInterface &i : choice.chosen) chosen << i.name;
        if (c.all) {
            EXPECT_EQ(choice.chosen.size(), all.size() - 1); // every one but the loopback
        } else {
            EXPECT_EQ(chosen, c.chosen);
        }
        EXPECT_EQ(choice.chosen.size() + choice.excluded.size(), all.size());
        for (const NetworkInterface &i : choice.excluded) EXPECT_FALSE(i.reason.isEmpty()) << i.name.toStdString();
        if (c.all) {
            EXPECT_FALSE(choice.indexes().has_value());
        } else {
            ASSERT_TRUE(choice.indexes().has_value());
            EXPECT_EQ(choice.indexes()->size(), choice.chosen.size());
        }
    }
    // Automatic: only the LAN's address is the machine's on the local network.
    EXPECT_EQ(platform::chosenIPv4Addresses(), (QList<QHostAddress>{QHostAddress(QStringLiteral("10.231.61.1"))}));
    qputenv("ZUVO_INTERFACES", "zbr2");
    EXPECT_EQ(platform::chosenIPv4Addresses(), (QList<QHostAddress>{QHostAddress(QStringLiteral("10.231.62.1"))}));
    qunsetenv("ZUVO_INTERFACES");
}

// Accepts on every address and port P and counts connections by the address they were made to;
// answers as a peer on the addresses it is told, and drops the others at once.
class CountingNet {
public:
    CountingNet() {
        _server.setMaxPendingConnections(4096);
        _server.setListenBacklogSize(4096);
        if (!_server.listen(QHostAddress::AnyIPv4, 0)) throw std::runtime_error("listen failed");
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                const QString host = socket->localAddress().toString();
                ++perSubnet[host.section(QLatin1Char('.'), 0, 2)];
                const auto peer = peers.find(host);
                if (peer == peers.end()) {
                    socket->abort();
                    socket->deleteLater();
                } else {
                    _sockets.emplace_back(socket);
                    answer(socket, peer->second);
                }
            }
        });
    }
    ~CountingNet() {
        for (auto &s : _sockets) {
            if (s) s->abort();
        }
    }
    quint16 port() const { return _server.serverPort(); }

    std::map<QString, LocalIdentity> peers;
    std::map<QString, int> perSubnet; // "a.b.c": connections made to it

private:
    static QCoro::Task<void> answer(QTcpSocket *socket, LocalIdentity identity) {
        std::unique_ptr<EncryptedChannel> channel;
        try {
            channel = co_await EncryptedChannel::accept(socket, identity);
            // Made before the co_await: GCC 12 destroys an aggregate temporary in one twice.
            const HelloInfo info{QStringLiteral("Receiver"), QStringLiteral("linux")};
            const QByteArray payload = info.toBytes();
            const Frame hello = co_await channel->recv();
            if (hello.type == FrameType::hello) co_await channel->send(FrameType::helloAck, payload);
            co_await channel->recv(); // until the prober closes
        } catch (...) {}
        if (channel) {
            try {
                co_await channel->close();
            } catch (...) {}
        }
    }

    QTcpServer _server;
    std::vector<QPointer<QTcpSocket>> _sockets;
};

TEST_F(NetworkInterfacesTest, ScanProbesTheLocalNetworkOnly) {
    // A test host with a VPN's tunnel, a container bridge and its LAN, each in a subnet of its own;
    // every host of the three subnets is this machine, so that each probe reaches the counter.
    attachedTun("ztun0");
    IP("link set ztun0 up");
    IP("addr add 10.231.71.1/24 dev ztun0");
    IP("link add zbr0 type bridge");
    IP("link add zport0 type veth peer name zguest0"); // the guest end: a link without an address
    IP("link set zport0 master zbr0 up");
    IP("link set zbr0 up");
    IP("addr add 10.231.72.1/24 dev zbr0");
    IP("link add zlan0 type veth peer name zlan1");
    IP("link set zlan1 up");
    IP("link set zlan0 up");
    IP("addr add 10.231.73.1/24 dev zlan0");
    for (const char *net : {"10.231.71.0/24", "10.231.72.0/24", "10.231.73.0/24"}) IP(QString("route add local %1 dev lo").arg(net));

    auto self = test::makeIdentity("Prober");
    CountingNet net;
    const auto peers = test::run(SubnetProbe::scan(self.identity, OneShot<>(), platform::chosenInterfaceSource(),
                                                   net.port()));
    EXPECT_TRUE(peers.empty());
    EXPECT_EQ(net.perSubnet, (std::map<QString, int>{{"10.231.73", 253}}));

    // Named, the tunnel alone.
    qputenv("ZUVO_INTERFACES", "ztun0");
    net.perSubnet.clear();
    test::run(SubnetProbe::scan(self.identity, OneShot<>(), platform::chosenInterfaceSource(), net.port()));
    EXPECT_EQ(net.perSubnet, (std::map<QString, int>{{"10.231.71", 253}}));
    // All of them.
    qputenv("ZUVO_INTERFACES", "all");
    net.perSubnet.clear();
    test::run(SubnetProbe::scan(self.identity, OneShot<>(), platform::chosenInterfaceSource(), net.port()));
    EXPECT_EQ(net.perSubnet, (std::map<QString, int>{{"10.231.71", 253}, {"10.231.72", 253}, {"10.231.73", 253}}));
    qunsetenv("ZUVO_INTERFACES");
}

TEST_F(NetworkInterfacesTest, ScanCoversAWhole22) {
    IP("link add zlan0 type veth peer name zlan1");
    IP("link set zlan1 up");
    IP("link set zlan0 up");
    IP("addr add 10.231.80.10/22 dev zlan0");
    IP("route add local 10.231.80.0/22 dev lo");

    auto self = test::makeIdentity("Prober");
    auto receiver = test::makeIdentity("Receiver");
    CountingNet net;
    net.peers.emplace(QStringLiteral("10.231.83.200"), receiver.identity);
    const auto peers = test::run(SubnetProbe::scan(self.identity, OneShot<>(), platform::chosenInterfaceSource(),
                                                   net.port()));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].host, QStringLiteral("10.231.83.200"));
    EXPECT_EQ(peers[0].fullFingerprint, receiver.identity.fullFingerprint());
    EXPECT_EQ(net.perSubnet, (std::map<QString, int>{
                                 {"10.231.80", 254}, {"10.231.81", 256}, {"10.231.82", 256}, {"10.231.83", 255}}));
}

// One scan over the interfaces chosen as it begins, with what it connected to.
struct RecordedScan {
    QStringList interfaces;
    std::map<QString, int> perSubnet;
    bool done = false;

    static QCoro::Task<std::vector<ProbedPeer>> run(std::shared_ptr<RecordedScan> scan, CountingNet *net,
                                                    LocalIdentity identity, OneShot<> cancel) {
        const SubnetProbe::InterfaceSource chosen = platform::chosenInterfaceSource();
        for (const auto &i : chosen()) scan->interfaces << i.name;
        std::vector<ProbedPeer> peers = co_await SubnetProbe::scan(identity, std::move(cancel), chosen, net->port());
        scan->perSubnet = net->perSubnet;
        scan->done = true;
        co_return peers;
    }
};

// Interfaces that come and go after the start are followed: the kernel's news reaches the
// watcher, and a refresh announces, browses and scans on what is there now.
TEST_F(NetworkInterfacesTest, DiscoveryFollowsInterfacesThatComeAndGo) {
    // Every host of the test networks is this machine; the routes come first, so that a scan
    // that runs as soon as an address appears reaches the counter.
    for (const char *net : {"10.231.90.0/24", "10.231.91.0/24"}) IP(QString("route add local %1 dev lo").arg(net));
    IP("link add zlan0 type veth peer name zlan1");
    IP("link set zlan1 up");
    IP("link set zlan0 up");
    IP("addr add 10.231.90.1/24 dev zlan0");

    auto self = test::makeIdentity("Prober");
    auto first = test::makeIdentity("First");
    auto second = test::makeIdentity("Second");
    CountingNet net;
    net.peers.emplace(QStringLiteral("10.231.90.20"), first.identity);
    net.peers.emplace(QStringLiteral("10.231.91.30"), second.identity);
    std::vector<std::shared_ptr<RecordedScan>> scans;
    const auto scanOver = [&scans, &net](const LocalIdentity &identity, OneShot<> cancel) {
        auto scan = std::make_shared<RecordedScan>();
        scans.push_back(scan);
        net.perSubnet.clear();
        return RecordedScan::run(scan, &net, identity, std::move(cancel));
    };
    auto dns = std::make_shared<test::FakeDnsSd>();
    DiscoveryService discovery(self.identity, dns, scanOver);
    platform::InterfaceWatcher watcher(nullptr, 50);
    ASSERT_TRUE(watcher.watching());
    QObject::connect(&watcher, &platform::InterfaceWatcher::changed, &discovery, [&] { discovery.refresh(); });
    // Both ends of each link are here, and each is a host's own link.
    const auto on = [](std::initializer_list<const char *> names) {
        std::vector<int> indexes;
        for (const char *name : names) indexes.push_back(int(QNetworkInterface::interfaceIndexFromName(name)));
        std::sort(indexes.begin(), indexes.end());
        return platform::DnsSdInterfaces(indexes);
    };
    const auto listed = [&](const char *host) {
        const auto devices = discovery.devices();
        return std::any_of(devices.begin(), devices.end(), [&](const DiscoveredDevice &d) { return d.host == host; });
    };
    const auto lastScanDone = [&] { return !scans.empty() && scans.back()->done; };

    testing::internal::CaptureStderr();
    test::run(discovery.start());
    ASSERT_TRUE(test::waitFor([&] { return listed("10.231.90.20"); }, std::chrono::seconds(20), "the first device"));
    ASSERT_EQ(dns->registrations.size(), 1u);
    EXPECT_EQ(dns->registrations[0]->on, on({"zlan0", "zlan1"}));

    // A second network joins: announced and browsed on both, scanned, its device found.
    IP("link add zlan2 type veth peer name zlan3");
    IP("link set zlan3 up");
    IP("link set zlan2 up");
    IP("addr add 10.231.91.1/24 dev zlan2");
    ASSERT_TRUE(test::waitFor([&] { return listed("10.231.91.30"); }, std::chrono::seconds(20), "the second device"));
    EXPECT_TRUE(listed("10.231.90.20")) << "still reachable: kept";
    const platform::DnsSdInterfaces both = on({"zlan0", "zlan1", "zlan2", "zlan3"});
    ASSERT_GE(dns->registrations.size(), 2u);
    EXPECT_EQ(dns->registrations.back()->on, both);
    EXPECT_EQ(dns->browses.back()->on, both);
    for (size_t i = 0; i + 1 < dns->registrations.size(); ++i) EXPECT_TRUE(dns->registrations[i]->withdrawn);
    EXPECT_EQ(std::count_if(dns->registrations.begin(), dns->registrations.end(), [](const auto &r) { return !r->withdrawn; }), 1);

    // The first goes (both its ends): its device leaves the list, nothing is announced or probed there any more.
    const size_t scansBefore = scans.size();
    IP("link del zlan0");
    ASSERT_TRUE(test::waitFor([&] { return !listed("10.231.90.20"); }, std::chrono::seconds(20), "the first device gone"));
    ASSERT_TRUE(test::waitFor([&] { return scans.size() > scansBefore && lastScanDone(); }, std::chrono::seconds(20),
                              "a scan after the change"));
    EXPECT_TRUE(listed("10.231.91.30"));
    EXPECT_EQ(scans.back()->interfaces, QStringList{"zlan2"}) << "the others have no address";
    EXPECT_EQ(scans.back()->perSubnet, (std::map<QString, int>{{"10.231.91", 253}}));
    EXPECT_EQ(dns->registrations.back()->on, on({"zlan2", "zlan3"}));
    EXPECT_FALSE(dns->registrations.back()->withdrawn);
    EXPECT_FALSE(dns->browses.back()->stopped);

    // An address change on the same interface: the set stays, the new network is scanned.
    const size_t registrations = dns->registrations.size();
    const size_t scansThen = scans.size();
    IP("addr del 10.231.91.1/24 dev zlan2");
    IP("addr add 10.231.90.1/24 dev zlan2");
    ASSERT_TRUE(test::waitFor(
        [&] { return scans.size() > scansThen && lastScanDone() && scans.back()->perSubnet.count("10.231.90"); },
        std::chrono::seconds(20), "a scan of the new address"));
    ASSERT_TRUE(test::waitFor([&] { return listed("10.231.90.20") && !listed("10.231.91.30"); },
                              std::chrono::seconds(20), "the devices of the new network only"));
    EXPECT_EQ(dns->registrations.size(), registrations) << "the same interfaces: announced as before";
    discovery.dispose();
    test::settle();
    testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace zuvo
