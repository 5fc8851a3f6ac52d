#pragma once

#include "app/services/receiver_service.h"
#include "app/services/recent_transfers.h"
#include "app/services/transfer_service.h"

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace zuvo {

class DesktopNotifier;

// What the app shows of itself outside its window: the status icon and its menu, notifications
// of offers and endings, and files shown in the file manager. It only tells the app what the
// user asked for, through its signals.
class DesktopIntegration : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool notifications = true;
        bool statusIcon = true;
    };
    explicit DesktopIntegration(Options options, QObject *parent = nullptr);
    ~DesktopIntegration() override;

    // Whether a panel shows the status icon.
    bool hasPanelIcon() const;

    // An offer that the notification's Accept and Decline answer without the window.
    void notifyOffer(const std::shared_ptr<IncomingRequest> &request);
    // A finished or failed receive; a completed one can open receiveRoot when it saved nothing.
    void notifyReceiveEnd(const IncomingTransfer &transfer, const QString &receiveRoot);
    // "Text from DEVICE", the text's first lines, and Copy, which puts the text on the clipboard.
    void notifyText(const QString &from, const QString &text);
    // A refused or failed send.
    void notifySendEnd(const ActiveTransfer &transfer);
    // The window was closed and receiving goes on: how to open it again.
    void notifyStillReceiving();

    // Selects the entry's first file in the file manager where it can, else opens its folder.
    void showInFolder(const RecentTransfer &entry);

signals:
    // A notification's body, the status icon, or its "Open Zuvo".
    void openRequested();
    void sendFilesRequested();
    void sendFolderRequested();
    // "Send clipboard...": the text on the clipboard, to a device chosen in the window.
    void sendClipboardRequested();
    // "Phone without Zuvo…": the page for a phone's browser.
    void phonePageRequested();
    void quitRequested();

private:
    void _createStatusIcon();

    DesktopNotifier *_notifier = nullptr;
    QSystemTrayIcon *_statusIcon = nullptr;
    std::unique_ptr<QMenu> _menu;
};

} // namespace zuvo
