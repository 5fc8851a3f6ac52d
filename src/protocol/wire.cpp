#include "protocol/wire.h"

#include "protocol/errors.h"

#include <QAbstractSocket>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace zuvo {

namespace {
struct FrameTypeInfo {
    FrameType::Value value;
    std::string_view name;
};
// Declaration order: fromByte scans it linearly.
constexpr FrameTypeInfo kFrameTypes[] = {
    {FrameType::manifest, "manifest"},
    {FrameType::manifestAck, "manifestAck"},
    {FrameType::chunk, "chunk"},
    {FrameType::complete, "complete"},
    {FrameType::done, "done"},
    {FrameType::cancel, "cancel"},
    {FrameType::error, "error"},
    {FrameType::batchManifest, "batchManifest"},
    {FrameType::batchAck, "batchAck"},
    {FrameType::pairingHello, "pairingHello"},
    {FrameType::pairingVerdict, "pairingVerdict"},
    {FrameType::browseListReq, "browseListReq"},
    {FrameType::browseListResp, "browseListResp"},
    {FrameType::browseGetReq, "browseGetReq"},
    {FrameType::browseGetEntry, "browseGetEntry"},
    {FrameType::browseGetChunk, "browseGetChunk"},
    {FrameType::browseGetDone, "browseGetDone"},
    {FrameType::browseError, "browseError"},
    {FrameType::hello, "hello"},
    {FrameType::helloAck, "helloAck"},
};
} // namespace

std::string_view FrameType::name() const {
    for (const auto &info : kFrameTypes) {
        if (info.value == _value) return info.name;
    }
    return "unknown";
}

std::string FrameType::toString() const { return "FrameType." + std::string(name()); }

FrameType FrameType::fromByte(std::uint8_t b) {
    for (const auto &info : kFrameTypes) {
        if (info.value == b) return info.value;
    }
    throw FormatException("unknown frame type: " + std::to_string(b));
}

const std::vector<FrameType> &FrameType::values() {
    static const std::vector<FrameType> all = [] {
        std::vector<FrameType> v;
        for (const auto &info : kFrameTypes) v.emplace_back(info.value);
        return v;
    }();
    return all;
}

QByteArray concat(const std::vector<QByteArray> &parts) {
    qsizetype total = 0;
    for (const auto &p : parts) total += p.size();
    QByteArray out;
    out.reserve(total);
    for (const auto &p : parts) out.append(p);
    return out;
}

std::uint32_t readU32BE(const QByteArray &bytes) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

void writeU32BE(char *out, std::uint32_t value) {
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
}

