#pragma once

#include "protocol/transfer.h"

#include <QString>

namespace zuvo {

// What went wrong with a batch, as far as a person needs to know.
enum class FailureKind {
    connectionLost, // the connection broke, timed out or was closed early
    notSaved, // this machine could not write, sync or name a file
    peerBroke, // the other device sent something that breaks the protocol
    other,
};

// The kind of a failed result (any other result: other).
FailureKind failureKind(const TransferResult &result);

// The OS's reason for a failure to save, lowercase ("no space left on device"); empty when the
// failure carries none.
QString osReason(const TransferResult &result);

// How a received batch ended, in a sentence for a person: the sender's name is shown as is, so
// pass it through displayText first.
QString receiveEndMessage(const TransferResult &result, const QString &sender);

// How a sent batch ended, in a sentence for a person; empty when it completed or we cancelled.
QString sendEndMessage(const TransferResult &result, const QString &device);
// A send that never reached the offer: a file that cannot be read, a device that cannot be
// reached or is not the one chosen.
QString unreadableFileMessage(const QString &fileName, const QString &reason);
QString unreachableMessage(const QString &device);
QString wrongDeviceMessage(const QString &device);
// An offer of more files than one offer frame can list.
QString tooManyFilesMessage(qsizetype files);
// A file that is no longer the one chosen (change: "it is now a link"), found before the offer
// or once sending had started.
QString changedFileMessage(const QString &fileName, const QString &change, bool started);
// A folder sent to a device that saves files side by side.
QString foldersNotKeptMessage(const QString &device);
// A text sent to a device that takes no texts in an offer.
QString textAsFileMessage(const QString &device, const QString &fileName);

} // namespace zuvo
