// The navigation of the window as a table of (stack before, event, stack after), over the real
// root app with a fake DNS-SD. Stacks list the routes bottom first, then the open dialogs; a name
// ending in "+" is a page or dialog that the event made.
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/send_screen.h"
#include "app/screens/transfer_screen.h"
#include "app_test_support.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>
#include <QStackedWidget>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// These must equal the object names of the pages and dialogs, because the table compares stacks by
// object name.
const QString kHome = QStringLiteral("homeScreen");
const QString kSend = QStringLiteral("sendScreen");
const QString kTransfer = QStringLiteral("transferScreen");
const QString kIncoming = QStringLiteral("incomingTransferScreen");
const QString kOnboarding = QStringLiteral("onboardingScreen");
const QString kDialog = QStringLiteral("incomingRequestDialog");
const QString kBrowse = QStringLiteral("browseScreen");

// Only names and count matter to the navigation. A send started with these files ends by itself,
// which topTransferEnds() relies on. With n = 0 the list is empty.
std::vector<OutboundFile> someFiles(int n = 2) {
    std::vector<OutboundFile> files;
    for (int i = 0; i < n; ++i)
        files.push_back({QStringLiteral("/tmp/f%1.txt").arg(i), QStringLiteral("f%1.txt").arg(i), std::nullopt});
    return files;
}

// A transfer that the test puts straight into a state, without any network. The reason goes with
// states such as rejected, where the screen may act on it.
std::shared_ptr<StagedTransfer> transferIn(TransferState state, std::optional<QString> reason = std::nullopt) {
    auto t = std::make_shared<StagedTransfer>(TransferTarget{QStringLiteral("Pixel"), QStringLiteral("127.0.0.1"), 1},
                                              someFiles());
    t->set(state, 0, 0, 0, 0, 0, reason);
    return t;
}

// Carries a fingerprint but no public key, which is enough for tests that do not trust the sender.
std::shared_ptr<IncomingRequest> offer(int files = 1) {
    std::vector<BatchFileEntry> entries;
    for (int i = 0; i < files; ++i) entries.emplace_back(QStringLiteral("photo%1.jpg").arg(i), 1000);
    return std::make_shared<IncomingRequest>(manifestOf(entries), QStringLiteral("0a1b2c3d"));
}

// Builders of the stack before the event, above the first home screen.
using Step = std::function<void(AppFixture &)>;

