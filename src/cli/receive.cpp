/*
 * Receives files and texts from other devices. Each offer is printed, then accepted at once when
 * an option covers it, put to the person on a terminal, or rejected. An accepted one shows up as a
 * transfer, which is kept in a list and followed by its change signal until it is done and its
 * result is printed. The command itself just sleeps on one OneShot, which a rejection or an ended
 * batch under --once, or an interrupt, completes with the exit code. The handlers hold references
 * to the command's local state, so they are valid only while it runs.
 */
#include "app/services/discovery_service.h"
#include "app/services/receiver_service.h"
#include "app/services/routing_rules.h"
#include "app/text/formats.h"
#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/receive.h"
#include "app/text/display_text.h"

#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <unistd.h>

namespace zuvo::cli {

namespace {

// A transfer with no outcome yet counts as failed.
int exitCodeFor(const IncomingTransfer &t) {
    switch (t.outcome().value_or(TransferOutcome::failed)) {
    case TransferOutcome::completed: return kCompleted;
    case TransferOutcome::cancelledByUs:
    case TransferOutcome::cancelledByPeer: return kCancelled;
    default: return kFailed;
    }
}

// Asks y/n on the terminal, one offer at a time.
class Prompter : public QObject {
public:
    // Told each answer once it is given.
    using Answered = std::function<void(bool accepted)>;

    // A new QSocketNotifier is enabled, so it is switched off here: standard input is left alone
    // until there is a question to answer.
    Prompter(QObject *parent, Answered answered)
        : QObject(parent), _notifier(0, QSocketNotifier::Read, this), _answered(std::move(answered)) {
        _notifier.setEnabled(false);
        connect(&_notifier, &QSocketNotifier::activated, this, [this] { _readAnswer(); });
    }
    // Prints the question only for a request that finds the queue empty; later ones wait behind it
    // and are shown by _readAnswer() as it works through them.
    void ask(std::shared_ptr<IncomingRequest> request) {
        _queue.push_back(std::move(request));
        if (_queue.size() == 1) _prompt();
    }

private:
    void _prompt() {
        std::fputs(acceptPrompt(*_queue.front()).toUtf8().constData(), stderr);
        std::fflush(stderr);
        _notifier.setEnabled(true);
    }
    // Reads one line as the answer to the request at the front of the queue. "Y" or " yes "
    // accept; any other text, an empty line included, rejects, as does the end of input with
    // nothing typed.
    void _readAnswer() {
        char c;
        // One byte at a time, straight from the descriptor, so nothing past the line break is
        // taken: a second line typed ahead stays there for the next question.
        while (::read(0, &c, 1) == 1) {
            if (c == '\n') break;
            _line.append(c);
        }
        if (_queue.empty()) return;
        const QString answer = QString::fromLocal8Bit(_line).trimmed().toLower();
        _line.clear();
        // This copy keeps the request alive once it has left the queue.
        auto request = _queue.front();
        _queue.pop_front();
        const bool accepted = answer == QLatin1String("y") || answer == QLatin1String("yes");
        if (accepted) {
            out(QStringLiteral("accepted"));
            request->accept();
        } else {
            out(QStringLiteral("rejected"));
            request->reject();
        }
        // The members are used again after this call, so the callback must not destroy the
        // prompter.
        _answered(accepted);
        if (_queue.empty()) {
            _notifier.setEnabled(false);
        } else {
            _prompt();
        }
    }

