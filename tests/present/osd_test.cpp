#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/font8x8.h"
#include "platform/platform_video.h"
#include "present/osd.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_frontend.h"
#include "tests/present/test_window.h"
#include "tests/support/fresh_process.h"

namespace {

uint32_t g_now = 0;

// The text image of these lines as the player should see them: each
// character twice the font's size in a 16-pixel cell, 4 pixels in from
// the panel's edge, one line every `pitch` rows.
std::vector<uint32_t> drawn(const std::vector<std::string>& lines, int w, int h, int pitch)
{
    std::vector<uint32_t> img(size_t(w) * size_t(h), host_osd::kBackground);
    for (size_t l = 0; l < lines.size(); ++l)
        for (size_t c = 0; c < lines[l].size() && c < 38; ++c) {
            const uint8_t* g = font8x8_glyph(static_cast<unsigned char>(lines[l][c]));
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    if ((g[y / 2] >> (x / 2)) & 1)
                        img[size_t(pitch * int(l) + 4 + y) * size_t(w) + size_t(16 * int(c) + 4 + x)] =
                            host_osd::kText;
        }
    return img;
}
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
    // The text image shows exactly these lines, in a panel as wide as the
    // longest and as high as their count needs.
    static void expect_lines(const std::vector<std::string>& lines, int pitch, int h)
    {
        size_t longest = 0;
        for (const std::string& l : lines) longest = std::max(longest, std::min<size_t>(l.size(), 38));
        const Image i = text();
        ASSERT_TRUE(i.shown);
        ASSERT_EQ(i.w, 16 * int(longest) + 8);
        ASSERT_EQ(i.h, h);
        const std::vector<uint32_t> want = drawn(lines, i.w, i.h, pitch);
        for (int y = 0; y < i.h; ++y)
            for (int x = 0; x < i.w; ++x)
                if (i.px[y * i.w + x] != want[size_t(y * i.w + x)]) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs";
                    return;
                }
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
    // One millisecond is a duration of its own, for the message and the bar.
    host_osd_push("blink", 1);
    host_osd_show_volume(50, 1);
    g_now += 1;
    EXPECT_FALSE(text().shown);
    EXPECT_EQ(host_osd_volume_image(nullptr, nullptr, nullptr), 0);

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


// Long messages wrap at word boundaries into at most three lines of 38
// columns; a "Title: rest" message keeps its title on a line of its own when
// the rest fits in two more; runs of spaces count as one; a word longer than
// a line is cut; what does not fit ends in "...".
TEST_F(OsdTest, MessagesWrapAsThePlayerReadsThem)
{
    const std::string w20(20, 'w'), x20(20, 'x'), y20(20, 'y'), z20(20, 'z'), w38(38, 'w'), x38(38, 'x');
    const std::string p19(19, 'p'), p37(37, 'p'), p38(38, 'p'), z50(50, 'z'), y36(36, 'y');
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"hello", {"hello"}},
        {"ab  cd  ef  gh  ij  kl  mn  op  qr  st", {"ab  cd  ef  gh  ij  kl  mn  op  qr  st"}},  // 38: as it is
        {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii", {"aaaa bbbb cccc dddd eeee ffff gggg", "hhhh iiii"}},
        {"   aaaa    bbbb cccc dddd eeee ffff gggg hhhh   ", {"aaaa bbbb cccc dddd eeee ffff gggg", "hhhh"}},
        {"ab " + z50, {"ab", std::string(38, 'z'), std::string(12, 'z')}},
        {"Save state: slot 3 written to the memory card folder just now",
         {"Save state:", "slot 3 written to the memory card", "folder just now"}},
        {"A rather long title of a message: its end", {"A rather long title of a message:", "its end"}},
        {p19 + ": " + w20 + " " + x20, {p19 + ":", w20, x20}},
        {"Title:     " + w20 + " " + x20, {"Title:", w20, x20}},
        {p37 + ": ab cd", {p37 + ":", "ab cd"}},
        {"ab  " + std::string(33, 'p') + ": cd ef", {"ab  " + std::string(33, 'p') + ":", "cd ef"}},  // kept as written
        {p38 + ": ab cd", {p38, ": ab cd"}},  // the title is too long to stand alone
        {"ab  cd:" + std::string(40, ' '), {"ab cd:"}},
        {"Note: " + w20 + " " + x20 + " " + y20, {"Note: " + w20, x20, y20}},  // the rest needs three lines
        {"Note: " + w20 + " " + x20 + " " + y20 + " " + z20, {"Note: " + w20, x20, y20 + "..."}},
        {w38 + " " + x38 + " " + y36 + " more", {w38, x38, std::string(35, 'y') + "..."}},
        {std::string(200, 'z'), {std::string(38, 'z'), std::string(38, 'z'), std::string(35, 'z') + "..."}},
    };
    static const int heights[] = {0, 24, 44, 64};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host_osd_push(c.text.c_str(), 1000);
        expect_lines(c.lines, 20, heights[c.lines.size()]);
    }
}

