#include "app/services/send_listing.h"

#include "protocol/limits.h"
#include "protocol/peer_names.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo {

namespace {

class Lister {
public:
    Lister(SendListing &out, const std::function<bool(qsizetype)> &progress) : _out(out), _progress(progress) {}

    // Lists the folder open as `fd` (taken) at `path`, whose files go in `folder`, `depth` deep,
    // and are found again as `relative` + their name below root.
    void folder(int fd, const QString &path, const QString &folder, int depth,
                const std::shared_ptr<const OpenFolder> &root, const std::string &relative) {
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            fail(path, errno);
            return;
        }
        struct Entry {
            std::string name;
            unsigned char type;
        };
        std::vector<Entry> entries;
        errno = 0;
        while (const dirent *e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            entries.push_back({e->d_name, e->d_type});
        }
        if (errno != 0) fail(path, errno);
        // Sent in name order, so that a second send of the same folder resumes file by file.
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
        const int dfd = ::dirfd(dir);
        for (const Entry &e : entries) {
            if (done()) break;
            unsigned char type = e.type;
            const QString name = QFile::decodeName(e.name.c_str());
            const QString child = path + QLatin1Char('/') + name;
            struct stat st {};
            if (type == DT_UNKNOWN || type == DT_REG) {
                // What it is, and for a file which one: sending checks that it still is.
                if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) fail(child, errno);
                    continue; // gone meanwhile
                }
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG) {
                OutboundFile file{child, name, std::nullopt, folder};
                file.listedRoot = root;
                file.listedPath = QByteArray::fromStdString(relative + e.name);
                file.identity = FileIdentity{quint64(st.st_dev), quint64(st.st_ino)};
                add(std::move(file));
            } else if (type == DT_DIR && depth < kMaxFolderDepth) {
                const int sub = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    fail(child, errno);
                    continue;
                }
                this->folder(sub, child, folder + QLatin1Char('/') + name, depth + 1, root, relative + e.name + '/');
            } else {
                ++_out.skipped; // a link, a device, a pipe, or a folder too deep to send
            }
        }
        ::closedir(dir);
    }

    void add(OutboundFile file) {
        if (qsizetype(_out.files.size()) >= kMaxBatchFiles) {
            _out.problem = QStringLiteral("More than %L1 files: send fewer at a time.").arg(kMaxBatchFiles);
            return;
        }
        file.mimeType = outgoingMimeType(file.name);
        _out.files.push_back(std::move(file));
        if (_progress && _out.files.size() % 512 == 0 && !_progress(qsizetype(_out.files.size()))) _out.stopped = true;
    }
    void fail(const QString &path, int error) {
        if (!_out.problem.isEmpty()) return;
        QString reason = QString::fromLocal8Bit(std::strerror(error));
        if (!reason.isEmpty()) reason[0] = reason[0].toLower();
        _out.problem = QFileInfo(path).fileName() + QStringLiteral(" could not be read: ") + reason;
    }
    bool done() const { return _out.stopped || !_out.problem.isEmpty(); }

private:
    SendListing &_out;
    const std::function<bool(qsizetype)> &_progress;
};

} // namespace

namespace {

// stat follows links, so a link to a folder counts as a folder. A path that is missing or cannot
// be examined does not, and is then treated as a file.
bool isFolder(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

SendListing listForSending(const std::vector<OutboundFile> &chosen, const std::function<bool(qsizetype)> &progress) {
    SendListing out;
    Lister lister(out, progress);
    for (const OutboundFile &item : chosen) {
        if (lister.done()) break;
        QString path = item.path;
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
        const QString name = QFileInfo(path).fileName();
        // What was chosen is taken as it is, a link to a folder too; only what is inside a
        // folder is not followed.
        struct stat st {};
        const bool found = ::stat(QFile::encodeName(path).constData(), &st) == 0;
        if (item.folder.isEmpty() && !name.isEmpty() && found && S_ISDIR(st.st_mode)) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                lister.fail(path, errno);
                break;
            }
            // Held open for the send, which finds the files again from it; the listing reads a copy.
            auto root = std::make_shared<const OpenFolder>(fd);
            const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (listed < 0) {
                lister.fail(path, errno);
                break;
            }
            lister.folder(listed, path, name, 1, root, {});
        } else {
            // A file, or what is not there: sending it says why it cannot be read. A file is sent
            // only while it is still the one chosen.
            OutboundFile file = item;
            if (!file.listedRoot && !file.identity && found && S_ISREG(st.st_mode))
                file.identity = FileIdentity{quint64(st.st_dev), quint64(st.st_ino)};
            lister.add(std::move(file));
        }
    }
    if (out.stopped) out.files.clear();
    return out;
}

std::optional<QString> outgoingMimeType(const QString &name) {
    // An extension is what follows the last dot, when that dot does not start the name.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return std::nullopt;
    // The name's patterns only: this overload never opens or stats a file.
    static const QMimeDatabase types;
    const QMimeType type = types.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) return std::nullopt;
    return type.name();
}

std::vector<OutboundFile> chosenPaths(const QStringList &paths) {
    std::vector<OutboundFile> out;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        const QString shown = name.isEmpty() ? path : name;
        out.push_back(OutboundFile{path, shown, outgoingMimeType(shown)});
    }
    return out;
}

bool anyFolder(const std::vector<OutboundFile> &chosen) {
    return std::any_of(chosen.begin(), chosen.end(), [](const OutboundFile &f) { return isFolder(f.path); });
}

std::optional<QString> onlyFolderOf(const std::vector<OutboundFile> &files) {
    if (files.empty() || files.front().folder.isEmpty()) return std::nullopt;
    // The first component is the chosen folder: "Photos/2024" gives "Photos". A file chosen on its
    // own has an empty folder, which differs from that, so a mixed batch gives none.
    const QString top = files.front().folder.section(QLatin1Char('/'), 0, 0);
    for (const OutboundFile &f : files)
        if (f.folder.section(QLatin1Char('/'), 0, 0) != top) return std::nullopt;
    return top;
}

} // namespace zuvo
