/* A plain C99 host started with FERROX_LIBUSB naming a library that does
 * not exist: every USB call answers that the USB library is missing, and
 * the rest of the library works. */
#include <stdio.h>
#include <string.h>

#include "FerroxDef.h"
#include "check.h"

int main(void) {
    const char *addresses[] = {"USB0", "usb3"};
    TDeviceInfos infos;
    Integer id = 5;
    char a[8], b[8], c[8];
    Cardinal as = sizeof a, bs = sizeof b, cs = sizeof c;
    size_t i;

    for (i = 0; i < sizeof(addresses) / sizeof(addresses[0]); ++i) {
        memset(&infos, 0xAB, sizeof(infos));
        CHECK(OV_Connect(addresses[i], 1, &id, &infos) == ERR_GEN_USBLIBRARYERROR);
        CHECK(id == -1);
        CHECK(infos.DeviceCode == KOVA_DEV_UNKNOWN);
    }
    CHECK(OV_GetUSBdeviceinfos(0, a, &as, b, &bs, c, &cs) == 0);
    CHECK(strcmp(a, "?") == 0 && as == 2);
    /* An address without a device number is refused before any USB call. */
    CHECK(OV_Connect("USBx", 1, &id, &infos) == ERR_COMM_CONNECTIONFAILED);
    /* Other links are not concerned. */
    CHECK(OV_Connect("VIRTUAL5", 1, &id, &infos) == ERR_NOERROR && infos.DeviceCode == 5);
    CHECK(OV_Disconnect(id) == ERR_NOERROR);

    printf("c_usb_nolib_check (%d-bit): %s\n", (int)(8 * sizeof(void *)),
           check_failures == 0 ? "ok" : "FAILED");
    return check_failures == 0 ? 0 : 1;
}
