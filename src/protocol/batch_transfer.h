#pragma once

#include "protocol/batch.h"
#include "protocol/channel.h"
#include "protocol/chunk_source.h"
#include "protocol/limits.h"
#include "protocol/manifest.h"
#include "protocol/one_shot.h"
#include "protocol/transfer.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <set>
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
    // cancel: ends the run in every state; a wait for the receiver's verdict ends at once, a
    // receiver that stops reading within limits.cancelGrace.
    BatchSender(EncryptedChannel &channel, BatchManifest manifest, std::vector<OutgoingFile> files,
                TransferProgress onProgress, OneShot<> cancel, ChannelLimits limits = {});
    ~BatchSender();
    BatchSender(const BatchSender &) = delete;
    BatchSender &operator=(const BatchSender &) = delete;

    QCoro::Task<TransferResult> run();

private:
    // What the cancel signal can reach of this run; cleared when the sender goes.
    struct Link {
        EncryptedChannel *channel = nullptr;
        bool awaitingVerdict = false;
    };

    QCoro::Task<TransferResult> _run();
    // One file: none when the batch goes on, else how it ended.
    QCoro::Task<std::optional<TransferResult>> _sendFile(int index, qint64 &bytesDone);
    // The answer to the file last completed: none when it was saved, else how the batch ended.
    QCoro::Task<std::optional<TransferResult>> _recvDone();
    QCoro::Task<Frame> _recvOrCancel();
    bool _cancelled() const { return _cancel.isCompleted(); }
    // Idle limit for the next waits; never longer than the grace once cancelled.
    void _armIdle(std::chrono::milliseconds limit);

    EncryptedChannel &_channel;
    BatchManifest _manifest;
    std::vector<OutgoingFile> _files;
    TransferProgress _onProgress;
    OneShot<> _cancel;
    ChannelLimits _limits;
    std::shared_ptr<Link> _link;
    // A file's complete has gone out and its done has not been read yet.
    bool _awaitingDone = false;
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
    // sender has finished the current file's frames (partial files are kept for a resume). A
    // sender that goes quiet meanwhile is dropped after limits.cancelGrace.
    // Partial files live in partialDir/<sender's full fingerprint>/, so that resume state
    // belongs to the device that sent it.
    BatchReceiver(EncryptedChannel &channel, BatchManifest manifest, bool accepted, QString partialDir,
                  Finalize finalize, TransferProgress onProgress, OneShot<> cancel = {}, ChannelLimits limits = {});

    QCoro::Task<Result> run();

private:
    // One file: its saved path, or how the batch ended.
    struct FileOutcome {
        std::optional<QString> savedPath;
        std::optional<TransferResult> end;
    };
    QCoro::Task<FileOutcome> _receiveFile(int index, qint64 &bytesDone);
    QCoro::Task<FileOutcome> _fail(QString errorFrameText, QString resultText);
    QCoro::Task<void> _sendCancelOnce();
    QCoro::Task<void> _syncFolders();

    EncryptedChannel &_channel;
    BatchManifest _manifest;
    bool _accepted;
    QString _partialDir;
    Finalize _finalize;
    TransferProgress _onProgress;
    OneShot<> _cancel;
    ChannelLimits _limits;
    bool _cancelSent = false;
    bool _partialsInMemory = false;
    std::set<QString> _foldersToSync;
};

} // namespace zuvo
