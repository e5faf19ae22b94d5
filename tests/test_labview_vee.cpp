// LabVIEW and VEE variants: conversion of the host's native forms into the
// plain records, refused forms, and the plain export behind them.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "LabviewVee.h"
#include "UConnManager.h"
#include "fake_session.h"
#include "test_support.h"

using namespace ferrox;
using ferrox::testing::TCallLog;
using ferrox::testing::TFakeSession;

namespace {

// Builds LabVIEW string and parameter handles in the layout of this width.
class TLabviewParams {
public:
    struct Element {
        std::string label;
        int32_t type, value, index;
    };
    // Each label becomes its own block: a 4-byte length followed by the bytes, with no terminator.
    // The element array is a 4-byte count padded to pointer width, then one slot per element
    // holding a string handle and three int32 fields. A slot is 24 bytes on 64-bit (8 + 12,
    // padded) and 16 on 32-bit. For example, three elements on 64-bit take 8 + 3 × 24 = 80 bytes.
    explicit TLabviewParams(const std::vector<Element> &elems) {
        for (const Element &e : elems) {
            std::vector<uint8_t> block(4 + e.label.size());
            const int32_t n = static_cast<int32_t>(e.label.size());
            std::memcpy(block.data(), &n, 4);
            std::memcpy(block.data() + 4, e.label.data(), e.label.size());
            strings_.push_back(std::move(block));
        }
        // The pointers are collected only after all blocks exist. Moving the inner vectors during
        // growth keeps their data, so each pointer stays on its block.
        for (auto &s : strings_)
            stringPtrs_.push_back(reinterpret_cast<TArrayOfChar_LV *>(s.data()));
        const size_t head = sizeof(void *) == 8 ? 8 : 4;
        const size_t elemSize = sizeof(void *) == 8 ? 24 : 16;
        // At least one zeroed slot is allocated, so an empty list still gets a real buffer whose
        // count is 0.
        array_.assign(head + elemSize * std::max<size_t>(elems.size(), 1), 0);
        const int32_t count = static_cast<int32_t>(elems.size());
        std::memcpy(array_.data(), &count, 4);
        for (size_t k = 0; k < elems.size(); ++k) {
            uint8_t *at = array_.data() + head + elemSize * k;
            // The handle is the address of an entry in stringPtrs_. It is taken after that vector
            // has stopped growing, so no reallocation can leave it dangling.
            PArrayOfChar_LV *handle = &stringPtrs_[k];
            std::memcpy(at, &handle, sizeof(handle));
            std::memcpy(at + sizeof(void *), &elems[k].type, 4);
            std::memcpy(at + sizeof(void *) + 4, &elems[k].value, 4);
            std::memcpy(at + sizeof(void *) + 8, &elems[k].index, 4);
        }
        arrayPtr_ = reinterpret_cast<TEccParams_LV *>(array_.data());
    }
    // Handles are pointers to pointers: this returns the address of arrayPtr_, which is valid only
    // while this object lives.
    PPEccParams_LV Handle() { return &arrayPtr_; }
    // Only the header is rewritten, so a test can announce a count that disagrees with the slots
    // actually built.
    void SetCount(int32_t n) { std::memcpy(array_.data(), &n, 4); }

private:
    std::vector<std::vector<uint8_t>> strings_;
    std::vector<PArrayOfChar_LV> stringPtrs_;
    std::vector<uint8_t> array_;
    TEccParams_LV *arrayPtr_ = nullptr;
};

// A channel layer that keeps the records it was given.
class TRecordingKernel : public ferrox::testing::TFakeKernel {
public:
    using TFakeKernel::TFakeKernel;
    // Holds the records from the last LoadProtocol or UpdateParams call; each call replaces it.
    std::vector<TEccParam> got;
    int32_t LoadProtocol(int ch, const std::string &f, const std::vector<TEccParam> &p, bool a,
                         bool b, bool c) override {
        got = p;
        return TFakeKernel::LoadProtocol(ch, f, p, a, b, c);
    }
    int32_t UpdateParams(int ch, int32_t t, const std::vector<TEccParam> &p,
                         const std::string &f) override {
        got = p;
        return TFakeKernel::UpdateParams(ch, t, p, f);
    }
};

class TRecordingSession : public TFakeSession {
public:
    // The recording kernel writes to the same log as the session, so both kinds of call appear in
    // one sequence.
    TRecordingSession(int32_t t, TCallLog &log) : TFakeSession(t, log), rec(log) {}
    TRecordingKernel rec;
    // Returning the recording kernel routes every channel call made through this session into rec.
    TKernelCom *Kernel() override { return &rec; }
};

class Variants : public ::testing::Test {
protected:
    void SetUp() override {
        // session_ keeps a non-owning pointer to the most recently built session; ownership goes
        // to whoever called the factory.
        SetSessionFactoryForTesting([this](TSessionKind, int32_t t) {
            auto s = std::make_unique<TRecordingSession>(t, log_);
            session_ = s.get();
            return s;
        });
        int32_t id = 0;
        TDeviceInfos infos;
        ASSERT_EQ(OV_Connect("127.0.0.20", 1, &id, &infos), ERR_NOERROR);
        id_ = id;
        // Clears the calls made while connecting, so each test sees only its own.
        log_.Take();
    }
    void TearDown() override {
        // Connections are closed while the testing factory is still installed; only then is the
        // factory removed.
        ConnManager().CloseAll();
        SetSessionFactoryForTesting(nullptr);
    }
    ferrox::testing::ScopedLockDir lockDir_;
    TCallLog log_;
    TRecordingSession *session_ = nullptr;
    int32_t id_ = 0;
};

TEST_F(Variants, LabviewElementsBecomeTheRecordsTheBuildersMake) {
    const float half = 0.5f;
    int32_t halfBits;
    // The value slot carries raw 32-bit content, so a single-precision value is passed as its IEEE
    // bit pattern.
    std::memcpy(&halfBits, &half, 4);
    TLabviewParams lv({{"Vertex_potential", PARAM_INT32, -7, 0},
                       {"Record_every_dE", PARAM_BOOLEAN, 1, 2},
                       {"Scan_rate", PARAM_SINGLE, halfBits, 1}});
    ASSERT_EQ(OV_LoadTechnique_LV(id_, 3, "cv.ecc", lv.Handle(), 1, 1, 0), ERR_NOERROR);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"LoadProtocol 4 'cv.ecc' 3 110"});
    TEccParam expected[3];
    OV_DefineIntParameter("Vertex_potential", -7, 0, &expected[0]);
    OV_DefineBoolParameter("Record_every_dE", 1, 2, &expected[1]);
    OV_DefineSglParameter("Scan_rate", 0.5f, 1, &expected[2]);
    ASSERT_EQ(session_->rec.got.size(), 3u);
    // Whole records are compared byte for byte, so the conversion must fill every byte, including
    // unused label space, exactly as the Define builders do.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(std::memcmp(&session_->rec.got[k], &expected[k], sizeof(TEccParam)), 0) << k;

    // The same handle serves the update, and a null file name is logged as ''.
    ASSERT_EQ(OV_UpdateParameters_LV(id_, 0, 2, lv.Handle(), nullptr), ERR_NOERROR);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"UpdateParams 1 2 3 ''"});
}

