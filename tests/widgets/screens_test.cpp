// Each screen over small fakes of what it watches: texts, order, enabling rules and formatters.
#include "app/screens/add_device_dialog.h"
#include "app/screens/device_order.h"
#include "app/screens/files_preview.h"
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/send_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/theme/icon.h"
#include "app/theme/linear_progress.h"
#include "app/text/display_text.h"
#include "app/theme/spinner.h"
#include "app_test_support.h"
#include "firewalld_double.h"
#include "receiver_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTcpServer>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// The fingerprint defaults to the name, so devices with different names also have different
// fingerprints without each case spelling one out. Host and port are fixed because the callers
// look at order alone.
DiscoveredDevice dev(const QString &name, DeviceTransport t, const QString &fp = {}) {
    return DiscoveredDevice{name, QStringLiteral("h"), 53317, fp.isEmpty() ? name : fp, QStringLiteral("linux"), t};
}

QStringList namesOf(const QList<DiscoveredDevice> &devices) {
    QStringList out;
    for (const auto &d : devices) out << d.name;
    return out;
}

// Names run from f0 to f(n-1). The paths are only strings: no file is created under /d, so use
// this where a test looks at names and counts, not at content. The type stays unset, which leaves
// it to be judged from the name.
std::vector<OutboundFile> filesNamed(int n) {
    std::vector<OutboundFile> out;
    for (int i = 0; i < n; ++i)
        out.push_back({QStringLiteral("/d/f%1").arg(i), QStringLiteral("f%1").arg(i), std::nullopt});
    return out;
}

// The transfer is staged: it moves only when a test calls set(), so every state can be held still
// and looked at. Rows on a screen follow the files in this order, as file0, file1 and so on.
std::shared_ptr<StagedTransfer> transferOf(int files, const QString &target = QStringLiteral("Pixel")) {
    std::vector<OutboundFile> f;
    for (int i = 0; i < files; ++i)
        f.push_back({QStringLiteral("/d/%1.bin").arg(i), QStringLiteral("%1.bin").arg(i), std::nullopt});
    return std::make_shared<StagedTransfer>(TransferTarget{target, QStringLiteral("127.0.0.1"), 1}, f);
}

// Reads what stands at the end of each file row, in row order: a tick, a percentage or nothing. A
// whole list is compared at once, so a change that reaches the wrong row fails too.
QStringList trailingTexts(QWidget *screen, int rows) {
    QStringList out;
    for (int i = 0; i < rows; ++i) out << textOf(find(screen, QStringLiteral("file%1").arg(i)), "trailing");
    return out;
}

// The tone is read from the dynamic property "tone" on the name label, so no colours need
// comparing. The result of find is dereferenced here, so rows must not be larger than the number
// of rows on the screen.
QStringList nameTones(QWidget *screen, int rows) {
    QStringList out;
    for (int i = 0; i < rows; ++i)
        out << find(find(screen, QStringLiteral("file%1").arg(i)), "name")->property("tone").toString();
    return out;
}

} // namespace

