#pragma once

#include "protocol/subnet_probe.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zuvo::platform {

// One IPv4 address of an interface with its prefix length.
struct Ipv4Address {
    QString address; // dotted
    int prefixLength = 24;

    bool operator==(const Ipv4Address &) const = default;
};

// A network interface as the kernel describes it, and whether discovery belongs on it.
struct NetworkInterface {
    QString name;
    int index = 0;
    std::vector<Ipv4Address> addresses; // no loopback, no link-local
    bool localNetwork = false; // a link to other hosts nearby, up and running
    QString reason; // why it is not used, in words; empty when it is

    bool operator==(const NetworkInterface &) const = default;
};

// Reads /sys/class/net and the interfaces' addresses; excluded ones carry their reason:
// - used: Ethernet and Wi-Fi (a device behind them), a VLAN or bond over one, a veth that is no
//   bridge's port (a container's or a test host's link), a bridge with such a physical port;
// - not used: loopback, TUN/TAP, WireGuard and other links without Ethernet framing or
//   point-to-point, a bridge without a physical port (containers, virtual machines), any port of
//   a bridge or bond, a virtual link that leads to no device (a dummy alone, say), and anything
//   not up and running.
// In the system's order (by index). Throws when the interfaces cannot be listed.
std::vector<NetworkInterface> listNetworkInterfaces();

// Which interfaces discovery uses: the explicit choice, else the automatic one.
struct InterfaceChoice {
    bool all = false; // every interface ("all" was asked for)
    bool explicitChoice = false; // named in ZUVO_INTERFACES or the setting
    std::vector<NetworkInterface> chosen;
    std::vector<NetworkInterface> excluded; // each with its reason

    // The kernel indexes of the chosen interfaces; none when every interface is meant.
    std::optional<std::vector<int>> indexes() const;
    // The chosen interfaces' addresses, as the subnet scan takes them.
    std::vector<InterfaceAddresses> scanInterfaces() const;
};

// ZUVO_INTERFACES ("name,name" or "all") first, then setting (the same names; empty: automatic).
// Named interfaces are taken as they are, whatever their kind; unknown names are left out.
InterfaceChoice chooseInterfaces(const QStringList &setting = {});
// The same from given interfaces and ZUVO_INTERFACES text (tests).
InterfaceChoice chooseInterfaces(std::vector<NetworkInterface> interfaces, const QString &environment,
                                 const QStringList &setting);

// A scan source that decides the choice anew on every scan.
SubnetProbe::InterfaceSource chosenInterfaceSource(const QStringList &setting = {});
// The chosen interfaces' IPv4 addresses (for serving on the local network only).
QList<QHostAddress> chosenIPv4Addresses(const QStringList &setting = {});

// One line per interface for logs: "eth0: used" or "docker0: not used: <reason>".
QStringList describe(const InterfaceChoice &choice);

} // namespace zuvo::platform
