#pragma once
// Guest memory: main RAM, scratchpad, BIOS ROM, the memory-control registers
// and the exported bus accessors every guest access goes through.
#include <cstddef>
#include <cstdint>

namespace psxmem {
constexpr uint32_t RAM_WINDOW = 0x800000;     // RAM buffer, always 8 MiB
constexpr uint32_t RAM_2MB = 0x200000;
constexpr uint32_t RAM_8MB = 0x800000;
constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;    // KUSEG, KSEG0 and KSEG1 alias
constexpr uint32_t KSEG2_BASE = 0xC0000000;
constexpr uint32_t CACHE_CTRL_ADDR = 0xFFFE0130;
constexpr uint32_t EXP1_BASE = 0x1F000000;
constexpr uint32_t EXP1_MASK = 0x1F800000;
constexpr uint32_t SCRATCH_BASE = 0x1F800000;
constexpr uint32_t SCRATCH_SIZE = 1024;
constexpr uint32_t IO_BASE = 0x1F801000;
constexpr uint32_t IO_END = 0x1F804000;       // exclusive
constexpr uint32_t BIOS_BASE = 0x1FC00000;
constexpr uint32_t BIOS_SIZE = 0x80000;
constexpr uint32_t MEM_CTRL_WORDS = 16;
constexpr uint32_t CONTROL_SNAPSHOT_BYTES = 72;
constexpr uint32_t TTY_RING = 65536;
constexpr uint32_t TTY_LINE_MAX = 256;
constexpr uint32_t LOW_RAM_BYTES = 16;
// Cache-control bits that route isolated stores to the scratchpad.
constexpr uint32_t CACHE_CTRL_SCRATCH_MASK = 0x81;
constexpr uint32_t CACHE_CTRL_SCRATCH_ONLY = 0x80;

// The memory-control registers: stored and read back, with no other effect
// (the cache-control word steers isolated stores). One field list gives their
// 72-byte state-image block.
struct ControlRegs {
    uint32_t mem_ctrl[MEM_CTRL_WORDS];  // 0x1F801000-0x1F80103F
    uint32_t ram_size;                  // RAM_SIZE at 0x1F801060
    uint32_t cache_ctrl;                // cache control at 0xFFFE0130
};

template <typename V>
constexpr void control_fields(V& v, ControlRegs& c)
{
    for (uint32_t& w : c.mem_ctrl) v.u32(w);
    v.u32(c.ram_size), v.u32(c.cache_ctrl);
}
}  // namespace psxmem

extern "C" {

extern uint32_t g_psx_ram_size;
extern uint32_t g_psx_ram_mask;
extern uint8_t* g_psx_ram;
// The loaded ROM image, for the instruction fetch.
extern const uint8_t* g_psx_bios_rom;
extern uint64_t g_guest_store_count;
extern uint32_t g_psx_track_last_store;
extern uint32_t g_guest_last_store_addr;
extern uint32_t g_guest_last_store_val;
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern uint32_t g_debug_last_store_pc;
extern int32_t g_dma_exec_depth;
extern int32_t g_host_store_depth;

// Powers the memory on with a BIOS image (copied): an image longer than
// BIOS_SIZE loads its first BIOS_SIZE bytes, as the ROM socket would; a
// shorter one is refused (0) with the size message naming `name`. RAM,
// scratchpad and the control registers clear.
int memory_init(const uint8_t* bios, size_t size, const char* name = nullptr);

uint32_t psx_read_word(uint32_t address);
uint32_t psx_read_half(uint32_t address);
uint32_t psx_read_byte(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);
void psx_write_half(uint32_t address, uint32_t value);
void psx_write_byte(uint32_t address, uint32_t value);

uint32_t psx_read_word_raw(uint32_t address);
uint32_t psx_read_half_raw(uint32_t address);
uint32_t psx_read_byte_raw(uint32_t address);
void psx_write_word_raw(uint32_t address, uint32_t value);
void psx_write_half_raw(uint32_t address, uint32_t value);
void psx_write_byte_raw(uint32_t address, uint32_t value);

uint32_t psx_guest_read_word(uint32_t address);
uint32_t psx_guest_read_half(uint32_t address);
uint32_t psx_guest_read_byte(uint32_t address);

void psx_host_write_word(uint32_t address, uint32_t value);
void psx_host_write_half(uint32_t address, uint32_t value);
void psx_host_write_byte(uint32_t address, uint32_t value);

int psx_peek_word(uint32_t address, uint32_t* out);
uint32_t psx_peek_word_untraced(uint32_t address);
int memory_peek_instruction_word(uint32_t address, uint32_t* out);

uint8_t* memory_get_ram_ptr(void);
uint8_t* memory_get_scratchpad_ptr(void);
uint32_t memory_get_ram_bytes(void);
int psx_ram_8mb_active(void);
int psx_mod_set_main_ram_8mb(int flag);
void psx_ram_reset_size_request(void);
void psx_ram_apply_size_request(void);
uint32_t memory_get_bios_checksum(void);
void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr(void);
void memory_note_game_entry(void);
int memory_set_low_ram_view_old(int flag);
const uint8_t* memory_low_ram_view(void);
int memory_low_ram_at_entry(uint8_t out[16]);
void memory_clear_low_boot_scratch(void);
// Copies stored bytes that land in RAM bytes 0..15 into the low-RAM shadow.
void memory_low_ram_shadow_note(uint32_t offset, const uint8_t* bytes, uint32_t length);

void psx_guest_tty_putchar(int c);
uint32_t psx_guest_tty_snapshot(uint8_t* buf, uint32_t cap, uint64_t* total);
void psx_guest_tty_reset(void);

// Memory-control and RAM_SIZE registers, decoded by the I/O window and saved
// in state images.
psxmem::ControlRegs* memory_control_state(void);
uint32_t* memory_control_regs(void);
uint32_t* memory_ram_size_reg(void);
// The instruction cache sees stores made while the cache is isolated.
typedef void (*PsxIsolatedStoreFn)(uint32_t cache_ctrl, uint32_t address, uint32_t value);
void memory_set_isolated_store_hook(PsxIsolatedStoreFn fn);
// Told of RAM the bus rewrites in bulk (the boot scratch clear).
typedef void (*PsxBulkWriteFn)(uint32_t offset, uint32_t length);
void memory_set_bulk_write_hook(PsxBulkWriteFn fn);
// The cache-isolated store: the instruction-cache model sees it, and with the
// scratchpad-only cache setting its bytes land in the scratchpad.
void memory_isolated_store(uint32_t address, uint32_t value, uint32_t width);
// The loaded ROM image (524288 bytes).
const uint8_t* memory_get_bios_ptr(void);

}  // extern "C"
