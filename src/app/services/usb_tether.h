#pragma once

#include <QString>

namespace zuvo {

// Recognises addresses of a USB-tether link, where the phone's side hands out 192.168.42.0/24.
class UsbTether {
public:
    // True when host is the dotted text of an address in 192.168.42.0/24 (leading zeros allowed).
    static bool isTetherHost(const QString &host);
};

} // namespace zuvo
