// Voice events (key on, key off, block ends, interrupts) for the debug event log.
#include "runtime/devices/spu/spu_state.h"

namespace spu {

void note_event(EventKind, uint8_t, uint32_t) {}

}  // namespace spu
