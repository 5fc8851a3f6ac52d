/*
 * Runs browse sessions against a test peer on the loopback address and checks how they open, list
 * folders, save files, reconnect and fail. The fixture writes two files into a temporary tree and
 * has the peer serve them as two roots; a test then builds a session for that peer and drives it
 * inside a coroutine. Results are checked from several sides: what the session returns or throws,
 * which files are left in the destination, and which requests the peer logged. A session must be
 * opened once before it lists or saves, but after the phone drops the connection the next request
 * opens a new one.
 */
#include "app/services/browse_session_service.h"
#include "app/services/keep_awake.h"

#include "browse_peer.h"
#include "protocol/errors.h"
#include "test_support.h"

#include <QHostAddress>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

using namespace zuvo;
using test::namesIn;
using test::readFile;
using test::run;
using test::writeFile;

namespace {

// The using lines make the queue, the rename step and the host lookup reachable from the tests, so
// that these can be driven or replaced without a real second file system or name service. The last
// one inherits the constructors.
class TestSession : public BrowseSessionService {
public:
    using BrowseSessionService::_enqueue;
    using BrowseSessionService::_setRename;
    using BrowseSessionService::_setResolveHost;
    using BrowseSessionService::BrowseSessionService;
};

// Byte i is (31 * i + 7) mod 256, which repeats only after 256 bytes. Chunks of 1000 bytes
// therefore start differently, with 7, 31 and 55 at offsets 0, 1000 and 2000, and a swapped, lost
// or doubled chunk shows up when the saved file is compared.
QByteArray pattern(int size) {
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) b[i] = char(i * 31 + 7);
    return b;
}

class BrowseSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The files are written before the peer starts, so the roots exist by the time it is told
        // of them.
        writeFile(tree.filePath(QStringLiteral("dcim/IMG_0001.jpg")), photo);
        writeFile(tree.filePath(QStringLiteral("documents/report.pdf")), QByteArray("%PDF-1.7 new"));
        startPeer();
    }

    // On port, or on any free one when it is 0.
    void startPeer(quint16 port = 0) {
        // The assignment destroys an earlier peer before the new one listens. Its request log,
        // faults and idle setting go with it, so a test that calls this again starts from a clean
        // peer and must set them anew.
        peer = std::make_unique<test::BrowsePeer>(phone.identity, QStringLiteral("Pixel"));
        peer->addRoot(QStringLiteral("primary:dcim"), QStringLiteral("Camera"), tree.filePath(QStringLiteral("dcim")));
        peer->addRoot(QStringLiteral("primary:documents"), QStringLiteral("Documents"),
                      tree.filePath(QStringLiteral("documents")));
        // Small chunks make the 2500 byte photo arrive as 1000, 1000 and 500 bytes, which the
        // progress test counts on.
        peer->setChunkSize(1000);
        // A failure here during SetUp keeps the test body from running. When a test calls
        // startPeer itself, it ends just this function.
        ASSERT_TRUE(peer->listen(QHostAddress::LocalHost, port));
    }

    // Reads the port of the current peer, so it needs a running peer and must be called again
    // after a restart on another port. The full fingerprint is left unset; the last test fills it
    // in.
    DiscoveredDevice device(QString host = QStringLiteral("127.0.0.1")) const {
        return DiscoveredDevice{
            QStringLiteral("Pixel"), host, peer->port(), phone.identity.fingerprint(), QStringLiteral("android"),
            DeviceTransport::usb};
    }

    static BrowseEntry fileEntry(const QString &id, qint64 size) {
        // The name is the part of the id after the last slash: "primary:dcim/IMG_0001.jpg" gives
        // "IMG_0001.jpg". An id without a slash would be its own name.
        return BrowseEntry{id, id.section(QLatin1Char('/'), -1), false, size, 0, std::nullopt, std::nullopt};
    }

    BrowseEntry photoEntry() const { return fileEntry(QStringLiteral("primary:dcim/IMG_0001.jpg"), photo.size()); }

    // Gives the path without creating the folder, so a test can check whether the session made it.
    QString folder(const QString &name = QStringLiteral("Pixel - Camera")) const { return downloads.filePath(name); }

    // The order of these members matters. identity is built from home's path, so home comes first,
    // and peer comes after phone and tree so that it is destroyed before the identity and the
    // files it was given.
    QTemporaryDir home, tree, downloads;
    IdentityService identity = IdentityService::initializeIn(home.path(), QStringLiteral("Mac"));
    test::TempIdentity phone = test::makeIdentity("Pixel");
    std::unique_ptr<test::BrowsePeer> peer;
    const QByteArray photo = pattern(2500); // three chunks of at most 1000 bytes
};

