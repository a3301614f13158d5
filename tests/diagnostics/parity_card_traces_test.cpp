// The parity and device traces and the memory-card watches, driven directly
// the way the store paths, function entries and interrupt raises drive them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/card_watch.h"
#include "diagnostics/parity_trace.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/clock.h"
#include "runtime/native/fntrace.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Guest words the recorders read: the current-thread pointer chain and the watched words.
std::map<uint32_t, uint32_t> g_words;
uint32_t read_word(uint32_t address, void*)
{
    const auto it = g_words.find(address);
    return it == g_words.end() ? 0 : it->second;
}

void set_current_tcb(uint32_t tcb)
{
    g_words[0x108] = 0x2000;
    g_words[0x2000] = tcb;
}

void entry(uint32_t pc) { parity_trace_record(parity_kind::DISPATCH, pc, 0x8001ABCD, 0x801FFF00, pc, read_word, nullptr); }

std::vector<ParityRecord> parity_records()
{
    std::vector<ParityRecord> out(8);
    out.resize(parity_trace_get(out.data(), uint32_t(out.size())));
    return out;
}

class ParityTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_words.clear();
        parity_trace_arm(0);
        parity_trace_reset();
    }
    void TearDown() override { parity_trace_arm(0); }
};

}  // namespace

TEST_F(ParityTrace, WatchedWordsCarryTheirLastWriter)
{
    const uint32_t watch[] = {0x80001000, 0x80001010};
    parity_trace_config(0, 0, 136, 0, watch, 2);
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    g_words[0x80001000] = 0x11223344;

    // A byte at the word's last byte counts; the bytes just before and after it belong to nobody.
    const uint64_t saved_frame = s_frame_count, saved_cycle = psx_cycle_count;
    s_frame_count = 21;
    psx_cycle_count = 5000;
    parity_trace_note_write(0x1003, 1, 0x80012340);
    parity_trace_note_write(0x1014, 1, 0x80055550);
    parity_trace_note_write(0x0FFF, 1, 0x80066660);
    s_frame_count = 22;
    psx_cycle_count = 6000;
    entry(0x80020000);
    s_frame_count = saved_frame;
    psx_cycle_count = saved_cycle;
    const std::vector<ParityRecord> r = parity_records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].w[0], 0x11223344u);
    EXPECT_EQ(r[0].wwpc[0], 0x80012340u);
    EXPECT_EQ(r[0].wwpc[1], 0u);
    EXPECT_EQ(r[0].cur_tcb, 0x3000u);
    EXPECT_EQ(r[0].ra, 0x8001ABCDu);
    EXPECT_EQ(r[0].sp, 0x801FFF00u);
    EXPECT_EQ(r[0].pc, 0x80020000u);
    EXPECT_EQ(r[0].target, 0x80020000u);
    EXPECT_EQ(r[0].frame, 22u);
    EXPECT_EQ(r[0].cycle, 6000u);
    EXPECT_EQ(r[0].wwf[0], 21u);
    EXPECT_EQ(r[0].wwcy[0], 5000u);
    EXPECT_EQ(r[0].w[1], 0u) << "the second watched word reads 0 here";
    // The record before it saw no thread yet, so the first write is charged to TCB 0.
    EXPECT_EQ(r[0].wwt[0], 0u);
    EXPECT_STREQ(parity_kind_str(r[0].kind), "dispatch");
    EXPECT_STREQ(parity_kind_str(7), "?");

    // A write of size 0 is one byte: at the word's first byte it counts, just before it not.
    parity_trace_note_write(0x1000, 0, 0x80077770);
    parity_trace_note_write(0x0FFF, 0, 0x80088880);
    entry(0x80020004);
    ASSERT_EQ(parity_records().size(), 2u);
    EXPECT_EQ(parity_records()[1].wwpc[0], 0x80077770u);

    // An empty slot inside the configured count reads 0, not the word at address
    // 0, and a write there is charged to no empty slot; addresses past the
    // count are not taken.
    const uint32_t with_gap[] = {0x80001000, 0, 0x80001020};
    parity_trace_config(0, 0, 136, 0, with_gap, 2);
    g_words[0] = 0x77;
    g_words[0x80001020] = 0x99;
    parity_trace_note_write(0x0, 4, 0x80099990);
    entry(0x80020008);
    ASSERT_EQ(parity_records().size(), 3u);
    EXPECT_EQ(parity_records()[2].w[1], 0u);
    EXPECT_EQ(parity_records()[2].wwpc[1], 0u);
    EXPECT_EQ(parity_records()[2].w[2], 0u);

    // With all six slots watched, a write at the kernel's low words touches no record count.
    const uint32_t six[] = {0x80001000, 0x80001010, 0x80001020, 0x80001030, 0x80001040, 0x80001050};
    parity_trace_config(0, 0, 136, 0, six, 6);
    psx_cycle_count = 12345;
    for (uint32_t a = 0; a < 16; ++a) parity_trace_note_write(a, 1, 0x80099990);
    psx_cycle_count = saved_cycle;
    EXPECT_EQ(parity_trace_total(), 3u);
}

