#include "protocol/subnet_probe.h"

#include "protocol/channel.h"
#include "protocol/errors.h"
#include "protocol/socket_wait.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QSet>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace zuvo {

namespace {

// The four numbers of a dotted IPv4 text, or none when it is not one.
std::optional<std::array<int, 4>> parseDotted(const QString &text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    std::array<int, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        const QString &part = parts[i];
        if (part.isEmpty() || part.size() > 3) return std::nullopt;
        int value = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255) return std::nullopt;
        octets[i] = value;
    }
    return octets;
}

constexpr std::chrono::milliseconds kStepLimit{SubnetProbe::kTimeoutMs};

// Awaits one exchange on the channel within the probe's limit, after which the channel's
// watchdog drops the connection; whatever the step yields once the time has run out is discarded.
template <typename T>
QCoro::Task<T> withinLimit(EncryptedChannel &channel, QCoro::Task<T> step) {
    Watchdog &watchdog = channel.watchdog();
    watchdog.armDeadline(kStepLimit);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(step);
        if (watchdog.fired()) throw ChannelException(watchdog.timeoutText("waiting for the peer"));
        watchdog.disarm();
    } else {
        T value = co_await std::move(step);
        if (watchdog.fired()) throw ChannelException(watchdog.timeoutText("waiting for the peer"));
        watchdog.disarm();
        co_return value;
    }
}

// Steps 1 to 9 of a probe; failures throw. The caller owns and releases the channel.
QCoro::Task<std::optional<ProbedPeer>> exchangeHello(QString host, const LocalIdentity &self, quint16 port,
                                                     std::unique_ptr<EncryptedChannel> &channel) {
    // Only a literal IPv4 address: a probe never looks a name up.
    const QHostAddress address(host);
    if (address.protocol() != QAbstractSocket::IPv4Protocol) co_return std::nullopt;

    // connect, handshake
    const QString literal = address.toString();
    channel = co_await initiateWithin(literal, port, self, kStepLimit, kStepLimit);

    // hello; bounded as well, so that no probe can outlast its batch by much
    co_await withinLimit(*channel, channel->send(FrameType::hello));

    // helloAck
    const Frame frame = co_await withinLimit(*channel, channel->recv());
    if (frame.type != FrameType::helloAck) co_return std::nullopt;
    const HelloInfo info = HelloInfo::fromBytes(frame.payload);

    const QByteArray &key = channel->peerPublicKey();
    const QString full = LocalIdentity::fullFingerprintOf(key);
    if (full == self.fullFingerprint()) co_return std::nullopt; // this machine answered itself
    co_return ProbedPeer{host, port, LocalIdentity::fingerprintOf(key), info.name, info.platform, full,
                         info.understands(kFeatureText)};
}

} // namespace

std::vector<InterfaceAddresses> SubnetProbe::systemInterfaces() {
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // Every system has at least its loopback interface: an empty list means it could not be read.
    if (all.isEmpty()) throw std::runtime_error("cannot list the network interfaces");
    std::vector<InterfaceAddresses> result;
    for (const QNetworkInterface &iface : all) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        InterfaceAddresses entry{iface.name(), {}};
        for (const QNetworkAddressEntry &address : iface.addressEntries()) {
            const QHostAddress ip = address.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) continue;
            entry.addresses.append(ip.toString());
        }
        if (!entry.addresses.isEmpty()) result.push_back(std::move(entry));
    }
    return result;
}

QStringList SubnetProbe::candidateHosts(const InterfaceSource &interfaces) {
    QStringList hosts;
    QSet<quint32> listed;
    std::vector<std::pair<quint32, quint32>> covered; // first and last host of each range taken
    for (const InterfaceAddresses &iface : interfaces()) {
        for (qsizetype i = 0; i < iface.addresses.size(); ++i) {
            const auto octets = parseDotted(iface.addresses[i]);
            if (!octets) continue;
            const auto [a, b, c, d] = *octets;
            if (a == 169 && b == 254) continue;
            const quint32 own = quint32(a) << 24 | quint32(b) << 16 | quint32(c) << 8 | quint32(d);
            const int prefix = i < iface.prefixLengths.size() ? iface.prefixLengths[i] : 24;
            // The whole subnet from a /22 to a /30; else the address's own /24. Addresses of
            // peers met before would join here on a wider subnet.
            const int scanned = prefix >= kWidestPrefix && prefix <= 30 ? prefix : 24;
            const quint32 mask = ~quint32(0) << (32 - scanned);
            const quint32 first = (own & mask) + 1, last = (own | ~mask) - 1;
            // One pass per range, whichever of this machine's addresses came first.
            if (std::any_of(covered.begin(), covered.end(),
                            [&](const auto &r) { return r.first <= first && last <= r.second; }))
                continue;
            covered.emplace_back(first, last);
            for (quint32 host = first; host <= last; ++host) {
                if (host == own || listed.contains(host)) continue;
                listed.insert(host);
                hosts.append(QHostAddress(host).toString());
            }
        }
    }
    return hosts;
}

