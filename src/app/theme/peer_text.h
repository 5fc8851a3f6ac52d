#pragma once

#include <QString>

class QFontMetrics;

namespace zuvo {

// Text that came from a peer, shown on one line of width pixels: escaped as displayText escapes
// it (control and bidirectional characters), cut to the name cap, then elided on the right.
QString peerLine(const QString &text, const QFontMetrics &metrics, int width);

} // namespace zuvo
