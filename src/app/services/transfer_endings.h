#pragma once

#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"

#include <QObject>

#include <functional>
#include <memory>

namespace zuvo {

// A send has ended once its state is final, unless it only waits for the receiver to open Zuvo.
inline bool hasEnded(const ActiveTransfer &t) { return isFinal(t.state()) && !t.isAwaitingOpen(); }
inline bool hasEnded(const IncomingTransfer &t) { return t.done(); }

// Runs then once, at the first change that finds transfer ended (at once when it has: a batch
// of no files may end before anyone follows it); nothing after context goes.
template <typename Transfer>
void whenEnded(Transfer *transfer, QObject *context, std::function<void()> then) {
    if (hasEnded(*transfer)) {
        then();
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(transfer, &Transfer::changed, context, [transfer, connection, then] {
        if (!hasEnded(*transfer)) return;
        QObject::disconnect(*connection);
        then();
    });
}

} // namespace zuvo
