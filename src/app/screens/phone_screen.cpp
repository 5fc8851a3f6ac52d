/*
 * Presents a WebShareSession and passes the user's actions on to it. The session holds the truth
 * about files and visitors: its changed signal leads to _refresh, which picks the serving or the
 * failed view and redraws both lists from the session. Transfers and texts from the phone are
 * gathered in _arrivals, and their rows are redrawn from there. Dropped and chosen paths meet in
 * _offerPaths, a coroutine that checks the screen still exists after its wait. On destruction the
 * signals are cut before the session is stopped.
 */
#include "app/screens/phone_screen.h"

#include "app/screens/drop_overlay.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/listing_screen.h"
#include "app/screens/rebuild_gate.h"
#include "app/screens/text_screen.h"
#include "app/text/display_text.h"
#include "app/text/formats.h"
#include "app/theme/buttons.h"
#include "app/theme/hairline.h"
#include "app/theme/qr_code.h"
#include "app/theme/section_label.h"
#include "app/theme/snack_bar.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"

#include <QBoxLayout>
#include <QClipboard>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>

namespace zuvo {

namespace {

// Below this width the code and the files stand one above the other.
constexpr int kTwoColumnsFrom = 760;
// A page address is a version 6 code (41 modules) with its quiet zone: 49 modules of 5 pixels.
constexpr int kCodeSide = 245;

// The address as plain text in a fixed-pitch face (0 and O, l and 1 differ), selectable, wrapped
// anywhere: it has no spaces, and must never widen the window. As tall as its lines.
class AddressView : public QTextEdit {
public:
    // Both scroll bars are off, so text that does not fit would be out of sight; _fit keeps the
    // height equal to the wrapped text.
    explicit AddressView(QWidget *parent) : QTextEdit(parent) {
        setObjectName(QStringLiteral("address"));
        setReadOnly(true);
        setAcceptRichText(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setContextMenuPolicy(Qt::NoContextMenu); // Copy is beside it
        document()->setDocumentMargin(0);
        QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPixelSize(15);
        setFont(f);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: %1; }")
                          .arg(ZuvoTheme::css(theme().ink)));
    }

