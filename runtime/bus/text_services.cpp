/*
 * Holds the one shared function-entry hook pointer, null until something sets it.
 */
#include "runtime/bus/text_services.h"

extern "C" {
TextDispatchHook g_text_dispatch_hook = nullptr;
}
