// Flash loading of the communication board: the image goes out through the
// transfer of link 1, then the board restarts with its new program and the
// session reconnects to it.
//
// Runs on the caller's thread under the connection's lock, for minutes when
// the board is slow to come back; the wait between attempts sleeps.
#include "Env.h"
#include "Global.h"
#include "Settings.h"
#include "UComm.h"
#include "UDeviceBinFilesName.h"
#include "UGaugeFrm.h"

namespace ferrox {

int32_t TDeviceComm::LoadFlash(const std::string &FlashFName, bool ShowGauge) {
    struct TGaugeEnd {
        bool gauge;
        ~TGaugeEnd() {
            if (gauge) DestroyGaugeFrm();
        }
    } end{ShowGauge};
    try {
        if (ShowGauge) CreateGaugeFrm();
        const std::string fname = AddFileDir(FlashFName);
        TArrayOfNBCHboolean units{};
        TArrayOfNBCHint32 results{};
        for (int u = 1; u <= NB_CH; ++u) units[u - 1] = IsUnitPlugged(u) ? 1 : 0;
        const int32_t r = LoadBinFile(VM62_TARGET, fname, true, units, results);
        if (r != ERR_NOERROR) return r;

        // The board restarts with the new program: reconnect once it listens again.
        platform::Env *env = platform::CurrentEnv();
        const std::string host = FHost;
        const uint64_t t0 = env->NowMs();
        bool connected = false;
        do {
            Disconnect(false, false);
            env->SleepMs(FlashReconnectStepMs());
            connected = Connect(host) == ERR_NOERROR;
        } while (!connected && env->NowMs() - t0 <= FlashReconnectLimitMs());
        return connected ? ERR_NOERROR : ERR_COMM_WAITINGACK;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox
