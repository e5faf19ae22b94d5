// Technique files: the decipherer, the checksum, the record syntax, the
// parameter index, the instrument and technique tests, the key setting, and
// the compiled technique set and its schema beside the library. Nothing here
// starts a process: these tests build for Windows as well (the tool run as a
// process is tested in test_technique_tool.cpp).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "Settings.h"
#include "UDeviceFamily.h"
#include "UTechniqueFile.h"
#include "scoped_env.h"
#include "technique_file_helpers.h"
#include "temp_dir.h"

namespace {

using namespace ferrox;
using ferrox::test::ScopedEnv;
using ferrox::testing::ReadBytes;
using ferrox::testing::Records;
using ferrox::testing::SmallOrca3;
using ferrox::testing::WriteBytes;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The compiled technique set and its schema: beside the library.
const std::string kTechniqueDir = FERROX_TECHNIQUE_DIR;

// ---------------------------------------------------------------- helpers

using TempDir = ferrox::testing::TTempDir;

// Checksum of lines straight from the format's definition, for ASCII text.
int32_t AsciiSum(const Lines &lines) {
    // Sums in 64 bits, then keeps only the low 32 bits read as signed, so a total past 2^31 wraps
    // the way the library's checksum does. Bytes above 127 count here as their own value, not as
    // ANSI code units, so this agrees with CheckSum only on ASCII text.
    int64_t s = 0;
    // The last line is the checksum line and is skipped, and so is each line's last character: for
    // {"ABC", "DE", "9"} the sum is 'A' + 'B' + 'D' = 65 + 66 + 68 = 199.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        for (size_t p = 0; p + 1 < lines[i].size(); ++p)
            s += static_cast<unsigned char>(lines[i][p]);
    // Going through uint32_t first keeps the low 32 bits before reinterpreting, so 2^32 - 5 comes
    // back as -5.
    return static_cast<int32_t>(static_cast<uint32_t>(s));
}

// ---------------------------------------------------------------- layer 1

TEST(TechniqueCipher, UnitsAreTheTextPlusKeyPlusPosition) {
    // Key "ab": 97 + 98 = 195. Unit 0 of "Hi" is 0x6948; + 195 + 0.
    // Unit 1 of 0xFFFF wraps: 0xFFFF + 195 + 1 = 0x00C3.
    const TEncryptionFile enc("ab");
    // The key value is the sum of the key's characters, and it is added to every 16-bit unit.
    EXPECT_EQ(TEncryptionFile::StrToKey("ab"), 195u);
    // Units are read low byte first: 'H' (0x48) then 'i' (0x69) make 0x6948, plus 0xC3 gives
    // 0x6A0B, written back as 0x0B 0x6A; the second unit keeps only the low 16 bits of 0x100C3.
    const std::vector<uint8_t> cipher = enc.EncryptBytes(std::string("Hi\xFF\xFF", 4));
    EXPECT_EQ(cipher, (std::vector<uint8_t>{0x0B, 0x6A, 0xC3, 0x00}));
    // A 3-byte file deciphers to 2 bytes: the odd byte is ignored.
    const uint8_t three[] = {0x0B, 0x6A, 0x41};
    // The first two bytes decipher to "Hi", and the trailing 0x41 never forms a unit.
    EXPECT_EQ(enc.DecryptBytes(three, 3), Lines{"Hi"});
    // With a length of 1 there is no whole unit, so there are no lines at all.
    EXPECT_EQ(enc.DecryptBytes(three, 1), Lines{});
    // A null buffer with zero length is accepted and gives an empty list rather than failing.
    EXPECT_EQ(enc.DecryptBytes(nullptr, 0), Lines{});
}

TEST(TechniqueCipher, KeyValueIsTheSumOfCodeUnits) {
    // The empty key sums to nothing, so every unit is shifted by its position alone.
    EXPECT_EQ(TEncryptionFile::StrToKey(""), 0u);
    // Printable ASCII characters count as their byte value: 97 + 49 = 146.
    EXPECT_EQ(TEncryptionFile::StrToKey("a1"), 97u + 49u);
    // An ANSI byte counts with its character's code unit (the euro sign).
    EXPECT_EQ(TEncryptionFile::StrToKey("\x80"), 0x20ACu);
    // This byte-by-byte sum matches StrToKey only while each byte of the default key counts as
    // itself, as ASCII bytes do.
    uint32_t sum = 0;
    for (const char *p = kDefaultTechniqueKey; *p; ++p) sum += static_cast<unsigned char>(*p);
    EXPECT_EQ(TEncryptionFile::StrToKey(kDefaultTechniqueKey), sum);
}

TEST(TechniqueCipher, RoundTripsAnyTextWithAnyKey) {
    // A fixed seed makes all 200 rounds repeat exactly, so a failing round number can be
    // reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        std::string key(1 + rng() % 20, ' ');
        // Keys use printable ASCII, 32 to 126, between 1 and 20 characters long, while the text
        // may hold any byte value, line breaks and NUL included.
        for (char &c : key) c = static_cast<char>(32 + rng() % 95);
        std::string plain(rng() % 300, ' ');
        for (char &c : plain) c = static_cast<char>(rng() % 256);
        const TEncryptionFile enc(key);
        const std::vector<uint8_t> cipher = enc.EncryptBytes(plain);
        // The cipher is the text rounded up to whole 16-bit units: 7 bytes of text give 8 bytes of
        // cipher.
        ASSERT_EQ(cipher.size(), plain.size() + plain.size() % 2);
        // Decryption returns lines rather than bytes, so the expected value is the same text split
        // by SplitPlainLines, with its line breaks and empty lines dropped.
        EXPECT_EQ(enc.DecryptBytes(cipher.data(), cipher.size()),
                  SplitPlainLines(plain.data(), plain.size()))
            << "round " << round;
    }
    // Another key gives other text.
    const std::vector<uint8_t> cipher = TEncryptionFile("keyone").EncryptBytes("Hello\r\n");
    // Only inequality is checked: the wrong key must not give the original line back.
    EXPECT_NE(TEncryptionFile("keytwo").DecryptBytes(cipher.data(), cipher.size()), Lines{"Hello"});
}

