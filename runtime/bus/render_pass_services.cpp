#include "runtime/bus/render_pass_services.h"

#include "runtime/bus/hook_table.h"
#include "runtime/bus/io_regs.h"

namespace {

using namespace render_pass;

int read_allowed(uint32_t, int) { return 1; }

void put_bytes(uint8_t* dst, uint32_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i) dst[i] = uint8_t(value >> (8 * i));
}

// A pass may feed the GPU and the interrupt controller and run GPU/OT DMA;
// every other device would observe the extra render, so those stores drop.
int store_filter(const RenderPassStoreTarget* t, uint32_t address, uint32_t value, uint32_t width)
{
    if (t->isolated) return -1;
    if (address >= 0xC0000000u) return DROP_OTHER;
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (phys < 0x800000u && t->ram && t->ram_size) {
        const uint32_t off = phys & (t->ram_size - 1) & ~(width - 1);
        put_bytes(t->ram + off, value, width);
        return -1;
    }
    if ((phys & 0x1FFFFC00u) == 0x1F800000u && t->scratchpad) {
        const uint32_t off = (phys - 0x1F800000u) & (t->scratchpad_size - 1) & ~(width - 1);
        put_bytes(t->scratchpad + off, value, width);
        return -1;
    }
    auto pass = [&] {
        if (t->io_write) t->io_write(phys, value, width);
        return -1;
    };
    if (phys == io::GPU_GP0) return width == 4 ? pass() : DROP_GPU;
    if (phys == io::GPU_GP1) {
        const uint32_t cmd = value >> 24;
        return (width == 4 && (cmd == 0x04 || cmd == 0x10)) ? pass() : DROP_GPU;
    }
    if (phys >= io::I_STAT && phys < io::I_MASK + 4) return pass();
    if (phys >= io::DMA_BASE && phys <= io::DMA_LAST) {
        const uint32_t ch = (phys - io::DMA_BASE) >> 4;
        return (ch == 2 || ch == 6 || ch == 7) ? pass() : DROP_DMA;
    }
    if (phys >= io::SPU_BASE && phys <= io::SPU_LAST) return DROP_SPU;
    if (phys >= io::CDROM_BASE && phys <= io::CDROM_LAST) return DROP_CDROM;
    if (phys >= io::TIMERS_BASE && phys <= io::TIMERS_LAST) return DROP_TIMERS;
    return DROP_OTHER;
}

int no_span(CPUState*, uint32_t, uint32_t) { return 0; }
int no_frame_generation(void) { return 0; }
void no_fg_source(const void*, const void*, const void*, const float*, const float*) {}

constexpr PsxRenderPassServices kDefaults = {read_allowed, store_filter, no_span, no_frame_generation, no_fg_source};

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

}  // extern "C"
