// The library's USB code above the pipes, under Wine: an in-process
// transport carries each pipe pair to a TCP link port of the native
// emulator (usb_tcp_transport.h), and the exports connect through it as to
// an instrument on USB. What the instrument says of itself must equal what
// it says over Ethernet.
//
// Usage: win_usb_tcp ADDRESS (an emulated instrument's IPv4 address).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "usb_tcp_transport.h"

namespace {

// Counts failed checks across all cases; main's exit status is 1 when any check failed, else 0.
int failures = 0;

// Reports failures through a `what` variable that it finds in the enclosing scope, so it can only
// be used where a `what` string is declared; main points `what` at the current case's name, so
// each failure says which case it came from.
#define CHECK(cond)                                                                         \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, what, \
                         #cond);                                                            \
            ++failures;                                                                     \
        }                                                                                   \
    } while (0)

using ferrox::testing::TTcpUsbDeviceConf;
using ferrox::testing::TTcpUsbTransport;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win_usb_tcp ADDRESS\n");
        return 2;
    }
    const std::string address = argv[1];
    // Changed before each group of checks so that CHECK names the case under test.
    const char *what = "over Ethernet";

    // What the instrument says over Ethernet.
    TDeviceInfos tcp{};
    // The reference: the identity the emulated instrument reports over TCP, which every USB case
    // that connects must repeat.
    Integer id = -1;
    CHECK(OV_Connect(address.c_str(), 5, &id, &tcp) == ERR_NOERROR);
    CHECK(OV_Disconnect(id) == ERR_NOERROR);

    struct TCase {
        const char *name;
        std::vector<TTcpUsbDeviceConf> devices;
        const char *usb;
        Integer expected;
        // Compared at the end of each case with the transport's two link counters: 2 expects each
        // of the first two links connected exactly once, 0 expects neither, because a refused
        // address must fail before any link opens.
        int links;  // pipe pairs the session opens
    };
    const TCase cases[] = {
        {"the instrument", {{address}}, "USB0", ERR_NOERROR, 2},
        {"the manufacturer in mixed case, with blanks",
         {{address, "  Orvane "}},
         "usb0",
         ERR_NOERROR,
         2},
        {"the second device of the list",
         {{"127.0.0.1", "OTHER"}, {address}},
         "USB1",
         ERR_NOERROR,
         2},
        {"another manufacturer", {{address, "OTHERCO"}}, "USB0", ERR_COMM_CONNECTIONFAILED, 0},
        {"a device number beyond the list", {{address}}, "USB1", ERR_COMM_CONNECTIONFAILED, 0},
        {"no device number", {{address}}, "USBx", ERR_COMM_CONNECTIONFAILED, 0},
    };
    for (const TCase &c : cases) {
        what = c.name;
        // Each case gets a new transport, so the link counters read at the end of the case belong
        // to that case alone.
        auto transport = std::make_shared<TTcpUsbTransport>(c.devices);
        ferrox::SetUsbTransportForTesting(transport);
        TDeviceInfos usb{};
        // Reset so that a failed connection is seen to set the identifier to -1 itself, and a
        // value left over from the previous case cannot pass.
        id = -1;
        const Integer r = OV_Connect(c.usb, 5, &id, &usb);
        if (r != c.expected)
            std::fprintf(stderr, "%s: OV_Connect(%s) = %d\n", c.name, c.usb, (int)r);
        CHECK(r == c.expected);
        // Only a successful session has an identifier to test, query and close; a failed one must
        // leave the identifier at -1.
        if (r == ERR_NOERROR) {
            CHECK(usb.DeviceCode == tcp.DeviceCode);
            CHECK(usb.NumberOfChannels == tcp.NumberOfChannels);
            CHECK(usb.FirmwareVersion == tcp.FirmwareVersion);
            CHECK(OV_TestConnection(id) == ERR_NOERROR);
            Byte plugged[NB_CH] = {};
            CHECK(OV_GetChannelsPlugged(id, plugged, NB_CH) == ERR_NOERROR);
            CHECK(OV_Disconnect(id) == ERR_NOERROR);
        } else {
            CHECK(id == -1);
        }
        // Only the first two links are checked.
        CHECK(transport->linkConnects[0] == (c.links >= 1 ? 1 : 0));
        CHECK(transport->linkConnects[1] == (c.links >= 2 ? 1 : 0));
    }

    // The identification strings, read without connecting.
    what = "OV_GetUSBdeviceinfos";
    // The device is given its manufacturer, product and serial strings, so the next call can read
    // all three without connecting.
    ferrox::SetUsbTransportForTesting(std::make_shared<TTcpUsbTransport>(
        std::vector<TTcpUsbDeviceConf>{{address, "ORVANE", "ORCA3", "SN-4711"}}));
    char a[32], b[32], s[32];
    Cardinal as = sizeof a, bs = sizeof b, ss = sizeof s;
    // A nonzero result means that device number 0 exists. Each size is passed by address, so the
    // call can change it.
    CHECK(OV_GetUSBdeviceinfos(0, a, &as, b, &bs, s, &ss) != 0);
    CHECK(std::strcmp(a, "ORVANE") == 0 && std::strcmp(b, "ORCA3") == 0 &&
          std::strcmp(s, "SN-4711") == 0);
    as = bs = ss = sizeof a;
    // The sizes are reset because the call before may have changed them. Device number 1 lies
    // beyond this one-device list, so the call must return 0.
    CHECK(OV_GetUSBdeviceinfos(1, a, &as, b, &bs, s, &ss) == 0);
    // Removes the test transport before the summary is printed.
    ferrox::SetUsbTransportForTesting(nullptr);

    std::printf("win_usb_tcp (%d-bit): %s\n", (int)(8 * sizeof(void *)),
                failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