TEST(TechniqueCipher, RealFiles) {
    // Every file case runs in a fresh temporary directory that must have been created.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const TEncryptionFile enc("ab");
    // The same three bytes as above, read from disk, give the same single line "Hi".
    WriteBytes(dir.File("three.ecc"), std::string("\x0B\x6A\x41", 3));
    EXPECT_EQ(enc.DecryptToStrings(dir.File("three.ecc")), Lines{"Hi"});
    WriteBytes(dir.File("empty.ecc"), std::string());
    EXPECT_EQ(enc.DecryptToStrings(dir.File("empty.ecc")), Lines{});
    // Unlike DecryptBytes, the file reader throws when the path cannot be read as a file, whether
    // it is missing or a directory.
    EXPECT_THROW(enc.DecryptToStrings(dir.File("missing.ecc")), std::runtime_error);
    EXPECT_THROW(enc.DecryptToStrings(dir.path), std::runtime_error);  // a directory
}

// ---------------------------------------------------------------- layer 2

TEST(TechniquePlainText, LineBreaks) {
    // Each case pairs raw text with the lines it must split into.
    const struct {
        std::string text;
        Lines lines;
    } cases[] = {
        {"A\r\n\nB", {"A", "B"}},
        {"", {}},
        {"\r\n\r\n", {}},
        {"A", {"A"}},
        {"A\r\n", {"A"}},
        {"\nA\rB\n\rC", {"A", "B", "C"}},
        {std::string("A\0B\n", 4), {std::string("A\0B", 3)}},  // NUL is a character
        {"a\tb;\r\n x \r\n", {"a\tb;", " x "}},
    };
    // CR and LF each end a line on their own, in any order or mix, and empty lines are dropped, so
    // "\nA\rB\n\rC" gives three lines.
    for (const auto &c : cases)
        EXPECT_EQ(SplitPlainLines(c.text.data(), c.text.size()), c.lines) << c.text;
    // Joining ends every line with CRLF, the last line included.
    EXPECT_EQ(JoinPlainLines({"A", "B"}), "A\r\nB\r\n");
}

// ---------------------------------------------------------------- layer 3

TEST(TechniqueChecksum, LeavesOutTheLastCharacterOfEveryLineAndTheLastLine) {
    // Each case pairs a list of lines with the checksum CheckSum must give for it.
    const struct {
        Lines lines;
        int32_t sum;
    } cases[] = {
        {{}, 0},
        {{"AB"}, 0},           // only the checksum line
        {{"AB", "x"}, 'A'},    // B is the line's last character
        {{"A", "B", "x"}, 0},  // one-character lines add nothing
        {{"ABC", "DE", "9"}, 'A' + 'B' + 'D'},
        {{"\x80\x81\x9F\xA0\xFF!", "x"}, 0x20AC + 0x81 + 0x178 + 0xA0 + 0xFF},  // ANSI code units
        {{"\x8D\x8F\x90\x9D.", "x"}, 0x8D + 0x8F + 0x90 + 0x9D},  // unassigned: themselves
    };
    // In these cases bytes 0x80 and 0x9F count as wider code units, 0x81 and the other unassigned
    // bytes count as themselves, and 0xA0 and 0xFF keep their own value; the line's last character
    // is left out as usual.
    for (const auto &c : cases) EXPECT_EQ(TEncryptionFile::CheckSum(c.lines), c.sum);

    // Replacing the header's last character keeps the checksum; any other
    // character breaks it.
    Lines base = SmallOrca3();
    // An empty last line is added first, so AsciiSum skips it while summing, and the sum is then
    // written into it.
    base.emplace_back();
    base.back() = std::to_string(AsciiSum(base));
    // SmallOrca3 is ASCII, so the reference sum and the library's checksum agree.
    EXPECT_EQ(TEncryptionFile::CheckSum(base), AsciiSum(base));
    Lines lastChanged = base;
    // The header's last character is outside the sum, so changing it still verifies.
    lastChanged[0].back() = '9';
    EXPECT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(lastChanged));
    // Each other character of the header becomes 'z', or 'y' where it already is 'z', so every
    // position really changes and the sum moves.
    for (size_t p = 0; p + 1 < base[0].size(); ++p) {
        Lines changed = base;
        changed[0][p] = static_cast<char>(changed[0][p] == 'z' ? 'y' : 'z');
        Lines l = changed;
        EXPECT_FALSE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(l)) << p;
        EXPECT_EQ(l, changed) << "a failed check leaves the list unchanged";
    }
}

