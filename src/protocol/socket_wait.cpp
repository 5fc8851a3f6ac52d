/*
 * Lets coroutines wait on Qt sockets with a bound on time. Connecting and the watchdog both race a
 * precise timer against the socket's signals and defer the outcome or the abort to the event loop,
 * because resuming a task may destroy the objects whose signal is running. SocketActivity, by
 * contrast, resumes its task directly inside the signal.
 */
#include "protocol/socket_wait.h"

#include "protocol/errors.h"
#include "protocol/limits.h"
#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zuvo {

void SocketActivity::await_suspend(std::coroutine_handle<> h) {
    // Shared by the four handlers, so the task is resumed once whichever signal comes first.
    auto fired = std::make_shared<bool>(false);
    auto wake = [this, h, fired] {
        if (*fired) return;
        *fired = true;
        // All connections go before the resume, since the resumed task may destroy this object;
        // nothing here is touched afterwards.
        for (auto &c : _connections) QObject::disconnect(c);
        h.resume();
    };
    _connections.push_back(QObject::connect(_socket, &QIODevice::bytesWritten, _socket, wake));
    _connections.push_back(QObject::connect(_socket, &QAbstractSocket::errorOccurred, _socket, wake));
    _connections.push_back(QObject::connect(_socket, &QAbstractSocket::stateChanged, _socket, wake));
    // Without this, a socket deleted during the wait would leave the task suspended for good.
    _connections.push_back(QObject::connect(_socket, &QObject::destroyed, _socket, wake));
}

namespace {
enum class ConnectOutcome { connected, failed, timedOut };

// Hands the outcome to the waiting task from the event loop, never from inside a socket's signal.
void settleLater(OneShot<ConnectOutcome> outcome, ConnectOutcome value) {
    // Queued on the application object, so it needs a running event loop but not the socket. The
    // outcome is captured by value and does not depend on the signal handler's lifetime.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [outcome, value]() mutable { outcome.complete(value); }, Qt::QueuedConnection);
}
} // namespace

QCoro::Task<void> connectWithin(QTcpSocket *socket, QString host, quint16 port, std::chrono::milliseconds limit) {
    OneShot<ConnectOutcome> outcome;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
    QObject::connect(&timer, &QTimer::timeout, [outcome] { settleLater(outcome, ConnectOutcome::timedOut); });
    const auto onConnected = QObject::connect(socket, &QAbstractSocket::connected,
                                              [outcome] { settleLater(outcome, ConnectOutcome::connected); });
    const auto onError = QObject::connect(socket, &QAbstractSocket::errorOccurred,
                                          [outcome] { settleLater(outcome, ConnectOutcome::failed); });
    // An abort while connecting reports no error, only the state.
    const auto onState =
        QObject::connect(socket, &QAbstractSocket::stateChanged, [outcome](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState) settleLater(outcome, ConnectOutcome::failed);
        });
    timer.start(limit);
    // Started only after the handlers and the timer are in place, so a failure reported at once is
    // not missed.
    socket->connectToHost(host, port);
    const ConnectOutcome result = co_await outcome;
    // The socket outlives this call, and handlers left on it would keep reacting to its later
    // errors and state changes.
    QObject::disconnect(onConnected);
    QObject::disconnect(onError);
    QObject::disconnect(onState);
    // The outcome arrives through the queue, and the connection may have dropped in the meantime,
    // so the state is checked again.
    if (result == ConnectOutcome::connected && socket->state() == QAbstractSocket::ConnectedState) co_return;
    const QString text =
        result == ConnectOutcome::timedOut ? QStringLiteral("Connection timed out") : socket->errorString();
    // After a timeout the attempt is still running; aborting keeps it from succeeding after the
    // caller was told it failed.
    socket->abort();
    throw SocketException(text.toStdString());
}

void LaterDelete::operator()(QAbstractSocket *socket) const {
    if (!socket) return;
    // The connection ends now; only the deletion of the object waits for the event loop.
    socket->abort();
    socket->deleteLater();
}

// Call it once the socket has a descriptor; before that it does nothing. A silent peer is given up
// after about idle + interval * probes seconds.
void enableKeepAlive(QAbstractSocket *socket) {
    const auto fd = socket->socketDescriptor();
    if (fd < 0) return;
    const int on = 1, idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
    ::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

Watchdog::Watchdog(QAbstractSocket *socket) : _socket(socket), _timer(std::make_unique<QTimer>()) {
    _timer->setSingleShot(true);
    _timer->setTimerType(Qt::PreciseTimer); // never before the limit, short ones included
    QObject::connect(_timer.get(), &QTimer::timeout, _timer.get(), [this] {
        _fired = true;
        // Aborting here would resume the waiting task inside this timer's signal; the task may
        // then destroy this watchdog and its timer. The socket's own queue is safe.
        if (QAbstractSocket *s = _socket.data())
            QMetaObject::invokeMethod(
                s, [s] { s->abort(); }, Qt::QueuedConnection);
    });
    // Without a socket the timer still works and fired() still turns true; there is just nothing
    // to abort.
    if (!socket) return;
    auto progress = [this] {
        // Only a running idle limit starts again: with 30 s and a byte at 20 s, it fires at 50 s
        // at the earliest. A deadline, or a timer already stopped, is left alone.
        if (_idle && _timer->isActive()) _timer->start(_limit);
    };
    _connections.push_back(QObject::connect(socket, &QIODevice::readyRead, _timer.get(), progress));
    _connections.push_back(QObject::connect(socket, &QIODevice::bytesWritten, _timer.get(), progress));
}

Watchdog::~Watchdog() {
    // The handlers capture this, so they are cut off before the members go.
    for (auto &c : _connections) QObject::disconnect(c);
}

void Watchdog::_arm(std::chrono::milliseconds limit, bool idle) {
    // Once fired, it cannot be armed again, so fired() stays true and the limit in the timeout
    // text remains the one that ran out.
    if (_fired) return;
    _limit = limit;
    _idle = idle;
    _timer->start(limit);
}

// Stops the time only: fired() keeps its value, and an abort already queued still runs.
void Watchdog::disarm() { _timer->stop(); }

std::string Watchdog::limitText() const {
    // 5000 gives "5 s", 1500 gives "1500 ms".
    const auto ms = _limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace zuvo
