// Primitive tag tables: HUD anchors, backgrounds, masks, repeat and feedback
// rectangles, screen tags and roles, keyed by GPU packet address and guarded
// by a hash of the packet's words; and the GTE screen-position map.
#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/ws_state.h"

namespace {

using namespace ws;

// Lets the game label GPU packets while it builds them, and answers questions about those labels
// when the packets are executed. Tagging calls read the packet's words from guest memory and store
// a stamp, usually with a hash of the words, in fixed hash tables. gpu_ws_set_current_command must
// then publish each command before the queries run, since they look up that shared command by its
// source address. Tags are not removed after use: they expire by age, and their slots are taken
// over. The backdrop decision combines these tags with a configurable gate and a per-frame drawing
// phase.
constexpr uint64_t kGuardSeed = 0x14650fb0739d0383ull;
constexpr uint64_t kGuardPrime = 0x100000001b3ull;
// Bit 25 of the command word is bit 1 of the opcode: 0x2A is the semi-transparent form of 0x28.
constexpr uint32_t kSemiTransparent = 1u << 25;

// A lookup needs used to be set, so clearing that one field is enough to drop a tag. The meaning
// of value and scale depends on the table.
struct AnchorTag {
    uint32_t key, stamp;
    int8_t side;
    uint8_t used, projected;
    uint32_t count;
    uint64_t hash;
    float scale;  // radial masks; repeat count for rect tags
    int32_t value;
};

// guarded is 0 for tags from psx_ws_sprite_tag, which match by address and age alone. The four
// stretch fields are 0 for a tag_screen tag given no stretch.
struct ScreenTag {
    uint32_t key, stamp;
    int32_t anchor, period, width;
    uint32_t guarded, count;
    uint64_t hash;
    int32_t sx0, sx1, sanchor, starget;
};

// Carries no packet hash, so a role holds for whatever command runs from that address while the
// stamp is recent.
struct RoleTag {
    uint32_t key, stamp;
    int8_t side;
    uint8_t world;
};

// Open addressing without chains; N must be a power of two because indexes wrap by masking with N
// - 1.
template <typename T, uint32_t N>
struct Tab {
    T s[N] = {};
};

Tab<AnchorTag, 4096> s_hud, s_background, s_reveal, s_mask, s_radial;
Tab<AnchorTag, 256> s_repeat, s_feedback;
Tab<ScreenTag, 4096> s_screen;
Tab<RoleTag, 4096> s_roles;

WsTagStats s_hud_stats{}, s_bg_stats{};
int32_t s_bg_used = 0;
uint32_t s_bg_frame = kNever;
// These three are settings rather than frame state: gpu_ws_tags_reset and tags_pass_keep leave
// them alone.
int32_t s_phase_backdrop = 0, s_flat_backdrop = 0, s_textured_edges = 0;
uint32_t s_phase_frame = uint32_t(-1);
int32_t s_phase_over = 0;
int32_t s_gte_tracking = 0;
std::vector<uint16_t> s_gte_map;

// matched and tagged count the frame in progress; the last_ pair holds the totals of the frame in
// which the gate was previously asked.
struct GateCounts {
    uint32_t frame = kNever;
    uint32_t matched = 0, tagged = 0, last_matched = 0, last_tagged = 0;
};
GateCounts s_gate;

struct SourceRange {
    uint32_t frame = kNever;
    uint32_t lo = 0, hi = 0;
};
SourceRange s_sources;

// Tags live for the frame they were made in and the two after it. The unsigned age makes a kNever
// stamp 1000 frames old at frame 0, so it does not start out recent.
bool recent(uint32_t stamp) { return age(stamp) <= 2; }
bool old(uint32_t stamp) { return age(stamp) >= 3; }
int8_t side_of(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
bool wide() { return cfg.mode == 2 && aspect_wider(); }
// The upper bound keeps addr + 4, where the command follows the header word, from wrapping to 0.
bool aligned(uint32_t a) { return (a & 3) == 0 && a < 0xFFFFFFFCu; }

// Takes the first slot in the window that is empty or already holds the key, so one key does not
// get two slots. Failing that, it takes a stale slot, searching from the far end, and at last
// overwrites the home slot even if its tag is live. The caller must fill in the key and stamp.
template <typename T, uint32_t N>
T& insert_slot(Tab<T, N>& t, uint32_t key, uint32_t window) {
    const uint32_t h = (key >> 2) & (N - 1);
    for (uint32_t k = 0; k < window; ++k) {
        T& e = t.s[(h + k) & (N - 1)];
        if (e.key == 0 || e.key == key) return e;
    }
    for (uint32_t k = window - 1; k >= 1; --k) {
        T& e = t.s[(h + k) & (N - 1)];
        if (old(e.stamp)) return e;
    }
    return t.s[h];
}

WsPacketGuard command_guard() { return ws_prepass_packet_guard(cmd.words, cmd.count); }

// 0 none, -1 stale, -2 guard mismatch, 1 hit.
template <uint32_t N>
int32_t anchor_lookup(const Tab<AnchorTag, N>& t, uint32_t key, const AnchorTag** out) {
    const uint32_t h = (key >> 2) & (N - 1);
    // Covers the same 8 slots that insert_slot was given. Unused slots are skipped rather than
    // ending the search, since a reset can leave gaps before a live tag.
    for (uint32_t k = 0; k < 8; ++k) {
        const AnchorTag& e = t.s[(h + k) & (N - 1)];
        if (!e.used || e.key != key) continue;
        if (!recent(e.stamp)) return -1;
        const WsPacketGuard g = command_guard();
        // The address matches but the words differ: the game has built another packet in the same
        // buffer, or changed this one after tagging it.
        if (e.count != g.count || e.hash != g.hash) return -2;
        *out = &e;
        return 1;
    }
    return 0;
}

bool read_packet(uint32_t addr, uint32_t* words, uint32_t* count) { return ws_hud_command_words(addr, words, count); }

uint32_t opcode(const uint32_t* words) { return words[0] >> 24; }

// Leaves value and scale as they were in the slot; tag_simple sets them afterwards.
void store_anchor(AnchorTag& e, uint32_t key, int8_t side, uint8_t projected, const uint32_t* words, uint32_t n) {
    const WsPacketGuard g = ws_prepass_packet_guard(words, n);
    e.key = key;
    e.stamp = frame();
    e.side = side;
    e.used = 1;
    e.projected = projected;
    e.count = g.count;
    e.hash = g.hash;
}

// addr is the packet's header word and the command starts 4 bytes later. The tag is keyed by the
// command address because the query uses cmd.source directly.
void tag_hud(uint32_t addr, int32_t side, uint8_t projected) {
    ++s_hud_stats.tag_calls;
    s_hud_stats.last_tag_frame = frame();
    uint32_t w[12], n = 0;
    if (!(wide() || cfg.xnum != cfg.xden) || !aligned(addr) || !read_packet(addr + 4, w, &n)) {
        ++s_hud_stats.tag_rejected;
        return;
    }
    const uint32_t key = psx_gpu_packet_key(addr + 4);
    store_anchor(insert_slot(s_hud, key, 8), key, side_of(side), projected, w, n);
}

template <uint32_t N>
void tag_simple(Tab<AnchorTag, N>& t, uint32_t addr, const uint32_t* w, uint32_t n, int32_t value, float scale) {
    const uint32_t key = psx_gpu_packet_key(addr + 4);
    AnchorTag& e = insert_slot(t, key, 8);
    store_anchor(e, key, 0, 0, w, n);
    e.value = value;
    e.scale = scale;
}

// Unlike the other guarded tags, these are keyed by the header address, so the lookup has to step
// back 4 bytes from cmd.source. The hash still covers the command words only.
void tag_screen(uint32_t addr, int32_t anchor, int32_t period, int32_t width, const int32_t* stretch) {
    uint32_t w[12], n = 0;
    if (cfg.mode == 0 || !aligned(addr) || !read_packet(addr + 4, w, &n)) return;
    const uint32_t key = psx_gpu_packet_key(addr);
    if (!key) return;
    ScreenTag& e = insert_slot(s_screen, key, 8);
    const WsPacketGuard g = ws_prepass_packet_guard(w, n);
    // The whole entry is replaced, so stretch values of an earlier tag in this slot cannot
    // survive.
    e = ScreenTag{key, frame(), anchor, period, width, 1, g.count, g.hash, 0, 0, 0, 0};
    if (stretch) {
        e.sx0 = stretch[0];
        e.sx1 = stretch[1];
        e.sanchor = stretch[2];
        e.starget = stretch[3];
    }
}

// Searches the screen tags by the header key, then the command key.
const ScreenTag* screen_tag_match(bool first_pass_guarded_only) {
    if (!command_has_source()) return nullptr;
    const WsPacketGuard g = command_guard();
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t key = psx_gpu_packet_key(pass == 0 ? cmd.source - 4 : cmd.source);
        if (!key) continue;
        const uint32_t h = (key >> 2) & 4095;
        for (uint32_t k = 0; k < 8; ++k) {
            const ScreenTag& e = s_screen.s[(h + k) & 4095];
            if (e.key != key || !recent(e.stamp)) continue;
            if (first_pass_guarded_only) {
                if (pass == 0 && e.guarded && e.count == g.count && e.hash == g.hash) return &e;
                continue;
            }
            if (!e.guarded) return &e;
            if (cfg.mode == 1 && pass == 0 && e.count == g.count && e.hash == g.hash) return &e;
        }
        if (first_pass_guarded_only) return nullptr;
    }
    return nullptr;
}

const RoleTag* role_tag() {
    if (!command_has_source()) return nullptr;
    const uint32_t key = psx_gpu_packet_key(cmd.source - 4);
    if (!key) return nullptr;
    const uint32_t h = (key >> 2) & 4095;
    // The window of 4 has to equal the one the two role tagging calls pass to insert_slot.
    for (uint32_t k = 0; k < 4; ++k) {
        const RoleTag& e = s_roles.s[(h + k) & 4095];
        if (e.key == key && recent(e.stamp)) return &e;
    }
    return nullptr;
}

// The top three opcode bits must be 001 for a polygon and bit 2 set for texture: 0x2C gives 0x24
// and passes, 0x28 gives 0x20 and does not.
bool textured_polygon(uint32_t op) { return (op & 0xE4) == 0x24; }

}  // namespace