TEST_F(ParityTrace, OtherThreadsAreSkippedAndTheTriggerFreezes)
{
    parity_trace_config(0x3000, 0x80030000, 136, 0, nullptr, 0);
    parity_trace_arm(1);
    g_words[0x3000 + 136] = 0x80099990;
    set_current_tcb(0x4000);
    entry(0x80020000);
    EXPECT_EQ(parity_trace_total(), 0u);
    set_current_tcb(0x3000);
    entry(0x80020004);
    entry(0x80030000);
    entry(0x80020008);  // after the trigger nothing is kept
    EXPECT_EQ(parity_trace_is_frozen(), 1);
    const std::vector<ParityRecord> r = parity_records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].epc, 0x80099990u);
    EXPECT_STREQ(parity_kind_str(r[1].kind), "trigger");
    // Disarming does not unfreeze; a reset does, and keeps the switch. The
    // store paths are asked only while the trace records.
    EXPECT_EQ(g_diag_services.parity_trace_note_write, nullptr) << "frozen";
    parity_trace_arm(0);
    EXPECT_TRUE(parity_trace_is_frozen());
    parity_trace_arm(1);
    EXPECT_EQ(g_diag_services.parity_trace_note_write, nullptr) << "still frozen";
    parity_trace_reset();
    EXPECT_FALSE(parity_trace_is_frozen());
    EXPECT_TRUE(parity_trace_is_armed());
    EXPECT_EQ(parity_trace_total(), 0u);
    EXPECT_EQ(g_diag_services.parity_trace_note_write, &parity_trace_note_write);
    EXPECT_NE(g_fntrace_hot & FNTRACE_LISTEN_PARITY, 0u) << "function entries reach the trace";
    parity_trace_arm(0);
    EXPECT_EQ(g_diag_services.parity_trace_note_write, nullptr);
    EXPECT_EQ(g_fntrace_hot & FNTRACE_LISTEN_PARITY, 0u);

    // A reused slot keeps nothing of its last record; the offsets are the configuration's.
    g_words[0x3000 + 8] = 0x88;
    g_words[0x3000 + 4] = 0x44;
    parity_trace_config(0x3000, 0, 8, 4, nullptr, 3);
    parity_trace_arm(1);
    entry(0x80020010);
    ASSERT_EQ(parity_records().size(), 1u);
    EXPECT_EQ(parity_records()[0].epc, 0x88u);
    EXPECT_EQ(parity_records()[0].state, 0x44u);
    parity_trace_reset();
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    entry(0x80020014);
    ASSERT_EQ(parity_records().size(), 1u);
    EXPECT_EQ(parity_records()[0].epc, 0u);
    // No reader, no pointer to the current thread, no output buffer.
    parity_trace_record(parity_kind::DISPATCH, 0x80020018, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(parity_trace_total(), 1u);
    g_words.erase(0x108);
    entry(0x8002001C);
    ASSERT_EQ(parity_records().size(), 2u);
    EXPECT_EQ(parity_records()[1].cur_tcb, 0u);
    EXPECT_EQ(parity_trace_get(nullptr, 5), 0u);
    // Past a full ring the newest record carries its own sequence number.
    parity_trace_reset();
    for (uint32_t i = 0; i <= kParityRing; ++i) entry(0x80030000);
    ParityRecord newest{};
    ASSERT_EQ(parity_trace_get(&newest, 1), 1u);
    EXPECT_EQ(newest.seq, uint64_t(kParityRing));
    parity_trace_reset();
    entry(0x8002001C);
    entry(0x8002001C);
    // A list given with a count of 0 watches nothing.
    const uint32_t one[] = {0x80001000};
    g_words[0x80001000] = 0x55;
    parity_trace_config(0, 0, 136, 0, one, 0);
    entry(0x80020020);
    EXPECT_EQ(parity_records()[2].w[0], 0u);
}

