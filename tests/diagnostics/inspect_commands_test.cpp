// The commands a debugger uses most, over a real socket: guest memory and
// registers, the frame fingerprints, VRAM, the save-state request and the
// removed run-control commands, each with its refusals of bad requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/frame_history.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/native/dirty_ram_logs.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/savestate_slots.h"
#include "tests/support/fresh_process.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Requests travel through the fixture's ask, which returns the raw reply text. Tests compare that
// text where the exact bytes matter and go through ask_json where only the values do.
class DebugInspect : public PolledDebugServer {
protected:
    // The last argument turns exceptions off, so a reply that is not JSON comes back as a
    // discarded value instead of a parse error thrown here. Member order and trailing newlines are
    // lost in this form.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
};

// Gives the spelling the replies use for 32-bit values: 0x and eight upper-case digits,
// zero-padded. That is ten characters and a terminator, so 16 bytes are enough.
std::string hex_word(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Builds the expected "hex" text from guest memory as it stands at the time of the call, two
// lower-case digits per byte in address order. Call it after the test has written its pattern and
// before anything else changes those bytes.
std::string hex_bytes(uint32_t addr, uint32_t len)
{
    std::string out;
    char pair[4];
    for (uint32_t i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", psx_read_byte(addr + i) & 0xFF);
        out += pair;
    }
    return out;
}

}  // namespace

// Compares the whole reply as text, so the order of the members, the digit case and the final
// newline are part of what is checked, not just the values.
TEST_F(DebugInspect, RegistersAreTheCpuStateInOrder)
{
    CPUState cpu{};
    // Gives each register its own value, so that two swapped registers would show. For example r1
    // is 0x01010101 + 0xA0000000 + 1 = 0xA1010102, and r0 is sent as stored, 0xA0000000.
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x01010101u * uint32_t(r) + 0xA0000000u + uint32_t(r);
    cpu.hi = 0x11112222;
    cpu.lo = 0x33334444;
    cpu.cop0[cop0::SR] = 0x40000401;
    cpu.cop0[cop0::CAUSE] = 0x00000400;
    cpu.cop0[cop0::EPC] = 0x80012344;
    cpu.pc = 0x8001ABCD;
    // The interrupt registers are shared by the whole process, so their values are kept here and
    // put back right after the request.
    const uint32_t stat = interrupts_get_stat(), mask = interrupts_get_mask();
    interrupts_set_registers(0x005, 0x00D);
    s_frame_count = 77;
    // The server reads the registers through this global pointer, which refers to a local
    // variable. It has to be cleared again before the test ends, and the cleared pointer is also
    // what produces the "no cpu" refusal checked last.
    debug_cpu_ptr = &cpu;
    const std::string reply = ask(R"({"cmd":"get_registers","id":12})");
    debug_cpu_ptr = nullptr;
    interrupts_set_registers(stat, mask);

    std::string expect = "{\"id\":12,\"ok\":true,\"frame\":77,\"gpr\":[";
    for (int r = 0; r < 32; ++r) expect += (r ? ",\"" : "\"") + hex_word(cpu.gpr[r]) + "\"";
    expect += "],\"hi\":\"0x11112222\",\"lo\":\"0x33334444\",\"cop0_sr\":\"0x40000401\",\"cop0_cause\":\"0x00000400\","
              "\"cop0_epc\":\"0x80012344\",\"i_stat\":\"0x00000005\",\"i_mask\":\"0x0000000D\",\"pc\":\"0x8001ABCD\"}\n";
    EXPECT_EQ(reply, expect);
    EXPECT_EQ(ask(R"({"cmd":"get_registers","id":13})"), "{\"id\":13,\"ok\":false,\"error\":\"no cpu\"}\n");
}

// Every way of writing the address reads the same bytes, as asked; the
// length is raised to 1 and lowered to the RAM size.
TEST_F(DebugInspect, ReadRamTakesEveryAddressFormAndKeepsTheLengthInRange)
{
    power_memory_on();
    // A step of 7 gives 32 different bytes, so a read from a wrong offset does not match. The
    // first two are 0x3C and 0x43, and the cast lets later ones wrap past 0xFF.
    for (uint32_t i = 0; i < 32; ++i) psx_host_write_byte(0x80010000 + i, uint8_t(0x3C + i * 7));
    // Serves two checks: it is the byte that address "100" reaches when taken as hexadecimal, and
    // a known byte inside the dump of the whole RAM.
    psx_host_write_byte(0x80000100, 0xE1);
    // Each case holds the address and length members as sent, then the address and length the
    // reply must echo. 2147549184 is 0x80010000 in decimal, while a quoted number is hexadecimal
    // with or without its 0x.
    const struct {
        const char* members;
        uint32_t addr, len;
    } cases[] = {
        {R"("addr":2147549184)", 0x80010000, 1},      // a bare decimal number
        {R"("addr":"80010000")", 0x80010000, 1},      // quoted: hexadecimal
        {R"("addr":0x80010000)", 0x80010000, 1},
        {R"("addr":"0X80010003","len":4)", 0x80010003, 4},
        {R"("addr":"100")", 0x00000100, 1},           // not one hundred
        {R"("addr":"80010000","len":0)", 0x80010000, 1},
        {R"("addr":"80010000","len":-7)", 0x80010000, 1},
        {R"("addr":"80010000","len":"0x10")", 0x80010000, 16},
        {R"("addr":"80010000","len":2)", 0x80010000, 2},
        {R"("addr":"80010000","len":true)", 0x80010000, 1},
    };
    // The reply carries the length really read, not the one sent: -7 and 0 become 1, and the
    // quoted "0x10" becomes 16. The unquoted 0x80010000 is not valid JSON, yet the request must
    // still be accepted.
    for (const auto& c : cases) {
        const std::string expect = "{\"id\":3,\"ok\":true,\"addr\":\"" + hex_word(c.addr) +
                                   "\",\"len\":" + std::to_string(c.len) + ",\"hex\":\"" + hex_bytes(c.addr, c.len) +
                                   "\"}\n";
        EXPECT_EQ(ask(std::string(R"({"cmd":"read_ram","id":3,)") + c.members + "}"), expect) << c.members;
    }
    // Pins the helper to literal digits. Without this, a memory read returning the same wrong
    // bytes to both the helper and the command would go unnoticed.
    EXPECT_EQ(hex_bytes(0x80010000, 2), "3c43");
    // More than RAM reads the RAM size; the answer is the whole RAM.
    const uint32_t ram = g_psx_ram_size ? g_psx_ram_size : 2u << 20;
    const json whole = ask_json(R"({"cmd":"read_ram","addr":"80000000","len":99999999})");
    EXPECT_EQ(whole["len"], ram);
    // Two digits per byte: a RAM of 2 MiB gives 4,194,304 characters.
    EXPECT_EQ(whole["hex"].get<std::string>().size(), size_t(ram) * 2);
    // Byte 0x100 of RAM starts at character 0x200 of the text, so this finds the 0xE1 written
    // above.
    EXPECT_EQ(whole["hex"].get<std::string>().substr(0x200, 2), "e1");
    // With no RAM size known, a read is kept to 2 MiB.
    const uint32_t kept = g_psx_ram_size;
    // The size is zero just for this one request and is restored before the checks, because the
    // rest of the program uses the same variable.
    g_psx_ram_size = 0;
    const json fallback = ask_json(R"({"cmd":"read_ram","addr":"80000000","len":99999999})");
    g_psx_ram_size = kept;
    EXPECT_EQ(fallback["len"], 2u << 20);
    EXPECT_EQ(fallback["hex"].get<std::string>().size(), size_t(4) << 20);
    // The address has to come in a member named "addr"; "address" does not count. dump_ram gives
    // the same refusal as read_ram.
    for (const char* bad : {R"({"cmd":"read_ram","id":4})", R"({"cmd":"read_ram","id":4,"len":4})",
                            R"({"cmd":"dump_ram","id":4,"address":"80010000"})"})
        EXPECT_EQ(ask(bad), "{\"id\":4,\"ok\":false,\"error\":\"missing addr\"}\n") << bad;
}

// The expected words are read with psx_read_word at steps of four bytes, so the command must
// return the same words the guest would load.
TEST_F(DebugInspect, MemWordsReadsWholeWordsWithinItsCount)
{
    power_memory_on();
    // 0x500 bytes cover the largest request: 256 words from offset 4 end at offset 0x404.
    for (uint32_t i = 0; i < 0x500; ++i) psx_host_write_byte(0x80020000 + i, uint8_t(i * 13 + 1));
    // Without a count 16 words are read. Other counts are brought into 1..256, so -2 gives 1 and
    // 1000 gives 256, and the request is not refused.
    const struct {
        const char* members;
        int count;
    } cases[] = {
        {"", 16}, {R"(,"count":0)", 1}, {R"(,"count":-2)", 1}, {R"(,"count":3)", 3},
        {R"(,"count":256)", 256}, {R"(,"count":1000)", 256},
    };
    for (const auto& c : cases) {
        std::string expect = "{\"id\":2,\"ok\":true,\"addr\":\"0x80020004\",\"words\":[";
        for (int i = 0; i < c.count; ++i)
            expect += (i ? ",\"" : "\"") + hex_word(psx_read_word(0x80020004 + uint32_t(i) * 4)) + "\"";
        expect += "]}\n";
        EXPECT_EQ(ask(std::string(R"({"cmd":"mem_words","id":2,"addr":"80020004")") + c.members + "}"), expect)
            << c.members;
    }
    EXPECT_EQ(ask(R"({"cmd":"mem_words","id":2,"count":4})"), "{\"id\":2,\"ok\":false,\"error\":\"missing addr\"}\n");
}

