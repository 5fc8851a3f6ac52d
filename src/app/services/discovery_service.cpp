/*
 * Keeps a list of nearby devices fed by three sources: DNS-SD announcements, a scan of the local
 * subnet and probes of remembered addresses. start() chooses interfaces, probes, registers this
 * device, browses and then scans; refresh() repeats as much of that as a change of interfaces
 * calls for, and stop() lets go of the handles and empties the list. Each source compares a find
 * with the listed entries before adding it. Coroutines hold a QPointer to the service across their
 * waits, and the probes and the scan also compare _generation, so that what they found before a
 * stop() is dropped.
 */
#include "app/services/discovery_service.h"

#include "app/text/display_text.h"

#include "app/platform/computer_name.h"
#include "app/platform/dns_sd_avahi.h"
#include "app/platform/network_interfaces.h"
#include "app/services/lookup.h"
#include "app/services/usb_tether.h"

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace zuvo {

using platform::DnsSdEvent;
using platform::DnsSdService;

namespace {

void log(const QString &line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// The calling thread's stack, one frame a line.
QString stackTrace() {
    void *frames[64];
    const int count = backtrace(frames, 64);
    // Null when memory runs out; the loop then prints the bare addresses instead.
    char **symbols = backtrace_symbols(frames, count);
    QStringList lines;
    for (int i = 1; i < count; ++i) { // leave out this function
        const QString frame =
            symbols ? QString::fromLocal8Bit(symbols[i]) : QStringLiteral("0x%1").arg(quintptr(frames[i]), 0, 16);
        lines.append(QStringLiteral("#%1 %2").arg(i - 1).arg(frame));
    }
    // The strings lie in the same block as the array, so this one call releases them all; free()
    // accepts null.
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

// An exception_ptr cannot be looked into, so it is rethrown to reach its type. The pointer must
// not be null.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString port() { return QString::number(DiscoveryService::kPort); }

// Without a daemon there is no DNS-SD: said once, in words, and the scan goes on alone.
bool isUnavailable(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::DnsSdUnavailableException &) {
        return true;
    } catch (...) {
        return false;
    }
}

const QString kUnavailable =
    QStringLiteral("[discovery] DNS-SD is unavailable (no Avahi daemon); scanning the local network only");

} // namespace

// The interfaces chosen now, logged: which are used and why the others are not. Nothing chosen
// when they cannot be read.
platform::DnsSdInterfaces DiscoveryService::_chooseInterfaces() {
    Networks networks;
    platform::DnsSdInterfaces on = std::vector<int>{};
    try {
        const platform::InterfaceChoice choice = platform::chooseInterfaces(*_interfaceSetting);
        QStringList used, unused;
        for (const auto &iface : choice.chosen) {
            used.append(iface.name);
            for (const auto &a : iface.addresses) networks.emplace_back(QHostAddress(a.address), a.prefixLength);
        }
        for (const auto &iface : choice.excluded) {
            if (iface.reason != QLatin1String("loopback")) unused.append(iface.name + " (" + iface.reason + ")");
        }
        log(QStringLiteral("[discovery] interfaces: %1%2")
                .arg(choice.all       ? QStringLiteral("all")
                     : used.isEmpty() ? QStringLiteral("none")
                                      : used.join(", "),
                     unused.isEmpty() ? QString() : QStringLiteral("; not used: ") + unused.join(", ")));
        on = choice.indexes();
    } catch (const std::exception &e) {
        log(QStringLiteral("[discovery] interfaces: %1").arg(QString::fromUtf8(e.what())));
    }
    const auto within = [](const Networks &list, const std::pair<QHostAddress, int> &n) {
        return std::any_of(list.begin(), list.end(), [&](const auto &m) {
            return n.second >= m.second && n.first.isInSubnet(m.first, m.second);
        });
    };
    // _networks still holds the previous choice here, so it must be replaced after this loop. A
    // network that was there and is no longer covered is noted as gone, once. When
    // chooseInterfaces throws, the new list is empty and each earlier network counts as gone.
    for (const auto &n : _networks) {
        if (!within(networks, n) && !within(_gone, n)) _gone.push_back(n);
    }
    // A network that came back is no longer gone; left in _gone, it would outlive its return and
    // count against devices once more.
    std::erase_if(_gone, [&](const auto &n) { return within(networks, n); });
    _networks = std::move(networks);
    // Kept for refresh(), which compares it with its next choice, and for the start() that
    // refresh() calls.
    _on = on;
    return on;
}

bool DiscoveryService::_onlyGone(const QStringList &addresses) const {
    bool gone = false;
    for (const QString &text : addresses) {
        const QHostAddress address(text);
        if (address.protocol() != QAbstractSocket::IPv4Protocol) continue;
        const auto in = [&](const Networks &list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const auto &n) { return address.isInSubnet(n.first, n.second); });
        };
        // One address on a present network settles it, whatever came before it in the list.
        if (in(_networks)) return false;
        gone = gone || in(_gone);
    }
    return gone;
}