namespace {

// Guest words of a machine whose current thread block is the one given.
template <uint32_t Tcb>
uint32_t thread_words(uint32_t address, void*)
{
    if (address == 0x108) return 0x2000;
    if (address == 0x2000) return Tcb;
    return address ^ 0x5A5A0000u;
}

// Each runs in a fresh process with standard output on standard error, and
// exits 0 when the armed traces read what the environment asked for.
[[noreturn]] void arm_named_thread()
{
    std::fflush(stdout);
    dup2(2, 1);
    setenv("PSX_PARITY_TRACE", "1", 1);
    setenv("PSX_PARITY_TCB", "0x3000", 1);
    setenv("PSX_PARITY_TRIGGER", "0x80030000", 1);
    setenv("PSX_PARITY_WATCH", "0x80001000, x 0x80001010;0x80001020 0x80001030 0x80001040 0x80001050 0x80001060", 1);
    diagnostic_traces_arm_from_env();
    bool ok = parity_trace_is_armed() && device_trace_is_armed() &&
              g_diag_services.parity_trace_record == &parity_trace_record &&
              g_diag_services.device_trace_note == &device_trace_note &&
              g_diag_services.parity_trace_is_armed == &parity_trace_is_armed;
    parity_trace_record(parity_kind::DISPATCH, 0x80020000, 0, 0, 0x80030000, thread_words<0x3000>, nullptr);
    ParityRecord r{};
    ok = ok && parity_trace_get(&r, 1) == 1 && r.epc == ((0x3000 + 136) ^ 0x5A5A0000u) &&
         r.state == (0x3000 ^ 0x5A5A0000u) && parity_trace_is_frozen();
    const uint32_t watched[] = {0x80001000, 0x80001010, 0x80001020, 0x80001030, 0x80001040, 0x80001050};
    for (int i = 0; i < kParityWatch; ++i) ok = ok && r.w[i] == (watched[i] ^ 0x5A5A0000u);
    std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void arm_defaults()
{
    std::fflush(stdout);
    dup2(2, 1);
    setenv("PSX_PARITY_TRACE", "1", 1);
    unsetenv("PSX_PARITY_TCB");
    unsetenv("PSX_PARITY_TRIGGER");
    unsetenv("PSX_PARITY_WATCH");
    diagnostic_traces_arm_from_env();
    parity_trace_record(parity_kind::DISPATCH, 0x80020000, 0, 0, 0x800CD3F8, thread_words<0xA000E35C>, nullptr);
    ParityRecord r{};
    bool ok = parity_trace_get(&r, 1) == 1 && r.epc == ((0xA000E35Cu + 136) ^ 0x5A5A0000u) && parity_trace_is_frozen();
    const uint32_t defaults[] = {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4};
    for (int i = 0; i < kParityWatch; ++i) ok = ok && r.w[i] == (defaults[i] ^ 0x5A5A0000u);
    std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void arm_device_trace_only()
{
    std::fflush(stdout);
    dup2(2, 1);
    setenv("PSX_PARITY_TRACE", "0", 1);
    setenv("PSX_DEVTRACE", "1", 1);
    diagnostic_traces_arm_from_env();
    std::_Exit(!parity_trace_is_armed() && device_trace_is_armed() ? 0 : 1);
}

// Armed by a command with nothing configured: every thread is followed, no
// address freezes the trace and no word is watched.
[[noreturn]] void arm_unconfigured()
{
    bool ok = !parity_trace_is_armed() && !parity_trace_is_frozen() && parity_trace_total() == 0 &&
              parity_trace_reads_total() == 0 && !device_trace_is_armed();
    parity_trace_arm(1);
    parity_trace_record(parity_kind::DISPATCH, 0x80020000, 0, 0, 0x800CD3F8, thread_words<0x3000>, nullptr);
    parity_trace_note_write(0x1000, 4, 0x80012340);
    ParityRecord r{};
    ok = ok && parity_trace_get(&r, 1) == 1 && r.seq == 0 && parity_trace_total() == 1 && r.cur_tcb == 0x3000 &&
         r.epc == 0 && r.state == 0 && !parity_trace_is_frozen();
    for (int i = 0; i < kParityWatch; ++i) ok = ok && r.w[i] == 0 && r.wwpc[i] == 0;
    std::_Exit(ok ? 0 : 1);
}

// A write before the first record is charged to no thread.
[[noreturn]] void write_before_any_record()
{
    const uint32_t watch[] = {0x80001000};
    parity_trace_config(0, 0, 136, 0, watch, 1);
    parity_trace_arm(1);
    parity_trace_note_write(0x1000, 4, 0x80012340);
    parity_trace_record(parity_kind::DISPATCH, 0x80020000, 0, 0, 0, thread_words<0x3000>, nullptr);
    ParityRecord r{};
    std::_Exit(parity_trace_get(&r, 1) == 1 && r.wwpc[0] == 0x80012340 && r.wwt[0] == 0 ? 0 : 1);
}

}  // namespace

// Start-up arms the traces the environment names: the watched thread block's
// saved EPC is read 136 bytes in, the watch list takes the first six numbers it
// finds, and an unset list watches the six default words.
TEST(ParityTraceEnv, StartUpArmsWhatTheEnvironmentNames)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(arm_named_thread(), testing::ExitedWithCode(0),
                "^lumivane: parity trace ARMED tcb=0x00003000 trigger=0x80030000 \\(6 watch\\)\n"
                "lumivane: device-event trace ARMED\n$");
    EXPECT_EXIT(arm_defaults(), testing::ExitedWithCode(0),
                "^lumivane: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 \\(6 watch\\)\n"
                "lumivane: device-event trace ARMED\n$");
    EXPECT_EXIT(arm_device_trace_only(), testing::ExitedWithCode(0), "^lumivane: device-event trace ARMED\n$");
    EXPECT_EXIT(arm_unconfigured(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(write_before_any_record(), testing::ExitedWithCode(0), "");
}

// A read of a watched word lands in the read ring with the slot's last writer;
// only the first watched slot it overlaps is filled.
TEST_F(ParityTrace, WatchedReadsFillTheirSlotWithTheLastWriter)
{
    const uint32_t watch[] = {0x80001000, 0x80001010, 0x80001010};
    parity_trace_config(0, 0, 136, 0, watch, 3);
    parity_trace_note_read(0x1010, 0xBEEF, 0x80012345);  // not armed: nothing
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    entry(0x80020000);  // the thread the read is charged to
    const uint64_t saved_cycle = psx_cycle_count, saved_frame = s_frame_count;
    psx_cycle_count = 8000;
    s_frame_count = 43;
    parity_trace_note_write(0x1012, 2, 0x80055550);
    psx_cycle_count = 9000;
    parity_trace_note_read(0x2000, 1, 0);  // not watched
    parity_trace_note_read(0x0FFC, 1, 0);  // its 4 bytes end just before the first word
    s_frame_count = 44;
    parity_trace_note_read(0x100F, 0xBEEF, 0x80012345);  // its 4 bytes reach the second word
    s_frame_count = saved_frame;
    psx_cycle_count = saved_cycle;
    parity_trace_note_read(0x1000, 0xCAFE, 0x80012350);
    ASSERT_EQ(parity_trace_reads_total(), 2u);
    std::vector<ParityRecord> reads(8);
    ASSERT_EQ(parity_trace_reads_get(reads.data(), 8), 2u);
    const ParityRecord& r = reads[0];
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.frame, 44u);
    EXPECT_EQ(r.kind, parity_kind::DISPATCH);
    EXPECT_EQ(r.cur_tcb, 0x3000u);
    EXPECT_EQ(r.pc, 0x80012345u);
    EXPECT_EQ(r.epc, 0x100Fu);
    EXPECT_EQ(r.target, 0xBEEFu);
    EXPECT_EQ(r.w[1], 0xBEEFu);
    EXPECT_EQ(r.wwpc[1], 0x80055550u);
    EXPECT_EQ(r.wwt[1], 0x3000u);
    entry(0x80020004);
    EXPECT_EQ(parity_records().back().wwt[1], 0x3000u) << "a record carries the writer's thread too";
    EXPECT_EQ(r.wwcy[1], 8000u);
    EXPECT_EQ(r.wwf[1], 43u);
    EXPECT_EQ(r.cycle, 9000u);
    EXPECT_EQ(r.w[2], 0u) << "only the first matching slot";
    EXPECT_EQ(r.w[0], 0u);
    EXPECT_EQ(reads[1].seq, 1u);
    EXPECT_EQ(reads[1].w[0], 0xCAFEu);
    EXPECT_EQ(reads[1].wwpc[0], 0u);
    ASSERT_EQ(parity_trace_reads_get(reads.data(), 1), 1u);
    EXPECT_EQ(reads[0].seq, 1u) << "the newest";
    // A new configuration starts the read count over; the reused slot keeps
    // nothing of its last record. A read at address 0 belongs to no empty slot,
    // and with six slots watched the reads stay inside the table.
    const uint32_t gap[] = {0x80001000, 0};
    parity_trace_config(0, 0, 136, 0, gap, 2);
    EXPECT_EQ(parity_trace_reads_total(), 0u);
    parity_trace_note_read(0x0, 5, 0);
    EXPECT_EQ(parity_trace_reads_total(), 0u);
    parity_trace_note_read(0x1000, 7, 0);
    ASSERT_EQ(parity_trace_reads_get(reads.data(), 1), 1u);
    EXPECT_EQ(reads[0].w[0], 7u);
    EXPECT_EQ(reads[0].w[1], 0u);
    EXPECT_EQ(reads[0].wwpc[1], 0u);
    const uint32_t six[] = {0x80001000, 0x80001010, 0x80001020, 0x80001030, 0x80001040, 0x80001050};
    parity_trace_config(0, 0, 136, 0, six, 6);
    for (uint32_t a = 0; a < 16; ++a) parity_trace_note_read(a, 1, 0);
    EXPECT_EQ(parity_trace_reads_total(), 0u);
    // A reset empties the read ring and forgets the last thread.
    parity_trace_note_read(0x1000, 1, 0);
    parity_trace_reset();
    EXPECT_EQ(parity_trace_reads_total(), 0u);
    parity_trace_note_write(0x1000, 4, 0x80012340);
    g_words[0x108] = 0;  // no current thread: the record does not set one either
    entry(0x80020000);
    ASSERT_EQ(parity_records().size(), 1u);
    EXPECT_EQ(parity_records()[0].wwt[0], 0u);
}

TEST(DeviceTrace, KeepsTheNewestMillionOldestFirst)
{
    device_trace_reset();
    device_trace_note(2, 7);  // off: nothing kept
    EXPECT_EQ(device_trace_total(), 0u);
    device_trace_arm(1);
    EXPECT_EQ(device_trace_is_armed(), 1);
    for (uint32_t i = 0; i < kDeviceRing + 1; ++i) device_trace_note(i % 11, i);
    device_trace_arm(0);
    std::vector<DeviceRecord> out(kDeviceRing + 5);
    ASSERT_EQ(device_trace_get(out.data(), uint32_t(out.size())), kDeviceRing);
    EXPECT_EQ(out[0].seq, 1u);
    EXPECT_EQ(out[0].detail, 1u);
    EXPECT_EQ(out[kDeviceRing - 1].seq, uint64_t(kDeviceRing));
    EXPECT_EQ(out[kDeviceRing - 1].source, kDeviceRing % 11);
    // A record carries the guest cycle and the host frame of the raise.
    const uint64_t saved_frame = s_frame_count, saved_cycle = psx_cycle_count;
    s_frame_count = 33;
    psx_cycle_count = 7777;
    device_trace_arm(1);
    device_trace_note(3, 0x80);
    device_trace_arm(0);
    s_frame_count = saved_frame;
    psx_cycle_count = saved_cycle;
    ASSERT_EQ(device_trace_get(out.data(), 1), 1u);
    EXPECT_EQ(out[0].cycle, 7777u);
    EXPECT_EQ(out[0].frame, 33u);
    EXPECT_EQ(out[0].source, 3u);
    EXPECT_EQ(out[0].detail, 0x80u);
    EXPECT_EQ(device_trace_get(nullptr, 5), 0u);
    EXPECT_EQ(device_trace_get(out.data(), 0), 0u);
    EXPECT_STREQ(device_source_str(3), "dma");
    EXPECT_STREQ(device_source_str(10), "pio");
    EXPECT_STREQ(device_source_str(11), "?");
    device_trace_reset();
}

TEST(CardWatch, SummaryFillsOnceAndTheWriteWatchIsOneShot)
{
    card_read_summary_reset();
    uint8_t data[128];
    for (int i = 0; i < 128; ++i) data[i] = uint8_t(i);
    for (uint32_t n = 0; n < 33; ++n) card_read_summary_record(0, 'R', n, 0x5A, 128, n == 1 ? nullptr : data);
    const CardReadRecord* records = nullptr;
    ASSERT_EQ(card_read_summary_get(&records), kCardReadSummaryCap);
    EXPECT_EQ(records[31].sector, 31);
    EXPECT_EQ(records[0].data[15], 15);
    EXPECT_EQ(records[1].data[15], 0);

    card_data_writes_reset();
    card_data_writes_arm(0xAB, 11, 5, 0);
    EXPECT_EQ(card_data_writes_check(0x100, 0x12, 1), 0);  // another byte: still armed
    EXPECT_EQ(card_data_writes_check(0x104, 0x77AB, 2), 1);
    EXPECT_EQ(card_data_writes_check(0x108, 0xAB, 1), 0);  // one shot
    const CardDataWrite* ring = nullptr;
    uint64_t seq = 0;
    uint32_t head = 0;
    ASSERT_EQ(card_data_writes_get(&ring, &seq, &head), 1u);
    EXPECT_EQ(ring[0].address, 0x104u);
    EXPECT_EQ(ring[0].size, 2);
    EXPECT_EQ(ring[0].card_state, 11);
    for (uint32_t i = 0; i < kCardDataWriteRing; ++i) {
        card_data_writes_arm(uint8_t(i), 10, 0, 1);
        card_data_writes_check(i, i, 4);
    }
    EXPECT_EQ(card_data_writes_get(&ring, &seq, &head), kCardDataWriteRing);
    EXPECT_EQ(seq, uint64_t(kCardDataWriteRing) + 1);
    EXPECT_EQ(head, 1u);
    card_data_writes_reset();
}

// Each record names the code that was running and the card's own fields; the
// store paths are asked only while a card byte waits for its store.
TEST(CardWatch, RecordsCarryTheRunningCodeAndTheCardFields)
{
    const uint64_t saved_cycle = psx_cycle_count;
    psx_cycle_count = 123456;
    g_debug_current_func_addr = 0x80012340;
    g_debug_last_store_pc = 0x80012388;
    card_read_summary_reset();
    card_read_summary_set_dest(0x80100000);  // no record yet: nothing to mark
    uint8_t data[128] = {};
    data[0] = 0xC5;
    EXPECT_EQ(card_read_summary_record(1, 'R', 0x3FF, 0x5A, 127, data), 127u);
    card_read_summary_record(0, 'R', 2, 0x11, 128, nullptr);
    card_read_summary_set_dest(0x80100800);
    const CardReadRecord* records = nullptr;
    ASSERT_EQ(card_read_summary_get(&records), 2u);
    const CardReadRecord& r = records[0];
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.cycle, 123456u);
    EXPECT_EQ(r.func, 0x80012340u);
    EXPECT_EQ(r.store_pc, 0x80012388u);
    EXPECT_EQ(r.sector, 0x3FF);
    EXPECT_EQ(r.slot, 1);
    EXPECT_EQ(r.command, 'R');
    EXPECT_EQ(r.checksum, 0x5A);
    EXPECT_EQ(r.data_index, 127);
    EXPECT_EQ(r.data[0], 0xC5);
    EXPECT_EQ(r.dest, 0u);
    EXPECT_EQ(records[1].seq, 1u);
    EXPECT_EQ(records[1].dest, 0x80100800u);
    card_read_summary_reset();
    EXPECT_EQ(card_read_summary_get(nullptr), 0u);

    card_data_writes_reset();
    EXPECT_EQ(g_diag_services.card_data_writes_check, nullptr);
    card_data_writes_arm(0x3C, 12, 9, 1);
    EXPECT_EQ(g_diag_services.card_data_writes_check, &card_data_writes_check);
    psx_cycle_count = 200000;
    ASSERT_EQ(card_data_writes_check(0x1FF0, 0x1234563C, 4), 1);
    EXPECT_EQ(g_diag_services.card_data_writes_check, nullptr);
    const CardDataWrite* ring = nullptr;
    uint64_t seq = 0;
    uint32_t head = 0;
    ASSERT_EQ(card_data_writes_get(&ring, &seq, &head), 1u);
    EXPECT_EQ(ring[0].seq, 0u);
    EXPECT_EQ(ring[0].cycle, 200000u);
    EXPECT_EQ(ring[0].address, 0x1FF0u);
    EXPECT_EQ(ring[0].store_pc, 0x80012388u);
    EXPECT_EQ(ring[0].func, 0x80012340u);
    EXPECT_EQ(ring[0].value, 0x1234563Cu);
    EXPECT_EQ(ring[0].card_state, 12);
    EXPECT_EQ(ring[0].data_index, 9);
    EXPECT_EQ(ring[0].size, 4);
    EXPECT_EQ(ring[0].slot, 1);
    // A reset while armed disarms as well.
    card_data_writes_arm(0x3C, 12, 9, 1);
    card_data_writes_reset();
    EXPECT_EQ(g_diag_services.card_data_writes_check, nullptr);
    EXPECT_EQ(card_data_writes_check(0x10, 0x3C, 1), 0);
    EXPECT_EQ(card_data_writes_get(nullptr, nullptr, nullptr), 0u);
    // The ring starts over at its first slot.
    card_data_writes_arm(0x77, 10, 1, 0);
    ASSERT_EQ(card_data_writes_check(0x20, 0x77, 1), 1);
    ASSERT_EQ(card_data_writes_get(&ring, &seq, &head), 1u);
    EXPECT_EQ(head, 1u);
    EXPECT_EQ(ring[0].address, 0x20u);
    card_data_writes_reset();
    psx_cycle_count = saved_cycle;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
}

namespace {

struct ParityDump : PolledDebugServer {
    void SetUp() override
    {
        g_words.clear();
        parity_trace_reset();
    }
    void TearDown() override { parity_trace_arm(0); }
};

}  // namespace

// In transitions mode a run of equal dispatch records is one entry counting
// the run, and every run counts from one again; other kinds are never folded.
TEST_F(ParityDump, TransitionsFoldEachRunOfEqualDispatchesOnItsOwn)
{
    const uint32_t watch[] = {0x80001000};
    parity_trace_config(0, 0, 136, 0, watch, 1);
    parity_trace_arm(1);
    g_words[0x80001000] = 1;
    for (int i = 0; i < 3; ++i) entry(0x80010000 + 4 * i);
    g_words[0x80001000] = 2;
    for (int i = 0; i < 2; ++i) entry(0x80020000 + 4 * i);
    for (int i = 0; i < 2; ++i)
        parity_trace_record(parity_kind::YIELD, 0x80030000, 0x8001ABCD, 0x801FFF00, 0, read_word, nullptr);
    parity_trace_arm(0);

    const json folded = json::parse(ask(R"({"cmd":"parity_dump","transitions":1})"), nullptr, false);
    ASSERT_TRUE(folded.is_object());
    EXPECT_EQ(folded["count"], 7);
    std::vector<int> reps;
    for (const json& e : folded["entries"]) reps.push_back(e["reps"].get<int>());
    EXPECT_EQ(reps, (std::vector<int>{3, 2, 1, 1}));
    EXPECT_EQ(folded["emitted"], 4);
    EXPECT_EQ(json::parse(ask(R"({"cmd":"parity_dump"})"), nullptr, false)["emitted"], 7);
}

// The newest card data writes come back oldest first, also once the ring has wrapped.
TEST_F(ParityDump, CardDataWritesListTheNewestOldestFirst)
{
    card_data_writes_reset();
    for (uint32_t i = 0; i < 3; ++i) {
        card_data_writes_arm(uint8_t(0x40 + i), 11, i, 0);
        ASSERT_EQ(card_data_writes_check(0x100 + 4 * i, 0x40 + i, 1), 1);
    }
    const auto addresses = [](const json& reply) {
        std::vector<std::string> out;
        for (const json& e : reply["entries"]) out.push_back(e["addr"].get<std::string>());
        return out;
    };
    const json two = json::parse(ask(R"({"cmd":"card_data_writes","count":2})"), nullptr, false);
    EXPECT_EQ(two["avail"], 3);
    EXPECT_EQ(addresses(two), (std::vector<std::string>{"0x00000104", "0x00000108"}));

    for (uint32_t i = 0; i < kCardDataWriteRing; ++i) {
        card_data_writes_arm(uint8_t(i), 10, 0, 1);
        card_data_writes_check(0x1000 + 4 * i, i & 0xFF, 4);
    }
    const json wrapped = json::parse(ask(R"({"cmd":"card_data_writes","count":2})"), nullptr, false);
    EXPECT_EQ(wrapped["total_seq"], kCardDataWriteRing + 3);
    EXPECT_EQ(addresses(wrapped), (std::vector<std::string>{"0x00004FF8", "0x00004FFC"}));
    EXPECT_EQ(addresses(json::parse(ask(R"({"cmd":"card_data_writes","count":0})"))),
              (std::vector<std::string>{"0x00004FFC"}));
    EXPECT_EQ(json::parse(ask(R"({"cmd":"card_data_writes"})"))["count"], 256);
    // The whole ring is asked for, but the reply stops near 64 KiB of text.
    const std::string all = ask(R"({"cmd":"card_data_writes","count":5000})");
    const json whole = json::parse(all, nullptr, false);
    EXPECT_EQ(whole["count"], kCardDataWriteRing);
    EXPECT_LT(whole["entries"].size(), 500u);
    EXPECT_LT(all.size(), 65024u + 256u);
    card_data_writes_reset();
}

// Every field of a record reaches its entry, the head reports the trace's
// switches, and "count" picks the newest records, at least one.
TEST_F(ParityDump, EntriesCarryTheRecordAndCountPicksTheNewest)
{
    const uint32_t watch[] = {0x80001000, 0x80001004, 0x80001008, 0x8000100C, 0x80001010, 0x80001014};
    parity_trace_config(0x3000, 0x800CD3F8, 136, 8, watch, 6);
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    for (uint32_t i = 0; i < 6; ++i) g_words[watch[i]] = 0x11110000 + i;
    g_words[0x3000 + 136] = 0x80045670;
    g_words[0x3000 + 8] = 0x55;
    const uint64_t saved_frame = s_frame_count, saved_cycle = psx_cycle_count;
    entry(0x80010000);  // sets the thread that the write below is charged to
    for (uint32_t i = 0; i < 6; ++i) {  // each watched word its own writer, cycle and frame
        s_frame_count = 30 + i;
        psx_cycle_count = 9000 + 10 * i;
        parity_trace_note_write(0x1000 + 4 * i, 4, 0x80012340 + 4 * i);
    }
    s_frame_count = 42;
    psx_cycle_count = 9100;
    parity_trace_record(parity_kind::YIELD, 0x80020000, 0x8001ABCD, 0x801FFF00, 0x80030000, read_word, nullptr);
    s_frame_count = saved_frame;
    psx_cycle_count = saved_cycle;

    json two = json::parse(ask(R"({"cmd":"parity_dump","count":2})"), nullptr, false);
    ASSERT_TRUE(two.is_object());
    EXPECT_EQ(two["total"], 2);
    EXPECT_EQ(two["armed"], 1);
    EXPECT_EQ(two["frozen"], 0);
    ASSERT_EQ(two["entries"].size(), 2u);
    json expected = json::parse(R"({"seq":1,"frame":42,"cycle":9100,"reps":1,"kind":"yield",
        "cur_tcb":"0x00003000","pc":"0x80020000","ra":"0x8001ABCD","sp":"0x801FFF00","epc":"0x80045670",
        "state":"0x00000055","target":"0x80030000",
        "w":["0x11110000","0x11110001","0x11110002","0x11110003","0x11110004","0x11110005"],
        "wwpc":["0x80012340","0x80012344","0x80012348","0x8001234C","0x80012350","0x80012354"],
        "wwcy":[9000,9010,9020,9030,9040,9050],"wwf":[30,31,32,33,34,35],
        "wwt":["0x00003000","0x00003000","0x00003000","0x00003000","0x00003000","0x00003000"]})");
    EXPECT_EQ(two["entries"][1], expected) << two["entries"][1].dump();
    EXPECT_EQ(two["entries"][0]["seq"], 0);

