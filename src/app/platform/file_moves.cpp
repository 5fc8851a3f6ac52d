#include "app/platform/file_moves.h"

#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace zuvo::platform {

QByteArray nativePath(const QString &path) { return QFile::encodeName(path); }

std::system_error osError(int code, const QString &what) {
    return std::system_error(code, std::generic_category(), what.toStdString());
}

QCoro::Task<void> renameFile(const QString &from, const QString &to, const QString &what) {
    if (::rename(nativePath(from).constData(), nativePath(to).constData()) != 0) throw osError(errno, what + to);
    co_return;
}

QCoro::Task<void> copyOffLoop(const QString &from, const QString &to, bool overwrite) {
    OneShot<std::exception_ptr> finished;
    const std::filesystem::path source(nativePath(from).toStdString()), target(nativePath(to).toStdString());
    QThreadPool::globalInstance()->start([source, target, overwrite, finished] {
        std::exception_ptr error;
        try {
            std::filesystem::copy_file(source, target,
                                       overwrite ? std::filesystem::copy_options::overwrite_existing
                                                 : std::filesystem::copy_options::none);
        } catch (const std::filesystem::filesystem_error &e) {
            // Only a copy we began is ours to remove.
            if (overwrite || e.code() != std::errc::file_exists) {
                std::error_code ignored;
                std::filesystem::remove(target, ignored);
            }
            error = std::current_exception();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [finished, error]() mutable { finished.complete(error); },
            Qt::QueuedConnection);
    });
    if (std::exception_ptr error = co_await finished) std::rethrow_exception(error);
}

void setModifiedMillis(const QString &path, qint64 millis) {
    // Beyond +-8.64e15 ms no date exists; such a value is ignored.
    constexpr qint64 kMaxDateMillis = 8'640'000'000'000'000;
    if (millis > kMaxDateMillis || millis < -kMaxDateMillis) return;
    qint64 seconds = millis / 1000, rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long(rest * 1'000'000)}};
    (void)::utimensat(AT_FDCWD, nativePath(path).constData(), times, 0);
}

} // namespace zuvo::platform
