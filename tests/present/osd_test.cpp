#include <gtest/gtest.h>

#include <string>

#include "present/osd.h"

namespace {

uint32_t g_now = 0;

class OsdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 0xFFFFF000u;  // close to the wrap: expiry must survive it
        host_osd_set_clock([] { return g_now; });
        host_osd_reset();
    }
    void TearDown() override
    {
        host_osd_reset();
        host_osd_set_clock(nullptr);
    }
    struct Image {
        uint32_t* px = nullptr;
        int w = 0, h = 0;
        bool shown = false;
    };
    static Image text()
    {
        Image i;
        i.shown = host_osd_image(&i.px, &i.w, &i.h) == 1;
        return i;
    }
    // The text colour appears somewhere inside a character cell.
    static bool cell_has_ink(const Image& i, int col, int line, int pitch)
    {
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                int px = 16 * col + 4 + x, py = pitch * line + 4 + y;
                if (px < i.w && py < i.h && i.px[py * i.w + px] == host_osd::kText) return true;
            }
        return false;
    }
};

TEST_F(OsdTest, NewMessageReplacesTheCurrentOneWithItsOwnDuration)
{
    host_osd_push("first message", 10000);
    host_osd_push("second", 100);
    Image i = text();
    ASSERT_TRUE(i.shown);
    EXPECT_EQ(i.w, 16 * 6 + 8);
    EXPECT_EQ(i.h, 24);
    g_now += 100;
    EXPECT_FALSE(text().shown);
    EXPECT_EQ(host_osd_needs_present(), 1) << "one more present wipes the message";
    host_osd_present_done();
    EXPECT_EQ(host_osd_needs_present(), 0);
}

TEST_F(OsdTest, DefaultDurationAndIgnoredEmptyText)
{
    host_osd_push("hello", 0);
    host_osd_push("", 50);
    host_osd_push(nullptr, 50);
    Image i = text();
    EXPECT_EQ(i.w, 16 * 5 + 8);
    g_now += 1999;
    EXPECT_TRUE(text().shown);
    g_now += 1;
    EXPECT_FALSE(text().shown);
}

TEST_F(OsdTest, MessageWrapping)
{
    const struct {
        std::string text;
        int w, h;
    } cases[] = {
        {std::string(38, 'x'), 16 * 38 + 8, 24},
        {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii", 16 * 34 + 8, 44},
        {"aaaa bbbb cccc dddd eeee ffff ggg hhhh iiii", 16 * 38 + 8, 44},  // the first line fills all 38 columns
        {"Save state: slot 3 written to the memory card folder just now", 16 * 33 + 8, 64},
        {std::string(200, 'z'), 16 * 38 + 8, 64},
    };
    for (const auto& c : cases) {
        host_osd_push(c.text.c_str(), 1000);
        Image i = text();
        EXPECT_EQ(i.w, c.w) << c.text;
        EXPECT_EQ(i.h, c.h) << c.text;
    }
    // The colon split puts "Save state:" alone on line 1.
    host_osd_push("Save state: slot 3 written to the memory card folder just now", 1000);
    Image i = text();
    EXPECT_TRUE(cell_has_ink(i, 10, 0, 20));
    EXPECT_FALSE(cell_has_ink(i, 11, 0, 20));
    EXPECT_FALSE(cell_has_ink(i, 12, 0, 20));
    // 200 characters without spaces: the third line ends in "..." (dots sit low in the cell).
    host_osd_push(std::string(200, 'z').c_str(), 1000);
    i = text();
    EXPECT_TRUE(cell_has_ink(i, 34, 2, 20));
    uint32_t dot_top = i.px[(40 + 4 + 4) * i.w + 16 * 35 + 4 + 8];  // a z has ink here
    EXPECT_EQ(dot_top, host_osd::kBackground) << "column 36 holds a dot, not a z";
}

TEST_F(OsdTest, StatusLineReturnsWhenTheMessageExpires)
{
    host_osd_set_status("60 fps");
    Image i = text();
    EXPECT_EQ(i.w, 16 * 6 + 8);
    host_osd_push("Fast forward: off", 500);
    EXPECT_EQ(text().w, 16 * 17 + 8);
    g_now += 500;
    EXPECT_EQ(text().w, 16 * 6 + 8);
    host_osd_set_status(nullptr);
    EXPECT_FALSE(text().shown);
    EXPECT_EQ(host_osd_needs_present(), 1);
}

TEST_F(OsdTest, DiagnosticsLayoutUsesSixteenPixelLines)
{
    host_osd_set_status(std::string(70, 's').c_str());
    host_osd_set_diagnostics("cpu 99%", nullptr);
    Image i = text();
    EXPECT_EQ(i.h, 16 * 2 + 8);
    EXPECT_EQ(i.w, 16 * 38 + 8) << "the main text is cut to 63 and lines to 38 columns";
    host_osd_set_diagnostics("", "gpu 12%");
    i = text();
    EXPECT_EQ(i.h, 16 * 2 + 8);
    host_osd_set_status(nullptr);
    host_osd_set_diagnostics("cpu", "gpu");
    i = text();
    EXPECT_EQ(i.w, 16 * 3 + 8);
    EXPECT_EQ(i.h, 16 * 2 + 8);
    host_osd_set_diagnostics(nullptr, nullptr);
    EXPECT_FALSE(text().shown);
    EXPECT_EQ(host_osd_needs_present(), 1);
}

TEST_F(OsdTest, VolumeBarFill)
{
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    host_osd_show_volume(0, 0);
    ASSERT_EQ(host_osd_volume_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(px[0], host_osd::kBarFrame);
    EXPECT_EQ(px[235 * 32 + 10], host_osd::kBackground) << "volume 0: frame only";
    host_osd_show_volume(100, 0);
    host_osd_volume_image(&px, &w, &h);
    EXPECT_EQ(px[4 * 32 + 10], host_osd::kText) << "volume 100 fills all 232 rows";
    EXPECT_EQ(px[3 * 32 + 10], host_osd::kBarFrame);
    g_now += 2000;
    EXPECT_EQ(host_osd_volume_image(&px, &w, &h), 0);
}

TEST_F(OsdTest, HostVolumeIsClampedAndAdjustShowsTheBar)
{
    host_volume_set(150);
    EXPECT_EQ(host_volume_get(), 100);
    EXPECT_EQ(host_volume_adjust(-30), 70);
    EXPECT_EQ(host_volume_adjust(-200), 0);
    EXPECT_EQ(host_osd_volume_image(nullptr, nullptr, nullptr), 1);
}

TEST_F(OsdTest, HidingTheRecBadgeAsksForOneMorePresent)
{
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    host_osd_set_rec(1);
    ASSERT_EQ(host_osd_rec_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 72);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(px[0], 0u) << "transparent corner";
    EXPECT_EQ(px[7 * 72 + 7], host_osd::kRecRed) << "centre of the red disc";
    host_osd_set_rec(0);
    EXPECT_EQ(host_osd_rec_image(&px, &w, &h), 0);
    EXPECT_EQ(host_osd_needs_present(), 1);
    host_osd_present_done();
    EXPECT_EQ(host_osd_needs_present(), 0);
}

}  // namespace
