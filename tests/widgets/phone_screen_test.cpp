// "Phone without Zuvo?" over a real session on loopback: the address it shows and copies, what
// it offers, who uses it, what came from the phone, and that leaving it closes the port.
#include "app/desktop_integration.h"
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/onboarding_screen.h"
#include "app/screens/phone_screen.h"
#include "app/screens/text_screen.h"
#include "app/services/transfer_service.h"
#include "app/text/display_text.h"
#include "app/theme/qr_code.h"
#include "app/theme/snack_bar.h"
#include "app_test_support.h"

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTextEdit>

#include <sodium.h>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// A port nobody listens on now.
quint16 freePort() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

std::unique_ptr<WebShareSession> loopbackSession(quint16 port) {
    WebShareSession::Options options;
    options.addresses = {QHostAddress(QHostAddress::LocalHost)};
    options.port = port;
    options.deviceName = QStringLiteral("Studio Linux");
    return std::make_unique<WebShareSession>(std::move(options));
}

// Whether something accepts a connection on the loopback port now.
bool accepts(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState || socket.error() != -1; },
            std::chrono::seconds(10), "the connection's end");
    return socket.state() == QAbstractSocket::ConnectedState;
}

PhoneScreen *pushPhone(AppFixture &f, quint16 port) {
    auto *screen = new PhoneScreen(f.nav(), loopbackSession(port));
    f.nav().push(screen);
    settle();
    return screen;
}

// The page's hello, sealed as the page seals it with the key of the address's fragment; the
// answer's status.
int sayHello(const QString &pageUrl, const QByteArray &browser) {
    const QUrl url(pageUrl);
    const QByteArray key = QByteArray::fromBase64(url.fragment().toLatin1(), QByteArray::Base64UrlEncoding);
    EXPECT_EQ(key.size(), qsizetype(crypto_secretbox_KEYBYTES));
    const QByteArray plain = '\x01' + QByteArray(R"({"op":"hello","browser":")") + browser + "\"}";
    QByteArray body(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(body.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char *>(plain.data()),
                          plain.size(), out, reinterpret_cast<const unsigned char *>(key.constData()));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, url.port());
    QByteArray got;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { got += socket.readAll(); });
    socket.write("POST " + url.path().toLatin1() + "api HTTP/1.1\r\nHost: zuvo\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    waitFor([&] { return got.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState; },
            std::chrono::seconds(10), "the hello's answer");
    return got.split(' ').value(1).toInt();
}

QStringList offeredNames(PhoneScreen *screen) {
    QStringList out;
    for (const OutboundFile &file : screen->session().offered()) out << file.name;
    return out;
}

} // namespace

// The code and the address typed out are the page's first address; Copy puts it on the clipboard.
TEST(PhoneScreen, ShowsTheAddressAsCodeAndTextAndCopiesIt) {
    AppFixture f;
    const quint16 port = freePort();
    PhoneScreen *screen = pushPhone(f, port);
    ASSERT_TRUE(screen->session().isRunning());
    const QString url = screen->session().pageUrls().front();
    EXPECT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(port))) << url.toStdString();
    EXPECT_EQ(find<QrCode>(screen, QStringLiteral("qrCode"))->text(), url);
    auto *address = find<QTextEdit>(screen, QStringLiteral("address"));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->toPlainText(), url);
    EXPECT_TRUE(address->isReadOnly());
    EXPECT_TRUE(address->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(textOf(screen, QStringLiteral("instruction")),
              QStringLiteral("Scan this code with the phone\u2019s camera, or type the address in its browser."));
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    click(screen, QStringLiteral("copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), url);
}

// A text typed into the field, or pasted onto the screen, is offered to the page; files pasted
// are not a text.
TEST(PhoneScreen, ATextTypedOrPastedIsOfferedToThePage) {
    AppFixture f;
    PhoneScreen *screen = pushPhone(f, freePort());
    auto *field = find<QPlainTextEdit>(screen, QStringLiteral("phoneText"));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(screen->session().offeredText().isEmpty());
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("door 4711"));
    EXPECT_EQ(screen->session().offeredText(), QStringLiteral("door 4711"));
    screen->setFocus();
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted\nline two"));
    QTest::keySequence(screen->window(), QKeySequence::Paste);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("pasted\nline two"));
    EXPECT_EQ(screen->session().offeredText(), QStringLiteral("pasted\nline two"));
    field->clear();
    EXPECT_TRUE(screen->session().offeredText().isEmpty());
}

