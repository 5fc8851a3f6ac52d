// The browse screen against a phone served on loopback by the test browse peer: roots, listings,
// selection, saving into Downloads/Zuvo, and the failures on the way; and its icons.
#include "app/screens/browse_error_view.h"
#include "app/screens/browse_file_row.h"
#include "app/screens/browse_screen.h"
#include "app/screens/home_screen.h"
#include "app/services/browse_ending.h"
#include "app/services/device_channel.h"
#include "app/theme/icon.h"
#include "app/theme/snack_bar.h"
#include "app_test_support.h"
#include "browse_peer.h"
#include "protocol/browse.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QScrollArea>

#include <cerrno>
#include <system_error>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// The pieces have no meta-object of their own: findChildren<T> would take any widget for them.
template <typename T>
std::vector<T *> piecesOf(QWidget *root) {
    // Searches the whole subtree below root, without root itself. The order is that of
    // findChildren, and rowNames() passes it on to the tests that compare lists of names.
    std::vector<T *> out;
    for (QWidget *w : root->findChildren<QWidget *>())
        if (auto *t = dynamic_cast<T *>(w)) out.push_back(t);
    return out;
}

// Byte i is i * 31 + seed, cut to 8 bits: seed 7 starts 7, 38, 69. The run repeats only after 256
// bytes, and two of the seeds used here differ at each position, so lost, shifted or swapped data
// shows up in a comparison.
QByteArray pattern(int size, int seed) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = char(i * 31 + seed);
    return b;
}

// Joins a real app window to a BrowsePeer that serves the folders under tree. SetUp() prepares the
// files and the peer but adds no roots and does not listen, so a test can first add roots, set a
// fault or change the chunk size. Most then go through openUsual(), click by object name and
// compare the screen with peer->requests() and the files on disk.
class BrowseScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloadsRoot = run(BrowseSessionService::downloadsRoot());
        // Copies left by an earlier test would change the numbering of new ones, such as "a
        // (1).jpg", and break the exact folder listings.
        QDir(downloadsRoot).removeRecursively(); // the test program's private home, shared by its tests
        writeFile(tree.filePath(QStringLiteral("dcim/a.jpg")), files[0]);
        writeFile(tree.filePath(QStringLiteral("dcim/b.mp4")), files[1]);
        writeFile(tree.filePath(QStringLiteral("dcim/c.pdf")), files[2]);
        writeFile(tree.filePath(QStringLiteral("documents/report.pdf")), QByteArray("%PDF-1.7"));
        // An empty but existing folder: its root lists without an error and shows "Empty.", unlike
        // the missing folder behind the Broken root.
        QDir().mkpath(tree.filePath(QStringLiteral("music")));
        peer = std::make_unique<BrowsePeer>(phone.identity, QStringLiteral("Pixel"));
        peer->setChunkSize(1000);
    }

    // The sidebar is expected to keep this order, and the first root is the one listed on opening.
    // Broken points at a folder that is never created, so the root itself shows up but listing it
    // fails.
    void serveUsualRoots() {
        peer->addRoot(QStringLiteral("primary:dcim"), QStringLiteral("Camera"), tree.filePath(QStringLiteral("dcim")));
        peer->addRoot(QStringLiteral("primary:music"), QStringLiteral("Music"), tree.filePath(QStringLiteral("music")));
        peer->addRoot(QStringLiteral("primary:broken"), QStringLiteral("Broken"),
                      tree.filePath(QStringLiteral("missing")));
        peer->addRoot(QStringLiteral("primary:documents"), QStringLiteral("Documents"),
                      tree.filePath(QStringLiteral("documents")));
    }

    // Reads the peer's port, so call it only after listen(). The fingerprint is that of the
    // identity the peer was built with, which lets the key check pass; a test that wants a wrong
    // device replaces it.
    DiscoveredDevice device(const QString &name = QStringLiteral("Pixel")) const {
        return DiscoveredDevice{name,
                                QStringLiteral("127.0.0.1"),
                                peer->port(),
                                phone.identity.fingerprint(),
                                QStringLiteral("android-14"),
                                DeviceTransport::usb};
    }

    // Pushes a browse screen for the device and waits until its first listing has ended.
    BrowseScreen *open(const DiscoveredDevice &d) {
        // The navigator takes the screen over. The returned pointer must not be used after a pop
        // or a click on "back"; a test that needs to watch the end holds a QPointer.
        auto *screen = new BrowseScreen(f.nav(), std::make_unique<BrowseSessionService>(d, f.identity), d);
        f.nav().push(screen);
        settle();
        // Connecting and listing are two separate flags, so both have to be down. A failed
        // connection lowers them too, which is why the tests of errors can open their screens
        // through here.
        waitFor([screen] { return !screen->isConnecting() && !screen->isListing(); }, std::chrono::seconds(20),
                "the first listing");
        settle();
        return screen;
    }
    BrowseScreen *openUsual() {
        serveUsualRoots();
        // Listening has to come first, because device() copies the port into the device that the
        // screen will connect to.
        EXPECT_TRUE(peer->listen());
        return open(device());
    }

    // Waits for the listing to end, not to succeed, so it serves for the Broken root as well. The
    // id is the bare root id; the "root:" prefix belongs to the widget's object name.
    void clickRoot(BrowseScreen *screen, const QString &id) {
        click(screen, QStringLiteral("root:") + id);
        waitFor([screen] { return !screen->isListing(); }, std::chrono::seconds(20), "a root listing");
        settle();
    }

    static QStringList rowNames(BrowseScreen *screen) {
        QStringList out;
        // Only rows that would show within the screen count, whether or not the window itself is
        // visible.
        for (auto *row : piecesOf<BrowseFileRow>(screen))
            if (row->isVisibleTo(screen)) out << row->entry().name;
        return out;
    }
    static QStringList rootNames(BrowseScreen *screen) {
        QStringList out;
        auto *sidebar = find<QScrollArea>(screen, "rootSidebar");
        // A missing sidebar gives a marker instead of an empty list, so it cannot pass for a
        // device that has no roots.
        if (!sidebar) return {QStringLiteral("<no sidebar>")};
        for (QWidget *row : sidebar->widget()->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^root:"))))
            out << textOf(row, "name");
        return out;
    }
    // The title area: "" when hidden, else the button's text or the download in progress.
    static QString titleArea(BrowseScreen *screen) {
        QWidget *area = find(screen, "titleArea");
        if (!area->isVisibleTo(screen)) return {};
        auto *save = find<QPushButton>(area, "save");
        // The save button and the download text share the area: a visible button means that no
        // download is shown, and its text, such as "Save 2", carries the size of the selection.
        if (save->isVisibleTo(screen)) return save->text();
        return textOf(area, "downloading");
    }
    // Without a bar the text is empty, so the tests can wait for a message with !snack().isEmpty()
    // and show its absence by comparing with "".
    QString snack() {
        SnackBar *bar = SnackBar::current(f.app->window());
        return bar ? bar->message() : QString();
    }
    // The folder is named after the device and the root, as in "Pixel - Camera". The default fits
    // the usual device and its first root.
    QString saveFolder(const QString &name = QStringLiteral("Pixel - Camera")) const {
        return downloadsRoot + QLatin1Char('/') + name;
    }

    AppFixture f;
    QTemporaryDir tree;
    TempIdentity phone = makeIdentity("Pixel");
    // Declared after tree and phone, so it is destroyed before the folders it serves and the
    // identity it was built from. Tests also reset it to make the phone vanish.
    std::unique_ptr<BrowsePeer> peer;
    QString downloadsRoot;
    // With chunks of 1000 bytes these sizes cover the edges: 2500 ends in a half-filled chunk,
    // 1000 fills exactly one, and 3001 leaves a single byte for the last.
    const std::vector<QByteArray> files{pattern(2500, 7), pattern(1000, 11), pattern(3001, 13)};
};