std::pair<QByteArray, QByteArray> lexSort(const QByteArray &a, const QByteArray &b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? std::pair{QByteArray(a.constData(), a.size()), QByteArray(b.constData(), b.size())}
                         : std::pair{QByteArray(b.constData(), b.size()), QByteArray(a.constData(), a.size())};
        }
    }
    if (b.size() < a.size()) return {QByteArray(b.constData(), b.size()), QByteArray(a.constData(), a.size())};
    return {QByteArray(a.constData(), a.size()), QByteArray(b.constData(), b.size())};
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (qsizetype i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

// --- ByteReader ---

ByteReader::ByteReader(QAbstractSocket *stream) : _stream(stream) {
    // The socket object holds little: a waiting read takes the rest straight from the system,
    // and beyond the read-ahead bytes wait there, whose own limit then holds back the peer.
    stream->setReadBufferSize(kSocketBuffer);
    _sub.push_back(QObject::connect(stream, &QIODevice::readyRead, stream, [this] {
        _budget = kSystemBudget;
        if (_pull()) _pump();
    }));
    _sub.push_back(
        QObject::connect(stream, &QAbstractSocket::errorOccurred, stream, [this](QAbstractSocket::SocketError error) {
            if (!_stream) return;
            // A peer's orderly close is the end of the stream, not a failure.
            if (error == QAbstractSocket::RemoteHostClosedError) {
                _drainThenDone();
                return;
            }
            _onError(std::make_exception_ptr(SocketException(_stream->errorString().toStdString())));
        }));
    _sub.push_back(QObject::connect(stream, &QAbstractSocket::disconnected, stream, [this] { _drainThenDone(); }));
    // Bytes that arrived before the subscription are buffered too.
    _pull(false);
    if (stream->state() == QAbstractSocket::UnconnectedState) _ended = true;
}

void ByteReader::_store(QByteArray piece) {
    if (piece.isEmpty()) return;
    _available += piece.size();
    // The waiting large read comes first in the stream.
    if (!_direct.isNull() && _directFilled < _direct.size()) {
        const qsizetype n = std::min(piece.size(), _direct.size() - _directFilled);
        std::memcpy(_direct.data() + _directFilled, piece.constData(), size_t(n));
        _directFilled += n;
        if (n == piece.size()) return;
        piece.remove(0, n);
    }
    _chunks.push_back(std::move(piece));
}

bool ByteReader::_pull(bool fromSystem) {
    if (!_stream) return false;
    bool got = false;
    // What the socket object holds comes first.
    while (_available < _cap()) {
        const qint64 held = _stream->bytesAvailable();
        if (held <= 0) break;
        if (!_direct.isNull() && _directFilled < _direct.size()) {
            const qint64 n = std::min<qint64>(held, _direct.size() - _directFilled);
            const qint64 r = _stream->read(_direct.data() + _directFilled, n);
            if (r <= 0) break;
            _directFilled += r;
            _available += r;
        } else {
            // read(n) rather than readAll(): Qt hands over a whole buffered block without a copy.
            QByteArray chunk = _stream->read(std::min<qint64>(held, _cap() - _available));
            if (chunk.isEmpty()) break;
            _store(std::move(chunk));
        }
        got = true;
    }
    if (fromSystem && _stream->bytesAvailable() == 0 && _receive()) got = true;
    return got;
}

bool ByteReader::_receive() {
    const qintptr descriptor = _stream->socketDescriptor();
    if (descriptor < 0 || _stream->state() != QAbstractSocket::ConnectedState) return false;
    const int fd = int(descriptor);
    bool got = false;
    while (_budget > 0) {
        const qsizetype want = (_waiter ? _wanted : _cap()) - _available;
        if (want <= 0) break;
        QByteArray piece;
        char *dst = nullptr;
        qsizetype room = 0;
        if (!_direct.isNull()) {
            dst = _direct.data() + _directFilled;
            room = _direct.size() - _directFilled;
        } else {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) break;
            room =
                _waiter ? std::max(want, std::min<qsizetype>(pending, kSmallRead)) : std::min<qsizetype>(want, pending);
            piece = QByteArray(room, Qt::Uninitialized);
            dst = piece.data();
        }
        const ssize_t r = ::recv(fd, dst, size_t(room), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        // Nothing more now. An end or a failure is left in the socket, whose object reports it.
        if (r <= 0) break;
        got = true;
        _budget -= r;
        if (piece.isNull()) {
            _directFilled += r;
            _available += r;
        } else {
            piece.truncate(r);
            _store(std::move(piece));
        }
        if (r < room) break;
    }
    return got;
}

void ByteReader::_startDirect() {
    // A large read is filled in place: what is buffered moves in once, the rest arrives there.
    _direct = QByteArray(_wanted, Qt::Uninitialized);
    _directFilled = 0;
    while (!_chunks.empty()) {
        const QByteArray &front = _chunks.front();
        std::memcpy(_direct.data() + _directFilled, front.constData(), size_t(front.size()));
        _directFilled += front.size();
        _chunks.pop_front();
    }
}

void ByteReader::_undoDirect() {
    // A large read that failed hands its bytes back, so later reads see the stream as it is.
    if (_direct.isNull()) return;
    _direct.truncate(_directFilled);
    if (!_direct.isEmpty()) _chunks.push_front(std::move(_direct));
    _direct = QByteArray();
    _directFilled = 0;
}

ByteReader::~ByteReader() {
    // Unsubscribe only: resuming a waiting task from a destructor could run it against freed state.
    for (auto &c : _sub) QObject::disconnect(c);
}

void ByteReader::_drainThenDone() {
    // The socket is done: whatever it still holds (at most its own capped buffer) is buffered here.
    if (_stream && _stream->bytesAvailable() > 0) _store(_stream->readAll());
    _onDone();
}

void ByteReader::close() {
    for (auto &c : _sub) QObject::disconnect(c);
    _sub.clear();
    _stream = nullptr;
    _closed = true; // later reads fail at once rather than wait for a stream that is gone
    _undoDirect();
    // A read still waiting ends with an error rather than leaving its task suspended forever.
    if (_waiter) {
        _resultError = std::make_exception_ptr(StateError("stream closed: reader closed"));
        std::exchange(_waiter, nullptr).resume();
    }
}

void ByteReader::_onData(QByteArray chunk) {
    if (chunk.isEmpty()) return;
    _store(std::move(chunk));
    _pump();
}

void ByteReader::_onError(std::exception_ptr error) {
    _error = std::move(error);
    _pump();
}

void ByteReader::_onDone() {
    _ended = true;
    _pump();
}

std::exception_ptr ByteReader::_failureFor(qsizetype wanted) const {
    if (_error) return _error;
    if (_available >= wanted) return nullptr;
    if (_closed) return std::make_exception_ptr(StateError("stream closed: reader closed"));
    if (_ended) {
        return std::make_exception_ptr(
            StreamClosed("stream closed: needed " + std::to_string(wanted) + ", had " + std::to_string(_available)));
    }
    return nullptr;
}

void ByteReader::_pump() {
    if (!_waiter) return;
    if (_error) {
        _undoDirect();
        _resultError = _error;
    } else if (_available >= _wanted) {
        _result = _take(_wanted);
    } else if (_ended) {
        _undoDirect();
        _resultError = _failureFor(_wanted);
    } else {
        return;
    }
    // Resuming is the last step: the reader may be gone once the read's owner continues.
    std::exchange(_waiter, nullptr).resume();
}

QByteArray ByteReader::_take(qsizetype n) {
    QByteArray out = _takeBuffered(n);
    // Only what the socket object holds: the system's bytes wait for the read that needs them.
    _pull(false);
    return out;
}

QByteArray ByteReader::_takeBuffered(qsizetype n) {
    if (n == 0) return {};
    if (!_direct.isNull()) {
        // Only the read it was made for takes it, once it is full.
        _available -= _direct.size();
        _directFilled = 0;
        return std::exchange(_direct, QByteArray());
    }
    // A whole chunk that is exactly what is needed is handed over without a copy.
    if (_chunks.front().size() == n) {
        QByteArray out = std::move(_chunks.front());
        _chunks.pop_front();
        _available -= n;
        return out;
    }
    QByteArray out(n, Qt::Uninitialized);
    char *dst = out.data();
    qsizetype copied = 0;
    while (copied < n) {
        QByteArray &front = _chunks.front();
        const qsizetype need = n - copied;
        if (front.size() > need) {
            std::memcpy(dst + copied, front.constData(), need);
            front.remove(0, need); // moves the start pointer; no copy of the remainder
            _available -= need;
            copied += need;
        } else {
            std::memcpy(dst + copied, front.constData(), front.size());
            copied += front.size();
            _available -= front.size();
            _chunks.pop_front();
        }
    }
    return out;
}

bool ByteReader::ReadOp::await_ready() {
    if (reader->_waiter) throw StateError("concurrent readExact");
    if (wanted == 0) return true;
    return reader->_error || reader->_available >= wanted || reader->_ended || reader->_closed;
}

bool ByteReader::ReadOp::await_suspend(std::coroutine_handle<> h) {
    reader->_waiter = h;
    reader->_wanted = wanted;
    if (wanted >= kDirectRead && reader->_stream) reader->_startDirect();
    // Whatever the socket object already holds for it, then the system's socket within what is
    // left of this wake-up's budget: a peer that always has more to send never keeps the event
    // loop waiting.
    while (reader->_available < wanted && reader->_pull(reader->_budget > 0)) {}
    if (reader->_available >= wanted || reader->_error || reader->_ended) {
        reader->_waiter = nullptr;
        return false; // completed by await_resume at once
    }
    suspended = true;
    reader->_result = {};
    reader->_resultError = nullptr;
    return true;
}

QByteArray ByteReader::ReadOp::await_resume() {
    if (wanted == 0) return {};
    if (suspended) {
        // Completed by _pump.
        if (auto e = std::exchange(reader->_resultError, nullptr)) std::rethrow_exception(e);
        return std::exchange(reader->_result, {});
    }
    if (auto e = reader->_failureFor(wanted)) {
        reader->_undoDirect();
        std::rethrow_exception(e);
    }
    return reader->_take(wanted);
}

} // namespace zuvo
