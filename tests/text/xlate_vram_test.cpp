// VRAM patches applied after the game's uploads through GP0.
#include <vector>

#include "tests/gpu/gpu_test_util.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

// Must stay equal to src_hex in SetUp, since a patch applies only where these exact words are
// found. They run row by row: word i belongs at (100 + i % 2, 50 + i / 2).
constexpr uint16_t kSource[4] = {0x1111, 0x2222, 0x3333, 0x4444};

// SetUp only writes the patch table to the temporary folder. Each test picks its language by
// calling load_tables, which has to come before the uploads it checks.
class XlateVram : public GpuTest {
protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        d.write("v.toml", R"(
[[vram_patch]]
x = 100
y = 50
w = 2
h = 2
src_hex = "1111222233334444"
en_hex = "aaaabbbbccccdddd"
fr_hex = "0100020003000400"
)");
    }
    void TearDown() override
    {
        text_xlate_init(nullptr, "en");
        GpuTest::TearDown();
    }
    TablesDir d;
};

TEST_F(XlateVram, UploadCoveringThePatchIsReplacedEachTime)
{
    load_tables(d, "en");
    upload(100, 50, 2, 2, kSource);
    EXPECT_EQ(px(100, 50), 0xAAAA);
    EXPECT_EQ(px(101, 50), 0xBBBB);
    EXPECT_EQ(px(100, 51), 0xCCCC);
    EXPECT_EQ(px(101, 51), 0xDDDD);
    upload(100, 50, 2, 2, kSource);
    // Both uploads are counted. The topic's own pass adds nothing, because VRAM already holds the
    // replacement, and the closing brace keeps a count such as 20 from matching.
    EXPECT_NE(debug("vpatch").find("\"applied\":2}"), std::string::npos) << debug("vpatch");
}

// Only the patch's own pixels are written, however large the upload; the
// "vpatch" topic tries every patch on what VRAM holds now.
TEST_F(XlateVram, OnlyThePatchIsWrittenAndTheTopicTriesEveryPatch)
{
    load_tables(d, "en");
    std::vector<uint16_t> around(16, 0x7777);
    // The 4 x 4 block starts at (99, 49), so the patch begins one column and one row in. Word 3
    // goes to index 2 * 4 + 2 = 10, which lands on (101, 51).
    for (int i = 0; i < 4; ++i) around[size_t((1 + i / 2) * 4 + 1 + i % 2)] = kSource[i];
    upload(99, 49, 4, 4, around.data());
    EXPECT_EQ(px(100, 50), 0xAAAA);
    EXPECT_EQ(px(101, 51), 0xDDDD);
    for (const auto& [x, y] : {std::pair<int, int>{102, 50}, {102, 51}, {100, 52}, {101, 52}, {102, 52}})
        EXPECT_EQ(px(x, y), 0x7777) << x << "," << y;

    // set_px restores the source without an upload, so the patch waits until the topic runs. The
    // first call raises the count from 1 to 2; the second finds 0xAAAA instead of the source and
    // applies nothing.
    for (int i = 0; i < 4; ++i) set_px(100 + i % 2, 50 + i / 2, kSource[i]);
    EXPECT_EQ(debug("vpatch"), "{\"applied_now\":1,\"patches\":[{\"x\":100,\"y\":50,\"w\":2,\"h\":2,\"applied\":2}]}");
    EXPECT_EQ(px(100, 50), 0xAAAA);
    EXPECT_EQ(debug("vpatch"), "{\"applied_now\":0,\"patches\":[{\"x\":100,\"y\":50,\"w\":2,\"h\":2,\"applied\":2}]}");
}

TEST_F(XlateVram, LanguageKeyChoosesTheReplacement)
{
    load_tables(d, "fr");
    upload(100, 50, 2, 2, kSource);
    // The table's bytes are read low byte first: "0100" gives 0x0001. The English words repeat one
    // byte, so only this test shows the order.
    EXPECT_EQ(px(100, 50), 0x0001);
    EXPECT_EQ(px(101, 51), 0x0004);
}

