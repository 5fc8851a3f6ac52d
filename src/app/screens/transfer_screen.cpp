/*
 * Shows the progress of one outgoing transfer and lets the user cancel, repeat or leave it. The
 * constructor builds the widgets once; after that _rebuild copies the transfer's current state
 * into them. The transfer's changed signal reaches _rebuild through a RebuildGate, and a
 * one-second timer refreshes the state line during a retry pause. _rebuild and _onAction test the
 * state in matching order, so the main button does what its label says. A retry starts a new
 * transfer and replaces this screen with one that follows it.
 */
#include "app/screens/transfer_screen.h"

#include "app/screens/rebuild_gate.h"
#include "app/theme/buttons.h"
#include "app/text/display_text.h"
#include "app/text/formats.h"
#include "app/theme/hairline.h"
#include "app/theme/linear_progress.h"
#include "app/theme/section_label.h"
#include "app/theme/spinner.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QTimer>
#include <QStyle>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zuvo {

// The name is first elided to 260 pixels in the widget's font and its ampersands are doubled
// after, so the cut cannot split a pair and the doubling uses up no width. "Tom & Ann" becomes
// "Tom && Ann", which a button draws with one ampersand.
QString TransferScreen::whenBackLabel(const QWidget &widget, const QString &name) {
    QString shown = widget.fontMetrics().elidedText(displayText(name), Qt::ElideRight, 260);
    return QStringLiteral("Send when %1 is back").arg(shown.replace(QLatin1Char('&'), QStringLiteral("&&")));
}

// isAwaitingOpen is asked before the state, so its sentence wins over that of any state. The empty
// string at the end is for a value outside the cases.
QString TransferScreen::stateText(const ActiveTransfer &t) {
    if (t.isAwaitingOpen()) return QStringLiteral("Waiting for the other device.");
    switch (t.state()) {
    case TransferState::preparing: return QStringLiteral("Preparing.");
    case TransferState::handshaking: return QStringLiteral("Connecting.");
    case TransferState::running:
        if (t.text()) return QStringLiteral("Sending the text.");
        return QStringLiteral("%L1 of %L2").arg(t.currentIndex() + 1).arg(t.files().size());
    case TransferState::waiting: return QStringLiteral("Waiting for ") + t.target().name + QLatin1Char('.');
    case TransferState::retrying: {
        const qint64 left = t.retryAtMillis() - QDateTime::currentMSecsSinceEpoch();
        if (t.retryAtMillis() == 0 || left <= 0) return QStringLiteral("Connection lost. Trying again...");
        // Rounds up to whole seconds: 2300 ms left gives (2300 + 999) / 1000 = 3, and 1 ms gives
        // 1. Zero is never shown, since the line above has already taken left <= 0.
        return QStringLiteral("Connection lost. Trying again in %L1 s...").arg((left + 999) / 1000);
    }
    case TransferState::completed: return QStringLiteral("Done.");
    case TransferState::cancelled: return QStringLiteral("Cancelled.");
    case TransferState::rejected: return QStringLiteral("Rejected.");
    case TransferState::failed: return QStringLiteral("Failed.");
    }
    return {};
}

QString TransferScreen::progressLine(const ActiveTransfer &t) {
    return formatBytes(t.bytesSent()) + QStringLiteral(" / ") + formatBytes(t.bytesTotal()) + QStringLiteral("   ") +
           QString::number(percentOf(t.bytesSent(), t.bytesTotal())) + QLatin1Char('%');
}

