// Data shards: a guest call is recorded once and replayed when its arguments
// and input bytes match; calls the shard cannot reproduce are not recorded.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/data_shards.h"
#include "tests/core_interp/guest_machine.h"

namespace guest_test {
namespace {

constexpr uint32_t kData = 0x80100000u;

class DataShards : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        prog = &load("interp_shards");
        // Every recorded shard is also written below the cache folder.
        cache = std::filesystem::temp_directory_path() / ("ds_cache_" + std::to_string(::getpid()));
        ds_init(cache.c_str(), "GAME");
        ds_reset();
        ds_set_enabled(1);
    }
    void TearDown() override
    {
        ds_reset();
        std::filesystem::remove_all(cache);
        GuestMachine::TearDown();
    }
    std::filesystem::path cache;
    // What native code does around a call: the shard entry, the call unless
    // replayed, and the return.
    int32_t shard_call(const char* fn, uint32_t a0, uint32_t a1)
    {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[31] = RETURN_MAGIC;
        const uint32_t key = prog->sym(fn);
        if (psx_datashard_enter(&cpu, key)) return 1;
        call(key, a0, a1);
        psx_datashard_ret(&cpu);
        return 0;
    }
    static std::string stats()
    {
        char buf[1024];
        ds_stats_json(buf, sizeof buf);
        return buf;
    }
    const GuestElf* prog = nullptr;
};

TEST_F(DataShards, ASecondCallWithTheSameInputsIsReplayed)
{
    psx_write_word(kData, 10);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 0);
    EXPECT_EQ(word(kData + 16), 15u);
    psx_write_word(kData + 16, 0);
    cpu.gpr[2] = 0;
    const uint64_t before = psx_get_cycle_count();
    ASSERT_EQ(shard_call("add_stored", kData, 5), 1);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[2], 15u);
    EXPECT_EQ(word(kData + 16), 15u);
    EXPECT_GT(psx_get_cycle_count(), before);  // the call's time is charged

    // Another input word: the shard does not match, the call runs.
    psx_write_word(kData, 11);
    EXPECT_EQ(shard_call("add_stored", kData, 5), 0);
    EXPECT_EQ(word(kData + 16), 16u);
    // Other arguments: not the recorded call either.
    EXPECT_EQ(shard_call("add_stored", kData, 6), 0);
    const std::string s = stats();
    EXPECT_NE(s.find("\"replays\":1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"verify_fail\":1,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"shards\":3,"), std::string::npos) << s;
}

TEST_F(DataShards, ScratchpadInputsAndOutputsOnAnotherPageReplay)
{
    // The input word on the scratchpad; the output on the page after the input's.
    for (const uint32_t in : {0x1F800000u, kData + 0x2FF0}) {
        psx_write_word(in, 10);
        ASSERT_EQ(shard_call("add_stored", in, 5), 0) << std::hex << in;
        psx_write_word(in + 16, 0);
        ASSERT_EQ(shard_call("add_stored", in, 5), 1) << std::hex << in;
        EXPECT_EQ(word(in + 16), 15u) << std::hex << in;
    }
    // A later call reads what the earlier one wrote: that word is its input, so changing it runs the call again.
    const uint32_t out = kData + 0x3000;
    ASSERT_EQ(shard_call("add_stored", out, 1), 0);
    psx_write_word(out, 20);
    EXPECT_EQ(shard_call("add_stored", out, 1), 0);
    EXPECT_EQ(word(out + 16), 21u);
}

