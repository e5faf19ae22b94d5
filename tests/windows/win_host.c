/* A plain C host of the Windows DLL, through the public header and the
 * import library, against an emulated instrument:
 *  - the DLL exports exactly the 58 names, undecorated; each resolves by
 *    name to the function the import library leads to, and each second name
 *    to the function it names again;
 *  - in Ferrox.dll the callee pops its arguments, records passed by value
 *    included (checked on the stack itself);
 *  - records passed by value arrive whole (hardware configuration,
 *    experiment information, the parameter list of a technique);
 *  - the version text is the file-version resource's;
 *  - connect, load a technique, start, poll, convert, disconnect.
 *
 * Usage: win_host ADDRESS VERSION
 * ADDRESS serves an emulated ORCA3 with its kernels running; VERSION is the
 * project's version (a.b.c.d). Prints "win_host (N-bit): ok" and exits 0,
 * or names each failed check and exits 1. */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../c/check.h"
#include "FerroxDef.h"

typedef void (*TAnyFunction)(void);

/* The 58 exported names. */
#define FERROX_EXPORTS(X)                                                                          \
    X(OV_Connect)                                                                                  \
    X(OV_Disconnect) X(OV_TestConnection) X(OV_TestCommSpeed) X(OV_GetUSBdeviceinfos) X(           \
        OV_GetChannelsPlugged) X(OV_GetModulesPlugged) X(OV_IsChannelPlugged)                      \
        X(OV_IsModulePlugged) X(OV_GetChannelInfos) X(OV_GetModuleInfos) X(OV_GetMessage) X(       \
            OV_GetFPGAVer) X(OV_GetChannelBoardType) X(OV_GetChannelFloatFormat) X(OV_GetHardConf) \
            X(OV_SetHardConf) X(OV_GetOptErr) X(OV_LoadFirmware) X(OV_LoadFlash)                   \
                X(OV_StartChannel) X(OV_StopChannel) X(OV_StartChannels) X(OV_StopChannels) X(     \
                    OV_LoadTechnique) X(OV_UpdateParameters) X(OV_ReadParameters)                  \
                    X(OV_GetTechniqueInfos) X(OV_GetParamInfos) X(OV_SetExperimentInfos) X(        \
                        OV_GetExperimentInfos) X(OV_DefineBoolParameter) X(OV_DefineSglParameter)  \
                        X(OV_DefineIntParameter) X(OV_LoadTechnique_LV) X(OV_LoadTechnique_VEE)    \
                            X(OV_UpdateParameters_LV) X(OV_UpdateParameters_VEE) X(OV_GetData)     \
                                X(OV_GetPYRAData) X(OV_GetDataBk) X(OV_GetCurrentValues)           \
                                    X(OV_GetCurrentValuesBk) X(OV_GetData_LV) X(OV_GetData_VEE) X( \
                                        OV_ConvertNumericIntoSingle) X(OV_ConvertNumericIntoFloat) \
                                        X(OV_ConvertChannelNumericIntoSingle)                      \
                                            X(OV_ConvertTimeChannelNumericIntoTimebases)           \
                                                X(OV_ConvertTimeChannelNumericIntoSeconds)         \
                                                    X(OV_SendMsg) X(OV_SendEcalMsg) X(             \
                                                        OV_SendEcalMsgGroup) X(OV_SendMsgToRcvt)   \
                                                        X(OV_SendMsgToRcvt_g) X(OV_GetLibVersion)  \
                                                            X(OV_GetErrorMsg)                      \
                                                                X(OV_GetVolumeSerialNumber)

#define NAME_OF(f) #f,
static const char *const export_names[] = {FERROX_EXPORTS(NAME_OF)};
#define EXPORT_COUNT (sizeof(export_names) / sizeof(export_names[0]))

static int is_expected_name(const char *name) {
    size_t i;
    for (i = 0; i < EXPORT_COUNT; ++i)
        if (strcmp(export_names[i], name) == 0) return 1;
    return 0;
}

static TAnyFunction by_name(HMODULE dll, const char *name) {
    return (TAnyFunction)(void *)GetProcAddress(dll, name);
}

/* The export directory of the loaded DLL: every name it holds, and nothing
 * else than the 58. */
