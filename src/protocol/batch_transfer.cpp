#include "protocol/batch_transfer.h"

#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/off_loop.h"
#include "protocol/peer_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <system_error>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace zuvo {

namespace {

// Thrown inside a sender run when its cancel signal ends a wait.
struct CancelledByUs {};

std::string typeName(FrameType t) { return std::string(t.name()); }

void putU32BE(char out[4], quint32 v) { writeU32BE(out, v); }

// k * chunkSize clamped to 0..size, without overflow for any k.
qint64 startOffset(qint64 k, qint64 size, qint64 chunkSize) {
    if (k <= 0 || size <= 0) return 0;
    return k > size / chunkSize ? size : std::min(size, k * chunkSize);
}

[[noreturn]] void throwErrno(const std::string &what, const QString &path, int err) {
    throw FileSystemException(what, path.toStdString(), err);
}

// What the sender is told of a failure to save: the reason, never a path of this machine.
QString saveErrorText(std::exception_ptr failure, const QString &name) {
    QString reason = QStringLiteral("could not save");
    try {
        std::rethrow_exception(failure);
    } catch (const FileSystemException &e) {
        reason = QString::fromLocal8Bit(std::strerror(e.osError()));
    } catch (const std::system_error &e) {
        reason = QString::fromStdString(e.code().message());
    } catch (...) {
    }
    return QStringLiteral("receiver could not save ") + name + QStringLiteral(": ") + reason;
}

QString utf8Text(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    return QString(utf8.decode(bytes));
}

} // namespace

// ===================================================================================== sender

BatchSender::BatchSender(EncryptedChannel &channel, BatchManifest manifest, std::vector<OutgoingFile> files,
                         TransferProgress onProgress, OneShot<> cancel, ChannelLimits limits)
    : _channel(channel), _manifest(std::move(manifest)), _files(std::move(files)), _onProgress(std::move(onProgress)),
      _cancel(std::move(cancel)), _limits(limits), _link(std::make_shared<Link>(Link{&channel, false})) {}

BatchSender::~BatchSender() {
    _link->channel = nullptr;
    _channel.watchdog().disarm();
}

void BatchSender::_armIdle(std::chrono::milliseconds limit) {
    _channel.watchdog().armIdle(_cancelled() ? std::min(limit, _limits.cancelGrace) : limit);
}

QCoro::Task<TransferResult> BatchSender::run() {
    // A wait for the verdict ends at once; any other wait once the receiver has been quiet for
    // the grace (a receiver that stops reading would otherwise hold us for ever).
    _cancel.onComplete([link = _link, grace = _limits.cancelGrace](const auto &) {
        if (!link->channel) return;
        if (link->awaitingVerdict) {
            link->channel->abort();
        } else {
            link->channel->watchdog().armIdle(grace);
        }
    });
    std::exception_ptr failure;
    try {
        co_return co_await _run();
    } catch (const CancelledByUs &) {
        co_return TransferResult::cancelledByUs();
    } catch (...) {
        failure = std::current_exception();
    }
    if (_cancelled()) co_return TransferResult::cancelledByUs();
    co_return TransferResult::failed(failure);
}

QCoro::Task<Frame> BatchSender::_recvOrCancel() {
    if (_cancelled()) {
        co_await _channel.close();
        throw CancelledByUs{};
    }
    std::exception_ptr failure;
    std::optional<Frame> frame;
    try {
        frame = co_await _channel.recv();
    } catch (...) {
        failure = std::current_exception();
    }
    if (_cancelled()) {
        co_await _channel.close();
        throw CancelledByUs{};
    }
    if (failure) std::rethrow_exception(failure);
    if (frame->payload.size() > kMaxControlPayload)
        throw ChannelException("frame too large for " + typeName(frame->type) + ": " + std::to_string(frame->payload.size()));
    co_return std::move(*frame);
}

