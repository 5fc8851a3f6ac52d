// The browser page's server over real loopback sockets, against a small page written here that
// seals with libsodium the way the page's script does with tweetnacl: the listing, a download,
// hostile requests, the bounds, and the session's end.
#include "app/services/send_listing.h"
#include "app/services/web_seal.h"
#include "app/services/web_share_protocol.h"
#include "app/services/web_share_session.h"
#include "app/services/keep_awake.h"
#include "protocol/crypto.h"
#include "protocol/json.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/socket.h>

#include <functional>
#include <map>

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
    // Writes bytes once connected, without waiting for an answer.
    void send(const QByteArray &bytes) {
        waitFor([this] { return _socket.state() == QAbstractSocket::ConnectedState || _ended; }, 30s, "the connection");
        _socket.write(bytes);
        settle();
    }
    bool ended() const { return _ended; }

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
    EXPECT_EQ(answer["downChunk"], web::kDownloadChunkBytes);
    EXPECT_FALSE(answer.contains("text")) << "none offered";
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

TEST_F(WebShareSessionTest, AThreeChunkFileDownloadsByteForByteAndIsThenASentFile) {
    start();
    const QByteArray bytes = crypto::randomBytes(2 * web::kDownloadChunkBytes + 12'345);
    offer({{"video.mp4", bytes}});
    QStringList sent;
    QObject::connect(session.get(), &WebShareSession::sentToBrowser,
                     [&](const QString &to, const QString &name, qint64 size) {
                         sent << QStringLiteral("%1 %2 to %3").arg(name).arg(size).arg(to);
                     });
    QByteArray joined;
    // Out of order and one twice: the file is sent once every chunk went.
    for (quint32 index : {2, 0, 0}) {
        const auto part = chunk(0, index);
        ASSERT_TRUE(part) << "chunk " << index;
        joined = index == 2 ? *part : joined;
    }
    EXPECT_TRUE(sent.isEmpty()) << "a chunk is still to come";
    const auto middle = chunk(0, 1);
    ASSERT_TRUE(middle);
    EXPECT_EQ(*chunk(0, 0) + *middle + joined, bytes);
    EXPECT_EQ(sent, QStringList{QStringLiteral("video.mp4 %1 to Browser on 127.0.0.1").arg(bytes.size())});
    EXPECT_FALSE(chunk(0, 3)) << "past the end";
}

TEST_F(WebShareSessionTest, AnEmptyFileIsOneChunkOfNoBytes) {
    start();
    offer({{"empty.txt", {}}});
    QStringList sent;
    QObject::connect(session.get(), &WebShareSession::sentToBrowser,
                     [&](const QString &to, const QString &name, qint64 size) {
                         sent << QStringLiteral("%1 %2 to %3").arg(name).arg(size).arg(to);
                     });
    const auto part = chunk(0, 0);
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->isEmpty());
    EXPECT_EQ(sent, QStringList{QStringLiteral("empty.txt 0 to Browser on 127.0.0.1")});
    EXPECT_FALSE(chunk(0, 1)) << "past the end";
}

