/*
 * Brings the app up in a fixed order: cipher, stored name, identity, then the name saved on a
 * first start. The device name settled on the first start is reused later, so a changed host name
 * does not rename the device.
 */
#include "app/services/startup.h"

#include "app/services/sodium_aead_cipher.h"
#include "protocol/channel.h"

#include <iostream>

namespace zuvo {

std::string installCipher(const std::string &sodiumLibrary) {
    try {
        // load() throws before the assignment, so on failure the cipher already installed stays in
        // place.
        EncryptedChannel::cipher = std::make_shared<SodiumAeadCipher>(SodiumLibrary::load(sodiumLibrary));
    } catch (const std::exception &e) {
        std::cerr << "[startup] libsodium failed to initialise; using the built-in AEAD instead: " << e.what()
                  << std::endl;
    }
    return EncryptedChannel::cipher->name();
}

QString defaultDeviceName(platform::ComputerNameSource &source) {
    if (auto pretty = source.prettyName()) {
        const QString trimmed = pretty->trimmed();
        // A name of nothing but spaces counts as missing and falls through to the host name.
        if (!trimmed.isEmpty()) return trimmed;
    }
    const QString host = source.hostName().trimmed();
    if (!host.isEmpty()) return host;
    return QString::fromLatin1(platform::kFallbackDeviceName);
}

Startup startUp(platform::ComputerNameSource &names, SettingsService settings, const std::string &sodiumLibrary) {
    std::string cipherName = installCipher(sodiumLibrary);
    const std::optional<QString> stored = settings.deviceName();
    const QString startupName = stored ? *stored : defaultDeviceName(names);
    IdentityService identity = IdentityService::initialize(startupName);
    // Saves the name the identity holds, not the one proposed to it, so that the two agree on the
    // next start.
    if (!stored) settings.setDeviceName(identity.identity().deviceName());
    return Startup{settings, std::move(identity), std::move(cipherName)};
}

} // namespace zuvo
