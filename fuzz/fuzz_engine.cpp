// Feeds arbitrary byte streams, cut into arbitrary reads, into the protocol
// engine's receive path. The first input bytes choose the link number, the
// board's byte order and the read lengths; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ULink.h"
#include "URcvtComm.h"

namespace {

// A link that accepts every write (the engine's immediate replies) and
// never has anything to read.
class NullLink final : public ferrox::ILink {
public:
    int Read(uint8_t *, size_t, int) override { return ferrox::LINK_TIMEOUT; }
    size_t Write(const uint8_t *, size_t len) override { return len; }
    void Cancel() override {}
    void Interrupt() override {}
    bool IsConnected() const override { return true; }
    void Close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t link = 1 + data[0] % 3;
    const bool ov = (data[0] & 0x80) != 0;
    const uint8_t cut = data[1];
    data += 2;
    size -= 2;
    // A fresh engine per input, so that no state leaks between inputs.
    ferrox::TRcvtComm e(link, 100);
    e.Open(std::make_unique<NullLink>(), false);
    if (ov) {
        ferrox::TCtrlType ct{};
        ct.CPU = ferrox::CPU_LITTLE_ENDIAN;
        ct.rcvt_version = 910;
        ct.ORCAdevice = 12;
        e.AssignCtrlType(ct);
    }
    size_t pos = 0;
    size_t step = 1 + cut;
    while (pos < size) {
        size_t n = size - pos < step ? size - pos : step;
        int missing = 0;
        e.ReceiveBytes(data + pos, n, &missing);
        pos += n;
        step = 1 + ((step * 7 + cut) % 600);
    }
    return 0;
}
