// The sleep inhibitor and the sleep watcher against a stand-in for logind on a private bus, and
// the inhibitor held while a batch runs between two real endpoints.
#include "app/platform/sleep_inhibitor.h"
#include "app/services/keep_awake.h"
#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"
#include "logind_double.h"
#include "protocol/crypto.h"
#include "receiver_fixture.h"
#include "test_support.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zuvo;
using namespace zuvo::platform;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

const QString kA = QStringLiteral("Receiving 3 files from Pixel 8");
const QString kB = QStringLiteral("Sending 2 files to Laptop");

// Forwards one connection to the receiver until pauseAfter bytes have gone its way, then holds
// the rest (the sender's writes back up) until resume().
struct PausingProxy {
    QTcpServer server;
    std::unique_ptr<QTcpSocket> client, upstream;
    qint64 forwarded = 0;
    qint64 pauseAfter;
    bool paused = false;
    std::function<void()> pump;

    PausingProxy(quint16 target, qint64 after) : pauseAfter(after) {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, target] {
            client.reset(server.nextPendingConnection());
            client->setParent(nullptr);
            client->setReadBufferSize(64 * 1024);
            upstream = std::make_unique<QTcpSocket>();
            pump = [this] {
                while (!paused && client->bytesAvailable() > 0) {
                    const qint64 room = pauseAfter > forwarded ? pauseAfter - forwarded : client->bytesAvailable();
                    const QByteArray bytes = client->read(std::min<qint64>(room, 64 * 1024));
                    upstream->write(bytes);
                    forwarded += bytes.size();
                    if (pauseAfter > 0 && forwarded >= pauseAfter) paused = true;
                }
            };
            QObject::connect(upstream.get(), &QTcpSocket::connected, [this] {
                QObject::connect(client.get(), &QTcpSocket::readyRead, pump);
                pump();
            });
            QObject::connect(upstream.get(), &QTcpSocket::readyRead, [this] { client->write(upstream->readAll()); });
            upstream->connectToHost(QHostAddress::LocalHost, target);
        });
    }
    void resume() {
        paused = false;
        pauseAfter = 0;
        if (pump) pump();
    }
    quint16 port() const { return server.serverPort(); }
};

} // namespace

// An inhibitor is taken with Zuvo's name and the reason, in block mode; a new reason takes a new
// one before the old one closes; release closes it.
TEST(SleepInhibitor, HeldWithItsReasonAndReplacedWithoutAGap) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    SleepInhibitor inhibitor;

    inhibitor.hold(kA);
    ASSERT_TRUE(waitFor([&] { return inhibitor.isHeld(); }, 10s, "the first inhibitor"));
    ASSERT_EQ(logind.inhibitors.size(), 1u);
    const auto &first = logind.inhibitors[0];
    EXPECT_EQ(first.what, "sleep");
    EXPECT_EQ(first.who, "Zuvo");
    EXPECT_EQ(first.why, kA);
    EXPECT_EQ(first.mode, "block");
    EXPECT_TRUE(first.open());
    EXPECT_EQ(inhibitor.heldReason(), kA);

    inhibitor.hold(kA); // the same reason: the one held stays
    inhibitor.hold(kB);
    ASSERT_TRUE(waitFor([&] { return inhibitor.heldReason() == kB; }, 10s, "the second inhibitor"));
    ASSERT_EQ(logind.inhibitors.size(), 2u);
    EXPECT_EQ(logind.inhibitors[1].why, kB);
    EXPECT_EQ(logind.openBeforeEach, (std::vector<int>{0, 1})) << "the old one was still held when the new one came";
    EXPECT_EQ(logind.heldReasons(), QStringList{kB});

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(waitFor([&] { return logind.openCount() == 0; }, 10s, "the release"));
}

