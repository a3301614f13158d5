#pragma once
// The I/O window's decode table. Each device registers the physical range of
// its registers with one read and one write function that receive the access
// width (1, 2 or 4 bytes) and answer the way the hardware does for that width;
// what no device claims reads as open bus. The bus itself owns the memory
// control, RAM_SIZE and expansion-2 registers.
#include <cstdint>

extern "C" {

struct PsxIoDevice {
    const char* name;
    uint32_t first;  // physical address of the first register byte
    uint32_t last;   // and of the last, inclusive
    uint32_t (*read)(uint32_t address, uint32_t width);
    void (*write)(uint32_t address, uint32_t value, uint32_t width);
};

// 1 when registered; 0 when the range is outside the window, not word-aligned
// or overlaps another device (nothing changes then). Registering the same
// device again replaces its functions.
int psx_io_register(const PsxIoDevice* device);
// Forgets every device but the bus's own registers.
void psx_io_reset_registrations(void);
// The device that decodes a physical address, or null.
const PsxIoDevice* psx_io_device_at(uint32_t address);

// Brings the devices up to the current cycle before a register access; set by the clock.
extern void (*g_io_sync)(void);

// What an unclaimed or unanswered access gives: reads 0, writes ignored, both counted.
uint32_t io_open_read(void);
void io_open_write(void);

}  // extern "C"

// Narrow accesses to registers that the hardware decodes as 32-bit words see
// one lane of the word; these name the lane of an access.
namespace io_lane {
inline uint32_t shift(uint32_t address, uint32_t width) { return width == 2 ? (address & 2) * 8 : (address & 3) * 8; }
inline uint32_t mask(uint32_t width) { return width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu; }
// The lane of word that a read of width at address returns.
inline uint32_t read(uint32_t word, uint32_t address, uint32_t width)
{
    return (word >> shift(address, width)) & mask(width);
}
// The bits of a write, moved to its lane, and the lane itself.
inline uint32_t bits(uint32_t value, uint32_t address, uint32_t width)
{
    return (value & mask(width)) << shift(address, width);
}
inline uint32_t lane(uint32_t address, uint32_t width) { return mask(width) << shift(address, width); }
// word with the lane of a write of width at address replaced by value.
inline uint32_t merge(uint32_t word, uint32_t value, uint32_t address, uint32_t width)
{
    return (word & ~lane(address, width)) | bits(value, address, width);
}
}  // namespace io_lane
