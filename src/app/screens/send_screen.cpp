/*
 * Shows a batch of files or a text, lets the user choose a device for it and starts the transfer.
 * _rebuild redraws the device list and the button from the discovery service, the remembered
 * devices and the current choice; changes in those services, the end of the search and clicks on
 * rows lead back to it. The choice is either a listed device in _selected or an absent, remembered
 * one in _selectedAway, and setting one clears the other. _send looks the choice up again in fresh
 * lists, starts or queues the transfer, and puts a TransferScreen in this screen's place.
 */
#include "app/screens/send_screen.h"

#include "app/screens/device_order.h"
#include "app/screens/files_preview.h"
#include "app/theme/buttons.h"
#include "app/theme/clickable_row.h"
#include "app/theme/hairline.h"
#include "app/theme/icon.h"
#include "app/theme/line_icons.h"
#include "app/theme/section_label.h"
#include "app/theme/spinner.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"
#include "app/text/display_text.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zuvo {

namespace {

// A device row that is chosen by a click.
class SelectableRow : public ClickableRow {
public:
    SelectableRow(const DiscoveredDevice &device, bool selected, std::function<void()> onClick, QWidget *parent)
        : ClickableRow(std::move(onClick), parent) {
        // Entries that share an 8-digit fingerprint get the same object name, so the name alone
        // does not tell two such rows apart. A row has no way to change its tick later: a new
        // choice shows because _rebuild makes new rows.
        setObjectName(QStringLiteral("device:") + device.fingerprint);
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(0, 12, 4, 12);
        h->setSpacing(14);
        h->addWidget(new Icon(platformIcon(device.platform), 18, this), 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = oneLine(device.name, TextRole::title, this);
        name->setObjectName(QStringLiteral("name"));
        texts->addWidget(name);
        auto *fp = oneLine(device.fingerprint, TextRole::small, this);
        fp->setObjectName(QStringLiteral("fingerprint"));
        texts->addWidget(fp);
        h->addLayout(texts, 1);
        if (selected) {
            auto *check = new Icon(IconKind::check, 18, this);
            check->setObjectName(QStringLiteral("check"));
            h->addWidget(check, 0, Qt::AlignVCenter);
        }
    }
};

// A remembered device that is not listed now: dimmed, "Not here now"; a send to it waits.
class AwayRow : public ClickableRow {
public:
    AwayRow(const KnownDevice &device, bool selected, std::function<void()> onClick, QWidget *parent)
        : ClickableRow(std::move(onClick), parent) {
        setObjectName(QStringLiteral("away:") + device.fullFingerprint.left(8));
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(0, 12, 4, 12);
        h->setSpacing(14);
        auto *icon = new Icon(platformIcon(device.platform), 18, this);
        // The effect fades the icon alone, and setGraphicsEffect hands it to the icon, which then
        // owns it. The name is greyed through its tone instead.
        auto *dim = new QGraphicsOpacityEffect(icon);
        dim->setOpacity(0.45);
        icon->setGraphicsEffect(dim);
        h->addWidget(icon, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = oneLine(device.name, TextRole::title, this);
        name->setObjectName(QStringLiteral("name"));
        name->setTone("muted");
        texts->addWidget(name);
        auto *away = oneLine(QStringLiteral("Not here now"), TextRole::small, this);
        away->setObjectName(QStringLiteral("notHere"));
        texts->addWidget(away);
        h->addLayout(texts, 1);
        if (selected) {
            auto *check = new Icon(IconKind::check, 18, this);
            check->setObjectName(QStringLiteral("check"));
            h->addWidget(check, 0, Qt::AlignVCenter);
        }
    }
};

// value(0) yields an empty host when no address is remembered, where at(0) would assert, so such
// an entry still gives a target.
TransferTarget targetOf(const KnownDevice &device) {
    return TransferTarget(device.name, device.hosts.value(0), device.port, device.fullFingerprint);
}

// Whether discovery lists the remembered device now: by its full key, or by its 8 digits where
// the entry has no full key (only to list it once; the send checks the key).
bool isListed(const KnownDevice &device, const QList<DiscoveredDevice> &devices) {
    // An entry without a full key is compared by its 8 digits, whatever their case: a remembered
    // key that starts with 1a2b3c4d matches a listed 1A2B3C4D. Once the entry has its full key the
    // digits no longer count, so another key with the same first 8 digits leaves the remembered
    // device away.
    return std::any_of(devices.begin(), devices.end(), [&](const DiscoveredDevice &d) {
        return d.fullFingerprint.isEmpty() ? d.fingerprint.compare(device.fullFingerprint.left(8), Qt::CaseInsensitive) == 0
                                           : d.fullFingerprint == device.fullFingerprint;
    });
}

} // namespace

// The L in %L1 formats the number by the default locale, so 1200 reads "Send 1,200 files" in an
// English one. Zero takes the plural form too.
QString SendScreen::titleFor(size_t count) {
    return count == 1 ? QStringLiteral("Send 1 file") : QStringLiteral("Send %L1 files").arg(count);
}

SendScreen::SendScreen(Navigator &navigator, std::vector<OutboundFile> files, DiscoveryService &discovery,
                       TransferService &transfer, HomeCallback onHome, QWidget *parent)
    : SendScreen(navigator, std::move(files), std::nullopt, discovery, transfer, std::move(onHome), parent) {}

// The text arrives as a filled optional even when the string is empty, so an empty text still
// opens the box and not the file preview.
SendScreen::SendScreen(Navigator &navigator, QString text, DiscoveryService &discovery, TransferService &transfer,
                       HomeCallback onHome, QWidget *parent)
    : SendScreen(navigator, {}, std::move(text), discovery, transfer, std::move(onHome), parent) {}

// Both public constructors end here. From then on, whether _text is null tells a file screen from
// a text screen in _away, _ready and _send.
SendScreen::SendScreen(Navigator &navigator, std::vector<OutboundFile> files, std::optional<QString> text,
                       DiscoveryService &discovery, TransferService &transfer, HomeCallback onHome, QWidget *parent)
    : Screen(parent), _navigator(navigator), _files(std::move(files)), _discovery(discovery), _transfer(transfer),
      _onHome(std::move(onHome)) {
    setObjectName(QStringLiteral("sendScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Counts _files, not files: the parameter was already moved from in the initializer list.
    auto *bar = new TopBar(text ? QStringLiteral("Send text") : titleFor(_files.size()), true, this);
    connect(bar, &TopBar::backRequested, this, [this] { _navigator.maybePop(); });
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(32, 12, 32, 12);
    col->setSpacing(0);
    if (text) {
        _text = new QPlainTextEdit(content);
        _text->setObjectName(QStringLiteral("text"));
        _text->setPlaceholderText(QStringLiteral("Type or paste the text to send."));
        // Tab moves to the next control instead of writing a tab character, so the keyboard can
        // leave the box.
        _text->setTabChangesFocus(true);
        _text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        _text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _text->setFont(theme().font(TextRole::body));
        _text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; }")
                                 .arg(ZuvoTheme::css(theme().white), ZuvoTheme::css(theme().ink),
                                      ZuvoTheme::css(theme().rule)));
        // Filled before textChanged is connected: that slot uses _sendButton, which has no value
        // until the button is made further down.
        _text->setPlainText(*text);
        // Its first lines; the rest scrolls.
        _text->ensurePolished();
        // Five text lines plus the frame and the document margin at top and bottom. With a line of
        // 20, a frame of 1 and a margin of 4 that gives 100 + 2 + 8 = 110. Font and style sheet
        // have to be applied first, as they change these measures.
        const int frame = 2 * _text->frameWidth() + int(2 * _text->document()->documentMargin());
        _text->setFixedHeight(5 * QFontMetrics(_text->font()).lineSpacing() + frame);
        connect(_text, &QPlainTextEdit::textChanged, this, [this] { _sendButton->setEnabled(_ready()); });
        col->addWidget(_text);
    } else {
        col->addWidget(new FilesPreview(_files, content));
    }
    col->addSpacing(28);
    col->addWidget(new SectionLabel(QStringLiteral("To"), content));
    col->addSpacing(8);
    col->addWidget(new Hairline(0, content));
    _devices = new QVBoxLayout;
    _devices->setSpacing(0);
    col->addLayout(_devices);
    col->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto *bottom = new QVBoxLayout;
    bottom->setContentsMargins(32, 12, 32, 28);
    _sendButton = makeButton(QStringLiteral("Send"), ButtonKind::filled, this);
    _sendButton->setObjectName(QStringLiteral("send"));
    _sendButton->setFixedHeight(48);
    _sendButton->setProperty("fixedHeight", true);
    _sendButton->setEnabled(false);
    connect(_sendButton, &QPushButton::clicked, this, &SendScreen::_send);
    bottom->addWidget(_sendButton);
    outer->addLayout(bottom);

    // Connected once _devices and _sendButton exist, because _rebuild writes to both.
    connect(&_discovery, &DiscoveryService::changed, this, &SendScreen::_rebuild);
    if (KnownDevices *known = _discovery.knownDevices())
        connect(known, &KnownDevices::changed, this, &SendScreen::_rebuild);
    _discovery.restart(); // not awaited: a fresh search fills the list as devices answer
    // Having a parent does not get this member deleted twice: members are destroyed before the
    // QObject base, and the timer then leaves its parent's list of children.
    _searchTimer.setParent(this);
    _searchTimer.setSingleShot(true);
    _searchTimer.setInterval(kSearchMs);
    connect(&_searchTimer, &QTimer::timeout, this, &SendScreen::endSearch);
    _searchTimer.start();
    _rebuild();
}

// May be called before the timer fires, so it stops the timer to keep the end from coming twice.
// Discovery itself goes on: devices that answer later still appear through its changed signal.
void SendScreen::endSearch() {
    _searchTimer.stop();
    _searching = false;
    _rebuild();
}

namespace {

// One entry of the list, whatever it has learnt since (a full fingerprint): entries that share
// an 8-digit fingerprint differ in their address.
bool sameEntry(const DiscoveredDevice &a, const DiscoveredDevice &b) {
    // The full fingerprint is left out because it can be filled in later: an entry chosen while it
    // was empty still equals itself afterwards.
    return a.fingerprint == b.fingerprint && a.host == b.host && a.port == b.port;
}

} // namespace

void SendScreen::_rebuild() {
    // Taking an item out of the layout does not delete its widget, so both are disposed of here.
    // The widget goes by deleteLater because the row whose click led here may still be running its
    // handler.
    while (QLayoutItem *item = _devices->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    QWidget *content = _devices->parentWidget();
    const QList<DiscoveredDevice> devices = orderedDevices(_discovery.devices());
    const std::vector<KnownDevice> away = _away();
    // The device waited for is listed again: chosen as listed.
    if (_selectedAway && std::none_of(away.begin(), away.end(), [&](const KnownDevice &k) {
            return k.fullFingerprint == *_selectedAway;
        })) {
        // An entry listed without its full key counts as listed in _away but cannot match here.
        // The choice is then dropped and the user has to choose the row, as 8 digits alone may
        // belong to another device.
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const DiscoveredDevice &d) { return d.fullFingerprint == *_selectedAway; });
        if (it != devices.end()) _selected = *it;
        // Cleared whether or not a listed entry was found. A device that was forgotten, or can no
        // longer be waited for, also loses the choice here.
        _selectedAway.reset();
    }
    for (const DiscoveredDevice &d : devices) {
        _devices->addWidget(new SelectableRow(
            d, _selected && sameEntry(*_selected, d), [this, d] { _select(d); }, content));
        _devices->addWidget(new Hairline(0, content));
    }
    // Looks at nearby devices alone, so this line can stand above rows of away devices.
    if (devices.isEmpty()) {
        auto *empty = new QWidget(content);
        empty->setObjectName(QStringLiteral("empty"));
        auto *h = new QHBoxLayout(empty);
        h->setContentsMargins(0, 16, 0, 16);
        h->setSpacing(10);
        if (_searching) {
            h->addWidget(new Spinner(14, 1.5, empty), 0, Qt::AlignVCenter);
            h->addWidget(new TextLabel(QStringLiteral("Looking for nearby devices."), TextRole::mutedBody, empty), 1);
        } else {
            h->addWidget(new TextLabel(QStringLiteral("No nearby devices. Open Zuvo on the other one."),
                                       TextRole::mutedBody, empty),
                         1);
        }
        _devices->addWidget(empty);
    }
    for (const KnownDevice &k : away) {
        // The click handler needs its own copy of the key, since away is gone once this method
        // returns.
        const QString key = k.fullFingerprint;
        _devices->addWidget(new AwayRow(
            k, _selectedAway == key, [this, key] { _selectAway(key); }, content));
        _devices->addWidget(new Hairline(0, content));
    }
    QString label = QStringLiteral("Send");
    if (_selectedAway) {
        // This lookup always succeeds, because a choice missing from away was cleared above; that
        // step has to stay ahead of this one.
        auto it = std::find_if(away.begin(), away.end(), [&](const KnownDevice &k) { return k.fullFingerprint == *_selectedAway; });
        label = TransferScreen::whenBackLabel(*this, it->name);
    }
    _sendButton->setText(label);
    _sendButton->setEnabled(_ready());
}

std::vector<KnownDevice> SendScreen::_away() const {
    std::vector<KnownDevice> away;
    const KnownDevices *known = _discovery.knownDevices();
    if (!known || _text) return away; // a text never waits: it would be kept on disk until then
    const QList<DiscoveredDevice> devices = _discovery.devices();
    // Keeps the order of the remembered list. A device that canWait turns down is not offered at
    // all.
    for (const KnownDevice &k : known->devices())
        if (!isListed(k, devices) && _transfer.canWait(targetOf(k))) away.push_back(k);
    return away;
}

bool SendScreen::_ready() const {
    // Spaces or line breaks alone count as text, since nothing is trimmed. For files a chosen
    // device is enough.
    return (_selected || _selectedAway) && (!_text || !_text->toPlainText().isEmpty());
}

void SendScreen::_select(const DiscoveredDevice &device) {
    _selected = device;
    _selectedAway.reset();
    _rebuild();
}

void SendScreen::_selectAway(const QString &fullFingerprint) {
    _selectedAway = fullFingerprint;
    _selected.reset();
    _rebuild();
}

void SendScreen::_send() {
    // Also protects the code below: past this check, with no _selectedAway, _selected is known to
    // be set and can be dereferenced.
    if (!_ready()) return;
    if (_selectedAway) {
        // Worked out anew, because the device may have come back or been forgotten since the rows
        // were drawn. The screen then stays as it is and nothing is queued.
        const std::vector<KnownDevice> away = _away();
        auto it = std::find_if(away.begin(), away.end(),
                               [&](const KnownDevice &k) { return k.fullFingerprint == *_selectedAway; });
        if (it == away.end()) return;
        // Waits as a send to a device that does not answer would: it goes once that key is listed.
        auto waiting = _transfer.sendWhenBack(_files, targetOf(*it));
        if (!waiting) return;
        _navigator.replace(this, new TransferScreen(_navigator, std::move(waiting), _transfer, _onHome));
        return;
    }
    const QList<DiscoveredDevice> devices = _discovery.devices();
    // The target is built from the entry as it is listed now, not from the stored copy, so a full
    // fingerprint learnt since the click is included.
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const DiscoveredDevice &d) { return sameEntry(*_selected, d); });
    if (it == devices.end()) return; // gone since it was chosen
    // The device that answers must be the one chosen: its key must have the listed fingerprint.
    TransferTarget target = TransferTarget::of(*it);
    // Reads the box at this moment, so edits made after the screen opened are what is sent.
    auto active = _text ? _transfer.startText(_text->toPlainText(), target) : _transfer.startBatch(_files, target);
    _navigator.replace(this, new TransferScreen(_navigator, std::move(active), _transfer, _onHome));
}

} // namespace zuvo
