/*
 * Opens local files, describes them by length and modification time, and streams their bytes from
 * an offset. Each factory records these values once, from a stat or from an open; openRead does
 * not refresh them, so a stream may give more or fewer bytes than the recorded length. Opening
 * goes through _open, which uses the path itself or, when a root folder is held, walks down from
 * it in _openUnder, then checks the descriptor it got. A mismatch with an expected identity
 * surfaces as FileChanged, other failures mostly as FileSystemException.
 */
#include "protocol/chunk_source.h"

#include "protocol/errors.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo {

namespace {

// Non-blocking, so that a file swapped for a pipe since it was checked cannot hang the open.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

FileSystemException fileError(const char *what, const QString &path, int err) {
    return FileSystemException(what, path.toStdString(), err);
}

// Fractions of a millisecond are cut off: 12 s and 345'999'999 ns give 12345.
qint64 millisOf(const struct stat &st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000; }

FileIdentity identityOf(const struct stat &st) { return {quint64(st.st_dev), quint64(st.st_ino)}; }

// What stands at name in dir now, said of something that should be a folder or a regular file.
std::string whatIsAt(int dir, const QByteArray &name, bool folder) {
    struct stat st {};
    // A link is reported as a link, not as what it points to. "Could not be opened" is left for an
    // entry of the right kind, where the open failed for another reason.
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "is gone";
    if (S_ISLNK(st.st_mode)) return "is now a link";
    if (folder) return S_ISDIR(st.st_mode) ? "could not be opened" : "is no longer a folder";
    if (S_ISDIR(st.st_mode)) return "is now a folder";
    return S_ISREG(st.st_mode) ? "could not be opened" : "is no longer an ordinary file";
}

class FileChunkStream final : public ChunkStream {
public:
    // Takes fd.
    FileChunkStream(int fd, const QString &path, qint64 offset) : _path(path), _offset(offset), _fd(fd) {
        ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileChunkStream() override { ::close(_fd); }

    // Loops because one pread may return less than asked. With max 10 and 4 bytes left, the first
    // pass gives 4, the next gives 0 and ends the loop, and 4 is returned. _offset moves with each
    // pass, so the next call continues there.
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
    int _fd;
};

} // namespace

OpenFolder::~OpenFolder() {
    if (_fd >= 0) ::close(_fd);
}

std::shared_ptr<FileChunkSource> FileChunkSource::of(const QString &file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        throw fileError("Cannot retrieve length of file", file, errno);
    // Folders are tested before the general check so that they get EISDIR rather than EINVAL.
    if (S_ISDIR(st.st_mode)) throw fileError("Cannot retrieve length of file", file, EISDIR);
    if (!S_ISREG(st.st_mode)) throw fileError("Not a regular file", file, EINVAL);
    std::shared_ptr<FileChunkSource> source(new FileChunkSource(file));
    source->_length = qint64(st.st_size);
    source->_modifiedMillis = millisOf(st);
    return source;
}

std::shared_ptr<FileChunkSource> FileChunkSource::of(const QString &file, FileIdentity expected) {
    std::shared_ptr<FileChunkSource> source(new FileChunkSource(file));
    source->_expected = expected;
    // stat follows links, as the open without O_NOFOLLOW does for this kind of source, so both
    // look at the same target.
    source->_describe([&](struct stat &st) { return ::stat(QFile::encodeName(file).constData(), &st) == 0; });
    return source;
}

std::shared_ptr<FileChunkSource> FileChunkSource::under(std::shared_ptr<const OpenFolder> root, QByteArray relative,
                                                        QString path, FileIdentity expected) {
    // Plain names only: the walk never climbs out of root.
    const QList<QByteArray> parts = relative.split('/');
    // Empty parts cover an empty path, "a//b" and a leading slash; openat would ignore the folder
    // descriptor for an absolute path.
    if (!root || std::any_of(parts.begin(), parts.end(),
                             [](const QByteArray &p) { return p.isEmpty() || p == "." || p == ".."; }))
        throw std::invalid_argument("a file under a folder needs the folder and a relative path of plain names");
    std::shared_ptr<FileChunkSource> source(new FileChunkSource(std::move(path)));
    source->_expected = expected;
    source->_root = std::move(root);
    source->_relative = std::move(relative);
    source->_describe([&](struct stat &st) {
        return ::fstatat(source->_root->fd(), source->_relative.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    });
    return source;
}

void FileChunkSource::_describe(const std::function<bool(struct stat &)> &look) {
    // A look without an open is enough while the file is the one listed; every read opens it
    // again and checks it there. Anything else is said as the open says it.
    struct stat st {};
    if (look(st) && S_ISREG(st.st_mode) && identityOf(st) == *_expected) {
        _length = qint64(st.st_size);
        _modifiedMillis = millisOf(st);
        return;
    }
    // Usually throws with the exact reason. If the expected file is back by now, the values come
    // from the opened descriptor instead.
    const Opened opened = _open();
    ::close(opened.fd);
    _length = opened.length;
    _modifiedMillis = opened.modifiedMillis;
}

void FileChunkSource::_changed(const std::string &change) const {
    // "day 1/a.jpg" gives "a.jpg"; without a slash lastIndexOf is -1, so mid(0) keeps the whole
    // name.
    const QString name =
        _root ? QFile::decodeName(_relative.mid(_relative.lastIndexOf('/') + 1)) : _file.section(QLatin1Char('/'), -1);
    throw FileChanged(_file.toStdString(), name.toStdString(), change);
}

int FileChunkSource::_openUnder() const {
    const QList<QByteArray> parts = _relative.split('/');
    int dir = _root->fd();
    int held = -1; // the folder last opened on the way
    // Stops before the last part, which is the file: "day 1/a.jpg" opens one folder, "a.jpg" none,
    // leaving dir at root.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved first, since whatIsAt and close may overwrite errno. held is closed only after
            // whatIsAt, because dir may be that same descriptor.
            const int err = errno;
            const std::string what = whatIsAt(dir, parts[i], true);
            if (held >= 0) ::close(held);
            // A link in a folder's place can show up as ENOTDIR or ELOOP, given the two flags, so
            // both count as a change.
            if (err == ENOENT || err == ENOTDIR || err == ELOOP)
                _changed("its folder " + QFile::decodeName(parts[i]).toStdString() + " " + what);
            throw fileError("Cannot open folder", _file, err);
        }
        // Each parent is closed once its child is open. Root's descriptor is never put in held, as
        // it belongs to the OpenFolder.
        if (held >= 0) ::close(held);
        held = dir = next;
    }
    const int fd = ::openat(dir, parts.back().constData(), kReadFlags | O_NOFOLLOW);
    const int err = errno;
    const std::string what = fd < 0 ? whatIsAt(dir, parts.back(), false) : std::string();
    if (held >= 0) ::close(held);
    if (fd < 0) {
        // O_NOFOLLOW makes a link fail with ELOOP. Other errors, such as a denied permission, say
        // nothing about a change and stay file errors.
        if (err == ENOENT || err == ELOOP) _changed("it " + what);
        throw fileError("Cannot open file", _file, err);
    }
    return fd;
}

FileChunkSource::Opened FileChunkSource::_open() const {
    int fd = -1;
    if (_root) {
        fd = _openUnder();
    } else {
        fd = ::open(QFile::encodeName(_file).constData(), kReadFlags);
        if (fd < 0) {
            const int err = errno;
            if (_expected && err == ENOENT) _changed("it is gone");
            throw fileError("Cannot open file", _file, err);
        }
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the checks and the values returned concern the very
    // file that will be read, even if its name is reused meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (_expected) _changed(S_ISDIR(st.st_mode) ? "it is now a folder" : "it is no longer an ordinary file");
        throw fileError("Not a regular file", _file, EINVAL);
    }
    if (_expected && identityOf(st) != *_expected) {
        ::close(fd);
        _changed("it was replaced by another file");
    }
    return {fd, qint64(st.st_size), millisOf(st)};
}

// Every call opens its own descriptor, which the stream then owns and closes. A negative offset
// starts at 0; one past the end makes the first readInto return 0.
std::unique_ptr<ChunkStream> FileChunkSource::openRead(qint64 offset) {
    const Opened opened = _open();
    return std::make_unique<FileChunkStream>(opened.fd, _file, std::max<qint64>(offset, 0));
}

} // namespace zuvo
