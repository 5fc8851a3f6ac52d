// Desktop notifications against a notification server of our own on a private session bus.
#include "app/desktop_notifier.h"
#include "app_test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QSignalSpy>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// What a desktop's notification daemon offers; records each Notify call.
class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")};
    struct Call {
        QString app, summary, body;
        QStringList actions;
    };
    std::vector<Call> calls;
    int capabilityAsks = 0;
    // While set, GetCapabilities is answered only by answerCapabilities().
    bool holdCapabilities = false;
    std::vector<QDBusMessage> heldAsks;
    QDBusConnection *bus = nullptr;

    // Answers what was held, and from now on every question at once.
    void answerCapabilities() {
        holdCapabilities = false;
        for (const QDBusMessage &ask : heldAsks) bus->send(ask.createReply(QVariant(capabilities)));
        heldAsks.clear();
    }

public slots:
    QStringList GetCapabilities() {
        ++capabilityAsks;
        if (holdCapabilities) {
            setDelayedReply(true);
            heldAsks.push_back(message());
            return {};
        }
        return capabilities;
    }
    uint Notify(const QString &app, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int) {
        calls.push_back({app, summary, body, actions});
        return uint(calls.size()) + 40;
    }
};

// A session bus for this test program alone. Qt connects to the session bus once per process,
// so each test needs a process of its own, as ctest runs them.
struct PrivateBus {
    QProcess daemon;
    QString address;
    PrivateBus() {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        waitFor([&] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; },
                std::chrono::seconds(10), "dbus-daemon");
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
};

// A notification server on its own connection to the bus, under the well-known name.
struct ServerOnBus {
    QDBusConnection bus;
    FakeNotificationServer server;
    explicit ServerOnBus(const QString &address, const QString &connectionName, QStringList capabilities,
                         bool hold = false)
        : bus(QDBusConnection::connectToBus(address, connectionName)) {
        server.capabilities = std::move(capabilities);
        server.holdCapabilities = hold;
        server.bus = &bus;
        bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots);
    }
    bool start() { return bus.registerService(QStringLiteral("org.freedesktop.Notifications")); }
    ~ServerOnBus() {
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(bus.name());
    }
};

// Every call of the notifier's has its reply: each waits under a watcher that deletes itself then.
bool answered(const QObject &notifier) { return notifier.findChildren<QDBusPendingCallWatcher *>().isEmpty(); }

const QString kPeerText = QStringLiteral("<a href=\"https://x\">a.jpg</a> & Kim's");
const QString kEscaped = QStringLiteral("&lt;a href=&quot;https://x&quot;&gt;a.jpg&lt;/a&gt; &amp; Kim&#39;s");

} // namespace

