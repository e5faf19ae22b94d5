// Presets and the JSON form of the instrument model.
#include "SimBoard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace ferrox::sim {

using nlohmann::json;

namespace {

// Presets pass the library's configuration checks: kernel 5 versions read
// "5.2" on ORCA3-family models and "5.3" on device 26, kernel 6 versions
// keep bits 16..23 at 0, and every board and amplifier fits its model.

constexpr uint32_t kSimOrca3DescriptorWords = 20;

// Builds a preset with every slot index below kSimSlots plugged. Each slot is replaced whole by
// the brace list, so the slot's channel returns to its default values before the lines after the
// assignment set it.
TSimBoard MakeOrca3() {
    TSimBoard b;
    b.deviceCode = 5;  // ORCA3 family, little-endian board as the model requires
    b.rcvtVersion = 920;
    b.rcvtDate = {2019, 6, 12};
    b.cpu = kSimLittleEndianCpu;
    b.ramSize = 2;
    b.nbCh = 16;
    for (int i = 0; i < kSimSlots; ++i) {
        b.plugged[i] = true;
        // The brace list fills the slot's leading members in declaration order, and every member
        // it omits gets its default. Any per-channel setting must therefore come after this
        // assignment, or the assignment would erase it.
        b.slots[i] = {5, 524, {2019, 3, 4}, true, 0x0203};
        b.slots[i].channel.boardVersion = 12;  // ESSENTIAL board
        b.slots[i].channel.floatFormat = 0;    // TI C30
        // Kernels of this generation describe themselves in 20 words; the
        // experiment file name follows from word 20.
        b.slots[i].channel.descriptorWords = kSimOrca3DescriptorWords;
    }
    return b;
}

// Only slots 1 to 8 are plugged and programmed; slots 9 and up keep the defaults of a fresh
// TSimBoard. Even and odd slots alternate between two board types, and each slot's FPGA register
// agrees with its floatFormat and zynq settings.
TSimBoard MakeOrca4() {
    TSimBoard b;
    b.deviceCode = 12;  // ORCA4 family
    b.rcvtVersion = 960;
    b.rcvtDate = {2022, 9, 30};
    b.cpu = kSimLittleEndianCpu;
    b.ramSize = 4;
    b.nbCh = 8;
    for (int i = 0; i < 8; ++i) {
        b.plugged[i] = true;
        b.slots[i] = {15, 1400, {2022, 5, 17}, true, 0x0410};
        TSimChannelConf &c = b.slots[i].channel;
        c.boardVersion = 2;
        c.vu = 1;
        c.vuSupported = 1;
        // The board type is in the high byte of the FPGA register: PREMIUM on
        // even channels, PREMIUM_P on odd ones. PREMIUM_P boards compute in
        // IEEE singles, the others in the TI C30 format.
        c.floatFormat = i % 2;
        // Register (channel i, address 4) gets the board type in its high byte with 0x10 in the
        // low byte. For example, i = 3 gives 0xAE00 | 0x10 = 0xAE10 and i = 2 gives 0xA910. The
        // map key is the pair (channel, address).
        b.registers[{uint16_t(i), 4}] = uint16_t((i % 2 == 0 ? 0xA900 : 0xAE00) | 0x10);
        b.slots[i].zynq = i % 2 == 1;  // PREMIUM_P boards carry a ZYNQ processor
    }
    b.slots[2].channel.nb4A10V = 1;  // slot 3: one 4 A / 10 V amplifier
    return b;
}

// The 850 version, the non-default cpu code and the four plugged slots together give the one
// big-endian preset in the list.
TSimBoard MakeBigEndianOld() {
    TSimBoard b;
    // Models 5 to 14 need a little-endian board: an older model carries the
    // big-endian one.
    b.deviceCode = 1;
    b.rcvtVersion = 850;  // accepted (840 and up), older message forms (below 900)
    b.rcvtDate = {2011, 2, 8};
    // Validate also refuses any cpu code whose byte-reversed value equals kSimLittleEndianCpu, and
    // 360 is not such a code.
    b.cpu = 360;  // anything but 9200: big-endian
    b.ramSize = 1;
    b.nbCh = 4;
    for (int i = 0; i < 4; ++i) {
        b.plugged[i] = true;
        b.slots[i] = {5, 520, {2010, 11, 23}, true, 0x0101};
        b.slots[i].channel.boardVersion = 5;
        b.slots[i].channel.descriptorWords = kSimOrca3DescriptorWords;
    }
    return b;
}

// Four slots alternate between board 15 on even indices and board 16 with zboard set on odd ones.
// Only slot 2 carries a special amplifier code.
TSimBoard MakeGale2() {
    TSimBoard b;
    b.deviceCode = 22;
    b.rcvtVersion = 940;
    b.rcvtDate = {2021, 4, 20};
    b.cpu = kSimLittleEndianCpu;
    b.ramSize = 2;
    b.nbCh = 4;
    for (int i = 0; i < 4; ++i) {
        b.plugged[i] = true;
        b.slots[i] = {5, 524, {2020, 10, 2}, true, 0x0305};
        // Boards 15 and 16 (its Z variant) alternate.
        b.slots[i].channel.boardVersion = i % 2 == 0 ? 15 : 16;
        b.slots[i].channel.zboard = i % 2;
        b.slots[i].channel.descriptorWords = kSimOrca3DescriptorWords;
    }
    b.slots[1].channel.ampCode = 3;  // slot 2: KOVA_AMPL_5A
    return b;
}

// Three plugged modules with 24 channels in all, that is eight per module. descriptorWords keeps
// its default here because no value is set.
TSimBoard MakeCella() {
    TSimBoard b;
    b.deviceCode = 26;  // eight channels per module
    b.rcvtVersion = 920;
    b.rcvtDate = {2023, 2, 14};
    b.cpu = kSimLittleEndianCpu;
    b.ramSize = 4;
    b.nbCh = 24;
    for (int i = 0; i < 3; ++i) {
        b.plugged[i] = true;
        b.slots[i] = {5, 530, {2022, 12, 1}, true, 0x0502};
        b.slots[i].channel.floatFormat = 1;  // IEEE
    }
    return b;
}

// Reads an integer member into `out`, checking its range.
template <typename T>
bool GetInt(const json &o, const char *key, T &out, std::string &err) {
    // An absent key is not an error: `out` keeps its earlier value, so a preset or default stays
    // in place. The same holds for GetBool, GetDouble, GetDate and GetSlotList.
    auto it = o.find(key);
    if (it == o.end()) return true;
    int64_t v = 0;
    // The unsigned test must come first, because an unsigned JSON number also passes
    // is_number_integer, and 2^63 read as int64_t would turn negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
        // Beyond every field's range (read as int64_t it would wrap).
        err = std::string("\"") + key + "\" is out of range";
        return false;
    } else if (it->is_number_integer()) {
        v = it->get<int64_t>();
    } else if (it->is_string()) {  // "0x..." is allowed for codes and registers
        const std::string s = it->get<std::string>();
        char *end = nullptr;
        errno = 0;
        // Base 0 means strtoll takes "0x1F" as hex, "017" as octal (15) and "17" as decimal. It
        // also accepts a leading sign or leading blanks.
        v = std::strtoll(s.c_str(), &end, 0);
        // ERANGE is tested before the tail, so a number too large for long long, even a hex one,
        // is reported as out of range rather than as not a number.
        if (errno == ERANGE) {
            err = std::string("\"") + key + "\" is out of range";
            return false;
        }
        // For an empty string strtoll returns 0 and leaves `end` on the terminator, so `*end`
        // alone would accept it as 0. Any trailing character, as in "12a", is refused.
        if (s.empty() || *end != '\0') {
            err = std::string("\"") + key + "\" is not a number";
            return false;
        }
    } else {
        // Reached for floats such as 1.5, booleans, null, arrays and objects.
        err = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    // The range test uses the target type T after the parse, so for uint16_t the value 70000 fails
    // here and -1 fails for any unsigned T. `out` is written only once every check has passed.
    if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) {
        err = std::string("\"") + key + "\" is out of range";
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

bool GetBool(const json &o, const char *key, bool &out, std::string &err) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) {
        err = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    out = it->get<bool>();
    return true;
}

// Both integer and floating JSON numbers are accepted and converted to double.
bool GetDouble(const json &o, const char *key, double &out, std::string &err) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_number()) {
        err = std::string("\"") + key + "\" must be a number";
        return false;
    }
    out = it->get<double>();
    return true;
}

