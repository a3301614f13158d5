/*
 * Checks mod manifests against the registered plugins from the command line, and applies the
 * selected mods when a session starts. The session part keeps a fixed order: services and the
 * reset hook come before activation, while the audio length, load acceleration, overrides,
 * save-state scope and display aspect are taken up after it. A failed activation,
 * immediate-session check, save-state scope or netplay card check ends the start with exit status
 * 1.
 */
#include "host/mod_plugins.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/player_message.h"
#include "present/host_interface.h"
#include "host/start_refusal.h"
#include "mods/mod_function_overrides.h"
#include "mods/mod_hooks.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_motion.h"
#include "runtime/render/passes/projection_replay.h"
#include "runtime/render/passes/vr_pose.h"
#include "mods/mod_netplay.h"
#include "mods/mod_runtime.h"
#include "present/netplay_gates.h"
#include "present/pacing.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/devices/sio/memcard.h"
#include "present/mod_hooks.h"
#include "runtime/savestate/savestate_slots.h"

// Mods find the motion, projection-replay and pose functions by name in the
// program; nothing in it calls them, so one of each file is listed here to
// keep them among the executable's exported symbols.
extern "C" __attribute__((used)) const void* const g_mod_exported_functions[] = {
    reinterpret_cast<const void*>(&psx_projection_create),
    reinterpret_cast<const void*>(&psx_motion_set_create),
    reinterpret_cast<const void*>(&vr_pose_to_view),
};

namespace host {

int run_mod_plugin_audit(int argc, char** argv, int audit_index)
{
    std::vector<std::filesystem::path> folders;
    // For the arguments --audit-mod-plugins a b --x, with audit_index at the first, the loop takes
    // a and b and stops at --x.
    for (int i = audit_index + 1; i < argc && std::strncmp(argv[i], "--", 2) != 0; ++i) folders.emplace_back(argv[i]);
    const LumivaneV4::ModPluginAudit audit = LumivaneV4::mod_audit_registered_plugins(folders);
    const std::vector<std::string> registered = LumivaneV4::mod_registered_plugin_ids();
    std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
                size_t(audit.manifests), audit.declared.size(), registered.size());
    for (const std::string& e : audit.errors) std::printf("  manifest error: %s\n", e.c_str());
    for (const std::string& id : audit.undeclared) std::printf("  UNDECLARED (can never run): %s\n", id.c_str());
    // An empty folder list fails the audit, so a command line that names no folder cannot pass by
    // finding nothing wrong. The registered count is printed but has no part in the result.
    const bool pass = !folders.empty() && audit.errors.empty() && audit.undeclared.empty();
    std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}

int session_mods_start(bool netplay, int32_t& audio_buffer_ms)
{
    const unsigned seq = s_player_message_seq;
    mod_runtime_install_services();
    // Set ahead of activation so that it is in place for it. It removes the HUD callback and
    // resets the projection session, so neither is carried over from an earlier set of plugins.
    mod_runtime_set_activation_reset_hook([] {
        psx_host_set_hud_draw_cb(nullptr, nullptr);
        psx_projection_reset_session();
    });
    mod_runtime_activate_plugins();
    if (const char* error = mod_runtime_activation_error()) {
        std::fprintf(stderr, "lumivane: %s\n", error);
        const std::string text = std::string("The game cannot start with the selected mods.\n\n") + error;
        refuse_start("mods", "Mods could not be applied", text, seq);
        return 1;
    }
    // The audio length and the gate are built from what the plugins asked for, so only once they are active.
    audio_buffer_ms = int32_t(psx_audio_sync_target(uint32_t(audio_buffer_ms)));
    mod_hooks_apply_load_acceleration();
    func_override_install();
    if (!psx_mod_immediate_session_valid()) {
        std::fputs("lumivane: immediate-selector enhancements are offline-only\n", stderr);
        return 1;
    }
    std::string scope, error;
    // The scope is handed over only when the lookup succeeded. If the lookup works but its scope
    // is refused, error can still be empty, and the text is then built from the scope itself.
    if (!LumivaneV4::mod_runtime_savestate_scope(scope, &error) || !savestate_set_content_scope(scope.c_str())) {
        savestate_set_content_scope("invalid");
        if (error.empty()) error = "invalid content scope " + scope;
        std::fprintf(stderr, "lumivane: cannot establish save-state scope: %s\n", error.c_str());
        const std::string text = "Save states cannot be kept apart for the selected mods.\n\n" + error;
        refuse_start("mods", "Mods could not be applied", text, seq);
        return 1;
    }
    // The other side cannot read cards in a mod's own format.
    if (netplay && memcard_extension_codec_active()) {
        std::fputs("lumivane: selected mod uses extended memory cards, which are unsupported in netplay\n", stderr);
        return 1;
    }
    // Both sides show a title's netplay game at the aspect its profile settled.
    if (netplay && psx_mod_netplay_profile()) {
        static constexpr unsigned kNum[] = {4, 16, 21}, kDen[] = {3, 9, 9};
        // Aspects 0, 1 and 2 pick 4:3, 16:9 and 21:9. A larger value such as 5 falls back to entry
        // 0, which keeps the index inside both tables.
        const uint32_t aspect = psx_mod_netplay_aspect() < 3 ? psx_mod_netplay_aspect() : 0;
        psx_mod_set_fixed_display_aspect(kNum[aspect], kDen[aspect]);
    }
    apply_netplay_local_viewport_aspect(netplay);
    return -1;
}

}  // namespace host
