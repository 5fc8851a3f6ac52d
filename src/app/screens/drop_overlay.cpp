/*
 * Covers a screen with a nearly opaque sheet while URLs are dragged over it and passes dropped or
 * pasted content to callbacks. The constructor turns on drops for the screen and installs this
 * widget as its event filter, so drag events meant for the screen reach eventFilter first. Nothing
 * stores the drag state separately: _setDragging shows or hides the widget, and isDragging reads
 * that visibility.
 */
#include "app/screens/drop_overlay.h"

#include "app/theme/zuvo_theme.h"

#include <QClipboard>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

namespace zuvo {

DropOverlay::DropOverlay(QWidget *screen, OnUrls onUrls, std::function<bool()> accepting, OnText onText)
    : QWidget(screen), _screen(screen), _onUrls(std::move(onUrls)), _accepting(std::move(accepting)),
      _onText(std::move(onText)) {
    setObjectName(QStringLiteral("dropOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *center = new QVBoxLayout(this);
    auto *box = new QLabel(QStringLiteral("Drop to send"), this);
    box->setObjectName(QStringLiteral("dropBox"));
    box->setTextFormat(Qt::PlainText);
    QFont f = theme().font(TextRole::body);
    f.setPixelSize(20);
    f.setWeight(QFont::Medium);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
    box->setFont(f);
    box->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; padding: 28px 48px; color: %1; }")
                           .arg(ZuvoTheme::css(theme().ink)));
    center->addWidget(box, 0, Qt::AlignCenter);
    hide();

    screen->setAcceptDrops(true);
    screen->installEventFilter(this);
    auto *paste = new QShortcut(QKeySequence::Paste, screen);
    connect(paste, &QShortcut::activated, this, [this] {
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        if (!data || (_accepting && !_accepting())) return;
        // URLs are asked for first because QMimeData counts a URL list as text too; in the other
        // order, copied files would go out as text.
        if (data->hasUrls())
            _onUrls(data->urls());
        else if (_onText && data->hasText())
            _onText(data->text());
    });
}

bool DropOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _screen) return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *drag = static_cast<QDragEnterEvent *>(event);
        if (drag->mimeData()->hasUrls() && (!_accepting || _accepting())) {
            drag->acceptProposedAction();
            _setDragging(true);
        }
        // Consumed even when the drag was not accepted, so the screen's own drag handler does not
        // run as well.
        return true;
    }
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (drag->mimeData()->hasUrls()) drag->acceptProposedAction();
        return true;
    }
    case QEvent::DragLeave: _setDragging(false); return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        drop->acceptProposedAction();
        _setDragging(false);
        _onUrls(drop->mimeData()->urls());
        return true;
    }
    // The overlay is in no layout of the screen, so it follows the size by hand. Returning false
    // lets the screen handle its resize too.
    case QEvent::Resize: setGeometry(_screen->rect()); return false;
    default: return false;
    }
}

void DropOverlay::_setDragging(bool dragging) {
    setGeometry(_screen->rect());
    setVisible(dragging);
    // Siblings created after the overlay would otherwise be painted above it.
    if (dragging) raise();
}

void DropOverlay::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), withOpacity(theme().paper, 0.96));
}

} // namespace zuvo
