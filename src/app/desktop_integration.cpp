/*
 * Turns transfer events into desktop notifications and a status icon, and the user's clicks on
 * them into signals, answers to an offer, a copied text or an opened folder. The notifier and the
 * icon exist only if the options ask for them; without a notifier each notify method returns at
 * once. Action handlers run long after the notify call has returned, so they hold copies or weak
 * pointers, never references to the arguments. showInFolder needs neither option.
 */
#include "app/desktop_integration.h"

#include "app/desktop_notifier.h"
#include "app/screens/incoming_request_dialog.h"
#include "app/text/formats.h"
#include "app/theme/line_icons.h"
#include "app/text/display_text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

namespace zuvo {

DesktopIntegration::DesktopIntegration(Options options, QObject *parent) : QObject(parent) {
    if (options.notifications) {
        _notifier = new DesktopNotifier(this);
        // The notifier emits activated for a click on the notification itself; other action keys
        // go to the handler passed with that notification.
        connect(_notifier, &DesktopNotifier::activated, this, &DesktopIntegration::openRequested);
    }
    if (options.statusIcon) _createStatusIcon();
}

// Defined here because the header only forward-declares QMenu, and the unique_ptr needs the
// complete type to delete it.
DesktopIntegration::~DesktopIntegration() = default;

// Asked anew at each call, since a panel can appear or vanish while the app runs.
bool DesktopIntegration::hasPanelIcon() const { return _statusIcon && QSystemTrayIcon::isSystemTrayAvailable(); }

void DesktopIntegration::_createStatusIcon() {
    _statusIcon = new QSystemTrayIcon(QIcon::fromTheme(QStringLiteral("zuvo"), QIcon(appMark(64))), this);
    _statusIcon->setToolTip(QStringLiteral("Zuvo"));
    // setContextMenu takes no ownership, and a QMenu cannot be the child of a plain QObject, so
    // _menu keeps it alive for the icon.
    _menu = std::make_unique<QMenu>();
    _menu->setObjectName(QStringLiteral("statusMenu"));
    connect(_menu->addAction(QStringLiteral("Open Zuvo")), &QAction::triggered, this,
            &DesktopIntegration::openRequested);
    connect(_menu->addAction(QStringLiteral("Send files…")), &QAction::triggered, this,
            &DesktopIntegration::sendFilesRequested);
    connect(_menu->addAction(QStringLiteral("Send a folder…")), &QAction::triggered, this,
            &DesktopIntegration::sendFolderRequested);
    connect(_menu->addAction(QStringLiteral("Send clipboard...")), &QAction::triggered, this,
            &DesktopIntegration::sendClipboardRequested);
    connect(_menu->addAction(QStringLiteral("Phone without Zuvo…")), &QAction::triggered, this,
            &DesktopIntegration::phonePageRequested);
    _menu->addSeparator();
    connect(_menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, &DesktopIntegration::quitRequested);
    _statusIcon->setContextMenu(_menu.get());
    connect(_statusIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A request for the context menu also arrives here and is ignored, as the menu opens by
        // itself. A double click may be preceded by a Trigger, so openRequested can come twice.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit openRequested();
    });
    _statusIcon->show();
}

void DesktopIntegration::notifyOffer(const std::shared_ptr<IncomingRequest> &request) {
    if (!_notifier) return;
    // The notifier stores the handler while the notification is open. A shared pointer in it would
    // keep the request alive for as long.
    std::weak_ptr<IncomingRequest> offer = request;
    QString body = displayText(IncomingRequestDialog::summaryOf(*request));
    // The size is left out only when the offer is text alone. Two files with a text get it, and so
    // does an offer with neither.
    if (request->fileCount() > 0 || !request->text()) body += QStringLiteral(", ") + formatBytes(request->totalSize());
    // An offer from the browser page names the browser on a line of its own.
    if (const std::optional<QString> &browser = request->browser()) body += QLatin1Char('\n') + displayText(*browser);
    _notifier->notify(displayText(IncomingRequestDialog::senderOf(*request)), body,
                      {{QStringLiteral("accept"), QStringLiteral("Accept")},
                       {QStringLiteral("decline"), QStringLiteral("Decline")}},
                      [offer](const QString &key) {
                          std::shared_ptr<IncomingRequest> r = offer.lock();
                          // Checked at the click: the offer may be gone by then, or already
                          // answered in the window, and a second answer must not follow.
                          if (!r || r->isAnswered()) return;
                          if (key == QLatin1String("accept")) r->accept();
                          if (key == QLatin1String("decline")) r->reject();
                      });
}