// The cases show the rules: labels of 1 to 64 characters, type codes between 0 and 2, and a
// positive count. One bad element refuses the whole list.
TEST_F(Variants, LabviewFormsThatAreRefusedSendNothing) {
    struct Case {
        const char *what;
        std::vector<TLabviewParams::Element> elems;
        int32_t count;  // -1: the real count
        int32_t result;
    } cases[] = {
        {"no elements", {}, 0, ERR_GEN_INVALIDPARAMETERS},
        {"negative count", {{"a", 0, 0, 0}}, -3, ERR_GEN_INVALIDPARAMETERS},
        {"65-character label", {{std::string(65, 'L'), 0, 0, 0}}, -1, ERR_GEN_INVALIDPARAMETERS},
        {"empty label", {{"", 0, 0, 0}}, -1, ERR_GEN_INVALIDPARAMETERS},
        {"type 3", {{"a", 3, 0, 0}}, -1, ERR_GEN_INVALIDPARAMETERS},
        {"type -1", {{"a", 0, 0, 0}, {"b", -1, 0, 0}}, -1, ERR_GEN_INVALIDPARAMETERS},
        {"64-character label", {{std::string(64, 'L'), 2, 0, 0}}, -1, ERR_NOERROR},
    };
    // Every case builds a fresh handle. A refused case must leave the log empty, and the accepted
    // one must produce exactly one call.
    for (Case &c : cases) {
        TLabviewParams lv(c.elems);
        if (c.count != -1) lv.SetCount(c.count);
        EXPECT_EQ(OV_LoadTechnique_LV(id_, 0, "x.ecc", lv.Handle(), 1, 1, 0), c.result) << c.what;
        EXPECT_EQ(log_.Take().size(), c.result == ERR_NOERROR ? 1u : 0u) << c.what;
    }
    // A null handle is refused, and so is a handle whose array pointer is null.
    EXPECT_EQ(OV_LoadTechnique_LV(id_, 0, "x.ecc", nullptr, 1, 1, 0), ERR_GEN_INVALIDPARAMETERS);
    TEccParams_LV *none = nullptr;
    EXPECT_EQ(OV_UpdateParameters_LV(id_, 0, 0, &none, ""), ERR_GEN_INVALIDPARAMETERS);
    // Refused before the connection is looked up.
    TLabviewParams empty({});
    // Id 999 is unknown, yet the answer is ERR_GEN_INVALIDPARAMETERS rather than
    // ERR_GEN_NOTCONNECTED, which shows the empty list is checked first.
    EXPECT_EQ(OV_LoadTechnique_LV(999, 0, "x.ecc", empty.Handle(), 1, 1, 0),
              ERR_GEN_INVALIDPARAMETERS);
}

