/*
 * Decodes guest addresses and carries out loads and stores on RAM, scratchpad, ROM and the I/O
 * window. The hooked layer deals with lockstep, access recording and render passes; the raw layer
 * below it aligns the address and applies the decode order, and RAM stores then pass a page watch.
 * DMA and host writes are marked by depth counters that change how isolation, tracing and watching
 * treat them. memory_init loads the ROM and settles the RAM size, so it has to precede guest code.
 * The peeks, the low-RAM shadow and the guest's text output sit beside this path.
 */
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"

static_assert(std::endian::native == std::endian::little, "guest memory is stored in host order");

using namespace psxmem;

namespace {

alignas(64) uint8_t ram[RAM_WINDOW];
alignas(64) uint8_t scratchpad[SCRATCH_SIZE];
alignas(64) uint8_t bios_rom[BIOS_SIZE];
uint32_t s_bios_checksum;
ControlRegs ctrl;
// Borrowed pointer to the CPU's status register. While it is null, stores are never treated as
// cache-isolated.
uint32_t* sr_ptr;
uint8_t s_low_ram_old[LOW_RAM_BYTES];
uint8_t s_low_ram_at_entry[LOW_RAM_BYTES];
uint8_t s_low_ram_at_entry_valid;
uint8_t s_low_ram_view_old;
uint8_t s_ram_8mb_requested;
uint8_t s_guest_tty_ring[TTY_RING];
// Counts bytes since the last reset and is not wrapped; the ring position is this value modulo
// TTY_RING.
uint64_t s_guest_tty_total;
char s_guest_tty_line[TTY_LINE_MAX + 1];
uint32_t s_guest_tty_line_len;
// A lockstep recording is already inside an access (nested host access).
int s_ls_op_in_progress;
PsxIsolatedStoreFn s_isolated_store_hook;
PsxBulkWriteFn s_bulk_write_hook;

// Maps an access size in bytes to its integer type and mask. Only 1, 2 and 4 are defined, so
// another size does not compile.
template <int W>
struct Width;
template <>
struct Width<1> { using T = uint8_t; static constexpr uint32_t MASK = 0xFF; };
template <>
struct Width<2> { using T = uint16_t; static constexpr uint32_t MASK = 0xFFFF; };
template <>
struct Width<4> { using T = uint32_t; static constexpr uint32_t MASK = 0xFFFFFFFF; };

template <int W>
inline uint32_t load(const uint8_t* p)
{
    typename Width<W>::T v;
    std::memcpy(&v, p, W);
    return v;
}

template <int W>
inline void store(uint8_t* p, uint32_t value)
{
    const typename Width<W>::T v = typename Width<W>::T(value);
    std::memcpy(p, &v, W);
}

inline bool dma_running() { return g_dma_exec_depth > 0; }
inline bool host_storing() { return g_host_store_depth > 0; }

// Rules after RAM for loads: mod arenas, expansion 1, scratchpad, I/O, ROM.
template <int W>
uint32_t read_beyond_ram(uint32_t phys)
{
    // Asked first, so an address that a mod arena claims wins over the rules below.
    if (const uint8_t* p = mod_memory_map(phys, W)) return load<W>(p);
    // Loads here give all ones at the access width, such as 0xFF for a byte, or 0 under reference
    // timing.
    if ((phys & EXP1_MASK) == EXP1_BASE)
        return psx_reference_timing_active() ? 0 : Width<W>::MASK;
    if ((phys & 0x1FFFFC00) == SCRATCH_BASE) return load<W>(scratchpad + (phys - SCRATCH_BASE));
    if (phys >= IO_BASE && phys < IO_END) {
        if constexpr (W == 4) return mmio_read32(phys);
        else if constexpr (W == 2) return mmio_read16(phys);
        else return mmio_read8(phys);
    }
    if ((phys & 0x1FF80000) == BIOS_BASE) return load<W>(bios_rom + (phys - BIOS_BASE));
    return 0;
}

// Misaligned accesses are aligned down: the callers never make them, and this
// keeps every access inside its buffer.
template <int W>
inline uint32_t read_raw(uint32_t address)
{
    // Done before the comparisons, so they see the aligned address: a word load at 0x80000007
    // reads 0x80000004.
    address &= ~uint32_t(W - 1);
    // Has to come before the physical mask, which would turn 0xFFFE0130 into 0x1FFE0130 and lose
    // the cache-control register.
    if (address >= KSEG2_BASE) [[unlikely]] {
        if (W == 4 && address == CACHE_CTRL_ADDR) return ctrl.cache_ctrl;
        ++g_kseg2_ignored_reads;
        return 0;
    }
    const uint32_t phys = address & PHYS_MASK;
    if (phys < RAM_WINDOW) [[likely]] {
        // Repeats RAM through the 8 MiB window: with 2 MiB active, 0x00200010 reads offset 0x10.
        // This works only while the mask is a power of two minus one.
        const uint32_t offset = phys & g_psx_ram_mask;
        const uint32_t v = load<W>(ram + offset);
        if constexpr (W != 1) {
            // Only word and half loads are reported to the watch; byte loads pass unseen.
            if (g_diag_services.debug_server_trace_ram_read_watch) [[unlikely]]
                g_diag_services.debug_server_trace_ram_read_watch(offset, v);
        }
        return v;
    }
    return read_beyond_ram<W>(phys);
}

template <int W>
uint32_t read_hooked_slow(uint32_t address)
{
    const uint32_t mode = g_ls_mode;
    // Tested first, so during replay DMA and suppressed loads are answered from the trace as well,
    // and neither memory nor a device is touched.
    if (mode == lockstep::MODE_REPLAY) return ls_read_hook(address, W, 0) & Width<W>::MASK;
    if (g_ds_recording && !dma_running()) ds_note_read(address, W);
    // The in-progress flag keeps a load made from within another access, for example by a device
    // handler, out of the trace. Replay does not run that handler, so such an entry would never be
    // matched.
    if (mode == lockstep::MODE_RECORD && !s_ls_op_in_progress && g_ls_suppress_record <= 0 && !dma_running()) {
        s_ls_op_in_progress = 1;
        const uint32_t v = read_raw<W>(address);
        s_ls_op_in_progress = 0;
        // Called after the load because the trace needs its result. In record mode the hook hands
        // the value back unchanged, so its return is not used.
        ls_read_hook(address, W, v);
        return v;
    }
    return read_raw<W>(address);
}

template <int W>
inline uint32_t read_hooked(uint32_t address)
{
    if ((g_ls_mode | g_ds_recording) != 0) [[unlikely]] return read_hooked_slow<W>(address);
    return read_raw<W>(address);
}

void cache_isolated_store(uint32_t address, uint32_t value, uint32_t width)
{
    // One isolated store makes the whole recording unfit for replay.
    if (g_ls_mode == lockstep::MODE_RECORD) ls_shadow_record_unreplayable();
    if (s_isolated_store_hook) s_isolated_store_hook(ctrl.cache_ctrl, address, value);
    // Needs bit 7 set and bit 0 clear. The value lands low byte first and wraps at 1 KiB: four
    // bytes at 0x3FE fill 0x3FE, 0x3FF, 0 and 1.
    if ((ctrl.cache_ctrl & CACHE_CTRL_SCRATCH_MASK) == CACHE_CTRL_SCRATCH_ONLY)
        for (uint32_t i = 0; i < width; ++i) scratchpad[(address + i) & (SCRATCH_SIZE - 1)] = uint8_t(value >> (8 * i));
}

// The low-RAM shadow keeps the bytes last stored into RAM 0..15.
template <int W>
void low_ram_note(uint32_t offset)
{
    // Copies from RAM, so it has to run after the store.
    for (uint32_t i = 0; i < W && offset + i < LOW_RAM_BYTES; ++i) s_low_ram_old[offset + i] = ram[offset + i];
}

template <int W>
[[gnu::noinline]] void ram_store_watched(uint32_t address, uint32_t offset, uint32_t value)
{
    // The watcher sees the store before RAM changes, and a zero answer drops it.
    if (!ram_watch_before_store(address, offset, value & Width<W>::MASK, W)) return;
    store<W>(ram + offset, value);
    // Reached only on the watched path, so the shadow depends on memory_init marking these bytes
    // with ram_watch::LOW.
    if (offset < LOW_RAM_BYTES) low_ram_note<W>(offset);
}

// A page that no component watches takes one test and the store.
template <int W>
[[gnu::always_inline]] inline void ram_store(uint32_t address, uint32_t offset, uint32_t value)
{
    if ((g_ram_watch_pages[offset >> ram_watch::PAGE_SHIFT] | g_ram_watch_all) == 0) [[likely]] {
        store<W>(ram + offset, value);
        return;
    }
    ram_store_watched<W>(address, offset, value);
}

// Follows the order of read_beyond_ram. A store to ROM matches no rule and is dropped without
// being counted.
template <int W>
void store_beyond_ram(uint32_t address, uint32_t phys, uint32_t value)
{
    if (uint8_t* p = mod_memory_map(phys, W)) {
        store<W>(p, value);
        return;
    }
    if ((phys & EXP1_MASK) == EXP1_BASE) return;
    if ((phys & 0x1FFFFC00) == SCRATCH_BASE) {
        // Scratchpad has no page watch, so stores by DMA or the host are announced here, before
        // the bytes change.
        if ((dma_running() || host_storing()) && g_ram_device_store_hook) g_ram_device_store_hook(address);
        store<W>(scratchpad + (phys - SCRATCH_BASE), value);
        return;
    }
    if (phys >= IO_BASE && phys < IO_END) {
        if constexpr (W == 4) mmio_write32(phys, value);
        else if constexpr (W == 2) mmio_write16(phys, uint16_t(value));
        else mmio_write8(phys, uint8_t(value));
    }
}

template <int W>
[[gnu::always_inline]] inline void write_raw(uint32_t address, uint32_t value)
{
    address &= ~uint32_t(W - 1);
    // Counts each store that gets this far, including those ignored or isolated below.
    ++g_guest_store_count;
    if (g_psx_track_last_store) [[unlikely]] {
        // A narrower store sets the address to 0xFFFFFFFF, which no aligned word store can
        // produce, and leaves the last word value as it was.
        g_guest_last_store_addr = W == 4 ? address : 0xFFFFFFFFu;
        if (W == 4) g_guest_last_store_val = value;
    }
    // Comes before address decoding, so isolation catches guest stores to any region, the
    // cache-control register included. DMA and host stores are exempt and go to memory.
    if (sr_ptr && (*sr_ptr & cop0::SR_ISC) && !dma_running() && !host_storing()) [[unlikely]] {
        cache_isolated_store(address, value, W);
        return;
    }
    if (address >= KSEG2_BASE) [[unlikely]] {
        // Only a word store changes cache control; a half or byte store to that address counts as
        // ignored.
        if (W == 4 && address == CACHE_CTRL_ADDR) ctrl.cache_ctrl = value;
        else ++g_kseg2_ignored_writes;
        return;
    }
    const uint32_t phys = address & PHYS_MASK;
    if (phys < RAM_WINDOW) [[likely]] {
        ram_store<W>(address, phys & g_psx_ram_mask, value);
        return;
    }
    store_beyond_ram<W>(address, phys, value);
}

template <int W>
void write_hooked_slow(uint32_t address, uint32_t value)
{
    const uint32_t mode = g_ls_mode;
    // The store is compared with the trace and dropped; no memory, device or counter below is
    // reached.
    if (mode == lockstep::MODE_REPLAY) {
        ls_write_hook(address, W, value);
        return;
    }
    if (g_ds_recording) {
        if (dma_running()) ds_note_dma_write();
        else ds_note_write(address, W);
    }
    if (mode == lockstep::MODE_RECORD && !s_ls_op_in_progress && g_ls_suppress_record <= 0 && !dma_running()) {
        // Logged before the store is made; the flag then keeps accesses nested inside it out of
        // the trace.
        ls_write_hook(address, W, value);
        s_ls_op_in_progress = 1;
        write_raw<W>(address, value);
        s_ls_op_in_progress = 0;
        return;
    }
    write_raw<W>(address, value);
}

template <int W>
inline void write_hooked(uint32_t address, uint32_t value)
{
    // Masking first means the trace compares equal values even if the caller left junk in the
    // upper bits.
    value &= Width<W>::MASK;
    if (g_overlay_flush_pending_cycles) [[unlikely]] g_overlay_flush_pending_cycles();
    // During a render pass the store is handed over whole: it is neither traced nor counted here.
    if (g_psx_render_pass_active) [[unlikely]] {
        render_pass_store(address, value, W);
        return;
    }
    if ((g_ls_mode | g_ds_recording) != 0) [[unlikely]] {
        write_hooked_slow<W>(address, value);
        return;
    }
    write_raw<W>(address, value);
}

template <int W>
void host_write(uint32_t address, uint32_t value)
{
    // The outermost host store raises the device bit, which sends RAM stores down the watched path
    // whatever their page says. Nested calls find it already set.
    if (g_host_store_depth++ == 0) ram_watch_all_set(ram_watch::ALL_DEVICE, 1);
    write_hooked<W>(address, value);
    // The bit stays up while a DMA is still running, so a host store made inside one does not end
    // the DMA's watching.
    if (--g_host_store_depth <= 0 && g_dma_exec_depth <= 0) ram_watch_all_set(ram_watch::ALL_DEVICE, 0);
}

}  // namespace

