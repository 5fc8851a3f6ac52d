#pragma once

#include "app/services/discovered_device.h"
#include "protocol/identity.h"

#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace zuvo::cli {

// "A.B.C.D" or "A.B.C.D:PORT": a device reached by address, with no discovery.
std::optional<DiscoveredDevice> deviceAtAddress(const QString &target);

// A device named by fingerprint or by name, as discovery lists it within the time limit.
QCoro::Task<std::optional<DiscoveredDevice>> findDevice(const LocalIdentity &identity, QString target,
                                                        std::chrono::milliseconds limit);

} // namespace zuvo::cli