    // Reaching the trigger freezes the trace; "count" 0 still asks for one record, the newest.
    parity_trace_record(parity_kind::DISPATCH, 0x800CD3F8, 0, 0, 0x800CD3F8, read_word, nullptr);
    json one = json::parse(ask(R"({"cmd":"parity_dump","count":0})"), nullptr, false);
    EXPECT_EQ(one["frozen"], 1);
    EXPECT_EQ(one["count"], 1);
    ASSERT_EQ(one["entries"].size(), 1u);
    EXPECT_EQ(one["entries"][0]["seq"], 2);
    EXPECT_EQ(one["entries"][0]["kind"], "trigger");
    EXPECT_EQ(json::parse(ask(R"({"cmd":"parity_dump","count":999999})"))["count"], 3);
}

// Only a dispatch that repeats its successor's kind, epc, state and every
// watched word folds; a difference in any one of them ends the run, and the
// last record is always written.
TEST_F(ParityDump, TransitionsFoldOnlyExactRepeats)
{
    const uint32_t watch[] = {0x80001000, 0x80001004, 0x80001008, 0x8000100C, 0x80001010, 0x80001014};
    parity_trace_config(0x3000, 0, 136, 8, watch, 6);
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    const auto dispatch = [] { entry(0x80010000); };
    dispatch();
    dispatch();                   // run of two
    g_words[0x3000 + 136] = 1;    // epc differs
    dispatch();
    g_words[0x3000 + 8] = 1;      // state differs
    dispatch();
    g_words[0x80001014] = 1;      // the last watched word differs
    dispatch();
    dispatch();                   // run of two
    for (uint32_t i = 0; i < 6; ++i) g_words[watch[i]] = 0;
    g_words[0x3000 + 136] = 0;
    g_words[0x3000 + 8] = 0;
    dispatch();  // the newest record, all zero: nothing after it to repeat
    parity_trace_arm(0);
    json folded = json::parse(ask(R"({"cmd":"parity_dump","transitions":1})"), nullptr, false);
    ASSERT_TRUE(folded.is_object());
    std::vector<int> reps;
    for (const json& e : folded["entries"]) reps.push_back(e["reps"].get<int>());
    EXPECT_EQ(reps, (std::vector<int>{2, 1, 1, 2, 1})) << folded.dump().substr(0, 400);
    EXPECT_EQ(folded["emitted"], 5);
    EXPECT_EQ(folded["count"], 7);
}

