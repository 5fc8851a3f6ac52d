/*
 * Turns the browse messages into JSON bytes and back, and builds the text of the exception that
 * browsing raises. Each toBytes fills a JSON object and leaves out optionals that are not set; the
 * matching fromBytes goes through parseObject, then reads its fields by key. Directory entries
 * have no byte form of their own: they travel as objects inside the list response. Number fields
 * are read through the truncating helpers, so a peer may send them as fractions. No state is kept
 * between calls.
 */
#include "protocol/browse.h"

#include "protocol/message_fields.h"

#include <cmath>
#include <utility>

namespace zuvo {

namespace {

// With a code, "gone" and "No such file" give "[gone] No such file"; without one the class name
// takes the bracket's place. A code that is set but empty still prints its brackets.
std::string exceptionText(const QString &message, const std::optional<QString> &code) {
    if (code) return ("[" + *code + "] " + message).toStdString();
    return "BrowseException: " + message.toStdString();
}

// Any JSON number; a fraction is cut toward zero.
qint64 asTruncatedInt(const Json &value, const char *record, const char *key) {
    // Integers skip the double path, which would round values above 2^53: 9007199254740993 would
    // come back as 9007199254740992.
    if (value.is_number_integer()) return fields::asInt(value, record, key);
    if (!value.is_number_float()) fields::wrongType(record, key, "a number");
    // Cutting comes before the range check, so 12.9 gives 12 and -12.9 gives -12. Reading the
    // double here relies on wrongType not returning.
    const double d = std::trunc(value.get<double>());
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        fields::wrongType(record, key, "a 64-bit integer");
    // The checks above must stay ahead of this cast, since converting a double outside the 64-bit
    // range is undefined. The lower bound itself, -2^63, fits and passes.
    return qint64(d);
}

qint64 requireTruncatedInt(const Json &obj, const char *record, const char *key) {
    return asTruncatedInt(fields::require(obj, record, key), record, key);
}

// Only an absent value gives nullopt; one that is found but is not a number is an error, just as
// for a required field.
std::optional<qint64> optionalTruncatedInt(const Json &obj, const char *record, const char *key) {
    const Json *value = fields::find(obj, key);
    if (!value) return std::nullopt;
    return asTruncatedInt(*value, record, key);
}

// The object check comes before any lookup by key, so valid JSON such as an array or a bare number
// is rejected under the record's name.
Json parseObject(const QByteArray &bytes, const char *record) {
    Json json = parseJsonUtf8(bytes);
    fields::requireObject(json, record);
    return json;
}

} // namespace

// The base is initialized before the members, so exceptionText has read code by the time it is
// moved into _code.
BrowseException::BrowseException(const QString &message, std::optional<QString> code)
    : ZuvoError(exceptionText(message, code)), _message(message), _code(std::move(code)) {}

// --- BrowseEntry ---

Json BrowseEntry::toJson() const {
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["name"] = name.toStdString();
    j["isDir"] = isDir;
    j["size"] = size;
    j["modifiedMillis"] = modifiedMillis;
    if (mimeType) j["mimeType"] = mimeType->toStdString();
    if (childCount) j["childCount"] = *childCount;
    return j;
}

BrowseEntry BrowseEntry::fromJson(const Json &json) {
    constexpr const char *record = "BrowseEntry";
    // Entries come from array elements that parseObject has not looked at, so each checks for
    // itself that it is an object.
    fields::requireObject(json, record);
    BrowseEntry e;
    e.id = fields::requireString(json, record, "id");
    e.name = fields::requireString(json, record, "name");
    e.isDir = fields::requireBool(json, record, "isDir");
    e.size = requireTruncatedInt(json, record, "size");
    e.modifiedMillis = requireTruncatedInt(json, record, "modifiedMillis");
    e.mimeType = fields::optionalString(json, record, "mimeType");
    e.childCount = optionalTruncatedInt(json, record, "childCount");
    return e;
}

// --- BrowseListRequest ---

QByteArray BrowseListRequest::toBytes() const {
    Json j = Json::object();
    if (parentId) j["parentId"] = parentId->toStdString();
    return jsonBytes(j);
}

BrowseListRequest BrowseListRequest::fromBytes(const QByteArray &bytes) {
    const Json json = parseObject(bytes, "BrowseListRequest");
    return BrowseListRequest{fields::optionalString(json, "BrowseListRequest", "parentId")};
}

// --- BrowseListResponse ---

QByteArray BrowseListResponse::toBytes() const {
    Json j = Json::object();
    if (parentId) j["parentId"] = parentId->toStdString();
    Json list = Json::array();
    for (const auto &e : entries) list.push_back(e.toJson());
    // Written even when there are no entries, so an empty folder is sent as an empty array.
    j["entries"] = std::move(list);
    if (error) j["error"] = error->toStdString();
    return jsonBytes(j);
}

BrowseListResponse BrowseListResponse::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BrowseListResponse";
    const Json json = parseObject(bytes, record);
    BrowseListResponse r;
    r.parentId = fields::optionalString(json, record, "parentId");
    // A response without entries reads as an empty list, while a single malformed entry fails the
    // whole response.
    if (const Json *list = fields::find(json, "entries")) {
        if (!list->is_array()) fields::wrongType(record, "entries", "an array");
        r.entries.reserve(list->size());
        for (const auto &item : *list) r.entries.push_back(BrowseEntry::fromJson(item));
    }
    // Read independently of the entries, so a response may carry both a list and an error.
    r.error = fields::optionalString(json, record, "error");
    return r;
}