TEST(DesktopNotifier, QuietWithoutAServerThenNotifiesAndReportsActivation) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());

    // No notification server yet: nothing fails, nothing is raised.
    {
        DesktopNotifier quiet;
        quiet.notify(QStringLiteral("Pixel"), QStringLiteral("3 files"));
        waitFor([&] { return answered(quiet); }, std::chrono::seconds(10), "the bus's answers");
    }

    QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("server"));
    ASSERT_TRUE(serverBus.isConnected());
    FakeNotificationServer server;
    ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    DesktopNotifier notifier;
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    waitFor([&] { return notifier.readsMarkup().has_value(); }, std::chrono::seconds(10), "the capabilities");
    notifier.notify(QStringLiteral("<b>Kim</b>"), QStringLiteral("<i>a.jpg</i>, 1.0 MB"));
    waitFor([&] { return !server.calls.empty(); }, std::chrono::seconds(10), "a Notify call");
    EXPECT_EQ(server.calls[0].app, "Zuvo");
    EXPECT_EQ(server.calls[0].summary, "<b>Kim</b>");
    // The server reads markup: the peer's text is escaped.
    EXPECT_EQ(server.calls[0].body, "&lt;i&gt;a.jpg&lt;/i&gt;, 1.0 MB");
    EXPECT_TRUE(server.calls[0].actions.contains("default"));
    waitFor([&] { return answered(notifier); }, std::chrono::seconds(10), "the notification's id");

    auto invoke = [&](uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        serverBus.send(signal);
    };
    invoke(7); // someone else's notification
    invoke(41);
    // The signals arrive in order: 7 was turned down before 41 activated.
    waitFor([&] { return activated.size() == 1; }, std::chrono::seconds(10), "activation");
    EXPECT_EQ(activated.size(), 1);

    // A server without markup gets the text as it is.
    server.capabilities = {QStringLiteral("body")};
    DesktopNotifier plain;
    waitFor([&] { return plain.readsMarkup().has_value(); }, std::chrono::seconds(10), "the capabilities");
    plain.notify(QStringLiteral("Kim"), QStringLiteral("<i>a.jpg</i>"));
    waitFor([&] { return server.calls.size() == 2; }, std::chrono::seconds(10), "a second Notify call");
    EXPECT_EQ(server.calls[1].body, "<i>a.jpg</i>");

    // An offer while the window is minimised names the sender and the summary; activating the
    // notification brings the window back with the dialog on top.
    server.capabilities = {QStringLiteral("body"), QStringLiteral("body-markup")};
    AppFixture f(true, 0, true);
    waitFor(
        [&] {
            auto *appNotifier = f.app->findChild<DesktopNotifier *>();
            return appNotifier && appNotifier->readsMarkup().has_value();
        },
        std::chrono::seconds(10), "the app's notifier to learn the capabilities");
    f.app->window()->showMinimized();
    settle();
    auto request = std::make_shared<IncomingRequest>(
        manifestOf({BatchFileEntry("a.jpg", 1024), BatchFileEntry("b.jpg", 1024)}, QStringLiteral("Kim's Pixel")),
        "0a1b2c3d");
    f.app->onIncomingRequest(request);
    waitFor([&] { return server.calls.size() == 3; }, std::chrono::seconds(10), "the offer's notification");
    EXPECT_EQ(server.calls[2].summary, "Kim's Pixel");
    EXPECT_EQ(server.calls[2].body, "2 files, 2.0 KB");
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    waitFor([&] { return answered(*f.app->findChild<DesktopNotifier *>()); }, std::chrono::seconds(10),
            "the offer's id");
    invoke(43);
    waitFor([&] { return !(f.app->window()->windowState() & Qt::WindowMinimized); }, std::chrono::seconds(10),
            "the window back");
    EXPECT_TRUE(f.topDialog()->isVisible());
    EXPECT_FALSE(request->isAnswered());

    // An offer from the browser page names the browser on a line of its own, escaped.
    f.app->window()->showMinimized();
    settle();
    f.app->onIncomingRequest(browserOffer(manifestOf({BatchFileEntry("IMG_1.jpg", 1024)}, QStringLiteral("Browser on 10.231.9.20")),
                                          QStringLiteral("<b>Chrome</b>\u202E on Android")));
    waitFor([&] { return server.calls.size() == 4; }, std::chrono::seconds(10), "the browser offer's notification");
    EXPECT_EQ(server.calls[3].summary, "Browser on 10.231.9.20");
    EXPECT_EQ(server.calls[3].body, "IMG_1.jpg, 1.0 KB\n&lt;b&gt;Chrome&lt;/b&gt;\\u202e on Android");
}

TEST(DesktopNotifier, AServerThatAppearsLateOrIsReplacedIsAskedAgain) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());

    // Started before the desktop's server, as at login: nothing answers the question.
    DesktopNotifier notifier;
    EXPECT_EQ(notifier.readsMarkup(), std::nullopt);

    // The server appears and reads markup: it is asked, and peer text reaches it escaped.
    auto first =
        std::make_unique<ServerOnBus>(bus.address, QStringLiteral("first"), QStringList{"body", "body-markup"});
    ASSERT_TRUE(first->start());
    waitFor([&] { return notifier.readsMarkup() == true; }, std::chrono::seconds(10), "the late server's capabilities");
    EXPECT_EQ(first->server.capabilityAsks, 1);
    notifier.notify(QStringLiteral("Kim"), kPeerText);
    waitFor([&] { return first->server.calls.size() == 1; }, std::chrono::seconds(10), "a Notify call");
    EXPECT_EQ(first->server.calls[0].body, kEscaped);

    // Replaced by a server that has not answered yet: unknown, so escaped.
    first.reset();
    auto second = std::make_unique<ServerOnBus>(bus.address, QStringLiteral("second"), QStringList{"body"}, true);
    ASSERT_TRUE(second->start());
    // Asked once per change of owner; the answers to earlier questions no longer count.
    waitFor([&] { return second->server.capabilityAsks >= 1; }, std::chrono::seconds(10),
            "the question to the new server");
    EXPECT_EQ(notifier.readsMarkup(), std::nullopt);
    notifier.notify(QStringLiteral("Kim"), kPeerText);
    waitFor([&] { return second->server.calls.size() == 1; }, std::chrono::seconds(10), "a Notify call");
    EXPECT_EQ(second->server.calls[0].body, kEscaped);

    // It answers that it reads no markup: the text goes as it is.
    second->server.answerCapabilities();
    waitFor([&] { return notifier.readsMarkup() == false; }, std::chrono::seconds(10), "the new server's capabilities");
    notifier.notify(QStringLiteral("Kim"), kPeerText);
    waitFor([&] { return second->server.calls.size() == 2; }, std::chrono::seconds(10), "a second Notify call");
    EXPECT_EQ(second->server.calls[1].body, kPeerText);
    EXPECT_EQ(second->server.capabilityAsks, 1);

    // Gone: unknown again.
    second.reset();
    waitFor([&] { return !notifier.readsMarkup().has_value(); }, std::chrono::seconds(10), "the server gone");
}

