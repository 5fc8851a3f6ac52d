/*
 * Drives the batch sender and receiver over encrypted channels on a connected socket pair, first
 * each one against a peer scripted frame by frame, then both against each other. Two helper
 * structs hold the files of each end in temporary folders, and the tests compare outcomes, frame
 * order, progress calls, saved content and the partial files left behind. All channels share one
 * sender identity, because the receiver keeps resume data in a folder named after the sender's
 * fingerprint. Both ends run in one thread, so a test starts one end as a task, lets it advance
 * while it waits on the other, and collects its result last. The later tests stream several files
 * per group and cut the transfer at chosen progress calls.
 */
#include "protocol/batch_transfer.h"
#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "protocol/partial_storage.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <unistd.h>

using namespace zuvo;
using test::namesIn;
using test::run;
using test::writeFile;

namespace {

// The default chunk size of these tests. A file of 300,000 bytes makes two chunks, 262,144 and
// 37,856 bytes.
constexpr qint64 kChunk = 262'144;

// Two ends of one connection after the handshake. The socket pair has released its sockets to the
// channels by the time this is returned, so closing or aborting a channel is what ends the
// connection.
struct Channels {
    test::SocketPair sockets;
    std::unique_ptr<EncryptedChannel> sender; // initiator
    std::unique_ptr<EncryptedChannel> receiver; // responder
};

// Created once and shared by all channels. A new identity per connection would have another
// fingerprint, so a second connection would look in another partials folder and find nothing to
// resume.
const test::TempIdentity &senderIdentity() {
    static auto a = test::makeIdentity("Sender");
    return a;
}

// Runs both halves of the handshake in one coroutine and returns the finished channels. The
// identities are static, so the lambda reaches them without a capture and they outlive the
// channels made from them.
Channels openChannels() {
    static const auto &a = senderIdentity();
    static auto b = test::makeIdentity("Receiver");
    return run([]() -> QCoro::Task<Channels> {
        Channels c;
        c.sockets = test::connectedPair();
        // Started but not awaited yet: a QCoro task runs at once up to its first wait, so the
        // responder is already listening when the initiator begins. Awaiting it here would block,
        // as the initiator would never start.
        auto accepting = EncryptedChannel::accept(c.sockets.accepted.release(), b.identity);
        c.sender = co_await EncryptedChannel::initiate(c.sockets.client.release(), a.identity);
        c.receiver = co_await std::move(accepting);
        co_return c;
    }());
}

// The last argument is the chunk count, rounded up: 300,000 bytes give (300,000 + 262,143) /
// 262,144 = 2, exactly 262,144 bytes give 1, and an empty file gives 0, so no chunk is expected
// for it.
TransferManifest manifestFor(const QString &id, const QString &name, qint64 size, qint64 chunk = kChunk) {
    return TransferManifest(id, name, size, "", chunk, (size + chunk - 1) / chunk);
}

// The batch offer carries names and sizes only; the transfer ids travel in the manifest of each
// file, or in a stream offer when one is set.
BatchManifest batchOf(const std::vector<TransferManifest> &files) {
    std::vector<BatchFileEntry> entries;
    for (const auto &m : files) entries.emplace_back(m.name(), m.size());
    return BatchManifest("1", entries, QString("Sender"));
}

// The two numbers kept from a progress call. The first restarts with each file, the second runs on
// over the batch: after a file of 300,000 bytes, the next one opens with 0 and 300,000.
struct Progress {
    qint64 fileBytes, bytesDone;
};

// A sender of real files in a temp folder.
struct SenderSide {
    // The folder and its files are deleted with this struct, so it has to outlive the sender that
    // reads from them.
    QTemporaryDir dir;
    std::vector<OutgoingFile> files;
    std::vector<TransferManifest> manifests;
    // What was written to each file, for comparison with what arrives. The three vectors are
    // parallel: index i is the same file in each.
    std::vector<QByteArray> contents;

    // Without an id the file gets "id-" and its name. The receiver names its partial files after
    // the id, which is why later tests look for names such as id-movie.bin.part.
    void add(const QString &name, const QByteArray &bytes, const QString &id = {}) {
        const QString path = writeFile(dir.filePath(name), bytes);
        manifests.push_back(manifestFor(id.isEmpty() ? "id-" + name : id, name, bytes.size()));
        // Takes the manifest pushed on the line before, so the two pushes cannot change places.
        files.push_back({manifests.back(), FileChunkSource::of(path)});
        contents.push_back(bytes);
    }
};

// One frame as the scripted receiver saw it. The payload size of a chunk includes its 4-byte
// index, which a comparison with data sizes has to take off.
struct Recorded {
    FrameType type;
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
    // One entry per file of the batch. With too few entries the script would stop answering and
    // the sender would be left waiting for its manifestAck.
    for (qint64 k : resume) {
        f = co_await ch.recv();
        seen.push_back({f.type, f.payload.size(), -1});
        co_await ch.send(FrameType::manifestAck, ManifestAck(k).toBytes());
        do {
            f = co_await ch.recv();
            // A chunk starts with its index as a big-endian 32-bit number. Other frames have no
            // index and get -1, which no chunk can have.
            seen.push_back({f.type, f.payload.size(), f.type == FrameType::chunk ? qint64(readU32BE(f.payload)) : -1});
        } while (f.type != FrameType::complete);
        co_await ch.send(FrameType::done);
    }
    // The list starts with the batch offer, then holds each file's manifest, chunks and complete
    // in the order they came.
    co_return seen;
}

} // namespace

// Compares all that the sender puts on the wire, and each progress call, with a table. The frames
// are checked in two passes, chunks by index and size, the others by type.
TEST(BatchSender, FrameSequences) {
    struct Case {
        const char *what;
        std::vector<qint64> sizes, resume;
        // A resume index past the end leaves this empty: index 5 of a two-chunk file means that
        // nothing is left to send, and the sender goes straight to complete.
        std::vector<std::pair<qint64, qsizetype>> chunks; // (index, data bytes) over all files
        // Each file first reports where it starts, then once per chunk. Resuming at 1 starts at
        // 262,144; resuming at 5 would give 1,310,720 and is cut to the file's 300,000.
        std::vector<Progress> progress;
    } cases[] = {
        {"300,000 and 0 bytes",
         {300'000, 0},
         {0, 0},
         {{0, 262'144}, {1, 37'856}},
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
                           [&](const BatchProgress &p) {
                               progress.push_back({p.fileBytes, p.bytesDone});
                           },
                           {});
        // The peer starts first and waits for the offer, then advances while run() waits for the
        // sender. Its own result is collected afterwards.
        auto peer = scriptedReceiver(*ch.receiver, c.resume);
        const TransferResult result = run(sender.run());
        const auto seen = run(std::move(peer));
        EXPECT_EQ(result.outcome, TransferOutcome::completed) << result.error().toStdString();

        std::vector<FrameType> expectedTypes = {FrameType::batchManifest};
        size_t chunkAt = 0;
        std::vector<std::pair<qint64, qsizetype>> chunks;
        for (const auto &r : seen) {
            // The 4 index bytes are taken off, so a full chunk counts as 262,144 and not 262,148.
            if (r.type == FrameType::chunk) chunks.push_back({r.chunkIndex, r.payloadSize - 4});
        }
        (void)chunkAt;
        EXPECT_EQ(chunks, c.chunks);
        std::vector<FrameType> types;
        for (const auto &r : seen)
            if (r.type != FrameType::chunk) types.push_back(r.type);
        // Each file adds a manifest and a complete, the empty one too. For two files the list is
        // batchManifest, manifest, complete, manifest, complete.
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            expectedTypes.push_back(FrameType::manifest);
            expectedTypes.push_back(FrameType::complete);
        }
        EXPECT_EQ(types, expectedTypes);
        // Stops the test on a different count, since the loop below indexes both vectors by the
        // same number.
        ASSERT_EQ(progress.size(), c.progress.size());
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].fileBytes, c.progress[i].fileBytes) << "call " << i;
            EXPECT_EQ(progress[i].bytesDone, c.progress[i].bytesDone) << "call " << i;
        }
    }
}

// Plays a different unwelcome answer at each stage of the exchange and checks how the sender sorts
// it: a refusal is rejected, a cancel after complete is cancelledByPeer, and anything out of
// place, undecodable or cut off is failed.
TEST(BatchSender, AnswersOtherThanGoOn) {
    using Script = std::function<QCoro::Task<void>(EncryptedChannel &)>;
    struct Case {
        const char *what;
        Script peer;
        TransferOutcome outcome;
        // Compared with the reject reason for a rejected outcome and with the error otherwise. If
        // it is empty, a failed outcome just has to carry some error, and a cancel has no text to
        // check.
        QString text; // error or reject reason
    } cases[] = {
        {"batch refused without a reason",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             // Written as raw JSON to leave the reason out. The sender then has to supply the word
             // "rejected" itself.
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
             // The same frame after complete counts as a cancel by the peer. Here, where a
             // manifestAck is due, it is an unexpected frame and fails the batch.
             co_await ch.send(FrameType::cancel);
         },
         TransferOutcome::failed, "ChannelException: expected MANIFEST_ACK, got cancel"},
        {"file refused",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
             co_await ch.recv();
             co_await ch.send(FrameType::manifestAck, ManifestAck(0, QString("no space")).toBytes());
         },
         TransferOutcome::rejected, "no space"},
        {"error after complete",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
             co_await ch.recv();
             co_await ch.send(FrameType::manifestAck, ManifestAck(0).toBytes());
             // Reads the chunk and the complete away first, so the answer that follows reaches a
             // sender that has sent its whole file.
             while ((co_await ch.recv()).type != FrameType::complete) {}
             // The last byte is not valid UTF-8. The sender must still deliver the message, with
             // U+FFFD in place of that byte.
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
             // The field is there but holds a number instead of a boolean, so the ack does not
             // decode and the batch fails rather than being taken as accepted.
             co_await ch.send(FrameType::batchAck, "{\"accepted\":1}");
         },
         TransferOutcome::failed, ""},
        {"connection dropped",
         [](EncryptedChannel &ch) -> QCoro::Task<void> {
             co_await ch.recv();
             // The sender is waiting for the batchAck at that moment. The expected text says that
             // it needed four bytes for the next frame and had none, so the stream ended between
             // two frames.
             ch.abort();
         },
         TransferOutcome::failed, "Bad state: stream closed: needed 4, had 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SenderSide side;
        side.add("a.txt", "hello");
        Channels ch = openChannels();
        BatchSender sender(*ch.sender, batchOf(side.manifests), side.files, [](const BatchProgress &) {}, {});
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
        // Finishes the peer before its channel is destroyed at the end of the round, and brings
        // out an exception the script may have thrown.
        run(std::move(peer));
    }
}

