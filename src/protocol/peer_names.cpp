/*
 * Decides whether a name or folder path sent by a peer may become part of a local path. Single
 * names pass through one test, which the folder check applies again to each component. One
 * function throws with a printable message, the other returns the reason as text.
 */
#include "protocol/peer_names.h"

#include "protocol/errors.h"

#include <QList>
#include <QStringView>

#include <string>

namespace zuvo {

namespace {

// Exact only up to the limit: 200 times "é" gives 400, but 256 of them give 256, not 512. That is
// enough to compare with the limit, not to report a size in bytes.
qsizetype utf8Length(const QString &name) {
    // Cheap bound first: a UTF-16 unit is at most 3 UTF-8 bytes, and at least 1.
    if (name.size() > kMaxFileNameBytes) return name.size();
    return name.toUtf8().size();
}

} // namespace

bool isPlainFileName(const QString &name) {
    return !name.isEmpty() && utf8Length(name) <= kMaxFileNameBytes && name != QLatin1String(".") &&
           name != QLatin1String("..") && !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

void requirePlainFileName(const QString &name, const char *what) {
    if (isPlainFileName(name)) return;
    // Length is checked first, so an overlong name is never copied into the message.
    if (utf8Length(name) > kMaxFileNameBytes)
        throw FormatException(std::string("refused ") + what + " longer than " + std::to_string(kMaxFileNameBytes) +
                              " bytes (" + std::to_string(name.size()) + " characters)");
    QString shown = name;
    shown.replace(QChar(u'\0'), QStringLiteral("\\0"));
    throw FormatException(std::string("refused ") + what + " that is not a plain file name: \"" + shown.toStdString() +
                          "\"");
}

// Returns the first problem found, or no value for a usable path. 32 folders have 31 slashes, so a
// 32nd slash is already too deep.
std::optional<QString> folderPathProblem(const QString &folder) {
    if (folder.isEmpty()) return QStringLiteral("empty folder");
    if (folder.startsWith(QLatin1Char('/'))) return QStringLiteral("absolute path");
    // Counted before it is split: a hostile path of a million slashes costs no list.
    if (folder.count(QLatin1Char('/')) >= kMaxFolderDepth)
        return QStringLiteral("deeper than %1 folders").arg(kMaxFolderDepth);
    for (const QStringView part : QStringView(folder).split(QLatin1Char('/'))) {
        // Catches "a//b" as well as a trailing slash.
        if (part.isEmpty()) return QStringLiteral("empty component");
        if (part == QLatin1String("..")) return QStringLiteral("\"..\"");
        if (!isPlainFileName(part.toString())) return QStringLiteral("not a plain name: ") + part.toString();
    }
    return std::nullopt;
}

} // namespace zuvo
