#pragma once

#include "app/platform/pending_shares.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace zuvo::platform {

// The host side of the desktop app: one instance per user, the URL zuvo://send, and the
// shares that the share extension leaves behind, handed to the app with sharesWaiting.
//
// A later start connects to the running instance's local socket, writes its URL (or an empty
// line) and a newline, and waits for "ok\n"; the running instance brings its window forward
// and, for zuvo://send, pushes what waits.
class ShareHost : public QObject {
    Q_OBJECT
public:
    static inline const QString kSendUrl = QStringLiteral("zuvo://send");
    static constexpr qint64 kMaxRequestBytes = 4096;
    static constexpr int kRequestTimeoutMs = 5000;

    // <runtime folder>/zuvo.sock (see private_folder.h); empty, with a line on stderr, when no
    // private folder can be had. The lock is the socket's path with ".lock".
    static QString defaultSocketPath();

    explicit ShareHost(QString socketPath = defaultSocketPath(), PendingShares pending = PendingShares(),
                       QObject *parent = nullptr);
    ~ShareHost() override;

    enum class Claim { primary, handedOver, failed };
    // Becomes the user's one instance, or hands `url` to the running one, waiting up to `limit`
    // for it to come up. Blocks. The instance is whoever holds the lock file's flock, which the
    // kernel lets go when its holder dies however it ends.
    Claim claim(const QString &url, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Hands `url` to the instance at socketPath; true once it has confirmed. Blocks.
    static bool handOver(const QString &socketPath, const QString &url, int timeoutMs = kRequestTimeoutMs);

    // For the instance that claimed: removes stale staged copies.
    void start();
    // Brings the window forward; called for every handed-over start.
    void setActivate(std::function<void()> activate) { _activate = std::move(activate); }

    // Emits the waiting shares with sharesWaiting; each manifest goes once delivered, and stays
    // for the next delivery when nothing is connected.
    void deliverPending();

    const PendingShares &pending() const { return _pending; }

signals:
    // A later start's URL (empty for a plain start), after it was answered.
    void handedOver(const QString &url);
    // The waiting shares, oldest first, none empty; for direct connections only.
    void sharesWaiting(const std::vector<zuvo::platform::PendingShares::Batch> &batches);

private:
    void _onConnection();
    void _onRequest(const QString &url);

    QString _socketPath;
    PendingShares _pending;
    int _lockFd = -1; // open, and locked, for as long as this instance lives
    QLocalServer *_server = nullptr;
    std::function<void()> _activate;
    bool _delivering = false;
    bool _again = false;
};

} // namespace zuvo::platform
