/*
 * Finds out whether the host's firewall keeps other devices from reaching Zuvo, and opens
 * firewalld on request. checkFirewall asks firewalld over the system bus when it runs and
 * otherwise reads ufw's files, so the two are not combined. The firewalld path goes from interface
 * to zone to zoneAllows and stops at the first zone known to block; a zone whose state stays
 * unknown yields no finding. allowInFirewalld changes the running zone first and its permanent
 * settings second, and returns a sentence on failure. Messages from changeRequest carry the flag
 * by which send picks the longer timeout.
 */
#include "app/platform/firewall.h"

#include "app/platform/network_interfaces.h"
#include "protocol/limits.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <qcoro/qcorodbuspendingcall.h>

#include <iostream>

namespace zuvo::platform {

namespace {

const QString kService = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kPath = QStringLiteral("/org/fedoraproject/FirewallD1");
const QString kConfigPath = QStringLiteral("/org/fedoraproject/FirewallD1/config");
// firewalld's main interface has the same name as its bus name.
const QString kMain = kService;
const QString kZone = kService + QStringLiteral(".zone");
const QString kConfig = kService + QStringLiteral(".config");
const QString kConfigZone = kService + QStringLiteral(".config.zone");
const QString kServiceName = QStringLiteral("zuvo");
// Ports travel as strings, because firewalld's port methods also accept ranges.
const QString kTransferPort = QString::number(kZuvoPort);
const QStringList kPorts{kTransferPort, QString::number(kPagePort)};
const QString kTcp = QStringLiteral("tcp");
const QString kMdns = QStringLiteral("mdns");

// A question is answered at once; a change may wait for the user to answer polkit's dialog.
constexpr int kAskMs = 10'000;
constexpr int kChangeMs = 5 * 60'000;
// More interfaces than a host has are not asked about.
constexpr qsizetype kMostInterfaces = 64;
// ufw's files are a few kilobytes; more is not read.
constexpr qint64 kMostUfwBytes = 4 << 20;

void log(const std::string &line) { std::cerr << "[firewall] " << line << std::endl; }

// A method call; the arguments are in their D-Bus types already (an int is "i").
template <typename... Args>
QDBusMessage request(const QString &path, const QString &interface, const char *method, const Args &...args) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, QLatin1String(method));
    ((message << QVariant::fromValue(args)), ...);
    // The fold above appends the arguments from left to right, so callers must pass them in the
    // order of the D-Bus signature.
    return message;
}

// A change: polkit may then ask the user, as the desktop's own firewall settings do.
template <typename... Args>
QDBusMessage changeRequest(const QString &path, const QString &interface, const char *method, const Args &...args) {
    QDBusMessage message = request(path, interface, method, args...);
    // send also reads this flag: with it a call may take five minutes, without it ten seconds.
    message.setInteractiveAuthorizationAllowed(true);
    return message;
}

// Both parameters are taken by value so that they live in the coroutine's frame while the call is
// pending. A timeout or refusal comes back as an error message, not as an exception, so callers
// must test the reply.
QCoro::Task<QDBusMessage> send(QDBusConnection bus, QDBusMessage message) {
    co_return co_await bus.asyncCall(message, message.isInteractiveAuthorizationAllowed() ? kChangeMs : kAskMs);
}

// True for any method return, whatever it holds; first checks the content.
bool answered(const QDBusMessage &reply) { return reply.type() == QDBusMessage::ReplyMessage; }

template <typename T>
std::optional<T> first(const QDBusMessage &reply) {
    if (!answered(reply) || reply.arguments().isEmpty()) return std::nullopt;
    const QVariant v = reply.arguments().constFirst();
    // The type must match exactly, since value() would otherwise convert or fall back to a
    // default, and an unexpected reply could pass for a real false or empty string.
    if (v.metaType() != QMetaType::fromType<T>()) return std::nullopt;
    return v.value<T>();
}

void logFailure(const char *what, const QDBusMessage &reply) {
    // The message text comes from the other side of the bus, so it is cut to 200 characters to
    // keep the log line short.
    log(std::string(what) + ": " + reply.errorName().toStdString() + " " + reply.errorMessage().left(200).toStdString());
}

// A zone's own target, from its settings; absent in firewalld before getZoneSettings2.
QString targetOf(const QDBusMessage &reply) {
    if (!answered(reply) || reply.arguments().isEmpty()) return {};
    const QVariant v = reply.arguments().constFirst();
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return {};
    const QDBusArgument arg = v.value<QDBusArgument>();
    // The settings arrive as an undecoded QDBusArgument; testing the signature first keeps the
    // cast from running on anything but a map of strings to variants.
    if (arg.currentSignature() != QLatin1String("a{sv}")) return {};
    const QVariant target = qdbus_cast<QVariantMap>(arg).value(QStringLiteral("target"));
    return target.metaType() == QMetaType::fromType<QString>() ? target.toString() : QString();
}

