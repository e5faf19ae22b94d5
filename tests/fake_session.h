// A session and channel command object that record what the exported frame
// asks of them, for tests of the frame without an instrument.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "UComm.h"
#include "UKernelCom.h"

namespace ferrox::testing {

// Fakes a device session and its kernel command object so the exported frame can be tested without
// an instrument. Every call appends a text line to one shared TCallLog, which the test drains with
// Take, and answers with values the test sets in public fields. TFakeSession owns a TFakeKernel
// and routes its own operations through the kernel's Op, so one result field and one throw switch
// govern both. Connect must succeed first: it fills the device infos with three channels and
// sixteen slots, marks units 1 and 3 plugged and publishes them, and SetPlugged changes single
// units afterwards.
struct TCallLog {
    std::mutex m;
    std::vector<std::string> calls;  // guarded by m
    void Add(const std::string &c) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
    }
    // Hands back everything recorded and leaves the log empty under the same lock, so each call is
    // seen by only one Take.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(calls, {});
    }
};

class TFakeKernel : public TKernelCom {
public:
    explicit TFakeKernel(TCallLog &log) : FLog(log) {}
    int32_t result = ERR_NOERROR;  // what every operation answers
    std::string message;           // what GetMessage delivers
    std::vector<uint32_t> data;    // what GetData delivers
    // When set, Op throws after logging, so the log still shows the call that failed.
    bool throwInOperation = false;

    // Logs first, then throws or answers result; every overridden operation ends here.
    int32_t Op(const std::string &what) {
        FLog.Add(what);
        if (throwInOperation) throw std::runtime_error("fault inside the operation");
        return result;
    }
    // The speed is written before Op runs, so the caller sees 7 even when Op returns an error or
    // throws.
    int32_t TestCommSpeed(int ch, int32_t *spd) override {
        *spd = 7;
        return Op("TestCommSpeed " + std::to_string(ch));
    }
    int32_t GetChannelInfos(int ch, TChannelInfos *infos, bool, int32_t *, int32_t *) override {
        // The reported channel is one below the argument, e.g. ch 2 gives Channel 1.
        infos->Channel = ch - 1;
        return Op("GetChannelInfos " + std::to_string(ch));
    }
    int32_t GetMessage(int ch, std::string &msg) override {
        msg = message;
        return Op("GetMessage " + std::to_string(ch));
    }
    int32_t GetHardConf(int ch, THardwareConf *) override {
        return Op("GetHardConf " + std::to_string(ch));
    }
    int32_t SetHardConf(int ch, const THardwareConf &c) override {
        // Logs the connection and ground fields as numbers, e.g. "SetHardConf 1 2 0".
        return Op("SetHardConf " + std::to_string(ch) + " " + std::to_string(c.Conn) + " " +
                  std::to_string(c.Ground));
    }
    int32_t GetOptErr(int ch, int32_t *, int32_t *) override {
        return Op("GetOptErr " + std::to_string(ch));
    }
    int32_t StartChannel(int ch) override { return Op("StartChannel " + std::to_string(ch)); }
    int32_t StopChannel(int ch) override { return Op("StopChannel " + std::to_string(ch)); }
    int32_t StartChannels(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res) override {
        return Op("StartChannels " + Selection(sel, res));
    }
    int32_t StopChannels(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res) override {
        return Op("StopChannels " + Selection(sel, res));
    }
    int32_t LoadProtocol(int ch, const std::string &fname, const std::vector<TEccParam> &p,
                         bool first, bool last, bool display) override {
        // The three flags are appended with no spaces, e.g. first true, last false, display true
        // gives "101".
        return Op("LoadProtocol " + std::to_string(ch) + " '" + fname + "' " +
                  std::to_string(p.size()) + " " + std::to_string(first) + std::to_string(last) +
                  std::to_string(display));
    }
    int32_t UpdateParams(int ch, int32_t techIndx, const std::vector<TEccParam> &p,
                         const std::string &fname) override {
        return Op("UpdateParams " + std::to_string(ch) + " " + std::to_string(techIndx) + " " +
                  std::to_string(p.size()) + " '" + fname + "'");
    }
    int32_t GetData(int ch, TPointsOut &out, TDataInfos *, TCurrentValues *,
                    TGetDataKind kind) override {
        // Copies at most out.cap words and sets count to match; data beyond the capacity is
        // dropped.
        out.count = std::min(data.size(), out.cap);
        std::copy_n(data.begin(), out.count, out.words);
        return Op("GetData " + std::to_string(ch) + " " + std::to_string(kind));
    }

private:
    // Marks the selection in the results (100 + channel) so the copy-back is visible.
    static std::string Selection(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res) {
        std::string s;
        for (int i = 0; i < NB_CH; ++i) {
            s += sel[i] ? '1' : '0';
            // Every result is written whatever the selection, e.g. res[2] becomes 102, so a test
            // can tell whether the array was copied back.
            res[i] = 100 + i;
        }
        return s;
    }
    TCallLog &FLog;
};

