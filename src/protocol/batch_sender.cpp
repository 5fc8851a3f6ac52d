// The sending half of a batch: one file at a time, or streamed when the receiver asks for it.
#include "protocol/batch_transfer.h"

#include "protocol/batch_common.h"
#include "protocol/errors.h"

#include <QStringDecoder>

#include <set>

namespace zuvo {

using batch_detail::kCoalesceBytes;
using batch_detail::startOffset;
using batch_detail::typeName;

namespace {

// Thrown inside a sender run when its cancel signal ends a wait.
struct CancelledByUs {};

void putU32BE(char out[4], quint32 v) { writeU32BE(out, v); }

// Malformed UTF-8 turns into replacement characters instead of an error, so a receiver's message
// can be reported whatever bytes it holds.
QString utf8Text(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    return QString(utf8.decode(bytes));
}

} // namespace

// The channel is held by reference and must outlive the sender, whose destructor still uses its
// watchdog. The link is shared with the cancel callback set in run(), which can fire after the
// sender is gone.
BatchSender::BatchSender(EncryptedChannel &channel, BatchManifest manifest, std::vector<OutgoingFile> files,
                         TransferProgress onProgress, OneShot<> cancel, ChannelLimits limits)
    : _channel(channel), _manifest(std::move(manifest)), _files(std::move(files)), _onProgress(std::move(onProgress)),
      _cancel(std::move(cancel)), _limits(limits), _link(std::make_shared<Link>(Link{&channel, false})) {}

// Clearing the link turns a later cancel callback into a no-op; without it the callback would
// reach through a pointer nobody keeps valid.
BatchSender::~BatchSender() {
    _link->channel = nullptr;
    _channel.watchdog().disarm();
}

// After a cancel the limit is capped at the grace, so re-arming between steps cannot stretch the
// wait again: with a grace of 5 s, a limit of 60 s becomes 5 s and one of 2 s stays.
void BatchSender::_armIdle(std::chrono::milliseconds limit) {
    _channel.watchdog().armIdle(_cancelled() ? std::min(limit, _limits.cancelGrace) : limit);
}

// Turns every way _run() can end by exception into a result, so the caller reads the outcome from
// the return value.
QCoro::Task<TransferResult> BatchSender::run() {
    // A wait for the verdict ends at once; any other wait once the receiver has been quiet for
    // the grace (a receiver that stops reading would otherwise hold us for ever).
    _cancel.onComplete([link = _link, grace = _limits.cancelGrace](const auto &) {
        if (!link->channel) return;
        if (link->awaitingVerdict) {
            // The watchdog is disarmed during the verdict wait, so there is no idle limit to
            // shorten; aborting the channel is what ends the pending receive.
            link->channel->abort();
        } else {
            link->channel->watchdog().armIdle(grace);
        }
    });
    std::exception_ptr failure;
    try {
        co_return co_await _run();
    } catch (const CancelledByUs &) {
        co_return TransferResult::cancelledByUs();
    } catch (...) {
        failure = std::current_exception();
    }
    // An error that surfaces after a cancel is usually its consequence, such as the aborted
    // channel or the expired grace, so it is reported as the cancel.
    if (_cancelled()) co_return TransferResult::cancelledByUs();
    co_return TransferResult::failed(failure);
}

// Receives one control frame, checking for a cancel before and after the wait. The exception is
// stored rather than handled in place because a catch block cannot contain co_await, and closing
// the channel needs one.
QCoro::Task<Frame> BatchSender::_recvOrCancel() {
    if (_cancelled()) {
        co_await _channel.close();
        throw CancelledByUs{};
    }
    std::exception_ptr failure;
    std::optional<Frame> frame;
    try {
        frame = co_await _channel.recv();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancel outranks both outcomes of the wait: a frame that arrived meanwhile is dropped, and
    // a receive error is not reported as such.
    if (_cancelled()) {
        co_await _channel.close();
        throw CancelledByUs{};
    }
    if (failure) std::rethrow_exception(failure);
    if (frame->payload.size() > kMaxControlPayload)
        throw ChannelException("frame too large for " + typeName(frame->type) + ": " +
                               std::to_string(frame->payload.size()));
    co_return std::move(*frame);
}

// Adds the stream offer to a copy, leaving _manifest as the plain form that _run() falls back to.
// The plain manifest is also the answer when streaming is off, there are no files, chunk sizes
// differ or an id repeats: ids a, b, a stop at the third insert.
BatchManifest BatchSender::_offer() const {
    if (!_offerStreaming || _files.empty()) return _manifest;
    StreamOffer stream;
    stream.chunkSize = _files.front().manifest.chunkSize();
    std::set<QString> ids;
    for (const OutgoingFile &f : _files) {
        // One chunk size, and one id per file: each file resumes apart.
        if (f.manifest.chunkSize() != stream.chunkSize || !ids.insert(f.manifest.transferId()).second) return _manifest;
        stream.transferIds.push_back(f.manifest.transferId());
    }
    BatchManifest offer = _manifest;
    offer.setStream(std::move(stream));
    return offer;
}

QCoro::Task<TransferResult> BatchSender::_run() {
    _armIdle(_limits.idle);
    const BatchManifest streamed = _offer();
    QByteArray offer = streamed.toBytes();
    bool offeredStream = streamed.stream().has_value();
    if (offeredStream && offer.size() > qsizetype(kMaxPayload)) {
        offer = _manifest.toBytes(); // the ids would not fit: one file at a time
        // Cleared along with the offer, so a stream answer to a plain manifest is not followed.
        offeredStream = false;
    }
    co_await _channel.send(FrameType::batchManifest, offer);

    // The verdict takes as long as the user does.
    _channel.watchdog().disarm();
    // Tells the cancel callback to abort instead of arming the watchdog. It has to be reset on
    // failure too, which is why the exception is held until after the reset.
    _link->awaitingVerdict = true;
    std::optional<Frame> ackFrame;
    std::exception_ptr failure;
    try {
        ackFrame = co_await _recvOrCancel();
    } catch (...) {
        failure = std::current_exception();
    }
    _link->awaitingVerdict = false;
    if (failure) std::rethrow_exception(failure);
    if (ackFrame->type != FrameType::batchAck)
        throw ChannelException("expected BATCH_ACK, got " + typeName(ackFrame->type));
    const BatchAck ack = BatchAck::fromBytes(ackFrame->payload);
    _receiverKeptFolders = ack.accepted() && ack.keepsFolders();
    if (!ack.accepted()) co_return TransferResult::rejected(ack.rejectReason().value_or(QStringLiteral("rejected")));
    // Streaming needs both halves: we offered it and the receiver answered with its terms.
    // Otherwise the files go one at a time.
    if (offeredStream && ack.stream()) co_return co_await _runStreamed(*ack.stream());

    _armIdle(_limits.idle);
    // Runs across the whole batch and includes the parts the receiver already held, so progress
    // can reach the manifest's total.
    qint64 bytesDone = 0;
    for (int i = 0; i < int(_files.size()); ++i) {
        if (auto end = co_await _sendFile(i, bytesDone)) co_return std::move(*end);
    }
    // The last file's answer.
    if (_awaitingDone) {
        if (auto end = co_await _recvDone()) co_return std::move(*end);
    }
    co_return TransferResult::completed();
}

// Reads the answer to the last complete sent. An empty return means the file was saved and the
// batch goes on; a result ends the batch. The flag is cleared before the wait, so one answer is
// not awaited twice.
QCoro::Task<std::optional<TransferResult>> BatchSender::_recvDone() {
    // The receiver syncs and moves the file before it answers.
    _awaitingDone = false;
    _armIdle(_limits.finalize);
    Frame frame = co_await _recvOrCancel();
    _armIdle(_limits.idle);
    switch (frame.type) {
    case FrameType::error: co_return TransferResult::failed(utf8Text(frame.payload));
    case FrameType::cancel: co_return TransferResult::cancelledByPeer();
    case FrameType::done: co_return std::nullopt;
    default: throw ChannelException("expected DONE, got " + typeName(frame.type));
    }
}

// Sends one file, overlapping its offer with the previous file's saving. For two files the order
// is manifest 1, ack 1, chunks 1, complete 1, manifest 2, done 1, ack 2. An empty return means
// carry on.
QCoro::Task<std::optional<TransferResult>> BatchSender::_sendFile(int i, qint64 &bytesDone) {
    const TransferManifest &m = _files[size_t(i)].manifest;
    if (_cancelled()) {
        co_await _channel.send(FrameType::cancel);
        co_return TransferResult::cancelledByUs();
    }
    // The offer goes out while the receiver still saves the previous file: its answer comes
    // first, since each side reads its frames in order.
    std::exception_ptr offerFailure;
    try {
        co_await _channel.send(FrameType::manifest, m.toBytes());
    } catch (...) {
        // With no answer outstanding, nothing better can be learned from the channel. Otherwise
        // the receiver may have sent its reason before the connection broke, so that is read
        // first.
        if (!_awaitingDone) throw;
        offerFailure = std::current_exception(); // the answer already sent says more
    }
    if (_awaitingDone) {
        if (auto end = co_await _recvDone()) co_return std::move(*end);
    }
    // The previous file's answer was a plain done, so the failed send is what ends the batch after
    // all.
    if (offerFailure) std::rethrow_exception(offerFailure);
    Frame frame = co_await _recvOrCancel();
    if (frame.type == FrameType::error) co_return TransferResult::failed(utf8Text(frame.payload));
    if (frame.type != FrameType::manifestAck)
        throw ChannelException("expected MANIFEST_ACK, got " + typeName(frame.type));
    const ManifestAck mack = ManifestAck::fromBytes(frame.payload);
    if (!mack.accepted()) co_return TransferResult::rejected(*mack.rejectReason());

    // The stop test is constantly false because nothing reads the channel while these chunks go
    // out. An error or cancel the receiver sends mid-file is met later, in _recvDone().
    if (auto end = co_await _sendChunks(i, mack.resumeFromChunk(), bytesDone, [] { return false; })) co_return end;
    co_await _channel.send(FrameType::complete);
    // Its done is read after the next file's offer has gone out, or at the end of the batch.
    _awaitingDone = true;
    co_return std::nullopt;
}

// Sends files back to back while _readStreamed() consumes the answers; the two meet in the shared
// state. The reader uses this object and its channel, so every path from its start on waits for it
// to end before returning.
QCoro::Task<TransferResult> BatchSender::_runStreamed(StreamAnswer answer) {
    const int n = int(_files.size());
    std::vector<qint64> resume(size_t(n), 0);
    // Files the answer leaves out start at chunk 0. An index of 2 in a batch of two is refused as
    // file 3 of 2.
    for (const auto &[index, chunk] : answer.resume) {
        if (index >= n)
            throw ChannelException("resume point for file " + std::to_string(index + 1) + " of " + std::to_string(n));
        resume[size_t(index)] = chunk;
    }
    // Shared ownership, since the cancel callback below keeps a reference that can outlast this
    // call.
    auto state = std::make_shared<StreamState>();
    _cancel.onComplete([state](const auto &) { state->notify(); });
    QCoro::Task<void> reader = _readStreamed(state, resume);
    // The small frames of small files go out together rather than one write each.
    _channel.setCoalescing(kCoalesceBytes);

    std::optional<TransferResult> result;
    std::exception_ptr failure;
    try {
        qint64 bytesDone = 0;
        // The sizes of the files sent whose done has not come yet.
        std::vector<qint64> sentBytes(size_t(n) + 1, 0);
        const auto ended = [&] { return state->end || state->finished || _cancelled(); };
        for (int i = 0; i < n && !ended(); ++i) {
            // Rechecks after each wake, because the reader also notifies for a manifest ack, which
            // frees no room in the window.
            while (!ended()) {
                const int inFlight = i - state->done;
                // sentBytes holds running totals, so a difference gives the bytes in flight. For
                // sizes 10, 20 and 30 with one done and i = 3, that is 60 - 10 = 50.
                const qint64 inFlightBytes = sentBytes[size_t(i)] - sentBytes[size_t(state->done)];
                // With nothing in flight a file goes out whatever the window says; waiting then
                // would be for a done that cannot come. The next file's own size is not counted,
                // so the bytes in flight can exceed the window by that file.
                if (inFlight == 0 || (inFlight < answer.windowFiles && inFlightBytes < answer.windowBytes)) break;
                _armIdle(_limits.finalize); // the receiver saves a group of files before their dones
                OneShot<> wake = state->wake;
                co_await wake;
            }
            if (ended()) break;
            _armIdle(_limits.idle);
            result = co_await _streamFile(i, resume[size_t(i)], bytesDone, *state);
            if (result) break;
            sentBytes[size_t(i) + 1] = sentBytes[size_t(i)] + _files[size_t(i)].manifest.size();
        }
        // Everything is sent or the run has ended; what remains is the wait for outstanding dones,
        // which the reader closes by setting finished.
        _armIdle(_limits.finalize);
        while (!result && !ended()) {
            OneShot<> wake = state->wake;
            co_await wake;
        }
        // Covers a cancel noticed between files or while waiting. One noticed inside a chunk has
        // already sent its cancel frame and set result, so the frame is not sent twice.
        if (!result && _cancelled() && !state->end && !state->finished) {
            co_await _channel.send(FrameType::cancel);
            result = TransferResult::cancelledByUs();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Frames still held back, a cancel among them, must leave before the wait for the reader, or
    // the receiver would not hear why it should close.
    _channel.setCoalescing(0);
    _channel.flush();
    if (!state->finished) {
        // A receiver told of a cancel closes; one that fails us is dropped at once.
        if (failure)
            _channel.abort();
        else
            _armIdle(_limits.cancelGrace);
        OneShot<> readerEnded = state->readerEnded;
        co_await readerEnded;
    }
    // A cancel that came too late to change anything is ignored: with all n dones in and no result
    // or failure, the batch is completed. Likewise an end sent by the receiver stands if nothing
    // failed here.
    if (_cancelled() && (result || failure || (!state->end && state->done < n)))
        co_return TransferResult::cancelledByUs();
    // The receiver's own reason comes before our send failure, which may just be the effect of it
    // closing the connection.
    if (state->end) co_return std::move(*state->end);
    if (result) co_return std::move(*result);
    if (failure) std::rethrow_exception(failure);
    if (state->failure) std::rethrow_exception(state->failure);
    co_return TransferResult::completed();
}

// Keeps done <= acked <= n while counting answers. Exceptions are stored in the state rather than
// thrown, so the sending side learns of them through its normal wake.
QCoro::Task<void> BatchSender::_readStreamed(std::shared_ptr<StreamState> state, std::vector<qint64> resume) {
    const int n = int(_files.size());
    try {
        while (state->done < n) {
            Frame frame = co_await _channel.recv();
            if (frame.payload.size() > kMaxControlPayload)
                throw ChannelException("frame too large for " + typeName(frame.type) + ": " +
                                       std::to_string(frame.payload.size()));
            if (frame.type == FrameType::manifestAck) {
                if (state->acked >= n) throw ChannelException("MANIFEST_ACK beyond the last file");
                const ManifestAck ack = ManifestAck::fromBytes(frame.payload);
                // Acks carry no file number; they are matched by order. With two acks counted, the
                // next belongs to index 2.
                const int index = state->acked++;
                if (!ack.accepted()) {
                    state->end = TransferResult::rejected(*ack.rejectReason());
                } else if (ack.resumeFromChunk() != resume[size_t(index)]) {
                    // Chunks may already be on their way from the point agreed for the whole
                    // batch, so a different one in the ack cannot be honoured and ends the run.
                    state->end = TransferResult::failed(QStringLiteral("receiver resumes file %1 at chunk %2, not %3")
                                                            .arg(index + 1)
                                                            .arg(ack.resumeFromChunk())
                                                            .arg(resume[size_t(index)]));
                }
            } else if (frame.type == FrameType::done) {
                if (state->done >= state->acked) throw ChannelException("DONE before its MANIFEST_ACK");
                ++state->done;
            } else if (frame.type == FrameType::error) {
                state->end = TransferResult::failed(utf8Text(frame.payload));
            } else if (frame.type == FrameType::cancel) {
                state->end = TransferResult::cancelledByPeer();
            } else {
                throw ChannelException("unexpected frame while streaming: " + typeName(frame.type));
            }
            if (state->end) break;
            state->notify();
        }
    } catch (...) {
        state->failure = std::current_exception();
    }
    // finished is set before the wake so the woken sender sees it. readerEnded comes last: once it
    // completes, _runStreamed() may return and the sender may be destroyed.
    state->finished = true;
    state->notify();
    state->readerEnded.complete();
}

// Does not wait for the manifest ack; k comes from the batch answer and the reader checks the ack
// against it.
QCoro::Task<std::optional<TransferResult>> BatchSender::_streamFile(int i, qint64 k, qint64 &bytesDone,
                                                                    const StreamState &state) {
    co_await _channel.send(FrameType::manifest, _files[size_t(i)].manifest.toBytes());
    const auto receiverEnded = [&state] { return state.end || state.finished; };
    if (auto end = co_await _sendChunks(i, k, bytesDone, receiverEnded)) co_return end;
    // The chunks may have been cut short, so no complete is sent for them.
    if (receiverEnded()) co_return std::nullopt; // the reader has the batch's end
    co_await _channel.send(FrameType::complete);
    co_return std::nullopt;
}

// Sends the chunks of one file for both modes. A result means cancelled; an empty return covers
// both the end of the file and a stop, and leaves sending complete to the caller.
QCoro::Task<std::optional<TransferResult>> BatchSender::_sendChunks(int i, qint64 k, qint64 &bytesDone,
                                                                    std::function<bool()> stop) {
    const int n = int(_files.size());
    const qint64 bytesTotal = _manifest.totalSize();
    const OutgoingFile &file = _files[size_t(i)];
    const qint64 size = file.manifest.size();
    const qint64 chunkSize = file.manifest.chunkSize();
    // The start offset and the short-read test below both depend on a positive chunk size.
    if (chunkSize <= 0) throw std::invalid_argument("chunk size must be positive");
    const qint64 start = startOffset(k, size, chunkSize);
    qint64 fileBytes = start;
    bytesDone += start;
    _onProgress({i, n, fileBytes, size, bytesDone, bytesTotal});

    // Each chunk is read from the file straight into its frame; a short read is the end.
    auto stream = file.source->openRead(start);
    bool cancelledAfterRead = false;
    while (!stop()) {
        char head[4];
        putU32BE(head, quint32(k));
        qsizetype count = 0;
        // Returning -1 leaves the frame unsent, for an exhausted file as well as for a cancel. A
        // cancel seen at the end of the file is left to the caller, since no chunk is being
        // dropped.
        EncryptedChannel::Fill read = [&](char *body, qsizetype max) -> qsizetype {
            count = stream->readInto(body, max);
            if (count > 0 && _cancelled()) cancelledAfterRead = true;
            return count > 0 && !cancelledAfterRead ? count : -1;
        };
        const bool sent =
            co_await _channel.sendFilled(FrameType::chunk, QByteArrayView(head, 4), chunkSize, std::move(read));
        // Tested before sent, because an unsent frame alone would look like the end of the file.
        // The source is released before the cancel frame's send, which may have to wait.
        if (cancelledAfterRead) {
            stream.reset();
            co_await _channel.send(FrameType::cancel);
            co_return TransferResult::cancelledByUs();
        }
        if (!sent) break;
        fileBytes += count;
        bytesDone += count;
        _onProgress({i, n, fileBytes, size, bytesDone, bytesTotal});
        ++k;
        // Saves a further read after a short chunk: 10 bytes in chunks of 4 end at the 2-byte one.
        // With 8 bytes both chunks are full, and the empty third read ends the loop above.
        if (count < chunkSize) break;
    }
    co_return std::nullopt;
}

} // namespace zuvo