// Pixels outside VRAM are zero (no wrap-around); the rectangle is echoed as asked.
TEST_F(DebugInspect, VramPeekReadsTheRectangleAndZeroesWhatLiesOutside)
{
    // VRAM is addressed here as rows of 1,024 16-bit pixels, so pixel (x, y) is at y * 1024 + x.
    // The last row used is 511.
    uint16_t* vram = gpu_get_vram();
    ASSERT_NE(vram, nullptr);
    sw_renderer_init(vram);  // the software renderer reads the CPU copy of VRAM
    // Each pixel carries its own column: x = 1020 is 0x3FC, so it holds 0x13FC. The first row of
    // the expected text starts with that value.
    for (int x = 1016; x < 1024; ++x) vram[2 * 1024 + x] = uint16_t(0x1000 + x);
    for (int x = 0; x < 8; ++x) vram[2 * 1024 + x] = 0x7FFF;  // what a wrap-around would show
    // The second row gets different values from the first, so a reply that repeated a row or took
    // the wrong stride would differ.
    vram[3 * 1024 + 1020] = 0xBEEF;
    for (int x = 1021; x < 1024; ++x) vram[3 * 1024 + x] = uint16_t(x - 1020);
    vram[5] = 0x0005;
    // The same column as the pixel set in row 0, but in the bottom row. The two requests that
    // cross the upper and lower edge at x = 5 each find one real pixel and one zero.
    vram[511 * 1024 + 5] = 0x0ABC;
    vram[0] = 0x7FFF;
    // Columns 1020 to 1027 are asked for. Four lie inside and give their pixels, and 1024 to 1027
    // give 0000. Continuing into the next row or wrapping to x = 0 would show beef or 7fff there.
    const json right = ask_json(R"({"cmd":"vram_peek","x":1020,"y":2,"w":8,"h":2})");
    EXPECT_EQ(right["x"], 1020);
    EXPECT_EQ(right["y"], 2);
    EXPECT_EQ(right["w"], 8);
    EXPECT_EQ(right["h"], 2);
    EXPECT_EQ(right["hex"], "13fc13fd13fe13ff0000000000000000"
                            "beef0001000200030000000000000000");
    // Negative corners and the bottom edge read zeros too; w and h are kept to 1..128.
    EXPECT_EQ(ask_json(R"({"cmd":"vram_peek","x":-1,"y":0,"w":2})")["hex"], "00007fff");
    // Row -1 comes first and reads 0000, then row 0 gives the 0005 stored at x = 5.
    EXPECT_EQ(ask_json(R"({"cmd":"vram_peek","x":5,"y":-1,"w":1,"h":2})")["hex"], "00000005");
    EXPECT_EQ(ask_json(R"({"cmd":"vram_peek","x":5,"y":511,"w":1,"h":2})")["hex"], "0abc0000");
    // With no members the request is 8 by 1 pixels at the origin, where 0x7FFF was stored.
    const json defaults = ask_json(R"({"cmd":"vram_peek"})");
    EXPECT_EQ(defaults["w"], 8);
    EXPECT_EQ(defaults["h"], 1);
    EXPECT_EQ(defaults["hex"].get<std::string>().substr(0, 4), "7fff");
    // Width 0 is raised to 1 and height 500 lowered to 128. That is 128 pixels of four digits
    // each, and the reply reports the sizes actually used.
    const json clamped = ask_json(R"({"cmd":"vram_peek","w":0,"h":500})");
    EXPECT_EQ(clamped["w"], 1);
    EXPECT_EQ(clamped["h"], 128);
    EXPECT_EQ(clamped["hex"].get<std::string>().size(), 128u * 4);
    EXPECT_EQ(ask_json(R"({"cmd":"vram_peek","w":999,"h":0})")["hex"].get<std::string>().size(), 128u * 4);
}

// What a process starts with, seen from a process of its own (the switches
// are read once, and nothing but a load's reset touches the accumulators):
// no frames, the fingerprint seeds, no reset armed, and the two environment
// switches that "0" turns off.
TEST(DebugInspectAtStart, TheHistoryStartsEmptyWithTheSeedsAndTheSwitchesAsSet)
{
    // These two variables do not switch anything. They tell this test what the real switches
    // should have led to, with a leading '1' for on. An ordinary run lacks them and skips, since
    // earlier tests may already have started the history.
    const char* quiet = std::getenv("FRAME_HISTORY_QUIET");
    const char* ring = std::getenv("FRAME_HISTORY_RING");
    if (!quiet || !ring) GTEST_SKIP() << "run by DebugInspect.AFreshProcessStartsFromTheSeeds";
    EXPECT_EQ(debug_server_history_count(), 0u);
    EXPECT_EQ(debug_server_fingerprint_total(), 0u);
    EXPECT_EQ(debug_server_display_ring_started(), 0);
    // Before the start nothing is recorded or counted, unless quiet video counts it.
    EXPECT_EQ(debug_server_record_frame(), 0);
    EXPECT_EQ(s_frame_count, 0u);
    // The call returns whether quiet video could be turned on, which depends on the environment
    // switch. While it is on, a frame is counted with neither a CPU nor a started history.
    if (debug_server_set_fmv_quiet(1)) {
        EXPECT_EQ(debug_server_fmv_quiet(), 1);
        ASSERT_EQ(debug_server_record_frame(), 1);
        EXPECT_EQ(s_frame_count, 1u);
        EXPECT_EQ(debug_server_history_count(), 1u);
        char dump[4096] = {};
        // One frame has been counted but has no record behind it, so the dump leaves it out and
        // writes just the two characters of an empty list.
        EXPECT_EQ(debug_server_frame_history_json(dump, sizeof dump, 5), 2u);
        EXPECT_STREQ(dump, "[]");
        EXPECT_EQ(debug_server_frame_record(0), nullptr);
        EXPECT_EQ(debug_server_frame_slot(0), nullptr);
        // Quiet mode has to be off again here, or the call below that expects 0 for want of a CPU
        // would count a frame.
        debug_server_set_fmv_quiet(0);
        EXPECT_EQ(debug_server_fmv_quiet(), 0);
    }
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    EXPECT_EQ(debug_server_record_frame(), 0) << "no CPU to record yet";
    CPUState cpu{};
    EXPECT_EQ(psx_cycle_sample_hook, nullptr);
    debug_server_set_cpu(&cpu);
    EXPECT_NE(psx_cycle_sample_hook, nullptr) << "the guest cycle profiler comes with the CPU";
    // Recording advances the counter from 40 to 41. The history count follows the frame counter
    // and becomes 41, while the fingerprint total counts recorded entries and is 1.
    s_frame_count = 40;
    ASSERT_EQ(debug_server_record_frame(), 1);
    debug_server_fingerprint_note_load();  // nothing armed: the ring stays
    EXPECT_EQ(debug_server_history_count(), 41u);
    ASSERT_EQ(debug_server_fingerprint_total(), 1u);
    const FrameFingerprint* f = debug_server_fingerprint_at(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame, 41u);  // the frame the record ended
    const uint64_t seed = 0x14650FB0739D0383ull;
    // Nothing has run to feed the accumulators, so positions 0, 1, 4 and 6 still hold the seed and
    // the other five are zero.
    const std::vector<uint64_t> start = {seed, seed, 0, 0, seed, 0, seed, 0, 0};
    EXPECT_EQ(std::vector<uint64_t>(f->acc, f->acc + 9), start);
    EXPECT_EQ(debug_server_display_ring_started(), ring[0] == '1');
    // Turning quiet video on is refused when its environment switch is off, and the return value
    // then is 0.
    EXPECT_EQ(debug_server_set_fmv_quiet(1), quiet[0] == '1');
    debug_server_set_fmv_quiet(0);
    // The server holds the address of the local CPU, so it has to let go of it before the test
    // returns.
    debug_server_set_cpu(nullptr);
}

