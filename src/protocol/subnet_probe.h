#pragma once

#include "protocol/identity.h"
#include "protocol/limits.h"
#include "protocol/one_shot.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zuvo {

// A host that answered a probe.
struct ProbedPeer {
    QString host;
    int port = kZuvoPort;
    QString fingerprint;
    QString name;
    QString platform;
    QString fullFingerprint{}; // of the key that completed the handshake
    bool understandsText{}; // its hello answer announced texts

    bool operator==(const ProbedPeer &) const = default;
};

// One network interface's IPv4 addresses (dotted text), as the scan sees them.
struct InterfaceAddresses {
    QString name;
    QStringList addresses;
    QList<int> prefixLengths{}; // of each address; 24 where missing
};

// Finds peers by probing every host of each local IPv4 subnet: the whole subnet up to a /22,
// the address's own /24 within a larger one.
class SubnetProbe {
public:
    // Probes in flight at once; each new one starts as soon as one ends.
    static constexpr int kWindow = 256;
    static constexpr int kTimeoutMs = 500;
    // The widest prefix scanned whole (1,022 hosts).
    static constexpr int kWidestPrefix = 22;

    // The interfaces to scan, in the system's order: IPv4 only, no loopback, no link-local.
    // Tests replace it. Throws when the list cannot be read.
    using InterfaceSource = std::function<std::vector<InterfaceAddresses>()>;
    static std::vector<InterfaceAddresses> systemInterfaces();

    static QCoro::Task<std::vector<ProbedPeer>> scan(const LocalIdentity &identity, OneShot<> cancel,
                                                     InterfaceSource interfaces = systemInterfaces,
                                                     quint16 port = kZuvoPort);
    // Scans not finished yet (a program about to exit lets them end).
    static int scansRunning();
    // Probes of all scans in flight now.
    static int probesRunning();
    static QStringList candidateHosts(const InterfaceSource &interfaces = systemInterfaces);
    static QCoro::Task<std::optional<ProbedPeer>> probeOne(QString host, const LocalIdentity &identity,
                                                           quint16 port = kZuvoPort);
};

} // namespace zuvo
