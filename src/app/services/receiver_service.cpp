#include "app/services/receiver_service.h"

#include "app/services/outcome_text.h"

#include "app/platform/file_moves.h"

#include "app/platform/app_directories.h"
#include "app/platform/computer_name.h"
#include "protocol/batch_transfer.h"
#include "protocol/channel.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"
#include "protocol/off_loop.h"
#include "protocol/partial_storage.h"
#include "protocol/peer_names.h"
#include "protocol/socket_wait.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <set>
#include <system_error>
#include <unistd.h>

namespace zuvo {

struct ReceiverService::Shared {
    ReceiverService *service; // none once the service is gone
    IdentityService identityService;
    RoutingEngine routing;
    QString receiveRoot;
    QString partialDir;
    platform::ReceiveStore::RenameAt rename; // none: the store's own
    ChannelLimits limits;
    // Offers waiting for a verdict or shown to the user; outlives the service with the requests.
    std::shared_ptr<int> pendingOffers = std::make_shared<int>(0);
    AcceptWithoutAsking acceptWithoutAsking;
    bool keepFolders = true;
    // Accepted batches whose connection was lost: the sender's retry within kRetryAcceptMillis
    // is taken without asking again.
    struct Dropped {
        QByteArray publicKey;
        QString batchId;
        std::vector<std::pair<QString, qint64>> files; // names (folders included) and sizes
        qint64 atMillis = 0;
    };
    std::vector<Dropped> dropped;
    static std::vector<std::pair<QString, qint64>> filesOf(const BatchManifest &m) {
        std::vector<std::pair<QString, qint64>> files;
        for (const BatchFileEntry &f : m.files()) files.emplace_back(f.folder().value_or(QString()) + u'/' + f.name(), f.size());
        return files;
    }
    // Whether the offer is the retry of a dropped batch (the same batch id, key and files),
    // which it then uses up.
    bool takeRetry(const QByteArray &key, const BatchManifest &m) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::erase_if(dropped, [now](const Dropped &d) { return now - d.atMillis > ReceiverService::kRetryAcceptMillis; });
        if (key.isEmpty()) return false;
        auto it = std::find_if(dropped.begin(), dropped.end(), [&](const Dropped &d) {
            return d.publicKey == key && d.batchId == m.batchId() && d.files == filesOf(m);
        });
        if (it == dropped.end()) return false;
        dropped.erase(it);
        return true;
    }
    void rememberDrop(const QByteArray &key, const BatchManifest &m) {
        if (key.isEmpty() || m.batchId().isEmpty()) return;
        if (dropped.size() >= kMaxDropped) dropped.erase(dropped.begin());
        dropped.push_back({key, m.batchId(), filesOf(m), QDateTime::currentMSecsSinceEpoch()});
    }
    static constexpr size_t kMaxDropped = 32;

    // Accepted batches receiving now. A link that died without a word (Wi-Fi gone) holds its
    // connection until the idle limit; the sender's retry meanwhile replaces it.
    struct Running {
        quint64 serial = 0;
        QByteArray publicKey;
        QString batchId;
        std::vector<std::pair<QString, qint64>> files;
        QPointer<QTcpSocket> socket;
        OneShot<> ended;
    };
    std::vector<Running> running;
    quint64 nextRunning = 0;
    bool understandsText = true;
    // Ends the running batch this offer retries (the same key, batch id and files); yields what
    // completes once that run has let go of its files. None when no such batch runs.
    std::optional<OneShot<>> supersede(const QByteArray &key, const BatchManifest &m) {
        if (key.isEmpty() || m.batchId().isEmpty()) return std::nullopt;
        auto it = std::find_if(running.begin(), running.end(), [&](const Running &r) {
            return r.publicKey == key && r.batchId == m.batchId() && r.files == filesOf(m);
        });
        if (it == running.end()) return std::nullopt;
        OneShot<> ended = it->ended;
        QPointer<QTcpSocket> socket = it->socket;
        // Aborting may resume that run at once, which leaves the list: nothing of it is held here.
        if (socket) socket->abort();
        return ended;
    }
};

