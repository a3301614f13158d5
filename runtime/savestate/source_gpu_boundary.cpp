// The reference timing mode's CPU step-boundary work: the frame return the
// GPU model latched, interrupts handed to compiled code at the same
// boundaries, the end of a finished route, the CPU stall a source DMA
// transfer causes, and the probe files that compare a run with the
// reference core.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/ws_site_exec.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/video_timing.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "runtime/state/state_writer.h"

extern "C" {
// Counts interrupts not handed over at a delay slot because slot taking is off, the slot word
// cannot be read or branch_outcome cannot decide the branch.
uint64_t g_sd_handoff_slot_skipped = 0;
uint64_t g_sd_handoff_slot_taken = 0;
// Handoffs outside delay slots; those in delay slots have their own counter above.
uint64_t g_sd_handoff_taken = 0;
// Address of the first handoff outside a delay slot, 0 until there is one.
uint32_t g_sd_handoff_first_pc = 0;
}

namespace {

// Least distance in cycles between two periodic device history probes.
constexpr uint64_t HISTORY_STEP = 4096;
constexpr uint32_t DEFAULT_MAX_FRAMES = 20000;
constexpr uint32_t RAM_PAGE = 4096, RAM_PROBE_BYTES = 2097152;
constexpr uint64_t WINDOW_MAX_SPAN = 1000000, WINDOW_MAX_ROWS = 500000;
// Major opcode of the COP2 instructions, compared with the top six bits of a word.
constexpr uint32_t COP2 = 0x12;

// The outcome of the bltz at pc, noted ahead by source_gpu_runtime_latch_bltz. branch_outcome uses
// it once, and only for a branch at the same address.
struct BltzLatch {
    uint32_t pc = 0, taken = 0;
    uint8_t valid = 0;
};
BltzLatch s_bltz;
// Set while a handoff delivers an interrupt, so that a boundary reached inside the delivery does
// not start another one.
uint8_t s_handoff_active = 0;
// 0 makes the first boundary after a reset run the history probe.
uint64_t s_next_history_cycle = 0;

// A probe failure ends the run at once with a failure status and no message.
[[noreturn]] void probe_failure() { psx_halt_silent(1, "reference timing probe failed"); }

bool env_is_one(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

// Digits only, at least one; the default when unset.
uint32_t frame_limit(const char* name)
{
    const char* v = std::getenv(name);
    if (!v) return DEFAULT_MAX_FRAMES;
    uint64_t n = 0;
    // A variable that is set but empty is a failure and does not give the default.
    if (!*v) probe_failure();
    for (const char* p = v; *p; ++p) {
        if (*p < '0' || *p > '9') probe_failure();
        n = n * 10 + uint32_t(*p - '0');
        // Tested after each digit, so n cannot come near overflowing 64 bits: 4294967295 passes
        // and 4294967296 fails.
        if (n > 0xFFFFFFFFu) probe_failure();
    }
    if (n == 0) probe_failure();
    return uint32_t(n);
}

// Creates name in the capture directory; it must not exist yet.
FILE* create_probe_file(const char* name, const char* mode = "wx")
{
    const char* dir = std::getenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    if (!dir || !*dir) probe_failure();
    const std::string path = std::string(dir) + "/" + name;
    if (path.size() >= 4096) probe_failure();
    // The x in the mode makes fopen fail on an existing file, so a run cannot overwrite earlier
    // results.
    FILE* f = std::fopen(path.c_str(), mode);
    if (!f) probe_failure();
    return f;
}

void flush_or_fail(FILE* f)
{
    // The fprintf calls do not check their results; ferror catches an earlier failed write here.
    // Flushing after each batch keeps the rows already written if the run stops.
    if (std::ferror(f) || std::fflush(f) != 0) probe_failure();
}

// The register with a pending load shows the value it is about to receive.
uint32_t reg_value(const CPUState* cpu, uint32_t r)
{
    // Register 0 is left out because it reads as zero on MIPS whatever a load aims at it.
    if (cpu->pending_load_active && cpu->pending_load_reg == r && r != 0) return cpu->pending_load_value;
    return cpu->gpr[r];
}

// Bit n of the result stands for register n. The table's role bits say which fields of the word
// count: 1 for rs, 2 for rt, 4 for rd and 8 for register 31.
uint32_t dep_res_mask(uint32_t word)
{
    const uint32_t o = word >> 26;
    const uint8_t roles = o == 0 ? psx_cyc_dep_res_mask.special_roles[word & 0x3F] : psx_cyc_dep_res_mask.op_roles[o];
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    uint32_t mask = 0;
    if (roles & 1) mask |= 1u << rs;
    if (roles & 2) mask |= 1u << rt;
    if (roles & 4) mask |= 1u << rd;
    if (roles & 8) mask |= 1u << 31;
    // Opcode 1 has a single table entry for several branches, so the two that link, with rt 0x10
    // and 0x11, get register 31 added here.
    if (o == 1 && (rt & 0x1E) == 0x10) mask |= 1u << 31;
    return mask;
}

// The environment is read once, at the first use after a reset. Five of the files are opened
// together at the first frame return; mdec waits for a return inside the cycle window.
struct ReturnProbes {
    bool decided = false, on = false;
    uint32_t limit = DEFAULT_MAX_FRAMES;
    FILE *extended = nullptr, *pipeline = nullptr, *mdec = nullptr, *dma = nullptr, *clock = nullptr,
         *ret = nullptr;
};
ReturnProbes s_ret;

// A range of cycles with both ends included. Once armed is cleared, the window stays closed until
// the next reset.
struct Window {
    bool decided = false, armed = false;
    uint64_t low = 0, high = 0, rows = 0;
    FILE* file = nullptr;
};
Window s_window;

// dumps lists the frame returns whose whole RAM is written out besides the page hashes.
struct RamProbe {
    bool decided = false, on = false;
    uint32_t limit = DEFAULT_MAX_FRAMES;
    std::vector<uint32_t> dumps;
    FILE* file = nullptr;
};
RamProbe s_ram;

void decide_window()
{
    if (s_window.decided) return;
    s_window.decided = true;
    const char* v = std::getenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW");
    if (!v) return;
    unsigned long long low = 0, high = 0;
    int used = 0;
    // %n stores how many characters were read, and the text must end there: "100,200" arms the
    // window while "100,200x" ends the run.
    if (std::sscanf(v, "%llu,%llu%n", &low, &high, &used) != 2 || v[used] != '\0' || low >= high ||
        high - low > WINDOW_MAX_SPAN)
        probe_failure();
    s_window.low = low, s_window.high = high, s_window.armed = true;
}

bool in_window(uint64_t c)
{
    decide_window();
    return s_window.armed && c >= s_window.low && c <= s_window.high;
}

void write_header_regs(FILE* f)
{
    for (uint32_t r = 0; r < 32; ++r) std::fprintf(f, "\tr%u", r);
}

bool return_probe_on()
{
    if (!s_ret.decided) {
        s_ret.decided = true;
        s_ret.on = env_is_one("PSX_SOURCE_CPU_RETURN_PROBE");
        // The limit is parsed only when the probe is on, so a malformed one does no harm
        // otherwise.
        if (s_ret.on) s_ret.limit = frame_limit("PSX_SOURCE_CPU_MAX_FRAMES");
    }
    return s_ret.on;
}

void return_probes(const CPUState* cpu, uint32_t pc, uint64_t c, uint32_t r)
{
    if (!return_probe_on()) return;
    // Returns count from 1: a limit of 3 admits 1 to 3 and the fourth ends the run. For r = 0 the
    // subtraction wraps to the largest value and fails as well.
    if (r - 1 >= s_ret.limit) probe_failure();
    // This one handle stands for all five files opened in the block.
    if (!s_ret.extended) {
        s_ret.extended = create_probe_file("cpu-extended.tsv");
        std::fputs("frame\thi\tlo\n", s_ret.extended);
        s_ret.pipeline = create_probe_file("cpu-pipeline.tsv");
        std::fputs("frame\tread_fudge\tld_absorb\tld_which\tread_absorb_which\tread_absorb_hex\n", s_ret.pipeline);
        s_ret.dma = create_probe_file("dma-boundary.tsv");
        std::fputs("frame\tcycle\tdpcr\tdicr\tchannel\tmadr\tbcr\tchcr\tactive\tremaining_words\tcycles_accum\n", s_ret.dma);
        s_ret.clock = create_probe_file("gpu-clock.tsv");
        std::fputs("frame\tservice_cycle\tgpu_due\tdma_due\tframe_request\traster_cycle\tfraction\tremaining\tline_phase"
                   "\tscanline\tlines\tfield\tmode\tstart\tend\tblank\ty_start\ty_offset\treadout_y\treadout_field"
                   "\tbudget\tphase\tqueued\tdisplay_mode\tdma_direction\n",
                   s_ret.clock);
        s_ret.ret = create_probe_file("cpu-return.tsv");
        std::fputs("frame\tpc\tcycle\tsr\tcause\tepc", s_ret.ret);
        write_header_regs(s_ret.ret);
        std::fputc('\n', s_ret.ret);
    }
    std::fprintf(s_ret.extended, "%u\t%08X\t%08X\n", r, cpu->hi, cpu->lo);
    std::fprintf(s_ret.pipeline, "%u\t%u\t%u\t%u\t%u\t", r, cpu->load_stall_arm, cpu->load_stall_reg,
                 cpu->load_prev_dest, cpu->load_last_dest);
    for (uint8_t b : cpu->load_stall) std::fprintf(s_ret.pipeline, "%02X", b);
    std::fputc('\n', s_ret.pipeline);
    if (in_window(c)) {
        if (!s_ret.mdec) s_ret.mdec = create_probe_file("mdec-boundary.bin", "wbx");
        const uint32_t size = mdec_snapshot_bytes();
        std::vector<uint8_t> block(size);
        StateWriter w;
        state_writer_init(&w, block.data(), block.size());
        mdec_snapshot_write(&w);
        // Each record is the return number, the block size and then the block. The two numbers go
        // out lowest byte first on any host, so a size of 0x120 is written as 20 01 00 00.
        const uint32_t head[2] = {r, size};
        for (uint32_t v : head)
            for (int i = 0; i < 4; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), s_ret.mdec);
        std::fwrite(block.data(), 1, block.size(), s_ret.mdec);
        flush_or_fail(s_ret.mdec);
    }
    DmaDebugState dma{};
    dma_debug_get_state(&dma);
    // Gives seven rows for each return, one for each DMA channel, with the two shared registers
    // repeated in each.
    for (uint32_t ch = 0; ch < 7; ++ch) {
        const DmaDebugChannel& d = dma.ch[ch];
        std::fprintf(s_ret.dma, "%u\t%llu\t%08X\t%08X\t%u\t%08X\t%08X\t%08X\t%u\t%u\t%u\n", r, (unsigned long long)c,
                     dma.dpcr, dma.dicr, ch, d.madr, d.bcr, d.chcr, d.active, d.remaining_words, d.cycles_accum);
    }
    SourceServiceClock rc;
    SourceCommandState cmd;
    source_gpu_runtime_copy_return(&rc, &cmd);
    const SourceRasterClock& k = rc.raster;
    std::fprintf(s_ret.clock,
                 "%u\t%llu\t%llu\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%d\t%u\t%u\t%u\t%u\n",
                 r, (unsigned long long)rc.service_cycle, (unsigned long long)rc.gpu_due,
                 (unsigned long long)rc.dma_due, (unsigned long long)rc.frame_request,
                 (unsigned long long)k.raster_cycle, k.fraction, k.remaining, k.line_phase, k.scanline, k.lines,
                 k.field, k.mode, k.start, k.end, k.blank, k.y_start, k.y_offset, k.readout_y, k.readout_field,
                 cmd.budget, cmd.phase, cmd.queued, cmd.display_mode, cmd.dma_direction);
    std::fprintf(s_ret.ret, "%u\t%08X\t%llu\t%08X\t%08X\t%08X", r, pc, (unsigned long long)c, cpu->cop0[cop0::SR],
                 cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC]);
    for (uint32_t i = 0; i < 32; ++i) std::fprintf(s_ret.ret, "\t%08X", reg_value(cpu, i));
    std::fputc('\n', s_ret.ret);
    // The MDEC file is absent from this list because it is flushed where it is written.
    for (FILE* f : {s_ret.extended, s_ret.pipeline, s_ret.dma, s_ret.clock, s_ret.ret}) flush_or_fail(f);
}