TEST_F(BrowseSessionTest, ListsAndDownloadsOverLoopback) {
    TestSession session(device(), identity);
    int sessionChanges = 0;
    QObject::connect(&session, &BrowseSessionService::changed, [&] { ++sessionChanges; });

    // The lambda is called at once and its captures live in the lambda object, not in the
    // coroutine. That temporary lasts until the end of the whole statement, and run returns only
    // when the coroutine is done, so the captures stay valid across each co_await. The other tests
    // rely on the same form.
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        EXPECT_TRUE(session.isOpen());
        EXPECT_EQ(sessionChanges, 1);
        co_await session.open(); // already open: nothing happens
        EXPECT_EQ(sessionChanges, 1);

        const auto roots = co_await session.list();
        // The plain ASSERT macros contain a return statement, which a coroutine may not have, so
        // the CO_ form is used here. The size check must end the test, since the lines below index
        // into the list.
        CO_ASSERT_TRUE(roots.size() == 2u);
        EXPECT_EQ(roots[0].name, QStringLiteral("Camera"));
        EXPECT_EQ(roots[1].id, QStringLiteral("primary:documents"));
        const auto files = co_await session.list(roots[0].id);
        CO_ASSERT_TRUE(files.size() == 1u);
        EXPECT_EQ(files[0].id, QStringLiteral("primary:dcim/IMG_0001.jpg"));

        // The task is kept and awaited later. The download is already registered when the call
        // returns, which leaves room to connect to its signal before the first bytes are handled.
        auto downloading = session.downloadTo(files[0], folder());
        const auto active = session.activeDownload();
        CO_ASSERT_TRUE(active != nullptr);
        EXPECT_EQ(active->entry(), files[0]);
        EXPECT_EQ(sessionChanges, 2);
        std::vector<std::pair<qint64, qint64>> seen;
        QObject::connect(active.get(), &ActiveDownload::changed,
                         [&] { seen.emplace_back(active->received(), active->total()); });

        const QString saved = co_await std::move(downloading);
        EXPECT_EQ(saved, folder() + QStringLiteral("/IMG_0001.jpg"));
        EXPECT_EQ(readFile(saved), photo);
        // The saved file takes over the source's modification time to the millisecond.
        EXPECT_EQ(QFileInfo(saved).lastModified().toMSecsSinceEpoch(),
                  QFileInfo(tree.filePath(QStringLiteral("dcim/IMG_0001.jpg"))).lastModified().toMSecsSinceEpoch());
        EXPECT_EQ(namesIn(folder()), QStringList{QStringLiteral("IMG_0001.jpg")}) << "no temporary file is left";
        // 2 at the header, 2 per chunk, 1 at the end.
        const std::vector<std::pair<qint64, qint64>> expected = {{0, 2500},    {0, 2500},    {1000, 2500},
                                                                 {1000, 2500}, {2000, 2500}, {2000, 2500},
                                                                 {2500, 2500}, {2500, 2500}, {2500, 2500}};
        // The nine entries are two at 0, two each at 1000, 2000 and 2500 for the three chunks, and
        // a last one at 2500. Comparing the whole list catches a missing or extra notification as
        // well as a wrong count.
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(session.activeDownload(), nullptr);
        // One notification came from open, one from the start of the download and one from its
        // end. The progress steps in between go to the download's own signal.
        EXPECT_EQ(sessionChanges, 3);

        co_await session.close();
        EXPECT_FALSE(session.isOpen());
        EXPECT_EQ(sessionChanges, 4);
        co_await session.close(); // closed already: only notifies
        EXPECT_EQ(sessionChanges, 5);
    }());
    EXPECT_EQ(peer->connections(), 1);
    // "list:-" is the listing asked for without a folder id. The second open and both closes leave
    // no trace in the log.
    EXPECT_EQ(peer->requests(), QStringList({"list:-", "list:primary:dcim", "get:primary:dcim/IMG_0001.jpg"}));
}