// A release while the answer is on its way leaves nothing held once it comes.
TEST(SleepInhibitor, ReleasedBeforeTheAnswerCameHoldsNothing) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    SleepInhibitor inhibitor;
    inhibitor.hold(kA);
    inhibitor.release();
    ASSERT_TRUE(waitFor([&] { return !inhibitor.isAsking(); }, 10s, "the answer"));
    ASSERT_EQ(logind.inhibitors.size(), 1u);
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(waitFor([&] { return logind.openCount() == 0; }, 10s, "the inhibitor closed"));
}

// logind absent or refusing: nothing is held and nothing fails; the next transfer asks again.
TEST(SleepInhibitor, AbsentOrRefusingLogindHoldsNothing) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    SleepInhibitor inhibitor;

    inhibitor.hold(kA); // nobody owns logind's name yet
    ASSERT_TRUE(waitFor([&] { return !inhibitor.isAsking(); }, 10s, "the error"));
    EXPECT_FALSE(inhibitor.isHeld());

    ASSERT_TRUE(logind.start());
    logind.refusal = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
    inhibitor.hold(kB);
    ASSERT_TRUE(waitFor([&] { return !inhibitor.isAsking(); }, 10s, "the refusal"));
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_EQ(logind.inhibitors.size(), 0u);

    logind.refusal.reset();
    inhibitor.hold(kA);
    EXPECT_TRUE(waitFor([&] { return inhibitor.isHeld(); }, 10s, "an inhibitor once logind grants it"));
    EXPECT_EQ(logind.heldReasons(), QStringList{kA});
}

// No system bus at all: nothing held, no sleep watched, no error.
TEST(SleepInhibitor, NoSystemBusIsQuietlyNothing) {
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zuvo-test-bus");
    SleepInhibitor inhibitor;
    inhibitor.hold(kA);
    EXPECT_FALSE(inhibitor.isAsking());
    EXPECT_FALSE(inhibitor.isHeld());
    inhibitor.release();
    SleepWatcher watcher;
    EXPECT_FALSE(watcher.isWatching());
}

// PrepareForSleep(true) then (false): sleeping, then woke. The same signal from anyone but
// logind's name on the bus is not heeded.
TEST(SleepWatcher, TellsOfSleepAndWakingFromLogindOnly) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    SleepWatcher watcher;
    ASSERT_TRUE(watcher.isWatching());
    QStringList seen;
    QObject::connect(&watcher, &SleepWatcher::sleeping, [&] { seen << "sleeping"; });
    QObject::connect(&watcher, &SleepWatcher::woke, [&] { seen << "woke"; });

    QDBusConnection stranger = QDBusConnection::connectToBus(bus.address, QStringLiteral("stranger"));
    QDBusMessage forged =
        QDBusMessage::createSignal(LogindDouble::kPath, LogindDouble::kManager, QStringLiteral("PrepareForSleep"));
    forged << false;
    stranger.send(forged);

    logind.prepareForSleep(true);
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }, 10s, "sleeping"));
    logind.prepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }, 10s, "woke"));
    EXPECT_EQ(seen, (QStringList{"sleeping", "woke"})) << "the stranger's signal was heeded";
    QDBusConnection::disconnectFromBus(stranger.name());
}

// The latest reason holds; when it ends the earlier one still running comes back; after the last
// one the inhibitor goes, a moment later.
TEST(KeepAwake, TheLatestRunningReasonIsHeldUntilTheLastEnds) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    KeepAwake awake;
    KeepAwake::Token a = awake.hold(kA);
    KeepAwake::Token b = awake.hold(kB);
    EXPECT_EQ(awake.reason(), kB);
    ASSERT_TRUE(waitFor([&] { return logind.heldReasons() == QStringList{kB}; }, 10s, "the latest reason"));
    b.reset();
    EXPECT_EQ(awake.reason(), kA);
    ASSERT_TRUE(waitFor([&] { return logind.heldReasons() == QStringList{kA}; }, 10s, "the earlier reason back"));
    a.reset();
    EXPECT_EQ(awake.reason(), QString());
    EXPECT_TRUE(awake.inhibitor().isHeld()) << "held a moment longer, for a transfer that follows at once";
    EXPECT_TRUE(waitFor([&] { return logind.openCount() == 0 && !awake.inhibitor().isHeld(); }, 10s, "the release"));
}

