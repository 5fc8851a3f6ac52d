/*
 * Reads a local file's bytes from a chosen offset for a sender. A source checks the path and notes
 * the length once; each stream it opens has its own descriptor and position, and checks the file
 * type again because the path may have changed since. Failures are thrown with the path and an
 * error number.
 */
#include "protocol/chunk_source.h"

#include "protocol/errors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo {

namespace {

FileSystemException fileError(const char *what, const QString &path, int err) {
    return FileSystemException(what, path.toStdString(), err);
}

class FileChunkStream final : public ChunkStream {
public:
    FileChunkStream(const QString &path, qint64 offset) : _path(path), _offset(offset) {
        // Non-blocking, so that a file swapped for a pipe since it was checked cannot hang the open.
        _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (_fd < 0) throw fileError("Cannot open file", path, errno);
        struct stat st {};
        // Asks the open descriptor rather than the path, so the answer is about the file that will
        // be read. The close is needed because a constructor that throws never runs its
        // destructor.
        if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(_fd);
            _fd = -1;
            throw fileError("Not a regular file", path, EINVAL);
        }
        ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileChunkStream() override {
        if (_fd >= 0) ::close(_fd);
    }

    // A single pread may return less than asked, so this loops: for 100 bytes, perhaps 60 and then
    // 40. Only the end of the file gives a short count.
    qsizetype readInto(char *dst, qsizetype max) override {
        qsizetype filled = 0;
        while (filled < max) {
            const ssize_t n = ::pread(_fd, dst + filled, size_t(max - filled), _offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw fileError("Read failed", _path, errno);
            }
            if (n == 0) break;
            filled += n;
            _offset += n;
        }
        return filled;
    }

private:
    QString _path;
    qint64 _offset;
    int _fd = -1;
};

} // namespace

std::shared_ptr<FileChunkSource> FileChunkSource::of(const QString &file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) throw fileError("Cannot retrieve length of file", file, errno);
    if (S_ISDIR(st.st_mode)) throw fileError("Cannot retrieve length of file", file, EISDIR);
    if (!S_ISREG(st.st_mode)) throw fileError("Not a regular file", file, EINVAL);
    return std::shared_ptr<FileChunkSource>(new FileChunkSource(file, qint64(st.st_size)));
}

// A negative offset starts at 0; one past the end opens normally and the first read returns 0.
std::unique_ptr<ChunkStream> FileChunkSource::openRead(qint64 offset) {
    return std::make_unique<FileChunkStream>(_file, std::max<qint64>(offset, 0));
}

} // namespace zuvo
