/*
 * Native code registers callbacks, hooks, media preparers and built-in resolvers here under a mod
 * id, and the rest of the program looks them up by that id. Three function-local maps hold the
 * shared state, and no lock guards them. The C++ registration functions check the id and
 * arguments, then refuse a clash instead of overwriting; the C functions at the end forward to
 * them. Lookups go through a helper that does not create records, so asking about an unknown id
 * leaves the maps unchanged. The audit compares the registered ids with those declared in
 * manifests on disc.
 */
#include "mods/mod_plugin_registry.h"

#include <set>
#include <system_error>

#include "mods/mod_package_manager.h"
#include "mods/mod_values.h"
#include "runtime/bus/mips_isa.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Guest functions of mods live in their own physical window.
constexpr uint32_t kGuestFunctionFirst = 0x0F000000;
// Inclusive bound: a guest function may start at the last aligned word below it.
constexpr uint32_t kGuestFunctionLast = 0x0FFFFFFF;
// Instruction hooks cover main RAM up to 8 MiB.
constexpr uint32_t kInstructionHookLimit = 0x800000;
// Clears the three segment bits and the two alignment bits, so 0x80012340 and 0xA0012340 both
// become 0x00012340.
constexpr uint32_t kInstructionPhysicalMask = 0x1FFFFFFC;
// Addresses above this lie outside the MIPS segments that map directly to physical memory, so
// masking them would give a misleading physical address.
constexpr uint32_t kLastDirectSegmentAddress = 0xBFFFFFFF;

// Creates an empty record for a valid id seen for the first time, so null means only that the id
// is invalid. The pointer survives later registrations because std::map does not move its nodes.
RegisteredPlugin* record_for(const std::string& id)
{
    if (!valid_mod_id(id)) return nullptr;
    return &registered_plugins()[id];
}

// The member pointer selects which callback of the record to fill, so one body serves the five
// single-callback kinds. The first registration wins: a second one for the same id and slot
// returns false, even with the same function.
template <typename Callback>
bool fill_slot(const std::string& id, Callback RegisteredPlugin::*slot, Callback callback)
{
    if (!valid_mod_id(id) || !callback) return false;
    RegisteredPlugin& r = registered_plugins()[id];
    // Refuse instead of replacing, so a callback already in use cannot change behind its user.
    if (r.*slot) return false;
    r.*slot = callback;
    return true;
}

// Shared by observers and filters, which sit in one table per id. An id therefore gets one hook
// per physical address: once it has an observer there, a filter at that address is refused. Other
// ids may still hook the same address.
bool entry_hook(const std::string& id, uint32_t address, ModEntryObserver observer, ModEntryFilter filter)
{
    if (!valid_mod_id(id) || (!observer && !filter) || address == 0) return false;
    RegisteredPlugin& r = registered_plugins()[id];
    for (const ModFunctionEntryHook& h : r.function_entry_hooks)
        if (mips::physical(h.pc) == mips::physical(address)) return false;
    // The address is stored as the caller gave it, not in physical form, so code comparing pc
    // values must convert both sides as the check above does.
    r.function_entry_hooks.push_back({address, observer, filter});
    return true;
}

// Tests alignment on the raw address because the mask would silently drop the low bits. For
// example, 0x80012340 passes; 0x80012342 fails on alignment; 0x80800000 masks to 0x00800000, which
// equals the limit, and fails.
bool instruction_address_ok(uint32_t address)
{
    return address <= kLastDirectSegmentAddress && (address & 3) == 0 &&
           (address & kInstructionPhysicalMask) < kInstructionHookLimit;
}

// An address hook changes the effective address of a memory access, so it makes sense only on
// these opcodes. The coprocessor 2 transfers count because they also access memory.
bool load_or_store(uint32_t word)
{
    switch (mips::op(word)) {
    case mips::LB: case mips::LH: case mips::LWL: case mips::LW: case mips::LBU: case mips::LHU: case mips::LWR:
    case mips::SB: case mips::SH: case mips::SWL: case mips::SW: case mips::SWR: case mips::LWC2: case mips::SWC2:
        return true;
    default:
        return false;
    }
}

