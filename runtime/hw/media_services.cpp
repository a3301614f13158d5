/*
 * Defines the global table through which the machine core calls the sound processor and movie
 * decoder. It starts out as a set of do-nothing functions, so a call is valid before
 * media_services_install supplies other ones.
 */
#include "runtime/hw/media_services.h"

#include "runtime/bus/hook_table.h"

namespace {

void no_trace(uint32_t, uint32_t, uint32_t) {}
void no_debug(uint32_t, uint32_t) {}
int no(void) { return 0; }
uint32_t zero(void) { return 0; }
void drop(uint32_t) {}
uint32_t none_taken(const uint32_t*, uint32_t) { return 0; }
uint32_t none_given(uint32_t*, uint32_t) { return 0; }
int not_recent(uint32_t) { return 0; }
// Clears the index as well, so a caller that reads it gets zero.
uint32_t no_source_word(uint32_t* index)
{
    if (index) *index = 0;
    return 0;
}

// Filled by position, so the order must follow the fields of PsxMediaServices.
constexpr PsxMediaServices kDefaults = {
    no_trace, no_debug, no_debug, no_debug, no_debug, no, zero, none_given, no, drop, none_taken,
    not_recent, no, drop, no_source_word, zero, zero, drop,
};

}  // namespace

extern "C" {

PsxMediaServices g_media_services = kDefaults;

void media_services_install(const PsxMediaServices* services) { hook_table_install(g_media_services, services); }
void media_services_reset_defaults(void) { g_media_services = kDefaults; }

}  // extern "C"
