// Whole folders: listing what was chosen, sending it between devices, and what a receiver
// refuses of the folders a peer names.
#include "app/services/outcome_text.h"
#include "app/services/send_listing.h"
#include "app/services/share_intake.h"
#include "app/services/transfer_service.h"
#include "protocol/batch_transfer.h"
#include "protocol/crypto.h"
#include "protocol/limits.h"
#include "protocol/peer_names.h"
#include "receiver_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>

#include <functional>
#include <map>
#include <sys/stat.h>

using namespace zuvo;
using namespace std::chrono_literals;
using test::readFile;
using test::run;
using test::writeFile;

namespace {

struct TestReceiver : ReceiverService {
    using ReceiverService::_setKeepFolders;
    using ReceiverService::ReceiverService;
};

QCoro::Task<QString> sameHost(QString host) { co_return host; }

// "folder/name" of each listed file, in order.
QStringList relativeNames(const std::vector<OutboundFile> &files) {
    QStringList out;
    for (const OutboundFile &f : files) out << (f.folder.isEmpty() ? f.name : f.folder + "/" + f.name);
    return out;
}

// Every regular file under root as "relative path" -> bytes.
std::map<QString, QByteArray> treeOf(const QString &root) {
    std::map<QString, QByteArray> out;
    QDir base(root);
    std::function<void(const QString &)> walk = [&](const QString &dir) {
        for (const QFileInfo &info :
             QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (info.isDir())
                walk(info.filePath());
            else
                out[base.relativeFilePath(info.filePath())] = readFile(info.filePath());
        }
    };
    walk(root);
    return out;
}

// A folder of a few levels, as a user has them.
struct SentFolder {
    QTemporaryDir dir;
    QString top;
    std::map<QString, QByteArray> files; // relative to top's parent

    SentFolder() : top(dir.filePath("Trip")) {
        for (const char *name : {"Trip/notes.txt", "Trip/day 1/a.jpg", "Trip/day 1/x.txt", "Trip/day 2/x.txt",
                                 "Trip/day 2/raw/b.dng", "Trip/.hidden"}) {
            const QByteArray bytes = crypto::randomBytes(QString(name).endsWith("dng") ? 700'000 : 5'000);
            writeFile(dir.filePath(name), bytes);
            files[name] = bytes;
        }
        QDir().mkpath(dir.filePath("Trip/empty"));
    }
};

std::shared_ptr<ActiveTransfer> sendTo(quint16 port, const std::vector<OutboundFile> &files,
                                       const IdentityService &ids) {
    TransferService service(ids, sameHost);
    auto t = std::make_shared<ActiveTransfer>(TransferTarget{"Pixel 8", "127.0.0.1", port}, files);
    run(service.runBatch(t));
    return t;
}

} // namespace

