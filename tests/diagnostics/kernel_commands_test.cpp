// The guest kernel commands over a real socket: the TTY tail, the BIOS image's
// description, the HLE call ring, the BIOS-call records, the thread-context
// ring and the kernel's event control blocks, as they read the guest's state.
#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/guest_records.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/native/module_registry.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;
using namespace guest_kernel;

// Replies are parsed with exceptions turned off, so malformed JSON yields a discarded value, not a
// throw. Tests that could meet such a reply check is_object() before they index it.
struct KernelCommands : PolledDebugServer {
    static json ask_json(const std::string& request) { return json::parse(ask(request), nullptr, false); }
};

// Builds lowercase hex, two digits a byte with the high nibble first, so "\n" becomes "0a".
// Looping over unsigned char keeps bytes of 0x80 and above from becoming negative indexes into the
// digit table.
std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(KernelCommands, TtyDumpGivesTheNewestBytesAsked)
{
    // The TTY ring outlives a single test, so it is emptied first. The exact total of 9 below
    // holds only when the count starts from zero.
    psx_guest_tty_reset();
    for (char c : std::string("boot ok\nA")) psx_guest_tty_putchar(c);
    EXPECT_EQ(ask_json("{\"cmd\":\"guest_tty_dump\",\"id\":4}"),
              json::parse("{\"id\":4,\"ok\":true,\"total\":9,\"tail\":9,\"hex\":\"" + hex_of("boot ok\nA") + "\"}"));
    const json two = ask_json("{\"cmd\":\"guest_tty_dump\",\"tail\":2}");
    EXPECT_EQ(two["tail"], 2);
    EXPECT_EQ(two["hex"], hex_of("\nA"));
    // A negative tail is held to zero and gives an empty string, not an error or the whole ring.
    EXPECT_EQ(ask_json("{\"cmd\":\"guest_tty_dump\",\"tail\":-3}")["hex"], "");

    // Past the ring's 64 KiB only the newest bytes are held; "tail" stops there.
    psx_guest_tty_reset();
    // Writes 65636 bytes, 100 more than the ring holds, so the 100 oldest x's drop out. What stays
    // is 65436 x's followed by 100 y's: 131072 hex digits, the last 200 of them for the y's.
    for (int i = 0; i < 65536 + 100; ++i) psx_guest_tty_putchar(i < 65536 ? 'x' : 'y');
    const json all = ask_json("{\"cmd\":\"guest_tty_dump\",\"tail\":100000}");
    EXPECT_EQ(all["total"], 65636);
    EXPECT_EQ(all["tail"], 65536);
    const std::string hex = all["hex"];
    ASSERT_EQ(hex.size(), 131072u);
    EXPECT_EQ(hex.substr(hex.size() - 200), hex_of(std::string(100, 'y')));
    EXPECT_EQ(hex.substr(0, 2), hex_of("x"));
    // With no "tail" the reply is limited to 4096 bytes, even though 65536 are held at this point.
    EXPECT_EQ(ask_json("{\"cmd\":\"guest_tty_dump\"}")["tail"], 4096);
    psx_guest_tty_reset();
}

