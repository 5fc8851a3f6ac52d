// Saving received files relative to open folders: across file systems, swapped folders, links
// in the receive folder, and the clean-up of what a batch made.
#include "app/platform/receive_store.h"
#include "protocol/errors.h"
#include "protocol/partial_storage.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zuvo;
using platform::ReceiveStore;
using test::namesIn;
using test::readFile;
using test::run;
using test::writeFile;

namespace {

dev_t deviceOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

// A folder on another file system than `than`: /run (a tmpfs in the test namespace), /dev/shm.
QString otherFileSystem(const QString &than) {
    for (const char *candidate : {"/run", "/dev/shm", "/tmp"}) {
        if (!QFileInfo(candidate).isDir() || ::access(candidate, W_OK) != 0) continue;
        if (deviceOf(candidate) != deviceOf(than)) return candidate;
    }
    return {};
}

} // namespace

// A file saved onto another file system is never seen under its final name at less than its
// size: it is copied under no name (or a hidden one), synced, then named.
TEST(ReceiveStore, AcrossFileSystemsNoPartialSizeIsEverSeenUnderTheFinalName) {
    QTemporaryDir partials;
    const QString base = otherFileSystem(partials.path());
    if (base.isEmpty()) GTEST_SKIP() << "no second file system to save onto";
    QTemporaryDir rootDir(base + "/zuvo-store-XXXXXX");
    ASSERT_TRUE(rootDir.isValid());
    const QString partial = partials.filePath("big.part");
    constexpr qint64 kSize = 192LL << 20;
    {
        QFile f(partial);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'z');
        for (qint64 written = 0; written < kSize; written += block.size()) f.write(block);
    }
    ReceiveStore store(rootDir.path());
    const auto folder = store.localFolder("Videos");
    const QByteArray finalPath = QFile::encodeName(rootDir.path() + "/Videos/big.bin");

    // Watches the final name from another thread for as long as the save runs.
    std::atomic<bool> stop{false};
    std::atomic<qint64> smallestSeen{-1};
    std::atomic<int> looks{0};
    std::thread poller([&] {
        while (!stop) {
            struct stat st {};
            if (::stat(finalPath.constData(), &st) == 0) {
                const qint64 seen = smallestSeen;
                if (seen < 0 || st.st_size < seen) smallestSeen = st.st_size;
            }
            ++looks;
        }
    });
    const QString saved = run(store.moveIn(partial, folder, "big.bin", 1'600'000'000'000));
    stop = true;
    poller.join();

    EXPECT_EQ(saved, rootDir.path() + "/Videos/big.bin");
    EXPECT_GT(looks.load(), 10);
    EXPECT_TRUE(smallestSeen == -1 || smallestSeen == kSize) << smallestSeen;
    EXPECT_EQ(QFileInfo(saved).size(), kSize);
    EXPECT_EQ(QFileInfo(saved).lastModified().toMSecsSinceEpoch(), 1'600'000'000'000);
    EXPECT_FALSE(QFile::exists(partial));
    // Nothing hidden is left beside it.
    EXPECT_EQ(QDir(rootDir.path() + "/Videos").entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});

    // A name that is taken stays as it is; the copy gets the next free one.
    writeFile(partial, "second");
    const QString second = run(store.moveIn(partial, folder, "big.bin", std::nullopt));
    EXPECT_EQ(second, rootDir.path() + "/Videos/big (1).bin");
    EXPECT_EQ(QFileInfo(saved).size(), kSize);
}

