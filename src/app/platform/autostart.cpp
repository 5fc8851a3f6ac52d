/*
 * Writes and removes the desktop entry that starts the program hidden at login.
 * writeAutostartEntry first lets autostartRefusal turn down paths an entry cannot carry, then
 * builds the text with autostartEntry and puts it in place in one step. Failures come back as
 * text, and no value means success.
 */
#include "app/platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zuvo::platform {

namespace {

// One argument of an Exec line, as the desktop entry format reads it: quoted when it holds
// anything but plain characters (", `, $ and \ escaped inside the quotes), % doubled, then
// escaped again as a string value (\ and tab). Line breaks are refused before this.
QString execArgument(const QString &arg) {
    static const QString plain =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@");
    bool quote = arg.isEmpty();
    for (QChar c : arg) quote = quote || !plain.contains(c);
    QString out;
    // A path /a$b is quoted and becomes "/a\$b" here, then "/a\\$b" once the backslash is doubled
    // below.
    if (quote) {
        out = QStringLiteral("\"");
        for (QChar c : arg) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += QLatin1Char('\\');
            out += c;
        }
        out += QLatin1Char('"');
    } else {
        out = arg;
    }
    out.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // Backslashes come before tabs: the other way round, the backslash of a fresh \t would be
    // doubled as well.
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('\t'), QStringLiteral("\\t"));
    return out;
}

} // namespace

QString autostartEntryPath(const QString &configHome) {
    const QString home =
        configHome.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) : configHome;
    return home + QStringLiteral("/autostart/zuvo.desktop");
}

std::optional<QString> autostartRefusal(const QString &program) {
    if (program.isEmpty()) return QStringLiteral("this program's path is not known");
    // A lone surrogate has no UTF-8 form, so the entry would name another path.
    if (!program.isValidUtf16()) return QStringLiteral("this program's path is not valid text");
    for (QChar c : program) {
        if (c == u'\n' || c == u'\r')
            return QStringLiteral("this program's path holds a line break, which a login entry cannot name");
        // A tab passes, since execArgument writes it as \t.
        if ((c < u' ' && c != u'\t') || c == QChar(0x7f))
            return QStringLiteral("this program's path holds a control character, which a login entry cannot name");
    }
    return std::nullopt;
}

QString autostartEntry(const QString &program) {
    // Both arguments go in with one arg call: a %2 within the path is then left alone instead of
    // taking the option.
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
    if (auto refused = autostartRefusal(program)) return refused;
    const QString path = autostartEntryPath(configHome);
    if (!QDir().mkpath(QFileInfo(path).path())) return QStringLiteral("cannot create ") + QFileInfo(path).path();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    // A failed write needs no check here, as QSaveFile remembers it and commit then fails, leaving
    // an earlier entry as it was.
    file.write(autostartEntry(program).toUtf8());
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

std::optional<QString> removeAutostartEntry(const QString &configHome) {
    QFile file(autostartEntryPath(configHome));
    // An entry that is not there counts as removed.
    if (!file.exists() || file.remove()) return std::nullopt;
    return file.errorString();
}

} // namespace zuvo::platform
