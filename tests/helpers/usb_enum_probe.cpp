// Lists what the libusb transport finds: "loaded=L open0=S open1=S open2=S"
// with the status of opening devices 0..2 (0 when opened). Run by the USB
// tests inside an emulated device tree (umockdev-run).
#include <cstdio>
#include <memory>

#include "UUsbTransport.h"

int main() {
    auto t = ferrox::LibUsbTransport();
    const bool loaded = t->Loaded();
    std::printf("loaded=%d", loaded ? 1 : 0);
    for (uint32_t i = 0; i < 3; ++i) {
        std::unique_ptr<ferrox::IUsbDevice> dev;
        const int st = loaded ? t->Open(i, dev) : -1;
        // An opened instrument has its four bulk pipes.
        const bool pipes = dev && dev->OpenPipe(0x82) && dev->OpenPipe(0x01) &&
                           dev->OpenPipe(0x85) && dev->OpenPipe(0x04);
        std::printf(" open%u=%d%s", i, st, st == 0 && !pipes ? "(no pipes)" : "");
    }
    std::printf("\n");
    return 0;
}
