#pragma once

#include "app/services/receiver_service.h"
#include "app/services/routing_rules.h"
#include "app/services/transfer_service.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo {

// One "Phone without Zuvo?" session: Zuvo's built-in page served to any browser that has the
// session's address, http://HOST:PORT/TOKEN/#KEY. The token (128 random bits) is the only path
// served; the key (256 random bits) travels in the fragment, which browsers never send, and
// seals every name, size, text and byte between the page and Zuvo (see web_share_protocol.h).
// A new session has a new token and key.
//
// Uploads from the page become offers like a device's (incomingRequest, with a browser's name
// and no key, so never trusted nor accepted without a person); an accepted one is saved as any
// received batch and watched through incomingTransfer. Per session at most
// web::kMaxSessionUploadFiles files and web::kMaxSessionUploadBytes bytes are offered.
class WebShareSession : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 53318;
    static constexpr std::chrono::minutes kIdleLimit{30};

    struct Options {
        // Where the page is served; empty: the IPv4 addresses of the interfaces discovery uses.
        QList<QHostAddress> addresses;
        quint16 port = kPort;
        // This device's name, as the page shows it.
        QString deviceName;
        // Without a request for this long, the session stops by itself.
        std::chrono::milliseconds idleLimit = kIdleLimit;
        // Requests for paths other than the session's, per client address: a token bucket
        // refilled at this rate (per second) up to the burst; beyond it every request of that
        // address gets 429.
        double wrongPathRate = 20.0;
        double wrongPathBurst = 200.0;
        // An address at its bound of connections gets a new one by closing its connection that
        // has been silent this long.
        std::chrono::milliseconds closeSilentAfter = std::chrono::seconds(10);
        // Where accepted uploads are saved; empty: Downloads/Zuvo, as the receiver resolves it.
        QString receiveRoot;
        // Picks the kind's folder of an uploaded file sent without a folder.
        RoutingEngine routing;
        // An upload offer nobody here answers for this long is withdrawn.
        std::chrono::milliseconds answerLimit = std::chrono::minutes(2);
    };

    // A browser that used the page lately (see web_share_protocol.h).
    struct Visitor {
        QHostAddress address;
        // As the page names it ("Chrome 120 on Android"): peer text, at most 200 characters.
        QString browser;
    };

    explicit WebShareSession(Options options, QObject *parent = nullptr);
    // Stops serving.
    ~WebShareSession() override;

    // Begins serving; the reason in a sentence when it cannot ("Port 53318 is in use ...").
    std::optional<QString> start();
    // Stops serving and forgets the token, the key and the offered files; the port is closed
    // when this returns.
    void stop();
    bool isRunning() const;

    // The page's full address for each served address, the key in its fragment; the first is
    // the one to show as a QR code. Empty while not running.
    QStringList pageUrls() const;

    // Files offered to the browser, in the order they are listed there.
    const std::vector<OutboundFile> &offered() const;
    // Adds files after those offered, while running; one that cannot be read is left out. Each
    // is served only while it is still the file offered, up to its length then.
    void offer(std::vector<OutboundFile> files);
    void withdraw(size_t index);
    // A text shown on the page with Copy (at most web::kMaxUploadTextBytes of UTF-8, cut beyond);
    // empty: none. Forgotten at stop().
    void offerText(const QString &text);
    const QString &offeredText() const;

    // The browsers using the page now, at most four.
    std::vector<Visitor> visitors() const;
    // The address of a browser fetching offered files now (a chunk asked for within
    // kFetchQuiet); empty when none is.
    QString fetchingTo() const;
    static constexpr std::chrono::seconds kFetchQuiet{10};

signals:
    // Running state, offered files or visitors changed.
    void changed();
    // fetchingTo() changed.
    void fetchingChanged();
    // The session ended without stop(): idle for the limit, or the server failed.
    void ended(const QString &why);
    // A browser offers files or a text: it must be answered by someone; it is withdrawn when
    // nobody answers within Options.answerLimit, the browser cancels it, or the session stops.
    void incomingRequest(std::shared_ptr<zuvo::IncomingRequest> request);
    // One per accepted upload with files, before they arrive (a text alone has none).
    void incomingTransfer(std::shared_ptr<zuvo::IncomingTransfer> transfer);
    // Every chunk of an offered file went to one browser ("Browser on 10.231.9.20"); once per
    // whole download.
    void sentToBrowser(const QString &to, const QString &name, qint64 bytes);
    // The text of an accepted upload ("Browser on 10.231.9.20", peer text).
    void textReceived(const QString &from, const QString &text);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace zuvo