void DesktopIntegration::notifyReceiveEnd(const IncomingTransfer &t, const QString &receiveRoot) {
    if (!_notifier) return;
    const QString sender = displayText(t.senderName());
    const std::optional<TransferOutcome> outcome = t.outcome();
    // Three cases: completed is announced with its folder, cancelledByUs stays silent because the
    // user ended it, and everything else, an outcome not yet set included, is reported as stopped.
    if (outcome == TransferOutcome::completed) {
        const int n = int(t.savedPaths().size());
        // With no saved paths, n is 0 and the action opens receiveRoot. The folder is settled now
        // and copied into the handler, as t may not outlive this call.
        const QString folder = t.savedPaths().isEmpty() ? receiveRoot : t.savedFolder();
        // The two-string arg fills %2 and %3 in one pass, so a percent sequence in the sender's
        // name is not taken for a placeholder.
        _notifier->notify(QStringLiteral("Received %1 %2 from %3").arg(n).arg(n == 1 ? "file" : "files", sender),
                          displayText(folder, kTextDisplayCap),
                          {{QStringLiteral("open-folder"), QStringLiteral("Open folder")}},
                          [folder](const QString &key) {
                              if (key == QLatin1String("open-folder"))
                                  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
                          });
    } else if (outcome != TransferOutcome::cancelledByUs) {
        _notifier->notify(QStringLiteral("Receiving from ") + sender + QStringLiteral(" stopped"), t.message());
    }
}

void DesktopIntegration::notifyText(const QString &from, const QString &text) {
    if (!_notifier) return;
    // The body is peer text: escaped line by line, and a few lines at most.
    QStringList lines = displayLines(text, 600).split(QLatin1Char('\n'));
    // Four lines pass unchanged; nine become the first four and a fifth holding the ellipsis.
    if (lines.size() > 4) lines = lines.mid(0, 4) << QStringLiteral("\u2026");
    _notifier->notify(QStringLiteral("Text from ") + displayText(from), lines.join(QLatin1Char('\n')),
                      {{QStringLiteral("copy"), QStringLiteral("Copy")}}, [text](const QString &key) {
                          // Copies the text as it was received, not the escaped and shortened
                          // lines shown in the body.
                          if (key == QLatin1String("copy")) QGuiApplication::clipboard()->setText(text);
                      });
}

void DesktopIntegration::notifySendEnd(const ActiveTransfer &t) {
    if (!_notifier) return;
    const QString device = displayText(t.target().name);
    // A rejected send for which isAwaitingOpen holds matches neither branch and stays silent, as
    // does any state other than rejected or failed.
    if (t.state() == TransferState::rejected && !t.isAwaitingOpen()) {
        _notifier->notify(device + QStringLiteral(" refused the files"), QStringLiteral("Nothing was sent."));
    } else if (t.state() == TransferState::failed) {
        _notifier->notify(QStringLiteral("Sending to ") + device + QStringLiteral(" failed"),
                          QStringLiteral("Open Zuvo to see why. Sending again resumes where it stopped."));
    }
}

void DesktopIntegration::notifyStillReceiving() {
    if (!_notifier) return;
    // The hint has to name a way back that exists: the icon is mentioned only if a panel shows it
    // now.
    _notifier->notify(QStringLiteral("Zuvo is still receiving"),
                      hasPanelIcon()
                          ? QStringLiteral("Open it from its icon in the panel, or start Zuvo again. Quit ends it.")
                          : QStringLiteral("Start Zuvo again to open its window. Ctrl+Q in the window ends it."));
}

void DesktopIntegration::showInFolder(const RecentTransfer &entry) {
    const QString folder = entry.folder;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Selecting needs both the session bus and a file to select; lacking either, the folder is
    // opened directly.
    if (!bus.isConnected() || entry.firstFile.isEmpty()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs, not plain paths, followed by a startup id.
    call << QStringList{QUrl::fromLocalFile(entry.firstFile).toString()} << QString();
    // A file manager that does not answer, or is not there: the folder opens instead.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), this);
    // The call is asynchronous, so the window stays responsive while the file manager has up to
    // 3000 ms to reply. A timeout ends as an error like a missing service. The handler has its own
    // copy of folder, since entry may be gone by then.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        // Deleted later, not at once, because the watcher is still emitting the signal being
        // handled.
        w->deleteLater();
    });
}

} // namespace zuvo
