/*
 * Declares the registry's records, its lookups and two ways to register: C++ functions taking
 * string ids and C functions taking char pointers. Both ways lead to the same maps, so an id used
 * through one is visible through the other. Registration reports a refusal by its return value,
 * while the invoke and query functions treat an unknown id as having nothing registered. Media
 * preparation reads the preparer map directly.
 */
#pragma once
// What native code can run for mods: plugins by id with their callbacks and
// hook tables, media preparers and built-in resolvers. Registration happens
// while the program and its native code initialise, on the main thread;
// nothing is unregistered. The plan decides which registered ids run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_resolution.h"
#include "runtime/bus/cpu_state.h"

namespace LumivaneV4 {

using ModPluginCallback = void (*)();
using ModPcmCallback = void (*)(int16_t* samples, uint32_t frames);
using ModEntryObserver = void (*)(CPUState* cpu, uint32_t address);
using ModEntryFilter = int (*)(CPUState* cpu, uint32_t address);
using ModInstructionCallback = void (*)(CPUState* cpu, uint32_t address);
using ModMemoryAddressCallback = uint32_t (*)(const CPUState* cpu, uint32_t address, uint32_t word,
                                              uint32_t effective);

// Serves both entry hooks and guest functions. Registration sets exactly one of observer and
// filter, and guest functions use the observer.
struct ModFunctionEntryHook {
    // As given by the caller for entry hooks, but physical for guest functions.
    uint32_t pc = 0;
    ModEntryObserver observer = nullptr;
    ModEntryFilter filter = nullptr;
};

// Registration sets exactly one of the two callbacks, and that tells the kind of hook.
struct ModInstructionHook {
    uint32_t pc = 0;  // physical, word-aligned
    // The instruction word the hook was registered for; with memory_address set, it is a load or
    // store.
    uint32_t word = 0;
    ModInstructionCallback instruction = nullptr;
    ModMemoryAddressCallback memory_address = nullptr;
};

// A default record means nothing is registered, and such a record can exist, so test its contents
// and not just its presence. A callback that is set stays until the registry is cleared.
struct RegisteredPlugin {
    ModPluginCallback savestate = nullptr;
    ModPluginCallback activation = nullptr;
    ModPluginCallback session_reset = nullptr;
    ModPluginCallback vblank = nullptr;
    ModPcmCallback pcm = nullptr;
    // At most one hook per physical address within this id; observers and filters share that
    // limit.
    std::vector<ModFunctionEntryHook> function_entry_hooks;
    // Addresses here are unique across the records of different ids.
    std::vector<ModFunctionEntryHook> guest_functions;
    std::vector<ModInstructionHook> instruction_hooks;
    // Makes mod_plugin_registered true, but does not put the id in mod_registered_plugin_ids.
    bool override_marker = false;
};

// A forward declaration is enough, since the function type below takes it only by reference; code
// that reads its fields needs the full definition.
struct ModPrepareContext;  // what resource preparation hands a preparer
using ModMediaPrepareFn =
    std::function<bool(const ModPrepareContext&, std::map<std::string, std::string>& outputs, std::string& error)>;
// A preparer fills outputs with paths keyed by resource id, or returns false with the reason in
// error.
struct MediaPreparer {
    ModMediaPrepareFn prepare;
    // May be empty. Preparation that asks for the alternate then fails; it does not fall back to
    // prepare.
    ModMediaPrepareFn prepare_alternate;
};

using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>& writes, std::vector<std::string>& errors)>;

// Ids that have only the override marker are not listed as undeclared. Manifests that could not be
// read appear in errors and are not counted.
struct ModPluginAudit {
    std::vector<std::string> undeclared;  // registered ids no manifest declares
    std::vector<std::string> declared;
    std::vector<std::string> errors;
    uint64_t manifests = 0;
};


// These return the live maps. Look ids up with find, because operator[] adds an empty entry for an
// unknown id.
std::map<std::string, RegisteredPlugin>& registered_plugins();
std::map<std::string, MediaPreparer>& media_preparers();
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();

