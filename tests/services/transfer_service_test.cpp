/*
 * Sends batches over real loopback connections and checks the states, error sentences and received
 * bytes that result. A typical test sets up an IdentityService in a temporary folder, a
 * TransferService with its host lookup replaced, and a Peer that records the offer and saves the
 * files in its own folder; runWatched then runs one ActiveTransfer to its end and returns the
 * states it passed. Sender and Peer share one thread and its event loop, so the Peer may still be
 * busy when the sender is done, and tests that count its connections wait for it first. The
 * waiting tests take another path: sendWhenBack stores a batch in a JSON file, and a second
 * service takes it up with resumeWaiting.
 */
#include "app/services/transfer_service.h"
#include "app/platform/json_file.h"
#include "protocol/chunk_source.h"
#include "protocol/crypto.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

using namespace zuvo;
using test::run;
using test::writeFile;

namespace {

// Answers at once with the given host. Tests that must prove no connection was tried pass a lookup
// that counts its calls instead.
QCoro::Task<QString> sameHost(QString host) { co_return host; }

// A loopback peer that reads each offer and answers it with `verdict`, then receives the
// batch into `partials`/`saved`.
class Peer : public QObject {
public:
    // Asked once for each offer, before any file data is received. A refusal leaves the offer in
    // offers, but adds nothing to fileOffers, results or firstProgress.
    std::function<BatchAck(const BatchManifest &)> verdict = [](const BatchManifest &) { return BatchAck(true); };
    // Filled before the verdict is asked for, so an empty list shows that no sender got as far as
    // naming its files.
    std::vector<BatchManifest> offers;
    // One entry for each file that was received whole, added as it is saved; a file broken off
    // midway does not appear.
    std::vector<TransferManifest> fileOffers;
    std::vector<BatchReceiver::Result> results;
    // One list for each accepted batch, holding the byte counts of its progress reports in order.
    // The first number tells a resumed file, which starts above 0, from one sent from the
    // beginning.
    std::vector<std::vector<qint64>> firstProgress;
    QTemporaryDir dir;
    test::TempIdentity identity = test::makeIdentity("Peer");
    QTcpServer server;
    // Counted when the connection arrives, before the handshake. Once ended has caught up with it,
    // no conversation is still open and the other lists can be read.
    int connections = 0;
    int ended = 0; // connections whose conversation is over

    Peer() {
        // Port 0 lets the system pick a free port, so tests do not collide; port() reports the one
        // chosen.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                ++connections;
                tasks.push_back(handle(s));
            }
        });
    }
    int port() const { return server.serverPort(); }

private:
    std::vector<QCoro::Task<void>> tasks;

    QCoro::Task<void> handle(QTcpSocket *socket) {
        // Counts in its destructor, so each way out of the coroutine is covered: a normal end, an
        // early co_return or an exception.
        struct Ended {
            int &count;
            ~Ended() { ++count; }
        } counted{ended};
        auto channel = co_await EncryptedChannel::accept(socket, identity.identity);
        std::optional<Frame> offer;
        // A sender that cancels early or rejects this peer's key goes away without an offer, and
        // recv throws. That is an expected end here, so the conversation stops without recording
        // anything.
        try {
            offer = co_await channel->recv();
        } catch (...) {}
        if (!offer) co_return;
        const BatchManifest manifest = BatchManifest::fromBytes(offer->payload);
        offers.push_back(manifest);
        const BatchAck ack = verdict(manifest);
        // Only a refusal is answered here. For an accepted batch the receiver below is given
        // Verdict::accept and carries on the conversation itself.
        if (!ack.accepted()) {
            co_await channel->send(FrameType::batchAck, ack.toBytes());
            co_await channel->close();
            co_return;
        }
        // Declared before the receiver because onProgress holds a reference to it until run() is
        // over.
        std::vector<qint64> progress;
        BatchReceiver receiver(*channel, manifest, BatchReceiver::Verdict::accept,
                               {.partialDir = dir.filePath("partials"),
                                .finalize = [this](const QString &part, const TransferManifest &m,
                                                   const QString &) -> QCoro::Task<QString> {
                                    fileOffers.push_back(m);
                                    const QString target = dir.filePath(m.name());
                                    // QFile::rename does not overwrite. Without the removal, a
                                    // second file of the same name, such as the edited video in
                                    // the retry test, would leave the old contents in place.
                                    QFile::remove(target);
                                    QFile::rename(part, target);
                                    co_return target;
                                },
                                .onProgress = [&](const BatchProgress &p) { progress.push_back(p.fileBytes); }});
        // run() comes back for a batch the sender cancelled as well, so that batch also gets its
        // entry in results and firstProgress. The retry test relies on this when it reads index 1.
        results.push_back(co_await receiver.run());
        firstProgress.push_back(progress);
        co_await channel->close();
    }
};

