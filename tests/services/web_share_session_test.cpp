// The browser page's server over real loopback sockets, against a small page written here that
// seals with libsodium the way the page's script does with tweetnacl: the listing, a download,
// hostile requests, the bounds, and the session's end.
#include "app/services/send_listing.h"
#include "app/services/web_seal.h"
#include "app/services/web_share_protocol.h"
#include "app/services/web_share_session.h"
#include "protocol/crypto.h"
#include "protocol/json.h"
#include "test_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

// The page's side of the sealing, written apart from Zuvo's.
QByteArray pageSeal(const QByteArray &key, quint8 kind, const QByteArray &payload) {
    const QByteArray plain = char(kind) + payload;
    QByteArray body(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(body.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.constData()),
                          plain.size(), out, reinterpret_cast<const unsigned char *>(key.constData()));
    return body;
}

std::optional<QByteArray> pageOpen(const QByteArray &key, const QByteArray &body, quint8 kind) {
    if (body.size() < qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 1)) return std::nullopt;
    const auto *in = reinterpret_cast<const unsigned char *>(body.constData());
    QByteArray plain(body.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                   body.size() - crypto_secretbox_NONCEBYTES, in,
                                   reinterpret_cast<const unsigned char *>(key.constData())) != 0 ||
        quint8(plain[0]) != kind)
        return std::nullopt;
    return plain.mid(1);
}

struct Reply {
    int status = 0; // 0: no answer, the connection ended
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const {
        for (const auto &[k, v] : headers) {
            if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
        }
        return {};
    }
};

// A connection from a loopback address of choice, one request at a time.
class Client {
public:
    Client(quint16 port, const QString &from = QStringLiteral("127.0.0.1")) {
        EXPECT_TRUE(_socket.bind(QHostAddress(from)));
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _got += _socket.readAll(); });
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] { _ended = true; });
        QObject::connect(&_socket, &QTcpSocket::errorOccurred, [this] { _ended = true; });
        _socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Writes the pieces one after another, the event loop running between them, and reads the
    // answer.
    Reply request(const QList<QByteArray> &pieces) {
        for (const QByteArray &piece : pieces) {
            if (!waitFor([this] { return _socket.state() == QAbstractSocket::ConnectedState || _ended; }, 30s,
                         "the connection"))
                break;
            if (_ended) break;
            _socket.write(piece);
            settle();
        }
        EXPECT_TRUE(waitFor([this] { return _answerLength() >= 0 || _ended; }, 30s, "an answer"));
        Reply reply;
        const qsizetype length = _answerLength();
        const qsizetype end = _got.indexOf("\r\n\r\n");
        if (length < 0 || end < 0) return reply;
        const QList<QByteArray> lines = _got.left(end).split('\n');
        reply.status = lines[0].split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            reply.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        reply.body = _got.mid(end + 4, length - end - 4);
        _got.remove(0, length);
        return reply;
    }
    Reply request(const QByteArray &raw) { return request(QList<QByteArray>{raw}); }

private:
    // The first answer's length in what came, or -1 before it is all there.
    qsizetype _answerLength() const {
        const qsizetype end = _got.indexOf("\r\n\r\n");
        if (end < 0) return -1;
        const QByteArray head = _got.left(end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        return _got.size() >= end + 4 + length ? end + 4 + length : -1;
    }

    QTcpSocket _socket;
    QByteArray _got;
    bool _ended = false;
};

// One request on a connection of its own; status 0 when the connection ended without an answer.
Reply exchange(quint16 port, const QByteArray &raw, const QString &from = QStringLiteral("127.0.0.1")) {
    return Client(port, from).request(raw);
}

