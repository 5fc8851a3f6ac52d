#pragma once

#include "app/platform/method_channel.h"
#include "app/services/transfer_service.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace zuvo {

// One file shared from the file manager.
struct FinderSharedFile {
    QString path;
    QString name;
    std::optional<QString> mime;

    OutboundFile toOutbound() const { return OutboundFile{path, name, mime}; }
    bool operator==(const FinderSharedFile &) const = default;
};

// An item of a share that cannot be sent, and why.
struct FinderLeftOutItem {
    enum class Kind { folder, missing, other };
    QString name;
    Kind kind = Kind::other;
    bool operator==(const FinderLeftOutItem &) const = default;
};

// The application's end of the share channel: asks the host once for shares already waiting,
// takes the shares it pushes later, and publishes every valid batch on `incoming`.
class FinderShareIntake : public QObject {
    Q_OBJECT
public:
    static inline const QString kChannelName = QStringLiteral("com.orun.zuvo/finder_share");

    FinderShareIntake();
    ~FinderShareIntake() override;

    // Installs the handler for the host's calls, then publishes the answer to "pollPending".
    QCoro::Task<void> start();
    // Removes the handler; nothing is published afterwards.
    void dispose();

    // One short sentence per kind for the window: "Folders can't be sent yet: Photos was left
    // out." Names are shown through displayText, cut.
    static QString leftOutNotice(const std::vector<FinderLeftOutItem> &items);

    // Publishes each valid batch of a payload, one event per batch. Throws FormatException at a
    // "mime" that is neither a string nor null; batches published before it stay published.
    void publish(const QVariant &payload);

signals:
    // A non-empty batch; listeners connect with Qt::QueuedConnection.
    void incoming(std::vector<zuvo::FinderSharedFile> files);
    // What a batch named but cannot send, after its `incoming` if it had files.
    void leftOut(std::vector<zuvo::FinderLeftOutItem> items);

private:
    void _installHandler();
    QVariant _onHostCall(const platform::MethodCall &call);

    platform::MethodChannel _channel;
    bool _disposed = false;
};

} // namespace zuvo
