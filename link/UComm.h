// Device session: the library's conversation with one instrument.
//
// A session is created by the connection manager for one address, owned by
// its TConnectionSync and destroyed with it. Every call on a session is made
// by a host thread that holds the connection's lock, except the plug-flag
// queries (GetPlugged, IsUnitPlugged, PlugDeviceCode), which any thread may
// call without the lock: the values they read are atomics, published by
// Connect and cleared by Disconnect, which a restore runs again while the
// session is in the table.
//
// The link-specific kinds (TCP, USB, simulated) derive from TDeviceComm. An
// operation that a kind does not provide answers ERR_GEN_FUNCTIONFAILED.
// The kinds with links derive from TLinkedComm (below), which holds their
// engines and writes once every operation that only needs link 1; they
// carry every command through Carry, which restores lost links once and
// sends again; a kind says how it restores (RestoreConn) and whether a
// link lost under a waiting command counts as an unanswered command
// (RetriesLinkLostInCommand).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

#include "FerroxDef.h"
#include "UProtocol.h"

namespace ferrox {

class ILink;
class TKernelCom;
class TRcvtComm;

// Device information from a controller-type record.
void GetDeviceInfos(const TCtrlType &ct, TDeviceInfos &infos);

// Targets of a raw channel message.
enum TMsgTarget : int { TARGET_KERNEL = 0, TARGET_ECAL = 1, TARGET_ECAL4 = 2, TARGET_INTERPR = 3 };

class TDeviceComm {
public:
    explicit TDeviceComm(int32_t timeOutMs) : FTimeOut(timeOutMs) {
        FDeviceInfos.DeviceCode = KOVA_DEV_UNKNOWN;
    }
    virtual ~TDeviceComm() = default;
    TDeviceComm(const TDeviceComm &) = delete;
    TDeviceComm &operator=(const TDeviceComm &) = delete;

    // Connection life. Connect records the address in FHost, opens the links,
    // identifies the instrument and fills FDeviceInfos.
    virtual int32_t Connect(const std::string &host) = 0;
    virtual void Disconnect(bool bSendMsg, bool userDisconnect) = 0;
    virtual bool IsSocketsCreated() const = 0;
    // Re-establishes the links of a connected session to the stored address,
    // each link kind its own way; true when link 1 is usable again. A kind
    // without links has nothing to restore.
    virtual bool RestoreConn() { return false; }
    // The last Connect succeeded and the user has not ended the connection
    // (the simulated kind keeps the mark through its Disconnect).
    bool Connected() const { return FConnected; }

    const std::string &Host() const { return FHost; }
    int32_t TimeOut() const { return FTimeOut; }
    const TDeviceInfos &DeviceInfos() const { return FDeviceInfos; }
    // The device code as the plug queries read it (no lock needed).
    int32_t PlugDeviceCode() const { return FPlugDeviceCode.load(std::memory_order_acquire); }

    // Plug flags of the channel slots (modules on a device-26 instrument),
    // slot 1 first. Copies min(size, 16) flags; false on bad arguments.
    virtual bool GetPlugged(uint8_t *flags, int size) const;
    // Unit number 1..16.
    virtual bool IsUnitPlugged(int unit) const;

    // Instrument operations.
    virtual int32_t TestConn() { return ERR_GEN_FUNCTIONFAILED; }
    virtual int32_t TestCommSpeed(int32_t * /*spd*/) { return ERR_GEN_FUNCTIONFAILED; }
    // FPGA version register of a channel (0-based), read through the
    // communication board; 0 when the board answered for another register.
    virtual int32_t GetFPGAVersion(int ch0, uint32_t *pFPGAVer);
    // ESSENTIAL, PREMIUM or PREMIUM_P for a channel (0-based); never fails.
    virtual uint32_t GetChannelBoardType(int ch0);

    // Configuration checks. The whole instrument, then every plugged board;
    // closeconn disconnects on failure.
    int32_t TestDeviceConfiguration(bool closeconn);
    // The selected units (channel boards, modules on the 64-channel model);
    // Res receives the code of every unit that could not be examined.
    int32_t TestChannelsConfiguration(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &Res);
    // Marks unplugged channels (-7) and, with TestFirmware, channels whose
    // firmware is not allowed, removes them from Channels, and answers the
    // common code, -7 when none is left, else 0. FirstChSelected: the first
    // usable channel (1..16) or 255.
    int32_t TestChannelsSelected(TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &Res,
                                 uint8_t &FirstChSelected, bool TestFirmware,
                                 std::initializer_list<uint8_t> firmwareAllowed);

    // What link 1's engine knows of the board; zeros without link 1.
    virtual TCtrlType GetCtrlType() const { return TCtrlType{}; }
    // The last register-read answer of link 1 (zeros without one).
    virtual TVMERead GetVMEReadRes() const { return TVMERead{}; }
    // The communication board is little-endian.
    virtual bool IsOVboard() const { return true; }
    // The most points a data poll asks a channel for.
    virtual uint32_t DataPointsPerPoll() const { return 500; }

