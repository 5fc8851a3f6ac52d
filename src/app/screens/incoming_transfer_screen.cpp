/*
 * Follows one incoming batch on a page that redraws itself from the shared IncomingTransfer. The
 * constructor writes what stays fixed (sender, summary, total size) once and creates the widgets
 * that vary. The transfer's changed signal pokes a RebuildGate, whose callback is _rebuild().
 * While the batch runs, _rebuild() feeds the bar, the progress line and the rate; once done()
 * holds, it reveals the result block with either the saved folder or the failure message.
 */
#include "app/screens/incoming_transfer_screen.h"

#include "app/screens/rebuild_gate.h"
#include "app/theme/buttons.h"
#include "app/text/formats.h"
#include "app/theme/hairline.h"
#include "app/theme/linear_progress.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace zuvo {

QString dirOf(const QString &path) {
    // "/a/b.txt" gives "/a" and "b.txt" comes back whole. "/b.txt" has its slash at 0, so the
    // result is empty.
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    return slash < 0 ? path : path.left(slash);
}

QString IncomingTransferScreen::progressLine(const IncomingTransfer &t) {
    QString line = formatBytes(t.bytesReceived()) + QStringLiteral(" / ") + formatBytes(t.bytesTotal()) +
                   QStringLiteral("   ") + QString::number(percentOf(t.bytesReceived(), t.bytesTotal())) +
                   QLatin1Char('%');
    // The index counts from zero, so index 2 of 5 files reads "3/5". A single file gets no
    // counter.
    if (t.fileCount() >= 2) line += QStringLiteral("   %1/%2").arg(t.currentIndex() + 1).arg(t.fileCount());
    return line;
}

