/*
 * Converts between bytes and JSON values, reporting unreadable input as FormatException.
 */
#include "protocol/json.h"

#include "protocol/errors.h"

#include <QStringDecoder>

namespace zuvo {

Json parseJsonUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    if (decoder.hasError()) throw FormatException("Invalid UTF-8 byte sequence");
    try {
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::exception &e) {
        // A syntax error, or a number beyond a double ("1e400").
        throw FormatException(e.what());
    }
}

// A string with invalid UTF-8 makes dump throw a Json exception, not a FormatException.
QByteArray jsonBytes(const Json &json) {
    return QByteArray::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::strict));
}

} // namespace zuvo
