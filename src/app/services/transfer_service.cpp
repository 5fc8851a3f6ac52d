/*
 * Runs outgoing transfers, of files or of a text, as coroutines. _runBatch is the loop: it may
 * wait for the device, makes an attempt through _try, and decides from the outcome whether to
 * pause and try again. _try describes the batch, opens a channel, runs a BatchSender and writes
 * progress into the ActiveTransfer, whose changed signal also brings cancel requests back. The
 * Shared block holds the wake signals, the device lookup and the gone flag, and outlives the
 * service while a run needs it. Batches waiting for a device are also kept in a JSON file.
 */
#include "app/services/transfer_service.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QTcpSocket>
#include "app/platform/json_file.h"
#include "app/services/device_channel.h"
#include "app/services/known_devices.h"
#include "app/services/outcome_text.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"
#include "protocol/peer_names.h"
#include "protocol/socket_wait.h"
#include "protocol/wire.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

namespace zuvo {

// The switch has no default, so a compiler can warn when a state is added without a name. A value
// outside the enum gives an empty string.
QString stateName(TransferState state) {
    switch (state) {
    case TransferState::preparing: return QStringLiteral("preparing");
    case TransferState::handshaking: return QStringLiteral("handshaking");
    case TransferState::running: return QStringLiteral("running");
    case TransferState::waiting: return QStringLiteral("waiting");
    case TransferState::retrying: return QStringLiteral("retrying");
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

// Only sets a flag. The run learns of it through cancelSignalOf, which listens to changed, and the
// final state is written there, not here.
void ActiveTransfer::requestCancel() {
    if (_cancelRequested) return;
    _update([](ActiveTransfer &t) { t._cancelRequested = true; });
}

// hasEnded asks this, so that a send rejected for this one reason does not count as ended.
bool ActiveTransfer::isAwaitingOpen() const {
    return _state == TransferState::rejected && _reason == QStringLiteral("app_not_visible");
}

TransferService::TransferService(const IdentityService &identityService, HostResolver resolve)
    : _identityService(identityService), _resolve(std::move(resolve)) {}

TransferService::~TransferService() {
    // Set before the waits are released, so that a run that resumes finds it and leaves without
    // using the service. Both signals fire because a run may be waiting for its device or sitting
    // in a retry pause.
    _shared->gone = true;
    _shared->wakeAll();
    _shared->retryAll();
}

std::shared_ptr<ActiveTransfer> TransferService::startBatch(std::vector<OutboundFile> files, TransferTarget target) {
    auto transfer = std::make_shared<ActiveTransfer>(std::move(target), std::move(files));
    _start(transfer);
    return transfer;
}

void TransferService::_start(std::shared_ptr<ActiveTransfer> transfer) {
    // Called before the run begins, so that the callback can follow the transfer from its first
    // change.
    if (_onStarted) _onStarted(transfer);
    // Runs on its own; the coroutine keeps the record alive until it ends.
    _runBatch(transfer);
}

void TransferService::devicesChanged() { _shared->wakeAll(); }

void TransferService::retryNow() {
    bool waiting = false;
    // A new look for devices is asked for only when a batch waits for one. The two signals after
    // it reach different waits: wakeAll has the device list checked again, retryAll cuts a backoff
    // pause short.
    for (const auto &w : _waiting)
        if (auto t = w.lock(); t && t->state() == TransferState::waiting) waiting = true;
    if (waiting && _shared->watch.lookAgain) _shared->watch.lookAgain();
    _shared->wakeAll();
    _shared->retryAll();
}

std::shared_ptr<ActiveTransfer> TransferService::startText(QString text, TransferTarget target) {
    auto transfer = std::make_shared<ActiveTransfer>(std::move(text), std::move(target));
    _start(transfer);
    return transfer;
}

// Separators, control and format characters and line breaks become underscores, so a device called
// "a/b" gives "Text from a_b.txt". A name that is empty or only spaces gives "Text from a
// device.txt".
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
        // chop removes one UTF-16 unit. When that was the second half of a pair, the lone high
        // surrogate left at the end has to go as well.
        device.chop(1);
        if (!device.isEmpty() && device.back().isHighSurrogate()) device.chop(1);
    }
    return name(device);
}

// Lets the caller await the end of the run. Unlike _start, it does not call _onStarted.
QCoro::Task<void> TransferService::runBatch(std::shared_ptr<ActiveTransfer> transfer) {
    co_await _runBatch(std::move(transfer));
}

// Mixes in whole UTF-16 units, which for ASCII text equals the usual byte-wise FNV-1a. The
// multiplication is meant to wrap at 32 bits. The result has eight lower-case hex digits, padded
// with zeros; an empty text gives 811c9dc5.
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

// Sees only changes made after this call, so a caller must check cancelRequested itself for an
// earlier request. changed fires for other updates too, and the isCompleted test keeps a later one
// from completing the signal twice.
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
        // "Permission denied" becomes "permission denied", to stand inside a sentence. The test
        // keeps the index valid when there is no text.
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
        // The strictest check that f allows is chosen: folder and identity, then identity alone,
        // then the bare path. Files restored by resumeWaiting carry no identity and take the last
        // way.
        if (f.listedRoot && f.identity) return FileChunkSource::under(f.listedRoot, f.listedPath, f.path, *f.identity);
        if (f.identity) return FileChunkSource::of(f.path, *f.identity);
        // Only regular files are sent: a pipe or a device would block the loop or never end.
        return FileChunkSource::of(f.path);
    } catch (const FileSystemException &e) {
        // Adds the name the file is sent under, which _try needs for its sentence and the system's
        // exception does not carry.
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
                // At the end of the text n is 0, so nothing is copied and 0 is returned.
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

// A receiver that understands texts gets a short one inside the offer, with no files at all. A
// longer text, or another receiver, gets one text file instead; _try recognises that case by a
// manifest without text.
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
    // The time is part of the id, so the same text sent at another moment is a different file to
    // the receiver.
    const QString id = fnv1a32(QStringLiteral("text|") + text + QLatin1Char('|') + QString::number(modified));
    // Rounds up: one byte more than a full chunk makes two chunks, while an empty text has none.
    const qint64 chunks = size == 0 ? 0 : (size + kChunkSize - 1) / kChunkSize;
    const std::optional<QString> mime = QStringLiteral("text/plain");
    TransferManifest manifest(id, name, size, QString(), kChunkSize, chunks, mime, modified, std::nullopt,
                              std::nullopt, identity.deviceName());
    batch.files.push_back({std::move(manifest), std::make_shared<BytesChunkSource>(bytes)});
    batch.manifest = BatchManifest(batchId, {BatchFileEntry(name, size, mime)}, identity.deviceName());
    batch.bytesTotal = size;
    return batch;
}

