// The emulator's event loop and the board's answers.
#include "SimServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SimFirmware.h"
#include "SimImage.h"
#include "SimKernel.h"
#include "UProtocol.h"

namespace ferrox::sim {

namespace {

// The one place where the OS error number is read: what an I/O call did.
enum class TIo { Done, Again, Gone };
TIo IoStatus(ssize_t r) {
    if (r > 0) return TIo::Done;
    if (r == 0) return TIo::Gone;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TIo::Again;
    return TIo::Gone;
}
std::string OsError(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// What each slot runs, into a controller-type record or a channels-load
// answer (R names the arrays alike in both). The FPGA state is the board's
// FPGA as it is now.
template <class R>
void FillPrograms(const TSimBoard &b, std::array<TSimFpga, kSimSlots> &fpga, R &r) {
    const double now = SimClockSeconds();
    for (int i = 0; i < kSimSlots; ++i) {
        const TSimSlot &s = b.slots[i];
        TSimFpga &f = fpga[i];
        f.Settle(now);
        r.DSPprogCode[i] = s.progCode;
        r.DSPprogVer[i] = s.progVersion;
        r.DSPprogDate[i] = {s.progDate.yyyy, s.progDate.mm, s.progDate.dd};
        r.XilinxLoaded[i] = f.loaded ? 1 : 0;
        r.XilinxVersion[i] = f.byHost ? f.version : s.fpgaVersion;
    }
}

// The slot (channel board; module on device 26) of a 0-based channel.
uint32_t SlotOf(const TSimBoard &b, uint32_t ch0) {
    return b.deviceCode == DEVICE_CELLA ? ch0 / NB_CHMOD : ch0;
}

// Program code of a channel that did not take an image (PRGM_UNK).
constexpr uint16_t kProgUnknown = 4;
// Register address of a channel's FPGA version.
constexpr uint16_t kFpgaVersionRegister = 4;

constexpr size_t kRxSize = MAXWORD_SIZE;  // assembly buffer of one connection
constexpr size_t kTxSize = 65536;         // bytes waiting to be sent on one connection
constexpr size_t kDelayedSize = 16384;    // delayed answers of one connection
constexpr int16_t kNotPlugged = ERR_GEN_CHANNELNOTPLUGGED;

const char *CodeName(uint16_t c) {
    switch (c) {
        case CMDE_CONTROLER_TYPE:
            return "CONTROLER_TYPE";
        case CMDE_MSG:
            return "MSG";
        case CMDE_TEST_CONN:
            return "TEST_CONN";
        case CMDE_STOPPING_CONN:
            return "STOPPING_CONN";
        case CMDE_HT_DISPLAY_ON:
            return "HT_DISPLAY_ON";
        case CMDE_HT_DISPLAY_OFF:
            return "HT_DISPLAY_OFF";
        case CMDE_ALLOC_MEM_VM42:
            return "ALLOC_MEM_VM42";
        case CMDE_SEND_TO_VM42:
            return "SEND_TO_VM42";
        case CMDE_SEND_TO_DSP:
            return "SEND_TO_DSP";
        case CMDE_GET_CHANNELS_LOAD:
            return "GET_CHANNELS_LOAD";
        case CMDE_DLL_MSG:
            return "DLL_MSG";
        case CMDE_DLL_MSG_GROUP:
            return "DLL_MSG_GROUP";
        case CMDE_DLL_VME_COMM_ON:
            return "DLL_VME_COMM_ON";
        case CMDE_DLL_VME_COMM_OFF:
            return "DLL_VME_COMM_OFF";
        case CMDE_DATA_READY:
            return "DATA_READY";
        case CMDE_DEBUG_MSG2:
            return "DEBUG_MSG2";
        case CMDE_UNBLOCK_SOCK2:
            return "UNBLOCK_SOCK2";
        case CMDE_CHL_ID:
            return "CHL_ID";
        case CMDE_DLL_RCVT_MSG:
            return "DLL_RCVT_MSG";
        case CMDE_CONTROLER_TYPE3:
            return "CONTROLER_TYPE3";
        case CMDE_DLL_MSG_GROUP_UNIT:
            return "DLL_MSG_GROUP_UNIT";
        case CMDE_READ_VME:
            return "READ_VME";
        case CMDE_LOAD_ZYNQ:
            return "LOAD_ZYNQ";
        default:
            return "?";
    }
}

}  // namespace

// Epoll registrations carry a pointer to one of these.
struct TPollable {
    enum Kind { Listener, Conn, Wake } kind;
};

struct TSimServer::TListener : TPollable {
    size_t inst = 0;
    int link = 0;  // 1..3
    int fd = -1;
};

// One emulated instrument. The board, the loop's copy of the faults, the
// listeners and the channel handlers belong to the loop thread; sharedFaults
// and sharedStats are guarded by TSimServer::FLock.
struct TSimServer::TInstrument {
    TSimBoard board;
    TSimFaults faults;        // loop thread
    TSimFaults sharedFaults;  // FLock
    TSimStats sharedStats;    // FLock
    std::array<TListener, kSimLinks> listeners;
    std::array<std::unique_ptr<ISimChannel>, kSimChannels> channels;
    std::unique_ptr<TSimErrorChannel> fallback;
    uint32_t rng = 0x9E3779B9u;
    int openLink1 = 0;  // connections open on link 1 (the hosts counted in sockNb)
    bool vmeComm = false;
    // The FPGA of each slot (module on device 26), shared by its kernels.
    std::array<TSimFpga, kSimSlots> fpga{};
    TSimLoader loader;
    // A flash image was taken: the board restarts once the start message's
    // acknowledgement is out.
    bool restartPending = false;
    uint16_t flashVersion = 0;
    TSimDate flashDate{};
    // Restarting: every listener closed until upAt (never, with neverBack).
    bool down = false;
    TClock::time_point upAt{};
    // The restart faults, armed when the faults are set (faultsSet counts
    // SetFaults calls, under FLock; faultsArmed is the count the loop armed).
    uint32_t faultsSet = 0;
    uint32_t faultsArmed = 0;
    TClock::time_point restartAt = TClock::time_point::max();
    uint32_t restartMessages = 0;  // link 1 messages left before the restart; 0: off
    // Scratch records, loop thread only.
    TDllMsg dll{};
    TDllMsgGroup group{};
    TDllRcvtMsg raw{};
};

// One accepted connection: fixed buffers, no allocation per message.
struct TSimServer::TConn : TPollable {
    size_t inst = 0;
    int link = 0;
    int fd = -1;
    uint8_t rx[kRxSize];
    size_t rxLen = 0;
    uint8_t tx[kTxSize];
    size_t txHead = 0, txLen = 0;  // bytes tx[txHead, txHead + txLen) wait
    uint8_t delayed[kDelayedSize];
    size_t delayedLen = 0;
    TClock::time_point delayedDue{};
    bool wantOut = false;
    bool closeWhenFlushed = false;
    uint32_t messages = 0;
    // The reply the board awaits for one of its own messages.
    bool awaiting = false;
    uint16_t awaitCode = 0, awaitChannel = 0;
    TClock::time_point awaitDue{};
};

TSimServer::TSimServer(std::vector<TSimBoard> boards) {
    size_t index = 0;
    for (TSimBoard &b : boards) {
        auto in = std::make_unique<TInstrument>();
        in->board = std::move(b);
        in->faults = in->sharedFaults = in->board.faults;
        in->sharedStats.htDisplayOn = in->board.htDisplayOn;
        in->fallback = std::make_unique<TSimErrorChannel>(in->board.channelError);
        for (int i = 0; i < kSimSlots; ++i) {
            in->fpga[i].loaded = in->board.slots[i].fpgaLoaded;
            in->fpga[i].version = in->board.slots[i].fpgaVersion;
        }
        // Each plugged slot starts with the firmware its program code names.
        for (uint32_t ch0 = 0; ch0 < uint32_t(kSimChannels); ++ch0) {
            const uint32_t slot = SlotOf(in->board, ch0);
            in->channels[ch0] = SimMakeChannel(
                in->board, ch0, slot < uint32_t(kSimSlots) ? &in->fpga[slot] : nullptr);
        }
        for (uint8_t ch : in->board.address) in->rng = in->rng * 31u + ch;
        for (int l = 0; l < kSimLinks; ++l) {
            in->listeners[l].kind = TPollable::Listener;
            in->listeners[l].inst = index;
            in->listeners[l].link = l + 1;
        }
        FInst.push_back(std::move(in));
        ++index;
    }
    FOut = std::make_unique<uint8_t[]>(ORCA_BUF_SIZE + 2048);
    FWords = std::make_unique<uint32_t[]>(2 * kSimMaxWords);  // request copy, then one answer
    FRequests.reserve(64);
    FRequestsLoop.reserve(64);
}

TSimServer::~TSimServer() {
    for (auto &c : FConns)
        if (c->fd >= 0) close(c->fd);
    for (auto &r : FRequests)  // attached descriptors the loop never took
        if (r.fd >= 0) close(r.fd);
    for (auto &in : FInst)
        for (auto &l : in->listeners)
            if (l.fd >= 0) close(l.fd);
    if (FWake >= 0) close(FWake);
    if (FEpoll >= 0) close(FEpoll);
}

const std::string &TSimServer::Address(size_t i) const { return FInst.at(i)->board.address; }

void TSimServer::SetChannel(size_t i, uint32_t channel0, std::unique_ptr<ISimChannel> handler) {
    FInst.at(i)->channels.at(channel0) = std::move(handler);
}

std::string TSimServer::Open() {
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) return OsError("epoll_create1");
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0) return OsError("eventfd");
    static TPollable wake{TPollable::Wake};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev) != 0) return OsError("epoll_ctl");
    for (auto &in : FInst) {
        for (int link = 1; link <= kSimLinks; ++link) {
            if (in->faults.refuseLink == link) continue;
            if (!OpenListener(*in, link))
                return OsError(("listening on " + in->board.address + ":" +
                                std::to_string(kSimPorts[link - 1]))
                                   .c_str());
        }
    }
    return {};
}