// Whether zone lets Zuvo in; nothing when firewalld did not say.
QCoro::Task<std::optional<bool>> zoneAllows(QDBusConnection bus, QString zone) {
    // An error here is not final: firewalld may not know the service while the port is open all
    // the same, so the port and the zone's target are still asked about.
    const auto byService = first<bool>(co_await send(bus, request(kPath, kZone, "queryService", zone, kServiceName)));
    if (byService.value_or(false)) co_return true;
    const QDBusMessage portReply =
        co_await send(bus, request(kPath, kZone, "queryPort", zone, kTransferPort, kTcp));
    const auto byPort = first<bool>(portReply);
    if (byPort.value_or(false)) co_return true;
    // A zone with target ACCEPT admits traffic that no rule matches, so neither the service nor
    // the port needs to be listed.
    if (targetOf(co_await send(bus, request(kPath, kZone, "getZoneSettings2", zone))) == QLatin1String("ACCEPT"))
        co_return true;
    // Without an answer about the port, a "no" would be a guess; the caller then treats the zone
    // as unknown and reports nothing for it.
    if (!byPort) {
        logFailure("queryPort", portReply);
        co_return std::nullopt;
    }
    co_return false;
}

QCoro::Task<bool> firewalldRunning(QDBusConnection bus) {
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    // The question goes to the bus daemon, not to firewalld, so asking does not start a stopped
    // firewalld.
    ask << kService;
    co_return first<bool>(co_await bus.asyncCall(ask, kAskMs)).value_or(false);
}

QCoro::Task<FirewallFinding> checkFirewalld(QDBusConnection bus, QStringList interfaces) {
    QString defaultZone;
    // Interfaces often share a zone; remembering the zones, and the default zone once fetched,
    // saves repeated calls.
    QSet<QString> asked;
    for (const QString &name : interfaces) {
        const QDBusMessage reply = co_await send(bus, request(kPath, kZone, "getZoneOfInterface", name));
        QString zone = first<QString>(reply).value_or(QString());
        if (!answered(reply)) logFailure("getZoneOfInterface", reply);
        // An interface bound to no zone falls under the default one. A failed lookup takes the
        // same path.
        if (zone.isEmpty()) {
            if (defaultZone.isEmpty())
                defaultZone = first<QString>(co_await send(bus, request(kPath, kMain, "getDefaultZone")))
                                  .value_or(QString());
            zone = defaultZone;
        }
        // If even the default zone is unknown, the name is empty, fails the check and the
        // interface is skipped.
        if (!isPlainZoneName(zone) || asked.contains(zone)) continue;
        asked.insert(zone);
        // Compared with a definite false: an empty optional differs from it, so an unanswered zone
        // does not count as blocking.
        if (co_await zoneAllows(bus, zone) == std::optional<bool>(false)) {
            log("zone " + zone.toStdString() + " of " + name.left(32).toStdString() + " lets nothing of Zuvo in");
            co_return FirewallFinding{FirewallFinding::Kind::firewalldBlocks, zone};
        }
    }
    co_return FirewallFinding{};
}

// Nothing means the file could not be opened, which differs from an empty file. A file above the
// bound is cut there and its beginning is used.
std::optional<QByteArray> readBounded(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.read(kMostUfwBytes);
}

// The value of key in a shell-style KEY=value file, unquoted.
QString valueOf(const QByteArray &text, const char *key) {
    QString value;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('#')) continue;
        const qsizetype eq = line.indexOf('=');
        // Drops lines without "=" or without a key before it. Spaces around the key and the value
        // are trimmed, so both ENABLED=yes and ENABLED = "yes" yield yes.
        if (eq <= 0 || line.left(eq).trimmed() != key) continue;
        QByteArray v = line.mid(eq + 1).trimmed();
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.mid(1, v.size() - 2);
        value = QString::fromUtf8(v); // the last one holds, as for the shell
    }
    // Empty when the key does not occur, which callers cannot tell from an empty value.
    return value;
}

// Whether a port field of a tuple ("any", "53317", "53000:54000", "80,53317") holds port.
bool portFieldHolds(const QByteArray &field, int port) {
    if (field == "any") return true;
    for (const QByteArray &item : field.split(',')) {
        const qsizetype colon = item.indexOf(':');
        bool okLow = false, okHigh = false;
        // A single port is a range of one: "80,53317" is tested as 80 to 80, then 53317 to 53317,
        // while "53000:54000" gives low 53000 and high 54000, both ends included.
        const int low = (colon < 0 ? item : item.left(colon)).toInt(&okLow);
        const int high = colon < 0 ? low : item.mid(colon + 1).toInt(&okHigh);
        // An item that is not a number fails its ok flag and is passed over; the remaining items
        // still count.
        if (okLow && (colon < 0 || okHigh) && low <= port && port <= high) return true;
    }
    return false;
}

