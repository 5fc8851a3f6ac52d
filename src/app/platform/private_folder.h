#pragma once

// Folders that only this user may enter: the share staging folders and the runtime folder of
// the app's socket and lock. Header-only, so that zuvo-share uses the same rules without
// linking any library of the app.

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo::platform {

// Why path is no private folder of this user's: empty when it is a folder (not a symbolic
// link) owned by this user that group and others cannot enter.
inline QString privateFolderProblem(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return QStringLiteral("is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("is not a folder");
    if (st.st_uid != ::geteuid()) return QStringLiteral("is owned by another user");
    if (st.st_mode & 077)
        return QStringLiteral("group or others may enter it (mode 0%1)").arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
    return {};
}

// Makes path with its missing parents, each new folder 0700, then sets path itself to 0700
// when it is a folder of this user's. Empty on success, else what went wrong.
inline QString makePrivateFolder(const QString &path) {
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    for (qsizetype at = clean.indexOf(QLatin1Char('/'), 1);; at = clean.indexOf(QLatin1Char('/'), at + 1)) {
        const QByteArray prefix = QFile::encodeName(at < 0 ? clean : clean.left(at));
        if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
            return QString::fromLocal8Bit(prefix) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        if (at < 0) break;
    }
    // Through the folder itself, never a link: an older one may have been made 0755.
    const int fd = ::open(QFile::encodeName(clean).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return clean + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    struct stat st {};
    QString error;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) error = clean + QStringLiteral(": is owned by another user");
    else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0)
        error = clean + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return error;
}

// Where the app's socket and lock live, and what was refused on the way.
struct RuntimeFolder {
    QString path;          // empty: no safe folder
    QStringList refused;   // "<folder>: <why>", one per folder not used
};

// The places tried in turn: $XDG_RUNTIME_DIR when set; else the session's /run/user/<uid>
// when there; else /tmp/zuvo-<uid>, made if missing (the fixed /tmp, so that zuvo-share and zuvo
// agree whatever their TMPDIR). A place that is not private is refused.
struct RuntimeFolderPlaces {
    QString xdgRuntimeDir;
    QString sessionDir;   // used only when it exists
    QString ownDir;       // made when missing

    static RuntimeFolderPlaces system() {
        const QString uid = QString::number(::geteuid());
        return {qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/") + uid,
                QStringLiteral("/tmp/zuvo-") + uid};
    }
};

inline RuntimeFolder runtimeFolder(const RuntimeFolderPlaces &places = RuntimeFolderPlaces::system()) {
    RuntimeFolder result;
    const auto usable = [&result](const QString &path) {
        const QString problem = privateFolderProblem(path);
        if (problem.isEmpty()) result.path = path;
        else result.refused << path + QStringLiteral(": ") + problem;
        return problem.isEmpty();
    };
    if (!places.xdgRuntimeDir.isEmpty()) {
        // A relative one is invalid and ignored, as the XDG base directory rules say.
        if (!QDir::isAbsolutePath(places.xdgRuntimeDir))
            result.refused << places.xdgRuntimeDir + QStringLiteral(": is not an absolute path");
        else if (usable(places.xdgRuntimeDir))
            return result;
    }
    struct stat st {};
    if (!places.sessionDir.isEmpty() && ::lstat(QFile::encodeName(places.sessionDir).constData(), &st) == 0 &&
        usable(places.sessionDir))
        return result;
    if (places.ownDir.isEmpty()) return result;
    // Made 0700 or found; either way checked before use, and never changed when not ours.
    if (::mkdir(QFile::encodeName(places.ownDir).constData(), 0700) != 0 && errno != EEXIST) {
        result.refused << places.ownDir + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    usable(places.ownDir);
    return result;
}

} // namespace zuvo::platform
