/*
 * Saves received files into the receive folder under free names, without replacing what is there.
 * Every folder in use has a record in _folders, indexed by Folder with 0 as the root, holding its
 * parent, name, device and inode, so that a swapped folder is noticed before a file is named in
 * it. Callers get a Folder from sentFolder or localFolder, then give an unnamed file its name
 * there or move a finished one in. Folders with new entries gather in _toSync until syncNames
 * flushes them, and removeEmptyMade clears away sent folders that stayed empty.
 */
#include "app/platform/receive_store.h"

#include "app/platform/file_moves.h"
#include "protocol/errors.h"
#include "protocol/off_loop.h"
#include "protocol/partial_storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo::platform {

namespace {

// Descriptors of folders kept open besides the receive folder's.
constexpr size_t kOpenFolders = 64;

// O_NOFOLLOW makes the open fail when the last component is a link, so a folder exchanged for a
// link is not entered unnoticed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Fails with EEXIST instead of overwriting, and moveIn relies on that code to go on to the next
// candidate. EXDEV likewise has to reach it unchanged, as it starts the copy.
QCoro::Task<void> renameNoReplaceAt(int fromDir, QByteArray from, int toDir, QByteArray to) {
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0) co_return;
    if (errno != EINVAL && errno != ENOSYS)
        throw osError(errno, QStringLiteral("cannot move file to ") + QFile::decodeName(to));
    // A file system without the flag: a hard link claims the name just as atomically.
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) != 0)
        throw osError(errno, QStringLiteral("cannot move file to ") + QFile::decodeName(to));
    ::unlinkat(fromDir, from.constData(), 0);
}

// n = 0: name; 1..999: "stem (n)ext" (ext: from the last "."); then "name.<millis>".
QByteArray candidate(const QString &name, int n, qint64 now) {
    if (n == 0) return QFile::encodeName(name);
    // The first name past the numbered ones ends in now itself, the next in now + 1, so successive
    // tries differ even within one millisecond.
    if (n > kNumberedNames)
        return QFile::encodeName(name + QLatin1Char('.') + QString::number(now + n - kNumberedNames - 1));
    // Only the last extension is split off: "a.tar.gz" with n = 2 gives "a.tar (2).gz". A dot at
    // position 0 does not count, so ".profile" gives ".profile (1)".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot <= 0 ? name : name.left(dot);
    const QString ext = dot <= 0 ? QString() : name.mid(dot);
    return QFile::encodeName(stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext);
}
// The plain name, the numbered names, then 1000 names ending in a time.
constexpr int kCandidates = kNumberedNames + 1 + 1000;

// The access time left as it is, the modification time set to millis; false for none (or a
// value beyond +-8.64e15 ms, where no date exists).
bool timesOf(std::optional<qint64> millis, timespec (&times)[2]) {
    constexpr qint64 kMaxDateMillis = 8'640'000'000'000'000;
    if (!millis || *millis > kMaxDateMillis || *millis < -kMaxDateMillis) return false;
    // Division truncates towards zero, but tv_nsec may not be negative. For -1500 ms this gives -1
    // and -500, corrected below to -2 s and 500 ms, which is the same moment.
    qint64 seconds = *millis / 1000, rest = *millis % 1000;
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    times[0] = {0, UTIME_OMIT};
    times[1] = {time_t(seconds), long(rest * 1'000'000)};
    return true;
}

// Failure is ignored on purpose: a file that cannot take its date is still worth saving.
void setTimes(int fd, std::optional<qint64> millis) {
    timespec times[2];
    if (timesOf(millis, times)) (void)::futimens(fd, times);
}