QByteArray get(const QByteArray &path) { return "GET " + path + " HTTP/1.1\r\nHost: zuvo\r\n\r\n"; }
QByteArray post(const QByteArray &path, const QByteArray &body) {
    return "POST " + path + " HTTP/1.1\r\nHost: zuvo\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

class WebShareSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        ASSERT_TRUE(dir.isValid());
    }

    // Starts a session on loopback and reads its address: port, token and key.
    void start(std::function<void(WebShareSession::Options &)> adjust = {}) {
        WebShareSession::Options options;
        options.addresses = {QHostAddress::LocalHost};
        options.port = 0;
        options.deviceName = QStringLiteral("Studio Linux");
        if (adjust) adjust(options);
        session = std::make_unique<WebShareSession>(options);
        const std::optional<QString> failure = session->start();
        ASSERT_FALSE(failure) << failure->toStdString();
        ASSERT_TRUE(session->isRunning());
        const QUrl url(session->pageUrls().value(0));
        port = quint16(url.port());
        token = url.path().mid(1).chopped(1).toLatin1();
        key = QByteArray::fromBase64(url.fragment().toLatin1(), QByteArray::Base64UrlEncoding);
        ASSERT_EQ(token.size(), 22);
        ASSERT_EQ(url.fragment().size(), 43);
        ASSERT_EQ(key.size(), 32);
    }

    // Files offered as the screen offers them: listed, each recorded as the file it is.
    void offer(const QList<QPair<QString, QByteArray>> &files) {
        QStringList paths;
        for (const auto &[name, bytes] : files) paths.append(writeFile(dir.filePath(name), bytes));
        session->offer(listForSending(chosenPaths(paths)).files);
    }

    QByteArray at(const QByteArray &rest) const { return '/' + token + '/' + rest; }

    Reply call(const Json &message, const QString &from = QStringLiteral("127.0.0.1")) {
        return exchange(port, post(at("api"), pageSeal(key, 0x01, jsonBytes(message))), from);
    }
    Json answerOf(const Reply &reply) const {
        EXPECT_EQ(reply.status, 200);
        const auto plain = pageOpen(key, reply.body, 0x02);
        EXPECT_TRUE(plain);
        return plain ? parseJsonUtf8(*plain) : Json();
    }
    // The chunk's bytes, checked against its header.
    std::optional<QByteArray> chunk(quint32 file, quint32 index) {
        const Reply reply =
            exchange(port, get(at("down/" + QByteArray::number(file) + '/' + QByteArray::number(index))));
        if (reply.status != 200) return std::nullopt;
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
        const auto plain = pageOpen(key, reply.body, 0x04);
        if (!plain || plain->size() < 8) return std::nullopt;
        EXPECT_EQ(qFromBigEndian<quint32>(plain->constData()), file);
        EXPECT_EQ(qFromBigEndian<quint32>(plain->constData() + 4), index);
        return plain->mid(8);
    }

    QTemporaryDir dir;
    std::unique_ptr<WebShareSession> session;
    quint16 port = 0;
    QByteArray token, key;
};

TEST_F(WebShareSessionTest, HelloListsTheOfferedFilesAndTheStaticFilesAreServed) {
    start();
    offer({{"a.jpg", QByteArray(123, 'a')}, {"notes", "hello"}});
    ASSERT_EQ(session->offered().size(), 2u);

    const Reply reply = call({{"op", "hello"}, {"browser", "Chrome 120 on Android"}});
    EXPECT_EQ(reply.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
              "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    const Json answer = answerOf(reply);
    EXPECT_EQ(answer["device"], "Studio Linux");
    EXPECT_EQ(answer["chunk"], 1048576);
    const Json expected = Json::parse(R"([{"id":0,"name":"a.jpg","size":123,"type":"image/jpeg"},
                                         {"id":1,"name":"notes","size":5,"type":"application/octet-stream"}])");
    EXPECT_EQ(answer["files"], expected);
    ASSERT_EQ(session->visitors().size(), 1u);
    EXPECT_EQ(session->visitors()[0].browser, "Chrome 120 on Android");

    // Ids stay with their files.
    session->withdraw(0);
    EXPECT_EQ(answerOf(call({{"op", "files"}}))["files"], Json::array({expected[1]}));

    struct Static {
        QByteArray rest;
        QByteArray type;
        QString source;
    };
    for (const Static &s :
         {Static{"", "text/html; charset=utf-8", QStringLiteral(ZUVO_WEB_DIR "/index.html")},
          Static{"page.js", "text/javascript; charset=utf-8", QStringLiteral(ZUVO_WEB_DIR "/page.js")},
          Static{"page.css", "text/css; charset=utf-8", QStringLiteral(ZUVO_WEB_DIR "/page.css")},
          Static{"nacl.js", "text/javascript; charset=utf-8",
                 QStringLiteral("/usr/share/nodejs/tweetnacl/nacl-fast.min.js")}}) {
        const Reply page = exchange(port, get(at(s.rest)));
        EXPECT_EQ(page.status, 200) << s.rest.constData();
        EXPECT_EQ(page.header("Content-Type"), s.type);
        EXPECT_EQ(page.header("Cache-Control"), "no-store");
        EXPECT_EQ(page.body, readFile(s.source)) << s.rest.constData();
    }
}