bool TSimServer::OpenListener(TInstrument &in, int link) {
    TListener &l = in.listeners[link - 1];
    if (l.fd >= 0) return true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSimPorts[link - 1]);
    if (inet_pton(AF_INET, in.board.address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &l;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return false;
    }
    l.fd = fd;
    return true;
}

void TSimServer::CloseListener(TInstrument &in, int link) {
    TListener &l = in.listeners[link - 1];
    if (l.fd < 0) return;
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, l.fd, nullptr);
    close(l.fd);
    l.fd = -1;
}

void TSimServer::Stop() noexcept {
    FStop.store(true);
    Wake();
}

void TSimServer::Wake() noexcept {
    if (FWake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(FWake, &one, sizeof one);
    }
}

TSimFaults TSimServer::Faults(size_t i) const {
    std::lock_guard<std::mutex> g(FLock);
    return FInst.at(i)->sharedFaults;
}

void TSimServer::SetFaults(size_t i, const TSimFaults &faults) {
    std::unique_lock<std::mutex> g(FLock);
    FInst.at(i)->sharedFaults = faults;
    ++FInst.at(i)->faultsSet;
    const uint32_t gen = FFaultsGen.fetch_add(1) + 1;
    if (!FRunning.load()) return;  // Run starts with these faults
    Wake();
    // The loop answers quickly; the bound only guards against a loop that is
    // ending at this moment.
    FChanged.wait_for(g, std::chrono::seconds(5), [&] { return FFaultsApplied >= gen; });
}

