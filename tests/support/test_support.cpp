/*
 * Waiting helpers for tests, plus small file, socket and identity helpers. The waits look at a
 * condition about every 10 ms and let the event loop run in between. waitFor and expectStaysFalse
 * block in a nested loop, while until and staysFalse suspend a coroutine instead. A failed wait is
 * reported to GoogleTest, except in until, which throws so that the coroutine stops there.
 */
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace zuvo::test {

namespace {

// Sleeps in the event loop until something happens or `most` passes.
void runLoopFor(std::chrono::milliseconds most) {
    QEventLoop loop;
    QTimer::singleShot(most, &loop, &QEventLoop::quit);
    loop.exec();
    // Qt holds back deleteLater() calls made at an outer loop level while a nested loop runs, so
    // they are carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit, const char *what) {
    const QDeadlineTimer deadline(limit);
    // The condition comes before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "waited more than " << limit.count() << " ms for " << what;
            return false;
        }
        runLoopFor(std::chrono::milliseconds(10));
    }
    return true;
}

// done is taken by value to live in the coroutine's frame across suspensions. what is only a
// pointer, so its text must outlive the task.
QCoro::Task<void> until(std::function<bool()> done, const char *what, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) throw std::runtime_error(std::string("waited too long for ") + what);
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(std::chrono::milliseconds(10));
        co_await timer;
    }
}

void settle() {
    // Handling an event may queue more; five rounds follow such chains a few steps without risking
    // an endless loop.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

bool expectStaysFalse(const std::function<bool()> &happened, std::chrono::milliseconds window, const char *what) {
    const QDeadlineTimer deadline(window);
    while (!deadline.hasExpired()) {
        if (happened()) {
            ADD_FAILURE() << "happened: " << what;
            return false;
        }
        // The last sleep is cut to what remains: a 25 ms window sleeps about 10, 10 and 5 ms.
        runLoopFor(std::min(std::chrono::milliseconds(10), std::chrono::milliseconds(deadline.remainingTime())));
    }
    // Catches what happened during the last sleep, after which the loop ends without another look.
    if (happened()) {
        ADD_FAILURE() << "happened: " << what;
        return false;
    }
    return true;
}

QCoro::Task<bool> staysFalse(std::function<bool()> happened, const char *what, std::chrono::milliseconds window) {
    const QDeadlineTimer deadline(window);
    // The condition is checked before the deadline, so the last sleep is covered without a
    // separate final check.
    while (!happened()) {
        if (deadline.hasExpired()) co_return true;
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(std::min(std::chrono::milliseconds(10), std::chrono::milliseconds(deadline.remainingTime())));
        co_await timer;
    }
    ADD_FAILURE() << "happened: " << what;
    co_return false;
}

QString writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
    return f.readAll();
}

QStringList namesIn(const QString &folder) {
    // System adds entries such as broken symlinks, which would otherwise be left out. A missing
    // folder gives an empty list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

int modeOf(const QString &path) {
    // lstat reads a symlink itself, not its target. The mask drops the file type: 0100644 becomes
    // 0644.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

SocketPair connectedPair() {
    SocketPair pair;
    pair.server = std::make_unique<QTcpServer>();
    if (!pair.server->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen failed");
    pair.client = std::make_unique<QTcpSocket>();
    pair.client->connectToHost(QHostAddress::LocalHost, pair.server->serverPort());
    // The system completes the connection from the listen queue, so this can succeed before the
    // server side accepts, all in one thread.
    if (!pair.client->waitForConnected(5000)) throw std::runtime_error("connect failed");
    if (!pair.server->waitForNewConnection(5000)) throw std::runtime_error("accept failed");
    QTcpSocket *s = pair.server->nextPendingConnection();
    // The server is the socket's parent and would delete it as well if destroyed first; now
    // accepted is the sole owner.
    s->setParent(nullptr);
    pair.accepted.reset(s);
    // Sends small writes at once instead of gathering them.
    pair.client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    pair.accepted->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return pair;
}

TempIdentity makeIdentity(const QString &name) {
    TempIdentity t;
    // The folder is removed with this object, so it travels with the identity.
    t.dir = std::make_unique<QTemporaryDir>();
    t.identity = LocalIdentity::loadOrCreate(t.dir->filePath(QStringLiteral("identity.json")), name);
    return t;
}

QByteArray fromHex(const char *hex) {
    QByteArray cleaned;
    for (const char *p = hex; *p; ++p) {
        // Separators are skipped: "de:ad 01" gives three bytes. The cast is needed because
        // isxdigit is undefined for negative values.
        if (std::isxdigit(static_cast<unsigned char>(*p))) cleaned.append(*p);
    }
    return QByteArray::fromHex(cleaned);
}

} // namespace zuvo::test