// Stop, the back control and the back key all end the session: the port closes and the screen goes.
TEST(PhoneScreen, LeavingItStopsTheSessionAndClosesThePort) {
    const std::vector<std::function<void(PhoneScreen *)>> leaves{
        [](PhoneScreen *s) { click(s, QStringLiteral("stop")); },
        [](PhoneScreen *s) { click(s, QStringLiteral("back")); },
        [](PhoneScreen *s) {
            QTest::keyClick(s->window(), Qt::Key_Escape);
            settle();
        },
    };
    int n = 0;
    for (const auto &leave : leaves) {
        SCOPED_TRACE(n++);
        AppFixture f;
        const quint16 port = freePort();
        QPointer<PhoneScreen> screen = pushPhone(f, port);
        ASSERT_TRUE(accepts(port));
        leave(screen);
        EXPECT_EQ(f.nav().describe(), QStringList{QStringLiteral("homeScreen")});
        EXPECT_FALSE(accepts(port));
        settle();
        EXPECT_TRUE(screen.isNull());
    }
}

// Dropped files and the files of a dropped folder are offered, a URL that is not a local file is
// not; Remove withdraws the one of its row.
TEST(PhoneScreen, DroppedFilesAreOfferedAndRemovedOneByOne) {
    AppFixture f;
    const QString a = writeFile(f.dir.filePath(QStringLiteral("in/a.jpg")), QByteArray(1500, 'a'));
    const QString b = writeFile(f.dir.filePath(QStringLiteral("in/notes.txt")), QByteArray(20, 'b'));
    writeFile(f.dir.filePath(QStringLiteral("in/Trip/c.png")), QByteArray(30, 'c'));
    PhoneScreen *screen = pushPhone(f, freePort());
    EXPECT_NE(find(screen, QStringLiteral("noFiles")), nullptr);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.org/x.jpg")), QUrl::fromLocalFile(b),
                  QUrl::fromLocalFile(f.dir.filePath(QStringLiteral("in/Trip")))});
    // As a drag delivers it: the drop goes to the widget that took the drag's entry.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(find(screen, QStringLiteral("dropOverlay"))->isVisible());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(screen, &drop);
    ASSERT_TRUE(waitFor([&] { return screen->session().offered().size() == 3; }, std::chrono::seconds(10),
                        "three files offered"));
    settle();
    EXPECT_FALSE(find(screen, QStringLiteral("dropOverlay"))->isVisible());
    EXPECT_EQ(offeredNames(screen), (QStringList{"a.jpg", "notes.txt", "c.png"}));
    EXPECT_EQ(screen->session().offered()[0].path, a);
    EXPECT_EQ(textOf(find(screen, QStringLiteral("offered0")), QStringLiteral("name")), QStringLiteral("a.jpg"));
    EXPECT_EQ(textOf(find(screen, QStringLiteral("offered0")), QStringLiteral("size")), QStringLiteral("1.5 KB"));
    EXPECT_EQ(textOf(find(screen, QStringLiteral("offered2")), QStringLiteral("name")), QStringLiteral("c.png"));
    EXPECT_EQ(find(screen, QStringLiteral("noFiles")), nullptr);

    click(find(screen, QStringLiteral("offered1")), QStringLiteral("remove"));
    EXPECT_EQ(offeredNames(screen), (QStringList{"a.jpg", "c.png"}));
    click(find(screen, QStringLiteral("offered0")), QStringLiteral("remove"));
    EXPECT_EQ(offeredNames(screen), QStringList{"c.png"});
    EXPECT_EQ(textOf(find(screen, QStringLiteral("offered0")), QStringLiteral("name")), QStringLiteral("c.png"));
    EXPECT_EQ(find(screen, QStringLiteral("offered1")), nullptr);
}