// Runs anew for every try, so each file is opened and its size and time are read again. One file
// that cannot be read fails the whole batch. _chosen is filled only by sendWhenBack and
// resumeWaiting; for other batches it is empty and the comparison with it is skipped.
TransferService::Batch TransferService::_describe(const ActiveTransfer &transfer, const LocalIdentity &identity) {
    if (transfer.text()) return _describeText(transfer, identity);
    Batch batch;
    std::vector<BatchFileEntry> entries;
    std::set<QString> ids;
    for (size_t i = 0; i < transfer.files().size(); ++i) {
        const OutboundFile &f = transfer.files()[i];
        std::shared_ptr<FileChunkSource> source = sourceOf(f);
        const FileFacts facts{source->length(), source->modifiedMillis()};
        // A batch that waited for its device goes only with the files as they were chosen.
        if (i < transfer._chosen.size() && (transfer._chosen[i].size != facts.length ||
                                            transfer._chosen[i].modifiedMillis != facts.modifiedMillis))
            throw FileChanged(f.path.toStdString(), f.name.toStdString(), "it was modified meanwhile");
        // 32 bits collide within a batch of thousands now and then (one in a hundred at 10,000
        // files): a taken id gets a numbered one, the same on every send of the batch, so that
        // no two files share a partial file and the batch can still stream.
        QString id = stableTransferId(f.path, facts.length, facts.modifiedMillis);
        // The first file keeps its plain id. A later file with the same id is hashed again with
        // "|1" appended, then "|2", until the result is free. The outcome depends on the order of
        // the files, which must therefore stay the same between tries.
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
    batch.manifest = BatchManifest(transfer._batchId, std::move(entries), identity.deviceName());
    // Said before connecting, in words, rather than as a connection that ends.
    if (batch.manifest.toBytes().size() > qsizetype(kMaxPayload)) throw TooManyFiles(qsizetype(batch.files.size()));
    return batch;
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> TransferService::_open(const TransferTarget &target,
                                                                      const LocalIdentity &identity,
                                                                      ChannelLimits limits, OneShot<> cancel) {
    // Resolved on every try, so a host name that leads to a new address after a drop is followed.
    const QString host = co_await _resolve(target.host);
    // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
    DeviceAddress address{host, quint16(target.port), target.fingerprint};
    co_return co_await openProvenChannel(std::move(address), identity, limits, cancel);
}

// Writes the state a try ends in when no retry follows it.
void TransferService::_record(ActiveTransfer &transfer, const TransferResult &result, bool foldersLost) {
    if (result.outcome == TransferOutcome::completed) {
        transfer._update([foldersLost](ActiveTransfer &t) {
            // Brings the count to the full total, whatever the last progress report said.
            t._bytesSent = t._bytesTotal;
            t._state = TransferState::completed;
            if (foldersLost) t._noteText = foldersNotKeptMessage(displayText(t._target.name));
        });
        return;
    }
    transfer._update([&](ActiveTransfer &t) {
        // Kept as the receiver sent it, because isAwaitingOpen compares it later.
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

namespace {

qint64 nowMillis() { return QDateTime::currentMSecsSinceEpoch(); }

// Until `millis` have passed, wake fires or cancel does; whichever first.
QCoro::Task<void> pause(qint64 millis, OneShot<> wake, OneShot<> cancel) {
    // The one thing awaited, completed by whichever source comes first. The callbacks hold copies
    // of it, since wake and cancel can live on after this coroutine has ended.
    OneShot<> over;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [over]() mutable { over.complete(); });
    // QTimer takes an int, so a longer wait is cut to INT_MAX milliseconds, about 24.8 days. A
    // moment already past gives 0, which still goes through the event loop once.
    timer.start(int(std::clamp<qint64>(millis, 0, INT_MAX)));
    wake.onComplete([over](const std::monostate &) mutable { over.complete(); });
    cancel.onComplete([over](const std::monostate &) mutable { over.complete(); });
    co_await over;
}

// A lost connection: a try that is worth making again.
bool isDrop(const TransferResult &result) {
    return result.outcome == TransferOutcome::failed && failureKind(result) == FailureKind::connectionLost;
}

} // namespace

// One attempt, from reading the files to closing the channel. It returns dropped for a lost
// connection worth resuming, unreachable when no channel could be had, and ended otherwise, with
// the state already written. retrying means that this run has lost a connection before, mayRetry
// that drops are retried at all, and whenBack that the batch is one that waits for its device.
QCoro::Task<TransferService::Try> TransferService::_try(std::shared_ptr<ActiveTransfer> transfer,
                                                        const LocalIdentity &identity, ChannelLimits limits,
                                                        OneShot<> cancel, bool retrying, bool mayRetry,
                                                        bool whenBack) {
    // Declared outside the try block so that the channel can be closed after a failure as well:
    // co_await is not allowed inside a catch handler.
    std::unique_ptr<EncryptedChannel> channel;
    Try outcome = Try::ended;
    try {
        transfer->_update([](ActiveTransfer &t) { t._state = TransferState::handshaking; });
        // Set once and then kept, so that every later try of a batch of files offers the same id.
        if (transfer->_batchId.isEmpty()) transfer->_batchId = QString::number(nowMillis());
        // Done before connecting, so a missing or changed file ends the try without troubling the
        // device.
        Batch batch = _describe(*transfer, identity);
        transfer->_update([total = batch.bytesTotal](ActiveTransfer &t) { t._bytesTotal = total; });

        channel = co_await _open(transfer->target(), identity, limits, cancel);
        transfer->_update([](ActiveTransfer &t) { t._state = TransferState::running; });

        // Stands when a cancel arrived while the channel was being opened; no offer is sent then.
        TransferResult result = TransferResult::cancelledByUs();
        bool foldersLost = false;
        bool accepted = false; // a file started: the receiver said yes
        if (!cancel.isCompleted()) {
            // This and the next value are read here because the manifest is moved into the sender
            // below.
            const bool withFolders = batch.manifest.hasFolders();
            const bool textAsFile = transfer->text() && !batch.manifest.text();
            BatchSender sender(
                *channel, std::move(batch.manifest), std::move(batch.files),
                [t = transfer.get(), &accepted](const BatchProgress &p) {
                    accepted = true;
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
        // On a first try, a connection lost before any file started is recorded as an end, since
        // the receiver had not yet agreed. After an earlier drop it had, so such a loss is retried
        // too. A cancel takes precedence over both.
        if (mayRetry && (accepted || retrying) && isDrop(result) && !cancel.isCompleted()) {
            // Not an end yet: the sentence stands if no retry gets through.
            outcome = Try::dropped;
            transfer->_update([&](ActiveTransfer &t) {
                t._state = TransferState::retrying;
                t._errorText = result.error();
                t._failureText = sendEndMessage(result, displayText(t._target.name));
            });
        } else {
            _record(*transfer, result, foldersLost);
        }
    } catch (const OpenCancelled &) {
        transfer->_update([](ActiveTransfer &t) { t._state = TransferState::cancelled; });
    } catch (const std::exception &e) {
        // Nothing was offered: a file could not be read, or the device not reached.
        const QString text = QString::fromUtf8(e.what());
        const QString device = displayText(transfer->target().name);
        // Any exception not recognised below counts as a device that was not reached. The cases
        // that follow replace the sentence and clear the flag, because trying again would not help
        // them.
        QString sentence = unreachableMessage(device);
        bool unreachable = true;
        if (dynamic_cast<const WrongDevice *>(&e)) sentence = wrongDeviceMessage(device), unreachable = false;
        if (auto *unreadable = dynamic_cast<const UnreadableFile *>(&e)) {
            sentence = unreadableFileMessage(displayText(unreadable->name), unreadable->reason);
            unreachable = false;
        }
        if (auto *tooMany = dynamic_cast<const TooManyFiles *>(&e))
            sentence = tooManyFilesMessage(tooMany->count), unreachable = false;
        if (auto *changed = dynamic_cast<const FileChanged *>(&e)) {
            sentence = changedFileMessage(displayText(QString::fromStdString(changed->name())),
                                          QString::fromStdString(changed->change()), false);
            unreachable = false;
        }
        if (unreachable) outcome = Try::unreachable;
        // Not reached while retrying or waiting for the device: tried again, not an end.
        const TransferState state = !unreachable         ? TransferState::failed
                                    : retrying && mayRetry ? TransferState::retrying
                                    : whenBack             ? TransferState::waiting
                                                           : TransferState::failed;
        if (state == TransferState::retrying)
            sentence = QStringLiteral("The connection to ") + device +
                       QStringLiteral(" was lost. Sending again resumes where it stopped.");
        transfer->_update([&](ActiveTransfer &t) {
            t._state = state;
            t._errorText = text;
            t._failureText = sentence;
            t._unreachable = unreachable;
        });
    }
    // Reached after success and failure alike. An error while closing is dropped, because the
    // outcome has been recorded by now.
    if (channel) {
        try {
            co_await channel->close();
        } catch (...) {}
    }
    co_return outcome;
}

// Returns true once the device is listed, with the transfer moved to its address. It returns false
// after writing the final state for a cancel or a passed deadline, or with the state left alone
// when the service has gone. It works on shared alone, so it can still be waiting when the service
// is destroyed.
QCoro::Task<bool> TransferService::_waitForDevice(std::shared_ptr<Shared> shared,
                                                  std::shared_ptr<ActiveTransfer> transfer, OneShot<> cancel) {
    const QString key = transfer->target().fingerprint;
    const qint64 until = transfer->waitUntilMillis();
    transfer->_setWaiting(TransferState::waiting, 0, until);
    // Counts as if a look had just been made, so the first lookAgain comes after a full interval.
    qint64 lookedAt = nowMillis();
    for (;;) {
        if (shared->gone) co_return false;
        if (cancel.isCompleted()) {
            transfer->_update([](ActiveTransfer &t) { t._state = TransferState::cancelled; });
            co_return false;
        }
        const qint64 now = nowMillis();
        // The list is not asked once the deadline has passed. Without a find function the wait can
        // end only by deadline, cancel or the end of the service.
        if (now < until && shared->watch.find) {
            if (std::optional<TransferTarget> found = shared->watch.find(key)) {
                // Only the address is taken over. The fingerprint stays, so the channel is still
                // opened for the device that was chosen.
                transfer->_update([&](ActiveTransfer &t) {
                    t._target.host = found->host;
                    t._target.port = found->port;
                });
                co_return true;
            }
        }
        if (now >= until) {
            transfer->_update([](ActiveTransfer &t) {
                t._state = TransferState::failed;
                t._failureText = displayText(t._target.name) +
                                 QStringLiteral(" did not come back within 24 hours, so nothing was sent.");
                t._errorText = QStringLiteral("the device was not seen within 24 hours");
            });
            co_return false;
        }
        if (now - lookedAt >= kLookAgainMillis) {
            lookedAt = now;
            if (shared->watch.lookAgain) shared->watch.lookAgain();
        }
        // Sleeps to the nearer of the deadline and the next look: with 20 seconds to the look and
        // 5 to the deadline, it sleeps 5. The time to the look is above zero, since one that was
        // due has just been made and lookedAt moved to now. Waking early is harmless, as the loop
        // checks everything again.
        co_await pause(std::min(until - now, kLookAgainMillis - (now - lookedAt)), shared->wake, cancel);
    }
}

QCoro::Task<void> TransferService::_runBatch(std::shared_ptr<ActiveTransfer> transfer) {
    // A copy: the run outlives any wait, and the service's identity may be replaced meanwhile.
    const LocalIdentity identity = _identityService.identity();
    const ChannelLimits limits = _limits;
    const bool retryDrops = _retryDrops;
    const qint64 firstBackoff = _firstBackoffMillis;
    // Held by the coroutine itself, so that gone can still be read after the service has been
    // destroyed. It has to be checked after a wait before any member is used.
    std::shared_ptr<Shared> shared = _shared;
    // Cancel takes effect in every state: before the offer it drops the connection being made.
    OneShot<> cancel = cancelSignalOf(*transfer);
    // cancelSignalOf sees later changes only, so a request made before the run began is carried
    // over here.
    if (transfer->cancelRequested()) cancel.complete();
    // Above 0 only for batches from sendWhenBack and resumeWaiting.
    const bool whenBack = transfer->waitUntilMillis() > 0;
    const QString key = transfer->target().fingerprint;
    // Without a lookup or a full fingerprint the device cannot be recognised in a list. listed
    // then answers true, and retries go to the address already known.
    const bool listKnown = shared->watch.find && KnownDevices::isFullFingerprint(key);
    // Where the device is listed now, when a list is known; moves the batch there.
    auto listed = [&]() {
        if (!listKnown) return true;
        std::optional<TransferTarget> found = shared->watch.find(key);
        if (found)
            transfer->_update([&](ActiveTransfer &t) {
                t._target.host = found->host;
                t._target.port = found->port;
            });
        return found.has_value();
    };
    // 0 until the first lost connection, and not moved after that: the time allowed for retries
    // counts from the first drop, even if a later try gets through and is lost again.
    qint64 droppedAt = 0;
    int drops = 0;
    // Stays set while the device has merely not answered, and is cleared by the first drop, after
    // which the backoff below takes the place of the long wait.
    bool waitFirst = whenBack;
    for (;;) {
        if (waitFirst && !co_await _waitForDevice(shared, transfer, cancel)) break;
        if (shared->gone) break;
        // A retry asked for while this try runs skips the pause after it.
        const OneShot<> retryWake = shared->retry;
        const Try outcome = co_await _try(transfer, identity, limits, cancel, droppedAt > 0, retryDrops, whenBack);
        if (shared->gone || cancel.isCompleted() || outcome == Try::ended) break;
        // No connection has been lost in this run, so there is nothing to resume. An ordinary send
        // stops here with the failure _try recorded.
        if (droppedAt == 0 && outcome == Try::unreachable) {
            if (!whenBack) break;
            // Listed but not answering: waits on, and tries again in a while.
            co_await pause(5000, OneShot<>(), cancel);
            // waitFirst is still set, so the next round goes back to _waitForDevice, which also
            // ends the batch if its deadline has passed meanwhile.
            continue;
        }
        if (outcome != Try::dropped && outcome != Try::unreachable) break;
        waitFirst = false;
        const qint64 now = nowMillis();
        if (droppedAt == 0) droppedAt = now;
        const qint64 giveUpAt = droppedAt + kRetryForMillis;
        // The first drop uses the configured pause. With drops at 1, 2 and 3 the pause is 2, 4 and
        // 8 seconds, unless kMaxBackoffMillis is lower; the shift stops at 6, which is 64 seconds.
        const qint64 backoff =
            drops == 0 ? firstBackoff : std::min<qint64>(kMaxBackoffMillis, qint64(1000) << std::min(drops, 6));
        ++drops;
        // Cut to giveUpAt, so the last pause ends at the limit and the check further down ends the
        // batch.
        const qint64 retryAt = std::min(now + backoff, giveUpAt);
        transfer->_setWaiting(TransferState::retrying, retryAt, transfer->waitUntilMillis());
        // Ends early on retryNow or a cancel. The loop after it sleeps until the device is listed
        // or the time is up; when listed finds the device it also moves the batch to the present
        // address for the next try.
        co_await pause(retryAt - now, retryWake, cancel);
        // Only while the device is listed, where a list is known.
        while (!shared->gone && !cancel.isCompleted() && nowMillis() < giveUpAt && !listed())
            co_await pause(giveUpAt - nowMillis(), shared->wake, cancel);
        if (shared->gone) break;
        if (cancel.isCompleted()) {
            transfer->_setWaiting(TransferState::cancelled, 0, transfer->waitUntilMillis());
            break;
        }
        if (nowMillis() >= giveUpAt) {
            // The sentence of the last lost connection stands.
            transfer->_setWaiting(TransferState::failed, 0, transfer->waitUntilMillis());
            break;
        }
    }
    // A waiting batch that ended leaves the waiting file; one whose service went stays in it.
    if (!shared->gone && whenBack) _saveWaiting();
}

// Returns null without a full fingerprint, as the device could not be recognised when it comes
// back. The record must be complete before _start, because the run reads _waitUntilMillis at once
// to tell that it has to wait, and it is saved first so that the file already knows a batch that
// is under way.
std::shared_ptr<ActiveTransfer> TransferService::sendWhenBack(std::vector<OutboundFile> files, TransferTarget target) {
    if (!KnownDevices::isFullFingerprint(target.fingerprint)) return nullptr;
    // resumeWaiting does the same, so a device has one spelling of its key.
    target.fingerprint = target.fingerprint.toLower();
    auto transfer = std::make_shared<ActiveTransfer>(std::move(target), std::move(files));
    transfer->_waitUntilMillis = nowMillis() + kWaitForMillis;
    transfer->_batchId = QString::number(nowMillis());
    transfer->_targetHosts = QStringList{transfer->target().host};
    for (const OutboundFile &f : transfer->files()) {
        const QFileInfo info(f.path);
        // One entry for each file, in the order of files: _describe and _saveWaiting use the same
        // index for both lists.
        transfer->_chosen.push_back({info.size(), info.lastModified().toMSecsSinceEpoch()});
        transfer->_bytesTotal += info.size();
    }
    transfer->_state = TransferState::waiting;
    // The list holds weak pointers. The running coroutine keeps the record alive, not this entry.
    _waiting.push_back(transfer);
    _saveWaiting();
    _start(transfer);
    return transfer;
}

// Also asks for a waiting file, without which the batch would be lost on exit. sendWhenBack itself
// tests only the fingerprint.
bool TransferService::canWait(const TransferTarget &target) const {
    return !_waitingFile.isEmpty() && KnownDevices::isFullFingerprint(target.fingerprint);
}

// A batch that has found its device and is being sent is left out, though it stays in the waiting
// file until it ends.
std::vector<std::shared_ptr<ActiveTransfer>> TransferService::waitingBatches() const {
    std::vector<std::shared_ptr<ActiveTransfer>> list;
    for (const auto &w : _waiting)
        if (auto t = w.lock(); t && t->state() == TransferState::waiting) list.push_back(t);
    return list;
}

void TransferService::_saveWaiting() {
    // Runs even when there is no file, so ended batches do not pile up. Each entry left can be
    // locked, which is why the loop below uses t without a test.
    std::erase_if(_waiting, [](const auto &w) {
        auto t = w.lock();
        return !t || isFinal(t->state());
    });
    if (_waitingFile.isEmpty()) return;
    QJsonArray list;
    for (const auto &w : _waiting) {
        const std::shared_ptr<ActiveTransfer> t = w.lock();
        QJsonArray files;
        for (size_t i = 0; i < t->files().size(); ++i) {
            const OutboundFile &f = t->files()[i];
            // JSON numbers are doubles, which hold whole numbers exactly up to 2 to the power of
            // 53, ample for sizes and times in milliseconds.
            QJsonObject file{{"path", f.path},
                             {"name", f.name},
                             {"size", double(t->_chosen[i].size)},
                             {"modified", double(t->_chosen[i].modifiedMillis)}};
            // Written only when there is a type, so that resumeWaiting can tell a missing type
            // from an empty one.
            if (f.mimeType) file.insert("mime", *f.mimeType);
            if (!f.folder.isEmpty()) file.insert("folder", f.folder);
            files.append(file);
        }
        list.append(QJsonObject{{"id", t->_batchId},
                                {"fingerprint", t->target().fingerprint},
                                {"name", t->target().name},
                                {"hosts", QJsonArray::fromStringList(t->_targetHosts)},
                                {"port", t->target().port},
                                {"until", double(t->waitUntilMillis())},
                                {"files", files}});
    }
    platform::writeJsonArrayFile(_waitingFile, list);
}

// Rebuilds the batches that _saveWaiting wrote and starts them again. An entry with a partial
// fingerprint, no files or a port outside 1 to 65535 is skipped, and the others still go. Sizes
// and times come from the file, not from the disk, so that _describe notices files modified since
// they were chosen.
std::vector<std::shared_ptr<ActiveTransfer>> TransferService::resumeWaiting() {
    std::vector<std::shared_ptr<ActiveTransfer>> started;
    if (_waitingFile.isEmpty()) return started;
    for (const QJsonValue &v : platform::readJsonArrayFile(_waitingFile, kMaxWaitingFileBytes)) {
        const QJsonObject o = v.toObject();
        const QString fingerprint = o.value("fingerprint").toString();
        const QJsonArray files = o.value("files").toArray();
        const int port = o.value("port").toInt(kZuvoPort);
        if (!KnownDevices::isFullFingerprint(fingerprint) || files.isEmpty() || port < 1 || port > 65535) continue;
        std::vector<OutboundFile> outbound;
        std::vector<ActiveTransfer::Chosen> chosen;
        qint64 total = 0;
        for (const QJsonValue &fv : files) {
            const QJsonObject f = fv.toObject();
            OutboundFile file{f.value("path").toString(), f.value("name").toString(), std::nullopt,
                              f.value("folder").toString()};
            if (f.contains("mime")) file.mimeType = f.value("mime").toString();
            if (file.path.isEmpty() || file.name.isEmpty()) continue;
            outbound.push_back(std::move(file));
            chosen.push_back({qint64(f.value("size").toDouble()), qint64(f.value("modified").toDouble())});
            total += chosen.back().size;
        }
        // One unusable file drops the whole entry, so that a batch is not sent with part of its
        // files missing.
        if (outbound.size() != size_t(files.size())) continue;
        // An empty list gives an empty host, which does no harm: _waitForDevice fills in the
        // address before the first try.
        const QStringList hosts = o.value("hosts").toVariant().toStringList();
        auto transfer = std::make_shared<ActiveTransfer>(
            TransferTarget(o.value("name").toString().left(256), hosts.value(0), port, fingerprint.toLower()),
            std::move(outbound));
        transfer->_batchId = o.value("id").toString(QString::number(nowMillis()));
        // At least 1, because _runBatch takes 0 for a batch that does not wait. A missing deadline
        // becomes 1, which is long past, so the batch fails in _waitForDevice and is not sent.
        transfer->_waitUntilMillis = std::max<qint64>(1, qint64(o.value("until").toDouble()));
        transfer->_chosen = std::move(chosen);
        transfer->_bytesTotal = total;
        transfer->_targetHosts = hosts;
        transfer->_state = TransferState::waiting;
        _waiting.push_back(transfer);
        started.push_back(transfer);
    }
    // Started only when all batches are in _waiting: a run that ends at once calls _saveWaiting,
    // which would otherwise write the file without those not yet added.
    for (const auto &t : started) _start(t);
    return started;
}

} // namespace zuvo
