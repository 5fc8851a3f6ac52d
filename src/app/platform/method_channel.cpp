/*
 * Carries method calls between the two sides of a named channel through one table in the process.
 * A channel object holds just its name and side, so objects equal in both share a handler, and a
 * handler stays installed after the object that set it is gone. invokeMethod waits one turn of the
 * event loop, looks up the opposite side's handler and runs it, turning its failures into
 * exceptions for the caller.
 */
#include "app/platform/method_channel.h"

#include <QHash>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

namespace zuvo::platform {

namespace {

using Slot = std::pair<QString, int>;

// Handlers by channel name and side, for the whole process (the event loop's thread only).
QHash<Slot, std::shared_ptr<MethodChannel::Handler>> &handlers() {
    static QHash<Slot, std::shared_ptr<MethodChannel::Handler>> table;
    return table;
}

Slot slotOf(const QString &name, MethodChannel::Side side) { return {name, int(side)}; }

MethodChannel::Side otherSide(MethodChannel::Side side) {
    return side == MethodChannel::Side::application ? MethodChannel::Side::host : MethodChannel::Side::application;
}

} // namespace

PlatformException::PlatformException(QString code, QString message)
    : std::runtime_error(QStringLiteral("PlatformException(%1, %2)").arg(code, message).toStdString()),
      _code(std::move(code)), _message(std::move(message)) {}

MissingPluginException::MissingPluginException(const QString &method, const QString &channel)
    : std::runtime_error(QStringLiteral("MissingPluginException(No implementation found for method %1 on channel %2)")
                             .arg(method, channel)
                             .toStdString()) {}

MethodChannel::MethodChannel(QString name, Side side) : _name(std::move(name)), _side(side) {}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (handler) {
        handlers().insert(slotOf(_name, _side), std::make_shared<Handler>(std::move(handler)));
    } else {
        handlers().remove(slotOf(_name, _side));
    }
}

bool MethodChannel::hasMethodCallHandler() const { return handlers().contains(slotOf(_name, _side)); }

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const {
    // Copies: this channel object may be gone when the call arrives.
    const QString name = _name;
    const Slot target = slotOf(name, otherSide(_side));
    // The lookup comes after this wait, so a handler installed or removed in the meantime counts.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // Held for the call: the handler may replace itself while it runs.
    const std::shared_ptr<Handler> handler = handlers().value(target);
    if (!handler) throw MissingPluginException(method, name);
    // method is moved from only here, since the throw above still needs it.
    const MethodCall call{std::move(method), std::move(arguments)};
    try {
        co_return (*handler)(call);
    } catch (const PlatformException &) {
        throw;
    } catch (const MissingPluginException &) {
        throw;
    } catch (const std::exception &e) {
        // A std::runtime_error("x") reaches the caller with code "error" and message "x".
        // Something thrown that is not a std::exception passes through unchanged.
        throw PlatformException(QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
}

} // namespace zuvo::platform