bool TSimServer::WaitRunning(int timeoutMs) const {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return FRunning.load(); });
}

TSimStats TSimServer::Stats(size_t i) const {
    std::lock_guard<std::mutex> g(FLock);
    return FInst.at(i)->sharedStats;
}

bool TSimServer::WaitStats(size_t i, const std::function<bool(const TSimStats &)> &pred,
                           int timeoutMs) const {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return pred(FInst.at(i)->sharedStats); });
}

void TSimServer::Bump(size_t inst, const std::function<void(TSimStats &)> &f) {
    {
        std::lock_guard<std::mutex> g(FLock);
        f(FInst[inst]->sharedStats);
    }
    FChanged.notify_all();
}

void TSimServer::SendTestConn(size_t i, int link, uint16_t channel) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back({i, link, CMDE_TEST_CONN, channel, 0});
    }
    Wake();
}

void TSimServer::SendBoardMsg(size_t i, int link, uint16_t channel, uint16_t errCmde) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back({i, link, CMDE_MSG, channel, errCmde});
    }
    Wake();
}

uint32_t TSimServer::Random(TInstrument &in) {
    uint32_t x = in.rng;  // xorshift32
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    in.rng = x;
    return x;
}

// ---------------------------------------------------------------------------
// Loop
// ---------------------------------------------------------------------------

int TSimServer::Run() {
    if (FEpoll < 0) return 1;
    {
        std::lock_guard<std::mutex> g(FLock);
        FRunning.store(true);
    }
    FChanged.notify_all();
    for (auto &in : FInst) ArmRestart(*in);
    RefreshFaults();
    epoll_event events[32];
    while (!FStop.load()) {
        const int n = epoll_wait(FEpoll, events, 32, NextTimeoutMs(TClock::now()));
        if (n < 0 && IoStatus(-1) != TIo::Again) {
            FRunning.store(false);
            return 1;
        }
        for (int k = 0; k < n; ++k) {
            auto *p = static_cast<TPollable *>(events[k].data.ptr);
            if (p->kind == TPollable::Wake) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = read(FWake, &v, sizeof v);
                RefreshFaults();
                RunRequests();
            } else if (p->kind == TPollable::Listener) {
                Accept(*static_cast<TListener *>(p));
            } else {
                auto &c = *static_cast<TConn *>(p);
                if (c.fd >= 0 && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    OnReadable(c);
                if (c.fd >= 0 && (events[k].events & EPOLLOUT)) OnWritable(c);
            }
        }
        RunTimers(TClock::now());
        // Connections closed in this round are freed once no event refers to them.
        std::erase_if(FConns, [](const std::unique_ptr<TConn> &c) { return c->fd < 0; });
    }
    FRunning.store(false);
    return 0;
}

int TSimServer::NextTimeoutMs(TClock::time_point now) const {
    TClock::time_point next = TClock::time_point::max();
    for (const auto &c : FConns) {
        if (c->fd < 0) continue;
        if (c->delayedLen > 0) next = std::min(next, c->delayedDue);
        if (c->awaiting) next = std::min(next, c->awaitDue);
    }
    for (const auto &in : FInst) {
        if (in->down && !in->faults.neverBack) next = std::min(next, in->upAt);
        next = std::min(next, in->restartAt);
    }
    if (next == TClock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<int64_t>(ms + 1, 60000));
}

void TSimServer::RunTimers(TClock::time_point now) {
    for (size_t i = 0; i < FInst.size(); ++i) {
        TInstrument &in = *FInst[i];
        if (in.restartAt <= now) FaultRestart(i);
        if (!in.down || in.faults.neverBack || in.upAt > now) continue;
        // Back from the restart: listening again, with the new program.
        in.down = false;
        ApplyListenerFaults(in);
        Bump(i, [](TSimStats &s) { s.down = false; });
        if (FTrace)
            std::fprintf(FTrace, "%s: back, board version %u\n", in.board.address.c_str(),
                         unsigned(in.board.rcvtVersion));
    }
    for (auto &cp : FConns) {
        TConn &c = *cp;
        if (c.fd < 0) continue;
        if (c.delayedLen > 0 && c.delayedDue <= now) {
            const size_t len = c.delayedLen;
            c.delayedLen = 0;
            Emit(c, c.delayed, len, false, 0);
        }
        if (c.awaiting && c.awaitDue <= now) {
            c.awaiting = false;
            Bump(c.inst, [](TSimStats &s) { ++s.repliesMissing; });
        }
    }
}

void TSimServer::RefreshFaults() {
    const uint32_t gen = FFaultsGen.load();
    if (gen == FFaultsSeen) return;
    FFaultsSeen = gen;
    for (auto &in : FInst) {
        uint32_t set = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            in->faults = in->sharedFaults;
            set = in->faultsSet;
        }
        if (set != in->faultsArmed) {
            in->faultsArmed = set;
            ArmRestart(*in);
        }
        ApplyListenerFaults(*in);
    }
    {
        std::lock_guard<std::mutex> g(FLock);
        FFaultsApplied = gen;
    }
    FChanged.notify_all();
}

void TSimServer::ApplyListenerFaults(TInstrument &in) {
    for (int link = 1; link <= kSimLinks; ++link) {
        if (in.down || in.faults.refuseLink == link) {
            CloseListener(in, link);
        } else if (in.listeners[link - 1].fd < 0 && !OpenListener(in, link) && FTrace) {
            std::fprintf(FTrace, "%s link%d: %s\n", in.board.address.c_str(), link,
                         OsError("listen").c_str());
        }
    }
}

