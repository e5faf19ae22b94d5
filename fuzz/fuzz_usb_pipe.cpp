// Feeds arbitrary byte streams through a USB link as the bulk IN pipe would
// deliver them: each read completes with a number of bytes the input picks
// (up to what the link asked for, sometimes none, sometimes after a
// time-out), the link hands them to the protocol engine in pieces no longer
// than the engine's read, and the engine tells the link how much of a
// message is missing, which sizes the next read.
//
// Checked: every read the link submits is whole packets of 64 bytes that fit
// its receive memory and follows the engine's count; the bytes come out of
// the link in the order they went in, none lost or repeated; and an engine
// fed the whole stream at once ends with the same records as the one fed
// through the pipe.
//
// Input: byte 0 link number, board order; byte 1 the engine's read size;
// then a control byte before every read (its length, or an empty read or a
// time-out), the stream being what follows the control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ULink.h"
#include "UPipeComm.h"
#include "URcvtComm.h"
#include "UUsbTransport.h"

namespace {

using namespace ferrox;

struct TFeed {
    const uint8_t *ctrl = nullptr;  // one control byte per read
    size_t nctrl = 0, ctrlPos = 0;
    const uint8_t *stream = nullptr;
    size_t size = 0, pos = 0;
    bool live = false;         // reads take bytes (not while the link purges at opening)
    size_t lastAsked = 0;      // length of the last read submitted
    size_t expectedNext = 64;  // the length the engine's last count calls for
    bool exhausted() const { return pos >= size; }
};

class TInPipe final : public IUsbPipe {
public:
    explicit TInPipe(TFeed &f) : FFeed(f) {}
    int Submit(uint8_t *buf, size_t len) override {
        if (FPending || buf == nullptr || len == 0 || len > size_t{USB_BUF_SIZE} || len % 64 != 0)
            std::abort();
        if (FFeed.live && len != FFeed.expectedNext) std::abort();
        // The driver may write anywhere in the transfer area.
        std::memset(buf, 0xA5, len);
        FBuf = buf;
        FLen = len;
        FPending = true;
        FFeed.lastAsked = len;
        return USB_OK;
    }
    bool Pending() const override { return FPending; }
    int Wait(int, size_t &transferred) override {
        transferred = 0;
        if (FWoken) {
            FWoken = false;
            return USB_ERR_WOKEN;
        }
        if (!FPending) return USB_ERR_FAILED;
        if (!FFeed.live || FFeed.exhausted()) return USB_ERR_TIMEOUT;
        const uint8_t c = FFeed.ctrlPos < FFeed.nctrl ? FFeed.ctrl[FFeed.ctrlPos++] : 0xFF;
        if (c == 0xFE) return USB_ERR_TIMEOUT;  // nothing yet; the read stays submitted
        size_t n;
        if (c == 0xFF)
            n = FLen;  // a full transfer
        else
            n = c % 8 == 0 ? 0 : (size_t{c} * 37) % (FLen + 1);
        n = std::min(n, FFeed.size - FFeed.pos);
        std::memcpy(FBuf, FFeed.stream + FFeed.pos, n);
        FFeed.pos += n;
        FPending = false;
        transferred = n;
        return USB_OK;
    }
    void Abort() override { FPending = false; }
    int Reset() override { return USB_OK; }
    void Wake() override { FWoken = true; }

private:
    TFeed &FFeed;
    uint8_t *FBuf = nullptr;
    size_t FLen = 0;
    bool FPending = false;
    bool FWoken = false;
};

// Takes every write at once (the engine's immediate replies).
class TOutPipe final : public IUsbPipe {
public:
    int Submit(uint8_t *buf, size_t len) override {
        if (buf == nullptr || len == 0 || len > size_t{USB_BUF_SIZE}) std::abort();
        uint8_t x = 0;
        for (size_t i = 0; i < len; ++i) x ^= buf[i];  // every byte must be readable
        FSink = static_cast<uint8_t>(FSink ^ x);
        FPending = true;
        return USB_OK;
    }
    bool Pending() const override { return FPending; }
    int Wait(int, size_t &transferred) override {
        transferred = 0;
        FPending = false;
        return USB_OK;
    }
    void Abort() override { FPending = false; }
    int Reset() override { return USB_OK; }
    void Wake() override {}

private:
    bool FPending = false;
    volatile uint8_t FSink = 0;
};

class TDevice final : public IUsbDevice {
public:
    explicit TDevice(TFeed &f) : FFeed(f) {}
    int SetConfiguration() override { return USB_OK; }
    int GetConfigurationInfo() override { return USB_OK; }
    int Unconfigure() override { return USB_OK; }
    int GetStringDescriptor(uint8_t, std::u16string &text) override {
        text.clear();
        return USB_OK;
    }
    int GetStatus() override { return USB_OK; }
    int Reset() override { return USB_OK; }
    int SetPowerState(TUsbPower) override { return USB_OK; }
    std::unique_ptr<IUsbPipe> OpenPipe(uint8_t endpoint) override {
        if ((endpoint & 0x80) != 0) return std::make_unique<TInPipe>(FFeed);
        return std::make_unique<TOutPipe>();
    }

private:
    TFeed &FFeed;
};

// The second engine's link: takes every write, never has anything to read.
class TNullLink final : public ILink {
public:
    int Read(uint8_t *, size_t, int) override { return LINK_TIMEOUT; }
    size_t Write(const uint8_t *, size_t len) override { return len; }
    void Cancel() override {}
    void Interrupt() override {}
    bool IsConnected() const override { return true; }
    void Close() override {}
};

void Prepare(TRcvtComm &e, bool ov) {
    if (!ov) return;
    TCtrlType ct{};
    ct.CPU = CPU_LITTLE_ENDIAN;
    ct.rcvt_version = 910;
    ct.ORCAdevice = 12;
    e.AssignCtrlType(ct);
}

template <typename T>
bool Same(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t linkNo = (data[0] & 1) != 0 ? 2 : 1;
    const bool ov = (data[0] & 0x80) != 0;
    const size_t cap = 1 + (size_t{data[1]} * 131) % TCP_BUF_SIZE;
    data += 2;
    size -= 2;
    // Control bytes first (one in four of the input), then the stream.
    TFeed feed;
    feed.nctrl = size / 4;
    feed.ctrl = data;
    feed.stream = data + feed.nctrl;
    feed.size = size - feed.nctrl;

    TDevice device(feed);
    auto pipe = std::make_unique<TPipeComm>(linkNo, 0);
    if (pipe->Open(&device, linkNo == 1 ? "usb_ep_1" : "usb_ep_2") != ERR_NOERROR) std::abort();
    TPipeComm *link = pipe.get();
    TRcvtComm engine(linkNo, 100);
    engine.Open(std::move(pipe), false);
    Prepare(engine, ov);
    feed.live = true;
    feed.expectedNext = link->NextReadLength();

    // The engine's side of the reading role, as its reader would do it.
    std::unique_ptr<uint8_t[]> stage(new uint8_t[cap]);
    std::vector<uint8_t> got;
    got.reserve(feed.size);
    int idle = 0;
    while (idle < 4) {
        const int n = link->Read(stage.get(), cap, 0);
        if (n < 0) std::abort();  // the link never fails here
        if (n == 0) {
            if (feed.exhausted()) ++idle;
            continue;
        }
        if (static_cast<size_t>(n) > cap) std::abort();
        got.insert(got.end(), stage.get(), stage.get() + n);
        int missing = 0;
        engine.ReceiveBytes(stage.get(), static_cast<size_t>(n), &missing);
        link->MissingBytes(missing);
        feed.expectedNext = UsbReadLength(missing);
        if (link->NextReadLength() != feed.expectedNext) std::abort();
    }
    if (got.size() != feed.size || std::memcmp(got.data(), feed.stream, got.size()) != 0)
        std::abort();

    // The same stream in one piece: the same records.
    TRcvtComm whole(linkNo, 100);
    whole.Open(std::make_unique<TNullLink>(), false);
    Prepare(whole, ov);
    whole.ReceiveBytes(feed.stream, feed.size);
    if (!Same(engine.GetCtrlType(), whole.GetCtrlType())) std::abort();
    if (!Same(engine.GetVMEReadRes(), whole.GetVMEReadRes())) std::abort();
    if (!Same(engine.GetChannelsLoad(), whole.GetChannelsLoad())) std::abort();
    TChlIDbuf a[NB_CH], b[NB_CH];
    engine.GetChlIDArray(a);
    whole.GetChlIDArray(b);
    if (std::memcmp(a, b, sizeof a) != 0) std::abort();
    engine.Close();
    return 0;
}
