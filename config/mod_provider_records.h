/*
 * Fixes the memory layout through which a launcher queries and changes mods. The caller walks
 * packages or features by index, receives copies in fixed-size records, and hands the ids from
 * those records back to the callbacks that enable, configure or remove things. Options, choices,
 * diagnostics and resources hang below a package or feature and are fetched the same way. The
 * assertions at the end hold sizes and key offsets in place, so a changed field stops the build.
 */
#pragma once
// The launcher's view of mods: one table of callbacks that the mod runtime
// publishes (and the player settings wrap), and the fixed-size records its
// getters fill. Texts are NUL-terminated char arrays; every callback takes the
// table's user pointer first.
#include <cstddef>
#include <cstdint>

struct TolvikLauncherCModAuthorLink {
    char name[64];
    char url[256];
};

struct TolvikLauncherCModPackage {
    // Holds 95 characters and the NUL. Ids return to the callbacks as plain strings, so a
    // shortened one would no longer name the same package.
    char id[96];
    char version[32];
    char name[128];
    char author[96];
    TolvikLauncherCModAuthorLink author_links[8];
    int author_link_count;
    char description[512];
    char license[64];
    char source_name[128];
    char source_url[256];
    char note[256];
    int enabled;
    int option_count;
    int removable;
    int has_note;
};

struct TolvikLauncherCModOption {
    char id[96];
    char label[128];
    char description[512];
    char group[96];
    char value[128];
    char default_value[128];
    int kind;  // 0 boolean, 1 choice, 2 integer
    // The 64-bit alignment puts four bytes of padding between kind and this field: kind ends at
    // 1092 and min starts at 1096.
    int64_t min;
    int64_t max;
    int64_t step;
    int choice_count;
    int disabled;
};

struct TolvikLauncherCModChoice {
    char value[128];
    char label[128];
};

struct TolvikLauncherCModVersion {
    char version[32];
    int selected;
    int removable;
};

struct TolvikLauncherCModFeature {
    char id[96];
    // The feature carries its package's id, version and name, so a feature list needs no second
    // lookup. Feature callbacks take this id along with the feature's own.
    char package_id[96];
    char package_version[32];
    char package_name[128];
    char name[128];
    char author[96];
    TolvikLauncherCModAuthorLink author_links[8];
    int author_link_count;
    char description[512];
    char source_name[128];
    char source_url[256];
    char group[96];
    char note[256];
    int enabled;
    int option_count;
    int has_note;
    int camera;  // the feature adds live camera input; no provider here sets it
    int hidden;
    int channel;  // 0 stable, 1 experimental, 2 developer
    int quick;
    int vsync_off;
};

struct TolvikLauncherCModDiagnostic {
    int severity;
    char subject[192];
    char message[512];
    char other_package[96];
    char other_feature[96];
};

struct TolvikLauncherCModResource {
    char id[96];
    char label[128];
    char description[512];
    char path[1024];
    char status[256];
    char file_patterns[128];
    char file_description[128];
    int required;
    int present;
    char format[64];
};

using TolvikLauncherCModProgressFn = int (*)(void* progress_user, float fraction, const char* text);