void TSimServer::RunRequests() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FRequestsLoop.swap(FRequests);
    }
    for (const TRequest &r : FRequestsLoop) {
        if (r.fd >= 0) {
            AddConn(r.inst, r.link, r.fd);
            continue;
        }
        if (r.inst >= FInst.size()) continue;
        TInstrument &in = *FInst[r.inst];
        const bool ov = in.board.LittleEndian();
        for (auto &cp : FConns) {
            TConn &c = *cp;
            if (c.fd < 0 || c.inst != r.inst || c.link != r.link) continue;
            size_t len = 0;
            if (r.code == CMDE_TEST_CONN) {
                // With a response word: the library only looks at messages
                // longer than a plain command.
                len = EncodeAck(CMDE_TEST_CONN, r.channel, RESP_OK, nullptr, 0, ov, FOut.get(),
                                ORCA_BUF_SIZE);
            } else {
                len = EncodeBoardMsg(r.channel, r.errCmde, "emulated board message", ov, FOut.get(),
                                     ORCA_BUF_SIZE);
            }
            // The library replies at once on links 2 and 3 (and to a test on any link).
            if (c.link != 1 || r.code == CMDE_TEST_CONN) {
                if (c.awaiting) Bump(c.inst, [](TSimStats &s) { ++s.repliesMissing; });
                c.awaiting = true;
                c.awaitCode = r.code;
                c.awaitChannel = r.channel;
                c.awaitDue = TClock::now() + std::chrono::milliseconds(kSimReplyTimeoutMs);
            }
            Emit(c, FOut.get(), len, false, 0);
        }
    }
    FRequestsLoop.clear();
}

void TSimServer::Accept(TListener &l) {
    for (;;) {
        const int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // nothing more waiting (or the peer already left)
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        AddConn(l.inst, l.link, fd);
    }
}

bool TSimServer::AddConn(size_t inst, int link, int fd) {
    auto c = std::make_unique<TConn>();
    c->kind = TPollable::Conn;
    c->inst = inst;
    c->link = link;
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return false;
    }
    TInstrument &in = *FInst[inst];
    if (link == 1) ++in.openLink1;
    Bump(inst, [link](TSimStats &s) {
        ++s.accepted[link - 1];
        ++s.open[link - 1];
    });
    if (FTrace)
        std::fprintf(FTrace, "%s link%d: connection accepted\n", in.board.address.c_str(), link);
    FConns.push_back(std::move(c));
    return true;
}

bool TSimServer::Attach(size_t i, int link, int fd) {
    if (i >= FInst.size() || link < 1 || link > kSimLinks || fd < 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back(TRequest{i, link, 0, 0, 0, fd});
    }
    Wake();
    return true;
}

void TSimServer::CloseConn(TConn &c) {
    if (c.fd < 0) return;
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    TInstrument &in = *FInst[c.inst];
    if (c.link == 1) --in.openLink1;
    const int link = c.link;
    Bump(c.inst, [link](TSimStats &s) { --s.open[link - 1]; });
    if (FTrace)
        std::fprintf(FTrace, "%s link%d: connection closed\n", in.board.address.c_str(), link);
}

void TSimServer::OnReadable(TConn &c) {
    for (;;) {
        if (c.rxLen == kRxSize) {  // cannot happen: messages are consumed as they complete
            c.rxLen = 0;
        }
        const ssize_t r = recv(c.fd, c.rx + c.rxLen, kRxSize - c.rxLen, 0);
        const TIo st = IoStatus(r);
        if (st == TIo::Again) return;
        if (st == TIo::Gone) {
            CloseConn(c);
            return;
        }
        // A connection about to be closed reads and drops what still comes,
        // so that its readiness does not spin the loop meanwhile.
        if (c.closeWhenFlushed) continue;
        c.rxLen += static_cast<size_t>(r);
        Parse(c);
        if (c.fd < 0) return;
    }
}

void TSimServer::Parse(TConn &c) {
    TInstrument &in = *FInst[c.inst];
    const bool ov = in.board.LittleEndian();
    size_t pos = 0;
    uint32_t skipped = 0;
    while (c.fd >= 0 && !c.closeWhenFlushed) {
        // Find the identifier; keep up to seven trailing bytes that may start one.
        size_t p = pos;
        while (p + ORCAcmdeIDSize <= c.rxLen && !IsCmdeID(c.rx + p)) ++p;
        if (p + ORCAcmdeIDSize > c.rxLen) {
            const size_t keep = std::min<size_t>(c.rxLen - pos, ORCAcmdeIDSize - 1);
            skipped += static_cast<uint32_t>(c.rxLen - pos - keep);
            pos = c.rxLen - keep;
            break;
        }
        skipped += static_cast<uint32_t>(p - pos);
        pos = p;
        TMsgHeader h{};
        if (!ReadHeader(c.rx + pos, c.rxLen - pos, ov, h)) break;  // header incomplete
        // Before the library knows the board's order it writes big-endian: its
        // first controller-type request reads 14 only in that order.
        if (h.cmde == CMDE_CONTROLER_TYPE && h.size != PLAIN_CMDE_SIZE &&
            ReverseInt16Bytes(h.size) == PLAIN_CMDE_SIZE) {
            h.size = PLAIN_CMDE_SIZE;
            h.channel = GetU16(c.rx + pos + 12, !ov);
            if (c.rxLen - pos < PLAIN_CMDE_SIZE) break;
        }
        if (h.size < ORCA_HEADER_SIZE || h.size > ORCA_BUF_SIZE) {
            // Nothing a library sends: drop the identifier and look further.
            if (h.size != 0) Bump(c.inst, [](TSimStats &s) { ++s.malformed; });
            pos += ORCAcmdeIDSize;
            continue;
        }
        if (c.rxLen - pos < h.size) break;  // incomplete: wait for the rest
        // Counted before the answer goes out, so that a client that has its
        // answer also sees what was skipped before the message.
        if (skipped > 0) {
            Bump(c.inst, [skipped](TSimStats &s) { s.skippedBytes += skipped; });
            skipped = 0;
        }
        Handle(c, c.rx + pos, h.cmde, h.size, h.channel);
        pos += h.size;
    }
    if (pos > 0 && c.fd >= 0) {
        std::memmove(c.rx, c.rx + pos, c.rxLen - pos);
        c.rxLen -= pos;
    }
    if (skipped > 0) Bump(c.inst, [skipped](TSimStats &s) { s.skippedBytes += skipped; });
}

