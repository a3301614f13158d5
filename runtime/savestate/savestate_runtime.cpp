/*
 * Fills one table of function pointers with the poll, capture and rollback entry points and hands
 * it to state_services_install, so that holders of the table reach them through pointers and need
 * not name them.
 */
#include "runtime/savestate/savestate_runtime.h"

#include "runtime/bus/state_services.h"
#include "runtime/savestate/netplay_rollback.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/state_image.h"

extern "C" void savestate_runtime_install(void)
{
    // The braces zero the table, so an entry not set below stays null.
    PsxStateServices services{};
    services.boot_state_trigger_capture = boot_state_trigger_capture;
    services.psx_netplay_rb_recover_null_pc = psx_netplay_rb_recover_null_pc;
    services.psx_netplay_rb_sticky_bb_pc = psx_netplay_rb_sticky_bb_pc;
    services.psx_rewind_poll = psx_rewind_poll;
    services.psx_selfcheck_enabled = psx_selfcheck_enabled;
    services.psx_selfcheck_poll = psx_selfcheck_poll;
    services.savestate_poll = savestate_poll;
    state_services_install(&services);
}