// A save from the phone keeps the machine awake while it runs, with the file and the phone named.
TEST_F(BrowseSessionTest, ASaveKeepsTheMachineAwakeUntilItEnds) {
    TestSession session(device(), identity);
    KeepAwake awake(false);
    // awake is declared after session and so is destroyed first, while the session it follows
    // still exists.
    awake.follow(&session);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        EXPECT_EQ(awake.reason(), QString()) << "browsing alone keeps nothing awake";
        // Holding the task back allows a look at the reason between the start of the save and its
        // end. The reason is there as soon as the call returns.
        auto saving = session.downloadTo(photoEntry(), folder());
        EXPECT_EQ(awake.reason(), QStringLiteral("Saving IMG_0001.jpg from Pixel"));
        co_await std::move(saving);
        EXPECT_EQ(awake.reason(), QString());
        co_await session.close();
    }());
}

// A list or a save does not make the first connection by itself. Both fail before any contact with
// the peer, without a notification, an active download or a destination folder. This differs from
// a session that was open and lost its connection, which does reconnect.
TEST_F(BrowseSessionTest, OperationsBeforeOpenFailAtOnce) {
    TestSession session(device(), identity);
    int changes = 0;
    QObject::connect(&session, &BrowseSessionService::changed, [&] { ++changes; });
    run([&]() -> QCoro::Task<void> {
        try {
            co_await session.list();
            ADD_FAILURE() << "list ran";
        } catch (const StateError &e) {
            EXPECT_STREQ(e.what(), "Bad state: browse session not open");
        }
        try {
            co_await session.downloadTo(photoEntry(), folder());
            ADD_FAILURE() << "download ran";
        } catch (const StateError &e) {
            EXPECT_STREQ(e.what(), "Bad state: browse session not open");
        }
    }());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(session.activeDownload(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(folder())) << "nothing is created";
    EXPECT_EQ(peer->connections(), 0);
}

TEST_F(BrowseSessionTest, FailedOpenNotifiesAndStaysClosed) {
    QTcpServer probe;
    // Listening on port 0 makes the system pick a free port. Closing the probe then leaves a port
    // number where a connection is refused at once, so the test need not wait for a timeout.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    DiscoveredDevice nobody = device();
    nobody.port = probe.serverPort();
    probe.close(); // nothing listens there now

    TestSession session(nobody, identity);
    int changes = 0;
    QObject::connect(&session, &BrowseSessionService::changed, [&] { ++changes; });
    // The second round shows that a failed open can be tried again and fails in the same way, with
    // one more notification per attempt.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        run([&]() -> QCoro::Task<void> {
            try {
                co_await session.open();
                ADD_FAILURE() << "connected to a closed port";
            } catch (const SocketException &e) {
                EXPECT_STREQ(e.what(), "Connection refused");
            }
        }());
        EXPECT_EQ(changes, attempt);
        EXPECT_FALSE(session.isOpen());
    }
}

TEST_F(BrowseSessionTest, HostNameGoesThroughTheResolver) {
    TestSession session(device(QStringLiteral("pixel.local")), identity);
    QStringList asked;
    // The device carries a name instead of an address, and the replaced lookup turns it into the
    // loopback address where the peer listens. The list of asked names also proves that one open
    // asks once.
    session._setResolveHost([&](const QString &host) -> QCoro::Task<QString> {
        asked << host;
        co_return QStringLiteral("127.0.0.1");
    });
    run([&]() -> QCoro::Task<void> { co_await session.open(); }());
    EXPECT_TRUE(session.isOpen());
    EXPECT_EQ(asked, QStringList{QStringLiteral("pixel.local")});
}

TEST_F(BrowseSessionTest, EnqueueRunsOperationsOneAfterAnother) {
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        // The gate holds the first operation at a known point, so the order does not depend on
        // timing. The first one logs its start and waits; the second may log nothing until the
        // gate opens and the first has ended.
        OneShot<> gate;
        QStringList log;
        auto first = session._enqueue<int>([&]() -> QCoro::Task<int> {
            log << QStringLiteral("first start");
            co_await gate;
            log << QStringLiteral("first end");
            throw std::runtime_error("first failed");
        });
        auto second = session._enqueue<int>([&]() -> QCoro::Task<int> {
            log << QStringLiteral("second");
            co_return 2;
        });
        // Gives the event loop 50 milliseconds in which a second operation that did not wait would
        // show itself in the log.
        co_await test::staysFalse([&] { return log.size() > 1; }, "the second ran before the first ended",
                                  std::chrono::milliseconds(50));
        EXPECT_EQ(log, QStringList{QStringLiteral("first start")}) << "the second waits for the first";
        gate.complete();
        try {
            co_await std::move(first);
            ADD_FAILURE() << "the failure was lost";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "first failed");
        }
        // The first operation's exception reached its own caller and did not stop the queue: the
        // second still runs and returns its value.
        EXPECT_EQ(co_await std::move(second), 2);
        EXPECT_EQ(log, QStringList({"first start", "first end", "second"}));
    }());
}

