#pragma once

#include "app/platform/computer_name.h"
#include "app/services/identity_service.h"
#include "app/services/settings_service.h"

#include <QString>
#include <string>

namespace zuvo {

inline constexpr const char *kSodiumLibrary = "libsodium.so.23";

// Makes libsodium the process-wide cipher when it loads; otherwise prints one line and keeps
// the built-in cipher. Returns the name of the cipher in use.
std::string installCipher(const std::string &sodiumLibrary = kSodiumLibrary);

// The pretty computer name, else the host name, else a fixed word. Never empty.
QString defaultDeviceName(platform::ComputerNameSource &source);

struct Startup {
    SettingsService settings;
    IdentityService identity;
    std::string cipherName;
};

// Cipher, preferences, device name, identity, and the stored name on first start.
// Throws when the preferences or identity.json cannot be used.
Startup startUp(platform::ComputerNameSource &names, SettingsService settings,
                const std::string &sodiumLibrary = kSodiumLibrary);

} // namespace zuvo
