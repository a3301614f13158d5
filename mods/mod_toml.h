#pragma once
// TOML reading for manifests and the selections file. Files pass a guard
// before the TOML library sees them (it overflows its stack on deep nesting and
// asserts on invalid UTF-8 in literal strings), then keys are read in one of
// three ways:
//  required: a missing key or another type is the library's error;
//  optional: an absent key gives the default, another type is the library's error;
//  lenient:  an absent key or another type gives the default silently.
// Failures are thrown as exceptions and turned into messages by the reader's
// entry point; nothing here leaves the mods library as an exception.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml.hpp>

namespace LumivaneV4 {

// Files these readers accept are small; a bigger one is refused unread.
constexpr uint64_t kModTomlSizeLimit = 16u << 20;
// Deepest nesting of arrays and inline tables the library is handed.
constexpr int kModTomlDepthLimit = 64;

[[noreturn]] inline void mod_fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// Why the text may not reach the TOML parser, or empty when it may.
std::string mod_toml_guard(std::string_view text);

// Reads and parses a whole file; throws the library's message, or the guard's,
// on failure.
toml::value mod_toml_parse_file(const std::filesystem::path& path);

namespace mod_toml {

inline bool has(const toml::value& t, const char* key)
{
    return t.contains(key);
}

inline std::string required_string(const toml::value& t, const char* key)
{
    return toml::find<std::string>(t, key);
}
inline int64_t required_integer(const toml::value& t, const char* key)
{
    return toml::find<int64_t>(t, key);
}
inline bool required_bool(const toml::value& t, const char* key)
{
    return toml::find<bool>(t, key);
}

inline std::string optional_string(const toml::value& t, const char* key, const std::string& dflt = {})
{
    return t.contains(key) ? toml::find<std::string>(t, key) : dflt;
}

inline std::string lenient_string(const toml::value& t, const char* key, const std::string& dflt = {})
{
    if (!t.contains(key)) return dflt;
    const toml::value& v = toml::find(t, key);
    return v.is_string() ? v.as_string().str : dflt;
}
inline int64_t lenient_integer(const toml::value& t, const char* key, int64_t dflt)
{
    if (!t.contains(key)) return dflt;
    const toml::value& v = toml::find(t, key);
    return v.is_integer() ? v.as_integer() : dflt;
}
inline bool lenient_bool(const toml::value& t, const char* key, bool dflt)
{
    if (!t.contains(key)) return dflt;
    const toml::value& v = toml::find(t, key);
    return v.is_boolean() ? v.as_boolean() : dflt;
}

// A present array-of-tables key: an array whose elements are all tables.
inline const toml::array& table_array(const toml::value& t, const char* key)
{
    const toml::array& a = toml::find<toml::array>(t, key);
    for (const toml::value& e : a) (void)e.as_table();
    return a;
}

// The keys of a table in byte order, so that "the first unknown key" is stable.
std::vector<std::string> sorted_keys(const toml::value& table);

// The first key of `table` that is not among `allowed`, or empty.
std::string first_unknown_key(const toml::value& table, std::initializer_list<const char*> allowed);

}  // namespace mod_toml

}  // namespace LumivaneV4
