// The ferrox-ecc tool run as a process: compiling definitions into files the
// library reads, its errors, its schema, and what it says of good and bad
// files.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FerroxDef.h"
#include "Settings.h"
#include "UDeviceFamily.h"
#include "UTechniqueFile.h"
#include "technique_file_helpers.h"
#include "test_support.h"

namespace {

using namespace ferrox;
using ferrox::testing::Records;
using ferrox::testing::SmallOrca3;
using ferrox::testing::WriteBytes;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using TempDir = ferrox::testing::TTempDir;

// ---------------------------------------------------------------- the tool

const std::string kTool = std::string(FERROX_BINARY_DIR) + "/bin/ferrox-ecc";

// Result of one tool run; status keeps its -1 when the process could not be started, so a failed
// start never looks like any exit status the tests expect (0, 1 or 2).
struct TRun {
    int status = -1;
    std::string output;  // standard output and error
};

// Starts the tool with the given arguments and collects its output line by line until ReadLine
// gives an empty string, then waits for the process and stores its exit status.
TRun RunTool(const std::vector<std::string> &args) {
    ferrox::testing::ChildProcess child;
    TRun r;
    // When the start fails, the caller gets status -1 and empty output.
    if (!child.Start(kTool, args, true)) return r;
    for (;;) {
        std::string line = child.ReadLine(30000);
        if (line.empty()) break;  // the tool writes no empty line: it ended
        // The newline that ReadLine strips is put back, so tests can search for text that ends a
        // line, such as "0x3F000000  E1\n".
        r.output += line + "\n";
    }
    r.status = child.Wait();
    return r;
}

// Definition with four parameters of seven table records in all: Vmax (1), Steps (3), Flags (2),
// Rate (1). Defaults become words: 1.5 is 0x3FC00000, -5 is 0xFFFFFFFB, 0x10 is 16, "true" puts 1
// in both Flags elements, -0.25 is 0xBE800000.
const char *kTestDef = R"(# a test technique
technique TST
id 103

param Vmax    single 1 V   1.5      upper potential
param Steps   int    3 -   4,-5,0x10  three counts
param Flags   bool   2 -   true     two flags
param Rate    single 1 V/s -0.25
)";

// Each layout is compiled, decrypted with the library's technique key, checked and parsed, and the
// records are compared word for word with the expected table.
TEST(TechniqueTool, CompilesBothLayoutsThatTheLibraryReads) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    WriteBytes(dir.File("tst.tdef"), std::string(kTestDef));
    // orca3 writes header version 5.20 and no dev record; orca4 writes version 5.40 and puts a dev
    // record of 12 right after id.
    for (const bool orca4 : {false, true}) {
        const std::string out = dir.File(orca4 ? "tst4.ecc" : "tst.ecc");
        const TRun r = RunTool(
            {"compile", "--layout", orca4 ? "orca4" : "orca3", dir.File("tst.tdef"), "-o", out});
        ASSERT_EQ(r.status, 0) << r.output;
        Lines lines = TEncryptionFile(TechniqueKey()).DecryptToStrings(out);
        // The last line must be a checksum that matches the other lines; the call also removes it,
        // so lines[0] is then the header.
        ASSERT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(lines));
        EXPECT_EQ(lines[0],
                  std::string("Ferrox technique TST version ") + (orca4 ? "5.40" : "5.20"));
        TEccFile recs;
        ASSERT_EQ(ParseEccRecords(lines, recs), 0);
        // c counts the records ahead of the count record: id and revision, and also dev for orca4.
        const size_t c = orca4 ? 3 : 2;
        const TEccFile expected = [&] {
            TEccFile e = Records({{"id", 103}});
            if (orca4) e.push_back({"dev", 12});
            // Only the first element of each parameter carries its label; the later elements have
            // empty labels. The first two records are the revision (1) and the table's record
            // count (7).
            const TEccFile table = Records({{"", 1},
                                            {"", 7},
                                            {"Vmax", 0x3FC00000u},
                                            {"Steps", 4},
                                            {"", 0xFFFFFFFBu},
                                            {"", 16},
                                            {"Flags", 1},
                                            {"", 1},
                                            {"Rate", 0xBE800000u}});
            e.insert(e.end(), table.begin(), table.end());
            return e;
        }();
        ASSERT_EQ(recs.size(), expected.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].lbl, expected[i].lbl) << i;
            EXPECT_EQ(recs[i].value, expected[i].value) << i;
        }
        TEccFileIndex idx;
        // Parameter indices are positions in the table, not record numbers: Vmax 0, Steps 1..3,
        // Flags 4..5, Rate 6.
        ASSERT_EQ(ConvertEccStringsIntoArray(lines, static_cast<int>(c), idx), 0);
        EXPECT_EQ(GetEccParamIndex(idx, "Vmax"), 0);
        EXPECT_EQ(GetEccParamIndex(idx, "Steps"), 1);
        EXPECT_EQ(GetEccParamIndex(idx, "Flags"), 4);
        EXPECT_EQ(GetEccParamIndex(idx, "Rate"), 6);
        // Only the orca4 file, the one with the dev record, passes the compatibility check for
        // KOVA_DEV_ORCA72.
        EXPECT_EQ(IsEccFileCompatible(recs, KOVA_DEV_ORCA72), orca4);
    }
    // Another key, given on the command line.
    const TRun r = RunTool(
        {"compile", "--key", "abcdefgh12345678", dir.File("tst.tdef"), "-o", dir.File("k.ecc")});
    ASSERT_EQ(r.status, 0) << r.output;
    // The file must decrypt with a valid checksum line under the key given to --key, not under the
    // built-in technique key.
    Lines lines = TEncryptionFile("abcdefgh12345678").DecryptToStrings(dir.File("k.ecc"));
    EXPECT_TRUE(TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(lines));
}

