/*
 * Turns the manifests in the pending folder into batches for the app and clears away what is no
 * longer wanted. read() leaves a good manifest where it is, so the caller ends its life with
 * remove() or reject(), while a malformed one is moved to the rejected folder at once. The state
 * is in the folders on disk: a batch only remembers its manifest's path. removeStale() later takes
 * old entries out of the inbox and the rejected folder.
 */
#include "app/platform/pending_shares.h"

#include "app/platform/private_folder.h"

#include "app/text/display_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <iostream>
#include <optional>
#include <variant>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo::platform {

namespace {

void log(const QString &line) { std::cerr << "[share_host] " << line.toStdString() << std::endl; }

// Thrown by batchOf() and fileOf() to give up a whole manifest; read() catches it and hands the
// reason to _moveAside().
struct Malformed {
    QString reason;
};

bool isPlainName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// A type of its own, so that the variant can tell an item left out from a file to send: both are
// maps.
struct LeftOut {
    QVariantMap item;
};

// One "files" entry as a batch file or folder, or what was left out and why when it is neither.
std::variant<QVariantMap, LeftOut> fileOf(const QJsonValue &entry) {
    const QJsonObject object = entry.toObject();
    if (!entry.isObject() || !object.value(QLatin1String("path")).isString() ||
        !object.value(QLatin1String("name")).isString())
        throw Malformed{QStringLiteral("a file without a \"path\" and \"name\"")};
    // Both forms are needed: whether the path is absolute is judged on the text as given, the file
    // is looked up by the cleaned one ("/a/../b" becomes "/b").
    const QString named = object.value(QLatin1String("path")).toString();
    const QString path = QDir::cleanPath(named);
    const QFileInfo info(path);
    QString name = object.value(QLatin1String("name")).toString();
    // A name that is not a single path component gives way to the file's own: "../x" for
    // "/tmp/a.txt" becomes "a.txt".
    if (!isPlainName(name)) name = info.fileName();
    // A folder is sent as the files beneath it: the app lists it.
    if (QDir::isAbsolutePath(named) && info.isDir())
        return QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("name"), name}};
    if (!QDir::isAbsolutePath(named) || !info.isFile()) {
        log(QStringLiteral("left out, not a regular file: ") + displayText(named, kTextDisplayCap));
        // Only an absolute path with nothing there counts as missing; a relative path, or
        // something like a pipe, is the other kind.
        const QString kind = QDir::isAbsolutePath(named) && !info.exists() ? PendingShares::kLeftOutMissing
                                                                           : PendingShares::kLeftOutOther;
        return LeftOut{{{QStringLiteral("name"), name}, {QStringLiteral("kind"), kind}}};
    }
    // No "mime": the app types a shared file by its name, as every file it sends.
    return QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("name"), name}};
}

PendingShares::Batch batchOf(const QFileInfo &manifest) {
    // The link is asked about first, because isFile() follows it and would accept one that points
    // at a regular file.
    if (manifest.isSymLink() || !manifest.isFile()) throw Malformed{QStringLiteral("not a regular file")};
    if (manifest.size() > PendingShares::kMaxManifestBytes) throw Malformed{QStringLiteral("too large")};
    QFile file(manifest.filePath());
    if (!file.open(QIODevice::ReadOnly)) throw Malformed{file.errorString()};
    // One byte more than allowed is asked for, so a manifest that grew after the size check is
    // still noticed.
    const QByteArray bytes = file.read(PendingShares::kMaxManifestBytes + 1);
    if (bytes.size() > PendingShares::kMaxManifestBytes) throw Malformed{QStringLiteral("too large")};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) throw Malformed{error.errorString()};
    if (!doc.isObject() || !doc.object().value(QLatin1String("files")).isArray())
        throw Malformed{QStringLiteral("no \"files\" list")};
    QVariantList files, leftOut;
    // An entry of the wrong shape throws and costs the whole manifest; one whose file is merely
    // missing goes to leftOut and the others are kept.
    for (const QJsonValue &entry : doc.object().value(QLatin1String("files")).toArray()) {
        std::variant<QVariantMap, LeftOut> f = fileOf(entry);
        if (QVariantMap *file = std::get_if<QVariantMap>(&f))
            files.append(*file);
        else
            leftOut.append(std::get<LeftOut>(f).item);
    }
    QVariantMap batch{{QStringLiteral("files"), files}};
    // The key is there only when something was left out. files may be empty at the same time, when
    // no entry could be used.
    if (!leftOut.isEmpty()) batch.insert(QStringLiteral("leftOut"), leftOut);
    return {manifest.filePath(), batch, int(files.size()), int(leftOut.size())};
}

} // namespace

