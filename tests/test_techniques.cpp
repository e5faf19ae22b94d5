// Technique loading, parameter updates and data answers through the exports,
// against an emulated instrument whose channel is a scripted board: it
// records the blocks, updates and polls it receives and answers data polls
// with words the test chose. Real technique files are written to a private
// directory. Each instrument has its own 127.0.0.N (170..189).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "Global.h"
#include "IEEEconv.h"
#include "SimChannel.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UKernelCom.h"
#include "UTechniqueFile.h"
#include "Settings.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;

namespace {

// A kernel channel that records what it is sent. Called on the emulator's
// loop thread; the test reads the records after its call returned, under
// the same lock.
class TScriptedChannel final : public ISimChannel {
public:
    // One protocol load as it arrived: the memory index from word 1 and the value words that
    // follow the count in word 2.
    struct TBlock {
        uint32_t memoryIndex;
        std::vector<uint32_t> values;
    };
    // The float format is sent back in word 29 of the channel information; the library then
    // encodes singles in this format, as the tests on TI and IEEE channels check.
    explicit TScriptedChannel(uint32_t floatFormat) : FFloatFormat(floatFormat) {}

    // Answers the kernel requests the tests use, records each request under m, and returns 0 for
    // every command; a command it does not know gets an empty answer.
    int16_t Handle(uint32_t, const uint32_t *req, uint32_t n, uint32_t *ans,
                   uint32_t *ansWords) override {
        std::lock_guard<std::mutex> g(m);
        *ansWords = 0;
        switch (req[0]) {
            // A 33-word channel information answer; words that are not set here stay 0.
            case CMD_KERNEL_GET_CH_INFOS:
                std::fill(ans, ans + 33, 0u);
                ans[7] = 0;  // a board every model takes
                ans[8] = 524;
                ans[12] = 10;
                ans[13] = 5;
                ans[14] = 7;
                ans[29] = FFloatFormat;
                ans[32] = 1;
                *ansWords = 33;
                return 0;
            case CMD_KERNEL_LOAD_PROTOCOL:
                // The request is command, memory index, value count, then that many values; the
                // count in req[2] decides how many words are copied.
                blocks.push_back({req[1], std::vector<uint32_t>(req + 3, req + 3 + req[2])});
                // An answer word of 1 refuses the block when refuseBlocks is set; the block is
                // recorded either way.
                ans[0] = refuseBlocks ? 1 : 0;
                *ansWords = 1;
                return 0;
            case CMD_KERNEL_MAKE_PROTOCOL:
                makes.push_back(req[1]);
                ans[0] = 0;
                *ansWords = 1;
                return 0;
            // Updates are kept whole, command word included, and get no answer words.
            case CMD_KERNEL_UPDATE_PARAMS:
                updates.emplace_back(req, req + n);
                return 0;
            // Every data poll is recorded, and the answer is whatever dataAnswer holds at that
            // moment, so tests set dataAnswer under m before polling.
            case CMD_KERNEL_GET_DATA:
                polls.emplace_back(req, req + n);
                std::copy(dataAnswer.begin(), dataAnswer.end(), ans);
                *ansWords = static_cast<uint32_t>(dataAnswer.size());
                return 0;
            default:
                return 0;
        }
    }

