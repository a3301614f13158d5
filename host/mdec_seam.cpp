#include "host/present_gpu.h"

extern "C" {

// No movie decoder exists yet, so it is never active.
uint32_t mdec_recently_active(uint32_t) { return 0; }

}  // extern "C"
