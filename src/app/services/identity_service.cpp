#include "app/services/identity_service.h"

#include "app/platform/app_directories.h"

#include <QDir>
#include <stdexcept>

namespace zuvo {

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
