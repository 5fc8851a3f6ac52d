/*
 * Exercises EncryptedChannel from opening to end, and the HelloInfo message. FarEnd plays the ways
 * a remote host can behave while initiateWithin opens a connection under time limits and a cancel.
 * The other channel tests mostly hold both ends in one coroutine, made by handshake, and send a
 * frame at one end to read it at the other. Where a bad peer is needed they write raw bytes to the
 * socket beneath a channel. Counts of the bytes written pin down the length of a frame.
 */
#include "protocol/channel.h"
#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <QPointer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

using namespace zuvo;
using test::run;

namespace {

// A socket does not report bytes written while it is still reporting earlier ones, and a task
// resumed by that report runs inside it: measured writes start from the event loop.
QCoro::Task<void> fromEventLoop() { co_await QCoro::sleepFor(std::chrono::milliseconds(1)); }

struct ChannelPair {
    test::SocketPair sockets;
    std::unique_ptr<EncryptedChannel> initiator;
    std::unique_ptr<EncryptedChannel> responder;
};

// Returns both ends of a finished handshake. The responder is started first but awaited last,
// since it cannot finish until the initiator's hello has arrived.
QCoro::Task<ChannelPair> handshake(const LocalIdentity &a, const LocalIdentity &b) {
    ChannelPair p;
    p.sockets = test::connectedPair();
    QTcpSocket *client = p.sockets.client.release();
    QTcpSocket *server = p.sockets.accepted.release();
    auto responding = EncryptedChannel::accept(server, b);
    p.initiator = co_await EncryptedChannel::initiate(client, a);
    p.responder = co_await std::move(responding);
    co_return p;
}

// Builds 4 + 1 + 64 = 69 bytes. The last 64 can be random because the cases using this are refused
// for their magic or version, before those bytes matter.
QByteArray hello(const char *magic, std::uint8_t version) {
    return QByteArray(magic, 4) + QByteArray(1, char(version)) + crypto::randomBytes(64);
}

// The far end of an opened connection.
enum class Far {
    closedPort, // nothing listens
    fullQueue, // a listener whose accept queue is full: the connect goes unanswered
    mute, // accepts and never sends a byte
    answers, // runs the responding handshake
};

// Offers a port that behaves as the chosen Far. Three of the behaviours come from a QTcpServer;
// fullQueue needs a plain listening socket, because a QTcpServer accepts connections from the
// event loop and so would keep emptying the queue.
class FarEnd {
public:
    FarEnd(Far far, const LocalIdentity &identity) {
        if (far == Far::fullQueue) {
            _fillQueue();
            return;
        }
        // Port 0 lets the system choose a free port.
        if (!_server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen failed");
        // Read before the server may be closed, since a closed QTcpServer reports port 0. For
        // closedPort the number then belongs to a port that has just stopped listening, so a
        // connect to it is refused.
        _port = _server.serverPort();
        if (far == Far::closedPort) {
            _server.close();
            return;
        }
        // The handler runs long after the constructor has returned, so it holds its own copy of
        // the identity. It also captures this, so a FarEnd has to stay where it was built.
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this, far, identity] {
            // One signal may stand for several waiting connections, so they are taken until none
            // is left.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                _accepted.emplace_back(socket);
                // Called before any answer is started, so a cancel fired from here comes while the
                // handshake is still open.
                if (onAccept) onAccept();
                // The task is not awaited: it goes on from the event loop and leaves its result in
                // channel.
                if (far == Far::answers) _answer(socket, identity);
            }
        });
    }
    // The queued clients are dropped before the listening socket they wait on. The descriptor is a
    // plain int that nothing else closes; -1 means that it was not opened.
    ~FarEnd() {
        _queued.clear();
        if (_fd >= 0) ::close(_fd);
    }

    quint16 port() const { return _port; }
    // A socket that has been deleted counts as closed, like one that is no longer connected. With
    // closedPort and fullQueue nothing is ever accepted here, so the answer is false from the
    // start.
    bool anyOpen() const {
        for (const auto &s : _accepted) {
            if (s && s->state() == QAbstractSocket::ConnectedState) return true;
        }
        return false;
    }
    std::unique_ptr<EncryptedChannel> channel; // the answering side's, once made
    // May be left empty; it is tested before each call.
    std::function<void()> onAccept;

