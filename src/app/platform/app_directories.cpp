/*
 * Builds two per-user paths from Qt's standard locations and creates neither directory.
 */
#include "app/platform/app_directories.h"

#include <QDir>
#include <QStandardPaths>

namespace zuvo::platform {

QString applicationSupportDir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Zuvo");
}

QString downloadsDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // An empty answer from Qt falls back to Downloads under the home directory.
    return dir.isEmpty() ? QDir::homePath() + QStringLiteral("/Downloads") : dir;
}

} // namespace zuvo::platform
