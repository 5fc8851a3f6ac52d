/*
 * Checks the byte helpers and ByteReader, whose readExact(n) returns exactly n bytes however the
 * stream was cut up. Most reader tests play the socket themselves through FedReader: startRead()
 * begins a read, a call such as _onData or _onDone feeds it, and PendingRead shows the outcome
 * without an event loop. The last two tests use a connected socket pair, where test::run turns the
 * loop and timers send the data in pieces. One read may wait at a time, and one that fails at the
 * end of the stream leaves the buffered bytes for a shorter read.
 */
#include "fed_reader.h"
#include "protocol/errors.h"
#include "protocol/wire.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace zuvo;
using test::FedReader;

namespace {

// Starts a read that records its outcome; the task runs until it suspends.
struct PendingRead {
    // Set when the read succeeds, while error is set when it fails; with neither, the read is
    // still waiting.
    std::optional<QByteArray> bytes;
    std::string error;
    QCoro::Task<void> task;
};

// The outcome lives on the heap because the coroutine writes to it through a plain pointer, which
// must stay good after this function returns.
std::unique_ptr<PendingRead> startRead(ByteReader &reader, qsizetype n) {
    auto r = std::make_unique<PendingRead>();
    // The lambda captures nothing and takes its inputs as arguments. Arguments are copied into the
    // coroutine's frame, while captures would be gone with the temporary lambda at the first
    // suspension.
    r->task = [](ByteReader &rd, qsizetype n, PendingRead *out) -> QCoro::Task<void> {
        try {
            out->bytes = co_await rd.readExact(n);
        } catch (const std::exception &e) {
            out->error = e.what();
        }
    }(reader, n, r.get());
    return r;
}

} // namespace

TEST(FrameType, CodesNamesAndLookup) {
    EXPECT_EQ(FrameType::fromByte(0x31), FrameType::helloAck);
    EXPECT_EQ(FrameType(FrameType::batchAck).name(), "batchAck");
    EXPECT_EQ(FrameType(FrameType::batchAck).toString(), "FrameType.batchAck");
    EXPECT_EQ(FrameType::values().size(), 20u);
    // The round trip fails if two types share a code or one is missing from the lookup.
    for (FrameType t : FrameType::values()) EXPECT_EQ(FrameType::fromByte(t.code()), t);
    try {
        // The message gives the code in decimal, so 0x0A appears as 10.
        FrameType::fromByte(0x0A);
        FAIL() << "0x0A is not a frame type";
    } catch (const FormatException &e) {
        EXPECT_STREQ(e.what(), "FormatException: unknown frame type: 10");
    }
}

TEST(ByteFunctions, ReadU32LexSortConstantTime) {
    EXPECT_EQ(readU32BE(test::fromHex("00400000")), 4'194'304u);
    // The top bit is set, so a signed step on the way would show.
    EXPECT_EQ(readU32BE(test::fromHex("ffffffff")), 0xffffffffu);

    // The lengths are passed because a zero byte would end a C string early. The first differing
    // byte decides, whatever the lengths: 02 comes after 01 ff. A prefix sorts before the longer
    // array.
    struct Case {
        QByteArray a, b, lower, higher;
    } cases[] = {
        {QByteArray("\x01\x02", 2), QByteArray("\x01\x02\x00", 3), QByteArray("\x01\x02", 2),
         QByteArray("\x01\x02\x00", 3)},
        {QByteArray("\x02", 1), QByteArray("\x01\xff", 2), QByteArray("\x01\xff", 2), QByteArray("\x02", 1)},
        {QByteArray("\x80", 1), QByteArray("\x7f", 1), QByteArray("\x7f", 1), QByteArray("\x80", 1)}, // unsigned
        {QByteArray("ab"), QByteArray("ab"), QByteArray("ab"), QByteArray("ab")},
    };
    for (const auto &c : cases) {
        const auto [lower, higher] = lexSort(c.a, c.b);
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(higher, c.higher);
    }

    EXPECT_TRUE(constantTimeEquals("ORUN", "ORUN"));
    EXPECT_FALSE(constantTimeEquals("ORUN", "ORUM"));
    // A different length is unequal, even when the shorter text is a prefix.
    EXPECT_FALSE(constantTimeEquals("ORUN", "ORU"));
    EXPECT_EQ(concat({"ab", "", "cde"}), QByteArray("abcde"));
}

TEST(ByteReader, ExactReadsOverUnevenChunks) {
    FedReader reader;
    auto read = startRead(reader, 10);
    reader._onData("abc");
    reader._onData("def");
    // Six of ten bytes are there, so the read has to wait.
    EXPECT_FALSE(read->bytes);
    reader._onData("ghijkl");
    // The third chunk brings the total to twelve. The read completes inside _onData, and the two
    // bytes left over stay as one chunk.
    ASSERT_TRUE(read->bytes);
    EXPECT_EQ(*read->bytes, "abcdefghij");
    EXPECT_EQ(reader.available(), 2);
    EXPECT_EQ(reader.bufferedChunks(), 1u);

    // Buffered bytes satisfy the next reads at once; a zero-length read is empty.
    EXPECT_EQ(*startRead(reader, 0)->bytes, "");
    EXPECT_EQ(*startRead(reader, 2)->bytes, "kl");
    EXPECT_EQ(reader.available(), 0);
}