TEST(SendListing, FoldersAreListedWithTheirPathsAndLinksAreNotFollowed) {
    QTemporaryDir dir;
    writeFile(dir.filePath("outside/secret.txt"), "not to be sent");
    writeFile(dir.filePath("Docs/b.txt"), "b");
    writeFile(dir.filePath("Docs/a.txt"), "a");
    writeFile(dir.filePath("Docs/sub/deep/c.txt"), "c");
    writeFile(dir.filePath("loose.txt"), "loose");
    QDir().mkpath(dir.filePath("Docs/empty"));
    ASSERT_TRUE(QFile::link(dir.filePath("outside/secret.txt"), dir.filePath("Docs/link-to-file")));
    ASSERT_TRUE(QFile::link(dir.filePath("outside"), dir.filePath("Docs/link-to-folder")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("Docs/pipe")).constData(), 0600), 0);
    // 40 levels: the deepest that can be sent is 32 folders, the chosen one included.
    QString deep = dir.filePath("Docs/sub");
    for (int i = 0; i < 40; ++i) deep += "/d";
    writeFile(deep + "/too-deep.txt", "x");

    // A chosen link to a folder is taken as the folder; its name is the link's.
    ASSERT_TRUE(QFile::link(dir.filePath("Docs"), dir.filePath("Shortcut")));
    const SendListing listing =
        listForSending(chosenPaths({dir.filePath("Docs/"), dir.filePath("loose.txt"), dir.filePath("Shortcut")}));
    EXPECT_EQ(relativeNames(listing.files),
              (QStringList{"Docs/a.txt", "Docs/b.txt", "Docs/sub/deep/c.txt", "loose.txt", "Shortcut/a.txt",
                           "Shortcut/b.txt", "Shortcut/sub/deep/c.txt"}));
    EXPECT_EQ(listing.files[0].path, dir.filePath("Docs/a.txt"));
    EXPECT_EQ(listing.files[3].folder, "");
    // Per listing of Docs: two links, the pipe, and the folder one level too deep.
    EXPECT_EQ(listing.skipped, 8);
    EXPECT_EQ(listing.problem, "");
    EXPECT_EQ(onlyFolderOf(listing.files), std::nullopt);

    // Every listed folder is one a receiver takes.
    for (const OutboundFile &f : listing.files) {
        if (f.folder.isEmpty()) continue;
        EXPECT_EQ(folderPathProblem(f.folder), std::nullopt) << f.folder.toStdString();
    }

    const SendListing one = listForSending(chosenPaths({dir.filePath("Docs/sub")}));
    EXPECT_EQ(onlyFolderOf(one.files), QString("sub"));
    EXPECT_EQ(one.files.front().folder, "sub/deep");

    // Stopped by its progress callback: nothing to send.
    for (int i = 0; i < 600; ++i) writeFile(dir.filePath("Many/%1").arg(i), "m");
    qsizetype told = 0;
    const SendListing stopped = listForSending(chosenPaths({dir.filePath("Many")}), [&](qsizetype found) {
        told = found;
        return false;
    });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.files.empty());
    EXPECT_GT(told, 0);
    // A folder that cannot be read is said by name.
    ::chmod(QFile::encodeName(dir.filePath("outside")).constData(), 0);
    if (::access(QFile::encodeName(dir.filePath("outside/secret.txt")).constData(), R_OK) != 0) {
        const SendListing unreadable = listForSending(chosenPaths({dir.filePath("outside")}));
        EXPECT_TRUE(unreadable.problem.startsWith("outside could not be read: permission denied"))
            << unreadable.problem.toStdString();
    }
    ::chmod(QFile::encodeName(dir.filePath("outside")).constData(), 0700);
}

TEST(SendListing, AFileIsTypedByItsExtensionAlone) {
    struct Case {
        const char *name;
        std::optional<QString> type;
    };
    const Case cases[] = {
        {"photo.jpg", "image/jpeg"},
        {"PHOTO.JPG", "image/jpeg"},
        {"a b.pdf", "application/pdf"},
        {"backup.tar.gz", "application/x-compressed-tar"},
        {"Backup.TAR.GZ", "application/x-compressed-tar"},
        {"notes", std::nullopt},
        // Whole names the type database knows are no extension.
        {"README", std::nullopt},
        {"Makefile", std::nullopt},
        {".profile", std::nullopt},
        {".jpg", std::nullopt},
        {"trailing.", std::nullopt},
        {"data.zzq", std::nullopt},
        // Known, but only as "any bytes".
        {"blob.bin", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(outgoingMimeType(c.name), c.type) << c.name;
}

TEST(SendListing, AFileHasItsNamesTypeWhateverItHoldsAndHoweverItIsSent) {
    QTemporaryDir dir;
    struct Case {
        const char *name;
        std::optional<QString> type;
    };
    // In name order, as a folder is listed; every one holds a PDF's first bytes.
    const Case cases[] = {
        {"a.tar.gz", "application/x-compressed-tar"},
        {"data.zzq", std::nullopt},
        {"notes", std::nullopt},
        {"page.JPG", "image/jpeg"},
    };
    QStringList paths;
    std::vector<OutboundFile> shared;
    for (const Case &c : cases) {
        paths << writeFile(dir.filePath(QString("Scans/") + c.name), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
        // A share that named another type.
        shared.push_back(SharedFile{paths.back(), c.name, "text/plain"}.toOutbound());
    }
    const std::vector<std::pair<const char *, std::vector<OutboundFile>>> ways{
        // The window lists only what holds a folder.
        {"files chosen or dropped", chosenPaths(paths)},
        {"files given to zuvo-cli send", listForSending(chosenPaths(paths)).files},
        {"their folder chosen", listForSending(chosenPaths({dir.filePath("Scans")})).files},
        {"shared", shared},
        {"shared, then listed", listForSending(shared).files},
    };
    for (const auto &[way, files] : ways) {
        SCOPED_TRACE(way);
        ASSERT_EQ(files.size(), std::size(cases));
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].name, cases[i].name);
            EXPECT_EQ(files[i].mimeType, cases[i].type) << cases[i].name;
        }
    }
}

