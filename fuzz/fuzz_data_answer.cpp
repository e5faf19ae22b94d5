// Fuzz target: the data answers of a channel. Whatever words a channel
// answers to a data poll, decoding them must stay inside the answer and
// never crash; the points handed back are words of the answer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "UComm.h"
#include "UKernelCom.h"

namespace {

// A session whose channel answers every command with the fuzzer's words.
class TFuzzSession final : public ferrox::TDeviceComm {
public:
    TFuzzSession(int device, const uint8_t *data, size_t size) : TDeviceComm(100) {
        FDeviceInfos.DeviceCode = device;
        FCt.ORCAdevice = static_cast<uint8_t>(device);
        FCt.DSPprogCode[0] = 5;
        FWords.resize(size / 4);
        if (!FWords.empty()) std::memcpy(FWords.data(), data, FWords.size() * 4);
    }
    int32_t Connect(const std::string &) override { return 0; }
    void Disconnect(bool, bool) override {}
    bool IsSocketsCreated() const override { return true; }
    ferrox::TCtrlType GetCtrlType() const override { return FCt; }
    int32_t SendBuffer(int, uint32_t *buf, uint32_t *plen, bool, ferrox::TMsgTarget) override {
        const size_t n = std::min<size_t>(FWords.size(), ferrox::VME_RAM_SIZE);
        std::memset(buf, 0, ferrox::VME_RAM_SIZE * sizeof(uint32_t));
        if (n != 0) std::memcpy(buf, FWords.data(), n * sizeof(uint32_t));
        *plen = static_cast<uint32_t>(n);
        return 0;
    }

private:
    ferrox::TCtrlType FCt{};
    std::vector<uint32_t> FWords;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // First byte: the model (an ORCA4-layout one or not) and the call.
    const int device = (data[0] & 1) != 0 ? KOVA_DEV_ORCA72 : KOVA_DEV_ORCA3;
    const int call = (data[0] >> 1) % 3;
    TFuzzSession session(device, data + 1, size - 1);
    ferrox::TKernelCom kernel(&session);
    uint32_t words[ferrox::VME_RAM_SIZE];
    ferrox::TPointsOut points{words, ferrox::VME_RAM_SIZE};
    TDataInfos infos;
    int32_t r;
    if (call == 2) {
        TCurrentValuesBk bk;
        r = kernel.GetDataBk(1, points, &infos, &bk, ferrox::GET_DATA_AND_CURVALUES);
    } else {
        TCurrentValues values;
        r = kernel.GetData(1, points, &infos, &values,
                           call == 0 ? ferrox::GET_DATA_AND_CURVALUES : ferrox::GET_CURVALUES);
    }
    // The points are the answer's own words, never more than it holds.
    if (r == 0 && points.count > (size - 1) / 4) __builtin_trap();
    if (r != 0 && points.count != 0) __builtin_trap();
    return 0;
}