// Parses "YYYY-MM-DD" into a TSimDate. Month and day are only bounded by their byte width, so
// "2019-13-40" is accepted.
bool GetDate(const json &o, const char *key, TSimDate &out, std::string &err) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    unsigned y = 0, m = 0, d = 0;
    char tail = 0;
    // The trailing %c makes sscanf return 4 when anything follows the day, so "2019-06-12x" is
    // refused. The result must be exactly 3.
    if (!it->is_string() ||
        std::sscanf(it->get<std::string>().c_str(), "%u-%u-%u%c", &y, &m, &d, &tail) != 3 ||
        y > 65535 || m > 255 || d > 255) {
        err = std::string("\"") + key + "\" must be a date \"YYYY-MM-DD\"";
        return false;
    }
    out = {uint16_t(y), uint8_t(m), uint8_t(d)};
    return true;
}

// Fails on the first member of `o` whose name is not in `keys` and names that member in `err`. The
// check is for spelling only: it reads no values and requires no key.
bool CheckKeys(const json &o, std::initializer_list<const char *> keys, const char *what,
               std::string &err) {
    std::set<std::string> known(keys.begin(), keys.end());
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!known.count(it.key())) {
            err = std::string("unknown key \"") + it.key() + "\" in " + what;
            return false;
        }
    }
    return true;
}

