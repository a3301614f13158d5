// The R3000A's 4 KiB instruction cache: line fills on misses, the held words
// the interpreter executes, and isolated-cache stores that rewrite the tags.
#include "runtime/cpu/icache.h"

#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/bus/memory.h"
#include "runtime/state/state_fields.h"

extern "C" {
uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
uint32_t g_psx_icache_data[PSX_ICACHE_WORDS];
uint8_t g_psx_icache_held[PSX_ICACHE_WORDS];
int32_t g_psx_icache_active = -1;
PsxStepBoundaryFn g_psx_cpu_step_boundary_callback = nullptr;
uint32_t g_input_instruction_histogram_active = 0;
PsxHistogramFn g_input_instruction_histogram_callback = nullptr;
}

namespace {

constexpr uint32_t CTRL_TAG_TEST = 0x4;
constexpr uint32_t CTRL_CODE_CACHE = 0x800;
constexpr uint32_t TAG_RESET = 1;
constexpr uint32_t TAG_INVALID = 2;
constexpr uint32_t UNCACHED_FROM = 0xA0000000u;
constexpr uint32_t RAM_LIMIT = 0x00800000u;
constexpr uint32_t STATE_SECTION = 16;

// The cache's lines: tag, word and held flag of every slot. The live lines are
// the exported arrays the interpreter reads.
struct Lines {
    uint32_t tv[PSX_ICACHE_WORDS];
    uint32_t data[PSX_ICACHE_WORDS];
    uint8_t held[PSX_ICACHE_WORDS];
};

template <typename V>
constexpr void tag_fields(V& v, uint32_t (&tv)[PSX_ICACHE_WORDS])
{
    for (uint32_t& w : tv) v.u32(w);
}

// The state-image block: tags, then words, then held flags.
template <typename V>
constexpr void line_fields(V& v, uint32_t (&tv)[PSX_ICACHE_WORDS], uint32_t (&data)[PSX_ICACHE_WORDS],
                           uint8_t (&held)[PSX_ICACHE_WORDS])
{
    tag_fields(v, tv);
    for (uint32_t& w : data) v.u32(w);
    v.bytes_of(held, sizeof held);
}

constexpr uint32_t lines_bytes()
{
    return state_fields::section_bytes<Lines>([](auto& v, Lines& l) { line_fields(v, l.tv, l.data, l.held); });
}
static_assert(lines_bytes() == PSX_ICACHE_SNAPSHOT_BYTES, "the cache block is 9216 bytes");
static_assert(state_fields::section_bytes<Lines>([](auto& v, Lines& l) { tag_fields(v, l.tv); }) ==
              PSX_ICACHE_SNAPSHOT_TAGS_ONLY);

// Shadow copies for the overlay loader's replays: 0 none, 1 recorded, 2 replaying.
struct Shadow {
    int state;
    Lines recorded, suspended;
};
Shadow shadow;

void save(Lines& c)
{
    std::memcpy(c.tv, g_psx_icache_tv, sizeof c.tv);
    std::memcpy(c.data, g_psx_icache_data, sizeof c.data);
    std::memcpy(c.held, g_psx_icache_held, sizeof c.held);
}
void load(const Lines& c)
{
    std::memcpy(g_psx_icache_tv, c.tv, sizeof c.tv);
    std::memcpy(g_psx_icache_data, c.data, sizeof c.data);
    std::memcpy(g_psx_icache_held, c.held, sizeof c.held);
}

bool replay_blocks() { return exec_lockstep_replay_active() && shadow.state != 2; }

bool ram_word(uint32_t phys, uint32_t* out)
{
    if (phys >= RAM_LIMIT) return false;
    std::memcpy(out, g_psx_ram + (phys % g_psx_ram_size), 4);
    return true;
}

// Parses a block into lines; false when it is not a block the cache can take.
bool parse(const uint8_t* buffer, uint32_t length, Lines& out)
{
    if (!buffer) return false;
    state_fields::Reader r{buffer};
    if (length == PSX_ICACHE_SNAPSHOT_TAGS_ONLY) {
        tag_fields(r, out.tv);
        return true;
    }
    if (length != PSX_ICACHE_SNAPSHOT_BYTES) return false;
    line_fields(r, out.tv, out.data, out.held);
    for (uint8_t h : out.held)
        if (h > 1) return false;
    return true;
}

void section_write(StateWriter* writer)
{
    state_fields::Writer w{writer};
    line_fields(w, g_psx_icache_tv, g_psx_icache_data, g_psx_icache_held);
}

int section_validate(const uint8_t* buffer, uint32_t length) { return psx_icache_snapshot_validate(buffer, length); }

}  // namespace

