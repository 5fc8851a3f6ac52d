/*
 * Runs SubnetProbe against real TCP listeners on loopback addresses, so that the choice of
 * addresses, one probe and a whole scan are checked without a network. Responder answers on one
 * address in a chosen way through serve(), while SilentNet takes one port on every loopback
 * address and answers where a test has put an identity. Scans get their interface list from a
 * function passed in, so the machine's real interfaces play no part in them. Both ends share one
 * event loop: run() drives the probe and the listeners together, and a listener must exist before
 * the probe starts.
 */
#include "protocol/subnet_probe.h"

#include "protocol/channel.h"
#include "test_support.h"

#include <QHostAddress>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using namespace zuvo;
using namespace std::chrono_literals;
using test::run;

namespace {

// How a test host answers a probe.
enum class Answer {
    // The one answer that can make probeOne() return a peer.
    helloAck, // helloAck with its HelloInfo
    otherFrame, // a frame of another type, same payload
    badPayload, // helloAck whose payload is not JSON
    mute, // completes the handshake, reads the hello, never answers
    silent, // accepts the connection and never sends a byte
};

// Both callers drop the returned task and the coroutine goes on by itself. The identity and the
// info are therefore taken by value: they live in the coroutine's frame, not in the caller's.
QCoro::Task<void> serve(QTcpSocket *socket, LocalIdentity identity, Answer answer, HelloInfo info) {
    // Declared outside the try block so that it can still be closed after an exception. It stays
    // null when the handshake fails.
    std::unique_ptr<EncryptedChannel> channel;
    try {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        channel = co_await EncryptedChannel::accept(socket, identity);
        const Frame frame = co_await channel->recv();
        // A first frame of another type gets no answer and the channel is closed at once.
        if (frame.type == FrameType::hello) {
            switch (answer) {
            case Answer::helloAck: co_await channel->send(FrameType::helloAck, info.toBytes()); break;
            // The payload is the valid one of a helloAck, so the frame type alone gives the prober
            // a reason to refuse it.
            case Answer::otherFrame: co_await channel->send(FrameType::pairingVerdict, info.toBytes()); break;
            case Answer::badPayload: co_await channel->send(FrameType::helloAck, "not json"); break;
            // Reached for mute; a silent host never gets this far, because Responder does not call
            // serve() for it.
            default: co_await channel->recv(); // until the prober goes away
            }
        }
    } catch (...) {}
    // The close stands after the handler and not in it, since co_await is not allowed inside a
    // catch block.
    if (channel) {
        try {
            // The prober may have gone already, so an error here says nothing about the test and
            // is dropped.
            co_await channel->close();
        } catch (...) {}
    }
}

// A host on a loopback address that answers probes the way it is told.
class Responder {
public:
    // With port 0 the system picks a free port, which port() then reports. Scan tests pass a fixed
    // number instead, because a scan uses one port for all its hosts.
    Responder(const QString &address, quint16 port, const LocalIdentity &identity, Answer answer,
              HelloInfo info = {QStringLiteral("Peer"), QStringLiteral("linux")})
        : _identity(identity), _answer(answer), _info(std::move(info)) {
        // A constructor cannot use the ASSERT macros, so a failed listen throws and ends the test.
        if (!_server.listen(QHostAddress(address), port))
            throw std::runtime_error("listen failed on " + address.toStdString());
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            // Takes connections until nextPendingConnection() returns null, so none is left
            // waiting for another signal.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // The server owns its sockets. A QPointer turns null when its socket is deleted,
                // while the entry itself stays and keeps connections() right.
                _sockets.emplace_back(socket);
                if (onConnection) onConnection();
                // For a silent host the socket is just held open, and the prober has to give up by
                // itself.
                if (_answer != Answer::silent) serve(socket, _identity, _answer, _info);
            }
        });
    }
    ~Responder() {
        // Ends every exchange still running, so that no serving task waits past the test.
        for (auto &socket : _sockets) {
            // This runs in the destructor body, while the server and its sockets still exist; a
            // task waiting on such a socket is woken by the abort.
            if (socket) socket->abort();
        }
    }

    quint16 port() const { return _server.serverPort(); }
    // Counts every connection ever accepted, closed ones too, so a second attempt by the prober
    // would show.
    int connections() const { return int(_sockets.size()); }
    // Accepted connections that are still open on this side.
    int openConnections() const {
        int open = 0;
        for (const auto &socket : _sockets) {
            // A deleted socket counts as closed.
            if (socket && socket->state() == QAbstractSocket::ConnectedState) ++open;
        }
        return open;
    }

    std::function<void()> onConnection;

