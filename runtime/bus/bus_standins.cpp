// Stand-ins for machine-core pieces that other work brings (data shards, host
// frame count).
// They answer like an idle machine: open-bus reads, ignored writes, nothing
// armed. Remove this file when the real components land.
#include "runtime/bus/data_shard.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/bus/memory.h"
#include "runtime/native/module_registry.h"

extern "C" {

uint32_t g_ds_recording;
void ds_note_read(uint32_t, int) {}
void ds_note_write(uint32_t, int) {}
void ds_note_dma_write(void) {}

uint64_t s_frame_count;

}  // extern "C"
