#pragma once

#include "protocol/identity.h"

#include <QString>
#include <optional>

namespace zuvo {

// Owns the device identity and the data directory ("Zuvo" in the application support directory).
class IdentityService {
public:
    // Creates the data directory, then loads or creates identity.json in it.
    static IdentityService initialize(const QString &deviceName);
    // The same, under a given application support directory.
    static IdentityService initializeIn(const QString &applicationSupportDir, const QString &deviceName);

    const LocalIdentity &identity() const { return _identity; }
    const QString &dataDir() const { return _dataDir; }
    // The reason name cannot be this device's name (empty, longer than 63 UTF-8 bytes, control
    // characters); none when it can.
    static std::optional<QString> badNameReason(const QString &name);
    // Takes the name (trimmed) after checking it; the reason when refused or not saved.
    std::optional<QString> rename(const QString &name);

    // Where partial downloads live; only the path, not created here.
    QString partialDir() const { return _dataDir + QStringLiteral("/partials"); }

private:
    IdentityService(LocalIdentity identity, QString dataDir)
        : _identity(std::move(identity)), _dataDir(std::move(dataDir)) {}

    LocalIdentity _identity;
    QString _dataDir;
};

} // namespace zuvo