    // Guards every public vector below and refuseBlocks; Handle runs on the emulator's thread
    // while tests read and write from their own.
    std::mutex m;
    bool refuseBlocks = false;
    std::vector<TBlock> blocks;
    std::vector<uint32_t> makes;
    std::vector<std::vector<uint32_t>> updates;
    std::vector<std::vector<uint32_t>> polls;
    // Copied into the answer of each data poll; empty means an answer of no words.
    std::vector<uint32_t> dataAnswer;

private:
    uint32_t FFloatFormat;
};

// A plain technique text: header, records, checksum; enciphered to a file.
struct TRec {
    // Written as the label, a tab, the value in decimal and ";"; an empty label gives a line that
    // starts with a tab.
    std::string lbl;
    uint32_t value;
};

// Builds the plain text of a technique file: a header line with the version, one line per record,
// then a checksum line over the lines before it.
std::string PlainText(const std::string &version, const std::vector<TRec> &recs) {
    std::vector<std::string> lines = {"Test technique version " + version};
    char v[32];
    for (const TRec &r : recs) {
        std::snprintf(v, sizeof v, "%u", r.value);
        lines.push_back(r.lbl + "\t" + v + ";");
    }
    lines.push_back("");  // the checksum line's place
    // CheckSum runs with the placeholder already in place, the same way the checksum line is
    // computed for files read back.
    lines.back() = std::to_string(TEncryptionFile::CheckSum(lines));
    return JoinPlainLines(lines);
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Encrypts the text with the library's technique key, writes it, and returns the path so the
// caller can use it as a file name.
std::string WriteTechnique(const std::string &path, const std::string &version,
                           const std::vector<TRec> &recs) {
    WriteFile(path, TEncryptionFile(TechniqueKey()).EncryptBytes(PlainText(version, recs)));
    return path;
}

// Builds one parameter value; index selects an element within the labelled array and defaults to
// its first element.
TEccParam Param(const char *label, int32_t type, uint32_t value, int32_t index = 0) {
    TEccParam p{};
    // At most sizeof ParamStr bytes are copied; a shorter label keeps the NUL from the zeroed p, a
    // label that fills the field keeps none.
    std::memcpy(p.ParamStr, label, std::min(std::strlen(label), sizeof p.ParamStr));
    p.ParamType = type;
    p.ParamVal = value;
    p.ParamIndex = index;
    return p;
}

// The IEEE bits of a float, the form records and parameter values use in these tests.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

class Techniques : public ::testing::Test {
protected:
    // Each test gets its own temporary directory named by the process id and the test name, so
    // runs and tests do not share files.
    void SetUp() override {
        LocalInfos.DebugMode = false;
        dir_ = std::filesystem::temp_directory_path() /
               ("ferrox-tech-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // Connections are closed before the directory is removed and before the scripted
        // instrument of the test is destroyed.
        ConnManager().CloseAll();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Returns -1 when the connection fails; EXPECT lets the test go on, and later calls then fail
    // on that id.
    int32_t Connect(const std::string &address) {
        int32_t id = -1;
        TDeviceInfos infos;
        EXPECT_EQ(OV_Connect(address.c_str(), 2, &id, &infos), ERR_NOERROR);
        return id;
    }
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
    ferrox::testing::ScopedLockDir lockDir_;
};

// An ORCA3-layout technique: id, revision, count, then the table.
std::vector<TRec> Orca3Technique(uint32_t id, const std::vector<TRec> &table) {
    // The revision is always 1 and the count is the table size; a two-record table gives id, 1, 2
    // and the two records, five records in all.
    std::vector<TRec> recs = {{"id", id}, {"", 1}, {"", static_cast<uint32_t>(table.size())}};
    recs.insert(recs.end(), table.begin(), table.end());
    return recs;
}

}  // namespace

// An instrument whose channel 0 is a scripted board: handlers are installed
// before the emulator's loop runs.
class TScriptedInstrument {
public:
    // Copies a preset board, moves it to the test's address and installs the scripted channel on
    // board 0, channel 0 before Open, so the loop thread never sees the default channel.
    TScriptedInstrument(const char *preset, const std::string &address, uint32_t floatFormat) {
        TSimBoard b = *SimPreset(preset);
        b.address = address;
        server_ = std::make_unique<TSimServer>(std::vector<TSimBoard>{b});
        auto ch = std::make_unique<TScriptedChannel>(floatFormat);
        channel = ch.get();
        // The server takes ownership; channel stays a plain pointer that is valid while server_
        // lives.
        server_->SetChannel(0, 0, std::move(ch));
        error = server_->Open();
        // The loop thread only starts when Open succeeded; otherwise error holds the reason and
        // tests stop at their ASSERT on it.
        if (error.empty()) thread_ = std::make_unique<TSimThread>(*server_);
    }
    // The thread runs on *server_, so it is stopped first and the server destroyed after it.
    ~TScriptedInstrument() {
        thread_.reset();
        server_.reset();
    }
    TScriptedChannel *channel = nullptr;
    std::string error;

private:
    std::unique_ptr<TSimServer> server_;
    std::unique_ptr<TSimThread> thread_;
};

// Loads three techniques as one sequence (first flag 1 on the first load, last flag 1 on the
// third) and checks where each one goes in memory and that one make request closes the sequence.
TEST_F(Techniques, ASequenceOfThreeGoesToConsecutiveMemoryAndMakesOneExperiment) {
    TScriptedInstrument inst("orca3", "127.0.0.170", KOVA_FLOAT_TYPE_TI);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.170");
    // Five records: id, revision, count 2, Duration and an unlabelled element.
    const std::string a = WriteTechnique(Path("a.ecc"), "5.20",
                                         Orca3Technique(101, {{"Duration", Bits(1.0f)}, {"", 0}}));
    const std::string big = [&] {
        std::vector<TRec> table = {{"Values", 7}};
        // One labelled record and 2496 unlabelled ones give a table of 2497 and a file of 2500
        // records.
        for (int i = 1; i < 2497; ++i) table.push_back({"", static_cast<uint32_t>(i)});
        return WriteTechnique(Path("big.ecc"), "5.20", Orca3Technique(103, table));
    }();
    TEccParam p = Param("Duration", PARAM_SINGLE, Bits(2.0f));
    const TEccParams one{1, &p};
    ASSERT_EQ(OV_LoadTechnique(id, 0, a.c_str(), one, 1, 0, 0), ERR_NOERROR);
    // Element 2496 is table position 2496, record 2499 of the file, the last word of the last
    // block of the big technique.
    TEccParam q = Param("Values", PARAM_INT32, 99, 2496);  // the last element
    const TEccParams last{1, &q};
    ASSERT_EQ(OV_LoadTechnique(id, 0, big.c_str(), last, 0, 0, 0), ERR_NOERROR);
    // Each technique starts where the one before it ended, so the same file a is loaded again at
    // index 2505.
    ASSERT_EQ(OV_LoadTechnique(id, 0, a.c_str(), one, 0, 1, 0), ERR_NOERROR);

    std::lock_guard<std::mutex> g(inst.channel->m);
    const auto &b = inst.channel->blocks;
    ASSERT_EQ(b.size(), 5u);
    // First technique: 5 records at 0; the big one (2500 records) in blocks
    // of 1019, 1019 and 462 right after it; the third after that.
    const uint32_t idx[] = {0, 5, 5 + 1019, 5 + 2038, 5 + 2500};
    // 1019 + 1019 + 462 = 2500; the big technique is split into blocks of at most 1019 words, as
    // ASSERT_EQ on the block sizes requires.
    const size_t counts[] = {5, 1019, 1019, 462, 5};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(b[i].memoryIndex, idx[i]) << i;
        EXPECT_EQ(b[i].values.size(), counts[i]) << i;
    }
    // The single went out in the channel's (TI C30) form; the element index
    // reached the last record.
    EXPECT_EQ(b[0].values[3], ConvertIEEEtoUInt32(2.0f, KOVA_FLOAT_TYPE_TI));
    EXPECT_EQ(b[0].values[0], 101u);
    EXPECT_EQ(b[3].values.back(), 99u);
    EXPECT_EQ(b[1].values[3], 7u);
    ASSERT_EQ(inst.channel->makes.size(), 1u);
    // The make request carries 3, the number of techniques in the sequence.
    EXPECT_EQ(inst.channel->makes[0], 3u);
}

// Each case loads one file with one parameter and expects a given result; only loads that succeed
// send a block.
TEST_F(Techniques, ParametersAndFilesThatAreRefused) {
    TScriptedInstrument inst("orca3", "127.0.0.171", KOVA_FLOAT_TYPE_IEEE);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.171");
    // E is an array of two (its second element is unlabelled); Next and N are single records at
    // positions 2 and 3.
    const std::vector<TRec> table = {{"E", Bits(0.1f)}, {"", 0}, {"Next", 3}, {"N", 1}};
    const std::string good = WriteTechnique(Path("good.ecc"), "5.20", Orca3Technique(103, table));
    WriteFile(Path("edited.ecc"), [&] {
        auto bytes = TEncryptionFile(TechniqueKey())
                         .EncryptBytes(PlainText("5.20", Orca3Technique(103, table)));
        // Flips one bit of the encrypted bytes; the load reports a corrupted file, not a missing
        // one.
        bytes[40] ^= 0x04;  // a hand edit: one character changes
        return bytes;
    }());
    WriteFile(Path("otherkey.ecc"),
              TEncryptionFile("otherkeyx1234567")
                  .EncryptBytes(PlainText("5.20", Orca3Technique(103, table))));
    // A 5.40 header is refused on this orca3 instrument even though the records are laid out for
    // orca3.
    WriteTechnique(Path("orca4.ecc"), "5.40", Orca3Technique(103, table));
    // A dev record makes the file one for another instrument, so the load refuses it.
    WriteTechnique(Path("withdev.ecc"), "5.20", [&] {
        auto r = Orca3Technique(103, table);
        r.push_back({"dev", 12});
        return r;
    }());
    // The count record "\t1;;" has two semicolons; the checksum is valid, so only the record
    // format is at fault.
    WriteFile(Path("malformed.ecc"), TEncryptionFile(TechniqueKey()).EncryptBytes([] {
        std::vector<std::string> lines = {"Test version 5.20", "id\t103;", "\t1;;"};
        lines.push_back(std::to_string(TEncryptionFile::CheckSum(lines)));
        return JoinPlainLines(lines);
    }()));
    WriteFile(Path("truncated.ecc"), [&] {
        auto bytes = TEncryptionFile(TechniqueKey())
                         .EncryptBytes(PlainText("5.20", Orca3Technique(103, table)));
        bytes.resize(bytes.size() / 2);
        return bytes;
    }());
    // A zero-length file ends in ERR_GEN_FUNCTIONFAILED, unlike a truncated one, which is reported
    // as corrupted.
    WriteFile(Path("empty.ecc"), {});

    struct Case {
        const char *what;
        std::string file;
        std::vector<TEccParam> params;
        int32_t result;
    };
    // Label matching is exact and case-sensitive, and an element index must stay inside the
    // labelled array: E has indices 0 and 1, so 2 is refused although Next follows.
    const Case cases[] = {
        {"missing file",
         Path("nothere.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_ECCFILENOTEXISTS},
        {"hand-edited",
         Path("edited.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_ECCFILECORRUPTED},
        {"another key",
         Path("otherkey.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_ECCFILECORRUPTED},
        {"truncated",
         Path("truncated.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_ECCFILECORRUPTED},
        {"malformed record",
         Path("malformed.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_ECCFILECORRUPTED},
        {"empty file",
         Path("empty.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_GEN_FUNCTIONFAILED},
        {"version of another family",
         Path("orca4.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_INCOMPATIBLEECC},
        {"made for another instrument",
         Path("withdev.ecc"),
         {Param("E", PARAM_SINGLE, Bits(1))},
         ERR_TECH_INCOMPATIBLEECC},
        {"unknown label", good, {Param("Scan", PARAM_SINGLE, Bits(1))}, ERR_GEN_INVALIDPARAMETERS},
        {"label in another case",
         good,
         {Param("e", PARAM_SINGLE, Bits(1))},
         ERR_GEN_INVALIDPARAMETERS},
        {"empty label", good, {Param("", PARAM_INT32, 1)}, ERR_GEN_INVALIDPARAMETERS},
        {"element within the array", good, {Param("E", PARAM_SINGLE, Bits(1), 1)}, ERR_NOERROR},
        {"element beyond the array",
         good,
         {Param("E", PARAM_SINGLE, Bits(1), 2)},
         ERR_GEN_INVALIDPARAMETERS},
        {"element beyond the table",
         good,
         {Param("N", PARAM_INT32, 1, 1)},
         ERR_GEN_INVALIDPARAMETERS},
    };
    for (const Case &c : cases) {
        // The block count is read before each call, under the lock, so the check after it counts
        // only what that call sent.
        size_t blocksBefore;
        {
            std::lock_guard<std::mutex> g(inst.channel->m);
            blocksBefore = inst.channel->blocks.size();
        }
        const TEccParams params{static_cast<int32_t>(c.params.size()),
                                const_cast<TEccParam *>(c.params.data())};
        // First and last flags are both 1, so each load is a sequence of its own.
        EXPECT_EQ(OV_LoadTechnique(id, 0, c.file.c_str(), params, 1, 1, 0), c.result) << c.what;
        std::lock_guard<std::mutex> g(inst.channel->m);
        // A refused load sends no block; a successful one sends exactly one.
        EXPECT_EQ(inst.channel->blocks.size(), blocksBefore + (c.result == 0 ? 1 : 0)) << c.what;
    }
    // Two values for one label: the later wins; a single goes out as IEEE
    // bits on an IEEE channel.
    const TEccParam twice[] = {Param("E", PARAM_SINGLE, Bits(1.5f)),
                               Param("E", PARAM_SINGLE, Bits(-0.25f))};
    // With two values for the same label, the block carries the value that comes later in the
    // list.
    ASSERT_EQ(OV_LoadTechnique(id, 0, good.c_str(), TEccParams{2, const_cast<TEccParam *>(twice)},
                               1, 1, 0),
              ERR_NOERROR);
    std::lock_guard<std::mutex> g(inst.channel->m);
    // On an IEEE channel the word is the float's own bits, with no conversion.
    EXPECT_EQ(inst.channel->blocks.back().values[3], Bits(-0.25f));
}

// A label that fills all 64 bytes of ParamStr, with no NUL, must still match the file's label; the
// last flag of 1 turns on the display of the values.
TEST_F(Techniques, ALongLabelAndTheDebugDisplay) {
    TScriptedInstrument inst("orca3", "127.0.0.172", KOVA_FLOAT_TYPE_TI);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.172");
    const std::string label64(64, 'L');
    const std::string file =
        WriteTechnique(Path("long.ecc"), "5.20", Orca3Technique(100, {{label64, 1}}));
    TEccParam p{};
    // The label is copied by hand so that no NUL byte is written after it.
    std::memcpy(p.ParamStr, label64.data(), 64);  // no NUL byte
    p.ParamType = PARAM_INT32;
    p.ParamVal = 42;
    // Displayed (on standard error here), and loaded all the same.
    ASSERT_EQ(OV_LoadTechnique(id, 0, file.c_str(), TEccParams{1, &p}, 1, 1, 1), ERR_NOERROR);
    std::lock_guard<std::mutex> g(inst.channel->m);
    // 42 in the first table word shows that the label matched all 64 characters.
    EXPECT_EQ(inst.channel->blocks.back().values[3], 42u);
}

// Sends updates to an orca4 technique and checks the words of the update request, the limit on
// their number, and that refused updates send nothing.
TEST_F(Techniques, UpdatesSendPositionsAndWords) {
    TScriptedInstrument inst("orca4", "127.0.0.173", KOVA_FLOAT_TYPE_IEEE);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.173");
    // ORCA4 layout: id, dev, revision, count, table.
    std::vector<TRec> recs = {{"id", 101}, {"dev", 12}, {"", 1}, {"", 14}};
    // Fourteen table records: P0, P2 … P12, each followed by one unlabelled element, so a label Pk
    // sits at position k.
    for (int i = 0; i < 14; ++i) recs.push_back({i % 2 == 0 ? "P" + std::to_string(i) : "", 0});
    const std::string file = WriteTechnique(Path("t4.ecc"), "5.40", recs);
    std::vector<TEccParam> ps;
    // Value i goes to label P(2·(i mod 7)), element i mod 2; i = 8 gives P2 element 0, position 2,
    // and i = 7 gives P0 element 1, position 1.
    for (int i = 0; i < 10; ++i)
        ps.push_back(
            Param(("P" + std::to_string(2 * (i % 7))).c_str(), PARAM_INT32, 100u + i, i % 2));
    ASSERT_EQ(OV_UpdateParameters(id, 0, 2, TEccParams{10, ps.data()}, file.c_str()), ERR_NOERROR);
    ps.push_back(Param("P0", PARAM_INT32, 1));
    // Eleven values are refused with ERR_INSTR_TOOMANYDATA; ten is the most these calls accept.
    EXPECT_EQ(OV_UpdateParameters(id, 0, 2, TEccParams{11, ps.data()}, file.c_str()),
              ERR_INSTR_TOOMANYDATA);
    const TEccParam unknown = Param("Q", PARAM_INT32, 1);
    EXPECT_EQ(OV_UpdateParameters(id, 0, 2, TEccParams{1, const_cast<TEccParam *>(&unknown)},
                                  file.c_str()),
              ERR_GEN_INVALIDPARAMETERS);
    // The file is read before the labels are checked, so a missing file gives
    // ERR_GEN_FUNCTIONFAILED whatever the parameters are.
    EXPECT_EQ(OV_UpdateParameters(id, 0, 2, TEccParams{1, const_cast<TEccParam *>(&unknown)},
                                  Path("nothere.ecc").c_str()),
              ERR_GEN_FUNCTIONFAILED);

    std::lock_guard<std::mutex> g(inst.channel->m);
    ASSERT_EQ(inst.channel->updates.size(), 1u) << "refused updates send nothing";
    const auto &u = inst.channel->updates[0];
    // 24 words: command, technique index 2, count 10, ten pairs of position and value, and a final
    // 0.
    ASSERT_EQ(u.size(), 24u);
    EXPECT_EQ(u[1], 2u);
    EXPECT_EQ(u[2], 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        // Position is the label's table position plus the element index.
        EXPECT_EQ(u[3 + 2 * i], 2 * (i % 7) + i % 2) << i;  // position + element index
        EXPECT_EQ(u[4 + 2 * i], 100 + i) << i;
    }
    EXPECT_EQ(u[23], 0u);
}

// ---------------------------------------------------------------------------
// Data answers
// ---------------------------------------------------------------------------

namespace {

// Encodes a float in the channel's format, the way the instrument would send it.
uint32_t W(float f, uint32_t fmt) { return ConvertIEEEtoUInt32(f, fmt); }

// A data answer of the ORCA4 layout: header of h words, values of c words,
// then `points` words.
std::vector<uint32_t> Orca4Answer(uint32_t fmt, uint32_t h, uint32_t c, uint32_t points,
                                  uint32_t rows, uint32_t cols) {
    // Builds an orca4 data answer: an h-word header, a values block of c words that starts with
    // its own length, then the point words.
    std::vector<uint32_t> a(h + c + points, 0);
    a[0] = h;
    a[1] = rows;
    a[2] = cols;
    // Reported as a byte count: 250 words give MemFilled 1000.
    a[3] = 250;  // memory filled, words
    a[4] = KOVA_TECHID_CV;
    a[5] = 2;
    a[6] = 1;
    a[7] = W(1e-5f, fmt);
    // The two words form 1·2^32 + 0 = 4294967296, and StartTime is read as a thousandth of that,
    // 4294967.296.
    a[8] = 1;  // start time: high 1, low 0
    a[9] = 0;
    a[10] = KOVA_STATE_RUN;
    a[11] = W(12.5f, fmt);
    a[12] = 3;
    a[13] = 4;
    a[h] = c;
    a[h + 1] = W(0.25f, fmt);
    a[h + 2] = W(-1e-4f, fmt);
    a[h + 3] = W(-0.5f, fmt);
    a[h + 4] = KOVA_IRANGE_1mA;
    // EweRange is (±half-range + offset) / gain: (−5 + 0.5) / 10 = −0.45 and (5 + 0.5) / 10 =
    // 0.55.
    a[h + 5] = KOVA_ERANGE_5;  // Ewe: 5 V half-range, offset 0.5, gain 10
    a[h + 6] = W(0.5f, fmt);
    a[h + 7] = KOVA_GAIN_10;
    // An automatic Ece range gives bounds of 0 and 0 whatever the offset.
    a[h + 8] = KOVA_ERANGE_AUTO;
    a[h + 9] = W(0.1f, fmt);
    a[h + 10] = 0;
    a[h + 11] = 6;
    a[h + 12] = W(1000.0f, fmt);
    a[h + 13] = W(2.0f, fmt);
    a[h + 14] = 9;
    a[h + 15] = KOVA_OPT_4A10V_ERR;
    a[h + 16] = 1;
    // Point words 1000, 1001 … are non-zero, so the tests can tell copied points from the zeros
    // written after them.
    for (uint32_t i = 0; i < points; ++i) a[h + c + i] = 1000 + i;
    return a;
}

}  // namespace

// With h = 14 and c = 17 the 20 points start at word 31; the test checks each header and values
// field and that the points are the only words copied.
TEST_F(Techniques, DataAnswerOfTheOrca4Layout) {
    TScriptedInstrument inst("orca4", "127.0.0.174", KOVA_FLOAT_TYPE_IEEE);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.174");  // describes the channel: IEEE
    {
        std::lock_guard<std::mutex> g(inst.channel->m);
        inst.channel->dataAnswer = Orca4Answer(KOVA_FLOAT_TYPE_IEEE, 14, 17, 20, 4, 5);
    }
    // The buffer is filled with 0xDEAD, so a 0 at index 20 shows that the call cleared the rest of
    // the buffer.
    std::vector<uint32_t> buf(1000, 0xDEAD);
    TDataInfos infos;
    TCurrentValues v;
    ASSERT_EQ(OV_GetData(id, 0, buf.data(), &infos, &v), ERR_NOERROR);
    EXPECT_EQ(infos.NbRaws, 4);
    EXPECT_EQ(infos.NbCols, 5);
    EXPECT_EQ(infos.TechniqueID, KOVA_TECHID_CV);
    EXPECT_EQ(infos.TechniqueIndex, 2);
    EXPECT_EQ(infos.ProcessIndex, 1);
    EXPECT_DOUBLE_EQ(infos.StartTime, 4294967.296);
    EXPECT_EQ(infos.loop, 3);
    EXPECT_EQ(infos.IRQskipped, 4);
    EXPECT_EQ(infos.MuxPad, 9);
    EXPECT_EQ(v.State, KOVA_STATE_RUN);
    EXPECT_EQ(v.MemFilled, 1000);
    EXPECT_FLOAT_EQ(v.TimeBase, 1e-5f);
    EXPECT_FLOAT_EQ(v.ElapsedTime, 12.5f);
    EXPECT_FLOAT_EQ(v.Ewe, 0.25f);
    EXPECT_FLOAT_EQ(v.I, -1e-4f);
    EXPECT_FLOAT_EQ(v.Ece, -0.5f);
    EXPECT_EQ(v.IRange, KOVA_IRANGE_1mA);
    EXPECT_FLOAT_EQ(v.EweRangeMin, -0.45f);
    EXPECT_FLOAT_EQ(v.EweRangeMax, 0.55f);
    EXPECT_EQ(v.EceRangeMin, 0.0f);
    EXPECT_EQ(v.EceRangeMax, 0.0f);
    EXPECT_EQ(v.Eoverflow, 1);
    EXPECT_EQ(v.Ioverflow, 0);
    EXPECT_EQ(v.Saturation, 0);
    EXPECT_FLOAT_EQ(v.Freq, 1000.0f);
    EXPECT_FLOAT_EQ(v.Rcomp, 2.0f);
    EXPECT_EQ(v.OptErr, KOVA_OPT_4A10V_ERR);
    EXPECT_EQ(v.OptPos, 1);
    // 20 point words from word 31; the rest of the host's buffer is cleared.
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(buf[i], 1000 + i) << i;
    // The word after the last point is cleared, not left as it was.
    EXPECT_EQ(buf[20], 0u);

    // Current values only: 0 points asked for, none returned.
    std::memset(&v, 0, sizeof v);
    ASSERT_EQ(OV_GetCurrentValues(id, 0, &v), ERR_NOERROR);
    EXPECT_FLOAT_EQ(v.Ewe, 0.25f);
    std::lock_guard<std::mutex> g(inst.channel->m);
    ASSERT_EQ(inst.channel->polls.size(), 2u);
    // OV_GetData's poll asks for 100 points and OV_GetCurrentValues' poll asks for 0; both get the
    // same answer.
    EXPECT_EQ(inst.channel->polls[0][1], 100u) << "an Ethernet poll asks for 100 points";
    EXPECT_EQ(inst.channel->polls[1][1], 0u);
}

// Orca3 answers with a fixed 30-word header, including a short one, one with no rows and the
// longest one, all decoded without error.
TEST_F(Techniques, DataAnswersOfEveryShape) {
    TScriptedInstrument inst("orca3", "127.0.0.175", KOVA_FLOAT_TYPE_TI);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.175");
    const uint32_t ti = KOVA_FLOAT_TYPE_TI;
    // The fixed layout: 30 header words, then the points.
    std::vector<uint32_t> fixed(30 + 12, 0);
    // Rows 3 and columns 4 give 12 points; word 2 is the memory filled in words, 12 words being 48
    // bytes.
    fixed[0] = 3;
    fixed[1] = 4;
    fixed[2] = 12;
    fixed[3] = KOVA_TECHID_CA;
    fixed[4] = 2;
    fixed[5] = W(2e-5f, ti);
    fixed[6] = W(1.0f, ti);
    fixed[7] = W(3e-3f, ti);
    fixed[8] = W(-1.0f, ti);
    fixed[9] = KOVA_IRANGE_10mA;
    fixed[10] = 33;
    fixed[11] = KOVA_ERANGE_2_5;
    fixed[12] = W(0.0f, ti);
    fixed[13] = 1;
    fixed[14] = KOVA_STATE_STOP;
    fixed[15] = 7;
    fixed[16] = KOVA_ERANGE_10;
    fixed[17] = W(1.0f, ti);
    fixed[18] = 2;
    fixed[19] = 0;
    // Start time in the same two-word form: 0·2^32 + 1500 scaled by a thousandth gives 1.5.
    fixed[20] = 1500;
    fixed[21] = W(3.0f, ti);
    fixed[22] = W(0.0f, ti);
    fixed[23] = W(0.0f, ti);
    fixed[24] = 5;
    fixed[25] = 6;
    // Points start at word 30, right after the fixed header.
    for (uint32_t i = 0; i < 12; ++i) fixed[30 + i] = 77 + i;

    struct Case {
        const char *what;
        std::vector<uint32_t> answer;
        int32_t result;
        size_t points;
    };
    // An answer too short for its header fields still succeeds, with no points copied.
    std::vector<uint32_t> shortOne(fixed.begin(), fixed.begin() + 9);  // up to Ece
    std::vector<uint32_t> noRows = fixed;
    noRows[0] = 0;
    // 1022 words with rows and columns of 1 still hand back 1022 − 30 = 992 points, so the number
    // of points follows the answer's length, not rows times columns.
    std::vector<uint32_t> huge(1022, 5);
    huge[0] = 1;
    huge[1] = 1;
    const Case cases[] = {
        {"fixed layout", fixed, ERR_NOERROR, 12},
        {"no rows", noRows, ERR_NOERROR, 0},
        {"shorter than its fields", shortOne, ERR_NOERROR, 0},
        {"the longest answer", huge, ERR_NOERROR, 992},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(inst.channel->m);
            inst.channel->dataAnswer = c.answer;
        }
        std::vector<uint32_t> buf(1000, 0xDEAD);
        TDataInfos infos;
        TCurrentValues v;
        ASSERT_EQ(OV_GetData(id, 0, buf.data(), &infos, &v), c.result) << c.what;
        // Counts words up to the first 0; it relies on point words being non-zero and on the call
        // clearing the rest of the buffer.
        size_t n = 0;
        while (n < buf.size() && buf[n] != 0) ++n;
        EXPECT_EQ(n, c.points) << c.what;
    }
    {
        std::lock_guard<std::mutex> g(inst.channel->m);
        inst.channel->dataAnswer = fixed;
    }
    std::vector<uint32_t> buf(1000);
    TDataInfos infos;
    TCurrentValues v;
    ASSERT_EQ(OV_GetData(id, 0, buf.data(), &infos, &v), ERR_NOERROR);
    EXPECT_EQ(infos.NbRaws, 3);
    EXPECT_EQ(infos.NbCols, 4);
    EXPECT_EQ(infos.TechniqueID, KOVA_TECHID_CA);
    EXPECT_EQ(infos.ProcessIndex, 2);
    EXPECT_EQ(infos.TechniqueIndex, 1);
    EXPECT_EQ(infos.IRQskipped, 7);
    EXPECT_EQ(infos.loop, 2);
    // 1500 in the low word gives 1.5.
    EXPECT_DOUBLE_EQ(infos.StartTime, 1.5);
    EXPECT_EQ(v.MemFilled, 48);
    EXPECT_FLOAT_EQ(v.TimeBase, 2e-5f);
    EXPECT_FLOAT_EQ(v.Ewe, 1.0f);
    EXPECT_FLOAT_EQ(v.I, 3e-3f);
    EXPECT_EQ(v.State, KOVA_STATE_STOP);
    EXPECT_EQ(v.Ioverflow, 1);
    EXPECT_EQ(v.Saturation, 1);
    EXPECT_EQ(v.Eoverflow, 0);
    // Ewe range ±2.5 with offset 0; Ece range 10 with offset 1 gives −9 and 11.
    EXPECT_FLOAT_EQ(v.EweRangeMin, -2.5f);
    EXPECT_FLOAT_EQ(v.EceRangeMin, -9.0f);
    EXPECT_FLOAT_EQ(v.EceRangeMax, 11.0f);
    EXPECT_FLOAT_EQ(v.ElapsedTime, 3.0f);
    EXPECT_EQ(v.OptErr, 5);
    EXPECT_EQ(v.OptPos, 6);
    EXPECT_EQ(infos.MuxPad, 0);
}

// Orca4 answers that cannot be decoded must be refused with no words copied; the Bk form decodes
// its own values block after the same header.
TEST_F(Techniques, UndecodableAnswersAndTheBkForm) {
    TScriptedInstrument inst("orca4", "127.0.0.176", KOVA_FLOAT_TYPE_IEEE);
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.176");
    const uint32_t ieee = KOVA_FLOAT_TYPE_IEEE;
    std::vector<uint32_t> bad = Orca4Answer(ieee, 14, 17, 10, 2, 5);
    // A header length of 0 cannot be decoded.
    bad[0] = 0;  // no header length
    std::vector<uint32_t> bad2 = Orca4Answer(ieee, 14, 17, 10, 2, 5);
    // A values length that runs past the end of the answer cannot be decoded either.
    bad2[14] = 5000;  // a values block longer than any answer
    for (const auto &answer : {bad, bad2}) {
        {
            std::lock_guard<std::mutex> g(inst.channel->m);
            inst.channel->dataAnswer = answer;
        }
        std::vector<uint32_t> buf(1000, 0xDEAD);
        TDataInfos infos;
        TCurrentValues v;
        EXPECT_EQ(OV_GetData(id, 0, buf.data(), &infos, &v), ERR_TECH_DATACORRUPTED);
        // The buffer was filled with 0xDEAD, so a 0 shows it was cleared even though the answer
        // was refused.
        EXPECT_EQ(buf[0], 0u) << "no words handed back";
    }
    // The Bk form: its own values block after the same header.
    std::vector<uint32_t> bk(14 + 18 + 6, 0);
    // Header of 14 words, 2 rows of 3 columns, 6 words of memory filled, which the test expects as
    // 24 bytes.
    bk[0] = 14;
    bk[1] = 2;
    bk[2] = 3;
    bk[3] = 6;
    bk[7] = W(1e-5f, ieee);
    bk[10] = KOVA_STATE_RUN;
    // The Bk values block is 18 words, so the 6 points start at word 14 + 18 = 32.
    bk[14] = 18;
    bk[15] = W(1.5f, ieee);   // PHout
    bk[18] = 4;               // ledbCode
    bk[23] = 2;               // flags: PmSat
    bk[31] = W(-3.0f, ieee);  // AUXIN
    for (uint32_t i = 0; i < 6; ++i) bk[32 + i] = 500 + i;
    {
        std::lock_guard<std::mutex> g(inst.channel->m);
        inst.channel->dataAnswer = bk;
    }
    std::vector<uint32_t> buf(1000);
    TDataInfos infos;
    TCurrentValuesBk v;
    ASSERT_EQ(OV_GetDataBk(id, 0, buf.data(), &infos, &v), ERR_NOERROR);
    EXPECT_EQ(infos.NbRaws, 2);
    EXPECT_EQ(v.MemFilled, 24);
    EXPECT_EQ(v.State, KOVA_STATE_RUN);
    EXPECT_FLOAT_EQ(v.PHout, 1.5f);
    EXPECT_EQ(v.ledbCode, 4);
    EXPECT_EQ(v.PmSat, 1);
    EXPECT_EQ(v.PhSat, 0);
    // The single PmSat flag is enough to raise Saturation too.
    EXPECT_EQ(v.Saturation, 1);
    EXPECT_FLOAT_EQ(v.AUXIN, -3.0f);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(buf[i], 500 + i);
    // The current values in the Bk form come from the same answer and must decode as well.
    ASSERT_EQ(OV_GetCurrentValuesBk(id, 0, &v), ERR_NOERROR);
}