// A null dnsSd or an empty scan selects the real one: Avahi, and SubnetProbe on the chosen
// interfaces.
DiscoveryService::DiscoveryService(LocalIdentity identity, std::shared_ptr<platform::DnsSd> dnsSd, ScanFunction scan,
                                   QObject *parent)
    : QObject(parent), _identity(std::move(identity)), _dnsSd(std::move(dnsSd)), _scan(std::move(scan)) {
    if (!_dnsSd) _dnsSd = std::make_shared<platform::DnsSdAvahi>();
    if (!_scan) {
        // Captures the setting and not this, so the function needs nothing of the service while it
        // runs. The setting is read at each scan, not once here.
        _scan = [setting = _interfaceSetting](const LocalIdentity &identity, OneShot<> cancel) {
            return SubnetProbe::scan(identity, std::move(cancel), platform::chosenInterfaceSource(*setting));
        };
    }
}

// The listener captures this while the browse handle is shared and may live on, so it must be
// removed here. A scan still running is told to end; its coroutine notices through its QPointer
// that the service has gone.
DiscoveryService::~DiscoveryService() {
    if (_scanCancel) _scanCancel->complete();
    if (_browseHandle) _browseHandle->removeListener(_browseListener);
}

QList<DiscoveredDevice> DiscoveryService::devices() const {
    QList<DiscoveredDevice> out;
    out.reserve(qsizetype(_devices.size()));
    for (const Listed &listed : _devices) out.append(listed.device);
    return out;
}