// The shard file "<cache>/<game>/datashards/<key>_<read crc>.dss": header,
// argument and returned registers, then the read and the written ranges with
// their bytes, all little-endian.
TEST_F(DataShards, ARecordedShardIsWrittenToTheCacheFolder)
{
    ds_init(nullptr, "OTHER");  // half a folder name changes nothing
    ds_init("/nonexistent", nullptr);
    psx_write_word(kData, 10);
    cpu.gpr[6] = 0x66, cpu.gpr[7] = 0x77;
    cpu.hi = 0x1111, cpu.lo = 0x2222;
    ASSERT_EQ(shard_call("add_stored", kData, 5), 0);
    const uint32_t key = prog->sym("add_stored");
    const uint8_t input[4] = {10, 0, 0, 0};
    char name[32];
    std::snprintf(name, sizeof name, "%08X_%08X.dss", key, crc32_compute(input, 4));
    const std::filesystem::path file = cache / "GAME" / "datashards" / name;
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(b.size(), 124u + 8 + 4 + 8 + 4);
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
               uint32_t(uint8_t(b[at + 3])) << 24;
    };
    EXPECT_EQ(u32(0), 0x31534450u);
    EXPECT_EQ(b.substr(0, 4), "PDS1");
    EXPECT_EQ(u32(4), key);
    const uint64_t cycles = u32(8) | uint64_t(u32(12)) << 32;
    EXPECT_GT(cycles, 0u);
    EXPECT_LT(cycles, 1000u);
    EXPECT_EQ(u32(16), 1u) << "read ranges";
    EXPECT_EQ(u32(20), 1u) << "write ranges";
    EXPECT_EQ(u32(24), 4u) << "read bytes";
    EXPECT_EQ(u32(28), 4u) << "written bytes";
    EXPECT_EQ(u32(32), kData);
    EXPECT_EQ(u32(36), 5u);
    EXPECT_EQ(u32(40), 0x66u);
    EXPECT_EQ(u32(44), 0x77u);
    // r1-r15, r24, r25, HI, LO at the return.
    EXPECT_EQ(u32(48 + 4 * 1), 15u) << "v0";
    EXPECT_EQ(u32(48 + 4 * 7), 10u) << "t0";
    EXPECT_EQ(u32(48 + 4 * 17), 0x1111u);
    EXPECT_EQ(u32(48 + 4 * 18), 0x2222u);
    EXPECT_EQ(u32(124), kData & 0x7FFFFFu);
    EXPECT_EQ(u32(128), 4u);
    EXPECT_EQ(b.substr(132, 4), std::string("\x0A\0\0\0", 4));
    EXPECT_EQ(u32(136), (kData + 16) & 0x7FFFFFu);
    EXPECT_EQ(u32(140), 4u);
    EXPECT_EQ(u32(144), 15u);
}

TEST_F(DataShards, ADeviceReadPoisonsTheRecording)
{
    ASSERT_EQ(shard_call("read_device", 0, 0), 0);
    EXPECT_EQ(shard_call("read_device", 0, 0), 0);
    const std::string s = stats();
    EXPECT_NE(s.find("\"shards\":0,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"captures_poisoned\":2,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"poison_mmio\":2,"), std::string::npos) << s;
}

TEST_F(DataShards, AByteWrittenThenReadIsAnOutputOnly)
{
    psx_write_word(kData, 1);
    ASSERT_EQ(shard_call("write_then_read", kData, 7), 0);
    psx_write_word(kData, 99);  // not an input: the replay still matches
    ASSERT_EQ(shard_call("write_then_read", kData, 7), 1);
    EXPECT_EQ(word(kData), 7u);
    EXPECT_EQ(cpu.gpr[2], 7u);
}

// An interrupt handler that runs inside the recorded call: its store is not
// an output of the call, so the replay does not repeat it.
TEST_F(DataShards, AccessesInsideAnInterruptHandlerAreNotRecorded)
{
    psx_write_word(kData, 10);
    cpu.gpr[4] = kData;
    cpu.gpr[5] = 5;
    cpu.gpr[31] = RETURN_MAGIC;
    const uint32_t key = prog->sym("add_stored");
    ASSERT_EQ(psx_datashard_enter(&cpu, key), 0);
    call(key, kData, 5);
    static const uint8_t in_handler = 1;
    const uint8_t* const cpu_flag = g_ds_exception_flag;
    g_ds_exception_flag = &in_handler;
    psx_write_word(kData + 32, 0xABCD);
    psx_read_word(kData + 48);  // not an input either
    g_ds_exception_flag = cpu_flag;
    psx_datashard_ret(&cpu);

    psx_write_word(kData + 32, 0);
    psx_write_word(kData + 48, 0x1234);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 1);
    EXPECT_EQ(word(kData + 16), 15u);
    EXPECT_EQ(word(kData + 32), 0u);
}

