#pragma once

#include "app/platform/portal_file_chooser.h"

#include <qcoro/qcorotask.h>
#include <QStringList>

class QWidget;

namespace zuvo {

// Asks for several files, or one folder, to send: through the desktop portal's file chooser where
// one answers on the session bus, else (or when the portal fails) Qt's own dialog. Returns local
// paths; empty when cancelled or when parent has gone. Never throws.
QCoro::Task<QStringList> chooseToSend(QWidget *parent, platform::ChooserKind kind);

} // namespace zuvo
