#pragma once

#include <QObject>
#include <QString>

#include <vector>

namespace zuvo {

class ActiveTransfer;
class IncomingTransfer;

// One finished transfer, as the home screen lists it.
struct RecentTransfer {
    enum class Direction { sent, received };
    enum class State { completed, failed, cancelled, refused };
    Direction direction = Direction::sent;
    QString device;
    int files = 0;
    qint64 bytes = 0;
    State state = State::completed;
    qint64 endedMillis = 0;
    QString folder; // where a receive saved its files; empty otherwise
    QString firstFile; // the first saved file, for "Show in folder"
    QString text; // a text's first line (cut; peer text, shown escaped); empty for files
};

// The last transfers in both directions, newest first, kept across restarts in a small JSON
// file (written whole, in one step). A file that cannot be read is treated as empty.
class RecentTransfers : public QObject {
    Q_OBJECT
public:
    static constexpr int kKept = 20;
    // Larger files are not read: the list never needs more.
    static constexpr qint64 kMaxFileBytes = 256 * 1024;

    explicit RecentTransfers(QString file, QObject *parent = nullptr);

    const std::vector<RecentTransfer> &entries() const { return _entries; }
    void add(RecentTransfer entry);
    // Adds the transfer's entry once it ends; nothing once this list is gone.
    void follow(ActiveTransfer *transfer);
    void follow(IncomingTransfer *transfer);

    // The entry of an ended transfer, as ended at endedMillis.
    static RecentTransfer entryOf(const ActiveTransfer &transfer, qint64 endedMillis);
    static RecentTransfer entryOf(const IncomingTransfer &transfer, qint64 endedMillis);
    // One file a browser downloaded whole from the page, to "Browser on ADDRESS".
    static RecentTransfer sentToBrowser(const QString &to, qint64 bytes, qint64 endedMillis);

signals:
    void changed();

private:
    void _load();
    void _save() const;

    QString _file;
    std::vector<RecentTransfer> _entries;
};

} // namespace zuvo
