// Stand-ins for machine-core pieces that other work brings (the host frame
// count).
// They answer like an idle machine: open-bus reads, ignored writes, nothing
// armed. Remove this file when the real components land.
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/bus/memory.h"
#include "runtime/native/module_registry.h"

extern "C" {

uint64_t s_frame_count;

}  // extern "C"