TEST(DesktopNotifier, OnlyTheServerThatShowedAnOfferAnswersIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    auto first = std::make_unique<ServerOnBus>(bus.address, QStringLiteral("first"), QStringList{"body", "actions"});
    ASSERT_TRUE(first->start());
    DesktopNotifier notifier;
    waitFor([&] { return notifier.readsMarkup().has_value(); }, std::chrono::seconds(10), "the capabilities");

    std::vector<std::pair<QString, QString>> answers; // offer, key
    auto offer = [&](const QString &sender) {
        notifier.notify(sender, QStringLiteral("2 files"), {{"accept", "Accept"}, {"decline", "Decline"}},
                        [&answers, sender](const QString &key) { answers.emplace_back(sender, key); });
    };
    auto emitFrom = [](QDBusConnection &from, const QString &name, uint id, const QVariant &arg) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"), name);
        signal << id << arg;
        from.send(signal);
    };
    offer(QStringLiteral("Kim")); // 41
    offer(QStringLiteral("Lee")); // 42
    waitFor([&] { return first->server.calls.size() == 2 && answered(notifier); }, std::chrono::seconds(10),
            "both ids");

    // Another program on the bus claims a click and a close: neither counts.
    QDBusConnection stranger = QDBusConnection::connectToBus(bus.address, QStringLiteral("stranger"));
    emitFrom(stranger, QStringLiteral("ActionInvoked"), 41, QStringLiteral("accept"));
    emitFrom(stranger, QStringLiteral("NotificationClosed"), 42, uint(2));
    // Answered after the bus has passed both signals on, so they reach us before the server's.
    EXPECT_TRUE(stranger.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value());
    emitFrom(first->bus, QStringLiteral("ActionInvoked"), 42, QStringLiteral("decline"));
    waitFor([&] { return answers.size() == 1; }, std::chrono::seconds(10), "Lee's answer");

    // The server restarts and numbers from 41 again: the click on its own 41 is not Kim's.
    first.reset();
    auto second = std::make_unique<ServerOnBus>(bus.address, QStringLiteral("second"), QStringList{"body", "actions"});
    ASSERT_TRUE(second->start());
    waitFor([&] { return second->server.capabilityAsks >= 1; }, std::chrono::seconds(10),
            "the question to the new server");
    emitFrom(second->bus, QStringLiteral("ActionInvoked"), 41, QStringLiteral("accept"));
    // Sent after that click, and shown as 41 too: its own answer still arrives.
    offer(QStringLiteral("Pat"));
    waitFor([&] { return second->server.calls.size() == 1 && answered(notifier); }, std::chrono::seconds(10),
            "Pat's id");
    emitFrom(second->bus, QStringLiteral("ActionInvoked"), 41, QStringLiteral("decline"));
    waitFor([&] { return answers.size() >= 2; }, std::chrono::seconds(10), "Pat's answer");
    const std::vector<std::pair<QString, QString>> expected{{"Lee", "decline"}, {"Pat", "decline"}};
    EXPECT_EQ(answers, expected);
    QDBusConnection::disconnectFromBus(stranger.name());
}

TEST(DesktopNotifier, SummaryAndBodyAreCut) {
    const QString e(QChar(0x2026));
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    struct Case {
        QString text;
        qsizetype cap;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"", 5, ""},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcd" + e},
        {"abc" + pair + "x", 5, "abc" + e}, // never half a pair
        {"ab" + pair + "xy", 5, "ab" + pair + e},
        {QString(1001, 'a'), DesktopNotifier::kBodyCap, QString(999, 'a') + e},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DesktopNotifier::capped(c.text, c.cap), c.expected) << c.text.toStdString();
        EXPECT_LE(DesktopNotifier::capped(c.text, c.cap).size(), c.cap);
    }

    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    ServerOnBus server(bus.address, QStringLiteral("server"), QStringList{"body", "body-markup"});
    ASSERT_TRUE(server.start());
    DesktopNotifier notifier;
    waitFor([&] { return notifier.readsMarkup().has_value(); }, std::chrono::seconds(10), "the capabilities");
    // Cut before escaping, so that no entity is cut in half.
    notifier.notify(QString(300, 'k'), QString(1200, '<'));
    waitFor([&] { return server.server.calls.size() == 1; }, std::chrono::seconds(10), "a Notify call");
    EXPECT_EQ(server.server.calls[0].summary, QString(199, 'k') + e);
    QString body;
    for (int i = 0; i < 999; ++i) body += QStringLiteral("&lt;");
    EXPECT_EQ(server.server.calls[0].body, body + e);
}

#include "desktop_notifier_test.moc"
