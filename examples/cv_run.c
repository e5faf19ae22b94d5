/* Runs a cyclic voltammetry on one channel and writes its points to a CSV
 * file: connects, loads the CV technique with its parameters, starts the
 * channel, polls the data until the channel stops, converts every point
 * (time, Ewe, I, cycle) and prints a one-line summary.
 *
 * Usage: cv_run ADDRESS CSV_FILE [CHANNEL] [SCAN_RATE_V_PER_S]
 *
 * Every parameter of the technique is passed: the technique file's
 * defaults are not meant to be relied on. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "FerroxDef.h"

#define NB_PARAMS 11

static void PrintError(const char *what, Integer code) {
    char text[256];
    Cardinal size = sizeof(text);
    if (OV_GetErrorMsg(code, text, &size) != ERR_NOERROR) text[0] = '\0';
    fprintf(stderr, "cv_run: %s: %d (%s)\n", what, (int)code, text);
}

static int IsOrca4Layout(Integer device) {
    switch (device) {
        case 12: case 16: case 20: case 21: case 23: case 26: case 27: case 32:
            return 1;
        default:
            return 0;
    }
}

static void SleepMs(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
    const char *address = argc > 1 ? argv[1] : "127.0.0.2";
    const char *csvName = argc > 2 ? argv[2] : "cv.csv";
    const Byte channel = (Byte)(argc > 3 ? atoi(argv[3]) : 0);
    const float scanRate = argc > 4 ? (float)atof(argv[4]) : 0.1f;
    Integer id = -1, r;
    TDeviceInfos infos;
    TEccParam params[NB_PARAMS];
    TEccParams list;
    Cardinal boardType = 0;
    FILE *csv;
    static Cardinal buf[1000];
    TDataInfos dinfos;
    TCurrentValues values;
    long points = 0, polls = 0, idle = 0;
    int lastCycle = 0;
    double tEnd = 0, eMin = 1e9, eMax = -1e9, iPeak = 0, ePeak = 0;
    int status = 0;

    r = OV_Connect(address, 5, &id, &infos);
    if (r != ERR_NOERROR) {
        PrintError("connect", r);
        return 1;
    }
    /* Ei, then the vertices E1 and E2, then Ef; two cycles. */
    OV_DefineSglParameter("Ei", 0.0f, 0, &params[0]);
    OV_DefineSglParameter("E1", 0.6f, 0, &params[1]);
    OV_DefineSglParameter("E2", -0.2f, 0, &params[2]);
    OV_DefineSglParameter("Ef", 0.0f, 0, &params[3]);
    OV_DefineSglParameter("Scan_rate", scanRate, 0, &params[4]);
    OV_DefineIntParameter("N_Cycles", 2, 0, &params[5]);
    OV_DefineSglParameter("Record_every_dE", 0.001f, 0, &params[6]);
    OV_DefineBoolParameter("Average_over_dE", 0, 0, &params[7]);
    OV_DefineIntParameter("I_Range", KOVA_IRANGE_1mA, 0, &params[8]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &params[9]);
    OV_DefineIntParameter("Bandwidth", KOVA_BW_5, 0, &params[10]);
    list.len = NB_PARAMS;
    list.pParams = params;
    /* The technique files lie beside the library. */
    r = OV_LoadTechnique(id, channel, IsOrca4Layout(infos.DeviceCode) ? "cv4.ecc" : "cv.ecc", list,
                         1, 1, 0);
    if (r != ERR_NOERROR) {
        PrintError("load technique", r);
        OV_Disconnect(id);
        return 1;
    }
    /* The board type tells how the channel writes floats and time words. */
    r = OV_GetChannelBoardType(id, channel, &boardType);
    if (r != ERR_NOERROR) boardType = BOARD_TYPE_CHANNEL_UNKNOWN;
    csv = fopen(csvName, "w");
    if (csv == NULL) {
        perror(csvName);
        OV_Disconnect(id);
        return 1;
    }
    fprintf(csv, "time_s,Ewe_V,I_A,cycle\n");
    r = OV_StartChannel(id, channel);
    if (r != ERR_NOERROR) {
        PrintError("start", r);
        fclose(csv);
        OV_Disconnect(id);
        return 1;
    }
    for (;;) {
        int row;
        r = OV_GetData(id, channel, buf, &dinfos, &values);
        ++polls;
        if (r != ERR_NOERROR) {
            PrintError("data", r);
            status = 1;
            break;
        }
        for (row = 0; row < dinfos.NbRaws && dinfos.NbCols >= 5; ++row) {
            const Cardinal *p = buf + row * dinfos.NbCols;
            double t = 0;
            float e = 0, i = 0;
            if ((row + 1) * dinfos.NbCols > 1000) break;
            OV_ConvertTimeChannelNumericIntoSeconds((Cardinal *)p, &t, values.TimeBase, boardType);
            OV_ConvertChannelNumericIntoSingle(p[2], &e, boardType);
            OV_ConvertChannelNumericIntoSingle(p[3], &i, boardType);
            fprintf(csv, "%.6f,%.6f,%.9g,%d\n", t, e, i, (int)p[4]);
            ++points;
            tEnd = t;
            lastCycle = (int)p[4];
            if (e < eMin) eMin = e;
            if (e > eMax) eMax = e;
            if (i > iPeak) {
                iPeak = i;
                ePeak = e;
            }
        }
        if (dinfos.NbRaws > 0) {
            idle = 0;
            continue; /* more may be waiting */
        }
        if (values.State == KOVA_STATE_STOP && values.MemFilled == 0) break;
        if (++idle > 6000) { /* two minutes without a point */
            fprintf(stderr, "cv_run: no data for too long\n");
            status = 1;
            break;
        }
        SleepMs(20);
    }
    fclose(csv);
    OV_StopChannel(id, channel);
    OV_Disconnect(id);
    printf("cv: %ld points in %ld polls, %d cycles, %.3f s, Ewe %.3f..%.3f V, anodic peak %.4g A "
           "at %.4f V, written to %s\n",
           points, polls, lastCycle + 1, tEnd, eMin, eMax, iPeak, ePeak, csvName);
    return points > 0 ? status : 1;
}