struct Watched {
    std::vector<TransferState> states;
    int notifications = 0;
};

// Runs a batch to its end, recording each distinct state it passes through.
Watched runWatched(TransferService &service, std::shared_ptr<ActiveTransfer> t,
                   std::function<void(ActiveTransfer &)> onChange = {}) {
    Watched w;
    // The signal tells only of changes, so the state before the run is entered by hand.
    w.states.push_back(t->state());
    // The lambda takes a raw pointer: a shared_ptr held by a connection on the same object would
    // keep that object alive for good.
    QObject::connect(t.get(), &ActiveTransfer::changed, [&w, t = t.get(), onChange] {
        ++w.notifications;
        // The signal also fires for progress within a state, so a state is added only when it
        // differs from the last one.
        if (w.states.back() != t->state()) w.states.push_back(t->state());
        // Called from inside the signal, which lets a test step in while the batch is under way,
        // for example to cancel after a number of bytes.
        if (onChange) onChange(*t);
    });
    run(service.runBatch(t));
    return w;
}

} // namespace

TEST(TransferService, StableTransferId) {
    // FNV-1a (32 bits) over UTF-16 code units: the published vectors, then characters past ASCII.
    const struct {
        // The empty text gives the starting value of the hash, 811c9dc5, since no unit has been
        // mixed in.
        QString text;
        const char *hash;
    } cases[] = {
        {QString(), "811c9dc5"},
        {QStringLiteral("a"), "e40c292c"},
        {QStringLiteral("foobar"), "bf9cf968"},
        {QStringLiteral("/a|1"), "cb64dd36"},
        {QString(QChar(0xE9)), "6c0b6c44"}, // é, one unit
        {QString(QChar(0x100)), "050aca1f"}, // the whole unit, not its bytes
    };
    for (const auto &c : cases) EXPECT_EQ(TransferService::fnv1a32(c.text), c.hash) << c.text.toStdString();
    // Path, size and modification time.
    EXPECT_EQ(TransferService::stableTransferId("/a", 1, 1700000000123), "d795672a");
    // These two calls differ by one millisecond in the modification time and must give different
    // ids: a file that was changed is not to be taken for the one sent before.
    EXPECT_EQ(TransferService::stableTransferId("/a", 1, 1), "0567bd5d");
    EXPECT_EQ(TransferService::stableTransferId("/a", 1, 2), "0267b8a4");
}