// Checks both icon tables without a window or a peer, as the two functions depend on their
// argument alone.
TEST(BrowseIcons, ByRootIdAndByMediaType) {
    struct RootCase {
        const char *id;
        IconKind icon;
    };
    // The part after the colon decides, and it must match exactly and in lower case.
    // "x:dcim/2024", "x:DCIM" and "dcim" without a volume part therefore fall back to the plain
    // folder, while the volume before the colon makes no difference.
    const std::vector<RootCase> roots{
        {"primary:dcim", IconKind::camera},
        {"sd:pictures", IconKind::picture},
        {"x:movies", IconKind::film},
        {"x:music", IconKind::musicNote},
        {"x:downloads", IconKind::downloadArrow},
        {"x:documents", IconKind::document},
        {"x:dcim/2024", IconKind::folder},
        {"dcim", IconKind::folder},
        {"x:DCIM", IconKind::folder},
        {"", IconKind::folder},
    };
    for (const RootCase &c : roots) EXPECT_EQ(iconForRoot(QString::fromLatin1(c.id)), c.icon) << c.id;
    struct MimeCase {
        std::optional<QString> mime;
        IconKind icon;
    };
    // Pictures, films and sound go by the type before the slash, so a bare "image" does not count.
    // PDF needs the whole type: "application/pdf+x" is a generic file, as are a missing and an
    // empty type.
    const std::vector<MimeCase> types{
        {std::nullopt, IconKind::genericFile},
        {QStringLiteral("image/jpeg"), IconKind::picture},
        {QStringLiteral("video/mp4"), IconKind::film},
        {QStringLiteral("audio/flac"), IconKind::audioTrack},
        {QStringLiteral("application/pdf"), IconKind::pdfDocument},
        {QStringLiteral("application/pdf+x"), IconKind::genericFile},
        {QStringLiteral("text/plain"), IconKind::genericFile},
        {QStringLiteral(""), IconKind::genericFile},
        {QStringLiteral("image"), IconKind::genericFile},
    };
    for (const MimeCase &c : types) EXPECT_EQ(iconForMime(c.mime), c.icon) << c.mime.value_or("<none>").toStdString();
}

