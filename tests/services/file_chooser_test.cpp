/*
 * Feeds one mixed list of URIs to localPathsOf and compares the result whole, so the order of the
 * kept paths counts and dropped entries leave no gaps.
 */
#include "app/platform/portal_file_chooser.h"

#include <gtest/gtest.h>

using namespace zuvo::platform;

// What a portal answers: file URIs, percent-encoded; only files of this computer are kept.
TEST(FileChooser, KeepsTheLocalPathsOfThePortalsUris) {
    const QStringList uris{
        QStringLiteral("file:///home/kim/Pictures/beach%20day.jpg"),
        QStringLiteral("file:///home/kim/notes%20%C3%A9.txt"),
        QStringLiteral("file:///home/kim/Trip%202024"),
        QStringLiteral("file://localhost/tmp/a%23b"),
        QStringLiteral("file://nas/share/film.mkv"),
        QStringLiteral("https://example.org/a.jpg"),
        QStringLiteral("sftp://phone/DCIM/b.jpg"),
        QStringLiteral("not a uri"),
        QString(),
    };
    // The file scheme alone is not enough: the host must be empty or localhost, so the one on
    // "nas" goes. Decoding turns %23 into a plain # within the path.
    EXPECT_EQ(localPathsOf(uris), (QStringList{QStringLiteral("/home/kim/Pictures/beach day.jpg"),
                                               QStringLiteral("/home/kim/notes \u00e9.txt"),
                                               QStringLiteral("/home/kim/Trip 2024"), QStringLiteral("/tmp/a#b")}));
}
