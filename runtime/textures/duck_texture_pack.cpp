// DuckStation-layout pack creation: the replacement folder's scan, the entry
// tables, "config.yaml" (options and aliases) and the information record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "platform/file_read.h"
#include "runtime/textures/duck_texture_pack_internal.h"
#include "runtime/textures/text_fields.h"

namespace fs = std::filesystem;
using namespace duck_pack;

namespace {

// Checked against the file size first and passed again as the bound of the read itself.
constexpr uint64_t kMaxConfigBytes = 1048576;
constexpr size_t kMaxConfigLine = 4096;
constexpr uint64_t kMaxVisited = 1048576;
// Items directly inside the replacement folder have depth 0. At depth 16 files are still picked
// up, but folders are not entered.
constexpr int kMaxDepth = 16;
// Compared before appending, so the last accepted note is stored whole and may carry the text past
// this length.
constexpr size_t kMaxNotes = 2047;

// Returns an empty string for blank input. Stripping "\r" lets files with CRLF line ends parse the
// same as LF ones.
std::string trim(std::string_view s) {
    const char* ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

// Text in matching quotes is returned as it stands between them, while unquoted text is cut at the
// first " #". So "a #b" in quotes gives a #b, and the same text without quotes gives a.
std::string unquote(std::string_view text) {
    std::string t = trim(text);
    if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) return t.substr(1, t.size() - 2);
    if (const size_t hash = t.find(" #"); hash != std::string::npos) return trim(std::string_view(t).substr(0, hash));
    return t;
}

// Duplicates are found by the canonical name built from the key, so two files that differ just in
// extension collide. The first one keeps its slot and is flagged, and later ones are dropped.
// ambiguous_count counts names, not files: three files with one key add 1.
void add_entry(DuckTexturePack& pack, const DuckTextureKey& key, const fs::path& path) {
    const std::string name = stem(key);
    if (auto found = pack.names.find(name); found != pack.names.end()) {
        Entry& first = pack.entries[found->second];
        if (!first.ambiguous) {
            first.ambiguous = true;
            ++pack.ambiguous_count;
        }
        return;
    }
    if (pack.entries.size() >= kMaxEntries) throw std::runtime_error("texture replacement entry limit (262144) exceeded");
    // Taken before the push_back below, so it equals the position the entry will get. The tables
    // store positions because pointers into the vector would break when it grows.
    const size_t index = pack.entries.size();
    pack.names[name] = index;
    if (key.kind == duck_names::kTexPage) {
        // Packs the four 16-bit fields into one ordered map key, offset_x highest. Offset (64, 0)
        // with size 32x32 gives 0x0040000000200020. The mode then picks one of three tables, so it
        // must be 0 to 2.
        const uint64_t region = uint64_t(key.offset_x) << 48 | uint64_t(key.offset_y) << 32 |
                                uint64_t(key.width) << 16 | key.height;
        PageGroup& group = pack.page_index[key.mode][region];
        group.region = {key.offset_x, key.offset_y, key.width, key.height};
        group.by_hash[key.hash].push_back(index);
    } else {
        pack.upload_index[key.mode][key.hash].push_back(index);
    }
    pack.entries.push_back(Entry{key, path, path.filename().string(), false});
}

// Works in two passes: collect the candidate paths, then sort and parse them. A missing folder
// leaves the pack without scanned replacements, while other scan failures throw and make
// duck_texture_pack_create fail.
void scan_replacements(DuckTexturePack& pack) {
    std::error_code ec;
    const fs::file_status status = fs::status(pack.replacement_dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return;
        throw std::runtime_error("cannot inspect replacement directory: " + ec.message());
    }
    if (!fs::is_directory(status)) return;
    std::vector<fs::path> kept;
    uint64_t visited = 0;
    fs::recursive_directory_iterator it(pack.replacement_dir, fs::directory_options::skip_permission_denied, ec);
    // The error code is tested ahead of the iterator, so a failed increment ends the loop and is
    // reported by the check after it.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (visited >= kMaxVisited) throw std::runtime_error("texture replacement directory scan limit exceeded");
        ++visited;
        std::error_code item_ec;
        if (it.depth() >= kMaxDepth) {
            note(pack, "replacement nesting exceeds 16 levels");
            // Affects just the next increment, so it has to be repeated for each folder met at
            // this depth.
            if (it->is_directory(item_ec)) it.disable_recursion_pending();
        }
        if (!it->is_regular_file(item_ec)) continue;
        const std::string name = it->path().filename().string();
        // Files with other names are passed over silently. From here on a rejected file leaves a
        // note, so it shows up in the ignored count.
        if (!name.starts_with("texupload-") && !name.starts_with("texpage-") && !name.starts_with("vram-write-"))
            continue;
        if (!duck_names::is_image_extension(it->path().extension().string())) {
            note(pack, "unsupported replacement image format");
            continue;
        }
        if (kept.size() >= kMaxEntries) throw std::runtime_error("texture replacement file limit (262144) exceeded");
        kept.push_back(it->path());
    }
    if (ec) throw std::runtime_error("cannot scan replacement directory: " + ec.message());
    // Directory order is unspecified. Sorting keeps entry positions, and the choice of which
    // duplicate comes first, the same from run to run.
    std::sort(kept.begin(), kept.end());
    for (const fs::path& p : kept) {
        DuckTextureKey key;
        if (!duck_texture_parse_name(p.filename().string().c_str(), &key)) {
            note(pack, "invalid or unsupported replacement filename");
            continue;
        }
        add_entry(pack, key, p);
    }
}

