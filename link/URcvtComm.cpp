#include "URcvtComm.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Env.h"
#include "Global.h"
#include "UDeviceFamily.h"

namespace ferrox {

namespace {

constexpr int kReadSliceMs = 200;
// How long the link must be left alone by senders before the reader thread
// reads it again (the board's own messages wait at most this long).
constexpr auto kReaderLinger = std::chrono::milliseconds(20);
constexpr uint32_t kSendToDspWaitMs = 20000;
constexpr int kReaderBusyGraceMs = 500;
// Bytes kept after the last identifier search, so that an identifier split
// across two reads is found once the rest arrives.
constexpr size_t kKeepTail = ORCAcmdeIDSize - 1;

}  // namespace

TRcvtComm::TRcvtComm(uint8_t sockIndx, int32_t timeOutMs)
    : FSockIndx(sockIndx),
      FTimeOut(timeOutMs),
      FTcpBuffer(new uint8_t[TCP_BUF_SIZE]),
      FDllMsg(new TDllMsg),
      FDllMsgGroup(new TDllMsgGroup),
      FDllRcvtMsg(new TDllRcvtMsg),
      FSendBuf(new uint8_t[ORCA_BUF_SIZE]),
      FReqMsg(new TDllMsg),
      FReqGroup(new TDllMsgGroup) {
    Init(coCallFromOther);
}

TRcvtComm::~TRcvtComm() {
    Close();
    FThread.Detach();  // still joinable only when destroyed from its own reader
}

void TRcvtComm::Init(TCallPoint callPoint) {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    if (callPoint == coCallFromOther) SetCtrlTypeLocked(TCtrlType{});
    std::memset(FChlIDArray, 0, sizeof FChlIDArray);
    std::memset(FTcpBuffer.get(), 0, TCP_BUF_SIZE);
    FHeld = 0;
    FFirmwareLoading = false;
    FOrcaAckErr = false;
    FMsgSizeErr = false;
    FOrcaAckCmde = CMDE_NONE;
    FOrcaAckChannel = 0;
    FVMEReadRes = TVMERead{};
    FChannelsLoad = TChannelsLoad{};
    std::memset(FDllMsg.get(), 0, sizeof(TDllMsg));
    std::memset(FDllMsgGroup.get(), 0, sizeof(TDllMsgGroup));
    std::memset(FDllRcvtMsg.get(), 0, sizeof(TDllRcvtMsg));
    FWaitingEvent.Reset();
}

int32_t TRcvtComm::Open(std::unique_ptr<ILink> link, bool launchThread) {
    Close();
    if (!link) return ERR_GEN_INVALIDPARAMETERS;
    Init(coCallFromOther);
    FLink = std::move(link);
    FSplitWait = FLink->WaitsWithoutReading();
    FStop = false;
    if (launchThread)
        FThread.Start([this] { ReaderLoop(); }, FSockIndx == 1 ? platform::TThreadPriority::Normal
                                                               : platform::TThreadPriority::Lowest);
    return ERR_NOERROR;
}

void TRcvtComm::Close() {
    {
        std::lock_guard<std::mutex> g(FRoleLock);
        FStop = true;
    }
    FRoleChanged.notify_all();
    if (FLink) FLink->Cancel();
    if (FThread.Joinable()) {
        if (FThread.IsCurrent()) return;  // the loop ends by itself
        FThread.Join();
    }
    if (FLink) FLink->Close();
    FWaitingEvent.Set();  // a sender still waiting finds the link closed
}

bool TRcvtComm::IsConnected() const { return FLink && FLink->IsConnected(); }

void TRcvtComm::ReaderLoop() {
    while (!FStop) {
        {
            // A sender reading its own answer has the link meanwhile, and
            // while senders follow each other closely they keep it: the reader
            // takes over only once the link has been left alone a moment, so
            // that a busy connection costs no thread wake-ups.
            std::unique_lock<std::mutex> g(FRoleLock);
            while (!FStop &&
                   (FCallerReads || std::chrono::steady_clock::now() < FRoleEnd + kReaderLinger))
                FRoleChanged.wait_for(g, kReaderLinger);
            if (FStop) break;
            FReaderReading = true;
        }
        int n;
        if (FSplitWait) {
            n = FLink->WaitReadable(kReadSliceMs);
            if (n > 0 && !FStop) n = TakeAndParse(true);
        } else {
            n = ReadHeld(kReadSliceMs);
            if (n > 0 && !FStop) ParseRead(n);
        }
        {
            std::lock_guard<std::mutex> g(FRoleLock);
            FReaderReading = false;
        }
        FRoleChanged.notify_all();
        if (n <= 0 && n != LINK_TIMEOUT && n != LINK_INTERRUPTED) break;  // closed or cancelled
        // A link that has been quiet too long asks for a test of its own.
        if (n == LINK_TIMEOUT && !FStop && FLink->KeepAliveDue()) {
            int32_t ignored = 0;
            TestConn(ignored);
        }
    }
    // A sender waiting for an acknowledgement learns at once that the link
    // is gone.
    if (!FLink->IsConnected()) FWaitingEvent.Set();
}

// ---------------------------------------------------------------------------
// Receive path
// ---------------------------------------------------------------------------

int TRcvtComm::TakeAndParse(bool byReader) {
    bool wakeSender = false;
    int n;
    {
        // Taking bytes and parsing them is one step, so that bytes are parsed
        // in the order they arrived whoever takes them.
        std::lock_guard<std::mutex> rl(FReadLock);
        if (byReader) {
            std::lock_guard<std::mutex> g(FRoleLock);
            // A sender awaiting its answer takes what came itself.
            if (FCallerReads) return LINK_INTERRUPTED;
        }
        n = ReadHeld(0);
        if (n > 0) ParseRead(n);
    }
    if (byReader && n > 0) {
        // A sender that began to wait meanwhile may be waiting for bytes
        // this reader just parsed.
        std::lock_guard<std::mutex> g(FRoleLock);
        wakeSender = FCallerReads;
    }
    if (wakeSender) FLink->Interrupt();
    return n;
}

int TRcvtComm::ReadHeld(int timeoutMs) {
    // Only the one who reads parses, so the bytes held stay as they are
    // until this reader parses them itself: it may look at FHeld and fill
    // the room after it without FParseLock. After parsing, what is held is
    // a short tail or an incomplete message shorter than the buffer, so
    // there is always room.
    return FLink->Read(FTcpBuffer.get() + FHeld, TCP_BUF_SIZE - FHeld, timeoutMs);
}

void TRcvtComm::ParseRead(int n) {
    int missing = 0;
    {
        std::lock_guard<platform::TTimedLock> lk(FParseLock);
        FHeld += static_cast<size_t>(n);
        ParseHeldLocked(&missing);
    }
    FLink->MissingBytes(missing);
}

void TRcvtComm::ReceiveBytes(const uint8_t *data, size_t n, int *nbbytesmissing) {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    if (nbbytesmissing != nullptr) *nbbytesmissing = 0;
    while (n > 0) {
        // After parsing, what is held is either a short tail or an
        // incomplete message no longer than the buffer, so room remains.
        const size_t room = TCP_BUF_SIZE - FHeld;
        const size_t take = n < room ? n : room;
        std::memcpy(FTcpBuffer.get() + FHeld, data, take);
        FHeld += take;
        data += take;
        n -= take;
        ParseHeldLocked(nbbytesmissing);
    }
}

void TRcvtComm::ParseHeldLocked(int *nbbytesmissing) {
    uint8_t *buf = FTcpBuffer.get();
    const size_t held = FHeld;
    size_t pos = 0;
    int missing = 0;
    for (;;) {
        size_t p = pos;
        while (p + ORCAcmdeIDSize <= held && !IsCmdeID(buf + p)) ++p;
        if (p + ORCAcmdeIDSize > held) {
            // No identifier: keep a short tail that may start one.
            size_t from = held > kKeepTail ? held - kKeepTail : 0;
            if (from < pos) from = pos;
            FHeld = held - from;
            std::memmove(buf, buf + from, FHeld);
            break;
        }
        const size_t avail = held - p;
        TMsgHeader h{};
        if (!ReadHeader(buf + p, avail, FOVboard, h) ||
            (avail < static_cast<size_t>(PLAIN_CMDE_SIZE) && h.size >= PLAIN_CMDE_SIZE)) {
            // Header not complete yet.
            FHeld = avail;
            std::memmove(buf, buf + p, avail);
            missing = PLAIN_CMDE_SIZE - static_cast<int>(avail);
            break;
        }
        if (h.size < ORCA_HEADER_SIZE || h.size > TCP_BUF_SIZE) {
            // A size of 0 carries nothing; a size shorter than the header or
            // longer than can be assembled is dropped, and the search for
            // the next identifier resynchronises the stream.
            pos = p + ORCAcmdeIDSize;
            continue;
        }
        if (avail < h.size) {
            FHeld = avail;
            if (p != 0) std::memmove(buf, buf + p, avail);
            missing = h.size - static_cast<int>(avail);
            break;
        }
        bool ackErr = false;
        uint16_t errCmde = 0;
        if (h.size > PLAIN_CMDE_SIZE) DispatchLocked(buf + p, h, ackErr, errCmde);
        if (FSockIndx == 1) MatchAckLocked(h, ackErr, errCmde);
        pos = p + h.size;
        if (pos >= held) {
            FHeld = 0;
            break;
        }
    }
    if (nbbytesmissing != nullptr) *nbbytesmissing = missing;
}

void TRcvtComm::DispatchLocked(const uint8_t *msg, const TMsgHeader &h, bool &ackErr,
                               uint16_t &errCmde) {
    const size_t len = h.size;
    const bool ov = FOVboard;
    const bool newForm = UsesNewMsgForm(FCtrlType);
    switch (h.cmde) {
        case CMDE_CONTROLER_TYPE: {
            FMsgSizeErr = FMsgSizeErr || h.size != CTRL_TYPE_MSG_SIZE;
            // A longer record is taken from its first 260 bytes; a shorter one
            // cannot be read without going past the message and is dropped.
            TCtrlType ct{};
            if (DecodeCtrlType(msg, len, ct)) SetCtrlTypeLocked(ct);
            break;
        }
        case CMDE_MSG: {
            uint16_t channel = 0;
            if (DecodeBoardMsg(msg, len, ov, channel, errCmde, nullptr, 0)) {
                ackErr = errCmde != 0;
            }
            if (FSockIndx != 1) {
                int32_t e = 0;
                SendImmediate(CMDE_MSG, h.channel, ov, e);
            }
            break;
        }
        case CMDE_TEST_CONN: {
            int32_t e = 0;
            SendImmediate(CMDE_TEST_CONN, h.channel, ov, e);
            break;
        }
        case CMDE_STOPPING_CONN:
        case CMDE_DATA_READY:
        case CMDE_ALLOC_MEM_VM42:
        case CMDE_SEND_TO_VM42:
        case CMDE_SEND_TO_DSP:
            ackErr = !RespOK(msg, len);
            break;
        case CMDE_HT_DISPLAY_ON:
        case CMDE_HT_DISPLAY_OFF:
            ackErr = !RespOK(msg, len);
            if (!ackErr) FCtrlType.HTdisplayOn = h.cmde == CMDE_HT_DISPLAY_ON;
            break;
        case CMDE_GET_CHANNELS_LOAD:
            DecodeChannelsLoad(msg, len, ov, FChannelsLoad);
            break;
        // The awaited answer's payload goes from the message straight into
        // the caller's buffer; any other stays in the record, except one of
        // the same code as an answer already delivered, which must not
        // change the record under its command.
        case CMDE_DLL_MSG: {
            std::lock_guard<std::mutex> sg(FSinkLock);
            uint32_t *sink = h.cmde == FOrcaAckCmde ? FSinkWords : nullptr;
            if (sink == nullptr && FSinkTaken && h.cmde == FSinkCode) break;
            TDllMsg &m = *FDllMsg;
            m.ErrorCode = 0;
            m.channel = 0;
            m.DataSize = 0;
            const bool ok = DecodeDllMsg(msg, len, newForm, ov, m, sink);
            if (sink != nullptr) TookAnswer(ok, h.cmde);
            break;
        }
        case CMDE_DLL_MSG_GROUP:
        case CMDE_DLL_MSG_GROUP_UNIT: {
            std::lock_guard<std::mutex> sg(FSinkLock);
            uint32_t *sink = h.cmde == FOrcaAckCmde ? FSinkWords : nullptr;
            if (sink == nullptr && FSinkTaken && h.cmde == FSinkCode) break;
            TDllMsgGroup &g = *FDllMsgGroup;
            std::memset(g.MsgParam, 0, sizeof g.MsgParam);
            g.DataLength = 0;
            const bool ok = DecodeDllMsgGroup(msg, len, newForm, ov, g, sink);
            if (sink != nullptr) TookAnswer(ok, h.cmde);
            break;
        }
        case CMDE_DEBUG_MSG2:
        case CMDE_DLL_RCVT_MSG: {
            std::lock_guard<std::mutex> sg(FSinkLock);
            uint8_t *sink = h.cmde == FOrcaAckCmde ? FSinkBytes : nullptr;
            if (sink == nullptr && FSinkTaken && h.cmde == FSinkCode) break;
            FDllRcvtMsg->len = 0;
            const bool ok = DecodeRcvtMsg(msg, len, ov, *FDllRcvtMsg, sink);
            if (sink != nullptr) TookAnswer(ok, h.cmde);
            break;
        }
        case CMDE_CHL_ID: {
            FMsgSizeErr = FMsgSizeErr || h.size != CHL_ID_MSG_SIZE;
            uint16_t channel = 0;
            TChlIDbuf block;
            if (h.size == CHL_ID_MSG_SIZE && IsOrca4Layout(FCtrlType.ORCAdevice) &&
                DecodeChlID(msg, len, ov, channel, block) && channel >= 1 && channel <= NB_CH) {
                FChlIDArray[channel - 1] = block;
            }
            break;
        }
        case CMDE_READ_VME:
            DecodeVMERead(msg, len, ov, FVMEReadRes);
            break;
        default:
            break;
    }
}

void TRcvtComm::MatchAckLocked(const TMsgHeader &h, bool ackErr, uint16_t errCmde) {
    if (FOrcaAckCmde == CMDE_NONE) return;
    const bool byCode = h.cmde == FOrcaAckCmde;
    // A board message names the command it is about; only a non-zero one is
    // about a command at all.
    const bool byBoardMsg = h.cmde == CMDE_MSG && errCmde != 0 && errCmde == FOrcaAckCmde;
    if (!byCode && !byBoardMsg) return;
    if (!(h.channel == FOrcaAckChannel || FOrcaAckChannel == 0 || FOrcaAckChannel > NB_CH)) {
        return;
    }
    FOrcaAckErr = ackErr;
    FOrcaAckCmde = CMDE_NONE;
    FOrcaAckChannel = 0;
    SetSink(nullptr, nullptr);  // a later message of the same code stays in the record
    FWaitingEvent.Set();
}

// ---------------------------------------------------------------------------
// Send path
// ---------------------------------------------------------------------------

void TRcvtComm::InitSendCmde(uint16_t cmde, uint16_t channel, uint8_t *iBuf, int &iBufSize) const {
    InitSendCmde_(cmde, channel, iBuf, iBufSize, FOVboard);
}

bool TRcvtComm::SendImmediate(uint16_t Cmde, uint16_t Channel, bool ov, int32_t &errcode) {
    errcode = ERR_NOERROR;
    if (!IsConnected()) {
        errcode = ERR_GEN_NOTCONNECTED;
        return false;
    }
    uint8_t msg[PLAIN_CMDE_SIZE];
    int size = 0;
    InitSendCmde_(Cmde, Channel, msg, size, ov);
    size_t sent;
    {
        std::lock_guard<std::mutex> wl(FWriteLock);
        sent = FLink->Write(msg, static_cast<size_t>(size));
    }
    if (!IsConnected()) {
        errcode = ERR_GEN_NOTCONNECTED;
        return false;
    }
    if (sent < static_cast<size_t>(size)) {
        errcode = ERR_COMM_COMMFAILED;
        return false;
    }
    return true;
}

bool TRcvtComm::SendCmdeImmediate(uint16_t Cmde, uint16_t Channel, int32_t &errcode) {
    return SendImmediate(Cmde, Channel, FOVboard, errcode);
}

void TRcvtComm::DisarmLocked() {
    FOrcaAckCmde = CMDE_NONE;
    FOrcaAckChannel = 0;
    SetSink(nullptr, nullptr);
    FWaitingEvent.Reset();
}

void TRcvtComm::TookAnswer(bool ok, uint16_t cmde) {
    FSinkTaken = ok;
    FSinkCode = cmde;
}

void TRcvtComm::SetSink(uint32_t *words, uint8_t *bytes) {
    std::lock_guard<std::mutex> sg(FSinkLock);
    FSinkWords = words;
    FSinkBytes = bytes;
}

bool TRcvtComm::AskReadingRole() {
    // Without a reader thread (bytes fed by hand) the sender only waits.
    if (!FThread.Joinable() || FThread.IsCurrent()) return false;
    bool readerWaits;
    {
        std::lock_guard<std::mutex> g(FRoleLock);
        FCallerReads = true;
        readerWaits = FReaderReading;
    }
    if (readerWaits) FLink->Interrupt();
    return true;
}

void TRcvtComm::GiveReadingRole() {
    // The reader looks again by itself after kReaderLinger.
    std::lock_guard<std::mutex> g(FRoleLock);
    FCallerReads = false;
    FRoleEnd = std::chrono::steady_clock::now();
}

void TRcvtComm::ReadOwnAnswer(uint32_t waitMs) {
    using TClock = std::chrono::steady_clock;
    const auto deadline = TClock::now() + std::chrono::milliseconds(waitMs);
    if (FSplitWait) {
        // The link is waited on directly, without waiting for the reader
        // thread to leave its own wait (which it does when interrupted, or
        // when it finds the bytes and sees this sender reading): the sender
        // wakes once, when its answer comes.
        for (;;) {
            if (FWaitingEvent.IsSet()) return;  // answered (possibly parsed by the reader)
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now())
                    .count();
            if (left <= 0) return;
            int n = FLink->WaitReadable(static_cast<int>(std::min<int64_t>(left, kReadSliceMs)));
            if (n > 0) n = TakeAndParse(false);
            if (n <= 0 && n != LINK_TIMEOUT && n != LINK_INTERRUPTED) return;  // closed, cancelled
        }
    }
    {
        // The reader parses what it last read before the role changes hands.
        std::unique_lock<std::mutex> g(FRoleLock);
        if (!FRoleChanged.wait_until(g, deadline, [this] { return !FReaderReading || FStop; }))
            return;
        if (FStop) return;
    }
    for (;;) {
        if (FWaitingEvent.IsSet()) return;  // answered (possibly parsed by the reader)
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) return;
        const int n = ReadHeld(static_cast<int>(std::min<int64_t>(left, kReadSliceMs)));
        if (n > 0) {
            ParseRead(n);
        } else if (n != LINK_TIMEOUT && n != LINK_INTERRUPTED) {
            return;  // closed or cancelled
        }
    }
}

