#pragma once

#include "app/services/browse_ending.h"
#include "app/services/discovered_device.h"
#include "app/services/identity_service.h"
#include "protocol/browse.h"
#include "protocol/one_shot.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo {

class BrowseClient;
class EncryptedChannel;

// The download in progress, as screens watch it.
class ActiveDownload : public QObject {
    Q_OBJECT

public:
    explicit ActiveDownload(BrowseEntry entry);

    const BrowseEntry &entry() const { return _entry; }
    qint64 received() const { return _received; }
    qint64 total() const { return _total; }

signals:
    void changed();

private:
    friend class BrowseSessionService;

    // Applies one change, then notifies once.
    template <typename F>
    void _update(F &&change) {
        change(*this);
        emit changed();
    }

    BrowseEntry _entry;
    qint64 _received = 0;
    qint64 _total = 0;
};

// One browse session with one nearby device: an encrypted channel, its listings and downloads,
// one operation at a time. A phone closes a connection left idle: once open, the session
// opens another for the next operation, and runs once more on a fresh one an operation whose
// connection the phone closed before answering it. Reopening that fails ends the operation with
// ConnectionNotReopened.
class BrowseSessionService : public QObject {
    Q_OBJECT

public:
    // Yields the address to connect to for a device's host name.
    using ResolveHost = std::function<QCoro::Task<QString>(const QString &host)>;
    // Moves a file in one step; throws std::system_error carrying the OS error code.
    using Rename = std::function<QCoro::Task<void>(const QString &from, const QString &to)>;

    BrowseSessionService(DiscoveredDevice device, const IdentityService &identityService, QObject *parent = nullptr);
    ~BrowseSessionService() override;

    const DiscoveredDevice &device() const { return _device; }
    const IdentityService &identityService() const { return _identityService; }
    // A connection is open now (the phone may have closed it since open()).
    bool isOpen() const { return _client != nullptr; }
    // Present from a downloadTo call until that call ends.
    const std::shared_ptr<ActiveDownload> &activeDownload() const { return _activeDownload; }

    // Connects and runs the handshake; does nothing when already open.
    QCoro::Task<void> open();
    // list and downloadTo fail with StateError before open() and after close().
    // The entries of the folder parentId, or the roots when it is none.
    QCoro::Task<std::vector<BrowseEntry>> list(std::optional<QString> parentId = std::nullopt);
    // Saves the file entry into folder (created when missing); yields the saved file's path.
    QCoro::Task<QString> downloadTo(BrowseEntry entry, QString folder);
    // Closes the channel; operations already queued then fail, without opening another.
    QCoro::Task<void> close();

    // How a step that threw error ended, for this device; logs the system's reason. subject: the
    // folder listed or the file saved (none for the roots).
    BrowseEnding ending(std::exception_ptr error, BrowseStep step,
                        const std::optional<QString> &subject = std::nullopt) const;

    // The user's Downloads folder + "/Zuvo"; not created here.
    static QCoro::Task<QString> downloadsRoot();
    // "<device name> - <root name>" ("Files" without a root) as one path component.
    static QString saveFolderName(const QString &deviceName, const std::optional<QString> &rootName);

signals:
    void changed();

protected:
    // Stand-ins for the name look-up (resolveLocalHostname) and the rename.
    void _setResolveHost(ResolveHost resolve) { _resolveHost = std::move(resolve); }
    void _setRename(Rename rename) { _rename = std::move(rename); }

    // Starts operation once every earlier one has ended, and yields its outcome.
    template <typename T>
    QCoro::Task<T> _enqueue(std::function<QCoro::Task<T>()> operation);

private:
    // One request on a connection; answered turns true once any of its answer has arrived.
    template <typename T>
    using Request = std::function<QCoro::Task<T>(std::shared_ptr<BrowseClient> client, bool &answered)>;
    // Runs request on a live connection, and once more on a fresh one when the phone closed the
    // first before any answer came.
    template <typename T>
    static QCoro::Task<T> _requestOn(QPointer<BrowseSessionService> self, Request<T> request);
    // The open connection, or a new one when the phone has closed it.
    QCoro::Task<std::shared_ptr<BrowseClient>> _connected();
    QCoro::Task<std::shared_ptr<EncryptedChannel>> _connect();
    void _adopt(std::shared_ptr<EncryptedChannel> channel);
    // Lets go of channel if it is still the session's.
    void _forget(const EncryptedChannel *channel);

    static QCoro::Task<QString> _download(std::shared_ptr<BrowseClient> client,
                                          std::shared_ptr<ActiveDownload> download, QString folder, Rename rename,
                                          bool &answered);

    DiscoveredDevice _device;
    IdentityService _identityService;
    bool _opened = false; // from a successful open() to close()
    std::shared_ptr<EncryptedChannel> _channel;
    std::shared_ptr<BrowseClient> _client;
    OneShot<> _queue; // completes when the last enqueued operation has ended
    std::shared_ptr<ActiveDownload> _activeDownload;
    ResolveHost _resolveHost;
    Rename _rename;
};

// Lets the next operation start from the event loop rather than inside the end of this one.
void completeLater(OneShot<> step);

template <typename T>
QCoro::Task<T> BrowseSessionService::_enqueue(std::function<QCoro::Task<T>()> operation) {
    OneShot<> previous = std::exchange(_queue, OneShot<>());
    struct Finish {
        OneShot<> step;
        ~Finish() { completeLater(step); }
    } finish{_queue};
    co_await previous;
    co_return co_await operation();
}

} // namespace zuvo