// The returned step runs later, when a fixture exists, so it captures its arguments by value. With
// withHome the screen gets a callback that resets the app to a new home screen; without it,
// leaving the screen goes back to the page below.
Step pushTransfer(TransferState state, bool withHome, std::optional<QString> reason = std::nullopt) {
    return [=](AppFixture &f) {
        HomeCallback onHome;
        // Holds a plain pointer to the app, so the callback must not be called after the fixture
        // has dropped its app.
        if (withHome) onHome = [app = f.app.get()] { app->backToHome(); };
        f.nav().push(new TransferScreen(f.nav(), transferIn(state, reason), f.app->transfer(), onHome));
    };
}
// With n = 0 the share is empty and must leave the stack as it is.
Step share(int n = 2) {
    return [n](AppFixture &f) { f.app->onShare(someFiles(n)); };
}
// Calls the handler of the bottom page directly, without drag events. The list mixes a local file
// with a web address, and the send screen must still open.
Step drop() {
    return [](AppFixture &f) {
        auto *home = qobject_cast<HomeScreen *>(f.nav().routes().front());
        home->onDrop(
            {QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")), QUrl(QStringLiteral("https://example.org/x"))});
    };
}
// The argument false opens the page in the way that leaves the "seen" flag alone; the onboarding
// tests below check this.
Step onboarding() {
    return [](AppFixture &f) { f.app->showOnboarding(false); };
}
Step offerArrives(int files = 1) {
    return [files](AppFixture &f) { f.app->onIncomingRequest(offer(files)); };
}
// Puts a staged transfer of one 10-byte file on screen, as if its offer had been accepted already.
Step acceptedArrives() {
    return [](AppFixture &f) {
        f.app->onIncomingTransfer(
            std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry(QStringLiteral("a.jpg"), 10)})));
    };
}
// The top page is looked up when the step runs, not when the table is built, so the click lands on
// whatever the earlier steps left there.
Step clickTop(const QString &name) {
    return [name](AppFixture &f) { click(f.top(), name); };
}
// Acts on the dialog opened last; those under it stay.
Step clickDialog(const QString &name) {
    return [name](AppFixture &f) { click(f.topDialog(), name); };
}
// The key event goes straight to the window, even with a dialog open. The row "back refused under
// dialog" therefore tests the window's own refusal, not the dialog's hold on input.
Step back() {
    return [](AppFixture &f) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(f.app->window(), &press);
    };
}
// Tries both ways to dismiss a dialog without an answer: the Escape key, then a close request. The
// row that uses it expects the dialog to survive both.
Step escapeOnDialog() {
    return [](AppFixture &f) {
        QTest::keyClick(f.topDialog(), Qt::Key_Escape);
        f.topDialog()->close();
    };
}
// Completes the transfer that acceptedArrives() staged: 10 of 10 bytes, finished, with one saved
// path. It must therefore come after that step, with the incoming screen on top.
Step finishIncoming() {
    return [](AppFixture &f) {
        auto *screen = qobject_cast<IncomingTransferScreen *>(f.top());
        auto *staged = dynamic_cast<StagedIncoming *>(screen->transfer().get());
        // A failed assertion leaves only this lambda, not the whole test; here that keeps the next
        // line from using a null pointer.
        ASSERT_NE(staged, nullptr);
        staged->set(0, 10, true, {QStringLiteral("/d/a.jpg")});
    };
}
// Works on an open send screen. The device is added first, because its list entry does not exist
// before.
Step sendToDevice() {
    return [](AppFixture &f) {
        f.addDevice(QStringLiteral("aaaa0001"), QStringLiteral("Pixel"), QStringLiteral("127.0.0.1"));
        click(f.top(), QStringLiteral("device:aaaa0001"));
        click(f.top(), QStringLiteral("send"));
    };
}
// The send the app started ends on its own: its files are not there.
Step topTransferEnds() {
    // A running transfer refuses to be left, so rows that click "action" to leave need this first.
    // Which final state is reached does not matter.
    return [](AppFixture &f) {
        auto *screen = qobject_cast<TransferScreen *>(f.top());
        waitFor([&] { return isFinal(screen->activeTransfer()->state()); }, std::chrono::seconds(10), "the send's end");
    };
}
// The device has to be listed before the home screen offers the "browse" control for it.
Step usbPhoneBrowse() {
    return [](AppFixture &f) {
        f.addDevice(QStringLiteral("aaaa0002"), QStringLiteral("Phone"), QStringLiteral("192.168.42.129"),
                    QStringLiteral("android-14"));
        click(f.top(), QStringLiteral("browse"));
    };
}

// One case of the table. The steps in before run in order, each followed by settling; then the
// event runs once, and after is the expected stack, bottom first.
struct Row {
    const char *name;
    std::vector<Step> before;
    Step event;
    QStringList after;
};

// Marks by object and not by name: a page replaced by another of the same kind keeps its name but
// gets a "+". Routes come first and dialogs after them, the order that the table's last column
// uses.
QStringList describeMarkingNew(Navigator &nav, const QList<QObject *> &old) {
    QStringList out;
    QList<QObject *> now;
    for (QWidget *w : nav.routes()) now << w;
    for (QDialog *d : nav.dialogs()) now << d;
    for (QObject *o : now) out << o->objectName() + (old.contains(o) ? QString() : QStringLiteral("+"));
    return out;
}

} // namespace

