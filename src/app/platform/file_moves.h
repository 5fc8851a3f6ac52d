#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>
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

// folder/name, then folder/stem (1)ext ... stem (999)ext (ext: from the last "."): the first
// that `taken` does not claim; none when all are.
template <typename Taken>
std::optional<QString> firstFreeName(const QString &folder, const QString &name, Taken &&taken) {
    const QString base = folder + QLatin1Char('/');
    if (!taken(base + name)) return base + name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    for (int n = 1; n <= 999; ++n) {
        const QString candidate = base + stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

} // namespace zuvo::platform