static void check_exports(HMODULE dll) {
    const BYTE *base = (const BYTE *)dll;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *dir =
        &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY *exp =
        (const IMAGE_EXPORT_DIRECTORY *)(base + dir->VirtualAddress);
    const DWORD *names = (const DWORD *)(base + exp->AddressOfNames);
    /* Where the import library leads, in the order of the names: read from
     * the import table at run time (an initializer could name the jump stub
     * of the program instead). */
    TAnyFunction imported[EXPORT_COUNT];
    DWORD i;
    size_t k = 0;
#define IMPORTED(f) imported[k++] = (TAnyFunction)f;
    FERROX_EXPORTS(IMPORTED)
#undef IMPORTED
    CHECK(dir->VirtualAddress != 0);
    CHECK_EQ(exp->NumberOfNames, EXPORT_COUNT);
    for (i = 0; i < exp->NumberOfNames; ++i) {
        const char *name = (const char *)(base + names[i]);
        if (!is_expected_name(name)) {
            fprintf(stderr, "unexpected export: %s\n", name);
            ++check_failures;
        }
    }
    for (k = 0; k < EXPORT_COUNT; ++k) {
        const TAnyFunction f = by_name(dll, export_names[k]);
        if (f == NULL || f != imported[k]) {
            fprintf(stderr, "%s: by name %p, through the import library %p\n", export_names[k],
                    (void *)f, (void *)imported[k]);
            ++check_failures;
        }
    }
    CHECK(by_name(dll, "OV_GetModulesPlugged") == by_name(dll, "OV_GetChannelsPlugged"));
    CHECK(by_name(dll, "OV_GetModuleInfos") == by_name(dll, "OV_GetChannelInfos"));
}

#if defined(__i386__) && defined(__GNUC__)
/* Pushes `words` zero words, calls fn and answers how many bytes of them fn
 * left on the stack: 0 when it popped its arguments (stdcall). */