// Does nothing while a browse handle or a registration is in place. Both are stored after a wait,
// so two calls can pass that first check together; that is why each step looks at them again once
// its wait is over and gives back a handle that came too late. An error in registering or browsing
// is logged and the next step still runs, so the scan takes place without a DNS-SD daemon too.
QCoro::Task<void> DiscoveryService::start() {
    if (_browseHandle || _registration) co_return;
    QPointer<DiscoveryService> self(this);
    auto dnsSd = _dnsSd; // kept while this runs, even if the service goes
    const QString name = _identity.deviceName();
    const QString fingerprint = _identity.fingerprint();
    // Set before the first wait, so that a refresh() arriving while this runs is not turned away.
    // It stays set when both DNS-SD steps fail, which lets a later refresh() try them again.
    _started = true;
    // A refresh has just chosen them.
    const platform::DnsSdInterfaces on = std::exchange(_chosenAhead, false) ? _on : _chooseInterfaces();
    // Remembered devices first: they answer long before a scan of the subnet could.
    probeRemembered();

    // register
    std::shared_ptr<platform::DnsSdRegistration> registration;
    std::exception_ptr registerError;
    try {
        // _onService reads these keys on the receiving side, apart from "v": renaming one here
        // without changing it there loses the field, and without "fp" the whole record is ignored.
        platform::DnsSdTxtList txt{
            {QStringLiteral("fp"), _bytes(fingerprint)},
            {QStringLiteral("v"), _bytes(QStringLiteral("4"))},
            {QStringLiteral("plat"), _bytes(QString::fromLatin1(platform::kPlatformWord))},
            {QStringLiteral("name"), _bytes(name)},
            {QString::fromLatin1(kFullFingerprintKey), _bytes(_identity.fullFingerprint())},
        };
        if (!_features.isEmpty()) txt.push_back({QStringLiteral("features"), _bytes(_features.join(QLatin1Char(',')))});
        registration =
            co_await dnsSd->registerService(name, QString::fromLatin1(kServiceType), kPort, std::move(txt), on);
    } catch (...) {
        registerError = std::current_exception();
    }
    if (!self || (registration && (_disposed || _registration))) {
        // Gone, disposed, or another start registered meanwhile: keep no second registration.
        if (registration) co_await dnsSd->withdraw(registration);
        co_return;
    }
    if (registration) {
        _update([&] {
            _registration = registration;
            log(QStringLiteral("[discovery] registered \"%1\" fp=%2 port=%3").arg(name, fingerprint, port()));
        });
    } else if (isUnavailable(registerError)) {
        _update([&] { log(kUnavailable); });
    } else {
        _update([&] {
            log(QStringLiteral("[discovery] register FAILED: %1\n%2").arg(errorText(registerError), stackTrace()));
        });
    }

    // browse
    std::shared_ptr<platform::DnsSdBrowse> browse;
    std::exception_ptr browseError;
    try {
        browse = co_await dnsSd->browse(QString::fromLatin1(kServiceType), on);
        // A null handle becomes an exception, so that browseError is set whenever browse is null;
        // isUnavailable and errorText rethrow it and need it non-null.
        if (!browse) throw std::runtime_error("Bad state: no browse handle");
    } catch (...) {
        browseError = std::current_exception();
    }
    if (!self || (browse && (_disposed || _browseHandle))) {
        if (browse) co_await dnsSd->stopBrowse(browse);
        co_return;
    }
    if (browse) {
        _update([&] {
            _browseHandle = browse;
            // Captures this: stop(), refresh() and the destructor remove the listener before they
            // let go of the handle.
            _browseListener = browse->addListener([this](const DnsSdService &s, DnsSdEvent e) { _onService(s, e); });
            log(QStringLiteral("[discovery] browsing for %1").arg(QLatin1String(kServiceType)));
        });
    } else if (isUnavailable(browseError)) {
        // Said once per start: the registration has said it already when it failed alike.
        _update([&] {
            if (!registerError || !isUnavailable(registerError)) log(kUnavailable);
        });
    } else {
        _update([&] {
            log(QStringLiteral("[discovery] browse FAILED: %1\n%2").arg(errorText(browseError), stackTrace()));
        });
    }

    // scan, not awaited: it owns what it needs and checks that the service is still there
    _runSubnetScan();
}

// Each handle is taken out of its member before the wait, so a second stop() running meanwhile
// finds none and does not give it back twice. Errors in giving them back are swallowed, since the
// list has to be emptied either way.
QCoro::Task<void> DiscoveryService::stop() {
    QPointer<DiscoveryService> self(this);
    auto dnsSd = _dnsSd;
    if (auto browse = std::exchange(_browseHandle, nullptr)) {
        browse->removeListener(_browseListener);
        try {
            co_await dnsSd->stopBrowse(browse);
        } catch (...) {}
        if (!self) co_return;
    }
    if (auto registration = std::exchange(_registration, nullptr)) {
        try {
            co_await dnsSd->withdraw(registration);
        } catch (...) {}
        if (!self) co_return;
    }
    _devices.clear();
    _started = false;
    // Probes and scans still under way carry the old number and drop their results when they see
    // this one.
    ++_generation;
    // Lets the next start() ask the same devices again without waiting for the old probes to end.
    _probing.clear();
    // dispose() sets its flag before it calls this, so a disposed service ends without a signal.
    if (!_disposed) emit changed();
}

// The former store is disconnected first, so that its changes no longer reach the list. With null,
// no store is watched and probeRemembered() does nothing.
void DiscoveryService::setKnownDevices(KnownDevices *known) {
    disconnect(_knownChanged);
    _known = known;
    if (_known) _knownChanged = connect(_known, &KnownDevices::changed, this, &DiscoveryService::_dropForgotten);
}

