/*
 * Escapes and caps peer text before measuring it, since an escape is longer than its character.
 */
#include "app/theme/peer_text.h"

#include "app/text/display_text.h"

#include <QFontMetrics>

namespace zuvo {

QString peerLine(const QString &text, const QFontMetrics &metrics, int width) {
    return metrics.elidedText(displayText(text, kNameDisplayCap), Qt::ElideRight, width);
}

} // namespace zuvo