// A slot number 1..16 of a list, read whole (a larger integer must not be
// cut down to one); 0 when it is none.
int SlotNumber(const json &s) {
    // Unsigned values are read as uint64_t so that a value like 4294967297 is refused rather than
    // cut to 1, as a cast to int would do. The signed branch then catches negative numbers, and
    // floats and strings give 0.
    if (s.is_number_unsigned()) {
        const uint64_t v = s.get<uint64_t>();
        return v >= 1 && v <= uint64_t(kSimSlots) ? int(v) : 0;
    }
    if (s.is_number_integer()) {
        const int64_t v = s.get<int64_t>();
        return v >= 1 && v <= kSimSlots ? int(v) : 0;
    }
    return 0;
}

// A list of slot numbers 1..16 as a mask (bit i: slot i + 1).
bool GetSlotList(const json &o, const char *key, uint16_t &mask, std::string &err) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_array()) {
        err = std::string("\"") + key + "\" must be a list of slot numbers";
        return false;
    }
    // The mask is built locally and stored only on success, so a bad entry leaves the old mask
    // alone. A repeated slot sets the same bit again, and an empty list stores 0. For example, [1,
    // 3, 3] gives 0b101.
    uint16_t m = 0;
    for (const json &s : *it) {
        const int slot = SlotNumber(s);
        if (slot == 0) {
            err = std::string("\"") + key + "\" holds slot numbers 1..16";
            return false;
        }
        m = uint16_t(m | (1u << (slot - 1)));
    }
    mask = m;
    return true;
}

// Reads the fault settings into `f` in place. The && chain stops at the first bad member, but
// members read before it stay applied. A missing member keeps its current value.
bool ApplyFaults(TSimFaults &f, const json &o, std::string &err) {
    if (!o.is_object()) {
        err = "\"faults\" must be an object";
        return false;
    }
    return CheckKeys(o,
                     {"ackCmde", "ackDelayMs", "withholdAck", "responseWord",
                      "boardMsgInsteadOfAck", "closeInsteadOfAck", "closeLink",
                      "closeAfterMessages", "refuseLink", "splitWrites", "garbageBytes",
                      "ctrlTypeSize", "refuseImage", "neverBack", "restartAfterMs",
                      "restartAfterMessages"},
                     "faults", err) &&
           GetSlotList(o, "refuseImage", f.refuseImage, err) &&
           GetBool(o, "neverBack", f.neverBack, err) && GetInt(o, "ackCmde", f.ackCmde, err) &&
           GetInt(o, "ackDelayMs", f.ackDelayMs, err) &&
           GetBool(o, "withholdAck", f.withholdAck, err) &&
           GetInt(o, "responseWord", f.responseWord, err) &&
           GetBool(o, "boardMsgInsteadOfAck", f.boardMsgInsteadOfAck, err) &&
           GetBool(o, "closeInsteadOfAck", f.closeInsteadOfAck, err) &&
           GetInt(o, "closeLink", f.closeLink, err) &&
           GetInt(o, "closeAfterMessages", f.closeAfterMessages, err) &&
           GetInt(o, "refuseLink", f.refuseLink, err) &&
           GetBool(o, "splitWrites", f.splitWrites, err) &&
           GetInt(o, "garbageBytes", f.garbageBytes, err) &&
           GetInt(o, "ctrlTypeSize", f.ctrlTypeSize, err) &&
           GetInt(o, "restartAfterMs", f.restartAfterMs, err) &&
           GetInt(o, "restartAfterMessages", f.restartAfterMessages, err);
}