// The widgets and the timer must exist before the closing _rebuild, which uses them without null
// checks. The transfer is shared and may outlive the screen; connecting with this as context drops
// the connection when the screen is destroyed.
TransferScreen::TransferScreen(Navigator &navigator, std::shared_ptr<ActiveTransfer> activeTransfer,
                               TransferService &transferService, HomeCallback onHome, QWidget *parent)
    : Screen(parent), _navigator(navigator), _transfer(std::move(activeTransfer)), _transferService(transferService),
      _onHome(std::move(onHome)) {
    setObjectName(QStringLiteral("transferScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new TopBar(QStringLiteral("Transfer"), false, this));

    auto *body = new QVBoxLayout;
    body->setContentsMargins(32, 12, 32, 28);
    body->setSpacing(0);
    outer->addLayout(body, 1);

    body->addWidget(new SectionLabel(QStringLiteral("To"), this));
    body->addSpacing(6);
    auto *name = oneLine(_transfer->target().name, TextRole::title, this);
    name->setObjectName(QStringLiteral("target"));
    body->addWidget(name);
    body->addSpacing(2);
    _state = new TextLabel(QString(), TextRole::mutedBody, this);
    _state->setObjectName(QStringLiteral("state"));
    body->addWidget(_state);
    _failure = new TextLabel(QString(), TextRole::body, this, 3);
    _failure->setObjectName(QStringLiteral("failureReason"));
    _failure->setTone("accent");
    _failure->setWordWrap(true);
    _failure->hide();
    body->addWidget(_failure);
    _note = new TextLabel(QString(), TextRole::mutedBody, this, 3);
    _note->setObjectName(QStringLiteral("note"));
    _note->setWordWrap(true);
    _note->hide();
    body->addWidget(_note);
    body->addSpacing(20);
    _bar = new LinearProgress(this);
    _bar->setObjectName(QStringLiteral("progress"));
    body->addWidget(_bar);
    body->addSpacing(8);
    _line = new TextLabel(QString(), TextRole::small, this);
    _line->setObjectName(QStringLiteral("progressLine"));
    body->addWidget(_line);
    body->addSpacing(2);
    _rate = new TextLabel(QString(), TextRole::small, this);
    _rate->setObjectName(QStringLiteral("rateLine"));
    body->addWidget(_rate);
    // Started before the first _rebuild, which may read elapsed() for the rate line.
    _clock.start();
    body->addSpacing(20);
    body->addWidget(new Hairline(0, this));

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    auto *rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const auto &files = _transfer->files();
    // A row per file for the first ones; a folder of thousands would otherwise take seconds to
    // lay out. The count above tells how far the rest has come.
    const size_t shown = std::min<size_t>(files.size(), kRows);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) rows->addWidget(new Hairline(40, list));
        auto *row = new QWidget(list);
        row->setObjectName(QStringLiteral("file%1").arg(i));
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 11, 0, 11);
        h->setSpacing(0);
        auto *slot = new QWidget(row);
        // The fixed width keeps the file name in place when the spinner is shown or hidden.
        slot->setFixedWidth(14);
        auto *slotLayout = new QHBoxLayout(slot);
        slotLayout->setContentsMargins(0, 0, 0, 0);
        auto *spinner = new Spinner(8, 1.5, slot);
        spinner->hide();
        slotLayout->addWidget(spinner, 0, Qt::AlignCenter);
        h->addWidget(slot);
        h->addSpacing(26);
        auto *fileName = oneLine(files[i].name, TextRole::mutedBody, row);
        fileName->setObjectName(QStringLiteral("name"));
        h->addWidget(fileName, 1);
        h->addSpacing(12);
        auto *trailing = new TextLabel(QString(), TextRole::figures, row);
        trailing->setObjectName(QStringLiteral("trailing"));
        trailing->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        trailing->setMinimumWidth(40);
        h->addWidget(trailing);
        rows->addWidget(row);
        // The widgets belong to their Qt parents; FileRow only points at them. Its status starts
        // at -1, which matches none of 0, 1 or 2, so the first _rebuild styles each row.
        _rows.push_back(FileRow{spinner, fileName, trailing});
    }
    if (files.size() > shown) {
        // With 1250 files, shown is 200 and this line counts the other 1050.
        auto *more = new TextLabel(QStringLiteral("+%L1 more").arg(files.size() - shown), TextRole::small, list);
        more->setObjectName(QStringLiteral("more"));
        more->setContentsMargins(40, 11, 0, 11);
        rows->addWidget(more);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    body->addWidget(scroll, 1);

    _awaitingBox = new QWidget(this);
    _awaitingBox->setObjectName(QStringLiteral("awaitingOpen"));
    _awaitingBox->setAttribute(Qt::WA_StyledBackground);
    // The selector names this widget's id, so the border does not also land on the labels inside.
    _awaitingBox->setStyleSheet(
        QStringLiteral("QWidget#awaitingOpen { border: 1px solid %1; }").arg(ZuvoTheme::css(theme().rule)));
    auto *hint = new QVBoxLayout(_awaitingBox);
    hint->setContentsMargins(16, 14, 16, 14);
    hint->setSpacing(4);
    hint->addWidget(
        new TextLabel(QStringLiteral("The other device isn\u2019t showing the prompt."), TextRole::body, _awaitingBox));
    hint->addWidget(
        new TextLabel(QStringLiteral("Open Zuvo on the phone, then tap Retry."), TextRole::mutedBody, _awaitingBox));
    body->addSpacing(12);
    body->addWidget(_awaitingBox);
    body->addSpacing(16);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    _retryButton = makeButton(QStringLiteral("Retry"), ButtonKind::outlined, this);
    _retryButton->setObjectName(QStringLiteral("retry"));
    _retryButton->setFixedHeight(44);
    _retryButton->setProperty("fixedHeight", true);
    _retryButton->hide();
    actions->addWidget(_retryButton, 1);
    _whenBackButton = makeButton(whenBackLabel(*this, _transfer->target().name), ButtonKind::outlined, this);
    _whenBackButton->setObjectName(QStringLiteral("sendWhenBack"));
    _whenBackButton->setFixedHeight(44);
    _whenBackButton->setProperty("fixedHeight", true);
    _whenBackButton->hide();
    actions->addWidget(_whenBackButton, 1);
    _cancelWaitButton = makeButton(QStringLiteral("Cancel"), ButtonKind::outlined, this);
    _cancelWaitButton->setObjectName(QStringLiteral("cancelWaiting"));
    _cancelWaitButton->setFixedHeight(44);
    _cancelWaitButton->setProperty("fixedHeight", true);
    _cancelWaitButton->hide();
    actions->addWidget(_cancelWaitButton, 1);
    _action = makeButton(QString(), ButtonKind::outlined, this);
    _action->setObjectName(QStringLiteral("action"));
    _action->setFixedHeight(44);
    _action->setProperty("fixedHeight", true);
    actions->addWidget(_action, 1);
    body->addLayout(actions);
    connect(_action, &QPushButton::clicked, this, &TransferScreen::_onAction);
    connect(_retryButton, &QPushButton::clicked, this, [this] { _retry(); });
    connect(_whenBackButton, &QPushButton::clicked, this, [this] { _sendWhenBack(); });
    connect(_cancelWaitButton, &QPushButton::clicked, this, [this] { _transfer->requestCancel(); });
    // The pause before the next try counts down.
    _countdown = new QTimer(this);
    _countdown->setInterval(1000);
    connect(_countdown, &QTimer::timeout, this, [this] { _state->setFullText(stateText(*_transfer)); });

    _gate = new RebuildGate(this, [this] { _rebuild(); });
    connect(_transfer.get(), &ActiveTransfer::changed, this, [this] {
        // A new state, file or cancel shows at once; byte counts are coalesced.
        const bool urgent = _transfer->state() != _shownState || _transfer->currentIndex() != _shownIndex ||
                            _transfer->cancelRequested() != _shownCancel;
        // The _shown values are what _rebuild last drew, not what the last signal carried, so a
        // change stays urgent until it has been drawn.
        _gate->poke(urgent);
    });
    _rebuild();
}