// Runs the test above once for each setting of the switches, each time in a new process, because a
// process reads the switches once and cannot try a second setting.
TEST_F(DebugInspect, AFreshProcessStartsFromTheSeeds)
{
    // This must match the full name of the test above exactly, since it selects the test to run.
    // The skip message there names this test in return, so a rename touches both places.
    const char* test = "DebugInspectAtStart.TheHistoryStartsEmptyWithTheSeedsAndTheSwitchesAsSet";
    // With the real switches unset both features are on. For quiet video the leading character
    // decides: "10" leaves it on, but "01" turns it off, as the expected FRAME_HISTORY_QUIET=0
    // shows.
    const struct {
        const char* env;  // the switches, then what they leave on
    } cases[] = {
        {"FRAME_HISTORY_QUIET=1 FRAME_HISTORY_RING=1"},
        {"PSX_DEBUG_FMV_QUIET=0 PSX_DISPLAY_RING=0 FRAME_HISTORY_QUIET=0 FRAME_HISTORY_RING=0"},
        {"PSX_DEBUG_FMV_QUIET=1 PSX_DISPLAY_RING=1 FRAME_HISTORY_QUIET=1 FRAME_HISTORY_RING=1"},
        {"PSX_DEBUG_FMV_QUIET=10 PSX_DISPLAY_RING=yes FRAME_HISTORY_QUIET=1 FRAME_HISTORY_RING=1"},
        {"PSX_DEBUG_FMV_QUIET=01 FRAME_HISTORY_QUIET=0 FRAME_HISTORY_RING=1"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(passes_in_a_fresh_process(c.env, test)) << "run " << c.env << " <this program> --gtest_filter=" << test;
}

// The ring lists the oldest matching frames first, at most "count" of them;
// "reset_on_load" only arms the reset that the next state load carries out.
TEST_F(DebugInspect, FrameFingerprintsFollowTheirBoundsAndTheResetAtLoad)
{
    // Earlier tests in the same process may have left fingerprints, so the test first arms a reset
    // and plays the part of a state load, which empties the ring.
    CPUState cpu{};
    debug_server_set_cpu(&cpu);
    EXPECT_EQ(ask(R"({"cmd":"frame_fingerprint","id":6,"reset_on_load":1})"), "{\"id\":6,\"ok\":true,\"armed\":1}\n");
    debug_server_fingerprint_note_load();
    EXPECT_EQ(ask(R"({"cmd":"frame_fingerprint","id":6})"),
              "{\"id\":6,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n");
    // A fingerprint carries the frame counter after it has advanced, so the first one recorded
    // from 200 is frame 201.
    s_frame_count = 200;
    psx_advance_cycles(4321);  // a cycle count that no accumulator holds
    for (int i = 0; i < 6; ++i) ASSERT_EQ(debug_server_record_frame(), 1);  // frames 201..206
    debug_server_set_cpu(nullptr);
    ASSERT_NE(debug_server_fingerprint_at(5), nullptr);
    EXPECT_EQ(debug_server_fingerprint_at(5)->frame, 206u);
    EXPECT_EQ(debug_server_fingerprint_at(6), nullptr) << "past the newest";

    // "total" counts what was recorded since the last reset and "available" what the ring still
    // holds. The two are equal until the ring overwrites something.
    const json all = ask_json(R"({"cmd":"frame_fingerprint"})");
    EXPECT_EQ(all["total"], 6);
    EXPECT_EQ(all["available"], 6);
    ASSERT_EQ(all["entries"].size(), 6u);
    const json& first = all["entries"][0];
    EXPECT_EQ(first["frame"], 201);
    // The accumulators keep their start values: the seed in the hashes, 0 in the counts.
    const uint64_t cycles = psx_get_cycle_count();
    ASSERT_NE(cycles, 0u);
    EXPECT_EQ(first, json::parse(R"({"frame":201,"wr":"0x14650fb0739d0383","pc":"0x14650fb0739d0383","wc":0,
                                     "ws":"0x0000000000000000","mmio":"0x14650fb0739d0383","mc":0,
                                     "sp":"0x14650fb0739d0383","sc":0,"qc":0,"cyc":)" +
                                 std::to_string(cycles) + "}"));
    // Both frame bounds are inclusive, and -1 means no bound. The bounds are applied before the
    // count: 202 to 204 with a count of 2 gives 202 and 203. A count below 1 is raised to 1.
    const struct {
        const char* members;
        std::vector<int> frames;
    } cases[] = {
        {R"(,"count":2)", {201, 202}},
        {R"(,"count":0)", {201}},
        {R"(,"count":-9)", {201}},
        {R"(,"frame_lo":203)", {203, 204, 205, 206}},
        {R"(,"frame_hi":202)", {201, 202}},
        {R"(,"frame_lo":202,"frame_hi":204,"count":2)", {202, 203}},
        {R"(,"frame_lo":206,"frame_hi":206)", {206}},
        {R"(,"frame_lo":207)", {}},
        {R"(,"frame_hi":0)", {}},  // 0 is a bound, not "none"
        {R"(,"frame_lo":-1,"frame_hi":-1)", {201, 202, 203, 204, 205, 206}},
    };
    for (const auto& c : cases) {
        const json reply = ask_json(std::string(R"({"cmd":"frame_fingerprint")") + c.members + "}");
        std::vector<int> frames;
        for (const json& e : reply["entries"]) frames.push_back(e["frame"].get<int>());
        EXPECT_EQ(frames, c.frames) << c.members;
        // Bounds and count limit the listing, not the total.
        EXPECT_EQ(reply["total"], 6) << c.members;
    }
    // Past 1,024 entries the default count lists the oldest 1,024; past the ring's
    // 32,768 the oldest are overwritten and a larger count lists the whole ring.
    debug_server_set_cpu(&cpu);
    // The remaining loops record tens of thousands of frames, so capturing is off while they run.
    // It is turned on again once the ring has wrapped.
    debug_server_set_capture_frozen(1);  // no display capture: only the rings count here
    for (int i = 0; i < 1100 - 6; ++i) ASSERT_EQ(debug_server_record_frame(), 1);  // up to frame 1300
    // 6 + 1,094 records make 1,100, frames 201 to 1300. The default listing stops after the oldest
    // 1,024, so its last entry is frame 200 + 1024 = 1224.
    const json thousand = ask_json(R"({"cmd":"frame_fingerprint"})");
    EXPECT_EQ(thousand["available"], 1100);
    ASSERT_EQ(thousand["entries"].size(), 1024u);
    EXPECT_EQ(thousand["entries"][1023]["frame"], 1224);
    // Brings the total to 32,768 + 5. The first five entries, frames 201 to 205, are overwritten,
    // which leaves frames 206 to 32973.
    for (int i = 0; i < 32768 - 1100 + 5; ++i) ASSERT_EQ(debug_server_record_frame(), 1);
    debug_server_set_capture_frozen(0);
    debug_server_set_cpu(nullptr);
    const json ring = ask_json(R"({"cmd":"frame_fingerprint","count":40000})");
    EXPECT_EQ(ring["total"], 32768 + 5);
    EXPECT_EQ(ring["available"], 32768);
    ASSERT_EQ(ring["entries"].size(), 32768u);
    EXPECT_EQ(ring["entries"][0]["frame"], 201 + 5);
    EXPECT_EQ(ring["entries"][32767]["frame"], 200 + 32768 + 5);
    // The index counts from the oldest entry still held, not from the first one recorded, so index
    // 0 has moved on to frame 206.
    ASSERT_NE(debug_server_fingerprint_at(0), nullptr);
    EXPECT_EQ(debug_server_fingerprint_at(0)->frame, 201u + 5u);
    EXPECT_EQ(debug_server_fingerprint_at(32768), nullptr);
    // A reset_on_load that is not armed leaves the ring; once armed, the load empties it.
    debug_server_fingerprint_note_load();
    // A value of 0 is treated as an ordinary query and arms nothing. Any doubt about the earlier
    // load is settled by the total, which is still complete.
    EXPECT_EQ(ask_json(R"({"cmd":"frame_fingerprint","reset_on_load":0,"count":1})")["total"], 32768 + 5);
    // Arming asks for a value other than 0, so -1 works as well as 1.
    ask(R"({"cmd":"frame_fingerprint","reset_on_load":-1})");
    debug_server_fingerprint_note_load();
    EXPECT_EQ(ask_json(R"({"cmd":"frame_fingerprint"})")["total"], 0);
}

// Walks the checks in the order they are made: slot present, op present, op known, slot in range,
// and last the save-state store's own decision.
TEST_F(DebugInspect, SaveStateRequestsAreCheckedBeforeTheyAreQueued)
{
    // A negative or non-numeric slot is reported like an absent one. The op is compared whole and
    // with its case, so "Save" and "saves" are both refused.
    const struct {
        const char* members;
        const char* error;
    } refused[] = {
        {"", "missing slot"},
        {R"("slot":-1,"op":"save")", "missing slot"},
        {R"("slot":"x","op":"save")", "missing slot"},
        {R"("slot":3)", "missing op"},
        {R"("slot":3,"op":"Save")", "op must be save|load"},
        {R"("slot":3,"op":"saves")", "op must be save|load"},
        {R"("slot":0,"op":"")", "op must be save|load"},
        // Nothing configured to save to: the store refuses.
        {R"("slot":3,"op":"load")",
         "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)"},
        {R"("slot":3,"op":"save")",
         "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(ask(std::string(R"({"cmd":"savestate","id":4,)") + c.members + "}"),
                  std::string("{\"id\":4,\"ok\":false,\"error\":\"") + c.error + "\"}\n")
            << c.members;
    // The store still has no configuration at this point, yet the answer names the range. The slot
    // limit is therefore checked before the store is asked.
    EXPECT_EQ(ask(R"({"cmd":"savestate","id":4,"slot":12,"op":"save"})"),
              "{\"id\":4,\"ok\":false,\"error\":\"slot 12 out of range (0..11)\"}\n");
    // None of the refused requests may have left anything in the queue.
    EXPECT_EQ(savestate_pending(), 0);

    // Configured: slots 0 and 11 are queued, and the status shows the request waiting.
    const std::string dir = ::testing::TempDir() + "inspect_saves";
    savestate_configure(dir.c_str(), 0x1234, 0x80010000, "scph1001", 0);
    savestate_set_content_scope("");
    // The two ends of the range 0..11. The higher slot goes first, so the second pass also shows
    // that last_slot is replaced.
    for (const int slot : {11, 0}) {
        EXPECT_EQ(ask(R"({"cmd":"savestate","id":5,"op":"save","slot":)" + std::to_string(slot) + "}"),
                  "{\"id\":5,\"ok\":true,\"op\":\"save\",\"slot\":" + std::to_string(slot) + "}\n");
        // The request stays queued because the test runs nothing that would carry it out.
        EXPECT_NE(savestate_pending(), 0);
        const json status = ask_json(R"({"cmd":"savestate_status"})");
        EXPECT_EQ(status["last_slot"], slot);
        EXPECT_EQ(status["last_op"], "save");
        // Takes the request back, so no state is written and the next pass starts with an empty
        // queue.
        savestate_cancel_queued();
    }
    savestate_set_content_scope(nullptr);
    // Removes the configuration again, so later tests in this process do not find a store they
    // could save to.
    savestate_configure(nullptr, 0, 0, nullptr, 0);
}

// The removed run-control commands answer a fixed refusal with the request's
// id and leave the server serving.
TEST_F(DebugInspect, RemovedRunControlIsRefusedWithItsReason)
{
    // A known frame number lets the loop see whether a removed command still moves the guest
    // forward.
    s_frame_count = 9;
    const struct {
        const char* cmd;
        const char* error;
    } cases[] = {
        {"pause", "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
                  "synthesizing a snapshot"},
        {"continue", "continue is removed (pause is removed; nothing to resume)"},
        {"step", "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                 "synchronously"},
        {"run_to_frame", "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                         "instead"},
    };
    for (const auto& c : cases) {
        // "frame" and "n" are arguments run_to_frame and step might be sent with. They are passed
        // to each command and must make no difference to its answer.
        EXPECT_EQ(ask(std::string(R"({"cmd":")") + c.cmd + R"(","id":9,"frame":20,"n":3})"),
                  std::string("{\"id\":9,\"ok\":false,\"error\":\"") + c.error + "\"}\n");
        EXPECT_EQ(s_frame_count, 9u) << c.cmd;
        // A normal request after each refusal shows that the server still answers and that the
        // frame counter is unchanged.
        EXPECT_EQ(ask(R"({"cmd":"frame","id":10})"), "{\"id\":10,\"ok\":true,\"frame\":9}\n") << c.cmd;
    }
}

// The range lists change as the commands say and refuse what cannot be taken:
// a full list, a missing bound, a slot that is not in the list.
TEST_F(DebugInspect, TraceRangesAndWatchesRefuseBadRequests)
{
    // Watches are taken out by address, not by slot, so an unwatch with just a slot is missing its
    // address.
    EXPECT_EQ(ask(R"({"cmd":"watch","id":1})"), "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}\n");
    EXPECT_EQ(ask(R"({"cmd":"unwatch","id":1,"slot":0})"), "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}\n");
    EXPECT_EQ(ask(R"({"cmd":"watch","id":1,"addr":"80030000"})"),
              "{\"id\":1,\"ok\":true,\"slot\":0,\"addr\":\"0x80030000\"}\n");
    EXPECT_EQ(ask(R"({"cmd":"unwatch","id":1,"addr":"80030000"})"), "{\"id\":1,\"ok\":true}\n");

    // Three ranges; taking out slot 0 moves the others up.
    EXPECT_EQ(ask(R"({"cmd":"wtrace_disarm_all","id":2})"), "{\"id\":2,\"ok\":true}\n");
    // The following slot numbers depend on starting from an empty list.
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_ranges"})")["count"], 0);
    // The second range is written with A0000000 addresses. Bounds are stored with the top three
    // bits cleared, so it becomes 0x30 to 0x40, as the listing below shows.
    for (const char* range : {R"("lo":"10","hi":"20")", R"("lo":"A0000030","hi":"A0000040")", R"("lo":"50","hi":"60")"})
        ask(std::string(R"({"cmd":"wtrace_arm",)") + range + "}");
    // With three ranges the valid slots are 0 to 2, so 3 is the first one outside. A request
    // without a slot gets the same refusal as a bad one.
    for (const char* bad : {R"("slot":3)", R"("slot":-1)", R"("slot":"x")", R"("count":1)"})
        EXPECT_EQ(ask(std::string(R"({"cmd":"wtrace_disarm","id":2,)") + bad + "}"),
                  "{\"id\":2,\"ok\":false,\"error\":\"invalid slot\"}\n")
            << bad;
    EXPECT_EQ(ask(R"({"cmd":"wtrace_disarm","id":2,"slot":0})"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(ask(R"({"cmd":"wtrace_ranges","id":2})"),
              "{\"id\":2,\"ok\":true,\"count\":2,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000030\",\"hi\":\"0x00000040\"},"
              "{\"slot\":1,\"lo\":\"0x00000050\",\"hi\":\"0x00000060\"}]}\n");
    // A slot in the middle: the ranges behind it move up one place.
    ask(R"({"cmd":"wtrace_arm","lo":"70","hi":"80"})");
    // wtrace_del acts on the same list as wtrace_disarm. Taking slot 1 out of 0x30, 0x50, 0x70
    // leaves 0x30 in slot 0 and 0x70 in slot 1.
    EXPECT_EQ(ask(R"({"cmd":"wtrace_del","id":2,"slot":1})"), "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(ask(R"({"cmd":"wtrace_ranges","id":2})"),
              "{\"id\":2,\"ok\":true,\"count\":2,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000030\",\"hi\":\"0x00000040\"},"
              "{\"slot\":1,\"lo\":\"0x00000070\",\"hi\":\"0x00000080\"}]}\n");
    ask(R"({"cmd":"wtrace_del","slot":1})");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_stats"})")["ranges"], 1);

    // The list takes 64 ranges and refuses the 65th; the count is checked before the bounds.
    for (int i = 1; i < 63; ++i) ask(R"({"cmd":"wtrace_add","lo":"0","hi":"4"})");
    // One range was left and 62 were added, so this is the 64th and gets slot 63. The repeated 0
    // to 4 ranges each took a slot of their own, so duplicates are not merged. A request without
    // an id is answered with id 0.
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_arm","lo":"FFFFFFF0","hi":"FFFFFFFF"})"),
              json::parse(R"({"id":0,"ok":true,"slot":63,"lo":"0x1FFFFFF0","hi":"0x1FFFFFFF"})"));
    // The second request has no bounds at all and still hears that the list is full. The comma is
    // added just when members follow, to keep the request well formed.
    for (const char* members : {R"("lo":"0","hi":"4")", ""})
        EXPECT_EQ(ask(std::string(R"({"cmd":"wtrace_arm","id":3)") + (*members ? "," : "") + members + "}"),
                  "{\"id\":3,\"ok\":false,\"error\":\"write-trace range list full (max 64)\"}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_ranges"})")["count"], 64);

    // Missing bounds, named in order, leave the lists alone.
    for (const char* cmd : {"wtrace_range", "rtrace_arm"}) {
        // wtrace_range replaces the list instead of adding to it, so the 64 ranges held here do
        // not stop it before its bounds are checked.
        EXPECT_EQ(ask(std::string(R"({"cmd":")") + cmd + R"(","id":4,"hi":"4"})"),
                  "{\"id\":4,\"ok\":false,\"error\":\"missing lo\"}\n")
            << cmd;
        EXPECT_EQ(ask(std::string(R"({"cmd":")") + cmd + R"(","id":4,"lo":"4"})"),
                  "{\"id\":4,\"ok\":false,\"error\":\"missing hi\"}\n")
            << cmd;
        EXPECT_EQ(ask(std::string(R"({"cmd":")") + cmd + R"(","id":4})"),
                  "{\"id\":4,\"ok\":false,\"error\":\"missing lo\"}\n")
            << cmd;
    }
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_ranges"})")["count"], 64);
    // Two read-trace ranges are present although this test armed none, so the next one gets slot
    // 2.
    EXPECT_EQ(ask_json(R"({"cmd":"rtrace_stats"})")["ranges"], 2);
    EXPECT_EQ(ask(R"({"cmd":"rtrace_arm","id":5,"lo":"9F801100","hi":"1F801110"})"),
              "{\"id\":5,\"ok\":true,\"slot\":2,\"lo\":\"0x1F801100\",\"hi\":\"0x1F801110\"}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"rtrace_ranges"})")["ranges"][2],
              json::parse(R"({"slot":2,"lo":"0x1F801100","hi":"0x1F801110"})"));

    // One range replaces the list; the reply and the list carry the masked bounds.
    EXPECT_EQ(ask(R"({"cmd":"wtrace_range","id":6,"lo":"80040000","hi":"80050000"})"),
              "{\"id\":6,\"ok\":true,\"lo\":\"0x00040000\",\"hi\":\"0x00050000\"}\n");
    // The 64 ranges are gone and the new one sits in slot 0.
    EXPECT_EQ(ask(R"({"cmd":"wtrace_ranges","id":6})"),
              "{\"id\":6,\"ok\":true,\"count\":1,\"ranges\":[{\"slot\":0,\"lo\":\"0x00040000\",\"hi\":\"0x00050000\"}]}\n");
    // Equal once masked: the list is emptied.
    ask(R"({"cmd":"wtrace_range","lo":"80040000","hi":"00040000"})");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_ranges"})")["count"], 0);
    // The pc bounds are echoed as given, with their top bits. They are not masked the way the
    // range bounds are.
    EXPECT_EQ(ask(R"({"cmd":"wtrace_dump","id":7,"pc_lo":"80010000","pc_hi":"8001FFFF","count":5})"),
              "{\"id\":7,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x80010000\",\"pc_hi\":\"0x8001FFFF\","
              "\"entries\":[],\"emitted\":0}\n");
}