// The override marker is left out on purpose: it carries nothing to run. A new callback kind must
// be added here, or ids that have only that kind will look unregistered.
bool has_callback(const RegisteredPlugin& r)
{
    return r.savestate || r.activation || r.session_reset || r.vblank || r.pcm || !r.function_entry_hooks.empty() ||
           !r.guest_functions.empty() || !r.instruction_hooks.empty();
}

// Uses a lookup instead of operator[], which would insert an empty record for each unknown id.
const RegisteredPlugin* find(const std::string& id)
{
    const auto& plugins = registered_plugins();
    const auto r = plugins.find(id);
    return r == plugins.end() ? nullptr : &r->second;
}

}  // namespace

// The map is built on first use, so static initialisers in other source files can register before
// this file's own statics would have been set up.
std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> plugins;
    return plugins;
}

// Keyed by the name that a package gives in its prepare field, which is what media preparation
// looks up.
std::map<std::string, MediaPreparer>& media_preparers()
{
    static std::map<std::string, MediaPreparer> preparers;
    return preparers;
}

// Kept apart from the plugin records, so clearing plugins does not remove resolvers.
std::map<std::string, ModBuiltinResolver>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> resolvers;
    return resolvers;
}

bool mod_register_activation_plugin(const std::string& id, ModPluginCallback callback)
{
    return fill_slot(id, &RegisteredPlugin::activation, callback);
}

bool mod_register_session_reset_plugin(const std::string& id, ModPluginCallback callback)
{
    return fill_slot(id, &RegisteredPlugin::session_reset, callback);
}

bool mod_register_vblank_plugin(const std::string& id, ModPluginCallback callback)
{
    return fill_slot(id, &RegisteredPlugin::vblank, callback);
}

bool mod_register_pcm_plugin(const std::string& id, ModPcmCallback callback)
{
    return fill_slot(id, &RegisteredPlugin::pcm, callback);
}

bool mod_register_savestate_plugin(const std::string& id, ModPluginCallback callback)
{
    return fill_slot(id, &RegisteredPlugin::savestate, callback);
}

// Leaves the filter null; users of the table tell the two kinds of hook apart by which pointer is
// set.
bool mod_register_function_entry_plugin(const std::string& id, uint32_t address, ModEntryObserver observer)
{
    return observer && entry_hook(id, address, observer, nullptr);
}

bool mod_register_function_filter_plugin(const std::string& id, uint32_t address, ModEntryFilter filter)
{
    return filter && entry_hook(id, address, nullptr, filter);
}

// Unlike entry hooks, a guest function address belongs to one id across the whole registry, since
// the address identifies the function itself. It must be word-aligned and fall inside the guest
// window once made physical.
bool mod_register_guest_function_plugin(const std::string& id, uint32_t address, ModEntryObserver callback)
{
    if (!valid_mod_id(id) || !callback || address > kLastDirectSegmentAddress || (address & 3)) return false;
    const uint32_t physical = mips::physical(address);
    if (physical < kGuestFunctionFirst || physical > kGuestFunctionLast) return false;
    // The scan runs before the record is created, so a refused address leaves no empty record
    // behind.
    for (const auto& [other, r] : registered_plugins())
        for (const ModFunctionEntryHook& h : r.guest_functions)
            if (h.pc == physical) return false;
    registered_plugins()[id].guest_functions.push_back({physical, callback, nullptr});
    return true;
}

