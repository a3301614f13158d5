#pragma once
// The setup host: the same executable, built with a code-generation
// configuration, finds the project that holds the game description and the
// recompilation toolkit, drives the toolkit to generate and build the product,
// and once a product exists hands every start over to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "setup/launcher_game_info.h"

extern "C" {

// Null or empty slots take their defaults; a configuration without a build
// target or product name counts as absent.
struct CodegenHostConfig {
    const char* display_name;
    const char* project_root_env;
    const char* build_dir_env;
    const char* force_setup_env;
    const char* cli_script;
    const char* root_marker;
    const char* config_file;
    const char* game_dispatch;
    const char* build_dir;
    const char* cmake_target;
    const char* exe_basename;
    const char* generate_note;
    const char* external_rebuild_note;
    const char* manual_note;
    const char* reserved;
};

extern const CodegenHostConfig kCodegenConfig;

// What the setup host needs of the launcher and the start-up above it; the
// host installs them at start.
struct CodegenLauncherServices {
    // 1 with the executable the launcher recorded for a relaunch.
    int (*relaunch_exe)(char* out, size_t size);
    // The launcher's status row for "bios" or "disc".
    void (*note_launcher)(const char* row, const char* text);
};
void codegen_host_install_launcher_services(const CodegenLauncherServices* services);

void psx_game_codegen_forward_if_built(int argc, char** argv);
void psx_game_codegen_setup_apply(TolvikLauncherCGameInfo* info);
[[noreturn]] void psx_game_codegen_relaunch_or_exit(const char* disc_path);

void lumivane_codegen_host_forward_if_built(const CodegenHostConfig* cfg, int argc, char** argv);
void lumivane_codegen_host_apply(TolvikLauncherCGameInfo* info, const CodegenHostConfig* cfg);
[[noreturn]] void lumivane_codegen_host_relaunch_or_exit(const char* disc_path);
int lumivane_codegen_host_sources_missing(const CodegenHostConfig* cfg);

// Launcher hooks.
int host_persist_setup(void* user, const char* disc, const char* bios);
int host_persist_setup_discs(void* user, const char* const* discs, int count, const char* bios);
int host_disc_verify(const char* disc_path, TolvikLauncherCDiscVerify* out);
void host_persist_setup_record(void* user, const char* rom, const char* bios, const char* extra, LauncherModel* model);
void host_persist_setup_discs_record(void* user, const char** discs, int count, const char* bios, LauncherModel* model);
int host_toolchain_is_ready_record(LauncherModel* model);
// Puts the setup host's disc check (a disc the toolkit refused stays refused)
// in front of the record's own; apply does it too.
void psx_setup_wrap_disc_verify(TolvikLauncherCGameInfo* info);
int host_prepare_generate(const char* disc, char* result, size_t result_size, char* message, size_t message_size,
                          TolvikProgressFn progress, void* ctx);
int host_rebuild_game(const char* disc, char* result, size_t result_size, char* message, size_t message_size,
                      TolvikProgressFn progress, void* ctx);
int host_pgo_optimize(const char* disc, char* result, size_t result_size, char* message, size_t message_size,
                      TolvikProgressFn progress, void* ctx);
int host_toolchain_is_ready(void);
int host_ensure_toolchain_with_progress(int mode, const char* archive, char* message, size_t message_size,
                                        TolvikProgressFn progress, void* ctx);
int host_toolchain_update_available(char* text, size_t size, char* text2, size_t size2);
const char* host_toolchain_repair_note(void);

// The launcher's disc check after a failed toolkit run.
void psx_setup_refusal_after_prepare(const char* disc, long exit_code, int refused_given_disc);

}  // extern "C"

