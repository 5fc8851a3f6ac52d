/*
 * Serves folders on disk to a browsing client over an encrypted channel, with one coroutine for
 * each connection. An accepted socket goes to serveConnection, which does the handshake, then
 * reads a frame and finishes its answer before it reads the next. List and get requests both turn
 * an id into a path through State::pathFor. The connections share one State through a shared_ptr,
 * so a setting changed on the peer reaches connections already open, and a coroutine can finish
 * after the peer is gone.
 */
#include "browse_peer.h"

#include "protocol/browse.h"
#include "protocol/channel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <exception>

namespace zuvo::test {

// The BrowsePeer constructor fills this aggregate by position, so a field moved or inserted here
// needs the same change there.
struct BrowsePeer::State {
    struct Root {
        QString id;
        QString name;
        QString dir;
    };

    LocalIdentity identity;
    QString deviceName;
    std::vector<Root> roots;
    Fault fault = Fault::none;
    std::optional<QString> entryName;
    qint64 chunkSize = 262'144;
    QStringList requests;
    int connections = 0;
    std::optional<std::chrono::milliseconds> idleClose;
    int idleCloses = 0;
    // Counts down by one for a frame of whatever type, hello included, and is shared by all
    // connections.
    int closeBeforeAnswering = 0;

    // The path below a root that id names; none for an unknown root or a path that leaves it.
    std::optional<QString> pathFor(const QString &id) const {
        for (const Root &root : roots) {
            if (id == root.id) return root.dir;
            // The slash belongs to the test: without it, root "primary:dcim" would also claim
            // "primary:dcim2/a.jpg".
            if (!id.startsWith(root.id + QLatin1Char('/'))) continue;
            const QString rel = id.mid(root.id.size() + 1);
            for (const QString &part : rel.split(QLatin1Char('/'))) {
                // Empty parts come from a doubled or trailing slash: "primary:dcim/" leaves one
                // empty part and so names nothing, while "primary:dcim" names the root itself.
                if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") ||
                    part.contains(QChar(u'\0')))
                    return std::nullopt;
            }
            return root.dir + QLatin1Char('/') + rel;
        }
        return std::nullopt;
    }
};

namespace {

using Fault = BrowsePeer::Fault;

// Counts direct children, hidden ones included, without descending; a folder that cannot be read
// counts as 0.
qint64 childCount(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).size();
}

// The caller supplies the id because a path on disk does not tell which root it is served under.
// Folders carry a child count and size 0, files a size and a MIME type.
BrowseEntry entryFor(const QString &id, const QFileInfo &info) {
    BrowseEntry e;
    e.id = id;
    e.name = info.fileName();
    e.isDir = info.isDir();
    e.size = info.isDir() ? 0 : info.size();
    e.modifiedMillis = info.lastModified().toMSecsSinceEpoch();
    if (info.isDir()) {
        e.childCount = childCount(info.filePath());
    } else {
        // MatchExtension goes by the file name alone, so listing a large folder opens none of its
        // files.
        e.mimeType = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();
    }
    return e;
}

QByteArray errorPayload(const QString &message, const QString &code) {
    return BrowseErrorPayload{message, code}.toBytes();
}

QCoro::Task<void> serveList(BrowsePeer::State &state, EncryptedChannel &channel, const BrowseListRequest &request) {
    BrowseListResponse response;
    response.parentId = request.parentId;
    // Tested before the parent is looked at, so under this fault even an unknown folder gets the
    // error text and no entries.
    if (state.fault == Fault::listErrorText) {
        response.error = QStringLiteral("permission denied");
    } else if (!request.parentId) {
        for (const auto &root : state.roots) {
            BrowseEntry e = entryFor(root.id, QFileInfo(root.dir));
            // The folder's own name gives way to the name passed to addRoot, which may differ from
            // it.
            e.name = root.name;
            response.entries.push_back(std::move(e));
        }
    } else {
        const auto dir = state.pathFor(*request.parentId);
        // An unknown id and an id that names a file get the same answer. The connection stays
        // open, and serveConnection goes on to the next request.
        if (!dir || !QFileInfo(*dir).isDir()) {
            co_await channel.send(
                FrameType::browseError,
                errorPayload(QStringLiteral("no such folder: ") + *request.parentId, QStringLiteral("not_found")));
            co_return;
        }
        // Each child's id is the parent's id, a slash and the file name, the form that pathFor
        // splits again when the client asks for that child.
        const auto infos = QDir(*dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const QFileInfo &info : infos)
            response.entries.push_back(entryFor(*request.parentId + QLatin1Char('/') + info.fileName(), info));
    }
    co_await channel.send(FrameType::browseListResp, response.toBytes());
}