// --- BrowseGetRequest ---

QByteArray BrowseGetRequest::toBytes() const {
    Json j = Json::object();
    j["id"] = id.toStdString();
    return jsonBytes(j);
}

BrowseGetRequest BrowseGetRequest::fromBytes(const QByteArray &bytes) {
    const Json json = parseObject(bytes, "BrowseGetRequest");
    return BrowseGetRequest{fields::requireString(json, "BrowseGetRequest", "id")};
}

// --- BrowseGetEntry ---

QByteArray BrowseGetEntry::toBytes() const {
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["name"] = name.toStdString();
    j["size"] = size;
    j["chunkSize"] = chunkSize;
    j["modifiedMillis"] = modifiedMillis;
    if (mimeType) j["mimeType"] = mimeType->toStdString();
    return jsonBytes(j);
}

// Only mimeType may be missing here; chunkSize is as mandatory as the size.
BrowseGetEntry BrowseGetEntry::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BrowseGetEntry";
    const Json json = parseObject(bytes, record);
    BrowseGetEntry e;
    e.id = fields::requireString(json, record, "id");
    e.name = fields::requireString(json, record, "name");
    e.size = requireTruncatedInt(json, record, "size");
    e.chunkSize = requireTruncatedInt(json, record, "chunkSize");
    e.modifiedMillis = requireTruncatedInt(json, record, "modifiedMillis");
    e.mimeType = fields::optionalString(json, record, "mimeType");
    return e;
}

// --- BrowseErrorPayload ---

QByteArray BrowseErrorPayload::toBytes() const {
    Json j = Json::object();
    j["message"] = message.toStdString();
    if (code) j["code"] = code->toStdString();
    return jsonBytes(j);
}

BrowseErrorPayload BrowseErrorPayload::fromBytes(const QByteArray &bytes) {
    constexpr const char *record = "BrowseErrorPayload";
    const Json json = parseObject(bytes, record);
    BrowseErrorPayload p;
    // The message is optional on reading although toBytes always writes it; without one, the
    // payload keeps its default and the code is still read.
    if (auto message = fields::optionalString(json, record, "message")) p.message = std::move(*message);
    p.code = fields::optionalString(json, record, "code");
    return p;
}

} // namespace zuvo
