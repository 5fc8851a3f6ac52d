#pragma once

#include "protocol/channel.h"
#include "protocol/errors.h"
#include "protocol/identity.h"
#include "protocol/limits.h"
#include "protocol/one_shot.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>

namespace zuvo {

// A device to open a channel to: where it listens, and the fingerprint (8 or 64 hex digits)
// its key must have.
struct DeviceAddress {
    QString host; // an address, or a name the system resolves
    quint16 port = 0;
    QString fingerprint;
};

// The cancel came before the channel was proven.
struct OpenCancelled : std::exception {
    const char *what() const noexcept override { return "cancelled"; }
};

// The key that answered is not the chosen device's.
class WrongDevice : public ChannelException {
public:
    using ChannelException::ChannelException;
};

// A silent host fails after this; a refused connection at once.
inline constexpr std::chrono::seconds kConnectLimit{10};

// Connects, runs the handshake as initiator within limits.handshake, and proves that the key
// that answered is the chosen device's (a channel with another key is dropped). Completing
// cancel drops the connection being made: OpenCancelled.
QCoro::Task<std::unique_ptr<EncryptedChannel>> openProvenChannel(DeviceAddress device, LocalIdentity identity,
                                                                 ChannelLimits limits, OneShot<> cancel = {});

} // namespace zuvo
