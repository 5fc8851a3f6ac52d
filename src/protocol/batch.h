#pragma once

#include "protocol/json.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace zuvo {

// One file of a batch offer; lives inside a BatchManifest's "files".
class BatchFileEntry {
public:
    BatchFileEntry(QString name, qint64 size, std::optional<QString> mimeType = std::nullopt,
                   std::optional<QString> folder = std::nullopt);

    const QString &name() const { return _name; }
    qint64 size() const { return _size; }
    const std::optional<QString> &mimeType() const { return _mimeType; }
    // The folder the file was sent from, relative to what was chosen ("Photos/2024"), in the
    // extra key "folder". A receiver that says it keeps folders (BatchAck::keepsFolders) saves
    // the file there; every other peer ignores the key and gets the bare name.
    const std::optional<QString> &folder() const { return _folder; }

    Json toJson() const;
    static BatchFileEntry fromJson(const Json &json);

    bool operator==(const BatchFileEntry &) const = default;

private:
    QString _name;
    qint64 _size;
    std::optional<QString> _mimeType;
    std::optional<QString> _folder;
};

// Streamed batches. A sender that can stream names each file's transfer id and the one chunk
// size in the extra key "stream" of its offer; a receiver that can answers with a "stream" key
// of its own in the batch acknowledgement: the window the sender keeps to and where each file
// resumes. The sender then sends manifests, chunks and completes back to back and reads the
// acknowledgements and dones as they come. Peers that know neither key ignore it, and the
// batch goes one file at a time.
struct StreamOffer {
    static constexpr int kVersion = 1;
    qint64 chunkSize = 0;
    std::vector<QString> transferIds; // one per file, in order

    bool operator==(const StreamOffer &) const = default;
};

struct StreamAnswer {
    static constexpr int kMaxWindowFiles = 4096;
    static constexpr qint64 kMaxWindowBytes = qint64(1) << 30;
    // Files sent whose done has not come yet: at most windowFiles of them and, unless it is the
    // only one, under windowBytes of their sizes.
    int windowFiles = 0;
    qint64 windowBytes = 0;
    // (file index, first chunk to send), for the files that do not start at chunk 0.
    std::vector<std::pair<int, qint64>> resume;

    // For a list in order of index, as a receiver makes it.
    qint64 resumeOf(int index) const;
    bool operator==(const StreamAnswer &) const = default;
};

// The offer of a whole batch (frame batchManifest).
class BatchManifest {
public:
    BatchManifest(QString batchId, std::vector<BatchFileEntry> files, std::optional<QString> senderName = std::nullopt);

    const QString &batchId() const { return _batchId; }
    const std::optional<QString> &senderName() const { return _senderName; }
    const std::vector<BatchFileEntry> &files() const { return _files; }
    // Some file names a folder.
    bool hasFolders() const;

    // Sum of the entries' sizes; saturates rather than overflows on hostile sizes.
    qint64 totalSize() const { return _totalSize; }

    // Present when the sender can stream; a malformed one reads as absent.
    const std::optional<StreamOffer> &stream() const { return _stream; }
    void setStream(std::optional<StreamOffer> stream) { _stream = std::move(stream); }

    // A text offered in the extra key "text" (at most kMaxOfferTextBytes of UTF-8), sent only
    // to a receiver that announced it understands texts; such an offer lists no files.
    const std::optional<QString> &text() const { return _text; }
    void setText(std::optional<QString> text) { _text = std::move(text); }
    // Why a "text" key that was there cannot be taken (not a string, too long); the receiver
    // refuses the offer with it. None when the key was absent or fine.
    const std::optional<QString> &textProblem() const { return _textProblem; }

    Json toJson() const;
    QByteArray toBytes() const;
    static BatchManifest fromBytes(const QByteArray &bytes);

    bool operator==(const BatchManifest &) const = default;

private:
    QString _batchId;
    std::optional<QString> _senderName;
    std::vector<BatchFileEntry> _files;
    qint64 _totalSize; // summed once: progress asks for it per file
    std::optional<StreamOffer> _stream;
    std::optional<QString> _text;
    std::optional<QString> _textProblem;
};

// The answer to a BatchManifest (frame batchAck).
class BatchAck {
public:
    explicit BatchAck(bool accepted, std::optional<QString> rejectReason = std::nullopt);

    bool accepted() const { return _accepted; }
    const std::optional<QString> &rejectReason() const { return _rejectReason; }

    // Present when the receiver streams this batch; a malformed one reads as absent.
    const std::optional<StreamAnswer> &stream() const { return _stream; }
    void setStream(std::optional<StreamAnswer> stream) { _stream = std::move(stream); }

    // The receiver saves each file in the folder its entry names (extra key "folders"); a
    // receiver that does not say so saves them side by side under their names.
    static constexpr int kFoldersVersion = 1;
    bool keepsFolders() const { return _keepsFolders; }
    void setKeepsFolders(bool keeps) { _keepsFolders = keeps; }

    Json toJson() const;
    QByteArray toBytes() const;
    static BatchAck fromBytes(const QByteArray &bytes);

    bool operator==(const BatchAck &) const = default;

private:
    bool _accepted;
    std::optional<QString> _rejectReason;
    std::optional<StreamAnswer> _stream;
    bool _keepsFolders = false;
};

} // namespace zuvo
