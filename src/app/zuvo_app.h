#pragma once

#include "app/navigator.h"
#include "app/services/discovery_service.h"
#include "app/services/finder_share_intake.h"
#include "app/services/identity_service.h"
#include "app/services/receiver_service.h"
#include "app/services/routing_rules.h"
#include "app/services/settings_service.h"
#include "app/services/transfer_service.h"

#include <QObject>

#include <memory>
#include <vector>

class QStackedWidget;

namespace zuvo {

class DesktopNotifier;

// What the app uses of the outside world; tests swap these for loopback and fakes.
struct AppEnvironment {
    quint16 receiverPort = ReceiverService::kPort;
    QString downloadsDir;                      // empty: the platform's Downloads
    std::shared_ptr<platform::DnsSd> dnsSd;    // null: Avahi
    DiscoveryService::ScanFunction scan;       // empty: the subnet scan
    TransferService::HostResolver resolve;     // empty: resolveLocalHostname
    bool notifications = true;
};

// The root of the window: owns the long-lived services and the one navigator, and turns events
// from outside any screen (offers, accepted batches, shares) into dialogs and screens.
class ZuvoApp : public QObject {
    Q_OBJECT
public:
    ZuvoApp(SettingsService &settings, const IdentityService &identityService, AppEnvironment env = {});
    // Cancels the subscriptions, takes the window down, then disposes of the receiver and discovery.
    ~ZuvoApp() override;

    // Shows the window; on the first run the onboarding page follows its first frame.
    void show();

    QWidget *window() const;
    Navigator &navigator() { return *_navigator; }
    DiscoveryService &discovery() { return *_discovery; }
    TransferService &transfer() { return *_transfer; }
    ReceiverService &receiver() { return *_receiver; }
    FinderShareIntake &finderShare() { return *_finderShare; }

    QCoro::Task<void> showOnboarding(bool markSeen);
    QCoro::Task<void> onIncomingRequest(std::shared_ptr<IncomingRequest> request);
    void onIncomingTransfer(std::shared_ptr<IncomingTransfer> transfer);
    // Files shared from the file manager; an empty list opens nothing.
    void onFinderShare(std::vector<OutboundFile> files);
    void backToHome();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_buildHome();
    SettingsService &_settings;
    const IdentityService &_identityService;

    std::unique_ptr<DiscoveryService> _discovery;
    std::unique_ptr<TransferService> _transfer;
    RoutingEngine _routing;
    std::unique_ptr<ReceiverService> _receiver;
    std::unique_ptr<FinderShareIntake> _finderShare;

    std::unique_ptr<QWidget> _window;
    QStackedWidget *_stack = nullptr;
    Navigator *_navigator = nullptr;
    DesktopNotifier *_notifier = nullptr;
    std::vector<QMetaObject::Connection> _subscriptions;
    bool _awaitingFirstFrame = false;
    bool _disposing = false;
};

} // namespace zuvo