// Copies all of from into to and syncs it; throws FileSystemException.
void copyAndSync(int from, int to, const QString &what) {
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (n == 0) break;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            storage::throwErrno("Copy failed", what, errno);
        // Where the kernel cannot copy between these two, sendfile can.
        for (;;) {
            // Null offsets make both calls use and advance the descriptors' own positions, so
            // sendfile carries on where copy_file_range stopped, even after part of the file was
            // copied.
            const ssize_t m = ::sendfile(to, from, nullptr, size_t(1) << 30);
            if (m == 0) break;
            if (m < 0 && errno == EINTR) continue;
            if (m < 0) storage::throwErrno("Copy failed", what, errno);
        }
        break;
    }
    // Synced before the caller gives the copy its name, so that the name does not come to stand
    // for data not yet on disk.
    if (::fdatasync(to) != 0) storage::throwErrno("Sync failed", what, errno);
}

} // namespace

ReceiveStore::ReceiveStore(const QString &root) : _rename(renameNoReplaceAt) {
    if (!QDir().mkpath(root)) storage::throwErrno("Creation failed", root, errno ? errno : EACCES);
    _rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_rootFd < 0) storage::throwErrno("Cannot open directory", root, errno);
    struct stat st {};
    ::fstat(_rootFd, &st);
    // Record 0 is the receive folder itself. Its parent is -1, and walks up the chain stop at f >
    // 0, so it is not compared again; _rootFd stays open for the store's lifetime.
    _folders.push_back({-1, {}, st.st_dev, st.st_ino, false, false, QDir::cleanPath(root)});
}

ReceiveStore::~ReceiveStore() {
    _closeCache();
    if (_rootFd >= 0) ::close(_rootFd);
}

// Drops every cached descriptor but the root's. Nothing is lost, since _fd opens a folder again
// from its record when it is next needed.
void ReceiveStore::_closeCache() {
    for (const auto &[folder, fd] : _open) ::close(fd);
    _open.clear();
}

void ReceiveStore::_refuse(Folder folder) const {
    // Builds the path from the receive folder down by putting each parent's name in front: "c",
    // then "b/c", then "a/b/c".
    QString relative = QString::fromUtf8(_folders[size_t(folder)].name);
    for (Folder f = _folders[size_t(folder)].parent; f > 0; f = _folders[size_t(f)].parent)
        relative = QString::fromUtf8(_folders[size_t(f)].name) + QLatin1Char('/') + relative;
    throw StoreRefusal(
        ("The folder " + relative + " was replaced while files arrived, so nothing more is saved in it.").toStdString(),
        "a folder changed while receiving");
}

// Gives a descriptor for the folder from the cache, or opens it by name under its parent, which
// recurses up to the root. The cache owns the result: callers must not close it, nor keep it
// across another call that may open a folder, because a full cache is emptied as a whole.
int ReceiveStore::_fd(Folder folder) {
    if (folder == 0) return _rootFd;
    if (auto it = _open.find(folder); it != _open.end()) return it->second;
    const Record &r = _folders[size_t(folder)];
    const int parent = _fd(r.parent);
    const int fd = ::openat(parent, r.name.constData(), kDirFlags);
    struct stat st {};
    // The name alone proves nothing, as another folder may have taken it. Only the recorded device
    // and inode show that this is the same one.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != r.dev || st.st_ino != r.ino) {
        if (fd >= 0) ::close(fd);
        // A link the user made in place of a kind's folder is followed, as when it was found.
        if (!r.made && r.parent == 0) {
            struct stat link {};
            const int followed = ::openat(parent, r.name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (followed >= 0 && ::fstatat(parent, r.name.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode) && link.st_uid == ::geteuid() && ::fstat(followed, &st) == 0 &&
                st.st_dev == r.dev && st.st_ino == r.ino) {
                if (_open.size() >= kOpenFolders) _closeCache();
                _open[folder] = followed;
                return followed;
            }
            if (followed >= 0) ::close(followed);
        }
        _refuse(folder);
    }
    // Emptied before the new descriptor goes in, so the one returned is not closed with the rest.
    if (_open.size() >= kOpenFolders) _closeCache();
    _open[folder] = fd;
    return fd;
}