int StackLeftBy(TAnyFunction fn, int words);
__asm__(
    ".text\n"
    ".globl _StackLeftBy\n"
    "_StackLeftBy:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    movl 12(%ebp), %ecx\n"
    "    movl %esp, %ebx\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl $0\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl %ebx, %eax\n"
    "    subl %esp, %eax\n"
    "    movl %ebx, %esp\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

/* Each call gets zeros only: identifier 0 names no connection, and the
 * other functions refuse a null pointer. */
static void check_callee_pops(void) {
    const struct {
        TAnyFunction fn;
        int words;
    } calls[] = {
        {(TAnyFunction)OV_GetVolumeSerialNumber, 0},
        {(TAnyFunction)OV_TestConnection, 1},
        {(TAnyFunction)OV_ConvertNumericIntoSingle, 2},
        {(TAnyFunction)OV_SetHardConf, 2 + sizeof(THardwareConf) / 4},
        {(TAnyFunction)OV_LoadTechnique, 3 + sizeof(TEccParams) / 4 + 3},
        {(TAnyFunction)OV_SetExperimentInfos, 2 + sizeof(TExperimentInfos) / 4},
        {(TAnyFunction)OV_UpdateParameters, 3 + sizeof(TEccParams) / 4 + 1},
    };
    size_t i;
    for (i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i)
        CHECK_EQ(StackLeftBy(calls[i].fn, calls[i].words), 0);
}
#endif

static void check_version(const char *expected) {
    char text[64];
    Cardinal size = sizeof(text);
    CHECK_EQ(OV_GetLibVersion(text, &size), ERR_NOERROR);
    CHECK_EQ(size, strlen(expected));
    if (strcmp(text, expected) != 0) {
        fprintf(stderr, "version %s, expected %s\n", text, expected);
        ++check_failures;
    }
}

static void check_records(Integer id) {
    THardwareConf conf, back;
    TExperimentInfos exp, expBack;
    int k;
    conf.Conn = KOVA_CONN_CETOGRND;
    conf.Ground = KOVA_MODE_FLOATING;
    CHECK_EQ(OV_SetHardConf(id, 2, conf), ERR_NOERROR);
    back.Conn = back.Ground = -1;
    CHECK_EQ(OV_GetHardConf(id, 2, &back), ERR_NOERROR);
    CHECK_EQ(back.Conn, KOVA_CONN_CETOGRND);
    CHECK_EQ(back.Ground, KOVA_MODE_FLOATING);

    memset(&exp, 0, sizeof(exp));
    exp.Group = 3;
    exp.PCidentifier = 0x1234;
    exp.TimeHMS = 101502;
    exp.TimeYMD = 20261212;
    for (k = 0; k < 256; ++k) exp.FileName[k] = (char)('A' + k % 26);
    CHECK_EQ(OV_SetExperimentInfos(id, 0, exp), ERR_NOERROR);
    memset(&expBack, 0x77, sizeof(expBack));
    CHECK_EQ(OV_GetExperimentInfos(id, 0, &expBack), ERR_NOERROR);
    CHECK_EQ(expBack.Group, 3);
    CHECK_EQ(expBack.PCidentifier, 0x1234);
    CHECK_EQ(expBack.TimeHMS, 101502);
    CHECK_EQ(expBack.TimeYMD, 20261212);
    CHECK(memcmp(expBack.FileName, exp.FileName, 256) == 0);
}

/* Open-circuit voltage for 1 s on channel 1, every point converted. */
static void run_technique(Integer id) {
    TEccParam p[3];
    TEccParams list;
    static Cardinal buf[1000];
    TDataInfos d;
    TCurrentValues v;
    Cardinal board = 0;
    int polls = 0, points = 0, k;
    double last = -1;
    list.len = 3;
    list.pParams = p;
    CHECK_EQ(OV_DefineSglParameter("Rest_time_T", 1.0f, 0, &p[0]), ERR_NOERROR);
    CHECK_EQ(OV_DefineSglParameter("Record_every_dT", 0.1f, 0, &p[1]), ERR_NOERROR);
    CHECK_EQ(OV_DefineSglParameter("Record_every_dE", 0.0f, 0, &p[2]), ERR_NOERROR);
    CHECK_EQ(OV_LoadTechnique(id, 0, "ocv.ecc", list, 1, 1, 0), ERR_NOERROR);
    CHECK_EQ(OV_GetChannelBoardType(id, 0, &board), ERR_NOERROR);
    CHECK_EQ(OV_StartChannel(id, 0), ERR_NOERROR);
    for (;;) {
        Integer r = OV_GetData(id, 0, buf, &d, &v);
        CHECK_EQ(r, ERR_NOERROR);
        if (r != ERR_NOERROR || ++polls > 3000) break;
        for (k = 0; k < d.NbRaws; ++k) {
            double t;
            float e;
            CHECK_EQ(
                OV_ConvertTimeChannelNumericIntoSeconds(&buf[k * d.NbCols], &t, v.TimeBase, board),
                ERR_NOERROR);
            CHECK_EQ(OV_ConvertChannelNumericIntoSingle(buf[k * d.NbCols + 2], &e, board),
                     ERR_NOERROR);
            CHECK(t > last);
            CHECK(e > -10.0f && e < 10.0f);
            last = t;
            ++points;
        }
        if (d.NbRaws == 0 && v.State == KOVA_STATE_STOP && v.MemFilled == 0) break;
        if (d.NbRaws == 0) Sleep(20);
    }
    /* 1 s recorded every 0.1 s: the first point at 0 and one per step. */
    CHECK(points >= 10 && points <= 12);
    CHECK(last > 0.85 && last < 1.15);
}

int main(int argc, char **argv) {
    Integer id = -1, again = -1;
    TDeviceInfos infos;
    HMODULE dll = GetModuleHandleA(sizeof(void *) == 8 ? "Ferrox64.dll" : "Ferrox.dll");
    if (argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS VERSION\n", argv[0]);
        return 2;
    }
    CHECK(dll != NULL);
    if (dll != NULL) check_exports(dll);
#if defined(__i386__) && defined(__GNUC__)
    check_callee_pops();
#endif
    check_version(argv[2]);

    CHECK_EQ(OV_Connect(argv[1], 5, &id, &infos), ERR_NOERROR);
    CHECK_EQ(infos.DeviceCode, KOVA_DEV_ORCA3);
    CHECK_EQ(OV_Connect(argv[1], 5, &again, &infos), ERR_NOERROR);
    CHECK_EQ(again, id); /* the same address: the same connection */
    CHECK_EQ(OV_TestConnection(id), ERR_NOERROR);
    check_records(id);
    run_technique(id);
    CHECK_EQ(OV_Disconnect(id), ERR_NOERROR);
    CHECK_EQ(OV_TestConnection(id), ERR_GEN_NOTCONNECTED);

    printf("win_host (%d-bit): %s\n", (int)(8 * sizeof(void *)),
           check_failures == 0 ? "ok" : "FAILED");
    return check_failures == 0 ? 0 : 1;
}
