/*
 * Runs a BatchSender over real connected sockets, after a real handshake, against a peer played by
 * hand on the other channel. SenderSide writes the files and keeps the manifests, openChannels
 * gives both ends, and a coroutine on the receiver end reads the sender's frames and sends
 * scripted answers. The peer's task has to be started before the sender is run and collected
 * afterwards, because both make progress on the same event loop. The tests compare the frames the
 * peer saw, the progress calls and the final TransferResult.
 */
#include "protocol/batch_transfer.h"
#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace zuvo;
using test::run;

namespace {

// The expected chunk sizes in the tables below follow from this: 300,000 bytes split into 262,144
// and 37,856.
constexpr qint64 kChunk = 262'144;

struct Channels {
    // Declared first, so it is destroyed after both channels.
    test::SocketPair sockets;
    std::unique_ptr<EncryptedChannel> sender;   // initiator
    std::unique_ptr<EncryptedChannel> receiver; // responder
};

Channels openChannels() {
    // Static, so both identities are made once and shared by all the tests; it also lets the
    // lambda below use them without a capture.
    static auto a = test::makeIdentity("Sender"), b = test::makeIdentity("Receiver");
    return run([]() -> QCoro::Task<Channels> {
        Channels c;
        c.sockets = test::connectedPair();
        // Started but not awaited yet: each side of the handshake needs the other, so waiting here
        // would block before the initiator had begun.
        auto accepting = EncryptedChannel::accept(c.sockets.accepted.release(), b.identity);
        c.sender = co_await EncryptedChannel::initiate(c.sockets.client.release(), a.identity);
        c.receiver = co_await std::move(accepting);
        co_return c;
    }());
}

// The file is closed, and so flushed, when f goes out of scope; the returned path can be opened at
// once.
QString writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    return path;
}


// The chunk count rounds up: 300,000 bytes give 562,143 / 262,144 = 2, exactly 262,144 bytes give
// 1, and an empty file gives 0.
TransferManifest manifestFor(const QString &id, const QString &name, qint64 size, qint64 chunk = kChunk) {
    return TransferManifest(id, name, size, "", chunk, (size + chunk - 1) / chunk);
}

// Keeps the order of the files, so that entry i of the batch describes manifest i.
BatchManifest batchOf(const std::vector<TransferManifest> &files) {
    std::vector<BatchFileEntry> entries;
    for (const auto &m : files) entries.emplace_back(m.name(), m.size());
    return BatchManifest("1", entries, QString("Sender"));
}

// The two values kept from each progress call: bytes done in the current file, and bytes done over
// the whole batch.
struct Progress {
    qint64 fileBytes, bytesDone;
};

// A sender of real files in a temp folder.
struct SenderSide {
    // Removes the files when it is destroyed, so a SenderSide has to outlive the run that reads
    // them.
    QTemporaryDir dir;
    std::vector<OutgoingFile> files;
    std::vector<TransferManifest> manifests;
    std::vector<QByteArray> contents;

    // The vectors grow together, one element per file. Without an id the name supplies one:
    // "a.txt" becomes "id-a.txt".
    void add(const QString &name, const QByteArray &bytes, const QString &id = {}) {
        // Written before FileChunkSource::of opens it below, which throws for a path that does not
        // exist.
        const QString path = writeFile(dir.filePath(name), bytes);
        manifests.push_back(manifestFor(id.isEmpty() ? "id-" + name : id, name, bytes.size()));
        files.push_back({manifests.back(), FileChunkSource::of(path)});
        contents.push_back(bytes);
    }
};

struct Recorded {
    FrameType type;
    // The whole payload; for a chunk that includes the 4 bytes of its index.
    qsizetype payloadSize;
    qint64 chunkIndex; // -1 unless a chunk
};

// A receiver played by hand: accepts, answers each manifest with the given resume index,
// records everything up to complete and answers done.
QCoro::Task<std::vector<Recorded>> scriptedReceiver(EncryptedChannel &ch, std::vector<qint64> resume) {
    std::vector<Recorded> seen;
    Frame f = co_await ch.recv();
    seen.push_back({f.type, f.payload.size(), -1});
    co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
    // One pass per file, so resume needs exactly one entry for each file in the batch; with fewer,
    // the sender would wait for a manifestAck that never comes.
    for (qint64 k : resume) {
        f = co_await ch.recv();
        seen.push_back({f.type, f.payload.size(), -1});
        co_await ch.send(FrameType::manifestAck, ManifestAck(k).toBytes());
        // The complete frame is recorded too before the loop ends. A file with nothing left to
        // send goes straight to it.
        do {
            f = co_await ch.recv();
            seen.push_back({f.type, f.payload.size(), f.type == FrameType::chunk ? qint64(readU32BE(f.payload)) : -1});
        } while (f.type != FrameType::complete);
        co_await ch.send(FrameType::done);
    }
    co_return seen;
}

} // namespace

