/*
 * Checks the browse messages as JSON bytes and as decoded values, then drives BrowseClient over
 * encrypted channels. The message tests flatten a decoded value, or the kind of refusal, into one
 * string, so whole tables of inputs can be compared. The scripted tests hold both channel ends in
 * one coroutine: the server end queues its answers first, the client call then consumes them, and
 * the request it sent can be read afterwards. The last test replaces the script with a BrowsePeer
 * that serves a temporary directory tree, and ends by comparing the peer's log of requests.
 */
#include "browse_peer.h"
#include "protocol/browse.h"
#include "protocol/browse_session.h"
#include "protocol/channel.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace zuvo;
using test::run;

namespace {

// --- message decoding ---

std::string show(const std::optional<QString> &v) { return v ? v->toStdString() : "-"; }
// An absent number prints as "-", so a childCount of 0 stays distinct from one that was not given.
std::string show(const std::optional<qint64> &v) { return v ? std::to_string(*v) : "-"; }

// The order is id, name, kind, size, modifiedMillis, mimeType, childCount. A folder "d" of size
// 12, with -1 for the time, no mimeType and 2 children gives "d|d|dir|12|-1|-|2".
std::string show(const BrowseEntry &e) {
    return e.id.toStdString() + "|" + e.name.toStdString() + "|" + (e.isDir ? "dir" : "file") + "|" +
           std::to_string(e.size) + "|" + std::to_string(e.modifiedMillis) + "|" + show(e.mimeType) + "|" +
           show(e.childCount);
}

// Each entry is followed by ";", the last one too, so one entry prints as "[...;]" and none as
// "[]".
std::string show(const BrowseListResponse &r) {
    std::string out = "parent=" + show(r.parentId) + " error=" + show(r.error) + " entries=[";
    for (const auto &e : r.entries) out += show(e) + ";";
    return out + "]";
}

// Leaves out id, chunkSize and mimeType, so in the table those keys matter only through whether
// the decoder refuses them.
std::string show(const BrowseGetEntry &e) {
    return e.name.toStdString() + "|" + std::to_string(e.size) + "|" + std::to_string(e.modifiedMillis);
}

// Goes through toException, so the table checks the text and code that a caller would catch rather
// than the raw fields. Without a code the text starts with "BrowseException: ", with one it starts
// with the code in brackets.
std::string show(const BrowseErrorPayload &p) {
    const BrowseException e = p.toException();
    return std::string(e.what()) + " code=" + show(e.code());
}

// Decodes with the named decoder; "TypeError"/"FormatException" for a refusal.
std::string decode(const std::string &kind, const QByteArray &bytes) {
    // Just these two refusals become strings. Another exception type leaves the function and fails
    // the test.
    try {
        // This decoder takes parsed JSON, so malformed text is refused by parseJsonUtf8 before
        // fromJson runs; the other three take the raw bytes.
        if (kind == "entry") return show(BrowseEntry::fromJson(parseJsonUtf8(bytes)));
        if (kind == "list") return show(BrowseListResponse::fromBytes(bytes));
        if (kind == "get") return show(BrowseGetEntry::fromBytes(bytes));
        if (kind == "error") return show(BrowseErrorPayload::fromBytes(bytes));
    } catch (const TypeError &) {
        return "TypeError";
    } catch (const FormatException &) {
        return "FormatException";
    }
    // Matches no expected value in the table, so a misspelled kind fails its case instead of
    // passing unnoticed.
    return "unknown decoder";
}

TEST(BrowseMessages, DecodingTable) {
    // Lacks the closing brace on purpose: a case appends either "}" or more keys and then the
    // brace.
    const char *entry =
        R"({"id":"primary:dcim/a.jpg","name":"a.jpg","isDir":false,"size":12,"modifiedMillis":1700000000000)";
    struct Case {
        std::string kind;
        QByteArray bytes;
        std::string expected;
    };
    // Fractions show the direction of the cut: -1.9 gives -1, not -2, and 2.99 gives 2. A number
    // that cannot fit, such as 1e300, is refused instead of being clamped. The kind of refusal
    // depends on the stage: text that is not JSON, or holds the invalid UTF-8 byte 0xff, is a
    // FormatException, while valid JSON of the wrong shape is a TypeError.
    const std::vector<Case> cases = {
        // BrowseEntry: optional keys absent or null; integers from any number, cut toward zero.
        {"entry", QByteArray(entry) + "}", "primary:dcim/a.jpg|a.jpg|file|12|1700000000000|-|-"},
        {"entry", QByteArray(entry) + R"(,"mimeType":null,"childCount":null})",
         "primary:dcim/a.jpg|a.jpg|file|12|1700000000000|-|-"},
        {"entry", QByteArray(entry) + R"(,"mimeType":"image/jpeg","childCount":3})",
         "primary:dcim/a.jpg|a.jpg|file|12|1700000000000|image/jpeg|3"},
        {"entry", R"({"id":"d","name":"d","isDir":true,"size":12.0,"modifiedMillis":-1.9,"childCount":2.99})",
         "d|d|dir|12|-1|-|2"},
        {"entry", R"({"id":"d","name":"d","isDir":true,"size":1e3,"modifiedMillis":0})", "d|d|dir|1000|0|-|-"},
        {"entry", R"({"name":"a","isDir":false,"size":1,"modifiedMillis":0})", "TypeError"},
        {"entry", R"({"id":"a","name":"a","isDir":"no","size":1,"modifiedMillis":0})", "TypeError"},
        {"entry", R"({"id":"a","name":"a","isDir":false,"size":"1","modifiedMillis":0})", "TypeError"},
        {"entry", R"({"id":"a","name":"a","isDir":false,"size":1e300,"modifiedMillis":0})", "TypeError"},
        {"entry", R"({"id":"a","name":"a","isDir":false,"size":1,"modifiedMillis":0,"mimeType":5})", "TypeError"},
        {"entry", R"({"id":7,"name":"a","isDir":false,"size":1,"modifiedMillis":0})", "TypeError"},
        {"entry", R"(["id"])", "TypeError"},
        // BrowseListResponse: entries absent or null are none; parentId and error must be text.
        {"list", "{}", "parent=- error=- entries=[]"},
        {"list", R"({"entries":null})", "parent=- error=- entries=[]"},
        {"list", R"({"parentId":"p","entries":[)" + QByteArray(entry) + "}]}",
         "parent=p error=- entries=[primary:dcim/a.jpg|a.jpg|file|12|1700000000000|-|-;]"},
        {"list", R"({"entries":[],"error":"permission denied"})", "parent=- error=permission denied entries=[]"},
        {"list", R"({"parentId":5})", "TypeError"},
        {"list", R"({"entries":{}})", "TypeError"},
        {"list", R"({"entries":[1]})", "TypeError"},
        {"list", R"({"error":false})", "TypeError"},
        {"list", "not json", "FormatException"},
        {"list", "\"text\"", "TypeError"},
        {"list", "{\"error\":\"\xff\"}", "FormatException"},
        // BrowseGetEntry: id and chunkSize required but unused; mimeType must be text when present.
        {"get", R"({"id":"x","name":"a.bin","size":5,"chunkSize":262144,"modifiedMillis":10})", "a.bin|5|10"},
        {"get", R"({"id":"x","name":"a.bin","size":5.9,"chunkSize":0.5,"modifiedMillis":10.2,"mimeType":null})",
         "a.bin|5|10"},
        {"get", R"({"name":"a.bin","size":5,"chunkSize":1,"modifiedMillis":10})", "TypeError"},
        {"get", R"({"id":"x","name":"a.bin","size":5,"modifiedMillis":10})", "TypeError"},
        {"get", R"({"id":"x","name":"a.bin","size":5,"chunkSize":1,"modifiedMillis":10,"mimeType":1})", "TypeError"},
        {"get", R"({"id":"x","name":null,"size":5,"chunkSize":1,"modifiedMillis":10})", "TypeError"},
        // BrowseErrorPayload and the two text forms of BrowseException.
        {"error", "{}", "BrowseException: unknown error code=-"},
        {"error", R"({"message":"gone"})", "BrowseException: gone code=-"},
        {"error", R"({"message":"gone","code":"not_found"})", "[not_found] gone code=not_found"},
        {"error", R"({"code":"busy"})", "[busy] unknown error code=busy"},
        {"error", R"({"message":3})", "TypeError"},
    };
    // All cases fail on the same line, so the kind and the input bytes are printed to tell them
    // apart.
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.kind, c.bytes), c.expected) << c.kind << " " << c.bytes.toStdString();
}

