/* The technique debug display on Windows: OV_LoadTechnique with
 * DisplayParams shows the file name and the parameters in a modal
 * information box titled "Parameters" with OK and Cancel. A watchdog thread
 * of this host finds the box, reads its text, checks its buttons and answers
 * Cancel, which ends the display and not the load. Needs a display (Xvfb
 * under Wine).
 *
 * Usage: win_msgbox ADDRESS [HOLD_MS]
 * ADDRESS serves an emulated ORCA3 with its kernels running. With HOLD_MS
 * the watchdog leaves the box on the screen that long before answering,
 * after printing "box shown at LEFT,TOP RIGHT,BOTTOM" (its frame), for a
 * screenshot taken from outside. Prints
 * "win_msgbox (N-bit): ok" and exits 0, or names each failed check and
 * exits 1; 3 when no box came and went within 30 s. */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "../c/check.h"
#include "FerroxDef.h"

/* What the watchdog saw of the box. */
static volatile LONG boxes = 0;
static int sawOkAndCancel = 0, sawFileName = 0, sawParameter = 0, sawIcon = 0;
static DWORD holdMs = 0;

static BOOL CALLBACK ReadChild(HWND child, LPARAM unused) {
    wchar_t text[4096];
    wchar_t cls[64];
    (void)unused;
    GetClassNameW(child, cls, 64);
    if (GetWindowTextW(child, text, 4096) > 0) {
        if (wcsstr(text, L"ocv.ecc") != NULL) sawFileName = 1;
        if (wcsstr(text, L"[single] Rest_time_T = 1") != NULL) sawParameter = 1;
    }
    /* The icon is a static control holding an icon. */
    if (_wcsicmp(cls, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_ICON) == SS_ICON)
        sawIcon = 1;
    return TRUE;
}

static DWORD WINAPI Watchdog(LPVOID unused) {
    DWORD waited = 0;
    (void)unused;
    for (; waited < 30000; waited += 50) {
        HWND box = FindWindowW(L"#32770", L"Parameters");
        if (box != NULL && IsWindowVisible(box)) {
            HWND ok = GetDlgItem(box, IDOK), cancel = GetDlgItem(box, IDCANCEL);
            InterlockedIncrement(&boxes);
            sawOkAndCancel = ok != NULL && cancel != NULL;
            EnumChildWindows(box, ReadChild, 0);
            if (holdMs > 0) {
                RECT r;
                GetWindowRect(box, &r);
                printf("box shown at %ld,%ld %ld,%ld\n", r.left, r.top, r.right, r.bottom);
                fflush(stdout);
                Sleep(holdMs);
                waited += holdMs;
            }
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)cancel);
            /* Cancel ends the display: no second box. */
            while (IsWindow(box) && waited < 30000) {
                Sleep(50);
                waited += 50;
            }
            continue;
        }
        Sleep(50);
    }
    fprintf(stderr, "win_msgbox: the load did not end within 30 s\n");
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

int main(int argc, char **argv) {
    Integer id = -1;
    TDeviceInfos infos;
    TEccParam p[3];
    TEccParams list;
    HANDLE watchdog;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s ADDRESS [HOLD_MS]\n", argv[0]);
        return 2;
    }
    if (argc == 3) holdMs = (DWORD)strtoul(argv[2], NULL, 10);
    CHECK(OV_Connect(argv[1], 5, &id, &infos) == ERR_NOERROR);
    list.len = 3;
    list.pParams = p;
    CHECK(OV_DefineSglParameter("Rest_time_T", 1.0f, 0, &p[0]) == ERR_NOERROR);
    CHECK(OV_DefineSglParameter("Record_every_dT", 0.1f, 0, &p[1]) == ERR_NOERROR);
    CHECK(OV_DefineSglParameter("Record_every_dE", 0.0f, 0, &p[2]) == ERR_NOERROR);
    watchdog = CreateThread(NULL, 0, Watchdog, NULL, 0, NULL);
    /* Cancelling the display does not stop the load. */
    CHECK(OV_LoadTechnique(id, 0, "ocv.ecc", list, 1, 1, 1) == ERR_NOERROR);
    if (InterlockedCompareExchange(&boxes, 0, 0) == 0) {
        /* The box may still be on its way out: give the watchdog its time. */
        WaitForSingleObject(watchdog, 1000);
    }
    CHECK(boxes == 1);
    CHECK(sawOkAndCancel);
    CHECK(sawFileName);
    CHECK(sawParameter);
    CHECK(sawIcon);
    CHECK(OV_Disconnect(id) == ERR_NOERROR);
    printf("win_msgbox (%d-bit): %s\n", (int)(8 * sizeof(void *)),
           check_failures == 0 ? "ok" : "FAILED");
    fflush(stdout);
    /* The watchdog may still be looking for a second box. */
    TerminateProcess(GetCurrentProcess(), check_failures == 0 ? 0 : 1);
    return check_failures == 0 ? 0 : 1;
}
