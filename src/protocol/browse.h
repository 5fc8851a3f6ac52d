#pragma once

#include "protocol/errors.h"
#include "protocol/json.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace zuvo {

// A failed browse operation: "[code] message" when the peer gave a code, else
// "BrowseException: message".
class BrowseException : public ZuvoError {
public:
    explicit BrowseException(const QString &message, std::optional<QString> code = std::nullopt);

    const QString &message() const { return _message; }
    const std::optional<QString> &code() const { return _code; }

private:
    QString _message;
    std::optional<QString> _code;
};

// A file or folder as the peer lists it.
struct BrowseEntry {
    QString id; // the peer's opaque key, sent back unchanged
    QString name;
    bool isDir = false;
    qint64 size = 0;
    qint64 modifiedMillis = 0;
    std::optional<QString> mimeType;
    std::optional<qint64> childCount;

    Json toJson() const;
    static BrowseEntry fromJson(const Json &json);

    bool operator==(const BrowseEntry &) const = default;
};

// Frame browseListReq: no parentId lists the roots.
struct BrowseListRequest {
    std::optional<QString> parentId;

    QByteArray toBytes() const;
    static BrowseListRequest fromBytes(const QByteArray &bytes);
};

// Frame browseListResp.
struct BrowseListResponse {
    std::optional<QString> parentId;
    std::vector<BrowseEntry> entries;
    std::optional<QString> error; // a failure the peer reports inside a normal answer

    QByteArray toBytes() const;
    static BrowseListResponse fromBytes(const QByteArray &bytes);
};

// Frame browseGetReq.
struct BrowseGetRequest {
    QString id;

    QByteArray toBytes() const;
    static BrowseGetRequest fromBytes(const QByteArray &bytes);
};

// Frame browseGetEntry: the header of one download.
struct BrowseGetEntry {
    QString id;
    QString name;
    qint64 size = 0; // exact byte count the chunks carry
    qint64 chunkSize = 0;
    qint64 modifiedMillis = 0;
    std::optional<QString> mimeType;

    QByteArray toBytes() const;
    static BrowseGetEntry fromBytes(const QByteArray &bytes);
};

// Frame browseError.
struct BrowseErrorPayload {
    static constexpr const char *kUnknownError = "unknown error";

    QString message = QString::fromLatin1(kUnknownError);
    std::optional<QString> code;

    QByteArray toBytes() const;
    static BrowseErrorPayload fromBytes(const QByteArray &bytes);

    BrowseException toException() const { return BrowseException(message, code); }
};

} // namespace zuvo
