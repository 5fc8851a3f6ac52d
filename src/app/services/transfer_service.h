#pragma once

#include "app/services/discovered_device.h"
#include "app/services/identity_service.h"
#include "protocol/batch_transfer.h"
#include "protocol/chunk_source.h"
#include "protocol/limits.h"
#include "protocol/one_shot.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo {

// A file chosen for sending.
struct OutboundFile {
    QString path;
    QString name;
    std::optional<QString> mimeType;
    // The folder it was found in, relative to the chosen folder's parent ("Photos/2024"); empty
    // for a file chosen by itself.
    QString folder = {};
    // As listed (see listForSending): the chosen folder it was found in, held open, and its path
    // below it ("2024/a.jpg"); the file it was then. Sent only while it is still that file.
    std::shared_ptr<const OpenFolder> listedRoot = {};
    QByteArray listedPath = {};
    std::optional<FileIdentity> identity = {};
};

// Where a batch goes. With a fingerprint (8 or 64 hex digits: a discovered device, a device
// chosen by its fingerprint), the key that answers must have it, or nothing is offered.
struct TransferTarget {
    TransferTarget() = default;
    TransferTarget(QString name, QString host, int port = kZuvoPort, QString fingerprint = {})
        : name(std::move(name)), host(std::move(host)), port(port), fingerprint(std::move(fingerprint)) {}
    // A listed device; its full fingerprint is the one checked when it is known.
    static TransferTarget of(const DiscoveredDevice &device) {
        TransferTarget target(device.name, device.host, device.port, device.fingerprintToCheck());
        target.understandsText = device.understandsText;
        return target;
    }

    QString name;
    QString host;
    int port = kZuvoPort;
    QString fingerprint;
    // It announced that it takes texts in an offer; any other target gets a text as a file.
    bool understandsText = false;
};

// waiting: for the device to be seen again (a send when it is back); retrying: the connection
// was lost and the batch tries again after a pause.
enum class TransferState { preparing, handshaking, running, waiting, retrying, completed, cancelled, rejected, failed };
QString stateName(TransferState state);
inline bool isFinal(TransferState s) { return s >= TransferState::completed; }

// The observable record of one outgoing batch: changed() fires once per update.
class ActiveTransfer : public QObject {
    Q_OBJECT
public:
    ActiveTransfer(TransferTarget target, std::vector<OutboundFile> files);
    // A text: in the offer to a target that takes texts (up to kMaxOfferTextBytes of UTF-8),
    // else as the file textFileName names.
    ActiveTransfer(QString text, TransferTarget target);

    const TransferTarget &target() const { return _target; }
    const std::vector<OutboundFile> &files() const { return _files; }
    // The text sent, for a text; none for files.
    const std::optional<QString> &text() const { return _text; }
    TransferState state() const { return _state; }
    int currentIndex() const { return _currentIndex; }
    qint64 currentBytes() const { return _currentBytes; }
    qint64 currentSize() const { return _currentSize; }
    qint64 bytesSent() const { return _bytesSent; }
    qint64 bytesTotal() const { return _bytesTotal; }
    const std::optional<QString> &reason() const { return _reason; }
    bool cancelRequested() const { return _cancelRequested; }
    // A failure's technical text, for logs and zuvo-cli.
    const QString &errorText() const { return _errorText; }
    // Why it did not complete, in a sentence for a person; empty when it completed or was
    // cancelled here.
    const QString &failureText() const { return _failureText; }
    // What a person should know of a completed send: that the receiver did not keep the
    // folders, say. Empty when there is nothing to tell.
    const QString &noteText() const { return _noteText; }

