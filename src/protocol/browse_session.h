#pragma once

#include "protocol/browse.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace zuvo {

class EncryptedChannel;

// The client half of browsing over one open channel. Replies are matched to requests only by
// order, so its operations must not overlap; it never closes the channel.
class BrowseClient {
public:
    using OnEntry = std::function<QCoro::Task<void>(const BrowseGetEntry &entry)>;
    using OnChunk = std::function<QCoro::Task<void>(const QByteArray &bytes)>;
    using OnProgress = std::function<void(qint64 received, qint64 total)>;

    explicit BrowseClient(std::shared_ptr<EncryptedChannel> channel);

    // The folder parentId, or the roots when it is none. The response's error is left to the caller.
    QCoro::Task<BrowseListResponse> list(std::optional<QString> parentId);

    // Downloads the file id; yields its header once every byte announced has arrived.
    // onEntry runs before any chunk; onChunk for each chunk in order; both are awaited.
    QCoro::Task<BrowseGetEntry> get(QString id, OnEntry onEntry = {}, OnChunk onChunk = {}, OnProgress onProgress = {});

    EncryptedChannel &channel() const { return *_channel; }

private:
    std::shared_ptr<EncryptedChannel> _channel;
};

} // namespace zuvo
