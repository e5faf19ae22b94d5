/* Loads and unloads the DLL several times with a connection open, as a host
 * that forgets OV_Disconnect does, then exits with the DLL loaded and a
 * connection open. Neither an unload nor the exit may hang or crash: a
 * watchdog ends the process with status 3 after 60 s.
 *
 * Usage: win_unload DLL ADDRESS ROUNDS
 * Prints "win_unload (N-bit): ok" and exits 0, or names the failed step and
 * exits 1. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "FerroxDef.h"

typedef Integer(FERROX_CALL *TConnectFn)(const char *, Byte, pint32, PDeviceInfos);
typedef Integer(FERROX_CALL *TIdFn)(Integer);

static DWORD WINAPI Watchdog(LPVOID unused) {
    (void)unused;
    Sleep(60000);
    fprintf(stderr, "win_unload: still running after 60 s: a hang\n");
    fflush(stderr);
    /* Not ExitProcess: a hang under the loader lock would hold it too. */
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

/* Loads the DLL, connects and checks the connection; the module, or null. */
static HMODULE LoadAndConnect(const char *dll, const char *address, int round) {
    HMODULE module = LoadLibraryA(dll);
    TConnectFn connect;
    TIdFn test;
    Integer id = -1, r;
    TDeviceInfos infos;
    if (module == NULL) {
        fprintf(stderr, "round %d: cannot load %s (%lu)\n", round, dll, GetLastError());
        return NULL;
    }
    connect = (TConnectFn)(void *)GetProcAddress(module, "OV_Connect");
    test = (TIdFn)(void *)GetProcAddress(module, "OV_TestConnection");
    if (connect == NULL || test == NULL) {
        fprintf(stderr, "round %d: exports not found\n", round);
        return NULL;
    }
    r = connect(address, 5, &id, &infos);
    if (r != ERR_NOERROR || test(id) != ERR_NOERROR) {
        fprintf(stderr, "round %d: connect %d, identifier %d\n", round, (int)r, (int)id);
        return NULL;
    }
    return module;
}

int main(int argc, char **argv) {
    int rounds, i;
    HMODULE module;
    if (argc != 4) {
        fprintf(stderr, "usage: %s DLL ADDRESS ROUNDS\n", argv[0]);
        return 2;
    }
    rounds = atoi(argv[3]);
    CloseHandle(CreateThread(NULL, 0, Watchdog, NULL, 0, NULL));
    for (i = 1; i <= rounds; ++i) {
        module = LoadAndConnect(argv[1], argv[2], i);
        if (module == NULL) return 1;
        if (!FreeLibrary(module)) {
            fprintf(stderr, "round %d: FreeLibrary failed (%lu)\n", i, GetLastError());
            return 1;
        }
    }
    /* The last one stays: the process ends with it loaded and connected. */
    if (LoadAndConnect(argv[1], argv[2], rounds + 1) == NULL) return 1;
    printf("win_unload (%d-bit): ok\n", (int)(8 * sizeof(void *)));
    fflush(stdout);
    return 0;
}
