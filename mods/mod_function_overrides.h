#pragma once
// Native code taking over guest functions: the override table (guarded by the
// guest code it expects, with a cycle credit and a way back to the game's own
// function) and the smaller table of function replacements.
#include <cstdint>
#include <string>

struct CPUState;

extern "C" {

typedef int (*FuncOverrideHandler)(CPUState* cpu);
typedef int (*FuncOverrideInvoker)(CPUState* cpu, FuncOverrideHandler handler, void* context);
typedef int (*FuncReplacement)(CPUState* cpu, uint32_t address);

// Results of the add operations.
enum { FUNC_OVERRIDE_ADDED = 0, FUNC_OVERRIDE_FULL = 1, FUNC_OVERRIDE_INVALID = 2, FUNC_OVERRIDE_DUPLICATE = 3 };

int func_override_add(const char* name, uint32_t address, FuncOverrideHandler handler, int32_t credit);
int func_override_add_guarded(const char* name, uint32_t address, FuncOverrideHandler handler,
                              const uint32_t* guard_words, uint32_t guard_count, int32_t credit);
int func_override_add_package(const char* name, uint32_t address, FuncOverrideHandler handler,
                              const uint32_t* guard_words, uint32_t guard_count, int32_t credit);
int func_override_add_package_scoped(const char* name, uint32_t address, FuncOverrideHandler handler,
                                     const uint32_t* guard_words, uint32_t guard_count, int32_t credit,
                                     FuncOverrideInvoker invoker, void* context);
void func_override_install(void);
int func_override_reset_package_armed(void);
int func_override_active(void);
void func_override_call_original(CPUState* cpu);
int func_override_guest_call(CPUState* cpu, uint32_t address, uint32_t return_address);
int func_override_count(void);
int func_override_get(int index, char* name, uint32_t name_size, uint32_t* phys, uint64_t* calls);
int func_override_get_ex(int index, char* name, uint32_t name_size, uint32_t* phys, uint64_t* calls,
                         uint64_t* guard_misses, int32_t* guard_count, int32_t* credit);

int psx_mod_register_function_override(const char* name, uint32_t address, FuncOverrideHandler handler,
                                       const uint32_t* guard_words, uint32_t guard_count, int32_t credit);
int invoke_package_override(CPUState* cpu, FuncOverrideHandler handler, void* context);

int psx_mod_set_function_replacement(uint32_t address, FuncReplacement replacement);
int psx_mod_try_function_replacement(CPUState* cpu, uint32_t address);
void psx_mod_clear_function_replacements(void);
int psx_mod_function_replacement_depth(void);
void psx_mod_function_replacement_restore_depth(int depth);

}  // extern "C"

namespace LumivaneV4 {
// Plugin activation: removes what the last one armed, then arms the
// registrations of the plan's plugins. 0, or the first failing add's code
// with the override's name in `failed`.
int arm_plugin_function_overrides(bool own_features_plan, std::string* failed_name);
}  // namespace LumivaneV4
