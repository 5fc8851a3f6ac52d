#include "app/services/browse_session_service.h"

#include "app/platform/file_moves.h"
#include "app/services/device_channel.h"
#include "protocol/socket_wait.h"

#include "app/platform/app_directories.h"
#include "app/services/lookup.h"
#include "protocol/batch_transfer.h"
#include "protocol/browse_session.h"
#include "protocol/channel.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"
#include "protocol/off_loop.h"
#include "protocol/partial_storage.h"
#include "protocol/peer_names.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace zuvo {

namespace {

using platform::nativePath;
using platform::osError;

// Dates are representable within 100,000,000 days of the epoch.

} // namespace

// Posted to the application object and not to the service, so operations still waiting get their
// turn even when the service has been destroyed in the meantime.
void completeLater(OneShot<> step) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [step]() mutable { step.complete(); }, Qt::QueuedConnection);
}

// --- ActiveDownload ---

ActiveDownload::ActiveDownload(BrowseEntry entry) : _entry(std::move(entry)) {}

// --- BrowseSessionService ---

BrowseSessionService::BrowseSessionService(DiscoveredDevice device, const IdentityService &identityService,
                                           QObject *parent)
    : QObject(parent), _device(std::move(device)), _identityService(identityService),
      _resolveHost([](const QString &host) { return resolveLocalHostname(host); }), _rename(platform::renameNoReplace) {
    // The queue starts out completed; otherwise the first _enqueue would wait for an operation
    // that never existed.
    _queue.complete();
}

BrowseSessionService::~BrowseSessionService() = default;

QCoro::Task<std::shared_ptr<EncryptedChannel>> BrowseSessionService::_connect() {
    // Copied first: nothing of the session is touched once the first wait begins.
    const LocalIdentity identity = _identityService.identity();
    const DiscoveredDevice device = _device;
    const ResolveHost resolve = _resolveHost;
    const QString host = co_await resolve(device.host);
    // The phone that answered must be the one that was chosen: its whole key when announced.
    // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
    DeviceAddress address{host, quint16(device.port), device.fingerprintToCheck()};
    const ChannelLimits limits;
    std::shared_ptr<EncryptedChannel> channel = co_await openProvenChannel(std::move(address), identity, limits);
    co_return channel;
}

void BrowseSessionService::_adopt(std::shared_ptr<EncryptedChannel> channel) {
    _channel = std::move(channel);
    _client = std::make_shared<BrowseClient>(_channel);
    // A connection the phone closes is let go of at once, from the event loop (not inside the
    // socket's signal), so that the next operation opens another.
    std::weak_ptr<EncryptedChannel> adopted = _channel;
    connect(_channel->socket(), &QAbstractSocket::stateChanged, this,
            [this, adopted](QAbstractSocket::SocketState state) {
                if (state != QAbstractSocket::UnconnectedState) return;
                QMetaObject::invokeMethod(
                    this,
                    [this, adopted] {
                        if (const auto channel = adopted.lock()) _forget(channel.get());
                    },
                    Qt::QueuedConnection);
            });
    emit changed();
}

void BrowseSessionService::_forget(const EncryptedChannel *channel) {
    if (!_channel || _channel.get() != channel) return;
    _channel.reset();
    _client.reset();
    emit changed();
}

QCoro::Task<void> BrowseSessionService::open() {
    if (_client) co_return;
    QPointer<BrowseSessionService> self(this);
    try {
        std::shared_ptr<EncryptedChannel> channel = co_await _connect();
        if (!self || self->_client) {
            co_await channel->close(); // gone, or another open got there first
            co_return;
        }
        self->_opened = true;
        self->_adopt(std::move(channel));
    } catch (...) {
        if (self) emit self->changed();
        throw;
    }
}

