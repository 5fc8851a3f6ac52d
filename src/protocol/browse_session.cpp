/*
 * Runs a file browser's requests over one encrypted channel: each operation sends a single request
 * frame, then takes the frames that follow as its answer. Listing reads one frame; a download
 * reads a header, chunks and a closing frame, checking the byte count on the way. Failures,
 * whether reported by the peer or a wrong order of frames, leave as exceptions.
 */
#include "protocol/browse_session.h"

#include "protocol/channel.h"

#include <string>
#include <utility>

namespace zuvo {

namespace {

QString typeName(FrameType type) {
    const auto name = type.name();
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

} // namespace

BrowseClient::BrowseClient(std::shared_ptr<EncryptedChannel> channel) : _channel(std::move(channel)) {}

QCoro::Task<BrowseListResponse> BrowseClient::list(std::optional<QString> parentId) {
    // The coroutine's own reference keeps the channel alive across the waits, even if the client
    // is destroyed meanwhile.
    auto channel = _channel;
    // Built apart from the co_await: GCC 12 destroys an aggregate temporary there twice.
    const QByteArray request = BrowseListRequest{std::move(parentId)}.toBytes();
    co_await channel->send(FrameType::browseListReq, request);
    const Frame frame = co_await channel->recv();
    switch (frame.type) {
    case FrameType::browseError: throw BrowseErrorPayload::fromBytes(frame.payload).toException();
    case FrameType::browseListResp: co_return BrowseListResponse::fromBytes(frame.payload);
    default: throw BrowseException(QStringLiteral("expected browseListResp, got ") + typeName(frame.type));
    }
}

QCoro::Task<BrowseGetEntry> BrowseClient::get(QString id, OnEntry onEntry, OnChunk onChunk, OnProgress onProgress) {
    auto channel = _channel;
    const QByteArray request = BrowseGetRequest{std::move(id)}.toBytes();
    co_await channel->send(FrameType::browseGetReq, request);

    // Bytes onChunk has finished with, never more than entry->size.
    qint64 received = 0;
    std::optional<BrowseGetEntry> entry;
    for (;;) {
        const Frame frame = co_await channel->recv();
        // Tested ahead of the switch, because a break inside it would leave only the switch and
        // not the loop.
        if (frame.type == FrameType::browseGetDone) break;
        switch (frame.type) {
        case FrameType::browseGetEntry:
            if (entry) throw BrowseException(QStringLiteral("duplicate browseGetEntry"));
            entry = BrowseGetEntry::fromBytes(frame.payload);
            if (entry->size < 0) throw BrowseException(QStringLiteral("negative size in browseGetEntry"));
            if (onEntry) co_await onEntry(*entry);
            if (onProgress) onProgress(0, entry->size);
            break;
        case FrameType::browseGetChunk:
            if (!entry) throw BrowseException(QStringLiteral("chunk before entry"));
            // Nothing past the announced size is ever written.
            if (frame.payload.size() > entry->size - received)
                throw BrowseException(QStringLiteral("more bytes than announced: over ") +
                                      QString::number(entry->size));
            // With 1000 bytes announced and 900 received, a chunk of 100 gets here while one of
            // 101 has already thrown. Awaiting the callback before the next recv lets a slow
            // consumer hold back the download.
            if (onChunk) co_await onChunk(frame.payload);
            received += frame.payload.size();
            if (onProgress) onProgress(received, entry->size);
            break;
        case FrameType::browseError: throw BrowseErrorPayload::fromBytes(frame.payload).toException();
        default:
            throw BrowseException(QStringLiteral("unexpected frame ") + typeName(frame.type) +
                                  QStringLiteral(" during get"));
        }
    }

    // Done may arrive first; this has to precede the size check, which dereferences entry.
    if (!entry) throw BrowseException(QStringLiteral("done before entry"));
    if (received != entry->size)
        throw BrowseException(QStringLiteral("size mismatch: got ") + QString::number(received) +
                              QStringLiteral(", expected ") + QString::number(entry->size));
    co_return std::move(*entry);
}

} // namespace zuvo