// A call may touch at most 4 MiB of distinct bytes (read or written); one
// byte more and it is not recorded.
TEST_F(DataShards, ACallOverTheByteBudgetIsNotRecorded)
{
    cpu.gpr[4] = kData;
    cpu.gpr[5] = 5;
    cpu.gpr[31] = RETURN_MAGIC;
    const uint32_t key = prog->sym("add_stored");
    ASSERT_EQ(psx_datashard_enter(&cpu, key), 0);
    constexpr uint32_t kBudget = 4u << 20;
    uint32_t touched = 0;
    for (uint32_t a = 0; a < g_psx_ram_size && touched < kBudget; a += 4, touched += 4) psx_read_word(0x80000000u + a);
    for (uint32_t a = 0; a < g_psx_ram_size && touched < kBudget; a += 4, touched += 4)
        psx_write_word(0x80000000u + a, psx_read_word(0x80000000u + a));
    ASSERT_EQ(touched, kBudget);
    EXPECT_NE(stats().find("\"captures_poisoned\":0,"), std::string::npos) << stats();
    psx_write_byte(0x1F800000u, 0);
    call(key, kData, 5);
    psx_datashard_ret(&cpu);
    const std::string s = stats();
    EXPECT_NE(s.find("\"shards\":0,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"poison_budget\":1,"), std::string::npos) << s;
}

// Switching off or resetting in the middle of a recording ends it: nothing
// is made from it, and a reset forgets every shard and count.
TEST_F(DataShards, SwitchingOffOrResettingEndsTheRecording)
{
    EXPECT_EQ(ds_enabled(), 1);
    psx_write_word(kData, 10);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 0);
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = RETURN_MAGIC;
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020400), 0);
    psx_read_word(kData + 0x100);
    ds_set_enabled(1);  // switching on again is not an end
    EXPECT_EQ(g_ds_recording, 1u);
    EXPECT_NE(stats().find("\"recording\":1,"), std::string::npos) << stats();
    ds_set_enabled(0);
    EXPECT_EQ(g_ds_recording, 0u);
    EXPECT_EQ(ds_enabled(), 0);
    psx_datashard_ret(&cpu);
    ds_set_enabled(1);
    EXPECT_NE(stats().find("\"shards\":1,"), std::string::npos) << stats();
    // The read flagged before the switch is not an input of a later recording.
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020400), 0);
    psx_datashard_ret(&cpu);
    psx_write_word(kData + 0x100, 0x99);
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80020400), 1);

    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020404), 0);
    psx_read_word(kData + 0x200);
    ds_reset();
    EXPECT_EQ(g_ds_recording, 0u);
    EXPECT_EQ(ds_enabled(), 0) << "a reset leaves the feature off";
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80020404), 0);
    EXPECT_NE(stats().find("\"enabled\":0,\"enters\":0,"), std::string::npos) << stats();
    ds_set_enabled(1);
    EXPECT_NE(stats().find("\"enters\":0,\"replays\":0,\"captures_armed\":0,\"captures_ok\":0,"), std::string::npos)
        << stats();
    EXPECT_NE(stats().find("\"shards\":0,"), std::string::npos) << stats();
    EXPECT_EQ(shard_call("add_stored", kData, 5), 0) << "the shards are gone";
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020408), 0);
    psx_datashard_ret(&cpu);
    psx_write_word(kData + 0x200, 0x99);
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80020408), 1) << "nor is the read before the reset an input";
}