void decide_ram_probe()
{
    s_ram.decided = true;
    s_ram.on = env_is_one("PSX_SOURCE_RAM_PAGE_PROBE");
    if (!s_ram.on) return;
    s_ram.limit = frame_limit("PSX_SOURCE_RAM_MAX_FRAMES");
    const char* list = std::getenv("PSX_SOURCE_RAM_SNAPSHOT_FRAMES");
    if (!list || !*list) return;
    std::string item;
    // The loop has no end test because the closing zero has to finish the last item, just as a
    // comma does.
    for (const char* p = list;; ++p) {
        if (*p != ',' && *p != '\0') {
            // Allows ten digits at most, which keeps strtoull far from overflow.
            if (*p < '0' || *p > '9' || item.size() > 9) probe_failure();
            item += *p;
            continue;
        }
        // Catches "60,,120" and a comma at the end of the list.
        if (item.empty()) probe_failure();
        const unsigned long long n = std::strtoull(item.c_str(), nullptr, 10);
        if (n < 1 || n > s_ram.limit || s_ram.dumps.size() >= 64) probe_failure();
        // A repeated number would make ram_page_probe create the same dump file twice.
        for (uint32_t seen : s_ram.dumps)
            if (seen == n) probe_failure();
        s_ram.dumps.push_back(uint32_t(n));
        item.clear();
        if (*p == '\0') break;
    }
}

