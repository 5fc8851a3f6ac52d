// Hostile and broken peers over real loopback connections: each case checks that nothing
// crashes, nothing is written beyond what the user approved, the failure is clear, and the
// receiver still answers a hello afterwards.
#include "app/services/receiver_service.h"
#include "receiver_fixture.h"
#include "app/services/transfer_service.h"
#include "protocol/batch_transfer.h"
#include "protocol/channel.h"
#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <QDir>
#include <QEventLoop>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <sys/resource.h>

using namespace zuvo;
using test::readFile;
using namespace std::chrono_literals;
using test::closedByPeer;
using test::run;

namespace {

constexpr qint64 kChunk = 262'144;

// Short limits, so that every stall ends within the test.
ChannelLimits shortLimits() {
    ChannelLimits l;
    l.handshake = 400ms;
    l.firstFrame = 400ms;
    l.idle = 400ms;
    l.finalize = 2s;
    l.cancelGrace = 300ms;
    return l;
}

// Every file under folder, relative to it.
QStringList filesUnder(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

QByteArray chunk(quint32 index, const QByteArray &data) {
    char head[4];
    writeU32BE(head, index);
    return QByteArray(head, 4) + data;
}

QCoro::Task<std::unique_ptr<QTcpSocket>> rawConnect(quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket.get()).waitForConnected(5s)) throw std::runtime_error("connect failed");
    co_return socket;
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> channelTo(quint16 port, const LocalIdentity &identity) {
    auto socket = co_await rawConnect(port);
    auto channel = co_await EncryptedChannel::initiate(socket.get(), identity);
    socket.release();
    co_return channel;
}

// A receiving service with short limits that accepts every offer.
struct Receiver : test::ReceiverFixture<> {
    Receiver() : ReceiverFixture(QStringLiteral("Receiver"), shortLimits()) {}

    // The service still answers a hello with its name.
    bool answersHello() {
        const auto other = test::makeIdentity("Asker");
        return run([&]() -> QCoro::Task<bool> {
            auto channel = co_await channelTo(port(), other.identity);
            co_await channel->send(FrameType::hello);
            const Frame answer = co_await channel->recv();
            co_return answer.type == FrameType::helloAck &&HelloInfo::fromBytes(answer.payload).name == "Receiver";
        }());
    }
};

// One file's offer; a plain function, so that no initializer list lives in a coroutine frame.
QByteArray offerBytes(const QString &name, qint64 size) {
    return BatchManifest("b", {BatchFileEntry(name, size)}, QString("Evil")).toBytes();
}

TransferManifest manifestOf(const QString &id, const QString &name, qint64 size) {
    return TransferManifest(id, name, size, "", kChunk, (size + kChunk - 1) / kChunk);
}

} // namespace

// ---------------------------------------------------------------- a hostile sender

