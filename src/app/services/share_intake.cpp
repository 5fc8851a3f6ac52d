/*
 * Turns the share manifests a ShareHost hands over into typed lists of files and of items left
 * out, and emits them as signals. start connects to the host and then asks for what already waits.
 * Each delivery runs through take, which wraps the batches in one list for publish, where the
 * loosely typed variants are checked and converted. Once dispose has run, the _disposed flag stops
 * both start and publish.
 */
#include "app/services/share_intake.h"

#include "app/platform/share_host.h"

#include "app/text/display_text.h"
#include "protocol/errors.h"

#include <iostream>

namespace zuvo {

namespace {

// Compares the stored type exactly, so a number that QVariant could convert to a string does not
// pass.
bool isString(const QVariant &v) { return v.metaType().id() == QMetaType::QString; }
// A key absent from a map yields an invalid QVariant, so a missing value and an explicit null
// count alike.
bool isNull(const QVariant &v) { return !v.isValid() || v.metaType().id() == QMetaType::Nullptr; }
bool isList(const QVariant &v) { return v.metaType().id() == QMetaType::QVariantList; }
bool isMap(const QVariant &v) { return v.metaType().id() == QMetaType::QVariantMap; }

// Names shown in a left-out notice: at most this many, each cut to this length.
constexpr int kNoticeNames = 2;
constexpr qsizetype kNoticeNameCap = 60;

// Malformed entries are skipped, not thrown on, so a bad left-out list does not hold back the
// files of its batch. A kind that is absent or unknown becomes Kind::other.
std::vector<LeftOutItem> leftOutOf(const QVariant &items) {
    std::vector<LeftOutItem> out;
    if (!isList(items)) return out;
    for (const QVariant &entry : items.toList()) {
        if (!isMap(entry)) continue;
        const QVariant name = entry.toMap().value(QStringLiteral("name"));
        const QString kind = entry.toMap().value(QStringLiteral("kind")).toString();
        if (!isString(name)) continue;
        out.push_back({name.toString(), kind == platform::PendingShares::kLeftOutMissing ? LeftOutItem::Kind::missing
                                                                                         : LeftOutItem::Kind::other});
    }
    return out;
}

} // namespace

ShareIntake::ShareIntake() = default;

ShareIntake::~ShareIntake() { dispose(); }

void ShareIntake::start(platform::ShareHost &host) {
    if (_disposed) return;
    // Drops the connection of an earlier start, so that starting again does not take each share
    // twice.
    disconnect(_host);
    // Direct: the host removes each manifest once the signal has returned.
    _host = connect(&host, &platform::ShareHost::sharesWaiting, this, &ShareIntake::take, Qt::DirectConnection);
    // Must follow the connect, or the shares already waiting would be signalled with nobody
    // listening.
    host.deliverPending();
}

void ShareIntake::dispose() {
    if (_disposed) return;
    _disposed = true;
    disconnect(_host);
}

void ShareIntake::take(const std::vector<platform::PendingShares::Batch> &batches) {
    QVariantList payload;
    for (const platform::PendingShares::Batch &b : batches) payload.append(b.batch);
    // An exception must not escape from a slot into the host's emit. The batches after the failing
    // one are not published.
    try {
        publish(payload);
    } catch (const std::exception &e) {
        std::cerr << "[share_intake] a share was not taken: " << e.what() << std::endl;
    }
}

// Sentences follow the order of reasons, not that of items. Three missing items a, b and c give
// "No longer there: a, b and 1 more were left out."; no items give an empty string.
QString ShareIntake::leftOutNotice(const std::vector<LeftOutItem> &items) {
    using Kind = LeftOutItem::Kind;
    static const std::pair<Kind, const char *> reasons[] = {
        {Kind::missing, "No longer there"},
        {Kind::other, "Only regular files can be sent"},
    };
    QStringList sentences;
    for (const auto &[kind, reason] : reasons) {
        QStringList names;
        for (const LeftOutItem &item : items)
            if (item.kind == kind) names << cutText(item.name, kNoticeNameCap); // escaped where it is shown
        if (names.isEmpty()) continue;
        const qsizetype count = names.size();
        QString listed = names.first();
        if (count == 2)
            listed += QStringLiteral(" and ") + names[1];
        else if (count > kNoticeNames)
            listed += QStringLiteral(", ") + names[1] + QStringLiteral(" and %1 more").arg(count - kNoticeNames);
        sentences << QLatin1String(reason) + QStringLiteral(": ") + listed +
                         (count == 1 ? QStringLiteral(" was left out.") : QStringLiteral(" were left out."));
    }
    return sentences.join(QLatin1Char(' '));
}

void ShareIntake::publish(const QVariant &payload) {
    if (_disposed || !isList(payload)) return;
    for (const QVariant &element : payload.toList()) {
        if (!isMap(element)) continue;
        const QVariant files = element.toMap().value(QStringLiteral("files"));
        if (!isList(files)) continue;
        std::vector<LeftOutItem> leftOutItems = leftOutOf(element.toMap().value(QStringLiteral("leftOut")));
        std::vector<SharedFile> batch;
        for (const QVariant &entry : files.toList()) {
            if (!isMap(entry)) continue;
            const QVariantMap file = entry.toMap();
            const QVariant path = file.value(QStringLiteral("path"));
            const QVariant name = file.value(QStringLiteral("name"));
            if (!isString(path) || !isString(name)) continue;
            const QVariant mime = file.value(QStringLiteral("mime"));
            // An entry without a usable path or name has been skipped by now, so its mime cannot
            // throw. A throw also discards the files of this batch gathered so far, as they are
            // emitted only after the loop.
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
