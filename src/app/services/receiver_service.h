#pragma once

#include "app/platform/receive_store.h"
#include "app/services/identity_service.h"
#include "app/services/routing_rules.h"
#include "protocol/batch.h"
#include "protocol/limits.h"
#include "protocol/manifest.h"
#include "protocol/one_shot.h"
#include "protocol/transfer.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace zuvo {

class EncryptedChannel;

struct IncomingVerdict {
    bool accepted = false;
};

// A batch offer waiting for the user's answer.
class IncomingRequest {
public:
    IncomingRequest(BatchManifest manifest, QString fingerprint, QByteArray publicKey = {});

    const BatchManifest &manifest() const { return _manifest; }
    // The sender's fingerprint, from the key its handshake proved: 8 hex digits, for people.
    const QString &fingerprint() const { return _fingerprint; }
    // The sender's long-term public key, as its handshake proved it.
    const QByteArray &publicKey() const { return _publicKey; }
    // An offer from the browser page: the browser's name as the page gave it (peer text, at
    // most 200 characters; none when it gave none). Such an offer has no key, so it is never
    // trusted nor accepted without asking.
    const std::optional<QString> &browser() const { return _browser; }
    void setBrowser(std::optional<QString> browser) { _browser = std::move(browser); }
    // The IPv4 address the offer came from (dotted); empty when unknown.
    const QString &peerAddress() const { return _peerAddress; }
    void setPeerAddress(QString address) { _peerAddress = std::move(address); }
    // A text sent with the offer (peer text, at most 64 KiB of UTF-8), delivered once accepted.
    const std::optional<QString> &text() const { return _text; }
    void setText(std::optional<QString> text) { _text = std::move(text); }

    qint64 totalSize() const { return _manifest.totalSize(); }
    // Name of the first entry; "" when there is none.
    QString firstFileName() const;
    int fileCount() const { return int(_manifest.files().size()); }
    // The folder every file was sent in ("Trip" for Trip/day 1/a.jpg), when they share one.
    std::optional<QString> onlyFolder() const;

    // The first answer wins; later ones do nothing.
    void accept() { _verdict.complete(IncomingVerdict{true}); }
    void reject() { _verdict.complete(IncomingVerdict{false}); }
    bool isAnswered() const { return _verdict.isCompleted(); }
    // Runs once the offer is answered, from here or anywhere else; at once when it was.
    void onAnswered(std::function<void(bool accepted)> callback) const {
        _verdict.onComplete([callback = std::move(callback)](const IncomingVerdict &v) { callback(v.accepted); });
    }

    // The offer ended before anyone here answered it: the sender went away, or the service
    // stopped. The request then counts as rejected.
    bool isWithdrawn() const { return _withdrawn.isCompleted(); }
    // Runs once, at once when already withdrawn; never after an answer from here.
    void onWithdrawn(std::function<void()> callback) const {
        _withdrawn.onComplete([callback = std::move(callback)](const std::monostate &) { callback(); });
    }
    // A waiting offer counts against the receiver's cap until it is answered; whoever shows it
    // keeps it counted, answered or not, for as long as it holds the token this returns.
    std::shared_ptr<void> countWhileShown() const { return _offerSlot; }

private:
    friend class ReceiverService;
    friend class WebShareSession;

    void _withdraw() {
        if (isAnswered()) return;
        _withdrawn.complete();
        reject();
    }

    BatchManifest _manifest;
    QString _fingerprint;
    QByteArray _publicKey;
    std::optional<QString> _browser;
    QString _peerAddress;
    std::optional<QString> _text;
    OneShot<IncomingVerdict> _verdict;
    OneShot<> _withdrawn;
    // Its place among the waiting offers; dropped at the verdict, held on by what shows it.
    std::shared_ptr<void> _offerSlot;
};