extern "C" {

// Size and mask belong together and change only in psx_ram_apply_size_request.
uint32_t g_psx_ram_size = RAM_2MB;
uint32_t g_psx_ram_mask = RAM_2MB - 1;
uint8_t* g_psx_ram = ram;
const uint8_t* g_psx_bios_rom = bios_rom;
uint64_t g_guest_store_count;
uint32_t g_psx_track_last_store;
uint32_t g_guest_last_store_addr;
uint32_t g_guest_last_store_val;
uint64_t g_kseg2_ignored_reads;
uint64_t g_kseg2_ignored_writes;
uint32_t g_debug_last_store_pc;
int32_t g_dma_exec_depth;
int32_t g_host_store_depth;

// A null or short image is refused before anything changes, so the previous memory contents
// survive a failed call.
int memory_init(const uint8_t* bios, size_t size, const char* name)
{
    if (!bios) return 0;
    if (size < BIOS_SIZE) {
        std::fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", name ? name : "(image)", size,
                     int(BIOS_SIZE));
        return 0;
    }
    // A requested RAM size takes effect here. The clear that follows covers the full 8 MiB buffer
    // either way.
    psx_ram_apply_size_request();
    std::memset(ram, 0, sizeof(ram));
    std::memset(s_low_ram_old, 0, sizeof(s_low_ram_old));
    s_low_ram_at_entry_valid = 0;
    std::memset(scratchpad, 0, sizeof(scratchpad));
    // Cache control is the CPU's, not the memory's: it keeps its value.
    ctrl = ControlRegs{.mem_ctrl = {}, .ram_size = 0, .cache_ctrl = ctrl.cache_ctrl};
    ram_watch_mark(ram_watch::LOW, 0, LOW_RAM_BYTES);
    std::memcpy(bios_rom, bios, BIOS_SIZE);
    uint32_t sum = 0;
    // Adds the image as little-endian words, wrapping at 32 bits.
    for (uint32_t i = 0; i < BIOS_SIZE; i += 4) sum += load<4>(bios_rom + i);
    s_bios_checksum = sum;
    return 1;
}

