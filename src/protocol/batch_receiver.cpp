// The receiving half of a batch: partial files with resume records, one file at a time or in
// streamed groups flushed together.
#include "protocol/batch_transfer.h"

#include "protocol/batch_common.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/off_loop.h"
#include "protocol/partial_storage.h"
#include "protocol/peer_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <unistd.h>

namespace zuvo {

using batch_detail::kCoalesceBytes;
using batch_detail::startOffset;
using batch_detail::typeName;
using storage::allowManyOpenFiles;
using storage::FileClaim;
using storage::inMemoryFileSystem;
using storage::isRegularFile;
using storage::lengthOf;
using storage::oneJournalFileSystem;
using storage::PartialFile;
using storage::recordedResume;
using storage::resumeIndex;
using storage::resumeRecord;
using storage::ResumeRecordFile;
using storage::throwErrno;

namespace {

// What the sender is told of a failure to save: the reason, never a path of this machine.
QString saveErrorText(std::exception_ptr failure, const QString &name) {
    QString reason = QStringLiteral("could not save");
    try {
        std::rethrow_exception(failure);
    } catch (const FileSystemException &e) {
        reason = QString::fromLocal8Bit(std::strerror(e.osError()));
    } catch (const StoreRefusal &e) {
        reason = QString::fromStdString(e.reason());
    } catch (const std::system_error &e) {
        reason = QString::fromStdString(e.code().message());
    } catch (...) {}
    return QStringLiteral("receiver could not save ") + name + QStringLiteral(": ") + reason;
}

// Most files a streamed batch may name as resuming: their list travels in one control frame.
constexpr size_t kMaxStreamResumes = 1024;

} // namespace

struct BatchReceiver::Unsaved {
    TransferManifest manifest;
    int index;
    QString part;
    QString state;
    QByteArray record; // the resume record that says the file is whole
    std::unique_ptr<FileClaim> claim;
    bool stateOnDisk = false; // a resume record may be there to remove
    int fd = -1; // still open on a disk, for the group's flush
    storage::HeldDescriptor held{}; // fd's place in the budget
    bool unnamed = false; // fd is a file with no name yet in its final folder
    ~Unsaved() {
        if (fd >= 0) ::close(fd);
    }
};

BatchReceiver::BatchReceiver(EncryptedChannel &channel, BatchManifest manifest, Verdict verdict, Setup setup)
    : _channel(channel), _manifest(std::move(manifest)), _accepted(verdict == Verdict::accept),
      _partialDir(std::move(setup.partialDir)), _finalize(std::move(setup.finalize)),
      _onProgress(setup.onProgress ? std::move(setup.onProgress) : [](const BatchProgress &) {}),
      _cancel(std::move(setup.cancel)), _limits(setup.limits), _inPlace(std::move(setup.inPlace)),
      _syncNames(std::move(setup.syncNames)) {}

BatchReceiver::~BatchReceiver() { _keepGroupForResume(); }

std::optional<StreamAnswer> BatchReceiver::_streamAnswer() {
    const std::optional<StreamOffer> &offer = _manifest.stream();
    if (!_streamable || !offer) return std::nullopt;
    std::set<QString> ids;
    for (const QString &id : offer->transferIds)
        if (!isPlainFileName(id) || !ids.insert(id).second) return std::nullopt;
    StreamAnswer answer;
    answer.windowFiles = std::min(3 * _groupFiles, StreamAnswer::kMaxWindowFiles);
    answer.windowBytes = std::min(3 * _groupBytes, StreamAnswer::kMaxWindowBytes);
    // Files with a resume record: the folder is read once. Nothing is claimed or changed here;
    // each file is checked again once it is claimed.
    std::set<QString> recorded;
    for (const QString &name : QDir(_partialDir).entryList({QStringLiteral("*.state")}, QDir::Files))
        recorded.insert(name.chopped(6));
    _recordedIds = recorded;
    for (int i = 0; i < int(offer->transferIds.size()); ++i) {
        const QString &id = offer->transferIds[size_t(i)];
        if (!recorded.count(id)) continue;
        const BatchFileEntry &entry = _manifest.files()[size_t(i)];
        const TransferManifest m(id, entry.name(), entry.size(), QString(), offer->chunkSize, 0);
        const qint64 k = recordedResume(_partialDir + QLatin1Char('/') + id + QStringLiteral(".part"),
                                        _partialDir + QLatin1Char('/') + id + QStringLiteral(".state"), m)
                             .value_or(0);
        if (k > 0) answer.resume.emplace_back(i, k);
        if (answer.resume.size() > kMaxStreamResumes) return std::nullopt;
    }
    return answer;
}

QCoro::Task<std::optional<TransferResult>> BatchReceiver::_saveGroup(QStringList &paths, bool last) {
    // The group before is named first: dones go out in the order of the files.
    if (auto end = co_await _finishFlush(paths)) co_return end;
    _startFlush();
    if (!last) co_return std::nullopt;
    co_return co_await _finishFlush(paths);
}

void BatchReceiver::_startFlush() {
    _flushGroup = std::exchange(_group, {});
    _groupSize = 0;
    if (_flushGroup.empty()) return;
    if (_partialsInMemory) {
        // Nothing waits for a device: whatever could fail here, the opens, runs at once.
        std::exception_ptr failure;
        try {
            for (const auto &u : _flushGroup)
                if (!isRegularFile(u->part)) throwErrno("Cannot open file", u->part, ENOENT);
        } catch (...) {
            failure = std::current_exception();
        }
        OneShot<std::exception_ptr> checked;
        checked.complete(failure);
        _flushed = checked;
        return;
    }
    // Every file's bytes reach the disk before any of them is named; the next group arrives
    // meanwhile. The flush closes each descriptor: taken from a partial file, or a copy of an
    // unnamed file's (which stays open until the file is named). A partial file without one is
    // opened again by its path.
    std::vector<storage::FlushFile> files;
    for (const auto &u : _flushGroup) {
        if (u->unnamed) {
            const int copy = ::fcntl(u->fd, F_DUPFD_CLOEXEC, 0);
            files.push_back({u->manifest.name(), copy, copy < 0 ? errno : 0});
        } else {
            files.push_back({u->part, std::exchange(u->fd, -1), 0});
            u->held.release(); // the flush closes it
        }
    }
    std::function<void()> work = [files = std::move(files)] { storage::flushFilesNow(files); };
    _flushed = startOffLoop(std::move(work));
}

QCoro::Task<std::optional<TransferResult>> BatchReceiver::_finishFlush(QStringList &paths) {
    if (!_flushed) co_return std::nullopt;
    OneShot<std::exception_ptr> flushed = *std::exchange(_flushed, std::nullopt);
    std::vector<std::unique_ptr<Unsaved>> group = std::exchange(_flushGroup, {});
    _channel.watchdog().disarm(); // the sender allows for the disk
    QString failedName = group.front()->manifest.name(); // the file a failure is told of
    std::exception_ptr failure = co_await flushed;
    if (!failure) {
        try {
            for (auto &u : group) {
                failedName = u->manifest.name();
                QString saved;
                if (u->unnamed)
                    saved = co_await _inPlace->name(u->fd, u->manifest, _folderOf(u->index));
                else
                    saved = co_await _finalize(u->part, u->manifest, _folderOf(u->index));
                u->record.clear();
                if (u->stateOnDisk) QFile::remove(u->state);
                _foldersToSync.insert(QFileInfo(saved).path());
                paths.append(saved);
                u.reset(); // named: its claim goes
            }
            co_await _syncFolders();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // What is not named yet stays for a resume; the sender is told why.
        for (auto &u : group)
            if (u) _group.push_back(std::move(u));
        _keepGroupForResume();
        co_await _channel.send(FrameType::error, saveErrorText(failure, failedName).toUtf8());
        co_return TransferResult::failed(failure);
    }
    _channel.watchdog().armIdle(_cancel.isCompleted() ? _limits.cancelGrace : _limits.idle);
    try {
        for (size_t i = 0; i < group.size(); ++i) co_await _channel.send(FrameType::done);
        // The sender's window waits on these: they leave now, together.
        _channel.flush();
    } catch (...) {
        // Once the batch has ended (the connection gone, say), the next group is saved all the same.
        if (!_ending) throw;
    }
    co_return std::nullopt;
}

void BatchReceiver::_keepGroupForResume() {
    // A group whose flush was started and not finished is not named either.
    for (auto &u : std::exchange(_flushGroup, {})) _group.push_back(std::move(u));
    _flushed.reset();
    for (auto &u : std::exchange(_group, {})) {
        if (!u || u->record.isEmpty()) continue;
        try {
            ResumeRecordFile(u->state).replace(u->record);
        } catch (...) {}
    }
    _groupSize = 0;
}

QCoro::Task<BatchReceiver::Result> BatchReceiver::run() {
    Result out;
    std::exception_ptr failure;
    // A cancel is sent at the next frame; a sender that stays quiet meanwhile is dropped.
    auto alive = std::make_shared<EncryptedChannel *>(&_channel);
    _cancel.onComplete([alive, grace = _limits.cancelGrace](const auto &) {
        if (*alive) (*alive)->watchdog().armIdle(grace);
    });
    try {
        // Resume state belongs to the device that sent it.
        if (_accepted) _partialDir += QLatin1Char('/') + LocalIdentity::fullFingerprintOf(_channel.peerPublicKey());
        if (_accepted) _stream = _streamAnswer();
        _foldersKept = _accepted && _keepFolders && _manifest.hasFolders();
        BatchAck ack(_accepted);
        ack.setStream(_stream);
        ack.setKeepsFolders(_foldersKept);
        co_await _channel.send(FrameType::batchAck, ack.toBytes());
        // Streamed answers (acknowledgements, dones) wait in the socket's buffer and leave together.
        if (_stream) _channel.setCoalescing(kCoalesceBytes);
        if (!_accepted) {
            out.result = TransferResult::rejected(QStringLiteral("rejected"));
        } else {
            _channel.watchdog().armIdle(_cancel.isCompleted() ? _limits.cancelGrace : _limits.idle);
            if (!QDir().mkpath(_partialDir)) throwErrno("Creation failed", _partialDir, errno ? errno : EACCES);
            _partialsInMemory = inMemoryFileSystem(_partialDir);
            if (_stream && !_partialsInMemory) allowManyOpenFiles();
            qint64 bytesDone = 0;
            out.result = TransferResult::completed();
            const int n = int(_manifest.files().size());
            for (int i = 0; i < n; ++i) {
                FileOutcome file = co_await _receiveFile(i, bytesDone);
                if (file.savedPath) out.paths.append(*file.savedPath);
                if (!file.end && !_group.empty() &&
                    (int(_group.size()) >= _groupFiles || _groupSize >= _groupBytes || i == n - 1))
                    file.end = co_await _saveGroup(out.paths, i == n - 1);
                if (file.end) {
                    out.result = std::move(*file.end);
                    break;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Files that arrived whole are saved whatever ended the batch, as they would have been one
    // at a time; what cannot be saved waits for a resume.
    _ending = true;
    if (_flushed || !_group.empty()) {
        try {
            (void)co_await _saveGroup(out.paths, true);
        } catch (...) {}
    }
    _keepGroupForResume();
    // Files saved before an early end count as saved too, so their names reach the disk.
    if (!_foldersToSync.empty()) {
        try {
            co_await _syncFolders();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    *alive = nullptr;
    _channel.setCoalescing(0);
    _channel.flush();
    _channel.watchdog().disarm();
    if (failure) out.result = _cancel.isCompleted() ? TransferResult::cancelledByUs() : TransferResult::failed(failure);
    co_return out;
}

QString BatchReceiver::_folderOf(int index) const {
    return _foldersKept ? _manifest.files()[size_t(index)].folder().value_or(QString()) : QString();
}

QCoro::Task<void> BatchReceiver::_syncFolders() {
    std::set<QString> folders = std::exchange(_foldersToSync, {});
    if (_syncNames)
        co_await _syncNames();
    else
        co_await storage::syncFolders(std::move(folders));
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

// One file of the batch on its way in: what it is, where it is written, how far it got.
struct BatchReceiver::Incoming {
    int index;
    TransferManifest manifest;
    QString part;
    QString state;
    std::unique_ptr<FileClaim> claim;
    PartialFile file;
    ResumeRecordFile record;
    storage::HeldDescriptor held; // file.fd, while it waits for its group
    qint64 next = 0; // the chunk expected next
    bool resumed = false;
    bool unnamed = false; // file.fd has no name yet, in its final folder
    // The record of the last chunk, owed until the file is saved or discarded: a file that
    // arrived whole is saved at once, so its record is written only if the file stays behind.
    QByteArray owed;
    std::exception_ptr saveFailure;

    Incoming(int i, TransferManifest m, QString partPath, QString statePath)
        : index(i), manifest(std::move(m)), part(std::move(partPath)), state(std::move(statePath)), record(state) {}
    ~Incoming() {
        if (owed.isEmpty()) return;
        try {
            record.replace(owed);
        } catch (...) {}
    }
};

QCoro::Task<BatchReceiver::FileOutcome> BatchReceiver::_receiveFile(int i, qint64 &bytesDone) {
    // The offer of the file, checked against what the user accepted.
    std::optional<TransferManifest> m;
    if (auto refused = co_await _readFileOffer(i, m)) co_return std::move(*refused);
    Incoming in(i, *m, _partialDir + QLatin1Char('/') + m->transferId() + QStringLiteral(".part"),
                _partialDir + QLatin1Char('/') + m->transferId() + QStringLiteral(".state"));
    // Where it resumes, said to the sender.
    if (auto ended = co_await _startFile(in)) co_return std::move(*ended);
    // Its chunks, to its complete.
    if (auto ended = co_await _receiveChunks(in, bytesDone)) co_return std::move(*ended);
    // Saved now, or with its group.
    co_return co_await _keepFile(in);
}

QCoro::Task<std::optional<BatchReceiver::FileOutcome>>
BatchReceiver::_readFileOffer(int i, std::optional<TransferManifest> &out) {
    const BatchFileEntry &approved = _manifest.files()[size_t(i)];
    Frame frame = co_await _channel.recv();
    if (frame.type != FrameType::manifest) throw ChannelException("expected MANIFEST, got " + typeName(frame.type));
    if (frame.payload.size() > kMaxControlPayload)
        throw ChannelException("frame too large for MANIFEST: " + std::to_string(frame.payload.size()));
    TransferManifest m = TransferManifest::fromBytes(frame.payload);
    // Both become single file names on this disk.
    requirePlainFileName(m.transferId(), "transfer id");
    requirePlainFileName(m.name());
    if (m.size() < 0) throw FormatException("negative size for " + m.name().toStdString());
    if (m.chunkSize() <= 0) throw FormatException("chunk size must be positive for " + m.name().toStdString());
    // The user approved the offer's entry at this position, nothing else; a streamed file is
    // the one whose id and chunk size the offer named.
    const bool offered = !_stream || (m.transferId() == _manifest.stream()->transferIds[size_t(i)] &&
                                      m.chunkSize() == _manifest.stream()->chunkSize);
    if (m.name() != approved.name() || m.size() != approved.size() || !offered) {
        const QString shortText = QStringLiteral("manifest does not match the accepted offer");
        const QString longText = QStringLiteral("file ") + QString::number(i + 1) +
                                 QStringLiteral(" does not match the accepted offer: expected \"") + approved.name() +
                                 QStringLiteral("\" (") + QString::number(approved.size()) +
                                 QStringLiteral(" bytes), got \"") + m.name() + QStringLiteral("\" (") +
                                 QString::number(m.size()) + QStringLiteral(" bytes)");
        co_return co_await _fail(shortText, longText);
    }
    out = std::move(m);
    co_return std::nullopt;
}

QCoro::Task<std::optional<BatchReceiver::FileOutcome>> BatchReceiver::_startFile(Incoming &in) {
    const TransferManifest &m = in.manifest;
    // Another connection receiving the same file right now keeps it; this offer is refused.
    // A run that has just ended may still hold it while its last chunk's write finishes (a
    // sender that cancels and retries at once, say): that one is waited for, briefly.
    in.claim = co_await FileClaim::claim(in.part, _limits.claimWait);
    if (!in.claim->held) {
        co_await _channel.send(FrameType::manifestAck, ManifestAck(0, QStringLiteral("already_receiving")).toBytes());
        co_return FileOutcome{std::nullopt, TransferResult::failed(QStringLiteral("already receiving ") + m.name() +
                                                                   QStringLiteral(" over another connection"))};
    }

    // A small streamed file with nothing to resume is written straight into the folder it is
    // saved in, with no name until its group is on disk: no partial file to make and move, and
    // nothing left behind if the batch ends before.
    const bool inPlace = _stream && _inPlace && !_partialsInMemory && m.size() <= m.chunkSize() &&
                         !_recordedIds.count(m.transferId()) && storage::unnamedFilesCanBeNamed();
    // A streamed file with no record when the batch began starts from nothing (its promise is
    // 0): its record is not looked for again.
    const bool fromNothing = inPlace || (_stream && !_recordedIds.count(m.transferId()));
    qint64 k = fromNothing ? 0 : resumeIndex(in.part, in.state, m);
    in.resumed = k > 0;
    if (_stream) {
        // The sender streams from where the acknowledgement of the batch said. A run that was
        // still ending then may have written further since: those chunks are written again.
        const qint64 promised = _stream->resumeOf(in.index);
        if (k < promised) {
            const QString text = QStringLiteral("resume point of ") + m.name() + QStringLiteral(" changed");
            co_return co_await _fail(text, text + QStringLiteral(": chunk ") + QString::number(k) +
                                               QStringLiteral(", not ") + QString::number(promised));
        }
        k = promised;
    } else if (_cancel.isCompleted()) {
        // Cancelled before this file: ask for nothing (resume at its end); the sender then sends
        // complete at once and reads our cancel.
        k = std::max<qint64>(k, m.size() / m.chunkSize() + 1);
    }
    co_await _channel.send(FrameType::manifestAck, ManifestAck(k).toBytes());
    in.next = k;

    // A file with no name holds its descriptor until it is named: only within the budget.
    if (inPlace && in.held.take()) {
        try {
            const int fd = co_await _inPlace->open(m, _folderOf(in.index));
            if (fd >= 0) {
                in.file.fd = fd;
                in.file.path = m.name();
                in.unnamed = true;
            }
        } catch (...) {
            // A partial file then; saving it says what went wrong.
        }
    }
    if (!in.unnamed) in.file.open(in.part);
    co_return std::nullopt;
}

QCoro::Task<std::optional<BatchReceiver::FileOutcome>> BatchReceiver::_receiveChunks(Incoming &in, qint64 &bytesDone) {
    const int n = int(_manifest.files().size());
    const qint64 size = in.manifest.size();
    const qint64 chunkSize = in.manifest.chunkSize();
    qint64 pos = startOffset(in.next, size, chunkSize);
    qint64 fileBytes = pos;
    bytesDone += pos;
    _onProgress({in.index, n, fileBytes, size, bytesDone, _manifest.totalSize()});

    // A local failure to save (full disk, say) keeps the file's frames read to their end.
    while (true) {
        if (_cancel.isCompleted() && !in.saveFailure) co_await _sendCancelOnce();
        std::optional<Frame> next;
        if (in.saveFailure) {
            // A streaming sender stops at our error rather than finish the file: its going away
            // is the end of this file, and the reason stays ours.
            try {
                next = co_await _channel.recv();
            } catch (...) {}
            if (!next) co_return FileOutcome{std::nullopt, TransferResult::failed(in.saveFailure)};
        } else {
            next = co_await _channel.recv();
        }
        const Frame &frame = *next;
        if (frame.type == FrameType::chunk && (_cancelSent || in.saveFailure)) {
            continue; // the sender has not read our cancel or error yet; its remaining chunks are dropped
        } else if (frame.type == FrameType::chunk) {
            if (frame.payload.size() < 4) throw ChannelException("chunk payload too short");
            const quint32 index = readU32BE(frame.payload);
            if (qint64(index) != in.next)
                throw ChannelException("out-of-order chunk: expected " + std::to_string(in.next) + " got " +
                                       std::to_string(index));
            const qsizetype len = frame.payload.size() - 4;
            // Never write past the size the user accepted.
            if (pos + len > size) co_return co_await _sizeMismatch(in, pos + len);
            try {
                in.file.writeAt(frame.payload.constData() + 4, len, pos);
                // A file with no name has nothing to resume from.
                if (in.unnamed) {
                } else if (pos + len < size) {
                    in.record.replace(resumeRecord(size, chunkSize, in.next + 1));
                } else {
                    in.owed = resumeRecord(size, chunkSize, in.next + 1);
                }
            } catch (...) {
                in.saveFailure = std::current_exception();
            }
            if (in.saveFailure) {
                // A full disk, say: the sender hears why once it reads again, after this
                // file's frames; what was written stays for a resume.
                in.file.close();
                co_await _channel.send(FrameType::error, saveErrorText(in.saveFailure, in.manifest.name()).toUtf8());
                continue;
            }
            pos += len;
            fileBytes += len;
            bytesDone += len;
            _onProgress({in.index, n, fileBytes, size, bytesDone, _manifest.totalSize()});
            in.next = qint64(index) + 1;
        } else if (frame.type == FrameType::complete) {
            if (in.saveFailure) co_return FileOutcome{std::nullopt, TransferResult::failed(in.saveFailure)};
            if (_cancel.isCompleted()) co_await _sendCancelOnce();
            if (_cancelSent) {
                in.file.close();
                co_return FileOutcome{std::nullopt, TransferResult::cancelledByUs()};
            }
            co_return std::nullopt;
        } else if (frame.type == FrameType::cancel) {
            in.file.close();
            co_return FileOutcome{std::nullopt, in.saveFailure ? TransferResult::failed(in.saveFailure)
                                                               : TransferResult::cancelledByPeer()};
        } else {
            throw ChannelException("unexpected frame during chunks: " + typeName(frame.type));
        }
    }
}

QCoro::Task<BatchReceiver::FileOutcome> BatchReceiver::_sizeMismatch(Incoming &in, qint64 got) {
    in.owed.clear();
    in.file.close();
    QFile::remove(in.part);
    QFile::remove(in.state);
    const QString shortText = QStringLiteral("size mismatch on ") + in.manifest.name();
    const QString longText = shortText + QStringLiteral(" (got ") + QString::number(got) +
                             QStringLiteral(", expected ") + QString::number(in.manifest.size()) + QLatin1Char(')');
    co_return co_await _fail(shortText, longText);
}

QCoro::Task<BatchReceiver::FileOutcome> BatchReceiver::_keepFile(Incoming &in) {
    const TransferManifest &m = in.manifest;
    const qint64 size = m.size();
    // The open file tells its length: no second walk of its path.
    struct stat st {};
    const qint64 length = in.file.fd >= 0 && ::fstat(in.file.fd, &st) == 0 ? qint64(st.st_size) : lengthOf(in.part);
    if (length != size) co_return co_await _sizeMismatch(in, length);
    if (_stream) {
        // Saved with its group; until then it is a partial file whose record says it is whole.
        // A record is there to remove only if this run wrote one or resumed from one.
        const bool stateOnDisk = !in.unnamed && (in.record.fd >= 0 || in.resumed || size == 0);
        // Built in place: the descriptor it may hold is not for copying.
        if (in.owed.isEmpty() && !in.unnamed) in.owed = resumeRecord(size, m.chunkSize(), in.next);
        std::unique_ptr<Unsaved> unsaved(
            new Unsaved{m, in.index, in.part, in.state, std::exchange(in.owed, {}), std::move(in.claim), stateOnDisk});
        unsaved->unnamed = in.unnamed;
        // On a disk the group's flush writes it out through this descriptor, not a new open,
        // while the budget of held descriptors allows.
        if (!_partialsInMemory && (in.unnamed || in.held.take())) {
            unsaved->fd = std::exchange(in.file.fd, -1);
            in.held.release(); // passed on to the group: one out, one in
            unsaved->held.take();
        } else {
            in.file.close();
        }
        _group.push_back(std::move(unsaved));
        _groupSize += size;
        co_return FileOutcome{};
    }
    // Saving takes as long as the disk does; the sender allows for it.
    _channel.watchdog().disarm();
    QString finalPath;
    try {
        co_await in.file.syncAndClose(_partialsInMemory);
        finalPath = co_await _finalize(in.part, m, _folderOf(in.index));
    } catch (...) {
        in.saveFailure = std::current_exception();
    }
    if (in.saveFailure) {
        // The sender waits for this file's answer: it is told why instead of done.
        co_await _channel.send(FrameType::error, saveErrorText(in.saveFailure, m.name()).toUtf8());
        co_return FileOutcome{std::nullopt, TransferResult::failed(in.saveFailure)};
    }
    in.owed.clear();
    QFile::remove(in.state);
    _foldersToSync.insert(QFileInfo(finalPath).path());
    // The batch counts as saved once the names of its files are on disk too: the folders are
    // synced once, before the last file's done, rather than once per file.
    if (in.index == int(_manifest.files().size()) - 1) co_await _syncFolders();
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
