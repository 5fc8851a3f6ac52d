// Renders every screen in its main states to PNG files of 900 by 640 in the build folder's
// "screenshots" directory (or ZUVO_SCREENSHOT_DIR), one file per state, for people to look at.
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/send_screen.h"
#include "app/screens/transfer_screen.h"
#include "app_test_support.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// An unset variable and an empty one read the same here, so both fall back to the directory
// compiled in. mkpath also succeeds when the directory exists, which lets every shot call this
// again.
QString outDir() {
    QString dir = qEnvironmentVariable("ZUVO_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QStringLiteral(ZUVO_SCREENSHOT_DEFAULT_DIR);
    QDir().mkpath(dir);
    return dir;
}

// The ASSERT macros return from save alone, so after a failed shot the calling test goes on to its
// next state.
void save(AppFixture &f, const QString &name) {
    settle();
    QWidget *window = f.app->window();
    ASSERT_EQ(window->size(), QSize(900, 640));
    QPixmap shot = window->grab();
    if (QDialog *dialog = f.topDialog()) {
        // A window-modal dialog is a window of its own: drawn over the window's centre.
        QPainter p(&shot);
        // Alpha 60 of 255 dims the window by about a quarter. The fill comes before the dialog is
        // drawn, so the dialog keeps its full brightness.
        p.fillRect(shot.rect(), QColor(26, 26, 26, 60));
        const QPixmap d = dialog->grab();
        // At a pixel ratio of 1, a 400 by 300 dialog lands at (900 - 400) / 2 = 250 and (640 -
        // 300) / 2 = 170.
        p.drawPixmap((shot.width() - d.width()) / 2, (shot.height() - d.height()) / 2, d);
    }
    const QString path = outDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
}

std::vector<OutboundFile> files(const QStringList &names) {
    std::vector<OutboundFile> out;
    for (const QString &n : names) out.push_back({QStringLiteral("/home/kim/Pictures/") + n, n, std::nullopt});
    return out;
}

void twoDevices(AppFixture &f) {
    f.addDevice(QStringLiteral("3f9a1c07"), QStringLiteral("Pixel 8"), QStringLiteral("192.168.42.129"), QStringLiteral("android-14"));
    f.addDevice(QStringLiteral("b2e4d810"), QStringLiteral("Studio laptop"), QStringLiteral("10.231.0.20"), QStringLiteral("linux"));
    f.addDevice(QStringLiteral("51c0aa3e"), QStringLiteral("Galaxy Tab"), QStringLiteral("10.231.0.31"), QStringLiteral("android-13"));
}

// Nothing here starts the transfer. The tests write its state and byte counts through TestAccess,
// so a shot needs no peer.
std::shared_ptr<ActiveTransfer> transferOf(const QStringList &names) {
    return std::make_shared<ActiveTransfer>(TransferTarget{QStringLiteral("Pixel 8"), QStringLiteral("10.231.0.5"), 53317}, files(names));
}

// The caller keeps its own shared pointer to the transfer, which is how it can change the state
// while the pushed screen shows it.
TransferScreen *pushTransfer(AppFixture &f, std::shared_ptr<ActiveTransfer> t) {
    auto *screen = new TransferScreen(f.nav(), std::move(t), f.app->transfer(), std::nullopt);
    f.nav().push(screen);
    return screen;
}

const QStringList kThree{QStringLiteral("IMG_2041.jpg"), QStringLiteral("holiday-video.mp4"), QStringLiteral("notes.pdf")};

} // namespace

TEST(Screenshots, Home) {
    AppFixture f;
    save(f, "home_empty");
    twoDevices(f);
    save(f, "home_usb_and_wifi");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/x")});
    // No drop or leave event follows, so the overlay is still up when the shot is taken. data must
    // stay alive while the event is delivered, because the event holds just a pointer to it.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.top(), &enter);
    save(f, "home_drop_overlay");
}

TEST(Screenshots, HomeWithHostileNames) {
    AppFixture f;
    f.addDevice(QStringLiteral("0badc0de"), QString(500, QLatin1Char('W')), QStringLiteral("192.168.42.7"), QStringLiteral("android"));
    // If the name were read as rich text, the shot would show bold type and a link in place of the
    // raw tags.
    f.addDevice(QStringLiteral("0badc0df"), QStringLiteral("<b>bold</b><img src=x> <a href='y'>link</a>"), QStringLiteral("10.231.0.9"));
    save(f, "home_hostile_names");
}

TEST(Screenshots, Send) {
    AppFixture f;
    f.app->_onFinderShare(files({QStringLiteral("x.jpg")}));
    settle();
    save(f, "send_1_file_looking");
    // Ends the search by a direct call, so the shot need not wait for it to run out.
    qobject_cast<SendScreen *>(f.top())->_endSearch();
    save(f, "send_1_file_no_devices");
    f.nav().pop();
    QStringList many;
    // Gives IMG_2001.jpg to IMG_2025.jpg.
    for (int i = 1; i <= 25; ++i) many << QStringLiteral("IMG_%1.jpg").arg(2000 + i);
    f.app->_onFinderShare(files(many));
    settle();
    twoDevices(f);
    click(f.top(), QStringLiteral("device:b2e4d810"));
    save(f, "send_25_files_selected");
}