// Transport ranks before the name: z and x on wifi with Y and W on USB give W, Y, x, z. The case
// of "Beta" and "alpha" fails under a plain character comparison, since 'B' sorts before 'a'; "ab"
// before "abc" fixes that a prefix comes first.
TEST(DeviceOrder, UsbFirstThenNameIgnoringCase) {
    struct Case {
        QList<DiscoveredDevice> in;
        QStringList out;
    };
    const std::vector<Case> cases{
        {{dev("Alpha", DeviceTransport::wifi), dev("beta", DeviceTransport::usb)}, {"beta", "Alpha"}},
        {{dev("Beta", DeviceTransport::wifi), dev("alpha", DeviceTransport::wifi)}, {"alpha", "Beta"}},
        {{dev("abc", DeviceTransport::usb), dev("ab", DeviceTransport::usb)}, {"ab", "abc"}},
        {{dev("z", DeviceTransport::wifi), dev("Y", DeviceTransport::usb), dev("x", DeviceTransport::wifi),
          dev("W", DeviceTransport::usb)},
         {"W", "Y", "x", "z"}},
        {{}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(namesOf(orderedDevices(c.in)), c.out);
}

TEST(HomeScreen, ListsDevicesWithTagsIconsAndBrowseByRule) {
    AppFixture f;
    QWidget *home = f.top();
    EXPECT_EQ(textOf(home, "looking"), "Looking.");
    EXPECT_EQ(textOf(home, "deviceName"), "Studio Linux");
    EXPECT_EQ(textOf(home, "hint"), "Drag a file to send.");
    struct Row {
        const char *fp, *name, *host, *plat;
        bool tag, browse;
        IconKind icon;
    };
    // The two flags are separate rules. A 192.168.42.x host gets the USB tag, but Browse needs an
    // Android platform as well: "mac usb" has the tag without Browse, and "phone wifi" is Android
    // with neither. Only the platform picks the icon.
    const std::vector<Row> rows{
        {"00000001", "phone usb", "192.168.42.10", "android-14", true, true, IconKind::smartphone},
        {"00000002", "phone wifi", "10.231.0.2", "android-14", false, false, IconKind::smartphone},
        {"00000003", "mac usb", "192.168.42.11", "macos", true, false, IconKind::laptop},
        {"00000004", "linux box", "10.231.0.4", "linux", false, false, IconKind::laptop},
        {"00000005", "windows box", "10.231.0.5", "windows", false, false, IconKind::laptop},
        {"00000006", "odd", "10.231.0.6", "ios", false, false, IconKind::smartphone},
    };
    for (const Row &r : rows) f.addDevice(r.fp, r.name, r.host, r.plat);
    // The "Looking." line belongs to the empty list, so it has to be gone once devices are listed.
    EXPECT_EQ(find(home, "looking"), nullptr);
    for (const Row &r : rows) {
        QWidget *row = find(home, QStringLiteral("device:") + r.fp);
        ASSERT_NE(row, nullptr) << r.fp;
        EXPECT_EQ(textOf(row, "name"), r.name);
        EXPECT_EQ(textOf(row, "fingerprint"), r.fp);
        EXPECT_EQ(find(row, "usbTag") != nullptr, r.tag) << r.name;
        EXPECT_EQ(find(row, "browse") != nullptr, r.browse) << r.name;
        EXPECT_EQ(row->findChild<Icon *>()->kind(), r.icon) << r.name;
    }
    // USB first, then by name.
    QStringList order;
    // The order is taken from where the rows stand on the screen, not from the order of the child
    // widgets, which need not be the same. Each entry is the row's y padded to five digits and
    // then the name, so y 84 gives "00084mac usb". Without the padding, a text sort would put 100
    // before 84. The first five characters are cut off again after sorting.
    for (QWidget *w : home->findChildren<QWidget *>(QRegularExpression("^device:"))) {
        // A hidden row would add a name the user cannot see, so only rows that show on the home
        // screen count.
        if (!w->isVisibleTo(home)) continue;
        order << QString::number(w->mapTo(home, QPoint()).y()).rightJustified(5, '0') + textOf(w, "name");
    }
    order.sort();
    for (QString &s : order) s = s.mid(5);
    EXPECT_EQ(order, (QStringList{"mac usb", "phone usb", "linux box", "odd", "phone wifi", "windows box"}));
}

// A check asked for while one runs is made once more after it, so a stale answer never stays:
// wlan0 moves to an open zone after the running check learnt its old zone.
TEST(HomeScreen, AFirewallCheckAskedWhileOneRunsIsMadeAgain) {
    // The bus and the firewalld double are declared before the app fixture. Locals are destroyed
    // in reverse order, so the app goes first and its checks do not outlive the service they talk
    // to.
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    FirewalldDouble firewalld(bus.address);
    firewalld.interfaceZones["wlan0"] = QStringLiteral("home");
    // Only the zone "public" has the zuvo service, so it is the open one. "home", where wlan0
    // starts, has no service and counts as closed.
    firewalld.runtime["public"].services << "zuvo";
    ASSERT_TRUE(firewalld.start());
    AppFixture f;
    auto *home = qobject_cast<HomeScreen *>(f.top());
    ASSERT_NE(home, nullptr);
    QWidget *note = find(home, "firewallNote");
    platform::FirewallPlaces places;
    // The path leads into the fixture's directory, where this test writes no ufw.conf, so a ufw
    // configured on the machine running the test does not decide the result.
    places.ufwConf = f.dir.filePath(QStringLiteral("ufw.conf"));
    home->setFirewallCheck([] { return QStringList{QStringLiteral("wlan0")}; }, places);
    const auto asked = [&](const char *member) {
        return std::any_of(firewalld.calls.begin(), firewalld.calls.end(),
                           [&](const FirewalldDouble::Call &c) { return c.member == QLatin1String(member); });
    };
    // The zone must change only after the first check has asked for it. Changed earlier, that
    // check would already learn "public", the note would stay away, and the test would pass
    // without a second check.
    ASSERT_TRUE(waitFor([&] { return asked("getZoneOfInterface"); }, std::chrono::seconds(10), "the zone asked"));
    firewalld.interfaceZones["wlan0"] = QStringLiteral("public");
    // Showing the window again is what asks for another check. It comes right after the first
    // one's question, so it can fall while that one is still running.
    f.app->window()->hide();
    f.app->window()->show();
    // The first check may still end on the old zone; the one after it finds the open one.
    ASSERT_TRUE(waitFor(
        [&] {
            // Counting the zone questions proves that a second check was really made; the hidden
            // note alone would not, because it may simply not have appeared yet.
            return std::count_if(firewalld.calls.begin(), firewalld.calls.end(),
                                 [](const FirewalldDouble::Call &c) { return c.member == "getZoneOfInterface"; }) >= 2;
        },
        std::chrono::seconds(10), "a second check"));
    settle();
    EXPECT_TRUE(waitFor([&] { return !note->isVisible(); }, std::chrono::seconds(10), "no sentence"));
}

// One test, one process: Qt keeps the first system bus it connects to.
TEST(HomeScreen, AFirewallThatKeepsZuvoOutIsSaidAboveTheDevicesAndAllowLetsItIn) {
    // The double stands in for firewalld on a private bus, so no real firewall is asked or
    // changed. As locals are destroyed in reverse order, both outlive the app fixture created
    // after them.
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    FirewalldDouble firewalld(bus.address);
    // eth0 in the default zone, open; wlan0 in one that is not.
    firewalld.interfaceZones["wlan0"] = QStringLiteral("home");
    // The service is put into the runtime settings only. That is why the permanent settings of
    // "public" can be expected to be empty after Allow: anything found there would have been
    // written by the app.
    firewalld.runtime["public"].services << "zuvo";
    ASSERT_TRUE(firewalld.start());
    AppFixture f;
    auto *home = qobject_cast<HomeScreen *>(f.top());
    ASSERT_NE(home, nullptr);
    QWidget *note = find(home, "firewallNote");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisible()) << "the app's own check asks no firewall in tests";

    platform::FirewallPlaces places;
    places.ufwConf = f.dir.filePath(QStringLiteral("ufw.conf"));
    // Two interfaces are given, and only wlan0 sits in a closed zone. One blocked interface is
    // enough for the note, and its text has to name that zone, "home", and not the open default
    // one.
    home->setFirewallCheck([] { return QStringList{QStringLiteral("eth0"), QStringLiteral("wlan0")}; }, places);
    ASSERT_TRUE(waitFor([&] { return note->isVisible(); }, std::chrono::seconds(10), "the firewall's sentence"));
    EXPECT_EQ(textOf(home, "firewallText"),
              "The firewall (zone home) blocks Zuvo, so other devices cannot find or reach this one.");
    EXPECT_EQ(textOf(home, "firewallByHand"),
              "By hand: sudo firewall-cmd --permanent --zone=home --add-service=zuvo && sudo firewall-cmd --reload");
    // The command is meant to be taken to a terminal, so it must be possible to select it with the
    // mouse.
    EXPECT_TRUE(find<QLabel>(home, "firewallByHand")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(find(home, "firewallFailure")->isVisible());
    // Above the devices.
    EXPECT_LT(note->mapTo(home, QPoint()).y(), find(home, "looking")->mapTo(home, QPoint()).y());
    EXPECT_TRUE(firewalld.changes().empty()) << "nothing changes without the click";

    // Refused: why, and the sentence stays.
    firewalld.refusal = QStringLiteral("org.fedoraproject.FirewallD1.NotAuthorizedException");
    // The double now answers changes with the error set in refusal. The app has to turn that error
    // name into a sentence a person can read.
    click(home, "firewallAllow");
    ASSERT_TRUE(
        waitFor([&] { return find(home, "firewallFailure")->isVisible(); }, std::chrono::seconds(10), "why not"));
    EXPECT_EQ(textOf(home, "firewallFailure"), "The firewall was not changed: permission was refused.");
    EXPECT_TRUE(note->isVisible());
    // Allow must be usable again after a refusal, otherwise the user could not try a second time;
    // the second click below depends on it.
    EXPECT_TRUE(find(home, "firewallAllow")->isEnabled());

    firewalld.refusal.reset();
    // The recorded calls are dropped so that the checks on changes() and on the last call see only
    // what the second click causes, not the refused attempt.
    firewalld.calls.clear();
    click(home, "firewallAllow");
    ASSERT_TRUE(waitFor([&] { return !note->isVisible(); }, std::chrono::seconds(10), "the sentence gone"));
    // Allow has to write both settings. In firewalld the runtime setting takes effect at once but
    // is lost on a reload, while the permanent one applies only from the next reload on. Only the
    // closed zone may change, so "public" stays as it was.
    EXPECT_EQ(firewalld.runtime["home"].services, QStringList{"zuvo"});
    EXPECT_EQ(firewalld.permanent["home"].services, QStringList{"zuvo"});
    EXPECT_TRUE(firewalld.permanent["public"].services.isEmpty());
    for (const auto &c : firewalld.changes()) EXPECT_TRUE(c.interactive) << c.member.toStdString();
    // The check after it finds the zone open, and the sentence stays away.
    ASSERT_TRUE(waitFor(
        [&] {
            // Taking the last call needs a list that is not empty. The list was cleared before the
            // click, but the changes verified above have reached the double since then. A query
            // for "home" in last place shows that a check ran after the changes.
            const auto &last = firewalld.calls.back();
            return last.member == QLatin1String("queryService") && last.args.value(0) == QStringLiteral("home");
        },
        std::chrono::seconds(10), "the check after Allow"));
    // The check's answer may still be on its way when its question is recorded, so the loop runs
    // once more before the note is looked at.
    settle();
    EXPECT_FALSE(note->isVisible());

    // ufw: its sentence with its command to copy, and no Allow; checked again when the window shows.
    firewalld.stop();
    // firewalld is stopped first, so the ufw file is now what the check can find. The file is
    // written before the window is shown again, because the check made then has to read the new
    // content.
    writeFile(places.ufwConf, "ENABLED=yes\n");
    f.app->window()->hide();
    f.app->window()->show();
    ASSERT_TRUE(waitFor([&] { return note->isVisible(); }, std::chrono::seconds(10), "ufw's sentence"));
    EXPECT_EQ(textOf(home, "firewallText"),
              "The firewall (ufw) is on; if other devices cannot reach this one: sudo ufw allow Zuvo");
    EXPECT_TRUE(find<QLabel>(home, "firewallText")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(find(home, "firewallAllow")->isVisible());
    EXPECT_FALSE(find(home, "firewallByHand")->isVisible());
    writeFile(places.ufwConf, "ENABLED=no\n");
    f.app->window()->hide();
    f.app->window()->show();
    ASSERT_TRUE(waitFor([&] { return !note->isVisible(); }, std::chrono::seconds(10), "ufw off"));
}

TEST(HomeScreen, DragShowsAndHidesTheOverlayAndADropOpensTheSendScreen) {
    AppFixture f;
    auto *home = qobject_cast<HomeScreen *>(f.top());
    QMimeData data;
    // The test does not create this file. The screen opened by the drop takes both "x.jpg" and
    // "JPEG image" from the name alone.
    data.setUrls({QUrl::fromLocalFile("/Users/a/Pictures/x.jpg")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(home, &enter);
    EXPECT_TRUE(find(home, "dropOverlay")->isVisible());
    EXPECT_EQ(textOf(home, "dropBox"), "Drop to send");
    QDragLeaveEvent leave;
    QApplication::sendEvent(home, &leave);
    EXPECT_FALSE(find(home, "dropOverlay")->isVisible());

    // The leave event ended the first drag, so a new enter has to come before the drop, as in a
    // real drag.
    QApplication::sendEvent(home, &enter);
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(home, &dropped);
    settle();
    // Qt sends no leave event after a drop, so the drop itself has to end the dragging state.
    // Otherwise the overlay would still cover the home screen, which stays below the send screen,
    // when the user goes back.
    EXPECT_FALSE(home->isDragging());
    auto *send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(textOf(send, "title"), "Send 1 file");
    EXPECT_EQ(textOf(send, "count"), "x.jpg");
    EXPECT_EQ(textOf(send, "type"), "JPEG image");
}

// Calls onDrop directly with a web address and then with no URLs. Both leave nothing to send once
// URLs that are not local files are dropped, and a send screen for zero files must not open.
TEST(HomeScreen, DropsOfNothingLocalOpenNothing) {
    AppFixture f;
    auto *home = qobject_cast<HomeScreen *>(f.top());
    home->onDrop({QUrl(QStringLiteral("https://example.org/a.jpg"))});
    home->onDrop({});
    settle();
    EXPECT_EQ(f.nav().describe(), QStringList{"homeScreen"});
}

// Networks: the automatic choice by default, and by hand what is ticked is stored; none ticked is
// never stored (that would be the automatic choice).
TEST(SettingsScreen, NetworksAreChosenAutomaticallyOrByHand) {
    AppFixture f;
    // The list the page sees in place of the machine's own interfaces. eth0 and wlan0 may be
    // chosen automatically; docker0 may not and carries the reason, which the page shows in its
    // sentence "Not used automatically".
    std::vector<platform::NetworkInterface> kernel{
        {QStringLiteral("eth0"), 2, {{QStringLiteral("192.168.1.20"), 24}}, true, {}},
        {QStringLiteral("docker0"),
         3,
         {{QStringLiteral("172.17.0.1"), 16}},
         false,
         QStringLiteral("a bridge with no physical port (containers, virtual machines)")},
        {QStringLiteral("wlan0"), 4, {{QStringLiteral("10.8.3.7"), 16}}, true, {}},
    };
    std::vector<QStringList> stored;
    SettingsActions actions;
    actions.deviceName = [] { return QStringLiteral("Studio Linux"); };
    actions.receiveFolder = [] { return QStringLiteral("/home/kim/Downloads/Zuvo"); };
    // The real choosing rule runs over the fake list at each call, with the setting the page
    // passes in. The list is captured by reference, so wlan1, added further down, is seen the next
    // time the page asks.
    actions.interfaces = [&](const QStringList &setting) {
        return platform::chooseInterfaces(kernel, QString(), setting);
    };
    // Each choice is recorded for the checks and also written to the settings, so the page works
    // from what it has just stored. The size of the record shows whether a click stored anything
    // at all.
    actions.setInterfaces = [&](const QStringList &names) {
        stored.push_back(names);
        f.settings.setInterfaces(names);
    };
    f.nav().push(new SettingsScreen(f.nav(), f.settings, std::move(actions)));
    settle();
    // The box is looked up again at each use. The page may build its rows anew after a change, and
    // a pointer kept from before could then be stale.
    const auto box = [&](const QString &name) { return f.top()->findChild<QCheckBox *>(name); };
    ASSERT_NE(box("networksAutomatic"), nullptr);
    EXPECT_TRUE(box("networksAutomatic")->isChecked());
    EXPECT_TRUE(box("network:eth0")->isChecked());
    EXPECT_TRUE(box("network:wlan0")->isChecked());
    EXPECT_FALSE(box("network:docker0")->isChecked());
    EXPECT_FALSE(box("network:eth0")->isEnabled()) << "chosen automatically, not by hand";
    EXPECT_TRUE(visibleTexts(f.top()).contains(
        "Not used automatically: a bridge with no physical port (containers, virtual machines)"));
    EXPECT_TRUE(textOf(f.top(), "networksNote").contains("On 10.8.3.7/16 only this computer's own /24 is scanned"));

    box("networksAutomatic")->setChecked(false);
    settle();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.back(), (QStringList{"eth0", "wlan0"})) << "by hand starts from the automatic choice";
    ASSERT_TRUE(box("network:docker0")->isEnabled());
    box("network:docker0")->setChecked(true);
    settle();
    EXPECT_EQ(stored.back(), (QStringList{"eth0", "wlan0", "docker0"}));
    box("network:eth0")->setChecked(false);
    settle();
    box("network:wlan0")->setChecked(false);
    settle();
    EXPECT_EQ(stored.back(), (QStringList{"docker0"}));
    const size_t before = stored.size();
    // docker0 is the last one ticked. Unticking it would give an empty list, which means the
    // automatic choice, so the page stores nothing and ticks the box again.
    box("network:docker0")->setChecked(false);
    settle();
    EXPECT_EQ(stored.size(), before) << "the last network stays";
    EXPECT_TRUE(box("network:docker0")->isChecked());
    box("networksAutomatic")->setChecked(true);
    settle();
    EXPECT_EQ(stored.back(), QStringList());
    EXPECT_TRUE(f.settings.interfaces().isEmpty());

    // A network that comes while the page is open is listed at once.
    kernel.push_back({QStringLiteral("wlan1"), 5, {{QStringLiteral("192.168.7.2"), 24}}, true, {}});
    static_cast<SettingsScreen *>(f.top())->networksChanged();
    settle();
    ASSERT_NE(box("network:wlan1"), nullptr);
    // The page is back on automatic and wlan1 is marked as usable, so it appears ticked without a
    // click.
    EXPECT_TRUE(box("network:wlan1")->isChecked());
}

TEST(SendScreen, TitlesAndPreviewOfManyFiles) {
    EXPECT_EQ(SendScreen::titleFor(1), "Send 1 file");
    EXPECT_EQ(SendScreen::titleFor(3), "Send 3 files");
    EXPECT_EQ(SendScreen::titleFor(1234), "Send 1,234 files");
    struct Case {
        int files;
        QString more;
    };
    // At most 20 names are listed and the rest are counted: 20 files need no extra line, 21 give
    // "+1 more" and 25 give "+5 more". The count above the list still names the full number.
    for (const Case &c : std::vector<Case>{{20, {}}, {21, "+1 more"}, {25, "+5 more"}}) {
        FilesPreview preview(filesNamed(c.files));
        EXPECT_EQ(textOf(&preview, "count"), QStringLiteral("%1 files").arg(c.files));
        auto *names = find<QScrollArea>(&preview, "names");
        EXPECT_EQ(names->widget()->findChildren<QLabel *>().size(), 20);
        // The list scrolls beyond this height, so many files cannot push the rest of the screen
        // out of the window.
        EXPECT_LE(names->maximumHeight(), 200);
        if (c.more.isEmpty())
            EXPECT_EQ(find(&preview, "more"), nullptr);
        else
            EXPECT_EQ(textOf(&preview, "more"), c.more);
    }
    // A given type is used as it is, here image/png. Without a type the name decides, and "notes"
    // has no extension, so all that can be said is "File".
    std::vector<OutboundFile> typed{{"/d/a.png", "a.png", QStringLiteral("image/png")}};
    FilesPreview one(typed);
    EXPECT_EQ(textOf(&one, "type"), "PNG image");
    std::vector<OutboundFile> untyped{{"/d/notes", "notes", std::nullopt}};
    FilesPreview plain(untyped);
    EXPECT_EQ(textOf(&plain, "type"), "File");
}

TEST(SendScreen, SearchSelectionAndSend) {
    AppFixture f;
    f.app->onShare(filesNamed(2));
    settle();
    auto *send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(visibleTexts(find(send, "empty")), QStringList{"Looking for nearby devices."});
    EXPECT_FALSE(find(send, "send")->isEnabled());
    // Ends the search by hand, so the test need not wait for its timer. The text changes from
    // looking to advice, while Send stays disabled because nothing is chosen.
    send->endSearch();
    settle();
    EXPECT_EQ(visibleTexts(find(send, "empty")), QStringList{"No nearby devices. Open Zuvo on the other one."});

    f.addDevice("aaaa0001", "Laptop", "10.231.0.7");
    f.addDevice("aaaa0002", "Phone", "192.168.42.129", "android");
    EXPECT_EQ(find(send, "empty"), nullptr);
    EXPECT_FALSE(find(send, "send")->isEnabled());
    click(send, "device:aaaa0001");
    // One device at most is chosen: the second click takes the tick from the first row. Clicking
    // the chosen row again, as below, keeps it chosen and does not switch it off.
    click(send, "device:aaaa0002");
    EXPECT_EQ(send->selectedFingerprint(), QStringLiteral("aaaa0002"));
    EXPECT_EQ(find(find(send, "device:aaaa0001"), "check"), nullptr);
    EXPECT_NE(find(find(send, "device:aaaa0002"), "check"), nullptr);
    click(send, "device:aaaa0002");
    EXPECT_EQ(send->selectedFingerprint(), QStringLiteral("aaaa0002"));
    EXPECT_TRUE(find(send, "send")->isEnabled());
    // Another announcer of the same 8 digits is listed apart, and the choice stays where it was.
    f.dns->browse().notify(peerRecord("aaaa0002", "Phone", "10.231.0.66", "android"), platform::DnsSdEvent::found);
    settle();
    // Both rows carry the same object name, since it is made from the 8 digits. Exactly one tick
    // between them shows that the choice is bound to more than those digits.
    const QList<QWidget *> rows = send->findChildren<QWidget *>("device:aaaa0002");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(int(std::count_if(rows.begin(), rows.end(), [](QWidget *r) { return find(r, "check") != nullptr; })), 1);
    // No USB tag and no Browse here.
    EXPECT_EQ(find(send, "usbTag"), nullptr);
    EXPECT_EQ(find(send, "browse"), nullptr);

    // The chosen device leaves: "Send" does nothing and stays enabled.
    f.dns->browse().notify(peerRecord("aaaa0002", "Phone", "192.168.42.129", "android"), platform::DnsSdEvent::lost);
    settle();
    click(send, "send");
    EXPECT_EQ(f.top(), send);
    EXPECT_TRUE(find(send, "send")->isEnabled());

    // Back: the selection survives the device coming again; Send goes to port 53317 of its host.
    f.addDevice("aaaa0002", "Phone", "192.168.42.129", "android");
    EXPECT_NE(find(find(send, "device:aaaa0002"), "check"), nullptr);
    click(send, "send");
    auto *transfer = qobject_cast<TransferScreen *>(f.top());
    ASSERT_NE(transfer, nullptr);
    const TransferTarget &target = transfer->activeTransfer()->target();
    EXPECT_EQ(target.name, "Phone");
    EXPECT_EQ(target.host, "192.168.42.129");
    EXPECT_EQ(target.port, 53317);
    EXPECT_EQ(transfer->activeTransfer()->files().size(), 2u);
}

TEST(SendScreen, OpeningRestartsDiscoveryAndKeepsTheSelectionThroughIt) {
    AppFixture f;
    f.addDevice("aaaa0001", "Laptop", "10.231.0.7");
    const size_t browsesBefore = f.dns->browses.size();
    f.app->onShare(filesNamed(1));
    settle();
    auto *send = qobject_cast<SendScreen *>(f.top());
    // Exactly one more browse: opening the screen restarts discovery once, not once for each part
    // that watches it.
    EXPECT_EQ(f.dns->browses.size(), browsesBefore + 1);
    // The restart emptied the list: the spinner shows until devices answer again.
    EXPECT_EQ(visibleTexts(find(send, "empty")), QStringList{"Looking for nearby devices."});
    f.addDevice("aaaa0001", "Laptop", "10.231.0.7");
    click(send, "device:aaaa0001");
    // This restart empties the list while a device is chosen. The tick has to come back with the
    // device, without another click, so the choice cannot live in the row that was removed.
    f.app->discovery().restart();
    settle();
    f.addDevice("aaaa0001", "Laptop", "10.231.0.7");
    EXPECT_NE(find(find(send, "device:aaaa0001"), "check"), nullptr);
    EXPECT_TRUE(find(send, "send")->isEnabled());
}

// Remembered devices not listed now come after the listed ones, dimmed; one chosen waits for
// its device instead of sending, and the choice moves to its row once it is listed.
TEST(SendScreen, ARememberedDeviceThatIsNotHereIsOfferedASendWhenItIsBack) {
    AppFixture f;
    // Full fingerprints have 64 digits. Rows are named by the first 8, so these two appear as
    // aaaaaaaa and bbbbbbbb.
    const QString laptop(64, QLatin1Char('a')), phone(64, QLatin1Char('b'));
    f.app->knownDevices().remember(laptop, "Laptop", "linux", "10.231.0.7");
    f.app->knownDevices().remember(phone, "Phone", "android", "10.231.0.8");
    QTemporaryDir dir;
    const QString path = writeFile(dir.filePath("a.txt"), QByteArray("waits"));
    f.app->onShare({{path, "a.txt", std::nullopt}});
    settle();
    auto *send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    // Listed by its 8 digits only: the phone is here, not away.
    f.addDevice("bbbbbbbb", "Phone", "10.231.0.8", "android");
    EXPECT_EQ(find(send, "away:bbbbbbbb"), nullptr);
    QWidget *listed = find(send, "device:bbbbbbbb");
    QWidget *away = find(send, "away:aaaaaaaa");
    ASSERT_NE(listed, nullptr);
    ASSERT_NE(away, nullptr);
    // Comparing y works because both rows are placed in the same list; it would mean nothing for
    // widgets with different parents.
    EXPECT_LT(listed->y(), away->y()) << "after the listed devices";
    EXPECT_EQ(visibleTexts(away), (QStringList{"Laptop", "Not here now"}));
    EXPECT_EQ(find<QPushButton>(send, "send")->text(), "Send");

    click(send, "away:aaaaaaaa");
    EXPECT_NE(find(find(send, "away:aaaaaaaa"), "check"), nullptr);
    // A device that is away is no selected fingerprint, because nothing can be sent to it now. The
    // choice shows in its tick and in the button, which names the device it will wait for.
    EXPECT_EQ(send->selectedFingerprint(), std::nullopt);
    EXPECT_EQ(find<QPushButton>(send, "send")->text(), "Send when Laptop is back");
    click(send, "device:bbbbbbbb");
    EXPECT_EQ(find(find(send, "away:aaaaaaaa"), "check"), nullptr);
    EXPECT_EQ(find<QPushButton>(send, "send")->text(), "Send");
    click(send, "away:aaaaaaaa");
    click(send, "send");
    auto *transfer = qobject_cast<TransferScreen *>(f.top());
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->activeTransfer()->state(), TransferState::waiting);
    // The waiting batch keeps the full key, not just the 8 digits of the row, so it can be matched
    // to the right device later. The host is the one remembered from last time.
    EXPECT_EQ(transfer->activeTransfer()->target().fingerprint, laptop);
    EXPECT_EQ(transfer->activeTransfer()->target().host, "10.231.0.7");
    ASSERT_EQ(f.app->transfer().waitingBatches().size(), 1u);
    click(transfer, "cancelWaiting");
    // Cancelling has to take the batch out of the service as well as off the screen, or it would
    // still be sent once the laptop came back.
    EXPECT_TRUE(f.app->transfer().waitingBatches().empty());

    // Chosen while away, then listed by its full key: the listed row carries the choice.
    f.app->onShare({{path, "a.txt", std::nullopt}});
    settle();
    send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    click(send, "away:aaaaaaaa");
    auto record = peerRecord("aaaaaaaa", "Laptop", "10.231.0.70");
    record.txt->insert(QString::fromLatin1(DiscoveryService::kFullFingerprintKey), laptop.toUtf8());
    // Opening the send screen restarts discovery, so the record has to wait for the browse that
    // runs afterwards; handed to an earlier one, it would not reach the new list.
    waitFor([&] { return f.dns->liveBrowses() == 1; }, std::chrono::seconds(10), "a running browse");
    f.dns->browse().notify(record, platform::DnsSdEvent::found);
    settle();
    EXPECT_EQ(find(send, "away:aaaaaaaa"), nullptr);
    EXPECT_NE(find(find(send, "device:aaaaaaaa"), "check"), nullptr);
    EXPECT_EQ(send->selectedFingerprint(), QStringLiteral("aaaaaaaa"));
    EXPECT_EQ(find<QPushButton>(send, "send")->text(), "Send");

    // A text is never offered to wait (it would be kept on disk until then): no away rows.
    f.app->sendText(QStringLiteral("door code 4711"));
    settle();
    send = qobject_cast<SendScreen *>(f.top());
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(find(send, "away:aaaaaaaa"), nullptr);
    EXPECT_EQ(find(send, "away:bbbbbbbb"), nullptr);
}

TEST(TransferScreen, StateTextAndProgressLine) {
    auto t = transferOf(5);
    struct Case {
        TransferState s;
        int index;
        qint64 sent, total;
        std::optional<QString> reason;
        QString state, line;
    };
    const qint64 mb = 1048576;
    // The index counts from zero, so 1 reads "2 of 5". Percentages are rounded, 199 of 200 being
    // 99.5 and shown as 100%, and 1 of 200 being 0.5 and shown as 1%. They stop at 100 even when 5
    // MB of 3 MB are reported, and a total of zero gives 0% instead of a division by zero. A
    // rejection with the reason app_not_visible reads as waiting, since nobody has declined.
    const std::vector<Case> cases{
        {TransferState::preparing, 0, 0, 0, {}, "Preparing.", "0 B / 0 B   0%"},
        {TransferState::handshaking, 0, 0, 0, {}, "Connecting.", "0 B / 0 B   0%"},
        {TransferState::handshaking, 0, 0, 3 * mb, {}, "Connecting.", "0 B / 3.0 MB   0%"},
        {TransferState::running, 1, 3 * mb / 2, 3 * mb, {}, "2 of 5", "1.5 MB / 3.0 MB   50%"},
        {TransferState::running, 4, 199, 200, {}, "5 of 5", "199 B / 200 B   100%"},
        {TransferState::running, 0, 1, 200, {}, "1 of 5", "1.0 B / 200 B   1%"},
        {TransferState::completed, 4, 3 * mb, 3 * mb, {}, "Done.", "3.0 MB / 3.0 MB   100%"},
        {TransferState::cancelled, 2, 0, 3 * mb, {}, "Cancelled.", "0 B / 3.0 MB   0%"},
        {TransferState::rejected, 0, 0, 3 * mb, QStringLiteral("user_declined"), "Rejected.", "0 B / 3.0 MB   0%"},
        {TransferState::rejected, 0, 0, 3 * mb, QStringLiteral("app_not_visible"), "Waiting for the other device.",
         "0 B / 3.0 MB   0%"},
        {TransferState::failed, 0, 5 * mb, 3 * mb, {}, "Failed.", "5.0 MB / 3.0 MB   100%"},
    };
    for (const Case &c : cases) {
        // The two zeros after the index are the current file's own sent and total bytes. They are
        // left at zero because both texts are made from the figures of the whole batch.
        t->set(c.s, c.index, 0, 0, c.sent, c.total, c.reason);
        EXPECT_EQ(TransferScreen::stateText(*t), c.state);
        EXPECT_EQ(TransferScreen::progressLine(*t), c.line);
    }
}

TEST(TransferScreen, RowsBarAndButtonFollowTheTransfer) {
    AppFixture f;
    auto t = transferOf(3);
    auto *screen = new TransferScreen(f.nav(), t, f.app->transfer(), std::nullopt);
    f.nav().push(screen);
    settle();
    auto *bar = find<LinearProgress>(screen, "progress");
    EXPECT_EQ(textOf(screen, "title"), "Transfer");
    // There is no back control on this screen: the one action button first cancels and later
    // closes it, so a running transfer is not left by accident.
    EXPECT_EQ(find(screen, "back"), nullptr);
    EXPECT_EQ(textOf(screen, "target"), "Pixel");
    EXPECT_EQ(textOf(screen, "state"), "Preparing.");
    EXPECT_TRUE(bar->isIndeterminate());
    EXPECT_EQ(textOf(screen, "action"), "<no action>"); // a button, not a label
    auto *action = find<QPushButton>(screen, "action");
    EXPECT_EQ(action->text(), "Cancel");

    t->set(TransferState::handshaking, 0, 0, 0, 0, 3000);
    // File 1 has 440 of its 1000 bytes, hence 44% in its row, while the batch has 1440 of 3000,
    // hence 0.48 on the bar. Progress is drawn once the event loop runs, so the checks wait for
    // it.
    t->set(TransferState::running, 1, 440, 1000, 1440, 3000);
    waitFor([&] { return textOf(screen, "state") == "2 of 3"; });
    waitFor([&] { return trailingTexts(screen, 3) == QStringList{"\u2713", "44%", ""}; });
    // A file that is done or under way has the tone "ink"; one whose turn has not come is "muted".
    EXPECT_EQ(nameTones(screen, 3), (QStringList{"ink", "ink", "muted"}));
    EXPECT_FALSE(bar->isIndeterminate());
    EXPECT_NEAR(bar->value(), 0.48, 1e-9);
    EXPECT_TRUE(find(find(screen, "file1"), QString())->findChild<Spinner *>()->isVisibleTo(screen));
    EXPECT_FALSE(find(screen, "awaitingOpen")->isVisibleTo(screen));

    // A zero-length current file reads 0%.
    t->set(TransferState::running, 2, 0, 0, 3000, 3000);
    waitFor([&] { return trailingTexts(screen, 3) == QStringList{"\u2713", "\u2713", "0%"}; });

    // The click only asks for the end. The button says so and is disabled, which keeps a second
    // click out, until the transfer itself reports that it was cancelled.
    action->click();
    EXPECT_TRUE(t->cancelRequested());
    EXPECT_EQ(action->text(), "Cancelling");
    EXPECT_FALSE(action->isEnabled());
    t->set(TransferState::cancelled, 2, 0, 0, 3000, 3000);
    // Checked without waiting: a change of state is drawn at once, while progress within a state
    // is left to the event loop.
    EXPECT_EQ(textOf(screen, "state"), "Cancelled.");
    EXPECT_EQ(action->text(), "Done");
    EXPECT_TRUE(action->isEnabled());

    t->set(TransferState::completed, 2, 0, 0, 3000, 3000);
    EXPECT_EQ(textOf(screen, "state"), "Done.");
    // The last file still reports 0 of 0 bytes here. Once the batch is completed each row gets its
    // tick, whatever the figures of the current file say.
    EXPECT_EQ(trailingTexts(screen, 3), (QStringList{"\u2713", "\u2713", "\u2713"}));
    EXPECT_EQ(nameTones(screen, 3), (QStringList{"ink", "ink", "ink"}));
}

TEST(TransferScreen, AwaitingOpenShowsTheHintAndRetryStartsANewAttempt) {
    AppFixture f;
    auto t = transferOf(1);
    f.nav().push(new TransferScreen(f.nav(), t, f.app->transfer(), std::nullopt));
    // Of the reasons for a rejection, app_not_visible is the one the user can do something about,
    // so it brings up the hint and turns the action button into a filled Retry.
    t->set(TransferState::rejected, 0, 0, 0, 0, 10, QStringLiteral("app_not_visible"));
    QWidget *screen = f.top();
    EXPECT_TRUE(find(screen, "awaitingOpen")->isVisibleTo(screen));
    EXPECT_EQ(
        visibleTexts(find(screen, "awaitingOpen")),
        (QStringList{"The other device isn\u2019t showing the prompt.", "Open Zuvo on the phone, then tap Retry."}));
    auto *action = find<QPushButton>(screen, "action");
    EXPECT_EQ(action->text(), "Retry");
    EXPECT_EQ(action->property("kind").toString(), "filled");
    action->click();
    settle();
    auto *next = qobject_cast<TransferScreen *>(f.top());
    ASSERT_NE(next, nullptr);
    // Retry does not revive the old transfer, which has ended, but builds a new one with the same
    // target and files.
    EXPECT_NE(next->activeTransfer(), t);
    EXPECT_EQ(next->activeTransfer()->target().name, t->target().name);
    EXPECT_EQ(next->activeTransfer()->files().front().path, t->files().front().path);
    // Home and one transfer screen: the new attempt takes the place of the old screen. If it were
    // put on top, each retry would leave another finished transfer underneath.
    EXPECT_EQ(f.nav().routes().size(), 2);
}

// A failed send says why in a sentence and offers Retry, which resumes with the same files.
TEST(TransferScreen, AFailureSaysWhyAndRetryStartsAgain) {
    AppFixture f;
    auto t = transferOf(1);
    f.nav().push(new TransferScreen(f.nav(), t, f.app->transfer(), std::nullopt));
    QWidget *screen = f.top();
    EXPECT_FALSE(find(screen, "retry")->isVisibleTo(screen));
    const QString lost = QStringLiteral("The connection to Pixel was lost. Sending again resumes where it stopped.");
    t->set(TransferState::failed, 0, 0, 0, 5, 10, std::nullopt, lost);
    EXPECT_EQ(textOf(screen, "state"), "Failed.");
    EXPECT_EQ(textOf(screen, "failureReason"), lost);
    EXPECT_TRUE(find(screen, "failureReason")->isVisibleTo(screen));
    // After a failure the action button is Done and Retry is a button of its own, unlike the
    // rejection by a hidden app, where the action button itself becomes Retry.
    EXPECT_EQ(find<QPushButton>(screen, "action")->text(), "Done");
    click(screen, "retry");
    auto *next = qobject_cast<TransferScreen *>(f.top());
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->activeTransfer(), t);
    EXPECT_EQ(next->activeTransfer()->files().front().path, t->files().front().path);
}

TEST(IncomingRequestDialog, SenderSummarySizeAndId) {
    struct Case {
        std::optional<QString> sender;
        std::vector<BatchFileEntry> files;
        QString name, summary, size;
    };
    // A single file is shown by its name, any other number as a count, and the size is the sum: 1,
    // 2 and 3 bytes give "6.0 B". An empty batch reads "0 files" and "0 B". Small values get a
    // decimal, so 50 reads "50.0 B", but 500 reads "500 B". A sender without a name becomes "A
    // nearby device".
    const std::vector<Case> cases{
        {std::nullopt, {BatchFileEntry("report.pdf", 1048576)}, "A nearby device", "report.pdf", "1.0 MB"},
        {QStringLiteral("Kim's Pixel"),
         {BatchFileEntry("a", 1), BatchFileEntry("b", 2), BatchFileEntry("c", 3)},
         "Kim's Pixel",
         "3 files",
         "6.0 B"},
        {QStringLiteral("P"), {}, "P", "0 files", "0 B"},
        {QStringLiteral("P"), {BatchFileEntry("x", 500)}, "P", "x", "500 B"},
        {QStringLiteral("P"), {BatchFileEntry("y", 50)}, "P", "y", "50.0 B"},
    };
    for (const Case &c : cases) {
        IncomingRequestDialog dialog(std::make_shared<IncomingRequest>(manifestOf(c.files, c.sender), "0a1b2c3d"));
        EXPECT_EQ(visibleTexts(&dialog), (QStringList{"FROM", c.name, c.summary, c.size, "ID  0a1b2c3d"}));
        EXPECT_LE(dialog.width(), 380);
    }
}

// An offer from the browser page: its sender line, the browser below it and the text sent with
// it, all as peer text; no key, so no ID and nothing to always accept.
TEST(IncomingRequestDialog, ABrowserOfferNamesTheBrowserAndShowsItsText) {
    // One string with each kind of trouble: markup, a line break, a right-to-left override that
    // would turn the following letters round, and 300 wide letters that would stretch the dialog.
    const QString hostile = QStringLiteral("<b>Chrome</b>\n\u202Ediordna") + QString(300, QLatin1Char('W'));
    struct Case {
        const char *label;
        std::vector<BatchFileEntry> files;
        QString browser;
        std::optional<QString> text;
        QStringList texts;
    };
    // The size is counted in units of 1024: 2,400,000 bytes are 2.29 MB, shown as "2.3 MB". An
    // offer with only a text reads "A text" and has no size line, since there are no files to add
    // up.
    const std::vector<Case> cases{
        {"a file and a text",
         {BatchFileEntry("IMG_1.jpg", 2'400'000)},
         QStringLiteral("Chrome 120 on Android"),
         QStringLiteral("Hi!\nThe photo from today."),
         {"FROM", "Browser on 10.231.9.20", "Chrome 120 on Android", "IMG_1.jpg", "2.3 MB"}},
        {"a text alone",
         {},
         QStringLiteral("Firefox on Android"),
         QStringLiteral("call me"),
         {"FROM", "Browser on 10.231.9.20", "Firefox on Android", "A text"}},
        {"hostile names and text",
         {BatchFileEntry("a", 1)},
         hostile,
         hostile + QStringLiteral("\r\n\x1b[2J"),
         {"FROM", "Browser on 10.231.9.20", hostile, "a", "1.0 B"}},
        {"files without a text",
         {BatchFileEntry("a", 1), BatchFileEntry("b", 2)},
         QStringLiteral("Safari"),
         std::nullopt,
         {"FROM", "Browser on 10.231.9.20", "Safari", "2 files", "3.0 B"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto request = browserOffer(manifestOf(c.files, QStringLiteral("Browser on 10.231.9.20")), c.browser, c.text);
        IncomingRequestDialog dialog(request);
        // The dialog has to be shown and laid out before the height of the text view means
        // anything.
        dialog.show();
        settle();
        // The helper gives a label's whole text and not its drawn form: the hostile case expects
        // the raw name with its line break here, while the label's own text, checked below,
        // contains none.
        EXPECT_EQ(visibleTexts(&dialog), c.texts);
        auto *browser = find<QLabel>(&dialog, "browser");
        ASSERT_NE(browser, nullptr);
        EXPECT_EQ(browser->textFormat(), Qt::PlainText);
        EXPECT_FALSE(browser->text().contains(QLatin1Char('\n')));
        EXPECT_FALSE(browser->text().contains(QChar(0x202E)));
        EXPECT_LE(browser->text().size(), kNameDisplayCap);
        EXPECT_EQ(find(&dialog, "alwaysAccept"), nullptr);
        EXPECT_EQ(find(&dialog, "id"), nullptr);
        auto *text = find<QPlainTextEdit>(&dialog, "text");
        // The view exists exactly when the offer has a text. Because this is an ASSERT, c.text
        // surely has a value where it is dereferenced below.
        ASSERT_EQ(text != nullptr, c.text.has_value());
        if (text) {
            EXPECT_EQ(text->toPlainText(), displayLines(cutText(*c.text, kTextDisplayCap)));
            EXPECT_FALSE(text->toPlainText().contains(QChar(0x202E)));
            EXPECT_FALSE(text->toPlainText().contains(QChar(0x1b)));
            EXPECT_TRUE(text->isReadOnly());
            // The view grows to kTextLines lines at most and scrolls beyond that; the 20 pixels
            // leave room for its frame and margins. A long text therefore cannot push the buttons
            // away.
            EXPECT_LE(text->height(),
                      IncomingRequestDialog::kTextLines * QFontMetrics(text->font()).lineSpacing() + 20);
        }
        EXPECT_LE(dialog.width(), 380);
        click(&dialog, "reject");
        EXPECT_TRUE(request->isAnswered());
    }
}

TEST(IncomingRequestDialog, OnlyAcceptOrRejectEndsIt) {
    AppFixture f;
    auto request = std::make_shared<IncomingRequest>(manifestOf({BatchFileEntry("a", 1)}), "0a1b2c3d");
    f.app->onIncomingRequest(request);
    settle();
    QDialog *dialog = f.topDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_LE(dialog->width(), 380);
    EXPECT_GE(dialog->geometry().left() - f.app->window()->geometry().left(), 80);
    // Escape, close() and reject() are the usual ways out of a QDialog. If one of them worked, the
    // dialog would be gone with the request still unanswered and nobody left to answer it.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    dialog->reject();
    settle();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(request->isAnswered());
    click(dialog, "accept");
    EXPECT_TRUE(request->isAnswered());
    EXPECT_TRUE(f.nav().dialogs().isEmpty());
}

TEST(IncomingTransferScreen, ProgressLineTable) {
    struct Case {
        int files;
        int index;
        qint64 received;
        QString line;
    };
    const qint64 mb = 1048576;
    // Each file has 2 MB, so four files make 8 MB, and 2 MB received are 25%. The index counts
    // from zero, so 1 of four reads "2/4"; a single file gets no such count.
    const std::vector<Case> cases{
        {1, 0, 0, "0 B / 2.0 MB   0%"},
        {1, 0, mb, "1.0 MB / 2.0 MB   50%"},
        {4, 1, 2 * mb, "2.0 MB / 8.0 MB   25%   2/4"},
        {2, 1, 4 * mb, "4.0 MB / 4.0 MB   100%   2/2"},
    };
    for (const Case &c : cases) {
        std::vector<BatchFileEntry> entries;
        for (int i = 0; i < c.files; ++i) entries.emplace_back(QStringLiteral("f%1").arg(i), 2 * mb);
        StagedIncoming t(manifestOf(entries));
        t.set(c.index, c.received);
        EXPECT_EQ(IncomingTransferScreen::progressLine(t), c.line);
    }
    // dirOf cuts the path at its last slash: "a/b/" gives "a/b" and "/x" gives an empty text. A
    // path without a slash comes back unchanged.
    const std::vector<std::pair<QString, QString>> dirs{
        {"/Users/a/Downloads/x.jpg", "/Users/a/Downloads"}, {"x.jpg", "x.jpg"}, {"/x", ""}, {"a/b/", "a/b"}};
    for (const auto &[path, dir] : dirs) EXPECT_EQ(dirOf(path), dir) << path.toStdString();
}

TEST(IncomingTransferScreen, ShowsProgressThenWhereFilesWentOrWhyItFailed) {
    AppFixture f;
    auto t = std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry("report.pdf", 1000)}, std::nullopt));
    f.app->onIncomingTransfer(t);
    settle();
    QWidget *screen = f.top();
    auto *bar = find<LinearProgress>(screen, "progress");
    EXPECT_EQ(visibleTexts(screen),
              (QStringList{"Receiving", "FROM", "Nearby device", "report.pdf", "1000 B", "0 B / 1000 B   0%"}));
    // The offer names the sizes in advance, so the bar has a value from the start, unlike the
    // sending screen while it prepares.
    EXPECT_FALSE(bar->isIndeterminate());
    t->set(0, 250);
    waitFor([&] { return textOf(screen, "progressLine") == "250 B / 1000 B   25%"; });
    EXPECT_DOUBLE_EQ(bar->value(), 0.25);
    // Finished with only 250 of 1000 bytes counted: the bar is filled because the transfer is
    // over, but the line keeps the figures that were reported.
    t->set(0, 250, true, {"/home/k/Downloads/Zuvo/Documents/report.pdf"});
    EXPECT_DOUBLE_EQ(bar->value(), 1.0);
    EXPECT_EQ(textOf(screen, "progressLine"), "250 B / 1000 B   25%");
    EXPECT_EQ(visibleTexts(find(screen, "result")), (QStringList{"SAVED TO", "/home/k/Downloads/Zuvo/Documents"}));
    // Finished without any saved path: a dash stands where the folder would be, so the line is not
    // left empty.
    t->set(0, 1000, true, {});
    EXPECT_EQ(textOf(screen, "savedTo"), "\u2014");
    const QString lost = QStringLiteral("The connection to Nearby device was lost. Files that arrived whole are kept.");
    t->set(0, 500, true, {}, lost);
    EXPECT_EQ(visibleTexts(find(screen, "result")), QStringList{lost});
    EXPECT_EQ(find(screen, "failure")->property("tone").toString(), "accent");
    EXPECT_EQ(find(screen, "failure")->font().pixelSize(), 14);
}

// Names from peers: 500 characters without a space, or rich-text markup, on every screen that shows
// them: plain text, elided, and the window keeps its width.
TEST(PeerText, NeverWidensTheWindowAndIsShownAsPlainText) {
    const QString longName(500, QLatin1Char('W'));
    const QString markup = QStringLiteral(
        "<b>x</b><img src=\"/etc/passwd\"><a href=\"http://e\">y</a><table width=5000><tr><td>z</td></tr></table>");
    for (const QString &name : {longName, markup}) {
        AppFixture f;
        QWidget *window = f.app->window();
        // Run after each screen. The minimum size hint is checked as well as the width, since a
        // label that asks for more than 900 could widen the window at a later layout. Dialogs are
        // windows of their own, so their labels are added and they have their own limit of 380.
        auto checkWindow = [&](const char *where) {
            settle();
            EXPECT_EQ(window->width(), 900) << where;
            EXPECT_LE(window->minimumSizeHint().width(), 900) << where;
            QList<QLabel *> labels = window->findChildren<QLabel *>();
            for (QDialog *d : f.nav().dialogs()) {
                labels += d->findChildren<QLabel *>();
                EXPECT_LE(d->width(), 380) << where;
            }
            for (QLabel *l : labels) {
                // QLabel decides by itself whether a text is markup unless a format is set, so a
                // peer's tags would be rendered. Hidden labels are checked too, because they may
                // be shown later; only the position check is limited to visible ones.
                EXPECT_EQ(l->textFormat(), Qt::PlainText) << where;
                if (l->isVisible()) {
                    EXPECT_LE(l->mapTo(l->window(), QPoint(l->width(), 0)).x(), l->window()->width()) << where;
                }
            }
        };
        // An Android device at a 192.168.42.x address gets both the USB tag and Browse, which
        // leaves its name the least room in the row.
        f.addDevice("0badc0de", name, "192.168.42.7", "android");
        checkWindow("home");
        EXPECT_TRUE(find<QLabel>(find(f.top(), "device:0badc0de"), "name")->text().endsWith(QChar(0x2026)) ||
                    name == markup);
        std::vector<OutboundFile> files{{"/d/" + name, name, std::nullopt}};
        f.app->onShare(files);
        // Opening the send screen restarted discovery and emptied the list, so the device has to
        // be announced again before it can be clicked.
        f.addDevice("0badc0de", name, "192.168.42.7", "android");
        checkWindow("send");
        click(f.top(), "device:0badc0de");
        click(f.top(), "send");
        checkWindow("transfer");
        f.app->onIncomingRequest(
            std::make_shared<IncomingRequest>(manifestOf({BatchFileEntry(name, 1)}, name), "0badc0de"));
        checkWindow("dialog");
        click(f.topDialog(), "reject");
        auto t = std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry(name, 1)}, name));
        f.app->onIncomingTransfer(t);
        // The name also serves as the failure sentence, which can contain text from a peer, so
        // that label has to pass the same checks.
        t->set(0, 1, true, {}, name);
        checkWindow("incoming");
    }
}

