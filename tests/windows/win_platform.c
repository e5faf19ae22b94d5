/* What the DLL does to the host's threads, seen from the host:
 *  - COM: the thread that loaded the DLL is in a single-threaded apartment
 *    from its first connection on; another thread that connects is left
 *    as it was;
 *  - the reader threads of a TCP connection: one at normal priority (link
 *    1, the commands) and two at the lowest (links 2 and 3); none left
 *    after the disconnection.
 *
 * Usage: win_platform DLL ADDRESS
 * ADDRESS serves an emulated instrument over TCP. Prints
 * "win_platform (N-bit): ok" and exits 0, or names each failed check and
 * exits 1. */
#define WIN32_LEAN_AND_MEAN
#define _WIN32_WINNT 0x0601
/* clang-format off */
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>
/* clang-format on */

#include <stdio.h>

#include "../c/check.h"
#include "FerroxDef.h"

typedef Integer(FERROX_CALL *TConnectFn)(const char *, Byte, pint32, PDeviceInfos);
typedef Integer(FERROX_CALL *TIdFn)(Integer);

static TConnectFn gConnect;
static TIdFn gDisconnect;
static const char *gAddress;

/* The calling thread's apartment: 0 none, 1 single-threaded, 2 other. */
static int Apartment(void) {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    const HRESULT hr = CoGetApartmentType(&type, &qualifier);
    if (hr == CO_E_NOTINITIALIZED) return 0;
    if (SUCCEEDED(hr) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA)) return 1;
    return 2;
}

/* This process's threads not in `before` (count nBefore), by priority. */
static void CountNew(const DWORD *before, int nBefore, int *normal, int *lowest, int *other,
                     DWORD *ids, int *nIds) {
    THREADENTRY32 entry;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    *normal = *lowest = *other = 0;
    if (nIds != NULL) *nIds = 0;
    if (snap == INVALID_HANDLE_VALUE) return;
    entry.dwSize = sizeof entry;
    if (Thread32First(snap, &entry)) {
        do {
            int i, seen = 0;
            HANDLE t;
            if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
            if (ids != NULL && *nIds < 64) ids[(*nIds)++] = entry.th32ThreadID;
            for (i = 0; i < nBefore; ++i) seen |= before[i] == entry.th32ThreadID;
            if (seen || entry.th32ThreadID == GetCurrentThreadId()) continue;
            t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
            if (t == NULL) continue;
            switch (GetThreadPriority(t)) {
                case THREAD_PRIORITY_NORMAL:
                    ++*normal;
                    break;
                case THREAD_PRIORITY_LOWEST:
                    ++*lowest;
                    break;
                default:
                    ++*other;
                    break;
            }
            CloseHandle(t);
        } while (Thread32Next(snap, &entry));
    }
    CloseHandle(snap);
}

/* Connects from another thread, which must keep its apartment. */
static DWORD WINAPI OtherThread(LPVOID unused) {
    Integer id = -1;
    TDeviceInfos infos;
    (void)unused;
    CHECK(gConnect(gAddress, 5, &id, &infos) == ERR_NOERROR);
    CHECK(Apartment() == 0);
    if (id >= 0) CHECK(gDisconnect(id) == ERR_NOERROR);
    return 0;
}

int main(int argc, char **argv) {
    HMODULE module;
    HANDLE other;
    Integer id = -1;
    TDeviceInfos infos;
    DWORD before[64];
    int nBefore = 0, normal, lowest, others, waited;
    if (argc != 3) {
        fprintf(stderr, "usage: %s DLL ADDRESS\n", argv[0]);
        return 2;
    }
    gAddress = argv[2];
    CHECK(Apartment() == 0);
    module = LoadLibraryA(argv[1]);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s (%lu)\n", argv[1], GetLastError());
        return 1;
    }
    gConnect = (TConnectFn)(void *)GetProcAddress(module, "OV_Connect");
    gDisconnect = (TIdFn)(void *)GetProcAddress(module, "OV_Disconnect");
    if (gConnect == NULL || gDisconnect == NULL) return 1;
    /* Not at the load itself (the loader lock was held). */
    CHECK(Apartment() == 0);

    other = CreateThread(NULL, 0, OtherThread, NULL, 0, NULL);
    CHECK(other != NULL);
    if (other != NULL) {
        WaitForSingleObject(other, 60000);
        CloseHandle(other);
    }
    CHECK(Apartment() == 0);

    CountNew(NULL, 0, &normal, &lowest, &others, before, &nBefore);
    CHECK(gConnect(gAddress, 5, &id, &infos) == ERR_NOERROR);
    CHECK(Apartment() == 1);
    CountNew(before, nBefore, &normal, &lowest, &others, NULL, NULL);
    printf("readers: %d normal, %d lowest, %d other\n", normal, lowest, others);
    CHECK(normal == 1);
    CHECK(lowest == 2);
    CHECK(others == 0);
    CHECK(gDisconnect(id) == ERR_NOERROR);
    /* The readers end with the links (each within one wait slice). */
    for (waited = 0; waited < 5000; waited += 50) {
        CountNew(before, nBefore, &normal, &lowest, &others, NULL, NULL);
        if (normal + lowest + others == 0) break;
        Sleep(50);
    }
    CHECK(normal + lowest + others == 0);

    if (check_failures != 0) return 1;
    printf("win_platform (%d-bit): ok\n", (int)(sizeof(void *) * 8));
    return 0;
}