// The word is stored with the hook but not checked against memory here. One id may hold a single
// instruction hook per physical address, whichever segment the address was given in.
bool mod_register_instruction_plugin(const std::string& id, uint32_t address, uint32_t word,
                                     ModInstructionCallback callback)
{
    if (!valid_mod_id(id) || !callback || !instruction_address_ok(address)) return false;
    const uint32_t pc = address & kInstructionPhysicalMask;
    RegisteredPlugin& r = registered_plugins()[id];
    // The hook's kind is not looked at, so an address hook this id already has at the same pc also
    // blocks the registration.
    for (const ModInstructionHook& h : r.instruction_hooks)
        if (h.pc == pc) return false;
    r.instruction_hooks.push_back({pc, word, callback, nullptr});
    return true;
}

// Needs a word that encodes a load or store; other opcodes are refused before a record is created.
bool mod_register_memory_address_plugin(const std::string& id, uint32_t address, uint32_t word,
                                        ModMemoryAddressCallback callback)
{
    if (!valid_mod_id(id) || !callback || !load_or_store(word) || !instruction_address_ok(address)) return false;
    const uint32_t pc = address & kInstructionPhysicalMask;
    RegisteredPlugin& r = registered_plugins()[id];
    // Only another address hook with the same pc and word clashes. One id can thus cover different
    // instruction words that may occupy the same location.
    for (const ModInstructionHook& h : r.instruction_hooks)
        if (h.memory_address && h.pc == pc && h.word == word) return false;
    r.instruction_hooks.push_back({pc, word, nullptr, callback});
    return true;
}

// The marker makes an id count as registered without giving it a callback. A repeated call returns
// false, like a repeated callback.
bool mod_register_function_override_marker(const std::string& id)
{
    RegisteredPlugin* r = record_for(id);
    if (!r || r->override_marker) return false;
    r->override_marker = true;
    return true;
}

// The alternate may be empty, but the main function may not. emplace keeps an existing entry, so
// the first preparer under an id stays.
bool mod_register_media_preparer(const std::string& id, ModMediaPrepareFn prepare, ModMediaPrepareFn alternate)
{
    if (!valid_mod_id(id) || !prepare) return false;
    return media_preparers().emplace(id, MediaPreparer{std::move(prepare), std::move(alternate)}).second;
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver)
{
    if (!valid_mod_id(id) || !resolver) return false;
    return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

// A record can exist without content, so finding one is not enough and its fields are checked too.
bool mod_plugin_registered(const std::string& id)
{
    const RegisteredPlugin* r = find(id);
    return r && (has_callback(*r) || r->override_marker);
}

std::vector<std::string> mod_registered_plugin_ids()
{
    std::vector<std::string> ids;
    for (const auto& [id, r] : registered_plugins())
        if (has_callback(r)) ids.push_back(id);
    return ids;
}

// An unknown id or an unset callback is silently skipped, so callers need not check first.
void mod_invoke_activation_plugin(const std::string& id)
{
    if (const RegisteredPlugin* r = find(id); r && r->activation) r->activation();
}

void mod_invoke_vblank_plugin(const std::string& id)
{
    if (const RegisteredPlugin* r = find(id); r && r->vblank) r->vblank();
}

void mod_invoke_savestate_plugin(const std::string& id)
{
    if (const RegisteredPlugin* r = find(id); r && r->savestate) r->savestate();
}

ModPcmCallback mod_pcm_callback(const std::string& id)
{
    const RegisteredPlugin* r = find(id);
    return r ? r->pcm : nullptr;
}

// Returns a copy, so later registrations do not disturb a caller that is walking the list.
std::vector<ModFunctionEntryHook> mod_function_entry_hooks(const std::string& id)
{
    const RegisteredPlugin* r = find(id);
    return r ? r->function_entry_hooks : std::vector<ModFunctionEntryHook>{};
}

std::vector<ModFunctionEntryHook> mod_guest_functions(const std::string& id)
{
    const RegisteredPlugin* r = find(id);
    return r ? r->guest_functions : std::vector<ModFunctionEntryHook>{};
}

std::vector<ModInstructionHook> mod_instruction_hooks(const std::string& id)
{
    const RegisteredPlugin* r = find(id);
    return r ? r->instruction_hooks : std::vector<ModInstructionHook>{};
}

// Goes through the whole registry in id order and consults no plan, so a reset callback must cope
// with its mod not being active.
void mod_reset_plugin_sessions()
{
    for (const auto& [id, r] : registered_plugins())
        if (r.session_reset) r.session_reset();
}

// Leaves the built-in resolvers alone; they have their own clear function. References into the
// cleared maps become invalid.
void mod_clear_plugins_for_tests()
{
    registered_plugins().clear();
    media_preparers().clear();
}

void mod_clear_builtin_resolvers_for_tests()
{
    builtin_resolvers().clear();
}

// Problems are collected in the errors list and the audit goes on, so one bad folder or manifest
// does not hide the results from the others.
ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path>& folders)
{
    ModPluginAudit audit;
    std::set<std::string> declared;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            audit.errors.push_back(folder.string() + ": not a directory");
            continue;
        }
        // If opening the folder fails, ec is set and the loop is skipped; the check after the loop
        // then reports it.
        fs::recursive_directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() != "manifest.toml") continue;
            // A separate error code keeps a failed file check from ending the walk, which stops
            // when ec is set.
            std::error_code type_ec;
            if (!fs::is_regular_file(it->path(), type_ec)) continue;
            ModPackage package;
            std::string error;
            if (!ModPackageManager::read_manifest(it->path(), package, &error)) {
                audit.errors.push_back(error);
                continue;
            }
            // Counts only manifests that were read successfully.
            ++audit.manifests;
            for (const ModPlugin& plugin : package.plugins) declared.insert(plugin.id);
        }
        if (ec) audit.errors.push_back(folder.string() + ": " + ec.message());
    }
    // The set has already sorted the ids and merged those declared by several manifests.
    audit.declared.assign(declared.begin(), declared.end());
    for (const std::string& id : mod_registered_plugin_ids())
        if (!declared.count(id)) audit.undeclared.push_back(id);
    return audit;
}

}  // namespace LumivaneV4

