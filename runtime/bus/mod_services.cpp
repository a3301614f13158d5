#include "runtime/bus/mod_services.h"

#include "runtime/bus/hook_table.h"
#include "runtime/bus/mod_memory.h"

namespace {

void no_restore(const ModFunctionEntryContext*) {}
void empty_save(ModFunctionEntryContext* out)
{
    if (out) *out = ModFunctionEntryContext{};
}
void no_dispatch(uint32_t) {}
void nothing(void) {}
uint32_t no_bank(uint32_t, const uint32_t*, uint32_t) { return 0; }
int no_precision(uint32_t, float*, float*) { return 0; }
int no_guest_function(void*, uint32_t) { return 0; }
int32_t not_taken(CPUState*, uint32_t) { return 0; }
int32_t inactive(void) { return 0; }
void no_instruction(CPUState*, uint32_t, uint32_t) {}
uint32_t same_address(CPUState*, uint32_t, uint32_t, uint32_t addr) { return addr; }
const void* no_pixels(uint32_t, int*, int*) { return nullptr; }
int not_batchable(int, int, int) { return 0; }
void no_counter(const char*, uint32_t) {}

// Entries are positional and must follow the member order of PsxModServices. Several share a
// signature, such as not_taken and inactive, so the compiler accepts them swapped.
constexpr PsxModServices kDefaults = {
    no_restore, empty_save, no_dispatch, nothing, no_bank, no_precision,
    psx_mod_memory_alloc, psx_mod_gpu_dma_memory_alloc, no_guest_function, not_taken, inactive,
    inactive, no_instruction, same_address, not_taken, no_pixels, not_batchable, no_counter,
};

}  // namespace

extern "C" {

PsxModServices g_mod_services = kDefaults;
int32_t (*g_psx_func_override_hook)(CPUState*, uint32_t) = nullptr;
int32_t g_psx_mod_function_entry_hooks = 0;
int32_t g_psx_mod_guest_functions = 0;
int32_t g_psx_mod_instruction_hooks = 0;

int32_t g_psx_mod_function_replacements = 0;

void mod_services_install(const PsxModServices* services)
{
    hook_table_install(g_mod_services, services);
    // Compares function addresses, not behaviour: a service that returns 0 every time still sets
    // the flag to 1.
    g_psx_mod_function_replacements = g_mod_services.psx_mod_try_function_replacement != not_taken;
}

void mod_services_reset_defaults(void)
{
    g_mod_services = kDefaults;
    g_psx_mod_function_replacements = 0;
}

}  // extern "C"