// Each case holds a bad definition and the text that must follow the definition's path in the
// output: ":N: message" for an error on line N, or ": message" with no number for errors about the
// whole file.
TEST(TechniqueTool, DefinitionErrorsNameTheLine) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const struct {
        const char *text;
        const char *where;
    } cases[] = {
        {"technique A\nid 1\nparam X float 1 - 0\n", ":3: bad type"},
        {"technique A\nid 1\n\nparam X int 3 - 1,2\n", ":4: "},
        {"technique A\nid 1\nparam X int 1 - 1\nparam X int 1 - 2\n", ":4: label \"X\""},
        {"technique A\nid 1\nparam dev int 1 - 1\n", ":3: label \"dev\" is reserved"},
        {"technique A\nid 1\nparam S single 1 - 1e99\n", ":3: bad single default"},
        {"technique A\nid 1\nparam B bool 1 - 2\n", ":3: bad bool default"},
        {"technique A\nid 1\nparam X int 0 - 1\n", ":3: bad array length"},
        {"technique A\nid 1\nparam X int 1 -\n", ":3: expected"},
        {"technique A\nid 1\nweird\n", ":3: unknown line"},
        {"technique A\nid 1\nparam X int 1 - 5\nrange X 0 4\n", ":4: the default"},
        {"technique A\nid 1\nparam X int 1 - 1\nrange X 0.5 4\n", ":4: bad bound"},
        {"technique A\nid 1\nparam X int 1 - 1\nrange X 3 2\n", ":4: range of \"X\": 3 is above"},
        {"technique A\nid 1\nrange X 0 1\nparam X int 1 - 1\n", ":3: range of \"X\", which no"},
        {"technique A\nid 1\nparam B bool 1 - 1\nrange B 0 1\n", ":4: range of \"B\", a bool"},
        {"technique A\nid 1\nparam X int 1 - 1\ncolumn t float s\n", ":4: bad column type"},
        {"technique A\nid 1\nparam X int 1 - 1\ncolumn t time s\ncolumn T int -\n",
         ":5: column \"T\" named twice"},
        {"technique A\nid 1\nparam X int 1 - 1\nsettings X Y\n", ":4: setting \"Y\""},
        {"technique A\nid 1\nparam X int 1 - 1\nplot pie\n", ":4: expected: plot"},
        {"technique A\nid 1\nparam X int 1 - 1\ncolumn t time s\nplot series t\n",
         ":5: expected: plot"},
        {"technique A\nid 1\nparam X int 1 - 1\ncolumn t time s\nplot series t y\n",
         ":5: plot of \"y\", which no column"},
        {"technique A\nid 1\n", ": no parameter"},
        {"id 1\nparam X int 1 - 1\n", ": no \"technique NAME\" line"},
    };
    // All cases write to the same bad.tdef and compile to the same bad.ecc, so the check that no
    // output exists also shows that no earlier case left a file behind.
    for (const auto &c : cases) {
        WriteBytes(dir.File("bad.tdef"), std::string(c.text));
        const TRun r = RunTool({"compile", dir.File("bad.tdef"), "-o", dir.File("bad.ecc")});
        // Exit status 1 marks a definition error; 2 is kept for bad command lines.
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.output.find(dir.File("bad.tdef") + c.where), std::string::npos)
            << c.text << "\n"
            << r.output;
        EXPECT_FALSE(fs::exists(dir.File("bad.ecc")));
    }
}

