/* The progress window of a real loading through the DLL: OV_LoadFirmware
 * with ShowGauge on one channel of an emulated instrument. A watcher thread
 * of this host looks for the window while the loading runs: it must be
 * shown, 394 x 50 (no wait line for firmware), owned by the thread that
 * called the export, and gone once the call returns. Needs a display (Xvfb
 * under Wine).
 *
 * Usage: win_firmware_gauge ADDRESS
 * Prints "win_firmware_gauge (N-bit): ok" and exits 0, or names each failed
 * check and exits 1. */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../c/check.h"
#include "FerroxDef.h"

/* What the watcher saw; written by it, read after it ended. */
static volatile LONG stop = 0;
static int seenVisible = 0, seenWidth = 0, seenHeight = 0;
static DWORD seenOwner = 0;

static DWORD WINAPI Watcher(LPVOID unused) {
    (void)unused;
    while (!InterlockedCompareExchange(&stop, 0, 0)) {
        HWND w = FindWindowW(NULL, L"ferrox progress");
        RECT r;
        if (w != NULL && IsWindowVisible(w) && GetWindowRect(w, &r)) {
            seenVisible = 1;
            seenWidth = r.right - r.left;
            seenHeight = r.bottom - r.top;
            seenOwner = GetWindowThreadProcessId(w, NULL);
        }
        Sleep(5);
    }
    return 0;
}

int main(int argc, char **argv) {
    Integer id = -1;
    TDeviceInfos infos;
    uint8_t channels[16];
    int32_t results[16];
    HANDLE watcher;
    if (argc != 2) {
        fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    CHECK(OV_Connect(argv[1], 5, &id, &infos) == ERR_NOERROR);
    memset(channels, 0, sizeof channels);
    memset(results, 0x55, sizeof results);
    channels[0] = 1;
    watcher = CreateThread(NULL, 0, Watcher, NULL, 0, NULL);
    /* The model's default images, beside the DLL; loaded even where a
     * kernel runs already. */
    CHECK(OV_LoadFirmware(id, channels, results, 16, 1, 1, NULL, NULL) == ERR_NOERROR);
    CHECK(results[0] == ERR_NOERROR);
    /* Destroyed before the call returned. */
    CHECK(FindWindowW(NULL, L"ferrox progress") == NULL);
    InterlockedExchange(&stop, 1);
    WaitForSingleObject(watcher, 5000);
    printf("window seen: %d, %dx%d\n", seenVisible, seenWidth, seenHeight);
    CHECK(seenVisible);
    CHECK(seenWidth == 394 && seenHeight == 50);
    CHECK(seenOwner == GetCurrentThreadId());
    CHECK(OV_Disconnect(id) == ERR_NOERROR);
    if (check_failures != 0) return 1;
    printf("win_firmware_gauge (%d-bit): ok\n", (int)(8 * sizeof(void *)));
    return 0;
}
