#include "app/services/device_channel.h"

#include "protocol/socket_wait.h"

#include <QPointer>
#include <QTcpSocket>

namespace zuvo {

QCoro::Task<std::unique_ptr<EncryptedChannel>> openProvenChannel(DeviceAddress device, LocalIdentity identity,
                                                                 ChannelLimits limits, OneShot<> cancel) {
    if (cancel.isCompleted()) throw OpenCancelled{};
    OwnedSocket socket(new QTcpSocket());
    QPointer<QTcpSocket> watched(socket.get());
    auto opening = std::make_shared<bool>(true);
    cancel.onComplete([watched, opening](const auto &) {
        if (!*opening) return; // a proven channel is ended by its user
        if (QTcpSocket *s = watched.data())
            QMetaObject::invokeMethod(
                s, [s] { s->abort(); }, Qt::QueuedConnection);
    });
    std::unique_ptr<EncryptedChannel> channel;
    try {
        co_await connectWithin(socket.get(), device.host, device.port, kConnectLimit);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        enableKeepAlive(socket.get());
        channel = co_await handshakeWithin(socket.get(), identity, true, limits.handshake);
    } catch (...) {
        *opening = false;
        if (cancel.isCompleted()) throw OpenCancelled{};
        throw;
    }
    *opening = false;
    socket.release(); // the channel owns it now
    try {
        requirePeerFingerprint(channel->peerPublicKey(), device.fingerprint);
    } catch (const ChannelException &e) {
        channel->abort();
        throw WrongDevice(e.message());
    }
    co_return channel;
}

} // namespace zuvo