namespace {

// Runs its action when it goes out of scope.
class AtExit {
public:
    explicit AtExit(std::function<void()> action) : _action(std::move(action)) {}
    ~AtExit() { _action(); }
    AtExit(const AtExit &) = delete;
    AtExit &operator=(const AtExit &) = delete;

private:
    std::function<void()> _action;
};

} // namespace

// Where one batch's files go: its store, opened when the first file needs it.
struct ReceiverService::BatchFolders {
    std::unique_ptr<platform::ReceiveStore> store;
    // Files that arrived together are opened (their folders made) and named in one go; after
    // a few milliseconds of that the event loop gets its turn.
    QElapsedTimer sinceTurn;

    bool turnDue() {
        if (!sinceTurn.isValid()) sinceTurn.start();
        if (sinceTurn.elapsed() < 8) return false;
        sinceTurn.restart();
        return true;
    }

    platform::ReceiveStore &of(const Shared &shared) {
        if (!store) {
            if (shared.receiveRoot.isEmpty()) throw StateError("receive root not resolved");
            store = std::make_unique<platform::ReceiveStore>(shared.receiveRoot);
            if (shared.rename) store->setRename(shared.rename);
        }
        return *store;
    }
};

// What the service can reach of one running connection, to end it.
struct ReceiverService::Link {
    QPointer<QTcpSocket> socket;
    std::shared_ptr<IncomingRequest> pending; // while the user decides
    QHostAddress address;
};

