// Messages exchanged with the instrument's communication board: command
// codes, the common header, every message form, the controller-type record,
// and their encoders and decoders.
//
// The instrument emulator (sim/) uses these same definitions in the other
// direction: it decodes what the library sends and encodes what a board
// sends. Keep both sides in mind when changing anything here.
//
// Wire rules:
// - Every message starts with the 8 characters "ORC Cmde", then the command
//   code (16 bits) and the size of the whole message in bytes (16 bits).
// - Every multi-byte number travels in the board's byte order: big-endian,
//   unless the board's processor code (TCtrlType::CPU) is 9200, which marks a
//   little-endian board. Text, byte arrays, booleans and raw payloads are
//   never reordered.
// - Every field is encoded and decoded one by one into byte buffers; no host
//   struct is ever sent or received as it lies in memory.
// - The CMDE_* and RESP_* constants hold the code NUMBERS (0x1C for the
//   connection test); the byte order is applied when a field is written.
//
// All functions here are pure (no state, no allocation) and may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FerroxDef.h"

namespace ferrox {

// ---------------------------------------------------------------------------
// Command codes (wire numbers)
// ---------------------------------------------------------------------------
inline constexpr uint16_t CMDE_CONTROLER_TYPE = 0x00;
inline constexpr uint16_t CMDE_MSG = 0x19;
inline constexpr uint16_t CMDE_TEST_CONN = 0x1C;
inline constexpr uint16_t CMDE_STOPPING_CONN = 0x1E;
inline constexpr uint16_t CMDE_HT_DISPLAY_ON = 0x2A;
inline constexpr uint16_t CMDE_HT_DISPLAY_OFF = 0x2B;
inline constexpr uint16_t CMDE_ALLOC_MEM_VM42 = 0x40;
inline constexpr uint16_t CMDE_SEND_TO_VM42 = 0x41;
inline constexpr uint16_t CMDE_SEND_TO_DSP = 0x42;
inline constexpr uint16_t CMDE_GET_CHANNELS_LOAD = 0x43;
inline constexpr uint16_t CMDE_DLL_MSG = 0x44;
inline constexpr uint16_t CMDE_DLL_MSG_GROUP = 0x64;
inline constexpr uint16_t CMDE_DLL_VME_COMM_ON = 0x69;
inline constexpr uint16_t CMDE_DLL_VME_COMM_OFF = 0x6A;
inline constexpr uint16_t CMDE_DATA_READY = 0x6B;
inline constexpr uint16_t CMDE_DEBUG_MSG2 = 0x73;  // raw message, debug form
inline constexpr uint16_t CMDE_UNBLOCK_SOCK2 = 0x85;
inline constexpr uint16_t CMDE_CHL_ID = 0x89;
inline constexpr uint16_t CMDE_DLL_RCVT_MSG = 0x95;  // raw message to the board itself
inline constexpr uint16_t CMDE_CONTROLER_TYPE3 = 0x97;
inline constexpr uint16_t CMDE_DLL_MSG_GROUP_UNIT = 0x9B;
inline constexpr uint16_t CMDE_READ_VME = 0xB9;
inline constexpr uint16_t CMDE_LOAD_ZYNQ = 0xBA;
inline constexpr uint16_t CMDE_NONE = 0xFFFF;  // no acknowledgement awaited

// Response words (offset 14 of an acknowledgement). Only zero is success.
inline constexpr uint16_t RESP_OK = 0;
inline constexpr uint16_t RESP_ERROR = 1;
inline constexpr uint16_t RESP_DELAY = 2;
inline constexpr uint16_t RESP_ERROR2 = 3;

// ---------------------------------------------------------------------------
// Sizes and limits
// ---------------------------------------------------------------------------
inline constexpr char ORCAcmdeID[8] = {'O', 'R', 'C', ' ', 'C', 'm', 'd', 'e'};
inline constexpr int ORCAcmdeIDSize = 8;
inline constexpr int ORCA_HEADER_SIZE = 12;  // identifier, code, size
inline constexpr int PLAIN_CMDE_SIZE = 14;   // header + channel
inline constexpr int ACK_MIN_SIZE = 16;      // header + channel + response word
inline constexpr int ORCA_BUF_SIZE = 4368;   // longest message ever sent
inline constexpr int TCP_BUF_SIZE = 32760;   // most bytes held while assembling
inline constexpr int MAXWORD_SIZE = 65520;
inline constexpr int USB_BUF_SIZE = 4500;
inline constexpr int USB_BUF_IN_SIZE = 64;
inline constexpr int NB_CHMOD = 8;            // channels per module of device 26
inline constexpr int VME_RAM_SIZE = 1022;     // most data words of a channel command
inline constexpr int DLLRCVT_BUFSIZE = 1000;  // most payload bytes of a raw message
inline constexpr int DLLRCVT_HEADER = 12;
inline constexpr uint32_t CPU_LITTLE_ENDIAN = 9200;  // processor code of a little-endian board
inline constexpr int DEVICE_CELLA = 26;              // 64 channels in modules of 8

inline constexpr int CTRL_TYPE_REC_SIZE = 252;
inline constexpr int CTRL_TYPE_MSG_SIZE = 260;
inline constexpr int CHANNELS_LOAD_MSG_SIZE = 188;
inline constexpr int CHL_ID_MSG_SIZE = 316;
inline constexpr int CHL_ID_BUF_SIZE = 188;  // the part of the 300-byte block kept
inline constexpr int CHL_ID_BLOCK_SIZE = 300;
inline constexpr int VME_READ_MSG_SIZE = 18;
inline constexpr int BOARD_MSG_MIN_SIZE = 16;  // header, channel, ErrCmde

// Channel command message: header sizes of the newer (TDllMsg) and older
// (TDllMsgv8xx) forms.
inline constexpr int DLLMSG_HEADER = 24;
inline constexpr int DLLMSG_V8XX_HEADER = 22;
// Group command message.
inline constexpr int DLLMSG_GROUP_HEADER = 144;
inline constexpr int DLLMSG_GROUP_V8XX_HEADER = 110;
inline constexpr int CH_MSG_PARAM_SIZE = 8;
inline constexpr int CH_MSG_PARAM_V8XX_SIZE = 6;

// Largest messages of each form.
inline constexpr int DLLMSG_MAX_SIZE = DLLMSG_HEADER + 4 * VME_RAM_SIZE;              // 4112
inline constexpr int DLLMSG_GROUP_MAX_SIZE = DLLMSG_GROUP_HEADER + 4 * VME_RAM_SIZE;  // 4232
inline constexpr int DLLRCVT_MAX_SIZE = DLLRCVT_HEADER + DLLRCVT_BUFSIZE;             // 1012

// ---------------------------------------------------------------------------
// Byte order
// ---------------------------------------------------------------------------

// Reverses the N bytes at X; nothing when N < 2, N odd or OVboard true.
void ReverseBytes_(void *X, int N, bool OVboard);
inline uint16_t ReverseInt16Bytes(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

// Fields in the board's order: ovBoard true = little-endian board.
inline uint16_t GetU16(const uint8_t *p, bool ovBoard) {
    return ovBoard ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                   : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetU32(const uint8_t *p, bool ovBoard) {
    return ovBoard ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                      uint32_t(p[3]) << 24)
                   : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                      uint32_t(p[3]));
}
inline void PutU16(uint8_t *p, uint16_t v, bool ovBoard) {
    if (ovBoard) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    } else {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
}
inline void PutU32(uint8_t *p, uint32_t v, bool ovBoard) {
    if (ovBoard) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    } else {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct T_Date {
    uint16_t yyyy;
    uint8_t mm;
    uint8_t dd;
};

// What the communication board says about itself and its channels, in host
// order. Arrays are indexed from 0 for channel (or slot, or module) 1. The
// fields follow the wire record one to one (252 bytes, no padding).
struct TCtrlType {
    int16_t cmde;
    uint16_t size;
    uint16_t NbCh;
    uint16_t DtORCA;
    uint32_t buf_size;
    uint16_t rcvt_version;  // two implied decimals: 900 is 9.00
    T_Date rcvt_date;
    uint16_t DSPprogCode[NB_CH];
    uint16_t DSPprogVer[NB_CH];
    T_Date DSPprogDate[NB_CH];
    uint8_t XilinxLoaded[NB_CH];
    uint16_t XilinxVersion[NB_CH];
    uint8_t plugged[NB_CH];  // per slot (per module on device 26)
    uint8_t cfg[16];
    uint8_t xxxx[16];
    uint8_t standard;
    uint8_t HTdisplayOn;
    uint32_t CPU;  // CPU_LITTLE_ENDIAN marks a little-endian board
    uint8_t RAMsize;
    uint8_t TempConfDone;
    uint8_t sockNb;      // computers connected to the board
    uint8_t ORCAdevice;  // KOVA_DEV_* code
};
static_assert(sizeof(TCtrlType) == CTRL_TYPE_REC_SIZE);

inline bool IsOVboard(const TCtrlType &ct) { return ct.CPU == CPU_LITTLE_ENDIAN; }
// Newer channel/group message forms: board version 9.00 or more, or device 26.
inline bool UsesNewMsgForm(const TCtrlType &ct) {
    return ct.rcvt_version >= 900 || ct.ORCAdevice == DEVICE_CELLA;
}

// Answer to CMDE_GET_CHANNELS_LOAD, host order.
struct TChannelsLoad {
    uint16_t DSPprogCode[NB_CH];
    uint16_t DSPprogVer[NB_CH];
    T_Date DSPprogDate[NB_CH];
    uint8_t XilinxLoaded[NB_CH];
    uint16_t XilinxVersion[NB_CH];
};

// Channel identification block, kept exactly as received (board order).
struct TChlIDbuf {
    uint8_t bytes[CHL_ID_BUF_SIZE];
};
using TChlIDArray = TChlIDbuf[NB_CH];

// Register read answer, host order.
struct TVMERead {
    uint16_t chl;
    uint16_t addr;
    uint16_t val;
};

// Channel command message, either form, host order. The same record serves
// the request (ErrorCode 0) and the answer.
struct TDllMsg {
    int16_t ErrorCode;
    uint32_t channel;   // 0-based channel (0..63)
    uint32_t DataSize;  // number of data words, at most VME_RAM_SIZE
    uint32_t Data[VME_RAM_SIZE];
};

// Per-channel entry of a group command message, host order.
struct TChMsgParam {
    uint8_t Selected;
    uint16_t DataLength;  // answer: words of the answer belonging to this channel
    int16_t ErrorCode;    // answer: this channel's result
};

// Group command message, either form, host order.
struct TDllMsgGroup {
    TChMsgParam MsgParam[NB_CH];
    uint16_t DataLength;  // at most VME_RAM_SIZE
    uint32_t Data[VME_RAM_SIZE];
};

// Raw communication-board message: payload bytes never reordered.
struct TDllRcvtMsg {
    uint16_t len;  // payload bytes, at most DLLRCVT_BUFSIZE
    uint8_t Data[DLLRCVT_BUFSIZE];
};

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

struct TMsgHeader {
    uint16_t cmde;
    uint16_t size;     // whole message, identifier included
    uint16_t channel;  // 0 when the message is shorter than PLAIN_CMDE_SIZE
};

// True when the ORCAcmdeIDSize bytes at p are the identifier.
bool IsCmdeID(const uint8_t *p);

// Reads the header of a received message from the `avail` bytes at msg
// (at least ORCA_HEADER_SIZE; the channel is read when `avail` and the size
// allow it). A controller-type message whose size reads 260 in little-endian
// order is taken in that order whatever ovBoard says, since it is the record
// that tells the board's order. False when fewer than ORCA_HEADER_SIZE bytes.
bool ReadHeader(const uint8_t *msg, size_t avail, bool ovBoard, TMsgHeader &h);

// Writes identifier, code and size in the board's order (12 bytes).
void WriteHeader(uint8_t *out, uint16_t cmde, uint16_t size, bool ovBoard);

// ---------------------------------------------------------------------------
// Encoders: each writes a complete message into `out` (capacity `cap`) and
// returns its size in bytes, or 0 when the arguments or the capacity do not
// allow it. Decoders take the received message (`len` bytes, the message's
// own size) and return false when it is too short or malformed; they never
// read past `len` nor write past their record. Where a decoder takes a
// payload destination (words, bytes), a null one keeps the payload in the
// record's Data; any other receives it in place of Data (room for
// VME_RAM_SIZE words or DLLRCVT_BUFSIZE bytes), so that an answer can go
// from the received message straight to where it is wanted.
// ---------------------------------------------------------------------------

// Plain command (14 bytes): header and channel.
void InitSendCmde_(uint16_t cmde, uint16_t channel, uint8_t *iBuf, int &iBufSize, bool OVboard);

// Acknowledgement (board side): header, channel, response word, then
// `payloadLen` bytes copied as they are.
size_t EncodeAck(uint16_t cmde, uint16_t channel, uint16_t resp, const uint8_t *payload,
                 size_t payloadLen, bool ovBoard, uint8_t *out, size_t cap);
// Response word of an acknowledgement (offset 14, board order); false when
// the message is shorter than ACK_MIN_SIZE.
bool ReadRespWord(const uint8_t *msg, size_t len, bool ovBoard, uint16_t &resp);
// True when the response word at offset 14 is zero.
bool RespOK(const uint8_t *msg, size_t len);

// Board message CMDE_MSG: channel, ErrCmde (always big-endian), text.
size_t EncodeBoardMsg(uint16_t channel, uint16_t errCmde, const char *text, bool ovBoard,
                      uint8_t *out, size_t cap);
// Copies at most textCap - 1 bytes of the text (always terminated) when
// text is given.
bool DecodeBoardMsg(const uint8_t *msg, size_t len, bool ovBoard, uint16_t &channel,
                    uint16_t &errCmde, char *text, size_t textCap);

// Controller-type answer (260 bytes), in the order the record's CPU gives.
size_t EncodeCtrlType(const TCtrlType &ct, uint8_t *out, size_t cap);
// Decodes the 252-byte record at msg + 8 (len must be at least 260; a
// shorter message is refused). The record's own CPU decides the order. A
// board older than 6.60 that is not a device 26 reports its device code one
// too high: it is corrected here.
bool DecodeCtrlType(const uint8_t *msg, size_t len, TCtrlType &ct);

size_t EncodeChannelsLoad(const TChannelsLoad &cl, bool ovBoard, uint8_t *out, size_t cap);
bool DecodeChannelsLoad(const uint8_t *msg, size_t len, bool ovBoard, TChannelsLoad &cl);

// Channel identification (316 bytes): channel 1..16, block of 300 bytes
// (missing bytes zero).
size_t EncodeChlID(uint16_t channel, const uint8_t *block, size_t blockLen, bool ovBoard,
                   uint8_t *out, size_t cap);
bool DecodeChlID(const uint8_t *msg, size_t len, bool ovBoard, uint16_t &channel, TChlIDbuf &buf);

size_t EncodeVMERead(const TVMERead &r, bool ovBoard, uint8_t *out, size_t cap);
bool DecodeVMERead(const uint8_t *msg, size_t len, bool ovBoard, TVMERead &r);
// Payload of a CMDE_READ_VME request: channel and register address, little-endian.
void MakeReadVmePayload(uint16_t channel, uint16_t addr, uint8_t out[4]);

// Channel command message; newForm selects TDllMsg (24-byte header) over
// TDllMsgv8xx (22). DataSize above VME_RAM_SIZE is refused by the encoder;
// the decoder keeps no more words than the message holds and than
// VME_RAM_SIZE.
size_t EncodeDllMsg(const TDllMsg &m, bool newForm, bool ovBoard, uint8_t *out, size_t cap);
// okWords receives the data words only when the message's ErrorCode is 0.
bool DecodeDllMsg(const uint8_t *msg, size_t len, bool newForm, bool ovBoard, TDllMsg &m,
                  uint32_t *okWords = nullptr);

// Group command message (code CMDE_DLL_MSG_GROUP or CMDE_DLL_MSG_GROUP_UNIT).
size_t EncodeDllMsgGroup(uint16_t cmde, const TDllMsgGroup &g, bool newForm, bool ovBoard,
                         uint8_t *out, size_t cap);
bool DecodeDllMsgGroup(const uint8_t *msg, size_t len, bool newForm, bool ovBoard, TDllMsgGroup &g,
                       uint32_t *words = nullptr);

// Raw message: 1..DLLRCVT_BUFSIZE payload bytes (an answer may carry none).
size_t EncodeRcvtMsg(uint16_t cmde, const uint8_t *payload, size_t payloadLen, bool ovBoard,
                     uint8_t *out, size_t cap);
bool DecodeRcvtMsg(const uint8_t *msg, size_t len, bool ovBoard, TDllRcvtMsg &m,
                   uint8_t *bytes = nullptr);

}  // namespace ferrox
