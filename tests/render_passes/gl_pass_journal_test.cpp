// The decision for a VRAM write made outside a render pass's rectangle, and
// the journal that undoes such writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/render/opengl/gl_passes.h"

namespace {

// The decision for a write outside the pass rectangle: clipped to VRAM, let
// through inside the rectangle or inside a rectangle already journalled,
// journalled while entries are free (the last one taking the whole surface),
// refused after that or without a journal.
TEST(GlPassJournal, WritesOutsideThePassAreClippedJournalledOrRefused)
{
    RenderPassJournal j{};
    j.count = 1;
    j.x[0] = 40, j.y[0] = 30, j.w[0] = 10, j.h[0] = 10;
    struct Row {
        int32_t x, y, w, h;
        int32_t count;
        int32_t decision;
        int32_t cx, cy, cw, ch;  // the rectangle after the call
    };
    // The pass covers 8,4 16x8 of a 64x48 surface.
    const Row rows[] = {
        {8, 4, 16, 8, 1, 0, 8, 4, 16, 8},       // the pass rectangle itself
        {7, 4, 16, 8, 1, 1, 7, 4, 16, 8},       // one column to the left
        {9, 4, 16, 8, 1, 1, 9, 4, 16, 8},       // one column to the right
        {8, 3, 16, 8, 1, 1, 8, 3, 16, 8},       // one row above
        {8, 5, 16, 8, 1, 1, 8, 5, 16, 8},       // one row below
        {10, 6, 4, 4, 1, 0, 10, 6, 4, 4},       // well inside
        {8, 4, 0, 8, 1, 0, 8, 4, 0, 8},         // nothing to write
        {8, 4, 16, -1, 1, 0, 8, 4, 16, -1},
        {60, 20, 1, 1, 1, 1, 60, 20, 1, 1},     // a single pixel outside
        {-4, 2, 10, 3, 1, 1, 0, 2, 6, 3},       // clipped on the left
        {2, -3, 4, 5, 1, 1, 2, 0, 4, 2},        // clipped at the top
        {60, 45, 10, 10, 1, 1, 60, 45, 4, 3},   // clipped on the right and at the bottom
        {-10, 0, 10, 4, 1, 0, 0, 0, 0, 4},      // wholly left of VRAM
        {0, -6, 4, 6, 1, 0, 0, 0, 4, 0},        // wholly above VRAM
        {64, 0, 4, 4, 1, 0, 64, 0, 0, 4},       // wholly right of VRAM
        {0, 48, 4, 4, 1, 0, 0, 48, 4, 0},       // wholly below VRAM
        {40, 30, 10, 10, 1, 0, 40, 30, 10, 10}, // the journalled rectangle
        {41, 31, 9, 9, 1, 0, 41, 31, 9, 9},     // inside it
        {39, 30, 10, 10, 1, 1, 39, 30, 10, 10}, // one column past it
        {40, 31, 10, 10, 1, 1, 40, 31, 10, 10}, // one row past it
        {40, 30, 10, 10, 0, 1, 40, 30, 10, 10}, // no entries to look in
        {30, 30, 4, 4, 62, 1, 30, 30, 4, 4},    // a free entry beside the last one
        {30, 30, 4, 4, 63, 1, 0, 0, 64, 48},    // the last free entry takes the whole surface
        {30, 30, 4, 4, 64, 2, 30, 30, 4, 4},    // the journal is full
    };
    for (const Row& r : rows) {
        j.count = r.count;
        for (int32_t i = 1; i < 64; ++i) j.x[i] = 0, j.y[i] = 0, j.w[i] = 1, j.h[i] = 1;
        int32_t x = r.x, y = r.y, w = r.w, h = r.h;
        EXPECT_EQ(render_pass_vram_policy(&j, 8, 4, 16, 8, 64, 48, 1, &x, &y, &w, &h), r.decision)
            << r.x << "," << r.y << " " << r.w << "x" << r.h << " count " << r.count;
        EXPECT_EQ((std::vector<int32_t>{x, y, w, h}), (std::vector<int32_t>{r.cx, r.cy, r.cw, r.ch}))
            << r.x << "," << r.y << " " << r.w << "x" << r.h << " count " << r.count;
    }
    // Without journaling, or without a journal, a write outside is refused.
    j.count = 1;
    int32_t x = 39, y = 30, w = 10, h = 10;
    EXPECT_EQ(render_pass_vram_policy(&j, 8, 4, 16, 8, 64, 48, 0, &x, &y, &w, &h), 2);
    x = 41, y = 31, w = 9, h = 9;
    EXPECT_EQ(render_pass_vram_policy(&j, 8, 4, 16, 8, 64, 48, 0, &x, &y, &w, &h), 2) << "not even inside an entry";
    EXPECT_EQ(render_pass_vram_policy(nullptr, 8, 4, 16, 8, 64, 48, 1, &x, &y, &w, &h), 2);
    x = 8, y = 4, w = 16, h = 8;
    EXPECT_EQ(render_pass_vram_policy(nullptr, 8, 4, 16, 8, 64, 48, 0, &x, &y, &w, &h), 0) << "inside the pass";
}

// Entries save their rectangle's rows; the rollback puts them back newest
// first, so where entries overlap the oldest saved pixels win.
TEST(GlPassJournal, TheRollbackPutsBackWhatEachEntrySavedNewestFirst)
{
    constexpr int32_t kW = 16, kH = 8;
    std::vector<uint16_t> vram(kW * kH);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i + 1);
    const std::vector<uint16_t> original = vram;
    RenderPassJournal j{};
    EXPECT_EQ(render_pass_journal_add(nullptr, vram.data(), kW, 0, 0, 2, 2), -1);
    EXPECT_EQ(render_pass_journal_add(&j, nullptr, kW, 0, 0, 2, 2), -1);
    EXPECT_EQ(render_pass_journal_add(&j, vram.data(), kW, 0, 0, 0, 2), -1);
    EXPECT_EQ(render_pass_journal_add(&j, vram.data(), kW, 0, 0, 2, 0), -1);
    EXPECT_EQ(j.count, 0);

