/*
 * Arms the hooks of the active plan's plugins at session start, then routes guest function
 * entries, instructions, memory addresses, sound blocks and vertical blanks to them. Activation
 * resets what an earlier session set, arms the function overrides, runs the activation callbacks,
 * and only then builds the hook tables, sorted by address so that the dispatchers can use binary
 * search. Plugin callbacks run inside a PluginCallScope, which swaps the current plugin, CPU and
 * finished flag in the shared runtime state and puts the earlier values back. The tables point
 * into the plan's plugin list, so they must be rebuilt whenever that list is replaced.
 */
#include "mods/mod_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mods/mod_function_overrides.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_host_services.h"
#include "mods/mod_service_functions.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_snapshots.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/passes/render_pass.h"

namespace LumivaneV4 {

namespace {

// Strips the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and a hook matches
// whichever mirror the guest runs from.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
// Above this the mask would fold unrelated addresses onto RAM: 0xC0010000 would also become
// 0x00010000. The guest-function, instruction and memory-address dispatchers refuse such addresses
// before masking.
constexpr uint32_t kLastDirectSegmentAddress = 0xBFFFFFFF;

// One shape serves three tables. Guest functions leave `filter` null, and the netplay hooks leave
// `plugin` null because they belong to no plugin. `pc` holds the masked address, so lookups must
// mask theirs too.
struct ActiveFunctionEntryHook {
    uint32_t pc = 0;
    ModEntryObserver observer = nullptr;
    ModEntryFilter filter = nullptr;
    const ModResolution::Plugin* plugin = nullptr;
};

// `word` is the instruction the hook expects to find at `pc`. Either callback may be null; each
// dispatcher skips the entries that lack the one it calls.
struct ActiveInstructionHook {
    uint32_t pc = 0;
    uint32_t word = 0;
    ModInstructionCallback instruction = nullptr;
    const ModResolution::Plugin* plugin = nullptr;
    ModMemoryAddressCallback memory_address = nullptr;
};

struct ActivePCMHook {
    ModPcmCallback callback = nullptr;
    const ModResolution::Plugin* plugin = nullptr;
};

// The address-keyed tables must stay sorted by `pc`, because entries_at finds nothing reliable in
// an unsorted one.
std::vector<ActiveFunctionEntryHook> s_entry_hooks;
std::vector<ActiveFunctionEntryHook> s_guest_functions;
std::vector<ActiveInstructionHook> s_instruction_hooks;
std::vector<ActivePCMHook> s_pcm_hooks;
std::vector<ActiveFunctionEntryHook> s_game_netplay_hooks;

// Nesting depth of plugin calls made for a function entry. PluginCallScope raises it when built
// with `function_entry` set, and psx_mod_function_entry_active reads it.
int32_t s_function_entry_depth = 0;
std::string s_activation_error;
ModDiscRequestProvider g_disc_request_provider = nullptr;
// The plugin that was current when the provider was set, so that later requests run in its name.
const ModResolution::Plugin* g_disc_request_owner = nullptr;
uint64_t g_mod_vblanks = 0;
void (*s_activation_reset_hook)(void) = nullptr;

// The sort has to be stable: hooks on the same address keep their registration order, and that
// order decides which filter gets to end a function first.
template <typename Hook>
void sort_by_pc(std::vector<Hook>& hooks)
{
    std::stable_sort(hooks.begin(), hooks.end(), [](const Hook& a, const Hook& b) { return a.pc < b.pc; });
}

// Entries at one physical address: [first, last).
template <typename Hook>
std::pair<size_t, size_t> entries_at(const std::vector<Hook>& hooks, uint32_t phys)
{
    // With entries at 0x100, 0x200, 0x200 and 0x300, looking up 0x200 gives [1, 3). An address
    // without entries gives first == last, so the callers' loops do nothing.
    const auto first = std::lower_bound(hooks.begin(), hooks.end(), phys,
                                        [](const Hook& h, uint32_t pc) { return h.pc < pc; });
    auto last = first;
    while (last != hooks.end() && last->pc == phys) ++last;
    // Positions, unlike iterators, stay usable if a callback adds a hook and the vector
    // reallocates. The dispatchers copy each entry before calling it for the same reason.
    return {size_t(first - hooks.begin()), size_t(last - hooks.begin())};
}

// Plugin hooks and netplay hooks share one count, which psx_mod_function_entry tests before
// anything else. Call this after changing either table, or a stale zero keeps the new hooks from
// running.
void update_function_entry_count()
{
    g_psx_mod_function_entry_hooks = int32_t(s_entry_hooks.size() + s_game_netplay_hooks.size());
}

// A failed activation clears `plan.ok`, so this also turns off the vertical blank callbacks and
// disc requests afterwards.
bool plan_live()
{
    const RuntimeMods& r = mod_runtime_state();
    return r.initialized && r.plan.ok;
}

// The player's own features in a netplay match, outside a local-view render.
bool restricted()
{
    return mod_runtime_state().own_features_plan && !psx_mod_local_view_scope();
}

void mix_plugin_pcm(const int16_t* frames, int32_t count)
{
    // The sound processor hands its own mutable block; hooks change it in place.
    int16_t* samples = const_cast<int16_t*>(frames);
    // The hooks run in plan order, each on the samples the one before it left. The scope carries
    // no CPU, so psx_mod_finish_function refuses any call made from here.
    for (const ActivePCMHook& h : s_pcm_hooks) {
        PluginCallScope scope(h.plugin, nullptr);
        h.callback(samples, uint32_t(count));
    }
}

bool offline_probe()
{
    // Read once, on first use; changing the environment later has no effect. Only the exact text
    // "1" turns it on.
    static const bool probe = [] {
        const char* v = std::getenv("PSX_GAME_FILTER_OFFLINE_PROBE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return probe;
}

int game_netplay_hooks(CPUState* cpu, uint32_t address)
{
    // No netplay session exists in this build; only the offline probe runs them.
    if (s_game_netplay_hooks.empty() || !offline_probe()) return 0;
    const auto [first, last] = entries_at(s_game_netplay_hooks, address & kPhysicalMask);
    for (size_t i = first; i < last; ++i) {
        const ActiveFunctionEntryHook h = s_game_netplay_hooks[i];
        if (h.observer) h.observer(cpu, address);
        if (h.filter && h.filter(cpu, address)) {
            // Register 31 holds the guest's return address, so moving the program counter there
            // skips the function body. The result 1 tells the caller that this has happened.
            cpu->pc = cpu->gpr[31];
            return 1;
        }
    }
    return 0;
}

// Registering the same address and callback again reports success without adding an entry, so a
// repeated setup does not make the callback run twice. Addresses are compared after masking, so
// two mirrors of one function count as the same. These hooks survive plugin activation, which
// clears only the plugin tables.
int register_game_netplay_hook(uint32_t address, ModEntryObserver observer, ModEntryFilter filter)
{
    const uint32_t pc = address & kPhysicalMask;
    for (const ActiveFunctionEntryHook& h : s_game_netplay_hooks)
        if (h.pc == pc && h.observer == observer && h.filter == filter) return 1;
    s_game_netplay_hooks.push_back({pc, observer, filter, nullptr});
    sort_by_pc(s_game_netplay_hooks);
    update_function_entry_count();
    return 1;
}

// Appends to the tables without emptying them, so mod_runtime_clear_function_entry_hooks has to
// run first or every hook would be entered twice. Each entry keeps the address of its plugin
// record in the plan.
void build_function_entry_hooks()
{
    const ModResolution& plan = mod_runtime_state().plan;
    for (const ModResolution::Plugin& record : plan.plugins)
        for (const ModFunctionEntryHook& h : mod_function_entry_hooks(record.id))
            s_entry_hooks.push_back({h.pc & kPhysicalMask, h.observer, h.filter, &record});
    sort_by_pc(s_entry_hooks);
    update_function_entry_count();
    for (const ModResolution::Plugin& record : plan.plugins)
        for (const ModFunctionEntryHook& h : mod_guest_functions(record.id))
            s_guest_functions.push_back({h.pc & kPhysicalMask, h.observer, nullptr, &record});
    sort_by_pc(s_guest_functions);
    g_psx_mod_guest_functions = int32_t(s_guest_functions.size());
    for (const ModResolution::Plugin& record : plan.plugins)
        for (const ModInstructionHook& h : mod_instruction_hooks(record.id))
            s_instruction_hooks.push_back({h.pc & kPhysicalMask, h.word, h.instruction, &record, h.memory_address});
    sort_by_pc(s_instruction_hooks);
    g_psx_mod_instruction_hooks = int32_t(s_instruction_hooks.size());
    for (const ModResolution::Plugin& record : plan.plugins)
        if (ModPcmCallback pcm = mod_pcm_callback(record.id)) s_pcm_hooks.push_back({pcm, &record});
    // The sound processor gets the overlay only when some plugin has a callback, so sessions
    // without one pay nothing for it.
    if (!s_pcm_hooks.empty()) spu_set_pcm_overlay(mix_plugin_pcm);
}

// The expected word must equal both the word being executed and the word in memory now. If the
// game has loaded other code over the same address, the hook stays quiet instead of acting on an
// unrelated instruction.
bool hooked_word_matches(uint32_t address, uint32_t hook_word, uint32_t word)
{
    return hook_word == word && psx_peek_word_untraced(address) == word;
}

// Copies out the same five values that PluginCallScope keeps, for callers that cannot hold a scope
// object. The plugin and CPU are raw pointers, so a saved context must not outlive the plan or the
// CPU it was taken from.
void context_save(ModFunctionEntryContext* out)
{
    if (!out) return;
    const RuntimeMods& r = mod_runtime_state();
    *out = ModFunctionEntryContext{s_function_entry_depth, psx_mod_function_replacement_depth(),
                                   const_cast<ModResolution::Plugin*>(r.current_plugin), r.current_cpu,
                                   r.current_function_finished ? 1 : 0};
}

void context_restore(const ModFunctionEntryContext* saved)
{
    if (!saved) return;
    RuntimeMods& r = mod_runtime_state();
    s_function_entry_depth = saved->hook_depth;
    psx_mod_function_replacement_restore_depth(saved->replacement_depth);
    r.current_plugin = static_cast<const ModResolution::Plugin*>(saved->current_plugin);
    r.current_cpu = saved->cpu;
    r.current_function_finished = saved->function_finished != 0;
}

void on_dispatch(uint32_t pc)
{
    mod_runtime_on_dispatch(pc);
}

int dispatch_guest_function(void* context, uint32_t address)
{
    return psx_mod_dispatch_guest_function(static_cast<CPUState*>(context), address);
}

int32_t function_entry(CPUState* cpu, uint32_t pc)
{
    return psx_mod_function_entry(cpu, pc);
}

int32_t function_entry_active()
{
    return psx_mod_function_entry_active();
}

uint32_t memory_address(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t addr)
{
    return psx_mod_memory_address(cpu, pc, word, addr);
}

int32_t try_replacement(CPUState* cpu, uint32_t pc)
{
    return psx_mod_try_function_replacement(cpu, pc);
}

uint32_t texture_packet_bank(uint32_t address, const uint32_t* words, uint32_t n)
{
    return mod_texture_packet_bank(address, words, int(n));
}

}  // namespace

// Saves the surrounding values before overwriting them, which lets scopes nest. The finished flag
// starts out false, so a callback is not taken as having finished its function because an outer
// one did.
PluginCallScope::PluginCallScope(const ModResolution::Plugin* plugin, CPUState* cpu, bool function_entry)
{
    RuntimeMods& r = mod_runtime_state();
    depth_ = s_function_entry_depth;
    replacement_depth_ = psx_mod_function_replacement_depth();
    plugin_ = r.current_plugin;
    cpu_ = r.current_cpu;
    finished_ = r.current_function_finished;
    r.current_plugin = plugin;
    r.current_cpu = cpu;
    r.current_function_finished = false;
    if (function_entry) ++s_function_entry_depth;
}

// Sets the depths back to the saved numbers instead of counting down, which discards whatever
// nested calls left behind. The finished flag is overwritten too, so its result has to be read
// while the scope is still open.
PluginCallScope::~PluginCallScope()
{
    RuntimeMods& r = mod_runtime_state();
    s_function_entry_depth = depth_;
    psx_mod_function_replacement_restore_depth(replacement_depth_);
    r.current_plugin = plugin_;
    r.current_cpu = cpu_;
    r.current_function_finished = finished_;
}

// The sound overlay goes first, before the list it walks is emptied. The netplay hooks stay
// registered, which is why the entry count is recomputed rather than set to zero.
void mod_runtime_clear_function_entry_hooks()
{
    spu_set_pcm_overlay(nullptr);
    s_pcm_hooks.clear();
    s_entry_hooks.clear();
    s_guest_functions.clear();
    s_instruction_hooks.clear();
    g_psx_mod_guest_functions = 0;
    g_psx_mod_instruction_hooks = 0;
    update_function_entry_count();
}

void mod_runtime_clear_disc_request_provider()
{
    g_disc_request_provider = nullptr;
    g_disc_request_owner = nullptr;
}

}  // namespace LumivaneV4

using namespace LumivaneV4;

extern "C" {

void mod_runtime_activate_plugins(void)
{
    RuntimeMods& r = mod_runtime_state();
    ModLaunchTimingScope timing(MOD_LAUNCH_PLUGIN_ACTIVATION);
    if (s_activation_reset_hook) s_activation_reset_hook();
    mod_reset_plugin_sessions();
    s_activation_error.clear();
    // Overrides armed for the previous plugins are removed before the plan is examined, so they go
    // even when no plan is live.
    func_override_reset_package_armed();
    mod_runtime_clear_disc_request_provider();
    // What plugins of an earlier session may have set.
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_ram_reset_size_request();
    // A gated cycle scale runs only while a mod of this session holds the gate open.
    psx_mod_set_guest_cycle_scale_gate(0);
    psx_mod_clear_function_replacements();
    if (gpu_hd_textures_active()) gpu_hd_textures_shutdown();
    if (!plan_live()) {
        timing.set_ok();
        return;
    }

    std::string failed;
    const int code = arm_plugin_function_overrides(r.own_features_plan, &failed);
    // One override that cannot be armed fails the whole plan. Clearing `plan.ok` keeps plan_live
    // false from here on, and no activation callback runs. The timing scope is left without its ok
    // mark.
    if (code != 0) {
        s_activation_error = "Cannot arm function override " + failed + " (registration error " +
                             std::to_string(code) + ")";
        r.last_error = s_activation_error;
        r.plan.ok = false;
        mod_runtime_clear_function_entry_hooks();
        func_override_install();
        return;
    }
    func_override_install();
    mod_runtime_clear_disc_content();
    // psx_mod_set_disc_request_provider accepts a provider only while this flag is set, so plugins
    // have to install theirs from the activation callback.
    r.activating_plugins = true;
    psx_mod_immediate_begin_activation();
    for (const ModResolution::Plugin& record : r.plan.plugins) {
        ModLaunchTimingScope callback(MOD_LAUNCH_PLUGIN_CALLBACK, record.package.c_str(), record.feature.c_str());
        // No guest function is running during activation, so the scope carries a null CPU.
        PluginCallScope scope(&record, nullptr);
        mod_invoke_activation_plugin(record.id);
        callback.set_ok();
    }
    timing.set_ok();
    psx_mod_immediate_end_activation();
    r.activating_plugins = false;
    // The tables are built after the callbacks, so hooks registered during activation are
    // included. The plan is tested again, and one that stopped being ok in the meantime gets no
    // hooks.
    mod_runtime_clear_function_entry_hooks();
    if (plan_live()) build_function_entry_hooks();
}

void mod_runtime_set_activation_reset_hook(void (*hook)(void))
{
    s_activation_reset_hook = hook;
}

// The text belongs to this module and is good only until the next activation clears it, so copy it
// to keep it.
const char* mod_runtime_activation_error(void)
{
    return s_activation_error.empty() ? nullptr : s_activation_error.c_str();
}

void mod_runtime_on_vblank(void)
{
    // Counts every blank, including those without a live plan and those in a match where the
    // plugin callbacks below are skipped. Activation does not reset it.
    ++g_mod_vblanks;
    const RuntimeMods& r = mod_runtime_state();
    if (!plan_live() || r.own_features_plan) return;
    for (const ModResolution::Plugin& record : r.plan.plugins) {
        PluginCallScope scope(&record, nullptr);
        mod_invoke_vblank_plugin(record.id);
    }
}

int mod_runtime_disc_request(uint32_t* change_now)
{
    if (!change_now) return 0;
    *change_now = 0;
    // Every refusal from here on leaves the output at zero, so the caller never reads an old
    // value. The provider is consulted only once the game itself has started.
    if (!g_disc_request_provider || !plan_live() || mod_runtime_state().own_features_plan ||
        !fntrace_is_game_started())
        return 0;
    PluginCallScope scope(g_disc_request_owner, nullptr);
    return g_disc_request_provider(change_now);
}

void psx_mod_set_disc_request_provider(ModDiscRequestProvider provider)
{
    const RuntimeMods& r = mod_runtime_state();
    // Removing the provider is allowed at any time, while installing one needs a live plan, the
    // activation phase and a current plugin to own it.
    if (!provider) {
        mod_runtime_clear_disc_request_provider();
        return;
    }
    if (!plan_live() || !r.activating_plugins || !r.current_plugin || r.own_features_plan) return;
    g_disc_request_provider = provider;
    g_disc_request_owner = r.current_plugin;
}

int psx_mod_game_started(void)
{
    return fntrace_is_game_started();
}

int psx_mod_function_entry_active(void)
{
    // Three separate mechanisms can run native code in place of guest code: entry hooks, overrides
    // and replacements. Any one of them in progress is enough.
    return s_function_entry_depth > 0 || func_override_active() || psx_mod_function_replacement_depth() > 0;
}

namespace {

// These match the CPU's memory callback signatures, which pass every value as 32 bits; the
// narrower writes cut it to size first.
uint32_t ho_read_word(uint32_t addr) { return ho_peek_word(addr); }
uint32_t ho_read_half(uint32_t addr) { return ho_peek_half(addr); }
uint32_t ho_read_byte(uint32_t addr) { return ho_peek_byte(addr); }
void ho_write_word(uint32_t addr, uint32_t value) { ho_drop_word(addr, value); }
void ho_write_half(uint32_t addr, uint32_t value) { ho_drop_half(addr, uint16_t(value)); }
void ho_write_byte(uint32_t addr, uint32_t value) { ho_drop_byte(addr, uint8_t(value)); }

// Tied to a block so that enter and leave stay paired. psx_mod_finish_function and the
// state-changing mod services test this scope to refuse work.
struct HostOutputScope {
    HostOutputScope() { mod_host_output_scope_enter(); }
    ~HostOutputScope() { mod_host_output_scope_leave(); }
};

// With the player's own features in a netplay match, only host-output
// observers see function entries, and they see them on a copy of the CPU whose
// memory reads have no side effects and whose writes go nowhere: what they do
// can never change the shared game.
void host_output_entries(CPUState* cpu, uint32_t address)
{
    RuntimeMods& r = mod_runtime_state();
    const auto [first, last] = entries_at(s_entry_hooks, address & kPhysicalMask);
    for (size_t i = first; i < last; ++i) {
        const ActiveFunctionEntryHook h = s_entry_hooks[i];
        // Filters are not consulted here, since their answer could skip a guest function and so
        // change the shared game.
        if (!h.observer || !h.plugin || !h.plugin->host_output) continue;
        // Each observer gets a fresh copy, so register changes made by one reach neither the real
        // CPU nor the next observer.
        CPUState shadow = *cpu;
        shadow.read_word = ho_read_word;
        shadow.write_word = ho_write_word;
        shadow.read_half = ho_read_half;
        shadow.write_half = ho_write_half;
        shadow.read_byte = ho_read_byte;
        shadow.write_byte = ho_write_byte;
        HostOutputScope scope;
        PluginCallScope call(h.plugin, &shadow);
        h.observer(&shadow, address);
        r.current_function_finished = false;
    }
}

}  // namespace

// Returns 0 when the guest function should run as usual, and 1 when a hook handled it and the
// program counter is already at the return address. Plugin hooks go first; the first one to handle
// the function ends the walk, so later plugins and the netplay hooks do not see that entry.
int psx_mod_function_entry(CPUState* cpu, uint32_t address)
{
    if (!cpu || !g_psx_mod_function_entry_hooks) return 0;
    if (restricted()) {
        host_output_entries(cpu, address);
        return game_netplay_hooks(cpu, address);
    }
    RuntimeMods& r = mod_runtime_state();
    const auto [first, last] = entries_at(s_entry_hooks, address & kPhysicalMask);
    for (size_t i = first; i < last; ++i) {
        const ActiveFunctionEntryHook h = s_entry_hooks[i];
        bool handled = false;
        {
            PluginCallScope scope(h.plugin, cpu, true);
            if (h.observer) {
                h.observer(cpu, address);
                // Read inside the block, because the scope's destructor puts back the outer call's
                // flag.
                handled = r.current_function_finished;
            }
            // An observer that finished the function has already settled the matter, so the filter
            // of the same entry is skipped.
            if (!handled && h.filter) handled = h.filter(cpu, address) != 0;
        }
        if (handled) {
            cpu->pc = cpu->gpr[31];
            return 1;
        }
    }
    return game_netplay_hooks(cpu, address);
}

// Only sets a flag; the jump to the return address happens when psx_mod_function_entry reads it
// after the observer returns. The CPU must be the one the current scope carries, so calls from
// activation, vertical blank, sound or instruction callbacks get 0. A filter answers through its
// return value instead.
int psx_mod_finish_function(CPUState* cpu)
{
    RuntimeMods& r = mod_runtime_state();
    if (psx_mod_host_output_scope() && r.own_features_plan) return 0;
    if (!cpu || cpu != r.current_cpu || !r.current_plugin) return 0;
    r.current_function_finished = true;
    return 1;
}

int psx_mod_dispatch_guest_function(CPUState* cpu, uint32_t address)
{
    if (address > kLastDirectSegmentAddress || !cpu || !g_psx_mod_guest_functions || restricted()) return 0;
    const auto [first, last] = entries_at(s_guest_functions, address & kPhysicalMask);
    // 0 tells the caller that nothing native stands at this address.
    if (first == last) return 0;
    // Only the first entry runs, since the function can be replaced just once. With two plugins on
    // one address, the one earlier in the plan wins.
    const ActiveFunctionEntryHook h = s_guest_functions[first];
    {
        PluginCallScope scope(h.plugin, cpu);
        h.observer(cpu, address);
    }
    cpu->pc = cpu->gpr[31];
    return 1;
}

void psx_mod_instruction(CPUState* cpu, uint32_t address, uint32_t word)
{
    if (address > kLastDirectSegmentAddress || !cpu || !g_psx_mod_instruction_hooks || restricted()) return;
    const auto [first, last] = entries_at(s_instruction_hooks, address & kPhysicalMask);
    for (size_t i = first; i < last; ++i) {
        const ActiveInstructionHook h = s_instruction_hooks[i];
        if (!h.instruction || !hooked_word_matches(address, h.word, word)) continue;
        // Taken again for each hook, so that one hook's change cannot carry over to the next.
        const uint32_t pc = cpu->pc;
        {
            PluginCallScope scope(h.plugin, nullptr);
            h.instruction(cpu, address);
        }
        // A hook must not move the program counter; the instruction runs where it is.
        cpu->pc = pc;
        // Register 0 reads as zero on this processor. A hook that wrote to it would otherwise
        // upset every later instruction that uses it as a constant.
        cpu->gpr[0] = 0;
    }
}

// Hooks on one instruction form a chain: each receives the address the previous one chose, and the
// last accepted value is returned. Without a matching hook the address comes back unchanged.
uint32_t psx_mod_memory_address(const CPUState* cpu, uint32_t address, uint32_t word, uint32_t effective)
{
    if (address > kLastDirectSegmentAddress || !cpu || !g_psx_mod_instruction_hooks || restricted())
        return effective;
    const auto [first, last] = entries_at(s_instruction_hooks, address & kPhysicalMask);
    for (size_t i = first; i < last; ++i) {
        const ActiveInstructionHook h = s_instruction_hooks[i];
        if (!h.memory_address || !hooked_word_matches(address, h.word, word)) continue;
        uint32_t next;
        {
            PluginCallScope scope(h.plugin, nullptr);
            next = h.memory_address(cpu, address, word, effective);
        }
        // A hook may move the access, never misalign it.
        if ((next & 3) == (effective & 3)) effective = next;
        else psx_mod_counter_add("mod.memory_address.bad_alignment", 1);
    }
    return effective;
}

int psx_game_register_netplay_function_entry(uint32_t address, void (*observer)(CPUState*, uint32_t))
{
    // Zero is refused as an address, so a caller's unset address does not become a hook.
    if (!observer || address == 0) return 0;
    return register_game_netplay_hook(address, observer, nullptr);
}

int psx_game_register_netplay_function_filter(uint32_t address, int (*filter)(CPUState*, uint32_t))
{
    if (!filter || address == 0) return 0;
    return register_game_netplay_hook(address, nullptr, filter);
}

uint64_t mod_runtime_vblank_count(void)
{
    return g_mod_vblanks;
}

void mod_runtime_install_services(void)
{
    // Starts from the table already installed, so entries that other modules filled in survive;
    // only the fields assigned below change.
    PsxModServices services = g_mod_services;
    services.mod_runtime_function_entry_context_restore = context_restore;
    services.mod_runtime_function_entry_context_save = context_save;
    services.mod_runtime_on_dispatch = on_dispatch;
    services.mod_runtime_on_vblank = mod_runtime_on_vblank;
    services.psx_mod_dispatch_guest_function = dispatch_guest_function;
    services.psx_mod_function_entry = function_entry;
    services.psx_mod_function_entry_active = function_entry_active;
    services.psx_mod_instruction = psx_mod_instruction;
    services.psx_mod_memory_address = memory_address;
    services.psx_mod_try_function_replacement = try_replacement;
    services.psx_mod_host_output_scope = psx_mod_host_output_scope;
    services.psx_mod_alloc_guest_memory = psx_mod_alloc_guest_memory;
    services.psx_mod_alloc_gpu_dma_memory = psx_mod_alloc_gpu_dma_memory;
    services.mod_texture_packet_bank = texture_packet_bank;
    services.mod_texture_packet_precision = mod_texture_packet_precision;
    services.mod_texture_bank_pixels = mod_texture_bank_pixels;
    services.mod_texture_bank_batchable = mod_texture_bank_batchable;
    services.psx_mod_counter_add = psx_mod_counter_add;
    mod_services_install(&services);
    mod_snapshot_install_services();
}

}  // extern "C"
