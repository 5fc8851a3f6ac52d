/*
 * Converts batch offers and their answers between objects and JSON bytes. Reading an offer parses
 * the bytes, builds the file entries, sums their sizes and then adds the extension keys; an answer
 * is read the same way from its own keys. Core keys are strict and throw on bad input, while the
 * stream and folder-support extensions turn into "absent" or "no" when malformed, so the batch can
 * still go ahead without them. An unusable text is kept as a problem message instead. The writers
 * leave out optional keys that have no value.
 */
#include "protocol/batch.h"

#include "protocol/errors.h"
#include "protocol/limits.h"
#include "protocol/wire.h"

#include "protocol/message_fields.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace zuvo {

BatchFileEntry::BatchFileEntry(QString name, qint64 size, std::optional<QString> mimeType,
                               std::optional<QString> folder)
    : _name(std::move(name)), _size(size), _mimeType(std::move(mimeType)), _folder(std::move(folder)) {}

Json BatchFileEntry::toJson() const {
    Json j = Json::object();
    j["name"] = _name.toStdString();
    j["size"] = _size;
    if (_mimeType) j["mimeType"] = _mimeType->toStdString();
    if (_folder) j["folder"] = _folder->toStdString();
    return j;
}

// Only the shape and the sign of the size are checked. The folder string is passed on exactly as
// received.
BatchFileEntry BatchFileEntry::fromJson(const Json &json) {
    constexpr const char *record = "BatchFileEntry";
    fields::requireObject(json, record);
    auto name = fields::requireString(json, record, "name");
    const auto size = fields::requireInt(json, record, "size");
    // A negative size would shrink the total the user is shown.
    if (size < 0) throw FormatException("BatchFileEntry.size must not be negative: " + std::to_string(size));
    auto mimeType = fields::optionalString(json, record, "mimeType");
    // Checked by the receiver, which refuses an offer with a folder it would not create.
    auto folder = fields::optionalString(json, record, "folder");
    return BatchFileEntry(std::move(name), size, std::move(mimeType), std::move(folder));
}