    void requestCancel();
    bool isAwaitingOpen() const;
    // Ended before any offer because the device did not answer (a send when it is back may be
    // offered).
    bool wasUnreachable() const { return _unreachable; }
    // While retrying: when the next try starts (ms since the epoch). While waiting: when the
    // wait gives up.
    qint64 retryAtMillis() const { return _retryAtMillis; }
    qint64 waitUntilMillis() const { return _waitUntilMillis; }

signals:
    void changed();

protected:
    // For a subclass that stands in for the service running the batch (a preview, a test): sets
    // what the service sets, then notifies once.
    void _setProgress(TransferState state, int index, qint64 currentBytes, qint64 currentSize, qint64 sent,
                      qint64 total, std::optional<QString> reason = std::nullopt, QString failureText = {}) {
        _update([&](ActiveTransfer &t) {
            t._state = state;
            t._currentIndex = index;
            t._currentBytes = currentBytes;
            t._currentSize = currentSize;
            t._bytesSent = sent;
            t._bytesTotal = total;
            t._reason = std::move(reason);
            t._failureText = std::move(failureText);
        });
    }
    void _setWaiting(TransferState state, qint64 retryAt, qint64 waitUntil) {
        _update([&](ActiveTransfer &t) {
            t._state = state;
            t._retryAtMillis = retryAt;
            t._waitUntilMillis = waitUntil;
        });
    }
    void _setNote(QString note) {
        _update([&](ActiveTransfer &t) { t._noteText = std::move(note); });
    }

private:
    friend class TransferService;
    template <typename F>
    void _update(F &&change) {
        change(*this);
        emit changed();
    }

    TransferTarget _target;
    std::vector<OutboundFile> _files;
    std::optional<QString> _text;
    TransferState _state = TransferState::preparing;
    int _currentIndex = 0;
    qint64 _currentSize = 0;
    qint64 _currentBytes = 0;
    qint64 _bytesSent = 0;
    qint64 _bytesTotal = 0;
    std::optional<QString> _reason;
    bool _cancelRequested = false;
    QString _errorText;
    QString _failureText;
    QString _noteText;
    bool _unreachable = false;
    qint64 _retryAtMillis = 0;
    qint64 _waitUntilMillis = 0;
    // Kept across tries, so that the receiver knows a retry for the batch it accepted.
    QString _batchId;
    // A batch sent when its device is back: each file as it was chosen (size, modification
    // time), checked again before it goes.
    struct Chosen {
        qint64 size = 0;
        qint64 modifiedMillis = 0;
    };
    std::vector<Chosen> _chosen;
    QStringList _targetHosts; // the device's last addresses, for the waiting file
};

// Runs outgoing batches: reads the files, connects, hands over to the batch sender and
// mirrors every step in the ActiveTransfer. A batch whose connection is lost after the
// receiver accepted it tries again with its resume, after 1, 2, 4 ... 60 s, for ten minutes
// (only while its device is listed, when a device watch is set). A batch sent when its device
// is back waits for that device's full key to be listed, up to 24 hours, kept in the waiting
// file across restarts.
class TransferService {
public:
    static constexpr qint64 kChunkSize = 262'144;
    static constexpr qint64 kRetryForMillis = 10 * 60 * 1000;
    static constexpr qint64 kMaxBackoffMillis = 60 * 1000;
    static constexpr qint64 kWaitForMillis = 24 * 60 * 60 * 1000;
    // A waiting batch asks discovery to look again this often.
    static constexpr qint64 kLookAgainMillis = 30 * 1000;
    static constexpr qint64 kMaxWaitingFileBytes = 4 * 1024 * 1024;

    // What the service learns of the devices around, where a discovery runs.
    struct DeviceWatch {
        // Where the device of this full fingerprint is listed now; none when it is not.
        std::function<std::optional<TransferTarget>(const QString &fullFingerprint)> find;
        // Asks discovery to look again (remembered devices probed at once).
        std::function<void()> lookAgain;
    };

    // Turns a host (".local" names included) into what to connect to.
    using HostResolver = std::function<QCoro::Task<QString>(QString)>;

    TransferService(const IdentityService &identityService, HostResolver resolve);
    // Waiting and retrying batches stop at once; the waiting file keeps them for the next start.
    ~TransferService();
    TransferService(const TransferService &) = delete;
    TransferService &operator=(const TransferService &) = delete;

    // Tests shorten the time limits.
    void setLimits(ChannelLimits limits) { _limits = limits; }

    std::shared_ptr<ActiveTransfer> startBatch(std::vector<OutboundFile> files, TransferTarget target);
    // A text, as ActiveTransfer's text constructor says.
    std::shared_ptr<ActiveTransfer> startText(QString text, TransferTarget target);
    // "Text from DEVICE.txt": the name a text goes under to a device that takes no texts, the
    // device's name made one plain file name (no "/", NUL or control characters; cut to fit).
    static QString textFileName(const QString &deviceName);
    // Told of each batch startBatch starts, before it runs.
    void setOnStarted(std::function<void(std::shared_ptr<ActiveTransfer>)> onStarted) {
        _onStarted = std::move(onStarted);
    }
    // The same, awaitable to the end of the run (front ends without an event-driven UI).
    QCoro::Task<void> runBatch(std::shared_ptr<ActiveTransfer> transfer);

