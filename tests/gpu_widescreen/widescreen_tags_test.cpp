// The primitive tag tables against a model of their rules written out here:
// random packets at addresses that share probe windows (and packets whose
// header is another packet's first word), every tagger with arguments about
// its limits, the widescreen mode changing, frames moving on, standing and
// moving back, resets and render passes; after every step each answer the GPU
// can ask for the executed command, the statistics and the backdrop
// classifier's bookkeeping are compared with the model's.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/ws_state.h"
#include "ws_fixture.h"

namespace ws {
// Returns an opaque pointer, null when no guarded screen tag answers for the executed command. The
// test reads the entry through screen_tag_fields, which copies anchor, stretch, period and width
// out.
const void* screen_tag_for_anamorphic();
void screen_tag_fields(const void* t, int32_t* anchor, int32_t stretch[4], int32_t* period, int32_t* width);
}  // namespace ws

namespace {

using namespace ws_test;

// Stands for "no frame yet". It is far from the frames the random test reaches: 50000 steps of at
// most 40000 frames from 5000 stay near 2 billion, while this is 4294966296. So a stamp of kNone
// is not recent.
constexpr uint32_t kNone = uint32_t(-1000);

// Hashes the words a byte at a time, low byte first, by xor and multiply as FNV-1a does, and folds
// the word count in last. With n = 0 no word is read and the result is the start value times the
// prime. The GPU's guard must come to the same value, so byte order, constants and the last step
// all matter.
uint64_t guard_hash(const uint32_t* w, uint32_t n) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint32_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) h = (h ^ ((w[i] >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
    return (h ^ n) * 0x100000001b3ull;
}

int sign(int32_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
// Takes the low 11 bits as a signed screen coordinate and drops the bits above: 0x3FF gives 1023,
// 0x400 gives -1024 and 0x7FF gives -1.
int32_t sx11(uint32_t w) { return int32_t(w << 21) >> 21; }

// One entry type serves seven tables. It has its own used flag because key 0 is a real packet
// here, the one at address 0. side and projected belong to HUD tags, scale to radial masks, and
// value holds the repeat count or the feedback mark. count and hash are the guard a command must
// match.
struct Anchor {
    uint32_t key = 0, stamp = 0;
    int side = 0, projected = 0;
    bool used = false;
    uint32_t count = 0;
    uint64_t hash = 0;
    float scale = 0;
    int32_t value = 0;
};
// Screen tags are keyed by the packet's header, and key 0 marks a free entry. count and hash mean
// something only while guarded is set: a sprite tag clears the flag and leaves them as they were.
struct Screen {
    uint32_t key = 0, stamp = 0;
    int32_t anchor = 0, period = 0, width = 0;
    bool guarded = false;
    uint32_t count = 0;
    uint64_t hash = 0;
    int32_t s[4] = {};
};
// A packet can hold both roles at once, a HUD side and a world mark, when it is tagged twice in
// one frame. Key 0 is a free entry here too.
struct Role {
    uint32_t key = 0, stamp = 0;
    int side = 0, world = 0;
};
// The counters run from the start of the test, while last_tag and last_hit are plain frame
// numbers. same_stats compares the two kinds differently.
struct Stats {
    uint64_t calls = 0, rejected = 0, hit = 0, stale = 0, mismatch = 0;
    uint32_t last_tag = 0, last_hit = 0;
};

// The part of the state that a render pass saves and puts back. It is a base class of its own so
// that assigning a Model to a Tables copies just this. Statistics, gate counts, source range,
// switches and the GTE map lie outside and carry on through a pass.
struct Tables {
    // Sizes must be powers of two, because the home slot is found by masking with size - 1. hud
    // comes first since the other tables of 4096 are copied from it.
    std::vector<Anchor> hud = std::vector<Anchor>(4096), bg = hud, reveal = hud, mask = hud, radial = hud;
    // The small tables have 256 slots, so packets 0x400 bytes apart already share a home slot
    // here, where the large tables need 0x4000.
    std::vector<Anchor> repeat = std::vector<Anchor>(256), feedback = repeat;
    std::vector<Screen> screen = std::vector<Screen>(4096);
    std::vector<Role> roles = std::vector<Role>(4096);
    bool bg_used = false;
    uint32_t bg_frame = kNone, phase_frame = uint32_t(-1);
    bool phase_over = false;
};

// The rules the GPU side is held to. Each tagger and lookup is called with the same arguments and
// in the same order as its counterpart, because even lookups change counters.
struct Model : Tables {
    uint32_t now = 0;
    int mode = 0;
    bool wider = false, squash = false, present43 = false;
    // Address of the word a sprite tag reads its anchor from. With 0 sprite tags do nothing.
    uint32_t anchor_addr = 0;
    Stats hs, bs;
    // Backdrop switches, debug gate and source range.
    bool phase_backdrop = false, flat_backdrop = false, textured_edges = false;
    // Counts of the frame the gate was last asked in, and those of the gate frame before it.
    // gate_answer moves the first pair to the second at the first question of a new frame.
    uint32_t gate_frame = kNone, matched = 0, tagged = 0, last_matched = 0, last_tagged = 0;
    uint32_t src_frame = kNone, src_lo = 0, src_hi = 0;
    // The executed command.
    uint32_t source = 0xFFFFFFFF, count = 0, words[16] = {};
    // GTE screen positions.
    bool tracking = false, map_made = false;
    // One 16-bit stamp for each screen position, 0 for a position not noted since the start or the
    // last reset. See cell for the index.
    std::vector<uint16_t> map = std::vector<uint16_t>(1024 * 512);

    // An entry lives for its own frame and two more: a stamp of 5000 is recent up to frame 5002.
    // The subtraction is unsigned, so after the clock moves back a stamp from a later frame gives
    // a huge age and is not recent.
    bool recent(uint32_t s) const { return now - s <= 2; }
    // The exact opposite of recent, so an entry that lookups refuse is one that insert may take
    // over.
    bool old(uint32_t s) const { return now - s >= 3; }
    // Taggers ask wide(), which needs a view wider than 4:3 but does not care how the scene is
    // presented. Lookups ask native_wide(), which is the other way round. So tags are still taken
    // in a 4:3 scene, and tags from a wide view are still found after a change to a 4:3 view.
    bool wide() const { return mode == 2 && wider; }
    bool native_wide() const { return mode == 2 && !present43; }
    bool has_source() const { return source != 0xFFFFFFFFu; }
    // The last word address is refused because a + 4 would wrap to 0 and tag the packet there.
    static bool aligned(uint32_t a) { return (a & 3) == 0 && a < 0xFFFFFFFCu; }
    // The key comes from the runtime itself, so the model tests what the tables do with keys and
    // not how a key is made. An address one RAM size further on has the same key.
    static uint32_t key(uint32_t a) { return psx_gpu_packet_key(a); }

    // Picks the slot for key k, in three steps: the first entry in the window that is free or
    // already k's, then an old entry, then the home slot. The caller overwrites what it gets, so
    // it must look at the old contents first if it wants any of them.
    template <typename T>
    T& insert(std::vector<T>& t, uint32_t k, uint32_t window) {
        // Keys are addresses of words, so the low two bits are dropped before masking. With 4096
        // slots, packets 0x4000 bytes apart get the same h.
        const uint32_t n = uint32_t(t.size()), h = (k >> 2) & (n - 1);
        for (uint32_t i = 0; i < window; ++i) {
            T& e = t[(h + i) & (n - 1)];
            if (e.key == 0 || e.key == k) return e;
        }
        // The window is searched from its far end down to slot 1. If slots 3 and 6 are old, 6 is
        // taken. The order decides which tag is lost, so it has to be the GPU's order.
        for (uint32_t i = window - 1; i >= 1; --i) {
            T& e = t[(h + i) & (n - 1)];
            if (old(e.stamp)) return e;
        }
        // Reached when slots 1 and up are all recent. The home slot goes, whether it is old or
        // not, so a ninth packet in one frame pushes out the one in the home slot.
        return t[h];
    }
    // Gives 1 for a hit, 0 for no entry, -1 for an entry that is too old and -2 for one whose
    // words differ. out is set on a hit alone. Callers that keep statistics need the two failures
    // apart.
    int lookup(const std::vector<Anchor>& t, uint32_t k, const Anchor** out) const {
        const uint32_t n = uint32_t(t.size()), h = (k >> 2) & (n - 1);
        for (uint32_t i = 0; i < 8; ++i) {
            const Anchor& e = t[(h + i) & (n - 1)];
            // An entry that is unused or another packet's does not end the search: all eight slots
            // are looked at, since a reset leaves unused entries between used ones.
            if (!e.used || e.key != k) continue;
            // Age is tested before the guard, so an old entry whose words have changed too counts
            // as stale and not as a mismatch. The first entry with the key decides.
            if (!recent(e.stamp)) return -1;
            if (e.count != count || e.hash != guard_hash(words, count)) return -2;
            *out = &e;
            return 1;
        }
        return 0;
    }
    // The top three address bits are masked off, so every mirror of RAM by segment is the same
    // place. The sum cannot overflow: the masked address is below 0x20000000 and the lengths are
    // small.
    static bool inside(uint32_t a, uint32_t len) { return (a & 0x1FFFFFFF) + len <= g_psx_ram_size; }
    // Reads the command at a into w, which must hold 12 words. It fails for an unaligned address,
    // a first word that is no drawing command, or a command that runs past the end of RAM.
    static bool read(uint32_t a, uint32_t* w, uint32_t* n) {
        if ((a & 3) || !inside(a, 4)) return false;
        const uint32_t first = psx_read_word(a);
        // One signed comparison refuses both ends: opcodes below 0x20, and opcodes from 0x80 up,
        // whose words are negative as int32_t.
        if (int32_t(first) < 0x20000000) return false;
        // The whole length must lie in RAM, even where only the first 12 words are kept.
        const uint32_t c = gp0_command_word_count(first >> 24);
        if (int32_t(c) <= 0 || !inside(a, 4 * c)) return false;
        *n = std::min<uint32_t>(c, 12);
        for (uint32_t i = 0; i < *n; ++i) w[i] = psx_read_word(a + 4 * i);
        return true;
    }
    // Fills the fields that all the tables use. value and scale are left alone, so simple() must
    // set them after this, or the slot would keep those of the packet it held before.
    void store(Anchor& e, uint32_t k, int side, int projected, const uint32_t* w, uint32_t n) {
        e.key = k, e.stamp = now, e.side = side, e.used = true, e.projected = projected;
        e.count = n, e.hash = guard_hash(w, n);
    }

    // Taggers.
    void hud_tag(uint32_t a, int32_t side, int projected) {
        // A refused call counts too, and even moves last_tag. Background tags differ: there
        // last_tag moves only when the tag is taken.
        ++hs.calls;
        hs.last_tag = now;
        uint32_t w[12], n = 0;
        // HUD tags are of use in a wide native view and in a squashed one. The address is tested
        // before read so that a + 4 cannot wrap.
        if (!(wide() || squash) || !aligned(a) || !read(a + 4, w, &n)) {
            ++hs.rejected;
            return;
        }
        // a is the packet's header, and the tag is kept under the address of the first command
        // word, which is what the executed command reports as its source.
        store(insert(hud, key(a + 4), 8), key(a + 4), sign(side), projected, w, n);
    }
    // The common tail of the taggers other than the HUD one: take a slot, store key and guard,
    // then the table's own number. The caller has already checked the packet.
    void simple(std::vector<Anchor>& t, uint32_t a, const uint32_t* w, uint32_t n, int32_t value, float scale) {
        Anchor& e = insert(t, key(a + 4), 8);
        store(e, key(a + 4), 0, 0, w, n);
        e.value = value, e.scale = scale;
    }
    // Takes opaque polygons and the two opaque sprites of free size. Besides the entry it sets
    // bg_used and bg_frame, which tell the classifier whether a lookup is worth making.
    void background_tag(uint32_t a) {
        ++bs.calls;
        uint32_t w[12], n = 0;
        if (!wide() || !aligned(a) || !read(a + 4, w, &n)) {
            ++bs.rejected;
            return;
        }
        const uint32_t op = w[0] >> 24;
        // Bit 25 of the word is bit 1 of the opcode, which makes a polygon semi-transparent: 0x20
        // and 0x2C pass, 0x22 and 0x2E do not.
        const bool poly = op >= 0x20 && op <= 0x3F && !(w[0] & (1u << 25));
        if (!poly && op != 0x64 && op != 0x65) {
            ++bs.rejected;
            return;
        }
        simple(bg, a, w, n, 0, 0);
        // bg_used stays set until a reset, and bg_frame is what ages. The stretch looks at both,
        // the full composite at bg_used alone.
        bg_used = true;
        bg_frame = bs.last_tag = now;
    }
    void reveal_tag(uint32_t a) {
        uint32_t w[12], n = 0;
        if (!wide() || !aligned(a) || !read(a + 4, w, &n)) return;
        if ((w[0] >> 24) == 0x64 || (w[0] >> 24) == 0x65) simple(reveal, a, w, n, 0, 0);
    }
    void mask_tag(uint32_t a) {
        uint32_t w[12], n = 0;
        if (!wide() || !aligned(a) || !read(a + 4, w, &n)) return;
        const uint32_t op = w[0] >> 24;
        // Flat untextured quads have five words: colour and four corners.
        if ((op == 0x28 || op == 0x2A) && n == 5) simple(mask, a, w, n, 0, 0);
    }
    void radial_tag(uint32_t a, float s) {
        uint32_t w[12], n = 0;
        // Written as a negated range so that NaN, which fails every comparison, is refused with
        // the values outside 1 to 64.
        if (!wide() || !(s >= 1.f && s <= 64.f) || !aligned(a) || !read(a + 4, w, &n)) return;
        const uint32_t op = w[0] >> 24;
        // Shaded quads carry a colour for each corner, hence eight words where flat ones have
        // five.
        if (((op == 0x28 || op == 0x2A) && n == 5) || ((op == 0x38 || op == 0x3A) && n == 8))
            simple(radial, a, w, n, 0, s);
    }
    // The count r is stored as the entry's value and comes back as the repeat period, so 0 can
    // stand for "no tag". That is why r must be at least 1.
    void repeat_tag(uint32_t a, int32_t r) {
        uint32_t w[12], n = 0;
        if (!wide() || r < 1 || r > 4096 || !aligned(a) || !read(a + 4, w, &n)) return;
        const uint32_t op = w[0] >> 24;
        if ((op != 0x64 && op != 0x65) || n < 4) return;
        const int32_t width = int32_t(w[3] & 0xFFFF), height = int32_t(w[3] >> 16), u = int32_t(w[2] & 0xFF);
        // The sprite must not run past column 255 of its texture page: u 200 with width 56 ends at
        // 256 and passes, width 57 does not.
        if (width >= 1 && width <= 256 && height >= 1 && height <= 511 && u + width <= 256)
            simple(repeat, a, w, n, r, 0);
    }
    void feedback_tag(uint32_t a) {
        uint32_t w[12], n = 0;
        if (!wide() || !aligned(a) || !read(a + 4, w, &n)) return;
        if ((w[0] >> 24) >= 0x64 && (w[0] >> 24) <= 0x67) simple(feedback, a, w, n, 1, 0);
    }
    // Unlike the tables above, this one is keyed by the header address a, while the guard still
    // covers the words from a + 4. Key 0 is refused because it would look like a free slot.
    void screen_tag(uint32_t a, int32_t anchor, int32_t period, int32_t width, const int32_t* s) {
        uint32_t w[12], n = 0;
        if (mode == 0 || !aligned(a) || !read(a + 4, w, &n) || !key(a)) return;
        Screen& e = insert(screen, key(a), 8);
        // The whole entry is replaced, so that a slot taken from a stretched primitive does not
        // keep its four stretch values. They are zero unless s is given.
        e = Screen{key(a), now, anchor, period, width, true, n, guard_hash(w, n), {}};
        if (s) std::copy(s, s + 4, e.s);
    }
    // Takes no guard and reads no packet, so a sprite tag matches whatever the words are. It needs
    // an anchor address and any mode but 0.
    void sprite_tag(uint32_t a0) {
        if (mode == 0 || !anchor_addr || !key(a0)) return;
        Screen& e = insert(screen, key(a0), 8);
        // The anchor is the low half of the word, with its sign: 0xFFD8 gives -40. It is read at
        // tagging time, so later changes of that word do not move the tag.
        e.key = key(a0), e.stamp = now, e.anchor = int16_t(psx_read_word(anchor_addr) & 0xFFFF);
        e.period = e.width = 0;
        // Clearing the flag is what turns an earlier guarded tag of the same packet into one that
        // matches by key alone.
        e.guarded = false;
    }
    // Sets one role and keeps the other if the same packet was tagged earlier in this frame. The
    // window is four slots, not eight, so a fifth packet with the same home slot already pushes
    // one out.
    void role(uint32_t a, int side, int world, bool is_world) {
        if (!key(a)) return;
        Role& e = insert(roles, key(a), 4);
        // insert may hand out another packet's slot, or this packet's from an earlier frame.
        // Neither may pass its role on, so both key and stamp are compared before the entry is
        // overwritten.
        const bool same = e.key == key(a) && e.stamp == now;
        const Role kept = e;
        e = Role{key(a), now, is_world ? (same ? kept.side : 0) : side, is_world ? world : (same ? kept.world : 0)};
    }

    // Lookups of the executed command.
    void set_command(uint32_t s, const uint32_t* w, uint32_t n) {
        source = s;
        // At most 16 words are kept, and the words past count stay as earlier commands left them.
        // The check of prim_sx_extent reads such words, so they must be the same here as in the
        // GPU.
        count = std::min<uint32_t>(n, 16);
        std::copy(w, w + count, words);
    }
    // Finds the HUD tag of the executed command and counts the outcome. Each call counts again, so
    // the number of calls matters as well as the answers.
    int explicit_anchor(int* side, int* projected) {
        if (!has_source() || (source & 3) || count < 1 || count > 12) return 0;
        // The bound is on the address itself: one RAM size higher has the same key and would
        // otherwise hit.
        if ((source & 0x1FFFFFFF) >= g_psx_ram_size) return 0;
        const Anchor* e = nullptr;
        const int r = lookup(hud, key(source), &e);
        if (r == -1) ++hs.stale;
        if (r == -2) ++hs.mismatch;
        if (r != 1) return 0;
        ++hs.hit;
        hs.last_hit = now;
        *side = e->side, *projected = e->projected;
        return 1;
    }
    // Looks first under the header's key, source - 4, then under the first word's key, source.
    // guarded_only asks for a guarded tag under the header's key with the same words, as the
    // anamorphic lookup does.
    const Screen* screen_match(bool guarded_only) const {
        if (!has_source()) return nullptr;
        const uint64_t g = guard_hash(words, count);
        for (int pass = 0; pass < 2; ++pass) {
            const uint32_t k = key(pass == 0 ? source - 4 : source);
            if (!k) continue;
            for (uint32_t i = 0; i < 8; ++i) {
                const Screen& e = screen[((k >> 2) + i) & 4095];
                // An entry that is too old is passed over and the search goes on, so it can hide
                // nothing behind it.
                if (e.key != k || !recent(e.stamp)) continue;
                const bool guard = e.count == count && e.hash == g;
                if (guarded_only) {
                    if (pass == 0 && e.guarded && guard) return &e;
                } else if (!e.guarded || (mode == 1 && pass == 0 && guard)) {
                    // An unguarded tag matches under either key in both modes. A guarded one needs
                    // mode 1, the header's key and unchanged words, so in mode 2 guarded screen
                    // tags are not found here.
                    return &e;
                }
            }
            if (guarded_only) return nullptr;
        }
        return nullptr;
    }
    int is_tagged() const { return mode != 0 && has_source() && screen_match(false); }
    // Roles are looked up by the header's key and age alone. There is no guard, so a packet whose
    // words changed since tagging keeps its role.
    const Role* role_tag() const {
        if (!has_source() || !key(source - 4)) return nullptr;
        const uint32_t k = key(source - 4);
        for (uint32_t i = 0; i < 4; ++i) {
            const Role& e = roles[((k >> 2) + i) & 4095];
            if (e.key == k && recent(e.stamp)) return &e;
        }
        return nullptr;
    }
    // The anchor for a squashed view. An explicit HUD tag wins over a screen tag, and then x is
    // left as it was.
    int tagged_anchor(int32_t* x) {
        if (present43 || !squash || !has_source()) return 0;
        int s, p;
        // This lookup moves the HUD statistics a second time for the same command, after the
        // direct one the test makes. The GPU's function does so as well, or the counters would
        // part.
        if (explicit_anchor(&s, &p)) return 0;
        const Screen* e = screen_match(false);
        if (!e) return 0;
        *x = e->anchor;
        return 1;
    }
    // The lookup shared by feedback, repeat and reveal tags; it keeps no statistics. ram_only is
    // off for feedback, which therefore still answers for a source one RAM size up.
    int rect_lookup(const std::vector<Anchor>& t, bool ram_only, int32_t* value) const {
        if (!native_wide() || !has_source() || (source & 3)) return 0;
        if (ram_only && (source & 0x1FFFFFFF) >= g_psx_ram_size) return 0;
        const Anchor* e = nullptr;
        if (lookup(t, key(source), &e) != 1) return 0;
        *value = e->value;
        return 1;
    }
    // Answers for gate modes 1 to 8 and counts, for the frame, the commands it matched and how
    // many of these also had a screen tag.
    int gate_answer(int gmode, uint32_t lo, uint32_t hi, uint32_t clut) {
        // The first question of a frame closes the counts of the frame last asked in, however long
        // ago that was. From kNone there is nothing to close, so the last counts become 0.
        if (gate_frame != now) {
            last_matched = gate_frame == kNone ? 0 : matched;
            last_tagged = gate_frame == kNone ? 0 : tagged;
            matched = tagged = 0;
            gate_frame = now;
        }
        const uint32_t op = count ? words[0] >> 24 : 0;
        // The mask picks polygons with the texture bit, such as 0x24, 0x2C, 0x34 and 0x3C with
        // their lower variants. Of the rectangles only 0x64 to 0x67 count, so a 0x74 or 0x7C
        // sprite is untextured to the gate.
        const bool textured = (op & 0xE4) == 0x24 || (op >= 0x64 && op <= 0x67);
        const bool t = is_tagged();
        const uint32_t s = source & 0x1FFFFFFF;
        bool m = false;
        switch (gmode) {
        // Both ends belong to the range, but lo must be below hi, so a range of a single address
        // matches nothing. The source is compared without its segment bits.
        case 1: m = has_source() && lo < hi && s >= lo && s <= hi; break;
        // The palette is the upper half of word 2, so the command needs at least three words. A
        // shorter one does not match, whatever the buffer still holds.
        case 2: m = textured && count > 2 && (words[2] >> 16) == clut; break;
        // Compares only the low nine bits of the upper half of word 4 with those of clut, which
        // serves as the number to match in this mode.
        case 3: m = textured && count > 4 && ((words[4] >> 16) & 0x1FF) == (clut & 0x1FF); break;
        case 4: m = t; break;
        case 5: m = textured && !t; break;
        case 6: m = textured; break;
        case 7: m = true; break;
        default: m = !textured; break;
        }
        if (!m) return 0;
        ++matched;
        if (t) ++tagged;
        return 1;
    }
    // The answer is 0 for no backdrop, 1 for backdrop and 2 for a textured polygon while the
    // textured-edges switch is on. The steps are in order of rank: background tag, gate, world
    // role, textured edges, phase, screen tag.
    int in_backdrop(int gmode, uint32_t lo, uint32_t hi, uint32_t clut) {
        const uint32_t op = count ? words[0] >> 24 : 0;
        const bool live = bg_used && mode == 2 && !present43 && recent(bg_frame);
        // The bound here is a fixed 2 MB and not the RAM size. An empty command or one of more
        // than 12 words is not looked up at all, so it counts neither as stale nor as a mismatch.
        if (live && count >= 1 && count <= 12 && has_source() && (source & 0x1FFFFFFF) < 0x200000 && !(source & 3)) {
            const Anchor* e = nullptr;
            const int r = lookup(bg, key(source), &e);
            if (r == 1) {
                ++bs.hit;
                bs.last_hit = now;
                // A hit returns before the source range and the gate counts are touched, so
                // commands with a background tag are in neither.
                return 1;
            }
            if (r == -1) ++bs.stale;
            if (r == -2) ++bs.mismatch;
        }
        if (has_source()) {
            // The first command with a source in a frame starts the range at its own address. The
            // raw address is used here, with its segment bits.
            if (src_frame != now) src_frame = now, src_lo = src_hi = source;
            src_lo = std::min(src_lo, source), src_hi = std::max(src_hi, source);
        }
        if (gmode >= 1 && gmode <= 8) return gate_answer(gmode, lo, hi, clut);
        const Role* r = role_tag();
        // A world role takes the command out of the backdrop before the switches below are asked.
        if (r && r->world) return 0;
        if (textured_edges && (op & 0xE4) == 0x24) return 2;
        const bool new_frame = phase_frame != now;
        // A new frame opens the phase again. Commands count as backdrop until ws_bg_phase_note
        // sees a shaded polygon.
        if (new_frame) phase_frame = now, phase_over = false;
        if (phase_backdrop) return phase_over ? 0 : 1;
        // After the phase is over even a command with a screen tag is not backdrop.
        if (!new_frame && phase_over) return 0;
        return is_tagged();
    }
    void reset() {
        // Only the flag is cleared; keys and stamps stay. insert goes by those, so after a reset a
        // new tag still passes over the slots of forgotten packets until they are old.
        for (auto* t : {&hud, &bg, &reveal, &mask, &radial, &repeat, &feedback})
            for (auto& e : *t) e.used = false;
        // Here whole entries are wiped, since in these two tables key 0 is what marks a slot as
        // free.
        std::fill(screen.begin(), screen.end(), Screen{});
        std::fill(roles.begin(), roles.end(), Role{});
        bg_used = false;
        bg_frame = kNone;
        phase_frame = uint32_t(-1);
        phase_over = false;
        gate_frame = kNone, matched = tagged = last_matched = last_tagged = 0;
        src_frame = kNone, src_lo = src_hi = 0;
        // The map is emptied but map_made stays as it is. Statistics and the backdrop switches
        // also outlive a reset.
        std::fill(map.begin(), map.end(), uint16_t(0));
    }
    // Position (0, 0) lies in the middle, at row 256 and column 512. Coordinates wrap at 1024 and
    // 512, so x = -700 and x = 324 share a column, which the test's range of positions reaches.
    static size_t cell(int32_t x, int32_t y) { return size_t((uint32_t(y) & 511) ^ 256) * 1024 + ((uint32_t(x) & 1023) ^ 512); }
};

// The margins a tagged screen mask is continued into: a letterbox band across
// the view is carried on into both margins, a bar on one side into that one.
int32_t mask_fills(const int32_t xs[4], const int32_t ys[4], int32_t m, int32_t W, int32_t H, int32_t want[2][4]) {
    // Without a margin there is nowhere to continue a mask, and the answer is 0 fills. That
    // differs from the -1 the GPU gives for a quad that is not tagged.
    if (m <= 0) return 0;
    int32_t n = 0;
    auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        want[n][0] = x, want[n][1] = y, want[n][2] = w, want[n][3] = h;
        ++n;
    };
    const int32_t x0 = xs[0], x1 = xs[1], x2 = xs[2], x3 = xs[3], y0 = ys[0], y1 = ys[1], y2 = ys[2], y3 = ys[3];
    // Corners run top left, top right, bottom left, bottom right. A band must be an upright
    // rectangle that reaches or passes both sides of the view and has some height.
    if (x0 == x2 && x0 <= 0 && x1 == x3 && x1 >= W && y0 == y1 && y2 == y3 && y2 > y0) {
        // The band must touch exactly one of top and bottom. A quad over the full height lands in
        // this branch but gets no fill, as does a band floating between the two.
        if ((y0 <= 0 && y2 < H) || (y0 > 0 && y2 >= H)) {
            // The fill runs from the margin's outer edge to the quad's own edge. With m = 53 and
            // x0 = -4 it starts at -53 and is 49 wide. A quad that already covers the margin needs
            // none.
            if (x0 > -m) fill(-m, y0, x0 + m, y2 - y0);
            if (x1 < W + m) fill(x1, y0, W + m - x1, y2 - y0);
        }
    } else if (y0 == 0 && y1 == 0 && y2 == H && y3 == H) {
        // A bar must span exactly 0 to H, and its outer edge must be upright at or beyond the
        // view's side. The inner corners may differ, so slanted bars count, but both must lie
        // inside the outer edge.
        if (x0 == x2 && x0 <= 0 && x1 > x0 && x3 > x0) {
            if (x0 > -m) fill(-m, 0, x0 + m, H);
        } else if (x1 == x3 && x1 >= W && x0 < x1 && x2 < x1 && x1 < W + m) {
            fill(x1, 0, W + m - x1, H);
        }
    }
    return n;
}

// Quads about the view's edges: letterbox bands, side bars and near misses.
void edge_quad(std::mt19937& rng, int32_t W, int32_t H, int32_t m, int32_t xs[4], int32_t ys[4]) {
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    // Up to two pixels either way of v, so that both sides of each limit in mask_fills come up.
    auto near = [&](int32_t v) { return v + int32_t(pick(5)) - 2; };
    const int32_t lx = pick(2) ? near(0) : -m + int32_t(pick(3)) - 1, rx = pick(2) ? near(W) : W + m + int32_t(pick(3)) - 1;
    if (pick(2)) {
        // Mixes bands at the top, at the bottom, over the full height, of no height, and upside
        // down (200 above 40), since the rule treats each differently.
        const int32_t y0 = pick(2) ? near(0) : near(200), y2 = pick(9) == 0 ? y0 : pick(2) ? near(H) : near(40);
        xs[0] = xs[2] = lx, xs[1] = xs[3] = rx, ys[0] = ys[1] = y0, ys[2] = ys[3] = y2;
    } else {
        const bool left = pick(2);
        // The far edge mostly well inside, sometimes on or past the near one.
        const int32_t far = pick(4) ? near(100) : (left ? lx : rx) + int32_t(pick(3)) - 1;
        xs[0] = xs[2] = left ? lx : far, xs[1] = xs[3] = left ? far : rx;
        // The rule for bars wants exact 0 and H, so most quads have them; otherwise nearly all
        // would fail for that alone.
        ys[0] = ys[1] = pick(5) ? 0 : near(0), ys[2] = ys[3] = pick(5) ? H : near(H);
    }
    // Now and then one corner is moved by up to a pixel, which breaks an upright edge that the
    // code above gave two equal corners.
    if (pick(7) == 0) xs[pick(4)] += int32_t(pick(3)) - 1;
    if (pick(7) == 0) ys[pick(4)] += int32_t(pick(3)) - 1;
}

// Counters are compared as growth since start, because the GPU's may not begin at 0. The two frame
// numbers are compared as they are, which is why the model copies them at the start.
bool same_stats(const WsTagStats& a, const WsTagStats& start, const Stats& m) {
    return a.tag_calls - start.tag_calls == m.calls && a.tag_rejected - start.tag_rejected == m.rejected &&
           a.hit - start.hit == m.hit && a.stale - start.stale == m.stale &&
           a.guard_mismatch - start.guard_mismatch == m.mismatch && a.last_tag_frame == m.last_tag &&
           a.last_hit_frame == m.last_hit;
}

}  // namespace

// A fresh process, so that no earlier test's tags sit in the probe windows.
TEST_F(Widescreen, TagTablesFollowTheirRulesThroughRandomCalls) {
    // This style runs the test binary anew for the child. A plain fork would inherit the tables as
    // the tests before this one left them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, where gtest assertions would not reach the parent. It prints the
    // first difference and returns false, which becomes the exit code.
    auto run = [&]() -> bool {
        std::mt19937 rng(120);
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        auto chance = [&](uint32_t pct) { return pick(100) < pct; };
        const uint32_t end = 0x80000000u + g_psx_ram_size, anchor_word = kRam + 0x3000;
        const uint32_t base = kRam + 0x40000;
        std::vector<uint32_t> nodes;
        // 0x4000 bytes are 4096 words, so all ten have the same home slot. Ten packets in a window
        // of eight force tags out.
        for (uint32_t i = 0; i < 10; ++i) nodes.push_back(base + i * 0x4000);      // one home slot in every table
        for (uint32_t i = 0; i < 4; ++i) nodes.push_back(base + i * 0x4000 + 4);   // headers that are first words
        // 0x400 bytes are 256 words: these nine crowd one window of the small tables but have
        // separate home slots in the large ones.
        for (uint32_t i = 1; i < 10; ++i) nodes.push_back(base + 0x800 + i * 0x400);  // one home slot of 256
        for (uint32_t i = 0; i < 3; ++i) nodes.push_back(base + 0x1000 + 4 * i);   // neighbouring home slots
        nodes.push_back(0x80000000u);  // header key 0
        // The header is the last word of RAM, so the reader must refuse the command at a + 4. The
        // next two nodes leave two words and four words for the command.
        nodes.push_back(end - 4);      // its words past the end of RAM
        nodes.push_back(end - 12);     // a sprite running past the end
        nodes.push_back(end - 20);     // a sprite in the last words
        // Opcodes from every branch of the taggers, with some that are no drawing commands. Those
        // that the narrower taggers accept are listed more than once so that they come up often.
        const uint32_t ops[] = {0x20, 0x22, 0x24, 0x26, 0x28, 0x2A, 0x2C, 0x2E, 0x30, 0x34, 0x38, 0x3A, 0x3C,
                                0x3E, 0x40, 0x60, 0x64, 0x65, 0x66, 0x67, 0x68, 0x74, 0x7C, 0x7F, 0x02, 0x1F,
                                0x80, 0xE1, 0x64, 0x65, 0x64, 0x65, 0x66, 0x67, 0x28, 0x2A, 0x38, 0x3A, 0x28, 0x38};
        // Fills a node with a header and up to 13 words, with opcode want or, for 0, a random one.
        // The words after the opcode are chosen to sit at the limits of the repeat tagger.
        auto write_packet = [&](uint32_t node, uint32_t want = 0) {
            const uint32_t op = want ? want : ops[pick(std::size(ops))];
            std::vector<uint32_t> w(16);
            for (auto& x : w) x = rng() & (chance(50) ? 0x03FF03FFu : 0xFFFFFFFFu);
            w[0] = op << 24 | (rng() & 0xFFFFFF);
            const int32_t widths[] = {0, 1, 56, 156, 200, 255, 256, 257, 1000};
            const int32_t heights[] = {0, 1, 240, 511, 512};
            const uint32_t us[] = {0, 1, 100, 200, 255};
            w[2] = (w[2] & 0xFFFF0000u) | (pick(4) << 8) | us[pick(5)];
            w[3] = uint32_t(heights[pick(5)]) << 16 | uint32_t(widths[pick(9)]);
            // Half the headers look like drawing commands, because some nodes start one word
            // before another and their header is the other's first word.
            psx_write_word(node, chance(50) ? 0x04FFFFFFu : ops[pick(std::size(ops))] << 24 | (rng() & 0xFFFFFF));
            if (chance(10)) {  // the same words one word on: a packet and the one whose header is its first word
                std::fill(w.begin(), w.end(), w[0]);
                psx_write_word(node, w[0]);
            }
            // Words past the end of RAM are dropped. The second condition also stops addresses
            // that wrap.
            for (uint32_t i = 0; i < 13; ++i)
                if (node + 4 + 4 * i < end && node + 4 + 4 * i >= node) psx_write_word(node + 4 + 4 * i, w[i]);
        };
        for (uint32_t n : nodes) write_packet(n);

        Model m;
        s_frame_count = m.now = 5000;
        // Pairs the aspect ratios with the modes so that each refusal happens: 4:3 in mode 1 has
        // no squash, 4:3 in mode 2 is not wide, mode 0 tags nothing on screen, and an anchor of 0
        // turns sprite tags off.
        const struct {
            int32_t num, den, mode;
            uint32_t anchor;
        } configs[] = {{16, 9, 2, anchor_word},           {16, 9, 1, anchor_word}, {4, 3, 1, anchor_word}, {4, 3, 2, anchor_word},
                       {16, 9, 0, anchor_word}, {21, 9, 2, 0}, {16, 9, 1, 0}};
        auto configure = [&](int i) {
            const auto& c = configs[i];
            gpu_ws_configure(c.num, c.den, c.anchor, 0, c.mode);
            m.mode = c.mode;
            // Cross multiplication keeps this exact: 16:9 gives 48 > 36, and 4:3 gives 12 > 12,
            // which is false. Squash holds for any other ratio than 4:3, narrower ones too.
            m.wider = c.num * 3 > c.den * 4;
            m.squash = c.mode == 1 && c.num * 3 != c.den * 4;
            m.anchor_addr = c.anchor;
        };
        // GTE position tracking starts off: a position noted before it is switched on is not recent.
        configure(1);
        gpu_ws_note_gte_sxy(5, 5);
        if (gpu_ws_gte_sxy_recent(5, 5)) return std::fprintf(stderr, "tracking on at the start\n"), false;
        configure(0);
        WsTagStats hud0{}, bg0{};
        gpu_ws_get_tag_stats(&hud0, &bg0);
        // The counters are taken as differences, but the last frames must start out equal, since
        // they are compared directly until the first tag or hit.
        m.hs.last_tag = hud0.last_tag_frame, m.hs.last_hit = hud0.last_hit_frame;
        m.bs.last_tag = bg0.last_tag_frame, m.bs.last_hit = bg0.last_hit_frame;
        g_ws_bd_gate = GpuWsBackdropGate{};
        const uint32_t zeros[16] = {};
        // All 16 words are set on both sides, so that words left behind a shorter command are
        // known from the first step on.
        gpu_ws_set_current_command(0xFFFFFFFFu, zeros, 16);
        m.set_command(0xFFFFFFFFu, zeros, 16);
        bool kept = false;
        Tables saved;

        const int32_t sides[] = {-7, -1, 0, 1, 5};
        const float scales[] = {0.5f, 0.999f, 1.f, 2.f, 64.f, 64.01f, 65.f, NAN, INFINITY};
        const int32_t repeats[] = {-1, 0, 1, 32, 4096, 4097};
        const int32_t widths[] = {0, 1, 16, 256, 257};
        const int32_t periods[] = {0, 1, 16, 255, 256, 4096, 4097};
        // The last nodes tagged, in random places. Commands come from them more often than from
        // the rest, or few lookups would hit.
        std::vector<uint32_t> tagged_nodes(6, nodes[0]);
        auto tag_address = [&] {
            if (chance(3)) return nodes[pick(uint32_t(nodes.size()))] + 1 + pick(3);
            if (chance(2)) return 0xFFFFFFFCu;
            return nodes[pick(uint32_t(nodes.size()))];
        };
        uint32_t focus = 0;
        for (int step = 0; step < 50000; ++step) {
            if (step % 200 == 0) focus = pick(15);  // a while of one kind of tag, so that its lookups hit
            char what[96];
            std::snprintf(what, sizeof what, "step %d", step);
            const uint32_t r = pick(100);
            if (r < 5) {
                const uint32_t moves[] = {0, 1, 1, 1, 2, 3, 4, 40000};
                // Moves of 2 and 3 frames fall on either side of the age limit, 40000 ages
                // everything at once, and uint32_t(-7) takes the clock back so that stamps lie in
                // the future.
                m.now += chance(4) ? uint32_t(-7) : moves[pick(8)];
                s_frame_count = m.now;
            } else if (r < 8) {
                write_packet(nodes[pick(uint32_t(nodes.size()))]);
            } else if (r < 11) {
                configure(chance(40) ? 0 : chance(50) ? 1 : int(pick(std::size(configs))));
            } else if (r < 15 && chance(30)) {
                gpu_ws_tags_reset();
                m.reset();
            } else if (r < 16) {
                ws::tags_pass_keep(!kept);
                // Copies just the Tables part of the model. The steps until the pass ends may tag,
                // reset or move the frame; putting the copy back must undo what they did to the
                // tables and leave the rest.
                if (!kept) saved = m;
                else static_cast<Tables&>(m) = saved;
                kept = !kept;
            } else if (r < 18) {
                // The switches take any value but 0 as on, so -1 is tried too. The percentage runs
                // from -50 to 149 and must be kept as given.
                const int32_t on = int32_t(pick(3)) - 1, pct = int32_t(pick(200)) - 50;
                switch (pick(3)) {
                case 0: gpu_ws_set_nw_phase_backdrop(on), m.phase_backdrop = on != 0; break;
                case 1: gpu_ws_set_nw_flat_backdrop(on), m.flat_backdrop = on != 0; break;
                default:
                    gpu_ws_set_nw_textured_edges(on, pct), m.textured_edges = on != 0;
                    if (g_ws_tex_edge_pct != pct) return std::fprintf(stderr, "%s: edge pct\n", what), false;
                }
            } else if (r < 20) {
                // Values from -1 to 9: those outside 1 to 8 mean that no gate is set.
                g_ws_bd_gate.mode = chance(50) ? 0 : int32_t(pick(11)) - 1;
                // pick(3) - 1 is unsigned, so 0 becomes a step of -4 by wrapping. For the node at
                // address 0 this makes a huge bound, and lo < hi then fails.
                g_ws_bd_gate.lo = (nodes[pick(uint32_t(nodes.size()))] & 0x1FFFFFFF) + 4 * (pick(3) - 1);
                g_ws_bd_gate.hi = (nodes[pick(uint32_t(nodes.size()))] & 0x1FFFFFFF) + 4 * (pick(3) - 1);
                // Mostly the CLUT of a packet the commands come from.
                const uint32_t from = tagged_nodes[pick(6)] + 4 + 4 * (2 + 2 * pick(2));
                // from points at word 2 or word 4 of a packet, the two words that gate modes 2 and
                // 3 look at. Addresses past RAM are not read.
                g_ws_bd_gate.clut = chance(70) && from < end ? psx_read_word(from) >> 16 : rng() & 0xFFFF;
            } else if (r < 22) {
                const uint32_t op = 0x20 + pick(0x50);
                // The call is expected to return the current frame. A new frame opens the phase
                // again, and an opcode from 0x30 to 0x3F, a shaded polygon, closes it.
                if (ws_bg_phase_note(op) != m.now) return std::fprintf(stderr, "%s: phase note\n", what), false;
                if (m.phase_frame != m.now) m.phase_frame = m.now, m.phase_over = false;
                if (op >= 0x30 && op < 0x40) m.phase_over = true;
            } else if (r < 25) {
                const int32_t on = int32_t(pick(3)) - 1;
                if (gpu_ws_set_gte_sxy_tracking(on) != (on != 0)) return std::fprintf(stderr, "%s: tracking\n", what), false;
                m.tracking = on != 0;
            } else if (r < 30) {
                const int32_t x = int32_t(pick(1400)) - 700, y = int32_t(pick(800)) - 400;
                gpu_ws_note_gte_sxy(x, y);
                // Whether the scene is shown as 4:3 is asked of the GPU and not modelled. It has
                // to be fetched anew after anything that might change it.
                m.present43 = gpu_ws_present_native_43() != 0;
                if (m.tracking && m.squash && !m.present43) {
                    m.map_made = true;
                    // The top bit keeps the stamp from being 0, which means empty, and leaves 15
                    // bits of the frame.
                    m.map[Model::cell(x, y)] = uint16_t(m.now | 0x8000);
                }
            } else if (r < 34) {
                const int32_t x = int32_t(pick(1400)) - 700, y = int32_t(pick(800)) - 400;
                const uint16_t e = m.map[Model::cell(x, y)];
                // The age is taken modulo 32768, which also drops the marker bit. A position noted
                // in frame 5000 is recent up to 5008, and again about 32768 frames later if
                // nothing has replaced it.
                const int want = m.tracking && m.map_made && e != 0 && ((m.now - e) & 0x7FFF) < 9;
                if (gpu_ws_gte_sxy_recent(x, y) != want)
                    return std::fprintf(stderr, "%s: gte (%d, %d) want %d\n", what, x, y, want), false;
            } else if (r < 70) {
                const uint32_t a = tag_address();
                tagged_nodes[pick(6)] = a & ~3u;
                const uint32_t kind = chance(60) ? focus : pick(15);
                // Mostly a packet of the kind the tagger takes.
                const uint32_t fits[15][4] = {{0x64, 0x2C, 0x60, 0x7C}, {0x38, 0x74, 0x64, 0x24}, {0x20, 0x2E, 0x64, 0x65},
                                              {0x64, 0x65, 0x66, 0x60}, {0x28, 0x2A, 0x2B, 0x38}, {0x28, 0x2A, 0x38, 0x3A},
                                              {0x64, 0x65, 0x64, 0x66}, {0x64, 0x65, 0x66, 0x67}};
                // Just the first eight rows have opcodes; the other kinds take any packet. Writing
                // before tagging means that older tags of this packet now have a guard that may
                // not match.
                if (kind < 8 && chance(50) && (a & 3) == 0 && a < end) write_packet(a, fits[kind][pick(4)]);
                std::snprintf(what, sizeof what, "step %d tag at %x", step, a);
                const int32_t side = sides[pick(5)];
                switch (kind) {
                case 0: gpu_ws_tag_hud_prim(a, side), m.hud_tag(a, side, 0); break;
                case 1: gpu_ws_tag_hud_prim_projected(a, side), m.hud_tag(a, side, 1); break;
                case 2: gpu_ws_tag_background_prim(a), m.background_tag(a); break;
                case 3: gpu_ws_tag_black_reveal_rect(a), m.reveal_tag(a); break;
                case 4: gpu_ws_tag_screen_mask_quad(a), m.mask_tag(a); break;
                case 5: {
                    const float s = scales[pick(std::size(scales))];
                    gpu_ws_tag_radial_screen_mask_quad(a, s), m.radial_tag(a, s);
                    break;
                }
                case 6: {
                    const int32_t n = repeats[pick(std::size(repeats))];
                    gpu_ws_tag_repeat_rect(a, n), m.repeat_tag(a, n);
                    break;
                }
                case 7: gpu_ws_tag_feedback_rect(a), m.feedback_tag(a); break;
                case 8: gpu_ws_tag_screen_prim(a, side * 40), m.screen_tag(a, side * 40, 0, 0, nullptr); break;
                case 9: {
                    const int32_t p = periods[pick(std::size(periods))], w = widths[pick(std::size(widths))];
                    gpu_ws_tag_tiled_strip(a, side, p, w);
                    // The bounds of the strip tagger stand here and not in the model's screen_tag:
                    // a width of 1 to 256 and a period from the width up to 4096. Outside them
                    // nothing must be tagged.
                    if (w >= 1 && w <= 256 && p >= w && p <= 4096) m.screen_tag(a, side, p, w, nullptr);
                    break;
                }
                case 10: {
                    const int32_t x0 = int32_t(pick(5)) - 2, x1 = int32_t(pick(5)) - 2, t = int32_t(rng() % 700) - 200;
                    gpu_ws_tag_stretched_prim(a, x0, x1, side, t);
                    const int32_t s[4] = {x0, x1, side, t};
                    // A stretch needs x0 below x1; equal or reversed edges leave the table as it
                    // was.
                    if (x0 < x1) m.screen_tag(a, side, 0, 0, s);
                    break;
                }
                case 11: gpu_ws_tag_hud_primitive(a, side), m.role(a, sign(side), 0, false); break;
                case 12: gpu_ws_tag_world_primitive(a, side), m.role(a, 0, side != 0, true); break;
                default:
                    // The anchor word changes before each sprite tag, so a tag that read it late
                    // or kept an older one would show.
                    psx_write_word(anchor_word, rng());
                    psx_ws_sprite_tag(a, psx_read_word), m.sprite_tag(a);
                    break;
                }
            } else {
                // A command executed: a packet's words as the DMA gives them, or changed since tagging.
                const uint32_t node = chance(60) ? tagged_nodes[pick(6)] : nodes[pick(uint32_t(nodes.size()))];
                // The tables are asked with the address of the first command word, one word after
                // the header.
                uint32_t source = node + 4;
                if (chance(3)) source = 0xFFFFFFFFu;
                else if (chance(3)) source += 2;
                else if (chance(3)) source += g_psx_ram_size;  // a mirror of the same key, outside RAM
                uint32_t w[16], n = 0;
                const uint32_t first = node + 4 < end ? psx_read_word(node + 4) : 0;
                // A word that is no drawing command is passed as a command of one word, so that
                // such commands are looked up as well.
                n = first >= 0x20000000u && first < 0x80000000u ? gp0_command_word_count(first >> 24) : 1;
                n = std::min<uint32_t>(n, 16);
                for (uint32_t i = 0; i < 16; ++i) w[i] = node + 4 + 4 * i < end ? psx_read_word(node + 4 + 4 * i) : 0;
                // One flipped bit in a word the guard covers must turn a hit into a mismatch.
                if (chance(8)) w[pick(std::max<uint32_t>(n, 1))] ^= 1u << pick(32);
                if (chance(5)) n = pick(n + 1);
                // 0 and 13 lie just outside the 1 to 12 words a tagged packet can have.
                if (chance(6)) n = pick(2) ? 0 : 13;
                gpu_ws_set_current_command(source, w, n);
                m.set_command(source, w, n);
                m.present43 = gpu_ws_present_native_43() != 0;

                // 9 is no sign and no flag, so a value that was not written shows up in the
                // comparison.
                int side = 9, proj = 9;
                int want = m.explicit_anchor(&side, &proj);
                int32_t gs = 9, gp = 9;
                if (ws_explicit_hud_anchor_ex(&gs, &gp) != want || (want && (gs != side || gp != proj)))
                    return std::fprintf(stderr, "%s: explicit anchor want %d side %d %d\n", what, want, side, proj), false;
                // From here each lookup runs on both sides in the same order. Several of them
                // count hits, so an extra or a left-out call would show in the statistics below.
                if (psx_ws_prim_is_tagged() != m.is_tagged())
                    return std::fprintf(stderr, "%s: tagged want %d\n", what, m.is_tagged()), false;
                // On a miss x must be left alone, so both start at the same odd value and are
                // compared whatever the answer.
                int32_t x = 12345, mx = 12345;
                want = m.tagged_anchor(&mx);
                if (ws_tagged_anchor(&x) != want || x != mx)
                    return std::fprintf(stderr, "%s: tagged anchor want %d %d got %d\n", what, want, mx, x), false;
                const Role* role = m.role_tag();
                if (ws_tagged_world_primitive() != (role ? role->world : 0) || ws_role_hud_side() != (role ? role->side : 0))
                    return std::fprintf(stderr, "%s: role\n", what), false;
                int32_t v = 0;
                want = m.rect_lookup(m.feedback, false, &v);
                if (ws_feedback_rect_tagged() != want) return std::fprintf(stderr, "%s: feedback\n", what), false;
                v = 0;
                // v stays 0 on a miss, which is also what the GPU gives for no repeat tag.
                m.rect_lookup(m.repeat, true, &v);
                if (ws_repeat_rect_period() != v) return std::fprintf(stderr, "%s: repeat %d\n", what, v), false;
                want = m.rect_lookup(m.reveal, true, &v);
                if (ws_reveal_clear_tagged() != want) return std::fprintf(stderr, "%s: reveal\n", what), false;
                {
                    // Letterbox bands and side bars about the view's edges, and quads that are neither.
                    const int32_t W = 320, H = 240, mg = draw_area_wide_x_margin();
                    int32_t xs[4], ys[4];
                    edge_quad(rng, W, H, mg, xs, ys);
                    int32_t fills[2][4] = {}, want[2][4] = {}, n = 0;
                    const Anchor* e = nullptr;
                    const bool mask = m.native_wide() && m.has_source() && m.lookup(m.mask, Model::key(source), &e) == 1;
                    // -1 is for a quad without a mask tag, 0 for a tagged one with nothing to
                    // fill. The caller can tell the two apart, so the test must as well.
                    if (!mask) n = -1;
                    else n = mask_fills(xs, ys, mg, W, H, want);
                    const int32_t got = ws_screen_mask_fills(xs, ys, fills);
                    bool same = got == n;
                    for (int32_t k = 0; k < std::max(n, 0) && same; ++k) same = std::equal(fills[k], fills[k] + 4, want[k]);
                    if (!same)
                        return std::fprintf(stderr, "%s: mask fills want %d got %d (%d %d %d %d / %d %d %d %d)\n", what, n, got,
                                            xs[0], xs[1], xs[2], xs[3], ys[0], ys[1], ys[2], ys[3]),
                               false;
                }
                {
                    int32_t xs[4], ys[4], x0[4], y0[4];
                    for (int k = 0; k < 4; ++k) x0[k] = xs[k] = int32_t(pick(400)) - 40, y0[k] = ys[k] = int32_t(pick(300)) - 30;
                    const Anchor* e = nullptr;
                    const bool radial = psx_ws_x_margin() > 0 && m.has_source() &&
                                        m.lookup(m.radial, Model::key(source), &e) == 1;
                    if (ws_nw_radial_mask_transform(xs, ys) != radial)
                        return std::fprintf(stderr, "%s: radial want %d\n", what, radial), false;
                    for (int k = 0; k < 4; ++k) {
                        // Without a tag the scale is 1 and the corners must come back unchanged.
                        // With 2 they move about (160, 120), so x = 0 becomes -160.
                        const double s = radial ? e->scale : 1.0;
                        if (xs[k] != int32_t(std::llround((x0[k] - 160.0) * s + 160.0)) ||
                            ys[k] != int32_t(std::llround((y0[k] - 120.0) * s + 120.0)))
                            return std::fprintf(stderr, "%s: radial scale %g gave %d %d\n", what, s, xs[k], ys[k]), false;
                    }
                }
                {
                    const void* t = ws::screen_tag_for_anamorphic();
                    // Only guarded tags under the header's key count here. An unguarded sprite
                    // tag, which the plain lookup accepts, gives null.
                    const Screen* e = m.mode == 1 && m.squash && !m.present43 ? m.screen_match(true) : nullptr;
                    if ((t != nullptr) != (e != nullptr)) return std::fprintf(stderr, "%s: anamorphic tag\n", what), false;
                    if (t) {
                        int32_t anchor = 0, s[4] = {}, period = 0, width = 0;
                        ws::screen_tag_fields(t, &anchor, s, &period, &width);
                        if (anchor != e->anchor || period != e->period || width != e->width ||
                            !std::equal(s, s + 4, e->s))
                            return std::fprintf(stderr, "%s: anamorphic tag fields\n", what), false;
                    }
                }
                {
                    const uint32_t op = pick(256);
                    int32_t lo = 0, hi = 0, elo = 0, ehi = 0;
                    // The lowest and highest x of the command's corners, for any opcode, even one
                    // that does not fit the words set above.
                    prim_sx_extent(op, &lo, &hi);
                    if ((op >> 5) == 1) {
                        // Each corner takes one word, plus one for texture and one for shading. So
                        // 0x3C has a stride of 3 with its corners at words 1, 4, 7 and 10, and
                        // 0x38 has them at 1, 3, 5 and 7.
                        const uint32_t k = (op & 8) ? 4 : 3, stride = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
                        elo = INT32_MAX, ehi = INT32_MIN;
                        for (uint32_t i = 0; i < k; ++i) {
                            elo = std::min(elo, sx11(m.words[(1 + stride * i) & 15]));
                            ehi = std::max(ehi, sx11(m.words[(1 + stride * i) & 15]));
                        }
                    } else {
                        // Anything but a polygon is taken at the x of word 1 alone, without its
                        // width.
                        elo = ehi = sx11(m.words[1]);
                    }
                    if (lo != elo || hi != ehi) return std::fprintf(stderr, "%s: extent of %x\n", what, op), false;
                }
                const int gmode = g_ws_bd_gate.mode;
                // Asked last, since it changes the most: the phase, the source range, the gate
                // counts and the background statistics.
                want = m.in_backdrop(gmode, g_ws_bd_gate.lo, g_ws_bd_gate.hi, g_ws_bd_gate.clut);
                if (psx_ws_prim_in_backdrop() != want)
                    return std::fprintf(stderr, "%s: backdrop want %d (gate %d)\n", what, want, gmode), false;
            }
            // After every step: statistics, the backdrop bookkeeping and its switches.
            m.present43 = gpu_ws_present_native_43() != 0;
            WsTagStats hud{}, bg{};
            gpu_ws_get_tag_stats(&hud, &bg);
            if (!same_stats(hud, hud0, m.hs) || !same_stats(bg, bg0, m.bs))
                return std::fprintf(stderr, "%s: stats (hud %llu %llu %llu %llu %llu, bg %llu %llu %llu %llu %llu)\n", what,
                                    (unsigned long long)m.hs.calls, (unsigned long long)m.hs.rejected,
                                    (unsigned long long)m.hs.hit, (unsigned long long)m.hs.stale,
                                    (unsigned long long)m.hs.mismatch, (unsigned long long)m.bs.calls,
                                    (unsigned long long)m.bs.rejected, (unsigned long long)m.bs.hit,
                                    (unsigned long long)m.bs.stale, (unsigned long long)m.bs.mismatch),
                       std::fprintf(stderr, "got hud %llu %llu %llu %llu %llu %u %u (%u %u), bg %llu %llu %llu %llu %llu %u %u (%u %u)\n",
                                    (unsigned long long)(hud.tag_calls - hud0.tag_calls), (unsigned long long)(hud.tag_rejected - hud0.tag_rejected),
                                    (unsigned long long)(hud.hit - hud0.hit), (unsigned long long)(hud.stale - hud0.stale),
                                    (unsigned long long)(hud.guard_mismatch - hud0.guard_mismatch), hud.last_tag_frame, hud.last_hit_frame, m.hs.last_tag, m.hs.last_hit,
                                    (unsigned long long)(bg.tag_calls - bg0.tag_calls), (unsigned long long)(bg.tag_rejected - bg0.tag_rejected),
                                    (unsigned long long)(bg.hit - bg0.hit), (unsigned long long)(bg.stale - bg0.stale),
                                    (unsigned long long)(bg.guard_mismatch - bg0.guard_mismatch), bg.last_tag_frame, bg.last_hit_frame, m.bs.last_tag, m.bs.last_hit),
                       false;
            // 7 shows whether the GPU really writes a 0 where nothing was counted.
            uint32_t gm = 7, gt = 7, lo = 7, hi = 7;
            gpu_ws_backdrop_gate_counts(&gm, &gt);
            // The answer is for the last finished frame. If the gate was asked in this frame, that
            // is the pair put aside; if last asked one frame ago, the running pair is finished;
            // longer ago gives 0.
            const bool current = m.gate_frame == m.now, previous = m.gate_frame + 1 == m.now;
            if (gm != (current ? m.last_matched : previous ? m.matched : 0) ||
                gt != (current ? m.last_tagged : previous ? m.tagged : 0))
                return std::fprintf(stderr, "%s: gate counts %u %u\n", what, gm, gt), false;
            gpu_ws_backdrop_source_range(&lo, &hi);
            const bool here = m.src_frame == m.now;
            // The source range is for the current frame only, and both ends are 0 until a command
            // with a source gets that far.
            if (lo != (here ? m.src_lo : 0) || hi != (here ? m.src_hi : 0))
                return std::fprintf(stderr, "%s: source range %x %x\n", what, lo, hi), false;
            const bool live = m.mode == 2 && m.bg_used && !m.present43 && m.recent(m.bg_frame);
            if (gpu_ws_background_stretch_active() != live) return std::fprintf(stderr, "%s: stretch\n", what), false;
            // Goes by bg_used without its age, so a background tag taken once keeps the full
            // composite on until a reset, as long as the view is wide.
            const bool full = m.mode == 2 && m.wider && (m.phase_backdrop || m.bg_used || m.flat_backdrop);
            if (gpu_ws_background_requires_full_composite() != full || gpu_ws_nw_flat_backdrop_enabled() != m.flat_backdrop)
                return std::fprintf(stderr, "%s: full composite\n", what), false;
        }
        return true;
    };
    EXPECT_EXIT(std::exit(run() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// A tagged screen mask continued into the margins, and a tagged radial mask
// scaled about the view's centre, over many quads about the view's edges.
TEST_F(Widescreen, MaskQuadsAreContinuedAndScaledByTheirRules) {
    std::mt19937 rng(123);
    const uint32_t node = kRam + 0x2000, radial = kRam + 0x2100;
    const std::vector<uint32_t> quad{0x28000000, 0, 320, 240u << 16, (240u << 16) | 320u};
    store(node, {0x05FFFFFF, quad[0], quad[1], quad[2], quad[3], quad[4]});
    store(radial, {0x05FFFFFF, quad[0], quad[1], quad[2], quad[3], quad[4]});
    // The order matters. At 4:3 and 5:4 the taggers refuse, and the tags from 21:9 answer, one and
    // two frames old. So the mask lookup gives 0 fills there and not the -1 of an untagged quad.
    for (const auto& [num, den] : {std::pair{16, 9}, {21, 9}, {4, 3}, {5, 4}, {1284, 960}}) {  // the last: a margin of 1
        gpu_ws_configure(num, den, 0, 0, 2);
        ++s_frame_count;
        gpu_ws_tag_screen_mask_quad(node);
        // Stays within the 1 to 64 that the tagger takes: 16 gives 3.29, 21 gives 4, and 1284 % 64
        // = 4 gives 1.57.
        const float scale = 1.f + float(num % 64) / 7.f;
        gpu_ws_tag_radial_screen_mask_quad(radial, scale);
        const int32_t m = draw_area_wide_x_margin(), W = 320, H = 240;
        for (int i = 0; i < 5000; ++i) {
            int32_t xs[4], ys[4], fills[2][4] = {}, want[2][4] = {};
            // With a margin of 0 or 1 the quads would all crowd the view's own edges, so they are
            // spread as for a margin of at least 8.
            edge_quad(rng, W, H, std::max(m, 8), xs, ys);
            gpu_ws_set_current_command(node + 4, quad.data(), 5);
            const int32_t n = mask_fills(xs, ys, m, W, H, want);
            ASSERT_EQ(ws_screen_mask_fills(xs, ys, fills), n) << num << ":" << den << " " << i;
            for (int32_t k = 0; k < n; ++k)
                for (int j = 0; j < 4; ++j) ASSERT_EQ(fills[k][j], want[k][j]) << i << " " << k << " " << j;
            gpu_ws_set_current_command(radial + 4, quad.data(), 5);
            const int32_t x0[4] = {xs[0], xs[1], xs[2], xs[3]}, y0[4] = {ys[0], ys[1], ys[2], ys[3]};
            const bool radial_on = psx_ws_x_margin() > 0;  // the picture's margin, which a margin of 1 rounds to 0
            ASSERT_EQ(ws_nw_radial_mask_transform(xs, ys), radial_on ? 1 : 0);
            for (int k = 0; k < 4; ++k) {
                const double s = radial_on ? scale : 1.0;
                ASSERT_EQ(xs[k], int32_t(std::llround((x0[k] - 160.0) * s + 160.0))) << i;
                ASSERT_EQ(ys[k], int32_t(std::llround((y0[k] - 120.0) * s + 120.0))) << i;
            }
        }
    }
    // A vertical display range wholly below the picture has no height: the
    // masks take the 240 lines of a full screen. A range of one line is one.
    gpu_ws_configure(16, 9, 0, 0, 2);
    ++s_frame_count;
    gpu_ws_tag_screen_mask_quad(node);
    gpu_ws_tag_radial_screen_mask_quad(radial, 2.f);
    gpu_ws_note_frame_buffer(0);  // the drawing area's frame buffer, so that it has a margin
    for (const auto& [y1, y2, h, H] : {std::array{260, 270, 0, 240}, {16, 17, 1, 1}}) {
        // The display range register holds the first line in bits 0 to 9 and the end line in bits
        // 10 to 19.
        gp1(0x07000000 | (uint32_t(y2) << 10) | uint32_t(y1));
        GpuDisplayInfo d{};
        gpu_get_display_info(&d);
        ASSERT_EQ(d.height, h);
        const int32_t m = draw_area_wide_x_margin();
        ASSERT_GT(m, 0);
        // A left bar whose outer edge is already 4 pixels into the margin. That leaves a single
        // fill from -m, m - 4 wide.
        int32_t xs[4] = {-4, 100, -4, 100}, ys[4] = {0, 0, H, H}, fills[2][4] = {};
        gpu_ws_set_current_command(node + 4, quad.data(), 5);
        ASSERT_EQ(ws_screen_mask_fills(xs, ys, fills), 1) << h;
        EXPECT_EQ(fills[0][0], -m) << h;
        EXPECT_EQ(fills[0][2], m - 4) << h;
        EXPECT_EQ(fills[0][3], H) << h;
        gpu_ws_set_current_command(radial + 4, quad.data(), 5);
        ASSERT_EQ(ws_nw_radial_mask_transform(xs, ys), 1) << h;
        // For 240 lines the top goes to -120 and the bottom to 360. For one line the centre is
        // 0.5: the values are -0.5 and 1.5, which llround takes away from zero to -1 and 2.
        EXPECT_EQ(ys[0], int32_t(std::llround((0 - H / 2.0) * 2 + H / 2.0))) << h;  // about the screen's middle line
        EXPECT_EQ(ys[2], int32_t(std::llround((H - H / 2.0) * 2 + H / 2.0))) << h;
    }
    display(320);
    // Side bars with one inner corner on the outer edge are no bars.
    const int32_t m = draw_area_wide_x_margin(), W = 320;
    const int32_t ys[4] = {0, 0, 240, 240};
    // The first and the fourth are proper bars, right and left. In the others one inner corner has
    // the same x as the outer edge, which fails the strict comparison.
    for (const auto& xs : {std::array{W - 20, W + 2, W - 20, W + 2}, {W - 20, W + 2, W + 2, W + 2},
                           {W + 2, W + 2, W - 20, W + 2}, {-2, 20, -2, 20}, {-2, -2, -2, 20}, {-2, 20, -2, -2}}) {
        int32_t fills[2][4] = {}, want[2][4] = {};
        gpu_ws_set_current_command(node + 4, quad.data(), 5);
        const int32_t n = mask_fills(xs.data(), ys, m, W, 240, want);
        ASSERT_EQ(ws_screen_mask_fills(xs.data(), ys, fills), n) << xs[0] << " " << xs[1] << " " << xs[2] << " " << xs[3];
        for (int32_t k = 0; k < n; ++k)
            for (int j = 0; j < 4; ++j) EXPECT_EQ(fills[k][j], want[k][j]) << xs[0] << " " << xs[2];
    }
    ws::view.fb_n = 0;
}

// The sprite tags the native-wide draw asks about, each asked with the tagged
// packet's source, an unaligned one, a mirror past RAM, none, and in a mode
// that is not native wide.
TEST_F(Widescreen, SpriteTagLookupsTakeOnlyAlignedSourcesInNativeWide) {
    const uint32_t node = kRam + 0x2200;
    const std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
    gpu_ws_configure(16, 9, 0, 0, 2);
    ++s_frame_count;
    gpu_ws_tag_repeat_rect(node, 3);
    gpu_ws_tag_black_reveal_rect(node);
    gpu_ws_tag_feedback_rect(node);
    const struct {
        uint32_t source;
        int mode, repeat, reveal, feedback;
    } rows[] = {
        {node + 4, 2, 3, 1, 1},
        {node + 6, 2, 0, 0, 0},
        {node + 4 + g_psx_ram_size, 2, 0, 0, 1},  // the same key, outside RAM
        {0xFFFFFFFFu, 2, 0, 0, 0},
        {node + 4, 1, 0, 0, 0},
    };
    for (const auto& r : rows) {
        // The mode is changed after tagging and the entries stay, so a row in mode 1 shows that
        // the lookup itself refuses.
        gpu_ws_configure(16, 9, 0, 0, r.mode);
        gpu_ws_set_current_command(r.source, sprite.data(), 4);
        EXPECT_EQ(ws_repeat_rect_period(), r.repeat) << std::hex << r.source << " " << r.mode;
        EXPECT_EQ(ws_reveal_clear_tagged(), r.reveal) << std::hex << r.source << " " << r.mode;
        EXPECT_EQ(ws_feedback_rect_tagged(), r.feedback) << std::hex << r.source << " " << r.mode;
    }
    // The packet at address 0 has key 0, as has the address just past RAM,
    // which is refused.
    gpu_ws_configure(16, 9, 0, 0, 2);
    store(0x80000000u, {sprite[0], sprite[1], sprite[2], sprite[3]});
    // The header would be the word before 0x80000000. Its packet starts at physical address 0 and
    // so has key 0, which these tables accept thanks to their used flag.
    gpu_ws_tag_repeat_rect(0x7FFFFFFCu, 5);
    gpu_ws_tag_black_reveal_rect(0x7FFFFFFCu);
    for (const uint32_t source : {0x80000000u, 0x80000000u + g_psx_ram_size}) {
        const bool in = source == 0x80000000u;
        gpu_ws_set_current_command(source, sprite.data(), 4);
        EXPECT_EQ(ws_repeat_rect_period(), in ? 5 : 0) << std::hex << source;
        EXPECT_EQ(ws_reveal_clear_tagged(), in ? 1 : 0) << std::hex << source;
    }
}

// The backdrop classifier looks a command up among the background tags only
// when it has one to twelve words (a longer or empty one is no tagged packet).
TEST_F(Widescreen, BackgroundTagsAreLookedUpForCommandsOfOneToTwelveWords) {
    const uint32_t node = kRam + 0x2300;
    std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
    gpu_ws_configure(16, 9, 0, 0, 2);
    ++s_frame_count;
    gpu_ws_tag_background_prim(node);
    // Makes room for 16 words after the four of the packet, so that the longer commands below have
    // words to hand over.
    sprite.resize(16);
    for (const uint32_t n : {0u, 4u, 13u, 16u}) {
        WsTagStats before{}, after{};
        gpu_ws_get_tag_stats(nullptr, &before);
        gpu_ws_set_current_command(node + 4, sprite.data(), n);
        EXPECT_EQ(psx_ws_prim_in_backdrop(), n == 4 ? 1 : 0) << n;
        gpu_ws_get_tag_stats(nullptr, &after);
        EXPECT_EQ(after.hit - before.hit, n == 4 ? 1u : 0u) << n;
        // 13 and 16 words would differ from the guard. That no mismatch is counted shows the table
        // was not searched for them.
        EXPECT_EQ(after.guard_mismatch, before.guard_mismatch) << n;
    }
}

// In anamorphic mode a guarded screen tag matches by the header key only: a
// tag whose header is the command's first word (its words the same, one word
// on) is no match unless it is unguarded.
TEST_F(Widescreen, GuardedScreenTagsMatchOnlyByTheHeaderKey) {
    gpu_ws_configure(16, 9, kRam + 0x3000, 0, 1);
    const uint32_t a = kRam + 0x2400, b = a + 4, x = 0x64808080;
    // All words after the first are equal, so the command at a + 4 and the one at b + 4 have the
    // same guard. Only the key they are found under can tell them apart.
    store(a, {0x04FFFFFF, x, x, x, x, x});
    const std::vector<uint32_t> words(4, x);
    ++s_frame_count;
    gpu_ws_tag_screen_prim(b, 100);
    gpu_ws_set_current_command(a + 4, words.data(), 4);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    gpu_ws_set_current_command(b + 4, words.data(), 4);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);  // by its own header key
    psx_ws_sprite_tag(b, psx_read_word);      // unguarded now
    gpu_ws_set_current_command(a + 4, words.data(), 4);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
}

// Key 0 is a free slot: a packet whose key is 0 is never tagged, and tagging
// it takes no slot of the tags that share its probe window.
TEST_F(Widescreen, PacketsOfKeyZeroAreNeverTagged) {
    gpu_ws_configure(16, 9, kRam + 0x3000, 0, 1);
    const std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    auto node = [](uint32_t i) { return kRam + i * 0x4000; };  // home slot 0, as key 0's
    ++s_frame_count;
    // Eight screen tags fill the window of eight, and four roles theirs. All are of this frame, so
    // any further insert would take the home slot and push a tag out.
    for (uint32_t i = 0; i < 8; ++i) {
        store(node(i), {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
        gpu_ws_tag_screen_prim(node(i), 10);
        if (i < 4) gpu_ws_tag_world_primitive(node(i), 1);  // the role window holds four
    }
    store(0x80000000u, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
    ASSERT_EQ(psx_gpu_packet_key(0x80000000u), 0u);
    // If one of these four calls took a slot, the home slot would go and node(0) would fail in the
    // loop below.
    gpu_ws_tag_screen_prim(0x80000000u, 10);
    psx_ws_sprite_tag(0x80000000u, psx_read_word);
    gpu_ws_tag_hud_primitive(0x80000000u, 1);
    gpu_ws_tag_world_primitive(0x80000000u, 1);
    for (uint32_t i = 0; i < 8; ++i) {
        gpu_ws_set_current_command(node(i) + 4, sprite.data(), 4);
        EXPECT_EQ(psx_ws_prim_is_tagged(), 1) << i;
        EXPECT_EQ(ws_tagged_world_primitive(), i < 4 ? 1 : 0) << i;
    }
    gpu_ws_set_current_command(0x80000004u, sprite.data(), 4);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    EXPECT_EQ(ws_tagged_world_primitive(), 0);
    EXPECT_EQ(ws_role_hud_side(), 0);
}

// A command without a source has no role, whatever is tagged at the key its
// missing header would have.
TEST_F(Widescreen, CommandsWithoutASourceHaveNoRole) {
    const uint32_t header = 0xFFFFFFFFu - 4;
    gpu_ws_tag_world_primitive(header, 1);
    gpu_ws_tag_hud_primitive(header, 1);
    // The sum wraps round to one below the RAM size, an ordinary address. Its header, four lower,
    // has the key tagged above, which proves that the tag exists before the next command is
    // refused it.
    gpu_ws_set_current_command(header + 4 + g_psx_ram_size, std::vector<uint32_t>{0x64808080, 0, 0, 0}.data(), 4);
    ASSERT_EQ(ws_tagged_world_primitive(), 1);  // the same key with a source
    gpu_ws_set_current_command(0xFFFFFFFFu, std::vector<uint32_t>{0x64808080, 0, 0, 0}.data(), 4);
    EXPECT_EQ(ws_tagged_world_primitive(), 0);
    EXPECT_EQ(ws_role_hud_side(), 0);
}

// A render pass puts the tags, the prepass and the detection stamps back as
// they were before it.
TEST_F(Widescreen, APassPutsTheTagsAndThePrepassBack) {
    gpu_ws_configure(16, 9, kRam + 0x3000, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    const uint32_t node = kRam + 0x2600, ot = kRam + 0x2700;
    const std::vector<uint32_t> rect{0x60FFFFFF, (10u << 16) | 8u, (12u << 16) | 30u};
    store(node, {0x03FFFFFF, rect[0], rect[1], rect[2]});
    // An ordering table entry: no words of its own and a link to node, so that the prepass walks
    // to the packet.
    store(ot, {(node & 0xFFFFFF)});
    ++s_frame_count;
    GpuWsDebugInfo before{}, after{};
    gpu_ws_get_debug(&before);
    ws::pass_keep_all(true);
    gpu_ws_tag_hud_prim(node, 1);
    psx_ws_sprite_tag(node, psx_read_word);
    gpu_ws_tag_world_primitive(node, 1);
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(ot);
    ws_bg_phase_note(0x30);
    GpuWsDebugInfo during{};
    gpu_ws_get_debug(&during);
    ASSERT_EQ(during.last_3d_frame, uint32_t(s_frame_count));  // a shaded polygon stamps the last 3D frame
    gpu_ws_set_current_command(node + 4, rect.data(), 3);
    // These checks come first because the ones after the pass would hold just as well if nothing
    // had been tagged.
    ASSERT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 1);
    ASSERT_EQ(psx_ws_prim_is_tagged(), 1);
    ASSERT_EQ(ws_tagged_world_primitive(), 1);
    ASSERT_EQ(ws::prepass_view().count, 1);
    ws::pass_keep_all(false);
    // The same command again, so any difference in the answers comes from the tables alone.
    gpu_ws_set_current_command(node + 4, rect.data(), 3);
    EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 0);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    EXPECT_EQ(ws_tagged_world_primitive(), 0);
    EXPECT_EQ(ws::prepass_view().count, 0);
    gpu_ws_get_debug(&after);
    EXPECT_EQ(after.last_tag_frame, before.last_tag_frame);
    EXPECT_EQ(after.last_3d_frame, before.last_3d_frame);
    gpu_ws_end_linked_list();
    gpu_ws_set_auto_ui_squash(0);
}

// Packets in the mods' GPU DMA arena are tagged and found as RAM packets are.
TEST_F(Widescreen, PacketsInTheGpuDmaArenaAreTagged) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    const uint32_t node = psx_mod_gpu_dma_memory_alloc(32, 4);
    ASSERT_NE(node, 0u);
    const std::vector<uint32_t> rect{0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u};
    store(node, {0x03FFFFFF, rect[0], rect[1], rect[2]});
    uint32_t w[12], n = 0;
    ASSERT_EQ(ws_hud_command_words(node + 4, w, &n), 1);
    EXPECT_EQ(n, 3u);
    ++s_frame_count;
    gpu_ws_tag_hud_prim(node, -1);
    gpu_ws_set_current_command(node + 4, rect.data(), 3);
    // projected starts at 1 so that the 0 expected below must have been written.
    int32_t side = 0, projected = 1;
    EXPECT_EQ(ws_explicit_hud_anchor_ex(&side, &projected), 1);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(projected, 0);
}

// The last word address is no packet node: tagging it would wrap around to
// the packet at address 0, which must stay untagged.
TEST_F(Widescreen, TheLastWordAddressIsNeverTagged) {
    const uint32_t last = 0xFFFFFFFCu;
    const std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    const std::vector<uint32_t> quad{0x28000000, 0, 320, 240u << 16, (240u << 16) | 320u};
    // Two packets, because no single one suits every tagger: the sprite fits the background,
    // reveal, repeat and feedback tags, the quad the two masks.
    for (const auto* words : {&sprite, &quad}) {
        for (size_t i = 0; i < words->size(); ++i) psx_write_word(0x80000000u + 4 * uint32_t(i), (*words)[i]);
        gpu_ws_configure(16, 9, 0, 0, 2);
        ++s_frame_count;
        gpu_ws_tag_hud_prim(last, 1);
        gpu_ws_tag_background_prim(last);
        gpu_ws_tag_black_reveal_rect(last);
        gpu_ws_tag_screen_mask_quad(last);
        gpu_ws_tag_radial_screen_mask_quad(last, 2.f);
        gpu_ws_tag_repeat_rect(last, 3);
        gpu_ws_tag_feedback_rect(last);
        const uint32_t n = uint32_t(words->size());
        // 0xFFFFFFFC + 4 wraps to 0, whose key this address shares, so a tag made by mistake would
        // be found here.
        gpu_ws_set_current_command(0x80000000u, words->data(), n);
        EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 0) << n;
        EXPECT_EQ(gpu_ws_background_stretch_active(), 0) << n;
        EXPECT_EQ(ws_reveal_clear_tagged(), 0) << n;
        EXPECT_EQ(ws_repeat_rect_period(), 0) << n;
        EXPECT_EQ(ws_feedback_rect_tagged(), 0) << n;
        int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240}, fills[2][4];
        EXPECT_EQ(ws_screen_mask_fills(xs, ys, fills), -1) << n;
        EXPECT_EQ(ws_nw_radial_mask_transform(xs, ys), 0) << n;
        // Guarded screen tags are found in mode 1 alone, so that tagger needs a second round.
        gpu_ws_configure(16, 9, 0, 0, 1);
        gpu_ws_tag_screen_prim(last, 50);
        gpu_ws_tag_hud_prim(last, 1);
        gpu_ws_set_current_command(0x80000000u, words->data(), n);
        EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << n;
        EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 0) << n;
    }
}

// Screen masks are flat quads 28h and 2Ah; radial masks also shaded quads 38h
// and 3Ah. Their siblings with the raw-texture bit (29h, 2Bh, 39h, 3Bh) are not.
TEST_F(Widescreen, MaskTagsTakeOnlyTheirQuadOpcodes) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    for (const uint32_t op : {0x28u, 0x29u, 0x2Au, 0x2Bu, 0x38u, 0x39u, 0x3Au, 0x3Bu}) {
        // The masked opcode bits differ for all eight, which gives each packet its own 0x40 bytes.
        // No tag of one opcode can answer for another.
        const uint32_t node = kRam + 0x2800 + 0x40 * (op & 0x13);
        std::vector<uint32_t> quad{op << 24, 0, 320, 240u << 16, (240u << 16) | 320u};
        // A shaded quad has a colour word before each further corner, which makes eight words;
        // with five the reader's length would not fit.
        if (op & 0x10) quad = {op << 24, 0, 0, 320, 0, 240u << 16, 0, (240u << 16) | 320u};
        psx_write_word(node, 0x08FFFFFF);
        for (size_t i = 0; i < quad.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), quad[i]);
        ++s_frame_count;
        gpu_ws_tag_screen_mask_quad(node);
        gpu_ws_tag_radial_screen_mask_quad(node, 2.f);
        gpu_ws_set_current_command(node + 4, quad.data(), uint32_t(quad.size()));
        int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240}, fills[2][4];
        // Just the answer -1 means untagged. The quad covers the full view, so a tagged one gives
        // 0 fills.
        EXPECT_EQ(ws_screen_mask_fills(xs, ys, fills) != -1, op == 0x28 || op == 0x2A) << std::hex << op;
        EXPECT_EQ(ws_nw_radial_mask_transform(xs, ys), int32_t(op == 0x28 || op == 0x2A || op == 0x38 || op == 0x3A))
            << std::hex << op;
    }
}