    void setAddress(const QString &address) {
        // _refresh calls this at each session change; leaving an equal address alone keeps what
        // the user has selected in it.
        if (address == toPlainText()) return;
        setPlainText(address);
        _fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QTextEdit::resizeEvent(event);
        // A new width wraps the address differently, so the height has to be worked out again.
        _fit();
    }

private:
    void _fit() {
        // The document is laid out at the visible width first, since its height depends on where
        // the lines break. The height is rounded up so the last line is not cut: 35.2 becomes 36,
        // plus the frame on both edges.
        document()->setTextWidth(viewport()->width());
        const int h = int(std::ceil(document()->size().height())) + 2 * frameWidth();
        // Setting the height causes another resizeEvent, which comes back here; the comparison
        // ends that round once the height is right.
        if (h != height()) setFixedHeight(h);
    }
};

// Empties a layout whose entries are widgets, spacers or the like; a row's children go with its
// widget. The items are deleted at once but the widgets later, because a click on a row's own
// button can lead to a rebuild while that button is still emitting.
void clearLayout(QBoxLayout *layout) {
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
}

// An address as people write it: IPv4 without its IPv6 mapping.
QString plainAddress(const QHostAddress &address) {
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

} // namespace

// session must not be null. The widget pointers have no value until this body sets them, so the
// session's signals are connected after the widgets are built, and the first _refresh or _start
// comes last.
PhoneScreen::PhoneScreen(Navigator &navigator, std::unique_ptr<WebShareSession> session, ChooseFiles chooseFiles,
                         ShowFile showFile, QWidget *parent)
    : Screen(parent), _navigator(navigator), _session(std::move(session)), _chooseFiles(std::move(chooseFiles)),
      _showFile(std::move(showFile)) {
    setObjectName(QStringLiteral("phoneScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new TopBar(QStringLiteral("Phone without Zuvo?"), true, this);
    // Goes through maybePop so that willPop is asked and stops the session, just as with the back
    // gesture.
    connect(bar, &TopBar::backRequested, this, [this] { _navigator.maybePop(); });
    outer->addWidget(bar);

    _views = new QStackedWidget(this);
    outer->addWidget(_views, 1);

    // Serving: what to do, the code and the address; beside them, the files offered.
    auto *scroll = new QScrollArea(_views);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With no sideways scrolling the content has to fit the width, which is why long labels wrap
    // and the address breaks anywhere.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _serving = new QWidget(scroll);
    _serving->setObjectName(QStringLiteral("serving"));
    auto *col = new QVBoxLayout(_serving);
    col->setContentsMargins(32, 12, 32, 12);
    col->setSpacing(0);
    auto *what = new TextLabel(
        QStringLiteral("Scan this code with the phone\u2019s camera, or type the address in its browser."),
        TextRole::body, _serving);
    what->setObjectName(QStringLiteral("instruction"));
    what->setWordWrap(true);
    col->addWidget(what);
    col->addSpacing(20);

    auto *columns = new QBoxLayout(QBoxLayout::LeftToRight);
    columns->setSpacing(40);
    // Kept as a member because resizeEvent turns this layout between side by side and stacked.
    _columns = columns;
    auto *codeColumn = new QVBoxLayout;
    codeColumn->setSpacing(0);
    // Starts without content; _refresh gives it the address once the session has one.
    _qr = new QrCode(QString(), _serving);
    _qr->setObjectName(QStringLiteral("qrCode"));
    _qr->setFixedSize(kCodeSide, kCodeSide);
    codeColumn->addWidget(_qr, 0, Qt::AlignLeft);
    codeColumn->addSpacing(16);
    codeColumn->addWidget(new SectionLabel(QStringLiteral("Address"), _serving));
    codeColumn->addSpacing(6);
    _address = new AddressView(_serving);
    _address->setFixedWidth(kCodeSide);
    codeColumn->addWidget(_address);
    codeColumn->addSpacing(4);
    auto *copy = makeButton(QStringLiteral("Copy"), ButtonKind::text, _serving);
    copy->setObjectName(QStringLiteral("copy"));
    connect(copy, &QPushButton::clicked, this, [this] {
        const QString address = _address->toPlainText();
        // Before the page has been served there is no address, and the clipboard keeps what it
        // holds.
        if (address.isEmpty()) return;
        QGuiApplication::clipboard()->setText(address);
        SnackBar::show(this, QStringLiteral("Address copied."));
    });
    // Text buttons pad their label: aligned with the text above it.
    auto *copyRow = new QHBoxLayout;
    copyRow->setContentsMargins(-8, 0, 0, 0);
    copyRow->addWidget(copy, 0, Qt::AlignLeft);
    copyRow->addStretch(1);
    codeColumn->addLayout(copyRow);
    // The browsers using the page now, as they name themselves.
    _visitorsBox = new QWidget(_serving);
    _visitorsBox->setObjectName(QStringLiteral("visitors"));
    auto *visitorsCol = new QVBoxLayout(_visitorsBox);
    visitorsCol->setContentsMargins(0, 20, 0, 0);
    visitorsCol->setSpacing(0);
    visitorsCol->addWidget(new SectionLabel(QStringLiteral("Connected"), _visitorsBox));
    visitorsCol->addSpacing(6);
    _visitors = new QVBoxLayout;
    _visitors->setSpacing(8);
    visitorsCol->addLayout(_visitors);
    // The same width as the code, so that a long browser name cannot widen this column.
    _visitorsBox->setFixedWidth(kCodeSide);
    _visitorsBox->hide();
    codeColumn->addWidget(_visitorsBox);
    codeColumn->addStretch(1);
    columns->addLayout(codeColumn);

    auto *filesColumn = new QVBoxLayout;
    filesColumn->setSpacing(0);
    filesColumn->addWidget(new SectionLabel(QStringLiteral("Files for the phone"), _serving));
    filesColumn->addSpacing(8);
    filesColumn->addWidget(new Hairline(0, _serving));
    _files = new QVBoxLayout;
    _files->setSpacing(0);
    filesColumn->addLayout(_files);
    filesColumn->addSpacing(6);
    auto *add = makeButton(QStringLiteral("Add files\u2026"), ButtonKind::text, _serving);
    add->setObjectName(QStringLiteral("addFiles"));
    // Without a chooser the button stays hidden; _choose checks for it again before calling.
    add->setVisible(_chooseFiles != nullptr);
    // The returned task is dropped on purpose: a QCoro task starts running at the call and goes on
    // after its Task object is gone.
    connect(add, &QPushButton::clicked, this, [this] { _choose(); });
    auto *addRow = new QHBoxLayout;
    addRow->setContentsMargins(-8, 0, 0, 0);
    addRow->addWidget(add, 0, Qt::AlignLeft);
    addRow->addStretch(1);
    filesColumn->addLayout(addRow);
    // A text the page shows with Copy, offered as it is typed or pasted onto this screen.
    filesColumn->addSpacing(20);
    filesColumn->addWidget(new SectionLabel(QStringLiteral("Text for the phone"), _serving));
    filesColumn->addSpacing(8);
    _text = new QPlainTextEdit(_serving);
    _text->setObjectName(QStringLiteral("phoneText"));
    _text->setPlaceholderText(QStringLiteral("A link, an address, a note\u2026 It shows on the page with Copy."));
    // Tab leaves the field instead of typing a tab character, so the keyboard can reach the other
    // controls.
    _text->setTabChangesFocus(true);
    _text->setFixedHeight(84);
    _text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; border: 1px solid %2; }")
                             .arg(ZuvoTheme::css(theme().ink), ZuvoTheme::css(theme().rule)));
    // Each edit passes the whole text, not the difference, so clearing the field passes an empty
    // string. Text set from code emits textChanged too and takes the same path.
    connect(_text, &QPlainTextEdit::textChanged, this, [this] { _session->offerText(_text->toPlainText()); });
    filesColumn->addWidget(_text);
    // What came from the phone in this session; hidden until something has.
    _arrivalsBox = new QWidget(_serving);
    _arrivalsBox->setObjectName(QStringLiteral("fromPhone"));
    auto *arrivalsCol = new QVBoxLayout(_arrivalsBox);
    arrivalsCol->setContentsMargins(0, 24, 0, 0);
    arrivalsCol->setSpacing(0);
    arrivalsCol->addWidget(new SectionLabel(QStringLiteral("From the phone"), _arrivalsBox));
    arrivalsCol->addSpacing(8);
    arrivalsCol->addWidget(new Hairline(0, _arrivalsBox));
    _arrivalRows = new QVBoxLayout;
    _arrivalRows->setSpacing(0);
    arrivalsCol->addLayout(_arrivalRows);
    _arrivalsBox->hide();
    filesColumn->addWidget(_arrivalsBox);
    filesColumn->addStretch(1);
    columns->addLayout(filesColumn, 1);
    col->addLayout(columns, 1);
    scroll->setWidget(_serving);
    _views->addWidget(scroll);

    // Not served: why, and Try again.
    _failed = new QWidget(_views);
    _failed->setObjectName(QStringLiteral("notServed"));
    auto *failedCol = new QVBoxLayout(_failed);
    failedCol->setContentsMargins(32, 12, 32, 12);
    failedCol->setSpacing(0);
    _failureText = new TextLabel(QString(), TextRole::body, _failed);
    _failureText->setObjectName(QStringLiteral("failure"));
    _failureText->setWordWrap(true);
    failedCol->addWidget(_failureText);
    failedCol->addSpacing(20);
    auto *again = makeButton(QStringLiteral("Try again"), ButtonKind::outlined, _failed);
    again->setObjectName(QStringLiteral("tryAgain"));
    // The same path as the first start, so a second failure replaces the reason shown.
    connect(again, &QPushButton::clicked, this, &PhoneScreen::_start);
    failedCol->addWidget(again, 0, Qt::AlignLeft);
    failedCol->addStretch(1);
    _views->addWidget(_failed);

    // This row lies outside _views, so Stop does not scroll away with the files; _refresh hides it
    // when nothing is served.
    auto *bottom = new QVBoxLayout;
    bottom->setContentsMargins(32, 12, 32, 28);
    _stopButton = makeButton(QStringLiteral("Stop"), ButtonKind::outlined, this);
    _stopButton->setObjectName(QStringLiteral("stop"));
    _stopButton->setFixedHeight(48);
    _stopButton->setProperty("fixedHeight", true);
    connect(_stopButton, &QPushButton::clicked, this, &PhoneScreen::_stopAndLeave);
    bottom->addWidget(_stopButton);
    outer->addLayout(bottom);

    // Dropped files, and files copied in the file manager, are offered while the page is served.
    auto *overlay = new DropOverlay(
        this, [this](QList<QUrl> urls) { onDrop(std::move(urls)); }, [this] { return _session->isRunning(); });
    // The new text replaces what the field held. setPlainText emits textChanged, which offers it
    // to the session, so no separate offer is made here; the cursor goes to the end so that typing
    // continues there.
    overlay->setOnText([this](const QString &text) {
        _text->setPlainText(text);
        _text->setFocus();
        _text->moveCursor(QTextCursor::End);
    });

    connect(_session.get(), &WebShareSession::changed, this, &PhoneScreen::_refresh);
    // Progress at every chunk is shown at most once per interval; an end at once.
    _arrivalsGate = new RebuildGate(this, [this] { _rebuildArrivals(); }, 200);
    // _arrivals shares ownership of the transfer and keeps it for the life of the screen, so the
    // raw pointer in the handler stays valid. Capturing the shared pointer in a connection of the
    // transfer itself would make it keep itself alive.
    connect(_session.get(), &WebShareSession::incomingTransfer, this, [this](std::shared_ptr<IncomingTransfer> t) {
        IncomingTransfer *raw = t.get();
        _arrivals.push_back({std::move(t), {}, {}});
        // done() is passed along so that the gate can tell the last change from mere progress.
        connect(raw, &IncomingTransfer::changed, this, [this, raw] { _arrivalsGate->poke(raw->done()); });
        _rebuildArrivals();
    });
    // The null transfer is what marks this arrival as a text when the rows are built.
    connect(_session.get(), &WebShareSession::textReceived, this, [this](const QString &from, const QString &text) {
        _arrivals.push_back({nullptr, from, text});
        _rebuildArrivals();
    });
    // The reason is stored first, because _refresh reads _failure to fill the failed view.
    connect(_session.get(), &WebShareSession::ended, this, [this](const QString &why) {
        _failure = why;
        _refresh();
    });
    // A session handed over already running is only displayed; starting it again is left out.
    if (_session->isRunning())
        _refresh();
    else
        _start();
}

PhoneScreen::~PhoneScreen() {
    // Nothing of this screen is told of the stop: it is going.
    _session->disconnect(this);
    // A transfer is shared and may outlive this screen, so each is cut loose separately; texts
    // have none.
    for (const Arrival &a : _arrivals)
        if (a.transfer) a.transfer->disconnect(this);
    // Covers the ways out that do not ask willPop, such as a route removed directly. After willPop
    // or Stop this is a repeated call. _session is still valid here, since members are destroyed
    // after this body.
    _session->stop();
}

// Asking is not without effect: by the time the navigator gets its answer, the session has been
// told to stop. The signals are still connected at this point, unlike in the destructor.
bool PhoneScreen::willPop() {
    _session->stop();
    return true;
}

void PhoneScreen::_start() {
    _failure = _session->start();
    // A start that gives no reason and yet leaves the session not running also counts as a
    // failure, so failure() has a text to return.
    if (!_failure && !_session->isRunning()) _failure = QStringLiteral("The page could not be served.");
    _refresh();
}

// Removes the route directly, without willPop, and therefore stops the session itself. The
// navigator keeps a route that is the only one; the screen then stays open with its session
// stopped.
void PhoneScreen::_stopAndLeave() {
    _session->stop();
    _navigator.remove(this);
}

// The one place that chooses between the two views. It can be called at any time after
// construction and as often as needed, since it derives everything from the session and _failure.
void PhoneScreen::_refresh() {
    // A session that runs but has no address is treated as not served: there would be nothing to
    // scan or type.
    const QStringList urls = _session->isRunning() ? _session->pageUrls() : QStringList();
    if (urls.isEmpty()) {
        // _failure is empty when the session was stopped without a reason; the general sentence
        // stands in then.
        _failureText->setFullText(_failure.value_or(QStringLiteral("The page is not served.")));
        _views->setCurrentWidget(_failed);
        _stopButton->hide();
        return;
    }
    // The page is served, so an older reason is dropped; otherwise a later stop without a reason
    // would show it again.
    _failure.reset();
    // Changes in files or visitors come through here too, so the code is set anew only when the
    // address differs. When there are several addresses, the first is the one shown and copied.
    if (_qr->text() != urls.front()) _qr->setText(urls.front());
    static_cast<AddressView *>(_address)->setAddress(urls.front());
    // Page 0 is the scroll area, which was added first. _serving is inside it and is not itself a
    // page of _views, so it cannot be named here.
    _views->setCurrentWidget(_views->widget(0));
    _stopButton->show();
    _rebuildFiles();
    _rebuildVisitors();
}

// Redraws the whole list instead of patching it, so row numbers and the indexes held by the Remove
// buttons match the session's order again.
void PhoneScreen::_rebuildFiles() {
    clearLayout(_files);
    const std::vector<OutboundFile> &offered = _session->offered();
    if (offered.empty()) {
        auto *empty = new TextLabel(QStringLiteral("Drop files here, or paste files copied in the file manager."),
                                    TextRole::mutedBody, _serving);
        empty->setObjectName(QStringLiteral("noFiles"));
        empty->setWordWrap(true);
        empty->setContentsMargins(0, 14, 0, 8);
        _files->addWidget(empty);
        return;
    }
    // Limits the widgets built: of 250 offered files, 200 get a row and the line below says "and
    // 50 more".
    const size_t shown = std::min(offered.size(), kRows);
    for (size_t i = 0; i < shown; ++i) {
        const OutboundFile &file = offered[i];
        auto *row = new QWidget(_serving);
        row->setObjectName(QStringLiteral("offered%1").arg(i));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        // File names are outside text: one line, escaped and cut.
        auto *name = oneLine(file.name, TextRole::body, row);
        name->setObjectName(QStringLiteral("name"));
        texts->addWidget(name);
        // The size is read from disk at each redraw, not remembered from when the file was
        // offered; QFileInfo gives 0 for a file that no longer exists.
        auto *size = oneLine(formatBytes(QFileInfo(file.path).size()), TextRole::small, row);
        size->setObjectName(QStringLiteral("size"));
        texts->addWidget(size);
        line->addLayout(texts, 1);
        auto *remove = makeButton(QStringLiteral("Remove"), ButtonKind::text, row);
        remove->setObjectName(QStringLiteral("remove"));
        // i is the position at the time of this redraw. The list may have become shorter before
        // the click is handled, and the check keeps the index within it.
        connect(remove, &QPushButton::clicked, this, [this, i] {
            if (i < _session->offered().size()) _session->withdraw(i);
        });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        _files->addWidget(row);
        _files->addWidget(new Hairline(0, _serving));
    }
    if (offered.size() > shown) {
        auto *more = new TextLabel(QStringLiteral("and %L1 more").arg(offered.size() - shown), TextRole::mutedBody,
                                   _serving);
        more->setObjectName(QStringLiteral("more"));
        more->setContentsMargins(0, 10, 0, 0);
        _files->addWidget(more);
    }
}

// Works on a copy of the visitors, so the loop does not depend on the session's own list staying
// unchanged.
void PhoneScreen::_rebuildVisitors() {
    clearLayout(_visitors);
    const std::vector<WebShareSession::Visitor> visitors = _session->visitors();
    for (size_t i = 0; i < visitors.size(); ++i) {
        auto *row = new QWidget(_visitorsBox);
        row->setObjectName(QStringLiteral("visitor%1").arg(i));
        auto *texts = new QVBoxLayout(row);
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(2);
        auto *address = oneLine(plainAddress(visitors[i].address), TextRole::body, row);
        address->setObjectName(QStringLiteral("address"));
        texts->addWidget(address);
        // As the browser names itself: peer text, one line.
        auto *browser = oneLine(visitors[i].browser, TextRole::small, row);
        browser->setObjectName(QStringLiteral("browser"));
        // A browser that gives no name is shown by its address alone, without an empty line under
        // it.
        browser->setVisible(!visitors[i].browser.isEmpty());
        texts->addWidget(browser);
        _visitors->addWidget(row);
    }
    _visitorsBox->setVisible(!visitors.empty());
}

// Draws all arrivals anew, oldest first, from _arrivals and the present state of each transfer.
// One arrival can give several rows, or none.
void PhoneScreen::_rebuildArrivals() {
    clearLayout(_arrivalRows);
    _arrivalsBox->setVisible(!_arrivals.empty());
    // These count rows, not arrivals: a batch with five saved files uses five. With 203 rows in
    // total, rows ends at 200 and more at 3.
    size_t rows = 0, more = 0;
    // One row: a name, a line under it, and a button at its end when there is one.
    const auto addRow = [&](const QString &name, const QString &detail, bool failed, const QString &action,
                            const QString &actionName, std::function<void()> act) {
        // Past the limit a row is only counted, so the callers below need no check of their own.
        if (rows == kRows) {
            ++more;
            return;
        }
        auto *row = new QWidget(_arrivalsBox);
        row->setObjectName(QStringLiteral("arrival%1").arg(rows++));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *nameLabel = oneLine(name, TextRole::body, row);
        nameLabel->setObjectName(QStringLiteral("name"));
        texts->addWidget(nameLabel);
        auto *detailLabel = new TextLabel(detail, TextRole::small, row, 2);
        detailLabel->setObjectName(QStringLiteral("detail"));
        if (failed) detailLabel->setTone("accent");
        texts->addWidget(detailLabel);
        line->addLayout(texts, 1);
        // An empty act means no button, as for progress and failures, or for saved files when no
        // _showFile was given.
        if (act) {
            auto *button = makeButton(action, ButtonKind::text, row);
            button->setObjectName(actionName);
            connect(button, &QPushButton::clicked, this, std::move(act));
            line->addWidget(button, 0, Qt::AlignVCenter);
        }
        _arrivalRows->addWidget(row);
        _arrivalRows->addWidget(new Hairline(0, _arrivalsBox));
    };
    for (const Arrival &a : _arrivals) {
        // No transfer means a text. It is cut to the display limit before the line ends are
        // replaced, so a huge text costs little here. The pair \r\n goes first: "a\r\nb" becomes
        // "a b", with no stray \r left behind.
        if (!a.transfer) {
            // Its start, its lines run together.
            const QString start = QString(a.text.left(kTextDisplayCap))
                                    .replace(QStringLiteral("\r\n"), QStringLiteral(" "))
                                    .replace(QLatin1Char('\n'), QLatin1Char(' '));
            // The handler takes copies of the sender and the full, uncut text, because _arrivals
            // may move its elements when it grows while the button still exists.
            addRow(QStringLiteral("Text from ") + a.from, start, false, QStringLiteral("Open"),
                   QStringLiteral("openText"), [this, from = a.from, text = a.text] {
                       _navigator.push(new TextScreen(_navigator, from, text));
                   });
            continue;
        }
        const IncomingTransfer &t = *a.transfer;
        // Without files there is nothing to name, and front() below needs at least one.
        if (t.fileCount() == 0) continue;
        // Each saved file, and the folder it went to.
        for (const QString &path : t.savedPaths()) {
            std::function<void()> show;
            if (_showFile) show = [this, path] { _showFile(path); };
            addRow(QFileInfo(path).fileName(), dirOf(path), false, QStringLiteral("Show in folder"),
                   QStringLiteral("showInFolder"), std::move(show));
        }
        // A single file is called by its name, a larger batch by its count.
        const QString what = t.fileCount() == 1 ? t.manifest().files().front().name()
                                                : QStringLiteral("%L1 files").arg(t.fileCount());
        // The batch gets a row of its own after its saved files while it runs or when it did not
        // complete. With one of three files saved, that is a row for the file and one for "3
        // files". A completed batch gets none, as its files speak for it.
        if (!t.done()) {
            addRow(what, QStringLiteral("Receiving…  ") + IncomingTransferScreen::progressLine(t), false, {}, {},
                   {});
        } else if (t.outcome() != TransferOutcome::completed) {
            addRow(what, t.message(), true, {}, {}, {});
        }
    }
    if (more > 0) {
        auto *label = new TextLabel(QStringLiteral("and %L1 more").arg(more), TextRole::mutedBody, _arrivalsBox);
        label->setObjectName(QStringLiteral("moreArrivals"));
        label->setContentsMargins(0, 10, 0, 0);
        _arrivalRows->addWidget(label);
    }
}

QCoro::Task<void> PhoneScreen::_choose() {
    if (!_chooseFiles) co_return;
    // The screen can be closed while the chooser is open. Taken before the wait, self turns null
    // in that case, so it must be checked before any member is used again.
    QPointer<PhoneScreen> self(this);
    const QStringList paths = co_await _chooseFiles();
    if (!self || paths.isEmpty()) co_return;
    co_await self->_offerPaths(paths);
}

// urls is taken by value because a coroutine can outlive its caller's list. Links that are not
// local files are passed over. Nothing of the screen is used after the wait, so no check is needed
// here.
QCoro::Task<void> PhoneScreen::onDrop(QList<QUrl> urls) {
    QStringList paths;
    for (const QUrl &url : urls)
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) co_return;
    co_await _offerPaths(paths);
}

// The shared end of dropping and choosing. paths is by value for the same reason as in onDrop.
QCoro::Task<void> PhoneScreen::_offerPaths(QStringList paths) {
    QPointer<PhoneScreen> self(this);
    // Folders are listed first; a long listing shows its progress.
    std::optional<std::vector<OutboundFile>> files = co_await listChosen(_navigator, chosenPaths(paths));
    // The order matters: self comes first, as the last test reaches through it. The session is
    // asked again because it may have stopped during the listing; the files are then dropped.
    if (!self || !files || files->empty() || !self->_session->isRunning()) co_return;
    // No redraw is asked for here; the rows follow when the session reports its change.
    self->_session->offer(std::move(*files));
}

void PhoneScreen::resizeEvent(QResizeEvent *event) {
    Screen::resizeEvent(event);
    // The width is that of the whole screen, margins included: at 760 the files stand beside the
    // code, at 759 below it.
    _columns->setDirection(width() >= kTwoColumnsFrom ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

} // namespace zuvo