private:
    QTcpServer _server;
    LocalIdentity _identity;
    Answer _answer;
    HelloInfo _info;
    std::vector<QPointer<QTcpSocket>> _sockets;
};

// prefix.1 to prefix.254 without prefix.except.
QStringList subnet(const QString &prefix, int except) {
    QStringList hosts;
    for (int n = 1; n <= 254; ++n) {
        // An except of 0 leaves nothing out, as n starts at 1: subnet("10.0.0", 0) has 254 hosts,
        // subnet("10.231.5", 7) has 253.
        if (n != except) hosts << prefix + QLatin1Char('.') + QString::number(n);
    }
    return hosts;
}

// Every address from first to last, without except.
QStringList span(const char *first, const char *last, const char *except = nullptr) {
    QStringList hosts;
    const quint32 skip = except ? QHostAddress(QString::fromLatin1(except)).toIPv4Address() : 0;
    for (quint32 a = QHostAddress(QString::fromLatin1(first)).toIPv4Address();
         a <= QHostAddress(QString::fromLatin1(last)).toIPv4Address(); ++a) {
        if (a != skip) hosts << QHostAddress(a).toString();
    }
    return hosts;
}

// The list is captured by value, so the source can outlive the caller's list and gives the same
// answer at each call.
SubnetProbe::InterfaceSource fixed(std::vector<InterfaceAddresses> list) {
    return [list] { return list; };
}

// Probes the /24 of 127.0.0.1, all of which is loopback: 127.0.0.2 to 127.0.0.254.
const SubnetProbe::InterfaceSource kLoopbackNet = fixed({{QStringLiteral("test0"), {QStringLiteral("127.0.0.1")}}});

// A port that is free on every address used below: bound once, then released.
quint16 freePort() {
    // The server closes when it leaves scope, which frees the number for the listeners that a test
    // then sets up on it.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0)) throw std::runtime_error("listen failed");
    return probe.serverPort();
}

} // namespace

