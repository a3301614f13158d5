// Control of the translation overlay: start-up, language, and the debug
// server's "xlate" reply.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/gpu/gpu_services.h"
#include "runtime/text/native_text.h"
#include "runtime/text/text_xlate.h"
#include "runtime/text/text_xlate_internal.h"

namespace text_xlate {

// Holds the one Overlay that the whole translation layer shares, built on first use, and steers it
// from outside. Start-up settles the language, folder and capture flag, registers the VRAM upload
// callback, then loads the tables and sets the dispatch hook. A language change reloads the tables
// under the overlay's mutex, which the debug reply also holds from the first field to the last.
// That reply is assembled in a fixed buffer that goes on counting after it is full, so the caller
// learns the length it needed.
Overlay& overlay()
{
    static Overlay o;
    return o;
}

namespace {

// A variable that is set but empty counts as unset, so it does not override the caller's language.
const char* env_language()
{
    const char* v = std::getenv("PSX_LANG");
    return v && *v ? v : nullptr;
}

// A reply built piece by piece into a fixed buffer: what does not fit is cut,
// the length counts everything produced.
struct Reply {
    char* buf;
    int32_t cap;
    size_t len = 0;

    [[gnu::format(printf, 2, 3)]] void put(const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        // Once the buffer is full the room is 0 and vsnprintf only measures. With a cap of 8, a
        // ten-character piece stores seven and a terminator, yet len becomes 10.
        const size_t room = len < size_t(cap) ? size_t(cap) - len : 0;
        const int n = std::vsnprintf(room ? buf + len : nullptr, room, fmt, ap);
        va_end(ap);
        if (n > 0) len += size_t(n);
    }
    void text(const std::string& s)
    {
        put("\"");
        for (unsigned char c : s) {
            if (c == '"') put("\\\"");
            else if (c == '\\') put("\\\\");
            else if (c < 0x20) put("\\u%04x", c);
            else put("%c", c);
        }
        put("\"");
    }
    // Compares as signed 64-bit, so a cap smaller than the reserve gives a negative limit and a
    // plain false.
    bool room_for(int32_t reserve) const { return int64_t(len) <= int64_t(cap) - reserve; }
};

// The native-text entry points, kept in every program that starts the overlay
// so that modules and mods loaded at run time bind to them.
[[gnu::used]] const void* const kNativeTextExports[] = {
    reinterpret_cast<const void*>(&LumivaneV4::native_text_utf8),
    reinterpret_cast<const void*>(&LumivaneV4::native_text_encode),
    reinterpret_cast<const void*>(&LumivaneV4::native_font_compose),
};

const char* flag(bool b) { return b ? "true" : "false"; }

// The patched and applied totals are summed from the lists on each call; calls and hits are
// running counters kept by the dispatch code.
void stats(const Overlay& o, Reply& r)
{
    size_t glyph_patched = 0, msg_patched = 0;
    uint64_t vram_applied = 0;
    for (const GlyphLabel& g : o.glyph_labels) glyph_patched += g.patched;
    for (const MsgInplace& m : o.msg_inplace) msg_patched += m.patched;
    for (const VramPatch& p : o.vram_patches) vram_applied += p.applied;
    r.put("{\"lang\":");
    r.text(o.lang);
    r.put(",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,\"calls\":%" PRIu64
          ",\"hits\":%" PRIu64,
          flag(o.apply_armed), flag(o.capture_on), o.table.size(), o.inv.size(), o.calls.load(), o.hits.load());
    r.put(",\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,\"vram_patches\":%zu,\"vram_applied\":%" PRIu64
          ",\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,\"msg_inplace_pending\":%d}",
          o.glyph_labels.size(), glyph_patched, int(o.glyph_pending), o.vram_patches.size(), vram_applied,
          o.msg_inplace.size(), msg_patched, int(o.msg_inplace_pending));
}

void capture_list(const Overlay& o, Reply& r, bool todo_only)
{
    r.put("[");
    bool first = true;
    for (const auto& [hash, rec] : o.inv) {
        if (todo_only && rec.xl) continue;
        // Stops before a record for which fewer than 512 bytes are left, so a small buffer yields
        // a shorter list.
        if (!r.room_for(512)) break;
        r.put("%s{\"hash\":\"%016" PRIx64 "\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%" PRIu64
              ",\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
              first ? "" : ",", hash, rec.addr, rec.pc, rec.ra, unsigned(rec.len), rec.count,
              rec.term == TERM_FFFF ? "ffff" : "nul", flag(rec.xl));
        // The hex covers the stored bytes, which may be fewer than the reported len, and stops
        // early when the buffer runs low.
        for (uint16_t i = 0; i < rec.stored && r.room_for(5); ++i) r.put("%02x", rec.bytes[i]);
        r.put("\"}");
        first = false;
    }
    r.put("]");
}

}  // namespace

}  // namespace text_xlate