TEST_F(KernelCommands, BiosInfoDescribesTheImageAndWhetherTheLoadedOneMatches)
{
    power_memory_on();
    // The image description is a global that other tests read too, so it is copied here and put
    // back at the end. The checks in between are EXPECTs, which don't leave the test when a
    // comparison fails.
    const BiosImageInfo saved = psx_bios_image;
    // The initializer is positional, so its order must follow the struct's fields. Size 0x80000
    // comes back as decimal 524288, and the wordsum is taken from the memory loaded now, which is
    // what makes "match" 1.
    psx_bios_image = BiosImageInfo{0x500, 0x8000, 0x10000, 0x80030000, 0xBFC04000, 0x80000, 0x1234ABCD,
                                   memory_get_bios_checksum(), "ab12", "test-bios", 1, 0};
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08X", memory_get_bios_checksum());
    EXPECT_EQ(ask_json("{\"cmd\":\"bios_info\",\"id\":3}"),
              json::parse("{\"id\":3,\"ok\":true,\"image_id\":\"test-bios\",\"sha256\":\"ab12\",\"crc32\":\"1234ABCD\","
                          "\"size\":524288,\"bundled\":1,\"kbless_ram_lo\":\"0x500\",\"kbless_ram_hi\":\"0x8000\","
                          "\"kbless_rom_off\":\"0x10000\",\"shell_entry_phys\":\"0x80030000\","
                          "\"deliver_event_ret\":\"0xBFC04000\",\"image_wordsum\":\"" +
                          std::string(sum) + "\",\"loaded_wordsum\":\"" + sum + "\",\"match\":1}"));
    // One more than the loaded sum is enough to turn "match" to 0. The two null strings must come
    // back as empty strings, so the reply keeps the same keys for an image with no name or hash.
    psx_bios_image.image_wordsum = memory_get_bios_checksum() + 1;
    psx_bios_image.sha256 = nullptr;
    psx_bios_image.image_id = nullptr;
    const json other = ask_json("{\"cmd\":\"bios_info\"}");
    EXPECT_EQ(other["match"], 0);
    EXPECT_EQ(other["image_id"], "");
    EXPECT_EQ(other["sha256"], "");
    psx_bios_image = saved;
}

// The PCB at 0x80100400 names the running thread's TCB.
uint32_t kernel_word(uint32_t address)
{
    // Masking to the physical address lets PCB_PTR be read through any segment alias. The
    // dispatcher's lookup then takes two steps: PCB_PTR gives 0x80100400, and the word there gives
    // 0x80100300, the "tcb" expected below. Every other address reads as zero.
    return (address & 0x1FFFFFFFu) == PCB_PTR ? 0x80100400u : address == 0x80100400u ? 0x80100300u : 0u;
}

