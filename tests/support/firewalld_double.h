/*
 * Plays firewalld over D-Bus for tests. PrivateSystemBus starts a dbus-daemon and puts its address
 * in the environment, which has to happen before anything in the process first uses Qt's system
 * bus. FirewalldDouble joins that address on a separate connection, and start() makes it reachable
 * under firewalld's name. Each message then goes through handleMessage, which records it and sends
 * back what answer() works out from the runtime and permanent zones. Those two maps are
 * independent, so a change to one does not show in the other.
 */
#pragma once
// A stand-in for firewalld on a private bus that the test names the system bus: the methods Zuvo
// calls, over zones held here, each call recorded; changes can be refused.

#include "test_support.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QProcess>

#include <map>
#include <optional>
#include <vector>

namespace zuvo::test {

// A bus of this test program's own, named the system bus from now on. Qt connects to the system
// bus once per process, so each test that needs one runs in a process of its own, as ctest runs them.
struct PrivateSystemBus {
    QProcess daemon;
    QString address;
    PrivateSystemBus() {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        // The second condition ends the wait early when the daemon cannot start or dies before
        // printing.
        waitFor([&] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; },
                std::chrono::seconds(10), "dbus-daemon");
        // The printed line ends in a newline, which must not become part of the address.
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }
    ~PrivateSystemBus() {
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
};

class FirewalldDouble : public QDBusVirtualObject {
public:
    static inline const QString kName = QStringLiteral("org.fedoraproject.FirewallD1");
    static inline const QString kPath = QStringLiteral("/org/fedoraproject/FirewallD1");
    static inline const QString kZonePaths = QStringLiteral("/org/fedoraproject/FirewallD1/config/zone/");

    // A default Zone allows nothing. ports holds number and protocol joined by a slash, the form
    // in which answer() builds its lookups.
    struct Zone {
        QStringList services;
        QStringList ports; // "53317/tcp"
        std::optional<QString> target = QStringLiteral("default"); // none: settings without it
    };
    // One message as it arrived; interactive tells whether the caller allowed an authorization
    // prompt.
    struct Call {
        QString path, member;
        QVariantList args;
        bool interactive = false;
    };

    // Served by the .zone interface, where calls name their zone. The permanent zones below are
    // served by .config.zone, where the object path picks the zone.
    std::map<QString, Zone> runtime{{QStringLiteral("public"), {}}, {QStringLiteral("home"), {}}};
    std::map<QString, Zone> permanent{{QStringLiteral("public"), {}}, {QStringLiteral("home"), {}}};
    std::map<QString, QString> interfaceZones; // bound interfaces; the others are in the default zone
    QString defaultZone = QStringLiteral("public");
    QStringList services{QStringLiteral("ssh"), QStringLiteral("mdns"), QStringLiteral("zuvo")};
    bool hasSettings2 = true; // getZoneSettings2 (firewalld 0.9 on)
    // Set: every change is answered with this error.
    std::optional<QString> refusal;
    std::vector<Call> calls;

    // Under its name on a connection of its own; gone again with the connection.
    explicit FirewalldDouble(const QString &address)
        : _bus(QDBusConnection::connectToBus(address, QStringLiteral("firewalld-double"))) {
        // SubPath also routes the paths below kPath here; without it the config and config/zone/N
        // objects would not be answered.
        _bus.registerVirtualObject(kPath, this, QDBusConnection::SubPath);
    }
    ~FirewalldDouble() override {
        _bus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(_bus.name());
    }
    // False if the name could not be taken. stop() gives up the name alone: the zones and recorded
    // calls stay, so a test can let the service vanish and come back.
    bool start() { return _bus.registerService(kName); }
    bool stop() { return _bus.unregisterService(kName); }

    // Picks calls by the prefix "add", the same test that refusal uses. Refused and failed changes
    // are included, since a call is recorded before it is answered.
    std::vector<Call> changes() const {
        std::vector<Call> out;
        for (const Call &c : calls)
            if (c.member.startsWith(QLatin1String("add"))) out.push_back(c);
        return out;
    }

    QString introspect(const QString &) const override { return {}; }

    // Returning true tells Qt that the message is dealt with, so answer() must yield a reply for
    // unknown calls too.
    bool handleMessage(const QDBusMessage &m, const QDBusConnection &bus) override {
        calls.push_back({m.path(), m.member(), m.arguments(), m.isInteractiveAuthorizationAllowed()});
        bus.send(answer(m));
        return true;
    }

private:
    // The error name is the same for each failure; the code leads the text, as in "INVALID_ZONE:
    // dmz", so a caller has to read the text to tell failures apart.
    QDBusMessage error(const QDBusMessage &m, const QString &code, const QString &what) {
        return m.createErrorReply(QStringLiteral("org.fedoraproject.FirewallD1.Exception"), code + QStringLiteral(": ") + what);
    }
    // False, with the list unchanged, for an item already there; the callers turn that into
    // ALREADY_ENABLED.
    static bool add(QStringList &list, const QString &item) {
        if (list.contains(item)) return false;
        list.append(item);
        return true;
    }

