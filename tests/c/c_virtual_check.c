/* A plain C99 host drives the simulated instrument ("VIRTUAL<code>") through
 * every export that takes a connection, for a few device codes, and checks
 * the fixed answers hosts rely on.
 *
 * Usage: c_virtual_check normal|debug TECHNIQUE3.ecc TECHNIQUE4.ecc
 * "debug" is for a library loaded with its debug marker beside it; the two
 * files are one technique in both record layouts. Exits non-zero on the
 * first mismatch of a device (and goes on with the next device). */
#include <stdio.h>
#include <string.h>

#include "FerroxDef.h"
/* Each failure names the device under test. */
#define CHECK_CONTEXT() fprintf(stderr, "device %d: ", current_code)
#include "check.h"

static int current_code = -1;

struct device_case {
    const char *address;
    int code;
    int channels;     /* channels and slots pretended */
    int board_type;   /* OV_GetChannelBoardType */
    int amp, zboard;  /* the fixed channel description */
    int orca4_layout; /* technique files of the ORCA4 record layout */
};

static const struct device_case cases[] = {
    {"VIRTUAL20", 20, 6, BOARD_TYPE_CHANNEL_UNKNOWN, 0, 0, 1},
    {"virtual26", 26, 64, BOARD_TYPE_CHANNEL_UNKNOWN, 0, 0, 1},
    {"Virtual3", 3, 2, BOARD_TYPE_CHANNEL_ESSENTIAL, 0, 0, 0},
    {"VIRTUAL7", 7, 1, BOARD_TYPE_CHANNEL_ESSENTIAL, KOVA_AMPL_80A, 0, 0},
    {"VIRTUAL17", 17, 2, BOARD_TYPE_CHANNEL_UNKNOWN, KOVA_AMPL_WB120, 1, 0},
    {"VIRTUAL11", 11, 16, BOARD_TYPE_CHANNEL_ESSENTIAL, 0, 0, 0},
    {"VIRTUAL99", 99, 16, BOARD_TYPE_CHANNEL_UNKNOWN, 0, 0, 0},
};

static int is_filled(const void *p, size_t n, unsigned char byte) {
    const unsigned char *b = (const unsigned char *)p;
    size_t i;
    for (i = 0; i < n; ++i)
        if (b[i] != byte) return 0;
    return 1;
}

