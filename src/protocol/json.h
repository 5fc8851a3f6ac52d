#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>

namespace zuvo {

// Keys keep insertion order when written; integers stay apart from other numbers when read.
using Json = nlohmann::ordered_json;

// Strict UTF-8 decode, then JSON parse; FormatException on either failure.
Json parseJsonUtf8(const QByteArray &bytes);

// Compact UTF-8 text, non-ASCII written as itself.
QByteArray jsonBytes(const Json &json);

} // namespace zuvo
