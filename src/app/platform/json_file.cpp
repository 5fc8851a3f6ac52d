/*
 * Loads and stores a JSON array as one whole file, without reporting why a read or a write failed.
 */
#include "app/platform/json_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace zuvo::platform {

QJsonArray readJsonArrayFile(const QString &file, qint64 maxBytes) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly) || f.size() > maxBytes) return {};
    return QJsonDocument::fromJson(f.read(maxBytes)).array();
}

void writeJsonArrayFile(const QString &file, const QJsonArray &list) {
    QDir().mkpath(QFileInfo(file).path());
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QJsonDocument(list).toJson(QJsonDocument::Compact));
    // Only commit() puts the new content in place of the old; after a failed write it refuses.
    f.commit();
}

} // namespace zuvo::platform
