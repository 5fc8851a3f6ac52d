#pragma once

#include "protocol/identity.h"

#include <QString>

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
    // Where partial downloads live; only the path, not created here.
    QString partialDir() const { return _dataDir + QStringLiteral("/partials"); }

private:
    IdentityService(LocalIdentity identity, QString dataDir) : _identity(std::move(identity)), _dataDir(std::move(dataDir)) {}

    LocalIdentity _identity;
    QString _dataDir;
};

} // namespace zuvo