    // Tries again after a lost connection (on by default).
    void setRetryDrops(bool retry) { _retryDrops = retry; }
    // Tests lengthen the first pause after a lost connection (1 s), to see what ends it early.
    void setFirstBackoff(qint64 millis) { _firstBackoffMillis = millis; }
    void setDeviceWatch(DeviceWatch watch) { _shared->watch = std::move(watch); }
    // The list of devices changed: waiting batches look for theirs.
    void devicesChanged();
    // Skips the pause of every retrying batch and has every waiting one look again (after a
    // wake from sleep or a network change, say).
    void retryNow();

    // Where batches waiting for their device are kept across restarts; empty: nowhere.
    void setWaitingFile(QString file) { _waitingFile = std::move(file); }
    // A batch that waits until the device of target's full fingerprint (64 hex digits) is seen
    // again, then goes; none without a full fingerprint. Started as startBatch starts one.
    std::shared_ptr<ActiveTransfer> sendWhenBack(std::vector<OutboundFile> files, TransferTarget target);
    // Starts the batches the waiting file holds (at start-up); files changed meanwhile fail
    // when their device is back. Returns them.
    std::vector<std::shared_ptr<ActiveTransfer>> resumeWaiting();
    // Whether a batch to target could wait for it: a device known by its full key, and a
    // waiting file to keep it in.
    bool canWait(const TransferTarget &target) const;
    // Batches waiting for their device now, oldest first.
    std::vector<std::shared_ptr<ActiveTransfer>> waitingBatches() const;

    // FNV-1a over the UTF-16 units of "path|size|modifiedMillis", 8 hex digits.
    static QString stableTransferId(const QString &path, qint64 size, qint64 modifiedMillis);
    static QString fnv1a32(const QString &text);
    // Completes once the transfer's cancel is requested.
    static OneShot<> cancelSignalOf(ActiveTransfer &transfer);

private:
    // The files as offered: the batch manifest and each file's manifest and source.
    struct Batch {
        BatchManifest manifest{QString(), {}};
        std::vector<OutgoingFile> files;
        qint64 bytesTotal = 0;
    };

    // Describes the files, opens a proven channel to the target, sends, records how it ended.
    QCoro::Task<void> _runBatch(std::shared_ptr<ActiveTransfer> transfer);
    static Batch _describe(const ActiveTransfer &transfer, const LocalIdentity &identity);
    static Batch _describeText(const ActiveTransfer &transfer, const LocalIdentity &identity);
    QCoro::Task<std::unique_ptr<EncryptedChannel>> _open(const TransferTarget &target, const LocalIdentity &identity,
                                                         ChannelLimits limits, OneShot<> cancel);
    static void _record(ActiveTransfer &transfer, const TransferResult &result, bool foldersLost);

    // What waits outlive the service with: whether it is gone, the wake signal, the watch.
    struct Shared {
        bool gone = false;
        OneShot<> wake; // the devices changed
        OneShot<> retry; // retry now
        DeviceWatch watch;
        void wakeAll() { std::exchange(wake, OneShot<>()).complete(); }
        void retryAll() { std::exchange(retry, OneShot<>()).complete(); }
    };
    // How one try ended.
    enum class Try { ended, dropped, unreachable };
    QCoro::Task<Try> _try(std::shared_ptr<ActiveTransfer> transfer, const LocalIdentity &identity,
                          ChannelLimits limits, OneShot<> cancel, bool retrying, bool mayRetry, bool whenBack);
    // Until the device of a waiting batch is listed (true), or the batch is cancelled, gives
    // up or the service goes (false).
    static QCoro::Task<bool> _waitForDevice(std::shared_ptr<Shared> shared, std::shared_ptr<ActiveTransfer> transfer,
                                            OneShot<> cancel);
    void _start(std::shared_ptr<ActiveTransfer> transfer);
    void _saveWaiting();

    const IdentityService &_identityService;
    HostResolver _resolve;
    ChannelLimits _limits;
    std::function<void(std::shared_ptr<ActiveTransfer>)> _onStarted;
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    bool _retryDrops = true;
    qint64 _firstBackoffMillis = 1000;
    QString _waitingFile;
    std::vector<std::weak_ptr<ActiveTransfer>> _waiting; // sent when back, until they end
};

} // namespace zuvo
