// The movie decoder's place in the machine: power-on and model choice, its
// ports in the I/O decode, its DMA and query entries on the media services,
// the clock event of the reference model, its state section, and the halt it
// reports for the host to act on.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/bus/halt.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/media_services.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/mdec/mdec_state.h"
#include "runtime/state/state_fields.h"

namespace mdec {
namespace {

// The ports decode 32-bit words; a narrow read sees a lane of the word and a
// narrow write replaces its lane of it (reading the word first, which pops an
// output word from the data port).
uint32_t io_read(uint32_t address, uint32_t width)
{
    const uint32_t word = mdec_read(address & io::MDEC_LANE_MASK);
    return width == 4 ? word : io_lane::read(word, address, width);
}

void io_write(uint32_t address, uint32_t value, uint32_t width)
{
    const uint32_t reg = address & io::MDEC_LANE_MASK;
    mdec_write(reg, width == 4 ? value : io_lane::merge(mdec_read(reg), value, address, width));
    // A command or its data may have set the reference model waiting for its budget.
    if (s.source_enabled) psx_devices_recompute_deadline();
}

// The reference model's work waits for its cycle budget to turn positive.
uint32_t source_cycles_to_event()
{
    const SourceState& m = s.source;
    if (m.error || (m.state != STEP_SETUP && m.state != STEP_WAIT)) return psxclock::NO_EVENT;
    return m.budget > 0 ? 0 : uint32_t(1 - m.budget);
}

// Any step beyond the budget's ceiling gives the same budget, so a long idle
// skip is no case outside the model.
void source_advance(uint32_t n) { mdec_source_advance(std::min(n, SOURCE_ADVANCE_MAX)); }

void install()
{
    static const PsxIoDevice io = {"movie decoder", io::MDEC_BASE, io::MDEC_LAST, io_read, io_write};
    psx_io_register(&io);

    PsxMediaServices media{};
    media.mdec_debug_dma_in_start = mdec_debug_dma_in_start;
    media.mdec_debug_dma_in_end = mdec_debug_dma_in_end;
    media.mdec_debug_dma_out_start = mdec_debug_dma_out_start;
    media.mdec_debug_dma_out_end = mdec_debug_dma_out_end;
    media.mdec_dma_read_ready = mdec_dma_read_ready;
    media.mdec_dma_read_word = mdec_dma_read_word;
    media.mdec_dma_read_words = mdec_dma_read_words;
    media.mdec_dma_write_ready = mdec_dma_write_ready;
    media.mdec_dma_write_word = mdec_dma_write_word;
    media.mdec_dma_write_words = mdec_dma_write_words;
    media.mdec_recently_active = mdec_recently_active;
    media.mdec_source_active = mdec_source_active;
    media.mdec_source_advance = mdec_source_advance;
    media.mdec_source_dma_read = mdec_source_dma_read;
    media_services_install(&media);

    static const PsxStateSection section = {SECTION_ID,          "movie decoder",        mdec_snapshot_bytes,
                                            mdec_snapshot_write, mdec_snapshot_validate, mdec_snapshot_read};
    psx_state_register_section(&section);
}

}  // namespace

uint64_t now_cycle() { return psx_cycle_count; }

void halt_with_message(const char* message)
{
    std::fputs(message, stderr);
    std::fflush(stderr);
    psx_halt_silent(HALT_EXIT_STATUS, message);
}

}  // namespace mdec

using namespace mdec;

extern "C" {

void mdec_init(void)
{
    power_on();
    install();
    // Only the reference model keeps time of its own.
    static const PsxClockDevice clock = {"movie decoder (reference model)", source_cycles_to_event, source_advance,
                                         nullptr};
    psx_clock_register(psxclock::SLOT_MDEC, nullptr);
    const char* model = std::getenv("PSX_MDEC_SOURCE_MODEL");
    if (model && *model) {
        const uint32_t cost = source_block_cost(model);
        if (!cost) halt_with_message("[mdec-source] unknown model\n");
        s.source_enabled = 1;
        source_power_on(cost);
        psx_clock_register(psxclock::SLOT_MDEC, &clock);
        return;
    }
    // The fast routines must equal the scalar definitions before any movie plays.
    if (!kernel_self_check()) psx_halt(1, "movie decoder self-check: the SIMD IDCT or colour rows differ");
}

}  // extern "C"