// The returned pointers point into owned, so owned must outlive them and must not be resized.
std::vector<char *> Strings(std::vector<std::string> &owned) {
    std::vector<char *> p;
    for (auto &s : owned) p.push_back(s.data());
    return p;
}

// The first string is the count, and each following string is label;type;value;index. Leading
// whitespace is trimmed, values may be written in hex with $ or 0x, a quoted separator stays in
// the label, and empty fields are dropped, so "label;;0.5;0" has three fields and is refused.
TEST_F(Variants, VeeStringsAreSplitIntoFourFields) {
    struct Case {
        const char *what;
        std::vector<std::string> strings;
        int32_t result;
    } cases[] = {
        {"three values", {"3", "Ei;2;0.25;0", " \r\nNc;0;-12;1", "Flag;1;1;0"}, ERR_NOERROR},
        {"hexadecimal", {"2", "A;0;$FF;0", "B;0;0x10;0x2"}, ERR_NOERROR},
        {"quoted separator kept", {"1", "'a;b';0;1;0"}, ERR_NOERROR},
        {"count 0", {"0"}, ERR_GEN_INVALIDPARAMETERS},
        {"count not a number", {"two", "A;0;1;0"}, ERR_GEN_INVALIDPARAMETERS},
        {"three fields", {"1", "A;0;1"}, ERR_GEN_INVALIDPARAMETERS},
        {"empty field dropped", {"1", "label;;0.5;0"}, ERR_GEN_INVALIDPARAMETERS},
        {"five fields", {"1", "A;0;1;0;9"}, ERR_GEN_INVALIDPARAMETERS},
        {"value abc", {"1", "A;0;abc;0"}, ERR_GEN_INVALIDPARAMETERS},
        {"label of 65", {"1", std::string(65, 'L') + ";0;1;0"}, ERR_GEN_INVALIDPARAMETERS},
        {"index not a number", {"1", "A;0;1;x"}, ERR_GEN_INVALIDPARAMETERS},
        {"out of int32", {"1", "A;0;2147483648;0"}, ERR_GEN_INVALIDPARAMETERS},
    };
    for (Case &c : cases) {
        std::vector<char *> p = Strings(c.strings);
        EXPECT_EQ(OV_LoadTechnique_VEE(id_, 1, "x.ecc", p.data(), 0, 1, 0), c.result) << c.what;
        EXPECT_EQ(log_.Take().size(), c.result == ERR_NOERROR ? 1u : 0u) << c.what;
    }
    std::vector<std::string> three = {"3", "Ei;2;0.25;0", " \r\nNc;0;-12;1", "Flag;1;1;0"};
    std::vector<char *> p = Strings(three);
    ASSERT_EQ(OV_UpdateParameters_VEE(id_, 1, 0, p.data(), "x.ecc"), ERR_NOERROR);
    const std::vector<TEccParam> &got = session_->rec.got;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_STREQ(got[0].ParamStr, "Ei");
    EXPECT_EQ(got[0].ParamType, PARAM_SINGLE);
    // Type 2 gives a single: 0.25f has the bit pattern 0x3E800000.
    EXPECT_EQ(got[0].ParamVal, 0x3E800000u);
    EXPECT_STREQ(got[1].ParamStr, "Nc");
    // Type 0 stores the integer's two's-complement bits, so -12 becomes 0xFFFFFFF4.
    EXPECT_EQ(got[1].ParamVal, static_cast<uint32_t>(-12));
    EXPECT_EQ(got[1].ParamIndex, 1);
    EXPECT_EQ(got[2].ParamType, PARAM_BOOLEAN);
    // A null string array is refused.
    EXPECT_EQ(OV_UpdateParameters_VEE(id_, 1, 0, nullptr, "x.ecc"), ERR_GEN_INVALIDPARAMETERS);
}

