// Renders every screen in its main states to PNG files of 900 by 640 in the build folder's
// "screenshots" directory (or ZUVO_SCREENSHOT_DIR), one file per state, for people to look at.
#include "app/screens/add_device_dialog.h"
#include "app/screens/browse_screen.h"
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/listing_screen.h"
#include "app/screens/phone_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/send_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/services/outcome_text.h"
#include "app/theme/snack_bar.h"
#include "app_test_support.h"
#include "browse_peer.h"
#include "firewalld_double.h"
#include "receiver_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QDragEnterEvent>
#include <QScrollBar>
#include <QScrollArea>
#include <QMimeData>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPushButton>
#include <QTcpServer>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// Reads the environment on each call. An unset or empty ZUVO_SCREENSHOT_DIR falls back to the path
// fixed at build time. mkpath makes missing parents too and is content with a directory that is
// already there, so each save can call this without asking first.
QString outDir() {
    QString dir = qEnvironmentVariable("ZUVO_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QStringLiteral(ZUVO_SCREENSHOT_DEFAULT_DIR);
    QDir().mkpath(dir);
    return dir;
}

// Writes one picture of the window as it stands now, with any open dialogs over it. The ASSERT
// macros return from this function only, so after a failed picture the calling test still goes on
// to its next state. A second save under the same name replaces the first picture.
void save(AppFixture &f, const QString &name) {
    settle();
    QWidget *window = f.app->window();
    // Fixes the size of the pictures: a test that resizes the window has to set it back to 900 by
    // 640 before it calls save again.
    ASSERT_EQ(window->size(), QSize(900, 640));
    QPixmap shot = window->grab();
    // Grabbing the window leaves out other top-level windows, so the dialogs are painted in by
    // hand. The painter lives only inside this block: it must be finished with the pixmap before
    // the pixmap is saved.
    if (!f.nav().dialogs().isEmpty()) {
        // Window-modal dialogs are windows of their own: drawn where they stand over the window,
        // oldest first.
        QPainter p(&shot);
        // One thin dark veil, 60 of 255 or about 24 % opaque, however many dialogs are open. It
        // goes on before them, so that it dims the window and not the dialogs.
        p.fillRect(shot.rect(), QColor(26, 26, 26, 60));
        // A dialog's pos() is in screen coordinates, while the picture starts at the window's own
        // corner. With the window at (100, 80), a dialog at (300, 200) is drawn at (200, 120).
        // What reaches beyond the window's edge is cut off.
        const QPoint origin = window->mapToGlobal(QPoint(0, 0));
        for (QDialog *dialog : f.nav().dialogs()) p.drawPixmap(dialog->pos() - origin, dialog->grab());
    }
    const QString path = outDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
}

// The paths are only text: nothing is created at them. That suits screens that show a batch; a
// test whose files are to be read writes its own, as WaitingAndRetrying does.
std::vector<OutboundFile> files(const QStringList &names) {
    std::vector<OutboundFile> out;
    for (const QString &n : names) out.push_back({QStringLiteral("/home/kim/Pictures/") + n, n, std::nullopt});
    return out;
}

// Adds three devices, the first on another network than the other two. The ids matter to the
// callers: Send chooses the laptop by clicking "device:b2e4d810".
void twoDevices(AppFixture &f) {
    f.addDevice(QStringLiteral("3f9a1c07"), QStringLiteral("Pixel 8"), QStringLiteral("192.168.42.129"),
                QStringLiteral("android-14"));
    f.addDevice(QStringLiteral("b2e4d810"), QStringLiteral("Studio laptop"), QStringLiteral("10.231.0.20"),
                QStringLiteral("linux"));
    f.addDevice(QStringLiteral("51c0aa3e"), QStringLiteral("Galaxy Tab"), QStringLiteral("10.231.0.31"),
                QStringLiteral("android-13"));
}

// A folder of photos by day, as listing it gives.
std::vector<OutboundFile> folderFiles(int count) {
    std::vector<OutboundFile> out;
    for (int i = 0; i < count; ++i) {
        // Integer division puts 40 files in each day: 0 to 39 go to day 1, 40 starts day 2. With
        // 1,234 files the last one, 1233, gives 1233 / 40 + 1 = 31, so day 31 holds the remaining
        // 34.
        const QString folder = QStringLiteral("Trip to Lisbon/day %1").arg(i / 40 + 1);
        // The number runs on across the days, so a name is not repeated in a later folder: 1,234
        // files end at IMG_4233.jpg.
        const QString name = QStringLiteral("IMG_%1.jpg").arg(3000 + i);
        // The folder is given twice, inside the path and as a field of its own. The plain files()
        // above leaves that field out, which is what sets a folder's batch apart from loose files.
        out.push_back(
            {QStringLiteral("/home/kim/Pictures/") + folder + QLatin1Char('/') + name, name, std::nullopt, folder});
    }
    return out;
}

// Makes a new transfer that the tests move by hand: they push its screen, then call set() with
// each state they want a picture of. Every stage takes a fresh one, so nothing carries over from
// the state before.
std::shared_ptr<StagedTransfer> transferOf(const QStringList &names) {
    return std::make_shared<StagedTransfer>(
        TransferTarget{QStringLiteral("Pixel 8"), QStringLiteral("10.231.0.5"), 53317}, files(names));
}

// Hands the new screen to the navigation and returns a plain pointer to it, good only while the
// screen is on the stack. The caller keeps its own shared pointer to the transfer if it wants to
// change the state afterwards.
TransferScreen *pushTransfer(AppFixture &f, std::shared_ptr<ActiveTransfer> t) {
    auto *screen = new TransferScreen(f.nav(), std::move(t), f.app->transfer(), std::nullopt);
    f.nav().push(screen);
    return screen;
}

// The order counts: the file index that the tests pass to set() refers to it, so 0 is the photo, 1
// the video and 2 the PDF.
const QStringList kThree{QStringLiteral("IMG_2041.jpg"), QStringLiteral("holiday-video.mp4"),
                         QStringLiteral("notes.pdf")};

} // namespace

