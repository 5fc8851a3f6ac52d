/*
 * Shows nearby devices and recent transfers as two lists in one scroll area, and starts sending,
 * browsing and the firewall question from there. Both lists are emptied and built anew by _rebuild
 * and _rebuildRecent when their sources report a change, so a row is not updated in place.
 * Optional buttons are created hidden in the constructor, and the setter that brings their
 * callback or data shows them. The firewall work and onDrop are coroutines that test a QPointer
 * after each wait, because the screen may have been destroyed meanwhile.
 */
#include "app/screens/home_screen.h"

#include "app/screens/add_device_dialog.h"
#include "app/screens/browse_screen.h"
#include "app/screens/device_order.h"
#include "app/screens/drop_overlay.h"
#include "app/screens/listing_screen.h"
#include "app/screens/send_screen.h"
#include "app/services/web_share_session.h"
#include "app/theme/buttons.h"
#include "app/text/formats.h"
#include "app/theme/hairline.h"
#include "app/theme/icon.h"
#include "app/theme/line_icons.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"

#include <QDateTime>
#include <QFrame>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace zuvo {

namespace {

// "USB" in a small box with an ink border.
QLabel *usbTag(QWidget *parent) {
    auto *tag = new QLabel(QStringLiteral("USB"), parent);
    tag->setObjectName(QStringLiteral("usbTag"));
    tag->setTextFormat(Qt::PlainText);
    QFont f = theme().font(TextRole::body);
    f.setPixelSize(10);
    f.setWeight(QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    tag->setFont(f);
    tag->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; padding: 1px 4px; color: %1; }")
                           .arg(ZuvoTheme::css(theme().ink)));
    // Fixed both ways, so the layout cannot stretch the border away from the letters.
    tag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return tag;
}

// Puts the icon on the left, the name above the fingerprint in the middle, and Browse on the right
// where it applies. The caller adds the row to a layout; _rebuild does so and discards it at the
// next change.
QWidget *deviceRow(const DiscoveredDevice &device, std::function<void()> onBrowse, QWidget *parent) {
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("device:") + device.fingerprint);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 12, 0, 12);
    h->setSpacing(14);
    h->addWidget(new Icon(platformIcon(device.platform), 18, row), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    auto *name = oneLine(device.name, TextRole::title, row);
    name->setObjectName(QStringLiteral("name"));
    // The name takes only what it needs, so that the tag sits right after it.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The cap is the measured text plus 4 pixels of slack: a name 90 pixels wide may take at most
    // 94. Without it, the stretch given to the name below would push the tag away to the right.
    name->setMaximumWidth(QFontMetrics(name->font()).horizontalAdvance(device.name) + 4);
    nameRow->addWidget(name, 1);
    if (device.transport == DeviceTransport::usb) nameRow->addWidget(usbTag(row), 0, Qt::AlignVCenter);
    nameRow->addStretch(0);
    texts->addLayout(nameRow);
    auto *fp = oneLine(device.fingerprint, TextRole::small, row);
    fp->setObjectName(QStringLiteral("fingerprint"));
    texts->addWidget(fp);
    h->addLayout(texts, 1);
    // Both conditions must hold: an Android device found over Wi-Fi, or another platform on USB,
    // gets a row without the button, and onBrowse is then unused.
    if (device.transport == DeviceTransport::usb && device.platform.startsWith(QLatin1String("android"))) {
        auto *browse = makeButton(QStringLiteral("Browse"), ButtonKind::text, row);
        browse->setObjectName(QStringLiteral("browse"));
        // With the row as context, the handler is dropped together with the row.
        QObject::connect(browse, &QPushButton::clicked, row, std::move(onBrowse));
        h->addWidget(browse, 0, Qt::AlignVCenter);
    }
    return row;
}

// The firewall files and the check name the page's port as the session serves it.
static_assert(platform::kPagePort == WebShareSession::kPort);

} // namespace

void HomeScreen::showDeviceName(const QString &name) { _deviceName->setFullText(name); }

// Rebuilds once by hand after connecting, since entries already in recent would otherwise stay
// unseen until its next change.
void HomeScreen::setRecent(RecentTransfers *recent, std::function<void(const RecentTransfer &)> showInFolder) {
    _recent = recent;
    _showInFolder = std::move(showInFolder);
    connect(recent, &RecentTransfers::changed, this, &HomeScreen::_rebuildRecent);
    _rebuildRecent();
}

