#include "app/services/settings_service.h"

namespace zuvo {

SettingsService SettingsService::initialize() {
    static QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Zuvo"), QStringLiteral("Zuvo"));
    return SettingsService(&store);
}

std::optional<QString> SettingsService::deviceName() const {
    const QVariant v = _store->value(kDeviceNameKey);
    if (!v.isValid() || v.isNull()) return std::nullopt;
    return v.toString();
}

void SettingsService::setDeviceName(const QString &name) {
    _store->setValue(kDeviceNameKey, name);
    _store->sync();
}

bool SettingsService::onboardingSeen() const { return _store->value(kOnboardingSeenKey, false).toBool(); }

void SettingsService::setOnboardingSeen() {
    _store->setValue(kOnboardingSeenKey, true);
    _store->sync();
}

} // namespace zuvo
