/*
 * Shows one line icon in a fixed square, leaving the drawing to paintLineIcon and mouse events to
 * what lies beneath.
 */
#include "app/theme/icon.h"

#include <QPainter>

namespace zuvo {

Icon::Icon(IconKind kind, int size, QWidget *parent) : QWidget(parent), _kind(kind), _size(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Icon::paintEvent(QPaintEvent *) {
    QPainter p(this);
    paintLineIcon(p, _kind, _size);
}

} // namespace zuvo