// Maps an option name, compared with exact letter case, to the field it sets. A value that does
// not parse leaves the field at its default or earlier value and adds a note.
void set_option(DuckTexturePack& pack, const std::string& key, const std::string& value) {
    DuckTexturePackConfig& c = pack.config;
    const std::pair<const char*, uint16_t*> integers[] = {
        {"MaxVRAMWriteSplits", &c.MaxVRAMWriteSplits},
        {"MaxVRAMWriteCoalesceWidth", &c.MaxVRAMWriteCoalesceWidth},
        {"MaxVRAMWriteCoalesceHeight", &c.MaxVRAMWriteCoalesceHeight},
        {"DumpTextureWidthThreshold", &c.DumpTextureWidthThreshold},
        {"DumpTextureHeightThreshold", &c.DumpTextureHeightThreshold},
        {"DumpVRAMWriteWidthThreshold", &c.DumpVRAMWriteWidthThreshold},
        {"DumpVRAMWriteHeightThreshold", &c.DumpVRAMWriteHeightThreshold},
    };
    const std::pair<const char*, bool*> booleans[] = {
        {"DumpTexturePages", &c.DumpTexturePages},
        {"DumpFullTexturePages", &c.DumpFullTexturePages},
        {"DumpTextureForceAlphaChannel", &c.DumpTextureForceAlphaChannel},
        {"DumpVRAMWriteForceAlphaChannel", &c.DumpVRAMWriteForceAlphaChannel},
        {"DumpC16Textures", &c.DumpC16Textures},
        {"ReducePaletteRange", &c.ReducePaletteRange},
        {"ConvertCopiesToWrites", &c.ConvertCopiesToWrites},
        {"ReplacementScaleLinearFilter", &c.ReplacementScaleLinearFilter},
    };
    for (const auto& [name, field] : integers)
        if (key == name) {
            uint64_t v;
            if (tex_text::parse_decimal(value, 65535, v)) *field = uint16_t(v);
            else note(pack, "invalid config.yaml integer: " + key);
            return;
        }
    for (const auto& [name, field] : booleans)
        if (key == name) {
            // Values, unlike option names, match in any letter case.
            const std::string v = tex_text::lower_ascii(value);
            if (v == "true" || v == "yes" || v == "on" || v == "1") *field = true;
            else if (v == "false" || v == "no" || v == "off" || v == "0") *field = false;
            else note(pack, "invalid config.yaml boolean: " + key);
            return;
        }
    // These limits live in the pack and its worker rather than in the config struct, so
    // duck_texture_pack_get_config does not return them.
    if (key == "MaxHashCacheEntries" || key == "MaxHashCacheVRAMUsageMB" || key == "MaxReplacementCacheVRAMUsage") {
        uint64_t v;
        if (!tex_text::parse_decimal(value, 0xFFFFFFFFu, v)) {
            note(pack, "invalid config.yaml cache limit: " + key);
        } else if (key == "MaxHashCacheEntries") {
            pack.hash_cache_entries = std::min<uint64_t>(v, 4096);
        } else if (key == "MaxHashCacheVRAMUsageMB") {
            // With v limited to 32 bits the product fits in 64 bits. The result is capped at 64
            // MiB: 32 gives 33554432, and 100 gives 67108864 instead of 104857600.
            pack.hash_cache_bytes = std::min<uint64_t>(v * 1048576, 67108864);
        } else {
            // decode_budget is part of the state shared with the worker thread, so it is written
            // under that mutex.
            std::lock_guard<std::mutex> lock(pack.worker.mutex);
            pack.worker.decode_budget = std::min<uint64_t>(v * 1048576, 67108864);
        }
        return;
    }
    note(pack, "unsupported config.yaml option: " + key);
}

