// Loading overlay libraries: the callback table every library receives, the
// rules a candidate's ranges must pass before it may run (their CRC over RAM and
// the delay slots they hash), and the indexes a load fills.
#include "overlay_fixture.h"

#include <set>

#include "runtime/gte/gte.h"
#include "runtime/native/code_modules.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay_test;
using overlay::detail::g;
using overlay::MAX_RANGES;
using overlay::RAM_WINDOW;

namespace {

class OverlayLibraryLoad : public Machine {
protected:
    // Whether the words put at phys (one range over all of them) pass the delay-slot rules.
    bool hashed(std::vector<uint32_t> words, uint32_t phys = 0x100000)
    {
        put_words(phys, words.data(), words.size());
        const uint32_t start = phys, length = 4 * uint32_t(words.size());
        return overlay::detail::ranges_delay_slots_hashed(&start, &length, 1);
    }
};

constexpr uint32_t kNop = 0x00000000, kJrRa = 0x03E00008, kAddu = 0x00851021;

}  // namespace

// Every slot of the table but the unused eighth holds its own entry point.
TEST_F(OverlayLibraryLoad, EveryCallbackButTheUnusedSlotIsFilled)
{
    static_assert(sizeof(OverlayCallbacks) == 59 * sizeof(const void*));
    const OverlayCallbacks* t = overlay_loader_callbacks();
    const void* const* slot = reinterpret_cast<const void* const*>(t);
    std::set<const void*> distinct;
    for (int i = 0; i < 59; ++i) {
        if (i == 7) {
            EXPECT_EQ(slot[i], nullptr);
            continue;
        }
        EXPECT_NE(slot[i], nullptr) << "slot " << i;
        distinct.insert(slot[i]);
    }
    EXPECT_EQ(distinct.size(), 58u) << "each slot its own entry point";
    EXPECT_EQ(t->gte_execute, reinterpret_cast<const void*>(&gte_execute));
    EXPECT_EQ(overlay_loader_callbacks(), t) << "one table for every library";
}

