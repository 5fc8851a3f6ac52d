#pragma once

#include "protocol/identity.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

// ASSERT_* cannot return from a coroutine: this fails the test and ends the coroutine.
#define CO_ASSERT_TRUE(cond)                                                                                           \
    if (!(cond)) {                                                                                                     \
        ADD_FAILURE() << "expected: " #cond;                                                                           \
        co_return;                                                                                                     \
    }

// Readable failures: QStrings print as their text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace zuvo::test {

// Runs a task on the event loop to its end, under a hard time limit: a blocked loop aborts
// the whole test program rather than hang it.
template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QEventLoop loop;
    bool finished = false;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    std::exception_ptr error;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                value.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!finished) {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            std::fprintf(stderr, "test task exceeded its time limit of %lld ms\n", (long long)limit.count());
            std::abort();
        });
        watchdog.start(limit);
        loop.exec();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Runs the event loop until done() holds; past the limit the test fails and false comes back.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(30),
             const char *what = "condition");

// The same inside a coroutine: yields to the event loop until done() holds; past the limit it
// throws, naming what it waited for. done() captures by reference: under this GCC an owning
// capture (a shared_ptr) was seen released twice.
QCoro::Task<void> until(std::function<bool()> done, const char *what,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs what is already queued (posted events, zero-length timers, deferred deletes) and
// waits for nothing else.
void settle();

// For what must not happen: runs the event loop for the whole window and fails if
// happened() turns true in it. The window is the only fixed wait in these tests; keep it short.
bool expectStaysFalse(const std::function<bool()> &happened, std::chrono::milliseconds window, const char *what);
// The same inside a coroutine (a silent peer, an operation that must wait its turn): yields to
// the event loop for the whole window; false, and a failure, if happened() turned true.
QCoro::Task<bool> staysFalse(std::function<bool()> happened, const char *what, std::chrono::milliseconds window);

// The file's bytes, its parent folders made first; throws if it cannot be written.
QString writeFile(const QString &path, const QByteArray &bytes);
// The file's bytes, or "<missing PATH>".
QByteArray readFile(const QString &path);
// The names in a folder, hidden ones included, sorted.
QStringList namesIn(const QString &folder);
// The permission bits of path itself, -1 when it is not there.
int modeOf(const QString &path);

// A connected TCP pair over loopback: (client, server side).
struct SocketPair {
    std::unique_ptr<QTcpServer> server;
    std::unique_ptr<QTcpSocket> client;
    std::unique_ptr<QTcpSocket> accepted;
};
SocketPair connectedPair();

// A fresh identity in its own temporary folder.
struct TempIdentity {
    std::unique_ptr<QTemporaryDir> dir;
    LocalIdentity identity;
};
TempIdentity makeIdentity(const QString &name = QStringLiteral("Test device"));

QByteArray fromHex(const char *hex);

} // namespace zuvo::test
