#pragma once

#include <QPushButton>

namespace zuvo {

// The three kinds of button the style sheet draws.
enum class ButtonKind { filled, outlined, text };
QPushButton *makeButton(const QString &text, ButtonKind kind, QWidget *parent = nullptr);

} // namespace zuvo