namespace ws {
// Statistics, gate counts, the source range and the GTE map are not put aside, so what a render
// pass adds to them remains.
void tags_pass_keep(bool save) {
    pass_keep<s_screen>(save);
    pass_keep<s_hud>(save), pass_keep<s_background>(save), pass_keep<s_reveal>(save), pass_keep<s_mask>(save);
    pass_keep<s_radial>(save), pass_keep<s_repeat>(save), pass_keep<s_feedback>(save), pass_keep<s_roles>(save);
    pass_keep<s_bg_used>(save), pass_keep<s_bg_frame>(save), pass_keep<s_phase_frame>(save);
    pass_keep<s_phase_over>(save);
}
void pass_keep_all(bool save) {
    tags_pass_keep(save);
    prepass_pass_keep(save);
    bdx_pass_keep(save);
    split_pass_keep(save);
    pass_keep<det>(save);
}
// Hands out a table slot as an opaque pointer because ScreenTag is private here. Read it through
// screen_tag_fields before further tagging, which may reuse the slot.
const void* screen_tag_for_anamorphic() {
    if (cfg.mode != 1 || cfg.xnum == cfg.xden || gpu_ws_present_native_43()) return nullptr;
    return screen_tag_match(true);
}
void screen_tag_fields(const void* t, int32_t* anchor, int32_t stretch[4], int32_t* period, int32_t* width) {
    const ScreenTag* e = static_cast<const ScreenTag*>(t);
    *anchor = e->anchor;
    if (period) *period = e->period;
    if (width) *width = e->width;
    stretch[0] = e->sx0;
    stretch[1] = e->sx1;
    stretch[2] = e->sanchor;
    stretch[3] = e->starget;
}
}  // namespace ws

