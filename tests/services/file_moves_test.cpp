/*
 * Runs moveIntoPlace on real files in temporary folders. Each test first occupies some names, then
 * writes an incoming file, moves it in and checks both the name it received and the contents of
 * what was there before. Together they cover the order in which names are tried: the wanted one,
 * the numbered ones, then one ending in the time. A rename function passed in by the first test
 * lets a rival file appear in the middle of a move.
 */
#include "app/platform/file_moves.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

using namespace zuvo;
using test::readFile;
using test::run;
using test::writeFile;

// The final name is taken in one step: whatever exists, or appears meanwhile, is never replaced.
TEST(MoveIntoPlace, NeverReplacesAnEntry) {
    struct Case {
        const char *what;
        QStringList existing; // before the move
        QString appearing; // created between the choice of a name and the move
        QString expected; // the saved name
    };
    // In the last row a.txt is taken, so the move settles on "a (1).txt". That file appears just
    // before the rename, which then fails, and the move has to go on to "a (2).txt".
    const Case cases[] = {
        {"free name", {}, {}, "a.txt"},
        {"taken name", {"a.txt"}, {}, "a (1).txt"},
        {"taken twice", {"a.txt", "a (1).txt"}, {}, "a (2).txt"},
        {"created meanwhile", {}, "a.txt", "a (1).txt"},
        {"created meanwhile, numbered", {"a.txt"}, "a (1).txt", "a (2).txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        // Each old file contains its own name, so the check after the move notices both a replaced
        // file and a swapped one.
        for (const QString &name : c.existing) writeFile(dir.filePath(name), "old " + name.toUtf8());
        const QString incoming = dir.filePath(".incoming");
        writeFile(incoming, "new");
        bool appeared = false;
        // Stands between the choice of a name and the real rename. On the first try for the name
        // in question it creates the rival file and then calls renameNoReplace, which meets an
        // existing entry. It captures the loop's locals by reference, which holds because run()
        // finishes the move within the same iteration.
        platform::NoReplaceRename rename = [&](const QString &from, const QString &to) -> QCoro::Task<void> {
            if (!c.appearing.isEmpty() && !appeared && to == dir.filePath(c.appearing)) {
                appeared = true;
                writeFile(to, "someone else's");
            }
            co_await platform::renameNoReplace(from, to);
        };
        const QString saved = run(platform::moveIntoPlace(incoming, dir.path(), "a.txt", std::nullopt, rename));
        EXPECT_EQ(saved, dir.filePath(c.expected));
        EXPECT_EQ(readFile(saved), "new");
        for (const QString &name : c.existing) EXPECT_EQ(readFile(dir.filePath(name)), "old " + name.toUtf8());
        if (!c.appearing.isEmpty()) {
            EXPECT_EQ(readFile(dir.filePath(c.appearing)), "someone else's");
        }
        EXPECT_FALSE(QFile::exists(incoming));
    }
}

// The names a move takes: numbered before the last dot, the first free number first; folders and
// dangling links are taken names too.
TEST(MoveIntoPlace, NumberedNames) {
    // The last dot decides where the number goes. In ".profile" it is the first character, so the
    // number lands before the whole name; "README" has none and gets it at the end. A gap is
    // filled: with only number 2 taken, number 1 is used.
    const struct {
        const char *name;
        QStringList taken; // "dir:" a folder, "link:" a link to nothing
        const char *expected;
    } cases[] = {
        {"photo.jpg", {}, "photo.jpg"},
        {"photo.jpg", {"photo.jpg"}, "photo (1).jpg"},
        {"photo.jpg", {"photo.jpg", "photo (1).jpg"}, "photo (2).jpg"},
        {"photo.jpg", {"photo.jpg", "photo (2).jpg"}, "photo (1).jpg"},
        {"README", {"README"}, "README (1)"},
        {".profile", {".profile"}, " (1).profile"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"x.jpg", {"x.jpg", "dir:x (1).jpg", "link:x (2).jpg"}, "x (3).jpg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        for (const QString &t : c.taken) {
            if (t.startsWith(QLatin1String("dir:"))) {
                QDir(dir.path()).mkdir(t.mid(4));
            } else if (t.startsWith(QLatin1String("link:"))) {
                // The target does not exist, and QFile::exists follows links, so it would call
                // this name free although an entry is there.
                QFile::link(dir.filePath("nowhere"), dir.filePath(t.mid(5)));
            } else {
                writeFile(dir.filePath(t), "x");
            }
        }
        const QString incoming = writeFile(dir.filePath(".incoming"), "new");
        const QString saved = run(platform::moveIntoPlace(incoming, dir.path(), c.name, std::nullopt));
        EXPECT_EQ(saved, dir.filePath(c.expected));
        EXPECT_EQ(readFile(saved), "new");
    }
}

// All 999 numbered names taken: the name plus the current milliseconds.
TEST(MoveIntoPlace, AfterTheLastNumberTheTime) {
    QTemporaryDir dir;
    writeFile(dir.filePath("a.jpg"), "x");
    // Uses the code's own numberedName, so the occupied names are exactly those the move will try,
    // from 1 up to and including the last.
    for (int n = 1; n <= platform::kNumberedNames; ++n) writeFile(platform::numberedName(dir.path(), "a.jpg", n), "x");
    const QString incoming = writeFile(dir.filePath(".incoming"), "new");
    // The time in the name is not known beforehand, so it is bracketed by readings taken before
    // and after the move.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString saved = run(platform::moveIntoPlace(incoming, dir.path(), "a.jpg", std::nullopt));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QString prefix = dir.filePath("a.jpg.");
    ASSERT_TRUE(saved.startsWith(prefix)) << saved.toStdString();
    bool ok = false;
    // Everything behind the prefix must be a number, otherwise ok stays false.
    const qint64 millis = saved.mid(prefix.size()).toLongLong(&ok);
    EXPECT_TRUE(ok);
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
    EXPECT_EQ(readFile(saved), "new");
}

TEST(MoveIntoPlace, FallbackNamesAreNeverReplacedEither) {
    QTemporaryDir dir;
    writeFile(dir.filePath("a"), "0");
    for (int n = 1; n <= platform::kNumberedNames; ++n) writeFile(platform::numberedName(dir.path(), "a", n), "taken");
    // Every fallback name the move could try is taken as well.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Occupies the 3000 milliseconds from now on. The move must reach its fallback within that
    // span, and writing these files uses up part of it.
    for (qint64 m = now; m < now + 3000; ++m) writeFile(dir.filePath("a." + QString::number(m)), "fallback");
    const QString incoming = dir.filePath(".incoming");
    writeFile(incoming, "new");
    try {
        run(platform::moveIntoPlace(incoming, dir.path(), "a", std::nullopt));
        ADD_FAILURE() << "a name was found";
    } catch (const std::system_error &e) {
        // With every name taken the move gives up with the error of the last refused rename
        // instead of replacing something.
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(readFile(incoming), "new") << "the file stays where it was";
    // Samples every 250th file, 12 of the 3000, to see that none was overwritten.
    for (qint64 m = now; m < now + 3000; m += 250)
        EXPECT_EQ(readFile(dir.filePath("a." + QString::number(m))), "fallback");
}