    QSocketNotifier _notifier;
    Answered _answered;
    std::deque<std::shared_ptr<IncomingRequest>> _queue;
    QByteArray _line;
};

// Name and fingerprint both come with the request and go through displayText; a manifest without a
// name shows kUnknownSender.
QString senderOf(const IncomingRequest &request) {
    const QString name =
        request.manifest().senderName().value_or(QString::fromLatin1(IncomingTransfer::kUnknownSender));
    return displayText(name) + QStringLiteral(" (") + displayText(request.fingerprint()) + QLatin1Char(')');
}

// The range check comes first because isxdigit() is defined only for unsigned char values and EOF.
// An empty string passes, so callers test the length too.
bool isHexDigits(const QString &value) {
    return std::all_of(value.begin(), value.end(),
                       [](QChar c) { return c.unicode() < 0x80 && std::isxdigit(c.unicode()); });
}

} // namespace

// Speaks of a text only when no file comes with it; an offer of both is described by its files.
// arg() with several strings fills the markers in one pass, so a "%2" in a sender's name is not
// taken for a marker.
QString offerLine(const IncomingRequest &request) {
    if (request.text() && request.fileCount() == 0)
        return QStringLiteral("offer from %1: a text of %2 character(s)")
            .arg(senderOf(request), QString::number(request.text()->size()));
    return QStringLiteral("offer from %1: %2 file(s), %3, first %4")
        .arg(senderOf(request), QString::number(request.fileCount()),
             formatBytes(request.totalSize(), ByteStyle::terminal), displayText(request.firstFileName()));
}

QString acceptPrompt(const IncomingRequest &request) {
    if (request.text() && request.fileCount() == 0)
        return QStringLiteral("Accept a text from %1? [y/N] ").arg(senderOf(request));
    return QStringLiteral("Accept %1 file(s), %2, from %3? [y/N] ")
        .arg(QString::number(request.fileCount()), formatBytes(request.totalSize(), ByteStyle::terminal),
             senderOf(request));
}

// Tells the short fingerprint apart from other wrong values: 8 hex digits get a message of their
// own, while 7, or 64 characters with a "g" among them, get the general one.
QString acceptFromProblem(const QString &value) {
    if (value.size() == 64 && isHexDigits(value)) return {};
    const QString why = QStringLiteral("--accept-from takes the full fingerprint, 64 hexadecimal digits");
    const QString how = QStringLiteral("; run \"zuvo-cli id\" on the sending device to print it");
    if (value.size() == 8 && isHexDigits(value))
        return why + QStringLiteral(": \"") + value +
               QStringLiteral("\" is the short 8-digit fingerprint, which another device can forge") + how;
    return why + QStringLiteral(": \"") + displayText(value) + QStringLiteral("\" is not one") + how;
}

// Sets up the receiver and its handlers first, then listens, then announces, and waits for an exit
// code.
QCoro::Task<int> receiveCommand(IdentityLoader identityLoader, QStringList args) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Listen for offers from nearby devices and save accepted files in Downloads/Zuvo.\n"
                       "On a terminal each offer is asked about; otherwise offers are rejected unless an\n"
                       "--accept option covers them.\n\n"
                       "Exit codes with --once: 0 completed, 1 failed, 3 rejected, 4 cancelled."));
    parser.addHelpOption();
    QCommandLineOption acceptFrom(
        QStringLiteral("accept-from"),
        QStringLiteral("Accept offers without asking from the device with this full fingerprint "
                       "(64 hexadecimal digits, as \"zuvo-cli id\" prints it there; repeatable)."),
        QStringLiteral("FINGERPRINT"));
    QCommandLineOption acceptAll(QStringLiteral("accept-all"), QStringLiteral("Accept every offer without asking."));
    QCommandLineOption once(QStringLiteral("once"),
                            QStringLiteral("Exit after the first offer's batch ends, with its exit code."));
    QCommandLineOption quiet(QStringLiteral("no-announce"),
                             QStringLiteral("Do not announce this device on the network."));
    QCommandLineOption port(QStringLiteral("port"), QStringLiteral("TCP port to listen on (default 53317)."),
                            QStringLiteral("PORT"), QString::number(ReceiverService::kPort));
    QCommandLineOption withoutText(QStringLiteral("without-text"),
                                   QStringLiteral("Answer as a device that takes no texts: a text sent here "
                                                  "arrives as the file \"Text from NAME.txt\"."));
    parser.addOptions({acceptFrom, acceptAll, once, port, quiet, withoutText});
    if (!parseArguments(parser, args)) co_return kUsage;
    QStringList trusted;
    for (const QString &fp : parser.values(acceptFrom)) {
        const QString problem = acceptFromProblem(fp);
        if (!problem.isEmpty()) {
            err(QStringLiteral("zuvo-cli receive: ") + problem);
            co_return kUsage;
        }
        // contains() below compares case-sensitively, so an entry typed in capitals is brought to
        // lower case.
        trusted << fp.toLower();
    }

    const IdentityService &identity = identityLoader();
    RoutingEngine routing;
    ReceiverService receiver(identity, routing, quint16(parser.value(port).toUInt()));
    // Decided as each offer arrives, so that a burst of them never waits for the loop to answer.
    const auto acceptsUnasked = [&](const IncomingRequest &request) {
        // The full fingerprint is worked out from the request's public key, not taken from the
        // fingerprint shown in the offer line. The receiver and the handler below use this same
        // test, so they agree on each offer.
        return parser.isSet(acceptAll) || trusted.contains(fullFingerprint(request.publicKey()));
    };
    receiver.setAcceptWithoutAsking(acceptsUnasked);
    receiver.setUnderstandsText(!parser.isSet(withoutText));
    // What arrives is followed from the first connection on: an offer may come at once, while
    // the announcement below is still being made.
    OneShot<int> finished;
    bool quitting = false;
    // Holds the transfers still under way; onChange itself has only a plain pointer to its
    // transfer.
    std::vector<std::shared_ptr<IncomingTransfer>> active;
    Prompter prompter(&receiver, [&](bool accepted) {
        // From the loop, not from inside the prompter, which ending the command destroys.
        if (!accepted && parser.isSet(once)) QTimer::singleShot(0, &receiver, [&] { finished.complete(kRejected); });
    });
    const bool terminal = stdinIsTerminal();

    QObject::connect(&receiver, &ReceiverService::incomingRequest, &receiver,
                     [&](std::shared_ptr<IncomingRequest> request) {
                         out(offerLine(*request));
                         if (acceptsUnasked(*request)) {
                             out(QStringLiteral("accepted"));
                             request->accept();
                         } else if (terminal) {
                             prompter.ask(request);
                         } else {
                             out(QStringLiteral("rejected"));
                             request->reject();
                             // With --once a rejection ends the command; otherwise it listens on.
                             if (parser.isSet(once)) finished.complete(kRejected);
                         }
                     });
    auto progress = std::make_shared<ProgressLine>();
    QObject::connect(
        &receiver, &ReceiverService::incomingTransfer, &receiver, [&](std::shared_ptr<IncomingTransfer> transfer) {
            active.push_back(transfer);
            // Captures a plain pointer: the lambda is stored in a connection of the transfer
            // itself, and a shared one there would keep the transfer alive by itself. The transfer
            // parameter must not be used inside, as it is gone when this handler has returned.
            const auto onChange = [&, t = transfer.get()] {
                if (!t->done()) {
                    // The index is held to the last file: with 3 files an index of 3 becomes 2. A
                    // batch with no files gets an empty name.
                    const auto &files = t->manifest().files();
                    const QString name =
                        files.empty() ? QString()
                                      : files[size_t(std::min<int>(t->currentIndex(), int(files.size()) - 1))].name();
                    progress->update(name, t->bytesReceived(), t->bytesTotal());
                    return;
                }
                progress->finish();
                QStringList lines;
                for (const QString &path : t->savedPaths())
                    lines.append(QStringLiteral("saved ") + displayText(path, kTextDisplayCap));
                // A person's sentence; the receiver logs the technical reason.
                const bool completed = t->outcome() == TransferOutcome::completed;
                // The text as it came, escaped for the terminal: only its line feeds break lines.
                if (completed && t->text()) {
                    lines.append(QStringLiteral("text from %1:").arg(displayText(t->senderName())));
                    lines.append(displayLines(*t->text()));
                }
                lines.append(QStringLiteral("done: ") + (completed ? QStringLiteral("completed") : t->message()));
                out(lines);
                std::erase_if(active, [t](const auto &a) { return a.get() == t; });
                // Under --once the first batch to end gives the exit code; after an interrupt the
                // last one does. Otherwise the command goes on listening.
                if (parser.isSet(once) || (quitting && active.empty())) finished.complete(exitCodeFor(*t));
            };
            QObject::connect(transfer.get(), &IncomingTransfer::changed, &receiver, onChange);
            // A batch of no files (a text) may have ended before it was handed here.
            if (transfer->done()) onChange();
        });

    receiver.start();
    if (!receiver.isListening()) {
        err(QStringLiteral("zuvo-cli receive: cannot listen on port %1").arg(displayText(parser.value(port))));
        co_return kFailed;
    }
    // Announced like the app, so that others find this device by name.
    DiscoveryService discovery(identity.identity());
    discovery.setFeatures(receiver.features());
    if (!parser.isSet(quiet)) co_await discovery.start();
    out(QStringLiteral("listening as %1 (%2) on port %3, saving in %4")
            .arg(displayText(identity.identity().deviceName()), identity.identity().fingerprint(),
                 QString::number(receiver.port()), displayText(receiver.receiveRoot(), kTextDisplayCap)));

    InterruptWatcher interrupts;
    // The first interrupt ends an idle command at once with kCompleted; with batches under way it
    // asks them to cancel and leaves the exit to onChange. A second one quits through _Exit(),
    // which runs no destructors.
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &receiver, [&](int count) {
        if (count > 1) std::_Exit(130);
        if (active.empty()) {
            finished.complete(kCompleted);
            return;
        }
        err(QStringLiteral("cancelling (press Ctrl-C again to quit at once)"));
        quitting = true;
        for (const auto &t : active) t->requestCancel();
    });

    const int code = co_await finished;
    receiver.dispose();
    co_await discovery.stop();
    co_return code;
}

} // namespace zuvo::cli
