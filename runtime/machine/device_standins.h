#pragma once
// What the machine starts that has no emulation yet: the sound processor's
// shadow-mix switch. A part that lands replaces its piece of this file.
#include <cstdint>

extern "C" {
void spu_shadow_set_enabled(int32_t on);
}