// A reply the library sends at once to one of the board's own messages.
void TSimServer::CheckReply(TConn &c, uint16_t code, uint16_t channel) {
    if (!c.awaiting) {
        Bump(c.inst, [](TSimStats &s) { ++s.unexpected; });
        return;
    }
    c.awaiting = false;
    const bool ok = code == c.awaitCode && channel == c.awaitChannel;
    Bump(c.inst, [ok](TSimStats &s) { ++(ok ? s.repliesOk : s.repliesWrong); });
}

void TSimServer::Handle(TConn &c, const uint8_t *msg, uint16_t code, uint16_t size,
                        uint16_t channel) {
    TInstrument &in = *FInst[c.inst];
    if (FFaultsGen.load() != FFaultsSeen) RefreshFaults();
    Trace(c, '<', msg, size);
    ++c.messages;
    Bump(c.inst, [code](TSimStats &s) { ++s.received[std::min<uint16_t>(code, 255)]; });
    if (c.link == 1 && in.restartMessages > 0 && --in.restartMessages == 0) {
        FaultRestart(c.inst);  // the message is left unanswered
        return;
    }

    if (code == CMDE_TEST_CONN || code == CMDE_MSG) {
        // The library's own connection test is not answered: the library
        // answers a received test at once, so an answer would bounce forever.
        if (code == CMDE_MSG || c.awaiting) CheckReply(c, code, channel);
    } else {
        bool plainAck = false;
        size_t len = Answer(c, msg, code, size, channel, plainAck);
        const TSimFaults &f = in.faults;
        const bool target = c.link == 1 && len > 0 && (f.ackCmde < 0 || f.ackCmde == code);
        if (target && f.withholdAck) {
            len = 0;
            Bump(c.inst, [](TSimStats &s) { ++s.withheld; });
        } else if (target && f.closeInsteadOfAck) {
            len = 0;
            Bump(c.inst, [](TSimStats &s) { ++s.closedByFault; });
            c.closeWhenFlushed = true;
            if (c.txLen == 0 && c.delayedLen == 0) CloseConn(c);
            return;
        } else if (target && f.boardMsgInsteadOfAck) {
            len = EncodeBoardMsg(channel, code, "command refused (emulated fault)",
                                 in.board.LittleEndian(), FOut.get(), ORCA_BUF_SIZE);
        } else if (target && plainAck && f.responseWord != 0) {
            PutU16(FOut.get() + 14, f.responseWord, in.board.LittleEndian());
        }
        if (len > 0) {
            Emit(c, FOut.get(), len, target && f.ackDelayMs > 0, target ? f.ackDelayMs : 0);
            Bump(c.inst, [](TSimStats &s) { ++s.answered; });
        }
        if (in.restartPending) {
            Restart(c);
            return;
        }
    }
    const TSimFaults &f = in.faults;
    if (f.closeLink == c.link && f.closeAfterMessages > 0 && c.messages >= f.closeAfterMessages) {
        Bump(c.inst, [](TSimStats &s) { ++s.closedByFault; });
        c.closeWhenFlushed = true;
        if (c.txLen == 0 && c.delayedLen == 0) CloseConn(c);
    }
}

