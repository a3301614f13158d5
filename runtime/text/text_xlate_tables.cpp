// Translation tables: every "*.toml" directly in the translations folder,
// rebuilt from scratch at each load for the current language.
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/toml_guard.h"
#include "runtime/text/text_xlate_internal.h"

namespace text_xlate {

namespace {

namespace fs = std::filesystem;

// The element's value of a key, or null.
const toml::value* member(const toml::value& t, const std::string& key)
{
    // as_table needs a table, which read_file checks for the root and each_element for the
    // elements before any lookup gets here.
    const auto& tab = t.as_table();
    auto it = tab.find(key);
    return it == tab.end() ? nullptr : &it->second;
}

// A missing key and a value of another type both come back empty, so callers need only one test to
// drop an incomplete element.
std::string str_of(const toml::value& t, const std::string& key)
{
    const toml::value* v = member(t, key);
    return v && v->is_string() ? v->as_string().str : std::string();
}

// A number written as a quoted string is not an integer and yields the fallback too.
int64_t int_of(const toml::value& t, const std::string& key, int64_t fallback)
{
    const toml::value* v = member(t, key);
    return v && v->is_integer() ? v->as_integer() : fallback;
}

// The language's own key, else "en"; a present key that is not a string is empty.
std::string lang_text(const toml::value& t, const std::string& lang)
{
    // A present but empty key does not fall back to "en". The caller then sees empty text and
    // leaves the element out, so one language can opt out of an entry.
    if (const toml::value* v = member(t, lang)) return v->is_string() ? v->as_string().str : std::string();
    return str_of(t, "en");
}

// Only these exact spellings count; any other string, such as "Ffff", means a NUL terminator.
int32_t term_of(const toml::value& t)
{
    const toml::value* v = member(t, "term");
    if (!v || !v->is_string()) return TERM_NUL;
    const std::string& s = v->as_string().str;
    if (s == "ffff" || s == "FFFF") return TERM_FFFF;
    if (s == "none") return TERM_NONE;
    return TERM_NUL;
}

// Totals over all files, for the log line only. Two entries with the same source bytes count twice
// here but take one place in the table.
struct Counts {
    size_t entries = 0, glyphs = 0, patches = 0, files = 0;
};

// The elements of one root array, each a table; anything else stops the file.
template <typename Fn>
bool each_element(const toml::value& root, const char* key, Fn&& fn)
{
    // Sections are optional: a missing key, or one that is not an array, is no error.
    const toml::value* arr = member(root, key);
    if (!arr || !arr->is_array()) return true;
    for (const toml::value& e : arr->as_array()) {
        // Elements before the bad one have already been handed to fn and stay loaded.
        if (!e.is_table()) return false;
        fn(e);
    }
    return true;
}

// Reads one file into the tables; false when it stopped early.
bool read_file(Overlay& o, const fs::path& path, bool native, Counts& n)
{
    // A file that does not parse is refused before it adds anything.
    const LumivaneV4::TomlDocument doc = LumivaneV4::read_toml_file(path);
    if (!doc.ok() || !doc.value.is_table()) return false;
    const toml::value& root = doc.value;
    const std::string& lang = o.lang;

    const bool entries_ok = each_element(root, "entry", [&](const toml::value& e) {
        if (!member(e, "src_hex")) return;
        std::vector<uint8_t> src;
        hex_to_bytes(str_of(e, "src_hex"), src);
        std::string text = lang_text(e, lang);
        if (src.empty() || text.empty()) return;
        const int32_t term = term_of(e);
        const uint32_t ram_addr = uint32_t(int_of(e, "ram_addr", 0));
        // Entries are keyed by their source bytes, so a later entry with the same bytes replaces
        // an earlier one, across files too. The text is copied here because the next line moves it
        // away.
        o.table[source_hash(src.data(), uint32_t(src.size()))] = TableEntry{text, term};
        // Address 0 means the entry has no fixed place and serves through the table only.
        if (ram_addr) o.msg_inplace.push_back(MsgInplace{ram_addr, std::move(src), std::move(text), term, false});
        ++n.entries;
    });
    if (!entries_ok) return false;
    // A native language needs only the entries, which still tell which captured texts have a
    // translation. The patch sections are skipped and the file counts as read.
    if (native) return true;

    const bool glyphs_ok = each_element(root, "glyph_label", [&](const toml::value& e) {
        if (!member(e, "addr") || !member(e, "src_hex")) return;
        GlyphLabel g;
        g.addr = uint32_t(int_of(e, "addr", 0));
        hex_to_bytes(str_of(e, "src_hex"), g.src);
        g.text = lang_text(e, lang);
        // Without a width the label gets exactly the room of its source bytes.
        const int64_t width = int_of(e, "width", int64_t(g.src.size()));
        // A label wider than guest RAM can never fit, and building it would take
        // that much memory: refused here, before anything is built.
        if (width > int64_t(RAM_WINDOW) || width < 0) {
            const toml::value* w = member(e, "width");
            std::fprintf(stderr, "[xlate] %s line %u: glyph label width %lld is %s; the label is ignored\n",
                         path.string().c_str(), unsigned(w ? w->location().line() : e.location().line()),
                         (long long)width, width < 0 ? "negative" : "larger than guest RAM (8388608 bytes)");
            return;
        }
        // The range test above makes this narrowing lossless.
        g.width = uint32_t(width);
        // A source longer than the width would be turned down by the RAM pass on every call and
        // stay pending for ever.
        if (g.src.empty() || g.text.empty() || !g.addr || !g.width || g.src.size() > g.width) return;
        o.glyph_labels.push_back(std::move(g));
        ++n.glyphs;
    });
    if (!glyphs_ok) return false;

    const bool patches_ok = each_element(root, "vram_patch", [&](const toml::value& e) {
        if (!member(e, "src_hex")) return;
        VramPatch p;
        // The defaults -1 and 0 make a patch with a missing coordinate or size fail the bounds
        // test below.
        p.x = int32_t(int_of(e, "x", -1));
        p.y = int32_t(int_of(e, "y", -1));
        p.w = int32_t(int_of(e, "w", 0));
        p.h = int32_t(int_of(e, "h", 0));
        hex_to_halfwords(str_of(e, "src_hex"), p.src);
        // For "fr" this reads fr_hex. Once that key is present there is no way back to en_hex, so
        // a malformed value drops the patch at the size test.
        const std::string own = lang + "_hex";
        const std::string key = member(e, own) ? own : "en_hex";
        hex_to_halfwords(str_of(e, key), p.dst);
        // The sums are taken in 64 bits so that a huge x or w cannot wrap past the test. With x =
        // 1000, w = 24 ends exactly at 1024 and passes, while w = 25 is refused.
        if (p.x < 0 || p.y < 0 || p.w <= 0 || p.h <= 0 || int64_t(p.x) + p.w > 1024 || int64_t(p.y) + p.h > 512)
            return;
        const size_t pixels = size_t(p.w) * size_t(p.h);
        // vram_patches_apply_locked indexes src and dst by row * w + column without a bounds
        // check, so both must hold exactly w * h halfwords.
        if (p.src.size() != pixels || p.dst.size() != pixels) return;
        o.vram_patches.push_back(std::move(p));
        ++n.patches;
    });
    if (!patches_ok) return false;

    return each_element(root, "msg_sep", [&](const toml::value& e) {
        if (!member(e, "addr")) return;
        const uint32_t addr = uint32_t(int_of(e, "addr", 0));
        if (addr) o.msg_seps.push_back(NulSep{addr, false});
    });
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// FNV-1a scheme: xor in a byte, then multiply, wrapping at 64 bits. Byte order matters, and n = 0
// returns the start value. The keys of table and inv are compared with each other, so both must
// come from the same function.
uint64_t source_hash(const uint8_t* bytes, uint32_t n)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint32_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// Stops at the first pair that is not two hex digits and keeps what came before: "82A0" gives 82
// A0, but "82 A0" gives only 82, since the space spoils the second pair. A single digit at the end
// is ignored.
void hex_to_bytes(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(uint8_t(hi << 4 | lo));
    }
}

void hex_to_halfwords(std::string_view text, std::vector<uint16_t>& out)
{
    out.clear();
    std::vector<uint8_t> bytes;
    hex_to_bytes(text, bytes);
    // An odd number of bytes gives an empty result, not a shortened one. Otherwise the low byte
    // comes first: "0180" becomes 0x8001.
    if (bytes.size() % 2) return;
    for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(uint16_t(bytes[i] | bytes[i + 1] << 8));
}

// In these settings load_tables_locked keeps apply_armed off. The comparison is case-sensitive.
bool native_language(std::string_view lang) { return lang.empty() || lang == "jp" || lang == "off"; }

void load_tables_locked()
{
    Overlay& o = overlay();
    o.table.clear();
    o.glyph_labels.clear();
    o.vram_patches.clear();
    o.msg_inplace.clear();
    o.msg_seps.clear();
    // The counts drop to zero along with the lists, because hooks read them without the lock to
    // decide whether there is work.
    o.glyph_pending = 0;
    o.vram_patch_n = 0;
    o.msg_inplace_pending = 0;
    o.msg_sep_pending = 0;
    // Cleared before the early return below, so captured texts do not stay marked as translated
    // when the folder is gone.
    for (auto& [hash, rec] : o.inv) rec.xl = false;

    std::error_code ec;
    if (o.dir.empty() || !fs::exists(o.dir, ec)) {
        o.apply_armed = false;
        update_dispatch_hook();
        return;
    }
    const bool native = native_language(o.lang);
    Counts n;
    fs::directory_iterator it(o.dir, ec), end;
    // increment(ec) reports a failure through ec instead of throwing, and the loop condition then
    // ends the scan with the files read so far.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".toml") continue;
        // A separate error code: a failed status query on one file must not end the loop, which
        // tests ec.
        std::error_code fec;
        if (!fs::is_regular_file(path, fec)) continue;
        try {
            // Only files read to their end count, though elements taken from a file that stopped
            // early stay in the tables.
            if (read_file(o, path, native, n)) ++n.files;
        } catch (...) {
            // A malformed file keeps what it gave before the fault; loading goes on.
        }
    }

    // At this point no entry has been patched, so each pending count is simply the size of its
    // list.
    o.glyph_pending = int32_t(o.glyph_labels.size());
    o.vram_patch_n = int32_t(o.vram_patches.size());
    o.msg_inplace_pending = int32_t(o.msg_inplace.size());
    o.msg_sep_pending = int32_t(o.msg_seps.size());
    const bool any = !o.table.empty() || !o.glyph_labels.empty() || !o.vram_patches.empty() ||
                     !o.msg_inplace.empty() || !o.msg_seps.empty();
    o.apply_armed = !native && any;
    // Captured records use the same hash as key, so a lookup is enough to refresh their mark after
    // a language change.
    for (auto& [hash, rec] : o.inv) rec.xl = o.table.count(hash) != 0;
    if (o.apply_armed) arg_slots_ensure_locked();
    // Comes last because the hook is set to match the flags decided above.
    update_dispatch_hook();

    std::fprintf(stderr,
                 "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) "
                 "in %s (lang=%s apply=%s)\n",
                 n.entries, n.glyphs, n.patches, o.msg_inplace.size(), n.files, o.dir.c_str(), o.lang.c_str(),
                 o.apply_armed ? "on" : "off");
}

}  // namespace text_xlate