void DiscoveryService::_dropForgotten() {
    if (_disposed) return;
    bool changedAny = false;
    std::vector<Listed> kept;
    for (Listed &listed : _devices) {
        const DiscoveredDevice &d = listed.device;
        // With no store set, a remembered entry counts as forgotten, just like one whose full
        // fingerprint the store does not hold.
        if (!d.remembered || (_known && _known->find(d.fullFingerprint))) {
            kept.push_back(std::move(listed));
            continue;
        }
        changedAny = true;
        // Still nearby by other means: listed on, as any device found so.
        if (listed.alsoSeen) {
            listed.device.remembered = false;
            kept.push_back(std::move(listed));
        }
    }
    if (changedAny) _update([&] { _devices = std::move(kept); });
}

// start() and refresh() both come here; _probing keeps a device whose probe is still running from
// being asked a second time.
void DiscoveryService::probeRemembered() {
    if (!_known || _disposed) return;
    for (const KnownDevice &known : _known->devices()) {
        if (_probing.contains(known.fullFingerprint)) continue;
        // Must come before the call: a QCoro task runs at once up to its first wait, and the probe
        // takes the key out again when it ends.
        _probing.insert(known.fullFingerprint);
        _probeKnown(known); // not awaited: it checks that the service is still there
    }
}

// Parameters are taken by value because the coroutine outlives the call that began it. A literal
// address is used as it is, while a name is looked up and its first IPv4 address taken. A look-up
// that fails or finds nothing yields nullopt, so the caller simply goes on to its next host.
QCoro::Task<std::optional<ProbedPeer>> DiscoveryService::probeAddress(QString host, quint16 port,
                                                                      LocalIdentity identity) {
    QString address = host;
    if (QHostAddress(host).isNull()) {
        try {
            const QStringList found = co_await systemLookup(host, LookupFamily::ipv4);
            if (found.isEmpty()) co_return std::nullopt;
            address = found.front();
        } catch (...) {
            co_return std::nullopt;
        }
    }
    co_return co_await SubnetProbe::probeOne(address, identity, port);
}

// Tries the remembered hosts in order and stops at the first that answers; typed keeps that host
// as it was remembered, which may be a name, while peer->host is where the answer came from.
QCoro::Task<void> DiscoveryService::_probeKnown(KnownDevice known) {
    QPointer<DiscoveryService> self(this);
    const LocalIdentity identity = _identity;
    const int generation = _generation;
    std::optional<ProbedPeer> peer;
    QString typed;
    for (const QString &host : known.hosts) {
        peer = co_await probeAddress(host, quint16(known.port), identity);
        if (!self) co_return;
        if (peer) {
            typed = host;
            break;
        }
    }
    // Must come before the removal below: stop() has emptied _probing, and a later start() may
    // have entered this device again for a probe of its own, whose mark has to stay.
    if (generation != _generation || _disposed) co_return;
    _probing.remove(known.fullFingerprint);
    // A remembered address may by now belong to this very machine.
    if (!peer || _isOwn(peer->fingerprint, peer->fullFingerprint)) co_return;
    // Forgotten while it was asked: neither remembered again nor listed.
    if (!_known || !_known->find(known.fullFingerprint)) co_return;
    const bool same = peer->fullFingerprint == known.fullFingerprint;
    // Another key at a remembered address is a device of its own, and the remembered one stays.
    if (same && _known) _known->remember(known.fullFingerprint, peer->name, peer->platform, typed, peer->port);
    // A device already listed at this address keeps its entry as it is; one that an announcement
    // or a scan brought does not gain the remembered mark.
    if (std::any_of(_devices.begin(), _devices.end(), [&](const Listed &l) {
            return _sameDevice(l, peer->fingerprint, peer->fullFingerprint, peer->host, {});
        }))
        co_return;
    // Filled by position, in the order of DiscoveredDevice's fields. Several neighbours are
    // strings, so a swapped pair would still compile.
    DiscoveredDevice device{peer->name,
                            peer->host,
                            peer->port,
                            peer->fingerprint,
                            peer->platform,
                            _transportOf(peer->host),
                            peer->fullFingerprint,
                            same,
                            peer->understandsText};
    _update([&] {
        // No instance name and no further addresses: the loss of a named DNS-SD instance then
        // leaves this entry alone, and its host is all that _onlyGone has to go by.
        _devices.push_back(Listed{std::move(device), QString(), {}});
        log(QStringLiteral("[discovery] remembered address %1:%2 answered%3")
                .arg(displayText(peer->host), QString::number(peer->port),
                     same ? QString() : QStringLiteral(" with another key")));
    });
}