static void check_device(const struct device_case *c, int debug, const char *ecc3,
                         const char *ecc4) {
    const char *ecc = c->orca4_layout ? ecc4 : ecc3;
    Integer id = -1, id2 = -1;
    TDeviceInfos infos;
    TChannelInfos ch;
    Byte plugged[16];
    Byte sel[16];
    Integer res[16];
    Integer spd1 = 5, spd2 = 6;
    char text[64];
    Cardinal size, value;
    Cardinal words[8] = {0};
    Cardinal len;
    Byte raw[16] = {0};
    Word lens[16];
    THardwareConf hc;
    Integer opt1, opt2;
    TEccParam param;
    TEccParams params;
    TTechniqueInfos tech;
    TExperimentInfos exp;
    static TDataBuffer data;
    TDataInfos dinfos;
    TCurrentValues values;
    TCurrentValuesBk valuesBk;
    TDataInfos_LV dinfosLV;
    Double vee_infos[8], vee_values[19];
    int i, n = c->channels;

    current_code = c->code;
    memset(&infos, 0xAB, sizeof(infos));
    CHECK_EQ(OV_Connect(c->address, 5, &id, &infos), ERR_NOERROR);
    CHECK(id > 0);
    CHECK_EQ(infos.DeviceCode, c->code);
    CHECK_EQ(infos.NumberOfChannels, n);
    CHECK_EQ(infos.NumberOfSlots, n);
    CHECK(infos.RAMsize == 0 && infos.CPU == 0 && infos.FirmwareVersion == 0 &&
          infos.FirmwareDate_yyyy == 0 && infos.FirmwareDate_mm == 0 &&
          infos.FirmwareDate_dd == 0 && infos.HTdisplayOn == 0 && infos.NbOfConnectedPC == 0);

    /* The same address again is a second connection of its own. */
    CHECK_EQ(OV_Connect(c->address, 5, &id2, &infos), ERR_NOERROR);
    CHECK(id2 > 0 && id2 != id);
    CHECK_EQ(OV_Disconnect(id2), ERR_NOERROR);
    CHECK_EQ(OV_TestConnection(id2), ERR_GEN_NOTCONNECTED);

    /* Connection and plug queries. */
    CHECK_EQ(OV_TestConnection(id), ERR_NOERROR);
    CHECK_EQ(OV_TestCommSpeed(id, 0, &spd1, &spd2), ERR_GEN_NOTCONNECTED);
    memset(plugged, 0xAA, sizeof(plugged));
    CHECK_EQ(OV_GetChannelsPlugged(id, plugged, 16), ERR_NOERROR);
    CHECK(is_filled(plugged, 16, 0));
    memset(plugged, 0xAA, sizeof(plugged));
    CHECK_EQ(OV_GetModulesPlugged(id, plugged, 16), ERR_NOERROR);
    CHECK(is_filled(plugged, 16, 0));
    if (c->code == KOVA_DEV_CELLA196) {
        CHECK_EQ(OV_IsChannelPlugged(id, 0), 1);
        CHECK_EQ(OV_IsChannelPlugged(id, 63), 1);
        CHECK_EQ(OV_IsModulePlugged(id, 7), 1);
        CHECK_EQ(OV_IsModulePlugged(id, 15), 1);
    } else {
        for (i = 0; i < 16; ++i) CHECK_EQ(OV_IsChannelPlugged(id, (Byte)i), i < n);
        CHECK_EQ(OV_IsModulePlugged(id, 0), 0);
    }

    /* The fixed channel description, for any channel of the range. */
    for (i = 0; i < 16; i += 15) {
        memset(&ch, 0xAB, sizeof(ch));
        CHECK_EQ(OV_GetChannelInfos(id, (Byte)i, &ch), ERR_NOERROR);
        CHECK_EQ(ch.Channel, i);
        CHECK_EQ(ch.FirmwareCode, KOVA_FIRM_NONE);
        CHECK_EQ(ch.FirmwareVersion, 0);
        CHECK_EQ(ch.BoardVersion, 0);
        CHECK_EQ(ch.AmpCode, c->amp);
        CHECK_EQ(ch.Zboard, c->zboard);
        CHECK_EQ(ch.MaxIRange, KOVA_IRANGE_1A);
        CHECK_EQ(ch.MinIRange, KOVA_IRANGE_10uA);
        CHECK_EQ(ch.MaxBandwidth, KOVA_BW_7);
        CHECK(ch.State == 0 && ch.NbOfTechniques == 0 && ch.MemSize == 0 && ch.NbAmp == 0);
    }
    memset(&ch, 0, sizeof(ch));
    CHECK_EQ(OV_GetModuleInfos(id, 2, &ch), ERR_NOERROR);
    CHECK_EQ(ch.Channel, 2);
    CHECK_EQ(OV_GetChannelInfos(id, 16, &ch), ERR_GEN_INVALIDPARAMETERS);

    value = 77;
    CHECK_EQ(OV_GetChannelFloatFormat(id, 0, &value), ERR_NOERROR);
    CHECK_EQ(value, 0);
    value = 77;
    CHECK_EQ(OV_GetChannelBoardType(id, 0, &value), ERR_NOERROR);
    CHECK_EQ(value, c->board_type);

    /* Everything that needs a link. */
    size = sizeof(text);
    CHECK_EQ(OV_GetMessage(id, 0, text, &size), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetFPGAVer(id, 0, &value), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetHardConf(id, 0, &hc), ERR_GEN_FUNCTIONFAILED);
    memset(&hc, 0, sizeof(hc));
    CHECK_EQ(OV_SetHardConf(id, 0, hc), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetOptErr(id, 0, &opt1, &opt2), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_StopChannel(id, 0), ERR_GEN_FUNCTIONFAILED);
    memset(sel, 0, sizeof(sel));
    sel[0] = 1;
    memset(res, 0x55, sizeof(res));
    CHECK_EQ(OV_StopChannels(id, sel, res, 16), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetTechniqueInfos(id, 0, 0, &tech), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetParamInfos(id, 0, 0, &tech), ERR_GEN_FUNCTIONFAILED);
    memset(&exp, 0, sizeof(exp));
    CHECK_EQ(OV_SetExperimentInfos(id, 0, exp), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetExperimentInfos(id, 0, &exp), ERR_GEN_FUNCTIONFAILED);
    words[0] = 10;
    len = 1;
    CHECK_EQ(OV_SendMsg(id, 0, words, &len), ERR_GEN_FUNCTIONFAILED);
    len = 1;
    CHECK_EQ(OV_SendEcalMsg(id, 0, words, &len), ERR_GEN_FUNCTIONFAILED);
    len = 1;
    memset(res, 0, sizeof(res));
    CHECK_EQ(OV_SendEcalMsgGroup(id, sel, res, words, &len, lens), ERR_GEN_FUNCTIONFAILED);
    len = 4;
    CHECK_EQ(OV_SendMsgToRcvt(id, raw, &len), ERR_GEN_FUNCTIONFAILED);
    len = 4;
    CHECK_EQ(OV_SendMsgToRcvt_g(id, raw, &len), ERR_GEN_FUNCTIONFAILED);
    memset(&dinfos, 0xAB, sizeof(dinfos));
    memset(&valuesBk, 0xAB, sizeof(valuesBk));
    CHECK_EQ(OV_GetDataBk(id, 0, data, &dinfos, &valuesBk), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_GetCurrentValuesBk(id, 0, &valuesBk), ERR_GEN_FUNCTIONFAILED);

    /* Data polls answer 0 and write nothing (the host's data buffer is
     * cleared by the call itself). */
    memset(data, 0xAB, sizeof(data));
    memset(&dinfos, 0xAB, sizeof(dinfos));
    memset(&values, 0xAB, sizeof(values));
    CHECK_EQ(OV_GetData(id, 0, data, &dinfos, &values), ERR_NOERROR);
    CHECK(is_filled(data, sizeof(data), 0));
    CHECK(is_filled(&dinfos, sizeof(dinfos), 0xAB));
    CHECK(is_filled(&values, sizeof(values), 0xAB));
    CHECK_EQ(OV_GetPYRAData(id, 0, data, &dinfos, &values), ERR_NOERROR);
    CHECK(is_filled(&dinfos, sizeof(dinfos), 0xAB));
    CHECK(is_filled(&values, sizeof(values), 0xAB));
    CHECK_EQ(OV_GetCurrentValues(id, 0, &values), ERR_NOERROR);
    CHECK(is_filled(&values, sizeof(values), 0xAB));
    memset(&dinfosLV, 0xAB, sizeof(dinfosLV));
    CHECK_EQ(OV_GetData_LV(id, 0, data, &dinfosLV, &values), ERR_NOERROR);
    CHECK_EQ(dinfosLV.NbRaws, 0);
    CHECK_EQ(OV_GetData_VEE(id, 0, data, vee_infos, vee_values), ERR_NOERROR);
    CHECK(vee_infos[1] == 0.0 && vee_values[0] == 0.0);

    /* Firmware loading is accepted and does nothing. */
    memset(sel, 1, sizeof(sel));
    memset(res, 0x55, sizeof(res));
    CHECK_EQ(OV_LoadFirmware(id, sel, res, 16, 0, 1, "none.bin", "none.xlx"), ERR_NOERROR);
    CHECK(is_filled(res, sizeof(res), 0));

    /* Starting: the configuration test runs first (and finds no link)
     * unless the library is in debug mode; then the start needs a link. */
    memset(sel, 0, sizeof(sel));
    sel[0] = 1;
    memset(res, 0x55, sizeof(res));
    if (debug) {
        CHECK_EQ(OV_StartChannel(id, 0), ERR_GEN_FUNCTIONFAILED);
        CHECK_EQ(OV_StartChannels(id, sel, res, 16), ERR_GEN_FUNCTIONFAILED);
    } else {
        CHECK_EQ(OV_StartChannel(id, 0), ERR_GEN_NOTCONNECTED);
        CHECK_EQ(OV_StartChannels(id, sel, res, 16), ERR_GEN_NOTCONNECTED);
        CHECK(is_filled(res, sizeof(res), 0));
    }

    /* Techniques: the channels report no firmware and no version, which
     * fails the version check outside debug mode; in debug mode the load
     * goes on to the first block, which needs a link. */
    CHECK_EQ(OV_DefineSglParameter("Rest_time_T", 1.0f, 0, &param), ERR_NOERROR);
    params.len = 1;
    params.pParams = &param;
    CHECK_EQ(OV_LoadTechnique(id, 0, "no_such_technique.ecc", params, 1, 1, 0),
             ERR_TECH_ECCFILENOTEXISTS);
    CHECK_EQ(OV_LoadTechnique(id, 0, ecc, params, 1, 1, 0),
             debug ? ERR_GEN_FUNCTIONFAILED : ERR_FIRM_FIRMWAREINCOMPATIBLE);
    CHECK_EQ(OV_UpdateParameters(id, 0, 0, params, ecc), ERR_GEN_FUNCTIONFAILED);
    CHECK_EQ(OV_ReadParameters(id, 0, &param, 1), ERR_NOERROR);

    CHECK_EQ(OV_Disconnect(id), ERR_NOERROR);
    CHECK_EQ(OV_TestConnection(id), ERR_GEN_NOTCONNECTED);
    CHECK_EQ(OV_IsChannelPlugged(id, 0), 0);
}

int main(int argc, char **argv) {
    TDeviceInfos infos;
    Integer id = 5;
    const char *bad[] = {"VIRTUALX", "VIRTUAL", "VIRTUAL3x", "VIRTUAL+"};
    size_t i;
    int debug;

    if (argc != 4 || (strcmp(argv[1], "normal") != 0 && strcmp(argv[1], "debug") != 0)) {
        fprintf(stderr, "usage: %s normal|debug TECHNIQUE3.ecc TECHNIQUE4.ecc\n", argv[0]);
        return 2;
    }
    debug = strcmp(argv[1], "debug") == 0;

    for (i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        current_code = -1;
        memset(&infos, 0xAB, sizeof(infos));
        CHECK_EQ(OV_Connect(bad[i], 1, &id, &infos), ERR_COMM_CONNECTIONFAILED);
        CHECK_EQ(id, -1);
        CHECK_EQ(infos.DeviceCode, KOVA_DEV_UNKNOWN);
    }
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        check_device(&cases[i], debug, argv[2], argv[3]);

    printf("c_virtual_check (%d-bit, %s): %s\n", (int)(8 * sizeof(void *)), argv[1],
           check_failures == 0 ? "ok" : "FAILED");
    return check_failures == 0 ? 0 : 1;
}