private:
    // Takes the identity by value so that the copy lives in the coroutine for as long as the
    // handshake lasts.
    QCoro::Task<void> _answer(QTcpSocket *socket, LocalIdentity identity) {
        try {
            // A handshake that fails leaves channel null, which is how the test can tell.
            channel = co_await EncryptedChannel::accept(socket, identity);
        } catch (...) {}
    }
    // Finds out by trial when the queue is full, because a backlog of 0 still lets the system
    // complete some connections. Nothing accepts from this socket, so a place once taken stays
    // taken.
    void _fillQueue() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address was zeroed, so bind gets port 0 and the system picks one. getsockname must
        // come last, as it overwrites address with the port that was assigned.
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(_fd, 0) != 0 || ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        _port = ntohs(address.sin_port);
        for (int i = 0; i < 8; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, _port);
            // A local connect normally completes at once, so one still unanswered after 300 ms is
            // taken as the sign that the queue is full.
            const bool connected = socket->waitForConnected(300);
            // Stored before the result is looked at: the connected sockets hold the places in the
            // queue, and closing them could let a later connect through.
            _queued.push_back(std::move(socket));
            if (!connected) return;
        }
        // With eight connections completed the port still answers, so the cases that count on
        // silence would prove nothing.
        throw std::runtime_error("the accept queue never filled");
    }

    QTcpServer _server;
    quint16 _port = 0;
    int _fd = -1;
    std::vector<std::unique_ptr<QTcpSocket>> _queued;
    // QPointer does not own the socket and turns null when it is deleted, so anyOpen can ask about
    // sockets that are already gone.
    std::vector<QPointer<QTcpSocket>> _accepted;
};

} // namespace

