/*
 * Drives one browsing session from connecting to saving. Opening the session yields the roots, the
 * first root is opened, its entries fill the right pane, and the ids in _selection decide what is
 * saved. Each step writes the members first; _rebuild then replaces the whole content from them,
 * and _rebuildTitle refreshes the title area. The long steps are coroutines that check, after a
 * wait, that the screen still exists and is not disposed before they touch it. Leaving the
 * navigator or being destroyed closes the session, once.
 */
#include "app/screens/browse_screen.h"

#include "app/screens/browse_error_view.h"
#include "app/screens/browse_file_row.h"
#include "app/screens/browse_root_sidebar.h"
#include "app/screens/rebuild_gate.h"
#include "app/theme/buttons.h"
#include "app/text/formats.h"
#include "app/theme/hairline.h"
#include "app/theme/snack_bar.h"
#include "app/theme/spinner.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"
#include "protocol/peer_names.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zuvo {

namespace {

constexpr int kSidebarWidth = 220;
constexpr int kProgressMaxWidth = 360;

// Widgets that a rebuild replaces may be handling the click that caused it: they leave the
// tree at once and are deleted later.
void discard(QWidget *w) {
    if (!w) return;
    w->hide();
    // Losing its parent also takes the widget out of the layout, so the new content does not end
    // up beside the old.
    w->setParent(nullptr);
    w->deleteLater();
}

// The layout makes box the parent of child, so callers may create child without one.
QWidget *centred(QWidget *child, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *col = new QVBoxLayout(box);
    col->addStretch(1);
    col->addWidget(child, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return box;
}

QScrollArea *plainScroll(QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

} // namespace

BrowseScreen::BrowseScreen(Navigator &navigator, std::unique_ptr<BrowseSessionService> session, DiscoveredDevice device,
                           QWidget *parent)
    : Screen(parent), _navigator(navigator), _session(std::move(session)), _device(std::move(device)) {
    setObjectName(QStringLiteral("browseScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *bar = new TopBar(_device.name, true, this);
    connect(bar, &TopBar::backRequested, this, [this] { _navigator.maybePop(); });
    _titleArea = new QWidget(bar);
    _titleArea->setObjectName(QStringLiteral("titleArea"));
    auto *area = new QHBoxLayout(_titleArea);
    area->setContentsMargins(12, 0, 0, 0);
    area->setSpacing(0);
    _progress = new TextLabel(QString(), TextRole::small, _titleArea, 1);
    _progress->setObjectName(QStringLiteral("downloading"));
    _progress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    area->addWidget(_progress);
    _saveButton = makeButton(QString(), ButtonKind::filled, _titleArea);
    _saveButton->setObjectName(QStringLiteral("save"));
    _saveButton->setFixedHeight(34);
    _saveButton->setProperty("fixedHeight", true);
    connect(_saveButton, &QPushButton::clicked, this, [this] { _saveSelected(); });
    area->addWidget(_saveButton);
    bar->layout()->addWidget(_titleArea);
    outer->addWidget(bar);
    outer->addWidget(new Hairline(0, this));

    _body = new QVBoxLayout;
    _body->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(_body, 1);

    _gate = new RebuildGate(this, [this] { _rebuildTitle(); });
    // The watch moves to the session's current download first, then the title is drawn for that
    // same download.
    connect(_session.get(), &BrowseSessionService::changed, this, [this] {
        _watchDownload();
        _rebuildTitle();
    });
    // Leaving the navigator's stack is the end of the screen, whenever it is deleted.
    connect(&_navigator, &Navigator::changed, this, [this] {
        // The stack can change before this screen is on it, so absence means leaving only once the
        // screen has been seen there.
        if (_navigator.routes().contains(this)) {
            _routed = true;
        } else if (_routed) {
            _dispose();
        }
    });

    _rebuild();
    _rebuildTitle();
    // Last, because it runs at once up to its first wait and relies on the layout and the title
    // widgets being there.
    _init();
}

BrowseScreen::~BrowseScreen() {
    // Closing notifies at once when nothing is open: nothing of this screen answers any more.
    QObject::disconnect(_watchedConnection);
    QObject::disconnect(_session.get(), nullptr, this, nullptr);
    _dispose();
}

void BrowseScreen::_dispose() {
    // Reached when the screen leaves the navigator and again from the destructor: the second call
    // must not close the session again.
    if (_disposed) return;
    // Set before closing, so that a coroutine resumed by the close already finds the screen
    // unmounted.
    _disposed = true;
    _session->close(); // not awaited: the session ends on its own; a running save then fails
}

QCoro::Task<void> BrowseScreen::_init() {
    QPointer<BrowseScreen> self(this);
    BrowseSessionService *session = _session.get();
    std::optional<BrowseEnding> failure;
    std::vector<BrowseEntry> roots;
    // Follows the work so that the catch can tell what failed: connect until open returns, list
    // from then on.
    BrowseStep step = BrowseStep::connect;
    try {
        co_await session->open();
        if (!self || !self->_mounted()) co_return;
        step = BrowseStep::list;
        roots = co_await session->list();
    } catch (...) {
        if (self) failure = session->ending(std::current_exception(), step); // the screen owns the session
    }
    if (!self || !self->_mounted()) co_return;
    self->_connecting = false;
    if (failure) {
        // Runs only through the wrapper made in _showError, which has checked self. Setting
        // _connecting brings the spinner back, and _init starts over with open.
        self->_showError(*failure, [self] {
            self->_connecting = true;
            self->_rebuild();
            self->_init();
        });
        co_return;
    }
    // Set even when the device has no roots. _rebuild then shows both panes, with no rows in the
    // sidebar and "Empty." on the right.
    self->_roots = roots;
    self->_rebuild();
    if (!roots.empty()) co_await self->openRoot(roots.front());
}

void BrowseScreen::_showError(BrowseEnding ending, std::function<void()> again) {
    // Only these two kinds get a Retry; for the others _retry stays empty, and the view then has
    // no button.
    const bool connection = ending.couldNotConnect() || ending.kind == BrowseEnding::Kind::connectionLost;
    _error = std::move(ending);
    _retry = {};
    if (connection) {
        QPointer<BrowseScreen> self(this);
        // The error view runs its own copy of this function, so clearing _retry inside it does not
        // destroy what is running; the view itself is only deleted later. The error goes before
        // again is called, because again may set a new one.
        _retry = [self, again = std::move(again)] {
            if (!self || !self->_mounted()) return;
            self->_error.reset();
            self->_retry = {};
            self->_rebuild();
            again();
        };
    }
    _rebuild();
}

// The root is taken by value: the caller's entry belongs to a sidebar row that the _rebuild below
// discards, while the copy lasts through the wait.
QCoro::Task<void> BrowseScreen::openRoot(BrowseEntry root) {
    QPointer<BrowseScreen> self(this);
    BrowseSessionService *session = _session.get();
    // Each call takes the next number. If A starts as 1 and B as 2 while A still waits, A comes
    // back, finds 2 and drops its result, be it entries or an error; B then fills the pane.
    const quint64 generation = ++_listingGeneration;
    _currentRoot = root;
    _entries.reset();
    _selection.clear();
    _listing = true;
    _error.reset();
    _retry = {};
    _rebuild();
    // The selection is empty now, so this hides the title area with its Save button.
    _rebuildTitle();

    std::optional<BrowseEnding> failure;
    std::vector<BrowseEntry> entries;
    try {
        entries = co_await session->list(root.id);
    } catch (...) {
        if (self) failure = session->ending(std::current_exception(), BrowseStep::list, root.name);
    }
    if (!self || !self->_mounted()) co_return;
    // A root clicked since owns the pane: its listing comes after this one.
    if (generation != self->_listingGeneration) co_return;
    self->_listing = false;
    if (failure) {
        self->_showError(*failure, [self, root] {
            if (self) self->openRoot(root);
        });
        co_return;
    }
    self->_entries = std::move(entries);
    self->_rebuild();
}

QCoro::Task<void> BrowseScreen::_saveSelected() {
    QPointer<BrowseScreen> self(this);
    BrowseSessionService *session = _session.get();
    // Copied in listing order before the first wait: opening another root meanwhile resets
    // _entries without disturbing this save.
    std::vector<BrowseEntry> chosen;
    if (_entries) {
        for (const BrowseEntry &e : *_entries)
            if (_selection.contains(e.id)) chosen.push_back(e);
    }
    if (chosen.empty()) co_return;
    const std::optional<QString> rootName = _currentRoot ? std::optional(_currentRoot->name) : std::nullopt;
    const QString deviceName = _device.name;

    std::optional<BrowseEnding> failure;
    QString folder;
    // Covers naming and finding the folder. It turns to save before the first file, and current
    // stays empty until then, so a folder failure names no file.
    BrowseStep step = BrowseStep::saveFolder;
    std::optional<QString> current; // the file being saved
    try {
        // The phone names the device and the root: together they stay one component below the root.
        const QString name = BrowseSessionService::saveFolderName(deviceName, rootName);
        // Stands before the name is joined to the path, and inside the try so that an exception
        // from it is reported as a folder failure.
        requirePlainFileName(name, "folder name");
        folder = co_await BrowseSessionService::downloadsRoot() + QLatin1Char('/') + name;
        step = BrowseStep::save;
        // One file at a time: the first exception ends the loop, current names the file it struck,
        // and the files after it are not tried.
        for (const BrowseEntry &entry : chosen) {
            if (!self || !self->_mounted()) co_return;
            current = entry.name;
            co_await session->downloadTo(entry, folder);
        }
    } catch (...) {
        // The screen is gone once the session closes under a save: nobody to tell.
        if (self && self->_mounted()) failure = session->ending(std::current_exception(), step, current);
    }
    if (!self || !self->_mounted()) co_return;
    if (failure && failure->couldNotConnect()) {
        // The phone cannot be reached again: said where the files were, with Retry.
        self->_showError(*failure, [self] {
            if (self) self->_saveSelected();
        });
        co_return;
    }
    // Other failures leave the listing and the selection as they are, so the user can press Save
    // again.
    if (failure) {
        SnackBar::show(self->window(), failure->sentence);
        co_return;
    }
    SnackBar::show(self->window(),
                   QStringLiteral("Saved ") + QString::number(chosen.size()) + QStringLiteral(" to ") + folder);
    self->_selection.clear();
    self->_syncSelection();
}

// Chooses among three states. A failed connect has an error and no roots, so the error view takes
// the whole body; a failed listing has roots, so the sidebar stays and the error goes into the
// right pane.
void BrowseScreen::_rebuild() {
    discard(_content);
    // These pointers belong to the content just discarded and must go with it; _buildRightPane
    // fills the list again.
    _rows.clear();
    if (_connecting) {
        auto *spinner = new Spinner(16, 1.5);
        spinner->setObjectName(QStringLiteral("spinner"));
        _content = centred(spinner, this);
    } else if (!_error || _roots) {
        _content = new QWidget(this);
        auto *panes = new QHBoxLayout(_content);
        panes->setContentsMargins(0, 0, 0, 0);
        panes->setSpacing(0);
        auto *sidebar = new BrowseRootSidebar(
            _roots.value_or(std::vector<BrowseEntry>{}), _currentRoot,
            [this](const BrowseEntry &root) { openRoot(root); }, _content);
        sidebar->setFixedWidth(kSidebarWidth);
        panes->addWidget(sidebar);
        auto *line = new QWidget(_content);
        line->setObjectName(QStringLiteral("paneRule"));
        line->setFixedWidth(1);
        line->setAttribute(Qt::WA_StyledBackground);
        line->setStyleSheet(QStringLiteral("background: %1;").arg(ZuvoTheme::css(theme().rule)));
        panes->addWidget(line);
        panes->addWidget(_buildRightPane(_content), 1);
    } else {
        _content = new BrowseErrorView(*_error, this, _retry);
    }
    _body->addWidget(_content);
}

QWidget *BrowseScreen::_buildRightPane(QWidget *parent) {
    // The order matters: a running listing hides everything else, and an error comes before
    // "Empty.", since _entries is unset after a failed listing too.
    if (_listing) {
        auto *spinner = new Spinner(16, 1.5);
        spinner->setObjectName(QStringLiteral("spinner"));
        return centred(spinner, parent);
    }
    if (_error) return new BrowseErrorView(*_error, parent, _retry);
    if (!_entries || _entries->empty()) {
        auto *empty = new TextLabel(QStringLiteral("Empty."), TextRole::mutedBody);
        empty->setObjectName(QStringLiteral("empty"));
        return centred(empty, parent);
    }
    auto *scroll = plainScroll(parent);
    scroll->setObjectName(QStringLiteral("entries"));
    auto *list = new QWidget(scroll);
    auto *col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    _rows.reserve(_entries->size());
    bool first = true;
    for (const BrowseEntry &entry : *_entries) {
        // Lines go between rows only: 3 entries get 2 lines.
        if (!first) col->addWidget(new Hairline(0, list));
        first = false;
        // The handler needs the row, but the row's constructor needs the handler. Both sides share
        // this pointer, which is filled in before a click can arrive.
        auto self = std::make_shared<BrowseFileRow *>(nullptr); // the row, once made
        auto *row = new BrowseFileRow(
            entry, _selection.contains(entry.id), [this, self] { _toggle(*self); }, list);
        *self = row;
        col->addWidget(row);
        _rows.push_back(row);
    }
    col->addStretch(1);
    scroll->setWidget(list);
    return scroll;
}

// Updates one row and the title without _rebuild, so the list keeps its widgets and its scroll
// position.
void BrowseScreen::_toggle(BrowseFileRow *row) {
    const QString &id = row->entry().id;
    if (_selection.contains(id)) {
        _selection.remove(id);
    } else {
        _selection.insert(id);
    }
    row->setSelected(_selection.contains(id));
    _rebuildTitle();
}

void BrowseScreen::_syncSelection() {
    for (BrowseFileRow *row : _rows) row->setSelected(_selection.contains(row->entry().id));
    _rebuildTitle();
}

void BrowseScreen::_watchDownload() {
    const std::shared_ptr<ActiveDownload> &now = _session->activeDownload();
    // The session also signals other changes; while the download is the same, its connection
    // stays.
    if (now == _watched) return;
    QObject::disconnect(_watchedConnection);
    // Shared ownership keeps the download alive for as long as it is being watched.
    _watched = now;
    // Bytes arrive at every chunk: the title follows them at most once per interval.
    if (_watched)
        _watchedConnection = connect(_watched.get(), &ActiveDownload::changed, this, [this] { _gate->poke(false); });
}

void BrowseScreen::_rebuildTitle() {
    // The area shows only while something is selected, and holds either the progress or the Save
    // button. With an empty selection a running download is not shown either.
    _titleArea->setVisible(!_selection.isEmpty());
    const std::shared_ptr<ActiveDownload> &download = _session->activeDownload();
    _saveButton->setVisible(!download);
    _progress->setVisible(bool(download));
    if (download) {
        // Rounded down, so 99.9 percent reads 99% and 100% waits for the last byte.
        const QString text =
            QString::number(percentOf(download->received(), download->total(), PercentRounding::down)) +
            QStringLiteral("%   ") + download->entry().name;
        _progress->setFullText(text);
        // Sized to the text plus 4, up to the limit: a text 200 wide gives 204, one 500 wide gives
        // 360.
        _progress->setFixedWidth(
            std::min(kProgressMaxWidth, QFontMetrics(_progress->font()).horizontalAdvance(text) + 4));
    } else {
        _saveButton->setText(QStringLiteral("Save ") + QString::number(_selection.size()));
    }
}

} // namespace zuvo
