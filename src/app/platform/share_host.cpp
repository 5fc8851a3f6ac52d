/*
 * Makes one process per user the running instance and passes later starts to it. claim() competes
 * for a file lock: the winner listens on a local socket, while a loser sends its URL through
 * handOver() and waits for the answer. In the winner, the event loop takes each connection through
 * _onConnection(), which reads one line and answers it, then _onRequest(), which activates the
 * window and may start deliverPending(). Batches are removed from the pending store only after the
 * signal carrying them has returned.
 */
#include "app/platform/share_host.h"

#include "app/platform/private_folder.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo::platform {

namespace {

void log(const std::string &line) { std::cerr << "[share_host] " << line << std::endl; }

std::string errnoText() { return std::strerror(errno); }

// Closes its descriptor unless released.
struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
    int release() { return std::exchange(fd, -1); }
};

} // namespace

QString ShareHost::defaultSocketPath() {
    const RuntimeFolder runtime = runtimeFolder();
    for (const QString &refused : runtime.refused) log("runtime folder not used: " + refused.toStdString());
    return runtime.socketPath();
}

ShareHost::ShareHost(QString socketPath, PendingShares pending, QObject *parent)
    : QObject(parent), _socketPath(std::move(socketPath)), _pending(std::move(pending)) {}

ShareHost::~ShareHost() {
    if (_lockFd >= 0) ::close(_lockFd);
}

ShareHost::Claim ShareHost::claim(const QString &url, std::chrono::milliseconds limit) {
    // defaultSocketPath() can yield an empty path, which would otherwise put the lock at ".lock"
    // in the working directory.
    if (_socketPath.isEmpty()) {
        log("no private runtime folder for the socket and lock; set XDG_RUNTIME_DIR to a folder of your own "
            "with mode 0700");
        return Claim::failed;
    }
    QDir().mkpath(QFileInfo(_socketPath).absolutePath());
    // Who holds its flock is the instance; the lock goes with its holder's last descriptor, so
    // neither a crash nor a later process of the same id (another namespace's) can keep it.
    // The file itself stays: removing it would let two hold locks on two files.
    const QString lockPath = _socketPath + QStringLiteral(".lock");
    // O_NOFOLLOW makes a link at this path an error instead of locking its target. O_CLOEXEC keeps
    // the descriptor out of programs this process executes, which could otherwise hold the lock
    // after it exits.
    OwnedFd lock{::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0) {
        log("cannot take " + lockPath.toStdString() + ": " + errnoText());
        return Claim::failed;
    }
    struct stat st {};
    if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log("cannot take " + lockPath.toStdString() + ": not a regular file");
        return Claim::failed;
    }
    // An older version's was made 0644; its folder is private either way.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(lock.fd, 0600) != 0)
        log("cannot make " + lockPath.toStdString() + " private: " + errnoText());
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
            // Its pid, for people to read; nothing decides by it.
            const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
            // Truncating first matters when the new pid is shorter: "678\n" written over "12345\n"
            // would read "678\n5\n". A failure here is only logged, since the lock is already
            // held.
            if (::ftruncate(lock.fd, 0) != 0 || ::pwrite(lock.fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
                log("cannot note the pid in " + lockPath.toStdString() + ": " + errnoText());
            // Whatever socket is left there belongs to an instance that crashed.
            QLocalServer::removeServer(_socketPath);
            _server = new QLocalServer(this);
            // Has to be set before listen(), which creates the socket with these access rights.
            _server->setSocketOptions(QLocalServer::UserAccessOption);
            // On failure the guard still owns the descriptor, so returning closes it and frees the
            // lock for another start.
            if (!_server->listen(_socketPath)) {
                log("cannot listen on " + _socketPath.toStdString() + ": " + _server->errorString().toStdString());
                return Claim::failed;
            }
            connect(_server, &QLocalServer::newConnection, this, &ShareHost::_onConnection);
            if (_lockFd >= 0) ::close(_lockFd);
            // From here the object keeps the lock until its destructor; without release() the
            // guard would drop it on return.
            _lockFd = lock.release();
            return Claim::primary;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            log("cannot take " + lockPath.toStdString() + ": " + errnoText());
            return Claim::failed;
        }
        // The running instance may still be on its way to listening.
        if (handOver(_socketPath, url)) return Claim::handedOver;
        // Checked only between attempts, so a handOver() that sits out its own timeouts can carry
        // the wait past the limit.
        if (waited.elapsed() > limit.count()) {
            log("the running instance does not answer");
            return Claim::failed;
        }
        QThread::msleep(50);
    }
}

