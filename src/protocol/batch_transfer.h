#pragma once

#include "protocol/batch.h"
#include "protocol/channel.h"
#include "protocol/chunk_source.h"
#include "protocol/manifest.h"
#include "protocol/one_shot.h"
#include "protocol/transfer.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace zuvo {

// (fileIndex, fileCount, fileBytes, fileSize, bytesDone, bytesTotal)
using TransferProgress = std::function<void(int, int, qint64, qint64, qint64, qint64)>;

struct OutgoingFile {
    TransferManifest manifest;
    std::shared_ptr<ChunkSource> source;
};

// The sending half of a batch: offers the batch, then each file, streaming its chunks from
// where the receiver resumes. Never throws; every end is a TransferResult.
class BatchSender {
public:
    BatchSender(EncryptedChannel &channel, BatchManifest manifest, std::vector<OutgoingFile> files,
                TransferProgress onProgress, OneShot<> cancel);
    ~BatchSender();
    BatchSender(const BatchSender &) = delete;
    BatchSender &operator=(const BatchSender &) = delete;

    QCoro::Task<TransferResult> run();

private:
    QCoro::Task<TransferResult> _run();
    QCoro::Task<Frame> _recvOrCancel();
    bool _cancelled() const { return _cancel.isCompleted(); }

    EncryptedChannel &_channel;
    BatchManifest _manifest;
    std::vector<OutgoingFile> _files;
    TransferProgress _onProgress;
    OneShot<> _cancel;
    // Set while a receive waits, so that the cancel signal can end it.
    std::shared_ptr<bool> _receiving = std::make_shared<bool>(false);
};

// The receiving half: answers the offer, then receives each file into a partial file with a
// resume record, checks its length and hands it to `finalize`. Never throws.
class BatchReceiver {
public:
    // Moves a completed partial file into place; yields the final path.
    using Finalize = std::function<QCoro::Task<QString>(const QString &partialFile, const TransferManifest &manifest)>;

    struct Result {
        QStringList paths;
        TransferResult result;
    };

    // cancel: this side stops; the sender is told at the next frame and the run ends once the
    // sender has finished the current file's frames (partial files are kept for a resume).
    BatchReceiver(EncryptedChannel &channel, BatchManifest manifest, bool accepted, QString partialDir,
                  Finalize finalize, TransferProgress onProgress, OneShot<> cancel = {});

    QCoro::Task<Result> run();

    // True when a name from a peer is usable as exactly one path component.
    static bool isSafeFileName(const QString &name);

private:
    QCoro::Task<void> _receiveFile(int index, qint64 &bytesDone, QStringList &paths, TransferResult &result, bool &stop);

    EncryptedChannel &_channel;
    BatchManifest _manifest;
    bool _accepted;
    QString _partialDir;
    Finalize _finalize;
    TransferProgress _onProgress;
    OneShot<> _cancel;
    bool _cancelSent = false;
};

} // namespace zuvo