// Writes a richer definition and a second short one, asks for the JSON and Markdown schema of
// both, and checks the fields that are derived rather than copied.
TEST(TechniqueTool, SchemaStatesRangesColumnsAndDefaults) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Range, settings, column and plot lines refer to names declared above them; a range of "-"
    // leaves that bound unset.
    WriteBytes(dir.File("tst.tdef"), std::string(kTestDef) + R"(
title  a test
about  first half,
about  second half.
range Vmax  -2.5 2.5
range Steps -  100
settings Steps
column time time   s  since the start
column Ewe  single V  potential
column n    int    -
plot series time Ewe
)");
    // TWO has id 100, below TST's 103.
    WriteBytes(dir.File("two.tdef"), "technique TWO\nid 100\nparam X int 1 - 1\n");
    const TRun r = RunTool({"schema", dir.File("tst.tdef"), dir.File("two.tdef"), "-o",
                            dir.File("s.json"), "--markdown", dir.File("s.md")});
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream f(dir.File("s.json"));
    const nlohmann::json s = nlohmann::json::parse(f);
    ASSERT_EQ(s["techniques"].size(), 2u);
    EXPECT_EQ(s["techniques"][0]["name"], "TWO");  // by id
    const auto &t = s["techniques"][1];
    EXPECT_EQ(t["title"], "a test");
    EXPECT_EQ(t["about"], "first half, second half.");
    EXPECT_EQ(t["files"]["orca3"], "tst.ecc");
    EXPECT_EQ(t["files"]["orca4"], "tst4.ecc");
    // tableRecords counts table records only: 1 + 3 + 2 + 1 = 7.
    EXPECT_EQ(t["tableRecords"], 7);
    const auto &p = t["params"];
    EXPECT_EQ(p[0]["default"].get<double>(), 1.5);
    EXPECT_EQ(p[0]["min"].get<double>(), -2.5);
    EXPECT_EQ(p[1]["position"], 1);
    EXPECT_EQ(p[1]["default"], nlohmann::json({4, -5, 16}));  // one per element
    // Steps was given "-" as its lower bound, so the schema leaves out "min" instead of writing a
    // value.
    EXPECT_FALSE(p[1].contains("min"));
    EXPECT_EQ(p[1]["max"], 100);
    EXPECT_EQ(p[2]["type"], "bool");
    EXPECT_EQ(p[2]["default"], true);
    EXPECT_EQ(p[2]["position"], 4);
    EXPECT_EQ(p[3]["default"].get<double>(), -0.25);
    EXPECT_EQ(p[3]["unit"], "V/s");
    EXPECT_EQ(t["settings"], nlohmann::json({"Steps"}));
    // Columns take consecutive words of a row; Ewe starts at word 2, so time takes words 0 and 1,
    // n takes word 3, and rowWords is 4.
    EXPECT_EQ(t["columns"][1]["word"], 2);
    EXPECT_EQ(t["columns"][2]["unit"], "");
    EXPECT_EQ(t["rowWords"], 4);
    EXPECT_EQ(t["plot"], nlohmann::json({{"kind", "series"}, {"columns", {"time", "Ewe"}}}));
    std::ifstream md(dir.File("s.md"));
    std::stringstream mds;
    mds << md.rdbuf();
    // The Markdown row shows the positions as a range (1..3), the type with its length, an empty
    // min, the max as "≤ 100" and every default element.
    EXPECT_NE(mds.str().find("| 1..3 | Steps | int[3] |  | ≤ 100 | 4, -5, 16 | three counts |"),
              std::string::npos)
        << mds.str();
    // The same technique twice is refused.
    const TRun twice =
        RunTool({"schema", dir.File("two.tdef"), dir.File("two.tdef"), "-o", dir.File("t.json")});
    // Giving the same definition twice makes the schema step fail with status 1.
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.output.find("named twice"), std::string::npos) << twice.output;
}

