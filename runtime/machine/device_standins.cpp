#include "runtime/machine/device_standins.h"

extern "C" {

void spu_shadow_set_enabled(int32_t) {}

}  // extern "C"