bool TRcvtComm::SendLocked(const uint8_t *pbuf, int BufSize, uint16_t Cmde, uint8_t Channel,
                           int32_t &errcode, std::unique_lock<platform::TTimedLock> &lk,
                           uint32_t *sinkWords, uint8_t *sinkBytes) {
    errcode = ERR_NOERROR;
    if (!IsConnected()) {
        errcode = ERR_GEN_NOTCONNECTED;
        return false;
    }
    if (pbuf == nullptr || BufSize <= 0 || BufSize > ORCA_BUF_SIZE || Cmde == CMDE_NONE) {
        errcode = ERR_GEN_INVALIDPARAMETERS;
        return false;
    }
    const auto grace = std::chrono::milliseconds(FTimeOut + kReaderBusyGraceMs);
    // The reader leaves its wait while the command travels.
    const bool direct = AskReadingRole();
    if (!lk.try_lock_for(grace)) {
        if (direct) GiveReadingRole();
        errcode = ERR_COMM_WAITINGACK;
        return false;
    }
    FOrcaAckCmde = Cmde;
    FOrcaAckChannel = Channel;
    FOrcaAckErr = false;
    FMsgSizeErr = false;
    SetSink(sinkWords, sinkBytes);
    FSinkTaken = false;
    FWaitingEvent.Reset();
    size_t sent;
    {
        std::lock_guard<std::mutex> wl(FWriteLock);
        sent = FLink->Write(pbuf, static_cast<size_t>(BufSize));
    }
    if (!IsConnected()) {
        errcode = ERR_GEN_NOTCONNECTED;
    } else if (sent < static_cast<size_t>(BufSize)) {
        errcode = ERR_COMM_COMMFAILED;
    }
    if (errcode != ERR_NOERROR) {
        DisarmLocked();
        lk.unlock();
        if (direct) GiveReadingRole();
        return false;
    }
    lk.unlock();

    const uint32_t waitMs = Cmde == CMDE_SEND_TO_DSP
                                ? kSendToDspWaitMs
                                : static_cast<uint32_t>(FTimeOut < 0 ? 0 : FTimeOut);
    if (direct) {
        ReadOwnAnswer(waitMs);
        GiveReadingRole();
    } else {
        FWaitingEvent.Wait(waitMs);
    }
    if (!lk.try_lock_for(grace)) {
        // The caller's buffer is no place for an answer once it returns.
        SetSink(nullptr, nullptr);
        errcode = ERR_COMM_WAITINGACK;
        return false;
    }
    // Matching disarms under the lock, after the answer was stored; an
    // acknowledgement matched just after the wait timed out still counts.
    // An acknowledgement that arrived counts even when the board closed the
    // link right after it.
    const bool acked = FOrcaAckCmde == CMDE_NONE;
    if (!acked) {
        errcode = IsConnected() ? ERR_COMM_COMMFAILED : ERR_GEN_NOTCONNECTED;
    } else if (FOrcaAckErr) {
        errcode = ERR_INSTR_RESPERROR;
    } else if (FMsgSizeErr) {
        errcode = ERR_INSTR_MSGSIZEERROR;
    }
    DisarmLocked();
    if (errcode != ERR_NOERROR) {
        lk.unlock();
        return false;
    }
    return true;  // lk still held for the caller to read the answer
}