// Builds the board's answer to one message in FOut; its size, 0 for none.
size_t TSimServer::Answer(TConn &c, const uint8_t *msg, uint16_t code, uint16_t size,
                          uint16_t channel, bool &plainAck) {
    TInstrument &in = *FInst[c.inst];
    const TSimBoard &b = in.board;
    const bool ov = b.LittleEndian();
    uint8_t *out = FOut.get();
    const size_t cap = ORCA_BUF_SIZE;
    auto plugged = [&](uint32_t ch0) {
        const uint32_t slot = b.deviceCode == 26 ? ch0 / NB_CHMOD : ch0;
        return slot < uint32_t(kSimSlots) && b.plugged[slot];
    };
    auto handler = [&](uint32_t ch0) -> ISimChannel & {
        return in.channels[ch0] ? *in.channels[ch0] : *in.fallback;
    };
    plainAck = false;
    // Image transfers: the loader decodes, the acknowledgement carries its verdict.
    auto transferAck = [&](TSimLoad r, const char *why) -> size_t {
        plainAck = true;
        if (r == TSimLoad::Refused) {
            Bump(c.inst, [why](TSimStats &s) {
                ++s.transfersRefused;
                std::snprintf(s.lastRefusal.data(), s.lastRefusal.size(), "%s", why);
            });
            if (FTrace) std::fprintf(FTrace, "%s: refused: %s\n", b.address.c_str(), why);
        }
        return EncodeAck(code, 0, r == TSimLoad::Refused ? RESP_ERROR : RESP_OK, nullptr, 0, ov,
                         out, cap);
    };
    switch (code) {
        case CMDE_ALLOC_MEM_VM42: {
            const TSimLoad r = in.loader.Alloc(msg, size, b);
            if (r == TSimLoad::Malformed) break;
            return transferAck(r, in.loader.Why());
        }
        case CMDE_SEND_TO_VM42: {
            const TSimLoad r = in.loader.Block(msg, size, b);
            if (r == TSimLoad::Malformed) break;
            return transferAck(r, in.loader.Why());
        }
        case CMDE_SEND_TO_DSP:
        case CMDE_LOAD_ZYNQ: {
            TSimImageArrival a;
            TSimLoad r = code == CMDE_SEND_TO_DSP ? in.loader.Start(msg, size, b, a)
                                                  : in.loader.Zynq(msg, size, b, a);
            if (r == TSimLoad::Malformed) break;
            const char *why = in.loader.Why();
            if (r == TSimLoad::Arrived) {
                why = Arrive(c, a);
                r = why == nullptr ? TSimLoad::Accepted : TSimLoad::Refused;
            }
            return transferAck(r, why);
        }
        case CMDE_CONTROLER_TYPE: {
            TCtrlType ct{};
            ct.cmde = CMDE_CONTROLER_TYPE;
            ct.size = CTRL_TYPE_MSG_SIZE;
            ct.NbCh = b.nbCh;
            ct.DtORCA = b.dtOrca;
            ct.buf_size = b.bufSize;
            ct.rcvt_version = b.rcvtVersion;
            ct.rcvt_date = {b.rcvtDate.yyyy, b.rcvtDate.mm, b.rcvtDate.dd};
            FillPrograms(b, in.fpga, ct);
            for (int i = 0; i < kSimSlots; ++i) ct.plugged[i] = b.plugged[i] ? 1 : 0;
            ct.standard = b.standard;
            ct.HTdisplayOn = b.htDisplayOn ? 1 : 0;
            ct.CPU = b.cpu;
            ct.RAMsize = b.ramSize;
            ct.TempConfDone = b.tempConfDone ? 1 : 0;
            ct.sockNb = static_cast<uint8_t>(std::min(255, in.openLink1 + b.extraHosts));
            ct.ORCAdevice = b.ReportedDeviceCode();
            size_t len = EncodeCtrlType(ct, out, cap);
            const uint16_t wrong = in.faults.ctrlTypeSize;
            if (len > 0 && c.link == 1 && wrong != 0 && wrong != len) {
                if (wrong > len) std::memset(out + len, 0, wrong - len);
                len = wrong;
                PutU16(out + 10, wrong, ov);
            }
            return len;
        }
        case CMDE_HT_DISPLAY_ON:
        case CMDE_HT_DISPLAY_OFF: {
            plainAck = true;
            const bool on = code == CMDE_HT_DISPLAY_ON;
            const bool ok = in.faults.responseWord == 0 || c.link != 1 ||
                            (in.faults.ackCmde >= 0 && in.faults.ackCmde != code);
            if (ok) {
                in.board.htDisplayOn = on;
                Bump(c.inst, [on](TSimStats &s) { s.htDisplayOn = on; });
            }
            return EncodeAck(code, channel, RESP_OK, nullptr, 0, ov, out, cap);
        }
        case CMDE_STOPPING_CONN:
        case CMDE_DATA_READY:
            plainAck = true;
            return EncodeAck(code, channel, RESP_OK, nullptr, 0, ov, out, cap);
        case CMDE_DLL_VME_COMM_ON:
        case CMDE_DLL_VME_COMM_OFF: {
            plainAck = true;
            // Only boards with the newer forms switch communication between channels.
            if (!b.NewForms())
                return EncodeAck(code, channel, RESP_ERROR, nullptr, 0, ov, out, cap);
            in.vmeComm = code == CMDE_DLL_VME_COMM_ON;
            const bool on = in.vmeComm;
            Bump(c.inst, [on](TSimStats &s) { s.vmeCommOn = on; });
            return EncodeAck(code, channel, RESP_OK, nullptr, 0, ov, out, cap);
        }
        case CMDE_GET_CHANNELS_LOAD: {
            TChannelsLoad cl{};
            FillPrograms(b, in.fpga, cl);
            return EncodeChannelsLoad(cl, ov, out, cap);
        }
        case CMDE_DLL_MSG: {
            TDllMsg &m = in.dll;
            if (!DecodeDllMsg(msg, size, b.NewForms(), ov, m)) break;
            const uint32_t ch0 = m.channel;
            uint32_t n = 0;
            int16_t err = kNotPlugged;
            if (ch0 < uint32_t(kSimChannels) && plugged(ch0)) {
                err = handler(ch0).Handle(ch0, m.Data, m.DataSize, FWords.get(), &n);
                n = std::min(n, kSimMaxWords);
            }
            m.ErrorCode = err;
            m.DataSize = n;
            std::copy_n(FWords.get(), n, m.Data);
            return EncodeDllMsg(m, b.NewForms(), ov, out, cap);
        }
        case CMDE_DLL_MSG_GROUP:
        case CMDE_DLL_MSG_GROUP_UNIT: {
            TDllMsgGroup &g = in.group;
            if (!DecodeDllMsgGroup(msg, size, b.NewForms(), ov, g)) break;
            // The request's words are kept aside: the answer's words replace them.
            const uint32_t reqWords = g.DataLength;
            uint32_t *req = FWords.get();
            std::copy_n(g.Data, reqWords, req);
            uint32_t total = 0;
            for (int i = 0; i < NB_CH; ++i) {
                TChMsgParam &e = g.MsgParam[i];
                e.DataLength = 0;
                e.ErrorCode = 0;
                if (!e.Selected) continue;
                const uint32_t ch0 = uint32_t(i);
                if (!plugged(ch0)) {
                    e.ErrorCode = kNotPlugged;
                    continue;
                }
                // Each channel answers into a scratch buffer of its own; what
                // fits is appended to the group's answer.
                uint32_t n = 0;
                uint32_t *ans = FWords.get() + kSimMaxWords;
                e.ErrorCode = handler(ch0).Handle(ch0, req, reqWords, ans, &n);
                n = std::min(n, kSimMaxWords - total);
                std::copy_n(ans, n, g.Data + total);
                e.DataLength = static_cast<uint16_t>(n);
                total += n;
            }
            g.DataLength = static_cast<uint16_t>(total);
            return EncodeDllMsgGroup(code, g, b.NewForms(), ov, out, cap);
        }
        case CMDE_DLL_RCVT_MSG:
        case CMDE_DEBUG_MSG2: {
            // Echo: the received code and payload length (16 bits each, board
            // order), then as much of the payload as fits in 1000 bytes.
            TDllRcvtMsg &r = in.raw;
            if (!DecodeRcvtMsg(msg, size, ov, r)) break;
            uint8_t *payload = out + DLLRCVT_HEADER;
            PutU16(payload, code, ov);
            PutU16(payload + 2, r.len, ov);
            const size_t n = std::min<size_t>(r.len, DLLRCVT_BUFSIZE - 4);
            std::memmove(payload + 4, r.Data, n);
            return EncodeRcvtMsg(code, payload, n + 4, ov, out, cap);
        }
        case CMDE_READ_VME: {
            TDllRcvtMsg &r = in.raw;
            if (!DecodeRcvtMsg(msg, size, ov, r) || r.len < 4) break;
            TVMERead v{};
            v.chl = GetU16(r.Data, true);  // the request is little-endian on every board
            v.addr = GetU16(r.Data + 2, true);
            const auto it = b.registers.find({v.chl, v.addr});
            v.val = it != b.registers.end() ? it->second : 0;
            // Once the host has configured a channel's FPGA, its version
            // register reads what the FPGA now holds.
            const uint32_t slot = SlotOf(b, v.chl);
            if (v.addr == kFpgaVersionRegister && slot < uint32_t(kSimSlots) &&
                in.fpga[slot].byHost) {
                in.fpga[slot].Settle(SimClockSeconds());
                v.val = in.fpga[slot].version;
            }
            return EncodeVMERead(v, ov, out, cap);
        }
        case CMDE_UNBLOCK_SOCK2:
            return 0;
        default:
            // Commands the emulator does not carry out are refused at once
            // with a board message.
            return EncodeBoardMsg(channel, code, "command not supported by the emulator", ov, out,
                                  cap);
    }
    Bump(c.inst, [](TSimStats &s) { ++s.malformed; });
    return EncodeBoardMsg(channel, code, "malformed message", ov, out, cap);
}