// The usual 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps at 64
// bits.
uint64_t fnv1a64(const uint8_t* p, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

void ram_page_probe(uint64_t c, uint32_t r)
{
    if (!s_ram.decided) decide_ram_probe();
    if (!s_ram.on) return;
    // The same count from 1 as in return_probes, with this probe's own limit.
    if (r - 1 >= s_ram.limit) probe_failure();
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram) probe_failure();
    if (!s_ram.file) {
        s_ram.file = create_probe_file("ram-pages.tsv");
        std::fputs("# psx-ram-pages-v1 page_bytes=4096 ram_bytes=2097152 hash=fnv1a64\nframe\tcycle", s_ram.file);
        // One column for each page, 2097152 / 4096 = 512 in all, headed by the page's offset.
        // Hashes show which page differs between two runs without storing all of RAM.
        for (uint32_t off = 0; off < RAM_PROBE_BYTES; off += RAM_PAGE) std::fprintf(s_ram.file, "\t%06X", off);
        std::fputc('\n', s_ram.file);
    }
    std::fprintf(s_ram.file, "%u\t%llu", r, (unsigned long long)c);
    for (uint32_t off = 0; off < RAM_PROBE_BYTES; off += RAM_PAGE)
        std::fprintf(s_ram.file, "\t%016llX", (unsigned long long)fnv1a64(ram + off, RAM_PAGE));
    std::fputc('\n', s_ram.file);
    flush_or_fail(s_ram.file);
    for (uint32_t listed : s_ram.dumps) {
        if (listed != r) continue;
        char name[32];
        std::snprintf(name, sizeof name, "ram-frame-%06u.bin", r);
        FILE* f = create_probe_file(name, "wbx");
        const bool ok = std::fwrite(ram, 1, RAM_PROBE_BYTES, f) == RAM_PROBE_BYTES;
        // The write result was saved before, so the file is closed even after a short write.
        if (std::fclose(f) != 0 || !ok) probe_failure();
    }
}

