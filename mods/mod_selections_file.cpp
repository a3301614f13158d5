// "state.toml": the player's selections, quick-mods visibility and shared
// sources. Written line by line by the store, read back with the TOML library.
#include <cstdio>

#include "mods/mod_package_manager.h"
#include "mods/mod_toml.h"
#include "mods/mod_values.h"
#include "platform/atomic_write.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

// Keys go through here as well as values, so a key containing a dot or space stays one quoted key
// instead of being read as a TOML path. Tabs and bytes from 0x80 up are copied as they are, which
// leaves UTF-8 text readable in the file.
std::string ModPackageManager::quote_toml(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61, pass the `< 0x20` test and
        // be escaped as a control character.
        const unsigned char c = (unsigned char)ch;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

namespace {

// The map iterates in key order, so equal maps give identical text. state_file_says depends on
// that when it compares two renderings.
void write_map(std::string& text, const std::map<std::string, std::string>& map)
{
    for (const auto& [key, value] : map)
        text += ModPackageManager::quote_toml(key) + " = " + ModPackageManager::quote_toml(value) + "\n";
}

const char* boolean_text(bool b)
{
    return b ? "true" : "false";
}

// The file's text for these selections; the catalog decides which packages
// keep a switch of their own.
std::string render_state(const ModPackageManager::Catalog& catalog,
                         const std::map<std::string, ModSelection>& selections,
                         const std::map<std::string, bool>& quick_mods,
                         const std::map<std::string, std::string>& sources)
{
    const auto quote = &ModPackageManager::quote_toml;
    // This key has to come before any table header, because in TOML a key after a header belongs
    // to that table. Version 2 is written even when the selections were read from a version 1
    // file.
    std::string text = "format_version = 2\n";
    if (!quick_mods.empty()) {
        text += "\n[quick_mods]\n";
        for (const auto& [key, visible] : quick_mods) text += quote(key) + " = " + boolean_text(visible) + "\n";
    }
    if (!sources.empty()) {
        text += "\n[sources]\n";
        write_map(text, sources);
    }
    for (const auto& [id, s] : selections) {
        text += "\n[[package]]\nid = " + quote(id) + "\n";
        if (!s.version.empty()) text += "version = " + quote(s.version) + "\n";
        const ModPackage* p = ModPackageManager::find_selected(catalog, id, s);
        // Only a package with a single implicit feature keeps its switch and values in its own
        // entry. For any other package found in the catalog, the state is carried by the
        // [[feature]] entries below.
        const bool legacy = p && p->features.size() == 1 && p->features[0].implicit;
        // A package the catalog lacks may be a legacy one: keep its switch and
        // values whenever they say something.
        const bool dormant = !p && (s.enabled || !s.values.empty());
        if (legacy || dormant) {
            text += std::string("enabled = ") + boolean_text(s.enabled) + "\n";
            if (!s.values.empty()) {
                // This header attaches to the latest [[package]] element, so it must follow that
                // element's own keys and precede the next [[package]].
                text += "[package.values]\n";
                write_map(text, s.values);
            }
        }
    }
    for (const auto& [id, s] : selections) {
        const ModPackage* p = ModPackageManager::find_selected(catalog, id, s);
        for (const auto& [feature_id, f] : s.features) {
            // A feature can have an entry without its switch ever being set, for instance when
            // only an option value was stored. The package's default is then written out, and
            // reading it back marks the switch as set. Without the package or the feature in the
            // catalog, the stored flag is written.
            bool enabled = f.enabled;
            if (!f.enabled_set && p)
                if (const ModFeature* feature = find_feature(p->features, feature_id))
                    enabled = feature->default_enabled;
            text += "\n[[feature]]\npackage_id = " + quote(id) + "\nid = " + quote(feature_id) +
                    "\nenabled = " + boolean_text(enabled) + "\n";
            if (!f.values.empty()) {
                text += "[feature.values]\n";
                write_map(text, f.values);
            }
            if (!f.resources.empty()) {
                text += "[feature.resources]\n";
                write_map(text, f.resources);
            }
        }
    }
    return text;
}

}  // namespace

namespace {

using namespace mod_toml;

// Turns each scalar into the text form selections use: `7` becomes "7" and `true` becomes "true".
// A hand-written number and its quoted form therefore load as the same value. Floats, dates,
// arrays and tables go to mod_fail with the caller's message.
std::map<std::string, std::string> scalar_values(const toml::value& entry, const char* message)
{
    std::map<std::string, std::string> values;
    if (!has(entry, "values")) return values;
    const toml::value& table = toml::find(entry, "values");
    for (const auto& [key, v] : table.as_table()) {
        if (v.is_boolean())
            values[key] = v.as_boolean() ? "true" : "false";
        else if (v.is_integer())
            values[key] = std::to_string(v.as_integer());
        else if (v.is_string())
            values[key] = v.as_string().str;
        else
            mod_fail(message);
    }
    return values;
}

// Adds to the manager's maps without clearing them, so load_state clears them first and
// state_file_says passes a fresh manager.
void read_state(const toml::value& doc, ModPackageManager& m)
{
    const int64_t format_version = required_integer(doc, "format_version");
    if (format_version != 1 && format_version != 2) mod_fail("unsupported state format_version");
    // A quick-mods entry that is not a boolean is skipped, while a bad shared source below fails
    // the read.
    if (has(doc, "quick_mods"))
        for (const auto& [key, v] : toml::find(doc, "quick_mods").as_table())
            if (v.is_boolean()) m.quick_mods[key] = v.as_boolean();
    if (has(doc, "sources"))
        for (const auto& [key, v] : toml::find(doc, "sources").as_table()) {
            if (!valid_mod_id(key) || !v.is_string()) mod_fail("invalid shared source binding");
            m.sources[key] = v.as_string().str;
        }
    if (has(doc, "package"))
        for (const toml::value& entry : table_array(doc, "package")) {
            const std::string id = required_string(entry, "id");
            if (!valid_mod_id(id)) mod_fail("invalid state package id");
            ModSelection s;
            s.enabled = lenient_bool(entry, "enabled", false);
            s.version = lenient_string(entry, "version");
            s.values = scalar_values(entry, "state option values must be scalar");
            // This assignment replaces the whole selection, features included, so all packages
            // must be read before the feature loop fills them in. When an id appears twice, the
            // later entry wins.
            m.selections[id] = std::move(s);
        }
    // A version 1 file has its feature entries ignored, even if it contains some.
    if (format_version == 2 && has(doc, "feature"))
        for (const toml::value& entry : table_array(doc, "feature")) {
            const std::string package = required_string(entry, "package_id");
            const std::string id = required_string(entry, "id");
            if (!valid_mod_id(package) || !valid_mod_id(id)) mod_fail("invalid state feature identity");
            ModFeatureSelection f;
            f.enabled = required_bool(entry, "enabled");
            // The switch is mandatory in a feature entry, so a loaded one counts as an explicit
            // choice and render_state no longer consults the default.
            f.enabled_set = true;
            f.values = scalar_values(entry, "state feature option values must be scalar");
            if (has(entry, "resources"))
                for (const auto& [key, v] : toml::find(entry, "resources").as_table()) {
                    if (!valid_mod_id(key)) mod_fail("invalid state feature resource id");
                    if (!v.is_string()) mod_fail("state feature resource paths must be strings");
                    f.resources[key] = v.as_string().str;
                }
            // Indexing creates the selection when no [[package]] entry named it, so a feature
            // entry can stand alone in the file.
            m.selections[package].features[id] = std::move(f);
        }
}

}  // namespace

// A missing file is a normal start with nothing selected and returns true. The maps are cleared
// before anything is read, so no earlier selection survives a load.
bool ModPackageManager::load_state(std::string* error)
{
    selections.clear();
    quick_mods.clear();
    sources.clear();
    const fs::path path = state_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return true;
    try {
        read_state(mod_toml_parse_file(path), *this);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path.string() + ": " + e.what();
    }
    return false;
}

namespace {

// Whether the file at path holds these selections already, in whatever words.
bool state_file_says(const fs::path& path, const ModPackageManager::Catalog& catalog, const std::string& text)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    try {
        ModPackageManager held;
        read_state(mod_toml_parse_file(path), held);
        // Renders with the caller's catalog, not the one in `held`, because the catalog decides
        // which switches and defaults are written and both texts must be judged alike. Comments,
        // spacing, key order and a version 1 header vanish in this round trip, so they do not
        // count as differences.
        return render_state(catalog, held.selections, held.quick_mods, held.sources) == text;
    } catch (const std::exception&) {
        // A file that cannot be read or parsed counts as different, so save_state goes on to
        // replace it.
        return false;
    }
}

}  // namespace