TEST(TransferService, FilesWhoseIdsCollideStillGetIdsOfTheirOwnAndStream) {
    QTemporaryDir dir;
    // Two paths whose ids collide at this size and time (found by a birthday search), given
    // relative to the folder they are in.
    const qint64 size = 3, millis = 1'700'000'000'000;
    // Relative names are used because the path is part of the hash, and the temporary folder has a
    // different name on each run.
    const QString first = "f6059", second = "f264602";
    ASSERT_EQ(TransferService::stableTransferId(first, size, millis), "7dfae688");
    ASSERT_EQ(TransferService::stableTransferId(second, size, millis), "7dfae688");
    const QString cwd = QDir::currentPath();
    // The service is given the bare names, so they resolve only while the temporary folder is the
    // current one.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    for (const QString &path : {first, second}) {
        writeFile(dir.filePath(path), "abc");
        QFile file(dir.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Set after the contents are written, as writing would move the modification time again
        // and the ids would no longer collide.
        ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(millis), QFileDevice::FileModificationTime));
    }
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Sender Desk");
    TransferService service(ids, sameHost);
    Peer peer;
    auto t = std::make_shared<ActiveTransfer>(TransferTarget{"Peer", "127.0.0.1", peer.port()},
                                              std::vector<OutboundFile>{{first, "a.txt", {}}, {second, "b.txt", {}}});
    runWatched(service, t);
    EXPECT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
    ASSERT_EQ(peer.offers.size(), 1u);
    ASSERT_TRUE(peer.offers[0].stream());
    const std::vector<QString> &offered = peer.offers[0].stream()->transferIds;
    ASSERT_EQ(offered.size(), 2u);
    // The first file keeps its ordinary id and only the second is given another, so the two can be
    // told apart within one batch.
    EXPECT_EQ(offered[0], TransferService::stableTransferId(first, size, millis));
    EXPECT_NE(offered[1], offered[0]);
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    QDir::setCurrent(cwd);
}

TEST(TransferService, MissingFileFailsWithoutConnecting) {
    auto identity = test::makeIdentity();
    IdentityService ids = IdentityService::initializeIn(identity.dir->path(), "Me");
    // Counts host lookups. A lookup comes before any connection, so zero at the end shows that the
    // run stopped before touching the network.
    int resolved = 0;
    TransferService service(ids, [&](QString h) -> QCoro::Task<QString> {
        ++resolved;
        co_return h;
    });
    QTemporaryDir dir;
    auto t = std::make_shared<ActiveTransfer>(TransferTarget{"Peer", "127.0.0.1", 9},
                                              std::vector<OutboundFile>{{dir.filePath("gone.txt"), "gone.txt", {}}});
    const Watched w = runWatched(service, t);
    // handshaking is listed although nothing was dialled: the batch enters that state before the
    // missing file ends it.
    EXPECT_EQ(w.states, (std::vector<TransferState>{TransferState::preparing, TransferState::handshaking,
                                                    TransferState::failed}));
    EXPECT_EQ(resolved, 0);
    // failureText is the sentence meant for people and names the file alone; errorText, checked in
    // the next test, carries the technical message with path and errno.
    EXPECT_EQ(t->failureText(), "gone.txt could not be read: no such file or directory");
}

// Only regular files that exist when the run starts are sent: anything else fails the batch
// before a connection is made (a pipe would block the loop, a device never end).
TEST(TransferService, OnlyRegularFilesAreSent) {
    QTemporaryDir dir;
    const QString regular = writeFile(dir.filePath("a.txt"), "a");
    const QString fifo = dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        // %1 stands for the path, which for the pipe, the folder and the missing file is known
        // only at run time; arg() fills it in below.
        QString path;
        const char *error;
    };
    // There are two wordings: a pipe or device has a length that can be asked for and fails as not
    // regular, while a folder or a missing file already fails when its length is read.
    const std::vector<Case> cases = {
        {fifo, "FileSystemException: Not a regular file, path = '%1' (OS Error: Invalid argument, errno = 22)"},
        {"/dev/null", "FileSystemException: Not a regular file, path = '%1' (OS Error: Invalid argument, errno = 22)"},
        {dir.path(),
         "FileSystemException: Cannot retrieve length of file, path = '%1' (OS Error: Is a directory, errno = 21)"},
        {dir.filePath("gone"), "FileSystemException: Cannot retrieve length of file, path = '%1' (OS Error: No such "
                               "file or directory, errno = 2)"},
    };
    auto identity = test::makeIdentity();
    IdentityService ids = IdentityService::initializeIn(identity.dir->path(), "Me");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        int resolved = 0;
        TransferService service(ids, [&](QString h) -> QCoro::Task<QString> {
            ++resolved;
            co_return h;
        });
        // The good file comes first, so the case also shows that one bad entry further on stops
        // the whole batch.
        auto t = std::make_shared<ActiveTransfer>(TransferTarget{"Peer", "127.0.0.1", 9},
                                                  std::vector<OutboundFile>{{regular, "a.txt", {}}, {c.path, "b", {}}});
        const Watched w = runWatched(service, t);
        EXPECT_EQ(w.states.back(), TransferState::failed);
        EXPECT_EQ(t->errorText(), QString(c.error).arg(c.path));
        EXPECT_EQ(resolved, 0);
    }
}