void window_probe(const CPUState* cpu, uint32_t pc, uint64_t c)
{
    decide_window();
    if (!s_window.armed) return;
    // The first boundary past the window closes the file and disarms the probe, so later
    // boundaries return early.
    if (c > s_window.high) {
        if (s_window.file) std::fclose(s_window.file);
        s_window.file = nullptr;
        s_window.armed = false;
        return;
    }
    if (c < s_window.low) return;
    if (++s_window.rows > WINDOW_MAX_ROWS) probe_failure();
    // A reference, so that the file opened below stays in s_window for the next row.
    FILE*& f = s_window.file;
    if (!f) {
        f = create_probe_file("cpu-boundary.tsv");
        std::fputs("pc\tcycle\tcache_tag\tcache_active\tsr\tcause\tepc", f);
        write_header_regs(f);
        std::fputs("\tread_fudge\tld_absorb\tld_which\tread_absorb_which\tdma_read_wait\tprecise\tdirty"
                   "\tinterpreter_boundary\ti_stat\ti_mask\tslice_pc\tslice_deadline\tslice_bound\tslice_cycle"
                   "\tslice_takes\n",
                   f);
    }
    // The tag is looked up by word address in 1024 places: pc 0x80011008 gives index 2.
    std::fprintf(f, "%08X\t%llu\t%08X\t%d\t%08X\t%08X\t%08X", pc, (unsigned long long)c,
                 g_psx_icache_tv[(pc >> 2) & 0x3FF], int(g_psx_icache_active), cpu->cop0[cop0::SR],
                 cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC]);
    for (uint32_t i = 0; i < 32; ++i) std::fprintf(f, "\t%08X", reg_value(cpu, i));
    const PsxSliceLast slice = psx_slice_last();
    // slice_cycle is the live counter, while the cycle column holds the value the boundary was
    // called with, so the two can differ.
    std::fprintf(f, "\t%u\t%u\t%u\t%u\t%u\t%d\t%d\t%d\t%08X\t%08X\t%08X\t%u\t%u\t%llu\t%llu\n", cpu->load_stall_arm,
                 cpu->load_stall_reg, cpu->load_prev_dest, cpu->load_last_dest, dma_cpu_read_penalty(),
                 int(g_precise_mode), int(g_dirty_interp_active), int(g_interp_boundary_in_progress),
                 interrupts_get_stat(), interrupts_get_mask(), slice.first_pc, slice.committed, slice.block,
                 (unsigned long long)psx_get_cycle_count(), (unsigned long long)g_slice_fired);
    flush_or_fail(f);
}

