/*
 * Builds one large JSON snapshot of the emulator in a static buffer and writes it to disk at a
 * fatal halt or crash. Setup calls leave a backend name and pointers to presenter counters in
 * file-level state; the fatal entry point then claims the dump, formats a file name, has render
 * fill the buffer and hands the bytes to the crash writer. The helpers append at s_at, the current
 * length of s_dump, so the order of calls in render is the order of the JSON. A piece with no
 * source is written as zeros or an empty string, which keeps the keys in place.
 */
#include "diagnostics/freeze_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diagnostics/debug_server.h"
#include "diagnostics/frame_history.h"
#include "platform/atomic_write.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/native/code_modules.h"

namespace {

constexpr size_t kDumpBytes = size_t(8) << 20;
constexpr unsigned kFrameCap = 3600;

// The caps object in render spells 262144 out in its text, so a change here must be made there
// too.
constexpr unsigned kDirtyBlockCap = 262144;

char s_backend[32] = "psx-runtime";
std::atomic<int> s_classify_paused{0};
const uint32_t* s_present_slow = nullptr;
const int32_t* s_present_vsync_disabled = nullptr;
uint32_t s_dump_sequence = 0;
bool s_fatal_done = false;
std::atomic<bool> s_in_progress{false};
// Static, so a crash handler can build the dump without allocating.
char s_dump[kDumpBytes];
// Length of the text in s_dump. put and put_hex leave it below kDumpBytes with a terminator at
// s_dump[s_at], so the next append can start there.
size_t s_at = 0;

void put(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends a formatted piece whole or not at all. If it does not fit together with its terminator,
// s_at stays put and the terminator is restored over the partial text, so no half-written piece is
// left at the end.
void put(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(s_dump + s_at, kDumpBytes - s_at, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < kDumpBytes - s_at) s_at += size_t(n);
    else s_dump[s_at] = '\0';
}

void put_hex(const uint8_t* bytes, uint32_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    // The margin of 3 covers two digits and the closing terminator. Unlike put, a long run is cut
    // here at a byte boundary.
    for (uint32_t i = 0; i < length && s_at + 3 < kDumpBytes; ++i) {
        s_dump[s_at++] = kDigits[bytes[i] >> 4];
        s_dump[s_at++] = kDigits[bytes[i] & 15];
    }
    s_dump[s_at] = '\0';
}

// RAM (29-bit address below 8 MiB, cut at the end of RAM) or the scratchpad window.
void hb_append_ram_peek(uint32_t address, uint32_t length)
{
    const uint32_t phys = address & 0x1FFFFFFF;
    const uint8_t* bytes = nullptr;
    if (g_psx_ram && g_psx_ram_size && phys < 0x00800000) {
        // The modulo folds mirrored RAM onto the real array: with 2 MiB of RAM, 0x80365000 becomes
        // physical 0x00365000 and then offset 0x165000.
        const uint32_t off = phys % g_psx_ram_size;
        // A peek does not wrap past the end: with 2 MiB of RAM, 64 bytes asked at 0x801FFFF0
        // become 16.
        if (length > g_psx_ram_size - off) length = g_psx_ram_size - off;
        bytes = g_psx_ram + off;
    } else if (memory_get_scratchpad_ptr() && phys >= 0x1F800000 && phys < 0x1F800400) {
        if (length > 0x1F800400 - phys) length = 0x1F800400 - phys;
        bytes = memory_get_scratchpad_ptr() + (phys - 0x1F800000);
    }
    // An address outside both windows still yields a complete object, with len 0 and empty hex.
    if (!bytes) length = 0;
    put("{\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"", address, length);
    if (bytes) put_hex(bytes, length);
    put("\"}");
}

void put_cpu_block()
{
    // Stands in when no CPU state is published, so the block prints zero registers instead of
    // reading through null.
    static const CPUState kNone{};
    const CPUState* cpu = debug_cpu_ptr ? debug_cpu_ptr : &kNone;
    const uint32_t sr = cpu->cop0[cop0::SR];
    // iec is bit 0 of SR and im2 is bit 10, so an sr of 0x00000401 prints 1 for both.
    put("\"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
        "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
        cpu->pc, cpu->hi, cpu->lo, sr, cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC], sr & 1, (sr >> 10) & 1);
    for (int r = 0; r < 32; ++r) put("%s\"0x%08X\"", r ? "," : "", cpu->gpr[r]);
    put("]},\n\"scratchpad\":\"");
    if (const uint8_t* pad = memory_get_scratchpad_ptr()) put_hex(pad, 1024);
    put("\",\n\"ram_peeks\":{\"ra\":");
    // Both pointers are rounded down to a word, so the peeks start on an instruction or word
    // boundary whatever the registers hold.
    const uint32_t ra = cpu->gpr[31] & ~3u;
    const uint32_t s0 = cpu->gpr[16] & ~3u;
    // Shows 32 bytes on each side of the return address. Below 32 the window starts at ra itself,
    // because the unsigned subtraction would wrap to the top of the address space.
    hb_append_ram_peek(ra >= 32 ? ra - 32 : ra, 64);
    put(",\"s0\":");
    hb_append_ram_peek(s0 >= 16 ? s0 - 16 : s0, 48);
    uint32_t jal = 0, jal_len = 0;
    // A MIPS call returns past its delay slot, so the jump that set ra lies at ra - 8. The
    // subtraction may wrap for a tiny ra, but the ra >= 8 test below rejects that before RAM is
    // read.
    const uint32_t call_phys = (ra - 8) & 0x1FFFFFFF;
    if (ra >= 8 && g_psx_ram && g_psx_ram_size && call_phys < 0x00800000 &&
        call_phys % g_psx_ram_size + 4 <= g_psx_ram_size) {
        uint32_t word;
        std::memcpy(&word, g_psx_ram + call_phys % g_psx_ram_size, 4);
        // Opcodes 2 and 3 are j and jal, the jumps that carry their target in the instruction.
        // After a call through a register no target can be decoded here, and jal and jal_len stay
        // 0.
        if ((word >> 26) == 2 || (word >> 26) == 3) {
            // The target takes its top four bits from the delay slot address and the rest from the
            // 26-bit field times 4. With ra 0x80012348 and word 0x0C004000, the field 0x4000 gives
            // 0x10000 and the target is 0x80010000.
            jal = ((ra - 4) & 0xF0000000) | (word & 0x03FFFFFF) << 2;
            jal_len = 64;
        }
    }
    put(",\"jal_target\":");
    hb_append_ram_peek(jal, jal_len);
    put(",\"overlay_80165000\":");
    hb_append_ram_peek(0x80165000, 64);
    put("}");
}

void render(long long wall)
{
    // Restarts the text from empty; everything below appends, so this has to come first.
    s_at = 0;
    s_dump[0] = '\0';
    put("{\n\"backend\":\"%s\",\n\"wall_clock_epoch\":%lld,\n\"frame_count\":%llu,\n\"psx_cycle_count\":%llu,\n",
        s_backend, wall, (unsigned long long)s_frame_count, (unsigned long long)psx_get_cycle_count());
    put("\"current_func\":\"0x%08X\",\n\"last_store_pc\":\"0x%08X\",\n", g_debug_current_func_addr,
        g_debug_last_store_pc);
    uint64_t checks = 0, entries = 0, reentry_blocks = 0;
    uint32_t dispatch_count = 0, in_exception = 0;
    psx_get_freeze_diag(&checks, &dispatch_count, &in_exception, nullptr, &entries, &reentry_blocks);
    put("\"total_checks\":%llu,\n\"dispatch_count\":%u,\n\"in_exception\":%u,\n\"exception_entries\":%llu,\n"
        "\"exception_reentry_blocks\":%llu,\n",
        (unsigned long long)checks, dispatch_count, in_exception, (unsigned long long)entries,
        (unsigned long long)reentry_blocks);
    uint16_t sio_stat = 0, sio_ctrl = 0;
    int32_t card_active = 0;
    sio_get_freeze_diag(nullptr, nullptr, &sio_stat, &sio_ctrl, &card_active);
    put("\"sio_stat\":\"0x%04X\",\n\"sio_ctrl\":\"0x%04X\",\n\"sio_card_active\":%d,\n", sio_stat, sio_ctrl,
        card_active);
    put("\"i_stat\":\"0x%08X\",\n\"i_mask\":\"0x%08X\",\n\"mc_max_state\":%u,\n\"tx_writes\":%u,\n",
        interrupts_get_stat(), interrupts_get_mask(), sio_get_mc_max_state(), sio_get_tx_writes());
    put("\"dirty_ram_blocks\":%llu,\n\"dirty_ram_insns\":%llu,\n\"dirty_pump_max_gap_insns\":%llu,\n"
        "\"dirty_pump_count\":%llu,\n",
        (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
        (unsigned long long)g_dirty_pump_max_gap_insns, (unsigned long long)g_dirty_pump_count);
    put("\"tcp_send_stall_ms\":%llu,\n\"tcp_clients_dropped\":%llu,\n",
        (unsigned long long)debug_server_get_tcp_stall_ms(), (unsigned long long)debug_server_get_tcp_drops());
    put("\"bail_first\":%u,\n\"bail_resolved\":%u,\n\"bail_flattened\":%u,\n\"bail_anomaly\":%u,\n",
        g_psx_bail_first, g_psx_bail_resolved, g_psx_bail_flattened, g_psx_bail_anomaly);
    put("\"present_slow_count\":%u,\n\"present_vsync_disabled\":%d,\n\"wedge_kind\":4,\n"
        "\"wedge_kind_name\":\"fatal\",\n",
        s_present_slow ? *s_present_slow : 0, s_present_vsync_disabled ? *s_present_vsync_disabled : 0);
    put("\"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":%u,\"sio_pc\":65536,\"thread\":65536,"
        "\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n",
        kFrameCap);
    // This runtime keeps only the frame history and the last dirty block of these traces.
    put("\"heartbeat_ring\":[],\n\"wtrace_all\":[],\n\"wtrace\":[],\n\"frame_history\":");
    // The frame history can be by far the longest part, so it is given 64 KiB less than the space
    // left. That reserve is for the dirty block, registers, scratchpad and peeks appended after
    // it.
    s_at += debug_server_frame_history_json(s_dump + s_at, kDumpBytes - s_at - 65536, kFrameCap);
    put(",\n\"sio_pc_trace\":[],\n\"thread_trace\":[],\n\"restore_trace\":[],\n\"fn_entry\":[],\n"
        "\"dirty_block\":");
    s_at += debug_server_dirty_block_json(s_dump + s_at, kDumpBytes - s_at, kDirtyBlockCap);
    put(",\n\"main_stack\":[],\n");
    put_cpu_block();
    put("\n}\n");
}

}  // namespace

extern "C" {

void freeze_heartbeat_start(const char* backend)
{
    if (backend && *backend) std::snprintf(s_backend, sizeof s_backend, "%s", backend);
}

void freeze_heartbeat_set_paused(int paused) { s_classify_paused.store(paused ? 1 : 0, std::memory_order_relaxed); }

// Keeps the pointers and reads through them when a dump is rendered, so both counters must stay
// alive for as long as a dump can happen.
void freeze_dump_set_present_counters(const uint32_t* slow_presents, const int32_t* vsync_disabled)
{
    s_present_slow = slow_presents;
    s_present_vsync_disabled = vsync_disabled;
}

// Returns 1 only if the whole name and its terminator fit; a cut name returns 0 and must not be
// used. Backend psx-runtime, second 1000 and sequence 0 give
// psx_freeze_dump_psx-runtime_1000_0.json.
int freeze_dump_format_path(char* buffer, size_t size, const char* backend, long long epoch_seconds,
                            uint32_t sequence)
{
    if (!buffer || size == 0 || !backend) return 0;
    const int n = std::snprintf(buffer, size, "psx_freeze_dump_%s_%lld_%u.json", backend, epoch_seconds, sequence);
    return n > 0 && size_t(n) < size;
}

void freeze_heartbeat_fatal_dump(const char*)
{
    if (s_fatal_done) return;
    // Set before any work, so a second crash raised while the dump is being built returns at once
    // instead of starting over in the same buffer.
    s_fatal_done = true;
    const long long wall = static_cast<long long>(std::time(nullptr));
    // s_fatal_done is a plain bool that two threads could both find false. The atomic exchange
    // lets only one of them at a time use s_dump and s_at.
    if (s_in_progress.exchange(true)) return;
    // Large enough for the longest name: 16 for the prefix, 31 for the backend, 20 for the
    // seconds, 10 for the sequence, 2 underscores and 5 for .json make 84 characters.
    char path[128];
    const uint32_t seq = s_dump_sequence++;
    if (freeze_dump_format_path(path, sizeof path, s_backend, wall, seq)) {
        render(wall);
        // Signal-safe, and never through a link planted under the name.
        psx::crash_write_file(path, s_dump, s_at);
    }
    s_in_progress.store(false, std::memory_order_release);
}

}  // extern "C"