// Draws from the transfer as it is now and needs no record of the signals in between, so several
// changes can be drawn as one. It may run often, so row styling and the button's repolish are
// skipped when nothing changed for them.
void TransferScreen::_rebuild() {
    const ActiveTransfer &t = *_transfer;
    _shownState = t.state();
    _shownIndex = t.currentIndex();
    _shownCancel = t.cancelRequested();
    _state->setFullText(stateText(t));
    // Runs only while a pause counts down.
    if (t.state() == TransferState::retrying && !_countdown->isActive()) _countdown->start();
    // start() on a running QTimer begins the interval anew, hence the isActive test above:
    // frequent redraws would otherwise keep pushing the tick back.
    if (t.state() != TransferState::retrying) _countdown->stop();
    // A total of 0 has no fraction, so the bar gets -1 instead.
    _bar->setValue(t.bytesTotal() > 0 ? fractionOf(t.bytesSent(), t.bytesTotal()) : -1);
    _line->setFullText(progressLine(t));
    if (t.state() == TransferState::running) {
        _rate->setFullText(rateLine(_meter, _clock.elapsed(), t.bytesSent(), t.bytesTotal()));
    } else {
        _rate->setFullText(QString());
    }
    _failure->setVisible(isFinal(t.state()) && !t.failureText().isEmpty() && !t.isAwaitingOpen());
    _failure->setFullText(t.failureText());
    _note->setVisible(t.state() == TransferState::completed && !t.noteText().isEmpty());
    _note->setFullText(t.noteText());
    // A retry resumes what was cut off; after a refusal it asks again.
    // Sent when the device is back: only a device known by its whole key, not answering now;
    // never a text, which would then be kept on disk.
    _whenBackButton->setVisible(t.state() == TransferState::failed && t.wasUnreachable() && !t.text() &&
                                _transferService.canWait(t.target()));
    // While waiting, the main button reads Done, so cancelling needs a button of its own. Once a
    // cancel is requested this one hides and the main button reads Cancelling.
    _cancelWaitButton->setVisible(t.state() == TransferState::waiting && !t.cancelRequested());
    // A cancelled transfer offers a retry only when it carries a failure text. While awaiting the
    // other device the main button is itself Retry, so this one stays hidden.
    _retryButton->setVisible(!t.isAwaitingOpen() &&
                             (t.state() == TransferState::failed || t.state() == TransferState::rejected ||
                              (t.state() == TransferState::cancelled && !t.failureText().isEmpty())));

    const int c = t.currentIndex();
    for (size_t i = 0; i < _rows.size(); ++i) {
        FileRow &row = _rows[i];
        // With the third file under way c is 2: rows 0 and 1 are done, row 2 is active and later
        // ones are pending. In a retry pause row 2 falls back to pending and loses its percentage
        // until the transfer runs again. After completion every row is done, whatever c says.
        const bool active = int(i) == c && t.state() == TransferState::running;
        const bool done = int(i) < c || t.state() == TransferState::completed;
        const int status = active ? 1 : done ? 2 : 0;
        if (active) {
            const int percent = percentOf(t.currentBytes(), t.currentSize());
            row.trailing->setFullText(QString::number(percent) + QLatin1Char('%'));
        }
        // The percentage is written before this test because it moves while the status stays 1;
        // the rest changes only with the status.
        if (status == row.status) continue;
        row.status = status;
        row.spinner->setVisible(active);
        row.name->setTone(status == 0 ? "muted" : "ink");
        if (status == 2) row.trailing->setFullText(QStringLiteral("\u2713"));
        if (status == 0) row.trailing->setFullText(QString());
    }

    _awaitingBox->setVisible(t.isAwaitingOpen());
    QString text;
    bool filled = false, enabled = true;
    // Tested first, as in stateText and _onAction, so Retry wins even over a final state. A
    // waiting transfer whose cancel was requested fails the Done test and reads Cancelling.
    if (t.isAwaitingOpen()) {
        text = QStringLiteral("Retry");
        filled = true;
    } else if (isFinal(t.state()) || (t.state() == TransferState::waiting && !t.cancelRequested())) {
        // A waiting batch goes on by itself: Done only leaves the screen.
        text = QStringLiteral("Done");
        filled = true;
    } else if (t.cancelRequested()) {
        text = QStringLiteral("Cancelling");
        enabled = false;
    } else {
        text = QStringLiteral("Cancel");
    }
    _action->setText(text);
    _action->setEnabled(enabled);
    const char *kind = filled ? "filled" : "outlined";
    // Qt does not restyle a widget when a dynamic property changes, so the button is unpolished
    // and polished again. The comparison spares that work on redraws that keep the kind.
    if (_action->property("kind").toString() != QLatin1String(kind)) {
        _action->setProperty("kind", kind);
        _action->style()->unpolish(_action);
        _action->style()->polish(_action);
    }
}

