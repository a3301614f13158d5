/*
 * Reads descriptions of game options from TOML, and separately keeps the options' values between
 * runs in a text file of name=value lines. Configuring copies the field tables into parallel
 * arrays sharing one index and then loads the file. While the game runs, the store hook swaps a
 * stored value for the loaded one, and the save writes the fields back from guest RAM through an
 * installed byte reader. Configuring clears the per-field flags, so expected stores must be
 * announced after it, and the reader must be installed before a save.
 */
#include "config/game_options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/config_values.h"
#include "config/toml_guard.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"

namespace LumivaneV4 {

GameOptions load_game_options(const std::filesystem::path& path)
{
    GameOptions out;
    if (path.empty()) return out;
    const TomlDocument read = read_toml_file(path);
    if (read.status == TomlReadStatus::Missing) return out;
    if (!read.ok()) throw std::runtime_error(read.error);
    const toml::value& doc = read.value;
    if (!doc.contains("option")) return out;
    for (const toml::value& e : toml::find<toml::array>(doc, "option")) {
        GameOption o;
        // The name is read first because the later error messages quote it.
        o.name = toml::find<std::string>(e, "name");
        o.addr = uint32_t(parse_hex(toml::find<std::string>(e, "addr"), fmt::format("game_options [[option]] '{}' addr", o.name)));
        const int64_t size = toml::find<int64_t>(e, "size");
        // The check runs on the 64-bit value: 4294967297 would become 1 if narrowed first and
        // pass.
        if (size != 1 && size != 2)
            throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", o.name, size));
        o.size = int32_t(size);
        if (e.contains("init_store_pc"))
            o.init_store_pc = uint32_t(parse_hex(toml::find<std::string>(e, "init_store_pc"),
                                                 fmt::format("game_options '{}' init_store_pc", o.name)));
        // A range exists only when max is given. A max alone gets min 0, and a min alone is
        // ignored, leaving has_range false.
        if (e.contains("max")) {
            o.max = toml::find<int64_t>(e, "max");
            o.min = e.contains("min") ? toml::find<int64_t>(e, "min") : 0;
            if (o.max < o.min) throw std::runtime_error(fmt::format("game_options '{}' max ({}) < min ({})", o.name, o.max, o.min));
            o.has_range = true;
        }
        out.options.push_back(std::move(o));
    }
    return out;
}

}  // namespace LumivaneV4

namespace {

constexpr int kMaxFields = 32;
constexpr size_t kPathRoom = 1024;
// Names are cut to 31 characters plus the NUL, and the file's keys are compared with the cut form.
constexpr size_t kNameRoom = 32;
constexpr size_t kLineRoom = 256;
// Clears the top three address bits, so mirrors of one RAM cell compare equal: 0x80012345 and
// 0xA0012345 both give 0x00012345.
constexpr uint32_t kSegmentFree = 0x1FFFFFFF;

int g_count = 0;
char g_path[kPathRoom];
uint32_t g_addr[kMaxFields];
uint8_t g_size[kMaxFields];
char g_name[kMaxFields][kNameRoom];
int32_t g_vmin[kMaxFields];
int32_t g_vmax[kMaxFields];
// Meaningful only where g_loaded_valid is 1; configuring resets that flag and leaves the old
// number here.
uint32_t g_loaded[kMaxFields];
uint8_t g_loaded_valid[kMaxFields];
// A field whose initial value a hooked store gives, and whether that store ran:
// until it has, RAM does not hold the field's value yet.
uint8_t g_store_expected[kMaxFields];
uint8_t g_stored[kMaxFields];
// Set to 1 only when at least one field's value was accepted, not merely because the file opened.
uint8_t g_have_file = 0;
uint8_t g_dbg_fopen = 0;
int32_t g_dbg_matched = 0;
int32_t g_dbg_rejected = 0;
uint8_t g_dbg_ver_bad = 0;

// Keeps the reader pointer callable before a real one is installed; every field then reads as 0.
uint32_t no_ram(uint32_t)
{
    return 0;
}
game_options::ByteReader s_read_byte = no_ram;

// Builds the value low byte first and without sign: bytes 0x34, 0x12 give 0x1234, and a single
// 0xFF gives 255.
uint32_t current_value(int i)
{
    uint32_t v = 0;
    for (int b = 0; b < g_size[i]; ++b) v |= (s_read_byte(g_addr[i] + uint32_t(b)) & 0xFF) << (8 * b);
    return v;
}

void read_value_file()
{
    FILE* f = psx::fopen_file_for_reading(g_path, false, nullptr);
    if (!f) return;
    g_dbg_fopen = 1;
    int accepted = 0;
    char line[kLineRoom];
    while (std::fgets(line, sizeof line, f)) {
        if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        // Base 0 takes decimal, 0x-prefixed hex and octal with a leading 0; text without digits
        // yields 0, which still has to pass the range check.
        const long long value = std::strtol(eq + 1, nullptr, 0);
        if (std::strcmp(line, "format_version") == 0) {
            // A newer format ends the reading with g_have_file still 0, so the store hook ignores
            // even values taken from earlier lines.
            if (value >= 2) {
                g_dbg_ver_bad = 1;
                std::fclose(f);
                return;
            }
            continue;
        }
        // The key must match exactly, spaces included, and the first field of that name takes the
        // value. If a key appears on several lines, the last accepted one wins.
        for (int i = 0; i < g_count; ++i) {
            if (std::strcmp(g_name[i], line) != 0) continue;
            if (value < g_vmin[i] || value > g_vmax[i]) {
                ++g_dbg_rejected;
            } else {
                g_loaded[i] = uint32_t(value);
                g_loaded_valid[i] = 1;
                ++accepted;
            }
            break;
        }
    }
    std::fclose(f);
    g_dbg_matched = accepted;
    g_have_file = accepted > 0;
}

// snprintf that keeps counting what the text needed once the room is gone.
struct JsonOut {
    char* buf;
    int cap;
    int need = 0;
    template <typename... A>
    void put(const char* fmt, A... args)
    {
        // With 10 bytes of capacity and 8 used, a 5-character text gets room 2: one character and
        // the NUL are written, while need rises to 13. Once room is 0, snprintf only measures.
        const int room = need < cap ? cap - need : 0;
        const int n = std::snprintf(room ? buf + need : nullptr, size_t(room), fmt, args...);
        if (n > 0) need += n;
    }
};

}  // namespace