// A file's name is outside text: escaped, plain and on one line, whatever it holds.
TEST(PhoneScreen, FileNamesAreShownAsPeerText) {
    AppFixture f;
    PhoneScreen *screen = pushPhone(f, freePort());
    const QString hostile = QStringLiteral("<b>bold</b>\nline\u202Egpj.exe");
    const QString path = writeFile(f.dir.filePath(QStringLiteral("in/") + hostile), QByteArray("x"));
    screen->session().offer({{path, hostile, std::nullopt}});
    ASSERT_EQ(screen->session().offered().size(), 1u);
    settle();
    auto *name = find<QLabel>(find(screen, QStringLiteral("offered0")), QStringLiteral("name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_FALSE(name->text().contains(QLatin1Char('\n')));
    EXPECT_FALSE(name->text().contains(QChar(0x202E)));
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("<b>bold</b>"))) << name->text().toStdString();
}

// A session that cannot start shows why, and no code; Try again serves once the port is free.
TEST(PhoneScreen, AFailedStartShowsItsSentenceAndCanTryAgain) {
    AppFixture f;
    auto holder = std::make_unique<QTcpServer>();
    ASSERT_TRUE(holder->listen(QHostAddress::LocalHost, 0));
    const quint16 port = holder->serverPort();
    const std::optional<QString> why = loopbackSession(port)->start();
    ASSERT_TRUE(why.has_value());
    PhoneScreen *screen = pushPhone(f, port);
    EXPECT_FALSE(screen->session().isRunning());
    EXPECT_EQ(screen->failure(), why);
    EXPECT_EQ(textOf(screen, QStringLiteral("failure")), *why);
    EXPECT_TRUE(find(screen, QStringLiteral("failure"))->isVisible());
    EXPECT_FALSE(find(screen, QStringLiteral("qrCode"))->isVisible());
    EXPECT_FALSE(find(screen, QStringLiteral("stop"))->isVisible());

    holder.reset();
    click(screen, QStringLiteral("tryAgain"));
    ASSERT_TRUE(screen->session().isRunning());
    EXPECT_FALSE(screen->failure().has_value());
    EXPECT_TRUE(find(screen, QStringLiteral("qrCode"))->isVisible());
    EXPECT_EQ(find<QrCode>(screen, QStringLiteral("qrCode"))->text(), screen->session().pageUrls().front());
    EXPECT_TRUE(accepts(port));
}

// The home screen's quiet button opens the screen; the first-run page points to it.
TEST(PhoneScreen, HomeOpensItAndTheFirstRunPageNamesIt) {
    AppFixture f;
    click(f.top(), QStringLiteral("phonePage"));
    EXPECT_EQ(f.nav().describe(), (QStringList{"homeScreen", "phoneScreen"}));
    // A second request keeps the one that is open.
    f.app->showPhonePage();
    EXPECT_EQ(f.nav().describe(), (QStringList{"homeScreen", "phoneScreen"}));
    click(f.top(), QStringLiteral("back"));
    EXPECT_EQ(f.nav().describe(), QStringList{QStringLiteral("homeScreen")});

    OnboardingScreen onboarding(f.nav());
    EXPECT_EQ(textOf(&onboarding, QStringLiteral("phoneBrowser")),
              QStringLiteral("Or use the phone\u2019s browser: choose \u201CPhone without Zuvo?\u201D under Nearby."));
}