// "reset" empties a trace before "arm" switches it; an "arm" other than 0 or 1
// leaves the switch alone. The replies end with an empty line.
TEST_F(ParityDump, ControlsResetFirstAndArmOnlyOnZeroOrOne)
{
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    entry(0x80010000);
    EXPECT_EQ(ask(R"({"cmd":"parity_ctl","id":4,"arm":2})"), "{\"id\":4,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":1}\n\n");
    EXPECT_EQ(json::parse(ask(R"({"cmd":"parity_ctl","reset":0,"arm":0})"))["total"], 1);
    EXPECT_EQ(parity_trace_is_armed(), 0);
    EXPECT_EQ(json::parse(ask(R"({"cmd":"parity_ctl","arm":-1})"))["armed"], 0);
    json reset = json::parse(ask(R"({"cmd":"parity_ctl","reset":1,"arm":1})"));
    EXPECT_EQ(reset["total"], 0);
    EXPECT_EQ(reset["armed"], 1);

    device_trace_reset();
    device_trace_arm(1);
    device_trace_note(3, 1);
    EXPECT_EQ(ask(R"({"cmd":"devtrace_ctl","id":6,"arm":7})"), "{\"id\":6,\"ok\":true,\"armed\":1,\"total\":1}\n\n");
    EXPECT_EQ(ask(R"({"cmd":"devtrace_ctl","arm":0})"), "{\"id\":0,\"ok\":true,\"armed\":0,\"total\":1}\n\n");
    EXPECT_EQ(device_trace_is_armed(), 0);
    EXPECT_EQ(ask(R"({"cmd":"devtrace_ctl","reset":1,"arm":1})"), "{\"id\":0,\"ok\":true,\"armed\":1,\"total\":0}\n\n");
    EXPECT_EQ(device_trace_is_armed(), 1);
    device_trace_arm(0);
    device_trace_reset();
}

