#include "app/services/web_share_session.h"

#include "app/platform/app_directories.h"
#include "app/platform/network_interfaces.h"
#include "app/platform/receive_store.h"
#include "app/services/outcome_text.h"
#include "app/services/receiver_service.h"
#include "app/services/sodium_aead_cipher.h"
#include "app/text/display_text.h"
#include "app/services/web_seal.h"
#include "app/services/web_share_protocol.h"
#include "protocol/chunk_source.h"
#include "protocol/crypto.h"
#include "protocol/json.h"
#include "protocol/off_loop.h"
#include "protocol/peer_names.h"

#include <QAbstractHttpServer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <openssl/crypto.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <system_error>
#include <variant>
#include <unistd.h>

namespace zuvo {

namespace {

using Clock = std::chrono::steady_clock;
using Status = QHttpServerResponder::StatusCode;

// A connection's property while its answer is made off the event loop.
constexpr char kAnswering[] = "zuvoAnswering";

void logLine(const QString &text) { std::fprintf(stderr, "[web] %s\n", qPrintable(text)); }

// An answer written straight to the connection, before Qt's server has seen the request, and the
// end of that connection.
void refuseConnection(QTcpSocket *socket, int code, const char *reason) {
    socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(code) + ' ' + reason +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Qt's server reads nothing more of it; what still comes is read and dropped, so that the
    // close does not reset the connection before the answer is read.
    QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    socket->skip(socket->bytesAvailable());
    socket->disconnectFromHost();
}

// Open connections, in all and per client address, across a session's listening sockets, each
// with when its client was last heard.
struct ConnectionBook {
    struct Entry {
        QPointer<QTcpSocket> socket;
        QString address;
        Clock::time_point heard;
    };
    int total = 0;
    QHash<QString, int> perAddress;
    std::map<const QTcpSocket *, Entry> open;

    bool admit(const QString &address) const {
        return total < web::kMaxConnections && perAddress.value(address) < web::kMaxConnectionsPerAddress;
    }
    void add(QTcpSocket *socket, const QString &address) {
        ++total;
        ++perAddress[address];
        open[socket] = Entry{socket, address, Clock::now()};
    }
    void heardFrom(const QTcpSocket *socket) {
        const auto it = open.find(socket);
        if (it != open.end()) it->second.heard = Clock::now();
    }
    void remove(const QTcpSocket *socket) {
        const auto it = open.find(socket);
        if (it == open.end()) return;
        --total;
        if (--perAddress[it->second.address] <= 0) perAddress.remove(it->second.address);
        open.erase(it);
    }
    // With the address at its bound, closes its connection silent the longest, when that one
    // has said nothing for silentFor: a connection that died without a word (Wi-Fi gone) would
    // otherwise keep its browser out until it idles away. False when none is that silent.
    bool closeSilentOf(const QString &address, std::chrono::milliseconds silentFor) {
        if (perAddress.value(address) < web::kMaxConnectionsPerAddress || total >= web::kMaxConnections) return false;
        const Entry *oldest = nullptr;
        for (const auto &[key, entry] : open) {
            if (entry.address == address && entry.socket && (!oldest || entry.heard < oldest->heard)) oldest = &entry;
        }
        if (!oldest || Clock::now() - oldest->heard < silentFor) return false;
        QTcpSocket *socket = oldest->socket;
        remove(socket);
        socket->abort();
        return true;
    }
};

// Reads the framing of every request on one connection as its bytes arrive, before Qt's server
// takes them (Qt's server keeps a whole request in memory, however large, and limits nothing):
// the head is bounded, the body's declared length must be within the cap for its method, and a
// connection silent for a while is closed.
class RequestGuard final : public QObject {
public:
    RequestGuard(QTcpSocket *socket, std::shared_ptr<ConnectionBook> book, const QString &address)
        : QObject(socket), _socket(socket), _book(std::move(book)) {
        _book->add(socket, address);
        // A closed connection leaves the book at once, whenever Qt's server deletes it.
        connect(socket, &QAbstractSocket::disconnected, this, [this] { _book->remove(_socket); });
        _idle.setSingleShot(true);
        _idle.callOnTimeout(socket, [socket] { socket->abort(); });
        _idle.start(web::kConnectionIdle);
        // Connected before Qt's server connects its own: this sees every byte first.
        connect(socket, &QTcpSocket::readyRead, this, &RequestGuard::_look);
    }
    ~RequestGuard() override { _book->remove(_socket); }

private:
    void _look() {
        _idle.start(web::kConnectionIdle);
        _book->heardFrom(_socket);
        // What Qt's server has not read yet: the bytes that just came.
        const QByteArray fresh = _socket->peek(_socket->bytesAvailable());
        _feed(fresh.constData(), fresh.size());
    }

    // 0 while the framing holds; otherwise the connection was refused.
    int _feed(const char *p, qsizetype n) {
        while (n > 0) {
            if (_bodyLeft > 0) {
                const qint64 take = std::min<qint64>(n, _bodyLeft);
                _bodyLeft -= take;
                p += take;
                n -= take;
                continue;
            }
            const qsizetype from = std::max<qsizetype>(0, _head.size() - 3);
            const qsizetype room = web::kMaxRequestHead + 4 - _head.size();
            const qsizetype add = std::min(n, room);
            _head.append(p, add);
            const qsizetype end = _head.indexOf("\r\n\r\n", from);
            if (end < 0) {
                if (_head.size() > web::kMaxRequestHead) return _refuse(431, "Request Header Fields Too Large");
                p += add;
                n -= add;
                continue;
            }
            const qsizetype used = end + 4 - (_head.size() - add);
            const int refused = _readHead(_head.left(end));
            _head.clear();
            if (refused) return refused;
            p += used;
            n -= used;
        }
        return 0;
    }

    int _readHead(QByteArray head) {
        while (head.startsWith("\r\n")) head.remove(0, 2);
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) return _refuse(400, "Bad Request");
        std::optional<qint64> length;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) return _refuse(400, "Bad Request");
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "transfer-encoding") return _refuse(411, "Length Required");
            if (name == "upgrade") return _refuse(400, "Bad Request");
            if (name == "content-length") {
                bool ok = false;
                const qint64 v = value.toLongLong(&ok);
                if (!ok || v < 0 || value.size() > 18 || (length && *length != v) ||
                    std::any_of(value.begin(), value.end(), [](char c) { return c < '0' || c > '9'; }))
                    return _refuse(400, "Bad Request");
                length = v;
            }
        }
        // Uploads carry a chunk, POSTs may be an upload offer; everything else at most a JSON
        // request (an answer decides once it knows the op).
        const qint64 cap = start[0] == "PUT"    ? web::kMaxChunkBody
                           : start[0] == "POST" ? web::kMaxOfferBody
                                                : web::kMaxJsonBody;
        if (length.value_or(0) > cap) return _refuse(413, "Payload Too Large");
        _bodyLeft = length.value_or(0);
        return 0;
    }

    int _refuse(int code, const char *reason) {
        _idle.stop();
        refuseConnection(_socket, code, reason);
        return code;
    }

    QTcpSocket *_socket;
    std::shared_ptr<ConnectionBook> _book;
    QTimer _idle;
    QByteArray _head;
    qint64 _bodyLeft = 0;
};

