/*
 * Puts finished files under their final names, on the same volume by rename or link and across
 * volumes by copy. moveIntoPlace walks a list of candidate names and hands each to takeName, which
 * tries the supplied rename and turns to copyOffLoop when the two paths lie on different volumes.
 * A name counts as occupied through the error of the attempt itself, so no earlier existence check
 * can go stale. Renames and links run on the calling thread, while copies and folder syncs go
 * through runOffLoop. The time stamp and the folder sync follow once the name is held.
 */
#include "app/platform/file_moves.h"

#include "protocol/errors.h"
#include "protocol/off_loop.h"
#include "protocol/one_shot.h"
#include "protocol/partial_storage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zuvo::platform {

QByteArray nativePath(const QString &path) { return QFile::encodeName(path); }

// The generic category keeps the plain errno number in code().value(), which takeName compares
// with EEXIST and EXDEV.
std::system_error osError(int code, const QString &what) {
    return std::system_error(code, std::generic_category(), what.toStdString());
}

QCoro::Task<void> renameFile(const QString &from, const QString &to, const QString &what) {
    // rename(2) replaces an existing file at `to` in one step; renameNoReplace is for names that
    // must not be taken over.
    if (::rename(nativePath(from).constData(), nativePath(to).constData()) != 0) throw osError(errno, what + to);
    co_return;
}

QCoro::Task<void> copyOffLoop(const QString &from, const QString &to, bool overwrite) {
    // The reference parameters are read here, before the first suspension, and the closure gets
    // its own copies because it runs on another thread.
    const std::filesystem::path source(nativePath(from).toStdString()), target(nativePath(to).toStdString());
    // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
    std::function<void()> work = [source, target, overwrite] {
        try {
            std::filesystem::copy_file(source, target,
                                       overwrite ? std::filesystem::copy_options::overwrite_existing
                                                 : std::filesystem::copy_options::none);
            // The copy's bytes reach the disk before its name counts.
            const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fdatasync(fd) != 0) {
                // Saved before close, which may overwrite errno.
                const int err = errno;
                if (fd >= 0) ::close(fd);
                throw std::filesystem::filesystem_error("cannot sync", target,
                                                        std::error_code(err, std::generic_category()));
            }
            ::close(fd);
        } catch (const std::filesystem::filesystem_error &e) {
            // Only a copy we began is ours to remove.
            if (overwrite || e.code() != std::errc::file_exists) {
                // With an error_code the removal reports failure without throwing, so the rethrow
                // below still carries the copy's own error.
                std::error_code ignored;
                std::filesystem::remove(target, ignored);
            }
            throw;
        }
    };
    co_await runOffLoop(std::move(work));
}

QCoro::Task<void> renameNoReplace(const QString &from, const QString &to) {
    const QByteArray a = nativePath(from), b = nativePath(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0) co_return;
    // EINVAL comes from a file system that lacks the flag and ENOSYS from a kernel that lacks the
    // call; EEXIST and EXDEV must reach takeName, which acts on them.
    if (errno != EINVAL && errno != ENOSYS) throw osError(errno, QStringLiteral("cannot move file to ") + to);
    // A file system without the flag: a hard link claims the name just as atomically.
    if (::link(a.constData(), b.constData()) != 0) throw osError(errno, QStringLiteral("cannot move file to ") + to);
    ::unlink(a.constData());
}

QCoro::Task<void> linkNoReplace(const QString &from, const QString &to) {
    // AT_SYMLINK_FOLLOW makes the new name point at the open file behind the /proc/self/fd entry,
    // not at that symbolic link.
    if (::linkat(AT_FDCWD, nativePath(from).constData(), AT_FDCWD, nativePath(to).constData(), AT_SYMLINK_FOLLOW) != 0)
        throw osError(errno, QStringLiteral("cannot save file as ") + to);
    co_return;
}

QCoro::Task<void> syncFolder(QString folder) {
    // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
    std::function<void()> work = [folder] { storage::syncFolderNow(folder); };
    co_await runOffLoop(std::move(work));
}

namespace {

// Yields whether candidate was free and now holds the file.
QCoro::Task<bool> takeName(QString file, QString candidate, NoReplaceRename rename) {
    // Carries the decision out of the handler, since C++ allows no co_await inside a catch block.
    bool crossVolume = false;
    try {
        co_await rename(file, candidate);
        co_return true;
    } catch (const std::system_error &e) {
        if (e.code().value() == EEXIST) co_return false;
        if (e.code().value() != EXDEV) throw;
        crossVolume = true;
    }
    if (crossVolume) {
        try {
            co_await copyOffLoop(file, candidate, false);
        } catch (const std::filesystem::filesystem_error &e) {
            // Another file took the name before the copy began: the same answer as EEXIST from a
            // rename, so the caller tries its next name.
            if (e.code() == std::errc::file_exists) co_return false;
            throw;
        }
        QFile::remove(file); // the file is saved; a leftover only takes space
    }
    co_return true;
}

} // namespace

QCoro::Task<QString> moveIntoPlace(QString file, QString folder, QString name, std::optional<qint64> modifiedMillis,
                                   NoReplaceRename rename, bool syncName) {
    std::optional<QString> saved;
    // n = 0 is the plain name, so up to 1000 names are tried: for "a.tar.gz" first that, then
    // "a.tar (1).gz", "a.tar (2).gz" and so on.
    for (int n = 0; !saved && n <= kNumberedNames; ++n) {
        const QString candidate = numberedName(folder, name, n);
        if (co_await takeName(file, candidate, rename)) saved = candidate;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (qint64 millis = now; !saved && millis < now + 1000; ++millis) {
        const QString candidate = folder + QLatin1Char('/') + name + QLatin1Char('.') + QString::number(millis);
        if (co_await takeName(file, candidate, rename)) saved = candidate;
    }
    if (!saved) throw osError(EEXIST, QStringLiteral("no free name for ") + name + QStringLiteral(" in ") + folder);

    // Set after the move, because a copy across volumes creates a new file with a fresh time.
    if (modifiedMillis) setModifiedMillis(*saved, *modifiedMillis);
    // If this throws, the file already stands under its new name.
    if (syncName) co_await syncFolder(folder);
    co_return *saved;
}

void setModifiedMillis(const QString &path, qint64 millis) {
    // Beyond +-8.64e15 ms no date exists; such a value is ignored.
    constexpr qint64 kMaxDateMillis = 8'640'000'000'000'000;
    if (millis > kMaxDateMillis || millis < -kMaxDateMillis) return;
    // Division rounds toward zero, but the nanoseconds must not be negative. For -1500 ms it gives
    // -1 and -500, adjusted to -2 s and 500 ms, which is the same instant.
    qint64 seconds = millis / 1000, rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    // UTIME_OMIT leaves the access time alone; rest is at most 999, so the nanoseconds stay below
    // one second.
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long(rest * 1'000'000)}};
    (void)::utimensat(AT_FDCWD, nativePath(path).constData(), times, 0);
}

} // namespace zuvo::platform
