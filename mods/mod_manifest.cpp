/*
 * Turns one TOML mod manifest into a ModPackage, or into an error text that names the file.
 * read_manifest parses the document, clears the output and hands both to read_package, which fills
 * and checks the package-wide fields before it builds a Context and runs the section readers over
 * it. Those readers append to the same package and look up what earlier ones stored, so their
 * order matters. Failed checks go through mod_fail, and the catch blocks in read_manifest turn
 * exceptions into a false result.
 */
#include <set>

#include "mods/mod_manifest_sections.h"
#include "mods/mod_package_manager.h"

namespace LumivaneV4 {

namespace {

using namespace mod_toml;

void read_package(const std::filesystem::path& path, const toml::value& doc, ModPackage& out)
{
    const int64_t format_version = required_integer(doc, "format_version");
    // An unsupported number is stored as 0, so 12 becomes 0 and the narrowing cast only sees 1 to
    // 11. The refusal itself comes further down, after the id, version and name have been stored.
    out.format_version = format_version >= 1 && format_version <= 11 ? int32_t(format_version) : 0;
    out.id = required_string(doc, "id");
    out.version = required_string(doc, "version");
    out.name = required_string(doc, "name");
    out.author = optional_string(doc, "author");

    if (has(doc, "author_link")) {
        std::set<std::string> seen;
        for (const toml::value& entry : table_array(doc, "author_link")) {
            ModAuthorLink link;
            link.name = required_string(entry, "name");
            link.url = required_string(entry, "url");
            // Only the name has to be unique; insert reports a repeat through its second member.
            if (link.name.empty() || !seen.insert(link.name).second) mod_fail("empty or duplicate author link name");
            if (!valid_web_url(link.url)) mod_fail("author link URL must use http or https");
            out.author_links.push_back(std::move(link));
        }
    }

    out.description = optional_string(doc, "description");
    out.license = optional_string(doc, "license");
    out.source_name = optional_string(doc, "source_name");
    out.source_url = optional_string(doc, "source_url");
    if (!out.source_url.empty()) {
        if (!valid_web_url(out.source_url)) mod_fail("source URL must use http or https");
        // The fallback label applies only when there is a URL to show under it.
        if (out.source_name.empty()) out.source_name = "Project page";
    }

    out.resolver = optional_string(doc, "resolver", "declarative");
    out.save_compatibility = optional_string(doc, "save_compatibility", "shared");
    if (has(doc, "channel") && !mod_channel_from_name(required_string(doc, "channel"), out.channel))
        mod_fail("channel must be stable, experimental or developer");

    // Overlay and derived disc paths are built on this folder, so it has to be set before the
    // section readers run.
    out.root = path.parent_path();

    if (format_version < 1 || format_version > 11) mod_fail("unsupported format_version");
    if (!valid_mod_id(out.id)) mod_fail("invalid package id");
    if (!parse_semver(out.version).valid) mod_fail("invalid semantic version");
    // The version names the package's folder in the store (installed / id / version).
    if (!plain_path_component(out.version)) mod_fail("package version must be a plain folder name");
    if (out.name.empty()) mod_fail("package name is empty");
    // rfind with position 0 can match only at the start, which makes this a prefix test:
    // "x-builtin:a" is refused.
    if (out.resolver != "declarative" && out.resolver.rfind("builtin:", 0) != 0)
        mod_fail("resolver must be declarative or builtin:<id>");
    if (out.save_compatibility != "shared" && out.save_compatibility != "isolated")
        mod_fail("save_compatibility must be shared or isolated");

    // read_resources later refuses input-only resources when this is empty.
    out.prepare = lenient_string(doc, "prepare");
    if (!out.prepare.empty() && (format_version < 9 || !valid_mod_id(out.prepare)))
        mod_fail("media preparation requires format_version 9 and a valid provider id");

    if (has(doc, "target"))
        for (const toml::value& entry : table_array(doc, "target")) {
            ModTarget target;
            target.game_id = required_string(entry, "game_id");
            target.exe_sha256 = optional_string(entry, "exe_sha256");
            target.disc_sha256 = optional_string(entry, "disc_sha256");
            if (target.game_id.empty()) mod_fail("target game_id is empty");
            out.targets.push_back(std::move(target));
        }
    // read_overlays walks these targets for their disc hashes, so they are complete before the
    // sections are read.
    if (out.targets.empty()) mod_fail("package has no [[target]] entries");

    if (has(doc, "dependency"))
        for (const toml::value& entry : table_array(doc, "dependency")) {
            ModRequirement dependency;
            dependency.id = required_string(entry, "id");
            dependency.version = optional_string(entry, "version", "*");
            if (!valid_mod_id(dependency.id)) mod_fail("invalid dependency id");
            out.dependencies.push_back(std::move(dependency));
        }

    if (has(doc, "conflicts")) {
        out.conflicts = toml::find<std::vector<std::string>>(doc, "conflicts");
        for (const std::string& id : out.conflicts)
            if (!valid_mod_id(id)) mod_fail("invalid conflict id");
    }

    manifest::Context c{doc, out, has(doc, "feature"), format_version};
    // Features come first because the later readers check ownership against them. Options precede
    // whatever refers to them, and resources precede the overlays that slice them. The host-only
    // rule goes last because it inspects finished lists.
    manifest::read_features(c);
    manifest::read_options(c);
    manifest::read_option_links(c);
    manifest::read_resources(c);
    manifest::read_constraints(c);
    manifest::read_requirements(c);
    manifest::read_patches(c);
    manifest::read_overlays(c);
    manifest::read_plugins(c);
    manifest::read_derived_discs(c);
    manifest::apply_host_only_rule(c);
}

}  // namespace

bool ModPackageManager::read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error)
{
    try {
        const toml::value doc = mod_toml_parse_file(path);
        // Reset only after a successful parse, so a syntax error leaves the caller's package as it
        // was. The readers append to lists and search them for duplicates, so stale entries would
        // break a second read. A later failure leaves the package partly filled.
        out = ModPackage{};
        read_package(path, doc, out);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = path.string() + ": " + e.what();
    } catch (...) {
        if (error) *error = path.string() + ": unreadable manifest";
    }
    return false;
}

}  // namespace LumivaneV4