// The descriptor words of a "channel" object, by key.
struct TChannelWord {
    // Maps a JSON key to a uint32_t member of TSimChannelConf through a pointer to member, so
    // ApplyChannel can check and read every descriptor word in one loop.
    const char *key;
    uint32_t TSimChannelConf::*field;
};
constexpr TChannelWord kChannelWords[] = {
    {"boardVersion", &TSimChannelConf::boardVersion},
    {"memWords", &TSimChannelConf::memWords},
    {"firmwareVersion", &TSimChannelConf::firmwareVersion},
    {"fpgaVersion", &TSimChannelConf::fpgaVersion},
    {"ampCode", &TSimChannelConf::ampCode},
    {"zboard", &TSimChannelConf::zboard},
    {"maxIRange", &TSimChannelConf::maxIRange},
    {"minIRange", &TSimChannelConf::minIRange},
    {"maxBandwidth", &TSimChannelConf::maxBandwidth},
    {"lcBoard", &TSimChannelConf::lcBoard},
    {"amp1A48V", &TSimChannelConf::amp1A48V},
    {"nb4A10V", &TSimChannelConf::nb4A10V},
    {"ulcz", &TSimChannelConf::ulcz},
    {"gpra", &TSimChannelConf::gpra},
    {"nb10A5V", &TSimChannelConf::nb10A5V},
    {"nb2A30V", &TSimChannelConf::nb2A30V},
    {"nb1A48VB", &TSimChannelConf::nb1A48VB},
    {"floatFormat", &TSimChannelConf::floatFormat},
    {"cpuCie", &TSimChannelConf::cpuCie},
    {"vu", &TSimChannelConf::vu},
    {"vuSupported", &TSimChannelConf::vuSupported},
    {"descriptorWords", &TSimChannelConf::descriptorWords},
};

// Merges a "channel" object into `c`. A first pass refuses unknown keys before any member is
// written, and a second pass reads and range-checks the values. Each descriptor word is limited to
// the uint32_t range.
bool ApplyChannel(TSimChannelConf &c, const json &o, std::string &err) {
    if (!o.is_object()) {
        err = "\"channel\" must be an object";
        return false;
    }
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string &k = it.key();
        const bool word = std::any_of(std::begin(kChannelWords), std::end(kChannelWords),
                                      [&](const TChannelWord &w) { return k == w.key; });
        // These four keys are not in kChannelWords, because each is read by its own code below.
        if (!word && k != "serial" && k != "message" && k != "optErr" && k != "optPos") {
            err = "unknown key \"" + k + "\" in \"channel\"";
            return false;
        }
    }
    for (const TChannelWord &w : kChannelWords)
        if (!GetInt(o, w.key, c.*w.field, err)) return false;
    if (o.contains("serial")) {
        // serial is parsed into a uint32_t temporary, so its range check is the uint32_t range
        // whatever the type of c.serial.
        uint32_t serial = 0;
        if (!GetInt(o, "serial", serial, err)) return false;
        c.serial = serial;
    }
    if (!GetInt(o, "optErr", c.optErr, err) || !GetInt(o, "optPos", c.optPos, err)) return false;
    // The bound applies to the merged value, so a preset or default descriptorWords outside
    // 1..kSimDescriptorWords is refused even when the object does not mention it.
    if (c.descriptorWords < 1 || c.descriptorWords > kSimDescriptorWords) {
        err = "\"descriptorWords\" must be 1..33";
        return false;
    }
    if (auto it = o.find("message"); it != o.end()) {
        // The length is counted in bytes of the UTF-8 string, not in characters.
        if (!it->is_string() || it->get<std::string>().size() > kSimMaxMessage) {
            err = "\"message\" must be a text of at most 1021 characters";
            return false;
        }
        c.message = it->get<std::string>();
    }
    return true;
}

