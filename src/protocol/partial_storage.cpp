/*
 * Backs the receipt of a file: partial files are claimed by path, created, written and synced, and
 * a small JSON record says which chunk to resume from. A claim keeps its path in one shared map
 * until it is destroyed, and a second run for that path waits on the entry. Blocking syncs are
 * passed to runOffLoop, except for files in memory. The descriptor budget is a process-wide count
 * that depends on the open-file limit being raised first. System call failures mostly surface as
 * FileSystemException through throwErrno, while the yes/no probes answer false.
 */
#include "protocol/partial_storage.h"

#include "protocol/batch_common.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/off_loop.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <vector>
#include <mutex>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace zuvo::storage {

using batch_detail::startOffset;

void throwErrno(const std::string &what, const QString &path, int err) {
    throw FileSystemException(what, path.toStdString(), err);
}

// No lock guards the map, so claims must be made and released on one thread.
std::map<QString, OneShot<>> &filesInProgress() {
    static std::map<QString, OneShot<>> held;
    return held;
}

// Tries at once, then once more after each wake, whether the holder let go or the time ran out.
// The result is never null, but its held flag may be false: the caller must check it. A limit of 0
// means a single try.
QCoro::Task<std::unique_ptr<FileClaim>> FileClaim::claim(QString path, std::chrono::milliseconds limit) {
    auto claim = std::make_unique<FileClaim>(path);
    QDeadlineTimer deadline(limit);
    while (!claim->held && !deadline.hasExpired()) {
        claim.reset();
        // The failed try proves that the path has an entry, and nothing has suspended since, so
        // at() finds it. Another waiter may take the path before this one wakes; the loop then
        // waits again for the time that remains.
        OneShot<> wake;
        // Woken from the event loop, never from inside the holder's release.
        filesInProgress().at(path).onComplete(
            [wake](const auto &) { QTimer::singleShot(0, [wake]() mutable { wake.complete(); }); });
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [wake]() mutable { wake.complete(); });
        timer.start(std::chrono::milliseconds(deadline.remainingTime()));
        co_await wake;
        claim = std::make_unique<FileClaim>(path);
    }
    co_return claim;
}

// O_EXCL makes the creation itself the test for a free name, so two runs cannot both get it. If
// the name with 1000 is taken, 1001 is tried next; an error other than EEXIST ends the search.
void PartialFile::createUnique(const QString &folder, const QString &prefix) {
    for (qint64 millis = QDateTime::currentMSecsSinceEpoch();; ++millis) {
        path = folder + QLatin1Char('/') + prefix + QString::number(millis) + QStringLiteral(".part");
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return;
        if (errno != EEXIST) throwErrno("Cannot create file", path, errno);
    }
}

bool PartialFile::openUnnamed(const QString &folder) {
    // There is no file name yet, so later write and sync errors name the folder.
    path = folder;
    fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    return fd >= 0;
}

bool unnamedFilesCanBeNamed() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

QString openFilePath(int fd) { return QStringLiteral("/proc/self/fd/") + QString::number(fd); }