QCoro::Task<void> serveGet(BrowsePeer::State &state, EncryptedChannel &channel, const BrowseGetRequest &request) {
    const auto path = state.pathFor(request.id);
    QFile file(path.value_or(QString()));
    // The path is tested first because the later tests dereference it. This check also comes
    // before the faults, so a missing file is answered with not_found whichever fault is set.
    if (!path || !QFileInfo(*path).isFile() || !file.open(QIODevice::ReadOnly)) {
        co_await channel.send(FrameType::browseError,
                              errorPayload(QStringLiteral("no such file: ") + request.id, QStringLiteral("not_found")));
        co_return;
    }
    const QFileInfo info(*path);
    // Copied once, so a setFault made while this get is suspended applies from the next get and
    // cannot mix two faults in one answer.
    const Fault fault = state.fault;

    BrowseGetEntry header;
    header.id = request.id;
    header.name = state.entryName.value_or(info.fileName());
    header.size = info.size() + (fault == Fault::wrongSize ? 1 : 0);
    header.chunkSize = state.chunkSize;
    header.modifiedMillis = info.lastModified().toMSecsSinceEpoch();
    header.mimeType = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();

    switch (fault) {
    case Fault::errorBeforeEntry:
        co_await channel.send(FrameType::browseError,
                              errorPayload(QStringLiteral("storage unavailable"), QStringLiteral("io_error")));
        co_return;
    case Fault::doneBeforeEntry: co_await channel.send(FrameType::browseGetDone); co_return;
    // Unlike the two cases above, this one goes on to the regular entry and chunks after the early
    // chunk.
    case Fault::chunkBeforeEntry: co_await channel.send(FrameType::browseGetChunk, QByteArray("early")); break;
    default: break;
    }

    co_await channel.send(FrameType::browseGetEntry, header.toBytes());
    if (fault == Fault::duplicateEntry) co_await channel.send(FrameType::browseGetEntry, header.toBytes());
    if (fault == Fault::listRespDuringGet) {
        const QByteArray stray = BrowseListResponse().toBytes();
        co_await channel.send(FrameType::browseListResp, stray);
        co_return;
    }

    // With a chunk size of 262,144, a file of 600,000 bytes goes out as 262,144, 262,144 and
    // 75,712 bytes. An empty file sends no chunk, just the entry and done, and so cannot trigger
    // stallMidFile.
    for (;;) {
        const QByteArray chunk = file.read(state.chunkSize);
        if (chunk.isEmpty()) break;
        co_await channel.send(FrameType::browseGetChunk, chunk);
        if (fault == Fault::stallMidFile) {
            co_await channel.recv(); // the client sends nothing more during a get; ends when it closes
            co_return;
        }
    }
    if (fault == Fault::errorAfterChunks) {
        co_await channel.send(FrameType::browseError,
                              errorPayload(QStringLiteral("read failed"), QStringLiteral("io_error")));
        co_return;
    }
    co_await channel.send(FrameType::browseGetDone);
}

