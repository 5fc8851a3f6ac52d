#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string_view>

namespace zuvo {

enum class TransferOutcome { completed, rejected, cancelledByUs, cancelledByPeer, failed };

// The value name, e.g. "cancelledByPeer".
std::string_view outcomeName(TransferOutcome outcome);

// How a batch run ended, on either side.
struct TransferResult {
    TransferOutcome outcome = TransferOutcome::completed;
    // The failure: an exception (its printed form is its what()) or a plain text.
    std::exception_ptr exception;
    std::optional<QString> errorText;
    std::optional<QString> rejectReason;

    static TransferResult completed() { return {}; }
    static TransferResult rejected(QString reason) {
        return {TransferOutcome::rejected, nullptr, std::nullopt, std::move(reason)};
    }
    static TransferResult cancelledByUs() {
        return {TransferOutcome::cancelledByUs, nullptr, std::nullopt, std::nullopt};
    }
    static TransferResult cancelledByPeer() {
        return {TransferOutcome::cancelledByPeer, nullptr, std::nullopt, std::nullopt};
    }
    static TransferResult failed(std::exception_ptr e) {
        return {TransferOutcome::failed, std::move(e), std::nullopt, std::nullopt};
    }
    static TransferResult failed(QString text) {
        return {TransferOutcome::failed, nullptr, std::move(text), std::nullopt};
    }

    bool hasError() const { return exception || errorText; }
    // The error's text: an exception's printed form, or the text itself; empty when none.
    QString error() const;
};

} // namespace zuvo
