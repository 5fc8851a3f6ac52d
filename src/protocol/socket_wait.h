#pragma once

#include <QAbstractSocket>
#include <QMetaObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <vector>

class QTcpSocket;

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

// Connects, failing as soon as the socket reports an error or when the limit passes.
// Throws SocketException with the socket's error text ("Connection timed out" on the limit).
QCoro::Task<void> connectWithin(QTcpSocket *socket, QString host, quint16 port, std::chrono::milliseconds limit);

} // namespace zuvo
