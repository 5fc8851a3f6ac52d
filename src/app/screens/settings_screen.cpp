/*
 * Lets the user change the device name, the receive folder, background behaviour, networks, and
 * the trusted and remembered devices. Values come from the settings service or from the callbacks
 * in _actions; a callback that refuses a change returns a reason, which is shown in a line under
 * the control. The constructor builds the fixed parts, while the networks and the two device lists
 * are emptied and refilled by their own _rebuild methods after a change. Remembered devices stay
 * hidden until setKnownDevices supplies a list, and the networks section exists just when
 * _actions.interfaces is set.
 */
#include "app/screens/settings_screen.h"

#include "app/theme/buttons.h"
#include "app/theme/hairline.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/theme/zuvo_theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace zuvo {

namespace {

// A line that says why a value was refused; hidden while there is nothing to say.
TextLabel *problemLine(QWidget *parent, const QString &name) {
    // Starts hidden and empty; showProblem later fills it and switches its visibility. While
    // hidden it takes no room in the column.
    auto *label = new TextLabel(QString(), TextRole::small, parent, 2);
    label->setObjectName(name);
    label->setProperty("tone", QStringLiteral("accent"));
    label->hide();
    return label;
}

// An empty reason hides the line, so a later success clears an earlier refusal. With "Not renamed"
// and the reason "the name is empty" it reads "Not renamed: the name is empty.", so reasons should
// come without a final full stop.
void showProblem(TextLabel *label, const std::optional<QString> &reason, const QString &what) {
    label->setVisible(reason.has_value());
    if (reason) label->setFullText(what + QStringLiteral(": ") + *reason + QLatin1Char('.'));
}

} // namespace