QCoro::Task<TransferResult> BatchSender::_run() {
    _armIdle(_limits.idle);
    co_await _channel.send(FrameType::batchManifest, _manifest.toBytes());

    // The verdict takes as long as the user does.
    _channel.watchdog().disarm();
    _link->awaitingVerdict = true;
    std::optional<Frame> ackFrame;
    std::exception_ptr failure;
    try {
        ackFrame = co_await _recvOrCancel();
    } catch (...) {
        failure = std::current_exception();
    }
    _link->awaitingVerdict = false;
    if (failure) std::rethrow_exception(failure);
    if (ackFrame->type != FrameType::batchAck) throw ChannelException("expected BATCH_ACK, got " + typeName(ackFrame->type));
    const BatchAck ack = BatchAck::fromBytes(ackFrame->payload);
    if (!ack.accepted()) co_return TransferResult::rejected(ack.rejectReason().value_or(QStringLiteral("rejected")));

    _armIdle(_limits.idle);
    qint64 bytesDone = 0;
    for (int i = 0; i < int(_files.size()); ++i) {
        if (auto end = co_await _sendFile(i, bytesDone)) co_return std::move(*end);
    }
    // The last file's answer.
    if (_awaitingDone) {
        if (auto end = co_await _recvDone()) co_return std::move(*end);
    }
    co_return TransferResult::completed();
}

QCoro::Task<std::optional<TransferResult>> BatchSender::_recvDone() {
    // The receiver syncs and moves the file before it answers.
    _awaitingDone = false;
    _armIdle(_limits.finalize);
    Frame frame = co_await _recvOrCancel();
    _armIdle(_limits.idle);
    switch (frame.type) {
    case FrameType::error:
        co_return TransferResult::failed(utf8Text(frame.payload));
    case FrameType::cancel:
        co_return TransferResult::cancelledByPeer();
    case FrameType::done:
        co_return std::nullopt;
    default:
        throw ChannelException("expected DONE, got " + typeName(frame.type));
    }
}

QCoro::Task<std::optional<TransferResult>> BatchSender::_sendFile(int i, qint64 &bytesDone) {
    const int n = int(_files.size());
    const qint64 bytesTotal = _manifest.totalSize();
    const OutgoingFile &file = _files[size_t(i)];
    const TransferManifest &m = file.manifest;
    if (_cancelled()) {
        co_await _channel.send(FrameType::cancel);
        co_return TransferResult::cancelledByUs();
    }
    // The offer goes out while the receiver still saves the previous file: its answer comes
    // first, since each side reads its frames in order.
    std::exception_ptr offerFailure;
    try {
        co_await _channel.send(FrameType::manifest, m.toBytes());
    } catch (...) {
        if (!_awaitingDone) throw;
        offerFailure = std::current_exception(); // the answer already sent says more
    }
    if (_awaitingDone) {
        if (auto end = co_await _recvDone()) co_return std::move(*end);
    }
    if (offerFailure) std::rethrow_exception(offerFailure);
    Frame frame = co_await _recvOrCancel();
    if (frame.type == FrameType::error) co_return TransferResult::failed(utf8Text(frame.payload));
    if (frame.type != FrameType::manifestAck) throw ChannelException("expected MANIFEST_ACK, got " + typeName(frame.type));
    const ManifestAck mack = ManifestAck::fromBytes(frame.payload);
    if (!mack.accepted()) co_return TransferResult::rejected(*mack.rejectReason());

    const qint64 size = m.size();
    const qint64 chunkSize = m.chunkSize();
    if (chunkSize <= 0) throw std::invalid_argument("chunk size must be positive");
    qint64 k = mack.resumeFromChunk();
    const qint64 start = startOffset(k, size, chunkSize);
    qint64 fileBytes = start;
    bytesDone += start;
    _onProgress(i, n, fileBytes, size, bytesDone, bytesTotal);

    // Each chunk is read from the file straight into its frame; a short read is the end.
    auto stream = file.source->openRead(start);
    bool cancelledAfterRead = false;
    while (true) {
        char head[4];
        putU32BE(head, quint32(k));
        qsizetype count = 0;
        EncryptedChannel::Fill read = [&](char *body, qsizetype max) -> qsizetype {
            count = stream->readInto(body, max);
            if (count > 0 && _cancelled()) cancelledAfterRead = true;
            return count > 0 && !cancelledAfterRead ? count : -1;
        };
        const bool sent = co_await _channel.sendFilled(FrameType::chunk, QByteArrayView(head, 4), chunkSize, std::move(read));
        if (cancelledAfterRead) {
            stream.reset();
            co_await _channel.send(FrameType::cancel);
            co_return TransferResult::cancelledByUs();
        }
        if (!sent) break;
        fileBytes += count;
        bytesDone += count;
        _onProgress(i, n, fileBytes, size, bytesDone, bytesTotal);
        ++k;
        if (count < chunkSize) break;
    }
    stream.reset();
    co_await _channel.send(FrameType::complete);
    // Its done is read after the next file's offer has gone out, or at the end of the batch.
    _awaitingDone = true;
    co_return std::nullopt;
}

