// zuvo-share as the file manager runs it: the real program over temporary folders, with a
// stand-in for a running zuvo (a listener on its socket that records the URLs it is handed)
// or for zuvo itself (a script that records how it was started).
#include "app/platform/private_folder.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using zuvo::test::modeOf;

namespace {

// What one run of zuvo-share left: its exit code and its standard error.
struct Result {
    int exitCode = -1;
    QString log;
};

// A user's folders, the current folder, and the stand-ins for zuvo.
class Sandbox {
public:
    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below are built from it.
    QTemporaryDir root;
    QString work = root.path() + "/work";
    QString runtime = root.path() + "/runtime";
    QString container = root.path() + "/data/ZuvoShare";
    QString documents = container + "/Documents";
    QString pending = documents + "/pending";
    QString inbox = documents + "/inbox";
    QString socket = runtime + "/zuvo.sock";
    QString runtimeVariable = runtime; // XDG_RUNTIME_DIR as zuvo-share is given it
    QString appLog = root.path() + "/app-started";
    QString fakeApp = root.path() + "/fake-zuvo";
    QString appUp = root.path() + "/app-up"; // made once the stand-in instance answers
    QString appProgram = fakeApp;
    QStringList urls; // handed to the running instance
    // Null while no zuvo runs.
    std::unique_ptr<QLocalServer> instance;
    // Makes share() call runInstance() as soon as the started script has written its log.
    bool comesUpWhenStarted = false; // the started stand-in begins to answer