// The device dump keeps cyc_lo <= cycle < cyc_hi (numbers in any base, an
// empty text meaning no bound) and, with "src", one source.
TEST_F(ParityDump, DeviceEventsAreFilteredByCycleAndSource)
{
    device_trace_reset();
    device_trace_arm(1);
    const uint64_t saved_frame = s_frame_count, saved_cycle = psx_cycle_count;
    const uint32_t sources[] = {0, 3, 0, 10};
    for (uint32_t i = 0; i < 4; ++i) {
        psx_cycle_count = 100 * (i + 1);
        s_frame_count = 60 + i;
        device_trace_note(sources[i], 0x40 + i);
    }
    s_frame_count = saved_frame;
    psx_cycle_count = saved_cycle;
    const auto cycles = [](json& reply) {
        std::vector<uint64_t> out;
        for (const json& e : reply["events"]) out.push_back(e["cycle"].get<uint64_t>());
        return out;
    };
    json all = json::parse(ask(R"({"cmd":"devtrace_dump"})"), nullptr, false);
    ASSERT_TRUE(all.is_object());
    EXPECT_EQ(all["total"], 4);
    EXPECT_EQ(all["armed"], 1);
    EXPECT_EQ(all["count"], 4);
    EXPECT_EQ(all["emitted"], 4);
    EXPECT_EQ(all["events"][1], json::parse(R"({"seq":1,"cycle":200,"frame":61,"srcn":3,"src":"dma","detail":65})"));
    const struct {
        const char* request;
        std::vector<uint64_t> cycles;
    } cases[] = {
        {R"({"cmd":"devtrace_dump","cyc_lo":"200","cyc_hi":"400"})", {200, 300}},
        {R"({"cmd":"devtrace_dump","cyc_lo":"0xC8"})", {200, 300, 400}},
        {R"({"cmd":"devtrace_dump","cyc_lo":"","cyc_hi":""})", {100, 200, 300, 400}},
        {R"({"cmd":"devtrace_dump","cyc_hi":"0x12C"})", {100, 200}},
        {R"({"cmd":"devtrace_dump","src":0})", {100, 300}},
        {R"({"cmd":"devtrace_dump","src":10,"cyc_lo":"100"})", {400}},
        {R"({"cmd":"devtrace_dump","count":0})", {400}},
        {R"({"cmd":"devtrace_dump","count":2})", {300, 400}},
    };
    for (const auto& c : cases) {
        json reply = json::parse(ask(c.request), nullptr, false);
        EXPECT_EQ(cycles(reply), c.cycles) << c.request;
        EXPECT_EQ(reply["emitted"], c.cycles.size()) << c.request;
    }
    device_trace_arm(0);
    device_trace_reset();
}