namespace {

using platform::nativePath;
using platform::osError;

// Dates are representable within 100,000,000 days of the epoch.

// Lets the event loop run what is due (a hello, another offer, the window) before going on.
QCoro::Task<void> nextTurn() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

// The offer as it is kept and shown: the sender's name cut to what any screen shows.
BatchManifest boundedOffer(BatchManifest manifest) {
    const std::optional<QString> &sender = manifest.senderName();
    if (!sender || sender->size() <= kNameDisplayCap) return manifest;
    std::vector<BatchFileEntry> files = manifest.files();
    return BatchManifest(manifest.batchId(), std::move(files), cutText(*sender));
}

// Whether what the offer would make fits here: every path within what the system can hold (the
// receive folder's, a numbered top folder, a numbered name), and no more folders than an offer
// may make. Files as they were checked: plain names, folders without a problem.
bool fitsReceiveFolder(const BatchManifest &offer, const QString &root) {
    // " (9999)" on a top folder, " (999)" or ".<millis>" on a name; a kind's folder.
    constexpr qsizetype kTopRoom = 7, kNameRoom = 14, kKindRoom = 16;
    const qsizetype rootBytes = QFile::encodeName(root).size();
    std::set<QString> sentFolders;
    for (const BatchFileEntry &f : offer.files()) {
        const qsizetype folderBytes = f.folder() ? QFile::encodeName(*f.folder()).size() + kTopRoom : kKindRoom;
        if (rootBytes + 1 + folderBytes + 1 + QFile::encodeName(f.name()).size() + kNameRoom >= PATH_MAX) return false;
        if (f.folder()) sentFolders.insert(*f.folder());
    }
    std::set<QStringView> tops, all;
    for (const QString &folder : sentFolders) {
        for (qsizetype slash = folder.indexOf(QLatin1Char('/')); slash >= 0;
             slash = folder.indexOf(QLatin1Char('/'), slash + 1))
            all.insert(QStringView(folder).left(slash));
        all.insert(QStringView(folder));
        tops.insert(QStringView(folder).left(folder.indexOf(QLatin1Char('/')) < 0 ? folder.size()
                                                                                  : folder.indexOf(QLatin1Char('/'))));
        if (int(tops.size()) > kMaxOfferTopFolders || int(all.size()) > kMaxOfferFolders) return false;
    }
    return true;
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

QString IncomingTransfer::savedFolder() const {
    if (_savedPaths.isEmpty()) return {};
    QString common = QFileInfo(_savedPaths.front()).path();
    for (const QString &path : _savedPaths) {
        while (!common.isEmpty() && !path.startsWith(common + QLatin1Char('/'))) {
            const qsizetype slash = common.lastIndexOf(QLatin1Char('/'));
            common = slash <= 0 ? QString() : common.left(slash);
        }
    }
    return common.isEmpty() ? QStringLiteral("/") : common;
}

std::optional<QString> IncomingRequest::onlyFolder() const {
    std::optional<QString> top;
    for (const BatchFileEntry &f : _manifest.files()) {
        if (!f.folder()) return std::nullopt;
        const QString mine = f.folder()->section(QLatin1Char('/'), 0, 0);
        if (top && *top != mine) return std::nullopt;
        top = mine;
    }
    return top;
}

IncomingTransfer::IncomingTransfer(BatchManifest manifest)
    : _senderName(manifest.senderName().value_or(QString::fromLatin1(kUnknownSender))), _manifest(std::move(manifest)) {
}

// --- ReceiverService ---

ReceiverService::ReceiverService(const IdentityService &identityService, const RoutingEngine &routing, quint16 port,
                                 QString downloadsDir, QObject *parent)
    : QObject(parent), _shared(std::make_shared<Shared>(
                           Shared{this, identityService, routing, {}, {}, {}, {}, std::make_shared<int>(0), {}, true, {}, {}, 0})),
      _port(port), _downloadsDir(std::move(downloadsDir)) {}

ReceiverService::~ReceiverService() {
    _shared->service = nullptr;
    _shared->acceptWithoutAsking = nullptr; // may refer to what its owner is about to destroy
    delete std::exchange(_server, nullptr);
    // Rejecting and aborting resume the connections' tasks at once; they end without coming back here.
    auto connections = std::exchange(_connections, {});
    for (auto &entry : connections) {
        Link &link = *entry.second.link;
        if (auto pending = std::exchange(link.pending, nullptr)) pending->_withdraw();
        if (link.socket) link.socket->abort();
    }
}

quint16 ReceiverService::port() const { return _server ? _server->serverPort() : 0; }

const QString &ReceiverService::receiveRoot() const { return _shared->receiveRoot; }

void ReceiverService::_setRename(platform::ReceiveStore::RenameAt rename) { _shared->rename = std::move(rename); }

void ReceiverService::setLimits(ChannelLimits limits) { _shared->limits = limits; }

void ReceiverService::setAcceptWithoutAsking(AcceptWithoutAsking accept) {
    _shared->acceptWithoutAsking = std::move(accept);
}

void ReceiverService::setReceiveRoot(const QString &root) {
    _shared->receiveRoot = root.isEmpty() && _server ? _resolveReceiveRoot() : root;
}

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
    // Qt stops accepting after an error such as "too many open files"; listening again once
    // descriptors may be free keeps the service from going deaf while it reports listening.
    connect(server.get(), &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        if (!_server) return;
        qWarning("[receiver] accept failed: %s; retrying in 1 s", qPrintable(_server->errorString()));
        QTimer::singleShot(1000, _server, [server = _server] { server->resumeAccepting(); });
    });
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

int ReceiverService::connectionCount() const { return int(_connections.size()); }

void ReceiverService::setUnderstandsText(bool understands) { _shared->understandsText = understands; }

QStringList ReceiverService::features() const {
    return _shared->understandsText ? QStringList{QString::fromLatin1(kFeatureText)} : QStringList{};
}

void ReceiverService::_onNewConnections() {
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        socket->setParent(nullptr); // outlives the server; the connection's task owns it
        const QHostAddress address = socket->peerAddress();
        int fromAddress = 0;
        for (const auto &entry : _connections) fromAddress += entry.second.link->address == address ? 1 : 0;
        if (int(_connections.size()) >= kMaxConnections || fromAddress >= kMaxConnectionsPerAddress) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const quint64 id = ++_nextConnectionId;
        auto link = std::make_shared<Link>(Link{socket, nullptr, address});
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
                request->_withdraw(); // nobody is left to answer it
                return;
            }
            // An offer withdrawn while this was queued asks nobody.
            if (!request->isWithdrawn()) emit incomingRequest(request);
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
    // A copy: the connection outlives any wait.
    const LocalIdentity identity = shared->identityService.identity();
    const ChannelLimits limits = shared->limits;
    std::unique_ptr<EncryptedChannel> channel;
    try {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        enableKeepAlive(socket);
        channel = co_await handshakeWithin(socket, identity, false, limits.handshake);
    } catch (...) {}
    if (!channel) {
        // The socket is still ours when the handshake fails.
        if (link->socket) {
            link->socket->abort();
            link->socket->deleteLater();
        }
    } else {
        try {
            channel->watchdog().armDeadline(limits.firstFrame);
            const Frame first = co_await channel->recv();
            channel->watchdog().disarm();
            if (first.type == FrameType::hello) {
                HelloInfo info{identity.deviceName(), QString::fromLatin1(platform::kPlatformWord)};
                if (shared->understandsText) info.features = {QString::fromLatin1(kFeatureText)};
                channel->watchdog().armIdle(limits.idle);
                co_await channel->send(FrameType::helloAck, info.toBytes());
            } else if (first.type == FrameType::batchManifest) {
                co_await _handleBatch(shared, link, *channel, first.payload);
            }
        } catch (...) {}
        // Every conversation ends here, a batch too, so no sender waits on a receiver that has
        // finished; close() delivers what was sent before it closes.
        try {
            channel->watchdog().armDeadline(limits.cancelGrace);
            co_await channel->close();
        } catch (...) {}
    }
    if (shared->service) shared->service->_connections.erase(id);
}

