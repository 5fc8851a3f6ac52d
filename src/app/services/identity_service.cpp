/*
 * Checks device names and opens the identity kept in the data directory. initialize() supplies the
 * platform's directory to initializeIn(), which creates the folder before the identity is loaded
 * from it; rename() passes a name on only after badNameReason() finds nothing against it.
 */
#include "app/services/identity_service.h"

#include "app/platform/app_directories.h"

#include <QDir>
#include <stdexcept>

namespace zuvo {

// Emptiness and length are judged on the trimmed name, but characters on the name as given, so a
// trailing newline is refused. Length counts UTF-8 bytes: 32 two-byte letters make 64 and are too
// long.
std::optional<QString> IdentityService::badNameReason(const QString &name) {
    if (name.trimmed().isEmpty()) return QStringLiteral("a name is needed");
    // One DNS-SD label.
    if (name.trimmed().toUtf8().size() > 63) return QStringLiteral("longer than 63 bytes");
    for (QChar c : name)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return QStringLiteral("it holds a control character");
    return std::nullopt;
}

std::optional<QString> IdentityService::rename(const QString &name) {
    if (auto reason = badNameReason(name)) return reason;
    try {
        _identity.rename(name.trimmed());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

IdentityService IdentityService::initialize(const QString &deviceName) {
    return initializeIn(platform::applicationSupportDir(), deviceName);
}

IdentityService IdentityService::initializeIn(const QString &applicationSupportDir, const QString &deviceName) {
    const QString dataDir = applicationSupportDir + QStringLiteral("/Zuvo");
    if (!QDir().mkpath(dataDir)) throw std::runtime_error("cannot create " + dataDir.toStdString());
    LocalIdentity identity = LocalIdentity::loadOrCreate(dataDir + QStringLiteral("/identity.json"), deviceName);
    return IdentityService(std::move(identity), dataDir);
}

} // namespace zuvo