namespace {

// The constructor accepts negative sizes although fromJson does not, so the sum is clamped at both
// ends. Adding 5 to the largest qint64 leaves it there.
qint64 sumOfSizes(const std::vector<BatchFileEntry> &files) {
    qint64 total = 0;
    for (const auto &entry : files) {
        qint64 sum;
        // Overflow needs two operands of the same sign, so the sign of the entry alone tells which
        // limit was crossed.
        if (__builtin_add_overflow(total, entry.size(), &sum))
            sum = entry.size() > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
        total = sum;
    }
    return total;
}

// The extension keys are read leniently: anything unexpected makes them absent, and the batch
// goes the way every peer knows.
std::optional<StreamOffer> streamOfferFrom(const Json &json, size_t fileCount) {
    if (!json.contains("stream")) return std::nullopt;
    const Json &s = json["stream"];
    // The order of tests matters: the key must be known to exist before s["v"] is read, because
    // indexing a const Json with a missing key is undefined.
    if (!s.is_object() || !s.contains("v") || !s["v"].is_number_integer() ||
        s["v"].get<qint64>() != StreamOffer::kVersion)
        return std::nullopt;
    if (!s.contains("chunkSize") || !s["chunkSize"].is_number_integer()) return std::nullopt;
    const qint64 chunkSize = s["chunkSize"].get<qint64>();
    // An unsigned value above the qint64 range has come out negative by now and is refused here
    // too. The largest size taken is exactly kMaxPayload - 4.
    if (chunkSize <= 0 || chunkSize > qint64(kMaxPayload) - 4) return std::nullopt;
    // Ids are matched to files by position, so a count that differs drops the whole offer, as does
    // a single id that is not a string.
    if (!s.contains("ids") || !s["ids"].is_array() || s["ids"].size() != fileCount) return std::nullopt;
    StreamOffer offer;
    offer.chunkSize = chunkSize;
    offer.transferIds.reserve(fileCount);
    for (const Json &id : s["ids"]) {
        if (!id.is_string()) return std::nullopt;
        offer.transferIds.push_back(QString::fromStdString(id.get<std::string>()));
    }
    return offer;
}

std::optional<StreamAnswer> streamAnswerFrom(const Json &json) {
    if (!json.contains("stream")) return std::nullopt;
    const Json &s = json["stream"];
    // Gives none for a missing key, a non-integer or a value beyond qint64. The unsigned test
    // comes before the conversion, which would otherwise turn a huge number negative.
    const auto integer = [&s](const char *key) -> std::optional<qint64> {
        if (!s.contains(key) || !s[key].is_number_integer()) return std::nullopt;
        if (s[key].is_number_unsigned() && s[key].get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return s[key].get<qint64>();
    };
    // is_object has to come first, since integer indexes s. A missing "v" yields none, which
    // compares unequal to the version and ends here too.
    if (!s.is_object() || integer("v") != StreamOffer::kVersion) return std::nullopt;
    const auto files = integer("files"), bytes = integer("bytes");
    // Valid windows run from 1 to the maximum, both included. Zero is refused, as are values above
    // the limit; they are not clamped. The bound also makes the later cast to int lossless.
    if (!files || *files < 1 || *files > StreamAnswer::kMaxWindowFiles) return std::nullopt;
    if (!bytes || *bytes < 1 || *bytes > StreamAnswer::kMaxWindowBytes) return std::nullopt;
    StreamAnswer answer;
    answer.windowFiles = int(*files);
    answer.windowBytes = *bytes;
    // Without this key every file starts at chunk 0. If it is there but one pair is malformed, the
    // whole answer is dropped, not just that pair.
    if (s.contains("resume")) {
        if (!s["resume"].is_array()) return std::nullopt;
        for (const Json &pair : s["resume"]) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
                return std::nullopt;
            // Stops huge unsigned values before the signed conversion. An index equal to
            // kMaxBatchFiles passes here and is refused by the range check below, so the highest
            // one taken is kMaxBatchFiles - 1.
            if (pair[0].is_number_unsigned() && pair[0].get<std::uint64_t>() > std::uint64_t(kMaxBatchFiles))
                return std::nullopt;
            if (pair[1].is_number_unsigned() && pair[1].get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                return std::nullopt;
            const qint64 index = pair[0].get<qint64>(), chunk = pair[1].get<qint64>();
            if (index < 0 || index >= kMaxBatchFiles || chunk < 0) return std::nullopt;
            answer.resume.emplace_back(int(index), chunk);
        }
    }
    return answer;
}

} // namespace

// Binary search, so resume must be in ascending order of index. With (2, 5) and (7, 1), index 2
// gives 5; index 3 lands on the entry for 7, does not match and gives 0.
qint64 StreamAnswer::resumeOf(int index) const {
    const auto it = std::lower_bound(resume.begin(), resume.end(), index,
                                     [](const std::pair<int, qint64> &entry, int i) { return entry.first < i; });
    return it != resume.end() && it->first == index ? it->second : 0;
}

// Tests for presence, not content: an entry whose folder is an empty string counts as well.
bool BatchManifest::hasFolders() const {
    return std::any_of(_files.begin(), _files.end(), [](const BatchFileEntry &f) { return f.folder().has_value(); });
}

// _totalSize is summed from the member _files, as the parameter has been moved from by then. This
// relies on _files being declared before _totalSize in the class.
BatchManifest::BatchManifest(QString batchId, std::vector<BatchFileEntry> files, std::optional<QString> senderName)
    : _batchId(std::move(batchId)), _senderName(std::move(senderName)), _files(std::move(files)),
      _totalSize(sumOfSizes(_files)) {}

Json BatchManifest::toJson() const {
    Json j = Json::object();
    j["batchId"] = _batchId.toStdString();
    if (_senderName) j["senderName"] = _senderName->toStdString();
    Json files = Json::array();
    for (const auto &entry : _files) files.push_back(entry.toJson());
    j["files"] = std::move(files);
    // The ids go out in the order of the files, which is how streamOfferFrom expects them back.
    if (_stream) {
        Json ids = Json::array();
        for (const QString &id : _stream->transferIds) ids.push_back(id.toStdString());
        j["stream"] = Json{{"v", StreamOffer::kVersion}, {"chunkSize", _stream->chunkSize}, {"ids", std::move(ids)}};
    }
    if (_text) j["text"] = _text->toStdString();
    return j;
}

QByteArray BatchManifest::toBytes() const { return jsonBytes(toJson()); }

// A missing or wrong core key fails the whole parse, whereas a bad "stream" or "text" still yields
// a manifest.
BatchManifest BatchManifest::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BatchManifest";
    const Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    auto batchId = fields::requireString(json, record, "batchId");
    auto senderName = fields::optionalString(json, record, "senderName");
    const Json &list = fields::require(json, record, "files");
    if (!list.is_array()) fields::wrongType(record, "files", "an array");
    // Checked before memory is reserved or any entry is parsed, so an oversized list costs no more
    // than the JSON parse. Exactly kMaxBatchFiles is accepted.
    if (qsizetype(list.size()) > kMaxBatchFiles)
        throw FormatException("BatchManifest lists " + std::to_string(list.size()) + " files, more than " +
                              std::to_string(kMaxBatchFiles));
    std::vector<BatchFileEntry> files;
    files.reserve(list.size());
    for (const auto &element : list) files.push_back(BatchFileEntry::fromJson(element));
    BatchManifest manifest(std::move(batchId), std::move(files), std::move(senderName));
    // The count is taken from the manifest because the local vector was moved into it one line
    // earlier.
    manifest.setStream(streamOfferFrom(json, manifest.files().size()));
    // The text is checked here and refused by the receiver with the reason; the parse has
    // already proved it valid UTF-8 (no lone surrogate either).
    if (json.contains("text")) {
        // When the key is there, either _text or _textProblem is set, never both; a JSON null
        // counts as not a string. The limit is measured in UTF-8 bytes, not characters, so "é"
        // counts as 2.
        const Json &text = json["text"];
        if (!text.is_string()) {
            manifest._textProblem = QStringLiteral("the text is not a string");
        } else if (qsizetype(text.get_ref<const std::string &>().size()) > kMaxOfferTextBytes) {
            manifest._textProblem = QStringLiteral("the text is longer than 64 KiB");
        } else {
            manifest._text = QString::fromStdString(text.get<std::string>());
        }
    }
    return manifest;
}