// 35 pointer-sized slots; an empty slot is an absent capability.
struct TolvikLauncherCModProvider {
    // Handed back unchanged as the first argument of every callback, which lets the provider find
    // its own state without globals.
    void* user;
    int (*package_count)(void* user);
    // The record belongs to the caller and the provider fills it in. Like the other function
    // slots, this one needs a null test before the call.
    int (*package_get)(void* user, int index, TolvikLauncherCModPackage* out);
    // No callback counts a package's options; the number comes from option_count in the package
    // record. In the same way, choice_count in the option record bounds choice_get.
    int (*option_get)(void* user, const char* package_id, int index, TolvikLauncherCModOption* out);
    int (*choice_get)(void* user, const char* package_id, const char* option_id, int index,
                      TolvikLauncherCModChoice* out);
    int (*version_count)(void* user, const char* package_id);
    int (*version_get)(void* user, const char* package_id, int index, TolvikLauncherCModVersion* out);
    int (*install)(void* user, const char* archive_path);
    int (*remove)(void* user, const char* package_id, const char* version);
    int (*enable)(void* user, const char* package_id, int enabled);
    int (*select)(void* user, const char* package_id, const char* version);
    int (*set_option)(void* user, const char* package_id, const char* option_id, const char* value);
    int (*commit)(void* user, const char* disc_path);
    // Hands out a pointer instead of filling a record, so the caller does not own the text.
    const char* (*error)(void* user);
    int (*feature_count)(void* user);
    int (*feature_get)(void* user, int index, TolvikLauncherCModFeature* out);
    // Uses the same option record as option_get, but needs the feature id as well as the package
    // id.
    int (*feature_option_get)(void* user, const char* package_id, const char* feature_id, int index,
                              TolvikLauncherCModOption* out);
    int (*feature_choice_get)(void* user, const char* package_id, const char* feature_id, const char* option_id,
                              int index, TolvikLauncherCModChoice* out);
    int (*feature_enable)(void* user, const char* package_id, const char* feature_id, int enabled);
    int (*feature_set_option)(void* user, const char* package_id, const char* feature_id, const char* option_id,
                              const char* value);
    int (*diagnostic_count)(void* user, const char* package_id, const char* feature_id);
    int (*diagnostic_get)(void* user, const char* package_id, const char* feature_id, int index,
                          TolvikLauncherCModDiagnostic* out);
    // This slot and the next are plain strings, not callbacks, and take no user pointer.
    const char* package_extension;
    const char* package_file_description;
    int (*commit_netplay)(void* user, const char* disc_path);
    int (*feature_resource_count)(void* user, const char* package_id, const char* feature_id);
    int (*feature_resource_get)(void* user, const char* package_id, const char* feature_id, int index,
                                TolvikLauncherCModResource* out);
    int (*feature_resource_set_path)(void* user, const char* package_id, const char* feature_id,
                                     const char* resource_id, const char* path);
    // Load failures reuse the diagnostic record but are listed for the whole provider, without a
    // package or feature id.
    int (*load_failure_count)(void* user);
    int (*load_failure_get)(void* user, int index, TolvikLauncherCModDiagnostic* out);
    // These two 32-bit fields share slot 30. Widening either one would move prepare and everything
    // after it.
    int32_t hide_hidden_features;
    int32_t prepare_supported;
    int (*prepare)(void* user, const char* disc_path);
    uint64_t (*prepare_token)(void* user);
    int (*feature_set_quick)(void* user, const char* package_id, const char* feature_id, int visible);
    // Two separate pointers travel here: user goes to the provider, while progress_user is meant
    // for the progress function's first argument.
    int (*commit_with_progress)(void* user, const char* disc_path, TolvikLauncherCModProgressFn progress,
                                void* progress_user);
};

static_assert(sizeof(TolvikLauncherCModAuthorLink) == 320);
// The record has no padding: 352 bytes of leading text, 2560 of links, 4 for the count, 1216 of
// text and 16 for the last four ints make 4148.
static_assert(sizeof(TolvikLauncherCModPackage) == 4148);
static_assert(sizeof(TolvikLauncherCModOption) == 1128);
static_assert(sizeof(TolvikLauncherCModChoice) == 256);
static_assert(sizeof(TolvikLauncherCModVersion) == 40);
static_assert(sizeof(TolvikLauncherCModFeature) == 4420);
static_assert(sizeof(TolvikLauncherCModDiagnostic) == 900);
static_assert(sizeof(TolvikLauncherCModResource) == 2344);
// Counts slots of 8 bytes, so the header compiles only where pointers are 64 bits wide.
static_assert(sizeof(TolvikLauncherCModProvider) == 35 * 8);
// The total size would not reveal two swapped slots, so a few offsets are pinned as well: one
// early, one at the shared 32-bit pair and one at the last slot.
static_assert(offsetof(TolvikLauncherCModProvider, error) == 13 * 8);
static_assert(offsetof(TolvikLauncherCModProvider, hide_hidden_features) == 30 * 8);
static_assert(offsetof(TolvikLauncherCModProvider, commit_with_progress) == 34 * 8);