TEST_F(DataShards, OffMeansEveryCallRuns)
{
    ds_set_enabled(0);
    psx_write_word(kData, 10);
    EXPECT_EQ(shard_call("add_stored", kData, 5), 0);
    EXPECT_EQ(shard_call("add_stored", kData, 5), 0);
    EXPECT_NE(stats().find("\"enabled\":0,\"enters\":0,"), std::string::npos) << stats();
}

// Each cause poisons the armed recording once and names its key; none of
// them leaves a shard, and outside a recording none counts.
TEST_F(DataShards, EveryPoisonCauseIsCountedOnceAndLeavesNoShard)
{
    struct Cause {
        const char* member;
        void (*poison)(CPUState*, uint32_t key);
    };
    const Cause causes[] = {
        {"poison_mmio", [](CPUState*, uint32_t) { ds_note_mmio(); }},
        {"poison_dma", [](CPUState*, uint32_t) { ds_note_dma_write(); }},
        {"poison_thread", [](CPUState*, uint32_t) { ds_note_thread_switch(); }},
        {"poison_stale", [](CPUState* c, uint32_t key) { EXPECT_EQ(psx_datashard_enter(c, key), 0); }},
        {"poison_stale", [](CPUState* c, uint32_t key) {
             CPUState other = *c;
             EXPECT_EQ(psx_datashard_enter(&other, key + 4), 0);
         }},
        {"poison_mmio", [](CPUState*, uint32_t) { ds_note_read(0x1F801070, 4); }},
        {"poison_mmio", [](CPUState*, uint32_t) { ds_note_write(0x1F801C00, 2); }},
        {"poison_mmio", [](CPUState*, uint32_t) { ds_note_read(0x80800000, 4); }},
        {"poison_mmio", [](CPUState*, uint32_t) { ds_note_read(0x1F800400, 4); }},
        {"poison_mmio", [](CPUState*, uint32_t) { ds_note_read(0x1F000000, 4); }},
    };
    const uint32_t key = prog->sym("add_stored");
    for (const Cause& c : causes) {
        ds_reset();
        ds_set_enabled(1);
        ds_note_mmio();  // not recording: nothing
        cpu.gpr[4] = kData;
        cpu.gpr[29] = 0x801FFF00;
        cpu.gpr[31] = RETURN_MAGIC;
        ASSERT_EQ(psx_datashard_enter(&cpu, key), 0);
        c.poison(&cpu, key);
        ds_note_dma_write();  // a second cause in the same recording
        psx_datashard_ret(&cpu);
        const std::string s = stats();
        EXPECT_NE(s.find("\"captures_poisoned\":1,"), std::string::npos) << c.member << " " << s;
        EXPECT_NE(s.find("\"shards\":0,"), std::string::npos) << c.member << " " << s;
        EXPECT_NE(s.find("\"" + std::string(c.member) + "\":1"), std::string::npos) << s;
        char name[32];
        std::snprintf(name, sizeof name, "\"last_poison_key\":\"0x%08X\"", key);
        EXPECT_NE(s.find(name), std::string::npos) << c.member << " " << s;
        EXPECT_EQ(g_ds_recording, 0u) << c.member;
    }
    // ROM and above are ignored rather than poisoned.
    ds_reset();
    ds_set_enabled(1);
    ASSERT_EQ(psx_datashard_enter(&cpu, key), 0);
    ds_note_read(0xBFC00000, 4);
    ds_note_write(0xFFFE0130, 4);
    psx_datashard_ret(&cpu);
    EXPECT_NE(stats().find("\"captures_poisoned\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"shards\":1,"), std::string::npos) << stats();
}

