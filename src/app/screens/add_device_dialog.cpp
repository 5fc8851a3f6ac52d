/*
 * Turns a typed address into a remembered device in two steps that must follow each other. The
 * probe parses the text, asks that address and keeps the answer in _found and the parsed address
 * in _typed; adding then hands both to the known devices. The Add button goes with _found: an edit
 * or a new probe clears both, and only an answer that passes every check sets them. The probe is a
 * coroutine, so the dialog may be gone by the time the answer arrives.
 */
#include "app/screens/add_device_dialog.h"

#include "app/theme/buttons.h"
#include "app/theme/hairline.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/text/display_text.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

namespace zuvo {

// Cuts by position and checks nothing. 64 characters give 16 groups, two lines of 39 characters
// each (8 x 4 digits and 7 spaces). Up to 32 characters stay on one line with no line break, and a
// length that is no multiple of 4 leaves a shorter last group.
QString AddDeviceDialog::groupedFingerprint(const QString &full) {
    QStringList groups;
    for (qsizetype i = 0; i < full.size(); i += 4) groups << full.mid(i, 4);
    // Two lines of eight groups.
    const QString first = QStringList(groups.mid(0, 8)).join(QLatin1Char(' '));
    const QString second = QStringList(groups.mid(8)).join(QLatin1Char(' '));
    return second.isEmpty() ? first : first + QLatin1Char('\n') + second;
}

// Both services are kept as references and must outlive the dialog. The status and the three
// result labels start hidden, so the dialog opens with the address row alone until _probe has
// something to say.
AddDeviceDialog::AddDeviceDialog(DiscoveryService &discovery, KnownDevices &known, QWidget *parent)
    : QDialog(parent), _discovery(discovery), _known(known) {
    setObjectName(QStringLiteral("addDeviceDialog"));
    setWindowTitle(QStringLiteral("Add by address"));
    setAttribute(Qt::WA_StyledBackground);
    setMinimumWidth(420);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(28, 24, 28, 24);
    col->setSpacing(0);
    col->addWidget(new SectionLabel(QStringLiteral("Add by address"), this));
    col->addSpacing(8);
    auto *hint = new TextLabel(QStringLiteral("For a device that does not show up nearby: its IP address, "
                                              "address:port or host name."),
                               TextRole::mutedBody, this, 3);
    hint->setWordWrap(true);
    col->addWidget(hint);
    col->addSpacing(12);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    _address = new QLineEdit(this);
    _address->setObjectName(QStringLiteral("address"));
    _address->setPlaceholderText(QStringLiteral("192.168.1.20"));
    _address->setMaxLength(270);
    row->addWidget(_address, 1);
    _probeButton = makeButton(QStringLiteral("Probe"), ButtonKind::outlined, this);
    _probeButton->setObjectName(QStringLiteral("probe"));
    row->addWidget(_probeButton);
    col->addLayout(row);
    col->addSpacing(12);
    _status = new TextLabel(QString(), TextRole::body, this, 2);
    _status->setObjectName(QStringLiteral("status"));
    _status->setWordWrap(true);
    _status->hide();
    col->addWidget(_status);
    // What the device calls itself is peer text: plain, one line.
    _name = oneLine(QString(), TextRole::title, this);
    _name->setObjectName(QStringLiteral("name"));
    _name->hide();
    col->addWidget(_name);
    col->addSpacing(4);
    _id = oneLine(QString(), TextRole::small, this);
    _id->setObjectName(QStringLiteral("id"));
    _id->hide();
    col->addWidget(_id);
    _key = new TextLabel(QString(), TextRole::small, this); // our own digits: not cut
    _key->setObjectName(QStringLiteral("key"));
    _key->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _key->hide();
    col->addWidget(_key);
    col->addSpacing(18);
    col->addWidget(new Hairline(0, this));
    col->addSpacing(14);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = makeButton(QStringLiteral("Cancel"), ButtonKind::text, this);
    cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(cancel);
    _addButton = makeButton(QStringLiteral("Add"), ButtonKind::filled, this);
    _addButton->setObjectName(QStringLiteral("add"));
    _addButton->setEnabled(false);
    // A filled button has no padding of its own above and below: its height is set.
    for (QPushButton *b : {cancel, _addButton}) {
        b->setFixedHeight(40);
        b->setProperty("fixedHeight", true);
    }
    _addButton->setMinimumWidth(96);
    buttons->addWidget(_addButton);
    col->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_probeButton, &QPushButton::clicked, this, [this] { _probe(); });
    // Return and the button start the same probe; the _probing check there drops a second start
    // while one is running.
    connect(_address, &QLineEdit::returnPressed, this, [this] { _probe(); });
    connect(_address, &QLineEdit::textEdited, this, [this] {
        // Another address: what was found belongs to the one before.
        _found.reset();
        _addButton->setEnabled(false);
    });
    connect(_addButton, &QPushButton::clicked, this, [this] { _add(); });
}

