#pragma once

#include "app/services/identity_service.h"

#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace zuvo::cli {

// Loads (or creates) the device identity on first use, so that --help needs none.
using IdentityLoader = std::function<const IdentityService &()>;

// Each takes the command's own arguments (the command name first) and yields the exit code.
QCoro::Task<int> sendCommand(IdentityLoader identity, QStringList args);
QCoro::Task<int> receiveCommand(IdentityLoader identity, QStringList args);
QCoro::Task<int> devicesCommand(IdentityLoader identity, QStringList args);
QCoro::Task<int> scanCommand(IdentityLoader identity, QStringList args);
QCoro::Task<int> browseCommand(IdentityLoader identity, QStringList args);
QCoro::Task<int> idCommand(IdentityLoader identity, QStringList args);

} // namespace zuvo::cli
