#pragma once
// The mod provider as the settings and mods pages use it: finding features
// and options, drawing one option row, and sending changes, with every failure
// ending as the model's one status line.
#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

bool launcher_mod_feature_listed(const LauncherModel* model, const TolvikLauncherCModFeature& feature);
// The first listed feature of a package (and feature id when given); false when none.
bool mod_find_feature(const LauncherModel* model, const char* package, const char* feature,
                      TolvikLauncherCModFeature* out);
bool mod_find_option(const LauncherModel* model, const char* package, const char* feature, const char* option,
                     TolvikLauncherCModOption* out);
void mod_note_error(LauncherModel* model);
bool change_mod_feature(LauncherModel* model, const TolvikLauncherCModFeature& feature, bool on);
bool mod_set_option(LauncherModel* model, const char* package, const char* feature, const char* option,
                    const char* value);
void draw_mod_feature_option(LauncherModel* model, const TolvikLauncherCModFeature& feature,
                             const TolvikLauncherCModOption& option);
// Every listed feature with its options (the mods page in features mode).
void draw_mod_features(LauncherModel* model, const LauncherTheme& theme);
// The installed packages with their details and options; an author line whose
// links open web addresses only.
void draw_mod_packages(LauncherModel* model, const LauncherTheme& theme);
void draw_linkified_mod_author(const char* author, const TolvikLauncherCModAuthorLink* links, int count,
                               const LauncherTheme& theme);

// The PlayStation settings page.
const char* psx_option_group(const char* option_id);
bool psx_option_advanced(const char* option_id);
int psx_general_columns(const LauncherModel* model, float width);
bool psx_preset_available(const LauncherModel* model);
bool psx_apply_preset(LauncherModel* model, bool best);
// "Faithful", "Best" or "Custom".
const char* psx_preset_in_force(const LauncherModel* model);
void draw_psx_settings_page(LauncherModel* model, const LauncherTheme& theme, int page);