// The recorded frame's reads, paged by offset and count and chosen by kind.
TEST_F(DebugInspect, RecordedFrameIsPagedByOffsetCountAndKind)
{
    s_frame_count = 300;
    EXPECT_EQ(ask(R"({"cmd":"record_frame","id":8,"frame":300})"),
              "{\"id\":8,\"ok\":true,\"armed_frame\":300,\"cur_frame\":300}\n");
    // A window from 0x0 to 0x1000 covers the addresses used below. The variable is read by the
    // arming call and removed at once, so nothing started later sees it.
    setenv("PSX_READ_WATCH", "0x0,0x1000", 1);
    debug_watch_arm_from_env();
    unsetenv("PSX_READ_WATCH");
    // Arming has to install the hook. The loop below then calls the trace function directly,
    // standing in for guest reads.
    ASSERT_NE(g_diag_services.debug_server_trace_ram_read_watch, nullptr);
    // Six reads, four bytes apart: number 3 has address 0x100 + 12 = 0x10C and value 0xA3, which
    // is checked in full further down.
    for (uint32_t i = 0; i < 6; ++i) debug_server_trace_ram_read_watch(0x100 + i * 4, 0xA0 + i);
    // A negative offset counts as 0 and a count of 0 as 1. Kind 4 selects the RAM reads recorded
    // here, so kinds 0 and 3 list nothing.
    const struct {
        const char* members;
        std::vector<int> indexes;
    } cases[] = {
        {"", {0, 1, 2, 3, 4, 5}},
        {R"(,"offset":2)", {2, 3, 4, 5}},
        {R"(,"offset":-3)", {0, 1, 2, 3, 4, 5}},
        {R"(,"offset":5)", {5}},
        {R"(,"offset":6)", {}},
        {R"(,"count":2)", {0, 1}},
        {R"(,"count":0)", {0}},
        {R"(,"offset":1,"count":2)", {1, 2}},
        {R"(,"kind":4,"offset":4)", {4, 5}},
        {R"(,"kind":0)", {}},
        {R"(,"kind":3)", {}},
    };
    for (const auto& c : cases) {
        const json dump = ask_json(std::string(R"({"cmd":"record_frame_dump")") + c.members + "}");
        std::vector<int> indexes;
        for (const json& e : dump["entries"]) indexes.push_back(e["i"].get<int>());
        EXPECT_EQ(indexes, c.indexes) << c.members;
        // The total stays at 6 even when the kind or the offset selects no entry, so a client can
        // page without losing sight of the size.
        EXPECT_EQ(dump["total"], 6) << c.members;
        EXPECT_EQ(dump["frame"], 300) << c.members;
    }
    json entry = ask_json(R"({"cmd":"record_frame_dump","offset":3})")["entries"][0];
    // The cycle stamp depends on what ran earlier in the process. Its type is checked and it is
    // then removed, so the rest can be compared exactly.
    EXPECT_TRUE(entry["cyc"].is_number_unsigned());
    entry.erase("cyc");
    EXPECT_EQ(entry, json::parse(R"({"i":3,"kind":"ramr","addr":"0x0000010C","val":"0x000000A3","pc":"0x00000000",
                                     "ra":"0x00000000"})"));
    // No MMIO read was recorded: the reads dump lists none at any offset, and
    // echoes the offset asked for (0 by default).
    EXPECT_EQ(ask(R"({"cmd":"record_reads_dump","id":9})"),
              "{\"id\":9,\"ok\":true,\"frame\":300,\"total\":6,\"offset\":0,\"entries\":[]}\n\n");
    // An offset past the end is echoed unchanged, while the negative one in the next request is
    // echoed as 0.
    EXPECT_EQ(ask_json(R"({"cmd":"record_reads_dump","offset":7})")["offset"], 7);
    EXPECT_EQ(ask(R"({"cmd":"record_reads_dump","id":9,"offset":-1,"count":9000})"),
              "{\"id\":9,\"ok\":true,\"frame\":300,\"total\":6,\"offset\":0,\"entries\":[]}\n\n");
    // The record holds 400,000 accesses and counts the rest as overflow; a dump
    // lists 1,500 unless asked for more, and never more than 4,000.
    for (uint32_t i = 6; i < 400002; ++i) debug_server_trace_ram_read_watch(0x100 + (i & 0x3FF), i);
    // The loop brings the reads to 400,002, two more than the record holds. Its mask keeps the
    // addresses between 0x100 and 0x4FF, inside the watched window.
    const json full = ask_json(R"({"cmd":"record_frame_dump"})");
    EXPECT_EQ(full["total"], 400000);
    EXPECT_EQ(full["overflow"], 2);
    EXPECT_EQ(full["entries"].size(), 1500u);
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame_dump","count":5000})")["entries"].size(), 4000u);
    // The last valid offset gives a single entry, which keeps its index in the whole record.
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame_dump","count":4000,"offset":399999})")["entries"][0]["i"], 399999);
    // Frame 0 is a frame like any other; arming again empties the record (and its
    // overflow), even for the same frame.
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame","frame":300})")["armed_frame"], 300);
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame_dump"})")["overflow"], 0);
    // Moving to frame 0 and back to 300 must not bring the earlier entries of frame 300 back.
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame","frame":0})")["armed_frame"], 0);
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame","frame":300})")["armed_frame"], 300);
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame_dump"})")["total"], 0);
    // Without a frame number the armed frame becomes -1, which ends this test's recording.
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame"})")["armed_frame"], -1);
    // Arms again with 0,0 to replace the wide window, so later tests do not run with this test's
    // watch.
    setenv("PSX_READ_WATCH", "0,0", 1);
    debug_watch_arm_from_env();
    unsetenv("PSX_READ_WATCH");
}

