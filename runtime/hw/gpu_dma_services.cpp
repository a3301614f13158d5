/*
 * Holds the table of GPU hooks the DMA code calls through, which starts with harmless defaults,
 * can be installed over and can be reset.
 */
#include "runtime/hw/gpu_dma_services.h"

#include "runtime/bus/hook_table.h"

namespace {

uint32_t always_room(void) { return 1; }
uint32_t no_event(void) { return 0xFFFFFFFFu; }
void no_op(void) {}
void ignore_u32(uint32_t) {}
void ignore_pair(uint32_t, uint32_t) {}

uint32_t nothing_read(void) { return 0; }
int32_t ready(void) { return 1; }
uint32_t any_words(void) { return 0xFFFFFFFFu; }

// Filled by position in the member order of PsxGpuDmaServices; several neighbours share a
// signature, so a swapped pair would still compile.
constexpr PsxGpuDmaServices kDefaults = {nothing_read, ignore_u32, ignore_u32,  always_room, no_event,   ignore_pair,
                                         no_op,        no_op,      ignore_u32,  ignore_u32,  ignore_pair, ignore_pair,
                                         ready,        any_words};

}  // namespace

extern "C" {

PsxGpuDmaServices g_gpu_dma_services = kDefaults;

void gpu_dma_services_install(const PsxGpuDmaServices* services)
{
    hook_table_install(g_gpu_dma_services, services);
}
void gpu_dma_services_reset_defaults(void) { g_gpu_dma_services = kDefaults; }

}  // extern "C"
