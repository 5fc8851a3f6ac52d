/*
 * Takes what a command line names, makes it into a share that zuvo can pick up from disk, and
 * tells zuvo to look. run() drives it in a fixed order: items are resolved to URLs, the local
 * files among them are listed in a JSON manifest under "pending", and only then is zuvo contacted
 * over its local socket, or started if it does not answer. Standard input has no path to list, so
 * it is first copied into a folder under "inbox". The object records the manifest, copies and
 * folders it made, so that a share nobody took can be removed again.
 */
#include "share_extension/share_handoff.h"

#include "app/platform/private_folder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zuvo_share {

namespace {

// Serves both ways of reaching zuvo: as the line written to its socket and as the argument of a
// newly started one. It carries no share id, so the manifest has to be on disk before it is sent.
const QString kSendUrl = QStringLiteral("zuvo://send");
// Applies to each wait on the socket separately (connect, write, each read), so one handOver can
// take longer than this in total.
constexpr int kAppAnswerMs = 3000;
// Between looks for a started zuvo's answer.
constexpr int kStartPollMs = 100;
// Ids and copy names taken by shares of the same millisecond are skipped, up to this many.
constexpr int kFreeNameTries = 1000;

void log(const QString &line) { std::cerr << "[ZuvoShare] " << line.toStdString() << std::endl; }

QString shown(const QUrl &url) { return QString::fromUtf8(url.toEncoded()); }

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The name is joined to a folder path, so it must stay a single component: a "/" or ".." would
// lead out of that folder, "" and "." would mean the folder itself, and a NUL would cut the path
// short in the system calls.
bool isPlainName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString printedList(const QStringList &items) {
    QStringList quoted;
    for (const QString &item : items) quoted << QLatin1Char('"') + item + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

SharedItem fileUrlItem(QUrl url) {
    SharedItem p;
    p.kinds = {ShareHandoff::kFileUrlKind};
    p.url = std::move(url);
    return p;
}

// Copies everything from `from` to `to`; an empty text on success, else the error.
QString copyAll(int from, int to) {
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), size_t(buffer.size()));
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return QString::fromLocal8Bit(std::strerror(errno));
        }
        // write() may accept less than it was given. With 262,144 bytes read and 100,000 accepted,
        // the next round starts at offset 100,000 with 162,144 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.constData() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return QString::fromLocal8Bit(std::strerror(errno));
            }
            done += w;
        }
    }
}

// Reads errno at the moment of the call, so it has to come before any other call that could change
// it.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Hands zuvo://send to the instance at socketPath; true once it has answered "ok".
bool handOver(const QString &socketPath, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kSendUrl.toUtf8() + '\n');
    QByteArray answer;
    if (socket.waitForBytesWritten(timeoutMs)) {
        // The answer may arrive in pieces, so "o" followed by "k\n" is joined. Reading stops at a
        // newline, at 16 bytes or more, or when a wait fails, which bounds what a peer that never
        // ends its line can make this hold.
        while (!answer.contains('\n') && answer.size() < 16 && socket.waitForReadyRead(timeoutMs))
            answer += socket.readAll();
    }
    // An exact match: a missing newline or anything after it counts as not taken.
    return answer == "ok\n";
}

} // namespace

bool SharedItem::offers(const QString &kind) const { return kinds.contains(kind); }

