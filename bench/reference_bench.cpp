/*
 * Forks a receiver process and times a sender that streams sealed chunk frames to it over one
 * loopback TCP connection. The child listens and passes its port through a pipe. The parent
 * connects, sends the chunks and a complete frame, and stops its clock once the done frame is
 * back. The child's CPU time follows through the same pipe, so the port has to be read first. A
 * report is printed only when both processes succeed.
 */
#include "app/platform/allocator.h"
// The floor the channel is measured against: the same frames and cipher over blocking POSIX
// sockets, no event loop, no handshake (fixed keys), no copies beyond the kernel's.
//   reference_bench [--cipher builtin|sodium] [--bytes N]
#include "bench_common.h"
#include "containment/containment.h"

#include "protocol/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zuvo;
using namespace zuvo::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Offset of the type byte, where the sealed part begins: four length bytes, then the nonce.
constexpr std::size_t kHeader = 4 + kNonceSize;

// write may take only part of the buffer, so pointer and count advance until nothing is left. A
// call interrupted by a signal is repeated.
void writeAll(int fd, const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        p += w;
        n -= std::size_t(w);
    }
}

// Returns only with all n bytes, since TCP keeps no frame boundaries and one read can end
// mid-frame. A closed connection gives 0 and sets no errno, hence its own message.
void readAll(int fd, unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) throw std::runtime_error("peer closed");
        if (r < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        p += r;
        n -= std::size_t(r);
    }
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One key for each direction: i2r for chunks and complete, r2i for the done frame. Both processes
// build the same values, so none are exchanged.
struct Keys {
    QByteArray i2r = QByteArray(32, '\x11');
    QByteArray r2i = QByteArray(32, '\x22');
};

// frame: room for header, type byte, payload and tag. Seals and writes one frame.
void sendFrame(int fd, AeadCipher &cipher, const QByteArray &key, std::vector<unsigned char> &frame, FrameType type,
               std::size_t payloadLen) {
    // The length field counts the type byte and payload, but neither nonce nor tag. An empty
    // payload gives 1, while kHeader + 1 + kTagSize bytes go out.
    const std::size_t plainLen = 1 + payloadLen;
    writeU32BE(reinterpret_cast<char *>(frame.data()), std::uint32_t(plainLen));
    // The key stays the same for the whole run, so each frame needs a new nonce: an AEAD must not
    // meet one twice under one key.
    if (RAND_bytes(frame.data() + 4, kNonceSize) != 1) throw std::runtime_error("RAND_bytes failed");
    frame[kHeader] = type.code();
    cipher.sealInPlace(key, frame.data() + 4, frame.data() + kHeader, plainLen);
    writeAll(fd, frame.data(), kHeader + plainLen + kTagSize);
}

// Reads and opens one frame into buf (nonce, then type byte and payload); returns the plaintext length.
std::size_t recvFrame(int fd, AeadCipher &cipher, const QByteArray &key, std::vector<unsigned char> &buf) {
    unsigned char header[4];
    readAll(fd, header, 4);
    const std::uint32_t length = readU32BE(QByteArray::fromRawData(reinterpret_cast<const char *>(header), 4));
    // The length arrives outside the sealed part, so it is bounded before it decides how far the
    // buffer grows. The minimum of 1 is the type byte.
    if (length < 1 || length > kMaxFrameLength) throw std::runtime_error("invalid frame length");
    const std::size_t rest = kNonceSize + length + kTagSize;
    // The buffer grows but does not shrink, so its size says nothing about the frame; callers rely
    // on the returned length.
    if (buf.size() < rest) buf.resize(rest);
    readAll(fd, buf.data(), rest);
    cipher.openInPlace(key, buf.data(), buf.data() + kNonceSize, length + kTagSize);
    return length;
}