// Lists are compared whole, so the order counts too: interface by interface, address by address,
// ascending within a network. The table shows networks of /22, /23 and /28 taken whole, while a
// /8, a /16, a /32 or an address without a prefix length comes down to its own /24.
TEST(SubnetProbe, CandidateHosts) {
    struct Case {
        const char *what;
        std::vector<InterfaceAddresses> interfaces;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"no interfaces", {}, {}},
        {"link-local only", {{"eth0", {"169.254.10.20"}}, {"eth1", {"169.254.0.1"}}}, {}},
        {"one address: its /24 without itself", {{"eth0", {"10.231.5.7"}}}, subnet("10.231.5", 7)},
        {"two interfaces in one /24: probed once, only the first address left out",
         {{"eth0", {"10.231.5.7"}}, {"wlan0", {"10.231.5.9"}}},
         subnet("10.231.5", 7)},
        {"a third interface in another /24 adds its hosts, in interface order",
         {{"eth0", {"10.231.5.7"}}, {"wlan0", {"10.231.5.9"}}, {"usb0", {"192.168.42.129"}}},
         subnet("10.231.5", 7) + subnet("192.168.42", 129)},
        {"addresses of one interface in their order",
         {{"eth0", {"10.9.8.7", "10.1.2.3"}}},
         subnet("10.9.8", 7) + subnet("10.1.2", 3)},
        {"link-local skipped, the next address used", {{"eth0", {"169.254.1.1", "10.0.0.1"}}}, subnet("10.0.0", 1)},
        {"own address .255: every host 1 to 254", {{"eth0", {"10.0.0.255"}}}, subnet("10.0.0", 0)},
        {"a /22 whole: 1,021 hosts, network and broadcast left out",
         {{"eth0", {"10.231.8.10"}, {22}}},
         span("10.231.8.1", "10.231.11.254", "10.231.8.10")},
        {"a /23 whole, from any address in it", {{"eth0", {"10.231.9.77"}, {23}}},
         span("10.231.8.1", "10.231.9.254", "10.231.9.77")},
        {"a /16: its own /24 only", {{"eth0", {"10.231.40.5"}, {16}}}, subnet("10.231.40", 5)},
        {"a /8: its own /24 only", {{"eth0", {"10.1.2.3"}, {8}}}, subnet("10.1.2", 3)},
        {"a /28: its 13 other hosts", {{"eth0", {"10.231.5.17"}, {28}}}, span("10.231.5.17", "10.231.5.30", "10.231.5.17")},
        {"a /32: its own /24", {{"wg0", {"10.231.5.17"}, {32}}}, subnet("10.231.5", 17)},
        {"a /24 inside a /22 taken before adds nothing",
         {{"eth0", {"10.231.8.10"}, {22}}, {"eth1", {"10.231.9.1"}, {24}}},
         span("10.231.8.1", "10.231.11.254", "10.231.8.10")},
        {"a /22 after a /24 inside it adds the rest once (the earlier address like any host)",
         {{"eth0", {"10.231.9.1"}, {24}}, {"eth1", {"10.231.8.10"}, {22}}},
         subnet("10.231.9", 1) + span("10.231.8.1", "10.231.9.1", "10.231.8.10") +
             span("10.231.9.255", "10.231.11.254")},
        {"malformed texts skipped",
         {{"eth0", {"", "10.1.2", "10.1.2.3.4", "a.b.c.d", "10.1.2.300", "10.1..3", "fe80::1", "10.-1.2.3"}},
          {"eth1", {"10.1.2.3"}}},
         subnet("10.1.2", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList hosts = SubnetProbe::candidateHosts(fixed(c.interfaces));
        EXPECT_EQ(hosts, c.expected);
        // Names the fault directly when overlapping networks were not merged, where the list
        // comparison would just print two long lists.
        EXPECT_EQ(QSet<QString>(hosts.begin(), hosts.end()).size(), hosts.size()) << "a host twice";
        if (c.interfaces.empty() || !c.interfaces[0].prefixLengths.isEmpty()) continue;
        for (const QString &h : hosts) { // in a /24
            EXPECT_FALSE(h.endsWith(QLatin1String(".0")) || h.endsWith(QLatin1String(".255"))) << h.toStdString();
        }
    }
}

// Reads the real interfaces of the machine, so it checks what must hold for any list; an empty one
// passes.
TEST(SubnetProbe, SystemInterfacesHaveNoLoopbackOrLinkLocal) {
    // The test namespace has loopback and, at most, the test hosts' own links.
    for (const InterfaceAddresses &iface : SubnetProbe::systemInterfaces()) {
        EXPECT_NE(iface.name, QStringLiteral("lo"));
        for (const QString &text : iface.addresses) {
            const QHostAddress address(text);
            // Text that does not parse gives an address without a protocol, so this also catches
            // malformed entries.
            EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol) << text.toStdString();
            EXPECT_FALSE(address.isLoopback()) << text.toStdString();
            EXPECT_FALSE(address.isLinkLocal()) << text.toStdString();
        }
    }
}

