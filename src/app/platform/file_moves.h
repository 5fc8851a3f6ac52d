#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>
#include <functional>
#include <optional>
#include <system_error>

namespace zuvo::platform {

QByteArray nativePath(const QString &path);
std::system_error osError(int code, const QString &what);

// rename(2); throws std::system_error with the OS error code (EXDEV across volumes).
QCoro::Task<void> renameFile(const QString &from, const QString &to, const QString &what);

// Copies on a pool thread so that the event loop keeps running (a copy of gigabytes must not
// stall every connection). A copy that fails part-way is removed, unless the failure is that
// the target exists and overwrite is off, in which case the existing file is left alone.
QCoro::Task<void> copyOffLoop(const QString &from, const QString &to, bool overwrite);

// Sets the modification time (milliseconds since the epoch), leaving the access time;
// failures and out-of-range values leave the file as it is.
void setModifiedMillis(const QString &path, qint64 millis);

// rename(2) that never replaces: fails with EEXIST when `to` exists (renameat2 with
// RENAME_NOREPLACE, else link and unlink); throws std::system_error with the OS error code.
QCoro::Task<void> renameNoReplace(const QString &from, const QString &to);
using NoReplaceRename = std::function<QCoro::Task<void>(const QString &from, const QString &to)>;
// Names an open file that has none (from: its /proc/self/fd path); fails with EEXIST when `to`
// exists, like renameNoReplace.
QCoro::Task<void> linkNoReplace(const QString &from, const QString &to);

// Moves a finished file into folder under name, or the first free of "stem (1)ext" .. "stem
// (999)ext", then name + "." + milliseconds: each candidate is taken in one step (a rename,
// or across volumes a copy, that refuses an existing entry), so nothing is ever replaced, not
// even a file created meanwhile. Gives it modifiedMillis when set and yields the final path.
// With syncName, syncs the folder so that the name survives a power cut (the caller has synced
// the data); a caller saving many files may sync their folders once at the end instead.
QCoro::Task<QString> moveIntoPlace(QString file, QString folder, QString name, std::optional<qint64> modifiedMillis,
                                   NoReplaceRename rename = renameNoReplace, bool syncName = true);

// fsync of a folder, off the event loop; throws FileSystemException.
QCoro::Task<void> syncFolder(QString folder);

inline constexpr int kNumberedNames = 999;

// n = 0: folder/name; 1..999: folder/stem (n)ext (ext: from the last ".").
inline QString numberedName(const QString &folder, const QString &name, int n) {
    if (n == 0) return folder + QLatin1Char('/') + name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    return folder + QLatin1Char('/') + stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
}

} // namespace zuvo::platform
