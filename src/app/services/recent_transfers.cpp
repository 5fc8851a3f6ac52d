/*
 * Keeps a short list of ended transfers, newest first, and mirrors it to a JSON file. The
 * constructor loads that file. After that, follow() waits for a transfer to end, has entryOf()
 * turn it into an entry and passes it to add(), which inserts, trims, saves and then signals.
 * Entries from disk go through fromJson(), which drops those with unknown words and bounds the
 * rest, so a damaged entry costs only itself.
 */
#include "app/services/recent_transfers.h"

#include "app/platform/json_file.h"
#include "app/services/transfer_endings.h"
#include "app/text/display_text.h"

#include <QDateTime>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace zuvo {

namespace {

// Indexed by the number of RecentTransfer::State, so the order must match the enum: State::refused
// is 3 and is written as "refused". fromJson() turns the index back into the state and has the
// count 4 written out, so a new state needs a change there too.
const char *const kStates[] = {"completed", "failed", "cancelled", "refused"};

// The keys must match those fromJson() reads. Sizes and times go out as doubles, the number type
// of JSON, which hold whole numbers exactly up to 2^53.
QJsonObject toJson(const RecentTransfer &e) {
    return QJsonObject{{"direction", e.direction == RecentTransfer::Direction::sent ? "sent" : "received"},
                       {"device", e.device},
                       {"files", e.files},
                       {"bytes", double(e.bytes)},
                       {"state", kStates[int(e.state)]},
                       {"ended", double(e.endedMillis)},
                       {"folder", e.folder},
                       {"firstFile", e.firstFile},
                       {"text", e.text}};
}

// The first line with more than white space, as a list shows a text.
QString firstLine(const QString &text) {
    // "\n  \n Hello \nBye" gives "Hello": blank lines are passed over and the one found is trimmed
    // before it is cut.
    for (const QString &line : text.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) return cutText(line.trimmed());
    // A text of white space alone still needs something here, because an empty text field marks an
    // entry of files.
    return QStringLiteral("\u2026");
}

// Only an unknown or missing direction or state rejects an entry. Other missing fields become
// empty or 0.
std::optional<RecentTransfer> fromJson(const QJsonObject &o) {
    RecentTransfer e;
    const QString direction = o.value("direction").toString();
    if (direction != "sent" && direction != "received") return std::nullopt;
    e.direction = direction == "sent" ? RecentTransfer::Direction::sent : RecentTransfer::Direction::received;
    const QString state = o.value("state").toString();
    int i = 0;
    // The loop leaves i at the matching state, or at 4 when no word matched.
    for (; i < 4; ++i)
        if (state == QLatin1String(kStates[i])) break;
    if (i == 4) return std::nullopt;
    e.state = RecentTransfer::State(i);
    // The device's name came from a peer once: kept cut, shown escaped.
    e.device = cutText(o.value("device").toString());
    // Negative counts in the file become 0.
    e.files = std::max(0, o.value("files").toInt());
    e.bytes = std::max<qint64>(0, qint64(o.value("bytes").toDouble()));
    e.endedMillis = qint64(o.value("ended").toDouble());
    e.folder = o.value("folder").toString();
    e.firstFile = o.value("firstFile").toString();
    e.text = cutText(o.value("text").toString());
    return e;
}

} // namespace

RecentTransfers::RecentTransfers(QString file, QObject *parent) : QObject(parent), _file(std::move(file)) { _load(); }

// Takes the entry by value, since the name is cut before it is stored.
void RecentTransfers::add(RecentTransfer entry) {
    entry.device = cutText(entry.device);
    _entries.insert(_entries.begin(), std::move(entry));
    // The newest is at the front, so shrinking drops the oldest: with 20 kept, a 21st entry pushes
    // out the last.
    if (int(_entries.size()) > kKept) _entries.resize(kKept);
    // Saved before the signal, so listeners run after the write has been tried.
    _save();
    emit changed();
}

void RecentTransfers::follow(ActiveTransfer *transfer) {
    // The entry is built when the transfer has ended, not now, so it takes the final state and
    // that moment's time.
    whenEnded(transfer, this, [this, transfer] { add(entryOf(*transfer, QDateTime::currentMSecsSinceEpoch())); });
}

