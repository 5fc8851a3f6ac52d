/*
 * Reads and writes the user's settings through one QSettings store. Simple values are read from
 * the store at each call and written by _set(), which syncs at once. Trusted devices are cached
 * instead: _readTrusted() fills the list on first need, and trust(), forget() and setCopyTexts()
 * each change a copy and pass it to _setTrusted(), which replaces both the stored array and the
 * cache. Stored folders, interface names and devices are checked again on reading, as the file may
 * hold anything.
 */
#include "app/services/settings_service.h"

#include "app/text/display_text.h"
#include "protocol/identity.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <algorithm>
#include <iostream>

namespace zuvo {

// The store is static because the service keeps only a pointer to it. It is built at the first
// call, and later calls share it.
SettingsService SettingsService::initialize() {
    static QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Zuvo"),
                           QStringLiteral("Zuvo"));
    return SettingsService(&store);
}

// None means never set; a stored empty name comes back as an empty string.
std::optional<QString> SettingsService::deviceName() const {
    const QVariant v = _store->value(kDeviceNameKey);
    if (!v.isValid() || v.isNull()) return std::nullopt;
    return v.toString();
}

void SettingsService::setDeviceName(const QString &name) { _set(kDeviceNameKey, name); }

// sync() writes now what QSettings would otherwise write some time later.
void SettingsService::_set(const char *key, const QVariant &value) {
    _store->setValue(key, value);
    _store->sync();
}

bool SettingsService::onboardingSeen() const { return _store->value(kOnboardingSeenKey, false).toBool(); }

void SettingsService::setOnboardingSeen() { _set(kOnboardingSeenKey, true); }

// A relative path counts as unset, since it would depend on the directory the app was started in.
std::optional<QString> SettingsService::receiveFolder() const {
    const QString folder = _store->value(kReceiveFolderKey).toString();
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return std::nullopt;
    return folder;
}

// Returns why files can't be saved in the folder, or none when they can. This isn't a pure check:
// a missing folder is created.
std::optional<QString> SettingsService::unwritableReason(const QString &folder) {
    if (!QDir::isAbsolutePath(folder)) return QStringLiteral("not a full path");
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir()) return QStringLiteral("not a folder");
    // mkpath() also makes missing parents. The folder stays even if the probe below then fails.
    if (!info.exists() && !QDir().mkpath(folder)) return QStringLiteral("it cannot be created");
    // Proven by writing, not by permission bits: a read-only mount says yes to those.
    QTemporaryFile probe(folder + QStringLiteral("/.zuvo-probe-XXXXXX"));
    // Opening creates the file under a unique name, and the probe removes it again when it goes
    // out of scope.
    if (!probe.open()) return QStringLiteral("files cannot be written in it");
    return std::nullopt;
}

// An empty folder clears the setting. None means success, otherwise the text says why the folder
// was refused.
std::optional<QString> SettingsService::setReceiveFolder(const QString &folder) {
    if (folder.isEmpty()) {
        _store->remove(kReceiveFolderKey);
        _store->sync();
        return std::nullopt;
    }
    // "/data/in/../out/" is checked and stored as "/data/out".
    const QString clean = QDir::cleanPath(folder);
    // A refused folder leaves the stored one as it was.
    if (auto reason = unwritableReason(clean)) return reason;
    _set(kReceiveFolderKey, clean);
    return std::nullopt;
}

// On until the user turns it off, unlike the two settings below, which start as off.
bool SettingsService::keepReceivingWhenClosed() const { return _store->value(kKeepReceivingKey, true).toBool(); }
void SettingsService::setKeepReceivingWhenClosed(bool keep) { _set(kKeepReceivingKey, keep); }
bool SettingsService::startAtLogin() const { return _store->value(kStartAtLoginKey, false).toBool(); }
void SettingsService::setStartAtLogin(bool start) { _set(kStartAtLoginKey, start); }
bool SettingsService::firstCloseTold() const { return _store->value(kFirstCloseToldKey, false).toBool(); }
void SettingsService::setFirstCloseTold() { _set(kFirstCloseToldKey, true); }

// Applies the same limits as setInterfaces(), for lists that didn't come through it: " eth0",
// "eth0" and "" give just "eth0".
QStringList SettingsService::interfaces() const {
    QStringList names;
    for (const QString &name : _store->value(kInterfacesKey).toStringList()) {
        if (names.size() >= kMaxInterfaces) break;
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty() && trimmed.size() <= kMaxInterfaceNameChars && !names.contains(trimmed))
            names.append(trimmed);
    }
    return names;
}

// Names that are blank, too long, repeated or past the limit are dropped without a word to the
// caller.
void SettingsService::setInterfaces(const QStringList &names) {
    QStringList kept;
    for (const QString &name : names) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty() && trimmed.size() <= kMaxInterfaceNameChars && !kept.contains(trimmed) &&
            kept.size() < kMaxInterfaces)
            kept.append(trimmed);
    }
    // With no name left the key goes away, and interfaces() then returns an empty list.
    if (kept.isEmpty()) {
        _store->remove(kInterfacesKey);
    } else {
        _set(kInterfacesKey, kept);
    }
}