// The two rows for "Done" after a send show the main contrast. After a share the whole stack gives
// way to a new home screen, written with a "+", while after a drop the old home screen comes back,
// written without one.
TEST(Navigation, TableOfEvents) {
    const std::vector<Row> rows{
        {"how it works", {}, clickTop("help"), {kHome, kOnboarding + "+"}},
        {"got it", {onboarding()}, clickTop("gotIt"), {kHome}},
        {"back refused on onboarding", {onboarding()}, back(), {kHome, kOnboarding}},
        {"drop", {}, drop(), {kHome, kSend + "+"}},
        {"back from send", {drop()}, back(), {kHome}},
        {"back control of send", {drop()}, clickTop("back"), {kHome}},
        {"send replaces send screen", {drop()}, sendToDevice(), {kHome, kTransfer + "+"}},
        {"share over transfer",
         {pushTransfer(TransferState::running, false)},
         share(),
         {kHome, kTransfer, kSend + "+"}},
        {"empty share", {pushTransfer(TransferState::running, false)}, share(0), {kHome, kTransfer}},
        {"send after share",
         {pushTransfer(TransferState::running, false), share()},
         sendToDevice(),
         {kHome, kTransfer, kTransfer + "+"}},
        {"done after share",
         {pushTransfer(TransferState::running, false), share(), sendToDevice(), topTransferEnds()},
         clickTop("action"),
         {kHome + "+"}},
        {"done after drop", {pushTransfer(TransferState::completed, false)}, clickTop("action"), {kHome}},
        {"done after drop, deeper", {drop(), sendToDevice(), topTransferEnds()}, clickTop("action"), {kHome}},
        {"back while running", {pushTransfer(TransferState::running, false)}, back(), {kHome, kTransfer}},
        {"back once ended, no home", {pushTransfer(TransferState::cancelled, false)}, back(), {kHome}},
        {"back once ended, home given", {pushTransfer(TransferState::failed, true)}, back(), {kHome + "+"}},
        {"retry",
         {pushTransfer(TransferState::rejected, false, QStringLiteral("app_not_visible"))},
         clickTop("action"),
         {kHome, kTransfer + "+"}},
        {"offer over home", {}, offerArrives(), {kHome, kDialog + "+"}},
        {"offer over onboarding", {onboarding()}, offerArrives(), {kHome, kOnboarding, kDialog + "+"}},
        {"offer over offer", {offerArrives()}, offerArrives(2), {kHome, kDialog, kDialog + "+"}},
        {"accept top dialog", {offerArrives(), offerArrives()}, clickDialog("accept"), {kHome, kDialog}},
        {"reject top dialog", {offerArrives()}, clickDialog("reject"), {kHome}},
        {"escape and close refused", {offerArrives()}, escapeOnDialog(), {kHome, kDialog}},
        {"back refused under dialog", {drop(), offerArrives()}, back(), {kHome, kSend, kDialog}},
        {"accepted transfer",
         {pushTransfer(TransferState::running, false)},
         acceptedArrives(),
         {kHome, kTransfer, kIncoming + "+"}},
        {"back from incoming", {acceptedArrives()}, clickTop("back"), {kHome}},
        {"incoming done resets all",
         {pushTransfer(TransferState::running, false), acceptedArrives(), finishIncoming()},
         clickTop("done"),
         {kHome + "+"}},
        {"browse", {}, usbPhoneBrowse(), {kHome, kBrowse + "+"}},
        {"back from browse", {usbPhoneBrowse()}, back(), {kHome}},
    };
    // Building the table runs none of the steps; they act on the fixture of their own row, inside
    // this loop.
    for (const Row &row : rows) {
        // Puts the row's name into failures raised inside steps too, which do not know their row.
        SCOPED_TRACE(row.name);
        // A new app for each row, so no row depends on what an earlier one left behind.
        AppFixture f;
        for (const Step &step : row.before) {
            step(f);
            settle();
        }
        // Taken after the preparing steps and before the event, so only what the event itself made
        // counts as new.
        QList<QObject *> old;
        for (QWidget *w : f.nav().routes()) old << w;
        for (QDialog *d : f.nav().dialogs()) old << d;
        row.event(f);
        settle();
        EXPECT_EQ(describeMarkingNew(f.nav(), old), row.after) << row.name;
        // The stack widget shows the top route.
        auto *stack = f.app->window()->findChild<QStackedWidget *>();
        // The navigator's list and the stack widget are separate records of the same pages, so
        // their agreement is checked as well.
        EXPECT_EQ(stack->currentWidget(), f.top()) << row.name;
    }
}