IncomingTransferScreen::IncomingTransferScreen(Navigator &navigator, std::shared_ptr<IncomingTransfer> transfer,
                                               std::function<void()> onHome, QWidget *parent)
    : Screen(parent), _navigator(navigator), _transfer(std::move(transfer)), _onHome(std::move(onHome)) {
    setObjectName(QStringLiteral("incomingTransferScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new TopBar(QStringLiteral("Receiving"), true, this);
    connect(bar, &TopBar::backRequested, this, [this] { _navigator.maybePop(); });
    outer->addWidget(bar);

    auto *col = new QVBoxLayout;
    col->setContentsMargins(32, 12, 32, 28);
    col->setSpacing(0);
    outer->addLayout(col, 1);
    const IncomingTransfer &t = *_transfer;
    col->addWidget(new SectionLabel(QStringLiteral("From"), this));
    col->addSpacing(6);
    auto *sender = oneLine(t.senderName(), TextRole::title, this);
    sender->setObjectName(QStringLiteral("sender"));
    col->addWidget(sender);
    col->addSpacing(4);
    const auto &files = t.manifest().files();
    // A count of 0 takes the second branch and reads "0 files", so front() is not called for it.
    const QString summary =
        t.fileCount() == 1 ? files.front().name() : QString::number(t.fileCount()) + QStringLiteral(" files");
    auto *summaryLabel = oneLine(summary, TextRole::body, this);
    summaryLabel->setObjectName(QStringLiteral("summary"));
    col->addWidget(summaryLabel);
    col->addSpacing(2);
    auto *size = new TextLabel(formatBytes(t.bytesTotal()), TextRole::small, this);
    size->setObjectName(QStringLiteral("size"));
    col->addWidget(size);
    col->addSpacing(20);
    _bar = new LinearProgress(this);
    _bar->setObjectName(QStringLiteral("progress"));
    col->addWidget(_bar);
    col->addSpacing(8);
    _line = new TextLabel(QString(), TextRole::small, this);
    _line->setObjectName(QStringLiteral("progressLine"));
    col->addWidget(_line);
    col->addSpacing(2);
    _rate = new TextLabel(QString(), TextRole::small, this);
    _rate->setObjectName(QStringLiteral("rateLine"));
    col->addWidget(_rate);
    // Rates are timed from the building of this page, not from a start time kept by the transfer.
    _clock.start();
    col->addStretch(1);

    _result = new QWidget(this);
    _result->setObjectName(QStringLiteral("result"));
    auto *result = new QVBoxLayout(_result);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(0);
    result->addWidget(new Hairline(0, _result));
    result->addSpacing(16);
    _savedBox = new QWidget(_result);
    auto *saved = new QVBoxLayout(_savedBox);
    saved->setContentsMargins(0, 0, 0, 0);
    saved->setSpacing(6);
    saved->addWidget(new SectionLabel(QStringLiteral("Saved to"), _savedBox));
    _savedDir = new TextLabel(QString(), TextRole::mutedBody, _savedBox, 2);
    _savedDir->setObjectName(QStringLiteral("savedTo"));
    saved->addWidget(_savedDir);
    saved->addSpacing(8);
    _openFolder = makeButton(QStringLiteral("Open folder"), ButtonKind::outlined, _savedBox);
    _openFolder->setObjectName(QStringLiteral("openFolder"));
    _openFolder->setFixedWidth(180);
    saved->addWidget(_openFolder, 0, Qt::AlignLeft);
    connect(_openFolder, &QPushButton::clicked, this, [this] {
        // Asked again at the click, since savedFolder() is wanted only when at least one path was
        // saved.
        if (!_transfer->savedPaths().isEmpty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(_transfer->savedFolder()));
    });
    result->addWidget(_savedBox);
    _failure = new TextLabel(QString(), TextRole::body, _result, 2);
    _failure->setObjectName(QStringLiteral("failure"));
    QFont f = _failure->font();
    f.setPixelSize(14);
    _failure->setFont(f);
    _failure->setTone("accent");
    result->addWidget(_failure);
    result->addSpacing(18);
    auto *done = makeButton(QStringLiteral("Done"), ButtonKind::filled, _result);
    done->setObjectName(QStringLiteral("done"));
    done->setFixedHeight(44);
    done->setProperty("fixedHeight", true);
    connect(done, &QPushButton::clicked, this, [this] {
        // The callback may be empty; the button then does nothing.
        if (_onHome) _onHome();
    });
    result->addWidget(done);
    col->addWidget(_result);

    _gate = new RebuildGate(this, [this] { _rebuild(); });
    // The flag is true when the batch has ended or stands at another file than the one last drawn,
    // and false for mere byte progress. With index 2 drawn, a change to index 3 passes true, and
    // keeps doing so until _rebuild() has stored 3. Having this page as context ends the
    // connection with the page, so the lambda can't run on a destroyed one.
    connect(_transfer.get(), &IncomingTransfer::changed, this,
            [this] { _gate->poke(_transfer->done() || _transfer->currentIndex() != _shownIndex); });
    // Must come last: _rebuild() writes to the labels and boxes without null checks. It also draws
    // a transfer that had already ended before the page was built, without waiting for another
    // change.
    _rebuild();
}

void IncomingTransferScreen::_rebuild() {
    const IncomingTransfer &t = *_transfer;
    _shownIndex = t.currentIndex();
    // Once done, the bar is set full whatever the outcome and byte counts; the result block tells
    // success from failure.
    _bar->setValue(t.done() ? 1.0 : fractionOf(t.bytesReceived(), t.bytesTotal()));
    _line->setFullText(progressLine(t));
    if (!t.done()) {
        _rate->setFullText(rateLine(_meter, _clock.elapsed(), t.bytesReceived(), t.bytesTotal()));
    } else {
        // Emptied at the end, or the last measured rate would stay on the page beside the result.
        _rate->setFullText(QString());
    }
    _result->setVisible(t.done());
    // Outcome, message and saved paths are read only past this point, when the batch has ended.
    if (!t.done()) return;
    // Any outcome other than completed is shown as a failure, so a new outcome value would land
    // there too, with the transfer's message as its text.
    const bool completed = t.outcome() == TransferOutcome::completed;
    _savedBox->setVisible(completed);
    _failure->setVisible(!completed);
    if (!completed) {
        _failure->setFullText(t.message());
    } else {
        // A completed batch can have no saved paths: a dash then stands for the folder, and the
        // button is hidden because there is nothing to open.
        _savedDir->setFullText(t.savedPaths().isEmpty() ? QStringLiteral("\u2014") : t.savedFolder());
        _openFolder->setVisible(!t.savedPaths().isEmpty());
    }
}

} // namespace zuvo
