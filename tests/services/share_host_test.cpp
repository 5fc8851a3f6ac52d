// The host side of the desktop app over real folders and real local sockets: the staged
// manifests, what the app receives of them, the inbox clean-up, and one instance per user.
#include "app/platform/pending_shares.h"
#include "app/platform/private_folder.h"
#include "app/platform/share_host.h"
#include "app/services/share_intake.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace zuvo;
using platform::PendingShares;
using platform::ShareHost;
using test::modeOf;

namespace {

// The 64-bit type matters to the users of this value: 30 days are 2,592,000,000 ms, which no
// longer fits a 32-bit int.
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

// Creates the missing parent folders and replaces what the file held. A failed ASSERT here leaves
// only this helper; the calling test is marked failed but runs on.
void write(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Splits milliseconds into seconds and nanoseconds: 1,700,000,000,123 becomes 1,700,000,000 s and
// 123,000,000 ns. Access and modification time both get the value. For a link the time of the link
// itself is set, not that of its target.
void setModified(const QString &path, qint64 ms) {
    const struct timespec times[2] = {{time_t(ms / 1000), long(ms % 1000) * 1'000'000},
                                      {time_t(ms / 1000), long(ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The paths go into the JSON text unescaped, so they must not contain a quote or a backslash. Each
// file's shown name is the last part of its path.
QByteArray manifestOf(const QStringList &paths) {
    QByteArray files;
    for (const QString &p : paths) {
        if (!files.isEmpty()) files += ",";
        files += "{\"path\": \"" + p.toUtf8() + "\", \"name\": \"" + QFileInfo(p).fileName().toUtf8() + "\"}";
    }
    return "{\"id\": \"1\", \"files\": [" + files + "], \"stagedAt\": 1}";
}

QStringList pathsOf(const QVariantMap &batch) {
    QStringList paths;
    for (const QVariant &f : batch.value("files").toList()) paths << f.toMap().value("path").toString();
    return paths;
}

// A container and some files to share, in a temporary folder.
struct Container {
    // Declared first because both members below build their paths from it; it also goes last,
    // after the objects that use the folder.
    QTemporaryDir dir;
    PendingShares shares{dir.path() + "/Documents"};
    QString files = dir.path() + "/files";

    // Makes only the files folder and the pending folder. Tests that need the inbox or the
    // rejected folder create them by writing into them or with mkpath.
    Container() {
        QDir().mkpath(files);
        QDir().mkpath(shares.pendingDir());
    }
    QString file(const QString &name, const QByteArray &bytes = "x") {
        const QString path = files + "/" + name;
        write(path, bytes);
        return path;
    }
    // A time of 0 leaves the file with the time of writing. Tests that depend on the reading order
    // pass explicit times, because files written in quick succession may be too close to tell
    // apart.
    QString manifest(const QString &name, const QByteArray &bytes, qint64 modifiedMs = 0) {
        const QString path = shares.pendingDir() + "/" + name;
        write(path, bytes);
        if (modifiedMs) setModified(path, modifiedMs);
        return path;
    }
    // QDir::System adds what a plain file listing leaves out, such as a link whose target is gone.
    // Hidden names are not listed, and the result is sorted by name.
    QStringList pending() const { return QDir(shares.pendingDir()).entryList(QDir::Files | QDir::System); }
    QStringList rejected() const { return QDir(shares.rejectedDir()).entryList(QDir::Files | QDir::System); }
};

TEST(PendingShares, AManifestBecomesABatchOfTheRegularFilesItNames) {
    Container c;
    const QString jpg = c.file("a.jpg", "\xFF\xD8\xFF\xE0");
    const QString pdf = c.file("b.pdf", "%PDF-1.4\n");
    const QString unknown = c.file("notes.zzq", "%PDF-1.4\n");
    const QString dir = c.files + "/folder";
    QDir().mkpath(dir);
    const QString fifo = c.files + "/pipe";
    // Opening a pipe for reading normally waits for a writer, and there is none here. The type
    // therefore has to be found without a blocking open, or the test would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = c.files + "/link.jpg";
    // A link to a regular file is accepted, and it goes on under its own path instead of the
    // target's.
    ASSERT_TRUE(QFile::link(jpg, link));
    c.manifest("1.json", "{\"files\": ["
                         "{\"path\": \"" +
                             jpg.toUtf8() +
                             "\", \"name\": \"a.jpg\"},"
                             "{\"path\": \"" +
                             c.files.toUtf8() +
                             "/gone.txt\", \"name\": \"gone.txt\"},"
                             "{\"path\": \"" +
                             dir.toUtf8() +
                             "\", \"name\": \"folder\"},"
                             "{\"path\": \"" +
                             fifo.toUtf8() +
                             "\", \"name\": \"pipe\"},"
                             "{\"path\": \"files/a.jpg\", \"name\": \"relative\"},"
                             "{\"path\": \"" +
                             pdf.toUtf8() +
                             "\", \"name\": \"../../b.pdf\"},"
                             "{\"path\": \"" +
                             unknown.toUtf8() +
                             "\", \"name\": \"shown name.zzq\"},"
                             "{\"path\": \"" +
                             link.toUtf8() +
                             "\", \"name\": \"link.jpg\", \"extra\": 1}"
                             "]}");
    testing::internal::CaptureStderr();
    const std::vector<PendingShares::Batch> batches = c.shares.read();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(batches.size(), 1u);
    const QVariantList files = batches[0].batch.value("files").toList();
    // Eight entries go in. Five are kept, the folder counting as one, and three are left out: the
    // missing file, the pipe and the relative path.
    ASSERT_EQ(batches[0].fileCount, 5);
    ASSERT_EQ(files.size(), 5);
    EXPECT_EQ(files[0].toMap(), (QVariantMap{{"path", jpg}, {"name", "a.jpg"}}));
    // A folder goes on as it is: the app lists it.
    EXPECT_EQ(files[1].toMap(), (QVariantMap{{"path", dir}, {"name", "folder"}}));
    // A name that is not one plain component is replaced by the file's own.
    EXPECT_EQ(files[2].toMap(), (QVariantMap{{"path", pdf}, {"name", "b.pdf"}}));
    EXPECT_EQ(files[3].toMap(), (QVariantMap{{"path", unknown}, {"name", "shown name.zzq"}}));
    // The whole map is compared, so the manifest's "extra" key must not be passed on with the path
    // and name.
    EXPECT_EQ(files[4].toMap(), (QVariantMap{{"path", link}, {"name", "link.jpg"}}));
    // What is left out is named, with why, for the window to say.
    EXPECT_EQ(batches[0].leftOutCount, 3);
    EXPECT_EQ(batches[0].batch.value("leftOut").toList(),
              (QVariantList{QVariantMap{{"name", "gone.txt"}, {"kind", "missing"}},
                            QVariantMap{{"name", "pipe"}, {"kind", "other"}},
                            QVariantMap{{"name", "relative"}, {"kind", "other"}}}));
    // The log gives the full path and one wording for each of the three, while the list for the
    // window above gives only the name and a kind that tells missing from other.
    EXPECT_EQ(log, "[share_host] left out, not a regular file: " + c.files.toStdString() +
                       "/gone.txt\n"
                       "[share_host] left out, not a regular file: " +
                       fifo.toStdString() +
                       "\n"
                       "[share_host] left out, not a regular file: files/a.jpg\n");
    // Reading changes nothing on disk.
    EXPECT_EQ(c.pending(), QStringList{"1.json"});
}

TEST(PendingShares, MalformedManifestsAreMovedAsideWithOneLineEach) {
    struct Case {
        const char *file;
        QByteArray bytes;
        const char *reason;
    };
    Container c;
    const QString a = c.file("a.txt");
    const std::vector<Case> cases = {
        {"notjson.json", "{\"files\": [", "unterminated array"},
        {"array.json", "[]", "no \"files\" list"},
        {"nofiles.json", "{\"id\": \"1\"}", "no \"files\" list"},
        {"filesmap.json", "{\"files\": {\"path\": \"/a\"}}", "no \"files\" list"},
        {"noname.json", "{\"files\": [{\"path\": \"" + a.toUtf8() + "\"}]}", "a file without a \"path\" and \"name\""},
        {"numberpath.json", "{\"files\": [{\"path\": 1, \"name\": \"a\"}]}", "a file without a \"path\" and \"name\""},
        {"string.json", "{\"files\": [\"" + a.toUtf8() + "\"]}", "a file without a \"path\" and \"name\""},
        {"huge.json", "{\"files\": [], \"pad\": \"" + QByteArray(PendingShares::kMaxManifestBytes, 'x') + "\"}",
         "too large"},
    };
    // Each manifest gets a time one second after the last. Manifests are read oldest first, so the
    // log lines come in the order of the table and can be compared as one text.
    qint64 t = 1'700'000'000'000;
    for (const Case &k : cases) c.manifest(k.file, k.bytes, t += 1000);
    const QString good = c.manifest("good.json", manifestOf({a}), t += 1000);
    // The link points at a manifest that is good in itself, so it is moved aside for being a link
    // and not for what it says.
    ASSERT_TRUE(QFile::link(good, c.shares.pendingDir() + "/link.json"));
    setModified(c.shares.pendingDir() + "/link.json", t += 1000);

    testing::internal::CaptureStderr();
    const std::vector<PendingShares::Batch> batches = c.shares.read();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].manifestPath, good);
    std::string expected;
    for (const Case &k : cases)
        expected += std::string("[share_host] malformed manifest moved aside: ") + k.file + " (" + k.reason + ")\n";
    expected += "[share_host] malformed manifest moved aside: link.json (not a regular file)\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(c.pending(), QStringList{"good.json"});
    // The extra one is link.json, which is not in the table.
    EXPECT_EQ(c.rejected().size(), qsizetype(cases.size() + 1));
    EXPECT_EQ(modeOf(c.shares.rejectedDir()), 0700);
    // Never read again.
    testing::internal::CaptureStderr();
    // The good manifest is returned a second time, because reading does not use it up. Nothing is
    // logged, because the bad ones have left the pending folder.
    EXPECT_EQ(c.shares.read().size(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PendingShares, OldestFirstAndOnlyManifests) {
    Container c;
    const QString a = c.file("a"), b = c.file("b"), d = c.file("d");
    // The names and times disagree on purpose. By time the order is 200, 300, 100 and so d, a, b;
    // sorting by name would give b, d, a.
    c.manifest("300.json", manifestOf({a}), 1'700'000'003'000);
    c.manifest("100.json", manifestOf({b}), 1'700'000'005'000);
    c.manifest("200.json", manifestOf({d}), 1'700'000'001'000);
    c.manifest(".manifest-Ab12Cd", manifestOf({d}), 1'700'000'000'000); // being written
    c.manifest("notes.txt", "not a manifest", 1'700'000'000'000);
    const std::vector<PendingShares::Batch> batches = c.shares.read();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(pathsOf(batches[0].batch), QStringList{d});
    EXPECT_EQ(pathsOf(batches[1].batch), QStringList{a});
    EXPECT_EQ(pathsOf(batches[2].batch), QStringList{b});
    // The argument lists manifests to skip, so one of the three is left out although it is still
    // on disk.
    EXPECT_EQ(c.shares.read({batches[1].manifestPath}).size(), 2u);
}

TEST(PendingShares, StaleCopiesAndRejectedManifestsGoAfterAWeek) {
    Container c;
    // The current time is passed to removeStale, so the ages are exact and the test does not
    // depend on the clock. With a limit of a week, 8 days is too old and 6 is not.
    const qint64 now = 1'800'000'000'000;
    const QString inbox = c.shares.inboxDir();
    write(inbox + "/1-old.jpg", "old");
    setModified(inbox + "/1-old.jpg", now - 8 * kDayMs);
    write(inbox + "/2-recent.jpg", "recent");
    setModified(inbox + "/2-recent.jpg", now - 6 * kDayMs);
    const QString target = c.file("kept.txt");
    // The target is far older than the limit. It has to survive even so, since it lies outside the
    // inbox and only the link to it is stale.
    setModified(target, now - 30 * kDayMs);
    ASSERT_TRUE(QFile::link(target, inbox + "/3-link.txt"));
    setModified(inbox + "/3-link.txt", now - 8 * kDayMs);
    // A copy in a folder of its share, as zuvo-share makes them now.
    write(inbox + "/100/old.jpg", "old");
    setModified(inbox + "/100/old.jpg", now - 8 * kDayMs);
    // Set after the file has been written, because creating a file in a folder renews the folder's
    // own time.
    setModified(inbox + "/100", now - 8 * kDayMs);
    write(inbox + "/200/recent.jpg", "recent");
    setModified(inbox + "/200/recent.jpg", now - 6 * kDayMs);
    setModified(inbox + "/200", now - 6 * kDayMs);
    // One being filled: the folder's time is new, whatever its file's.
    write(inbox + "/300/filling.jpg", "filling");
    setModified(inbox + "/300/filling.jpg", now - 8 * kDayMs);
    setModified(inbox + "/300", now - kDayMs);
    // An empty folder with an old time goes as well, as the listing below shows.
    QDir().mkpath(inbox + "/folder");
    setModified(inbox + "/folder", now - 30 * kDayMs);
    write(c.shares.rejectedDir() + "/9.json", "{");
    setModified(c.shares.rejectedDir() + "/9.json", now - 8 * kDayMs);
    write(c.shares.rejectedDir() + "/10.json", "{");
    setModified(c.shares.rejectedDir() + "/10.json", now - kDayMs);

    // Five top-level entries disappear: 1-old.jpg, 3-link.txt, the folders 100 and folder, and
    // 9.json. The result is 4, so it is not simply the number of entries that vanish.
    EXPECT_EQ(c.shares.removeStale(now), 4);
    EXPECT_EQ(QDir(inbox).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{"2-recent.jpg", "200", "300"}));
    EXPECT_TRUE(QFileInfo::exists(inbox + "/200/recent.jpg"));
    EXPECT_TRUE(QFileInfo::exists(inbox + "/300/filling.jpg"));
    EXPECT_EQ(c.rejected(), QStringList{"10.json"});
    EXPECT_TRUE(QFileInfo::exists(target)); // a link goes, not what it points at
}

TEST(PendingShares, StagingFoldersThatAnOlderVersionMadeOpenBecomePrivateWhenTheHostStarts) {
    Container c;
    QDir().mkpath(c.shares.inboxDir());
    QDir().mkpath(c.shares.rejectedDir());
    const QString documents = c.dir.path() + "/Documents";
    // The modes are set with chmod, since what mkpath gives depends on the umask of the process
    // running the test.
    for (const QString &dir : {documents, c.shares.inboxDir(), c.shares.pendingDir(), c.shares.rejectedDir()})
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    QTemporaryDir runtime;
    ShareHost host(runtime.path() + "/zuvo.sock", c.shares);
    // No claim is made here, so start alone has to tighten folders that already exist, not only
    // new ones.
    host.start();
    for (const QString &dir : {documents, c.shares.inboxDir(), c.shares.pendingDir(), c.shares.rejectedDir()})
        EXPECT_EQ(modeOf(dir), 0700) << dir.toStdString();
}

// The places of the runtime folder, under one temporary folder.
struct RuntimePlaces {
    QTemporaryDir dir;
    // The candidate places for the runtime folder. They are only paths at first; each case creates
    // the ones it needs, so a folder that appears later was made by the code under test.
    QString xdg = dir.path() + "/xdg", session = dir.path() + "/session", cache = dir.path() + "/cache/zuvo/run-m",
            own = dir.path() + "/zuvo-uid";
    // Chooses the cache path handed over: the usual one, an empty string for no cache at all, or a
    // path too deep for a socket.
    enum class Cache { given, none, tooLong };
    // XDG_RUNTIME_DIR as given: none for unset, "$X" for the xdg folder here.
    platform::RuntimeFolderPlaces places(const char *xdgRuntimeDir, Cache withCache = Cache::given) const {
        // A null pointer becomes an empty string, which is how an unset variable reaches the code
        // under test.
        const QString given = QString::fromUtf8(xdgRuntimeDir);
        const QString cacheDir = withCache == Cache::none      ? QString()
                                 : withCache == Cache::tooLong ? longPath()
                                                               : cache;
        // The values fill the structure by position: the variable's folder, the session's, the
        // cache's and the one in /tmp. Reordering its fields would mix up the places without a
        // compile error.
        return {given == "$X" ? xdg : given, session, cacheDir, own};
    }
    // A folder whose socket's path would not fit its address.
    QString longPath() const { return dir.path() + "/" + QString(100, 'c'); }
    // mkdir's mode is cut by the umask, so chmod sets the exact one afterwards. With a umask of
    // 077 a folder meant to be 0755 would otherwise come out private and the refusal would not be
    // tested.
    static void makeFolder(const QString &path, mode_t mode) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }
};

TEST(RuntimeFolder, ThePrivateFolderOfTheUserIsUsedAndAnyOtherIsRefused) {
    using Place = QString RuntimePlaces::*;
    using Cache = RuntimePlaces::Cache;
    struct Case {
        const char *what;
        const char *xdgRuntimeDir; // none: unset; "$X": a folder made here
        Cache cache;
        // Sets up the places before the call. Each case gets its own RuntimePlaces, so this takes
        // the object as an argument and cannot bind to one earlier.
        std::function<void(const RuntimePlaces &)> prepare;
        Place used; // none: nullptr
        QStringList refused; // with $D for the temporary folder
    };
    // These are pointers to members, not paths. The table is built before any temporary folder
    // exists, and p.*place gives the real path once a case runs.
    const Place xdg = &RuntimePlaces::xdg, session = &RuntimePlaces::session, cache = &RuntimePlaces::cache,
                own = &RuntimePlaces::own;
    const auto folder = [](Place place, mode_t mode) {
        // The place and mode are captured by value, because the returned function is called long
        // after this one has ended.
        return [place, mode](const RuntimePlaces &p) { RuntimePlaces::makeFolder(p.*place, mode); };
    };
    const auto nothing = [](const RuntimePlaces &) {};
    const auto linkAt = [](Place place) {
        return [place](const RuntimePlaces &p) {
            // The target is a private folder of our own, so the refusal can only come from the
            // link and not from what it leads to.
            RuntimePlaces::makeFolder(p.dir.path() + "/elsewhere", 0700);
            ASSERT_TRUE(QDir().mkpath(QFileInfo(p.*place).absolutePath()));
            ASSERT_EQ(::symlink(QFile::encodeName(p.dir.path() + "/elsewhere").constData(),
                                QFile::encodeName(p.*place).constData()),
                      0);
        };
    };
    const auto fileAt = [](Place place) { return [place](const RuntimePlaces &p) { write(p.*place, "x"); }; };
    // The name of 100 characters, two slashes and zuvo.sock make 111 bytes before the temporary
    // folder's path is even added. A Unix socket address on Linux has room for 108.
    const QString tooLong = "$D/" + QString(100, 'c') + ": too long a path for a socket";
    const std::vector<Case> cases = {
        {"XDG_RUNTIME_DIR, private", "$X", Cache::given, folder(xdg, 0700), xdg, {}},
        {"unset: the session's folder when there", nullptr, Cache::given, folder(session, 0700), session, {}},
        {"unset and no session folder: a private one in the cache is made", nullptr, Cache::given, nothing, cache, {}},
        {"unset: the cache's folder found again", nullptr, Cache::given, folder(cache, 0700), cache, {}},
        {"unset: the cache's folder, made open by hand, is ours and made private",
         nullptr,
         Cache::given,
         folder(cache, 0755),
         cache,
         {}},
        {"unset: a link in the cache's place is passed over",
         nullptr,
         Cache::given,
         linkAt(cache),
         own,
         {"$D/cache/zuvo/run-m: is a symbolic link"}},
        {"unset: a file in the cache's place is passed over",
         nullptr,
         Cache::given,
         fileAt(cache),
         own,
         {"$D/cache/zuvo/run-m: is not a folder"}},
        {"unset: a cache folder too deep for a socket is passed over",
         nullptr,
         Cache::tooLong,
         nothing,
         own,
         {tooLong}},
        {"no cache: a private one in /tmp is made", nullptr, Cache::none, nothing, own, {}},
        {"no cache: our own /tmp folder found again", nullptr, Cache::none, folder(own, 0700), own, {}},
        {"no cache: a folder open to others is refused",
         nullptr,
         Cache::none,
         folder(own, 0755),
         nullptr,
         {"$D/zuvo-uid: group or others may enter it (mode 0755)"}},
        {"no cache: a folder open to its group is refused",
         nullptr,
         Cache::none,
         folder(own, 0770),
         nullptr,
         {"$D/zuvo-uid: group or others may enter it (mode 0770)"}},
        {"no cache: a link to a private folder is refused",
         nullptr,
         Cache::none,
         linkAt(own),
         nullptr,
         {"$D/zuvo-uid: is a symbolic link"}},
        {"no cache: a file in its place is refused",
         nullptr,
         Cache::none,
         fileAt(own),
         nullptr,
         {"$D/zuvo-uid: is not a folder"}},
        {"an open session folder is passed over",
         nullptr,
         Cache::given,
         folder(session, 0755),
         cache,
         {"$D/session: group or others may enter it (mode 0755)"}},
        {"an open XDG_RUNTIME_DIR is passed over",
         "$X",
         Cache::given,
         folder(xdg, 0711),
         cache,
         {"$D/xdg: group or others may enter it (mode 0711)"}},
        {"a missing XDG_RUNTIME_DIR is passed over",
         "$X",
         Cache::given,
         nothing,
         cache,
         {"$D/xdg: No such file or directory"}},
        {"a relative XDG_RUNTIME_DIR is passed over",
         "run",
         Cache::given,
         nothing,
         cache,
         {"run: is not an absolute path"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RuntimePlaces p;
        c.prepare(p);
        // Taken before the call, to tell folders the call makes from those the case prepared.
        // Links are tested separately because exists() looks at the target.
        std::vector<Place> missing;
        for (const Place place : {xdg, session, cache, own}) {
            if (!QFileInfo(p.*place).isSymLink() && !QFileInfo::exists(p.*place)) missing.push_back(place);
        }
        const platform::RuntimeFolder got = platform::runtimeFolder(p.places(c.xdgRuntimeDir, c.cache));
        // A null member pointer means that no place was good enough, and then the path must be
        // empty.
        EXPECT_EQ(got.path, c.used ? p.*c.used : QString());
        // Joining the lines checks their order as well as their text: the places are reported in
        // the order they were tried. $D is filled in now, since the temporary path was unknown
        // when the table was written.
        EXPECT_EQ(got.refused.join("\n"), c.refused.join("\n").replace("$D", p.dir.path()));
        if (c.used) {
            EXPECT_EQ(modeOf(got.path), 0700);
            EXPECT_EQ(got.socketPath(), got.path + "/zuvo.sock");
        }
        // Nothing but the folder used is made.
        for (const Place place : missing) {
            if (place == c.used) continue;
            EXPECT_FALSE(QFileInfo::exists(p.*place)) << (p.*place).toStdString();
        }
        // A path too long for a socket must be turned down before the folder is made, or an empty
        // folder would stay behind.
        EXPECT_FALSE(QFileInfo::exists(p.longPath()));
    }
    // The folders made on the way to the cache's are private too.
    RuntimePlaces p;
    // With no variable, no session folder and nothing prepared, the cache's folder is made
    // together with its parents.
    ASSERT_EQ(platform::runtimeFolder(p.places(nullptr)).path, p.cache);
    EXPECT_EQ(modeOf(p.dir.path() + "/cache/zuvo"), 0700);
}

// Another account that made a folder of ours first, as anybody can in /tmp: owned by nobody.
TEST(RuntimeFolder, AFolderAnotherAccountMadeFirstIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
    using Place = QString RuntimePlaces::*;
    using Cache = RuntimePlaces::Cache;
    struct Case {
        const char *what;
        const char *xdgRuntimeDir;
        Cache cache;
        // Places that are created and then given to the other account before the call.
        std::vector<Place> squatted;
        Place used;
        QStringList refused;
    };
    const Place xdg = &RuntimePlaces::xdg, cache = &RuntimePlaces::cache, own = &RuntimePlaces::own;
    // In the first case the /tmp folder is not in the list of refusals, because the cache's folder
    // is found good before it and the search stops there.
    const std::vector<Case> cases = {
        {"the /tmp folder: the cache's is used first", nullptr, Cache::given, {own}, cache, {}},
        {"XDG_RUNTIME_DIR and the /tmp folder",
         "$X",
         Cache::given,
         {xdg, own},
         cache,
         {"$D/xdg: is owned by another user"}},
        {"the cache's folder: /tmp's is used",
         nullptr,
         Cache::given,
         {cache},
         own,
         {"$D/cache/zuvo/run-m: is owned by another user"}},
        {"the /tmp folder with no cache: nothing is left",
         nullptr,
         Cache::none,
         {own},
         nullptr,
         {"$D/zuvo-uid: is owned by another user"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RuntimePlaces p;
        for (const Place place : c.squatted) {
            RuntimePlaces::makeFolder(p.*place, 0700);
            // 65534 is the usual id of nobody. The mode stays 0700, so the owner is the only thing
            // wrong with the folder.
            ASSERT_EQ(::chown(QFile::encodeName(p.*place).constData(), 65534, 65534), 0);
        }
        const platform::RuntimeFolder got = platform::runtimeFolder(p.places(c.xdgRuntimeDir, c.cache));
        EXPECT_EQ(got.path, c.used ? p.*c.used : QString());
        EXPECT_EQ(got.refused.join("\n"), c.refused.join("\n").replace("$D", p.dir.path()));
        for (const Place place : c.squatted) {
            struct stat st {};
            // lstat looks at the entry itself, so a folder replaced by a link would not pass for
            // the old one. Neither the owner nor the mode may have been changed.
            ASSERT_EQ(::lstat(QFile::encodeName(p.*place).constData(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u) << "a folder of another account is left as it was";
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

TEST(RuntimeFolder, WithNoSafeFolderZuvoSaysSoAndDoesNotStart) {
    // An empty socket path means that no runtime folder was found. The braces matter: written with
    // parentheses, this line could be parsed as the declaration of a function.
    ShareHost host{QString(), PendingShares(QString())};
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.claim(QString()), ShareHost::Claim::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[share_host] no private runtime folder for the socket and lock; set XDG_RUNTIME_DIR to a folder of "
              "your own with mode 0700\n");
}

// The app's intake joined to the host as the app joins them, with the host's folders temporary.
struct HostAndApp {
    // The host is built from the container and the runtime folder, so both must be declared before
    // it. On destruction the intake goes before the host, and the host before the folders its
    // files lie in.
    Container c;
    QTemporaryDir runtime;
    std::unique_ptr<ShareHost> host = std::make_unique<ShareHost>(runtime.path() + "/zuvo.sock", c.shares);
    ShareIntake intake;
    std::vector<std::vector<SharedFile>> batches;
    std::vector<std::vector<LeftOutItem>> leftOut;

    // The signals are connected as queued, so the vectors fill only when the event loop runs. A
    // test has to call settle or waitFor before it looks at them, even if the delivery itself has
    // already returned.
    HostAndApp() {
        QObject::connect(
            &intake, &ShareIntake::incoming, &intake,
            [this](const std::vector<SharedFile> &files) { batches.push_back(files); }, Qt::QueuedConnection);
        QObject::connect(
            &intake, &ShareIntake::leftOut, &intake,
            [this](const std::vector<LeftOutItem> &items) { leftOut.push_back(items); }, Qt::QueuedConnection);
    }
    // Does the same for the app's files as the free function does for a manifest's batch. The
    // tests name the struct in front to get this one.
    static std::vector<QString> pathsOf(const std::vector<SharedFile> &files) {
        std::vector<QString> paths;
        for (const SharedFile &f : files) paths.push_back(f.path);
        return paths;
    }
};

TEST(ShareHost, WaitingSharesAreDeliveredWhenTheIntakeStartsOnceOnly) {
    HostAndApp t;
    const QString a = t.c.file("a.jpg"), b = t.c.file("b.pdf"), d = t.c.file("d.txt");
    t.c.manifest("1.json", manifestOf({a, b}), 1'700'000'000'000);
    t.c.manifest("2.json", manifestOf({d}), 1'700'000'001'000);
    t.c.manifest("3.json", manifestOf({t.c.files + "/gone"}), 1'700'000'002'000);
    // The host starts before anything listens to it, so the three manifests must still be there
    // when the intake starts.
    t.host->start();
    t.intake.start(*t.host);
    test::waitFor([&] { return t.batches.size() == 2 && t.leftOut.size() == 1; }, std::chrono::seconds(5),
                  "the waiting shares");
    ASSERT_EQ(t.batches.size(), 2u);
    EXPECT_EQ(HostAndApp::pathsOf(t.batches[0]), (std::vector<QString>{a, b}));
    // The file holds just an x, so image/jpeg comes from the name and not from the content.
    EXPECT_EQ(t.batches[0][0].toOutbound().mimeType, std::optional<QString>("image/jpeg"));
    EXPECT_EQ(HostAndApp::pathsOf(t.batches[1]), (std::vector<QString>{d}));
    // The one with nothing left to send is delivered for the app to say so.
    EXPECT_EQ(t.leftOut, (std::vector<std::vector<LeftOutItem>>{{{"gone", LeftOutItem::Kind::missing}}}));
    // The manifest whose only file is gone is removed too. Left in place, it would be reported
    // again at each delivery.
    EXPECT_TRUE(t.c.pending().isEmpty());

    // Asks again with nothing staged. A batch that was remembered apart from its manifest would
    // show up here a second time.
    t.host->deliverPending();
    test::settle(); // deliveries are queued
    EXPECT_EQ(t.batches.size(), 2u);
}

TEST(ShareHost, SharesStagedWhileRunningArePushed) {
    HostAndApp t;
    t.host->start();
    t.intake.start(*t.host);
    const QString a = t.c.file("a.jpg");
    t.c.manifest("5.json", manifestOf({a}));
    // The intake is already running, so this call alone has to bring the new manifest to the app.
    t.host->deliverPending();
    test::settle(); // deliveries are queued
    ASSERT_EQ(t.batches.size(), 1u);
    EXPECT_EQ(HostAndApp::pathsOf(t.batches[0]), std::vector<QString>{a});
    EXPECT_TRUE(t.c.pending().isEmpty());
}

TEST(ShareHost, APushNobodyTakesIsLoggedAndWaitsAndLaterPushesStillArrive) {
    HostAndApp t;
    t.host->start();
    const QString a = t.c.file("a.jpg"), b = t.c.file("b.txt");
    t.c.manifest("5.json", manifestOf({a}));
    testing::internal::CaptureStderr();
    // With no taker the manifest stays on disk and the wait is logged. Removing it before somebody
    // has taken the batch would lose the share.
    t.host->deliverPending(); // the app has not started its intake yet
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[share_host] shares wait for the application\n");
    EXPECT_EQ(t.c.pending(), QStringList{"5.json"});
    // Starting the intake fetches what was waiting; there is no second deliverPending before the
    // check.
    t.intake.start(*t.host);
    test::settle(); // deliveries are queued
    ASSERT_EQ(t.batches.size(), 1u);
    EXPECT_EQ(HostAndApp::pathsOf(t.batches[0]), std::vector<QString>{a});
    EXPECT_TRUE(t.c.pending().isEmpty());

    // Goes through the same steps once more, to show that the failed push has not left the host in
    // a state that blocks later ones.
    t.c.manifest("6.json", manifestOf({b}));
    t.host->deliverPending();
    test::settle(); // deliveries are queued
    ASSERT_EQ(t.batches.size(), 2u);
    EXPECT_EQ(HostAndApp::pathsOf(t.batches[1]), std::vector<QString>{b});
    EXPECT_TRUE(t.c.pending().isEmpty());
}

TEST(ShareHost, ADeliveryAskedForDuringOneRunsAfterItAndDeliversEachShareOnce) {
    HostAndApp t;
    t.host->start();
    // Three manifests, each naming one file of its own, so batches and files can be counted
    // separately.
    for (int i = 0; i < 3; ++i) t.c.manifest(QString::number(i) + ".json", manifestOf({t.c.file(QString::number(i))}));
    int rounds = 0;
    // A receiver that stages one more share and asks again from inside the delivery.
    QObject::connect(
        t.host.get(), &ShareHost::sharesWaiting, t.host.get(),
        [&] {
            // Only the first round stages another share. Without this the receiver would ask for a
            // new delivery in each round and not come to an end.
            if (++rounds > 1) return;
            t.c.manifest("3.json", manifestOf({t.c.file("3")}));
            // Runs while the host is still delivering. The request must be remembered and served
            // afterwards: dropping it would leave 3.json waiting, and running it nested could
            // deliver the first three twice.
            t.host->deliverPending();
        },
        Qt::DirectConnection);
    // Starting the intake sets off the delivery that the receiver above interrupts, so that
    // receiver has to be connected before this.
    t.intake.start(*t.host);
    test::settle(); // deliveries are queued
    // One round for the three waiting shares and one for the share staged meanwhile. The totals
    // below are 3 + 1 = 4, and a share delivered twice would raise them.
    EXPECT_EQ(rounds, 2);
    size_t files = 0;
    for (const auto &b : t.batches) files += b.size();
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(t.batches.size(), 4u);
    EXPECT_TRUE(t.c.pending().isEmpty());
}

TEST(ShareHost, OnceTheIntakeIsDisposedOrGoneSharesWaitForTheNext) {
    HostAndApp t;
    t.host->start();
    {
        // This intake is destroyed while the host lives on, so the host must not go on handing
        // batches to it.
        ShareIntake gone;
        gone.start(*t.host);
    }
    t.intake.start(*t.host);
    // Disposed but not destroyed: the object still exists, yet it may no longer take shares. Both
    // manifests therefore stay in the pending folder.
    t.intake.dispose();
    t.c.manifest("7.json", manifestOf({t.c.file("a")}));
    t.c.manifest("8.json", manifestOf({t.c.file("b")}));
    t.host->deliverPending();
    test::settle(); // deliveries are queued
    EXPECT_TRUE(t.batches.empty());
    EXPECT_EQ(t.c.pending(), (QStringList{"7.json", "8.json"}));
}

// A second start, as main runs it: claim() in a thread of its own while this one serves.
ShareHost::Claim claimFromAnotherStart(const QString &socketPath, const QString &url, const QString &documents) {
    // Only this flag is read while the thread runs, so only it is atomic. The result is read after
    // join, which makes the thread's write visible.
    std::atomic<bool> done = false;
    ShareHost::Claim result = ShareHost::Claim::failed;
    std::thread second([&] {
        ShareHost other(socketPath, PendingShares(documents));
        // Gives up after 5 seconds, well within the 20 allowed below, so a missing answer ends as
        // a failed claim and the join does not hang.
        result = other.claim(url, std::chrono::seconds(5));
        done = true;
    });
    // The running host lives in this thread and answers through its event loop. Joining straight
    // away would block that loop, and the second start would wait in vain for its answer.
    test::waitFor([&] { return done.load(); }, std::chrono::seconds(20), "the second start's claim");
    second.join();
    return result;
}

TEST(ShareHost, ALaterStartHandsItsUrlOverAndTheRunningOneComesForward) {
    HostAndApp t;
    const QString socket = t.runtime.path() + "/zuvo.sock";
    // The claim comes first and must say primary, since only the holder of the lock may serve the
    // socket.
    ASSERT_EQ(t.host->claim(QString()), ShareHost::Claim::primary);
    t.host->start();
    int activated = 0;
    QStringList urls;
    t.host->setActivate([&] { ++activated; });
    QObject::connect(t.host.get(), &ShareHost::handedOver, [&](const QString &url) { urls << url; });
    t.intake.start(*t.host);

    // A start without a URL still counts: it brings the window forward and passes on an empty
    // string, which is the first entry expected below.
    EXPECT_EQ(claimFromAnotherStart(socket, QString(), t.c.dir.path()), ShareHost::Claim::handedOver);
    const QString a = t.c.file("a.jpg"), b = t.c.file("b.pdf");
    t.c.manifest("9.json", manifestOf({a, b}));
    // The manifest was staged just before, and deliverPending is not called here. The hand-over
    // itself must make the running host look for new shares.
    EXPECT_EQ(claimFromAnotherStart(socket, "zuvo://send", t.c.dir.path()), ShareHost::Claim::handedOver);
    test::waitFor([&] { return urls.size() == 2 && activated == 2 && t.batches.size() == 1; }, std::chrono::seconds(5),
                  "both hand-overs");

    EXPECT_EQ(urls, (QStringList{"", "zuvo://send"}));
    EXPECT_EQ(activated, 2);
    ASSERT_EQ(t.batches.size(), 1u);
    EXPECT_EQ(HostAndApp::pathsOf(t.batches[0]), (std::vector<QString>{a, b}));
    EXPECT_TRUE(t.c.pending().isEmpty());
}

// A socket file, bound and no longer served, as a killed instance leaves it.
void leaveDeadSocket(const QString &socket) {
    // Binding creates the socket file and closing the descriptor does not remove it. What stays is
    // a path that exists but refuses connections.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socket);
    // The terminating zero is not copied; it comes from the address having been zeroed. The path
    // must be shorter than sun_path, which a short temporary folder ensures.
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
}

// A lock file as a QLockFile writes it (pid, program, host), naming pid, and held by nobody.
void writeOldStyleLock(const QString &lockPath, qint64 pid) {
    QByteArray lock;
    {
        // A real QLockFile writes the sample, so its format is not repeated here. It deletes its
        // file when the block ends, which is why the content is read inside the block.
        QLockFile held(lockPath);
        ASSERT_TRUE(held.tryLock(0));
        QFile f(lockPath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        lock = f.readAll();
    }
    // Makes sure that the first line is the process id before it is replaced. If the layout were
    // different, the next step would silently damage another field.
    ASSERT_EQ(lock.left(lock.indexOf('\n')), QByteArray::number(QCoreApplication::applicationPid()));
    lock.replace(0, lock.indexOf('\n'), QByteArray::number(pid));
    // Written again after the QLockFile has gone: the file then names a process, but no process
    // holds a lock on it.
    write(lockPath, lock);
}

// Another process that holds the lock's flock as an instance does, until it ends.
std::unique_ptr<QProcess> holdLock(const QString &lockPath) {
    auto holder = std::make_unique<QProcess>();
    // exec replaces bash by sleep in the same process, with descriptor 9 still open. Killing that
    // one process then frees the lock; a separate child would have kept the descriptor and the
    // lock. The path is passed as $1, so blanks in it do no harm.
    holder->start("bash", {"-c", "exec 9<>\"$1\" && flock -x 9 && echo held && exec sleep 600", "holder", lockPath});
    // The word is printed only after flock has succeeded. Returning before it arrived would let a
    // test run on while the lock was still free.
    if (!holder->waitForStarted() || !holder->waitForReadyRead(10'000) || holder->readAll() != "held\n") return nullptr;
    return holder;
}

TEST(ShareHost, AnInstanceThatWasKilledLeavesNothingInTheWay) {
    struct Case {
        const char *what;
        std::function<void(const QString &lockPath)> leave;
    };
    const std::vector<Case> cases = {
        {"its holder was killed (SIGKILL) while holding the lock",
         [](const QString &lockPath) {
             const std::unique_ptr<QProcess> holder = holdLock(lockPath);
             ASSERT_TRUE(holder);
             // The process gets no chance to clean up. The kernel drops a flock when the last
             // descriptor for it closes, so the file stays but the lock is gone.
             holder->kill();
             ASSERT_TRUE(holder->waitForFinished());
         }},
        {"an older version's lock names a process that is gone",
         [](const QString &lockPath) {
             QProcess gone;
             gone.start("true");
             ASSERT_TRUE(gone.waitForStarted());
             // Read while the process still counts as running, because QProcess gives 0 once it
             // has seen the end.
             const qint64 deadPid = gone.processId();
             ASSERT_TRUE(gone.waitForFinished());
             writeOldStyleLock(lockPath, deadPid);
         }},
        // A later start in another pid namespace may get the killed one's pid: then the lock
        // names this very process, alive, with its program's name.
        {"an older version's lock names this process itself",
         [](const QString &lockPath) { writeOldStyleLock(lockPath, QCoreApplication::applicationPid()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir runtime, documents;
        const QString socket = runtime.path() + "/zuvo.sock";
        leaveDeadSocket(socket);
        c.leave(socket + ".lock");
        // Confirms the starting point: the socket file is there, but nobody answers on it.
        ASSERT_FALSE(ShareHost::handOver(socket, QString(), 1000));

        ShareHost host(socket, PendingShares(documents.path()));
        testing::internal::CaptureStderr();
        // Taken at once: no time to wait for anyone.
        const ShareHost::Claim claim = host.claim(QString(), std::chrono::milliseconds(0));
        // Taking over from a dead instance is normal and must not put anything in the log.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(claim, ShareHost::Claim::primary);
        // The old content is replaced as a whole by this process's id and a line end, so nothing
        // of the older format with its program and host lines is left.
        EXPECT_EQ(test::readFile(socket + ".lock"), QByteArray::number(QCoreApplication::applicationPid()) + "\n");
        EXPECT_EQ(modeOf(socket + ".lock"), 0600);
        // The host has only claimed and not started, and yet it answers. A claim is enough to
        // serve hand-overs.
        EXPECT_EQ(claimFromAnotherStart(socket, QString(), documents.path()), ShareHost::Claim::handedOver);
    }
}

TEST(ShareHost, ALiveHolderOfTheLockIsTheInstanceUntilItEnds) {
    QTemporaryDir runtime, documents;
    const QString socket = runtime.path() + "/zuvo.sock";
    // The lock is held but no socket is served, as with an instance that hangs.
    const std::unique_ptr<QProcess> holder = holdLock(socket + ".lock");
    ASSERT_TRUE(holder);
    {
        // It does not answer: the later start waits its time and gives up.
        ShareHost later(socket, PendingShares(documents.path()));
        testing::internal::CaptureStderr();
        // The wait is zero, so the claim gives up at once. A held lock must lead to failure and
        // not to a second primary.
        EXPECT_EQ(later.claim(QString(), std::chrono::milliseconds(0)), ShareHost::Claim::failed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[share_host] the running instance does not answer\n");
        EXPECT_FALSE(QFileInfo::exists(socket)) << "the running instance's socket is left alone";
    }
    holder->kill();
    ASSERT_TRUE(holder->waitForFinished());
    ShareHost next(socket, PendingShares(documents.path()));
    // The lock file still exists after the kill. Only the lock on it counts, so the next claim
    // succeeds without any waiting.
    EXPECT_EQ(next.claim(QString(), std::chrono::milliseconds(0)), ShareHost::Claim::primary);
    // And the lock is ours while the host lives, then free again.
    EXPECT_EQ(claimFromAnotherStart(socket, QString(), documents.path()), ShareHost::Claim::handedOver);
}

TEST(ShareHost, TheLockIsFreeOnceTheInstanceEnds) {
    QTemporaryDir runtime, documents;
    const QString socket = runtime.path() + "/zuvo.sock";
    {
        // The block ends this host before the next one is built, so its destructor has to give
        // back both the lock and the socket path.
        ShareHost first(socket, PendingShares(documents.path()));
        ASSERT_EQ(first.claim(QString()), ShareHost::Claim::primary);
    }
    ShareHost second(socket, PendingShares(documents.path()));
    // A wait of zero leaves no room for a late release: the lock must already be free.
    EXPECT_EQ(second.claim(QString(), std::chrono::milliseconds(0)), ShareHost::Claim::primary);
}

TEST(ShareHost, ALockThatIsNoFileOfOursIsRefused) {
    struct Case {
        const char *what;
        std::function<void(const QString &lockPath, const QString &dir)> prepare;
        // The first two reasons are the system's own texts for a failed open (ELOOP and EISDIR). A
        // pipe can be opened, so it needs a check of its type and has a text of its own.
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a link",
         [](const QString &lockPath, const QString &dir) {
             // The link's target is an ordinary empty file. Following the link would therefore
             // have worked, and the lock would have ended up on a file elsewhere.
             write(dir + "/elsewhere", "");
             ASSERT_TRUE(QFile::link(dir + "/elsewhere", lockPath));
         },
         "Too many levels of symbolic links"},
        {"a folder", [](const QString &lockPath, const QString &) { ASSERT_TRUE(QDir().mkpath(lockPath)); },
         "Is a directory"},
        {"a pipe",
         [](const QString &lockPath, const QString &) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(lockPath).constData(), 0600), 0);
         },
         "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir runtime, documents;
        const QString socket = runtime.path() + "/zuvo.sock";
        c.prepare(socket + ".lock", runtime.path());
        ShareHost host(socket, PendingShares(documents.path()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(host.claim(QString(), std::chrono::milliseconds(0)), ShareHost::Claim::failed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[share_host] cannot take " + socket.toStdString() + ".lock: " + c.why + "\n");
        // The lock is settled before the socket is made, so a refused claim leaves no socket file
        // behind.
        EXPECT_FALSE(QFileInfo::exists(socket));
    }
}

// zuvo and zuvo-share find the same folder from the same environment, and one that another
// account made first stops neither (see zuvo_share_test for zuvo-share's side).
TEST(ShareHost, ARuntimeFolderAnotherAccountMadeFirstStillLetsZuvoStartAndHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
    const QString session = "/run/user/" + QString::number(::geteuid());
    // An existing session folder would be taken before the cache's, and the path expected below
    // would be wrong.
    if (QFileInfo::exists(session)) GTEST_SKIP() << session.toStdString() << " exists here";
    QTemporaryDir home, documents;
    const QString squatted = home.path() + "/squatted";
    ASSERT_EQ(::mkdir(QFile::encodeName(squatted).constData(), 0700), 0);
    // Mode 0700 with another owner, so the refusal rests on the owner alone.
    ASSERT_EQ(::chown(QFile::encodeName(squatted).constData(), 65534, 65534), 0);
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR"), oldCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(squatted));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + "/cache"));
    testing::internal::CaptureStderr();
    // The places are read from the environment during this call, so the changed variables are
    // needed only around it and are put back before the checks.
    const QString socket = ShareHost::defaultSocketPath();
    const std::string log = testing::internal::GetCapturedStderr();
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    qputenv("XDG_CACHE_HOME", oldCache);
    if (oldCache.isEmpty()) qunsetenv("XDG_CACHE_HOME");

    // The folder's name ends in a word for the machine, which is asked for here because it differs
    // from one computer to the next.
    const QString expected = home.path() + "/cache/zuvo/run-" + platform::RuntimeFolderPlaces::machineWord();
    EXPECT_EQ(socket, expected + "/zuvo.sock");
    EXPECT_EQ(log, "[share_host] runtime folder not used: " + squatted.toStdString() + ": is owned by another user\n");
    EXPECT_EQ(modeOf(expected), 0700);
    ShareHost host(socket, PendingShares(documents.path()));
    ASSERT_EQ(host.claim(QString(), std::chrono::milliseconds(0)), ShareHost::Claim::primary);
    // The second start is given the same path and must reach the host, so the fallback folder
    // serves for the hand-over as well as for the lock.
    EXPECT_EQ(claimFromAnotherStart(socket, "zuvo://send", documents.path()), ShareHost::Claim::handedOver);
}

TEST(ShareHost, ARequestWithoutAnEndIsDroppedAndOthersAreStillServed) {
    QTemporaryDir runtime, documents;
    const QString socket = runtime.path() + "/zuvo.sock";
    ShareHost host(socket, PendingShares(documents.path()));
    ASSERT_EQ(host.claim(QString()), ShareHost::Claim::primary);
    QStringList urls;
    QObject::connect(&host, &ShareHost::handedOver, [&](const QString &url) { urls << url; });
    // A bare socket is used because ShareHost's own client side would send a well-formed request.
    QLocalSocket flood;
    flood.connectToServer(socket);
    ASSERT_TRUE(flood.waitForConnected(2000));
    // Ten bytes over the limit and no end of request. The host must stop collecting by size, or
    // one client could make it buffer without bound.
    flood.write(QByteArray(ShareHost::kMaxRequestBytes + 10, 'z'));
    ASSERT_TRUE(flood.waitForBytesWritten(2000));
    // The host runs in this same thread, so its reading and closing happen only while waitFor lets
    // events through.
    test::waitFor([&] { return flood.state() == QLocalSocket::UnconnectedState; }, std::chrono::seconds(5),
                  "the oversized request's connection to close");
    EXPECT_EQ(flood.state(), QLocalSocket::UnconnectedState);
    EXPECT_EQ(claimFromAnotherStart(socket, "zuvo://send", documents.path()), ShareHost::Claim::handedOver);
    // Only the good request is reported; the oversized one must not come out as a URL, not even
    // cut short.
    EXPECT_EQ(urls, QStringList{"zuvo://send"});
}

} // namespace