// One listening socket of a session; every connection gets its guard, or is refused when the
// session holds too many already.
class GuardedTcpServer final : public QTcpServer {
public:
    GuardedTcpServer(std::shared_ptr<ConnectionBook> book, std::chrono::milliseconds silentFor)
        : _book(std::move(book)), _silentFor(silentFor) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const QString address = socket->peerAddress().toString();
        if (!_book->admit(address) && !_book->closeSilentOf(address, _silentFor)) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        new RequestGuard(socket, _book, address);
        addPendingConnection(socket);
    }

private:
    std::shared_ptr<ConnectionBook> _book;
    std::chrono::milliseconds _silentFor;
};

class PageServer final : public QAbstractHttpServer {
public:
    std::function<void(const QHttpServerRequest &, QTcpSocket *)> handler;
    using QAbstractHttpServer::makeResponder;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        handler(request, socket);
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

// Where an offered file's bytes are read: a listed file from its folder, and only while it is
// the file listed, as a sender reads it.
std::shared_ptr<FileChunkSource> sourceOf(const OutboundFile &f) {
    if (f.listedRoot && f.identity) return FileChunkSource::under(f.listedRoot, f.listedPath, f.path, *f.identity);
    if (f.identity) return FileChunkSource::of(f.path, *f.identity);
    return FileChunkSource::of(f.path);
}

std::shared_ptr<SodiumLibrary> sodiumLibrary() {
    static std::weak_ptr<SodiumLibrary> cached;
    std::shared_ptr<SodiumLibrary> lib = cached.lock();
    if (!lib) {
        lib = SodiumLibrary::load();
        cached = lib;
    }
    return lib;
}

QByteArray resource(const char *name) {
    QFile file(QStringLiteral(":/web/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("the page's ") + name + " is missing");
    return file.readAll();
}

// Nesting within the bound (the body's size bounds everything else).
bool shallow(const Json &json, int depth = 1) {
    if (depth > web::kMaxJsonDepth) return false;
    if (!json.is_structured()) return true;
    for (const auto &item : json) {
        if (!shallow(item, depth + 1)) return false;
    }
    return true;
}

// A decimal u32 as a path segment writes it: digits only, no sign, no leading zero.
std::optional<quint32> segmentNumber(const QString &text) {
    if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text[0] == QLatin1Char('0'))) return std::nullopt;
    quint64 v = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        v = v * 10 + quint64(c.unicode() - '0');
    }
    if (v > 0xffffffffULL) return std::nullopt;
    return quint32(v);
}

// A C0 or C1 control character, or DEL: no browser's file or folder name has one.
bool hasControlCharacter(const QString &text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7f && u <= 0x9f);
    });
}

