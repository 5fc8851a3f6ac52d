#pragma once

#include <QtGlobal>
#include <chrono>

namespace zuvo {

// The one TCP port every device listens on.
inline constexpr quint16 kZuvoPort = 53317;

// How long a peer may keep us waiting. A transfer's wait for the user's verdict has no limit;
// TCP keepalive ends it when the other side vanishes.
struct ChannelLimits {
    std::chrono::milliseconds handshake{10'000}; // the whole handshake, progress or not
    std::chrono::milliseconds firstFrame{10'000}; // from the handshake to the first frame
    std::chrono::milliseconds idle{60'000}; // between frames of a running transfer
    std::chrono::milliseconds finalize{300'000}; // a sender's wait while the receiver saves a file
    std::chrono::milliseconds cancelGrace{5'000}; // after a cancel, before the connection is dropped
    std::chrono::milliseconds claimWait{3'000}; // an offer's wait for a file another run lets go of
};

// Control frames (everything but file chunks and batch offers) are small.
inline constexpr qsizetype kMaxControlPayload = 64 * 1024;
// A batch offer lists at most this many files.
inline constexpr qsizetype kMaxBatchFiles = 100'000;
// A text carried in an offer: at most this many bytes of UTF-8. Longer text goes as a file.
inline constexpr qsizetype kMaxOfferTextBytes = 64 * 1024;

// What one offer may make in the receive folder: distinct top folders, and folders in all.
inline constexpr int kMaxOfferTopFolders = 10'000;
inline constexpr int kMaxOfferFolders = 100'000;

// What one receiver takes on at once.
inline constexpr int kMaxConnections = 256;
inline constexpr int kMaxConnectionsPerAddress = 64;
inline constexpr int kMaxPendingOffers = 16;

// TCP keepalive: a silent peer is probed after 30 s, then every 10 s; 3 lost probes end it.
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;

} // namespace zuvo