QCoro::Task<void> ReceiverService::_handleBatch(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link,
                                                EncryptedChannel &channel, QByteArray payload) {
    // A large offer is read on a pool thread: a peer's worst-case text costs the event loop nothing.
    struct Decoded {
        std::optional<BatchManifest> manifest;
        bool plainNames = false;
    };
    auto decoded = std::make_shared<Decoded>();
    const bool large = payload.size() > kMaxControlPayload;
    auto decode = [decoded, payload = std::move(payload), root = shared->receiveRoot] {
        decoded->manifest = boundedOffer(BatchManifest::fromBytes(payload));
        const auto &files = decoded->manifest->files();
        decoded->plainNames = std::all_of(files.begin(), files.end(), [](const BatchFileEntry &f) {
            return isPlainFileName(f.name()) && (!f.folder() || !folderPathProblem(*f.folder()));
        });
        if (decoded->plainNames) decoded->plainNames = fitsReceiveFolder(*decoded->manifest, root);
    };
    if (large) {
        co_await runOffLoop(std::move(decode));
    } else {
        decode();
    }
    BatchManifest manifest = std::move(*decoded->manifest);
    if (!shared->understandsText) {
        manifest.setText(std::nullopt); // as a device that knows nothing of texts
    } else {
        // A text that cannot be taken, or one beside files, is refused with the reason before
        // anyone is asked.
        std::optional<QString> problem = manifest.textProblem();
        if (!problem && manifest.text() && !manifest.files().empty())
            problem = QStringLiteral("an offer carries a text or files, not both");
        if (problem) {
            co_await channel.send(FrameType::batchAck, BatchAck(false, *problem).toBytes());
            co_return;
        }
    }

    auto request = std::make_shared<IncomingRequest>(manifest, LocalIdentity::fingerprintOf(channel.peerPublicKey()),
                                                     channel.peerPublicKey());
    request->setText(manifest.text());
    if (QTcpSocket *socket = channel.socket()) {
        bool ipv4 = false;
        const quint32 address = socket->peerAddress().toIPv4Address(&ipv4);
        if (ipv4) request->setPeerAddress(QHostAddress(address).toString());
    }
    // Names no file system here could hold, folders that would leave the receive folder or go
    // too deep, paths too long for the system and more folders than an offer may make are
    // refused before anyone is asked.
    if (!decoded->plainNames) request->reject();
    decoded.reset();
    link->pending = request;
    // The sender trying again after its connection was lost: accepted as it was.
    const QByteArray senderKey = channel.peerPublicKey();
    bool retried = false;
    if (!request->isAnswered()) {
        // Its old connection still open here (it died without a word): that one ends first,
        // keeping what arrived, and this one resumes from it.
        if (std::optional<OneShot<>> superseded = shared->supersede(senderKey, manifest)) {
            co_await *superseded;
            shared->takeRetry(senderKey, manifest); // the drop the old run just remembered
            request->accept();
            retried = true;
        }
    }
    if (!request->isAnswered() && shared->takeRetry(senderKey, manifest)) {
        request->accept();
        retried = true;
    }
    if (!request->isAnswered() && shared->acceptWithoutAsking && shared->acceptWithoutAsking(*request))
        request->accept();
    // Offers that wait for someone's answer, or are still shown, are capped; beyond that they
    // are refused at once.
    if (!request->isAnswered()) {
        if (*shared->pendingOffers >= kMaxPendingOffers) {
            request->reject();
        } else {
            ++*shared->pendingOffers;
            request->_offerSlot = std::shared_ptr<void>(nullptr, [count = shared->pendingOffers](void *) { --*count; });
            IncomingRequest *waiting = request.get(); // completed only by its own accept() or reject()
            request->_verdict.onComplete([waiting](const IncomingVerdict &) { waiting->_offerSlot.reset(); });
        }
    }
    // Listeners get waiting offers, and those accepted without asking, already answered.
    const bool refused = request->isAnswered() && !request->_verdict.value().accepted;
    if (shared->service && !refused) {
        shared->service->_publishRequest(request);
    } else {
        request->reject();
    }
    // A sender that goes away while the user decides withdraws its offer.
    QPointer<QTcpSocket> socket = channel.socket();
    QMetaObject::Connection gone;
    if (socket) {
        gone = QObject::connect(socket, &QAbstractSocket::disconnected, socket, [request] { request->_withdraw(); });
        if (socket->state() != QAbstractSocket::ConnectedState) request->_withdraw();
    }
    const IncomingVerdict verdict = co_await request->_verdict; // as long as the user takes
    QObject::disconnect(gone);
    link->pending.reset();
    // A dialog may still show it; the connection keeps no hold on it.
    request.reset();

    auto transfer = std::make_shared<IncomingTransfer>(manifest);
    transfer->_senderKey = channel.peerPublicKey();
    transfer->_resumesDrop = retried;
    if (verdict.accepted && shared->service) shared->service->_publishTransfer(transfer);

    // Listed as running until its receiver (declared below, so gone first) has let go of every file.
    std::optional<AtExit> running;
    if (verdict.accepted) {
        const quint64 serial = ++shared->nextRunning;
        OneShot<> ended;
        shared->running.push_back({serial, senderKey, manifest.batchId(), Shared::filesOf(manifest),
                                   channel.socket(), ended});
        running.emplace([shared, serial, ended]() mutable {
            std::erase_if(shared->running, [serial](const Shared::Running &r) { return r.serial == serial; });
            ended.complete();
        });
    }
    // The folders of this batch, made as its files need them.
    const auto folders = std::make_shared<BatchFolders>();
    BatchReceiver receiver(
        channel, manifest, verdict.accepted ? BatchReceiver::Verdict::accept : BatchReceiver::Verdict::refuse,
        {.partialDir = shared->partialDir,
         .finalize = [shared, folders](const QString &file, const TransferManifest &m,
                                       const QString &folder) { return _finalizeIn(shared, file, m, folder, folders); },
         .onProgress =
             [transfer](const BatchProgress &p) {
                 transfer->_update([&](IncomingTransfer &t) {
                     t._currentIndex = p.fileIndex;
                     t._bytesReceived = p.bytesDone;
                 });
             },
         .cancel = transfer->_cancel,
         .limits = shared->limits,
         .inPlace =
             BatchReceiver::SaveInPlace{
                 .open = [shared, folders](const TransferManifest &m, const QString &folder) -> QCoro::Task<int> {
                     platform::ReceiveStore &store = folders->of(*shared);
                     const int fd = store.openUnnamed(_folderFor(*shared, store, m, folder));
                     if (folders->turnDue()) co_await nextTurn();
                     co_return fd;
                 },
                 .name = [shared, folders](int fd, const TransferManifest &m,
                                           const QString &folder) -> QCoro::Task<QString> {
                     platform::ReceiveStore &store = folders->of(*shared);
                     QString saved = store.nameUnnamed(fd, _folderFor(*shared, store, m, folder), m.name(),
                                                       m.originalModifiedMillis());
                     if (folders->turnDue()) co_await nextTurn();
                     co_return saved;
                 }},
         .syncNames = [folders]() -> QCoro::Task<void> {
             if (folders->store) co_await folders->store->syncNames();
         }});
    receiver.setKeepFolders(shared->keepFolders);
    BatchReceiver::Result outcome = co_await receiver.run();
    if (outcome.result.outcome != TransferOutcome::completed && folders->store) {
        try {
            co_await folders->store->removeEmptyMade();
        } catch (...) {}
    }

    if (!verdict.accepted) co_return;
    if (outcome.result.outcome == TransferOutcome::failed && failureKind(outcome.result) == FailureKind::connectionLost)
        shared->rememberDrop(senderKey, manifest);
    const QString sender = displayText(transfer->senderName());
    if (outcome.result.outcome != TransferOutcome::completed)
        qInfo("[receiver] batch from %s ended: %s", qPrintable(sender),
              qPrintable(displayText(errorText(outcome.result), kTextDisplayCap)));
    transfer->_update([&](IncomingTransfer &t) {
        t._end = IncomingTransfer::End{outcome.result.outcome, receiveEndMessage(outcome.result, sender)};
        t._savedPaths = outcome.paths;
        if (outcome.result.outcome != TransferOutcome::completed) t._error = errorText(outcome.result);
    });
}

