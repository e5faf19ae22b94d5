/* Prints what the library says about itself without an instrument: its
 * version, the volume serial number and the text of every error code. */
#include <stdio.h>

#include "FerroxDef.h"

int main(void) {
    char text[256];
    Cardinal size = sizeof(text);
    int code;
    if (OV_GetLibVersion(text, &size) != ERR_NOERROR) {
        fprintf(stderr, "cannot read the library version\n");
        return 1;
    }
    printf("library version: %s\n", text);
    printf("volume serial number: %08X\n", (unsigned)OV_GetVolumeSerialNumber());
    printf("error codes:\n");
    for (code = 0; code >= -405; --code) {
        size = sizeof(text);
        if (OV_GetErrorMsg(code, text, &size) == ERR_NOERROR &&
            (code == 0 || text[0] != 'u' || code > -20))
            printf("%6d  %s\n", code, text);
    }
    return 0;
}