// Feeds browseEnding() each kind of exception together with the step it happened in. The sentence
// is for the user, and the reason keeps the raw error text.
TEST(BrowseEndings, EachFailureHasOneSentenceAndKeepsItsReason) {
    using Kind = BrowseEnding::Kind;
    const QString phone = QStringLiteral("Pixel 8");
    const QString reachable =
        QStringLiteral(" could not be reached. Check that it is unlocked, that Zuvo is open on it and "
                       "that both are on the same network.");
    struct Case {
        const char *what;
        std::exception_ptr error;
        BrowseStep step;
        QString device;
        std::optional<QString> subject;
        Kind kind;
        QString sentence;
        QString reason;
    };
    // The step matters as much as the exception: a ChannelException is "unreachable" while
    // connecting but "connectionLost" while listing or saving, and a StateError means a lost
    // connection while listing but a missing Downloads folder at saveFolder. Where a
    // BrowseException has a code, the reason starts with it, as in "[denied]", instead of the
    // type's name. The order counts too, because the last check picks the full disk by its index,
    // 10.
    const std::vector<Case> cases{
        {"refused", std::make_exception_ptr(SocketException("Connection refused")), BrowseStep::connect, phone,
         std::nullopt, Kind::unreachable, phone + reachable, "Connection refused"},
        {"silent", std::make_exception_ptr(ChannelException("handshake timed out")), BrowseStep::connect, phone,
         std::nullopt, Kind::unreachable, phone + reachable, "ChannelException: handshake timed out"},
        {"other key", std::make_exception_ptr(WrongDevice("key mismatch")), BrowseStep::connect, phone, std::nullopt,
         Kind::wrongDevice, "The device that answered is not Pixel 8: its key does not match.",
         "ChannelException: key mismatch"},
        {"roots refused", std::make_exception_ptr(BrowseException("permission denied")), BrowseStep::list, phone,
         std::nullopt, Kind::listingRefused, "Pixel 8 would not list its folders: permission denied.",
         "BrowseException: permission denied"},
        {"folder refused", std::make_exception_ptr(BrowseException("permission denied", "denied")), BrowseStep::list,
         phone, QStringLiteral("Camera"), Kind::listingRefused, "Pixel 8 would not list Camera: permission denied.",
         "[denied] permission denied"},
        {"refused without words", std::make_exception_ptr(BrowseException("")), BrowseStep::list, phone,
         QStringLiteral("Camera"), Kind::listingRefused, "Pixel 8 would not list Camera.", "BrowseException: "},
        {"listing unreadable", std::make_exception_ptr(FormatException("\"entries\" is not a list")), BrowseStep::list,
         phone, QStringLiteral("Camera"), Kind::listingRefused,
         "Pixel 8 sent a listing of Camera that this device cannot read.",
         "FormatException: \"entries\" is not a list"},
        {"lost while listing", std::make_exception_ptr(ChannelException("idle for 30 s")), BrowseStep::list, phone,
         QStringLiteral("Camera"), Kind::connectionLost, "The connection to Pixel 8 was lost.",
         "ChannelException: idle for 30 s"},
        {"closed while listing", std::make_exception_ptr(StateError("browse session not open")), BrowseStep::list,
         phone, QStringLiteral("Camera"), Kind::connectionLost, "The connection to Pixel 8 was lost.",
         "Bad state: browse session not open"},
        {"file refused", std::make_exception_ptr(BrowseException("no such file: x", "not_found")), BrowseStep::save,
         phone, QStringLiteral("b.mp4"), Kind::fileRefused, "Pixel 8 would not send b.mp4: no such file: x.",
         "[not_found] no such file: x"},
        {"disk full", std::make_exception_ptr(FileSystemException("cannot write", "/d/.zuvo-1", ENOSPC)),
         BrowseStep::save, phone, QStringLiteral("b.mp4"), Kind::savingFailed,
         "b.mp4 could not be saved: no space left on device.", ""},
        {"no rights", std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "rename")),
         BrowseStep::save, phone, QStringLiteral("b.mp4"), Kind::savingFailed,
         "b.mp4 could not be saved: permission denied.", "rename: Permission denied"},
        {"lost while saving", std::make_exception_ptr(ChannelException("connection closed")), BrowseStep::save, phone,
         QStringLiteral("b.mp4"), Kind::connectionLost, "The connection to Pixel 8 was lost.",
         "ChannelException: connection closed"},
        {"folder name too long", std::make_exception_ptr(FormatException("refused folder name longer than 255 bytes")),
         BrowseStep::saveFolder, phone, std::nullopt, Kind::savingFailed,
         "Nothing was saved: the names of Pixel 8 and of this folder are too long for a folder name.",
         "FormatException: refused folder name longer than 255 bytes"},
        {"no Downloads", std::make_exception_ptr(StateError("no Downloads directory")), BrowseStep::saveFolder, phone,
         std::nullopt, Kind::savingFailed, "Nothing was saved: this computer has no Downloads folder.",
         "Bad state: no Downloads directory"},
        // The phone's names and words are escaped and cut; its reason is kept whole for the log.
        {"hostile names",
         std::make_exception_ptr(BrowseException(QStringLiteral("no\n\x1b[2J") + QString(300, QLatin1Char('r')))),
         BrowseStep::list, QStringLiteral("<b>P</b>\r"), QStringLiteral("Ca\u202Emera"), Kind::listingRefused,
         QStringLiteral("<b>P</b>\\r would not list Ca\\u202emera: ") +
             displayText(QStringLiteral("no\n\x1b[2J") + QString(300, QLatin1Char('r'))) + QLatin1Char('.'),
         QStringLiteral("BrowseException: no\n\x1b[2J") + QString(300, QLatin1Char('r'))},
    };
    for (const Case &c : cases) {
        const BrowseEnding ending = browseEnding(c.error, c.step, c.device, c.subject);
        EXPECT_EQ(ending.kind, c.kind) << c.what;
        EXPECT_EQ(ending.sentence, c.sentence) << c.what;
        // An empty reason means "not compared here". Only the full disk uses it, and its reason is
        // checked after the loop.
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(ending.reason, c.reason) << c.what;
        }
        // The case with hostile names puts a line break into the phone's words, which has to come
        // out escaped so that the sentence stays on one line.
        EXPECT_FALSE(ending.sentence.contains(QLatin1Char('\n'))) << c.what;
        // Follows the step alone: a wrong key and a silent phone both count as a failed
        // connection, but a connection lost later does not.
        EXPECT_EQ(ending.couldNotConnect(), c.step == BrowseStep::connect) << c.what;
    }
    // The disk's reason is the system's whole text, path and all.
    EXPECT_TRUE(
        browseEnding(cases[10].error, BrowseStep::save, phone, QStringLiteral("b.mp4")).reason.contains("/d/.zuvo-1"));
}

