/*
 * Runs host handlers in place of guest functions, using two separate tables keyed by physical
 * address. Override entries are reached through the hook that func_override_install sets, and may
 * carry guard words, a cycle credit and an invoker. Replacements are simpler and are looked up by
 * psx_mod_try_function_replacement. Plugins first register their overrides in a lasting list, from
 * which arm_plugin_function_overrides copies those belonging to the current plan into the override
 * table as package entries. While a handler runs, s_active_phys and s_bypass_phys let it call the
 * guest function it stands in for without entering itself again.
 */
#include "mods/mod_function_overrides.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_values.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/hw/clock.h"

namespace {

constexpr int kMaxOverrides = 128;
constexpr uint32_t kMaxReplacements = 64;
constexpr uint32_t kMaxGuardWords = 4;
// Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340 and name the same
// function.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
// Also clears the two low bits, giving a word-aligned key.
constexpr uint32_t kWordPhysicalMask = 0x1FFFFFFC;
constexpr uint32_t kCachedSegment = 0x80000000;

// One live override. phys is nonzero and unique in the table, at most kMaxGuardWords guard words
// are used, and credit is -1 or more. Entries with package_armed set are the ones
// func_override_reset_package_armed removes.
struct OverrideEntry {
    char id[64];
    uint32_t phys;
    FuncOverrideHandler handler;
    FuncOverrideInvoker invoker;
    void* context;
    uint64_t calls;
    uint64_t guard_misses;
    uint32_t guard_words[kMaxGuardWords];
    uint32_t guard_count;
    uint32_t package_armed;
    int32_t credit;
};

OverrideEntry s_entries[kMaxOverrides];
int32_t s_count = 0;
// Address of the override whose handler is running, with 0 meaning none. This is why add_entry
// refuses physical address 0.
uint32_t s_active_phys = 0;
// One-shot request for the hook to let the next call to this address through to the guest code.
uint32_t s_bypass_phys = 0;

// A plugin's registration, which outlives arming and disarming. pc keeps the address as
// registered, segment bits included; they are masked off only when the entry is added.
struct FunctionOverridePlugin {
    std::string name;
    std::string plugin_id;
    uint32_t pc = 0;
    FuncOverrideHandler handler = nullptr;
    uint32_t guard_words[kMaxGuardWords] = {};
    uint32_t guard_count = 0;
    int32_t credit = 0;
    bool armed = false;
};

// The list is built on first use, so a registration made during static initialisation elsewhere
// still finds a constructed vector.
std::vector<FunctionOverridePlugin>& function_override_plugins()
{
    static std::vector<FunctionOverridePlugin> plugins;
    return plugins;
}

struct Replacement {
    uint32_t phys;
    FuncReplacement replacement;
};
Replacement s_replacements[kMaxReplacements];
uint32_t s_replacement_count = 0;
// Number of replacement calls currently in progress, counting nested ones.
int32_t s_replacement_depth = 0;

// Returns 1 when a handler did the work and 0 when the guest function should run. The address is
// compared unmasked, so it must already be physical.
int32_t hook(CPUState* cpu, uint32_t address)
{
    OverrideEntry* e = nullptr;
    for (int32_t i = 0; i < s_count && !e; ++i)
        if (s_entries[i].phys == address) e = &s_entries[i];
    if (!e) return 0;
    // Checked before guards and counters, so a bypassed call leaves the statistics alone. Clearing
    // the request at once means that a guest function calling itself meets the handler again on
    // the inner call.
    if (address == s_bypass_phys) {
        s_bypass_phys = 0;
        return 0;
    }
    // The guest code must still hold the expected words, otherwise other code may be loaded at
    // this address and the handler would replace the wrong function. For address 0x00012340, guard
    // word 1 is read from 0x80012344.
    for (uint32_t i = 0; i < e->guard_count; ++i) {
        if (psx_peek_word_untraced((address | kCachedSegment) + 4 * i) != e->guard_words[i]) {
            ++e->guard_misses;
            return 0;
        }
    }
    ++e->calls;
    // Read before the handler runs, since a handler that resets package entries can move or clear
    // the slot e points to.
    const int32_t credit = e->credit;
    // Saved and put back so that an override triggered inside another handler does not lose the
    // outer one's address.
    const uint32_t saved = s_active_phys;
    s_active_phys = address;
    const int result = e->invoker ? e->invoker(cpu, e->handler, e->context) : e->handler(cpu);
    s_active_phys = saved;
    // A handler returning 0 declines the call: it has been counted, but no cycles are charged and
    // the guest function runs.
    if (!result) return 0;
    // Only a positive credit advances the clock; 0 and -1 both add nothing.
    if (credit > 0) psx_advance_cycles(uint32_t(credit));
    return 1;
}

// Shared by the public add functions, which check the handler, credit and guards first;
// guard_count must already be within kMaxGuardWords. A full table is reported before an invalid or
// duplicate address.
int add_entry(const char* name, uint32_t address, FuncOverrideHandler handler, const uint32_t* guard_words,
              uint32_t guard_count, int32_t credit, uint32_t package, FuncOverrideInvoker invoker, void* context)
{
    if (s_count >= kMaxOverrides) return FUNC_OVERRIDE_FULL;
    const uint32_t phys = address & kPhysicalMask;
    if (phys == 0) return FUNC_OVERRIDE_INVALID;
    for (int32_t i = 0; i < s_count; ++i)
        if (s_entries[i].phys == phys) return FUNC_OVERRIDE_DUPLICATE;
    OverrideEntry& e = s_entries[s_count++];
    // Clears the slot so counters start at zero and a null name leaves an empty id. Longer names
    // are cut to 63 characters.
    e = OverrideEntry{};
    if (name) std::snprintf(e.id, sizeof e.id, "%s", name);
    e.phys = phys;
    e.handler = handler;
    e.invoker = invoker;
    e.context = context;
    e.guard_count = guard_count;
    for (uint32_t i = 0; i < guard_count; ++i) e.guard_words[i] = guard_words[i];
    e.package_armed = package;
    e.credit = credit;
    return FUNC_OVERRIDE_ADDED;
}

// Package entries may go without guards, in which case the pointer may be null.
bool package_guards_ok(const uint32_t* guard_words, uint32_t guard_count)
{
    return guard_count <= kMaxGuardWords && (guard_words || guard_count == 0);
}

}  // namespace