// Builds a text whose characters add up to just below 2^32, to show the sum wrapping to a negative
// 32-bit value.
TEST(TechniqueChecksum, WrapsAround) {
    // Lines whose characters add up to 2^32 - 5: the checksum line -5 fits.
    const uint64_t target = (uint64_t{1} << 32) - 5;
    const uint64_t euro = 0x20AC;  // byte 0x80
    // One euro sign fewer than fits leaves a remainder between one and two euro values, which is
    // then made up of ASCII characters of at most 126 each.
    const uint64_t nEuro = target / euro - 1;
    uint64_t rest = target - nEuro * euro;  // 8364 .. 16727, made of ASCII
    std::string chars(nEuro, '\x80');
    // Rounded-up division gives the fewest ASCII characters of at most 126 each that can hold the
    // remainder.
    const uint64_t nAscii = (rest + 125) / 126;
    for (uint64_t i = 0; i < nAscii; ++i) {
        const uint64_t left = nAscii - i - 1;  // characters still to place
        // Each character takes as much as it can while leaving at least 65 for every character
        // still to place, so the last one takes exactly what remains.
        uint64_t c = rest - left * 65;         // the most this one may take
        if (c > 126) c = 126;
        chars += static_cast<char>(c);
        rest -= c;
    }
    // The remainder must be spent exactly, or the sum would miss the target.
    ASSERT_EQ(rest, 0u);
    Lines lines;
    // Chunks of 60000 characters each get a '|' appended, and since every line's last character is
    // left out of the sum, no real character is lost.
    for (size_t b = 0; b < chars.size(); b += 60000)
        lines.push_back(chars.substr(b, 60000) + "|");  // '|' is each line's last
    // 2^32 - 5 wrapped to a signed 32-bit value is -5.
    lines.push_back("-5");
    EXPECT_EQ(TEncryptionFile::CheckSum(lines), -5);
    Lines ok = lines;
    EXPECT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(ok));
    // A successful check removes the checksum line and only that line.
    EXPECT_EQ(ok.size(), lines.size() - 1);
    // The unwrapped sum is no signed 32-bit number.
    Lines big = lines;
    // The unwrapped value, 4294967291, is written as the checksum line instead.
    big.back() = std::to_string(target);
    // That value does not fit a signed 32-bit number, so the check fails even though it equals the
    // true sum.
    EXPECT_FALSE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(big));
    // A line of 65536 characters or more is summed like any other.
    Lines longLine{std::string(70000, 'A') + "B", std::to_string(70000 * 65)};
    EXPECT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(longLine));
}

TEST(TechniqueChecksum, VerifyAndRemove) {
    Lines empty;
    // A list with no lines at all has no checksum line, and the call throws instead of returning
    // false.
    EXPECT_THROW(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(empty), std::invalid_argument);
    // Each case pairs a list of lines with whether its last line verifies.
    const struct {
        Lines lines;
        bool ok;
    } cases[] =
        {
            {{"AB", "65"}, true},  {{"AB", " 65"}, true},  {{"AB", "$41"}, true},
            {{"AB", "66"}, false}, {{"AB", "65 "}, false}, {{"AB", "x"}, false},
            {{"AB"}, false},  // the header taken as the checksum line
            {{"0"}, true},    // a lone checksum line of nothing
        };
    for (const auto &c : cases) {
        Lines l = c.lines;
        EXPECT_EQ(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(l), c.ok) << c.lines.back();
        Lines expected = c.lines;
        // Only a successful check removes the last line; a failure leaves the list as it was.
        if (c.ok) expected.pop_back();
        EXPECT_EQ(l, expected);
    }
}

TEST(TechniqueChecksum, PlainTextFilesOfTheProducer) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string name = dir.File("t.txt");
    // The text mixes CRLF, a bare LF, an empty line and no final break, to show how the file is
    // normalised when it is rewritten.
    WriteBytes(name, "Head version 5.20\r\nA\t1;\n\nB\t2;");
    // The file is rewritten as its non-empty lines plus a checksum line, each ending in CRLF.
    TEncryptionFile::AddCheckSumToFile(name);
    const Lines with{"Head version 5.20", "A\t1;", "B\t2;"};
    Lines expected = with;
    int64_t sum = 0;
    // The expected sum skips each line's last character; this text is ASCII, so bytes equal code
    // units.
    for (const std::string &l : with)
        for (size_t p = 0; p + 1 < l.size(); ++p) sum += static_cast<unsigned char>(l[p]);
    expected.push_back(std::to_string(sum));
    EXPECT_EQ(ReadBytes(name), JoinPlainLines(expected));

    // Verifying a file that passes also strips its checksum line from the file on disk.
    EXPECT_TRUE(TEncryptionFile::VerifyCheckSum(name));
    EXPECT_EQ(ReadBytes(name), JoinPlainLines(with));
    // Now the last line is no checksum: false, file unchanged.
    EXPECT_FALSE(TEncryptionFile::VerifyCheckSum(name));
    EXPECT_EQ(ReadBytes(name), JoinPlainLines(with));
    // Missing and empty files.
    EXPECT_FALSE(TEncryptionFile::VerifyCheckSum(dir.File("missing.txt")));
    // Adding a checksum to a missing file neither creates the file nor throws.
    TEncryptionFile::AddCheckSumToFile(dir.File("missing.txt"));
    EXPECT_FALSE(fs::exists(dir.File("missing.txt")));
    WriteBytes(dir.File("empty.txt"), std::string());
    // An empty file has no checksum line, so it fails to verify.
    EXPECT_FALSE(TEncryptionFile::VerifyCheckSum(dir.File("empty.txt")));
}

