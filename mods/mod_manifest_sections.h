#pragma once
// The section readers of the manifest reader, called in the manifest's reading
// order. Each throws the first rule violation as a message.
#include <cstdint>

#include <toml.hpp>

#include "mods/mod_package.h"
#include "mods/mod_toml.h"
#include "mods/mod_values.h"

namespace LumivaneV4::manifest {

struct Context {
    const toml::value& doc;
    ModPackage& out;
    bool feature_style;  // the manifest has a [[feature]] array
    int64_t format_version;

    bool has(const char* key) const { return doc.contains(key); }
    // The owning feature of an option, resource or patch entry.
    std::string owner(const toml::value& entry) const
    {
        return feature_style ? mod_toml::required_string(entry, "feature") : std::string("legacy");
    }
    bool has_feature(const std::string& id) const { return find_feature(out.features, id) != nullptr; }
    void require_version(int64_t from, const std::string& message) const
    {
        if (format_version < from) mod_fail(message);
    }
};

void read_features(Context& c);
void read_options(Context& c);
void read_option_links(Context& c);
void read_resources(Context& c);
void read_constraints(Context& c);
void read_requirements(Context& c);
void read_patches(Context& c);
void read_overlays(Context& c);
void read_plugins(Context& c);
void read_derived_discs(Context& c);
void apply_host_only_rule(Context& c);

// An integer option of `feature`, or null.
inline const ModOption* integer_option(const Context& c, const std::string& feature, const std::string& id)
{
    const ModOption* o = find_option(c.out.options, feature, id);
    return o && o->type == ModOptionType::Integer ? o : nullptr;
}

// Every value of the option plus `addend` fits the encoding (not negative, not
// above its largest value, no overflow on the way).
bool option_range_fits(const ModOption& option, int64_t addend, ModValueEncoding encoding);

}  // namespace LumivaneV4::manifest
