/*
 * Gives the benchmark programs their common ground: it reads options, builds the chosen cipher,
 * fills test chunks, samples CPU time, prints results and drives a coroutine on a Qt event loop. A
 * throughput program parses its options first, passes the cipher name on to makeCipher, and hands
 * the elapsed time with the CPU differences of both sides to report. Bad options end the process
 * with status 2, so callers get back options that have passed the checks. Programs that need an
 * isolated home must set it up before they create the Qt application object.
 */
#include "bench_common.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/services/sodium_aead_cipher.h"
#include "protocol/wire.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zuvo::bench {

namespace {
[[noreturn]] void usage(const char *program) {
    std::fprintf(stderr, "usage: %s [--cipher builtin|sodium] [--bytes N]\n", program);
    std::exit(2);
}
} // namespace

Options parseOptions(int argc, char **argv, const char *program) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cipher" && i + 1 < argc) {
            o.cipher = argv[++i];
            if (o.cipher != "builtin" && o.cipher != "sodium") usage(program);
        } else if (arg == "--bytes" && i + 1 < argc) {
            o.bytes = std::strtoull(argv[++i], nullptr, 10);
            // Text that is not a number parses as 0 and is refused too. 1'048'576 passes as four
            // chunks; 1'000'000 leaves a remainder of 213'568 and fails.
            if (o.bytes == 0 || o.bytes % kChunkData != 0) {
                std::fprintf(stderr, "%s: --bytes must be a positive multiple of %zu\n", program, kChunkData);
                std::exit(2);
            }
        } else {
            usage(program);
        }
    }
    return o;
}

std::shared_ptr<AeadCipher> makeCipher(const std::string &name) {
    if (name == "sodium") return std::make_shared<SodiumAeadCipher>(SodiumLibrary::load());
    return std::make_shared<BuiltinAeadCipher>();
}

void fillChunk(unsigned char *payload, std::uint32_t index) {
    // payload must have room for kChunkPayload bytes. Index 257 is written as 00 00 01 01, and the
    // data is then filled with its low byte, 01.
    writeU32BE(reinterpret_cast<char *>(payload), index);
    std::memset(payload + 4, int(index & 0xff), kChunkData);
}

CpuTime CpuTime::now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {secs(u.ru_utime), secs(u.ru_stime)};
}

void report(const char *label, const std::string &cipher, std::uint64_t bytes, std::chrono::nanoseconds elapsed,
            CpuTime sender, CpuTime receiver) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::printf("%s %s: %llu bytes in %.3f s = %.1f MB/s\n", label, cipher.c_str(), (unsigned long long)bytes, seconds,
                double(bytes) / seconds / 1e6);
    std::printf("  cpu: sender %.3f s (user %.3f, sys %.3f), receiver %.3f s (user %.3f, sys %.3f)\n",
                sender.user + sender.system, sender.user, sender.system, receiver.user + receiver.system, receiver.user,
                receiver.system);
    std::fflush(stdout);
}

void runToEnd(QCoro::Task<void> task) {
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr error;
    // Catches the task's exception so that the loop is left in either case; the exception is
    // thrown again to the caller once the loop has returned.
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto running = wrapper();
    // A task that never suspends has finished by now, and its quit() came before the loop ran.
    // Entering exec() then would wait for a quit that does not come again, until the watchdog
    // fires.
    if (!finished) {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            std::fprintf(stderr, "benchmark: time limit exceeded\n");
            std::_Exit(1);
        });
        watchdog.start(std::chrono::minutes(5));
        loop.exec();
    }
    if (error) std::rethrow_exception(error);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void useTemporaryHome(const QString &home) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    QDir().mkpath(home + "/.runtime");
    // A runtime folder is expected to be open to its owner alone.
    QFile::setPermissions(home + "/.runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (home + "/.runtime").toUtf8());
}

} // namespace zuvo::bench