// Registers an image under a name other than its own. rest is the config reader's remaining text,
// passed by reference because a block value takes up the following line.
void add_alias(DuckTexturePack& pack, const std::string& key, std::string value, std::string_view& rest) {
    DuckTextureKey alias;
    if (!duck_texture_parse_name(key.c_str(), &alias)) {
        note(pack, "invalid alias key");
        return;
    }
    // One content line is read for a block marker. Further lines of the block go back to
    // read_config and are treated as ordinary lines.
    if (value == "|" || value == ">" || value == "|-" || value == ">-") {
        if (rest.empty()) {
            note(pack, "unsupported alias block");
            return;
        }
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        const size_t first = line.find_first_not_of(" \t");
        // The content needs at least four characters of indentation, for example a key indented by
        // two and its path by four. A rejected line has already been removed from rest, so it is
        // not parsed again as an alias.
        if (first == std::string_view::npos || first < 4) {
            note(pack, "unsupported alias block");
            return;
        }
        value = trim(line);
    }
    const fs::path path(value);
    bool dotdot = false;
    // Whole path elements are compared, so "a/../b.png" is refused while "a..b.png" passes.
    for (const fs::path& element : path)
        if (element == "..") dotdot = true;
    // A rooted path must be refused before the join below, because operator/ would discard
    // replacement_dir and keep the rooted path alone.
    if (value.empty() || path.has_root_directory() || path.has_root_name() || dotdot ||
        !duck_names::is_image_extension(path.extension().string())) {
        note(pack, "unsupported alias path");
        return;
    }
    const fs::path full = pack.replacement_dir / path;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) {
        note(pack, "alias target missing");
        return;
    }
    // Scanned files win over aliases, and the first of several aliases for one key wins. Neither
    // case marks the entry ambiguous.
    if (!pack.names.count(stem(alias))) add_entry(pack, alias, full);
}

// Reads a small line-based subset of YAML: top-level "key: value" options and an indented list
// under "Aliases". A missing file is normal and leaves the defaults in place.
void read_config(DuckTexturePack& pack) {
    const fs::path path = fs::path(pack.root) / "config.yaml";
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return;
    uint64_t size = 0;
    if (psx::regular_file_size(path, size, nullptr) != psx::FileReadStatus::Ok || size > kMaxConfigBytes) {
        note(pack, "config.yaml exceeds 1 MiB");
        return;
    }
    std::string text;
    if (psx::read_file_bounded(path, kMaxConfigBytes, text, nullptr) != psx::FileReadStatus::Ok) return;
    std::string_view rest(text);
    bool in_aliases = false;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view raw = rest.substr(0, nl);
        // Advanced before the line is handled, so each continue moves on and add_alias can take
        // the next line from it.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        const std::string t = trim(raw);
        if (t.empty() || t[0] == '#') continue;
        // Blank and comment lines were skipped above, so a long comment does not count as
        // oversized.
        if (raw.size() > kMaxConfigLine) {
            note(pack, "oversized config.yaml line");
            continue;
        }
        // Splits at the first colon, so a value may contain more of them but a key may not.
        const size_t colon = t.find(':');
        if (colon == std::string::npos) {
            note(pack, "unsupported config.yaml syntax");
            continue;
        }
        const std::string key = unquote(std::string_view(t).substr(0, colon));
        const std::string value = unquote(std::string_view(t).substr(colon + 1));
        // Indentation alone marks a nested line. The alias section lasts until another top-level
        // option appears.
        if (raw[0] == ' ' || raw[0] == '\t') {
            if (in_aliases) add_alias(pack, key, value, rest);
            else note(pack, "unsupported nested config.yaml option: " + key);
            continue;
        }
        if (key == "Aliases") {
            in_aliases = true;
            continue;
        }
        in_aliases = false;
        set_option(pack, key, value);
    }
}

}  // namespace

