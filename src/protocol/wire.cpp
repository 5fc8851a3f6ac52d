#include "protocol/wire.h"

#include "protocol/errors.h"

#include <QAbstractSocket>
#include <cstring>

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
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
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
    // Beyond the cap, bytes wait in the socket, whose own limit then holds back the peer.
    stream->setReadBufferSize(kReadAhead);
    _sub.push_back(QObject::connect(stream, &QIODevice::readyRead, stream, [this] {
        if (_pull()) _pump();
    }));
    _sub.push_back(QObject::connect(stream, &QAbstractSocket::errorOccurred, stream,
                                    [this](QAbstractSocket::SocketError error) {
        if (!_stream) return;
        // A peer's orderly close is the end of the stream, not a failure.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            _drainThenDone();
            return;
        }
        _onError(std::make_exception_ptr(SocketException(_stream->errorString().toStdString())));
    }));
    _sub.push_back(QObject::connect(stream, &QAbstractSocket::disconnected, stream, [this] {
        _drainThenDone();
    }));
    // Bytes that arrived before the subscription are buffered too.
    _pull();
    if (stream->state() == QAbstractSocket::UnconnectedState) _ended = true;
}

bool ByteReader::_pull() {
    if (!_stream || _available >= _cap()) return false;
    const qint64 n = std::min<qint64>(_stream->bytesAvailable(), _cap() - _available);
    if (n <= 0) return false;
    // read(n) rather than readAll(): Qt hands over a whole buffered block without a copy.
    QByteArray chunk = _stream->read(n);
    if (chunk.isEmpty()) return false;
    _available += chunk.size();
    _chunks.push_back(std::move(chunk));
    return true;
}

ByteReader::~ByteReader() {
    // Unsubscribe only: resuming a waiting task from a destructor could run it against freed state.
    for (auto &c : _sub) QObject::disconnect(c);
}

void ByteReader::_drainThenDone() {
    // The socket is done: whatever it still holds (at most its own capped buffer) is buffered here.
    if (_stream && _stream->bytesAvailable() > 0) {
        QByteArray rest = _stream->readAll();
        _available += rest.size();
        _chunks.push_back(std::move(rest));
    }
    _onDone();
}

void ByteReader::close() {
    for (auto &c : _sub) QObject::disconnect(c);
    _sub.clear();
    _stream = nullptr;
    // A read still waiting ends with an error rather than leaving its task suspended forever.
    if (_waiter) {
        _resultError = std::make_exception_ptr(StateError("stream closed: reader closed"));
        std::exchange(_waiter, nullptr).resume();
    }
}

void ByteReader::_onData(QByteArray chunk) {
    if (chunk.isEmpty()) return;
    _available += chunk.size();
    _chunks.push_back(std::move(chunk));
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
    if (_ended) {
        return std::make_exception_ptr(StateError("stream closed: needed " + std::to_string(wanted) +
                                                  ", had " + std::to_string(_available)));
    }
    return nullptr;
}

void ByteReader::_pump() {
    if (!_waiter) return;
    if (_error) {
        _resultError = _error;
    } else if (_available >= _wanted) {
        _result = _take(_wanted);
    } else if (_ended) {
        _resultError = _failureFor(_wanted);
    } else {
        return;
    }
    // Resuming is the last step: the reader may be gone once the read's owner continues.
    std::exchange(_waiter, nullptr).resume();
}

QByteArray ByteReader::_take(qsizetype n) {
    QByteArray out = _takeBuffered(n);
    _pull();
    return out;
}

QByteArray ByteReader::_takeBuffered(qsizetype n) {
    if (n == 0) return {};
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
    return reader->_error || reader->_available >= wanted || reader->_ended;
}

bool ByteReader::ReadOp::await_suspend(std::coroutine_handle<> h) {
    reader->_waiter = h;
    reader->_wanted = wanted;
    // A read larger than the read-ahead takes what the socket already holds for it.
    while (reader->_available < wanted && reader->_pull()) {
    }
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
    if (auto e = reader->_failureFor(wanted)) std::rethrow_exception(e);
    return reader->_take(wanted);
}

} // namespace zuvo
