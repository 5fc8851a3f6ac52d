#include "app/screens/drop_overlay.h"

#include "app/theme/zuvo_theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace zuvo {

DropOverlay::DropOverlay(QWidget *parent) : QWidget(parent) {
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
}

void DropOverlay::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), withOpacity(theme().paper, 0.96));
}

} // namespace zuvo
