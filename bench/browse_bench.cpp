// Download throughput of a browse session: the browse_peer program serves one file from a
// separate process over loopback; this process saves it through BrowseSessionService.downloadTo.
//   browse_bench [--bytes N] [--peer PATH]
#include "app/platform/allocator.h"
#include "app/services/browse_session_service.h"
#include "app/services/identity_service.h"
#include "bench_common.h"
#include "containment/containment.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace zuvo;
using Clock = std::chrono::steady_clock;

namespace {

// Also called inside the coroutine in main, where it ends the process on the spot instead of
// throwing through runToEnd.
[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "browse_bench: %s\n", what.c_str());
    std::exit(1);
}

// One file of the given size, written in 1 MiB blocks of varied bytes.
void writeSource(const QString &path, std::uint64_t bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) fail("cannot create " + path.toStdString());
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The product is computed in unsigned arithmetic, where wrapping is well defined; the shift
    // then picks bits from its middle, so neighbouring bytes differ irregularly.
    for (int i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
    for (std::uint64_t left = bytes; left > 0;) {
        // The last block is cut to what is left, so the file has exactly the requested size even
        // when that is no multiple of 1 MiB.
        const qint64 n = qint64(std::min<std::uint64_t>(left, std::uint64_t(block.size())));
        if (f.write(block.constData(), n) != n) fail("cannot write " + path.toStdString());
        left -= std::uint64_t(n);
        // Changing the first byte makes each block differ from the one before it.
        block[0] = char(block[0] + 1);
    }
}

} // namespace

int main(int argc, char **argv) {
    zuvo::platform::tuneAllocator();
    QCoreApplication app(argc, argv);
    std::uint64_t bytes = bench::kDefaultBytes;
    QString peerProgram = QStringLiteral(ZUVO_BROWSE_PEER);
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--bytes") && i + 1 < args.size()) {
            bytes = args[++i].toULongLong();
        } else if (args[i] == QLatin1String("--peer") && i + 1 < args.size()) {
            peerProgram = args[++i];
        } else {
            std::fprintf(stderr, "usage: browse_bench [--bytes N] [--peer PATH]\n");
            return 2;
        }
    }

    // Placed after the argument check, so a usage error is reported without getting this far, and
    // before the peer is started.
    containment::require("browse_bench", "scripts/in-netns.sh build/bench/browse_bench");

    QTemporaryDir work;
    // The peer is given the parent folder, served; the file lies one level down, in files. The two
    // list calls below follow that shape: first the roots, then the content of the first one.
    const QString served = work.filePath(QStringLiteral("served/files"));
    QDir().mkpath(served);
    writeSource(served + QStringLiteral("/big.bin"), bytes);

    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(peerProgram, {work.filePath(QStringLiteral("served"))});
    // The peer's first output is the line with its port, so waiting for it also waits until the
    // port is known. These calls block without an event loop, which does not run yet.
    if (!peer.waitForStarted(10'000) || !peer.waitForReadyRead(10'000)) fail("browse_peer did not start");
    const quint16 port = quint16(peer.readLine().trimmed().toUInt());
    // toUInt gives 0 for text that is not a number, so this catches an unreadable line as well.
    if (port == 0) fail("browse_peer printed no port");

    const IdentityService identity =
        IdentityService::initializeIn(work.filePath(QStringLiteral("support")), QStringLiteral("Bench"));
    // The device is described by hand with the loopback address and the port just read, so no
    // discovery takes part.
    BrowseSessionService session(DiscoveredDevice{QStringLiteral("Bench phone"), QStringLiteral("127.0.0.1"), port,
                                                  QString(), QStringLiteral("android"), DeviceTransport::usb},
                                 identity);
    const QString dest = work.filePath(QStringLiteral("downloads"));
    QString saved;
    Clock::duration elapsed{};
    bench::CpuTime cpu;
    try {
        // Opening the session and the two listings come before the clock starts, and closing comes
        // after it stops, so the time covers the download alone. The empty checks matter because
        // front() needs an element.
        bench::runToEnd([&]() -> QCoro::Task<void> {
            co_await session.open();
            const auto roots = co_await session.list();
            if (roots.empty()) fail("no roots served");
            const auto files = co_await session.list(roots.front().id);
            if (files.empty()) fail("no file served");
            // Counts this process alone; the peer's CPU time is spent in its own process and does
            // not appear in the figures.
            const bench::CpuTime cpuBefore = bench::CpuTime::now();
            const auto start = Clock::now();
            saved = co_await session.downloadTo(files.front(), dest);
            elapsed = Clock::now() - start;
            cpu = bench::CpuTime::now() - cpuBefore;
            co_await session.close();
        }());
    } catch (const std::exception &e) {
        // runToEnd throws the coroutine's exception again, so a failed open, listing or download
        // arrives here.
        fail(e.what());
    }
    // The session is closed by now. Waiting after the kill lets the process end before its
    // QProcess object is destroyed.
    peer.kill();
    peer.waitForFinished(5000);

    // Compares the size, not the content. A path that does not exist has size 0 and so fails for a
    // non-empty source.
    if (std::uint64_t(QFileInfo(saved).size()) != bytes) fail("saved file has the wrong size");
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::printf("browse download: %llu bytes in %.3f s = %.1f MB/s\n", (unsigned long long)bytes, seconds,
                double(bytes) / seconds / 1e6);
    std::printf("  cpu: receiver %.3f s user, %.3f s system\n", cpu.user, cpu.system);
    return 0;
}
