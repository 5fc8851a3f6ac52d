#include "app/services/receiver_service.h"

#include "app/platform/file_moves.h"

#include "app/platform/app_directories.h"
#include "app/platform/computer_name.h"
#include "protocol/batch_transfer.h"
#include "protocol/channel.h"
#include "protocol/errors.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zuvo {

struct ReceiverService::Shared {
    ReceiverService *service; // none once the service is gone
    IdentityService identityService;
    RoutingEngine routing;
    QString receiveRoot;
    QString partialDir;
    Rename rename;
};

// What the service can reach of one running connection, to end it.
struct ReceiverService::Link {
    QPointer<QTcpSocket> socket;
    std::shared_ptr<IncomingRequest> pending; // while the user decides
};

namespace {

using platform::nativePath;
using platform::osError;

// Dates are representable within 100,000,000 days of the epoch.

QCoro::Task<void> renameInPlace(const QString &from, const QString &to) {
    return platform::renameFile(from, to, QStringLiteral("cannot move received file to "));
}

// Creates an empty file at path unless any entry of that name exists; false when one does.
bool createExclusive(const QString &path) {
    const int fd = ::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EEXIST) return false;
    throw osError(errno, QStringLiteral("cannot create ") + path);
}

QString millisName(const QString &folder, const QString &name, qint64 millis) {
    return folder + QLatin1Char('/') + name + QLatin1Char('.') + QString::number(millis);
}

// Picks a free name and claims it with an empty file in one step, so that two finalizes (in
// this process or another) never choose the same name.
QString reserveUniquePath(const QString &folder, const QString &name) {
    if (auto path = platform::firstFreeName(folder, name, [](const QString &p) { return !createExclusive(p); })) return *path;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (qint64 millis = now; millis < now + 1000; ++millis) {
        const QString path = millisName(folder, name, millis);
        if (createExclusive(path)) return path;
    }
    throw osError(EEXIST, QStringLiteral("no free name for ") + name + QStringLiteral(" in ") + folder);
}


QString errorText(const TransferResult &result) {
    if (result.hasError()) return result.error();
    if (result.rejectReason) return *result.rejectReason;
    return QString::fromLatin1(outcomeName(result.outcome));
}

} // namespace

// --- IncomingRequest, IncomingTransfer ---

IncomingRequest::IncomingRequest(BatchManifest manifest, QString fingerprint, QByteArray publicKey)
    : _manifest(std::move(manifest)), _fingerprint(std::move(fingerprint)), _publicKey(std::move(publicKey)) {}

QString IncomingRequest::firstFileName() const {
    return _manifest.files().empty() ? QString() : _manifest.files().front().name();
}

IncomingTransfer::IncomingTransfer(BatchManifest manifest)
    : _senderName(manifest.senderName().value_or(QString::fromLatin1(kUnknownSender))),
      _manifest(std::move(manifest)) {}

// --- ReceiverService ---

ReceiverService::ReceiverService(const IdentityService &identityService, const RoutingEngine &routing, quint16 port,
                                 QString downloadsDir, QObject *parent)
    : QObject(parent),
      _shared(std::make_shared<Shared>(Shared{this, identityService, routing, {}, {}, renameInPlace})), _port(port),
      _downloadsDir(std::move(downloadsDir)) {}

ReceiverService::~ReceiverService() {
    _shared->service = nullptr;
    delete std::exchange(_server, nullptr);
    // Rejecting and aborting resume the connections' tasks at once; they end without coming back here.
    auto connections = std::exchange(_connections, {});
    for (auto &entry : connections) {
        Link &link = *entry.second.link;
        if (auto pending = std::exchange(link.pending, nullptr)) pending->reject();
        if (link.socket) link.socket->abort();
    }
}

quint16 ReceiverService::port() const { return _server ? _server->serverPort() : 0; }

const QString &ReceiverService::receiveRoot() const { return _shared->receiveRoot; }

void ReceiverService::_setRename(Rename rename) { _shared->rename = std::move(rename); }

QString ReceiverService::_resolveReceiveRoot() {
    const QString downloads = _downloadsDir.isEmpty() ? platform::downloadsDir() : _downloadsDir;
    if (downloads.isEmpty()) throw StateError("no Downloads folder known");
    const QString root = downloads + QStringLiteral("/Zuvo");
    if (!QDir().mkpath(root)) throw osError(EACCES, QStringLiteral("cannot create ") + root);
    return root;
}

void ReceiverService::start() {
    if (_server || _disposed) return;
    if (_shared->receiveRoot.isEmpty()) _shared->receiveRoot = _resolveReceiveRoot();
    if (_shared->partialDir.isEmpty()) _shared->partialDir = _shared->identityService.partialDir();

    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::AnyIPv4, _port)) return; // port taken or refused: not listening
    connect(server.get(), &QTcpServer::newConnection, this, &ReceiverService::_onNewConnections);
    _server = server.release();
    emit changed();
}

void ReceiverService::stop() {
    QTcpServer *server = std::exchange(_server, nullptr);
    if (!server) return;
    server->close();
    delete server;
    if (!_disposed) emit changed();
}

void ReceiverService::dispose() {
    stop();
    _disposed = true;
    disconnect(this, nullptr, nullptr, nullptr);
}

