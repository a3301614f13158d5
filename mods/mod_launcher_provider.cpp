// The launcher's mod provider: counts, records and edits over the runtime's
// package store, copied into the launcher's fixed-size records (texts cut to
// their field, records zeroed first), and the local and netplay commits.
#include "mods/mod_launcher_provider.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "mods/mod_launch_timing.h"
#include "mods/mod_live_options.h"
#include "mods/mod_netplay.h"
#include "mods/mod_runtime_state.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Read afresh by each feature listing, so feature indexes taken before a change of this flag may
// name other features after it.
bool netplay_lobby_view = false;

// N is deduced from the array, so the bound cannot disagree with the field. At most N - 1 bytes
// are copied and a terminating zero follows: "abcde" in a 4-byte field becomes "abc".
template <size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::snprintf(field, N, "%s", text.c_str());
}

ModPackageManager& manager() { return mod_runtime_state().manager; }

// The n-th package id of the catalog, or null.
const std::string* package_id_at(int index)
{
    if (index < 0) return nullptr;
    // The index counts down as the ids pass: for index 2 the test sees 2, 1, then 0 and returns
    // the third id. The pointer is to the catalog's own key, so it lasts only as long as that
    // entry.
    for (const auto& [id, versions] : manager().catalog)
        if (index-- == 0) return &id;
    return nullptr;
}

// Folds a null id and an id without a selected package into one null, which the callers turn into
// their 0 result.
const ModPackage* in_use(const char* id) { return id ? manager().selected_package(id) : nullptr; }

// One feature is enough, whether switched on directly or implicitly. The removable flags of
// packages and versions rest on this.
bool package_in_use(const ModPackage& p)
{
    for (const ModFeature& f : p.features)
        if (manager().feature_enabled(p.id, f.id) || manager().feature_implicitly_enabled(p.id, f.id)) return true;
    return false;
}

// A template because packages and features have separate record types with the same link fields.
// The caller has zeroed the record, so unused slots read as empty texts.
template <typename Record>
void put_author_links(Record& out, const ModPackage& p)
{
    int n = 0;
    for (const ModAuthorLink& link : p.author_links) {
        // Links past the eighth are dropped, so the count stored below never exceeds 8.
        if (n == 8) break;
        put(out.author_links[n].name, link.name);
        put(out.author_links[n].url, link.url);
        ++n;
    }
    out.author_link_count = n;
}

// Package-level value: the selection's value, else the manifest default.
std::string selected_value(const ModPackage& p, const ModOption& o)
{
    const auto& selections = manager().selections;
    if (auto s = selections.find(p.id); s != selections.end())
        if (auto v = s->second.values.find(o.id); v != s->second.values.end()) return v->second;
    return o.default_value;
}

bool option_is_disabled(const ModPackage& p, const ModOption& o)
{
    // Only an option of the same feature can disable this one, and only while its value is exactly
    // "true". A name that matches no such option disables nothing.
    if (o.disabled_by.empty()) return false;
    for (const ModOption& other : p.options)
        if (other.feature == o.feature && other.id == o.disabled_by) return selected_value(p, other) == "true";
    return false;
}

// The value is passed in because package-level and feature-level queries look it up differently;
// everything else comes from the manifest's option.
void fill_option(TolvikLauncherCModOption* out, const ModPackage& p, const ModOption& o, const std::string& value)
{
    std::memset(out, 0, sizeof *out);
    put(out->id, o.id);
    put(out->label, o.label);
    put(out->description, o.description);
    put(out->group, o.group.empty() ? "General" : o.group);
    put(out->value, value);
    put(out->default_value, o.default_value);
    const uint32_t type = uint32_t(o.type);
    // Types 0 and 1 keep their number and any higher one is reported as 2, so a type of 3 also
    // gives kind 2.
    out->kind = type <= 1 ? int(type) : 2;
    out->min = o.min;
    out->max = o.max;
    out->step = o.step;
    out->choice_count = int(o.choices.size());
    out->disabled = option_is_disabled(p, o) ? 1 : 0;
}

int fill_choice(TolvikLauncherCModChoice* out, const ModOption* o, int index)
{
    // The bounds are tested before the record is cleared: a refused index leaves the caller's
    // record untouched. The sign test has to come before the cast, which would turn -1 into a huge
    // size.
    if (!o || index < 0 || size_t(index) >= o->choices.size()) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->value, o->choices[size_t(index)].value);
    put(out->label, o->choices[size_t(index)].label);
    return 1;
}