[[noreturn]] void end_run_at_terminal()
{
    // Brings buffered messages out before the halt ends the run.
    std::fflush(stdout);
    std::fflush(stderr);
    psx_halt_silent(0, "input route reached its terminal return");
}

// The branch before a delay slot at p: whether it is taken and where to.
bool branch_outcome(const CPUState* cpu, uint32_t branch, uint32_t p, bool* taken, uint32_t* target)
{
    const uint32_t op = branch >> 26, rs = (branch >> 21) & 31, rt = (branch >> 16) & 31;
    const int32_t s = int32_t(cpu->gpr[rs]), t = int32_t(cpu->gpr[rt]);
    // The offset counts in words from the delay slot: with p = 0x80010008, an offset field of
    // 0xFFFE is -2 words and gives 0x80010000.
    const uint32_t relative = p + uint32_t(int32_t(int16_t(branch & 0xFFFF)) * 4);
    *target = relative;
    switch (op) {
        // j and jal are always taken. They keep the top four bits of the branch address, so a
        // field of 0x4000 at 0x80020000 leads to 0x80010000.
        case 0x02:
        case 0x03:
            *taken = true;
            *target = ((p - 4) & 0xF0000000u) | ((branch & 0x03FFFFFFu) << 2);
            return true;
        case 0x00: {
            const uint32_t funct = branch & 0x3F, rd = (branch >> 11) & 31;
            if (funct != 0x08 && funct != 0x09) return false;
            // When jalr links into its own target register, the link has already replaced the
            // target, so it cannot be recovered from the registers.
            if (funct == 0x09 && rd == rs) return false;
            *taken = true;
            *target = cpu->gpr[rs];
            return true;
        }
        case 0x01:
            // Odd rt values test for zero or above, even ones for below zero. Plain bltz (rt 0)
            // goes its own way: a latched outcome for this address counts first, and
            // dirty_ram_bltz_taken decides without one.
            if (rt & 1) *taken = s >= 0;
            else if (rt) *taken = s < 0;
            else if (s_bltz.valid && s_bltz.pc == p - 4) {
                *taken = s_bltz.taken != 0;
                // One use only, so that a later pass over the same branch does not see this
                // outcome.
                s_bltz.valid = 0;
            } else {
                *taken = dirty_ram_bltz_taken(p - 4, branch, cpu->gpr[rs]) != 0;
            }
            return true;
        case 0x04: *taken = s == t; return true;
        case 0x05: *taken = s != t; return true;
        case 0x06: *taken = s <= 0; return true;
        case 0x07: *taken = s > 0; return true;
        // Coprocessor branches end here. is_branch recognises them, so the handoff counts them as
        // skipped.
        default: return false;
    }
}

