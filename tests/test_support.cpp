/*
 * Supplies the shared tools of the tests: a wait that keeps Qt events running, a connected pair of
 * loopback sockets, an identity kept in its own temporary folder, and a reader of spaced-out hex.
 * Results own what they need to stay valid, and a failed socket setup throws instead of returning
 * half a pair.
 */
#include "test_support.h"

#include <QHostAddress>

namespace zuvo::test {

// Runs a nested event loop, so timers and sockets of the calling thread go on working, which a
// plain sleep would stop.
void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

SocketPair connectedPair() {
    SocketPair pair;
    pair.server = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free port, which serverPort() then reports.
    if (!pair.server->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen failed");
    pair.client = std::make_unique<QTcpSocket>();
    pair.client->connectToHost(QHostAddress::LocalHost, pair.server->serverPort());
    if (!pair.client->waitForConnected(5000)) throw std::runtime_error("connect failed");
    if (!pair.server->waitForNewConnection(5000)) throw std::runtime_error("accept failed");
    QTcpSocket *s = pair.server->nextPendingConnection();
    // The server is the parent of the sockets it hands out and would delete this one with itself.
    // Without a parent, the unique_ptr is its only owner.
    s->setParent(nullptr);
    pair.accepted.reset(s);
    pair.client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    pair.accepted->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return pair;
}

TempIdentity makeIdentity(const QString &name) {
    TempIdentity t;
    // The folder travels with the identity, because its destructor removes the identity file.
    t.dir = std::make_unique<QTemporaryDir>();
    t.identity = LocalIdentity::loadOrCreate(t.dir->filePath(QStringLiteral("identity.json")), name);
    return t;
}

// Skips whatever is not a hex digit, so "0a:1B 2c" gives the three bytes 0a 1b 2c. The cast is
// needed because isxdigit() is undefined for negative char values.
QByteArray fromHex(const char *hex) {
    QByteArray cleaned;
    for (const char *p = hex; *p; ++p) {
        if (std::isxdigit(static_cast<unsigned char>(*p))) cleaned.append(*p);
    }
    return QByteArray::fromHex(cleaned);
}

} // namespace zuvo::test