// The "cell" object: every key optional.
bool ApplyCell(TSimCellParams &c, const json &o, std::string &err) {
    // The cell parameters are all doubles except the ohmicDrop flag. The missing ones keep the
    // values already in `c` before the range check.
    if (!o.is_object()) {
        err = "\"cell\" must be an object";
        return false;
    }
    if (!CheckKeys(o,
                   {"Rs", "Cdl", "E0", "n", "C", "D", "A", "k0", "alpha", "T", "restPotential",
                    "ohmicDrop"},
                   "\"cell\"", err) ||
        !GetDouble(o, "Rs", c.Rs, err) || !GetDouble(o, "Cdl", c.Cdl, err) ||
        !GetDouble(o, "E0", c.E0, err) || !GetDouble(o, "n", c.n, err) ||
        !GetDouble(o, "C", c.C, err) || !GetDouble(o, "D", c.D, err) ||
        !GetDouble(o, "A", c.A, err) || !GetDouble(o, "k0", c.k0, err) ||
        !GetDouble(o, "alpha", c.alpha, err) || !GetDouble(o, "T", c.T, err) ||
        !GetDouble(o, "restPotential", c.restPotential, err) ||
        !GetBool(o, "ohmicDrop", c.ohmicDrop, err))
        return false;
    if (!(c.Rs >= 0) || !(c.Cdl >= 0) || !(c.n > 0) || !(c.C > 0) || !(c.D > 0) || !(c.A > 0) ||
        !(c.k0 > 0) || !(c.alpha > 0 && c.alpha < 1) || !(c.T > 0)) {
        err =
            "\"cell\": Rs and Cdl must be 0 or more, n, C, D, A, k0 and T more than 0, "
            "alpha between 0 and 1";
        return false;
    }
    return true;
}

// Applies one entry of "slots". Without "slot" (or with slot 0) the entry applies to all kSimSlots
// slots, plugged or not. Entries are applied in list order, so [{"progCode": 5}, {"slot": 2,
// "progCode": 0}] programs every slot and then clears slot 2.
bool ApplySlot(TSimBoard &b, const json &o, std::string &err) {
    if (!o.is_object() || !CheckKeys(o,
                                     {"slot", "progCode", "progVersion", "progDate", "fpgaLoaded",
                                      "fpgaVersion", "zynq", "channel"},
                                     "a slot", err))
        return err.empty() ? (err = "a slot must be an object", false) : false;
    int slot = 0;  // 0: every slot
    if (!GetInt(o, "slot", slot, err)) return false;
    if (slot < 0 || slot > kSimSlots) {
        err = "\"slot\" must be 1..16";
        return false;
    }
    for (int i = 0; i < kSimSlots; ++i) {
        if (slot != 0 && slot != i + 1) continue;
        TSimSlot &s = b.slots[i];
        // A slot's values are written before the next slot is read, so a failure partway leaves
        // the earlier slots changed. Each addressed slot gets the same members and its own
        // ApplyChannel pass.
        if (!GetInt(o, "progCode", s.progCode, err) ||
            !GetInt(o, "progVersion", s.progVersion, err) ||
            !GetDate(o, "progDate", s.progDate, err) ||
            !GetBool(o, "fpgaLoaded", s.fpgaLoaded, err) ||
            !GetInt(o, "fpgaVersion", s.fpgaVersion, err) || !GetBool(o, "zynq", s.zynq, err))
            return false;
        if (auto it = o.find("channel"); it != o.end() && !ApplyChannel(s.channel, *it, err))
            return false;
    }
    return true;
}

