/*
 * Paints and assembles small widgets, taking colours and fonts from one shared light theme. A
 * TextLabel with a line limit keeps its source text, cut only to a cap, and derives the shown text
 * from it again at each resize. The progress bar and the spinner advance a counter on a timer and
 * paint from that counter; their timers stop while hidden. The icon widget and the pixmap function
 * share one drawing routine, laid out on an 18-unit grid.
 */
#include "app/theme/display_pieces.h"

#include "protocol/display_text.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextLayout>

#include <cmath>

namespace zuvo {

namespace {

// Built on the first call rather than at program start, then shared by the painting code here.
const ZuvoTheme &theme() {
    static const ZuvoTheme t = ZuvoTheme::light();
    return t;
}

} // namespace

// ---- Hairline

Hairline::Hairline(qreal indent, QWidget *parent) : QWidget(parent), _indent(indent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Mouse events pass through to whatever lies beneath the line.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Hairline::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(QRectF(_indent, 0, width() - _indent, 1), theme().rule);
}

// ---- SectionLabel

SectionLabel::SectionLabel(const QString &text, QWidget *parent) : QLabel(text.toUpper(), parent) {
    setTextFormat(Qt::PlainText);
    setFont(theme().font(TextRole::sectionLabel));
    setProperty("tone", "muted");
}

// ---- TextLabel

TextLabel::TextLabel(const QString &text, TextRole role, QWidget *parent, int maxLines)
    : QLabel(parent), _maxLines(maxLines) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFont(theme().font(role));
    setProperty("tone", ZuvoTheme::toneOf(role));
    // Ignored makes the layout disregard the width hint, so a long text cannot widen the window.
    if (_maxLines > 0) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFullText(text);
}

void TextLabel::setTone(const char *tone) {
    setProperty("tone", tone);
    // A changed dynamic property does not make Qt evaluate the style sheet again; unpolish and
    // polish force it.
    style()->unpolish(this);
    style()->polish(this);
}

void TextLabel::setFullText(const QString &text) {
    // Labels that cut their text may hold peer text: bounded before anything measures it.
    const QString bounded = _maxLines > 0 ? cutText(text, kTextDisplayCap) : text;
    // The null check lets a first call with an empty text through, since _full is empty then too
    // and would count as unchanged.
    if (bounded == _full && !QLabel::text().isNull()) return;
    _full = bounded;
    if (_maxLines <= 0) {
        setText(text);
    } else {
        _fit();
        updateGeometry();
    }
}

