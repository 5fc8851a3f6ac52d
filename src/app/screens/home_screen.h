#pragma once

#include "app/services/recent_transfers.h"

#include "app/platform/firewall.h"

#include "app/screens/navigator.h"
#include "app/services/discovery_service.h"
#include "app/services/known_devices.h"
#include "app/services/identity_service.h"
#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"

#include <QList>
#include <QUrl>

#include <functional>
#include <vector>

class QVBoxLayout;

class QPushButton;
class QTimer;

namespace zuvo {

class BrowseSessionService;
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
    // "Send text" (an empty text), and Ctrl+V with a text and no files (that text).
    void setOnSendText(std::function<void(QString)> sendText);
    // Shows "Phone without Zuvo?" below the devices, which runs open.
    void setOnPhonePage(std::function<void()> open);
    // Told of each browse session this screen opens, before its screen shows.
    void setOnBrowse(std::function<void(BrowseSessionService &)> opened) { _onBrowse = std::move(opened); }
    // Shows "Add by address" beside it; while the screen shows and known holds devices, their
    // addresses are probed every kProbeEvery.
    void setKnownDevices(KnownDevices *known);
    static constexpr int kProbeEveryMs = 30'000;

    // Checks the firewall now and each time the screen shows (never on a timer): when it keeps
    // Zuvo out on one of interfacesInUse(), a sentence above the devices says so, with Allow for
    // firewalld's zone and the command to type. Nothing changes without a click.
    void setFirewallCheck(std::function<QStringList()> interfacesInUse, platform::FirewallPlaces places = {});

    // This device's name, after a rename.
    void showDeviceName(const QString &name);

    bool isDragging() const;
    // Each local file URL becomes one OutboundFile; a send screen opens for them.
    QCoro::Task<void> onDrop(QList<QUrl> urls);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QCoro::Task<void> _checkFirewall();
    QCoro::Task<void> _allowThroughFirewall();
    void _showFirewall(const platform::FirewallFinding &finding);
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
    std::function<void(QString)> _onSendText;
    QPushButton *_sendTextButton = nullptr;
    void _rebuildRecent();
    RecentTransfers *_recent = nullptr;
    std::function<void(const RecentTransfer &)> _showInFolder;
    QVBoxLayout *_recentBox = nullptr;
    std::vector<QMetaObject::Connection> _waitingWatch; // the waiting batches listed
    QPushButton *_sendFilesButton = nullptr;
    QPushButton *_sendFolderButton = nullptr;
    QPushButton *_settingsButton = nullptr;
    QPushButton *_phoneButton = nullptr;
    QPushButton *_addButton = nullptr;
    KnownDevices *_known = nullptr;
    QTimer *_probeTimer = nullptr;
    void _followProbeTimer();
    std::function<void()> _onPhonePage;
    std::function<void(BrowseSessionService &)> _onBrowse;
    std::function<void()> _onHelp;

    std::function<QStringList()> _firewallInterfaces;
    platform::FirewallPlaces _firewallPlaces;
    platform::FirewallFinding _firewall;
    bool _checkingFirewall = false;
    bool _checkFirewallAgain = false;
    bool _allowing = false;
    QWidget *_firewallNote = nullptr;
    TextLabel *_firewallText = nullptr;
    TextLabel *_firewallByHand = nullptr;
    TextLabel *_firewallFailure = nullptr;
    QPushButton *_firewallAllow = nullptr;

    QVBoxLayout *_devices;
    DropOverlay *_overlay;
};

} // namespace zuvo
