#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace zuvo_share {

// One shared item, one argument of the command line: its kinds (the words printed on stderr)
// and what it is.
struct SharedItem {
    QStringList kinds;
    // A file's or another URI's address.
    QUrl url;
    // Bytes read from standard input, saved under this name.
    bool fromStandardInput = false;
    QString name;

    bool offers(const QString &kind) const;
};

// What was shared, one item per argument. A path or file:// URI is of kind "public.file-url";
// another URI "public.url"; "-" after --name NAME "public.data", read from standard input.
struct ShareRequest {
    std::vector<SharedItem> items;

    static ShareRequest fromArguments(const QStringList &arguments, const QString &currentDir);
};

// Where things are: the container and its Documents folder, the running app's socket, the app.
struct ShareEnvironment {
    QString containerDir; // empty: none
    QString documentsDir; // empty: none
    QString appSocketPath; // empty: no private runtime folder
    QStringList runtimeRefused; // runtime folders not used, and why
    QString appProgram; // empty: not found
    int standardInput = 0; // the descriptor "-" reads
    int appStartLimitMs = 15000; // how long a started zuvo may take to answer

    // <XDG data home>/ZuvoShare(/Documents), <runtime folder>/zuvo.sock (see private_folder.h),
    // and zuvo from $ZUVO_APP, beside this program, or on PATH.
    static ShareEnvironment system();
};

// Stages the shared files and a manifest in the container, then wakes the app with
// zuvo://send. Never shows anything; every failure is a "[ZuvoShare] " line on stderr.
// Everything it writes is private: folders 0700, files 0600.
class ShareHandoff {
public:
    static inline const QString kFileUrlKind = QStringLiteral("public.file-url");
    static inline const QString kUrlKind = QStringLiteral("public.url");
    static inline const QString kDataKind = QStringLiteral("public.data");

    ShareHandoff(ShareRequest request, ShareEnvironment environment);

    enum class Outcome {
        handedOver, // a running or newly started zuvo took zuvo://send
        nothingStaged, // no item could be staged
        notHandedOver, // no zuvo took it: what was staged is withdrawn
    };
    // The whole flow.
    Outcome run();

    // The address of each item that can be sent; the others are skipped with a reason.
    std::vector<QUrl> fileUrls(const std::vector<SharedItem> &items);
    // The item's own address, or that of a private copy of its bytes.
    std::optional<QUrl> urlOf(const SharedItem &item);
    std::optional<QUrl> takeUrl(const SharedItem &item, const QString &kind);
    // Copies the item's bytes into the inbox.
    std::optional<QUrl> copyIntoInbox(const SharedItem &item, const QString &kind);
    // Writes the manifest naming urls.
    bool stage(const std::vector<QUrl> &urls);
    // True once a running zuvo, or one started here, has answered zuvo://send.
    bool wakeApp();

private:
    bool _makeFolder(const QString &path);
    bool _startApp();
    // Removes the manifest and the copies of this share.
    void _withdraw();

    ShareRequest _request;
    ShareEnvironment _env;
    bool _standardInputRead = false;
    QString _manifestPath;
    QStringList _copies; // inbox copies made here
    QStringList _copyFolders; // and the folder of each
};

} // namespace zuvo_share