// A whole image has arrived. A kernel image goes into every selected,
// plugged channel board that takes it; the others report an unknown program
// and run nothing. A flash image the board can run makes it restart once
// the acknowledgement is out. Returns null, or why the board refuses the
// start message.
const char *TSimServer::Arrive(TConn &c, const TSimImageArrival &a) {
    TInstrument &in = *FInst[c.inst];
    TSimBoard &b = in.board;
    TImageInfo info;
    const bool readable = SimReadImage(a.image, a.size, info).empty();
    if (a.target == kSimTargetFlash) {
        if (!readable || info.kind != TImageKind::Flash)
            return "start message: the flash image is not one the board can run";
        if (info.elf != b.LittleEndian())
            return info.elf ? "start message: an ELF flash image on a big-endian board"
                            : "start message: an OS-9 flash image on a little-endian board";
        in.restartPending = true;
        in.flashVersion = uint16_t(info.version);
        in.flashDate = info.date;
        return nullptr;
    }
    const bool zynq = a.target == kSimTargetZynq;
    const TImageKind want = zynq ? TImageKind::Zynq : TImageKind::Dsp;
    uint32_t taken = 0, refused = 0;
    for (int i = 0; i < kSimSlots; ++i) {
        if (!(a.slots & (1u << i)) || !b.plugged[i]) continue;
        TSimSlot &slot = b.slots[i];
        const bool take = readable && info.kind == want && slot.zynq == zynq &&
                          !(in.faults.refuseImage & (1u << i));
        if (take) {
            slot.progCode = info.progCode;
            slot.progVersion = uint16_t(info.version);
            slot.progDate = info.date;
            slot.channel.firmwareVersion = info.version;
            ++taken;
        } else {
            slot.progCode = kProgUnknown;
            slot.progVersion = 0;
            slot.progDate = {};
            ++refused;
        }
        // Every channel of the board starts afresh with what it now runs.
        for (uint32_t ch0 = 0; ch0 < uint32_t(kSimChannels); ++ch0) {
            if (SlotOf(b, ch0) != uint32_t(i)) continue;
            if (take)
                in.channels[ch0] = SimMakeChannel(b, ch0, &in.fpga[i]);
            else
                in.channels[ch0] =
                    std::make_unique<TSimErrorChannel>(int16_t(ERR_FIRM_FIRMWARENOTLOADED));
        }
    }
    Bump(c.inst, [taken, refused](TSimStats &s) {
        s.imagesTaken += taken;
        s.imagesRefused += refused;
    });
    if (FTrace)
        std::fprintf(FTrace,
                     "%s: %s image \"%s\" version %u: taken by %u board(s), refused by %u\n",
                     b.address.c_str(), ImageKindName(info.kind), info.name.data(),
                     unsigned(info.version), unsigned(taken), unsigned(refused));
    return nullptr;
}

