/*
 * Shared plumbing for the commands: line output, a throttled progress display, signals delivered
 * through the event loop, and argument parsing. Output is flushed after every call, so a reader on
 * a pipe sees it at once. A signal travels from the handler through a socket pair to a notifier,
 * which emits interrupted() outside signal context.
 */
#include "cli/cli_support.h"

#include "app/text/formats.h"
#include "app/text/display_text.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zuvo::cli {

void out(const QString &line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Joins the lines first, so a long list costs one flush; an empty list prints nothing.
void out(const QStringList &lines) {
    QByteArray all;
    for (const QString &line : lines) all += line.toUtf8() + '\n';
    std::fwrite(all.constData(), 1, size_t(all.size()), stdout);
    std::fflush(stdout);
}

void err(const QString &line) {
    std::fputs(line.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

ProgressLine::ProgressLine(FILE *stream) : _stream(stream), _terminal(::isatty(::fileno(stream)) == 1) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::update(const QString &label, qint64 done, qint64 total) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // The first call sets the baseline, so bytes already there do not inflate the rate: starting
    // at 400 and reaching 900 after two seconds gives 250 per second.
    if (_startBytes < 0) {
        _startBytes = done;
        _start = now;
    }
    // A terminal line is redrawn at most 10 times a second; plain lines come once a second,
    // on a new file (at most 10 times a second: a batch of small files would print a line
    // each) and at the end.
    const bool fileChanged = label != _lastLabel && now - _lastPrint >= milliseconds(100);
    const auto every = _terminal ? milliseconds(100) : milliseconds(1000);
    if (!fileChanged && done != total && now - _lastPrint < every) return;
    _lastLabel = label;
    _lastPrint = now;

    const double seconds = duration<double>(now - _start).count();
    // Over the whole run so far: a short transfer gets its real rate, not 0.
    const double rate = seconds > 0 ? double(done - _startBytes) / seconds : 0.0;
    // An empty file counts as complete, which also avoids dividing by zero; otherwise the value is
    // cut down, so 150 of 400 shows 37.
    const int percent = total > 0 ? int(done * 100 / total) : 100;
    const QString text =
        QStringLiteral("%1  %2 / %3  %4%  %5/s")
            .arg(displayText(label), formatBytes(done, ByteStyle::terminal), formatBytes(total, ByteStyle::terminal),
                 QString::number(percent), formatBytes(qint64(rate), ByteStyle::terminal));
    if (_terminal) {
        // Returns to the line start and clears it, so a shorter text leaves no remains; without a
        // newline, finish() has to end it.
        std::fprintf(_stream, "\r\033[K%s", text.toUtf8().constData());
        std::fflush(_stream);
        _live = true;
        return;
    }
    std::fprintf(_stream, "%s\n", text.toUtf8().constData());
    std::fflush(_stream);
}

// Harmless to call twice, as the destructor does after an explicit call.
void ProgressLine::finish() {
    if (_live) {
        std::fputc('\n', _stream);
        std::fflush(_stream);
        _live = false;
    }
}

namespace {
// Global because a signal handler gets no context pointer; -1 means not set up yet.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    // write() is among the few calls permitted in a signal handler, and the non-blocking socket
    // keeps it from hanging when full.
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}
} // namespace

InterruptWatcher::InterruptWatcher(QObject *parent) : QObject(parent) {
    // Handlers and sockets are set up once per process; later watchers reuse them.
    if (signalPipe[0] < 0) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe);
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buf[16];
        // Drains the socket; being non-blocking, it ends the loop once empty instead of stalling
        // the event loop.
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
            ++_count;
            emit interrupted(_count);
        }
    });
}

bool stdinIsTerminal() { return ::isatty(0) == 1; }

bool parseArguments(QCommandLineParser &parser, const QStringList &args) {
    if (!parser.parse(args)) {
        err(QStringLiteral("zuvo-cli ") + displayText(args.value(0)) + QStringLiteral(": ") +
            displayText(parser.errorText()) + QStringLiteral(" (see --help)"));
        return false;
    }
    // showHelp() exits the process, so the return below is reached only without --help.
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(kCompleted);
    return true;
}

} // namespace zuvo::cli
