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
    static constexpr qsizetype kSummaryCap = 200;
    static constexpr qsizetype kBodyCap = 1000;

    explicit DesktopNotifier(QObject *parent = nullptr);

    // summary is sent as plain text; body is escaped unless the server has said it reads no
    // markup. Both are cut to their caps.
    void notify(const QString &summary, const QString &body);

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
    void _onActionInvoked(uint id, const QString &action);

private:
    // Forgets what the last server offered and asks the current one.
    void _askCapabilities();

    bool _connected = false;
    std::optional<QStringList> _capabilities;
    quint64 _askGeneration = 0; // answers to an earlier ask are stale
    QList<uint> _ids;
};

} // namespace zuvo