bool TRcvtComm::SendBufferToORCA(const uint8_t *pbuf, int BufSize, uint16_t Cmde, uint8_t Channel,
                                 int32_t &errcode) {
    std::unique_lock<platform::TTimedLock> lk(FParseLock, std::defer_lock);
    return SendLocked(pbuf, BufSize, Cmde, Channel, errcode, lk);
}

bool TRcvtComm::SendCmde(uint16_t Cmde, uint16_t Channel, int32_t &errcode) {
    uint8_t msg[PLAIN_CMDE_SIZE];
    int size = 0;
    InitSendCmde(Cmde, Channel, msg, size);
    return SendBufferToORCA(msg, size, Cmde, static_cast<uint8_t>(Channel), errcode);
}

bool TRcvtComm::SnapshotCtrl(TCtrlSnapshot &s) {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    s.ov = ferrox::IsOVboard(FCtrlType);
    s.newForm = UsesNewMsgForm(FCtrlType);
    s.device = FCtrlType.ORCAdevice;
    s.allowed = LocalInfos.DebugMode || IsAllowedDeviceCode(FCtrlType.ORCAdevice);
    std::memcpy(s.plugged, FCtrlType.plugged, NB_CH);
    return true;
}

bool TRcvtComm::IsChannelPluggedIn(const TCtrlSnapshot &s, int ch) const {
    const int unit = s.device == DEVICE_CELLA ? GetCELLAmodule1(ch) : ch;
    return unit >= 1 && unit <= NB_CH && s.plugged[unit - 1] != 0;
}

