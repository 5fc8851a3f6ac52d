/*
 * Paints a one-pixel rule from the indent to the right edge and lets mouse events through.
 */
#include "app/theme/hairline.h"

#include "app/theme/zuvo_theme.h"

#include <QPainter>

namespace zuvo {

Hairline::Hairline(qreal indent, QWidget *parent) : QWidget(parent), _indent(indent) {
    setFixedHeight(1);
    // The layout alone decides the width; the hint's 0 is ignored.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Hairline::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(QRectF(_indent, 0, width() - _indent, 1), theme().rule);
}

} // namespace zuvo