// Runs "show" on a library file, on a copy with one record changed, and on files with one fault
// each, and checks the status and the words each one produces.
TEST(TechniqueTool, ShowsAGoodFileAndSaysWhatIsWrongWithBadOnes) {
    const std::string good = std::string(FERROX_BINARY_DIR) + "/lib/cv.ecc";
    TRun r = RunTool({"show", good});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("version:  5.20"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(good)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0x3F000000  E1\n"), std::string::npos) << r.output;  // 0.5 V

    // Hand-edit the file: E1 becomes 0.25 V, the checksum line stays.
    const TEncryptionFile enc(TechniqueKey());
    Lines lines = enc.DecryptToStrings(good);
    // CheckSum is called with the checksum line still last in lines; the expected message below
    // states `before` as what the file says, so that last line is not counted in the sum.
    const int32_t before = TEncryptionFile::CheckSum(lines);
    bool edited = false;
    // Only the record line that starts with "E1" and a tab is replaced; the checksum line stays as
    // it was, so the file now disagrees with its own sum.
    for (std::string &l : lines)
        if (l.rfind("E1\t", 0) == 0) {
            l = "E1\t0x3E800000;";
            edited = true;
        }
    ASSERT_TRUE(edited);
    const int32_t after = TEncryptionFile::CheckSum(lines);
    ASSERT_NE(before, after);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // JoinPlainLines and EncryptBytes build the file the same way the library expects, so only the
    // checksum is wrong.
    WriteBytes(dir.File("edited.ecc"), enc.EncryptBytes(JoinPlainLines(lines)));
    r = RunTool({"show", dir.File("edited.ecc")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("checksum wrong: the file says " + std::to_string(before) +
                            ", its lines give " + std::to_string(after)),
              std::string::npos)
        << r.output;

    // Other faults, each with its own words.
    auto withSum = [](Lines l) {
        // Appends a placeholder line and then sets it to the sum of the lines before it, which
        // gives a consistent checksum line.
        l.emplace_back();
        l.back() = std::to_string(TEncryptionFile::CheckSum(l));
        return l;
    };
    Lines malformed = SmallOrca3();
    malformed[8] = "Gamma\t1;;";
    // SmallOrca3 has one record more than its count states; this case keeps that extra record.
    const Lines badCount = SmallOrca3();  // Delta follows the table
    // The count record says 1 and one record follows it, but that record has an empty label.
    Lines noParam = {"Ferrox technique T version 5.20", "id\t1;", "\t1;", "\t1;", "\t0;"};
    Lines exact = SmallOrca3();
    // Dropping the last record leaves exactly as many records as the count states, so show must
    // succeed and list Gamma.
    exact.pop_back();  // five records after the count: a good file
    const struct {
        std::string name;
        std::string bytes;
        int status;
        std::string says;
    } cases[] = {
        {"missing.ecc", "", 1, "unreadable"},
        {"nolines.ecc", "\x01", 1, "checksum line missing"},
        {"wrongkey.ecc",
         [&] {
             const auto b =
                 TEncryptionFile("otherkey").EncryptBytes(JoinPlainLines(withSum(SmallOrca3())));
             return std::string(b.begin(), b.end());
         }(),
         1, "checksum line missing"},
        {"malformed.ecc", "", 1, "malformed line 8 (record 7): \"Gamma\\t1;;\""},
        {"badcount.ecc", "", 1, "bad parameter count: record 2 says 5, 6 records follow it"},
        {"noparam.ecc", "", 1, "no parameter"},
        {"exact.ecc", "", 0, "Gamma"},
    };
    // These cases are written as encrypted text with a valid checksum, so each one reaches the
    // record checks; cases with bytes of their own are written in the loop below.
    const std::pair<const char *, Lines> plain[] = {{"malformed.ecc", malformed},
                                                    {"badcount.ecc", badCount},
                                                    {"noparam.ecc", noParam},
                                                    {"exact.ecc", exact}};
    for (const auto &[name, l] : plain)
        WriteBytes(dir.File(name), enc.EncryptBytes(JoinPlainLines(withSum(l))));
    for (const auto &c : cases) {
        // missing.ecc has no bytes and is never written, so show meets a file that does not exist.
        if (!c.bytes.empty()) WriteBytes(dir.File(c.name), c.bytes);
        r = RunTool({"show", dir.File(c.name)});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
    }
    // Bad command lines.
    EXPECT_EQ(RunTool({}).status, 2);
    // orca3 and orca4 are the only layouts shown to be accepted.
    EXPECT_EQ(RunTool({"compile", "--layout", "orca5", "x", "-o", "y"}).status, 2);
}

}  // namespace