// The crash dump's last dirty-RAM block: shown only while the record is the
// newest one counted, and only whole.
TEST_F(DebugInspect, TheDumpedDirtyBlockIsTheNewestOneOnly)
{
    // The log record and its counter are globals shared with the running program, so both are kept
    // and restored at the end.
    const DirtyBlockLogRecord saved = g_dirty_block_log;
    const uint64_t saved_seq = g_dirty_block_log_seq;
    // The values are given by position. sp comes before t0 and t1 here, although the text prints
    // it after them, and the 7 does not appear in the text at all.
    g_dirty_block_log = DirtyBlockLogRecord{6, 0x80011000u, 0x80011100u, 1, 2, 3, 4, 0x801FFF00u, 5, 6, 7, 9};
    const std::string whole = R"([{"seq":6,"target":"0x80011000","ra":"0x80011100","a0":"0x00000001",)"
                              R"("a1":"0x00000002","a2":"0x00000003","a3":"0x00000004","t0":"0x00000005",)"
                              R"("t1":"0x00000006","sp":"0x801FFF00","frame":9}])";
    // The record's seq is 6, so it is the newest when the counter stands at 7, one past it. At 8 a
    // later block has been counted, and at 0 none, so both give an empty list.
    const struct {
        uint64_t total;
        size_t size;
        unsigned n;
        std::string text;
    } cases[] = {
        {7, 256, 1, whole},
        {7, whole.size() + 1, 1, whole},
        {7, whole.size(), 1, "[]"},  // no room for the terminator
        {7, 3, 1, "[]"},
        {7, 256, 0, "[]"},
        {7, 256, 2, whole},
        {8, 256, 1, "[]"},  // a newer block than the record
        {0, 256, 1, "[]"},
    };
    for (const auto& c : cases) {
        g_dirty_block_log_seq = c.total;
        // The buffer has exactly the size under test and is filled with 'x', so the check on
        // out[len] finds a terminator only if the call wrote one.
        std::vector<char> out(c.size, 'x');
        const size_t len = debug_server_dirty_block_json(out.data(), out.size(), c.n);
        EXPECT_EQ(std::string(out.data(), len), c.text) << c.total << " " << c.size << " " << c.n;
        EXPECT_EQ(out[len], '\0');
    }
    // Even "[]" needs three bytes with its terminator. With two, the call returns 0 and leaves the
    // buffer untouched.
    char tiny[2] = {'x', 'x'};
    EXPECT_EQ(debug_server_dirty_block_json(tiny, sizeof tiny, 1), 0u);
    EXPECT_EQ(tiny[0], 'x');
    EXPECT_EQ(debug_server_dirty_block_json(nullptr, 256, 1), 0u);
    g_dirty_block_log = saved;
    g_dirty_block_log_seq = saved_seq;
}

