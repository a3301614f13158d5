// [[resource]], [[overlay]], [[plugin]] and [[derived_disc]] entries, and the
// rule that keeps netplay host-only features free of other content.
#include <algorithm>

#include "mods/mod_manifest_sections.h"

namespace LumivaneV4::manifest {

using namespace mod_toml;

namespace {

// Upper bound for verified formats other than psx-mode2, inclusive.
constexpr int64_t kVerifiedSizeLimit = 536870912;        // 512 MiB
// Works out at 2336 bytes per sector, since 450000 times 2336 is 1051200000. Such an image can
// exceed the general limit, hence a bound of its own.
constexpr int64_t kVerifiedMode2SizeLimit = 1051200000;  // 450000 stored Mode 2 sectors

// Compares contents, not pointers, since text is a std::string. The match is exact and case
// sensitive.
bool one_of(const std::string& text, std::initializer_list<const char*> set)
{
    return std::any_of(set.begin(), set.end(), [&](const char* s) { return text == s; });
}

// Reads the size and hash that pin a resource to exact contents. The caller has already set
// r.format, which selects the size limit. Both values are mandatory once this runs, so an entry
// that gives only one of them is refused.
void read_verified_identity(const Context& c, const toml::value& entry, ModResource& r)
{
    c.require_version(8, "verified media requires format_version 8");
    r.size = required_integer(entry, "size");
    r.sha256 = required_string(entry, "sha256");
    const int64_t limit = r.format == "psx-mode2" ? kVerifiedMode2SizeLimit : kVerifiedSizeLimit;
    // The format list leaves out "folder" and "directory", so giving either a size or a hash fails
    // here.
    if (r.size <= 0 || r.size > limit || !valid_sha256_text(r.sha256) ||
        !one_of(r.format, {"file", "n64-rom", "psx-disc", "psx-mode2"}))
        mod_fail("invalid verified media identity or format");
}

// Checks how input_only, hidden and shared_source combine. shared_source is allowed only on an
// input-only resource, so a resource that is merely hidden cannot carry one. The version test
// comes first, so an older manifest hears about its format_version before the combination.
void read_source_bindings(const Context& c, const ModResource& r)
{
    if (r.input_only || r.hidden) {
        c.require_version(9, "source bindings require format_version 9");
        if (!r.shared_source.empty() && (!r.input_only || !valid_mod_id(r.shared_source)))
            mod_fail("shared_source requires an input resource and valid id");
    } else if (!r.shared_source.empty()) {
        c.require_version(9, "source bindings require format_version 9");
        mod_fail("shared_source requires an input resource and valid id");
    }
}

}  // namespace

// Reads the user-supplied files a feature works with. It has to run after read_options, whose
// entries the conditions refer to, and before read_overlays, which looks resources up by feature
// and id.
void read_resources(Context& c)
{
    if (!c.has("resource")) return;
    c.require_version(5, "resources require format_version 5");
    ModPackage& p = c.out;
    for (const toml::value& entry : table_array(c.doc, "resource")) {
        ModResource r;
        r.feature = c.owner(entry);
        r.id = required_string(entry, "id");
        r.label = required_string(entry, "label");
        r.description = lenient_string(entry, "description");
        r.file_patterns = lenient_string(entry, "file_patterns");
        r.file_description = lenient_string(entry, "file_description");
        r.texture_game_id = lenient_string(entry, "texture_game_id");
        r.format = lenient_string(entry, "format", "file");
        r.required = lenient_bool(entry, "required", false);
        read_conditions(entry, p.options, r.feature, r.conditions, "resource");
        if (!r.conditions.empty()) c.require_version(10, "conditional resources require format_version 10");
        // The three media formats always need an identity. A plain file needs one only if it gives
        // a size or a hash, and without it r.size is not set here, which read_resource_slice later
        // treats as unverified.
        if (has(entry, "size") || has(entry, "sha256") || one_of(r.format, {"n64-rom", "psx-disc", "psx-mode2"}))
            read_verified_identity(c, entry, r);
        r.shared_source = lenient_string(entry, "shared_source");
        r.input_only = lenient_bool(entry, "input_only", false);
        r.hidden = lenient_bool(entry, "hidden", false);
        r.default_path = lenient_string(entry, "default");
        // A default names something shipped inside the package, so it makes no sense for source
        // inputs, shared sources or the media formats. The name must also pass safe_archive_name,
        // as it is relative to the package.
        if (!r.default_path.empty() && (!safe_archive_name(r.default_path) || r.input_only ||
                                        !r.shared_source.empty() || !one_of(r.format, {"file", "folder", "directory"})))
            mod_fail("resource default must be a safe package-relative file or folder");
        read_source_bindings(c, r);
        // Input-only resources are meant for the preparation step, so the package has to name a
        // provider in prepare.
        if (r.input_only && p.prepare.empty()) mod_fail("source inputs require a trusted preparer");
        if (!c.has_feature(r.feature)) mod_fail("resource references unknown feature");
        // The lookup uses feature and id together, so different features may reuse an id.
        if (!valid_mod_id(r.id) || find_resource(p.resources, r.feature, r.id))
            mod_fail("invalid or duplicate resource id");
        if (r.label.empty()) mod_fail("resource label is empty");
        if (!one_of(r.format, {"file", "folder", "directory", "n64-rom", "psx-disc", "psx-mode2"}))
            mod_fail("unsupported resource format");
        p.resources.push_back(std::move(r));
    }
}

namespace {

// Lets an overlay take its bytes from part of a resource instead of a packaged file. The resource
// must belong to the same feature and have a pinned size and hash, because the slice is checked
// against the declared size without opening the file.
void read_resource_slice(const Context& c, const toml::value& entry, ModOverlay& o)
{
    c.require_version(10, "resource overlays require format_version 10");
    o.resource = required_string(entry, "resource");
    const ModResource* r = find_resource(c.out.resources, o.feature, o.resource);
    if (!r || r->size == 0 || !valid_sha256_text(r->sha256) || r->format != "file" || r->input_only)
        mod_fail("overlay requires a verified same-feature file resource");
    const int64_t offset = lenient_integer(entry, "resource_offset", 0);
    const int64_t size = required_integer(entry, "size");
    // The size is compared first, so the subtraction cannot go negative, and offset plus size is
    // never formed, so it cannot overflow. With a resource of 1000 bytes and a slice of 200,
    // offset 800 is the last that fits and 801 is refused.
    if (offset < 0 || size <= 0 || size > r->size || offset > r->size - size)
        mod_fail("overlay resource slice is out of bounds");
    o.resource_offset = uint64_t(offset);
    o.payload_size = uint64_t(size);
}

// Ties the overlay to a feature of a named package being on or off, as the enabled flag says. The
// ids are checked for shape only; neither the package nor the feature is looked up here.
void read_when_feature(const Context& c, const toml::value& entry, ModOverlay& o)
{
    c.require_version(4, "overlay when_feature requires format_version 4");
    const toml::value& wf = toml::find(entry, "when_feature");
    const std::string unknown = first_unknown_key(wf, {"package", "feature", "enabled"});
    if (!unknown.empty()) mod_fail("overlay when_feature has unknown field: " + unknown);
    o.has_when_feature = true;
    o.when_feature_package = required_string(wf, "package");
    o.when_feature_feature = required_string(wf, "feature");
    o.when_feature_enabled = required_bool(wf, "enabled");
    if (!valid_mod_id(o.when_feature_package) || !valid_mod_id(o.when_feature_feature))
        mod_fail("overlay when_feature references an invalid id");
}

}  // namespace

// Reads the disc replacements and settles where each payload comes from. A packaged file is loaded
// and hashed during this call, so it must already be in place, while a resource payload is only
// described by offset and size.
void read_overlays(Context& c)
{
    if (!c.has("overlay")) return;
    if (!c.feature_style) mod_fail("disc overlays require explicit [[feature]] ownership");
    ModPackage& p = c.out;
    // Position in the list, used as the default order. It counts entries whether or not they set
    // their own order, so a third entry without one gets 2.
    int64_t index = 0;
    for (const toml::value& entry : table_array(c.doc, "overlay")) {
        ModOverlay o;
        o.feature = required_string(entry, "feature");
        if (!c.has_feature(o.feature)) mod_fail("overlay references unknown feature");
        const std::string target = required_string(entry, "target");
        if (target == "disc_raw")
            o.target = ModPatchTarget::DiscRaw;
        else if (target == "disc_user")
            o.target = ModPatchTarget::DiscUser;
        else
            mod_fail("overlay target must be disc_raw or disc_user");
        const int64_t offset = required_integer(entry, "offset");
        if (offset < 0) mod_fail("overlay offset is negative");
        o.offset = uint64_t(offset);
        // Equal answers mean both keys or neither, and either case leaves the source undecided.
        if (has(entry, "file") == has(entry, "resource")) mod_fail("overlay requires exactly one file or resource");
        std::string file;
        if (has(entry, "resource")) {
            read_resource_slice(c, entry, o);
        } else {
            file = required_string(entry, "file");
            if (!safe_archive_name(file)) mod_fail("overlay file path is unsafe");
            // The join comes after safe_archive_name has accepted the name, so a name it refuses
            // never becomes a path.
            o.path = p.root / file;
        }
        o.sha256 = required_string(entry, "sha256");
        o.expected_sha256 = optional_string(entry, "expected_sha256");
        if (!valid_sha256_text(o.sha256) || (!o.expected_sha256.empty() && !valid_sha256_text(o.expected_sha256)))
            mod_fail("overlay hashes must be lowercase SHA-256");
        // The resource's contents are not read here, so its overlay must state expected_sha256;
        // for a packaged file that hash stays optional.
        if (!o.resource.empty()) {
            if (o.expected_sha256.empty()) mod_fail("resource overlay requires expected_sha256");
        } else {
            std::vector<uint8_t> payload;
            std::string error;
            if (!read_file(o.path, payload, &error)) mod_fail(error);
            if (payload.empty()) mod_fail("overlay payload is empty");
            // The view borrows the payload buffer, which lives until the end of this block and so
            // outlasts the hash call.
            const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (fingerprint_text(bytes) != o.sha256) mod_fail("overlay payload checksum failed");
            // The size comes from the bytes that were just hashed, not from the manifest.
            o.payload_size = payload.size();
        }
        // Keeps offset plus payload size within 64 bits, so code that adds the two later does not
        // wrap.
        if (o.payload_size > UINT64_MAX - o.offset) mod_fail("overlay range overflows");
        o.order = lenient_integer(entry, "order", index);
        read_conditions(entry, p.options, o.feature, o.conditions, "overlay");
        if (has(entry, "when_feature")) read_when_feature(c, entry, o);
        p.overlays.push_back(std::move(o));
        ++index;
    }
    // One overlay is enough to demand a valid disc hash on every target, because overlay offsets
    // only make sense on a known disc image.
    if (!p.overlays.empty())
        for (const ModTarget& t : p.targets)
            if (!valid_sha256_text(t.disc_sha256))
                mod_fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
}

// Reads the plugins a feature contributes. The netplay text is turned into four flags, at most one
// of them true; a missing or empty text leaves them all false. The host_only flag is what
// apply_host_only_rule later works from.
void read_plugins(Context& c)
{
    if (!c.has("plugin")) return;
    if (!c.feature_style) mod_fail("plugins require explicit [[feature]] ownership");
    c.require_version(5, "plugins require format_version 5");
    int64_t index = 0;
    for (const toml::value& entry : table_array(c.doc, "plugin")) {
        ModPlugin g;
        g.feature = required_string(entry, "feature");
        if (!c.has_feature(g.feature)) mod_fail("plugin references unknown feature");
        g.id = required_string(entry, "id");
        if (!valid_mod_id(g.id)) mod_fail("invalid plugin id");
        // An entry without its own order falls back to its place in the list, as overlays and
        // patches do.
        g.order = lenient_integer(entry, "order", index);
        const std::string netplay = lenient_string(entry, "netplay");
        if (!one_of(netplay, {"", "local_view", "input", "host_output", "host_only"}))
            mod_fail("plugin netplay must be \"local_view\", \"input\", \"host_output\" or \"host_only\"");
        if (netplay == "host_only") c.require_version(11, "plugin netplay = \"host_only\" requires format_version 11");
        g.netplay_local_view = netplay == "local_view";
        g.netplay_input = netplay == "input";
        g.netplay_host_output = netplay == "host_output";
        g.host_only = netplay == "host_only";
        read_conditions(entry, c.out.options, g.feature, g.conditions, "plugin");
        c.out.plugins.push_back(std::move(g));
        ++index;
    }
}

// Reads the disc patches of packages without a feature key. Since read_plugins demands feature
// style, a package can never hold both derived discs and plugins.
void read_derived_discs(Context& c)
{
    if (!c.has("derived_disc")) return;
    if (c.feature_style)
        mod_fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    ModPackage& p = c.out;
    for (const toml::value& entry : table_array(c.doc, "derived_disc")) {
        ModDerivedDisc d;
        d.kind = lenient_string(entry, "kind", "vcdiff");
        const std::string patch = required_string(entry, "patch");
        d.patch_sha256 = required_string(entry, "patch_sha256");
        d.output_size = required_integer(entry, "output_size");
        d.output_sha256 = required_string(entry, "output_sha256");
        if (d.kind != "vcdiff") mod_fail("derived_disc kind must be vcdiff");
        if (!safe_archive_name(patch)) mod_fail("derived_disc patch path is unsafe");
        if (!valid_sha256_text(d.patch_sha256) || !valid_sha256_text(d.output_sha256))
            mod_fail("derived_disc hashes must be lowercase SHA-256");
        if (d.output_size <= 0) mod_fail("derived_disc output_size must be positive");
        // The owner id is the one read_features gives its implicit feature, so conditions are
        // resolved among that feature's options.
        read_conditions(entry, p.options, "legacy", d.conditions, "derived_disc");
        // The first condition is also copied into the single option and value pair. With several
        // conditions the pair holds just one of them, and d.conditions remains the full set.
        if (!d.conditions.empty()) {
            d.when_option = d.conditions.begin()->first;
            d.when_value = d.conditions.begin()->second;
        }
        d.path = p.root / patch;
        // The error_code overload reports trouble by returning false, so an unreadable path ends
        // in the message below rather than in a filesystem exception.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(d.path, ec))
            mod_fail("derived_disc patch asset is missing: " + d.path.string());
        p.derived_discs.push_back(std::move(d));
    }
}

// Runs last, because it needs the finished lists of patches, overlays, resources and requirements.
// A feature with a host_only plugin may own nothing from those lists and no plugin of another
// kind; if it complies, the feature itself is marked host_only. Options and constraints do not
// count against it.
void apply_host_only_rule(Context& c)
{
    ModPackage& p = c.out;
    if (p.plugins.empty()) return;
    for (ModFeature& f : p.features) {
        auto owned = [&](const auto& list) {
            return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.feature == f.id; });
        };
        // Folds over the feature's plugins: one flag starts false and collects with or, the other
        // starts true and collects with and. A host_only plugin next to an "input" plugin gives
        // true and false, which fails below. A feature without plugins leaves the first flag false
        // and is skipped.
        bool any_host_only = false, all_host_only = true;
        for (const ModPlugin& g : p.plugins)
            if (g.feature == f.id) {
                any_host_only |= g.host_only;
                all_host_only &= g.host_only;
            }
        if (!any_host_only) continue;
        if (!all_host_only || owned(p.patches) || owned(p.overlays) || owned(p.resources) ||
            owned(p.feature_requirements))
            mod_fail("feature " + f.id +
                     ": a netplay = \"host_only\" plugin's feature may contribute nothing but host_only plugins");
        f.host_only = true;
    }
}

}  // namespace LumivaneV4::manifest
