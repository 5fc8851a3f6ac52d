/*
 * Shows text either whole or cut to a number of lines that follows the label's width. setFullText
 * keeps the full text in _full, and _fit derives the shown text from it again at each resize, so a
 * widened label regains what was cut. The size hints ask a cut label's layout only for height,
 * since its width is whatever it is given.
 */
#include "app/theme/text_label.h"

#include "app/theme/peer_text.h"
#include "app/text/display_text.h"

#include <QStyle>
#include <QTextLayout>

namespace zuvo {

TextLabel::TextLabel(const QString &text, TextRole role, QWidget *parent, int maxLines)
    : QLabel(parent), _maxLines(maxLines) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFont(theme().font(role));
    setProperty("tone", ZuvoTheme::toneOf(role));
    // Ignored keeps the layout from using the width hint, so a long text cannot push the window
    // wider.
    if (_maxLines > 0) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFullText(text);
}

void TextLabel::setTone(const char *tone) {
    setProperty("tone", tone);
    style()->unpolish(this);
    style()->polish(this);
}

void TextLabel::setFullText(const QString &text) {
    // Labels that cut their text may hold peer text: bounded before anything measures it.
    const QString bounded = _maxLines > 0 ? cutText(text, kTextDisplayCap) : text;
    // An empty first text equals the initial _full; the null test still lets it through to be set.
    if (bounded == _full && !QLabel::text().isNull()) return;
    _full = bounded;
    if (_maxLines <= 0) {
        setText(text);
    } else {
        _fit();
        updateGeometry();
    }
}

QSize TextLabel::sizeHint() const {
    if (_maxLines <= 0) return QLabel::sizeHint();
    const QFontMetrics fm(font());
    // _fit joins its lines with newlines, so two newlines in the shown text mean three lines.
    const int lines = _maxLines == 1 ? 1 : std::max(1, int(text().count(QLatin1Char('\n'))) + 1);
    return {std::min(fm.horizontalAdvance(_full) + 2, 200), lines * fm.lineSpacing() + 2};
}

QSize TextLabel::minimumSizeHint() const {
    if (_maxLines <= 0) return QLabel::minimumSizeHint();
    return {0, sizeHint().height()};
}

void TextLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    if (_maxLines > 0) _fit();
}

void TextLabel::_fit() {
    const QFontMetrics fm(font());
    const int w = std::max(1, contentsRect().width());
    // Shown as the terminal shows peer text: control and bidirectional characters escaped, so
    // nothing breaks a line or reorders what follows.
    if (_maxLines == 1) {
        setText(peerLine(_full, fm, w));
        return;
    }
    const QString flat = displayText(_full, kTextDisplayCap);
    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(w);
        // The last line allowed takes all the remaining text and elides it: with _maxLines 3, that
        // happens when two lines are stored.
        if (int(lines.size()) == _maxLines - 1) {
            lines << fm.elidedText(flat.mid(line.textStart()), Qt::ElideRight, w);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const QString shown = lines.join(QLatin1Char('\n'));
    // updateGeometry can lead to another resize and so back here; an unchanged text ends that
    // round.
    if (shown != text()) {
        setText(shown);
        updateGeometry();
    }
}

} // namespace zuvo
