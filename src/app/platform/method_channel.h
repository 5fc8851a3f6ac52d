#pragma once

#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <functional>
#include <stdexcept>

namespace zuvo::platform {

// The other side answered a call with an error: "PlatformException(<code>, <message>)".
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message);
    const QString &code() const { return _code; }
    const QString &message() const { return _message; }

private:
    QString _code;
    QString _message;
};

// Nobody on the other side handles the call:
// "MissingPluginException(No implementation found for method <m> on channel <c>)".
class MissingPluginException : public std::runtime_error {
public:
    MissingPluginException(const QString &method, const QString &channel);
};

struct MethodCall {
    QString method;
    QVariant arguments;
};

// A named conversation between the application and its host, both in this process. Each side
// has at most one handler for the calls of the other side. Values are what the standard codec
// carries: a null QVariant, bool, numbers, QString, QByteArray, QVariantList and QVariantMap.
// A call reaches the other side on a later turn of the event loop, as between two processes.
class MethodChannel {
public:
    enum class Side { application, host };
    // Answers one call; throws PlatformException (or any exception) to answer with an error.
    using Handler = std::function<QVariant(const MethodCall &call)>;

    explicit MethodChannel(QString name, Side side = Side::application);

    const QString &name() const { return _name; }
    Side side() const { return _side; }

    // Installs this side's handler in place of any earlier one; an empty one removes it.
    void setMethodCallHandler(Handler handler);
    bool hasMethodCallHandler() const;

    // The other side's answer. Throws MissingPluginException when it has no handler when the
    // call arrives, PlatformException when its handler fails.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = QVariant()) const;

private:
    QString _name;
    Side _side;
};

} // namespace zuvo::platform
