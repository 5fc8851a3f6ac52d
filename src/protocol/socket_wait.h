#pragma once

#include <QAbstractSocket>
#include <QMetaObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <QPointer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <vector>

class QTcpSocket;
class QTimer;

namespace zuvo {

// Resumes on the first of: bytes written, an error, a state change, or the socket's end.
// Await it as a named object: GCC 12 destroys some temporaries of a co_await twice.
class SocketActivity {
public:
    explicit SocketActivity(QAbstractSocket *socket) : _socket(socket) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}

private:
    QAbstractSocket *_socket;
    std::vector<QMetaObject::Connection> _connections;
};

// Connects, failing as soon as the socket reports an error or is aborted, or when the limit passes.
// Throws SocketException with the socket's error text ("Connection timed out" on the limit).
QCoro::Task<void> connectWithin(QTcpSocket *socket, QString host, quint16 port, std::chrono::milliseconds limit);

// Owns a socket and lets it go from the event loop: the socket may be the one whose signal is
// resuming the task that drops it, and deleting a QObject inside its own signal crashes.
struct LaterDelete {
    void operator()(QAbstractSocket *socket) const;
};
using OwnedSocket = std::unique_ptr<QTcpSocket, LaterDelete>;

// SO_KEEPALIVE with short probe times, so that a peer that vanishes without a word is noticed.
void enableKeepAlive(QAbstractSocket *socket);

// Drops a connection that keeps us waiting too long. Armed with a deadline, it fires once the
// time has passed; armed with an idle limit, every byte read or written starts the time again.
// Firing aborts the socket from the event loop, so that the waiting read or write fails.
class Watchdog {
public:
    explicit Watchdog(QAbstractSocket *socket);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void armDeadline(std::chrono::milliseconds limit) { _arm(limit, false); }
    void armIdle(std::chrono::milliseconds limit) { _arm(limit, true); }
    void disarm();

    bool fired() const { return _fired; }
    std::chrono::milliseconds limit() const { return _limit; }
    // "timed out after N s <what>"
    std::string timeoutText(const std::string &what) const { return "timed out after " + limitText() + " " + what; }
    // "N s", or "N ms" below whole seconds.
    std::string limitText() const;

private:
    void _arm(std::chrono::milliseconds limit, bool idle);

    QPointer<QAbstractSocket> _socket;
    std::unique_ptr<QTimer> _timer;
    std::vector<QMetaObject::Connection> _connections;
    std::chrono::milliseconds _limit{0};
    bool _idle = false;
    bool _fired = false;
};

} // namespace zuvo