TEST_F(BrowseSessionTest, QueuedListsRunInOrderAfterAFailure) {
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        // Both listings are started before either is awaited, so the second is queued behind one
        // that will fail. An error answer from the peer ends just that request, and the next one
        // still gets its entries.
        auto missing = session.list(QStringLiteral("primary:missing"));
        auto documents = session.list(QStringLiteral("primary:documents"));
        try {
            co_await std::move(missing);
            ADD_FAILURE() << "listed a missing folder";
        } catch (const BrowseException &e) {
            EXPECT_STREQ(e.what(), "[not_found] no such folder: primary:missing");
        }
        const auto entries = co_await std::move(documents);
        CO_ASSERT_TRUE(entries.size() == 1u);
        EXPECT_EQ(entries[0].name, QStringLiteral("report.pdf"));
    }());
    EXPECT_EQ(peer->requests(), QStringList({"list:primary:missing", "list:primary:documents"}));
}

TEST_F(BrowseSessionTest, ErrorTextInsideAListingFails) {
    peer->setFault(test::BrowsePeer::Fault::listErrorText);
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        try {
            co_await session.list();
            ADD_FAILURE() << "listing succeeded";
        } catch (const BrowseException &e) {
            // The peer sent a text without a code, so the message starts with the class name. With
            // a code it would start with that in brackets, as in "[not_found] no such folder:
            // primary:missing".
            EXPECT_STREQ(e.what(), "BrowseException: permission denied");
            EXPECT_FALSE(e.code());
        }
    }());
}

TEST_F(BrowseSessionTest, OperationQueuedBeforeCloseFailsOnTheClosedChannel) {
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        // The listing is started but not awaited before close is called. It must then end with an
        // error, not hang or open a new connection as it would after a drop by the phone. The test
        // leaves the kind of error open.
        auto listing = session.list();
        co_await session.close();
        try {
            co_await std::move(listing);
            ADD_FAILURE() << "listing succeeded on a closed channel";
        } catch (const std::exception &) {}
    }());
}

TEST_F(BrowseSessionTest, AConnectionThePhoneClosedWhileIdleIsOpenedAgainForTheNextRequest) {
    // The peer drops a connection that has been idle for 300 milliseconds. The test waits for that
    // twice, once before a save and once before a listing, as both must be able to reconnect.
    peer->setIdleClose(std::chrono::milliseconds(300));
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        const auto files = co_await session.list(QStringLiteral("primary:dcim"));
        CO_ASSERT_TRUE(files.size() == 1u);
        // Noticed as it happens, before anything is asked of the session.
        co_await test::until([&] { return peer->idleCloses() == 1 && !session.isOpen(); },
                             "the phone's idle close, noticed");
        const QString saved = co_await session.downloadTo(files[0], folder());
        EXPECT_EQ(readFile(saved), photo);
        EXPECT_TRUE(session.isOpen());
        co_await test::until([&] { return peer->idleCloses() == 2; }, "the second idle close");
        const auto roots = co_await session.list();
        EXPECT_EQ(roots.size(), 2u) << "a listing opens another connection too";
        co_await session.close();
    }());
    EXPECT_EQ(namesIn(folder()), QStringList{QStringLiteral("IMG_0001.jpg")}) << "no part file is left";
    // One connection from open, one for the save after the first idle close and one for the
    // listing after the second.
    EXPECT_EQ(peer->connections(), 3);
    // Each request appears once, so the session did not lose one to a dead connection and repeat
    // it.
    EXPECT_EQ(peer->requests(), QStringList({"list:primary:dcim", "get:primary:dcim/IMG_0001.jpg", "list:-"}));
}