// Picks one feature's options in manifest order, and an index into this list is what the feature
// queries take. With options belonging to features A, B, A, index 1 of A is the package's third
// option. The pointers lead into p.options and must not outlive the package.
std::vector<const ModOption*> feature_options(const ModPackage& p, const char* feature)
{
    std::vector<const ModOption*> list;
    for (const ModOption& o : p.options)
        if (o.feature == feature) list.push_back(&o);
    return list;
}

// Borrowed pointers into the catalog, meant for use within one call. A value-initialised one has a
// null feature, which provider_feature_get reads as "not found".
struct FeatureRef {
    const ModPackage* package;
    const ModFeature* feature;
};

// Every feature of every package in use, catalog then manifest order; in the
// lobby view of a title with a loading option only that option's feature.
template <typename Fn>
void for_each_listed_feature(Fn fn)
{
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    // All three must hold: the lobby view is open, the title has a netplay profile, and that
    // profile names a loading plugin. Otherwise the full list is walked.
    const bool loading_only = netplay_lobby_view && profile && profile->loading_plugin;
    for (const auto& [id, versions] : manager().catalog) {
        // A catalog id may have no selected version; it is passed over and takes up no feature
        // index.
        const ModPackage* p = manager().selected_package(id);
        if (!p) continue;
        for (const ModFeature& f : p->features) {
            if (loading_only && !psx_mod_netplay_loading_feature(id.c_str(), f.id.c_str())) continue;
            // The callback returns false to end the whole walk, not just the current package.
            if (!fn(FeatureRef{p, &f})) return;
        }
    }
}

// A diagnostic between two features matches from either side, so both of them show it. Package and
// feature must match on the same side; a package from one side with a feature from the other does
// not count.
bool diagnostic_matches(const ModResolution::Diagnostic& d, const char* package, const char* feature)
{
    return (d.package == package && d.feature == feature) ||
           (d.related_package == package && d.related_feature == feature);
}

// The count and get queries both go through this filter, so their indexes agree while the
// selections stay the same. Hidden resources, and those the manager does not hold active for the
// feature, take no index.
std::vector<const ModResource*> listed_resources(const ModPackage& p, const char* feature)
{
    std::vector<const ModResource*> list;
    for (const ModResource& r : p.resources)
        if (r.feature == feature && !r.hidden && manager().feature_resource_active(p.id, feature, r.id))
            list.push_back(&r);
    return list;
}

// --- queries ---

int provider_package_count(void*)
{
    // Counts every catalog id, including one without a selected version; provider_package_get
    // returns 0 for the index of such an id, and the ids after it keep their places.
    return int(manager().catalog.size());
}

int provider_package_get(void*, int index, TolvikLauncherCModPackage* out)
{
    const std::string* id = out ? package_id_at(index) : nullptr;
    const ModPackage* p = id ? manager().selected_package(*id) : nullptr;
    if (!p) return 0;
    std::memset(out, 0, sizeof *out);
    put(out->id, p->id);
    put(out->version, p->version);
    put(out->name, p->name);
    put(out->author, p->author);
    put_author_links(*out, *p);
    put(out->description, p->description);
    put(out->license, p->license);
    put(out->source_name, p->source_name);
    put(out->source_url, p->source_url);
    // Only directly enabled features count here, while the removable flag below also respects
    // implicit ones. A package whose sole active feature is implicitly on therefore shows enabled
    // 0 and removable 0.
    bool enabled = false;
    for (const ModFeature& f : p->features) enabled = enabled || manager().feature_enabled(p->id, f.id);
    out->enabled = enabled ? 1 : 0;
    out->option_count = int(p->options.size());
    out->removable = !package_in_use(*p) && p->origin == ModPackageOrigin::Installed ? 1 : 0;
    return 1;
}

int provider_option_get(void*, const char* package_id, int index, TolvikLauncherCModOption* out)
{
    const ModPackage* p = out && index >= 0 ? in_use(package_id) : nullptr;
    if (!p || size_t(index) >= p->options.size()) return 0;
    const ModOption& o = p->options[size_t(index)];
    // This is the package-level value; provider_feature_option_get asks the manager for the
    // feature's own.
    fill_option(out, *p, o, selected_value(*p, o));
    return 1;
}