// Walks the arguments once, keeping their order. A --name value is held until the next "-" uses
// it: "--name a.txt - b.txt" gives standard input named a.txt, then the file b.txt. After "--" the
// option forms are off, so "-" there is a file of that name. Existence of a path is not required
// here; takeUrl checks it.
ShareRequest ShareRequest::fromArguments(const QStringList &arguments, const QString &currentDir) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    ShareRequest request;
    QString name;
    bool options = true;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        if (options && arg == QLatin1String("--")) {
            options = false;
        } else if (options && arg == QLatin1String("--name")) {
            // The value is consumed whatever it looks like, even "--". As the last argument,
            // --name leaves the name empty.
            name = i + 1 < arguments.size() ? arguments[++i] : QString();
        } else if (options && arg.startsWith(QLatin1String("--name="))) {
            name = arg.mid(7);
        } else if (options && arg == QLatin1String("-")) {
            SharedItem p;
            p.kinds = {ShareHandoff::kDataKind};
            p.fromStandardInput = true;
            // Emptied once used, so a second "-" does not inherit the name; with an empty name
            // copyIntoInbox refuses the item.
            p.name = std::exchange(name, QString());
            request.items.push_back(std::move(p));
        } else if (arg.startsWith(QLatin1Char('/'))) {
            request.items.push_back(fileUrlItem(QUrl::fromLocalFile(QDir::cleanPath(arg))));
        } else if (scheme.match(arg).hasMatch() && !QFileInfo::exists(QDir(currentDir).filePath(arg))) {
            // Reached only when no file of that name exists in currentDir, so an existing
            // "a:b.txt" is sent as a file rather than parsed as a URL. A file: URL becomes a file
            // item; other schemes stay plain links.
            const QUrl url(arg);
            if (url.isLocalFile()) {
                request.items.push_back(fileUrlItem(url));
            } else {
                SharedItem p;
                p.kinds = {ShareHandoff::kUrlKind};
                p.url = url;
                request.items.push_back(std::move(p));
            }
        } else {
            // A path as a user types it: from the current folder.
            const QString path = QDir::cleanPath(QDir(currentDir).absoluteFilePath(arg));
            request.items.push_back(fileUrlItem(QUrl::fromLocalFile(path)));
        }
    }
    return request;
}

ShareEnvironment ShareEnvironment::system() {
    ShareEnvironment env;
    // With no data location the two folders are left unset, and both stage and copyIntoInbox
    // refuse to work without documentsDir.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty()) {
        env.containerDir = data + QStringLiteral("/ZuvoShare");
        env.documentsDir = env.containerDir + QStringLiteral("/Documents");
    }
    const zuvo::platform::RuntimeFolder runtime = zuvo::platform::runtimeFolder();
    env.appSocketPath = runtime.socketPath();
    env.runtimeRefused = runtime.refused;
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/zuvo");
    // The variable wins even when it is set to nothing, in which case _startApp reports that zuvo
    // was not found. Otherwise a zuvo beside this program is preferred to one on the PATH.
    if (qEnvironmentVariableIsSet("ZUVO_APP")) {
        env.appProgram = qEnvironmentVariable("ZUVO_APP");
    } else if (QFileInfo(beside).isExecutable()) {
        env.appProgram = beside;
    } else {
        env.appProgram = QStandardPaths::findExecutable(QStringLiteral("zuvo"));
    }
    env.standardInput = STDIN_FILENO;
    return env;
}

ShareHandoff::ShareHandoff(ShareRequest request, ShareEnvironment environment)
    : _request(std::move(request)), _env(std::move(environment)) {}

ShareHandoff::Outcome ShareHandoff::run() {
    if (_request.items.empty()) return Outcome::nothingStaged;
    const std::vector<QUrl> urls = fileUrls(_request.items);
    // Withdrawing is needed even if no manifest was written, because resolving the items may
    // already have made copies in the inbox.
    if (urls.empty() || !stage(urls)) {
        _withdraw();
        return Outcome::nothingStaged;
    }
    // On success everything stays on disk, since zuvo reads the manifest and the paths in it after
    // this process has ended.
    if (wakeApp()) return Outcome::handedOver;
    _withdraw();
    log(QStringLiteral("not sent: no zuvo took the share, so it was withdrawn"));
    return Outcome::notHandedOver;
}

