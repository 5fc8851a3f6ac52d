/*
 * Sends files, or one text, to a device given by address, name or fingerprint. The text path finds
 * the device once and runs one transfer. The file path first turns the chosen paths into a fixed
 * list, then finds the device, and then works in a loop: each pass builds a fresh ActiveTransfer,
 * hands it to the service and looks at how it ended. Only an unreachable device leads to another
 * pass, and only under --wait with time left and no interrupt. The final state of the last
 * transfer decides the closing line and the exit code.
 */
#include "app/services/lookup.h"
#include "app/services/send_listing.h"
#include "app/services/transfer_service.h"
#include "app/text/formats.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/device_lookup.h"
#include "app/text/display_text.h"
#include "protocol/subnet_probe.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdlib>

namespace zuvo::cli {

namespace {

// The end of a send, printed and as an exit code.
int reportEnd(const ActiveTransfer &transfer, const QString &what, const QString &device) {
    // Used for a text. Any state but the three named ones counts as a failure, also one that is
    // not an end state.
    switch (transfer.state()) {
    case TransferState::completed:
        out(QStringLiteral("completed: %1 sent to %2").arg(what, displayText(device)));
        if (!transfer.noteText().isEmpty()) err(QStringLiteral("note: ") + transfer.noteText());
        return kCompleted;
    case TransferState::rejected:
        out(QStringLiteral("rejected: ") +
            displayText(transfer.reason().value_or(QStringLiteral("rejected")), kTextDisplayCap));
        return kRejected;
    case TransferState::cancelled: out(QStringLiteral("cancelled")); return kCancelled;
    default:
        // failureText() is the sentence for a person; the raw errorText() stands in only when that
        // is empty, and is printed on the error line as well when there is one.
        out(QStringLiteral("failed: ") + (transfer.failureText().isEmpty()
                                              ? displayText(transfer.errorText(), kTextDisplayCap)
                                              : transfer.failureText()));
        if (!transfer.errorText().isEmpty())
            err(QStringLiteral("[send] ") + displayText(transfer.errorText(), kTextDisplayCap));
        return kFailed;
    }
}

// identity is a reference and must outlive the task; text and target are copies held in the
// coroutine, as they are used after its awaits.
QCoro::Task<int> sendTextCommand(const IdentityService &identity, QString text, QString target, int timeoutSeconds) {
    if (text == QLatin1String("-")) {
        // Bounded: a text is for a person to read.
        constexpr qint64 kMaxStdinText = 16 * 1024 * 1024;
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            err(QStringLiteral("zuvo-cli send: cannot read standard input"));
            co_return kFailed;
        }
        // One byte more than allowed is asked for, which tells a full 16 MiB (16777216 bytes,
        // accepted) from anything larger (16777217 read, refused) without reading the rest.
        const QByteArray bytes = in.read(kMaxStdinText + 1);
        if (bytes.size() > kMaxStdinText) {
            err(QStringLiteral("zuvo-cli send: standard input holds more than 16 MiB; send it as a file"));
            co_return kFailed;
        }
        text = QString::fromUtf8(bytes);
    }
    if (text.isEmpty()) {
        err(QStringLiteral("zuvo-cli send: the text is empty"));
        co_return kUsage;
    }
    std::optional<DiscoveredDevice> device = deviceAtAddress(target);
    if (device) {
        // An address says nothing of what the device takes: its hello answer does.
        const std::optional<ProbedPeer> peer =
            co_await SubnetProbe::probeOne(device->host, identity.identity(), quint16(device->port));
        // No answer leaves this false, and the send goes on all the same.
        device->understandsText = peer && peer->understandsText;
    } else {
        err(QStringLiteral("looking for %1...").arg(displayText(target)));
        device = co_await findDevice(identity.identity(), target, std::chrono::seconds(timeoutSeconds));
        if (!device) {
            err(QStringLiteral("zuvo-cli send: no device \"%1\" found").arg(displayText(target)));
            co_return kFailed;
        }
    }
    TransferService service(identity, [](QString host) { return resolveLocalHostname(std::move(host)); });
    // fromHex() skips characters that are not hex digits, so only a target made of 64 of them
    // comes back unchanged from the round trip; one "g" among them makes the comparison fail.
    const bool fullGiven =
        target.size() == 64 && QByteArray::fromHex(target.toLatin1()).toHex() == target.toLower().toLatin1();
    TransferTarget to = TransferTarget::of(*device);
    // A full fingerprint typed by the user replaces whatever the device's own record gave, so the
    // whole of it is what the transfer carries.
    if (fullGiven) to.fingerprint = target.toLower();
    auto transfer = std::make_shared<ActiveTransfer>(text, to);
    InterruptWatcher interrupts;
    // The transfer is the context object, so the connection ends with it and the plain pointer is
    // not used after its life.
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, transfer.get(), [t = transfer.get()](int count) {
        if (count > 1) std::_Exit(130);
        t->requestCancel();
    });
    err(QStringLiteral("sending a text to %1 (%2)").arg(displayText(device->name), displayText(device->host)));
    co_await service.runBatch(transfer);
    co_return reportEnd(*transfer, QStringLiteral("a text"), device->name);
}

} // namespace

