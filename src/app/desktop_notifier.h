#pragma once

#include <functional>
#include <vector>

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace zuvo {

// Desktop notifications over org.freedesktop.Notifications. Without a session bus or a
// notification server every call quietly does nothing.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kSummaryCap = 200;
    static constexpr qsizetype kBodyCap = 1000;
    // Notifications whose actions are still answered.
    static constexpr size_t kKeptOpen = 64;

    explicit DesktopNotifier(QObject *parent = nullptr);

    // A button on a notification: the key its handler is told, and the label shown.
    struct Action {
        QString key;
        QString label;
    };
    // Told the key of the action chosen on one notification.
    using ActionHandler = std::function<void(const QString &key)>;

    // summary is sent as plain text; body is escaped unless the server has said it reads no
    // markup. Both are cut to their caps. A click on the body activates (the "default"
    // action); the actions given show as buttons where the server shows any, and onAction is
    // told which was chosen.
    void notify(const QString &summary, const QString &body, std::vector<Action> actions = {},
                ActionHandler onAction = {});

    // Whether the current server reads body markup; nothing while it has not answered.
    std::optional<bool> readsMarkup() const;

    // text cut at a whole character to at most cap characters, ending in "…" when cut.
    static QString capped(const QString &text, qsizetype cap);
    // & < > " ' as entities.
    static QString escapedMarkup(const QString &text);

signals:
    // The user activated one of our notifications.
    void activated();

private slots:
    void _onActionInvoked(uint id, const QString &action, const QDBusMessage &signal);
    void _onClosed(uint id, uint reason, const QDBusMessage &signal);

private:
    // A new owner of the name (empty: none): what the last one offered and the ids it gave
    // are forgotten, and the new one is asked its capabilities, once.
    void _ownerIs(const QString &owner);

    bool _connected = false;
    QString _owner; // unique name of the server; signals from anyone else are ignored
    bool _ownerChangeSeen = false; // the first owner lookup's answer is then stale
    std::optional<QStringList> _capabilities;
    quint64 _askGeneration = 0; // answers to an earlier ask are stale
    // Our notifications open on the current server, oldest first, with their handlers.
    std::vector<std::pair<uint, ActionHandler>> _open;
};

} // namespace zuvo
