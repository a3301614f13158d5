// Text replacement and capture at guest function entry: each argument
// register that points at a Shift-JIS string in RAM is hashed; a translated
// string is passed on as a copy in its own slot of the mod guest arena, and
// Japanese text is recorded for the translators' lists.
#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/text_services.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/text/text_xlate.h"
#include "runtime/text/text_xlate_internal.h"

namespace text_xlate {

namespace {

// Looks at the four argument registers on guest function entry and swaps translated text in before
// the function runs. Each register goes through a cheap test of its first byte, a bounded scan and
// a hash of the bytes without their terminator; the hash then keys both the capture list and the
// translation table. A replacement is written to the slot of its register, and the slot's address
// is noted in a ring so that the copy is not taken for new source text later. The table and the
// capture list are used under the overlay's mutex, while scanning and encoding run outside it.
constexpr uint32_t PASS_PERIOD = 512;
constexpr size_t SCAN_BUFFER = 512;
constexpr uint32_t RING_SPAN = 515;

bool env_first_is_one(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] == '1';
}

bool allow_nul()
{
    // Read once, on the first call; later changes to the environment have no effect.
    static const bool on = env_first_is_one("PSX_XLATE_ALLOW_NUL");
    return on;
}

bool little_endian_text()
{
    static const bool on = env_first_is_one("PSX_XLATE_LE");
    return on;
}

// Both masks fold mirrored addresses onto the same byte, so the index stays within the RAM mask.
inline uint8_t ram_byte(const uint8_t* ram, uint32_t addr) { return ram[addr & 0xFFFFFF & g_psx_ram_mask]; }

// Holds the text without its terminator; only the first len bytes are set.
struct Scan {
    uint8_t bytes[SCAN_BUFFER];
    uint32_t len = 0;
    int32_t kind = TERM_NUL;
};

bool candidate(const Overlay& o, const uint8_t* ram, uint32_t e)
{
    if (!passes_range(e)) return false;
    const uint8_t b = ram_byte(ram, e);
    if (!((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF) || sj_lead(b))) return false;
    for (uint32_t r : o.scratch_ring)
        if (r && e - r <= RING_SPAN) return false;
    return true;
}

// Collects the string at e; false when it is too long or too short to be text.
bool scan_string(const uint8_t* ram, uint32_t e, Scan& s)
{
    uint32_t l = 0, chars = 0, doubles = 0;
    for (;;) {
        const uint32_t a = e + l;
        if (a & RAM_WINDOW) {
            s.kind = TERM_NUL;
            break;
        }
        const uint8_t b = ram_byte(ram, a);
        // A neighbour outside RAM reads as 0, so no FF FF terminator is seen across the end.
        const uint8_t next = in_ram(a + 1) ? ram_byte(ram, a + 1) : 0;
        if (b == 0xFF && next == 0xFF) {
            s.kind = TERM_FFFF;
            break;
        }
        if (b == 0x00) {
            s.kind = TERM_NUL;
            break;
        }
        if (sj_lead(b) && sj_trail(next)) {
            if (s.len > SCAN_BUFFER - 2) return false;
            s.bytes[s.len++] = b;
            s.bytes[s.len++] = next;
            ++chars;
            ++doubles;
            l += 2;
        } else {
            if (s.len >= SCAN_BUFFER) return false;
            s.bytes[s.len++] = b;
            if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF)) ++chars;
            l += 1;
        }
        // Here l is at least 1, so the subtraction cannot wrap. Text of 511 bytes still passes and
        // 512 fails.
        if (l - 1 > 510) return false;
    }
    // Control bytes are collected and hashed but not counted as characters. Two double-byte
    // characters suffice, otherwise three of any printable kind are needed.
    return doubles >= 2 || chars >= 3;
}

}  // namespace

// Wants at least two pairs in the kana count, four fifths of the pairs with common lead bytes, and
// those common pairs to fill half of the text. Ten bytes with four common pairs, two of them kana,
// pass: 20 >= 16 and 16 >= 10. The kana count takes lead 0x82 from trail 0x4F on, which includes
// fullwidth digits and letters.
bool looks_japanese(const uint8_t* b, uint32_t n)
{
    uint32_t pairs = 0, common = 0, kana = 0;
    for (uint32_t i = 0; i + 1 < n;) {
        if (sj_lead(b[i]) && sj_trail(b[i + 1])) {
            const uint8_t lead = b[i], trail = b[i + 1];
            ++pairs;
            if ((lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA))
                ++common;
            if (lead == 0x83 || (lead == 0x82 && trail > 0x4E)) ++kana;
            i += 2;
        } else {
            i += 1;
        }
    }
    return pairs > 0 && kana >= 2 && common * 5 >= pairs * 4 && common * 4 >= n;
}