// The comparisons are on exact bytes, so they fix the order of the keys and the absence of spaces
// as well as the values.
TEST(BrowseMessages, Encoding) {
    EXPECT_EQ(BrowseListRequest{}.toBytes(), "{}");
    EXPECT_EQ(BrowseListRequest{QStringLiteral("primary:dcim")}.toBytes(), R"({"parentId":"primary:dcim"})");
    EXPECT_EQ(BrowseGetRequest{QStringLiteral("primary:dcim/ä.jpg")}.toBytes(), R"({"id":"primary:dcim/ä.jpg"})");

    // With both optionals unset their keys are left out altogether rather than written as null.
    BrowseEntry e{QStringLiteral("i"), QStringLiteral("n"), false, 3, 4, std::nullopt, std::nullopt};
    EXPECT_EQ(jsonBytes(e.toJson()), R"({"id":"i","name":"n","isDir":false,"size":3,"modifiedMillis":4})");
    e.isDir = true;
    e.mimeType = QStringLiteral("m");
    // Zero is a real count: whether the key is written depends on the optional holding a value,
    // not on that value being non-zero.
    e.childCount = 0;
    EXPECT_EQ(jsonBytes(e.toJson()),
              R"({"id":"i","name":"n","isDir":true,"size":3,"modifiedMillis":4,"mimeType":"m","childCount":0})");
    // The round trip is made with both optionals set, so a key lost in either direction breaks the
    // equality.
    EXPECT_EQ(BrowseEntry::fromJson(e.toJson()), e);
}

