#pragma once

// Folders that only this user may enter: the share staging folders and the runtime folder of
// the app's socket and lock. Header-only, so that zuvo-share uses the same rules without
// linking any library of the app.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())
        error = clean + QStringLiteral(": is owned by another user");
    else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0)
        error = clean + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return error;
}

// Where the app's socket and lock live, and what was refused on the way.
struct RuntimeFolder {
    static inline const QString kSocketName = QStringLiteral("zuvo.sock");
    QString path; // empty: no safe folder
    QStringList refused; // "<folder>: <why>", one per folder not used

    QString socketPath() const { return path.isEmpty() ? QString() : path + QLatin1Char('/') + kSocketName; }
};

// The places tried in turn: $XDG_RUNTIME_DIR when set; else the session's /run/user/<uid>
// when there; else <user cache>/zuvo/run-<machine>, made if missing: inside the user's home,
// where no other account can take the name first, and one per machine for a home that several
// share; else /tmp/zuvo-<uid>, made if missing (the fixed /tmp, so that zuvo-share and zuvo
// agree whatever their TMPDIR). A place that is not private, or too long a path for the
// socket, is refused. Both programs ask this with the same environment, so they agree.
struct RuntimeFolderPlaces {
    QString xdgRuntimeDir;
    QString sessionDir; // used only when it exists
    QString cacheDir; // made when missing, with its parents
    QString tmpDir; // made when missing

    // $XDG_CACHE_HOME when absolute, else $HOME/.cache, else the account's home's .cache.
    static QString userCacheDir() {
        const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
        if (QDir::isAbsolutePath(xdg)) return QDir::cleanPath(xdg);
        QString home = qEnvironmentVariable("HOME");
        if (!QDir::isAbsolutePath(home)) {
            const struct passwd *pw = ::getpwuid(::geteuid());
            home = pw && pw->pw_dir ? QFile::decodeName(pw->pw_dir) : QString();
        }
        return QDir::isAbsolutePath(home) ? QDir::cleanPath(home) + QStringLiteral("/.cache") : QString();
    }
    // Names this machine in a shared home: its machine id, else its host name, hashed.
    static QString machineWord() {
        QByteArray id = QSysInfo::machineUniqueId();
        if (id.isEmpty()) id = QSysInfo::machineHostName().toUtf8();
        return QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(16));
    }

    static RuntimeFolderPlaces system() {
        const QString uid = QString::number(::geteuid());
        const QString cache = userCacheDir();
        return {qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/run/user/") + uid,
                cache.isEmpty() ? QString() : cache + QStringLiteral("/zuvo/run-") + machineWord(),
                QStringLiteral("/tmp/zuvo-") + uid};
    }
};

inline RuntimeFolder runtimeFolder(const RuntimeFolderPlaces &places = RuntimeFolderPlaces::system()) {
    RuntimeFolder result;
    const auto refuse = [&result](const QString &path, const QString &why) {
        result.refused << path + QStringLiteral(": ") + why;
        return false;
    };
    // The socket's whole path must fit its address.
    const auto fits = [&](const QString &path) {
        return size_t(QFile::encodeName(path + QLatin1Char('/') + RuntimeFolder::kSocketName).size()) <
                   sizeof(sockaddr_un::sun_path) ||
               refuse(path, QStringLiteral("too long a path for a socket"));
    };
    const auto usable = [&](const QString &path) {
        if (!fits(path)) return false;
        if (const QString problem = privateFolderProblem(path); !problem.isEmpty()) return refuse(path, problem);
        result.path = path;
        return true;
    };
    if (!places.xdgRuntimeDir.isEmpty()) {
        // A relative one is invalid and ignored, as the XDG base directory rules say.
        if (!QDir::isAbsolutePath(places.xdgRuntimeDir))
            refuse(places.xdgRuntimeDir, QStringLiteral("is not an absolute path"));
        else if (usable(places.xdgRuntimeDir))
            return result;
    }
    struct stat st {};
    if (!places.sessionDir.isEmpty() && ::lstat(QFile::encodeName(places.sessionDir).constData(), &st) == 0 &&
        usable(places.sessionDir))
        return result;
    // Ours whatever it was: made, or set back to 0700; never used when another user's.
    if (!places.cacheDir.isEmpty() && fits(places.cacheDir)) {
        const QString error = makePrivateFolder(places.cacheDir);
        if (error.isEmpty()) {
            if (usable(places.cacheDir)) return result;
        } else if (::lstat(QFile::encodeName(places.cacheDir).constData(), &st) == 0) {
            // There, and no folder of ours: said as for any other place.
            refuse(places.cacheDir, privateFolderProblem(places.cacheDir));
        } else {
            result.refused << error;
        }
    }
    if (places.tmpDir.isEmpty()) return result;
    // Made 0700 or found; either way checked before use, and never changed when not ours.
    if (::mkdir(QFile::encodeName(places.tmpDir).constData(), 0700) != 0 && errno != EEXIST)
        refuse(places.tmpDir, QString::fromLocal8Bit(std::strerror(errno)));
    else
        usable(places.tmpDir);
    return result;
}

} // namespace zuvo::platform