QString notChanged(const QString &why) { return QStringLiteral("The firewall was not changed: ") + why; }

// The one sentence for a failed change.
QString failureText(const QDBusMessage &reply) {
    const QString name = reply.errorName();
    // Refusals come under several error names; the suffix tests catch the NotAuthorized ones
    // whatever prefix they carry.
    if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
        name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") ||
        name.endsWith(QLatin1String("NotAuthorized")) || name.endsWith(QLatin1String("NotAuthorizedException")))
        return notChanged(QStringLiteral("permission was refused."));
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return notChanged(QStringLiteral("firewalld did not answer."));
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return notChanged(QStringLiteral("firewalld is not running."));
    // firewalld's own errors begin with a code ("INVALID_ZONE: work2"); only the code is shown.
    static const QRegularExpression code(QStringLiteral("^([A-Z][A-Z_]{0,39})(:|$)"));
    // "INVALID_ZONE: work2" yields INVALID_ZONE. A message such as "Invalid zone" has no leading
    // code and falls through to the plain sentence, so free text from firewalld is not shown.
    const QRegularExpressionMatch m = code.match(reply.errorMessage());
    if (m.hasMatch()) return notChanged(QStringLiteral("firewalld refused it (%1).").arg(m.captured(1)));
    return notChanged(QStringLiteral("firewalld refused it."));
}

// firewalld reports a rule that is already there as an error. Counting it as success lets
// allowInFirewalld be repeated, for example after an earlier run stopped half-way.
bool alreadyDone(const QDBusMessage &reply) {
    return reply.type() == QDBusMessage::ErrorMessage && reply.errorMessage().startsWith(QLatin1String("ALREADY_ENABLED"));
}

// One change: nothing when it is in place, else why not.
QCoro::Task<std::optional<QString>> change(QDBusConnection bus, QDBusMessage message) {
    const QDBusMessage reply = co_await send(bus, message);
    if (answered(reply) || alreadyDone(reply)) co_return std::nullopt;
    // The log gets the method's name with the raw error, while the caller gets only the sentence
    // made for the user.
    logFailure(message.member().toLatin1().constData(), reply);
    co_return failureText(reply);
}

} // namespace

// checkFirewalld skips a zone that fails this and allowInFirewalld refuses it. Zone names also go
// into the shell command of firewalldByHandText, where a space or a quote would change what the
// command means.
bool isPlainZoneName(const QString &zone) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_+.-]{1,64}$"));
    return plain.match(zone).hasMatch();
}

QString firewalldBlocksText(const QString &zone) {
    return QStringLiteral("The firewall (zone %1) blocks Zuvo, so other devices cannot find or reach this one.").arg(zone);
}

QString firewalldByHandText(const QString &zone) {
    return QStringLiteral("By hand: sudo firewall-cmd --permanent --zone=%1 --add-service=zuvo && sudo firewall-cmd --reload")
        .arg(zone);
}

QString ufwOnText() {
    return QStringLiteral("The firewall (ufw) is on; if other devices cannot reach this one: sudo ufw allow Zuvo");
}

bool ufwRulesAllow(const QByteArray &rules) {
    // ### tuple ### ACTION PROTOCOL DPORT DST SPORT SRC [DAPP SAPP] DIRECTION
    for (const QByteArray &raw : rules.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith("### tuple ###")) continue;
        const QList<QByteArray> f = line.mid(13).simplified().split(' ');
        if (f.size() != 7 && f.size() != 9) continue;
        const QByteArray &action = f[0];
        // The prefixes cover variants with a suffix, such as allow_log; "limit" counts too, since
        // it slows repeated connections but still admits them.
        if (!(action == "allow" || action.startsWith("allow_") || action == "limit" || action.startsWith("limit_")))
            continue;
        // A prefix test, because a rule bound to an interface has its name appended, as in
        // in_eth0.
        if (!f.back().startsWith("in")) continue;
        // Only the nine-field form names applications; f[6] is the one on the destination side.
        if (f.size() == 9 && f[6] == "Zuvo") return true;
        if ((f[1] == "tcp" || f[1] == "any") && portFieldHolds(f[2], kZuvoPort)) return true;
    }
    return false;
}

UfwState readUfw(const FirewallPlaces &places) {
    UfwState state;
    const std::optional<QByteArray> conf = readBounded(places.ufwConf);
    // A missing or unreadable file counts as ufw being off.
    state.active = conf && valueOf(*conf, "ENABLED").compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
    if (!state.active) return state;
    // When incoming traffic is accepted by default, no allow rule is needed, so the rules are not
    // read.
    if (const auto defaults = readBounded(places.ufwDefaults);
        defaults && valueOf(*defaults, "DEFAULT_INPUT_POLICY") == QLatin1String("ACCEPT")) {
        state.allowed = true;
        return state;
    }
    // Assigned only if the rules could be read; checkFirewall therefore tests for a definite true.
    if (const auto rules = readBounded(places.ufwRules)) state.allowed = ufwRulesAllow(*rules);
    return state;
}