// --- the client against a scripted peer ---

struct Peer {
    // connectPeer releases both sockets from this pair and hands them to the channels; the rest of
    // the pair is kept as long as the channels.
    test::SocketPair sockets;
    // Shared because BrowseClient is built from this pointer while the Peer goes on holding it.
    std::shared_ptr<EncryptedChannel> client;
    std::unique_ptr<EncryptedChannel> server;
};

// Makes a connected pair and runs both sides of the handshake in the one coroutine, with a as the
// initiator and b as the responder.
QCoro::Task<Peer> connectPeer(const LocalIdentity &a, const LocalIdentity &b) {
    Peer p;
    p.sockets = test::connectedPair();
    // Started but not awaited yet: the responder needs the initiator's hello, which is sent by the
    // next step. Awaiting it here would wait for bytes that nobody has written.
    auto responding = EncryptedChannel::accept(p.sockets.accepted.release(), b);
    p.client = co_await EncryptedChannel::initiate(p.sockets.client.release(), a);
    p.server = co_await std::move(responding);
    co_return p;
}

using Script = std::vector<std::pair<FrameType, QByteArray>>;

// The size is spliced in without quotes, so a caller can pass JSON numbers such as "4.7" or "-1".
// The fixed chunkSize of 4 does not bound the chunks: the "two chunks" case sends one of 6 bytes
// and succeeds.
QByteArray header(const char *size) {
    return QByteArray(R"({"id":"f","name":"f.bin","size":)") + size + R"(,"chunkSize":4,"modifiedMillis":0})";
}

class BrowseClientTest : public ::testing::Test {
protected:
    // The client uses a and the peer uses b. GoogleTest builds a new fixture for each test, so no
    // identity is carried from one test to the next.
    test::TempIdentity a = test::makeIdentity("Mac"), b = test::makeIdentity("Phone");
};