int32_t TRcvtComm::SendBuffer(int ch, uint32_t *buf, uint32_t *len) {
    std::lock_guard<std::mutex> sl(FSendLock);
    if (!IsConnected()) return ERR_GEN_NOTCONNECTED;
    TCtrlSnapshot s;
    SnapshotCtrl(s);
    if (!s.allowed) return ERR_GEN_DEVICE_NOTALLOWED;
    if (buf == nullptr || len == nullptr || *len == 0 || *len > VME_RAM_SIZE || ch < 1 ||
        ch > NB_CH64) {
        return ERR_GEN_INVALIDPARAMETERS;
    }
    if (!IsChannelPluggedIn(s, ch)) return ERR_GEN_CHANNELNOTPLUGGED;

    TDllMsg &req = *FReqMsg;
    req.ErrorCode = 0;
    req.channel = static_cast<uint32_t>(ch - 1);
    req.DataSize = *len;
    std::memcpy(req.Data, buf, *len * sizeof(uint32_t));
    const size_t size = EncodeDllMsg(req, s.newForm, s.ov, FSendBuf.get(), ORCA_BUF_SIZE);
    if (size == 0) return ERR_GEN_INVALIDPARAMETERS;

    int32_t err = 0;
    std::unique_lock<platform::TTimedLock> lk(FParseLock, std::defer_lock);
    if (!SendLocked(FSendBuf.get(), static_cast<int>(size), CMDE_DLL_MSG, 0, err, lk, buf))
        return err;
    const int32_t result = FDllMsg->ErrorCode;
    if (result == 0) {
        const uint32_t n = std::min<uint32_t>(FDllMsg->DataSize, VME_RAM_SIZE);
        if (!FSinkTaken) std::memcpy(buf, FDllMsg->Data, n * sizeof(uint32_t));
        std::memset(buf + n, 0, (VME_RAM_SIZE - n) * sizeof(uint32_t));
        *len = n;
    }
    return result;
}