    // ---- firmware loading (firmware/)
    // Loads kernels and FPGA images into the selected channels (channels
    // that cannot be loaded leave the selection), initialises the kernels
    // and checks the configuration; a code per channel in Results.
    virtual int32_t LoadFirmware(TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &Results,
                                 const std::string &DSPFName, const std::string &XilinxFName,
                                 bool ShowGauge, bool ForceLoad);
    // Replaces the communication board's program and reconnects once it
    // has restarted.
    virtual int32_t LoadFlash(const std::string &FlashFName, bool ShowGauge);
    // Steps of the loading sequence.
    bool TestSelectedChannelsCompatibility(int32_t &aResult, TArrayOfNBCHboolean &aChannels,
                                           bool aForceLoad, bool &aReloadxlx,
                                           TArrayOfNBCHint32 &Results);
    bool LoadFirmwareToChannel(int aIndex);
    void InitFPGAChannelsArrays(int ALen, TArrayOfNBCHboolean &aChannels,
                                TArrayOfNBCHboolean &AChannelsDSP,
                                TArrayOfNBCHboolean &AChannelsDigicore, bool &VC33Channels,
                                bool &ZYNQChannels, int32_t ADeviceCode,
                                const std::string &AFileName);
    // The image transfer of link 1 (URcvtComm.h); -1 without link 1.
    virtual int32_t LoadBinFile(uint8_t /*Target*/, const std::string & /*FName*/, bool /*TestCS*/,
                                TArrayOfNBCHboolean & /*channels*/, TArrayOfNBCHint32 & /*res*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    // Tells the communication board to stop or resume the exchange between
    // channels; false when it did not take it.
    virtual bool EnableComBetweenChannels(bool /*enable*/) { return false; }
    // A firmware loading runs on this session; a second one is refused.
    std::atomic<bool> FFirmwareLoading{false};
    // Raw channel message: *plen words of buf out, the answer back in place.
    virtual int32_t SendBuffer(int /*ch1*/, uint32_t * /*buf*/, uint32_t * /*plen*/,
                               bool /*checkKernel*/, TMsgTarget /*target*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t SendBufferGroup(const TArrayOfNBCHboolean & /*sel*/,
                                    TArrayOfNBCHint32 & /*res*/, uint32_t * /*buf*/,
                                    uint32_t * /*plen*/, uint16_t * /*plenCh*/,
                                    TMsgTarget /*target*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    // Raw communication-board message: *plen bytes out, the answer in place.
    virtual int32_t SendBufferToRcvt(uint8_t * /*buf*/, uint32_t * /*plen*/, uint32_t /*cmde*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }

    // The channel command object of this session, or null when the kind has
    // none. Owned by the session.
    virtual TKernelCom *Kernel() { return nullptr; }

protected:
    // The checks every link kind makes before a raw channel message: 0 when
    // channel ch1 runs the firmware a message of `target` is meant for.
    int32_t TestTargetFirmware(int ch1, bool testVer, TMsgTarget target);
    // The group form: `channels` receives sel less the unplugged channels and
    // those without the target's firmware; -7 when none is left.
    int32_t SelectTargetChannels(const TArrayOfNBCHboolean &sel, TArrayOfNBCHboolean &channels,
                                 TArrayOfNBCHint32 &res, TMsgTarget target);

    // Link 1's engine, which carries every command; null without it.
    virtual TRcvtComm *CommandLink() const { return nullptr; }
    // True: link 1 found closed while a command awaited its answer leaves
    // the command unanswered (-200), so the links are restored and the
    // command sent once more. False: the command fails with the engine's
    // -1 and nothing is restored. A link already closed before the command
    // is never reopened behind the caller's back.
    virtual bool RetriesLinkLostInCommand() const { return false; }

    // The prelude and the single retry of every sender: without link 1,
    // -1 when the session is not connected, else the links are restored
    // first (-200 when they cannot be); then op(link 1's engine), and after
    // -200 one restore and one more op. The request is *plen units of
    // `unit` bytes at `req` (null: none); it is kept aside while the links
    // are restored and put back before it goes again. Inside a Connect
    // nothing is restored: the identification's own commands fail with
    // their code. Exceptions give -6. Op: int32_t(TRcvtComm &).
    template <class Op>
    int32_t Carry(void *req, uint32_t *plen, size_t unit, Op &&op) {
        using TOp = std::remove_reference_t<Op>;
        return CarryOp(
            static_cast<uint8_t *>(req), plen, unit,
            [](void *f, TRcvtComm &l) -> int32_t { return (*static_cast<TOp *>(f))(l); },
            const_cast<void *>(static_cast<const void *>(&op)));
    }

    // Marks a Connect in progress for the life of the object (nests: the
    // mark of an outer Connect is put back).
    class TConnecting {
    public:
        explicit TConnecting(TDeviceComm &s) : FFlag(s.FConnecting), FOld(s.FConnecting) {
            FFlag = true;
        }
        ~TConnecting() { FFlag = FOld; }
        TConnecting(const TConnecting &) = delete;
        TConnecting &operator=(const TConnecting &) = delete;

    private:
        bool &FFlag;
        const bool FOld;
    };

    std::string FHost;
    int32_t FTimeOut;
    TDeviceInfos FDeviceInfos{};
    bool FConnected = false;  // see Connected()
    // Publishes the plug flags (16, slot 1 first; null clears them) and the
    // device code for the lock-free plug queries.
    void PublishPlugs(const uint8_t *flags, int32_t deviceCode);
    // Forgets the instrument: the device information cleared (device code
    // unknown) and no slot plugged.
    void ClearDeviceInfos();

private:
    using TCarryFn = int32_t (*)(void *, TRcvtComm &);
    int32_t CarryOp(uint8_t *req, uint32_t *plen, size_t unit, TCarryFn fn, void *op);
    // RestoreConn with the request kept aside meanwhile.
    bool RestoreKeepingRequest(uint8_t *req, uint32_t *plen, size_t unit);

    // Inside Connect: the identification's commands are not carried through
    // another restore (a restore never nests in a restore).
    bool FConnecting = false;
    // The request of a carried command while the links are restored.
    uint8_t FRequestCopy[VME_RAM_SIZE * sizeof(uint32_t)]{};
    std::atomic<uint8_t> FPlugged[16]{};
    std::atomic<int32_t> FPlugDeviceCode{KOVA_DEV_UNKNOWN};
};

// The kinds with links (Ethernet, USB): the protocol engines of their links
// and the channel command layer, and every session operation that needs
// only link 1's engine. A kind opens its links (OpenEngine for each),
// identifies the instrument (FirstConnection) and closes them (CloseLinks)
// in its own Connect and Disconnect; it keeps those, its restore, its link
// test and what else truly differs.
//
// The engines are created by Connect and destroyed by Disconnect, on the
// thread that holds the connection's lock; the channel command layer lives
// as long as the session. FSocketsCreated may be read by any thread.
class TLinkedComm : public TDeviceComm {
public:
    static constexpr int kMaxLinks = 3;

    explicit TLinkedComm(int32_t timeOutMs);
    // A kind disconnects in its own destructor, while it is still whole.
    ~TLinkedComm() override;

    bool IsSocketsCreated() const override { return FSocketsCreated.load(); }
    // -1 without link 1.
    int32_t TestCommSpeed(int32_t *spd) override;
    TCtrlType GetCtrlType() const override;
    TVMERead GetVMEReadRes() const override;
    bool IsOVboard() const override;
    // -1 without link 1.
    int32_t LoadBinFile(uint8_t Target, const std::string &FName, bool TestCS,
                        TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res) override;
    bool EnableComBetweenChannels(bool enable) override;
    // The firmware checks (the target's firmware in the channel), then link
    // 1's engine, carried through a restore.
    int32_t SendBuffer(int ch1, uint32_t *buf, uint32_t *plen, bool checkKernel,
                       TMsgTarget target) override;
    int32_t SendBufferGroup(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res, uint32_t *buf,
                            uint32_t *plen, uint16_t *plenCh, TMsgTarget target) override;
    int32_t SendBufferToRcvt(uint8_t *buf, uint32_t *plen, uint32_t cmde) override;
    TKernelCom *Kernel() override { return FKernelCom.get(); }

protected:
    TRcvtComm *CommandLink() const override { return FLinks[0].get(); }
    // Starts link n's engine (1..kMaxLinks) on `link` with its reader
    // thread. The engine is kept even when it fails, for CloseLinks to
    // close. 0, or -201 when the link is not usable.
    int32_t OpenEngine(int n, std::unique_ptr<ILink> link);
    // Identification once the links are open: the controller type and the
    // HT display on link 1, the device information and plug flags from the
    // board's record, the record shared with the other links, then the
    // configuration check. A link 1 that the board dropped meanwhile fails
    // it as a failed identification does (-201, links closed).
    int32_t FirstConnection();
    // The common part of a disconnect: the stop message when asked, the
    // device forgotten, every engine closed and freed.
    void CloseLinks(bool bSendMsg, bool userDisconnect);

    std::unique_ptr<TRcvtComm> FLinks[kMaxLinks];  // absent when not open
    std::atomic<bool> FSocketsCreated{false};      // link 1's engine exists

private:
    std::unique_ptr<TKernelCom> FKernelCom;  // the channel command layer, for the session's life
};

}  // namespace ferrox