namespace {

void note_source(uint32_t source) {
    // The first source of a frame seeds both ends; otherwise the low end would keep an older
    // frame's value.
    if (s_sources.frame != frame()) s_sources = {frame(), source, source};
    s_sources.lo = std::min(s_sources.lo, source);
    s_sources.hi = std::max(s_sources.hi, source);
}

int32_t gate_answer(uint32_t op) {
    // The first query of a new frame closes the previous count. Before any query the frame is
    // kNever and the totals are reported as 0.
    if (s_gate.frame != frame()) {
        s_gate.last_matched = s_gate.frame == kNever ? 0 : s_gate.matched;
        s_gate.last_tagged = s_gate.frame == kNever ? 0 : s_gate.tagged;
        s_gate.matched = s_gate.tagged = 0;
        s_gate.frame = frame();
    }
    const GpuWsBackdropGate& g = g_ws_bd_gate;
    const bool textured = textured_polygon(op) || (op >= 0x64 && op <= 0x67);
    const bool tagged = psx_ws_prim_is_tagged() != 0;
    // Segment bits are dropped, so 0x80100000 is compared as 0x00100000 and the gate's bounds must
    // be given in that form.
    const uint32_t source = cmd.source & kAddrMask;
    bool match = false;
    switch (g.mode) {
    // Both ends are inclusive, but an equal pair matches nothing.
    case 1: match = command_has_source() && g.lo < g.hi && source >= g.lo && source <= g.hi; break;
    // For textured polygons and rectangles the high half of word 2 is the palette field.
    case 2: match = textured && cmd.count > 2 && (cmd.words[2] >> 16) == g.clut; break;
    case 3: match = textured && cmd.count > 4 && ((cmd.words[4] >> 16) & 0x1FF) == (g.clut & 0x1FF); break;
    case 4: match = tagged; break;
    case 5: match = textured && !tagged; break;
    case 6: match = textured; break;
    case 7: match = true; break;
    // The caller lets through modes 1 to 8, so this is mode 8: everything untextured.
    default: match = !textured; break;
    }
    if (!match) return 0;
    ++s_gate.matched;
    if (tagged) ++s_gate.tagged;
    return 1;
}

}  // namespace