// Two offers are open at once, the later one on top. Accepting must answer the later request
// alone; the next click then reaches the earlier dialog, which has become the top one.
TEST(Navigation, AnsweringADialogGivesItsOwnVerdictAndLeavesTheOtherPending) {
    AppFixture f;
    auto first = offer(), second = offer(3);
    f.app->onIncomingRequest(first);
    f.app->onIncomingRequest(second);
    settle();
    ASSERT_EQ(f.nav().dialogs().size(), 2);
    click(f.topDialog(), "accept");
    EXPECT_TRUE(second->isAnswered());
    EXPECT_FALSE(first->isAnswered());
    click(f.topDialog(), "reject");
    EXPECT_TRUE(first->isAnswered());
    EXPECT_TRUE(f.nav().dialogs().isEmpty());
}

// A drag enters and neither leaves nor drops, so the old home screen still shows its overlay when
// it is replaced. That state must not carry over to the new one.
TEST(Navigation, NewHomeAfterResetHasNoOverlay) {
    AppFixture f;
    auto *home = qobject_cast<HomeScreen *>(f.top());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/x")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(home, &enter);
    // Without a drag under way the rest of the test would pass for no reason.
    ASSERT_TRUE(home->isDragging());
    f.app->backToHome();
    settle();
    auto *fresh = qobject_cast<HomeScreen *>(f.top());
    ASSERT_NE(fresh, nullptr);
    // Compares addresses only: the old screen may be gone by now and must not be used.
    EXPECT_NE(fresh, home);
    EXPECT_FALSE(fresh->isDragging());
    EXPECT_FALSE(find(fresh, "dropOverlay")->isVisible());
}

// The fixture starts with the flag unset. The page appears some time after the start, so the test
// waits for it instead of looking at once.
TEST(Navigation, OnboardingShownOnceAfterTheFirstFrameAndFlagStoredOnClose) {
    AppFixture f(false);
    waitFor(
        [&] {
            return f.nav().describe() == QStringList{kHome, kOnboarding};
        },
        std::chrono::seconds(10), "onboarding");
    EXPECT_EQ(f.nav().kindOf(f.top()), RouteKind::fullScreenDialog);
    EXPECT_FALSE(f.settings.onboardingSeen());
    // "How it works" over it never stores anything.
    f.app->showOnboarding(false);
    settle();
    // Two onboarding pages are stacked now. This closes the upper one, opened as help, and the
    // flag must stay unset; the next click closes the first-run page, which stores it.
    click(f.top(), "gotIt");
    EXPECT_FALSE(f.settings.onboardingSeen());
    click(f.top(), "gotIt");
    EXPECT_TRUE(f.settings.onboardingSeen());
    EXPECT_EQ(f.nav().describe(), QStringList{kHome});

    // The old app has to go before a new one starts. The new one reads the same settings, and the
    // stored flag keeps the page from coming back.
    f.app.reset();
    f.start();
    settle();
    EXPECT_EQ(f.nav().describe(), QStringList{kHome});
}

// The first-run page stays at the bottom throughout. Each round opens a help page over it and
// closes only that one, so three closings must leave the flag unset.
TEST(Navigation, HowItWorksNeverStoresTheFlag) {
    AppFixture f(false);
    waitFor([&] { return f.nav().describe().size() == 2; }, std::chrono::seconds(10), "onboarding");
    f.store.remove(SettingsService::kOnboardingSeenKey);
    for (int i = 0; i < 3; ++i) {
        f.app->showOnboarding(false);
        settle();
        click(f.top(), "gotIt");
    }
    EXPECT_FALSE(f.settings.onboardingSeen());
}

// Destroying the app takes the open page down with it. That must not count as the user closing it,
// or the page would not be shown at the next start.
TEST(Navigation, QuittingWhileFirstRunOnboardingIsOpenLeavesTheFlagUnset) {
    AppFixture f(false);
    waitFor([&] { return f.nav().describe().size() == 2; }, std::chrono::seconds(10), "onboarding");
    f.app.reset();
    EXPECT_FALSE(f.settings.onboardingSeen());
    f.start();
    waitFor(
        [&] {
            return f.nav().describe() == QStringList{kHome, kOnboarding};
        },
        std::chrono::seconds(10), "onboarding again");
}

