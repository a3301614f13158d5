// Temporary stand-ins (see clock_standins.h): a 2 MiB RAM, I_STAT/I_MASK and
// empty diagnostics, enough for the clock and its devices to run.
#include "runtime/core/clock_standins.h"

#include <vector>

namespace {
// Spans 8 MiB although the initial mask reaches only the first 2 MiB, so a mask of up to 0x7FFFFF
// stays inside the buffer.
std::vector<uint8_t> s_ram(0x800000);
uint32_t s_stat;
uint32_t s_mask;
}  // namespace

extern "C" {

uint32_t g_psx_ram_mask = 0x1FFFFF;
// Points into s_ram, which must therefore be defined above it and never resized.
uint8_t* g_psx_ram = s_ram.data();
uint64_t g_vblank_raise_count;

void psx_irq_raise(uint32_t n, uint32_t) { s_stat |= 1u << (n & 31); }
uint32_t* psx_irq_refresh_cause_ip2(void) { return nullptr; }
uint32_t interrupts_get_stat(void) { return s_stat; }
uint32_t interrupts_get_mask(void) { return s_mask; }
void interrupts_set_mask(uint32_t mask) { s_mask = mask & 0x7FF; }
void interrupts_set_stat(uint32_t stat) { s_stat = stat; }

// Drops the segment bits, then mirrors: 0x80200004 becomes 0x200004, then offset 4. Bytes are
// joined lowest first and each offset is masked again, so a word at 0x1FFFFE takes its last two
// bytes from offsets 0 and 1.
static uint32_t ram_read(uint32_t address, int bytes)
{
    uint32_t off = address & 0x1FFFFFFF & g_psx_ram_mask;
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(g_psx_ram[(off + i) & g_psx_ram_mask]) << (8 * i);
    return v;
}
uint32_t psx_read_word(uint32_t address) { return ram_read(address, 4); }
uint32_t psx_read_half(uint32_t address) { return ram_read(address, 2); }
uint32_t psx_read_byte(uint32_t address) { return ram_read(address, 1); }

void event_ring_record(int32_t, int32_t) {}
void event_ring_record_aux(int32_t, uint32_t, uint32_t) {}
void device_trace_note(uint32_t, uint32_t) {}
int psx_mod_host_output_scope(void) { return 0; }

}  // extern "C"
