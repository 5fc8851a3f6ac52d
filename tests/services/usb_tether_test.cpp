#include "app/services/usb_tether.h"

#include <gtest/gtest.h>

using namespace zuvo;

TEST(UsbTether, IsTetherHost) {
    const struct {
        const char *host;
        bool tether;
    } cases[] = {
        {"192.168.42.129", true},   {"192.168.42.1", true},    {"192.168.42.0", true},    {"192.168.42.255", true},
        {"192.168.042.7", true}, // leading zeros read as the same number
        {"0192.00168.42.07", true}, {"192.168.43.1", false},   {"192.168.4.2", false},    {"192.168.420.1", false},
        {"10.0.0.1", false},        {"phone.local", false},    {"192.168.42.", false}, // four parts, but no host number
        {"192.168.42", false},      {"192.168.42.1.5", false}, {"192.168.42.x", false},   {"192.168.42.256", false},
        {"+192.168.42.1", false},   {" 192.168.42.1", false},  {"192.168.0x2a.1", false}, {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UsbTether::isTetherHost(QString::fromUtf8(c.host)), c.tether) << c.host;
    }
}