// Plays a fixed series of answers to one get per case, and compares both what the callbacks saw
// and how the call ended. The two are checked separately because a get that fails late has already
// delivered its header and some chunks.
TEST_F(BrowseClientTest, GetSequences) {
    const auto entry = [](const char *size) { return std::pair{FrameType(FrameType::browseGetEntry), header(size)}; };
    // Only the length of a chunk matters to these cases, so its content is filler.
    const auto chunk = [](int n) { return std::pair{FrameType(FrameType::browseGetChunk), QByteArray(n, 'x')}; };
    const std::pair<FrameType, QByteArray> done{FrameType::browseGetDone, {}};
    const auto error = [](const char *json) { return std::pair{FrameType(FrameType::browseError), QByteArray(json)}; };

    struct Case {
        const char *name;
        Script script;
        // What the callbacks recorded, in call order, each item followed by a space. An empty
        // string means that the get failed before it called any of them.
        std::string events;
        std::string outcome; // "ok" or the failure's text
    };
    // Progress is reported once after the header and again after each delivered chunk. With size 3
    // and chunks of 2 and 2, the first brings the total to 2/3; the second would make 4, so it is
    // refused and leaves neither a chunk nor a progress item. Too few bytes are noticed only at
    // the done frame: 4 of 10 received gives "got 4, expected 10". A size of 4.7 is cut to 4, so 4
    // bytes complete it.
    const std::vector<Case> cases = {
        {"two chunks",
         {entry("10"), chunk(4), chunk(6), done},
         "entry:10 progress:0/10 chunk:4 progress:4/10 chunk:6 progress:10/10 ",
         "ok"},
        {"empty file", {entry("0"), done}, "entry:0 progress:0/0 ", "ok"},
        {"fractional size", {entry("4.7"), chunk(4), done}, "entry:4 progress:0/4 chunk:4 progress:4/4 ", "ok"},
        {"chunk before entry", {chunk(3), entry("3"), chunk(3), done}, "", "BrowseException: chunk before entry"},
        {"duplicate entry",
         {entry("1"), entry("1"), chunk(1), done},
         "entry:1 progress:0/1 ",
         "BrowseException: duplicate browseGetEntry"},
        {"done before entry", {done}, "", "BrowseException: done before entry"},
        {"fewer bytes than size",
         {entry("10"), chunk(4), done},
         "entry:10 progress:0/10 chunk:4 progress:4/10 ",
         "BrowseException: size mismatch: got 4, expected 10"},
        // Refused at the first byte past the size, before it reaches the file.
        {"more bytes than size",
         {entry("3"), chunk(2), chunk(2), done},
         "entry:3 progress:0/3 chunk:2 progress:2/3 ",
         "BrowseException: more bytes than announced: over 3"},
        {"negative size", {entry("-1"), done}, "", "BrowseException: negative size in browseGetEntry"},
        {"error before entry", {error(R"({"message":"gone","code":"not_found"})")}, "", "[not_found] gone"},
        {"error between chunks",
         {entry("8"), chunk(4), error("{}"), chunk(4), done},
         "entry:8 progress:0/8 chunk:4 progress:4/8 ",
         "BrowseException: unknown error"},
        {"error after chunks",
         {entry("4"), chunk(4), error(R"({"message":"read failed","code":"io"})")},
         "entry:4 progress:0/4 chunk:4 progress:4/4 ",
         "[io] read failed"},
        {"list answer during get",
         {entry("4"), {FrameType::browseListResp, "{}"}},
         "entry:4 progress:0/4 ",
         "BrowseException: unexpected frame browseListResp during get"},
        {"hello during get", {{FrameType::hello, {}}}, "", "BrowseException: unexpected frame hello during get"},
        {"transfer frame during get",
         {entry("1"), {FrameType::chunk, "x"}},
         "entry:1 progress:0/1 ",
         "BrowseException: unexpected frame chunk during get"},
        {"undecodable entry", {{FrameType::browseGetEntry, R"({"id":"f"})"}}, "", "TypeError"},
    };

    // Each case gets its own connection, because frames left unread by a failed get would
    // otherwise be taken as answers in the next case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run([&]() -> QCoro::Task<void> {
            auto p = co_await connectPeer(a.identity, b.identity);
            BrowseClient client(p.client);
            // The whole script is sent before the client asks for anything. The frames wait on the
            // connection until get reads them, so no second task is needed to play the peer.
            for (const auto &[type, payload] : c.script) co_await p.server->send(type, payload);

            // Stays "ok" unless one of the handlers below replaces it.
            std::string events, outcome = "ok";
            try {
                const BrowseGetEntry got = co_await client.get(
                    QStringLiteral("primary:x/f.bin"),
                    [&](const BrowseGetEntry &h) -> QCoro::Task<void> {
                        // Records the size after decoding, which is why a header of 4.7 shows up
                        // as "entry:4".
                        events += "entry:" + std::to_string(h.size) + " ";
                        co_return;
                    },
                    [&](const QByteArray &bytes) -> QCoro::Task<void> {
                        events += "chunk:" + std::to_string(bytes.size()) + " ";
                        co_return;
                    },
                    [&](qint64 received, qint64 total) {
                        events += "progress:" + std::to_string(received) + "/" + std::to_string(total) + " ";
                    });
                // Reached only when get returned, so the refused cases skip it.
                EXPECT_EQ(got.name, QStringLiteral("f.bin"));
            } catch (const TypeError &) {
                // For a TypeError only the kind is compared; the other failures are compared by
                // their full text.
                outcome = "TypeError";
            } catch (const std::exception &e) {
                outcome = e.what();
            }
            EXPECT_EQ(events, c.events);
            EXPECT_EQ(outcome, c.outcome);

            // Read after the outcome, in failed cases as well: a get that was refused at its first
            // frame must still have sent exactly this request.
            const Frame request = co_await p.server->recv();
            EXPECT_EQ(request.type, FrameType::browseGetReq);
            EXPECT_EQ(request.payload, R"({"id":"primary:x/f.bin"})");
        }());
    }
}

