#pragma once

#include <QString>

#include <optional>

namespace zuvo {

// The one gate for names that come from a peer and become part of a path on this machine:
// a name must be exactly one path component (not empty, ".", "..", no "/" and no NUL) that a
// file system can hold (at most kMaxFileNameBytes in UTF-8).
inline constexpr qsizetype kMaxFileNameBytes = 255;
bool isPlainFileName(const QString &name);

// Throws FormatException "refused <what> that is not a plain file name: "<name>"" (NUL shown
// as \0; a name too long for a file system is named by its length instead) unless
// isPlainFileName(name). what: "file name", "transfer id".
void requirePlainFileName(const QString &name, const char *what = "file name");

// A folder a peer names for a file, relative to where received folders go: plain names
// joined by "/", at most kMaxFolderDepth of them. Why not, when it is not one: "absolute
// path", "empty component", "\"..\"", "deeper than 32 folders", "not a plain name: …".
inline constexpr int kMaxFolderDepth = 32;
std::optional<QString> folderPathProblem(const QString &folder);

} // namespace zuvo