TEST_F(BrowseSessionTest, ARequestThePhoneClosedUnansweredRunsOnceMoreOnAFreshConnection) {
    struct Case {
        const char *what;
        // The peer meets this many requests by closing the connection and logs each as "closed".
        // With 1, the listing is closed once, runs again and succeeds. With 2, its retry is closed
        // as well and the listing fails, but the save after it gets a fresh connection and works.
        int closes; // requests met by a close
        bool listed, saved;
        QStringList requests;
    };
    const std::vector<Case> cases = {
        {"one close: both succeed on the second try", 1, true, true,
         {"closed", "list:primary:dcim", "get:primary:dcim/IMG_0001.jpg"}},
        {"two closes: the listing fails after its one retry", 2, false, true,
         {"closed", "closed", "get:primary:dcim/IMG_0001.jpg"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new peer for each case gives it an empty request log, which is compared as a whole
        // below.
        startPeer();
        QTemporaryDir dest;
        TestSession session(device(), identity);
        run([&]() -> QCoro::Task<void> {
            co_await session.open();
            // Set after open, so that the closes meet the listing and its retry.
            peer->closeBeforeAnswering(c.closes);
            try {
                const auto files = co_await session.list(QStringLiteral("primary:dcim"));
                EXPECT_TRUE(c.listed);
                EXPECT_EQ(files.size(), 1u);
            } catch (const std::exception &e) {
                EXPECT_FALSE(c.listed) << e.what();
                // current_exception works only while the exception is being handled, so the ending
                // is worked out inside the catch block.
                EXPECT_EQ(session.ending(std::current_exception(), BrowseStep::list, QStringLiteral("Camera")).kind,
                          BrowseEnding::Kind::connectionLost);
            }
            const QString saved = co_await session.downloadTo(photoEntry(), dest.path());
            EXPECT_EQ(readFile(saved), photo);
            co_await session.close();
        }());
        EXPECT_EQ(peer->requests(), c.requests);
        EXPECT_EQ(namesIn(dest.path()), QStringList{QStringLiteral("IMG_0001.jpg")});
    }
}

TEST_F(BrowseSessionTest, APhoneGoneForGoodFailsTheSaveAtOnceAndASaveAfterItIsBackWorks) {
    peer->setIdleClose(std::chrono::milliseconds(300));
    // The port is noted while the peer exists, because the peer that returns later must listen
    // where the session will look for it.
    const quint16 port = peer->port();
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        // The session must have noticed the close before the peer goes away, so that the save
        // below begins by opening a connection and fails with ConnectionNotReopened.
        co_await test::until([&] { return !session.isOpen(); }, "the phone's idle close, noticed");
    }());
    peer.reset(); // nothing listens there any more

    int changes = 0;
    QObject::connect(&session, &BrowseSessionService::changed, [&] { ++changes; });
    std::exception_ptr failure;
    run([&]() -> QCoro::Task<void> {
        try {
            co_await session.downloadTo(photoEntry(), folder());
            ADD_FAILURE() << "saved with nobody there";
        } catch (const ConnectionNotReopened &) {
            failure = std::current_exception();
        }
    }());
    ASSERT_TRUE(failure);
    const BrowseEnding ending = session.ending(failure, BrowseStep::save, QStringLiteral("IMG_0001.jpg"));
    EXPECT_EQ(ending.kind, BrowseEnding::Kind::unreachable);
    EXPECT_TRUE(ending.couldNotConnect());
    EXPECT_EQ(ending.sentence, "Pixel could not be reached. Check that it is unlocked, that Zuvo is open on it and "
                               "that both are on the same network.");
    EXPECT_EQ(ending.reason, "Connection refused");
    EXPECT_FALSE(session.isOpen());
    EXPECT_EQ(session.activeDownload(), nullptr);
    // A lower bound is enough here, since the failed attempt to reconnect may notify as well.
    EXPECT_GE(changes, 2) << "at the call and at the end";
    EXPECT_EQ(namesIn(folder()), QStringList{}) << "no part file is left";

    // The new peer uses the same port and the same phone identity. The session still holds the
    // device it was built with, so both must match for it to connect again.
    startPeer(port);
    // No open is called: a session that was open once reconnects for a save even after an earlier
    // attempt failed.
    const QString saved = run(session.downloadTo(photoEntry(), folder()));
    EXPECT_EQ(readFile(saved), photo);
    EXPECT_TRUE(session.isOpen());
    run(session.close());
}