int provider_choice_get(void*, const char* package_id, const char* option_id, int index, TolvikLauncherCModChoice* out)
{
    const ModPackage* p = out && option_id ? in_use(package_id) : nullptr;
    if (!p) return 0;
    // The first option with this id decides, whichever feature it belongs to.
    // provider_feature_choice_get also compares the feature, for ids that several features share.
    for (const ModOption& o : p->options)
        if (o.id == option_id) return fill_choice(out, &o, index);
    return 0;
}

// Installed versions of an id, in byte-wise order of their texts.
const ModPackageManager::Versions* versions_of(const char* package_id)
{
    if (!package_id) return nullptr;
    auto found = manager().catalog.find(package_id);
    return found == manager().catalog.end() ? nullptr : &found->second;
}

// An id the catalog does not know has 0 versions, the same answer as a null id.
int provider_version_count(void*, const char* package_id)
{
    const auto* versions = versions_of(package_id);
    return versions ? int(versions->size()) : 0;
}

int provider_version_get(void*, const char* package_id, int index, TolvikLauncherCModVersion* out)
{
    const auto* versions = out && index >= 0 ? versions_of(package_id) : nullptr;
    if (!versions || size_t(index) >= versions->size()) return 0;
    auto it = versions->begin();
    std::advance(it, index);
    const ModPackage& v = it->second;
    // The version being listed and the one in use are separate things: the index walks all
    // installed versions, and the selected one is compared by its version text.
    const ModPackage* used = manager().selected_package(package_id);
    std::memset(out, 0, sizeof *out);
    put(out->version, v.version);
    out->selected = used && used->version == v.version ? 1 : 0;
    // The selected flag is 1 only when used is not null, so testing it first keeps the dereference
    // valid. Versions that are not selected are never blocked, even while another version of the
    // package is active.
    const bool blocked = out->selected && package_in_use(*used);
    out->removable = !blocked && v.origin == ModPackageOrigin::Installed ? 1 : 0;
    return 1;
}

// The text belongs to the runtime state and is not copied. A later edit or commit may change that
// string, so the pointer should be read before the next such call.
const char* provider_error(void*)
{
    return mod_runtime_state().last_error.c_str();
}

int provider_feature_count(void*)
{
    int n = 0;
    // The comma expression counts the feature and then yields true, which keeps the walk going to
    // its end.
    for_each_listed_feature([&](FeatureRef) { return ++n, true; });
    return n;
}

int provider_feature_get(void*, int index, TolvikLauncherCModFeature* out)
{
    if (!out || index < 0) return 0;
    FeatureRef found{};
    for_each_listed_feature([&](FeatureRef ref) {
        // Skips features until the index is used up: for index 1 the first feature passes with 1 >
        // 0, and the second is kept because 0 > 0 fails. Returning false then stops the walk.
        if (index-- > 0) return true;
        found = ref;
        return false;
    });
    // Still null when the index was past the end of the list, in which case the record has not
    // been touched.
    if (!found.feature) return 0;
    const ModPackage& p = *found.package;
    const ModFeature& f = *found.feature;
    std::memset(out, 0, sizeof *out);
    put(out->id, f.id);
    put(out->package_id, p.id);
    put(out->package_version, p.version);
    put(out->package_name, p.name);
    put(out->name, f.name);
    put(out->author, f.author.empty() ? p.author : f.author);
    put_author_links(*out, p);
    put(out->description, f.description);
    put(out->source_name, p.source_name);
    put(out->source_url, p.source_url);
    put(out->group, f.group.empty() ? "General" : f.group);
    // The record has room for one note, so the first matching diagnostic of the last plan is
    // taken; the rest are read through provider_diagnostic_get.
    for (const ModResolution::Diagnostic& d : mod_runtime_state().last_plan.diagnostics) {
        if (!diagnostic_matches(d, p.id.c_str(), f.id.c_str())) continue;
        put(out->note, d.message);
        out->has_note = 1;
        break;
    }
    // This standing remark gives way to a diagnostic, which describes what the last plan found.
    if (!out->has_note && main_writes_need_entry(p, f.id)) {
        put(out->note, std::string("This feature ") + kMainWritesNeedEntry + ".");
        out->has_note = 1;
    }
    out->enabled = manager().feature_enabled(p.id, f.id) ? 1 : 0;
    out->option_count = int(feature_options(p, f.id.c_str()).size());
    out->hidden = f.hidden ? 1 : 0;
    // Channels 0 to 2 pass through and anything else becomes 0. The unsigned cast makes a negative
    // value large, so one comparison covers both ends.
    out->channel = uint32_t(f.channel) <= 2 ? int(f.channel) : 0;
    out->quick = manager().quick_visible(p.id, f.id) ? 1 : 0;
    out->vsync_off = f.vsync_off || mod_runtime_vsync_forced_off(p.id.c_str(), f.id.c_str()) ? 1 : 0;
    return 1;
}