TEST(FileChunkSource, AFileSwappedForAPipeAfterTheCheckIsRefusedWithoutBlocking) {
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("a.txt"), "a");
    // Made while the path is still a regular file, so the check at this point passes and the swap
    // is left for openRead to notice.
    const std::shared_ptr<FileChunkSource> source = FileChunkSource::of(path);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so an ordinary open would hang the test instead of failing it.
    EXPECT_THROW(source->openRead(0), FileSystemException);
}

TEST(TransferService, CompletedBatch) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Sender Desk");
    TransferService service(ids, sameHost);
    Peer peer;
    QTemporaryDir dir;
    // Random bytes, so a chunk that is lost, repeated or out of place shows in the final
    // comparison.
    const QByteArray big = crypto::randomBytes(600'000);
    writeFile(dir.filePath("big.bin"), big);
    writeFile(dir.filePath("empty.txt"), {});
    auto t = std::make_shared<ActiveTransfer>(
        TransferTarget{"Peer", "127.0.0.1", peer.port()},
        std::vector<OutboundFile>{{dir.filePath("big.bin"), "big.bin", QString("application/octet-stream")},
                                  {dir.filePath("empty.txt"), "empty.txt", {}}});
    const Watched w = runWatched(service, t);
    // The exact list also proves that no state is skipped or visited twice on the way.
    EXPECT_EQ(w.states, (std::vector<TransferState>{TransferState::preparing, TransferState::handshaking,
                                                    TransferState::running, TransferState::completed}));
    EXPECT_EQ(t->bytesTotal(), 600'000);
    EXPECT_EQ(t->bytesSent(), t->bytesTotal());
    ASSERT_EQ(peer.offers.size(), 1u);
    EXPECT_EQ(peer.offers[0].senderName(), QString("Sender Desk"));
    ASSERT_EQ(peer.fileOffers.size(), 2u);
    // With chunks of 262144 bytes, 600000 bytes take two full ones (524288) and a third of 75712.
    EXPECT_EQ(peer.fileOffers[0].totalChunks(), 3);
    EXPECT_EQ(peer.fileOffers[0].mimeType(), QString("application/octet-stream"));
    // An empty file has no chunks at all, yet it is still offered and saved like the other one.
    EXPECT_EQ(peer.fileOffers[1].totalChunks(), 0);
    EXPECT_EQ(peer.fileOffers[0].originalModifiedMillis(),
              QFileInfo(dir.filePath("big.bin")).lastModified().toMSecsSinceEpoch());
    QFile saved(peer.dir.filePath("big.bin"));
    saved.open(QIODevice::ReadOnly);
    EXPECT_EQ(saved.readAll(), big);
}

TEST(TransferService, RejectedWhileAppNotVisible) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    TransferService service(ids, sameHost);
    Peer peer;
    // The peer refuses with this reason string, and the sender tells this refusal from others by
    // it.
    peer.verdict = [](const BatchManifest &) { return BatchAck(false, QString("app_not_visible")); };
    QTemporaryDir dir;
    auto t = std::make_shared<ActiveTransfer>(
        TransferTarget{"Phone", "127.0.0.1", peer.port()},
        std::vector<OutboundFile>{{writeFile(dir.filePath("a.txt"), "a"), "a.txt", {}}});
    runWatched(service, t);
    EXPECT_EQ(t->state(), TransferState::rejected);
    EXPECT_EQ(t->reason(), QString("app_not_visible"));
    // The batch is in the rejected state, but this reason marks it as waiting for the app to be
    // opened on the other device.
    EXPECT_TRUE(t->isAwaitingOpen());
}