// Merges one instrument object into `b`, in a fixed order. First the preset replaces the whole
// board, then the address and scalar fields follow, then firmware, plugged, slots, registers and
// faults, and last the run settings and cell. A later step can override an earlier one, but never
// the other way round.
bool ApplyBoard(TSimBoard &b, const json &o, std::string &err) {
    if (!o.is_object()) {
        err = "an instrument must be an object";
        return false;
    }
    if (!CheckKeys(o, {"address",      "preset",
                       "deviceCode",   "rcvtVersion",
                       "rcvtDate",     "cpu",
                       "ramSize",      "nbCh",
                       "dtOrca",       "bufSize",
                       "standard",     "tempConfDone",
                       "htDisplayOn",  "extraHosts",
                       "plugged",      "slots",
                       "registers",    "autoChannels",
                       "channelError", "faults",
                       "timeScale",    "numberPoints",
                       "noise",        "seed",
                       "cell",         "currentValuesBk",
                       "firmware",     "restartMs"},
                   "an instrument", err))
        return false;
    if (auto it = o.find("preset"); it != o.end()) {
        auto p = it->is_string() ? SimPreset(it->get<std::string>()) : std::nullopt;
        if (!p) {
            err = "unknown preset";
            return false;
        }
        // The preset replaces every field of `b`, so the address is saved and put back. An
        // "address" key later in the same object still overrides it.
        const std::string address = b.address;
        b = *p;
        b.address = address;
    }
    if (auto it = o.find("address"); it != o.end()) {
        if (!it->is_string()) {
            err = "\"address\" must be a string";
            return false;
        }
        b.address = it->get<std::string>();
    }
    if (!GetInt(o, "deviceCode", b.deviceCode, err) ||
        !GetInt(o, "rcvtVersion", b.rcvtVersion, err) || !GetDate(o, "rcvtDate", b.rcvtDate, err) ||
        !GetInt(o, "cpu", b.cpu, err) || !GetInt(o, "ramSize", b.ramSize, err) ||
        !GetInt(o, "nbCh", b.nbCh, err) || !GetInt(o, "dtOrca", b.dtOrca, err) ||
        !GetInt(o, "bufSize", b.bufSize, err) || !GetInt(o, "standard", b.standard, err) ||
        !GetBool(o, "tempConfDone", b.tempConfDone, err) ||
        !GetBool(o, "htDisplayOn", b.htDisplayOn, err) ||
        !GetInt(o, "extraHosts", b.extraHosts, err) ||
        !GetBool(o, "autoChannels", b.autoChannels, err) ||
        !GetInt(o, "channelError", b.channelError, err) ||
        !GetInt(o, "restartMs", b.restartMs, err))
        return false;
    // 3600000 ms is one hour. The bound is checked after every scalar has been read.
    if (b.restartMs > 3600000) {
        err = "\"restartMs\" must be at most 3600000";
        return false;
    }
    // Before "slots", which may give single slots a program again.
    if (auto it = o.find("firmware"); it != o.end()) {
        if (!it->is_string() || (*it != "none" && *it != "preset")) {
            err = "\"firmware\" must be \"none\" or \"preset\"";
            return false;
        }
        // "preset" leaves the program fields as they are, while "none" clears every slot's
        // program. The "slots" step below can then set it again for single slots.
        if (*it == "none") SimClearFirmware(b);
    }
    if (auto it = o.find("plugged"); it != o.end()) {
        if (!it->is_array()) {
            err = "\"plugged\" must be a list of slot numbers";
            return false;
        }
        // A "plugged" list replaces the preset's list entirely: only the slots it names stay
        // plugged, and an empty list unplugs them all.
        b.plugged.fill(false);
        for (const json &s : *it) {
            const int slot = SlotNumber(s);
            if (slot == 0) {
                err = "\"plugged\" holds slot numbers 1..16";
                return false;
            }
            b.plugged[slot - 1] = true;
        }
    }
    if (auto it = o.find("slots"); it != o.end()) {
        if (!it->is_array()) {
            err = "\"slots\" must be a list";
            return false;
        }
        for (const json &s : *it)
            if (!ApplySlot(b, s, err)) return false;
    }
    if (auto it = o.find("registers"); it != o.end()) {
        if (!it->is_array()) {
            err = "\"registers\" must be a list";
            return false;
        }
        // Entries are added to the registers the preset already holds. The same (channel, address)
        // given twice keeps the last value. All three keys are required and each must fit in 16
        // bits, and hex strings such as "0xA910" are accepted.
        for (const json &r : *it) {
            uint16_t ch = 0, addr = 0, val = 0;
            if (!r.is_object() || !r.contains("channel") || !r.contains("address") ||
                !r.contains("value")) {
                err = "a register needs \"channel\", \"address\" and \"value\"";
                return false;
            }
            if (!CheckKeys(r, {"channel", "address", "value"}, "a register", err) ||
                !GetInt(r, "channel", ch, err) || !GetInt(r, "address", addr, err) ||
                !GetInt(r, "value", val, err))
                return false;
            b.registers[{ch, addr}] = val;
        }
    }
    if (auto it = o.find("faults"); it != o.end())
        if (!ApplyFaults(b.faults, *it, err)) return false;
    TSimRunSettings &r = b.run;
    if (!GetDouble(o, "timeScale", r.timeScale, err) ||
        !GetBool(o, "numberPoints", r.numberPoints, err) || !GetDouble(o, "noise", r.noise, err) ||
        !GetInt(o, "seed", r.seed, err) || !GetBool(o, "currentValuesBk", r.currentValuesBk, err))
        return false;
    // Written as !(x > 0) so that 0, negative values and NaN all fail.
    if (!(r.timeScale > 0) || r.timeScale > 1e6) {
        err = "\"timeScale\" must be more than 0 and at most 1e6";
        return false;
    }
    if (!(r.noise >= 0) || r.noise > 1) {
        err = "\"noise\" must be 0..1";
        return false;
    }
    if (auto it = o.find("cell"); it != o.end())
        if (!ApplyCell(r.cell, *it, err)) return false;
    return true;
}

