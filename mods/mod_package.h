/*
 * Plain data records that together hold one package, with ModPackage as the root that owns all the
 * others by value in vectors. Records refer to features, options and resources by id text instead
 * of by pointer or index, so a copied package keeps its cross-references intact. Conditions travel
 * with the record they govern, as option-to-value maps, single when_ pairs or flagged predicates.
 * The member defaults describe an entry that sets nothing beyond them, so changing one changes the
 * meaning of every record that leaves the field alone.
 */
#pragma once
// One mod package version as its "manifest.toml" describes it. The records are
// read-only once the manifest reader has filled them; every section record
// names its owning feature in its first field.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace LumivaneV4 {

using ModConditions = std::map<std::string, std::string>;  // option id -> required value text

// The numbers are fixed explicitly, so reordering the names does not change their values.
enum class ModChannel : uint32_t { Stable = 0, Experimental = 1, Developer = 2 };
enum class ModPackageOrigin : uint32_t { Bundled = 0, Installed = 1 };

const char* mod_channel_name(ModChannel channel);
// Leaves `out` untouched when the text names no channel.
bool mod_channel_from_name(const std::string& text, ModChannel& out);

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;
    std::string exe_sha256;
    std::string disc_sha256;
};

struct ModRequirement {
    std::string id;
    std::string version = "*";
};

// Starts switched off, visible and on the stable channel; each flag below has to be turned on
// explicitly.
struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    ModChannel channel = ModChannel::Stable;
    bool default_enabled = false;
    bool hidden = false;
    bool implicit = false;  // the single synthesized feature of a legacy package
    bool quick = false;
    bool host_only = false;
    bool vsync_off = false;
};

enum class ModOptionType : uint32_t { Boolean = 0, Choice = 1, Integer = 2 };

struct ModChoice {
    std::string value;
    std::string label;
};

// One record serves all three option types, and default_value is text whichever type is set.
struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::Boolean;
    std::string default_value;
    // Signed 64-bit bounds. Until they are set the range is the single value 0, while step starts
    // at 1 and not at 0.
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by;
};

enum class ModConstraintKind : uint32_t { OrderedInteger = 0, RequiresFeature = 1 };
enum class ModOrderDirection : uint32_t { Nondecreasing = 0, Nonincreasing = 1 };

// One record for both kinds: direction and options describe an ordering, the requires_ fields a
// needed feature. Nondecreasing allows equal neighbours, so 1, 2, 2 fits and 3, 2 does not.
struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::OrderedInteger;
    ModOrderDirection direction = ModOrderDirection::Nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

// Two features meet here: feature is the one that has the need, requires_feature the one it needs
// in the named package.
struct ModFeatureRequirement {
    std::string feature;
    std::string package;
    std::string version = "*";
    std::string requires_feature;
    ModConditions conditions;
};

// The le forms put the low byte first, so 0x1234 as U16le is 34 12. A MIPS lui/ori pair carries a
// 32-bit value in two 16-bit immediates: 0x80123456 splits into 0x8012 and 0x3456. As ori
// zero-extends, the upper half needs no carry adjustment.
enum class ModValueEncoding : uint32_t { U8 = 0, U16le = 1, U32le = 2, MipsLuiOriU32 = 3 };
enum class ModIntegerPredicateOp : uint32_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// The byte space a patch or overlay addresses: guest addresses of the main
// executable, raw 2352-byte disc sectors, or 2048-byte user data sectors.
enum class ModPatchTarget : uint32_t { MainExe = 0, DiscRaw = 1, DiscUser = 2 };

// Filled in one of two ways: fixed bytes in replace, or an option whose value is written with
// encoding and addend.
struct ModPatchField {
    uint64_t offset = 0;
    std::vector<uint8_t> replace;  // literal field
    std::string option;            // dynamic field
    ModValueEncoding encoding = ModValueEncoding::U8;
    int64_t addend = 0;
};

// The new bytes can come from replace, from an option through the replace_from_ fields, or from
// separate fields.
struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::MainExe;
    uint64_t address = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from_option;
    ModValueEncoding replace_from_encoding = ModValueEncoding::U8;
    uint64_t replace_from_offset = 0;
    int64_t replace_from_addend = 0;
    bool omit_when_default = false;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
    // A separate flag is needed because the defaults below, Eq and 0, already form a meaningful
    // test.
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::Eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    // Signed, so an entry can be placed on either side of the default 0.
    int64_t order = 0;
};

struct ModResource {
    std::string feature;
    ModConditions conditions;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string texture_game_id;
    std::string format = "file";
    bool required = false;
    int64_t size = 0;
    std::string sha256;
    std::string shared_source;
    bool input_only = false;
    bool hidden = false;
    std::string default_path;
};

// The payload is named either by a path or by a resource id with an offset into it.
struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::DiscRaw;
    uint64_t offset = 0;
    std::filesystem::path path;
    std::string resource;
    uint64_t resource_offset = 0;
    std::string sha256;
    std::string expected_sha256;
    uint64_t payload_size = 0;
    ModConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    // Holds the wanted state, so a condition can ask for the other feature to be off as well as
    // on.
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    ModConditions conditions;
    int64_t order = 0;
    bool netplay_local_view = false;
    bool netplay_input = false;
    bool netplay_host_output = false;
    bool host_only = false;
};

// Unlike patches and overlays, this record has no feature field; its conditions are expressed
// through options alone.
struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path path;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
};

// Lists own their elements, so a pointer to a feature or option is valid only while the package
// lives and that vector is not changed.
struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string prepare;
    std::string save_compatibility = "shared";
    ModChannel channel = ModChannel::Stable;
    // Starts as Installed although Bundled is the enum's zero, so a zeroed value and a
    // default-constructed package differ here.
    ModPackageOrigin origin = ModPackageOrigin::Installed;
    bool overrides_bundled = false;
    std::filesystem::path root;
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModFeatureRequirement> feature_requirements;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

}  // namespace LumivaneV4
