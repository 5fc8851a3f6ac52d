#pragma once

#include "app/services/discovered_device.h"

#include <QList>

namespace zuvo {

// USB devices first, then Wi-Fi; within one transport by lower-cased name, code unit by code unit.
QList<DiscoveredDevice> orderedDevices(QList<DiscoveredDevice> devices);

} // namespace zuvo
