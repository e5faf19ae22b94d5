// The simulated instrument in debug mode: the plain C host of
// tests/c/c_virtual_check.c (which ctest also runs as it stands) against a
// copy of this width's shared library with the debug marker beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "test_support.h"

namespace fs = std::filesystem;
using ferrox::testing::ChildProcess;
using ferrox::testing::ScopedLockDir;

TEST(VirtualInstrument, C99HostInDebugMode) {
    ScopedLockDir locks;
    ASSERT_FALSE(locks.root.empty());
    const fs::path lib = FERROX_SHARED_LIB;
    const fs::path dir = fs::path(locks.root) / "lib";
    fs::create_directories(dir);
    fs::copy_file(lib, dir / lib.filename());
    {
        std::FILE *f = std::fopen((dir / "Ferrox.dll.debug").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

    // The host's library search path goes before the run path it was linked with.
    const char *old = std::getenv("LD_LIBRARY_PATH");
    const std::string saved = old != nullptr ? old : "";
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    ChildProcess host;
    const std::string techniques = std::string(FERROX_BINARY_DIR) + "/lib/";
    const bool started =
        host.Start(std::string(FERROX_HELPER_DIR) + "/c_virtual_check",
                   {"debug", techniques + "ocv.ecc", techniques + "ocv4.ecc"}, true);
    if (old != nullptr)
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(started);
    std::string out, line;
    while (!(line = host.ReadLine(60000)).empty()) out += line + "\n";
    EXPECT_EQ(host.Wait(), 0) << out;
    EXPECT_NE(out.find("debug): ok"), std::string::npos) << out;
}
