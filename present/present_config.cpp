/*
 * Keeps the one session configuration, which starts as the defaults on first use, and forwards
 * each view-scale change to the geometry coprocessor.
 */
#include "present/present_config.h"

#include "config/session_settings.h"
#include "runtime/gte/gte_projection.h"

namespace present {

namespace {

LumivaneV4::SessionConfig& current()
{
    static LumivaneV4::SessionConfig c = LumivaneV4::session_config_defaults();
    return c;
}

}  // namespace

const LumivaneV4::SessionConfig& config()
{
    return current();
}

void configure(const LumivaneV4::SessionConfig& config)
{
    current() = config;
    set_fov_scale(config.fov_scale);
}

void set_scale(int32_t scale)
{
    current().scale = scale;
}

void set_fov_scale(double scale)
{
    current().fov_scale = scale;
    if (scale > 0 && scale != 1.0) {
        // Rounds to thousandths, so 1.25 passes 1000 and 1250; the minimum of 1 stops tiny scales
        // becoming 0.
        const int32_t milli = int32_t(scale * 1000.0 + 0.5);
        gte_set_fov_scale(1000, milli < 1 ? 1 : milli);
    } else {
        gte_set_fov_scale(1, 1);
    }
}

}  // namespace present