TEST(Screenshots, Transfer) {
    AppFixture f;
    auto t = transferOf(kThree);
    pushTransfer(f, t);
    TestAccess::set(*t, TransferState::handshaking);
    save(f, "transfer_connecting");
    const qint64 a = 2'400'000, b = 48'000'000, c = 900'000;
    // The second file stands at 21,000,000 of 48,000,000 bytes, and the whole batch at 23,400,000
    // of 51,300,000.
    TestAccess::set(*t, TransferState::running, 1, 21'000'000, b, a + 21'000'000, a + b + c);
    save(f, "transfer_running");
    t->requestCancel();
    save(f, "transfer_cancelling");
    // Each outcome gets a new transfer and screen, and the old screen is popped first so that they
    // do not pile up.
    f.nav().pop();
    auto rejected = transferOf(kThree);
    pushTransfer(f, rejected);
    TestAccess::set(*rejected, TransferState::rejected, 0, 0, 0, 0, a + b + c, QStringLiteral("app_not_visible"));
    save(f, "transfer_awaiting_open");
    f.nav().pop();
    auto done = transferOf(kThree);
    pushTransfer(f, done);
    TestAccess::set(*done, TransferState::completed, 2, c, c, a + b + c, a + b + c);
    save(f, "transfer_done");
    f.nav().pop();
    auto failed = transferOf(kThree);
    pushTransfer(f, failed);
    // Stops 1000 bytes into the second file: 2,401,000 of 51,300,000 bytes in all.
    TestAccess::set(*failed, TransferState::failed, 1, 1000, b, a + 1000, a + b + c);
    save(f, "transfer_failed");
}

TEST(Screenshots, IncomingDialog) {
    AppFixture f;
    twoDevices(f);
    std::vector<BatchFileEntry> entries{BatchFileEntry(QStringLiteral("IMG_2041.jpg"), 2'400'000),
                                        BatchFileEntry(QStringLiteral("holiday-video.mp4"), 48'000'000),
                                        BatchFileEntry(QStringLiteral("notes.pdf"), 900'000)};
    // The id is that of the Pixel 8 added by twoDevices, while the second request below comes from
    // an id that this test never added.
    f.app->_onIncomingRequest(std::make_shared<IncomingRequest>(manifestOf(entries), QStringLiteral("3f9a1c07")));
    settle();
    save(f, "incoming_dialog");
    // The first request is answered before the second arrives, so that topDialog finds the new
    // dialog in the next shot.
    click(f.topDialog(), QStringLiteral("reject"));
    f.app->_onIncomingRequest(std::make_shared<IncomingRequest>(
        manifestOf({BatchFileEntry(QString(300, QLatin1Char('x')) + QStringLiteral(".pdf"), 1'048'576)}, QString(500, QLatin1Char('W'))),
        QStringLiteral("0badc0de")));
    settle();
    save(f, "incoming_dialog_hostile_names");
}

TEST(Screenshots, Incoming) {
    AppFixture f;
    std::vector<BatchFileEntry> entries{BatchFileEntry(QStringLiteral("IMG_2041.jpg"), 2'097'152),
                                        BatchFileEntry(QStringLiteral("IMG_2042.jpg"), 2'097'152),
                                        BatchFileEntry(QStringLiteral("IMG_2043.jpg"), 2'097'152),
                                        BatchFileEntry(QStringLiteral("IMG_2044.jpg"), 2'097'152)};
    auto t = std::make_shared<IncomingTransfer>(manifestOf(entries));
    // One file's worth of bytes out of four: 2,097,152 of 8,388,608.
    TestAccess::set(*t, 1, 2'097'152, false, {}, std::nullopt, QStringLiteral("Pixel 8"));
    f.app->_onIncomingTransfer(t);
    settle();
    save(f, "incoming_running");
    TestAccess::set(*t, 3, 8'388'608, true,
                    {f.dir.filePath("Downloads/Zuvo/Photos/IMG_2041.jpg"), f.dir.filePath("Downloads/Zuvo/Photos/IMG_2042.jpg")},
                    std::nullopt, QStringLiteral("Pixel 8"));
    save(f, "incoming_saved");
    f.nav().pop();
    auto failed = std::make_shared<IncomingTransfer>(manifestOf({BatchFileEntry(QStringLiteral("report.pdf"), 1'048'576)}));
    f.app->_onIncomingTransfer(failed);
    settle();
    // The failure is set after the screen is up, at half of the 1,048,576 bytes, so the shot shows
    // a running screen that turned into a failed one.
    TestAccess::set(*failed, 0, 524'288, true, {}, QStringLiteral("ChannelException: connection closed by peer"),
                    QStringLiteral("Pixel 8"));
    save(f, "incoming_failed");
}

TEST(Screenshots, Onboarding) {
    AppFixture f;
    f.app->_showOnboarding(false);
    settle();
    save(f, "onboarding");
}