// Unlike refresh(), this empties the list, and probes or scans begun earlier no longer add to it.
QCoro::Task<void> DiscoveryService::restart() {
    QPointer<DiscoveryService> self(this);
    co_await stop();
    if (!self) co_return;
    co_await start();
}

// Ignored before start() and after stop() or dispose(). Calls do not run side by side: one that
// arrives during another leaves its wish in the flags and returns at once, before the work is
// done. announceAgain is combined with what is already pending, so that a later plain refresh()
// does not cancel an earlier request to announce.
QCoro::Task<void> DiscoveryService::refresh(bool announceAgain) {
    if (_disposed || !_started) co_return;
    _announceAgain = _announceAgain || announceAgain;
    if (_refreshing) {
        _refreshAgain = true; // the running one goes round once more
        co_return;
    }
    _refreshing = true;
    QPointer<DiscoveryService> self(this);
    auto dnsSd = _dnsSd;
    do {
        // Both flags are cleared at the start of a round and not at its end, so that a request
        // made during one of its waits brings another round.
        _refreshAgain = false;
        const bool again = std::exchange(_announceAgain, false);
        // Read before the next line, since _chooseInterfaces() overwrites _on.
        const platform::DnsSdInterfaces before = _on;
        const platform::DnsSdInterfaces on = _chooseInterfaces();
        // What only a gone network reached goes; the rest stays listed as it is.
        const auto from = std::remove_if(_devices.begin(), _devices.end(), [&](const Listed &l) {
            // The host is added to a copy of the addresses because entries from a scan or a probe
            // have no address list.
            return _onlyGone(QStringList(l.addresses) << l.device.host);
        });
        if (from != _devices.end()) _update([&] { _devices.erase(from, _devices.end()); });
        if (on != before || again) {
            // Announced and browsed on the new set: the old handles go without emptying the list.
            if (auto browse = std::exchange(_browseHandle, nullptr)) {
                browse->removeListener(_browseListener);
                try {
                    co_await dnsSd->stopBrowse(browse);
                } catch (...) {}
                if (!self) co_return;
            }
            if (auto registration = std::exchange(_registration, nullptr)) {
                try {
                    co_await dnsSd->withdraw(registration);
                } catch (...) {}
                if (!self) co_return;
            }
            // Stopped or disposed during the waits above: the start() below would undo that.
            if (_disposed || !_started) break;
            _chosenAhead = true;
            co_await start(); // it probes the remembered devices and scans
            if (!self) co_return;
            _chosenAhead = false; // a start that found handles in place took nothing
        } else {
            // Same interfaces and no wish to announce: the handles stay, and the network is merely
            // asked again.
            probeRemembered();
            _runSubnetScan();
        }
    } while (_refreshAgain && !_disposed && _started);
    _refreshing = false;
}

// The flag comes first, since stop() runs at once up to its first wait and reads it before it
// emits. Receivers of changed() are cut off as well, and a scan that ends later sees the flag and
// lists nothing.
void DiscoveryService::dispose() {
    _disposed = true;
    stop(); // not awaited; it guards against the service going away
    disconnect(this, &DiscoveryService::changed, nullptr, nullptr);
}

