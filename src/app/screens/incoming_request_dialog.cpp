#include "app/screens/incoming_request_dialog.h"

#include "app/screens/text_screen.h"
#include "app/text/display_text.h"
#include "app/theme/buttons.h"
#include "app/text/formats.h"
#include "app/theme/hairline.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace zuvo {

QString IncomingRequestDialog::senderOf(const IncomingRequest &request) {
    return request.manifest().senderName().value_or(QStringLiteral("A nearby device"));
}

QString IncomingRequestDialog::summaryOf(const IncomingRequest &request) {
    if (request.fileCount() == 0 && request.text()) return QStringLiteral("A text");
    const QString files =
        request.fileCount() == 1 ? QStringLiteral("1 file") : QStringLiteral("%L1 files").arg(request.fileCount());
    if (const std::optional<QString> folder = request.onlyFolder())
        return QStringLiteral("Folder ") + *folder + QStringLiteral(": ") + files;
    if (request.fileCount() == 1) return request.firstFileName();
    return files;
}

IncomingRequestDialog::IncomingRequestDialog(std::shared_ptr<IncomingRequest> request, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), _request(std::move(request)),
      _countedWhileShown(_request->countWhileShown()) {
    setObjectName(QStringLiteral("incomingRequestDialog"));
    setWindowTitle(QStringLiteral("Zuvo"));
    setAttribute(Qt::WA_StyledBackground);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(28, 24, 28, 24);
    col->setSpacing(0);
    col->setSizeConstraint(QLayout::SetNoConstraint);

    col->addWidget(new SectionLabel(QStringLiteral("From"), this));
    col->addSpacing(6);
    auto *sender = oneLine(senderOf(*_request), TextRole::title, this);
    sender->setObjectName(QStringLiteral("sender"));
    col->addWidget(sender);
    // A browser names itself as the page read it: peer text, one line.
    if (const std::optional<QString> &browser = _request->browser()) {
        col->addSpacing(2);
        auto *line = oneLine(*browser, TextRole::small, this);
        line->setObjectName(QStringLiteral("browser"));
        col->addWidget(line);
    }
    col->addSpacing(4);
    // A folder is told in one sentence, its size in it: "Folder Trip: 12 files, 4.2 MB".
    const bool folder = _request->onlyFolder().has_value();
    auto *summary = new TextLabel(summaryOf(*_request) +
                                      (folder ? QStringLiteral(", ") + formatBytes(_request->totalSize()) : QString()),
                                  TextRole::body, this, 2);
    summary->setObjectName(QStringLiteral("summary"));
    col->addWidget(summary);
    // A text alone has no size to tell.
    if (!folder && !(_request->fileCount() == 0 && _request->text())) {
        col->addSpacing(2);
        auto *size = new TextLabel(formatBytes(_request->totalSize()), TextRole::small, this);
        size->setObjectName(QStringLiteral("size"));
        col->addWidget(size);
    }
    // A text sent with the offer: escaped, cut, and a few lines high at most; it scrolls.
    if (const std::optional<QString> &text = _request->text()) {
        col->addSpacing(10);
        QPlainTextEdit *view = peerTextView(cutText(*text, kTextDisplayCap), this);
        view->setObjectName(QStringLiteral("text"));
        view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Not the first thing focused: no caret in it, and the keys stay with the dialog.
        view->setFocusPolicy(Qt::ClickFocus);
        view->ensurePolished();
        const int frame = 2 * view->frameWidth() + int(2 * view->document()->documentMargin());
        view->setFixedHeight(kTextLines * QFontMetrics(view->font()).lineSpacing() + frame);
        col->addWidget(view);
    }
    col->addSpacing(16);
    col->addWidget(new Hairline(0, this));
    // A browser has no key, and so no fingerprint to read out.
    if (!_request->fingerprint().isEmpty()) {
        col->addSpacing(10);
        auto *id = oneLine(QStringLiteral("ID  ") + _request->fingerprint(), TextRole::small, this);
        id->setObjectName(QStringLiteral("id"));
        col->addWidget(id);
    }
    col->addSpacing(14);
    // Trust goes to the key the handshake proved, so it is offered only when there is one.
    if (!_request->publicKey().isEmpty()) {
        _always = new QCheckBox(QStringLiteral("Always accept from this device"), this);
        _always->setObjectName(QStringLiteral("alwaysAccept"));
        _always->installEventFilter(this);
        col->addWidget(_always);
    }
    col->addSpacing(14);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto *rejectButton = makeButton(QStringLiteral("Reject"), ButtonKind::outlined, this);
    rejectButton->setObjectName(QStringLiteral("reject"));
    auto *acceptButton = makeButton(QStringLiteral("Accept"), ButtonKind::filled, this);
    acceptButton->setObjectName(QStringLiteral("accept"));
    for (QPushButton *b : {rejectButton, acceptButton}) {
        b->setFixedHeight(44);
        b->setProperty("fixedHeight", true);
        b->setAutoDefault(false);
        b->setDefault(false);
        b->installEventFilter(this);
        buttons->addWidget(b, 1);
    }
    col->addLayout(buttons);
    connect(acceptButton, &QPushButton::clicked, this, [this] { _answer(true); });
    connect(rejectButton, &QPushButton::clicked, this, [this] { _answer(false); });
    setFixedWidth(kMaxWidth);
    // An offer that ends elsewhere takes its dialog with it.
    _request->onWithdrawn([self = QPointer<IncomingRequestDialog>(this)] {
        if (self) self->done(QDialog::Rejected);
    });
    // Answered elsewhere (from its notification): nothing is left to ask.
    _request->onAnswered([self = QPointer<IncomingRequestDialog>(this)](bool accepted) {
        if (self && self->isVisible()) self->done(accepted ? QDialog::Accepted : QDialog::Rejected);
    });
}

