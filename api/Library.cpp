// Error texts and the library's load and unload.
#include "Library.h"

#include "Env.h"
#include "Global.h"
#include "UConnManager.h"

// The C++ run-time's own release of its emergency exception pool (72 KiB,
// taken when the run-time starts). The library carries its own copy of the
// run-time, so without this a host that loads and unloads the library loses
// the pool each time.
namespace __gnu_cxx {
// Declared here without a header and called only from the unload path below.
void __freeres();
}

namespace ferrox {

namespace {

struct ErrorText {
    int32_t code;
    const char *text;
};

// Searched in order, so the first entry with a matching code wins. A code absent from the table
// gets "unknown error", and ERR_GEN_INVALIDCONF's text is used only when no board outcome matches.
constexpr ErrorText kErrorTexts[] = {
    {ERR_NOERROR, "function succeeded"},
    {ERR_GEN_NOTCONNECTED, "no instrument connected"},
    {ERR_GEN_CONNECTIONINPROGRESS, "connection in progress"},
    {ERR_GEN_CHANNELNOTPLUGGED, "selected channel(s) unplugged"},
    {ERR_GEN_INVALIDPARAMETERS, "invalid function parameters"},
    {ERR_GEN_FILENOTEXISTS, "selected file does not exists"},
    {ERR_GEN_FUNCTIONFAILED, "function failed"},
    {ERR_GEN_NOCHANNELSELECTED, "no channel selected"},
    {ERR_GEN_INVALIDCONF, "invalid instrument configuration"},
    {ERR_GEN_AMPERO_LOADED, "Ampero firmware loaded on the instrument"},
    {ERR_GEN_LIBNOTCORRECTLYLOADED, "library not correctly loaded in memory"},
    {ERR_GEN_USBLIBRARYERROR, "USB driver not correctly loaded in memory"},
    {ERR_GEN_FUNCTIONINPROGRESS, "function already in progress"},
    {ERR_GEN_CHANNEL_RUNNING, "one of selected channels is running"},
    {ERR_GEN_DEVICE_NOTALLOWED, "instrument not allowed"},
    {ERR_INSTR_VMEERROR, "internal instrument communication failed"},
    {ERR_INSTR_TOOMANYDATA, "too many data to transfer from the instrument (device error)"},
    {ERR_INSTR_RESPNOTPOSSIBLE, "channel not plugged or firmware not allowed (device error)"},
    {ERR_INSTR_RESPERROR, "instrument response error"},
    {ERR_INSTR_MSGSIZEERROR, "invalid message size"},
    {ERR_COMM_COMMFAILED, "communication failed with the instrument"},
    {ERR_COMM_CONNECTIONFAILED, "cannot establish connection with the instrument"},
    {ERR_COMM_WAITINGACK, "waiting for the instrument response"},
    {ERR_COMM_INVALIDIPADDRESS, "invalid IP address"},
    {ERR_COMM_ALLOCMEMFAILED, "cannot allocate memory in the instrument"},
    {ERR_COMM_LOADFIRMWAREFAILED, "cannot load firmware into selected channel(s)"},
    {ERR_COMM_INCOMPATIBLESERVER, "communication firmware not compatible"},
    {ERR_COMM_MAXCONNREACHED, "maximum number of allowed connections reached"},
    {ERR_FIRM_FIRMFILENOTEXISTS, "cannot find firmware file"},
    {ERR_FIRM_FIRMFILEACCESSFAILED, "cannot read firmware file"},
    {ERR_FIRM_FIRMINVALIDFILE, "invalid firmware file "},
    {ERR_FIRM_FIRMLOADINGFAILED, "cannot load firmware file on the selected channel(s)"},
    {ERR_FIRM_XILFILENOTEXISTS, "cannot find xilinx file"},
    {ERR_FIRM_XILFILEACCESSFAILED, "cannot read xilinx file"},
    {ERR_FIRM_XILINVALIDFILE, "invalid xilinx file"},
    {ERR_FIRM_XILLOADINGFAILED, "cannot load xilinx file on the selected channel(s)"},
    {ERR_FIRM_FIRMWARENOTLOADED, "no firmware loaded on the selected channel(s)"},
    {ERR_FIRM_FIRMWAREINCOMPATIBLE, "loaded firmware not compatible"},
    {ERR_TECH_ECCFILENOTEXISTS, "cannot find the selected ECC file"},
    {ERR_TECH_INCOMPATIBLEECC, "ECC file not compatible with the channel firmware"},
    {ERR_TECH_ECCFILECORRUPTED, "ECC file corrupted"},
    {ERR_TECH_LOADTECHNIQUEFAILED, "cannot load the ECC file"},
    {ERR_TECH_DATACORRUPTED, "data returned by the instrument are corrupted"},
    {ERR_TECH_MEMFULL, "cannot load techniques : full memory"},
};

// These bounds only appear in the invalid-configuration message; nothing in this file checks
// against them.
constexpr int32_t kMaxBoardVersion = 5;
constexpr int32_t kMinBoardVU = 0;
constexpr int32_t kMaxBoardVU = 7;

}  // namespace

// For ERR_GEN_INVALIDCONF, the text is built from four globals written by the last board check.
// Each is loaded relaxed and on its own, so a concurrent check can mix values of two checks.
std::string GetErrorMsg(int32_t errorcode) {
    if (errorcode == ERR_GEN_INVALIDCONF) {
        const int32_t outcome = gLastBoardErrorCode.load(std::memory_order_relaxed);
        // The channel is shown 1-based: a stored id of 0 prints "Channel 1".
        const std::string c = std::to_string(gLastChannelId.load(std::memory_order_relaxed) + 1);
        const std::string v = std::to_string(gLastBoardVersion.load(std::memory_order_relaxed));
        const std::string u = std::to_string(gLastBoardVU.load(std::memory_order_relaxed));
        const std::string head = "invalid instrument configuration. Channel " + c + "'s board ";
        const std::string versionPart =
            "version (" + v + ") should be between 0 and " + std::to_string(kMaxBoardVersion);
        const std::string vuPart = "VU (" + u + ") should be between " +
                                   std::to_string(kMinBoardVU) + " and " +
                                   std::to_string(kMaxBoardVU);
        // Example: with outcome ERR_GEN_INVALIDBOARDVU, channel id 2 and VU 9, the text is
        // "invalid instrument configuration. Channel 3's board VU (9) should be between 0 and 7."
        switch (outcome) {
            case ERR_GEN_INVALIDBOARDVERSION:
                return head + versionPart + ".";
            case ERR_GEN_INVALIDBOARDVU:
                return head + vuPart + ".";
            case ERR_GEN_INVALIDBOARDVERSIONANDVU:
                return head + versionPart + ", and its board " + vuPart + ".";
            // Any other outcome falls through to the table's generic text.
            default:
                break;
        }
    }
    for (const ErrorText &e : kErrorTexts)
        if (e.code == errorcode) return e.text;
    return "unknown error";
}

// Library load and unload. The connection manager exists before the state is
// filled; at unload every connection is closed without telling the
// instruments. LocalInfos is initialised before this object is constructed and
// destroyed after it (its initialisation priority).
namespace {
// A namespace-scope static whose constructor runs when the library is loaded and whose destructor
// runs at unload or process end.
struct TLibraryLifetime {
    TLibraryLifetime() noexcept {
        try {
            (void)ConnManager();
            InitLocalInfos();
        } catch (...) {
            // The constructor is noexcept, so a failure must not escape a load. It is recorded
            // instead by clearing LibInitialized.
            LocalInfos.LibInitialized = false;
        }
    }
    ~TLibraryLifetime() {
        // Errors from OnProcessDetach are swallowed so the destructor never throws during unload.
        // The pool release below still runs.
        try {
            OnProcessDetach();
        } catch (...) {
        }
        // At the process's end the system takes the memory back itself.
        if (!platform::ProcessIsEnding()) __gnu_cxx::__freeres();
    }
};
// The only instance; constructing it is what starts the library.
TLibraryLifetime gLibraryLifetime;
}  // namespace

}  // namespace ferrox
