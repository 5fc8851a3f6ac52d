#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace zuvo_share {

// One shared item: what the command line gave, and the types it is offered as.
struct ItemProvider {
    QStringList registeredTypeIdentifiers;
    // The item of "public.file-url" or "public.url".
    QUrl url;
    // A file representation read from standard input, under this name.
    bool fromStandardInput = false;
    QString name;

    bool hasItemConformingTo(const QString &identifier) const;
};

// The share request: one input item whose attachments are the command line's items, one
// argument each. A path or file:// URI offers "public.file-url"; another URI "public.url";
// "-" after --name NAME a "public.data" file representation read from standard input.
struct ExtensionContext {
    std::vector<ItemProvider> attachments;

    static ExtensionContext fromArguments(const QStringList &arguments, const QString &currentDir);
};

// Where things are: the container and its Documents folder, the running app's socket, the app.
struct ShareEnvironment {
    QString containerDir;   // empty: none
    QString documentsDir;   // empty: none
    QString appSocketPath;  // empty: no private runtime folder
    QStringList runtimeRefused; // runtime folders not used, and why
    QString appProgram;     // empty: not found
    int standardInput = 0;  // the descriptor "-" reads
    int appStartLimitMs = 15000; // how long a started zuvo may take to answer

    // <XDG data home>/ZuvoShare(/Documents), <runtime folder>/zuvo.sock (see private_folder.h),
    // and zuvo from $ZUVO_APP, beside this program, or on PATH.
    static ShareEnvironment system();
};

// Stages the shared files and a manifest in the container, then wakes the app with
// zuvo://send. Never shows anything; every failure is a "[ZuvoShare] " line on stderr.
// Everything it writes is private: folders 0700, files 0600.
class ShareViewController {
public:
    static inline const QString kFileUrl = QStringLiteral("public.file-url");
    static inline const QString kUrl = QStringLiteral("public.url");
    static inline const QString kData = QStringLiteral("public.data");

    ShareViewController(ExtensionContext context, ShareEnvironment environment);

    enum class Outcome {
        handedOver,     // a running or newly started zuvo took zuvo://send
        nothingStaged,  // no item could be staged
        notHandedOver,  // no zuvo took it: what was staged is withdrawn
    };
    // The whole flow.
    Outcome process();

    std::vector<QUrl> resolveURLs(const std::vector<ItemProvider> &providers);
    std::optional<QUrl> loadFileURL(const ItemProvider &provider);
    std::optional<QUrl> loadAsURL(const ItemProvider &provider, const QString &identifier);
    std::optional<QUrl> loadAsFileRepresentation(const ItemProvider &provider, const QString &identifier);
    bool stage(const std::vector<QUrl> &urls);
    // True once a running zuvo, or one started here, has answered zuvo://send.
    bool openMainApp();

private:
    bool _makeFolder(const QString &path);
    bool _startApp();
    // Removes the manifest and the copies of this share.
    void _withdraw();

    ExtensionContext _context;
    ShareEnvironment _env;
    bool _standardInputRead = false;
    QString _manifestPath;
    QStringList _copies;       // inbox copies made here
    QStringList _copyFolders;  // and the folder of each
};

} // namespace zuvo_share
