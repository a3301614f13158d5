/*
 * Builds a pack from a folder of PNGs and answers lookups by texture and palette hash. Creation
 * picks one of two folder layouts, reads the optional labels, then files each PNG under a 64-bit
 * key parsed from its name; two names with the same key make that key ambiguous. The lookup, info
 * and identity functions only read what creation stored, and the strings they hand out belong to
 * the pack. The CRC functions at the end compute the texture and palette hashes that such keys are
 * compared with.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <string_view>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/textures/hd_texture_pack_internal.h"
#include "runtime/textures/text_fields.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxIndexBytes = 16 * 1024 * 1024;
constexpr std::string_view kReplacementSuffix = "-texture-replacements";

// Cuts the text to fit and terminates it; a null or zero-sized buffer is skipped, so callers need
// not check.
void write_message(char* buffer, size_t size, const char* text) {
    if (buffer && size > 0) std::snprintf(buffer, size, "%s", text);
}

using tex_text::lower_ascii;

bool parse_hex32(std::string_view s, uint32_t& out) {
    uint64_t v;
    if (!tex_text::parse_hex(s, 1, 8, v)) return false;
    out = uint32_t(v);
    return true;
}

// "<texture hex>-<clut hex>" or "<texture hex>-index".
bool parse_key_text(std::string_view text, uint64_t& key) {
    // Exactly one dash is accepted. The texture hash fills the high half of the key and the CLUT
    // hash the low half: "12ab-34cd" becomes 0x000012AB000034CD.
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return false;
    const std::string_view before = text.substr(0, dash), after = text.substr(dash + 1);
    uint32_t texture, clut;
    // "index", in any letter case, becomes kAnyClut, the value the draw matcher falls back to when
    // no exact palette entry exists.
    if (lower_ascii(after) == "index") {
        if (!parse_hex32(before, texture)) return false;
        clut = hd_pack::kAnyClut;
    } else if (!parse_hex32(before, texture) || !parse_hex32(after, clut)) {
        return false;
    }
    key = hd_pack::key_of(texture, clut);
    return true;
}

// Writes key only when the name fits, so callers may use it only after a true result.
bool numbered_png(const fs::path& name, uint64_t& key) {
    return lower_ascii(name.extension().string()) == ".png" && parse_key_text(name.stem().string(), key);
}

// The error_code overload turns a file system error into false instead of an exception.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\v\f\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Reads "key = label" lines into a map. If the read does not end in Ok the map is empty, and the
// pack still loads, only without labels. Lines with a bad key or an empty value are skipped, and a
// later line for the same key replaces the earlier one.
std::unordered_map<uint64_t, std::string> read_index(const fs::path& path) {
    std::unordered_map<uint64_t, std::string> values;
    std::string text;
    if (psx::read_file_bounded(path, kMaxIndexBytes, text, nullptr) != psx::FileReadStatus::Ok) return values;
    std::string_view rest(text);
    while (!rest.empty()) {
        // Without a final newline, nl is npos: substr then takes the whole remainder and rest
        // becomes empty, which ends the loop.
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Trimming also drops the carriage return of CRLF files.
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        // Only the first '=' separates, so a label may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        uint64_t key;
        const std::string_view value = trim(line.substr(eq + 1));
        if (!parse_key_text(trim(line.substr(0, eq)), key) || value.empty()) continue;
        values[key] = std::string(value);
    }
    return values;
}

// FNV-1a over the key bytes, low byte first. The keys are sorted because the map's iteration order
// is not fixed, so the same set of keys gives the same value. Paths and labels do not count.
uint32_t identity_of(const HdTexturePack& pack) {
    std::vector<uint64_t> keys;
    keys.reserve(pack.entries.size());
    for (const auto& [key, entry] : pack.entries) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    uint32_t h = 0x811C9DC5u;
    for (uint64_t key : keys)
        for (int i = 0; i < 8; ++i) h = (h ^ uint8_t(key >> (8 * i))) * 0x01000193u;
    // 0 is what a null pack reports as its identity, so a real hash of 0 is moved to 1.
    return h == 0 ? 1 : h;
}

const char* const kEmpty = "";

}  // namespace

extern "C" {

// Returns 1 and hands the caller a pack to free with hd_texture_pack_destroy, or returns 0 with
// *out null and a reason in message. A null or empty root falls back to the environment variable.
int hd_texture_pack_create(const char* root_arg, HdTexturePack** out, char* message, size_t message_size) {
    if (out) *out = nullptr;
    if (message && message_size > 0) message[0] = '\0';
    if (!out) {
        write_message(message, message_size, "out_pack is null");
        return 0;
    }
    HdTexturePack* pack = nullptr;
    try {
        std::string root_text = root_arg ? root_arg : "";
        if (root_text.empty()) {
            const char* env = std::getenv("LUMIVANE_HD_TEXTURE_ROOT");
            if (env && *env) root_text = env;
        }
        if (root_text.empty()) {
            write_message(message, message_size, "HD asset root is unset (LUMIVANE_HD_TEXTURE_ROOT)");
            return 0;
        }
        std::error_code ec;
        // Made absolute so that the paths stored in the entries do not depend on a later change of
        // working directory.
        const fs::path root = fs::absolute(fs::path(root_text), ec).lexically_normal();
        if (ec || !fs::is_directory(root, ec)) {
            write_message(message, message_size, "HD asset root is not a directory");
            return 0;
        }
        // A single numbered PNG directly in the root is enough to select the flat layout, where
        // the root itself holds the images.
        bool flat = false;
        {
            fs::directory_iterator it(root, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                uint64_t key;
                if (numbered_png(it->path().filename(), key) && is_regular(it->path())) {
                    flat = true;
                    break;
                }
            }
        }
        fs::path replacement_dir, index_file;
        if (flat) {
            replacement_dir = root;
            // In the flat layout the index may lie beside the images or one level up. It need not
            // exist, as read_index then yields no labels.
            index_file = is_regular(root / "Hashes.ini") ? root / "Hashes.ini" : root.parent_path() / "Hashes.ini";
        } else if (is_regular(root / "Hashes.ini")) {
            std::vector<fs::path> found;
            fs::directory_iterator it(root, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const std::string name = lower_ascii(it->path().filename().string());
                std::error_code dir_ec;
                if (name.size() >= kReplacementSuffix.size() && name.ends_with(kReplacementSuffix) &&
                    fs::is_directory(it->path(), dir_ec))
                    found.push_back(it->path());
            }
            // With none or several matching folders there is no way to tell which one to use, so
            // creation stops.
            if (found.size() != 1) {
                write_message(message, message_size,
                              "pack root must contain exactly one *-texture-replacements directory");
                return 0;
            }
            replacement_dir = found[0];
            index_file = root / "Hashes.ini";
        } else {
            write_message(message, message_size, "no numeric PNGs or Hashes.ini + replacement directory found");
            return 0;
        }

        // From here on every failure path has to delete pack. A plain delete is enough, as
        // creation does not start the decode worker.
        pack = new HdTexturePack();
        pack->root = root.string();
        pack->replacement_dir = replacement_dir.lexically_normal().string();
        const auto labels = read_index(index_file);
        pack->index_entries = labels.size();

        std::vector<fs::path> pngs;
        fs::directory_iterator it(replacement_dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            uint64_t key;
            if (numbered_png(it->path().filename(), key) && is_regular(it->path())) pngs.push_back(it->path());
        }
        // The loop also ends on an iteration error, so ec is tested here to keep a partial listing
        // from passing as a complete pack.
        if (ec) {
            write_message(message, message_size, "failed to scan replacement directory");
            delete pack;
            return 0;
        }
        if (pngs.empty()) {
            write_message(message, message_size, "replacement directory has no numeric PNGs");
            delete pack;
            return 0;
        }
        // Directory order is unspecified; sorting fixes which file becomes the entry when several
        // share a key.
        std::sort(pngs.begin(), pngs.end());
        for (const fs::path& p : pngs) {
            uint64_t key = 0;
            numbered_png(p.filename(), key);
            ++pack->png_files;
            // Different names can give one key, such as "ab-1.png" and "00ab-1.png". The first
            // stays as the entry and is marked ambiguous, and the key is counted once: three such
            // files add 3 to png_files and 1 to ambiguous_keys.
            auto found = pack->entries.find(key);
            if (found != pack->entries.end()) {
                if (!found->second.ambiguous) ++pack->ambiguous_keys;
                found->second.ambiguous = true;
                continue;
            }
            hd_pack::EntryRecord entry;
            entry.texture_hash = uint32_t(key >> 32);
            entry.clut_hash = uint32_t(key);
            entry.path = p.lexically_normal().string();
            if (auto label = labels.find(key); label != labels.end()) entry.label = label->second;
            pack->texture_hashes.insert(entry.texture_hash);
            pack->entries.emplace(key, std::move(entry));
        }
        pack->identity = identity_of(*pack);
    } catch (const std::exception& e) {
        write_message(message, message_size, e.what());
        delete pack;
        return 0;
    } catch (...) {
        write_message(message, message_size, "texture pack allocation failed");
        delete pack;
        return 0;
    }
    *out = pack;
    return 1;
}

// The worker is stopped and joined first, because destroying a std::thread that is still joinable
// ends the process.
void hd_texture_pack_destroy(HdTexturePack* pack) {
    if (!pack) return;
    hd_pack::decode_shutdown(pack->decode);
    delete pack;
}

void hd_texture_pack_get_info(const HdTexturePack* pack, HdTexturePackInfo* info) {
    if (!info) return;
    *info = HdTexturePackInfo{};
    if (!pack) return;
    info->root = pack->root.c_str();
    info->replacement_dir = pack->replacement_dir.c_str();
    info->png_files = pack->png_files;
    // entries also holds the ambiguous keys, so they are subtracted to count only usable
    // replacements.
    info->replacements = pack->entries.size() - pack->ambiguous_keys;
    info->ambiguous = pack->ambiguous_keys;
    info->index_entries = pack->index_entries;
}

// Returns -1 for a null pack, 0 for no entry, 1 for a match and 2 for an ambiguous key, where out
// stays zeroed. The key must match exactly; unlike draw matching there is no fallback to the
// any-palette entry.
int hd_texture_pack_lookup(const HdTexturePack* pack, uint32_t texture_hash, uint32_t clut_hash,
                           HdTextureEntryInfo* out) {
    if (out) *out = HdTextureEntryInfo{};
    if (!pack) return -1;
    const auto found = pack->entries.find(hd_pack::key_of(texture_hash, clut_hash));
    if (found == pack->entries.end()) return 0;
    if (found->second.ambiguous) return 2;
    if (out) {
        out->texture_hash = found->second.texture_hash;
        out->clut_hash = found->second.clut_hash;
        out->path = found->second.path.c_str();
        out->label = found->second.label.empty() ? kEmpty : found->second.label.c_str();
    }
    return 1;
}

uint32_t hd_texture_pack_identity(const HdTexturePack* pack) { return pack ? pack->identity : 0; }

// Tells whether some entry uses this texture hash with whatever palette, ambiguous keys included.
int hd_texture_pack_has_texture(const HdTexturePack* pack, uint32_t texture_hash) {
    return pack && pack->texture_hashes.count(texture_hash) ? 1 : 0;
}

// Feeds the words to the CRC low byte first, so the result is the same on any host byte order. The
// running value passes from block to block, which makes the 1024-word block size irrelevant to the
// result. Null or empty input gives 0.
uint32_t hd_texture_crc32_words_le(const uint16_t* words, uint64_t count) {
    if (!words || count == 0) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    uint8_t staging[2048];
    while (count > 0) {
        const uint64_t n = std::min<uint64_t>(count, 1024);
        for (uint64_t i = 0; i < n; ++i) {
            staging[2 * i] = uint8_t(words[i]);
            staging[2 * i + 1] = uint8_t(words[i] >> 8);
        }
        crc = crc32_update(crc, staging, size_t(n * 2));
        words += n;
        count -= n;
    }
    return ~crc;
}

// Hashes the 16 or 256 palette words of an indexed draw. Direct colour, a null VRAM pointer or a
// short buffer gives 0.
uint32_t hd_texture_hash_clut(const uint16_t* vram, uint64_t vram_words, uint32_t clut_x, uint32_t clut_y,
                              uint8_t depth) {
    if (depth == 2 || !vram || vram_words < hd_query::kVramWords) return 0;
    if (depth > 1) return 0;
    const uint32_t count = depth == 0 ? 16 : 256;
    uint16_t palette[256];
    const uint16_t* row = vram + size_t(clut_y & 511) * 1024;
    // The column wraps within the same row: clut_x 1020 with 16 entries reads 1020..1023, then
    // 0..11. The copy makes the words contiguous for the hash.
    for (uint32_t i = 0; i < count; ++i) palette[i] = row[(clut_x + i) & 1023];
    return hd_texture_crc32_words_le(palette, count);
}

}  // extern "C"
