/*
 * Prepares the overlay cache on a worker thread and, once that has succeeded, connects capture,
 * loading and autocompilation to the session. overlay_start fills the worker's config and launches
 * it; overlay_join waits, reads the result and installs the hooks, while overlay_wait only waits.
 * They share s_worker, whose result may be read only after the join, because the thread writes it
 * without a lock. With the cache off, s_worker stays null and the other calls have nothing to do.
 */
#include "host/overlay_start.h"

#include <cstdio>
#include <thread>

#include "diagnostics/crash_trace.h"
#include "host/game_description.h"
#include "host/session_shutdown.h"
#include "host/start_refusal.h"
#include "netplay/netplay.h"
#include "platform/platform.h"
#include "present/runtime_perf.h"
#include "present/vblank.h"
#include "runtime/bus/setup_services.h"
#include "runtime/savestate/savestate_frontend.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "platform/host_span.h"

namespace host {

namespace {

// The thread uses config, ok and error in place through a pointer, so the object must outlive the
// thread, and the config must be complete before the thread starts.
struct Worker {
    OverlayWorkerConfig config;
    std::thread thread;
    bool ok = true;
    std::string error;
};
Worker* s_worker = nullptr;

void background_services()
{
    uint64_t t = platform::performance_counter();
    {
        HostSpanScope span(HOST_SPAN_AUTOCAPTURE_TICK);
        overlay_autocapture_tick();
    }
    runtime_perf_add_since(&g_runtime_perf.autocapture, t);
    // A provider and its poll function are both optional. The counter is read again so that
    // capture time is not charged to polling.
    if (const CodeProvider* p = code_provider_active(); p && p->poll) {
        t = platform::performance_counter();
        HostSpanScope span(HOST_SPAN_PROVIDER_POLL);
        p->poll();
        runtime_perf_add_since(&g_runtime_perf.provider_poll, t);
    }
}

// The service and front-end tables are copied from those in force, changed and installed again, so
// that entries set elsewhere are kept.
void install_runtime_hooks()
{
    overlay_loader_install_services();
    overlay_loader_set_resimulating_probe(psx_netplay_is_resimulating);
    PsxSetupServices s = g_setup_services;
    s.overlay_capture_before_dma = overlay_capture_before_dma;
    s.overlay_capture_on_dma = overlay_capture_on_dma;
    s.autocompile_toolchain_available = autocompile_toolchain_available;
    setup_services_install(&s);
    SavestateFrontendHooks h = g_savestate_frontend;
    h.overlay_loader_set_load_freeze = [](int32_t frozen) { overlay_loader_set_load_freeze(frozen); };
    h.overlay_loader_clear_lazy_miss = overlay_loader_clear_lazy_miss;
    h.overlay_loader_registered_count = overlay_loader_registered_count;
    savestate_frontend_install(&h);
    g_host_frame_hooks.background_services = background_services;
    session_shutdown_set_step(ShutdownStep::Autocompile, [] {
        autocompile_shutdown();
        overlay_autocapture_shutdown();
    });
    session_shutdown_set_step(ShutdownStep::OverlayCapture, [] {
        // The wait comes first so that the JSON is written only after pending captures have ended.
        overlay_capture_wait_pending();
        overlay_capture_write_json();
    });
}

}  // namespace

void overlay_start(const GameDescriptionValues& game, const char* argv0, const std::string& game_option)
{
    if (!game.overlay_cache || s_worker) return;
    s_worker = new Worker;
    OverlayWorkerConfig& c = s_worker->config;
    c.program_path = argv0 ? argv0 : "";
    c.game_folder = game.project_root.string();
    c.game_id = game.id;
    c.history_on = game.overlay_capture_history;
    c.persist_folder = game.overlay_capture_persist_dir;
    c.config_hash = game.codegen_config_hash;
    c.native_block_seeds = game.overlay_native_block;
    c.backend = game.overlay_backend;
    c.game_description = game_option;
    // The flag tells a command that was given but is empty from one that was not given.
    c.gcc_command_given = game.overlay_autocompile_cmd.has_value();
    if (c.gcc_command_given) c.gcc_command = *game.overlay_autocompile_cmd;
    c.tcc_command_given = game.overlay_autocompile_cmd_tcc.has_value();
    if (c.tcc_command_given) c.tcc_command = *game.overlay_autocompile_cmd_tcc;
    Worker* w = s_worker;
    try {
        w->thread = std::thread([w] { w->ok = overlay_worker_run(w->config, &w->error); });
    } catch (...) {
        // If no thread can be started the work is done here, which holds up start-up but fills in
        // the same result. The thread is then not joinable, which is why both waiting functions
        // test for that.
        w->ok = overlay_worker_run(w->config, &w->error);
    }
}

void overlay_wait(void)
{
    if (s_worker && s_worker->thread.joinable()) s_worker->thread.join();
}

bool overlay_join(unsigned seq_seen)
{
    if (!s_worker) return true;
    Worker* w = s_worker;
    // overlay_wait may have joined the thread already, and a second join would throw.
    if (w->thread.joinable()) w->thread.join();
    if (!w->ok) {
        std::printf("lumivane: overlay cache init failed: %s\n", w->error.c_str());
        refuse_start("overlay_cache", "Game could not start",
                     "The cache of compiled game code could not be prepared, so the game cannot start.\n\n" + w->error,
                     seq_seen);
        psx_crash_trace_set_exit_origin("overlay_cache");
        return false;
    }
    // Reached only with a prepared cache, so a failed worker leaves no hooks installed.
    install_runtime_hooks();
    return true;
}

void overlay_report(void)
{
    if (!s_worker || !overlay_loader_active()) return;
    OverlayLoaderStats loader;
    overlay_loader_get_stats(&loader);
    AutocompileRunStats compile;
    autocompile_get_stats(&compile);
    std::printf("lumivane: overlays: %d librar%s loaded, %llu native calls; autocompile %u run%s, %u unit%s "
                "compiled, %u skipped, %u failed\n",
                loader.libraries, loader.libraries == 1 ? "y" : "ies", (unsigned long long)loader.native_calls,
                compile.runs, compile.runs == 1 ? "" : "s", compile.units_compiled,
                compile.units_compiled == 1 ? "" : "s", compile.units_skipped, compile.units_failed);
}

}  // namespace host