namespace game_options {
void set_byte_reader(ByteReader reader)
{
    s_read_byte = reader ? reader : no_ram;
}
}  // namespace game_options

extern "C" {

void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int count)
{
    // Dropping the count first means a call with no path or no fields leaves the hook and the save
    // with nothing to do.
    g_count = 0;
    if (!path || count <= 0) return;
    std::snprintf(g_path, sizeof g_path, "%s", path);
    const int n = count < kMaxFields ? count : kMaxFields;
    for (int i = 0; i < n; ++i) {
        g_addr[i] = addrs[i];
        g_size[i] = sizes[i] == 2 ? 2 : 1;
        std::snprintf(g_name[i], kNameRoom, "%s", names && names[i] ? names[i] : "f");
        g_vmin[i] = mins ? mins[i] : INT32_MIN;
        g_vmax[i] = maxs ? maxs[i] : INT32_MAX;
        g_loaded_valid[i] = 0;
        g_store_expected[i] = g_stored[i] = 0;
    }
    // Must precede the file read, which looks only at fields below g_count.
    g_count = n;
    g_have_file = g_dbg_fopen = g_dbg_ver_bad = 0;
    g_dbg_matched = g_dbg_rejected = 0;
    read_value_file();
}

void game_options_expect_first_store(const uint8_t* hooked, int count)
{
    for (int i = 0; i < g_count && i < count && hooked; ++i) g_store_expected[i] = hooked[i] ? 1 : 0;
}

void game_options_note_ram_replaced(void)
{
    // With every field marked as stored, the save takes all values from RAM instead of keeping
    // loaded ones.
    for (int i = 0; i < g_count; ++i) g_stored[i] = 1;
}

// Returns the value the game should store. All fields at the address are marked as stored, but the
// first one alone decides the result. The replacement is not limited to one call: each store
// reported for that address gets the loaded value again.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value)
{
    if (g_have_file != 1) return value;
    int first = -1;
    for (int i = 0; i < g_count; ++i) {
        if ((g_addr[i] & kSegmentFree) != (addr & kSegmentFree)) continue;
        g_stored[i] = 1;
        if (first < 0) first = i;
    }
    if (first < 0) return value;
    return g_loaded_valid[first] ? g_loaded[first] : value;
}

void game_options_save_now(void)
{
    if (g_count < 1) return;
    std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";
    bool any = false;
    for (int i = 0; i < g_count; ++i) {
        // A run that ends before the game stored a field's initial value keeps
        // the saved one: RAM still holds whatever was there before.
        const bool kept = g_have_file == 1 && g_loaded_valid[i] && g_store_expected[i] && !g_stored[i];
        const uint32_t v = kept ? g_loaded[i] : current_value(i);
        any = any || v != 0;
        text += std::string(g_name[i]) + "=" + std::to_string(v) + "\n";
    }
    // With no accepted file and only zeros to write, no file is created.
    if (!any && !g_have_file) return;
    // A save cut short must not destroy the values of the last run.
    psx::atomic_write_file(g_path, text, nullptr);
}

int game_options_debug_json(char* buf, int capacity)
{
    JsonOut out{buf, capacity};
    std::string path = g_path;
    // The path goes into the JSON unescaped, where a backslash would start an escape sequence.
    for (char& c : path)
        if (c == '\\') c = '/';
    out.put("{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,\"version_rejected\":%d,"
            "\"format_version\":1,\"path\":\"%s\",\"fields\":[",
            g_count, g_have_file, g_dbg_fopen, g_dbg_matched, g_dbg_rejected, g_dbg_ver_bad, path.c_str());
    for (int i = 0; i < g_count && out.need < capacity; ++i)
        out.put("%s{\"name\":\"%s\",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,"
                "\"cur\":%u}",
                i ? "," : "", g_name[i], g_addr[i], g_size[i], g_vmin[i], g_vmax[i], g_loaded[i], g_loaded_valid[i],
                current_value(i));
    // The closing always fits when there is any room left: it overwrites the cut.
    const int room = out.need < capacity ? capacity - out.need : 0;
    if (room > 0) std::snprintf(buf + out.need, size_t(room), "]}");
    // Counts the closing even when it was cut, so a result below the capacity means the text is
    // complete. The field loop stops once the room is used up, so a larger result is not the full
    // size needed.
    return out.need + 2;
}

}  // extern "C"