// A dump of a full ring stops near its 12 MiB working text with whole entries.
TEST_F(ParityDump, FullRingDumpsStopNearTwelveMebibytes)
{
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    for (uint32_t i = 0; i < kParityRing; ++i) entry(0x80010000 + 4 * i);
    parity_trace_arm(0);
    const std::string parity = ask(R"({"cmd":"parity_dump"})");
    json p = json::parse(parity, nullptr, false);
    ASSERT_TRUE(p.is_object()) << parity.size();
    EXPECT_EQ(p["count"], kParityRing);
    EXPECT_GT(p["emitted"].get<uint32_t>(), 10000u);
    EXPECT_LT(p["emitted"].get<uint32_t>(), kParityRing);
    EXPECT_EQ(p["entries"].size(), p["emitted"].get<size_t>());
    EXPECT_GE(parity.size(), size_t(0xBFF801));
    EXPECT_LT(parity.size(), size_t(0xBFF801) + 1024);

    device_trace_reset();
    device_trace_arm(1);
    for (uint32_t i = 0; i < kDeviceRing; ++i) device_trace_note(i % 11, i);
    device_trace_arm(0);
    const std::string device = ask(R"({"cmd":"devtrace_dump","count":2000000})");
    json d = json::parse(device, nullptr, false);
    ASSERT_TRUE(d.is_object()) << device.size();
    EXPECT_EQ(d["count"], kDeviceRing);
    EXPECT_LT(d["emitted"].get<uint32_t>(), kDeviceRing);
    EXPECT_EQ(d["events"].size(), d["emitted"].get<size_t>());
    EXPECT_GE(device.size(), size_t(0xBFFF01));
    EXPECT_LT(device.size(), size_t(0xBFFF01) + 256);
    // Without "count" the newest 65,536 are read.
    EXPECT_EQ(json::parse(ask(R"({"cmd":"devtrace_dump"})"), nullptr, false)["count"], 65536);
    device_trace_reset();
}