bool is_branch(uint32_t w)
{
    const uint32_t op = w >> 26;
    if (op == 0x00) return (w & 0x3F) == 0x08 || (w & 0x3F) == 0x09;
    // In these four coprocessor opcodes an rs field of 8 marks a branch on the coprocessor's
    // condition.
    if (op == 0x10 || op == 0x11 || op == 0x12 || op == 0x13) return ((w >> 21) & 31) == 0x08;
    return op >= 0x01 && op <= 0x07;
}

}  // namespace

extern "C" {

// pc is the address of the bltz itself. The latch has to be set before the boundary of the delay
// slot at pc + 4, where it is used or dropped.
void source_gpu_runtime_latch_bltz(uint32_t pc, uint32_t taken)
{
    s_bltz.pc = pc;
    s_bltz.taken = taken != 0;
    s_bltz.valid = 1;
}

void source_gpu_boundary_reset(void)
{
    s_bltz = BltzLatch{};
    s_handoff_active = 0;
    s_next_history_cycle = 0;
    // The probes decide again at their first use in this run.
    for (FILE* f : {s_ret.extended, s_ret.pipeline, s_ret.mdec, s_ret.dma, s_ret.clock, s_ret.ret, s_ram.file,
                    s_window.file})
        if (f) std::fclose(f);
    // The handles are lost with this assignment, so the files have to be closed before it.
    s_ret = ReturnProbes{};
    s_ram = RamProbe{};
    s_window = Window{};
    source_gpu_history_reset();
}

void compiled_irq_handoff(CPUState* cpu, uint32_t p)
{
    // p is the address about to run. Nothing is handed over while another path is in charge:
    // precise mode, an interpreter boundary, a handoff under way or an interrupt being delivered.
    if (!g_psx_slice_irq_handoff || g_precise_mode || g_interp_boundary_in_progress || s_handoff_active ||
        g_psx_irq_delivering || !psx_precise_irq_before_public(cpu, p))
        return;
    uint32_t branch = 0, slot = 0;
    // A branch in the word before p makes p its delay slot, which needs the branch outcome, as the
    // guest cannot simply resume at p.
    if (memory_peek_instruction_word(p - 4, &branch) && is_branch(branch)) {
        if (!g_psx_slice_slot_take || !memory_peek_instruction_word(p, &slot)) {
            ++g_sd_handoff_slot_skipped;
            return;
        }
        bool taken = false;
        uint32_t target = 0;
        if (!branch_outcome(cpu, branch, p, &taken, &target)) {
            ++g_sd_handoff_slot_skipped;
            return;
        }
        // Compared after the call, since only a raised count shows that an interrupt was really
        // delivered.
        const uint64_t before = g_irq_deliver_count;
        s_handoff_active = 1;
        const int32_t delivered = psx_check_interrupts_delay_slot(cpu, p, target, taken ? 1 : 0, slot);
        s_handoff_active = 0;
        if (!delivered || g_irq_deliver_count == before) return;
        ++g_sd_handoff_slot_taken;
        // On MIPS an interrupt in a delay slot returns to the branch, so the branch at p - 4
        // passes its boundary, instruction fetch and cycle step once more.
        cpu_boundary_inner(cpu, p - 4, psx_get_cycle_count());
        psx_icache_fetch(cpu, p - 4);
        psx_cyc_step(cpu, dep_res_mask(branch));
        cpu->pc = 0;
        return;
    }
    cpu->pc = p;
    // The resume address is p only for this check, so the earlier value is put back afterwards.
    const uint32_t saved = g_dirty_safe_resume_pc;
    g_dirty_safe_resume_pc = p;
    const uint64_t before = g_irq_deliver_count;
    s_handoff_active = 1;
    psx_check_interrupts(cpu);
    s_handoff_active = 0;
    g_dirty_safe_resume_pc = saved;
    if (g_irq_deliver_count != before) {
        ++g_sd_handoff_taken;
        // Recorded once; later handoffs leave it alone.
        if (!g_sd_handoff_first_pc) g_sd_handoff_first_pc = p;
    }
}

void cpu_boundary_inner(CPUState* cpu, uint32_t pc, uint64_t c)
{
    // One round does the work of one boundary. The loop repeats it, with c moved on, for as long
    // as a DMA transfer holds the CPU.
    for (;;) {
        if (source_gpu_runtime_frame_latched()) {
            source_gpu_runtime_frame_return(c);
            SourceServiceClock clock;
            source_gpu_runtime_copy(&clock, nullptr);
            // Read after the return was carried out, so r is the number of this return in the
            // probe files.
            const uint32_t r = clock.frame_returns;
            if (return_probe_on()) source_device_history_probe(r);
            return_probes(cpu, pc, c, r);
            ram_page_probe(c, r);
            source_gpu_frame_state_save(cpu, pc, r, c);
            source_gpu_survey_count();
            // Tested after the probes and the state save, so the last frame of a route is recorded
            // like the others.
            if (const uint32_t terminal = input_route_observer_terminal_frame()) {
                if (terminal != r)
                    source_gpu_model::fatal("terminal observer return does not match declared input endpoint");
                end_run_at_terminal();
            }
            ++g_psx_device_gen;
            // Limits worked out before the frame return no longer hold, so both drop to 0 along
            // with the new device generation.
            psx_next_service_cycle = 0;
            g_psx_cycle_fast_limit = 0;
        } else if (const uint32_t terminal = input_route_observer_terminal_frame()) {
            SourceServiceClock clock, returned;
            source_gpu_runtime_copy(&clock, nullptr);
            source_gpu_runtime_copy_return(&returned, nullptr);
            // Without a latched return the route may end only if both clocks already show the
            // terminal number, which means its boundary has been handled.
            if (terminal != clock.frame_returns || terminal != returned.frame_returns)
                source_gpu_model::fatal("terminal observer missed its source CPU boundary");
            end_run_at_terminal();
        }
        dma_cpu_read_wait_boundary();
        if (c >= s_next_history_cycle) {
            s_next_history_cycle = c + HISTORY_STEP;
            // Device events between returns belong to the return still to come.
            SourceServiceClock clock;
            source_gpu_runtime_copy(&clock, nullptr);
            // With 5 returns done, events seen here are filed under 6.
            source_device_history_probe(clock.frame_returns + 1);
        }
        window_probe(cpu, pc, c);
        uint32_t word = 0;
        // Leaves unless the CPU is held. Even then a COP2 instruction at pc goes ahead; without
        // read_word the word cannot be looked at and the stall goes on.
        if (!dma_cpu_source_halted() || (cpu->read_word && ((word = cpu->read_word(pc)) >> 26) == COP2)) return;
        psx_icache_fetch_miss(cpu, pc);
        // A load still in flight absorbs the stalled cycle before the clock is charged.
        uint8_t& load_delay = cpu->load_stall[cpu->load_stall_reg <= PSX_LOAD_NO_DEST ? cpu->load_stall_reg
                                                                                       : PSX_LOAD_NO_DEST];
        // A count of 2 lets two stalled rounds pass without a charge, and the third charges one
        // cycle.
        if (load_delay)
            --load_delay;
        else
            psx_cpu_charge(1);
        // Batched cycles have to reach the clock before the devices catch up to it. c is then read
        // again, so the next round works with the new time.
        psx_cyc_batch_flush();
        psx_devices_service_to_now();
        c = psx_get_cycle_count();
    }
}

void cpu_boundary(CPUState* cpu, uint32_t pc, uint64_t cycle)
{
    if (g_psx_render_pass_active || g_psx_guest_time_frozen) return;
    // Read before the first handoff, because that call can change all three.
    const bool latch_valid = s_bltz.valid, delivering = g_psx_irq_delivering != 0, handing = s_handoff_active != 0;
    compiled_irq_handoff(cpu, pc);
    cpu_boundary_inner(cpu, pc, cycle);
    // Tried again because the inner boundary may have run the devices and so raised an interrupt
    // that was not there before.
    compiled_irq_handoff(cpu, pc);
    // A latch that was set before this boundary is dropped if nothing used it. Inside a handoff or
    // a delivery it is kept, since the outer boundary may still need it.
    if (latch_valid && !handing && !delivering) s_bltz.valid = 0;
}

}  // extern "C"
