#pragma once
// Devices the machine starts that have no emulation yet: the sound processor.
// It claims its registers and answers like an idle device. A device that
// lands replaces its part of this file.
#include <cstdint>

extern "C" {
void spu_init(void);
void spu_shadow_set_enabled(int32_t on);
}