TEST(TransferService, CancelRequests) {
    ActiveTransfer t(TransferTarget{"x", "y", 1}, {});
    int notified = 0;
    QObject::connect(&t, &ActiveTransfer::changed, [&] { ++notified; });
    // The second request changes nothing, so the signal must fire once and not twice.
    t.requestCancel();
    t.requestCancel();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(t.cancelRequested());

    // Asked for before the run reaches running: no offer is ever made.
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    TransferService service(ids, sameHost);
    Peer peer;
    QTemporaryDir dir;
    auto early = std::make_shared<ActiveTransfer>(
        TransferTarget{"Peer", "127.0.0.1", peer.port()},
        std::vector<OutboundFile>{{writeFile(dir.filePath("a.txt"), "a"), "a.txt", {}}});
    // Asked for before runBatch is even called, so the run has to notice a request that was made
    // before it began.
    early->requestCancel();
    runWatched(service, early);
    EXPECT_EQ(early->state(), TransferState::cancelled);
    // The cancelled run may have left a connection the peer has not picked up yet. Letting the
    // loop settle and then waiting for its conversations to end makes the empty offer list final
    // and not just early.
    test::settle();
    test::waitFor([&] { return peer.ended == peer.connections; }, std::chrono::seconds(5), "the peer's conversations");
    EXPECT_TRUE(peer.offers.empty());
}

TEST(TransferService, RetryAfterCancelResumes) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    TransferService service(ids, sameHost);
    Peer peer;
    QTemporaryDir dir;
    // Eight full chunks and 17 bytes, 2097169 in all, so there is plenty left to send when the
    // cancel comes and the last chunk is a short one.
    const QByteArray data = crypto::randomBytes(8 * 262'144 + 17);
    const QString path = writeFile(dir.filePath("video.mov"), data);
    const std::vector<OutboundFile> files{{path, "video.mov", QString("video/quicktime")}};

    auto first = std::make_shared<ActiveTransfer>(TransferTarget{"Peer", "127.0.0.1", peer.port()}, files);
    runWatched(service, first, [](ActiveTransfer &t) {
        // Cancels once three chunks, 786432 bytes, are counted. The peer then holds part of the
        // file, which the retry can build on.
        if (t.currentBytes() >= 3 * 262'144) t.requestCancel();
    });
    EXPECT_EQ(first->state(), TransferState::cancelled);

    // A new transfer object for the same path, size and modification time. The stable id made from
    // these is the same again, and the peer can match the partial file to it.
    auto retry = std::make_shared<ActiveTransfer>(TransferTarget{"Peer", "127.0.0.1", peer.port()}, files);
    runWatched(service, retry);
    EXPECT_EQ(retry->state(), TransferState::completed);
    // Two entries: one for the cancelled batch and one for the retry.
    ASSERT_EQ(peer.firstProgress.size(), 2u);
    EXPECT_GT(peer.firstProgress[1].front(), 0) << "the retry resumed";
    QFile saved(peer.dir.filePath("video.mov"));
    saved.open(QIODevice::ReadOnly);
    EXPECT_EQ(saved.readAll(), data);

    // The same file rewritten in place to the same size is a new transfer, sent from the start.
    QByteArray edited = data;
    // Inverting one byte changes the contents but not the size, so only the modification time can
    // tell the two versions apart.
    edited[0] = char(~edited[0]);
    writeFile(path, edited);
    // The time is moved on explicitly because the rewrite may fall within the same clock tick.
    // utime takes whole seconds here, and a step of five still leaves a clear difference once the
    // milliseconds are cut off.
    const QDateTime later = QFileInfo(path).lastModified().addSecs(5);
    struct utimbuf times {
        later.toSecsSinceEpoch(), later.toSecsSinceEpoch()
    };
    ::utime(QFile::encodeName(path).constData(), &times);
    auto edit = std::make_shared<ActiveTransfer>(TransferTarget{"Peer", "127.0.0.1", peer.port()}, files);
    runWatched(service, edit);
    EXPECT_EQ(edit->state(), TransferState::completed);
    // front() is the retry's file, since the cancelled batch never got as far as saving one;
    // back() is the edited file.
    EXPECT_NE(peer.fileOffers.back().transferId(), peer.fileOffers.front().transferId());
    QFile again(peer.dir.filePath("video.mov"));
    again.open(QIODevice::ReadOnly);
    EXPECT_EQ(again.readAll(), edited);
}

TEST(TransferService, RefusedConnectionFails) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    TransferService service(ids, sameHost);
    QTcpServer closed;
    // Listening for a moment is a way to get a port number that is very likely free once the
    // server is closed again.
    closed.listen(QHostAddress::LocalHost, 0);
    const int port = closed.serverPort();
    closed.close(); // nothing listens there any more
    QTemporaryDir dir;
    auto t = std::make_shared<ActiveTransfer>(
        TransferTarget{"Gone", "127.0.0.1", port},
        std::vector<OutboundFile>{{writeFile(dir.filePath("a.txt"), "a"), "a.txt", {}}});
    const Watched w = runWatched(service, t);
    // running is missing from the list: without a connection the batch goes straight from
    // handshaking to failed.
    EXPECT_EQ(w.states, (std::vector<TransferState>{TransferState::preparing, TransferState::handshaking,
                                                    TransferState::failed}));
    EXPECT_TRUE(t->errorText().contains("refused", Qt::CaseInsensitive)) << t->errorText().toStdString();
}

