#include "app/services/usb_tether.h"

#include <QStringList>

#include <optional>

namespace zuvo {

namespace {

// A part made only of decimal digits, as a number; leading zeros are allowed.
std::optional<int> decimal(const QString &part) {
    if (part.isEmpty()) return std::nullopt;
    int value = 0;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        if (value > 255) return std::nullopt; // no address part is larger; also stops overflow
    }
    return value;
}

} // namespace

bool UsbTether::isTetherHost(const QString &host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    // The host part must be a number too: "192.168.42." or "192.168.42.x" name no address.
    if (!decimal(parts[3])) return false;
    return decimal(parts[0]) == 192 && decimal(parts[1]) == 168 && decimal(parts[2]) == 42;
}

} // namespace zuvo
