#pragma once
// State shared by the overlay's components. Everything below is guarded by
// Overlay::mtx except the atomics, which the hooks test without the lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace text_xlate {

// How a text ends in guest memory.
enum Term : int32_t { TERM_NONE = 0, TERM_NUL = 1, TERM_FFFF = 2 };

struct TableEntry {
    std::string text;
    int32_t term = TERM_NUL;
};

struct GlyphLabel {
    uint32_t addr = 0, width = 0;
    std::vector<uint8_t> src;
    std::string text;
    bool patched = false;
};

struct VramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> src, dst;
    uint64_t applied = 0;
};

struct MsgInplace {
    uint32_t ram_addr = 0;
    std::vector<uint8_t> src;
    std::string text;
    int32_t term = TERM_NUL;
    bool patched = false;
};

struct NulSep {
    uint32_t addr = 0;
    bool patched = false;
};

constexpr size_t CAP_BYTES = 96;
constexpr size_t CAP_MAX_RECORDS = 60000;

struct CapRec {
    uint8_t bytes[CAP_BYTES] = {};
    uint16_t stored = 0, len = 0;
    uint32_t addr = 0, pc = 0, ra = 0, frame = 0;
    uint64_t count = 0;
    int32_t term = TERM_NUL;
    bool xl = false;
};

constexpr uint32_t SCRATCH_RING = 32;
// Replacement texts: one slot per argument register in the mod guest arena,
// room for the longest encoding and its terminator.
constexpr uint32_t MAX_OUTPUT = 512;
constexpr uint32_t SLOT_BYTES = 516;
constexpr uint32_t ARG_SLOTS = 4;

struct Overlay {
    std::mutex mtx;
    std::string dir;
    std::string lang = "en";
    std::unordered_map<uint64_t, TableEntry> table;
    std::vector<GlyphLabel> glyph_labels;
    std::vector<VramPatch> vram_patches;
    std::vector<MsgInplace> msg_inplace;
    std::vector<NulSep> msg_seps;
    std::atomic<int32_t> glyph_pending{0}, msg_inplace_pending{0}, msg_sep_pending{0}, vram_patch_n{0};
    std::atomic<bool> apply_armed{false}, capture_on{false};
    std::unordered_map<uint64_t, CapRec> inv;
    uint32_t scratch_ring[SCRATCH_RING] = {};
    std::atomic<uint32_t> scratch_pos{0};
    std::atomic<uint64_t> calls{0}, hits{0};
    // Guest addresses of the replacement slots; 0 until allocated.
    uint32_t arg_slot[ARG_SLOTS] = {};
};

Overlay& overlay();

// Installs or clears the function-entry hook to match the two flags.
void update_dispatch_hook();

// Translation tables (caller holds mtx).
void load_tables_locked();
uint64_t source_hash(const uint8_t* bytes, uint32_t n);
void hex_to_bytes(std::string_view text, std::vector<uint8_t>& out);
void hex_to_halfwords(std::string_view text, std::vector<uint16_t>& out);
bool native_language(std::string_view lang);

// Text conversion shared by replacement and the RAM passes.
std::vector<uint32_t> utf8_lenient(std::string_view text);
uint16_t fullwidth_code(uint32_t c);
uint16_t fw_sjis_for_ascii(uint32_t code);
bool sj_clean_text(const uint8_t* bytes, size_t n);
// Whether captured bytes read as Japanese text: mostly common double-byte pairs, with some kana.
bool looks_japanese(const uint8_t* bytes, uint32_t n);
inline bool sj_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool sj_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// Guest addresses: main RAM mirrors, the range test of argument pointers.
constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;
constexpr uint32_t RAM_WINDOW = 0x800000;
constexpr uint32_t RANGE_MASK = 0x1F800000;
inline bool passes_range(uint32_t a) { return (a & RANGE_MASK) == 0; }
inline bool in_ram(uint32_t a) { return (a & PHYS_MASK) < RAM_WINDOW; }

// Guest RAM writes of the overlay, each reported as a one-byte guest store.
void ram_write_byte(uint8_t* ram, uint32_t addr, uint8_t value);
// Hands a rewritten range to the code-tracking text image.
void ram_bless_range(uint8_t* ram, uint32_t addr, uint32_t length);

// The RAM passes (caller holds mtx).
void glyph_labels_patch_locked(uint8_t* ram);
void msg_inplace_patch_locked(uint8_t* ram);
void msg_seps_patch_locked(uint8_t* ram);

// VRAM patches (caller holds mtx).
int32_t vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force);

// Replacement slots in the mod guest arena, allocated once per arena session.
void arg_slots_ensure_locked();

}  // namespace text_xlate
