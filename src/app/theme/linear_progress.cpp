/*
 * Paints a thin bar that fills with the value or, while that is negative, slides a segment across.
 * setValue and the show and hide events keep the timer running only while the bar is both visible
 * and indeterminate.
 */
#include "app/theme/linear_progress.h"

#include "app/theme/zuvo_theme.h"

#include <QPainter>

namespace zuvo {

LinearProgress::LinearProgress(QWidget *parent) : QWidget(parent) {
    _tick.setParent(this);
    setFixedHeight(2);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _tick.setInterval(16);
    connect(&_tick, &QTimer::timeout, this, [this] {
        _phase = (_phase + 1) % 120;
        update();
    });
}

void LinearProgress::setValue(double fraction) {
    // Negative values all become -1, so repeating "no value" stops at the next test.
    const double v = fraction < 0 ? -1 : std::clamp(fraction, 0.0, 1.0);
    if (v == _value) return;
    _value = v;
    _syncTimer();
    update();
}

void LinearProgress::showEvent(QShowEvent *) { _syncTimer(); }
void LinearProgress::hideEvent(QHideEvent *) { _tick.stop(); }

void LinearProgress::_syncTimer() {
    if (isIndeterminate() && isVisible()) {
        if (!_tick.isActive()) _tick.start();
    } else {
        _tick.stop();
    }
}

void LinearProgress::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), theme().rule);
    if (isIndeterminate()) {
        const qreal w = width();
        const qreal segment = w * 0.3;
        // Starts just off the left edge and heads past the right; at width 100, phase 45 gives 130
        // * 0.375 - 30 = 18.75.
        const qreal x = (w + segment) * (_phase / 120.0) - segment;
        p.fillRect(QRectF(x, 0, segment, height()), theme().ink);
    } else {
        p.fillRect(QRectF(0, 0, width() * _value, height()), theme().ink);
    }
}

} // namespace zuvo
