// The listening receiver: hello answers, batch offers, saving received files.
#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"
#include "drop_proxy.h"
#include "receiver_fixture.h"
#include "app/platform/file_moves.h"
#include "app/services/outcome_text.h"
#include "app/services/recent_transfers.h"
#include "protocol/batch_transfer.h"
#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <cstdio>
#include <system_error>

using namespace zuvo;
using test::namesIn;
using test::readFile;
using test::writeFile;
using namespace std::chrono_literals;
using test::closedByPeer;
using test::run;

namespace {

// Used both as the chunk size in the manifests and as the divisor for their chunk counts, so the
// two stay in step: 300,000 bytes make 2 chunks and 700,000 bytes make 3.
constexpr qint64 kChunk = 262'144;

// Makes the finalize step and the rename hook public, so that tests can save a partial file
// without a connection and can make the rename fail or take time.
struct TestReceiver : ReceiverService {
    using ReceiverService::_finalize;
    using ReceiverService::_setRename;
    using ReceiverService::ReceiverService;
};

// The name given here is what the hello answer must carry. Sentences on the sending side take the
// receiver's name from their own TransferTarget, which the tests spell the same way.
struct Receiver : test::ReceiverFixture<TestReceiver> {
    Receiver() : ReceiverFixture(QStringLiteral("Receiver Mac")) {}
};

// Opens a connection and runs the initiating side of the handshake. The identity is held by
// reference across the awaits, so the caller keeps it alive until the task ends. A failed connect
// throws because the ASSERT macros expand to a plain return, which a coroutine cannot contain.
QCoro::Task<std::unique_ptr<EncryptedChannel>> connectTo(quint16 port, const LocalIdentity &identity) {
    auto *socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket).waitForConnected(5s)) throw std::runtime_error("connect failed");
    co_return co_await EncryptedChannel::initiate(socket, identity);
}

// Real files on the sending side.
struct Outgoing {
    QTemporaryDir dir;
    // The three vectors run in parallel: index i is the same file in each, and the order of the
    // add calls is the order of the batch. Tests compare a saved file with its contents by that
    // index.
    std::vector<OutgoingFile> files;
    std::vector<BatchFileEntry> entries;
    std::vector<QByteArray> contents;

    // Writes the bytes to a real file and describes them twice: a transfer manifest for the file
    // itself and an entry for the batch offer. The folder goes into the batch entry alone. The id
    // is built from the name, so a partial of second.bin can be looked for as id-second.bin.part.
    void add(const QString &name, const QByteArray &bytes, std::optional<QString> mime = std::nullopt,
             std::optional<qint64> modifiedMillis = std::nullopt, std::optional<QString> folder = std::nullopt) {
        const QString path = dir.filePath(name);
        writeFile(path, bytes);
        const qint64 size = bytes.size();
        // The chunk count is rounded up: 600,000 bytes give (600,000 + 262,143) / 262,144 = 3,
        // while an empty file gives 0.
        TransferManifest m("id-" + name, name, size, "", kChunk, (size + kChunk - 1) / kChunk, mime, modifiedMillis);
        files.push_back({m, FileChunkSource::of(path)});
        entries.emplace_back(name, size, mime, folder);
        contents.push_back(bytes);
    }
    // The batch id is fixed, so two Outgoing objects with equal entries offer what counts as the
    // same batch. A test that needs a different id builds its BatchManifest itself.
    BatchManifest manifest(std::optional<QString> senderName) const {
        return BatchManifest("batch-1", entries, std::move(senderName));
    }
};

// The sender's own view of the end, plus whether the receiver then closed the socket. The flag
// stays false unless the wait for the close has confirmed it.
struct SendOutcome {
    TransferResult result;
    bool closedByReceiver = false;
};

// Runs a real batch sender against the service, then waits for the receiver to close.
QCoro::Task<SendOutcome> sendBatch(
    quint16 port, const LocalIdentity &identity, const Outgoing &out, std::optional<QString> senderName,
    OneShot<> cancel = {}, TransferProgress progress = [](const BatchProgress &) {}, bool streamed = true) {
    auto channel = co_await connectTo(port, identity);
    BatchSender sender(*channel, out.manifest(std::move(senderName)), out.files, std::move(progress), cancel);
    // Set before run, since the choice concerns how the offer itself is made. Callers pass false
    // to send the files one by one.
    sender.setOfferStreaming(streamed);
    SendOutcome outcome;
    outcome.result = co_await sender.run();
    // The channel is still alive at this point, so a close seen here comes from the receiver and
    // not from this side letting go of its socket.
    outcome.closedByReceiver = co_await closedByPeer(channel->socket());
    co_return outcome;
}

// Forwards one connection to the receiver until `cutAfter` bytes have gone its way, then cuts
// it mid-stream: the receiver's side ends after exactly those bytes, the sender's is aborted.
struct CuttingProxy {
    QTcpServer server;
    // Replaced when a connection arrives, so this proxy serves one connection at a time. Its
    // lambdas hold a pointer to the proxy, which therefore has to stay where it was built.
    std::unique_ptr<QTcpSocket> client, upstream;
    // Counts the bytes sent towards the receiver, handshake and framing included. Answers from the
    // receiver are not counted, so a limit of 300,000 falls a little before 300,000 bytes of file
    // data.
    qint64 forwarded = 0;
    bool cut = false;

    CuttingProxy(quint16 target, qint64 cutAfter) {
        // Port 0 lets the system pick a free port, which port() reports afterwards, so tests
        // running side by side do not collide.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, target, cutAfter] {
            client.reset(server.nextPendingConnection());
            // The server is the parent of the sockets it hands out. Clearing the parent leaves the
            // unique_ptr as the sole owner.
            client->setParent(nullptr);
            upstream = std::make_unique<QTcpSocket>();
            auto toReceiver = [this, cutAfter] {
                // The abort below closes the client, and a late call must then neither read from
                // it nor write to the receiver a second time.
                if (cut) return;
                const QByteArray bytes = client->readAll();
                if (forwarded + bytes.size() >= cutAfter) {
                    cut = true;
                    // Sends just enough to reach the limit. With a limit of 1,000,000, 950,000
                    // already forwarded and 65,536 read, the sum passes the limit and the first
                    // 50,000 bytes go out.
                    upstream->write(bytes.left(cutAfter - forwarded));
                    // disconnectFromHost writes out what is still queued before it closes, so the
                    // receiver gets the bytes up to the limit. The abort on the next line drops
                    // the sender's side at once, without a graceful end.
                    upstream->disconnectFromHost();
                    client->abort();
                    return;
                }
                forwarded += bytes.size();
                upstream->write(bytes);
            };
            // Reading starts once the upstream socket is connected, so nothing is written to a
            // socket that has nowhere to send it yet.
            QObject::connect(upstream.get(), &QTcpSocket::connected, [this, toReceiver] {
                QObject::connect(client.get(), &QTcpSocket::readyRead, toReceiver);
                // The sender may have written its first handshake bytes before the upstream
                // connected. Their readyRead has already passed by then, so without this direct
                // call they would wait until more arrived, and the handshake could stall with each
                // side waiting.
                toReceiver();
            });
            QObject::connect(upstream.get(), &QTcpSocket::readyRead, [this] {
                // After the cut the receiver's answers are dropped, because the client socket has
                // been aborted.
                if (!cut) client->write(upstream->readAll());
            });
            upstream->connectToHost(QHostAddress::LocalHost, target);
        });
    }
    quint16 port() const { return server.serverPort(); }
};