bool IncomingRequestDialog::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // Returning true swallows the event. With a guard of 500 ms a click at 320 ms is dropped
        // and one at 500 ms passes; before the first showing the timer is invalid and everything
        // is dropped.
        if (!_shown.isValid() || _shown.elapsed() < _inputGuard.count()) return true;
        break;
    default: break;
    }
    return QDialog::eventFilter(watched, event);
}

// Runs after an acceptance as well, so it relies on the request keeping its first answer.
IncomingRequestDialog::~IncomingRequestDialog() { _request->reject(); }

// _always stays null when the request carries no public key, and that counts as not ticked.
bool IncomingRequestDialog::alwaysAccept() const { return _always && _always->isChecked(); }

void IncomingRequestDialog::_answer(bool accept) {
    if (accept) {
        // Checked before accept() gives the answer, so an offer already answered elsewhere never
        // grants trust from here. The key is not empty, since the checkbox exists only when there
        // is one.
        if (alwaysAccept() && !_request->isAnswered()) emit trustChosen(_request->publicKey(), senderOf(*_request));
        _request->accept();
    } else {
        _request->reject();
    }
    if (isVisible()) done(accept ? QDialog::Accepted : QDialog::Rejected);
}

void IncomingRequestDialog::closeEvent(QCloseEvent *event) {
    // Until the request has an answer, a close asked for by the window system is ignored and the
    // question stays up.
    if (_request->isAnswered()) {
        QDialog::closeEvent(event);
    } else {
        event->ignore();
    }
}

void IncomingRequestDialog::showEvent(QShowEvent *event) {
    // At most 380 wide, and at least 80 from the window's edges.
    if (QWidget *window = parentWidget() ? parentWidget()->window() : nullptr) {
        // A window 1000 wide gives 380, one of 500 gives 500 - 160 = 340, and one of 250 would
        // give 90, so the floor of 120 wins over the margins.
        const int width = std::max(120, std::min(kMaxWidth, window->width() - 2 * kEdgeMargin));
        setFixedWidth(width);
        // Must come before the move below, which centres by height().
        adjustSize();
        // Stacked offers step down and right, so that a new one never sits exactly where the
        // pointer was aimed at the one beneath.
        int beneath = 0;
        for (auto *other : window->findChildren<IncomingRequestDialog *>(Qt::FindDirectChildrenOnly))
            if (other != this && other->isVisible()) ++beneath;
        // Two visible dialogs beneath shift this one by 28 pixels; with six the remainder is 0 and
        // the cascade starts again at the centre.
        const int step = kCascadeOffset * (beneath % kCascadeSteps);
        const QPoint center = window->mapToGlobal(window->rect().center());
        move(center.x() - width / 2 + step, center.y() - height() / 2 + step);
    }
    // Restarted at each showing, so a dialog that is hidden and shown again is guarded anew.
    _shown.start();
    QDialog::showEvent(event);
}

} // namespace zuvo