// A browser fetching offered files keeps the machine awake; asking for what is not offered does
// not, and the session's end lets go.
TEST_F(WebShareSessionTest, FetchingKeepsTheMachineAwakeUntilTheSessionStops) {
    start();
    KeepAwake awake(false);
    awake.follow(session.get());
    offer({{"video.mp4", crypto::randomBytes(web::kChunkBytes + 10)}});
    EXPECT_FALSE(chunk(7, 0)) << "never offered";
    EXPECT_EQ(session->fetchingTo(), QString());
    EXPECT_EQ(awake.reason(), QString());
    ASSERT_TRUE(chunk(0, 0));
    EXPECT_EQ(session->fetchingTo(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(awake.reason(), QStringLiteral("Sending files to a browser on 127.0.0.1"));
    session->stop();
    EXPECT_EQ(session->fetchingTo(), QString());
    EXPECT_EQ(awake.reason(), QString());
}

TEST_F(WebShareSessionTest, AnOfferedTextIsListedWithTheFilesUntilStop) {
    start();
    EXPECT_FALSE(answerOf(call({{"op", "files"}})).contains("text"));
    session->offerText(QStringLiteral("Door code 4711\n<b>café</b>"));
    EXPECT_EQ(answerOf(call({{"op", "hello"}}))["text"], "Door code 4711\n<b>café</b>");
    EXPECT_EQ(answerOf(call({{"op", "files"}}))["text"], "Door code 4711\n<b>café</b>");
    // Longer than the page takes: cut on a character.
    session->offerText(QString(web::kMaxUploadTextBytes / 2, QChar(0xe9)) + QStringLiteral("more"));
    EXPECT_EQ(session->offeredText().toUtf8().size(), web::kMaxUploadTextBytes);
    session->offerText({});
    EXPECT_FALSE(answerOf(call({{"op", "files"}})).contains("text"));
    session->offerText(QStringLiteral("kept?"));
    session->stop();
    EXPECT_TRUE(session->offeredText().isEmpty());
}

TEST_F(WebShareSessionTest, OneConnectionCarriesRequestAfterRequestHoweverTheyArrive) {
    start();
    const QByteArray bytes = crypto::randomBytes(web::kDownloadChunkBytes + 7);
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
        EXPECT_EQ(plain->mid(8), bytes.mid(index * web::kDownloadChunkBytes, web::kDownloadChunkBytes)) << index;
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

// Connections that died without a word (a phone's Wi-Fi gone mid-upload) do not keep it out once
// it is back: at the bound, its connection silent the longest makes way for the new one.
TEST_F(WebShareSessionTest, AtTheBoundTheLongestSilentConnectionMakesWay) {
    start([](WebShareSession::Options &o) { o.closeSilentAfter = 300ms; });
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < web::kMaxConnectionsPerAddress; ++i) {
        held.push_back(std::make_unique<Client>(port));
        // Half a request: the answer never comes, as on a connection cut mid-upload.
        held.back()->send("PUT " + at("up/0/0/0") + " HTTP/1.1\r\nHost: zuvo\r\nContent-Length: 9000\r\n\r\nxx");
    }
    EXPECT_EQ(exchange(port, get(at(""))).status, 0) << "every connection was heard from just now";
    QTest::qWait(400);
    held[5]->send("x"); // still talking
    EXPECT_EQ(exchange(port, get(at(""))).status, 200) << "the first one made way";
    EXPECT_TRUE(waitFor([&] { return held[0]->ended(); }, 5s, "the first connection closed"));
    EXPECT_EQ(exchange(port, get(at(""))).status, 200) << "then the second";
    EXPECT_TRUE(waitFor([&] { return held[1]->ended(); }, 5s, "the second connection closed"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port, get(at(""))).status, 200) << i;
    EXPECT_FALSE(held[5]->ended()) << "the one still talking stays";
}

// A connection reset mid-request (a Wi-Fi cut, a proxy giving up) frees its place at once: a
// browser that lost a few rounds of connections can still connect.
TEST_F(WebShareSessionTest, ConnectionsResetMidRequestFreeTheirPlace) {
    start();
    offer({{"video.mp4", crypto::randomBytes(2 * web::kDownloadChunkBytes)}});
    const QByteArray halfPut = "PUT " + at("up/0/0/0") + " HTTP/1.1\r\nHost: zuvo\r\nContent-Length: 100000\r\n\r\n" +
                               QByteArray(5000, 'x');
    const QByteArray halfHead = "GET " + at("") + " HTTP/1.1\r\nHo";
    const QByteArray wholeGet = get(at("down/0/1"));
    for (const QByteArray &sent : {halfPut, halfHead, wholeGet}) {
        for (int i = 0; i < web::kMaxConnectionsPerAddress + 2; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(socket.waitForConnected(10'000));
            socket.write(sent);
            ASSERT_TRUE(socket.waitForBytesWritten(10'000));
            settle();
            // Closed with a reset: no lingering, no goodbye.
            const linger hard{1, 0};
            ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            socket.abort();
        }
        EXPECT_TRUE(waitFor([&] { return exchange(port, get(at(""))).status == 200; }, 5s, "a free place"))
            << sent.left(20).toStdString();
    }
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

// --- Uploads ---

// Every file under folder, hidden ones too, by its path below it, with its bytes.
std::map<QString, QByteArray> filesUnder(const QString &folder) {
    std::map<QString, QByteArray> found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found[QDir(folder).relativeFilePath(path)] = readFile(path);
    }
    return found;
}

Json uploadEntry(const std::string &name, qint64 size, const std::string &path = {}) {
    Json entry{{"name", name}, {"size", size}};
    if (!path.empty()) entry["path"] = path;
    return entry;
}

class WebUploadTest : public WebShareSessionTest {
protected:
    void startUploads(std::function<void(WebShareSession::Options &)> adjust = {}) {
        ASSERT_TRUE(received.isValid());
        start([&](WebShareSession::Options &o) {
            o.receiveRoot = received.path();
            if (adjust) adjust(o);
        });
        QObject::connect(session.get(), &WebShareSession::incomingRequest,
                         [this](std::shared_ptr<IncomingRequest> r) { requests.push_back(std::move(r)); });
        QObject::connect(session.get(), &WebShareSession::incomingTransfer,
                         [this](std::shared_ptr<IncomingTransfer> t) { transfers.push_back(std::move(t)); });
        QObject::connect(session.get(), &WebShareSession::textReceived,
                         [this](const QString &from, const QString &text) { texts.append({from, text}); });
    }

    // The offer's number, or none when it was refused (its status in lastStatus).
    std::optional<quint32> offerFiles(const Json &files, std::optional<std::string> text = std::nullopt,
                                      const QString &from = QStringLiteral("127.0.0.1")) {
        Json message{{"op", "offer"}, {"files", files}};
        if (text) message["text"] = *text;
        const Reply reply = call(message, from);
        lastStatus = reply.status;
        if (reply.status != 200) return std::nullopt;
        return answerOf(reply)["offer"].get<quint32>();
    }
    // The next request shown, once it is.
    std::shared_ptr<IncomingRequest> shown(size_t count = 1) {
        EXPECT_TRUE(waitFor([&] { return requests.size() >= count; }, 30s, "the offer shown"));
        return requests.size() >= count ? requests[count - 1] : nullptr;
    }
    Json status(quint32 offer, const QString &from = QStringLiteral("127.0.0.1")) {
        return answerOf(call({{"op", "status"}, {"offer", offer}}, from));
    }
    bool reaches(quint32 offer, const char *state) {
        return waitFor([&] { return status(offer)["state"] == state; }, 30s, state);
    }

    static QByteArray chunkHeader(quint32 offer, quint32 file, quint32 index) {
        QByteArray header(12, Qt::Uninitialized);
        qToBigEndian<quint32>(offer, header.data());
        qToBigEndian<quint32>(file, header.data() + 4);
        qToBigEndian<quint32>(index, header.data() + 8);
        return header;
    }
    QByteArray putRequest(quint32 offer, quint32 file, quint32 index, const QByteArray &bytes) {
        return putSealed(offer, file, index, pageSeal(key, 0x03, chunkHeader(offer, file, index) + bytes));
    }
    QByteArray putSealed(quint32 offer, quint32 file, quint32 index, const QByteArray &body) {
        return "PUT " + at("up/" + QByteArray::number(offer) + '/' + QByteArray::number(file) + '/' +
                           QByteArray::number(index)) +
               " HTTP/1.1\r\nHost: zuvo\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    // The next chunk wanted after this one, or -status when refused.
    qint64 put(quint32 offer, quint32 file, quint32 index, const QByteArray &bytes) {
        const Reply reply = exchange(port, putRequest(offer, file, index, bytes));
        if (reply.status != 200) return -reply.status;
        const auto plain = pageOpen(key, reply.body, 0x02);
        EXPECT_TRUE(plain);
        return plain ? parseJsonUtf8(*plain)["next"].get<qint64>() : -1;
    }
    // Sends a file's chunks from first on.
    void sendFile(quint32 offer, quint32 file, const QByteArray &bytes, quint32 first = 0) {
        const quint32 chunks = quint32((bytes.size() + web::kChunkBytes - 1) / web::kChunkBytes);
        for (quint32 i = first; i < chunks; ++i)
            ASSERT_EQ(put(offer, file, i, bytes.mid(i * web::kChunkBytes, web::kChunkBytes)), i + 1) << i;
    }

    QTemporaryDir received;
    std::vector<std::shared_ptr<IncomingRequest>> requests;
    std::vector<std::shared_ptr<IncomingTransfer>> transfers;
    QList<QPair<QString, QString>> texts;
    int lastStatus = 0;
};

TEST_F(WebUploadTest, TwoFilesAndATextArriveInTheirKindsFolders) {
    startUploads();
    ASSERT_EQ(call({{"op", "hello"}, {"browser", "Firefox on Android"}}).status, 200);
    const QByteArray clip = crypto::randomBytes(2 * web::kChunkBytes + 4321);
    const auto offer =
        offerFiles(Json::array({uploadEntry("clip.mp4", clip.size()), uploadEntry("notes.txt", 0)}), "hi there");
    ASSERT_TRUE(offer);
    EXPECT_EQ(status(*offer)["state"], "waiting");
    EXPECT_EQ(put(*offer, 0, 0, clip.left(web::kChunkBytes)), -409) << "before the answer";

    const auto request = shown();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->manifest().senderName(), "Browser on 127.0.0.1");
    EXPECT_EQ(request->browser(), "Firefox on Android");
    EXPECT_EQ(request->text(), "hi there");
    EXPECT_TRUE(request->fingerprint().isEmpty());
    EXPECT_TRUE(request->publicKey().isEmpty()) << "never trusted";
    EXPECT_EQ(request->fileCount(), 2);
    EXPECT_EQ(request->totalSize(), clip.size());
    request->accept();

    ASSERT_TRUE(waitFor([&] { return texts.size() == 1 && transfers.size() == 1; }, 30s, "the text and the transfer"));
    EXPECT_EQ(texts[0], (QPair<QString, QString>{"Browser on 127.0.0.1", "hi there"}));
    const Json accepted = status(*offer);
    EXPECT_EQ(accepted["state"], "accepted");
    EXPECT_EQ(accepted["files"], Json::parse(R"([{"next":0},{"next":0}])"));
    EXPECT_TRUE(filesUnder(received.path()).empty()) << "nothing named before it is all in";

    ASSERT_EQ(put(*offer, 0, 0, clip.left(web::kChunkBytes)), 1);
    ASSERT_EQ(put(*offer, 0, 1, clip.mid(web::kChunkBytes, web::kChunkBytes)), 2);
    EXPECT_EQ(put(*offer, 0, 0, clip.left(web::kChunkBytes)), 2) << "a resend changes nothing";
    EXPECT_EQ(transfers[0]->bytesReceived(), 2 * web::kChunkBytes);
    ASSERT_EQ(put(*offer, 0, 2, clip.mid(2 * web::kChunkBytes)), 3);
    ASSERT_TRUE(reaches(*offer, "done"));
    EXPECT_EQ(status(*offer)["files"], Json::parse(R"([{"next":3},{"next":0}])"));
    const std::map<QString, QByteArray> expected{{"Videos/clip.mp4", clip}, {"Documents/notes.txt", {}}};
    EXPECT_EQ(filesUnder(received.path()), expected);

    const std::shared_ptr<IncomingTransfer> &transfer = transfers[0];
    ASSERT_TRUE(waitFor([&] { return transfer->done(); }, 30s, "the transfer's end"));
    EXPECT_EQ(transfer->outcome(), TransferOutcome::completed);
    EXPECT_EQ(transfer->senderName(), "Browser on 127.0.0.1");
    EXPECT_EQ(transfer->bytesReceived(), clip.size());
    EXPECT_EQ(transfer->savedPaths(), (QStringList{received.filePath("Videos/clip.mp4"),
                                                   received.filePath("Documents/notes.txt")}));
    EXPECT_EQ(put(*offer, 0, 2, clip.mid(2 * web::kChunkBytes)), -409) << "once done";
    EXPECT_FALSE(offerFiles(Json::array(), std::nullopt)) << "neither files nor a text";
    EXPECT_EQ(lastStatus, 400);
    EXPECT_TRUE(offerFiles(Json::array(), "another") ) << "a new offer once the last ended";
}

TEST_F(WebUploadTest, FilesWithAFolderLandInThatFolderUnderAFreeName) {
    startUploads();
    ASSERT_TRUE(QDir(received.path()).mkpath("Trip"));
    const auto offer = offerFiles(Json::array({uploadEntry("a.jpg", 5, "Trip/day 1"), uploadEntry("b.jpg", 3, "Trip"),
                                               uploadEntry("c.jpg", 4, "")}));
    ASSERT_TRUE(offer);
    EXPECT_EQ(shown()->onlyFolder(), std::nullopt) << "c.jpg has none";
    requests[0]->accept();
    ASSERT_TRUE(reaches(*offer, "accepted"));
    sendFile(*offer, 0, "alpha");
    sendFile(*offer, 1, "bra");
    sendFile(*offer, 2, "char");
    ASSERT_TRUE(reaches(*offer, "done"));
    const std::map<QString, QByteArray> expected{
        {"Trip (1)/day 1/a.jpg", "alpha"}, {"Trip (1)/b.jpg", "bra"}, {"Photos/c.jpg", "char"}};
    EXPECT_EQ(filesUnder(received.path()), expected);
}

TEST_F(WebUploadTest, ARefusedOfferWritesNothing) {
    startUploads();
    const auto offer = offerFiles(Json::array({uploadEntry("a.jpg", 5, "Trip")}), "text too");
    ASSERT_TRUE(offer);
    shown()->reject();
    ASSERT_TRUE(reaches(*offer, "refused"));
    EXPECT_EQ(put(*offer, 0, 0, "alpha"), -409);
    EXPECT_TRUE(texts.isEmpty()) << "a refused offer's text is not delivered";
    EXPECT_TRUE(transfers.empty());
    EXPECT_TRUE(QDir(received.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(WebUploadTest, HostileUploadsGetTheirRefusalAndWriteNothing) {
    startUploads();
    const QByteArray big = crypto::randomBytes(2 * web::kChunkBytes + 10);
    const auto offer = offerFiles(Json::array({uploadEntry("big.bin", big.size()), uploadEntry("small.bin", 3)}));
    ASSERT_TRUE(offer);
    shown()->accept();
    ASSERT_TRUE(reaches(*offer, "accepted"));
    const QByteArray first = putRequest(*offer, 0, 0, big.left(web::kChunkBytes));
    ASSERT_EQ(exchange(port, first).status, 200);
    // Another visitor's offer, still waiting.
    const auto waiting = offerFiles(Json::array({uploadEntry("w.bin", 3)}), std::nullopt, "127.0.0.2");
    ASSERT_TRUE(waiting);

    auto offerWith = [&](const Json &files) {
        return post(at("api"), pageSeal(key, 0x01, jsonBytes(Json{{"op", "offer"}, {"files", files}})));
    };
    auto offerRaw = [&](const QByteArray &rest) {
        return post(at("api"), pageSeal(key, 0x01, R"({"op":"offer","files":[],)" + rest + '}'));
    };
    Json tooMany = Json::array();
    for (int i = 0; i <= web::kMaxOfferFiles; ++i) tooMany.push_back(uploadEntry("f" + std::to_string(i), 1));
    const QByteArray second = big.mid(web::kChunkBytes, web::kChunkBytes);
    const QString mine = QStringLiteral("127.0.0.1"), other = QStringLiteral("127.0.0.2"),
                  third = QStringLiteral("127.0.0.3");
    struct Case {
        const char *what;
        QByteArray request;
        int status;
        QString from;
    };
    const std::vector<Case> cases = {
        {"name with a slash", offerWith(Json::array({uploadEntry("a/b.jpg", 1)})), 400, third},
        {"name \"..\"", offerWith(Json::array({uploadEntry("..", 1)})), 400, third},
        {"name \".\"", offerWith(Json::array({uploadEntry(".", 1)})), 400, third},
        {"empty name", offerWith(Json::array({uploadEntry("", 1)})), 400, third},
        {"name with a control character", offerWith(Json::array({uploadEntry("a\x01.jpg", 1)})), 400, third},
        {"name with a line feed", offerWith(Json::array({uploadEntry("a\n.jpg", 1)})), 400, third},
        {"name over 255 bytes", offerWith(Json::array({uploadEntry(std::string(256, 'n'), 1)})), 400, third},
        {"folder with \"..\"", offerWith(Json::array({uploadEntry("a.jpg", 1, "Trip/../..")})), 400, third},
        {"absolute folder", offerWith(Json::array({uploadEntry("a.jpg", 1, "/etc")})), 400, third},
        {"folder over 255 characters", offerWith(Json::array({uploadEntry("a.jpg", 1, std::string(256, 'd'))})), 400,
         third},
        {"folder with a control character", offerWith(Json::array({uploadEntry("a.jpg", 1, "Trip\x7f")})), 400, third},
        {"negative size", offerWith(Json::array({uploadEntry("a.jpg", -1)})), 400, third},
        {"size over 1 TiB", offerWith(Json::array({uploadEntry("a.jpg", (qint64(1) << 40) + 1)})), 400, third},
        {"size not a number", offerWith(Json::array({Json{{"name", "a"}, {"size", "1"}}})), 400, third},
        {"over 1000 files", offerWith(tooMany), 400, third},
        {"text of 64 KiB + 1", offerRaw("\"text\":\"" + QByteArray(web::kMaxUploadTextBytes + 1, 't') + '"'), 400,
         third},
        {"text not UTF-8", offerRaw("\"text\":\"\xc3\x28\""), 400, third},
        {"text not a string", offerRaw("\"text\":7"), 400, third},
        {"neither files nor a text", offerRaw("\"text\":null"), 400, third},
        {"second offer while one runs", offerWith(Json::array({uploadEntry("a.jpg", 1)})), 409, mine},
        {"second offer while one waits", offerWith(Json::array({uploadEntry("a.jpg", 1)})), 409, other},
        {"chunk past the end", putRequest(*offer, 1, 1, "abc"), 400, mine},
        {"chunk one byte short", putRequest(*offer, 0, 1, second.chopped(1)), 400, mine},
        {"last chunk one byte long", putRequest(*offer, 1, 0, "abcd"), 400, mine},
        {"replayed PUT", first, 400, mine},
        {"header names another file",
         putSealed(*offer, 1, 0, pageSeal(key, 0x03, chunkHeader(*offer, 0, 1) + second)), 400, mine},
        {"header names another index",
         putSealed(*offer, 0, 1, pageSeal(key, 0x03, chunkHeader(*offer, 0, 0) + second)), 400, mine},
        {"header names another offer",
         putSealed(*offer, 0, 1, pageSeal(key, 0x03, chunkHeader(*waiting, 0, 1) + second)), 400, mine},
        {"no header", putSealed(*offer, 1, 0, pageSeal(key, 0x03, "abc")), 400, mine},
        {"kind of a request", putSealed(*offer, 0, 1, pageSeal(key, 0x01, chunkHeader(*offer, 0, 1) + second)), 400,
         mine},
        {"wrong key",
         putSealed(*offer, 0, 1, pageSeal(crypto::randomBytes(32), 0x03, chunkHeader(*offer, 0, 1) + second)), 400,
         mine},
        {"PUT before accept", putRequest(*waiting, 0, 0, "abc"), 409, other},
        {"PUT to another visitor's offer", putRequest(*offer, 0, 1, second), 404, other},
        {"PUT to an unknown offer", putRequest(*waiting + 5, 0, 0, "abc"), 404, mine},
        {"PUT to an unknown file", putRequest(*offer, 2, 0, "abc"), 404, mine},
        {"status of another visitor's offer",
         post(at("api"), pageSeal(key, 0x01, jsonBytes(Json{{"op", "status"}, {"offer", *offer}}))), 404, other},
        {"cancel of another visitor's offer",
         post(at("api"), pageSeal(key, 0x01, jsonBytes(Json{{"op", "cancel"}, {"offer", *offer}}))), 404, other},
    };
    for (const Case &c : cases) {
        const Reply reply = exchange(port, c.request, c.from);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_TRUE(reply.body.isEmpty()) << c.what;
    }
    EXPECT_TRUE(filesUnder(received.path()).empty());
    EXPECT_EQ(status(*offer), Json::parse(R"({"state":"accepted","files":[{"next":1},{"next":0}]})"));
    EXPECT_EQ(status(*waiting, other)["state"], "waiting");
    EXPECT_EQ(requests.size(), 2u) << "no refused offer was shown";

    // What was refused left no trace in the file.
    sendFile(*offer, 0, big, 1);
    sendFile(*offer, 1, "abc");
    ASSERT_TRUE(reaches(*offer, "done"));
    const std::map<QString, QByteArray> expected{{"Other/big.bin", big}, {"Other/small.bin", "abc"}};
    EXPECT_EQ(filesUnder(received.path()), expected);
}

TEST_F(WebUploadTest, AFileThatCannotBeSavedFailsTheUploadAndLeavesNothing) {
    startUploads();
    // Where its kind's folder would be, a file.
    writeFile(received.filePath("Other"), "in the way");
    const auto offer = offerFiles(Json::array({uploadEntry("a.bin", 3), uploadEntry("b.bin", 0)}));
    ASSERT_TRUE(offer);
    shown()->accept();
    ASSERT_TRUE(waitFor([&] { return transfers.size() == 1; }, 30s, "the transfer"));
    EXPECT_EQ(status(*offer)["state"], "accepted") << "the empty file waits for the one before it";
    EXPECT_EQ(put(*offer, 0, 0, "abc"), -500);
    const Json failed = status(*offer);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_FALSE(failed["message"].get<std::string>().empty());
    EXPECT_EQ(put(*offer, 0, 0, "abc"), -409);
    EXPECT_EQ(transfers[0]->outcome(), TransferOutcome::failed);
    EXPECT_FALSE(transfers[0]->message().isEmpty());
    EXPECT_EQ(filesUnder(received.path()), (std::map<QString, QByteArray>{{"Other", "in the way"}}));
}

TEST_F(WebUploadTest, ACutConnectionResumesFromNext) {
    startUploads();
    const QByteArray bytes = crypto::randomBytes(3 * web::kChunkBytes + 99);
    const auto offer = offerFiles(Json::array({uploadEntry("song.mp3", bytes.size())}));
    ASSERT_TRUE(offer);
    shown()->accept();
    ASSERT_TRUE(reaches(*offer, "accepted"));
    ASSERT_EQ(put(*offer, 0, 0, bytes.left(web::kChunkBytes)), 1);
    {
        // Half of the second chunk, then the connection is gone.
        const QByteArray cut = putRequest(*offer, 0, 1, bytes.mid(web::kChunkBytes, web::kChunkBytes));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(30'000));
        socket.write(cut.left(cut.size() / 2));
        ASSERT_TRUE(waitFor([&] { return socket.bytesToWrite() == 0; }, 30s, "half a chunk sent"));
        socket.abort();
    }
    EXPECT_EQ(status(*offer)["files"][0]["next"], 1);
    {
        // A whole chunk whose answer is never read.
        const QByteArray whole = putRequest(*offer, 0, 1, bytes.mid(web::kChunkBytes, web::kChunkBytes));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(30'000));
        socket.write(whole);
        ASSERT_TRUE(waitFor([&] { return status(*offer)["files"][0]["next"] == 2; }, 30s, "the chunk taken"));
        socket.abort();
    }
    const quint32 next = status(*offer)["files"][0]["next"].get<quint32>();
    sendFile(*offer, 0, bytes, next);
    ASSERT_TRUE(reaches(*offer, "done"));
    EXPECT_EQ(filesUnder(received.path()), (std::map<QString, QByteArray>{{"Audio/song.mp3", bytes}}));
}

TEST_F(WebUploadTest, ChunksWithinTheWindowAreWrittenInAnyOrder) {
    startUploads();
    constexpr quint32 W = web::kUploadChunkWindow;
    const quint32 chunks = W + 4;
    const QByteArray bytes = crypto::randomBytes((chunks - 1) * web::kChunkBytes + 777);
    const auto offer = offerFiles(Json::array({uploadEntry("data.bin", bytes.size())}));
    ASSERT_TRUE(offer);
    shown()->accept();
    ASSERT_TRUE(reaches(*offer, "accepted"));
    auto part = [&](quint32 i) { return bytes.mid(i * web::kChunkBytes, web::kChunkBytes); };
    // Garbage of a chunk's length: a refused or repeated chunk must leave no trace of it.
    auto garbage = [&](quint32 i) { return QByteArray(part(i).size(), 'x'); };
    struct Step {
        const char *what;
        quint32 index;
        bool right; // the chunk's own bytes, or garbage
        qint64 answer; // next, or -status
        quint32 next; // as the status says afterwards
    };
    const std::vector<Step> steps = {
        {"just beyond the window", W, false, -409, 0},
        {"far beyond the window", chunks - 1, false, -409, 0},
        {"inside the window, ahead", 2, true, 0, 0},
        {"the last of the window", W - 1, true, 0, 0},
        {"written before: nothing rewritten", 2, false, 0, 0},
        {"the hole below filled", 1, true, 0, 0},
        {"next: everything written in a row counts", 0, true, 3, 3},
        {"the window moved on", W + 2, true, 3, 3},
        {"below next: nothing rewritten", 1, false, 3, 3},
        {"beyond the moved window", W + 3, false, -409, 3},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(put(*offer, 0, step.index, step.right ? part(step.index) : garbage(step.index)), step.answer)
            << step.what;
        EXPECT_EQ(status(*offer)["files"][0]["next"], step.next) << step.what;
    }
    // The rest in order; the chunks written ahead are passed over.
    for (quint32 i = 3; i < W - 2; ++i) ASSERT_EQ(put(*offer, 0, i, part(i)), i + 1) << i;
    ASSERT_EQ(put(*offer, 0, W - 2, part(W - 2)), W) << "the chunk written ahead counts";
    ASSERT_EQ(put(*offer, 0, W - 1, part(W - 1)), W) << "written before";
    ASSERT_EQ(put(*offer, 0, W, part(W)), W + 1);
    ASSERT_EQ(put(*offer, 0, W + 1, part(W + 1)), W + 3);
    ASSERT_EQ(put(*offer, 0, W + 3, part(W + 3)), chunks);
    ASSERT_TRUE(reaches(*offer, "done"));
    EXPECT_EQ(filesUnder(received.path()), (std::map<QString, QByteArray>{{"Other/data.bin", bytes}}));
}

TEST_F(WebUploadTest, AHoleThenACutResumesByteForByte) {
    startUploads();
    const QByteArray bytes = crypto::randomBytes(5 * web::kChunkBytes + 5);
    const auto offer = offerFiles(Json::array({uploadEntry("hole.bin", bytes.size())}));
    ASSERT_TRUE(offer);
    shown()->accept();
    ASSERT_TRUE(reaches(*offer, "accepted"));
    auto part = [&](quint32 i) { return bytes.mid(i * web::kChunkBytes, web::kChunkBytes); };
    ASSERT_EQ(put(*offer, 0, 0, part(0)), 1);
    ASSERT_EQ(put(*offer, 0, 2, part(2)), 1);
    ASSERT_EQ(put(*offer, 0, 4, part(4)), 1);
    {
        // Half of the missing chunk, then the connection is gone.
        const QByteArray cut = putRequest(*offer, 0, 1, part(1));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(30'000));
        socket.write(cut.left(cut.size() / 2));
        ASSERT_TRUE(waitFor([&] { return socket.bytesToWrite() == 0; }, 30s, "half a chunk sent"));
        socket.abort();
    }
    const quint32 next = status(*offer)["files"][0]["next"].get<quint32>();
    EXPECT_EQ(next, 1u);
    // As the page resumes: every chunk from next on, those written ahead again too.
    const std::vector<qint64> answers = {3, 3, 5, 5, 6};
    for (quint32 i = next; i < 6; ++i) EXPECT_EQ(put(*offer, 0, i, part(i)), answers[i - 1]) << i;
    ASSERT_TRUE(reaches(*offer, "done"));
    EXPECT_EQ(filesUnder(received.path()), (std::map<QString, QByteArray>{{"Other/hole.bin", bytes}}));
}

TEST_F(WebUploadTest, ACancelFromEitherSideLeavesNothing) {
    for (const bool fromBrowser : {true, false}) {
        SCOPED_TRACE(fromBrowser ? "cancelled in the browser" : "cancelled on the computer");
        requests.clear();
        transfers.clear();
        startUploads();
        const QByteArray bytes = crypto::randomBytes(2 * web::kChunkBytes);
        const auto offer = offerFiles(Json::array({uploadEntry("a.bin", bytes.size(), "Trip/day 1")}));
        ASSERT_TRUE(offer);
        shown()->accept();
        ASSERT_TRUE(waitFor([&] { return transfers.size() == 1; }, 30s, "the transfer"));
        ASSERT_EQ(put(*offer, 0, 0, bytes.left(web::kChunkBytes)), 1);
        if (fromBrowser) {
            EXPECT_EQ(answerOf(call({{"op", "cancel"}, {"offer", *offer}}))["state"], "cancelled");
        } else {
            transfers[0]->requestCancel();
        }
        const Json ended = status(*offer);
        EXPECT_EQ(ended["state"], "cancelled");
        EXPECT_FALSE(ended["message"].get<std::string>().empty());
        EXPECT_EQ(put(*offer, 0, 1, bytes.mid(web::kChunkBytes)), -409);
        EXPECT_EQ(transfers[0]->outcome(),
                  fromBrowser ? TransferOutcome::cancelledByPeer : TransferOutcome::cancelledByUs);
        EXPECT_TRUE(transfers[0]->savedPaths().isEmpty());
        EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(received.filePath("Trip")); }, 30s,
                            "the folders made for it removed"));
        EXPECT_TRUE(filesUnder(received.path()).empty());
        // A new offer from the same browser is taken again.
        EXPECT_TRUE(offerFiles(Json::array(), "after"));
        session->stop();
    }
}

TEST_F(WebUploadTest, AnOfferNobodyAnswersIsWithdrawn) {
    enum class How { browserCancels, nobodyAnswers, sessionStops };
    for (const How how : {How::browserCancels, How::nobodyAnswers, How::sessionStops}) {
        SCOPED_TRACE(int(how));
        requests.clear();
        startUploads([&](WebShareSession::Options &o) {
            if (how == How::nobodyAnswers) o.answerLimit = 100ms;
        });
        const auto offer = offerFiles(Json::array({uploadEntry("a.jpg", 5)}), "hello");
        ASSERT_TRUE(offer);
        const auto request = shown();
        ASSERT_TRUE(request);
        if (how == How::browserCancels) {
            EXPECT_EQ(answerOf(call({{"op", "cancel"}, {"offer", *offer}}))["state"], "cancelled");
        }
        if (how == How::sessionStops) session->stop();
        EXPECT_TRUE(waitFor([&] { return request->isWithdrawn(); }, 30s, "the offer withdrawn"));
        if (how != How::sessionStops) {
            const Json ended = status(*offer);
            EXPECT_EQ(ended["state"], "cancelled");
            EXPECT_TRUE(ended.contains("message"));
        }
        request->accept(); // too late: nothing happens
        settle();
        EXPECT_TRUE(texts.isEmpty());
        EXPECT_TRUE(transfers.empty());
        EXPECT_TRUE(filesUnder(received.path()).empty());
        session.reset();
    }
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