// Opens one connection per case and checks which of the two limits, the cancel or the far end
// itself decides the outcome, by the exact text of the failure.
TEST(InitiateWithin, LimitsAndCancel) {
    using std::chrono::milliseconds;
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    // When the cancel is fired: not at all, before the event loop has run, on the far end's
    // accept, or once the channel exists.
    enum class Cancel { never, whileConnecting, onAccept, afterwards };
    struct Case {
        const char *what;
        Far far;
        milliseconds connectLimit, handshakeLimit;
        Cancel cancel;
        std::string failure; // what() of the failure; empty when the channel is made
    };
    // Limits that must not be what ends a case are long, and under the test's own limit.
    const milliseconds longer{20'000}, brief{100};
    const std::vector<Case> cases = {
        {"refused: at once", Far::closedPort, longer, longer, Cancel::never, "Connection refused"},
        {"no answer to the connect", Far::fullQueue, brief, longer, Cancel::never, "Connection timed out"},
        {"no hello back", Far::mute, longer, brief, Cancel::never,
         "ChannelException: handshake timed out after 100 ms"},
        // The cancel aborts the socket; "Unknown error" is what Qt says of that.
        {"cancel while connecting", Far::fullQueue, longer, longer, Cancel::whileConnecting, "Unknown error"},
        {"cancel during the handshake", Far::mute, longer, longer, Cancel::onAccept, "Unknown error"},
        {"a cancel after the channel is made leaves it alone", Far::answers, longer, longer, Cancel::afterwards, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FarEnd far(c.far, b.identity);
        // Copies share one state: completing the copy held by onAccept cancels the opening that
        // was given another copy.
        OneShot<> cancel;
        if (c.cancel == Cancel::onAccept) far.onAccept = [cancel]() mutable { cancel.complete(); };
        // The opening is begun here and awaited only in run below, so the whileConnecting cancel
        // falls in between, while the connect is still unanswered.
        auto opening = initiateWithin(QStringLiteral("127.0.0.1"), far.port(), a.identity, c.connectLimit,
                                      c.handshakeLimit, cancel);
        if (c.cancel == Cancel::whileConnecting) cancel.complete();
        std::unique_ptr<EncryptedChannel> channel;
        try {
            channel = run(std::move(opening));
            // Comparing with the empty string makes a case that should have failed report the
            // failure it expected.
            EXPECT_EQ(c.failure, "") << "a channel was made";
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
        // A connection that was not made is dropped: the far end sees it end.
        if (!channel) {
            // The close reaches the far end through the event loop, hence the wait of up to 5
            // seconds. Where nothing was accepted the condition holds at once.
            test::waitFor([&] { return !far.anyOpen(); }, std::chrono::seconds(5), "the connection dropped");
            continue;
        }
        EXPECT_EQ(channel->peerPublicKey(), b.identity.publicKey());
        cancel.complete();
        // Gives a late effect of the cancel time to show before the channel is used.
        test::settle();
        run([&]() -> QCoro::Task<void> {
            // The initiator can finish its handshake before the answering task has stored its
            // channel, so that has to be waited for before it is used.
            co_await test::until([&] { return bool(far.channel); }, "the far end's channel");
            co_await channel->send(FrameType::hello);
            // A frame that arrives intact proves that the late cancel did not close the
            // connection.
            const Frame frame = co_await far.channel->recv();
            EXPECT_EQ(frame.type, FrameType::hello);
        }());
    }
}

TEST(EncryptedChannel, HandshakeAndFramesBothWays) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    run([&]() -> QCoro::Task<void> {
        auto p = co_await handshake(a.identity, b.identity);
        // Each end must report the other's key, not its own.
        EXPECT_EQ(p.initiator->peerPublicKey(), b.identity.publicKey());
        EXPECT_EQ(p.responder->peerPublicKey(), a.identity.publicKey());

        // Too large for one network packet, so the receiver has to put the frame together from
        // several pieces.
        const QByteArray data = crypto::randomBytes(300'000);
        co_await p.initiator->send(FrameType::chunk, data);
        Frame f = co_await p.responder->recv();
        EXPECT_EQ(f.type, FrameType::chunk);
        EXPECT_EQ(f.payload, data);

        // Two frames are sent before either is read. They must come out one at a time and in
        // order, and the empty one must arrive as a frame of its own.
        co_await p.responder->send(FrameType::done);
        co_await p.responder->send(FrameType::error, "nope");
        f = co_await p.initiator->recv();
        EXPECT_EQ(f.type, FrameType::done);
        EXPECT_TRUE(f.payload.isEmpty());
        f = co_await p.initiator->recv();
        EXPECT_EQ(f.type, FrameType::error);
        EXPECT_EQ(f.payload, "nope");

        co_await p.initiator->close();
        co_await p.responder->close();
    }());
}

TEST(EncryptedChannel, FrameLimitsAtBothEnds) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    run([&]() -> QCoro::Task<void> {
        auto p = co_await handshake(a.identity, b.identity);
        // The largest payload both ends accept.
        const QByteArray largest(4'194'303, 'x');
        co_await p.initiator->send(FrameType::chunk, largest);
        Frame f = co_await p.responder->recv();
        EXPECT_EQ(f.payload.size(), 4'194'303);

        // One byte more is refused before anything is written; the channel stays usable.
        try {
            co_await p.initiator->send(FrameType::chunk, QByteArray(4'194'304, 'x'));
            ADD_FAILURE() << "oversized frame was sent";
        } catch (const ChannelException &e) {
            EXPECT_STREQ(e.what(), "ChannelException: frame too large: 4194304");
        }
        // A frame may be reported in several parts, so the counts are added up.
        qint64 written = 0;
        QObject::connect(p.initiator->socket(), &QIODevice::bytesWritten, [&](qint64 n) { written += n; });
        co_await fromEventLoop();
        co_await p.initiator->send(FrameType::complete);
        f = co_await p.responder->recv();
        EXPECT_EQ(f.type, FrameType::complete);
        // The sum is 45, which is what a frame costs on the wire beyond its payload.
        EXPECT_EQ(written, 45) << "an empty payload is 4 + 24 + 1 + 16 bytes";
    }());
}

// A frame buffer filled elsewhere is sealed in place: any payload size up to the buffer's room,
// byte-identical at the other end, the frame exactly as long as one sent from bytes.
TEST(EncryptedChannel, FrameBuffersFilledElsewhere) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    run([&]() -> QCoro::Task<void> {
        auto p = co_await handshake(a.identity, b.identity);
        qint64 written = 0;
        QObject::connect(p.initiator->socket(), &QIODevice::bytesWritten, [&](qint64 n) { written += n; });
        // Pairs of room and payload size: empty, exact fit, a payload shorter than its buffer, and
        // the largest payload allowed.
        const std::vector<std::pair<qsizetype, qsizetype>> cases = {
            {0, 0}, {1, 1}, {7, 3}, {262'148, 262'148}, {262'148, 100'001}, {4'194'303, 4'194'303}};
        for (const auto &[room, size] : cases) {
            const QByteArray data = crypto::randomBytes(int(size));
            QByteArray buffer = EncryptedChannel::frameBuffer(room);
            // The payload goes in at kPayloadOffset. The room in front of it belongs to the
            // frame's own fields, so writing from the start of the buffer would put the payload in
            // the wrong place.
            std::memcpy(buffer.data() + EncryptedChannel::kPayloadOffset, data.constData(), size_t(size));
            written = 0;
            co_await fromEventLoop();
            // The buffer is moved in and sealed where it lies, so it must not be used again. The
            // size says how much of the room is payload: {7, 3} sends 45 + 3 = 48 bytes, and the 4
            // unused ones are not sent.
            co_await p.initiator->sendBuffer(FrameType::chunk, std::move(buffer), size);
            const Frame f = co_await p.responder->recv();
            EXPECT_EQ(f.type, FrameType::chunk);
            EXPECT_EQ(f.payload, data) << room << " " << size;
            EXPECT_EQ(written, 45 + size);
        }
        // The buffer has room for 7, so 8 is one too many and -1 is no size at all. Both are
        // misuse by the caller and throw std::logic_error, not the ChannelException of an
        // oversized frame.
        for (const qsizetype size : {qsizetype(8), qsizetype(-1)}) {
            QByteArray small = EncryptedChannel::frameBuffer(7);
            EXPECT_THROW(co_await p.initiator->sendBuffer(FrameType::chunk, std::move(small), size), std::logic_error);
        }
        try {
            // The limit already applies when the buffer is made, with the same text as send gives,
            // so nobody fills a buffer that could not be sent.
            QByteArray huge = EncryptedChannel::frameBuffer(4'194'304);
            ADD_FAILURE() << "oversized frame buffer was made";
        } catch (const ChannelException &e) {
            EXPECT_STREQ(e.what(), "ChannelException: frame too large: 4194304");
        }
        // The channel is still in step after the refusals.
        co_await p.initiator->send(FrameType::complete);
        const Frame f = co_await p.responder->recv();
        EXPECT_EQ(f.type, FrameType::complete);
    }());
}

// Writes just the four length bytes, beneath the channel, with no body after them. The receiver
// has to refuse on the length alone; if it waited for the body first, recv would not return.
TEST(EncryptedChannel, ReceiverRefusesBadLengths) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    for (std::uint32_t length : {0u, 4'194'305u}) {
        // Each length gets a new connection, since the bare header leaves the old one out of step.
        run([&]() -> QCoro::Task<void> {
            auto p = co_await handshake(a.identity, b.identity);
            char header[4];
            writeU32BE(header, length);
            p.initiator->socket()->write(header, 4);
            p.initiator->socket()->flush();
            try {
                co_await p.responder->recv();
                ADD_FAILURE() << "length " << length << " accepted";
            } catch (const ChannelException &e) {
                EXPECT_EQ(std::string(e.what()), "ChannelException: invalid frame length: " + std::to_string(length));
            }
        }());
    }
}

