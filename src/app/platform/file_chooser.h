#pragma once

#include <qcoro/qcorotask.h>
#include <QStringList>

class QWidget;

namespace zuvo::platform {

enum class ChooserKind { files, folder };

// Asks for several files, or one folder, to send: through the desktop portal's file chooser where
// one answers on the session bus, else (or when the portal fails) Qt's own dialog. Returns local
// paths; empty when cancelled or when parent has gone. Never throws.
QCoro::Task<QStringList> chooseToSend(QWidget *parent, ChooserKind kind);

// The local paths of the file:// URIs a portal answers with; other URIs are left out.
QStringList localPathsOf(const QStringList &uris);

} // namespace zuvo::platform
