#include "protocol/errors.h"

namespace zuvo {

ChannelException::ChannelException(const std::string &message)
    : ZuvoError("ChannelException: " + message), _message(message) {}

StateError::StateError(const std::string &message)
    : ZuvoError("Bad state: " + message), _message(message) {}

FormatException::FormatException(const std::string &message)
    : ZuvoError("FormatException: " + message), _message(message) {}

} // namespace zuvo
