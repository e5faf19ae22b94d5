// Prints the volume serial number the library reports, for the test that
// compares both builds.
#include <cstdio>

#include "FerroxDef.h"

int main() {
    std::printf("%u\n", static_cast<unsigned>(OV_GetVolumeSerialNumber()));
    return 0;
}