// Forwards every connection to the receiver; the first is cut once `cutAfter` bytes have gone
// its way, as a link that drops and comes back.
struct CutOnceProxy {
    QTcpServer server;
    // Holds both ends of each connection for the proxy's lifetime. The lambdas keep raw pointers,
    // which stay valid as the vector grows because the sockets themselves are on the heap and only
    // the unique_ptrs move.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int connections = 0;
    bool cut = false;

    CutOnceProxy(quint16 target, qint64 cutAfter) {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, target, cutAfter] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // emptied. The retry may also arrive while the sockets of the first connection still
            // exist.
            while (QTcpSocket *c = server.nextPendingConnection()) {
                c->setParent(nullptr);
                auto *client = sockets.emplace_back(c).get();
                auto *upstream = sockets.emplace_back(std::make_unique<QTcpSocket>()).get();
                const bool first = connections++ == 0;
                // The forwarding lambda is copied into the signal connections, so its count is
                // shared through a pointer. A plain captured integer would give each copy its own
                // total and the cut could come at the wrong place.
                auto forwarded = std::make_shared<qint64>(0);
                auto toReceiver = [this, client, upstream, first, forwarded, cutAfter] {
                    const QByteArray bytes = client->readAll();
                    // The first connection alone can be cut, and just once. Later ones pass
                    // through whole, however many bytes they carry.
                    if (first && !cut && *forwarded + bytes.size() >= cutAfter) {
                        cut = true;
                        upstream->write(bytes.left(cutAfter - *forwarded));
                        upstream->disconnectFromHost();
                        client->abort();
                        return;
                    }
                    // Bytes read from the first connection after the cut are thrown away, so the
                    // receiver cannot get anything beyond the limit.
                    if (first && cut) return;
                    *forwarded += bytes.size();
                    upstream->write(bytes);
                };
                QObject::connect(upstream, &QTcpSocket::connected, [client, toReceiver] {
                    QObject::connect(client, &QTcpSocket::readyRead, toReceiver);
                    toReceiver();
                });
                QObject::connect(upstream, &QTcpSocket::readyRead, [client, upstream] { client->write(upstream->readAll()); });
                // A close on either side is passed to the other. Without this the sender would not
                // see the receiver closing a finished connection, and the receiver would not see
                // the sender leaving.
                QObject::connect(upstream, &QTcpSocket::disconnected, [client] { client->disconnectFromHost(); });
                QObject::connect(client, &QTcpSocket::disconnected, [upstream] { upstream->disconnectFromHost(); });
                upstream->connectToHost(QHostAddress::LocalHost, target);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
};

// Stands in for the address lookup of TransferService and gives the host back unchanged, since the
// targets here are already 127.0.0.1. The string is taken by value so that the coroutine owns its
// copy.
QCoro::Task<QString> sameHost(QString host) { co_return host; }

} // namespace

// The link drops mid-file and comes back: the sender tries again by itself and resumes, and the
// receiver takes the retry without asking anyone again.
TEST(ReceiverService, ABatchCutMidFileResumesByItselfWithoutAskingAgain) {
    Receiver r;
    int asked = 0;
    r.answer = [&](IncomingRequest &request) {
        // A request that arrives already answered was accepted by the service itself as a retry.
        // Returning before the counter keeps asked at the number of offers a person would have
        // seen.
        if (request.isAnswered()) return;
        // Only the first offer is answered by a person here.
        if (++asked == 1) request.accept();
    };
    // The limit lies about a quarter of the way into the 12,582,917 bytes of the file, so the cut
    // comes with data already delivered and much of it still to send.
    CutOnceProxy proxy(r.port(), 3'000'000);
    QTemporaryDir support;
    IdentityService senderIds = IdentityService::initializeIn(support.path(), QStringLiteral("Sender Desk"));
    TransferService service(senderIds, sameHost);
    QTemporaryDir dir;
    const QByteArray data = crypto::randomBytes(12 * 1024 * 1024 + 5);
    const QString path = writeFile(dir.filePath("film.mov"), data);
    auto sent = std::make_shared<ActiveTransfer>(TransferTarget{"Receiver Mac", "127.0.0.1", proxy.port()},
                                                 std::vector<OutboundFile>{{path, "film.mov", {}}});
    std::vector<TransferState> states{sent->state()};
    QObject::connect(sent.get(), &ActiveTransfer::changed, [&] {
        // The changed signal also comes when the state is the same as before, so repeats are
        // skipped and the list holds the sequence of distinct states.
        if (states.back() == sent->state()) return;
        states.push_back(sent->state());
        // No need to sit out the pause here.
        if (sent->state() == TransferState::retrying) service.retryNow();
    });
    run(service.runBatch(sent));
    EXPECT_TRUE(proxy.cut);
    EXPECT_EQ(sent->state(), TransferState::completed) << sent->errorText().toStdString();
    // The brief retrying state has to be found in the recorded list, because after the run only
    // the final state can be read.
    EXPECT_NE(std::find(states.begin(), states.end(), TransferState::retrying), states.end());
    EXPECT_EQ(proxy.connections, 2);
    EXPECT_EQ(asked, 1) << "the retry was not asked about";
    // The sender can finish before the receiver has closed its own record, so the test waits for
    // that record before it reads the saved path.
    test::waitFor([&] { return r.transfers.size() == 2 && r.transfers[1]->done(); }, 10s, "the resumed batch");
    ASSERT_EQ(r.transfers.size(), 2u);
    // This count proves that the second record took part in the transfer. The comparison of the
    // whole file below proves that the resumed part joins the kept part without a gap or an
    // overlap.
    EXPECT_GT(r.transfers[1]->bytesReceived(), 0);
    ASSERT_EQ(r.transfers[1]->savedPaths().size(), 1);
    EXPECT_EQ(readFile(r.transfers[1]->savedPaths()[0]), data);

    // Recent lists the batch once, as received: the retry stands for the cut try.
    EXPECT_FALSE(r.transfers[0]->resumesDrop());
    EXPECT_TRUE(r.transfers[1]->resumesDrop());
    RecentTransfers recent(support.filePath("recent.json"));
    // Following the cut try first shows it listed as failed. Following the retry must then replace
    // that entry: the size stays 1, the state turns to completed, and the bytes are those of the
    // whole file, not just of the resumed part.
    recent.follow(r.transfers[0].get());
    ASSERT_EQ(recent.entries().size(), 1u);
    EXPECT_EQ(recent.entries()[0].state, RecentTransfer::State::failed);
    recent.follow(r.transfers[1].get());
    ASSERT_EQ(recent.entries().size(), 1u);
    EXPECT_EQ(recent.entries()[0].state, RecentTransfer::State::completed);
    EXPECT_EQ(recent.entries()[0].bytes, data.size());
}

