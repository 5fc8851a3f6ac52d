// One large file received through the desktop app (the offer accepted through its dialog, the
// incoming screen following it) beside the same file received by the bare receiver service, as
// zuvo-cli receive does; the sender is a zuvo-cli process. Runs alternate, receiver first.
//   app_receive_bench --cli ZUVO_CLI [--bytes N] [--runs N]
// Run it inside a network namespace with only loopback (bench/window_bench.sh does).
#include "app/screens/incoming_request_dialog.h"
#include "app/theme/zuvo_theme.h"
#include "app/zuvo_app.h"
#include "bench_common.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace zuvo;

namespace {

// One measured transfer, from acceptance until it is done. It counts as ok only if the transfer
// ended without an error.
struct Run {
    double seconds = 0;
    bool ok = false;
};

// Keeps handling events on this thread and tests the condition between rounds, so the signal
// handlers can make it true. A timeout ends the whole program, so on return the condition held.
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

// The caller owns the returned process. Starting is asynchronous, so it may not be running yet
// when this returns.
QProcess *startSender(const QString &cli, const QString &home, const QString &file, quint16 port) {
    auto *p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This process already points these variables at the receiver's temporary home, and a child
    // would inherit them. Replacing them gives the sender folders of its own.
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
    // Locals are destroyed in reverse order, so the receiver goes away before the routing engine
    // it was built with.
    RoutingEngine routing;
    ReceiverService receiver(identity, routing, port, downloads);
    receiver.start();
    QElapsedTimer clock;
    std::shared_ptr<IncomingTransfer> transfer;
    QObject::connect(&receiver, &ReceiverService::incomingRequest, &receiver, [&](std::shared_ptr<IncomingRequest> r) {
        // The clock starts at the offer, just before it is accepted. Starting the sender process
        // and connecting are therefore not measured.
        clock.start();
        r->accept();
    });
    QObject::connect(&receiver, &ReceiverService::incomingTransfer, &receiver,
                     [&](std::shared_ptr<IncomingTransfer> t) { transfer = t; });
    std::unique_ptr<QProcess> sender(startSender(cli, senderHome, file, port));
    // The transfer pointer stays null until the signal delivers it, so it is tested first. The
    // limit is ten minutes.
    waitUntil([&] { return transfer && transfer->done(); }, 600'000);
    Run run{clock.nsecsElapsed() / 1e9, !transfer->error()};
    // Destroying a QProcess that still runs kills it, so the sender gets up to 30 seconds to
    // finish by itself. This wait comes after the time was taken.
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
    // Replaces the peer scan with one that finds nothing, so no discovery work runs beside the
    // transfer. The co_return is what makes the lambda a coroutine.
    env.scan = [](const LocalIdentity &, OneShot<>) -> QCoro::Task<std::vector<ProbedPeer>> { co_return {}; };
    env.notifications = false;
    env.statusIcon = false;
    ZuvoApp app(settings, identity, std::move(env));
    QElapsedTimer clock;
    if (windowClosed) {
        // The window is never shown on this path. The zero timer postpones the acceptance until
        // the signal's other handlers have returned, and the captured shared pointer keeps the
        // request alive until then.
        QObject::connect(&app.receiver(), &ReceiverService::incomingRequest, &app, [&](std::shared_ptr<IncomingRequest> r) {
            clock.start();
            QTimer::singleShot(0, &app, [r] { r->accept(); });
        });
    } else {
        app.show();
    }
    std::shared_ptr<IncomingTransfer> transfer;
    QObject::connect(&app.receiver(), &ReceiverService::incomingTransfer, &app,
                     [&](std::shared_ptr<IncomingTransfer> t) { transfer = t; });
    // The navigator can report several changes during one transfer. An unstarted clock is invalid,
    // so its state doubles as the guard that lets this handler click only once.
    QObject::connect(&app.navigator(), &Navigator::changed, &app, [&] {
        for (QDialog *d : app.navigator().dialogs()) {
            if (auto *accept = d->findChild<QAbstractButton *>("accept"); accept && !clock.isValid()) {
                clock.start();
                // The click is posted to the event loop, so the dialog is not acted on while the
                // navigator is still emitting. With the button as context, the call is dropped if
                // the button is destroyed first.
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

} // namespace

int main(int argc, char **argv) {
    QTemporaryDir home;
    // Must come before QApplication, which picks its platform plugin from the environment when it
    // is constructed.
    bench::useTemporaryHome(home.path());
    QApplication qapp(argc, argv);
    ZuvoTheme::light().apply(qapp);

    QString cli;
    qint64 bytes = qint64(1) << 30;
    int runs = 3;
    const QStringList args = qapp.arguments();
    // Options are read in pairs. A last option without a value ends the loop unread, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--cli") cli = args[i + 1];
        else if (args[i] == "--bytes") bytes = args[i + 1].toLongLong();
        else if (args[i] == "--runs") runs = args[i + 1].toInt();
    }
    if (cli.isEmpty()) {
        std::fprintf(stderr, "usage: app_receive_bench --cli ZUVO_CLI [--bytes N] [--runs N]\n");
        return 2;
    }

    const QString file = home.filePath("big.bin");
    {
        // The inner scope closes the file, and so flushes it, before a sender process reads it.
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        // The shifted term keeps the pattern from repeating every 256 bytes; it repeats after
        // 32'768 instead. For i = 128 the value is 16768 ^ 1 = 16769, whose low byte is 0x81.
        for (int i = 0; i < block.size(); ++i) block[i] = char((i * 131) ^ (i >> 7));
        // The last write is cut to what is left: 1.5 MiB becomes 1 MiB and then 512 KiB. The
        // remainder then goes negative, which ends the loop.
        for (qint64 left = bytes; left > 0; left -= block.size()) f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    QSettings store(home.filePath("prefs.ini"), QSettings::IniFormat);
    SettingsService settings(&store);
    settings.setOnboardingSeen();
    IdentityService identity = IdentityService::initializeIn(home.filePath("receiver"), "Bench receiver");
    const QString senderHome = home.filePath("sender");
    QDir().mkpath(senderHome);

    std::vector<double> service, app, closed;
    for (int r = 0; r < runs; ++r) {
        const QString downloads = home.filePath(QStringLiteral("Downloads%1").arg(r));
        // Run 0 uses 53317 for the service and 53318 for the app, run 1 uses 53319 and 53320. Both
        // app runs share a port, which works because the first app is destroyed before the second
        // is built.
        const quint16 port = quint16(53317 + 2 * r);
        Run a = receiveWithService(identity, downloads + "a", cli, senderHome, file, port);
        // Each received copy is deleted before the next transfer, so the disk holds at most one
        // beside the source file.
        QDir(downloads + "a").removeRecursively();
        Run b = receiveWithApp(settings, identity, downloads + "b", cli, senderHome, file, quint16(port + 1));
        QDir(downloads + "b").removeRecursively();
        Run c = receiveWithApp(settings, identity, downloads + "c", cli, senderHome, file, quint16(port + 1), true);
        QDir(downloads + "c").removeRecursively();
        if (!a.ok || !b.ok || !c.ok) {
            std::fprintf(stderr, "app_receive_bench: run %d failed\n", r + 1);
            return 1;
        }
        service.push_back(a.seconds);
        app.push_back(b.seconds);
        closed.push_back(c.seconds);
        // MB means a million bytes here: 1 GiB received in 2 s prints as 537 MB/s.
        std::printf("run %d: receiver service %.2f s (%.0f MB/s), app %.2f s (%.0f MB/s), app with its window closed %.2f s "
                    "(%.0f MB/s)\n",
                    r + 1, a.seconds, bytes / 1e6 / a.seconds, b.seconds, bytes / 1e6 / b.seconds, c.seconds,
                    bytes / 1e6 / c.seconds);
        std::fflush(stdout);
    }
    // All runs move the same number of bytes, so throughput is compared by dividing the times the
    // other way round. Medians of 2.00 s for the service and 2.10 s for the app give 0.952.
    const double ratio = bench::median(service) / bench::median(app);
    std::printf("median: receiver service %.2f s, app %.2f s; app throughput = %.3fx the bare receiver (target >= 0.95)\n",
                bench::median(service), bench::median(app), ratio);
    // Here too the times are inverted, so a value above 1 means the run with the closed window was
    // faster.
    std::printf("accepted with the window closed (as from its notification) = %.3fx accepted in the window\n",
                bench::median(app) / bench::median(closed));
    return 0;
}
