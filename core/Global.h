// Library-wide state and the small helpers shared by every layer.
//
// LocalInfos is written once, while the library is loaded (before any host
// call can run), and only read afterwards, from any thread, without a lock.
//
// Ground floor: every layer may include this file; it includes nothing of
// theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "FerroxDef.h"
#include "Settings.h"

namespace ferrox {

struct TLocalInfos {
    bool LibInitialized = false;
    std::string Directory;   // directory of the library file, ending with a path separator
    bool DebugMode = false;  // the debug marker file existed at load
};

extern TLocalInfos LocalInfos;

// Load-time initialisation: fills LocalInfos from the platform environment.
// Called once when the library is loaded; tests may call it again.
void InitLocalInfos();

// Last board-check record: written by the instrument configuration check
// each time it examines a channel board, read by GetErrorMsg. Process-wide;
// relaxed atomics, since each value is read on its own for a text.
extern std::atomic<int32_t> gLastChannelId;
extern std::atomic<int32_t> gLastBoardVersion;
extern std::atomic<int32_t> gLastBoardVU;
extern std::atomic<int32_t> gLastBoardErrorCode;

// Version of the library: "major.minor" or, detailed, "major.minor.patch.tweak".
bool GetApplicationVersion(std::string &vers, bool detailed);

// fname prefixed with LocalInfos.Directory when it has no directory part.
std::string AddFileDir(const std::string &fname);

// Compares positions i0 .. N-1 of two buffers (only i0 when i0 >= N-1).
bool PCharCmp(const uint8_t *pCh1, const uint8_t *pCh2, int16_t i0, int16_t N);

// Copies positions 0 .. N (N + 1 bytes) from pCh1 to pCh2; nothing when N < 0.
void PCharCopy(uint8_t *pCh2, const uint8_t *pCh1, int32_t N);

// Closes a file descriptor when it is >= 0 (errors ignored) and sets it to -1.
void ORCAfileClose(int &handle);

// Whole milliseconds between now and a time stamp taken with NowMs(), as an
// absolute value.
uint64_t NowMs();
uint64_t MilliSecondsSince(uint64_t timeStampMs);

// True when the system reports the Windows NT family with major version 6
// (Vista, 7, 8 and 8.1); never elsewhere.
bool IsWindowsVista();

// Modules of the 64-channel model: eight channels to a module.
inline int GetCELLAmodule1(int ch1) { return (ch1 - 1) / 8 + 1; }
inline int GetCELLAmodule0(int ch0) { return (ch0 >> 3) & 31; }

}  // namespace ferrox