QCoro::Task<QString> ReceiverService::_finalize(const QString &file, const TransferManifest &manifest,
                                                const QString &folder) {
    return _finalizeIn(_shared, file, manifest, folder, std::make_shared<BatchFolders>());
}

void ReceiverService::_setKeepFolders(bool keep) { _shared->keepFolders = keep; }

platform::ReceiveStore::Folder ReceiverService::_folderFor(const Shared &shared, platform::ReceiveStore &store,
                                                           const TransferManifest &manifest,
                                                           const QString &sentFolder) {
    // Already refused upstream; checked again since it becomes a path component here.
    requirePlainFileName(manifest.name());
    if (!sentFolder.isEmpty()) {
        // A folder is not sorted by kind: it goes to the receive root as it was sent.
        if (auto problem = folderPathProblem(sentFolder))
            throw FormatException("refused folder \"" + sentFolder.toStdString() + "\": " + problem->toStdString());
        return store.sentFolder(sentFolder);
    }
    return store.localFolder(shared.routing.subdirFor(manifest.name(), manifest.mimeType()));
}

QCoro::Task<QString> ReceiverService::_finalizeIn(std::shared_ptr<Shared> shared, QString file,
                                                  TransferManifest manifest, QString sentFolder,
                                                  std::shared_ptr<BatchFolders> folders) {
    // The batch receiver syncs the names of its files before it reports the batch saved.
    platform::ReceiveStore &store = folders->of(*shared);
    const platform::ReceiveStore::Folder folder = _folderFor(*shared, store, manifest, sentFolder);
    co_return co_await store.moveIn(file, folder, manifest.name(), manifest.originalModifiedMillis());
}

} // namespace zuvo
