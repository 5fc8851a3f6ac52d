#include "app/services/finder_share_intake.h"

#include "protocol/errors.h"

#include <QPointer>

#include <iostream>

namespace zuvo {

namespace {

bool isString(const QVariant &v) { return v.metaType().id() == QMetaType::QString; }
bool isNull(const QVariant &v) { return !v.isValid() || v.metaType().id() == QMetaType::Nullptr; }
bool isList(const QVariant &v) { return v.metaType().id() == QMetaType::QVariantList; }
bool isMap(const QVariant &v) { return v.metaType().id() == QMetaType::QVariantMap; }

const QString kPollPending = QStringLiteral("pollPending");
const QString kOnPendingShares = QStringLiteral("onPendingShares");

} // namespace

FinderShareIntake::FinderShareIntake() : _channel(kChannelName) {}

FinderShareIntake::~FinderShareIntake() { dispose(); }

QCoro::Task<void> FinderShareIntake::start() {
    if (_disposed) co_return;
    _installHandler();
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
    try {
        self->_emit(answer);
    } catch (const std::exception &e) {
        std::cerr << "[finder_share] pollPending failed: " << e.what() << std::endl;
    }
}

void FinderShareIntake::_installHandler() {
    _channel.setMethodCallHandler([this](const platform::MethodCall &call) { return _onHostCall(call); });
}

void FinderShareIntake::dispose() {
    if (_disposed) return;
    _disposed = true;
    _channel.setMethodCallHandler(nullptr);
}

QVariant FinderShareIntake::_onHostCall(const platform::MethodCall &call) {
    // A bad "mime" reaches the host as this call's error.
    if (call.method == kOnPendingShares) _emit(call.arguments);
    return QVariant();
}

void FinderShareIntake::_emit(const QVariant &payload) {
    if (_disposed || !isList(payload)) return;
    for (const QVariant &element : payload.toList()) {
        if (!isMap(element)) continue;
        const QVariant files = element.toMap().value(QStringLiteral("files"));
        if (!isList(files)) continue;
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
    }
}

} // namespace zuvo
