/* A plain C99 host on a system with WinUSB and no instrument plugged in:
 * the WinUSB transport loads, lists no device, and every USB call answers as
 * on Linux with libusb and no device: the connection fails (not "USB library
 * error") and the identification strings cannot be read. Devices of other
 * drivers are never opened (under Wine, opening one through WinUSB would end
 * the process). */
#include <stdio.h>
#include <string.h>

#include "FerroxDef.h"

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

int main(void) {
    const char *addresses[] = {"USB0", "usb3", "USB0"};
    TDeviceInfos infos;
    Integer id = 5;
    char a[8], b[8], c[8];
    Cardinal as, bs, cs;
    size_t i;
    Cardinal n;

    for (i = 0; i < sizeof(addresses) / sizeof(addresses[0]); ++i) {
        Integer r;
        memset(&infos, 0xAB, sizeof(infos));
        id = 5;
        r = OV_Connect(addresses[i], 1, &id, &infos);
        if (r != ERR_COMM_CONNECTIONFAILED) fprintf(stderr, "%s: %d\n", addresses[i], (int)r);
        CHECK(r == ERR_COMM_CONNECTIONFAILED);
        CHECK(id == -1);
        CHECK(infos.DeviceCode == KOVA_DEV_UNKNOWN);
    }
    for (n = 0; n < 3; ++n) {
        as = sizeof a;
        bs = sizeof b;
        cs = sizeof c;
        memset(a, 'x', sizeof a);
        CHECK(OV_GetUSBdeviceinfos(n, a, &as, b, &bs, c, &cs) == 0);
        CHECK(strcmp(a, "?") == 0 && as == 2);
        CHECK(strcmp(b, "?") == 0 && bs == 2);
        CHECK(strcmp(c, "?") == 0 && cs == 2);
    }
    /* An address without a device number is refused before any USB call. */
    CHECK(OV_Connect("USBx", 1, &id, &infos) == ERR_COMM_CONNECTIONFAILED);
    /* Other links are not concerned. */
    CHECK(OV_Connect("VIRTUAL5", 1, &id, &infos) == ERR_NOERROR && infos.DeviceCode == 5);
    CHECK(OV_Disconnect(id) == ERR_NOERROR);

    printf("win_usb (%d-bit): %s\n", (int)(8 * sizeof(void *)), failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