    QDBusMessage answer(const QDBusMessage &m) {
        const QString iface = m.interface();
        const QString member = m.member();
        const QVariantList a = m.arguments();
        // An argument the caller left out reads as an empty string, as value() tolerates an index
        // past the end.
        auto arg = [&](int i) { return a.value(i).toString(); };
        // Comes before any lookup, so a refused change leaves the zones as they were. Queries are
        // still answered.
        if (refusal && member.startsWith(QLatin1String("add")))
            return m.createErrorReply(*refusal, QStringLiteral("Not authorized"));
        if (iface == kName) {
            if (member == QLatin1String("getDefaultZone")) return m.createReply(defaultZone);
            if (member == QLatin1String("listServices")) return m.createReply(services);
        }
        if (iface == kName + QStringLiteral(".zone")) {
            // Handled ahead of the zone lookup because its argument is an interface, not a zone.
            // An unbound interface gets an empty string, not the default zone's name.
            if (member == QLatin1String("getZoneOfInterface")) {
                auto it = interfaceZones.find(arg(0));
                return m.createReply(it == interfaceZones.end() ? QString() : it->second);
            }
            auto zone = runtime.find(arg(0));
            if (zone == runtime.end()) return error(m, QStringLiteral("INVALID_ZONE"), arg(0));
            Zone &z = zone->second;
            // With hasSettings2 off this falls through to UnknownMethod at the end. The settings
            // carry services but no ports; those show only through queryPort.
            if (member == QLatin1String("getZoneSettings2") && hasSettings2) {
                QVariantMap settings{{QStringLiteral("services"), z.services}};
                if (z.target) settings.insert(QStringLiteral("target"), *z.target);
                return m.createReply(QVariant::fromValue(settings));
            }
            if (member == QLatin1String("queryService") || member == QLatin1String("addService")) {
                // A service missing from the known list is an error even for a query, which
                // differs from a known one that is not enabled (false).
                if (!services.contains(arg(1))) return error(m, QStringLiteral("INVALID_SERVICE"), arg(1));
                if (member == QLatin1String("queryService")) return m.createReply(z.services.contains(arg(1)));
                if (!add(z.services, arg(1))) return error(m, QStringLiteral("ALREADY_ENABLED"), arg(1));
                return m.createReply(zone->first);
            }
            const QString port = arg(1) + QLatin1Char('/') + arg(2);
            if (member == QLatin1String("queryPort")) return m.createReply(z.ports.contains(port));
            if (member == QLatin1String("addPort")) {
                if (!add(z.ports, port)) return error(m, QStringLiteral("ALREADY_ENABLED"), port);
                return m.createReply(zone->first);
            }
        }
        if (iface == kName + QStringLiteral(".config") && member == QLatin1String("getZoneByName")) {
            // A zone's path ends in its position in the sorted map: with the two default zones,
            // home is 0 and public is 1. Adding a zone that sorts earlier shifts the paths after
            // it.
            int index = 0;
            for (const auto &[name, z] : permanent) {
                if (name == arg(0)) return m.createReply(QVariant::fromValue(QDBusObjectPath(kZonePaths + QString::number(index))));
                ++index;
            }
            return error(m, QStringLiteral("INVALID_ZONE"), arg(0));
        }
        if (iface == kName + QStringLiteral(".config.zone") && m.path().startsWith(kZonePaths)) {
            // Reverses getZoneByName: a path ending in zone/1 gives 1, which is public by default.
            // Both loops must walk the map in the same order.
            const int wanted = m.path().mid(kZonePaths.size()).toInt();
            int index = 0;
            for (auto &[name, z] : permanent) {
                if (index++ != wanted) continue;
                // The path has already chosen the zone, so arguments start at 0 here, while the
                // runtime calls have the zone name there. Success is an empty reply, and the
                // service is not checked against the known list.
                if (member == QLatin1String("addService")) {
                    if (!add(z.services, arg(0))) return error(m, QStringLiteral("ALREADY_ENABLED"), arg(0));
                    return m.createReply();
                }
                if (member == QLatin1String("addPort")) {
                    if (!add(z.ports, arg(0) + QLatin1Char('/') + arg(1))) return error(m, QStringLiteral("ALREADY_ENABLED"), arg(0));
                    return m.createReply();
                }
            }
        }
        // Also reached by known interfaces with an unknown member, and by a zone index that
        // matches nothing.
        return m.createErrorReply(QDBusError::UnknownMethod, member);
    }

    QDBusConnection _bus;
};

} // namespace zuvo::test
