/*
 * Builds, writes and removes the desktop entry that starts the program at login. Writing and
 * removing find the file through the same path function, so both must be given the same
 * configHome. Failures come back as text, and an empty optional means success.
 */
#include "app/platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zuvo::platform {

namespace {

// One argument of an Exec line: quoted when it holds anything but plain characters, then
// escaped again as a desktop entry string.
QString execArgument(const QString &arg) {
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@");
    bool quote = arg.isEmpty();
    for (QChar c : arg) quote = quote || !plain.contains(c);
    QString out;
    if (quote) {
        out = QStringLiteral("\"");
        for (QChar c : arg) {
            // Inside quotes these four need a backslash, which is doubled again below: a$b becomes
            // "a\$b" and then "a\\$b".
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += QLatin1Char('\\');
            out += c;
        }
        out += QLatin1Char('"');
    } else {
        out = arg;
    }
    // A single percent sign would start a field code in an Exec line.
    out.replace(QLatin1Char('%'), QStringLiteral("%%"));
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return out;
}

} // namespace

QString autostartEntryPath(const QString &configHome) {
    const QString home = configHome.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) : configHome;
    return home + QStringLiteral("/autostart/zuvo.desktop");
}

QString autostartEntry(const QString &program) {
    // One arg call fills both places, so a percent sequence in the program path is not taken for a
    // placeholder.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Zuvo\n"
                          "Comment=Receive files from nearby devices\n"
                          "Icon=zuvo\n"
                          "Exec=%1 %2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(execArgument(program), QLatin1String(kHiddenOption));
}

std::optional<QString> writeAutostartEntry(const QString &program, const QString &configHome) {
    const QString path = autostartEntryPath(configHome);
    if (!QDir().mkpath(QFileInfo(path).path())) return QStringLiteral("cannot create ") + QFileInfo(path).path();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    file.write(autostartEntry(program).toUtf8());
    // QSaveFile puts the new content in place only here, so an earlier entry survives a failed
    // write.
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

std::optional<QString> removeAutostartEntry(const QString &configHome) {
    QFile file(autostartEntryPath(configHome));
    // A file that is not there counts as removed.
    if (!file.exists() || file.remove()) return std::nullopt;
    return file.errorString();
}

} // namespace zuvo::platform
