#pragma once

#include "protocol/aead.h"
#include "protocol/identity.h"
#include "protocol/limits.h"
#include "protocol/one_shot.h"
#include "protocol/socket_wait.h"
#include "protocol/wire.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace zuvo {

// Key-schedule labels of protocol version 4. Both ends must use these exact bytes.
inline constexpr std::string_view kHandshakeLabel = "orun-zuvo-handshake-v04";
inline constexpr std::string_view kInitiatorToResponderLabel = "orun-zuvo-v4-key-i2r-frame";
inline constexpr std::string_view kResponderToInitiatorLabel = "orun-zuvo-v4-key-r2i-frame";
inline constexpr char kHelloMagic[4] = {'O', 'R', 'U', 'N'};
inline constexpr std::uint8_t kProtocolVersion = 4;
inline constexpr int kHelloSize = 69;

struct Frame {
    QByteArray payload;
    FrameType type;
};

// One encrypted, framed conversation over one TCP socket. Created only by the handshake;
// owns its socket from then on.
class EncryptedChannel {
public:
    // The process-wide AEAD; a BuiltinAeadCipher until start-up installs another.
    static std::shared_ptr<AeadCipher> cipher;

    // Handshake as the side that opened the connection. The socket stays the caller's if it fails.
    static QCoro::Task<std::unique_ptr<EncryptedChannel>> initiate(QTcpSocket *socket, const LocalIdentity &identity);
    // Handshake as the side that accepted the connection; writes nothing before a valid hello.
    static QCoro::Task<std::unique_ptr<EncryptedChannel>> accept(QTcpSocket *socket, const LocalIdentity &identity);

    ~EncryptedChannel();
    EncryptedChannel(const EncryptedChannel &) = delete;
    EncryptedChannel &operator=(const EncryptedChannel &) = delete;

    // Seals and writes one frame; completes once the socket has handed it to the system.
    QCoro::Task<void> send(FrameType type, const QByteArray &payload = {});
    // The same, with the payload given as head followed by body (no joined copy).
    QCoro::Task<void> send(FrameType type, QByteArrayView head, QByteArrayView body);
    // The payload is head followed by up to maxBody bytes that fill writes straight into the
    // frame (a file read, say) and whose count it returns; a negative count sends nothing.
    // Yields whether a frame was sent.
    using Fill = std::function<qsizetype(char *body, qsizetype maxBody)>;
    QCoro::Task<bool> sendFilled(FrameType type, QByteArrayView head, qsizetype maxBody, Fill fill);
    // Where the payload starts in a frame buffer: after the length, nonce and type byte.
    static constexpr qsizetype kPayloadOffset = 4 + kNonceSize + 1;
    // A frame buffer with room for up to maxPayload bytes at kPayloadOffset, to be filled
    // anywhere (another thread, say) and then handed to sendBuffer.
    static QByteArray frameBuffer(qsizetype maxPayload);
    // Seals the buffer's first payloadSize payload bytes in place and writes the frame.
    QCoro::Task<void> sendBuffer(FrameType type, QByteArray buffer, qsizetype payloadSize);
    // Reads and opens the next frame.
    QCoro::Task<Frame> recv();
    // Closes the socket, ignoring its errors, then the reader.
    QCoro::Task<void> close();
    // Drops the connection from the event loop: a pending recv or send then fails. Safe from
    // inside a callback of the task that owns the channel (it returns before anything resumes).
    void abort();

    // While on, a frame whose send leaves at most this many bytes waiting in the socket's
    // buffer completes at once: frames sent back to back go out together, at the event loop's
    // next turn or with the frame that passes the bound, which waits for the backlog to drain
    // as every frame does when this is off (0). For many small frames in a row.
    void setCoalescing(qsizetype upTo) { _coalesceUpTo = upTo; }
    // Hands what waits in the socket's buffer to the system now, without waiting.
    void flush();

    const QByteArray &peerPublicKey() const { return _peerPublicKey; }
    QTcpSocket *socket() const { return _socket; }
    // Callers arm it with their time limits; a recv or send it cuts short fails with
    // "ChannelException: timed out after N s waiting for the peer".
    Watchdog &watchdog() { return *_watchdog; }

private:
    EncryptedChannel(QTcpSocket *socket, QByteArray peerPublicKey, std::unique_ptr<ByteReader> reader,
                     QByteArray sendKey, QByteArray recvKey);

    // Seals the frame in _sendBuffer (plaintext at offset 28, payloadSize bytes) and writes it.
    QCoro::Task<void> _sealAndWrite(FrameType type, qsizetype payloadSize);
    char *_framePayload(qsizetype maxPayload);

    static QCoro::Task<std::unique_ptr<EncryptedChannel>> _handshake(QTcpSocket *socket, const LocalIdentity &identity,
                                                                     bool initiator);

    QPointer<QTcpSocket> _socket;
    QByteArray _peerPublicKey;
    std::unique_ptr<ByteReader> _reader;
    QByteArray _sendKey;
    QByteArray _recvKey;
    QByteArray _sendBuffer;
    std::unique_ptr<Watchdog> _watchdog;
    // The two keys as the current cipher prepared them (none if it prepares none).
    struct Keys {
        std::shared_ptr<AeadCipher> cipher;
        std::unique_ptr<AeadCipher::PreparedKey> send, recv;
    };
    Keys _prepared;
    AeadCipher &_cipher();
    qsizetype _coalesceUpTo = 0;
};

// The handshake within a deadline (it fails with "ChannelException: handshake timed out after
// N s"). The socket stays the caller's if it fails.
QCoro::Task<std::unique_ptr<EncryptedChannel>> handshakeWithin(QTcpSocket *socket, const LocalIdentity &identity,
                                                               bool initiator, std::chrono::milliseconds limit);

// Connects to host within connectLimit (a refused connection fails at once), turns Nagle's
// algorithm off and runs the handshake as initiator within handshakeLimit. Completing cancel
// before the channel is made drops the connection being made, which then fails. On failure the
// socket is gone; the channel owns it otherwise.
QCoro::Task<std::unique_ptr<EncryptedChannel>> initiateWithin(QString host, quint16 port, LocalIdentity identity,
                                                              std::chrono::milliseconds connectLimit,
                                                              std::chrono::milliseconds handshakeLimit,
                                                              OneShot<> cancel = {});

// Waits until everything written to the socket has been handed to the system.
// Throws SocketException if the socket fails or closes first.
QCoro::Task<void> drainWrites(QAbstractSocket *socket);

// The answer to a hello frame: the device's name and platform word.
// Features a device may announce, in its hello answer and its DNS-SD record.
inline constexpr const char *kFeatureText = "text"; // texts in the offer's "text" key

// A comma list as announced: at most 16 entries of at most 32 characters each are read.
QStringList parseFeatureList(const QString &list);

struct HelloInfo {
    QString name;
    QString platform;
    // What this device understands beyond the base protocol, in the extra key "features" (a
    // comma list, e.g. "text"); peers that know nothing of it ignore the key.
    QStringList features{};

    bool understands(const char *feature) const { return features.contains(QLatin1String(feature)); }

    QByteArray toBytes() const;
    static HelloInfo fromBytes(const QByteArray &bytes);
};

} // namespace zuvo
