#include "protocol/socket_wait.h"

#include "protocol/errors.h"
#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace zuvo {

void SocketActivity::await_suspend(std::coroutine_handle<> h) {
    auto fired = std::make_shared<bool>(false);
    auto wake = [this, h, fired] {
        if (*fired) return;
        *fired = true;
        for (auto &c : _connections) QObject::disconnect(c);
        h.resume();
    };
    _connections.push_back(QObject::connect(_socket, &QIODevice::bytesWritten, _socket, wake));
    _connections.push_back(QObject::connect(_socket, &QAbstractSocket::errorOccurred, _socket, wake));
    _connections.push_back(QObject::connect(_socket, &QAbstractSocket::stateChanged, _socket, wake));
    _connections.push_back(QObject::connect(_socket, &QObject::destroyed, _socket, wake));
}

namespace {
enum class ConnectOutcome { connected, failed, timedOut };

// Hands the outcome to the waiting task from the event loop, never from inside a socket's signal.
void settleLater(OneShot<ConnectOutcome> outcome, ConnectOutcome value) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [outcome, value]() mutable { outcome.complete(value); }, Qt::QueuedConnection);
}
} // namespace

QCoro::Task<void> connectWithin(QTcpSocket *socket, QString host, quint16 port, std::chrono::milliseconds limit) {
    OneShot<ConnectOutcome> outcome;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [outcome] { settleLater(outcome, ConnectOutcome::timedOut); });
    const auto onConnected =
        QObject::connect(socket, &QAbstractSocket::connected, [outcome] { settleLater(outcome, ConnectOutcome::connected); });
    const auto onError =
        QObject::connect(socket, &QAbstractSocket::errorOccurred, [outcome] { settleLater(outcome, ConnectOutcome::failed); });
    timer.start(limit);
    socket->connectToHost(host, port);
    const ConnectOutcome result = co_await outcome;
    QObject::disconnect(onConnected);
    QObject::disconnect(onError);
    if (result == ConnectOutcome::connected && socket->state() == QAbstractSocket::ConnectedState) co_return;
    const QString text = result == ConnectOutcome::timedOut ? QStringLiteral("Connection timed out") : socket->errorString();
    socket->abort();
    throw SocketException(text.toStdString());
}

} // namespace zuvo