TEST(EncryptedChannel, ResponderRefusesBadHelloBeforeWriting) {
    auto b = test::makeIdentity("B");
    // The first magic differs from the right one in its last letter, and versions 3 and 5 lie on
    // either side of the accepted 4. The last case passes both checks: of its 9 bytes, 5 are magic
    // and version, which leaves 4 where 32 are needed.
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {hello("ORUM", 4), "ChannelException: bad magic from peer"},
        {hello("HTTP", 4), "ChannelException: bad magic from peer"},
        {hello("ORUN", 3), "ChannelException: unsupported protocol version: 3"},
        {hello("ORUN", 5), "ChannelException: unsupported protocol version: 5"},
        {QByteArray("ORUN\x04short", 9), "Bad state: stream closed: needed 32, had 4"},
    };
    for (const auto &[bytes, expected] : cases) {
        auto pair = test::connectedPair();
        pair.client->write(bytes);
        pair.client->flush();
        // The short hello is cut off by closing; otherwise the responder would go on waiting for
        // the rest.
        if (bytes.size() < kHelloSize) pair.client->disconnectFromHost();
        try {
            // Passes get() rather than release(), so the pair keeps the socket and it can be
            // closed below after the refusal.
            run(EncryptedChannel::accept(pair.accepted.get(), b.identity));
            ADD_FAILURE() << "accepted " << expected;
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // Whatever the responder wrote arrives before its close.
        pair.accepted->disconnectFromHost();
        test::waitFor([&] { return pair.client->state() == QAbstractSocket::UnconnectedState; },
                      std::chrono::seconds(5), "the responder's close");
        EXPECT_EQ(pair.client->bytesAvailable(), 0) << "responder wrote to a bad peer: " << expected;
    }
}