namespace duck_pack {

// The count goes up even when the text is full and the note is dropped, so the ignored figure
// stays complete.
void note(DuckTexturePack& pack, const std::string& text) {
    ++pack.note_count;
    if (pack.notes.size() > kMaxNotes) return;
    if (!pack.notes.empty()) pack.notes += "; ";
    pack.notes += text;
}

// Long messages are cut to fit and still end in a null character. A null buffer or zero size is
// accepted.
void error_text(char* buffer, size_t size, const char* text) {
    if (buffer && size > 0) std::snprintf(buffer, size, "%s", text);
}

// Gives the canonical name used as the key of pack.names, or an empty string when the key cannot
// be formatted.
std::string stem(const DuckTextureKey& key) {
    char buffer[192];
    return duck_texture_format_name(&key, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace duck_pack

// Setting stop under the mutex keeps a worker that is between testing its condition and going to
// sleep from missing the wake-up. The lock is released before the join, since a waiting thread
// must take the mutex again to leave its wait.
DuckTexturePack::~DuckTexturePack() {
    {
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.stop = true;
    }
    worker.wake.notify_all();
    if (worker.thread.joinable()) worker.thread.join();
}

extern "C" {

// On failure *out stays null and the reason goes to error. Exceptions are caught here so that none
// crosses the C boundary.
int duck_texture_pack_create(const char* root, DuckTexturePack** out, char* error, size_t error_size) {
    if (out) *out = nullptr;
    if (!out || !root || !*root) {
        error_text(error, error_size, "texture pack root is unset");
        return 0;
    }
    DuckTexturePack* pack = nullptr;
    try {
        pack = new DuckTexturePack();
        pack->next_checkpoint = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::error_code ec;
        const fs::path p = fs::absolute(fs::path(root), ec).lexically_normal();
        std::error_code status_ec;
        // A path that does not exist is accepted and yields a pack without replacements. An
        // existing path must be a directory.
        if (ec || (fs::exists(p, status_ec) && !fs::is_directory(p, status_ec))) {
            error_text(error, error_size, "texture pack root is not a directory");
            delete pack;
            return 0;
        }
        // The caller may name either the pack folder or its replacement folder:
        // "/packs/a/Replacements" gives the root "/packs/a" and keeps the given folder for the
        // scan.
        if (tex_text::lower_ascii(p.filename().string()) == "replacements") {
            pack->replacement_dir = p;
            pack->root = p.parent_path().string();
        } else {
            pack->root = p.string();
            pack->replacement_dir = p / "replacements";
        }
        pack->dump_dir = fs::path(pack->root) / "dumps";
        // The scan must come before the config, because add_alias gives way to names that are
        // already registered.
        scan_replacements(*pack);
        read_config(*pack);
    } catch (const std::exception& e) {
        error_text(error, error_size, e.what());
        // pack is still null if the allocation itself threw, and deleting null does nothing.
        delete pack;
        return 0;
    } catch (...) {
        error_text(error, error_size, "texture pack allocation failed");
        delete pack;
        return 0;
    }
    *out = pack;
    return 1;
}

void duck_texture_pack_destroy(DuckTexturePack* pack) {
    if (!pack) return;
    // Done first because the destructor just stops the thread. Errors are dropped, as there is no
    // buffer to report them in.
    duck_texture_pack_flush_dumps(pack, nullptr, 0);
    delete pack;
}

// The root and message pointers refer to strings inside the pack. The message is rebuilt here, so
// a pointer from an earlier call must not be used afterwards.
void duck_texture_pack_get_info(DuckTexturePack* pack, DuckTexturePackInfo* info) {
    if (!info) return;
    *info = DuckTexturePackInfo{};
    if (!pack) return;
    std::string worker_error;
    {
        // Worker counters and its error are copied under the lock. The rest is gathered after the
        // lock is released, so the worker is held up briefly.
        std::lock_guard<std::mutex> lock(pack->worker.mutex);
        info->decoded_images = pack->worker.decodes_completed;
        info->decode_evictions = pack->worker.evictions;
        info->decoded_bytes = pack->worker.held_bytes;
        worker_error = pack->worker.error;
    }
    std::string text;
    for (const std::string* part : {&pack->notes, &pack->dump_error, &worker_error}) {
        if (part->empty()) continue;
        if (!text.empty()) text += "; ";
        text += *part;
    }
    // Kept in the pack because info->message needs storage that outlives this call.
    pack->info_text = std::move(text);
    info->root = pack->root.c_str();
    info->message = pack->info_text.c_str();
    info->replacements = pack->entries.size();
    info->ambiguous = pack->ambiguous_count;
    info->ignored = pack->note_count;
    info->dumped_textures = pack->dumped_textures;
    for (const auto& source : pack->sources)
        if (source->pack == pack && source->dirty && !source->observations.empty()) {
            ++info->pending_dump_sources;
            info->pending_observations += source->observations.size();
        }
    info->snapshot_bytes = pack->snapshot_bytes;
}

void duck_texture_pack_get_config(const DuckTexturePack* pack, DuckTexturePackConfig* out) {
    if (!out) return;
    if (!pack) {
        // A null pack yields zeros, not the struct's defaults: DumpTextureWidthThreshold reads 0
        // here instead of 16.
        std::memset(static_cast<void*>(out), 0, sizeof *out);
        return;
    }
    *out = pack->config;
}

int duck_texture_pack_linear_filter(const DuckTexturePack* pack) {
    return pack && pack->config.ReplacementScaleLinearFilter ? 1 : 0;
}

// Revisions of a real pack start at 1, so 0 stands for no pack.
uint64_t duck_texture_pack_revision(const DuckTexturePack* pack) { return pack ? pack->revision : 0; }

}  // extern "C"
