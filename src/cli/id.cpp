/*
 * Prints the local device's own name, short fingerprint and full fingerprint, one labelled line
 * each, for copying to another device.
 */
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "app/text/display_text.h"
#include "protocol/identity.h"

#include <QCommandLineParser>

namespace zuvo::cli {

// Nothing here is awaited; the function is a coroutine only to share the signature by which main()
// calls its commands.
QCoro::Task<int> idCommand(IdentityLoader identityLoader, QStringList args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Print this device's name, its fingerprint (8 digits, what screens show) and its full\n"
                       "fingerprint (64 hexadecimal digits, what \"receive --accept-from\" on another device takes):\n"
                       "  name: NAME\n"
                       "  fingerprint: FINGERPRINT\n"
                       "  full fingerprint: FULL"));
    parser.addHelpOption();
    if (!parseArguments(parser, args)) co_return kUsage;

    const LocalIdentity &identity = identityLoader().identity();
    // The name is free text and goes through displayText; the two fingerprints are printed as they
    // are.
    out(QStringLiteral("name: ") + displayText(identity.deviceName()));
    out(QStringLiteral("fingerprint: ") + identity.fingerprint());
    out(QStringLiteral("full fingerprint: ") + fullFingerprint(identity.publicKey()));
    co_return kCompleted;
}

} // namespace zuvo::cli