TEST_F(XlateVram, PartialUploadOrDifferentPixelsAreLeftAlone)
{
    load_tables(d, "en");
    // The patch (100, 50, 2 x 2) is replaced only by an upload that covers all
    // of it, though VRAM holds its source pixels in every case.
    struct Case {
        int x, y, w, h;
        bool patched;
    };
    // Each false case misses at least one row or column: (99, 50, 2 x 2) spans x 99 to 100 and
    // leaves out column 101.
    const Case cases[] = {
        {100, 50, 2, 2, true},  {98, 48, 6, 6, true},   {99, 50, 3, 2, true},   {100, 49, 2, 3, true},
        {101, 50, 1, 2, false}, {99, 50, 2, 2, false},  {100, 50, 1, 2, false}, {100, 51, 2, 1, false},
        {100, 49, 2, 2, false}, {100, 50, 2, 1, false}, {99, 49, 3, 2, false},  {101, 51, 4, 4, false},
    };
    for (const Case& c : cases) {
        // An earlier patched case leaves the replacement behind, so the source is put back before
        // each upload.
        for (int i = 0; i < 4; ++i) set_px(100 + i % 2, 50 + i / 2, kSource[i]);
        std::vector<uint16_t> pixels;
        for (int y = c.y; y < c.y + c.h; ++y)
            for (int x = c.x; x < c.x + c.w; ++x) {
                const bool in_patch = x >= 100 && x < 102 && y >= 50 && y < 52;
                pixels.push_back(in_patch ? kSource[(y - 50) * 2 + (x - 100)] : 0x7777);
            }
        upload(c.x, c.y, c.w, c.h, pixels.data());
        EXPECT_EQ(px(100, 50), c.patched ? 0xAAAA : 0x1111) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        EXPECT_EQ(px(101, 51), c.patched ? 0xDDDD : 0x4444) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }

    for (int i = 0; i < 4; ++i) set_px(100 + i % 2, 50 + i / 2, kSource[i]);
    // Each of these uploads covers the patch exactly but changes one word. The check reads a pixel
    // whose word was not changed, which would show the replacement if the comparison skipped the
    // differing one.
    const uint16_t masked[4] = {0x1111, 0x2222, 0x3333, 0xC444};
    upload(100, 50, 2, 2, masked);
    EXPECT_EQ(px(100, 50), 0x1111) << "one pixel differs in bit 15";
    const uint16_t first_differs[4] = {0x1112, 0x2222, 0x3333, 0x4444};
    upload(100, 50, 2, 2, first_differs);
    EXPECT_EQ(px(101, 51), 0x4444) << "the first pixel differs";
    const uint16_t second_row_first[4] = {0x1111, 0x2222, 0x3334, 0x4444};
    upload(100, 50, 2, 2, second_row_first);
    EXPECT_EQ(px(101, 51), 0x4444) << "the second row's first pixel differs";
    const uint16_t last_differs[4] = {0x1111, 0x2222, 0x3333, 0x4445};
    upload(100, 50, 2, 2, last_differs);
    EXPECT_EQ(px(100, 50), 0x1111) << "the last pixel differs";
    // Once replaced, an upload elsewhere leaves the replacement alone.
    upload(100, 50, 2, 2, kSource);
    // This strip carries the source words but lies on row 48, above the patch's rows 50 and 51.
    const uint16_t row[6] = {kSource[0], kSource[1], kSource[2], kSource[3], 0x1111, 0x2222};
    upload(98, 48, 6, 1, row);
    EXPECT_EQ(px(100, 50), 0xAAAA);
}

TEST_F(XlateVram, NativeLanguageLoadsNoPatch)
{
    load_tables(d, "jp");
    upload(100, 50, 2, 2, kSource);
    EXPECT_EQ(px(100, 50), 0x1111);
    EXPECT_EQ(debug("vpatch"), "{\"applied_now\":0,\"patches\":[]}");
}

}  // namespace