// ---------------------------------------------------------------- layer 4

TEST(TechniqueRecords, ValueSyntax) {
    // Each case gives the text, whether StrToUInt32 accepts it and the value it must produce.
    const struct {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x1F", true, 31},
        {"-1", true, 4294967295u},
        {" 12", true, 12},
        {"\t12", true, 12},
        {"12 ", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"$1f", true, 31},
        {"x10", true, 16},
        {"X10", true, 16},
        {"0X10", true, 16},
        {"+7", true, 7},
        {"-0x1", true, 0xFFFFFFFFu},
        {"00012", true, 12},
        {"0", true, 0},
        {"4294967296", true, 0},  // low 32 bits
        {"-2147483648", true, 0x80000000u},
        {"9223372036854775807", true, 0xFFFFFFFFu},
        {"9223372036854775808", false, 0},  // beyond signed 64 bits
        {"-9223372036854775808", true, 0},
        {"-9223372036854775809", false, 0},
        {"0x7FFFFFFFFFFFFFFF", true, 0xFFFFFFFFu},
        {"0x8000000000000000", false, 0},
        {"0x", false, 0},
        {"$", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"1.5", false, 0},
        {"0x1G", false, 0},
        {"1 2", false, 0},
        {"0x-1", false, 0},
        {"12a", false, 0},
    };
    // The cases show that leading spaces or tabs, a sign, and the prefixes 0x, x or $ are taken,
    // that nothing may follow the digits, and that the number must fit a signed 64-bit value and
    // keeps only its low 32 bits: 4294967296 becomes 0.
    for (const auto &c : cases) {
        // v is preset to a marker value, but it is compared only when parsing succeeds.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(StrToUInt32(c.text, v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        }
    }
    int32_t s = 0;
    // The signed reader takes the full signed 32-bit range, INT32_MIN included.
    EXPECT_TRUE(StrToInt32("-2147483648", s));
    EXPECT_EQ(s, INT32_MIN);
    EXPECT_FALSE(StrToInt32("2147483648", s));
    // 0xFFFFFFFF is 4294967295 and out of range here, unlike StrToUInt32, which would accept it.
    EXPECT_FALSE(StrToInt32("0xFFFFFFFF", s));
}