TEST_F(BrowseClientTest, FailureInsideCallbackEndsTheGet) {
    run([&]() -> QCoro::Task<void> {
        auto p = co_await connectPeer(a.identity, b.identity);
        BrowseClient client(p.client);
        // The three frames form a complete, valid download, 2 bytes announced and 2 sent, so
        // nothing but the callback's own exception can end this get.
        co_await p.server->send(FrameType::browseGetEntry, header("2"));
        co_await p.server->send(FrameType::browseGetChunk, "ab");
        co_await p.server->send(FrameType::browseGetDone);
        int chunks = 0;
        try {
            co_await client.get(
                QStringLiteral("f"),
                [](const BrowseGetEntry &) -> QCoro::Task<void> { throw std::runtime_error("disk full"); },
                [&](const QByteArray &) -> QCoro::Task<void> {
                    ++chunks;
                    co_return;
                });
            ADD_FAILURE() << "get succeeded";
        } catch (const std::runtime_error &e) {
            // The exception arrives as the callback threw it, with its type and text unchanged,
            // not wrapped in a BrowseException.
            EXPECT_STREQ(e.what(), "disk full");
        }
        // The chunk was already waiting on the connection, yet it must not be delivered once the
        // header callback has failed.
        EXPECT_EQ(chunks, 0);
    }());
}

