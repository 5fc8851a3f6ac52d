#include "protocol/peer_names.h"

#include "protocol/errors.h"

namespace zuvo {

bool isPlainFileName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

void requirePlainFileName(const QString &name, const char *what) {
    if (isPlainFileName(name)) return;
    QString shown = name;
    shown.replace(QChar(u'\0'), QStringLiteral("\\0"));
    throw FormatException(std::string("refused ") + what + " that is not a plain file name: \"" + shown.toStdString() + "\"");
}

} // namespace zuvo