// One accepted incoming batch, as screens watch it.
class IncomingTransfer : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kUnknownSender = "Nearby device";

    explicit IncomingTransfer(BatchManifest manifest);

    const QString &senderName() const { return _senderName; }
    const BatchManifest &manifest() const { return _manifest; }
    int currentIndex() const { return _currentIndex; }
    // Resumed bytes included.
    qint64 bytesReceived() const { return _bytesReceived; }
    // The batch has ended, whatever the outcome; set once.
    bool done() const { return _end.has_value(); }
    // How it ended; none while it runs.
    std::optional<TransferOutcome> outcome() const { return _end ? std::optional(_end->kind) : std::nullopt; }
    // How it ended, in a sentence for a person; empty while it runs.
    QString message() const { return _end ? _end->message : QString(); }
    // Final paths of the saved files, in order; kept when a later file fails.
    const QStringList &savedPaths() const { return _savedPaths; }
    // The deepest folder that holds every saved file (a received folder's top, say); empty
    // when none was saved.
    QString savedFolder() const;
    // The technical reason of an end other than completed, for logs; none on success.
    const std::optional<QString> &error() const { return _error; }

    int fileCount() const { return int(_manifest.files().size()); }
    qint64 bytesTotal() const { return _manifest.totalSize(); }
    // The text the offer carried (a batch of no files); it is the batch's content once done.
    const std::optional<QString> &text() const { return _manifest.text(); }
    // The sender's long-term public key, as its handshake proved it; empty when unknown.
    const QByteArray &senderKey() const { return _senderKey; }
    // Taken without asking as the retry of this batch after its connection was lost.
    bool resumesDrop() const { return _resumesDrop; }

    // Stops receiving: the sender is told, files saved so far stay, the file in progress is
    // kept for a resume.
    void requestCancel() { _cancel.complete(); }
    bool cancelRequested() const { return _cancel.isCompleted(); }

signals:
    void changed();

protected:
    // For a subclass that stands in for the service (a preview, a test): sets what the service
    // sets, then notifies once. An outcome ends the batch, with its sentence for a person.
    void _setProgress(int index, qint64 received, std::optional<TransferOutcome> outcome = std::nullopt,
                      QString message = {}, QStringList savedPaths = {}, std::optional<QString> error = std::nullopt) {
        _update([&](IncomingTransfer &t) {
            t._currentIndex = index;
            t._bytesReceived = received;
            if (outcome) t._end = End{*outcome, std::move(message)};
            t._savedPaths = std::move(savedPaths);
            t._error = std::move(error);
        });
    }
    // For such a subclass: runs once requestCancel() is called, at once when it was.
    void _onCancel(std::function<void()> callback) const {
        _cancel.onComplete([callback = std::move(callback)](const std::monostate &) { callback(); });
    }

private:
    friend class ReceiverService;

    // Applies one change, then notifies once.
    template <typename F>
    void _update(F &&change) {
        change(*this);
        emit changed();
    }

    QString _senderName;
    BatchManifest _manifest;
    QByteArray _senderKey;
    bool _resumesDrop = false;
    int _currentIndex = 0;
    qint64 _bytesReceived = 0;
    struct End {
        TransferOutcome kind;
        QString message;
    };
    std::optional<End> _end;
    QStringList _savedPaths;
    std::optional<QString> _error;
    OneShot<> _cancel;
};

