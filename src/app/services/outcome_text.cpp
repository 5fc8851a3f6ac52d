/*
 * Turns the end of a transfer into sentences for a person. failureKind() sorts a failure by the
 * type of its stored exception, osReason() takes the system's own words out of it, and the end
 * messages for receiving and sending build on both. The other functions word single situations
 * around a transfer, such as a device that cannot be reached. Names passed in go into the
 * sentences unchanged, so they must be fit for display before the call.
 */
#include "app/services/outcome_text.h"

#include "app/text/display_text.h"
#include "protocol/errors.h"

#include <cstring>
#include <system_error>

namespace zuvo {

FailureKind failureKind(const TransferResult &result) {
    if (result.outcome != TransferOutcome::failed) return FailureKind::other;
    // Texts come from the other side's error frames or from our checks of what it sent.
    if (!result.exception) return result.errorText ? FailureKind::peerBroke : FailureKind::other;
    // Rethrowing is how the type behind an exception_ptr is learned. The first matching handler
    // wins, so a handler for a derived type must stand above the one for its base. A type that no
    // handler names ends as other.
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
    } catch (const StreamClosed &) {
        return FailureKind::connectionLost; // the peer's end came before the rest of a frame
    } catch (const FormatException &) {
        return FailureKind::peerBroke;
    } catch (const TypeError &) {
        return FailureKind::peerBroke;
    } catch (...) {}
    return FailureKind::other;
}

// Reads the two exception types that failureKind() reports as notSaved. For another type, or no
// exception, the text stays empty and the end messages use a sentence without a reason.
QString osReason(const TransferResult &result) {
    if (!result.exception) return {};
    QString reason;
    try {
        std::rethrow_exception(result.exception);
    } catch (const FileSystemException &e) {
        reason = QString::fromLocal8Bit(std::strerror(e.osError()));
    } catch (const std::system_error &e) {
        reason = QString::fromStdString(e.code().message());
    } catch (...) {}
    // Lowered so that it reads on after a colon: "No space left on device" becomes "no space left
    // on device".
    if (!reason.isEmpty()) reason[0] = reason[0].toLower();
    return reason;
}

// Outcomes with a sentence of their own return from the first switch; a failed batch goes on to
// the second, which chooses by kind. What neither switch answers gets the general sentence at the
// end.
QString receiveEndMessage(const TransferResult &result, const QString &sender) {
    // Starts with a space because it is appended to a finished sentence.
    static const QString kept = QStringLiteral(" Files that arrived whole are kept.");
    switch (result.outcome) {
    case TransferOutcome::completed: return QStringLiteral("All files were saved.");
    case TransferOutcome::cancelledByUs: return QStringLiteral("You cancelled.") + kept;
    case TransferOutcome::cancelledByPeer: return sender + QStringLiteral(" cancelled.") + kept;
    case TransferOutcome::rejected: return QStringLiteral("The files were refused.");
    case TransferOutcome::failed: break;
    }
    switch (failureKind(result)) {
    case FailureKind::connectionLost:
        // The file cut short stays as a partial file, which the next send of it resumes.
        return QStringLiteral("The connection to ") + sender +
               QStringLiteral(" was lost. What arrived is kept for resuming.");
    // A full disk gives "A file could not be saved: no space left on device. Files that arrived
    // whole are kept."
    case FailureKind::notSaved: {
        const QString reason = osReason(result);
        return (reason.isEmpty() ? QStringLiteral("A file could not be saved.")
                                 : QStringLiteral("A file could not be saved: ") + reason + QLatin1Char('.')) +
               kept;
    }
    case FailureKind::peerBroke: return sender + QStringLiteral(" sent something this device cannot accept.") + kept;
    case FailureKind::other: break;
    }
    return QStringLiteral("Receiving failed.") + kept;
}

// Works in the same two steps as receiveEndMessage(), but an empty text here means there is
// nothing to tell, so a caller has to check for it before showing a message.
QString sendEndMessage(const TransferResult &result, const QString &device) {
    switch (result.outcome) {
    case TransferOutcome::completed:
    case TransferOutcome::cancelledByUs: return {};
    case TransferOutcome::cancelledByPeer:
        return device + QStringLiteral(" cancelled. Sending again resumes where it stopped.");
    case TransferOutcome::rejected: return device + QStringLiteral(" refused the files.");
    case TransferOutcome::failed: break;
    }
    // A changed file is looked for before the kinds, because its exception carries the file's name
    // and what changed, and a kind would lose both. Any other exception is let go here and sorted
    // by failureKind() below.
    if (result.exception) {
        try {
            std::rethrow_exception(result.exception);
        } catch (const FileChanged &e) {
            return changedFileMessage(displayText(QString::fromStdString(e.name())), QString::fromStdString(e.change()),
                                      true);
        } catch (...) {}
    }
    switch (failureKind(result)) {
    case FailureKind::connectionLost:
        return QStringLiteral("The connection to ") + device +
               QStringLiteral(" was lost. Sending again resumes where it stopped.");
    case FailureKind::notSaved: {
        // Here, a file of ours that could not be read.
        const QString reason = osReason(result);
        return reason.isEmpty() ? QStringLiteral("A file could not be read.")
                                : QStringLiteral("A file could not be read: ") + reason + QLatin1Char('.');
    }
    case FailureKind::peerBroke:
        // Its own words, as it sent them: shown escaped and cut, like every peer text.
        return device + QStringLiteral(" stopped the transfer: ") + displayText(result.error(), kNameDisplayCap);
    case FailureKind::other: break;
    }
    return QStringLiteral("Sending to ") + device + QStringLiteral(" failed. Sending again resumes where it stopped.");
}

// No full stop is added: the sentence ends the way reason ends.
QString unreadableFileMessage(const QString &fileName, const QString &reason) {
    return fileName + QStringLiteral(" could not be read: ") + reason;
}

QString changedFileMessage(const QString &fileName, const QString &change, bool started) {
    return fileName + QStringLiteral(" changed after it was chosen (") + change +
           (started ? QStringLiteral("), so neither it nor the files after it were sent.")
                    : QStringLiteral("), so nothing was sent. Choose it again to send it as it is now."));
}

QString unreachableMessage(const QString &device) {
    return device + QStringLiteral(
                        " could not be reached. Check that Zuvo is open on it and that both are on the same network.");
}

QString wrongDeviceMessage(const QString &device) {
    return QStringLiteral("The device that answered is not ") + device + QStringLiteral(", so nothing was sent.");
}

// %L1 groups the digits as the default locale does: 12000 reads 12,000 in US English.
QString tooManyFilesMessage(qsizetype files) {
    return QStringLiteral("%L1 files are too many to offer at once. Send them in parts.").arg(files);
}

QString foldersNotKeptMessage(const QString &device) {
    return device +
           QStringLiteral(" does not keep folders: the files were saved side by side, under names of their own.");
}

QString textAsFileMessage(const QString &device, const QString &fileName) {
    return device + QStringLiteral(" takes no texts, so the text went as the file \"") + fileName + QStringLiteral("\".");
}

} // namespace zuvo
