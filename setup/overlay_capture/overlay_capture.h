#pragma once
// Overlay capture, autocapture, the autocompiler and the start-up worker that
// configures them: code the game loads at run time is preserved from RAM into
// "overlay_captures.json", compiled in the background by the toolkit's
// compile tool, and picked up by the overlay loader's rescan.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {

// Capture store.
int overlay_capture_set_path(const char* path);
int overlay_capture_set_out_dir(const char* folder);
void overlay_capture_set_enabled(int on);
void overlay_capture_configure_history(int on, const char* persist_folder, const char* game_id);
void overlay_capture_on_dma(uint32_t ram_offset, uint32_t length, const uint8_t* data);
void overlay_capture_before_dma(uint32_t address, uint32_t length);
uint64_t overlay_capture_write_json(void);
uint32_t overlay_capture_count(void);
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size);
int overlay_capture_queue_report_json(char* buffer, int size);
void overlay_capture_wait_pending(void);
int overlay_capture_active(void);
const char* overlay_capture_path(void);
// FNV-1a 64 with the store's own offset basis; names history files.
uint64_t overlay_capture_hash(const void* data, size_t length);
void overlay_capture_reset_for_tests(void);

// Autocapture.
void overlay_autocapture_set_enabled(int on);
void overlay_autocapture_tick(void);
void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile);
const char* overlay_autocapture_gate_name(void);
// The background write job and the pending compile request, for diagnostics.
void overlay_autocapture_get_jobs(int* write_state, int* write_job_pending, uint32_t* write_job_attempts,
                                  int* provider_pending, uint32_t* provider_attempts);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_shutdown(void);
void dirty_ram_dispatch_evidence_clear(uint32_t first, uint32_t count);
void overlay_autocapture_reset_for_tests(void);

// Autocompile and the code provider.
struct CodeProvider {
    const char* name;
    int (*configured)(void);
    int (*request)(void);
    int (*busy)(void);
    void (*poll)(void);
};
int autocompile_set_cache_paths(const char* cache_root, const char* capture_store);
int autocompile_configure(const char* command, const char* working_folder);
int autocompile_configured(void);
int autocompile_busy(void);
int autocompile_request(void);
void autocompile_poll_main(void);
void autocompile_shutdown(void);
const char* autocompile_degraded_reason(void);
int autocompile_status_json(char* buffer, int size);
// The run report: totals, failure classes and the output tail; "{}" (2) when it does not fit.
int autocompile_report_json(char* buffer, int size);
int autocompile_toolchain_available(void);
int autocompile_check_toolchain_hash(const char* header_folder, uint32_t expected);
int code_provider_init(const char* backend, int gcc_available);
const CodeProvider* code_provider_active(void);

struct AutocompileRunStats {
    uint32_t runs, fails, rescans, runs_stopped_at_quit, consecutive_failures;
    int32_t last_exit;
    uint32_t shard_ok, shard_failed, shard_skipped;
    int32_t result_seen;
    int32_t parse_failures;
    uint64_t retry_ms;  // until the next request may start (0: now)
    uint32_t units_compiled, units_failed, units_skipped;  // over every run with a result
};
void autocompile_get_stats(AutocompileRunStats* out);
void autocompile_reset_for_tests(void);

}  // extern "C"

// What start-up hands the overlay worker.
struct OverlayWorkerConfig {
    std::string program_path;  // argv[0]
    std::string game_folder;
    std::string game_id;
    bool history_on = false;
    std::string persist_folder;
    uint32_t config_hash = 0;
    std::vector<uint32_t> native_block_seeds;
    std::string backend;
    std::string game_description;  // the --game value; empty when absent
    bool gcc_command_given = false;
    std::string gcc_command;
    bool tcc_command_given = false;
    std::string tcc_command;
};

// The worker body; false with a message when start-up must refuse.
bool overlay_worker_run(const OverlayWorkerConfig& config, std::string* error);
// The POSIX-shell quoting the worker's commands use.
std::string overlay_shell_quote(const std::string& text);