uint32_t psx_read_word(uint32_t address) { return read_hooked<4>(address); }
uint32_t psx_read_half(uint32_t address) { return read_hooked<2>(address); }
uint32_t psx_read_byte(uint32_t address) { return read_hooked<1>(address); }
void psx_write_word(uint32_t address, uint32_t value) { write_hooked<4>(address, value); }
void psx_write_half(uint32_t address, uint32_t value) { write_hooked<2>(address, value); }
void psx_write_byte(uint32_t address, uint32_t value) { write_hooked<1>(address, value); }

uint32_t psx_read_word_raw(uint32_t address) { return read_raw<4>(address); }
uint32_t psx_read_half_raw(uint32_t address) { return read_raw<2>(address); }
uint32_t psx_read_byte_raw(uint32_t address) { return read_raw<1>(address); }
void psx_write_word_raw(uint32_t address, uint32_t value) { write_raw<4>(address, value); }
void psx_write_half_raw(uint32_t address, uint32_t value) { write_raw<2>(address, value & 0xFFFF); }
void psx_write_byte_raw(uint32_t address, uint32_t value) { write_raw<1>(address, value & 0xFF); }

uint32_t psx_guest_read_word(uint32_t address) { return psx_read_word(address); }
uint32_t psx_guest_read_half(uint32_t address) { return psx_read_half(address); }
uint32_t psx_guest_read_byte(uint32_t address) { return psx_read_byte(address); }