// Runs three exchanges over one channel. Each list takes one answer frame, also when it fails, so
// the next call starts at its own answer and the client stays usable.
TEST_F(BrowseClientTest, ListRequestsAndAnswers) {
    run([&]() -> QCoro::Task<void> {
        auto p = co_await connectPeer(a.identity, b.identity);
        BrowseClient client(p.client);

        // The top level is asked for with "{}"; the answer is decoded, its error left alone.
        co_await p.server->send(
            FrameType::browseListResp,
            R"({"entries":[{"id":"primary:dcim","name":"Camera","isDir":true,"size":0,"modifiedMillis":0}],"error":"partial"})");
        BrowseListResponse roots = co_await client.list(std::nullopt);
        // The entries are indexed next, so the count has to be settled first. GoogleTest's own
        // ASSERT macros contain a return statement, which a coroutine body may not have.
        CO_ASSERT_TRUE(roots.entries.size() == 1u);
        EXPECT_EQ(roots.entries[0].name, QStringLiteral("Camera"));
        EXPECT_EQ(roots.error, QStringLiteral("partial"));
        Frame f = co_await p.server->recv();
        EXPECT_EQ(f.type, FrameType::browseListReq);
        EXPECT_EQ(f.payload, "{}");

        // Unlike the "error" text inside a list response, which is handed back with the entries, a
        // browseError frame makes the call throw.
        co_await p.server->send(FrameType::browseError, R"({"message":"no such folder","code":"not_found"})");
        try {
            co_await client.list(QStringLiteral("primary:gone"));
            ADD_FAILURE() << "list succeeded";
        } catch (const BrowseException &e) {
            EXPECT_STREQ(e.what(), "[not_found] no such folder");
            EXPECT_EQ(e.code(), QStringLiteral("not_found"));
        }
        // The first request has been read already, so this is the one from the failed list.
        f = co_await p.server->recv();
        EXPECT_EQ(f.payload, R"({"parentId":"primary:gone"})");

        // A frame that belongs to a get is no answer to a list; the failure names both the
        // expected and the received type.
        co_await p.server->send(FrameType::browseGetDone);
        try {
            co_await client.list(std::nullopt);
            ADD_FAILURE() << "list succeeded";
        } catch (const BrowseException &e) {
            EXPECT_STREQ(e.what(), "BrowseException: expected browseListResp, got browseGetDone");
            // The code comes from the peer's browseError. This failure was raised on the client's
            // side, so there is none.
            EXPECT_FALSE(e.code());
        }
    }());
}

// A failed get does not read on to its done frame. Here it stops at the chunk, the header stays
// unread, and the following list takes that header for its answer. After a failed get the channel
// may therefore be out of step.
TEST_F(BrowseClientTest, FramesLeftByAFailedGetReachTheNextOperation) {
    run([&]() -> QCoro::Task<void> {
        auto p = co_await connectPeer(a.identity, b.identity);
        BrowseClient client(p.client);
        co_await p.server->send(FrameType::browseGetChunk, "x");
        co_await p.server->send(FrameType::browseGetEntry, header("1"));
        try {
            // Called with the id alone: the callbacks may be left out.
            co_await client.get(QStringLiteral("f"));
            ADD_FAILURE() << "get succeeded";
        } catch (const BrowseException &e) {
            EXPECT_STREQ(e.what(), "BrowseException: chunk before entry");
        }
        try {
            co_await client.list(std::nullopt);
            ADD_FAILURE() << "list succeeded";
        } catch (const BrowseException &e) {
            EXPECT_STREQ(e.what(), "BrowseException: expected browseListResp, got browseGetEntry");
        }
    }());
}

TEST_F(BrowseClientTest, ChannelFailurePassesThrough) {
    run([&]() -> QCoro::Task<void> {
        auto p = co_await connectPeer(a.identity, b.identity);
        BrowseClient client(p.client);
        // Announces 100 bytes of which none follow, so the get cannot finish before the connection
        // is dropped.
        co_await p.server->send(FrameType::browseGetEntry, header("100"));
        p.server->abort();
        try {
            co_await client.get(QStringLiteral("f"));
            ADD_FAILURE() << "get succeeded";
        } catch (const BrowseException &e) {
            // BrowseException is caught ahead of std::exception, which would otherwise match it
            // too. Callers can tell a lost connection from a refusal by the peer only if the two
            // keep different types.
            ADD_FAILURE() << "a dropped connection became " << e.what();
        } catch (const std::exception &) {}
    }());
}

// --- the client against the browse test peer ---

