// Glyph labels, in-place messages and separators: fixed places in RAM
// rewritten once the game has put the expected Japanese bytes there. Codes
// are stored low byte first, as the game's text tables hold them.
#include "runtime/bus/memory.h"
#include "runtime/text/text_xlate_internal.h"

namespace text_xlate {

namespace {

constexpr uint8_t FILL_LO = 0x40, FILL_HI = 0x81;  // ideographic space 0x8140

// Addresses outside the RAM window read as 0x00, so an expected non-zero byte there fails the
// match. An empty src matches trivially; callers that need real bytes must check for that
// themselves.
bool matches(const uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& src)
{
    for (size_t i = 0; i < src.size(); ++i) {
        const uint32_t a = addr + uint32_t(i);
        const uint8_t b = in_ram(a) ? ram[a & PHYS_MASK & g_psx_ram_mask] : 0x00;
        if (b != src[i]) return false;
    }
    return true;
}

void put16(std::vector<uint8_t>& out, uint16_t code)
{
    out.push_back(uint8_t(code));
    out.push_back(uint8_t(code >> 8));
}

// Goes byte by byte through ram_write_byte so that each store is reported. The code-tracking image
// is not told here; callers follow up with ram_bless_range.
void write_bytes(uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i) ram_write_byte(ram, addr + uint32_t(i), bytes[i]);
}

}  // namespace

// Entries whose source bytes are not in RAM yet stay pending and are tried again on the next call,
// while patched ones are skipped for good.
void glyph_labels_patch_locked(uint8_t* ram)
{
    int32_t pending = 0;
    for (GlyphLabel& g : overlay().glyph_labels) {
        if (g.patched || g.text.empty() || g.width == 0) continue;
        // The last byte's address in 64 bits: a label must not wrap round the address space.
        const uint64_t last = uint64_t(g.addr) + g.width - 1;
        if (!passes_range(g.addr) || last > 0xFFFFFFFFu || !passes_range(uint32_t(last)) || g.src.size() > g.width ||
            !matches(ram, g.addr, g.src)) {
            ++pending;
            continue;
        }
        // Codes take two bytes, so an odd width loses its last byte: width 7 gives room 6, or
        // three characters. Longer text is cut there and shorter text is padded with ideographic
        // spaces, which covers the leftover Japanese.
        const size_t room = g.width & ~1u;
        std::vector<uint8_t> out;
        for (uint32_t c : utf8_lenient(g.text)) {
            if (out.size() + 2 > room) break;
            put16(out, fullwidth_code(c));
        }
        while (out.size() + 2 <= room) put16(out, 0x8140);
        if (out.empty() || out.size() > g.width) {
            ++pending;
            continue;
        }
        write_bytes(ram, g.addr, out);
        ram_bless_range(ram, g.addr, uint32_t(out.size()));
        g.patched = true;
    }
    overlay().glyph_pending = pending;
}

// Works like the glyph pass, but the room is the length of the source bytes, and control
// characters and a terminator are handled too.
void msg_inplace_patch_locked(uint8_t* ram)
{
    int32_t pending = 0;
    for (MsgInplace& m : overlay().msg_inplace) {
        if (m.patched || m.text.empty() || m.src.empty()) continue;
        const uint32_t last = m.ram_addr + uint32_t(m.src.size()) - 1;
        if (!passes_range(m.ram_addr) || !passes_range(last) || !matches(ram, m.ram_addr, m.src)) {
            ++pending;
            continue;
        }
        std::vector<uint8_t> out;
        for (uint32_t c : utf8_lenient(m.text)) {
            // Three control characters become two-byte codes of their own, low byte first: 13
            // gives 0xFC10, 12 gives 0xFC30 and 10 gives 0xFFFE. Everything else goes through the
            // full-width conversion.
            if (c == 13) out.push_back(0x10), out.push_back(0xFC);
            else if (c == 12) out.push_back(0x30), out.push_back(0xFC);
            else if (c == 10) out.push_back(0xFE), out.push_back(0xFF);
            else put16(out, fullwidth_code(c));
        }
        while (out.size() > m.src.size()) out.resize(out.size() - 2);
        // Nothing fits or nothing was converted, so the entry is closed without a write instead of
        // staying pending.
        if (out.empty()) {
            m.patched = true;
            continue;
        }
        // Padding up to the source length keeps the terminator where the source ended: 10 source
        // bytes and three characters give 6 bytes, padded to 10, with the terminator at offset 10.
        if (m.term != TERM_NONE)
            while (out.size() + 2 <= m.src.size()) out.push_back(FILL_LO), out.push_back(FILL_HI);
        write_bytes(ram, m.ram_addr, out);
        const uint32_t t = m.ram_addr + uint32_t(out.size());
        if (m.term == TERM_NUL && passes_range(t)) {
            ram_write_byte(ram, t, 0x00);
        } else if (m.term == TERM_FFFF && passes_range(t + 1)) {
            ram_write_byte(ram, t, 0xFF);
            ram_write_byte(ram, t + 1, 0xFF);
        }
        // The extra 2 covers the longest terminator, FF FF.
        ram_bless_range(ram, m.ram_addr, uint32_t(out.size()) + 2);
        m.patched = true;
    }
    overlay().msg_inplace_pending = pending;
}

void msg_seps_patch_locked(uint8_t* ram)
{
    int32_t pending = 0;
    for (NulSep& s : overlay().msg_seps) {
        if (s.patched) continue;
        const uint32_t a = s.addr;
        // Since a itself passes the range test, a + 1 can only set this bit when a is the last
        // byte of the window, 0x7FFFFF.
        if (!passes_range(a) || ((a + 1) & RAM_WINDOW) || ram[a & PHYS_MASK & g_psx_ram_mask] != FILL_LO ||
            ram[(a + 1) & PHYS_MASK & g_psx_ram_mask] != FILL_HI) {
            ++pending;
            continue;
        }
        ram_write_byte(ram, a, 0xFF);
        ram_write_byte(ram, a + 1, 0xFF);
        ram_bless_range(ram, a, 2);
        s.patched = true;
    }
    overlay().msg_sep_pending = pending;
}

}  // namespace text_xlate