TEST_F(WebShareSessionTest, AThreeChunkFileDownloadsByteForByte) {
    start();
    const QByteArray bytes = crypto::randomBytes(2 * web::kChunkBytes + 12'345);
    offer({{"video.mp4", bytes}});
    QByteArray joined;
    for (quint32 index = 0; index < 3; ++index) {
        const auto part = chunk(0, index);
        ASSERT_TRUE(part) << "chunk " << index;
        joined += *part;
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_FALSE(chunk(0, 3)) << "past the end";
}

TEST_F(WebShareSessionTest, OneConnectionCarriesRequestAfterRequestHoweverTheyArrive) {
    start();
    const QByteArray bytes = crypto::randomBytes(web::kChunkBytes + 7);
    offer({{"a.bin", bytes}});
    Client client(port);
    const QByteArray hello = post(at("api"), pageSeal(key, 0x01, R"({"op":"hello","browser":"Firefox"})"));
    // Cut inside the head, at its end and inside the body.
    const qsizetype headEnd = hello.indexOf("\r\n\r\n");
    EXPECT_EQ(answerOf(client.request({hello.left(10), hello.mid(10, headEnd + 4 - 10), hello.mid(headEnd + 4, 5),
                                       hello.mid(headEnd + 9)}))["files"]
                  .size(),
              1u);
    for (int index : {0, 1, 0}) {
        const Reply reply = client.request(get(at("down/0/" + QByteArray::number(index))));
        const auto plain = pageOpen(key, reply.body, 0x04);
        ASSERT_TRUE(plain) << index;
        EXPECT_EQ(plain->mid(8), bytes.mid(index * web::kChunkBytes, web::kChunkBytes)) << index;
    }
    // A body just within the bound, sent in pieces, is read as one body.
    const QByteArray padded = R"({"op":"files","pad":")" + QByteArray(web::kMaxJsonBody - 100, 'p') + "\"}";
    const QByteArray big = post(at("api"), pageSeal(key, 0x01, padded));
    ASSERT_LE(big.size() - big.indexOf("\r\n\r\n") - 4, web::kMaxJsonBody);
    EXPECT_EQ(
        client
            .request({big.left(big.size() / 3), big.mid(big.size() / 3, big.size() / 3), big.mid(2 * (big.size() / 3))})
            .status,
        200);
    EXPECT_EQ(client.request(get(at("page.css"))).status, 200);
}

TEST_F(WebShareSessionTest, HostileRequestsGetTheirRefusalAndChangeNothing) {
    start();
    offer({{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
    session->withdraw(2); // id 2
    const QByteArray replayed = pageSeal(key, 0x01, R"({"op":"files"})");
    ASSERT_EQ(exchange(port, post(at("api"), replayed)).status, 200);

    const QByteArray otherToken =
        crypto::randomBytes(16).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    auto sealedJson = [&](const QByteArray &json) { return post(at("api"), pageSeal(key, 0x01, json)); };
    QByteArray deep = R"({"op":"files","x":)" + QByteArray(20, '[') + QByteArray(20, ']') + "}";
    struct Case {
        const char *what;
        QByteArray request;
        int status;
    };
    const std::vector<Case> cases = {
        {"wrong token", get('/' + otherToken + '/'), 404},
        {"wrong token, api", post('/' + otherToken + "/api", pageSeal(key, 0x01, R"({"op":"hello"})")), 404},
        {"token without its slash", get('/' + token), 404},
        {"no path", get("/"), 404},
        {"forged box", post(at("api"), crypto::randomBytes(200)), 400},
        {"too short for a box", post(at("api"), crypto::randomBytes(40)), 400},
        {"wrong key", post(at("api"), pageSeal(crypto::randomBytes(32), 0x01, R"({"op":"hello"})")), 400},
        {"replayed request", post(at("api"), replayed), 400},
        {"kind of a response", post(at("api"), pageSeal(key, 0x02, R"({"op":"hello"})")), 400},
        {"kind of an upload chunk", post(at("api"), pageSeal(key, 0x03, R"({"op":"hello"})")), 400},
        {"unknown op", sealedJson(R"({"op":"delete"})"), 400},
        {"no op", sealedJson(R"({"browser":"x"})"), 400},
        {"not an object", sealedJson(R"(["hello"])"), 400},
        {"not JSON", sealedJson("op=hello"), 400},
        {"not UTF-8", sealedJson("{\"op\":\"hello\",\"browser\":\"\xff\"}"), 400},
        {"nested too deep", sealedJson(deep), 400},
        {"browser too long", sealedJson(R"({"op":"hello","browser":")" + QByteArray(201, 'b') + "\"}"), 400},
        {"chunk past the end", get(at("down/0/1")), 404},
        {"withdrawn file", get(at("down/2/0")), 404},
        {"never offered", get(at("down/7/0")), 404},
        {"index with a leading zero", get(at("down/0/00")), 404},
        {"index beyond 32 bits", get(at("down/0/4294967296")), 404},
        {"negative index", get(at("down/0/-1")), 404},
        {"climbing path", get(at("down/../a.txt")), 404},
        {"api by GET", get(at("api")), 404},
        {"JSON body over 64 KiB", post(at("api"), QByteArray(web::kMaxJsonBody + 1, 'x')), 413},
        {"body declared huge, never sent",
         "POST " + at("api") + " HTTP/1.1\r\nHost: zuvo\r\nContent-Length: 10000000000\r\n\r\n", 413},
        {"upload body over a chunk",
         "PUT " + at("up/0/0/0") +
             " HTTP/1.1\r\nHost: zuvo\r\nContent-Length: " + QByteArray::number(web::kMaxChunkBody + 1) + "\r\n\r\n",
         413},
        {"chunked body",
         "POST " + at("api") + " HTTP/1.1\r\nHost: zuvo\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         411},
        {"two lengths", "POST " + at("api") + " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400},
        {"head over 16 KiB", "GET " + at("") + " HTTP/1.1\r\nX-Pad: " + QByteArray(20'000, 'p') + "\r\n\r\n", 431},
    };
    for (const Case &c : cases) {
        const Reply reply = exchange(port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_TRUE(reply.body.isEmpty()) << c.what;
        if (c.status == 404 && QByteArray(c.what).startsWith("wrong token")) {
            EXPECT_TRUE(reply.header("Content-Security-Policy").isEmpty()) << c.what;
            EXPECT_EQ(reply.headers.size(), 1) << c.what << ": only its length";
        }
    }
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(session->offered().size(), 3u - 1u);
    EXPECT_EQ(session->visitors().size(), 1u);
    EXPECT_EQ(answerOf(call({{"op", "files"}}))["files"].size(), 2u);
    EXPECT_EQ(chunk(1, 0).value_or("<refused>"), "bravo");
}

TEST_F(WebShareSessionTest, AFileReplacedSinceItWasOfferedIsNotServed) {
    start();
    offer({{"a.txt", "alpha"}});
    const QString path = dir.filePath("a.txt");
    // Another file moved into its place (made beside it first, so that it is surely another).
    writeFile(dir.filePath("new"), "alpha");
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(dir.filePath("new"), path));
    EXPECT_FALSE(chunk(0, 0));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), path));
    writeFile(dir.filePath("elsewhere"), "alpha");
    EXPECT_FALSE(chunk(0, 0)) << "a link in its place";
}

TEST_F(WebShareSessionTest, GuessingIsRateBoundAndCannotTellTheRightToken) {
    start([](WebShareSession::Options &o) {
        o.wrongPathBurst = 3;
        o.wrongPathRate = 1e-6;
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port, get("/guess/")).status, 404) << i;
    EXPECT_EQ(exchange(port, get("/guess/")).status, 429);
    EXPECT_EQ(exchange(port, get(at(""))).status, 429) << "the right token looks the same";
    // Another address is not bound by it.
    EXPECT_EQ(exchange(port, get(at("")), QStringLiteral("127.0.0.2")).status, 200);
}

TEST_F(WebShareSessionTest, AFifthVisitorIsTurnedAway) {
    start();
    for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(
            call({{"op", "hello"}, {"browser", "phone " + std::to_string(i)}}, QStringLiteral("127.0.0.%1").arg(i))
                .status,
            200);
    }
    EXPECT_EQ(call({{"op", "hello"}}, QStringLiteral("127.0.0.6")).status, 503);
    EXPECT_EQ(exchange(port, get(at("")), QStringLiteral("127.0.0.6")).status, 503);
    EXPECT_EQ(call({{"op", "files"}}, QStringLiteral("127.0.0.3")).status, 200);
    EXPECT_EQ(session->visitors().size(), 4u);
}

TEST_F(WebShareSessionTest, ConnectionsOfOneAddressAreBounded) {
    start();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < web::kMaxConnectionsPerAddress; ++i) {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_EQ(held.back()->request(get(at(""))).status, 200) << i;
    }
    EXPECT_EQ(exchange(port, get(at(""))).status, 0) << "one more";
    EXPECT_EQ(exchange(port, get(at("")), QStringLiteral("127.0.0.2")).status, 200) << "another address";
    held.pop_back();
    EXPECT_TRUE(waitFor([&] { return exchange(port, get(at(""))).status == 200; }, 30s, "room again"));
}

TEST_F(WebShareSessionTest, StopClosesThePortAndANewSessionHasANewAddress) {
    start();
    offer({{"a.txt", "alpha"}});
    const QString firstUrl = session->pageUrls().value(0);
    const QByteArray firstToken = token, firstKey = key;
    Client open(port);
    ASSERT_EQ(open.request(get(at(""))).status, 200);
    session->stop();
    EXPECT_EQ(open.request(get(at(""))).status, 0) << "connections open then are closed";
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(session->pageUrls().isEmpty());
    EXPECT_TRUE(session->offered().empty());
    EXPECT_EQ(exchange(port, get(at(""))).status, 0) << "the port refuses connections";

    start();
    EXPECT_NE(token, firstToken);
    EXPECT_NE(key, firstKey);
    EXPECT_NE(session->pageUrls().value(0), firstUrl);
    EXPECT_EQ(exchange(port, get('/' + firstToken + '/')).status, 404);
}

TEST_F(WebShareSessionTest, WithoutAVisitTheSessionEndsByItself) {
    start([](WebShareSession::Options &o) { o.idleLimit = 200ms; });
    QSignalSpy ended(session.get(), &WebShareSession::ended);
    ASSERT_TRUE(waitFor([&] { return ended.count() == 1; }, 30s, "the session's end"));
    EXPECT_FALSE(session->isRunning());
    EXPECT_EQ(exchange(port, get(at(""))).status, 0);
}

TEST(WebSealNonces, AdmitsEachNonceOnceAndNothingWhenFull) {
    SeenNonces seen(2);
    const QByteArray a = crypto::randomBytes(24), b = crypto::randomBytes(24), c = crypto::randomBytes(24);
    auto admit = [&](const QByteArray &n) {
        return seen.admit(reinterpret_cast<const unsigned char *>(n.constData()));
    };
    EXPECT_TRUE(admit(a));
    EXPECT_FALSE(admit(a));
    EXPECT_TRUE(admit(b));
    EXPECT_FALSE(admit(c)) << "full";
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