// Each way to open something is tried after the end, and the list of routes and dialogs must stay
// exactly as it was.
TEST(Navigation, NothingIsShownOnceTheWindowIsClosed) {
    AppFixture f;
    // Removed so that the check at the end can tell whether showOnboarding(true) stored anything.
    f.store.remove(SettingsService::kOnboardingSeenKey);
    f.app->quit(); // nothing runs: ends without asking
    // After quit() the close is final and the navigator is no longer ready. Without quit() the
    // window would only hide, as a later test shows.
    f.app->window()->close();
    settle();
    ASSERT_FALSE(f.nav().isReady());
    const QStringList before = f.nav().describe();
    auto request = offer();
    f.app->onIncomingRequest(request);
    f.app->onIncomingTransfer(std::make_shared<IncomingTransfer>(manifestOf({BatchFileEntry("a", 1)})));
    f.app->onShare(someFiles());
    f.app->backToHome();
    f.app->showOnboarding(true);
    settle();
    // The request gets its answer even though no dialog can be shown for it, so it does not stay
    // pending.
    EXPECT_TRUE(request->isAnswered());
    EXPECT_EQ(f.nav().describe(), before);
    EXPECT_FALSE(f.settings.onboardingSeen());
}

// The reset to the home screen also removes open dialogs. A request whose dialog goes away like
// this must still end up answered.
TEST(Navigation, ADialogTakenDownUnansweredRejectsItsRequest) {
    AppFixture f;
    auto request = offer();
    f.app->onIncomingRequest(request);
    settle();
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    f.app->backToHome();
    settle();
    EXPECT_TRUE(f.nav().dialogs().isEmpty());
    EXPECT_TRUE(request->isAnswered());
}

// Closed, the window only hides: offers wait for it (or for their notification), and a tick of
// "Always accept from this device" trusts the sender's whole key.
TEST(Navigation, AClosedWindowHidesAndItsOffersWaitForIt) {
    AppFixture f;
    f.app->window()->close();
    settle();
    EXPECT_FALSE(f.app->window()->isVisible());
    // Hidden is not ended: the navigator stays ready, so the offer below is kept and gets its
    // dialog when the window returns.
    ASSERT_TRUE(f.nav().isReady());
    // Trust is stored by public key, so this request needs a real identity, unlike those made by
    // offer().
    const test::TempIdentity sender = test::makeIdentity("Pixel 8");
    auto request = std::make_shared<IncomingRequest>(manifestOf({BatchFileEntry("a.jpg", 10)}),
                                                     sender.identity.fingerprint(), sender.identity.publicKey());
    f.app->onIncomingRequest(request);
    settle();
    EXPECT_TRUE(f.nav().dialogs().isEmpty()) << "no dialog of a hidden window";
    EXPECT_FALSE(request->isAnswered());

    f.app->show();
    settle();
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    auto *dialog = qobject_cast<IncomingRequestDialog *>(f.nav().dialogs().front());
    dialog->setInputGuard(std::chrono::milliseconds(0));
    // Ticked before the click, since accepting closes the dialog and uses the choice.
    dialog->findChild<QCheckBox *>("alwaysAccept")->setChecked(true);
    click(dialog, "accept");
    settle();
    EXPECT_TRUE(request->isAnswered());
    EXPECT_TRUE(f.settings.isTrusted(sender.identity.publicKey()));
    EXPECT_TRUE(f.nav().dialogs().isEmpty());

    // Answered elsewhere (its notification), a shown dialog goes.
    auto next = offer();
    f.app->onIncomingRequest(next);
    settle();
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    // Answers the request itself and not its dialog, so the dialog has to notice an answer given
    // elsewhere and close.
    next->reject();
    settle();
    EXPECT_TRUE(f.nav().dialogs().isEmpty());
}

