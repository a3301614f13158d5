// The movie decoder's place in the machine: power-on and model choice, its
// ports on the I/O table, its DMA and query entries on the media services,
// the guest clock it reads, and the halt it reports to the run loop.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/io_devices.h"
#include "runtime/core/media_services.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/mdec/mdec_state.h"

namespace mdec {
namespace {

int s_halt_status = 0;
std::string s_halt_message;

void install()
{
    PsxIoDevices ports{};
    ports.mdec_read = mdec_read;
    ports.mdec_write = mdec_write;
    io_devices_install(&ports);
    PsxMediaServices media{};
    media.mdec_debug_dma_in_start = mdec_debug_dma_in_start;
    media.mdec_debug_dma_in_end = mdec_debug_dma_in_end;
    media.mdec_debug_dma_out_start = mdec_debug_dma_out_start;
    media.mdec_debug_dma_out_end = mdec_debug_dma_out_end;
    media.mdec_dma_read_ready = mdec_dma_read_ready;
    media.mdec_dma_read_word = mdec_dma_read_word;
    media.mdec_dma_write_ready = mdec_dma_write_ready;
    media.mdec_dma_write_word = mdec_dma_write_word;
    media.mdec_dma_write_words = mdec_dma_write_words;
    media.mdec_recently_active = mdec_recently_active;
    media.mdec_source_active = mdec_source_active;
    media.mdec_source_advance = mdec_source_advance;
    media.mdec_source_dma_read = mdec_source_dma_read;
    media_services_install(&media);
}

}  // namespace

uint64_t now_cycle() { return psx_cycle_count; }

void report_halt(const char* message)
{
    if (s_halt_status) return;  // the first reason stands
    s_halt_status = HALT_EXIT_STATUS;
    s_halt_message = message;
    std::fputs(message, stderr);
    std::fflush(stderr);
}

}  // namespace mdec

using namespace mdec;

extern "C" {

void mdec_init(void)
{
    s_halt_status = 0;
    s_halt_message.clear();
    power_on();
    install();
    const char* model = std::getenv("PSX_MDEC_SOURCE_MODEL");
    if (model && *model) {
        const uint32_t cost = source_block_cost(model);
        if (!cost) {
            report_halt("[mdec-source] unknown model\n");
            return;
        }
        s.source_enabled = 1;
        source_power_on(cost);
        return;
    }
    // The fast routines must equal the scalar definitions before any movie plays.
    if (!kernel_self_check()) report_halt("[mdec] decoder self-check failed\n");
}

int mdec_halt_status(void) { return s_halt_status; }
const char* mdec_halt_message(void) { return s_halt_message.c_str(); }

}  // extern "C"