using namespace text_xlate;

extern "C" {

// Without PSX_LANG or a language argument the current language stays, and a null or empty base
// keeps the folder.
void text_xlate_init(const char* base, const char* lang)
{
    Overlay& o = overlay();
    if (const char* env = env_language()) o.lang = env;
    else if (lang && *lang) o.lang = lang;
    if (base && *base) o.dir = (std::filesystem::path(base) / "translations").string();
    // Only a leading 0 or 1 has an effect; with any other value capture_on keeps its setting.
    if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
        if (cap[0] == '0') o.capture_on = false;
        else if (cap[0] == '1') o.capture_on = true;
    }
    GpuServices gpu{};
    gpu.text_xlate_vram_upload = &text_xlate_vram_upload;
    gpu_services_install(&gpu);
    std::lock_guard<std::mutex> lock(o.mtx);
    load_tables_locked();
    // Comes after the capture flag and the tables are settled, because the hook is installed only
    // if applying or capturing is on.
    update_dispatch_hook();
}

// A null language means the empty one here, unlike at start-up, where it keeps the current one.
// While PSX_LANG is set the argument has no effect.
void text_xlate_set_language(const char* lang)
{
    Overlay& o = overlay();
    const char* env = env_language();
    const std::string next = env ? env : (lang ? lang : "");
    std::lock_guard<std::mutex> lock(o.mtx);
    if (next == o.lang) return;
    o.lang = next;
    load_tables_locked();
}

// A null buffer or a cap below 1 returns 0 and writes nothing. The "reload" and "vpatch" topics
// act on the overlay as well as report on it.
int32_t text_xlate_debug_json(const char* topic, char* buf, int32_t cap)
{
    if (!buf || cap < 1) return 0;
    const std::string t = topic ? topic : "stats";
    Overlay& o = overlay();
    std::lock_guard<std::mutex> lock(o.mtx);
    buf[0] = '\0';
    Reply r{buf, cap};
    if (t == "stats") {
        stats(o, r);
    } else if (t == "reload") {
        load_tables_locked();
        r.put("{\"reloaded\":true,\"entries\":%zu}", o.table.size());
    } else if (t == "vpatch") {
        // With applying off no patch is run and applied_now is 0; the list of patches is still
        // written.
        const int32_t now = o.apply_armed ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
        r.put("{\"applied_now\":%d,\"patches\":[", now);
        bool first = true;
        for (const VramPatch& p : o.vram_patches) {
            if (!r.room_for(160)) break;
            r.put("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%" PRIu64 "}", first ? "" : ",", p.x, p.y, p.w,
                  p.h, p.applied);
            first = false;
        }
        r.put("]}");
    } else if (t == "glyph") {
        r.put("[");
        bool first = true;
        for (const GlyphLabel& g : o.glyph_labels) {
            if (!r.room_for(256)) break;
            r.put("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":", first ? "" : ",", g.addr, g.width,
                  flag(g.patched));
            r.text(g.text);
            r.put("}");
            first = false;
        }
        r.put("]");
    } else {
        capture_list(o, r, t == "todo");
    }
    // A cut reply ends at the last byte: with a cap of 16 and 40 characters produced, the
    // terminator goes to index 15 and 40 is returned.
    buf[std::min<size_t>(r.len, size_t(cap) - 1)] = '\0';
    return int32_t(r.len);
}

}  // extern "C"
