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
    _queue.complete();
}

BrowseSessionService::~BrowseSessionService() = default;

QCoro::Task<void> BrowseSessionService::open() {
    if (_client) co_return;
    QPointer<BrowseSessionService> self(this);
    const LocalIdentity identity = _identityService.identity();
    try {
        const QString host = co_await _resolveHost(_device.host);
        if (!self) co_return;

        // The phone that answered must be the one that was chosen: its whole key when announced.
        // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
        DeviceAddress address{host, quint16(_device.port), _device.fingerprintToCheck()};
        const ChannelLimits limits;
        std::shared_ptr<EncryptedChannel> channel = co_await openProvenChannel(std::move(address), identity, limits);
        if (!self || self->_client) {
            co_await channel->close(); // gone, or another open got there first
            co_return;
        }
        _channel = std::move(channel);
        _client = std::make_shared<BrowseClient>(_channel);
        emit changed();
    } catch (...) {
        if (self) emit self->changed();
        throw;
    }
}

QCoro::Task<std::vector<BrowseEntry>> BrowseSessionService::list(std::optional<QString> parentId) {
    auto client = _client;
    if (!client) throw StateError("browse session not open");
    // Callables are named before any co_await that takes them: GCC 12 destroys a lambda or an
    // aggregate temporary inside a co_await expression twice.
    std::function<QCoro::Task<std::vector<BrowseEntry>>()> operation =
        [client, parentId]() -> QCoro::Task<std::vector<BrowseEntry>> {
        // A phone that stops answering is dropped.
        client->channel().watchdog().armIdle(ChannelLimits{}.idle);
        BrowseListResponse response = co_await client->list(parentId);
        client->channel().watchdog().disarm();
        if (response.error) throw BrowseException(*response.error);
        co_return std::move(response.entries);
    };
    co_return co_await _enqueue(std::move(operation));
}

QCoro::Task<QString> BrowseSessionService::downloadTo(BrowseEntry entry, QString folder) {
    auto client = _client;
    if (!client) throw StateError("browse session not open");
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
        std::function<QCoro::Task<QString>()> operation = [client, download, folder, rename = _rename]() {
            return _download(client, download, folder, rename);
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
                                                     Rename rename) {
    // The system's own reason (a name too long, a file in the way) rather than a guessed one.
    std::error_code created;
    std::filesystem::create_directories(std::filesystem::path(nativePath(folder).toStdString()), created);
    if (created) throw osError(created.value(), QStringLiteral("cannot create ") + folder);
    storage::PartialFile part;
    part.createUnique(folder, QStringLiteral(".zuvo-"));

    BrowseClient::OnEntry onEntry = [download](const BrowseGetEntry &h) -> QCoro::Task<void> {
        // The name becomes one component of a path on this machine.
        try {
            requirePlainFileName(h.name);
        } catch (const FormatException &e) {
            throw BrowseException(QString::fromStdString(e.message()));
        }
        download->_update([&](ActiveDownload &d) { d._total = h.size; });
        co_return;
    };
    BrowseClient::OnChunk onChunk = [download, &part](const QByteArray &bytes) -> QCoro::Task<void> {
        part.append(bytes);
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
        part.close();
        throw;
    }
    client->channel().watchdog().disarm();
    co_await part.syncAndClose(storage::inMemoryFileSystem(folder));

    const std::optional<qint64> modified =
        header->modifiedMillis > 0 ? std::optional(header->modifiedMillis) : std::nullopt;
    const QString target = co_await platform::moveIntoPlace(part.path, folder, header->name, modified, rename);
    download->_update([](ActiveDownload &) {});
    co_return target;
}

QCoro::Task<void> BrowseSessionService::close() {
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
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(u'\0'), QLatin1Char('_'));
    return name;
}

} // namespace zuvo
