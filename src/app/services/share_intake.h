#pragma once

#include "app/platform/pending_shares.h"
#include "app/services/send_listing.h"
#include "app/services/transfer_service.h"

#include <QObject>

#include <optional>
#include <vector>

namespace zuvo {

namespace platform {
class ShareHost;
}

// One file shared from the file manager.
struct SharedFile {
    QString path;
    QString name;
    // As the share gave it. What is sent is typed by its name, as a file chosen any other way.
    std::optional<QString> mime;

    OutboundFile toOutbound() const { return OutboundFile{path, name, outgoingMimeType(name)}; }
    bool operator==(const SharedFile &) const = default;
};

// An item of a share that cannot be sent, and why.
struct LeftOutItem {
    enum class Kind { missing, other };
    QString name;
    Kind kind = Kind::other;
    bool operator==(const LeftOutItem &) const = default;
};

// The application's end of the share host: takes the shares already waiting and those it
// delivers later, and publishes every valid batch on `incoming`.
class ShareIntake : public QObject {
    Q_OBJECT
public:
    ShareIntake();
    ~ShareIntake() override;

    // Takes the host's sharesWaiting, then has it deliver what waits already.
    void start(platform::ShareHost &host);
    // Lets go of the host; nothing is taken or published afterwards.
    void dispose();

    // One short sentence per kind for the window: "No longer there: a.txt was left out."
    // Names are shown through displayText, cut.
    static QString leftOutNotice(const std::vector<LeftOutItem> &items);

    // Publishes each valid batch of a payload, one event per batch. Throws FormatException at a
    // "mime" that is neither a string nor null; batches published before it stay published.
    void publish(const QVariant &payload);
    // Publishes the host's batches; a batch it cannot read is logged, those before it stay published.
    void take(const std::vector<platform::PendingShares::Batch> &batches);

signals:
    // A non-empty batch; listeners connect with Qt::QueuedConnection.
    void incoming(std::vector<zuvo::SharedFile> files);
    // What a batch named but cannot send, after its `incoming` if it had files.
    void leftOut(std::vector<zuvo::LeftOutItem> items);

private:
    QMetaObject::Connection _host;
    bool _disposed = false;
};

} // namespace zuvo
