/*
 * Decides which guest word stores into RAM are dropped, and names the source of GP0 words.
 * Installing marks the first 16 bytes of RAM for the filter and, if the environment switch is on,
 * has it see stores everywhere. The filter and the GP0 lookup both rely on
 * scph1001_relocated_store, which ties the last store's PC to a ROM routine. Nothing is dropped
 * until the game has started.
 */
#include "runtime/hle/bios_store_guards.h"

#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/state_services.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/module_registry.h"

namespace {

constexpr uint32_t LOW_GUARD_LAST = 15;
constexpr uint32_t EVCB_VALUE = 0x2000;

bool s_evcb_protect;

uint32_t ram_word(uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (offset & (psxmem::RAM_WINDOW - 4)), 4);
    return v;
}

bool known_bios_store_dropped(uint32_t offset, uint32_t value)
{
    const bool low = offset <= LOW_GUARD_LAST;
    // The bounds keep the neighbouring reads in range: offset - 4 cannot wrap below 0, and at
    // 0x7FFFF7 the byte at offset + 8 is 0x7FFFFF.
    const bool evcb = s_evcb_protect && value == EVCB_VALUE && offset >= 4 && offset <= 0x7FFFF7;
    if (!low && !evcb) return false;
    if (!fntrace_is_game_started()) return false;
    if (low && !psx_reference_timing_active()) {
        if (scph1001_relocated_store(0x00000F00, 0xBFC10A00)) return true;
        if (offset == 0) {
            switch (g_debug_last_store_pc) {
            case 0x80012434: case 0x800125AC: case 0xBFC04E90:
            case 0xBFC04EF0: case 0xBFC05164: case 0xBFC0D634:
                return true;
            default:
                break;
            }
            if (scph1001_relocated_store(0x80056EB4, 0xBFC3EEB4) || scph1001_relocated_store(0x800585E4, 0xBFC405E4) ||
                scph1001_relocated_store(0x80058788, 0xBFC40788) || scph1001_relocated_store(0x80059C50, 0xBFC41C50))
                return true;
        }
    }
    // RAM still holds the old block here: class before the status, spec and mode after it.
    // Dropping the write of 0x2000 over 0x4000 keeps a ready event from being lost.
    if (evcb && scph1001_relocated_store(0x00001CE4, 0xBFC117E4) && ram_word(offset - 4) == 0xF0000011 &&
        ram_word(offset) == 0x4000 && ram_word(offset + 8) == EVCB_VALUE) {
        switch (ram_word(offset + 4)) {
        case 4: case 0x100: case 0x200: case 0x2000: case 0x8000:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Only whole-word stores are ever dropped.
int store_filter(uint32_t, uint32_t offset, uint32_t value, uint32_t width)
{
    return !(width == 4 && known_bios_store_dropped(offset, value));
}

}  // namespace

extern "C" {

void psx_bios_store_guards_install(void)
{
    const char* v = std::getenv("PSX_VESSEN_CARD_EVCB_PROTECT");
    s_evcb_protect = v && v[0] == '1';
    ram_watch_install(ram_watch::FILTER, store_filter);
    ram_watch_mark(ram_watch::FILTER, 0, LOW_GUARD_LAST + 1);
    // The event-block guard looks at the value of every word store.
    ram_watch_all_set(ram_watch::ALL_FILTER, s_evcb_protect);
}

// The PC alone is not enough, because a game may load its own code at that address. The RAM word
// there must also equal the ROM word; 0xBFC10A00, for example, is read at image offset 0x10A00.
int scph1001_relocated_store(uint32_t pc, uint32_t rom)
{
    if (g_debug_last_store_pc != pc || psx_bios_image.crc32 != BIOS_SCPH1001_CRC32) return 0;
    const uint32_t phys = pc & psxmem::PHYS_MASK;
    if (phys > 0x7FFFFC) return 0;
    uint32_t code, original;
    std::memcpy(&code, memory_get_ram_ptr() + (phys & ~3u), 4);
    std::memcpy(&original, memory_get_bios_ptr() + (rom & 0x7FFFC), 4);
    return code == original;
}

uint32_t psx_bios_gp0_packet_source(void)
{
    // The BIOS GPU send routine passes the packet in a0; name the packet, not the port.
    if (debug_cpu_ptr && scph1001_relocated_store(0x80050B1Cu, 0xBFC38B1Cu))
        return psx_gpu_packet_key(debug_cpu_ptr->gpr[4] - 4);
    return io::GPU_GP0;
}

}  // extern "C"