// A folder made for the batch and swapped afterwards, for a link or another folder, is refused
// with a sentence when a file is to be named in it; the file lands nowhere.
TEST(ReceiveStore, AFolderSwappedAfterItWasMadeIsRefusedForNamingAndMoving) {
    const struct {
        const char *name;
        bool link;
        bool unnamed;
    } cases[] = {
        {"link, unnamed file", true, true},
        {"link, moved file", true, false},
        {"other folder, unnamed file", false, true},
        {"other folder, moved file", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root, elsewhere, partials;
        ReceiveStore store(root.path());
        const auto sub = store.sentFolder("Trip/sub");
        const int fd = store.openUnnamed(sub);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(QDir().rename(root.filePath("Trip/sub"), root.filePath("Trip/old")));
        if (c.link)
            ASSERT_TRUE(QFile::link(elsewhere.path(), root.filePath("Trip/sub")));
        else
            ASSERT_TRUE(QDir().mkpath(root.filePath("Trip/sub")));
        std::string refusal;
        try {
            if (c.unnamed) {
                store.nameUnnamed(fd, sub, "f.txt", std::nullopt);
            } else {
                writeFile(partials.filePath("p.part"), "bytes");
                run(store.moveIn(partials.filePath("p.part"), sub, "f.txt", std::nullopt));
            }
        } catch (const StoreRefusal &e) {
            refusal = e.what();
            EXPECT_EQ(e.reason(), "a folder changed while receiving");
        }
        ::close(fd);
        EXPECT_EQ(refusal, "The folder Trip/sub was replaced while files arrived, so nothing more is saved in it.");
        EXPECT_TRUE(namesIn(elsewhere.path()).isEmpty());
        EXPECT_TRUE(namesIn(root.filePath("Trip/sub")).isEmpty());
        EXPECT_TRUE(namesIn(root.filePath("Trip/old")).isEmpty());
    }
}

// Every folder is recorded as it is made, so a chain that fails part-way leaves nothing; a
// folder that holds something stays, and so does what was there before.
TEST(ReceiveStore, TheCleanUpRemovesWhatWasMadeEvenWhenAChainFailedPartWay) {
    QTemporaryDir root;
    writeFile(root.filePath("Trip/before.txt"), "an earlier trip");
    ReceiveStore store(root.path());
    // Too long a name at the fourth level: three folders made below a new top, then a failure.
    EXPECT_THROW(store.sentFolder("Trip/a/b/" + QString(300, 'x') + "/d"), FileSystemException);
    EXPECT_EQ(store.madeCount(), 3);
    const auto kept = store.sentFolder("Album/kept");
    const int fd = store.openUnnamed(kept);
    ASSERT_GE(fd, 0);
    store.nameUnnamed(fd, kept, "photo.jpg", std::nullopt);
    ::close(fd);
    store.sentFolder("Album/empty/deeper");
    store.localFolder("Photos");
    run(store.removeEmptyMade());

    EXPECT_EQ(namesIn(root.path()), (QStringList{"Album", "Photos", "Trip"}));
    EXPECT_EQ(namesIn(root.filePath("Trip")), QStringList{"before.txt"});
    EXPECT_EQ(namesIn(root.filePath("Album")), QStringList{"kept"});
    EXPECT_EQ(namesIn(root.filePath("Album/kept")), QStringList{"photo.jpg"});
}

// The top of a received folder gets a free, visible name; below it only the batch's own
// folders are used.
TEST(ReceiveStore, TopFoldersAreFreshAndVisible) {
    QTemporaryDir root;
    QDir().mkpath(root.filePath("Trip"));
    ReceiveStore store(root.path());
    EXPECT_EQ(store.pathOf(store.sentFolder("Trip/x")), root.filePath("Trip (1)/x"));
    EXPECT_EQ(store.pathOf(store.sentFolder("Trip/y")), root.filePath("Trip (1)/y"));
    EXPECT_EQ(store.pathOf(store.sentFolder(".ssh")), root.filePath("_ssh"));
    EXPECT_EQ(store.pathOf(store.sentFolder(".config/autostart")), root.filePath("_config/autostart"));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(".ssh")));
}

// A kind's folder that is a link is followed only when the link is this user's own: another
// account's link in a shared receive folder is refused.
TEST(ReceiveStore, AKindFolderLinkIsFollowedOnlyWhenItIsTheUsersOwn) {
    QTemporaryDir root, target;
    ASSERT_TRUE(QFile::link(target.path(), root.filePath("Photos")));
    {
        ReceiveStore store(root.path());
        const auto photos = store.localFolder("Photos");
        const int fd = store.openUnnamed(photos);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(store.nameUnnamed(fd, photos, "a.jpg", std::nullopt), root.filePath("Photos/a.jpg"));
        ::close(fd);
        EXPECT_EQ(namesIn(target.path()), QStringList{"a.jpg"});
    }
    // Another account's link: as root, the link is given to another user.
    if (::lchown(QFile::encodeName(root.filePath("Photos")).constData(), ::geteuid() + 1, -1) != 0)
        GTEST_SKIP() << "cannot give a link to another account here";
    ReceiveStore store(root.path());
    EXPECT_THROW(store.localFolder("Photos"), StoreRefusal);
    EXPECT_EQ(namesIn(target.path()), QStringList{"a.jpg"});
}
