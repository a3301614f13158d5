/*
 * Decides for each section id how long its data is and how it is written, checked and restored;
 * some sections are composed here and the rest go to providers found through psx_state_section. A
 * save asks write_bytes first, leaves out sections of size 0, and then expects write to produce
 * exactly that many bytes. A load passes shape_ok, content_ok and prepare before apply changes the
 * machine. The VRAM scratch, the VRAM mirror and the staged dirty bitmap are static and shared by
 * these calls, so saves and loads must not overlap.
 */
#include "runtime/savestate/state_image_sections.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/savestate/cpu_section.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/state/state_fields.h"
#include "runtime/savestate/image_bytes.h"

namespace state_sections {

// Order of the records in a saved image. The loader files them by id and does not depend on this
// order, but an id absent here is not saved.
const uint32_t WRITE_ORDER[30] = {
    BS_SEC_CPU,        BS_SEC_RAM,       BS_SEC_CHECKPOINT,  BS_SEC_SCHEDULER,    BS_SEC_MEMORY_CONTROL,
    BS_SEC_SCRATCHPAD, BS_SEC_MOD_MEMORY, BS_SEC_INTERRUPTS, BS_SEC_TIMERS,       BS_SEC_CYCLES,
    BS_SEC_GPU,        BS_SEC_VRAM,      BS_SEC_SPU,         BS_SEC_SPU_RAM,      BS_SEC_CDROM,
    BS_SEC_DMA,        BS_SEC_SIO,       BS_SEC_PAD_INPUT,   BS_SEC_MDEC,        BS_SEC_ICACHE,       BS_SEC_DIRTY_BITMAP,
    BS_SEC_GAME_STARTED, BS_SEC_SPU_CD,  BS_SEC_CYCLE_SCALE, BS_SEC_RASTER,       BS_SEC_SOURCE_GPU,
    BS_SEC_SOURCE_TIMERS, BS_SEC_SOURCE_DMA, BS_SEC_IRQ_TIMING, BS_SEC_MODS,
};

// Restore order, with the ids of WRITE_ORDER less BS_SEC_MODS, which load_image reads afterwards.
// An id left out here would be checked on load and then not restored.
const uint32_t APPLY_ORDER[29] = {
    BS_SEC_CPU,        BS_SEC_CHECKPOINT, BS_SEC_RAM,    BS_SEC_SCHEDULER,  BS_SEC_GAME_STARTED, BS_SEC_MEMORY_CONTROL,
    BS_SEC_SCRATCHPAD, BS_SEC_MOD_MEMORY, BS_SEC_INTERRUPTS, BS_SEC_TIMERS, BS_SEC_CYCLES,      BS_SEC_CYCLE_SCALE,
    BS_SEC_GPU,        BS_SEC_VRAM,       BS_SEC_SPU,    BS_SEC_SPU_CD,     BS_SEC_SPU_RAM,      BS_SEC_CDROM,
    BS_SEC_DMA,        BS_SEC_SIO,        BS_SEC_PAD_INPUT, BS_SEC_MDEC,   BS_SEC_ICACHE,     BS_SEC_DIRTY_BITMAP, BS_SEC_RASTER,
    BS_SEC_SOURCE_GPU, BS_SEC_SOURCE_TIMERS, BS_SEC_SOURCE_DMA, BS_SEC_IRQ_TIMING,
};

namespace {

constexpr uint32_t VRAM_WIDTH = 1024, VRAM_HEIGHT = 512;
constexpr uint32_t VRAM_BYTES = VRAM_WIDTH * VRAM_HEIGHT * 2;
constexpr uint32_t MAX_BITMAP_WORDS = 64;  // 8 MiB of RAM in 4 KiB pages

// The VRAM round trip goes through whole 16-bit pixels; payloads inside an
// image may sit at odd offsets.
alignas(16) uint16_t s_vram_scratch[VRAM_WIDTH * VRAM_HEIGHT];
// Filled by prepare and consumed by apply, so the two must be called in that order for the same
// image.
std::array<uint32_t, MAX_BITMAP_WORDS> s_bitmap_copy;
uint32_t s_bitmap_copy_words;

// Sections the image composes itself; the others come from the registry.
bool own(uint32_t id)
{
    // An id listed here gets no provider, so write_bytes, write, shape_ok and content_ok each need
    // a case of their own for it.
    switch (id) {
    case BS_SEC_CPU:
    case BS_SEC_RAM:
    case BS_SEC_SCRATCHPAD:
    case BS_SEC_VRAM:
    case BS_SEC_DIRTY_BITMAP:
    case BS_SEC_GAME_STARTED:
    case BS_SEC_MODS:
    case BS_SEC_RASTER:
        return true;
    default:
        return false;
    }
}

// The raster records: the interrupt controller's clock, then the reference
// GPU model's two (power-on clocks while it has none to give).
constexpr uint32_t RASTER_RECORDS = 3;
constexpr uint32_t RASTER_BYTES = RASTER_RECORDS * source_clock::WIRE_BYTES;

void write_raster(StateWriter* w)
{
    uint8_t records[RASTER_BYTES];
    interrupts_raster_wire_write(records);
    const SourceRasterClock power_on = source_raster_clock_power_on();
    for (uint32_t i = 1; i < RASTER_RECORDS; ++i)
        source_raster_clock_wire_write(&power_on, records + i * source_clock::WIRE_BYTES);
    g_state_services.source_gpu_raster_wire_write(records + source_clock::WIRE_BYTES);
    state_write_bytes(w, records, sizeof records);
}

bool raster_records_ok(const uint8_t* d)
{
    SourceRasterClock c;
    for (uint32_t i = 0; i < RASTER_RECORDS; ++i)
        if (!source_raster_clock_wire_read(d + i * source_clock::WIRE_BYTES, source_clock::WIRE_BYTES, &c)) return false;
    return true;
}

const PsxStateSection* provider(uint32_t id)
{
    if (own(id)) return nullptr;
    return psx_state_section(id);
}

using image_bytes::le32;

// Raw captures keep a copy of VRAM and refresh only the rows written since the
// last one; everything else reads the whole of VRAM back from the renderer.
struct VramMirror {
    alignas(16) uint16_t pixels[VRAM_WIDTH * VRAM_HEIGHT];
    // True while pixels matched VRAM at the moment the dirty rows were last cleared; the
    // row-by-row refresh builds on that.
    bool valid = false;
    uint32_t last_rows = VRAM_HEIGHT;
    bool last_incremental = false;
};
VramMirror s_mirror;

// VRAM the GPU draws into itself (the software renderer); the others keep it.
const uint16_t* cpu_side_vram() { return gr_backend() == 0 ? gpu_get_vram() : nullptr; }

void refresh_mirror()
{
    const uint16_t* vram = cpu_side_vram();
    if (!vram) {
        gr_vram_transfer_out(0, 0, VRAM_WIDTH, VRAM_HEIGHT, s_mirror.pixels);
        s_mirror.last_rows = VRAM_HEIGHT;
        s_mirror.last_incremental = false;
    } else {
        const uint32_t rows = gpu_vram_dirty_row_count();
        s_mirror.last_rows = rows;
        // Copying single rows needs a valid mirror to add to. With all 512 rows dirty, one plain
        // copy does the same work.
        s_mirror.last_incremental = rows < VRAM_HEIGHT && s_mirror.valid;
        if (s_mirror.last_incremental) {
            // One bit per row, 64 rows to a word: row 70 is word 1, bit 6.
            const uint64_t* mask = gpu_vram_dirty_mask();
            for (uint32_t y = 0; y < VRAM_HEIGHT; ++y)
                if (mask[y >> 6] >> (y & 63) & 1)
                    std::memcpy(&s_mirror.pixels[y * VRAM_WIDTH], &vram[y * VRAM_WIDTH], VRAM_WIDTH * 2);
        } else {
            std::memcpy(s_mirror.pixels, vram, VRAM_BYTES);
        }
    }
    // The check reads VRAM back from the renderer and, on a mismatch, takes that picture into the
    // mirror, so the capture in progress still gets it.
    if (gpu_vram_dirty_verify_enabled()) {
        gr_vram_transfer_out(0, 0, VRAM_WIDTH, VRAM_HEIGHT, s_vram_scratch);
        if (std::memcmp(s_vram_scratch, s_mirror.pixels, VRAM_BYTES) != 0) {
            std::printf("lumivane: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d \xE2\x80\x94 forcing full mirror\n",
                        s_mirror.last_rows, s_mirror.last_incremental ? 1 : 0);
            std::fflush(stdout);
            std::memcpy(s_mirror.pixels, s_vram_scratch, VRAM_BYTES);
            s_mirror.last_rows = VRAM_HEIGHT;
            s_mirror.last_incremental = false;
        }
    }
    // Cleared only after the mask has been used. From here the dirty rows mean changes since this
    // mirror.
    gpu_vram_dirty_clear();
    s_mirror.valid = true;
}

void write_vram(StateWriter* w, const SaveContext& ctx)
{
    uint8_t* at = state_write_reserve(w, VRAM_BYTES);
    if (!at) return;
    // Other saves leave the mirror's pixels and the dirty rows alone, so the next raw capture
    // still finds the rows changed since the last one.
    if (ctx.raw && gpu_vram_dirty_tracking()) {
        refresh_mirror();
        std::memcpy(at, s_mirror.pixels, VRAM_BYTES);
        return;
    }
    s_mirror.last_rows = VRAM_HEIGHT;
    s_mirror.last_incremental = false;
    // The address may be odd in a raw image, where the earlier sections set the offset. The
    // renderer's call takes 16-bit pixels, so an odd target goes through the aligned scratch.
    if ((reinterpret_cast<uintptr_t>(at) & 1) == 0) {
        gr_vram_transfer_out(0, 0, VRAM_WIDTH, VRAM_HEIGHT, reinterpret_cast<uint16_t*>(at));
        return;
    }
    gr_vram_transfer_out(0, 0, VRAM_WIDTH, VRAM_HEIGHT, s_vram_scratch);
    std::memcpy(at, s_vram_scratch, VRAM_BYTES);
}

void write_bitmap(StateWriter* w)
{
    const uint32_t n = dirty_ram_get_bitmap_word_count();
    for (uint32_t i = 0; i < n; ++i) state_write_u32(w, dirty_ram_get_bitmap_word(i));
}

}  // namespace

// A size of 0 means that the section is not written. write checks its output against this
// function, so size and writer must be changed together.
uint64_t write_bytes(uint32_t id, const SaveContext& ctx)
{
    switch (id) {
    case BS_SEC_CPU: return cpu_section::BYTES;
    case BS_SEC_RAM: return memory_get_ram_bytes();
    case BS_SEC_SCRATCHPAD: return psxmem::SCRATCH_SIZE;
    case BS_SEC_VRAM: return VRAM_BYTES;
    case BS_SEC_DIRTY_BITMAP: return uint64_t(dirty_ram_get_bitmap_word_count()) * 4;
    case BS_SEC_GAME_STARTED: return 4;
    case BS_SEC_MODS: return ctx.mods ? ctx.mods_length : 0;
    case BS_SEC_RASTER: return boot_state_raster_section_active() ? RASTER_BYTES : 0;
    default: break;
    }
    const PsxStateSection* p = provider(id);
    return p ? p->bytes() : 0;
}

// Sections that are plain memory can be packed from where they stand; null sends write_copied
// through a temporary buffer.
const uint8_t* block(uint32_t id)
{
    if (id == BS_SEC_RAM) return memory_get_ram_ptr();
    if (id == BS_SEC_SCRATCHPAD) return memory_get_scratchpad_ptr();
    return nullptr;
}

bool write(uint32_t id, const SaveContext& ctx, StateWriter* w)
{
    const uint64_t want = write_bytes(id, ctx);
    const uint64_t before = w->count;
    switch (id) {
    case BS_SEC_CPU: cpu_state_wire_write(ctx.cpu, w); break;
    case BS_SEC_RAM:
    case BS_SEC_SCRATCHPAD: state_write_bytes(w, block(id), size_t(want)); break;
    case BS_SEC_VRAM: write_vram(w, ctx); break;
    case BS_SEC_DIRTY_BITMAP: write_bitmap(w); break;
    case BS_SEC_GAME_STARTED: state_write_u32(w, fntrace_is_game_started() ? 1 : 0); break;
    case BS_SEC_MODS: state_write_bytes(w, ctx.mods, ctx.mods_length); break;
    case BS_SEC_RASTER: write_raster(w); break;
    default:
        if (const PsxStateSection* p = provider(id)) p->write(w);
        break;
    }
    // A writer that gives more or fewer bytes than announced fails the save; in a raw image the
    // record header already carries the announced length.
    return w->count - before == want;
}

bool shape_ok(uint32_t id, uint64_t n)
{
    switch (id) {
    case BS_SEC_CPU: return n == cpu_section::BYTES;
    case BS_SEC_RAM: return n == memory_get_ram_bytes();
    case BS_SEC_SCRATCHPAD: return n == psxmem::SCRATCH_SIZE;
    case BS_SEC_VRAM: return n == VRAM_BYTES;
    case BS_SEC_DIRTY_BITMAP: return n % 4 == 0;
    case BS_SEC_GAME_STARTED: return n == 4;
    case BS_SEC_MODS: return n > 3;
    case BS_SEC_RASTER: return n == RASTER_BYTES;
    default: break;
    }
    // An id in the known range that has no provider is refused.
    const PsxStateSection* p = provider(id);
    if (!p) return false;
    switch (id) {
    // The 8-byte form carries no VBlank phase; apply then takes 0.
    case BS_SEC_INTERRUPTS: return n == 12 || n == 8;
    case BS_SEC_TIMERS: return n == 48;
    case BS_SEC_CYCLES: return n == 8;
    case BS_SEC_SIO: return sio_snapshot_shape_ok(uint32_t(n)) != 0;
    // For these two the length is left to the provider's validate, which content_ok calls.
    case BS_SEC_SPU:
    case BS_SEC_MDEC: return true;
    case BS_SEC_ICACHE: return n == 4096 || n == 9216;
    case BS_SEC_CYCLE_SCALE: return n == 12;
    case BS_SEC_SPU_CD: return n > 3 && n % 4 == 0;
    case BS_SEC_CHECKPOINT: return n == 36;
    case BS_SEC_SCHEDULER: return n == 16;
    case BS_SEC_MEMORY_CONTROL: return n == 72;
    case BS_SEC_SOURCE_TIMERS: return n == 60;
    case BS_SEC_RASTER: return n == 240;
    case BS_SEC_SOURCE_GPU: return n == 384;
    case BS_SEC_IRQ_TIMING: return n == 64;
    case BS_SEC_GPU: return gpu_snapshot_length_accepted(uint32_t(n)) != 0;
    default: return n == p->bytes();  // GPU, sound RAM, CD-ROM, DMA, mod memory, reference DMA
    }
}

bool written_now(uint32_t id)
{
    SaveContext none{};
    if (id == BS_SEC_RASTER) return boot_state_raster_section_active() != 0;
    if (own(id)) return id != BS_SEC_MODS;
    return write_bytes(id, none) != 0;
}

bool required(uint32_t id)
{
    switch (id) {
    case BS_SEC_CYCLE_SCALE:
    case BS_SEC_MODS:
    case BS_SEC_PAD_INPUT:  // images from before it was carried load as they did
    case BS_SEC_RASTER:
    case BS_SEC_SOURCE_GPU:
    case BS_SEC_SOURCE_TIMERS:
    case BS_SEC_SOURCE_DMA:
        return false;  // present by their own rules
    case BS_SEC_MOD_MEMORY: return written_now(id);
    default: return own(id) || provider(id) != nullptr;
    }
}

// Relies on shape_ok having passed: the four bytes of the game-started flag, for one, are read
// without a size test.
bool content_ok(uint32_t id, const Loaded& image)
{
    const uint8_t* d = image.data[id];
    const uint32_t n = uint32_t(image.length[id]);
    switch (id) {
    case BS_SEC_CPU: return cpu_state_wire_read(d, n, nullptr) != 0;
    // The little-endian word must be 0 or 1: 01 00 00 00 passes, 02 00 00 00 does not.
    case BS_SEC_GAME_STARTED: return d[0] <= 1 && d[1] == 0 && d[2] == 0 && d[3] == 0;
    case BS_SEC_RASTER: return raster_records_ok(d);
    case BS_SEC_MODS: return g_mod_snapshot_services.psx_mod_snapshot_validate(d, n) != 0;
    case BS_SEC_SCHEDULER:
        // The saved return thread must lie in the saved RAM's kernel thread table.
        return psx_scheduler_snapshot_validate(d, n, image.data[BS_SEC_RAM], uint32_t(image.length[BS_SEC_RAM])) != 0;
    case BS_SEC_RAM:
    case BS_SEC_SCRATCHPAD:
    case BS_SEC_VRAM:
    case BS_SEC_DIRTY_BITMAP:
        return true;
    default: {
        const PsxStateSection* p = provider(id);
        return p && p->validate(d, n) != 0;
    }
    }
}

bool prepare(const Loaded& image)
{
    // Reset first, so an image without the bitmap cannot reuse words from an earlier load.
    s_bitmap_copy_words = 0;
    if (image.present[BS_SEC_DIRTY_BITMAP]) {
        const uint64_t stored = image.length[BS_SEC_DIRTY_BITMAP] / 4;
        // The smallest of three bounds wins: 64 stored words on a machine with 16 give 16, and the
        // fixed array is not overrun.
        s_bitmap_copy_words = uint32_t(std::min<uint64_t>({stored, dirty_ram_get_bitmap_word_count(), MAX_BITMAP_WORDS}));
        for (uint32_t i = 0; i < s_bitmap_copy_words; ++i) s_bitmap_copy[i] = le32(image.data[BS_SEC_DIRTY_BITMAP] + 4 * i);
    }
    // The one step here that can refuse the image, so it is done before apply changes the machine.
    if (image.present[BS_SEC_MDEC] &&
        !mdec_snapshot_prepare(image.data[BS_SEC_MDEC], uint32_t(image.length[BS_SEC_MDEC])))
        return false;
    return true;
}

// Results of the read calls are not looked at, so the content must have been checked before. The
// returned kind picks the timing bucket in load_image.
ApplyKind apply(uint32_t id, const Loaded& image, CPUState* cpu, HeldBack& held)
{
    const uint8_t* d = image.data[id];
    const uint32_t n = uint32_t(image.length[id]);
    switch (id) {
    case BS_SEC_CPU:
        cpu_state_wire_read(d, n, cpu);
        gte_precision_timeline_invalidate();
        return ApplyKind::OTHER;
    case BS_SEC_RAM:
        std::memcpy(memory_get_ram_ptr(), d, n);
        psx_kernel_bless_note_range(0, n);
        return ApplyKind::RAM;
    case BS_SEC_SCRATCHPAD:
        std::memcpy(memory_get_scratchpad_ptr(), d, n);
        return ApplyKind::OTHER;
    case BS_SEC_VRAM:
        std::memcpy(s_vram_scratch, d, VRAM_BYTES);
        gr_vram_transfer_in(0, 0, VRAM_WIDTH, VRAM_HEIGHT, s_vram_scratch);
        // With tracking on, the loaded picture becomes the mirror and the dirty rows start over,
        // so the next raw capture can copy just what changes afterwards. The clear follows the
        // transfer so that rows marked by it do not count. Without tracking the mirror is marked
        // stale.
        s_mirror.valid = gpu_vram_dirty_tracking() != 0;
        if (s_mirror.valid) {
            std::memcpy(s_mirror.pixels, s_vram_scratch, VRAM_BYTES);
            gpu_vram_dirty_clear();
        }
        return ApplyKind::VRAM;
    case BS_SEC_DIRTY_BITMAP:
        dirty_ram_set_bitmap_words(s_bitmap_copy.data(), s_bitmap_copy_words);
        return ApplyKind::OTHER;
    case BS_SEC_GAME_STARTED:
        held.game_started = d[0];
        return ApplyKind::OTHER;
    case BS_SEC_RASTER:
        // Splits the three records as write_raster laid them out: the first goes to the interrupt
        // controller, the other two to the reference GPU model.
        interrupts_raster_wire_read(d, source_clock::WIRE_BYTES);
        g_state_services.source_gpu_raster_wire_read(d + source_clock::WIRE_BYTES, 2 * source_clock::WIRE_BYTES);
        return ApplyKind::OTHER;
    case BS_SEC_INTERRUPTS:
        // The VBlank phase is set again once every section is in: the others may move it.
        held.vblank_phase_valid = true;
        // Bytes 8 to 11 hold the phase when n is 12. The break leads on to the provider, which
        // reads the whole section too.
        held.vblank_phase = n >= 12 ? le32(d + 8) : 0;
        break;
    default:
        break;
    }
    if (const PsxStateSection* p = provider(id)) p->read(d, n);
    return id == BS_SEC_SPU_RAM ? ApplyKind::SPU_RAM : ApplyKind::OTHER;
}

}  // namespace state_sections

extern "C" {
// Either comparison being active is enough, so the raster section is saved and, on load, demanded
// by profile_matches in the same cases.
int32_t boot_state_raster_section_active(void)
{
    return interrupts_raster_comparison_active() || g_state_services.source_gpu_runtime_active() ? 1 : 0;
}

// After this the next mirror refresh copies all 512 rows instead of the dirty ones.
void boot_state_vram_mirror_reset(void) { state_sections::s_mirror.valid = false; }
// Tells of the latest VRAM write: 512 after a full copy, the number of dirty rows after a
// row-by-row one.
uint32_t boot_state_last_vram_dirty_rows(void) { return state_sections::s_mirror.last_rows; }
int32_t boot_state_last_vram_incremental(void) { return state_sections::s_mirror.last_incremental ? 1 : 0; }
}