QStringList interfacesInUse(const QStringList &setting) {
    QStringList names;
    try {
        const InterfaceChoice choice = chooseInterfaces(setting);
        // An interface without addresses is left out, as no other device can reach this one
        // through it.
        for (const NetworkInterface &i : choice.all ? listNetworkInterfaces() : choice.chosen)
            if (!i.addresses.empty()) names << i.name;
    } catch (const std::exception &e) {
        // A failure is logged and whatever was gathered is returned; with an empty list
        // checkFirewall reports nothing.
        log(std::string("no interfaces: ") + e.what());
    }
    return names;
}

QCoro::Task<FirewallFinding> checkFirewall(QStringList interfaces, FirewallPlaces places) {
    // Duplicates go before the limit is applied, so that they do not use up its places.
    interfaces.removeDuplicates();
    if (interfaces.size() > kMostInterfaces) interfaces.resize(kMostInterfaces);
    if (interfaces.isEmpty()) co_return FirewallFinding{};
    if (places.systemBus) {
        QDBusConnection bus = QDBusConnection::systemBus();
        // Once firewalld is found running, its result is final, even when it finds nothing, and
        // ufw's files are not consulted.
        if (bus.isConnected() && co_await firewalldRunning(bus)) co_return co_await checkFirewalld(bus, interfaces);
    }
    const UfwState ufw = readUfw(places);
    // Anything short of a definite yes is reported, which is why ufwOnText words its advice as a
    // condition.
    if (ufw.active && ufw.allowed != true) co_return FirewallFinding{FirewallFinding::Kind::ufwOn, {}};
    co_return FirewallFinding{};
}

QCoro::Task<std::optional<QString>> allowInFirewalld(QString zone) {
    // Tested before the bus is touched, so such a name never reaches firewalld.
    if (!isPlainZoneName(zone)) co_return notChanged(QStringLiteral("firewalld refused it."));
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) co_return notChanged(QStringLiteral("firewalld is not running."));
    // The answer decides between two routes, the named service or single ports plus mdns, and the
    // same route is used for both the running and the permanent settings.
    const QDBusMessage services = co_await send(bus, request(kPath, kMain, "listServices"));
    if (!answered(services)) co_return failureText(services);
    // Installed but not read yet (firewalld reads its services when reloaded): the same by its ports.
    const bool known = first<QStringList>(services).value_or(QStringList()).contains(kServiceName);

    // At once.
    if (known) {
        // The trailing 0 is the rule's timeout in seconds and means that it does not expire; it
        // must stay an int to match the D-Bus signature.
        if (auto failed = co_await change(bus, changeRequest(kPath, kZone, "addService", zone, kServiceName, 0)))
            co_return failed;
    } else {
        // Each addition is a call of its own and the first failure ends the method; additions made
        // before it stay in place.
        for (const QString &port : kPorts)
            if (auto failed = co_await change(bus, changeRequest(kPath, kZone, "addPort", zone, port, kTcp, 0)))
                co_return failed;
        // The ports alone would not admit the multicast DNS traffic by which devices find each
        // other.
        if (auto failed = co_await change(bus, changeRequest(kPath, kZone, "addService", zone, kMdns, 0)))
            co_return failed;
    }

    // For good: the zone's permanent settings.
    const QDBusMessage byName = co_await send(bus, changeRequest(kConfigPath, kConfig, "getZoneByName", zone));
    // The lookup is sent as a change too, so it may bring up polkit's dialog and wait as long as
    // one.
    const auto zonePath = first<QDBusObjectPath>(byName);
    if (!zonePath) {
        logFailure("getZoneByName", byName);
        // A reply without an object path has no error name to translate, so it gets the general
        // sentence.
        co_return answered(byName) ? notChanged(QStringLiteral("firewalld refused it.")) : failureText(byName);
    }
    // Each zone's permanent settings are an object of their own, so the calls below name neither
    // the zone nor a timeout, unlike those for the running zone.
    const QString path = zonePath->path();
    if (known) co_return co_await change(bus, changeRequest(path, kConfigZone, "addService", kServiceName));
    for (const QString &port : kPorts)
        if (auto failed = co_await change(bus, changeRequest(path, kConfigZone, "addPort", port, kTcp)))
            co_return failed;
    // The last change's result is the method's: nothing when it is in place, otherwise the
    // sentence to show.
    co_return co_await change(bus, changeRequest(path, kConfigZone, "addService", kMdns));
}

} // namespace zuvo::platform