    Sandbox() {
        QDir().mkpath(work);
        QDir().mkpath(runtime);
        // mkpath follows the umask, so the mode is set to 0700 here whatever the umask is.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Like zuvo, it runs on until its instance is up (here: until the test says so).
        write(fakeApp, "#!/bin/sh\necho \"$@\" >> '" + appLog.toUtf8() +
                           "'\n"
                           "i=0; while [ ! -e '" +
                           appUp.toUtf8() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");
        // write() makes a plain file, which cannot be run without this. The script gives up after
        // 400 rounds of 0.05 s, so it ends after about 20 s even when appUp is never made.
        QFile::setPermissions(fakeApp, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Creates missing parent folders and replaces an existing file. A failed ASSERT leaves just
    // this function: the failure is recorded and the caller goes on.
    static void write(const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Returns the absolute path. share() runs the program in the work folder, so a test can also
    // pass the bare name.
    QString file(const QString &name, const QByteArray &bytes = "bytes") {
        write(work + "/" + name, bytes);
        return work + "/" + name;
    }

    // A zuvo that runs: it answers "ok" to each line.
    void runInstance() {
        // A socket file left by a crash would make listen() fail.
        QLocalServer::removeServer(socket);
        instance = std::make_unique<QLocalServer>();
        ASSERT_TRUE(instance->listen(socket));
        QObject::connect(instance.get(), &QLocalServer::newConnection, [this] {
            QLocalSocket *s = instance->nextPendingConnection();
            QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
                // One signal can bring several lines or part of one, so whole lines are taken
                // until none is left.
                while (s->canReadLine()) {
                    // chopped(1) removes the line break.
                    urls << QString::fromUtf8(s->readLine()).chopped(1);
                    s->write("ok\n");
                }
            });
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        });
    }

    // Runs the real program to its end. The input is what it finds on its standard input, which
    // matters when an item is "-".
    Result share(const QStringList &args, const QByteArray &input = {}) {
        QProcess p;
        // The system's variables are kept and the folder ones replaced, so that the program works
        // inside the temporary root.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", root.path());
        env.insert("XDG_DATA_HOME", root.path() + "/data");
        env.insert("XDG_RUNTIME_DIR", runtimeVariable);
        env.insert("XDG_CACHE_HOME", root.path() + "/cache");
        env.insert("ZUVO_APP", appProgram);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work);
        p.start(ZUVO_SHARE_PROGRAM, args);
        EXPECT_TRUE(p.waitForStarted(10'000));
        p.write(input);
        // Ends the input once the bytes are written; a program that reads "-" would otherwise wait
        // for more.
        p.closeWriteChannel();
        // The loop keeps running: the stand-in instance answers on it.
        zuvo::test::waitFor(
            [&] {
                // The log shows that the script has started. The null check brings the instance up
                // just once, and appUp is made after it listens, so the script does not end before
                // there is somebody to answer.
                if (comesUpWhenStarted && !instance && QFileInfo::exists(appLog)) {
                    runInstance();
                    write(appUp, "");
                }
                return p.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(20), "zuvo-share to end");
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    }

    // A missing folder gives an empty list, so tests can call this when nothing was staged.
    QStringList manifests() const { return QDir(pending).entryList({"*.json"}, QDir::Files); }
    // Every file and folder under the inbox, relative to it.
    QStringList inboxEntries() const {
        QStringList entries;
        // Hidden and system entries are included, so a leftover temporary file or a broken link
        // would show too.
        QDirIterator it(inbox, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) entries << QDir(inbox).relativeFilePath(it.next());
        // A folder sorts before what it holds. With one streamed item, entry 0 is therefore its
        // folder and entry 1 the file in it.
        entries.sort();
        return entries;
    }
    QJsonObject manifest(const QString &name) const {
        QFile f(pending + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // Text that is not a JSON object gives an empty object, and the checks on its values then
        // fail.
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // (path, name) of each file of the one manifest.
    std::vector<std::pair<QString, QString>> staged() const {
        std::vector<std::pair<QString, QString>> files;
        const QStringList names = manifests();
        EXPECT_EQ(names.size(), 1);
        // ASSERT cannot be used in a function that returns a value, so a wrong count is reported
        // above and ends here with an empty list.
        if (names.size() != 1) return files;
        for (const QJsonValue &f : manifest(names[0]).value("files").toArray())
            files.emplace_back(f.toObject().value("path").toString(), f.toObject().value("name").toString());
        return files;
    }
    // Every file outside the container and the stand-ins' own.
    QStringList filesOutsideContainer() const {
        QStringList files;
        QDirIterator it(root.path(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            // Files of the test itself, such as the fake program, are still listed. A test
            // therefore compares the list from before a run with the one after it.
            if (!f.startsWith(documents + "/") && !f.startsWith(runtime + "/") && f != appLog) files << f;
        }
        files.sort();
        return files;
    }
    QString waitForAppLog() const {
        QByteArray text;
        const bool written = zuvo::test::waitFor(
            [&] {
                QFile f(appLog);
                text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                // The script may have created the log without having written to it yet, so the
                // line break is the sign that the line is complete.
                return text.endsWith('\n');
            },
            std::chrono::seconds(10), "the stand-in's log");
        // An empty result means that the log did not come in time.
        return written ? QString::fromUtf8(text) : QString();
    }
};

using Files = std::vector<std::pair<QString, QString>>;

TEST(ZuvoShare, FilesByPathOrUriAreListedAsTheyAreAndTheAppIsWokenOnce) {
    Sandbox s;
    s.runInstance();
    const QString a = s.file("a.jpg"), b = s.file("b.pdf"), c = s.file("c d.txt");
    // Makes sub/../b.pdf a path that also works when it is followed folder by folder.
    QDir().mkpath(s.work + "/sub");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Four ways to name a file: relative, absolute, as a file URI with an escaped space, and
    // through a parent folder.
    const Result r = s.share({"a.jpg", b, "file://" + s.work + "/c%20d.txt", "sub/../b.pdf"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.log, "[ZuvoShare] provider types: [\"public.file-url\"]\n"
                     "[ZuvoShare] provider types: [\"public.file-url\"]\n"
                     "[ZuvoShare] provider types: [\"public.file-url\"]\n"
                     "[ZuvoShare] provider types: [\"public.file-url\"]\n"
                     "[ZuvoShare] resolved 4 file URL(s)\n");
    // The order of the arguments is kept, and a file named twice is listed twice.
    EXPECT_EQ(s.staged(), (Files{{a, "a.jpg"}, {b, "b.pdf"}, {c, "c d.txt"}, {b, "b.pdf"}}));
    const QString name = s.manifests().value(0);
    const QJsonObject m = s.manifest(name);
    EXPECT_EQ(m.value("id").toString() + ".json", name);
    // The id is a time in milliseconds, so it cannot lie before the moment taken ahead of the run.
    EXPECT_GE(m.value("id").toString().toLongLong(), before);
    EXPECT_GE(qint64(m.value("stagedAt").toDouble()), m.value("id").toString().toLongLong());
    // Files given by path are listed where they are and not copied.
    EXPECT_TRUE(s.inboxEntries().isEmpty());
    // One wake-up for four files.
    EXPECT_EQ(s.urls, QStringList{"zuvo://send"});
    EXPECT_FALSE(QFileInfo::exists(s.appLog));
}

TEST(ZuvoShare, StandardInputArrivesUnderItsOwnNameInAFolderOfItsShare) {
    Sandbox s;
    s.runInstance();
    // 300,003 bytes do not fit into one pipe buffer, so the program has to read on until the end
    // of the input.
    const QByteArray bytes = QByteArray(300'000, 'q') + "end";
    const Result r = s.share({"--name", "photo 1.jpg", "-"}, bytes);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.log, "[ZuvoShare] provider types: [\"public.data\"]\n[ZuvoShare] resolved 1 file URL(s)\n");
    const QStringList inbox = s.inboxEntries();
    ASSERT_EQ(inbox.size(), 2);
    // Thirteen digits are a time in milliseconds since 1970. The folder keeps apart two shares
    // that use the same file name.
    EXPECT_TRUE(QRegularExpression("^\\d{13}$").match(inbox[0]).hasMatch()) << inbox[0].toStdString();
    EXPECT_EQ(inbox[1], inbox[0] + "/photo 1.jpg");
    QFile copy(s.inbox + "/" + inbox[1]);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), bytes);
    // The name the app sends under, and so the name the other device sees.
    EXPECT_EQ(s.staged(), (Files{{s.inbox + "/" + inbox[1], "photo 1.jpg"}}));
    EXPECT_EQ(s.urls, QStringList{"zuvo://send"});
}

TEST(ZuvoShare, WhatItStagesOnlyItsUserCanReadEvenInFoldersAnOlderVersionMadeOpen) {
    Sandbox s;
    s.runInstance();
    for (const QString &dir : {s.container, s.documents, s.inbox, s.pending}) {
        QDir().mkpath(dir);
        // chmod ignores the umask, so the folders really start out open at 0755.
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    }
    s.file("a.jpg");
    // The program inherits this umask. What it creates with default modes would be readable by
    // others, so the modes expected below have to be set by the program.
    const mode_t before = ::umask(022); // the common one: new files 0644, folders 0755
    const Result r = s.share({"--name", "n.txt", "-", "a.jpg"}, "streamed");
    ::umask(before);
    // Checked after the umask is restored, because a failed ASSERT leaves the test and the later
    // tests would run with the changed one.
    ASSERT_EQ(r.exitCode, 0) << r.log.toStdString();
    const QStringList inbox = s.inboxEntries();
    ASSERT_EQ(inbox.size(), 2);
    const QStringList manifests = s.manifests();
    ASSERT_EQ(manifests.size(), 1);
    struct Expected {
        QString path;
        int mode;
    };
    // The folders that existed before must be tightened as well. The shared a.jpg is not listed,
    // as it stays where the user had it.
    const std::vector<Expected> expected = {
        {s.container, 0700},
        {s.documents, 0700},
        {s.inbox, 0700},
        {s.pending, 0700},
        {s.inbox + "/" + inbox[0], 0700},
        {s.inbox + "/" + inbox[1], 0600},
        {s.pending + "/" + manifests[0], 0600},
    };
    for (const Expected &e : expected) EXPECT_EQ(modeOf(e.path), e.mode) << e.path.toStdString();
}

TEST(ZuvoShare, ItemsThatFailAreLeftOutAndWithNoneLeftNothingIsWrittenOrOpened) {
    struct Case {
        const char *what;
        QStringList args;
        QByteArray input;
        // The whole log, with $W for the sandbox's work folder, whose path is not known before the
        // run.
        QString log;
    };
    // A missing file is tried in two ways, and each failure has its own line. A relative name
    // appears there as a full file URL.
    const std::vector<Case> cases = {
        {"a name that climbs out of the inbox",
         {"--name", "../x", "-"},
         "data",
         "[ZuvoShare] provider types: [\"public.data\"]\n"
         "[ZuvoShare] loadAsFileRepresentation[public.data] err: not a plain file name: \"../x\"\n"
         "[ZuvoShare] resolved 0 file URL(s)\n"},
        {"a name with a folder",
         {"--name=a/b", "-"},
         "data",
         "[ZuvoShare] provider types: [\"public.data\"]\n"
         "[ZuvoShare] loadAsFileRepresentation[public.data] err: not a plain file name: \"a/b\"\n"
         "[ZuvoShare] resolved 0 file URL(s)\n"},
        {"standard input without a name",
         {"-"},
         "data",
         "[ZuvoShare] provider types: [\"public.data\"]\n"
         "[ZuvoShare] loadAsFileRepresentation[public.data] err: not a plain file name: \"\"\n"
         "[ZuvoShare] resolved 0 file URL(s)\n"},
        {"two files that are not there",
         {"gone.jpg", "/nowhere/x.pdf"},
         "",
         "[ZuvoShare] provider types: [\"public.file-url\"]\n"
         "[ZuvoShare] loadAsURL[public.file-url] err: no such file: file://$W/gone.jpg\n"
         "[ZuvoShare] loadAsFileRepresentation[public.file-url] err: no such file: file://$W/gone.jpg\n"
         "[ZuvoShare] provider types: [\"public.file-url\"]\n"
         "[ZuvoShare] loadAsURL[public.file-url] err: no such file: file:///nowhere/x.pdf\n"
         "[ZuvoShare] loadAsFileRepresentation[public.file-url] err: no such file: file:///nowhere/x.pdf\n"
         "[ZuvoShare] resolved 0 file URL(s)\n"},
        // Taken unchanged, but its path names no file of this machine: never staged as one.
        {"a web link alone",
         {"https://example.com/etc/passwd"},
         "",
         "[ZuvoShare] provider types: [\"public.url\"]\n"
         "[ZuvoShare] resolved 1 file URL(s)\n"
         "[ZuvoShare] not a local file, left out: https://example.com/etc/passwd\n"
         "[ZuvoShare] nothing to stage\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox for each case, so that nothing staged by one can hide in the next.
        Sandbox s;
        s.runInstance();
        // Taken after the set-up, so the fake program is in both lists and a file written by the
        // run is the difference.
        const QStringList outside = s.filesOutsideContainer();
        const Result r = s.share(c.args, c.input);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.log, QString(c.log).replace("$W", s.work));
        EXPECT_TRUE(s.manifests().isEmpty());
        EXPECT_TRUE(s.inboxEntries().isEmpty());
        // An instance is running here, so an empty list means that it was not called.
        EXPECT_TRUE(s.urls.isEmpty());
        EXPECT_EQ(s.filesOutsideContainer(), outside);
    }
}

TEST(ZuvoShare, AWebLinkBesideAFileLeavesOnlyTheFile) {
    Sandbox s;
    s.runInstance();
    const QString a = s.file("a.jpg");
    const Result r = s.share({"https://example.com/a.jpg", "a.jpg"});
    // One usable item is enough for success.
    EXPECT_EQ(r.exitCode, 0);
    // The link counts as resolved and is dropped in the step after that, so the log says 2 while
    // the manifest holds one file.
    EXPECT_TRUE(r.log.contains("[ZuvoShare] resolved 2 file URL(s)\n"
                               "[ZuvoShare] not a local file, left out: https://example.com/a.jpg\n"));
    EXPECT_EQ(s.staged(), (Files{{a, "a.jpg"}}));
    EXPECT_EQ(s.urls, QStringList{"zuvo://send"});
}

// A socket that a crashed zuvo left behind: nobody listens on it.
void leaveCrashedSocket(const QString &socketPath) {
    // bind() creates the socket file and closing the descriptor does not remove it. The path
    // exists afterwards, but a connection to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    // The path must be shorter than sun_path. The structure was zeroed, so the text is terminated
    // without copying a zero byte.
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(ZuvoShare, WithNoZuvoRunningItStartsOneAndEndsOnceThatOneTakesTheUrl) {
    // A missing socket and a dead one must both count as no zuvo running.
    for (const bool crashedBefore : {false, true}) {
        SCOPED_TRACE(crashedBefore ? "a socket left by a crash" : "no socket");
        Sandbox s;
        if (crashedBefore) leaveCrashedSocket(s.socket);
        s.comesUpWhenStarted = true;
        s.file("a.jpg");
        const Result r = s.share({"a.jpg"});
        EXPECT_EQ(r.exitCode, 0) << r.log.toStdString();
        // The script records its arguments, so this is the URL on the command line of the started
        // program.
        EXPECT_EQ(s.waitForAppLog(), "zuvo://send\n");
        // The URL is also handed over the socket, once, after the new instance listens.
        EXPECT_EQ(s.urls, QStringList{"zuvo://send"});
        // The manifest stays in place for the zuvo that was started.
        EXPECT_EQ(s.manifests().size(), 1);
    }
}

TEST(ZuvoShare, WhenNoZuvoTakesTheShareItSaysSoExitsThreeAndLeavesNothingPending) {
    struct Case {
        const char *what;
        QString app; // $A: a program that ends without answering, $M: one that is missing
        bool crashedBefore;
        QString log; // after the lines of the items
    };
    const std::vector<Case> cases = {
        {"the program is missing", "$M", false, "[ZuvoShare] cannot start zuvo: $M: No such file or directory\n"},
        {"the program is missing, a crash left its socket", "$M", true,
         "[ZuvoShare] cannot start zuvo: $M: No such file or directory\n"},
        {"none is named", "", false, "[ZuvoShare] cannot start zuvo: not found\n"},
        {"the started one ends at once", "$A", false,
         "[ZuvoShare] zuvo ended with exit code 1 without taking the share\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox s;
        const QString ends = s.root.path() + "/ends-at-once", missing = s.root.path() + "/no-such-zuvo";
        // The exit code 1 comes back in the expected log of the last case.
        Sandbox::write(ends, "#!/bin/sh\nexit 1\n");
        QFile::setPermissions(ends, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // An empty app stays empty, so ZUVO_APP is set but names no program.
        s.appProgram = QString(c.app).replace("$A", ends).replace("$M", missing);
        if (c.crashedBefore) leaveCrashedSocket(s.socket);
        s.file("a.jpg");
        // One item is listed by its path and one is copied to the inbox, so withdrawing the share
        // has both a manifest and a copy to remove.
        const Result r = s.share({"a.jpg", "--name", "n.txt", "-"}, "streamed");
        // Differs from 1, where no item could be staged, and from 2, where no item was given.
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.log, "[ZuvoShare] provider types: [\"public.file-url\"]\n"
                         "[ZuvoShare] provider types: [\"public.data\"]\n"
                         "[ZuvoShare] resolved 2 file URL(s)\n" +
                             QString(c.log).replace("$M", missing) +
                             "[ZuvoShare] not sent: no zuvo took the share, so it was withdrawn\n");
        // A later start finds nothing to open a send screen for.
        EXPECT_TRUE(s.manifests().isEmpty());
        EXPECT_TRUE(s.inboxEntries().isEmpty());
    }
}

// As zuvo finds its folder when the runtime folder is another account's (see share_host_test):
// in the user's cache, where zuvo-share finds it too.
TEST(ZuvoShare, ARuntimeFolderAnotherAccountMadeFirstStillLeadsToTheRunningApp) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
    // Where this session folder exists the test is skipped, as it expects the cache folder to be
    // the place chosen.
    const QString session = "/run/user/" + QString::number(::geteuid());
    if (QFileInfo::exists(session)) GTEST_SKIP() << session.toStdString() << " exists here";
    Sandbox s;
    // Any account other than the one running the test would do.
    ASSERT_EQ(::chown(QFile::encodeName(s.runtime).constData(), 65534, 65534), 0);
    // Lies under the XDG_CACHE_HOME that share() sets; the last part must be built as the program
    // builds it, or the two would not meet.
    const QString folder = s.root.path() + "/cache/zuvo/run-" + zuvo::platform::RuntimeFolderPlaces::machineWord();
    // An empty string means success; otherwise the text says what went wrong.
    ASSERT_EQ(zuvo::platform::makePrivateFolder(folder), QString());
    // Changed before runInstance(), which listens on whatever path is set here.
    s.socket = folder + "/zuvo.sock";
    s.runInstance();
    s.file("a.jpg");
    const Result r = s.share({"a.jpg"});
    EXPECT_EQ(r.exitCode, 0) << r.log.toStdString();
    // The log names the folder that was passed over and the reason, and the share still succeeds.
    EXPECT_EQ(r.log, "[ZuvoShare] provider types: [\"public.file-url\"]\n"
                     "[ZuvoShare] resolved 1 file URL(s)\n"
                     "[ZuvoShare] runtime folder not used: " +
                         s.runtime + ": is owned by another user\n");
    EXPECT_EQ(s.urls, QStringList{"zuvo://send"});
    EXPECT_FALSE(QFileInfo::exists(s.appLog)) << "no other zuvo was started";
}

TEST(ZuvoShare, SharesOfTheSameMillisecondReplaceNothing) {
    Sandbox s;
    s.runInstance();
    // Every id and copy name of the next moments is taken already.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Takes the names from now to now + 599. A run that begins within that time must move on to
    // now + 600, and one that begins later uses its own time, so the checks below ask for at least
    // now + 600.
    for (qint64 ms = now; ms < now + 600; ++ms) {
        Sandbox::write(s.pending + "/" + QString::number(ms) + ".json", "earlier");
        Sandbox::write(s.inbox + "/" + QString::number(ms) + "/n.txt", "earlier");
    }
    const Result r = s.share({"--name", "n.txt", "-"}, "later");
    ASSERT_EQ(r.exitCode, 0) << r.log.toStdString();
    QStringList later;
    for (const QString &m : s.manifests()) {
        QFile f(s.pending + "/" + m);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The new manifest is told from the 600 others by its content, which also shows that they
        // were not overwritten.
        if (f.readAll() != "earlier") later << m;
    }
    ASSERT_EQ(later.size(), 1);
    // chopped(5) removes ".json" and leaves the id.
    EXPECT_GE(later[0].chopped(5).toLongLong(), now + 600);
    // The 600 made above and the new one.
    EXPECT_EQ(s.manifests().size(), 601);
    QStringList copies;
    for (const QString &entry : s.inboxEntries()) {
        QFile f(s.inbox + "/" + entry);
        // The entries include the folders, which cannot be opened as files and are passed over
        // here.
        if (f.open(QIODevice::ReadOnly) && f.readAll() == "later") copies << entry;
    }
    ASSERT_EQ(copies.size(), 1);
    // The first part of the path is the folder named after the millisecond.
    EXPECT_GE(copies[0].section('/', 0, 0).toLongLong(), now + 600);
    const QJsonObject staged = s.manifest(later[0]).value("files").toArray().at(0).toObject();
    // The manifest must point to the new copy and not to an earlier n.txt.
    EXPECT_EQ(staged.value("path").toString(), s.inbox + "/" + copies[0]);
    EXPECT_EQ(staged.value("name").toString(), "n.txt");
}

TEST(ZuvoShare, NoItemsIsAUsageError) {
    Sandbox s;
    // With an instance running, the empty URL list below shows that the program chose not to call
    // it.
    s.runInstance();
    const Result r = s.share({});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(s.urls.isEmpty());
}

} // namespace