extern "C" {

void psx_icache_reset_setting(void) { g_psx_icache_active = -1; }

int32_t psx_icache_enabled(void)
{
    if (g_psx_icache_active < 0) {
        const char* v = std::getenv("PSX_ICACHE");
        g_psx_icache_active = !(v && v[0] == '0');
    }
    return g_psx_icache_active;
}

void psx_icache_reset(void)
{
    memory_set_isolated_store_hook(psx_icache_isc_store);
    static const PsxStateSection section = {STATE_SECTION, "instruction cache", psx_icache_snapshot_bytes,
                                            section_write, section_validate, psx_icache_snapshot_read};
    psx_state_register_section(&section);
    for (uint32_t i = 0; i < PSX_ICACHE_WORDS; ++i) g_psx_icache_tv[i] = TAG_RESET;
    std::memset(g_psx_icache_data, 0, sizeof g_psx_icache_data);
    std::memset(g_psx_icache_held, 0, sizeof g_psx_icache_held);
    psx_icache_enabled();
}

void psx_icache_fetch_miss(CPUState* cpu, uint32_t a)
{
    if (replay_blocks() || !psx_icache_enabled()) return;
    const uint32_t slot = (a >> 2) & 0x3FF;
    if (g_psx_icache_tv[slot] == a) return;
    uint32_t cost;
    if (a >= UNCACHED_FROM) {
        cost = 4;
    } else {
        const uint32_t w = (a >> 2) & 3, base = a & ~0xFu, first = slot & ~3u;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t s = first + k;
            if (k < w) {
                g_psx_icache_tv[s] = base + 4 * k + 2;
                continue;
            }
            g_psx_icache_tv[s] = base + 4 * k;
            uint32_t word;
            if (ram_word((base & 0x1FFFFFF0u) + 4 * k, &word)) {
                g_psx_icache_data[s] = word;
                g_psx_icache_held[s] = 1;
            } else {
                g_psx_icache_held[s] = 0;
            }
        }
        cost = 7 - w;
    }
    cpu->load_stall[cpu->load_stall_reg > 32 ? 32 : cpu->load_stall_reg] = 0;
    cpu->load_stall_reg = 0;
    psx_advance_cycles(cost);
}

void psx_icache_fetch(CPUState* cpu, uint32_t pc)
{
    psx_cpu_step_boundary_fn(cpu, pc);
    if (g_input_instruction_histogram_active && g_input_instruction_histogram_callback)
        g_input_instruction_histogram_callback(pc);
    psx_icache_fetch_miss(cpu, pc);
}

void psx_icache_fetch_fn(CPUState* cpu, uint32_t pc) { psx_icache_fetch(cpu, pc); }

void psx_icache_isc_store(uint32_t ctrl, uint32_t address, uint32_t value)
{
    if (replay_blocks() || !(ctrl & 7) || !(ctrl & CTRL_CODE_CACHE) || !psx_icache_enabled()) return;
    const uint32_t first = (address >> 2) & 0x3FC, base = address & ~0xFu;
    const uint32_t v = (ctrl & CTRL_TAG_TEST) ? value << ((address & 3) * 8) : 0;
    for (uint32_t k = 0; k < 4; ++k) {
        g_psx_icache_held[first + k] = 0;
        g_psx_icache_tv[first + k] = base + 4 * k + (((v >> k) & 1) ? 0 : 2);
    }
}

