/*
 * Shows a fixed heading above the given error text, and keeps both joined as one string for
 * callers that need the whole message.
 */
#include "app/screens/browse_error_view.h"

#include "app/theme/text_label.h"

#include <QVBoxLayout>

namespace zuvo {

BrowseErrorView::BrowseErrorView(const QString &error, QWidget *parent)
    : QWidget(parent), _text(QStringLiteral("Could not connect.\n") + error) {
    setObjectName(QStringLiteral("errorView"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(2);
    // This stretch and the equal one at the end share the spare height, which holds the two labels
    // in the vertical middle.
    col->addStretch(1);
    auto *head = new TextLabel(QStringLiteral("Could not connect."), TextRole::mutedBody, this);
    head->setObjectName(QStringLiteral("errorHead"));
    head->setAlignment(Qt::AlignHCenter);
    col->addWidget(head);
    // The error's text may come from the phone: wrapped anywhere, never wider than the pane.
    auto *detail = new TextLabel(error, TextRole::mutedBody, this, 4);
    detail->setObjectName(QStringLiteral("errorText"));
    detail->setAlignment(Qt::AlignHCenter);
    col->addWidget(detail);
    col->addStretch(1);
}

} // namespace zuvo
