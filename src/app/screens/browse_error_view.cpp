/*
 * Builds a centred column from one ending and gathers the same words in _text for callers to read.
 * Nothing changes after construction, so another ending needs another view.
 */
#include "app/screens/browse_error_view.h"

#include "app/theme/buttons.h"
#include "app/theme/text_label.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace zuvo {

BrowseErrorView::BrowseErrorView(const BrowseEnding &ending, QWidget *parent, std::function<void()> retry)
    : QWidget(parent) {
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
    // After a failed connect _text already holds the heading and a line break, otherwise it is
    // empty: the result is two lines or the sentence alone.
    _text += ending.sentence;
    // The sentence may hold the phone's names: wrapped anywhere, never wider than the pane.
    auto *detail = new TextLabel(ending.sentence, TextRole::mutedBody, this, 4);
    detail->setObjectName(QStringLiteral("errorText"));
    detail->setAlignment(Qt::AlignHCenter);
    col->addWidget(detail);
    if (retry) {
        col->addSpacing(12);
        QPushButton *button = makeButton(QStringLiteral("Retry"), ButtonKind::outlined, this);
        button->setObjectName(QStringLiteral("retry"));
        // The connection keeps the function and ends with this view. An empty function never gets
        // here and leaves no button.
        connect(button, &QPushButton::clicked, this, std::move(retry));
        col->addWidget(button, 0, Qt::AlignHCenter);
    }
    col->addStretch(1);
}

} // namespace zuvo
