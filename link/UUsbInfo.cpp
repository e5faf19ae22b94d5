#include "UUsbInfo.h"

#include <memory>

#include "UUsbComm.h"
#include "UUsbTransport.h"

namespace ferrox {

// A device object of its own, never one of an open session: the device is
// opened, read and closed here on every path.
bool ReadUsbDeviceStrings(uint32_t index, std::string &company, std::string &device,
                          std::string &serial) {
    company.clear();
    device.clear();
    serial.clear();
    try {
        std::shared_ptr<IUsbTransport> transport = UsbTransport();
        if (!transport || !transport->Loaded()) return false;
        std::unique_ptr<IUsbDevice> dev;
        if (transport->Open(index, dev) != USB_OK || !dev) return false;
        const bool ok = GetStringDescriptor(dev.get(), 1, company) == USB_OK &&
                        GetStringDescriptor(dev.get(), 2, device) == USB_OK &&
                        GetStringDescriptor(dev.get(), 3, serial) == USB_OK;
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace ferrox
