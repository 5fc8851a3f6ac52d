/*
 * Checks typed and stored addresses, and keeps the list of reached devices in memory and in its
 * file. The same host and port rules serve what a person types, what a caller asks to remember and
 * what is read back, so an edited file brings in no host that remember() would refuse. The
 * constructor loads the list; after that remember() and forget() change it, rewrite the whole file
 * and only then emit changed().
 */
#include "app/services/known_devices.h"

#include "app/platform/json_file.h"
#include "app/text/display_text.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace zuvo {

namespace {

// The DNS limits: 253 characters for a whole name, 63 for one label between dots.
constexpr int kMaxNameLength = 253;
constexpr int kMaxLabelLength = 63;

// One trailing dot is dropped before the labels are checked, so "laptop.local." passes, while
// "a..b" and "." fail on an empty label.
bool isHostName(const QString &name) {
    if (name.isEmpty() || name.size() > kMaxNameLength) return false;
    // Ends with \z and not $, which would also match before a final line break.
    static const QRegularExpression allowed(QStringLiteral("\\A[A-Za-z0-9_.-]+\\z"));
    if (!allowed.match(name).hasMatch()) return false;
    QString bare = name;
    if (bare.endsWith(QLatin1Char('.'))) bare.chop(1);
    for (const QString &label : bare.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > kMaxLabelLength || label.startsWith(QLatin1Char('-'))) return false;
    }
    return true;
}

// An address with a scope, such as "fe80::1%eth0", is refused: the scope names an interface of one
// machine.
bool isAddress(const QString &text) {
    QHostAddress address;
    return address.setAddress(text) && !address.isNull() && !text.contains(QLatin1Char('%'));
}

// A host as stored: an address or a name as parseTypedAddress takes it.
bool isHost(const QString &host) { return isAddress(host) || isHostName(host); }

// At most five digits, so toInt() cannot overflow: "99999" converts and then fails the range
// check. isDigit() also takes digits of other scripts, which the ASCII check keeps out.
std::optional<quint16> portOf(const QString &digits) {
    if (digits.isEmpty() || digits.size() > 5) return std::nullopt;
    for (QChar c : digits)
        if (!c.isDigit() || c.unicode() > 127) return std::nullopt;
    const int port = digits.toInt();
    if (port < 1 || port > 65535) return std::nullopt;
    return quint16(port);
}

QJsonObject toJson(const KnownDevice &d) {
    return QJsonObject{{"key", d.fullFingerprint},
                       {"name", d.name},
                       {"platform", d.platform},
                       {"hosts", QJsonArray::fromStringList(d.hosts)},
                       {"port", d.port},
                       {"seen", double(d.seenMillis)}};
}

// Reads one entry of the file; nothing when the fingerprint or port is unusable or no host is
// left. An entry that is no object arrives empty and fails on the fingerprint. A bad or repeated
// host is skipped on its own, and a missing port becomes kZuvoPort.
std::optional<KnownDevice> fromJson(const QJsonObject &o) {
    KnownDevice d;
    d.fullFingerprint = o.value("key").toString();
    if (!KnownDevices::isFullFingerprint(d.fullFingerprint)) return std::nullopt;
    // Name and platform came from a peer: kept cut, shown escaped.
    d.name = cutText(o.value("name").toString());
    d.platform = cutText(o.value("platform").toString(), 32);
    for (const QJsonValue &v : o.value("hosts").toArray()) {
        const QString host = v.toString();
        if (d.hosts.size() == KnownDevices::kHostsKept) break;
        if (isHost(host) && !d.hosts.contains(host)) d.hosts.append(host);
    }
    if (d.hosts.isEmpty()) return std::nullopt;
    const int port = o.value("port").toInt(kZuvoPort);
    if (port < 1 || port > 65535) return std::nullopt;
    d.port = port;
    d.seenMillis = qint64(o.value("seen").toDouble());
    return d;
}

} // namespace

