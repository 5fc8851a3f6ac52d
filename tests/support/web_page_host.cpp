// Serves one browser-page session offering the given files, for the browser tests:
//   web_page_host [--receive-root DIR] [--answers accept,refuse,...] [--answer-after MS] [--text TEXT]
//                 ADDRESS PORT DEVICE [FILE...]
// Prints the page's address (with its key) on a line of its own once serving, then serves until
// killed. With --answers, offers from the page are answered in that order without a person (the
// last answer repeats; each MS milliseconds after it came), and what arrives is printed on lines
// of their own:
//   offer FILES from SENDER / accepted / refused     an offer and its answer
//   gone before its answer                            an offer withdrawn before it was answered
//   saved PATH ... / ended OUTCOME                    an accepted offer's files, then its end
//   text from SENDER: JSON                            a text, as a JSON string
//   sent NAME to SENDER                               an offered file a browser downloaded whole
// --text offers TEXT to the page.
// Only this test program answers a browser's offer by itself; the app always asks.
#include "app/platform/allocator.h"
#include "app/services/receiver_service.h"
#include "app/services/send_listing.h"
#include "app/services/web_share_session.h"
#include "containment/containment.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>
#include <memory>

using zuvo::IncomingRequest;
using zuvo::IncomingTransfer;
using zuvo::OutboundFile;
using zuvo::WebShareSession;

namespace {

void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr, "usage: web_page_host [--receive-root DIR] [--answers accept,refuse,...] [--answer-after MS] [--text TEXT] "
                         "ADDRESS PORT DEVICE [FILE...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    zuvo::platform::tuneAllocator();
    zuvo::containment::require("web_page_host", "scripts/test.sh");
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString receiveRoot;
    QStringList answers;
    int answerAfter = 0;
    QString text;
    while (!args.isEmpty() && args[0].startsWith(QLatin1String("--"))) {
        if (args.size() < 2) return usage();
        if (args[0] == QLatin1String("--receive-root")) {
            receiveRoot = QFileInfo(args[1]).absoluteFilePath();
        } else if (args[0] == QLatin1String("--answers")) {
            answers = args[1].split(u',');
            for (const QString &answer : answers)
                if (answer != QLatin1String("accept") && answer != QLatin1String("refuse")) return usage();
        } else if (args[0] == QLatin1String("--text")) {
            text = args[1];
        } else if (args[0] == QLatin1String("--answer-after")) {
            bool ok = false;
            answerAfter = args[1].toInt(&ok);
            if (!ok || answerAfter < 0) return usage();
        } else {
            return usage();
        }
        args = args.mid(2);
    }
    bool portOk = false;
    const uint port = args.size() >= 3 ? args[1].toUInt(&portOk) : 0;
    const QHostAddress address(args.value(0));
    if (args.size() < 3 || address.isNull() || !portOk || port > 65535) return usage();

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
    options.receiveRoot = receiveRoot;
    WebShareSession session(options);
    if (const auto why = session.start()) {
        std::fprintf(stderr, "web_page_host: %s\n", qPrintable(*why));
        return 1;
    }
    session.offer(std::move(files));
    session.offerText(text);
    QObject::connect(&session, &WebShareSession::sentToBrowser, &app,
                     [](const QString &to, const QString &name, qint64) { say(QStringLiteral("sent %1 to %2").arg(name, to)); });
    QObject::connect(&session, &WebShareSession::ended, &app, [](const QString &why) {
        std::fprintf(stderr, "web_page_host: session ended: %s\n", qPrintable(why));
        QCoreApplication::exit(1);
    });

    int offers = 0;
    QObject::connect(&session, &WebShareSession::incomingRequest, &app,
                     [&](const std::shared_ptr<IncomingRequest> &request) {
                         say(QStringLiteral("offer %1 from %2").arg(request->fileCount()).arg(request->manifest().senderName().value_or(QString())));
                         if (answers.isEmpty()) return; // waits, as for a person who does not answer
                         const QString answer = answers.value(std::min<qsizetype>(offers++, answers.size() - 1));
                         QTimer::singleShot(answerAfter, &app, [request, answer] {
                             if (request->isAnswered()) return say(QStringLiteral("gone before its answer"));
                             const bool accept = answer == QLatin1String("accept");
                             say(accept ? QStringLiteral("accepted") : QStringLiteral("refused"));
                             accept ? request->accept() : request->reject();
                         });
                     });
    QObject::connect(&session, &WebShareSession::incomingTransfer, &app,
                     [](const std::shared_ptr<IncomingTransfer> &transfer) {
                         // Held by the connection until it ends.
                         auto held = std::make_shared<QMetaObject::Connection>();
                         *held = QObject::connect(transfer.get(), &IncomingTransfer::changed, transfer.get(),
                                                  [transfer, held] {
                                                      if (!transfer->done()) return;
                                                      for (const QString &path : transfer->savedPaths())
                                                          say(QStringLiteral("saved ") + path);
                                                      say(QStringLiteral("ended ") +
                                                          QString::fromUtf8(zuvo::outcomeName(*transfer->outcome())));
                                                      QObject::disconnect(*held);
                                                  });
                     });
    QObject::connect(&session, &WebShareSession::textReceived, &app, [](const QString &from, const QString &text) {
        const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        say(QStringLiteral("text from %1: %2").arg(from, QString::fromUtf8(json.mid(1, json.size() - 2))));
    });

    say(session.pageUrls().value(0));
    return app.exec();
}
