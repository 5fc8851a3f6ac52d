#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QAbstractSocket;

namespace zuvo {

// The type byte of a frame.
class FrameType {
public:
    enum Value : std::uint8_t {
        manifest = 0x01,
        manifestAck = 0x02,
        chunk = 0x03,
        complete = 0x04,
        done = 0x05,
        cancel = 0x06,
        error = 0x07,
        batchManifest = 0x08,
        batchAck = 0x09,
        pairingHello = 0x10,
        pairingVerdict = 0x11,
        browseListReq = 0x20,
        browseListResp = 0x21,
        browseGetReq = 0x22,
        browseGetEntry = 0x23,
        browseGetChunk = 0x24,
        browseGetDone = 0x25,
        browseError = 0x26,
        hello = 0x30,
        helloAck = 0x31,
    };

    constexpr FrameType(Value v) : _value(v) {}
    constexpr operator Value() const { return _value; }
    constexpr std::uint8_t code() const { return _value; }

    // The value's name alone, e.g. "batchAck".
    std::string_view name() const;
    // The printed form, e.g. "FrameType.batchAck".
    std::string toString() const;

    // Linear scan in declaration order; FormatException "unknown frame type: <b>" otherwise.
    static FrameType fromByte(std::uint8_t b);
    static const std::vector<FrameType> &values();

private:
    Value _value;
};

// Frame limits: a receiver accepts plaintext lengths 1..kMaxFrameLength; the largest payload
// both ends accept is one byte less.
inline constexpr std::uint32_t kMaxFrameLength = 4'194'304;
inline constexpr std::uint32_t kMaxPayload = kMaxFrameLength - 1;
inline constexpr int kNonceSize = 24;
inline constexpr int kTagSize = 16;

QByteArray concat(const std::vector<QByteArray> &parts);
std::uint32_t readU32BE(const QByteArray &bytes);
void writeU32BE(char *out, std::uint32_t value);
std::pair<QByteArray, QByteArray> lexSort(const QByteArray &a, const QByteArray &b);
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// Turns a socket's arbitrary chunks into exact-length reads. Every chunk is buffered as it
// arrives, whether or not a read waits; one read may be outstanding at a time.
class ByteReader {
public:
    explicit ByteReader(QAbstractSocket *stream);
    virtual ~ByteReader();
    ByteReader(const ByteReader &) = delete;
    ByteReader &operator=(const ByteReader &) = delete;

    struct ReadOp {
        ByteReader *reader;
        qsizetype wanted;
        bool suspended = false;
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> h);
        QByteArray await_resume();
    };
    // co_await readExact(n) yields exactly the next n bytes of the stream.
    ReadOp readExact(qsizetype n) { return ReadOp{this, n}; }

    // Ends the subscription; a read still outstanding, and every later one that the buffered
    // bytes cannot fill, fails with "stream closed: reader closed".
    void close();

    qsizetype available() const { return _available; }
    std::size_t bufferedChunks() const { return _chunks.size(); }

protected:
    ByteReader() = default; // no stream: events arrive through the hooks below

    void _onData(QByteArray chunk);
    void _onError(std::exception_ptr error);
    void _onDone();

private:
    void _pump();
    void _drainThenDone();
    bool _pull(bool fromSystem = true);
    bool _receive();
    void _store(QByteArray piece);
    void _startDirect();
    void _undoDirect();
    QByteArray _takeBuffered(qsizetype n);

    // What is read ahead of the reads: it bounds the memory one connection holds (the rest
    // waits in the system's socket buffer and holds the peer back). A larger read takes what
    // it needs.
    static constexpr qsizetype kReadAhead = 512 * 1024;
    // What the socket object itself buffers per wake-up; a waiting read takes the rest from the
    // system's socket straight into its own memory.
    static constexpr qsizetype kSocketBuffer = 4 * 1024;
    // Reads at least this large are filled in place (one copy from the system, no joining);
    // smaller ones take up to kSmallRead from the system at a time.
    static constexpr qsizetype kDirectRead = 64 * 1024;
    static constexpr qsizetype kSmallRead = 8 * 1024;
    // What reads may take from the system's socket per wake-up of the event loop.
    static constexpr qsizetype kSystemBudget = 1024 * 1024;
    qsizetype _cap() const { return _waiter ? std::max(kReadAhead, _wanted) : kReadAhead; }
    QByteArray _take(qsizetype n);
    std::exception_ptr _failureFor(qsizetype wanted) const;

    std::vector<QMetaObject::Connection> _sub;
    QPointer<QAbstractSocket> _stream;
    std::deque<QByteArray> _chunks;
    // The waiting large read, filled in place; its bytes come before any in _chunks.
    QByteArray _direct;
    qsizetype _directFilled = 0;
    qsizetype _available = 0; // unread bytes, in _direct and _chunks
    qsizetype _budget = 0;
    bool _ended = false;
    bool _closed = false;
    std::exception_ptr _error;
    std::coroutine_handle<> _waiter;
    qsizetype _wanted = 0;
    // Outcome handed from _pump to the resumed read.
    QByteArray _result;
    std::exception_ptr _resultError;
};

} // namespace zuvo
