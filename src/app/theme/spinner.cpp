/*
 * Paints a three-quarter arc that turns 24 degrees every 33 ms, a full turn in 15 ticks. The show
 * and hide events start and stop the timer.
 */
#include "app/theme/spinner.h"

#include "app/theme/zuvo_theme.h"

#include <QPainter>

namespace zuvo {

Spinner::Spinner(int size, qreal stroke, QWidget *parent) : QWidget(parent), _size(size), _stroke(stroke) {
    _tick.setParent(this);
    setFixedSize(size, size);
    _tick.setInterval(33);
    connect(&_tick, &QTimer::timeout, this, [this] {
        _angle = (_angle + 24) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent *) { _tick.start(); }
void Spinner::hideEvent(QHideEvent *) { _tick.stop(); }

void Spinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(theme().ink, _stroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Half the pen's width plus a margin keeps the stroke inside the widget.
    const qreal m = _stroke / 2 + 0.5;
    // Angles are in sixteenths of a degree; the minus sign turns the arc clockwise.
    p.drawArc(QRectF(m, m, _size - 2 * m, _size - 2 * m), -_angle * 16, 270 * 16);
}

} // namespace zuvo
