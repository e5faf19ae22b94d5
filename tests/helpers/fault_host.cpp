// fault_host ADDRESS TIMEOUT_S
//
// A host program for fault tests: connects to ADDRESS through the exports
// with a time-out of TIMEOUT_S seconds and prints "connected" (or "error N").
// Then it obeys lines on its standard input:
//   rcvt   prints "calling", then sends a raw message to the communication
//          board (holding the instrument's lock for the whole call) and
//          prints "result N" once the call returns
// It ends at the end of its input without disconnecting, or when killed.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "FerroxDef.h"

namespace {

void Say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fault_host ADDRESS TIMEOUT_S\n");
        return 2;
    }
    int32_t id = -1;
    TDeviceInfos infos{};
    const int32_t r = OV_Connect(argv[1], static_cast<uint8_t>(std::atoi(argv[2])), &id, &infos);
    if (r != ERR_NOERROR) {
        Say("error " + std::to_string(r));
        return 1;
    }
    Say("connected");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "rcvt") {
            Say("calling");
            uint8_t buf[1000] = {'h', 'o', 's', 't'};
            uint32_t len = 4;
            Say("result " + std::to_string(OV_SendMsgToRcvt(id, buf, &len)));
        }
    }
    std::_Exit(0);
}