TEST_F(BrowseSessionTest, SavedUnderAFreeNameFromTheGetEntry) {
    const QString dest = folder(QStringLiteral("Pixel - Documents"));
    // With report.pdf and report (1).pdf taken, the save must move on to report (2).pdf. The
    // checks at the end prove that neither old file was overwritten.
    writeFile(dest + QStringLiteral("/report.pdf"), "old");
    writeFile(dest + QStringLiteral("/report (1).pdf"), "older");
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        const QString saved =
            co_await session.downloadTo(fileEntry(QStringLiteral("primary:documents/report.pdf"), 12), dest);
        EXPECT_EQ(saved, dest + QStringLiteral("/report (2).pdf"));
        EXPECT_EQ(readFile(saved), "%PDF-1.7 new");

        // The name the peer gives with the file wins over the listed one.
        peer->setEntryName(QStringLiteral("renamed.jpg"));
        // The entry asked for is named IMG_0001.jpg, but the peer answers with renamed.jpg, and
        // that is the name on disk.
        const QString renamed = co_await session.downloadTo(photoEntry(), dest);
        EXPECT_EQ(renamed, dest + QStringLiteral("/renamed.jpg"));
    }());
    EXPECT_EQ(readFile(dest + QStringLiteral("/report.pdf")), "old");
    EXPECT_EQ(readFile(dest + QStringLiteral("/report (1).pdf")), "older");
}

TEST_F(BrowseSessionTest, FailedDownloadKeepsItsPartFile) {
    using Fault = test::BrowsePeer::Fault;
    struct Case {
        Fault fault;
        std::string error;
        // A part file is left when the fault comes after the chunks, here with all 2500 bytes of
        // the photo in it. When the fault comes before the file's entry, nothing is left behind.
        std::optional<qint64> partSize; // none: no part file at all
    };
    const std::vector<Case> cases = {
        {Fault::wrongSize, "BrowseException: size mismatch: got 2500, expected 2501", 2500},
        {Fault::errorBeforeEntry, "[io_error] storage unavailable", std::nullopt},
        {Fault::errorAfterChunks, "[io_error] read failed", 2500},
        {Fault::doneBeforeEntry, "BrowseException: done before entry", std::nullopt},
        {Fault::listRespDuringGet, "BrowseException: unexpected frame browseListResp during get", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        peer->setFault(c.fault);
        QTemporaryDir dest;
        TestSession session(device(), identity);
        int sessionChanges = 0, downloadChanges = 0;
        QObject::connect(&session, &BrowseSessionService::changed, [&] { ++sessionChanges; });
        run([&]() -> QCoro::Task<void> {
            co_await session.open();
            // Drops the notification from open, so the count below covers just the download and
            // the close.
            sessionChanges = 0;
            auto downloading = session.downloadTo(photoEntry(), dest.path());
            // Connected between the call and the await, while activeDownload is still set. After
            // the failure it is null.
            QObject::connect(session.activeDownload().get(), &ActiveDownload::changed, [&] { ++downloadChanges; });
            try {
                co_await std::move(downloading);
                ADD_FAILURE() << "download succeeded";
            } catch (const std::exception &e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            co_await session.close();
        }());
        const QStringList left = namesIn(dest.path());
        if (c.partSize) {
            ASSERT_EQ(left.size(), 1) << left.join(' ').toStdString();
            EXPECT_TRUE(left[0].startsWith(QLatin1String(".zuvo-")) && left[0].endsWith(QLatin1String(".part")));
            EXPECT_EQ(QFileInfo(dest.filePath(left[0])).size(), *c.partSize);
        } else {
            EXPECT_EQ(left, QStringList{}) << "nothing arrived: no empty part file";
        }
        EXPECT_EQ(session.activeDownload(), nullptr);
        EXPECT_EQ(sessionChanges, 3) << "at the call, at the end, at close";
        EXPECT_GE(downloadChanges, 1) << "a last notification at the failure";
    }
}

TEST_F(BrowseSessionTest, PartFilesOfEarlierDownloadsAreNeverReused) {
    QTemporaryDir dest;
    // The stale files take the names .zuvo-<milliseconds>.part for 2000 milliseconds from now. A
    // download whose part file would get one of these names must pick another, or the old bytes
    // could end up in the saved photo.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Leftovers from failed downloads in the next few milliseconds' names.
    for (qint64 m = now; m < now + 2000; ++m) writeFile(dest.filePath(QStringLiteral(".zuvo-%1.part").arg(m)), "stale");
    TestSession session(device(), identity);
    run([&]() -> QCoro::Task<void> {
        co_await session.open();
        const QString saved = co_await session.downloadTo(photoEntry(), dest.path());
        EXPECT_EQ(readFile(saved), photo);
    }());
}

TEST_F(BrowseSessionTest, RenameAcrossFileSystemsCopiesInstead) {
    struct Case {
        int error;
        bool saved;
    };
    // EXDEV is the system's error for a rename between two file systems, and there the session
    // copies the file and deletes the temporary one. Another error such as EACCES is passed on to
    // the caller and the part file stays.
    for (const Case c : {Case{EXDEV, true}, Case{EACCES, false}}) {
        SCOPED_TRACE(c.error);
        QTemporaryDir dest;
        TestSession session(device(), identity);
        int renames = 0;
        // Stands in for the real rename and fails each time. The co_return after the throw is
        // never reached but makes the lambda a coroutine, so the error comes out when the task is
        // awaited and not at the call.
        session._setRename([&](const QString &, const QString &) -> QCoro::Task<void> {
            ++renames;
            throw std::system_error(c.error, std::generic_category(), "rename");
            co_return;
        });
        run([&]() -> QCoro::Task<void> {
            co_await session.open();
            try {
                const QString saved = co_await session.downloadTo(photoEntry(), dest.path());
                EXPECT_TRUE(c.saved);
                EXPECT_EQ(saved, dest.filePath(QStringLiteral("IMG_0001.jpg")));
                EXPECT_EQ(readFile(saved), photo);
            } catch (const std::system_error &e) {
                EXPECT_FALSE(c.saved) << e.what();
                EXPECT_EQ(e.code().value(), c.error);
            }
        }());
        // One attempt in both cases: the session does not try the rename again.
        EXPECT_EQ(renames, 1);
        const QStringList left = namesIn(dest.path());
        if (c.saved) {
            EXPECT_EQ(left, QStringList{QStringLiteral("IMG_0001.jpg")})
                << "the temporary file is deleted after the copy";
        } else {
            ASSERT_EQ(left.size(), 1);
            EXPECT_TRUE(left[0].endsWith(QLatin1String(".part"))) << "the temporary file stays, nothing is saved";
        }
    }
}

TEST_F(BrowseSessionTest, ModificationTimeOnlyWhenPositive) {
    const QString source = tree.filePath(QStringLiteral("dcim/IMG_0001.jpg"));
    // The first value ends in 123 milliseconds to show that fractions of a second survive. Zero
    // and negative times must be ignored, not written to the saved file.
    for (const qint64 millis : {qint64(1'000'000'000'123), qint64(0), qint64(-5000)}) {
        SCOPED_TRACE(millis);
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC), QFileDevice::FileModificationTime));
        f.close();
        // Makes sure the file system stored the exact time, since otherwise the checks on the
        // saved file would mean nothing.
        ASSERT_EQ(QFileInfo(source).lastModified().toMSecsSinceEpoch(), millis);

        QTemporaryDir dest;
        TestSession session(device(), identity);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString saved = run([&]() -> QCoro::Task<QString> {
            co_await session.open();
            // photoEntry carries none of the times set here, so the one that reaches the saved
            // file must come from the peer's answer to the get request.
            co_return co_await session.downloadTo(photoEntry(), dest.path());
        }());
        const qint64 modified = QFileInfo(saved).lastModified().toMSecsSinceEpoch();
        if (millis > 0) {
            EXPECT_EQ(modified, millis);
        } else {
            // The 2000 milliseconds leave room for file times that are coarser than the clock read
            // before the save.
            EXPECT_GE(modified, before - 2000) << "left at the time of writing";
        }
    }
}