// A call made inside the recorded one belongs to it: its return ends
// nothing, the outer return makes the one shard.
TEST_F(DataShards, ANestedCallIsPartOfTheRecordedOne)
{
    const uint32_t outer = prog->sym("add_stored"), inner = prog->sym("write_then_read");
    psx_write_word(kData, 10);
    cpu.gpr[4] = kData;
    cpu.gpr[5] = 5;
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = RETURN_MAGIC;
    ASSERT_EQ(psx_datashard_enter(&cpu, outer), 0);
    CPUState nested = cpu;  // same context object as native code uses
    cpu.gpr[29] -= 0x20;
    cpu.gpr[31] = 0x80010000;
    EXPECT_EQ(psx_datashard_enter(&cpu, inner), 0);
    psx_write_word(kData + 0x40, 0x77);  // the inner call's output
    psx_datashard_ret(&cpu);             // not the armed function's return
    EXPECT_EQ(g_ds_recording, 1u);
    CPUState other = nested;
    psx_datashard_ret(&other);  // another context with the armed sp and ra
    EXPECT_EQ(g_ds_recording, 1u);
    cpu.gpr[29] = nested.gpr[29];  // the armed sp with another ra
    psx_datashard_ret(&cpu);
    EXPECT_EQ(g_ds_recording, 1u);
    cpu.gpr[29] = nested.gpr[29] - 0x20;  // the armed ra with another sp
    cpu.gpr[31] = nested.gpr[31];
    psx_datashard_ret(&cpu);
    EXPECT_EQ(g_ds_recording, 1u);
    cpu.gpr[29] = nested.gpr[29];
    cpu.gpr[31] = nested.gpr[31];
    call(outer, kData, 5);
    psx_datashard_ret(&cpu);
    EXPECT_EQ(g_ds_recording, 0u);
    EXPECT_NE(stats().find("\"shards\":1,"), std::string::npos) << stats();
    psx_write_word(kData + 0x40, 0);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 1);
    EXPECT_EQ(word(kData + 0x40), 0x77u) << "the nested call's store is replayed";
}

// The statistics are the whole JSON member list, in order.
TEST_F(DataShards, StatisticsListEveryMemberInOrder)
{
    psx_write_word(kData, 10);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 0);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 1);
    const uint32_t key = prog->sym("add_stored");
    const std::string got = std::regex_replace(stats(), std::regex("\"cyc_credited\":[1-9][0-9]*"), "\"cyc_credited\":N");
    char want[1024];
    std::snprintf(want, sizeof want,
                  "\"enabled\":1,\"enters\":2,\"replays\":1,\"captures_armed\":1,\"captures_ok\":1,"
                  "\"captures_poisoned\":0,\"verify_fail\":0,\"shards\":1,\"bytes_replayed\":4,\"cyc_credited\":N,"
                  "\"recording\":0,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x00000000\",\"poison_mmio\":0,"
                  "\"poison_dma\":0,\"poison_thread\":0,\"poison_budget\":0,\"poison_stale\":0",
                  key);
    EXPECT_EQ(got, want);
    char small[8];
    EXPECT_GT(ds_stats_json(small, sizeof small), int(sizeof small)) << "the length it needed";
    EXPECT_EQ(ds_stats_json(nullptr, 64), 0);
    EXPECT_EQ(ds_stats_json(small, 0), 0);
    EXPECT_GT(ds_stats_json(small, 1), 1);
}