// Goes from the outermost folder inwards and stops at the first one that cannot be made private,
// so nothing is put below a folder that failed.
bool ShareHandoff::_makeFolder(const QString &path) {
    // The container and its Documents folder too: older versions made them 0755.
    for (const QString &folder : {_env.containerDir, _env.documentsDir, path}) {
        if (folder.isEmpty()) continue;
        const QString error = zuvo::platform::makePrivateFolder(folder);
        if (!error.isEmpty()) {
            log(QStringLiteral("cannot make a private folder: ") + error);
            return false;
        }
    }
    return true;
}

// The manifest goes first, so it is not left listing copies that are already gone. Folders go last
// because rmdir removes only empty ones. Only paths recorded by this object are touched, not the
// user's originals, and clearing the records makes a second call do nothing.
void ShareHandoff::_withdraw() {
    if (!_manifestPath.isEmpty()) QFile::remove(_manifestPath);
    _manifestPath.clear();
    for (const QString &copy : std::exchange(_copies, {})) QFile::remove(copy);
    for (const QString &folder : std::exchange(_copyFolders, {})) ::rmdir(QFile::encodeName(folder).constData());
}

// An item that cannot be resolved is logged and dropped while the others go on, so a share may
// hold fewer files than were named.
std::vector<QUrl> ShareHandoff::fileUrls(const std::vector<SharedItem> &items) {
    std::vector<QUrl> urls;
    for (const SharedItem &item : items) {
        log(QStringLiteral("provider types: ") + printedList(item.kinds));
        if (std::optional<QUrl> url = urlOf(item)) urls.push_back(*url);
    }
    log(QStringLiteral("resolved %1 file URL(s)").arg(urls.size()));
    return urls;
}

// Prefers a URL that can be used as it is, a file URL before a general one, and copies only when
// neither works. Standard input offers neither kind, so it goes straight to copying.
std::optional<QUrl> ShareHandoff::urlOf(const SharedItem &item) {
    for (const QString &kind : {kFileUrlKind, kUrlKind}) {
        if (!item.offers(kind)) continue;
        if (std::optional<QUrl> url = takeUrl(item, kind)) return url;
    }
    for (const QString &kind : item.kinds) {
        if (std::optional<QUrl> url = copyIntoInbox(item, kind)) return url;
    }
    return std::nullopt;
}

// Only the file kind is checked for existence. A web link therefore passes here and is left out
// later by stage.
std::optional<QUrl> ShareHandoff::takeUrl(const SharedItem &item, const QString &kind) {
    std::optional<QUrl> taken;
    if (!item.url.isValid()) {
        log(QStringLiteral("loadAsURL[") + kind + QStringLiteral("] err: not a URL"));
    } else if (kind == kFileUrlKind && !QFileInfo::exists(item.url.toLocalFile())) {
        log(QStringLiteral("loadAsURL[") + kind + QStringLiteral("] err: no such file: ") + shown(item.url));
    } else {
        // Taken unchanged, whatever its scheme; nothing is copied.
        taken = item.url;
    }
    return taken;
}