TEST(TechniqueRecords, LineSyntax) {
    // Each case gives a line, whether SplitRecordLine accepts it, and the label and value it must
    // yield.
    const struct {
        std::string line;
        bool ok;
        const char *lbl;
        const char *value;
    } cases[] = {
        {"lbl\t1;", true, "lbl", "1"},
        {"\t1;", true, "", "1"},
        {"\t;", true, "", ""},
        {"a b\t 2;", true, "a b", " 2"},
        {"lbl\t\t2;", true, "lbl", "\t2"},
        {"lbl\t1;;", false, "", ""},  // first ";" is not the last character
        {"lbl\t1", false, "", ""},
        {"lbl 1;", false, "", ""},
        {"lbl\t1; ", false, "", ""},
        {"a;b\t1;", false, "", ""},
        {";", false, "", ""},
        {"", false, "", ""},
    };
    // A record line is a label, a tab, a value and a ';' that is both its only and its last ';';
    // the label ends at the first tab, so further tabs and spaces stay in the value.
    for (const auto &c : cases) {
        // Both outputs are preset to "?", but they are compared only when the split succeeds.
        std::string lbl = "?", value = "?";
        EXPECT_EQ(SplitRecordLine(c.line, lbl, value), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(lbl, c.lbl);
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(TechniqueRecords, ParseRecords) {
    TEccFile f;
    // The first line is a header and is not a record, so four lines give three records.
    EXPECT_EQ(ParseEccRecords({"head", "id\t103;", "\t-1;", "X\t$10;"}, f), 0);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].lbl, "id");
    EXPECT_EQ(f[0].value, 103u);
    EXPECT_EQ(f[1].lbl, "");
    // "-1" wraps to 0xFFFFFFFF, and "$10" is hex for 16.
    EXPECT_EQ(f[1].value, 0xFFFFFFFFu);
    EXPECT_EQ(f[2].value, 16u);
    // A file of only its header gives no records and still succeeds.
    EXPECT_EQ(ParseEccRecords({"head"}, f), 0);
    EXPECT_TRUE(f.empty());
    // Each of these lists holds one bad record line.
    const Lines bad[] = {
        {"head", "id\t103;", "lbl\t1;;"},
        {"head", "lbl\t;"},  // empty value
        {"head", "lbl\t12 ;"},
        {"head", "no tab;"},
        {"head", "\t99999999999999999999;"},
    };
    // Any bad line makes the whole parse fail with ERR_TECH_ECCFILECORRUPTED, and the output is
    // emptied even when earlier lines parsed, as in the first case.
    for (const Lines &l : bad) {
        EXPECT_EQ(ParseEccRecords(l, f), ERR_TECH_ECCFILECORRUPTED) << l.back();
        EXPECT_TRUE(f.empty());
    }
}

TEST(TechniqueRecords, VersionText) {
    // Each case pairs a header line with the version text that EccVersionText must take from it.
    const struct {
        const char *header;
        const char *version;
    } cases[] = {
        {"Ferrox technique CV version 5.20", "5.20"},
        {"version 5.40 and more", "5.40"},
        {"xversion  5.2  ", "5.2"},
        {"abcdefg5.20xyz", "5.20x"},  // no word: from the 8th character
        {"version", ""},
        {"short", ""},
        {"", ""},
        {"version       ", ""},
    };
    // The cases show the text after the word "version" with its spaces trimmed, at most five
    // characters of it, and an empty result when nothing follows.
    for (const auto &c : cases) EXPECT_EQ(EccVersionText(c.header), c.version) << c.header;
}

TEST(TechniqueRecords, ParameterIndex) {
    TEccFileIndex idx;
    // Table positions count records from the first line after the count record, so a parameter
    // that spans several records pushes the next label's position past 1.
    ASSERT_EQ(ConvertEccStringsIntoArray(SmallOrca3(), PARAMSNB_POS, idx), 0);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(GetEccParamIndex(idx, "Alpha"), 0);
    // Beta is element 7 of the list, and the table starts at element 4, so its position is 3.
    EXPECT_EQ(GetEccParamIndex(idx, "Beta"), 3);
    EXPECT_EQ(GetEccParamIndex(idx, "Gamma"), 4);
    // The count record bounds the table, so a labelled line past it is not found.
    EXPECT_EQ(GetEccParamIndex(idx, "Delta"), -1);  // after the table
    EXPECT_EQ(GetEccParamIndex(idx, "id"), -1);     // before the table
    EXPECT_EQ(GetEccParamIndex(idx, "beta"), -1);   // letter case counts
    EXPECT_EQ(GetEccParamIndex(idx, ""), -1);

    // The same table in the ORCA4 layout, with its dev record.
    Lines four = SmallOrca3();
    // Inserting the dev record after the id moves the count record one place down, which is the
    // ORCA4 layout.
    four.insert(four.begin() + 2, "dev\t12;");
    ASSERT_EQ(ConvertEccStringsIntoArray(four, PARAMSNB_POS_ORCA4, idx), 0);
    // Positions are relative to the table, so Beta keeps position 3 in either layout.
    EXPECT_EQ(GetEccParamIndex(idx, "Beta"), 3);
    // Read with the other layout's position, the count record is labelled.
    EXPECT_EQ(ConvertEccStringsIntoArray(four, PARAMSNB_POS, idx), ERR_TECH_ECCFILECORRUPTED);

    // Copies SmallOrca3 and replaces one element, or two; a second index of 0 means there is no
    // second change, so element 0 can only be the first target.
    auto with = [](size_t line, const std::string &text, size_t line2 = 0,
                   const std::string &text2 = {}) {
        Lines l = SmallOrca3();
        l[line] = text;
        if (line2 != 0) l[line2] = text2;
        return l;
    };
    // Each case pairs a broken copy of SmallOrca3 with what is wrong in it.
    const struct {
        Lines lines;
        const char *why;
    } bad[] = {
        {with(8, "Gamma\t1;;"), "malformed table line"},
        {with(1, "id 103;"), "malformed line before the count"},
        {with(9, "Delta\t9"), "malformed line after the table"},
        {with(3, "\tfive;"), "count does not parse"},
        {with(3, "n\t5;"), "count record with a label"},
        {with(3, "\t0;"), "empty table"},
        {with(3, "\t3;", 4, "\t0x3F800000;"), "table of unlabelled records only"},
        {{"head", "id\t1;", "\t1;"}, "no count record"},
        {with(8, "Gamma\t" + std::string(300, ' ') + "1;"), "line cut at 255 characters"},
    };
    // Every broken case is refused with the same error code.
    for (const auto &c : bad)
        EXPECT_EQ(ConvertEccStringsIntoArray(c.lines, PARAMSNB_POS, idx), ERR_TECH_ECCFILECORRUPTED)
            << c.why;
    // A long label of 64 characters fits.
    Lines longLabel = with(7, std::string(64, 'L') + "\t7;");
    // The 64-character label replaces Beta on element 7 and takes its position 3.
    ASSERT_EQ(ConvertEccStringsIntoArray(longLabel, PARAMSNB_POS, idx), 0);
    EXPECT_EQ(GetEccParamIndex(idx, std::string(64, 'L')), 3);
    // A count beyond the file: the table ends with the file.
    ASSERT_EQ(ConvertEccStringsIntoArray(with(3, "\t-1;"), PARAMSNB_POS, idx), 0);
    // Delta, which lay past the old table, is now found at position 5.
    EXPECT_EQ(GetEccParamIndex(idx, "Delta"), 5);
}

// ---------------------------------------------------------------- instrument tests

TEST(TechniqueCompatibility, DevRecordByDevice) {
    // Each of these record lists has or lacks a dev record, in various letter cases and values.
    const TEccFile none = Records({{"id", 103}, {"", 1}, {"", 1}, {"A", 0}});
    const TEccFile dev16 = Records({{"id", 103}, {"dev", 16}, {"", 1}, {"", 1}, {"A", 0}});
    const TEccFile dev12up = Records({{"DEV", 12}});
    const TEccFile dev5 = Records({{"Dev", 5}});
    const TEccFile devHuge = Records({{"dev", 0xFFFFFFFFu}});
    const TEccFile twoDevs = Records({{"dev", 12}, {"dev", 5}});  // the first decides
    // Each case pairs a record list and a device with whether IsEccFileCompatible accepts them.
    const struct {
        const TEccFile *file;
        int device;
        bool ok;
    } cases[] = {
        {&none, KOVA_DEV_ORCA72, false},   {&dev16, KOVA_DEV_ORCA72, true},
        {&dev12up, KOVA_DEV_TERN24, true}, {&dev16, KOVA_DEV_CELLA196, true},
        {&dev5, KOVA_DEV_ORCA72, false},   {&devHuge, KOVA_DEV_ORCA72, false},
        {&twoDevs, KOVA_DEV_STAK72, true}, {&none, KOVA_DEV_ORCA3, true},
        {&dev16, KOVA_DEV_ORCA3, false},   {&dev5, KOVA_DEV_ORCA3, false},
        {&none, KOVA_DEV_GALE2, true},     {&dev16, KOVA_DEV_LUMEX, true},
        {&dev5, KOVA_DEV_LUMEX, true},     {&none, KOVA_DEV_LUMEX, true},
    };
    // The cases show dev labels matched in any letter case; ORCA3 refuses any dev record, ORCA72
    // refuses a file without one, and LUMEX takes all three files it is given.
    for (const auto &c : cases)
        EXPECT_EQ(IsEccFileCompatible(*c.file, c.device), c.ok)
            << "device " << c.device << ", case " << (&c - cases);
}

TEST(TechniqueCompatibility, Orca4LayoutDevices) {
    // The range reaches below 0 and past 255, so negative and large device numbers must be
    // refused.
    for (int d = -1; d < 300; ++d) {
        const bool expected =
            d == 12 || d == 16 || d == 20 || d == 21 || d == 23 || d == 26 || d == 27 || d == 32;
        EXPECT_EQ(IsOrca4Layout(d), expected) << d;
    }
}

TEST(TechniqueCompatibility, AllowedTechniquesOnTheGale2) {
    // Each case pairs a record list and a device with whether IsAllowedTech accepts them.
    const struct {
        TEccFile file;
        int device;
        bool ok;
    } cases[] = {
        {Records({{"id", 101}}), KOVA_DEV_GALE2, false},
        {Records({{"id", 103}}), KOVA_DEV_GALE2, true},
        {Records({{"ID", 150}}), KOVA_DEV_GALE2, true},
        {Records({{"id", 158}}), KOVA_DEV_GALE2, true},
        {Records({{"id", 154}}), KOVA_DEV_GALE2, false},
        {Records({{"", 103}, {"A", 1}}), KOVA_DEV_GALE2, false},       // no id: refused
        {Records({{"id", 103}, {"id", 101}}), KOVA_DEV_GALE2, false},  // the last decides
        {Records({{"id", 101}, {"id", 100}}), KOVA_DEV_GALE2, true},
        {Records({{"id", 101}}), KOVA_DEV_GALE2A, true},
        {Records({{"id", 101}}), KOVA_DEV_ORCA72, true},
        {Records({}), KOVA_DEV_ORCA3, true},
    };
    // The cases show GALE2 judging by the id value, with the label matched in any letter case and
    // the last id record deciding, while the other devices listed take any file, even one with no
    // records.
    for (const auto &c : cases)
        EXPECT_EQ(IsAllowedTech(c.file, c.device), c.ok) << "case " << (&c - cases);
}

// ---------------------------------------------------------------- key setting

TEST(TechniqueKeySetting, EnvironmentHonouredOnlyInTheKeysForm) {
    // The default key itself has the form that a value in the environment must have.
    EXPECT_TRUE(IsTechniqueKeyForm(kDefaultTechniqueKey));
    {
        // With the variable unset, the default key is used.
        ScopedEnv env(kTechniqueKeyVariable, nullptr);
        EXPECT_EQ(TechniqueKey(), kDefaultTechniqueKey);
    }
    // The cases show the form as eight lowercase letters followed by eight digits, with nothing
    // more and nothing less.
    const struct {
        const char *value;
        bool form;
    } cases[] = {
        {"abcdefgh12345678", true},  {"zzzzzzzz00000000", true},   {"", false},
        {"abcdefgh1234567", false},  {"abcdefgh123456789", false}, {"Abcdefgh12345678", false},
        {"abcdefg112345678", false}, {"abcdefgh1234567x", false},  {"12345678abcdefgh", false},
        {"abcdefgh 2345678", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsTechniqueKeyForm(c.value), c.form) << c.value;
        // The variable is set to each value in turn; a value not in the form falls back to the
        // default rather than failing.
        ScopedEnv env(kTechniqueKeyVariable, c.value);
        EXPECT_EQ(TechniqueKey(), c.form ? std::string(c.value) : kDefaultTechniqueKey) << c.value;
    }
}

// ---------------------------------------------------------------- our technique set

enum class T { Single, Int, Bool };

// One parameter of a technique's table; length is how many consecutive records it takes, and only
// the first of them carries the label.
struct TParamSpec {
    const char *label;
    T type;
    int length;
};

// One compiled technique: its file name stem, the value its id record must hold, and its
// parameters in table order.
struct TTechSpec {
    const char *name;
    uint32_t id;
    std::vector<TParamSpec> params;
};

// Built once on first use. The order of parameters fixes their table positions: in "ca",
// Voltage_step takes positions 0 to 19, vs_initial 20 to 39, Duration_step 40 to 59 and
// Step_number 60, for 67 records in all.
const std::vector<TTechSpec> &OurSet() {
    static const std::vector<TTechSpec> set = {
        {"ocv",
         100,
         {{"Rest_time_T", T::Single, 1},
          {"Record_every_dE", T::Single, 1},
          {"Record_every_dT", T::Single, 1},
          {"E_Range", T::Int, 1}}},
        {"ca",
         101,
         {{"Voltage_step", T::Single, 20},
          {"vs_initial", T::Bool, 20},
          {"Duration_step", T::Single, 20},
          {"Step_number", T::Int, 1},
          {"Record_every_dT", T::Single, 1},
          {"Record_every_dI", T::Single, 1},
          {"N_Cycles", T::Int, 1},
          {"I_Range", T::Int, 1},
          {"E_Range", T::Int, 1},
          {"Bandwidth", T::Int, 1}}},
        {"cp",
         102,
         {{"Current_step", T::Single, 20},
          {"vs_initial", T::Bool, 20},
          {"Duration_step", T::Single, 20},
          {"Step_number", T::Int, 1},
          {"Record_every_dT", T::Single, 1},
          {"Record_every_dE", T::Single, 1},
          {"N_Cycles", T::Int, 1},
          {"I_Range", T::Int, 1},
          {"E_Range", T::Int, 1},
          {"Bandwidth", T::Int, 1}}},
        {"cv",
         103,
         {{"Ei", T::Single, 1},
          {"E1", T::Single, 1},
          {"E2", T::Single, 1},
          {"Ef", T::Single, 1},
          {"Scan_rate", T::Single, 1},
          {"N_Cycles", T::Int, 1},
          {"Record_every_dE", T::Single, 1},
          {"Average_over_dE", T::Bool, 1},
          {"I_Range", T::Int, 1},
          {"E_Range", T::Int, 1},
          {"Bandwidth", T::Int, 1}}},
        {"peis",
         104,
         {{"E_DC", T::Single, 1},
          {"Amplitude", T::Single, 1},
          {"Initial_frequency", T::Single, 1},
          {"Final_frequency", T::Single, 1},
          {"Points_per_decade", T::Int, 1},
          {"Average_N_times", T::Int, 1},
          {"Wait_for_steady", T::Single, 1},
          {"I_Range", T::Int, 1},
          {"E_Range", T::Int, 1},
          {"Bandwidth", T::Int, 1}}},
        {"geis",
         107,
         {{"I_DC", T::Single, 1},
          {"Amplitude", T::Single, 1},
          {"Initial_frequency", T::Single, 1},
          {"Final_frequency", T::Single, 1},
          {"Points_per_decade", T::Int, 1},
          {"Average_N_times", T::Int, 1},
          {"Wait_for_steady", T::Single, 1},
          {"I_Range", T::Int, 1},
          {"E_Range", T::Int, 1},
          {"Bandwidth", T::Int, 1}}},
        {"loop", 150, {{"loop_N_times", T::Int, 1}, {"protocol_number", T::Int, 1}}},
    };
    return set;
}

// Each parameter is an index into OurSet and whether the ORCA4 layout's file is the one read.
class CompiledSet : public ::testing::TestWithParam<std::pair<size_t, bool>> {};

TEST_P(CompiledSet, DeciphersVerifiesParsesAndHasItsLabelsInPlace) {
    const TTechSpec &spec = OurSet()[GetParam().first];
    const bool orca4 = GetParam().second;
    const std::vector<TParamSpec> &params = spec.params;
    // The file is the technique's name plus "4" for the ORCA4 layout, for example "cv4.ecc".
    const std::string file = kTechniqueDir + "/" + spec.name + (orca4 ? "4" : "") + ".ecc";
    SCOPED_TRACE(file);
    // The key comes from TechniqueKey, so a key variable set in the environment changes what is
    // deciphered.
    Lines lines = TEncryptionFile(TechniqueKey()).DecryptToStrings(file);
    ASSERT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(lines));
    EXPECT_EQ(EccVersionText(lines[0]), orca4 ? "5.40" : "5.20");

    TEccFile recs;
    ASSERT_EQ(ParseEccRecords(lines, recs), 0);
    // The count record follows the id and revision, with ORCA4 adding its dev record after the id,
    // which moves the count from record 2 to record 3.
    const size_t countPos = orca4 ? 3 : 2;
    int n = 0;
    for (const TParamSpec &p : params) n += p.length;
    // Records are the ones up to and including the count, then the table: cv in the ORCA3 layout
    // has 2 + 1 + 11 = 14.
    ASSERT_EQ(recs.size(), countPos + 1 + static_cast<size_t>(n));
    EXPECT_EQ(recs[0].lbl, "id");
    EXPECT_EQ(recs[0].value, spec.id);
    if (orca4) {
        EXPECT_EQ(recs[1].lbl, "dev");
        EXPECT_EQ(recs[1].value, 12u);
    }
    EXPECT_EQ(recs[countPos - 1].lbl, "");
    EXPECT_EQ(recs[countPos - 1].value, 1u);  // format revision
    EXPECT_EQ(recs[countPos].lbl, "");
    EXPECT_EQ(recs[countPos].value, static_cast<uint32_t>(n));

    TEccFileIndex idx;
    // The same count position is passed here, since both the records and the lines start counting
    // after the header.
    ASSERT_EQ(ConvertEccStringsIntoArray(lines, static_cast<int>(countPos), idx), 0);
    EXPECT_EQ(idx.size(), params.size());
    // pos is the running table position of each parameter's first record, and it moves on by the
    // parameter's length.
    int pos = 0;
    for (const TParamSpec &p : params) {
        EXPECT_EQ(GetEccParamIndex(idx, p.label), pos) << p.label;
        for (int k = 0; k < p.length; ++k) {
            // A table record's index is the count position, plus one, plus its table position.
            const TRecEccFile &r = recs[countPos + 1 + static_cast<size_t>(pos + k)];
            EXPECT_EQ(r.lbl, k == 0 ? p.label : "") << p.label << "[" << k << "]";
            if (p.type == T::Bool) {
                EXPECT_LE(r.value, 1u) << p.label;
            }
            if (p.type == T::Single) {
                // A Single value is stored as the bit pattern of a float, and it must not be
                // infinite or NaN.
                EXPECT_TRUE(std::isfinite(std::bit_cast<float>(r.value))) << p.label;
            }
        }
        pos += p.length;
    }
    // Each layout suits its instruments only.
    EXPECT_EQ(IsEccFileCompatible(recs, KOVA_DEV_ORCA72), orca4);
    EXPECT_EQ(IsEccFileCompatible(recs, KOVA_DEV_CELLA196), orca4);
    EXPECT_EQ(IsEccFileCompatible(recs, KOVA_DEV_ORCA3), !orca4);
    EXPECT_EQ(IsEccFileCompatible(recs, KOVA_DEV_GALE2), !orca4);
}

