/*
 * Turns the host's loosely typed lists of shares into typed batches and emits them as signals. Two
 * paths lead to publish(): start() asks the host once for waiting shares, and the channel handler
 * takes the ones pushed later. The handler goes in before the question is asked, so a share pushed
 * while the answer is pending still has a receiver. Both paths check _disposed, which makes
 * dispose() final. Malformed entries are skipped, except for a wrongly typed mime, which throws.
 */
#include "app/services/finder_share_intake.h"

#include "protocol/display_text.h"
#include "protocol/errors.h"

#include <QPointer>

#include <iostream>

namespace zuvo {

namespace {

bool isString(const QVariant &v) { return v.metaType().id() == QMetaType::QString; }
// A key absent from a map gives an invalid QVariant, so a missing value and an explicit null count
// as the same.
bool isNull(const QVariant &v) { return !v.isValid() || v.metaType().id() == QMetaType::Nullptr; }
bool isList(const QVariant &v) { return v.metaType().id() == QMetaType::QVariantList; }
bool isMap(const QVariant &v) { return v.metaType().id() == QMetaType::QVariantMap; }

const QString kPollPending = QStringLiteral("pollPending");
const QString kOnPendingShares = QStringLiteral("onPendingShares");
// Names shown in a left-out notice: at most this many, each cut to this length.
constexpr int kNoticeNames = 2;
constexpr qsizetype kNoticeNameCap = 60;

// Entries that are not maps or have no string name are dropped one by one; the rest keep their
// order. Anything but a list yields an empty vector.
std::vector<FinderLeftOutItem> leftOutOf(const QVariant &items) {
    std::vector<FinderLeftOutItem> out;
    if (!isList(items)) return out;
    for (const QVariant &entry : items.toList()) {
        if (!isMap(entry)) continue;
        const QVariant name = entry.toMap().value(QStringLiteral("name"));
        const QString kind = entry.toMap().value(QStringLiteral("kind")).toString();
        if (!isString(name)) continue;
        // An unknown or missing kind becomes other, so the item is still reported.
        out.push_back({name.toString(), kind == QLatin1String("folder")    ? FinderLeftOutItem::Kind::folder
                                        : kind == QLatin1String("missing") ? FinderLeftOutItem::Kind::missing
                                                                           : FinderLeftOutItem::Kind::other});
    }
    return out;
}

} // namespace

FinderShareIntake::FinderShareIntake() : _channel(kChannelName) {}

FinderShareIntake::~FinderShareIntake() { dispose(); }

QCoro::Task<void> FinderShareIntake::start() {
    if (_disposed) co_return;
    _installHandler();
    // The object may be destroyed while the host's answer is awaited. The guarded pointer tells,
    // and the channel is copied so that the call does not reach through this.
    QPointer<FinderShareIntake> self(this);
    const platform::MethodChannel channel = _channel;
    QVariant answer;
    // Named first: no temporaries inside a co_await (GCC 12).
    QString method = kPollPending;
    QVariant none;
    try {
        answer = co_await channel.invokeMethod(std::move(method), std::move(none));
    } catch (const std::exception &e) {
        std::cerr << "[finder_share] pollPending failed: " << e.what() << std::endl;
        co_return;
    }
    if (!self || self->_disposed) co_return;
    // A bad mime in the answer is logged here rather than thrown out of start(), unlike in
    // _onHostCall().
    try {
        self->publish(answer);
    } catch (const std::exception &e) {
        std::cerr << "[finder_share] pollPending failed: " << e.what() << std::endl;
    }
}

void FinderShareIntake::_installHandler() {
    // The lambda holds a bare this, so dispose(), which the destructor also calls, must clear it
    // before the object goes.
    _channel.setMethodCallHandler([this](const platform::MethodCall &call) { return _onHostCall(call); });
}

void FinderShareIntake::dispose() {
    if (_disposed) return;
    _disposed = true;
    _channel.setMethodCallHandler(nullptr);
}

QVariant FinderShareIntake::_onHostCall(const platform::MethodCall &call) {
    // A bad "mime" reaches the host as this call's error.
    if (call.method == kOnPendingShares) publish(call.arguments);
    return QVariant();
}

QString FinderShareIntake::leftOutNotice(const std::vector<FinderLeftOutItem> &items) {
    using Kind = FinderLeftOutItem::Kind;
    // The order here is the order of the sentences, whatever the order of the items.
    static const std::pair<Kind, const char *> reasons[] = {
        {Kind::folder, "Folders can't be sent yet"},
        {Kind::missing, "No longer there"},
        {Kind::other, "Only regular files can be sent"},
    };
    QStringList sentences;
    for (const auto &[kind, reason] : reasons) {
        QStringList names;
        for (const FinderLeftOutItem &item : items)
            if (item.kind == kind) names << cutText(item.name, kNoticeNameCap); // escaped where it is shown
        if (names.isEmpty()) continue;
        const qsizetype count = names.size();
        QString listed = names.first();
        // Three folders A, B and C give count 3, so the text lists "A, B and 1 more".
        if (count == 2) listed += QStringLiteral(" and ") + names[1];
        else if (count > kNoticeNames)
            listed += QStringLiteral(", ") + names[1] + QStringLiteral(" and %1 more").arg(count - kNoticeNames);
        sentences << QLatin1String(reason) + QStringLiteral(": ") + listed +
                         (count == 1 ? QStringLiteral(" was left out.") : QStringLiteral(" were left out."));
    }
    return sentences.join(QLatin1Char(' '));
}

// An element whose files value is not a list is skipped along with its leftOut items; an empty
// list still lets leftOut go out. A throw abandons the batch being built and those after it.
void FinderShareIntake::publish(const QVariant &payload) {
    if (_disposed || !isList(payload)) return;
    for (const QVariant &element : payload.toList()) {
        if (!isMap(element)) continue;
        const QVariant files = element.toMap().value(QStringLiteral("files"));
        if (!isList(files)) continue;
        std::vector<FinderLeftOutItem> leftOutItems = leftOutOf(element.toMap().value(QStringLiteral("leftOut")));
        std::vector<FinderSharedFile> batch;
        for (const QVariant &entry : files.toList()) {
            if (!isMap(entry)) continue;
            const QVariantMap file = entry.toMap();
            const QVariant path = file.value(QStringLiteral("path"));
            const QVariant name = file.value(QStringLiteral("name"));
            if (!isString(path) || !isString(name)) continue;
            const QVariant mime = file.value(QStringLiteral("mime"));
            if (!isNull(mime) && !isString(mime))
                throw FormatException(std::string("\"mime\" of a shared file is a ") + mime.metaType().name() +
                                      ", not a string");
            batch.push_back({path.toString(), name.toString(),
                             isNull(mime) ? std::nullopt : std::optional<QString>(mime.toString())});
        }
        if (!batch.empty()) emit incoming(std::move(batch));
        if (!leftOutItems.empty()) emit leftOut(std::move(leftOutItems));
    }
}

} // namespace zuvo