using namespace LumivaneV4;

extern "C" {

// The null test must come first, because building a std::string from a null pointer is undefined.
// The result is 1 when registered and 0 when refused; the other C functions follow the same
// pattern.
int psx_mod_register_activation_plugin(const char* id, ModPluginCallback callback)
{
    return id && mod_register_activation_plugin(id, callback);
}

int psx_mod_register_session_reset_plugin(const char* id, ModPluginCallback callback)
{
    return id && mod_register_session_reset_plugin(id, callback);
}

int psx_mod_register_vblank_plugin(const char* id, ModPluginCallback callback)
{
    return id && mod_register_vblank_plugin(id, callback);
}

int psx_mod_register_pcm_plugin(const char* id, ModPcmCallback callback)
{
    return id && mod_register_pcm_plugin(id, callback);
}

int psx_mod_register_savestate_plugin(const char* id, ModPluginCallback callback)
{
    return id && mod_register_savestate_plugin(id, callback);
}

int psx_mod_register_function_entry_plugin(const char* id, uint32_t address, ModEntryObserver observer)
{
    if (address == 0 || !observer) return 0;
    return id && mod_register_function_entry_plugin(id, address, observer);
}

int psx_mod_register_function_filter_plugin(const char* id, uint32_t address, ModEntryFilter filter)
{
    if (address == 0 || !filter) return 0;
    return id && mod_register_function_filter_plugin(id, address, filter);
}

int psx_mod_register_guest_function_plugin(const char* id, uint32_t address, ModEntryObserver callback)
{
    return id && mod_register_guest_function_plugin(id, address, callback);
}

int psx_mod_register_instruction_plugin(const char* id, uint32_t address, uint32_t word,
                                        ModInstructionCallback callback)
{
    return id && mod_register_instruction_plugin(id, address, word, callback);
}

int psx_mod_register_memory_address_plugin(const char* id, uint32_t address, uint32_t word,
                                           ModMemoryAddressCallback callback)
{
    return id && mod_register_memory_address_plugin(id, address, word, callback);
}

}  // extern "C"