// Messages and the status line keep at most 255 bytes, diagnostic lines 37.
TEST_F(OsdTest, TextsAreCutToTheirRoom)
{
    host_osd_push(std::string(40, ' ').c_str(), 1000);  // spaces alone: the empty panel
    expect_lines({}, 20, 24);
    const std::string long_text(300, 'm');
    host_osd_push(long_text.c_str(), 1000);
    EXPECT_EQ(std::string(host_osd_message()), long_text.substr(0, 255));
    host_osd_reset();
    host_osd_set_diagnostics(std::string(50, 'd').c_str(), nullptr);
    expect_lines({std::string(37, 'd')}, 16, 24);
    host_osd_set_diagnostics(nullptr, std::string(50, 'e').c_str());
    expect_lines({std::string(37, 'e')}, 16, 24);
}

// With diagnostics up, the message (or else the status line) comes first,
// cut to 63 bytes, then the two lines, 116 bytes in all, in at most three
// lines; empty parts take no line.
TEST_F(OsdTest, DiagnosticLinesFollowTheMessage)
{
    const std::string m70(70, 'm'), a37(37, 'a'), b37(37, 'b');
    host_osd_set_diagnostics(nullptr, "gpu");
    expect_lines({"gpu"}, 16, 24);
    host_osd_set_diagnostics("cpu", nullptr);
    expect_lines({"cpu"}, 16, 24);
    host_osd_set_status("status");
    expect_lines({"status", "cpu"}, 16, 40);
    host_osd_set_diagnostics(nullptr, "gpu");
    expect_lines({"status", "gpu"}, 16, 40);
    host_osd_push(m70.c_str(), 1000);
    host_osd_set_diagnostics(a37.c_str(), b37.c_str());
    // 63 + 1 + 37 + 1 leaves 14 of the second line's bytes.
    expect_lines({m70.substr(0, 63), a37, b37.substr(0, 14)}, 16, 56);
    host_osd_reset();
    host_osd_set_diagnostics("a\nb", "c\nd");
    expect_lines({"a", "b", "c"}, 16, 56);
    host_osd_set_diagnostics("\n", nullptr);  // lines with nothing on them: the margins alone
    expect_lines({"", ""}, 16, 40);
}