// The read ranges as the shard file lists them: runs of read bytes, joined
// across a page boundary only where the pages follow on and the run does.
TEST_F(DataShards, ReadRangesFollowRunsAcrossThePages)
{
    const uint32_t reads[] = {0x80102FFC, 0x80103000, 0x80104FFC, 0x80105010, 0x80106FFC, 0x80108000, 0x8010AFFC};
    const uint32_t want[] = {0x102FFC, 8, 0x104FFC, 4, 0x105010, 4, 0x106FFC, 4, 0x108000, 4, 0x10AFFC, 4};
    for (uint32_t a : reads) psx_write_word(a, a * 2654435761u);
    std::string bytes;
    for (uint32_t a : reads) {
        const uint32_t v = a * 2654435761u;
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    // Twice, with two keys: the second recording starts from a clean page list.
    for (const uint32_t key : {0x80020000u, 0x80020100u}) {
        cpu.gpr[29] = 0x801FFF00;
        cpu.gpr[31] = RETURN_MAGIC;
        ASSERT_EQ(psx_datashard_enter(&cpu, key), 0);
        for (uint32_t a : reads) psx_read_word(a);
        psx_read_word(0xBFC00000);  // ROM is not an input
        psx_datashard_ret(&cpu);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%08X_", key);
        std::string b;
        for (const auto& e : std::filesystem::directory_iterator(cache / "GAME" / "datashards"))
            if (e.path().filename().string().rfind(prefix, 0) == 0) {
                std::ifstream in(e.path(), std::ios::binary);
                b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        ASSERT_GE(b.size(), 124u + sizeof want) << std::hex << key;
        auto u32 = [&](size_t at) {
            return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
                   uint32_t(uint8_t(b[at + 3])) << 24;
        };
        EXPECT_EQ(u32(16), 6u) << std::hex << key;
        EXPECT_EQ(u32(24), 28u) << std::hex << key;
        for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(u32(124 + 4 * i), want[i]) << std::hex << key << " " << i;
        EXPECT_EQ(b.substr(124 + sizeof want, 28), bytes) << "the input bytes in address order";
        // The inputs replay as recorded, and the last one counts.
        EXPECT_EQ(psx_datashard_enter(&cpu, key), 1);
        psx_write_byte(0x8010AFFF, 0);
        EXPECT_EQ(psx_datashard_enter(&cpu, key), 0);
        psx_datashard_ret(&cpu);
        psx_write_word(0x8010AFFC, 0x8010AFFCu * 2654435761u);
    }
}

// A replay sets exactly the caller-saved registers the call returned with;
// the others keep what the caller had.
TEST_F(DataShards, AReplaySetsTheReturnedRegisters)
{
    const uint32_t key = 0x80020200;
    auto entry = [&] {
        for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0xEE000000u + r;
        cpu.gpr[29] = 0x801FFF00;
        cpu.gpr[31] = RETURN_MAGIC;
        cpu.hi = 0xEE0000AA;
        cpu.lo = 0xEE0000BB;
    };
    const uint32_t saved[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};
    entry();
    psx_advance_cycles(1234);  // the call starts later than the clock's start
    ASSERT_EQ(psx_datashard_enter(&cpu, key), 0);
    for (uint32_t r = 1; r < 29; ++r) cpu.gpr[r] = 0x1000u + r;  // what the call left
    cpu.hi = 0x2000;
    cpu.lo = 0x3000;
    psx_advance_cycles(5000);  // the call's time
    psx_datashard_ret(&cpu);
    entry();
    cpu.pc = 0;
    const uint64_t before = psx_get_cycle_count();
    ASSERT_EQ(psx_datashard_enter(&cpu, key), 1);
    EXPECT_EQ(psx_get_cycle_count() - before, 5000u) << "the replay charges the recorded time";
    for (uint32_t r = 1; r < 32; ++r) {
        const bool set = std::find(std::begin(saved), std::end(saved), r) != std::end(saved);
        EXPECT_EQ(cpu.gpr[r], set ? 0x1000u + r : r == 29 ? 0x801FFF00u : r == 31 ? RETURN_MAGIC : 0xEE000000u + r)
            << "r" << r;
    }
    EXPECT_EQ(cpu.hi, 0x2000u);
    EXPECT_EQ(cpu.lo, 0x3000u);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
}

// A word the call reads and then changes: its input is the value it read.
TEST_F(DataShards, AnInputIsTheValueFirstRead)
{
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = RETURN_MAGIC;
    psx_write_word(kData, 41);
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020500), 0);
    psx_write_word(kData, psx_read_word(kData) + 1);
    psx_datashard_ret(&cpu);
    psx_write_word(kData, 41);
    EXPECT_EQ(psx_datashard_enter(&cpu, 0x80020500), 1);
    EXPECT_EQ(word(kData), 42u);
    EXPECT_EQ(ds_apply(nullptr, nullptr), 0u);
    EXPECT_EQ(ds_apply(&cpu, nullptr), 0u);
}