int32_t TRcvtComm::SendBufferToRcvt(uint8_t *buf, uint32_t *len, uint16_t Cmde) {
    std::lock_guard<std::mutex> sl(FSendLock);
    if (!IsConnected()) return ERR_GEN_NOTCONNECTED;
    TCtrlSnapshot s;
    SnapshotCtrl(s);
    if (!s.allowed) return ERR_GEN_DEVICE_NOTALLOWED;
    if (buf == nullptr || len == nullptr || *len == 0 || *len > DLLRCVT_BUFSIZE) {
        return ERR_GEN_INVALIDPARAMETERS;
    }
    const size_t size = EncodeRcvtMsg(Cmde, buf, *len, s.ov, FSendBuf.get(), ORCA_BUF_SIZE);
    if (size == 0) return ERR_GEN_INVALIDPARAMETERS;
    int32_t err = 0;
    std::unique_lock<platform::TTimedLock> lk(FParseLock, std::defer_lock);
    if (!SendLocked(FSendBuf.get(), static_cast<int>(size), Cmde, 0, err, lk, nullptr, buf))
        return err;
    // An acknowledgement of another form (a register read) leaves the last
    // raw answer's payload, as the record holds it.
    const uint32_t n = std::min<uint32_t>(FDllRcvtMsg->len, DLLRCVT_BUFSIZE);
    if (!FSinkTaken) std::memcpy(buf, FDllRcvtMsg->Data, n);
    std::memset(buf + n, 0, DLLRCVT_BUFSIZE - n);
    *len = n;
    return ERR_NOERROR;
}