// These five return false for an invalid id, a null callback or a slot already filled.
bool mod_register_activation_plugin(const std::string& id, ModPluginCallback callback);
bool mod_register_session_reset_plugin(const std::string& id, ModPluginCallback callback);
bool mod_register_vblank_plugin(const std::string& id, ModPluginCallback callback);
bool mod_register_pcm_plugin(const std::string& id, ModPcmCallback callback);
bool mod_register_savestate_plugin(const std::string& id, ModPluginCallback callback);
// The address must not be zero, and this id must not yet have an observer or filter there.
bool mod_register_function_entry_plugin(const std::string& id, uint32_t address, ModEntryObserver observer);
bool mod_register_function_filter_plugin(const std::string& id, uint32_t address, ModEntryFilter filter);
// Takes a word-aligned address whose physical form lies between 0x0F000000 and 0x0FFFFFFF and is
// not yet used by another guest function.
bool mod_register_guest_function_plugin(const std::string& id, uint32_t address, ModEntryObserver callback);
bool mod_register_instruction_plugin(const std::string& id, uint32_t address, uint32_t word,
                                     ModInstructionCallback callback);
// Refused unless word is a load or store and address is word-aligned and within the first 8 MiB of
// physical memory.
bool mod_register_memory_address_plugin(const std::string& id, uint32_t address, uint32_t word,
                                        ModMemoryAddressCallback callback);
bool mod_register_function_override_marker(const std::string& id);
// The id is matched against a package's prepare field, so several packages can share one preparer.
bool mod_register_media_preparer(const std::string& id, ModMediaPrepareFn prepare, ModMediaPrepareFn alternate);
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);

// Any callback, hook or the override marker.
bool mod_plugin_registered(const std::string& id);
// Ids with a callback or a hook, in id order (the override marker alone does not count).
std::vector<std::string> mod_registered_plugin_ids();

void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
void mod_invoke_savestate_plugin(const std::string& id);
// Null when the id is unknown or has no PCM callback.
ModPcmCallback mod_pcm_callback(const std::string& id);
std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string& id);
std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string& id);
std::vector<ModInstructionHook> mod_instruction_hooks(const std::string& id);
void mod_reset_plugin_sessions();

// Clears plugins and media preparers but not resolvers, so a test that registers resolvers must
// also call the next function.
void mod_clear_plugins_for_tests();
void mod_clear_builtin_resolvers_for_tests();

// Reads every "manifest.toml" below the folders and lists the registered ids
// that no manifest declares.
ModPluginAudit mod_audit_registered_plugins(const std::vector<std::filesystem::path>& folders);

}  // namespace LumivaneV4

extern "C" {
// Each C function returns 1 on success and 0 on refusal, and a null id is refused.
int psx_mod_register_activation_plugin(const char* id, LumivaneV4::ModPluginCallback callback);
int psx_mod_register_session_reset_plugin(const char* id, LumivaneV4::ModPluginCallback callback);
int psx_mod_register_vblank_plugin(const char* id, LumivaneV4::ModPluginCallback callback);
int psx_mod_register_pcm_plugin(const char* id, LumivaneV4::ModPcmCallback callback);
int psx_mod_register_savestate_plugin(const char* id, LumivaneV4::ModPluginCallback callback);
int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, LumivaneV4::ModEntryObserver observer);
int psx_mod_register_function_filter_plugin(const char* id, uint32_t address, LumivaneV4::ModEntryFilter filter);
int psx_mod_register_guest_function_plugin(const char* id, uint32_t address, LumivaneV4::ModEntryObserver callback);
int psx_mod_register_instruction_plugin(const char* id, uint32_t address, uint32_t word,
                                        LumivaneV4::ModInstructionCallback callback);
int psx_mod_register_memory_address_plugin(const char* id, uint32_t address, uint32_t word,
                                           LumivaneV4::ModMemoryAddressCallback callback);
}