TEST(BatchSender, FrameSequences) {
    struct Case {
        const char *what;
        // The resume index may lie beyond the file: 5 for a file of 2 chunks means that no chunk
        // is sent and the file still completes.
        std::vector<qint64> sizes, resume;
        std::vector<std::pair<qint64, qsizetype>> chunks; // (index, data bytes) over all files
        // Each file starts with one call at its resume point, limited to its size, and then has
        // one call per chunk sent. Resuming 300,000 bytes at chunk 1 starts at 262,144; at chunk 5
        // it starts at 300,000. An empty file has just the first call.
        std::vector<Progress> progress;
    } cases[] = {
        {"300,000 and 0 bytes", {300'000, 0}, {0, 0}, {{0, 262'144}, {1, 37'856}},
         {{0, 0}, {262'144, 262'144}, {300'000, 300'000}, {0, 300'000}}},
        {"resume from chunk 1", {300'000}, {1}, {{1, 37'856}}, {{262'144, 262'144}, {300'000, 300'000}}},
        {"resume past the end", {300'000}, {5}, {}, {{300'000, 300'000}}},
        {"exactly one chunk", {262'144}, {0}, {{0, 262'144}}, {{0, 0}, {262'144, 262'144}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SenderSide side;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            side.add(QString("f%1.bin").arg(i), crypto::randomBytes(int(c.sizes[i])));
        Channels ch = openChannels();
        std::vector<Progress> progress;
        BatchSender sender(*ch.sender, batchOf(side.manifests), side.files,
                           [&](int, int, qint64 fb, qint64, qint64 bd, qint64) { progress.push_back({fb, bd}); }, {});
        // The task runs at once up to its first recv and is then ready to answer. Awaiting it here
        // would block, since the sender has not sent its offer yet.
        auto peer = scriptedReceiver(*ch.receiver, c.resume);
        const TransferResult result = run(sender.run());
        const auto seen = run(std::move(peer));
        EXPECT_EQ(result.outcome, TransferOutcome::completed) << result.error().toStdString();

        // One batchManifest for the batch, then manifest and complete for each file: two files
        // give five frames besides the chunks.
        std::vector<FrameType> expectedTypes = {FrameType::batchManifest};
        size_t chunkAt = 0;
        std::vector<std::pair<qint64, qsizetype>> chunks;
        for (const auto &r : seen) {
            // Takes off the 4-byte index to leave the number of data bytes.
            if (r.type == FrameType::chunk) chunks.push_back({r.chunkIndex, r.payloadSize - 4});
        }
        (void)chunkAt;
        EXPECT_EQ(chunks, c.chunks);
        std::vector<FrameType> types;
        for (const auto &r : seen) if (r.type != FrameType::chunk) types.push_back(r.type);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            expectedTypes.push_back(FrameType::manifest);
            expectedTypes.push_back(FrameType::complete);
        }
        EXPECT_EQ(types, expectedTypes);
        // Stops the test on a mismatch, because the loop below indexes both vectors with the same
        // i.
        ASSERT_EQ(progress.size(), c.progress.size());
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].fileBytes, c.progress[i].fileBytes) << "call " << i;
            EXPECT_EQ(progress[i].bytesDone, c.progress[i].bytesDone) << "call " << i;
        }
    }
}

// The same answer can end differently depending on when it comes: cancel in place of a manifestAck
// is an unexpected frame and fails the transfer, while cancel after complete counts as cancelled
// by the peer.
TEST(BatchSender, AnswersOtherThanGoOn) {
    using Script = std::function<QCoro::Task<void>(EncryptedChannel &)>;
    struct Case {
        const char *what;
        Script peer;
        TransferOutcome outcome;
        // Compared with rejectReason for a rejected outcome and with error() otherwise. When it is
        // empty, a failed outcome only has to carry some error, and a cancelled one has no text
        // checked.
        QString text; // error or reject reason
    } cases[] = {
        {"batch refused without a reason",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             // Carries no reason, so the expected "rejected" is what the sender fills in itself.
             co_await ch.send(FrameType::batchAck, "{\"accepted\":false}");
         },
         TransferOutcome::rejected, "rejected"},
        {"batch refused, app not visible",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(false, QString("app_not_visible")).toBytes());
         },
         TransferOutcome::rejected, "app_not_visible"},
        {"cancel instead of manifestAck",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
             co_await ch.recv();
             co_await ch.send(FrameType::cancel);
         },
         TransferOutcome::failed, "ChannelException: expected MANIFEST_ACK, got cancel"},
        {"file refused",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
             co_await ch.recv();
             // A reason turns the manifestAck into a refusal, and refusing the one file ends the
             // batch as rejected.
             co_await ch.send(FrameType::manifestAck, ManifestAck(0, QString("no space")).toBytes());
         },
         TransferOutcome::rejected, "no space"},
        {"error after complete",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
             co_await ch.recv();
             co_await ch.send(FrameType::manifestAck, ManifestAck(0).toBytes());
             while ((co_await ch.recv()).type != FrameType::complete) {}
             // The byte 0xff is never valid in UTF-8; the sender has to show it as U+FFFD and keep
             // the rest of the message.
             co_await ch.send(FrameType::error, "size mismatch on a.txt\xff");
         },
         TransferOutcome::failed, QString("size mismatch on a.txt") + QChar(0xFFFD)},
        {"cancel after complete",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
             co_await ch.recv();
             co_await ch.send(FrameType::manifestAck, ManifestAck(0).toBytes());
             while ((co_await ch.recv()).type != FrameType::complete) {}
             co_await ch.send(FrameType::cancel);
         },
         TransferOutcome::cancelledByPeer, ""},
        {"batchAck that does not decode",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             // Valid JSON, but accepted is a number and not a boolean.
             co_await ch.send(FrameType::batchAck, "{\"accepted\":1}");
         },
         TransferOutcome::failed, ""},
        {"connection dropped",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             // The sender is waiting for its answer at this point, so its read of 4 bytes ends
             // with none of them received.
             ch.abort();
         },
         TransferOutcome::failed, "Bad state: stream closed: needed 4, had 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SenderSide side;
        side.add("a.txt", "hello");
        Channels ch = openChannels();
        BatchSender sender(*ch.sender, batchOf(side.manifests), side.files, [](int, int, qint64, qint64, qint64, qint64) {}, {});
        auto peer = c.peer(*ch.receiver);
        const TransferResult result = run(sender.run());
        EXPECT_EQ(result.outcome, c.outcome) << result.error().toStdString();
        if (c.outcome == TransferOutcome::rejected) {
            EXPECT_EQ(result.rejectReason, c.text);
        } else if (!c.text.isEmpty()) {
            EXPECT_EQ(result.error(), c.text);
        } else if (c.outcome == TransferOutcome::failed) {
            EXPECT_TRUE(result.hasError());
        }
        // Finishes the peer while the channel it holds by reference still exists.
        run(std::move(peer));
    }
}