extern "C" {

// Adds an entry without guards that survives func_override_reset_package_armed.
int func_override_add(const char* name, uint32_t address, FuncOverrideHandler handler, int32_t credit)
{
    if (!handler || credit < -1) return FUNC_OVERRIDE_INVALID;
    return add_entry(name, address, handler, nullptr, 0, credit, 0, nullptr, nullptr);
}

// Unlike the package variants, this demands at least one guard word.
int func_override_add_guarded(const char* name, uint32_t address, FuncOverrideHandler handler,
                              const uint32_t* guard_words, uint32_t guard_count, int32_t credit)
{
    if (!handler || credit < -1 || !guard_words || guard_count < 1 || guard_count > kMaxGuardWords)
        return FUNC_OVERRIDE_INVALID;
    return add_entry(name, address, handler, guard_words, guard_count, credit, 0, nullptr, nullptr);
}

int func_override_add_package(const char* name, uint32_t address, FuncOverrideHandler handler,
                              const uint32_t* guard_words, uint32_t guard_count, int32_t credit)
{
    if (!handler || credit < -1 || !package_guards_ok(guard_words, guard_count)) return FUNC_OVERRIDE_INVALID;
    return add_entry(name, address, handler, guard_words, guard_count, credit, 1, nullptr, nullptr);
}

// The context pointer is stored as is, so what it points to must stay valid until the entry is
// removed.
int func_override_add_package_scoped(const char* name, uint32_t address, FuncOverrideHandler handler,
                                     const uint32_t* guard_words, uint32_t guard_count, int32_t credit,
                                     FuncOverrideInvoker invoker, void* context)
{
    if (!handler || credit < -1 || !package_guards_ok(guard_words, guard_count) || !invoker || !context)
        return FUNC_OVERRIDE_INVALID;
    return add_entry(name, address, handler, guard_words, guard_count, credit, 1, invoker, context);
}

// The add functions do not call this, so it has to run after the first entry is added. With an
// empty table the hook is null.
void func_override_install(void)
{
    g_psx_func_override_hook = s_count > 0 ? hook : nullptr;
}

// Compacts the table in place, keeping the order of the remaining entries. With a plain, a package
// and a plain entry, the third moves to index 1, slot 2 is cleared and 1 is returned. Indexes used
// with func_override_get can therefore shift.
int func_override_reset_package_armed(void)
{
    int32_t kept = 0;
    for (int32_t i = 0; i < s_count; ++i)
        if (!s_entries[i].package_armed) s_entries[kept++] = s_entries[i];
    const int removed = s_count - kept;
    for (int32_t i = kept; i < s_count; ++i) s_entries[i] = OverrideEntry{};
    s_count = kept;
    if (removed) {
        s_active_phys = 0;
        s_bypass_phys = 0;
        func_override_install();
    }
    return removed;
}

int func_override_active(void)
{
    return s_active_phys != 0;
}

// Meant to be called from inside a running handler, and does nothing otherwise. It sets the bypass
// to the active address, so the hook lets this dispatch through to the guest function.
void func_override_call_original(CPUState* cpu)
{
    if (!s_active_phys || !cpu) return;
    const uint32_t saved_bypass = s_bypass_phys;
    s_bypass_phys = s_active_phys;
    // Register 31 is the MIPS return address. The guest code may overwrite it, so it is restored
    // for the handler's caller.
    const uint32_t ra = cpu->gpr[31];
    psx_dispatch_call(cpu, s_active_phys | kCachedSegment, ra);
    cpu->gpr[31] = ra;
    s_bypass_phys = saved_bypass;
}

// Calls any guest function from host code, with return_address in register 31 during the call and
// the previous value restored afterwards. Overrides on the target still apply, as no bypass is
// set.
int func_override_guest_call(CPUState* cpu, uint32_t address, uint32_t return_address)
{
    if (!cpu) return 0;
    const uint32_t ra = cpu->gpr[31];
    cpu->gpr[31] = return_address;
    psx_dispatch_call(cpu, address, return_address);
    cpu->gpr[31] = ra;
    return 1;
}

int func_override_count(void)
{
    return s_count;
}

int func_override_get(int index, char* name, uint32_t name_size, uint32_t* phys, uint64_t* calls)
{
    return func_override_get_ex(index, name, name_size, phys, calls, nullptr, nullptr, nullptr);
}

// Valid indexes run from 0 to the count minus 1, and others return 0 with the outputs untouched.
// Each output pointer may be null.
int func_override_get_ex(int index, char* name, uint32_t name_size, uint32_t* phys, uint64_t* calls,
                         uint64_t* guard_misses, int32_t* guard_count, int32_t* credit)
{
    if (index < 0 || index >= s_count) return 0;
    const OverrideEntry& e = s_entries[index];
    if (name && name_size) std::snprintf(name, name_size, "%s", e.id);
    if (phys) *phys = e.phys;
    if (calls) *calls = e.calls;
    if (guard_misses) *guard_misses = e.guard_misses;
    if (guard_count) *guard_count = int32_t(e.guard_count);
    if (credit) *credit = e.credit;
    return 1;
}

// Only records the override; it takes effect once its plugin is in the plan and arming succeeds.
// Returns 0 for bad arguments or when the same name and address are already registered.
int psx_mod_register_function_override(const char* name, uint32_t address, FuncOverrideHandler handler,
                                       const uint32_t* guard_words, uint32_t guard_count, int32_t credit)
{
    if (!name || !*name || (address & kPhysicalMask) == 0 || (address & 3) || !handler ||
        guard_count > kMaxGuardWords || credit < -1 || (!guard_words && guard_count > 0))
        return 0;
    const std::string full = name;
    const size_t colon = full.find(':');
    if (colon == 0 || (colon != std::string::npos && colon + 1 == full.size())) return 0;
    for (const FunctionOverridePlugin& p : function_override_plugins())
        if (p.name == full && p.pc == address) return 0;
    FunctionOverridePlugin p;
    p.name = full;
    // The part before the first colon is the plugin id: "foo:bar" gives "foo", and a name without
    // a colon is used whole. The check above refuses ":bar" and "foo:".
    p.plugin_id = full.substr(0, colon);
    p.pc = address;
    p.handler = handler;
    p.guard_count = guard_count;
    for (uint32_t i = 0; i < guard_count; ++i) p.guard_words[i] = guard_words[i];
    p.credit = credit;
    function_override_plugins().push_back(p);
    LumivaneV4::mod_register_function_override_marker(p.plugin_id);
    return 1;
}

// Invoker for package entries. The scope object ties the call to the plugin record in context and
// ends when the handler returns.
int invoke_package_override(CPUState* cpu, FuncOverrideHandler handler, void* context)
{
    LumivaneV4::PluginCallScope scope(static_cast<const LumivaneV4::ModResolution::Plugin*>(context), cpu);
    return handler(cpu) ? 1 : 0;
}

// Sets, swaps or, with a null replacement, removes the one for an address. Removing one that is
// not there also counts as success.
int psx_mod_set_function_replacement(uint32_t address, FuncReplacement replacement)
{
    if (address == 0 || (address & 3)) return 0;
    const uint32_t phys = address & kWordPhysicalMask;
    for (uint32_t i = 0; i < s_replacement_count; ++i) {
        if (s_replacements[i].phys != phys) continue;
        if (replacement) {
            s_replacements[i].replacement = replacement;
        } else {
            // Fills the gap with the last entry, so table order is not kept. Removing index 0 of 3
            // moves entry 2 to index 0 and leaves a count of 2.
            s_replacements[i] = s_replacements[--s_replacement_count];
            s_replacements[s_replacement_count] = Replacement{};
        }
        return 1;
    }
    if (!replacement) return 1;
    if (s_replacement_count >= kMaxReplacements) return 0;
    s_replacements[s_replacement_count++] = {phys, replacement};
    return 1;
}

int psx_mod_try_function_replacement(CPUState* cpu, uint32_t address)
{
    if (!s_replacement_count || !cpu) return 0;
    // This mask keeps the two low bits, so a misaligned address matches none of the word-aligned
    // keys.
    const uint32_t phys = address & kPhysicalMask;
    for (uint32_t i = 0; i < s_replacement_count; ++i) {
        if (s_replacements[i].phys != phys) continue;
        // Taken before the call because the replacement may change register 31. On success
        // execution resumes at this address, as if the guest function had returned; a result of 0
        // leaves pc as the replacement left it.
        const uint32_t ra = cpu->gpr[31];
        ++s_replacement_depth;
        const int result = s_replacements[i].replacement(cpu, address);
        --s_replacement_depth;
        if (!result) return 0;
        cpu->pc = ra;
        return 1;
    }
    return 0;
}

void psx_mod_clear_function_replacements(void)
{
    for (Replacement& r : s_replacements) r = Replacement{};
    s_replacement_count = 0;
}

int psx_mod_function_replacement_depth(void)
{
    return s_replacement_depth;
}

// The depth falls only when a replacement returns normally. A caller that leaves one another way
// can put back the value it noted earlier.
void psx_mod_function_replacement_restore_depth(int depth)
{
    s_replacement_depth = depth;
}

}  // extern "C"