// Reads the state again at the click, so the action fits the transfer as it is now even when the
// label has yet to be redrawn. Leaving a waiting transfer does not stop it; only the last branch
// asks for a cancel.
void TransferScreen::_onAction() {
    const ActiveTransfer &t = *_transfer;
    if (t.isAwaitingOpen()) {
        _retry();
    } else if (isFinal(t.state()) || t.state() == TransferState::waiting) {
        _goHome();
    } else if (!t.cancelRequested()) {
        _transfer->requestCancel();
        // Asks for the Cancelling label at once, without relying on a changed signal for it.
        _gate->poke(true);
    }
}

// Starts a new transfer of the same content to the same target: startText when the old one carries
// a text, startBatch otherwise. The new screen gets the same home callback, so leaving it leads to
// the same place.
void TransferScreen::_retry() {
    auto next = _transfer->text() ? _transferService.startText(*_transfer->text(), _transfer->target())
                                  : _transferService.startBatch(_transfer->files(), _transfer->target());
    _navigator.replace(this, new TransferScreen(_navigator, std::move(next), _transferService, _onHome));
}

void TransferScreen::_sendWhenBack() {
    auto next = _transferService.sendWhenBack(_transfer->files(), _transfer->target());
    // Without a new transfer there is nothing to follow, so this screen stays, with its buttons as
    // they were.
    if (!next) return;
    _navigator.replace(this, new TransferScreen(_navigator, std::move(next), _transferService, _onHome));
}

// A given callback replaces the default return to the first screen. It must hold a callable
// function: only the optional is tested here, and calling an empty std::function throws.
void TransferScreen::_goHome() {
    if (_onHome) {
        (*_onHome)();
    } else {
        _navigator.popUntilFirst();
    }
}

// Returns false in each case. Once the transfer is final or waiting, _goHome does the leaving
// itself, so going back honours the home callback just as Done does. In any other state going back
// does nothing.
bool TransferScreen::willPop() {
    if (isFinal(_transfer->state()) || _transfer->state() == TransferState::waiting) _goHome();
    return false;
}

} // namespace zuvo