// The board restarts with its new program: every link closes (the one the
// start message came on once its acknowledgement is out), nothing listens
// for restartMs, then the board is back with the version the image names.
void TSimServer::Restart(TConn &c) {
    TInstrument &in = *FInst[c.inst];
    in.restartPending = false;
    in.board.rcvtVersion = in.flashVersion;
    in.board.rcvtDate = in.flashDate;
    GoDown(c.inst, &c);
}

void TSimServer::ArmRestart(TInstrument &in) {
    const TSimFaults &f = in.faults;
    in.restartAt = f.restartAfterMs > 0
                       ? TClock::now() + std::chrono::milliseconds(f.restartAfterMs)
                       : TClock::time_point::max();
    in.restartMessages = f.restartAfterMessages;
}

// The restart faults: the board restarts with what it runs. What it has
// already queued on a connection still goes out before that closes.
void TSimServer::FaultRestart(size_t i) {
    TInstrument &in = *FInst[i];
    in.restartAt = TClock::time_point::max();
    in.restartMessages = 0;
    for (auto &cp : FConns) {
        TConn &k = *cp;
        if (k.fd < 0 || k.inst != i) continue;
        k.delayedLen = 0;
        k.awaiting = false;
    }
    GoDown(i, nullptr);
}

// Every link of instrument i closes (`flushed`, or with a null `flushed`
// every one, once what it has queued is out), nothing listens for
// restartMs, the HT display and communication between channels are off.
void TSimServer::GoDown(size_t i, TConn *flushed) {
    TInstrument &in = *FInst[i];
    in.board.htDisplayOn = false;
    in.vmeComm = false;
    in.loader.Reset();
    // A restart of no time leaves the listeners open: a host reconnecting at
    // once is accepted.
    in.down = in.board.restartMs > 0;
    in.upAt = TClock::now() + std::chrono::milliseconds(in.board.restartMs);
    for (auto &cp : FConns) {
        TConn &k = *cp;
        if (k.fd < 0 || k.inst != i) continue;
        if (flushed != nullptr && &k != flushed) {
            CloseConn(k);
            continue;
        }
        k.closeWhenFlushed = true;
        if (k.txLen == 0 && k.delayedLen == 0) CloseConn(k);
    }
    if (in.down)
        for (int link = 1; link <= kSimLinks; ++link) CloseListener(in, link);
    const bool down = in.down;
    Bump(i, [down](TSimStats &s) {
        ++s.restarts;
        s.down = down;
        s.htDisplayOn = false;
        s.vmeCommOn = false;
    });
    if (FTrace)
        std::fprintf(FTrace, "%s: restarting with board version %u\n", in.board.address.c_str(),
                     unsigned(in.board.rcvtVersion));
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

void TSimServer::Emit(TConn &c, const uint8_t *data, size_t len, bool delayed, uint32_t delayMs) {
    if (c.fd < 0 || len == 0) return;
    TInstrument &in = *FInst[c.inst];
    // An answer behind a delayed one waits with it, so that the order holds.
    if (delayed || c.delayedLen > 0) {
        if (c.delayedLen + len > kDelayedSize) {
            CloseConn(c);
            return;
        }
        if (c.delayedLen == 0) c.delayedDue = TClock::now() + std::chrono::milliseconds(delayMs);
        std::memcpy(c.delayed + c.delayedLen, data, len);
        c.delayedLen += len;
        return;
    }
    const uint32_t garbage = in.faults.garbageBytes;
    if (c.txHead + c.txLen + garbage + len > kTxSize) {
        std::memmove(c.tx, c.tx + c.txHead, c.txLen);
        c.txHead = 0;
        if (c.txLen + garbage + len > kTxSize) {  // the peer does not read: give up on it
            CloseConn(c);
            return;
        }
    }
    uint8_t *w = c.tx + c.txHead + c.txLen;
    for (uint32_t i = 0; i < garbage; ++i) w[i] = uint8_t('a' + Random(in) % 26);  // never 'O'
    std::memcpy(w + garbage, data, len);
    c.txLen += garbage + len;
    Trace(c, '>', data, len);
    Flush(c);
}

void TSimServer::Flush(TConn &c) {
    TInstrument &in = *FInst[c.inst];
    while (c.fd >= 0 && c.txLen > 0) {
        size_t chunk = c.txLen;
        if (in.faults.splitWrites) chunk = std::min<size_t>(chunk, 1 + Random(in) % 16);
        const ssize_t r = send(c.fd, c.tx + c.txHead, chunk, MSG_NOSIGNAL);
        const TIo st = IoStatus(r);
        if (st == TIo::Gone) {
            CloseConn(c);
            return;
        }
        if (st == TIo::Again) break;
        Bump(c.inst, [](TSimStats &s) { ++s.sends; });
        c.txHead += static_cast<size_t>(r);
        c.txLen -= static_cast<size_t>(r);
    }
    if (c.fd < 0) return;
    if (c.txLen == 0) c.txHead = 0;
    const bool want = c.txLen > 0;
    if (want != c.wantOut) {
        epoll_event ev{};
        ev.events = want ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
        ev.data.ptr = &c;
        epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantOut = want;
    }
    if (c.closeWhenFlushed && c.txLen == 0 && c.delayedLen == 0) CloseConn(c);
}

void TSimServer::OnWritable(TConn &c) { Flush(c); }

void TSimServer::Trace(const TConn &c, char dir, const uint8_t *msg, size_t len) {
    if (!FTrace) return;
    const TInstrument &in = *FInst[c.inst];
    TMsgHeader h{};
    ReadHeader(msg, len, in.board.LittleEndian(), h);
    std::fprintf(FTrace, "%s link%d %c %s (0x%02X) size %zu\n", in.board.address.c_str(), c.link,
                 dir, CodeName(h.cmde), h.cmde, len);
}

}  // namespace ferrox::sim
