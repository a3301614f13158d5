// Services that mods' native code calls while the game runs. Inside a
// host-output scope (a player's own netplay feature observing the shared
// game) reads are side-effect-free peeks and every change is dropped.
#include "mods/mod_service_functions.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mods/mod_hooks.h"
#include "mods/mod_live_options.h"
#include "mods/mod_runtime_state.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace {

// Keeps the low 29 bits, so the cached and uncached mirrors of an address become one physical
// address: 0x80010000 and 0xA0010000 both give 0x00010000.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr size_t kMaxCommands = 16;
constexpr size_t kCommandNameBytes = 64;
constexpr size_t kMaxCounters = 128;

// A depth and not a flag, so scopes can nest. Every enter needs its matching leave, or the state
// stays wrong for all later calls.
int32_t s_host_output_depth = 0;

struct ModCommand {
    char name[kCommandNameBytes];
    ModCommandHandler handler;
};
ModCommand g_mod_commands[kMaxCommands];
int32_t g_mod_command_count = 0;
std::mutex g_mod_commands_lock;

// Names are copied: a mod that is unloaded leaves no pointer behind.
struct ModCounter {
    char name[kCommandNameBytes];
    uint64_t count;
    uint64_t stamp;
};
ModCounter g_mod_counters[kMaxCounters];
uint64_t g_mod_counter_count = 0;
uint64_t g_mod_counter_overflow = 0;

// Depth alone is not enough: without an own-features plan, an open scope changes neither reads nor
// writes.
bool in_scope()
{
    return s_host_output_depth > 0 && LumivaneV4::mod_runtime_state().own_features_plan;
}

// Peeks work on whole words, so the address is rounded down and the callers shift out the part
// they need. An address that cannot be peeked reads as 0.
uint32_t peek_aligned(uint32_t addr)
{
    uint32_t word = 0;
    return psx_peek_word(addr & ~3u, &word) ? word : 0;
}

}  // namespace