// A jump or branch must have its delay slot inside the hashed ranges, and the
// slot must hold no transfer; branch-likely forms and coprocessor branches are
// refused outright.
TEST_F(OverlayLibraryLoad, DelaySlotRulesOfTheHashedRanges)
{
    struct Row {
        const char* what;
        std::vector<uint32_t> words;
        bool pass;
    };
    const Row rows[] = {
        {"plain code", {kAddu, 0x8C820000, kNop}, true},
        {"jr ra, nop", {kAddu, kJrRa, kNop}, true},
        {"jalr", {0x0320F809, kNop}, true},
        {"j", {0x08040000, kNop}, true},
        {"jal", {0x0C040000, kNop}, true},
        {"beq", {0x10000003, kNop}, true},
        {"bne", {0x14A0FFFF, kNop}, true},
        {"blez", {0x18800002, kNop}, true},
        {"bgtz", {0x1C800002, kNop}, true},
        {"bltz", {0x04800002, kNop}, true},
        {"bgez", {0x04810002, kNop}, true},
        {"bltzal", {0x04900002, kNop}, true},
        {"bgezal", {0x04910002, kNop}, true},
        {"mfc0 and mfc2 in a delay slot", {kJrRa, 0x40026000, kJrRa, 0x48020000}, true},
        {"a transfer as the last word", {kAddu, kJrRa}, false},
        {"a jump in a delay slot", {kJrRa, kJrRa, kNop}, false},
        {"a branch in a delay slot", {0x10000003, 0x14A0FFFF, kNop}, false},
        {"a REGIMM form that is no branch", {0x04820002, kNop}, false},
        {"beql", {0x50000002, kNop}, false},
        {"bnel", {0x54000002, kNop}, false},
        {"blezl", {0x58000002, kNop}, false},
        {"bgtzl", {0x5C000002, kNop}, false},
        {"bc0", {0x41000002, kNop}, false},
        {"bc1", {0x45000002, kNop}, false},
        {"bc2", {0x49000002, kNop}, false},
        {"bc3", {0x4D000002, kNop}, false},
        {"bc2 in a delay slot", {kJrRa, 0x49000002}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(hashed(r.words), r.pass) << r.what;

    // A delay slot in another range counts; the range's form and bounds.
    put_words(0x100000, &kJrRa, 1);
    put_words(0x100004, &kNop, 1);
    const uint32_t starts[] = {0x80100000, 0x00100004}, lengths[] = {4, 4};
    EXPECT_TRUE(overlay::detail::ranges_delay_slots_hashed(starts, lengths, 2)) << "the slot in the second range";
    EXPECT_FALSE(overlay::detail::ranges_delay_slots_hashed(starts, lengths, 1));
    EXPECT_FALSE(overlay::detail::ranges_delay_slots_hashed(starts, lengths, 0));
    uint32_t many_starts[MAX_RANGES + 1], many_lengths[MAX_RANGES + 1];
    for (int i = 0; i <= MAX_RANGES; ++i) many_starts[i] = 0x100100 + 4 * uint32_t(i), many_lengths[i] = 4;
    std::vector<uint32_t> nops(MAX_RANGES + 1, kNop);
    put_words(0x100100, nops.data(), nops.size());
    EXPECT_TRUE(overlay::detail::ranges_delay_slots_hashed(many_starts, many_lengths, MAX_RANGES));
    EXPECT_FALSE(overlay::detail::ranges_delay_slots_hashed(many_starts, many_lengths, MAX_RANGES + 1));
    struct Bounds {
        uint32_t start, length;
        bool pass;
    } bounds[] = {
        {0x100102, 4, false},  // not word-aligned
        {0x100100, 2, false},  // shorter than a word
        {0x100100, 6, false},  // not whole words
        {0x100100, 0, false},
        {0x1FFFFC, 4, true},   // RAM's last word
        {0x1FFFFC, 8, false},  // past RAM's end
        {0x7FFFFC, 4, true},   // the window's last word, a mirror of RAM's
        {0x7FFFFC, 8, false},  // past the window
    };
    for (const Bounds& b : bounds)
        EXPECT_EQ(overlay::detail::ranges_delay_slots_hashed(&b.start, &b.length, 1), b.pass)
            << std::hex << b.start << " " << b.length;
    EXPECT_FALSE(hashed({kAddu, kJrRa}, 0x7FFFF8)) << "a delay slot past the window";
}

// The CRC runs over the ranges in order, through RAM's mirrors and segments; a
// range past RAM, beyond the window or empty fails.
TEST_F(OverlayLibraryLoad, RangeCrcOverRamAndItsRefusals)
{
    const uint32_t words[] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    put_words(0x100000, words, 4);
    put_words(0x180000, words + 2, 2);
    uint32_t crc = 0;
    const uint32_t starts[] = {0x80100000, 0x00380000}, lengths[] = {8, 5};
    ASSERT_TRUE(overlay::detail::range_crc(starts, lengths, 2, &crc));
    const uint8_t* ram = memory_get_ram_ptr();
    EXPECT_EQ(crc, ~crc32_update(crc32_update(0xFFFFFFFFu, ram + 0x100000, 8), ram + 0x180000, 5));
    const uint32_t start = 0x100000, length = 12;
    ASSERT_TRUE(overlay::detail::range_crc(&start, &length, 1, &crc));
    EXPECT_EQ(crc, ram_crc(0x100000, 12));
    struct Refused {
        uint32_t start, length;
    } refused[] = {{0x800000, 4}, {0x100000, 0}, {0x1FFFF0, 0x11}, {0x7FFFF0, 0x11}};
    for (const Refused& r : refused) {
        crc = 7;
        EXPECT_FALSE(overlay::detail::range_crc(&r.start, &r.length, 1, &crc)) << std::hex << r.start;
        EXPECT_EQ(crc, 7u);
    }
    const uint32_t last = 0x1FFFF0, sixteen = 0x10;
    EXPECT_TRUE(overlay::detail::range_crc(&last, &sixteen, 1, &crc)) << "RAM's last bytes";
    EXPECT_TRUE(overlay::detail::range_crc(starts, lengths, 0, &crc));
    EXPECT_EQ(crc, 0u) << "no range: the CRC of nothing";
}

// A load registers each function under its entry (the index and the exact-entry
// bits); the lazy loader's generation starts again at 1 when it wraps, and its
// misses are forgotten then.
TEST_F(OverlayLibraryLoad, ALoadFillsTheEntryIndexAndGenerationWraps)
{
    EXPECT_EQ(overlay::detail::entry_index_first(0), -1);
    EXPECT_EQ(overlay::detail::entry_index_first(0x100000), -1);
    add_one_library("80100000_00000001.so");
    init_loader();
    EXPECT_EQ(call(0x80100000), 1);
    const int32_t first = overlay::detail::entry_index_first(0x100000);
    ASSERT_GE(first, 0);
    EXPECT_EQ(g->cand[first].entry, 0x100000u);
    EXPECT_EQ(g->cand[first].segment, 0x80000000u);
    EXPECT_EQ(g->cand[first].next, -1);
    EXPECT_EQ(overlay::detail::entry_index_first(0x100004), -1);
    EXPECT_NE(g->exact_entry_bitmap[0x100000 >> 7] & (1u << ((0x100000 >> 2) & 31)), 0u);
    EXPECT_EQ(g->exact_entry_bitmap[0x100004 >> 7] & (1u << ((0x100004 >> 2) & 31)), 0u);
    overlay::detail::exact_bit_set(0x100002);  // not a word: nothing
    overlay::detail::exact_bit_set(RAM_WINDOW);
    EXPECT_EQ(g->exact_entry_bitmap[0x100000 >> 7], 1u << ((0x100000 >> 2) & 31));
    EXPECT_EQ(g->exact_entry_bitmap[0], 0u);

    g->lazy_miss[0].pc = 0x100000;
    g->lazy_loader_gen = ~decltype(g->lazy_loader_gen)(0);
    overlay::detail::bump_loader_gen();
    EXPECT_EQ(g->lazy_loader_gen, 1u);
    EXPECT_EQ(g->lazy_miss[0].pc, 0u);
    overlay::detail::bump_loader_gen();
    EXPECT_EQ(g->lazy_loader_gen, 2u);
}