// Covers the first picture after opening: the sidebar, the rows of the first root, the requests
// that were needed, and that the window then comes to rest.
TEST_F(BrowseScreenTest, ShowsTheRootsAndListsTheFirst) {
    BrowseScreen *screen = openUsual();
    EXPECT_EQ(textOf(screen, "title"), "Pixel");
    EXPECT_EQ(rootNames(screen), (QStringList{"Camera", "Music", "Broken", "Documents"}));
    struct RootRow {
        const char *id;
        IconKind icon;
        QString count;
        bool current;
    };
    // The count of Documents is there although that folder was never listed: the requests below
    // are only the list of roots and the first root. An empty folder and an unreadable one look
    // alike here, with no count.
    const std::vector<RootRow> rows{
        {"primary:dcim", IconKind::camera, "3", true},
        {"primary:music", IconKind::musicNote, "<no count>", false}, // no entries: no count
        {"primary:broken", IconKind::folder, "<no count>", false},
        {"primary:documents", IconKind::document, "1", false},
    };
    for (const RootRow &r : rows) {
        QWidget *row = find(screen, QStringLiteral("root:") + r.id);
        ASSERT_NE(row, nullptr) << r.id;
        EXPECT_EQ(find<Icon>(row, "icon")->kind(), r.icon) << r.id;
        EXPECT_EQ(textOf(row, "count"), r.count) << r.id;
        EXPECT_EQ(row->property("current").toBool(), r.current) << r.id;
        // The current root is marked by its larger text as well as by the property, 17 pixels
        // against 15.
        EXPECT_EQ(find(row, "name")->font().pixelSize(), r.current ? 17 : 15) << r.id;
    }
    EXPECT_EQ(find(screen, "rootSidebar")->width(), 220);

    EXPECT_EQ(rowNames(screen), (QStringList{"a.jpg", "b.mp4", "c.pdf"}));
    struct FileCase {
        const char *id;
        IconKind icon;
        const char *size;
    };
    // Sizes divide by 1024 and keep one decimal: 2500 / 1024 = 2.44 gives "2.4 KB" and 3001 / 1024
    // = 2.93 gives "2.9 KB", while 1000 is still below 1024 and stays in bytes.
    const std::vector<FileCase> fileRows{
        {"primary:dcim/a.jpg", IconKind::picture, "2.4 KB"},
        {"primary:dcim/b.mp4", IconKind::film, "1000 B"},
        {"primary:dcim/c.pdf", IconKind::pdfDocument, "2.9 KB"},
    };
    for (const FileCase &c : fileRows) {
        auto *row = find<BrowseFileRow>(screen, QStringLiteral("file:") + c.id);
        ASSERT_NE(row, nullptr) << c.id;
        EXPECT_EQ(row->icon(), c.icon) << c.id;
        EXPECT_EQ(row->sizeText(), c.size) << c.id;
        // SetUp() wrote the files moments ago, so their age rounds down to "now".
        EXPECT_EQ(row->ageText(), "now") << c.id;
        EXPECT_FALSE(row->isSelected());
    }
    EXPECT_EQ(titleArea(screen), "");
    // "list:-" asks for the roots themselves. Just one folder listing may follow it, as the other
    // roots are listed only when opened.
    EXPECT_EQ(peer->requests(), (QStringList{"list:-", "list:primary:dcim"}));
    // Listed and idle: nothing animates any more.
    settle();
    QStringList running;
    // Collects the class that owns each running timer instead of a bare count, so a failure names
    // what keeps the window busy.
    for (QTimer *t : f.app->window()->findChildren<QTimer *>())
        if (t->isActive()) running << QString::fromLatin1(t->parent()->metaObject()->className());
    EXPECT_EQ(running, QStringList{});
}

TEST_F(BrowseScreenTest, EmptyFolderAndAFailedRootListingLeaveTheSidebarUsable) {
    BrowseScreen *screen = openUsual();
    clickRoot(screen, "primary:music");
    EXPECT_EQ(textOf(screen, "empty"), "Empty.");
    EXPECT_EQ(rowNames(screen), QStringList{});

    // The folder behind this root does not exist, so the phone refuses the listing while the
    // connection stays good. The sidebar must survive that, as it is the way on to Documents
    // below.
    clickRoot(screen, "primary:broken");
    auto *error = find<BrowseErrorView>(screen, "errorView");
    ASSERT_NE(error, nullptr);
    // Connecting worked: only the phone's refusal, in a sentence.
    EXPECT_EQ(error->text(), "Pixel would not list Broken: no such folder: primary:broken.");
    EXPECT_EQ(visibleTexts(error), (QStringList{"Pixel would not list Broken: no such folder: primary:broken."}));
    EXPECT_EQ(screen->error()->kind, BrowseEnding::Kind::listingRefused);
    EXPECT_EQ(screen->error()->reason, "[not_found] no such folder: primary:broken"); // kept for the log
    // The error fills only the right pane.
    EXPECT_TRUE(find(screen, "rootSidebar")->isVisibleTo(screen));
    // The sidebar is 220 pixels wide, so an error view that starts at 220 or further right leaves
    // it uncovered.
    EXPECT_GE(error->mapTo(screen, QPoint()).x(), 220);
    EXPECT_TRUE(find(screen, "root:primary:broken")->property("current").toBool());

    clickRoot(screen, "primary:documents");
    // A listing that succeeds clears the earlier failure both from the view and from the screen's
    // error().
    EXPECT_EQ(find(screen, "errorView"), nullptr);
    EXPECT_EQ(rowNames(screen), QStringList{"report.pdf"});
    EXPECT_FALSE(screen->error().has_value());
}

TEST_F(BrowseScreenTest, ADeviceWithoutRootsShowsAnEmptySidebarAndEmpty) {
    ASSERT_TRUE(peer->listen());
    BrowseScreen *screen = open(device());
    EXPECT_EQ(rootNames(screen), QStringList{});
    EXPECT_EQ(textOf(screen, "empty"), "Empty.");
    // With no first root to open, the list of roots is the only request.
    EXPECT_EQ(peer->requests(), QStringList{"list:-"});
}

