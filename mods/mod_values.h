#pragma once
// The value rules every manifest section applies (ids, versions, hex bytes,
// encodings, digests, package-relative paths), whole-file reading, option
// values, entry conditions and the ordered-integer constraint check.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

#include "mods/mod_package.h"

namespace LumivaneV4 {

// Ids of packages, features, options, resources, plugins and sources: 1 to 96
// bytes of a-z, 0-9, '-', '.', '_', not beginning or ending with '.'.
bool valid_mod_id(std::string_view text);

struct ModSemver {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
    std::string prerelease;
    bool valid = false;
};
ModSemver parse_semver(std::string_view text);

// Negative, 0 or positive as `a` ranks below, equal to or above `b`; texts that
// are not both versions compare byte-wise.
int compare_semver(std::string_view a, std::string_view b);
// "", "*", ">=", "<=", ">", "<", "^" requirements; anything else is an exact text.
bool version_satisfies(std::string_view version, std::string_view requirement);

// A manifest's web address: "https://" or "http://" and anything after it.
bool valid_web_url(std::string_view text);
// What a link opener may open: a web address with a host after the scheme.
bool openable_web_url(std::string_view text);

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out);

bool parse_value_encoding(std::string_view text, ModValueEncoding& out);
uint64_t value_encoding_width(ModValueEncoding encoding);
uint64_t value_encoding_max(ModValueEncoding encoding);

bool parse_integer_predicate_op(std::string_view text, ModIntegerPredicateOp& out);

// Exactly 64 characters of 0-9 and a-f.
bool valid_sha256_text(std::string_view text);
// Two lowercase hex digits per byte.
std::string hex_text(const uint8_t* bytes, size_t size);
// Lowercase hex SHA-256 of the bytes.
std::string fingerprint_text(std::string_view bytes);

// A relative path that stays inside the package once normalised.
bool safe_archive_name(std::string_view text);
// One folder or file name on its own: 1 to 255 bytes, no separator of either
// kind, no NUL or other control byte, and neither "." nor "..". Values that
// name something in the store are checked with it before they become a path.
bool plain_path_component(std::string_view text);

// Whole files of at most 256 MiB (manifest payloads and archives).
constexpr uint64_t kModFileReadLimit = 268435456;
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);

// The whole text is the canonical decimal printing of a signed 64-bit number.
// `out` receives the number whenever one was parsed.
bool parse_canonical_int64(std::string_view text, int64_t& out);

bool valid_option_value(const ModOption& option, std::string_view value);

const ModFeature* find_feature(const std::vector<ModFeature>& features, std::string_view feature);
const ModOption* find_option(const std::vector<ModOption>& options, std::string_view feature, std::string_view option);
const ModResource* find_resource(const std::vector<ModResource>& resources, std::string_view feature,
                                 std::string_view resource);

// Reads "when_option"/"when_value" and the "when" table of one entry of kind
// `kind` into `conditions` and checks them against the options of `feature`.
// Throws a std::runtime_error carrying the message.
void read_conditions(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature,
                     ModConditions& conditions, const std::string& kind);

using ModValueLookup = std::function<std::string(const std::string& option_id)>;
// The ordered-integer check of one constraint over the values the lookup gives.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModValueLookup& value,
                          std::string* message);

}  // namespace LumivaneV4
