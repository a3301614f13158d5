#include "runtime/savestate/savestate_frontend.h"

#include "runtime/bus/hook_table.h"

namespace {

void no_notify(int32_t, int32_t, int32_t) {}
void no_refusal(int32_t, int32_t, const char*) {}
void nothing(void) {}
int32_t no_mount(int32_t, char* reason, size_t size)
{
    // poll_load reads the reason text after a refusal, so it must be terminated.
    if (reason && size) reason[0] = 0;
    return 0;
}
void no_mount_result(int32_t, int32_t) {}
void no_osd(const char*, int32_t) {}
int32_t no_label(int32_t, char* buffer, size_t size)
{
    if (buffer && size) buffer[0] = 0;
    return 0;
}
int32_t no_residency(uint8_t** buffer, size_t* length)
{
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    return 0;
}
int32_t residency_refused(const uint8_t*, size_t) { return 0; }
void no_freeze(int32_t) {}
int32_t none(void) { return 0; }

// Positional, in the header's field order; no_mount and no_label share a signature, so swapping
// them would still compile.
constexpr SavestateFrontendHooks kDefaults = {
    no_notify, no_refusal, nothing,   no_mount,          no_mount_result, nothing, no_osd,
    no_label,  no_residency, residency_refused, no_freeze, nothing,         none,
};

}  // namespace

extern "C" {

SavestateFrontendHooks g_savestate_frontend = kDefaults;

void savestate_frontend_install(const SavestateFrontendHooks* hooks) { hook_table_install(g_savestate_frontend, hooks); }
void savestate_frontend_reset_defaults(void) { g_savestate_frontend = kDefaults; }

}  // extern "C"
