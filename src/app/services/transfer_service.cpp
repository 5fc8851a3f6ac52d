#include "app/services/transfer_service.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QTcpSocket>
#include "app/services/device_channel.h"
#include "app/services/outcome_text.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"
#include "protocol/peer_names.h"
#include "protocol/socket_wait.h"
#include "protocol/wire.h"

#include <algorithm>
#include <cstring>
#include <set>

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

ActiveTransfer::ActiveTransfer(QString text, TransferTarget target) : _target(std::move(target)), _text(std::move(text)) {}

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

std::shared_ptr<ActiveTransfer> TransferService::startText(QString text, TransferTarget target) {
    auto transfer = std::make_shared<ActiveTransfer>(std::move(text), std::move(target));
    if (_onStarted) _onStarted(transfer);
    _runBatch(transfer);
    return transfer;
}

QString TransferService::textFileName(const QString &deviceName) {
    QString device;
    for (const QChar c : deviceName) {
        const bool unsafe = c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control ||
                            c.category() == QChar::Other_Format || c == QChar::LineSeparator ||
                            c == QChar::ParagraphSeparator;
        device += unsafe ? QLatin1Char('_') : c;
    }
    device = device.trimmed();
    if (device.isEmpty()) device = QStringLiteral("a device");
    const auto name = [](const QString &d) { return QStringLiteral("Text from ") + d + QStringLiteral(".txt"); };
    // Cut at a whole character until the name fits a file system's 255 bytes.
    while (name(device).toUtf8().size() > kMaxFileNameBytes) {
        device.chop(1);
        if (!device.isEmpty() && device.back().isHighSurrogate()) device.chop(1);
    }
    return name(device);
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

// A text's bytes, sent as a file.
class BytesChunkSource final : public ChunkSource {
public:
    explicit BytesChunkSource(QByteArray bytes) : _bytes(std::move(bytes)) {}
    std::unique_ptr<ChunkStream> openRead(qint64 offset) override {
        struct Stream final : ChunkStream {
            QByteArray bytes;
            qint64 at;
            Stream(QByteArray b, qint64 o) : bytes(std::move(b)), at(std::clamp<qint64>(o, 0, b.size())) {}
            qsizetype readInto(char *dst, qsizetype max) override {
                const qsizetype n = qsizetype(std::min<qint64>(max, bytes.size() - at));
                std::memcpy(dst, bytes.constData() + at, size_t(n));
                at += n;
                return n;
            }
        };
        return std::make_unique<Stream>(_bytes, offset);
    }

private:
    QByteArray _bytes;
};

} // namespace

TransferService::Batch TransferService::_describeText(const ActiveTransfer &transfer, const LocalIdentity &identity) {
    Batch batch;
    const QString &text = *transfer.text();
    const QByteArray bytes = text.toUtf8();
    const QString batchId = QString::number(QDateTime::currentMSecsSinceEpoch());
    if (transfer.target().understandsText && bytes.size() <= kMaxOfferTextBytes) {
        batch.manifest = BatchManifest(batchId, {}, identity.deviceName());
        batch.manifest.setText(text);
        return batch;
    }
    // Today's frames: one file, under a name of its own, whatever the receiver knows.
    const QString name = textFileName(identity.deviceName());
    const qint64 size = bytes.size();
    const qint64 modified = QDateTime::currentMSecsSinceEpoch();
    const QString id = fnv1a32(QStringLiteral("text|") + text + QLatin1Char('|') + QString::number(modified));
    const qint64 chunks = size == 0 ? 0 : (size + kChunkSize - 1) / kChunkSize;
    const std::optional<QString> mime = QStringLiteral("text/plain");
    TransferManifest manifest(id, name, size, QString(), kChunkSize, chunks, mime, modified, std::nullopt,
                              std::nullopt, identity.deviceName());
    batch.files.push_back({std::move(manifest), std::make_shared<BytesChunkSource>(bytes)});
    batch.manifest = BatchManifest(batchId, {BatchFileEntry(name, size, mime)}, identity.deviceName());
    batch.bytesTotal = size;
    return batch;
}

TransferService::Batch TransferService::_describe(const ActiveTransfer &transfer, const LocalIdentity &identity) {
    if (transfer.text()) return _describeText(transfer, identity);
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
            const bool textAsFile = transfer->text() && !batch.manifest.text();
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
            if (textAsFile && result.outcome == TransferOutcome::completed)
                transfer->_setNote(textAsFileMessage(displayText(transfer->target().name),
                                                     textFileName(identity.deviceName())));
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