// =================================================================================== receiver

namespace {

// Partial files being written right now, by path: one run per file at a time.
std::set<QString> &filesInProgress() {
    static std::set<QString> paths;
    return paths;
}

// How long an offer waits for a file another run is letting go of: 3 s in 20 ms steps.
constexpr std::chrono::milliseconds kClaimWaitStep{20};
constexpr int kClaimWaitSteps = 150;

struct InProgress {
    InProgress(const InProgress &) = delete;
    InProgress &operator=(const InProgress &) = delete;
    QString path;
    bool held = false;
    explicit InProgress(QString p) : path(std::move(p)) { held = filesInProgress().insert(path).second; }
    ~InProgress() {
        if (held) filesInProgress().erase(path);
    }
};

// An open partial file, closed on every path out.
struct PartialFile {
    int fd = -1;
    QString path;
    ~PartialFile() { close(); }
    void open(const QString &p) {
        path = p;
        fd = ::open(QFile::encodeName(p).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throwErrno("Cannot open file", p, errno);
    }
    void writeAt(const char *data, qsizetype len, qint64 pos) {
        while (len > 0) {
            const ssize_t n = ::pwrite(fd, data, size_t(len), pos);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throwErrno("Write failed", path, errno);
            data += n;
            len -= n;
            pos += n;
        }
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The bytes reach the disk before the file may be published under its name; a failed
    // sync or close is a failed file. On a file system in memory the sync returns at once and
    // runs here: a trip to a pool thread and back would cost more than it.
    QCoro::Task<void> syncAndClose(bool inMemory) {
        const int f = std::exchange(fd, -1);
        const QString p = path;
        // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
        std::function<void()> work = [f, p] {
            const int syncError = ::fdatasync(f) == 0 ? 0 : errno;
            const int closeError = ::close(f) == 0 ? 0 : errno;
            if (syncError) throwErrno("Sync failed", p, syncError);
            if (closeError) throwErrno("Close failed", p, closeError);
        };
        if (inMemory) {
            work();
            co_return;
        }
        co_await runOffLoop(std::move(work));
    }
};

// tmpfs and ramfs keep files in memory only: syncing them never waits for a device.
bool inMemoryFileSystem(const QString &folder) {
    struct statfs st {};
    if (::statfs(QFile::encodeName(folder).constData(), &st) != 0) return false;
    return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

// The resume record, kept open while its file arrives: each chunk replaces its whole content
// with one positioned write (and a truncate only when the text gets shorter).
struct ResumeRecordFile {
    QString path;
    int fd = -1;
    qsizetype length = -1; // unknown until the first write
    explicit ResumeRecordFile(QString p) : path(std::move(p)) {}
    ~ResumeRecordFile() {
        if (fd >= 0) ::close(fd);
    }
    void replace(const QByteArray &bytes) {
        if (fd < 0) {
            fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) throwErrno("Cannot open file", path, errno);
        }
        const ssize_t n = ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0);
        if (n != bytes.size()) throwErrno("Write failed", path, n < 0 ? errno : EIO);
        if (length < 0 || bytes.size() < length) {
            if (::ftruncate(fd, bytes.size()) != 0) throwErrno("Write failed", path, errno);
        }
        length = bytes.size();
    }
};

// The record of a file's last chunk, owed until the file is saved or discarded: a file that
// arrived whole is saved at once, so its record is written only if the file stays behind.
struct OwedRecord {
    ResumeRecordFile &record;
    QByteArray bytes;
    ~OwedRecord() {
        if (bytes.isEmpty()) return;
        try {
            record.replace(bytes);
        } catch (...) {
        }
    }
};

bool isRegularFile(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

qint64 lengthOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) throwErrno("Cannot retrieve length of file", path, errno);
    return qint64(st.st_size);
}

QByteArray resumeRecord(qint64 size, qint64 chunkSize, qint64 nextChunk) {
    Json j = Json::object();
    j["size"] = size;
    j["chunkSize"] = chunkSize;
    j["nextChunk"] = nextChunk;
    return jsonBytes(j);
}

// The chunk to resume from, per the resume record beside the partial file.
qint64 resumeIndex(const QString &part, const QString &state, const TransferManifest &m) {
    if (!isRegularFile(state)) return 0;
    if (!isRegularFile(part)) return 0;
    try {
        QFile f(state);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable");
        const Json j = parseJsonUtf8(f.readAll());
        if (!j.is_object()) throw std::runtime_error("not an object");
        const auto intOf = [&](const char *key) -> std::optional<qint64> {
            if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
            if (j[key].is_number_unsigned() && j[key].get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
            return j[key].get<qint64>();
        };
        if (intOf("size") == m.size() && intOf("chunkSize") == m.chunkSize() && m.chunkSize() > 0) {
            const auto next = intOf("nextChunk");
            if (!next) throw std::runtime_error("nextChunk is not an integer");
            // Without a flush to disk a crash can leave the record ahead of the data; never
            // resume past what the partial file holds, or the gap would be saved as zeros.
            const qint64 needed = startOffset(*next, m.size(), m.chunkSize());
            const qint64 held = lengthOf(part);
            return held >= needed ? *next : held / m.chunkSize();
        }
    } catch (...) {
    }
    QFile::remove(part);
    QFile::remove(state);
    return 0;
}

} // namespace

BatchReceiver::BatchReceiver(EncryptedChannel &channel, BatchManifest manifest, bool accepted, QString partialDir,
                             Finalize finalize, TransferProgress onProgress, OneShot<> cancel, ChannelLimits limits)
    : _channel(channel), _manifest(std::move(manifest)), _accepted(accepted), _partialDir(std::move(partialDir)),
      _finalize(std::move(finalize)), _onProgress(std::move(onProgress)), _cancel(std::move(cancel)), _limits(limits) {}

QCoro::Task<BatchReceiver::Result> BatchReceiver::run() {
    Result out;
    std::exception_ptr failure;
    // A cancel is sent at the next frame; a sender that stays quiet meanwhile is dropped.
    auto alive = std::make_shared<EncryptedChannel *>(&_channel);
    _cancel.onComplete([alive, grace = _limits.cancelGrace](const auto &) {
        if (*alive) (*alive)->watchdog().armIdle(grace);
    });
    try {
        co_await _channel.send(FrameType::batchAck, BatchAck(_accepted).toBytes());
        if (!_accepted) {
            out.result = TransferResult::rejected(QStringLiteral("rejected"));
        } else {
            _channel.watchdog().armIdle(_cancel.isCompleted() ? _limits.cancelGrace : _limits.idle);
            // Resume state belongs to the device that sent it.
            _partialDir += QLatin1Char('/') + LocalIdentity::fullFingerprintOf(_channel.peerPublicKey());
            if (!QDir().mkpath(_partialDir)) throwErrno("Creation failed", _partialDir, errno ? errno : EACCES);
            _partialsInMemory = inMemoryFileSystem(_partialDir);
            qint64 bytesDone = 0;
            out.result = TransferResult::completed();
            for (int i = 0; i < int(_manifest.files().size()); ++i) {
                FileOutcome file = co_await _receiveFile(i, bytesDone);
                if (file.savedPath) out.paths.append(*file.savedPath);
                if (file.end) {
                    out.result = std::move(*file.end);
                    break;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Files saved before an early end count as saved too, so their names reach the disk.
    if (!_foldersToSync.empty()) {
        try {
            co_await _syncFolders();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    *alive = nullptr;
    _channel.watchdog().disarm();
    if (failure) out.result = _cancel.isCompleted() ? TransferResult::cancelledByUs() : TransferResult::failed(failure);
    co_return out;
}

QCoro::Task<void> BatchReceiver::_syncFolders() {
    const std::set<QString> folders = std::exchange(_foldersToSync, {});
    std::function<void()> work = [folders] {
        for (const QString &folder : folders) {
            const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) throwErrno("Cannot open directory", folder, errno);
            const int err = ::fsync(fd) == 0 ? 0 : errno;
            ::close(fd);
            if (err) throwErrno("Sync failed", folder, err);
        }
    };
    co_await runOffLoop(std::move(work));
}

QCoro::Task<void> BatchReceiver::_sendCancelOnce() {
    if (_cancelSent) co_return;
    _cancelSent = true;
    co_await _channel.send(FrameType::cancel);
}

QCoro::Task<BatchReceiver::FileOutcome> BatchReceiver::_fail(QString errorFrameText, QString resultText) {
    co_await _channel.send(FrameType::error, errorFrameText.toUtf8());
    co_return FileOutcome{std::nullopt, TransferResult::failed(std::move(resultText))};
}

QCoro::Task<BatchReceiver::FileOutcome> BatchReceiver::_receiveFile(int i, qint64 &bytesDone) {
    const int n = int(_manifest.files().size());
    const qint64 bytesTotal = _manifest.totalSize();
    const BatchFileEntry &approved = _manifest.files()[size_t(i)];

    Frame frame = co_await _channel.recv();
    if (frame.type != FrameType::manifest) throw ChannelException("expected MANIFEST, got " + typeName(frame.type));
    if (frame.payload.size() > kMaxControlPayload)
        throw ChannelException("frame too large for MANIFEST: " + std::to_string(frame.payload.size()));
    const TransferManifest m = TransferManifest::fromBytes(frame.payload);
    // Both become single file names on this disk.
    requirePlainFileName(m.transferId(), "transfer id");
    requirePlainFileName(m.name());
    if (m.size() < 0) throw FormatException("negative size for " + m.name().toStdString());
    if (m.chunkSize() <= 0) throw FormatException("chunk size must be positive for " + m.name().toStdString());
    // The user approved the offer's entry at this position, nothing else.
    if (m.name() != approved.name() || m.size() != approved.size()) {
        const QString shortText = QStringLiteral("manifest does not match the accepted offer");
        const QString longText = QStringLiteral("file ") + QString::number(i + 1) +
                                     QStringLiteral(" does not match the accepted offer: expected \"") + approved.name() +
                                     QStringLiteral("\" (") + QString::number(approved.size()) + QStringLiteral(" bytes), got \"") +
                                     m.name() + QStringLiteral("\" (") + QString::number(m.size()) + QStringLiteral(" bytes)");
        co_return co_await _fail(shortText, longText);
    }

    const QString part = _partialDir + QLatin1Char('/') + m.transferId() + QStringLiteral(".part");
    const QString state = _partialDir + QLatin1Char('/') + m.transferId() + QStringLiteral(".state");

    // Another connection receiving the same file right now keeps it; this offer is refused.
    // A run that has just ended may still hold it while its last chunk's write finishes (a
    // sender that cancels and retries at once, say): that one is waited for, briefly.
    std::optional<InProgress> claim(std::in_place, part);
    for (int waited = 0; !claim->held && waited < kClaimWaitSteps; ++waited) {
        claim.reset();
        co_await QCoro::sleepFor(kClaimWaitStep);
        claim.emplace(part);
    }
    if (!claim->held) {
        co_await _channel.send(FrameType::manifestAck, ManifestAck(0, QStringLiteral("already_receiving")).toBytes());
        co_return FileOutcome{std::nullopt, TransferResult::failed(QStringLiteral("already receiving ") + m.name() +
                                                                   QStringLiteral(" over another connection"))};
    }

    qint64 k = resumeIndex(part, state, m);
    // Cancelled before this file: ask for nothing (resume at its end); the sender then sends
    // complete at once and reads our cancel.
    if (_cancel.isCompleted()) k = std::max<qint64>(k, m.size() / m.chunkSize() + 1);
    co_await _channel.send(FrameType::manifestAck, ManifestAck(k).toBytes());

    const qint64 size = m.size();
    const qint64 chunkSize = m.chunkSize();
    PartialFile file;
    file.open(part);
    ResumeRecordFile record(state);
    OwedRecord owed{record, {}};
    qint64 pos = startOffset(k, size, chunkSize);
    qint64 fileBytes = pos;
    bytesDone += pos;
    _onProgress(i, n, fileBytes, size, bytesDone, bytesTotal);

    // A local failure to save (full disk, say); the file's frames are then read to their end.
    std::exception_ptr saveFailure;
    auto sizeMismatch = [&](qint64 got) -> QCoro::Task<FileOutcome> {
        owed.bytes.clear();
        file.close();
        QFile::remove(part);
        QFile::remove(state);
        const QString shortText = QStringLiteral("size mismatch on ") + m.name();
        const QString longText = shortText + QStringLiteral(" (got ") + QString::number(got) + QStringLiteral(", expected ") +
                                 QString::number(size) + QLatin1Char(')');
        co_return co_await _fail(shortText, longText);
    };

    while (true) {
        if (_cancel.isCompleted() && !saveFailure) co_await _sendCancelOnce();
        frame = co_await _channel.recv();
        if (frame.type == FrameType::chunk && (_cancelSent || saveFailure)) {
            continue; // the sender has not read our cancel or error yet; its remaining chunks are dropped
        } else if (frame.type == FrameType::chunk) {
            if (frame.payload.size() < 4) throw ChannelException("chunk payload too short");
            const quint32 index = readU32BE(frame.payload);
            if (qint64(index) != k)
                throw ChannelException("out-of-order chunk: expected " + std::to_string(k) + " got " + std::to_string(index));
            const qsizetype len = frame.payload.size() - 4;
            // Never write past the size the user accepted.
            if (pos + len > size) co_return co_await sizeMismatch(pos + len);
            try {
                file.writeAt(frame.payload.constData() + 4, len, pos);
                if (pos + len < size) {
                    record.replace(resumeRecord(size, chunkSize, k + 1));
                } else {
                    owed.bytes = resumeRecord(size, chunkSize, k + 1);
                }
            } catch (...) {
                saveFailure = std::current_exception();
            }
            if (saveFailure) {
                // A full disk, say: the sender hears why once it reads again, after this
                // file's frames; what was written stays for a resume.
                file.close();
                co_await _channel.send(FrameType::error, saveErrorText(saveFailure, m.name()).toUtf8());
                continue;
            }
            pos += len;
            fileBytes += len;
            bytesDone += len;
            _onProgress(i, n, fileBytes, size, bytesDone, bytesTotal);
            k = qint64(index) + 1;
        } else if (frame.type == FrameType::complete) {
            if (saveFailure) co_return FileOutcome{std::nullopt, TransferResult::failed(saveFailure)};
            if (_cancel.isCompleted()) co_await _sendCancelOnce();
            if (_cancelSent) {
                file.close();
                co_return FileOutcome{std::nullopt, TransferResult::cancelledByUs()};
            }
            break;
        } else if (frame.type == FrameType::cancel) {
            file.close();
            co_return FileOutcome{std::nullopt, saveFailure ? TransferResult::failed(saveFailure) : TransferResult::cancelledByPeer()};
        } else {
            throw ChannelException("unexpected frame during chunks: " + typeName(frame.type));
        }
    }

    const qint64 length = lengthOf(part);
    if (length != size) co_return co_await sizeMismatch(length);
    // Saving takes as long as the disk does; the sender allows for it.
    _channel.watchdog().disarm();
    QString finalPath;
    try {
        co_await file.syncAndClose(_partialsInMemory);
        finalPath = co_await _finalize(part, m);
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (saveFailure) {
        // The sender waits for this file's answer: it is told why instead of done.
        co_await _channel.send(FrameType::error, saveErrorText(saveFailure, m.name()).toUtf8());
        co_return FileOutcome{std::nullopt, TransferResult::failed(saveFailure)};
    }
    owed.bytes.clear();
    QFile::remove(state);
    _foldersToSync.insert(QFileInfo(finalPath).path());
    // The batch counts as saved once the names of its files are on disk too: the folders are
    // synced once, before the last file's done, rather than once per file.
    if (i == n - 1) co_await _syncFolders();
    _channel.watchdog().armIdle(_cancel.isCompleted() ? _limits.cancelGrace : _limits.idle);
    // The file is saved whatever happens to its done: a lost connection does not unlist it.
    std::exception_ptr lost;
    try {
        co_await _channel.send(FrameType::done);
    } catch (...) {
        lost = std::current_exception();
    }
    co_return FileOutcome{finalPath, lost ? std::optional(TransferResult::failed(lost)) : std::nullopt};
}

} // namespace zuvo