std::vector<TrustedDevice> SettingsService::_readTrusted() const {
    static const QRegularExpression whole(QStringLiteral("^[0-9a-f]{64}$"));
    std::vector<TrustedDevice> devices;
    int ignored = 0;
    // Keys are read below the array's prefix until endArray(), so the loop must not return early.
    const int n = _store->beginReadArray(kTrustedKey);
    int i = 0;
    // Two limits: how many entries are looked at, which bounds the work on a huge array, and how
    // many are kept.
    for (; i < std::min(n, kMaxTrustedRead) && int(devices.size()) < kMaxTrusted; ++i) {
        _store->setArrayIndex(i);
        const QString fingerprint = _store->value("fingerprint").toString();
        const QString name = _store->value("name").toString();
        // The size is tested as well because $ also matches before a final line break: 64 digits
        // and a "\n" would pass the pattern alone. An overlong name drops the whole entry rather
        // than being cut.
        if (fingerprint.size() != 64 || !whole.match(fingerprint).hasMatch() || name.size() > kMaxStoredNameChars) {
            ++ignored;
            continue;
        }
        // Anything but a stored yes leaves it off.
        devices.push_back({fingerprint, cutText(name), _store->value("copy_texts").toString() == QLatin1String("true")});
    }
    _store->endArray();
    // i is where the loop stopped: with 12 stored and a stop at 10, 2 were not read.
    const int unread = n - i;
    if (ignored > 0 || unread > 0)
        std::cerr << "[settings] trusted devices: " << ignored
                  << " stored entries ignored (not a whole fingerprint, or too long), " << unread << " not read"
                  << std::endl;
    return devices;
}

// Reads the store once, then answers from the cache, so a later change to the file from outside
// isn't seen. The caller gets a copy.
std::vector<TrustedDevice> SettingsService::trustedDevices() const {
    if (!*_trusted) *_trusted = _readTrusted();
    return **_trusted;
}

// Writes the whole list anew, so stored entries that _readTrusted() ignored or didn't reach are
// gone after the first change.
void SettingsService::_setTrusted(std::vector<TrustedDevice> devices) {
    // Without this, old entries would leave values behind. "copy_texts" is written only when true,
    // so a device taking over an index could inherit the yes of the one before it.
    _store->remove(kTrustedKey);
    _store->beginWriteArray(kTrustedKey, int(devices.size()));
    for (int i = 0; i < int(devices.size()); ++i) {
        _store->setArrayIndex(i);
        _store->setValue("fingerprint", devices[size_t(i)].fingerprint);
        _store->setValue("name", devices[size_t(i)].name);
        if (devices[size_t(i)].copyTexts) _store->setValue("copy_texts", true);
    }
    _store->endArray();
    _store->sync();
    *_trusted = std::move(devices);
}

// Decided by the key's full fingerprint alone; the name plays no part. An empty key is never
// trusted.
bool SettingsService::isTrusted(const QByteArray &publicKey) const {
    if (publicKey.isEmpty()) return false;
    if (!*_trusted) *_trusted = _readTrusted();
    const QString fingerprint = LocalIdentity::fullFingerprintOf(publicKey);
    return std::ranges::any_of(**_trusted, [&](const TrustedDevice &d) { return d.fingerprint == fingerprint; });
}

void SettingsService::trust(const QByteArray &publicKey, const QString &name) {
    if (publicKey.isEmpty()) return;
    const QString fingerprint = LocalIdentity::fullFingerprintOf(publicKey);
    std::vector<TrustedDevice> devices = trustedDevices();
    // Trusted again: its choice about texts stays.
    const bool copyTexts =
        std::ranges::any_of(devices, [&](const TrustedDevice &d) { return d.fingerprint == fingerprint && d.copyTexts; });
    // Removing and appending moves a device trusted again to the end and takes its new name,
    // without a duplicate.
    std::erase_if(devices, [&](const TrustedDevice &d) { return d.fingerprint == fingerprint; });
    devices.push_back({fingerprint, cutText(name), copyTexts});
    // The front is the device whose trust is oldest. One removal is enough, as the list was within
    // the limit before the one push.
    if (int(devices.size()) > kMaxTrusted) devices.erase(devices.begin());
    _setTrusted(std::move(devices));
}

// An unknown fingerprint changes nothing, though the list is still written again.
void SettingsService::forget(const QString &fingerprint) {
    std::vector<TrustedDevice> devices = trustedDevices();
    std::erase_if(devices, [&](const TrustedDevice &d) { return d.fingerprint == fingerprint; });
    _setTrusted(std::move(devices));
}

// Needs both trust and the device's own yes. The choice is stored in the trusted entry, so
// forget() drops it too.
bool SettingsService::copiesTextsOf(const QByteArray &publicKey) const {
    if (publicKey.isEmpty()) return false;
    if (!*_trusted) *_trusted = _readTrusted();
    const QString fingerprint = LocalIdentity::fullFingerprintOf(publicKey);
    return std::ranges::any_of(**_trusted,
                               [&](const TrustedDevice &d) { return d.fingerprint == fingerprint && d.copyTexts; });
}

// Only a device already in the list can be given the choice; for others no entry is made.
void SettingsService::setCopyTexts(const QString &fingerprint, bool copy) {
    std::vector<TrustedDevice> devices = trustedDevices();
    for (TrustedDevice &d : devices)
        if (d.fingerprint == fingerprint) d.copyTexts = copy;
    _setTrusted(std::move(devices));
}

} // namespace zuvo