extern "C" {

// An FNV-1a style hash over the bytes of each word, lowest byte first, with the count mixed in
// last. Tagging and lookup must both use it, or no guard would match.
WsPacketGuard ws_prepass_packet_guard(const uint32_t* words, uint32_t count) {
    uint64_t h = kGuardSeed;
    for (uint32_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * kGuardPrime;
    return {count, (h ^ count) * kGuardPrime};
}

// Copies at most 12 words, the size of the callers' arrays, and returns 0 for a misaligned
// address, a non-drawing opcode or a packet that leaves readable memory.
int32_t ws_hud_command_words(uint32_t addr, uint32_t* words, uint32_t* count) {
    if ((addr & 3) || !words || !count) return 0;
    const uint32_t phys = addr & kAddrMask;
    auto inside = [&](uint32_t a, uint32_t len) {
        return (a & kAddrMask) + len <= g_psx_ram_size || psx_mod_gpu_dma_memory_contains(a, len);
    };
    // The first word must be known readable before its opcode can give the length for the second
    // check.
    if (!inside(addr, 4)) return 0;
    const uint32_t first = psx_read_word(addr);
    // Read as signed, opcodes from 0x80 up are negative and fail as well, leaving 0x20 to 0x7F.
    if (int32_t(first) < 0x20000000) return 0;
    const int32_t n = int32_t(gp0_command_word_count(first >> 24));
    if (n <= 0 || !inside(addr, uint32_t(n) * 4)) return 0;
    (void)phys;
    const uint32_t take = std::min<uint32_t>(uint32_t(n), 12);
    for (uint32_t i = 0; i < take; ++i) words[i] = psx_read_word(addr + 4 * i);
    *count = take;
    return 1;
}

void gpu_ws_set_current_command(uint32_t source, const uint32_t* words, uint32_t count) {
    cmd.source = source;
    // Words past the sixteenth are dropped, and slots beyond the new count keep what an earlier
    // command left there.
    cmd.count = std::min<uint32_t>(count, 16);
    std::copy(words, words + cmd.count, cmd.words);
}

void gpu_ws_tag_hud_prim(uint32_t addr, int32_t side) { tag_hud(addr + 0, side, 0); }
void gpu_ws_tag_hud_prim_projected(uint32_t addr, int32_t side) { tag_hud(addr, side, 1); }

void gpu_ws_tag_background_prim(uint32_t addr) {
    ++s_bg_stats.tag_calls;
    uint32_t w[12], n = 0;
    if (!wide() || !aligned(addr) || !read_packet(addr + 4, w, &n)) {
        ++s_bg_stats.tag_rejected;
        return;
    }
    const uint32_t op = opcode(w);
    // Only opaque polygons qualify, along with the opaque textured rectangles 0x64 and 0x65.
    const bool poly = op >= 0x20 && op < 0x40 && !(w[0] & kSemiTransparent);
    if (!poly && op != 0x64 && op != 0x65) {
        ++s_bg_stats.tag_rejected;
        return;
    }
    tag_simple(s_background, addr, w, n, 0, 0.f);
    // Stays set until a reset; the frame stored next to it is what lets the stretch end when
    // tagging stops.
    s_bg_used = 1;
    s_bg_frame = s_bg_stats.last_tag_frame = frame();
}

void gpu_ws_tag_black_reveal_rect(uint32_t addr) {
    uint32_t w[12], n = 0;
    if (!wide() || !aligned(addr) || !read_packet(addr + 4, w, &n)) return;
    if (opcode(w) == 0x64 || opcode(w) == 0x65) tag_simple(s_reveal, addr, w, n, 0, 0.f);
}

void gpu_ws_tag_screen_mask_quad(uint32_t addr) {
    uint32_t w[12], n = 0;
    if (!wide() || !aligned(addr) || !read_packet(addr + 4, w, &n)) return;
    // Five words are the command with its colour and four vertices, a flat untextured quad.
    if ((opcode(w) == 0x28 || opcode(w) == 0x2A) && n == 5) tag_simple(s_mask, addr, w, n, 0, 0.f);
}

void gpu_ws_tag_radial_screen_mask_quad(uint32_t addr, float scale) {
    uint32_t w[12], n = 0;
    // The finite test comes first because NaN would pass both range comparisons.
    if (!wide() || !std::isfinite(scale) || scale < 1.f || scale > 64.f || !aligned(addr) ||
        !read_packet(addr + 4, w, &n))
        return;
    const uint32_t op = opcode(w);
    if (((op == 0x28 || op == 0x2A) && n == 5) || ((op == 0x38 || op == 0x3A) && n == 8))
        tag_simple(s_radial, addr, w, n, 0, scale);
}

void gpu_ws_tag_repeat_rect(uint32_t addr, int32_t repeat) {
    uint32_t w[12], n = 0;
    if (!wide() || repeat < 1 || repeat > 4096 || !aligned(addr) || !read_packet(addr + 4, w, &n)) return;
    if ((opcode(w) != 0x64 && opcode(w) != 0x65) || n < 4) return;
    const int32_t width = int32_t(w[3] & 0xFFFF), height = int32_t(w[3] >> 16), u = int32_t(w[2] & 0xFF);
    // The texture span must end within 256 texels: u 192 with width 64 is accepted, width 65 is
    // not.
    if (width < 1 || width > 256 || height < 1 || height > 511 || u + width > 256) return;
    // The repeat count travels in value, and ws_repeat_rect_period returns it from there.
    tag_simple(s_repeat, addr, w, n, repeat, 0.f);
}

void gpu_ws_tag_feedback_rect(uint32_t addr) {
    uint32_t w[12], n = 0;
    if (!wide() || !aligned(addr) || !read_packet(addr + 4, w, &n)) return;
    if (opcode(w) >= 0x64 && opcode(w) <= 0x67) tag_simple(s_feedback, addr, w, n, 1, 0.f);
}

void gpu_ws_tag_screen_prim(uint32_t addr, int32_t anchor) { tag_screen(addr, anchor, 0, 0, nullptr); }

void gpu_ws_tag_tiled_strip(uint32_t addr, int32_t anchor, int32_t period, int32_t width) {
    // A period shorter than the width would make neighbouring tiles overlap.
    if (width < 1 || width > 256 || period < width || period > 4096) return;
    tag_screen(addr, anchor, period, width, nullptr);
}

void gpu_ws_tag_stretched_prim(uint32_t addr, int32_t x0, int32_t x1, int32_t anchor, int32_t target) {
    if (x0 >= x1) return;
    const int32_t s[4] = {x0, x1, anchor, target};
    tag_screen(addr, anchor, 0, 0, s);
}

void gpu_ws_tag_hud_primitive(uint32_t addr, int32_t side) {
    const uint32_t key = psx_gpu_packet_key(addr);
    if (!key) return;
    RoleTag& e = insert_slot(s_roles, key, 4);
    // Side and world may be set by separate calls in either order: within one frame each keeps the
    // other's half. In a later frame, or in a slot taken from another key, the other half starts
    // at 0.
    const bool same = e.key == key && e.stamp == frame();
    e = RoleTag{key, frame(), side_of(side), uint8_t(same ? e.world : 0)};
}

void gpu_ws_tag_world_primitive(uint32_t addr, int32_t world) {
    const uint32_t key = psx_gpu_packet_key(addr);
    if (!key) return;
    RoleTag& e = insert_slot(s_roles, key, 4);
    const bool same = e.key == key && e.stamp == frame();
    e = RoleTag{key, frame(), int8_t(same ? e.side : 0), uint8_t(world != 0)};
}

void gpu_ws_get_tag_stats(WsTagStats* hud, WsTagStats* background) {
    if (hud) *hud = s_hud_stats;
    if (background) *background = s_bg_stats;
}

// Each call counts a hit, stale tag or guard mismatch in the statistics, also when both outputs
// are null.
int32_t ws_explicit_hud_anchor_ex(int32_t* side, int32_t* projected) {
    if (!command_has_source() || (cmd.source & 3) || cmd.count < 1 || cmd.count > 12) return 0;
    if ((cmd.source & kAddrMask) >= g_psx_ram_size && !psx_mod_gpu_dma_memory_contains(cmd.source, 4)) return 0;
    const AnchorTag* e = nullptr;
    const int32_t r = anchor_lookup(s_hud, psx_gpu_packet_key(cmd.source), &e);
    if (r == -1) ++s_hud_stats.stale;
    if (r == -2) ++s_hud_stats.guard_mismatch;
    if (r != 1) return 0;
    ++s_hud_stats.hit;
    s_hud_stats.last_hit_frame = frame();
    if (side) *side = e->side;
    if (projected) *projected = e->projected;
    return 1;
}

int32_t psx_ws_prim_is_tagged(void) {
    if (cfg.mode == 0 || !command_has_source()) return 0;
    return screen_tag_match(false) != nullptr;
}

int32_t ws_tagged_anchor(int32_t* x) {
    if (gpu_ws_present_native_43() || cfg.xnum == cfg.xden || !command_has_source()) return 0;
    // An explicit HUD tag takes precedence over a screen tag. This check goes through the counting
    // lookup, so it raises the HUD statistics too.
    if (ws_explicit_hud_anchor_ex(nullptr, nullptr)) return 0;
    const ScreenTag* e = screen_tag_match(false);
    if (!e) return 0;
    if (x) *x = e->anchor;
    return 1;
}

int32_t ws_tagged_world_primitive(void) {
    const RoleTag* e = role_tag();
    return e ? e->world : 0;
}

int32_t ws_role_hud_side(void) {
    const RoleTag* e = role_tag();
    return e ? e->side : 0;
}

GpuWsBackdropGate g_ws_bd_gate = {};
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;

// If the gate was last asked in frame 10, a call during frame 10 returns the earlier totals, one
// in frame 11 returns those of frame 10, and one in frame 12 returns 0 until the gate is asked
// again.
void gpu_ws_backdrop_gate_counts(uint32_t* matched, uint32_t* matched_tagged) {
    // Counts of a frame still running are not final; a frame gone by without queries matched nothing.
    const bool previous = s_gate.frame + 1 == frame();
    const bool current = s_gate.frame == frame();
    if (matched) *matched = current ? s_gate.last_matched : previous ? s_gate.matched : 0;
    if (matched_tagged) *matched_tagged = current ? s_gate.last_tagged : previous ? s_gate.tagged : 0;
}

void gpu_ws_backdrop_source_range(uint32_t* lo, uint32_t* hi) {
    const bool current = s_sources.frame == frame();
    if (lo) *lo = current ? s_sources.lo : 0;
    if (hi) *hi = current ? s_sources.hi : 0;
}

// Returns 1 for backdrop, 2 for a textured edge and 0 for neither, or the screen tag's answer at
// the end. The order is the priority: an explicit background tag beats the gate, an active gate
// settles the matter alone, and a world role beats the edge and phase rules.
int32_t psx_ws_prim_in_backdrop(void) {
    const uint32_t op = cmd.count ? cmd.words[0] >> 24 : 0;
    const bool live = s_bg_used && cfg.mode == 2 && !gpu_ws_present_native_43() && recent(s_bg_frame);
    if (live && cmd.count >= 1 && cmd.count <= 12 && command_has_source() && (cmd.source & kAddrMask) < 0x200000 &&
        !(cmd.source & 3)) {
        const AnchorTag* e = nullptr;
        const int32_t r = anchor_lookup(s_background, psx_gpu_packet_key(cmd.source), &e);
        if (r == 1) {
            ++s_bg_stats.hit;
            s_bg_stats.last_hit_frame = frame();
            return 1;
        }
        if (r == -1) ++s_bg_stats.stale;
        if (r == -2) ++s_bg_stats.guard_mismatch;
    }
    if (command_has_source()) note_source(cmd.source);
    // Any other mode, including the initial 0, leaves the gate off.
    if (g_ws_bd_gate.mode >= 1 && g_ws_bd_gate.mode <= 8) return gate_answer(op);
    if (ws_tagged_world_primitive()) return 0;
    if (s_textured_edges && textured_polygon(op)) return 2;
    const bool new_frame = s_phase_frame != frame();
    if (new_frame) {
        s_phase_frame = frame();
        s_phase_over = 0;
    }
    // In phase mode everything drawn before the frame's first shaded polygon is backdrop, and
    // nothing after it.
    if (s_phase_backdrop) return s_phase_over ? 0 : 1;
    if (!new_frame && s_phase_over) return 0;
    return psx_ws_prim_is_tagged();
}

int32_t g_ws_bd_stretch_on = 1, g_ws_bd_stretch_pct = 0, g_ws_tex_edge_pct = 0;

int32_t gpu_ws_background_stretch_active(void) {
    return cfg.mode == 2 && s_bg_used && !gpu_ws_present_native_43() && recent(s_bg_frame);
}

// Does not look at the tag's age, so one background tag keeps this true until a reset, unlike
// gpu_ws_background_stretch_active.
int32_t gpu_ws_background_requires_full_composite(void) {
    return cfg.mode == 2 && aspect_wider() && (s_phase_backdrop || s_bg_used || s_flat_backdrop);
}

void gpu_ws_set_nw_phase_backdrop(int32_t on) { s_phase_backdrop = on != 0; }
void gpu_ws_set_nw_flat_backdrop(int32_t on) { s_flat_backdrop = on != 0; }
int32_t gpu_ws_nw_flat_backdrop_enabled(void) { return s_flat_backdrop; }
void gpu_ws_set_nw_textured_edges(int32_t on, int32_t pct) {
    s_textured_edges = on != 0;
    g_ws_tex_edge_pct = pct;
}

uint32_t ws_bg_phase_note(uint32_t op) {
    if (s_phase_frame != frame()) {
        s_phase_frame = frame();
        s_phase_over = 0;
    }
    // Opcodes 0x30 to 0x3F are the shaded polygons; the first one ends the backdrop phase for this
    // frame.
    if (op >= 0x30 && op < 0x40) {
        s_phase_over = 1;
        det.last_3d = frame();
    }
    return frame();
}

// Vertex order does not matter. Each vertex must sit on a corner of the bounding box and sets that
// corner's bit, so 15 means all four were hit. A quad with no width or height cannot reach 15,
// because two of its corners coincide.
int32_t ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4]) {
    const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    int corners = 0;
    for (int i = 0; i < 4; ++i) {
        if ((xs[i] != x0 && xs[i] != x1) || (ys[i] != y0 && ys[i] != y1)) return 0;
        corners |= 1 << ((xs[i] == x1 ? 1 : 0) | (ys[i] == y1 ? 2 : 0));
    }
    return corners == 15;
}

