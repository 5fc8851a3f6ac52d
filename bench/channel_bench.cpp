/*
 * Forks into two processes: the child runs receive, while the parent runs send and prints the
 * report. A pipe from child to parent carries two raw values in a fixed order, first the port and
 * later the receiver's CPU time, and the parent's blocking reads keep the two sides in step. Each
 * side passes through runRole, which creates the application object, sets the cipher and drives
 * the coroutine. The sender alone takes the elapsed time. A failure in either role gives exit code
 * 1 and no report.
 */
#include "app/platform/allocator.h"
// Throughput of EncryptedChannel between two processes over loopback: the sender streams
// chunk frames (index + 256 KiB), then complete; the receiver answers done.
//   channel_bench [--cipher builtin|sodium] [--bytes N]
#include "bench_common.h"
#include "containment/containment.h"

#include "protocol/channel.h"
#include "protocol/identity.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotcpserver.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

using namespace zuvo;
using namespace zuvo::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The folder is new and empty, so an identity is created each time, and it disappears with the
// folder.
LocalIdentity throwawayIdentity(const QTemporaryDir &dir, const QString &name) {
    return LocalIdentity::loadOrCreate(dir.filePath(QStringLiteral("identity.json")), name);
}

// parentFd: a pipe to the sender process, which gets the port, then the CPU time spent.
QCoro::Task<void> receive(const Options &opts, int parentFd) {
    QTemporaryDir dir;
    const LocalIdentity identity = throwawayIdentity(dir, QStringLiteral("Bench receiver"));
    QTcpServer server;
    // Port 0 lets the system choose a free one. Listening starts before the port is passed on, so
    // the sender cannot connect too early.
    if (!server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen failed");
    const quint16 port = server.serverPort();
    // The value goes over in host byte order, which suits two processes of one program.
    if (::write(parentFd, &port, sizeof port) != sizeof port) throw std::runtime_error("cannot pass the port");

    QTcpSocket *socket = co_await qCoro(&server).waitForNewConnection(std::chrono::seconds(30));
    if (!socket) throw std::runtime_error("no connection");
    auto channel = co_await EncryptedChannel::accept(socket, identity);
    // Read once the channel is set up, so the handshake is left out, as it is on the sender's
    // side.
    const CpuTime cpu0 = CpuTime::now();

    std::uint64_t received = 0;
    std::uint32_t expected = 0;
    for (;;) {
        Frame frame = co_await channel->recv();
        if (frame.type == FrameType::complete) break;
        if (frame.type != FrameType::chunk || frame.payload.size() != qsizetype(kChunkPayload))
            throw std::runtime_error("unexpected frame " + frame.type.toString());
        // Indexes must run 0, 1, 2 and so on, so a lost, repeated or swapped chunk stops the run
        // at once.
        if (readU32BE(frame.payload.left(4)) != expected++) throw std::runtime_error("chunk out of order");
        received += kChunkData;
    }
    if (received != opts.bytes) throw std::runtime_error("short transfer: " + std::to_string(received));
    // Sent only after the byte count matched. The sender stops its clock on this answer, so its
    // time covers reception too.
    co_await channel->send(FrameType::done);
    const CpuTime cpu = CpuTime::now() - cpu0;
    if (::write(parentFd, &cpu, sizeof cpu) != sizeof cpu) throw std::runtime_error("cannot pass the CPU time");
    co_await channel->close();
}

// Filled by send through a reference, because its task returns no value.
struct Outcome {
    Clock::duration elapsed{};
    CpuTime cpu;
};

// The options and the outcome are held by reference across suspensions, so they must outlive the
// task. Both live in main.
QCoro::Task<void> send(const Options &opts, quint16 port, Outcome &out) {
    QTemporaryDir dir;
    const LocalIdentity identity = throwawayIdentity(dir, QStringLiteral("Bench sender"));
    auto *socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket).waitForConnected(std::chrono::seconds(30))) {
        // No channel has been given the socket on this path, so it is deleted here.
        delete socket;
        throw std::runtime_error("cannot connect");
    }
    auto channel = co_await EncryptedChannel::initiate(socket, identity);

    // Divides without remainder, since parseOptions accepts only multiples of the chunk size. The
    // default of 1 GiB gives 4096 chunks.
    const std::uint64_t chunks = opts.bytes / kChunkData;
    const auto t0 = Clock::now();
    const CpuTime cpu0 = CpuTime::now();
    for (std::uint64_t i = 0; i < chunks; ++i) {
        // Filled in place, as the file transfer reads a file straight into its frames.
        EncryptedChannel::Fill fill = [i](char *body, qsizetype max) {
            fillChunk(reinterpret_cast<unsigned char *>(body), std::uint32_t(i));
            return max;
        };
        // The size must equal what fillChunk writes regardless of max: 4 + 262'144 = 262'148
        // bytes. The receiver checks each chunk for the same length.
        co_await channel->sendFilled(FrameType::chunk, {}, qsizetype(kChunkPayload), std::move(fill));
    }
    co_await channel->send(FrameType::complete);
    const Frame answer = co_await channel->recv();
    out.elapsed = Clock::now() - t0;
    out.cpu = CpuTime::now() - cpu0;
    if (answer.type != FrameType::done) throw std::runtime_error("expected done, got " + answer.type.toString());
    co_await channel->close();
}

// The body is passed as a function rather than a finished task because a QCoro task starts when
// called. It must not start before the application object and the cipher exist.
int runRole(int argc, char **argv, const Options &opts, const std::function<QCoro::Task<void>()> &body) {
    QCoreApplication app(argc, argv);
    EncryptedChannel::cipher = makeCipher(opts.cipher);
    try {
        bench::runToEnd(body());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "channel_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    zuvo::platform::tuneAllocator();
    const Options opts = parseOptions(argc, argv, "channel_bench");
    containment::require("channel_bench", "bench/run.sh");
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // The fork comes before any application object is created, so the processes share no event
    // loop, while both inherit the pipe.
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(fds[0]);
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent.
        std::_Exit(runRole(argc, argv, opts, [&] { return receive(opts, fds[1]); }));
    }
    ::close(fds[1]);
    quint16 port = 0;
    Outcome outcome;
    // The parent has closed its own write end, so a child that dies before writing makes this read
    // return 0 instead of blocking for good.
    const bool havePort = ::read(fds[0], &port, sizeof port) == sizeof port;
    int rc = havePort ? runRole(argc, argv, opts, [&] { return send(opts, port, outcome); }) : 1;
    CpuTime receiverCpu;
    // The pipe keeps the value until it is read, so the child need not wait for the parent here.
    // After a failed send the read is skipped.
    if (rc == 0 && ::read(fds[0], &receiverCpu, sizeof receiverCpu) != sizeof receiverCpu) rc = 1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that failed or was killed by a signal also fails the whole run, even if the sender
    // succeeded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    if (rc == 0) report("channel", opts.cipher, opts.bytes, outcome.elapsed, outcome.cpu, receiverCpu);
    return rc;
}