void ReceiverService::_onNewConnections() {
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        socket->setParent(nullptr); // outlives the server; the connection's task owns it
        const quint64 id = ++_nextConnectionId;
        auto link = std::make_shared<Link>(Link{socket, nullptr});
        _connections[id].link = link;
        auto task = _onSocket(_shared, link, id, socket);
        // The task may have ended, and dropped its entry, already.
        if (auto it = _connections.find(id); it != _connections.end()) it->second.task = std::move(task);
    }
}

void ReceiverService::_publishRequest(std::shared_ptr<IncomingRequest> request) {
    QMetaObject::invokeMethod(
        this,
        [this, request] {
            if (_disposed) {
                request->reject(); // nobody is left to answer it
                return;
            }
            emit incomingRequest(request);
        },
        Qt::QueuedConnection);
}

void ReceiverService::_publishTransfer(std::shared_ptr<IncomingTransfer> transfer) {
    QMetaObject::invokeMethod(
        this,
        [this, transfer] {
            if (!_disposed) emit incomingTransfer(transfer);
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> ReceiverService::_onSocket(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link, quint64 id,
                                             QTcpSocket *socket) {
    std::unique_ptr<EncryptedChannel> channel;
    try {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        channel = co_await EncryptedChannel::accept(socket, shared->identityService.identity());
    } catch (...) {
    }
    if (!channel) {
        // The socket is still ours when the handshake fails.
        if (link->socket) {
            link->socket->abort();
            link->socket->deleteLater();
        }
    } else {
        try {
            const Frame first = co_await channel->recv();
            if (first.type == FrameType::hello) {
                const HelloInfo info{shared->identityService.identity().deviceName(),
                                     QString::fromLatin1(platform::kPlatformWord)};
                co_await channel->send(FrameType::helloAck, info.toBytes());
            } else if (first.type == FrameType::batchManifest) {
                co_await _handleBatch(shared, link, *channel, first.payload);
            }
        } catch (...) {
        }
        // Every conversation ends here, a batch too, so no sender waits on a receiver that has
        // finished; close() delivers what was sent before it closes.
        try {
            co_await channel->close();
        } catch (...) {
        }
    }
    if (shared->service) shared->service->_connections.erase(id);
}

QCoro::Task<void> ReceiverService::_handleBatch(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link,
                                                EncryptedChannel &channel, QByteArray payload) {
    BatchManifest manifest = BatchManifest::fromBytes(payload);

    auto request = std::make_shared<IncomingRequest>(manifest, LocalIdentity::fingerprintOf(channel.peerPublicKey()),
                                                     channel.peerPublicKey());
    link->pending = request;
    if (shared->service) {
        shared->service->_publishRequest(request);
    } else {
        request->reject();
    }
    const IncomingVerdict verdict = co_await request->_verdict; // as long as the user takes
    link->pending.reset();

    auto transfer = std::make_shared<IncomingTransfer>(manifest);
    if (verdict.accepted && shared->service) shared->service->_publishTransfer(transfer);

    BatchReceiver receiver(
        channel, manifest, verdict.accepted, shared->partialDir,
        [shared](const QString &file, const TransferManifest &m) { return _finalizeIn(shared, file, m); },
        [transfer](int fileIndex, int, qint64, qint64, qint64 bytesDone, qint64) {
            transfer->_update([&](IncomingTransfer &t) {
                t._currentIndex = fileIndex;
                t._bytesReceived = bytesDone;
            });
        },
        transfer->_cancel);
    BatchReceiver::Result outcome = co_await receiver.run();

    if (!verdict.accepted) co_return;
    transfer->_update([&](IncomingTransfer &t) {
        t._done = true;
        t._savedPaths = outcome.paths;
        if (outcome.result.outcome != TransferOutcome::completed) t._error = errorText(outcome.result);
    });
}

QCoro::Task<QString> ReceiverService::_finalize(const QString &file, const TransferManifest &manifest) {
    return _finalizeIn(_shared, file, manifest);
}

QCoro::Task<QString> ReceiverService::_finalizeIn(std::shared_ptr<Shared> shared, QString file,
                                                  TransferManifest manifest) {
    const QString &name = manifest.name();
    // Already refused upstream; checked again since it becomes a path component here.
    if (!BatchReceiver::isSafeFileName(name))
        throw FormatException("refused file name that is not a plain file name: \"" + name.toStdString() + "\"");
    if (shared->receiveRoot.isEmpty()) throw StateError("receive root not resolved");

    const QString folder = shared->receiveRoot + QLatin1Char('/') + shared->routing.subdirFor(name, manifest.mimeType());
    if (!QDir().mkpath(folder)) throw osError(EACCES, QStringLiteral("cannot create ") + folder);

    const QString target = reserveUniquePath(folder, name);
    try {
        bool crossVolume = false;
        try {
            co_await shared->rename(file, target);
        } catch (const std::system_error &e) {
            if (e.code().value() != EXDEV) throw;
            crossVolume = true;
        }
        if (crossVolume) {
            co_await platform::copyOffLoop(file, target, true);
            QFile::remove(file); // the file is saved; a partial left behind only takes space
        }
    } catch (...) {
        QFile::remove(target); // the empty reservation, or a copy cut short
        throw;
    }

    if (const auto &millis = manifest.originalModifiedMillis()) platform::setModifiedMillis(target, *millis);
    co_return target;
}

QString ReceiverService::_uniquePath(const QString &folder, const QString &name) {
    if (auto path = platform::firstFreeName(folder, name, [](const QString &p) { return QFileInfo(p).isFile(); })) return *path;
    return millisName(folder, name, QDateTime::currentMSecsSinceEpoch());
}

} // namespace zuvo