// Takes the state by value so that the coroutine frame holds its own share; a reference would
// dangle if the peer were destroyed while this is suspended.
QCoro::Task<void> serveConnection(std::shared_ptr<BrowsePeer::State> state, QTcpSocket *socket) {
    std::unique_ptr<EncryptedChannel> channel;
    try {
        channel = co_await EncryptedChannel::accept(socket, state->identity);
    } catch (...) {
        // There is no channel to close after a failed handshake, so the socket is released here.
        // Deletion waits for the event loop because this code may be running inside one of the
        // socket's own signals.
        socket->deleteLater();
        co_return;
    }
    // Between requests, an idle connection is ended with an orderly close.
    QTimer idle;
    idle.setSingleShot(true);
    // Becomes null when the socket is deleted, so a late timeout does not touch freed memory.
    QPointer<QTcpSocket> watched(channel->socket());
    QObject::connect(&idle, &QTimer::timeout, [watched, state] {
        if (!watched) return;
        ++state->idleCloses;
        watched->disconnectFromHost();
    });
    try {
        for (;;) {
            // Restarted for each wait and stopped once a frame arrives, so the time spent
            // answering does not count as idle. The limit is read again on each round, so a change
            // applies from the next wait.
            if (state->idleClose) idle.start(*state->idleClose);
            const Frame frame = co_await channel->recv();
            idle.stop();
            // Placed outside the switch because break must leave the request loop here; within the
            // switch it would leave just the switch.
            if (state->closeBeforeAnswering > 0) {
                --state->closeBeforeAnswering;
                state->requests << QStringLiteral("closed");
                break;
            }
            switch (frame.type) {
            case FrameType::hello: {
                const QByteArray answer = HelloInfo{state->deviceName, QStringLiteral("android")}.toBytes();
                co_await channel->send(FrameType::helloAck, answer);
                break;
            }
            case FrameType::browseListReq: {
                const auto request = BrowseListRequest::fromBytes(frame.payload);
                // Logged after parsing and before serving: a request answered with an error is in
                // the log, one that cannot be parsed is not.
                state->requests << QStringLiteral("list:") + request.parentId.value_or(QStringLiteral("-"));
                co_await serveList(*state, *channel, request);
                break;
            }
            case FrameType::browseGetReq: {
                const auto request = BrowseGetRequest::fromBytes(frame.payload);
                state->requests << QStringLiteral("get:") + request.id;
                co_await serveGet(*state, *channel, request);
                break;
            }
            default:
                co_await channel->send(FrameType::browseError, errorPayload(QStringLiteral("unexpected request"),
                                                                            QStringLiteral("bad_request")));
                break;
            }
        }
    } catch (...) {
        // The client went away or spoke nonsense; the conversation ends here.
    }
    // Reached after a break and after an exception alike. It cannot move into the handler above,
    // since co_await is not allowed inside a catch block.
    try {
        co_await channel->close();
    } catch (...) {}
}

} // namespace

BrowsePeer::BrowsePeer(LocalIdentity identity, QString deviceName)
    : _state(std::make_shared<State>(
          State{std::move(identity), std::move(deviceName), {}, {}, {}, 262'144, {}, 0, std::nullopt, 0, 0})) {
    QObject::connect(&_server, &QTcpServer::newConnection, [this] { _onNewConnections(); });
}

BrowsePeer::~BrowsePeer() {
    // Stops listening before the sockets are dropped, so that no new connection joins in between.
    _server.close();
    abortAll();
}

void BrowsePeer::addRoot(const QString &id, const QString &name, const QString &dir) {
    _state->roots.push_back({id, name, dir});
}

bool BrowsePeer::listen(const QHostAddress &address, quint16 port) { return _server.listen(address, port); }

// After listening on port 0 this is the port the system picked; it is 0 while the server is not
// listening.
quint16 BrowsePeer::port() const { return _server.serverPort(); }

void BrowsePeer::setFault(Fault fault) { _state->fault = fault; }

void BrowsePeer::setEntryName(std::optional<QString> name) { _state->entryName = std::move(name); }

void BrowsePeer::setChunkSize(qint64 bytes) { _state->chunkSize = bytes; }

void BrowsePeer::setIdleClose(std::optional<std::chrono::milliseconds> limit) { _state->idleClose = limit; }

// Replaces the remaining count rather than adding to it, so 0 cancels what is left.
void BrowsePeer::closeBeforeAnswering(int requests) { _state->closeBeforeAnswering = requests; }

QStringList BrowsePeer::requests() const { return _state->requests; }

int BrowsePeer::connections() const { return _state->connections; }

int BrowsePeer::idleCloses() const { return _state->idleCloses; }

void BrowsePeer::abortAll() {
    // The list is emptied before the loop because abort() emits signals at once, and code they run
    // may come back to _sockets. Sockets already deleted show up as null.
    for (auto &socket : std::exchange(_sockets, {})) {
        if (socket) socket->abort();
    }
}

void BrowsePeer::_onNewConnections() {
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(nullptr); // the connection's task owns it
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        ++_state->connections;
        // Drops the entries of sockets deleted since the last connection, so the list does not
        // grow over a long run.
        std::erase_if(_sockets, [](const QPointer<QTcpSocket> &s) { return s.isNull(); });
        _sockets.emplace_back(socket);
        auto running = serveConnection(_state, socket); // runs on by itself; ends with its connection
    }
}

} // namespace zuvo::test