// The timeout applies to each wait separately, not to the whole exchange. An empty url is sent as
// a bare newline, which the other side takes as a plain start.
bool ShareHost::handOver(const QString &socketPath, const QString &url, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(url.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    QByteArray answer;
    // The answer may arrive in pieces, so reading goes on until a newline, 16 bytes, or a failed
    // wait. Only exactly "ok\n" counts as confirmation; a partial "ok" gives false.
    while (!answer.contains('\n') && answer.size() < 16) {
        if (!socket.waitForReadyRead(timeoutMs)) break;
        answer += socket.readAll();
    }
    return answer == "ok\n";
}

void ShareHost::start() {
    _pending.makePrivate();
    _pending.removeStale(QDateTime::currentMSecsSinceEpoch());
}

void ShareHost::deliverPending() {
    // A delivery asked for by a receiver of one runs after it, so no manifest goes out twice.
    if (_delivering) {
        _again = true;
        return;
    }
    // _again starts true to enter the loop and is cleared before each read. A nested call sets it
    // again, so the outer loop reads once more, after the delivered batches have been removed.
    _delivering = true;
    _again = true;
    while (_again) {
        _again = false;
        std::vector<PendingShares::Batch> batches;
        for (PendingShares::Batch &b : _pending.read()) {
            if (b.isEmpty())
                _pending.remove(b);
            else
                batches.push_back(std::move(b));
        }
        if (batches.empty()) continue;
        // Without a receiver, the emit would reach nobody and the removal below would lose the
        // shares.
        if (!isSignalConnected(QMetaMethod::fromSignal(&ShareHost::sharesWaiting))) {
            log("shares wait for the application");
            continue;
        }
        // Receivers must finish with the batches inside this call: the vector is local and its
        // entries are removed from the store right after.
        emit sharesWaiting(batches);
        for (const PendingShares::Batch &b : batches) _pending.remove(b);
        log("pushed " + std::to_string(batches.size()) + " share(s)");
    }
    _delivering = false;
}

void ShareHost::_onConnection() {
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A client that says nothing, or too much, is dropped.
        auto *timer = new QTimer(socket);
        // The timer is the socket's child, so it goes with it. It also marks the state: active
        // means no request has been answered yet.
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(kRequestTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, timer] {
            if (!timer->isActive()) return;
            // peek() leaves the bytes in place, so a line arriving in pieces is examined from its
            // start each time. The newline must fall within the first 4096 bytes, which limits a
            // URL to 4095.
            const qint64 end = socket->peek(kMaxRequestBytes).indexOf('\n');
            if (end < 0) {
                if (socket->bytesAvailable() >= kMaxRequestBytes) socket->abort();
                return;
            }
            const QString url = QString::fromUtf8(socket->read(end + 1).chopped(1));
            // Stopping the timer prevents the abort and makes later readyRead signals return
            // early, so a connection gets one request.
            timer->stop();
            socket->write("ok\n");
            socket->disconnectFromServer();
            _onRequest(url);
        });
    }
}

// Runs after the client has been answered, so slow receivers do not hold it up. Any request
// activates the window, even with an unknown URL, and handedOver comes last, after a delivery.
void ShareHost::_onRequest(const QString &url) {
    if (_activate) _activate();
    _pending.removeStale(QDateTime::currentMSecsSinceEpoch());
    if (url == kSendUrl) {
        deliverPending();
    } else if (!url.isEmpty()) {
        log("ignored a URL other than " + kSendUrl.toStdString());
    }
    emit handedOver(url);
}

} // namespace zuvo::platform
