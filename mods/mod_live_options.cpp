// Options changed while the game runs (live overrides that the owning plugins
// accept or refuse), feature edits of the player's selections with
// re-resolution, and the feature lists of netplay plans.
#include "mods/mod_live_options.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "mods/mod_runtime_state.h"
#include "runtime/gte/host_services.h"

namespace LumivaneV4 {

namespace {

// Keeps the values that override a running plan's options in a map, with plugin callbacks found by
// plugin id. A live change stores its value, calls the feature's registered plugins and keeps the
// value if at least one accepts; option reads look there before asking the manager. Selection
// edits go another way: they change the manager, then mod_runtime_finish_edit saves and resolves
// again into last_plan, so the running plan stays as it is. Reads for the current plugin depend on
// current_plugin being set. Failed edits leave their reason in last_error.
std::map<std::string, ModOptionChangedCallback>& option_changed_plugins()
{
    static std::map<std::string, ModOptionChangedCallback> plugins;
    return plugins;
}

std::map<std::string, std::string>& live_option_values()
{
    static std::map<std::string, std::string> values;
    return values;
}

// Keyed by "package/feature". Entries are added on the first forced-off note and not removed here,
// so the answer holds across sessions of one process.
std::map<std::string, bool>& vsync_forced_features()
{
    static std::map<std::string, bool> features;
    return features;
}

// The separator keeps the parts apart: without it, package "ab" with feature "c" and package "a"
// with feature "bc" would share one key.
std::string live_option_key(const std::string& package, const std::string& feature, const std::string& option)
{
    return package + '\x1F' + feature + '\x1F' + option;
}

bool plan_ready()
{
    const RuntimeMods& r = mod_runtime_state();
    return r.initialized && r.plan.ok;
}

bool has_plugin(const std::string& package, const std::string& feature)
{
    for (const ModResolution::Plugin& p : mod_runtime_state().plan.plugins)
        if (p.package == package && p.feature == feature) return true;
    return false;
}

// Copies value and its NUL when it fits; the caller's buffer is cleared first.
int copy_out(const std::string& value, char* out, size_t out_size)
{
    // An empty value counts as nothing to copy. The size must include the NUL, so "on" needs 3
    // bytes; a value that does not fit is refused whole, not cut short.
    if (value.empty() || value.size() + 1 > out_size) return 0;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return 1;
}

// Returns false so that an edit can record its error and leave in one statement; in the int
// functions that becomes 0.
bool fail_edit(const std::string& error)
{
    mod_runtime_state().last_error = error;
    return false;
}

}  // namespace

// Last step of a feature edit, once the manager holds the change. Saving comes first: if it fails,
// the error is recorded and last_plan is not resolved again. A digest that cannot be computed does
// not fail the edit; resolution then runs with an empty one.
int mod_runtime_finish_edit(std::string& error)
{
    RuntimeMods& r = mod_runtime_state();
    if (!r.manager.save_state(&error)) {
        fail_edit(error);
        return 0;
    }
    // A start whose mods could not depend on the disc skipped its digest; a package
    // the edit turned on may take only certain images, and without the digest its
    // diagnostics would say it does not target this disc.
    if (!r.disc_path.empty() && r.disc_sha256.empty() && r.manager.needs_disc_digest(r.game_id, r.exe_sha256)) {
        std::string digest;
        if (mod_runtime_content_sha256(r.disc_path, digest, nullptr)) r.disc_sha256 = digest;
    }
    // The result goes to last_plan and not to plan, which the live queries here read, so an edit
    // does not switch plugins under a running game. Without a disc there is nothing to resolve
    // against and last_plan becomes empty.
    r.last_plan = r.disc_path.empty() ? ModResolution{} : r.manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, true);
    r.last_error.clear();
    return 1;
}

void reset_live_option_overrides()
{
    live_option_values().clear();
}

// Reads the flag from the selected package's manifest, so a feature that the plan leaves out can
// still give true. An unknown package or feature gives false.
bool mod_runtime_feature_host_only(const std::string& package, const std::string& feature)
{
    const RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) return false;
    const ModPackage* p = r.manager.selected_package(package);
    if (!p) return false;
    for (const ModFeature& f : p->features)
        if (f.id == feature && f.host_only) return true;
    return false;
}