int provider_feature_option_get(void*, const char* package_id, const char* feature_id, int index,
                                TolvikLauncherCModOption* out)
{
    const ModPackage* p = out && feature_id && index >= 0 ? in_use(package_id) : nullptr;
    if (!p) return 0;
    // The same filtered order whose length provider_feature_get reports as option_count, so valid
    // indexes run from 0 to that count less one.
    const auto options = feature_options(*p, feature_id);
    if (size_t(index) >= options.size()) return 0;
    const ModOption& o = *options[size_t(index)];
    fill_option(out, *p, o, manager().feature_option_value(p->id, feature_id, o.id));
    return 1;
}

int provider_feature_choice_get(void*, const char* package_id, const char* feature_id, const char* option_id,
                                int index, TolvikLauncherCModChoice* out)
{
    const ModPackage* p = out && feature_id && option_id ? in_use(package_id) : nullptr;
    if (!p) return 0;
    for (const ModOption& o : p->options)
        if (o.feature == feature_id && o.id == option_id) return fill_choice(out, &o, index);
    return 0;
}

int provider_diagnostic_count(void*, const char* package_id, const char* feature_id)
{
    if (!package_id || !feature_id) return 0;
    int n = 0;
    // Matches exactly as provider_diagnostic_get does; a different test here would make the count
    // and the valid indexes drift apart.
    for (const ModResolution::Diagnostic& d : mod_runtime_state().last_plan.diagnostics)
        n += diagnostic_matches(d, package_id, feature_id) ? 1 : 0;
    return n;
}

int provider_diagnostic_get(void*, const char* package_id, const char* feature_id, int index,
                            TolvikLauncherCModDiagnostic* out)
{
    if (!package_id || !feature_id || !out || index < 0) return 0;
    for (const ModResolution::Diagnostic& d : mod_runtime_state().last_plan.diagnostics) {
        // The index goes down only on a match, since the left side of the test stops the
        // evaluation otherwise. With matches at positions 0 and 3, index 1 skips position 0 and
        // returns position 3.
        if (!diagnostic_matches(d, package_id, feature_id) || index-- > 0) continue;
        std::memset(out, 0, sizeof *out);
        out->severity = 2;
        put(out->subject, d.subject);
        put(out->message, d.message);
        // The record names the other party as seen from the asking feature. If that feature is the
        // diagnostic's main side, the related side is given, and the other way round.
        const bool own = d.package == package_id && d.feature == feature_id;
        put(out->other_package, own ? d.related_package : d.package);
        put(out->other_feature, own ? d.related_feature : d.feature);
        return 1;
    }
    return 0;
}

int provider_load_failure_count(void*)
{
    return int(manager().load_failures.size());
}

// Load failures use the diagnostic record too, with the package text as subject. The other package
// and other feature fields keep the zeros of the memset and read as empty.
int provider_load_failure_get(void*, int index, TolvikLauncherCModDiagnostic* out)
{
    const auto& failures = manager().load_failures;
    if (!out || index < 0 || size_t(index) >= failures.size()) return 0;
    std::memset(out, 0, sizeof *out);
    out->severity = 2;
    put(out->subject, failures[size_t(index)].package);
    put(out->message, failures[size_t(index)].message);
    return 1;
}

int provider_feature_resource_count(void*, const char* package_id, const char* feature_id)
{
    const ModPackage* p = feature_id ? in_use(package_id) : nullptr;
    return p ? int(listed_resources(*p, feature_id).size()) : 0;
}