// What a record keeps besides the registers: the display as the GPU shows it,
// port 0's buttons, the serial port's registers, and 128 bytes of each live
// snapshot slot (a slot with an address but switched off keeps zeros).
TEST_F(DebugInspect, ARecordKeepsTheDisplayPadSerialPortAndLiveSnapshots)
{
    power_memory_on();
    // The frame counter, pad state and serial control register belong to the whole process. They
    // are saved here and put back before the test ends.
    const uint64_t saved_frame = s_frame_count;
    const int32_t buttons = sio_get_pad_buttons_slot(0);
    const uint16_t ctrl = sio_peek_ctrl();
    s_frame_count = 500;
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    debug_server_set_capture_frozen(1);
    CPUState cpu{};
    // Register 29 is the MIPS stack pointer, which debug_guest_sp reads from the attached CPU.
    // With no CPU attached it returns 0, as checked at the end.
    cpu.gpr[29] = 0x801FFE40;
    debug_server_set_cpu(&cpu);
    EXPECT_EQ(debug_guest_sp(), 0x801FFE40u);
    gpu_init();
    // GP1 command 05h sets the top left corner of the display, x in the low ten bits and y from
    // bit 10 up.
    gpu_write_gp1(0x05000000u | 100u << 10 | 64u);      // display area (64, 100)
    // The range is given in GPU clocks: 3168 - 608 = 2560, and at 8 clocks per pixel in the
    // 320-wide mode set below that makes 320 pixels.
    gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);  // 320 wide
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u);    // 240 lines
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x03000000u);  // shown
    sio_set_pad_state_slot(0, 0xBFF7);
    sio_write(0x1F80104A, 0x1000);  // interrupt on acknowledge: no transfer starts
    // Writes four bytes more than a snapshot keeps. Byte i holds 0x40 + i, so the last four kept,
    // at offset 0x7C, are bc bd be bf.
    for (uint32_t i = 0; i < 132; ++i) psx_write_byte(0x1F800200 + i, 0x40 + i);
    for (uint32_t i = 0; i < 4; ++i) psx_write_byte(0x1F800300 + i, 0xE0 + i);
    ask(R"({"cmd":"set_snapshot","slot":0,"addr":"1F800200"})");
    // Slot 1 has an address with real data behind it but is switched off, so its zeros in the
    // record cannot come from empty memory.
    debug_server_set_snapshot(1, 0x1F800300, 0);
    // Read before recording, so that it can be compared with the value the record takes.
    const uint16_t stat = sio_peek_stat();
    ASSERT_EQ(debug_server_record_frame(), 1);  // frame 500
    // Changes the display, the pad and the serial port between the two records. Frame 500 must
    // keep the old values, which shows that each record holds its own copy.
    gpu_write_gp1(0x05000000u | 8u << 10 | 128u);
    gpu_write_gp1(0x03000001u);  // blanked
    sio_set_pad_state_slot(0, buttons);
    sio_write(0x1F80104A, ctrl);
    ASSERT_EQ(debug_server_record_frame(), 1);  // frame 501

    const json first = ask_json(R"({"cmd":"get_frame","frame":500})");
    EXPECT_EQ(first["display"], json::parse(R"({"x":64,"y":100,"w":320,"h":240,"disabled":0})")) << first.dump();
    EXPECT_EQ(first["pad_buttons"], "0xBFF7");
    EXPECT_EQ(first["sio_ctrl"], "0x1000");
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", stat);
    EXPECT_EQ(first["sio_stat"], text);
    EXPECT_EQ(first["total_dispatches"], 500);
    const json second = ask_json(R"({"cmd":"get_frame","frame":501})");
    EXPECT_EQ(second["display"], json::parse(R"({"x":128,"y":8,"w":320,"h":240,"disabled":1})")) << second.dump();
    // The buttons come back as a 32-bit signed value, while the record shows 16 bits.
    std::snprintf(text, sizeof text, "0x%04X", unsigned(buttons) & 0xFFFF);
    EXPECT_EQ(second["pad_buttons"], text);
    // Slots past the four are refused and read as empty.
    debug_server_set_snapshot(4, 0x01010101, 1);
    debug_server_set_snapshot(-1, 0x01010101, 1);
    // The two calls with slots outside 0..3 must not have changed any of the four entries.
    EXPECT_EQ(ask_json(R"({"cmd":"get_snapshots"})")["snapshots"],
              json::parse(R"([{"slot":0,"addr":"0x1F800200","active":1},{"slot":1,"addr":"0x1F800300","active":0},)"
                          R"({"slot":2,"addr":"0x00000000","active":0},{"slot":3,"addr":"0x00000000","active":0}])"));
    for (const int slot : {-1, 4}) {
        // Both outputs start at 7, so the zeros seen afterwards must have been written by the
        // call.
        uint32_t address = 7;
        int active = 7;
        debug_server_get_snapshot(slot, &address, &active);
        EXPECT_EQ(address, 0u) << slot;
        EXPECT_EQ(active, 0) << slot;
    }
    // Either output may be left out by passing null.
    debug_server_get_snapshot(0, nullptr, nullptr);
    const struct {
        const char* addr;
        const char* hex;
    } reads[] = {
        {"1F800200", "40414243"},
        {"1F80027C", "bcbdbebf"},  // the last four of the 128
        {"1F800300", "00000000"},  // switched off: nothing read
    };
    for (const auto& r : reads)
        for (const char* frame : {"500", "501"})
            EXPECT_EQ(ask_json(std::string(R"({"cmd":"read_frame_ram","len":4,"frame":)") + frame + ",\"addr\":\"" +
                               r.addr + "\"}")["hex"],
                      r.hex)
                << r.addr << " at frame " << frame;

    // A restarted history holds only what it recorded since, though the old
    // records are still in their slots.
    s_frame_count = 500;
    // Restarting does not clear the old slots, so what counts as held has to be decided from the
    // start frame and the newest frame.
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    ASSERT_EQ(debug_server_record_frame(), 1);
    EXPECT_NE(debug_server_frame_record(500), nullptr);
    // frame_slot returns whatever lies in the slot, here the stale frame 501, while frame_record
    // also checks that the frame belongs to the current history and returns null.
    EXPECT_EQ(debug_server_frame_slot(501)->frame, 501u);
    EXPECT_EQ(debug_server_frame_record(501), nullptr);
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":501})")["error"], "frame not in buffer");
    std::vector<char> dump(4096);
    // Asks for up to five records, more than have been made since the restart, so anything stale
    // would have a chance to appear.
    auto dumped = [&] {
        return json::parse(std::string(dump.data(), debug_server_frame_history_json(dump.data(), dump.size(), 5)),
                           nullptr, false);
    };
    const json restarted = dumped();
    ASSERT_FALSE(restarted.empty());
    EXPECT_EQ(restarted.back()["frame"], 500) << "nothing past the newest frame";
    // Starting again at 0 puts the lower end of the history at the first possible frame. The dump
    // must give one record and not reach below it.
    s_frame_count = 0;
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    ASSERT_EQ(debug_server_record_frame(), 1);
    const json one = dumped();
    ASSERT_EQ(one.size(), 1u) << one.dump();
    EXPECT_EQ(one[0]["frame"], 0);

    debug_server_set_cpu(nullptr);
    EXPECT_EQ(debug_guest_sp(), 0u);
    debug_server_set_capture_frozen(0);
    // Starts the history afresh, so that the records made here do not count for the next test.
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    gpu_init();
    s_frame_count = saved_frame;
}