struct ChosenKeyCase {
    const char *label;
    QString fullFingerprint; // of the listed device; empty: announced without one
    // Whether the batch may reach the peer. If not, the run has to fail before the offer is sent.
    bool offered;
};

TEST(TransferService, AListedDeviceWithAFullFingerprintMustAnswerWithThatKey) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    TransferService service(ids, sameHost);
    Peer peer;
    const QString fp = peer.identity.identity.fingerprint();
    const QString full = peer.identity.identity.fullFingerprint();
    // The same first 8 digits as the real key, another full fingerprint: what a ground key shows.
    QString forged = full;
    // Changes only the last of the 64 digits, and always to a different one: a 0 becomes 1,
    // anything else becomes 0. The first 8 digits stay equal, so a check of the short fingerprint
    // alone would pass.
    forged[63] = full[63] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    const std::vector<ChosenKeyCase> cases = {
        {"no full fingerprint: the 8 digits are checked", {}, true},
        {"the key's full fingerprint", full, true},
        {"the same in capitals", full.toUpper(), true},
        {"8 matching digits, another full fingerprint", forged, false},
    };
    QTemporaryDir dir;
    const QString file = writeFile(dir.filePath("a.txt"), "a");
    // The peer is shared by all cases and its list keeps growing, so this holds the number
    // expected so far and goes up only when an offer should arrive.
    std::size_t offers = 0;
    for (const ChosenKeyCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The short fingerprint is the true one in each case; only the full fingerprint varies, so
        // it alone decides the outcome.
        DiscoveredDevice device{"Peer",  "127.0.0.1",           peer.port(),      fp,
                                "linux", DeviceTransport::wifi, c.fullFingerprint};
        auto t = std::make_shared<ActiveTransfer>(TransferTarget::of(device),
                                                  std::vector<OutboundFile>{{file, "a.txt", {}}});
        const Watched w = runWatched(service, t);
        if (c.offered) {
            EXPECT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
            EXPECT_EQ(peer.offers.size(), ++offers);
            continue;
        }
        EXPECT_EQ(w.states, (std::vector<TransferState>{TransferState::preparing, TransferState::handshaking,
                                                        TransferState::failed}));
        // The technical message names both keys in full, because their first 8 digits are the same
        // and would not show the difference.
        EXPECT_EQ(t->errorText(), "ChannelException: reached device " + full + ", not the chosen device " + forged);
        EXPECT_EQ(t->failureText(), "The device that answered is not Peer, so nothing was sent.");
        EXPECT_EQ(peer.offers.size(), offers); // nothing was offered
    }
    // The peer sees the refused connection end before it goes.
    test::waitFor([&] { return peer.ended >= peer.connections; }, std::chrono::seconds(10),
                  "the refused connections to end");
    EXPECT_EQ(peer.ended, peer.connections);
}

