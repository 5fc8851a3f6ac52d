#include "app/screens/browse_screen.h"

#include "protocol/display_text.h"

#include "app/screens/rebuild_gate.h"
#include "app/theme/display_pieces.h"
#include "app/theme/formats.h"
#include "app/theme/snack_bar.h"
#include "protocol/peer_names.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zuvo {

namespace {

const ZuvoTheme &theme() {
    static const ZuvoTheme t = ZuvoTheme::light();
    return t;
}

constexpr int kSidebarWidth = 220;
constexpr int kAgeColumn = 60;
constexpr int kSizeColumn = 72;
constexpr int kProgressMaxWidth = 360;

QColor withOpacity(QColor c, qreal opacity) {
    c.setAlphaF(opacity);
    return c;
}

// Widgets that a rebuild replaces may be handling the click that caused it: they leave the
// tree at once and are deleted later.
void discard(QWidget *w) {
    if (!w) return;
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
}

QWidget *centred(QWidget *child, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *col = new QVBoxLayout(box);
    col->addStretch(1);
    col->addWidget(child, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return box;
}

void drawPage(QPainter &p, qreal u) {
    QPainterPath page;
    page.moveTo(4 * u, 2 * u);
    page.lineTo(10.5 * u, 2 * u);
    page.lineTo(14 * u, 5.5 * u);
    page.lineTo(14 * u, 16 * u);
    page.lineTo(4 * u, 16 * u);
    page.closeSubpath();
    p.drawPath(page);
    p.drawPolyline(QPolygonF{QPointF(10.5 * u, 2 * u), QPointF(10.5 * u, 5.5 * u), QPointF(14 * u, 5.5 * u)});
}

// Line icons on an 18-unit grid, scaled to size.
void drawBrowseIcon(QPainter &p, BrowseIcon icon, qreal size) {
    const qreal u = beginLineIcon(p, size);
    switch (icon) {
    case BrowseIcon::camera:
        p.drawRoundedRect(QRectF(1.75 * u, 5 * u, 14.5 * u, 10 * u), 1.5 * u, 1.5 * u);
        p.drawPolyline(QPolygonF{QPointF(6 * u, 5 * u), QPointF(7.25 * u, 3 * u), QPointF(10.75 * u, 3 * u), QPointF(12 * u, 5 * u)});
        p.drawEllipse(QPointF(9 * u, 10 * u), 2.75 * u, 2.75 * u);
        break;
    case BrowseIcon::picture:
        p.drawRoundedRect(QRectF(2 * u, 3 * u, 14 * u, 12 * u), 1 * u, 1 * u);
        p.drawPolyline(QPolygonF{QPointF(2.5 * u, 13.5 * u), QPointF(7 * u, 8.5 * u), QPointF(10 * u, 11.5 * u),
                                 QPointF(12 * u, 9.5 * u), QPointF(15.5 * u, 13 * u)});
        p.drawEllipse(QPointF(12 * u, 6.25 * u), 1.1 * u, 1.1 * u);
        break;
    case BrowseIcon::film:
        p.drawRoundedRect(QRectF(3 * u, 2 * u, 12 * u, 14 * u), 1 * u, 1 * u);
        p.drawLine(QPointF(6 * u, 2 * u), QPointF(6 * u, 16 * u));
        p.drawLine(QPointF(12 * u, 2 * u), QPointF(12 * u, 16 * u));
        p.drawLine(QPointF(6 * u, 9 * u), QPointF(12 * u, 9 * u));
        for (qreal y : {5.0, 9.0, 13.0}) {
            p.drawLine(QPointF(3 * u, y * u), QPointF(6 * u, y * u));
            p.drawLine(QPointF(12 * u, y * u), QPointF(15 * u, y * u));
        }
        break;
    case BrowseIcon::musicNote:
        p.drawEllipse(QPointF(6 * u, 13.5 * u), 2.25 * u, 1.75 * u);
        p.drawLine(QPointF(8.25 * u, 13.5 * u), QPointF(8.25 * u, 2.5 * u));
        p.drawPolyline(QPolygonF{QPointF(8.25 * u, 2.5 * u), QPointF(13.5 * u, 4.5 * u), QPointF(13.5 * u, 7 * u),
                                 QPointF(8.25 * u, 5 * u)});
        break;
    case BrowseIcon::downloadArrow:
        p.drawLine(QPointF(9 * u, 2.5 * u), QPointF(9 * u, 11.5 * u));
        p.drawPolyline(QPolygonF{QPointF(5 * u, 7.5 * u), QPointF(9 * u, 11.5 * u), QPointF(13 * u, 7.5 * u)});
        p.drawPolyline(QPolygonF{QPointF(3 * u, 12 * u), QPointF(3 * u, 15.5 * u), QPointF(15 * u, 15.5 * u), QPointF(15 * u, 12 * u)});
        break;
    case BrowseIcon::document:
        drawPage(p, u);
        for (qreal y : {8.5, 11.0, 13.5}) p.drawLine(QPointF(6.5 * u, y * u), QPointF(11.5 * u, y * u));
        break;
    case BrowseIcon::folder: {
        QPainterPath folder;
        folder.moveTo(2 * u, 4 * u);
        folder.lineTo(7 * u, 4 * u);
        folder.lineTo(8.5 * u, 5.75 * u);
        folder.lineTo(16 * u, 5.75 * u);
        folder.lineTo(16 * u, 14.5 * u);
        folder.lineTo(2 * u, 14.5 * u);
        folder.closeSubpath();
        p.drawPath(folder);
        break;
    }
    case BrowseIcon::genericFile:
        drawPage(p, u);
        break;
    case BrowseIcon::audioTrack: {
        const qreal heights[] = {3, 7, 11, 6, 9, 4};
        for (int i = 0; i < 6; ++i) {
            const qreal x = (3.5 + 2.2 * i) * u, h = heights[i] * u;
            p.drawLine(QPointF(x, 9 * u - h / 2), QPointF(x, 9 * u + h / 2));
        }
        break;
    }
    case BrowseIcon::pdfDocument:
        drawPage(p, u);
        p.setBrush(theme().ink);
        p.drawRect(QRectF(6 * u, 10 * u, 6 * u, 3 * u));
        break;
    }
}

// A root of the sidebar: highlighted when current, opened by a click.
class RootRow : public ClickableRow {
public:
    RootRow(const BrowseEntry &root, bool current, std::function<void()> onClick, QWidget *parent)
        : ClickableRow(std::move(onClick), parent), _current(current) {
        setObjectName(QStringLiteral("root:") + root.id);
        setProperty("current", current);
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(16, 9, 14, 9);
        h->setSpacing(10);
        h->addWidget(new BrowseIconView(iconForRoot(root.id), 16, this), 0, Qt::AlignVCenter);
        auto *name = oneLine(root.name, current ? TextRole::title : TextRole::body, this);
        name->setObjectName(QStringLiteral("name"));
        h->addWidget(name, 1);
        if (root.childCount && *root.childCount > 0) {
            auto *count = new TextLabel(QString::number(*root.childCount), TextRole::small, this);
            count->setObjectName(QStringLiteral("count"));
            h->addWidget(count, 0, Qt::AlignVCenter);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (!_current) return;
        QPainter p(this);
        p.fillRect(rect(), withOpacity(theme().rule, 0.5));
    }

private:
    bool _current;
};

QScrollArea *plainScroll(QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

} // namespace

// ---- icons

BrowseIcon iconForRoot(const QString &id) {
    struct Rule {
        const char *suffix;
        BrowseIcon icon;
    };
    static const Rule rules[] = {
        {":dcim", BrowseIcon::camera},          {":pictures", BrowseIcon::picture},
        {":movies", BrowseIcon::film},          {":music", BrowseIcon::musicNote},
        {":downloads", BrowseIcon::downloadArrow}, {":documents", BrowseIcon::document},
    };
    for (const Rule &r : rules)
        if (id.endsWith(QLatin1String(r.suffix))) return r.icon;
    return BrowseIcon::folder;
}

BrowseIcon iconForMime(const std::optional<QString> &mimeType) {
    if (!mimeType) return BrowseIcon::genericFile;
    if (mimeType->startsWith(QLatin1String("image/"))) return BrowseIcon::picture;
    if (mimeType->startsWith(QLatin1String("video/"))) return BrowseIcon::film;
    if (mimeType->startsWith(QLatin1String("audio/"))) return BrowseIcon::audioTrack;
    if (*mimeType == QLatin1String("application/pdf")) return BrowseIcon::pdfDocument;
    return BrowseIcon::genericFile;
}

BrowseIconView::BrowseIconView(BrowseIcon icon, int size, QWidget *parent) : QWidget(parent), _icon(icon), _size(size) {
    setObjectName(QStringLiteral("icon"));
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BrowseIconView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    drawBrowseIcon(p, _icon, _size);
}

// ---- RootSidebar

RootSidebar::RootSidebar(const std::vector<BrowseEntry> &roots, const std::optional<BrowseEntry> &current,
                           std::function<void(const BrowseEntry &)> onSelect, QWidget *parent)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("rootSidebar"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(this);
    auto *col = new QVBoxLayout(list);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(0);
    for (const BrowseEntry &root : roots) {
        const bool isCurrent = current && current->id == root.id;
        col->addWidget(new RootRow(root, isCurrent, [onSelect, root] { onSelect(root); }, list));
    }
    col->addStretch(1);
    setWidget(list);
}

// ---- FileRow

FileRow::FileRow(BrowseEntry entry, bool selected, std::function<void()> onToggle, QWidget *parent)
    : ClickableRow(std::move(onToggle), parent), _entry(std::move(entry)), _selected(selected),
      _icon(iconForMime(_entry.mimeType)), _size(formatBytes(_entry.size, ByteStyle::listing)), _age(relativeAge(_entry.modifiedMillis)) {
    setObjectName(QStringLiteral("file:") + _entry.id);
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAccessibleName(displayText(_entry.name)); // the text is painted, not held by a label
}

void FileRow::setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    update();
}

// | pad | check 18 | gap | icon 16 | gap | name ... | gap | size | gap | age 60 | pad |
void FileRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const ZuvoTheme &t = theme();
    if (_selected) p.fillRect(rect(), withOpacity(t.rule, 0.4));
    const int h = height();
    int x = 16;
    if (_selected) {
        const QPixmap check = iconPixmap(IconKind::check, 14, devicePixelRatioF());
        p.drawPixmap(x + 2, (h - 14) / 2, check);
    }
    x += 18 + 8;
    p.save();
    p.translate(x, (h - 16) / 2.0);
    drawBrowseIcon(p, _icon, 16);
    p.restore();
    x += 16 + 12;

    const int right = width() - 16;
    const int ageLeft = right - kAgeColumn;
    const QFont figures = t.font(TextRole::figures);
    const int sizeWidth = std::max(kSizeColumn, QFontMetrics(figures).horizontalAdvance(_size));
    const int sizeLeft = ageLeft - 20 - sizeWidth;

    const QFont body = t.font(TextRole::body);
    p.setFont(body);
    p.setPen(t.ink);
    const QRect nameRect(x, 0, std::max(0, sizeLeft - 16 - x), h);
    // Peer text, shown as every label shows it.
    const QString flat = displayText(_entry.name);
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetrics(body).elidedText(flat, Qt::ElideRight, nameRect.width()));

