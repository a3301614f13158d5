#pragma once
// Typed lookups in one table of a parsed configuration file. A present key of
// another TOML type, or a missing required key, is the TOML library's error.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml.hpp>

#include "config/config_values.h"

namespace LumivaneV4 {

[[noreturn]] inline void config_fail(const std::string& message)
{
    throw std::runtime_error(message);
}

inline uint32_t low32(int64_t v)
{
    return uint32_t(uint64_t(v));
}

// The table under `key`, or null when the key is absent.
inline const toml::value* optional_table(const toml::value& parent, const char* key)
{
    if (!parent.contains(key)) return nullptr;
    const toml::value& v = toml::find(parent, key);
    (void)v.as_table();
    return &v;
}

struct TomlTable {
    const toml::value& v;

    bool has(const char* key) const { return v.contains(key); }
    const toml::value& at(const char* key) const { return toml::find(v, key); }
    std::string str(const char* key, const std::string& dflt = {}) const
    {
        return has(key) ? toml::find<std::string>(v, key) : dflt;
    }
    bool boolean(const char* key, bool dflt) const { return has(key) ? toml::find<bool>(v, key) : dflt; }
    int64_t integer(const char* key, int64_t dflt) const { return has(key) ? toml::find<int64_t>(v, key) : dflt; }
    int64_t required_integer(const char* key) const { return toml::find<int64_t>(v, key); }
    uint32_t hex(const char* key, const std::string& field) const
    {
        return uint32_t(parse_hex(toml::find<std::string>(v, key), field));
    }
    uint32_t hex_or(const char* key, const std::string& field, uint32_t dflt) const
    {
        return has(key) ? hex(key, field) : dflt;
    }
    // Appends the converted values of an optional array of hex strings.
    void append_hex_list(const char* key, const std::string& field, std::vector<uint32_t>& out) const
    {
        if (has(key))
            for (const std::string& s : toml::find<std::vector<std::string>>(v, key))
                out.push_back(uint32_t(parse_hex(s, field)));
    }
    std::vector<uint32_t> hex_list(const char* key, const std::string& field) const
    {
        std::vector<uint32_t> out;
        append_hex_list(key, field, out);
        return out;
    }
    const toml::array* array_of_tables(const char* key) const
    {
        if (!has(key)) return nullptr;
        const toml::array& a = toml::find<toml::array>(v, key);
        for (const toml::value& e : a) (void)e.as_table();
        return &a;
    }
};

}  // namespace LumivaneV4