// Cancels a sender that is waiting for the answer to its offer. Nobody answers, so the cancel is
// the one thing that can end the wait.
TEST(BatchSender, CancelWhileWaitingClosesTheChannel) {
    SenderSide side;
    side.add("a.txt", "hello");
    Channels ch = openChannels();
    OneShot<> cancel;
    BatchSender sender(
        *ch.sender, batchOf(side.manifests), side.files, [](const BatchProgress &) {}, cancel);
    auto running = sender.run();
    // The timer fires once run() below lets events through. By then the sender has been started,
    // so the cancel meets a wait already under way.
    QTimer::singleShot(20, [&] { cancel.complete(); });
    const TransferResult result = run(std::move(running));
    EXPECT_EQ(result.outcome, TransferOutcome::cancelledByUs);
    // The peer read the offer and then sees the connection end, with no cancel frame.
    run([&]() -> QCoro::Task<void> {
        EXPECT_EQ((co_await ch.receiver->recv()).type, FrameType::batchManifest);
        // Once the offer is read, the next read has to fail. A cancel frame there would be
        // returned as a frame and the check would catch it.
        EXPECT_THROW(co_await ch.receiver->recv(), StateError);
    }());
}

// The file is checked when the source is made, before any channel exists: a missing path and a
// folder both throw at once.
TEST(BatchSender, MissingFileFails) {
    QTemporaryDir dir;
    EXPECT_THROW(FileChunkSource::of(dir.filePath("nope")), std::runtime_error);
    EXPECT_THROW(FileChunkSource::of(dir.path()), std::runtime_error);
}

// ============================================================================ receiver