// The dialog is a window of its own and is searched for among the top-level widgets; one that is
// closed but not yet deleted is skipped by its visibility. If none appears within five seconds the
// result is null, so the caller has to check it.
AddDeviceDialog *openAddDialog(AppFixture &f) {
    click(f.top(), "addByAddress");
    AddDeviceDialog *dialog = nullptr;
    waitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<AddDeviceDialog *>(w); d && d->isVisible()) dialog = d;
            return dialog != nullptr;
        },
        std::chrono::seconds(5), "the add dialog");
    return dialog;
}

// Typed, probed, shown, added: remembered, listed, then removed in Settings.
TEST(AddByAddress, ProbedShownAddedListedAndRemovedInSettings) {
    test::ReceiverFixture<> desk(QStringLiteral("Desk"));
    const QString key = desk.identity.identity().fullFingerprint();
    AppFixture f;
    AddDeviceDialog *dialog = openAddDialog(f);
    ASSERT_NE(dialog, nullptr);
    auto *address = find<QLineEdit>(dialog, "address");
    ASSERT_NE(address, nullptr);

    // What is refused before anything is asked, and an address where nothing answers.
    const quint16 closed = [] {
        // The system picks a free port, and the server is closed again when the lambda returns,
        // which leaves a port number where nothing listens.
        QTcpServer s;
        s.listen(QHostAddress::LocalHost);
        return s.serverPort();
    }();
    // The first two are refused for their form: 99999 is above 65535, and a host name has no
    // spaces or semicolons. The third is well formed and fails only once it has been tried.
    const std::vector<std::pair<QString, QString>> unanswered = {
        {"127.0.0.1:99999", "Type an IP address, address:port (1-65535) or a host name."},
        {"desk; rm -rf ~", "Type an IP address, address:port (1-65535) or a host name."},
        {QStringLiteral("127.0.0.1:%1").arg(closed),
         QStringLiteral("Nothing answered at 127.0.0.1:%1: check the address and that Zuvo is open there.")
             .arg(closed)},
    };
    for (const auto &[typed, said] : unanswered) {
        address->clear();
        QTest::keyClicks(address, typed);
        click(dialog, "probe");
        waitFor([&] { return textOf(dialog, "status") == said; }, std::chrono::seconds(10), "the sentence");
        EXPECT_EQ(textOf(dialog, "status"), said) << typed.toStdString();
        // Checked after each failed try: without a device that answered there is nothing to add
        // and no name to show.
        EXPECT_FALSE(find<QPushButton>(dialog, "add")->isEnabled());
        EXPECT_FALSE(find(dialog, "name")->isVisible());
    }

    address->clear();
    QTest::keyClicks(address, QStringLiteral("127.0.0.1:%1").arg(desk.port()));
    click(dialog, "probe");
    waitFor([&] { return find<QPushButton>(dialog, "add")->isEnabled(); }, std::chrono::seconds(10), "found");
    EXPECT_EQ(textOf(dialog, "name"), "Desk");
    EXPECT_EQ(textOf(dialog, "id"), "ID  " + key.left(8));
    // The key is broken into groups and lines for reading, so spaces and line breaks are taken out
    // before it is compared with the real one.
    EXPECT_EQ(textOf(dialog, "key").remove(' ').remove('\n'), key);
    EXPECT_FALSE(f.app->knownDevices().find(key)) << "nothing remembered before Add";
    click(dialog, "add");

    const std::optional<KnownDevice> known = f.app->knownDevices().find(key);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->hosts, QStringList{"127.0.0.1"});
    EXPECT_EQ(known->port, int(desk.port()));
    waitFor([&] { return find(f.top(), "device:" + key.left(8)) != nullptr; }, std::chrono::seconds(10),
            "listed on the home screen");
    ASSERT_EQ(f.app->discovery().devices().size(), 1);
    // No DNS-SD record was announced in this test, so the row can only come from the address just
    // remembered, which is what this flag says.
    EXPECT_TRUE(f.app->discovery().devices().front().remembered);
    EXPECT_EQ(textOf(find(f.top(), "device:" + key.left(8)), "name"), "Desk");

    f.app->showSettings();
    settle();
    EXPECT_EQ(textOf(f.top(), "rememberedId"), "ID  " + key.left(8) + QStringLiteral("  \u00b7  127.0.0.1"));
    click(f.top(), "removeRemembered");
    EXPECT_TRUE(f.app->knownDevices().devices().empty());
    EXPECT_NE(find(f.top(), "noRemembered"), nullptr);
}