TEST_F(BrowseClientTest, ListsAndDownloadsFromTheTestPeer) {
    // The tree holds dcim with an empty folder "2024" and one file, which gives the childCount of
    // 2 expected below. It is removed when this object goes out of scope, so it must outlive the
    // peer's use of it.
    QTemporaryDir tree;
    QDir(tree.path()).mkpath(QStringLiteral("dcim/2024"));
    QByteArray content;
    // The pattern repeats after 256 bytes, and 30'000 is not a multiple of 256, so chunks that
    // were swapped or delivered twice would not compare equal to the original.
    for (int i = 0; i < 100'000; ++i) content.append(char(i * 7));
    {
        // The inner scope closes the file, and so writes out its buffered bytes, before the peer
        // reads it.
        QFile f(tree.filePath(QStringLiteral("dcim/IMG_0001.jpg")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    test::BrowsePeer peer(b.identity, QStringLiteral("Pixel"));
    peer.addRoot(QStringLiteral("primary:dcim"), QStringLiteral("Camera"), tree.filePath(QStringLiteral("dcim")));
    peer.setChunkSize(30'000);
    ASSERT_TRUE(peer.listen());

    run([&]() -> QCoro::Task<void> {
        auto socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, peer.port());
        EXPECT_TRUE(co_await qCoro(socket).waitForConnected(5000));
        std::shared_ptr<EncryptedChannel> channel = co_await EncryptedChannel::initiate(socket, a.identity);
        // The handshake tells the client whose key it reached; it must be the identity the peer
        // was built with.
        EXPECT_EQ(channel->peerPublicKey(), b.identity.publicKey());
        BrowseClient client(channel);

        const auto roots = co_await client.list(std::nullopt);
        CO_ASSERT_TRUE(roots.entries.size() == 1u);
        // The root appears under the id and name given to addRoot, not under its path on disk.
        EXPECT_EQ(roots.entries[0].id, QStringLiteral("primary:dcim"));
        EXPECT_EQ(roots.entries[0].name, QStringLiteral("Camera"));
        EXPECT_EQ(roots.entries[0].childCount, 2);

        const auto files = co_await client.list(QStringLiteral("primary:dcim"));
        CO_ASSERT_TRUE(files.entries.size() == 2u);
        // The folder is expected before the file, and the checks below rely on that order.
        EXPECT_EQ(files.entries[0].name, QStringLiteral("2024"));
        EXPECT_TRUE(files.entries[0].isDir);
        // A child's id is its parent's id, a slash and the name. The get below passes this id back
        // as it came.
        EXPECT_EQ(files.entries[1].id, QStringLiteral("primary:dcim/IMG_0001.jpg"));
        EXPECT_EQ(files.entries[1].size, content.size());
        EXPECT_EQ(files.entries[1].mimeType, QStringLiteral("image/jpeg"));

        QByteArray received;
        int chunks = 0;
        // The empty braces skip the header callback and the progress callback is left out; chunks
        // are still delivered.
        const auto got =
            co_await client.get(files.entries[1].id, {}, [&](const QByteArray &bytes) -> QCoro::Task<void> {
                received += bytes;
                ++chunks;
                co_return;
            });
        EXPECT_EQ(got.name, QStringLiteral("IMG_0001.jpg"));
        EXPECT_EQ(received, content);
        // 100'000 bytes in chunks of 30'000 make three full ones and a last one of 10'000.
        EXPECT_EQ(chunks, 4);

        // Paths that leave the root are not served.
        try {
            co_await client.list(QStringLiteral("primary:dcim/.."));
            ADD_FAILURE() << "listed outside the root";
        } catch (const BrowseException &e) {
            EXPECT_EQ(e.code(), QStringLiteral("not_found"));
        }
        co_await channel->close();
    }());
    // The peer logs requests in the order they came, with "-" for a list without a parentId. The
    // refused ".." request is logged too, so it did reach the peer and was turned down there.
    EXPECT_EQ(peer.requests(),
              QStringList({"list:-", "list:primary:dcim", "get:primary:dcim/IMG_0001.jpg", "list:primary:dcim/.."}));
}

} // namespace