// Opens a source, claims a fresh inbox folder, then copies into it. A source of -1 means the item
// has nothing to copy for this kind.
std::optional<QUrl> ShareHandoff::copyIntoInbox(const SharedItem &item, const QString &kind) {
    const QString failed = QStringLiteral("loadAsFileRepresentation[") + kind + QStringLiteral("] err: ");
    int source = -1;
    QString name;
    if (item.fromStandardInput) {
        // The copy goes into the inbox and nowhere else.
        if (!isPlainName(item.name)) {
            log(failed + QStringLiteral("not a plain file name: \"") + item.name + QLatin1Char('"'));
        } else if (_standardInputRead) {
            log(failed + QStringLiteral("standard input was read already"));
        } else {
            source = _env.standardInput;
            name = item.name;
            // The stream can be consumed only once, so it is marked as used before copying, and a
            // second "-" is refused instead of yielding an empty file.
            _standardInputRead = true;
        }
    } else if (kind == kFileUrlKind && item.url.isLocalFile()) {
        // A file's representation is the file itself.
        const QString path = item.url.toLocalFile();
        // isFile() turns away folders, which open() would accept for reading. O_CLOEXEC keeps the
        // descriptor from reaching a zuvo started later.
        source = QFileInfo(path).isFile() ? ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC) : -1;
        if (source < 0) log(failed + QStringLiteral("no such file: ") + shown(item.url));
        name = QFileInfo(path).fileName();
    } else {
        log(failed + QStringLiteral("no file representation"));
    }
    if (source < 0) return std::nullopt;
    // Only a descriptor opened here is closed here; standard input belongs to the caller. Every
    // return below goes through done() for that reason.
    const bool ownsSource = source != _env.standardInput;
    auto done = [&](std::optional<QUrl> url) {
        if (ownsSource) ::close(source);
        return url;
    };
    if (_env.documentsDir.isEmpty()) return done(std::nullopt);
    const QString inbox = _env.documentsDir + QStringLiteral("/inbox");
    if (!_makeFolder(inbox)) return done(std::nullopt);

    // "<ms>/<name>": the copy keeps its name, in a folder of its own that no earlier share of
    // the same millisecond made.
    QString folder;
    bool made = false;
    const qint64 ms = nowMs();
    for (int i = 0; i < kFreeNameTries && !made; ++i) {
        folder = inbox + QLatin1Char('/') + QString::number(ms + i);
        // mkdir both tests and claims the name in one step, so two shares cannot get the same
        // folder. If 5000 and 5001 exist, the third try makes 5002. An error other than "exists"
        // would repeat for each number, so it ends the search.
        made = ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0;
        if (!made && errno != EEXIST) break;
    }
    if (!made) {
        log(QStringLiteral("copy failed: ") + errnoText());
        return done(std::nullopt);
    }
    // Recorded before anything is put inside, so _withdraw also finds the folder when the copy
    // fails.
    _copyFolders << folder;
    const QString target = folder + QLatin1Char('/') + name;
    const int fd =
        ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log(QStringLiteral("copy failed: ") + errnoText());
        return done(std::nullopt);
    }
    _copies << target;
    QString error = copyAll(source, fd);
    // close() can report a write error that write() did not, so its failure fails the copy too.
    // The two branches close the descriptor exactly once, whether or not copyAll succeeded.
    if (error.isEmpty() && ::close(fd) != 0)
        error = errnoText();
    else if (!error.isEmpty())
        ::close(fd);
    if (!error.isEmpty()) {
        log(QStringLiteral("copy failed: ") + error);
        return done(std::nullopt);
    }
    return done(QUrl::fromLocalFile(target));
}

bool ShareHandoff::stage(const std::vector<QUrl> &urls) {
    if (_env.documentsDir.isEmpty()) {
        log(QStringLiteral("no Documents dir in container"));
        return false;
    }
    const QString pending = _env.documentsDir + QStringLiteral("/pending");
    if (!_makeFolder(pending)) return false;
    const qint64 id = nowMs();

    // Only local files: a web link's path is no file of this machine.
    QJsonArray files;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) {
            log(QStringLiteral("not a local file, left out: ") + shown(url));
            continue;
        }
        const QString path = url.toLocalFile();
        files.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("name"), QFileInfo(path).fileName()}});
    }
    if (files.isEmpty()) {
        log(QStringLiteral("nothing to stage"));
        return false;
    }

    // Written whole under a hidden name (mode 0600), then linked to "<id>.json": a share of the
    // same millisecond takes the next free id instead of replacing this one.
    QTemporaryFile temp(pending + QStringLiteral("/.manifest-XXXXXX"));
    // Created in the same folder as its target because a hard link cannot cross file systems. The
    // temporary name is removed when this object goes out of scope; the linked name keeps the
    // content.
    if (!temp.open()) {
        log(QStringLiteral("manifest write failed: ") + temp.errorString());
        return false;
    }
    // Starts as EEXIST to enter the loop, and remains so if every id turns out to be taken; any
    // other link error ends the loop.
    int error = EEXIST;
    for (int i = 0; i < kFreeNameTries && error == EEXIST; ++i) {
        const QString shareId = QString::number(id + i);
        const QString target = pending + QLatin1Char('/') + shareId + QStringLiteral(".json");
        // Merely saves a write. The decision lies with link(), which fails if the target has
        // appeared meanwhile, where a rename would replace it.
        if (QFileInfo::exists(target)) continue;
        const QJsonObject manifest{
            {QStringLiteral("id"), shareId}, {QStringLiteral("files"), files}, {QStringLiteral("stagedAt"), nowMs()}};
        // The id inside must match the file name, so the content is rewritten for each try: the
        // file is cut to zero and rewound first, and flushed last because the link makes it
        // visible to readers at once.
        const QByteArray bytes = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
        // Not synced: the app reads it within moments, and a torn one after a power cut is set aside.
        if (!temp.resize(0) || !temp.seek(0) || temp.write(bytes) != bytes.size() || !temp.flush()) {
            log(QStringLiteral("manifest write failed: ") + temp.errorString());
            return false;
        }
        if (::link(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(target).constData()) == 0) {
            // Set only once the link exists, so _withdraw cannot remove a manifest that another
            // share owns.
            _manifestPath = target;
            return true;
        }
        error = errno;
    }
    log(QStringLiteral("manifest write failed: ") + QString::fromLocal8Bit(std::strerror(error)));
    return false;
}