// Returns -1 when the command is not a tagged mask or wide drawing is off, otherwise the number of
// rectangles written as x, y, width, height, at most two.
int32_t ws_screen_mask_fills(const int32_t xs[4], const int32_t ys[4], int32_t fills[2][4]) {
    if (!ws_native_wide_active() || !command_has_source()) return -1;
    const AnchorTag* e = nullptr;
    if (anchor_lookup(s_mask, psx_gpu_packet_key(cmd.source), &e) != 1) return -1;
    const int32_t m = draw_area_wide_x_margin();
    int32_t W = 0;
    if (!ws_local_viewport_layout(nullptr, &W, nullptr, nullptr)) W = display().w;
    const int32_t H = display().raw_h ? display().raw_h : 240;
    if (m <= 0 || W <= 0 || H <= 0) return 0;
    int32_t n = 0;
    auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        fills[n][0] = x, fills[n][1] = y, fills[n][2] = w, fills[n][3] = h;
        ++n;
    };
    const int32_t x0 = xs[0], x1 = xs[1], x2 = xs[2], x3 = xs[3], y0 = ys[0], y1 = ys[1], y2 = ys[2], y3 = ys[3];
    if (x0 == x2 && x0 <= 0 && x1 == x3 && x1 >= W && y0 == y1 && y2 == y3 && y2 > y0) {
        // A letterbox band: continue it into the margins.
        if ((y0 <= 0 && y2 < H) || (y0 > 0 && y2 >= H)) {
            // With W 320, a margin of 53 and a band from (0, 0) to (320, 24), this adds x -53
            // width 53, and the next line x 320 width 53, both 24 high.
            if (x0 > -m) fill(-m, y0, x0 + m, y2 - y0);
            if (x1 < W + m) fill(x1, y0, W + m - x1, y2 - y0);
        }
        return n;
    }
    // A full-height mask closing in from one side: only its outer edge must be vertical, the inner
    // one may slant, and just the margin on that side is filled.
    if (y0 == 0 && y1 == 0 && y2 == H && y3 == H) {
        if (x0 == x2 && x0 <= 0 && x1 > x0 && x3 > x0) {
            if (x0 > -m) fill(-m, 0, x0 + m, H);
        } else if (x1 == x3 && x1 >= W && x0 < x1 && x2 < x1 && x1 < W + m) {
            fill(x1, 0, W + m - x1, H);
        }
    }
    return n;
}