TEST(SubnetProbe, ProbeOne) {
    auto self = test::makeIdentity("Prober");
    auto peer = test::makeIdentity("Peer");
    struct Case {
        const char *what;
        Answer answer;
        // The responder then holds the prober's own key, as when a scan reaches one of this
        // machine's other addresses.
        bool answersAsSelf;
        HelloInfo info;
        bool found;
    };
    // The two cases without an answer end when the probe gives up, so they take as long as its
    // time limit.
    const std::vector<Case> cases = {
        {"helloAck names the peer", Answer::helloAck, false, {"Kitchen laptop", "linux"}, true},
        {"empty names from the answer", Answer::helloAck, false, {"", ""}, true},
        {"another frame type", Answer::otherFrame, false, {"Kitchen laptop", "linux"}, false},
        {"undecodable answer", Answer::badPayload, false, {}, false},
        {"this machine answering itself", Answer::helloAck, true, {"Prober", "linux"}, false},
        {"no answer after the handshake", Answer::mute, false, {}, false},
        {"accepts and never sends a byte", Answer::silent, false, {}, false},
    };
    int n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString host = QStringLiteral("127.0.0.%1").arg(n++);
        Responder responder(host, 0, c.answersAsSelf ? self.identity : peer.identity, c.answer, c.info);
        const auto result = run(SubnetProbe::probeOne(host, self.identity, responder.port()));
        // ASSERT and not EXPECT, because the next step dereferences the result.
        ASSERT_EQ(result.has_value(), c.found);
        if (c.found) {
            // The full fingerprint is that of the key that completed the handshake.
            EXPECT_EQ(*result, (ProbedPeer{host, responder.port(), peer.identity.fingerprint(), c.info.name,
                                           c.info.platform, peer.identity.fullFingerprint()}));
        }
        // Every path releases the connection: the host soon sees it closed.
        EXPECT_EQ(responder.connections(), 1);
        // The prober's close reaches this side through the event loop, so the count may lag behind
        // the end of run().
        test::waitFor([&] { return responder.openConnections() == 0; }, 5s, "the connection closed");
        EXPECT_EQ(responder.openConnections(), 0);
    }
}

TEST(SubnetProbe, ProbeOneWithoutAConnection) {
    auto self = test::makeIdentity("Prober");
    // Nothing listens on this port once freePort() has returned, so a connection to it is refused
    // at once.
    const quint16 port = freePort();
    // Refused.
    EXPECT_FALSE(run(SubnetProbe::probeOne(QStringLiteral("127.0.0.2"), self.identity, port)).has_value());

    // Never connected: a listener whose accept queue is full drops further connection requests.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and bind() picks a free one; getsockname() reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.40", &address.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A plain socket is used because a QTcpServer would accept by itself and empty the queue.
    // accept() is never called on this one, so what enters the queue stays there.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const quint16 fullPort = ntohs(address.sin_port);
    std::vector<std::unique_ptr<QTcpSocket>> queued;
    // A backlog of 0 still lets some connections in, and how many is up to the kernel. The loop
    // therefore connects until one attempt hangs for 300 ms.
    for (int i = 0; i < 8; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(QStringLiteral("127.0.0.40")), fullPort);
        const bool connected = socket->waitForConnected(300);
        // The connected sockets are kept, since they are what fills the queue during the probe.
        queued.push_back(std::move(socket));
        if (!connected) break;
    }
    // If the last attempt had connected, the queue would have room and the probe below would test
    // something else.
    ASSERT_NE(queued.back()->state(), QAbstractSocket::ConnectedState) << "the accept queue never filled";
    // No refusal arrives here, so the probe must end by its own time limit.
    EXPECT_FALSE(run(SubnetProbe::probeOne(QStringLiteral("127.0.0.40"), self.identity, fullPort)).has_value());
    queued.clear();
    ::close(fd);

    // A host name is never looked up.
    EXPECT_FALSE(run(SubnetProbe::probeOne(QStringLiteral("localhost"), self.identity, port)).has_value());
    EXPECT_FALSE(run(SubnetProbe::probeOne(QStringLiteral("127.0.0.300"), self.identity, port)).has_value());
}

