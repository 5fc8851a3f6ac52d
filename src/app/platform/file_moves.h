#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>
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

} // namespace zuvo::platform
