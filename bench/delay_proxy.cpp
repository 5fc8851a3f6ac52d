// A TCP proxy that delays every byte by a fixed time in each direction and keeps their order:
// a link with a round trip of twice the delay, for benchmarks on a machine without netem.
//
//   delay_proxy LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS
//
// Listens on 127.0.0.1:LISTEN_PORT and forwards each connection to TARGET_HOST:TARGET_PORT.
// Prints "ready" on standard output once it listens. Each direction is a reader thread and a
// writer thread around a queue of timestamped blocks: a byte costs the proxy two copies and
// nothing else, so that on a machine of two cores it takes little from the ends it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 256 * 1024;
// Bytes held per direction before reading pauses: a link's buffer, not a bound on the delay.
constexpr size_t kHeld = 64 * 1024 * 1024;

struct Block {
    Clock::time_point due;
    std::unique_ptr<char[]> bytes;
    size_t size = 0; // 0: the end of the stream
};

struct Direction {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Block> queue;
    std::vector<std::unique_ptr<char[]>> spare; // written blocks, for the reader to fill again
    size_t held = 0;
    bool writerGone = false;
};

void readInto(int from, Direction &d, Clock::duration delay) {
    for (;;) {
        std::unique_ptr<char[]> bytes;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (!d.spare.empty()) {
                bytes = std::move(d.spare.back());
                d.spare.pop_back();
            }
        }
        if (!bytes) bytes.reset(new char[kBlock]);
        const ssize_t n = ::read(from, bytes.get(), kBlock);
        const Clock::time_point due = Clock::now() + delay;
        std::unique_lock<std::mutex> guard(d.lock);
        if (n <= 0 || d.writerGone) {
            d.queue.push_back({due, nullptr, 0});
            d.changed.notify_all();
            return;
        }
        d.held += size_t(n);
        d.queue.push_back({due, std::move(bytes), size_t(n)});
        d.changed.notify_all();
        d.changed.wait(guard, [&] { return d.held < kHeld || d.writerGone; });
    }
}

void writeFrom(Direction &d, int to) {
    for (;;) {
        Block block;
        {
            std::unique_lock<std::mutex> guard(d.lock);
            d.changed.wait(guard, [&] { return !d.queue.empty(); });
            block = std::move(d.queue.front());
            d.queue.pop_front();
        }
        std::this_thread::sleep_until(block.due);
        bool failed = false;
        if (block.size == 0) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        for (size_t sent = 0; sent < block.size && !failed;) {
            const ssize_t n = ::write(to, block.bytes.get() + sent, block.size - sent);
            if (n <= 0)
                failed = true;
            else
                sent += size_t(n);
        }
        std::lock_guard<std::mutex> guard(d.lock);
        d.held -= block.size;
        d.spare.push_back(std::move(block.bytes));
        if (failed) d.writerGone = true;
        d.changed.notify_all();
        if (failed) return;
    }
}

void serve(int client, sockaddr_in target, Clock::duration delay) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    const int one = 1;
    for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Direction up, down;
    std::thread threads[] = {
        std::thread(readInto, client, std::ref(up), delay),
        std::thread(writeFrom, std::ref(up), server),
        std::thread(readInto, server, std::ref(down), delay),
        std::thread(writeFrom, std::ref(down), client),
    };
    // A writer that failed leaves its reader blocked in read: ending the sockets frees it.
    threads[1].join();
    threads[3].join();
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    threads[0].join();
    threads[2].join();
    ::close(client);
    ::close(server);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(std::atoi(argv[3])));
    if (::inet_pton(AF_INET, argv[2], &target.sin_addr) != 1) {
        std::fprintf(stderr, "delay_proxy: TARGET_HOST must be an IPv4 address\n");
        return 2;
    }
    const auto delay =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::atof(argv[4])));

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(std::atoi(argv[1])));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(listener, 64) != 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(serve, client, target, delay).detach();
    }
}
