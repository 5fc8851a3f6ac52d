// Sorting of received files into sub-folders.
#include "app/services/routing_rules.h"

#include <gtest/gtest.h>

using namespace zuvo;

namespace {

// The order is part of the contract, because the first rule that matches decides the sub-folder:
// movie.mp4 received as image/jpeg goes to Photos, not Videos. "Other" is not in this list; it is
// what subdirFor gives when no rule matches.
TEST(RoutingEngineTest, DefaultRulesInOrder) {
    RoutingEngine engine;
    QStringList subdirs;
    for (const auto &rule : engine.rules()) subdirs << rule.subdir;
    EXPECT_EQ(subdirs, QStringList({"Photos", "Videos", "Audio", "Documents", "Archives"}));
}

TEST(RoutingEngineTest, SubdirFor) {
    const struct {
        const char *name;
        // Without a value no type was received and the name alone decides. An empty string is a
        // type that matches nothing; with the name x both end in Other.
        std::optional<const char *> mimeType;
        const char *subdir;
    } cases[] = {
        // Name alone, lower-cased first.
        {"IMG_0001.HEIC", std::nullopt, "Photos"},
        {"photo.jpeg", std::nullopt, "Photos"},
        {"scan.TIF", std::nullopt, "Photos"},
        {"shot.ARW", std::nullopt, "Photos"},
        {".jpg", std::nullopt, "Photos"},
        {"clip.WEBM", std::nullopt, "Videos"},
        {"movie.hevc", std::nullopt, "Videos"},
        {"voice.opus", std::nullopt, "Audio"},
        {"track.Flac", std::nullopt, "Audio"},
        {"readme.md", std::nullopt, "Documents"},
        {"table.csv", std::nullopt, "Documents"},
        {"slides.ODP", std::nullopt, "Documents"},
        {"backup.7z", std::nullopt, "Archives"},
        {"logs.tgz", std::nullopt, "Archives"},
        {"data.tar.gz", "application/octet-stream", "Archives"},
        {"photo.jpg.txt", std::nullopt, "Documents"},
        {"jpg", std::nullopt, "Other"},
        {"photojpg", std::nullopt, "Other"},
        {"x", std::nullopt, "Other"},
        {"", std::nullopt, "Other"},
        {"setup.exe", "application/octet-stream", "Other"},

        // MIME type alone, exactly as received.
        {"clip.bin", "video/mp4", "Videos"},
        {"x", "image/png", "Photos"},
        {"x", "audio/mpeg", "Audio"},
        {"notes", "text/plain", "Documents"},
        {"page", "text/html", "Documents"},
        {"x", "application/pdf", "Documents"},
        {"x", "application/pdf; charset=binary", "Other"},
        {"x", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Documents"},
        {"x", "application/vnd.oasis.opendocument.spreadsheet", "Documents"},
        {"x", "application/vnd.ms-powerpoint.presentation.macroEnabled.12", "Documents"},
        {"x", "application/zip", "Archives"},
        {"x", "application/x-tar", "Archives"},
        {"x", "application/x-bzip2", "Archives"},
        {"song.bin", "AUDIO/MPEG", "Other"},
        {"song.MP3", "AUDIO/MPEG", "Audio"},
        {"x", "IMAGE/PNG", "Other"},
        {"x", "", "Other"},

        // Earlier rules win, whichever test matched.
        {"report.pdf", "application/zip", "Documents"},
        {"photo.jpg", "video/mp4", "Photos"},
        {"movie.mp4", "image/jpeg", "Photos"},
        {"archive.zip", "text/plain", "Documents"},
        {"song.mp3", "application/pdf", "Audio"},
    };
    RoutingEngine engine;
    for (const auto &c : cases) {
        // Names the row in a failure message, since the rows share the one expectation below.
        // EXPECT_EQ is not fatal, so the remaining rows still run after a failure.
        SCOPED_TRACE(std::string(c.name) + " / " + (c.mimeType ? *c.mimeType : "(none)"));
        // Keeps a missing type missing: the optional is dereferenced only when it holds a value,
        // and an absent one must not turn into an empty QString.
        const std::optional<QString> mime = c.mimeType ? std::optional<QString>(QString(*c.mimeType)) : std::nullopt;
        EXPECT_EQ(engine.subdirFor(QString::fromUtf8(c.name), mime), QString(c.subdir));
    }
}

TEST(RoutingEngineTest, HasAnyExt) {
    // The two-part extension shows that the whole end of the name is compared and not just what
    // follows the last dot: for a.tar.gz that would be .gz, which is not in this list.
    const QStringList exts{".jpg", ".tar.gz"};
    EXPECT_TRUE(RoutingEngine::hasAnyExtension("a.jpg", exts));
    EXPECT_TRUE(RoutingEngine::hasAnyExtension(".jpg", exts));
    EXPECT_TRUE(RoutingEngine::hasAnyExtension("a.tar.gz", exts));
    EXPECT_FALSE(RoutingEngine::hasAnyExtension("jpg", exts)); // extension longer than the name
    EXPECT_FALSE(RoutingEngine::hasAnyExtension("", exts));
    EXPECT_FALSE(RoutingEngine::hasAnyExtension("a.JPG", exts)); // callers lower-case first
    // With no extensions to compare, the answer is false rather than a match for any name.
    EXPECT_FALSE(RoutingEngine::hasAnyExtension("a.jpg", {}));
}

} // namespace