TEST(HostileSender, HandshakeStepsClosedGarbledOrStalled) {
    Receiver r;
    const auto evil = test::makeIdentity("Evil");
    struct Case {
        const char *what;
        QByteArray bytes; // written after connecting
        bool closeAfter; // else stays silent
    };
    const Case cases[] = {
        {"closed at once", {}, true},
        {"closed inside the hello", QByteArray("ORUN\x04", 5) + QByteArray(10, 'k'), true},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"wrong version", QByteArray("ORUN\x09", 5) + QByteArray(64, 'k'), false},
        {"silent after connecting", {}, false},
        {"silent inside the hello", QByteArray("ORUN\x04", 5) + QByteArray(20, 'k'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run([&]() -> QCoro::Task<void> {
            auto socket = co_await rawConnect(r.port());
            socket->write(c.bytes);
            socket->flush();
            if (c.closeAfter) {
                socket->disconnectFromHost();
                co_return;
            }
            // The receiver drops it by itself, without a byte in answer to a bad hello.
            EXPECT_TRUE(co_await closedByPeer(socket.get()));
            EXPECT_TRUE(socket->readAll().isEmpty());
        }());
    }
    // A peer that shakes hands and then says nothing is dropped after the first-frame limit.
    run([&]() -> QCoro::Task<void> {
        auto channel = co_await channelTo(r.port(), evil.identity);
        EXPECT_TRUE(co_await closedByPeer(channel->socket()));
    }());
    EXPECT_TRUE(r.requests.empty());
    EXPECT_TRUE(r.answersHello());
}

TEST(HostileSender, MalformedAndOversizedFrames) {
    Receiver r;
    const auto evil = test::makeIdentity("Evil");
    const auto bigName = QString(100'000, QChar('a'));
    struct Case {
        const char *what;
        std::vector<std::pair<FrameType, QByteArray>> frames;
    };
    const Case cases[] = {
        {"offer not JSON", {{FrameType::batchManifest, "{oops"}}},
        {"negative size in the offer", {{FrameType::batchManifest, offerBytes("a.jpg", -300'000)}}},
        {"manifest frame too large",
         {{FrameType::batchManifest, offerBytes("a.jpg", 10)},
          {FrameType::manifest, manifestOf("t", bigName, 10).toBytes()}}},
        {"manifest not JSON", {{FrameType::batchManifest, offerBytes("a.jpg", 10)}, {FrameType::manifest, "]"}}},
        {"chunk before any manifest",
         {{FrameType::batchManifest, offerBytes("a.jpg", 10)}, {FrameType::chunk, chunk(0, "0123456789")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run([&]() -> QCoro::Task<void> {
            auto channel = co_await channelTo(r.port(), evil.identity);
            for (const auto &[type, payload] : c.frames) co_await channel->send(type, payload);
            EXPECT_TRUE(co_await closedByPeer(channel->socket()));
        }());
    }
    // A frame length past the largest frame.
    run([&]() -> QCoro::Task<void> {
        auto channel = co_await channelTo(r.port(), evil.identity);
        channel->socket()->write(QByteArray::fromHex("7fffffff") + QByteArray(64, 'x'));
        EXPECT_TRUE(co_await closedByPeer(channel->socket()));
    }());
    EXPECT_TRUE(filesUnder(r.root()).isEmpty());
    for (const auto &request : r.requests) EXPECT_GE(request->totalSize(), 0);
    EXPECT_TRUE(r.answersHello());
}

// The user approved "cat.jpg, 10 bytes": a manifest for anything else fails before any byte is written.
TEST(HostileSender, ManifestMustMatchTheAcceptedOffer) {
    Receiver r;
    const auto evil = test::makeIdentity("Evil");
    struct Case {
        const char *what;
        TransferManifest manifest;
    };
    const Case cases[] = {
        {"another name and size", manifestOf("t1", "x.pdf", 300'000)},
        {"same name, larger", manifestOf("t2", "cat.jpg", 300'000)},
        {"same size, another name", manifestOf("t3", "cat.pdf", 10)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run([&]() -> QCoro::Task<void> {
            auto channel = co_await channelTo(r.port(), evil.identity);
            co_await channel->send(FrameType::batchManifest, offerBytes("cat.jpg", 10));
            EXPECT_EQ((co_await channel->recv()).type, FrameType::batchAck);
            co_await channel->send(FrameType::manifest, c.manifest.toBytes());
            const Frame answer = co_await channel->recv();
            EXPECT_EQ(answer.type, FrameType::error);
            EXPECT_EQ(answer.payload, QByteArray("manifest does not match the accepted offer"));
            EXPECT_TRUE(co_await closedByPeer(channel->socket()));
        }());
    }
    test::waitFor([&] { return r.transfers.size() == 3 && r.transfers.back()->done(); }, 5s, "the three refusals");
    ASSERT_EQ(r.transfers.size(), 3u);
    for (const auto &t : r.transfers) {
        EXPECT_TRUE(t->done());
        ASSERT_TRUE(t->error());
        EXPECT_TRUE(t->error()->contains("does not match the accepted offer")) << t->error()->toStdString();
    }
    EXPECT_TRUE(filesUnder(r.root()).isEmpty());
    EXPECT_TRUE(filesUnder(r.partials()).isEmpty());
    EXPECT_TRUE(r.answersHello());
}

// A sender that vanishes mid-file no longer holds the file: after the idle limit the same
// sender resumes it, and the bytes come out whole.
TEST(HostileSender, StallMidFileEndsAndTheFileResumes) {
    Receiver r;
    const auto sender = test::makeIdentity("Sender");
    const QByteArray bytes = crypto::randomBytes(3 * kChunk + 77);
    const TransferManifest m = manifestOf("movie-1", "movie.bin", bytes.size());
    run([&]() -> QCoro::Task<void> {
        auto channel = co_await channelTo(r.port(), sender.identity);
        co_await channel->send(FrameType::batchManifest, offerBytes("movie.bin", bytes.size()));
        co_await channel->recv();
        co_await channel->send(FrameType::manifest, m.toBytes());
        co_await channel->recv();
        co_await channel->send(FrameType::chunk, chunk(0, bytes.left(kChunk)));
        // ...then silence, with the connection open.
        EXPECT_TRUE(co_await closedByPeer(channel->socket()));
    }());
    test::waitFor([&] { return r.transfers.size() == 1 && r.transfers[0]->error(); }, 5s, "the stall's end");
    ASSERT_EQ(r.transfers.size(), 1u);
    ASSERT_TRUE(r.transfers[0]->error());
    EXPECT_TRUE(r.transfers[0]->error()->contains("timed out after 400 ms")) << r.transfers[0]->error()->toStdString();

    // The same sender again: resumed from chunk 1, not refused as "already_receiving".
    run([&]() -> QCoro::Task<void> {
        auto channel = co_await channelTo(r.port(), sender.identity);
        co_await channel->send(FrameType::batchManifest, offerBytes("movie.bin", bytes.size()));
        co_await channel->recv();
        co_await channel->send(FrameType::manifest, m.toBytes());
        const ManifestAck ack = ManifestAck::fromBytes((co_await channel->recv()).payload);
        EXPECT_TRUE(ack.accepted());
        EXPECT_EQ(ack.resumeFromChunk(), 1);
        for (qint64 k = ack.resumeFromChunk(); k * kChunk < bytes.size(); ++k)
            co_await channel->send(FrameType::chunk, chunk(quint32(k), bytes.mid(k * kChunk, kChunk)));
        co_await channel->send(FrameType::complete);
        EXPECT_EQ((co_await channel->recv()).type, FrameType::done);
    }());
    EXPECT_EQ(readFile(r.root() + "/Other/movie.bin"), bytes);
    EXPECT_TRUE(r.answersHello());
}

// Resume state belongs to its sender: another device offering the same transfer id starts at 0
// and never continues the first device's bytes.
TEST(HostileSender, ResumeStateBelongsToItsSender) {
    Receiver r;
    const auto first = test::makeIdentity("First"), second = test::makeIdentity("Second");
    const QByteArray bytes = crypto::randomBytes(2 * kChunk);
    const TransferManifest m = manifestOf("same-id", "doc.bin", bytes.size());
    auto offerAndAck = [&](const LocalIdentity &who, bool sendFirstChunk) {
        return run([&]() -> QCoro::Task<qint64> {
            auto channel = co_await channelTo(r.port(), who);
            co_await channel->send(FrameType::batchManifest, offerBytes("doc.bin", bytes.size()));
            co_await channel->recv();
            co_await channel->send(FrameType::manifest, m.toBytes());
            const ManifestAck ack = ManifestAck::fromBytes((co_await channel->recv()).payload);
            if (sendFirstChunk) co_await channel->send(FrameType::chunk, chunk(0, QByteArray(kChunk, 'E')));
            co_await channel->send(FrameType::cancel);
            co_await closedByPeer(channel->socket());
            co_return ack.resumeFromChunk();
        }());
    };
    EXPECT_EQ(offerAndAck(first.identity, true), 0);
    EXPECT_EQ(offerAndAck(second.identity, false), 0) << "another device does not continue the first one's file";
    EXPECT_EQ(offerAndAck(first.identity, false), 1) << "the first device resumes its own";
}

TEST(HostileSender, OffersWaitingForAVerdictAreCapped) {
    Receiver r;
    r.answer = nullptr;
    const auto evil = test::makeIdentity("Evil");
    std::vector<std::unique_ptr<EncryptedChannel>> waiting;
    run([&]() -> QCoro::Task<void> {
        for (int i = 0; i < kMaxPendingOffers; ++i) {
            waiting.push_back(co_await channelTo(r.port(), evil.identity));
            co_await waiting.back()->send(FrameType::batchManifest, offerBytes("a", 1));
        }
        co_await test::until([&] { return int(r.requests.size()) == kMaxPendingOffers; },
                             "every offer waiting for a verdict");
        // One more is refused at once, without bothering the user.
        auto extra = co_await channelTo(r.port(), evil.identity);
        co_await extra->send(FrameType::batchManifest, offerBytes("a", 1));
        const Frame ack = co_await extra->recv();
        EXPECT_FALSE(BatchAck::fromBytes(ack.payload).accepted());
    }());
    EXPECT_EQ(int(r.requests.size()), kMaxPendingOffers);
    // A sender that goes away withdraws its offer.
    waiting.front()->socket()->abort();
    test::waitFor([&] { return r.requests.front()->isAnswered(); }, 5s, "the withdrawn offer");
    EXPECT_TRUE(r.requests.front()->isAnswered());
    for (auto &request : r.requests) request->reject();
    waiting.clear();
    EXPECT_TRUE(r.answersHello());
}

// Offers accepted without asking (accept everything, or a trusted sender) never wait for a
// verdict: a burst of them all goes through while the cap on offers waiting for a person is
// full, and that cap still refuses the next one that would wait.
TEST(HostileSender, OffersAcceptedWithoutAskingAreNotCapped) {
    Receiver r;
    r.answer = nullptr;
    const auto evil = test::makeIdentity("Evil");
    const auto friendly = test::makeIdentity("Friend");
    const QByteArray trusted = friendly.identity.publicKey();
    r.service->setAcceptWithoutAsking(
        [trusted](const IncomingRequest &request) { return request.publicKey() == trusted; });
    r.service->setLimits(ChannelLimits{}); // the burst's channels wait their turn here
    constexpr int kBurst = 32;
    const QByteArray bytes = crypto::randomBytes(1000);
    std::vector<std::unique_ptr<EncryptedChannel>> waiting;
    std::vector<std::unique_ptr<EncryptedChannel>> burst;
    int accepted = 0;
    int saved = 0;
    run([&]() -> QCoro::Task<void> {
        for (int i = 0; i < kMaxPendingOffers; ++i) {
            waiting.push_back(co_await channelTo(r.port(), evil.identity));
            co_await waiting.back()->send(FrameType::batchManifest, offerBytes("a", 1));
        }
        for (int i = 0; i < kBurst; ++i) burst.push_back(co_await channelTo(r.port(), friendly.identity));
        // All offers at once, before any answer is read.
        for (int i = 0; i < kBurst; ++i) {
            const QByteArray offer = offerBytes(QString("f%1.bin").arg(i), bytes.size());
            co_await burst[size_t(i)]->send(FrameType::batchManifest, offer);
        }
        for (int i = 0; i < kBurst; ++i) {
            EncryptedChannel &channel = *burst[size_t(i)];
            const Frame ack = co_await channel.recv();
            if (ack.type != FrameType::batchAck || !BatchAck::fromBytes(ack.payload).accepted()) continue;
            ++accepted;
            const TransferManifest m = manifestOf(QString("t%1").arg(i), QString("f%1.bin").arg(i), bytes.size());
            co_await channel.send(FrameType::manifest, m.toBytes());
            co_await channel.recv();
            const QByteArray only = chunk(0, bytes);
            co_await channel.send(FrameType::chunk, only);
            co_await channel.send(FrameType::complete);
            saved += (co_await channel.recv()).type == FrameType::done ? 1 : 0;
        }
        // The evil offers still wait, and hold the cap: one more is refused.
        auto extra = co_await channelTo(r.port(), evil.identity);
        co_await extra->send(FrameType::batchManifest, offerBytes("a", 1));
        const Frame ack = co_await extra->recv();
        EXPECT_FALSE(BatchAck::fromBytes(ack.payload).accepted());
    }());
    EXPECT_EQ(accepted, kBurst);
    EXPECT_EQ(saved, kBurst);
    test::waitFor(
        [&] {
            for (int i = 0; i < kBurst; ++i)
                if (readFile(r.root() + QString("/Other/f%1.bin").arg(i)) != bytes) return false;
            return true;
        },
        5s, "the saved files");
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(readFile(r.root() + QString("/Other/f%1.bin").arg(i)), bytes) << i;
    // Listeners saw every offer, the trusted ones already answered.
    int unanswered = 0;
    for (const auto &request : r.requests) unanswered += request->isAnswered() ? 0 : 1;
    EXPECT_EQ(int(r.requests.size()), kMaxPendingOffers + kBurst);
    EXPECT_EQ(unanswered, kMaxPendingOffers);
    for (auto &request : r.requests) request->reject();
    waiting.clear();
    burst.clear();
    EXPECT_TRUE(r.answersHello());
}

TEST(HostileSender, ConnectionsPerAddressAreCapped) {
    Receiver r;
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    int most = 0; // the most connections the service was seen to hold
    auto dropped = [&] {
        int n = 0;
        for (auto &s : flood) n += s->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        return n;
    };
    run([&]() -> QCoro::Task<void> {
        for (int i = 0; i < kMaxConnectionsPerAddress + 20; ++i) {
            flood.push_back(co_await rawConnect(r.port()));
            most = std::max(most, r.service->connectionCount());
        }
        co_await test::until(
            [&] {
                most = std::max(most, r.service->connectionCount());
                return dropped() >= 20;
            },
            "the connections past the cap dropped", 10s);
    }());
    EXPECT_LE(most, kMaxConnectionsPerAddress);
    EXPECT_GE(dropped(), 20);
    // The silent ones end at the handshake limit; then the service answers again.
    test::waitFor([&] { return r.service->connectionCount() == 0; }, 10s, "the silent connections' handshake limit");
    flood.clear();
    EXPECT_TRUE(r.answersHello());
}

namespace {

// The loop that waits for the service's "accept failed" line, which ends it.
QEventLoop *acceptFailureLoop = nullptr;
bool acceptFailed = false;
QtMessageHandler earlierHandler = nullptr;

void seeAcceptFailure(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (message.startsWith(QLatin1String("[receiver] accept failed"))) {
        acceptFailed = true;
        if (acceptFailureLoop) acceptFailureLoop->quit();
    }
    if (earlierHandler) earlierHandler(type, context, message);
}

} // namespace

// "Too many open files" while accepting must not leave the service deaf.
TEST(HostileSender, AcceptErrorDoesNotLeaveTheServiceDeaf) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors; with none left they report false errors.
    GTEST_SKIP() << "not under the sanitizers: they need file descriptors of their own";
#endif
    Receiver r;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    {
        // The loop and its time limit exist before descriptors run short.
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Room for a few more descriptors only: the clients' ends take them, then accept fails.
        int open = 0;
        for (int fd = 0; fd < 4096; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        rlimit low = saved;
        low.rlim_cur = rlim_t(open + 8);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        acceptFailed = false;
        acceptFailureLoop = &loop;
        earlierHandler = qInstallMessageHandler(seeAcceptFailure);
        for (int i = 0; i < 8; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, r.port());
            clients.push_back(std::move(s));
        }
        limit.start(10s);
        if (!acceptFailed) loop.exec();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        qInstallMessageHandler(earlierHandler);
        acceptFailureLoop = nullptr;
    }
    EXPECT_TRUE(acceptFailed) << "the service's accept never ran out of descriptors";
    clients.clear();
    // The service accepts again after its pause; the hello below waits for that.
    EXPECT_TRUE(r.service->isListening());
    EXPECT_TRUE(r.answersHello());
}

// ---------------------------------------------------------------- a hostile receiver

namespace {

// A listening port whose connections `serve` handles.
struct FakeReceiver {
    QTcpServer server;
    std::function<QCoro::Task<void>(QTcpSocket *)> serve;
    std::vector<QCoro::Task<void>> running;
    FakeReceiver() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) running.push_back(serve(s));
        });
    }
};

struct Sending {
    QTemporaryDir dir;
    IdentityService identity = IdentityService::initializeIn(dir.filePath("support"), "Sender");
    TransferService service{identity, [](QString host) -> QCoro::Task<QString> { co_return host; }};
    // One try each: how a try ends is what these cases look at.
    Sending() {
        service.setLimits(shortLimits());
        service.setRetryDrops(false);
    }

    std::shared_ptr<ActiveTransfer> start(quint16 port, QString fingerprint = {}, qint64 size = 10) {
        const QString path = dir.filePath("cat.jpg");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(crypto::randomBytes(size));
        f.close();
        return service.startBatch({OutboundFile{path, "cat.jpg", std::nullopt}},
                                  TransferTarget("Peer", "127.0.0.1", port, std::move(fingerprint)));
    }
};

std::vector<OutgoingFile> filesOf(const QString &path) {
    return {OutgoingFile{manifestOf("f", "f", 10), FileChunkSource::of(path)}};
}

QCoro::Task<void> untilFinal(std::shared_ptr<ActiveTransfer> t) {
    co_await test::until([&t] { return isFinal(t->state()); }, "the transfer's end");
}

} // namespace

// The sender's run must survive every way a receiver can fail it during the handshake.
TEST(HostileReceiver, HandshakeFailuresEndTheTransferCleanly) {
    struct Case {
        const char *what;
        std::function<QCoro::Task<void>(QTcpSocket *)> serve;
        const char *error; // part of the failure text
    };
    const Case cases[] = {
        {"closes at once",
         [](QTcpSocket *s) -> QCoro::Task<void> {
             s->close();
             co_return;
         },
         ""},
        {"answers HTTP",
         [](QTcpSocket *s) -> QCoro::Task<void> {
             co_await qCoro(s).waitForReadyRead(2000);
             s->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             s->flush();
             s->disconnectFromHost();
         },
         "bad magic"},
        {"never answers", [](QTcpSocket *) -> QCoro::Task<void> { co_return; }, "handshake timed out after 400 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeReceiver fake;
        fake.serve = c.serve;
        Sending sending;
        auto t = sending.start(fake.server.serverPort());
        run(untilFinal(t));
        EXPECT_EQ(t->state(), TransferState::failed);
        EXPECT_TRUE(t->errorText().contains(c.error)) << t->errorText().toStdString();
    }
}

TEST(HostileReceiver, TheDeviceReachedMustBeTheDeviceChosen) {
    Receiver r;
    Sending sending;
    const QString real = r.identity.identity().fingerprint();
    const QString realFull = r.identity.identity().fullFingerprint();
    struct Case {
        QString expected;
        bool ok;
    };
    const Case cases[] = {{real, true},
                          {realFull, true},
                          {realFull.toUpper(), true},
                          {"0badf00d", false},
                          {QString(64, QChar('0')), false},
                          {realFull.left(63) + (realFull.endsWith('0') ? "1" : "0"), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        const size_t offersBefore = r.requests.size();
        auto t = sending.start(r.port(), c.expected);
        run(untilFinal(t));
        if (c.ok) {
            EXPECT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
        } else {
            EXPECT_EQ(t->state(), TransferState::failed);
            EXPECT_TRUE(t->errorText().contains(real)) << t->errorText().toStdString();
            EXPECT_TRUE(t->errorText().contains(c.expected)) << t->errorText().toStdString();
            EXPECT_EQ(r.requests.size(), offersBefore) << "nothing offered to the wrong device";
        }
    }
}

// A receiver that accepts and then stops reading ends the run after the idle limit; a cancel
// takes effect while waiting for the verdict and while a write is blocked.
TEST(HostileReceiver, StallsAndCancelsInEveryState) {
    const auto peer = test::makeIdentity("Peer");
    enum class Stall { afterAccept, verdict };
    struct Case {
        const char *what;
        Stall stall;
        bool cancel;
        TransferState expected;
    };
    const Case cases[] = {
        {"stops reading after accepting", Stall::afterAccept, false, TransferState::failed},
        {"cancel while writes are blocked", Stall::afterAccept, true, TransferState::cancelled},
        {"cancel while the verdict is awaited", Stall::verdict, true, TransferState::cancelled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeReceiver fake;
        std::vector<std::unique_ptr<EncryptedChannel>> kept;
        fake.serve = [&](QTcpSocket *s) -> QCoro::Task<void> {
            auto channel = co_await EncryptedChannel::accept(s, peer.identity);
            co_await channel->recv(); // the offer
            if (c.stall == Stall::afterAccept) {
                co_await channel->send(FrameType::batchAck, BatchAck(true).toBytes());
                co_await channel->recv(); // the file's offer, answered from its start
                co_await channel->send(FrameType::manifestAck, ManifestAck(0).toBytes());
            }
            // Never read again: the socket buffers fill and the sender's writes block.
            channel->socket()->setReadBufferSize(1);
            kept.push_back(std::move(channel));
        };
        Sending sending;
        // A large file, so that the writes block.
        auto t = sending.start(fake.server.serverPort(), {}, 64 * 1024 * 1024);
        if (c.cancel) {
            run([&]() -> QCoro::Task<void> {
                co_await test::until([&] { return !kept.empty(); }, "the held connection");
                // Having read the offer, the receiver holds the sender at its verdict; past the
                // accept, at writes that no longer go out: its progress stands still.
                qint64 last = -1;
                if (c.stall == Stall::afterAccept)
                    co_await test::until(
                        [&] {
                            const qint64 now = t->bytesSent();
                            const bool still = now > 0 && now == last;
                            last = now;
                            return still;
                        },
                        "the sender's writes to block");
                t->requestCancel();
            }());
        }
        run(untilFinal(t));
        EXPECT_EQ(t->state(), c.expected) << t->errorText().toStdString();
        if (!c.cancel) {
            EXPECT_TRUE(t->errorText().contains("timed out after 400 ms")) << t->errorText().toStdString();
        }
    }
}

// Cancelling while the sender waits for a frame must not free the channel under abort().
TEST(HostileReceiver, CancelWhileWaitingForAFrame) {
    const auto peer = test::makeIdentity("Peer");
    for (int round = 0; round < 3; ++round) {
        auto ch =
            run([&]() -> QCoro::Task<std::pair<std::unique_ptr<EncryptedChannel>, std::unique_ptr<EncryptedChannel>>> {
                auto pair = test::connectedPair();
                auto accepting = EncryptedChannel::accept(pair.accepted.release(), peer.identity);
                auto sender = co_await EncryptedChannel::initiate(pair.client.release(), peer.identity);
                auto receiver = co_await std::move(accepting);
                co_return std::pair{std::move(sender), std::move(receiver)};
            }());
        OneShot<> cancel;
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("0123456789");
        f.close();
        TransferResult result = run([&]() -> QCoro::Task<TransferResult> {
            auto owned = std::move(ch.first);
            BatchSender sender(
                *owned, BatchManifest::fromBytes(offerBytes("f", 10)), filesOf(path), [](const BatchProgress &) {},
                cancel);
            auto running = sender.run();
            // Cancelled once the offer is in, while the sender waits for the verdict.
            co_await ch.second->recv();
            cancel.complete();
            TransferResult r = co_await std::move(running);
            co_return r; // the channel goes with this frame, after abort() returned
        }());
        EXPECT_EQ(result.outcome, TransferOutcome::cancelledByUs);
    }
}
