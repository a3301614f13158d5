// Save states, rewind and the rollback self-check in a session: where slot
// files live, the staged load of PSX_LOAD_SLOT, the frame-numbered state
// saves and the bindings of the CPU context.
#include "host/session_savestates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/savestate_notify.h"
#include "host/openxr_ready.h"
#include "host/savestate_disc_mount.h"
#include "host/session.h"
#include "mods/mod_host_requests.h"
#include "mods/mod_runtime.h"
#include "present/osd.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/state_services.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/module_registry.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/rewind.h"
#include "host/session_shutdown.h"
#include "diagnostics/debug_input.h"
#include "diagnostics/launch_timing.h"
#include "runtime/savestate/rollback_selfcheck.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/savestate_runtime.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/tas_stateio.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace host {

namespace {

constexpr int32_t kLastLoadSlot = 11;

// Host frames listed in PSX_TAS_SAVE_STATE_AT, ascending as given.
std::vector<uint32_t> s_save_frames;
std::string s_save_path;
std::string s_save_dir;  // without a path: one file per frame in this folder

void osd_push(const char* text, int32_t ms) { host_osd_push(text, ms); }

// A whole decimal number 0..11, nothing else.
bool parse_slot(const char* text, int32_t& slot)
{
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || *end || end == text || v < 0 || v > kLastLoadSlot) return false;
    // strtol takes leading blanks and a sign; the value must be digits only.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    slot = int32_t(v);
    return true;
}

void stage_load_slot()
{
    const char* v = std::getenv("PSX_LOAD_SLOT");
    if (!v || !*v) return;
    int32_t slot = -1;
    if (!parse_slot(v, slot)) {
        std::fprintf(stderr, "lumivane: PSX_LOAD_SLOT=%s ignored (expected 0..%d)\n", v, kLastLoadSlot);
        return;
    }
    if (savestate_request_load(slot)) {
        openxr_ready_record_load_request(slot, nullptr);
        std::printf("lumivane: PSX_LOAD_SLOT=%d staged\n", slot);
    } else {
        openxr_ready_record_load_request(slot, "state_load_failed");
        std::fprintf(stderr, "lumivane: PSX_LOAD_SLOT=%d could not be staged\n", slot);
    }
}

void read_save_frames()
{
    s_save_frames.clear();
    s_save_path.clear();
    s_save_dir.clear();
    const char* at = std::getenv("PSX_TAS_SAVE_STATE_AT");
    const char* path = std::getenv("PSX_TAS_SAVE_STATE_PATH");
    if (!at || !*at) return;
    for (const char* p = at; *p;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p) break;
        s_save_frames.push_back(uint32_t(v));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') break;
    }
    if (path && *path) s_save_path = path;
    else if (const char* dir = std::getenv("PSX_INPUT_ROUTE_CAPTURE_DIR"); dir && *dir) s_save_dir = dir;
}

// The frame's state save, queued for the next safe point.
void frame_state_save(uint64_t frame)
{
    for (uint32_t f : s_save_frames) {
        if (f != frame) continue;
        std::string path = s_save_path;
        if (path.empty() && !s_save_dir.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "/tas-state-%06u.pst", f);
            path = s_save_dir + name;
        }
        if (path.empty()) {
            std::fprintf(stderr, "[tas-stateio] save refused: no state path or capture dir at return %u\n", f);
            return;
        }
        if (!savestate_request_save_path(path.c_str(), f))
            std::fprintf(stderr, "[tas-stateio] save failed at return %u\n", f);
        return;
    }
}

// The player's rewind setting is the built-in rewind feature's request; a
// recording input route keeps the machine free of rewind loads.
void apply_rewind_setting()
{
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    const bool on = r.rewind.requested && !input_route_session_recording();
    psx_rewind_set_enabled(on ? 1 : 0);
    psx_rewind_set_depth(r.rewind.requested ? r.rewind.depth : int32_t(rewind_config::DEFAULT_DEPTH));
    psx_rewind_set_interval(r.rewind.requested ? r.rewind.interval : int32_t(rewind_config::DEFAULT_INTERVAL));
}

// The route words a state's manifest records: the debug pad route's when it
// plays one, else the admitted input route's (only one of them plays).
uint32_t route_words_consumed()
{
    const uint32_t debug_route = debug_server_input_route_consumed();
    return debug_route ? debug_route : input_route_session_release_consumed();
}

}  // namespace

void session_savestates(const Session& s, CPUState* cpu)
{
    savestate_runtime_install();
    savestate_notify_install();
    tas_stateio_set_input_consumed_source(route_words_consumed);
    SavestateFrontendHooks hooks = g_savestate_frontend;
    hooks.host_osd_push = osd_push;
    hooks.gpu_hd_textures_residency_save = gpu_hd_textures_residency_save;
    hooks.gpu_hd_textures_residency_load = gpu_hd_textures_residency_load;
    hooks.psx_frontend_savestate_mount_disc = psx_frontend_savestate_mount_disc;
    hooks.psx_frontend_savestate_mount_result = psx_frontend_savestate_mount_result;
    savestate_frontend_install(&hooks);
    host::savestate_disc_mount_reset();
    host::savestate_disc_mount_note_image(s.selected_disc, s.disc_path);

    const uint32_t bios = memory_get_bios_checksum();
    const uint32_t entry = s.game->entry_pc;
    savestate_set_unconfigured_note(entry ? nullptr : "save states need the game's entry address: start with --game");
    if (entry) {
        const BiosBackend* bundled = psx_bios_bundled();
        const bool open_bios = bundled && psx_bios_active == bundled;
        const uint32_t wordsum = bundled && bundled->image ? bundled->image->image_wordsum : 0;

        int32_t scope = 0;
        std::vector<int32_t> roster;
        if (s.roster.size() >= 2) {
            scope = s.selected_disc;
            for (size_t i = 0; i < s.roster.size(); ++i) roster.push_back(int32_t(i + 1));
        }
        savestate_set_disc_scope(scope);
        savestate_set_disc_roster(roster.data(), int32_t(roster.size()));
        // A disc picked later in the game moves the save states to that disc's scope.
        cdrom_set_disc_scope_sink(savestate_set_disc_scope);
        const std::string root = s.memcard_dir.string();
        savestate_configure(root.empty() ? nullptr : root.c_str(), bios, entry, open_bios ? "openbios" : "scph1001",
                            wordsum);
        apply_rewind_setting();
        psx_rewind_configure(bios, entry);
        session_shutdown_set_step(ShutdownStep::Rewind, psx_rewind_shutdown);
        {
            HostLaunchTimingScope timing(HOST_LAUNCH_SAVE_STATE, nullptr, nullptr);
            ++g_openxr_ready_execution_generation;
            stage_load_slot();
        }
        read_save_frames();
    }
    psx_selfcheck_init(cpu, bios, entry);
}

void session_savestates_frame(uint64_t frame)
{
    // Under reference timing the listed numbers are frame returns, saved at the CPU boundary.
    if (psx_reference_timing_active()) return;
    if (!s_save_frames.empty()) frame_state_save(frame);
}

}  // namespace host
