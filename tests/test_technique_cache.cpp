// The cache of parsed technique files: one file loaded on sixteen channels
// is deciphered once, and a file rewritten in any way (same size, same
// second, times set back by hand, replaced by another file) is read anew.
// Loads go through the exports to an emulated instrument whose sixteen
// channels record the blocks they receive (127.0.9.1..9); the rest uses a
// cache of its own on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "Global.h"
#include "Settings.h"
#include "SimChannel.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UKernelCom.h"
#include "UTechniqueCache.h"
#include "UTechniqueFile.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::ScopedLockDir;
using ferrox::testing::TTempDir;

namespace {

// A kernel channel that takes every block and keeps the values of the last
// one. Called on the emulator's thread; read by the test under the lock.
class TRecordingChannel final : public ISimChannel {
public:
    int16_t Handle(uint32_t, const uint32_t *req, uint32_t, uint32_t *ans,
                   uint32_t *ansWords) override {
        std::lock_guard<std::mutex> g(m);
        *ansWords = 0;
        if (req[0] == CMD_KERNEL_GET_CH_INFOS) {
            std::fill(ans, ans + 33, 0u);
            ans[8] = 524;
            ans[12] = 10;
            ans[13] = 5;
            ans[14] = 7;
            ans[32] = 1;
            *ansWords = 33;
        } else if (req[0] == CMD_KERNEL_LOAD_PROTOCOL) {
            last.assign(req + 3, req + 3 + req[2]);
            ++blocks;
            ans[0] = 0;
            *ansWords = 1;
        } else if (req[0] == CMD_KERNEL_MAKE_PROTOCOL) {
            ans[0] = 0;
            *ansWords = 1;
        }
        return 0;
    }
    std::vector<uint32_t> Last() {
        std::lock_guard<std::mutex> g(m);
        return last;
    }

