/*
 * Builds the services and the main window, links them by signals and callbacks, and takes user
 * actions and peer events to a screen, a dialog or a desktop notification. Files to send pass
 * through sendChosen and onShare to a SendScreen, and text goes there through sendText. Offers
 * arrive at onIncomingRequest and are asked in a dialog or held until the window shows; accepted
 * batches arrive at onIncomingTransfer. Several steps are coroutines or late callbacks, so they
 * test _disposing, and a QPointer after a wait, before they touch the app again.
 */
#include "app/zuvo_app.h"

#include "app/desktop_integration.h"
#include "app/screens/home_screen.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/screens/incoming_transfer_screen.h"
#include "app/screens/listing_screen.h"
#include "app/screens/onboarding_screen.h"
#include "app/screens/phone_screen.h"
#include "app/screens/send_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/text_screen.h"
#include "app/platform/autostart.h"
#include "app/platform/interface_watcher.h"
#include "app/platform/network_interfaces.h"
#include "app/file_chooser.h"
#include "app/services/lookup.h"
#include "app/services/transfer_endings.h"
#include "app/theme/snack_bar.h"
#include "app/theme/zuvo_theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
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
            // The callback is moved out and the member cleared before it runs, so a second paint,
            // even one the callback causes, finds nothing to run. The filter is still on the call
            // stack here, hence deleteLater instead of a plain delete.
            std::function<void()> once = std::move(_onPaint);
            _onPaint = nullptr;
            watched->removeEventFilter(this);
            deleteLater();
            once();
        }
        // False lets the watched widget go on and paint itself.
        return false;
    }

private:
    std::function<void()> _onPaint;
};

} // namespace