TEST_F(KernelCommands, HleDumpListsCallsAndFiltersThem)
{
    power_memory_on();
    const json summary = ask_json("{\"cmd\":\"hle_dump\",\"id\":2}");
    EXPECT_EQ(summary["backend"], "LLE (recompiled BIOS)");
    EXPECT_EQ(summary["boot_skip"], 0);
    EXPECT_EQ(summary["boot_turbo_active"], 0);
    // The ring and its sequence count belong to the process, so earlier tests may have added
    // records. Everything below is measured from this starting count.
    const uint64_t before = summary["total"];
    EXPECT_EQ(before, psx_hle_ring_seq());

    CPUState cpu{};
    cpu.read_word = kernel_word;
    // Register 9 carries the function number, 4 to 7 the arguments and 31 the return address. The
    // third call goes through vector 0xC0 with function 0x42 and ra 0x80012000 + 16 = 0x80012010,
    // the values checked on the newest entry.
    for (uint32_t call = 0; call < 3; ++call) {
        cpu.gpr[9] = 0x40 + call;
        cpu.gpr[4] = 0x100 + call;
        cpu.gpr[5] = 0x200;
        cpu.gpr[6] = 0x300;
        cpu.gpr[7] = 0x400;
        cpu.gpr[31] = 0x80012000u + 8 * call;
        EXPECT_EQ(bios_hle_dispatch(&cpu, call == 2 ? 0xC0 : 0xA0), 0);
    }
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xC0), 0);  // the same call again: one record seen twice
    // Four dispatches add three records, because a call identical to the newest one raises that
    // record's "repeat" instead of taking a new sequence number.
    EXPECT_EQ(psx_hle_ring_seq(), before + 3);

    const json tail = ask_json("{\"cmd\":\"hle_dump\",\"id\":5,\"tail\":2}");
    EXPECT_EQ(tail["total"], before + 3);
    EXPECT_EQ(tail["start"], before + 1);
    EXPECT_EQ(tail["truncated"], 0);
    ASSERT_EQ(tail["entries"].size(), 2u);
    const json& last = tail["entries"][1];
    EXPECT_EQ(last["seq"], before + 2);
    EXPECT_EQ(last["vec"], "0xC0");
    EXPECT_EQ(last["fn"], "0x42");
    EXPECT_EQ(last["a0"], "0x00000102");
    EXPECT_EQ(last["a1"], "0x00000200");
    EXPECT_EQ(last["a2"], "0x00000300");
    EXPECT_EQ(last["a3"], "0x00000400");
    EXPECT_EQ(last["ra"], "0x80012010");
    EXPECT_EQ(last["repeat"], 2);
    EXPECT_EQ(last["tcb"], "0x80100300");
    EXPECT_EQ(last["route"], 0);
    EXPECT_EQ(tail["entries"][0]["fn"], "0x41");

    // The request gives the function as a decimal number, 64, while the reply prints it in hex, so
    // this selects function 0x40, the first of the three calls.
    const json by_fn = ask_json("{\"cmd\":\"hle_dump\",\"tail\":3,\"fn\":64}");
    ASSERT_EQ(by_fn["entries"].size(), 1u);
    EXPECT_EQ(by_fn["entries"][0]["seq"], before);
    EXPECT_EQ(ask_json("{\"cmd\":\"hle_dump\",\"tail\":3,\"route\":0}")["entries"].size(), 3u);
    EXPECT_EQ(ask_json("{\"cmd\":\"hle_dump\",\"tail\":3,\"route\":1}")["entries"].size(), 0u);

    // "since" starts at a sequence number, whatever "tail" says, but not before the ring's oldest.
    const json since = ask_json("{\"cmd\":\"hle_dump\",\"tail\":1,\"since\":" + std::to_string(before + 1) + "}");
    EXPECT_EQ(since["start"], before + 1);
    ASSERT_EQ(since["entries"].size(), 2u);
    EXPECT_EQ(since["entries"][0]["fn"], "0x41");
    // "since" is also accepted as a quoted number and must mean the same as the bare one.
    const json quoted = ask_json("{\"cmd\":\"hle_dump\",\"tail\":1,\"since\":\"" + std::to_string(before + 2) + "\"}");
    EXPECT_EQ(quoted["start"], before + 2);
    EXPECT_EQ(quoted["entries"].size(), 1u);
    // A negative "since" counts as absent, so "tail" decides the start again. One beyond the
    // newest record, as on the next line, gives an empty list.
    EXPECT_EQ(ask_json("{\"cmd\":\"hle_dump\",\"tail\":1,\"since\":-1}")["start"], before + 2);
    EXPECT_EQ(ask_json("{\"cmd\":\"hle_dump\",\"tail\":1,\"since\":99999999}")["entries"], json::array());

    // The shell skip at boot is a call of its own route; fn 0 is a filter like any other.
    const BiosImageInfo saved = psx_bios_image;
    // The dispatcher compares the address it is given with this entry, so it must equal the
    // 0x00030000 dispatched below. The skip also has to be switched on, which the second argument
    // of the configure call does.
    psx_bios_image.shell_entry_phys = 0x00030000u;
    psx_bios_hle_configure(0, 1);
    const json skipping = ask_json("{\"cmd\":\"hle_dump\"}");
    EXPECT_EQ(skipping["boot_skip"], 1);
    EXPECT_EQ(skipping["boot_turbo_active"], 1);
    // The skip returns 1 where the ordinary calls return 0. Register 9 still holds 0x42 here, yet
    // the record is listed under function 0, so the shell record doesn't take its number from that
    // register.
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x00030000u), 1);
    cpu.gpr[9] = 0;
    cpu.gpr[4] = 0x999;
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xA0), 0);
    psx_bios_hle_configure(0, 0);
    psx_bios_image = saved;
    const json shell = ask_json("{\"cmd\":\"hle_dump\",\"tail\":3,\"route\":2}");
    ASSERT_EQ(shell["entries"].size(), 1u) << shell.dump();
    EXPECT_EQ(shell["entries"][0]["vec"], "0x30000");
    // The window is taken before the filter. Four records of route 0 exist by now, but the newest
    // three records are the 0xC0 call, the shell skip and the 0xA0 call, so only two match.
    EXPECT_EQ(ask_json("{\"cmd\":\"hle_dump\",\"tail\":3,\"route\":0}")["entries"].size(), 2u);
    const json fn0 = ask_json("{\"cmd\":\"hle_dump\",\"tail\":3,\"fn\":0}");
    ASSERT_EQ(fn0["entries"].size(), 2u) << "the shell record has fn 0 too";
    EXPECT_EQ(fn0["entries"][1]["a0"], "0x00000999");

    // A new a0 on each pass keeps the calls from merging into one repeated record. The 16384
    // separate records fill the ring and push out all earlier ones, so "since" 0 and a tail of
    // 20000 both start at total - 16384.
    for (uint32_t i = 0; i < 16384; ++i) {
        cpu.gpr[4] = 0x1000 + i;
        bios_hle_dispatch(&cpu, 0xA0);
    }
    const uint64_t total = psx_hle_ring_seq();
    const json wrapped = ask_json("{\"cmd\":\"hle_dump\",\"tail\":1,\"since\":0}");
    EXPECT_EQ(wrapped["start"], total - 16384);
    EXPECT_EQ(wrapped["entries"].size(), 16384u);
    EXPECT_EQ(ask_json("{\"cmd\":\"hle_dump\",\"tail\":20000}")["start"], total - 16384);
}