// Walks from the folder up to the root and checks that each name still leads to the recorded
// folder. A cached descriptor keeps working after its folder was moved or renamed, so _fd alone
// would let files be saved somewhere the user no longer expects. Called shortly before a file gets
// its name.
void ReceiveStore::_checkChain(Folder folder) {
    for (Folder f = folder; f > 0; f = _folders[size_t(f)].parent) {
        const Record &r = _folders[size_t(f)];
        struct stat st {};
        const int parent = _fd(r.parent);
        const bool same = ::fstatat(parent, r.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == r.dev &&
                          st.st_ino == r.ino;
        if (same) continue;
        // The user's own link in place of a kind's folder, as _fd allows it.
        struct stat target {};
        // When the name is gone st is still zeroed, so S_ISLNK is false and the folder is refused.
        if (!r.made && r.parent == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
            ::fstatat(parent, r.name.constData(), &target, 0) == 0 && target.st_dev == r.dev && target.st_ino == r.ino)
            continue;
        // What was held open is no longer there under its name: let go of it.
        if (auto it = _open.find(f); it != _open.end()) {
            ::close(it->second);
            _open.erase(it);
        }
        _refuse(f);
    }
}

ReceiveStore::Folder ReceiveStore::_child(Folder parent, const QString &name, bool local) {
    // A local folder (a kind's) may be there already, and may be the user's own link at the top;
    // below a top folder made here only this batch's own folders are used.
    const bool mayExist = local, followOwnLink = local && parent == 0;
    const QByteArray native = QFile::encodeName(name);
    // Two files of the same folder get the same Folder here, without another mkdirat, which would
    // fail with EEXIST for a sent folder.
    if (auto it = _children.find({parent, native}); it != _children.end()) return it->second;
    const int parentFd = _fd(parent);
    const QString path = _folders[size_t(parent)].path + QLatin1Char('/') + name;
    bool made = ::mkdirat(parentFd, native.constData(), 0777) == 0;
    if (!made && (errno != EEXIST || !mayExist)) storage::throwErrno("Cannot create directory", path, errno);
    if (made) {
        // Recorded before anything else can fail, so that the clean-up finds it.
        _folders.push_back({parent, native, 0, 0, true, !local, path});
        ++_madeCount;
        _toSync.insert(parent);
    }
    int fd = ::openat(parentFd, native.constData(), kDirFlags);
    // A link and a plain file can both end in these errors, so the entry itself is examined. Only
    // a link owned by this user is followed; otherwise errno is set to ELOOP, which leads to the
    // refusal below.
    if (fd < 0 && !made && followOwnLink && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat link {};
        if (::fstatat(parentFd, native.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
            link.st_uid == ::geteuid())
            fd = ::openat(parentFd, native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        else
            errno = ELOOP;
    }
    if (fd < 0) {
        const int err = errno;
        // Device and inode 0 mark a folder that was made but never opened. removeEmptyMade sees
        // the zero inode and skips the identity check.
        if (made) _folders.back().dev = 0, _folders.back().ino = 0;
        if (err == ELOOP || err == ENOTDIR)
            throw StoreRefusal(
                ("The folder " + path + " is not a folder Zuvo may save in (a link, or a file).").toStdString(),
                "a folder is in the way");
        storage::throwErrno("Cannot open directory", path, err);
    }
    struct stat st {};
    ::fstat(fd, &st);
    // A folder found rather than made is neither marked made nor removable, so the clean-up leaves
    // it alone even when it is empty.
    if (!made)
        _folders.push_back({parent, native, st.st_dev, st.st_ino, false, false, path});
    else
        _folders.back().dev = st.st_dev, _folders.back().ino = st.st_ino;
    const Folder folder = Folder(_folders.size() - 1);
    _children[{parent, native}] = folder;
    if (_open.size() >= kOpenFolders) _closeCache();
    _open[folder] = fd;
    return folder;
}

ReceiveStore::Folder ReceiveStore::_makeFreeTop(const QString &sent) {
    // A received folder never becomes a hidden one in the receive folder (.ssh, .config).
    const QString name = sent.startsWith(QLatin1Char('.')) ? QLatin1Char('_') + sent.mid(1) : sent;
    for (int n = 0; n < 10'000; ++n) {
        // The number goes after the whole name, with no extension split off: "v1.2" becomes "v1.2
        // (1)". mkdirat both tests and claims the name, so no one can take it in between.
        const QString candidateName = n == 0 ? name : name + QStringLiteral(" (%1)").arg(n);
        const QByteArray native = QFile::encodeName(candidateName);
        if (::mkdirat(_rootFd, native.constData(), 0777) != 0) {
            if (errno == EEXIST) continue;
            storage::throwErrno("Cannot create directory", _folders[0].path + QLatin1Char('/') + candidateName, errno);
        }
        // Made here, so only ever this one: opened as it is.
        _folders.push_back({0, native, 0, 0, true, true, _folders[0].path + QLatin1Char('/') + candidateName});
        ++_madeCount;
        _toSync.insert(0);
        const Folder folder = Folder(_folders.size() - 1);
        const int fd = ::openat(_rootFd, native.constData(), kDirFlags);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            storage::throwErrno("Cannot open directory", _folders.back().path, err);
        }
        _folders.back().dev = st.st_dev;
        _folders.back().ino = st.st_ino;
        // Entered under the name actually made, while sentFolder keeps the sent name in _tops.
        _children[{0, native}] = folder;
        if (_open.size() >= kOpenFolders) _closeCache();
        _open[folder] = fd;
        return folder;
    }
    throw osError(EEXIST, QStringLiteral("no free name for ") + name);
}

// Maps a sent path such as "Trip/Day1" to a folder of this batch. If "Trip" is taken, the first
// call makes "Trip (1)" and _tops remembers it under "Trip", so later files of "Trip/..." land in
// the same place and not in "Trip (2)".
ReceiveStore::Folder ReceiveStore::sentFolder(const QString &folder) {
    const QStringList parts = folder.split(QLatin1Char('/'));
    Folder f;
    if (auto it = _tops.find(parts.front()); it != _tops.end()) {
        f = it->second;
    } else {
        f = _makeFreeTop(parts.front());
        _tops[parts.front()] = f;
    }
    // Below a top made here, anything already there was put there by someone else meanwhile,
    // or by this batch: only this batch's own folders are used again.
    for (qsizetype i = 1; i < parts.size(); ++i) f = _child(f, parts[i], false);
    return f;
}

// Unlike a sent folder, this one is reused when it already exists, and it is not removed by the
// clean-up even if it was made here.
ReceiveStore::Folder ReceiveStore::localFolder(const QString &name) { return _child(0, name, true); }

// The file has no name, so it disappears by itself if it is closed before nameUnnamed links it.
// The caller owns the descriptor; a negative result leaves the reason in errno, for instance on a
// file system without O_TMPFILE.
int ReceiveStore::openUnnamed(Folder folder) {
    return ::openat(_fd(folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// Offers candidates to take until one is claimed. take returns true when it claimed the name,
// false when the name is in use, and throws on any other error, which ends the search.
QString ReceiveStore::_takeFreeName(Folder folder, const QString &name,
                                    const std::function<bool(const QByteArray &)> &take) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int n = 0; n < kCandidates; ++n) {
        const QByteArray c = candidate(name, n, now);
        if (take(c)) {
            _toSync.insert(folder);
            return _folders[size_t(folder)].path + QLatin1Char('/') + QFile::decodeName(c);
        }
    }
    throw osError(EEXIST, QStringLiteral("no free name for ") + name + QStringLiteral(" in ") + pathOf(folder));
}

// Sets the date, checks the folder chain, then links the open file under the first free name. The
// date comes first so that the file appears complete under its name. The descriptor stays open and
// remains the caller's.
QString ReceiveStore::nameUnnamed(int fd, Folder folder, const QString &name, std::optional<qint64> modifiedMillis) {
    setTimes(fd, modifiedMillis);
    _checkChain(folder);
    const int dir = _fd(folder);
    const QByteArray self = QFile::encodeName(storage::openFilePath(fd));
    return _takeFreeName(folder, name, [&](const QByteArray &c) {
        // AT_SYMLINK_FOLLOW links the open file itself when the path given for it is a symbolic
        // link, rather than that link. linkat fails with EEXIST on a used name, so nothing is
        // overwritten.
        if (::linkat(AT_FDCWD, self.constData(), dir, c.constData(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) return false;
        throw osError(errno, QStringLiteral("cannot save file as ") + pathOf(folder) + QLatin1Char('/') +
                                 QFile::decodeName(c));
    });
}

// Tries a plain rename first, and only when the folder is on another file system copies the file,
// names the copy and removes the source. If the copy or its naming fails, the source file stays
// where it was.
QCoro::Task<QString> ReceiveStore::moveIn(QString file, Folder folder, QString name,
                                          std::optional<qint64> modifiedMillis) {
    const QByteArray from = QFile::encodeName(file);
    // The date first, while the file is still ours alone (in the private partial folder).
    if (timespec times[2]; timesOf(modifiedMillis, times))
        (void)::utimensat(AT_FDCWD, from.constData(), times, AT_SYMLINK_NOFOLLOW);
    _checkChain(folder);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    bool crossVolume = false;
    for (int n = 0; n < kCandidates; ++n) {
        const QByteArray c = candidate(name, n, now);
        try {
            co_await _rename(AT_FDCWD, from, _fd(folder), c);
            _toSync.insert(folder);
            co_return pathOf(folder) + QLatin1Char('/') + QFile::decodeName(c);
        } catch (const std::system_error &e) {
            // A used name leads to the next candidate and EXDEV to the copy below; anything else
            // goes to the caller.
            if (e.code().value() == EEXIST) continue;
            if (e.code().value() != EXDEV) throw;
            crossVolume = true;
        }
        break;
    }
    // Reached without EXDEV only when every candidate was already in use.
    if (!crossVolume)
        throw osError(EEXIST, QStringLiteral("no free name for ") + name + QStringLiteral(" in ") + pathOf(folder));

    // Another file system: the copy is whole and on disk before it has a name.
    const int source = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) storage::throwErrno("Cannot open file", file, errno);
    int target = openUnnamed(folder);
    QByteArray hidden; // where the file system has no unnamed files
    if (target < 0) {
        // The number rises with each try because O_EXCL refuses a name that exists. Errors other
        // than EEXIST would not change with the name, so they end the loop.
        for (int n = 0; target < 0 && n < 100; ++n) {
            hidden = QFile::encodeName(QStringLiteral(".zuvo-") + QString::number(now + n) + QStringLiteral(".part"));
            target =
                ::openat(_fd(folder), hidden.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (target < 0 && errno != EEXIST) break;
        }
        if (target < 0) {
            // Kept before close, which may change errno.
            const int err = errno;
            ::close(source);
            storage::throwErrno("Cannot create file", pathOf(folder), err);
        }
    }
    // Failures are held back until both descriptors are closed and the hidden file is gone, then
    // thrown again at the end.
    std::exception_ptr failure;
    try {
        // The descriptors are captured by number, so both must stay open until the awaited work is
        // done.
        std::function<void()> work = [source, target, file] { copyAndSync(source, target, file); };
        co_await runOffLoop(std::move(work));
        // Set after the copy, because writing to the file would change its modification time
        // again.
        setTimes(target, modifiedMillis);
    } catch (...) {
        failure = std::current_exception();
    }
    ::close(source);
    QString saved;
    if (!failure) {
        try {
            if (hidden.isEmpty()) {
                saved = nameUnnamed(target, folder, name, modifiedMillis);
            } else {
                // Checked a second time, since the folder may have been replaced while a long copy
                // ran.
                _checkChain(folder);
                const int dir = _fd(folder);
                saved = _takeFreeName(folder, name, [&](const QByteArray &c) {
                    // Both names are in the same folder, so this cannot fail for crossing file
                    // systems. Where the flag is unsupported, a hard link claims the name and the
                    // hidden one is then removed.
                    if (::renameat2(dir, hidden.constData(), dir, c.constData(), RENAME_NOREPLACE) == 0) return true;
                    if (errno == EEXIST) return false;
                    if (errno == EINVAL || errno == ENOSYS) {
                        if (::linkat(dir, hidden.constData(), dir, c.constData(), 0) == 0) {
                            ::unlinkat(dir, hidden.constData(), 0);
                            return true;
                        }
                        if (errno == EEXIST) return false;
                    }
                    throw osError(errno, QStringLiteral("cannot save file as ") + pathOf(folder) + QLatin1Char('/') +
                                             QFile::decodeName(c));
                });
                // The hidden name is used up, so the clean-up below must not look for it.
                hidden.clear();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!hidden.isEmpty()) ::unlinkat(_fd(folder), hidden.constData(), 0);
    ::close(target);
    if (failure) std::rethrow_exception(failure);
    QFile::remove(file); // saved; a leftover would only take space
    co_return saved;
}

QCoro::Task<void> ReceiveStore::syncNames() {
    std::vector<int> fds;
    // The set is emptied as it is taken, so folders that gain names while the sync is running are
    // kept for the next call.
    for (const Folder f : std::exchange(_toSync, {})) {
        // Duplicated because the cache may close its own descriptor while the work is still
        // running. The work owns the duplicates and closes them.
        const int fd = ::fcntl(_fd(f), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            const int err = errno;
            for (const int d : fds) ::close(d);
            storage::throwErrno("Cannot open directory", pathOf(f), err);
        }
        fds.push_back(fd);
    }
    if (fds.empty()) co_return;
    auto paths = std::make_shared<std::vector<QString>>();
    std::function<void()> work = [fds] {
        int error = 0;
        for (const int fd : fds) {
            // A failure does not stop the loop: the other folders are still synced and every
            // duplicate is closed, and the first error is the one reported.
            if (::fsync(fd) != 0 && !error) error = errno;
            ::close(fd);
        }
        if (error) storage::throwErrno("Sync failed", QStringLiteral("a folder of the batch"), error);
    };
    co_await runOffLoop(std::move(work));
}

// Clears up the folders made for sent paths that hold nothing. With "Trip" as record 1 and
// "Trip/Day1" as record 2, the second goes first, which leaves "Trip" empty so that it can go too.
// The work uses _folders and _open directly, so the store must be left alone until this completes.
QCoro::Task<void> ReceiveStore::removeEmptyMade() {
    if (_madeCount == 0) co_return;
    // Each is removed only if it is still the one made: a parent is reached through the chain
    // checked as for naming.
    // Folders are recorded as they are made, each after its parent: backwards is deepest first.
    std::function<void()> work = [this] {
        for (Folder f = Folder(_folders.size()) - 1; f > 0; --f) {
            const Record &r = _folders[size_t(f)];
            // Skips folders that were found and kinds' folders, including those made here.
            if (!r.removable) continue;
            // Closed first, so that the cache keeps no descriptor of a removed folder.
            if (auto it = _open.find(f); it != _open.end()) {
                ::close(it->second);
                _open.erase(it);
            }
            int parent = -1;
            try {
                parent = _fd(r.parent);
            } catch (...) {
                continue; // its parent is no longer what was made
            }
            // One made here but never opened is removed only if it is an empty folder still.
            struct stat st {};
            // A folder that was moved away or replaced is left alone. AT_REMOVEDIR removes only an
            // empty directory, so one that holds files stays as it is.
            if (::fstatat(parent, r.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                (r.ino != 0 && (st.st_dev != r.dev || st.st_ino != r.ino)))
                continue;
            (void)::unlinkat(parent, r.name.constData(), AT_REMOVEDIR);
        }
    };
    co_await runOffLoop(std::move(work));
}

} // namespace zuvo::platform