// The visitor's address as a person reads it: IPv4 where it is one.
QString addressText(const QHostAddress &address) {
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

// An accepted upload as the transfer screen watches it.
class UploadTransfer final : public IncomingTransfer {
public:
    using IncomingTransfer::IncomingTransfer;
    void show(int index, qint64 received, QStringList saved) {
        if (!done()) _setProgress(index, received, std::nullopt, {}, std::move(saved));
    }
    void finish(const TransferResult &result, const QString &sender, QStringList saved) {
        if (done()) return;
        std::optional<QString> error;
        if (result.outcome != TransferOutcome::completed) {
            try {
                if (result.exception) std::rethrow_exception(result.exception);
                error = result.errorText.value_or(QString::fromLatin1(outcomeName(result.outcome)));
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
        }
        _setProgress(currentIndex(), bytesReceived(), result.outcome, receiveEndMessage(result, sender),
                     std::move(saved), std::move(error));
    }
    void whenCancelled(std::function<void()> callback) const { _onCancel(std::move(callback)); }
};

// A file of an upload while it arrives: a file with no name in the folder it is saved in, or,
// where the file system has none, a private temporary file moved in once complete. Closed,
// and so gone, when this goes before it is named.
struct ArrivingFile {
    int fd = -1;
    QByteArray temporary; // the temporary file's path until it is moved in
    ArrivingFile() = default;
    ArrivingFile(const ArrivingFile &) = delete;
    ArrivingFile &operator=(const ArrivingFile &) = delete;
    ~ArrivingFile() {
        if (fd >= 0) ::close(fd);
        if (!temporary.isEmpty()) ::unlink(temporary.constData());
    }
};

QCoro::Task<void> removeEmptyFolders(std::shared_ptr<platform::ReceiveStore> store) {
    try {
        co_await store->removeEmptyMade();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("upload clean-up: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace

struct WebShareSession::Impl {
    struct Offered {
        quint32 id;
        qint64 size;
        std::shared_ptr<FileChunkSource> source;
    };
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    struct VisitorState {
        QHostAddress address;
        QString browser;
        Clock::time_point seen;
    };

    enum class UploadState { waiting, accepted, refused, cancelled, failed, done };
    struct UploadFile {
        QString name;
        QString folder; // the sent folder; empty: the file's kind's folder
        qint64 size = 0;
        quint32 chunks = 0;
        quint32 next = 0; // chunks below it are written
        std::bitset<web::kUploadChunkWindow> ahead; // bit k: chunk next + k written
        std::shared_ptr<ArrivingFile> file; // from its first chunk until it is named
        bool synced = false; // every byte on disk
        bool placed = false;
        QString saved;
    };
    // One offer of a visitor; kept, small, once it ended, for its status.
    struct Upload {
        quint32 id = 0;
        QString owner; // the visitor's address
        QString from; // "Browser on 10.231.9.20"
        std::optional<QString> text;
        std::optional<BatchManifest> manifest;
        std::vector<UploadFile> files;
        UploadState state = UploadState::waiting;
        QString message; // for a person, once failed or cancelled
        std::shared_ptr<IncomingRequest> request; // while waiting
        std::shared_ptr<UploadTransfer> transfer; // once accepted, when it has files
        std::shared_ptr<platform::ReceiveStore> store; // once accepted
        QTimer answer;
        qint64 received = 0;
        bool placing = false; // files being named, or their names synced

        bool open() const { return state == UploadState::waiting || state == UploadState::accepted; }
        QStringList savedPaths() const {
            QStringList paths;
            for (const UploadFile &f : files) {
                if (f.placed) paths.append(f.saved);
            }
            return paths;
        }
    };

    WebShareSession *q;
    Options options;
    std::vector<OutboundFile> files;
    std::vector<Offered> offered; // beside files, one for one
    QString text; // offered to the page with the files
    // Download chunks served, per visitor's address and offered file id: a file served whole
    // becomes a sent transfer.
    std::map<std::pair<QString, quint32>, std::vector<bool>> served;
    quint32 nextId = 0;

    // While running.
    std::unique_ptr<PageServer> server;
    std::shared_ptr<ConnectionBook> book;
    std::shared_ptr<WebSeal> seal; // shared with the downloads being sealed off the loop
    // While running; what is done off the loop holds it weakly, to know the session it was for.
    std::shared_ptr<char> life;
    // Download chunks being read and sealed off the event loop now; beyond kMaxPreparing, a
    // chunk is read and sealed on it (a client that pipelines cannot pile up work).
    int preparing = 0;
    static constexpr int kMaxPreparing = 8;
    std::unique_ptr<SeenNonces> seen;
    QByteArray token; // base64url
    QString keyText;
    quint16 port = 0;
    std::map<QString, VisitorState> visitors;
    QHash<QString, Bucket> buckets;
    QTimer idle;
    QTimer sweep;
    // A browser fetching offered files, until it asks for none for a while.
    QString fetching;
    QTimer fetchQuiet;
    int handling = 0;
    QByteArray indexHtml, pageJs, naclJs, pageCss;
    std::map<quint32, std::shared_ptr<Upload>> uploads;
    quint32 nextOffer = 1;
    // Offered over the session, whatever became of the offers.
    qsizetype uploadFiles = 0;
    qint64 uploadBytes = 0;

    explicit Impl(WebShareSession *owner, Options o) : q(owner), options(std::move(o)) {
        idle.setSingleShot(true);
        idle.callOnTimeout(q, [this] {
            if (!server) return;
            end();
            emit q->changed();
            emit q->ended(QStringLiteral("The page stopped after a while without a visit."));
        });
        fetchQuiet.setSingleShot(true);
        fetchQuiet.setInterval(kFetchQuiet);
        fetchQuiet.callOnTimeout(q, [this] {
            fetching.clear();
            emit q->fetchingChanged();
        });
        sweep.setInterval(std::chrono::seconds(5));
        sweep.callOnTimeout(q, [this] {
            if (forgetGoneVisitors()) emit q->changed();
        });
    }

    // Closes the ports and every connection, forgets the token and the key; no signal.
    void end() {
        if (!server) return;
        for (QTcpServer *listening : server->servers()) listening->close();
        std::vector<QPointer<QTcpSocket>> sockets;
        for (const auto &[key, entry] : book->open) sockets.push_back(entry.socket);
        for (const QPointer<QTcpSocket> &socket : sockets) {
            if (socket) socket->abort();
        }
        if (handling > 0) {
            // Qt's server is still on its way out of a request: it goes once that returns.
            server.release()->deleteLater();
        } else {
            server.reset();
        }
        // Waiting offers are withdrawn, running ones cancelled, each leaving nothing partial.
        const auto ending = std::exchange(uploads, {});
        for (const auto &[id, up] : ending)
            endUpload(*up, UploadState::cancelled, TransferResult::cancelledByUs(),
                      QStringLiteral("The page was closed on the computer."));
        nextOffer = 1;
        uploadFiles = 0;
        uploadBytes = 0;
        book.reset(); // the guards of connections still to be deleted hold it
        seal.reset();
        life.reset();
        preparing = 0;
        seen.reset();
        std::fill(token.begin(), token.end(), '\0');
        token.clear();
        keyText.fill(QLatin1Char('\0'));
        keyText.clear();
        visitors.clear();
        buckets.clear();
        idle.stop();
        sweep.stop();
        fetchQuiet.stop();
        fetching.clear();
        files.clear();
        offered.clear();
        text.clear();
        served.clear();
        nextId = 0;
    }

    bool forgetGoneVisitors() {
        const auto now = Clock::now();
        return std::erase_if(visitors, [&](const auto &v) { return now - v.second.seen >= web::kVisitorLinger; }) > 0;
    }

    // Takes one wrong path from the address's bucket; false when it was empty.
    bool bucketHasRoom(const QString &address, bool take) {
        const auto now = Clock::now();
        auto it = buckets.find(address);
        if (it == buckets.end()) {
            if (!take) return true;
            if (buckets.size() >= web::kMaxTrackedAddresses) forgetFullBuckets(now);
            // With every bucket in use, a new address shares the worst of them.
            if (buckets.size() >= web::kMaxTrackedAddresses) return false;
            it = buckets.insert(address, Bucket{options.wrongPathBurst, now});
        }
        Bucket &b = it.value();
        const double elapsed = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(options.wrongPathBurst, b.tokens + elapsed * options.wrongPathRate);
        b.at = now;
        if (b.tokens < 1.0) return false;
        if (take) b.tokens -= 1.0;
        return true;
    }

    void forgetFullBuckets(Clock::time_point now) {
        for (auto it = buckets.begin(); it != buckets.end();) {
            const double elapsed = std::chrono::duration<double>(now - it->at).count();
            if (it->tokens + elapsed * options.wrongPathRate >= options.wrongPathBurst)
                it = buckets.erase(it);
            else
                ++it;
        }
    }

    void respond(const QHttpServerRequest &request, QTcpSocket *socket, Status status, const QByteArray &type = {},
                 const QByteArray &body = {}, bool guarded = true) {
        QHttpServerResponder responder = PageServer::makeResponder(request, socket);
        responder.writeStatusLine(status);
        if (guarded) {
            for (const auto &[name, value] : web::kSecurityHeaders) responder.writeHeader(name, value);
        }
        if (!type.isEmpty()) responder.writeHeader("Content-Type", type);
        responder.writeHeader("Content-Length", QByteArray::number(body.size()));
        responder.writeBody(body);
    }

    void handle(const QHttpServerRequest &request, QTcpSocket *socket) {
        ++handling;
        try {
            route(request, socket);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("request failed: %1").arg(QString::fromUtf8(e.what())));
            if (socket->state() == QAbstractSocket::ConnectedState) socket->abort();
        }
        --handling;
    }

    void route(const QHttpServerRequest &request, QTcpSocket *socket) {
        if (!server) return;
        // A client that leaves its answers unread sends no more requests; nor does one that asks
        // again before an answer being made off the loop (answers go in order, and no browser
        // pipelines).
        if (socket->bytesToWrite() > 2 * web::kDownloadChunkBytes || socket->property(kAnswering).toBool()) {
            socket->abort();
            return;
        }
        const QString address = request.remoteAddress().toString();
        if (!bucketHasRoom(address, false)) return respond(request, socket, Status::TooManyRequests, {}, {}, false);

        const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
        const QByteArray prefix = '/' + token + '/';
        const bool under = path.size() >= prefix.size() &&
                           CRYPTO_memcmp(path.constData(), prefix.constData(), size_t(prefix.size())) == 0;
        if (!under) {
            bucketHasRoom(address, true);
            return respond(request, socket, Status::NotFound, {}, {}, false);
        }

        if (forgetGoneVisitors()) emit q->changed();
        auto visitor = visitors.find(address);
        if (visitor == visitors.end()) {
            if (int(visitors.size()) >= web::kMaxVisitors) return respond(request, socket, Status::ServiceUnavailable);
            visitor = visitors.emplace(address, VisitorState{request.remoteAddress(), {}, Clock::now()}).first;
            emit q->changed();
        }
        visitor->second.seen = Clock::now();
        idle.start(options.idleLimit);

        const QByteArray rest = path.mid(prefix.size());
        const auto method = request.method();
        if (method == QHttpServerRequest::Method::Get) {
            if (rest.isEmpty()) return respond(request, socket, Status::Ok, "text/html; charset=utf-8", indexHtml);
            if (rest == "page.js")
                return respond(request, socket, Status::Ok, "text/javascript; charset=utf-8", pageJs);
            if (rest == "nacl.js")
                return respond(request, socket, Status::Ok, "text/javascript; charset=utf-8", naclJs);
            if (rest == "page.css") return respond(request, socket, Status::Ok, "text/css; charset=utf-8", pageCss);
            if (rest.startsWith("down/")) return download(request, socket, QString::fromLatin1(rest.mid(5)));
        } else if (method == QHttpServerRequest::Method::Put && rest.startsWith("up/")) {
            return putChunk(request, socket, address, QString::fromLatin1(rest.mid(3)));
        } else if (method == QHttpServerRequest::Method::Post && rest == "api") {
            return api(request, socket, visitor->second);
        }
        respond(request, socket, Status::NotFound);
    }

    const Offered *offeredWithId(quint32 id) const {
        for (const Offered &o : offered) {
            if (o.id == id) return &o;
        }
        return nullptr;
    }

    void download(const QHttpServerRequest &request, QTcpSocket *socket, const QString &what) {
        const QStringList parts = what.split(QLatin1Char('/'));
        const auto id = parts.size() == 2 ? segmentNumber(parts[0]) : std::nullopt;
        const auto index = parts.size() == 2 ? segmentNumber(parts[1]) : std::nullopt;
        const Offered *file = id && index ? offeredWithId(*id) : nullptr;
        const qint64 offset = index ? qint64(*index) * web::kDownloadChunkBytes : 0;
        // An empty file is one chunk of no bytes, so that its download is seen too.
        if (!file || (offset >= file->size && !(offset == 0 && file->size == 0)))
            return respond(request, socket, Status::NotFound);
        const qint64 want = std::min(web::kDownloadChunkBytes, file->size - offset);
        fetchQuiet.start();
        if (const QString from = request.remoteAddress().toString(); fetching != from) {
            fetching = from;
            emit q->fetchingChanged();
        }
        QByteArray header(web::kDownloadHeaderBytes, Qt::Uninitialized);
        qToBigEndian<quint32>(*id, header.data());
        qToBigEndian<quint32>(*index, header.data() + 4);
        // The chunk is read straight into its box and sealed there: one buffer, no copy.
        auto body = std::make_shared<QByteArray>(WebSeal::box(web::Kind::downloadChunk, header, want));
        auto fill = [body, at = WebSeal::payloadAt(header), source = file->source, sealer = seal, offset, want] {
            const std::unique_ptr<ChunkStream> stream = source->openRead(offset);
            // Shorter than offered: no longer the file that was offered.
            if (stream->readInto(body->data() + at, want) != want) throw std::runtime_error("it is shorter now");
            sealer->sealInPlace(*body);
        };
        const quint32 fileId = *id;
        const quint32 chunk = *index;
        if (preparing >= kMaxPreparing) {
            try {
                fill();
            } catch (const std::exception &e) {
                logLine(QStringLiteral("offered file %1 not read: %2").arg(fileId).arg(QString::fromUtf8(e.what())));
                return respond(request, socket, Status::NotFound);
            }
            respond(request, socket, Status::Ok, "application/octet-stream", *body);
            return markServed(request.remoteAddress(), fileId, *index);
        }
        // Read and sealed off the event loop, so that chunks in flight are made side by side;
        // the answer is written to the connection once ready, if it is still open.
        ++preparing;
        socket->setProperty(kAnswering, true);
        startOffLoop(fill).onComplete([this, alive = std::weak_ptr<char>(life), to = QPointer<QTcpSocket>(socket), body,
                                       fileId, chunk](const std::exception_ptr &error) {
            if (!alive.lock()) return; // the session ended meanwhile
            --preparing;
            if (!to || to->state() != QAbstractSocket::ConnectedState) return;
            to->setProperty(kAnswering, false);
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception &e) {
                    logLine(
                        QStringLiteral("offered file %1 not read: %2").arg(fileId).arg(QString::fromUtf8(e.what())));
                } catch (...) {
                }
                return writeAnswer(to, "404 Not Found", {}, {});
            }
            writeAnswer(to, "200 OK", "application/octet-stream", *body);
            markServed(to->peerAddress(), fileId, chunk);
        });
    }

    // Once every chunk of an offered file went to one browser, it is a file sent to it.
    void markServed(const QHostAddress &address, quint32 fileId, quint32 index) {
        const auto at = std::find_if(offered.begin(), offered.end(), [&](const Offered &o) { return o.id == fileId; });
        if (at == offered.end()) return;
        const qint64 chunks = std::max<qint64>(1, (at->size + web::kDownloadChunkBytes - 1) / web::kDownloadChunkBytes);
        if (index >= chunks) return;
        std::vector<bool> &done = served[{addressText(address), fileId}];
        if (done.empty()) done.assign(size_t(chunks), false);
        done[index] = true;
        if (std::find(done.begin(), done.end(), false) != done.end()) return;
        served.erase({addressText(address), fileId});
        const OutboundFile &file = files[size_t(at - offered.begin())];
        emit q->sentToBrowser(QStringLiteral("Browser on ") + addressText(address), file.name, at->size);
    }

    // An answer under the token written to the connection after Qt's server let go of its
    // request: the same bytes respond() writes.
    static void writeAnswer(QTcpSocket *socket, const char *status, const QByteArray &type, const QByteArray &body) {
        QByteArray head = QByteArray("HTTP/1.1 ") + status + "\r\n";
        for (const auto &[name, value] : web::kSecurityHeaders) head += QByteArray(name) + ": " + value + "\r\n";
        if (!type.isEmpty()) head += "Content-Type: " + type + "\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        socket->write(head);
        socket->write(body);
    }

    Json fileList() const {
        Json list = Json::array();
        for (size_t i = 0; i < files.size() && i < size_t(web::kMaxListedFiles); ++i) {
            Json entry;
            entry["id"] = offered[i].id;
            entry["name"] = files[i].name.toStdString();
            entry["size"] = offered[i].size;
            entry["type"] = files[i].mimeType.value_or(QStringLiteral("application/octet-stream")).toStdString();
            list.push_back(std::move(entry));
        }
        return list;
    }

    void api(const QHttpServerRequest &request, QTcpSocket *socket, VisitorState &visitor) {
        const QByteArray body = request.body();
        if (body.size() > web::kMaxOfferBody) return respond(request, socket, Status::PayloadTooLarge);
        // Only an offer may be larger than a JSON request; anything else that large is refused as
        // too large, whether or not it opens.
        const bool large = body.size() > web::kMaxJsonBody;
        const Status bad = large ? Status::PayloadTooLarge : Status::BadRequest;
        if (seen->full()) return respond(request, socket, Status::Gone);
        const std::optional<QByteArray> plain = seal->open(body, web::Kind::request, *seen);
        if (!plain) return respond(request, socket, bad);
        Json message;
        try {
            message = parseJsonUtf8(*plain);
        } catch (const std::exception &) {
            return respond(request, socket, bad);
        }
        if (!message.is_object() || !shallow(message) || !message.contains("op") || !message["op"].is_string() ||
            message["op"].get_ref<const std::string &>().size() > size_t(web::kMaxOpChars))
            return respond(request, socket, bad);
        const std::string &op = message["op"].get_ref<const std::string &>();
        if (large && op != "offer") return respond(request, socket, Status::PayloadTooLarge);
        const QString owner = visitor.address.toString();
        Json answer;
        if (op == "hello") {
            QString browser;
            if (message.contains("browser")) {
                if (!message["browser"].is_string()) return respond(request, socket, Status::BadRequest);
                browser = QString::fromStdString(message["browser"].get_ref<const std::string &>());
                if (browser.size() > web::kMaxBrowserChars) return respond(request, socket, Status::BadRequest);
            }
            answer["device"] = options.deviceName.toStdString();
            answer["files"] = fileList();
            if (!text.isEmpty()) answer["text"] = text.toStdString();
            answer["chunk"] = web::kChunkBytes;
            answer["downChunk"] = web::kDownloadChunkBytes;
            if (visitor.browser != browser) {
                visitor.browser = browser;
                emit q->changed();
            }
        } else if (op == "files") {
            answer["files"] = fileList();
            if (!text.isEmpty()) answer["text"] = text.toStdString();
        } else if (op == "offer") {
            const std::variant<Status, quint32> made = takeOffer(message, visitor);
            if (const Status *refused = std::get_if<Status>(&made)) return respond(request, socket, *refused);
            answer["offer"] = std::get<quint32>(made);
        } else if (op == "status" || op == "cancel") {
            Upload *up = uploadOf(message, owner);
            if (!up) return respond(request, socket, Status::NotFound);
            if (op == "cancel") {
                endUpload(*up, UploadState::cancelled, TransferResult::cancelledByPeer(),
                          QStringLiteral("The upload was cancelled in the browser."));
                answer["state"] = stateName(up->state);
            } else {
                answer = statusOf(*up);
            }
        } else {
            return respond(request, socket, Status::BadRequest);
        }
        respond(request, socket, Status::Ok, "application/octet-stream",
                seal->seal(web::Kind::response, jsonBytes(answer)));
    }

    // --- Uploads ---

    static const char *stateName(UploadState state) {
        switch (state) {
        case UploadState::waiting: return "waiting";
        case UploadState::accepted: return "accepted";
        case UploadState::refused: return "refused";
        case UploadState::cancelled: return "cancelled";
        case UploadState::failed: return "failed";
        case UploadState::done: return "done";
        }
        return "failed";
    }

    // The offer a status or cancel names, when it is this visitor's.
    Upload *uploadOf(const Json &message, const QString &owner) {
        if (!message.contains("offer") || !message["offer"].is_number_unsigned()) return nullptr;
        const auto it = uploads.find(quint32(std::min<quint64>(message["offer"].get<quint64>(), 0xffffffffULL)));
        if (it == uploads.end() || it->second->owner != owner) return nullptr;
        return it->second.get();
    }

    Json statusOf(const Upload &up) const {
        Json status;
        status["state"] = stateName(up.state);
        Json files = Json::array();
        for (const UploadFile &f : up.files) files.push_back(Json{{"next", f.next}});
        status["files"] = std::move(files);
        if (up.state == UploadState::failed || up.state == UploadState::cancelled)
            status["message"] = up.message.toStdString();
        return status;
    }

    // An offer checked in full, or the refusal: names and folders by the protocol's rules for a
    // peer's, sizes, counts and the text bounded, one open offer per visitor.
    std::variant<Status, quint32> takeOffer(const Json &message, VisitorState &visitor) {
        const QString owner = visitor.address.toString();
        std::vector<UploadFile> files;
        std::vector<BatchFileEntry> entries;
        qint64 total = 0;
        if (message.contains("files")) {
            const Json &list = message["files"];
            if (!list.is_array() || list.size() > size_t(web::kMaxOfferFiles)) return Status::BadRequest;
            for (const Json &entry : list) {
                if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
                    !entry.contains("size") || !entry["size"].is_number_integer())
                    return Status::BadRequest;
                const QString name = QString::fromStdString(entry["name"].get_ref<const std::string &>());
                if (!isPlainFileName(name) || hasControlCharacter(name)) return Status::BadRequest;
                const Json &sizeJson = entry["size"];
                if (sizeJson.is_number_unsigned() ? sizeJson.get<quint64>() > quint64(web::kMaxUploadFileBytes)
                                                  : sizeJson.get<qint64>() < 0)
                    return Status::BadRequest;
                const qint64 size = sizeJson.get<qint64>();
                QString folder;
                if (entry.contains("path")) {
                    if (!entry["path"].is_string()) return Status::BadRequest;
                    folder = QString::fromStdString(entry["path"].get_ref<const std::string &>());
                    if (folder.size() > web::kMaxUploadPathChars || hasControlCharacter(folder) ||
                        (!folder.isEmpty() && folderPathProblem(folder)))
                        return Status::BadRequest;
                }
                UploadFile f;
                f.name = name;
                f.folder = folder;
                f.size = size;
                f.chunks = quint32((size + web::kChunkBytes - 1) / web::kChunkBytes);
                files.push_back(std::move(f));
                entries.emplace_back(name, size, std::nullopt,
                                     folder.isEmpty() ? std::nullopt : std::optional<QString>(folder));
                total += size;
            }
        }
        std::optional<QString> text;
        if (message.contains("text")) {
            if (!message["text"].is_string()) return Status::BadRequest;
            const std::string &bytes = message["text"].get_ref<const std::string &>();
            if (bytes.size() > size_t(web::kMaxUploadTextBytes)) return Status::BadRequest;
            text = QString::fromStdString(bytes);
        }
        if (files.empty() && !text) return Status::BadRequest;
        for (const auto &[id, up] : uploads) {
            if (up->owner == owner && up->open()) return Status::Conflict;
        }
        if (int(uploads.size()) >= web::kMaxSessionOffers ||
            uploadFiles + qsizetype(files.size()) > web::kMaxSessionUploadFiles ||
            uploadBytes + total > web::kMaxSessionUploadBytes)
            return Status::Conflict;

        auto up = std::make_shared<Upload>();
        up->id = nextOffer++;
        up->owner = owner;
        up->from = QStringLiteral("Browser on ") + addressText(visitor.address);
        up->text = std::move(text);
        up->files = std::move(files);
        up->manifest.emplace(QString::fromLatin1(crypto::randomBytes(16).toHex()), std::move(entries), up->from);
        // No fingerprint and no key: never trusted, never accepted without a person.
        up->request = std::make_shared<IncomingRequest>(*up->manifest, QString(), QByteArray());
        if (!visitor.browser.isEmpty()) up->request->setBrowser(visitor.browser);
        up->request->setText(up->text);
        uploadFiles += qsizetype(up->files.size());
        uploadBytes += total;
        uploads.emplace(up->id, up);

        const std::weak_ptr<Upload> weak = up;
        up->request->onAnswered([this, weak](bool accepted) {
            if (const std::shared_ptr<Upload> u = weak.lock()) answered(u, accepted);
        });
        up->answer.setSingleShot(true);
        up->answer.callOnTimeout(q, [this, weak] {
            if (const std::shared_ptr<Upload> u = weak.lock())
                endUpload(*u, UploadState::cancelled, TransferResult::cancelledByUs(),
                          QStringLiteral("Nobody answered on the computer."));
        });
        up->answer.start(options.answerLimit);
        // Asked once this answer is on its way; not at all when withdrawn meanwhile.
        QMetaObject::invokeMethod(
            q,
            [this, weak] {
                const std::shared_ptr<Upload> u = weak.lock();
                if (u && u->state == UploadState::waiting && u->request && !u->request->isAnswered())
                    emit q->incomingRequest(u->request);
            },
            Qt::QueuedConnection);
        return up->id;
    }

    void answered(const std::shared_ptr<Upload> &up, bool accepted) {
        if (up->state != UploadState::waiting) return;
        up->answer.stop();
        up->request.reset();
        if (!accepted) {
            up->state = UploadState::refused;
            return;
        }
        try {
            QString root = options.receiveRoot;
            if (root.isEmpty()) {
                const QString downloads = platform::downloadsDir();
                if (downloads.isEmpty()) throw std::runtime_error("no Downloads folder known");
                root = downloads + QStringLiteral("/Zuvo");
            }
            up->store = std::make_shared<platform::ReceiveStore>(root);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("upload %1 not received: %2").arg(up->id).arg(QString::fromUtf8(e.what())));
            up->state = UploadState::failed;
            up->message = QStringLiteral("The computer has no folder to save the files in.");
            return;
        }
        up->state = UploadState::accepted;
        const std::weak_ptr<Upload> weak = up;
        if (!up->files.empty()) {
            up->transfer = std::make_shared<UploadTransfer>(*up->manifest);
            up->transfer->whenCancelled([this, weak] {
                if (const std::shared_ptr<Upload> u = weak.lock())
                    endUpload(*u, UploadState::cancelled, TransferResult::cancelledByUs(),
                              QStringLiteral("The upload was cancelled on the computer."));
            });
            QMetaObject::invokeMethod(
                q,
                [this, transfer = std::weak_ptr<IncomingTransfer>(up->transfer)] {
                    if (const std::shared_ptr<IncomingTransfer> t = transfer.lock()) emit q->incomingTransfer(t);
                },
                Qt::QueuedConnection);
        }
        if (up->text) {
            QMetaObject::invokeMethod(
                q, [this, from = up->from, text = *up->text] { emit q->textReceived(from, text); },
                Qt::QueuedConnection);
        }
        placeFiles(weak); // the empty files at the front, or the end of a text alone
    }

    // Ends an offer still waiting or running; an ended one stays as it is. Nothing partial is
    // kept: files not yet named go with their descriptors, folders made for it and left empty
    // are removed.
    void endUpload(Upload &up, UploadState state, const TransferResult &result, const QString &message) {
        if (!up.open()) return;
        const bool waiting = up.state == UploadState::waiting;
        up.state = state;
        up.message = message;
        up.answer.stop();
        if (waiting) {
            if (const std::shared_ptr<IncomingRequest> request = std::exchange(up.request, nullptr))
                request->_withdraw();
            return;
        }
        for (UploadFile &f : up.files) f.file.reset();
        // While files are being named the store is in use; that step cleans up when it sees this.
        if (up.store && !up.placing) removeEmptyFolders(up.store);
        if (result.outcome != TransferOutcome::completed)
            logLine(QStringLiteral("upload %1 ended: %2").arg(up.id).arg(message));
        if (up.transfer) up.transfer->finish(result, displayText(up.from), up.savedPaths());
    }

    void failUpload(Upload &up, std::exception_ptr error) {
        QString reason;
        try {
            std::rethrow_exception(error);
        } catch (const StoreRefusal &e) {
            reason = QString::fromUtf8(e.what());
        } catch (const std::exception &e) {
            logLine(QStringLiteral("upload %1: %2").arg(up.id).arg(QString::fromUtf8(e.what())));
        }
        endUpload(up, UploadState::failed, TransferResult::failed(error),
                  reason.isEmpty() ? QStringLiteral("The computer could not save the files.") : reason);
    }

    platform::ReceiveStore::Folder folderOf(Upload &up, const UploadFile &f) {
        if (!f.folder.isEmpty()) return up.store->sentFolder(f.folder);
        return up.store->localFolder(options.routing.subdirFor(f.name, std::nullopt));
    }

    // The file a first chunk (or an empty file) is written to.
    std::shared_ptr<ArrivingFile> arrive(Upload &up, const UploadFile &f) {
        auto file = std::make_shared<ArrivingFile>();
        file->fd = up.store->openUnnamed(folderOf(up, f));
        // Only a file system without unnamed files gets the temporary file; any other refusal
        // ends the upload.
        if (file->fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw std::system_error(errno, std::generic_category(), "cannot create " + f.name.toStdString());
        if (file->fd < 0) {
            QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/zuvo-upload-XXXXXX"));
            file->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (file->fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file");
            file->temporary = pattern;
        }
        return file;
    }

    // PUT up/N/FILE/INDEX: one chunk of an accepted offer, in order.
    void putChunk(const QHttpServerRequest &request, QTcpSocket *socket, const QString &owner, const QString &what) {
        const QStringList parts = what.split(QLatin1Char('/'));
        std::optional<quint32> n, file, index;
        if (parts.size() == 3) {
            n = segmentNumber(parts[0]);
            file = segmentNumber(parts[1]);
            index = segmentNumber(parts[2]);
        }
        const auto it = n ? uploads.find(*n) : uploads.end();
        if (!file || !index || it == uploads.end() || it->second->owner != owner ||
            *file >= it->second->files.size())
            return respond(request, socket, Status::NotFound);
        const std::shared_ptr<Upload> up = it->second;
        UploadFile &f = up->files[*file];
        if (*index >= f.chunks) return respond(request, socket, Status::BadRequest);
        const QByteArray body = request.body();
        if (body.size() > web::kMaxChunkBody) return respond(request, socket, Status::PayloadTooLarge);
        if (seen->full()) return respond(request, socket, Status::Gone);
        const std::optional<QByteArray> plain = seal->open(body, web::Kind::uploadChunk, *seen);
        if (!plain || plain->size() < web::kUploadHeaderBytes || qFromBigEndian<quint32>(plain->constData()) != *n ||
            qFromBigEndian<quint32>(plain->constData() + 4) != *file ||
            qFromBigEndian<quint32>(plain->constData() + 8) != *index)
            return respond(request, socket, Status::BadRequest);
        const qint64 offset = qint64(*index) * web::kChunkBytes;
        const qint64 length = plain->size() - web::kUploadHeaderBytes;
        if (length != std::min(web::kChunkBytes, f.size - offset)) return respond(request, socket, Status::BadRequest);
        if (up->state != UploadState::accepted) return respond(request, socket, Status::Conflict);
        auto next = [&] {
            respond(request, socket, Status::Ok, "application/octet-stream",
                    seal->seal(web::Kind::response, jsonBytes(Json{{"next", f.next}})));
        };
        // A resend after a lost answer, or after a cut.
        if (*index < f.next || (*index - f.next < quint32(web::kUploadChunkWindow) && f.ahead[*index - f.next]))
            return next();
        size_t firstOpen = 0;
        while (firstOpen < up->files.size() && up->files[firstOpen].next >= up->files[firstOpen].chunks) ++firstOpen;
        if (*index - f.next >= quint32(web::kUploadChunkWindow) || *file >= firstOpen + web::kUploadFileWindow)
            return respond(request, socket, Status::Conflict);
        try {
            if (!f.file) f.file = arrive(*up, f);
            const char *p = plain->constData() + web::kUploadHeaderBytes;
            for (qint64 done = 0; done < length;) {
                const ssize_t wrote = ::pwrite(f.file->fd, p + done, size_t(length - done), offset + done);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0)
                    throw std::system_error(wrote < 0 ? errno : ENOSPC, std::generic_category(),
                                            "cannot write " + f.name.toStdString());
                done += wrote;
            }
        } catch (...) {
            failUpload(*up, std::current_exception());
            return respond(request, socket, Status::InternalServerError);
        }
        f.ahead.set(*index - f.next);
        while (f.ahead[0]) {
            f.ahead >>= 1;
            ++f.next;
        }
        up->received += length;
        if (up->transfer) up->transfer->show(int(*file), up->received, up->savedPaths());
        if (f.next == f.chunks) syncFile(up, *file);
        next();
    }

    // A file's last chunk is in: its bytes go to disk off the event loop, then it is named.
    void syncFile(const std::shared_ptr<Upload> &up, size_t index) {
        const std::shared_ptr<ArrivingFile> file = up->files[index].file;
        const OneShot<std::exception_ptr> synced = startOffLoop([file] {
            if (::fdatasync(file->fd) != 0) throw std::system_error(errno, std::generic_category(), "sync failed");
        });
        synced.onComplete([this, weak = std::weak_ptr<Upload>(up), index](const std::exception_ptr &error) {
            const std::shared_ptr<Upload> u = weak.lock();
            if (!u || u->state != UploadState::accepted) return;
            if (error) return failUpload(*u, error);
            u->files[index].synced = true;
            placeFiles(weak);
        });
    }

    // Names the files that are on disk, in order, each under a free name in its folder; once all
    // are named and their names synced, the offer is done.
    QCoro::Task<void> placeFiles(std::weak_ptr<Upload> weak) {
        std::shared_ptr<Upload> up = weak.lock();
        if (!up || up->state != UploadState::accepted || up->placing) co_return;
        up->placing = true;
        const std::shared_ptr<platform::ReceiveStore> store = up->store;
        std::exception_ptr failure;
        bool all = true;
        for (size_t i = 0; i < up->files.size() && !failure; ++i) {
            UploadFile &f = up->files[i];
            if (f.placed) continue;
            try {
                if (f.chunks == 0 && !f.file) {
                    f.file = arrive(*up, f);
                    f.synced = true;
                }
                if (!f.synced) {
                    all = false;
                    break;
                }
                const std::shared_ptr<ArrivingFile> file = f.file;
                if (file->temporary.isEmpty()) {
                    f.saved = store->nameUnnamed(file->fd, folderOf(*up, f), f.name, std::nullopt);
                } else {
                    const platform::ReceiveStore::Folder folder = folderOf(*up, f);
                    const QString name = f.name;
                    up.reset();
                    QString saved = co_await store->moveIn(QFile::decodeName(file->temporary), folder, name,
                                                           std::nullopt);
                    file->temporary.clear();
                    up = weak.lock();
                    if (!up) co_return;
                    if (up->state != UploadState::accepted) break;
                    up->files[i].saved = std::move(saved);
                }
                up->files[i].placed = true;
                up->files[i].file.reset();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (up && up->state == UploadState::accepted && !failure && all) {
            up.reset();
            try {
                co_await store->syncNames();
            } catch (...) {
                failure = std::current_exception();
            }
            up = weak.lock();
            if (!up) co_return;
            if (up->state == UploadState::accepted && !failure) {
                up->placing = false;
                up->state = UploadState::done;
                if (up->transfer) {
                    up->transfer->show(int(up->files.size()) - 1, up->received, up->savedPaths());
                    up->transfer->finish(TransferResult::completed(), displayText(up->from), up->savedPaths());
                }
                co_return;
            }
        }
        if (!up) co_return;
        up->placing = false;
        if (failure) failUpload(*up, failure);
        // Ended while this ran: the clean-up endUpload left to this step.
        else if (!up->open())
            removeEmptyFolders(store);
    }

    std::optional<QString> start() {
        std::shared_ptr<SodiumLibrary> sodium;
        try {
            sodium = sodiumLibrary();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("libsodium: %1").arg(QString::fromUtf8(e.what())));
            return QStringLiteral("The page cannot be sealed: libsodium could not be loaded.");
        }
        QList<QHostAddress> addresses = options.addresses;
        if (addresses.isEmpty()) {
            // The interfaces discovery uses: never a tunnel or a container bridge.
            addresses = platform::chosenIPv4Addresses();
        }
        if (addresses.isEmpty())
            return QStringLiteral("This computer is on no network. Connect it to the phone's Wi-Fi, then try again.");
        try {
            indexHtml = resource("index.html");
            pageJs = resource("page.js");
            naclJs = resource("nacl.js");
            pageCss = resource("page.css");
        } catch (const std::exception &e) {
            logLine(QString::fromUtf8(e.what()));
            return QStringLiteral("The page is missing from this build of Zuvo.");
        }

        book = std::make_shared<ConnectionBook>();
        server = std::make_unique<PageServer>();
        server->handler = [this](const QHttpServerRequest &request, QTcpSocket *socket) { handle(request, socket); };
        port = options.port;
        int bound = 0;
        QString lastError;
        for (const QHostAddress &address : addresses) {
            auto *listening = new GuardedTcpServer(book, options.closeSilentAfter);
            if (!listening->listen(address, port)) {
                const auto error = listening->serverError();
                lastError = listening->errorString();
                delete listening;
                if (error == QAbstractSocket::AddressInUseError) {
                    logLine(QStringLiteral("%1 port %2: %3").arg(address.toString()).arg(port).arg(lastError));
                    end();
                    return QStringLiteral("Port %1 is in use by another program. Close it, then try again.").arg(port);
                }
                logLine(QStringLiteral("not serving on %1: %2").arg(address.toString(), lastError));
                continue;
            }
            if (port == 0) port = listening->serverPort();
            server->bind(listening);
            ++bound;
        }
        if (bound == 0) {
            end();
            return QStringLiteral("The page could not be served: %1").arg(lastError);
        }
        try {
            seal = std::make_shared<WebSeal>(sodium);
        } catch (const std::exception &e) {
            logLine(QString::fromUtf8(e.what()));
            end();
            return QStringLiteral("The page cannot be sealed: no key could be made.");
        }
        seen = std::make_unique<SeenNonces>();
        life = std::make_shared<char>();
        token = crypto::randomBytes(web::kTokenBytes)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        keyText = seal->keyText();
        idle.start(options.idleLimit);
        sweep.start();
        logLine(QStringLiteral("serving the page on %1 address(es), port %2").arg(bound).arg(port));
        return std::nullopt;
    }

    QStringList urls() const {
        QStringList result;
        if (!server) return result;
        for (QTcpServer *listening : server->servers()) {
            const QHostAddress a = listening->serverAddress();
            const QString host =
                a.protocol() == QAbstractSocket::IPv6Protocol ? '[' + a.toString() + ']' : a.toString();
            result.append(QStringLiteral("http://%1:%2/%3/#%4")
                              .arg(host)
                              .arg(listening->serverPort())
                              .arg(QString::fromLatin1(token), keyText));
        }
        return result;
    }
};

WebShareSession::WebShareSession(Options options, QObject *parent)
    : QObject(parent), _impl(std::make_unique<Impl>(this, std::move(options))) {}

WebShareSession::~WebShareSession() { _impl->end(); }

std::optional<QString> WebShareSession::start() {
    if (_impl->server) return std::nullopt;
    std::optional<QString> failure = _impl->start();
    if (!failure) emit changed();
    return failure;
}

void WebShareSession::stop() {
    if (!_impl->server) return;
    const bool fetching = !_impl->fetching.isEmpty();
    _impl->end();
    emit changed();
    if (fetching) emit fetchingChanged();
}

QString WebShareSession::fetchingTo() const { return _impl->fetching; }

bool WebShareSession::isRunning() const { return _impl->server != nullptr; }

QStringList WebShareSession::pageUrls() const { return _impl->urls(); }

const std::vector<OutboundFile> &WebShareSession::offered() const { return _impl->files; }

void WebShareSession::offer(std::vector<OutboundFile> files) {
    if (!_impl->server) return;
    bool any = false;
    for (OutboundFile &f : files) {
        std::shared_ptr<FileChunkSource> source;
        try {
            source = sourceOf(f);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("not offered: %1").arg(QString::fromUtf8(e.what())));
            continue;
        }
        _impl->offered.push_back({_impl->nextId++, source->length(), std::move(source)});
        _impl->files.push_back(std::move(f));
        any = true;
    }
    if (any) emit changed();
}

void WebShareSession::offerText(const QString &text) {
    if (!_impl->server) return;
    // At most what the page takes, cut on a character.
    QString cut = text;
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() > web::kMaxUploadTextBytes) {
        qsizetype end = web::kMaxUploadTextBytes;
        while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80) --end; // not inside a character
        utf8.truncate(end);
        cut = QString::fromUtf8(utf8);
    }
    if (cut == _impl->text) return;
    _impl->text = cut;
    emit changed();
}

const QString &WebShareSession::offeredText() const { return _impl->text; }

void WebShareSession::withdraw(size_t index) {
    if (index >= _impl->files.size()) return;
    const quint32 id = _impl->offered[index].id;
    std::erase_if(_impl->served, [id](const auto &entry) { return entry.first.second == id; });
    _impl->files.erase(_impl->files.begin() + qsizetype(index));
    _impl->offered.erase(_impl->offered.begin() + qsizetype(index));
    emit changed();
}

std::vector<WebShareSession::Visitor> WebShareSession::visitors() const {
    std::vector<Visitor> result;
    for (const auto &[key, v] : _impl->visitors) result.push_back({v.address, v.browser});
    return result;
}

} // namespace zuvo