// The hello carries public keys and no proof of the private ones, so the handshake succeeds at
// both ends. The keys the two sides work out then differ, and that shows at the first frame, which
// fails its authentication. A finished handshake alone therefore does not prove who the peer is.
TEST(EncryptedChannel, ImpostorKeyFailsFirstFrame) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B"), c = test::makeIdentity("C");
    // Presents A's public key without holding A's private key.
    LocalIdentity impostor(c.identity.privateKey(), a.identity.publicKey(), "A?", {});
    run([&]() -> QCoro::Task<void> {
        auto p = co_await handshake(impostor, b.identity);
        co_await p.initiator->send(FrameType::hello);
        try {
            co_await p.responder->recv();
            ADD_FAILURE() << "impostor's frame opened";
        } catch (const AeadAuthException &) {}
    }());
}

// Aborts the responder's socket beneath its channel, then checks that close completes at the end
// that dropped the connection as well as at the one that saw it drop.
TEST(EncryptedChannel, CloseAfterSocketFailureCompletes) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    run([&]() -> QCoro::Task<void> {
        auto p = co_await handshake(a.identity, b.identity);
        p.responder->socket()->abort();
        try {
            co_await p.initiator->recv();
        } catch (const StateError &e) {
            // The stream ended between frames: recv wanted the 4 bytes of the next length and had
            // none of them.
            EXPECT_STREQ(e.what(), "Bad state: stream closed: needed 4, had 0");
        }
        co_await p.initiator->close();
        co_await p.responder->close();
    }());
}

// A channel that has ended takes no frame and waits for none: each call fails at once.
TEST(EncryptedChannel, FramesOnAnEndedChannelFailAtOnce) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    struct Case {
        const char *what;
        bool byPeer; // the peer closed it; else we did
        std::string recvError;
    };
    // The texts tell the two apart: after the peer's close the reader reports how many bytes it
    // lacked, after a local close that it was closed itself.
    const std::vector<Case> cases = {
        {"closed by the peer", true, "Bad state: stream closed: needed 4, had 0"},
        {"closed here", false, "Bad state: stream closed: reader closed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run([&]() -> QCoro::Task<void> {
            auto p = co_await handshake(a.identity, b.identity);
            if (c.byPeer) {
                co_await p.responder->close();
                // The close takes time to arrive. Until the socket has noticed it, a send could
                // still be accepted and the test would fail by chance.
                co_await test::until(
                    [&] { return p.initiator->socket()->state() == QAbstractSocket::UnconnectedState; },
                    "the peer's close, seen here");
            } else {
                co_await p.initiator->close();
            }
            // The second round shows that the failure lasts, and that the first failed calls did
            // not change how the next ones fail.
            for (int call = 0; call < 2; ++call) {
                try {
                    co_await p.initiator->send(FrameType::browseListReq, QByteArray("{}"));
                    ADD_FAILURE() << "sent on an ended channel";
                } catch (const SocketException &) {}
                try {
                    co_await p.initiator->recv();
                    ADD_FAILURE() << "received on an ended channel";
                } catch (const StateError &e) {
                    EXPECT_EQ(e.what(), c.recvError);
                    // Only the peer's close says the connection went away under us.
                    EXPECT_EQ(dynamic_cast<const StreamClosed *>(&e) != nullptr, c.byPeer);
                }
            }
            // When the peer closed first this is a second close of the same channel, and it must
            // complete as well.
            co_await p.responder->close();
        }());
    }
}

TEST(HelloInfo, BytesAndDecoding) {
    EXPECT_EQ(HelloInfo({"Zoë's desk", "linux"}).toBytes(),
              QByteArray("{\"name\":\"Zoë's desk\",\"platform\":\"linux\"}"));
    // A key that is absent or null falls back to "Unknown" for the name and "unknown" for the
    // platform; keys that are not known are ignored.
    struct Case {
        QByteArray bytes;
        QString name, platform;
    } good[] = {
        {"{}", "Unknown", "unknown"},
        {"{\"name\":null,\"platform\":\"android\",\"extra\":1}", "Unknown", "android"},
        {"{\"name\":\"Pixel\"}", "Pixel", "unknown"},
    };
    for (const auto &c : good) {
        const HelloInfo h = HelloInfo::fromBytes(c.bytes);
        EXPECT_EQ(h.name, c.name);
        EXPECT_EQ(h.platform, c.platform);
    }
    // Covers invalid UTF-8, JSON that is not an object, a name that is not text, and cut-off JSON.
    // Any exception type will do here; what matters is that no HelloInfo comes back.
    for (const QByteArray &bad :
         {QByteArray("\xff\xfe"), QByteArray("[]"), QByteArray("\"x\""), QByteArray("{\"name\":5}"), QByteArray("{")}) {
        EXPECT_ANY_THROW(HelloInfo::fromBytes(bad)) << bad.toStdString();
    }
}
