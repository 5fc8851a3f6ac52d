// Frames after decryption, as a hostile peer would send them over a real encrypted channel on
// loopback. The first byte picks the side under test:
//   0: the receiver (BatchReceiver) gets the frames that follow;
//   1: the sender (BatchSender) of three small files gets them as answers;
//   2: the receiver gets raw bytes after the handshake (frame lengths, tags, garbage).
// Frames are [type][length, 2 bytes big-endian][payload]. For the receiver, a first frame of
// type batchManifest that decodes is the batch the user accepted (and is not sent); otherwise a
// default one is. Bit 0x10 plants the payload of the next frame (not sent either) as the
// resume record of transfer "t1", beside 8192 bytes of partial file; bit 0x20 cancels the side
// under test once the first frame is sent. The hostile side closes once the side under test
// can only be waiting for it. Every run must end (no hang), and nothing may crash.
#include "containment/containment.h"
#include "fuzz_check.h"
#include "protocol/batch_transfer.h"
#include "protocol/channel.h"
#include "protocol/identity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QAbstractEventDispatcher>

#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

using namespace zuvo;

namespace {

struct RawFrame {
    std::uint8_t type;
    QByteArray payload;
};

std::vector<RawFrame> framesOf(const std::uint8_t *data, std::size_t size) {
    std::vector<RawFrame> frames;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t type = data[at];
        const std::size_t length = std::min<std::size_t>(std::size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        frames.push_back({type, fuzz::bytesOf(data + at + 3, length)});
        at += 3 + length;
    }
    return frames;
}

struct World {
    std::unique_ptr<QTemporaryDir> dir;
    LocalIdentity hostile;
    LocalIdentity local;
    std::unique_ptr<QTcpServer> server;
    QString partials;
    QString sent;
    std::vector<OutgoingFile> outgoing;
    BatchManifest outgoingManifest{QString(), {}};
};

World *world = nullptr;

TransferManifest outgoingManifest(const QString &id, const QString &name, qint64 size) {
    const qint64 chunk = 4096;
    return TransferManifest(id, name, size, QString(), chunk, (size + chunk - 1) / chunk);
}

void setUp() {
    world = new World;
    world->dir = std::make_unique<QTemporaryDir>();
    const QString root = world->dir->path();
    world->hostile = LocalIdentity::loadOrCreate(root + QStringLiteral("/hostile.json"), QStringLiteral("Hostile"));
    world->local = LocalIdentity::loadOrCreate(root + QStringLiteral("/local.json"), QStringLiteral("Local"));
    world->partials = root + QStringLiteral("/partials");
    world->sent = root + QStringLiteral("/sent");
    QDir().mkpath(world->sent);
    world->server = std::make_unique<QTcpServer>();
    if (!world->server->listen(QHostAddress::LocalHost, 0)) fuzz::check(false, "listen on loopback");

    std::vector<BatchFileEntry> entries;
    const std::pair<const char *, qint64> files[] = {{"empty.txt", 0}, {"small.txt", 10}, {"three-chunks.bin", 9000}};
    int n = 0;
    for (const auto &[name, size] : files) {
        const QString path = world->sent + QLatin1Char('/') + QLatin1String(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(size, 'x'));
        f.close();
        const QString id = QStringLiteral("t%1").arg(++n);
        world->outgoing.push_back({outgoingManifest(id, QLatin1String(name), size), FileChunkSource::of(path)});
        entries.emplace_back(QLatin1String(name), size);
    }
    world->outgoingManifest = BatchManifest(QStringLiteral("b1"), entries, QStringLiteral("Local"));
}

// Runs the loop until done() holds; a run that never ends is a finding.
template <typename Done>
void spinUntil(Done done) {
    QDeadlineTimer limit(20'000);
    while (!done()) {
        fuzz::check(!limit.hasExpired(), "the run ended within 20 s");
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
}

struct Pair {
    std::unique_ptr<EncryptedChannel> hostile; // the initiator
    std::unique_ptr<EncryptedChannel> local; // the acceptor
};

QCoro::Task<void> handshake(Pair &pair, QTcpSocket *client, QTcpSocket *accepted, bool &done) {
    auto accepting = EncryptedChannel::accept(accepted, world->local);
    pair.hostile = co_await EncryptedChannel::initiate(client, world->hostile);
    pair.local = co_await std::move(accepting);
    done = true;
}

Pair connectPair() {
    auto *client = new QTcpSocket;
    client->connectToHost(QHostAddress::LocalHost, world->server->serverPort());
    fuzz::check(client->waitForConnected(5000), "connect on loopback");
    fuzz::check(world->server->waitForNewConnection(5000), "accept on loopback");
    QTcpSocket *accepted = world->server->nextPendingConnection();
    accepted->setParent(nullptr);
    Pair pair;
    bool done = false;
    auto running = handshake(pair, client, accepted, done);
    spinUntil([&] { return done; });
    return pair;
}

// The batch the user accepted, from the first frame when it is one.
std::optional<BatchManifest> offeredBatch(const std::vector<RawFrame> &frames) {
    if (frames.empty() || frames.front().type != FrameType::batchManifest) return std::nullopt;
    try {
        return BatchManifest::fromBytes(frames.front().payload);
    } catch (const ZuvoError &) {
        return std::nullopt;
    }
}

void plantResumeRecord(const QByteArray &record) {
    QFile state(world->partials + QStringLiteral("/t1.state"));
    if (state.open(QIODevice::WriteOnly)) state.write(record);
    QFile part(world->partials + QStringLiteral("/t1.part"));
    if (part.open(QIODevice::WriteOnly)) part.write(QByteArray(8192, 'p'));
}

// One run: the hostile side's frames against the side under test.
struct Run {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    int mode = 0;
    bool cancelEarly = false;
    std::vector<RawFrame> frames;
    std::size_t firstSent = 0;
    std::optional<BatchManifest> batch;
    Pair pair;
    OneShot<> cancel;
    bool finished = false;
    bool hostileDone = false;
};

// True when the side under test can only be waiting for a frame: every event has run, and no
// byte waits to be read or written on either socket.
bool waitsForPeer(const Run &run) {
    while (QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents)) {}
    QTcpSocket *local = run.pair.local->socket();
    QTcpSocket *hostile = run.pair.hostile->socket();
    if (!local || !hostile) return false;
    int queued = 0;
    if (::ioctl(int(local->socketDescriptor()), FIONREAD, &queued) != 0) return false;
    return queued == 0 && local->bytesAvailable() == 0 && local->bytesToWrite() == 0 && hostile->bytesToWrite() == 0;
}

void noProgress(const BatchProgress &) {}

QCoro::Task<QString> dropFile(const QString &partial, const TransferManifest &, const QString &) {
    QFile::remove(partial);
    co_return partial;
}

// The hostile side: its frames (or raw bytes); the stream ends once the side under test waits.
QCoro::Task<void> playHostile(Run &run) {
    try {
        if (run.mode == 2) {
            run.pair.hostile->socket()->write(fuzz::bytesOf(run.data + 1, run.size - 1));
            co_await drainWrites(run.pair.hostile->socket());
        } else {
            for (std::size_t i = run.firstSent; i < run.frames.size(); ++i) {
                const RawFrame &f = run.frames[i];
                co_await run.pair.hostile->send(FrameType(static_cast<FrameType::Value>(f.type)), f.payload);
                if (run.cancelEarly) run.cancel.complete();
            }
        }
    } catch (const ZuvoError &) {}
    run.hostileDone = true;
}

QCoro::Task<void> playLocal(Run &run) {
    if (run.mode == 1) {
        BatchSender sender(*run.pair.local, world->outgoingManifest, world->outgoing, noProgress, run.cancel);
        (void)co_await sender.run();
    } else {
        BatchReceiver receiver(
            *run.pair.local, *run.batch, BatchReceiver::Verdict::accept,
            {.partialDir = world->partials, .finalize = dropFile, .onProgress = noProgress, .cancel = run.cancel});
        (void)co_await receiver.run();
    }
    run.finished = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    containment::require("fuzz_frames", "scripts/fuzz.sh, or scripts/in-netns.sh");
    static int qtArgc = 1;
    static char *qtArgv[] = {(*argv)[0], nullptr};
    (void)argc;
    new QCoreApplication(qtArgc, qtArgv);
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    Run run;
    run.data = data;
    run.size = size;
    run.mode = data[0] % 16 % 3;
    run.cancelEarly = (data[0] & 0x20) != 0;
    run.frames = framesOf(data + 1, size - 1);
    const bool plant = data[0] & 0x10;
    if (run.mode == 0) run.batch = offeredBatch(run.frames);
    if (run.batch) ++run.firstSent;
    if (!run.batch)
        run.batch = BatchManifest(QStringLiteral("b1"), {BatchFileEntry(QStringLiteral("a.txt"), 10),
                                                         BatchFileEntry(QStringLiteral("b.bin"), 9000)});

    QDir(world->partials).removeRecursively();
    QDir().mkpath(world->partials);
    if (run.mode == 0 && plant && run.firstSent < run.frames.size())
        plantResumeRecord(run.frames[run.firstSent++].payload);

    run.pair = connectPair();
    auto hostile = playHostile(run);
    auto local = playLocal(run);
    bool closed = false;
    spinUntil([&] {
        if (!closed && run.hostileDone && !run.finished && waitsForPeer(run)) {
            run.pair.hostile->socket()->disconnectFromHost();
            closed = true;
        }
        return run.finished;
    });
    run.pair.local->abort();
    spinUntil([&] { return run.hostileDone; });
    run.pair.hostile->abort();
    run.pair = Pair();
    // Sockets given to deleteLater go now, not at the end of the run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
