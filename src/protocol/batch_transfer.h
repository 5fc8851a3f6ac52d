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

// Where a batch run stands: told once a file starts (resumed bytes included) and after each chunk.
struct BatchProgress {
    int fileIndex = 0;
    int fileCount = 0;
    qint64 fileBytes = 0; // of the current file
    qint64 fileSize = 0;
    qint64 bytesDone = 0; // of the whole batch
    qint64 bytesTotal = 0;
};
using TransferProgress = std::function<void(const BatchProgress &)>;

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

    // The receiver said it saves files in the folders the offer names; known once the offer
    // is answered.
    bool receiverKeptFolders() const { return _receiverKeptFolders; }

    // Offers to stream the batch (on by default); a receiver that does not answer in kind gets
    // today's one file at a time either way.
    void setOfferStreaming(bool offer) { _offerStreaming = offer; }

private:
    // What the cancel signal can reach of this run; cleared when the sender goes.
    struct Link {
        EncryptedChannel *channel = nullptr;
        bool awaitingVerdict = false;
    };
    // What a streamed run's reader has learnt of the receiver's answers.
    struct StreamState {
        int acked = 0; // manifest acknowledgements read
        int done = 0; // dones read
        std::optional<TransferResult> end; // the receiver ended the batch
        std::exception_ptr failure; // the reader's own
        bool finished = false;
        OneShot<> wake;
        OneShot<> readerEnded;
        // Wakes whoever waits on the current wake.
        void notify() { std::exchange(wake, OneShot<>()).complete(); }
    };

    QCoro::Task<TransferResult> _run();
    // The batch as a stream: offers, chunks and completes go back to back within the window
    // the receiver set, while the reader takes its acknowledgements and dones as they come.
    QCoro::Task<TransferResult> _runStreamed(StreamAnswer answer);
    QCoro::Task<void> _readStreamed(std::shared_ptr<StreamState> state, std::vector<qint64> resume);
    // A file's offer, chunks from `resume` on, and complete; a result only when it ends the batch.
    QCoro::Task<std::optional<TransferResult>> _streamFile(int index, qint64 resume, qint64 &bytesDone,
                                                           const StreamState &state);
    // The chunks of one file from chunk `resume` on, until its end or until `stop` says so; a
    // result only when our cancel ended the batch.
    QCoro::Task<std::optional<TransferResult>> _sendChunks(int index, qint64 resume, qint64 &bytesDone,
                                                           std::function<bool()> stop);
    // The offer with the extension key, when every file can stream and it still fits a frame.
    BatchManifest _offer() const;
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
    bool _offerStreaming = true;
    bool _receiverKeptFolders = false;
};

// The receiving half: answers the offer, then receives each file into a partial file with a
// resume record, checks its length and hands it to `finalize`. Never throws.
class BatchReceiver {
public:
    // Moves a completed partial file into place; yields the final path. folder: the folder the
    // offer named for the file when this side keeps folders (see setKeepFolders), else empty.
    using Finalize = std::function<QCoro::Task<QString>(const QString &partialFile, const TransferManifest &manifest,
                                                        const QString &folder)>;

    struct Result {
        QStringList paths;
        TransferResult result;
    };

    // The user's answer to the offer.
    enum class Verdict { accept, refuse };

    // Saving small streamed files where they end up: each is written as a file with no name in
    // the folder it is saved in, and named there once its group is on disk.
    struct SaveInPlace {
        // A file with no name in the folder the file is saved in (made if need be); -1 where
        // that file system has none. folder as for Finalize.
        std::function<QCoro::Task<int>(const TransferManifest &manifest, const QString &folder)> open;
        // Names the open file fd in that folder; yields the final path.
        std::function<QCoro::Task<QString>(int fd, const TransferManifest &manifest, const QString &folder)> name;
    };

    // Where and how an accepted batch is received.
    struct Setup {
        // Partial files live in partialDir/<sender's full fingerprint>/, so that resume state
        // belongs to the device that sent it.
        QString partialDir;
        Finalize finalize;
        TransferProgress onProgress = {};
        // This side stops: the sender is told at the next frame and the run ends once the
        // sender has finished the current file's frames (partial files are kept for a resume).
        // A sender that goes quiet meanwhile is dropped after limits.cancelGrace.
        OneShot<> cancel = {};
        ChannelLimits limits = {};
        // Without it, or where files cannot be opened without a name, every file arrives as a
        // partial file and is finalized.
        std::optional<SaveInPlace> inPlace = {};
        // Makes the names given so far survive a power cut (the folders that hold them); without
        // it, the folders of the saved paths are synced.
        std::function<QCoro::Task<void>()> syncNames = {};
    };