TEST_F(KernelCommands, BiosCallTailsCarryEachCallAndItsFilters)
{
    const uint64_t before = bioscall_total();
    s_frame_count = 321;
    // Each record copies this global into "current_func" and the frame count into "frame", so both
    // are set before recording. The address is cleared again so that later records don't carry it.
    g_debug_current_func_addr = 0x80045670u;
    psx_bioscall_record(0xC0, 0x51, 0xBFC03000u, 1, 2, 3, 4, 0x80010008u);
    psx_bioscall_record(0xC0, 0x52, 0xBFC03100u, 5, 6, 7, 8, 0x8001000Cu);
    psx_bioscall_record(0xB0, 0x51, 0xBFC03200u, 9, 10, 11, 12, 0x80010010u);
    g_debug_current_func_addr = 0;

    const json tail = ask_json("{\"cmd\":\"bioscall_dump\",\"id\":8,\"tail\":2}");
    EXPECT_EQ(tail["total"], before + 3);
    EXPECT_EQ(tail["tail"], 2);
    ASSERT_EQ(tail["entries"].size(), 2u);
    EXPECT_EQ(tail["entries"][0],
              json::parse("{\"seq\":" + std::to_string(before + 1) +
                          ",\"table\":\"0x000000C0\",\"index\":82,\"func\":\"0xBFC03100\",\"a0\":\"0x00000005\","
                          "\"a1\":\"0x00000006\",\"a2\":\"0x00000007\",\"a3\":\"0x00000008\",\"ra\":\"0x8001000C\","
                          "\"current_func\":\"0x80045670\",\"in_exc\":0,\"frame\":321}"));
    const json newest = ask_json("{\"cmd\":\"bioscall_dump\",\"tail\":1}");
    ASSERT_EQ(newest["entries"].size(), 1u) << "a tail of one is a tail";
    EXPECT_EQ(newest["entries"][0]["func"], "0xBFC03200");
    // The table filter is a hex string and the index filter a plain number. They combine: table
    // 0xC0 alone matches two of the three records, index 81 alone two, and both together just one.
    const json c0 = ask_json("{\"cmd\":\"bioscall_dump\",\"tail\":3,\"table\":\"0xC0\"}");
    ASSERT_EQ(c0["entries"].size(), 2u);
    EXPECT_EQ(c0["entries"][1]["index"], 82);
    const json c0_81 = ask_json("{\"cmd\":\"bioscall_dump\",\"tail\":3,\"table\":\"0xC0\",\"index\":81}");
    ASSERT_EQ(c0_81["entries"].size(), 1u);
    EXPECT_EQ(c0_81["entries"][0]["a3"], "0x00000004");
    EXPECT_EQ(ask_json("{\"cmd\":\"bioscall_dump\",\"tail\":3,\"index\":81}")["entries"].size(), 2u);
    // Zero must be told apart from an index that was not given. If it were taken as "no filter",
    // the query below would return all four newest records.
    psx_bioscall_record(0xC0, 0x00, 0xBFC03300u, 0, 0, 0, 0, 0);
    const json zero = ask_json("{\"cmd\":\"bioscall_dump\",\"tail\":4,\"index\":0}");
    ASSERT_EQ(zero["entries"].size(), 1u) << "index 0 is a filter";
    EXPECT_EQ(zero["entries"][0]["func"], "0xBFC03300");

    // Counts: every distinct call once, filtered the same way.
    const json counts = ask_json("{\"cmd\":\"bioscall_dump\",\"index\":81}");
    EXPECT_EQ(counts["unique"], bioscall_unique_count());
    int seen = 0;
    for (const json& slot : counts["counts"]) {
        EXPECT_EQ(slot["index"], 81);
        seen += slot["table"] == "0x000000C0" || slot["table"] == "0x000000B0";
    }
    EXPECT_EQ(seen, 2);
    const json all = ask_json("{\"cmd\":\"bioscall_dump\",\"tail\":0}");
    int ours = 0;
    for (const json& slot : all["counts"])
        ours += (slot["table"] == "0x000000C0" && (slot["index"] == 81 || slot["index"] == 82)) ||
                (slot["table"] == "0x000000B0" && slot["index"] == 81);
    EXPECT_EQ(ours, 3);
}