// Whatever is up asks for presents; once it is gone, one more present wipes
// it, and then none until something new shows.
TEST_F(OsdTest, EachOverlayAsksForPresentsAndOneMoreWhenItGoes)
{
    g_now = 100000;  // far from the wrap: deadlines never set read as passed
    host_osd_reset();
    EXPECT_EQ(host_osd_needs_present(), 0);
    const struct {
        const char* name;
        void (*show)();
        void (*hide)();
    } cases[] = {
        {"message", [] { host_osd_push("m", 500); }, [] { g_now += 500; }},
        {"status", [] { host_osd_set_status("s"); }, [] { host_osd_set_status(""); }},
        {"diagnostics", [] { host_osd_set_diagnostics("d", nullptr); }, [] { host_osd_set_diagnostics("", ""); }},
        {"volume", [] { host_osd_show_volume(50, 500); }, [] { g_now += 500; }},
        {"rec badge", [] { host_osd_set_rec(1); }, [] { host_osd_set_rec(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        EXPECT_EQ(host_osd_needs_present(), 1);
        host_osd_present_done();
        EXPECT_EQ(host_osd_needs_present(), 1) << "still up";
        c.hide();
        EXPECT_EQ(host_osd_needs_present(), 1) << "the present that wipes it";
        host_osd_present_done();
        EXPECT_EQ(host_osd_needs_present(), 0);
    }
    // Clearing what was not up asks for nothing.
    host_osd_set_status(nullptr);
    host_osd_set_diagnostics(nullptr, nullptr);
    host_osd_set_rec(0);
    EXPECT_EQ(host_osd_needs_present(), 0);
}

// The volume bar: a 4-pixel frame around 232 rows that fill from the bottom
// in proportion, rounded.
TEST_F(OsdTest, TheVolumeBarFillsInProportion)
{
    // The bar is drawn beside a message's image and leaves it as it was.
    host_osd_push("level", 1000);
    ASSERT_NO_FATAL_FAILURE(expect_lines({"level"}, 20, 24));
    host_osd_show_volume(50, 1000);
    ASSERT_EQ(host_osd_volume_image(nullptr, nullptr, nullptr), 1);
    ASSERT_NO_FATAL_FAILURE(expect_lines({"level"}, 20, 24));
    for (const int pct : {50, 1, 3, 150, -5}) {
        SCOPED_TRACE(pct);
        host_osd_show_volume(pct, 1000);
        uint32_t* px = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(host_osd_volume_image(&px, &w, &h), 1);
        ASSERT_EQ(w, 32);
        ASSERT_EQ(h, 240);
        const int p = std::clamp(pct, 0, 100);
        const int rows = (p * 232 + 50) / 100;
        int bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool frame = y < 4 || y >= 236 || x < 4 || x >= 28;
                const uint32_t want = frame ? host_osd::kBarFrame : y >= 236 - rows ? host_osd::kText : host_osd::kBackground;
                if (px[y * w + x] != want && bad++ == 0) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
            }
    }
}

// The REC badge: a red disc in its first 16 columns, "REC" in red beside it,
// transparent elsewhere.
TEST_F(OsdTest, TheRecBadgeIsARedDiscAndItsName)
{
    host_osd_set_rec(1);
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_rec_image(&px, &w, &h), 1);
    std::vector<uint32_t> want(size_t(72 * 16), 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int dx = (x & ~1) - 7, dy = (y & ~1) - 7;
            if (dx * dx + dy * dy <= 64) want[size_t(y * 72 + x)] = host_osd::kRecRed;
        }
    for (int i = 0; i < 3; ++i) {
        const uint8_t* g = font8x8_glyph(static_cast<unsigned char>("REC"[i]));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if ((g[y / 2] >> (x / 2)) & 1) want[size_t(y * 72 + 24 + 16 * i + x)] = host_osd::kRecRed;
    }
    EXPECT_EQ(std::vector<uint32_t>(px, px + 72 * 16), want);
    // Drawing the volume bar beside it leaves the badge as it was.
    host_osd_show_volume(100, 1000);
    ASSERT_EQ(host_osd_volume_image(nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(host_osd_rec_image(&px, &w, &h), 1);
    EXPECT_EQ(std::vector<uint32_t>(px, px + 72 * 16), want);
}

// The rewind panel's rows that have slid in, from its top row; the frame
// after it left asks for one more present.
TEST_F(OsdTest, TheRewindPanelShowsTheRowsThatSlidIn)
{
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_savestate_frontend.host_osd_push = [](const char*, int32_t) {};
    psx_rewind_set_enabled(1);
    ASSERT_EQ(psx_rewind_configure(1, 2), 1);
    EXPECT_EQ(host_osd_rewind_image(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(host_osd_needs_present(), 0);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(host_osd_needs_present(), 1) << "the panel starts to slide in";
    psx_rewind_present_tick(1000);
    psx_rewind_present_tick(1060);
    const float slide = psx_rewind_slide();
    ASSERT_GT(slide, 0.1f);
    ASSERT_LT(slide, 0.9f);
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_rewind_image(&px, &w, &h), 1);
    const uint32_t* panel = nullptr;
    int32_t pw = 0, ph = 0;
    ASSERT_EQ(psx_rewind_overlay_image(&panel, &pw, &ph), 1);
    EXPECT_EQ(px, panel);
    EXPECT_EQ(w, pw);
    EXPECT_EQ(h, int(slide * float(ph) + 0.5f));
    psx_rewind_present_tick(2000);
    ASSERT_EQ(host_osd_rewind_image(&px, &w, &h), 1);
    EXPECT_EQ(h, ph) << "all in";
    ASSERT_EQ(psx_rewind_toggle(), 1);  // closes
    psx_rewind_present_tick(3000);
    psx_rewind_present_tick(4000);
    EXPECT_EQ(host_osd_needs_present(), 1) << "the panel was shown last";
    EXPECT_EQ(host_osd_rewind_image(&px, &w, &h), 0);
    EXPECT_EQ(host_osd_needs_present(), 1) << "the frame without it";
    host_osd_present_done();
    EXPECT_EQ(host_osd_needs_present(), 0);
    EXPECT_EQ(host_osd_rewind_image(&px, &w, &h), 0);
    psx_rewind_shutdown();
    psx_rewind_set_enabled(0);
    g_savestate_frontend = frontend;
}

// A host menu's image, while it has one.
TEST_F(OsdTest, TheMenuImageComesFromTheOpenMenu)
{
    static uint32_t menu_px[4] = {1, 2, 3, 4};
    static uint32_t* menu_image = menu_px;
    static int menu_w = 2, menu_h = 2;
    EXPECT_EQ(host_osd_menu_image(nullptr, nullptr, nullptr), 0) << "no menu";
    host_osd_set_menu_image_source(
        [](uint32_t** p, int* w, int* h) {
            *p = menu_image;
            *w = menu_w;
            *h = menu_h;
            return 1;
        },
        [] { return 1; });
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_menu_image(&px, &w, &h), 1);
    EXPECT_EQ(px, menu_px);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(host_osd_needs_present(), 1) << "the menu wants presents";
    for (const auto& [mw, mh] : {std::pair{0, 2}, std::pair{2, 0}}) {
        menu_w = mw, menu_h = mh;
        EXPECT_EQ(host_osd_menu_image(&px, &w, &h), 0) << mw << "x" << mh;
    }
    menu_w = menu_h = 1;
    EXPECT_EQ(host_osd_menu_image(&px, &w, &h), 1) << "one pixel is an image";
    menu_w = menu_h = 2;
    menu_image = nullptr;
    EXPECT_EQ(host_osd_menu_image(&px, &w, &h), 0) << "no pixels";
    menu_image = menu_px;
    host_osd_set_menu_image_source(
        [](uint32_t** p, int* w, int* h) {
            *p = menu_px;  // what it would show, but it has nothing now
            *w = *h = 2;
            return 0;
        },
        [] { return 0; });
    EXPECT_EQ(host_osd_menu_image(&px, &w, &h), 0);
    EXPECT_EQ(host_osd_needs_present(), 0);
    host_osd_set_menu_image_source(nullptr, nullptr);
}

// Asked for while nothing is up, the images say so and hand out nothing; the
// status line's image follows its text.
TEST_F(OsdTest, ImagesOfNothingAndOfANewStatus)
{
    uint32_t* px = reinterpret_cast<uint32_t*>(1);
    int w = 7, h = 7;
    EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    host_osd_set_status("ab");
    expect_lines({"ab"}, 20, 24);
    host_osd_set_status("abcd");
    expect_lines({"abcd"}, 20, 24);
    host_osd_set_diagnostics("x", nullptr);
    host_osd_set_diagnostics("x", nullptr);  // the same lines again
    expect_lines({"abcd", "x"}, 16, 40);
    host_osd_set_diagnostics("y", nullptr);
    expect_lines({"abcd", "y"}, 16, 40);
}

// Before anything is shown the program starts with nothing on screen, no
// present asked for, and the host volume at 100.
TEST(OsdAtStart, NothingIsUpAndTheVolumeIsFull)
{
    if (std::getenv("OSD_AT_START_CHILD")) {
        EXPECT_STREQ(host_osd_message(), "");
        EXPECT_EQ(host_osd_image(nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(host_osd_volume_image(nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(host_osd_rec_image(nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(host_osd_rewind_image(nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(host_osd_needs_present(), 0);
        EXPECT_EQ(host_volume_get(), 100);
        EXPECT_EQ(host_volume_adjust(1), 100);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("OSD_AT_START_CHILD=1", "OsdAtStart.*"));
}

// Composed into a window's renderer: the message at the top left, the
// volume bar centred at the right edge, the REC badge at the top right, a
// menu over the whole picture, each 8 pixels in at 480 lines.
class OsdDraw : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        host_osd_reset();
    }
    void TearDown() override
    {
        host_osd_set_menu_image_source(nullptr, nullptr);
        host_osd_reset();
        WindowTest::TearDown();
    }
    static uint32_t at(const std::vector<uint8_t>& rgb, int w, int x, int y)
    {
        const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    static std::vector<uint8_t> draw(platform::Renderer* r, int* w)
    {
        platform::renderer_clear(r, 0xFF00FF00u);  // green: transparent overlay pixels show it
        host_osd_draw_sdl(r);
        std::vector<uint8_t> rgb;
        int h = 0;
        EXPECT_TRUE(platform::renderer_read_rgb(r, &rgb, w, &h));
        return rgb;
    }
};

TEST_F(OsdDraw, EachOverlayHasItsPlace)
{
    host_osd_show_volume(50, 600000);  // outlive a slow present on a loaded machine
    host_osd_set_rec(1);
    for (int pass = 0; pass < 2; ++pass) {
        // A second renderer gets textures of its own.
        SCOPED_TRACE(pass);
        platform::Renderer* r = platform::renderer_create(sdl_window);
        ASSERT_NE(r, nullptr);
        int w = 0;
        const std::vector<uint8_t> rgb = draw(r, &w);
        ASSERT_EQ(w, 640);
        EXPECT_EQ(at(rgb, w, 599, 200), 0x00FF00u);
        EXPECT_EQ(at(rgb, w, 600, 120), 0xE0E0E0u) << "the bar's frame, 8 in from the right";
        EXPECT_EQ(at(rgb, w, 631, 359), 0xE0E0E0u);
        EXPECT_EQ(at(rgb, w, 632, 200), 0x00FF00u);
        EXPECT_EQ(at(rgb, w, 610, 119), 0x00FF00u);
        EXPECT_EQ(at(rgb, w, 610, 360), 0x00FF00u);
        EXPECT_EQ(at(rgb, w, 610, 200), 0x202020u) << "the empty half";
        EXPECT_EQ(at(rgb, w, 610, 300), 0xFFFFFFu) << "the full half";
        EXPECT_EQ(at(rgb, w, 560 + 7, 8 + 7), 0xE8262Au) << "the badge's disc";
        EXPECT_EQ(at(rgb, w, 560, 8), 0x00FF00u) << "its transparent corner";
        platform::renderer_destroy(r);
    }

    // A menu covers the picture; the bar stays over it.
    static uint32_t menu_px[4] = {0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu};
    host_osd_set_menu_image_source(
        [](uint32_t** p, int* w, int* h) {
            *p = menu_px;
            *w = *h = 2;
            return 1;
        },
        nullptr);
    platform::Renderer* r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    int w = 0;
    const std::vector<uint8_t> rgb = draw(r, &w);
    EXPECT_EQ(at(rgb, w, 0, 0), 0x0000FFu);
    EXPECT_EQ(at(rgb, w, 639, 479), 0x0000FFu);
    EXPECT_EQ(at(rgb, w, 600, 120), 0xE0E0E0u);
    platform::renderer_destroy(r);
}

// A longer message gets a wider panel; once everything is gone, the present
// that drew the screen without it asks for no more.
TEST_F(OsdDraw, TheMessagePanelFollowsItsTextAndLeavesNoPresentBehind)
{
    platform::Renderer* r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    int w = 0;
    for (const std::string& text : {std::string("Hi"), std::string("Hello there")}) {
        SCOPED_TRACE(text);
        host_osd_push(text.c_str(), 600000);
        const std::vector<uint8_t> rgb = draw(r, &w);
        const int right = 8 + 16 * int(text.size()) + 8;
        const std::vector<uint32_t> want = drawn({text}, right - 8, 24, 20);
        int wrong = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < right - 8; ++x) wrong += at(rgb, w, 8 + x, 8 + y) != (want[size_t(y * (right - 8) + x)] & 0xFFFFFFu);
        EXPECT_EQ(wrong, 0) << "the panel shows the text";
        EXPECT_EQ(at(rgb, w, right - 1, 8), 0x202020u);
        EXPECT_EQ(at(rgb, w, right, 8), 0x00FF00u);
        EXPECT_EQ(at(rgb, w, 8, 8 + 23), 0x202020u);
        EXPECT_EQ(at(rgb, w, 8, 8 + 24), 0x00FF00u);
    }
    host_osd_reset();
    host_osd_set_rec(1);
    draw(r, &w);
    host_osd_set_rec(0);
    EXPECT_EQ(host_osd_needs_present(), 1);
    const std::vector<uint8_t> rgb = draw(r, &w);
    EXPECT_EQ(at(rgb, w, 560 + 7, 8 + 7), 0x00FF00u) << "the badge is gone";
    EXPECT_EQ(host_osd_needs_present(), 0);
    platform::renderer_destroy(r);
}

// On a narrow logical screen the bar and the badge keep to the left margin
// where they would not fit at the right; a short one keeps the bar at the top.
TEST_F(OsdDraw, OverlaysThatDoNotFitKeepToTheMargin)
{
    platform::Renderer* r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(platform::renderer_set_logical_size(r, 40, 200));
    host_osd_show_volume(100, 600000);
    int w = 0;
    std::vector<uint8_t> rgb = draw(r, &w);
    // 40 x 200 logical shown 640 x 480: 2.4 output pixels a logical one.
    const auto out = [](double lx, double ly) { return std::pair<int, int>{int(lx * 2.4), int(ly * 2.4)}; };
    auto [fx, fy] = out(8 + 1, 8 + 1);
    EXPECT_EQ(at(rgb, w, fx, fy), 0xE0E0E0u) << "the bar's frame at (8, 8)";
    auto [gx, gy] = out(3, 20);
    EXPECT_EQ(at(rgb, w, gx, gy), 0x00FF00u) << "not at (0, 8), though margin and bar are exactly as wide as the screen";
    host_osd_reset();
    host_osd_set_rec(1);
    rgb = draw(r, &w);
    auto [rx, ry] = out(8 + 7, 8 + 7);
    EXPECT_EQ(at(rgb, w, rx, ry), 0xE8262Au) << "the badge's disc at (8, 8)";
    platform::renderer_destroy(r);

    // Exactly as wide as margin and badge, or as high as the bar: still kept to the margin.
    r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(platform::renderer_set_logical_size(r, 80, 240));  // 2 output pixels a logical one
    rgb = draw(r, &w);
    EXPECT_EQ(at(rgb, w, 2 * (8 + 7), 2 * (8 + 7)), 0xE8262Au) << "the badge at (8, 8)";
    EXPECT_EQ(at(rgb, w, 2 * 3, 2 * 15), 0x00FF00u) << "not at (0, 8)";
    host_osd_reset();
    host_osd_show_volume(100, 600000);
    rgb = draw(r, &w);
    EXPECT_EQ(at(rgb, w, 2 * (40 + 1), 2 * (8 + 1)), 0xE0E0E0u) << "the bar at (40, 8)";
    EXPECT_EQ(at(rgb, w, 2 * (40 + 10), 2 * 5), 0x00FF00u) << "not at (40, 0)";
    platform::renderer_destroy(r);
}

// On 960 lines and more the messages are drawn twice as large.
TEST_F(OsdDraw, TwiceTheLinesTwiceTheSize)
{
    std::string err;
    platform::Window* tall = platform::window_create("tall", 640, 960, false, &err);
    ASSERT_NE(tall, nullptr) << err;
    platform::Renderer* r = platform::renderer_create(tall);
    ASSERT_NE(r, nullptr);
    host_osd_push("Hi", 600000);
    int w = 0;
    const std::vector<uint8_t> rgb = draw(r, &w);
    EXPECT_EQ(at(rgb, w, 15, 15), 0x00FF00u);
    EXPECT_EQ(at(rgb, w, 16, 16), 0x202020u) << "scale 2, margin 16";
    EXPECT_EQ(at(rgb, w, 16 + 2 * 40 - 1, 16 + 2 * 24 - 1), 0x202020u);
    EXPECT_EQ(at(rgb, w, 16 + 2 * 40, 16), 0x00FF00u);
    platform::renderer_destroy(r);
    platform::window_destroy(tall);

    // At most eight times: a 4320-line logical screen (shown at a ninth) draws it as at 3840.
    r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(platform::renderer_set_logical_size(r, 640, 4320));
    const std::vector<uint8_t> big = draw(r, &w);
    EXPECT_EQ(at(big, w, 9, 9), 0x202020u) << "logical (81, 81): the panel's margin";
    EXPECT_EQ(at(big, w, 45, 20), 0x00FF00u) << "logical (405, 180): right of the 8 x 40 panel from 64";
    platform::renderer_destroy(r);
}

// A panel that grows a line gets a texture of its new height; no renderer,
// nothing drawn.
TEST_F(OsdDraw, APanelThatGrowsALineIsDrawnWhole)
{
    host_osd_set_rec(1);
    host_osd_set_rec(0);
    host_osd_draw_sdl(nullptr);
    EXPECT_EQ(host_osd_needs_present(), 1) << "nothing was drawn, the wipe is still owed";
    host_osd_present_done();
    platform::Renderer* r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    host_osd_set_status("abc");
    int w = 0;
    draw(r, &w);
    host_osd_set_diagnostics("abc", nullptr);
    const std::vector<uint8_t> rgb = draw(r, &w);
    EXPECT_EQ(at(rgb, w, 8, 8 + 39), 0x202020u) << "two 16-pixel lines and the margins";
    EXPECT_EQ(at(rgb, w, 8, 8 + 40), 0x00FF00u);
    const uint8_t* a = font8x8_glyph('a');
    int ink = 0, wrong = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool on = (a[y / 2] >> (x / 2)) & 1;
            const uint32_t p = at(rgb, w, 8 + 4 + x, 8 + 16 + 4 + y);
            ink += on;
            wrong += p != (on ? 0xFFFFFFu : 0x202020u);
        }
    ASSERT_GT(ink, 0);
    EXPECT_EQ(wrong, 0) << "the second line's 'a'";
    platform::renderer_destroy(r);
}

// The rewind panel slides up from the bottom edge, centred.
TEST_F(OsdDraw, TheRewindPanelSitsOnTheBottomEdge)
{
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_savestate_frontend.host_osd_push = [](const char*, int32_t) {};
    psx_rewind_set_enabled(1);
    ASSERT_EQ(psx_rewind_configure(1, 2), 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_present_tick(1000);
    psx_rewind_present_tick(2000);
    const uint32_t* panel = nullptr;
    int32_t pw = 0, ph = 0;
    ASSERT_EQ(psx_rewind_overlay_image(&panel, &pw, &ph), 1);
    ASSERT_EQ(pw, 640);
    platform::Renderer* r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    int w = 0;
    const std::vector<uint8_t> rgb = draw(r, &w);
    int differ = 0, opaque = 0;
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const uint32_t p = panel[y * pw + x];
            if ((p >> 24) != 0xFF) continue;  // only opaque panel pixels show as they are
            ++opaque;
            if (at(rgb, w, x, 480 - ph + y) != (p & 0xFFFFFFu) && differ++ == 0)
                ADD_FAILURE() << "panel pixel (" << x << ", " << y << ")";
        }
    ASSERT_GT(opaque, 0);
    int lit_above = 0;
    for (int y = 0; y < 480 - ph; ++y)
        for (int x = 0; x < 640; ++x) lit_above += at(rgb, w, x, y) != 0x00FF00u;
    EXPECT_EQ(lit_above, 0) << "nothing above the panel";
    platform::renderer_destroy(r);

    // On a screen twice as wide the panel is centred: columns 320 to 959 of 1280.
    r = platform::renderer_create(sdl_window);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(platform::renderer_set_logical_size(r, 1280, 480));  // half an output pixel a logical one
    const std::vector<uint8_t> wide = draw(r, &w);
    int left = 0, middle = 0;
    for (int y = 0; y < 240; ++y) {  // the logical screen fills the top half of the window
        for (int x = 0; x < 156; ++x) left += at(wide, w, x, y) != 0x00FF00u;
        for (int x = 164; x < 476; ++x) middle += at(wide, w, x, y) != 0x00FF00u;
    }
    EXPECT_EQ(left, 0) << "nothing left of the centred panel";
    EXPECT_GT(middle, 0);
    platform::renderer_destroy(r);

    // On 1080 lines the messages double, but the panel, as wide as the window
    // already, keeps its size.
    std::string err;
    platform::Window* tall = platform::window_create("tall", 640, 1080, false, &err);
    ASSERT_NE(tall, nullptr) << err;
    r = platform::renderer_create(tall);
    ASSERT_NE(r, nullptr);
    int tw = 0, th = 0;
    platform::renderer_output_size(r, &tw, &th);
    ASSERT_EQ(th, 1080);
    const std::vector<uint8_t> big = draw(r, &w);
    differ = 0;
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const uint32_t p = panel[y * pw + x];
            if ((p >> 24) != 0xFF) continue;
            if (at(big, w, x, 1080 - ph + y) != (p & 0xFFFFFFu) && differ++ == 0)
                ADD_FAILURE() << "panel pixel (" << x << ", " << y << ") on 1080 lines";
        }
    EXPECT_EQ(at(big, w, 320, 1080 - ph - 1), 0x00FF00u);
    platform::renderer_destroy(r);
    platform::window_destroy(tall);
    psx_rewind_shutdown();
    psx_rewind_set_enabled(0);
    g_savestate_frontend = frontend;
}

}  // namespace
