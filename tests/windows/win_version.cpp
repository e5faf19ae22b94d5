// The system's version as the library reads it, beside what a program
// without a manifest is told by GetVersionEx, for tools/test-windows.sh to
// compare with what the system says elsewhere (`ver`) and under a version
// set for this program alone.
//
// Usage: win_version
// Prints "library NT MAJOR.MINOR.BUILD vista=0|1" and
// "getversionex MAJOR.MINOR.BUILD", exits 0; 1 when the library cannot read
// the version.
#include <windows.h>

#include <cstdio>

#include "Env.h"
#include "Global.h"

int main() {
    ferrox::platform::TSystemVersion v;
    if (!ferrox::platform::Env::Default()->SystemVersion(&v)) {
        std::fprintf(stderr, "win_version: the version cannot be read\n");
        return 1;
    }
    std::printf("library %s %u.%u.%u vista=%d\n", v.ntPlatform ? "NT" : "other", v.major, v.minor,
                v.build, ferrox::IsWindowsVista() ? 1 : 0);
    OSVERSIONINFOW told{};
    told.dwOSVersionInfoSize = sizeof told;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (GetVersionExW(&told) != 0)
        std::printf("getversionex %lu.%lu.%lu\n", told.dwMajorVersion, told.dwMinorVersion,
                    told.dwBuildNumber);
#pragma GCC diagnostic pop
    return 0;
}
