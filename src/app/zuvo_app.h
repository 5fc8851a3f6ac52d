#pragma once

#include "app/platform/firewall.h"
#include "app/platform/interface_watcher.h"
#include "app/screens/navigator.h"
#include "app/services/discovery_service.h"
#include "app/services/share_intake.h"
#include "app/services/identity_service.h"
#include "app/services/keep_awake.h"
#include "app/services/known_devices.h"
#include "app/services/receiver_service.h"
#include "app/services/recent_transfers.h"
#include "app/services/routing_rules.h"
#include "app/services/settings_service.h"
#include "app/services/transfer_service.h"

#include <QObject>

#include <memory>
#include <vector>

class QStackedWidget;

namespace zuvo {

class DesktopIntegration;

// What the app uses of the outside world; tests swap these for loopback and fakes.
struct AppEnvironment {
    quint16 receiverPort = ReceiverService::kPort;
    QString downloadsDir; // empty: the platform's Downloads
    std::shared_ptr<platform::DnsSd> dnsSd; // null: Avahi
    DiscoveryService::ScanFunction scan; // empty: the subnet scan
    TransferService::HostResolver resolve; // empty: resolveLocalHostname
    bool notifications = true;
    bool statusIcon = true; // tests of the window leave the panel alone
    QString configHome; // empty: the user's (the autostart entry goes there)
    QString program; // empty: this program's file (the autostart entry starts it)
    platform::FirewallPlaces firewall; // where the home screen's firewall check looks
    bool logind = true; // hold off sleep during transfers, and pick up after it, through logind
};

// The root of the window: owns the long-lived services and the one navigator, and turns events
// from outside any screen (offers, accepted batches, shares) into dialogs and screens.
class ZuvoApp : public QObject {
    Q_OBJECT
public:
    ZuvoApp(SettingsService &settings, IdentityService &identityService, AppEnvironment env = {});
    // Cancels the subscriptions, takes the window down, then disposes of the receiver and discovery.
    ~ZuvoApp() override;

    // Shows the window, and offers that waited while it was hidden; on the first run the
    // onboarding page follows its first frame.
    void show();
    // Shows the window, restored, raised and active.
    void bringForward();
    // Closing the window hides it while receiving goes on (as set); this ends the app, after
    // asking when transfers are running.
    void quit();
    // Transfers in either direction that have not ended.
    int runningTransfers() const;
    void showSettings();
    // The file chooser, then the send screen for what was chosen; a cancelled chooser changes
    // nothing, and one chooser is open at a time.
    void chooseFilesToSend();
    void chooseFolderToSend();
    // "Phone without Zuvo?" with a new session; the one open already stays.
    void showPhonePage();
    // A text that came in, on a screen of its own.
    void showText(const QString &from, const QString &text);

    QWidget *window() const;
    Navigator &navigator() { return *_navigator; }
    DiscoveryService &discovery() { return *_discovery; }
    KnownDevices &knownDevices() { return *_known; }
    TransferService &transfer() { return *_transfer; }
    ReceiverService &receiver() { return *_receiver; }
    ShareIntake &shareIntake() { return *_shareIntake; }
    KeepAwake &keepAwake() { return *_keepAwake; }
    // Shares from the file manager: those waiting now, and those the host delivers later.
    void takeShares(platform::ShareHost &host);

    QCoro::Task<void> showOnboarding(bool markSeen);
    QCoro::Task<void> onIncomingRequest(std::shared_ptr<IncomingRequest> request);
    void onIncomingTransfer(std::shared_ptr<IncomingTransfer> transfer);
    // Files shared from the file manager; an empty list opens nothing.
    void onShare(std::vector<OutboundFile> files);
    // The send screen for a text (may be empty: typed there).
    void sendText(const QString &text);
    // Local files and folders to send (chosen, shared): the send screen for them, once folders
    // are listed.
    void sendPaths(const QStringList &paths);
    // The same for chosen files and folders: folders are listed first.
    QCoro::Task<void> sendChosen(std::vector<OutboundFile> chosen);
    void backToHome();

    // After the machine woke: announced again, the networks rescanned, then woke().
    void pickUpAfterSleep();
    // Looks for devices afresh on the interfaces as they are now (announcing again when asked,
    // as after a wake), then sends again at once what a lost connection made wait.
    QCoro::Task<void> rediscover(bool announceAgain);

signals:
    // This device's new name, once renamed.
    void deviceRenamed(const QString &name);
    // The machine woke from sleep, and rediscover() ran: batches the sleep cut resume on this.
    void woke();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_buildHome();
    // The window was asked to close: hidden, or the app ends, as set.
    void _onCloseRequested();
    // Endings and offers are notified only while the window is out of view.
    bool _windowInView() const;
    std::optional<QString> _setStartAtLogin(bool start);
    std::optional<QString> _rename(const QString &name);
    std::optional<QString> _setReceiveFolder(const QString &folder);
    QCoro::Task<void> _showOffer(std::shared_ptr<IncomingRequest> request);
    // Done on an incoming batch's screen: while the phone's page is open that screen goes,
    // else back to home.
    void _backFromIncoming(QWidget *screen);
    QCoro::Task<void> _chooseToSend(bool folder);
    void _rememberOnceAccepted(ActiveTransfer *transfer);
    void _rememberOnceAccepted(const IncomingRequest &request);
    // One line per state an outgoing batch reaches, for logs and the tests that read them.
    void _logStates(ActiveTransfer *transfer);
    SettingsService &_settings;
    IdentityService &_identityService;
    AppEnvironment _env;

    std::unique_ptr<KnownDevices> _known; // outlives discovery, which probes its devices
    std::unique_ptr<DiscoveryService> _discovery;
    std::unique_ptr<TransferService> _transfer;
    RoutingEngine _routing;
    std::unique_ptr<ReceiverService> _receiver;
    std::unique_ptr<ShareIntake> _shareIntake;
    std::unique_ptr<RecentTransfers> _recent;
    // No sleep while transfers run; picking up after a sleep.
    std::unique_ptr<KeepAwake> _keepAwake;
    platform::SleepWatcher *_sleepWatcher = nullptr;
    platform::InterfaceWatcher *_interfaceWatcher = nullptr;

    std::unique_ptr<QWidget> _window;
    QStackedWidget *_stack = nullptr;
    Navigator *_navigator = nullptr;
    DesktopIntegration *_desktop = nullptr;
    // Offers that came while the window was hidden: shown when it shows, if still open.
    std::vector<std::shared_ptr<IncomingRequest>> _heldOffers;
    std::vector<std::weak_ptr<IncomingTransfer>> _incoming;
    std::vector<std::weak_ptr<ActiveTransfer>> _outgoing;
    bool _quitting = false;
    std::vector<QMetaObject::Connection> _subscriptions;
    bool _awaitingFirstFrame = false;
    bool _choosing = false;
    bool _disposing = false;
};

} // namespace zuvo
