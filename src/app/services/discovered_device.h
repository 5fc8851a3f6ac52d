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

// A nearby device as listed by discovery. Equal when both fingerprints and the address agree:
// two announcers of one 8-digit fingerprint are two devices.
struct DiscoveredDevice {
    QString name;
    QString host;
    int port = kZuvoPort;
    QString fingerprint; // 8 hex digits, for people to read
    QString platform;
    DeviceTransport transport = DeviceTransport::wifi;
    QString fullFingerprint{}; // 64 lowercase hex digits when announced or proven; else empty
    bool remembered{}; // found by probing a remembered address
    bool understandsText{}; // announced it takes texts in an offer (TXT or hello "features")

    // What the key that answers must match: the full fingerprint when known.
    const QString &fingerprintToCheck() const { return fullFingerprint.isEmpty() ? fingerprint : fullFingerprint; }

    bool operator==(const DiscoveredDevice &other) const {
        return fingerprint == other.fingerprint && fullFingerprint == other.fullFingerprint && host == other.host &&
               port == other.port;
    }
};

inline size_t qHash(const DiscoveredDevice &d, size_t seed = 0) { return qHash(d.fingerprint, seed); }

} // namespace zuvo
