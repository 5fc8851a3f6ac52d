#pragma once

#include "app/services/transfer_service.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace zuvo {

// What chosen paths send: a file as itself, a folder as the regular files beneath it, each with
// its folder relative to the chosen folder's parent ("Photos/2024"). Links inside a folder are
// not followed, and neither are devices, pipes and sockets sent: they are counted as skipped.
// Empty folders send nothing. Each file is recorded as the file it is (device and inode), and a
// folder's files are found again from the chosen folder, held open, so that a file swapped
// afterwards (for a link, say) is refused when sent rather than followed.
struct SendListing {
    std::vector<OutboundFile> files;
    qsizetype skipped = 0;
    // Why nothing is sent: a folder that cannot be read, too many files. Empty when fine.
    QString problem;
    bool stopped = false; // the progress callback asked to stop
};

// Safe on any thread. Chosen files are kept as given but for their type, which every listed file
// takes from its name (outgoingMimeType); progress: told the count of files found now and then;
// false stops.
SendListing listForSending(const std::vector<OutboundFile> &chosen,
                           const std::function<bool(qsizetype)> &progress = {});
// The type a file named `name` is sent with, from its extension alone ("PHOTO.JPG", "a.tar.gz"):
// never from its bytes, so that a receiver files it the same way however it was sent. None for a
// name without an extension ("README", ".profile") or with one of no known type. Reads no file.
std::optional<QString> outgoingMimeType(const QString &name);
// Local paths as chosen files, each named after its last component and typed by that name.
std::vector<OutboundFile> chosenPaths(const QStringList &paths);
// Some chosen path is a folder (then listing may take a while).
bool anyFolder(const std::vector<OutboundFile> &chosen);

// "Photos" when every file is in one chosen folder, else none.
std::optional<QString> onlyFolderOf(const std::vector<OutboundFile> &files);

} // namespace zuvo