// The summary lists each occupied slot of the distinct-call table once, the
// first slot included, and no empty one.
TEST_F(KernelCommands, BiosCallCountsListEveryDistinctCallOnce)
{
    psx_bioscall_record(0xB0, 492, 0xBFC03400u, 0, 0, 0, 0, 0);  // hashes to the table's first slot
    psx_bioscall_record(0xB0, 492, 0xBFC03400u, 0, 0, 0, 0, 0);
    const BioscallUniqueSlot* slots = bioscall_unique_table();
    // Guards the premise of the test: if the hash or the table size changed, the call above would
    // land elsewhere and the first slot would no longer be covered.
    ASSERT_NE(slots[0].count, 0u);
    json want = json::array();
    char table[16];
    // Builds the expected list straight from the table in slot order. JSON arrays compare in
    // order, so the reply must walk the slots the same way and skip those with a zero count.
    for (uint32_t i = 0; i < kBioscallUnique; ++i) {
        if (!slots[i].count) continue;
        std::snprintf(table, sizeof table, "0x%08X", slots[i].table);
        want.push_back({{"table", table}, {"index", slots[i].index}, {"count", slots[i].count}});
    }
    ASSERT_EQ(want.size(), bioscall_unique_count());
    const json all = ask_json("{\"cmd\":\"bioscall_dump\",\"id\":9}");
    EXPECT_EQ(all["unique"], bioscall_unique_count());
    EXPECT_EQ(all["counts"], want);
}