namespace {

// A file that cannot be opened reads as empty, so a comparison with non-empty content also shows
// that the file exists.
QByteArray contentOf(const QString &path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The receiving end under test, with a finalize that moves files into `saved`.
struct ReceiverSide {
    // The callbacks that make() builds hold a pointer to this object. It must stay where it is and
    // outlive the receiver.
    ReceiverSide() = default;
    explicit ReceiverSide(ChannelLimits l) : limits(l) {}
    QTemporaryDir dir;
    QString partials() const { return dir.filePath("partials"); }
    QString saved() const { return dir.filePath("saved"); }
    // Grows over all receivers made from this object. A test that runs a second transfer clears it
    // first if it looks at positions in it.
    std::vector<Progress> progress;
    // Looked up at each progress call, not when the receiver is made, so a test can set it or
    // clear it between transfers.
    std::function<void(qint64 fileBytes)> onProgress; // a test's hook into the receiver
    std::function<void(const BatchProgress &)> onBatchProgress; // the same, with the file's index
    bool inPlace = false; // small streamed files are written into saved() with no name until flushed
    ChannelLimits limits = {};

    // Builds a receiver whose files end up in saved(). That folder is created here because both
    // ways of saving need it; partials() is left to the receiver, and a test checks that it
    // creates it even for an empty batch.
    BatchReceiver make(EncryptedChannel &ch, const BatchManifest &manifest, bool accepted = true) {
        QDir().mkpath(saved());
        std::optional<BatchReceiver::SaveInPlace> place;
        if (inPlace)
            place = BatchReceiver::SaveInPlace{
                .open = [this](const TransferManifest &, const QString &) -> QCoro::Task<int> {
                    // O_TMPFILE opens a file in that folder without giving it a name. If its
                    // descriptor is closed before a name is linked, the kernel drops the data, so
                    // an interrupted save leaves nothing behind.
                    co_return ::open(QFile::encodeName(saved()).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
                },
                .name = [this](int fd, const TransferManifest &m, const QString &) -> QCoro::Task<QString> {
                    const QString target = saved() + "/" + m.name();
                    // Gives the unnamed file its name by linking the path that stands for its
                    // descriptor. AT_SYMLINK_FOLLOW makes the link point to the open file rather
                    // than to the symlink itself. Unlike the rename below, this fails if the
                    // target already exists.
                    if (::linkat(AT_FDCWD, QFile::encodeName(storage::openFilePath(fd)).constData(), AT_FDCWD,
                                 QFile::encodeName(target).constData(), AT_SYMLINK_FOLLOW) != 0)
                        throw std::runtime_error("link failed");
                    co_return target;
                }};
        return BatchReceiver(ch, manifest, accepted ? BatchReceiver::Verdict::accept : BatchReceiver::Verdict::refuse,
                             {.partialDir = partials(),
                              .finalize = [this](const QString &part, const TransferManifest &m,
                                                 const QString &) -> QCoro::Task<QString> {
                                  const QString target = saved() + "/" + m.name();
                                  // QFile::rename does not replace an existing file, so an older
                                  // target has to go first.
                                  QFile::remove(target);
                                  if (!QFile::rename(part, target)) throw std::runtime_error("rename failed");
                                  co_return target;
                              },
                              .onProgress =
                                  [this](const BatchProgress &p) {
                                      // Recorded before the hooks run, so a hook that looks at the
                                      // size of progress already counts its own call.
                                      progress.push_back({p.fileBytes, p.bytesDone});
                                      if (onProgress) onProgress(p.fileBytes);
                                      if (onBatchProgress) onBatchProgress(p);
                                  },
                              .limits = limits,
                              .inPlace = place});
    }
    // Resume state of the test sender's files.
    QString senderPartials() const {
        // The receiver keeps partial files per sender, in a folder named after the sender's key
        // fingerprint. Tests plant and inspect files here, which works because the sender identity
        // is the same everywhere.
        return partials() + "/" + LocalIdentity::fullFingerprintOf(senderIdentity().identity.publicKey());
    }
    // Sorted by name, so that a test can compare it with a fixed list: x.part comes before
    // x.state.
    QStringList partialFiles() const { return QDir(senderPartials()).entryList(QDir::Files, QDir::Name); }
};

// Builds a chunk as it goes over the wire: 4 bytes of big-endian index, then the data. Index 1
// with "efgh" gives 00 00 00 01 followed by the four letters, 8 bytes in all.
QByteArray chunkPayload(quint32 index, const QByteArray &data) {
    char head[4];
    writeU32BE(head, index);
    return QByteArray(head, 4) + data;
}

// Serves both directions: the frames a script sends and the answers it gets back.
struct Sent {
    FrameType type;
    QByteArray payload;
};

// Plays the sending side from a fixed list of frames, then collects every answer.
struct ScriptResult {
    BatchReceiver::Result result;
    std::vector<Sent> answers;
};

// The offer is handed to the receiver directly, so a script starts with the first file's manifest,
// not with the batch offer. The frames go out without waiting for answers, which are read once the
// receiver has finished.
ScriptResult runScript(ReceiverSide &side, const BatchManifest &manifest, const std::vector<Sent> &frames) {
    Channels ch = openChannels();
    BatchReceiver receiver = side.make(*ch.receiver, manifest);
    auto receiving = receiver.run();
    ScriptResult out;
    run([&]() -> QCoro::Task<void> {
        for (const auto &f : frames) co_await ch.sender->send(f.type, f.payload);
    }());
    out.result = run(std::move(receiving));
    // Closing the receiver's end is what ends the reading loop below: after the answers still in
    // the stream, recv() throws and the loop stops.
    run(ch.receiver->close());
    run([&]() -> QCoro::Task<void> {
        try {
            while (true) {
                Frame f = co_await ch.sender->recv();
                out.answers.push_back({f.type, f.payload});
            }
        } catch (...) {}
    }());
    return out;
}

// Reduces answers to their types, so that a test can compare the order without the payloads.
std::vector<FrameType> typesOf(const std::vector<Sent> &frames) {
    std::vector<FrameType> t;
    for (const auto &f : frames) t.push_back(f.type);
    return t;
}

} // namespace

// Sends a faulty sequence in each round and checks the local error, the answers sent back, and
// whether the partial file stays. No path may be reported as saved in any of them.
TEST(BatchReceiver, Failures) {
    // Ten bytes in chunks of four make three chunks of 4, 4 and 2 bytes. One chunk and a complete
    // gives 4 of 10 bytes. Full chunks instead reach 12 with the third, which is over the limit,
    // so the fourth is never counted.
    const auto m = manifestFor("t1", "a.bin", 10, 4);
    const BatchManifest batch = batchOf({m});
    const QByteArray mb = m.toBytes();
    struct Case {
        const char *what;
        std::vector<Sent> frames;
        // Left empty where the wording comes from the decoder; then only the outcome is checked.
        std::string error;
        std::vector<FrameType> answers; // after batchAck
        // A broken frame order says nothing against the bytes already written, so they stay for a
        // resume. A wrong total size means that the content itself is not the file offered, and
        // the partial file is dropped.
        bool partialKept;
    } cases[] = {
        {"cancel where a manifest is expected",
         {{FrameType::cancel, {}}},
         "ChannelException: expected MANIFEST, got cancel",
         {},
         false},
        {"manifest that does not decode", {{FrameType::manifest, "{\"transferId\":\"t1\"}"}}, "", {}, false},
        {"chunk payload too short",
         {{FrameType::manifest, mb}, {FrameType::chunk, "abc"}},
         "ChannelException: chunk payload too short",
         {FrameType::manifestAck},
         true},
        {"chunk out of order",
         {{FrameType::manifest, mb}, {FrameType::chunk, chunkPayload(1, "abcd")}},
         "ChannelException: out-of-order chunk: expected 0 got 1",
         {FrameType::manifestAck},
         true},
        {"unexpected frame among chunks",
         {{FrameType::manifest, mb}, {FrameType::chunk, chunkPayload(0, "abcd")}, {FrameType::hello, {}}},
         "ChannelException: unexpected frame during chunks: hello",
         {FrameType::manifestAck},
         true},
        {"too few bytes",
         {{FrameType::manifest, mb}, {FrameType::chunk, chunkPayload(0, "abcd")}, {FrameType::complete, {}}},
         "size mismatch on a.bin (got 4, expected 10)",
         {FrameType::manifestAck, FrameType::error},
         false},
        {"bytes beyond the accepted size stop at that chunk",
         {{FrameType::manifest, mb},
          {FrameType::chunk, chunkPayload(0, "abcd")},
          {FrameType::chunk, chunkPayload(1, "efgh")},
          {FrameType::chunk, chunkPayload(2, "ijkl")},
          {FrameType::chunk, chunkPayload(3, "mnop")}},
         "size mismatch on a.bin (got 12, expected 10)",
         {FrameType::manifestAck, FrameType::error},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ReceiverSide side;
        const ScriptResult r = runScript(side, batch, c.frames);
        EXPECT_EQ(r.result.result.outcome, TransferOutcome::failed);
        if (!c.error.empty()) {
            EXPECT_EQ(r.result.result.error().toStdString(), c.error);
        }
        std::vector<FrameType> expected = {FrameType::batchAck};
        expected.insert(expected.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(typesOf(r.answers), expected);
        // Two answers after the batchAck means manifestAck and error. The peer is told the file
        // alone, while the local error also gives the two byte counts.
        if (c.answers.size() == 2) {
            EXPECT_EQ(r.answers.back().payload, "size mismatch on a.bin");
        }
        EXPECT_EQ(side.partialFiles().contains("t1.part"), c.partialKept)
            << side.partialFiles().join(",").toStdString();
        EXPECT_TRUE(r.result.paths.isEmpty());
    }
}

// A chunk's write runs while the next frame arrives: its failure is reported at that frame,
// a chunk or the file's complete, and the frames after it are read to their end.
TEST(BatchReceiver, WriteFailureSeenAtTheNextFrame) {
    const auto m = manifestFor("t1", "a.bin", 10, 4);
    const BatchManifest batch = batchOf({m});
    const QByteArray mb = m.toBytes();
    const std::vector<std::pair<const char *, std::vector<Sent>>> cases = {
        {"at complete",
         {{FrameType::manifest, mb}, {FrameType::chunk, chunkPayload(0, "abcd")}, {FrameType::complete, {}}}},
        {"at the next chunk",
         {{FrameType::manifest, mb},
          {FrameType::chunk, chunkPayload(0, "abcd")},
          {FrameType::chunk, chunkPayload(1, "efgh")},
          {FrameType::chunk, chunkPayload(2, "ij")},
          {FrameType::complete, {}}}},
    };
    for (const auto &[what, frames] : cases) {
        SCOPED_TRACE(what);
        ReceiverSide side;
        QDir().mkpath(side.senderPartials());
        // QFile::link makes a symlink here. It has the name the receiver will open for id t1, and
        // a write to /dev/full fails with "No space left on device", so no real disk has to be
        // filled.
        ASSERT_TRUE(QFile::link("/dev/full", side.senderPartials() + "/t1.part"));
        const ScriptResult r = runScript(side, batch, frames);
        EXPECT_EQ(r.result.result.outcome, TransferOutcome::failed);
        EXPECT_TRUE(r.result.result.error().contains("No space left on device"))
            << r.result.result.error().toStdString();
        // Exactly one error frame, even where more chunks follow the failed write. They are read
        // and dropped without further answers.
        const std::vector<FrameType> expected = {FrameType::batchAck, FrameType::manifestAck, FrameType::error};
        EXPECT_EQ(typesOf(r.answers), expected);
        ASSERT_EQ(r.answers.size(), 3u);
        // Names the file and the system's reason, but no path of the receiving machine.
        EXPECT_EQ(r.answers.back().payload, QByteArray("receiver could not save a.bin: No space left on device"));
        EXPECT_TRUE(r.result.paths.isEmpty());
    }
}

TEST(BatchReceiver, RefusesNamesThatAreNotOneComponent) {
    // Each pair is an id and a name, with one of them bad. Both are tested because both become
    // file names: the id names the partial file, the name the saved one.
    const std::vector<std::pair<QString, QString>> cases = {
        {"..", "a.bin"},
        {"a/b", "a.bin"},
        {"", "a.bin"},
        {".", "a.bin"},
        {QString("x") + QChar(0) + "y", "a.bin"},
        {"t1", ".."},
        {"t1", "../../.bashrc"},
        {"t1", ""},
        {"t1", "."},
        {"t1", QString("a") + QChar(0)},
    };
    for (const auto &[id, name] : cases) {
        SCOPED_TRACE((id + " | " + name).toStdString());
        ReceiverSide side;
        const auto m = manifestFor(id, name, 4, 4);
        // A chunk follows the bad manifest, so the test would also notice data being written after
        // the refusal.
        const ScriptResult r = runScript(
            side, batchOf({m}), {{FrameType::manifest, m.toBytes()}, {FrameType::chunk, chunkPayload(0, "abcd")}});
        EXPECT_EQ(r.result.result.outcome, TransferOutcome::failed);
        EXPECT_TRUE(r.result.result.error().contains("not a plain file name")) << r.result.result.error().toStdString();
        // The batch as a whole is accepted first. The bad name is caught when the file's own
        // manifest comes, and there is no manifestAck for it.
        EXPECT_EQ(typesOf(r.answers), std::vector<FrameType>{FrameType::batchAck}) << "nothing after the offer";
        EXPECT_TRUE(side.partialFiles().isEmpty());
        EXPECT_TRUE(QDir(side.dir.path()).entryList(QDir::Files).isEmpty());
    }
}

// Covers three batches that move no file data: one with an empty file, one with no file at all,
// and one that is refused.
TEST(BatchReceiver, EmptyFileAndEmptyBatchAndRejection) {
    {
        ReceiverSide side;
        const auto m = manifestFor("z", "empty.txt", 0);
        const ScriptResult r =
            runScript(side, batchOf({m}), {{FrameType::manifest, m.toBytes()}, {FrameType::complete, {}}});
        EXPECT_EQ(r.result.result.outcome, TransferOutcome::completed);
        EXPECT_EQ(typesOf(r.answers),
                  (std::vector<FrameType>{FrameType::batchAck, FrameType::manifestAck, FrameType::done}));
        // Compared as raw JSON, which pins the field name and shows that no reject reason is
        // written when there is none.
        EXPECT_EQ(r.answers[1].payload, "{\"resumeFromChunk\":0}");
        ASSERT_EQ(r.result.paths.size(), 1);
        EXPECT_EQ(QFileInfo(r.result.paths[0]).size(), 0);
        EXPECT_TRUE(side.partialFiles().isEmpty()) << "no resume record for an empty file";
    }
    {
        ReceiverSide side;
        // With no files to wait for, the run completes without reading a frame. The partials
        // folder is created all the same.
        const ScriptResult r = runScript(side, batchOf({}), {});
        EXPECT_EQ(r.result.result.outcome, TransferOutcome::completed);
        EXPECT_TRUE(QFileInfo(side.partials()).isDir());
    }
    {
        ReceiverSide side;
        Channels ch = openChannels();
        BatchReceiver receiver = side.make(*ch.receiver, batchOf({}), false);
        const auto result = run(receiver.run());
        EXPECT_EQ(result.result.outcome, TransferOutcome::rejected);
        EXPECT_EQ(result.result.rejectReason, QString("rejected"));
        const Frame ack = run(ch.sender->recv());
        // The local result says "rejected", but the frame carries no reason. A sender that gets
        // this frame fills in the same word by itself.
        EXPECT_EQ(ack.payload, "{\"accepted\":false}");
    }
}

// Plants a partial file and its record in each combination, offers the file, and reads from the
// manifestAck where the receiver wants to go on. The file is 10 bytes in chunks of 4.
TEST(BatchReceiver, ResumeDecisions) {
    struct Case {
        const char *what;
        QByteArray partial; // existing partial content (null: none)
        QByteArray record; // existing record (null: none)
        // The smaller of what the record claims and what the data holds. With 5 bytes on disk and
        // a record of 2 chunks, just one whole chunk is there, so the answer is 1. A mismatch in
        // size or chunk size, or a record that does not parse, gives 0.
        qint64 expectedAck;
        // True where the old bytes must be untouched after the answer, since no chunk has been
        // written yet. Where it is false, the test makes no claim about the old content.
        bool partialKeptBeforeWrite;
    } cases[] = {
        {"matching record", QByteArray(8, 'x'), "{\"size\":10,\"chunkSize\":4,\"nextChunk\":2}", 2, true},
        {"other size", QByteArray(8, 'x'), "{\"size\":11,\"chunkSize\":4,\"nextChunk\":2}", 0, false},
        {"other chunk size", QByteArray(8, 'x'), "{\"size\":10,\"chunkSize\":2,\"nextChunk\":2}", 0, false},
        {"record not JSON", QByteArray(8, 'x'), "{oops", 0, false},
        {"nextChunk not an integer", QByteArray(8, 'x'), "{\"size\":10,\"chunkSize\":4,\"nextChunk\":2.0}", 0, false},
        {"record without partial file", QByteArray(), "{\"size\":10,\"chunkSize\":4,\"nextChunk\":2}", 0, false},
        {"partial file without record", QByteArray(8, 'x'), QByteArray(), 0, true},
        {"record ahead of the data", QByteArray(5, 'x'), "{\"size\":10,\"chunkSize\":4,\"nextChunk\":2}", 1, true},
        {"record past the end", QByteArray(10, 'x'), "{\"size\":10,\"chunkSize\":4,\"nextChunk\":5}", 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ReceiverSide side;
        QDir().mkpath(side.senderPartials());
        // A null array means that the file is not created at all, which differs from creating an
        // empty one.
        if (!c.partial.isNull()) writeFile(side.senderPartials() + "/r.part", c.partial);
        if (!c.record.isNull()) writeFile(side.senderPartials() + "/r.state", c.record);
        const auto m = manifestFor("r", "r.bin", 10, 4);
        // Send nothing after the offer; the run ends when the connection does.
        Channels ch = openChannels();
        BatchReceiver receiver = side.make(*ch.receiver, batchOf({m}));
        auto receiving = receiver.run();
        run(ch.sender->send(FrameType::manifest, m.toBytes()));
        run(ch.sender->recv()); // batchAck
        const Frame ack = run(ch.sender->recv());
        EXPECT_EQ(ManifestAck::fromBytes(ack.payload).resumeFromChunk(), c.expectedAck);
        // The answer has been read, so the connection can go. Without this the run would go on
        // waiting for chunks.
        ch.sender->abort();
        const auto result = run(std::move(receiving));
        EXPECT_EQ(result.result.outcome, TransferOutcome::failed);
        ASSERT_FALSE(side.progress.empty());
        // The first progress call comes with the offer and shows the resume point in bytes: chunk
        // 2 gives 8, and chunk 5 would give 20 but is cut to the file size of 10.
        EXPECT_EQ(side.progress[0].fileBytes, std::min<qint64>(c.expectedAck * 4, 10));
        if (c.partialKeptBeforeWrite && !c.partial.isNull()) {
            EXPECT_EQ(contentOf(side.senderPartials() + "/r.part"), c.partial) << "existing bytes kept";
        }
    }
}

// One file offered over two connections at once.
struct SameFileTwice {
    // Both connections have the same sender identity and offer the same id, so both runs want the
    // same partial file and have to settle who gets it. The members depend on each other in order:
    // the receivers at the end refer to the folder, the manifest and the channels declared before
    // them.
    explicit SameFileTwice(ChannelLimits limits = {}) : side(limits) {}
    ReceiverSide side;
    TransferManifest m = manifestFor("same", "same.bin", 8, 4);
    Channels first = openChannels(), second = openChannels();
    BatchReceiver r1 = side.make(*first.receiver, batchOf({m}));
    BatchReceiver r2 = side.make(*second.receiver, batchOf({m}));
    // The first run, holding the file once its offer is acknowledged.
    QCoro::Task<BatchReceiver::Result> holdByFirst() {
        // The run goes on in the background while this plain function exchanges frames; the task
        // is handed to the caller still unfinished.
        auto running = r1.run();
        run(first.sender->send(FrameType::manifest, m.toBytes()));
        run(first.sender->recv()); // batchAck
        // Reading this answer proves that the first run has the file. An offer made before it
        // could win the file instead.
        run(first.sender->recv()); // manifestAck
        return running;
    }
    // The second run with its offer sent; the answer is the caller's to read.
    QCoro::Task<BatchReceiver::Result> offerAgain() {
        auto running = r2.run();
        run(second.sender->send(FrameType::manifest, m.toBytes()));
        // Only the batchAck is read here. The manifestAck depends on whether the first run lets
        // go, and that is what the tests look at.
        run(second.sender->recv()); // batchAck
        return running;
    }
};

// A sender that cancels and offers the same file again at once: the new offer waits for the
// ending run to let go of the file, then resumes where that run stopped.
TEST(BatchReceiver, OfferWaitsForARunLettingGoOfTheFile) {
    SameFileTwice t;
    auto &first = t.first, &second = t.second;
    auto running1 = t.holdByFirst();
    // Gives the first run one whole chunk, so the second has something to resume from.
    run(first.sender->send(FrameType::chunk, chunkPayload(0, "abcd")));
    // The second offer has to be out before the cancel. In the other order the file would already
    // be free and no waiting would be tested.
    auto running2 = t.offerAgain();
    run(first.sender->send(FrameType::cancel));
    const Frame ack = run(second.sender->recv());
    EXPECT_EQ(ManifestAck::fromBytes(ack.payload).rejectReason(), std::nullopt);
    // The first run stored chunk 0, so the file goes on at 1. The final content "abcdefgh" is then
    // "abcd" from the first connection and "efgh" from the second.
    EXPECT_EQ(ManifestAck::fromBytes(ack.payload).resumeFromChunk(), 1);
    EXPECT_EQ(run(std::move(running1)).result.outcome, TransferOutcome::cancelledByPeer);
    run([&]() -> QCoro::Task<void> {
        co_await second.sender->send(FrameType::chunk, chunkPayload(1, "efgh"));
        co_await second.sender->send(FrameType::complete);
    }());
    const auto result2 = run(std::move(running2));
    EXPECT_EQ(result2.result.outcome, TransferOutcome::completed);
    // value(0) gives an empty string if no path was reported, so the comparison fails instead of
    // reading past the end of the list.
    EXPECT_EQ(contentOf(result2.paths.value(0)), "abcdefgh");
}

TEST(BatchReceiver, SecondOfferOfAFileInProgressIsRefused) {
    // The first run never lets go of the file: the second offer's wait for it is cut short.
    SameFileTwice t(ChannelLimits{.claimWait = std::chrono::milliseconds(50)});
    auto &first = t.first, &second = t.second;
    auto running1 = t.holdByFirst();
    auto running2 = t.offerAgain();
    const Frame refused = run(second.sender->recv());
    // The peer gets a short fixed reason for its program to read; the local error below names the
    // file instead.
    EXPECT_EQ(ManifestAck::fromBytes(refused.payload).rejectReason(), QString("already_receiving"));
    const auto result2 = run(std::move(running2));
    EXPECT_EQ(result2.result.error(), "already receiving same.bin over another connection");

    // The first run is undisturbed.
    run([&]() -> QCoro::Task<void> {
        // Completing the first transfer after the refusal shows that the second offer neither took
        // the file nor changed its partial bytes.
        co_await first.sender->send(FrameType::chunk, chunkPayload(0, "abcd"));
        co_await first.sender->send(FrameType::chunk, chunkPayload(1, "efgh"));
        co_await first.sender->send(FrameType::complete);
    }());
    const auto result1 = run(std::move(running1));
    EXPECT_EQ(result1.result.outcome, TransferOutcome::completed);
    EXPECT_EQ(contentOf(result1.paths.value(0)), "abcdefgh");
}

// A sender whose connection dropped sends the batch again at once: the new batch's answer
// promises a resume point while the ending run still writes chunks it had buffered. The file
// resumes from the promised point all the same.
TEST(BatchReceiver, StreamedResumeFromThePromiseWhileAnEndingRunWritesOn) {
    ReceiverSide side;
    // Sixteen bytes in four chunks: "abcd" and "efgh", then "ijkl" and "mnop".
    const TransferManifest m = manifestFor("same", "same.bin", 16, 4);
    Channels first = openChannels(), second = openChannels();
    BatchReceiver r1 = side.make(*first.receiver, batchOf({m}));
    auto running1 = r1.run();
    run([&]() -> QCoro::Task<void> {
        co_await first.sender->send(FrameType::manifest, m.toBytes());
        co_await first.sender->recv(); // batchAck
        co_await first.sender->recv(); // manifestAck
        co_await first.sender->send(FrameType::chunk, chunkPayload(0, "abcd"));
    }());
    // Waits for two calls, the one for the offer and the one for chunk 0. Without this the new
    // batch could be answered before the chunk is counted, and the promise would be 0 instead of
    // 1.
    ASSERT_TRUE(test::waitFor([&] { return side.progress.size() >= 2; }));

    BatchManifest again = batchOf({m});
    // The stream offer lists the ids, which lets the receiver look up each file's resume point and
    // put it into the batchAck before any manifest comes.
    again.setStream(StreamOffer{.chunkSize = 4, .transferIds = {"same"}});
    BatchReceiver r2 = side.make(*second.receiver, again);
    r2.setStreaming(true);
    auto running2 = r2.run();
    const BatchAck answer = BatchAck::fromBytes(run(second.sender->recv()).payload);
    ASSERT_TRUE(answer.stream().has_value());
    // From here on 1 is a promise: a streaming sender starts at that chunk without waiting for the
    // manifestAck.
    EXPECT_EQ(answer.stream()->resumeOf(0), 1);

    // The ending run writes two more chunks, then its sender is gone.
    run([&]() -> QCoro::Task<void> {
        // Moves the stored data on to three chunks, two past the promise. A receiver that decided
        // again from the disk would now expect chunk 3 and take chunk 1 as out of order.
        co_await first.sender->send(FrameType::chunk, chunkPayload(1, "efgh"));
        co_await first.sender->send(FrameType::chunk, chunkPayload(2, "ijkl"));
        co_await first.sender->send(FrameType::cancel);
    }());
    EXPECT_EQ(run(std::move(running1)).result.outcome, TransferOutcome::cancelledByPeer);

    run([&]() -> QCoro::Task<void> {
        co_await second.sender->send(FrameType::manifest, m.toBytes());
        // Starts at the promised chunk and cuts its data from the rest of the file: chunk 1 takes
        // offset 0, "efgh", and chunk 3 takes offset 8, "mnop".
        for (quint32 c = 1; c < 4; ++c)
            co_await second.sender->send(FrameType::chunk,
                                         chunkPayload(c, QByteArray("efghijklmnop").mid(4 * (c - 1), 4)));
        co_await second.sender->send(FrameType::complete);
    }());
    const auto result2 = run(std::move(running2));
    EXPECT_EQ(result2.result.outcome, TransferOutcome::completed) << result2.result.error().toStdString();
    EXPECT_EQ(contentOf(result2.paths.value(0)), "abcdefghijklmnop");
    // The manifestAck repeats the promised 1, not the 3 that the other run had reached.
    EXPECT_EQ(ManifestAck::fromBytes(run(second.sender->recv()).payload).resumeFromChunk(), 1);
}

// ====================================================================== both halves

namespace {
// Runs a sender against a receiver; the receiver side first reads the offer, as the service does.
std::pair<TransferResult, BatchReceiver::Result> sendAndReceive(Channels &ch, ReceiverSide &in, BatchSender &sender) {
    // The sender starts first and then advances while the receiver is run. Its result is collected
    // last, so both ends have finished when this returns.
    auto sending = sender.run();
    const Frame offer = run(ch.receiver->recv());
    EXPECT_EQ(offer.type, FrameType::batchManifest);
    // Built from the offer as decoded from the wire, not from the sender's own object, so the
    // encoding of the offer is part of the test.
    BatchReceiver receiver = in.make(*ch.receiver, BatchManifest::fromBytes(offer.payload));
    auto received = run(receiver.run());
    return {run(std::move(sending)), std::move(received)};
}
} // namespace

TEST(BatchTransfer, SenderAgainstReceiver) {
    SenderSide out;
    // The sizes cover a file with a short last chunk (700,000 = 2 x 262,144 + 175,712), a file
    // without chunks, and one that fills its chunk exactly.
    out.add("big.bin", crypto::randomBytes(700'000));
    out.add("empty.txt", {});
    out.add("one-chunk.bin", crypto::randomBytes(262'144));
    ReceiverSide in;
    Channels ch = openChannels();
    BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
    const auto [sent, received] = sendAndReceive(ch, in, sender);
    EXPECT_EQ(sent.outcome, TransferOutcome::completed) << sent.error().toStdString();
    EXPECT_EQ(received.result.outcome, TransferOutcome::completed) << received.result.error().toStdString();
    ASSERT_EQ(received.paths.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(contentOf(received.paths[i]), out.contents[size_t(i)]);
    EXPECT_TRUE(in.partialFiles().isEmpty());
    // The last call shows the whole batch: 700,000 + 0 + 262,144.
    EXPECT_EQ(in.progress.back().bytesDone, 962'144);
}

// A full disk while a file arrives: the sender hears why (never a path of the receiver), the
// files saved before stay listed, and the bytes written stay for a resume.
TEST(BatchTransfer, FullDiskIsReportedToTheSender) {
    SenderSide out;
    out.add("first.txt", crypto::randomBytes(1'000));
    out.add("movie.bin", crypto::randomBytes(3 * 262'144));
    ReceiverSide in;
    // The folder is made beforehand so that the link can be planted in it. It has the name the
    // receiver will use for the second file's partial.
    QDir().mkpath(in.senderPartials());
    // Writes to the second file's partial land on a device that is always full.
    ASSERT_TRUE(QFile::link("/dev/full", in.senderPartials() + "/id-movie.bin.part"));
    Channels ch = openChannels();
    BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
    const auto [sent, received] = sendAndReceive(ch, in, sender);
    EXPECT_EQ(sent.outcome, TransferOutcome::failed);
    EXPECT_EQ(sent.error(), "receiver could not save movie.bin: No space left on device");
    EXPECT_EQ(received.result.outcome, TransferOutcome::failed);
    EXPECT_TRUE(received.result.error().contains("No space left on device")) << received.result.error().toStdString();
    // The first file was saved before the disk failed and stays in the list, although the batch as
    // a whole has failed.
    ASSERT_EQ(received.paths.size(), 1);
    EXPECT_EQ(contentOf(received.paths[0]), out.contents[0]);
}

// Breaks a transfer after about three chunks, by the sender's cancel or by a lost connection, with
// streaming offered and not, and then sends the same file again into the same folders.
TEST(BatchTransfer, ResumesAfterCancelAndAfterDroppedConnection) {
    for (const bool streamed : {true, false})
        for (const bool dropConnection : {false, true}) {
            SCOPED_TRACE(dropConnection ? "dropped connection" : "sender's cancel");
            SCOPED_TRACE(streamed ? "streamed" : "one file at a time");
            SenderSide out;
            // Six chunks, the last with 1,234 bytes. Three chunks are 786,432 bytes, so the break
            // falls well inside the file.
            out.add("movie.bin", crypto::randomBytes(5 * 262'144 + 1234));
            ReceiverSide in;
            {
                Channels ch = openChannels();
                OneShot<> cancel;
                BatchSender sender(
                    *ch.sender, batchOf(out.manifests), out.files,
                    [&](const BatchProgress &p) {
                        if (!dropConnection && p.fileBytes >= 3 * kChunk) cancel.complete();
                    },
                    cancel);
                sender.setOfferStreaming(streamed);
                // Dropped once the receiver holds three chunks: at once, mid-file.
                in.onProgress = [&](qint64 fileBytes) {
                    if (dropConnection && fileBytes >= 3 * kChunk) ch.receiver->abort();
                };
                const auto [sent, received] = sendAndReceive(ch, in, sender);
                // The hook refers to the channels of this block, which are about to be destroyed.
                // Left in place, it would also cut the second transfer.
                in.onProgress = nullptr;
                EXPECT_EQ(sent.outcome, dropConnection ? TransferOutcome::failed : TransferOutcome::cancelledByUs);
                EXPECT_EQ(received.result.outcome,
                          dropConnection ? TransferOutcome::failed : TransferOutcome::cancelledByPeer);
                // The data and its record have to stay together: data without a record starts
                // again at 0, as the resume table above shows.
                EXPECT_EQ(in.partialFiles(), (QStringList{"id-movie.bin.part", "id-movie.bin.state"}));
            }
            in.progress.clear();
            Channels ch = openChannels();
            std::vector<qint64> firstSent;
            BatchSender sender(*ch.sender, batchOf(out.manifests), out.files,
                               [&](const BatchProgress &p) { firstSent.push_back(p.fileBytes); }, {});
            sender.setOfferStreaming(streamed);
            const auto [sent, received] = sendAndReceive(ch, in, sender);
            EXPECT_EQ(sent.outcome, TransferOutcome::completed);
            ASSERT_EQ(received.paths.size(), 1);
            EXPECT_EQ(contentOf(received.paths[0]), out.contents[0]);
            // The first progress call shows where the sender resumed. Three chunks were reached,
            // but the check asks for two, so it does not depend on the last chunk having been
            // stored at the moment of the break.
            EXPECT_GE(firstSent.front(), 2 * kChunk) << "resumed above 0";
            EXPECT_TRUE(in.partialFiles().isEmpty());
        }
}

// The receiver cancels, in the middle of the first file or when the second one opens. The sender
// must see a cancel by its peer, not a lost connection, with streaming offered or not.
TEST(BatchTransfer, ReceiverCancels) {
    for (const bool streamed : {true, false})
        for (const bool betweenFiles : {false, true}) {
            SCOPED_TRACE(betweenFiles ? "before the second file" : "during a file");
            SCOPED_TRACE(streamed ? "streamed" : "one file at a time");
            SenderSide out;
            out.add("first.bin", crypto::randomBytes(4 * 262'144));
            out.add("second.bin", crypto::randomBytes(4 * 262'144));
            ReceiverSide in;
            Channels ch = openChannels();
            OneShot<> cancel;
            BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
            sender.setOfferStreaming(streamed);
            auto sending = sender.run();
            const Frame offer = run(ch.receiver->recv());
            // Built by hand instead of through make(), which has no way to pass a cancel.
            BatchReceiver receiver(
                *ch.receiver, BatchManifest::fromBytes(offer.payload), BatchReceiver::Verdict::accept,
                {.partialDir = in.partials(),
                 .finalize = [&](const QString &part, const TransferManifest &m,
                                 const QString &) -> QCoro::Task<QString> {
                     const QString target = in.dir.filePath(m.name());
                     QFile::rename(part, target);
                     co_return target;
                 },
                 .onProgress =
                     [&](const BatchProgress &p) {
                         // Once the first file is whole and the second has been offered, or mid-file.
                         if (betweenFiles ? p.fileIndex == 1 : p.fileIndex == 0 && p.fileBytes >= 262'144)
                             cancel.complete();
                     },
                 .cancel = cancel});
            const auto received = run(receiver.run());
            const TransferResult sent = run(std::move(sending));
            EXPECT_EQ(received.result.outcome, TransferOutcome::cancelledByUs);
            EXPECT_EQ(sent.outcome, TransferOutcome::cancelledByPeer) << sent.error().toStdString();
            // A file that had arrived whole before the cancel is still saved and listed; one cut
            // in the middle is not.
            EXPECT_EQ(received.paths.size(), betweenFiles ? 1 : 0);
            if (!betweenFiles) {
                EXPECT_TRUE(in.partialFiles().contains("id-first.bin.state")) << "kept for a resume";
            }
        }
}

// ====================================================================== overlapping waits

namespace {
// The content is read back from the disk, so a comparison covers what was stored and not just what
// came over the wire.
struct Received {
    QString name;
    QByteArray bytes;
};

// A receiver played by hand that takes strictly one file at a time: it reads a file's offer,
// its chunks and complete, writes the file, and only then answers done and reads on.
QCoro::Task<std::vector<Received>> sequentialReceiver(EncryptedChannel &ch, QString folder, std::vector<qint64> resume,
                                                      std::vector<QByteArray> alreadyHeld) {
    // The arguments other than the channel are taken by value, so they live in the coroutine for
    // as long as it runs, whatever the caller does with its own.
    std::vector<Received> files;
    Frame f = co_await ch.recv();
    const BatchManifest batch = BatchManifest::fromBytes(f.payload);
    co_await ch.send(FrameType::batchAck, BatchAck(true).toBytes());
    for (size_t i = 0; i < batch.files().size(); ++i) {
        f = co_await ch.recv();
        if (f.type != FrameType::manifest) throw std::runtime_error("expected a manifest, got " + f.type.toString());
        const TransferManifest m = TransferManifest::fromBytes(f.payload);
        co_await ch.send(FrameType::manifestAck, ManifestAck(resume[i]).toBytes());
        // A resumed file starts from the bytes held before. Chunks are only added at the end, so
        // those bytes and the resume index have to agree.
        QByteArray bytes = alreadyHeld[i];
        qint64 next = resume[i];
        while (true) {
            f = co_await ch.recv();
            if (f.type != FrameType::chunk) break;
            // Compares with the index due and then moves on, so a gap, a repeat or a wrong start
            // all throw.
            if (qint64(readU32BE(f.payload)) != next++) throw std::runtime_error("chunk out of order");
            bytes += f.payload.mid(4);
        }
        if (f.type != FrameType::complete) throw std::runtime_error("expected complete, got " + f.type.toString());
        writeFile(folder + "/" + m.name(), bytes);
        files.push_back({m.name(), contentOf(folder + "/" + m.name())});
        // Sent after the file is on disk, and before the next frame is read. The next offer may
        // already lie unread in the stream at this point.
        co_await ch.send(FrameType::done);
    }
    co_return files;
}

// Reads each file's frames through complete, then the next frame (the next offer) before it
// answers done; yields the types of those frames read ahead.
QCoro::Task<std::vector<FrameType>> readAheadReceiver(EncryptedChannel &r, int files) {
    std::vector<FrameType> afterComplete;
    co_await r.recv();
    co_await r.send(FrameType::batchAck, BatchAck(true).toBytes());
    // The loop below expects an offer already read but not yet answered. This line provides the
    // first one, and the read after each file's complete provides the next.
    Frame f = co_await r.recv(); // the first offer
    for (int i = 0; i < files; ++i) {
        co_await r.send(FrameType::manifestAck, ManifestAck(0).toBytes());
        while (true) {
            f = co_await r.recv();
            if (f.type != FrameType::chunk) break;
        }
        // After the last file there is no further offer; reading for one would wait forever, since
        // the sender is waiting for the last done.
        if (i + 1 < files) {
            f = co_await r.recv(); // before this file's done
            afterComplete.push_back(f.type);
        }
        co_await r.send(FrameType::done);
    }
    co_return afterComplete;
}
} // namespace

// The sender offers the next file before the previous one's done arrives; a receiver that
// answers strictly one file at a time still gets every file whole, resumed ones included.
TEST(BatchTransfer, StrictlySequentialReceiverAgainstOverlappingSender) {
    SenderSide out;
    out.add("a.bin", crypto::randomBytes(4'096));
    out.add("empty.txt", {});
    out.add("b.bin", crypto::randomBytes(3 * 262'144 + 17));
    out.add("c.bin", crypto::randomBytes(262'144));
    out.add("resumed.bin", crypto::randomBytes(2 * 262'144 + 5));
    // Many small files make the offers overlap the answers again and again; with the five above
    // there are 45 files.
    for (int i = 0; i < 40; ++i) out.add(QString("small-%1.txt").arg(i), crypto::randomBytes(100 + i));
    std::vector<qint64> resume(out.files.size(), 0);
    std::vector<QByteArray> held(out.files.size());
    resume[4] = 1;
    // The receiver already holds chunk 0 of the file at index 4, so the sender must send chunks 1
    // and 2, the latter with 5 bytes.
    held[4] = out.contents[4].left(262'144);
    QTemporaryDir folder;
    Channels ch = openChannels();
    BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
    auto receiving = sequentialReceiver(*ch.receiver, folder.path(), resume, held);
    const TransferResult sent = run(sender.run());
    const std::vector<Received> got = run(std::move(receiving));
    EXPECT_EQ(sent.outcome, TransferOutcome::completed) << sent.error().toStdString();
    ASSERT_EQ(got.size(), out.files.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, out.manifests[i].name());
        // Compared inside EXPECT_TRUE so that a failure prints the file name and not hundreds of
        // kilobytes of random content.
        EXPECT_TRUE(got[i].bytes == out.contents[i]) << got[i].name.toStdString() << " differs";
    }
}

// A receiver that reads the next frame before it answers done sees the next file's offer; each
// answer then still goes to its own file, and the sender's wait for each done keeps its limit.
TEST(BatchSender, OffersTheNextFileBeforeTheDone) {
    SenderSide out;
    out.add("first.bin", crypto::randomBytes(1'000));
    out.add("second.bin", crypto::randomBytes(300'000));
    out.add("third.bin", crypto::randomBytes(10));
    Channels ch = openChannels();
    ChannelLimits limits;
    limits.finalize = std::chrono::seconds(20); // a sender that waited for done first would fail here
    BatchSender sender(
        *ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {}, limits);
    // The peer reads the second offer before it sends the first done. A sender that kept back its
    // offer until the done would leave both ends waiting.
    auto receiving = readAheadReceiver(*ch.receiver, 3);
    const TransferResult sent = run(sender.run());
    const auto afterComplete = run(std::move(receiving));
    EXPECT_EQ(sent.outcome, TransferOutcome::completed) << sent.error().toStdString();
    // Two entries for three files: the frame after the first and after the second complete must
    // each be the next file's offer.
    EXPECT_EQ(afterComplete, (std::vector<FrameType>{FrameType::manifest, FrameType::manifest}));
}

// ====================================================================== streamed batches

namespace {

// The byte limit defaults to 1 GiB, far above the files used here, so the number of files is what
// holds the sender back.
StreamAnswer windowOf(int files, qint64 bytes = qint64(1) << 30) {
    StreamAnswer a;
    a.windowFiles = files;
    a.windowBytes = bytes;
    return a;
}

// A receiver played by hand that streams: it answers the offer with a window, then reads what
// the sender sends before answering anything, so a sender that waited for an answer per file
// would stall here.
struct StreamingPeer {
    // A reference, so the channel has to outlive this struct and each coroutine started from it.
    EncryptedChannel &ch;
    std::vector<FrameType> seen;
    std::optional<StreamOffer> offer;

    // Keeps the sender's stream offer for a later check. The stream answer inside the batchAck is
    // what tells the sender that it may stream, and how far ahead.
    QCoro::Task<void> accept(StreamAnswer answer) {
        const Frame f = co_await ch.recv();
        offer = BatchManifest::fromBytes(f.payload).stream();
        BatchAck ack(true);
        ack.setStream(answer);
        co_await ch.send(FrameType::batchAck, ack.toBytes());
    }
    QCoro::Task<void> readCompletes(int count) {
        // Counts completes, not frames, and stops right at the last one asked for. Chunks are read
        // but not recorded, so the list of types does not depend on file sizes.
        for (int completes = 0; completes < count;) {
            const Frame f = co_await ch.recv();
            if (f.type != FrameType::chunk) seen.push_back(f.type);
            if (f.type == FrameType::complete) ++completes;
        }
    }
    QCoro::Task<void> answer(FrameType type, QByteArray payload = {}) { co_await ch.send(type, payload); }
};

QByteArray ackOf(qint64 k, std::optional<QString> refusal = std::nullopt) { return ManifestAck(k, refusal).toBytes(); }

} // namespace

// A sender streams to a receiver that asks for it: offers, chunks and completes back to back
// within the window, whatever answers come late.
TEST(BatchSender, StreamsWithinTheWindowAndTakesLateAnswers) {
    // The four ways the script goes on: all files answered late, a window of two that holds back
    // the third, a refusal of the second file after its data came, and an error for the first.
    enum class Ending { completed, windowHeld, lateRefusal, lateError };
    for (const Ending ending : {Ending::completed, Ending::windowHeld, Ending::lateRefusal, Ending::lateError}) {
        SCOPED_TRACE(int(ending));
        SenderSide out;
        for (int i = 0; i < 3; ++i) out.add(QString("f%1.bin").arg(i), crypto::randomBytes(300'000 + i));
        Channels ch = openChannels();
        bool firstDoneSent = false;
        // Set if the sender reports progress on the third file before the first done was sent.
        // That must happen with the wide window and must not with the narrow one.
        bool thirdStartedEarly = false;
        BatchSender sender(*ch.sender, batchOf(out.manifests), out.files,
                           [&](const BatchProgress &p) {
                               if (p.fileIndex == 2 && !firstDoneSent) thirdStartedEarly = true;
                           },
                           {});
        StreamingPeer peer{*ch.receiver, {}, {}};
        // The lambda is kept in a variable because its coroutine reaches the captures through the
        // lambda object. A temporary one would be gone at the coroutine's first resume after this
        // statement.
        auto script = [&]() -> QCoro::Task<void> {
            const bool held = ending == Ending::windowHeld;
            co_await peer.accept(windowOf(held ? 2 : 8));
            // With a window of two files, the third does not come until the first is done, so
            // waiting for three completes here would never end.
            co_await peer.readCompletes(held ? 2 : 3);
            co_await peer.answer(FrameType::manifestAck, ackOf(0));
            if (ending == Ending::lateError) {
                co_await peer.answer(FrameType::error, "receiver could not save f0.bin: No space left on device");
                co_return;
            }
            // Set before the send, because the sender may react to the done before this coroutine
            // runs again.
            firstDoneSent = true;
            co_await peer.answer(FrameType::done);
            if (ending == Ending::lateRefusal) {
                co_await peer.answer(FrameType::manifestAck, ackOf(0, QStringLiteral("no_space")));
                co_return;
            }
            // From here the answers are the ack of the second file, the ack of the third, and then
            // both dones. Acks and dones each keep the order of the files, but a later file's ack
            // may come before an earlier file's done.
            co_await peer.answer(FrameType::manifestAck, ackOf(0));
            if (held) co_await peer.readCompletes(1); // the third file, once the first was done
            co_await peer.answer(FrameType::manifestAck, ackOf(0));
            co_await peer.answer(FrameType::done);
            co_await peer.answer(FrameType::done);
        };
        auto scripted = script();
        const TransferResult result = run(sender.run());
        run(std::move(scripted));
        ASSERT_TRUE(peer.offer.has_value());
        // One id per file in batch order, which is how the receiver can tell which resume point
        // belongs to which file.
        EXPECT_EQ(peer.offer->transferIds, (std::vector<QString>{"id-f0.bin", "id-f1.bin", "id-f2.bin"}));
        switch (ending) {
        case Ending::completed:
        case Ending::windowHeld:
            EXPECT_EQ(result.outcome, TransferOutcome::completed) << result.error().toStdString();
            EXPECT_EQ(peer.seen,
                      (std::vector<FrameType>{FrameType::manifest, FrameType::complete, FrameType::manifest,
                                              FrameType::complete, FrameType::manifest, FrameType::complete}));
            EXPECT_EQ(thirdStartedEarly, ending == Ending::completed) << "the window holds the third file back";
            break;
        case Ending::lateRefusal:
            EXPECT_EQ(result.outcome, TransferOutcome::rejected);
            EXPECT_EQ(result.rejectReason, QStringLiteral("no_space"));
            break;
        case Ending::lateError:
            EXPECT_EQ(result.outcome, TransferOutcome::failed);
            EXPECT_EQ(result.error(), "receiver could not save f0.bin: No space left on device");
            break;
        }
    }
}

// Sender and receiver both stream: every file arrives whole, in groups; a cancel in the middle
// keeps the files that arrived whole and the file in progress for a resume.
TEST(BatchTransfer, StreamedBatchAndACancelInTheMiddle) {
    // Seven files with an empty one among them, received in groups of three, so the last group
    // holds a single file and must be saved without being full.
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled in the third file" : "whole");
        SenderSide out;
        for (int i = 0; i < 7; ++i)
            out.add(QString("f%1.bin").arg(i), crypto::randomBytes(i == 3 ? 0 : 2 * 262'144 + i));
        ReceiverSide in;
        Channels ch = openChannels();
        OneShot<> cancel;
        BatchSender sender(
            *ch.sender, batchOf(out.manifests), out.files,
            [&](const BatchProgress &p) {
                // The third file is then part-way through, while the two before it are complete
                // but their group of three is not.
                if (cancelled && p.fileIndex == 2 && p.fileBytes >= kChunk) cancel.complete();
            },
            cancel);
        auto sending = sender.run();
        const Frame offer = run(ch.receiver->recv());
        BatchReceiver receiver = in.make(*ch.receiver, BatchManifest::fromBytes(offer.payload));
        receiver.setStreaming(true, 3, 64 * 1024 * 1024);
        const auto received = run(receiver.run());
        run(ch.receiver->close()); // as the receiving service does once a batch ends
        const TransferResult sent = run(std::move(sending));
        if (!cancelled) {
            EXPECT_EQ(sent.outcome, TransferOutcome::completed) << sent.error().toStdString();
            EXPECT_EQ(received.result.outcome, TransferOutcome::completed) << received.result.error().toStdString();
            ASSERT_EQ(received.paths.size(), 7);
            for (int i = 0; i < 7; ++i) EXPECT_TRUE(contentOf(received.paths[i]) == out.contents[size_t(i)]) << i;
            EXPECT_TRUE(in.partialFiles().isEmpty());
            continue;
        }
        EXPECT_EQ(sent.outcome, TransferOutcome::cancelledByUs);
        EXPECT_EQ(received.result.outcome, TransferOutcome::cancelledByPeer);
        // The cancel saves the two whole files even though their group never filled, and keeps the
        // third as data and record.
        ASSERT_EQ(received.paths.size(), 2);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(contentOf(received.paths[i]) == out.contents[size_t(i)]) << i;
        EXPECT_EQ(in.partialFiles(), (QStringList{"id-f2.bin.part", "id-f2.bin.state"}));
    }
}

// A group that cannot be made durable fails the batch, and the sender hears which file.
TEST(BatchTransfer, StreamedGroupThatCannotBeSyncedNamesItsFile) {
    SenderSide out;
    out.add("f0.bin", crypto::randomBytes(1'000));
    out.add("f1.bin", crypto::randomBytes(1'000));
    ReceiverSide in;
    in.onProgress = [&](qint64) {
        // Once the second file begins, the first waits in its group: its partial file goes.
        if (in.progress.size() == 3) QFile::remove(in.senderPartials() + "/id-f0.bin.part");
    };
    Channels ch = openChannels();
    BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
    const auto [sent, received] = sendAndReceive(ch, in, sender);
    EXPECT_EQ(sent.outcome, TransferOutcome::failed);
    // Just the start is compared: the reason after the file name comes from the step that failed.
    // It is the first file that is named, though the second was arriving.
    EXPECT_TRUE(sent.error().startsWith("receiver could not save f0.bin: ")) << sent.error().toStdString();
    EXPECT_EQ(received.result.outcome, TransferOutcome::failed);
    EXPECT_TRUE(received.paths.isEmpty());
}

// The batch sent again to a receiver whose partial files are what `disk` held at a cut; with
// the byte each file started from.
struct SentAgain {
    TransferResult sent;
    BatchReceiver::Result received;
    // Maps a file's index to the byte count of its first progress call, which is its resume point
    // in bytes.
    std::map<int, qint64> startedAt;
};
SentAgain sendAgainAfterCut(SenderSide &out, ReceiverSide &after, const QTemporaryDir &disk) {
    // The new receiver has its own temporary folder, but the subfolder for the sender has the same
    // name as before, so the copied files are found again.
    QDir().mkpath(after.senderPartials());
    for (const QString &name : QDir(disk.path()).entryList(QDir::Files))
        QFile::copy(disk.filePath(name), after.senderPartials() + "/" + name);
    Channels ch = openChannels();
    std::map<int, qint64> startedAt;
    // try_emplace leaves an existing entry alone, so the later calls for the same file do not
    // overwrite its start.
    BatchSender sender(*ch.sender, batchOf(out.manifests), out.files,
                       [&](const BatchProgress &p) { startedAt.try_emplace(p.fileIndex, p.fileBytes); }, {});
    auto [sent, received] = sendAndReceive(ch, after, sender);
    return {std::move(sent), std::move(received), std::move(startedAt)};
}

// A power cut after files were written and before their group was flushed: none of them is
// under its final name, and a later send resumes each from what the disk kept, even where
// it kept less than was written.
TEST(BatchTransfer, PowerCutBeforeTheGroupFlushLeavesNothingPublishedAndResumes) {
    SenderSide out;
    // Each file is two full chunks and a tail of 100 to 103 bytes, so a cut can leave whole chunks
    // and an odd rest.
    for (int i = 0; i < 4; ++i) out.add(QString("f%1.bin").arg(i), crypto::randomBytes(2 * 262'144 + 100 + i));
    ReceiverSide in;
    QTemporaryDir disk; // what the disk held at the cut
    QStringList publishedAtCut;
    {
        Channels ch = openChannels();
        BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
        auto sending = sender.run();
        const Frame offer = run(ch.receiver->recv());
        BatchReceiver receiver(
            *ch.receiver, BatchManifest::fromBytes(offer.payload), BatchReceiver::Verdict::accept,
            {.partialDir = in.partials(),
             .finalize = [&](const QString &part, const TransferManifest &m, const QString &) -> QCoro::Task<QString> {
                 const QString target = in.saved() + "/" + m.name();
                 QDir().mkpath(in.saved());
                 QFile::rename(part, target);
                 co_return target;
             },
             .onProgress =
                 [&](const BatchProgress &p) {
                     // The fourth file's offer is the moment wanted: three files are written and
                     // the group of four still lacks one. The transfer itself runs on to its end;
                     // just the copy taken here stands for the disk after the cut.
                     if (p.fileIndex != 3 || p.fileBytes != 0) return;
                     // Three files written, their group of four not flushed: the cut.
                     publishedAtCut = QDir(in.saved()).entryList(QDir::Files);
                     for (const QString &name : QDir(in.senderPartials()).entryList(QDir::Files))
                         QFile::copy(in.senderPartials() + "/" + name, disk.filePath(name));
                 }});
        receiver.setStreaming(true, 4, 64 * 1024 * 1024);
        run(receiver.run());
        run(std::move(sending));
    }
    // Nothing may have its final name before the group is flushed, or a power cut could leave a
    // named file with missing content.
    EXPECT_EQ(publishedAtCut, QStringList{});
    EXPECT_TRUE(QFile::exists(disk.filePath("id-f2.bin.part")));
    // The disk kept only part of what was written of the first file.
    QFile::resize(disk.filePath("id-f0.bin.part"), 300'000);

    ReceiverSide after;
    auto [sent, received, startedAt] = sendAgainAfterCut(out, after, disk);
    EXPECT_EQ(sent.outcome, TransferOutcome::completed) << sent.error().toStdString();
    ASSERT_EQ(received.paths.size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(contentOf(received.paths[i]) == out.contents[size_t(i)]) << i;
    EXPECT_EQ(startedAt[0], 262'144) << "resumed where the disk's bytes end";
    EXPECT_GE(startedAt[1], 262'144);
    EXPECT_GE(startedAt[2], 262'144);
    // The copy was taken when this file had just been offered, so no chunk of it was on the disk.
    EXPECT_EQ(startedAt[3], 0);
}

// Small streamed files are written straight into their folder with no name: a cut before their
// group's flush leaves nothing of them anywhere, and the next send sends them whole again,
// while a larger file of the batch resumes from its partial file.
TEST(BatchTransfer, SmallFilesWrittenInPlaceLeaveNothingAtACutAndComeAgain) {
    // One file has more than one chunk and goes through a partial file. The others, among them one
    // of exactly a chunk and an empty one, count as small and are written in place.
    SenderSide out;
    out.add("f0.txt", crypto::randomBytes(1'000));
    out.add("f1.bin", crypto::randomBytes(2 * 262'144 + 100));
    out.add("f2.txt", crypto::randomBytes(262'144));
    out.add("f3.txt", QByteArray());
    out.add("f4.txt", crypto::randomBytes(10));
    ReceiverSide in;
    in.inPlace = true;
    if (storage::inMemoryFileSystem(in.dir.path()))
        GTEST_SKIP() << "partial files in memory are never written in place";
    QStringList savedAtCut, partialsAtCut;
    QTemporaryDir disk; // what the disk held at the cut
    {
        Channels ch = openChannels();
        BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
        auto sending = sender.run();
        const Frame offer = run(ch.receiver->recv());
        in.onBatchProgress = [&](const BatchProgress &p) {
            // Four files written, their group of five not flushed: the cut.
            if (p.fileIndex != 4 || p.fileBytes != 0) return;
            savedAtCut = namesIn(in.saved());
            partialsAtCut = in.partialFiles();
            for (const QString &name : partialsAtCut)
                QFile::copy(in.senderPartials() + "/" + name, disk.filePath(name));
        };
        BatchReceiver receiver = in.make(*ch.receiver, BatchManifest::fromBytes(offer.payload));
        receiver.setStreaming(true, 5, 64 * 1024 * 1024);
        const auto received = run(receiver.run());
        run(std::move(sending));
        // The first transfer is not really cut, so it also shows that the group is saved under its
        // names once the fifth file has come.
        EXPECT_EQ(received.result.outcome, TransferOutcome::completed) << received.result.error().toStdString();
        EXPECT_EQ(namesIn(in.saved()).size(), 5);
        EXPECT_TRUE(in.partialFiles().isEmpty());
    }
    EXPECT_EQ(savedAtCut, QStringList{}) << "nothing named before its group is on disk";
    EXPECT_EQ(partialsAtCut, (QStringList{"id-f1.bin.part", "id-f1.bin.state"}))
        << "only the larger file has a partial file";

    ReceiverSide after;
    after.inPlace = true;
    const auto [sent, received, startedAt] = sendAgainAfterCut(out, after, disk);
    EXPECT_EQ(sent.outcome, TransferOutcome::completed) << sent.error().toStdString();
    ASSERT_EQ(received.paths.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(contentOf(received.paths[i]) == out.contents[size_t(i)]) << i;
    // The larger file had 524,388 bytes on disk, which is two whole chunks and 100 bytes more; it
    // resumes at 524,288 and the tail is sent again. The small ones left nothing and start at 0.
    EXPECT_EQ(startedAt, (std::map<int, qint64>{{0, 0}, {1, 2 * 262'144}, {2, 0}, {3, 0}, {4, 0}}));
    EXPECT_TRUE(after.partialFiles().isEmpty());
}

// A connection lost while one group is being saved and the next has arrived whole: both are
// saved, as they would have been one at a time (the next group's dones cannot go, and need not).
TEST(BatchTransfer, AStreamedBatchCutWhileAGroupIsSavedKeepsTheFilesThatArrivedWhole) {
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place" : "through partial files");
        SenderSide out;
        for (int i = 0; i < 5; ++i) out.add(QStringLiteral("f%1.txt").arg(i), crypto::randomBytes(1'000 + i));
        // 8 MiB, so the sender is still busy with this file when the connection goes. Had it
        // fitted into the buffers, it could arrive whole in spite of the cut.
        out.add("f5.bin", crypto::randomBytes(32 * 262'144)); // more than the sockets hold between them
        ReceiverSide in;
        in.inPlace = inPlace;
        Channels ch = openChannels();
        BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
        auto sending = sender.run();
        const Frame offer = run(ch.receiver->recv());
        // The last file's offer taken: f2 and f3 are being saved, f4 waits in the next group.
        in.onBatchProgress = [&](const BatchProgress &p) {
            // Cuts the sender's socket itself, without a cancel frame, so the receiver sees a lost
            // connection.
            if (p.fileIndex == 5 && p.fileBytes == 0) ch.sender->socket()->abort();
        };
        BatchReceiver receiver = in.make(*ch.receiver, BatchManifest::fromBytes(offer.payload));
        // Groups of two: the first holds f0 and f1, the second f2 and f3, and f4 is alone in the
        // third when the cut comes.
        receiver.setStreaming(true, 2, 64 * 1024 * 1024);
        const auto received = run(receiver.run());
        (void)run(std::move(sending));
        EXPECT_NE(received.result.outcome, TransferOutcome::completed);
        // All five small files must be there, f4 included, although its group had not filled up
        // and the batch itself did not complete.
        ASSERT_EQ(received.paths.size(), 5) << received.paths.join(", ").toStdString();
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(contentOf(received.paths[i]) == out.contents[size_t(i)]) << i;
    }
}

// Descriptors held by waiting groups are counted across every connection: with the budget
// spent (by stalled connections, say), files are closed as they arrive, written through a
// partial file rather than in place, and opened again for their group's flush.
TEST(BatchTransfer, AStreamedBatchPastTheDescriptorBudgetStillSavesEveryFile) {
    SenderSide out;
    for (int i = 0; i < 12; ++i) out.add(QStringLiteral("f%1.txt").arg(i), crypto::randomBytes(1'000 + i));
    ReceiverSide in;
    in.inPlace = true;
    std::vector<std::unique_ptr<storage::HeldDescriptor>> spent;
    // Takes up the whole budget before the transfer, so the receiver cannot hold a single
    // descriptor for a waiting file.
    while (storage::HeldDescriptor::inUse() < storage::HeldDescriptor::budget()) {
        spent.push_back(std::make_unique<storage::HeldDescriptor>());
        ASSERT_TRUE(spent.back()->take());
    }
    Channels ch = openChannels();
    BatchSender sender(*ch.sender, batchOf(out.manifests), out.files, [](const BatchProgress &) {}, {});
    auto sending = sender.run();
    const Frame offer = run(ch.receiver->recv());
    BatchReceiver receiver = in.make(*ch.receiver, BatchManifest::fromBytes(offer.payload));
    // Twelve files in groups of five make 5, 5 and 2, so files do wait in groups with their
    // descriptors closed.
    receiver.setStreaming(true, 5, 64 * 1024 * 1024);
    const auto received = run(receiver.run());
    EXPECT_EQ(run(std::move(sending)).outcome, TransferOutcome::completed);
    EXPECT_EQ(received.result.outcome, TransferOutcome::completed) << received.result.error().toStdString();
    ASSERT_EQ(received.paths.size(), 12);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(contentOf(received.paths[i]) == out.contents[size_t(i)]) << i;
    // Equal to the budget means that just the test's own are still counted. A higher number would
    // show one left over from the batch.
    EXPECT_EQ(storage::HeldDescriptor::inUse(), storage::HeldDescriptor::budget()) << "none kept past the batch";
    spent.clear();
    // Destroying the test's holders gives their share back. The count is shared by the whole
    // process, so later tests depend on it returning to 0.
    EXPECT_EQ(storage::HeldDescriptor::inUse(), 0);
}
