/*
 * Runs one callback for both mouse and keyboard activation.
 */
#include "app/theme/clickable_row.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace zuvo {

ClickableRow::ClickableRow(std::function<void()> onClick, QWidget *parent)
    : QWidget(parent), _onClick(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void ClickableRow::mouseReleaseEvent(QMouseEvent *e) {
    // Qt sends the release here even when the pointer has left the row, so dragging off cancels
    // the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) _onClick();
}

void ClickableRow::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
        _onClick();
        return;
    }
    QWidget::keyPressEvent(e);
}

} // namespace zuvo
