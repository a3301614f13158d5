/*
 * Routes each I/O register access to the device that owns its address. Registration copies a
 * device into a table and marks the words it covers in a decode map; an access looks its word up
 * there and calls the device's read or write callback, or counts as open bus when no device claims
 * the word. The three bus devices are entered during static initialisation, and a reset returns
 * the table to just those. Reads and writes run the sync hook before the device is called, so its
 * registers are seen at the current time.
 */
#include "runtime/bus/mmio.h"

#include <algorithm>
#include <iterator>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"

using namespace io;

namespace {

constexpr uint32_t WINDOW_BASE = psxmem::IO_BASE;
constexpr uint32_t WINDOW_WORDS = (psxmem::IO_END - psxmem::IO_BASE) / 4;
constexpr int MAX_DEVICES = 32;

// The mask wraps the word index to 0-15: byte offset 0x12 from the base gives word 4, and the low
// two address bits are left for io_lane to pick the lane.
uint32_t& mem_ctrl_word(uint32_t addr) { return memory_control_regs()[((addr - MEM_CTRL_BASE) >> 2) & 15]; }

uint32_t mem_ctrl_read(uint32_t addr, uint32_t width) { return io_lane::read(mem_ctrl_word(addr), addr, width); }

void mem_ctrl_write(uint32_t addr, uint32_t value, uint32_t width)
{
    uint32_t& r = mem_ctrl_word(addr);
    r = io_lane::merge(r, value, addr, width);
}

uint32_t ram_size_read(uint32_t addr, uint32_t width) { return io_lane::read(*memory_ram_size_reg(), addr, width); }

// A narrow store is merged into the current word, so the bytes it does not cover keep their value.
void ram_size_write(uint32_t addr, uint32_t value, uint32_t width)
{
    uint32_t& r = *memory_ram_size_reg();
    r = io_lane::merge(r, value, addr, width);
}

// Nothing answers on expansion 2: words and bytes read 0 and writes vanish;
// halfword accesses are open bus.
uint32_t exp2_read(uint32_t, uint32_t width) { return width == 2 ? io_open_read() : 0; }

void exp2_write(uint32_t, uint32_t, uint32_t width)
{
    if (width == 2) io_open_write();
}

const PsxIoDevice k_bus_devices[] = {
    {"memory control", MEM_CTRL_BASE, MEM_CTRL_LAST, mem_ctrl_read, mem_ctrl_write},
    {"RAM size", RAM_SIZE, RAM_SIZE + 3, ram_size_read, ram_size_write},
    {"expansion 2", EXP2_BASE, EXP2_LAST, exp2_read, exp2_write},
};

PsxIoDevice s_devices[MAX_DEVICES];
int s_device_count;
// Device index + 1 for each word of the window; 0 is open bus.
uint8_t s_decode[WINDOW_WORDS];

// IO_END is exclusive. slot() is meaningful only for addresses that pass this test, since a lower
// address would wrap.
bool in_window(uint32_t a) { return a >= WINDOW_BASE && a < psxmem::IO_END; }
uint32_t slot(uint32_t a) { return (a - WINDOW_BASE) >> 2; }

// Takes a range of whole words with last inclusive, so a one-word device ends at first + 3. A
// device with exactly the same range as an existing one replaces it in its slot; a partial overlap
// is refused. All checks come before the first change, so a refusal leaves the tables as they
// were.
bool register_device(const PsxIoDevice& d)
{
    if (!d.read || !d.write || d.last < d.first || !in_window(d.first) || !in_window(d.last) || (d.first & 3) ||
        (d.last & 3) != 3)
        return false;
    int index = -1;
    for (int i = 0; i < s_device_count; ++i)
        if (s_devices[i].first == d.first && s_devices[i].last == d.last) index = i;
    for (uint32_t w = slot(d.first); w <= slot(d.last); ++w)
        if (s_decode[w] != 0 && int(s_decode[w]) - 1 != index) return false;
    if (index < 0) {
        if (s_device_count == MAX_DEVICES) return false;
        index = s_device_count++;
    }
    s_devices[index] = d;
    std::fill(s_decode + slot(d.first), s_decode + slot(d.last) + 1, uint8_t(index + 1));
    return true;
}

void reset_to_bus_devices()
{
    s_device_count = 0;
    std::fill(std::begin(s_decode), std::end(s_decode), uint8_t(0));
    for (const PsxIoDevice& d : k_bus_devices) register_device(d);
}

// Runs the reset at static initialisation. Other devices must register after this, because the
// reset empties the table.
const bool s_bus_devices_registered = (reset_to_bus_devices(), true);

const PsxIoDevice* device_at(uint32_t addr)
{
    if (!in_window(addr)) return nullptr;
    const uint8_t i = s_decode[slot(addr)];
    return i ? &s_devices[i - 1] : nullptr;
}

void sync_and_count()
{
    if (g_io_sync) g_io_sync();
    ++g_mmio_access_count;
    // The watch value is sign-extended before it is added: 1 adds one hit per access, 0 adds none.
    g_shadow_mmio_hits += uint64_t(int64_t(g_shadow_mmio_watch));
}

bool read_refused(uint32_t addr, int width)
{
    return g_psx_render_pass_active &&
           !g_render_pass_services.render_pass_mmio_read_allowed(addr, width);
}

template <uint32_t W>
uint32_t mmio_read(uint32_t addr)
{
    // A refused read returns 0 before the sync, so it advances no device, counts nothing and
    // leaves no trace.
    if (read_refused(addr, W)) return 0;
    sync_and_count();
    const PsxIoDevice* d = device_at(addr);
    const uint32_t v = d ? d->read(addr, W) : io_open_read();
    g_diag_services.debug_server_trace_mmio_read(addr, v, W);
    return v;
}

template <uint32_t W>
void mmio_write(uint32_t addr, uint32_t value)
{
    sync_and_count();
    // The trace is made before the device runs, so it precedes anything the write sets off.
    g_diag_services.debug_server_trace_mmio_write(addr, value, W);
    if (const PsxIoDevice* d = device_at(addr)) d->write(addr, value, W);
    else io_open_write();
}

}  // namespace