TEST(ByteReader, EndOfStream) {
    FedReader reader;
    reader._onData("12345");
    reader._onDone();
    // The stream is closed, so waiting could not help and the read fails at once.
    auto tooLong = startRead(reader, 8);
    EXPECT_EQ(tooLong->error, "Bad state: stream closed: needed 8, had 5");
    EXPECT_EQ(*startRead(reader, 4)->bytes, "1234");

    // A read already waiting when the stream ends fails the same way.
    FedReader waiting;
    auto pending = startRead(waiting, 3);
    waiting._onData("x");
    waiting._onDone();
    EXPECT_EQ(pending->error, "Bad state: stream closed: needed 3, had 1");
}

TEST(ByteReader, StreamErrorWinsOverBufferedBytes) {
    FedReader reader;
    auto pending = startRead(reader, 4);
    reader._onError(std::make_exception_ptr(SocketException("Connection reset by peer")));
    EXPECT_EQ(pending->error, "Connection reset by peer");
    // The error is final: bytes that come after it are not handed out.
    reader._onData("plenty of bytes");
    EXPECT_EQ(startRead(reader, 2)->error, "Connection reset by peer");
}

TEST(ByteReader, ConcurrentReadIsRefusedAndFirstIsUndisturbed) {
    FedReader reader;
    auto first = startRead(reader, 4);
    auto second = startRead(reader, 2);
    // Refused at once; all four bytes that follow go to the first read.
    EXPECT_EQ(second->error, "Bad state: concurrent readExact");
    reader._onData("wxyz");
    ASSERT_TRUE(first->bytes);
    EXPECT_EQ(*first->bytes, "wxyz");
}

TEST(ByteReader, OverRealSocket) {
    auto pair = test::connectedPair();
    ByteReader reader(pair.accepted.get());
    QByteArray sent;
    // Gives 10 × 2 + 90 × 3 + 900 × 4 = 3,890 bytes.
    for (int i = 0; i < 1000; ++i) sent.append(QByteArray::number(i)).append(',');
    auto task = [&]() -> QCoro::Task<QByteArray> {
        QByteArray got;
        got += co_await reader.readExact(7);
        got += co_await reader.readExact(sent.size() - 7);
        co_return got;
    };
    // The first 100 bytes cover the read of 7 and part of the next, which must then wait for the
    // timer.
    pair.client->write(sent.left(100));
    pair.client->flush();
    QTimer::singleShot(20, [&] {
        pair.client->write(sent.mid(100));
        pair.client->flush();
    });
    EXPECT_EQ(test::run(task()), sent);

    // The peer's orderly close is the end of the stream.
    pair.client->disconnectFromHost();
    try {
        // The temporary lambda lives until the end of this statement, and so until run() has
        // finished its coroutine.
        test::run([&]() -> QCoro::Task<QByteArray> { co_return co_await reader.readExact(1); }());
        FAIL() << "read past the end succeeded";
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Bad state: stream closed: needed 1, had 0");
    }
}

// Large reads are filled straight from the system's socket: pieces arriving at any time, then a
// close in the middle of one, whose bytes stay readable.
TEST(ByteReader, LargeReadsOverRealSocket) {
    auto pair = test::connectedPair();
    ByteReader reader(pair.accepted.get());
    QByteArray sent(1'200'000, Qt::Uninitialized);
    // The pattern makes bytes that are lost, doubled or out of order show in the comparison. The
    // index is 64 bits wide, so the product does not overflow.
    for (qsizetype i = 0; i < sent.size(); ++i) sent[i] = char((i * 7919) >> 3);
    // The sizes add up to the 1,200,000 bytes sent.
    const std::vector<qsizetype> reads{3, 300'000, 65'536, 700'000, 1, 134'460};
    auto task = [&]() -> QCoro::Task<QByteArray> {
        QByteArray got;
        for (const qsizetype n : reads) {
            QByteArray part = co_await reader.readExact(n);
            if (part.size() != n) throw std::runtime_error("short read");
            got += part;
        }
        co_return got;
    };
    // The first read takes 3 of these 10 bytes, so the read of 300,000 starts from 7 buffered
    // ones. The read of 700,000 later spans the second and third pieces.
    pair.client->write(sent.left(10));
    pair.client->flush();
    QTimer::singleShot(20, [&] {
        pair.client->write(sent.mid(10, 500'000));
        pair.client->flush();
    });
    QTimer::singleShot(40, [&] {
        pair.client->write(sent.mid(500'010));
        pair.client->flush();
    });
    EXPECT_EQ(test::run(task()), sent);

    pair.client->write(QByteArray(1000, 'z'));
    pair.client->disconnectFromHost();
    try {
        test::run([&]() -> QCoro::Task<QByteArray> { co_return co_await reader.readExact(100'000); }());
        FAIL() << "read past the end succeeded";
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Bad state: stream closed: needed 100000, had 1000");
    }
    // The failed read consumed nothing, so its 1,000 bytes can be read now.
    EXPECT_EQ(test::run([&]() -> QCoro::Task<QByteArray> { co_return co_await reader.readExact(1000); }()),
              QByteArray(1000, 'z'));
}
