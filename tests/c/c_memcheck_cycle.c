/* A plain C99 host through the public header only, for the memory checker:
 * connects to an emulated instrument whose channels run nothing, loads the
 * default firmware images that lie beside the library into one channel,
 * loads an open-circuit technique, starts the channel, polls its data until
 * it has stopped and every point was read, and disconnects. Then the same
 * connection again, so that whatever a first cycle leaves behind shows.
 *
 * Usage: c_memcheck_cycle ADDRESS [CYCLES]
 *        c_memcheck_cycle --probe   (does nothing: can this program run at all?)
 * Exits 0 when every step gave what it must, 1 otherwise (the step and its
 * code on standard error). */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "FerroxDef.h"

static void Report(const char *what, Integer code) {
    char text[256];
    Cardinal size = sizeof(text);
    if (OV_GetErrorMsg(code, text, &size) != ERR_NOERROR) text[0] = '\0';
    fprintf(stderr, "c_memcheck_cycle: %s: %d (%s)\n", what, (int)code, text);
}

static int IsOrca4Layout(Integer device) {
    switch (device) {
        case 12:
        case 16:
        case 20:
        case 21:
        case 23:
        case 26:
        case 27:
        case 32:
            return 1;
        default:
            return 0;
    }
}

/* One cycle; the number of points read, or -1. */
static long Cycle(const char *address) {
    Integer id = -1, r;
    TDeviceInfos infos;
    uint8_t channels[16];
    int32_t results[16];
    TEccParam params[4];
    TEccParams list;
    TChannelInfos ch;
    static Cardinal buf[1000];
    TDataInfos dinfos;
    TCurrentValues values;
    long points = 0, polls = 0;

    memset(&infos, 0, sizeof infos);
    r = OV_Connect(address, 10, &id, &infos);
    if (r != ERR_NOERROR) {
        Report("connect", r);
        return -1;
    }
    /* Channel 1 runs nothing: the kernel and the FPGA image go to it. */
    memset(channels, 0, sizeof channels);
    memset(results, 0, sizeof results);
    channels[0] = 1;
    r = OV_LoadFirmware(id, channels, results, 16, 0, 0, NULL, NULL);
    if (r != ERR_NOERROR || results[0] != ERR_NOERROR) {
        Report("load firmware", r != ERR_NOERROR ? r : results[0]);
        OV_Disconnect(id);
        return -1;
    }
    memset(&ch, 0, sizeof ch);
    r = OV_GetChannelInfos(id, 0, &ch);
    if (r != ERR_NOERROR) {
        Report("channel information", r);
        OV_Disconnect(id);
        return -1;
    }
    /* A short rest, a point every 50 ms of it. */
    OV_DefineSglParameter("Rest_time_T", 0.5f, 0, &params[0]);
    OV_DefineSglParameter("Record_every_dE", 0.0f, 0, &params[1]);
    OV_DefineSglParameter("Record_every_dT", 0.05f, 0, &params[2]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_AUTO, 0, &params[3]);
    list.len = 4;
    list.pParams = params;
    r = OV_LoadTechnique(id, 0, IsOrca4Layout(infos.DeviceCode) ? "ocv4.ecc" : "ocv.ecc", list, 1,
                         1, 0);
    if (r != ERR_NOERROR) {
        Report("load technique", r);
        OV_Disconnect(id);
        return -1;
    }
    r = OV_StartChannel(id, 0);
    if (r != ERR_NOERROR) {
        Report("start", r);
        OV_Disconnect(id);
        return -1;
    }
    for (;;) {
        memset(&dinfos, 0, sizeof dinfos);
        r = OV_GetData(id, 0, buf, &dinfos, &values);
        if (r != ERR_NOERROR) {
            Report("data", r);
            OV_Disconnect(id);
            return -1;
        }
        points += dinfos.NbRaws;
        if (dinfos.NbRaws == 0 && values.State == KOVA_STATE_STOP && values.MemFilled == 0) break;
        if (dinfos.NbRaws == 0) {
            /* Nothing new: give the channel a moment. */
            struct timespec ts = {0, 5000000L};
            nanosleep(&ts, NULL);
        }
        if (++polls > 20000) {
            fprintf(stderr, "c_memcheck_cycle: the channel never stopped\n");
            OV_Disconnect(id);
            return -1;
        }
    }
    /* The channel's own report: it runs the kernel it was given. */
    r = OV_GetChannelInfos(id, 0, &ch);
    if (r != ERR_NOERROR || ch.FirmwareCode != KOVA_FIRM_KERNEL) {
        Report("channel information after the run", r);
        OV_Disconnect(id);
        return -1;
    }
    r = OV_Disconnect(id);
    if (r != ERR_NOERROR) {
        Report("disconnect", r);
        return -1;
    }
    return points;
}

int main(int argc, char **argv) {
    const char *address = argc > 1 ? argv[1] : "127.0.6.1";
    const int cycles = argc > 2 ? atoi(argv[2]) : 2;
    int k;
    if (strcmp(address, "--probe") == 0) return 0;
    for (k = 0; k < cycles; ++k) {
        const long points = Cycle(address);
        if (points <= 0) {
            fprintf(stderr, "c_memcheck_cycle: cycle %d failed (%ld points)\n", k + 1, points);
            return 1;
        }
        printf("cycle %d: %ld points\n", k + 1, points);
    }
    return 0;
}