// Colons tell the forms apart: one means host:port, more a bare IPv6 address, none a host alone.
// Brackets are tested first, since "[::1]:5000" has three: close is 4, host becomes "::1" and rest
// ":5000".
std::optional<TypedAddress> parseTypedAddress(const QString &typed) {
    const QString text = typed.trimmed();
    // The 8 leaves room for two brackets and ":65535".
    if (text.isEmpty() || text.size() > kMaxNameLength + 8) return std::nullopt;
    QString host = text;
    std::optional<quint16> port = kZuvoPort;
    if (text.startsWith(QLatin1Char('['))) {
        // [IPv6] or [IPv6]:port
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0) return std::nullopt;
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) return std::nullopt;
            port = portOf(rest.mid(1));
        }
        if (!isAddress(host) || !host.contains(QLatin1Char(':'))) return std::nullopt;
    } else if (text.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        host = text.left(colon);
        port = portOf(text.mid(colon + 1));
        if (!isHost(host) || host.contains(QLatin1Char(':'))) return std::nullopt;
    } else if (text.contains(QLatin1Char(':'))) {
        if (!isAddress(text)) return std::nullopt; // a bare IPv6 address
    } else if (!isHost(text)) {
        return std::nullopt;
    }
    // Empty only when portOf() refused the digits; a text without a port still has kZuvoPort here.
    if (!port) return std::nullopt;
    return TypedAddress{host, *port};
}

KnownDevices::KnownDevices(QString file, QObject *parent) : QObject(parent), _file(std::move(file)) { _load(); }

bool KnownDevices::isFullFingerprint(const QString &text) {
    static const QRegularExpression hex64(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return hex64.match(text).hasMatch();
}

std::optional<KnownDevice> KnownDevices::find(const QString &fullFingerprint) const {
    const auto it = std::find_if(_devices.begin(), _devices.end(),
                                 [&](const KnownDevice &d) { return d.fullFingerprint == fullFingerprint; });
    if (it == _devices.end()) return std::nullopt;
    return *it;
}

// A known device is taken out, updated and put back in front, so it keeps its older hosts. With
// hosts A, B, C, D, reaching it at E leaves E, A, B, C; reaching it at C gives C, A, B, D. An
// empty name or platform keeps the stored one.
bool KnownDevices::remember(const QString &fullFingerprint, const QString &name, const QString &platform,
                            const QString &host, int port) {
    const QString key = fullFingerprint.toLower();
    if (!isFullFingerprint(key) || !isHost(host) || port < 1 || port > 65535) return false;
    KnownDevice device;
    const auto it =
        std::find_if(_devices.begin(), _devices.end(), [&](const KnownDevice &d) { return d.fullFingerprint == key; });
    if (it != _devices.end()) {
        device = *it;
        _devices.erase(it);
    }
    device.fullFingerprint = key;
    if (!name.isEmpty()) device.name = cutText(name);
    if (!platform.isEmpty()) device.platform = cutText(platform, 32);
    device.hosts.removeAll(host);
    device.hosts.prepend(host);
    while (device.hosts.size() > kHostsKept) device.hosts.removeLast();
    device.port = port;
    device.seenMillis = QDateTime::currentMSecsSinceEpoch();
    _devices.insert(_devices.begin(), std::move(device));
    // The device remembered longest ago is at the back, so it is the one dropped.
    if (int(_devices.size()) > kKept) _devices.resize(kKept);
    _save();
    emit changed();
    return true;
}

// Compares the fingerprint as given, without the lowering remember() does. When nothing matches,
// the file is not written and no signal goes out.
bool KnownDevices::forget(const QString &fullFingerprint) {
    const auto removed = std::erase_if(_devices, [&](const KnownDevice &d) { return d.fullFingerprint == fullFingerprint; });
    if (removed == 0) return false;
    _save();
    emit changed();
    return true;
}

// The file is saved newest first, so stopping at kKept leaves out the oldest, and of two entries
// with one fingerprint the first, newer one stays.
void KnownDevices::_load() {
    for (const QJsonValue &v : platform::readJsonArrayFile(_file, kMaxFileBytes)) {
        if (int(_devices.size()) == kKept) break;
        auto d = fromJson(v.toObject());
        if (!d || find(d->fullFingerprint)) continue;
        _devices.push_back(std::move(*d));
    }
}

void KnownDevices::_save() const {
    QJsonArray list;
    for (const KnownDevice &d : _devices) list.append(toJson(d));
    platform::writeJsonArrayFile(_file, list);
}

} // namespace zuvo
