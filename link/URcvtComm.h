// The protocol engine of one link to the communication board: it assembles
// the messages arriving on the link, keeps what the board says about itself
// (controller type, channel identifications, register reads), answers the
// board's own messages at once, and sends commands and waits for their
// acknowledgement.
//
// Ownership and lifetime: an engine is owned by its link endpoint (the
// device session's link object). It owns its byte link (given to Open) and
// its reader thread, which runs from Open to Close. All buffers and message
// records are allocated once with the engine; nothing per message.
//
// Threads:
// - the reader thread (one per open link) waits for bytes in slices of
//   200 ms, parses them under FParseLock and may write immediate replies;
// - the sender: one caller thread at a time (the session's caller, which
//   holds the connection's lock) calls the Send* operations. They are
//   serialised among themselves by FSendLock anyway.
// Hand-over: the sender takes FParseLock (waiting at most the time-out plus
// 500 ms for the reader to finish parsing), arms the acknowledgement,
// transmits, releases the lock and awaits the answer; whoever parses it,
// holding the same lock, stores it before it sets FWaitingEvent, and the
// sender takes the lock again to read the stored answer. So no parsing runs
// between the arming and the end of the transmission, and no wake-up is lost
// (the event is manual-reset and is reset only while armed under the lock).
// Reading role: while a reader thread runs, the sender reads the link
// itself until its answer is in, which spares a thread hand-over per
// command. It asks for the role before it transmits (FCallerReads, and an
// interrupt that wakes the reader's wait), and takes it once the reader has
// parsed what it last read (FReaderReading false); the reader then waits
// until the sender has given the role back and the link has been left alone
// for a short linger (so a busy connection costs no thread wake-ups; the
// board's own messages are parsed by the sender meanwhile). Bytes are thus
// always parsed in the order they arrived, by one thread at a time.
// On a link that can wait without reading (a socket), the sender does not
// wait for the reader to leave: both may wait on the link, and whoever takes
// bytes parses them in the same step under FReadLock; the reader leaves
// bytes that arrive while a sender reads to the sender, and wakes a sender
// (link interrupt) when it parsed bytes after the sender began to read. So
// the sender wakes once per command, when its answer arrives, even when the
// reader thread was waiting on the link when the command went out.
// Writes on the link are serialised by FWriteLock (lock order: FParseLock,
// then FWriteLock).
// Answers on the way up: a channel, group or raw command names the caller's
// buffer as its answer sink while it awaits the answer, and the parser
// decodes the awaited answer from the received message straight into it
// (FSinkLock, taken inside FParseLock; the sink is withdrawn when the
// answer matches and whenever the command stops waiting, so nothing is
// written into the caller's buffer once the command has returned).
// Close must be called by the owner, never from the reader thread itself
// (there it only requests the stop); it never waits on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Event.h"
#include "Thread.h"
#include "ULink.h"
#include "UProtocol.h"

namespace ferrox {

enum TCallPoint { coCallFromCreate, coCallFromOther };

class TRcvtComm {
public:
    // sockIndx: link number 1..3 (only link 1 matches acknowledgements).
    TRcvtComm(uint8_t sockIndx, int32_t timeOutMs);
    ~TRcvtComm();
    TRcvtComm(const TRcvtComm &) = delete;
    TRcvtComm &operator=(const TRcvtComm &) = delete;

    // Closes what was open, returns the engine to its empty state, takes the
    // link and, when launchThread, starts the reader thread: at normal
    // priority for link 1, the commands' link, and at the lowest for the
    // others. 0, or -4 when link is null.
    int32_t Open(std::unique_ptr<ILink> link, bool launchThread = true);
    // Stops the reader (cancelling its wait) and closes the link.
    void Close();
    bool IsConnected() const;
    // Empty state: nothing held, nothing awaited, records zeroed; with
    // coCallFromOther the controller type is forgotten too (big-endian board
    // assumed). Not while a reader thread runs.
    void Init(TCallPoint callPoint);

    uint8_t SockIndx() const { return FSockIndx; }
    int32_t TimeOut() const { return FTimeOut; }

    // Receive path: appends n received bytes and handles every complete
    // message. nbbytesmissing (when given) receives the bytes still missing
    // of an incomplete message, else 0. Called by the reader thread; tests
    // and the fuzzer call it directly on an engine opened without a thread.
    void ReceiveBytes(const uint8_t *data, size_t n, int *nbbytesmissing = nullptr);