int provider_feature_resource_get(void*, const char* package_id, const char* feature_id, int index,
                                  TolvikLauncherCModResource* out)
{
    const ModPackage* p = out && feature_id && index >= 0 ? in_use(package_id) : nullptr;
    if (!p) return 0;
    const auto list = listed_resources(*p, feature_id);
    if (size_t(index) >= list.size()) return 0;
    const ModResource& r = *list[size_t(index)];
    const std::string path = manager().feature_resource_path(p->id, feature_id, r.id);
    // Stays false for an empty path. The filesystem tests use the error_code form, so an
    // unreadable path counts as missing instead of throwing through the launcher's callback.
    bool present = false;
    if (!path.empty()) {
        std::error_code ec;
        present = r.format == "folder" || r.format == "directory" ? fs::is_directory(path, ec)
                                                                  : fs::is_regular_file(path, ec);
    }
    std::string status = path.empty() ? "Not selected" : present ? "Selected" : "Selected path is missing";
    // For texture resources the verdict replaces the plain presence test. It has to run before the
    // copies below, because the record takes present and status as they stand afterwards.
    if (!r.texture_game_id.empty()) present = texture_resource_verdict(r.texture_game_id, path, status);
    std::memset(out, 0, sizeof *out);
    put(out->id, r.id);
    put(out->label, r.label);
    put(out->description, r.description);
    put(out->path, path);
    put(out->status, status);
    put(out->file_patterns, r.file_patterns);
    put(out->file_description, r.file_description);
    out->required = r.required ? 1 : 0;
    out->present = present ? 1 : 0;
    put(out->format, r.format);
    return 1;
}

// --- edits ---

// A call without its arguments is refused before anything is asked, and
// leaves the last error the launcher shows as it was.
template <typename Edit>
int edit(Edit run)
{
    std::string error;
    // A successful change is not yet the final answer: mod_runtime_finish_edit decides the result
    // returned to the launcher.
    if (run(error)) return mod_runtime_finish_edit(error);
    // A refusal without a message still gets a text, so the launcher never shows an empty or
    // outdated error for it.
    mod_runtime_state().last_error = error.empty() ? "The mod change was refused." : error;
    return 0;
}

int provider_install(void*, const char* archive)
{
    if (!archive) return 0;
    // The steps depend on each other and stop at the first failure. install_archive fills in the
    // id and version that select_version needs, and it has already published the package folder by
    // the time the rescan and the selection run.
    return edit([&](std::string& error) {
        std::string id, version;
        return manager().install_archive(archive, &id, &version, &error) && manager().scan(&error) &&
               manager().select_version(id, version, &error);
    });
}

int provider_remove(void*, const char* package_id, const char* version)
{
    if (!package_id || !version) return 0;
    return edit([&](std::string& error) { return manager().remove_version(package_id, version, &error); });
}

int provider_enable(void*, const char* package_id, int enabled)
{
    if (!package_id) return 0;
    return edit([&](std::string& error) { return manager().set_enabled(package_id, enabled != 0, &error); });
}

int provider_select(void*, const char* package_id, const char* version)
{
    if (!package_id || !version) return 0;
    return edit([&](std::string& error) { return manager().select_version(package_id, version, &error); });
}

int provider_set_option(void*, const char* package_id, const char* option_id, const char* value)
{
    if (!package_id || !option_id || !value) return 0;
    return edit([&](std::string& error) { return manager().set_option(package_id, option_id, value, &error); });
}

int provider_feature_resource_set_path(void*, const char* package_id, const char* feature_id, const char* resource_id,
                                       const char* path)
{
    if (!package_id || !feature_id || !resource_id || !path) return 0;
    // An empty path skips the texture check below and goes straight to the manager. So does a
    // package that has no selected version.
    std::string chosen = path;
    if (const ModPackage* p = in_use(package_id); p && !chosen.empty()) {
        for (const ModResource& r : p->resources) {
            if (r.feature != feature_id || r.id != resource_id || r.texture_game_id.empty()) continue;
            texture_install_status_clear();
            // With the feature's "replacements" option off, the folder is taken as given, without
            // the texture check.
            if (manager().feature_option_value(package_id, feature_id, "replacements") == "false") continue;
            std::string accepted, error;
            if (!texture_folder_accepted(chosen, r.texture_game_id, accepted, &error)) {
                // Refused ahead of the edit, so the stored path stays as it was and only the last
                // error changes.
                mod_runtime_state().last_error = error;
                return 0;
            }
            // The folder that the check settled on is stored, which need not be the text the
            // launcher passed.
            chosen = accepted;
        }
    }
    return edit([&](std::string& error) {
        return manager().set_feature_resource_path(package_id, feature_id, resource_id, chosen, &error);
    });
}

int provider_feature_enable(void*, const char* package_id, const char* feature_id, int enabled)
{
    return feature_enable_impl(package_id, feature_id, enabled);
}

int provider_feature_set_option(void*, const char* package_id, const char* feature_id, const char* option_id,
                                const char* value)
{
    return feature_set_option_impl(package_id, feature_id, option_id, value);
}

