/*
 * Turns what a person typed as a target into a device to connect to. An IPv4 address is parsed on
 * the spot; a fingerprint or a name is looked for by running discovery until it lists a match or
 * the time limit passes. Both ways give an empty optional when nothing fits, so a caller can try
 * the address form first and fall back to the search.
 */
#include "cli/device_lookup.h"

#include "app/services/discovery_service.h"
#include "app/services/usb_tether.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <qcoro/qcorosignal.h>

namespace zuvo::cli {

std::optional<DiscoveredDevice> deviceAtAddress(const QString &target) {
    QString host = target;
    int port = kZuvoPort;
    const int colon = target.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && target.count(QLatin1Char(':')) == 1) {
        bool ok = false;
        port = target.mid(colon + 1).toInt(&ok);
        if (!ok || port <= 0 || port > 65535) return std::nullopt;
        host = target.left(colon);
    }
    // Only a dotted quad: QHostAddress also reads a plain number ("35351384", which may be a
    // fingerprint made of digits) as an address.
    static const QRegularExpression dottedQuad(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    QHostAddress address;
    if (!dottedQuad.match(host).hasMatch() || !address.setAddress(host) ||
        address.protocol() != QAbstractSocket::IPv4Protocol)
        return std::nullopt;
    DiscoveredDevice d;
    d.name = host;
    d.host = address.toString();
    d.port = port;
    d.platform = QStringLiteral("unknown");
    d.transport = UsbTether::isTetherHost(d.host) ? DeviceTransport::usb : DeviceTransport::wifi;
    return d;
}

// identity is held by reference across the awaits, so it must outlive the task; target is the
// coroutine's own copy.
QCoro::Task<std::optional<DiscoveredDevice>> findDevice(const LocalIdentity &identity, QString target,
                                                        std::chrono::milliseconds limit) {
    DiscoveryService discovery(identity);
    auto match = [&]() -> std::optional<DiscoveredDevice> {
        const auto devices = discovery.devices();
        // A full fingerprint picks the device that announced it, else one that announced only
        // its first 8 digits; a device with another full fingerprint is never it.
        const bool full = target.size() == 64;
        const QString wanted = full ? target.left(8).toLower() : target.toLower();
        if (full) {
            for (const auto &d : devices)
                if (d.fullFingerprint == target.toLower()) return d;
        }
        for (const auto &d : devices)
            if (!d.fingerprint.isEmpty() && d.fingerprint == wanted && (!full || d.fullFingerprint.isEmpty())) return d;
        // An exact name wins over one that differs only in case, so "Desk" and "desk" can both be
        // reached.
        for (const auto &d : devices)
            if (d.name == target) return d;
        for (const auto &d : devices)
            if (d.name.compare(target, Qt::CaseInsensitive) == 0) return d;
        return std::nullopt;
    };
    co_await discovery.start();
    // Counted from after start(), so its duration does not use up the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<DiscoveredDevice> found = match();
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Wakes at a change or when the time left runs out; either way the list is matched once
        // more before the deadline is checked.
        co_await qCoro(&discovery, &DiscoveryService::changed, left);
        found = match();
    }
    co_await discovery.stop();
    co_return found;
}

} // namespace zuvo::cli
