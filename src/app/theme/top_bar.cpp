/*
 * Builds a bar of fixed height with an optional back button and a title that takes the remaining
 * width. A click is passed on as backRequested; the bar does no navigation itself.
 */
#include "app/theme/top_bar.h"

#include "app/theme/buttons.h"
#include "app/theme/line_icons.h"
#include "app/theme/text_label.h"

#include <QHBoxLayout>
#include <QIcon>

namespace zuvo {

TopBar::TopBar(const QString &title, bool back, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("topBar"));
    // A QWidget subclass needs this to paint a style sheet background.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(52);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(back ? 12 : 32, 0, 32, 0);
    row->setSpacing(6);
    if (back) {
        auto *button = makeButton(QString(), ButtonKind::text, this);
        button->setObjectName(QStringLiteral("back"));
        // Drawn at ratio 2, so 18 logical pixels hold 36 device pixels and stay sharp on dense
        // screens.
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
    // Set after the font, so the text is fitted with the medium weight's widths.
    label->setFullText(title);
    row->addWidget(label, 1);
}

} // namespace zuvo
