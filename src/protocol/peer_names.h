#pragma once

#include <QString>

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

} // namespace zuvo
