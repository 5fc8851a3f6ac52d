/*
 * Keeps a logind sleep inhibitor in line with the reason last asked for, and reports sleep and
 * waking. hold() and release() only record the wish; _settle() compares it with what is held and,
 * if needed, sends one asynchronous call whose answer runs _settle() again. Changes made during a
 * call are therefore caught up afterwards. The watcher class is independent and turns a bus signal
 * into two Qt signals.
 */
#include "app/platform/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <iostream>

namespace zuvo::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
// logind answers at once; a bus that does not is not waited for long.
constexpr int kAskMs = 10'000;
// A reason is one line of a few words; the desktop shows it.
constexpr qsizetype kMostReasonChars = 300;

void log(const QString &line) { std::cerr << "[sleep] " << line.toStdString() << std::endl; }

} // namespace

SleepInhibitor::SleepInhibitor(bool systemBus, QObject *parent) : QObject(parent), _systemBus(systemBus) {}

// The descriptor closes with the object, which releases the inhibitor.
SleepInhibitor::~SleepInhibitor() = default;

void SleepInhibitor::hold(const QString &why) {
    // The shortened text is what _settle() compares, so reasons that agree in their first 300
    // characters count as the same.
    _wanted = why.left(kMostReasonChars);
    _settle();
}

void SleepInhibitor::release() {
    _wanted.reset();
    _settle();
}

void SleepInhibitor::_logOnce(const QString &line) {
    // One flag serves all messages: after the first problem is logged, later ones of any kind stay
    // silent.
    if (std::exchange(_told, true)) return;
    log(line);
}

void SleepInhibitor::_settle() {
    if (_asking) return; // settled again when the answer comes
    if (!_wanted) {
        if (!_held.isValid()) return;
        // Assigning an empty descriptor drops this object's reference to the old one, and closing
        // the last reference ends the inhibitor.
        _held = QDBusUnixFileDescriptor();
        _heldReason.clear();
        emit changed();
        return;
    }
    // The _refused test stops the _settle() after a refusal from asking again endlessly. A refusal
    // outlasts release() and is cleared only when another reason is granted.
    if (!_systemBus || (_held.isValid() && _heldReason == *_wanted) || _refused == _wanted) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        _logOnce(QStringLiteral("no system bus, so sleep is not held off during transfers"));
        return;
    }
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        _logOnce(QStringLiteral("the system bus passes no descriptors, so sleep is not held off during transfers"));
        return;
    }
    // A copy, because _wanted may change before the answer. If hold("B") comes while "A" is being
    // asked for, the answer is recorded as "A" and the closing _settle() then asks for "B".
    const QString why = *_wanted;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Zuvo") << why << QString::fromLatin1(kMode);
    _asking = true;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kAskMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, why] {
        watcher->deleteLater();
        _asking = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (reply.isError() || !reply.value().isValid()) {
            // _held is left alone, so an inhibitor granted earlier for another reason stays in
            // force.
            _refused = why;
            _logOnce(
                QStringLiteral("logind holds no inhibitor for Zuvo (%1), so sleep is not held off during transfers")
                    .arg(reply.isError() ? reply.error().name().left(100) : QStringLiteral("no descriptor")));
        } else {
            // The new inhibitor is in hand before the old one closes, so there is no gap.
            _held = reply.value();
            _heldReason = why;
            _refused.reset();
            emit changed();
        }
        // Also handles a release() made during the call: the inhibitor just granted is dropped
        // here.
        _settle();
    });
}

SleepWatcher::SleepWatcher(bool systemBus, QObject *parent) : QObject(parent) {
    if (!systemBus) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    // The slot is matched by its text signature at run time, so renaming it or changing its
    // parameter makes connect() fail and leaves _watching false.
    _watching = bus.isConnected() && bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                                                 SLOT(_onPrepareForSleep(bool)));
    if (!_watching) log(QStringLiteral("not told of sleep (no system bus), so nothing is picked up after waking"));
}

void SleepWatcher::_onPrepareForSleep(bool start) {
    log(start ? QStringLiteral("going to sleep") : QStringLiteral("woke up"));
    if (start)
        emit sleeping();
    else
        emit woke();
}

} // namespace zuvo::platform