// A replay stores every output byte in place, the scratchpad's first one
// too, and marks the RAM it wrote as possibly changed code.
TEST_F(DataShards, AReplayStoresTheOutputsAndMarksTheRam)
{
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = RETURN_MAGIC;
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020600), 0);
    psx_write_word(0x1F800000, 0x11223344);
    psx_write_word(kData + 0x1000, 0x55667788);
    psx_datashard_ret(&cpu);
    psx_write_word(0x1F800000, 0);
    psx_write_word(kData + 0x1000, 0);
    const std::vector<uint32_t> clean(64, 0);
    dirty_ram_set_bitmap_words(clean.data(), 64);
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020600), 1);
    EXPECT_EQ(psx_read_word(0x1F800000), 0x11223344u);
    EXPECT_EQ(word(kData + 0x1000), 0x55667788u);
    const uint32_t page = ((kData + 0x1000) & 0x1FFFFF) >> 12;
    EXPECT_EQ(dirty_ram_get_bitmap_word(page >> 5), 1u << (page & 31));
}

// Keys spread over the shard table and collide in it; each replays its own.
TEST_F(DataShards, ShardsAreFoundByKeyAndArguments)
{
    const uint32_t keys[] = {0x80020000, 0x80020004, 0x80020100, 0x80020104, 0x800200FC, 0x80030000};
    for (uint32_t k : keys) {
        cpu.gpr[4] = k;
        cpu.gpr[29] = 0x801FFF00;
        cpu.gpr[31] = RETURN_MAGIC;
        ASSERT_EQ(psx_datashard_enter(&cpu, k), 0);
        cpu.gpr[2] = k ^ 0x5A5A;
        psx_datashard_ret(&cpu);
    }
    for (uint32_t k : keys) {
        cpu.gpr[4] = k;
        cpu.gpr[2] = 0;
        EXPECT_EQ(psx_datashard_enter(&cpu, k), 1) << std::hex << k;
        EXPECT_EQ(cpu.gpr[2], k ^ 0x5A5A) << std::hex << k;
    }
    // Another key in the same bucket with the first one's arguments is not its shard.
    cpu.gpr[4] = keys[0];
    EXPECT_EQ(psx_datashard_enter(&cpu, keys[2]), 0);
    psx_datashard_ret(&cpu);
    EXPECT_EQ(psx_datashard_enter(nullptr, keys[0]), 0);
    // A scratchpad input at its first byte: a changed value runs the call.
    psx_write_word(0x1F800000, 10);
    ASSERT_EQ(shard_call("add_stored", 0x1F800000, 5), 0);
    ASSERT_EQ(shard_call("add_stored", 0x1F800000, 5), 1);
    psx_write_byte(0x1F800000, 11);
    EXPECT_EQ(shard_call("add_stored", 0x1F800000, 5), 0);
}

// Bytes read or written again count once against the 4 MiB budget.
TEST_F(DataShards, RepeatedAccessesCountOnceAgainstTheBudget)
{
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = RETURN_MAGIC;
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020300), 0);
    for (int i = 0; i < 1100000; ++i) psx_read_word(kData);
    for (int i = 0; i < 1100000; ++i) psx_write_word(kData + 4, uint32_t(i));
    psx_datashard_ret(&cpu);
    EXPECT_NE(stats().find("\"captures_poisoned\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"shards\":1,"), std::string::npos) << stats();
}

}  // namespace
}  // namespace guest_test