// Repeat tags at each bound of their sprite's size, texture column and count.
TEST_F(Widescreen, RepeatTagsKeepToTheirBounds) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    const struct {
        uint32_t op;
        int32_t w, h, u, repeat;
        bool tagged;
    } rows[] = {
        {0x64, 256, 16, 0, 3, true},    {0x64, 257, 16, 0, 3, false},  {0x65, 1, 1, 255, 3, true},
        {0x64, 0, 16, 0, 3, false},     {0x64, 16, 511, 0, 3, true},   {0x64, 16, 512, 0, 3, false},
        {0x64, 16, 0, 0, 3, false},     {0x64, 56, 16, 200, 3, true},  {0x64, 57, 16, 200, 3, false},
        {0x64, 16, 16, 0, 1, true},     {0x64, 16, 16, 0, 4096, true}, {0x64, 16, 16, 0, 0, false},
        {0x64, 16, 16, 0, 4097, false}, {0x66, 16, 16, 0, 3, false},
    };
    uint32_t node = kRam + 0x2C00;
    for (const auto& r : rows) {
        // A fresh packet for each row, far enough apart for separate windows. A refused row then
        // cannot be answered by the tag of an earlier one.
        node += 0x20;
        const std::vector<uint32_t> sprite{r.op << 24 | 0x808080, (10u << 16) | 10u, uint32_t(r.u),
                                           uint32_t(r.h) << 16 | uint32_t(r.w)};
        store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
        ++s_frame_count;
        gpu_ws_tag_repeat_rect(node, r.repeat);
        gpu_ws_set_current_command(node + 4, sprite.data(), 4);
        EXPECT_EQ(ws_repeat_rect_period(), r.tagged ? r.repeat : 0) << r.w << "x" << r.h << " u " << r.u << " " << r.repeat;
    }
}

