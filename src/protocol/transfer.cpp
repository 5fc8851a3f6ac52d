/*
 * Gives a batch run's outcome as text: a fixed name per outcome, and one error string whichever
 * way the failure was stored.
 */
#include "protocol/transfer.h"

#include <stdexcept>

namespace zuvo {

std::string_view outcomeName(TransferOutcome outcome) {
    switch (outcome) {
    case TransferOutcome::completed: return "completed";
    case TransferOutcome::rejected: return "rejected";
    case TransferOutcome::cancelledByUs: return "cancelledByUs";
    case TransferOutcome::cancelledByPeer: return "cancelledByPeer";
    case TransferOutcome::failed: return "failed";
    }
    return "failed";
}

QString TransferResult::error() const {
    // The plain text wins when an exception is set too.
    if (errorText) return *errorText;
    if (!exception) return {};
    try {
        // An exception_ptr is opaque; rethrowing is the way to its what().
        std::rethrow_exception(exception);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace zuvo