    p.setFont(figures);
    p.drawText(QRect(sizeLeft, 0, sizeWidth, h), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, _size);
    p.setFont(t.font(TextRole::small));
    p.setPen(t.muted);
    // A date is a little wider than the column: it reaches into the gap before it rather than being cut.
    p.drawText(QRect(ageLeft, 0, kAgeColumn, h), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, _age);
}


// ---- ErrorView

ErrorView::ErrorView(const QString &error, QWidget *parent)
    : QWidget(parent), _text(QStringLiteral("Could not connect.\n") + error) {
    setObjectName(QStringLiteral("errorView"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(2);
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

// ---- BrowseScreen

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
    connect(_session.get(), &BrowseSessionService::changed, this, [this] {
        _watchDownload();
        _rebuildTitle();
    });
    // Leaving the navigator's stack is the end of the screen, whenever it is deleted.
    connect(&_navigator, &Navigator::changed, this, [this] {
        if (_navigator.routes().contains(this)) {
            _routed = true;
        } else if (_routed) {
            _dispose();
        }
    });

    _rebuild();
    _rebuildTitle();
    _init();
}

BrowseScreen::~BrowseScreen() {
    // Closing notifies at once when nothing is open: nothing of this screen answers any more.
    QObject::disconnect(_watchedConnection);
    QObject::disconnect(_session.get(), nullptr, this, nullptr);
    _dispose();
}

void BrowseScreen::_dispose() {
    if (_disposed) return;
    _disposed = true;
    _session->close(); // not awaited: the session ends on its own; a running save then fails
}

QCoro::Task<void> BrowseScreen::_init() {
    QPointer<BrowseScreen> self(this);
    BrowseSessionService *session = _session.get();
    std::optional<QString> failure;
    std::vector<BrowseEntry> roots;
    try {
        co_await session->open();
        if (!self || !self->_mounted()) co_return;
        roots = co_await session->list();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || !self->_mounted()) co_return;
    self->_connecting = false;
    if (failure) {
        self->_error = failure;
        self->_rebuild();
        co_return;
    }
    self->_roots = roots;
    self->_rebuild();
    if (!roots.empty()) co_await self->openRoot(roots.front());
}

QCoro::Task<void> BrowseScreen::openRoot(BrowseEntry root) {
    QPointer<BrowseScreen> self(this);
    BrowseSessionService *session = _session.get();
    const quint64 generation = ++_listingGeneration;
    _currentRoot = root;
    _entries.reset();
    _selection.clear();
    _listing = true;
    _error.reset();
    _rebuild();
    _rebuildTitle();

    std::optional<QString> failure;
    std::vector<BrowseEntry> entries;
    try {
        entries = co_await session->list(root.id);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || !self->_mounted()) co_return;
    // A root clicked since owns the pane: its listing comes after this one.
    if (generation != self->_listingGeneration) co_return;
    self->_listing = false;
    if (failure) {
        self->_error = failure;
    } else {
        self->_entries = std::move(entries);
    }
    self->_rebuild();
}

QCoro::Task<void> BrowseScreen::_saveSelected() {
    QPointer<BrowseScreen> self(this);
    BrowseSessionService *session = _session.get();
    std::vector<BrowseEntry> chosen;
    if (_entries) {
        for (const BrowseEntry &e : *_entries)
            if (_selection.contains(e.id)) chosen.push_back(e);
    }
    if (chosen.empty()) co_return;
    const std::optional<QString> rootName = _currentRoot ? std::optional(_currentRoot->name) : std::nullopt;
    const QString deviceName = _device.name;

    std::optional<QString> failure;
    QString folder;
    try {
        // The phone names the device and the root: together they stay one component below the root.
        const QString name = BrowseSessionService::saveFolderName(deviceName, rootName);
        requirePlainFileName(name, "folder name");
        folder = co_await BrowseSessionService::downloadsRoot() + QLatin1Char('/') + name;
        for (const BrowseEntry &entry : chosen) {
            if (!self || !self->_mounted()) co_return;
            co_await session->downloadTo(entry, folder);
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || !self->_mounted()) co_return;
    if (failure) {
        SnackBar::show(self->window(), QStringLiteral("Save failed: ") + *failure);
        co_return;
    }
    SnackBar::show(self->window(), QStringLiteral("Saved ") + QString::number(chosen.size()) + QStringLiteral(" to ") + folder);
    self->_selection.clear();
    self->_syncSelection();
}

void BrowseScreen::_rebuild() {
    discard(_content);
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
        auto *sidebar = new RootSidebar(_roots.value_or(std::vector<BrowseEntry>{}), _currentRoot,
                                         [this](const BrowseEntry &root) { openRoot(root); }, _content);
        sidebar->setFixedWidth(kSidebarWidth);
        panes->addWidget(sidebar);
        auto *line = new QWidget(_content);
        line->setObjectName(QStringLiteral("paneRule"));
        line->setFixedWidth(1);
        line->setAttribute(Qt::WA_StyledBackground);
        line->setStyleSheet(QStringLiteral("background: #DDDAD3;"));
        panes->addWidget(line);
        panes->addWidget(_buildRightPane(_content), 1);
    } else {
        _content = new ErrorView(*_error, this);
    }
    _body->addWidget(_content);
}

QWidget *BrowseScreen::_buildRightPane(QWidget *parent) {
    if (_listing) {
        auto *spinner = new Spinner(16, 1.5);
        spinner->setObjectName(QStringLiteral("spinner"));
        return centred(spinner, parent);
    }
    if (_error) return new ErrorView(*_error, parent);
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
        if (!first) col->addWidget(new Hairline(0, list));
        first = false;
        auto self = std::make_shared<FileRow *>(nullptr); // the row, once made
        auto *row = new FileRow(entry, _selection.contains(entry.id), [this, self] { _toggle(*self); }, list);
        *self = row;
        col->addWidget(row);
        _rows.push_back(row);
    }
    col->addStretch(1);
    scroll->setWidget(list);
    return scroll;
}

void BrowseScreen::_toggle(FileRow *row) {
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
    for (FileRow *row : _rows) row->setSelected(_selection.contains(row->entry().id));
    _rebuildTitle();
}

void BrowseScreen::_watchDownload() {
    const std::shared_ptr<ActiveDownload> &now = _session->activeDownload();
    if (now == _watched) return;
    QObject::disconnect(_watchedConnection);
    _watched = now;
    // Bytes arrive at every chunk: the title follows them at most once per interval.
    if (_watched) _watchedConnection = connect(_watched.get(), &ActiveDownload::changed, this, [this] { _gate->poke(false); });
}

void BrowseScreen::_rebuildTitle() {
    _titleArea->setVisible(!_selection.isEmpty());
    const std::shared_ptr<ActiveDownload> &download = _session->activeDownload();
    _saveButton->setVisible(!download);
    _progress->setVisible(bool(download));
    if (download) {
        const QString text = QString::number(percentOf(download->received(), download->total(), PercentRounding::down)) + QStringLiteral("%   ") +
                             download->entry().name;
        _progress->setFullText(text);
        _progress->setFixedWidth(std::min(kProgressMaxWidth, QFontMetrics(_progress->font()).horizontalAdvance(text) + 4));
    } else {
        _saveButton->setText(QStringLiteral("Save ") + QString::number(_selection.size()));
    }
}

} // namespace zuvo
