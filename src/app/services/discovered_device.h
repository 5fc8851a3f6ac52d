#pragma once

#include <QHashFunctions>
#include <QString>

#include "protocol/limits.h"

namespace zuvo {

enum class DeviceTransport { wifi, usb };

// "DeviceTransport.wifi" / "DeviceTransport.usb".
inline QString toString(DeviceTransport t) {
    return t == DeviceTransport::usb ? QStringLiteral("DeviceTransport.usb") : QStringLiteral("DeviceTransport.wifi");
}

// A nearby device as listed by discovery. Equal by fingerprint alone.
struct DiscoveredDevice {
    QString name;
    QString host;
    int port = kZuvoPort;
    QString fingerprint;
    QString platform;
    DeviceTransport transport = DeviceTransport::wifi;

    bool operator==(const DiscoveredDevice &other) const { return fingerprint == other.fingerprint; }
};

inline size_t qHash(const DiscoveredDevice &d, size_t seed = 0) { return qHash(d.fingerprint, seed); }

} // namespace zuvo
