/* A plain C99 host: includes the public header (whose layout checks run at
 * compile time in this width), loads the library and calls the exports that
 * need no instrument. Exits non-zero on the first mismatch. */
#include <stdio.h>
#include <string.h>

#include "FerroxDef.h"
#include "check.h"

int main(void) {
    char text[128];
    Cardinal size = sizeof(text);
    Integer id = 77;
    TDeviceInfos infos;
    TEccParam param;
    Single value = 0.0f;
    Cardinal words[2] = {1u, 2u};
    int64_t counter = 0;

    CHECK(OV_GetErrorMsg(ERR_GEN_NOTCONNECTED, text, &size) == ERR_NOERROR);
    CHECK(strcmp(text, "no instrument connected") == 0);
    CHECK(size == 24);

    size = sizeof(text);
    CHECK(OV_GetLibVersion(text, &size) == ERR_NOERROR);
    CHECK(size == strlen(text) && size > 0);

    memset(&infos, 0xAB, sizeof(infos));
    CHECK(OV_Connect("COM1", 1, &id, &infos) == ERR_COMM_CONNECTIONFAILED);
    CHECK(id == -1);
    CHECK(infos.DeviceCode == KOVA_DEV_UNKNOWN && infos.NbOfConnectedPC == 0);

    CHECK(OV_TestConnection(1) == ERR_GEN_NOTCONNECTED);
    CHECK(OV_IsChannelPlugged(1, 0) == 0);
    CHECK(OV_Disconnect(12345) == ERR_NOERROR);

    CHECK(OV_DefineSglParameter("Scan_rate", 1.5f, 0, &param) == ERR_NOERROR);
    CHECK(param.ParamType == PARAM_SINGLE && param.ParamVal == 0x3FC00000u);
    CHECK(OV_ConvertNumericIntoSingle(0x00000000u, &value) == ERR_NOERROR && value == 1.0f);
    CHECK(OV_ConvertTimeChannelNumericIntoTimebases(words, &counter, 0) == ERR_NOERROR);
    CHECK(counter == 4294967298LL);

    CHECK(sizeof(void *) == FERROX_PTR_SIZE);
    printf("c_header_check (%d-bit): %s\n", (int)(8 * sizeof(void *)),
           check_failures == 0 ? "ok" : "FAILED");
    return check_failures == 0 ? 0 : 1;
}
