#include "app/zuvo_app.h"

#include "app/desktop_notifier.h"
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/onboarding_screen.h"
#include "app/screens/send_screen.h"
#include "app/services/lookup.h"
#include "app/theme/formats.h"
#include "app/theme/snack_bar.h"
#include "app/theme/zuvo_theme.h"
#include "protocol/display_text.h"

#include <QEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <iostream>

namespace zuvo {

namespace {

// Runs a callback at the first paint of the object it filters, then goes.
class FirstPaintLine : public QObject {
public:
    FirstPaintLine(QObject *parent, std::function<void()> onPaint) : QObject(parent), _onPaint(std::move(onPaint)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && _onPaint) {
            std::function<void()> once = std::move(_onPaint);
            _onPaint = nullptr;
            watched->removeEventFilter(this);
            deleteLater();
            once();
        }
        return false;
    }

private:
    std::function<void()> _onPaint;
};

} // namespace

ZuvoApp::ZuvoApp(SettingsService &settings, const IdentityService &identityService, AppEnvironment env)
    : _settings(settings), _identityService(identityService) {
    TransferService::HostResolver resolve = env.resolve ? std::move(env.resolve) : [](QString host) {
        return resolveLocalHostname(std::move(host));
    };
    // The services first: the home screen and the subscriptions below use them.
    _discovery = std::make_unique<DiscoveryService>(identityService.identity(), env.dnsSd, env.scan);
    _transfer = std::make_unique<TransferService>(identityService, std::move(resolve));
    _receiver = std::make_unique<ReceiverService>(identityService, _routing, env.receiverPort, env.downloadsDir);

    _window = std::make_unique<QWidget>();
    _window->setObjectName(QStringLiteral("zuvoWindow"));
    _window->setWindowTitle(QStringLiteral("Zuvo"));
    _window->setAttribute(Qt::WA_StyledBackground);
    _window->resize(900, 640);
    _window->setMinimumSize(560, 480);
    auto *layout = new QVBoxLayout(_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(_window.get());
    layout->addWidget(_stack);
    _navigator = new Navigator(_window.get(), _stack);
    _navigator->push(_buildHome());
    if (env.notifications) {
        _notifier = new DesktopNotifier(this);
        connect(_notifier, &DesktopNotifier::activated, this, [this] {
            if (!_window) return;
            _window->showNormal();
            _window->raise();
            _window->activateWindow();
        });
    }

    // Discovery and the receiver start at once; neither is awaited.
    _discovery->start();
    try {
        _receiver->start();
    } catch (const std::exception &e) {
        std::cerr << "[receiver] cannot receive: " << e.what() << std::endl;
    }
    if (!_receiver->isListening()) std::cerr << "[receiver] not listening on port " << env.receiverPort << std::endl;
    // Offers and accepted batches reach the window through the event loop.
    _subscriptions.push_back(connect(_receiver.get(), &ReceiverService::incomingRequest, this,
                                     [this](std::shared_ptr<IncomingRequest> r) { onIncomingRequest(std::move(r)); },
                                     Qt::QueuedConnection));
    _subscriptions.push_back(connect(_receiver.get(), &ReceiverService::incomingTransfer, this,
                                     &ZuvoApp::onIncomingTransfer, Qt::QueuedConnection));
    // Shares from the file manager: subscribed before the intake starts, so none is lost.
    _finderShare = std::make_unique<FinderShareIntake>();
    _subscriptions.push_back(connect(_finderShare.get(), &FinderShareIntake::incoming, this,
                                     [this](const std::vector<FinderSharedFile> &shared) {
                                         std::vector<OutboundFile> files;
                                         for (const FinderSharedFile &f : shared) files.push_back(f.toOutbound());
                                         onFinderShare(std::move(files));
                                     },
                                     Qt::QueuedConnection));
    // Items a share named but cannot send (folders ...) are named in the window.
    _subscriptions.push_back(connect(_finderShare.get(), &FinderShareIntake::leftOut, this,
                                     [this](const std::vector<FinderLeftOutItem> &items) {
                                         if (!_disposing && _window)
                                             SnackBar::show(_window.get(), FinderShareIntake::leftOutNotice(items));
                                     },
                                     Qt::QueuedConnection));
    _finderShare->start();
    // The first-run page waits for the window's first frame (see show()).
    _awaitingFirstFrame = !_settings.onboardingSeen();
}

ZuvoApp::~ZuvoApp() {
    _disposing = true;
    for (const QMetaObject::Connection &c : _subscriptions) disconnect(c);
    _subscriptions.clear();
    // Screens go first: they hold the services by reference.
    _window.reset();
    _finderShare->dispose();
    _receiver->dispose();
    _discovery->dispose();
}

QWidget *ZuvoApp::window() const { return _window.get(); }

void ZuvoApp::show() {
    if (_awaitingFirstFrame) _window->installEventFilter(this);
    _window->show();
}

bool ZuvoApp::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window.get() && event->type() == QEvent::Paint && _awaitingFirstFrame) {
        _awaitingFirstFrame = false;
        _window->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { showOnboarding(true); });
    }
    return QObject::eventFilter(watched, event);
}

QWidget *ZuvoApp::_buildHome() {
    return new HomeScreen(*_navigator, _identityService, *_discovery, *_receiver, *_transfer,
                          [this] { showOnboarding(false); });
}

QCoro::Task<void> ZuvoApp::showOnboarding(bool markSeen) {
    if (!_navigator->isReady()) co_return;
    QPointer<ZuvoApp> self(this);
    co_await _navigator->pushAndWait(new OnboardingScreen(*_navigator), RouteKind::fullScreenDialog);
    // A quit while the page is open leaves the flag unset.
    if (!self || self->_disposing) co_return;
    if (markSeen) self->_settings.setOnboardingSeen();
}

QCoro::Task<void> ZuvoApp::onIncomingRequest(std::shared_ptr<IncomingRequest> request) {
    if (_disposing || !_navigator->isReady()) {
        request->reject();
        co_return;
    }
    // Withdrawn or answered while it was on its way here: nobody is asked.
    if (request->isAnswered()) co_return;
    if (_notifier && (!_window->isActiveWindow() || _window->isMinimized())) {
        _notifier->notify(displayText(IncomingRequestDialog::senderOf(*request)),
                          displayText(IncomingRequestDialog::summaryOf(*request)) + QStringLiteral(", ") +
                              formatBytes(request->totalSize()));
    }
    co_await _navigator->showDialog(new IncomingRequestDialog(std::move(request)));
}

void ZuvoApp::onIncomingTransfer(std::shared_ptr<IncomingTransfer> transfer) {
    if (_disposing || !_navigator->isReady()) return;
    _navigator->push(new IncomingTransferScreen(*_navigator, std::move(transfer), [this] { backToHome(); }));
}

void ZuvoApp::onFinderShare(std::vector<OutboundFile> files) {
    if (_disposing || !_navigator->isReady() || files.empty()) return;
    const size_t count = files.size();
    auto *screen = new SendScreen(*_navigator, std::move(files), *_discovery, *_transfer, [this] { backToHome(); });
    // For tests and benchmarks that watch the app from outside.
    screen->installEventFilter(new FirstPaintLine(screen, [count] {
        std::cerr << "[finder_share] send screen drawn with " << count << " file(s)" << std::endl;
    }));
    _navigator->push(screen);
}

void ZuvoApp::backToHome() {
    if (_disposing || !_navigator->isReady()) return;
    _navigator->resetTo(_buildHome());
}

} // namespace zuvo