// Nothing wakes the process while the window sits idle: animations run only while shown.
TEST(Idle, NoTimerRunsOnIdleScreens) {
    AppFixture f;
    // Gives the class of each active timer's parent, not just a number, so a failure names the
    // widget that keeps the process awake. It sees the QTimer objects below the window and no
    // others.
    auto running = [&] {
        QStringList names;
        for (QTimer *t : f.app->window()->findChildren<QTimer *>())
            if (t->isActive())
                names << (t->parent() ? QString::fromLatin1(t->parent()->metaObject()->className()) : QString());
        return names;
    };
    f.addDevice("aaaa0001", "Laptop", "10.231.0.7");
    f.addDevice("aaaa0002", "Phone", "192.168.42.129", "android");
    settle();
    EXPECT_EQ(running(), QStringList{});

    f.app->onShare(filesNamed(1));
    settle();
    auto *send = qobject_cast<SendScreen *>(f.top());
    EXPECT_EQ(running().size(), 2); // the search timer and the spinner
    // The end of the search has to stop both: its own timer, and the spinner that goes with the
    // "Looking" text.
    send->endSearch();
    settle();
    EXPECT_EQ(running(), QStringList{});
    f.nav().pop();

    auto t = transferOf(2);
    f.nav().push(new TransferScreen(f.nav(), t, f.app->transfer(), std::nullopt));
    settle();
    EXPECT_FALSE(running().isEmpty()); // the bar moves without a value
    // With real figures the bar no longer has to move by itself, and after completion no row has a
    // spinner, so the list of timers must be empty again.
    t->set(TransferState::running, 0, 5, 10, 5, 20);
    t->set(TransferState::completed, 1, 10, 10, 20, 20);
    settle();
    EXPECT_EQ(running(), QStringList{});
}