namespace {

// Accepts text only at the start of a string: after a zero byte, after FF FF, or where the byte
// before is out of range. A pointer into the middle of a message would otherwise be recorded as a
// message of its own.
bool capture_position_ok(const uint8_t* ram, uint32_t e, uint32_t len)
{
    if (len < 4) return false;
    const uint32_t before = e - 1;
    if (!passes_range(before) || ram_byte(ram, before) == 0x00) return true;
    return in_ram(before - 1) && ram_byte(ram, before) == 0xFF && ram_byte(ram, before - 1) == 0xFF;
}

void capture(Overlay& o, const uint8_t* ram, uint32_t e, const Scan& s, uint64_t h, const CPUState* cpu,
             uint32_t func_addr)
{
    if (!capture_position_ok(ram, e, s.len) || !looks_japanese(s.bytes, s.len)) return;
    std::lock_guard<std::mutex> lock(o.mtx);
    auto it = o.inv.find(h);
    // A known string updates its count and latest caller, while its bytes and frame stay from the
    // first sighting. This still works when the list is full, as the size limit stops only new
    // records.
    if (it != o.inv.end()) {
        CapRec& r = it->second;
        ++r.count;
        r.addr = e;
        r.pc = func_addr;
        r.ra = cpu->gpr[31];
        return;
    }
    if (o.inv.size() >= CAP_MAX_RECORDS) return;
    CapRec r;
    // The stored bytes may be cut at CAP_BYTES, but len keeps the full length and the hash covers
    // all of it.
    r.stored = uint16_t(s.len < CAP_BYTES ? s.len : CAP_BYTES);
    std::memcpy(r.bytes, s.bytes, r.stored);
    r.len = uint16_t(s.len);
    r.addr = e;
    r.pc = func_addr;
    r.ra = cpu->gpr[31];
    r.frame = uint32_t(s_frame_count);
    r.count = 1;
    r.term = s.kind;
    r.xl = o.table.count(h) != 0;
    o.inv.emplace(h, r);
}

// The translation as the game's text bytes, with its line and page codes.
size_t encode_replacement(const std::string& text, int32_t kind, uint8_t* out)
{
    const bool le = little_endian_text();
    size_t n = 0;
    auto put = [&](uint8_t b) {
        // Counts on past the limit without storing, because a two-byte code can carry n beyond the
        // buffer. The caller reads a result above MAX_OUTPUT as too long.
        if (n < MAX_OUTPUT + 1) out[n] = b;
        ++n;
    };
    for (uint32_t c : utf8_lenient(text)) {
        if (c == 13) {
            put(0x10), put(0xFC);
        } else if (c == 12) {
            put(0x30), put(0xFC);
        } else if (c == 10) {
            // A line feed has a code only in FF FF terminated text; in NUL terminated text it adds
            // nothing.
            if (kind == TERM_FFFF) put(0xFE), put(0xFF);
        } else {
            const uint16_t code = fullwidth_code(c);
            const uint8_t hi = uint8_t(code >> 8), lo = uint8_t(code);
            if (le) put(lo), put(hi);
            else put(hi), put(lo);
        }
        if (n > MAX_OUTPUT) return n;
    }
    return n;
}

// Writes the text and its terminator into a replacement slot of the arena.
bool slot_write(uint32_t slot, const uint8_t* bytes, size_t n, int32_t kind)
{
    // The terminator is two bytes for FF FF text and one for NUL text, and must be mapped along
    // with the string.
    const uint32_t total = uint32_t(n) + (kind == TERM_FFFF ? 2 : 1);
    uint8_t* host = mod_memory_map(slot & PHYS_MASK, total);
    if (!host) return false;
    std::memcpy(host, bytes, n);
    if (kind == TERM_FFFF) host[n] = host[n + 1] = 0xFF;
    else host[n] = 0x00;
    return true;
}

// Every early return leaves the register alone, so the function then gets the original string.
void replace(Overlay& o, CPUState* cpu, int reg, const Scan& s, uint64_t h)
{
    TableEntry entry;
    uint32_t slot;
    {
        std::lock_guard<std::mutex> lock(o.mtx);
        auto it = o.table.find(h);
        if (it == o.table.end()) return;
        // Copied under the lock, since a reload may change the table while the text is being
        // encoded.
        entry = it->second;
        arg_slots_ensure_locked();
        // Registers 4 to 7 map to slots 0 to 3, so several translated arguments of one call do not
        // overwrite each other. The next translation in the same register reuses its slot.
        slot = o.arg_slot[reg - 4];
    }
    if (!slot) return;
    if (s.kind != TERM_FFFF && !allow_nul() && !sj_clean_text(s.bytes, s.len)) return;
    // A table entry marked TERM_NUL follows the terminator found in RAM; any other value overrides
    // it.
    const int32_t kind = entry.term == TERM_NUL ? s.kind : entry.term;
    uint8_t out[MAX_OUTPUT + 1];
    const size_t n = encode_replacement(entry.text, kind, out);
    if (n == 0 || n > MAX_OUTPUT) return;
    if (!slot_write(slot, out, n, kind)) return;
    const uint32_t pos = o.scratch_pos.fetch_add(1);
    o.scratch_ring[pos % SCRATCH_RING] = slot;
    cpu->gpr[reg] = slot;
    o.hits.fetch_add(1);
}

void run_passes(Overlay& o, uint8_t* ram)
{
    // Each pending count is tested before locking, so a pass with nothing left to patch takes no
    // lock.
    if (o.glyph_pending > 0) {
        std::lock_guard<std::mutex> lock(o.mtx);
        glyph_labels_patch_locked(ram);
    }
    if (o.msg_inplace_pending > 0) {
        std::lock_guard<std::mutex> lock(o.mtx);
        msg_inplace_patch_locked(ram);
    }
    if (o.msg_sep_pending > 0) {
        std::lock_guard<std::mutex> lock(o.mtx);
        msg_seps_patch_locked(ram);
    }
}

}  // namespace

