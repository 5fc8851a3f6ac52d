#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <optional>

namespace zuvo::platform {

// logind's sleep inhibitor on the system bus, taken in "block" mode: while it is held, a suspend
// asked for by the desktop, an idle timer or a user waits (and a lid close too where logind
// honours inhibitors for it); "delay" would only grant a few seconds before sleeping anyway.
// Held while a reason is set: a new reason takes a new inhibitor before the old one is closed.
// Without a system bus or logind nothing is held, said in one line. Calls never block.
class SleepInhibitor : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kMode = "block";

    // systemBus false: never asks (tests that leave the host's bus alone).
    explicit SleepInhibitor(bool systemBus = true, QObject *parent = nullptr);
    ~SleepInhibitor() override;

    // Holds the inhibitor with why as its reason (shown by the desktop and systemd-inhibit).
    void hold(const QString &why);
    // Closes the inhibitor; nothing when none is held.
    void release();

    // An inhibitor's descriptor is held now.
    bool isHeld() const { return _held.isValid(); }
    // The reason of the inhibitor held now; empty when none is.
    const QString &heldReason() const { return _heldReason; }
    // A call to logind is on its way.
    bool isAsking() const { return _asking; }

signals:
    // Held, released, or held with another reason.
    void changed();

private:
    // Brings what is held to what is wanted, one call at a time.
    void _settle();
    void _logOnce(const QString &line);

    bool _systemBus;
    std::optional<QString> _wanted;
    QDBusUnixFileDescriptor _held;
    QString _heldReason;
    bool _asking = false;
    bool _told = false;
    // The reason last refused: asked again only for another one.
    std::optional<QString> _refused;
};

// logind's PrepareForSleep on the system bus: sleeping() before the machine sleeps, woke() once
// it is back. Without a system bus it never fires (said in one line).
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    explicit SleepWatcher(bool systemBus = true, QObject *parent = nullptr);

    bool isWatching() const { return _watching; }

signals:
    void sleeping();
    void woke();

private slots:
    void _onPrepareForSleep(bool start);

private:
    bool _watching = false;
};

} // namespace zuvo::platform