int32_t TRcvtComm::SendBufferGroup(const uint8_t *channels, int32_t *res, uint32_t *buf,
                                   uint32_t *len, uint16_t *len_ch) {
    std::lock_guard<std::mutex> sl(FSendLock);
    if (channels == nullptr || res == nullptr || buf == nullptr || len == nullptr ||
        len_ch == nullptr) {
        return ERR_GEN_INVALIDPARAMETERS;
    }
    std::memset(len_ch, 0, NB_CH * sizeof(uint16_t));
    TCtrlSnapshot s;
    SnapshotCtrl(s);
    bool found = false;
    for (int i = 0; i < NB_CH; ++i) {
        if (channels[i] == 0) continue;
        if (IsChannelPluggedIn(s, i + 1)) {
            found = true;
        } else {
            res[i] = ERR_GEN_CHANNELNOTPLUGGED;
        }
    }
    if (!IsConnected()) return ERR_GEN_NOTCONNECTED;
    if (!s.allowed) return ERR_GEN_DEVICE_NOTALLOWED;
    if (!found) return ERR_GEN_NOCHANNELSELECTED;
    if (*len == 0 || *len > VME_RAM_SIZE) return ERR_GEN_INVALIDPARAMETERS;

    const uint16_t code = s.device == DEVICE_CELLA ? CMDE_DLL_MSG_GROUP_UNIT : CMDE_DLL_MSG_GROUP;
    TDllMsgGroup &req = *FReqGroup;
    std::memset(&req, 0, sizeof req);
    for (int i = 0; i < NB_CH; ++i) req.MsgParam[i].Selected = channels[i] != 0 ? 1 : 0;
    req.DataLength = static_cast<uint16_t>(*len);
    std::memcpy(req.Data, buf, *len * sizeof(uint32_t));
    const size_t size =
        EncodeDllMsgGroup(code, req, s.newForm, s.ov, FSendBuf.get(), ORCA_BUF_SIZE);
    if (size == 0) return ERR_GEN_INVALIDPARAMETERS;

    int32_t err = 0;
    std::unique_lock<platform::TTimedLock> lk(FParseLock, std::defer_lock);
    if (!SendLocked(FSendBuf.get(), static_cast<int>(size), code, 0, err, lk, buf)) return err;
    const uint32_t n = std::min<uint32_t>(FDllMsgGroup->DataLength, VME_RAM_SIZE);
    if (!FSinkTaken) std::memcpy(buf, FDllMsgGroup->Data, n * sizeof(uint32_t));
    std::memset(buf + n, 0, (VME_RAM_SIZE - n) * sizeof(uint32_t));
    *len = n;
    for (int i = 0; i < NB_CH; ++i) {
        len_ch[i] = FDllMsgGroup->MsgParam[i].DataLength;
        if (res[i] == 0) res[i] = FDllMsgGroup->MsgParam[i].ErrorCode;
    }
    return ERR_NOERROR;
}

