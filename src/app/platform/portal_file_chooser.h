#pragma once

#include <qcoro/qcorotask.h>
#include <QStringList>

#include <optional>

namespace zuvo::platform {

enum class ChooserKind { files, folder };

// The chooser's title: "Send files" or "Send a folder".
QString chooserTitle(ChooserKind kind);

// Asks the desktop portal's file chooser for several files, or one folder, to send; parentWindow
// is the portal's window handle ("x11:…", or empty). Returns the local paths chosen (empty when
// cancelled), or nothing when no portal answers on the session bus or the portal fails. Never
// throws.
QCoro::Task<std::optional<QStringList>> askPortalToChoose(QString parentWindow, ChooserKind kind);

// The local paths of the file:// URIs a portal answers with; other URIs are left out.
QStringList localPathsOf(const QStringList &uris);

// Writes "[file_chooser] LINE" to the log.
void logChooser(const std::string &line);

} // namespace zuvo::platform
