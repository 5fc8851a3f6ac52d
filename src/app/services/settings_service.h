#pragma once

#include <QSettings>
#include <QString>
#include <optional>

namespace zuvo {

// The two preferences of the app, over QSettings.
class SettingsService {
public:
    static constexpr const char *kDeviceNameKey = "device_name";
    static constexpr const char *kOnboardingSeenKey = "onboarding_seen_v1";

    // Opens the user's preferences store; one store per process.
    static SettingsService initialize();
    explicit SettingsService(QSettings *store) : _store(store) {}

    std::optional<QString> deviceName() const;
    void setDeviceName(const QString &name);
    bool onboardingSeen() const;
    void setOnboardingSeen();

private:
    QSettings *_store;
};

} // namespace zuvo