QString PendingShares::defaultDocumentsDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/ZuvoShare/Documents");
}

PendingShares::PendingShares(QString documentsDir) : _documents(std::move(documentsDir)) {}

QString PendingShares::pendingDir() const { return _documents + QStringLiteral("/pending"); }
QString PendingShares::inboxDir() const { return _documents + QStringLiteral("/inbox"); }
QString PendingShares::rejectedDir() const { return _documents + QStringLiteral("/rejected"); }

std::vector<PendingShares::Batch> PendingShares::read(const QSet<QString> &skip) const {
    // The extension writes "<id>.json" through a hidden temporary name.
    QFileInfoList manifests =
        QDir(pendingDir()).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    // Oldest first; manifests of the same millisecond go by name, so the order does not depend on
    // how the folder lists them.
    std::stable_sort(manifests.begin(), manifests.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const qint64 ta = a.lastModified().toMSecsSinceEpoch(), tb = b.lastModified().toMSecsSinceEpoch();
        return ta != tb ? ta < tb : a.fileName() < b.fileName();
    });
    std::vector<Batch> batches;
    for (const QFileInfo &manifest : manifests) {
        // skip holds full paths, as in Batch::manifestPath. Without it a batch not yet removed or
        // rejected would be returned again; a skipped manifest is not even opened.
        if (skip.contains(manifest.filePath())) continue;
        try {
            batches.push_back(batchOf(manifest));
        } catch (const Malformed &m) {
            _moveAside(manifest.filePath(), m.reason);
        }
    }
    return batches;
}

void PendingShares::remove(const Batch &batch) const { QFile::remove(batch.manifestPath); }

void PendingShares::reject(const Batch &batch, const QString &reason) const { _moveAside(batch.manifestPath, reason); }

void PendingShares::_moveAside(const QString &manifestPath, const QString &reason) const {
    const QString name = QFileInfo(manifestPath).fileName();
    // A failure is only logged: if the folder is not there, the rename below fails and the
    // manifest is deleted instead. An earlier rejected file of the same name is replaced.
    if (const QString error = makePrivateFolder(rejectedDir()); !error.isEmpty())
        log(QStringLiteral("cannot make a private folder: ") + displayText(error, kTextDisplayCap));
    const QString target = rejectedDir() + QLatin1Char('/') + name;
    // Moved or, failing that, removed: never read twice.
    if (::rename(QFile::encodeName(manifestPath).constData(), QFile::encodeName(target).constData()) != 0)
        QFile::remove(manifestPath);
    log(QStringLiteral("malformed manifest moved aside: ") + displayText(name) + QStringLiteral(" (") +
        displayText(reason, kTextDisplayCap) + QLatin1Char(')'));
}

void PendingShares::makePrivate() const {
    for (const QString &dir : {_documents, inboxDir(), pendingDir(), rejectedDir()}) {
        // Folders that do not exist yet are passed over, not made.
        if (!QFileInfo::exists(dir)) continue;
        if (const QString error = makePrivateFolder(dir); !error.isEmpty())
            log(QStringLiteral("cannot make a private folder: ") + displayText(error, kTextDisplayCap));
    }
}

namespace {

// The stale entries of dir go, and with inbox set, each stale "<id>" folder of one copy once
// emptied; a link goes, what it points at stays. Returns how many files went.
int removeStaleIn(const QString &dir, qint64 nowMs, bool copyFolders) {
    int removed = 0;
    // System brings in broken links and special files, Hidden the dot files, which would otherwise
    // stay for good.
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString entry = dir + QLatin1Char('/') + name;
        const QByteArray path = QFile::encodeName(entry);
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) continue;
        // In whole milliseconds like nowMs: 5 s and 250,000,000 ns give 5250.
        const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        // A folder's time is that of its last new entry: a fresh one may be filling now.
        if (nowMs - modified <= PendingShares::kStaleAgeMs) continue;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlink(path.constData()) == 0) ++removed;
        } else if (copyFolders) {
            // Goes one level down only, since false keeps folders inside a copy's folder. rmdir
            // refuses a folder that still holds something, so a fresh file keeps its folder.
            removed += removeStaleIn(entry, nowMs, false);
            ::rmdir(path.constData());
        }
    }
    return removed;
}

} // namespace

int PendingShares::removeStale(qint64 nowMs) const {
    // Only the inbox has a folder for each copy; a folder found among the rejected files stays.
    // Pending manifests are not touched, whatever their age.
    return removeStaleIn(inboxDir(), nowMs, true) + removeStaleIn(rejectedDir(), nowMs, false);
}

} // namespace zuvo::platform