bool TRcvtComm::InitComm(int32_t &errcode) {
    return SendCmde(CMDE_CONTROLER_TYPE, 0, errcode) && SendCmde(CMDE_HT_DISPLAY_ON, 0, errcode);
}

bool TRcvtComm::EnableComBetweenChannels(bool enable, int32_t &errcode) {
    errcode = ERR_NOERROR;
    TCtrlSnapshot s;
    SnapshotCtrl(s);
    if (!s.newForm) return false;
    return SendCmde(enable ? CMDE_DLL_VME_COMM_ON : CMDE_DLL_VME_COMM_OFF, 0, errcode);
}

bool TRcvtComm::TestCommSpeed(int32_t &sp, int32_t &errcode) {
    const uint64_t t0 = platform::CurrentEnv()->NowMs();
    const bool ok = SendCmde(CMDE_GET_CHANNELS_LOAD, 0, errcode);
    sp = static_cast<int32_t>(platform::CurrentEnv()->NowMs() - t0);
    return ok;
}

bool TRcvtComm::StopComm(int32_t &errcode) {
    return SendCmdeImmediate(CMDE_STOPPING_CONN, 0, errcode);
}
bool TRcvtComm::TestConn(int32_t &errcode) { return SendCmdeImmediate(CMDE_TEST_CONN, 0, errcode); }
bool TRcvtComm::SetDataReady(int32_t &errcode) { return SendCmde(CMDE_DATA_READY, 0, errcode); }
bool TRcvtComm::UnblockSock2(int32_t &errcode) {
    return SendCmdeImmediate(CMDE_UNBLOCK_SOCK2, 0, errcode);
}