// The status icon's menu asks for the screen with its own entry.
TEST(PhoneScreen, TheStatusMenuAsksForIt) {
    DesktopIntegration desktop({.notifications = false, .statusIcon = true});
    QMenu *menu = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("statusMenu")) menu = qobject_cast<QMenu *>(w);
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    QAction *phone = nullptr, *clipboard = nullptr;
    for (QAction *a : menu->actions()) {
        entries << a->text();
        if (a->text() == QStringLiteral("Phone without Zuvo\u2026")) phone = a;
        if (a->text() == QStringLiteral("Send clipboard...")) clipboard = a;
    }
    EXPECT_EQ(entries, (QStringList{"Open Zuvo", "Send files\u2026", "Send a folder\u2026", "Send clipboard...",
                                    "Phone without Zuvo\u2026", "", "Quit"}));
    ASSERT_NE(phone, nullptr);
    QSignalSpy asked(&desktop, &DesktopIntegration::phonePageRequested);
    phone->trigger();
    EXPECT_EQ(asked.count(), 1);
    ASSERT_NE(clipboard, nullptr);
    QSignalSpy sendClipboard(&desktop, &DesktopIntegration::sendClipboardRequested);
    clipboard->trigger();
    EXPECT_EQ(sendClipboard.count(), 1);
}