TEST_F(KernelCommands, ThreadContextRingGivesTheNewestSavesAndRestores)
{
    power_memory_on();
    // The stride is 0xC0, so the first of these blocks is the "0x801000C0" expected in the reply.
    // The words written next let the kernel state lead from PCB_PTR through the PCB to tcb1 as the
    // running thread.
    const uint32_t tcb1 = 0x80100000u + TCB_STRIDE, tcb2 = 0x80100000u + 2 * TCB_STRIDE;
    psx_write_word(PCB_PTR, 0x80100400u);
    psx_write_word(0x80100400u, tcb1);
    psx_write_word(TCB_TABLE, 0x80100000u);
    psx_write_word(TCB_TABLE_SIZE, 4 * TCB_STRIDE);
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(0x80100000u + i * TCB_STRIDE, 0x4000);  // in use
    CPUState cpu{};
    cpu.read_word = psx_read_word;
    cpu.write_word = psx_write_word;
    cpu.gpr[29] = 0x801FFE00u;
    cpu.gpr[31] = 0x80012344u;
    cpu.cop0[cop0::SR] = 0x401;
    cpu.cop0[cop0::EPC] = 0x80015550u;
    s_frame_count = 77;
    // Called with null, the ring function only returns how many records were ever made. That count
    // is also the sequence number of the next one.
    const uint64_t first = psx_sched_thread_ctx_ring(nullptr);
    psx_sched_save_context(&cpu, tcb1, 0x80012000u);
    // The restore takes its register values from the block in guest memory, so the resume address
    // and register 29, the stack pointer, are planted there first. A save goes the other way and
    // records what the CPU holds.
    psx_write_word(tcb2 + TCB_PC, 0x80013000u);
    psx_write_word(tcb2 + TCB_REGS + 4 * 29, 0x801FFD00u);
    psx_restore_context_from_tcb(&cpu, tcb2);
    ASSERT_EQ(psx_sched_thread_ctx_ring(nullptr), first + 2);

    const json two = ask_json("{\"cmd\":\"thread_ctx_ring\",\"id\":3,\"count\":2}");
    EXPECT_EQ(two["total"], first + 2);
    EXPECT_EQ(two["available"], std::min<uint64_t>(first + 2, 256));
    ASSERT_EQ(two["entries"].size(), 2u);
    EXPECT_EQ(two["entries"][0],
              json::parse("{\"seq\":" + std::to_string(first) +
                          ",\"frame\":77,\"op\":\"save\",\"tcb\":\"0x801000C0\",\"resume_pc\":\"0x80012000\","
                          "\"sp\":\"0x801FFE00\",\"ra\":\"0x80012344\",\"sr\":\"0x00000401\",\"epc\":\"0x80015550\"}"));
    EXPECT_EQ(two["entries"][1]["op"], "restore");
    EXPECT_EQ(two["entries"][1]["resume_pc"], "0x80013000");
    EXPECT_EQ(ask_json("{\"cmd\":\"thread_ctx_ring\",\"count\":1}")["entries"][0]["op"], "restore");
    EXPECT_EQ(ask_json("{\"cmd\":\"thread_ctx_ring\",\"count\":0}")["entries"], json::array());
    EXPECT_EQ(ask_json("{\"cmd\":\"thread_ctx_ring\",\"count\":-4}")["entries"], json::array());

    // Past the ring the oldest records are gone; "count" stops at the 256 held.
    for (int i = 0; i < 300; ++i) psx_sched_save_context(&cpu, tcb1, 0x80014000u + 4u * uint32_t(i));
    const json full = ask_json("{\"cmd\":\"thread_ctx_ring\",\"count\":1000}");
    EXPECT_EQ(full["available"], 256);
    ASSERT_EQ(full["entries"].size(), 256u);
    EXPECT_EQ(full["entries"][255]["resume_pc"], "0x800144AC");
    EXPECT_EQ(full["entries"][0]["resume_pc"], "0x800140B0");
    EXPECT_EQ(ask_json("{\"cmd\":\"thread_ctx_ring\"}")["entries"].size(), 64u);
}