void psx_host_write_word(uint32_t address, uint32_t value) { host_write<4>(address, value); }
void psx_host_write_half(uint32_t address, uint32_t value) { host_write<2>(address, value); }
void psx_host_write_byte(uint32_t address, uint32_t value) { host_write<1>(address, value); }

// Looks at memory without disturbing it: no device, trace, watch or counter is involved. It
// answers 0 for I/O, KSEG2 and misaligned addresses and does not consult mod arenas.
int psx_peek_word(uint32_t address, uint32_t* out)
{
    if (address >= KSEG2_BASE || (address & 3)) return 0;
    const uint32_t phys = address & 0x1FFFFFFC;
    uint32_t v;
    if (phys < RAM_WINDOW) {
        const uint32_t offset = phys & g_psx_ram_mask;
        if (offset + 4 > g_psx_ram_size) return 0;
        v = load<4>(ram + offset);
    } else if (phys - SCRATCH_BASE <= SCRATCH_SIZE - 4) {
        // The unsigned subtraction checks both ends at once: an address below the base wraps to a
        // huge number, and 0x1F800400 gives 0x400, above the limit of 0x3FC.
        v = load<4>(scratchpad + (phys - SCRATCH_BASE));
    } else if (phys - BIOS_BASE <= BIOS_SIZE - 4) {
        v = load<4>(bios_rom + (phys - BIOS_BASE));
    } else {
        return 0;
    }
    if (out) *out = v;
    return 1;
}