    BatchReceiver(EncryptedChannel &channel, BatchManifest manifest, Verdict verdict, Setup setup);
    ~BatchReceiver();

    QCoro::Task<Result> run();

    // A streamed batch is saved in groups: once this many files, or bytes, have arrived (or the
    // last file), they are flushed to disk together, off the event loop, while the next group
    // arrives; then named. The sender's window is three groups (one arriving, one flushing,
    // one whose dones are on their way), so it never waits on a group that is not full.
    static constexpr int kGroupFiles = 256;
    static constexpr qint64 kGroupBytes = 16 * 1024 * 1024;
    // Saves files in the folders the offer names, and says so in the acknowledgement (on by
    // default; off answers as a receiver that does not know folders).
    void setKeepFolders(bool keep) { _keepFolders = keep; }
    // Streams only when asked to (on by default) and when the sender offers it.
    void setStreaming(bool stream, int groupFiles = kGroupFiles, qint64 groupBytes = kGroupBytes) {
        _streamable = stream;
        _groupFiles = groupFiles;
        _groupBytes = groupBytes;
    }

private:
    // One file: its saved path, or how the batch ended.
    struct FileOutcome {
        std::optional<QString> savedPath;
        std::optional<TransferResult> end;
    };
    // A streamed file that arrived whole and waits for its group's flush.
    struct Unsaved;
    // The answer to a sender that offers to stream, when every file can: where each resumes.
    std::optional<StreamAnswer> _streamAnswer();
    // Names the group flushed before, then starts flushing this one (and, for the last, names
    // it too); how the batch ended when that failed.
    QCoro::Task<std::optional<TransferResult>> _saveGroup(QStringList &paths, bool last);
    // Starts flushing the group to disk off the event loop.
    void _startFlush();
    // Waits for the flush started last, names its files, syncs their folders and sends their
    // dones; how the batch ended when that failed.
    QCoro::Task<std::optional<TransferResult>> _finishFlush(QStringList &paths);
    // What is left of the group stays as partial files with resume records.
    void _keepGroupForResume();
    // One file: its offer checked against what was accepted, its resume point found and said,
    // its chunks, and then the file saved or handed to its group.
    struct Incoming;
    QCoro::Task<FileOutcome> _receiveFile(int index, qint64 &bytesDone);
    QCoro::Task<std::optional<FileOutcome>> _readFileOffer(int index, std::optional<TransferManifest> &manifest);
    QCoro::Task<std::optional<FileOutcome>> _startFile(Incoming &file);
    QCoro::Task<std::optional<FileOutcome>> _receiveChunks(Incoming &file, qint64 &bytesDone);
    QCoro::Task<FileOutcome> _keepFile(Incoming &file);
    QCoro::Task<FileOutcome> _sizeMismatch(Incoming &file, qint64 got);
    QCoro::Task<FileOutcome> _fail(QString errorFrameText, QString resultText);
    QCoro::Task<void> _sendCancelOnce();
    QCoro::Task<void> _syncFolders();
    QString _folderOf(int index) const;

    EncryptedChannel &_channel;
    BatchManifest _manifest;
    bool _accepted;
    QString _partialDir;
    Finalize _finalize;
    TransferProgress _onProgress;
    OneShot<> _cancel;
    ChannelLimits _limits;
    std::optional<SaveInPlace> _inPlace;
    std::function<QCoro::Task<void>()> _syncNames;
    // Streamed files with a resume record, by transfer id: these resume from their partial file.
    std::set<QString> _recordedIds;
    bool _cancelSent = false;
    bool _partialsInMemory = false;
    std::set<QString> _foldersToSync;
    bool _streamable = true;
    bool _keepFolders = true;
    bool _foldersKept = false; // said so in the acknowledgement
    int _groupFiles = kGroupFiles;
    qint64 _groupBytes = kGroupBytes;
    std::optional<StreamAnswer> _stream;
    std::vector<std::unique_ptr<Unsaved>> _group;
    qint64 _groupSize = 0;
    // The group being flushed, and the end of its flush.
    std::vector<std::unique_ptr<Unsaved>> _flushGroup;
    std::optional<OneShot<std::exception_ptr>> _flushed;
    bool _ending = false; // the batch has ended: what arrived whole is saved, dones go if they can
};

} // namespace zuvo
