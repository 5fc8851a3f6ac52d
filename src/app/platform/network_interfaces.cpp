/*
 * Decides which network interfaces discovery uses and says why the others are left out.
 * listNetworkInterfaces() joins what getifaddrs() reports with what kindReason() reads under
 * /sys/class/net, and chooseInterfaces() splits that list by ZUVO_INTERFACES, else by the setting,
 * else by localNetwork. The reason string carries the verdict between them: empty means usable,
 * other text is what describe() prints. Nothing is cached, so each new listing sees the interfaces
 * as they are at that moment.
 */
#include "app/platform/network_interfaces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace zuvo::platform {

namespace {

const QString kSys = QStringLiteral("/sys/class/net/");

// Interface names come from the kernel's own list, never from outside input.
QString sysPath(const QString &name, const char *entry) { return kSys + name + QLatin1Char('/') + QLatin1String(entry); }

bool sysExists(const QString &name, const char *entry) { return QFileInfo::exists(sysPath(name, entry)); }

QByteArray sysRead(const QString &name, const char *entry) {
    QFile file(sysPath(name, entry));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(4096).trimmed();
}

// Takes both notations found in sysfs: "0x1002" gives 4098 and "1" gives 1. A missing, empty or
// unreadable entry gives fallback, so callers pass a value the entry cannot hold when they must
// notice that.
long sysNumber(const QString &name, const char *entry, long fallback) {
    const QByteArray text = sysRead(name, entry);
    bool ok = false;
    const long value = text.startsWith("0x") ? text.mid(2).toLong(&ok, 16) : text.toLong(&ok, 10);
    return ok ? value : fallback;
}

// The kernel driver's name (ethtool), e.g. "veth", "dummy", "bridge"; empty when it has none.
QByteArray driverOf(const QString &name) {
    const QByteArray raw = name.toLocal8Bit();
    // ifr_name has room for IFNAMSIZ bytes including the closing zero, which comes from the zeroed
    // request; a longer name would overrun it in the memcpy.
    if (raw.isEmpty() || raw.size() >= IFNAMSIZ) return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::memcpy(request.ifr_name, raw.constData(), size_t(raw.size()));
    request.ifr_data = reinterpret_cast<char *>(&info);
    const int rc = ::ioctl(fd, SIOCETHTOOL, &request);
    ::close(fd);
    if (rc != 0) return {};
    // The length is bounded by the field, in case the name fills it with no closing zero.
    return QByteArray(info.driver, qsizetype(strnlen(info.driver, sizeof info.driver)));
}

// Names listed in a sysfs folder of name, such as brif/ or the lower_* links.
QStringList sysEntries(const QString &name, const char *folder) {
    return QDir(sysPath(name, folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
}

// A device (a bus's: PCI, USB, SDIO) or a Wi-Fi radio is behind it, directly or through the links
// it is stacked on (a VLAN, a bond).
bool physical(const QString &name, int depth = 0) {
    // Looks at five levels at most (depth 0 to 4), which also ends the walk should the links lead
    // round in a circle.
    if (depth > 4) return false;
    if (sysExists(name, "device") || sysExists(name, "wireless") || sysExists(name, "phy80211")) return true;
    const QStringList entries = QDir(kSys + name).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &entry : entries) {
        // The link's name carries the lower interface's: "lower_eth0" gives "eth0".
        if (entry.startsWith(QLatin1String("lower_")) && physical(entry.mid(6), depth + 1)) return true;
    }
    // A bond's members are listed in its own file.
    for (const QByteArray &member : sysRead(name, "bonding/slaves").split(' ')) {
        if (!member.isEmpty() && physical(QString::fromLocal8Bit(member), depth + 1)) return true;
    }
    return false;
}

// The entry "master" links to the folder of the bridge or bond that holds this interface, so the
// last part of its target is that one's name; empty when there is no master.
QString masterOf(const QString &name) {
    const QFileInfo link(sysPath(name, "master"));
    return link.exists() ? QFileInfo(link.symLinkTarget()).fileName() : QString();
}

// Why discovery does not belong on this interface; empty when it does (state left aside).
QString kindReason(const QString &name, int index, unsigned flags) {
    const long type = sysNumber(name, "type", -1);
    // Tested before the /sys comparison, so that loopback keeps this very word even when /sys
    // describes other interfaces: chooseInterfaces() compares with it to keep loopback out of
    // "all".
    if ((flags & IFF_LOOPBACK) || type == ARPHRD_LOOPBACK) return QStringLiteral("loopback");
    // /sys mounted from another network namespace describes other interfaces.
    if (sysNumber(name, "ifindex", -1) != index)
        return QStringLiteral("not described in /sys (it shows another network namespace)");
    // Ports and bond members are sorted out before physical() is asked: a network card in a bridge
    // has a device behind it and would otherwise pass, although the bridge is the interface to
    // use.
    if (sysExists(name, "brport")) return QStringLiteral("a port of the bridge %1").arg(masterOf(name));
    // A master without a "bonding" folder is no bond, and the interface goes on to the checks
    // below.
    if (const QString master = masterOf(name); !master.isEmpty() && sysExists(master, "bonding"))
        return QStringLiteral("a member of the bond %1").arg(master);
    if (sysExists(name, "tun_flags")) {
        // The bit 0x0002 marks a TAP device: 0x1002 has it, 0x1001 is a TUN device.
        const long tunFlags = sysNumber(name, "tun_flags", 0);
        return (tunFlags & 0x0002) ? QStringLiteral("a TAP device (a virtual machine's or a VPN's link)")
                                   : QStringLiteral("a TUN device (a VPN's tunnel)");
    }
    if (sysRead(name, "uevent").contains("DEVTYPE=wireguard")) return QStringLiteral("a WireGuard tunnel");
    if (type == ARPHRD_NONE) return QStringLiteral("a tunnel without Ethernet framing");
    if (type != ARPHRD_ETHER) return QStringLiteral("not an Ethernet or Wi-Fi link (link type %1)").arg(type);
    if (flags & IFF_POINTOPOINT) return QStringLiteral("a point-to-point link");
    // A bridge has no device of its own, so its ports decide, and one physical port among them is
    // enough.
    if (sysExists(name, "bridge")) {
        for (const QString &port : sysEntries(name, "brif")) {
            if (physical(port)) return {};
        }
        return QStringLiteral("a bridge without a physical port (containers' or virtual machines')");
    }
    if (physical(name)) return {};
    // Reached only by links with nothing physical beneath them; the driver's name separates a
    // veth, which does lead to another host, from the rest.
    const QByteArray driver = driverOf(name);
    if (driver == "veth") return {}; // a container's or a test host's link to its host
    if (driver == "dummy") return QStringLiteral("a dummy link (it reaches no other host)");
    return QStringLiteral("a virtual link with no device behind it");
}

int prefixLength(const sockaddr *netmask) {
    if (!netmask || netmask->sa_family != AF_INET) return 32;
    const quint32 mask = ntohl(reinterpret_cast<const sockaddr_in *>(netmask)->sin_addr.s_addr);
    return std::popcount(mask);
}

bool usableAddress(const QHostAddress &address) {
    return address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback() && !address.isLinkLocal();
}

// Splits ZUVO_INTERFACES or the setting into names; "all" stands alone.
QStringList namesOf(const QStringList &items) {
    QStringList names;
    for (const QString &item : items) {
        // Blanks, empty parts and repeats go, the order stays: "eth0, wlan0,,eth0" gives "eth0"
        // and "wlan0".
        for (const QString &part : item.split(QLatin1Char(','))) {
            const QString name = part.trimmed();
            if (!name.isEmpty() && !names.contains(name)) names.append(name);
        }
    }
    return names;
}

} // namespace

std::vector<NetworkInterface> listNetworkInterfaces() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::runtime_error("cannot list the network interfaces");
    // Frees the kernel's list on every way out, the throw below included; entry points into it, so
    // it must outlive the loop.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);