TEST_F(BrowseSessionTest, HostileFileNamesAreRefused) {
    const std::vector<QString> names = {QString(),
                                        QStringLiteral("."),
                                        QStringLiteral(".."),
                                        QStringLiteral("../escape.jpg"),
                                        QStringLiteral("../../escape.jpg"),
                                        QStringLiteral("sub/escape.jpg"),
                                        QStringLiteral("/tmp/escape.jpg"),
                                        QString::fromUtf16(u"nul\0.jpg", 8)};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        peer->setEntryName(name);
        QTemporaryDir outer;
        // Two levels below outer, so that escapes stay where the test can see them:
        // "../escape.jpg" would land in a and "../../escape.jpg" in outer itself. Both folders are
        // checked below.
        const QString dest = outer.filePath(QStringLiteral("a/b"));
        TestSession session(device(), identity);
        run([&]() -> QCoro::Task<void> {
            co_await session.open();
            try {
                const QString saved = co_await session.downloadTo(photoEntry(), dest);
                ADD_FAILURE() << "saved as " << saved.toStdString();
            } catch (const BrowseException &e) {
                QString shown = name;
                // The message shows a zero character as a backslash and a 0, so the expected text
                // has to be changed in the same way.
                shown.replace(QChar(u'\0'), QStringLiteral("\\0"));
                EXPECT_EQ(e.message(), QStringLiteral("refused file name that is not a plain file name: \"") + shown +
                                           QLatin1Char('"'));
            }
            co_await session.close();
        }());
        EXPECT_EQ(namesIn(outer.path()), QStringList{QStringLiteral("a")});
        EXPECT_EQ(namesIn(outer.filePath(QStringLiteral("a"))), QStringList{QStringLiteral("b")});
        // The destination folder itself has been made by then, but it holds neither a part file
        // nor a saved one.
        EXPECT_EQ(namesIn(dest), QStringList{}) << "refused before any file was made";
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/escape.jpg")));
}