TEST(SubnetProbe, ScanFindsPeersOncePerFingerprintInFirstSeenOrder) {
    auto self = test::makeIdentity("Prober");
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B"), d = test::makeIdentity("D");
    // A scan probes one port, so all the responders must listen on the same number.
    const quint16 port = freePort();
    const auto info = [](const char *name) { return HelloInfo{name, QStringLiteral("linux")}; };
    // .3 and .70 share A's key; .70 lies in the second batch and replaces .3 in its place.
    Responder r3(QStringLiteral("127.0.0.3"), port, a.identity, Answer::helloAck, info("A first"));
    Responder r4(QStringLiteral("127.0.0.4"), port, d.identity, Answer::helloAck, info("D"));
    Responder r5(QStringLiteral("127.0.0.5"), port, b.identity, Answer::helloAck, info("B"));
    // Answers correctly but under the prober's own key, so it must not be in the result.
    Responder r6(QStringLiteral("127.0.0.6"), port, self.identity, Answer::helloAck, info("Prober"));
    // Has D's key but the wrong frame. If it counted, D's entry would move from .4 to .7.
    Responder r7(QStringLiteral("127.0.0.7"), port, d.identity, Answer::otherFrame, info("D again"));
    Responder r8(QStringLiteral("127.0.0.8"), port, d.identity, Answer::silent);
    Responder r70(QStringLiteral("127.0.0.70"), port, a.identity, Answer::helloAck, info("A second"));
    // The last host of the /24, which also shows that the scan gets to the end. It replaces .5
    // just as .70 replaces .3.
    Responder r254(QStringLiteral("127.0.0.254"), port, b.identity, Answer::helloAck, info("B last"));

    // This OneShot is never completed, so nothing cancels the scan.
    const auto peers = run(SubnetProbe::scan(self.identity, OneShot<>(), kLoopbackNet, port));

    // The keys were first seen at .3, .4 and .5, which fixes the order A, D, B. A and B keep those
    // places although their entries now hold .70 and .254.
    const std::vector<ProbedPeer> expected = {
        {QStringLiteral("127.0.0.70"), port, a.identity.fingerprint(), QStringLiteral("A second"),
         QStringLiteral("linux"), a.identity.fullFingerprint()},
        {QStringLiteral("127.0.0.4"), port, d.identity.fingerprint(), QStringLiteral("D"), QStringLiteral("linux"),
         d.identity.fullFingerprint()},
        {QStringLiteral("127.0.0.254"), port, b.identity.fingerprint(), QStringLiteral("B last"),
         QStringLiteral("linux"), b.identity.fullFingerprint()},
    };
    EXPECT_EQ(peers, expected);
    // Hosts that failed are not tried again, and those whose entry was replaced were not asked
    // twice.
    for (Responder *r : {&r3, &r4, &r5, &r6, &r7, &r8, &r70, &r254}) EXPECT_EQ(r->connections(), 1);
}

// Accepts on every loopback address at once and never answers, so that each probe holds its
// connection until its handshake limit; answers as a peer on the addresses it is told.
class SilentNet {
public:
    SilentNet() {
        // Both limits lie well above the 1,021 hosts of the /22, so the listener never holds back
        // a probe and spoils the counts.
        _server.setMaxPendingConnections(4096);
        _server.setListenBacklogSize(4096);
        // Listening on the any-address takes connections to each 127.x.x.x address on one port,
        // with no listener per host.
        if (!_server.listen(QHostAddress::AnyIPv4, 0)) throw std::runtime_error("listen failed");
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                _sockets.emplace_back(socket);
                ++accepted;
                // The local address is the one the prober dialled, which tells the hosts apart
                // behind the single listener.
                const QString host = socket->localAddress().toString();
                hosts.insert(host);
                // Looked up at the moment of the connection, so a test must fill the map before it
                // scans. A host without an entry keeps an open socket that nobody reads.
                if (const auto peer = peers.find(host); peer != peers.end())
                    serve(socket, peer->second, Answer::helloAck, {QStringLiteral("Peer"), QStringLiteral("linux")});
                // Called after the counters are updated, so a callback sees the new connection
                // included.
                if (onConnection) onConnection();
            }
        });
    }
    ~SilentNet() {
        for (auto &socket : _sockets) {
            if (socket) socket->abort();
        }
    }
    quint16 port() const { return _server.serverPort(); }

    std::map<QString, LocalIdentity> peers; // host: the identity that answers there
    // Counts connections, while hosts holds distinct addresses; equal numbers mean that no host
    // was probed twice.
    int accepted = 0;
    QSet<QString> hosts;
    std::function<void()> onConnection;