// The frame history over the commands: one frame's whole record, the compact
// series with their gaps, the snapshot bytes of a frame, and the ring's window
// once it has wrapped.
TEST_F(DebugInspect, FrameHistoryAnswersFromTheRecordsItHolds)
{
    power_memory_on();
    // The frame counter and the interrupt registers are process-wide and are changed below, so
    // they are kept to be restored at the end.
    const uint64_t saved_frame = s_frame_count;
    const uint32_t stat = interrupts_get_stat(), mask = interrupts_get_mask();
    s_frame_count = 0;
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    debug_server_set_capture_frozen(1);
    // An empty history reports 0 for oldest and newest, the same as one that holds just frame 0.
    // The count tells them apart.
    EXPECT_EQ(ask_json(R"({"cmd":"history"})"), json::parse(R"({"id":0,"ok":true,"count":0,"oldest":0,"newest":0})"));
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":0})")["error"], "frame not in buffer");
    EXPECT_EQ(ask_json(R"({"cmd":"first_failure","id":3})"),
              json::parse(R"({"id":3,"ok":true,"frame":-1,"message":"no failures found"})"));

    CPUState cpu{};
    debug_server_set_cpu(&cpu);
    // Each value depends on the frame number, so a reply made from a neighbouring record would
    // differ. In frame 1, for example, SR is 0x40000401 and EPC is 0x80012344.
    for (uint32_t f = 0; f < 3; ++f) {
        for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x1000u * f + uint32_t(r) * 0x01010101u;
        cpu.cop0[cop0::SR] = 0x40000400 + f;
        cpu.cop0[cop0::CAUSE] = 0x400 + f;
        cpu.cop0[cop0::EPC] = 0x80012340 + 4 * f;
        interrupts_set_registers(0x1 + f, 0x8 + f);
        ASSERT_EQ(debug_server_record_frame(), 1);
    }
    EXPECT_EQ(ask_json(R"({"cmd":"history"})"), json::parse(R"({"id":0,"ok":true,"count":3,"oldest":0,"newest":2})"));

    // Nothing changes the display or the pad during this test, so one reading gives the expected
    // values for each frame.
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    // The crash dump's copy: the newest n records, each whole, in a buffer that
    // keeps 512 bytes free before starting one.
    char pad[8];
    std::snprintf(pad, sizeof pad, "0x%04X", unsigned(sio_get_pad_buttons_slot(0)) & 0xFFFF);
    // Writes one record as the dump should print it. The R"x( delimiter is needed because the text
    // contains a parenthesis followed by a quote, which would end a plain raw string.
    auto dump_element = [&](uint32_t f) {
        char text[512];
        std::snprintf(text, sizeof text,
                      R"({"frame":%u,"verify":-1,"sr":"0x%08X","cause":"0x%08X","epc":"0x%08X","i_stat":"0x%08X",)"
                      R"("i_mask":"0x%08X","pad":"%s","sio_stat":"0x%04X","sio_ctrl":"0x%04X","dispatch_count":0,)"
                      R"x("total_dispatches":%u,"disp":{"x":%d,"y":%d,"w":%d,"h":%d,"off":%d},"last_func":"(no tracking)"})x",
                      f, 0x40000400 + f, 0x400 + f, 0x80012340 + 4 * f, 1 + f, 8 + f, pad, sio_peek_stat(),
                      sio_peek_ctrl(), f, d.display_x, d.display_y, d.width, d.height, d.disabled);
        return std::string(text);
    };
    std::vector<char> text(4096);
    // Also checks that the returned length agrees with the terminator, for each size and count
    // tried below.
    auto dumped = [&](size_t size, unsigned n) {
        const size_t len = debug_server_frame_history_json(text.data(), size, n);
        EXPECT_EQ(len, std::strlen(text.data()));
        return std::string(text.data(), len);
    };
    // The count picks the newest records, but they are listed oldest first.
    EXPECT_EQ(dumped(text.size(), 2), "[" + dump_element(1) + "," + dump_element(2) + "]");
    EXPECT_EQ(dumped(text.size(), 9), "[" + dump_element(0) + "," + dump_element(1) + "," + dump_element(2) + "]");
    EXPECT_EQ(dumped(text.size(), 0), "[]");
    EXPECT_EQ(dumped(text.size(), 1), "[" + dump_element(2) + "]");
    const size_t one = dump_element(2).size();
    // After "[" and one record, 513 bytes are free and a second record is started. With exactly
    // 512 free, in the next line, the list is closed after the first, so more than 512 must
    // remain.
    EXPECT_EQ(dumped(1 + one + 513, 2), "[" + dump_element(1) + "," + dump_element(2) + "]");
    EXPECT_EQ(dumped(1 + one + 512, 2), "[" + dump_element(1) + "]");
    EXPECT_EQ(dumped(3, 2), "[]");
    text[0] = 'x';
    // Two bytes cannot hold "[]" and its terminator. The call returns 0 and the 'x' placed above
    // stays.
    EXPECT_EQ(debug_server_frame_history_json(text.data(), 2, 2), 0u);
    EXPECT_EQ(debug_server_frame_history_json(nullptr, 100, 2), 0u);
    EXPECT_EQ(text[0], 'x');
    // The file form writes the same text.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // A null file is accepted and adds nothing, since the text read back must equal a single dump
    // of two records.
    debug_server_freeze_dump_frame_history_json(file, 2);
    debug_server_freeze_dump_frame_history_json(nullptr, 2);
    std::rewind(file);
    char back[2048] = {};
    EXPECT_EQ(std::string(back, std::fread(back, 1, sizeof back - 1, file)), dumped(text.size(), 2));
    std::fclose(file);
    const FrameRecord* kept = debug_server_frame_record(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->epc, 0x80012344u);
    EXPECT_EQ(kept->gpr[31], 0x1000u + 31u * 0x01010101u);
    EXPECT_EQ(debug_server_frame_record(3), nullptr);
    // Built from the same live display, pad and serial values as the dump text, but with
    // get_frame's own member names and with the registers appended.
    char head[512];
    std::snprintf(head, sizeof head,
                  R"({"id":9,"ok":true,"frame":1,"verify_pass":-1,"diff_count":0,"cop0_sr":"0x40000401",)"
                  R"("cop0_cause":"0x00000401","cop0_epc":"0x80012344","i_stat":"0x00000002","i_mask":"0x00000009",)"
                  R"("display":{"x":%d,"y":%d,"w":%d,"h":%d,"disabled":%d},"pad_buttons":"0x%04X",)"
                  R"("sio_stat":"0x%04X","sio_ctrl":"0x%04X","dispatch_count":0,"total_dispatches":1,)"
                  R"x("last_func":"(no tracking)","gpr":[)x",
                  d.display_x, d.display_y, d.width, d.height, d.disabled,
                  unsigned(sio_get_pad_buttons_slot(0)) & 0xFFFF, sio_peek_stat(), sio_peek_ctrl());
    std::string expect = head;
    for (int r = 0; r < 32; ++r) expect += (r ? ",\"" : "\"") + hex_word(0x1000u + uint32_t(r) * 0x01010101u) + "\"";
    expect += "]}";
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":1,"id":9})"), json::parse(expect));
    // A negative frame number is treated like an absent one.
    for (const char* bad : {R"({"cmd":"get_frame"})", R"({"cmd":"get_frame","frame":-1})"})
        EXPECT_EQ(ask_json(bad)["error"], "missing frame") << bad;
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":3})")["error"], "frame not in buffer");

    // Both ends are included. A frame that is not held still gets an entry marked unavailable, so
    // the list has one place per frame asked for.
    json range = ask_json(R"({"cmd":"frame_range","start":1,"end":3,"id":2})");
    EXPECT_EQ(range, json::parse(std::string(R"({"id":2,"ok":true,"frames":[)") +
                                 R"({"frame":1,"verify":-1,"sr":"0x40000401","i_stat":"0x00000002","pad":")" + pad +
                                 R"("},{"frame":2,"verify":-1,"sr":"0x40000402","i_stat":"0x00000003","pad":")" + pad +
                                 R"("},{"frame":3,"available":false}]})"))
        << range.dump();
    // The compact form keeps the places too, but writes null for a frame it does not have.
    json ts = ask_json(R"({"cmd":"frame_timeseries","start":0,"end":3})");
    EXPECT_EQ(ts["ts"], json::parse(std::string(R"([{"f":0,"v":-1,"sr":"0x40000400","ist":"0x00000001","imk":"0x00000008","pad":")") +
                                    pad + R"(","dc":0},{"f":1,"v":-1,"sr":"0x40000401","ist":"0x00000002","imk":"0x00000009","pad":")" +
                                    pad + R"(","dc":0},{"f":2,"v":-1,"sr":"0x40000402","ist":"0x00000003","imk":"0x0000000A","pad":")" +
                                    pad + R"(","dc":0},null])"))
        << ts.dump();
    // The limit counts frames, not their distance: 5 to 204 is 200 frames and passes, and 5 to 205
    // is 201 and is refused. An end before the start gives an empty list, not an error.
    const struct {
        const char* members;
        int size;  // -1: "missing start/end", -2: "max 200 frames per request"
    } ranges[] = {
        {R"("end":3)", -1},           {R"("start":0)", -1},          {R"("start":-1,"end":3)", -1},
        {R"("start":0,"end":-1)", -1}, {R"("start":5,"end":204)", 200}, {R"("start":5,"end":205)", -2},
        {R"("start":3,"end":2)", 0},   {R"("start":2,"end":2)", 1},  {R"("start":0,"end":0)", 1},
    };
    for (const char* cmd : {"frame_range", "frame_timeseries"}) {
        for (const auto& c : ranges) {
            json reply = ask_json(std::string(R"({"cmd":")") + cmd + "\"," + c.members + "}");
            if (c.size == -1) EXPECT_EQ(reply["error"], "missing start/end") << cmd << c.members;
            else if (c.size == -2) EXPECT_EQ(reply["error"], "max 200 frames per request") << cmd << c.members;
            else EXPECT_EQ(reply[std::string(cmd) == "frame_range" ? "frames" : "ts"].size(), size_t(c.size)) << cmd << c.members;
        }
    }

    // Snapshot slots: the bytes of frames recorded after set_snapshot, whole spans only.
    json snaps = ask_json(R"({"cmd":"get_snapshots"})");
    ASSERT_EQ(snaps["snapshots"].size(), 4u);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(snaps["snapshots"][s], json::parse("{\"slot\":" + std::to_string(s) + R"(,"addr":"0x00000000","active":0})"));
    // The slot is checked before the address, so the first request is refused for its missing slot
    // although its address is good.
    for (const char* bad : {R"({"cmd":"set_snapshot","addr":"1F800300"})", R"({"cmd":"set_snapshot","slot":-1,"addr":"1"})",
                            R"({"cmd":"set_snapshot","slot":4,"addr":"1"})"})
        EXPECT_EQ(ask_json(bad)["error"], "invalid slot (0-3)") << bad;
    EXPECT_EQ(ask_json(R"({"cmd":"set_snapshot","slot":3})")["error"], "missing addr");
    EXPECT_EQ(ask_json(R"({"cmd":"set_snapshot","slot":2,"addr":"0x1F800300","id":5})"),
              json::parse(R"({"id":5,"ok":true,"slot":2,"addr":"0x1F800300"})"));
    // Address 0 is accepted but leaves the slot switched off, as the listing below confirms.
    EXPECT_EQ(ask_json(R"({"cmd":"set_snapshot","slot":3,"addr":"0"})")["addr"], "0x00000000");
    json set = ask_json(R"({"cmd":"get_snapshots"})")["snapshots"];
    EXPECT_EQ(set[2], json::parse(R"({"slot":2,"addr":"0x1F800300","active":1})"));
    EXPECT_EQ(set[3]["active"], 0);
    // Byte i holds 0x80 + i, so the last of the 128 is 0xFF and the eight from offset 0x78 are f8
    // to ff.
    for (uint32_t i = 0; i < 128; ++i) psx_write_byte(0x1F800300 + i, 0x80 + i);
    ask(R"({"cmd":"set_snapshot","slot":0,"addr":"0x1F800100"})");  // the first slot is looked at too
    psx_write_byte(0x1F800104, 0x3C);
    ASSERT_EQ(debug_server_record_frame(), 1);  // frame 3
    // The whole span must lie inside one region: 8 bytes from 0x1F800378 end exactly at the limit,
    // and 9 go past it. Frame 2 was recorded before the slot was set, so it has no bytes to give.
    // A length of 0 reads one byte.
    const struct {
        const char* members;
        const char* hex;  // null: not in any region
    } reads[] = {
        {R"("frame":3,"addr":"1F800378","len":8)", "f8f9fafbfcfdfeff"},
        {R"("frame":3,"addr":"1F800300")", "80"},
        {R"("frame":3,"addr":"1F800301","len":0)", "81"},
        {R"("frame":3,"addr":"1F800104")", "3c"},
        {R"("frame":3,"addr":"1F800378","len":9)", nullptr},
        {R"("frame":3,"addr":"1F8002FF","len":2)", nullptr},
        {R"("frame":3,"addr":"10")", nullptr},  // a slot without an address covers nothing
        {R"("frame":2,"addr":"1F800378","len":8)", nullptr},
    };
    for (const auto& c : reads) {
        json reply = ask_json(std::string(R"({"cmd":"read_frame_ram",)") + c.members + "}");
        if (c.hex) EXPECT_EQ(reply["hex"], c.hex) << c.members;
        else EXPECT_EQ(reply["error"], "address not in any snapshot region for this frame") << c.members;
    }
    // A length over 128 is lowered to 128 before the span is checked, so this request succeeds
    // because it starts at the beginning of the region.
    json whole = ask_json(R"({"cmd":"read_frame_ram","frame":3,"addr":"1F800300","len":500,"id":4})");
    EXPECT_EQ(whole["len"], 128);
    EXPECT_EQ(whole["addr"], "0x1F800300");
    EXPECT_EQ(whole["frame"], 3);
    EXPECT_EQ(whole["hex"].get<std::string>().size(), 256u);
    EXPECT_EQ(whole["hex"].get<std::string>().substr(250), "fdfeff");
    EXPECT_EQ(ask_json(R"({"cmd":"read_frame_ram","frame":3,"addr":"1F800300","len":129})")["len"], 128);
    EXPECT_EQ(ask_json(R"({"cmd":"read_frame_ram","addr":"1F800300"})")["error"], "missing frame");
    EXPECT_EQ(ask_json(R"({"cmd":"read_frame_ram","frame":3})")["error"], "missing addr");
    EXPECT_EQ(ask_json(R"({"cmd":"read_frame_ram","frame":4,"addr":"1F800300"})")["error"], "frame not in buffer");

    // Past 36,000 frames the oldest are gone; a frame counted while nothing
    // was recorded (quiet video) holds another frame's record.
    for (uint32_t f = 4; f <= 36000; ++f) ASSERT_EQ(debug_server_record_frame(), 1);
    // Frames 0 to 36000 are 36,001 records, one more than the ring holds. Frame 36000 has taken
    // the place of frame 0, so the window now starts at 1.
    EXPECT_EQ(ask_json(R"({"cmd":"history"})")["oldest"], 1);
    EXPECT_EQ(ask_json(R"({"cmd":"history"})")["newest"], 36000);
    EXPECT_EQ(debug_server_frame_record(0), nullptr);
    ASSERT_NE(debug_server_frame_record(1), nullptr);
    EXPECT_EQ(debug_server_frame_record(1)->frame, 1u);
    ASSERT_NE(debug_server_frame_record(36000), nullptr);
    EXPECT_EQ(debug_server_frame_record(36000)->frame, 36000u);
    EXPECT_EQ(debug_server_frame_record(36001), nullptr);
    // However many are asked for, the dump lists the 36,000 held.
    text.assign(size_t(16) << 20, '\0');
    // A record takes roughly 300 characters, so the 16 MiB buffer has room for the complete list
    // and its size is not what limits the count.
    const json all = json::parse(dumped(text.size(), 40000), nullptr, false);
    ASSERT_EQ(all.size(), 36000u);
    EXPECT_EQ(all[0]["frame"], 1);
    EXPECT_EQ(all[35999]["frame"], 36000);
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":0})")["error"], "frame not in buffer");
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":1})")["frame"], 1);
    EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":36000})")["frame"], 36000);
    EXPECT_EQ(ask_json(R"({"cmd":"read_frame_ram","frame":0,"addr":"1F800300"})")["error"], "frame not in buffer");
    EXPECT_EQ(ask_json(R"({"cmd":"read_frame_ram","frame":36000,"addr":"1F800300"})")["hex"], "80");
    // The window's edge falls between the two frames: frame 0 is unavailable and frame 1 is still
    // there.
    json edge = ask_json(R"({"cmd":"frame_range","start":0,"end":1})")["frames"];
    ASSERT_EQ(edge.size(), 2u);
    EXPECT_EQ(edge[0]["available"], false);
    EXPECT_EQ(edge[1]["frame"], 1);
    // This part depends on quiet video being allowed by the environment, so it is left out when
    // the switch is off.
    if (debug_server_set_fmv_quiet(1)) {
        ASSERT_EQ(debug_server_record_frame(), 1);  // frame 36001, its slot still holds frame 1
        debug_server_set_fmv_quiet(0);
        // Frame 36001 lies inside the window, so the first check passes. The record in its slot
        // carries another number, which gives a different error from a frame outside the window.
        EXPECT_EQ(ask_json(R"({"cmd":"get_frame","frame":36001})")["error"], "frame record mismatch");
        EXPECT_EQ(ask_json(R"({"cmd":"frame_range","start":36001,"end":36001})")["frames"][0]["available"], false);
        EXPECT_TRUE(ask_json(R"({"cmd":"frame_timeseries","start":36001,"end":36001})")["ts"][0].is_null());
        EXPECT_EQ(debug_server_frame_record(36001), nullptr);
        EXPECT_EQ(debug_server_frame_record(1), nullptr) << "still in its slot, but 36,001 frames back";
        // The newest two frames are 36000 and 36001. The second has no record of its own, so one
        // remains.
        const json tail = json::parse(dumped(text.size(), 2), nullptr, false);
        ASSERT_EQ(tail.size(), 1u) << "the mismatched record is left out";
        EXPECT_EQ(tail[0]["frame"], 36000);
        // The window is now 2 to 36001, which is 36,000 frames. Without the unrecorded 36001 that
        // leaves 35,999.
        const json held = json::parse(dumped(text.size(), 40000), nullptr, false);
        ASSERT_EQ(held.size(), 35999u);
        EXPECT_EQ(held[0]["frame"], 2) << "frame 1 is still in its slot, but 36,001 frames back";
    }
    EXPECT_EQ(ask_json(R"({"cmd":"first_failure"})")["frame"], -1);

    // Detaches the local CPU first, then turns capturing on and starts the history afresh, so the
    // long run above does not reach the next test.
    debug_server_set_cpu(nullptr);
    debug_server_set_capture_frozen(0);
    ASSERT_EQ(debug_server_frame_history_start(), 1);
    interrupts_set_registers(stat, mask);
    s_frame_count = saved_frame;
}
