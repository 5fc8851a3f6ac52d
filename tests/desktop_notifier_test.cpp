// Desktop notifications against a notification server of our own on a private session bus.
#include "app/desktop_notifier.h"
#include "app_test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// What a desktop's notification daemon offers; records each Notify call.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The test changes this list before it makes the next notifier. Whether "body-markup" is in it
    // decides if the body arrives escaped.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")};
    struct Call { QString app, summary, body; QStringList actions; };
    std::vector<Call> calls;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    // The slot's name and parameter types form the D-Bus method that callers see, so they must
    // stay as they are; the unnamed parameters are accepted and ignored.
    uint Notify(const QString &app, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int) {
        calls.push_back({app, summary, body, actions});
        // Ids start at 41 for the first call, and the third gets 43; the invoke calls in the test
        // rely on this.
        return uint(calls.size()) + 40;
    }
};

// A session bus for this test program alone.
struct PrivateBus {
    QProcess daemon;
    QString address;
    PrivateBus() {
        // With --nofork the daemon stays the child of this QProcess, so terminate() reaches it;
        // --print-address writes the address that is read below.
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        // Also ends when the daemon could not start or has exited. The address is then empty,
        // which the test checks first.
        waitFor([&] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; }, std::chrono::seconds(10), "dbus-daemon");
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
};

} // namespace

TEST(DesktopNotifier, QuietWithoutAServerThenNotifiesAndReportsActivation) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    // Qt opens its shared session bus connection once, using this variable, so it has to be set
    // before the first notifier is made.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());

    // No notification server yet: nothing fails, nothing is raised.
    {
        DesktopNotifier quiet;
        quiet.notify(QStringLiteral("Pixel"), QStringLiteral("3 files"));
        spin(std::chrono::milliseconds(200));
    }

    // A connection of its own for the server, so that it is a separate participant on the bus.
    QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address, QStringLiteral("server"));
    ASSERT_TRUE(serverBus.isConnected());
    FakeNotificationServer server;
    // The object is registered before the service name, so whoever sees the name appear can
    // already call it.
    ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    DesktopNotifier notifier;
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    spin(std::chrono::milliseconds(200)); // capabilities arrive
    notifier.notify(QStringLiteral("<b>Kim</b>"), QStringLiteral("<i>a.jpg</i>, 1.0 MB"));
    waitFor([&] { return !server.calls.empty(); }, std::chrono::seconds(10), "a Notify call");
    EXPECT_EQ(server.calls[0].app, "Zuvo");
    // The summary is sent unescaped even though this server reads markup in the body.
    EXPECT_EQ(server.calls[0].summary, "<b>Kim</b>");
    // The server reads markup: the peer's text is escaped.
    EXPECT_EQ(server.calls[0].body, "&lt;i&gt;a.jpg&lt;/i&gt;, 1.0 MB");
    EXPECT_TRUE(server.calls[0].actions.contains("default"));
    spin(std::chrono::milliseconds(100)); // the id comes back

    // Acts as the server reporting a click: broadcasts ActionInvoked with the notification's id
    // and the "default" action key.
    auto invoke = [&](uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        serverBus.send(signal);
    };
    invoke(7); // someone else's notification
    invoke(41);
    waitFor([&] { return activated.size() == 1; }, std::chrono::seconds(10), "activation");
    // Leaves time for a wrong second activation to arrive before the count is checked again.
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(activated.size(), 1);

    // A server without markup gets the text as it is.
    server.capabilities = {QStringLiteral("body")};
    // A new notifier, made after the change, so that it learns the shorter list.
    DesktopNotifier plain;
    spin(std::chrono::milliseconds(200));
    plain.notify(QStringLiteral("Kim"), QStringLiteral("<i>a.jpg</i>"));
    waitFor([&] { return server.calls.size() == 2; }, std::chrono::seconds(10), "a second Notify call");
    EXPECT_EQ(server.calls[1].body, "<i>a.jpg</i>");

    // An offer while the window is minimised names the sender and the summary; activating the
    // notification brings the window back with the dialog on top.
    server.capabilities = {QStringLiteral("body"), QStringLiteral("body-markup")};
    // Made after the list changed, and given time below to fetch it, as with the notifiers above.
    AppFixture f(true, 0, true);
    spin(std::chrono::milliseconds(200));
    f.app->window()->showMinimized();
    settle();
    // Shared, so the test can still ask the request whether it was answered after the app has
    // taken it.
    auto request = std::make_shared<IncomingRequest>(
        manifestOf({BatchFileEntry("a.jpg", 1024), BatchFileEntry("b.jpg", 1024)}, QStringLiteral("Kim's Pixel")), "0a1b2c3d");
    f.app->_onIncomingRequest(request);
    waitFor([&] { return server.calls.size() == 3; }, std::chrono::seconds(10), "the offer's notification");
    EXPECT_EQ(server.calls[2].summary, "Kim's Pixel");
    // The sizes are summed: 2 x 1024 = 2048 bytes, shown as 2.0 KB.
    EXPECT_EQ(server.calls[2].body, "2 files, 2.0 KB");
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    // The app has to receive the id of its notification first; a click reported before that could
    // not be matched.
    spin(std::chrono::milliseconds(100));
    // The third Notify call was given 3 + 40 = 43.
    invoke(43);
    waitFor([&] { return !(f.app->window()->windowState() & Qt::WindowMinimized); }, std::chrono::seconds(10), "the window back");
    EXPECT_TRUE(f.topDialog()->isVisible());
    // Activating the notification only shows the dialog; the offer is neither accepted nor refused
    // by it.
    EXPECT_FALSE(request->isAnswered());
}

#include "desktop_notifier_test.moc"