void HomeScreen::_rebuildRecent() {
    // Batches that are still waiting get connected again further down. If the old connections
    // stayed, each rebuild would add one more per batch, and a single change would then queue
    // several rebuilds.
    for (const QMetaObject::Connection &c : std::exchange(_waitingWatch, {})) disconnect(c);
    while (QLayoutItem *item = _recentBox->takeAt(0)) {
        // Deleting a layout item leaves its widget alive, so the widget is removed separately.
        // deleteLater is used because a rebuild may be reached from a signal of a button inside
        // the very row being removed.
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    const std::vector<std::shared_ptr<ActiveTransfer>> waiting = _transfer.waitingBatches();
    // With nothing to list, the heading and its line are left out too. Waiting batches alone are
    // enough to show them, even before setRecent was called.
    if ((!_recent || _recent->entries().empty()) && waiting.empty()) return;
    QWidget *list = _recentBox->parentWidget();
    _recentBox->addSpacing(28);
    _recentBox->addWidget(new SectionLabel(QStringLiteral("Recent"), list));
    _recentBox->addSpacing(8);
    _recentBox->addWidget(new Hairline(0, list));
    // Batches waiting for their device come first, each with Cancel; the list is made again
    // once one stops waiting.
    int waitingIndex = 0;
    for (const std::shared_ptr<ActiveTransfer> &t : waiting) {
        auto *row = new QWidget(list);
        row->setObjectName(QStringLiteral("waiting%1").arg(waitingIndex++));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(oneLine(QStringLiteral("Waiting for ") + t->target().name, TextRole::body, row));
        qint64 bytes = 0;
        // Sizes are read from disk at each rebuild, and a file that no longer exists counts as 0
        // bytes. Two files of 1500 bytes each give "2 files", then formatBytes(3000), then the
        // note about sending later.
        for (const OutboundFile &f : t->files()) bytes += QFileInfo(f.path).size();
        const size_t n = t->files().size();
        auto *details = oneLine(QStringLiteral("%1 %2 \u00b7 %3 \u00b7 Sends when it is back")
                                    .arg(n)
                                    .arg(n == 1 ? "file" : "files", formatBytes(bytes)),
                                TextRole::small, row);
        details->setObjectName(QStringLiteral("recentDetail"));
        texts->addWidget(details);
        line->addLayout(texts, 1);
        auto *cancel = makeButton(QStringLiteral("Cancel"), ButtonKind::text, row);
        cancel->setObjectName(QStringLiteral("cancelWaiting"));
        // The handler holds a shared pointer, so the batch stays alive as long as its Cancel
        // button can be clicked.
        connect(cancel, &QPushButton::clicked, this, [t] { t->requestCancel(); });
        line->addWidget(cancel, 0, Qt::AlignVCenter);
        // The batch is captured as a raw pointer: a shared one, stored in a connection of the
        // batch itself, would keep the batch alive through its own signal. The pointer is valid
        // when used because the batch is then emitting. The rebuild is queued so that it does not
        // drop this connection and the rows while the signal is still being delivered.
        _waitingWatch.push_back(connect(t.get(), &ActiveTransfer::changed, this, [this, raw = t.get()] {
            if (raw->state() != TransferState::waiting)
                QMetaObject::invokeMethod(this, [this] { _rebuildRecent(); }, Qt::QueuedConnection);
        }));
        _recentBox->addWidget(row);
        _recentBox->addWidget(new Hairline(0, list));
    }
    // Indexed by the numeric value of RecentTransfer::State, so the order here must follow that
    // enum. Completed transfers skip the lookup and show no state word.
    static const char *const kStates[] = {"", "Failed", "Cancelled", "Refused"};
    // Taken once, so that the ages in all rows are measured from the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    int index = 0;
    if (_recent)
    for (const RecentTransfer &e : _recent->entries()) {
        auto *row = new QWidget(list);
        row->setObjectName(QStringLiteral("recent%1").arg(index++));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        const bool sent = e.direction == RecentTransfer::Direction::sent;
        texts->addWidget(
            oneLine((sent ? QStringLiteral("To ") : QStringLiteral("From ")) + e.device, TextRole::body, row));
        // A text by its first line (peer text: the line escapes and cuts it).
        QString detail = !e.text.isEmpty() ? QStringLiteral("Text \u00b7 ") + e.text
                                           : QStringLiteral("%1 %2 \u00b7 %3")
                                                 .arg(e.files)
                                                 .arg(e.files == 1 ? "file" : "files", formatBytes(e.bytes));
        if (e.state != RecentTransfer::State::completed)
            detail += QStringLiteral(" \u00b7 ") + QLatin1String(kStates[int(e.state)]);
        const QString age = relativeAge(e.endedMillis, now);
        // The separator is added only with an age, so an empty age leaves no dangling dot. A
        // failed transfer of 3 files reads "3 files", its size, "Failed", then the age.
        if (!age.isEmpty()) detail += QStringLiteral(" \u00b7 ") + age;
        auto *details = oneLine(detail, TextRole::small, row);
        details->setObjectName(QStringLiteral("recentDetail"));
        texts->addWidget(details);
        line->addLayout(texts, 1);
        // Sent transfers have no folder to show, and a received one gets the button only if it
        // recorded a folder and a callback is there to open it.
        if (!sent && !e.folder.isEmpty() && _showInFolder) {
            auto *show = makeButton(QStringLiteral("Show in folder"), ButtonKind::text, row);
            show->setObjectName(QStringLiteral("showInFolder"));
            // The entry is captured by copy, because the list in _recent may change before the
            // click.
            connect(show, &QPushButton::clicked, this, [this, e] { _showInFolder(e); });
            line->addWidget(show, 0, Qt::AlignVCenter);
        }
        _recentBox->addWidget(row);
        _recentBox->addWidget(new Hairline(0, list));
    }
}

// Either callback may be empty, which hides its button; the two are independent of each other.
void HomeScreen::setOnSendFiles(std::function<void()> chooseFiles, std::function<void()> chooseFolder) {
    _onSendFiles = std::move(chooseFiles);
    _onSendFolder = std::move(chooseFolder);
    _sendFilesButton->setVisible(_onSendFiles != nullptr);
    _sendFolderButton->setVisible(_onSendFolder != nullptr);
}

void HomeScreen::setOnSendText(std::function<void(QString)> sendText) {
    _onSendText = std::move(sendText);
    _sendTextButton->setVisible(_onSendText != nullptr);
    if (_onSendText) {
        _overlay->setOnText([this](const QString &text) { _onSendText(text); });
    } else {
        _overlay->setOnText({});
    }
}

void HomeScreen::setOnPhonePage(std::function<void()> open) {
    _onPhonePage = std::move(open);
    _phoneButton->setVisible(_onPhonePage != nullptr);
}

void HomeScreen::setKnownDevices(KnownDevices *known) {
    _known = known;
    _addButton->setVisible(_known != nullptr);
    // The timer is made at the first call and reused later, so a second call does not start a
    // second series of probes.
    if (!_probeTimer) {
        _probeTimer = new QTimer(this);
        _probeTimer->setInterval(kProbeEveryMs);
        connect(_probeTimer, &QTimer::timeout, this, [this] { _discovery.probeRemembered(); });
    }
    if (_known) connect(_known, &KnownDevices::changed, this, &HomeScreen::_followProbeTimer);
    _followProbeTimer();
}

// Runs only while the screen shows and there is something to probe.
void HomeScreen::_followProbeTimer() {
    if (!_probeTimer) return;
    // Called whenever one of the three conditions may have changed: from setKnownDevices, from the
    // known devices' changed signal, and from the show and hide events.
    const bool wanted = _known && !_known->devices().empty() && isVisible();
    // A running timer is left alone. Calling start() again would begin the 30 seconds anew, so
    // changes arriving every 20 seconds would keep it from ever firing.
    if (wanted && !_probeTimer->isActive()) _probeTimer->start();
    if (!wanted) _probeTimer->stop();
}

void HomeScreen::setOnSettings(std::function<void()> open) {
    _onSettings = std::move(open);
    _settingsButton->setVisible(_onSettings != nullptr);
}

// Builds the window from top to bottom: header, device name, firewall note, the scrolling lists
// and the footer. The references to the services are kept, so those must outlive the screen;
// receiver is only connected to, not stored.
HomeScreen::HomeScreen(Navigator &navigator, const IdentityService &identityService, DiscoveryService &discovery,
                       ReceiverService &receiver, TransferService &transfer, std::function<void()> onHelp,
                       QWidget *parent)
    : Screen(parent), _navigator(navigator), _identityService(identityService), _discovery(discovery),
      _transfer(transfer), _onHelp(std::move(onHelp)) {
    setObjectName(QStringLiteral("homeScreen"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(32, 28, 32, 24);
    col->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->addWidget(new TextLabel(QStringLiteral("zuvo"), TextRole::wordmark, this), 1);
    auto *help = makeButton(QString(), ButtonKind::text, this);
    help->setObjectName(QStringLiteral("help"));
    help->setToolTip(QStringLiteral("How it works"));
    help->setIcon(QIcon(iconPixmap(IconKind::help, 20, 2.0)));
    help->setIconSize(QSize(20, 20));
    help->setFixedSize(36, 36);
    connect(help, &QPushButton::clicked, this, [this] {
        if (_onHelp) _onHelp();
    });
    header->addWidget(help, 0, Qt::AlignVCenter);
    auto *settings = makeButton(QString(), ButtonKind::text, this);
    settings->setObjectName(QStringLiteral("settings"));
    settings->setToolTip(QStringLiteral("Settings"));
    settings->setIcon(QIcon(iconPixmap(IconKind::settings, 20, 2.0)));
    settings->setIconSize(QSize(20, 20));
    settings->setFixedSize(36, 36);
    // Hidden until setOnSettings brings something to open; the other optional buttons below follow
    // the same pattern.
    settings->setVisible(false);
    _settingsButton = settings;
    connect(settings, &QPushButton::clicked, this, [this] {
        if (_onSettings) _onSettings();
    });
    header->addWidget(settings, 0, Qt::AlignVCenter);
    col->addLayout(header);
    col->addSpacing(4);
    auto *deviceName = oneLine(_identityService.identity().deviceName(), TextRole::mutedBody, this);
    deviceName->setObjectName(QStringLiteral("deviceName"));
    col->addWidget(deviceName);
    // Kept so that showDeviceName can replace the text after a rename without rebuilding the
    // header.
    _deviceName = deviceName;
    col->addSpacing(32);

    // A firewall that keeps Zuvo out, above the devices it hides; shown only after a check.
    _firewallNote = new QWidget(this);
    _firewallNote->setObjectName(QStringLiteral("firewallNote"));
    // The 20 pixels below the box belong to the note itself, so they vanish with it; a spacer in
    // the outer column would leave a gap while the note is hidden.
    auto *noteSpace = new QVBoxLayout(_firewallNote);
    noteSpace->setContentsMargins(0, 0, 0, 20);
    auto *box = new QFrame(_firewallNote);
    box->setObjectName(QStringLiteral("firewallBox"));
    // The selector names the frame by its object name. A plain QFrame rule would also match the
    // labels inside, as QLabel derives from QFrame, and give each its own border.
    box->setStyleSheet(QStringLiteral("QFrame#firewallBox { border: 1px solid %1; }").arg(ZuvoTheme::css(theme().accent)));
    noteSpace->addWidget(box);
    auto *note = new QVBoxLayout(box);
    note->setContentsMargins(14, 12, 14, 12);
    note->setSpacing(8);
    _firewallText = new TextLabel(QString(), TextRole::body, box);
    _firewallText->setObjectName(QStringLiteral("firewallText"));
    _firewallText->setWordWrap(true);
    note->addWidget(_firewallText);
    _firewallByHand = new TextLabel(QString(), TextRole::small, box);
    _firewallByHand->setObjectName(QStringLiteral("firewallByHand"));
    _firewallByHand->setWordWrap(true);
    // Lets the command be selected and copied, by mouse or by keyboard.
    _firewallByHand->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    note->addWidget(_firewallByHand);
    _firewallFailure = new TextLabel(QString(), TextRole::body, box);
    _firewallFailure->setObjectName(QStringLiteral("firewallFailure"));
    _firewallFailure->setWordWrap(true);
    _firewallFailure->setTone("accent");
    _firewallFailure->hide();
    note->addWidget(_firewallFailure);
    _firewallAllow = makeButton(QStringLiteral("Allow"), ButtonKind::outlined, box);
    _firewallAllow->setObjectName(QStringLiteral("firewallAllow"));
    connect(_firewallAllow, &QPushButton::clicked, this, [this] { _allowThroughFirewall(); });
    note->addWidget(_firewallAllow, 0, Qt::AlignLeft);
    _firewallNote->hide();
    col->addWidget(_firewallNote);

    col->addWidget(new SectionLabel(QStringLiteral("Nearby"), this));
    col->addSpacing(8);
    col->addWidget(new Hairline(0, this));

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    auto *listCol = new QVBoxLayout(list);
    listCol->setContentsMargins(0, 0, 0, 0);
    listCol->setSpacing(0);
    // A layout of its own for device rows, so _rebuild can empty it without touching the buttons
    // and recent transfers below. _recentBox plays the same part for _rebuildRecent.
    _devices = new QVBoxLayout;
    _devices->setSpacing(0);
    listCol->addLayout(_devices);
    // For a phone without the app: its browser gets the files.
    _phoneButton = makeButton(QStringLiteral("Phone without Zuvo?"), ButtonKind::text, list);
    _phoneButton->setObjectName(QStringLiteral("phonePage"));
    _phoneButton->setVisible(false);
    connect(_phoneButton, &QPushButton::clicked, this, [this] {
        if (_onPhonePage) _onPhonePage();
    });
    auto *phoneRow = new QHBoxLayout;
    phoneRow->setContentsMargins(0, 8, 0, 0);
    phoneRow->addWidget(_phoneButton, 0, Qt::AlignLeft);
    // For a device multicast never brings: typed by hand.
    _addButton = makeButton(QStringLiteral("Add by address"), ButtonKind::text, list);
    _addButton->setObjectName(QStringLiteral("addByAddress"));
    _addButton->setVisible(false);
    connect(_addButton, &QPushButton::clicked, this, [this] {
        // The dialog takes a reference, so a null _known must not get this far.
        if (_known) _navigator.showDialog(new AddDeviceDialog(_discovery, *_known));
    });
    phoneRow->addWidget(_addButton, 0, Qt::AlignLeft);
    phoneRow->addStretch(1);
    listCol->addLayout(phoneRow);
    _recentBox = new QVBoxLayout;
    _recentBox->setSpacing(0);
    listCol->addLayout(_recentBox);
    // Takes up the spare height, so that short lists stay at the top instead of spreading out.
    listCol->addStretch(1);
    scroll->setWidget(list);
    col->addWidget(scroll, 1);

    col->addWidget(new Hairline(0, this));
    col->addSpacing(14);
    auto *footer = new QHBoxLayout;
    auto *hint = new TextLabel(QStringLiteral("Drag a file to send."), TextRole::mutedBody, this);
    hint->setObjectName(QStringLiteral("hint"));
    footer->addWidget(hint, 1);
    _sendFilesButton = makeButton(QStringLiteral("Send files\u2026"), ButtonKind::text, this);
    _sendFilesButton->setObjectName(QStringLiteral("sendFiles"));
    _sendFilesButton->setVisible(false);
    connect(_sendFilesButton, &QPushButton::clicked, this, [this] {
        if (_onSendFiles) _onSendFiles();
    });
    footer->addWidget(_sendFilesButton, 0, Qt::AlignVCenter);
    _sendFolderButton = makeButton(QStringLiteral("Send a folder\u2026"), ButtonKind::text, this);
    _sendFolderButton->setObjectName(QStringLiteral("sendFolder"));
    _sendFolderButton->setVisible(false);
    connect(_sendFolderButton, &QPushButton::clicked, this, [this] {
        if (_onSendFolder) _onSendFolder();
    });
    footer->addWidget(_sendFolderButton, 0, Qt::AlignVCenter);
    _sendTextButton = makeButton(QStringLiteral("Send text"), ButtonKind::text, this);
    _sendTextButton->setObjectName(QStringLiteral("sendText"));
    _sendTextButton->setVisible(false);
    connect(_sendTextButton, &QPushButton::clicked, this, [this] {
        if (_onSendText) _onSendText(QString());
    });
    footer->addWidget(_sendTextButton, 0, Qt::AlignVCenter);
    col->addLayout(footer);
    // The shortcut exists from the start, even while the button is hidden, so its handler has to
    // check the callback itself.
    auto *open = new QShortcut(QKeySequence::Open, this);
    connect(open, &QShortcut::activated, this, [this] {
        if (_onSendFiles) _onSendFiles();
    });
    // Dropped files, and files copied in the file manager, are sent.
    _overlay = new DropOverlay(this, [this](QList<QUrl> urls) { onDrop(std::move(urls)); });

    // Connected only now that _devices exists, since _rebuild fills it. The direct call at the end
    // shows the devices already known, or "Looking.", without waiting for a first signal.
    connect(&_discovery, &DiscoveryService::changed, this, &HomeScreen::_rebuild);
    connect(&receiver, &ReceiverService::changed, this, &HomeScreen::_rebuild);
    _rebuild();
}

// Stores both inputs before checking, because _checkFirewall does nothing while the interface
// callback is empty. That also keeps the show event harmless for a screen where this was not
// called.
void HomeScreen::setFirewallCheck(std::function<QStringList()> interfacesInUse, platform::FirewallPlaces places) {
    _firewallInterfaces = std::move(interfacesInUse);
    _firewallPlaces = std::move(places);
    _checkFirewall();
}

void HomeScreen::showEvent(QShowEvent *event) {
    Screen::showEvent(event);
    _checkFirewall();
    _followProbeTimer();
}

// isVisible() is already false when Qt delivers this event after a hide, so the call stops the
// timer.
void HomeScreen::hideEvent(QHideEvent *event) {
    Screen::hideEvent(event);
    _followProbeTimer();
}

// Runs at most one check at a time. Requests made during a check merge into a single flag: three
// of them cause one further round, not three. While Allow is at work requests are dropped, because
// _allowThroughFirewall asks again itself after success.
QCoro::Task<void> HomeScreen::_checkFirewall() {
    if (!_firewallInterfaces || _allowing) co_return;
    // Asked while a check runs: its answer may be stale, so one more follows it.
    if (_checkingFirewall) {
        _checkFirewallAgain = true;
        co_return;
    }
    _checkingFirewall = true;
    // Guards the resumption below: the screen can be destroyed during the wait, and touching its
    // members after that would be use of freed memory.
    QPointer<HomeScreen> self(this);
    platform::FirewallFinding finding;
    do {
        // Cleared before the question is put, so a request arriving during the wait sets it again
        // and is not lost. The interfaces are also asked for anew in each round, since they may
        // have changed.
        _checkFirewallAgain = false;
        QStringList interfaces = _firewallInterfaces();
        finding = co_await platform::checkFirewall(std::move(interfaces), _firewallPlaces);
        if (!self) co_return;
    } while (_checkFirewallAgain);
    _checkingFirewall = false;
    // Allow may have been clicked while this check waited. Its finding then predates the change
    // and is not shown.
    if (!_allowing) _showFirewall(finding);
}

// Sets every part of the note from the finding, so nothing from an earlier one remains. A blocking
// firewalld zone gets the sentence, the command and Allow; ufw gets only its sentence; a clear
// finding hides the whole note.
void HomeScreen::_showFirewall(const platform::FirewallFinding &finding) {
    using Kind = platform::FirewallFinding::Kind;
    // A refusal stays beside the finding it was about.
    if (!(finding == _firewall)) _firewallFailure->hide();
    // Stored after the comparison above, which needs the previous value. _allowThroughFirewall
    // later takes the kind and the zone from here, so it acts on what the note displays.
    _firewall = finding;
    const bool firewalld = finding.kind == Kind::firewalldBlocks;
    _firewallText->setFullText(firewalld ? platform::firewalldBlocksText(finding.zone)
                                         : finding.kind == Kind::ufwOn ? platform::ufwOnText() : QString());
    // ufw's sentence holds its command, to be copied.
    _firewallText->setTextInteractionFlags(finding.kind == Kind::ufwOn
                                               ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                               : Qt::NoTextInteraction);
    _firewallByHand->setFullText(firewalld ? platform::firewalldByHandText(finding.zone) : QString());
    _firewallByHand->setVisible(firewalld);
    _firewallAllow->setVisible(firewalld);
    _firewallNote->setVisible(finding.kind != Kind::clear);
}

QCoro::Task<void> HomeScreen::_allowThroughFirewall() {
    // Ignores a second call while the first is waiting, and a call for a finding that Allow cannot
    // resolve.
    if (_allowing || _firewall.kind != platform::FirewallFinding::Kind::firewalldBlocks) co_return;
    // While this is set, _checkFirewall neither starts nor shows a result, so _firewall and its
    // zone stay unchanged during the wait below.
    _allowing = true;
    _firewallAllow->setEnabled(false);
    _firewallFailure->hide();
    QPointer<HomeScreen> self(this);
    // The result is empty on success and otherwise holds the message to show.
    const std::optional<QString> failed = co_await platform::allowInFirewalld(_firewall.zone);
    if (!self) co_return;
    // Reset on both outcomes before anything else; left set, it would block every later check as
    // well as the button.
    _allowing = false;
    _firewallAllow->setEnabled(true);
    if (failed) {
        _firewallFailure->setFullText(*failed);
        _firewallFailure->show();
        // The finding stays on display, so Allow can be tried again with the reason beside it.
        co_return;
    }
    // Replaces the finding just acted on without waiting for the next check to answer.
    _showFirewall({});
    // Another interface's zone may keep Zuvo out still.
    _checkFirewall();
}

void HomeScreen::_rebuild() {
    // Removes spacing items and widgets alike. The widgets go by deleteLater, as a rebuild can be
    // set off while a row's own event is still being handled.
    while (QLayoutItem *item = _devices->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    QWidget *list = _devices->parentWidget();
    const QList<DiscoveredDevice> devices = orderedDevices(_discovery.devices());
    // An empty list shows "Looking." in place of rows, and the next change removes it like any
    // row.
    if (devices.isEmpty()) {
        auto *looking = new TextLabel(QStringLiteral("Looking."), TextRole::mutedBody, list);
        looking->setObjectName(QStringLiteral("looking"));
        looking->setContentsMargins(0, 16, 0, 0);
        _devices->addWidget(looking);
        return;
    }
    bool first = true;
    for (const DiscoveredDevice &d : devices) {
        // Lines go between rows only: three devices get two lines, and one device gets none.
        if (!first) _devices->addWidget(new Hairline(0, list));
        first = false;
        // The device is captured by copy, since the local list is gone by the time Browse is
        // clicked.
        _devices->addWidget(deviceRow(
            d, [this, d] { _openBrowse(d); }, list));
    }
}

bool HomeScreen::isDragging() const { return _overlay->isDragging(); }

// Goes from URLs to paths, from paths to listed files, and from there to a send screen, which it
// waits for. It also serves pasted files, as the overlay uses one callback for both.
QCoro::Task<void> HomeScreen::onDrop(QList<QUrl> urls) {
    QStringList paths;
    for (const QUrl &url : urls)
        if (url.isLocalFile()) paths << url.toLocalFile();
    // URLs that are not local files were left out above: two files and a web link give two paths,
    // and a web link alone ends here without opening anything.
    if (paths.isEmpty()) co_return;
    QPointer<HomeScreen> self(this);
    // Folders are listed first; a long listing shows its progress.
    std::optional<std::vector<OutboundFile>> files = co_await listChosen(_navigator, chosenPaths(paths));
    // Ends without a send screen if this screen was destroyed during the listing or the listing
    // returned no result.
    if (!self || !files) co_return;
    // Resumes when the send screen is done. The file list is moved into it, so files holds nothing
    // usable afterwards.
    co_await self->_navigator.pushAndWait(
        new SendScreen(self->_navigator, std::move(*files), self->_discovery, self->_transfer));
    if (!self) co_return;
    // Shows the devices as they stand after the send screen, if this screen still exists.
    self->_rebuild();
}

// Creates a new session for each click, and the session goes with its browse screen.
void HomeScreen::_openBrowse(const DiscoveredDevice &device) {
    // The browse screen owns the session from here on.
    auto session = std::make_unique<BrowseSessionService>(device, _identityService);
    // Must come before the move below, which leaves session null. The callback gets only a
    // reference, and ownership passes to the browse screen right after.
    if (_onBrowse) _onBrowse(*session);
    _navigator.push(new BrowseScreen(_navigator, std::move(session), device));
}

} // namespace zuvo