BatchAck::BatchAck(bool accepted, std::optional<QString> rejectReason)
    : _accepted(accepted), _rejectReason(std::move(rejectReason)) {}

Json BatchAck::toJson() const {
    Json j = Json::object();
    j["accepted"] = _accepted;
    if (_rejectReason) j["rejectReason"] = _rejectReason->toStdString();
    if (_stream) {
        Json resume = Json::array();
        // Each pair is written as [index, chunk], the two-element form streamAnswerFrom requires.
        for (const auto &[index, chunk] : _stream->resume) resume.push_back(Json::array({index, chunk}));
        j["stream"] = Json{{"v", StreamOffer::kVersion},
                           {"files", _stream->windowFiles},
                           {"bytes", _stream->windowBytes},
                           {"resume", std::move(resume)}};
    }
    // Written only for a yes. A no is expressed by leaving the key out, which fromBytes reads as
    // false.
    if (_keepsFolders) j["folders"] = kFoldersVersion;
    return j;
}

QByteArray BatchAck::toBytes() const { return jsonBytes(toJson()); }

BatchAck BatchAck::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BatchAck";
    const Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    const bool accepted = fields::requireBool(json, record, "accepted");
    auto rejectReason = fields::optionalString(json, record, "rejectReason");
    BatchAck ack(accepted, std::move(rejectReason));
    // Read whatever accepted says, so a refusal can carry a stream answer too; check accepted
    // first.
    ack.setStream(streamAnswerFrom(json));
    // Read leniently, as the other extension keys: anything else than this version is a no.
    const Json *folders = json.contains("folders") ? &json["folders"] : nullptr;
    // With kFoldersVersion at 1, only the integer 1 means yes: true, "1", 1.0 and 2 all read as
    // no.
    ack.setKeepsFolders(folders && folders->is_number_integer() && folders->get<qint64>() == kFoldersVersion);
    return ack;
}

} // namespace zuvo
