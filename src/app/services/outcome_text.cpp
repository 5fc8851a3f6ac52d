#include "app/services/outcome_text.h"

#include "protocol/errors.h"

#include <cstring>
#include <system_error>

namespace zuvo {

FailureKind failureKind(const TransferResult &result) {
    if (result.outcome != TransferOutcome::failed) return FailureKind::other;
    // Texts come from the other side's error frames or from our checks of what it sent.
    if (!result.exception) return result.errorText ? FailureKind::peerBroke : FailureKind::other;
    try {
        std::rethrow_exception(result.exception);
    } catch (const FileSystemException &) {
        return FailureKind::notSaved;
    } catch (const std::system_error &) {
        return FailureKind::notSaved;
    } catch (const ChannelException &) {
        return FailureKind::connectionLost;
    } catch (const SocketException &) {
        return FailureKind::connectionLost;
    } catch (const FormatException &) {
        return FailureKind::peerBroke;
    } catch (const TypeError &) {
        return FailureKind::peerBroke;
    } catch (...) {
    }
    return FailureKind::other;
}

QString osReason(const TransferResult &result) {
    if (!result.exception) return {};
    QString reason;
    try {
        std::rethrow_exception(result.exception);
    } catch (const FileSystemException &e) {
        reason = QString::fromLocal8Bit(std::strerror(e.osError()));
    } catch (const std::system_error &e) {
        reason = QString::fromStdString(e.code().message());
    } catch (...) {
    }
    if (!reason.isEmpty()) reason[0] = reason[0].toLower();
    return reason;
}

QString receiveEndMessage(const TransferResult &result, const QString &sender) {
    static const QString kept = QStringLiteral(" Files that arrived whole are kept.");
    switch (result.outcome) {
    case TransferOutcome::completed: return QStringLiteral("All files were saved.");
    case TransferOutcome::cancelledByUs: return QStringLiteral("You cancelled.") + kept;
    case TransferOutcome::cancelledByPeer: return sender + QStringLiteral(" cancelled.") + kept;
    case TransferOutcome::rejected: return QStringLiteral("The files were refused.");
    case TransferOutcome::failed: break;
    }
    switch (failureKind(result)) {
    case FailureKind::connectionLost: return QStringLiteral("The connection to ") + sender + QStringLiteral(" was lost.") + kept;
    case FailureKind::notSaved: {
        const QString reason = osReason(result);
        return (reason.isEmpty() ? QStringLiteral("A file could not be saved.")
                                 : QStringLiteral("A file could not be saved: ") + reason + QLatin1Char('.')) + kept;
    }
    case FailureKind::peerBroke: return sender + QStringLiteral(" sent something this device cannot accept.") + kept;
    case FailureKind::other: break;
    }
    return QStringLiteral("Receiving failed.") + kept;
}

} // namespace zuvo