// Handles both a found and a lost instance. The checks that come before the loss branch apply to
// both, so a record without "fp", or one of this device itself, changes nothing in either case.
void DiscoveryService::_onService(const DnsSdService &service, DnsSdEvent event) {
    const platform::DnsSdTxtMap txt = service.txt.value_or(platform::DnsSdTxtMap{});
    const auto entry = [&](const char *key) -> std::optional<QByteArray> {
        const auto it = txt.constFind(QString::fromLatin1(key));
        if (it == txt.constEnd()) return std::nullopt;
        return *it;
    };

    const std::optional<QString> fingerprint = _decodeTxt(entry("fp"));
    if (!fingerprint) return;
    QString fullFingerprint;
    if (const std::optional<QString> announced = _decodeTxt(entry(kFullFingerprintKey))) {
        // A full fingerprint that does not fit the record's own "fp" makes the whole record suspect;
        // its loss still takes what the instance announced before.
        const std::optional<QString> checked = _checkedFullFingerprint(*announced, *fingerprint);
        if (!checked && event == DnsSdEvent::found) return;
        fullFingerprint = checked.value_or(QString());
    }
    if (_isOwn(*fingerprint, fullFingerprint)) return;
    const std::optional<QString> txtName = _decodeTxt(entry("name"));
    // An instance that bears this device's own name is skipped whatever its fingerprint. The name
    // is normalized first, so that a " (2)" added after a name collision does not hide the match.
    if (_normalizeName(txtName.value_or(service.name)) == _identity.deviceName()) return;

    if (event == DnsSdEvent::lost) {
        // Only what this instance announced goes; every address it was listed at.
        const auto from = std::remove_if(_devices.begin(), _devices.end(), [&](const Listed &l) {
            return l.instance == service.name && l.device.fingerprint == *fingerprint;
        });
        if (from != _devices.end()) _update([&] { _devices.erase(from, _devices.end()); });
        return;
    }

    // Checked after the loss branch, which gets by without a host; an entry to be listed needs one
    // to connect to.
    if (!service.host || service.host->isEmpty()) return;
    const QString host = *service.host;
    // Already listed at this address: nothing changes, nobody hears of it.
    if (const auto listed = std::find_if(
            _devices.begin(), _devices.end(),
            [&](const Listed &l) { return _sameDevice(l, *fingerprint, fullFingerprint, host, service.addresses); });
        listed != _devices.end()) {
        // Noted so that the entry can stay, unmarked, if the device is later forgotten.
        if (listed->device.remembered) listed->alsoSeen = true;
        return;
    }

    DiscoveredDevice device;
    device.name = txtName ? *txtName : (service.name.isEmpty() ? QStringLiteral("Unknown") : service.name);
    device.host = host;
    device.port = kPort;
    device.fingerprint = *fingerprint;
    device.platform = _decodeTxt(entry("plat")).value_or(QStringLiteral("unknown"));
    device.transport = _transportOf(device.host);
    device.fullFingerprint = fullFingerprint;
    // Without a "features" entry understandsText keeps its default, false.
    if (const std::optional<QString> features = _decodeTxt(entry("features")))
        device.understandsText = parseFeatureList(*features).contains(QLatin1String(kFeatureText));

    _update([&] {
        // Never in place of a listed device: the first announcer keeps its entry and its address.
        _devices.push_back(Listed{device, service.name, service.addresses});
        // Names come from peers: escaped for the terminal.
        log(QStringLiteral("[discovery] saw %1 (%2) at %3:%4")
                .arg(displayText(device.name), displayText(device.platform), displayText(device.host), port()));
    });
}

