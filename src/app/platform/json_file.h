#pragma once

#include <QJsonArray>
#include <QString>

namespace zuvo::platform {

// The JSON array held in file; empty when it is missing, larger than maxBytes or no array.
QJsonArray readJsonArrayFile(const QString &file, qint64 maxBytes);
// Writes list to file whole, in one step (its folder made if need be); a failure leaves the
// file as it was.
void writeJsonArrayFile(const QString &file, const QJsonArray &list);

} // namespace zuvo::platform
