// Serves one browser-page session offering the given files, for the browser tests:
//   web_page_host ADDRESS PORT DEVICE FILE...
// Prints the page's address (with its key) on a line of its own once serving, then serves until
// killed.
#include "app/platform/allocator.h"
#include "app/services/send_listing.h"
#include "app/services/web_share_session.h"
#include "containment/containment.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>

#include <cstdio>

using zuvo::OutboundFile;
using zuvo::WebShareSession;

int main(int argc, char **argv) {
    zuvo::platform::tuneAllocator();
    zuvo::containment::require("web_page_host", "scripts/test.sh");
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    bool portOk = false;
    const uint port = args.size() >= 4 ? args[1].toUInt(&portOk) : 0;
    const QHostAddress address(args.value(0));
    if (args.size() < 4 || address.isNull() || !portOk || port > 65535) {
        std::fprintf(stderr, "usage: web_page_host ADDRESS PORT DEVICE FILE...\n");
        return 2;
    }

    std::vector<OutboundFile> files;
    for (const QString &path : args.mid(3)) {
        const QFileInfo info(path);
        if (!info.isFile()) {
            std::fprintf(stderr, "web_page_host: not a file: %s\n", qPrintable(path));
            return 2;
        }
        files.push_back(OutboundFile{info.absoluteFilePath(), info.fileName(), zuvo::outgoingMimeType(info.fileName())});
    }

    WebShareSession::Options options;
    options.addresses = {address};
    options.port = quint16(port);
    options.deviceName = args[2];
    WebShareSession session(options);
    if (const auto why = session.start()) {
        std::fprintf(stderr, "web_page_host: %s\n", qPrintable(*why));
        return 1;
    }
    session.offer(std::move(files));
    QObject::connect(&session, &WebShareSession::ended, &app, [](const QString &why) {
        std::fprintf(stderr, "web_page_host: session ended: %s\n", qPrintable(why));
        QCoreApplication::exit(1);
    });
    std::printf("%s\n", qPrintable(session.pageUrls().value(0)));
    std::fflush(stdout);
    return app.exec();
}