TEST_F(Variants, VeeCountFarBeyondTheStringsGivenTakesNoMemoryForThem) {
    // Twenty million values announced, one given (the array ends with a null
    // pointer): refused at the missing string, without a list of twenty
    // million records made first.
    std::vector<std::string> s = {"20000000", "A;0;1;0"};
    std::vector<char *> p = Strings(s);
    // The null pointer marks the end of the array and is where reading stops.
    p.push_back(nullptr);
    TEccParams params{};
    std::vector<TEccParam> list;
    // Called directly, the parser answers ERR_GEN_FUNCTIONFAILED; the public entry point reports
    // the same refusal as ERR_GEN_INVALIDPARAMETERS.
    EXPECT_EQ(ferrox::GetParamsFromPPChar(params, list, p.data()), ERR_GEN_FUNCTIONFAILED);
    // A small capacity shows the list was not reserved from the announced count.
    EXPECT_LT(list.capacity(), 1000u);
    EXPECT_EQ(OV_LoadTechnique_VEE(id_, 1, "x.ecc", p.data(), 0, 1, 0), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_TRUE(log_.Take().empty());
}

TEST_F(Variants, VeeOnlyReadsTheFirst255BytesOfAString) {
    // The fourth field starts after byte 255 and is not seen.
    std::vector<std::string> s = {"1", "A;0;1;" + std::string(249, ' ') + "7"};
    ASSERT_GT(s[1].size(), 255u);
    std::vector<char *> p = Strings(s);
    EXPECT_EQ(OV_LoadTechnique_VEE(id_, 1, "x.ecc", p.data(), 0, 1, 0), ERR_GEN_INVALIDPARAMETERS);
}

// LC_NUMERIC is switched to the first installed locale that writes decimals with a comma. The test
// is skipped when none is installed.
TEST_F(Variants, VeeDecimalsFollowTheProcessLocale) {
    const char *comma = nullptr;
    for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"})
        if (setlocale(LC_NUMERIC, name) != nullptr) {
            comma = name;
            break;
        }
    if (comma == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::vector<std::string> withComma = {"1", "E;2;0,25;0"};
    std::vector<std::string> withPoint = {"1", "E;2;0.25;0"};
    std::vector<char *> a = Strings(withComma), b = Strings(withPoint);
    EXPECT_EQ(OV_LoadTechnique_VEE(id_, 0, "x.ecc", a.data(), 0, 1, 0), ERR_NOERROR);
    EXPECT_EQ(session_->rec.got.at(0).ParamVal, 0x3E800000u);
    // Under such a locale a decimal point no longer parses, so the same value written with a point
    // is refused.
    EXPECT_EQ(OV_LoadTechnique_VEE(id_, 0, "x.ecc", b.data(), 0, 1, 0), ERR_GEN_INVALIDPARAMETERS);
    // Restores the "C" numeric locale so later tests parse decimals with a point again.
    setlocale(LC_NUMERIC, "C");
}

TEST_F(Variants, DataVariantsWriteTheirOwnLayouts) {
    TDataBuffer buf;
    TDataInfos_LV lv;
    // Filling with 0x77 shows afterwards which bytes the conversion actually wrote.
    std::memset(&lv, 0x77, sizeof(lv));
    double infos[8], values[19];
    for (double &d : infos) d = -1;
    // The fake channel layer answers GetData with a code: every field stays put.
    session_->rec.result = ERR_TECH_DATACORRUPTED;
    EXPECT_EQ(OV_GetData_VEE(id_, 0, buf, infos, values), ERR_TECH_DATACORRUPTED);
    EXPECT_EQ(infos[0], -1);
    // Here the LabVIEW variant answers ERR_GEN_FUNCTIONFAILED rather than the kernel's code.
    EXPECT_EQ(OV_GetData_LV(id_, 0, buf, &lv, nullptr), ERR_GEN_FUNCTIONFAILED);
    // An unknown id is reported as not connected, and the output arrays are left untouched.
    EXPECT_EQ(OV_GetData_VEE(999, 0, buf, infos, values), ERR_GEN_NOTCONNECTED);
    EXPECT_EQ(infos[7], -1);
    // Null output arrays are refused in both variants.
    EXPECT_EQ(OV_GetData_VEE(id_, 0, buf, nullptr, values), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_GetData_LV(id_, 0, buf, nullptr, nullptr), ERR_GEN_INVALIDPARAMETERS);

    session_->rec.result = ERR_NOERROR;
    TCurrentValues cv;
    ASSERT_EQ(OV_GetData_LV(id_, 0, buf, &lv, &cv), ERR_NOERROR);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&lv);
    // On 64-bit a 4-byte filler at offset 28 puts the double StartTime at 32, and the conversion
    // must clear that filler despite the 0x77 fill. On 32-bit StartTime follows directly at 28.
    if (sizeof(void *) == 8) {
        int32_t filler;
        std::memcpy(&filler, raw + 28, 4);
        EXPECT_EQ(filler, 0) << "the 64-bit filler is cleared";
        EXPECT_EQ(offsetof(TDataInfos_LV, StartTime), 32u);
    } else {
        EXPECT_EQ(offsetof(TDataInfos_LV, StartTime), 28u);
    }
    // With the kernel answering normally, the VEE variant succeeds as well.
    ASSERT_EQ(OV_GetData_VEE(id_, 0, buf, infos, values), ERR_NOERROR);
}

}  // namespace