// When the allocation fails all slots become 0, which makes replace give up; the next translated
// string tries again.
void arg_slots_ensure_locked()
{
    Overlay& o = overlay();
    // Kept while the arena still maps them; a new arena session starts empty.
    if (o.arg_slot[0] && mod_memory_map(o.arg_slot[0] & PHYS_MASK, SLOT_BYTES * ARG_SLOTS)) return;
    const uint32_t base = psx_mod_memory_alloc(SLOT_BYTES * ARG_SLOTS, 4);
    for (uint32_t i = 0; i < ARG_SLOTS; ++i) o.arg_slot[i] = base ? base + i * SLOT_BYTES : 0;
}

void ram_write_byte(uint8_t* ram, uint32_t addr, uint8_t value)
{
    if (!in_ram(addr)) return;
    // Reduces the address to an offset in RAM, so the write and the range reported after it name
    // the same byte.
    const uint32_t off = addr & PHYS_MASK & g_psx_ram_mask;
    ram[off] = value;
    psx_kernel_bless_note_range(off, 1);
}

void ram_bless_range(uint8_t* ram, uint32_t addr, uint32_t length)
{
    if (!in_ram(addr) || length == 0) return;
    const uint32_t off = addr & PHYS_MASK & g_psx_ram_mask;
    // Clips at the end of RAM: with a mask of 0x1FFFFF, offset 0x1FFFF0 and length 0x20 leave 0x10
    // bytes.
    if (off + length > g_psx_ram_mask + 1) length = g_psx_ram_mask + 1 - off;
    dirty_ram_text_bless(off, ram + off, length);
}

// Has to run after either flag changes, or the hook keeps its former state. With both off the hook
// is null.
void update_dispatch_hook()
{
    const Overlay& o = overlay();
    g_text_dispatch_hook = (o.apply_armed || o.capture_on) ? &text_xlate_on_dispatch : nullptr;
    fntrace_listen(FNTRACE_LISTEN_TEXT, g_text_dispatch_hook != nullptr);
}

}  // namespace text_xlate

using namespace text_xlate;

extern "C" void text_xlate_on_dispatch(CPUState* cpu, uint32_t func_addr)
{
    Overlay& o = overlay();
    const bool capture_on = o.capture_on.load(std::memory_order_relaxed);
    const bool apply = o.apply_armed.load(std::memory_order_relaxed);
    if (!capture_on && !apply) return;
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return;
    const uint64_t n = o.calls.fetch_add(1);
    // The counter returns its old value, so the patch passes run on the first counted call and
    // then on every 512th after it.
    if (apply && n % PASS_PERIOD == 0) run_passes(o, ram);

    for (int reg = 4; reg <= 7; ++reg) {
        const uint32_t e = cpu->gpr[reg];
        if (!candidate(o, ram, e)) continue;
        Scan s;
        if (!scan_string(ram, e, s)) continue;
        const uint64_t h = source_hash(s.bytes, s.len);
        // Capture and replace share one scan and one hash, and capture comes first, so the text is
        // recorded under its source address before the register is redirected.
        if (capture_on) capture(o, ram, e, s, h, cpu, func_addr);
        if (apply) replace(o, cpu, reg, s, h);
    }
}
