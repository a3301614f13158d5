#pragma once
// The session's configuration as the frame reads it. The session hands it over
// before the first frame; during play it changes only through the setters
// below, on the emulation thread.
#include <cstdint>

#include "config/session_config.h"

namespace present {

const LumivaneV4::SessionConfig& config();

// Takes the session's configuration, the projection scale included.
void configure(const LumivaneV4::SessionConfig& config);

// The renderer scale the backend settled on.
void set_scale(int32_t scale);

// The field-of-view scale, handed on to the geometry coprocessor: 1000/s of
// the projection's H for a scale s, so that a scale above 1 widens the view.
void set_fov_scale(double scale);

}  // namespace present
