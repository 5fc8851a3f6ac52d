// Serves a folder for browsing, for end-to-end tests and benchmarks:
//   browse_peer DIR [--port N] [--address A] [--name DEVICE] [--idle-close MS]
// Each sub-folder of DIR becomes a root "primary:<sub-folder>" named after it. Prints the bound
// port on a line of its own once listening, then serves until killed.
#include "app/platform/allocator.h"
#include "browse_peer.h"
#include "containment/containment.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <optional>

using zuvo::LocalIdentity;
using zuvo::test::BrowsePeer;

int main(int argc, char **argv) {
    zuvo::platform::tuneAllocator();
    zuvo::containment::require("browse_peer", "scripts/test.sh");
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString dir, address = QStringLiteral("127.0.0.1"), name = QStringLiteral("Test phone");
    quint16 port = 0;
    std::optional<std::chrono::milliseconds> idleClose;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // An option in last place has no value, matches none of the option branches and ends in
        // the final one, which leads to the usage text.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--port") && hasValue) {
            port = quint16(args[++i].toUInt());
        } else if (a == QLatin1String("--address") && hasValue) {
            address = args[++i];
        } else if (a == QLatin1String("--name") && hasValue) {
            name = args[++i];
        } else if (a == QLatin1String("--idle-close") && hasValue) {
            bool ok = false;
            const int ms = args[++i].toInt(&ok);
            if (!ok || ms <= 0) {
                // An empty dir doubles as the error mark. Leaving the loop at once matters, since
                // a later DIR argument would fill it again.
                dir.clear();
                break;
            }
            idleClose = std::chrono::milliseconds(ms);
        } else if (dir.isEmpty() && !a.startsWith(QLatin1String("--"))) {
            dir = a;
        } else {
            // Reached by unknown options and by a second folder argument.
            dir.clear();
            break;
        }
    }
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        std::fprintf(stderr, "usage: browse_peer DIR [--port N] [--address A] [--name DEVICE] [--idle-close MS]\n");
        return 2;
    }

    // Starts empty, so each run creates a new identity.
    QTemporaryDir home;
    BrowsePeer peer(LocalIdentity::loadOrCreate(home.filePath(QStringLiteral("identity.json")), name), name);
    // Files directly in DIR and hidden sub-folders are not served. Sorting by name fixes the order
    // of the roots.
    const auto subdirs = QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &sub : subdirs)
        peer.addRoot(QStringLiteral("primary:") + sub.fileName(), sub.fileName(), sub.absoluteFilePath());
    peer.setIdleClose(idleClose);
    if (!peer.listen(QHostAddress(address), port)) {
        std::fprintf(stderr, "browse_peer: cannot listen on %s:%u\n", qPrintable(address), unsigned(port));
        return 1;
    }
    std::printf("%u\n", unsigned(peer.port()));
    // Output to a pipe is buffered in full, so without the flush a script waiting for the port
    // would read nothing while the server runs.
    std::fflush(stdout);
    // Connections are accepted from this event loop; a client that connects after the port is
    // printed but before this point waits in the listen queue.
    return app.exec();
}