    // Sends one complete message (BufSize bytes, already in board order) and
    // waits for its acknowledgement: cmde Cmde on link 1 (or a board message
    // naming it) carrying Channel, or any channel when Channel is 0 or above
    // 16. errcode: 0, -1 not connected, -4 bad size, -202 reader busy, -200
    // transmission failure or time-out (FTimeOut, 20000 ms for
    // CMDE_SEND_TO_DSP), -104 error acknowledgement, -105 wrong-size
    // controller-type or channel-identification message meanwhile.
    bool SendBufferToORCA(const uint8_t *pbuf, int BufSize, uint16_t Cmde, uint8_t Channel,
                          int32_t &errcode);
    // A plain command, awaited.
    bool SendCmde(uint16_t Cmde, uint16_t Channel, int32_t &errcode);
    // A plain command, not awaited.
    bool SendCmdeImmediate(uint16_t Cmde, uint16_t Channel, int32_t &errcode);
    // Builds the plain command in the engine's board order.
    void InitSendCmde(uint16_t cmde, uint16_t channel, uint8_t *iBuf, int &iBufSize) const;

    // Channel command of *len words (buf holds VME_RAM_SIZE words) to
    // channel ch (1..64); the answer replaces buf and *len. Returns 0, the
    // board's ErrorCode, or an error code.
    int32_t SendBuffer(int ch, uint32_t *buf, uint32_t *len);
    // Raw message of *len bytes (buf holds DLLRCVT_BUFSIZE bytes) with code
    // Cmde; the answer's payload replaces buf and *len.
    int32_t SendBufferToRcvt(uint8_t *buf, uint32_t *len, uint16_t Cmde);
    // One buffer to every selected channel (16 flags); res receives
    // per-channel codes (-3 for a selected channel not plugged; otherwise
    // left as the caller set it, then the answer's code where still 0),
    // len_ch per-channel answer lengths.
    int32_t SendBufferGroup(const uint8_t *channels, int32_t *res, uint32_t *buf, uint32_t *len,
                            uint16_t *len_ch);

    bool InitComm(int32_t &errcode);
    bool EnableComBetweenChannels(bool enable, int32_t &errcode);
    bool TestCommSpeed(int32_t &sp, int32_t &errcode);
    bool StopComm(int32_t &errcode);
    bool TestConn(int32_t &errcode);
    bool SetDataReady(int32_t &errcode);
    bool UnblockSock2(int32_t &errcode);

    // What the board said about itself (copies, taken under the lock).
    TCtrlType GetCtrlType();
    void AssignCtrlType(const TCtrlType &ct);
    void GetChlIDArray(TChlIDbuf *out16);
    TVMERead GetVMEReadRes();
    TChannelsLoad GetChannelsLoad();
    bool IsOVboard() const { return FOVboard; }
    bool IsDeviceAllowed();
    bool IsChannelPlugged(int ch);

    // Sends one image file through the communication board (firmware/):
    // Target DSP_TARGET or ZYNQ_TARGET (a kernel image for the selected
    // channels) or VM62_TARGET (the board's own flash). channels: index 0 is
    // channel 1; res receives a code per channel that did not take the
    // image. 0 or the transfer's error code.
    int32_t LoadBinFile(uint8_t Target, const std::string &FName, bool TestCS,
                        TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res);

    // Set by the firmware transfer for its duration; a second transfer on
    // the same board is refused meanwhile.
    std::atomic<bool> FFirmwareLoading{false};

private:
    struct TCtrlSnapshot {
        bool ov, newForm, allowed;
        uint8_t device;
        uint8_t plugged[NB_CH];
    };