QCoro::Task<std::shared_ptr<BrowseClient>> BrowseSessionService::_connected() {
    if (!_opened) throw StateError("browse session not open");
    if (_client) {
        const QTcpSocket *socket = _client->channel().socket();
        // Copied into a local: GCC 12 moves from a member named in co_return.
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            std::shared_ptr<BrowseClient> live = _client;
            co_return live;
        }
        _forget(&_client->channel());
    }
    QPointer<BrowseSessionService> self(this);
    std::shared_ptr<EncryptedChannel> channel;
    try {
        channel = co_await _connect();
    } catch (...) {
        if (self) emit self->changed();
        throw ConnectionNotReopened(std::current_exception());
    }
    if (!self || !self->_opened) {
        co_await channel->close(); // closed meanwhile: nothing more runs
        throw StateError("browse session not open");
    }
    if (const std::shared_ptr<BrowseClient> existing = self->_client) {
        co_await channel->close(); // an open() got there first
        co_return existing;
    }
    self->_adopt(std::move(channel));
    std::shared_ptr<BrowseClient> fresh = self->_client;
    co_return fresh;
}

namespace {

// The phone ended the connection (closed or reset it, or the stream stopped mid-frame), rather
// than a time limit of ours or something it sent.
bool endedByPeer(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const StreamClosed &) {
        return true;
    } catch (const SocketException &) {
        return true;
    } catch (...) {}
    return false;
}

} // namespace

template <typename T>
QCoro::Task<T> BrowseSessionService::_requestOn(QPointer<BrowseSessionService> self, Request<T> request) {
    for (int attempt = 1;; ++attempt) {
        if (!self) throw StateError("browse session not open");
        const std::shared_ptr<BrowseClient> client = co_await self->_connected();
        bool answered = false;
        std::exception_ptr failure;
        try {
            co_return co_await request(client, answered);
        } catch (...) {
            failure = std::current_exception();
        }
        // Once, and only for a connection the phone closed before it answered: whatever it did
        // answer stands.
        if (attempt > 1 || answered || !endedByPeer(failure) || !self || !self->_opened)
            std::rethrow_exception(failure);
        self->_forget(&client->channel());
    }
}

QCoro::Task<std::vector<BrowseEntry>> BrowseSessionService::list(std::optional<QString> parentId) {
    if (!_opened) throw StateError("browse session not open");
    QPointer<BrowseSessionService> self(this);
    // Callables are named before any co_await that takes them: GCC 12 destroys a lambda or an
    // aggregate temporary inside a co_await expression twice.
    std::function<QCoro::Task<std::vector<BrowseEntry>>()> operation =
        [self, parentId]() -> QCoro::Task<std::vector<BrowseEntry>> {
        Request<BrowseListResponse> request = [parentId](std::shared_ptr<BrowseClient> client,
                                                         bool &) -> QCoro::Task<BrowseListResponse> {
            // A phone that stops answering is dropped.
            client->channel().watchdog().armIdle(ChannelLimits{}.idle);
            BrowseListResponse response = co_await client->list(parentId);
            client->channel().watchdog().disarm();
            co_return response;
        };
        BrowseListResponse response = co_await _requestOn(self, std::move(request));
        if (response.error) throw BrowseException(*response.error);
        co_return std::move(response.entries);
    };
    co_return co_await _enqueue(std::move(operation));
}

QCoro::Task<QString> BrowseSessionService::downloadTo(BrowseEntry entry, QString folder) {
    if (!_opened) throw StateError("browse session not open");
    auto download = std::make_shared<ActiveDownload>(std::move(entry));
    _activeDownload = download;
    emit changed();

    QPointer<BrowseSessionService> self(this);
    auto finish = [self, download] {
        if (!self) return;
        if (self->_activeDownload == download) self->_activeDownload.reset();
        emit self->changed();
    };

    QString path;
    try {
        std::function<QCoro::Task<QString>()> operation = [self, download, folder,
                                                           rename = _rename]() -> QCoro::Task<QString> {
            Request<QString> request = [download, folder, rename](std::shared_ptr<BrowseClient> client,
                                                                  bool &answered) {
                return _download(std::move(client), download, folder, rename, answered);
            };
            co_return co_await _requestOn(self, std::move(request));
        };
        path = co_await _enqueue(std::move(operation));
    } catch (...) {
        download->_update([](ActiveDownload &) {});
        finish();
        throw;
    }
    finish();
    co_return path;
}