int feature_enable_impl(const char* package, const char* feature, int enable)
{
    if (!package || !feature) return 0;
    RuntimeMods& r = mod_runtime_state();
    std::string error;
    const ModFeature* f = r.manager.selected_feature(package, feature);
    const ModPackage* p = r.manager.selected_package(package);
    // Checked only when turning on, and before the manager is touched; turning a feature off must
    // not depend on its textures.
    if (enable && p && !texture_install_check(*p, feature, &error, false)) return fail_edit(error);
    // An implicit feature has no switch of its own, so the edit turns the whole package on or off.
    // An unknown feature takes the second branch, where the manager decides.
    const bool done = f && f->implicit ? r.manager.set_enabled(package, enable != 0, &error)
                                       : r.manager.set_feature_enabled(package, feature, enable != 0, &error);
    if (!done) return fail_edit(error);
    return mod_runtime_finish_edit(error);
}

int feature_set_option_impl(const char* package, const char* feature, const char* option, const char* value)
{
    if (!package || !feature || !option || !value) return 0;
    RuntimeMods& r = mod_runtime_state();
    std::string error;
    const ModFeature* f = r.manager.selected_feature(package, feature);
    bool done = false;
    if (f && f->implicit) {
        done = r.manager.set_option(package, option, value, &error);
    } else {
        const ModPackage* p = r.manager.selected_package(package);
        // Turning texture replacement on first checks the folder of each of this feature's
        // resources that names a texture game id. The first invalid folder ends the edit before
        // the option is set. Other options and other values skip this.
        if (std::strcmp(option, "replacements") == 0 && std::strcmp(value, "true") == 0 && p)
            for (const ModResource& res : p->resources) {
                if (res.feature != feature || res.texture_game_id.empty()) continue;
                const std::string folder = r.manager.feature_resource_path(package, feature, res.id);
                if (!texture_folder_valid(folder, res.texture_game_id, &error)) return fail_edit(error);
            }
        done = r.manager.set_feature_option(package, feature, option, value, &error);
    }
    if (!done) return fail_edit(error);
    return mod_runtime_finish_edit(error);
}

// Splits at the first '=' only: "hud=scale~2" gives "hud" and "scale~2", while a bare "hud" gives
// an empty value.
void feat_token_split(const std::string& token, std::string& name, std::string& value)
{
    const size_t eq = token.find('=');
    name = token.substr(0, eq);
    value = eq == std::string::npos ? std::string() : token.substr(eq + 1);
}

namespace {

// Empty parts are kept: "a,,b" gives three and an empty text gives one. On the last part the count
// is huge, and substr cuts it to what remains.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// A null or empty list sets no limit, so every feature is wanted. Otherwise only the name before
// '=' has to match.
bool feat_csv_wants(const char* csv, const std::string& feature)
{
    if (!csv || !*csv) return true;
    for (const std::string& entry : split(csv, ',')) {
        std::string name, value;
        feat_token_split(entry, name, value);
        if (name == feature) return true;
    }
    return false;
}

// Applies the options of one feature from entries such as "hud=scale~2+color~red,fast": for "hud"
// it sets scale to 2 and color to red, for "fast" nothing. Only the first entry with options for
// the feature is used. A feature that is not listed succeeds unchanged. Items are set in order, so
// those ahead of a failing one have already reached the manager.
bool feat_csv_apply_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                            const char* csv, std::string* error)
{
    if (!csv || !*csv) return true;
    for (const std::string& entry : split(csv, ',')) {
        std::string name, options;
        feat_token_split(entry, name, options);
        if (name != feature || options.empty()) continue;
        for (const std::string& item : split(options, '+')) {
            const size_t tilde = item.find('~');
            // An item needs a nonempty name before its first '~'. The value after it may be empty
            // or hold further '~' characters.
            if (tilde == std::string::npos || tilde == 0) {
                if (error) *error = package + "/" + feature + ": malformed option in netplay mod plan";
                return false;
            }
            const std::string option = item.substr(0, tilde);
            std::string local;
            if (!manager.set_feature_option(package, feature, option, item.substr(tilde + 1), &local)) {
                if (error)
                    *error = local.empty() ? package + "/" + feature + ": unsupported netplay option " + option : local;
                return false;
            }
        }
        return true;
    }
    return true;
}

