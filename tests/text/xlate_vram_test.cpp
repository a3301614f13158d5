// VRAM patches applied after the game's uploads through GP0.
#include "tests/gpu/gpu_test_util.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

constexpr uint16_t kSource[4] = {0x1111, 0x2222, 0x3333, 0x4444};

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
    EXPECT_NE(debug("vpatch").find("\"applied\":2}"), std::string::npos) << debug("vpatch");
}

TEST_F(XlateVram, LanguageKeyChoosesTheReplacement)
{
    load_tables(d, "fr");
    upload(100, 50, 2, 2, kSource);
    EXPECT_EQ(px(100, 50), 0x0001);
    EXPECT_EQ(px(101, 51), 0x0004);
}

TEST_F(XlateVram, PartialUploadOrDifferentPixelsAreLeftAlone)
{
    load_tables(d, "en");
    upload(100, 51, 2, 1, kSource + 2);
    upload(100, 50, 2, 1, kSource);
    EXPECT_EQ(px(100, 50), 0x1111) << "the upload covers only the first row";
    const uint16_t right_column[2] = {kSource[1], kSource[3]};
    upload(101, 50, 1, 2, right_column);
    EXPECT_EQ(px(100, 50), 0x1111) << "the upload starts right of the patch";
    const uint16_t masked[4] = {0x1111, 0x2222, 0x3333, 0xC444};
    upload(100, 50, 2, 2, masked);
    EXPECT_EQ(px(100, 50), 0x1111) << "one pixel differs in bit 15";
    // The debug topic forces a pass over every patch.
    upload(100, 50, 2, 2, kSource);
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