// ---------------------------------------------------------------------------
// What the board said
// ---------------------------------------------------------------------------

void TRcvtComm::SetCtrlTypeLocked(const TCtrlType &ct) {
    FCtrlType = ct;
    FOVboard = ferrox::IsOVboard(ct);
}

TCtrlType TRcvtComm::GetCtrlType() {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    return FCtrlType;
}

void TRcvtComm::AssignCtrlType(const TCtrlType &ct) {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    SetCtrlTypeLocked(ct);
}

void TRcvtComm::GetChlIDArray(TChlIDbuf *out16) {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    std::memcpy(out16, FChlIDArray, sizeof FChlIDArray);
}

TVMERead TRcvtComm::GetVMEReadRes() {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    return FVMEReadRes;
}

TChannelsLoad TRcvtComm::GetChannelsLoad() {
    std::lock_guard<platform::TTimedLock> lk(FParseLock);
    return FChannelsLoad;
}

bool TRcvtComm::IsDeviceAllowed() {
    TCtrlSnapshot s;
    SnapshotCtrl(s);
    return s.allowed;
}

bool TRcvtComm::IsChannelPlugged(int ch) {
    TCtrlSnapshot s;
    SnapshotCtrl(s);
    return IsChannelPluggedIn(s, ch);
}

}  // namespace ferrox
