#pragma once
// A stand-in for logind on a private bus that the test names the system bus (PrivateSystemBus):
// Inhibit hands out one end of a pipe and keeps the other, so the test sees whether the
// caller still holds its inhibitor; PrepareForSleep is emitted on request.

#include "firewalld_double.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace zuvo::test {

class LogindDouble : public QDBusVirtualObject {
public:
    static inline const QString kName = QStringLiteral("org.freedesktop.login1");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/login1");
    static inline const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

    struct Inhibitor {
        QString what, who, why, mode;
        int readEnd = -1; // ours; its pipe's other end went to the caller

        // The caller still holds its end.
        bool open() const {
            pollfd p{readEnd, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
        }
    };
    std::vector<Inhibitor> inhibitors;
    // How many were still held as each one was asked for.
    std::vector<int> openBeforeEach;
    // Set: Inhibit is answered with this error.
    std::optional<QString> refusal;

    explicit LogindDouble(const QString &address)
        : _bus(QDBusConnection::connectToBus(address, QStringLiteral("logind-double"))) {
        _bus.registerVirtualObject(kPath, this);
    }
    ~LogindDouble() override {
        _bus.unregisterObject(kPath);
        QDBusConnection::disconnectFromBus(_bus.name());
        for (const Inhibitor &i : inhibitors) ::close(i.readEnd);
    }
    bool start() { return _bus.registerService(kName); }

    int openCount() const {
        int n = 0;
        for (const Inhibitor &i : inhibitors) n += i.open() ? 1 : 0;
        return n;
    }
    // The reasons of the inhibitors held now, in the order taken.
    QStringList heldReasons() const {
        QStringList out;
        for (const Inhibitor &i : inhibitors)
            if (i.open()) out << i.why;
        return out;
    }

    void prepareForSleep(bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kManager, QStringLiteral("PrepareForSleep"));
        signal << start;
        _bus.send(signal);
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &m, const QDBusConnection &bus) override {
        if (m.interface() != kManager || m.member() != QLatin1String("Inhibit") ||
            m.signature() != QLatin1String("ssss")) {
            bus.send(m.createErrorReply(QDBusError::UnknownMethod, m.member()));
            return true;
        }
        if (refusal) {
            bus.send(m.createErrorReply(*refusal, QStringLiteral("Permission denied")));
            return true;
        }
        int ends[2];
        if (::pipe(ends) != 0) {
            bus.send(m.createErrorReply(QDBusError::Failed, QStringLiteral("no pipe")));
            return true;
        }
        const QVariantList a = m.arguments();
        openBeforeEach.push_back(openCount());
        inhibitors.push_back({a[0].toString(), a[1].toString(), a[2].toString(), a[3].toString(), ends[0]});
        bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1])))); // duplicated
        ::close(ends[1]);
        return true;
    }

private:
    QDBusConnection _bus;
};

} // namespace zuvo::test
