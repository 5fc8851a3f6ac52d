#pragma once

// Where a file being received lives until it is saved: its partial file, its resume record,
// the claim that keeps one run per file at a time, and the syncs that make it durable.
#include "protocol/manifest.h"
#include "protocol/one_shot.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zuvo::storage {

// Throws FileSystemException for path with the OS error err.
[[noreturn]] void throwErrno(const std::string &what, const QString &path, int err);

// Partial files held by a claim, by path, each with what its release completes.
std::map<QString, OneShot<>> &filesInProgress();

// A partial file being written right now: one run per file at a time.
struct FileClaim {
    FileClaim(const FileClaim &) = delete;
    FileClaim &operator=(const FileClaim &) = delete;
    QString path;
    bool held = false;
    explicit FileClaim(QString p) : path(std::move(p)) { held = filesInProgress().try_emplace(path).second; }
    ~FileClaim() {
        if (!held) return;
        auto it = filesInProgress().find(path);
        OneShot<> released = it->second;
        filesInProgress().erase(it);
        released.complete();
    }

    // Claims path, waiting up to `limit` for a run that holds it to let go: woken from the event
    // loop when it does.
    static QCoro::Task<std::unique_ptr<FileClaim>> claim(QString path, std::chrono::milliseconds limit);
};

// An open partial file, closed on every path out.
struct PartialFile {
    int fd = -1;
    QString path;
    qint64 appended = 0;
    PartialFile() = default;
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile() { close(); }
    void open(const QString &p) {
        path = p;
        fd = ::open(QFile::encodeName(p).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throwErrno("Cannot open file", p, errno);
    }
    // Creates a file of a new name in folder, "<prefix><millis>.part": a name left by an earlier
    // run is never reused, nor anything in the way followed.
    void createUnique(const QString &folder, const QString &prefix);
    // Opens a file with no name yet in folder (it is gone if closed before it gets one); false
    // where the file system has no such files.
    bool openUnnamed(const QString &folder);
    // Writes after what was appended so far (from offset 0 of a created file).
    void append(const QByteArray &bytes) {
        writeAt(bytes.constData(), bytes.size(), appended);
        appended += bytes.size();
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
    QCoro::Task<void> syncAndClose(bool inMemory);
};

// A streamed batch keeps up to two groups of partial files open until they are flushed: the
// soft limit on open files (1024 on many systems) is raised towards the hard one, once.
void allowManyOpenFiles();

// Descriptors that streamed groups keep open, counted across every connection: beyond the
// budget (half the open-file limit) a file is closed once it arrives and opened again by its
// path for its group's flush, so that stalled connections never leave none for new ones.
class HeldDescriptor {
public:
    HeldDescriptor() = default;
    HeldDescriptor(const HeldDescriptor &) = delete;
    HeldDescriptor &operator=(const HeldDescriptor &) = delete;
    ~HeldDescriptor() { release(); }
    // Takes one from the budget; false when none is left.
    bool take();
    void release();
    bool held() const { return _held; }
    // Held right now, by everyone; and the budget.
    static int inUse();
    static int budget();

private:
    bool _held = false;
};

// Whether an open file with no name can be given one (through /proc/self/fd); and that path.
bool unnamedFilesCanBeNamed();
QString openFilePath(int fd);

// A file of a group to flush: its descriptor (closed by the flush), or none to open path again.
struct FlushFile {
    QString path; // for messages, and to open when fd is -1
    int fd;
    int copyError; // fd could not be had: the file's failure
};
// Writes every file out, then waits for all of them to reach the disk (one device flush per
// journal where the file system allows), and closes them: blocking, for a pool thread. Throws
// FileSystemException naming the first file that failed.
void flushFilesNow(const std::vector<FlushFile> &files);

// tmpfs and ramfs keep files in memory only: syncing them never waits for a device.
bool inMemoryFileSystem(const QString &folder);

// ext4 commits one journal for the whole file system, in order: once every file of a group has
// been written out and waited for, a sync of one of them commits the metadata of all and
// flushes the device, as git's batch mode relies on. Elsewhere (btrfs logs per file) each file
// is synced, after all were written out. fd: an open file of that file system.
bool oneJournalFileSystem(int fd);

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

bool isRegularFile(const QString &path);
qint64 lengthOf(const QString &path);
// The text of a resume record.
QByteArray resumeRecord(qint64 size, qint64 chunkSize, qint64 nextChunk);

// The chunk to resume from, per the resume record beside the partial file; none when the
// record does not fit the file. Touches nothing.
std::optional<qint64> recordedResume(const QString &part, const QString &state, const TransferManifest &m);

// The chunk to resume from; a record that does not fit goes, with its partial file.
qint64 resumeIndex(const QString &part, const QString &state, const TransferManifest &m);

// Syncs each folder, so that the names in it are on disk; off the event loop.
QCoro::Task<void> syncFolders(std::set<QString> folders);
// The same for one folder, here and now (for work already off the event loop); throws
// FileSystemException.
void syncFolderNow(const QString &folder);

} // namespace zuvo::storage
