#include "app/screens/browse_error_view.h"

#include "app/theme/text_label.h"

#include <QVBoxLayout>

namespace zuvo {

BrowseErrorView::BrowseErrorView(const BrowseEnding &ending, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("errorView"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(2);
    col->addStretch(1);
    if (ending.couldNotConnect()) {
        const QString headText = QStringLiteral("Could not connect.");
        auto *head = new TextLabel(headText, TextRole::mutedBody, this);
        head->setObjectName(QStringLiteral("errorHead"));
        head->setAlignment(Qt::AlignHCenter);
        col->addWidget(head);
        _text = headText + QLatin1Char('\n');
    }
    _text += ending.sentence;
    // The sentence may hold the phone's names: wrapped anywhere, never wider than the pane.
    auto *detail = new TextLabel(ending.sentence, TextRole::mutedBody, this, 4);
    detail->setObjectName(QStringLiteral("errorText"));
    detail->setAlignment(Qt::AlignHCenter);
    col->addWidget(detail);
    col->addStretch(1);
}

} // namespace zuvo