void psx_icache_isolated_store(uint32_t address, uint32_t ctrl)
{
    if (replay_blocks() || (ctrl & (CTRL_CODE_CACHE | CTRL_TAG_TEST)) != (CTRL_CODE_CACHE | CTRL_TAG_TEST)) return;
    const uint32_t first = (address >> 2) & 0x3FC;
    for (uint32_t k = 0; k < 4; ++k) g_psx_icache_tv[first + k] = TAG_INVALID;
}

void psx_icache_rederive_data(void)
{
    for (uint32_t i = 0; i < PSX_ICACHE_WORDS; ++i) {
        const uint32_t tag = g_psx_icache_tv[i];
        uint32_t word;
        if (tag < UNCACHED_FROM && !(tag & 3) && (tag & 0x1FFFFFFCu) <= 0x7FFFFF &&
            ram_word(tag & 0x1FFFFFFCu, &word)) {
            g_psx_icache_data[i] = word;
            g_psx_icache_held[i] = 1;
        } else {
            g_psx_icache_held[i] = 0;
        }
    }
}

int32_t psx_icache_shadow_record_begin(void)
{
    if (shadow.state != 0) return 0;
    save(shadow.recorded);
    shadow.state = 1;
    return 1;
}

int32_t psx_icache_shadow_replay_begin(void)
{
    if (shadow.state != 1) return 0;
    save(shadow.suspended);
    load(shadow.recorded);
    shadow.state = 2;
    return 1;
}

void psx_icache_shadow_replay_end(void)
{
    if (shadow.state != 2) return;
    load(shadow.suspended);
    shadow.state = 0;
}

void psx_icache_shadow_abort(void)
{
    if (shadow.state == 2) load(shadow.suspended);
    shadow.state = 0;
}

uint32_t psx_icache_snapshot_bytes(void) { return PSX_ICACHE_SNAPSHOT_BYTES; }

void psx_icache_snapshot_write(uint8_t* buffer)
{
    if (!buffer) return;
    state_fields::write_block(buffer, PSX_ICACHE_SNAPSHOT_BYTES, section_write);
}

int32_t psx_icache_snapshot_validate(const uint8_t* buffer, uint32_t length)
{
    static Lines scratch;
    return parse(buffer, length, scratch) ? 1 : 0;
}

int32_t psx_icache_snapshot_read(const uint8_t* buffer, uint32_t length)
{
    static Lines block;
    if (!parse(buffer, length, block)) return 0;
    std::memcpy(g_psx_icache_tv, block.tv, sizeof g_psx_icache_tv);
    if (length == PSX_ICACHE_SNAPSHOT_TAGS_ONLY) {
        psx_icache_rederive_data();
    } else {
        std::memcpy(g_psx_icache_data, block.data, sizeof g_psx_icache_data);
        std::memcpy(g_psx_icache_held, block.held, sizeof g_psx_icache_held);
    }
    return 1;
}

int32_t psx_cpu_step_boundary_enabled(int32_t include_replay)
{
    return g_psx_cpu_step_boundary_callback && (include_replay || !exec_lockstep_replay_active());
}

void psx_cpu_step_boundary_fn(CPUState* cpu, uint32_t pc)
{
    if (!g_psx_cpu_step_boundary_callback || exec_lockstep_replay_active()) return;
    psx_cyc_batch_flush();
    g_psx_cpu_step_boundary_callback(cpu, pc, psx_get_cycle_count());
}

void input_instruction_histogram_sample(uint32_t pc)
{
    if (g_input_instruction_histogram_callback) g_input_instruction_histogram_callback(pc);
}

}  // extern "C"