int32_t ws_feedback_rect_tagged(void) {
    if (!ws_native_wide_active() || !command_has_source() || (cmd.source & 3)) return 0;
    const AnchorTag* e = nullptr;
    return anchor_lookup(s_feedback, psx_gpu_packet_key(cmd.source), &e) == 1;
}

int32_t ws_repeat_rect_period(void) {
    if (!ws_native_wide_active() || !command_has_source() || (cmd.source & 3) ||
        (cmd.source & kAddrMask) >= g_psx_ram_size)
        return 0;
    const AnchorTag* e = nullptr;
    return anchor_lookup(s_repeat, psx_gpu_packet_key(cmd.source), &e) == 1 ? e->value : 0;
}

int32_t ws_reveal_clear_tagged(void) {
    if (!ws_native_wide_active() || !command_has_source() || (cmd.source & 3) ||
        (cmd.source & kAddrMask) >= g_psx_ram_size)
        return 0;
    const AnchorTag* e = nullptr;
    return anchor_lookup(s_reveal, psx_gpu_packet_key(cmd.source), &e) == 1;
}

// A return of 1 means the command carries the tag, even where the display width is 0 and the
// coordinates stay as they were.
int32_t ws_nw_radial_mask_transform(int32_t xs[4], int32_t ys[4]) {
    if (psx_ws_x_margin() <= 0 || !command_has_source()) return 0;
    const AnchorTag* e = nullptr;
    if (anchor_lookup(s_radial, psx_gpu_packet_key(cmd.source), &e) != 1) return 0;
    int32_t dw = 0;
    if (!ws_local_viewport_layout(nullptr, &dw, nullptr, nullptr)) dw = display().w;
    const int32_t dh = display().raw_h ? display().raw_h : 240;
    const float s = e->scale;
    if (dw > 0 && std::isfinite(s) && s >= 1.f && s <= 64.f) {
        // Scaled about the view centre so the mask's opening keeps its shape on the wide picture.
        for (int i = 0; i < 4; ++i) {
            // With a width of 320 and scale 1.5, x 0 becomes -80 and x 320 becomes 400, while the
            // centre at 160 stays put.
            xs[i] = int32_t(std::llround((xs[i] - dw / 2.0) * s + dw / 2.0));
            ys[i] = int32_t(std::llround((ys[i] - dh / 2.0) * s + dh / 2.0));
        }
    }
    return 1;
}