void RecentTransfers::follow(IncomingTransfer *transfer) {
    whenEnded(transfer, this, [this, transfer] {
        RecentTransfer entry = entryOf(*transfer, QDateTime::currentMSecsSinceEpoch());
        if (transfer->resumesDrop()) {
            // The retry of a batch whose connection was lost stands for it: one entry, not two.
            const auto cut = std::find_if(_entries.begin(), _entries.end(), [&](const RecentTransfer &e) {
                // Nothing links a retry to its first try by identity, so equal direction, name,
                // file count and size must do. Stored names were cut by add() or fromJson(), hence
                // the cut on this side too. The search starts at the newest entry, so the latest
                // failure that fits is replaced.
                return e.direction == RecentTransfer::Direction::received && e.state == RecentTransfer::State::failed &&
                       e.device == cutText(entry.device) && e.files == entry.files && e.bytes == entry.bytes;
            });
            // No save or signal here: the add() below does both for the removal and the new entry
            // together.
            if (cut != _entries.end()) _entries.erase(cut);
        }
        add(std::move(entry));
    });
}

RecentTransfer RecentTransfers::entryOf(const ActiveTransfer &t, qint64 endedMillis) {
    RecentTransfer entry;
    entry.direction = RecentTransfer::Direction::sent;
    entry.device = t.target().name;
    entry.files = int(t.files().size());
    entry.bytes = t.bytesTotal();
    entry.endedMillis = endedMillis;
    if (t.text()) entry.text = firstLine(*t.text());
    switch (t.state()) {
    case TransferState::completed: entry.state = RecentTransfer::State::completed; break;
    case TransferState::cancelled: entry.state = RecentTransfer::State::cancelled; break;
    case TransferState::rejected: entry.state = RecentTransfer::State::refused; break;
    // Every state not named above counts as failed, even that of a transfer still running, so call
    // this only after the end.
    default: entry.state = RecentTransfer::State::failed; break;
    }
    return entry;
}

RecentTransfer RecentTransfers::entryOf(const IncomingTransfer &t, qint64 endedMillis) {
    RecentTransfer entry;
    entry.direction = RecentTransfer::Direction::received;
    entry.device = t.senderName();
    entry.files = t.fileCount();
    entry.bytes = t.bytesTotal();
    entry.endedMillis = endedMillis;
    if (t.text()) entry.text = firstLine(*t.text());
    // A transfer without an outcome is listed as failed.
    switch (t.outcome().value_or(TransferOutcome::failed)) {
    case TransferOutcome::completed: entry.state = RecentTransfer::State::completed; break;
    // The list doesn't tell who cancelled.
    case TransferOutcome::cancelledByUs:
    case TransferOutcome::cancelledByPeer: entry.state = RecentTransfer::State::cancelled; break;
    case TransferOutcome::rejected: entry.state = RecentTransfer::State::refused; break;
    default: entry.state = RecentTransfer::State::failed; break;
    }
    // front() needs a non-empty list. When nothing was saved, both fields stay empty.
    if (!t.savedPaths().isEmpty()) {
        entry.firstFile = t.savedPaths().front();
        entry.folder = t.savedFolder();
    }
    return entry;
}

void RecentTransfers::_load() {
    for (const QJsonValue &v : platform::readJsonArrayFile(_file, kMaxFileBytes)) {
        // Counts accepted entries only, so rejected ones take no room from good ones further down.
        if (int(_entries.size()) == kKept) break;
        // A value that isn't an object becomes an empty one, which fromJson() rejects for want of
        // a direction. Appending keeps the file's newest-first order.
        if (auto e = fromJson(v.toObject())) _entries.push_back(std::move(*e));
    }
}

void RecentTransfers::_save() const {
    QJsonArray list;
    for (const RecentTransfer &e : _entries) list.append(toJson(e));
    platform::writeJsonArrayFile(_file, list);
}

// Only builds the entry; add() is what lists and saves it. The folder and first file stay empty,
// as nothing was saved here.
RecentTransfer RecentTransfers::sentToBrowser(const QString &to, qint64 bytes, qint64 endedMillis) {
    RecentTransfer entry;
    entry.direction = RecentTransfer::Direction::sent;
    entry.device = to;
    entry.files = 1;
    entry.bytes = bytes;
    entry.state = RecentTransfer::State::completed;
    entry.endedMillis = endedMillis;
    return entry;
}

} // namespace zuvo