namespace LumivaneV4 {

// Rebuilds the package entries from the current plan, all or nothing. Registrations whose plugin
// is not in the plan are skipped. If own_features_plan is set, the first matching registration
// fails with FUNC_OVERRIDE_INVALID. Returns 0 on success, otherwise the failing code with the name
// in failed_name.
int arm_plugin_function_overrides(bool own_features_plan, std::string* failed_name)
{
    func_override_reset_package_armed();
    for (FunctionOverridePlugin& p : function_override_plugins()) p.armed = false;
    const ModResolution& plan = mod_runtime_state().plan;
    for (FunctionOverridePlugin& p : function_override_plugins()) {
        const ModResolution::Plugin* record = nullptr;
        for (const ModResolution::Plugin& candidate : plan.plugins)
            if (!record && candidate.id == p.plugin_id) record = &candidate;
        if (!record) continue;
        // The entry keeps a pointer to the record inside the plan, so the plan's plugin list must
        // not change while entries are armed.
        const int result =
            own_features_plan
                ? int(FUNC_OVERRIDE_INVALID)
                : func_override_add_package_scoped(p.name.c_str(), p.pc, p.handler, p.guard_count ? p.guard_words : nullptr,
                                                   p.guard_count, p.credit, invoke_package_override,
                                                   const_cast<ModResolution::Plugin*>(record));
        if (result != FUNC_OVERRIDE_ADDED) {
            if (failed_name) *failed_name = p.name;
            // Takes back entries already added in this run, so a failure leaves no plugin partly
            // armed. Entries that are not package ones stay.
            func_override_reset_package_armed();
            for (FunctionOverridePlugin& q : function_override_plugins()) q.armed = false;
            return result;
        }
        p.armed = true;
    }
    return 0;
}

}  // namespace LumivaneV4
