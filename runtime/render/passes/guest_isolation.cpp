// The device-read gate of a render pass: reads whose side effects the
// checkpoint cannot undo (serial port, CD-ROM, movie decoder, sound) end the
// pass instead of reaching the device.
#include "runtime/bus/io_regs.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/render/passes/render_pass_state.h"

namespace {

bool refused_block(uint32_t a)
{
    return (a >= io::SIO0_BASE && a <= io::SIO1_LAST) || (a >= io::CDROM_BASE && a <= io::CDROM_FOLD) ||
           (a >= io::MDEC_BASE && a <= io::MDEC_LAST) || (a >= io::SPU_BASE && a <= io::SPU_LAST);
}

}  // namespace

extern "C" int render_pass_mmio_read_allowed(uint32_t address, int width)
{
    if (!render_pass::g_session.nesting || !refused_block(address)) return 1;
    render_pass::device_read_refused(address, width);
    return 0;
}

namespace render_pass {

void install_bus_gates()
{
    PsxRenderPassServices services = g_render_pass_services;
    services.render_pass_mmio_read_allowed = render_pass_mmio_read_allowed;
    services.render_pass_store_to = render_pass_store_to;
    services.psx_mod_run_guest_span = psx_mod_run_guest_span;
    services.gl_renderer_frame_generation = gl_renderer_frame_generation;
    services.gl_renderer_fg_source = gl_renderer_fg_source;
    render_pass_services_install(&services);
}

}  // namespace render_pass
