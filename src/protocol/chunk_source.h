#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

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

// The source over one local file.
class FileChunkSource final : public ChunkSource {
public:
    // Reads the file's current length; throws for a missing file or a folder.
    static std::shared_ptr<FileChunkSource> of(const QString &file);

    const QString &file() const { return _file; }
    qint64 length() const { return _length; }
    std::unique_ptr<ChunkStream> openRead(qint64 offset) override;

private:
    FileChunkSource(QString file, qint64 length) : _file(std::move(file)), _length(length) {}
    QString _file;
    qint64 _length;
};

} // namespace zuvo