TEST(BatchSender, CancelWhileWaitingClosesTheChannel) {
    SenderSide side;
    side.add("a.txt", "hello");
    Channels ch = openChannels();
    OneShot<> cancel;
    BatchSender sender(*ch.sender, batchOf(side.manifests), side.files, [](int, int, qint64, qint64, qint64, qint64) {}, cancel);
    // Starts sending the offer. Nobody answers it in this test, so only the cancel can end the
    // run.
    auto running = sender.run();
    // Fires once run() below turns the event loop, when the sender is already waiting for the
    // batchAck.
    QTimer::singleShot(20, [&] { cancel.complete(); });
    const TransferResult result = run(std::move(running));
    EXPECT_EQ(result.outcome, TransferOutcome::cancelledByUs);
    // The peer read the offer and then sees the connection end, with no cancel frame.
    run([&]() -> QCoro::Task<void> {
        EXPECT_EQ((co_await ch.receiver->recv()).type, FrameType::batchManifest);
        EXPECT_THROW(co_await ch.receiver->recv(), StateError);
    }());
}

// Both a missing path and a directory are refused when the source is made, before there is a
// sender or a connection.
TEST(BatchSender, MissingFileFails) {
    QTemporaryDir dir;
    EXPECT_THROW(FileChunkSource::of(dir.filePath("nope")), std::runtime_error);
    EXPECT_THROW(FileChunkSource::of(dir.path()), std::runtime_error);
}