TEST(FolderSend, ArrivesWithItsStructureUnderAFreeTopFolder) {
    test::ReceiverFixture<TestReceiver> r(QStringLiteral("Pixel 8"));
    // A folder of that name is there already: the new one gets a free name beside it.
    writeFile(r.root() + "/Trip/old.txt", "an earlier trip");
    SentFolder folder;
    QTemporaryDir other;
    writeFile(other.filePath("menu.pdf"), "a loose file of the same batch");
    std::vector<OutboundFile> chosen = chosenPaths({folder.top, other.filePath("menu.pdf")});
    const SendListing listing = listForSending(chosen);
    ASSERT_EQ(listing.files.size(), 7u);

    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Sender Desk");
    const auto t = sendTo(r.port(), listing.files, ids);
    ASSERT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
    EXPECT_EQ(t->noteText(), "");

    std::map<QString, QByteArray> expected;
    for (const auto &[path, bytes] : folder.files) expected[QString(path).replace("Trip/", "Trip (1)/")] = bytes;
    expected["Trip/old.txt"] = "an earlier trip";
    expected["Documents/menu.pdf"] = "a loose file of the same batch";
    EXPECT_EQ(treeOf(r.root()), expected);
    ASSERT_EQ(r.transfers.size(), 1u);
    EXPECT_EQ(r.transfers[0]->savedPaths().size(), 7);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0]->fileCount(), 7);

    // The same folder again, alone: a third top folder, nothing replaced.
    const auto again = sendTo(r.port(), {listing.files.begin(), listing.files.end() - 1}, ids);
    ASSERT_EQ(again->state(), TransferState::completed) << again->errorText().toStdString();
    EXPECT_EQ(readFile(r.root() + "/Trip (2)/day 2/raw/b.dng"), folder.files["Trip/day 2/raw/b.dng"]);
    EXPECT_EQ(readFile(r.root() + "/Trip (1)/day 2/raw/b.dng"), folder.files["Trip/day 2/raw/b.dng"]);
    // Where a received batch is opened: the folder that holds all of it.
    ASSERT_EQ(r.transfers.size(), 2u);
    EXPECT_EQ(r.transfers[0]->savedFolder(), r.root());
    EXPECT_EQ(r.transfers[1]->savedFolder(), r.root() + "/Trip (2)");
}