// Leaves the window built but hidden; show() or bringForward() brings it up. The services, the
// home screen and the desktop integration are made in that order because the later ones are given
// the earlier ones or call into them.
ZuvoApp::ZuvoApp(SettingsService &settings, IdentityService &identityService, AppEnvironment env)
    : _settings(settings), _identityService(identityService), _env(env) {
    // _env took its copy in the initialiser list, so moving the resolver out of the parameter
    // leaves the stored one whole.
    TransferService::HostResolver resolve =
        env.resolve ? std::move(env.resolve) : [](QString host) { return resolveLocalHostname(std::move(host)); };
    // The services first: the home screen and the subscriptions below use them.
    _discovery = std::make_unique<DiscoveryService>(identityService.identity(), env.dnsSd, env.scan);
    _discovery->setInterfaceSetting(_settings.interfaces());
    _known = std::make_unique<KnownDevices>(identityService.dataDir() + QStringLiteral("/known_devices.json"));
    _discovery->setKnownDevices(_known.get());
    _transfer = std::make_unique<TransferService>(identityService, std::move(resolve));
    _receiver = std::make_unique<ReceiverService>(identityService, _routing, env.receiverPort, env.downloadsDir);
    _recent = std::make_unique<RecentTransfers>(identityService.dataDir() + QStringLiteral("/recent.json"));
    _keepAwake = std::make_unique<KeepAwake>(env.logind);
    if (const std::optional<QString> folder = _settings.receiveFolder()) _receiver->setReceiveRoot(*folder);
    // Offers from a device trusted by its whole key are accepted as they come.
    _receiver->setAcceptWithoutAsking([this](const IncomingRequest &r) { return _settings.isTrusted(r.publicKey()); });
    _transfer->setOnStarted([this](std::shared_ptr<ActiveTransfer> t) {
        // _outgoing holds weak pointers and keeps no batch alive. Freed and ended ones are swept
        // out before the new one joins, so the list does not grow with each send.
        std::erase_if(_outgoing, [](const auto &w) { return w.expired() || isFinal(w.lock()->state()); });
        _outgoing.push_back(t);
        ActiveTransfer *raw = t.get();
        _recent->follow(raw);
        _keepAwake->follow(raw);
        _rememberOnceAccepted(raw);
        _logStates(raw);
        whenEnded(raw, this, [this, raw] {
            if (!_disposing && !_windowInView()) _desktop->notifySendEnd(*raw);
        });
    });

    // Batches sent when their device is back: found by any discovery path, kept across restarts.
    _transfer->setWaitingFile(identityService.dataDir() + QStringLiteral("/waiting.json"));
    // A waiting batch names its device by full fingerprint. The lookup goes through the devices
    // discovery lists at that moment and gives nullopt while the device is away.
    _transfer->setDeviceWatch(
        {.find = [this](const QString &key) -> std::optional<TransferTarget> {
             for (const DiscoveredDevice &d : _discovery->devices())
                 if (d.fullFingerprint == key) return TransferTarget::of(d);
             return std::nullopt;
         },
         .lookAgain = [this] { _discovery->probeRemembered(); }});
    connect(_discovery.get(), &DiscoveryService::changed, this, [this] { _transfer->devicesChanged(); });
    // Comes last in the transfer set-up, so that the file, the device lookup and the change signal
    // are in place when kept batches are taken up.
    _transfer->resumeWaiting();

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
    // Closing hides or ends, as set; Ctrl+Q ends.
    _window->installEventFilter(this);
    auto *quitKey = new QShortcut(QKeySequence::Quit, _window.get());
    // Application-wide, so the key also works while another window of the app, such as a dialog,
    // has the focus.
    quitKey->setContext(Qt::ApplicationShortcut);
    connect(quitKey, &QShortcut::activated, this, [this] { quit(); });
    _desktop = new DesktopIntegration({.notifications = env.notifications, .statusIcon = env.statusIcon}, this);
    connect(_desktop, &DesktopIntegration::openRequested, this, [this] {
        if (_window) bringForward();
    });
    connect(_desktop, &DesktopIntegration::sendFilesRequested, this, [this] {
        show();
        chooseFilesToSend();
    });
    connect(_desktop, &DesktopIntegration::sendFolderRequested, this, [this] {
        show();
        chooseFolderToSend();
    });
    connect(_desktop, &DesktopIntegration::sendClipboardRequested, this, [this] {
        show();
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        // A clipboard without text still opens the send screen, with an empty text to begin from.
        sendText(data && data->hasText() ? data->text() : QString());
    });
    connect(_desktop, &DesktopIntegration::phonePageRequested, this, [this] {
        show();
        showPhonePage();
    });
    connect(_desktop, &DesktopIntegration::quitRequested, this, [this] { quit(); });
    _sleepWatcher = new platform::SleepWatcher(env.logind, this);
    connect(_sleepWatcher, &platform::SleepWatcher::woke, this, &ZuvoApp::pickUpAfterSleep);

    // Discovery and the receiver start at once; neither is awaited.
    _discovery->start();
    // A network that comes, changes or goes is followed without a restart.
    _interfaceWatcher = new platform::InterfaceWatcher(this);
    connect(_interfaceWatcher, &platform::InterfaceWatcher::changed, this, [this] {
        // No second announcement is asked for here; waking from sleep passes true instead.
        rediscover(false);
    });
    // A receiver that cannot start does not stop the app: the reason is logged and sending still
    // works. The check after the block also catches a start that returned without an exception but
    // left nothing listening.
    try {
        _receiver->start();
    } catch (const std::exception &e) {
        std::cerr << "[receiver] cannot receive: " << e.what() << std::endl;
    }
    if (!_receiver->isListening()) std::cerr << "[receiver] not listening on port " << env.receiverPort << std::endl;
    // Offers and accepted batches reach the window through the event loop.
    _subscriptions.push_back(connect(
        _receiver.get(), &ReceiverService::incomingRequest, this,
        [this](std::shared_ptr<IncomingRequest> r) { onIncomingRequest(std::move(r)); }, Qt::QueuedConnection));
    // Connections kept in _subscriptions are cut at the start of the destructor, so no offer,
    // batch or share is handed to an app whose screens are going.
    _subscriptions.push_back(connect(_receiver.get(), &ReceiverService::incomingTransfer, this,
                                     &ZuvoApp::onIncomingTransfer, Qt::QueuedConnection));
    // Shares from the file manager: subscribed before the intake starts, so none is lost.
    _shareIntake = std::make_unique<ShareIntake>();
    _subscriptions.push_back(connect(
        _shareIntake.get(), &ShareIntake::incoming, this,
        [this](const std::vector<SharedFile> &shared) {
            // The whole share goes on as one list, so it ends up on one send screen.
            std::vector<OutboundFile> files;
            for (const SharedFile &f : shared) files.push_back(f.toOutbound());
            sendChosen(std::move(files));
        },
        Qt::QueuedConnection));
    // Items a share named but cannot send (folders ...) are named in the window.
    _subscriptions.push_back(connect(
        _shareIntake.get(), &ShareIntake::leftOut, this,
        [this](const std::vector<LeftOutItem> &items) {
            if (!_disposing && _window) SnackBar::show(_window.get(), ShareIntake::leftOutNotice(items));
        },
        Qt::QueuedConnection));
    // The first-run page waits for the window's first frame (see show()).
    _awaitingFirstFrame = !_settings.onboardingSeen();
}