namespace {
int scansInFlight = 0;
struct InFlight {
    InFlight() { ++scansInFlight; }
    ~InFlight() { --scansInFlight; }
};
} // namespace

int SubnetProbe::scansRunning() { return scansInFlight; }

namespace {

int probesInFlight = 0;

struct WindowState {
    int inFlight = 0;
    std::optional<OneShot<>> slotFreed; // the scan waiting for a probe to end
};

// One probe of the window: stores its result, then wakes the scan. The scan outlives it: it waits
// until no probe is in flight.
QCoro::Task<void> runProbe(QCoro::Task<std::optional<ProbedPeer>> probe, std::shared_ptr<WindowState> state,
                           std::optional<ProbedPeer> *result) {
    ++probesInFlight;
    *result = co_await std::move(probe);
    --probesInFlight;
    --state->inFlight;
    if (auto freed = std::exchange(state->slotFreed, std::nullopt)) freed->complete();
}

} // namespace

int SubnetProbe::probesRunning() { return probesInFlight; }

QCoro::Task<std::vector<ProbedPeer>> SubnetProbe::scan(const LocalIdentity &identity, OneShot<> cancel,
                                                       InterfaceSource interfaces, quint16 port) {
    const InFlight counted;
    const LocalIdentity self = identity;
    const QStringList hosts = candidateHosts(interfaces);
    std::vector<ProbedPeer> found; // first-seen order, one entry per key

    // A sliding window: a new probe starts as soon as one ends, at most kWindow at once. cancel
    // is looked at before each start; the probes in flight always complete.
    std::vector<std::optional<ProbedPeer>> results(size_t(hosts.size()));
    auto state = std::make_shared<WindowState>();
    qsizetype next = 0;
    while (!cancel.isCompleted() && next < hosts.size()) {
        if (state->inFlight >= kWindow) {
            OneShot<> freed;
            state->slotFreed = freed;
            co_await freed;
            continue;
        }
        ++state->inFlight;
        runProbe(probeOne(hosts[next], self, port), state, &results[size_t(next)]);
        ++next;
    }
    while (state->inFlight > 0) {
        OneShot<> freed;
        state->slotFreed = freed;
        co_await freed;
    }

    // In probe order: of two hosts with one key, the later replaces the earlier in its place.
    for (auto &peer : results) {
        if (!peer) continue;
        auto same = std::find_if(found.begin(), found.end(),
                                 [&](const ProbedPeer &p) { return p.fullFingerprint == peer->fullFingerprint; });
        if (same != found.end()) {
            *same = std::move(*peer);
        } else {
            found.push_back(std::move(*peer));
        }
    }
    co_return found;
}

QCoro::Task<std::optional<ProbedPeer>> SubnetProbe::probeOne(QString host, const LocalIdentity &identity,
                                                             quint16 port) {
    const LocalIdentity self = identity; // the caller's may be gone before the probe ends
    std::unique_ptr<EncryptedChannel> channel;

    std::optional<ProbedPeer> result;
    try {
        result = co_await exchangeHello(host, self, port, channel);
    } catch (...) {
        result.reset();
    }

    // release: close the channel, ignoring its failure; dropping it lets the socket go from the
    // event loop (the probe may be ending inside one of the socket's own signals)
    if (channel) {
        try {
            co_await withinLimit(*channel, channel->close());
        } catch (...) {}
        channel.reset();
    }
    co_return result;
}

} // namespace zuvo
