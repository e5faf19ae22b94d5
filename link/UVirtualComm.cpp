/*
 * Simulates an instrument from its address alone. Connect reads a device code after the
 * seven-character prefix, derives the channel and slot counts from it and publishes the plugs,
 * while every send answers through NoLink. Disconnect clears the device information and the
 * plugged count that IsUnitPlugged reads.
 */
#include "UVirtualComm.h"

#include "UAddress.h"
#include "UVirtualKernelCom.h"

namespace ferrox {

namespace {

constexpr size_t kPrefixLength = 7;  // "VIRTUAL"

// The device code of an address: the characters after "VIRTUAL" as a whole
// integer; false when they are not one (two fallbacks tell a refusal from a
// code equal to either).
bool DeviceCodeOf(const std::string &host, int32_t &code) {
    // The first seven characters are skipped, not compared with "VIRTUAL".
    if (host.size() < kPrefixLength) return false;
    const std::string text = host.substr(kPrefixLength);
    code = StrToIntDef(text, 0);
    // "VIRTUAL42" parses to 42 under both fallbacks; "VIRTUALX" gives 0 and 1, which differ.
    return code == StrToIntDef(text, 1);
}

}  // namespace

int VirtualChannelCount(int32_t deviceCode) {
    switch (deviceCode) {
        case KOVA_DEV_DUOS:
        case KOVA_DEV_DUOS2:
        case KOVA_DEV_TERN72:
        case KOVA_DEV_WREN120:
        case KOVA_DEV_STAK72:
            return 2;
        case KOVA_DEV_RIMA48:
        case KOVA_DEV_LYNX:
            return 5;
        case KOVA_DEV_KOLA192:
        case KOVA_DEV_TERN12:
        case KOVA_DEV_TERN36:
        case KOVA_DEV_TERN48:
        case KOVA_DEV_TERN58:
        case KOVA_DEV_TERN12E:
        case KOVA_DEV_TERN36E:
            return 1;
        case KOVA_DEV_LYNX72:
            return 6;
        case KOVA_DEV_CELLA196:
            return 64;
        case KOVA_DEV_LYNX3E:
            return 8;
        // Device codes not listed get 16 channels.
        default:
            return 16;
    }
}

TVirtualComm::TVirtualComm(int32_t timeOutMs)
    : TDeviceComm(timeOutMs), FKernelCom(std::make_unique<TVirtualKernelCom>(this)) {}

TVirtualComm::~TVirtualComm() { Disconnect(false, false); }

int32_t TVirtualComm::Connect(const std::string &host) {
    try {
        // Only a change of address drops the connected mark; reconnecting to the same address
        // leaves it as it was until Connect sets it.
        if (host != FHost) FConnected = false;
        FHost = host;
        Disconnect(false, false);
        int32_t code = 0;
        if (!DeviceCodeOf(host, code)) {
            Disconnect(false, false);
            return ERR_COMM_CONNECTIONFAILED;
        }
        FDeviceInfos.DeviceCode = code;
        FDeviceInfos.NumberOfChannels = VirtualChannelCount(code);
        // The simulation has one slot per channel.
        FDeviceInfos.NumberOfSlots = FDeviceInfos.NumberOfChannels;
        // The count IsUnitPlugged reads; Disconnect sets it back to 0.
        FPluggedCount.store(FDeviceInfos.NumberOfChannels, std::memory_order_relaxed);
        PublishPlugs(nullptr, code);
        FConnected = true;
        return ERR_NOERROR;
    } catch (...) {
        Disconnect(false, false);
        return ERR_COMM_CONNECTIONFAILED;
    }
}

void TVirtualComm::Disconnect(bool /*bSendMsg*/, bool /*userDisconnect*/) {
    ClearDeviceInfos();
    FPluggedCount.store(0, std::memory_order_relaxed);
}

bool TVirtualComm::IsUnitPlugged(int unit) const {
    const int32_t count = FPluggedCount.load(std::memory_order_relaxed);
    // Any unit number up to the count reports plugged: with 2 channels, unit 2 does and unit 3
    // does not; with a count of 0, none does.
    return count > 0 && unit <= count;
}

int32_t TVirtualComm::LoadFirmware(TArrayOfNBCHboolean & /*sel*/, TArrayOfNBCHint32 & /*res*/,
                                   const std::string & /*binFile*/, const std::string & /*xlxFile*/,
                                   bool /*showGauge*/, bool /*forceLoad*/) {
    // Succeeds without reading sel, res or either file.
    return ERR_NOERROR;
}

int32_t TVirtualComm::SendBuffer(int /*ch1*/, uint32_t * /*buf*/, uint32_t * /*plen*/,
                                 bool /*checkKernel*/, TMsgTarget /*target*/) {
    // A connected session fails the call; an unconnected one reports not connected.
    return NoLink();
}

int32_t TVirtualComm::SendBufferGroup(const TArrayOfNBCHboolean & /*sel*/,
                                      TArrayOfNBCHint32 & /*res*/, uint32_t * /*buf*/,
                                      uint32_t * /*plen*/, uint16_t * /*plenCh*/,
                                      TMsgTarget /*target*/) {
    return NoLink();
}

int32_t TVirtualComm::SendBufferToRcvt(uint8_t * /*buf*/, uint32_t * /*plen*/, uint32_t /*cmde*/) {
    return NoLink();
}

}  // namespace ferrox