TEST_F(KernelCommands, EventBlocksAreReadFromTheKernelTable)
{
    power_memory_on();
    // The snapshot reports CPU registers, so it refuses to run while debug_cpu_ptr is null. This
    // check must come before the pointer is set below.
    EXPECT_EQ(ask("{\"cmd\":\"evcb_snapshot\",\"id\":6}"), "{\"id\":6,\"ok\":false,\"error\":\"no cpu ptr\"}\n");
    CPUState cpu{};
    cpu.gpr[2] = 0x22;
    cpu.gpr[4] = 0x44;
    cpu.gpr[5] = 0x55;
    const uint32_t base = 0x80108000u;
    psx_write_word(0x120, base);
    // Blocks are 28 bytes apart, and each of the five reported words encodes its own place: block
    // 1, word 4 holds 0xF0000104. A wrong stride or field offset therefore shows up as a wrong
    // value.
    for (uint32_t i = 0; i < 40; ++i)
        for (uint32_t k = 0; k < 5; ++k) psx_write_word(base + i * 28 + 4 * k, 0xF0000000u | i << 8 | k);
    psx_write_word(0x7514, 9);
    psx_write_byte(0x755A, 0xAB);
    psx_write_word(0x75C0, 0x12345678);
    s_frame_count = 55;
    debug_cpu_ptr = &cpu;
    // The kernel stores the table's size in bytes, so the entry count is size / 28 rounded down:
    // 27 gives 0 and 55 gives 1. It stops at 32, which is why 40 blocks show 32.
    const struct {
        uint32_t size, count, shown;
    } cases[] = {{0, 0, 0}, {27, 0, 0}, {28, 1, 1}, {55, 1, 1}, {56, 2, 2}, {3 * 28, 3, 3}, {40 * 28, 32, 32}};
    for (const auto& c : cases) {
        psx_write_word(0x124, c.size);
        const json r = ask_json("{\"cmd\":\"evcb_snapshot\",\"id\":7}");
        ASSERT_TRUE(r.is_object()) << c.size;
        EXPECT_EQ(r["id"], 7);
        const json& s = r["snapshot"];
        EXPECT_EQ(s["evcb_base"], "0x80108000");
        EXPECT_EQ(s["evcb_total_bytes"], c.size);
        EXPECT_EQ(s["entry_count"], c.count) << c.size;
        ASSERT_EQ(s["entries"].size(), c.shown) << c.size;
        // With no entries, shown - 1 would wrap round to a huge unsigned index, so the last-entry
        // checks are skipped. For 32 shown, the last class is 0xF0001F00.
        if (c.shown) {
            char cls[32];
            std::snprintf(cls, sizeof cls, "0xF000%02X00", c.shown - 1);
            EXPECT_EQ(s["entries"][c.shown - 1]["i"], c.shown - 1) << c.size;
            EXPECT_EQ(s["entries"][c.shown - 1]["class"], cls) << c.size;
        }
    }
    psx_write_word(0x124, 2 * 28);
    const json s = ask_json("{\"cmd\":\"evcb_snapshot\"}")["snapshot"];
    EXPECT_EQ(s["entries"][1], json::parse(R"({"i":1,"class":"0xF0000100","status":"0xF0000101","spec":"0xF0000102",
                                               "mode":"0xF0000103","fhandler":"0xF0000104"})"));
    EXPECT_EQ(s["a0"], "0x00000044");
    EXPECT_EQ(s["a1"], "0x00000055");
    EXPECT_EQ(s["v0"], "0x00000022");
    EXPECT_EQ(s["counter_7514"], 9);
    EXPECT_EQ(s["flag_755A"], "0x000000AB");
    EXPECT_EQ(s["flag_75C0"], "0x12345678");
    EXPECT_EQ(s["frame"], 55);
    EXPECT_EQ(s["tag"], "entry");

    // A block that runs past the end of RAM reads as zeros; one that ends there
    // is read; the table wraps with RAM's mirrors.
    psx_write_word(0x801FFFF0u, 0xDEADBEEFu);
    psx_write_word(0x801FFFE4u, 0x0000CAFEu);
    psx_write_word(0x120, 0x801FFFF0u);
    const json edge = ask_json("{\"cmd\":\"evcb_snapshot\"}")["snapshot"];
    ASSERT_EQ(edge["entries"].size(), 2u);
    EXPECT_EQ(edge["entries"][0]["class"], "0x00000000");
    psx_write_word(0x120, 0x801FFFE4u);
    const json last = ask_json("{\"cmd\":\"evcb_snapshot\"}")["snapshot"];
    EXPECT_EQ(last["entries"][0]["class"], "0x0000CAFE");
    EXPECT_EQ(last["entries"][0]["mode"], "0xDEADBEEF");
    EXPECT_EQ(last["entries"][1]["class"], "0x00000000");
    // RAM repeats every 2 MiB, so 0x00708000 - 3 x 0x200000 = 0x00108000, the same memory as the
    // table at 0x80108000.
    psx_write_word(0x120, 0x00708000u);
    EXPECT_EQ(ask_json("{\"cmd\":\"evcb_snapshot\"}")["snapshot"]["entries"][1]["fhandler"], "0xF0000104");
    // The CPU is a local of this test, so the global pointer must be cleared before it goes out of
    // scope.
    debug_cpu_ptr = nullptr;
    psx_write_word(0x120, 0);
    psx_write_word(0x124, 0);

    EXPECT_EQ(ask_json("{\"cmd\":\"evcb_walk_stats\",\"id\":2}"),
              json::parse("{\"id\":2,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
                          "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}"));
    EXPECT_EQ(json::parse(ask("{\"cmd\":\"evcb_walk_dump\",\"id\":3,\"count\":5}")),
              json::parse("{\"id\":3,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,"
                          "\"snapshots\":[]}"));
}

