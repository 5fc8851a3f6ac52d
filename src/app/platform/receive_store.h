#pragma once

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace zuvo::platform {

// Where one received batch is saved, every step relative to an open folder: the receive folder
// is opened once, each folder the batch makes is made in its parent with mkdirat and opened
// O_DIRECTORY|O_NOFOLLOW, and files are created, named and moved relative to those descriptors,
// never over an existing entry. Before a file is named, the chain of folders from the receive
// folder down is checked to be what was made or found: a folder swapped for a link or another
// folder meanwhile is refused with a sentence (StoreRefusal), never followed.
//
// Lives on the event loop; the long steps (copies across file systems, syncs, the clean-up)
// run on a pool thread while nothing else uses the store.
class ReceiveStore {
public:
    // A folder of this store.
    using Folder = int;
    // Moves an entry in one step, never over an existing one (EEXIST); throws std::system_error
    // with the OS error (EXDEV across file systems). Tests replace it.
    using RenameAt = std::function<QCoro::Task<void>(int fromDir, QByteArray from, int toDir, QByteArray to)>;

    // Opens root, made if need be (the user's choice of folder: a link to it is followed).
    // Throws FileSystemException.
    explicit ReceiveStore(const QString &root);
    ~ReceiveStore();
    ReceiveStore(const ReceiveStore &) = delete;
    ReceiveStore &operator=(const ReceiveStore &) = delete;

    void setRename(RenameAt rename) { _rename = std::move(rename); }

    // The folder the sender named ("Trip/day 1"), its top made under a free name ("Trip (1)")
    // the first time, with a visible name for a hidden one (".ssh" as "_ssh"); each folder is
    // recorded as soon as it is made, so a chain that fails part-way is cleaned up too.
    Folder sentFolder(const QString &folder);
    // A folder of the receive folder itself (a kind's: "Photos"), made if need be. A link there
    // is followed only when it is this user's own.
    Folder localFolder(const QString &name);

    // A file with no name in folder (it goes if closed before it is named); -1 where the file
    // system has none.
    int openUnnamed(Folder folder);
    // Names the unnamed file fd in folder: name, else "stem (1)ext" ... "stem (999)ext", else
    // "name.<millis>"; gives it modifiedMillis when set. Yields the final path.
    QString nameUnnamed(int fd, Folder folder, const QString &name, std::optional<qint64> modifiedMillis);
    // Moves file (a finished partial file) into folder under a free name as nameUnnamed does.
    // Across file systems the bytes go to a file with no name (or a hidden temporary one) in
    // folder, are synced, and only then named: never a partial size under the final name.
    QCoro::Task<QString> moveIn(QString file, Folder folder, QString name, std::optional<qint64> modifiedMillis);

    // Syncs the folders that got names since the last call (files named, folders made), so that
    // those names survive a power cut; off the event loop.
    QCoro::Task<void> syncNames();
    // Removes the folders this store made for the sender's folders that hold nothing, deepest first, off the event loop,
    // in time linear in what was made. A folder with anything in it stays.
    QCoro::Task<void> removeEmptyMade();

    QString pathOf(Folder folder) const { return _folders[size_t(folder)].path; }
    // Folders this store made.
    int madeCount() const { return _madeCount; }

private:
    struct Record {
        Folder parent;
        QByteArray name; // in the parent
        dev_t dev;
        ino_t ino;
        bool made; // by this store
        bool removable; // a folder of the batch's own (not a kind's, which other batches share)
        QString path;
    };

    // A descriptor for folder, from the cache or opened below its parent and checked.
    int _fd(Folder folder);
    // folder's name in its parent, and its parent's up to the root, are still what was recorded.
    void _checkChain(Folder folder);
    // The child `name` of parent: opened (or made, then opened) and recorded.
    Folder _child(Folder parent, const QString &name, bool local);
    Folder _makeFreeTop(const QString &name);
    [[noreturn]] void _refuse(Folder folder) const;
    // Tries candidate names until one is free; take(name) yields false when it was taken.
    QString _takeFreeName(Folder folder, const QString &name, const std::function<bool(const QByteArray &)> &take);
    void _closeCache();

    std::vector<Record> _folders; // 0: the receive folder
    std::map<std::pair<Folder, QByteArray>, Folder> _children;
    std::map<QString, Folder> _tops; // the sender's top name -> its folder here
    std::map<Folder, int> _open; // descriptors held, a bounded few
    std::set<Folder> _toSync;
    int _rootFd = -1;
    int _madeCount = 0;
    RenameAt _rename;
};

} // namespace zuvo::platform