bool ModPackageManager::save_state(std::string* error) const
{
    std::error_code ec;
    // A directory that already exists is not an error here.
    fs::create_directories(root, ec);
    if (ec) {
        if (error) *error = "cannot create mods directory: " + ec.message();
        return false;
    }
    const std::string text = render_state(catalog, selections, quick_mods, sources);
    // A file that already says the same is left as the player keeps it (with
    // its comments, and a link stays a link): it is written only when its
    // selections change.
    if (state_file_says(state_path(), catalog, text)) return true;
    // Synced before the rename, and the old file is never removed first: a
    // failure at any point leaves either the old selections or the new ones.
    // A link is written through to the file it names.
    const std::string_view pieces[] = {text};
    psx::AtomicWriteOptions options;
    options.sync = true;
    options.follow_link = true;
    std::string reason;
    psx::AtomicWriteFailure failure;
    if (!psx::atomic_write_file(state_path(), pieces, options, &reason, &failure)) {
        using Step = psx::AtomicWriteFailure::Step;
        // The failing step picks the message: creating or writing names the temporary file, and
        // anything else reports the reason given by the atomic write.
        if (error)
            *error = failure.step == Step::Create && !failure.temporary.empty() ? "cannot write " + failure.temporary
                     : failure.step == Step::Write                              ? "cannot finish " + failure.temporary
                                                                                : "cannot publish state: " + reason;
        return false;
    }
    return true;
}

}  // namespace LumivaneV4