extern "C" {

uint64_t g_mmio_access_count;
uint64_t g_io_openbus_reads;
uint64_t g_io_openbus_writes;
int32_t g_shadow_mmio_watch;
uint64_t g_shadow_mmio_hits;
void (*g_io_sync)(void);

int psx_io_register(const PsxIoDevice* device) { return device && register_device(*device); }
void psx_io_reset_registrations(void) { reset_to_bus_devices(); }
// The pointer refers to a table slot, whose contents change when the range is registered again or
// the table is reset.
const PsxIoDevice* psx_io_device_at(uint32_t address) { return device_at(address); }

// Devices may call this too, as expansion 2 does for halfwords, so the counter covers more than
// undecoded addresses.
uint32_t io_open_read(void)
{
    ++g_io_openbus_reads;
    return 0;
}

void io_open_write(void) { ++g_io_openbus_writes; }

uint32_t mmio_read32(uint32_t addr) { return mmio_read<4>(addr); }
uint16_t mmio_read16(uint32_t addr) { return uint16_t(mmio_read<2>(addr)); }
uint8_t mmio_read8(uint32_t addr) { return uint8_t(mmio_read<1>(addr)); }
void mmio_write32(uint32_t addr, uint32_t value) { mmio_write<4>(addr, value); }
void mmio_write16(uint32_t addr, uint16_t value) { mmio_write<2>(addr, value); }
void mmio_write8(uint32_t addr, uint8_t value) { mmio_write<1>(addr, value); }

// Any width other than 2 or 4 is stored as a byte.
void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t width)
{
    if (width == 2) mmio_write16(addr, uint16_t(value));
    else if (width == 4) mmio_write32(addr, value);
    else mmio_write8(addr, uint8_t(value));
}

}  // extern "C"
