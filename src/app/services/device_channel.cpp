/*
 * Opens an encrypted channel to a device and hands it on once the key that answered matches the
 * expected fingerprint; when cancel has completed, a failed attempt ends as OpenCancelled whatever
 * error the connection raised.
 */
#include "app/services/device_channel.h"

#include "protocol/socket_wait.h"

namespace zuvo {

QCoro::Task<std::unique_ptr<EncryptedChannel>> openProvenChannel(DeviceAddress device, LocalIdentity identity,
                                                                 ChannelLimits limits, OneShot<> cancel) {
    if (cancel.isCompleted()) throw OpenCancelled{};
    std::unique_ptr<EncryptedChannel> channel;
    try {
        channel = co_await initiateWithin(device.host, device.port, identity, kConnectLimit, limits.handshake, cancel);
    } catch (...) {
        if (cancel.isCompleted()) throw OpenCancelled{};
        throw;
    }
    enableKeepAlive(channel->socket()); // before the long waits: a verdict, a stalled peer
    try {
        requirePeerFingerprint(channel->peerPublicKey(), device.fingerprint);
    } catch (const ChannelException &e) {
        // Dropped before the throw; the separate type tells another key from an unreachable host.
        channel->abort();
        throw WrongDevice(e.message());
    }
    co_return channel;
}

} // namespace zuvo