// Three failures that leave nothing to browse, each on a fresh screen: no connection, roots
// refused, and a wrong key. In none of them is there a sidebar, so the error takes the full width.
TEST_F(BrowseScreenTest, NoSessionOrNoRootsFillTheWindowWithTheError) {
    // Nothing listens on the port: the connection is refused.
    QTcpServer probe;
    // Port 0 lets the system pick a free port. Closing the probe again leaves a port where nothing
    // listens, so the connection is refused at once instead of running into a timeout.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // Built by hand because the peer is not listening yet, so device() would have no port to give.
    DiscoveredDevice nobody =
        DiscoveredDevice{QStringLiteral("Pixel"),      QStringLiteral("127.0.0.1"), probe.serverPort(),
                         phone.identity.fingerprint(), QStringLiteral("android"),   DeviceTransport::usb};
    probe.close();
    BrowseScreen *refused = open(nobody);
    auto *error = find<BrowseErrorView>(refused, "errorView");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "Could not connect.\nPixel could not be reached. Check that it is unlocked, that Zuvo is "
                             "open on it and that both are on the same network.");
    EXPECT_EQ(refused->error()->reason, "Connection refused");
    EXPECT_NE(find(refused, "retry"), nullptr) << "a failed connection can be tried again";
    EXPECT_EQ(find(refused, "rootSidebar"), nullptr);
    EXPECT_EQ(error->width(), refused->width()); // the whole window below the title bar
    f.nav().pop();
    settle();

    // The roots cannot be listed.
    serveUsualRoots();
    // Set before the screen opens, so that the very first request, for the roots, is the one
    // refused.
    peer->setFault(BrowsePeer::Fault::listErrorText);
    ASSERT_TRUE(peer->listen());
    BrowseScreen *unlisted = open(device());
    error = find<BrowseErrorView>(unlisted, "errorView");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "Pixel would not list its folders: permission denied.");
    // "Could not connect." stands in its own heading, which only a failed connection gets; here
    // the phone did answer.
    EXPECT_EQ(find(unlisted, "errorHead"), nullptr);
    EXPECT_EQ(find(unlisted, "retry"), nullptr) << "a refusal stands";
    EXPECT_EQ(find(unlisted, "rootSidebar"), nullptr);
    // Only the back control remains; it leaves the screen.
    click(unlisted, "back");
    EXPECT_EQ(f.nav().describe(), QStringList{"homeScreen"});
    settle();

    // Another key answers at the chosen device's address.
    DiscoveredDevice impostor = device();
    // The peer still answers with its own key, so only the expected fingerprint is wrong. The
    // fault for listings is still set, but the key check ends the attempt before anything is
    // listed.
    impostor.fingerprint = makeIdentity("Other").identity.fingerprint();
    BrowseScreen *wrong = open(impostor);
    error = find<BrowseErrorView>(wrong, "errorView");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "Could not connect.\nThe device that answered is not Pixel: its key does not match.");
    EXPECT_EQ(wrong->error()->kind, BrowseEnding::Kind::wrongDevice);
}

TEST_F(BrowseScreenTest, SelectionCountsAndOpeningARootEmptiesIt) {
    BrowseScreen *screen = openUsual();
    click(screen, "file:primary:dcim/a.jpg");
    EXPECT_EQ(titleArea(screen), "Save 1");
    EXPECT_TRUE(find<BrowseFileRow>(screen, "file:primary:dcim/a.jpg")->isSelected());
    click(screen, "file:primary:dcim/c.pdf");
    EXPECT_EQ(titleArea(screen), "Save 2");
    // The selection holds entry ids; the "file:" prefix is only part of the rows' object names.
    EXPECT_EQ(screen->selection(), (QSet<QString>{"primary:dcim/a.jpg", "primary:dcim/c.pdf"}));
    click(screen, "file:primary:dcim/a.jpg");
    EXPECT_EQ(titleArea(screen), "Save 1");
    click(screen, "file:primary:dcim/c.pdf");
    EXPECT_EQ(titleArea(screen), "");
    EXPECT_TRUE(screen->selection().isEmpty());

    // Clicking the current root lists it again and drops the selection.
    click(screen, "file:primary:dcim/b.mp4");
    EXPECT_EQ(titleArea(screen), "Save 1");
    clickRoot(screen, "primary:dcim");
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_EQ(titleArea(screen), "");
    EXPECT_FALSE(find<BrowseFileRow>(screen, "file:primary:dcim/b.mp4")->isSelected());
    // The second request for the same folder shows that a click on the current root asks the phone
    // again instead of redrawing the old entries.
    EXPECT_EQ(peer->requests(), (QStringList{"list:-", "list:primary:dcim", "list:primary:dcim"}));

    // So does opening another root.
    click(screen, "file:primary:dcim/b.mp4");
    clickRoot(screen, "primary:documents");
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_EQ(titleArea(screen), "");
}

// Every state the screen draws: each rebuild puts one new body in place.
class DrawnStates : public QObject {
public:
    // Filters the events of a screen that already exists, so states drawn before this point are
    // not recorded. Qt drops the filter when this object is destroyed, so it may live on the
    // test's stack.
    explicit DrawnStates(BrowseScreen *screen) : _screen(screen) { screen->installEventFilter(this); }
    QStringList states;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // ChildAdded arrives synchronously while the new body is being added, so the state read
        // here is the one that body was built from. Entries look like "Music:listing", "Music:0"
        // for an empty folder, or "Music:none" when there is neither a listing under way nor a
        // result.
        if (watched == _screen && event->type() == QEvent::ChildAdded) {
            const auto &entries = _screen->entries();
            states << _screen->currentRoot().value_or(BrowseEntry{}).name + QLatin1Char(':') +
                          (_screen->isListing() ? QStringLiteral("listing")
                           : entries            ? QString::number(entries->size())
                                                : QStringLiteral("none"));
        }
        // False lets the event go on to the screen; this object only watches.
        return false;
    }

private:
    BrowseScreen *_screen;
};

TEST_F(BrowseScreenTest, RootsClickedInQuickSuccessionLeaveTheLastOne) {
    BrowseScreen *screen = openUsual();
    DrawnStates drawn(screen);
    // Camera's listing answers first, while Music is already the current root: it never shows.
    screen->openRoot(screen->roots()->at(0));
    // Both calls run without a return to the event loop between them, so Music is the current root
    // before any answer can be handled. Clicks through clickRoot() would wait for the first
    // listing and miss the race.
    screen->openRoot(screen->roots()->at(1));
    waitFor([screen] { return !screen->isListing(); }, std::chrono::seconds(20), "the listings");
    settle();
    // A late answer that was drawn anyway would add a state such as "Camera:3", or put Camera's
    // rows under Music.
    EXPECT_EQ(drawn.states, (QStringList{"Camera:listing", "Music:listing", "Music:0"}));
    EXPECT_EQ(screen->currentRoot()->name, "Music");
    EXPECT_EQ(rowNames(screen), QStringList{});
    EXPECT_EQ(textOf(screen, "empty"), "Empty.");
    // The first two requests belong to opening the screen. Both later ones did reach the phone, so
    // the old answer was dropped on arrival and not merely never asked for.
    EXPECT_EQ(peer->requests().mid(2), (QStringList{"list:primary:dcim", "list:primary:music"}));
}

