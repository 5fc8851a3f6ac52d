#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

struct stat;

namespace zuvo {

// A file's bytes from an offset to its current end, read on demand.
class ChunkStream {
public:
    virtual ~ChunkStream() = default;
    // Reads up to max bytes into dst; fewer only at the end (0 there). Throws on a read error.
    virtual qsizetype readInto(char *dst, qsizetype max) = 0;
};

// Where a sender reads a file's bytes.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual std::unique_ptr<ChunkStream> openRead(qint64 offset) = 0;
};

// Which file a name stood for when it was chosen: its device and inode.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// A folder held open (the descriptor is this object's), so that the files listed under it are
// found again in it, whatever its path names later.
class OpenFolder {
public:
    // Takes fd, a folder opened O_DIRECTORY.
    explicit OpenFolder(int fd) : _fd(fd) {}
    ~OpenFolder();
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

// The source over one local file.
class FileChunkSource final : public ChunkSource {
public:
    // Reads the file's current length; throws for a missing file or a folder.
    static std::shared_ptr<FileChunkSource> of(const QString &file);
    // The same, for as long as the file (a link is followed) is still `expected`; every open
    // checks it again, and throws FileChanged when it is not.
    static std::shared_ptr<FileChunkSource> of(const QString &file, FileIdentity expected);
    // The file at `relative` ("day 1/a.jpg") below root, for as long as it is `expected`: each
    // folder on the way is opened O_DIRECTORY|O_NOFOLLOW from root's descriptor and the file
    // O_NOFOLLOW, so that no link swapped in is followed; anything else there throws
    // FileChanged. path: the file's path for messages.
    static std::shared_ptr<FileChunkSource> under(std::shared_ptr<const OpenFolder> root, QByteArray relative,
                                                  QString path, FileIdentity expected);

    const QString &file() const { return _file; }
    qint64 length() const { return _length; }
    qint64 modifiedMillis() const { return _modifiedMillis; }
    std::unique_ptr<ChunkStream> openRead(qint64 offset) override;

private:
    explicit FileChunkSource(QString file) : _file(std::move(file)) {}
    struct Opened {
        int fd;
        qint64 length;
        qint64 modifiedMillis;
    };
    // The file open, a regular file and, when one is expected, that one.
    Opened _open() const;
    int _openUnder() const;
    // Length and date from look (a stat of the file), or from an open where that shows no
    // longer the expected file.
    void _describe(const std::function<bool(struct stat &)> &look);
    [[noreturn]] void _changed(const std::string &change) const;

    QString _file;
    qint64 _length = 0;
    qint64 _modifiedMillis = 0;
    std::optional<FileIdentity> _expected;
    std::shared_ptr<const OpenFolder> _root;
    QByteArray _relative;
};

} // namespace zuvo