// Does not go through edit: success returns 1 without mod_runtime_finish_edit and leaves the last
// error alone.
int provider_feature_set_quick(void*, const char* package_id, const char* feature_id, int visible)
{
    if (!package_id || !feature_id) return 0;
    std::string error;
    if (manager().set_quick_visible(package_id, feature_id, visible != 0, &error)) return 1;
    mod_runtime_state().last_error = error;
    return 0;
}

// Both commits end here. The timing scope belongs to the caller and closes when that returns, so
// set_ok must be called before then; a failed commit skips it and is reported to the host with ok
// 0.
int finish_commit(bool ok, const std::string& error, ModLaunchTimingScope& timing)
{
    RuntimeMods& r = mod_runtime_state();
    if (!ok) {
        r.last_error = error;
        return 0;
    }
    r.last_error.clear();
    timing.set_ok();
    return 1;
}

int provider_commit(void*, const char* disc_path)
{
    // Declared first so that it is destroyed last: the measured time covers the preparation and
    // finish_commit. A null disc path is passed on as an empty one.
    ModLaunchTimingScope timing(MOD_LAUNCH_PROVIDER_COMMIT);
    std::string error;
    const bool ok = mod_runtime_prepare_for_launcher(disc_path ? disc_path : "", &error, ModPrepareProgress());
    return finish_commit(ok, error, timing);
}

int provider_commit_netplay(void*, const char* disc_path)
{
    ModLaunchTimingScope timing(MOD_LAUNCH_PROVIDER_NETPLAY_COMMIT);
    const fs::path path = disc_path ? disc_path : "";
    const RuntimeMods& r = mod_runtime_state();
    std::string error;
    // A host that installs no disc check accepts any disc. When the check fails, none of the three
    // commit paths below runs and its message becomes the last error.
    bool ok = !r.host.required_disc_matches || r.host.required_disc_matches(path.string(), &error);
    if (ok) {
        // The first case that applies wins: a title with a netplay profile commits by it,
        // otherwise negotiated content is committed, and without either the mods are cleared for
        // netplay. The profile commit returns an int, and only 1 counts as success.
        if (psx_mod_netplay_profile()) ok = mod_runtime_commit_netplay(path, &error) == 1;
        else if (mod_runtime_netplay_content_negotiation()) ok = mod_runtime_commit_for_netplay(path, &error);
        else ok = mod_runtime_clear_for_netplay(&error);
    }
    return finish_commit(ok, error, timing);
}

// Filled by position, so the order must follow the fields of TolvikLauncherCModProvider exactly,
// null and zero entries included. It is not const because mod_runtime_set_hide_hidden_features
// writes to it. The callbacks ignore their void* argument and reach their state through
// mod_runtime_state().
TolvikLauncherCModProvider provider = {
    nullptr,
    provider_package_count,
    provider_package_get,
    provider_option_get,
    provider_choice_get,
    provider_version_count,
    provider_version_get,
    provider_install,
    provider_remove,
    provider_enable,
    provider_select,
    provider_set_option,
    provider_commit,
    provider_error,
    provider_feature_count,
    provider_feature_get,
    provider_feature_option_get,
    provider_feature_choice_get,
    provider_feature_enable,
    provider_feature_set_option,
    provider_diagnostic_count,
    provider_diagnostic_get,
    nullptr,
    nullptr,
    provider_commit_netplay,
    provider_feature_resource_count,
    provider_feature_resource_get,
    provider_feature_resource_set_path,
    provider_load_failure_count,
    provider_load_failure_get,
    0,
    0,
    nullptr,
    nullptr,
    provider_feature_set_quick,
    nullptr,
};

}  // namespace

// Hands out the one static table, not a copy, so a pointer obtained earlier also sees later
// changes of the hide flag.
const TolvikLauncherCModProvider* mod_runtime_launcher_provider()
{
    return &provider;
}

// Only sets a flag for the launcher to read. The feature queries here still list hidden features
// and mark them in their records.
void mod_runtime_set_hide_hidden_features(bool hide)
{
    provider.hide_hidden_features = hide ? 1 : 0;
}

// Nothing is rebuilt here; the next count or get applies the new view, so the launcher should
// count again before it uses feature indexes.
void mod_runtime_set_netplay_lobby_view(bool open)
{
    netplay_lobby_view = open;
}

}  // namespace LumivaneV4