// _disposing is set before anything else because callbacks that run during the teardown test it
// and return. The services disposed at the end are still whole objects then; they are freed with
// the members after this body.
ZuvoApp::~ZuvoApp() {
    _disposing = true;
    for (const QMetaObject::Connection &c : _subscriptions) disconnect(c);
    _subscriptions.clear();
    // Screens go first: they hold the services by reference. Ends seen while the app goes
    // down are not kept.
    _window.reset();
    _recent.reset();
    _shareIntake->dispose();
    _receiver->dispose();
    _discovery->dispose();
}

void ZuvoApp::takeShares(platform::ShareHost &host) { _shareIntake->start(host); }

QWidget *ZuvoApp::window() const { return _window.get(); }

void ZuvoApp::show() {
    _window->show();
    // Offers that came while it was hidden, still open, are asked now.
    std::vector<std::shared_ptr<IncomingRequest>> held = std::exchange(_heldOffers, {});
    for (auto &request : held)
        if (!request->isAnswered() && !request->isWithdrawn()) _showOffer(std::move(request));
}

void ZuvoApp::bringForward() {
    show();
    if (_window->isMinimized()) _window->showNormal(); // a maximised window stays so
    _window->raise();
    _window->activateWindow();
}

// The window must also be the active one: visible behind another program's window counts as out of
// view, and the user is then told by notification.
bool ZuvoApp::_windowInView() const {
    return _window && _window->isVisible() && !_window->isMinimized() && _window->isActiveWindow();
}

// Counts what quitting would cut off. A freed transfer locks to null and counts as ended. With one
// incoming batch still open, one outgoing running and one waiting for its device, the result is 2.
int ZuvoApp::runningTransfers() const {
    int running = 0;
    for (const auto &w : _incoming)
        if (auto t = w.lock(); t && !t->done()) ++running;
    // A batch waiting for its device is not stopped by quitting: the next start waits on.
    for (const auto &w : _outgoing)
        if (auto t = w.lock(); t && !isFinal(t->state()) && t->state() != TransferState::waiting) ++running;
    return running;
}

// Asks first when transfers are running. _quitting is set only after the answer, so a refusal
// leaves the app as it was and closing the window is still handled by _onCloseRequested.
void ZuvoApp::quit() {
    if (_quitting) return;
    if (const int running = runningTransfers(); running > 0) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Quit Zuvo?"),
                        (running == 1 ? QStringLiteral("A transfer is running.")
                                      : QString::number(running) + QStringLiteral(" transfers are running.")) +
                            QStringLiteral(" Quitting stops it; what has arrived is kept, and sending again resumes "
                                           "where it stopped."),
                        QMessageBox::Cancel, _window->isVisible() ? _window.get() : nullptr);
        ask.setObjectName(QStringLiteral("quitQuestion"));
        QPushButton *quitButton = ask.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
        ask.setDefaultButton(QMessageBox::Cancel);
        ask.exec();
        // Only the Quit button goes on; Cancel, Escape and closing the box all keep the app
        // running.
        if (ask.clickedButton() != quitButton) return;
    }
    _quitting = true;
    std::cerr << "[app] quitting" << std::endl;
    QCoreApplication::quit();
}

