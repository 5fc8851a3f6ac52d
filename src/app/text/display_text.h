#pragma once

#include <QString>

#include <optional>

namespace zuvo {

// Longest shown form of a name that came from a peer (device, sender, file, folder).
inline constexpr qsizetype kNameDisplayCap = 200;
// Longest shown form of a longer text that may carry peer text: error messages, saved paths.
inline constexpr qsizetype kTextDisplayCap = 1000;
// Longest shown form of a message a peer wrote: 64 KiB of text, escaped at worst six-fold.
inline constexpr qsizetype kMessageDisplayCap = 400'000;

// Text that came from a peer, made safe to print on a terminal or show in a list: control
// characters (C0, DEL, C1), bidirectional controls and line/paragraph separators are written as
// escapes (\t, \n, \r, \xHH, \uHHHH; a backslash as \\), so one record stays on one line and
// nothing moves the cursor or reorders what follows. Longer results are cut at a whole
// character, within cap characters, and end in "…".
QString displayText(const QString &text, qsizetype cap = kNameDisplayCap);

// A message a peer wrote, shown over several lines: each line (ended by "\n" or "\r\n") is
// escaped as displayText escapes it, so only line feeds break lines; the whole is cut as
// cutText cuts.
QString displayLines(const QString &text, qsizetype cap = kMessageDisplayCap);

// Peer text bounded before it is kept or handed on: unchanged when it has at most cap
// characters, else cut at a whole character within cap characters, ending in "…". Nothing is
// escaped; what shows the text still passes it through displayText.
QString cutText(const QString &text, qsizetype cap = kNameDisplayCap);

// The link a peer's text is, when the whole text (white space around it aside) is one http or
// https address with a host: no space, control, bidirectional or invisible formatting
// character in it, at most 2,048 characters. Anything else (another scheme, javascript:, a
// link among words) is none: such a text is never offered to be opened.
std::optional<QString> singleWebLink(const QString &text);

// The first line of a peer's text that has more than white space, escaped and cut as
// displayText does; empty when there is none.
QString firstLineOf(const QString &text, qsizetype cap = kNameDisplayCap);

} // namespace zuvo