TEST_F(BrowseSessionTest, HostileFolderNamesStayOneComponent) {
    struct Case {
        QString device;
        std::optional<QString> root;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"Pixel", QStringLiteral("Camera"), "Pixel - Camera"},
        {"Pixel", std::nullopt, "Pixel - Files"},
        {"../..", QStringLiteral(".."), ".._.. - .."},
        {"", QStringLiteral(""), " - "},
        {".", QStringLiteral("."), ". - ."},
        {"/etc", QStringLiteral("x/../../y"), "_etc - x_.._.._y"},
        {QString::fromUtf16(u"a\0b", 3), QString::fromUtf16(u"\0", 1), "a_b - _"},
    };
    // Slashes and zero characters become underscores while dots are kept, and the two parts are
    // joined with " - ". So "../.." with ".." gives ".._.. - ..", one plain folder name that no
    // longer climbs upwards. A missing root name becomes "Files".
    for (const auto &c : cases) EXPECT_EQ(BrowseSessionService::saveFolderName(c.device, c.root), c.expected);

    // A download into such a folder lands one level below the downloads root.
    const QString root = run(BrowseSessionService::downloadsRoot());
    EXPECT_TRUE(root.endsWith(QLatin1String("/Zuvo")));
    // The folder name comes out as ".._.._Pixel - .._dcim", so the saved file's folder must be
    // dest and the folder above that must be the root.
    const QString dest = root + QLatin1Char('/') +
                         BrowseSessionService::saveFolderName(QStringLiteral("../../Pixel"), QStringLiteral("../dcim"));
    TestSession session(device(), identity);
    const QString saved = run([&]() -> QCoro::Task<QString> {
        co_await session.open();
        co_return co_await session.downloadTo(photoEntry(), dest);
    }());
    EXPECT_EQ(QFileInfo(saved).dir().absolutePath(), QDir(dest).absolutePath());
    EXPECT_EQ(QFileInfo(QFileInfo(saved).dir().absolutePath()).dir().absolutePath(), QDir(root).absolutePath());
    QDir(root).removeRecursively();
}

} // namespace

TEST_F(BrowseSessionTest, ADeviceWithAFullFingerprintMustAnswerWithThatKey) {
    const QString full = phone.identity.fullFingerprint();
    // The same first 8 digits as the phone's key, another full fingerprint: what a ground key shows.
    QString forged = full;
    // Changes just the last of 64 digits: a 0 becomes a 1 and anything else becomes a 0, so the
    // result always differs from the real one while the first 8 digits stay the same.
    forged[63] = full[63] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    struct Case {
        const char *label;
        QString fullFingerprint;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"no full fingerprint: the 8 digits are checked", {}, true},
        {"the key's full fingerprint", full, true},
        {"8 matching digits, another full fingerprint", forged, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DiscoveredDevice chosen = device();
        // With an empty value the session has just the short fingerprint to compare. With a value
        // set, all of it must match the key the peer shows, or open throws and the session stays
        // closed.
        chosen.fullFingerprint = c.fullFingerprint;
        TestSession session(chosen, identity);
        std::optional<std::string> error;
        run([&]() -> QCoro::Task<void> {
            try {
                co_await session.open();
            } catch (const ChannelException &e) {
                error = e.what();
            }
        }());
        EXPECT_EQ(session.isOpen(), c.opens);
        if (c.opens) {
            EXPECT_FALSE(error.has_value());
            // A listing of both roots shows that the accepted connection really works, beyond
            // isOpen being true.
            EXPECT_EQ(run(session.list()).size(), 2u);
            run(session.close());
        } else {
            // The message names both full fingerprints, since the first 8 digits would look the
            // same for both.
            EXPECT_EQ(error, "ChannelException: reached device " + full.toStdString() + ", not the chosen device " +
                                 forged.toStdString());
        }
    }
}