// The height follows the line breaks _fit put into the shown text: two breaks give three lines.
// The width is capped, so an advance of 60 gives 62 and one of 340 gives 200.
QSize TextLabel::sizeHint() const {
    if (_maxLines <= 0) return QLabel::sizeHint();
    const QFontMetrics fm(font());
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

// Derives the shown text from _full for the present width and font. Nothing here runs it on a font
// change, so set the font before the text.
void TextLabel::_fit() {
    const QFontMetrics fm(font());
    // Before the first layout the width can be 0; the line layout needs a positive one.
    const int w = std::max(1, contentsRect().width());
    // Shown as the terminal shows peer text: control and bidirectional characters escaped, so
    // nothing breaks a line or reorders what follows.
    const QString flat = displayText(_full, _maxLines == 1 ? kNameDisplayCap : kTextDisplayCap);
    if (_maxLines == 1) {
        // One line keeps the same height whatever its text, so no new geometry is needed here.
        setText(fm.elidedText(flat, Qt::ElideRight, w));
        return;
    }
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
        // The last permitted line takes the whole remaining text and elides it. With _maxLines 3,
        // two lines wrap normally and the third holds the rest, unchanged if it fits.
        if (int(lines.size()) == _maxLines - 1) {
            lines << fm.elidedText(flat.mid(line.textStart()), Qt::ElideRight, w);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const QString shown = lines.join(QLatin1Char('\n'));
    // A new geometry can cause another resize, which calls _fit again; stopping when the text is
    // unchanged ends that cycle.
    if (shown != text()) {
        setText(shown);
        updateGeometry();
    }
}

// ---- buttons

QPushButton *makeButton(const QString &text, ButtonKind kind, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setProperty("kind", kind == ButtonKind::filled ? "filled" : kind == ButtonKind::outlined ? "outlined" : "text");
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// ---- LinearProgress

LinearProgress::LinearProgress(QWidget *parent) : QWidget(parent) {
    // As a member, the timer is destroyed before the QWidget base deletes its children, and it
    // leaves the child list by itself, so it is not deleted twice.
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
    // Every negative value becomes -1, so going from -0.5 to -2 counts as no change; 1.4 becomes
    // 1.
    const double v = fraction < 0 ? -1 : std::clamp(fraction, 0.0, 1.0);
    if (v == _value) return;
    _value = v;
    _syncTimer();
    update();
}

void LinearProgress::showEvent(QShowEvent *) { _syncTimer(); }
void LinearProgress::hideEvent(QHideEvent *) { _tick.stop(); }

// The timer runs only while the bar is both indeterminate and visible, so a change of either must
// come through here or stop it directly. An active timer is left alone, as start() would restart
// its interval.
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
        // The segment enters from beyond the left edge and leaves past the right, which hides the
        // wrap. At width 100 it is 30 wide: phase 0 puts it at -30, phase 60 at 35, and phase 120
        // would be 100.
        const qreal x = (w + segment) * (_phase / 120.0) - segment;
        p.fillRect(QRectF(x, 0, segment, height()), theme().ink);
    } else {
        p.fillRect(QRectF(0, 0, width() * _value, height()), theme().ink);
    }
}

// ---- Spinner

Spinner::Spinner(int size, qreal stroke, QWidget *parent) : QWidget(parent), _size(size), _stroke(stroke) {
    _tick.setParent(this);
    setFixedSize(size, size);
    _tick.setInterval(33);
    connect(&_tick, &QTimer::timeout, this, [this] {
        // 24 degrees a tick makes 15 ticks a turn, about half a second.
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
    // Half the stroke lies outside the arc's rectangle, so the inset keeps it within the widget,
    // with half a pixel for antialiasing: a stroke of 2 gives 1.5.
    const qreal m = _stroke / 2 + 0.5;
    // QPainter counts angles in sixteenths of a degree, counter-clockwise; the minus sign makes
    // the arc turn clockwise.
    p.drawArc(QRectF(m, m, _size - 2 * m, _size - 2 * m), -_angle * 16, 270 * 16);
}

// ---- Icon

IconKind platformIcon(const QString &platform) {
    // The match is exact and case-sensitive: "macOS" would give a smartphone.
    static const QStringList desktops{QStringLiteral("macos"), QStringLiteral("linux"), QStringLiteral("windows")};
    return desktops.contains(platform) ? IconKind::laptop : IconKind::smartphone;
}

qreal beginLineIcon(QPainter &p, qreal size) {
    p.setRenderHint(QPainter::Antialiasing);
    // The line width scales with the icon but stays at least 1.25: size 18 gives 1.5, while size
    // 12 would give 1.
    QPen pen(theme().ink, std::max<qreal>(1.25, size / 12.0));
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    return size / 18.0;
}

ClickableRow::ClickableRow(std::function<void()> onClick, QWidget *parent) : QWidget(parent), _onClick(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void ClickableRow::mouseReleaseEvent(QMouseEvent *e) {
    // Releasing outside the row abandons the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) _onClick();
}

void ClickableRow::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
        _onClick();
        return;
    }
    QWidget::keyPressEvent(e);
}

namespace {

void drawIcon(QPainter &p, IconKind kind, qreal s) {
    const qreal u = beginLineIcon(p, s);
    switch (kind) {
    case IconKind::laptop:
        p.drawRoundedRect(QRectF(3.5 * u, 4 * u, 11 * u, 7.5 * u), 1 * u, 1 * u);
        p.drawLine(QPointF(1.5 * u, 14 * u), QPointF(16.5 * u, 14 * u));
        break;
    case IconKind::smartphone:
        p.drawRoundedRect(QRectF(5 * u, 1.75 * u, 8 * u, 14.5 * u), 1.5 * u, 1.5 * u);
        p.drawLine(QPointF(8 * u, 13.5 * u), QPointF(10 * u, 13.5 * u));
        break;
    case IconKind::help: {
        p.drawEllipse(QRectF(2 * u, 2 * u, 14 * u, 14 * u));
        QPainterPath q;
        q.moveTo(7 * u, 7.2 * u);
        q.cubicTo(7 * u, 5.4 * u, 11 * u, 5.4 * u, 11 * u, 7.2 * u);
        q.cubicTo(11 * u, 8.6 * u, 9 * u, 8.6 * u, 9 * u, 10.4 * u);
        p.drawPath(q);
        // The outline icons need no brush; the dot of the question mark is filled, so it sets one.
        p.setBrush(theme().ink);
        p.drawEllipse(QPointF(9 * u, 12.6 * u), 0.35 * u, 0.35 * u);
        break;
    }
    case IconKind::check:
        p.drawPolyline(QPolygonF{QPointF(3.5 * u, 9.5 * u), QPointF(7.5 * u, 13 * u), QPointF(14.5 * u, 5 * u)});
        break;
    case IconKind::back:
        p.drawLine(QPointF(3.5 * u, 9 * u), QPointF(15 * u, 9 * u));
        p.drawPolyline(QPolygonF{QPointF(8.5 * u, 4 * u), QPointF(3.5 * u, 9 * u), QPointF(8.5 * u, 14 * u)});
        break;
    }
}

} // namespace

Icon::Icon(IconKind kind, int size, QWidget *parent) : QWidget(parent), _kind(kind), _size(size) {
    setFixedSize(size, size);
    // Clicks on the icon go to the widget under it, such as a clickable row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Icon::paintEvent(QPaintEvent *) {
    QPainter p(this);
    drawIcon(p, _kind, _size);
}

QPixmap iconPixmap(IconKind kind, int size, qreal dpr) {
    // Allocated in device pixels but drawn in logical ones once the ratio is set: size 18 at ratio
    // 2 gives 36 by 36 pixels.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents, so it is cleared before drawing.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawIcon(p, kind, size);
    return pm;
}

// ---- TopBar

TopBar::TopBar(const QString &title, bool back, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("topBar"));
    // A QWidget subclass does not draw its style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(52);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(back ? 12 : 32, 0, 32, 0);
    row->setSpacing(6);
    if (back) {
        auto *button = makeButton(QString(), ButtonKind::text, this);
        button->setObjectName(QStringLiteral("back"));
        button->setIcon(QIcon(iconPixmap(IconKind::back, 18, 2.0)));
        button->setIconSize(QSize(18, 18));
        button->setToolTip(QStringLiteral("Back"));
        button->setFixedSize(36, 36);
        connect(button, &QPushButton::clicked, this, &TopBar::backRequested);
        row->addWidget(button);
    }
    // One line cut with an ellipsis: a title may be a peer's name of any length.
    auto *label = new TextLabel(QString(), TextRole::body, this, 1);
    label->setObjectName(QStringLiteral("title"));
    QFont f = theme().font(TextRole::body);
    f.setWeight(QFont::Medium);
    label->setFont(f);
    // Set after the font, because the ellipsis is measured with the font in force at this moment.
    label->setFullText(title);
    row->addWidget(label, 1);
}

} // namespace zuvo
