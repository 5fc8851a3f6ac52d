/*
 * Asks the desktop portal over D-Bus to show its file chooser and waits for the user's answer. The
 * coroutine subscribes to the request's Response signal, sends the OpenFile call, then suspends on
 * a one-shot value that the request object completes through the event loop. That value has three
 * outcomes: paths when something was chosen, an empty list on cancel, nullopt when the portal
 * failed or left the bus. A Qt event loop must be running, since it delivers the queued
 * completion.
 */
#include "app/platform/portal_file_chooser.h"

#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QRandomGenerator>
#include <QUrl>

#include <qcoro/qcorodbuspendingcall.h>

#include <iostream>
#include <memory>
#include <optional>

namespace zuvo::platform {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");


// Completed from the event loop: the awaiting coroutine then never runs inside a signal of an
// object it deletes.
template <typename T>
void completeLater(OneShot<T> shot, T value) {
    // The lambda holds its own copy of the shot, so it does not depend on the request object that
    // queued it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [shot, value = std::move(value)]() mutable { shot.complete(std::move(value)); },
        Qt::QueuedConnection);
}

void log(const std::string &line) { logChooser(line); }

// One portal request: its Response signal, or the portal leaving the bus, completes answer.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    explicit PortalRequest(QDBusConnection bus)
        : _bus(std::move(bus)), _watcher(kPortalService, _bus, QDBusServiceWatcher::WatchForUnregistration) {
        // A portal that quits with the dialog open sends no Response, and without this the
        // awaiting coroutine would wait forever.
        connect(&_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            log("the portal left the bus");
            completeLater(answer, std::optional<QStringList>());
        });
    }

    // May be called for more than one path, as each subscription ends in the same slot. False
    // means the bus took no subscription, so no answer could be heard.
    bool listenOn(const QString &path) {
        return _bus.connect(kPortalService, path, kRequestInterface, QStringLiteral("Response"), this,
                            SLOT(onResponse(uint, QVariantMap)));
    }

    OneShot<std::optional<QStringList>> answer;

public slots:
    void onResponse(uint response, const QVariantMap &results) {
        // 0: chosen; 1: cancelled; 2: ended otherwise.
        if (response == 0) {
            completeLater(answer, std::optional<QStringList>(localPathsOf(results.value(QStringLiteral("uris")).toStringList())));
        } else if (response == 1) {
            completeLater(answer, std::optional<QStringList>(QStringList()));
        } else {
            log("the portal ended the request (" + std::to_string(response) + ")");
            completeLater(answer, std::optional<QStringList>());
        }
    }

private:
    // Must stay declared before _watcher, whose initialiser uses it.
    QDBusConnection _bus;
    QDBusServiceWatcher _watcher;
};

} // namespace

QString chooserTitle(ChooserKind kind) {
    return kind == ChooserKind::files ? QStringLiteral("Send files") : QStringLiteral("Send a folder");
}

void logChooser(const std::string &line) { std::cerr << "[file_chooser] " << line << std::endl; }

QCoro::Task<std::optional<QStringList>> askPortalToChoose(QString window, ChooserKind kind) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return std::nullopt;
    // The request's path follows from our name and the token: listened on before the call, so
    // that no answer comes first.
    const QString token = QStringLiteral("zuvo%1").arg(QRandomGenerator::global()->generate());
    // A unique name such as ":1.42" becomes "1_42", so the expected path ends in
    // "/request/1_42/zuvo<number>".
    const QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString expected = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    std::unique_ptr<PortalRequest, void (*)(PortalRequest *)> request(new PortalRequest(bus),
                                                                      [](PortalRequest *r) { r->deleteLater(); });
    if (!request->listenOn(expected)) co_return std::nullopt;

    QVariantMap options{{QStringLiteral("handle_token"), token}};
    // One of the two options is set and the other left out: several files, or a single folder.
    options.insert(kind == ChooserKind::files ? QStringLiteral("multiple") : QStringLiteral("directory"), true);
    QDBusMessage call = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, QStringLiteral("org.freedesktop.portal.FileChooser"), QStringLiteral("OpenFile"));
    call << window << chooserTitle(kind) << options;
    const QDBusMessage reply = co_await bus.asyncCall(call);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        log("no portal: " + reply.errorName().toStdString());
        co_return std::nullopt;
    }
    // Older portals name the request themselves.
    const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    // The subscription to the expected path stays in place beside this one. An empty handle adds
    // nothing to listen on, so the expected path then serves alone.
    if (!handle.isEmpty() && handle != expected && !request->listenOn(handle)) co_return std::nullopt;
    co_return co_await request->answer;
}

QStringList localPathsOf(const QStringList &uris) {
    QStringList paths;
    for (const QString &uri : uris) {
        QUrl url(uri, QUrl::StrictMode);
        // A file on another host is not local.
        if (!url.isLocalFile() || !(url.host().isEmpty() || url.host() == QLatin1String("localhost"))) continue;
        url.setHost(QString());
        paths.append(url.toLocalFile());
    }
    return paths;
}

} // namespace zuvo::platform

#include "portal_file_chooser.moc"