TEST(FolderSend, AReceiverThatKnowsNoFoldersGetsFlatUniqueNamesAndTheSenderSaysSo) {
    test::ReceiverFixture<TestReceiver> r(QStringLiteral("Old Phone"));
    r.service->_setKeepFolders(false);
    SentFolder folder;
    const SendListing listing = listForSending(chosenPaths({folder.top}));
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Sender Desk");
    const auto t = sendTo(r.port(), listing.files, ids);
    ASSERT_EQ(t->state(), TransferState::completed) << t->errorText().toStdString();
    EXPECT_EQ(t->noteText(), foldersNotKeptMessage("Pixel 8"));

    // Side by side, sorted by kind as single files are; the second x.txt under a name of its own.
    const std::map<QString, QByteArray> expected = {
        {"Documents/notes.txt", folder.files["Trip/notes.txt"]},
        {"Documents/x.txt", folder.files["Trip/day 1/x.txt"]},
        {"Documents/x (1).txt", folder.files["Trip/day 2/x.txt"]},
        {"Photos/a.jpg", folder.files["Trip/day 1/a.jpg"]},
        {"Photos/b.dng", folder.files["Trip/day 2/raw/b.dng"]},
        {"Other/.hidden", folder.files["Trip/.hidden"]},
    };
    const std::map<QString, QByteArray> got = treeOf(r.root());
    // Where a kind goes is the routing's business; names and bytes are this test's.
    std::map<QString, QByteArray> byName, expectedByName;
    for (const auto &[path, bytes] : got) byName[QFileInfo(path).fileName()] = bytes;
    for (const auto &[path, bytes] : expected) expectedByName[QFileInfo(path).fileName()] = bytes;
    EXPECT_EQ(byName, expectedByName);
    for (const auto &[path, bytes] : got) EXPECT_EQ(path.count('/'), 1) << path.toStdString();
}

TEST(FolderSend, FoldersThatWouldLeaveTheReceiveFolderAreRefusedBeforeAnyoneIsAsked) {
    QString deepest = "a";
    for (int i = 1; i < kMaxFolderDepth; ++i) deepest += "/a";
    // Each name fits, the whole path does not: refused before anyone is asked, not part-way.
    QString tooLong = QString(255, 'l');
    for (int i = 1; i < 17; ++i) tooLong += "/" + QString(255, 'l');
    const struct {
        QString folder;
        const char *problem; // none: a folder that may be named
        bool fits = true; // and what it makes fits the receive folder
    } cases[] = {
        {"..", "\"..\""},
        {"a/../../b", "\"..\""},
        {"/etc", "absolute path"},
        {"a//b", "empty component"},
        {"a/", "empty component"},
        {"", "empty folder"},
        {"a/.", "not a plain name: ."},
        {QString("a/b") + QChar(0) + "c", "not a plain name: b"},
        {"a/" + QString(256, 'n'), "not a plain name: "},
        {deepest + "/a", "deeper than 32 folders"},
        {deepest, nullptr},
        {"a\\b/..c/…", nullptr},
        {tooLong, nullptr, false},
        {".ssh/keys", nullptr}, // a received folder is never a hidden one in the receive folder
    };
    test::ReceiverFixture<TestReceiver> r(QStringLiteral("Pixel 8"));
    int asked = 0;
    r.answer = [&](IncomingRequest &request) {
        ++asked;
        request.accept();
    };
    auto sender = test::makeIdentity("Mallory");
    QTemporaryDir dir;
    writeFile(dir.filePath("f.txt"), "bytes");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const std::optional<QString> problem = folderPathProblem(c.folder);
        if (c.problem) {
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->startsWith(c.problem)) << problem->toStdString();
        } else {
            EXPECT_EQ(problem, std::nullopt);
        }
        // The offer names it for a file, as a hostile sender would.
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, r.port());
        ASSERT_TRUE(socket->waitForConnected(5000));
        auto channel = run(EncryptedChannel::initiate(socket, sender.identity));
        TransferManifest m("id-" + QString::number(asked) + "-" + QString::number(qHash(c.folder)), "f.txt", 5, "",
                           262'144, 1);
        BatchSender batch(*channel, BatchManifest("b", {BatchFileEntry("f.txt", 5, std::nullopt, c.folder)}),
                          {{m, FileChunkSource::of(dir.filePath("f.txt"))}}, [](const BatchProgress &) {}, {});
        const int before = asked;
        const TransferResult result = run(batch.run());
        if (c.problem || !c.fits) {
            EXPECT_EQ(result.outcome, TransferOutcome::rejected);
            EXPECT_EQ(asked, before);
        } else {
            EXPECT_EQ(result.outcome, TransferOutcome::completed) << result.error().toStdString();
            EXPECT_TRUE(batch.receiverKeptFolders());
        }
    }
    // Only the good folders were written, and nothing of the one too long.
    const std::map<QString, QByteArray> expected{
        {deepest + "/f.txt", "bytes"}, {"a\\b/..c/…/f.txt", "bytes"}, {"_ssh/keys/f.txt", "bytes"}};
    EXPECT_EQ(treeOf(r.root()), expected);
    EXPECT_EQ(QDir(r.root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"_ssh", "a", "a\\b"}));
}

