/*
 * Sorts a received file into a sub-folder by its MIME type or the ending of its name. The engine
 * copies the default rules when built, and subdirFor() asks them in order and takes the first that
 * matches, so their order in the table settles overlaps. Each rule is one predicate made by rule()
 * from a MIME test and a list of extensions, either of which is enough.
 */
#include "app/services/routing_rules.h"

#include <utility>

namespace zuvo {

namespace {

// MIME tests see the type exactly as received; a missing type fails them all.
RoutingRule rule(QString subdir, std::function<bool(const QString &mime)> mimeTest, QStringList extensions) {
    // The test and the list move into the lambda, which outlives this call.
    return RoutingRule{[mimeTest = std::move(mimeTest), extensions = std::move(extensions)](
                           const std::optional<QString> &mimeType, const QString &lowerName) {
                           return (mimeType && mimeTest(*mimeType)) ||
                                  RoutingEngine::hasAnyExtension(lowerName, extensions);
                       },
                       std::move(subdir)};
}

} // namespace

RoutingEngine::RoutingEngine() : _rules(defaultRules()) {}

// "Song.MP3" without a type is compared as "song.mp3" and goes to "Audio".
QString RoutingEngine::subdirFor(const QString &name, const std::optional<QString> &mimeType) const {
    const QString lowerName = name.toLower();
    for (const auto &r : _rules)
        if (r.matches(mimeType, lowerName)) return r.subdir;
    return QString::fromLatin1(kFallbackSubdir);
}

// Compares plain endings, so extensions need their dot and must be lower case to match names from
// subdirFor(). "a.tar.gz" matches by ".gz".
bool RoutingEngine::hasAnyExtension(const QString &name, const QStringList &extensions) {
    for (const auto &ext : extensions)
        if (name.endsWith(ext)) return true;
    return false;
}

const std::vector<RoutingRule> &RoutingEngine::defaultRules() {
    // Order matters: "scan.pdf" received as "image/png" goes to "Photos", because that rule is
    // asked before "Documents".
    static const std::vector<RoutingRule> defaults{
        rule("Photos", [](const QString &m) { return m.startsWith("image/"); },
             {".jpg", ".jpeg", ".png", ".heic", ".heif", ".webp", ".gif", ".bmp", ".tiff", ".tif", ".raw", ".dng",
              ".cr2", ".nef", ".arw"}),
        rule("Videos", [](const QString &m) { return m.startsWith("video/"); },
             {".mp4", ".mov", ".m4v", ".mkv", ".avi", ".webm", ".hevc"}),
        rule("Audio", [](const QString &m) { return m.startsWith("audio/"); },
             {".mp3", ".m4a", ".wav", ".flac", ".aac", ".ogg", ".opus"}),
        rule("Documents",
             [](const QString &m) {
                 // Office types are found by a word inside them:
                 // "application/vnd.oasis.opendocument.text" contains "document".
                 return m == "application/pdf" || m.startsWith("text/") || m.contains("document") ||
                        m.contains("spreadsheet") || m.contains("presentation");
             },
             {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".txt", ".md", ".rtf", ".odt", ".ods", ".odp",
              ".csv"}),
        rule("Archives", [](const QString &m) { return m.contains("zip") || m.contains("tar"); },
             {".zip", ".tar", ".gz", ".tgz", ".7z", ".rar", ".bz2", ".xz"}),
    };
    return defaults;
}

} // namespace zuvo
