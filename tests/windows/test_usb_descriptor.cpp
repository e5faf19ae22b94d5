// How a system's USB transport picks the instrument's devices out of the
// system's list: the endpoint layout read from a raw configuration
// descriptor, and the bus order read from a location path. Run on Linux and,
// cross-built, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "UsbDriver.h"

namespace {

using ferrox::platform::UsbBusOrderKey;
using ferrox::platform::UsbConfigHasInstrumentEndpoints;

struct TEp {
    uint8_t address;
    uint8_t attributes;  // 2: bulk, 3: interrupt
};
struct TItf {
    uint8_t number;
    uint8_t alt;
    std::vector<TEp> eps;
    bool classDescriptor = false;  // a class-specific descriptor before the endpoints
};

// A configuration descriptor as a device sends it.
std::vector<uint8_t> Config(const std::vector<TItf> &itfs) {
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (const TItf &i : itfs) {
        d.insert(d.end(),
                 {9, 4, i.number, i.alt, static_cast<uint8_t>(i.eps.size()), 0xFF, 0, 0, 0});
        if (i.classDescriptor) d.insert(d.end(), {5, 0x24, 0, 0x10, 0x01});
        for (const TEp &e : i.eps) d.insert(d.end(), {7, 5, e.address, e.attributes, 64, 0, 0});
    }
    d[2] = static_cast<uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

const std::vector<TEp> kInstrument = {{0x82, 2}, {0x01, 2}, {0x85, 2}, {0x04, 2}};

TEST(UsbDescriptor, EndpointLayoutOfTheFirstInterfaceSetting) {
    struct TCase {
        const char *name;
        std::vector<TItf> itfs;
        bool expected;
    };
    const TCase cases[] = {
        {"the instrument", {{0, 0, kInstrument}}, true},
        {"endpoints in another order, with a class descriptor and an extra endpoint",
         {{0, 0, {{0x04, 2}, {0x81, 3}, {0x85, 2}, {0x01, 2}, {0x82, 2}}, true}},
         true},
        {"a second interface besides", {{0, 0, kInstrument}, {1, 0, {{0x83, 2}}}}, true},
        {"link 2's OUT endpoint missing", {{0, 0, {{0x82, 2}, {0x01, 2}, {0x85, 2}}}}, false},
        {"link 2's IN endpoint an interrupt one",
         {{0, 0, {{0x82, 2}, {0x01, 2}, {0x85, 3}, {0x04, 2}}}},
         false},
        {"IN and OUT swapped", {{0, 0, {{0x02, 2}, {0x81, 2}, {0x05, 2}, {0x84, 2}}}}, false},
        {"on interface 1", {{1, 0, kInstrument}}, false},
        {"on alternate setting 1 only", {{0, 0, {}}, {0, 1, kInstrument}}, false},
        {"split over two settings",
         {{0, 0, {{0x82, 2}, {0x01, 2}}}, {0, 1, {{0x85, 2}, {0x04, 2}}}},
         false},
        {"no interface", {}, false},
    };
    for (const TCase &c : cases) {
        const std::vector<uint8_t> d = Config(c.itfs);
        EXPECT_EQ(UsbConfigHasInstrumentEndpoints(d.data(), d.size()), c.expected) << c.name;
    }
}

TEST(UsbDescriptor, MalformedDescriptorsAreRefused) {
    const std::vector<uint8_t> good = Config({{0, 0, kInstrument}});
    ASSERT_TRUE(UsbConfigHasInstrumentEndpoints(good.data(), good.size()));
    struct TCase {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t len;  // bytes handed over
    };
    std::vector<TCase> cases;
    cases.push_back({"truncated: wTotalLength beyond what was read", good, good.size() - 1});
    {
        std::vector<uint8_t> d = good;
        d[1] = 1;  // a device descriptor's type
        cases.push_back({"not a configuration descriptor", d, d.size()});
    }
    {
        std::vector<uint8_t> d = good;
        d[9] = 0;  // an interface descriptor of length 0 would never end
        cases.push_back({"a descriptor of length 0", d, d.size()});
    }
    {
        std::vector<uint8_t> d = good;
        d[d.size() - 7] = 9;  // the last endpoint runs past the end
        cases.push_back({"a descriptor running past wTotalLength", d, d.size()});
    }
    {
        // The last endpoint lies beyond wTotalLength: it belongs to nothing.
        std::vector<uint8_t> d = good;
        const size_t total = d.size() - 7;
        d[2] = static_cast<uint8_t>(total);
        cases.push_back({"an endpoint after wTotalLength", d, d.size()});
    }
    cases.push_back({"shorter than the header", {9, 2, 9, 0}, 4});
    cases.push_back({"the header alone", {9, 2, 9, 0, 0, 1, 0, 0x80, 50}, 9});
    for (const TCase &c : cases)
        EXPECT_FALSE(UsbConfigHasInstrumentEndpoints(c.bytes.data(), c.len)) << c.name;
    EXPECT_FALSE(UsbConfigHasInstrumentEndpoints(nullptr, 0));
}

TEST(UsbDescriptor, BusOrderIsControllerThenPortNumbers) {
    // In bus order: the controller's path as text, then each port from the
    // root as a number, a hub before the devices behind it.
    const std::vector<std::string> ordered = {
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(12)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(9)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(10)",
        "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(100)",
        "PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)",
    };
    std::vector<std::string> shuffled = {ordered[6], ordered[3], ordered[7], ordered[0],
                                         ordered[5], ordered[2], ordered[4], ordered[1]};
    std::sort(shuffled.begin(), shuffled.end(), [](const std::string &a, const std::string &b) {
        return UsbBusOrderKey(a) < UsbBusOrderKey(b);
    });
    EXPECT_EQ(shuffled, ordered);
    // Leading zeros do not make another port; the controller's name is kept.
    EXPECT_EQ(UsbBusOrderKey("PCIROOT(0)#USBROOT(0)#USB(007)"),
              UsbBusOrderKey("PCIROOT(0)#USBROOT(0)#USB(7)"));
    EXPECT_NE(UsbBusOrderKey("PCIROOT(0)#USBROOT(0)#USB(7)"),
              UsbBusOrderKey("PCIROOT(0)#USBROOT(1)#USB(7)"));
}

}  // namespace
