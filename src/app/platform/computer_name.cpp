/*
 * Reads the computer's names from the system. The pretty name comes from a child process first and
 * from a file when that gives nothing, and the calling thread waits up to about five and a half
 * seconds for the process.
 */
#include "app/platform/computer_name.h"

#include <QFile>
#include <QProcess>
#include <QSysInfo>

namespace zuvo::platform {

SystemComputerName::SystemComputerName(QString machineInfoFile) : _machineInfoFile(std::move(machineInfoFile)) {}

std::optional<QString> SystemComputerName::prettyName() {
    QProcess process;
    process.start(QStringLiteral("hostnamectl"), {QStringLiteral("--pretty")}, QIODevice::ReadOnly);
    if (process.waitForStarted(2000) && process.waitForFinished(3000) && process.exitStatus() == QProcess::NormalExit) {
        const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        if (!out.isEmpty()) return out;
    } else {
        // Reached when the process did not start, ran too long or crashed; it must not still be
        // running when the QProcess is destroyed.
        process.kill();
        process.waitForFinished(500);
    }
    QFile info(_machineInfoFile);
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &raw : info.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
            QByteArray value = line.mid(int(sizeof("PRETTY_HOSTNAME=") - 1));
            // Strips one matching pair of quotes; the size check keeps a lone quote from counting
            // as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            return QString::fromUtf8(value);
        }
    }
    return std::nullopt;
}

QString SystemComputerName::hostName() { return QSysInfo::machineHostName(); }

} // namespace zuvo::platform