// A role tag that takes over another packet's slot in the same frame keeps
// none of that packet's roles.
TEST_F(Widescreen, RolesAreKeptOnlyForTheSamePacket) {
    auto node = [](uint32_t i) { return kRam + i * 0x4000; };  // one home slot
    const std::vector<uint32_t> sprite{0x64808080, 0, 0, (16u << 16) | 16u};
    ++s_frame_count;
    for (uint32_t i = 0; i < 4; ++i) gpu_ws_tag_world_primitive(node(i), 1);
    // The slot it takes holds a world role of this very frame, so only comparing the key keeps
    // that role from being carried over.
    gpu_ws_tag_hud_primitive(node(4), 1);  // the window is full and nothing is old: the home slot goes
    gpu_ws_set_current_command(node(4) + 4, sprite.data(), 4);
    EXPECT_EQ(ws_role_hud_side(), 1);
    EXPECT_EQ(ws_tagged_world_primitive(), 0);
    // These leave a HUD side of -1 in the home slot, so that the world tag below can be tested the
    // other way round.
    for (uint32_t i = 5; i < 9; ++i) gpu_ws_tag_hud_primitive(node(i), -1);
    gpu_ws_tag_world_primitive(node(9), 1);
    gpu_ws_set_current_command(node(9) + 4, sprite.data(), 4);
    EXPECT_EQ(ws_tagged_world_primitive(), 1);
    EXPECT_EQ(ws_role_hud_side(), 0);
    gpu_ws_tag_hud_primitive(node(9), 1);  // the same packet in the same frame: both roles
    EXPECT_EQ(ws_tagged_world_primitive(), 1);
    EXPECT_EQ(ws_role_hud_side(), 1);
}