TEST(Screenshots, Home) {
    AppFixture f;
    save(f, "home_empty");
    twoDevices(f);
    save(f, "home_usb_and_wifi");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/x")});
    // The event only points at the data, and sendEvent delivers it before returning, so both can
    // live on the stack here. No leave or drop follows, which keeps the overlay up for the
    // picture.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.top(), &enter);
    save(f, "home_drop_overlay");
}

TEST(Screenshots, AddByAddress) {
    // A receiver that does answer, running in the same process. The dialog is pointed at it after
    // the silent server has had its turn.
    ReceiverFixture<> desk(QStringLiteral("Desk in the studio"));
    // Takes the connection and never answers: the dialog stays on asking a while.
    QTcpServer silent;
    // Without a port given, the system picks a free one, so the address typed below is put
    // together from serverPort().
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    AppFixture f;
    save(f, "home_add_by_address");
    click(f.top(), "addByAddress");
    // Guards front() below, which must not be called on an empty list.
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    QDialog *dialog = f.nav().dialogs().front();
    auto *address = find<QLineEdit>(dialog, "address");
    QTest::keyClicks(address, QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    find<QPushButton>(dialog, "probe")->click();
    save(f, "add_by_address_asking");
    waitFor([&] { return textOf(dialog, "status").startsWith("Nothing answered"); }, std::chrono::seconds(10),
            "no answer");
    save(f, "add_by_address_not_answering");
    // Typed keys go in at the cursor and do not replace what is there. Without the clearing, the
    // second address would be appended to the first.
    address->clear();
    QTest::keyClicks(address, QStringLiteral("127.0.0.1:%1").arg(desk.port()));
    click(dialog, "probe");
    // The dialog lets the device be added only once the probe has found it, so the button becoming
    // enabled is the sign that the answer is in.
    waitFor([&] { return find<QPushButton>(dialog, "add")->isEnabled(); }, std::chrono::seconds(10), "found");
    save(f, "add_by_address_found");
    click(dialog, "add");
    waitFor([&] { return !f.app->discovery().devices().isEmpty(); }, std::chrono::seconds(10), "listed");
    save(f, "home_remembered_device");
    f.app->showSettings();
    // The scroll bar's maximum depends on the page being laid out. Read before that, it could
    // still be 0 and the picture would show the top of the page.
    settle();
    auto *scroll = f.top()->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    save(f, "settings_remembered_devices");
}

// One test, one process: Qt keeps the first system bus it connects to.
TEST(Screenshots, HomeWithAFirewall) {
    // The order of these objects matters. The private bus has to be up before anything in the
    // process asks for the system bus, and the firewalld double needs the bus's address to join
    // it. The app is built last, so that it finds both.
    PrivateSystemBus bus;
    FirewalldDouble firewalld(bus.address);
    firewalld.defaultZone = QStringLiteral("home");
    ASSERT_TRUE(firewalld.start());
    AppFixture f;
    twoDevices(f);
    auto *home = qobject_cast<HomeScreen *>(f.top());
    QWidget *note = find(home, "firewallNote");
    platform::FirewallPlaces places;
    // Points ufw's configuration into the test's own directory instead of the machine's. The file
    // is not written until further down, so the first three pictures come from firewalld alone.
    places.ufwConf = f.dir.filePath(QStringLiteral("ufw.conf"));
    // The check is given a fixed interface name, so the sentence does not depend on the network of
    // the machine that runs the test.
    home->setFirewallCheck([] { return QStringList{QStringLiteral("wlp2s0")}; }, places);
    ASSERT_TRUE(waitFor([&] { return note->isVisible(); }, std::chrono::seconds(10), "the firewall's sentence"));
    save(f, "home_firewall_blocks");
    // From here the double turns requests down with this D-Bus error, so the click leads to the
    // failure text while the note stays up.
    firewalld.refusal = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
    click(home, "firewallAllow");
    ASSERT_TRUE(
        waitFor([&] { return find(home, "firewallFailure")->isVisible(); }, std::chrono::seconds(10), "why not"));
    save(f, "home_firewall_refused");
    // With the refusal gone, the same button now succeeds, and the note disappearing is the sign
    // of it.
    firewalld.refusal.reset();
    click(home, "firewallAllow");
    ASSERT_TRUE(waitFor([&] { return !note->isVisible(); }, std::chrono::seconds(10), "the sentence gone"));
    save(f, "home_firewall_allowed");
    // Takes firewalld away before ufw's file appears, so that the sentence that comes next can
    // only be ufw's.
    firewalld.stop();
    writeFile(places.ufwConf, "ENABLED=yes\n");
    // Showing the window again is what makes the home screen look at the firewall once more.
    // Stopping the double and writing the file do not bring the note back by themselves here.
    f.app->window()->hide();
    f.app->window()->show();
    ASSERT_TRUE(waitFor([&] { return note->isVisible(); }, std::chrono::seconds(10), "ufw's sentence"));
    save(f, "home_firewall_ufw");
}

TEST(Screenshots, HomeWithHostileNames) {
    AppFixture f;
    // W is among the widest letters, so 500 of them put the most strain on a row's width. The next
    // device has markup for a name, which should show as plain characters.
    f.addDevice(QStringLiteral("0badc0de"), QString(500, QLatin1Char('W')), QStringLiteral("192.168.42.7"),
                QStringLiteral("android"));
    f.addDevice(QStringLiteral("0badc0df"), QStringLiteral("<b>bold</b><img src=x> <a href='y'>link</a>"),
                QStringLiteral("10.231.0.9"));
    save(f, "home_hostile_names");
    // Items of a share that cannot be sent, one of them named to reorder its text.
    using Kind = LeftOutItem::Kind;
    // U+202E turns the text after it right to left. Set in the middle of "Photos", it would
    // reorder the rest of the notice too if it were passed through as it is.
    SnackBar::show(f.app->window(), ShareIntake::leftOutNotice(
                                        {{QStringLiteral("Ph") + QChar(0x202E) + QStringLiteral("otos"), Kind::missing},
                                         {QStringLiteral("Music"), Kind::missing}}));
    save(f, "home_items_left_out");
}

TEST(Screenshots, Send) {
    AppFixture f;
    f.app->onShare(files({QStringLiteral("x.jpg")}));
    settle();
    save(f, "send_1_file_looking");
    // Ends the search by hand, so that the state without devices is reached at once instead of
    // after the search has run its time.
    qobject_cast<SendScreen *>(f.top())->endSearch();
    save(f, "send_1_file_no_devices");
    f.nav().pop();
    QStringList many;
    // Runs from IMG_2001.jpg to IMG_2025.jpg.
    for (int i = 1; i <= 25; ++i) many << QStringLiteral("IMG_%1.jpg").arg(2000 + i);
    f.app->onShare(files(many));
    settle();
    // The devices arrive after the screen is already open, so it has to take them into its list
    // before one can be clicked.
    twoDevices(f);
    click(f.top(), QStringLiteral("device:b2e4d810"));
    save(f, "send_25_files_selected");
    f.nav().pop();
    // 1,234 files spread over the folders day 1 to day 31.
    f.app->onShare(folderFiles(1'234));
    settle();
    save(f, "send_folder");
}

TEST(Screenshots, Listing) {
    AppFixture f;
    auto progress = std::make_shared<ListingScreen::Progress>();
    // The count is set before the screen is made, so it is there from the first painting. The
    // screen shares this object with the test; no listing runs behind it.
    progress->found = 48'213;
    f.nav().push(new ListingScreen(f.nav(), QStringLiteral("Trip to Lisbon"), progress));
    save(f, "listing_folder");
}

TEST(Screenshots, Transfer) {
    AppFixture f;
    auto t = transferOf(kThree);
    pushTransfer(f, t);
    // Each state is set after the screen is pushed, so the pictures show a screen that followed a
    // change, not one built in its final state.
    t->set(TransferState::handshaking);
    save(f, "transfer_connecting");
    // The sizes of the three files in kThree, in its order. Together they make 51,300,000 bytes.
    const qint64 a = 2'400'000, b = 48'000'000, c = 900'000;
    // The arguments are the file's index, its bytes done and its size, then the same two figures
    // for the whole batch. Here the second file stands at 21,000,000 of 48,000,000 and the batch
    // at 23,400,000 of 51,300,000, about 46 %.
    t->set(TransferState::running, 1, 21'000'000, b, a + 21'000'000, a + b + c);
    save(f, "transfer_running");
    // Only asks for the cancel. The staged transfer is not moved to a final state, so the screen
    // stays at the step in between.
    t->requestCancel();
    save(f, "transfer_cancelling");
    f.nav().pop();
    auto rejected = transferOf(kThree);
    pushTransfer(f, rejected);
    // Turned down before a byte was sent: the bytes done are 0, while the batch's total is kept.
    // The reason is passed beside the state, since a refusal alone would not tell this case from
    // others.
    rejected->set(TransferState::rejected, 0, 0, 0, 0, a + b + c, QStringLiteral("app_not_visible"));
    save(f, "transfer_awaiting_open");
    f.nav().pop();
    auto done = transferOf(kThree);
    pushTransfer(f, done);
    // Index 2 is the last of the three files, and the bytes done equal the totals for the file and
    // for the batch.
    done->set(TransferState::completed, 2, c, c, a + b + c, a + b + c);
    save(f, "transfer_done");
    f.nav().pop();
    auto failed = transferOf(kThree);
    pushTransfer(f, failed);
    // Stops 1,000 bytes into the video, with the photo already across. The refusal reason is left
    // empty here and the message comes after it: the two are separate arguments.
    failed->set(TransferState::failed, 1, 1000, b, a + 1000, a + b + c, std::nullopt,
                QStringLiteral("The connection to Pixel 8 was lost. Sending again resumes where it stopped."));
    save(f, "transfer_failed");
    f.nav().pop();
    auto folder = std::make_shared<StagedTransfer>(
        TransferTarget{QStringLiteral("Pixel 8"), QStringLiteral("10.231.0.5"), 53317}, folderFiles(10'000));
    pushTransfer(f, folder);
    // The index counts from 0, so 1'233 is the 1,234th of 10,000 files, IMG_4233.jpg in day 31.
    // The file is half done, and the batch is at 2.4 of 20 GB, or 12 %.
    folder->set(TransferState::running, 1'233, 1'000'000, 2'000'000, 2'400'000'000, 20'000'000'000);
    save(f, "transfer_folder_running");
    f.nav().pop();
    auto flat = std::make_shared<StagedTransfer>(
        TransferTarget{QStringLiteral("Old Phone"), QStringLiteral("10.231.0.5"), 53317}, folderFiles(12));
    pushTransfer(f, flat);
    // As the service records it: the note comes with the end.
    flat->setNote(foldersNotKeptMessage(QStringLiteral("Old Phone")));
    // Index 11 is the last of the 12 files, all of them in day 1.
    flat->set(TransferState::completed, 11, c, c, 24'000'000, 24'000'000);
    save(f, "transfer_done_folders_not_kept");
}

// A send to a device that does not answer, offered to wait for it; the batch waiting, there and
// in Recent; a batch whose connection was lost, counting down to its next try.
TEST(Screenshots, WaitingAndRetrying) {
    AppFixture f;
    QTcpServer closed;
    // Listening for a moment finds a free port. Once the server is closed, a connection to it is
    // refused at once, which is quicker than waiting for silence to time out.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close(); // nothing answers there
    std::vector<OutboundFile> chosen;
    for (const QString &name : kThree) {
        // This batch goes through the app's own transfer service, not a staged transfer, so the
        // files are really written, 1,200,000 bytes each.
        QFile file(f.dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1'200'000, 'x'));
        chosen.push_back({file.fileName(), name, std::nullopt});
    }
    const TransferTarget away(QStringLiteral("Pixel 8"), QStringLiteral("127.0.0.1"), port, QString(64, QLatin1Char('c')));
    auto *screen = pushTransfer(f, f.app->transfer().startBatch(chosen, away));
    waitFor([&] { return isFinal(screen->activeTransfer()->state()); }, std::chrono::seconds(10), "no answer");
    EXPECT_TRUE(find<QPushButton>(screen, "sendWhenBack")->isVisible());
    save(f, "transfer_not_answering");
    click(screen, "sendWhenBack");
    // Takes the top screen afresh instead of using the earlier pointer, since the click may have
    // put another screen in its place. The cast gives null for a screen of another kind, and the
    // next line stops the test then.
    auto *waiting = qobject_cast<TransferScreen *>(f.nav().top());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->activeTransfer()->state(), TransferState::waiting);
    EXPECT_EQ(textOf(waiting, "state"), "Waiting for Pixel 8.");
    save(f, "transfer_waiting");
    click(waiting, "action"); // Done: it waits on
    settle();
    // Leaving the screen does not end the batch: it must still be found among the waiting ones on
    // the home screen below.
    EXPECT_FALSE(qobject_cast<TransferScreen *>(f.nav().top()));
    f.app->backToHome(); // as the app's own screens go home
    settle();
    EXPECT_TRUE(find<QPushButton>(f.top(), "cancelWaiting")->isVisible());
    save(f, "home_waiting");

    // A staged transfer, shown while the real batch from above is still waiting. The two are
    // independent: the cancel further down ends the real one.
    auto retrying = transferOf(kThree);
    pushTransfer(f, retrying);
    const qint64 a = 2'400'000, b = 48'000'000, c = 900'000;
    retrying->set(TransferState::running, 1, 21'000'000, b, a + 21'000'000, a + b + c);
    // Sets the next try 3.6 seconds ahead, which the screen is expected to give as 4 s. The
    // countdown runs on from here, so the check of the text has to follow directly, with no slow
    // step in between.
    retrying->setWaiting(TransferState::retrying, QDateTime::currentMSecsSinceEpoch() + 3'600);
    EXPECT_EQ(textOf(f.top(), "state"), "Connection lost. Trying again in 4 s...");
    save(f, "transfer_retrying");
    // Cancel from Recent ends the wait.
    f.nav().pop();
    click(f.top(), "cancelWaiting");
    settle();
    // Checks the service itself and not just the button, so that a batch that had merely vanished
    // from the list would be noticed.
    EXPECT_TRUE(f.app->transfer().waitingBatches().empty());

    // A text is never offered to wait: it would be kept on disk until then.
    auto *text = pushTransfer(f, f.app->transfer().startText(QStringLiteral("wifi: hunter2"), away));
    waitFor([&] { return isFinal(text->activeTransfer()->state()); }, std::chrono::seconds(10), "no answer to a text");
    EXPECT_EQ(text->activeTransfer()->state(), TransferState::failed);
    // The same port that nothing listens on gave a batch the offer to wait. Here the text ends as
    // failed and only a plain retry is offered.
    EXPECT_FALSE(find<QPushButton>(text, "sendWhenBack")->isVisible());
    EXPECT_TRUE(find<QPushButton>(text, "retry")->isVisible());
}

// A remembered device that is not here now, after the listed ones, chosen: Send waits for it.
TEST(Screenshots, SendToADeviceThatIsAway) {
    AppFixture f;
    // Remembered but not added to the discovered devices, which is what makes it count as away.
    // Its row is found below by the first eight characters of this 64-character value.
    f.app->knownDevices().remember(QString(64, QLatin1Char('d')), QStringLiteral("Dana\u2019s MacBook"),
                                   QStringLiteral("macos"), QStringLiteral("10.231.0.44"));
    f.app->onShare(files({QStringLiteral("x.jpg")}));
    settle();
    twoDevices(f);
    click(f.top(), QStringLiteral("away:dddddddd"));
    // The button carries the name of the chosen device and says that the send will wait, so a
    // wrong choice would show in the text.
    EXPECT_EQ(find<QPushButton>(f.top(), "send")->text(), QStringLiteral("Send when Dana\u2019s MacBook is back"));
    save(f, "send_device_not_here");
}

TEST(Screenshots, IncomingDialog) {
    AppFixture f;
    twoDevices(f);
    std::vector<BatchFileEntry> entries{BatchFileEntry(QStringLiteral("IMG_2041.jpg"), 2'400'000),
                                        BatchFileEntry(QStringLiteral("holiday-video.mp4"), 48'000'000),
                                        BatchFileEntry(QStringLiteral("notes.pdf"), 900'000)};
    // A made identity gives a fingerprint and a public key that belong together, and both are
    // passed with the request.
    const test::TempIdentity sender = test::makeIdentity(QStringLiteral("Pixel 8"));
    f.app->onIncomingRequest(std::make_shared<IncomingRequest>(manifestOf(entries), sender.identity.fingerprint(),
                                                               sender.identity.publicKey()));
    settle();
    save(f, "incoming_dialog");
    // Clears this dialog away first, or the next one would be stacked on it in the picture.
    click(f.topDialog(), QStringLiteral("reject"));
    std::vector<BatchFileEntry> inFolder;
    // The same layout as folderFiles, 40 files to a day, but as entries of a manifest: name, size
    // and folder, with no path on disk.
    for (int i = 0; i < 1'234; ++i)
        inFolder.emplace_back(QStringLiteral("IMG_%1.jpg").arg(3000 + i), 2'400'000, std::nullopt,
                              QStringLiteral("Trip to Lisbon/day %1").arg(i / 40 + 1));
    f.app->onIncomingRequest(std::make_shared<IncomingRequest>(manifestOf(inFolder), sender.identity.fingerprint(),
                                                               sender.identity.publicKey()));
    settle();
    // 1,234 files of 2,400,000 bytes make 2,961,600,000. Divided by 1024 three times that is 2.76,
    // shown as 2.8 GB; counted in thousands it would have been 3.0. The day folders are summed up
    // under the one folder they share.
    EXPECT_EQ(find<QLabel>(f.topDialog(), "summary")->text(),
              QStringLiteral("Folder Trip to Lisbon: 1,234 files, 2.8 GB"));
    save(f, "incoming_dialog_folder");
    click(f.topDialog(), QStringLiteral("reject"));
    // The sender's name and the file's name are both far too long for the dialog. This one is not
    // rejected, so it stays open beneath the next.
    f.app->onIncomingRequest(std::make_shared<IncomingRequest>(
        manifestOf({BatchFileEntry(QString(300, QLatin1Char('x')) + QStringLiteral(".pdf"), 1'048'576)},
                   QString(500, QLatin1Char('W'))),
        QStringLiteral("0badc0de")));
    settle();
    // Another offer stacks on top, a step down and right; bidirectional controls show escaped.
    const QString reversed = QStringLiteral("invoice") + QChar(0x202E) + QStringLiteral("fdp.exe");
    f.app->onIncomingRequest(std::make_shared<IncomingRequest>(manifestOf({BatchFileEntry(reversed, 52'000)}, reversed),
                                                               QStringLiteral("7e11a0f2")));
    settle();
    EXPECT_EQ(f.nav().dialogs().size(), 2);
    // The doubled backslash expects six visible characters, a backslash and u202e, in place of the
    // control itself. Shown raw, the control would make the name appear to end in ".pdf".
    EXPECT_EQ(find<QLabel>(f.topDialog(), "summary")->text(), QStringLiteral("invoice\\u202efdp.exe"));
    save(f, "incoming_dialog_hostile_names");
}

TEST(Screenshots, Texts) {
    AppFixture f;
    twoDevices(f);
    const test::TempIdentity sender = test::makeIdentity(QStringLiteral("Desk B"));
    // Has several lines, an empty one, quotation marks and a stretch set right to left by U+202E
    // and ended by U+202C, so the dialog and the text view both have something to cope with.
    const QString text = QStringLiteral(
        "Wi-Fi for the studio\nname: Studio-5G\npassword: correct horse battery staple\n\n"
        "The printer is the one by the window; \u202eits queue\u202c is \"studio\".\nAsk Sam for the door code.");
    // A text travels as a manifest without files. It is set on the manifest here and on the
    // request below.
    BatchManifest manifest = manifestOf({}, QStringLiteral("Desk B"));
    manifest.setText(text);
    auto request =
        std::make_shared<IncomingRequest>(manifest, sender.identity.fingerprint(), sender.identity.publicKey());
    request->setText(text);
    f.app->onIncomingRequest(request);
    settle();
    EXPECT_EQ(find<QLabel>(f.topDialog(), "summary")->text(), QStringLiteral("A text"));
    save(f, "incoming_dialog_text");
    click(f.topDialog(), QStringLiteral("reject"));
    settle();
    // Opens the view directly, without an offer being accepted first.
    f.app->showText(QStringLiteral("Desk B"), text);
    settle();
    save(f, "text_view");
    f.nav().pop();
    // The whole text is a web link here. The next one has the shape of a link too, but with the
    // javascript scheme, so the two pictures can be compared for what the view offers to open.
    f.app->showText(QStringLiteral("Desk B"), QStringLiteral("https://example.org/events/2024/open-studio?day=sat"));
    settle();
    save(f, "text_view_link");
    f.nav().pop();
    f.app->showText(QStringLiteral("Desk B"), QStringLiteral("javascript:alert(document.cookie)"));
    settle();
    save(f, "text_view_javascript");
    f.nav().pop();
    // Seven lines, so the picture shows how much of a longer text the send screen gives.
    f.app->sendText(QStringLiteral("Meet at the north entrance at 6.\nBring the cables.\n3\n4\n5\n6\n7"));
    settle();
    save(f, "send_text");
}

TEST(Screenshots, Incoming) {
    AppFixture f;
    std::vector<BatchFileEntry> entries{BatchFileEntry(QStringLiteral("IMG_2041.jpg"), 2'097'152),
                                        BatchFileEntry(QStringLiteral("IMG_2042.jpg"), 2'097'152),
                                        BatchFileEntry(QStringLiteral("IMG_2043.jpg"), 2'097'152),
                                        BatchFileEntry(QStringLiteral("IMG_2044.jpg"), 2'097'152)};
    auto t = std::make_shared<StagedIncoming>(manifestOf(entries));
    // One file of 2,097,152 bytes is in and the second is next: a quarter of the 8,388,608 in all.
    // It is set before the app hears of the transfer, so the screen opens on a transfer already
    // under way.
    t->set(1, 2'097'152);
    f.app->onIncomingTransfer(t);
    settle();
    save(f, "incoming_running");
    // Four times 2,097,152 is 8,388,608, so all has arrived, and true marks the end. The paths are
    // where the saved files are said to be; no files are put there.
    t->set(
        3, 8'388'608, true,
        {f.dir.filePath("Downloads/Zuvo/Photos/IMG_2041.jpg"), f.dir.filePath("Downloads/Zuvo/Photos/IMG_2042.jpg")});
    save(f, "incoming_saved");
    f.nav().pop();
    auto failed =
        std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry(QStringLiteral("report.pdf"), 1'048'576)}));
    f.app->onIncomingTransfer(failed);
    settle();
    // Ends at exactly half of 1,048,576 bytes. The end mark is the same as for a success; the
    // message and the empty list of paths make it a failure.
    failed->set(0, 524'288, true, {},
                QStringLiteral("The connection to Pixel 8 was lost. What arrived is kept for resuming."));
    save(f, "incoming_failed");
}

TEST(Screenshots, HomeWithRecentTransfers) {
    AppFixture f;
    twoDevices(f);
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_shared<StagedIncoming>(
            manifestOf({BatchFileEntry(QStringLiteral("IMG_%1.jpg").arg(i), 2'400'000)}));
        f.app->onIncomingTransfer(t);
        settle();
        // The three differ only in the message: the middle one gets it and so ends as failed,
        // between two that were saved.
        t->set(0, 2'400'000, true, {f.dir.filePath(QStringLiteral("Downloads/Zuvo/Photos/IMG_%1.jpg").arg(i))},
               i == 1 ? std::optional(QStringLiteral("The connection to Pixel 8 was lost.")) : std::nullopt);
    }
    f.app->backToHome();
    save(f, "home_recent_transfers");
}

TEST(Screenshots, Settings) {
    AppFixture f;
    f.app->showSettings();
    settle();
    save(f, "settings_empty");
    // The page is closed and opened again around each change made directly to the settings, so
    // that it is built from the new values.
    f.nav().pop();
    f.settings.trust(QByteArray(32, '\x01'), QStringLiteral("Pixel 8"));
    f.settings.trust(QByteArray(32, '\x02'), QStringLiteral("Studio laptop"));
    f.app->showSettings();
    settle();
    auto *name = f.top()->findChild<QLineEdit *>(QStringLiteral("deviceNameEdit"));
    // Only spaces, which is not a name. The rename is turned down, and the picture shows how the
    // page says so.
    name->setText(QStringLiteral("   "));
    click(f.top(), QStringLiteral("rename"));
    save(f, "settings_trusted_and_refused_name");
    // The trusted devices at the foot of the page, one of them with its texts copied.
    f.nav().pop();
    f.settings.setCopyTexts(f.settings.trustedDevices().front().fingerprint, true);
    f.app->showSettings();
    settle();
    auto *scroll = f.top()->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    save(f, "settings_trusted_copy_texts");
}

TEST(Screenshots, SettingsNetworks) {
    AppFixture f;
    // A fixed list in place of the machine's own interfaces. The two marked true have no remark;
    // the two marked false carry the sentence that says why they are passed over.
    const std::vector<platform::NetworkInterface> kernel{
        {QStringLiteral("enp3s0"), 2, {{QStringLiteral("10.8.3.7"), 16}}, true, {}},
        {QStringLiteral("wlp2s0"), 3, {{QStringLiteral("192.168.1.20"), 24}}, true, {}},
        {QStringLiteral("docker0"),
         4,
         {{QStringLiteral("172.17.0.1"), 16}},
         false,
         QStringLiteral("a bridge with no physical port (containers, virtual machines)")},
        {QStringLiteral("tun0"), 5, {{QStringLiteral("10.200.0.4"), 24}}, false, QStringLiteral("a tunnel (TUN)")},
    };
    SettingsActions actions;
    actions.deviceName = [] { return QStringLiteral("Studio Linux"); };
    actions.receiveFolder = [] { return QStringLiteral("/home/kim/Downloads/Zuvo"); };
    // The real choosing code runs here, on the fixed list. The list is captured by copy, so the
    // action does not depend on the local variable.
    actions.interfaces = [kernel](const QStringList &setting) {
        return platform::chooseInterfaces(kernel, QString(), setting);
    };
    // Captures the fixture by reference. That holds because the screen using it sits in the
    // fixture's own navigation and does not outlive it.
    actions.setInterfaces = [&](const QStringList &names) { f.settings.setInterfaces(names); };
    f.nav().push(new SettingsScreen(f.nav(), f.settings, std::move(actions)));
    settle();
    // Scrolled down to the networks.
    auto *scroll = f.top()->findChild<QScrollArea *>();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    save(f, "settings_networks");
}

TEST(Screenshots, Phone) {
    AppFixture f;
    // Makes a new session per call, because each screen takes its session over as its owner.
    const auto session = [] {
        WebShareSession::Options options;
        options.addresses = {QHostAddress(QHostAddress::LocalHost)};
        options.deviceName = QStringLiteral("Studio Linux");
        return std::make_unique<WebShareSession>(std::move(options));
    };
    // Stands for a file dialog in which nothing is picked. It captures nothing, so the coroutine
    // has no lambda state that could be gone when it runs.
    const auto chooser = []() -> QCoro::Task<QStringList> { co_return {}; };
    auto *phone = new PhoneScreen(f.nav(), session(), chooser);
    f.nav().push(phone);
    save(f, "phone_no_files");
    const QString pictures = f.dir.filePath(QStringLiteral("Pictures"));
    writeFile(pictures + QStringLiteral("/IMG_2041.jpg"), QByteArray(2'400'000, 'j'));
    writeFile(pictures + QStringLiteral("/Boarding pass.pdf"), QByteArray(180'000, 'p'));
    // Offers the files through the session, past the chooser. The page has to show them although
    // they were not picked on it.
    phone->session().offer(
        {{pictures + QStringLiteral("/IMG_2041.jpg"), QStringLiteral("IMG_2041.jpg"), std::nullopt},
         {pictures + QStringLiteral("/Boarding pass.pdf"), QStringLiteral("Boarding pass.pdf"), std::nullopt}});
    save(f, "phone_two_files");
    find<QPlainTextEdit>(phone, QStringLiteral("phoneText"))->setPlainText(QStringLiteral("Wi-Fi at the cabin: Larch-7 / pine cones 2024"));
    save(f, "phone_text");
    // Grabbed and written directly, since save() accepts only 900 by 640. The size is put back
    // right after, for the picture that follows.
    f.app->window()->resize(560, 640);
    settle();
    QPixmap narrow = f.app->window()->grab();
    ASSERT_TRUE(narrow.save(outDir() + QStringLiteral("/phone_narrow.png")));
    f.app->window()->resize(900, 640);
    f.nav().pop();
    settle(); // the popped screen, and its session, go
    // Another program holds the port.
    QTcpServer holder;
    // Succeeds only when nothing else listens on this port, so the first session has to be gone by
    // now. That is why the queue is settled after the pop above.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, WebShareSession::kPort));
    f.nav().push(new PhoneScreen(f.nav(), session(), chooser));
    save(f, "phone_not_served");
}

// What the phone's browser sends: its offer, a text on its own screen, and the page's list of
// what came.
TEST(Screenshots, FromThePhone) {
    AppFixture f;
    const QString sender = QStringLiteral("Browser on 10.231.9.20");
    const QString text = QStringLiteral(
        "Here are the photos from Saturday. The boarding pass is the PDF.\n\nGate B12, boarding at 6:40; "
        "the code for the door is 4711.\nSee you there!\n\u2014 Kim");
    f.app->onIncomingRequest(browserOffer(manifestOf({BatchFileEntry(QStringLiteral("IMG_2041.jpg"), 2'400'000),
                                                      BatchFileEntry(QStringLiteral("Boarding pass.pdf"), 180'000)},
                                                     sender),
                                          QStringLiteral("Chrome 120 on Android"), text));
    settle();
    save(f, "incoming_dialog_browser");
    click(f.topDialog(), QStringLiteral("reject"));
    // No files, only a text. The browser's name holds markup, a right-to-left control and 300 wide
    // letters. The text adds a terminal's clear-screen sequence and a carriage return, then
    // repeats itself three times to be long.
    f.app->onIncomingRequest(browserOffer(manifestOf({}, sender),
                                          QStringLiteral("<b>Chrome</b>\u202E") + QString(300, QLatin1Char('W')),
                                          QStringLiteral("line\u202Eenil\x1b[2J\r\n") + text + text + text));
    settle();
    save(f, "incoming_dialog_browser_text_hostile");
    click(f.topDialog(), QStringLiteral("reject"));

    f.app->showText(sender, text);
    settle();
    save(f, "text_screen");
    f.nav().pop();

    WebShareSession::Options options;
    options.addresses = {QHostAddress(QHostAddress::LocalHost)};
    // Port 0 lets the system choose, so this test does not need the fixed port that the Phone test
    // deals with.
    options.port = 0;
    options.deviceName = QStringLiteral("Studio Linux");
    auto *phone =
        new PhoneScreen(f.nav(), std::make_unique<WebShareSession>(std::move(options)), {}, [](const QString &) {});
    f.nav().push(phone);
    const QString pictures = f.dir.filePath(QStringLiteral("Pictures"));
    writeFile(pictures + QStringLiteral("/IMG_2041.jpg"), QByteArray(2'400'000, 'j'));
    phone->session().offer(
        {{pictures + QStringLiteral("/IMG_2041.jpg"), QStringLiteral("IMG_2041.jpg"), std::nullopt}});
    auto done =
        std::make_shared<StagedIncoming>(manifestOf({BatchFileEntry(QStringLiteral("IMG_3001.jpg"), 2'400'000),
                                                     BatchFileEntry(QStringLiteral("Boarding pass.pdf"), 180'000)},
                                                    sender));
    // The signals are emitted by hand in the order in which a phone would have caused them. Each
    // adds one entry to the page: this transfer, then the text, then the running transfer.
    emit phone->session().incomingTransfer(done);
    // 2,400,000 and 180,000 bytes make 2,580,000: both files are in, and each has its path.
    done->set(1, 2'580'000, true,
              {QStringLiteral("/home/kim/Downloads/Zuvo/Photos/IMG_3001.jpg"),
               QStringLiteral("/home/kim/Downloads/Zuvo/Documents/Boarding pass.pdf")});
    emit phone->session().textReceived(sender, text);
    auto running = std::make_shared<StagedIncoming>(
        manifestOf({BatchFileEntry(QStringLiteral("holiday-video.mp4"), 48'000'000)}, sender));
    emit phone->session().incomingTransfer(running);
    running->set(0, 12'000'000);
    // The running transfer is the third arrival, counted from 1. It stands at 12,000,000 of
    // 48,000,000 bytes, which is the 25 % waited for.
    waitFor([&] { return textOf(find(phone, QStringLiteral("arrival3")), QStringLiteral("detail")).contains("25%"); },
            std::chrono::seconds(10), "the progress shown");
    // The app's own screens for them are not pushed: the session's signals reach only the page.
    EXPECT_EQ(f.top(), phone);
    save(f, "phone_from_the_phone");
}

TEST(Screenshots, Onboarding) {
    AppFixture f;
    f.app->showOnboarding(false);
    settle();
    save(f, "onboarding");
}

namespace {

// A phone's folders on disk: sizes by sparse files, ages by modification times.
struct PhoneTree {
    // Removed from disk with this object, so a tree has to outlive the peers that serve from it.
    QTemporaryDir dir;
    // Makes the parent folders, then sets the size without writing any content, so a video of 48
    // MB costs next to nothing. It throws where an ASSERT would only leave this helper, so that no
    // test goes on with half a tree.
    void file(const QString &path, qint64 size, qint64 ageSeconds) {
        const QString full = dir.filePath(path);
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) throw std::runtime_error("cannot write test file");
        // Has to come after the resize, which would set the time to now again, and while the file
        // is still open, as setFileTime requires.
        f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
    }
    void folder(const QString &path) { QDir().mkpath(dir.filePath(path)); }
};

// Fills the tree and names its folders as the peer's roots. Browse calls it twice with one tree:
// the files are then written anew, with the same sizes and with ages counted from the second call.
void servePhone(test::BrowsePeer &peer, PhoneTree &tree) {
    const qint64 h = 3600, d = 24 * h;
    tree.file("dcim/IMG_20241207_101522.jpg", 2'400'000, 40);
    tree.file("dcim/IMG_20241207_101530.jpg", 2'512'000, 25 * 60);
    tree.file("dcim/VID_20241206_183011.mp4", 48'200'000, 5 * h);
    tree.file("dcim/IMG_20241204_090412.jpg", 3'100'000, 3 * d);
    // An hour past a full week, so the age is clearly over seven days and not right on the edge.
    tree.file("dcim/PXL_20241130_154400123.PORTRAIT.jpg", 4'050'000, 7 * d + h);
    tree.file("dcim/Screenshot_20241122-221005.png", 612'000, 22 * d);
    tree.file("dcim/notes from the trip.pdf", 88'000, 40 * d);
    tree.file("dcim/voice memo.m4a", 1'300'000, 60 * d);
    // A hidden folder with a picture in it, beside the photos, as phones keep them.
    tree.folder("dcim/.thumbnails");
    tree.file("dcim/.thumbnails/a.jpg", 10, 60 * d);
    tree.file("pictures/wallpaper.png", 900'000, 90 * d);
    tree.file("movies/clip.mp4", 1'000'000, 90 * d);
    // Left empty on purpose: this root gives the picture of an empty listing.
    tree.folder("music");
    tree.file("download/manual.pdf", 1'000, 9 * d);
    tree.file("documents/cv.pdf", 1'000, 9 * d);
    peer.addRoot("primary:dcim", "Camera", tree.dir.filePath("dcim"));
    peer.addRoot("primary:pictures", "Pictures", tree.dir.filePath("pictures"));
    peer.addRoot("primary:movies", "Movies", tree.dir.filePath("movies"));
    peer.addRoot("primary:music", "Music", tree.dir.filePath("music"));
    peer.addRoot("primary:downloads", "Downloads", tree.dir.filePath("download"));
    peer.addRoot("primary:documents", "Documents", tree.dir.filePath("documents"));
    // Nothing is created at "gone", so opening this root fails and gives the picture of a root's
    // error.
    peer.addRoot("sd:whatsapp", "WhatsApp Media", tree.dir.filePath("gone"));
}

// Returns without waiting for the phone, so a caller can catch the screen while it is connecting.
// The others call waitListed next.
BrowseScreen *pushBrowse(AppFixture &f, const DiscoveredDevice &device) {
    auto *screen = new BrowseScreen(f.nav(), std::make_unique<BrowseSessionService>(device, f.identity), device);
    f.nav().push(screen);
    settle();
    return screen;
}

// Waits until nothing is under way, which is not the same as a listing having come: a refused
// connection or a root that cannot be read ends the wait too. The error pictures depend on that.
void waitListed(BrowseScreen *screen) {
    waitFor([screen] { return !screen->isConnecting() && !screen->isListing(); }, std::chrono::seconds(20),
            "a listing");
}

// Describes the phone with the fingerprint of the same identity that the peers are built from, so
// the device expected and the one that answers agree.
DiscoveredDevice phoneAt(quint16 port, const LocalIdentity &identity) {
    return DiscoveredDevice{QStringLiteral("Pixel 8"), QStringLiteral("127.0.0.1"),  port,
                            identity.fingerprint(),    QStringLiteral("android-14"), DeviceTransport::usb};
}

} // namespace

TEST(Screenshots, Browse) {
    AppFixture f;
    auto phone = makeIdentity("Pixel 8");
    // Starts without files from earlier runs, which could otherwise affect how the saves below
    // turn out.
    QDir(run(BrowseSessionService::downloadsRoot())).removeRecursively();

    // A phone that takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    BrowseScreen *connecting = pushBrowse(f, phoneAt(silent.serverPort(), phone.identity));
    save(f, "browse_connecting");
    // Then it hangs up, so that nothing is left waiting for it.
    waitFor([&] { return silent.hasPendingConnections(); }, std::chrono::seconds(20), "the connection");
    // The wait above makes sure that there is a connection to take. Aborting it ends the screen's
    // attempt at once.
    silent.nextPendingConnection()->abort();
    waitListed(connecting);
    f.nav().pop();

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    BrowseScreen *refused = pushBrowse(f, phoneAt(closedPort, phone.identity));
    waitListed(refused);
    save(f, "browse_error");
    f.nav().pop();

    // The phone stalls in the middle of a file, so that the save stays on screen.
    PhoneTree tree;
    test::BrowsePeer peer(phone.identity, QStringLiteral("Pixel 8"));
    servePhone(peer, tree);
    peer.setChunkSize(888'000); // 37 % of the first photo
    // Sends one chunk and then nothing more, so the progress stands still for the picture instead
    // of racing past it.
    peer.setFault(test::BrowsePeer::Fault::stallMidFile);
    ASSERT_TRUE(peer.listen());
    BrowseScreen *screen = pushBrowse(f, phoneAt(peer.port(), phone.identity));
    waitListed(screen);
    click(screen, "file:primary:dcim/IMG_20241207_101522.jpg");
    click(screen, "file:primary:dcim/VID_20241206_183011.mp4");
    click(screen, "file:primary:dcim/IMG_20241204_090412.jpg");
    save(f, "browse_roots_selection");
    click(screen, "root:primary:music");
    waitListed(screen);
    save(f, "browse_empty");
    click(screen, "root:sd:whatsapp");
    waitListed(screen);
    save(f, "browse_root_error");
    click(screen, "root:primary:dcim");
    waitListed(screen);
    click(screen, "file:primary:dcim/IMG_20241207_101522.jpg");
    click(screen, "file:primary:dcim/IMG_20241207_101530.jpg");
    click(screen, "save");
    // The share is of the file being fetched: 888,000 of 2,400,000 bytes. Of both chosen photos
    // together it would be about 18 %. A change to the chunk size or to the photo's size has to be
    // carried over here.
    waitFor([screen] { return textOf(screen, "downloading").startsWith("37%"); }, std::chrono::seconds(20),
            "the stalled download");
    save(f, "browse_saving");
    // Leaves in the middle of the stalled save. Settling lets the old screen go before the next
    // peer is opened.
    f.nav().pop();
    settle();

    // The same identity and files without the fault, so this save can run to its end, with the
    // snack bar as its sign.
    test::BrowsePeer steady(phone.identity, QStringLiteral("Pixel 8"));
    servePhone(steady, tree);
    ASSERT_TRUE(steady.listen());
    screen = pushBrowse(f, phoneAt(steady.port(), phone.identity));
    waitListed(screen);
    click(screen, "file:primary:dcim/IMG_20241207_101530.jpg");
    click(screen, "file:primary:dcim/IMG_20241204_090412.jpg");
    click(screen, "save");
    waitFor([&] { return SnackBar::current(f.app->window()) != nullptr; }, std::chrono::seconds(20), "the snack bar");
    save(f, "browse_saved");
    f.nav().pop();

    // Names from the phone: very long, and markup shown as the text it is.
    test::BrowsePeer odd(phone.identity, QStringLiteral("Pixel 8"));
    // 244 characters with the ending, which stays under the 255 bytes that common file systems
    // allow for a name.
    tree.file(QStringLiteral("odd/") + QString(240, QLatin1Char('x')) + QStringLiteral(".jpg"), 1'000, 60);
    // Markup without a slash, because a slash would split a file's name into folders. The root's
    // label below is not a path and can hold closing tags.
    tree.file(QStringLiteral("odd/<img src=x onerror=y>.png"), 1'000, 60);
    odd.addRoot(QStringLiteral("primary:odd"), QStringLiteral("<b>bold</b><img src=x> <a href='y'>link</a>"),
                tree.dir.filePath("odd"));
    odd.addRoot(QStringLiteral("primary:long"), QString(300, QLatin1Char('W')), tree.dir.filePath("music"));
    ASSERT_TRUE(odd.listen());
    DiscoveredDevice hostile = phoneAt(odd.port(), phone.identity);
    // The name that discovery would have given is replaced, so the long text comes from the
    // device's entry while the peer still calls itself by a short name.
    hostile.name = QString(500, QLatin1Char('W'));
    screen = pushBrowse(f, hostile);
    waitListed(screen);
    click(screen, QStringLiteral("file:primary:odd/") + QString(240, QLatin1Char('x')) + QStringLiteral(".jpg"));
    click(screen, "save");
    waitFor([&] { return SnackBar::current(f.app->window()) != nullptr; }, std::chrono::seconds(20), "the snack bar");
    save(f, "browse_hostile_names");
}