bool package_has_enabled_feature(const ModPackage& package)
{
    const ModPackageManager& m = mod_runtime_state().manager;
    for (const ModFeature& f : package.features)
        if (m.feature_enabled(package.id, f.id)) return true;
    return false;
}

}  // namespace LumivaneV4

using namespace LumivaneV4;

extern "C" {

int psx_mod_register_option_changed_plugin(const char* plugin_id, ModOptionChangedCallback callback)
{
    if (!plugin_id || !*plugin_id || !callback) return 0;
    // Registering the same id again replaces the earlier callback.
    option_changed_plugins()[plugin_id] = callback;
    return 1;
}

int psx_mod_option_live_capable(const char* package, const char* feature)
{
    if (!package || !feature || !plan_ready()) return 0;
    const auto& callbacks = option_changed_plugins();
    for (const ModResolution::Plugin& p : mod_runtime_state().plan.plugins)
        if (p.package == package && p.feature == feature && callbacks.count(p.id)) return 1;
    return 0;
}

// One plugin of the feature that is not host-only decides against it, and a feature without
// plugins in the plan gives 0 as well.
int psx_mod_option_live_host_only(const char* package, const char* feature, const char*)
{
    if (!package || !feature || !plan_ready()) return 0;
    bool any = false;
    for (const ModResolution::Plugin& p : mod_runtime_state().plan.plugins) {
        if (p.package != package || p.feature != feature) continue;
        if (!p.host_only) return 0;
        any = true;
    }
    return any ? 1 : 0;
}

int psx_mod_set_option_live(const char* package, const char* feature, const char* option, const char* value)
{
    if (!package || !feature || !option || !value) return 0;
    // During netplay only host-only features may change live. This comes before the plan checks,
    // so other features get -1 then even if they have no callback.
    if (g_host_services.psx_netplay_active() && !mod_runtime_feature_host_only(package, feature)) return -1;
    if (!plan_ready() || !has_plugin(package, feature) || !psx_mod_option_live_capable(package, feature)) return 0;
    auto& overrides = live_option_values();
    const std::string key = live_option_key(package, feature, option);
    const auto before = overrides.find(key);
    const bool had = before != overrides.end();
    const std::string previous = had ? before->second : std::string();
    // Stored before the callbacks run, so a plugin that reads the option back through
    // psx_mod_option_value gets the new value. The old one is copied beforehand because this line
    // overwrites it.
    overrides[key] = value;

    RuntimeMods& r = mod_runtime_state();
    bool accepted = false;
    const auto& callbacks = option_changed_plugins();
    for (const ModResolution::Plugin& p : r.plan.plugins) {
        if (p.package != package || p.feature != feature) continue;
        const auto cb = callbacks.find(p.id);
        if (cb == callbacks.end()) continue;
        PluginCallScope scope(&p, nullptr);
        // The call stands left of || so that each registered plugin of the feature hears of the
        // change, even after another has accepted it.
        accepted = cb->second(option, value) != 0 || accepted;
    }
    if (accepted) return 1;
    // No plugin took the value, so the override goes back to what it was. Erasing a key that was
    // not there before lets reads fall through to the manager again.
    if (had) overrides[key] = previous;
    else overrides.erase(key);
    return 0;
}

int psx_mod_option_value(const char* package, const char* feature, const char* option, char* out,
                         unsigned out_size)
{
    // Cleared ahead of the other checks, so a caller that ignores a 0 result still finds an empty
    // string.
    if (out && out_size) out[0] = '\0';
    if (!package || !feature || !option || !out || out_size == 0 || !plan_ready()) return 0;
    const auto& overrides = live_option_values();
    const auto found = overrides.find(live_option_key(package, feature, option));
    const RuntimeMods& r = mod_runtime_state();
    const std::string value = found != overrides.end()
                                  ? found->second
                                  : r.manager.feature_option_value(r.plan, package, feature, option);
    return copy_out(value, out, out_size);
}

int psx_mod_current_option_value(const char* option, char* out, int out_size)
{
    if (out && out_size > 0) out[0] = '\0';
    const ModResolution::Plugin* p = mod_runtime_state().current_plugin;
    // A negative size must stop here, since the cast below would turn it into a huge unsigned one.
    if (!p || out_size <= 0) return 0;
    return psx_mod_option_value(p->package.c_str(), p->feature.c_str(), option, out, unsigned(out_size));
}

int psx_mod_current_resource_path(const char* resource, char* out, int out_size)
{
    if (out && out_size > 0) out[0] = '\0';
    if (!resource || !*resource || !out || out_size <= 0) return 0;
    const RuntimeMods& r = mod_runtime_state();
    if (!r.initialized || !r.current_plugin || !r.plan.ok) return 0;
    for (const ModResolution::Resource& res : r.plan.resources) {
        if (res.package != r.current_plugin->package || res.feature != r.current_plugin->feature ||
            res.id != resource)
            continue;
        return copy_out(res.path, out, size_t(out_size));
    }
    return 0;
}

int psx_mod_save_selection(void)
{
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) return 0;
    std::string error;
    if (r.manager.save_state(&error)) return 1;
    std::fprintf(stderr, "lumivane: mods: could not save state.toml: %s\n", error.c_str());
    r.last_error = "could not save state.toml: " + error;
    return 0;
}

