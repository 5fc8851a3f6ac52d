/*
 * Two commands that print nearby devices as tab-separated records. One keeps discovery running,
 * compares each new device list with what it has already printed and reports only the differences,
 * until a time limit or an interrupt ends it. The other probes the local subnets once and prints
 * the peers that come back. Both load the identity only after their arguments parse, and both turn
 * an interrupt into the completion of a OneShot that the work depends on.
 */
#include "app/platform/network_interfaces.h"
#include "app/services/discovery_service.h"
#include "app/services/known_devices.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "app/text/display_text.h"

#include <QCommandLineParser>
#include <QSet>
#include <QTimer>

namespace zuvo::cli {

namespace {
QString transportWord(DeviceTransport t) {
    return t == DeviceTransport::usb ? QStringLiteral("usb") : QStringLiteral("wifi");
}

// One tab-separated record; every field made printable, so tabs and line breaks inside a field
// cannot split it.
QString record(const QStringList &fields) {
    QStringList shown;
    for (const QString &f : fields) shown << displayText(f);
    return shown.join(QLatin1Char('\t'));
}
} // namespace

QCoro::Task<int> devicesCommand(IdentityLoader identityLoader, QStringList args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Announce this device and list nearby devices as they appear and go:\n"
                       "  found<TAB>name<TAB>fingerprint<TAB>host<TAB>platform<TAB>transport[<TAB>(remembered)]\n"
                       "  lost<TAB>name<TAB>fingerprint"));
    parser.addHelpOption();
    QCommandLineOption timeout(QStringLiteral("timeout"),
                               QStringLiteral("Stop after S seconds (default: run until interrupted)."),
                               QStringLiteral("S"));
    parser.addOption(timeout);
    if (!parseArguments(parser, args)) co_return kUsage;

    const IdentityService &identity = identityLoader();
    DiscoveryService discovery(identity.identity());
    // Devices the app reached before are probed directly too, where multicast does not arrive.
    KnownDevices known(identity.dataDir() + QStringLiteral("/known_devices.json"));
    discovery.setKnownDevices(&known);
    // What has been printed as found and not yet as lost, by key; the handler below brings it in
    // line with discovery.devices() at each change.
    QHash<QString, DiscoveredDevice> shown;
    QObject::connect(&discovery, &DiscoveryService::changed, &discovery, [&] {
        QSet<QString> now;
        for (const DiscoveredDevice &d : discovery.devices()) {
            // Two announcers of one fingerprint are two devices.
            const QString key = d.fingerprint + QLatin1Char('@') + d.host + QLatin1Char('/') + d.fullFingerprint;
            now.insert(key);
            const auto it = shown.constFind(key);
            // A new name under a known key prints found again, with no lost before it; a change of
            // platform alone prints nothing. A new host makes a new key, so found for it is
            // followed by lost for the old one.
            if (it != shown.constEnd() && it->name == d.name) continue;
            shown.insert(key, d);
            QStringList fields{QStringLiteral("found"), d.name,      d.fingerprint,
                               d.host,                  d.platform, transportWord(d.transport)};
            if (d.remembered) fields << QStringLiteral("(remembered)");
            out(record(fields));
        }
        for (auto it = shown.begin(); it != shown.end();) {
            if (now.contains(it.key())) {
                ++it;
                continue;
            }
            out(record({QStringLiteral("lost"), it->name, it->fingerprint}));
            // erase() gives the next iterator, so the loop steps forward by hand only when it
            // keeps an entry.
            it = shown.erase(it);
        }
    });

    OneShot<> finished;
    InterruptWatcher interrupts;
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &discovery, [&] { finished.complete(); });
    QTimer stopTimer;
    if (parser.isSet(timeout)) {
        stopTimer.setSingleShot(true);
        QObject::connect(&stopTimer, &QTimer::timeout, &discovery, [&] { finished.complete(); });
        // Fractions count: 1.5 gives 1500 ms. The timer starts before discovery does, so the
        // start-up of discovery is part of the time.
        stopTimer.start(std::chrono::milliseconds(qint64(parser.value(timeout).toDouble() * 1000)));
    }
    co_await discovery.start();
    // An interrupt is the normal way to end an open run, so it exits with kCompleted, just as the
    // timeout does.
    co_await finished;
    co_await discovery.stop();
    co_return kCompleted;
}

QCoro::Task<int> scanCommand(IdentityLoader identityLoader, QStringList args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Probe every host of each local network's IPv4 subnet once (the whole subnet up to a "
                       "/22, else its own /24) and list who answers:\n"
                       "  name<TAB>fingerprint<TAB>host<TAB>platform\n"
                       "ZUVO_INTERFACES=name,name (or all) names the interfaces to use."));
    parser.addHelpOption();
    if (!parseArguments(parser, args)) co_return kUsage;

    const IdentityService &identity = identityLoader();
    OneShot<> cancel;
    InterruptWatcher interrupts;
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &interrupts, [&] { cancel.complete(); });
    std::vector<ProbedPeer> peers;
    try {
        peers = co_await SubnetProbe::scan(identity.identity(), cancel, platform::chosenInterfaceSource());
    } catch (const std::exception &e) {
        err(QStringLiteral("zuvo-cli scan: ") + displayText(QString::fromUtf8(e.what()), kTextDisplayCap));
        co_return kFailed;
    }
    // Runs after a cancel too: whatever peers the scan handed back are printed, and only the exit
    // code tells that it was cut short.
    for (const ProbedPeer &p : peers) out(record({p.name, p.fingerprint, p.host, p.platform}));
    co_return cancel.isCompleted() ? kCancelled : kCompleted;
}

} // namespace zuvo::cli