// Progress changes at every chunk; the screens redraw from the latest values once the loop runs,
// never once per change.
TEST(Progress, ChangesAreCoalescedIntoOneRebuild) {
    AppFixture f;
    auto t = transferOf(1);
    auto *screen = new TransferScreen(f.nav(), t, f.app->transfer(), std::nullopt);
    f.nav().push(screen);
    // This first state is drawn before the burst, so that a known line is on the screen: 100,000
    // bytes are 97.7 KB at 1024 bytes each.
    t->set(TransferState::running, 0, 0, 100'000, 0, 100'000);
    settle();
    EXPECT_EQ(textOf(screen, "progressLine"), "0 B / 97.7 KB   0%");
    // The event loop does not run inside this loop, so 50,000 changes pile up. Redrawing at each
    // of them would already show in the line checked next.
    for (qint64 sent = 1; sent <= 50'000; ++sent) t->set(TransferState::running, 0, sent, 100'000, sent, 100'000);
    // Nothing was redrawn while the changes came in.
    EXPECT_EQ(textOf(screen, "progressLine"), "0 B / 97.7 KB   0%");
    waitFor([&] { return textOf(screen, "progressLine") == "48.8 KB / 97.7 KB   50%"; });
    EXPECT_EQ(textOf(find(screen, "file0"), "trailing"), "50%");

    auto in = std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry("a", 1000), BatchFileEntry("b", 1000)}));
    f.app->onIncomingTransfer(in);
    settle();
    QWidget *incoming = f.top();
    for (qint64 got = 1; got <= 900; ++got) in->set(0, got);
    EXPECT_EQ(textOf(incoming, "progressLine"), "0 B / 2.0 KB   0%   1/2");
    // Only the last of the 900 changes is drawn: 900 of 2000 bytes are 45%, and the total of 2000
    // reads "2.0 KB".
    waitFor([&] { return textOf(incoming, "progressLine") == "900 B / 2.0 KB   45%   1/2"; });
    // A new file and the end are shown at once.
    in->set(1, 1500);
    // No waiting here: the step from the first file to the second is drawn directly, with 1500 of
    // 2000 bytes as 75%.
    EXPECT_EQ(textOf(incoming, "progressLine"), "1.5 KB / 2.0 KB   75%   2/2");
    in->set(1, 2000, true, {"/d/a"});
    EXPECT_TRUE(find(incoming, "result")->isVisibleTo(incoming));
}