void mod_runtime_note_vsync_forced_off(void)
{
    const ModResolution::Plugin* p = mod_runtime_state().current_plugin;
    if (!p || p->package.empty() || p->feature.empty()) return;
    const std::string key = p->package + "/" + p->feature;
    // Only the first note for a feature gets past this line, so the manifest check and its message
    // do not repeat on later calls.
    if (!vsync_forced_features().emplace(key, true).second) return;
    bool declared = false;
    if (const ModPackage* package = mod_runtime_state().manager.selected_package(p->package))
        for (const ModFeature& f : package->features)
            if (f.id == p->feature) declared = f.vsync_off;
    if (declared) return;
    std::printf("lumivane: mod %s forces vsync off but its manifest does not declare [[feature]] vsync = \"off\"; "
                "the launcher can show that only from now on, not before the first session\n",
                key.c_str());
}

int mod_runtime_vsync_forced_off(const char* package, const char* feature)
{
    if (!package || !feature) return 0;
    return vsync_forced_features().count(std::string(package) + "/" + feature) ? 1 : 0;
}

int psx_mod_feature_enable(const char* package, const char* feature, int enable)
{
    return feature_enable_impl(package, feature, enable);
}

int psx_mod_feature_set_option(const char* package, const char* feature, const char* option, const char* value)
{
    return feature_set_option_impl(package, feature, option, value);
}

int psx_mod_feature_selected(const char* package, const char* feature)
{
    const RuntimeMods& r = mod_runtime_state();
    if (!package || !feature || !r.initialized) return 0;
    return r.manager.feature_enabled(package, feature) ? 1 : 0;
}

int psx_mod_feature_listed(const char* package, const char* feature)
{
    const RuntimeMods& r = mod_runtime_state();
    if (!package || !feature || !r.initialized) return 0;
    const ModPackage* p = r.manager.selected_package(package);
    if (!p) return 0;
    for (const ModFeature& f : p->features)
        if (f.id == feature) return 1;
    return 0;
}

// Points into last_error itself, so the text must be used or copied before the next edit or save
// changes it.
const char* psx_mod_edit_error(void) { return mod_runtime_state().last_error.c_str(); }

// Asks the running plan, where psx_mod_feature_selected asks the player's selections; the two can
// differ after an edit. Only plugins count, so a feature that brings just writes or resources
// gives 0.
int psx_mod_feature_active(const char* package, const char* feature)
{
    if (!package || !feature || !plan_ready()) return 0;
    return has_plugin(package, feature) ? 1 : 0;
}

}  // extern "C"
