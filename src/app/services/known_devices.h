#pragma once

#include "protocol/limits.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zuvo {

// A device reached once, by the full fingerprint of its key, with the addresses it answered at
// (newest first).
struct KnownDevice {
    QString fullFingerprint; // 64 lowercase hex digits
    QString name;
    QString platform;
    QStringList hosts;
    int port = kZuvoPort;
    qint64 seenMillis = 0;

    bool operator==(const KnownDevice &) const = default;
};

// A typed address: a host (IPv4, IPv6 or a name) and a port.
struct TypedAddress {
    QString host;
    quint16 port = kZuvoPort;
};

// "1.2.3.4", "1.2.3.4:5000", "[::1]:5000", "::1", "laptop.local", "laptop:5000". Nothing for
// anything else: a port outside 1-65535, a name too long or with other characters than letters,
// digits, '-', '_' and '.'.
std::optional<TypedAddress> parseTypedAddress(const QString &text);

// The devices reached before, newest first, kept across restarts in a small JSON file (written
// whole, in one step). A file that cannot be read is treated as empty.
class KnownDevices : public QObject {
    Q_OBJECT
public:
    static constexpr int kKept = 32;
    static constexpr int kHostsKept = 4;
    // Larger files are not read: the list never needs more.
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

    explicit KnownDevices(QString file, QObject *parent = nullptr);

    const std::vector<KnownDevice> &devices() const { return _devices; }
    std::optional<KnownDevice> find(const QString &fullFingerprint) const;
    // Puts the device first and host first among its addresses; name and platform are the
    // latest. Refused (false) without a full fingerprint or a usable host.
    bool remember(const QString &fullFingerprint, const QString &name, const QString &platform, const QString &host,
                  int port = kZuvoPort);
    bool forget(const QString &fullFingerprint);

    static bool isFullFingerprint(const QString &text);

signals:
    void changed();

private:
    void _load();
    void _save() const;

    QString _file;
    std::vector<KnownDevice> _devices;
};

} // namespace zuvo
