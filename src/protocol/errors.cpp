/*
 * Builds the full what() text in the constructors, hands it to the base class, and keeps selected
 * raw parts for the accessors.
 */
#include "protocol/errors.h"

#include <cstring>

namespace zuvo {

ChannelException::ChannelException(const std::string &message)
    : ZuvoError("ChannelException: " + message), _message(message) {}

StateError::StateError(const std::string &message) : ZuvoError("Bad state: " + message), _message(message) {}

FormatException::FormatException(const std::string &message)
    : ZuvoError("FormatException: " + message), _message(message) {}

// The text comes from the osError passed in, not from the current errno, which later calls may
// have changed.
FileSystemException::FileSystemException(const std::string &what, const std::string &path, int osError)
    : ZuvoError("FileSystemException: " + what + ", path = '" + path + "' (OS Error: " + std::strerror(osError) +
                ", errno = " + std::to_string(osError) + ")"),
      _osError(osError) {}

// The base is initialized before the members, so change is read for the text before std::move
// empties it.
FileChanged::FileChanged(const std::string &path, std::string name, std::string change)
    : ZuvoError("FileChanged: path = '" + path + "' (" + change + ")"), _name(std::move(name)),
      _change(std::move(change)) {}

} // namespace zuvo
