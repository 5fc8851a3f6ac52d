#pragma once

// The receiving service as the receiver tests start it, and what it reports.
#include "app/services/receiver_service.h"
#include "test_support.h"

#include <QAbstractSocket>
#include <QTemporaryDir>
#include <qcoro/qcoroabstractsocket.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo::test {

// A started service on an ephemeral port, saving under a temporary Downloads folder, that
// answers every request with `answer` (accepts unless changed; none leaves it waiting).
template <typename Service = ReceiverService>
struct ReceiverFixture {
    QTemporaryDir home;
    IdentityService identity;
    RoutingEngine routing;
    std::unique_ptr<Service> service;
    std::vector<std::shared_ptr<IncomingRequest>> requests;
    std::vector<std::shared_ptr<IncomingTransfer>> transfers;
    std::function<void(IncomingRequest &)> answer = [](IncomingRequest &r) { r.accept(); };

    // port: an ephemeral one unless given (the protocol's fixed port, for a device the app discovers).
    explicit ReceiverFixture(const QString &name, std::optional<ChannelLimits> limits = std::nullopt, quint16 port = 0)
        : identity(IdentityService::initializeIn(home.filePath(QStringLiteral("support")), name)),
          service(std::make_unique<Service>(identity, routing, port, home.filePath(QStringLiteral("Downloads")))) {
        if (limits) service->setLimits(*limits);
        QObject::connect(service.get(), &ReceiverService::incomingRequest, [this](std::shared_ptr<IncomingRequest> r) {
            requests.push_back(r);
            if (answer) answer(*r);
        });
        QObject::connect(service.get(), &ReceiverService::incomingTransfer,
                         [this](std::shared_ptr<IncomingTransfer> t) { transfers.push_back(t); });
        service->start();
    }

    quint16 port() const { return service->port(); }
    QString root() const { return home.filePath(QStringLiteral("Downloads/Zuvo")); }
    QString partials() const { return identity.partialDir(); }
};

// True once the other end has closed the connection (within a few seconds).
inline QCoro::Task<bool> closedByPeer(QAbstractSocket *socket) {
    if (socket->state() == QAbstractSocket::UnconnectedState) co_return true;
    co_await qCoro(socket).waitForDisconnected(std::chrono::seconds(5));
    co_return socket->state() == QAbstractSocket::UnconnectedState;
}

} // namespace zuvo::test