    ASSERT_EQ(render_pass_journal_add(&j, vram.data(), kW, 2, 1, 4, 3), 0);
    EXPECT_EQ((std::vector<int32_t>{j.count, j.x[0], j.y[0], j.w[0], j.h[0]}), (std::vector<int32_t>{1, 2, 1, 4, 3}));
    EXPECT_GE(j.capacity[0], 12u);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_EQ(j.buffer[0][r * 4 + c], original[(1 + r) * kW + 2 + c]) << r << "," << c;
    for (int32_t r = 1; r < 4; ++r)
        for (int32_t c = 2; c < 6; ++c) vram[r * kW + c] = 0x7000;
    // The second entry overlaps the first and saves the pass's pixels there.
    ASSERT_EQ(render_pass_journal_add(&j, vram.data(), kW, 4, 2, 5, 4), 1);
    EXPECT_EQ(j.count, 2);
    for (int32_t r = 2; r < 6; ++r)
        for (int32_t c = 4; c < 9; ++c) vram[r * kW + c] = 0x0123;
    render_pass_journal_rollback(&j, vram.data(), kW);
    EXPECT_EQ(j.count, 0);
    EXPECT_EQ(vram, original);

    // A buffer that was big enough is used again; a bigger entry grows it.
    uint16_t* const kept = j.buffer[0];
    ASSERT_EQ(render_pass_journal_add(&j, vram.data(), kW, 0, 0, 3, 2), 0);
    EXPECT_EQ(j.buffer[0], kept);
    EXPECT_GE(j.capacity[0], 12u);
    render_pass_journal_rollback(&j, nullptr, kW);  // no VRAM: nothing written, the entries are gone
    EXPECT_EQ(j.count, 0);
    ASSERT_EQ(render_pass_journal_add(&j, vram.data(), kW, 0, 0, kW, kH), 0);
    EXPECT_GE(j.capacity[0], uint32_t(kW * kH));
    for (int32_t i = 0; i < kW * kH; ++i) ASSERT_EQ(j.buffer[0][i], original[size_t(i)]) << i;
    vram.assign(vram.size(), 0);
    render_pass_journal_rollback(&j, vram.data(), kW);
    EXPECT_EQ(vram, original);

    // A full journal takes no more entries.
    for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(render_pass_journal_add(&j, vram.data(), kW, i % kW, 0, 1, 1), i);
    EXPECT_EQ(render_pass_journal_add(&j, vram.data(), kW, 0, 0, 1, 1), -1);
    EXPECT_EQ(j.count, 64);
    render_pass_journal_free(&j);
    EXPECT_EQ(j.count, 0);
    for (int32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(j.buffer[i], nullptr) << i;
        EXPECT_EQ(j.capacity[i], 0u) << i;
    }
    render_pass_journal_free(nullptr);
    render_pass_journal_rollback(nullptr, vram.data(), kW);
    // Freeing stays within the journal's own tables.
    struct Guarded {
        RenderPassJournal journal{};
        uint64_t after = 0x5A5A5A5A5A5A5A5Aull;
    } g;
    ASSERT_EQ(render_pass_journal_add(&g.journal, vram.data(), kW, 0, 0, 2, 2), 0);
    render_pass_journal_free(&g.journal);
    EXPECT_EQ(g.after, 0x5A5A5A5A5A5A5A5Aull);
}

}  // namespace