// An offer may make only so many folders: one past either cap is refused before anyone is asked.
TEST(FolderSend, OffersThatWouldMakeTooManyFoldersAreRefusedBeforeAnyoneIsAsked) {
    const struct {
        const char *name;
        std::function<QString(int)> folderOf;
        int files;
        bool refused;
    } cases[] = {
        {"top folders at the cap", [](int i) { return QString::number(i); }, kMaxOfferTopFolders, false},
        {"one top folder more", [](int i) { return QString::number(i); }, kMaxOfferTopFolders + 1, true},
        // Folders 31 deep below one top: every one counts.
        {"one folder more", [](int i) { return "t/" + QString::number(i) + QString("/a").repeated(30); },
         kMaxOfferFolders / 31 + 1, true},
    };
    test::ReceiverFixture<TestReceiver> r(QStringLiteral("Pixel 8"));
    int asked = 0;
    r.answer = [&](IncomingRequest &request) {
        ++asked;
        request.reject();
    };
    auto sender = test::makeIdentity("Mallory");
    QTemporaryDir dir;
    writeFile(dir.filePath("f.txt"), "bytes");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BatchFileEntry> entries;
        std::vector<OutgoingFile> files;
        for (int i = 0; i < c.files; ++i) {
            entries.emplace_back("f.txt", 5, std::nullopt, c.folderOf(i));
            files.push_back({TransferManifest("id" + QString::number(i), "f.txt", 5, "", 262'144, 1),
                             FileChunkSource::of(dir.filePath("f.txt"))});
        }
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, r.port());
        ASSERT_TRUE(socket->waitForConnected(5000));
        auto channel = run(EncryptedChannel::initiate(socket, sender.identity));
        BatchSender batch(*channel, BatchManifest("b", entries), files, [](const BatchProgress &) {}, {});
        const int before = asked;
        EXPECT_EQ(run(batch.run(), 60s).outcome, TransferOutcome::rejected);
        EXPECT_EQ(asked, before + (c.refused ? 0 : 1));
    }
    EXPECT_TRUE(QDir(r.root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST(FolderSend, MoreFilesThanAnOfferCarriesAreToldInWordsBeforeConnecting) {
    QTemporaryDir dir;
    writeFile(dir.filePath("f.txt"), "x");
    // Long folder names fill the offer's one frame with fewer files than a test would make.
    QStringList parts;
    for (int i = 0; i < 15; ++i) parts << QString(250, QChar('a' + i));
    std::vector<OutboundFile> files(1'200, OutboundFile{dir.filePath("f.txt"), "f.txt", std::nullopt, parts.join('/')});
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Sender Desk");
    // Nothing listens on the port: a connection attempt would fail otherwise.
    const auto t = sendTo(1, files, ids);
    EXPECT_EQ(t->state(), TransferState::failed);
    EXPECT_EQ(t->failureText(), "1,200 files are too many to offer at once. Send them in parts.");
}

// A listed file that is something else by the time it is read (swapped for a link to a key,
// replaced, gone, its folder a link now) is refused by name, before the offer or after it, and
// the receiver gets nothing of what stands there now.
TEST(FolderSend, AFileChangedAfterItWasChosenIsRefusedByNameAndNothingElseIsSent) {
    const QByteArray secret = "-----BEGIN PRIVATE KEY----- not for anyone else -----END PRIVATE KEY-----";
    const auto symlink = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    // file: the chosen file; outside: a folder of secret.key and f002.txt, both the secret.
    const struct {
        const char *name;
        bool alone; // the file chosen by itself, not in a chosen folder
        std::function<void(const QString &file, const QString &outside)> change;
        const char *what;
    } cases[] = {
        {"a link to a file outside", false,
         [&](const QString &file, const QString &outside) {
             ASSERT_TRUE(QFile::remove(file));
             symlink(outside + "/secret.key", file);
         },
         "it is now a link"},
        {"another file in its place", false,
         [&](const QString &file, const QString &) {
             writeFile(file + ".new", secret);
             ASSERT_TRUE(::rename(QFile::encodeName(file + ".new").constData(), QFile::encodeName(file).constData()) ==
                         0);
         },
         "it was replaced by another file"},
        {"gone", false, [](const QString &file, const QString &) { ASSERT_TRUE(QFile::remove(file)); }, "it is gone"},
        {"its folder a link to a folder outside", false,
         [&](const QString &file, const QString &outside) {
             const QString folder = QFileInfo(file).path();
             ASSERT_TRUE(QDir().rename(folder, folder + ".old"));
             symlink(outside, folder);
         },
         "its folder sub is now a link"},
        {"a file chosen alone, a link now", true,
         [&](const QString &file, const QString &outside) {
             ASSERT_TRUE(QFile::remove(file));
             symlink(outside + "/secret.key", file);
         },
         "it was replaced by another file"},
    };
    QTemporaryDir support;
    IdentityService ids = IdentityService::initializeIn(support.path(), "Sender Desk");
    for (const auto &c : cases) {
        for (const bool afterOffer : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (afterOffer ? ", after the offer" : ", before it"));
            QTemporaryDir dir;
            writeFile(dir.filePath("outside/secret.key"), secret);
            writeFile(dir.filePath("outside/f002.txt"), secret);
            writeFile(dir.filePath("Keys/f001.txt"), "one");
            // As long as the secret: a swap after the offer is no size mismatch either.
            const QByteArray mine(secret.size(), 'x');
            writeFile(dir.filePath("Keys/sub/f002.txt"), mine);
            writeFile(dir.filePath("Keys/sub/f003.txt"), "three");
            const QString file =
                c.alone ? writeFile(dir.filePath("f002.txt"), mine) : dir.filePath("Keys/sub/f002.txt");
            const SendListing listing = listForSending(chosenPaths({c.alone ? file : dir.filePath("Keys")}));
            ASSERT_EQ(listing.files.size(), c.alone ? 1u : 3u);

            test::ReceiverFixture<> r(QStringLiteral("Pixel 8"));
            if (afterOffer) {
                r.answer = [&](IncomingRequest &request) {
                    c.change(file, dir.filePath("outside"));
                    request.accept();
                };
            } else {
                c.change(file, dir.filePath("outside"));
            }
            const auto t = sendTo(r.port(), listing.files, ids);
            EXPECT_EQ(t->state(), TransferState::failed);
            EXPECT_EQ(t->failureText(), changedFileMessage("f002.txt", c.what, afterOffer));
            EXPECT_EQ(r.requests.size(), afterOffer ? 1u : 0u);
            test::waitFor([&] { return r.service->connectionCount() == 0; }, 10s, "the receiver's end");

            // Nothing of the secret anywhere on the receiver, partial files included.
            QDirIterator it(r.home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString received = it.next();
                EXPECT_FALSE(readFile(received).contains(secret)) << received.toStdString();
                EXPECT_NE(QFileInfo(received).fileName(), "f002.txt") << received.toStdString();
            }
        }
    }
}
