#include "app/services/transfer_service.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QTcpSocket>
#include "app/services/device_channel.h"
#include "app/services/outcome_text.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"
#include "protocol/socket_wait.h"
#include "protocol/wire.h"

#include <set>
#include <cstring>

namespace zuvo {

QString stateName(TransferState state) {
    switch (state) {
    case TransferState::preparing: return QStringLiteral("preparing");
    case TransferState::handshaking: return QStringLiteral("handshaking");
    case TransferState::running: return QStringLiteral("running");
    case TransferState::completed: return QStringLiteral("completed");
    case TransferState::cancelled: return QStringLiteral("cancelled");
    case TransferState::rejected: return QStringLiteral("rejected");
    case TransferState::failed: return QStringLiteral("failed");
    }
    return {};
}

ActiveTransfer::ActiveTransfer(TransferTarget target, std::vector<OutboundFile> files)
    : _target(std::move(target)), _files(std::move(files)) {}

void ActiveTransfer::requestCancel() {
    if (_cancelRequested) return;
    _update([](ActiveTransfer &t) { t._cancelRequested = true; });
}

bool ActiveTransfer::isAwaitingOpen() const {
    return _state == TransferState::rejected && _reason == QStringLiteral("app_not_visible");
}

TransferService::TransferService(const IdentityService &identityService, HostResolver resolve)
    : _identityService(identityService), _resolve(std::move(resolve)) {}

std::shared_ptr<ActiveTransfer> TransferService::startBatch(std::vector<OutboundFile> files, TransferTarget target) {
    auto transfer = std::make_shared<ActiveTransfer>(std::move(target), std::move(files));
    if (_onStarted) _onStarted(transfer);
    // Runs on its own; the coroutine keeps the record alive until it ends.
    _runBatch(transfer);
    return transfer;
}

QCoro::Task<void> TransferService::runBatch(std::shared_ptr<ActiveTransfer> transfer) {
    co_await _runBatch(std::move(transfer));
}

QString TransferService::fnv1a32(const QString &text) {
    quint32 hash = 0x811C9DC5u;
    for (const QChar c : text) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

QString TransferService::stableTransferId(const QString &path, qint64 size, qint64 modifiedMillis) {
    // The modification time keeps a file edited in place to the same size from resuming
    // into a mix of old and new bytes.
    return fnv1a32(path + QLatin1Char('|') + QString::number(size) + QLatin1Char('|') +
                   QString::number(modifiedMillis));
}

OneShot<> TransferService::cancelSignalOf(ActiveTransfer &transfer) {
    OneShot<> cancel;
    QObject::connect(&transfer, &ActiveTransfer::changed, &transfer, [cancel, t = &transfer]() mutable {
        if (t->cancelRequested() && !cancel.isCompleted()) cancel.complete();
    });
    return cancel;
}

namespace {

struct FileFacts {
    qint64 length;
    qint64 modifiedMillis;
};

// A file of the batch that cannot be read: its name and the system's reason.
struct UnreadableFile : std::runtime_error {
    UnreadableFile(const FileSystemException &e, QString n)
        : std::runtime_error(e.what()), name(std::move(n)), reason(QString::fromLocal8Bit(std::strerror(e.osError()))) {
        if (!reason.isEmpty()) reason[0] = reason[0].toLower();
    }
    QString name;
    QString reason;
};

// An offer that no frame can carry.
struct TooManyFiles : std::runtime_error {
    explicit TooManyFiles(qsizetype n)
        : std::runtime_error("the offer of " + std::to_string(n) + " files exceeds a frame"), count(n) {}
    qsizetype count;
};

// Where the file's bytes are read: a listed file from its folder, and only while it is the
// file listed.
std::shared_ptr<FileChunkSource> sourceOf(const OutboundFile &f) {
    try {
        if (f.listedRoot && f.identity) return FileChunkSource::under(f.listedRoot, f.listedPath, f.path, *f.identity);
        if (f.identity) return FileChunkSource::of(f.path, *f.identity);
        // Only regular files are sent: a pipe or a device would block the loop or never end.
        return FileChunkSource::of(f.path);
    } catch (const FileSystemException &e) {
        throw UnreadableFile(e, f.name);
    }
}

} // namespace

TransferService::Batch TransferService::_describe(const ActiveTransfer &transfer, const LocalIdentity &identity) {
    Batch batch;
    std::vector<BatchFileEntry> entries;
    std::set<QString> ids;
    for (const OutboundFile &f : transfer.files()) {
        std::shared_ptr<FileChunkSource> source = sourceOf(f);
        const FileFacts facts{source->length(), source->modifiedMillis()};
        // 32 bits collide within a batch of thousands now and then (one in a hundred at 10,000
        // files): a taken id gets a numbered one, the same on every send of the batch, so that
        // no two files share a partial file and the batch can still stream.
        QString id = stableTransferId(f.path, facts.length, facts.modifiedMillis);
        for (int n = 1; !ids.insert(id).second; ++n)
            id = fnv1a32(f.path + QLatin1Char('|') + QString::number(facts.length) + QLatin1Char('|') +
                         QString::number(facts.modifiedMillis) + QLatin1Char('|') + QString::number(n));
        const qint64 chunks = facts.length == 0 ? 0 : (facts.length + kChunkSize - 1) / kChunkSize;
        TransferManifest manifest(id, f.name, facts.length, QString(), kChunkSize, chunks, f.mimeType,
                                  facts.modifiedMillis, std::nullopt, std::nullopt, identity.deviceName());
        batch.files.push_back({std::move(manifest), std::move(source)});
        entries.emplace_back(f.name, facts.length, f.mimeType,
                             f.folder.isEmpty() ? std::nullopt : std::optional(f.folder));
        batch.bytesTotal += facts.length;
    }
    batch.manifest =
        BatchManifest(QString::number(QDateTime::currentMSecsSinceEpoch()), std::move(entries), identity.deviceName());
    // Said before connecting, in words, rather than as a connection that ends.
    if (batch.manifest.toBytes().size() > qsizetype(kMaxPayload)) throw TooManyFiles(qsizetype(batch.files.size()));
    return batch;
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> TransferService::_open(const TransferTarget &target,
                                                                      const LocalIdentity &identity,
                                                                      ChannelLimits limits, OneShot<> cancel) {
    const QString host = co_await _resolve(target.host);
    // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
    DeviceAddress address{host, quint16(target.port), target.fingerprint};
    co_return co_await openProvenChannel(std::move(address), identity, limits, cancel);
}

void TransferService::_record(ActiveTransfer &transfer, const TransferResult &result, bool foldersLost) {
    if (result.outcome == TransferOutcome::completed) {
        transfer._update([foldersLost](ActiveTransfer &t) {
            t._bytesSent = t._bytesTotal;
            t._state = TransferState::completed;
            if (foldersLost) t._noteText = foldersNotKeptMessage(displayText(t._target.name));
        });
        return;
    }
    transfer._update([&](ActiveTransfer &t) {
        t._reason = result.rejectReason;
        t._errorText = result.error();
        t._failureText = sendEndMessage(result, displayText(t._target.name));
        switch (result.outcome) {
        case TransferOutcome::cancelledByUs:
        case TransferOutcome::cancelledByPeer: t._state = TransferState::cancelled; break;
        case TransferOutcome::rejected: t._state = TransferState::rejected; break;
        default: t._state = TransferState::failed; break;
        }
    });
}

QCoro::Task<void> TransferService::_runBatch(std::shared_ptr<ActiveTransfer> transfer) {
    // A copy: the run outlives any wait, and the service's identity may be replaced meanwhile.
    const LocalIdentity identity = _identityService.identity();
    const ChannelLimits limits = _limits;
    std::unique_ptr<EncryptedChannel> channel;
    // Cancel takes effect in every state: before the offer it drops the connection being made.
    OneShot<> cancel = cancelSignalOf(*transfer);
    if (transfer->cancelRequested()) cancel.complete();
    try {
        transfer->_update([](ActiveTransfer &t) { t._state = TransferState::handshaking; });
        Batch batch = _describe(*transfer, identity);
        transfer->_update([total = batch.bytesTotal](ActiveTransfer &t) { t._bytesTotal = total; });

        channel = co_await _open(transfer->target(), identity, limits, cancel);
        transfer->_update([](ActiveTransfer &t) { t._state = TransferState::running; });

        TransferResult result = TransferResult::cancelledByUs();
        bool foldersLost = false;
        if (!cancel.isCompleted()) {
            const bool withFolders = batch.manifest.hasFolders();
            BatchSender sender(
                *channel, std::move(batch.manifest), std::move(batch.files),
                [t = transfer.get()](const BatchProgress &p) {
                    t->_update([&](ActiveTransfer &x) {
                        x._currentIndex = p.fileIndex;
                        x._currentBytes = p.fileBytes;
                        x._currentSize = p.fileSize;
                        x._bytesSent = p.bytesDone;
                    });
                },
                cancel, limits);
            result = co_await sender.run();
            foldersLost = withFolders && !sender.receiverKeptFolders();
        }
        _record(*transfer, result, foldersLost);
    } catch (const OpenCancelled &) {
        transfer->_update([](ActiveTransfer &t) { t._state = TransferState::cancelled; });
    } catch (const std::exception &e) {
        // Nothing was offered: a file could not be read, or the device not reached.
        const QString text = QString::fromUtf8(e.what());
        const QString device = displayText(transfer->target().name);
        QString sentence = unreachableMessage(device);
        if (dynamic_cast<const WrongDevice *>(&e)) sentence = wrongDeviceMessage(device);
        if (auto *unreadable = dynamic_cast<const UnreadableFile *>(&e))
            sentence = unreadableFileMessage(displayText(unreadable->name), unreadable->reason);
        if (auto *tooMany = dynamic_cast<const TooManyFiles *>(&e)) sentence = tooManyFilesMessage(tooMany->count);
        if (auto *changed = dynamic_cast<const FileChanged *>(&e))
            sentence = changedFileMessage(displayText(QString::fromStdString(changed->name())),
                                          QString::fromStdString(changed->change()), false);
        transfer->_update([&](ActiveTransfer &t) {
            t._state = TransferState::failed;
            t._errorText = text;
            t._failureText = sentence;
        });
    }
    if (channel) {
        try {
            co_await channel->close();
        } catch (...) {}
    }
}

} // namespace zuvo