// The settings page: a refused value says why and the old one stays.
TEST(Navigation, SettingsRefuseWithAReason) {
    AppFixture f;
    f.app->showSettings();
    settle();
    QWidget *page = f.top();
    ASSERT_EQ(page->objectName(), "settingsScreen");
    auto *name = page->findChild<QLineEdit *>("deviceNameEdit");
    // A name of nothing but spaces counts as no name at all.
    name->setText("   ");
    click(page, "rename");
    EXPECT_EQ(textOf(page, "nameProblem"), "Not renamed: a name is needed.");
    EXPECT_EQ(f.identity.identity().deviceName(), "Studio Linux");
    name->setText("Desk");
    click(page, "rename");
    // The reason for the earlier refusal goes away once a rename succeeds.
    EXPECT_FALSE(page->findChild<QWidget *>("nameProblem")->isVisible());
    // The name is kept in both the identity and the settings, and a rename has to reach both.
    EXPECT_EQ(f.identity.identity().deviceName(), "Desk");
    EXPECT_EQ(f.settings.deviceName(), "Desk");
    // The home screen under the settings page shows the new name.
    EXPECT_EQ(textOf(f.nav().routes().front(), "deviceName"), "Desk");

    auto *login = page->findChild<QCheckBox *>("startAtLogin");
    // Changing the box has the same effect as a user's click: the setting and the autostart entry
    // follow at once, and clearing the box removes the entry again.
    login->setChecked(true);
    EXPECT_TRUE(f.settings.startAtLogin());
    EXPECT_TRUE(QFile::exists(f.dir.filePath("config/autostart/zuvo.desktop")));
    login->setChecked(false);
    EXPECT_FALSE(QFile::exists(f.dir.filePath("config/autostart/zuvo.desktop")));
}

// A program whose path no autostart entry can name: the toggle says so and stays off.
TEST(Navigation, StartAtLoginRefusedForAProgramPathWithALineBreak) {
    AppFixture f;
    // The program path is read when the app starts, so the app is taken down, the path changed,
    // and the app started again.
    f.app.reset();
    // A desktop entry is read line by line. Written out as it is, this path would end the first
    // line and add an Exec line of its own.
    f.program = "/opt/zuvo\nExec=/bin/sh";
    f.start();
    f.app->showSettings();
    settle();
    QWidget *page = f.top();
    auto *login = page->findChild<QCheckBox *>("startAtLogin");
    login->setChecked(true);
    EXPECT_EQ(textOf(page, "loginProblem"),
              "Not changed: this program's path holds a line break, which a login entry cannot name.");
    // The box must go back by itself, so it does not claim a setting that was refused.
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(f.settings.startAtLogin());
    EXPECT_FALSE(QFile::exists(f.dir.filePath("config/autostart/zuvo.desktop")));
}

// Files copied in the file manager and pasted on the home screen go to the send screen.
TEST(Navigation, PastedFilesOpenTheSendScreen) {
    AppFixture f;
    QTemporaryDir dir;
    // A real file on disk, unlike the made-up paths of someFiles().
    const QString file = test::writeFile(dir.filePath("a.txt"), "a");
    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(file)});
    // The clipboard takes over the object, so the test must not delete it or put it on the stack.
    QGuiApplication::clipboard()->setMimeData(data);
    f.app->window()->activateWindow();
    QTest::keyClick(f.top(), Qt::Key_V, Qt::ControlModifier);
    // The send screen need not be there as soon as the key press returns, so it is waited for.
    waitFor([&] { return f.top()->objectName() == kSend; });
    EXPECT_TRUE(find(f.top(), "sendFiles") == nullptr);
}

// What arrived is listed on the home screen, and still is after a restart.
TEST(Navigation, RecentTransfersAreListedAndSurviveARestart) {
    AppFixture f;
    auto t = std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry("a.jpg", 10)}));
    f.app->onIncomingTransfer(t);
    settle();
    // The transfer ends only now, with its incoming screen already open, so the app has to follow
    // it to the end to list it.
    t->set(0, 10, true, {f.dir.filePath("Downloads/Zuvo/Photos/a.jpg")});
    f.app->backToHome();
    settle();
    // The row gives the number of files, the size and the age: one file of 10 bytes, written as
    // "10.0 B", that came just now.
    EXPECT_EQ(textOf(f.top(), "recentDetail"), QStringLiteral("1 file \u00b7 10.0 B \u00b7 now"));
    EXPECT_NE(find(f.top(), "showInFolder"), nullptr);
    // The second app shares only stored data with the first, so the same line after the restart
    // shows that the list was saved.
    f.app.reset();
    f.start();
    EXPECT_EQ(textOf(f.top(), "recentDetail"), QStringLiteral("1 file \u00b7 10.0 B \u00b7 now"));
    EXPECT_TRUE(visibleTexts(f.top()).contains("From Pixel 8"));
}