// Skips lockstep and access recording but still uses the normal decode, so an I/O address reaches
// its device.
uint32_t psx_peek_word_untraced(uint32_t address) { return psx_read_word_raw(address); }

int memory_peek_instruction_word(uint32_t address, uint32_t* out)
{
    if (!out || address >= KSEG2_BASE || (address & 3)) return 0;
    const uint32_t phys = address & 0x1FFFFFFC;
    // RAM mirrors are not folded here: with 2 MiB active, 0x00200000 is refused, while
    // psx_peek_word reads offset 0.
    if (phys < g_psx_ram_size) *out = load<4>(ram + phys);
    else if (phys >= BIOS_BASE && phys < BIOS_BASE + BIOS_SIZE) *out = load<4>(bios_rom + (phys - BIOS_BASE));
    else return 0;
    return 1;
}

uint8_t* memory_get_ram_ptr(void) { return ram; }
uint8_t* memory_get_scratchpad_ptr(void) { return scratchpad; }
const uint8_t* memory_get_bios_ptr(void) { return bios_rom; }
uint32_t memory_get_ram_bytes(void) { return g_psx_ram_size; }
int psx_ram_8mb_active(void) { return g_psx_ram_size > RAM_2MB; }

// Only notes the wish. Size and mask stay as they are until psx_ram_apply_size_request runs, so
// running code does not see RAM change under it.
int psx_mod_set_main_ram_8mb(int flag)
{
    s_ram_8mb_requested = flag != 0;
    return 1;
}

void psx_ram_reset_size_request(void) { s_ram_8mb_requested = 0; }

void psx_ram_apply_size_request(void)
{
    g_psx_ram_size = s_ram_8mb_requested ? RAM_8MB : RAM_2MB;
    g_psx_ram_mask = g_psx_ram_size - 1;
}

uint32_t memory_get_bios_checksum(void) { return s_bios_checksum; }
void memory_set_sr_ptr(uint32_t* sr) { sr_ptr = sr; }
uint32_t memory_get_sr(void) { return sr_ptr ? *sr_ptr : 0; }