// A board the emulator can serve, or the reason it cannot.
std::string Validate(const TSimBoard &b) {
    if (!SimIsLoopback(b.address))
        return "address \"" + b.address + "\" is not a 127.x.y.z address";
    // A big-endian processor code whose bytes read 9200 in little-endian order
    // would be taken for a little-endian board by the library.
    if (b.cpu != kSimLittleEndianCpu && __builtin_bswap32(b.cpu) == kSimLittleEndianCpu)
        return "cpu " + std::to_string(b.cpu) + " is ambiguous";
    const TSimFaults &f = b.faults;
    // A link value of 0 disables that fault. Otherwise it must be a link number from 1 to
    // kSimLinks.
    if (f.closeLink < 0 || f.closeLink > kSimLinks || f.refuseLink < 0 || f.refuseLink > kSimLinks)
        return "fault links are 1..3 (0: none)";
    if (f.ctrlTypeSize != 0 && (f.ctrlTypeSize < 12 || f.ctrlTypeSize > 4368))
        return "ctrlTypeSize must be 12..4368";
    if (f.garbageBytes > 1024) return "garbageBytes must be at most 1024";
    return {};
}

}  // namespace

// Resets the program code, version, date and FPGA state of every slot. The plugged flags, channel
// descriptors, zynq flags and registers are kept.
void SimClearFirmware(TSimBoard &b) {
    for (TSimSlot &s : b.slots) {
        s.progCode = 0;
        s.progVersion = 0;
        s.progDate = {};
        s.fpgaLoaded = false;
        s.fpgaVersion = 0;
    }
}

std::vector<std::string> SimPresetNames() {
    // These names must match the ones SimPreset accepts. A name listed here but missing there
    // would be reported as an unknown preset.
    return {"orca3", "orca4", "bigendian-old", "gale2", "cella"};
}

// Returns a fresh board for a known name, or nullopt. Names are matched exactly, including case.
std::optional<TSimBoard> SimPreset(const std::string &name) {
    if (name == "orca3") return MakeOrca3();
    if (name == "orca4") return MakeOrca4();
    if (name == "bigendian-old") return MakeBigEndianOld();
    if (name == "gale2") return MakeGale2();
    if (name == "cella") return MakeCella();
    return std::nullopt;
}

