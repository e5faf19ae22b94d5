/*
 * Fills the library-wide load-time record and provides the small helpers every layer shares:
 * version text, path prefixing, byte-range comparison and copy, descriptor closing and millisecond
 * timing. InitLocalInfos resets LocalInfos, then sets Directory from the platform environment,
 * DebugMode from the marker file beside it, and LibInitialized last. AddFileDir reads Directory,
 * so it relies on InitLocalInfos having run. The board-check atomics are only defined here and
 * start at zero.
 */
#include "Global.h"

#include <cstring>

#include "Env.h"
#include "Path.h"

namespace ferrox {

// Initialised before the ordinary load-time objects of every other unit (and
// destroyed after them), so that the library's load and unload code, which
// lives elsewhere, always finds it.
TLocalInfos LocalInfos __attribute__((init_priority(1000)));

std::atomic<int32_t> gLastChannelId{0};
std::atomic<int32_t> gLastBoardVersion{0};
std::atomic<int32_t> gLastBoardVU{0};
std::atomic<int32_t> gLastBoardErrorCode{0};

void InitLocalInfos() {
    platform::Env *env = platform::CurrentEnv();
    // Resetting first means a repeated call, as tests make, keeps nothing from the previous one.
    LocalInfos = TLocalInfos{};
    LocalInfos.Directory = env->ModuleDirectory();
    // An empty directory gives false without probing; otherwise the marker path is Directory plus
    // the file name, which needs Directory's trailing separator.
    LocalInfos.DebugMode =
        !LocalInfos.Directory.empty() && env->FileExists(LocalInfos.Directory + kDebugMarkerFile);
    LocalInfos.LibInitialized = true;
}

bool GetApplicationVersion(std::string &vers, bool detailed) {
    uint32_t ms = 0, ls = 0;
    if (!platform::CurrentEnv()->ModuleFileVersion(&ms, &ls)) return false;
    vers = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFFu);
    if (detailed) vers += "." + std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFFu);
    return true;
}

bool IsWindowsVista() {
    platform::TSystemVersion v;
    return platform::CurrentEnv()->SystemVersion(&v) && v.ntPlatform && v.major == 6;
}

std::string AddFileDir(const std::string &fname) {
    if (platform::HasDirectoryPart(fname)) return fname;
    return platform::JoinPath(LocalInfos.Directory, fname);
}

bool PCharCmp(const uint8_t *pCh1, const uint8_t *pCh2, int16_t i0, int16_t N) {
    // With i0 = 5 and N = 3, only index 5 is compared.
    if (i0 >= N - 1) return pCh1[i0] == pCh2[i0];
    for (int i = i0; i <= N - 1; ++i)
        if (pCh1[i] != pCh2[i]) return false;
    return true;
}

void PCharCopy(uint8_t *pCh2, const uint8_t *pCh1, int32_t N) {
    if (N < 0) return;
    // memmove allows the two ranges to overlap; N = 0 still copies one byte.
    std::memmove(pCh2, pCh1, static_cast<size_t>(N) + 1);
}

void ORCAfileClose(int &handle) {
    if (handle >= 0) {
        platform::CloseFileDescriptor(handle);
        handle = -1;
    }
}

uint64_t NowMs() { return platform::CurrentEnv()->NowMs(); }

uint64_t MilliSecondsSince(uint64_t timeStampMs) {
    const uint64_t now = NowMs();
    // With now 100 and a stamp of 150 the result is 50, not a wrapped huge value.
    return now >= timeStampMs ? now - timeStampMs : timeStampMs - now;
}

}  // namespace ferrox