// The link dies without a word mid-file: the receiver still holds that connection (its idle
// limit is far off) when the sender, whose own limit is short, tries again. The retry replaces
// the silent connection without asking, resumes from what arrived, and completes whole; the
// same batch offered meanwhile under another key is asked about as any offer.
TEST(ReceiverService, ARetryWhileTheSilentOldConnectionIsStillOpenReplacesItWithoutAsking) {
    Receiver r;
    test::TempIdentity stranger = test::makeIdentity("Sender Desk");
    int asked = 0;
    r.answer = [&](IncomingRequest &request) {
        if (request.isAnswered()) return;
        // The first offer is answered by a person; any other asked about is refused.
        ++asked == 1 ? request.accept() : request.reject();
    };
    test::DropProxy proxy(r.port(), 3'000'000, test::DropProxy::Drop::silent);
    QTemporaryDir support;
    IdentityService senderIds = IdentityService::initializeIn(support.path(), QStringLiteral("Sender Desk"));
    TransferService service(senderIds, sameHost);
    ChannelLimits quick;
    quick.idle = 2s; // the sender gives up on the silent link long before the receiver would
    service.setLimits(quick);
    QTemporaryDir dir;
    // More than the sockets' buffers hold, so that the sender's writes stall on the silent link.
    const QByteArray data = crypto::randomBytes(40 * 1024 * 1024 + 5);
    const QString path = writeFile(dir.filePath("film.mov"), data);
    auto sent = std::make_shared<ActiveTransfer>(TransferTarget{"Receiver Mac", "127.0.0.1", proxy.port()},
                                                 std::vector<OutboundFile>{{path, "film.mov", {}}});
    bool retried = false;
    QObject::connect(sent.get(), &ActiveTransfer::changed, [&] {
        // The flag limits the shortcut to the first retry. A further drop would have to wait out
        // its pause.
        if (sent->state() != TransferState::retrying || retried) return;
        retried = true;
        service.retryNow(); // no need to sit out the pause here
    });
    bool ran = false;
    // The batch has to run in the background while the test acts as a second sender. The coroutine
    // lives in a named lambda because its captures belong to the lambda object, which must outlast
    // the suspended coroutine.
    auto runIt = [&]() -> QCoro::Task<void> {
        co_await service.runBatch(sent);
        ran = true;
    };
    // A QCoro task starts running when it is called, so the transfer is under way before the first
    // waitFor. The ran flag tells when it has ended.
    auto task = runIt();
    test::waitFor([&] { return proxy.dropped; }, 10s, "the link going silent");

    // Another key offering that very batch (its id, name and size) while the silent connection is held.
    ASSERT_EQ(r.requests.size(), 1u);
    // TransferService chose this batch id itself, so it is read from the request the receiver got.
    // With the id, name and size equal, the key is what sets the stranger's offer apart.
    const QString batchId = r.requests[0]->manifest().batchId();
    Outgoing same;
    // The bytes differ from the real file but the length is the same. They need not arrive, since
    // the offer is expected to be refused.
    same.add("film.mov", QByteArray(data.size(), 'x'));
    auto channel = run(connectTo(r.port(), stranger.identity));
    BatchSender other(*channel, BatchManifest(batchId, same.entries, QString("Sender Desk")), same.files,
                      [](const BatchProgress &) {}, {});
    EXPECT_EQ(run(other.run()).outcome, TransferOutcome::rejected);
    EXPECT_EQ(asked, 2) << "another key is asked about";

    // The time allowed has to cover the sender's 2 s idle limit on the silent link and then the
    // resumed transfer.
    test::waitFor([&] { return ran; }, 30s, "the batch's end");
    EXPECT_TRUE(retried);
    EXPECT_EQ(sent->state(), TransferState::completed) << sent->errorText().toStdString();
    EXPECT_EQ(proxy.connections, 2);
    EXPECT_EQ(asked, 2) << "the retry was not asked about";
    EXPECT_TRUE(proxy.firstClosedByReceiver) << "the silent connection was ended by the retry";
    ASSERT_EQ(proxy.forwarded().size(), 2u);
    // A retry from the start would push at least the full size of the file through the proxy,
    // before any framing is added. A smaller count therefore shows that earlier bytes were not
    // sent again.
    EXPECT_LT(proxy.forwarded()[1], data.size()) << "the retry resumed from what arrived";
    test::waitFor([&] { return r.transfers.size() == 2 && r.transfers[1]->done(); }, 10s, "the resumed batch");
    ASSERT_EQ(r.transfers.size(), 2u);
    // The replaced connection ends as a failed transfer with its own record. The retry is a second
    // record and does not revive the first.
    EXPECT_EQ(r.transfers[0]->outcome(), TransferOutcome::failed);
    ASSERT_EQ(r.transfers[1]->savedPaths().size(), 1);
    EXPECT_EQ(readFile(r.transfers[1]->savedPaths()[0]), data);
}

// Describes the second offer, made after a first one of a.bin with 600,000 bytes in batch-1 was
// cut. The asked field says whether that second offer must reach a person.
struct RetryOfferCase {
    const char *label;
    bool otherKey;
    QString name;
    qint64 size;
    QString batchId;
    bool asked;
};

