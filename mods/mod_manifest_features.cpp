// Features, options and their links, constraints and cross-package requirements.
#include <algorithm>
#include <set>

#include "mods/mod_manifest_sections.h"

namespace LumivaneV4::manifest {

using namespace mod_toml;

// Fills the feature list that the other sections check their owners against. A manifest without a
// feature key gets one implicit feature with the id "legacy", built from the package's own name,
// author, description and channel, so later code can treat both styles alike.
void read_features(Context& c)
{
    ModPackage& p = c.out;
    if (!c.feature_style) {
        ModFeature legacy;
        legacy.id = "legacy";
        legacy.name = p.name;
        legacy.author = p.author;
        legacy.description = p.description;
        legacy.channel = p.channel;
        legacy.implicit = true;
        p.features.push_back(std::move(legacy));
        return;
    }
    for (const toml::value& entry : table_array(c.doc, "feature")) {
        ModFeature f;
        f.id = required_string(entry, "id");
        f.name = required_string(entry, "name");
        f.author = optional_string(entry, "author");
        f.description = optional_string(entry, "description");
        f.group = optional_string(entry, "group", "General");
        f.default_enabled = lenient_bool(entry, "default_enabled", false);
        f.hidden = lenient_bool(entry, "hidden", false);
        f.quick = lenient_bool(entry, "quick", false);
        // The key can only switch vsync off; leaving it out is the way to express no wish, and
        // other values are refused.
        if (has(entry, "vsync")) {
            c.require_version(11, "feature vsync requires format_version 11");
            if (required_string(entry, "vsync") != "off") mod_fail("feature vsync must be \"off\"");
            f.vsync_off = true;
        }
        // The package channel is the starting value, and a channel on the feature replaces it. It
        // was already read by read_package.
        f.channel = p.channel;
        if (has(entry, "channel")) {
            c.require_version(6, "per-feature channel requires format_version 6");
            if (!mod_channel_from_name(required_string(entry, "channel"), f.channel))
                mod_fail("channel must be stable, experimental or developer");
        }
        // The feature is appended only after this test, so has_feature sees just the earlier
        // entries and a match means a repeated id.
        if (!valid_mod_id(f.id) || c.has_feature(f.id)) mod_fail("invalid or duplicate feature id");
        if (f.name.empty()) mod_fail("feature name is empty");
        p.features.push_back(std::move(f));
    }
    // A feature key that yields no entries still counts as feature style, so no legacy feature was
    // made and the package would have no owner for its content.
    if (p.features.empty()) mod_fail("package has no [[feature]] entries");
}

namespace {

// A boolean option's default is a text "true"/"false"; a TOML boolean is taken
// at its value rather than dropped, and any other type is refused.
std::string boolean_default(const toml::value& entry)
{
    // Leaving the default out means off, unlike choice and integer options, which must state one.
    if (!has(entry, "default")) return "false";
    const toml::value& v = toml::find(entry, "default");
    if (v.is_boolean()) return v.as_boolean() ? "true" : "false";
    if (!v.is_string()) mod_fail("boolean default must be true or false");
    const std::string text = v.as_string().str;
    // The match is exact, so "True" or "1" is refused.
    if (text != "true" && text != "false") mod_fail("boolean default must be true or false");
    return text;
}

// Reads the bounds and the step, then requires the default to be a value the option can really
// take. Later range checks on patches rely on min not exceeding max, and the modulo here and in
// read_when_integer relies on a positive step.
void read_integer_option(const toml::value& entry, ModOption& o)
{
    o.min = required_integer(entry, "min");
    o.max = required_integer(entry, "max");
    o.step = lenient_integer(entry, "step", 1);
    const int64_t dflt = required_integer(entry, "default");
    // The default must lie on the grid that starts at min. With min -10 and default 5 the distance
    // is 15, so step 5 passes and step 4 leaves 3 and fails. The subtraction is unsigned because
    // bounds far apart could overflow a signed one. The step test stands before the modulo to keep
    // zero out of it.
    const bool ok = o.min <= o.max && o.step > 0 && o.min <= dflt && dflt <= o.max &&
                    (uint64_t(dflt) - uint64_t(o.min)) % uint64_t(o.step) == 0;
    if (!ok) mod_fail("invalid integer bounds/default");
    // Defaults are kept as text whatever the option type, so 5 is stored as "5".
    o.default_value = std::to_string(dflt);
}

}  // namespace

// Reads the options and checks each against its owning feature. The disabled_by name is only
// stored here, because it may point to an option further down the list; read_option_links resolves
// it once the list is complete.
void read_options(Context& c)
{
    if (!c.has("option")) return;
    ModPackage& p = c.out;
    for (const toml::value& entry : table_array(c.doc, "option")) {
        ModOption o;
        o.feature = c.owner(entry);
        o.id = required_string(entry, "id");
        o.label = required_string(entry, "label");
        o.description = optional_string(entry, "description");
        o.group = optional_string(entry, "group", "General");
        o.disabled_by = optional_string(entry, "disabled_by");
        const std::string type = required_string(entry, "type");
        if (!c.has_feature(o.feature)) mod_fail("option references unknown feature");
        // Ids are unique per feature, not per package, so two features may both have an option
        // with the same id.
        if (!valid_mod_id(o.id) || find_option(p.options, o.feature, o.id)) mod_fail("invalid or duplicate option id");
        if (type == "boolean") {
            o.type = ModOptionType::Boolean;
            o.default_value = boolean_default(entry);
        } else if (type == "choice") {
            o.type = ModOptionType::Choice;
            o.default_value = required_string(entry, "default");
            for (const toml::value& choice : table_array(entry, "choice"))
                o.choices.push_back({required_string(choice, "value"), required_string(choice, "label")});
            // The default is compared with the choice values, not with their labels. An option
            // without choices also fails here, since none_of is true for an empty list.
            if (std::none_of(o.choices.begin(), o.choices.end(),
                             [&](const ModChoice& ch) { return ch.value == o.default_value; }))
                mod_fail("choice default is not declared");
        } else if (type == "integer") {
            o.type = ModOptionType::Integer;
            read_integer_option(entry, o);
        } else {
            mod_fail("unknown option type");
        }
        p.options.push_back(std::move(o));
    }
}

// Runs after read_options so that a link may point forward as well as back. The lookup uses the
// option's own feature, which keeps a switch from disabling options elsewhere.
void read_option_links(Context& c)
{
    for (const ModOption& o : c.out.options) {
        if (o.disabled_by.empty()) continue;
        if (o.disabled_by == o.id) mod_fail("option disabled_by references itself");
        const ModOption* link = find_option(c.out.options, o.feature, o.disabled_by);
        if (!link || link->type != ModOptionType::Boolean)
            mod_fail("option disabled_by must name a boolean option in the same feature");
    }
}

namespace {

// Reads a rule that a list of integer options must keep a rising or falling order, with equal
// neighbours allowed. The order of the ids in the list is the order that counts, so it is stored
// as written.
void read_ordered_integer(Context& c, const toml::value& entry, ModConstraint& k)
{
    const std::string direction = required_string(entry, "direction");
    k.options = toml::find<std::vector<std::string>>(entry, "options");
    if (direction == "nondecreasing")
        k.direction = ModOrderDirection::Nondecreasing;
    else if (direction == "nonincreasing")
        k.direction = ModOrderDirection::Nonincreasing;
    else
        mod_fail("ordered_integer direction must be nondecreasing or nonincreasing");
    if (k.options.size() < 2) mod_fail("ordered_integer requires at least two options");
    std::set<std::string> seen;
    for (const std::string& id : k.options) {
        // This test must cover the whole list before the defaults are looked up, because the
        // lambda below follows the found pointer without a null check.
        if (!integer_option(c, k.feature, id)) mod_fail("ordered_integer must reference same-feature integer options");
        if (!seen.insert(id).second) mod_fail("ordered_integer contains a duplicate option");
    }
    std::string message;
    const auto defaults = [&](const std::string& id) {
        return find_option(c.out.options, k.feature, id)->default_value;
    };
    // The defaults have to satisfy the rule themselves, otherwise an untouched package would start
    // in a state its own constraint forbids. For a nondecreasing pair, defaults 3 and 7 fit, while
    // 7 and 3 do not.
    if (!constraint_satisfied(c.out, k, defaults, &message)) mod_fail("constraint defaults are invalid: " + message);
}

// Reads a rule that one feature needs another in the same package, optionally with an option of
// that other feature at a given value. Naming neither option nor value leaves a plain feature
// dependency.
void read_requires_feature(Context& c, const toml::value& entry, ModConstraint& k)
{
    c.require_version(4, "requires_feature constraints require format_version 4");
    k.kind = ModConstraintKind::RequiresFeature;
    k.requires_feature = required_string(entry, "requires_feature");
    if (!c.has_feature(k.requires_feature)) mod_fail("requires_feature references unknown feature");
    k.requires_option = lenient_string(entry, "requires_option");
    k.requires_value = lenient_string(entry, "requires_value");
    // Compares the two empty states, so one given without the other fails while both or neither
    // pass.
    if (k.requires_option.empty() != k.requires_value.empty())
        mod_fail("requires_feature option constraint requires both requires_option and requires_value");
    if (k.requires_option.empty()) return;
    // The option is searched in the required feature, not in the one that carries the constraint.
    const ModOption* o = find_option(c.out.options, k.requires_feature, k.requires_option);
    if (!o) mod_fail("requires_feature references unknown option");
    if (!valid_option_value(*o, k.requires_value)) mod_fail("requires_feature references invalid option value");
}

}  // namespace

// Needs the features and options to be complete, since both kinds of constraint resolve names
// against them. The helpers receive k with its owning feature already checked.
void read_constraints(Context& c)
{
    if (!c.has("constraint")) return;
    c.require_version(3, "constraints require format_version 3");
    for (const toml::value& entry : table_array(c.doc, "constraint")) {
        ModConstraint k;
        k.feature = required_string(entry, "feature");
        const std::string kind = required_string(entry, "kind");
        if (!c.has_feature(k.feature)) mod_fail("constraint references unknown feature");
        if (kind == "ordered_integer")
            read_ordered_integer(c, entry, k);
        else if (kind == "requires_feature")
            read_requires_feature(c, entry, k);
        else
            mod_fail("unknown constraint kind");
        c.out.constraints.push_back(std::move(k));
    }
}

// Reads dependencies of single features on features in other packages. The other manifest is not
// consulted here, so only the shape of its ids can be checked, not whether the feature exists.
void read_requirements(Context& c)
{
    if (!c.has("requirement")) return;
    if (!c.feature_style) mod_fail("requirements require explicit [[feature]] ownership");
    c.require_version(7, "requirements require format_version 7");
    for (const toml::value& entry : table_array(c.doc, "requirement")) {
        // Unknown keys are refused because a misspelt optional key would otherwise be ignored; a
        // mistyped "version", for instance, would silently leave the requirement at "*".
        const std::string unknown = first_unknown_key(
            entry, {"feature", "package", "version", "requires_feature", "when", "when_option", "when_value"});
        if (!unknown.empty()) mod_fail("requirement has unknown field: " + unknown);
        ModFeatureRequirement r;
        r.feature = required_string(entry, "feature");
        if (!c.has_feature(r.feature)) mod_fail("requirement references unknown feature");
        r.package = required_string(entry, "package");
        r.requires_feature = required_string(entry, "requires_feature");
        r.version = lenient_string(entry, "version", "*");
        if (!valid_mod_id(r.package) || !valid_mod_id(r.requires_feature))
            mod_fail("requirement references an invalid id");
        // A dependency inside one package can be fully resolved by read_constraints, so it has to
        // be written there.
        if (r.package == c.out.id)
            mod_fail("requirement names its own package; use a requires_feature [[constraint]] instead");
        if (r.version.empty()) mod_fail("requirement version is empty");
        // Conditions are read against the options of the dependent feature, which is why its id is
        // passed along.
        read_conditions(entry, c.out.options, r.feature, r.conditions, "requirement");
        c.out.feature_requirements.push_back(std::move(r));
    }
}

}  // namespace LumivaneV4::manifest