QString DiscoveryService::_normalizeName(const QString &text) {
    // One trailing " (digits)" group, as a name collision leaves it, and white space after it.
    static const QRegularExpression suffix(QStringLiteral("\\A(.+?)(?:\\s+\\([0-9]+\\))?\\s*\\z"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    // The lazy group takes as little as it can, so one suffix at most is cut: "Pixel (2) " gives
    // "Pixel" and "Pixel (2) (3)" gives "Pixel (2)". The group needs at least one character and
    // the suffix needs white space before it, so "(2)" stays whole. Text that does not match, such
    // as an empty one, is just trimmed.
    const QRegularExpressionMatch match = suffix.match(text);
    return (match.hasMatch() ? match.captured(1) : text).trimmed();
}

// An empty value counts as a missing one: an empty "name" falls back to the instance name, and an
// empty "fp" makes the record ignored.
std::optional<QString> DiscoveryService::_decodeTxt(const std::optional<QByteArray> &bytes) {
    if (!bytes || bytes->isEmpty()) return std::nullopt;
    return QString::fromUtf8(*bytes); // malformed sequences become U+FFFD
}

// Accepts exactly 64 hex digits whose first 8 are the short fingerprint, in either case: a value
// starting "AB12CD34" fits "ab12cd34". The result is in lower case because later comparisons with
// listed and own fingerprints are exact.
std::optional<QString> DiscoveryService::_checkedFullFingerprint(const QString &full, const QString &fingerprint) {
    static const QRegularExpression hex64(QStringLiteral("\\A[0-9a-fA-F]{64}\\z"));
    if (!hex64.match(full).hasMatch()) return std::nullopt;
    const QString lower = full.toLower();
    if (lower.left(8) != fingerprint.toLower()) return std::nullopt;
    return lower;
}

QCoro::Task<void> DiscoveryService::_runSubnetScan() {
    // Tells the scan before this one to end, so that a refresh does not leave two running to their
    // full length.
    if (_scanCancel) _scanCancel->complete();
    OneShot<> cancel;
    _scanCancel = cancel;
    QPointer<DiscoveryService> self(this);
    const LocalIdentity identity = _identity; // the scan holds on to it while it runs
    const ScanFunction scan = _scan;
    const int generation = _generation;

    std::vector<ProbedPeer> peers;
    try {
        peers = co_await scan(identity, cancel);
    } catch (...) {
        // Needs no look at self: log() and errorText() are free functions, and nothing of the
        // service is touched.
        log(QStringLiteral("[discovery] subnet scan error: %1").arg(errorText(std::current_exception())));
        co_return;
    }
    if (!self || _disposed) co_return;
    // Stopped since it began: the list was emptied for a fresh search, and what this scan saw
    // then may have gone meanwhile (the fresh scan lists what is still there).
    if (generation != _generation) co_return;

    // Copied after the wait, and nothing is awaited from here to the swap below, so no entry added
    // by an announcement meanwhile is lost.
    std::vector<Listed> merged = _devices;
    bool changedAny = false;
    for (const ProbedPeer &peer : peers) {
        // A scan begun before a network went may still bring its hosts.
        if (_isOwn(peer.fingerprint, peer.fullFingerprint) || _onlyGone({peer.host})) continue;
        // Searches merged and not _devices, so that a peer the scan returned twice is listed once.
        auto same = std::find_if(merged.begin(), merged.end(), [&](const Listed &l) {
            return _sameDevice(l, peer.fingerprint, peer.fullFingerprint, peer.host, {});
        });
        if (same != merged.end()) {
            if (same->device.remembered) {
                same->alsoSeen = true;
                // Kept even when nothing else changes: merged replaces the list only then.
                if (const auto at = size_t(same - merged.begin()); at < _devices.size()) _devices[at].alsoSeen = true;
            }
            // The key that answered at this very address is the one to check from now on.
            if (same->device.fullFingerprint.isEmpty() && !peer.fullFingerprint.isEmpty()) {
                // From here on fingerprintToCheck() yields all 64 digits for this entry instead of
                // the 8 short ones.
                same->device.fullFingerprint = peer.fullFingerprint;
                changedAny = true;
            }
            continue;
        }
        DiscoveredDevice device{peer.name,           peer.host,     kPort,
                                peer.fingerprint,    peer.platform, _transportOf(peer.host),
                                peer.fullFingerprint, false,        peer.understandsText};
        merged.push_back(Listed{std::move(device), QString(), {}});
        changedAny = true;
    }
    // Nothing new: the list is left as it is and no one is notified.
    if (!changedAny) co_return;
    _update([&] {
        _devices = std::move(merged);
        log(QStringLiteral("[discovery] subnet scan found %1 peer(s)").arg(peers.size()));
    });
}

// The full fingerprint decides when there is one, so another device that happens to share the 8
// short digits is still listed. The short one is compared for want of better.
bool DiscoveryService::_isOwn(const QString &fingerprint, const QString &fullFingerprint) const {
    if (!fullFingerprint.isEmpty()) return fullFingerprint == _identity.fullFingerprint();
    return fingerprint == _identity.fingerprint();
}

bool DiscoveryService::_sameDevice(const Listed &listed, const QString &fingerprint, const QString &fullFingerprint,
                                   const QString &host, const QStringList &addresses) {
    const DiscoveredDevice &d = listed.device;
    if (d.fingerprint != fingerprint) return false;
    if (!d.fullFingerprint.isEmpty() && !fullFingerprint.isEmpty() && d.fullFingerprint != fullFingerprint)
        return false;
    return d.host == host || listed.addresses.contains(host) || addresses.contains(d.host);
}

DeviceTransport DiscoveryService::_transportOf(const QString &host) {
    return UsbTether::isTetherHost(host) ? DeviceTransport::usb : DeviceTransport::wifi;
}

} // namespace zuvo
