#pragma once

#include "app/platform/dns_sd.h"
#include "app/services/discovered_device.h"
#include "app/services/known_devices.h"
#include "protocol/channel.h"
#include "protocol/identity.h"
#include "protocol/one_shot.h"
#include "protocol/subnet_probe.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zuvo {

// Announces this device over DNS-SD and keeps the list of nearby devices, fed by a DNS-SD browse
// and by one subnet scan per start.
class DiscoveryService : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kServiceType = "_orunzuvo._tcp";
    static constexpr quint16 kPort = kZuvoPort;
    // TXT key of the full fingerprint, published beside "fp"; peers that do not know it ignore it.
    static constexpr const char *kFullFingerprintKey = "fpf";

    using ScanFunction = std::function<QCoro::Task<std::vector<ProbedPeer>>(const LocalIdentity &, OneShot<>)>;

    // dnsSd: the Avahi backend when null; scan: SubnetProbe::scan over the chosen interfaces when
    // empty. Nothing starts here.
    explicit DiscoveryService(LocalIdentity identity, std::shared_ptr<platform::DnsSd> dnsSd = nullptr,
                              ScanFunction scan = {}, QObject *parent = nullptr);
    // Raises the running scan's cancel signal; later results are discarded.
    ~DiscoveryService() override;

    // Registers and browses, then begins a subnet scan without waiting for it. Never fails.
    // Does nothing while a registration or a browse is held.
    QCoro::Task<void> start();
    // Stops browsing, withdraws the registration and empties the list; a running scan goes on.
    QCoro::Task<void> stop();
    QCoro::Task<void> restart();
    // After a change of the interfaces or their addresses (or a wake from sleep): chooses the
    // interfaces again; when the set changed, withdraws from the old set and announces and browses
    // on the new one. Drops the devices that only a gone network reached, keeps the others, probes
    // the remembered ones and scans again. Nothing before a start or after a stop. With
    // announceAgain (after a wake) it announces and browses again even on the same set.
    QCoro::Task<void> refresh(bool announceAgain = false);
    // What is announced from the next start on (a new name, say).
    void setIdentity(LocalIdentity identity) { _identity = std::move(identity); }
    const LocalIdentity &identity() const { return _identity; }
    // The interfaces chosen in Settings (empty: the automatic choice), from the next start on.
    // ZUVO_INTERFACES overrides them.
    void setInterfaceSetting(QStringList names) { *_interfaceSetting = std::move(names); }
    // The features announced in the TXT key "features" (texts, unless changed), from the next
    // start on; empty announces none, as a device that knows nothing of them.
    void setFeatures(QStringList features) { _features = std::move(features); }
    // Marks the service disposed, begins stop() and drops every listener.
    void dispose();

    // The devices whose last addresses are probed directly at each start and on
    // probeRemembered(), where multicast may never arrive. Null: none. Not owned. A device
    // forgotten there leaves the list at once, unless DNS-SD or the scan shows it too.
    void setKnownDevices(KnownDevices *known);
    KnownDevices *knownDevices() const { return _known; }
    // Probes each remembered device's addresses, newest first, without waiting; each device is
    // listed as soon as one answers. An address answering with another key is listed as that
    // other device and the remembered one is left as it was.
    void probeRemembered();
    // host (an address or a name, resolved as the system resolves it) probed once over the
    // encrypted channel; nothing when it does not answer.
    static QCoro::Task<std::optional<ProbedPeer>> probeAddress(QString host, quint16 port, LocalIdentity identity);

    // In the order devices were first stored. A listed device keeps its address until its
    // record is lost; another announcer of its fingerprint is listed as a device of its own.
    QList<DiscoveredDevice> devices() const;

signals:
    void changed();

protected:
    void _onService(const platform::DnsSdService &service, platform::DnsSdEvent event);
    static QString _normalizeName(const QString &text);
    static std::optional<QString> _decodeTxt(const std::optional<QByteArray> &bytes);
    // full in lower case when it is 64 hex digits that begin with fingerprint; else nothing.
    static std::optional<QString> _checkedFullFingerprint(const QString &full, const QString &fingerprint);
    static QByteArray _bytes(const QString &text) { return text.toUtf8(); }
    QCoro::Task<void> _runSubnetScan();
    QCoro::Task<void> _probeKnown(KnownDevice known);

private:
    // Applies one change, then notifies once.
    template <typename F>
    void _update(F &&change) {
        change();
        emit changed();
    }

    struct Listed {
        DiscoveredDevice device;
        QString instance; // the DNS-SD instance that announced it; empty when found by the scan
        QStringList addresses; // the IPv4 addresses its host resolved to, when announced
        bool alsoSeen = false; // listed as remembered, and announced or scanned as well
    };

    // Drops the remembered devices that are no longer remembered.
    void _dropForgotten();

    // The networks of the interfaces in use: an address and its prefix length.
    using Networks = std::vector<std::pair<QHostAddress, int>>;
    // Chooses the interfaces (logged) and keeps their networks; what DNS-SD is told.
    platform::DnsSdInterfaces _chooseInterfaces();
    // Whether none of these addresses is in a network in use and one is in a network gone.
    bool _onlyGone(const QStringList &addresses) const;

    bool _isOwn(const QString &fingerprint, const QString &fullFingerprint) const;
    // Whether listed already stands for a device of this fingerprint at host.
    static bool _sameDevice(const Listed &listed, const QString &fingerprint, const QString &fullFingerprint,
                            const QString &host, const QStringList &addresses);
    static DeviceTransport _transportOf(const QString &host);

    LocalIdentity _identity;
    std::shared_ptr<QStringList> _interfaceSetting = std::make_shared<QStringList>(); // shared with the scan
    std::shared_ptr<platform::DnsSd> _dnsSd;
    ScanFunction _scan;
    QStringList _features{QString::fromLatin1(kFeatureText)};
    std::vector<Listed> _devices; // insertion order
    std::shared_ptr<platform::DnsSdBrowse> _browseHandle;
    platform::DnsSdBrowse::ListenerId _browseListener = 0;
    std::shared_ptr<platform::DnsSdRegistration> _registration;
    bool _disposed = false;
    std::optional<OneShot<>> _scanCancel;
    KnownDevices *_known = nullptr;
    QMetaObject::Connection _knownChanged;
    QSet<QString> _probing; // full fingerprints of remembered devices being probed
    int _generation = 0; // one more at each stop: later answers are for a list that is gone
    bool _started = false; // from start() to stop()
    bool _refreshing = false;
    bool _refreshAgain = false; // a refresh was asked while one ran
    bool _announceAgain = false; // ... and one of them asked to announce again
    bool _chosenAhead = false; // the next start takes _on as it is
    platform::DnsSdInterfaces _on; // what DNS-SD announces and browses on
    Networks _networks; // of the interfaces in use
    Networks _gone; // of interfaces used before and not now
};

} // namespace zuvo
