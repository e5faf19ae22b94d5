/*
 * Encodes and decodes the communication board's messages field by field into byte buffers, each
 * multi-byte number written or read in the board's order chosen by the ovBoard flag (true for a
 * little-endian board). Every message begins with what WriteHeader lays down: the identifier, the
 * code and the whole size. Encoders fill the fields after the header at fixed offsets and return
 * the size, or 0 when the capacity or the arguments refuse it. Decoders first check the received
 * length against the form's fixed size or header size, then clamp any count the message carries to
 * both the bytes present and the record's array. The controller-type record takes its order from
 * its own CPU field, not from the caller's flag, and no function keeps state between calls.
 */
#include "UProtocol.h"

#include <cstring>

namespace ferrox {

namespace {

// A date is four bytes: a 16-bit year in board order, then the month and the day as single bytes
// that need no reordering.
void GetDate(const uint8_t *p, bool ov, T_Date &d) {
    d.yyyy = GetU16(p, ov);
    d.mm = p[2];
    d.dd = p[3];
}
void PutDate(uint8_t *p, const T_Date &d, bool ov) {
    PutU16(p, d.yyyy, ov);
    p[2] = d.mm;
    p[3] = d.dd;
}

// Offsets inside the controller-type record (message offset 8 + these).
constexpr int kCtNbCh = 4, kCtDtORCA = 6, kCtBufSize = 8, kCtVersion = 12, kCtDate = 14,
              kCtPrograms = 18, kCtPlugged = 194, kCtCfg = 210, kCtXxxx = 226, kCtStandard = 242,
              kCtHT = 243, kCtCPU = 244, kCtRAM = 248, kCtTempConf = 249, kCtSockNb = 250,
              kCtDevice = 251;

// Offset of the program block in the channels-load answer (message offset).
constexpr int kClPrograms = 12;

// The block describing what each of the 16 channel slots runs, the same in
// the controller-type record and the channels-load answer: program codes,
// versions, dates, FPGA-loaded flags and FPGA versions, at these offsets
// from the block's start.
constexpr int kPbProgVer = 32, kPbProgDate = 64, kPbXilLoaded = 128, kPbXilVer = 144;

// R is TCtrlType or TChannelsLoad, which name the block's arrays alike.
template <class R>
void PutProgramBlock(uint8_t *at, const R &r, bool ov) {
    // Slot i takes 2 bytes in each of the code, version and FPGA-version arrays and 4 bytes in the
    // date array; for example, slot 3's version lands at at + 32 + 6 = at + 38.
    for (int i = 0; i < NB_CH; ++i) {
        PutU16(at + 2 * i, r.DSPprogCode[i], ov);
        PutU16(at + kPbProgVer + 2 * i, r.DSPprogVer[i], ov);
        PutDate(at + kPbProgDate + 4 * i, r.DSPprogDate[i], ov);
        PutU16(at + kPbXilVer + 2 * i, r.XilinxVersion[i], ov);
    }
    // The loaded flags are single bytes, so one copy of NB_CH bytes moves them with no reordering.
    std::memcpy(at + kPbXilLoaded, r.XilinxLoaded, NB_CH);
}

template <class R>
void GetProgramBlock(const uint8_t *at, bool ov, R &r) {
    // Reads the same offsets PutProgramBlock writes, so the two stay inverse only while both use
    // the kPb* constants.
    for (int i = 0; i < NB_CH; ++i) {
        r.DSPprogCode[i] = GetU16(at + 2 * i, ov);
        r.DSPprogVer[i] = GetU16(at + kPbProgVer + 2 * i, ov);
        GetDate(at + kPbProgDate + 4 * i, ov, r.DSPprogDate[i]);
        r.XilinxVersion[i] = GetU16(at + kPbXilVer + 2 * i, ov);
    }
    std::memcpy(r.XilinxLoaded, at + kPbXilLoaded, NB_CH);
}

}  // namespace

// Swaps bytes from both ends inward until i and j meet; for N = 4 it swaps byte 0 with 3 and byte
// 1 with 2. A little-endian board (OVboard true) is left as it is, as are null, single-byte and
// odd-length buffers.
void ReverseBytes_(void *X, int N, bool OVboard) {
    if (X == nullptr || N < 2 || (N & 1) != 0 || OVboard) return;
    auto *p = static_cast<uint8_t *>(X);
    for (int i = 0, j = N - 1; i < j; ++i, --j) {
        const uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// Compares only the first ORCAcmdeIDSize bytes, so p must have at least that many.
bool IsCmdeID(const uint8_t *p) { return std::memcmp(p, ORCAcmdeID, ORCAcmdeIDSize) == 0; }

bool ReadHeader(const uint8_t *msg, size_t avail, bool ovBoard, TMsgHeader &h) {
    if (avail < static_cast<size_t>(ORCA_HEADER_SIZE)) return false;
    h.cmde = GetU16(msg + 8, ovBoard);
    bool order = ovBoard;
    // The controller-type answer tells the board's order: a size of 260 in
    // little-endian order is taken as it stands.
    if (h.cmde == CMDE_CONTROLER_TYPE && GetU16(msg + 10, true) == CTRL_TYPE_MSG_SIZE) {
        order = true;
    }
    // The size and channel use the order just chosen, while the code at offset 8 was read with
    // ovBoard; CMDE_CONTROLER_TYPE is 0, which reads the same in either order, so the test above
    // holds either way.
    h.size = GetU16(msg + 10, order);
    h.channel = 0;
    // The channel is read only when both the bytes at hand and the message's own size reach
    // PLAIN_CMDE_SIZE; for a bare 12-byte header it stays 0.
    if (avail >= static_cast<size_t>(PLAIN_CMDE_SIZE) && h.size >= PLAIN_CMDE_SIZE) {
        h.channel = GetU16(msg + 12, order);
    }
    return true;
}

// Fills bytes 0 to 11 only; every field from offset 12 on is left to the caller.
void WriteHeader(uint8_t *out, uint16_t cmde, uint16_t size, bool ovBoard) {
    std::memcpy(out, ORCAcmdeID, ORCAcmdeIDSize);
    PutU16(out + 8, cmde, ovBoard);
    PutU16(out + 10, size, ovBoard);
}

// The header size is always PLAIN_CMDE_SIZE, and the same value is reported through iBufSize.
void InitSendCmde_(uint16_t cmde, uint16_t channel, uint8_t *iBuf, int &iBufSize, bool OVboard) {
    WriteHeader(iBuf, cmde, PLAIN_CMDE_SIZE, OVboard);
    PutU16(iBuf + 12, channel, OVboard);
    iBufSize = PLAIN_CMDE_SIZE;
}

size_t EncodeAck(uint16_t cmde, uint16_t channel, uint16_t resp, const uint8_t *payload,
                 size_t payloadLen, bool ovBoard, uint8_t *out, size_t cap) {
    const size_t size = ACK_MIN_SIZE + payloadLen;
    // The size field is 16 bits, so a total above 0xFFFF is refused rather than truncated; with a
    // payloadLen of 10 the message is 26 bytes.
    if (size > cap || size > 0xFFFF || (payloadLen > 0 && payload == nullptr)) return 0;
    WriteHeader(out, cmde, static_cast<uint16_t>(size), ovBoard);
    PutU16(out + 12, channel, ovBoard);
    PutU16(out + 14, resp, ovBoard);
    if (payloadLen > 0) std::memcpy(out + ACK_MIN_SIZE, payload, payloadLen);
    return size;
}

bool ReadRespWord(const uint8_t *msg, size_t len, bool ovBoard, uint16_t &resp) {
    if (len < static_cast<size_t>(ACK_MIN_SIZE)) return false;
    resp = GetU16(msg + 14, ovBoard);
    return true;
}

bool RespOK(const uint8_t *msg, size_t len) {
    // Tests both bytes against zero, which needs no byte order because zero reads the same either
    // way.
    return len >= static_cast<size_t>(ACK_MIN_SIZE) && msg[14] == 0 && msg[15] == 0;
}

size_t EncodeBoardMsg(uint16_t channel, uint16_t errCmde, const char *text, bool ovBoard,
                      uint8_t *out, size_t cap) {
    // A null text is sent as an empty string, giving a size of 16 + 0 + 1 = 17, the one byte being
    // the terminator written below.
    const size_t textLen = text != nullptr ? std::strlen(text) : 0;
    const size_t size = BOARD_MSG_MIN_SIZE + textLen + 1;
    if (size > cap || size > static_cast<size_t>(ORCA_BUF_SIZE)) return 0;
    WriteHeader(out, CMDE_MSG, static_cast<uint16_t>(size), ovBoard);
    PutU16(out + 12, channel, ovBoard);
    PutU16(out + 14, errCmde, false);  // always big-endian
    if (textLen > 0) std::memcpy(out + BOARD_MSG_MIN_SIZE, text, textLen);
    out[size - 1] = 0;
    return size;
}

bool DecodeBoardMsg(const uint8_t *msg, size_t len, bool ovBoard, uint16_t &channel,
                    uint16_t &errCmde, char *text, size_t textCap) {
    if (len < static_cast<size_t>(BOARD_MSG_MIN_SIZE)) return false;
    channel = GetU16(msg + 12, ovBoard);
    errCmde = GetU16(msg + 14, false);
    if (text != nullptr && textCap > 0) {
        size_t n = 0;
        // Copies until the first zero byte, the end of the message, or one byte short of textCap,
        // which leaves room for the terminator; with a textCap of 1, only the terminator is
        // written.
        for (size_t i = BOARD_MSG_MIN_SIZE; i < len && n + 1 < textCap && msg[i] != 0; ++i) {
            text[n++] = static_cast<char>(msg[i]);
        }
        text[n] = 0;
    }
    return true;
}

size_t EncodeCtrlType(const TCtrlType &ct, uint8_t *out, size_t cap) {
    if (cap < static_cast<size_t>(CTRL_TYPE_MSG_SIZE)) return 0;
    // The order comes from the record's own CPU field, matching how DecodeCtrlType reads it back.
    const bool ov = IsOVboard(ct);
    std::memset(out, 0, CTRL_TYPE_MSG_SIZE);
    WriteHeader(out, CMDE_CONTROLER_TYPE, CTRL_TYPE_MSG_SIZE, ov);
    // The record starts at message offset 8, so its first four bytes are the header's code and
    // size; ct.cmde and ct.size are not written, and the fixed code and 260 stand there instead.
    uint8_t *r = out + ORCAcmdeIDSize;
    PutU16(r + kCtNbCh, ct.NbCh, ov);
    PutU16(r + kCtDtORCA, ct.DtORCA, ov);
    PutU32(r + kCtBufSize, ct.buf_size, ov);
    PutU16(r + kCtVersion, ct.rcvt_version, ov);
    PutDate(r + kCtDate, ct.rcvt_date, ov);
    PutProgramBlock(r + kCtPrograms, ct, ov);
    std::memcpy(r + kCtPlugged, ct.plugged, NB_CH);
    std::memcpy(r + kCtCfg, ct.cfg, 16);
    std::memcpy(r + kCtXxxx, ct.xxxx, 16);
    r[kCtStandard] = ct.standard;
    r[kCtHT] = ct.HTdisplayOn;
    PutU32(r + kCtCPU, ct.CPU, ov);
    r[kCtRAM] = ct.RAMsize;
    r[kCtTempConf] = ct.TempConfDone;
    r[kCtSockNb] = ct.sockNb;
    r[kCtDevice] = ct.ORCAdevice;
    return CTRL_TYPE_MSG_SIZE;
}

bool DecodeCtrlType(const uint8_t *msg, size_t len, TCtrlType &ct) {
    if (len < static_cast<size_t>(CTRL_TYPE_MSG_SIZE)) return false;
    const uint8_t *r = msg + ORCAcmdeIDSize;
    // The CPU field is probed in little-endian order: only a value equal to CPU_LITTLE_ENDIAN read
    // that way marks the board little-endian, and every field below follows that result, CPU
    // itself included.
    const bool ov = GetU32(r + kCtCPU, true) == CPU_LITTLE_ENDIAN;
    // The copies of the header code and size are kept as they stand.
    std::memcpy(&ct.cmde, r + 0, 2);
    std::memcpy(&ct.size, r + 2, 2);
    ct.NbCh = GetU16(r + kCtNbCh, ov);
    ct.DtORCA = GetU16(r + kCtDtORCA, ov);
    ct.buf_size = GetU32(r + kCtBufSize, ov);
    ct.rcvt_version = GetU16(r + kCtVersion, ov);
    GetDate(r + kCtDate, ov, ct.rcvt_date);
    GetProgramBlock(r + kCtPrograms, ov, ct);
    std::memcpy(ct.plugged, r + kCtPlugged, NB_CH);
    std::memcpy(ct.cfg, r + kCtCfg, 16);
    std::memcpy(ct.xxxx, r + kCtXxxx, 16);
    ct.standard = r[kCtStandard];
    ct.HTdisplayOn = r[kCtHT];
    ct.CPU = GetU32(r + kCtCPU, ov);
    ct.RAMsize = r[kCtRAM];
    ct.TempConfDone = r[kCtTempConf];
    ct.sockNb = r[kCtSockNb];
    ct.ORCAdevice = r[kCtDevice];
    // Boards older than 6.60 report the device code one too high.
    if (ct.rcvt_version < 660 && ct.ORCAdevice != DEVICE_CELLA && ct.ORCAdevice > 0) {
        // For example, a version-650 board reporting 5 is stored as 4, and a device code of 0 is
        // never lowered.
        --ct.ORCAdevice;
    }
    return true;
}

size_t EncodeChannelsLoad(const TChannelsLoad &cl, bool ovBoard, uint8_t *out, size_t cap) {
    if (cap < static_cast<size_t>(CHANNELS_LOAD_MSG_SIZE)) return 0;
    WriteHeader(out, CMDE_GET_CHANNELS_LOAD, CHANNELS_LOAD_MSG_SIZE, ovBoard);
    // The program block's 176 bytes after the 12-byte header fill the 188-byte message exactly, so
    // no byte is left unset.
    PutProgramBlock(out + kClPrograms, cl, ovBoard);
    return CHANNELS_LOAD_MSG_SIZE;
}

bool DecodeChannelsLoad(const uint8_t *msg, size_t len, bool ovBoard, TChannelsLoad &cl) {
    if (len < static_cast<size_t>(CHANNELS_LOAD_MSG_SIZE)) return false;
    GetProgramBlock(msg + kClPrograms, ovBoard, cl);
    return true;
}

size_t EncodeChlID(uint16_t channel, const uint8_t *block, size_t blockLen, bool ovBoard,
                   uint8_t *out, size_t cap) {
    // A block shorter than 300 bytes is accepted, and the rest of the 316-byte message stays zero
    // from the memset below; a longer block is refused.
    if (cap < static_cast<size_t>(CHL_ID_MSG_SIZE) || blockLen > CHL_ID_BLOCK_SIZE ||
        (blockLen > 0 && block == nullptr)) {
        return 0;
    }
    std::memset(out, 0, CHL_ID_MSG_SIZE);
    WriteHeader(out, CMDE_CHL_ID, CHL_ID_MSG_SIZE, ovBoard);
    PutU16(out + 12, channel, ovBoard);
    if (blockLen > 0) std::memcpy(out + 16, block, blockLen);
    return CHL_ID_MSG_SIZE;
}

bool DecodeChlID(const uint8_t *msg, size_t len, bool ovBoard, uint16_t &channel, TChlIDbuf &buf) {
    if (len < static_cast<size_t>(CHL_ID_MSG_SIZE)) return false;
    channel = GetU16(msg + 12, ovBoard);
    // Only the first CHL_ID_BUF_SIZE bytes of the 300-byte block are kept, copied without
    // reordering.
    std::memcpy(buf.bytes, msg + 16, CHL_ID_BUF_SIZE);
    return true;
}

size_t EncodeVMERead(const TVMERead &r, bool ovBoard, uint8_t *out, size_t cap) {
    if (cap < static_cast<size_t>(VME_READ_MSG_SIZE)) return 0;
    WriteHeader(out, CMDE_READ_VME, VME_READ_MSG_SIZE, ovBoard);
    PutU16(out + 12, r.chl, ovBoard);
    PutU16(out + 14, r.addr, ovBoard);
    PutU16(out + 16, r.val, ovBoard);
    return VME_READ_MSG_SIZE;
}

bool DecodeVMERead(const uint8_t *msg, size_t len, bool ovBoard, TVMERead &r) {
    if (len < static_cast<size_t>(VME_READ_MSG_SIZE)) return false;
    r.chl = GetU16(msg + 12, ovBoard);
    r.addr = GetU16(msg + 14, ovBoard);
    r.val = GetU16(msg + 16, ovBoard);
    return true;
}

// Always little-endian, whatever the board's order, unlike the header it travels with.
void MakeReadVmePayload(uint16_t channel, uint16_t addr, uint8_t out[4]) {
    PutU16(out, channel, true);
    PutU16(out + 2, addr, true);
}

namespace {

// Data words in the board's order; the order is decided once per buffer, so
// that each loop compiles to plain byte swaps or copies.
void PutWords(uint8_t *d, const uint32_t *w, uint32_t n, bool ovBoard) {
    if (ovBoard) {
        for (uint32_t i = 0; i < n; ++i) PutU32(d + 4 * i, w[i], true);
    } else {
        for (uint32_t i = 0; i < n; ++i) PutU32(d + 4 * i, w[i], false);
    }
}

void GetWords(const uint8_t *d, uint32_t *w, uint32_t n, bool ovBoard) {
    if (ovBoard) {
        for (uint32_t i = 0; i < n; ++i) w[i] = GetU32(d + 4 * i, true);
    } else {
        for (uint32_t i = 0; i < n; ++i) w[i] = GetU32(d + 4 * i, false);
    }
}

}  // namespace

size_t EncodeDllMsg(const TDllMsg &m, bool newForm, bool ovBoard, uint8_t *out, size_t cap) {
    // The newer form has a two-byte field at offset 14 before the channel and the count, which is
    // why its header is 24 bytes against 22.
    const size_t header = newForm ? DLLMSG_HEADER : DLLMSG_V8XX_HEADER;
    // Checked before the size is computed, so the size cannot exceed 24 + 4 * 1022 = 4112 and fits
    // the 16-bit size field.
    if (m.DataSize > static_cast<uint32_t>(VME_RAM_SIZE)) return 0;
    const size_t size = header + 4 * static_cast<size_t>(m.DataSize);
    if (size > cap) return 0;
    WriteHeader(out, CMDE_DLL_MSG, static_cast<uint16_t>(size), ovBoard);
    // The signed ErrorCode travels as its 16-bit pattern; DecodeDllMsg turns it back into a signed
    // value.
    PutU16(out + 12, static_cast<uint16_t>(m.ErrorCode), ovBoard);
    uint8_t *p = out + 14;
    if (newForm) {
        PutU16(p, 0, ovBoard);  // xx16
        p += 2;
    }
    PutU32(p, m.channel, ovBoard);
    PutU32(p + 4, m.DataSize, ovBoard);
    PutWords(out + header, m.Data, m.DataSize, ovBoard);
    return size;
}

bool DecodeDllMsg(const uint8_t *msg, size_t len, bool newForm, bool ovBoard, TDllMsg &m,
                  uint32_t *okWords) {
    const size_t header = newForm ? DLLMSG_HEADER : DLLMSG_V8XX_HEADER;
    if (len < header) return false;
    m.ErrorCode = static_cast<int16_t>(GetU16(msg + 12, ovBoard));
    const uint8_t *p = msg + (newForm ? 16 : 14);
    m.channel = GetU32(p, ovBoard);
    uint32_t n = GetU32(p + 4, ovBoard);
    // The count the message claims is cut to the whole words actually present, then to
    // VME_RAM_SIZE. For example, a new-form message of 40 bytes holds (40 - 24) / 4 = 4 words, so
    // a claimed 10 becomes 4.
    const size_t held = (len - header) / 4;
    if (n > held) n = static_cast<uint32_t>(held);
    if (n > static_cast<uint32_t>(VME_RAM_SIZE)) n = VME_RAM_SIZE;
    m.DataSize = n;
    // With okWords given, m.Data is left untouched and the words go to okWords only on a zero
    // ErrorCode; DataSize is set from the clamped count either way.
    if (okWords == nullptr)
        GetWords(msg + header, m.Data, n, ovBoard);
    else if (m.ErrorCode == 0)
        GetWords(msg + header, okWords, n, ovBoard);
    return true;
}

size_t EncodeDllMsgGroup(uint16_t cmde, const TDllMsgGroup &g, bool newForm, bool ovBoard,
                         uint8_t *out, size_t cap) {
    const size_t header = newForm ? DLLMSG_GROUP_HEADER : DLLMSG_GROUP_V8XX_HEADER;
    // Entries start at offset 12. A new-form entry is 8 bytes: the selected byte, three spare
    // bytes, the length and the error. An old-form entry is 6 bytes: the selected byte, one spare
    // byte, the length and the error. The group's total length follows the 16 entries, at offset
    // 140 or 108.
    const size_t entry = newForm ? CH_MSG_PARAM_SIZE : CH_MSG_PARAM_V8XX_SIZE;
    if (g.DataLength > VME_RAM_SIZE) return 0;
    const size_t size = header + 4 * static_cast<size_t>(g.DataLength);
    if (size > cap) return 0;
    // Zeroing the header first leaves the spare bytes of each entry at zero, and in the new form
    // also the two bytes after the total length.
    std::memset(out, 0, header);
    WriteHeader(out, cmde, static_cast<uint16_t>(size), ovBoard);
    for (int i = 0; i < NB_CH; ++i) {
        uint8_t *e = out + 12 + entry * i;
        e[0] = g.MsgParam[i].Selected;
        uint8_t *f = e + (newForm ? 4 : 2);
        PutU16(f, g.MsgParam[i].DataLength, ovBoard);
        PutU16(f + 2, static_cast<uint16_t>(g.MsgParam[i].ErrorCode), ovBoard);
    }
    PutU16(out + 12 + entry * NB_CH, g.DataLength, ovBoard);
    uint8_t *d = out + header;
    for (uint32_t i = 0; i < g.DataLength; ++i) PutU32(d + 4 * i, g.Data[i], ovBoard);
    return size;
}

bool DecodeDllMsgGroup(const uint8_t *msg, size_t len, bool newForm, bool ovBoard, TDllMsgGroup &g,
                       uint32_t *words) {
    const size_t header = newForm ? DLLMSG_GROUP_HEADER : DLLMSG_GROUP_V8XX_HEADER;
    const size_t entry = newForm ? CH_MSG_PARAM_SIZE : CH_MSG_PARAM_V8XX_SIZE;
    if (len < header) return false;
    for (int i = 0; i < NB_CH; ++i) {
        const uint8_t *e = msg + 12 + entry * i;
        g.MsgParam[i].Selected = e[0];
        const uint8_t *f = e + (newForm ? 4 : 2);
        g.MsgParam[i].DataLength = GetU16(f, ovBoard);
        g.MsgParam[i].ErrorCode = static_cast<int16_t>(GetU16(f + 2, ovBoard));
    }
    size_t n = GetU16(msg + 12 + entry * NB_CH, ovBoard);
    // The total length is clamped as in DecodeDllMsg, while each channel's DataLength is kept as
    // received, without clamping.
    const size_t held = (len - header) / 4;
    if (n > held) n = held;
    if (n > static_cast<size_t>(VME_RAM_SIZE)) n = VME_RAM_SIZE;
    g.DataLength = static_cast<uint16_t>(n);
    // A given words pointer receives the data in place of g.Data whatever the error codes say,
    // unlike DecodeDllMsg's okWords.
    GetWords(msg + header, words != nullptr ? words : g.Data, static_cast<uint32_t>(n), ovBoard);
    return true;
}

size_t EncodeRcvtMsg(uint16_t cmde, const uint8_t *payload, size_t payloadLen, bool ovBoard,
                     uint8_t *out, size_t cap) {
    // An empty payload is accepted here and gives a bare 12-byte message.
    if (payloadLen > static_cast<size_t>(DLLRCVT_BUFSIZE) || (payloadLen > 0 && !payload)) {
        return 0;
    }
    const size_t size = DLLRCVT_HEADER + payloadLen;
    if (size > cap) return 0;
    WriteHeader(out, cmde, static_cast<uint16_t>(size), ovBoard);
    if (payloadLen > 0) std::memcpy(out + DLLRCVT_HEADER, payload, payloadLen);
    return size;
}

bool DecodeRcvtMsg(const uint8_t *msg, size_t len, bool ovBoard, TDllRcvtMsg &m, uint8_t *bytes) {
    if (len < static_cast<size_t>(DLLRCVT_HEADER)) return false;
    size_t n = GetU16(msg + 10, ovBoard);
    // The payload length is the header's size minus 12, cut to the bytes received and to
    // DLLRCVT_BUFSIZE. For example, a size of 20 with a len of 16 gives the smaller of 8 and 4,
    // which is 4 bytes, and a size below 12 gives none.
    n = n >= static_cast<size_t>(DLLRCVT_HEADER) ? n - DLLRCVT_HEADER : 0;
    if (n > len - DLLRCVT_HEADER) n = len - DLLRCVT_HEADER;
    if (n > static_cast<size_t>(DLLRCVT_BUFSIZE)) n = DLLRCVT_BUFSIZE;
    m.len = static_cast<uint16_t>(n);
    // A given bytes pointer takes the payload in place of m.Data, and m.len is set either way.
    std::memcpy(bytes != nullptr ? bytes : m.Data, msg + DLLRCVT_HEADER, n);
    return true;
}

}  // namespace ferrox