QCoro::Task<QString> BrowseSessionService::_download(std::shared_ptr<BrowseClient> client,
                                                     std::shared_ptr<ActiveDownload> download, QString folder,
                                                     Rename rename, bool &answered) {
    // The system's own reason (a name too long, a file in the way) rather than a guessed one.
    std::error_code created;
    std::filesystem::create_directories(std::filesystem::path(nativePath(folder).toStdString()), created);
    if (created) throw osError(created.value(), QStringLiteral("cannot create ") + folder);
    // Made once the header has come: a request that is never answered leaves no file behind.
    std::optional<storage::PartialFile> part;

    BrowseClient::OnEntry onEntry = [download, folder, &part, &answered](const BrowseGetEntry &h) -> QCoro::Task<void> {
        answered = true;
        // The name becomes one component of a path on this machine.
        try {
            requirePlainFileName(h.name);
        } catch (const FormatException &e) {
            throw BrowseException(QString::fromStdString(e.message()));
        }
        part.emplace();
        part->createUnique(folder, QStringLiteral(".zuvo-"));
        download->_update([&](ActiveDownload &d) { d._total = h.size; });
        co_return;
    };
    BrowseClient::OnChunk onChunk = [download, &part](const QByteArray &bytes) -> QCoro::Task<void> {
        part->append(bytes); // the client hands no chunk before the entry
        download->_update([&](ActiveDownload &d) { d._received += bytes.size(); });
        co_return;
    };
    BrowseClient::OnProgress onProgress = [download](qint64 received, qint64 total) {
        download->_update([&](ActiveDownload &d) {
            d._received = received;
            d._total = total;
        });
    };

    std::optional<BrowseGetEntry> header;
    // A phone that stops answering mid-file is dropped.
    client->channel().watchdog().armIdle(ChannelLimits{}.idle);
    try {
        header = co_await client->get(download->entry().id, onEntry, onChunk, onProgress);
    } catch (...) {
        client->channel().watchdog().disarm();
        if (part) {
            part->close();
            // What did arrive stays; an empty file is no use to anyone.
            if (part->appended == 0) QFile::remove(part->path);
        }
        throw;
    }
    client->channel().watchdog().disarm();
    if (!part) throw BrowseException(QStringLiteral("done before entry"));
    co_await part->syncAndClose(storage::inMemoryFileSystem(folder));

    const std::optional<qint64> modified =
        header->modifiedMillis > 0 ? std::optional(header->modifiedMillis) : std::nullopt;
    const QString target = co_await platform::moveIntoPlace(part->path, folder, header->name, modified, rename);
    download->_update([](ActiveDownload &) {});
    co_return target;
}

QCoro::Task<void> BrowseSessionService::close() {
    _opened = false;
    std::shared_ptr<EncryptedChannel> channel = std::exchange(_channel, nullptr);
    _client.reset();
    QPointer<BrowseSessionService> self(this);
    if (channel) {
        try {
            co_await channel->close();
        } catch (...) {}
    }
    if (self) emit self->changed();
}

BrowseEnding BrowseSessionService::ending(std::exception_ptr error, BrowseStep step,
                                          const std::optional<QString> &subject) const {
    BrowseEnding result = browseEnding(std::move(error), step, _device.name, subject);
    // The reason may hold the phone's words: escaped like any peer text.
    qWarning("[browse] %s: %s", browseEndingName(result.kind), qPrintable(displayText(result.reason, kTextDisplayCap)));
    return result;
}

QCoro::Task<QString> BrowseSessionService::downloadsRoot() {
    const QString downloads = platform::downloadsDir();
    if (downloads.isEmpty()) throw StateError("no Downloads directory");
    co_return downloads + QStringLiteral("/Zuvo");
}

QString BrowseSessionService::saveFolderName(const QString &deviceName, const std::optional<QString> &rootName) {
    // Never empty, "." or "..", since " - " is always part of it.
    QString name = deviceName + QStringLiteral(" - ") + rootName.value_or(QStringLiteral("Files"));
    // A slash would split the name into two components and a NUL would end the path early. "Tab/2"
    // without a root becomes "Tab_2 - Files".
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(u'\0'), QLatin1Char('_'));
    return name;
}

} // namespace zuvo