void memory_note_game_entry(void)
{
    std::memcpy(s_low_ram_at_entry, ram, LOW_RAM_BYTES);
    s_low_ram_at_entry_valid = 1;
    // Outside reference timing the shadow restarts from zero, so from here on it shows only what
    // is stored after game entry.
    if (!psx_reference_timing_active()) std::memset(s_low_ram_old, 0, LOW_RAM_BYTES);
}

int memory_set_low_ram_view_old(int flag)
{
    s_low_ram_view_old = flag != 0;
    return s_low_ram_view_old;
}

const uint8_t* memory_low_ram_view(void) { return s_low_ram_view_old ? s_low_ram_old : ram; }

// out may be null to ask only whether a snapshot has been taken since memory_init.
int memory_low_ram_at_entry(uint8_t out[16])
{
    if (!s_low_ram_at_entry_valid) return 0;
    if (out) std::memcpy(out, s_low_ram_at_entry, LOW_RAM_BYTES);
    return 1;
}

void memory_clear_low_boot_scratch(void)
{
    std::memset(ram, 0, LOW_RAM_BYTES);
    std::memset(s_low_ram_old, 0, LOW_RAM_BYTES);
    // The clear bypasses ram_store and its watchers, so this hook is how others learn of it.
    if (s_bulk_write_hook) s_bulk_write_hook(0, LOW_RAM_BYTES);
}

// Offset 14 with length 4 copies two bytes; the rest lies past the shadow.
void memory_low_ram_shadow_note(uint32_t offset, const uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length && offset + i < LOW_RAM_BYTES; ++i) s_low_ram_old[offset + i] = bytes[i];
}

void psx_guest_tty_putchar(int c)
{
    const uint8_t ch = uint8_t(c);
    s_guest_tty_ring[s_guest_tty_total % TTY_RING] = ch;
    ++s_guest_tty_total;
    // A full line is printed without waiting for a newline, and the character that found it full
    // opens the next one: character 257 of a long line starts a new line.
    if (s_guest_tty_line_len >= TTY_LINE_MAX || ch == '\n') {
        s_guest_tty_line[s_guest_tty_line_len] = 0;
        std::fprintf(stderr, "tty: %s\n", s_guest_tty_line);
        s_guest_tty_line_len = 0;
        if (ch == '\n' || ch == '\r') return;
        s_guest_tty_line[s_guest_tty_line_len++] = char(ch);
        return;
    }
    // Carriage returns stay in the ring but never enter the printed line.
    if (ch == '\r') return;
    s_guest_tty_line[s_guest_tty_line_len++] = char(ch);
}

// Returns the newest bytes, oldest first. With 70000 written and a large enough cap, count is
// 65536 and copying starts at byte 4464. A null buf still gets the count.
uint32_t psx_guest_tty_snapshot(uint8_t* buf, uint32_t cap, uint64_t* total)
{
    if (total) *total = s_guest_tty_total;
    uint64_t count = s_guest_tty_total;
    if (count > cap) count = cap;
    if (count > TTY_RING) count = TTY_RING;
    if (buf && cap > 0) {
        const uint64_t start = s_guest_tty_total - count;
        for (uint64_t i = 0; i < count; ++i) buf[i] = s_guest_tty_ring[(start + i) % TTY_RING];
    }
    return uint32_t(count);
}

void psx_guest_tty_reset(void)
{
    // The ring keeps its old bytes, but with a total of 0 no snapshot reaches them.
    s_guest_tty_total = 0;
    s_guest_tty_line_len = 0;
    s_guest_tty_line[0] = 0;
}

// These three give pointers into the live registers. memory_init rewrites them in place, so the
// pointers stay usable across a power-on.
ControlRegs* memory_control_state(void) { return &ctrl; }
uint32_t* memory_control_regs(void) { return ctrl.mem_ctrl; }
uint32_t* memory_ram_size_reg(void) { return &ctrl.ram_size; }

void memory_set_isolated_store_hook(PsxIsolatedStoreFn fn) { s_isolated_store_hook = fn; }
void memory_set_bulk_write_hook(PsxBulkWriteFn fn) { s_bulk_write_hook = fn; }

void memory_isolated_store(uint32_t address, uint32_t value, uint32_t width)
{
    cache_isolated_store(address, value, width);
}

}  // extern "C"
