/* An outside C program on the installed C interface: connects, runs a short
 * open-circuit rest on channel 1 with the technique file installed beside
 * the library, and prints what it received. Usage: consumer_c ADDRESS */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include "FerroxDef.h"

/* Connects, loads and starts the technique on channel index 0, then drains the channel until it
   has stopped and nothing is left to read; any failing call ends the loop with its code in r. */
int main(int argc, char **argv) {
    Integer id, r;
    TDeviceInfos dev;
    TEccParam p[3];
    /* The list only points at p, so its count of 3 must match the three records defined below. */
    TEccParams list = {3, p};
    Cardinal buf[1000], board = 0;
    TDataInfos d;
    TCurrentValues v;
    long points = 0;
    /* 20 ms, slept only after a read that brought no rows. */
    struct timespec nap = {0, 20000000L};
    if (argc < 2 || (r = OV_Connect(argv[1], 5, &id, &dev)) != ERR_NOERROR) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    OV_DefineSglParameter("Rest_time_T", 1.0f, 0, &p[0]);
    OV_DefineSglParameter("Record_every_dT", 0.1f, 0, &p[1]);
    OV_DefineSglParameter("Record_every_dE", 0.0f, 0, &p[2]);
    /* The technique file follows the model: ORCA72 instruments get ocv4.ecc, all others ocv.ecc. */
    r = OV_LoadTechnique(id, 0, dev.DeviceCode == KOVA_DEV_ORCA72 ? "ocv4.ecc" : "ocv.ecc", list,
                         1, 1, 0);
    /* The board type feeds both conversions below, so it is read before starting. */
    if (r == ERR_NOERROR) r = OV_GetChannelBoardType(id, 0, &board);
    if (r == ERR_NOERROR) r = OV_StartChannel(id, 0);
    while (r == ERR_NOERROR) {
        int k;
        r = OV_GetData(id, 0, buf, &d, &v);
        /* Each row is NbCols words. Time is converted from the row's first words and the potential
           from its third word: with NbCols 3, row 1 takes its time from buf[3] and its potential
           from buf[5]. */
        for (k = 0; r == ERR_NOERROR && k < d.NbRaws; ++k) {
            double t;
            float e;
            OV_ConvertTimeChannelNumericIntoSeconds(&buf[k * d.NbCols], &t, v.TimeBase, board);
            OV_ConvertChannelNumericIntoSingle(buf[k * d.NbCols + 2], &e, board);
            printf("%.3f %.4f\n", t, e);
            ++points;
        }
        /* Rows still buffered after the stop keep being read; only an empty read from a stopped
           channel with empty memory ends the loop. */
        if (d.NbRaws == 0 && v.State == KOVA_STATE_STOP && v.MemFilled == 0) break;
        if (d.NbRaws == 0) nanosleep(&nap, NULL);
    }
    OV_Disconnect(id);
    printf("device %d, %ld points, status %d\n", (int)dev.DeviceCode, points, (int)r);
    /* Exits 0 only when no call failed and at least one point arrived. */
    return r == ERR_NOERROR && points > 0 ? 0 : 1;
}
