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

// Where things are: the container's Documents folder, the running app's socket, the app.
struct ShareEnvironment {
    QString documentsDir;   // empty: none
    QString appSocketPath;
    QString appProgram;     // empty: not found
    int standardInput = 0;  // the descriptor "-" reads

    // <XDG data home>/ZuvoShare/Documents, <runtime dir>/zuvo.sock, and zuvo from $ZUVO_APP,
    // beside this program, or on PATH.
    static ShareEnvironment system();
};

// Stages the shared files and a manifest in the container, then wakes the app with
// zuvo://send. Never shows anything; every failure is a "[ZuvoShare] " line on stderr.
class ShareViewController {
public:
    static inline const QString kFileUrl = QStringLiteral("public.file-url");
    static inline const QString kUrl = QStringLiteral("public.url");
    static inline const QString kData = QStringLiteral("public.data");

    ShareViewController(ExtensionContext context, ShareEnvironment environment);

    // The whole flow; true when a manifest was written and the app was woken.
    bool process();

    std::vector<QUrl> resolveURLs(const std::vector<ItemProvider> &providers);
    std::optional<QUrl> loadFileURL(const ItemProvider &provider);
    std::optional<QUrl> loadAsURL(const ItemProvider &provider, const QString &identifier);
    std::optional<QUrl> loadAsFileRepresentation(const ItemProvider &provider, const QString &identifier);
    bool stage(const std::vector<QUrl> &urls);
    void openMainApp();

private:
    ExtensionContext _context;
    ShareEnvironment _env;
    bool _standardInputRead = false;
};

} // namespace zuvo_share