// parentFd: a pipe to the sender process, which gets the port, then the CPU time spent.
int receiver(const Options &opts, int parentFd) {
    auto cipher = makeCipher(opts.cipher);
    const Keys keys;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free one; getsockname then overwrites addr with it.
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("listen failed");
    const std::uint16_t port = ntohs(addr.sin_port);
    // Sent after listen has succeeded, so the sender's connect is queued by the kernel even if
    // accept has not been reached.
    if (::write(parentFd, &port, sizeof port) != sizeof port) throw std::runtime_error("cannot pass the port");
    const int fd = ::accept(server, nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("accept failed");
    ::close(server);
    const CpuTime cpu0 = CpuTime::now();

    std::vector<unsigned char> buf(kNonceSize + 1 + kChunkPayload + kTagSize);
    std::uint64_t received = 0;
    std::uint32_t expected = 0;
    for (;;) {
        const std::size_t length = recvFrame(fd, *cipher, keys.i2r, buf);
        const unsigned char *plain = buf.data() + kNonceSize;
        if (plain[0] == FrameType::complete) break;
        if (plain[0] != FrameType::chunk || length != 1 + kChunkPayload) throw std::runtime_error("unexpected frame");
        const std::uint32_t index = readU32BE(QByteArray::fromRawData(reinterpret_cast<const char *>(plain + 1), 4));
        // The first chunk must carry index 0, the next 1, and so on. A missing, repeated or
        // reordered chunk throws.
        if (index != expected++) throw std::runtime_error("chunk out of order");
        received += kChunkData;
    }
    if (received != opts.bytes) throw std::runtime_error("short transfer");
    std::vector<unsigned char> frame(kHeader + 1 + kTagSize);
    sendFrame(fd, *cipher, keys.r2i, frame, FrameType::done, 0);
    const CpuTime cpu = CpuTime::now() - cpu0;
    // The raw bytes of the struct will do, as both ends of the pipe are the same program after a
    // fork.
    if (::write(parentFd, &cpu, sizeof cpu) != sizeof cpu) throw std::runtime_error("cannot pass the CPU time");
    ::close(fd);
    return 0;
}

struct Outcome {
    Clock::duration elapsed{};
    CpuTime cpu;
};

int sender(const Options &opts, std::uint16_t port, Outcome &out) {
    auto cipher = makeCipher(opts.cipher);
    const Keys keys;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");

    std::vector<unsigned char> frame(kHeader + 1 + kChunkPayload + kTagSize);
    // The division rounds down, and the receiver compares its total with opts.bytes exactly, so
    // opts.bytes must be a multiple of kChunkData. Bytes for two and a half chunks would send two
    // and fail there.
    const std::uint64_t chunks = opts.bytes / kChunkData;
    const auto t0 = Clock::now();
    const CpuTime cpu0 = CpuTime::now();
    for (std::uint64_t i = 0; i < chunks; ++i) {
        // Sealing overwrites the payload in place, so it is filled again for each chunk.
        fillChunk(frame.data() + kHeader + 1, std::uint32_t(i));
        sendFrame(fd, *cipher, keys.i2r, frame, FrameType::chunk, kChunkPayload);
    }
    sendFrame(fd, *cipher, keys.i2r, frame, FrameType::complete, 0);
    std::vector<unsigned char> buf(kNonceSize + 1 + kTagSize);
    // Blocks until the receiver has opened and counted every chunk. Without this wait the time
    // would end when the last bytes entered the socket buffer.
    recvFrame(fd, *cipher, keys.r2i, buf);
    out.elapsed = Clock::now() - t0;
    out.cpu = CpuTime::now() - cpu0;
    if (buf[kNonceSize] != FrameType::done) throw std::runtime_error("expected done");
    ::close(fd);
    return 0;
}

// Turns an exception into a message and exit code 1. The child thus cannot unwind into the
// parent's part of main, and the parent still gets to reap the child.
template <typename F>
int guarded(F &&f) {
    try {
        return f();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "reference_bench: %s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    zuvo::platform::tuneAllocator();
    const Options opts = parseOptions(argc, argv, "reference_bench");
    containment::require("reference_bench", "bench/run.sh");
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(fds[0]);
        // _Exit skips exit handlers and the flushing of stdio buffers, both inherited from the
        // parent, which would otherwise run twice.
        std::_Exit(guarded([&] { return receiver(opts, fds[1]); }));
    }
    ::close(fds[1]);
    std::uint16_t port = 0;
    Outcome outcome;
    // Blocks until the child has a port. The parent has closed its own write end, so a child that
    // dies first yields 0 here instead of a hang.
    const bool havePort = ::read(fds[0], &port, sizeof port) == sizeof port;
    int rc = havePort ? guarded([&] { return sender(opts, port, outcome); }) : 1;
    CpuTime receiverCpu;
    if (rc == 0 && ::read(fds[0], &receiverCpu, sizeof receiverCpu) != sizeof receiverCpu) rc = 1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The receiver's failures reach the parent only as this status; death by a signal counts too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    if (rc == 0) report("reference", opts.cipher, opts.bytes, outcome.elapsed, outcome.cpu, receiverCpu);
    return rc;
}