// Only the same batch from the same key with the same files is taken again without asking.
TEST(ReceiverService, AnOfferLikeADroppedBatchIsAskedAgainUnlessItIsThatBatch) {
    // Each case after the first changes a single property of the dropped batch, so a failure
    // points at the property that was not compared. The size differs by one byte, which rules out
    // a loose match.
    const RetryOfferCase cases[] = {
        {"the same batch", false, "a.bin", 600'000, "batch-1", false},
        {"another key", true, "a.bin", 600'000, "batch-1", true},
        {"another name", false, "b.bin", 600'000, "batch-1", true},
        {"another size", false, "a.bin", 600'001, "batch-1", true},
        {"another batch", false, "a.bin", 600'000, "batch-2", true},
    };
    // Both identities carry the same display name. The \"another key\" case can therefore pass
    // only if the receiver tells senders apart by key.
    test::TempIdentity sender = test::makeIdentity("Sender");
    test::TempIdentity stranger = test::makeIdentity("Sender");
    for (const RetryOfferCase &c : cases) {
        SCOPED_TRACE(c.label);
        Receiver r;
        std::vector<bool> answeredOnArrival;
        r.answer = [&](IncomingRequest &request) {
            // Recorded before the handler answers, since afterwards the request would count as
            // answered in every case and the cases could not be told apart.
            answeredOnArrival.push_back(request.isAnswered());
            // The first offer is accepted so that there is a batch to drop. A later one is refused
            // if it is still open, which makes \"asked\" visible to the sender as a rejection.
            if (!request.isAnswered()) answeredOnArrival.size() == 1 ? request.accept() : request.reject();
        };
        Outgoing first;
        first.add("a.bin", crypto::randomBytes(600'000));
        CuttingProxy proxy(r.port(), 300'000);
        const SendOutcome dropped = run(sendBatch(proxy.port(), sender.identity, first, QString("Sender")));
        EXPECT_EQ(dropped.result.outcome, TransferOutcome::failed);
        // The receiver must have finished with the cut connection before the next offer, so that
        // this test covers a batch already dropped and not one whose old connection is still held.
        test::waitFor([&] { return r.transfers.size() == 1 && r.transfers[0]->done(); }, 10s, "the cut batch");

        Outgoing again;
        // The contents are fresh random bytes even in the \"same batch\" case. What is compared is
        // thus what the offer states, and not the data.
        again.add(c.name, crypto::randomBytes(c.size));
        auto channel = run(connectTo(r.port(), (c.otherKey ? stranger : sender).identity));
        BatchSender offer(*channel, BatchManifest(c.batchId, again.entries, QString("Sender")), again.files,
                          [](const BatchProgress &) {}, {});
        const TransferResult result = run(offer.run());
        ASSERT_EQ(answeredOnArrival.size(), 2u);
        // The two sides are checked separately: whether the receiver's request arrived unanswered,
        // and which outcome the sender got from that.
        EXPECT_EQ(!answeredOnArrival[1], c.asked);
        EXPECT_EQ(result.outcome, c.asked ? TransferOutcome::rejected : TransferOutcome::completed);
    }
}

// The connection cut mid-file, as when a link drops: each side says so as a person would, and
// keeps the technical reason for the log.
TEST(ReceiverService, AConnectionCutMidFileIsSaidAsLostOnBothSides) {
    Receiver r;
    CuttingProxy proxy(r.port(), 1'000'000);
    QTemporaryDir support;
    IdentityService senderIds = IdentityService::initializeIn(support.path(), QStringLiteral("Sender Desk"));
    TransferService service(senderIds, sameHost);
    // With retries on, the sender would go on after the cut. Turning them off makes the first drop
    // the end, so its sentence can be checked.
    service.setRetryDrops(false);
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("film.mov"), crypto::randomBytes(4 * 1024 * 1024));
    auto sent = std::make_shared<ActiveTransfer>(TransferTarget{"Receiver Mac", "127.0.0.1", proxy.port()},
                                                 std::vector<OutboundFile>{{path, "film.mov", {}}});
    run(service.runBatch(sent));
    EXPECT_TRUE(proxy.cut);
    EXPECT_EQ(sent->state(), TransferState::failed);
    EXPECT_EQ(sent->failureText(), "The connection to Receiver Mac was lost. Sending again resumes where it stopped.");
    EXPECT_FALSE(sent->errorText().isEmpty());
    EXPECT_NE(sent->errorText(), sent->failureText()) << "the technical reason is kept apart";

    test::waitFor([&] { return r.transfers.size() == 1 && r.transfers[0]->done(); }, 10s, "the receiver's end");
    ASSERT_EQ(r.transfers.size(), 1u);
    const IncomingTransfer &received = *r.transfers[0];
    EXPECT_EQ(received.outcome(), TransferOutcome::failed);
    EXPECT_EQ(received.message(), "The connection to Sender Desk was lost. What arrived is kept for resuming.");
    ASSERT_TRUE(received.error().has_value());
    // Only the start is compared, because the byte counts that follow depend on where in the
    // stream the cut fell.
    EXPECT_TRUE(received.error()->startsWith("Bad state: stream closed: needed ")) << received.error()->toStdString();
    // What arrived waits for the resume, under the sender's fingerprint.
    const QStringList kept =
        namesIn(r.partials() + "/" + LocalIdentity::fullFingerprintOf(senderIds.identity().publicKey()));
    // The service picked the transfer's id, so the exact file name is not known here and the
    // suffix is checked instead.
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const QString &n) { return n.endsWith(".part"); }))
        << kept.join(' ').toStdString();
}

TEST(ReceiverService, StartStopAndATakenPort) {
    Receiver r;
    int changes = 0;
    // The fixture's service is already listening when this is connected, so its first start is not
    // counted and the expected counts begin at 0.
    QObject::connect(r.service.get(), &ReceiverService::changed, [&] { ++changes; });
    EXPECT_TRUE(r.service->isListening());
    EXPECT_NE(r.service->port(), 0);
    EXPECT_TRUE(QFileInfo(r.root()).isDir());
    EXPECT_EQ(r.service->receiveRoot(), r.root());

    r.service->start(); // already listening: nothing happens
    EXPECT_EQ(changes, 0);
    r.service->stop();
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(r.service->isListening());
    EXPECT_EQ(r.service->port(), 0);

    // A port held by someone else leaves the service quietly not listening.
    QTcpServer holder;
    // The holder takes a port picked by the system and keeps it for the rest of the test. The
    // second receiver is given that same number, so its bind must fail.
    ASSERT_TRUE(holder.listen(QHostAddress::AnyIPv4, 0));
    TestReceiver blocked(r.identity, r.routing, holder.serverPort(), r.home.filePath("Downloads"));
    QObject::connect(&blocked, &ReceiverService::changed, [&] { ++changes; });
    EXPECT_NO_THROW(blocked.start());
    EXPECT_FALSE(blocked.isListening());
    // The second service adds to the same counter, which still stands at 1 from the stop above. A
    // failed start therefore announces no change.
    EXPECT_EQ(changes, 1);
}

TEST(ReceiverService, HelloIsAnsweredThenClosed) {
    Receiver r;
    auto sender = test::makeIdentity("Probe");
    // The lambda is a temporary, and its captures live until the end of this full expression. That
    // is enough because run blocks until the coroutine has finished.
    run([&]() -> QCoro::Task<void> {
        auto channel = co_await connectTo(r.service->port(), sender.identity);
        co_await channel->send(FrameType::hello);
        const Frame answer = co_await channel->recv();
        EXPECT_EQ(answer.type, FrameType::helloAck);
        const HelloInfo info = HelloInfo::fromBytes(answer.payload);
        EXPECT_EQ(info.name, "Receiver Mac");
        EXPECT_EQ(info.platform, "linux");
        // A hello connection carries one exchange. The receiver closes it after the answer, so a
        // prober needs a new connection to ask again.
        EXPECT_TRUE(co_await closedByPeer(channel->socket()));
    }());
}

TEST(ReceiverService, OtherFirstFramesCloseWithoutAnswer) {
    Receiver r;
    auto sender = test::makeIdentity("Probe");
    // These are known frame types that may not open a connection. The handshake succeeds for each,
    // so the refusal comes from the choice of first frame and not from the key exchange.
    for (FrameType type : {FrameType::browseListReq, FrameType::manifest, FrameType::helloAck}) {
        SCOPED_TRACE(type.toString());
        run([&]() -> QCoro::Task<void> {
            auto channel = co_await connectTo(r.service->port(), sender.identity);
            co_await channel->send(type, "{}");
            // Any exception from recv counts as no answer, whichever way the close shows itself.
            // The flag is set after recv returns, so a frame of any type would fail the test.
            bool answered = false;
            try {
                co_await channel->recv();
                answered = true;
            } catch (...) {}
            EXPECT_FALSE(answered);
            EXPECT_TRUE(co_await closedByPeer(channel->socket()));
        }());
    }
    EXPECT_TRUE(r.requests.empty());
}

TEST(ReceiverService, FailedHandshakeClosesTheSocket) {
    Receiver r;
    run([&]() -> QCoro::Task<void> {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, r.service->port());
        EXPECT_TRUE(co_await qCoro(&socket).waitForConnected(5s));
        // Ordinary HTTP text, 27 bytes long, followed by 64 spaces. The receiver gets 91 bytes
        // that are no valid handshake and has to give up by itself, since this side does not close
        // first.
        socket.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + QByteArray(64, ' '));
        EXPECT_TRUE(co_await closedByPeer(&socket));
        // Received bytes stay readable in a Qt socket after the peer has closed, so an answer sent
        // just before the close would still show up here.
        EXPECT_TRUE(socket.readAll().isEmpty());
    }());
}

TEST(ReceiverService, RejectedBatchPublishesNoTransfer) {
    Receiver r;
    r.answer = [](IncomingRequest &request) {
        request.reject();
        request.accept(); // too late: the first answer wins
    };
    auto sender = test::makeIdentity("Sender");
    Outgoing out;
    out.add("a.txt", "hello");
    out.add("b.txt", "world!");
    const SendOutcome sent = run(sendBatch(r.service->port(), sender.identity, out, QString("Alice")));

    EXPECT_EQ(sent.result.outcome, TransferOutcome::rejected);
    EXPECT_EQ(sent.result.rejectReason, "rejected");
    EXPECT_TRUE(sent.closedByReceiver);
    ASSERT_EQ(r.requests.size(), 1u);
    const IncomingRequest &request = *r.requests[0];
    EXPECT_EQ(request.fingerprint(), sender.identity.fingerprint());
    EXPECT_EQ(request.fileCount(), 2);
    EXPECT_EQ(request.firstFileName(), "a.txt");
    // \"hello\" has 5 bytes and \"world!\" has 6, which makes 11 for the batch.
    EXPECT_EQ(request.totalSize(), 11);
    EXPECT_EQ(request.manifest().senderName(), "Alice");
    // Once the connection is over no transfer can begin.
    test::waitFor([&] { return r.service->connectionCount() == 0; }, 5s, "the connection's end");
    EXPECT_TRUE(r.transfers.empty());
    // The kinds' folders are missing too: an offer that is refused leaves no trace in the receive
    // folder.
    EXPECT_TRUE(namesIn(r.root()).isEmpty());
}

TEST(ReceiverService, AcceptedBatchIsSavedByKind) {
    Receiver r;
    // Both names are taken in advance, so each arriving file must move on to a \" (1)\" name and
    // leave the earlier file as it was.
    writeFile(r.root() + "/Photos/photo.jpg", "an earlier photo");
    writeFile(r.root() + "/Documents/notes.txt", "earlier notes");
    auto sender = test::makeIdentity("Sender");
    Outgoing out;
    // The photo is sent with a MIME type and the note without one, so the note can be placed by
    // its name alone. The odd 123 ms in the first date shows that fractions of a second survive.
    out.add("photo.jpg", crypto::randomBytes(600'000), "image/jpeg", 1'600'000'000'123);
    out.add("notes.txt", crypto::randomBytes(1'000), std::nullopt, 1'500'000'000'000);
    std::vector<int> indexesSeen;
    r.answer = [&](IncomingRequest &request) {
        request.accept();
        // The record follows the batch from its start.
        QTimer::singleShot(0, [&] {
            ASSERT_EQ(r.transfers.size(), 1u);
            QObject::connect(r.transfers[0].get(), &IncomingTransfer::changed,
                             [&] { indexesSeen.push_back(r.transfers[0]->currentIndex()); });
        });
    };
    const SendOutcome sent = run(sendBatch(r.service->port(), sender.identity, out, QString("Alice's laptop")));

    EXPECT_EQ(sent.result.outcome, TransferOutcome::completed) << sent.result.error().toStdString();
    EXPECT_TRUE(sent.closedByReceiver);
    ASSERT_EQ(r.transfers.size(), 1u);
    const IncomingTransfer &t = *r.transfers[0];
    const QStringList expected = {r.root() + "/Photos/photo (1).jpg", r.root() + "/Documents/notes (1).txt"};
    EXPECT_EQ(t.senderName(), "Alice's laptop");
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.savedPaths(), expected);
    EXPECT_EQ(t.error(), std::nullopt);
    // The index is not moved past the end when the batch completes; it stays on the last file, 1
    // of 0 and 1.
    EXPECT_EQ(t.currentIndex(), 1);
    EXPECT_EQ(t.bytesReceived(), 601'000);
    EXPECT_EQ(t.fileCount(), 2);
    EXPECT_EQ(t.bytesTotal(), 601'000);
    ASSERT_FALSE(indexesSeen.empty());
    EXPECT_EQ(indexesSeen.front(), 0);
    EXPECT_EQ(indexesSeen.back(), 1);

    EXPECT_EQ(readFile(r.root() + "/Photos/photo.jpg"), "an earlier photo");
    EXPECT_EQ(readFile(r.root() + "/Documents/notes.txt"), "earlier notes");
    const qint64 millis[] = {1'600'000'000'123, 1'500'000'000'000};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(readFile(expected[i]), out.contents[i]) << i;
        EXPECT_EQ(QFileInfo(expected[i]).lastModified().toMSecsSinceEpoch(), millis[i]) << i;
    }
    // The folder made for a sender may remain, but once the batch has completed it must hold
    // neither a partial file nor its state.
    for (const QString &senderDir : namesIn(r.partials()))
        EXPECT_TRUE(namesIn(r.partials() + "/" + senderDir).isEmpty());

    // A kind's folder removed between batches is made again.
    ASSERT_TRUE(QDir(r.root() + "/Documents").removeRecursively());
    // The handler is replaced because the earlier one expects exactly one transfer, and this
    // second batch adds another.
    r.answer = [](IncomingRequest &request) { request.accept(); };
    Outgoing again;
    again.add("later.txt", crypto::randomBytes(10), std::nullopt, 1'500'000'000'000);
    const SendOutcome later = run(sendBatch(r.service->port(), sender.identity, again, QString("Alice's laptop")));
    EXPECT_EQ(later.result.outcome, TransferOutcome::completed) << later.result.error().toStdString();
    EXPECT_EQ(readFile(r.root() + "/Documents/later.txt"), again.contents[0]);
}

TEST(ReceiverService, BatchCancelledMidFileKeepsEarlierFiles) {
    Receiver r;
    auto sender = test::makeIdentity("Sender");
    Outgoing out;
    out.add("first.txt", crypto::randomBytes(1'000));
    out.add("second.bin", crypto::randomBytes(700'000));
    OneShot<> cancel;
    // The lambda captures a copy of cancel, yet completing it stops the sender that was given the
    // other copy. Copies of a OneShot thus refer to one shared state.
    auto progress = [cancel](const BatchProgress &p) mutable {
        // Bytes reported for index 1 mean that the first file has been sent and the second is
        // part-way. Cancelling at that moment gives one whole file and one partial.
        if (p.fileIndex == 1 && p.fileBytes > 0) cancel.complete();
    };
    const SendOutcome sent = run(sendBatch(r.service->port(), sender.identity, out, std::nullopt, cancel, progress));

    EXPECT_EQ(sent.result.outcome, TransferOutcome::cancelledByUs);
    EXPECT_TRUE(sent.closedByReceiver);
    ASSERT_EQ(r.transfers.size(), 1u);
    const IncomingTransfer &t = *r.transfers[0];
    // The offer carried no sender name, so the receiver falls back to this wording, and the
    // sentence below is built from it as well.
    EXPECT_EQ(t.senderName(), "Nearby device");
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.savedPaths(), QStringList{r.root() + "/Documents/first.txt"});
    // The two ends report one event from opposite sides: the sender says cancelledByUs and the
    // receiver says cancelledByPeer.
    EXPECT_EQ(t.outcome(), TransferOutcome::cancelledByPeer);
    EXPECT_EQ(t.message(), "Nearby device cancelled. Files that arrived whole are kept.");
    EXPECT_EQ(t.error(), "cancelledByPeer");
    EXPECT_EQ(readFile(t.savedPaths()[0]), out.contents[0]);
    // The interrupted file stays for a later resume.
    // Kept under the sender's fingerprint, so that only that device can continue it.
    EXPECT_EQ(namesIn(r.partials()), QStringList{LocalIdentity::fullFingerprintOf(sender.identity.publicKey())});
    EXPECT_EQ(namesIn(r.partials() + "/" + LocalIdentity::fullFingerprintOf(sender.identity.publicKey())),
              QStringList({"id-second.bin.part", "id-second.bin.state"}));
}

// A folder's batch cancelled before any of its files was named leaves no empty folders behind;
// a folder that holds a saved file stays.
TEST(ReceiverService, AFolderBatchEndedEarlyLeavesNoEmptyFolders) {
    Receiver r;
    auto sender = test::makeIdentity("Sender");
    Outgoing out;
    out.add("a.txt", crypto::randomBytes(100), std::nullopt, std::nullopt, QString("Trip/day 1"));
    out.add("b.txt", crypto::randomBytes(100), std::nullopt, std::nullopt, QString("Trip/day 2/later"));
    out.add("c.bin", crypto::randomBytes(700'000), std::nullopt, std::nullopt, QString("Trip/day 3"));
    OneShot<> cancel;
    auto progress = [cancel](const BatchProgress &p) mutable {
        // Index 2 is c.bin, the one large file. When its first bytes are reported the two small
        // files are through, so \"day 3\" has been needed but has no finished file in it.
        if (p.fileIndex == 2 && p.fileBytes > 0) cancel.complete();
    };
    const SendOutcome sent = run(sendBatch(r.service->port(), sender.identity, out, std::nullopt, cancel, progress));
    EXPECT_EQ(sent.result.outcome, TransferOutcome::cancelledByUs);
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0]->savedPaths(),
              (QStringList{r.root() + "/Trip/day 1/a.txt", r.root() + "/Trip/day 2/later/b.txt"}));
    // \"day 3\" is gone because its file was never named. \"day 2\" stays since its subfolder
    // \"later\" holds b.txt: a folder counts as used when something below it is.
    EXPECT_EQ(namesIn(r.root() + "/Trip"), (QStringList{"day 1", "day 2"}));

    // Cancelled as its first file begins: nothing of the folder stays.
    Outgoing early;
    early.add("a.txt", crypto::randomBytes(100), std::nullopt, std::nullopt, QString("Album/inner"));
    early.add("b.bin", crypto::randomBytes(700'000), std::nullopt, std::nullopt, QString("Album"));
    OneShot<> stop;
    // Unlike the handler above this one sets no condition, so the very first progress report
    // cancels. The large b.bin keeps the batch from finishing before the cancel is noticed.
    auto atOnce = [stop](const BatchProgress &) mutable { stop.complete(); };
    const SendOutcome stopped = run(sendBatch(r.service->port(), sender.identity, early, std::nullopt, stop, atOnce));
    EXPECT_EQ(stopped.result.outcome, TransferOutcome::cancelledByUs);
    ASSERT_EQ(r.transfers.size(), 2u);
    EXPECT_EQ(r.transfers[1]->savedPaths(), QStringList{});
    // The clean-up has to work from the inside out: Album/inner goes first, which leaves Album
    // empty so that it can go as well.
    EXPECT_FALSE(QFileInfo::exists(r.root() + "/Album"));
}

// A folder of the batch swapped for a link, or for another folder, between two of its files:
// nothing lands where the link points, and no file is reported saved where it is not.
TEST(ReceiverService, AFolderSwappedMidBatchIsRefusedNotFollowed) {
    const struct {
        const char *name;
        bool streamed;
        bool link; // else another folder in its place
    } cases[] = {
        {"one by one, a link", false, true},
        {"one by one, another folder", false, false},
        {"streamed, a link", true, true},
        {"streamed, another folder", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        QTemporaryDir elsewhere;
        auto sender = test::makeIdentity("Sender");
        Outgoing out;
        for (int i = 1; i <= 3; ++i)
            out.add(QStringLiteral("f%1.txt").arg(i), crypto::randomBytes(100), std::nullopt, std::nullopt,
                    QString("Trip/sub"));
        // Swapped once the receiver starts the second file, the first one's folder made.
        bool swapped = false;
        const auto swap = [&] {
            // Set before the folders are touched, so further change signals cannot start a second
            // swap, even if one of the checks below ends the lambda early.
            swapped = true;
            const QString sub = r.root() + "/Trip/sub";
            ASSERT_TRUE(QDir().rename(sub, r.root() + "/Trip/moved"));
            if (c.link)
                ASSERT_TRUE(QFile::link(elsewhere.path(), sub));
            else
                ASSERT_TRUE(QDir().mkpath(sub));
        };
        // Connected to the service's own signal, so the watch is in place as soon as the transfer
        // is announced and no change of index is missed.
        QObject::connect(r.service.get(), &ReceiverService::incomingTransfer, [&](std::shared_ptr<IncomingTransfer> t) {
            // The raw pointer is captured on purpose. A shared_ptr stored in a connection of the
            // same object would make the transfer keep itself alive.
            QObject::connect(t.get(), &IncomingTransfer::changed, [&, raw = t.get()] {
                if (!swapped && raw->currentIndex() == 1) swap();
            });
        });
        const SendOutcome sent = run(sendBatch(
            r.service->port(), sender.identity, out, std::nullopt, {}, [](const BatchProgress &) {}, c.streamed));
        ASSERT_TRUE(swapped);
        EXPECT_EQ(sent.result.outcome, TransferOutcome::failed);
        ASSERT_EQ(r.transfers.size(), 1u);
        const IncomingTransfer &t = *r.transfers[0];
        EXPECT_EQ(t.outcome(), TransferOutcome::failed);
        // The receiver's own record may name the folder. The sender gets a more general reason,
        // which is checked at the end of the loop.
        EXPECT_NE(t.error().value_or("").indexOf("Trip/sub was replaced"), -1) << t.error().value_or("").toStdString();
        EXPECT_TRUE(namesIn(elsewhere.path()).isEmpty()) << namesIn(elsewhere.path()).join(",").toStdString();
        EXPECT_TRUE(namesIn(r.root() + "/Trip/sub").isEmpty());
        // Only a file named before the swap is said saved, and it went where its folder went.
        if (!t.savedPaths().isEmpty()) {
            // The path is the one the file had when it was named. The swap then moved the folder
            // with the file in it, so the bytes are read back from Trip/moved.
            EXPECT_EQ(t.savedPaths(), QStringList{r.root() + "/Trip/sub/f1.txt"});
            EXPECT_EQ(readFile(r.root() + "/Trip/moved/f1.txt"), out.contents[0]);
        }
        // The sender is told why, in words that name nothing of this machine.
        EXPECT_NE(sent.result.error().indexOf("a folder changed while receiving"), -1)
            << sent.result.error().toStdString();
    }
}

TEST(ReceiverService, EndingTheServiceEndsItsConnections) {
    enum class When { userDecides, filesArrive };
    // Covers the two points at which a connection can be waiting: on a person's answer, and on
    // file data. Both must end when the service is destroyed.
    for (When when : {When::userDecides, When::filesArrive}) {
        SCOPED_TRACE(int(when));
        auto r = std::make_unique<Receiver>();
        if (when == When::userDecides) {
            // The reset is put off to the event loop because this handler is called from within
            // the service, which must not be destroyed while its own code is still running.
            r->answer = [&](IncomingRequest &) { QTimer::singleShot(0, [&] { r->service.reset(); }); };
        }
        auto sender = test::makeIdentity("Sender");
        Outgoing out;
        out.add("big.bin", crypto::randomBytes(2'000'000));
        auto progress = [&](const BatchProgress &p) {
            // Progress is reported many times, so the pointer is checked: after the first reset
            // there is no service left to end.
            if (when == When::filesArrive && p.fileBytes > 0 && r->service) r->service.reset();
        };
        const SendOutcome sent =
            run(sendBatch(quint16(r->service->port()), sender.identity, out, QString("A"), {}, progress));
        // Just how the sender notices the loss is left open. What matters is that it does not
        // report success.
        EXPECT_NE(sent.result.outcome, TransferOutcome::completed);
        EXPECT_TRUE(sent.closedByReceiver);
        EXPECT_EQ(r->service, nullptr);
        ASSERT_EQ(r->requests.size(), 1u);
        // In the userDecides case nobody answers the request, so ending the service must settle
        // it. Otherwise whoever holds the request would go on treating it as open.
        EXPECT_TRUE(r->requests[0]->isAnswered());
        test::settle();
    }
}

TEST(ReceiverService, FinalizeWhenTheRenameFails) {
    const struct {
        int error;
        bool saved;
    } cases[] = {
        {EXDEV, true}, // another volume: copied, then the partial is removed
        {EACCES, false}, // propagates; the partial stays for a resume
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        Receiver r;
        int renames = 0;
        // The replacement takes the place of the real rename, so each case gets its error code
        // without needing a second volume or a folder it may not write to.
        r.service->_setRename([&](int, QByteArray, int, QByteArray) -> QCoro::Task<void> {
            ++renames;
            throw std::system_error(c.error, std::generic_category(), "rename");
            // Not reached, but its presence makes the lambda a coroutine. The exception is then
            // stored in the task and surfaces when it is awaited, as with a real asynchronous
            // rename.
            co_return;
        });
        const QString partial = r.partials() + "/p.part";
        const QByteArray bytes = crypto::randomBytes(300'000);
        writeFile(partial, bytes);
        const TransferManifest m("p", "clip.mov", bytes.size(), "", kChunk, 2, std::nullopt, 1'234'567'890'000);
        QString saved;
        std::string failure;
        try {
            saved = run(r.service->_finalize(partial, m));
        } catch (const std::exception &e) {
            failure = e.what();
        }
        // A failed rename is not tried again: EXDEV moves on to copying and EACCES ends the
        // attempt.
        EXPECT_EQ(renames, 1);
        if (c.saved) {
            EXPECT_EQ(saved, r.root() + "/Videos/clip.mov");
            EXPECT_EQ(readFile(saved), bytes);
            // A copy would get the current time by itself, so the date from the manifest has to be
            // set on this path too.
            EXPECT_EQ(QFileInfo(saved).lastModified().toMSecsSinceEpoch(), 1'234'567'890'000);
            EXPECT_FALSE(QFile::exists(partial));
        } else {
            EXPECT_NE(failure.find("rename"), std::string::npos) << failure;
            EXPECT_EQ(readFile(partial), bytes);
            EXPECT_TRUE(namesIn(r.root() + "/Videos").isEmpty()) << "the reserved name is released";
        }
    }
}

TEST(ReceiverService, ConcurrentFinalizesOfOneNameNeverShareATarget) {
    Receiver r;
    // A slow move, so that both finalizes have chosen their names before either lands.
    r.service->_setRename([](int fromDir, QByteArray from, int toDir, QByteArray to) -> QCoro::Task<void> {
        QTimer timer;
        timer.start(50ms);
        co_await timer;
        // RENAME_NOREPLACE makes the kernel fail with EEXIST if the target exists, where a plain
        // rename would silently replace it. If both calls chose one name, the second would throw
        // here and not destroy the first file.
        if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) != 0)
            throw std::system_error(errno, std::generic_category(), "rename");
    });
    const TransferManifest m("id", "photo.jpg", 5, "", kChunk, 1);
    const QString a = r.partials() + "/a.part", b = r.partials() + "/b.part";
    writeFile(a, "first");
    writeFile(b, "other");
    const auto [pathA, pathB] = run([&]() -> QCoro::Task<std::pair<QString, QString>> {
        // Both tasks start when they are called, so the second picks its name while the first is
        // still in its 50 ms wait. Awaiting the first before calling the second would run them one
        // after the other and test nothing.
        auto first = r.service->_finalize(a, m);
        auto second = r.service->_finalize(b, m);
        QString pa = co_await std::move(first);
        QString pb = co_await std::move(second);
        co_return std::pair{pa, pb};
    }());
    EXPECT_NE(pathA, pathB);
    // Compared as sets because either call may win the plain name. The checks below then tie each
    // returned path to the bytes of its own partial.
    EXPECT_EQ(QSet<QString>({pathA, pathB}),
              QSet<QString>({r.root() + "/Photos/photo.jpg", r.root() + "/Photos/photo (1).jpg"}));
    EXPECT_EQ(readFile(pathA), "first");
    EXPECT_EQ(readFile(pathB), "other");
}

TEST(ReceiverService, FinalizeRefusesNamesThatAreNotOneComponent) {
    Receiver r;
    const QString partial = r.partials() + "/p.part";
    writeFile(partial, "data");
    // The last name holds a zero character in the middle. The length of 8 is given explicitly
    // because the string would otherwise end after \"nul\" and look harmless.
    for (const QString &name : {QString(""), QString("."), QString(".."), QString("../escape.txt"), QString("a/b.txt"),
                                QString::fromUtf16(u"nul\0.txt", 8)}) {
        SCOPED_TRACE(name.toStdString());
        const TransferManifest m("p", name, 4, "", kChunk, 1);
        EXPECT_THROW(run(r.service->_finalize(partial, m)), FormatException);
    }
    EXPECT_EQ(readFile(partial), "data");
    // Not even a kind's folder exists, so the name is checked before anything is created on disk.
    EXPECT_TRUE(namesIn(r.root()).isEmpty());
    EXPECT_FALSE(QFile::exists(r.home.filePath("Downloads/escape.txt")));
}

// Every way a received batch ends, in the sentence the receiving screen shows.
TEST(OutcomeText, ReceiveEndSentences) {
    // The parameter is taken by its concrete type, so the exception pointer keeps that type.
    // Passing a base class would slice it, and the sentence is chosen by which exception it is.
    const auto thrown = [](auto e) { return TransferResult::failed(std::make_exception_ptr(e)); };
    const std::vector<std::pair<TransferResult, QString>> cases = {
        {TransferResult{}, "All files were saved."},
        {TransferResult::cancelledByUs(), "You cancelled. Files that arrived whole are kept."},
        {TransferResult::cancelledByPeer(), "Pixel 8 cancelled. Files that arrived whole are kept."},
        {TransferResult::rejected("rejected"), "The files were refused."},
        {thrown(ChannelException("connection closed by peer")),
         "The connection to Pixel 8 was lost. What arrived is kept for resuming."},
        {thrown(SocketException("Connection reset by peer")),
         "The connection to Pixel 8 was lost. What arrived is kept for resuming."},
        {thrown(StreamClosed("stream closed: needed 262165, had 251492")),
         "The connection to Pixel 8 was lost. What arrived is kept for resuming."},
        {thrown(FileSystemException("Write failed", "/x", ENOSPC)),
         "A file could not be saved: no space left on device. Files that arrived whole are kept."},
        {thrown(std::system_error(EACCES, std::generic_category(), "rename")),
         "A file could not be saved: permission denied. Files that arrived whole are kept."},
        {thrown(FormatException("bad chunk")),
         "Pixel 8 sent something this device cannot accept. Files that arrived whole are kept."},
        {TransferResult::failed(QString("manifest does not match the accepted offer")),
         "Pixel 8 sent something this device cannot accept. Files that arrived whole are kept."},
        {thrown(std::runtime_error("odd")), "Receiving failed. Files that arrived whole are kept."},
    };
    for (const auto &[result, sentence] : cases)
        EXPECT_EQ(receiveEndMessage(result, "Pixel 8"), sentence) << sentence.toStdString();
}

// Every way a sent batch ends short, in the sentence the sending screen shows.
TEST(OutcomeText, SendEndSentences) {
    const auto thrown = [](auto e) { return TransferResult::failed(std::make_exception_ptr(e)); };
    // Success and the user's own cancel give an empty text, so the sending screen has nothing to
    // add. The case with a line break and U+202E, which reverses text direction, shows that a
    // peer's words are displayed with such characters escaped.
    const std::vector<std::pair<TransferResult, QString>> cases = {
        {TransferResult{}, ""},
        {TransferResult::cancelledByUs(), ""},
        {TransferResult::cancelledByPeer(), "Pixel 8 cancelled. Sending again resumes where it stopped."},
        {TransferResult::rejected("rejected"), "Pixel 8 refused the files."},
        {thrown(ChannelException("connection closed by peer")),
         "The connection to Pixel 8 was lost. Sending again resumes where it stopped."},
        {thrown(StreamClosed("stream closed: needed 4, had 0")),
         "The connection to Pixel 8 was lost. Sending again resumes where it stopped."},
        {thrown(FileSystemException("Read failed", "/x", EACCES)), "A file could not be read: permission denied."},
        {TransferResult::failed(QString("receiver could not save a.bin: No space left on device")),
         "Pixel 8 stopped the transfer: receiver could not save a.bin: No space left on device"},
        {TransferResult::failed(QString("bad\n\u202etext")), "Pixel 8 stopped the transfer: bad\\n\\u202etext"},
        {thrown(std::runtime_error("odd")), "Sending to Pixel 8 failed. Sending again resumes where it stopped."},
    };
    for (const auto &[result, sentence] : cases)
        EXPECT_EQ(sendEndMessage(result, "Pixel 8"), sentence) << sentence.toStdString();
    // This sentence is for a connection that was never made, so it takes only the name and no
    // transfer result.
    EXPECT_EQ(unreachableMessage("Pixel 8"),
              "Pixel 8 could not be reached. Check that Zuvo is open on it and that both are on the same network.");
}
