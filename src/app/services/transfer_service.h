#pragma once

#include "app/services/discovered_device.h"
#include "app/services/identity_service.h"
#include "protocol/batch_transfer.h"
#include "protocol/chunk_source.h"
#include "protocol/limits.h"
#include "protocol/one_shot.h"

#include <QObject>
#include <QString>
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

enum class TransferState { preparing, handshaking, running, completed, cancelled, rejected, failed };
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
};

// Runs outgoing batches: reads the files, connects, hands over to the batch sender and
// mirrors every step in the ActiveTransfer.
class TransferService {
public:
    static constexpr qint64 kChunkSize = 262'144;

    // Turns a host (".local" names included) into what to connect to.
    using HostResolver = std::function<QCoro::Task<QString>(QString)>;

    TransferService(const IdentityService &identityService, HostResolver resolve);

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

    const IdentityService &_identityService;
    HostResolver _resolve;
    ChannelLimits _limits;
    std::function<void(std::shared_ptr<ActiveTransfer>)> _onStarted;
};

} // namespace zuvo
