#pragma once

#include <stdexcept>
#include <string>

namespace zuvo {

// Base of every failure whose what() is its exact printed form.
class ZuvoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Framing and handshake failures: "ChannelException: <message>".
class ChannelException : public ZuvoError {
public:
    explicit ChannelException(const std::string &message);
    const std::string &message() const { return _message; }

private:
    std::string _message;
};

// An operation called in the wrong state: "Bad state: <message>".
class StateError : public ZuvoError {
public:
    explicit StateError(const std::string &message);
    const std::string &message() const { return _message; }

private:
    std::string _message;
};

// The peer ended the stream before what a read needed had arrived: "Bad state: stream closed:
// needed N, had M". The connection is gone, whatever was being read.
class StreamClosed : public StateError {
public:
    using StateError::StateError;
};

// Malformed input while decoding: "FormatException: <message>".
class FormatException : public ZuvoError {
public:
    explicit FormatException(const std::string &message);
    const std::string &message() const { return _message; }

private:
    std::string _message;
};

// A value of the wrong JSON type while decoding a record.
class TypeError : public ZuvoError {
public:
    explicit TypeError(const std::string &message) : ZuvoError(message) {}
};

// A failed file operation: "FileSystemException: <what>, path = '<path>' (OS Error: <text>, errno = N)".
class FileSystemException : public ZuvoError {
public:
    FileSystemException(const std::string &what, const std::string &path, int osError);
    int osError() const { return _osError; }

private:
    int _osError;
};

// Saving refused because a folder on disk is no longer the one made or found for the batch
// (swapped for a link, say): what() is the sentence for people; reason() the few words the
// sender is told, naming nothing of this machine.
class StoreRefusal : public ZuvoError {
public:
    StoreRefusal(const std::string &sentence, std::string reason) : ZuvoError(sentence), _reason(std::move(reason)) {}
    const std::string &reason() const { return _reason; }

private:
    std::string _reason;
};

// A file chosen for sending that is no longer the one chosen (a link now, another file, gone):
// name() is its name, change() what it is now in a few words ("it is now a link").
class FileChanged : public ZuvoError {
public:
    FileChanged(const std::string &path, std::string name, std::string change);
    const std::string &name() const { return _name; }
    const std::string &change() const { return _change; }

private:
    std::string _name;
    std::string _change;
};

// A socket failure, carrying the socket's own error text.
class SocketException : public ZuvoError {
public:
    explicit SocketException(const std::string &message) : ZuvoError(message) {}
};

} // namespace zuvo