    struct Seen {
        unsigned flags = 0;
        std::vector<Ipv4Address> addresses;
    };
    std::vector<QString> order;
    std::map<QString, Seen> seen;
    // getifaddrs() gives an entry per address, so one interface can come several times: seen
    // gathers its flags and addresses, order remembers where it first appeared.
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        const QString name = QString::fromLocal8Bit(entry->ifa_name);
        // An alias label ("eth0:1") belongs to its interface.
        const QString base = name.section(QLatin1Char(':'), 0, 0);
        if (!seen.count(base)) order.push_back(base);
        Seen &s = seen[base];
        s.flags |= entry->ifa_flags;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const QHostAddress address(entry->ifa_addr);
        // The interface itself is already recorded, so one with only an unusable address
        // (169.254.x.x, say) is still listed, without addresses.
        if (!usableAddress(address)) continue;
        s.addresses.push_back({address.toString(), prefixLength(entry->ifa_netmask)});
    }
    if (order.empty()) throw std::runtime_error("cannot list the network interfaces");

    std::vector<NetworkInterface> result;
    for (const QString &name : order) {
        const Seen &s = seen[name];
        NetworkInterface iface;
        iface.name = name;
        // 0 when the interface has gone since the listing; kindReason() then normally compares it
        // with the fallback -1 and gives a reason.
        iface.index = int(::if_nametoindex(name.toLocal8Bit().constData()));
        iface.addresses = s.addresses;
        iface.reason = kindReason(name, iface.index, s.flags);
        // The kind outranks the state: a container bridge that is also down is reported as a
        // bridge without a physical port, not as "down".
        if (iface.reason.isEmpty()) {
            if (!(s.flags & IFF_UP)) {
                iface.reason = QStringLiteral("down");
            } else if (!(s.flags & IFF_RUNNING)) {
                iface.reason = QStringLiteral("not connected (no carrier)");
            }
        }
        iface.localNetwork = iface.reason.isEmpty();
        result.push_back(std::move(iface));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const NetworkInterface &a, const NetworkInterface &b) { return a.index < b.index; });
    return result;
}

