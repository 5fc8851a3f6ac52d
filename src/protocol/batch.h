#pragma once

#include "protocol/json.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace zuvo {

// One file of a batch offer; lives inside a BatchManifest's "files".
class BatchFileEntry {
public:
    BatchFileEntry(QString name, qint64 size, std::optional<QString> mimeType = std::nullopt);

    const QString &name() const { return _name; }
    qint64 size() const { return _size; }
    const std::optional<QString> &mimeType() const { return _mimeType; }

    Json toJson() const;
    static BatchFileEntry fromJson(const Json &json);

    bool operator==(const BatchFileEntry &) const = default;

private:
    QString _name;
    qint64 _size;
    std::optional<QString> _mimeType;
};

// The offer of a whole batch (frame batchManifest).
class BatchManifest {
public:
    BatchManifest(QString batchId, std::vector<BatchFileEntry> files,
                  std::optional<QString> senderName = std::nullopt);

    const QString &batchId() const { return _batchId; }
    const std::optional<QString> &senderName() const { return _senderName; }
    const std::vector<BatchFileEntry> &files() const { return _files; }

    // Sum of the entries' sizes; saturates rather than overflows on hostile sizes.
    qint64 totalSize() const { return _totalSize; }

    Json toJson() const;
    QByteArray toBytes() const;
    static BatchManifest fromBytes(const QByteArray &bytes);

    bool operator==(const BatchManifest &) const = default;

private:
    QString _batchId;
    std::optional<QString> _senderName;
    std::vector<BatchFileEntry> _files;
    qint64 _totalSize; // summed once: progress asks for it per file
};

// The answer to a BatchManifest (frame batchAck).
class BatchAck {
public:
    explicit BatchAck(bool accepted, std::optional<QString> rejectReason = std::nullopt);

    bool accepted() const { return _accepted; }
    const std::optional<QString> &rejectReason() const { return _rejectReason; }

    Json toJson() const;
    QByteArray toBytes() const;
    static BatchAck fromBytes(const QByteArray &bytes);

    bool operator==(const BatchAck &) const = default;

private:
    bool _accepted;
    std::optional<QString> _rejectReason;
};

} // namespace zuvo
