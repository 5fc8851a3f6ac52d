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
using storage::OwedRecord;
using storage::PartialFile;
using storage::recordedResume;
using storage::ResumeRecordFile;
using storage::resumeIndex;
using storage::resumeRecord;
using storage::throwErrno;

namespace {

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


// How long an offer waits for a file another run is letting go of.
constexpr std::chrono::milliseconds kClaimWait{3'000};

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
    bool unnamed = false; // fd is a file with no name yet in its final folder
    ~Unsaved() {
        if (fd >= 0) ::close(fd);
    }
};

BatchReceiver::BatchReceiver(EncryptedChannel &channel, BatchManifest manifest, Verdict verdict, Setup setup)
    : _channel(channel), _manifest(std::move(manifest)), _accepted(verdict == Verdict::accept),
      _partialDir(std::move(setup.partialDir)), _finalize(std::move(setup.finalize)),
      _onProgress(setup.onProgress ? std::move(setup.onProgress) : [](const BatchProgress &) {}),
      _cancel(std::move(setup.cancel)), _limits(setup.limits), _inPlace(std::move(setup.inPlace)) {}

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
    // Every file's bytes reach the disk before any of them is named: writing out all of them
    // first, then one sync each, costs about one device flush for the group. The next group
    // arrives meanwhile.
    // The work closes each descriptor: taken from a partial file, or a copy of an unnamed
    // file's (which stays open until the file is named). A partial file without one is
    // opened again by its path.
    struct ToFlush {
        QString path; // an unnamed file's name, for messages
        int fd;
        int copyError; // the copy of an unnamed file's descriptor failed
    };
    std::vector<ToFlush> files;
    for (const auto &u : _flushGroup) {
        if (u->unnamed) {
            const int copy = ::fcntl(u->fd, F_DUPFD_CLOEXEC, 0);
            files.push_back({u->manifest.name(), copy, copy < 0 ? errno : 0});
        } else {
            files.push_back({u->part, std::exchange(u->fd, -1), 0});
        }
    }
    std::function<void()> work = [files] {
        std::vector<int> fds;
        std::vector<QString> names; // of fds
        int error = 0;
        QString failed;
        const auto fail = [&](int err, const QString &what) {
            if (!error) error = err, failed = what;
        };
        for (const ToFlush &f : files) {
            const int fd = f.fd >= 0 || f.copyError ? f.fd : ::open(QFile::encodeName(f.path).constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                fail(f.copyError ? f.copyError : errno, f.path);
                continue;
            }
            // All on their way at once, off the event loop: started as each file arrived,
            // the writing out held up the loop (measured: 0.96 s against 1.20 s on ext4).
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            fds.push_back(fd);
            names.push_back(f.path);
        }
        // Partial files and unnamed ones may lie on different file systems: each is synced as
        // its own file system asks.
        std::map<dev_t, std::vector<size_t>> byDevice;
        for (size_t i = 0; i < fds.size(); ++i) {
            struct stat st {};
            byDevice[::fstat(fds[i], &st) == 0 ? st.st_dev : dev_t(0)].push_back(i);
        }
        for (const auto &[device, group] : byDevice) {
            if (oneJournalFileSystem(fds[group.front()])) {
                for (const size_t i : group)
                    if (::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                            SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                        fail(errno, names[i]);
                if (::fdatasync(fds[group.back()]) != 0) fail(errno, names[group.back()]);
            } else {
                for (const size_t i : group)
                    if (::fdatasync(fds[i]) != 0) fail(errno, names[i]);
            }
        }
        for (const int fd : fds)
            if (::close(fd) != 0) fail(errno, QStringLiteral("a file of the group"));
        if (error) throwErrno("Sync failed", failed, error);
    };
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
                if (u->unnamed) saved = co_await _inPlace->name(u->fd, u->manifest, _folderOf(u->index));
                else saved = co_await _finalize(u->part, u->manifest, _folderOf(u->index));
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
    for (size_t i = 0; i < group.size(); ++i) co_await _channel.send(FrameType::done);
    // The sender's window waits on these: they leave now, together.
    _channel.flush();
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
        } catch (...) {
        }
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
    if (_flushed || !_group.empty()) {
        try {
            (void)co_await _saveGroup(out.paths, true);
        } catch (...) {
        }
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
    co_await storage::syncFolders(std::exchange(_foldersToSync, {}));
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
    // The user approved the offer's entry at this position, nothing else; a streamed file is
    // the one whose id and chunk size the offer named.
    const bool offered = !_stream || (m.transferId() == _manifest.stream()->transferIds[size_t(i)] &&
                                      m.chunkSize() == _manifest.stream()->chunkSize);
    if (m.name() != approved.name() || m.size() != approved.size() || !offered) {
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
    std::unique_ptr<FileClaim> claim = co_await FileClaim::claim(part, kClaimWait);
    if (!claim->held) {
        co_await _channel.send(FrameType::manifestAck, ManifestAck(0, QStringLiteral("already_receiving")).toBytes());
        co_return FileOutcome{std::nullopt, TransferResult::failed(QStringLiteral("already receiving ") + m.name() +
                                                                   QStringLiteral(" over another connection"))};
    }

    // A small streamed file with nothing to resume is written straight into the folder it is
    // saved in, with no name until its group is on disk: no partial file to make and move, and
    // nothing left behind if the batch ends before.
    const bool inPlace = _stream && _inPlace && !_partialsInMemory && m.size() <= m.chunkSize() &&
                         !_recordedIds.count(m.transferId()) && storage::unnamedFilesCanBeNamed();
    qint64 k = inPlace ? 0 : resumeIndex(part, state, m);
    const bool resumed = k > 0;
    if (_stream) {
        // The sender streams from where the acknowledgement of the batch said. A run that was
        // still ending then may have written further since: those chunks are written again.
        const qint64 promised = _stream->resumeOf(i);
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

    const qint64 size = m.size();
    const qint64 chunkSize = m.chunkSize();
    PartialFile file;
    bool unnamed = false;
    if (inPlace) {
        try {
            const QString folder = co_await _inPlace->folderFor(m, _folderOf(i));
            unnamed = file.openUnnamed(folder);
        } catch (...) {
            // A partial file then; saving it says what went wrong.
        }
    }
    if (!unnamed) file.open(part);
    ResumeRecordFile record(state);
    OwedRecord owed{record, {}};
    qint64 pos = startOffset(k, size, chunkSize);
    qint64 fileBytes = pos;
    bytesDone += pos;
    _onProgress({i, n, fileBytes, size, bytesDone, bytesTotal});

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
        if (saveFailure) {
            // A streaming sender stops at our error rather than finish the file: its going away
            // is the end of this file, and the reason stays ours.
            std::optional<Frame> next;
            try {
                next = co_await _channel.recv();
            } catch (...) {
            }
            if (!next) co_return FileOutcome{std::nullopt, TransferResult::failed(saveFailure)};
            frame = std::move(*next);
        } else {
            frame = co_await _channel.recv();
        }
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
                if (unnamed) {
                    // A file with no name has nothing to resume from.
                } else if (pos + len < size) {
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
            _onProgress({i, n, fileBytes, size, bytesDone, bytesTotal});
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

    // The open file tells its length: no second walk of its path.
    struct stat st {};
    const qint64 length = file.fd >= 0 && ::fstat(file.fd, &st) == 0 ? qint64(st.st_size) : lengthOf(part);
    if (length != size) co_return co_await sizeMismatch(length);
    if (_stream) {
        // Saved with its group; until then it is a partial file whose record says it is whole.
        if (owed.bytes.isEmpty() && !unnamed) owed.bytes = resumeRecord(size, chunkSize, k);
        // A record is there to remove only if this run wrote one or resumed from one.
        const bool stateOnDisk = !unnamed && (record.fd >= 0 || resumed || size == 0);
        // Built in place: the descriptor it may hold is not for copying.
        std::unique_ptr<Unsaved> unsaved(new Unsaved{m, i, part, state, std::exchange(owed.bytes, {}), std::move(claim), stateOnDisk});
        unsaved->unnamed = unnamed;
        // On a disk the group's flush writes it out through this descriptor, not a new open.
        if (_partialsInMemory) file.close();
        else unsaved->fd = std::exchange(file.fd, -1);
        _group.push_back(std::move(unsaved));
        _groupSize += size;
        co_return FileOutcome{};
    }
    // Saving takes as long as the disk does; the sender allows for it.
    _channel.watchdog().disarm();
    QString finalPath;
    try {
        co_await file.syncAndClose(_partialsInMemory);
        finalPath = co_await _finalize(part, m, _folderOf(i));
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
