#pragma once

#include "protocol/errors.h"
#include "protocol/json.h"

#include <QString>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// Typed readers for the keys of a decoded message. Absent and null are the same;
// any other value of the wrong type throws TypeError naming the record and key.
namespace zuvo::fields {

inline void requireObject(const Json &json, const char *record) {
    if (!json.is_object()) throw TypeError(std::string(record) + ": expected a JSON object");
}

// The value under key, or nullptr when it is absent or null.
inline const Json *find(const Json &obj, const char *key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

inline const Json &require(const Json &obj, const char *record, const char *key) {
    const Json *value = find(obj, key);
    if (!value) throw TypeError(std::string(record) + ": \"" + key + "\" is missing");
    return *value;
}

[[noreturn]] inline void wrongType(const char *record, const char *key, const char *expected) {
    throw TypeError(std::string(record) + ": \"" + key + "\" must be " + expected);
}

inline QString asString(const Json &value, const char *record, const char *key) {
    if (!value.is_string()) wrongType(record, key, "a string");
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// Whole numbers only (5.0 is refused), within the signed 64-bit range.
inline qint64 asInt(const Json &value, const char *record, const char *key) {
    if (!value.is_number_integer()) wrongType(record, key, "an integer");
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max())) wrongType(record, key, "a 64-bit signed integer");
        return qint64(u);
    }
    return value.get<std::int64_t>();
}

inline bool asBool(const Json &value, const char *record, const char *key) {
    if (!value.is_boolean()) wrongType(record, key, "a boolean");
    return value.get<bool>();
}

inline QString requireString(const Json &obj, const char *record, const char *key) {
    return asString(require(obj, record, key), record, key);
}

inline qint64 requireInt(const Json &obj, const char *record, const char *key) {
    return asInt(require(obj, record, key), record, key);
}

inline bool requireBool(const Json &obj, const char *record, const char *key) {
    return asBool(require(obj, record, key), record, key);
}

inline std::optional<QString> optionalString(const Json &obj, const char *record, const char *key) {
    const Json *value = find(obj, key);
    if (!value) return std::nullopt;
    return asString(*value, record, key);
}

inline std::optional<qint64> optionalInt(const Json &obj, const char *record, const char *key) {
    const Json *value = find(obj, key);
    if (!value) return std::nullopt;
    return asInt(*value, record, key);
}

} // namespace zuvo::fields