// A HUD anchor is looked up only for a source inside RAM: the address just
// past its end is refused, though its key is that of the packet at 0.
TEST_F(Widescreen, HudAnchorsAreLookedUpOnlyInsideRam) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    const std::vector<uint32_t> rect{0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u};
    // Written without a header, which would lie outside RAM. The tagger needs only the command
    // words.
    store(0x80000000u, {rect[0], rect[1], rect[2]});
    ++s_frame_count;
    gpu_ws_tag_hud_prim(0x7FFFFFFCu, 1);  // its packet at address 0
    gpu_ws_set_current_command(0x80000000u, rect.data(), 3);
    EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 1);
    gpu_ws_set_current_command(0x80000000u + g_psx_ram_size, rect.data(), 3);
    EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 0);
}

// The packet reader, the guard and the quad test at their limits.
TEST_F(Widescreen, PacketWordsGuardsAndAxisAlignedQuads) {
    // A fixed value, so that the start value and the prime are pinned down without the guard_hash
    // written above.
    EXPECT_EQ(ws_prepass_packet_guard(nullptr, 0).hash, 0x44bd2bd473ccf799ull);
    EXPECT_EQ(ws_prepass_packet_guard(nullptr, 0).count, 0u);
    const uint32_t w3[] = {0x60FF0000, 0x00140010, 0x00080028};
    EXPECT_EQ(ws_prepass_packet_guard(w3, 3).hash, guard_hash(w3, 3));
    EXPECT_EQ(ws_prepass_packet_guard(w3, 2).hash, guard_hash(w3, 2));

    const uint32_t end = 0x80000000u + g_psx_ram_size;
    uint32_t w[12] = {}, n = 99;
    store(end - 16, {0x64808080, 1, 2, 3});  // a sprite in the last four words of RAM
    EXPECT_EQ(ws_hud_command_words(end - 16, w, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(w[3], 3u);
    EXPECT_EQ(ws_hud_command_words(end - 16, nullptr, &n), 0);
    EXPECT_EQ(ws_hud_command_words(end - 16, w, nullptr), 0);
    EXPECT_EQ(ws_hud_command_words(end - 14, w, &n), 0);
    // The first word is still in RAM but the fourth is not. The whole length is checked before the
    // words are taken.
    store(end - 12, {0x64808080, 1, 2});  // the same sprite one word short of RAM
    EXPECT_EQ(ws_hud_command_words(end - 12, w, &n), 0);
    store(end - 4, {0x20000000});  // a triangle of four words in the last word
    EXPECT_EQ(ws_hud_command_words(end - 4, w, &n), 0);
    store(end - 4, {0x02000000});  // fill commands are no drawing packets
    EXPECT_EQ(ws_hud_command_words(end - 4, w, &n), 0);
    EXPECT_EQ(ws_hud_command_words(end, w, &n), 0);
    store(kRam + 0x100, {0x3E000000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    n = 0;
    EXPECT_EQ(ws_hud_command_words(kRam + 0x100, w, &n), 1);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(w[11], 11u);
    store(kRam + 0x100, {0x1FFFFFFF});
    EXPECT_EQ(ws_hud_command_words(kRam + 0x100, w, &n), 0);
    store(kRam + 0x100, {0x20000000, 1, 2, 3});
    EXPECT_EQ(ws_hud_command_words(kRam + 0x100, w, &n), 1);
    EXPECT_EQ(n, 4u);
    store(kRam + 0x100, {0x20202020, 0x20202020, 0x20202020, 0x20202020, 0x20202020});
    EXPECT_EQ(ws_hud_command_words(kRam + 0x102, w, &n), 0);  // a triangle read from any byte, but not aligned

    // One vertex on each corner of the bounding box, in any order.
    std::mt19937 rng(14);
    // Three values for each coordinate give 6561 quads, so 20000 draws meet many squares as well
    // as quads with equal or middle corners.
    for (int i = 0; i < 20000; ++i) {
        int32_t xs[4], ys[4];
        for (int k = 0; k < 4; ++k) xs[k] = int32_t(rng() % 3) - 1, ys[k] = int32_t(rng() % 3) - 1;
        const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
        const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
        bool seen[4] = {};
        bool ok = x0 < x1 && y0 < y1;
        for (int k = 0; k < 4 && ok; ++k) {
            ok = (xs[k] == x0 || xs[k] == x1) && (ys[k] == y0 || ys[k] == y1);
            // Numbers the corners of the bounding box 0 to 3, with 1 for right and 2 for bottom.
            // Four vertices on four different numbers is the rule, and a corner used twice fails.
            const int c = (xs[k] == x1) + 2 * (ys[k] == y1);
            ok = ok && !seen[c];
            seen[c] = true;
        }
        ASSERT_EQ(ws_axis_aligned_quad(xs, ys), ok) << xs[0] << ys[0] << xs[1] << ys[1] << xs[2] << ys[2] << xs[3] << ys[3];
    }
}

namespace {
int s_scene_43 = 0;
// The predicate is passed as a plain function without arguments, so its answer comes from a
// variable of the file.
int scene_43() { return s_scene_43; }
}  // namespace

// A scene the game presents as 4:3 uses none of the tags that widen or
// squash: no tagged anchor, no background classification or stretch, no GTE
// positions noted; the same tags work again once the scene is wide.
TEST_F(Widescreen, AScenePresentedAsFourByThreeUsesNoTags) {
    const uint32_t node = kRam + 0x2900;
    const std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
    gpu_ws_set_native_scene_predicate(scene_43);
    gpu_ws_set_gte_sxy_tracking(1);
    for (const int n43 : {1, 0}) {
        s_scene_43 = n43;
        ++s_frame_count;
        gpu_ws_configure(16, 9, 0, 0, 1);
        // The tag is taken in both rounds, since the screen tagger does not ask how the scene is
        // shown. What changes is the lookup.
        gpu_ws_tag_screen_prim(node, 100);
        gpu_ws_set_current_command(node + 4, sprite.data(), 4);
        int32_t x = -1;
        EXPECT_EQ(ws_tagged_anchor(&x), n43 ? 0 : 1) << n43;
        EXPECT_EQ(x, n43 ? -1 : 100) << n43;
        // Each round notes another column, so a position from one round cannot pass for the
        // other's.
        gpu_ws_note_gte_sxy(40 + n43, 50);
        EXPECT_EQ(gpu_ws_gte_sxy_recent(40 + n43, 50), n43 ? 0 : 1) << n43;
        gpu_ws_configure(16, 9, 0, 0, 2);
        gpu_ws_tag_background_prim(node);
        WsTagStats before{}, after{};
        gpu_ws_get_tag_stats(nullptr, &before);
        gpu_ws_set_current_command(node + 4, sprite.data(), 4);
        EXPECT_EQ(psx_ws_prim_in_backdrop(), n43 ? 0 : 1) << n43;
        gpu_ws_get_tag_stats(nullptr, &after);
        EXPECT_EQ(after.hit - before.hit, n43 ? 0u : 1u) << n43;
        EXPECT_EQ(gpu_ws_background_stretch_active(), n43 ? 0 : 1) << n43;
    }
    // The predicate and the tracking switch outlive the test, so both are put back for the tests
    // that follow.
    s_scene_43 = 0;
    gpu_ws_set_native_scene_predicate(nullptr);
    gpu_ws_set_gte_sxy_tracking(0);
}

// Background tags of the longest tagged packet (a textured shaded quad of
// twelve words) are found; a source just past RAM, whose key is that of the
// packet at 0, is not looked up.
TEST_F(Widescreen, BackgroundTagsOfTwelveWordsAndTheEndOfRam) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    const uint32_t node = kRam + 0x2A00;
    const std::vector<uint32_t> quad{0x3C808080, 0, 0, 0x00FF0000, 0, 0x20, 0x00FF0000, 0, 0x2000, 0x00FF0000, 0, 0x2020};
    psx_write_word(node, 0x0CFFFFFF);
    // The same words at the node and at address 0, so that one command buffer fits the guards of
    // both tags.
    for (uint32_t i = 0; i < 12; ++i) {
        psx_write_word(node + 4 + 4 * i, quad[i]);
        psx_write_word(0x80000000u + 4 * i, quad[i]);
    }
    ++s_frame_count;
    gpu_ws_tag_background_prim(node);
    gpu_ws_tag_background_prim(0x7FFFFFFCu);  // its packet at address 0
    const struct {
        uint32_t source;
        int in;
    } rows[] = {{node + 4, 1}, {0x80000000u, 1}, {0x80000000u + g_psx_ram_size, 0}};
    for (const auto& r : rows) {
        gpu_ws_set_current_command(r.source, quad.data(), 12);
        EXPECT_EQ(psx_ws_prim_in_backdrop(), r.in) << std::hex << r.source;
    }
}

// The GTE position map is made at the first position noted, with no other
// position recent, whatever the frame, and a reset leaves none recent; a
// position noted while tracking is off is not remembered once it is on.
TEST_F(Widescreen, TheGteMapStartsWithNothingRecent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose map is not made yet
    auto run = [] {
        gpu_ws_configure(16, 9, 0, 0, 1);
        // The frame is 98308, whose low 15 bits are 4. An entry of 1 would have an age of 3 and
        // pass as recent, so a map that did not start with empty entries would be noticed.
        s_frame_count = 3 * 32768 + 4;  // ages of an entry of 1 (frame 1) are under 9 here
        gpu_ws_set_gte_sxy_tracking(0);
        gpu_ws_note_gte_sxy(30, 30);
        gpu_ws_set_gte_sxy_tracking(1);
        gpu_ws_note_gte_sxy(10, 10);
        // (10, 10) was noted, (20, 20) was not, and (30, 30) was noted before tracking was on.
        // Just the first may be recent.
        const bool first = gpu_ws_gte_sxy_recent(10, 10) == 1 && gpu_ws_gte_sxy_recent(20, 20) == 0 &&
                           gpu_ws_gte_sxy_recent(30, 30) == 0;
        gpu_ws_tags_reset();  // a reset forgets every position
        return first && gpu_ws_gte_sxy_recent(10, 10) == 0 && gpu_ws_gte_sxy_recent(20, 20) == 0;
    };
    EXPECT_EXIT(std::exit(run() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// A sprite tag needs a word reader for its anchor: without one nothing is tagged.
TEST_F(Widescreen, ASpriteTagWithoutAReaderTagsNothing) {
    gpu_ws_configure(16, 9, kRam + 0x3000, 0, 1);
    const uint32_t node = kRam + 0x2B00;
    const std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
    ++s_frame_count;
    psx_ws_sprite_tag(node, nullptr);
    gpu_ws_set_current_command(node + 4, sprite.data(), 4);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    // The same packet and command with a reader, to show that nothing else stood in the way of the
    // tag.
    psx_ws_sprite_tag(node, psx_read_word);
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
}