void ZuvoApp::_onCloseRequested() {
    if (!_settings.keepReceivingWhenClosed()) {
        // This runs inside the window's close event, and quit() may open a question with an event
        // loop of its own. The zero timer lets the close event finish first.
        QTimer::singleShot(0, this, [this] { quit(); });
        return;
    }
    _window->hide();
    std::cerr << "[app] window closed; still receiving" << std::endl;
    if (_settings.firstCloseTold()) return;
    // Stored before the note is sent, so later closes return above and the user is told once.
    _settings.setFirstCloseTold();
    _desktop->notifyStillReceiving();
}

bool ZuvoApp::eventFilter(QObject *watched, QEvent *event) {
    // The filter sees the paint before the window has drawn. The zero timer puts the first-run
    // page after that frame, and clearing the flag first keeps the next paint from opening it
    // again.
    if (watched == _window.get() && event->type() == QEvent::Paint && _awaitingFirstFrame) {
        _awaitingFirstFrame = false;
        QTimer::singleShot(0, this, [this] { showOnboarding(true); });
    }
    // The close is refused and _onCloseRequested decides between hiding and quitting. While
    // quitting it must pass through: in Qt 6, QCoreApplication::quit() asks the windows to close,
    // and a refusal would call the quit off.
    if (watched == _window.get() && event->type() == QEvent::Close && !_quitting && !_disposing) {
        event->ignore();
        _onCloseRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Called at the start and again each time the app goes back home, so whatever the home screen
// needs has to be set here and not once in the constructor.
QWidget *ZuvoApp::_buildHome() {
    auto *home = new HomeScreen(*_navigator, _identityService, *_discovery, *_receiver, *_transfer,
                                [this] { showOnboarding(false); });
    home->setOnSettings([this] { showSettings(); });
    home->setOnSendFiles([this] { chooseFilesToSend(); }, [this] { chooseFolderToSend(); });
    home->setOnPhonePage([this] { showPhonePage(); });
    home->setOnBrowse([this](BrowseSessionService &session) { _keepAwake->follow(&session); });
    home->setOnSendText([this](const QString &text) { sendText(text); });
    home->setKnownDevices(_known.get());
    home->setFirewallCheck([this] { return platform::interfacesInUse(_settings.interfaces()); }, _env.firewall);
    home->setRecent(_recent.get(), [this](const RecentTransfer &e) { _desktop->showInFolder(e); });
    // The screen is the receiver, so the connection ends with it and replaced home screens leave
    // none behind.
    connect(this, &ZuvoApp::deviceRenamed, home, &HomeScreen::showDeviceName);
    return home;
}

// Returns the reason when the identity refuses the name, with nothing else changed, or nullopt
// when done. The settings, the announcement and the screens take the name from the identity and
// not from the argument, so all of them show the name it actually holds.
std::optional<QString> ZuvoApp::_rename(const QString &name) {
    if (auto reason = _identityService.rename(name)) return reason;
    _settings.setDeviceName(_identityService.identity().deviceName());
    // Announced under the new name from now on.
    _discovery->setIdentity(_identityService.identity());
    _discovery->restart();
    emit deviceRenamed(_identityService.identity().deviceName());
    return std::nullopt;
}

std::optional<QString> ZuvoApp::_setReceiveFolder(const QString &folder) {
    if (auto reason = _settings.setReceiveFolder(folder)) return reason;
    // Read back from the settings, so the receiver uses the folder as it was stored; an empty
    // string stands for none set.
    _receiver->setReceiveRoot(_settings.receiveFolder().value_or(QString()));
    return std::nullopt;
}

// Returns nullopt on success or the reason for the failure. The setting changes only after the
// autostart entry was written or removed, so a failed attempt leaves the old choice standing. A
// program path given by the environment goes before the path of the running executable.
std::optional<QString> ZuvoApp::_setStartAtLogin(bool start) {
    const QString program = _env.program.isEmpty() ? QCoreApplication::applicationFilePath() : _env.program;
    const std::optional<QString> failed = start ? platform::writeAutostartEntry(program, _env.configHome)
                                                : platform::removeAutostartEntry(_env.configHome);
    if (!failed) _settings.setStartAtLogin(start);
    return failed;
}

void ZuvoApp::_rememberOnceAccepted(ActiveTransfer *transfer) {
    // Only a target checked by its whole key is remembered, once the receiver said yes.
    if (!KnownDevices::isFullFingerprint(transfer->target().fingerprint)) return;
    // One waited for is probed at its last address until it answers.
    // Its platform word as discovery lists it, for the icon it is shown with while away.
    const auto platformOf = [this](const QString &fullFingerprint) {
        for (const DiscoveredDevice &d : _discovery->devices())
            if (d.fullFingerprint == fullFingerprint) return d.platform;
        return QString();
    };
    // A waiting batch has had no answer yet, but its device must be known to be probed. An entry
    // that is already there is left as it is.
    if (transfer->state() == TransferState::waiting && !_known->find(transfer->target().fingerprint)) {
        const TransferTarget &t = transfer->target();
        _known->remember(t.fingerprint, t.name, platformOf(t.fingerprint), t.host, t.port);
    }
    // changed can come many times in one batch; the shared flag lets only the first accepted state
    // store the device.
    auto done = std::make_shared<bool>(false);
    connect(transfer, &ActiveTransfer::changed, this, [this, transfer, done, platformOf] {
        const TransferState state = transfer->state();
        // Completed counts as well as running, so a batch is not missed if completed is the first
        // of the two states seen here.
        if (*done || _disposing || (state != TransferState::running && state != TransferState::completed)) return;
        *done = true;
        // The target is read again at this point, so the address stored is the one the transfer
        // holds once it is accepted.
        const TransferTarget &t = transfer->target();
        _known->remember(t.fingerprint, t.name, platformOf(t.fingerprint), t.host, t.port);
    });
}

void ZuvoApp::_logStates(ActiveTransfer *transfer) {
    // By the device's fingerprint only: names are the peer's text.
    const QString fingerprint = transfer->target().fingerprint.left(8);
    const std::string to = fingerprint.isEmpty() ? std::string("an address") : fingerprint.toStdString();
    // changed may be emitted without a new state. The last state logged is kept beside the
    // callback, so running, running, completed gives two lines and not three.
    auto shown = std::make_shared<TransferState>(transfer->state());
    std::cerr << "[transfer] batch to " << to << ": " << stateName(*shown).toStdString() << std::endl;
    connect(transfer, &ActiveTransfer::changed, this, [transfer, shown, to] {
        if (transfer->state() == *shown) return;
        *shown = transfer->state();
        std::cerr << "[transfer] batch to " << to << ": " << stateName(*shown).toStdString() << std::endl;
    });
}

void ZuvoApp::_rememberOnceAccepted(const IncomingRequest &request) {
    // A sender proven by its key, once accepted here (by a person or as trusted); never a browser.
    if (request.publicKey().isEmpty() || request.peerAddress().isEmpty()) return;
    const QString fingerprint = LocalIdentity::fullFingerprintOf(request.publicKey());
    const QString name = request.manifest().senderName().value_or(QString());
    const QString address = request.peerAddress();
    QPointer<ZuvoApp> self(this);
    // The callback holds copies of the strings and no reference to the request, so it works
    // however late the answer comes. The QPointer covers an answer that comes after the app is
    // gone.
    request.onAnswered([self, fingerprint, name, address](bool accepted) {
        if (accepted && self && !self->_disposing) self->_known->remember(fingerprint, name, QString(), address);
    });
}

void ZuvoApp::chooseFilesToSend() { _chooseToSend(false); }

void ZuvoApp::chooseFolderToSend() { _chooseToSend(true); }

// Suspends while the chooser is open. _choosing turns away a second chooser until this one has
// returned; both files and folders pass through it.
QCoro::Task<void> ZuvoApp::_chooseToSend(bool folder) {
    if (_choosing || _disposing) co_return;
    _choosing = true;
    QPointer<ZuvoApp> self(this);
    const QStringList paths = co_await chooseToSend(_window.get(), folder ? platform::ChooserKind::folder
                                                                                    : platform::ChooserKind::files);
    // The app may have been destroyed during the wait, so self is tested before any member is
    // touched, _choosing included.
    if (!self) co_return;
    _choosing = false;
    if (!paths.isEmpty()) sendPaths(paths);
}

void ZuvoApp::sendPaths(const QStringList &paths) { sendChosen(chosenPaths(paths)); }

// Common path for files from the chooser and from shares. An empty list ends it at once, and so
// does a listing that returns nothing.
QCoro::Task<void> ZuvoApp::sendChosen(std::vector<OutboundFile> chosen) {
    if (_disposing || !_navigator->isReady() || chosen.empty()) co_return;
    QPointer<ZuvoApp> self(this);
    std::optional<std::vector<OutboundFile>> files = co_await listChosen(*_navigator, std::move(chosen));
    // Tested after the wait: self for an app that went meanwhile, files for a listing that gave no
    // result.
    if (!self || !files) co_return;
    onShare(std::move(*files));
}

void ZuvoApp::showPhonePage() {
    if (_disposing || !_navigator->isReady()) return;
    // One phone page at a time: if one is open anywhere in the stack, even under another screen,
    // the request does nothing.
    for (QWidget *route : _navigator->routes())
        if (qobject_cast<PhoneScreen *>(route)) return;
    WebShareSession::Options options;
    options.deviceName = _identityService.identity().deviceName();
    options.addresses = platform::chosenIPv4Addresses(_settings.interfaces());
    // The folder and the name are taken as they are now; _rename and _setReceiveFolder do not
    // reach a session that is already open.
    options.receiveRoot = _receiver->receiveRoot();
    options.routing = _routing;
    auto session = std::make_unique<WebShareSession>(std::move(options));
    _keepAwake->follow(session.get());
    // Offers from the browser get the usual dialog, never an answer without a person (nothing
    // here accepts without asking); accepted ones the usual screen, notifications and Recent.
    // What the screen owns it disconnects as it goes.
    connect(
        session.get(), &WebShareSession::incomingRequest, this,
        [this](std::shared_ptr<IncomingRequest> r) { onIncomingRequest(std::move(r)); }, Qt::QueuedConnection);
    connect(session.get(), &WebShareSession::incomingTransfer, this, &ZuvoApp::onIncomingTransfer,
            Qt::QueuedConnection);
    connect(session.get(), &WebShareSession::textReceived, this, &ZuvoApp::showText, Qt::QueuedConnection);
    connect(session.get(), &WebShareSession::sentToBrowser, this,
            [this](const QString &to, const QString &, qint64 bytes) {
                // _recent is null once the destructor has dropped it, hence the test.
                if (_recent) _recent->add(RecentTransfers::sentToBrowser(to, bytes, QDateTime::currentMSecsSinceEpoch()));
            });
    // The session is moved into the screen here, so the connections and the keep-awake above have
    // to be made before this line.
    _navigator->push(new PhoneScreen(
        *_navigator, std::move(session), [this] { return chooseToSend(_window.get(), platform::ChooserKind::files); },
        [this](const QString &file) {
            // Made only to tell showInFolder which folder and file are meant; it is not added to
            // the recent list.
            RecentTransfer entry;
            entry.folder = dirOf(file);
            entry.firstFile = file;
            _desktop->showInFolder(entry);
        }));
}

void ZuvoApp::showText(const QString &from, const QString &text) {
    if (_disposing || !_navigator->isReady()) return;
    // A message about what was on screen before ("Text copied.") is not about this text.
    SnackBar::dismiss(_window.get());
    _navigator->push(new TextScreen(*_navigator, from, text));
}

void ZuvoApp::showSettings() {
    if (_disposing || !_navigator->isReady()) return;
    // The actions are callbacks and not values: the screen gets the current name and folder at
    // each call, also after a change made on the screen itself.
    SettingsActions actions{
        .deviceName = [this] { return _identityService.identity().deviceName(); },
        .rename = [this](const QString &name) { return _rename(name); },
        .receiveFolder = [this] { return _receiver->receiveRoot(); },
        .setReceiveFolder = [this](const QString &folder) { return _setReceiveFolder(folder); },
        .setStartAtLogin = [this](bool start) { return _setStartAtLogin(start); },
        .chooseFolder =
            [this](const QString &from) {
                return QFileDialog::getExistingDirectory(_window.get(), QStringLiteral("Received files go to"), from);
            },
        .interfaces = [](const QStringList &setting) { return platform::chooseInterfaces(setting); },
        .setInterfaces =
            [this](const QStringList &names) {
                // Stored first and then read back, so discovery is given the setting as kept; the
                // restart makes it use the new interfaces.
                _settings.setInterfaces(names);
                _discovery->setInterfaceSetting(_settings.interfaces());
                _discovery->restart();
            },
    };
    auto *screen = new SettingsScreen(*_navigator, _settings, std::move(actions));
    screen->setKnownDevices(_known.get());
    connect(_interfaceWatcher, &platform::InterfaceWatcher::changed, screen, &SettingsScreen::networksChanged);
    _navigator->push(screen);
}

// markSeen is true for the first-run page and false when the user opens it from the home screen,
// which leaves the stored flag alone.
QCoro::Task<void> ZuvoApp::showOnboarding(bool markSeen) {
    if (!_navigator->isReady()) co_return;
    QPointer<ZuvoApp> self(this);
    auto *page = new OnboardingScreen(*_navigator);
    // The choice takes effect when it is made on the page, without waiting for the page to close.
    page->offerStartAtLogin(_settings.startAtLogin(), [this](bool start) { _setStartAtLogin(start); });
    co_await _navigator->pushAndWait(page, RouteKind::fullScreenDialog);
    // A quit while the page is open leaves the flag unset.
    if (!self || self->_disposing) co_return;
    if (markSeen) self->_settings.setOnboardingSeen();
}

QCoro::Task<void> ZuvoApp::onIncomingRequest(std::shared_ptr<IncomingRequest> request) {
    // With no screen to ask on, the offer is refused, so the sender gets an answer instead of
    // waiting for one.
    if (_disposing || !_navigator->isReady()) {
        request->reject();
        co_return;
    }
    // Stands before the early return below, so an offer that needs no question is registered too.
    _rememberOnceAccepted(*request);
    // Withdrawn or answered while it was on its way here: nobody is asked.
    if (request->isAnswered()) co_return;
    // Answered from the notification without the window; its body shows the window.
    if (!_windowInView()) _desktop->notifyOffer(request);
    if (!_window->isVisible()) {
        // No dialog of a hidden window: it would show on its own. Asked when the window shows.
        _heldOffers.push_back(request);
        QPointer<ZuvoApp> self(this);
        IncomingRequest *held = request.get();
        // Takes the offer off the held list once it is answered, for instance from the
        // notification, or withdrawn. The request stores this callback, so it captures a plain
        // pointer, used only for comparison; a shared one would make the request keep itself
        // alive.
        const auto release = [self, held] {
            if (self) std::erase_if(self->_heldOffers, [held](const auto &r) { return r.get() == held; });
        };
        request->onAnswered([release](bool) { release(); });
        request->onWithdrawn(release);
        co_return;
    }
    co_await _showOffer(std::move(request));
}

// Suspends until the dialog is closed. show() does not await it, so each offer held while the
// window was hidden gets its dialog without waiting for the one before.
QCoro::Task<void> ZuvoApp::_showOffer(std::shared_ptr<IncomingRequest> request) {
    auto *dialog = new IncomingRequestDialog(std::move(request));
    connect(dialog, &IncomingRequestDialog::trustChosen, this,
            [this](const QByteArray &key, const QString &name) { _settings.trust(key, name); });
    co_await _navigator->showDialog(dialog);
}

void ZuvoApp::onIncomingTransfer(std::shared_ptr<IncomingTransfer> transfer) {
    if (_disposing || !_navigator->isReady()) return;
    // As with _outgoing, entries that are freed or done are swept out before the new one joins.
    std::erase_if(_incoming, [](const auto &w) { return w.expired() || w.lock()->done(); });
    _incoming.push_back(transfer);
    IncomingTransfer *raw = transfer.get();
    _recent->follow(raw);
    _keepAwake->follow(raw);
    if (raw->text()) {
        // A text is shown once it has come whole; nothing of it is run or opened.
        const bool copy = _settings.copiesTextsOf(raw->senderKey());
        // The batch itself is captured, and not just its raw pointer, because its text is read
        // after it has ended. Whether to copy was settled when the batch arrived, so changing the
        // setting meanwhile does not affect this text.
        whenEnded(raw, this, [this, transfer, copy] {
            // A text that failed or was cancelled is dropped without a screen or a note.
            if (_disposing || transfer->outcome() != TransferOutcome::completed) return;
            const QString from = transfer->senderName();
            const QString &body = *transfer->text();
            // Only a trusted device the user chose for it has its texts copied without asking.
            if (copy) QGuiApplication::clipboard()->setText(body);
            if (!_windowInView()) _desktop->notifyText(from, body);
            showText(from, body);
            // Must follow showText, which takes down the message on show and would remove this one
            // at once.
            if (copy && _navigator->isReady()) SnackBar::show(_window.get(), QStringLiteral("Text copied."));
        });
        return;
    }
    whenEnded(raw, this, [this, raw] {
        if (!_disposing && !_windowInView()) _desktop->notifyReceiveEnd(*raw, _receiver->receiveRoot());
    });
    // The callback is passed to the screen's constructor, before there is a pointer to capture. It
    // holds a shared slot instead, filled just after; the QPointer in it turns null when the
    // screen is gone, and the callback then does nothing.
    auto shown = std::make_shared<QPointer<QWidget>>();
    auto *screen = new IncomingTransferScreen(*_navigator, std::move(transfer), [this, shown] {
        if (*shown) _backFromIncoming(*shown);
    });
    *shown = screen;
    _navigator->push(screen);
}

// With home, phone page and this screen open, only this screen is removed and the phone page shows
// again. With just home and this screen, the app goes back to a new home.
void ZuvoApp::_backFromIncoming(QWidget *screen) {
    if (_disposing || !_navigator->isReady()) return;
    // While the phone's page is open only this screen goes: going home would end its session.
    for (QWidget *route : _navigator->routes()) {
        if (qobject_cast<PhoneScreen *>(route)) {
            _navigator->remove(screen);
            return;
        }
    }
    backToHome();
}

void ZuvoApp::onShare(std::vector<OutboundFile> files) {
    if (_disposing || !_navigator->isReady() || files.empty()) return;
    // Taken now because the list is moved into the screen on the next line, while the log line is
    // written only at the first paint.
    const size_t count = files.size();
    auto *screen = new SendScreen(*_navigator, std::move(files), *_discovery, *_transfer, [this] { backToHome(); });
    // For tests and benchmarks that watch the app from outside.
    screen->installEventFilter(new FirstPaintLine(screen, [count] {
        std::cerr << "[share_intake] send screen drawn with " << count << " file(s)" << std::endl;
    }));
    _navigator->push(screen);
}

void ZuvoApp::pickUpAfterSleep() {
    if (_disposing) return;
    std::cerr << "[app] woke from sleep: announcing again and looking for devices" << std::endl;
    rediscover(true);
    // rediscover is not awaited, so this may be emitted before the search has ended.
    emit woke();
}

// Refreshes the device list first and retries afterwards, so that the retries work with the
// refreshed list. After the wait self is tested before _disposing, which is a member and cannot be
// read once the app is gone.
QCoro::Task<void> ZuvoApp::rediscover(bool announceAgain) {
    if (_disposing) co_return;
    QPointer<ZuvoApp> self(this);
    co_await _discovery->refresh(announceAgain); // the list stays: waiting batches keep their device
    if (!self || _disposing) co_return;
    _transfer->retryNow();
}

// Unlike onShare, which returns on an empty list, this opens the screen for an empty text too.
void ZuvoApp::sendText(const QString &text) {
    if (_disposing || !_navigator->isReady()) return;
    _navigator->push(new SendScreen(*_navigator, text, *_discovery, *_transfer, [this] { backToHome(); }));
}

// Puts a newly built home screen in place of the whole stack, so the screens that were open do not
// come back.
void ZuvoApp::backToHome() {
    if (_disposing || !_navigator->isReady()) return;
    _navigator->resetTo(_buildHome());
}

} // namespace zuvo
