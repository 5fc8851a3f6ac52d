#include "app/theme/snack_bar.h"

#include "app/theme/zuvo_theme.h"

#include <QResizeEvent>

namespace zuvo {

namespace {

constexpr int kMargin = 24; // from the window's edges
constexpr int kPadX = 16, kPadY = 10; // around the text
constexpr int kMaxLines = 3;

} // namespace

SnackBar::SnackBar(QWidget *window, const QString &text) : TextLabel(QString(), TextRole::body, window, kMaxLines) {
    setObjectName(QStringLiteral("snackBar"));
    QFont f = font();
    f.setPixelSize(13);
    setFont(f);
    setContentsMargins(kPadX, kPadY, kPadX, kPadY);
    setAttribute(Qt::WA_StyledBackground);
    // It has nothing to click: a click lands on what it covers (a button at the window's foot).
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("QLabel#snackBar { background: %1; color: %2; border-radius: 2px; }")
                      .arg(ZuvoTheme::css(theme().ink), ZuvoTheme::css(theme().white)));
    _message = text;
    _hide.setParent(this);
    _hide.setSingleShot(true);
    connect(&_hide, &QTimer::timeout, this, [this] {
        hide();
        deleteLater();
    });
    window->installEventFilter(this);
    _place();
    raise();
    QLabel::show();
    _hide.start(kShownMs);
}

SnackBar *SnackBar::show(QWidget *window, const QString &text) {
    window = window->window();
    dismiss(window);
    return new SnackBar(window, text);
}

void SnackBar::dismiss(QWidget *window) {
    if (SnackBar *old = current(window)) {
        old->hide();
        old->setObjectName(QString());
        old->deleteLater();
    }
}

SnackBar *SnackBar::current(QWidget *window) {
    for (QObject *child : window->window()->children())
        if (auto *bar = dynamic_cast<SnackBar *>(child); bar && bar->objectName() == QLatin1String("snackBar"))
            return bar;
    return nullptr;
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) _place();
    return TextLabel::eventFilter(watched, event);
}

// Centred over the bottom edge, as wide as its text up to the window's width less the margins.
void SnackBar::_place() {
    QWidget *window = parentWidget();
    const QFontMetrics fm(font());
    const int room = std::max(80, window->width() - 2 * kMargin);
    const int w = std::min(room, fm.horizontalAdvance(_message) + 2 * kPadX + 2);
    setFixedWidth(w);
    // Too long for its lines: cut in the middle, so that the end (a reason, a folder) stays. Lines
    // broken at spaces hold less than their width, so the cut grows until the text's end shows.
    const int lineWidth = w - 2 * kPadX;
    for (int budget = kMaxLines * lineWidth;; budget -= lineWidth / 4) {
        setFullText(fm.elidedText(_message, Qt::ElideMiddle, std::max(lineWidth, budget)));
        QResizeEvent laidOut(size(), size()); // the text is laid out for this width now, shown or not
        TextLabel::resizeEvent(&laidOut);
        if (budget <= lineWidth || !text().endsWith(QChar(0x2026)) || _message.endsWith(QChar(0x2026))) break;
    }
    const int lines = std::max(1, int(text().count(QLatin1Char('\n'))) + 1);
    const int h = lines * fm.lineSpacing() + 2 * kPadY + 2;
    setFixedHeight(h);
    move((window->width() - w) / 2, window->height() - kMargin - h);
}

} // namespace zuvo
