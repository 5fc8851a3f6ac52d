#include "protocol/batch.h"

#include "protocol/errors.h"
#include "protocol/limits.h"

#include "protocol/message_fields.h"

#include <limits>
#include <utility>

namespace zuvo {

BatchFileEntry::BatchFileEntry(QString name, qint64 size, std::optional<QString> mimeType)
    : _name(std::move(name)), _size(size), _mimeType(std::move(mimeType)) {}

Json BatchFileEntry::toJson() const {
    Json j = Json::object();
    j["name"] = _name.toStdString();
    j["size"] = _size;
    if (_mimeType) j["mimeType"] = _mimeType->toStdString();
    return j;
}

BatchFileEntry BatchFileEntry::fromJson(const Json &json) {
    constexpr const char *record = "BatchFileEntry";
    fields::requireObject(json, record);
    auto name = fields::requireString(json, record, "name");
    const auto size = fields::requireInt(json, record, "size");
    // A negative size would shrink the total the user is shown.
    if (size < 0) throw FormatException("BatchFileEntry.size must not be negative: " + std::to_string(size));
    auto mimeType = fields::optionalString(json, record, "mimeType");
    return BatchFileEntry(std::move(name), size, std::move(mimeType));
}

namespace {

qint64 sumOfSizes(const std::vector<BatchFileEntry> &files) {
    qint64 total = 0;
    for (const auto &entry : files) {
        qint64 sum;
        if (__builtin_add_overflow(total, entry.size(), &sum))
            sum = entry.size() > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
        total = sum;
    }
    return total;
}

} // namespace

BatchManifest::BatchManifest(QString batchId, std::vector<BatchFileEntry> files,
                             std::optional<QString> senderName)
    : _batchId(std::move(batchId)), _senderName(std::move(senderName)), _files(std::move(files)),
      _totalSize(sumOfSizes(_files)) {}

Json BatchManifest::toJson() const {
    Json j = Json::object();
    j["batchId"] = _batchId.toStdString();
    if (_senderName) j["senderName"] = _senderName->toStdString();
    Json files = Json::array();
    for (const auto &entry : _files) files.push_back(entry.toJson());
    j["files"] = std::move(files);
    return j;
}

QByteArray BatchManifest::toBytes() const { return jsonBytes(toJson()); }

BatchManifest BatchManifest::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BatchManifest";
    const Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    auto batchId = fields::requireString(json, record, "batchId");
    auto senderName = fields::optionalString(json, record, "senderName");
    const Json &list = fields::require(json, record, "files");
    if (!list.is_array()) fields::wrongType(record, "files", "an array");
    if (qsizetype(list.size()) > kMaxBatchFiles)
        throw FormatException("BatchManifest lists " + std::to_string(list.size()) + " files, more than " +
                              std::to_string(kMaxBatchFiles));
    std::vector<BatchFileEntry> files;
    files.reserve(list.size());
    for (const auto &element : list) files.push_back(BatchFileEntry::fromJson(element));
    return BatchManifest(std::move(batchId), std::move(files), std::move(senderName));
}

BatchAck::BatchAck(bool accepted, std::optional<QString> rejectReason)
    : _accepted(accepted), _rejectReason(std::move(rejectReason)) {}

Json BatchAck::toJson() const {
    Json j = Json::object();
    j["accepted"] = _accepted;
    if (_rejectReason) j["rejectReason"] = _rejectReason->toStdString();
    return j;
}

QByteArray BatchAck::toBytes() const { return jsonBytes(toJson()); }

BatchAck BatchAck::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BatchAck";
    const Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    const bool accepted = fields::requireBool(json, record, "accepted");
    auto rejectReason = fields::optionalString(json, record, "rejectReason");
    return BatchAck(accepted, std::move(rejectReason));
}

} // namespace zuvo