// Copy puts the text on the clipboard exactly as it came; the screen shows it escaped.
TEST(TextScreen, CopyPutsTheExactTextOnTheClipboard) {
    AppFixture f;
    const QString text = QStringLiteral("Meet at 6\r\n<b>gate</b> B\u202E12\x1b[2J\ttab ") + QString(300, QChar(0x2066));
    f.app->showText(QStringLiteral("Browser on 10.231.9.20"), text);
    settle();
    auto *screen = qobject_cast<TextScreen *>(f.top());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(textOf(screen, QStringLiteral("title")), QStringLiteral("Text from Browser on 10.231.9.20"));
    auto *view = find<QPlainTextEdit>(screen, QStringLiteral("text"));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(view->toPlainText(), displayLines(text));
    EXPECT_TRUE(view->toPlainText().startsWith(QStringLiteral("Meet at 6\n<b>gate</b> B\\u202e12\\x1b[2J\\ttab ")));
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    click(screen, QStringLiteral("copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    click(screen, QStringLiteral("back"));
    EXPECT_EQ(f.nav().describe(), QStringList{QStringLiteral("homeScreen")});
}

// Open is offered only for a text that is one http(s) link, which it shows whole first; Copy
// works for every text.
TEST(TextScreen, OpenIsOfferedOnlyForASingleWebLink) {
    const struct {
        QString text;
        const char *link; // shown and opened; none: no Open
    } cases[] = {
        {"https://example.org/a?b=c", "https://example.org/a?b=c"},
        {" http://10.231.0.5:8080/\n", "http://10.231.0.5:8080/"},
        {"javascript:alert(1)", nullptr},
        {QStringLiteral("https://example.org/\u202egnp.exe"), nullptr},
        {QStringLiteral("https://example.org/\x07"), nullptr},
        {"file:///etc/passwd", nullptr},
        {"see https://example.org", nullptr},
    };
    AppFixture f;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        f.app->showText(QStringLiteral("Desk B"), c.text);
        settle();
        auto *screen = qobject_cast<TextScreen *>(f.top());
        ASSERT_NE(screen, nullptr);
        auto *open = screen->findChild<QPushButton *>(QStringLiteral("open"));
        EXPECT_EQ(open != nullptr, c.link != nullptr);
        if (c.link) {
            EXPECT_EQ(screen->link(), QString(c.link));
            EXPECT_EQ(textOf(screen, QStringLiteral("link")), QStringLiteral("Open goes to ") + c.link);
        }
        click(screen, QStringLiteral("copy"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.text);
        click(screen, QStringLiteral("back"));
    }
}

// "Text copied." covers the foot of the window, where Copy is: a click there still reaches Copy,
// and the message goes once another text's view opens, which nobody has copied yet.
TEST(TextScreen, TextCopiedNeitherHidesCopyNorOutlivesItsText) {
    AppFixture f;
    QWidget *window = f.app->window();
    f.app->showText(QStringLiteral("Desk B"), QStringLiteral("first"));
    settle();
    click(f.top(), QStringLiteral("copy"));
    SnackBar *bar = SnackBar::current(window);
    ASSERT_NE(bar, nullptr);
    auto *copy = find<QPushButton>(f.top(), QStringLiteral("copy"));
    ASSERT_NE(copy, nullptr);
    const QPoint centre = copy->mapTo(window, copy->rect().center());
    ASSERT_TRUE(bar->geometry().contains(centre)) << "the message no longer covers Copy; this test sees nothing";
    EXPECT_EQ(window->childAt(centre), copy);
    click(f.top(), QStringLiteral("back"));
    f.app->showText(QStringLiteral("Desk B"), QStringLiteral("second"));
    settle();
    EXPECT_EQ(SnackBar::current(window), nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first"));
}

// A text that came from a device opens its own view once it has come; a trusted device the
// user chose for it has it copied too, and no other.
TEST(TextScreen, AReceivedTextOpensItsViewAndIsCopiedOnlyWhenChosen) {
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen);
        AppFixture f;
        QTemporaryDir support;
        const IdentityService sender = IdentityService::initializeIn(support.path(), QStringLiteral("Desk B"));
        f.settings.trust(sender.identity().publicKey(), QStringLiteral("Desk B"));
        if (chosen) f.settings.setCopyTexts(sender.identity().fullFingerprint(), true);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        TransferService service(sender, [](QString h) -> QCoro::Task<QString> { co_return h; });
        // The app's own receiver, reached over loopback; trusted, so nobody is asked.
        TransferTarget target(QStringLiteral("Studio Linux"), QStringLiteral("127.0.0.1"), f.app->receiver().port());
        target.understandsText = true;
        auto t = std::make_shared<ActiveTransfer>(QStringLiteral("code 4711"), target);
        run(service.runBatch(t));
        ASSERT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
        ASSERT_TRUE(waitFor([&] { return qobject_cast<TextScreen *>(f.top()) != nullptr; }));
        EXPECT_EQ(qobject_cast<TextScreen *>(f.top())->text(), QStringLiteral("code 4711"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), chosen ? QStringLiteral("code 4711") : QStringLiteral("before"));
    }
}

// What the session emits reaches the app's usual dialog and screens: an offer is asked (never
// answered by itself), an accepted batch has its screen, whose Done goes back to the page, and a
// text its own screen; the page lists what came, each openable.
TEST(PhoneScreen, TheSessionsOffersFilesAndTextsReachTheWindow) {
    AppFixture f;
    f.app->showPhonePage();
    settle();
    auto *screen = qobject_cast<PhoneScreen *>(f.top());
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(find(screen, QStringLiteral("fromPhone"))->isVisibleTo(screen));

    // Even with a key-less sender on the trusted list, the offer waits for a person.
    f.settings.trust(QByteArray(), QStringLiteral("Browser on 10.231.9.20"));
    auto request = browserOffer(manifestOf({BatchFileEntry("IMG_1.jpg", 10)}, QStringLiteral("Browser on 10.231.9.20")),
                                QStringLiteral("Chrome 120 on Android"), QStringLiteral("hi"));
    emit screen->session().incomingRequest(request);
    settle();
    ASSERT_EQ(f.nav().dialogs().size(), 1);
    auto *dialog = qobject_cast<IncomingRequestDialog *>(f.nav().dialogs().front());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->request(), request);
    EXPECT_EQ(textOf(dialog, QStringLiteral("browser")), QStringLiteral("Chrome 120 on Android"));
    EXPECT_FALSE(request->isAnswered());
    std::optional<bool> accepted;
    request->onAnswered([&](bool yes) { accepted = yes; });
    dialog->setInputGuard(std::chrono::milliseconds(0));
    click(dialog, QStringLiteral("accept"));
    EXPECT_EQ(accepted, true);
    EXPECT_TRUE(f.settings.trustedDevices().empty());

    auto t = std::make_shared<StagedIncoming>(
        manifestOf({BatchFileEntry("IMG_1.jpg", 10), BatchFileEntry("notes.txt", 5)}, QStringLiteral("Browser on 10.231.9.20")));
    emit screen->session().incomingTransfer(t);
    settle();
    EXPECT_EQ(f.nav().describe(), (QStringList{"homeScreen", "phoneScreen", "incomingTransferScreen"}));
    EXPECT_EQ(textOf(find(screen, QStringLiteral("arrival0")), QStringLiteral("name")), QStringLiteral("2 files"));
    const QString photo = f.dir.filePath(QStringLiteral("Downloads/Zuvo/Photos/IMG_1.jpg"));
    const QString notes = f.dir.filePath(QStringLiteral("Downloads/Zuvo/Documents/notes.txt"));
    t->set(1, 15, true, {photo, notes});
    settle();
    click(f.top(), QStringLiteral("done"));
    EXPECT_EQ(f.nav().describe(), (QStringList{"homeScreen", "phoneScreen"}));
    EXPECT_TRUE(screen->session().isRunning() || screen->failure().has_value());
    EXPECT_EQ(textOf(find(screen, QStringLiteral("arrival0")), QStringLiteral("name")), QStringLiteral("IMG_1.jpg"));
    EXPECT_EQ(textOf(find(screen, QStringLiteral("arrival0")), QStringLiteral("detail")), dirOf(photo));
    EXPECT_EQ(textOf(find(screen, QStringLiteral("arrival1")), QStringLiteral("name")), QStringLiteral("notes.txt"));
    EXPECT_EQ(textOf(find(screen, QStringLiteral("arrival1")), QStringLiteral("detail")), dirOf(notes));
    EXPECT_NE(find(find(screen, QStringLiteral("arrival1")), QStringLiteral("showInFolder")), nullptr);

    emit screen->session().textReceived(QStringLiteral("Browser on 10.231.9.20"), QStringLiteral("see you\nat 6"));
    settle();
    auto *text = qobject_cast<TextScreen *>(f.top());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("see you\nat 6"));
    click(text, QStringLiteral("back"));
    QWidget *row = find(screen, QStringLiteral("arrival2"));
    EXPECT_EQ(textOf(row, QStringLiteral("name")), QStringLiteral("Text from Browser on 10.231.9.20"));
    click(row, QStringLiteral("openText"));
    text = qobject_cast<TextScreen *>(f.top());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("see you\nat 6"));
    EXPECT_EQ(screen->arrivals().size(), 2u);
}

