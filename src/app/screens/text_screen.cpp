/*
 * Builds the screen for a received text and the read-only view that shows it. The constructor does
 * all the work once: it keeps the raw text, shows a display form of it through peerTextView, and
 * looks in the raw text for a single web link. Copy and Open work from the stored raw values, not
 * from what the view shows. Without a link, neither the link line nor Open is created.
 */
#include "app/screens/text_screen.h"

#include "app/text/display_text.h"
#include "app/theme/buttons.h"
#include "app/theme/snack_bar.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QUrl>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zuvo {

QPlainTextEdit *peerTextView(const QString &text, QWidget *parent) {
    auto *view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    // Set after setReadOnly, which picks interaction flags of its own. Only selecting is allowed,
    // so a link in the text cannot be followed from the view.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks a long run without spaces, such as a 300-character link, at the edge; with the
    // horizontal bar off, its end could not be seen otherwise.
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFont(theme().font(TextRole::body));
    view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; }")
                            .arg(ZuvoTheme::css(theme().white), ZuvoTheme::css(theme().ink),
                                 ZuvoTheme::css(theme().rule)));
    // Plain text only: nothing of it is read as markup.
    view->setPlainText(displayLines(text));
    return view;
}

// The parameters are moved into the members, so the body must read _from and _text instead.
TextScreen::TextScreen(Navigator &navigator, QString from, QString text, QWidget *parent)
    : Screen(parent), _from(std::move(from)), _text(std::move(text)) {
    setObjectName(QStringLiteral("textScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The sender's name is peer text: the bar shows it on one line, escaped and cut.
    auto *bar = new TopBar(QStringLiteral("Text from ") + _from, true, this);
    connect(bar, &TopBar::backRequested, this, [&navigator] { navigator.maybePop(); });
    outer->addWidget(bar);

    auto *col = new QVBoxLayout;
    col->setContentsMargins(32, 12, 32, 28);
    col->setSpacing(0);
    QPlainTextEdit *view = peerTextView(_text, this);
    view->setObjectName(QStringLiteral("text"));
    col->addWidget(view, 1);
    _link = singleWebLink(_text);
    if (_link) {
        // The whole link, as it will be opened, before anyone presses Open.
        col->addSpacing(12);
        auto *link = new TextLabel(QStringLiteral("Open goes to ") + *_link, TextRole::small, this, 4);
        link->setObjectName(QStringLiteral("link"));
        col->addWidget(link);
    }
    col->addSpacing(16);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto *copy = makeButton(QStringLiteral("Copy"), ButtonKind::filled, this);
    copy->setObjectName(QStringLiteral("copy"));
    copy->setFixedHeight(48);
    copy->setProperty("fixedHeight", true);
    connect(copy, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(_text);
        SnackBar::show(this, QStringLiteral("Text copied."));
    });
    buttons->addWidget(copy, 1);
    if (_link) {
        auto *open = makeButton(QStringLiteral("Open"), ButtonKind::outlined, this);
        open->setObjectName(QStringLiteral("open"));
        open->setFixedHeight(48);
        open->setProperty("fixedHeight", true);
        // Strict parsing gives an invalid QUrl for a malformed link instead of repairing it into
        // something other than the link line shows. _link can be dereferenced here because the
        // button exists only when it is set, and nothing changes it later.
        connect(open, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl(*_link, QUrl::StrictMode)); });
        buttons->addWidget(open, 1);
    }
    col->addLayout(buttons);
    outer->addLayout(col, 1);
}

} // namespace zuvo