TEST_F(BrowseScreenTest, SavesThreeFilesByteForByte) {
    BrowseScreen *screen = openUsual();
    for (const char *id : {"file:primary:dcim/a.jpg", "file:primary:dcim/b.mp4", "file:primary:dcim/c.pdf"})
        click(screen, id);
    EXPECT_EQ(titleArea(screen), "Save 3");
    click(screen, "save");
    waitFor([&] { return !snack().isEmpty(); }, std::chrono::seconds(20), "the snack bar");
    EXPECT_EQ(snack(), QStringLiteral("Saved 3 to ") + saveFolder());
    EXPECT_EQ(namesIn(saveFolder()), (QStringList{"a.jpg", "b.mp4", "c.pdf"}));
    EXPECT_EQ(readFile(saveFolder() + "/a.jpg"), files[0]);
    EXPECT_EQ(readFile(saveFolder() + "/b.mp4"), files[1]);
    EXPECT_EQ(readFile(saveFolder() + "/c.pdf"), files[2]);
    EXPECT_TRUE(screen->selection().isEmpty());
    EXPECT_EQ(titleArea(screen), "");
    for (auto *row : piecesOf<BrowseFileRow>(screen)) EXPECT_FALSE(row->isSelected());
    // The files are fetched one after the other in the order of the listing, which the next test
    // relies on to know which file fails second.
    EXPECT_EQ(peer->requests().mid(2),
              (QStringList{"get:primary:dcim/a.jpg", "get:primary:dcim/b.mp4", "get:primary:dcim/c.pdf"}));
    // The snack bar floats over the window's bottom edge, inside it.
    SnackBar *bar = SnackBar::current(f.app->window());
    EXPECT_EQ(bar->parentWidget(), f.app->window());
    EXPECT_LE(bar->geometry().right(), f.app->window()->width());
    EXPECT_GT(bar->geometry().top(), f.app->window()->height() / 2);
    EXPECT_EQ(bar->textFormat(), Qt::PlainText);

    // Saving the same again numbers the new copies; nothing is replaced.
    click(screen, "file:primary:dcim/a.jpg");
    click(screen, "save");
    // The bar from the first save may still be showing, so a wait for any message could end too
    // early. The text has to change from "Saved 3" to "Saved 1", and the selection has to be
    // empty, before the folder is read.
    waitFor([&] { return snack() == QStringLiteral("Saved 1 to ") + saveFolder() && screen->selection().isEmpty(); },
            std::chrono::seconds(20), "the second save");
    // The number goes before the extension, and the first copy keeps its name; "a (1).jpg" sorts
    // first because a space comes before a dot.
    EXPECT_EQ(namesIn(saveFolder()), (QStringList{"a (1).jpg", "a.jpg", "b.mp4", "c.pdf"}));
    EXPECT_EQ(readFile(saveFolder() + "/a (1).jpg"), files[0]);
}

TEST_F(BrowseScreenTest, AFailureOnTheSecondOfThreeKeepsTheFirstAndTheSelection) {
    BrowseScreen *screen = openUsual();
    for (const char *id : {"file:primary:dcim/a.jpg", "file:primary:dcim/b.mp4", "file:primary:dcim/c.pdf"})
        click(screen, id);
    // The second file goes away on the phone after the listing.
    ASSERT_TRUE(QFile::remove(tree.filePath(QStringLiteral("dcim/b.mp4"))));
    click(screen, "save");
    waitFor([&] { return !snack().isEmpty(); }, std::chrono::seconds(20), "the snack bar");
    EXPECT_EQ(snack(), "Pixel would not send b.mp4: no such file: primary:dcim/b.mp4.");
    EXPECT_EQ(readFile(saveFolder() + "/a.jpg"), files[0]);
    const QStringList saved = namesIn(saveFolder());
    EXPECT_TRUE(saved.contains("a.jpg"));
    EXPECT_FALSE(saved.contains("b.mp4"));
    EXPECT_FALSE(saved.contains("c.pdf"));
    // The third file is never asked for: the first failure ends the whole save.
    EXPECT_EQ(peer->requests().mid(2), (QStringList{"get:primary:dcim/a.jpg", "get:primary:dcim/b.mp4"}));
    // All three stay selected, including a.jpg, which is already saved.
    EXPECT_EQ(screen->selection().size(), 3);
    EXPECT_EQ(titleArea(screen), "Save 3");
    for (auto *row : piecesOf<BrowseFileRow>(screen)) EXPECT_TRUE(row->isSelected());
}