private:
    QTcpServer _server;
    std::vector<QPointer<QTcpSocket>> _sockets;
};

// 127.0.0.1/22 on the loopback: 1,021 hosts, every one of them this machine.
const SubnetProbe::InterfaceSource kLoopback22 = [] {
    return std::vector<InterfaceAddresses>{{QStringLiteral("test0"), {QStringLiteral("127.0.0.1")}, {22}}};
};

TEST(SubnetProbe, ScanKeepsAWindowOfProbesInFlight) {
    auto self = test::makeIdentity("Prober");
    SilentNet net;
    int mostInFlight = 0;
    // The number of running probes is sampled at each accepted connection. The silent hosts hold
    // their probes open, so the window has time to fill.
    net.onConnection = [&] { mostInFlight = std::max(mostInFlight, SubnetProbe::probesRunning()); };
    const auto peers = run(SubnetProbe::scan(self.identity, OneShot<>(), kLoopback22, net.port()));
    EXPECT_TRUE(peers.empty());
    // Every host once, never more than the window at a time, and the window filled.
    EXPECT_EQ(net.accepted, 1021);
    EXPECT_EQ(net.hosts.size(), 1021);
    EXPECT_FALSE(net.hosts.contains(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(net.hosts.contains(QStringLiteral("127.0.3.254")));
    // Equality checks both sides: a larger number would break the limit, a smaller one would mean
    // that the window was never full.
    EXPECT_EQ(mostInFlight, SubnetProbe::kWindow);
}

TEST(SubnetProbe, CancelStopsStartingProbesAndKeepsThoseInFlight) {
    auto self = test::makeIdentity("Prober");
    auto a = test::makeIdentity("A");
    SilentNet net;
    // A peer among the first probes; it answers before the silent ones time out.
    net.peers.emplace(QStringLiteral("127.0.0.2"), a.identity);

    OneShot<> cancel;
    // Copies of a OneShot share their state, so completing the captured copy cancels the scan that
    // was given the original. It is completed again at each later connection, which must do no
    // harm.
    net.onConnection = [cancel]() mutable { cancel.complete(); };
    const auto peers = run(SubnetProbe::scan(self.identity, cancel, kLoopback22, net.port()));

    // The window's probes complete and their peers are kept; none starts after the cancel.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].host, QStringLiteral("127.0.0.2"));
    // The cancel comes with the first accepted connection, yet the rest of the first window still
    // arrives. One more than the window would be a probe started after the cancel.
    EXPECT_EQ(net.accepted, SubnetProbe::kWindow);
    EXPECT_TRUE(net.hosts.contains(QStringLiteral("127.0.0.2")));

    // Raised before the scan: nothing is probed.
    const auto none = run(SubnetProbe::scan(self.identity, cancel, kLoopback22, net.port()));
    EXPECT_TRUE(none.empty());
    // The same count as before the second scan, so that scan opened no connection.
    EXPECT_EQ(net.accepted, SubnetProbe::kWindow);
}

// A failed interface list must reach the caller as an error, since an empty result would look like
// a network without peers.
TEST(SubnetProbe, ScanFailsWhenInterfacesCannotBeRead) {
    auto self = test::makeIdentity("Prober");
    const SubnetProbe::InterfaceSource broken = []() -> std::vector<InterfaceAddresses> {
        throw std::runtime_error("no interface list");
    };
    EXPECT_THROW(run(SubnetProbe::scan(self.identity, OneShot<>(), broken, freePort())), std::runtime_error);
}