class TFakeSession : public TDeviceComm {
public:
    TFakeSession(int32_t timeOutMs, TCallLog &log, int32_t deviceCode = KOVA_DEV_ORCA3)
        : TDeviceComm(timeOutMs), kernel(log), FLog(log), FDeviceCode(deviceCode) {}

    TFakeKernel kernel;
    int32_t connectResult = ERR_NOERROR;

    int32_t Connect(const std::string &host) override {
        FLog.Add("Connect " + host);
        // A failing connect leaves the session closed and the device infos untouched.
        if (connectResult != ERR_NOERROR) return connectResult;
        FHost = host;
        FOpen = true;
        FDeviceInfos.DeviceCode = FDeviceCode;
        FDeviceInfos.NumberOfChannels = 3;
        FDeviceInfos.NumberOfSlots = 16;
        FDeviceInfos.NbOfConnectedPC = 1;
        // Indices 0 and 2 are units 1 and 3, since the plug array is 0-based.
        FFakePlugs[0] = FFakePlugs[2] = 1;
        PublishPlugs(FFakePlugs, FDeviceCode);
        return ERR_NOERROR;
    }
    void Disconnect(bool bSendMsg, bool userDisconnect) override {
        FLog.Add("Disconnect " + std::to_string(bSendMsg) + std::to_string(userDisconnect));
        FOpen = false;
    }
    bool IsSocketsCreated() const override { return FOpen; }
    // Session operations share the kernel's log, result and throw switch.
    int32_t TestConn() override { return kernel.Op("TestConn"); }
    int32_t TestCommSpeed(int32_t *spd) override {
        *spd = 3;
        return kernel.Op("Session.TestCommSpeed");
    }
    // The version is 0xA900 plus the 0-based channel, e.g. ch0 2 gives 0xA902.
    int32_t GetFPGAVersion(int ch0, uint32_t *ver) override {
        *ver = 0xA900u + static_cast<uint32_t>(ch0);
        return kernel.Op("GetFPGAVersion " + std::to_string(ch0));
    }
    uint32_t GetChannelBoardType(int ch0) override {
        // The result of Op is discarded, so only a throw changes what the caller gets.
        kernel.Op("GetChannelBoardType " + std::to_string(ch0));
        return BOARD_TYPE_CHANNEL_PREMIUM;
    }
    int32_t SendBuffer(int ch1, uint32_t *, uint32_t *plen, bool checkKernel,
                       TMsgTarget target) override {
        return kernel.Op("SendBuffer " + std::to_string(ch1) + " " + std::to_string(*plen) + " " +
                         std::to_string(checkKernel) + " " + std::to_string(target));
    }
    int32_t SendBufferToRcvt(uint8_t *, uint32_t *plen, uint32_t cmde) override {
        return kernel.Op("SendBufferToRcvt " + std::to_string(*plen) + " " + std::to_string(cmde));
    }
    TKernelCom *Kernel() override { return &kernel; }

    void SetPlugged(int unit1, bool on) {
        // unit1 counts from 1 and must lie between 1 and 16, e.g. unit 3 sets index 2.
        FFakePlugs[unit1 - 1] = on ? 1 : 0;
        PublishPlugs(FFakePlugs, FDeviceInfos.DeviceCode);
    }

private:
    uint8_t FFakePlugs[16]{};
    TCallLog &FLog;
    int32_t FDeviceCode;
    bool FOpen = false;
};

}  // namespace ferrox::testing
