/*
 * Moves a blocking function to the global thread pool and carries its exception, if it throws one,
 * back to the application's event loop, where a shared OneShot completes.
 */
#include "protocol/off_loop.h"

#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace zuvo {

OneShot<std::exception_ptr> startOffLoop(std::function<void()> work) {
    OneShot<std::exception_ptr> finished;
    QThreadPool::globalInstance()->start([work = std::move(work), finished] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Queued to the application object, because OneShot has no lock: its waiters then resume
        // on that object's thread, not on the pool thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [finished, error]() mutable { finished.complete(error); },
            Qt::QueuedConnection);
    });
    return finished;
}

QCoro::Task<void> runOffLoop(std::function<void()> work) {
    const OneShot<std::exception_ptr> finished = startOffLoop(std::move(work));
    if (std::exception_ptr error = co_await finished) std::rethrow_exception(error);
}

} // namespace zuvo
