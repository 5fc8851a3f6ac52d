/*
 * Sorts its own copy of the list with a stable sort, so devices with the same transport and the
 * same lower-cased name keep their incoming order.
 */
#include "app/screens/device_order.h"

#include <algorithm>

namespace zuvo {

QList<DiscoveredDevice> orderedDevices(QList<DiscoveredDevice> devices) {
    std::stable_sort(devices.begin(), devices.end(), [](const DiscoveredDevice &a, const DiscoveredDevice &b) {
        const int ta = a.transport == DeviceTransport::usb ? 0 : 1;
        const int tb = b.transport == DeviceTransport::usb ? 0 : 1;
        if (ta != tb) return ta < tb;
        return QString::compare(a.name.toLower(), b.name.toLower(), Qt::CaseSensitive) < 0;
    });
    return devices;
}

} // namespace zuvo