TEST(KeepAwake, ReasonsReadAsSentencesWithPeerNamesShownSafely) {
    const QString longName = QString(100, QLatin1Char('x'));
    struct Row {
        QString got, expected;
    };
    const std::vector<Row> rows{
        {KeepAwake::receivingText(3, "Pixel 8"), "Receiving 3 files from Pixel 8"},
        {KeepAwake::sendingText(2, "Laptop"), "Sending 2 files to Laptop"},
        {KeepAwake::sendingText(1, "Laptop"), "Sending 1 file to Laptop"},
        {KeepAwake::receivingText(1, QStringLiteral("Evil\u202eexe.jpg\nx")),
         "Receiving 1 file from Evil\\u202eexe.jpg\\nx"},
        {KeepAwake::savingText("IMG_1.jpg", "Pixel"), "Saving IMG_1.jpg from Pixel"},
        {KeepAwake::pageSendingText("10.231.9.20"), "Sending files to a browser on 10.231.9.20"},
    };
    for (const Row &r : rows) EXPECT_EQ(r.got, r.expected);
    const QString cut = KeepAwake::sendingText(1, longName);
    EXPECT_LT(cut.size(), 100) << cut.toStdString();
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…")));
}

// A real batch between two endpoints, each with its own keeper: both hold an inhibitor with
// their reason while the bytes flow, and both let go once it is done.
TEST(KeepAwake, HeldOnBothEndsWhileABatchRunsAndReleasedAfter) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());

    ReceiverFixture<> receiver(QStringLiteral("Receiver Mac"));
    KeepAwake receiving;
    QObject::connect(receiver.service.get(), &ReceiverService::incomingTransfer,
                     [&](std::shared_ptr<IncomingTransfer> t) { receiving.follow(t.get()); });

    QTemporaryDir support, dir;
    IdentityService senderIds = IdentityService::initializeIn(support.path(), QStringLiteral("Sender Desk"));
    TransferService service(senderIds, [](QString host) -> QCoro::Task<QString> { co_return host; });
    KeepAwake sending;
    service.setOnStarted([&](std::shared_ptr<ActiveTransfer> t) { sending.follow(t.get()); });
    const QByteArray bytes = crypto::randomBytes(16 * 1024 * 1024);
    const QString path = writeFile(dir.filePath("film.mov"), bytes);
    PausingProxy proxy(receiver.port(), 2 * 1024 * 1024);
    auto sent = service.startBatch({{path, "film.mov", {}}, {path, "copy.mov", {}}},
                                   TransferTarget{"Receiver Mac", "127.0.0.1", proxy.port()});

    const QStringList both{QStringLiteral("Receiving 2 files from Sender Desk"),
                           QStringLiteral("Sending 2 files to Receiver Mac")};
    // Paused mid-batch by the proxy: the batch cannot end before the check.
    ASSERT_TRUE(waitFor(
        [&] {
            QStringList held = logind.heldReasons();
            held.sort();
            return proxy.paused && held == both;
        },
        20s, "both ends' inhibitors mid-batch"));
    EXPECT_EQ(sent->state(), TransferState::running);

    proxy.resume();
    ASSERT_TRUE(waitFor([&] { return isFinal(sent->state()); }, 30s, "the send"));
    EXPECT_EQ(sent->state(), TransferState::completed);
    ASSERT_TRUE(
        waitFor([&] { return receiver.transfers.size() == 1 && receiver.transfers[0]->done(); }, 10s, "the receive"));
    EXPECT_TRUE(waitFor([&] { return logind.openCount() == 0; }, 10s, "both released"));
    EXPECT_EQ(logind.inhibitors.size(), 2u) << "one inhibitor per end for the whole batch";
    EXPECT_FALSE(sending.inhibitor().isHeld());
    EXPECT_FALSE(receiving.inhibitor().isHeld());
}
