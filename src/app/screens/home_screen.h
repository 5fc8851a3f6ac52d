#pragma once

#include "app/services/recent_transfers.h"

#include "app/screens/navigator.h"
#include "app/services/discovery_service.h"
#include "app/services/identity_service.h"
#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"

#include <QList>
#include <QUrl>

#include <functional>

class QVBoxLayout;

class QPushButton;

namespace zuvo {

class DropOverlay;
class TextLabel;

// The first screen: this device's name, the nearby devices, and the window as a drop target.
class HomeScreen : public Screen {
    Q_OBJECT
public:
    HomeScreen(Navigator &navigator, const IdentityService &identityService, DiscoveryService &discovery,
               ReceiverService &receiver, TransferService &transfer, std::function<void()> onHelp,
               QWidget *parent = nullptr);
    // Shows the settings control, which runs open.
    void setOnSettings(std::function<void()> open);
    // Lists recent's transfers below the devices; received ones get "Show in folder".
    void setRecent(RecentTransfers *recent, std::function<void(const RecentTransfer &)> showInFolder);
    // Shows "Send files…" (also Ctrl+O) and "Send a folder…", which run chooseFiles and chooseFolder.
    void setOnSendFiles(std::function<void()> chooseFiles, std::function<void()> chooseFolder);
    // Shows "Phone without Zuvo?" below the devices, which runs open.
    void setOnPhonePage(std::function<void()> open);

    // This device's name, after a rename.
    void showDeviceName(const QString &name);

    bool isDragging() const;
    // Each local file URL becomes one OutboundFile; a send screen opens for them.
    QCoro::Task<void> onDrop(QList<QUrl> urls);

private:
    void _openBrowse(const DiscoveredDevice &device);
    void _rebuild();

    Navigator &_navigator;
    const IdentityService &_identityService;
    DiscoveryService &_discovery;
    TransferService &_transfer;
    TextLabel *_deviceName = nullptr;
    std::function<void()> _onSettings;
    std::function<void()> _onSendFiles;
    std::function<void()> _onSendFolder;
    void _rebuildRecent();
    RecentTransfers *_recent = nullptr;
    std::function<void(const RecentTransfer &)> _showInFolder;
    QVBoxLayout *_recentBox = nullptr;
    QPushButton *_sendFilesButton = nullptr;
    QPushButton *_sendFolderButton = nullptr;
    QPushButton *_settingsButton = nullptr;
    QPushButton *_phoneButton = nullptr;
    std::function<void()> _onPhonePage;
    std::function<void()> _onHelp;

    QVBoxLayout *_devices;
    DropOverlay *_overlay;
};

} // namespace zuvo
