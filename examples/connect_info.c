/* Connects to an instrument, prints its description and what its channel
 * slots hold, tests the connection and disconnects.
 * Usage: connect_info ADDRESS [TIMEOUT_S] */
#include <stdio.h>
#include <stdlib.h>

#include "FerroxDef.h"

/* `size` starts as the capacity of `text`; if the message cannot be fetched, the parentheses are
   printed empty. */
static void PrintError(const char *what, Integer code) {
    char text[256];
    Cardinal size = sizeof(text);
    if (OV_GetErrorMsg(code, text, &size) != ERR_NOERROR) text[0] = '\0';
    fprintf(stderr, "%s: %d (%s)\n", what, (int)code, text);
}

int main(int argc, char **argv) {
    const char *address = argc > 1 ? argv[1] : "127.0.0.2";
    const Byte timeOut = (Byte)(argc > 2 ? atoi(argv[2]) : 5);
    Integer id = -1;
    TDeviceInfos infos;
    Byte plugged[16];
    char version[32];
    Cardinal size = sizeof(version);
    Integer r;
    int i;

    if (OV_GetLibVersion(version, &size) == ERR_NOERROR)
        printf("library %s (%d-bit)\n", version, (int)(8 * sizeof(void *)));
    r = OV_Connect(address, timeOut, &id, &infos);
    if (r != ERR_NOERROR) {
        PrintError("connect", r);
        return 1;
    }
    printf("connected to %s as connection %d\n", address, (int)id);
    printf("  device code        %d\n", (int)infos.DeviceCode);
    /* FirmwareVersion is printed as hundredths: 612 prints as 6.12. */
    printf("  firmware version   %d.%02d (%04d-%02d-%02d)\n", (int)infos.FirmwareVersion / 100,
           (int)infos.FirmwareVersion % 100, (int)infos.FirmwareDate_yyyy,
           (int)infos.FirmwareDate_mm, (int)infos.FirmwareDate_dd);
    printf("  processor          %d\n", (int)infos.CPU);
    printf("  memory size code   %d\n", (int)infos.RAMsize);
    printf("  channels / slots   %d / %d\n", (int)infos.NumberOfChannels,
           (int)infos.NumberOfSlots);
    printf("  hosts connected    %d\n", (int)infos.NbOfConnectedPC);
    /* The 16 flags are printed as 1-based slot numbers: flags set at indexes 0 and 3 print " 1 4". */
    if (OV_GetChannelsPlugged(id, plugged, 16) == ERR_NOERROR) {
        printf("  plugged slots     ");
        for (i = 0; i < 16; ++i)
            if (plugged[i]) printf(" %d", i + 1);
        printf("\n");
    }
    r = OV_TestConnection(id);
    printf("  connection test    %s\n", r == ERR_NOERROR ? "ok" : "failed");
    OV_Disconnect(id);
    /* Only the connection test decides the exit status; the connection is closed in either case. */
    return r == ERR_NOERROR ? 0 : 1;
}