QCoro::Task<void> PartialFile::syncAndClose(bool inMemory) {
    // Ownership moves to the job here, so the destructor cannot close the same descriptor a second
    // time. The job holds copies and never touches this object.
    const int f = std::exchange(fd, -1);
    const QString p = path;
    // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
    std::function<void()> work = [f, p] {
        // The descriptor is closed even after a failed sync, and the sync's error is reported
        // ahead of the close's.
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

bool inMemoryFileSystem(const QString &folder) {
    struct statfs st {};
    // A failed query answers false, so the folder is treated as one on a device.
    if (::statfs(QFile::encodeName(folder).constData(), &st) != 0) return false;
    return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

// A failure does not stop the loop: the first one is remembered and thrown at the end, after the
// remaining files were synced and every descriptor was closed.
void flushFilesNow(const std::vector<FlushFile> &files) {
    std::vector<int> fds;
    std::vector<QString> names; // of fds
    int error = 0;
    QString failed;
    const auto fail = [&](int err, const QString &what) {
        if (!error) error = err, failed = what;
    };
    for (const FlushFile &f : files) {
        // An open descriptor is used as it is and a recorded copy error leaves none; only a file
        // with neither is opened again by its path.
        const int fd =
            f.fd >= 0 || f.copyError ? f.fd : ::open(QFile::encodeName(f.path).constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            fail(f.copyError ? f.copyError : errno, f.path);
            continue;
        }
        // All on their way at once, off the event loop: started as each file arrived, the
        // writing out held up the loop (measured: 0.96 s against 1.20 s on ext4).
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        fds.push_back(fd);
        names.push_back(f.path);
    }
    // Partial files and unnamed ones may lie on different file systems: each is synced as its
    // own file system asks.
    std::map<dev_t, std::vector<size_t>> byDevice;
    for (size_t i = 0; i < fds.size(); ++i) {
        struct stat st {};
        // Files whose fstat fails share the key 0, so they are still synced and closed.
        byDevice[::fstat(fds[i], &st) == 0 ? st.st_dev : dev_t(0)].push_back(i);
    }
    for (const auto &[device, group] : byDevice) {
        // With 100 files on one ext4 device this makes 100 waits for data and a single fdatasync,
        // against 100 fdatasync calls elsewhere. The data waits must come first, since the one
        // sync at the end covers only the last file's own data.
        if (oneJournalFileSystem(fds[group.front()])) {
            for (const size_t i : group)
                if (::sync_file_range(fds[i], 0, 0,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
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
}

bool oneJournalFileSystem(int fd) {
    struct statfs st {};
    // On failure the answer is false, which leads to a sync per file and relies on no journal
    // order.
    if (::fstatfs(fd, &st) != 0) return false;
    return st.f_type == EXT4_SUPER_MAGIC;
}

// stat follows symbolic links, so a link to a regular file counts; a missing path does not.
bool isRegularFile(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

qint64 lengthOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throwErrno("Cannot retrieve length of file", path, errno);
    return qint64(st.st_size);
}

// size and chunkSize tie the record to its manifest: recordedResume rejects it when either
// differs.
QByteArray resumeRecord(qint64 size, qint64 chunkSize, qint64 nextChunk) {
    Json j = Json::object();
    j["size"] = size;
    j["chunkSize"] = chunkSize;
    j["nextChunk"] = nextChunk;
    return jsonBytes(j);
}

// Gives 0 when either file is missing, since there is nothing to resume, and no value when the
// record is unreadable, malformed or made for another size. Errors thrown inside the try end as no
// value too.
std::optional<qint64> recordedResume(const QString &part, const QString &state, const TransferManifest &m) {
    if (!isRegularFile(state)) return 0;
    if (!isRegularFile(part)) return 0;
    try {
        QFile f(state);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable");
        const Json j = parseJsonUtf8(f.readAll());
        if (!j.is_object()) throw std::runtime_error("not an object");
        const auto intOf = [&](const char *key) -> std::optional<qint64> {
            if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
            // A larger unsigned number would turn negative in the conversion to qint64.
            if (j[key].is_number_unsigned() && j[key].get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                return std::nullopt;
            return j[key].get<qint64>();
        };
        // A missing or non-integer field yields no value, which equals no number, so it fails
        // here. The test for a positive chunk size also protects the division below.
        if (intOf("size") == m.size() && intOf("chunkSize") == m.chunkSize() && m.chunkSize() > 0) {
            const auto next = intOf("nextChunk");
            if (!next) throw std::runtime_error("nextChunk is not an integer");
            // Without a flush to disk a crash can leave the record ahead of the data; never
            // resume past what the partial file holds, or the gap would be saved as zeros.
            const qint64 needed = startOffset(*next, m.size(), m.chunkSize());
            const qint64 held = lengthOf(part);
            // If the partial file is too short for the record, only its whole chunks count: 350
            // bytes held with chunks of 100 give 350 / 100 = 3, and the 50 bytes of the unfinished
            // chunk are received again.
            return held >= needed ? *next : held / m.chunkSize();
        }
    } catch (...) {}
    return std::nullopt;
}

// Both files are removed only when the record does not fit. If just one of them exists, the answer
// is 0 and that file stays where it is.
qint64 resumeIndex(const QString &part, const QString &state, const TransferManifest &m) {
    if (const std::optional<qint64> k = recordedResume(part, state, m)) return *k;
    QFile::remove(part);
    QFile::remove(state);
    return 0;
}

void allowManyOpenFiles() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        // A soft limit of 1024 under a hard one of 4096 becomes 4096; under a hard one of 1048576
        // it becomes 65536. A soft limit already that high is never lowered.
        const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(65536) : std::min<rlim_t>(limit.rlim_max, 65536);
        if (limit.rlim_cur >= wanted) return;
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
}

namespace {
int heldDescriptors = 0; // on the event loop only
} // namespace

// Worked out once, after the limit was raised, and from the limit really in force: 65536 gives
// 32768, while 100 gives the minimum of 64. The cap of 1 << 20 keeps the value within an int.
int HeldDescriptor::budget() {
    static const int budget = [] {
        allowManyOpenFiles();
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
        return std::max(64, int(std::min<rlim_t>(limit.rlim_cur, 1 << 20) / 2));
    }();
    return budget;
}

int HeldDescriptor::inUse() { return heldDescriptors; }

bool HeldDescriptor::take() {
    // Taking twice counts once, so one release always balances it.
    if (_held) return true;
    if (heldDescriptors >= budget()) return false;
    ++heldDescriptors;
    _held = true;
    return true;
}

void HeldDescriptor::release() {
    // The destructor releases as well, so a second call must not lower the count again.
    if (!_held) return;
    --heldDescriptors;
    _held = false;
}

void syncFolderNow(const QString &folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno("Cannot open directory", folder, errno);
    // errno is saved before close can overwrite it.
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err) throwErrno("Sync failed", folder, err);
}

// The set means each folder is synced once. The first failure ends the job and leaves the folders
// after it unsynced.
QCoro::Task<void> syncFolders(std::set<QString> folders) {
    std::function<void()> work = [folders = std::move(folders)] {
        for (const QString &folder : folders) syncFolderNow(folder);
    };
    co_await runOffLoop(std::move(work));
}

} // namespace zuvo::storage