namespace setup_host {

constexpr int kMaxDiscs = 8;

// Process-wide state of the setup host; everything starts empty.
struct CodegenHostState {
    const CodegenHostConfig* cfg = nullptr;
    std::string project_root;
    std::string display;
    std::string cmake_target;
    std::string exe_basename;
    std::string build_dir;
    std::string exe_path;
    bool ready = false;
    std::string cli_path;
    std::string game_toml;
    std::string python;
    std::string cmake;
    std::string toolchain_bin;
    std::string cli_toolchain_bin;
    std::string tc_repair_note;
    long cli_last_exit_code = -1;
    int cli_refused_given_disc = 0;
    std::string wizard_bios;
    bool wizard_bios_explicit = false;
    std::string wizard_discs[kMaxDiscs];
    int wizard_disc_count = 0;
    std::string refused_disc;
    std::string disc_paths[kMaxDiscs];
    int disc_path_count = 0;
    TolvikLauncherCDisc disc_roster[kMaxDiscs] = {};
    TolvikDiscVerifyFn inner_disc_verify = nullptr;
    std::string loop_breaker_note;
};
extern CodegenHostState g_state;
// Back to the empty state (a new launcher start, or a test).
void codegen_state_reset();
// The launcher's status row, through the installed services.
void note_launcher(const char* row, const char* text);

// Fixed values of this host.
inline constexpr const char* kRetailBiosStems = "SCPH1001";
inline constexpr const char* kRetailBiosId = "SCPH-1001";
inline constexpr uint32_t kRetailBiosCrc32 = 0x37157331;
inline constexpr uint32_t kRetailBiosBytes = 524288;
inline constexpr const char* kDiagnosticDir = "build-diagnostic";
inline constexpr const char* kDiagnosticMarker = "diagnostic-mode.txt";

// Configuration slots with their defaults.
const char* cfg_display_name();
const char* cfg_cli_script();
const char* cfg_root_marker();
const char* cfg_config_file();
const char* cfg_game_dispatch();
bool cfg_usable(const CodegenHostConfig* cfg);

// Paths and small files.
bool join_path(std::string& out, const std::string& folder, const std::string& name, size_t size = 1100);
std::string folder_of(const std::string& path);
bool is_file(const std::string& path);
bool is_folder(const std::string& path);
void write_line_file(const std::string& path, const std::string& text);
void write_sidecar_near_exe(const std::string& exe, const char* name, const std::string& text);
bool absolutize_existing_file(std::string& out, const std::string& name);
std::string first_line_trimmed(const std::string& path, size_t max_bytes = 8239);
bool env_on(const char* name);  // set, not empty, first character not '0'

// Project discovery and build paths.
bool discover_project_root();
bool looks_like_project_root(const std::string& folder);
bool walk_up_for_project_root(const std::string& folder);
bool try_tervask_src_current(const std::string& folder);
bool resolve_host_exe_dir(std::string& out);
bool resolve_cli_path(const std::string& folder, std::string& out);
// The retail BIOS stems of 1 to 511 characters, in order.
std::vector<std::string> retail_bios_stems();
bool bios_backends_missing();
bool game_dispatch_present();
bool resolve_build_paths();
bool host_self_exe_path(std::string& out);
bool host_paths_same_file(const std::string& a, const std::string& b);
bool path_inside(const std::string& path, const std::string& folder);
int handover_adds_launcher(int argc, char** argv);
bool diagnostic_requested(int argc, char** argv);
std::string resolve_diagnostic_exe_path();
bool diagnostic_build_present();
void sync_project_disc_cfg_to_product(const std::string& product);
void sync_project_settings_to_product(const std::string& product);

// Toolkit runs.
bool find_python(std::string& out);
int run_cli_posix(const char* const* argv, TolvikProgressFn progress, void* ctx, char* message,
                  size_t message_size, const char* label);
bool json_get_string(const std::string& line, const char* name, std::string& out, size_t size);
bool find_on_path(const char* program, std::string& out);
// Runs a program from an argument vector with both outputs discarded; its exit
// status (1 when it could not start or ended on a signal).
int run_quiet(const char* const* argv);

// Toolchain readiness.
bool host_system_toolchain_ready();
bool host_portable_cmake_ready();
bool host_system_compiler_ready();
bool resolve_toolchain_bin();
bool resolve_toolchain_bin_under(const std::string& folder);
bool developer_tools_present();
// Toolchain versions compared component by component (a leading v is ignored).
bool toolchain_version_meets(const std::string& have, const std::string& need);

// Disc and BIOS persistence.
bool resolve_bios_arg(std::string& out);

// Codegen actions.
int host_rebuild_game_ex(const char* disc, int pgo, int diagnostic, char* result, size_t result_size, char* message,
                         size_t message_size, TolvikProgressFn progress, void* ctx);
bool host_build_diagnostic_on_demand(std::string& result, std::string& message);
void host_update_disc_set(TolvikProgressFn progress, void* ctx);
const char* host_loop_breaker_note();
const char* loop_breaker_note_at(long long now);  // now in seconds since 1970
void host_clear_generate_stamp();
int read_game_disc_set(const std::string& game_toml, std::string* out, int max);
[[noreturn]] void run_setup_selfcheck(int argc, char** argv);
[[noreturn]] void run_collect_diagnostics();
std::string host_json_str(const std::string& text);

// Copies text into a caller's buffer, never ending in a broken UTF-8 sequence.
void copy_message(char* out, size_t size, const std::string& text);
void progress_note(TolvikProgressFn progress, void* ctx, const char* text, float fraction);

}  // namespace setup_host
