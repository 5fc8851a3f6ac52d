/*
 * Turns a TCP socket into a channel of encrypted frames. The handshake swaps public keys and
 * derives one key per direction; after that the send variants lay a frame out in one buffer and
 * meet in _sealAndWrite, while recv reads and opens frames with the other key. Watchdogs and
 * cancellation act on the socket, and the resulting socket errors are reworded as timeouts where a
 * watchdog fired. The free functions at the end open a channel within time limits and encode the
 * hello answer.
 */
#include "protocol/channel.h"

#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "protocol/socket_wait.h"

#include <QAbstractSocket>
#include <qcoro/qcoroabstractsocket.h>

#include <openssl/rand.h>

#include <cstring>

namespace zuvo {

// The labels enter the key derivation byte for byte, so a side with an altered label derives keys
// its peer does not have.
static_assert(kHandshakeLabel.size() == 23);
static_assert(kInitiatorToResponderLabel.size() == 26 && kResponderToInitiatorLabel.size() == 26);
// The label is the only input that differs between the two directions; equal labels would give
// both the same key.
static_assert(kInitiatorToResponderLabel != kResponderToInitiatorLabel);

// Shared by every channel; _cipher() notices a replacement at the next frame.
std::shared_ptr<AeadCipher> EncryptedChannel::cipher = std::make_shared<BuiltinAeadCipher>();

namespace {

QByteArray bytesOf(std::string_view s) { return QByteArray(s.data(), qsizetype(s.size())); }

// A handshake secret, wiped on every way out of the scope that holds it.
struct Secret {
    QByteArray bytes;
    explicit Secret(QByteArray b) : bytes(std::move(b)) {}
    ~Secret() { crypto::wipe(bytes); }
    // Copying is barred so that a secret keeps one holder, whose destructor wipes it.
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    // Hands the bytes on; nothing is left here to wipe.
    QByteArray release() { return std::exchange(bytes, QByteArray()); }
};

} // namespace

namespace {

// Why nothing more can be written: the socket's own error, when it reported one.
SocketException notConnected(const QAbstractSocket &socket) {
    // UnknownSocketError is what Qt returns before any error has occurred, and its text would tell
    // the reader nothing.
    const auto text = socket.error() == QAbstractSocket::UnknownSocketError ? QStringLiteral("Socket is not connected")
                                                                            : socket.errorString();
    return SocketException(text.toStdString());
}

} // namespace

// Returns once the socket's own buffer is empty, which means the system has taken the bytes, not
// that the peer has read them. The guard is checked after each wait because the socket may be
// deleted during one.
QCoro::Task<void> drainWrites(QAbstractSocket *socket) {
    QPointer<QAbstractSocket> guard(socket);
    socket->flush();
    while (guard && guard->bytesToWrite() > 0) {
        if (guard->state() != QAbstractSocket::ConnectedState) break;
        SocketActivity activity(guard.data());
        co_await activity;
    }
    if (!guard) throw SocketException("socket was destroyed while writing");
    // Also throws when every byte has left but the connection is no longer open, so a normal
    // return means the socket was still connected.
    if (guard->bytesToWrite() > 0 || guard->state() != QAbstractSocket::ConnectedState) throw notConnected(*guard);
}

EncryptedChannel::EncryptedChannel(QTcpSocket *socket, QByteArray peerPublicKey, std::unique_ptr<ByteReader> reader,
                                   QByteArray sendKey, QByteArray recvKey)
    : _socket(socket), _peerPublicKey(std::move(peerPublicKey)), _reader(std::move(reader)),
      _sendKey(std::move(sendKey)), _recvKey(std::move(recvKey)), _watchdog(std::make_unique<Watchdog>(socket)) {
    // Without a parent, no other object deletes the socket; the destructor here does.
    _socket->setParent(nullptr);
}

// Aborting discards bytes still buffered, such as coalesced frames, so call close() first when
// they must arrive. The socket is deleted later because this may run inside one of its own
// signals.
EncryptedChannel::~EncryptedChannel() {
    if (_reader) _reader->close();
    crypto::wipe(_sendKey);
    crypto::wipe(_recvKey);
    if (_socket) {
        _socket->abort();
        _socket->deleteLater();
    }
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> EncryptedChannel::initiate(QTcpSocket *socket,
                                                                          const LocalIdentity &identity) {
    return _handshake(socket, identity, true);
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> EncryptedChannel::accept(QTcpSocket *socket,
                                                                        const LocalIdentity &identity) {
    return _handshake(socket, identity, false);
}

// Handshake, each side:
//   -> "ORUN" | 4 | idPub | ephPub        (initiator first; the responder answers a valid hello)
//   ikm = X25519(id, peer id) | X25519(eph, peer eph)
//   k_i2r = HKDF(ikm, salt = handshake label, info = i2r label | lower | higher)
//   k_r2i = HKDF(ikm, salt = handshake label, info = r2i label | lower | higher)
QCoro::Task<std::unique_ptr<EncryptedChannel>>
EncryptedChannel::_handshake(QTcpSocket *socket, const LocalIdentity &identity, bool initiator) {
    // reader
    auto reader = std::make_unique<ByteReader>(socket);

    // ephemeral
    Secret ephPrivate(crypto::clampScalar(crypto::randomBytes(32)));
    const QByteArray ephPublic = crypto::x25519PublicKey(ephPrivate.bytes);

    // 69 bytes in all: 4 of magic, 1 of version and two keys of 32, read back in that order by the
    // peer.
    const QByteArray ourHello =
        concat({QByteArray(kHelloMagic, 4), QByteArray(1, char(kProtocolVersion)), identity.publicKey(), ephPublic});
    // The captures live in the lambda object and not in the coroutine it starts, so it is kept in
    // a named local that outlasts the co_await.
    auto sendOurHello = [&]() -> QCoro::Task<void> {
        socket->write(ourHello);
        co_await drainWrites(socket);
    };
    QByteArray peerId, peerEph;
    auto readTheirHello = [&]() -> QCoro::Task<void> {
        // Magic and version are checked as they arrive, so a peer speaking something else is
        // turned down after at most 5 bytes instead of being waited on for 69.
        const QByteArray magic = co_await reader->readExact(4);
        if (!constantTimeEquals(magic, QByteArray(kHelloMagic, 4))) throw ChannelException("bad magic from peer");
        const QByteArray version = co_await reader->readExact(1);
        const auto v = static_cast<std::uint8_t>(version[0]);
        if (v != kProtocolVersion) throw ChannelException("unsupported protocol version: " + std::to_string(v));
        peerId = co_await reader->readExact(32);
        peerEph = co_await reader->readExact(32);
    };

    // hellos
    if (initiator) {
        // The two branches mirror each other; if both sides read first, each would wait for the
        // other's hello.
        co_await sendOurHello();
        co_await readTheirHello();
    } else {
        co_await readTheirHello();
        co_await sendOurHello();
    }

    // mix_dh
    Secret ikm{QByteArray()};
    {
        // The identity keys tie the result to both devices, and the ephemeral ones make it new for
        // each connection. Both sides must join the two secrets in this order or their keys
        // differ.
        Secret staticSecret(crypto::x25519(identity.privateKey(), peerId));
        Secret ephSecret(crypto::x25519(ephPrivate.bytes, peerEph));
        ikm.bytes = staticSecret.bytes + ephSecret.bytes;
    }

    // kdf
    const auto [lower, higher] = lexSort(identity.publicKey(), peerId);
    const QByteArray salt = bytesOf(kHandshakeLabel);
    // The initiator sends with i2r and receives with r2i; the responder takes them the other way
    // round, so each side's send key is the other's receive key.
    Secret i2r(crypto::hkdfSha256(ikm.bytes, salt, bytesOf(kInitiatorToResponderLabel) + lower + higher, 32));
    Secret r2i(crypto::hkdfSha256(ikm.bytes, salt, bytesOf(kResponderToInitiatorLabel) + lower + higher, 32));

    // split
    std::unique_ptr<EncryptedChannel> channel(
        initiator ? new EncryptedChannel(socket, peerId, std::move(reader), i2r.release(), r2i.release())
                  : new EncryptedChannel(socket, peerId, std::move(reader), r2i.release(), i2r.release()));
    co_return channel;
}

QCoro::Task<void> EncryptedChannel::send(FrameType type, const QByteArray &payload) {
    // The views point into the caller's payload. A QCoro task starts running at the call and the
    // bytes are copied before its first wait, so the payload need not outlive the write.
    return send(type, QByteArrayView(), QByteArrayView(payload));
}

QCoro::Task<void> EncryptedChannel::send(FrameType type, QByteArrayView head, QByteArrayView body) {
    const qsizetype payloadSize = head.size() + body.size();
    // A receiver refuses plaintexts over kMaxFrameLength; never report such a frame as sent.
    if (payloadSize > qsizetype(kMaxPayload)) throw ChannelException("frame too large: " + std::to_string(payloadSize));
    char *p = _framePayload(payloadSize);
    // The tests for empty keep memcpy from being given the null pointer an empty view may hold.
    if (!head.isEmpty()) std::memcpy(p, head.data(), size_t(head.size()));
    if (!body.isEmpty()) std::memcpy(p + head.size(), body.data(), size_t(body.size()));
    co_await _sealAndWrite(type, payloadSize);
}

// Lets fill write the body straight into the frame, sparing a copy. It returns the bytes written,
// up to maxBody; a negative count sends nothing and yields false.
QCoro::Task<bool> EncryptedChannel::sendFilled(FrameType type, QByteArrayView head, qsizetype maxBody, Fill fill) {
    if (head.size() + maxBody > qsizetype(kMaxPayload))
        throw ChannelException("frame too large: " + std::to_string(head.size() + maxBody));
    char *p = _framePayload(head.size() + maxBody);
    if (!head.isEmpty()) std::memcpy(p, head.data(), size_t(head.size()));
    const qsizetype body = fill(p + head.size(), maxBody);
    if (body < 0) co_return false;
    if (body > maxBody) throw std::logic_error("fill wrote past its limit");
    co_await _sealAndWrite(type, head.size() + body);
    co_return true;
}

// Leaves room for the header in front and the tag behind, so the caller writes its payload at
// kPayloadOffset. The memory is uninitialized: each payload byte later sent must have been
// written.
QByteArray EncryptedChannel::frameBuffer(qsizetype maxPayload) {
    if (maxPayload < 0 || maxPayload > qsizetype(kMaxPayload))
        throw ChannelException("frame too large: " + std::to_string(maxPayload));
    return QByteArray(kPayloadOffset + maxPayload + kTagSize, Qt::Uninitialized);
}

QCoro::Task<void> EncryptedChannel::sendBuffer(FrameType type, QByteArray buffer, qsizetype payloadSize) {
    if (payloadSize > qsizetype(kMaxPayload)) throw ChannelException("frame too large: " + std::to_string(payloadSize));
    if (payloadSize < 0 || buffer.size() < kPayloadOffset + payloadSize + kTagSize)
        throw std::logic_error("frame buffer too small");
    // This path bypasses _framePayload, so the same connection checks are made here before the
    // buffer is taken over.
    if (!_socket) throw SocketException("channel is closed");
    if (_socket->state() != QAbstractSocket::ConnectedState) throw notConnected(*_socket);
    _sendBuffer = std::move(buffer);
    co_await _sealAndWrite(type, payloadSize);
}

char *EncryptedChannel::_framePayload(qsizetype maxPayload) {
    if (!_socket) throw SocketException("channel is closed");
    // A connection the peer or a time limit ended takes no frame: the send fails now.
    if (_socket->state() != QAbstractSocket::ConnectedState) throw notConnected(*_socket);
    // The socket has let go of the previous frame once its write drained: reuse its memory.
    if (!_sendBuffer.isDetached()) _sendBuffer = QByteArray();
    // Frame layout: length at 0, nonce at 4, type at 28, payload from 29, then the tag. The size
    // allows for the largest payload; _sealAndWrite trims it to the real one.
    _sendBuffer.resize(4 + kNonceSize + 1 + maxPayload + kTagSize);
    return _sendBuffer.data() + 4 + kNonceSize + 1;
}

// Expects the payload in place in _sendBuffer and adds the rest. Nothing suspends before the
// socket's write, so frames from overlapping sends cannot mix.
QCoro::Task<void> EncryptedChannel::_sealAndWrite(FrameType type, qsizetype payloadSize) {
    const qsizetype plainLen = 1 + payloadSize;
    _sendBuffer.resize(4 + kNonceSize + plainLen + kTagSize); // shrinking keeps the bytes
    auto *p = reinterpret_cast<unsigned char *>(_sendBuffer.data());
    // The length counts the type byte and payload but neither nonce nor tag: a payload of 100
    // bytes is announced as 101.
    writeU32BE(_sendBuffer.data(), std::uint32_t(plainLen));
    // Each frame needs a fresh nonce, since repeating one under the same key breaks the cipher's
    // protection.
    if (RAND_bytes(p + 4, kNonceSize) != 1) throw std::runtime_error("RAND_bytes failed");
    p[28] = type.code();
    AeadCipher &c = _cipher();
    if (_prepared.send) {
        c.sealPrepared(*_prepared.send, p + 4, p + 28, size_t(plainLen));
    } else {
        c.sealInPlace(_sendKey, p + 4, p + 28, size_t(plainLen));
    }
    if (_coalesceUpTo > 0) {
        // Copied into the socket's buffer: frames of 4 KiB and more would each stay a block of
        // their own there, and every block is one write to the socket (three per small file).
        _socket->write(_sendBuffer.constData(), _sendBuffer.size());
        // Returning here means the frame is buffered, not sent. With a limit of 65536, a frame
        // that brings the buffer to 40000 returns at once; one that brings it to 70000 waits until
        // everything has drained.
        if (_socket->bytesToWrite() <= _coalesceUpTo && _socket->state() == QAbstractSocket::ConnectedState) co_return;
    } else {
        // The socket may keep a reference to this buffer instead of copying it, which is why
        // _framePayload checks isDetached() before reuse.
        _socket->write(_sendBuffer);
    }
    try {
        co_await drainWrites(_socket);
    } catch (...) {
        // When the watchdog ended the connection, the socket's error is only a consequence, so the
        // timeout is reported in its place.
        if (_watchdog->fired()) throw ChannelException(_watchdog->timeoutText("waiting for the peer to read"));
        throw;
    }
}

// Pushes out what coalescing has held back, as far as the system takes it now, without waiting for
// the rest.
void EncryptedChannel::flush() {
    if (_socket) _socket->flush();
}

QCoro::Task<Frame> EncryptedChannel::recv() {
    if (!_reader) throw SocketException("channel is closed");
    QByteArray header, nonce, body;
    try {
        header = co_await _reader->readExact(4);
        const std::uint32_t length = readU32BE(header);
        // Checked before anything of that size is read. The minimum is 1 because a frame always
        // carries its type byte.
        if (length < 1 || length > kMaxFrameLength)
            throw ChannelException("invalid frame length: " + std::to_string(length));
        nonce = co_await _reader->readExact(kNonceSize);
        body = co_await _reader->readExact(qsizetype(length) + kTagSize);
    } catch (const ChannelException &) {
        // Passes through unchanged, so an invalid length is not reported as a timeout.
        throw;
    } catch (...) {
        if (_watchdog->fired()) throw ChannelException(_watchdog->timeoutText("waiting for the peer"));
        throw;
    }
    const std::uint32_t length = readU32BE(header);
    auto *b = reinterpret_cast<unsigned char *>(body.data());
    AeadCipher &c = _cipher();
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.constData());
    if (_prepared.recv) {
        c.openPrepared(*_prepared.recv, n, b, size_t(body.size()));
    } else {
        c.openInPlace(_recvKey, n, b, size_t(body.size()));
    }
    // The type is part of the encrypted bytes, so it can be read only after opening.
    const FrameType type = FrameType::fromByte(b[0]);
    // Cuts off the tag: for a length of 101, the body shrinks to 101 bytes here and to a payload
    // of 100 below.
    body.truncate(length);
    body.remove(0, 1); // drops the type byte by moving the start; no copy
    co_return Frame{std::move(body), type};
}

AeadCipher &EncryptedChannel::_cipher() {
    // Prepared once per connection, and again only if start-up swaps the cipher meanwhile.
    if (_prepared.cipher != cipher) {
        // Cleared first and given its cipher last, so if prepare throws, the next call starts over
        // instead of using half a set of keys.
        _prepared = Keys{};
        _prepared.send = cipher->prepare(_sendKey);
        _prepared.recv = cipher->prepare(_recvKey);
        _prepared.cipher = cipher;
    }
    return *_prepared.cipher;
}

QCoro::Task<void> EncryptedChannel::close() {
    if (_socket) {
        QPointer<QTcpSocket> socket = _socket;
        // Unlike abort(), this lets buffered bytes go out before the connection closes.
        socket->disconnectFromHost();
        if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
            const bool done = co_await qCoro(socket.data()).waitForDisconnected(std::chrono::seconds(10));
            // A peer that has not let the connection finish within 10 seconds loses whatever is
            // still unsent.
            if (!done && socket) socket->abort();
        }
    }
    if (_reader) _reader->close();
}

// Returns before the connection has ended; a pending recv or send fails on a later turn of the
// event loop. The socket is the call's context, so the call is dropped if the socket is deleted
// first.
void EncryptedChannel::abort() {
    // Aborting at once would resume a waiting recv, whose task may destroy this channel before
    // abort() returns; from the socket's queue nothing of ours is on the stack.
    if (QTcpSocket *s = _socket.data())
        QMetaObject::invokeMethod(
            s, [s] { s->abort(); }, Qt::QueuedConnection);
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> handshakeWithin(QTcpSocket *socket, const LocalIdentity &identity,
                                                               bool initiator, std::chrono::milliseconds limit) {
    Watchdog watchdog(socket);
    // Armed once for the whole handshake, so a peer sending a byte now and then does not extend
    // it.
    watchdog.armDeadline(limit);
    std::unique_ptr<EncryptedChannel> channel;
    try {
        // Named first: GCC 12 destroys a temporary task inside a co_await expression twice.
        QCoro::Task<std::unique_ptr<EncryptedChannel>> handshake =
            initiator ? EncryptedChannel::initiate(socket, identity) : EncryptedChannel::accept(socket, identity);
        channel = co_await std::move(handshake);
    } catch (...) {
        if (watchdog.fired()) throw ChannelException("handshake timed out after " + watchdog.limitText());
        throw;
    }
    // The socket lives on in the channel, which has a watchdog of its own; this limit must not
    // reach past the handshake.
    watchdog.disarm();
    co_return channel;
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> initiateWithin(QString host, quint16 port, LocalIdentity identity,
                                                              std::chrono::milliseconds connectLimit,
                                                              std::chrono::milliseconds handshakeLimit,
                                                              OneShot<> cancel) {
    OwnedSocket socket(new QTcpSocket());
    QPointer<QTcpSocket> watched(socket.get());
    // Shared with the callback, which can run long after this coroutine has finished if cancel
    // completes late.
    auto opening = std::make_shared<bool>(true);
    cancel.onComplete([watched, opening](const auto &) {
        if (!*opening) return; // a channel once made is ended by its user
        if (QTcpSocket *s = watched.data())
            QMetaObject::invokeMethod(
                s, [s] { s->abort(); }, Qt::QueuedConnection);
    });
    std::unique_ptr<EncryptedChannel> channel;
    try {
        co_await connectWithin(socket.get(), host, port, connectLimit);
        // Turns off the delay TCP adds to gather small writes, which would hold up short request
        // and answer frames. Qt applies the option only once the socket is connected.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        channel = co_await handshakeWithin(socket.get(), identity, true, handshakeLimit);
    } catch (...) {
        *opening = false;
        throw;
    }
    *opening = false;
    // Until here OwnedSocket disposes of the socket on every failure; keeping it any longer would
    // leave the socket with two owners.
    socket.release(); // the channel owns it now
    co_return channel;
}

// --- HelloInfo ---

QByteArray HelloInfo::toBytes() const {
    Json j = Json::object();
    j["name"] = name.toStdString();
    j["platform"] = platform.toStdString();
    // An empty list is left out, which fromBytes reads back as no features.
    if (!features.isEmpty()) j["features"] = features.join(QLatin1Char(',')).toStdString();
    return jsonBytes(j);
}

HelloInfo HelloInfo::fromBytes(const QByteArray &bytes) {
    const Json j = parseJsonUtf8(bytes);
    if (!j.is_object()) throw TypeError("hello answer must be a JSON object");
    auto text = [&](const char *key, const char *fallback) {
        // Absent and null both give the fallback. The contains test must come first, because
        // indexing a const Json object with a missing key is undefined.
        if (!j.contains(key) || j[key].is_null()) return QString::fromLatin1(fallback);
        if (!j[key].is_string()) throw TypeError(std::string("\"") + key + "\" must be a string");
        return QString::fromStdString(j[key].get<std::string>());
    };
    HelloInfo info{text("name", "Unknown"), text("platform", "unknown")};
    // Read leniently, as every extra key: anything but a string says nothing.
    if (j.contains("features") && j["features"].is_string())
        info.features = parseFeatureList(QString::fromStdString(j["features"].get<std::string>()));
    return info;
}

QStringList parseFeatureList(const QString &list) {
    QStringList features;
    for (const QString &part : list.split(QLatin1Char(','))) {
        // Counts only the words kept, so empty and overlong parts use up none of the 16 places: "
        // a,,b" gives "a" and "b".
        if (features.size() >= 16) break;
        const QString word = part.trimmed();
        if (!word.isEmpty() && word.size() <= 32) features.append(word);
    }
    return features;
}

} // namespace zuvo