TEST_F(BrowseScreenTest, TheTitleFollowsTheDownloadAndLeavingStopsTheSaveWithoutAMessage) {
    // Written before the screen opens, since only files present at the listing get a row to click.
    writeFile(tree.filePath(QStringLiteral("dcim/IMG_0042.jpg")), pattern(1000, 17));
    // One chunk of 370 out of 1000 bytes makes 37 percent, the number awaited in the title below.
    // The fault then stops the peer in the middle of the file, so that state holds until the test
    // leaves.
    peer->setChunkSize(370);
    peer->setFault(BrowsePeer::Fault::stallMidFile);
    BrowseScreen *screen = openUsual();
    click(screen, "file:primary:dcim/IMG_0042.jpg");
    click(screen, "save");
    // The phone sends the entry and 370 of 1000 bytes, then nothing.
    waitFor([&] { return titleArea(screen) == "37%   IMG_0042.jpg"; }, std::chrono::seconds(20),
            "the download in the title");
    EXPECT_FALSE(find(screen, "save")->isVisibleTo(screen));
    // Held here so that the download can still be watched after the screen and its session are
    // gone.
    auto download = screen->session().activeDownload();
    ASSERT_NE(download, nullptr);
    int lastNotes = 0;
    QObject::connect(download.get(), &ActiveDownload::changed, [&] { ++lastNotes; });

    // Turns null when the screen is destroyed, which makes the deletion itself something the test
    // can wait for; the plain pointer would dangle.
    QPointer<BrowseScreen> gone(screen);
    click(screen, "back");
    EXPECT_EQ(f.nav().describe(), QStringList{"homeScreen"});
    // The closed session ends the download with one last notification; no message follows.
    waitFor([&] { return lastNotes > 0 && gone.isNull(); }, std::chrono::seconds(20), "the download's end");
    settle();
    // Leaving is the user's own choice, so the aborted save must not be reported as a failure.
    EXPECT_EQ(snack(), "");
    const QStringList left = namesIn(saveFolder());
    ASSERT_EQ(left.size(), 1);
    // What had arrived stays under a temporary ".zuvo-" name; nothing carries the name
    // IMG_0042.jpg, so a partial file cannot be taken for the picture.
    EXPECT_TRUE(left[0].startsWith(".zuvo-")) << left[0].toStdString();
}

// The phone closes a connection left idle for 5 s, as phones do; the save after it just works.
TEST_F(BrowseScreenTest, ASaveAfterThePhoneClosedTheIdleConnectionIsSavedByteForByte) {
    peer->setIdleClose(std::chrono::seconds(5));
    BrowseScreen *screen = openUsual();
    click(screen, "file:primary:dcim/a.jpg");
    // Waits for both sides: the peer has closed, and the session has noticed. Only then does the
    // save surely start from a closed session instead of racing with the close.
    waitFor([&] { return peer->idleCloses() == 1 && !screen->session().isOpen(); }, std::chrono::seconds(20),
            "the phone's idle close, noticed");
    EXPECT_EQ(titleArea(screen), "Save 1");
    click(screen, "save");
    waitFor([&] { return !snack().isEmpty(); }, std::chrono::seconds(20), "the snack bar");
    EXPECT_EQ(snack(), QStringLiteral("Saved 1 to ") + saveFolder());
    EXPECT_EQ(namesIn(saveFolder()), QStringList{"a.jpg"}) << "no part file is left";
    EXPECT_EQ(readFile(saveFolder() + "/a.jpg"), files[0]);
    // One connection for browsing and one that the save opened for itself, without a word to the
    // user.
    EXPECT_EQ(peer->connections(), 2);
}

TEST_F(BrowseScreenTest, APhoneGoneForGoodIsSaidWithRetryWhichSavesOnceItIsBack) {
    // A short idle time, so that the session is already closed when the phone goes away and the
    // save has to connect anew.
    peer->setIdleClose(std::chrono::milliseconds(300));
    BrowseScreen *screen = openUsual();
    // Read before the peer is destroyed, as the screen keeps trying this port and the phone must
    // come back on it.
    const quint16 port = peer->port();
    waitFor([&] { return !screen->session().isOpen(); }, std::chrono::seconds(20), "the phone's idle close, noticed");
    peer.reset(); // nothing listens there any more
    click(screen, "file:primary:dcim/a.jpg");
    click(screen, "save");
    waitFor([&] { return find(screen, "retry") != nullptr; }, std::chrono::seconds(20), "the error with Retry");
    auto *error = find<BrowseErrorView>(screen, "errorView");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "Could not connect.\nPixel could not be reached. Check that it is unlocked, that Zuvo is "
                             "open on it and that both are on the same network.");
    // Unlike a first connection that fails, this one leaves the sidebar and the selection in
    // place, so Retry still knows what to save.
    EXPECT_NE(find(screen, "rootSidebar"), nullptr) << "the roots stay";
    EXPECT_EQ(titleArea(screen), "Save 1") << "the selection stays";
    EXPECT_EQ(snack(), "");
    EXPECT_EQ(namesIn(saveFolder()), QStringList{}) << "no part file is left";

    // The same identity keeps the fingerprint that the screen expects; a new one would end as a
    // wrong device. The new peer knows no roots, so they are added again before it listens.
    peer = std::make_unique<BrowsePeer>(phone.identity, QStringLiteral("Pixel"));
    serveUsualRoots();
    ASSERT_TRUE(peer->listen(QHostAddress::LocalHost, port));
    click(screen, "retry");
    waitFor([&] { return !snack().isEmpty(); }, std::chrono::seconds(20), "the snack bar");
    EXPECT_EQ(snack(), QStringLiteral("Saved 1 to ") + saveFolder());
    EXPECT_EQ(readFile(saveFolder() + "/a.jpg"), files[0]);
    EXPECT_EQ(namesIn(saveFolder()), QStringList{"a.jpg"});
    EXPECT_EQ(find(screen, "errorView"), nullptr);
    EXPECT_EQ(rowNames(screen), (QStringList{"a.jpg", "b.mp4", "c.pdf"}));
    // Retry goes on with the save that failed: the new peer sees only the file request, and the
    // rows shown come from the listing made before the phone went away.
    EXPECT_EQ(peer->requests(), QStringList{"get:primary:dcim/a.jpg"});
}

