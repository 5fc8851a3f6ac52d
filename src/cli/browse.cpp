/*
 * Runs the browse command: it settles which device is meant, opens a session with it, and then
 * prints the roots, prints one folder, or saves the files picked with --get. The device comes from
 * a probe when an address was given, otherwise from a search by name or fingerprint. Listings and
 * saved paths go to stdout, while errors and progress go to stderr, so scripts can read the
 * results alone. The identity is loaded only once the arguments have passed, and the session is
 * built only once the device is complete.
 */
#include "app/services/browse_session_service.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/device_lookup.h"
#include "app/text/display_text.h"
#include "protocol/subnet_probe.h"

#include <QCommandLineParser>
#include <QDateTime>

namespace zuvo::cli {

namespace {

// Keeps five tab-separated fields whatever the entry is, with "-" for a value that does not apply.
// A 120-byte file a.txt with id 7 and no time gives 7, a.txt, file, 120 and -.
QString entryLine(const BrowseEntry &e) {
    // Zero or a negative time counts as unknown; others print as local time without an offset.
    const QString when = e.modifiedMillis > 0 ? QDateTime::fromMSecsSinceEpoch(e.modifiedMillis).toString(Qt::ISODate)
                                              : QStringLiteral("-");
    return QStringList{displayText(e.id), displayText(e.name),
                       e.isDir ? QStringLiteral("folder") : QStringLiteral("file"),
                       e.isDir ? QStringLiteral("-") : QString::number(e.size), when}
        .join(QLatin1Char('\t'));
}

} // namespace

QCoro::Task<int> browseCommand(IdentityLoader identityLoader, QStringList args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Browse the folders a nearby device shares.\n"
                       "  browse DEVICE                 lists the roots\n"
                       "  browse DEVICE ROOT            lists a root's entries (ROOT: its id or name)\n"
                       "  browse DEVICE ROOT --get ID   saves files into Downloads/Zuvo/<device> - <root>\n"
                       "Lines: id<TAB>name<TAB>folder|file<TAB>size<TAB>modified"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("DEVICE"),
                                 QStringLiteral("Name, fingerprint or address (A.B.C.D[:PORT])."));
    parser.addPositionalArgument(QStringLiteral("ROOT"), QStringLiteral("A root (or folder) to list or download from."),
                                 QStringLiteral("[ROOT]"));
    QCommandLineOption get(QStringLiteral("get"), QStringLiteral("Download the entry with this id (repeatable)."),
                           QStringLiteral("ID"));
    QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Seconds to look for a device named by name or fingerprint (default 10)."), QStringLiteral("S"),
        QStringLiteral("10"));
    parser.addOptions({get, timeout});
    if (!parseArguments(parser, args)) co_return kUsage;
    const QStringList positional = parser.positionalArguments();
    // --get needs ROOT because its ids are looked up in that folder's listing.
    if (positional.isEmpty() || positional.size() > 2 || (parser.isSet(get) && positional.size() < 2)) {
        err(QStringLiteral("zuvo-cli browse: give DEVICE, optionally ROOT, and --get only with ROOT (see --help)"));
        co_return kUsage;
    }
    const IdentityService &identity = identityLoader();

    // Text that does not read as an address leaves this empty and is searched for as a name or
    // fingerprint instead.
    std::optional<DiscoveredDevice> device = deviceAtAddress(positional[0]);
    if (device) {
        // An address: the device's name is the one its hello answer gives.
        const auto peer = co_await SubnetProbe::probeOne(device->host, identity.identity(), quint16(device->port));
        if (!peer) {
            err(QStringLiteral("zuvo-cli browse: %1 does not answer").arg(displayText(positional[0])));
            co_return kFailed;
        }
        device->name = peer->name;
        device->fingerprint = peer->fingerprint;
        device->fullFingerprint = peer->fullFingerprint;
        device->platform = peer->platform;
    } else {
        device = co_await findDevice(identity.identity(), positional[0],
                                     std::chrono::seconds(parser.value(timeout).toInt()));
        if (!device) {
            err(QStringLiteral("zuvo-cli browse: no device \"%1\" found").arg(displayText(positional[0])));
            co_return kFailed;
        }
        // Named by its full fingerprint: the key that answers must have all of it.
        const QString &named = positional[0];
        // fromHex skips characters that are not hex digits, so only 64 real hex digits survive the
        // round trip. A device name of 64 characters with a "z" in it comes back different and
        // leaves the found fingerprint alone.
        if (named.size() == 64 && QByteArray::fromHex(named.toLatin1()).toHex() == named.toLower().toLatin1())
            device->fullFingerprint = named.toLower();
    }

    BrowseSessionService session(*device, identity);
    // Moved forward along with subject before each stage, and declared outside the try so that the
    // outer handler can tell which stage failed.
    BrowseStep step = BrowseStep::connect;
    std::optional<QString> subject; // the folder being listed
    try {
        co_await session.open();
        step = BrowseStep::list;
        const std::vector<BrowseEntry> roots = co_await session.list();
        if (positional.size() == 1) {
            for (const BrowseEntry &e : roots) out(entryLine(e));
            co_await session.close();
            co_return kCompleted;
        }
        const QString wanted = positional[1];
        std::optional<BrowseEntry> root;
        for (const BrowseEntry &e : roots)
            if (e.id == wanted || e.name == wanted) root = e;
        // What matches no root is passed on as a folder id, so a folder deeper down can be opened
        // by the id an earlier listing printed.
        const QString folderId = root ? root->id : wanted;
        subject = root ? root->name : wanted;
        const std::vector<BrowseEntry> entries = co_await session.list(folderId);
        if (!parser.isSet(get)) {
            for (const BrowseEntry &e : entries) out(entryLine(e));
            co_await session.close();
            co_return kCompleted;
        }

        // (Temporaries kept out of co_await expressions: GCC 12 destroys some of them twice.)
        std::optional<QString> rootName;
        if (root) rootName = root->name;
        step = BrowseStep::saveFolder;
        const QString downloads = co_await BrowseSessionService::downloadsRoot();
        const QString folder =
            downloads + QLatin1Char('/') + BrowseSessionService::saveFolderName(device->name, rootName);
        ProgressLine progress;
        int failures = 0;
        // Each id stands alone: a failure is counted and the next id is still tried. With three
        // ids of which one is unknown, two files can be saved and the exit code is still kFailed.
        for (const QString &id : parser.values(get)) {
            const auto it =
                std::find_if(entries.begin(), entries.end(), [&](const BrowseEntry &e) { return e.id == id; });
            // Only files directly in the listed folder qualify; a folder's id is turned down like
            // an unknown one.
            if (it == entries.end() || it->isDir) {
                err(QStringLiteral("zuvo-cli browse: no file with id \"%1\" in %2")
                        .arg(displayText(id), displayText(wanted)));
                ++failures;
                continue;
            }
            ActiveDownload *watched = nullptr;
            // Connected before the download starts, so its first change is seen. The session can
            // signal many times during one download, and comparing with watched hooks up the
            // progress line once per download instead of once per signal.
            QMetaObject::Connection watch = QObject::connect(&session, &BrowseSessionService::changed, &session, [&] {
                ActiveDownload *d = session.activeDownload().get();
                if (!d || d == watched) return;
                watched = d;
                QObject::connect(d, &ActiveDownload::changed, &session,
                                 [&progress, d] { progress.update(d->entry().name, d->received(), d->total()); });
            });
            try {
                const QString saved = co_await session.downloadTo(*it, folder);
                // Ends the live line first, or the saved path would land on the same terminal row.
                progress.finish();
                out(QStringLiteral("saved ") + displayText(saved, kTextDisplayCap));
            } catch (...) {
                progress.finish();
                err(QStringLiteral("failed: ") +
                    session.ending(std::current_exception(), BrowseStep::save, it->name).sentence);
                ++failures;
            }
            // The lambda refers to watched, which goes out of scope with this iteration, and the
            // next id makes its own connection.
            QObject::disconnect(watch);
        }
        co_await session.close();
        co_return failures ? kFailed : kCompleted;
    } catch (...) {
        // Reached by failures outside a single download, such as connecting or listing. C++ allows
        // no co_await inside a handler, so nothing here can wait on the session.
        err(QStringLiteral("zuvo-cli browse: ") + session.ending(std::current_exception(), step, subject).sentence);
        co_return kFailed;
    }
}

} // namespace zuvo::cli