extern "C" {

int psx_mod_host_output_scope(void)
{
    return in_scope() ? 1 : 0;
}

void mod_host_output_scope_enter(void) { ++s_host_output_depth; }
void mod_host_output_scope_leave(void) { --s_host_output_depth; }

// Writes are held to a stricter rule than reads. Inside an active scope they are blocked; outside
// any scope they are still blocked while a plan exists and the current plugin is a host-output
// one, although that plugin's reads then take the ordinary path.
int mod_host_output_write_blocked(void)
{
    const LumivaneV4::RuntimeMods& r = LumivaneV4::mod_runtime_state();
    if (in_scope()) return 1;
    if (s_host_output_depth > 0) return 0;
    return r.own_features_plan && r.current_plugin && r.current_plugin->host_output ? 1 : 0;
}

uint32_t ho_peek_word(uint32_t addr) { return peek_aligned(addr); }
// Guest words are little-endian: for 0x80001002 the word at 0x80001000 is shifted right by 16,
// giving its upper half. Bit 0 of the address is ignored.
uint16_t ho_peek_half(uint32_t addr) { return uint16_t(peek_aligned(addr) >> ((addr & 2) * 8)); }
// The low two address bits choose the byte, so an address ending in 3 shifts by 24.
uint8_t ho_peek_byte(uint32_t addr) { return uint8_t(peek_aligned(addr) >> ((addr & 3) * 8)); }
void ho_drop_word(uint32_t, uint32_t) {}
void ho_drop_half(uint32_t, uint16_t) {}
void ho_drop_byte(uint32_t, uint8_t) {}

uint8_t psx_mod_read_byte(uint32_t addr) { return in_scope() ? ho_peek_byte(addr) : uint8_t(psx_read_byte(addr)); }
uint16_t psx_mod_read_half(uint32_t addr) { return in_scope() ? ho_peek_half(addr) : uint16_t(psx_read_half(addr)); }
uint32_t psx_mod_read_word(uint32_t addr) { return in_scope() ? ho_peek_word(addr) : psx_read_word(addr); }

void psx_mod_write_byte(uint32_t addr, uint8_t value)
{
    if (!mod_host_output_write_blocked()) psx_host_write_byte(addr, value);
}

void psx_mod_write_half(uint32_t addr, uint16_t value)
{
    if (!mod_host_output_write_blocked()) psx_host_write_half(addr, value);
}

void psx_mod_write_word(uint32_t addr, uint32_t value)
{
    if (!mod_host_output_write_blocked()) psx_host_write_word(addr, value);
}

// Use this and not psx_mod_write_word for instructions: it also marks the four bytes as
// executable, by physical address. A blocked write returns before the marking, so nothing is
// marked that was not written.
void psx_mod_write_code_word(uint32_t addr, uint32_t value)
{
    if (mod_host_output_write_blocked()) return;
    psx_host_write_word(addr, value);
    dirty_ram_mark_executable_range(addr & kPhysicalMask, 4);
}

// Inside the scope the arena is left untouched and the caller gets 0, so mods must be ready for a
// zero address.
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment)
{
    return in_scope() ? 0 : psx_mod_memory_alloc(size, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment)
{
    return in_scope() ? 0 : psx_mod_gpu_dma_memory_alloc(size, alignment);
}

// Names of 64 bytes or more are refused, so the copy below is never cut short and later lookups
// compare whole names. Registering a known name again replaces its handler, which works even when
// the table is full; a seventeenth distinct name returns 0.
int psx_mod_register_command(const char* name, ModCommandHandler handler)
{
    if (!name || !*name || !handler || std::strlen(name) >= kCommandNameBytes) return 0;
    std::lock_guard<std::mutex> lock(g_mod_commands_lock);
    for (int32_t i = 0; i < g_mod_command_count; ++i)
        if (std::strcmp(g_mod_commands[i].name, name) == 0) {
            g_mod_commands[i].handler = handler;
            return 1;
        }
    if (size_t(g_mod_command_count) >= kMaxCommands) return 0;
    ModCommand& c = g_mod_commands[g_mod_command_count++];
    std::snprintf(c.name, sizeof c.name, "%s", name);
    c.handler = handler;
    return 1;
}

int psx_mod_run_command(const char* name, const char* args, char* out, int out_size)
{
    if (!out || out_size <= 0) return -1;
    ModCommandHandler handler = nullptr;
    {
        // The handler is copied out under the lock and called after its release. A handler may
        // register or run commands itself, and would deadlock on this non-recursive mutex if it
        // were still held.
        std::lock_guard<std::mutex> lock(g_mod_commands_lock);
        for (int32_t i = 0; name && i < g_mod_command_count; ++i)
            if (std::strcmp(g_mod_commands[i].name, name) == 0) handler = g_mod_commands[i].handler;
    }
    // Cleared before the handler check, so an unknown name leaves an empty string together with
    // the -1.
    out[0] = '\0';
    if (!handler) return -1;
    const int result = handler(args ? args : "", out, out_size);
    // Ends the text even if the handler filled the whole buffer, at the cost of its last byte.
    out[out_size - 1] = '\0';
    return result;
}

void psx_mod_counter_add(const char* name, uint32_t amount)
{
    if (!name || !*name) return;
    // Each counter remembers the vblank count of its latest addition, not of its first.
    const uint64_t stamp = mod_runtime_vblank_count();
    for (uint64_t i = 0; i < g_mod_counter_count; ++i) {
        ModCounter& c = g_mod_counters[i];
        // Stored names have at most 63 characters and a terminator within these 64 bytes. A longer
        // name that shares the first 63 still differs at the terminator and does not match.
        if (std::strncmp(c.name, name, sizeof c.name) != 0) continue;
        c.count += amount;
        c.stamp = stamp;
        return;
    }
    // A name too long to copy whole would merge with others: it counts as overflow.
    if (g_mod_counter_count >= kMaxCounters || std::strlen(name) >= kCommandNameBytes) {
        // Overflow adds up the amounts, not the number of refused calls. Counters already in the
        // table keep counting when it is full.
        g_mod_counter_overflow += amount;
        return;
    }
    ModCounter& c = g_mod_counters[g_mod_counter_count++];
    std::snprintf(c.name, sizeof c.name, "%s", name);
    c.count = amount;
    c.stamp = stamp;
}

// Returns how many counters exist, not how many were copied: with five counters and a max of 3,
// three are filled and 5 is returned. A max of 0 therefore asks for the size. Each output pointer
// may be null, and the names point into the table itself.
int psx_mod_counters_snapshot(const char** names, uint64_t* counts, uint64_t* stamps, int max,
                              uint64_t* overflow_out)
{
    const uint64_t n = max > 0 ? std::min<uint64_t>(g_mod_counter_count, uint64_t(max)) : 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (names) names[i] = g_mod_counters[i].name;
        if (counts) counts[i] = g_mod_counters[i].count;
        if (stamps) stamps[i] = g_mod_counters[i].stamp;
    }
    if (overflow_out) *overflow_out = g_mod_counter_overflow;
    return int(g_mod_counter_count);
}

int psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }
int psx_mod_widescreen_view_x_margin(void) { return gpu_ws_configured_x_reveal(); }
void psx_mod_set_widescreen_view_anchor(int enable, int anchor) { gpu_ws_set_manual_view_anchor(enable, anchor); }
// The GPU-side names are nearly alike but are separate functions: tagging goes to
// gpu_ws_tag_hud_primitive, anchoring to gpu_ws_tag_hud_prim. Take care not to swap them.
void psx_mod_tag_hud_primitive(uint32_t packet_addr, int anchor) { gpu_ws_tag_hud_primitive(packet_addr, anchor); }
void psx_mod_anchor_hud_primitive(uint32_t packet_addr, int anchor) { gpu_ws_tag_hud_prim(packet_addr, anchor); }
void psx_mod_anchor_hud_primitive_projected(uint32_t packet_addr, int anchor)
{
    gpu_ws_tag_hud_prim_projected(packet_addr, anchor);
}
int psx_mod_set_gte_sxy_tracking(int enable) { return gpu_ws_set_gte_sxy_tracking(enable); }
int psx_mod_gte_sxy_recent(int x, int y) { return gpu_ws_gte_sxy_recent(x, y); }
void psx_mod_tag_screen_mask_quad(uint32_t packet_addr) { gpu_ws_tag_screen_mask_quad(packet_addr); }
void psx_mod_tag_radial_screen_mask_quad(uint32_t packet_addr, float factor)
{
    gpu_ws_tag_radial_screen_mask_quad(packet_addr, factor);
}
void psx_mod_tag_world_primitive(uint32_t packet_addr, int flag) { gpu_ws_tag_world_primitive(packet_addr, flag); }
void psx_mod_tag_feedback_rect(uint32_t packet_addr) { gpu_ws_tag_feedback_rect(packet_addr); }
void psx_mod_set_adaptive_backdrop_preload(int enable) { gpu_ws_set_adaptive_backdrop_preload(enable); }

int psx_mod_display_width(void)
{
    // Zeroed first, so a field the query leaves alone reads as 0.
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.width;
}

int psx_mod_display_height(void)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.height;
}

// The resource is resolved to a folder before the texture code is touched, so a resource without a
// path returns 0 and leaves the current pack setup as it was.
int psx_mod_set_hd_texture_pack(const char* resource, int replacements, int dump)
{
    char folder[4096] = {};
    if (!psx_mod_current_resource_path(resource, folder, sizeof folder)) {
        std::fprintf(stderr, "lumivane: HD textures require a selected pack folder\n");
        return 0;
    }
    char error[512] = {};
    if (!gpu_hd_textures_configure(folder, replacements, dump, error, sizeof error)) {
        std::fprintf(stderr, "lumivane: HD textures: %s\n", error);
        return 0;
    }
    std::printf("lumivane: HD textures: %s (replacements %s, dumping %s)\n", folder, replacements ? "on" : "off",
                dump ? "on" : "off");
    return 1;
}

int psx_mod_set_hd_texture_dump(int enable)
{
    GpuHdTexturesDiag diag{};
    gpu_hd_textures_get_diag(&diag);
    // Dumping can be switched only once a pack folder has been configured, since the root is empty
    // or null otherwise.
    if (!diag.root || !*diag.root) return 0;
    gpu_hd_textures_set_dump_enabled(enable);
    return 1;
}

int psx_mod_reload_hd_texture_pack(void)
{
    char error[512] = {};
    const int result = gpu_hd_textures_reload(error, sizeof error);
    // Any nonzero result is passed on unchanged; only 0 means failure and prints the message.
    if (result) return result;
    std::fprintf(stderr, "lumivane: HD textures: %s\n", error);
    return 0;
}

}  // extern "C"