// Tails of full rings stop growing near 2 MiB and stay whole JSON; a summary lists at most 200 targets.
TEST_F(KernelCommands, LongRepliesStopNearTwoMebibytes)
{
    // The function address grows with each record, so the first entry shows which end gets cut:
    // 0xBFC00000 is the oldest, so the reply runs from oldest to newest and loses the newest.
    for (uint32_t i = 0; i < 65536; ++i) psx_bioscall_record(0xC0, 0x10, 0xBFC00000u + i, i, i, i, i, i);
    const std::string calls = ask("{\"cmd\":\"bioscall_dump\",\"tail\":65536,\"table\":\"0xC0\",\"index\":16}");
    const json c = json::parse(calls, nullptr, false);
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c["tail"], 65536);
    EXPECT_LT(c["entries"].size(), 65536u);
    // 2096640 is 2 MiB less 512 bytes. The reply passes that mark by less than 400 bytes, so
    // entries stop once it is crossed and the closing text still fits within 2 MiB. "tail" keeps
    // the number selected, not the number printed.
    EXPECT_GT(calls.size(), 2096640u);
    EXPECT_LT(calls.size(), 2096640u + 400);
    EXPECT_EQ(c["entries"][0]["func"], "0xBFC00000");

    // Targets 300 down to 1, so that the most frequent ones sit last in the distinct table.
    for (uint32_t i = 0; i < 65536; ++i) psx_unknown_dispatch_record(0x80000000u | (300 - i % 300) * 4, (300 - i % 300) * 4,
                                                                     0x80010000u, 0x11, 0x22);
    const std::string misses = ask("{\"cmd\":\"unknown_dispatch_log\",\"tail\":70000}");
    const json m = json::parse(misses, nullptr, false);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["tail"], 65536);
    EXPECT_LT(m["entries"].size(), 65536u);
    EXPECT_GT(misses.size(), 2096640u);
    EXPECT_LT(misses.size(), 2096640u + 400);
    // The frame number is copied from the reply itself, because this test doesn't set the frame
    // count. All other fields are compared with fixed or computed values.
    EXPECT_EQ(m["entries"][0], json::parse(R"({"seq":)" + std::to_string(crash_trace_unknown_seq_get() - 65536) +
                                            R"(,"addr":"0x800004B0","phys":"0x000004B0","ra":"0x80010000",)"
                                            R"("a0":"0x00000011","a1":"0x00000022","frame":)" +
                                            std::to_string(m["entries"][0]["frame"].get<uint32_t>()) + "}"));
    ask("{\"cmd\":\"unknown_dispatch_log\"}");  // rebuilds the distinct table from this ring alone
    const json summary = ask_json("{\"cmd\":\"unknown_dispatch_log\"}");
    EXPECT_EQ(summary["unique"], 300);
    // All 300 targets are counted in "unique", but only 200 are listed, most frequent first. The
    // 136 targets with 219 hits fill places 0 to 135, and the count drops to 218 from place 136.
    ASSERT_EQ(summary["summary"].size(), 200u);
    EXPECT_EQ(summary["summary"][0]["count"], 219) << "65536 = 218 x 300 + 136: the first 136 targets once more";
    EXPECT_EQ(summary["summary"][135]["count"], 219);
    EXPECT_EQ(summary["summary"][136]["count"], 218);
    EXPECT_EQ(summary["summary"][199]["count"], 218);
}

}  // namespace