// Two cases for each technique, one per layout, so seven techniques give fourteen instances.
std::vector<std::pair<size_t, bool>> AllCompiled() {
    std::vector<std::pair<size_t, bool>> v;
    for (size_t i = 0; i < OurSet().size(); ++i) {
        v.emplace_back(i, false);
        v.emplace_back(i, true);
    }
    return v;
}

// Each instance is named after its file stem, such as "peis4", so a failure shows which file it
// was.
INSTANTIATE_TEST_SUITE_P(OurTechniques, CompiledSet, ::testing::ValuesIn(AllCompiled()),
                         [](const auto &p) {
                             return std::string(OurSet()[p.param.first].name) +
                                    (p.param.second ? "4" : "");
                         });

// The schema the build wrote beside the library describes the compiled files:
// every technique's files, id, table size and each label's position and type
// as the library reads them back.
TEST(TechniqueSchema, AgreesWithTheCompiledSet) {
    std::ifstream f(kTechniqueDir + "/ferrox-techniques.json");
    // The schema file must exist beside the compiled files before anything is read from it.
    ASSERT_TRUE(f.good());
    const nlohmann::json schema = nlohmann::json::parse(f);
    std::vector<int> orca4;
    // The ORCA4 devices from 0 to 255 are collected in ascending order, and the schema must list
    // exactly these, in the same order.
    for (int d = 0; d <= 255; ++d)
        if (IsOrca4Layout(d)) orca4.push_back(d);
    EXPECT_EQ(schema["orca4LayoutDevices"].get<std::vector<int>>(), orca4);
    // The schema and OurSet must describe the same number of techniques.
    ASSERT_EQ(schema["techniques"].size(), OurSet().size());
    for (const auto &t : schema["techniques"]) {
        // Both files of every technique are deciphered, verified and parsed just as in
        // CompiledSet.
        for (const bool layout4 : {false, true}) {
            const std::string file =
                kTechniqueDir + "/" + t["files"][layout4 ? "orca4" : "orca3"].get<std::string>();
            SCOPED_TRACE(file);
            Lines lines = TEncryptionFile(TechniqueKey()).DecryptToStrings(file);
            ASSERT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(lines));
            TEccFile recs;
            ASSERT_EQ(ParseEccRecords(lines, recs), 0);
            // The position of the count record comes from the schema, per layout, not from a
            // constant.
            const size_t countPos =
                schema["parameterCountRecord"][layout4 ? "orca4" : "orca3"].get<size_t>();
            EXPECT_EQ(recs[0].value, t["id"].get<uint32_t>());
            // The schema's table size must equal the value of the file's count record.
            EXPECT_EQ(recs[countPos].value, t["tableRecords"].get<uint32_t>());
            TEccFileIndex idx;
            ASSERT_EQ(ConvertEccStringsIntoArray(lines, static_cast<int>(countPos), idx), 0);
            EXPECT_EQ(idx.size(), t["params"].size());
            for (const auto &p : t["params"]) {
                const std::string label = p["label"];
                const int pos = p["position"];
                EXPECT_EQ(GetEccParamIndex(idx, label), pos) << label;
                // The file's default of an int is the schema's (singles are
                // bit patterns, checked in the tool's own test).
                if (p["type"] == "int" && !p["default"].is_array()) {
                    // The stored value is read as signed, so a default of -1 matches a record
                    // holding 0xFFFFFFFF.
                    EXPECT_EQ(static_cast<int32_t>(recs[countPos + 1 + size_t(pos)].value),
                              p["default"].get<int32_t>())
                        << label;
                }
            }
            // Data rows: columns follow each other, time first when there is one.
            size_t word = 0;
            // Each column must start at the word where the one before it ended: columns of 2 and 1
            // words start at 0 and 2.
            for (const auto &c : t["columns"]) {
                EXPECT_EQ(c["word"].get<size_t>(), word);
                word += c["words"].get<size_t>();
            }
            // A row's size must be the total of all its columns' words, 3 in that example.
            EXPECT_EQ(t["rowWords"].get<size_t>(), word);
        }
    }
}

}  // namespace