bool SimIsLoopback(const std::string &address) {
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string SimApplyJson(TSimBoard &board, const std::string &jsonText) {
    // Every member is checked for its type before it is read; should a read
    // still fail, the text is refused rather than the emulator ended.
    try {
        // With exceptions disabled, bad JSON gives a discarded value instead of throwing. On
        // success the empty `err` is returned. Because `board` is changed in place, a failure can
        // leave the members read before it already applied.
        json o = json::parse(jsonText, nullptr, false);
        if (o.is_discarded()) return "not valid JSON";
        std::string err;
        ApplyBoard(board, o, err);
        return err;
    } catch (const json::exception &e) {
        return std::string("cannot be read: ") + e.what();
    }
}

namespace {

// Declared here so that SimBuildConfig, defined between the two anonymous-namespace blocks, can
// call it inside its try block.
std::string BuildConfig(const std::string &jsonText, const std::string &preset,
                        const std::vector<std::string> &addresses, TSimConfig &out);

}  // namespace

std::string SimBuildConfig(const std::string &jsonText, const std::string &preset,
                           const std::vector<std::string> &addresses, TSimConfig &out) {
    try {
        return BuildConfig(jsonText, preset, addresses, out);
    } catch (const json::exception &e) {
        // The list is cleared so the caller never receives the boards built before the exception.
        out.boards.clear();
        return std::string("the config file cannot be read: ") + e.what();
    }
}

namespace {

// Fills out.boards from two sources. The first is one board per command-line address: the base
// preset plus the file's "board" object. The second is one board per "instruments" entry: the base
// preset plus that entry. Every board is then validated and the addresses are checked for
// uniqueness.
std::string BuildConfig(const std::string &jsonText, const std::string &preset,
                        const std::vector<std::string> &addresses, TSimConfig &out) {
    out.boards.clear();
    json root = json::object();
    // Empty text means no file. The root then stays an empty object, so only the preset parameter
    // and the addresses produce boards.
    if (!jsonText.empty()) {
        root = json::parse(jsonText, nullptr, false);
        if (root.is_discarded()) return "the config file is not valid JSON";
        if (!root.is_object()) return "the config file must hold an object";
    }
    std::string err;
    if (!CheckKeys(root, {"preset", "board", "instruments"}, "the config file", err)) return err;

    // A preset given as a parameter takes precedence over the file's "preset", and "orca3" is used
    // when neither is set.
    std::string base = preset;
    if (base.empty() && root.contains("preset")) {
        if (!root["preset"].is_string()) return "\"preset\" must be a name";
        base = root["preset"].get<std::string>();
    }
    if (base.empty()) base = "orca3";
    const auto basis = SimPreset(base);
    if (!basis) return "unknown preset \"" + base + "\"";

    for (const std::string &a : addresses) {
        TSimBoard b = *basis;
        // The address is set before ApplyBoard so that a "preset" inside "board" keeps it, and set
        // again afterwards so that an "address" inside "board" cannot change it.
        b.address = a;
        if (root.contains("board") && !ApplyBoard(b, root["board"], err)) return err;
        b.address = a;
        out.boards.push_back(b);
    }
    if (root.contains("instruments")) {
        if (!root["instruments"].is_array()) return "\"instruments\" must be a list";
        for (const json &o : root["instruments"]) {
            TSimBoard b = *basis;
            // An instrument starts with no address. If its object gives none, Validate refuses the
            // empty string as not being a 127.x.y.z address.
            b.address.clear();
            if (!ApplyBoard(b, o, err)) return err;
            out.boards.push_back(b);
        }
    }
    // Reached when there are no addresses and no "instruments", or when "instruments" is an empty
    // list.
    if (out.boards.empty()) return "no instrument: give --address or \"instruments\"";
    std::set<std::string> seen;
    for (const TSimBoard &b : out.boards) {
        if (std::string e = Validate(b); !e.empty()) return e;
        // The checks run in list order: command-line boards first, then instruments. The first
        // invalid board or repeated address stops the build with its message.
        if (!seen.insert(b.address).second) return "address " + b.address + " given twice";
    }
    return {};
}

}  // namespace

}  // namespace ferrox::sim
