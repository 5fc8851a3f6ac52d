/*
 * Converts two records, a file's description and an answer with a resume point and perhaps a
 * reason for rejection, to and from compact JSON. Writing goes through toJson() and then
 * jsonBytes(). Reading parses the bytes, checks that the top level is an object and pulls out each
 * key with the typed readers in fields. A missing required key or a wrong type throws TypeError,
 * while text that does not parse throws FormatException. Unknown keys are ignored.
 */
#include "protocol/manifest.h"

#include "protocol/errors.h"

#include "protocol/message_fields.h"

#include <utility>

namespace zuvo {

TransferManifest::TransferManifest(QString transferId, QString name, qint64 size, QString sha256, qint64 chunkSize,
                                   qint64 totalChunks, std::optional<QString> mimeType,
                                   std::optional<qint64> originalModifiedMillis, std::optional<QString> exifSha256,
                                   std::optional<QString> colorProfileName, std::optional<QString> senderName)
    : _transferId(std::move(transferId)), _name(std::move(name)), _size(size), _sha256(std::move(sha256)),
      _chunkSize(chunkSize), _totalChunks(totalChunks), _mimeType(std::move(mimeType)),
      _originalModifiedMillis(originalModifiedMillis), _exifSha256(std::move(exifSha256)),
      _colorProfileName(std::move(colorProfileName)), _senderName(std::move(senderName)) {}

// Keys come out in the order assigned here, since Json keeps insertion order; moving a line
// changes the bytes written.
Json TransferManifest::toJson() const {
    Json j = Json::object();
    j["transferId"] = _transferId.toStdString();
    j["name"] = _name.toStdString();
    j["size"] = _size;
    j["sha256"] = _sha256.toStdString();
    j["chunkSize"] = _chunkSize;
    j["totalChunks"] = _totalChunks;
    // An unset optional leaves its key out, and fromBytes() reads an absent key as unset, so unset
    // and empty stay distinct over a round trip.
    if (_mimeType) j["mimeType"] = _mimeType->toStdString();
    if (_originalModifiedMillis) j["originalModifiedMillis"] = *_originalModifiedMillis;
    if (_exifSha256) j["exifSha256"] = _exifSha256->toStdString();
    if (_colorProfileName) j["colorProfileName"] = _colorProfileName->toStdString();
    if (_senderName) j["senderName"] = _senderName->toStdString();
    return j;
}

QByteArray TransferManifest::toBytes() const { return jsonBytes(toJson()); }

TransferManifest TransferManifest::fromBytes(const QByteArray &bytes) {
    // Goes into the TypeError texts, as in: TransferManifest: "name" is missing.
    constexpr const char *record = "TransferManifest";
    const Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    // Strings stay non-const so that std::move below really moves them. Fields are read in this
    // order, so when both name and size are missing the error is about name.
    auto transferId = fields::requireString(json, record, "transferId");
    auto name = fields::requireString(json, record, "name");
    const auto size = fields::requireInt(json, record, "size");
    // requireInt accepts the whole signed 64-bit range, so -1 passes it and is refused here.
    if (size < 0) throw FormatException("TransferManifest.size must not be negative: " + std::to_string(size));
    auto sha256 = fields::requireString(json, record, "sha256");
    const auto chunkSize = fields::requireInt(json, record, "chunkSize");
    const auto totalChunks = fields::requireInt(json, record, "totalChunks");
    auto mimeType = fields::optionalString(json, record, "mimeType");
    const auto originalModifiedMillis = fields::optionalInt(json, record, "originalModifiedMillis");
    auto exifSha256 = fields::optionalString(json, record, "exifSha256");
    auto colorProfileName = fields::optionalString(json, record, "colorProfileName");
    auto senderName = fields::optionalString(json, record, "senderName");
    return TransferManifest(std::move(transferId), std::move(name), size, std::move(sha256), chunkSize, totalChunks,
                            std::move(mimeType), originalModifiedMillis, std::move(exifSha256),
                            std::move(colorProfileName), std::move(senderName));
}

ManifestAck::ManifestAck(qint64 resumeFromChunk, std::optional<QString> rejectReason)
    : _resumeFromChunk(resumeFromChunk), _rejectReason(std::move(rejectReason)) {}

Json ManifestAck::toJson() const {
    Json j = Json::object();
    // Written even beside a reject reason, because fromBytes() requires the key. With 5 and no
    // reason the text is {"resumeFromChunk":5}.
    j["resumeFromChunk"] = _resumeFromChunk;
    if (_rejectReason) j["rejectReason"] = _rejectReason->toStdString();
    return j;
}

QByteArray ManifestAck::toBytes() const { return jsonBytes(toJson()); }

ManifestAck ManifestAck::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "ManifestAck";
    const Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    const auto resumeFromChunk = fields::requireInt(json, record, "resumeFromChunk");
    // Absent or null means no reason was given; an empty string still counts as one.
    auto rejectReason = fields::optionalString(json, record, "rejectReason");
    return ManifestAck(resumeFromChunk, std::move(rejectReason));
}

} // namespace zuvo