void prim_sx_extent(uint32_t op, int32_t* min_x, int32_t* max_x) {
    if ((op >> 5) == 1) {
        // Texture and shading each add one word per vertex: opcode 0x3C has 4 vertices with stride
        // 3, at words 1, 4, 7 and 10. For other primitives both results are the first vertex.
        const int n = (op & 8) ? 4 : 3, stride = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (int i = 0; i < n; ++i) {
            const int32_t x = vertex_x(cmd.words[(1 + stride * i) & 15]);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        *min_x = lo;
        *max_x = hi;
        return;
    }
    *min_x = *max_x = vertex_x(cmd.words[1]);
}

// Reads the anchor from guest memory at the moment of the call, as a signed halfword. No words are
// hashed, so the tag is stored unguarded and is found whether a0 is the header or the command
// address.
void psx_ws_sprite_tag(uint32_t a0, uint32_t (*read_word)(uint32_t)) {
    if (cfg.mode == 0 || !cfg.anchor_addr || !read_word) return;
    const uint32_t key = psx_gpu_packet_key(a0);
    if (!key) return;
    const int32_t anchor = int16_t(read_word(cfg.anchor_addr) & 0xFFFF);
    ScreenTag& e = insert_slot(s_screen, key, 8);
    e.key = key;
    e.stamp = frame();
    e.anchor = anchor;
    e.period = e.width = 0;
    e.guarded = 0;
    det.tag_stamp = frame();
}

int32_t gpu_ws_set_gte_sxy_tracking(int32_t on) {
    s_gte_tracking = on != 0;
    return s_gte_tracking;
}

void gpu_ws_note_gte_sxy(int32_t x, int32_t y) {
    if (!s_gte_tracking || cfg.xnum == cfg.xden || gpu_ws_present_native_43()) return;
    if (s_gte_map.empty()) s_gte_map.assign(1024 * 512, 0);
    // Coordinates wrap to 1024 by 512 cells. The XOR moves the origin to the middle, so x -1 and 0
    // land in neighbouring columns 511 and 512.
    s_gte_map[size_t((uint32_t(y) & 511) ^ 256) * 1024 + ((uint32_t(x) & 1023) ^ 512)] =
        uint16_t(frame() | 0x8000);
}

int32_t gpu_ws_gte_sxy_recent(int32_t x, int32_t y) {
    if (!s_gte_tracking || s_gte_map.empty()) return 0;
    const uint16_t e = s_gte_map[size_t((uint32_t(y) & 511) ^ 256) * 1024 + ((uint32_t(x) & 1023) ^ 512)];
    // Masking to 15 bits removes the marker bit and handles wraparound; the note counts for the
    // frame it was made in and eight more.
    return e != 0 && ((frame() - e) & 0x7FFF) < 9;
}

// For anchor tables clearing used is enough. Statistics and the backdrop settings survive, and the
// GTE map keeps its memory and is only zeroed.
void gpu_ws_tags_reset(void) {
    for (auto* t : {&s_hud, &s_background, &s_reveal, &s_mask, &s_radial})
        for (auto& e : t->s) e.used = 0;
    for (auto* t : {&s_repeat, &s_feedback})
        for (auto& e : t->s) e.used = 0;
    // Screen and role tags are keyed by packet address alone: a reset or a
    // loaded state must not find the previous run's sprites still tagged.
    for (auto& e : s_screen.s) e = ScreenTag{};
    for (auto& e : s_roles.s) e = RoleTag{};
    s_bg_used = 0;
    s_bg_frame = kNever;
    s_phase_frame = uint32_t(-1);
    s_phase_over = 0;
    s_gate = GateCounts{};
    s_sources = SourceRange{};
    std::fill(s_gte_map.begin(), s_gte_map.end(), uint16_t(0));
}

}  // extern "C"
