#pragma once

#include "app/theme/zuvo_theme.h"

#include <QLabel>

namespace zuvo {

// Plain text in one text role. With maxLines set, the text may come from a peer: it is shown
// through displayText (control and bidirectional characters escaped), cut with an ellipsis to
// fit that many lines of the width it is given, and never asks for more width than it has.
class TextLabel : public QLabel {
public:
    TextLabel(const QString &text, TextRole role, QWidget *parent = nullptr, int maxLines = 0);

    void setFullText(const QString &text);
    const QString &fullText() const { return _full; }
    void setTone(const char *tone);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _fit();

    QString _full;
    int _maxLines;
};

// A text in one role with no width of its own: for peer text that must never widen the window.
inline TextLabel *oneLine(const QString &text, TextRole role, QWidget *parent = nullptr) {
    return new TextLabel(text, role, parent, 1);
}

} // namespace zuvo