std::optional<std::vector<int>> InterfaceChoice::indexes() const {
    // No list and an empty list differ: names that match no interface give an empty list, which
    // means none, not all.
    if (all) return std::nullopt;
    std::vector<int> out;
    for (const NetworkInterface &iface : chosen) out.push_back(iface.index);
    return out;
}

std::vector<InterfaceAddresses> InterfaceChoice::scanInterfaces() const {
    std::vector<InterfaceAddresses> out;
    for (const NetworkInterface &iface : chosen) {
        InterfaceAddresses entry{iface.name, {}};
        for (const Ipv4Address &a : iface.addresses) {
            entry.addresses.append(a.address);
            entry.prefixLengths.append(a.prefixLength);
        }
        // A chosen interface without an IPv4 address gives the scan nothing to do, but its index
        // is still in indexes().
        if (!entry.addresses.isEmpty()) out.push_back(std::move(entry));
    }
    return out;
}

InterfaceChoice chooseInterfaces(std::vector<NetworkInterface> interfaces, const QString &environment,
                                 const QStringList &setting) {
    InterfaceChoice choice;
    // ZUVO_INTERFACES replaces the setting as a whole, they are never merged; when it holds only
    // blanks or commas it yields no names and the setting counts.
    QStringList names = namesOf({environment});
    QString from = QStringLiteral("ZUVO_INTERFACES");
    if (names.isEmpty()) {
        names = namesOf(setting);
        from = QStringLiteral("the chosen interfaces");
    }
    // Only "all" by itself, in any case, means every interface; in "all,eth0" it is taken as an
    // interface's name.
    choice.all = names.size() == 1 && names.first().compare(QLatin1String("all"), Qt::CaseInsensitive) == 0;
    choice.explicitChoice = !names.isEmpty();
    for (NetworkInterface &iface : interfaces) {
        bool take = iface.localNetwork;
        // Tunnels, container bridges and interfaces that are down are taken too; only loopback
        // stays out.
        if (choice.all) {
            take = iface.reason != QLatin1String("loopback");
        } else if (choice.explicitChoice) {
            take = names.contains(iface.name);
            if (!take) iface.reason = QStringLiteral("not in %1").arg(from);
        }
        if (take) {
            // A named interface may come with a reason, such as "down"; it is cleared because an
            // empty reason marks one in use. localNetwork keeps the automatic verdict.
            iface.reason.clear();
            choice.chosen.push_back(std::move(iface));
        } else {
            choice.excluded.push_back(std::move(iface));
        }
    }
    return choice;
}

InterfaceChoice chooseInterfaces(const QStringList &setting) {
    return chooseInterfaces(listNetworkInterfaces(), qEnvironmentVariable("ZUVO_INTERFACES"), setting);
}

SubnetProbe::InterfaceSource chosenInterfaceSource(const QStringList &setting) {
    // The lambda keeps its own copy of the setting and may outlive the caller's. Listing happens
    // when it is called, so a failure to list is thrown there and not here.
    return [setting] { return chooseInterfaces(setting).scanInterfaces(); };
}

QList<QHostAddress> chosenIPv4Addresses(const QStringList &setting) {
    QList<QHostAddress> out;
    for (const NetworkInterface &iface : chooseInterfaces(setting).chosen) {
        for (const Ipv4Address &a : iface.addresses) out.append(QHostAddress(a.address));
    }
    return out;
}

QStringList describe(const InterfaceChoice &choice) {
    QStringList lines;
    for (const NetworkInterface &iface : choice.chosen) lines.append(iface.name + QLatin1String(": used"));
    for (const NetworkInterface &iface : choice.excluded)
        lines.append(iface.name + QLatin1String(": not used: ") + iface.reason);
    return lines;
}

} // namespace zuvo::platform
