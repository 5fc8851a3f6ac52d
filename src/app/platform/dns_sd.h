#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zuvo::platform {

// A failure of the DNS-SD component; what() is "DnsSdException: " + message.
class DnsSdException : public std::runtime_error {
public:
    explicit DnsSdException(const QString &message)
        : std::runtime_error(("DnsSdException: " + message).toStdString()) {}
};

// No DNS-SD service to talk to (no Avahi daemon, no system bus): an expected state, not a fault.
class DnsSdUnavailableException : public DnsSdException {
public:
    using DnsSdException::DnsSdException;
};

// TXT entries in the order they are published.
using DnsSdTxtList = std::vector<std::pair<QString, QByteArray>>;
// TXT entries as received; a key without a value maps to empty bytes.
using DnsSdTxtMap = QMap<QString, QByteArray>;

// One service instance as a browse reports it.
struct DnsSdService {
    QString name; // instance name
    QString type; // e.g. "_x._tcp"
    QString domain; // e.g. "local"
    std::optional<QString> host; // resolved host name
    int port = 0; // advertised port
    QStringList addresses; // IPv4 addresses of host, dotted
    std::optional<DnsSdTxtMap> txt;

    bool operator==(const DnsSdService &) const = default;
};

enum class DnsSdEvent { found, lost };

// The kernel indexes of the interfaces to announce and browse on; none: every interface.
using DnsSdInterfaces = std::optional<std::vector<int>>;

// A live registration; withdrawn through DnsSd::withdraw.
class DnsSdRegistration {
public:
    virtual ~DnsSdRegistration() = default;
    // The instance name as published now (it may differ from the one asked for after a collision).
    virtual QString name() const = 0;
};

// A running browse. Listeners are called on the event loop, in the order they were added.
// A found event comes only once host and TXT are known; a lost event carries the record that
// was last reported found for that instance.
class DnsSdBrowse {
public:
    using Listener = std::function<void(const DnsSdService &, DnsSdEvent)>;
    using ListenerId = quint64;

    virtual ~DnsSdBrowse() = default;

    ListenerId addListener(Listener listener) {
        const ListenerId id = ++_lastListenerId;
        _listeners.emplace(id, std::move(listener));
        return id;
    }
    void removeListener(ListenerId id) { _listeners.erase(id); }
    std::size_t listenerCount() const { return _listeners.size(); }

protected:
    // Listeners removed during delivery are not called afterwards.
    void _deliver(const DnsSdService &service, DnsSdEvent event) {
        std::vector<ListenerId> ids;
        for (const auto &[id, _] : _listeners) ids.push_back(id);
        for (ListenerId id : ids) {
            auto it = _listeners.find(id);
            if (it == _listeners.end()) continue;
            Listener listener = it->second; // may remove itself
            listener(service, event);
        }
    }

private:
    std::map<ListenerId, Listener> _listeners;
    ListenerId _lastListenerId = 0;
};

// Service registration and discovery on the local link.
class DnsSd {
public:
    virtual ~DnsSd() = default;

    // Publishes instanceName of type on port on those interfaces; completes once the record is
    // established (at once when the list is empty). Throws DnsSdException.
    virtual QCoro::Task<std::shared_ptr<DnsSdRegistration>>
    registerService(QString instanceName, QString type, quint16 port, DnsSdTxtList txt, DnsSdInterfaces on) = 0;
    // Never fails; withdrawing twice does nothing.
    virtual QCoro::Task<void> withdraw(std::shared_ptr<DnsSdRegistration> registration) = 0;

    // Browses for type on those interfaces, resolving each instance and looking up its IPv4
    // addresses. Throws DnsSdException.
    virtual QCoro::Task<std::shared_ptr<DnsSdBrowse>> browse(QString type, DnsSdInterfaces on) = 0;
    // No listener is called afterwards. Never fails; stopping twice does nothing.
    virtual QCoro::Task<void> stopBrowse(std::shared_ptr<DnsSdBrowse> browse) = 0;
};

} // namespace zuvo::platform
