/*
 * Checks and converts the small text values that packages and selections are made of: versions,
 * ids, URLs, hex bytes, enum names and option values. The functions keep no state beyond constant
 * tables. Most report a refusal through their return value, while read_conditions() throws through
 * mod_fail(). They build on each other: version requirements use the semver comparison, and
 * conditions and ordering constraints use the option lookup and the strict integer parser.
 */
#include "mods/mod_values.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "mods/mod_toml.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"

namespace LumivaneV4 {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Byte-wise order (bytes as unsigned), a shorter prefix first.
int compare_bytes(std::string_view a, std::string_view b)
{
    // std::string_view compares char as unsigned bytes; the result is reduced to -1, 0 or 1.
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The digit test comes first because from_chars() would accept a leading minus. Leading zeros
// pass, so "007" gives 7, and a number beyond int64 is refused.
bool parse_int64_digits(std::string_view digits, int64_t& out)
{
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

const char* mod_channel_name(ModChannel channel)
{
    switch (channel) {
    case ModChannel::Stable: return "stable";
    case ModChannel::Experimental: return "experimental";
    case ModChannel::Developer: return "developer";
    }
    return "stable";
}

// Going through mod_channel_name() keeps both directions in step. `out` is untouched when no name
// matches.
bool mod_channel_from_name(const std::string& text, ModChannel& out)
{
    for (ModChannel c : {ModChannel::Stable, ModChannel::Experimental, ModChannel::Developer})
        if (text == mod_channel_name(c)) {
            out = c;
            return true;
        }
    return false;
}

// Accepts 1 to 96 lower-case letters, digits, '-', '.' and '_'. Ids become folder names, so '/' is
// out, and the rule on outer dots also excludes "." and "..".
bool valid_mod_id(std::string_view text)
{
    if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Splits at the first '-', so "1.2.0-rc-1" gives 1, 2, 0 and the prerelease "rc-1". Each failure
// returns a fresh value and not `v`, which may already hold some of the numbers.
ModSemver parse_semver(std::string_view text)
{
    ModSemver v;
    std::string_view core = text;
    const size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        core = text.substr(0, dash);
        v.prerelease = std::string(text.substr(dash + 1));
    }
    int64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const size_t dot = core.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return ModSemver{};
        const std::string_view piece = last ? core : core.substr(0, dot);
        if (!parse_int64_digits(piece, *parts[i])) return ModSemver{};
        if (!last) core.remove_prefix(dot + 1);
    }
    v.valid = true;
    return v;
}

// Returns -1, 0 or 1. If either text is not a semver, both are compared as plain bytes, so there
// is an answer for odd version names too.
int compare_semver(std::string_view a, std::string_view b)
{
    const ModSemver va = parse_semver(a), vb = parse_semver(b);
    if (!va.valid || !vb.valid) return compare_bytes(a, b);
    if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
    if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
    if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
    // A release ranks above its own prereleases: 1.0.0-beta is lower than 1.0.0. Two releases with
    // equal numbers are equal.
    if (va.prerelease.empty() || vb.prerelease.empty())
        return va.prerelease.empty() == vb.prerelease.empty() ? 0 : va.prerelease.empty() ? 1 : -1;
    return compare_bytes(va.prerelease, vb.prerelease);
}

// The two-character operators have to be tested before the one-character ones, or ">=1.0.0" would
// be read as ">" with the bound "=1.0.0". Text without an operator must match exactly, so "1.0"
// does not accept "1.0.0".
bool version_satisfies(std::string_view version, std::string_view requirement)
{
    if (requirement.empty() || requirement == "*") return true;
    if (starts_with(requirement, ">=")) return compare_semver(version, requirement.substr(2)) >= 0;
    if (starts_with(requirement, "<=")) return compare_semver(version, requirement.substr(2)) <= 0;
    if (starts_with(requirement, ">")) return compare_semver(version, requirement.substr(1)) > 0;
    if (starts_with(requirement, "<")) return compare_semver(version, requirement.substr(1)) < 0;
    if (starts_with(requirement, "^")) {
        const std::string_view bound = requirement.substr(1);
        const ModSemver v = parse_semver(version), b = parse_semver(bound);
        // "^1.2.0" accepts 1.9.3 but neither 1.1.0 nor 2.0.0. Both sides must be valid here, since
        // compare_semver() would otherwise fall back to byte order.
        return v.valid && b.valid && v.major == b.major && compare_semver(version, bound) >= 0;
    }
    return version == requirement;
}

// Looks at the scheme only, in lower case; openable_web_url() adds the demand for a host.
bool valid_web_url(std::string_view text)
{
    return starts_with(text, "https://") || starts_with(text, "http://");
}

bool openable_web_url(std::string_view text)
{
    if (!valid_web_url(text)) return false;
    const std::string_view rest = text.substr(text.find("://") + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The host is what follows any user part; a port alone is no host.
    const std::string_view host =
        authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    if (host.empty() || host.front() == ':') return false;
    // Refuses spaces, control bytes and DEL anywhere in the text; the cast keeps bytes from 0x80
    // up from looking negative and being refused too.
    for (char c : text)
        if ((unsigned char)c <= 0x20 || c == 0x7F) return false;
    return true;
}

// Separators are dropped before pairing, so "DE_AD be" and even "D E" work. An odd digit count or
// a foreign character fails with `out` unchanged; empty text gives an empty result and true.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out)
{
    std::string digits;
    for (char c : text)
        if (c != '_' && c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') digits += c;
    if (digits.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    out = std::move(bytes);
    return true;
}

namespace {
// `width` is the number of bytes the encoding occupies and `max` the largest value it can carry.
// The two differ in kind: u32le and mips_lui_ori_u32 share a maximum but take 4 and 8 bytes.
struct EncodingRow {
    const char* name;
    ModValueEncoding encoding;
    uint64_t width;
    uint64_t max;
};
// value_encoding_width() and value_encoding_max() index this table by the enum's number, so the
// rows must stay in enum order and a new encoding needs its row at the matching place.
constexpr EncodingRow kEncodings[] = {
    {"u8", ModValueEncoding::U8, 1, 255},
    {"u16le", ModValueEncoding::U16le, 2, 65535},
    {"u32le", ModValueEncoding::U32le, 4, 4294967295u},
    {"mips_lui_ori_u32", ModValueEncoding::MipsLuiOriU32, 8, 4294967295u},
};
constexpr std::pair<const char*, ModIntegerPredicateOp> kPredicateOps[] = {
    {"eq", ModIntegerPredicateOp::Eq}, {"ne", ModIntegerPredicateOp::Ne}, {"lt", ModIntegerPredicateOp::Lt},
    {"le", ModIntegerPredicateOp::Le}, {"gt", ModIntegerPredicateOp::Gt}, {"ge", ModIntegerPredicateOp::Ge},
};
}  // namespace

bool parse_value_encoding(std::string_view text, ModValueEncoding& out)
{
    for (const EncodingRow& row : kEncodings)
        if (text == row.name) {
            out = row.encoding;
            return true;
        }
    return false;
}

// The index is not checked; the encoding must be one that has a row.
uint64_t value_encoding_width(ModValueEncoding encoding)
{
    return kEncodings[uint32_t(encoding)].width;
}

uint64_t value_encoding_max(ModValueEncoding encoding)
{
    return kEncodings[uint32_t(encoding)].max;
}

bool parse_integer_predicate_op(std::string_view text, ModIntegerPredicateOp& out)
{
    for (const auto& [name, op] : kPredicateOps)
        if (text == name) {
            out = op;
            return true;
        }
    return false;
}

// Upper-case digits are refused, which leaves one spelling per digest, the one hex_text() writes,
// so digests can be compared as strings.
bool valid_sha256_text(std::string_view text)
{
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string hex_text(const uint8_t* bytes, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first: 0x3C becomes "3c".
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

std::string fingerprint_text(std::string_view bytes)
{
    uint8_t digest[32];
    psx_sha256_compute(bytes.data(), bytes.size(), digest);
    return hex_text(digest, sizeof digest);
}

bool safe_archive_name(std::string_view text)
{
    if (text.empty() || text.size() > 512) return false;
    // The file calls would end the name at a NUL byte, so the checked text
    // would not be the path that gets opened.
    if (text.find('\0') != std::string_view::npos) return false;
    if (text[0] == '/' || text[0] == '\\') return false;
    // Refuses drive prefixes such as "C:", with or without a slash after them.
    const bool letter = (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
    if (text.size() >= 2 && letter && text[1] == ':') return false;
    // POSIX path rules: '/' is the only separator, a backslash is an ordinary byte.
    const std::filesystem::path normal = std::filesystem::path(std::string(text)).lexically_normal();
    for (const std::filesystem::path& element : normal) {
        const std::string e = element.string();
        if (e.empty() || e == "." || e == "..") return false;
    }
    return true;
}

// Accepts one name of up to 255 bytes. Both slashes are refused, as are control bytes and DEL;
// bytes from 0x80 up are allowed.
bool plain_path_component(std::string_view text)
{
    if (text.empty() || text.size() > 255 || text == "." || text == "..") return false;
    for (const char c : text)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    std::FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return fail("cannot open " + path.string());
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
    // `size` is still -1 if either the seek or the tell failed, so this one test covers both as
    // well as the way back to the start.
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return fail("cannot read " + path.string());
    }
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (uint64_t(size) > kModFileReadLimit) {
        std::fclose(f);
        return fail("archive is too large");
    }
    out.assign(size_t(size), 0);
    // An empty file skips the read. A file that shrank after it was measured comes up short and
    // fails, in which case `out` has already been resized.
    const bool ok = size == 0 || std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    return ok ? true : fail("cannot read " + path.string());
}

bool parse_canonical_int64(std::string_view text, int64_t& out)
{
    if (text.empty()) return false;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    // Only the spelling std::to_string() gives is accepted: "007" and "-0" parse but are refused.
    // `out` is written before this test, so it must not be relied on when the result is false.
    return std::to_string(v) == text;
}

bool valid_option_value(const ModOption& option, std::string_view value)
{
    switch (option.type) {
    case ModOptionType::Boolean: return value == "true" || value == "false";
    case ModOptionType::Choice:
        for (const ModChoice& c : option.choices)
            if (c.value == value) return true;
        return false;
    case ModOptionType::Integer: {
        int64_t v = 0;
        if (!parse_canonical_int64(value, v)) return false;
        if (v < option.min || v > option.max || option.step <= 0) return false;
        // The subtraction is unsigned because max - min may exceed int64; v >= min makes the
        // distance correct. With min -10 and step 5, the value 5 is 15 away and passes, while 3 is
        // 13 away and fails. A step of 0 was refused above, before it could divide.
        return (uint64_t(v) - uint64_t(option.min)) % uint64_t(option.step) == 0;
    }
    }
    return false;
}

const ModFeature* find_feature(const std::vector<ModFeature>& features, std::string_view feature)
{
    for (const ModFeature& f : features)
        if (f.id == feature) return &f;
    return nullptr;
}

// An option is identified by feature and id together, so two features may use the same option id.
// The pointer is good only while the vector is unchanged.
const ModOption* find_option(const std::vector<ModOption>& options, std::string_view feature, std::string_view option)
{
    for (const ModOption& o : options)
        if (o.feature == feature && o.id == option) return &o;
    return nullptr;
}

const ModResource* find_resource(const std::vector<ModResource>& resources, std::string_view feature,
                                 std::string_view resource)
{
    for (const ModResource& r : resources)
        if (r.feature == feature && r.id == resource) return &r;
    return nullptr;
}

// Merges the when_option/when_value pair and the `when` table into `conditions`, then checks the
// merged result. The options must have been read before this, as each condition is looked up among
// them.
void read_conditions(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature,
                     ModConditions& conditions, const std::string& kind)
{
    using namespace mod_toml;
    const std::string when_option = optional_string(entry, "when_option");
    const std::string when_value = optional_string(entry, "when_value");
    if (when_option.empty() != when_value.empty())
        mod_fail(kind + " condition requires both when_option and when_value");
    if (!when_option.empty()) conditions[when_option] = when_value;
    if (has(entry, "when")) {
        const toml::value& when = toml::find(entry, "when");
        for (const std::string& key : sorted_keys(when)) {
            const std::string value = toml::find<std::string>(when, key);
            const auto it = conditions.find(key);
            // Naming an option twice is accepted as long as both places give the same value.
            if (it != conditions.end() && it->second != value)
                mod_fail(kind + " has conflicting conditions for " + key);
            conditions[key] = value;
        }
    }
    for (const auto& [option_id, value] : conditions) {
        const ModOption* option = find_option(options, feature, option_id);
        // mod_fail() throws, so `option` is not null on the next line.
        if (!option) mod_fail(kind + " references unknown option");
        if (!valid_option_value(*option, value)) mod_fail(kind + " condition has invalid option value");
    }
}

// Compares neighbours only, which is enough because the order carries over: for nondecreasing 10,
// 20, 15 the second pair fails. Fewer than two options satisfy the constraint. A kind other than
// OrderedInteger gives false and leaves `message` alone.
bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint, const ModValueLookup& value,
                          std::string* message)
{
    if (constraint.kind != ModConstraintKind::OrderedInteger) return false;
    auto label = [&](const std::string& id) {
        const ModOption* o = find_option(package.options, constraint.feature, id);
        // An id without a matching option is shown as it is, so the message can still be built.
        return o ? o->label : id;
    };
    for (size_t i = 1; i < constraint.options.size(); ++i) {
        const std::string& previous = constraint.options[i - 1];
        const std::string& current = constraint.options[i];
        int64_t a = 0, b = 0;
        if (!parse_canonical_int64(value(previous), a) || !parse_canonical_int64(value(current), b)) {
            if (message) *message = "constraint references a non-integer value";
            return false;
        }
        const bool nondecreasing = constraint.direction == ModOrderDirection::Nondecreasing;
        // Equal neighbours pass in both directions.
        if (nondecreasing ? b < a : a < b) {
            if (message)
                *message = label(previous) +
                           (nondecreasing ? " must be less than or equal to " : " must be greater than or equal to ") +
                           label(current);
            return false;
        }
    }
    return true;
}

}  // namespace LumivaneV4