// Runs inside the click up to the co_await and resumes from the event loop. The callers drop the
// returned task, so every outcome has to be shown here, through the labels.
QCoro::Task<void> AddDeviceDialog::_probe() {
    if (_probing) co_return;
    _found.reset();
    _addButton->setEnabled(false);
    _name->hide();
    _id->hide();
    _key->hide();
    // Parsed before _probing is set: a text that cannot be read returns at once and leaves the
    // Probe button usable.
    const std::optional<TypedAddress> typed = parseTypedAddress(_address->text());
    if (!typed) {
        _status->setFullText(QStringLiteral("Type an IP address, address:port (1-65535) or a host name."));
        _status->setTone("accent");
        _status->show();
        co_return;
    }
    // Kept for _add, which stores the address that was asked and does not read the field again.
    _typed = *typed;
    const QString shown =
        typed->port == kZuvoPort ? typed->host : QStringLiteral("%1:%2").arg(typed->host).arg(typed->port);
    _status->setFullText(QStringLiteral("Asking %1\u2026").arg(shown));
    _status->setTone(nullptr);
    _status->show();
    _probing = true;
    _probeButton->setEnabled(false);
    // Becomes null if the dialog is deleted during the wait. Until it is checked, only locals may
    // be used after the co_await, as they live in the coroutine and not in the dialog.
    QPointer<AddDeviceDialog> self(this);
    const LocalIdentity identity = _discovery.identity();
    const std::optional<ProbedPeer> peer = co_await DiscoveryService::probeAddress(typed->host, typed->port, identity);
    if (!self) co_return;
    // Released before the answer is judged, so that each of the outcomes below allows another
    // probe.
    _probing = false;
    _probeButton->setEnabled(true);
    // An answer without a full fingerprint counts as no answer: _add stores the device under that
    // fingerprint.
    if (!peer || !KnownDevices::isFullFingerprint(peer->fullFingerprint)) {
        _status->setFullText(
            QStringLiteral("Nothing answered at %1: check the address and that Zuvo is open there.").arg(shown));
        _status->setTone("accent");
        co_return;
    }
    // Compared by key and not by address, so this computer is recognised under its host name, a
    // loopback address or a network address alike.
    if (peer->fullFingerprint == identity.fullFingerprint()) {
        _status->setFullText(QStringLiteral("That is this computer."));
        _status->setTone("accent");
        co_return;
    }
    _found = peer;
    // For those who follow the app from outside; the name is the peer's, escaped.
    std::fprintf(stderr, "[add_device] %s answered: %s (%s)\n", qPrintable(shown), qPrintable(displayText(peer->name)),
                 qPrintable(peer->fingerprint));
    _status->hide();
    // The substitute is for display only: _found keeps the empty name, and _add passes that on.
    _name->setFullText(peer->name.isEmpty() ? QStringLiteral("Unknown") : peer->name);
    _name->show();
    _id->setFullText(QStringLiteral("ID  ") + peer->fingerprint);
    _id->show();
    _key->setFullText(groupedFingerprint(peer->fullFingerprint));
    _key->show();
    _addButton->setEnabled(true);
}

void AddDeviceDialog::_add() {
    if (!_found) return;
    // The typed name is kept, not the address it resolved to: names outlast leases.
    _known.remember(_found->fullFingerprint, _found->name, _found->platform, _typed.host, _typed.port);
    // Comes after remember, so that the new device is already among the known ones when they are
    // probed.
    _discovery.probeRemembered();
    accept();
}

} // namespace zuvo
