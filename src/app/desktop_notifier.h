#pragma once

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
    explicit DesktopNotifier(QObject *parent = nullptr);

    // summary is shown as it is; body is escaped when the server reads markup.
    void notify(const QString &summary, const QString &body);

signals:
    // The user activated one of our notifications.
    void activated();

private slots:
    void _onActionInvoked(uint id, const QString &action);

private:
    bool _connected = false;
    std::optional<QStringList> _capabilities;
    QList<uint> _ids;
};

} // namespace zuvo
