// zuvo-cli: the headless front end over the app's own services, identity and folders.
#include "app/platform/allocator.h"
#include "app/platform/computer_name.h"
#include "app/services/startup.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "app/text/display_text.h"
#include "protocol/subnet_probe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <qcoro/qcorotask.h>

#include <iostream>
#include <optional>

using namespace zuvo;

namespace {

// The help text; cli::kUsage, written with its namespace, is the exit code for a usage error.
const char *kUsage = R"(Usage: zuvo-cli COMMAND [OPTIONS]

Moves files between nearby devices, end-to-end encrypted.

Commands:
  devices [--timeout S]     list nearby devices as they appear
  scan                      probe the local /24 networks once and list who answers
  send FILE... --to DEVICE  send files to a device (name, fingerprint or address)
  receive                   listen for offers and save accepted files in Downloads/Zuvo
  browse DEVICE [ROOT]      list a device's shared folders, or download with --get ID...
  id                        print this device's name, fingerprint and full fingerprint

Run "zuvo-cli COMMAND --help" for a command's options.

Exit codes: 0 completed, 1 failed, 2 usage error, 3 rejected, 4 cancelled.
)";

} // namespace

int main(int argc, char *argv[]) {
    platform::tuneAllocator();
    QCoreApplication app(argc, argv);
    // Qt derives its settings and data locations from these names, so they are set before
    // startUp() runs.
    QCoreApplication::setApplicationName(QStringLiteral("Zuvo"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zuvo"));

    QStringList args = QCoreApplication::arguments().mid(1);
    // Asking for help exits with kCompleted; giving no command prints the same text but counts as
    // a usage error.
    if (args.isEmpty() || args.front() == QLatin1String("--help") || args.front() == QLatin1String("-h") ||
        args.front() == QLatin1String("help")) {
        std::cout << kUsage;
        return args.isEmpty() ? cli::kUsage : cli::kCompleted;
    }
    const QString command = args.front();
    using Command = QCoro::Task<int> (*)(cli::IdentityLoader, QStringList);
    // Staying null is the mark of an unknown command.
    Command run = nullptr;
    if (command == QLatin1String("send"))
        run = cli::sendCommand;
    else if (command == QLatin1String("receive"))
        run = cli::receiveCommand;
    else if (command == QLatin1String("devices"))
        run = cli::devicesCommand;
    else if (command == QLatin1String("scan"))
        run = cli::scanCommand;
    else if (command == QLatin1String("browse"))
        run = cli::browseCommand;
    else if (command == QLatin1String("id"))
        run = cli::idCommand;
    if (!run) {
        cli::err(QStringLiteral("zuvo-cli: unknown command \"%1\"").arg(displayText(command)));
        std::cerr << kUsage;
        return cli::kUsage;
    }

    // Filled at the first call of identity() and kept until main returns, so the reference handed
    // to a command stays valid while it runs. A command that refuses its arguments before calling
    // it starts nothing up.
    std::optional<Startup> startup;
    auto identity = [&]() -> const IdentityService & {
        if (!startup) {
            platform::SystemComputerName names;
            startup.emplace(startUp(names, SettingsService::initialize()));
        }
        return startup->identity;
    };
    try {
        // waitFor() turns the event loop until the command's task ends and rethrows what it threw,
        // so a failure in start-up or in a command reaches the handler below.
        const int code = QCoro::waitFor(run(identity, args));
        // A scan started by discovery ends its batch in flight within its time limits.
        QDeadlineTimer deadline(3000);
        // waitFor() has returned, so the event loop must be turned by hand for a running scan to
        // finish; after 3 seconds main stops waiting. The exit code is already settled.
        while (SubnetProbe::scansRunning() > 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return code;
    } catch (const std::exception &e) {
        cli::err(QStringLiteral("zuvo-cli: ") + displayText(QString::fromUtf8(e.what()), kTextDisplayCap));
        return cli::kFailed;
    }
}