// Listens for connections: answers hello queries and turns batch offers into requests for the
// user, then receives accepted batches into the receive root (Downloads + "/Zuvo").
class ReceiverService : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kPort = kZuvoPort;
    // An accepted batch whose connection was lost is taken again without asking when the same
    // key offers the same batch (its id, names and sizes) within this time.
    static constexpr qint64 kRetryAcceptMillis = 10 * 60 * 1000;

    // downloadsDir: the folder that holds the receive root; empty asks the platform on start().
    ReceiverService(const IdentityService &identityService, const RoutingEngine &routing, quint16 port = kPort,
                    QString downloadsDir = {}, QObject *parent = nullptr);
    // Ends the connections still running; none of them touches the service afterwards.
    ~ReceiverService() override;

    // Begins listening. A port that cannot be bound leaves the service quietly not listening.
    // Throws when the receive root cannot be resolved or created.
    void start();
    // Stops listening; connections already accepted go on.
    void stop();
    // Stops listening and drops every listener; no event is delivered afterwards.
    void dispose();

    // Tests shorten the time limits; applies to connections accepted afterwards.
    void setLimits(ChannelLimits limits);
    // Offers this says yes to are accepted as they arrive, before anyone is asked, and so never
    // count among the offers waiting for a verdict; listeners still get them, already answered.
    using AcceptWithoutAsking = std::function<bool(const IncomingRequest &request)>;
    void setAcceptWithoutAsking(AcceptWithoutAsking accept);
    // Connections being served right now.
    int connectionCount() const;
    // Says in hello answers that texts may come in an offer (on by default). Off, the service
    // answers as a device that knows nothing of them: the "text" key of an offer is ignored.
    void setUnderstandsText(bool understands);
    // What hello answers announce.
    QStringList features() const;

    bool isListening() const { return _server != nullptr; }
    // The bound port; 0 when not listening.
    quint16 port() const;
    // Where received files go from the next file on; empty: Downloads/Zuvo, made on start().
    void setReceiveRoot(const QString &root);
    // Empty until the first start().
    const QString &receiveRoot() const;

signals:
    void changed();
    // Delivered asynchronously; every request must be answered by someone.
    void incomingRequest(std::shared_ptr<zuvo::IncomingRequest> request);
    // One per accepted batch, before its files arrive.
    void incomingTransfer(std::shared_ptr<zuvo::IncomingTransfer> transfer);

protected:
    // Moves a file in one step, never over an existing entry (EEXIST); throws std::system_error
    // carrying the OS error code.
    void _setRename(platform::ReceiveStore::RenameAt rename);

    // Moves a completed partial file under a free name in its routed sub-folder, or in the
    // folder the sender named (a batch of its own); yields that path.
    QCoro::Task<QString> _finalize(const QString &file, const TransferManifest &manifest, const QString &folder = {});
    // Answers offers as a receiver that does not know folders: files arrive side by side.
    void _setKeepFolders(bool keep);

private:
    struct Shared;
    struct BatchFolders;
    struct Link;
    struct Connection {
        std::shared_ptr<Link> link;
        QCoro::Task<void> task;
    };

    QString _resolveReceiveRoot();
    void _onNewConnections();
    void _publishRequest(std::shared_ptr<IncomingRequest> request);
    void _publishTransfer(std::shared_ptr<IncomingTransfer> transfer);

    static QCoro::Task<void> _onSocket(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link, quint64 id,
                                       QTcpSocket *socket);
    static QCoro::Task<void> _handleBatch(std::shared_ptr<Shared> shared, std::shared_ptr<Link> link,
                                          EncryptedChannel &channel, QByteArray payload);
    // The folder of the batch's store a file is saved in, made if need be: the folder the
    // sender named (under a free top name), else its kind's.
    static platform::ReceiveStore::Folder _folderFor(const Shared &shared, platform::ReceiveStore &store,
                                                     const TransferManifest &manifest, const QString &sentFolder);
    // Moves a finished partial file under a free name into its folder; yields its path.
    static QCoro::Task<QString> _finalizeIn(std::shared_ptr<Shared> shared, QString file, TransferManifest manifest,
                                            QString folder, std::shared_ptr<BatchFolders> folders);

    // What connections use; outlives the service while they run.
    std::shared_ptr<Shared> _shared;
    quint16 _port;
    QString _downloadsDir;
    QTcpServer *_server = nullptr;
    std::map<quint64, Connection> _connections;
    quint64 _nextConnectionId = 0;
    bool _disposed = false;
};

} // namespace zuvo
