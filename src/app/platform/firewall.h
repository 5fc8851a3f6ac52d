#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace zuvo::platform {

// The browser page's port (the transfers' is kZuvoPort): both are in the firewall files.
inline constexpr quint16 kPagePort = 53318;

// Where the check looks; tests point it at their own.
struct FirewallPlaces {
    bool systemBus = true; // ask firewalld on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
    QString ufwConf = QStringLiteral("/etc/ufw/ufw.conf");
    QString ufwRules = QStringLiteral("/etc/ufw/user.rules"); // root-only on most systems
    QString ufwDefaults = QStringLiteral("/etc/default/ufw");
};

// What the check found.
struct FirewallFinding {
    enum class Kind {
        clear, // no firewall, one that lets Zuvo in, or one that could not be asked
        firewalldBlocks, // firewalld's zone of an interface in use lets nothing of Zuvo in
        ufwOn, // ufw is on and not known to let Zuvo in
    };
    Kind kind = Kind::clear;
    QString zone; // firewalldBlocks: that zone

    bool operator==(const FirewallFinding &) const = default;
};

// firewalld first (running: its name has an owner): the zone of each interface (unbound ones: the
// default zone) lets Zuvo in when it has the service "zuvo", port 53317/tcp, or the target
// ACCEPT; the first one that does not is the finding. Without firewalld, ufw. A question that
// fails counts as no finding. Only asks, never changes anything. Never throws.
QCoro::Task<FirewallFinding> checkFirewall(QStringList interfaces, FirewallPlaces places = {});

// Lets Zuvo in through zone, at once and for good: the service "zuvo" (its ports and mdns where
// firewalld does not know the service yet), in the runtime and the permanent configuration. Each
// call lets polkit ask the user. Nothing when done (ALREADY_ENABLED included), else why not in
// one sentence. Never throws.
QCoro::Task<std::optional<QString>> allowInFirewalld(QString zone);

// What ufw's files say: on (ENABLED=yes in ufw.conf), and whether Zuvo is let in (an allow of
// 53317/tcp or of the profile "Zuvo" in user.rules, or incoming accepted by default); unknown
// when user.rules cannot be read.
struct UfwState {
    bool active = false;
    std::optional<bool> allowed;

    bool operator==(const UfwState &) const = default;
};
UfwState readUfw(const FirewallPlaces &places);
// Whether the rules' "### tuple ###" lines allow 53317/tcp in, by port or by the profile.
bool ufwRulesAllow(const QByteArray &rules);

// A zone name as firewalld makes them (letters, digits, "_-+.", at most 64): only such a name is
// asked about or written into a command.
bool isPlainZoneName(const QString &zone);

// The names of the interfaces discovery uses (setting as in chooseInterfaces; "all": every one
// with an address); none when they cannot be listed.
QStringList interfacesInUse(const QStringList &setting);

// The sentences the home screen shows.
QString firewalldBlocksText(const QString &zone);
QString firewalldByHandText(const QString &zone);
QString ufwOnText();

} // namespace zuvo::platform