// A browser that said hello is listed with its address and its name, as plain text.
TEST(PhoneScreen, ShowsTheBrowsersUsingThePage) {
    AppFixture f;
    PhoneScreen *screen = pushPhone(f, freePort());
    ASSERT_TRUE(screen->session().isRunning());
    EXPECT_FALSE(find(screen, QStringLiteral("visitors"))->isVisibleTo(screen));
    const QString hostile = QStringLiteral("<b>Firefox</b>\n\u202Ediordna");
    ASSERT_EQ(sayHello(screen->session().pageUrls().front(), R"(<b>Firefox</b>\n\u202Ediordna)"), 200);
    ASSERT_TRUE(waitFor([&] { return find(screen, QStringLiteral("visitor0")) != nullptr; }, std::chrono::seconds(10),
                        "the visitor listed"));
    EXPECT_TRUE(find(screen, QStringLiteral("visitors"))->isVisibleTo(screen));
    QWidget *row = find(screen, QStringLiteral("visitor0"));
    EXPECT_EQ(textOf(row, QStringLiteral("address")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(textOf(row, QStringLiteral("browser")), hostile);
    auto *browser = find<QLabel>(row, QStringLiteral("browser"));
    EXPECT_EQ(browser->textFormat(), Qt::PlainText);
    EXPECT_FALSE(browser->text().contains(QLatin1Char('\n')));
    EXPECT_FALSE(browser->text().contains(QChar(0x202E)));
}