    void ReaderLoop();
    // The receive step of whoever holds the reading role (of whoever holds
    // FReadLock, on a link that waits without reading): ReadHeld reads
    // straight into the assembly buffer after the bytes held (waiting at
    // most timeoutMs; the count or a LINK_* result), ParseRead adds the n
    // bytes read to them and handles every complete message.
    int ReadHeld(int timeoutMs);
    void ParseRead(int n);
    void ParseHeldLocked(int *nbbytesmissing);
    // Handles one complete message: stores what it carries and answers the
    // board's own messages. ackErr receives the message's verdict as an
    // acknowledgement, errCmde the command a board message is about.
    void DispatchLocked(const uint8_t *msg, const TMsgHeader &h, bool &ackErr, uint16_t &errCmde);
    void MatchAckLocked(const TMsgHeader &h, bool ackErr, uint16_t errCmde);
    bool SendImmediate(uint16_t Cmde, uint16_t Channel, bool ov, int32_t &errcode);
    // The sender's side of the reading role: ask for it before transmitting,
    // then read until the answer is in (or waitMs passes, or the link ends),
    // then give the role back.
    bool AskReadingRole();
    void ReadOwnAnswer(uint32_t waitMs);
    void GiveReadingRole();
    // Links that wait without reading: takes what the link holds and
    // parses it, under FReadLock. The reader (byReader) leaves the bytes to
    // a sender that reads (LINK_INTERRUPTED) and wakes one that began to
    // wait while it parsed. The count taken, or a LINK_* result.
    int TakeAndParse(bool byReader);
    // Send and wait; on true, lk holds FParseLock so the answer records may
    // be read. sinkWords / sinkBytes: where the awaited answer's payload is
    // decoded (null: into the answer records).
    bool SendLocked(const uint8_t *pbuf, int BufSize, uint16_t Cmde, uint8_t Channel,
                    int32_t &errcode, std::unique_lock<platform::TTimedLock> &lk,
                    uint32_t *sinkWords = nullptr, uint8_t *sinkBytes = nullptr);
    void DisarmLocked();
    void SetSink(uint32_t *words, uint8_t *bytes);
    // The parser decoded the awaited answer of code cmde into the sink
    // (FSinkLock held).
    void TookAnswer(bool ok, uint16_t cmde);
    void SetCtrlTypeLocked(const TCtrlType &ct);
    bool SnapshotCtrl(TCtrlSnapshot &s);
    bool IsChannelPluggedIn(const TCtrlSnapshot &s, int ch) const;

    const uint8_t FSockIndx;
    const int32_t FTimeOut;

    std::unique_ptr<ILink> FLink;  // set by Open; closed by Close
    platform::TThread FThread;     // the reader
    std::atomic<bool> FStop{false};
    std::atomic<bool> FOVboard{false};  // mirrors IsOVboard(FCtrlType)

    platform::TTimedLock FParseLock;  // guards everything down to FChannelsLoad
    std::mutex FWriteLock;            // one message at a time on the link
    std::mutex FSendLock;             // guards FSendBuf and the request records
    platform::TEvent FWaitingEvent;
    std::mutex FRoleLock;  // guards FCallerReads, FReaderReading
    // Links that wait without reading (FSplitWait, set by Open): the reader
    // and a sender may both wait on the link; taking bytes and parsing them
    // is one step under FReadLock (lock order: FReadLock, FRoleLock;
    // FReadLock, FParseLock, FWriteLock).
    std::mutex FReadLock;
    bool FSplitWait = false;
    std::condition_variable FRoleChanged;
    bool FCallerReads = false;                         // a sender holds or awaits the reading role
    bool FReaderReading = false;                       // the reader thread is reading or parsing
    std::chrono::steady_clock::time_point FRoleEnd{};  // a sender last gave the role back

    // Assembly buffer: FHeld bytes at its start. Received bytes are read
    // straight into the room after them.
    std::unique_ptr<uint8_t[]> FTcpBuffer;
    size_t FHeld = 0;
    uint16_t FOrcaAckCmde = CMDE_NONE;
    uint8_t FOrcaAckChannel = 0;
    bool FOrcaAckErr = false;
    bool FMsgSizeErr = false;
    TCtrlType FCtrlType{};
    TChlIDbuf FChlIDArray[NB_CH]{};
    TVMERead FVMEReadRes{};
    TChannelsLoad FChannelsLoad{};
    // The answer sink of the command awaiting its answer (FSinkLock; see the
    // class comment): the caller's VME_RAM_SIZE words or DLLRCVT_BUFSIZE
    // bytes, null when none.
    std::mutex FSinkLock;
    uint32_t *FSinkWords = nullptr;
    uint8_t *FSinkBytes = nullptr;
    // The awaited answer (of code FSinkCode) went to the sink; cleared when
    // the next command is armed. Written under FParseLock and FSinkLock.
    bool FSinkTaken = false;
    uint16_t FSinkCode = CMDE_NONE;
    // Answer records, written by the reader (the payload only when no sink
    // takes it).
    std::unique_ptr<TDllMsg> FDllMsg;
    std::unique_ptr<TDllMsgGroup> FDllMsgGroup;
    std::unique_ptr<TDllRcvtMsg> FDllRcvtMsg;

    // Request side (FSendLock).
    std::unique_ptr<uint8_t[]> FSendBuf;  // ORCA_BUF_SIZE bytes
    std::unique_ptr<TDllMsg> FReqMsg;
    std::unique_ptr<TDllMsgGroup> FReqGroup;
};

}  // namespace ferrox
