#pragma once
// The mod provider as the launcher's pages use it: which features and packages
// are listed, finding features and options, switching a feature, drawing one
// option row, and sending changes, with every failure ending as the model's
// one status line.
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

// Listing rules; null arguments are allowed.
int launcher_mod_feature_concealed(const TolvikLauncherCModProvider* provider, const TolvikLauncherCModFeature* feature);
int launcher_mod_feature_listed(const TolvikLauncherCModProvider* provider, const TolvikLauncherCModFeature* feature);
int launcher_mod_package_listed(const TolvikLauncherCModProvider* provider, const char* package_id);
int launcher_mod_listed_feature_count(const TolvikLauncherCModProvider* provider);
bool launcher_mod_feature_listed(const LauncherModel* model, const TolvikLauncherCModFeature& feature);
// The packages whose features the settings pages present instead of the Mods page.
bool mod_package_builtin(const char* package_id);

// The first feature of a package (and feature id when given) that is not
// concealed; false when none.
bool mod_find_feature(const LauncherModel* model, const char* package, const char* feature,
                      TolvikLauncherCModFeature* out);
bool mod_find_option(const LauncherModel* model, const char* package, const char* feature, const char* option,
                     TolvikLauncherCModOption* out);
// The provider's last error, else "The mod operation failed.".
void mod_note_error(LauncherModel* model);
bool change_mod_feature(LauncherModel* model, const TolvikLauncherCModFeature& feature, bool on);
bool mod_set_option(LauncherModel* model, const char* package, const char* feature, const char* option,
                    const char* value);
// Re-checks the BIOS when the model's BIOS state depends on mods.
void mod_refresh_bios(LauncherModel* model);

// One option row; a change goes to the provider.
void draw_mod_feature_option(LauncherModel* model, const TolvikLauncherCModFeature& feature,
                             const TolvikLauncherCModOption& option);
// The packages view's form: always the wide layout, package-level choices and set_option.
void draw_mod_package_option(LauncherModel* model, const TolvikLauncherCModPackage& package,
                             const TolvikLauncherCModOption& option);
bool draw_mod_text_option(const TolvikLauncherCModOption& option, char* out, size_t size);
bool draw_mod_integer_option(const TolvikLauncherCModOption& option, char* out, size_t size);
// A number option's text as the field shows it: the parsed value, else the
// minimum, kept in [minimum, maximum].
int64_t mod_integer_shown(const char* text, int64_t minimum, int64_t maximum);
// The value a number field commits: clamped, then snapped down onto the step
// grid that starts at the minimum.
int64_t mod_integer_commit(int64_t value, int64_t minimum, int64_t maximum, int64_t step);

// The Features view of the Mods page, and its pieces the packages view shares.
void draw_mod_features(LauncherModel* model, const LauncherTheme& theme);
bool mod_feature_less(const TolvikLauncherCModFeature& a, const TolvikLauncherCModFeature& b);
void draw_linkified_mod_author(const char* author, const TolvikLauncherCModAuthorLink* links, int count,
                               const LauncherTheme& theme);
void draw_mod_feature_diagnostics(const TolvikLauncherCModProvider* provider, const LauncherTheme& theme,
                                  const TolvikLauncherCModFeature& feature);
// "Install .psxmod": a package picked goes to the provider's install.
void draw_mod_install_button(LauncherModel* model);
// "Source: " and the project link.
void draw_mod_source_link(const char* label, const char* url, const LauncherTheme& theme);
// Lower-case ASCII substring search; an empty needle matches.
bool mod_search_matches(const std::string& haystack, const char* needle);
bool mod_text_matches(const char* search, const TolvikLauncherCModPackage* package);

// Files of a feature: the section, the picker and the prompt after enabling.
void draw_mod_feature_files(LauncherModel* model, const LauncherTheme& theme, const TolvikLauncherCModFeature& feature);
void pick_mod_feature_resource(LauncherModel* model, const char* package_id, const char* feature_id,
                               const TolvikLauncherCModResource& resource,
                               std::function<void(const char* path, bool accepted)> done);
void prompt_missing_mod_resources(LauncherModel* model, const char* package_id, const char* feature_id, int first);
bool launcher_directory_url(const char* path, std::string* url, std::string* error);
std::string launcher_directory_path_url(const std::string& path);

// The PlayStation settings page.
const char* psx_option_group(const char* option_id);
bool psx_option_advanced(const char* option_id);
int psx_general_columns(const LauncherModel* model, float width);
bool psx_preset_available(const LauncherModel* model);
bool psx_apply_preset(LauncherModel* model, bool best);
// "Faithful", "Best" or "Custom".
const char* psx_preset_in_force(const LauncherModel* model);
void draw_psx_settings_page(LauncherModel* model, const LauncherTheme& theme, int page);
