/*
 * Decides what happens to each guest store made during a render pass and holds the service table
 * through which the core reaches that subsystem. render_pass_store_to tries RAM, then the
 * scratchpad, then the I/O range, where render_pass_mmio_class picks between passing a register
 * write on and naming a drop reason. A result of -1 means the store was handled, and values from 0
 * up are DropReason codes.
 */
#include "runtime/bus/render_pass_services.h"

#include "runtime/bus/hook_table.h"
#include "runtime/bus/io_regs.h"

namespace {

using namespace render_pass;

int read_allowed(uint32_t, int) { return 1; }

constexpr uint32_t KSEG2 = 0xC0000000u;
constexpr uint32_t PHYS_MASK = 0x1FFFFFFFu;
constexpr uint32_t RAM_WINDOW = 0x800000u;
constexpr uint32_t SCRATCH_BASE = 0x1F800000u;
constexpr uint32_t IO_FIRST = 0x1F801000u;
constexpr uint32_t IO_LAST = 0x1F803FFFu;
constexpr uint32_t DMA_CH2_FIRST = 0x1F8010A0u, DMA_CH2_LAST = 0x1F8010AFu;
constexpr uint32_t DMA_CH6_FIRST = 0x1F8010E0u, DMA_CH6_LAST = 0x1F8010EFu;
constexpr uint32_t DMA_CONTROL_FIRST = 0x1F8010F0u, DMA_CONTROL_LAST = 0x1F8010F7u;
constexpr uint32_t GP1_DMA_DIRECTION = 0x04, GP1_GPU_INFO = 0x10;

bool in(uint32_t a, uint32_t first, uint32_t last) { return a >= first && a <= last; }

int no_span(CPUState*, uint32_t, uint32_t) { return 0; }
int no_frame_generation(void) { return 0; }
void no_fg_source(const void*, const void*, const void*, const float*, const float*) {}

constexpr PsxRenderPassServices kDefaults = {read_allowed, render_pass_store_to, no_span, no_frame_generation, no_fg_source};

}  // namespace

extern "C" {

int g_psx_render_pass_active = 0;
int (*g_psx_projection_command)(CPUState*, uint32_t) = nullptr;
PsxRenderPassServices g_render_pass_services = kDefaults;

void render_pass_services_install(const PsxRenderPassServices* services)
{
    hook_table_install(g_render_pass_services, services);
}

void render_pass_services_reset_defaults(void)
{
    g_render_pass_services = kDefaults;
}

int render_pass_mmio_class(uint32_t address, uint32_t value, uint32_t width)
{
    // Drawing needs the GPU ports, the interrupt controller and the GPU and
    // ordering-table DMA; every other device would notice the extra render.
    if (address == io::GPU_GP1) {
        // The command is the top byte of the word: 0x04000002 gives 0x04 and passes at width 4,
        // while 0x03000000 gives DROP_GPU.
        const uint32_t command = value >> 24;
        return (width == 4 && (command == GP1_DMA_DIRECTION || command == GP1_GPU_INFO)) ? -1 : DROP_GPU;
    }
    if (address == io::GPU_GP0) return width == 4 ? -1 : DROP_GPU;
    // These ranges must be tested before the whole DMA block below, which would otherwise drop
    // channels 2 and 6 and the control registers. The + 3 takes in all four bytes of I_MASK.
    if (in(address, io::I_STAT, io::I_MASK + 3) || in(address, DMA_CONTROL_FIRST, DMA_CONTROL_LAST) ||
        in(address, DMA_CH2_FIRST, DMA_CH2_LAST) || in(address, DMA_CH6_FIRST, DMA_CH6_LAST))
        return -1;
    if (in(address, io::DMA_BASE, io::DMA_LAST)) return DROP_DMA;
    if (in(address, io::SPU_BASE, io::SPU_LAST)) return DROP_SPU;
    if (in(address, io::CDROM_BASE, io::CDROM_FOLD)) return DROP_CDROM;
    if (in(address, io::TIMERS_BASE, io::TIMERS_LAST)) return DROP_TIMERS;
    return DROP_OTHER;
}

int render_pass_store_to(const RenderPassStoreTarget* t, uint32_t address, uint32_t value, uint32_t width)
{
    // Must come before the masking, which would turn 0xC0000100 into RAM address 0x100.
    if (address >= KSEG2) return DROP_OTHER;
    // With the cache isolated the store is absorbed: it counts as handled but nothing is written.
    if (t->isolated) return -1;
    uint32_t phys = address & PHYS_MASK;
    // Folds RAM mirrors, which needs a power-of-two size: with 2 MiB, 0x00300010 becomes
    // 0x00100010.
    if (phys < RAM_WINDOW && t->ram_size) phys &= t->ram_size - 1;
    if (phys < t->ram_size && t->ram) {
        // Bytes go out little-endian, so 0x11223344 at width 2 stores 0x44 and then 0x33. Bytes
        // past the end of RAM are left out, not wrapped.
        for (uint32_t i = 0; i < width && phys + i < t->ram_size; ++i) t->ram[phys + i] = uint8_t(value >> (8 * i));
        return -1;
    }
    // Guarantees that the subtraction of SCRATCH_BASE below cannot underflow.
    if (phys < SCRATCH_BASE) return DROP_OTHER;
    if (phys < SCRATCH_BASE + t->scratchpad_size) {
        const uint32_t off = phys - SCRATCH_BASE;
        for (uint32_t i = 0; i < width && off + i < t->scratchpad_size; ++i)
            t->scratchpad[off + i] = uint8_t(value >> (8 * i));
        return -1;
    }
    if (!in(phys, IO_FIRST, IO_LAST)) return DROP_OTHER;
    const int cls = render_pass_mmio_class(phys, value, width);
    // The device gets the physical address. Without an io_write the store still reports -1.
    if (cls < 0 && t->io_write) t->io_write(phys, value, width);
    return cls;
}

}  // extern "C"
