// Library state, error texts, version and host helpers, and the exported
// symbol set of both builds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "Env.h"
#include "FerroxDef.h"
#include "Global.h"
#include "Library.h"
#include "test_support.h"

using namespace ferrox;
using ferrox::testing::ChildProcess;

namespace {

// Each message is compared byte for byte, including any trailing space. The neighbours of known
// codes (-15, -16, -18, -19, -100, -406), a positive code and INT32_MIN must all fall through to
// the same "unknown error" text.
TEST(ErrorTexts, CodesGiveTheirTextsAndEverythingElseIsUnknown) {
    struct Case {
        int32_t code;
        const char *text;
    } cases[] = {
        {0, "function succeeded"},
        {-1, "no instrument connected"},
        {-5, "selected file does not exists"},
        {-8, "invalid instrument configuration"},
        {-12, "function already in progress"},
        {-102, "too many data to transfer from the instrument (device error)"},
        {-302, "invalid firmware file "},
        {-405, "cannot load techniques : full memory"},
        {1, "unknown error"},
        {-15, "unknown error"},
        {-16, "unknown error"},
        {-18, "unknown error"},
        {-19, "unknown error"},
        {-100, "unknown error"},
        {-406, "unknown error"},
        {INT32_MIN, "unknown error"},
    };
    // Streaming c.code names which case failed, since every case runs through one EXPECT.
    for (const Case &c : cases) EXPECT_EQ(GetErrorMsg(c.code), c.text) << c.code;
}

// GetErrorMsg reads shared globals for the invalid configuration text. The channel is printed
// one-based (gLastChannelId 2 gives "Channel 3"), and the outcome chooses the sentence: version,
// VU or both. An outcome of ERR_GEN_INVALIDCONF or 0 gives the plain text.
TEST(ErrorTexts, InvalidConfigurationDescribesTheLastBoardChecked) {
    struct Case {
        int32_t channel, version, vu, outcome;
        const char *text;
    } cases[] = {
        {2, 7, 3, ERR_GEN_INVALIDBOARDVERSION,
         "invalid instrument configuration. Channel 3's board version (7) should be between 0 "
         "and 5."},
        {0, 1, 12, ERR_GEN_INVALIDBOARDVU,
         "invalid instrument configuration. Channel 1's board VU (12) should be between 0 and 7."},
        {0, 9, 8, ERR_GEN_INVALIDBOARDVERSIONANDVU,
         "invalid instrument configuration. Channel 1's board version (9) should be between 0 "
         "and 5, and its board VU (8) should be between 0 and 7."},
        {15, -3, 0, ERR_GEN_INVALIDBOARDVERSION,
         "invalid instrument configuration. Channel 16's board version (-3) should be between 0 "
         "and 5."},
        {4, 9, 9, ERR_GEN_INVALIDCONF, "invalid instrument configuration"},
        {4, 9, 9, 0, "invalid instrument configuration"},
    };
    for (const Case &c : cases) {
        // These four globals are the only input that changes the composed text, so every case sets
        // all of them before the lookup.
        gLastChannelId = c.channel;
        gLastBoardVersion = c.version;
        gLastBoardVU = c.vu;
        gLastBoardErrorCode = c.outcome;
        EXPECT_EQ(GetErrorMsg(ERR_GEN_INVALIDCONF), c.text);
        // The refined outcome codes only select a wording under ERR_GEN_INVALIDCONF; asked for
        // directly, they have no message.
        if (c.outcome != 0 && c.outcome != ERR_GEN_INVALIDCONF) {
            EXPECT_EQ(GetErrorMsg(c.outcome), "unknown error")
                << "the refined outcomes have no text of their own";
        }
    }
    // The composed text goes through the export like any other.
    gLastBoardErrorCode = ERR_GEN_INVALIDBOARDVERSIONANDVU;
    // 200 bytes is enough for the longest composed sentence (version and VU together). A
    // successful call leaves size at the text length plus its terminator.
    char buf[200];
    uint32_t size = sizeof(buf);
    // -8 is the code whose plain text is "invalid instrument configuration", as in the first test,
    // so the export must return the composed version of it.
    ASSERT_EQ(OV_GetErrorMsg(-8, buf, &size), ERR_NOERROR);
    EXPECT_EQ(size, std::strlen(buf) + 1);
    EXPECT_GT(size, 100u);
    // Cleared so that later tests, which read the same global, get the plain text again.
    gLastBoardErrorCode = 0;
}

// size is in-out and counts the terminator. "no instrument connected" is 23 characters, so 24
// succeeds, 23 fails with size unchanged and an empty text, and 40 succeeds with size cut down to
// 24. "function succeeded" needs 19, so a size of 1 fails.
TEST(ErrorTexts, ExportFollowsItsBufferProtocol) {
    char buf[40];
    struct Case {
        int32_t code;
        uint32_t size;
        int32_t result;
        uint32_t sizeAfter;
        const char *text;
    } cases[] = {
        {-1, 24, ERR_NOERROR, 24, "no instrument connected"},
        {-1, 23, ERR_GEN_FUNCTIONFAILED, 23, ""},
        {-1, 40, ERR_NOERROR, 24, "no instrument connected"},
        {0, 19, ERR_NOERROR, 19, "function succeeded"},
        {0, 1, ERR_GEN_FUNCTIONFAILED, 1, ""},
    };
    for (const Case &c : cases) {
        // Filling with 'x' makes every byte the call writes, or leaves alone, visible afterwards.
        std::memset(buf, 'x', sizeof(buf));
        uint32_t size = c.size;
        EXPECT_EQ(OV_GetErrorMsg(c.code, buf, &size), c.result) << c.code << "/" << c.size;
        EXPECT_EQ(size, c.sizeAfter);
        // On failure the expected text is empty, so the loop below requires all of the first size
        // bytes to be zero. On success it requires zeros from the end of the text up to size.
        EXPECT_EQ(std::string(buf, std::strlen(c.text)), c.text);
        for (uint32_t i = static_cast<uint32_t>(std::strlen(c.text)); i < c.size; ++i)
            ASSERT_EQ(buf[i], '\0') << "the first size bytes are cleared";
        // The byte at index size must still be 'x'. The check is skipped when size covers the
        // whole buffer, because that index lies outside buf.
        if (c.size < sizeof(buf)) {
            EXPECT_EQ(buf[c.size], 'x') << "nothing past the buffer";
        }
    }
    // A null buffer, a null size pointer and a zero size are each refused with
    // ERR_GEN_INVALIDPARAMETERS before anything is written.
    uint32_t zero = 0, size = 10;
    EXPECT_EQ(OV_GetErrorMsg(0, nullptr, &size), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_GetErrorMsg(0, buf, nullptr), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_GetErrorMsg(0, buf, &zero), ERR_GEN_INVALIDPARAMETERS);
}

// The detailed version has four dot-separated numbers (three dots). The brief one has two, and it
// must begin the detailed one.
TEST(LibVersion, FourNumbersAndItsBufferProtocol) {
    std::string expected;
    ASSERT_TRUE(GetApplicationVersion(expected, true));
    int parts = 0;
    for (char c : expected) parts += c == '.';
    EXPECT_EQ(parts, 3) << expected;
    std::string brief;
    ASSERT_TRUE(GetApplicationVersion(brief, false));
    // rfind with start position 0 can only match at index 0, so this is a prefix test.
    EXPECT_EQ(expected.rfind(brief, 0), 0u) << "the short form starts the detailed one";
    EXPECT_EQ(std::count(brief.begin(), brief.end(), '.'), 1);

    // Unlike OV_GetErrorMsg, this export reports the length without the terminator. It needs len +
    // 1 bytes and then leaves size at len; a size of exactly len is refused with size unchanged.
    const uint32_t len = static_cast<uint32_t>(expected.size());
    char buf[64];
    struct Case {
        uint32_t size;
        int32_t result;
        uint32_t sizeAfter;
    } cases[] = {{len + 1, ERR_NOERROR, len},
                 {len, ERR_GEN_INVALIDPARAMETERS, len},
                 {1, ERR_GEN_INVALIDPARAMETERS, 1},
                 {64, ERR_NOERROR, len}};
    for (const Case &c : cases) {
        std::memset(buf, 'x', sizeof(buf));
        uint32_t size = c.size;
        EXPECT_EQ(OV_GetLibVersion(buf, &size), c.result) << c.size;
        EXPECT_EQ(size, c.sizeAfter);
        if (c.result == ERR_NOERROR) {
            EXPECT_EQ(std::string(buf), expected);
        } else {
            // A refused call leaves the buffer untouched. OV_GetErrorMsg, by contrast, clears its
            // first size bytes.
            EXPECT_EQ(buf[0], 'x') << "a refused call writes nothing";
        }
    }
    uint32_t zero = 0, size = 64;
    EXPECT_EQ(OV_GetLibVersion(nullptr, &size), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_GetLibVersion(buf, &zero), ERR_GEN_INVALIDPARAMETERS);
    // A null size pointer gives ERR_GEN_FUNCTIONFAILED here, not ERR_GEN_INVALIDPARAMETERS as for
    // a null buffer or a zero size.
    EXPECT_EQ(OV_GetLibVersion(buf, nullptr), ERR_GEN_FUNCTIONFAILED);
}

// An environment that wraps the real one and changes what a test needs.
class TFakeEnv : public platform::EnvWrapper {
public:
    // Every call not overridden goes to the default environment. The file set and the directory
    // are fully faked, while VolumeSerial fails only when serialFails is set and otherwise asks
    // the wrapped environment through Target().
    TFakeEnv() : EnvWrapper(platform::Env::Default()) {}
    std::string directory;
    std::set<std::string> files;
    bool serialFails = false;
    bool FileExists(const std::string &p) override { return files.count(p) != 0; }
    std::string ModuleDirectory() override { return directory; }
    bool VolumeSerial(uint32_t *s) override { return !serialFails && Target()->VolumeSerial(s); }
};

// Debug mode is on only when exactly "<directory>Ferrox.dll.debug" exists. A file in the parent
// directory, a lower-case name, or a bare name with no directory known all leave it off.
TEST(LibraryState, DirectoryAndDebugModeComeFromBesideTheLibrary) {
    TFakeEnv env;
    // The fake stays installed for the whole test; the last two lines restore the real environment
    // and rebuild LocalInfos from it, so tests that follow see real state.
    platform::SetEnvForTesting(&env);
    struct Case {
        std::string directory;
        std::set<std::string> files;
        bool debug;
    } cases[] = {
        {"/opt/lab/lib/", {}, false},
        {"/opt/lab/lib/", {"/opt/lab/lib/Ferrox.dll.debug"}, true},
        {"/opt/lab/lib/", {"/opt/lab/Ferrox.dll.debug", "/opt/lab/lib/ferrox.dll.debug"}, false},
        {"", {"Ferrox.dll.debug"}, false},
    };
    for (const Case &c : cases) {
        env.directory = c.directory;
        env.files = c.files;
        // LocalInfos is a snapshot taken at this call, so each case must re-run it after changing
        // the fake.
        InitLocalInfos();
        EXPECT_TRUE(LocalInfos.LibInitialized);
        EXPECT_EQ(LocalInfos.Directory, c.directory);
        EXPECT_EQ(LocalInfos.DebugMode, c.debug);
    }
    // With an empty directory, AddFileDir returns the name unchanged. With a directory known, only
    // a plain file name gets it prepended; absolute paths and names containing '/' are returned as
    // given.
    EXPECT_EQ(AddFileDir("cv.ecc"), "cv.ecc");  // last case: no directory known
    env.directory = "/opt/lab/lib/";
    InitLocalInfos();
    EXPECT_EQ(AddFileDir("cv.ecc"), "/opt/lab/lib/cv.ecc");
    EXPECT_EQ(AddFileDir("/data/cv.ecc"), "/data/cv.ecc");
    EXPECT_EQ(AddFileDir("sub/cv.ecc"), "sub/cv.ecc");
    platform::SetEnvForTesting(nullptr);
    InitLocalInfos();
}

TEST(LibraryState, TheModuleDirectoryIsTheDirectoryOfTheCodeNotTheWorkingDirectory) {
    // In this test program the library's code is linked into the executable.
    char exe[PATH_MAX];
    // readlink does not add a terminator, so the string is built from the returned length n. The
    // kept directory ends with '/', as ModuleDirectory's result does.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, static_cast<size_t>(n));
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    // Moving the working directory to "/" shows that the module directory does not follow the
    // working directory. This change lasts for the rest of the process.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(platform::Env::Default()->ModuleDirectory(), dir);
    // LocalInfos is read here without re-initialising, and it must already hold the same
    // directory.
    EXPECT_EQ(LocalInfos.Directory, dir);
    EXPECT_TRUE(LocalInfos.LibInitialized);
}

// The expected serial is the two 32-bit halves of the root file system's f_fsid XORed; halves
// 0x1234 and 0x00FF, for example, give 0x12CB. When the environment cannot read the serial, the
// export returns 0.
TEST(LibraryState, VolumeSerialIsTheRootFileSystemsAndZeroWhenUnreadable) {
    struct statfs fs {};
    ASSERT_EQ(statfs("/", &fs), 0);
    uint32_t halves[2];
    std::memcpy(halves, &fs.f_fsid, sizeof(halves));
    EXPECT_EQ(OV_GetVolumeSerialNumber(), halves[0] ^ halves[1]);
    TFakeEnv env;
    env.serialFails = true;
    platform::SetEnvForTesting(&env);
    EXPECT_EQ(OV_GetVolumeSerialNumber(), 0u);
    platform::SetEnvForTesting(nullptr);
}

TEST(LibraryState, BothBuildsReportTheSameVolumeSerial) {
    // An empty FERROX_OTHER_BUILD_DIR means no build of the other width is configured, and the
    // test skips. It also skips when that build has no volume_serial helper.
    const std::string other = FERROX_OTHER_BUILD_DIR;
    if (other.empty()) GTEST_SKIP() << "the other width's build tree is not configured";
    const std::string probe = other + "/helpers/volume_serial";
    if (access(probe.c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << probe;
    ChildProcess child;
    ASSERT_TRUE(child.Start(probe, {}));
    // The helper's single output line must equal this process's number as decimal text, so both
    // widths derive the same serial.
    EXPECT_EQ(child.ReadLine(10000), std::to_string(OV_GetVolumeSerialNumber()));
}

// The system's own report decides: only the NT family at major version 6.
TEST(Helpers, IsWindowsVistaOnlyForNtSix) {
    class TVersionEnv : public platform::EnvWrapper {
    public:
        // When readable is false, SystemVersion returns false and leaves *v as it was, so
        // IsWindowsVista must handle a failed read.
        TVersionEnv() : EnvWrapper(platform::Env::Default()) {}
        bool readable = true;
        platform::TSystemVersion version;
        bool SystemVersion(platform::TSystemVersion *v) override {
            if (readable) *v = version;
            return readable;
        }
    } env;
    // Only nt true with major 6 gives true, for any minor. The fourth field of TSystemVersion is
    // the same in every case, so it cannot decide the outcome.
    struct Case {
        bool readable, nt;
        uint32_t major, minor;
        bool vista;
    } cases[] = {
        {true, true, 6, 0, true},    // Vista
        {true, true, 6, 1, true},    // 7
        {true, true, 6, 3, true},    // 8.1
        {true, true, 5, 1, false},   // XP
        {true, true, 10, 0, false},  // 10 and 11
        {true, false, 6, 1, false},  // a Linux kernel 6.1
        {false, true, 6, 1, false},  // unreadable
    };
    platform::SetEnvForTesting(&env);
    for (const Case &c : cases) {
        env.readable = c.readable;
        env.version = platform::TSystemVersion{c.nt, c.major, c.minor, 7601};
        EXPECT_EQ(IsWindowsVista(), c.vista) << c.nt << " " << c.major << "." << c.minor;
    }
    platform::SetEnvForTesting(nullptr);
    // This system: not the NT family, whatever its kernel's numbers.
    platform::TSystemVersion real;
    // The real report on this host must say not NT, with a nonzero major, and so IsWindowsVista is
    // false.
    ASSERT_TRUE(platform::Env::Default()->SystemVersion(&real));
    EXPECT_FALSE(real.ntPlatform);
    EXPECT_GT(real.major, 0u);
    EXPECT_FALSE(IsWindowsVista());
}

// The cases fix the positions compared: from i0 up to n - 1, and position i0 itself even when n is
// not above it. a and b differ only at index 2, so (0,2) checks 0 and 1 and is equal, while (2,2)
// checks index 2 and is not.
TEST(Helpers, ByteComparisonAndCopyFollowTheirPositionRules) {
    const uint8_t a[] = {1, 2, 3, 4, 5};
    const uint8_t b[] = {1, 2, 9, 4, 5};
    struct Case {
        int16_t i0, n;
        bool equal;
    } cases[] = {{0, 2, true},  {0, 3, false}, {3, 5, true}, {2, 3, false},
                 {2, 2, false}, {4, 1, true},  {1, 1, true}};
    for (const Case &c : cases) EXPECT_EQ(PCharCmp(a, b, c.i0, c.n), c.equal) << c.i0 << "," << c.n;

    // out[5] starts as 0xEE to show the copy stops after N + 1 bytes. A count of -1 copies
    // nothing, 0 copies one byte, and 4 copies all five.
    uint8_t out[6] = {0, 0, 0, 0, 0, 0xEE};
    PCharCopy(out, a, -1);
    EXPECT_EQ(out[0], 0);
    PCharCopy(out, a, 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    PCharCopy(out, a, 4);
    EXPECT_EQ(std::memcmp(out, a, 5), 0);
    EXPECT_EQ(out[5], 0xEE) << "N + 1 bytes, no more";
}

TEST(Helpers, FileCloseAndElapsedTime) {
    // ORCAfileClose takes the descriptor by reference. It closes a non-negative one and sets it to
    // -1, and leaves a negative value as it is.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ORCAfileClose(fd);
    EXPECT_EQ(fd, -1);
    int negative = -5;
    ORCAfileClose(negative);
    EXPECT_EQ(negative, -5);

    const uint64_t now = NowMs();
    // A stamp 5000 ahead of now must yield at least 4000; the check sets no upper bound.
    EXPECT_LT(MilliSecondsSince(now), 1000u);
    EXPECT_GE(MilliSecondsSince(now + 5000), 4000u) << "a stamp in the future counts too";
    // After sleeping 30 ms, the elapsed count must be at least 30.
    platform::Env::Default()->SleepMs(30);
    EXPECT_GE(MilliSecondsSince(now), 30u);
}

// The 58 exported names, and nothing else, in both builds.
std::set<std::string> ExportedNames(const std::string &lib) {
    std::set<std::string> names;
    // The path is single-quoted so spaces in it survive the shell, and nm's errors are discarded.
    // If popen fails, the empty set is returned. Only lines that split into address, type and name
    // add a name, and the field widths 63/7/399 leave room for each terminator.
    const std::string cmd = "nm -D --defined-only '" + lib + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        char addr[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

// This set is the exact expected export list for both widths. Both ExportedSymbols tests compare
// against it, and the first also checks its size.
const std::set<std::string> kExportNames = {"OV_Connect",
                                            "OV_Disconnect",
                                            "OV_TestConnection",
                                            "OV_TestCommSpeed",
                                            "OV_GetUSBdeviceinfos",
                                            "OV_GetChannelsPlugged",
                                            "OV_GetModulesPlugged",
                                            "OV_IsChannelPlugged",
                                            "OV_IsModulePlugged",
                                            "OV_GetChannelInfos",
                                            "OV_GetModuleInfos",
                                            "OV_GetMessage",
                                            "OV_GetFPGAVer",
                                            "OV_GetChannelBoardType",
                                            "OV_GetChannelFloatFormat",
                                            "OV_GetHardConf",
                                            "OV_SetHardConf",
                                            "OV_GetOptErr",
                                            "OV_LoadFirmware",
                                            "OV_LoadFlash",
                                            "OV_StartChannel",
                                            "OV_StopChannel",
                                            "OV_StartChannels",
                                            "OV_StopChannels",
                                            "OV_LoadTechnique",
                                            "OV_UpdateParameters",
                                            "OV_ReadParameters",
                                            "OV_GetTechniqueInfos",
                                            "OV_GetParamInfos",
                                            "OV_SetExperimentInfos",
                                            "OV_GetExperimentInfos",
                                            "OV_DefineBoolParameter",
                                            "OV_DefineSglParameter",
                                            "OV_DefineIntParameter",
                                            "OV_LoadTechnique_LV",
                                            "OV_LoadTechnique_VEE",
                                            "OV_UpdateParameters_LV",
                                            "OV_UpdateParameters_VEE",
                                            "OV_GetData",
                                            "OV_GetPYRAData",
                                            "OV_GetDataBk",
                                            "OV_GetCurrentValues",
                                            "OV_GetCurrentValuesBk",
                                            "OV_GetData_LV",
                                            "OV_GetData_VEE",
                                            "OV_ConvertNumericIntoSingle",
                                            "OV_ConvertNumericIntoFloat",
                                            "OV_ConvertChannelNumericIntoSingle",
                                            "OV_ConvertTimeChannelNumericIntoTimebases",
                                            "OV_ConvertTimeChannelNumericIntoSeconds",
                                            "OV_SendMsg",
                                            "OV_SendEcalMsg",
                                            "OV_SendEcalMsgGroup",
                                            "OV_SendMsgToRcvt",
                                            "OV_SendMsgToRcvt_g",
                                            "OV_GetLibVersion",
                                            "OV_GetErrorMsg",
                                            "OV_GetVolumeSerialNumber"};

TEST(ExportedSymbols, ExactlyThe58NamesInThisBuild) {
    // Checking the count guards the list itself, so an edit that drops or duplicates an entry
    // fails here first.
    ASSERT_EQ(kExportNames.size(), 58u);
    const std::set<std::string> names = ExportedNames(FERROX_SHARED_LIB);
    // An empty result means nm failed or found nothing. Stopping here keeps that apart from a
    // mismatch of names.
    ASSERT_FALSE(names.empty()) << "nm found nothing in " << FERROX_SHARED_LIB;
    EXPECT_EQ(names, kExportNames);
}

TEST(ExportedSymbols, ExactlyThe58NamesInTheOtherBuild) {
    const std::string other = FERROX_OTHER_BUILD_DIR;
    if (other.empty()) GTEST_SKIP() << "the other width's build tree is not configured";
    const std::string lib =
        other + (sizeof(void *) == 8 ? "/lib/libFerrox.so" : "/lib/libFerrox64.so");
    if (access(lib.c_str(), R_OK) != 0) GTEST_SKIP() << "not built: " << lib;
    EXPECT_EQ(ExportedNames(lib), kExportNames);
}

// The deliverable exports every conversion entry under its C name.
TEST(ConvExports, SharedLibraryExportsThem) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here. RTLD_LOCAL keeps
    // the library's names private to this handle, so dlsym below finds the shared library's own
    // entries.
    void *lib = dlopen(FERROX_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name :
         {"OV_DefineBoolParameter", "OV_DefineSglParameter", "OV_DefineIntParameter",
          "OV_ConvertNumericIntoSingle", "OV_ConvertNumericIntoFloat",
          "OV_ConvertChannelNumericIntoSingle", "OV_ConvertTimeChannelNumericIntoTimebases",
          "OV_ConvertTimeChannelNumericIntoSeconds"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // The pointer is typed like the linked function, so the exported entry is called with the same
    // signature. The input 0x00C00000 must come back as -1.5f with ERR_NOERROR.
    auto convert = reinterpret_cast<decltype(&OV_ConvertNumericIntoSingle)>(
        dlsym(lib, "OV_ConvertNumericIntoSingle"));
    if (convert != nullptr) {
        float f = 0.0f;
        EXPECT_EQ(convert(0x00C00000u, &f), ERR_NOERROR);
        EXPECT_EQ(f, -1.5f);
    }
    // convert points into the library and is not used past this call.
    dlclose(lib);
}

}  // namespace
