#pragma once
// The launcher records the setup host fills and reads: the game-info record's
// setup members, a disc of a roster and a disc check's verdict.
#include <cstddef>

extern "C" {

// Progress of a setup job: a text (or null) and a fraction; a negative fraction
// carries no new one.
typedef void (*TolvikProgressFn)(void* ctx, const char* text, float fraction);

struct TolvikLauncherCDisc {
    int number;  // <= 0: index + 1
    const char* label;
    const char* default_path;
};

enum TolvikDiscVerdict { TOLVIK_VERDICT_OK = 1, TOLVIK_VERDICT_WARNING = 2, TOLVIK_VERDICT_REFUSED = 3 };

struct TolvikLauncherCDiscVerify {
    char serial[16];
    int verdict;
    int track_count;
    char needed_serial[96];
};

typedef int (*TolvikDiscVerifyFn)(const char* disc_path, TolvikLauncherCDiscVerify* out);
typedef int (*TolvikSetupJobFn)(const char* disc, char* result, size_t result_size, char* message,
                                size_t message_size, TolvikProgressFn progress, void* ctx);

struct TolvikLauncherCGameInfo {
    int setup_mode;
    int setup_wizard_open;
    int setup_generate_required;
    int (*persist_setup)(void* user, const char* disc, const char* bios);
    void* setup_user;
    const TolvikLauncherCDisc* setup_discs;
    int setup_disc_count;
    int (*persist_setup_discs)(void* user, const char* const* discs, int count, const char* bios);
    TolvikDiscVerifyFn disc_verify;
    TolvikSetupJobFn prepare_generate;
    TolvikSetupJobFn rebuild_game;
    TolvikSetupJobFn pgo_optimize;
    int generate_offered;
    int rebuild_after_generate;
    int relaunch_after_build;
    int toolchain_offered;
    const char* generate_title;
    const char* generate_progress;
    const char* generate_done;
    const char* generate_button;
    const char* generate_note;
    const char* rebuild_progress;
    const char* rebuild_done;
    const char* pgo_progress;
    const char* pgo_done;
    int (*toolchain_is_ready)(void);
    int (*toolchain_ensure)(int mode, const char* archive, char* message, size_t message_size,
                            TolvikProgressFn progress, void* ctx);
    int (*toolchain_update_available)(char* text, size_t size, char* text2, size_t size2);
    const char* (*toolchain_repair_note)(void);
};

}  // extern "C"