namespace {

// A device watch whose list holds the peer only once it is "back".
struct Watch {
    // Empty while the device is away. find hands this back whatever key it is asked for, so a test
    // switches the device on by setting it.
    std::optional<TransferTarget> listed;
    int lookedAgain = 0;
    // Both functions capture this object by pointer, so the Watch has to outlive the services that
    // use it.
    TransferService::DeviceWatch of() {
        return {.find = [this](const QString &) { return listed; }, .lookAgain = [this] { ++lookedAgain; }};
    }
};

const QString kPeerKey = QString(64, QLatin1Char('a'));

} // namespace

// A batch for a device that is away waits, kept in the waiting file across a restart of the
// sender, and goes once that device is listed again.
TEST(TransferService, ABatchSentWhenItsDeviceIsBackWaitsAcrossARestartThenGoes) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    Peer peer;
    // The full fingerprint of the peer's public key is what ties the waiting batch to the device,
    // whatever address it has later.
    const QString key = LocalIdentity::fullFingerprintOf(peer.identity.identity.publicKey());
    QTemporaryDir dir;
    const QByteArray data = crypto::randomBytes(700'000);
    const QString path = writeFile(dir.filePath("notes.pdf"), data);
    const QString waitingFile = support.filePath("waiting.json");
    Watch watch;
    {
        // The end of this scope stands for quitting the app. Whatever the second service knows of
        // the batch must then come from the waiting file.
        TransferService before(ids, sameHost);
        before.setWaitingFile(waitingFile);
        before.setDeviceWatch(watch.of());
        // The address given here is an old one the peer does not have, so the batch can arrive
        // only if the service takes the new address from the device list.
        auto t = before.sendWhenBack({{path, "notes.pdf", {}}}, TransferTarget{"Peer", "10.9.9.9", peer.port(), key});
        ASSERT_TRUE(t);
        // Gives the event loop a chance to run, so a batch that started too early would be caught
        // by the state check.
        test::settle();
        EXPECT_EQ(t->state(), TransferState::waiting);
        EXPECT_EQ(before.waitingBatches().size(), 1u);
        // A retry while the device is still unlisted only asks the watch to look again; the check
        // on connections shows that nothing is dialled.
        before.retryNow();
        EXPECT_EQ(watch.lookedAgain, 1) << "a retry now looks for the waiting device again";
        EXPECT_EQ(peer.connections, 0);
    }
    ASSERT_TRUE(QFileInfo::exists(waitingFile));

    TransferService after(ids, sameHost);
    after.setWaitingFile(waitingFile);
    after.setDeviceWatch(watch.of());
    // Builds new transfers from the file. They start out waiting, because the watch still has no
    // device to offer.
    const auto resumed = after.resumeWaiting();
    ASSERT_EQ(resumed.size(), 1u);
    const std::shared_ptr<ActiveTransfer> t = resumed[0];
    test::settle();
    EXPECT_EQ(t->state(), TransferState::waiting);
    EXPECT_EQ(t->target().name, "Peer");
    // Same key, new address: the device has come back somewhere else on the network.
    watch.listed = TransferTarget{"Peer", "127.0.0.1", peer.port(), key};
    // Setting the list does not tell the service anything. This call makes it look the waiting
    // devices up again and start the batch.
    after.devicesChanged();
    test::waitFor([&] { return isFinal(t->state()); }, std::chrono::seconds(10), "the delivery");
    EXPECT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
    EXPECT_EQ(test::readFile(peer.dir.filePath("notes.pdf")), data);
    EXPECT_TRUE(platform::readJsonArrayFile(waitingFile, 1 << 20).isEmpty()) << "a delivered batch waits no more";
}

