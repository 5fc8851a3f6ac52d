/*
 * Builds a push button whose kind reaches the style sheet as a dynamic property; Tab gives it
 * focus, clicks do not.
 */
#include "app/theme/buttons.h"

namespace zuvo {

QPushButton *makeButton(const QString &text, ButtonKind kind, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setProperty("kind", kind == ButtonKind::filled ? "filled" : kind == ButtonKind::outlined ? "outlined" : "text");
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

} // namespace zuvo
