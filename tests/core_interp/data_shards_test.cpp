// Data shards: a guest call is recorded once and replayed when its arguments
// and input bytes match; calls the shard cannot reproduce are not recorded.
#include <string>

#include "runtime/bus/data_shard.h"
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
        ds_reset();
        ds_set_enabled(1);
    }
    void TearDown() override
    {
        ds_reset();
        GuestMachine::TearDown();
    }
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
    g_ds_exception_flag = cpu_flag;
    psx_datashard_ret(&cpu);

    psx_write_word(kData + 32, 0);
    ASSERT_EQ(shard_call("add_stored", kData, 5), 1);
    EXPECT_EQ(word(kData + 16), 15u);
    EXPECT_EQ(word(kData + 32), 0u);
}

TEST_F(DataShards, OffMeansEveryCallRuns)
{
    ds_set_enabled(0);
    psx_write_word(kData, 10);
    EXPECT_EQ(shard_call("add_stored", kData, 5), 0);
    EXPECT_EQ(shard_call("add_stored", kData, 5), 0);
    EXPECT_NE(stats().find("\"enabled\":0,\"enters\":0,"), std::string::npos) << stats();
}

}  // namespace
}  // namespace guest_test