// Gives device, root and entries names with markup, path parts and great length, and checks the
// drawn window as well as the folder on disk. The first save fails because the folder name is too
// long; the second has a short device name and goes through.
TEST_F(BrowseScreenTest, NamesFromThePhoneArePlainTextAndStayOneFolderBelowTheDownloads) {
    const QString markup = QStringLiteral("<b>x</b><img src=\"/etc/passwd\"><a href=\"http://e\">y</a>");
    const QString longName(500, QLatin1Char('W'));
    // 200 letters and ".jpg" make 204 characters: long enough to strain the layout, yet within the
    // 255 bytes a file name may have.
    const QString file = QString(200, QLatin1Char('F')) + QStringLiteral(".jpg");
    QDir().mkpath(tree.filePath(QStringLiteral("odd/<b>"))); // a folder entry named "<b>"
    writeFile(tree.filePath(QStringLiteral("odd/") + file), files[0]);
    peer->addRoot(QStringLiteral("primary:odd"), QStringLiteral("../../") + markup,
                  tree.filePath(QStringLiteral("odd")));
    peer->addRoot(QStringLiteral("primary:long"), longName, tree.filePath(QStringLiteral("music")));
    ASSERT_TRUE(peer->listen());

    BrowseScreen *screen = open(device(QStringLiteral("../..") + longName));
    QWidget *window = f.app->window();
    // Run after each step that brings new text. Long names must not widen the window beyond its
    // 900 pixels, neither now nor through its minimum size, and no label may treat its text as
    // markup or reach past the right edge.
    auto checkWindow = [&](const char *where) {
        settle();
        EXPECT_EQ(window->width(), 900) << where;
        EXPECT_LE(window->minimumSizeHint().width(), 900) << where;
        for (QLabel *l : window->findChildren<QLabel *>()) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << where << " " << l->objectName().toStdString();
            if (l->isVisible()) {
                EXPECT_LE(l->mapTo(window, QPoint(l->width(), 0)).x(), window->width()) << where;
            }
        }
    };
    checkWindow("roots");
    // The label itself holds the shortened text with an ellipsis, while textOf() gives the full
    // name, so the two checks look at different things.
    EXPECT_TRUE(find<QLabel>(screen, "title")->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(textOf(screen, "title"), QStringLiteral("../..") + longName);
    EXPECT_EQ(rowNames(screen), (QStringList{"<b>", file}));
    click(screen, QStringLiteral("file:primary:odd/") + file);
    click(screen, "save");
    waitFor([&] { return !snack().isEmpty(); }, std::chrono::seconds(20), "the snack bar");
    checkWindow("snack bar");
    // Device and root names together are longer than a file name may be: nothing is saved.
    const QString folder =
        BrowseSessionService::saveFolderName(QStringLiteral("../..") + longName, QStringLiteral("../../") + markup);
    // The device name alone has 505 characters, so this limit is passed whatever the root adds.
    EXPECT_GT(folder.size(), 255);
    EXPECT_EQ(snack(), QStringLiteral("Nothing was saved: the names of ") +
                           displayText(QStringLiteral("../..") + longName) +
                           QStringLiteral(" and of this folder are too long for a folder name."));
    // The message is cut in its middle: the reason stays in sight.
    EXPECT_TRUE(SnackBar::current(window)->text().endsWith("too long for a folder name."))
        << SnackBar::current(window)->text().toStdString();
    EXPECT_TRUE(SnackBar::current(window)->text().startsWith("Nothing was saved: "));
    // The name is refused before any folder is made, so not even an empty one is left.
    EXPECT_EQ(namesIn(downloadsRoot), QStringList{});
    f.nav().pop();
    settle();

    // Only the device name changes, to "../..": the root with its markup stays, and the folder
    // name now fits.
    screen = open(device(QStringLiteral("../..")));
    click(screen, QStringLiteral("file:primary:odd/") + file);
    click(screen, "save");
    waitFor([&] { return snack().startsWith("Saved"); }, std::chrono::seconds(20), "the snack bar");
    const QStringList folders = namesIn(downloadsRoot);
    // Exactly one entry directly below the downloads folder: the "../" parts neither climbed out
    // of it nor made nested folders.
    ASSERT_EQ(folders.size(), 1);
    EXPECT_EQ(folders[0],
              BrowseSessionService::saveFolderName(QStringLiteral("../.."), QStringLiteral("../../") + markup));
    // Slashes become underscores, so "../.." turns into ".._.." and "</b>" into "<_b>"; the rest
    // of the markup stays, as it is harmless in a name shown as plain text.
    EXPECT_TRUE(folders[0].startsWith(QLatin1String(".._.. - .._.._<b>x<_b><img src=\"_etc_passwd\">")));
    EXPECT_EQ(snack(), QStringLiteral("Saved 1 to ") + downloadsRoot + QLatin1Char('/') + folders[0]);
    EXPECT_EQ(namesIn(downloadsRoot + QLatin1Char('/') + folders[0]), QStringList{file});
    EXPECT_EQ(readFile(downloadsRoot + QLatin1Char('/') + folders[0] + QLatin1Char('/') + file), files[0]);
    checkWindow("saved");
}

// Starts from the device's tile on the home screen instead of pushing the screen by hand, so it
// checks that the address and fingerprint of the chosen device reach the session.
TEST(BrowseFromHome, BrowseOnAUsbPhoneOpensTheScreenForIt) {
    AppFixture f;
    f.addDevice(QStringLiteral("aaaa0002"), QStringLiteral("Phone"), QStringLiteral("192.168.42.129"),
                QStringLiteral("android-14"));
    click(f.top(), QStringLiteral("browse"));
    // The cast gives null if another screen is on top, so it also checks what the click opened.
    auto *screen = qobject_cast<BrowseScreen *>(f.top());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(textOf(screen, "title"), "Phone");
    EXPECT_EQ(screen->session().device().host, "192.168.42.129");
    EXPECT_EQ(screen->session().device().fingerprint, "aaaa0002");
    // No phone answers inside the test's network: the whole window tells so.
    waitFor([screen] { return !screen->isConnecting(); }, std::chrono::seconds(20), "the connection attempt");
    settle();
    auto *error = find<BrowseErrorView>(screen, "errorView");
    ASSERT_NE(error, nullptr);
    // Only the heading is compared, since the sentence after it depends on how the attempt fails.
    EXPECT_TRUE(error->text().startsWith("Could not connect.\n"));
    click(screen, "back");
    EXPECT_EQ(f.nav().describe(), QStringList{"homeScreen"});
}

} // namespace
