/*
 * Defines the value types for the offer of one file and for the answer to it. Their fields are set
 * by the constructor and have no setters, so an object changes only when a whole other one is
 * assigned to it. toBytes gives the form that is sent, and fromBytes rebuilds an equal kind of
 * object from received bytes or throws.
 */
#pragma once

#include "protocol/json.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace zuvo {

// The offer of one file inside an accepted batch (frame manifest).
class TransferManifest {
public:
    // Several neighbouring parameters share a type, so swapped arguments, such as chunkSize and
    // totalChunks, still compile; keep to the order given here.
    TransferManifest(QString transferId, QString name, qint64 size, QString sha256, qint64 chunkSize,
                     qint64 totalChunks, std::optional<QString> mimeType = std::nullopt,
                     std::optional<qint64> originalModifiedMillis = std::nullopt,
                     std::optional<QString> exifSha256 = std::nullopt,
                     std::optional<QString> colorProfileName = std::nullopt,
                     std::optional<QString> senderName = std::nullopt);

    const QString &transferId() const { return _transferId; }
    const QString &name() const { return _name; }
    qint64 size() const { return _size; }
    const QString &sha256() const { return _sha256; }
    qint64 chunkSize() const { return _chunkSize; }
    qint64 totalChunks() const { return _totalChunks; }
    const std::optional<QString> &mimeType() const { return _mimeType; }
    const std::optional<qint64> &originalModifiedMillis() const { return _originalModifiedMillis; }
    const std::optional<QString> &exifSha256() const { return _exifSha256; }
    const std::optional<QString> &colorProfileName() const { return _colorProfileName; }
    const std::optional<QString> &senderName() const { return _senderName; }

    Json toJson() const;
    QByteArray toBytes() const;
    static TransferManifest fromBytes(const QByteArray &bytes);

    // Compares every field, the optional ones included: an unset senderName differs from an empty
    // one.
    bool operator==(const TransferManifest &) const = default;

private:
    QString _transferId;
    QString _name;
    qint64 _size;
    QString _sha256;
    qint64 _chunkSize;
    qint64 _totalChunks;
    std::optional<QString> _mimeType;
    std::optional<qint64> _originalModifiedMillis;
    std::optional<QString> _exifSha256;
    std::optional<QString> _colorProfileName;
    std::optional<QString> _senderName;
};

// The answer to a TransferManifest (frame manifestAck): where to resume, or why not.
class ManifestAck {
public:
    // explicit keeps a plain number from turning into an answer unnoticed.
    explicit ManifestAck(qint64 resumeFromChunk, std::optional<QString> rejectReason = std::nullopt);

    qint64 resumeFromChunk() const { return _resumeFromChunk; }
    const std::optional<QString> &rejectReason() const { return _rejectReason; }
    // Only the presence of a reason counts: an empty reason is still a refusal, and
    // resumeFromChunk plays no part.
    bool accepted() const { return !_rejectReason.has_value(); }

    Json toJson() const;
    QByteArray toBytes() const;
    static ManifestAck fromBytes(const QByteArray &bytes);

    bool operator==(const ManifestAck &) const = default;

private:
    qint64 _resumeFromChunk;
    std::optional<QString> _rejectReason;
};

} // namespace zuvo
