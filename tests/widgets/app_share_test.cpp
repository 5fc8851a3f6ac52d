// The root app with the share host of zuvo over temporary folders: shares that wait at start,
// shares pushed while it runs, and none taken once the app is gone.
#include "app/platform/share_host.h"
#include "app/screens/send_screen.h"
#include "app/theme/snack_bar.h"
#include "app_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace zuvo;
using namespace zuvo::test;

namespace {

// Gives each test its own share host and pending folder under one temporary directory, so that it
// can stage manifests, hand the host to an app and count what is left. The members are built in
// order of declaration: both paths come from dir, and host takes pending. The tests declare this
// before their AppFixture, so the app goes first and never outlives the host it was joined to.
struct Shares {
    QTemporaryDir dir;
    platform::PendingShares pending{dir.path() + "/Documents"};
    platform::ShareHost host{dir.path() + "/zuvo.sock", pending};

    Shares() {
        // The folder has to exist before stage() runs, as QFile creates no missing directories.
        QDir().mkpath(pending.pendingDir());
        host.start();
    }
    // The body runs before the members are destroyed, so work still queued settles while the host
    // and the folder exist.
    ~Shares() { settle(); }
    // As main joins them.
    void join(AppFixture &f) { f.app->takeShares(host); }
    // A manifest as zuvo-share writes it, for files made here, and folders for names ending in "/".
    void stage(const QString &id, const QStringList &names) {
        QJsonArray files;
        for (QString name : names) {
            const bool folder = name.endsWith('/');
            // "Photos/" becomes "Photos" here, so neither the path nor the name in the manifest
            // ends in a slash.
            if (folder) name.chop(1);
            const QString path = dir.path() + "/" + name;
            if (folder) {
                EXPECT_TRUE(QDir().mkpath(path));
            } else {
                // This file closes at the end of the block, so its bytes are on disk before the
                // manifest that names it is written.
                QFile f(path);
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                f.write("bytes");
            }
            files.append(QJsonObject{{"path", path}, {"name", name}});
        }
        // Closed on return, so the manifest is whole by the time a test calls deliverPending() or
        // joins an app.
        QFile m(pending.pendingDir() + "/" + id + ".json");
        EXPECT_TRUE(m.open(QIODevice::WriteOnly));
        m.write(QJsonDocument(QJsonObject{{"id", id}, {"files", files}, {"stagedAt", 1}}).toJson());
    }
    // Counts manifests only, not the shared files; 0 means that each staged share was taken.
    qsizetype waiting() const { return QDir(pending.pendingDir()).entryList({"*.json"}, QDir::Files).size(); }
};

QStringList routeNames(Navigator &nav) {
    QStringList names;
    for (QWidget *w : nav.routes()) names << w->objectName();
    return names;
}

TEST(AppShare, AShareWaitingAtStartOpensTheSendScreenWithItsFiles) {
    Shares shares;
    shares.stage("1", {"holiday.jpg", "b.pdf"});
    AppFixture f;
    shares.join(f);
    waitFor([&] { return f.nav().routes().size() == 2; }, std::chrono::seconds(10), "the send screen");
    EXPECT_EQ(routeNames(f.nav()), (QStringList{"homeScreen", "sendScreen"}));
    const QStringList texts = visibleTexts(f.top());
    EXPECT_TRUE(texts.contains("Send 2 files")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("holiday.jpg"));
    EXPECT_TRUE(texts.contains("b.pdf"));
    EXPECT_EQ(shares.waiting(), 0);
}

TEST(AppShare, ASharePushedWhileRunningStacksAboveWhatIsOpen) {
    Shares shares;
    AppFixture f;
    shares.join(f);
    // Gives a wrongly opened screen time to show before the routes are counted: with nothing
    // staged, only the home screen may be there.
    settle();
    ASSERT_EQ(f.nav().routes().size(), 1);
    shares.stage("2", {"c.txt"});
    shares.host.deliverPending();
    // The next share is staged only once this one has its screen, so the routes grow from 1 to 2
    // to 3 and the two shares cannot merge into one.
    waitFor([&] { return f.nav().routes().size() == 2; }, std::chrono::seconds(10), "the send screen");
    shares.stage("3", {"d.txt", "e.txt", "f.txt"});
    shares.host.deliverPending();
    waitFor([&] { return f.nav().routes().size() == 3; }, std::chrono::seconds(10), "a second send screen");
    EXPECT_TRUE(visibleTexts(f.top()).contains("Send 3 files"));
    EXPECT_EQ(shares.waiting(), 0);
}

TEST(AppShare, ASharedFolderIsSentWithItsFilesAndAnEmptyOneIsToldOf) {
    {
        Shares shares;
        shares.stage("5", {"Photos/", "a.txt"});
        // stage() has just created Photos, so the file can be put inside it; it must be closed
        // before the app starts to read the folder.
        QFile inside(shares.dir.path() + "/Photos/b.jpg");
        ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
        inside.write("jpeg");
        inside.close();
        AppFixture f;
        shares.join(f);
        waitFor([&] { return f.nav().routes().size() == 2; }, std::chrono::seconds(10), "the send screen");
        EXPECT_EQ(routeNames(f.nav()), (QStringList{"homeScreen", "sendScreen"}));
        const QStringList texts = visibleTexts(f.top());
        // The manifest has two entries, but the count is of files: Photos gives b.jpg, and a.txt
        // is the second.
        EXPECT_TRUE(texts.contains("Send 2 files")) << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains("Photos/b.jpg"));
        EXPECT_TRUE(texts.contains("a.txt"));
        EXPECT_EQ(shares.waiting(), 0);
    }
    Shares shares;
    // An empty folder whose name holds markup, a right-to-left override and a line break; the
    // expected message is a fixed sentence that repeats none of it.
    shares.stage("6", {"<i>Ph\u202eotos\n/"});
    AppFixture f;
    shares.join(f);
    waitFor([&] { return SnackBar::current(f.app->window()) != nullptr; }, std::chrono::seconds(10), "the snack bar");
    // The bar can appear before all queued work is done; settling first lets the route check below
    // catch a send screen opened after it.
    settle();
    SnackBar *bar = SnackBar::current(f.app->window());
    EXPECT_EQ(bar->message(), "Nothing to send: the folder has no files.");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(routeNames(f.nav()), QStringList{"homeScreen"});
    EXPECT_EQ(shares.waiting(), 0);
}

TEST(AppShare, OnceTheAppIsGoneSharesWaitForTheNextStart) {
    Shares shares;
    {
        // The inner block destroys the joined app while the host lives on, so the delivery below
        // finds no app to take the share.
        AppFixture f;
        shares.join(f);
        settle();
    }
    shares.stage("4", {"g.txt"});
    shares.host.deliverPending();
    // The manifest must stay on disk, since it is all that the next app has to learn of the share
    // from.
    EXPECT_EQ(shares.waiting(), 1);
    AppFixture again;
    shares.join(again);
    waitFor([&] { return again.nav().routes().size() == 2; }, std::chrono::seconds(10), "the send screen");
    EXPECT_EQ(shares.waiting(), 0);
}

} // namespace