// The last record is always written, even where the memory after it repeats
// it (a dump of the same size just before leaves its records there), and two
// equal dispatches at the end fold into one.
TEST_F(ParityDump, TransitionsEndAtTheLastRecord)
{
    const uint32_t watch[] = {0x80001000};
    parity_trace_config(0, 0, 136, 0, watch, 1);
    parity_trace_arm(1);
    set_current_tcb(0x3000);
    for (int i = 0; i < 4; ++i) entry(0x80010000);
    EXPECT_EQ(json::parse(ask(R"({"cmd":"parity_dump","count":4})"))["emitted"], 4);
    parity_trace_reset();
    g_words[0x80001000] = 1;
    entry(0x80010000);
    g_words[0x80001000] = 2;
    entry(0x80010000);
    g_words[0x80001000] = 0;
    entry(0x80010000);
    json last = json::parse(ask(R"({"cmd":"parity_dump","count":4,"transitions":1})"), nullptr, false);
    EXPECT_EQ(last["count"], 3);
    EXPECT_EQ(last["emitted"], 3) << last.dump().substr(0, 300);
    entry(0x80010000);  // the newest two are equal now
    json folded = json::parse(ask(R"({"cmd":"parity_dump","count":4,"transitions":1})"), nullptr, false);
    ASSERT_EQ(folded["entries"].size(), 3u);
    EXPECT_EQ(folded["entries"][2]["reps"], 2);
    EXPECT_EQ(folded["entries"][2]["seq"], 3);
}