// deviceName and receiveFolder are called while the page is being built, so both have to be set in
// actions. The callbacks are reached through _actions, as the parameter has been moved from.
SettingsScreen::SettingsScreen(Navigator &navigator, SettingsService &settings, SettingsActions actions,
                               QWidget *parent)
    : Screen(parent), _settings(settings), _actions(std::move(actions)) {
    setObjectName(QStringLiteral("settingsScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new TopBar(QStringLiteral("Settings"), true, this);
    // The navigator is captured by reference and not kept as a member, so it has to outlive this
    // screen.
    connect(bar, &TopBar::backRequested, this, [&navigator] { navigator.maybePop(); });
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("settingsPage"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(32, 20, 32, 28);
    col->setSpacing(0);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    // Captures by reference the locals col and page, which is fine because it is called within the
    // constructor and never stored. The gap comes before the title, so it separates a section from
    // the one above.
    const auto section = [&](const QString &title) {
        col->addSpacing(22);
        col->addWidget(new SectionLabel(title, page));
        col->addSpacing(8);
        col->addWidget(new Hairline(0, page));
        col->addSpacing(12);
    };

    section(QStringLiteral("This device"));
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    _name = new QLineEdit(_actions.deviceName(), page);
    _name->setObjectName(QStringLiteral("deviceNameEdit"));
    // Limits what can be typed and also cuts a longer current name in the box. Passing this limit
    // does not mean the name is accepted: rename can still refuse it.
    _name->setMaxLength(63);
    nameRow->addWidget(_name, 1);
    auto *saveName = makeButton(QStringLiteral("Rename"), ButtonKind::outlined, page);
    saveName->setObjectName(QStringLiteral("rename"));
    nameRow->addWidget(saveName);
    col->addLayout(nameRow);
    col->addSpacing(4);
    col->addWidget(new TextLabel(QStringLiteral("Nearby devices see this name."), TextRole::small, page));
    _nameProblem = problemLine(page, QStringLiteral("nameProblem"));
    col->addWidget(_nameProblem);
    connect(saveName, &QPushButton::clicked, this, [this] { _saveName(); });
    connect(_name, &QLineEdit::returnPressed, this, [this] { _saveName(); });

    section(QStringLiteral("Received files"));
    auto *folderRow = new QHBoxLayout;
    folderRow->setSpacing(8);
    _folder = oneLine(_actions.receiveFolder(), TextRole::body, page);
    _folder->setObjectName(QStringLiteral("receiveFolder"));
    folderRow->addWidget(_folder, 1);
    auto *change = makeButton(QStringLiteral("Change\u2026"), ButtonKind::outlined, page);
    change->setObjectName(QStringLiteral("changeFolder"));
    folderRow->addWidget(change);
    col->addLayout(folderRow);
    col->addSpacing(4);
    col->addWidget(
        new TextLabel(QStringLiteral("Files are sorted by kind in folders beneath it."), TextRole::small, page));
    _folderProblem = problemLine(page, QStringLiteral("folderProblem"));
    col->addWidget(_folderProblem);
    connect(change, &QPushButton::clicked, this, [this] { _chooseFolder(); });

    section(QStringLiteral("In the background"));
    _keepReceiving = new QCheckBox(QStringLiteral("Keep receiving when the window is closed"), page);
    _keepReceiving->setObjectName(QStringLiteral("keepReceiving"));
    // Both boxes get their stored state before their toggled signals are connected, so opening the
    // screen does not write the settings back or touch the login entry.
    _keepReceiving->setChecked(_settings.keepReceivingWhenClosed());
    col->addWidget(_keepReceiving);
    col->addSpacing(8);
    _startAtLogin = new QCheckBox(QStringLiteral("Start Zuvo at login, without its window"), page);
    _startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
    _startAtLogin->setChecked(_settings.startAtLogin());
    col->addWidget(_startAtLogin);
    _loginProblem = problemLine(page, QStringLiteral("loginProblem"));
    col->addWidget(_loginProblem);
    connect(_keepReceiving, &QCheckBox::toggled, this, [this](bool on) { _settings.setKeepReceivingWhenClosed(on); });
    // The box has already changed when this runs, so a refusal has to turn it back. If ticking it
    // is refused, on is true and the box returns to unticked. Without the signal blocker,
    // setChecked would emit toggled again and call setStartAtLogin a second time with the opposite
    // value.
    connect(_startAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        const std::optional<QString> reason = _actions.setStartAtLogin(on);
        showProblem(_loginProblem, reason, QStringLiteral("Not changed"));
        if (reason) {
            const QSignalBlocker quiet(_startAtLogin);
            _startAtLogin->setChecked(!on);
        }
    });

    // Without this callback no networks section is made, and networksChanged checks _networks for
    // that case. _rebuildNetworks itself calls the callback unchecked, so it must not run unless
    // this branch did.
    if (_actions.interfaces) {
        section(QStringLiteral("Networks"));
        auto *networksBox = new QWidget(page);
        networksBox->setObjectName(QStringLiteral("networks"));
        _networks = new QVBoxLayout(networksBox);
        _networks->setContentsMargins(0, 0, 0, 0);
        _networks->setSpacing(6);
        col->addWidget(networksBox);
        _rebuildNetworks();
    }

    section(QStringLiteral("Trusted devices"));
    // The rows sit in a box of their own, which _rebuildTrusted finds again as the layout's parent
    // widget.
    auto *trustedBox = new QWidget(page);
    _trusted = new QVBoxLayout(trustedBox);
    _trusted->setContentsMargins(0, 0, 0, 0);
    _trusted->setSpacing(12);
    col->addWidget(trustedBox);

    // Shown once there is a list to show: see setKnownDevices.
    _rememberedSection = new QWidget(page);
    _rememberedSection->setObjectName(QStringLiteral("rememberedDevices"));
    auto *remembered = new QVBoxLayout(_rememberedSection);
    remembered->setContentsMargins(0, 22, 0, 0);
    remembered->setSpacing(0);
    remembered->addWidget(new SectionLabel(QStringLiteral("Remembered devices"), _rememberedSection));
    remembered->addSpacing(8);
    remembered->addWidget(new Hairline(0, _rememberedSection));
    remembered->addSpacing(12);
    _remembered = new QVBoxLayout;
    _remembered->setSpacing(12);
    remembered->addLayout(_remembered);
    _rememberedSection->hide();
    col->addWidget(_rememberedSection);
    col->addStretch(1);
    _rebuildTrusted();
}

// The list is kept as a plain pointer and not deleted here, so it has to outlive this screen or be
// replaced by a call with null. Null hides the section and leaves it without rows.
void SettingsScreen::setKnownDevices(KnownDevices *known) {
    _known = known;
    _rememberedSection->setVisible(_known != nullptr);
    _rebuildRemembered();
}

void SettingsScreen::_rebuildRemembered() {
    // Runs before the null check, so rows of an earlier list go away even when there is no list
    // now. The layout does not delete widgets taken from it, so they are handed to deleteLater.
    while (QLayoutItem *item = _remembered->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    if (!_known) return;
    QWidget *box = _rememberedSection;
    if (_known->devices().empty()) {
        auto *none = new TextLabel(QStringLiteral("Devices you send to or add by address are remembered here."),
                                   TextRole::mutedBody, box, 3);
        none->setObjectName(QStringLiteral("noRemembered"));
        none->setWordWrap(true);
        _remembered->addWidget(none);
        return;
    }
    for (const KnownDevice &d : _known->devices()) {
        auto *row = new QWidget(box);
        row->setObjectName(QStringLiteral("rememberedDevice"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(oneLine(d.name.isEmpty() ? QStringLiteral("Unknown") : d.name, TextRole::body, row));
        // Shows the first 8 characters of the key and then the known hosts, separated by commas.
        // The Remove button works with the full key, so two devices with the same short ID stay
        // distinct.
        auto *id = oneLine(QStringLiteral("ID  ") + d.fullFingerprint.left(8) + QStringLiteral("  ·  ") +
                               d.hosts.join(QStringLiteral(", ")),
                           TextRole::small, row);
        id->setObjectName(QStringLiteral("rememberedId"));
        texts->addWidget(id);
        line->addLayout(texts, 1);
        auto *remove = makeButton(QStringLiteral("Remove"), ButtonKind::text, row);
        remove->setObjectName(QStringLiteral("removeRemembered"));
        line->addWidget(remove);
        // The key is copied into the handler because d refers to an entry of the list, and forget
        // takes that entry out. The queued call has this screen as its context, so it is dropped
        // if the screen is destroyed first.
        connect(remove, &QPushButton::clicked, this, [this, key = d.fullFingerprint] {
            _known->forget(key);
            // Rebuilt from the event loop: the clicked button is among the rows.
            QMetaObject::invokeMethod(this, [this] { _rebuildRemembered(); }, Qt::QueuedConnection);
        });
        _remembered->addWidget(row);
    }
}

// An empty list means the automatic choice. The rebuild reads the settings again and does not rely
// on the clicked box, so the rows show what was really stored.
void SettingsScreen::_setNetworks(const QStringList &names) {
    if (_actions.setInterfaces) _actions.setInterfaces(names);
    // Rebuilt from the event loop: the box that was clicked is among the rows.
    QMetaObject::invokeMethod(this, [this] { _rebuildNetworks(); }, Qt::QueuedConnection);
}

// For changes that come from outside the screen, such as a network appearing. No row is being
// clicked then, so the rebuild can run directly.
void SettingsScreen::networksChanged() {
    if (_networks) _rebuildNetworks();
}

void SettingsScreen::_rebuildNetworks() {
    while (QLayoutItem *item = _networks->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    QWidget *box = _networks->parentWidget();
    const QStringList setting = _settings.interfaces();
    const platform::InterfaceChoice choice = _actions.interfaces(setting);
    // Manual when the chooser reports an explicit choice or when names are stored in the settings;
    // either one unticks the automatic box and enables the rows.
    const bool manual = choice.explicitChoice || !setting.isEmpty();

    auto *automatic = new QCheckBox(QStringLiteral("Choose the networks automatically"), box);
    automatic->setObjectName(QStringLiteral("networksAutomatic"));
    automatic->setChecked(!manual);
    _networks->addWidget(automatic);
    // Connected after setChecked, so drawing the box does not count as a click. The handler keeps
    // a copy of choice because it runs after this method has returned. If eth0 and wlan0 were
    // chosen automatically, unticking stores those two names; with nothing chosen the list stays
    // empty, which still means automatic.
    connect(automatic, &QCheckBox::toggled, this, [this, choice](bool on) {
        QStringList names;
        // Choosing by hand starts from what was chosen automatically.
        if (!on)
            for (const platform::NetworkInterface &i : choice.chosen) names << i.name;
        _setNetworks(on || names.isEmpty() ? QStringList() : names);
    });
    _networks->addSpacing(4);

    // Chosen and excluded networks are merged and sorted by interface index, so a row keeps its
    // place when ticking it moves it from one group to the other.
    std::vector<platform::NetworkInterface> all = choice.chosen;
    all.insert(all.end(), choice.excluded.begin(), choice.excluded.end());
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.index < b.index; });
    if (all.empty()) {
        _networks->addWidget(
            new TextLabel(QStringLiteral("This computer is on no network."), TextRole::mutedBody, box));
    }
    QStringList wide;
    for (const platform::NetworkInterface &i : all) {
        const bool used = std::any_of(choice.chosen.begin(), choice.chosen.end(),
                                      [&](const auto &c) { return c.name == i.name; });
        QStringList addresses;
        for (const platform::Ipv4Address &a : i.addresses) {
            addresses << QStringLiteral("%1/%2").arg(a.address).arg(a.prefixLength);
            // A smaller prefix length means a larger network: a /20 in use is listed here, a /22
            // or /24 is not. Networks that are not in use are left out, since the note below
            // speaks of scanning.
            if (used && a.prefixLength < 22) wide << QStringLiteral("%1/%2").arg(a.address).arg(a.prefixLength);
        }
        // A name's "&" would read as a shortcut mark.
        QString label = i.name;
        // Changes the label alone: "a&b" becomes "a&&b" and is displayed as "a&b". The object name
        // and the name passed to the settings keep the single "&".
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        if (!addresses.isEmpty()) label += QStringLiteral("  ") + addresses.join(QStringLiteral(", "));
        auto *row = new QCheckBox(label, box);
        row->setObjectName(QStringLiteral("network:") + i.name);
        row->setChecked(used);
        // In automatic mode the rows still show which networks are in use, but they cannot be
        // changed until the box above is unticked.
        row->setEnabled(manual);
        _networks->addWidget(row);
        // Depends on the reason alone, so the line stays visible when the user has chosen the
        // network by hand.
        if (!i.reason.isEmpty()) {
            auto *why = new TextLabel(QStringLiteral("Not used automatically: ") + i.reason, TextRole::small, box);
            why->setContentsMargins(26, 0, 0, 4);
            _networks->addWidget(why);
        }
        // Starts from the networks in use, leaves this one out, and adds it again if it was
        // ticked, so a name cannot appear twice. With eth0 and wlan0 in use, unticking wlan0
        // stores eth0. Unticking eth0 as well would leave no names, so nothing is stored and the
        // redraw from the unchanged settings ticks it again.
        connect(row, &QCheckBox::toggled, this, [this, name = i.name, choice](bool on) {
            QStringList names;
            for (const platform::NetworkInterface &c : choice.chosen)
                if (c.name != name) names << c.name;
            if (on) names << name;
            // At least one network stays chosen by hand; none at all is the automatic choice.
            if (!names.isEmpty()) _setNetworks(names);
            else _rebuildNetworks();
        });
    }
    _networks->addSpacing(4);
    QString note = QStringLiteral(
        "Zuvo announces itself and looks for devices only on these networks, never on VPN tunnels or "
        "container bridges unless chosen here.");
    // Added just when a large network is in use; several are joined with commas into the one
    // sentence.
    if (!wide.isEmpty())
        note += QStringLiteral(" On %1 only this computer's own /24 is scanned; devices beyond it are found "
                               "when they announce themselves.")
                    .arg(wide.join(QStringLiteral(", ")));
    auto *explain = new TextLabel(note, TextRole::small, box, 3);
    explain->setObjectName(QStringLiteral("networksNote"));
    _networks->addWidget(explain);
}

// Reached by the button and by Enter. After a refusal the typed text stays so that it can be
// corrected; after a success the box shows the name that deviceName now reports, even if it
// differs from what was typed.
void SettingsScreen::_saveName() {
    const std::optional<QString> reason = _actions.rename(_name->text());
    showProblem(_nameProblem, reason, QStringLiteral("Not renamed"));
    if (!reason) _name->setText(_actions.deviceName());
}

void SettingsScreen::_chooseFolder() {
    const QString folder = _actions.chooseFolder(_actions.receiveFolder());
    // An empty path means that no folder was picked. The current folder and an earlier problem
    // line then stay as they are.
    if (folder.isEmpty()) return;
    const std::optional<QString> reason = _actions.setReceiveFolder(folder);
    showProblem(_folderProblem, reason, QStringLiteral("Not changed"));
    // Read back after a success and a refusal alike, so the label shows the folder in force and
    // not merely the one that was picked.
    _folder->setFullText(_actions.receiveFolder());
}

void SettingsScreen::_rebuildTrusted() {
    // The Remove button calls this method directly from its own click, so the old rows have to go
    // by deleteLater: deleting them at once would destroy the button while it is still emitting
    // its signal.
    while (QLayoutItem *item = _trusted->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    const std::vector<TrustedDevice> devices = _settings.trustedDevices();
    QWidget *box = _trusted->parentWidget();
    if (devices.empty()) {
        auto *none =
            new TextLabel(QStringLiteral("None yet. Tick \u201CAlways accept from this device\u201D when you accept "
                                         "an offer, and that device's files arrive without asking."),
                          TextRole::mutedBody, box, 3);
        none->setObjectName(QStringLiteral("noTrusted"));
        none->setWordWrap(true);
        _trusted->addWidget(none);
        return;
    }
    for (const TrustedDevice &d : devices) {
        auto *row = new QWidget(box);
        row->setObjectName(QStringLiteral("trustedDevice"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        // Named as it called itself, over the 8 digits people compare (the first of the whole).
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(oneLine(d.name, TextRole::body, row));
        auto *id = oneLine(QStringLiteral("ID  ") + d.fingerprint.left(8), TextRole::small, row);
        id->setObjectName(QStringLiteral("trustedId"));
        texts->addWidget(id);
        line->addLayout(texts, 1);
        // Off unless chosen here: its texts then go to the clipboard without asking.
        auto *copy = new QCheckBox(QStringLiteral("Copy its texts"), row);
        copy->setObjectName(QStringLiteral("copyTexts"));
        // Set before the connection is made, so filling the list does not write the setting back.
        // A later toggle needs no rebuild, as the box already shows the new state.
        copy->setChecked(d.copyTexts);
        connect(copy, &QCheckBox::toggled, this,
                [this, fingerprint = d.fingerprint](bool on) { _settings.setCopyTexts(fingerprint, on); });
        line->addWidget(copy);
        auto *remove = makeButton(QStringLiteral("Remove"), ButtonKind::text, row);
        remove->setObjectName(QStringLiteral("removeTrusted"));
        line->addWidget(remove);
        // Holds the whole fingerprint by value, since devices is a local list and the label shows
        // just 8 characters of it. forget comes first, so the rebuild reads a list without this
        // device and shows the hint text if it was the last.
        connect(remove, &QPushButton::clicked, this, [this, fingerprint = d.fingerprint] {
            _settings.forget(fingerprint);
            _rebuildTrusted();
        });
        _trusted->addWidget(row);
    }
}

} // namespace zuvo