struct WaitEndCase {
    const char *label;
    // Run with the path of the file after the first service is gone and before the second one
    // starts, when nobody is watching the file.
    std::function<void(const QString &path)> meanwhile;
    // If set, the test moves the stored deadline into the past instead of waiting a day.
    bool expired;
    QString sentence;
};

// A waiting batch ends in a sentence: a file changed or removed meanwhile, or no device in time.
TEST(TransferService, AWaitingBatchEndsInASentenceWhenAFileChangedOrTheDeviceStaysAway) {
    const WaitEndCase cases[] = {
        {"a file removed", [](const QString &p) { QFile::remove(p); }, false,
         "notes.pdf could not be read: no such file or directory"},
        {"a file changed", [](const QString &p) { writeFile(p, "other bytes"); }, false,
         "notes.pdf changed after it was chosen (it was modified meanwhile), so nothing was sent. Choose it again "
         "to send it as it is now."},
        {"no device within 24 hours", [](const QString &) {}, true,
         "Peer did not come back within 24 hours, so nothing was sent."},
    };
    for (const WaitEndCase &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir support;
        IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
        Peer peer;
        const QString key = LocalIdentity::fullFingerprintOf(peer.identity.identity.publicKey());
        QTemporaryDir dir;
        const QString path = writeFile(dir.filePath("notes.pdf"), "the notes");
        const QString waitingFile = support.filePath("waiting.json");
        Watch watch;
        {
            TransferService before(ids, sameHost);
            before.setWaitingFile(waitingFile);
            // No device watch is set on this service: it only has to write the batch to the file,
            // and the one after the restart decides how it ends.
            ASSERT_TRUE(before.sendWhenBack({{path, "notes.pdf", {}}}, TransferTarget{"Peer", "10.9.9.9", 1, key}));
        }
        c.meanwhile(path);
        if (c.expired) {
            QJsonArray list = platform::readJsonArrayFile(waitingFile, 1 << 20);
            QJsonObject entry = list[0].toObject();
            // One millisecond ago is enough to be too late. The value is stored as a double
            // because JSON numbers are; milliseconds since 1970 are far below 2 to the power 53,
            // so none are lost.
            entry["until"] = double(QDateTime::currentMSecsSinceEpoch() - 1);
            platform::writeJsonArrayFile(waitingFile, QJsonArray{entry});
        }
        TransferService after(ids, sameHost);
        after.setWaitingFile(waitingFile);
        // The device is listed in all three cases, even the expired one. The batch must therefore
        // fail for the reason given, and a deadline that has passed counts even when the device is
        // there.
        watch.listed = TransferTarget{"Peer", "127.0.0.1", peer.port(), key};
        after.setDeviceWatch(watch.of());
        // The device is already listed at this point, so resuming is enough to bring the batch to
        // its end without a call to devicesChanged.
        const auto resumed = after.resumeWaiting();
        ASSERT_EQ(resumed.size(), 1u);
        test::waitFor([&] { return isFinal(resumed[0]->state()); }, std::chrono::seconds(10), "the end");
        EXPECT_EQ(resumed[0]->state(), TransferState::failed);
        EXPECT_EQ(resumed[0]->failureText(), c.sentence);
        EXPECT_TRUE(peer.offers.empty());
        // A batch that failed is taken out of the file like a delivered one, so it does not come
        // back at the next start.
        EXPECT_TRUE(platform::readJsonArrayFile(waitingFile, 1 << 20).isEmpty());
    }
}

TEST(TransferService, OnlyADeviceKnownByItsFullKeyCanBeWaitedFor) {
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Me");
    TransferService service(ids, sameHost);
    // Eight digits are only the short form, which another key can share, as the forged fingerprint
    // above shows. The request gives back no transfer, and the next line checks that nothing was
    // queued either.
    EXPECT_FALSE(service.sendWhenBack({{"/x", "x", {}}}, TransferTarget{"Peer", "10.9.9.9", 1, "abcd1234"}));
    EXPECT_TRUE(service.waitingBatches().empty());
}