    std::mutex m;
    std::vector<uint32_t> last;
    int blocks = 0;
};

// An ORCA3-layout technique: id, revision, count, then "Level" and `extra`
// unlabelled records, all with the value `fill` (as text of fixed width, so
// that two files of different values have the same size).
std::vector<uint8_t> Technique(uint32_t fill, int extra = 4) {
    char v[16];
    std::snprintf(v, sizeof v, "%05u", fill);
    std::vector<std::string> lines = {"Cache test version 5.20", "id\t103;", "\t1;",
                                      "\t" + std::to_string(extra + 1) + ";",
                                      std::string("Level\t") + v + ";"};
    for (int i = 0; i < extra; ++i) lines.push_back(std::string("\t") + v + ";");
    lines.push_back("");
    lines.back() = std::to_string(TEncryptionFile::CheckSum(lines));
    return TEncryptionFile(TechniqueKey()).EncryptBytes(JoinPlainLines(lines));
}

class TSixteenChannels {
public:
    explicit TSixteenChannels(const std::string &address) {
        TSimBoard b = *SimPreset("orca3");
        b.address = address;
        FServer = std::make_unique<TSimServer>(std::vector<TSimBoard>{b});
        for (int c = 0; c < 16; ++c) {
            auto ch = std::make_unique<TRecordingChannel>();
            channels[c] = ch.get();
            FServer->SetChannel(0, c, std::move(ch));
        }
        error = FServer->Open();
        if (error.empty()) FThread = std::make_unique<TSimThread>(*FServer);
    }
    ~TSixteenChannels() {
        FThread.reset();
        FServer.reset();
    }
    TRecordingChannel *channels[16] = {};
    std::string error;

private:
    std::unique_ptr<TSimServer> FServer;
    std::unique_ptr<TSimThread> FThread;
};

class TechniqueCache : public ::testing::Test {
protected:
    void SetUp() override {
        LocalInfos.DebugMode = false;
        TTechniqueCache::Instance().Clear();
    }
    void TearDown() override { ConnManager().CloseAll(); }
    int32_t Connect(const char *address) {
        int32_t id = -1;
        TDeviceInfos infos{};
        EXPECT_EQ(OV_Connect(address, 2, &id, &infos), ERR_NOERROR);
        return id;
    }
    // Loads file on channel ch (0-based) with no host value but the
    // technique's own; the records sent are what the channel got.
    static int32_t Load(int32_t id, uint8_t ch, const std::string &file) {
        TEccParam p{};
        std::memcpy(p.ParamStr, "Level", 5);
        p.ParamType = PARAM_INT32;
        p.ParamIndex = 1;  // the first unlabelled element: leaves "Level" itself alone
        p.ParamVal = 777;
        return OV_LoadTechnique(id, ch, file.c_str(), TEccParams{1, &p}, 1, 1, 0);
    }
    ScopedLockDir lockDir_;
    TTempDir dir_;
};

struct timespec MTime(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

void SetMTime(const std::string &path, const struct timespec &t) {
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(TechniqueCache, OneFileOnSixteenChannelsIsParsedOnce) {
    TSixteenChannels inst("127.0.9.1");
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.9.1");
    const std::string file = dir_.Write("t.ecc", Technique(42));
    const auto before = TTechniqueCache::Instance().Stats();
    for (uint8_t ch = 0; ch < 16; ++ch) ASSERT_EQ(Load(id, ch, file), ERR_NOERROR) << int(ch);
    const auto after = TTechniqueCache::Instance().Stats();
    EXPECT_EQ(after.parses - before.parses, 1u);
    EXPECT_EQ(after.hits - before.hits, 15u);
    // Every channel got the file's records with its own copy of the host's
    // value: the shared records were not patched in place.
    const std::vector<uint32_t> want = {103, 1, 5, 42, 777, 42, 42, 42};
    for (int c = 0; c < 16; ++c) EXPECT_EQ(inst.channels[c]->Last(), want) << c;
}

TEST_F(TechniqueCache, EveryKindOfRewriteIsSeenAtTheNextLoad) {
    TSixteenChannels inst("127.0.9.2");
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.9.2");
    TRecordingChannel &ch = *inst.channels[0];
    const std::string file = dir_.Write("t.ecc", Technique(11));
    ASSERT_EQ(Load(id, 0, file), ERR_NOERROR);
    EXPECT_EQ(ch.Last()[3], 11u);
    ASSERT_EQ(Load(id, 0, file), ERR_NOERROR);  // unchanged: still right
    EXPECT_EQ(ch.Last()[3], 11u);

    // Rewritten in place with the same size, within the same second.
    const uintmax_t size = std::filesystem::file_size(file);
    const struct timespec t0 = MTime(file);
    dir_.Write("t.ecc", Technique(22));
    ASSERT_EQ(std::filesystem::file_size(file), size);
    ASSERT_EQ(Load(id, 0, file), ERR_NOERROR);
    EXPECT_EQ(ch.Last()[3], 22u);

    // Rewritten again and its modification time set back to the previous
    // one to the nanosecond (what a coarse clock may give, or a copy tool).
    const struct timespec t1 = MTime(file);
    dir_.Write("t.ecc", Technique(33));
    SetMTime(file, t1);
    ASSERT_EQ(Load(id, 0, file), ERR_NOERROR);
    EXPECT_EQ(ch.Last()[3], 33u);

    // Replaced by another file of the same size and times.
    const std::string other = dir_.Write("other.ecc", Technique(44));
    SetMTime(other, t0);
    std::filesystem::rename(other, file);
    ASSERT_EQ(Load(id, 0, file), ERR_NOERROR);
    EXPECT_EQ(ch.Last()[3], 44u);

    // Broken in place: the checksum error comes back, not the old records;
    // a missing file is missing.
    std::vector<uint8_t> broken = Technique(44);
    broken[20] ^= 0x10;
    dir_.Write("t.ecc", broken);
    EXPECT_EQ(Load(id, 0, file), ERR_TECH_ECCFILECORRUPTED);
    std::filesystem::remove(file);
    EXPECT_EQ(Load(id, 0, file), ERR_TECH_ECCFILENOTEXISTS);
}

// A file left alone for longer than the file system's time granularity is
// then served on its times alone, and a later rewrite still moves them.
TEST_F(TechniqueCache, AnOldFileIsServedOnItsTimesAndItsRewriteStillSeen) {
    TTechniqueCache cache;
    const std::string file = dir_.Write("t.ecc", Technique(5));
    auto a = cache.Get(file);
    ASSERT_EQ(a->status, ERR_NOERROR);
    EXPECT_EQ(cache.Get(file), a);
    EXPECT_EQ(cache.Stats().checks, 1u);  // changed a moment ago: compared byte for byte
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(cache.Get(file), a);  // the last comparison; the entry is plain now
    const uint64_t checks = cache.Stats().checks;
    EXPECT_EQ(cache.Get(file), a);
    EXPECT_EQ(cache.Stats().checks, checks);
    EXPECT_EQ(cache.Stats().parses, 1u);

    dir_.Write("t.ecc", Technique(6));
    auto b = cache.Get(file);
    ASSERT_NE(b, a);
    EXPECT_EQ(b->records[3].value, 6u);
    EXPECT_EQ(a->records[3].value, 5u);  // a holder keeps its own image
    EXPECT_EQ(cache.Stats().parses, 2u);
}

TEST_F(TechniqueCache, BoundedInEntriesAndUnreadableFilesThrow) {
    TTechniqueCache cache;
    std::vector<std::string> files;
    for (size_t i = 0; i < kTechniqueCacheEntries + 6; ++i)
        files.push_back(dir_.Write("f" + std::to_string(i) + ".ecc", Technique(uint32_t(i))));
    for (const auto &f : files) ASSERT_EQ(cache.Get(f)->status, ERR_NOERROR);
    EXPECT_EQ(cache.Stats().entries, kTechniqueCacheEntries);
    EXPECT_GT(cache.Stats().bytes, 0u);
    EXPECT_LE(cache.Stats().bytes, kTechniqueCacheBytes);
    const uint64_t parses = cache.Stats().parses;
    cache.Get(files.back());  // recent: kept
    EXPECT_EQ(cache.Stats().parses, parses);
    cache.Get(files.front());  // the least recently used went first
    EXPECT_EQ(cache.Stats().parses, parses + 1);

    EXPECT_THROW(cache.Get(dir_.File("missing.ecc")), std::runtime_error);
    EXPECT_THROW(cache.Get(dir_.path), std::runtime_error);  // a directory
    const std::string empty = dir_.Write("empty.ecc", {});
    EXPECT_EQ(cache.Get(empty)->status, ERR_GEN_FUNCTIONFAILED);
}

// Readers and a writer at once (run under the thread sanitizer too): every
// image handed out is one of the two versions, whole.
TEST_F(TechniqueCache, ConcurrentReadersSeeWholeVersions) {
    TTechniqueCache cache;
    const std::string file = dir_.Write("t.ecc", Technique(1, 50));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                try {
                    auto img = cache.Get(file);
                    // A file caught in the middle of its rewrite fails its checks.
                    if (img->status != ERR_NOERROR || img->recordsStatus != ERR_NOERROR) continue;
                    if (img->records.size() != 54) {
                        ++bad;
                        continue;
                    }
                    const uint32_t v = img->records[3].value;
                    if (v != 1 && v != 2) ++bad;
                    for (size_t k = 4; k < img->records.size(); ++k)
                        if (img->records[k].value != v) ++bad;
                } catch (const std::exception &) {
                }
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        dir_.Write("t.ecc", Technique(1 + i % 2, 50));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(cache.Get(file)->records[3].value, 2u);  // the last version written
}

// The instrument and technique tests read only the "dev" and "id" records of
// a cached image: the same verdicts as on all its records.
TEST_F(TechniqueCache, MarkerRecordsGiveTheVerdictsOfAllRecords) {
    const std::vector<TEccFile> files = {
        {{"id", 103}, {"", 1}, {"x", 2}},
        {{"Dev", 16}, {"id", 101}, {"ID", 103}, {"dev", 3}},
        {{"dEV", 3}, {"Id", 999}},
        {{"device", 16}, {"ids", 100}},
        {},
    };
    for (size_t i = 0; i < files.size(); ++i) {
        TEccFile markers;
        for (const auto &r : files[i])
            if (IsTestedRecordLabel(r.lbl)) markers.push_back(r);
        for (int device : {1, 12, 16, 22, 24, 26, 32}) {
            EXPECT_EQ(IsEccFileCompatible(markers, device), IsEccFileCompatible(files[i], device))
                << i << " " << device;
            EXPECT_EQ(IsAllowedTech(markers, device), IsAllowedTech(files[i], device))
                << i << " " << device;
        }
    }
    // And the image keeps exactly those.
    const std::string file = dir_.Write("t.ecc", Technique(7));
    TTechniqueCache cache;
    const auto img = cache.Get(file);
    ASSERT_EQ(img->markers.size(), 1u);
    EXPECT_EQ(img->markers[0].lbl, "id");
    EXPECT_EQ(img->markers[0].value, 103u);
}
