#include "app/desktop_notifier.h"

#include "app/text/display_text.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace zuvo {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    _connected = true;
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(_onActionInvoked(uint, QString, QDBusMessage)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(_onClosed(uint, uint, QDBusMessage)));
    // A server that starts after us (at login) or is replaced is asked again.
    auto *watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &owner) {
                _ownerChangeSeen = true;
                _ownerIs(owner);
            });
    // Who serves now; asked after the watcher's match, so that no change falls between.
    QDBusMessage lookup =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    lookup << kService;
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(lookup), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QString> reply = *w;
        // No owner is an error; a change seen meanwhile is newer than this answer.
        if (!_ownerChangeSeen && !reply.isError()) _ownerIs(reply.value());
        w->deleteLater();
    });
}

void DesktopNotifier::_ownerIs(const QString &owner) {
    if (owner == _owner) return;
    _owner = owner;
    // A new server numbers from 1 again: the old one's ids would name its notifications.
    _open.clear();
    _capabilities.reset();
    const quint64 generation = ++_askGeneration;
    if (owner.isEmpty()) return;
    QDBusMessage ask = QDBusMessage::createMethodCall(owner, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QStringList> reply = *w;
        // No answer tells nothing: the capabilities stay unknown.
        if (generation == _askGeneration && !reply.isError()) _capabilities = reply.value();
        w->deleteLater();
    });
}

std::optional<bool> DesktopNotifier::readsMarkup() const {
    if (!_capabilities) return std::nullopt;
    return _capabilities->contains(QStringLiteral("body-markup"));
}

QString DesktopNotifier::capped(const QString &text, qsizetype cap) { return cutText(text, cap); }

QString DesktopNotifier::escapedMarkup(const QString &text) {
    QString out = text.toHtmlEscaped(); // & < > "
    // Must come second: done first, the & of &#39; would itself be escaped to &amp;.
    out.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
    return out;
}

void DesktopNotifier::notify(const QString &summary, const QString &body, std::vector<Action> actions,
                             ActionHandler onAction) {
    if (!_connected) return;
    // Escaped unless the server has said it reads no markup: unknown is treated as markup.
    const QString shown = capped(body, kBodyCap);
    const bool plain = readsMarkup() == false;
    QStringList keys{QStringLiteral("default"), QStringLiteral("Show")};
    for (const Action &a : actions) keys << a.key << a.label;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Zuvo") << uint(0) << QStringLiteral("zuvo") << capped(summary, kSummaryCap)
         << (plain ? shown : escapedMarkup(shown)) << keys
         << QVariantMap{{QStringLiteral("category"), QStringLiteral("transfer")}} << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, onAction = std::move(onAction)](QDBusPendingCallWatcher *w) {
                QDBusPendingReply<uint> reply = *w;
                // An id given by a server since replaced names nothing of ours.
                if (!reply.isError() && !_owner.isEmpty() && reply.reply().service() == _owner) {
                    _open.emplace_back(reply.value(), onAction);
                    // A server that never says a notification closed does not make this grow.
                    if (_open.size() > kKeptOpen) _open.erase(_open.begin());
                }
                w->deleteLater();
            });
}

void DesktopNotifier::_onActionInvoked(uint id, const QString &action, const QDBusMessage &signal) {
    if (_owner.isEmpty() || signal.service() != _owner) return;
    auto it = std::find_if(_open.begin(), _open.end(), [id](const auto &o) { return o.first == id; });
    if (it == _open.end()) return; // another program's
    if (action == QLatin1String("default")) {
        emit activated();
    } else if (it->second) {
        ActionHandler handler = it->second;
        handler(action);
    }
}

void DesktopNotifier::_onClosed(uint id, uint, const QDBusMessage &signal) {
    if (_owner.isEmpty() || signal.service() != _owner) return;
    std::erase_if(_open, [id](const auto &o) { return o.first == id; });
}

} // namespace zuvo