QCoro::Task<int> sendCommand(IdentityLoader identityLoader, QStringList args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Send files to a nearby device.\n\n"
                       "Exit codes: 0 completed, 1 failed, 2 usage error, 3 rejected, 4 cancelled."));
    parser.addHelpOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral(
            "Files and folders to send; a folder goes with the files beneath it, links inside it are not followed."),
        QStringLiteral("FILE..."));
    QCommandLineOption to(QStringLiteral("to"),
                          QStringLiteral("The device: its name, its fingerprint, or an address (A.B.C.D[:PORT])."),
                          QStringLiteral("DEVICE"));
    QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Seconds to look for a device named by name or fingerprint (default 10)."), QStringLiteral("S"),
        QStringLiteral("10"));
    QCommandLineOption wait(QStringLiteral("wait"),
                            QStringLiteral("When the device is not found or does not answer, wait for it (looking again "
                                           "and again) and send once it is back, for up to --wait-limit."));
    QCommandLineOption waitLimit(QStringLiteral("wait-limit"),
                                 QStringLiteral("Seconds --wait waits at most (default 86400, 24 hours)."),
                                 QStringLiteral("S"), QStringLiteral("86400"));
    QCommandLineOption noRetry(QStringLiteral("no-retry"),
                               QStringLiteral("End at a lost connection instead of trying again with the resume "
                                              "(1, 2, 4 ... 60 s apart, for ten minutes)."));
    QCommandLineOption textOption(
        QStringLiteral("text"),
        QStringLiteral("Send TEXT instead of files (\"-\": what standard input holds, as UTF-8). A device that "
                       "takes no texts, or a text over 64 KiB, gets it as the file \"Text from NAME.txt\"."),
        QStringLiteral("TEXT"));
    parser.addOption(to);
    parser.addOption(timeout);
    parser.addOption(wait);
    parser.addOption(waitLimit);
    parser.addOption(noRetry);
    parser.addOption(textOption);
    if (!parseArguments(parser, args)) co_return kUsage;

    const QStringList files = parser.positionalArguments();
    const bool sendingText = parser.isSet(textOption);
    // Exactly one of files and --text must be given: with both, the test is false != true, with
    // neither true != false, and either way it is refused.
    if ((files.isEmpty() != sendingText) || !parser.isSet(to)) {
        err(QStringLiteral("zuvo-cli send: give FILE... or --text TEXT, and --to DEVICE (see --help)"));
        co_return kUsage;
    }
    const IdentityService &identity = identityLoader();
    // Leaves before the file options are looked at: --wait, --wait-limit and --no-retry play no
    // part in sending a text.
    if (sendingText) co_return co_await sendTextCommand(identity, parser.value(textOption), parser.value(to),
                                                        parser.value(timeout).toInt());

    // Chosen as the window chooses them, so a file goes with the same name and type either way.
    QStringList absolute;
    for (const QString &f : files) absolute << QFileInfo(f).absoluteFilePath();
    SendListing listing = listForSending(chosenPaths(absolute));
    if (!listing.problem.isEmpty()) {
        err(QStringLiteral("zuvo-cli send: ") + displayText(listing.problem, kTextDisplayCap));
        co_return kFailed;
    }
    if (listing.files.empty()) {
        err(QStringLiteral("zuvo-cli send: nothing to send: the folders have no files"));
        co_return kFailed;
    }
    if (listing.skipped > 0) err(QStringLiteral("left out %1 link(s) or special file(s)").arg(listing.skipped));
    // Kept unchanged, as each pass of the loop below starts from this same list.
    const std::vector<OutboundFile> outbound = std::move(listing.files);

    const QString target = parser.value(to);
    const bool waiting = parser.isSet(wait);
    bool limitOk = false;
    const qint64 limitSeconds = parser.value(waitLimit).toLongLong(&limitOk);
    // Checked only with --wait; 604800 is 7 * 86400.
    if (waiting && (!limitOk || limitSeconds < 1 || limitSeconds > 7 * 86400)) {
        err(QStringLiteral("zuvo-cli send: --wait-limit takes 1 to 604800 seconds"));
        co_return kUsage;
    }
    // One clock for the whole file send: the first search, the transfers and the pauses all use up
    // the wait limit.
    QElapsedTimer waited;
    waited.start();
    // Always false without --wait, which switches off the waiting loops and the repeat after an
    // unreachable device.
    const auto waitLeft = [&] { return waiting && waited.elapsed() < limitSeconds * 1000; };
    // A device named by address, or found by name or fingerprint; with --wait, looked for again
    // until it is there.
    std::optional<DiscoveredDevice> device = deviceAtAddress(target);
    const bool byAddress = device.has_value();
    // A coroutine lambda keeps its captures in the closure, not in the coroutine, so the closure
    // must outlive each call; as a named local it does. For an address it only parses the target
    // again.
    const auto find = [&]() -> QCoro::Task<std::optional<DiscoveredDevice>> {
        if (byAddress) co_return deviceAtAddress(target);
        err(QStringLiteral("looking for %1...").arg(displayText(target)));
        co_return co_await findDevice(identity.identity(), target,
                                      std::chrono::seconds(parser.value(timeout).toInt()));
    };
    if (!byAddress) device = co_await find();
    // Each search itself takes up to --timeout seconds. The limit is tested between searches, so
    // the last one may run past it.
    if (!device && waiting) err(QStringLiteral("waiting for %1 to be back...").arg(displayText(target)));
    while (!device && waitLeft()) device = co_await find();
    if (!device) {
        err(QStringLiteral("zuvo-cli send: no device \"%1\" found").arg(displayText(target)));
        co_return kFailed;
    }

    TransferService service(identity, [](QString host) { return resolveLocalHostname(std::move(host)); });
    // Separate from --wait: this governs a connection lost during a transfer, the loop below a
    // device that does not answer.
    service.setRetryDrops(!parser.isSet(noRetry));
    // A device known by its fingerprint must answer with that key; the whole fingerprint when given.
    const bool fullGiven =
        target.size() == 64 && QByteArray::fromHex(target.toLatin1()).toHex() == target.toLower().toLatin1();
    std::shared_ptr<ActiveTransfer> transfer;
    ProgressLine progress;
    InterruptWatcher interrupts;
    bool interrupted = false;
    for (;;) {
        // Worked out anew in each pass, since a search may have replaced the device.
        const QString expected = fullGiven ? target.toLower() : device->fingerprintToCheck();
        transfer = std::make_shared<ActiveTransfer>(TransferTarget{device->name, device->host, device->port, expected},
                                                    outbound);
        // The lambda belongs to a connection of the transfer itself, so it captures a plain
        // pointer; a shared one would keep the transfer alive.
        QObject::connect(transfer.get(), &ActiveTransfer::changed, transfer.get(), [&, t = transfer.get()] {
            if (t->state() == TransferState::retrying && t->retryAtMillis() > 0) {
                // Rounded up to whole seconds: 1500 ms left gives (1500 + 999) / 1000 = 2. A
                // moment already past is shown as 0.
                const qint64 left = (t->retryAtMillis() - QDateTime::currentMSecsSinceEpoch() + 999) / 1000;
                err(QStringLiteral("Connection lost. Trying again in %1 s...").arg(std::max<qint64>(left, 0)));
            }
            // From the first progress report on (the running state itself reports nothing yet).
            if (t->state() != TransferState::running || t->files().empty() || t->currentSize() == 0) return;
            // With 3 files an index of 3 is taken as 2; the empty list has been ruled out just
            // above.
            const auto &file = t->files()[size_t(std::min<int>(t->currentIndex(), int(t->files().size()) - 1))];
            progress.update(file.name, t->bytesSent(), t->bytesTotal());
        });
        // Bound to this transfer, so a replaced one drops its connection and a press is not
        // handled twice. While the loop waits, the previous transfer is still held, so Ctrl-C is
        // noticed then too.
        QObject::connect(&interrupts, &InterruptWatcher::interrupted, transfer.get(), [&, t = transfer.get()](int count) {
            if (count > 1) std::_Exit(130);
            err(QStringLiteral("cancelling (press Ctrl-C again to quit at once)"));
            interrupted = true;
            t->requestCancel();
        });
        // An interrupt during the wait went to the previous transfer, so the new one is asked to
        // cancel before it runs.
        if (interrupted) transfer->requestCancel();

        err(QStringLiteral("sending %1 file(s) to %2 (%3)")
                .arg(QString::number(outbound.size()), displayText(device->name), displayText(device->host)));
        co_await service.runBatch(transfer);
        if (!transfer->wasUnreachable() || !waitLeft() || interrupted) break;
        // Not answering: waits for it to be back.
        err(QStringLiteral("%1 does not answer; waiting for it to be back...").arg(displayText(device->name)));
        std::optional<DiscoveredDevice> again;
        while (!again && waitLeft() && !interrupted) {
            // Parsing an address takes next to no time, so without this pause the passes would
            // follow each other at once.
            if (byAddress) co_await QCoro::sleepFor(std::chrono::seconds(2));
            again = co_await find();
            // An address is tried as it is; a name or fingerprint once it is listed again.
            if (byAddress) break;
        }
        // If the wait ran out with nothing found, the last known device is kept and gets one more
        // pass, after which waitLeft() ends the loop.
        if (again) device = again;
    }
    progress.finish();

    // Mirrors reportEnd(), but states the number of files and their total size; a change to the
    // wording or exit codes of one belongs in the other too.
    switch (transfer->state()) {
    case TransferState::completed:
        out(QStringLiteral("completed: %1 file(s), %2 sent to %3")
                .arg(QString::number(outbound.size()), formatBytes(transfer->bytesTotal(), ByteStyle::terminal),
                     displayText(device->name)));
        if (!transfer->noteText().isEmpty()) err(QStringLiteral("note: ") + transfer->noteText());
        co_return kCompleted;
    case TransferState::rejected:
        out(QStringLiteral("rejected: ") +
            displayText(transfer->reason().value_or(QStringLiteral("rejected")), kTextDisplayCap));
        co_return kRejected;
    case TransferState::cancelled: out(QStringLiteral("cancelled")); co_return kCancelled;
    default:
        // A person's sentence; the technical reason goes to the log.
        out(QStringLiteral("failed: ") + (transfer->failureText().isEmpty()
                                              ? displayText(transfer->errorText(), kTextDisplayCap)
                                              : transfer->failureText()));
        if (!transfer->errorText().isEmpty())
            err(QStringLiteral("[send] ") + displayText(transfer->errorText(), kTextDisplayCap));
        co_return kFailed;
    }
}

} // namespace zuvo::cli
