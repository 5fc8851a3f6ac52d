// One large file received through the desktop app (the offer accepted through its dialog, the
// incoming screen following it) beside the same file received by the bare receiver service, as
// zuvo-cli receive does; the sender is a zuvo-cli process. Runs alternate, receiver first.
// Then a trusted device's batch of one small file per folder chain (--tops chains --depth
// folders deep) cut before its last file: the longest event-loop step from the cut until the
// batch has ended, its folders cleaned up (target 50 ms).
//   app_receive_bench [--cli ZUVO_CLI] [--bytes N] [--runs N] [--tops N] [--depth N]
// Without --cli only the cut batch runs. Run it inside a network namespace with only loopback
// (bench/window_bench.sh does).
#include "app/screens/incoming_request_dialog.h"
#include "app/theme/zuvo_theme.h"
#include "app/zuvo_app.h"
#include "bench_common.h"
#include "protocol/batch.h"
#include "protocol/channel.h"
#include "protocol/manifest.h"
#include "cut_batch.h"
#include "step_meter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace zuvo;

namespace {

struct Run {
    double seconds = 0;
    bool ok = false;
};

// Runs this thread's event loop until done() holds, so done() must depend on something that loop
// drives. Past the limit the whole process exits with 1, so callers have no timeout result to
// handle.
void waitUntil(const std::function<bool()> &done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) {
            std::fprintf(stderr, "app_receive_bench: a run took longer than %d ms\n", limitMs);
            std::exit(1);
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

// The caller owns the returned process. It has only been asked to start: a program that cannot be
// started shows up later, when the caller's wait runs out.
QProcess *startSender(const QString &cli, const QString &home, const QString &file, quint16 port) {
    auto *p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A home of its own keeps the sender's data and settings apart from those of the receiver in
    // this process.
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start(cli, {"send", file, "--to", QStringLiteral("127.0.0.1:%1").arg(port)});
    return p;
}

// Accepted -> done, through the bare receiver service.
Run receiveWithService(const IdentityService &identity, const QString &downloads, const QString &cli,
                       const QString &senderHome, const QString &file, quint16 port) {
    RoutingEngine routing;
    ReceiverService receiver(identity, routing, port, downloads);
    receiver.start();
    QElapsedTimer clock;
    std::shared_ptr<IncomingTransfer> transfer;
    // Both handlers are connected before the sender starts, so the offer cannot slip by. The clock
    // starts ahead of accept(), which puts the accepting itself inside the measured time.
    QObject::connect(&receiver, &ReceiverService::incomingRequest, &receiver, [&](std::shared_ptr<IncomingRequest> r) {
        clock.start();
        r->accept();
    });
    QObject::connect(&receiver, &ReceiverService::incomingTransfer, &receiver,
                     [&](std::shared_ptr<IncomingTransfer> t) { transfer = t; });
    std::unique_ptr<QProcess> sender(startSender(cli, senderHome, file, port));
    waitUntil([&] { return transfer && transfer->done(); }, 600'000);
    // The clock is read before the wait below, so the sender's exit is not part of the time.
    Run run{clock.nsecsElapsed() / 1e9, !transfer->error()};
    sender->waitForFinished(30'000);
    return run;
}

// Accepted -> done, through the app: its dialog's "Accept" is clicked as soon as it shows; or,
// with the window closed, the offer is accepted as its notification's "Accept" does it.
Run receiveWithApp(SettingsService &settings, IdentityService &identity, const QString &downloads, const QString &cli,
                   const QString &senderHome, const QString &file, quint16 port, bool windowClosed = false) {
    AppEnvironment env;
    env.receiverPort = port;
    env.downloadsDir = downloads;
    // A scan that finds nobody stands in for the real one, so that looking for devices does not
    // disturb the timing.
    env.scan = [](const LocalIdentity &, OneShot<>) -> QCoro::Task<std::vector<ProbedPeer>> { co_return {}; };
    env.notifications = false;
    env.statusIcon = false;
    ZuvoApp app(settings, identity, std::move(env));
    QElapsedTimer clock;
    if (windowClosed) {
        QObject::connect(&app.receiver(), &ReceiverService::incomingRequest, &app,
                         [&](std::shared_ptr<IncomingRequest> r) {
                             clock.start();
                             // Accepting on a later turn of the event loop lets the other handlers
                             // of incomingRequest finish first; r is captured by value so that the
                             // request lives until then.
                             QTimer::singleShot(0, &app, [r] { r->accept(); });
                         });
    } else {
        app.show();
    }
    std::shared_ptr<IncomingTransfer> transfer;
    QObject::connect(&app.receiver(), &ReceiverService::incomingTransfer, &app,
                     [&](std::shared_ptr<IncomingTransfer> t) { transfer = t; });
    QObject::connect(&app.navigator(), &Navigator::changed, &app, [&] {
        for (QDialog *d : app.navigator().dialogs()) {
            // The navigator may signal again while the dialog is still up. A clock that is already
            // running marks the offer as accepted, so the button is clicked once.
            if (auto *accept = d->findChild<QAbstractButton *>("accept"); accept && !clock.isValid()) {
                clock.start();
                // Deferred so that the click does not change the navigator's dialogs while this
                // handler walks them. With the button as context, the call is dropped if the
                // button is gone by then.
                QTimer::singleShot(0, accept, &QAbstractButton::click);
            }
        }
    });
    std::unique_ptr<QProcess> sender(startSender(cli, senderHome, file, port));
    waitUntil([&] { return transfer && transfer->done(); }, 600'000);
    Run run{clock.nsecsElapsed() / 1e9, !transfer->error()};
    sender->waitForFinished(30'000);
    return run;
}

using test::CutBatch;
using test::sendCut;
using test::StepMeter;

// The timer lives in the coroutine frame, so it stays valid while the coroutine is suspended on
// it.
QCoro::Task<void> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Polls, so a change is noticed about 5 ms late at worst, or later if the event loop is busy. The
// predicate is taken by value so that the coroutine frame owns it across suspensions.
QCoro::Task<void> until(std::function<bool()> done) {
    while (!done()) co_await pause(5);
}

// receiving and ending are the longest single steps of the event loop, while endSeconds is the
// whole span from the cut to the end. A long span made of short steps still leaves the app
// responsive.
struct CutRun {
    qint64 receiving = 0; // longest step from the offer to the cut, ms
    qint64 ending = 0; // from the cut to the batch's end
    double endSeconds = 0;
    int saved = 0;
};

// The cut batch into the app, its sender trusted (accepted without asking).
CutRun receiveCut(SettingsService &settings, IdentityService &identity, const LocalIdentity &sender,
                  const QString &downloads, const CutBatch &batch, quint16 port) {
    // Has to come before the offer: nothing in this function accepts a request, so an offer that
    // waits for an answer would hold the run until runToEnd's time limit.
    settings.trust(sender.publicKey(), QStringLiteral("Camera"));
    AppEnvironment env;
    env.receiverPort = port;
    env.downloadsDir = downloads;
    env.scan = [](const LocalIdentity &, OneShot<>) -> QCoro::Task<std::vector<ProbedPeer>> { co_return {}; };
    env.notifications = false;
    env.statusIcon = false;
    ZuvoApp app(settings, identity, std::move(env));
    app.show();
    std::shared_ptr<IncomingTransfer> transfer;
    QObject::connect(&app.receiver(), &ReceiverService::incomingTransfer, &app,
                     [&](std::shared_ptr<IncomingTransfer> t) { transfer = t; });
    // Index of the file that the cut comes before: with 7'500 files it is 7'499.
    const int last = int(batch.files.size()) - 1;
    CutRun run;
    // runToEnd returns after the task has ended, so the lambda and the locals it captures by
    // reference outlive the coroutine.
    bench::runToEnd([&]() -> QCoro::Task<void> {
        // Read at the cut, where a second meter takes over, so that a long step during arrival
        // does not count towards the ending.
        StepMeter receiving;
        bool cut = false;
        // A QCoro task starts running at once, so the sending goes on alongside the code below
        // until it is awaited at the end. The predicate tells it when the receiver has reached the
        // last file.
        QCoro::Task<void> sending = sendCut(
            port, sender, batch, [&] { return transfer && transfer->currentIndex() == last; }, cut);
        co_await until([&] { return cut; });
        run.receiving = receiving.longestMs();
        StepMeter ending;
        QElapsedTimer clock;
        clock.start();
        // done() alone does not count as the end: the receiver must also have no connection left.
        co_await until([&] { return transfer->done() && app.receiver().connectionCount() == 0; });
        run.endSeconds = clock.nsecsElapsed() / 1e9;
        co_await pause(20); // the meter's next beats, after the last step
        run.ending = ending.longestMs();
        // Keeps the sending coroutine alive to its end and passes on an exception it threw.
        co_await std::move(sending);
    }());
    run.saved = int(transfer->savedPaths().size());
    return run;
}

// The large file, received each way in turn; false when a run failed.
bool receiveLargeFile(SettingsService &settings, IdentityService &identity, const QTemporaryDir &home,
                      const QString &cli, qint64 bytes, int runs) {
    const QString file = home.filePath("big.bin");
    {
        // The inner scope closes the file, and so writes out its buffer, before a sender opens it.
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // The low byte of i * 131 alone repeats after 256 positions; mixing in i >> 7 breaks that
        // up: i = 0 gives 0, i = 256 gives 2.
        for (int i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 7));
        // The last write is cut to what is left: 1.5 MiB is written as 1'048'576 and then 524'288
        // bytes, after which left is negative and the loop ends.
        for (qint64 left = bytes; left > 0; left -= block.size())
            f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    const QString senderHome = home.filePath("sender");
    QDir().mkpath(senderHome);

    std::vector<double> service, app, closed;
    for (int r = 0; r < runs; ++r) {
        const QString downloads = home.filePath(QStringLiteral("Downloads%1").arg(r));
        // Two ports a round: 53317 and 53318, then 53319 and 53320. Both app runs use the second
        // one, as the first app is destroyed before the next is built.
        const quint16 port = quint16(53317 + 2 * r);
        Run a = receiveWithService(identity, downloads + "a", cli, senderHome, file, port);
        // Removing the copy before the next run keeps the disk use to the source and one copy.
        QDir(downloads + "a").removeRecursively();
        Run b = receiveWithApp(settings, identity, downloads + "b", cli, senderHome, file, quint16(port + 1));
        QDir(downloads + "b").removeRecursively();
        Run c = receiveWithApp(settings, identity, downloads + "c", cli, senderHome, file, quint16(port + 1), true);
        QDir(downloads + "c").removeRecursively();
        if (!a.ok || !b.ok || !c.ok) {
            std::fprintf(stderr, "app_receive_bench: run %d failed\n", r + 1);
            return false;
        }
        service.push_back(a.seconds);
        app.push_back(b.seconds);
        closed.push_back(c.seconds);
        std::printf(
            "run %d: receiver service %.2f s (%.0f MB/s), app %.2f s (%.0f MB/s), app with its window closed %.2f s "
            "(%.0f MB/s)\n",
            r + 1, a.seconds, bytes / 1e6 / a.seconds, b.seconds, bytes / 1e6 / b.seconds, c.seconds,
            bytes / 1e6 / c.seconds);
        std::fflush(stdout);
    }
    // The bytes are the same both ways, so the throughput ratio is the inverse of the time ratio:
    // 2.0 s for the service and 2.5 s for the app give 0.8.
    const double ratio = bench::median(service) / bench::median(app);
    std::printf(
        "median: receiver service %.2f s, app %.2f s; app throughput = %.3fx the bare receiver (target >= 0.95)\n",
        bench::median(service), bench::median(app), ratio);
    std::printf("accepted with the window closed (as from its notification) = %.3fx accepted in the window\n",
                bench::median(app) / bench::median(closed));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Declared first so that it is destroyed last, after the application and the objects that keep
    // files in it.
    QTemporaryDir home;
    bench::useTemporaryHome(home.path());
    QApplication qapp(argc, argv);
    ZuvoTheme::light().apply(qapp);

    QString cli;
    qint64 bytes = qint64(1) << 30;
    int runs = 3, tops = 7'500, depth = 10;
    const QStringList args = qapp.arguments();
    // Arguments are read in pairs of name and value; an unknown name is skipped with its value,
    // and a name left at the end without a value is not read.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--cli")
            cli = args[i + 1];
        else if (args[i] == "--bytes")
            bytes = args[i + 1].toLongLong();
        else if (args[i] == "--runs")
            runs = args[i + 1].toInt();
        else if (args[i] == "--tops")
            tops = args[i + 1].toInt();
        else if (args[i] == "--depth")
            depth = args[i + 1].toInt();
    }
    // A count that does not parse becomes 0 and is refused here. With one chain the only file
    // would also be the last, leaving none before the cut. The product is widened first so that
    // large arguments do not overflow int; the defaults give 75'000 folders.
    if (runs < 1 || tops < 2 || depth < 1 || qint64(tops) * depth > kMaxOfferFolders || tops > kMaxOfferTopFolders) {
        std::fprintf(stderr,
                     "usage: app_receive_bench [--cli ZUVO_CLI] [--bytes N] [--runs N] [--tops N] [--depth N]\n"
                     "  (tops * depth <= %d, tops <= %d)\n",
                     kMaxOfferFolders, kMaxOfferTopFolders);
        return 2;
    }

    QSettings store(home.filePath("prefs.ini"), QSettings::IniFormat);
    SettingsService settings(&store);
    settings.setOnboardingSeen();
    IdentityService identity = IdentityService::initializeIn(home.filePath("receiver"), "Bench receiver");
    if (!cli.isEmpty() && !receiveLargeFile(settings, identity, home, cli, bytes, runs)) return 1;

    // The cut batch is sent under an identity of its own, whose public key receiveCut marks as
    // trusted.
    const IdentityService camera = IdentityService::initializeIn(home.filePath("camera"), "Camera");
    const CutBatch batch = test::cutBatch(tops, depth, 1000);
    std::vector<double> receiving, ending, seconds;
    for (int r = 0; r < runs; ++r) {
        const QString downloads = home.filePath(QStringLiteral("Cut%1").arg(r));
        const CutRun run = receiveCut(settings, identity, camera.identity(), downloads, batch, quint16(53417 + r));
        QDir(downloads).removeRecursively();
        receiving.push_back(double(run.receiving));
        ending.push_back(double(run.ending));
        seconds.push_back(run.endSeconds);
        std::printf("cut batch run %d: %d folders made, %d files saved; longest event-loop step %lld ms while it ended "
                    "(%.2f s from the cut to its end), %lld ms while it arrived\n",
                    r + 1, tops * depth, run.saved, (long long)run.ending, run.endSeconds, (long long)run.receiving);
        std::fflush(stdout);
    }
    // runs is at least 1 here, so ending is not empty and max_element has a value to point to.
    std::printf("cut batch of %d folders: longest event-loop step while it ended, median %.0f ms, at most %.0f ms "
                "(target <= 50 ms); %.2f s to its end; while it arrived, median %.0f ms\n",
                tops * depth, bench::median(ending), *std::max_element(ending.begin(), ending.end()),
                bench::median(seconds), bench::median(receiving));
    return 0;
}
