// Sanitizer builds only. Mesa's software drivers keep a few blocks reachable
// only from their own globals, and the EGL and Vulkan loaders unload the
// drivers before the leak check runs: LeakSanitizer would then report those
// blocks from an unknown module that no suppression can name. Opened once
// here with RTLD_NODELETE, the drivers stay mapped until the process ends and
// their blocks keep a module name (lsan.supp beside this file names them).
#include <dlfcn.h>

namespace {

const char* const kDrivers[] = {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib64/dri/swrast_dri.so",
                                 "/usr/lib/dri/swrast_dri.so", "libvulkan_lvp.so"};

[[gnu::constructor]] void keep_drivers_loaded()
{
    // A driver this machine does not have is simply not there.
    for (const char* lib : kDrivers) dlopen(lib, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}

}  // namespace