bool ShareHandoff::wakeApp() {
    for (const QString &refused : _env.runtimeRefused) log(QStringLiteral("runtime folder not used: ") + refused);
    if (_env.appSocketPath.isEmpty()) {
        log(QStringLiteral("no private runtime folder for zuvo's socket; set XDG_RUNTIME_DIR to a folder "
                           "of your own with mode 0700"));
        return false;
    }
    // The running app takes the URL on its socket; else one is started with it.
    if (handOver(_env.appSocketPath, kAppAnswerMs)) return true;
    return _startApp();
}

bool ShareHandoff::_startApp() {
    if (_env.appProgram.isEmpty()) {
        log(QStringLiteral("cannot start zuvo: not found"));
        return false;
    }
    // Its own session, so that it outlives a terminal; standard input is not passed on.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so that signals blocked in this process do not stay blocked in zuvo. It takes
    // effect only through the SETSIGMASK flag below.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const QByteArray program = QFile::encodeName(_env.appProgram);
    const QByteArray url = kSendUrl.toUtf8();
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(url.constData()), nullptr};
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence strerror(spawned) below. A
    // program without a slash is looked up on the PATH.
    const int spawned = ::posix_spawnp(&pid, program.constData(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        log(QStringLiteral("cannot start zuvo: ") + _env.appProgram + QStringLiteral(": ") +
            QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    // Taken once it answers; a zuvo that handed over to another one ends, and that one answers.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        int status = 0;
        // Asked before the socket is tried, so a zuvo that passed the URL on and exited still gets
        // one more look for the other instance's answer. Once the process has been reaped, this
        // round returns either way, so waitpid is not repeated on a finished pid.
        const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (handOver(_env.appSocketPath, kAppAnswerMs)) return true;
        if (ended) {
            const QString how = WIFEXITED(status) ? QStringLiteral("with exit code %1").arg(WEXITSTATUS(status))
                                                  : QStringLiteral("by signal %1").arg(WTERMSIG(status));
            log(QStringLiteral("zuvo ended ") + how + QStringLiteral(" without taking the share"));
            return false;
        }
        // Checked only between attempts, so the waits inside handOver can carry the total beyond
        // the limit.
        if (waited.elapsed() > _env.appStartLimitMs) {
            log(QStringLiteral("zuvo did not answer within %1 s").arg(_env.appStartLimitMs / 1000));
            return false;
        }
        // Connecting fails at once while no socket exists yet; without the pause the loop would
        // spin until zuvo listens.
        QThread::msleep(kStartPollMs);
    }
}

} // namespace zuvo_share
