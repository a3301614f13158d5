// The launcher shell's rules that need no window: palettes, window fitting,
// the geometry file, the hand-over status file and the launch record checks.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/setup_jobs.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/theme.h"
#include "launcher/shell/widgets.h"
#include "tests/config/temp_tree.h"

namespace {

// A text whose terminator is the last byte before an unreadable page, so a
// read past its end faults instead of passing unseen.
class PageEndText {
public:
    // Maps two pages, closes the second and copies the text so that it ends exactly where the
    // first one ends. With 4096-byte pages "gb" takes 3 bytes at offset 4093, its terminator sits
    // at 4095, and reading offset 4096 faults. The text and its terminator must fit in one page.
    explicit PageEndText(const char* text) : page_(size_t(sysconf(_SC_PAGESIZE)))
    {
        base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // No access at all, so even a read of one byte too many stops the test.
        mprotect(base_ + page_, page_, PROT_NONE);
        const size_t n = std::strlen(text) + 1;
        text_ = base_ + page_ - n;
        std::memcpy(text_, text, n);
    }
    // Gives back both pages with the same length that was mapped.
    ~PageEndText() { munmap(base_, 2 * page_); }
    // A copy would hold the same mapping and unmap it a second time, so copying is ruled out.
    PageEndText(const PageEndText&) = delete;
    PageEndText& operator=(const PageEndText&) = delete;
    // The pointer is good only as long as this object lives.
    const char* get() const { return text_; }

private:
    size_t page_;
    char* base_ = nullptr;
    // Points into the mapping that base_ owns, so it is not freed by itself.
    char* text_ = nullptr;
};

// The table shows how much of an id counts. Letter case is ignored, "ps" and "ge" are enough for
// their palettes, and "gb" with an unknown third letter stays Gb. The n family needs all three
// characters, so "n6" and "n6x" fall back to Default, as do null and the empty text.
TEST(LauncherTheme, PaletteFollowsThePlatformId)
{
    const struct {
        const char* id;
        LauncherPalette want;
    } cases[] = {
        {"PSX", LauncherPalette::Psx},     {"psx", LauncherPalette::Psx},      {"Ps", LauncherPalette::Psx},
        {"pc", LauncherPalette::Default},  {"GB", LauncherPalette::Gb},        {"gbz", LauncherPalette::Gb},
        {"gbA", LauncherPalette::Gba},     {"gbc", LauncherPalette::Gbc},      {"ge", LauncherPalette::Genesis},
        {"gg", LauncherPalette::Default},  {"N64", LauncherPalette::N64},      {"n6x", LauncherPalette::Default},
        {"NES", LauncherPalette::Nes},     {"nds", LauncherPalette::Nds},      {"snes", LauncherPalette::Default},
        {"", LauncherPalette::Default},    {nullptr, LauncherPalette::Default}, {"n", LauncherPalette::Default},
        {"p", LauncherPalette::Default},   {"G", LauncherPalette::Default},    {"gxa", LauncherPalette::Default},
        {"gxc", LauncherPalette::Default}, {"ndx", LauncherPalette::Default},  {"nxs", LauncherPalette::Default},
        {"nx4", LauncherPalette::Default}, {"nex", LauncherPalette::Default},  {"n6", LauncherPalette::Default},
        {"NDS", LauncherPalette::Nds},     {"gen", LauncherPalette::Genesis},  {"gb", LauncherPalette::Gb},
    };
    // Only the characters up to the terminator are read.
    for (const auto& c : cases) {
        // Null is checked apart, because PageEndText measures its text with strlen.
        if (!c.id) {
            EXPECT_EQ(launcher_palette_for(nullptr), c.want) << "(null)";
            continue;
        }
        // Places the id against the closed page: for "gb" a look at the third character meets the
        // terminator, while a look at the fourth would fault.
        const PageEndText id(c.id);
        EXPECT_EQ(launcher_palette_for(id.get()), c.want) << c.id;
    }

    const LauncherTheme psx = launcher_theme_by_name("psx");
    EXPECT_FLOAT_EQ(psx.accent.b, 1.0f);
    EXPECT_FLOAT_EQ(psx.eyebrow.g, psx.accent.g);  // the psx eyebrow repeats its accent
    EXPECT_EQ(psx.scanlines, 0);
    EXPECT_FLOAT_EQ(psx.font_size, 18);
    EXPECT_EQ(launcher_theme_by_name("snes").scanlines, 1);
    const LauncherTheme gb = launcher_theme_by_name("gb");
    // The dark text on the light accent shares its red value with the window background.
    EXPECT_FLOAT_EQ(gb.on_accent.r, gb.window_bg.r);
}

// Goes through nine theme names and checks every field a palette has to fill, so a palette that
// leaves out a colour or a metric fails here under its own name.
TEST(LauncherTheme, EveryPaletteFillsTheWholeRecord)
{
    // The colours that set the palettes apart, and the scanline switch.
    const struct {
        const char* id;
        KvtColor accent, on_accent, eyebrow;
        int scanlines;
    } palettes[] = {
        {"psx", {.180f, .490f, 1, 1}, {1, 1, 1, 1}, {.180f, .490f, 1, 1}, 0},
        {"gba", {.463f, .427f, .945f, 1}, {1, 1, 1, 1}, {.463f, .427f, .945f, 1}, 0},
        {"nds", {.078f, .788f, .886f, 1}, {.020f, .043f, .055f, 1}, {.329f, .573f, .929f, 1}, 0},
        {"n64", {.878f, .227f, .184f, 1}, {1, 1, 1, 1}, {.204f, .451f, .878f, 1}, 0},
        {"nes", {.898f, .196f, .153f, 1}, {1, 1, 1, 1}, {.898f, .196f, .153f, 1}, 1},
        {"gbc", {.859f, .239f, .616f, 1}, {1, 1, 1, 1}, {.604f, .361f, 1, 1}, 0},
        {"gb", {.545f, .675f, .059f, 1}, {.043f, .055f, .031f, 1}, {.604f, .361f, 1, 1}, 0},
        {"genesis", {.090f, .635f, .902f, 1}, {1, 1, 1, 1}, {.090f, .635f, .902f, 1}, 1},
        {"snes", {.604f, .361f, 1, 1}, {1, 1, 1, 1}, {.604f, .361f, 1, 1}, 1},
    };
    // Compares exactly, without a tolerance: both sides are meant to hold the same constants, and
    // a near miss is a different colour.
    const auto same = [](const KvtColor& a, const KvtColor& b) {
        return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
    };
    for (const auto& p : palettes) {
        // Adds the theme's name to every failure below, which would otherwise not say which round
        // of the loop it came from.
        SCOPED_TRACE(p.id);
        const LauncherTheme t = launcher_theme_by_name(p.id);
        EXPECT_TRUE(same(t.accent, p.accent));
        EXPECT_TRUE(same(t.on_accent, p.on_accent));
        EXPECT_TRUE(same(t.eyebrow, p.eyebrow));
        EXPECT_EQ(t.scanlines, p.scanlines);
        const KvtColor* own[] = {&t.window_bg, &t.panel_bg, &t.surface,   &t.surface_hi, &t.control_bg,
                                 &t.control_hover, &t.border, &t.accent, &t.accent_dim, &t.on_accent,
                                 &t.eyebrow, &t.text, &t.text_muted};
        for (const KvtColor* c : own) {
            // These colours must be fully opaque. The number in the message is the colour's place
            // in the record counted from window_bg.
            EXPECT_EQ(c->a, 1.0f) << "colour " << (c - &t.window_bg);
            for (float v : {c->r, c->g, c->b}) {
                EXPECT_GE(v, 0.0f);
                EXPECT_LE(v, 1.0f);
            }
        }
        // The light text stays light and the backgrounds dark in every palette.
        EXPECT_GT(t.text.r, 0.9f);
        EXPECT_LT(t.window_bg.b, 0.1f);
        // The status colours and the shadow are the same in every palette, so they are compared
        // with constants and not with the table. The shadow is the one checked here that is partly
        // transparent.
        EXPECT_TRUE(same(t.success, {0.275f, 0.89f, 0.608f, 1}));
        EXPECT_TRUE(same(t.warning, {0.961f, 0.698f, 0.235f, 1}));
        EXPECT_TRUE(same(t.info, {0.22f, 0.882f, 0.902f, 1}));
        EXPECT_TRUE(same(t.shadow, {0, 0, 0, 0.18f}));
        // The order must match the list of wanted values below, as the two are compared by index:
        // index 5, for example, checks panel_rounding against 14.
        const float metrics[] = {t.space_xs,  t.space_s,   t.space_m,      t.space_l,      t.rounding,     t.panel_rounding,
                                 t.row_height, t.font_size, t.aux_metric_1, t.aux_metric_2, t.outline_width};
        const float want[] = {4, 8, 16, 24, 6, 14, 44, 18, 34, 13, 2.5f};
        for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(metrics[i], want[i]) << "metric " << i;
    }
}

TEST(LauncherTheme, StyleTakesTheThemesMetricsAndColours)
{
    // The style belongs to the current ImGui context, so one must exist before the theme is
    // applied. No frame is drawn, so no font or display size is needed.
    ImGuiContext* ctx = ImGui::CreateContext();
    const LauncherTheme t = launcher_theme_by_name("gb");
    launcher_theme_apply_style(t);
    const ImGuiStyle& s = ImGui::GetStyle();
    // The wanted numbers are the theme's metrics: 24 is space_l, 14 panel_rounding, 16 and 8 are
    // space_m and space_s, and 6 is rounding.
    EXPECT_EQ(s.WindowPadding.x, 24);
    EXPECT_EQ(s.WindowPadding.y, 24);
    EXPECT_EQ(s.WindowRounding, 14);
    EXPECT_EQ(s.ChildRounding, 14);
    EXPECT_EQ(s.ChildBorderSize, 1);
    EXPECT_EQ(s.FrameBorderSize, 1);
    EXPECT_EQ(s.FramePadding.x, 16);
    EXPECT_EQ(s.FramePadding.y, 8);
    EXPECT_EQ(s.ItemSpacing.x, 16);
    EXPECT_EQ(s.ItemSpacing.y, 8);
    EXPECT_EQ(s.FrameRounding, 6);
    EXPECT_EQ(s.GrabRounding, 6);
    const struct {
        ImGuiCol col;
        // A pointer to a member: it names the field of the theme to read, so the table can pair
        // each ImGui colour with its source.
        KvtColor LauncherTheme::*from;
    } colours[] = {
        {ImGuiCol_Text, &LauncherTheme::text},
        {ImGuiCol_TextDisabled, &LauncherTheme::text_muted},
        {ImGuiCol_WindowBg, &LauncherTheme::window_bg},
        {ImGuiCol_ChildBg, &LauncherTheme::surface},
        {ImGuiCol_PopupBg, &LauncherTheme::surface},
        {ImGuiCol_Border, &LauncherTheme::border},
        {ImGuiCol_FrameBg, &LauncherTheme::control_bg},
        {ImGuiCol_FrameBgHovered, &LauncherTheme::control_hover},
        {ImGuiCol_FrameBgActive, &LauncherTheme::control_hover},
        {ImGuiCol_ScrollbarBg, &LauncherTheme::surface},
        {ImGuiCol_ScrollbarGrab, &LauncherTheme::border},
        {ImGuiCol_ScrollbarGrabHovered, &LauncherTheme::control_hover},
        {ImGuiCol_CheckMark, &LauncherTheme::accent},
        {ImGuiCol_Button, &LauncherTheme::control_bg},
        {ImGuiCol_ButtonHovered, &LauncherTheme::control_hover},
        {ImGuiCol_ButtonActive, &LauncherTheme::accent},
        {ImGuiCol_Header, &LauncherTheme::control_hover},
        {ImGuiCol_HeaderHovered, &LauncherTheme::control_hover},
        {ImGuiCol_HeaderActive, &LauncherTheme::accent},
        {ImGuiCol_Separator, &LauncherTheme::border},
        {ImGuiCol_NavHighlight, &LauncherTheme::info},
    };
    for (const auto& c : colours) {
        // The theme's colour goes through the launcher's own conversion, so the comparison can be
        // exact.
        const ImVec4 want = kvt_v4(t.*c.from), got = s.Colors[c.col];
        EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z && got.w == want.w)
            << ImGui::GetStyleColorName(c.col);
    }
    // What the theme does not name keeps the dark style's value.
    ImGuiStyle dark;
    // Fills a separate style and leaves the current one alone; filling the current one would wipe
    // out what is being tested.
    ImGui::StyleColorsDark(&dark);
    for (ImGuiCol col : {ImGuiCol_TitleBg, ImGuiCol_SliderGrab, ImGuiCol_Tab, ImGuiCol_PlotLines}) {
        const ImVec4 a = s.Colors[col], b = dark.Colors[col];
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w) << ImGui::GetStyleColorName(col);
    }
    // A size the theme does not set keeps the value of a newly made style.
    EXPECT_EQ(s.ScrollbarSize, dark.ScrollbarSize);
    // The style reference s points into this context and must not be used after this line.
    ImGui::DestroyContext(ctx);
}

// The wanted size is 1100 x 880, and 64 is taken off each side of the display first. For 1000 x
// 700 that leaves 936 x 636; the smaller ratio, 636 / 880, gives 795 x 636, and the width is
// raised to 820. On 800 x 600 only 736 is left, less than 820, so the scaled width of about 670
// stays.
TEST(LauncherWindowFit, RequestedSizeIsFittedToTheUsableBounds)
{
    const struct {
        int uw, uh, want_w, want_h;
    } cases[] = {
        {1000, 700, 820, 636},  // scaled to 795 x 636, the width raised to 820
        {800, 600, int(1100 * std::min(736.0f / 1100, 536.0f / 880)), int(880 * std::min(736.0f / 1100, 536.0f / 880))},
        {64, 64, 1100, 880},    // too small to judge: kept
        {0, 0, 1100, 880},      // no display: kept
        {1920, 1080, 1100, 880}, // fits
        {2000, 700, 820, 636},   // wide enough, too short: still scaled
        {884, 700, 820, 636},    // the narrowest display that gets the 820 floor
    };
    for (const auto& c : cases) {
        // Starting from zero makes a call that forgets to write its results fail.
        int w = 0, h = 0;
        launcher_fit_window_size(c.uw, c.uh, 1100, 880, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.uw << "x" << c.uh;
        EXPECT_EQ(h, c.want_h) << c.uw << "x" << c.uh;
    }
    int w = 0, h = 0;
    // Both numbers must be at least 1: a zero on either side is refused, while a height of 1 is
    // still accepted.
    EXPECT_TRUE(launcher_parse_usable_bounds("1000x700", &w, &h));
    EXPECT_FALSE(launcher_parse_usable_bounds("1000x0", &w, &h));
    EXPECT_FALSE(launcher_parse_usable_bounds("0x700", &w, &h));
    EXPECT_TRUE(launcher_parse_usable_bounds("1000x1", &w, &h));
    EXPECT_EQ(h, 1);
    EXPECT_FALSE(launcher_parse_usable_bounds("", &w, &h));
    // Checks the override text against the detected scale: "2" replaces it, and "5" does not take
    // effect. A detected scale of 0 without an override becomes 1, so sizes are not multiplied by
    // zero.
    EXPECT_FLOAT_EQ(launcher_forced_scale(1.0f, "1.0"), 1.0f);
    EXPECT_FLOAT_EQ(launcher_forced_scale(1.0f, "5"), 1.0f);
    EXPECT_FLOAT_EQ(launcher_forced_scale(1.0f, "2"), 2.0f);
    EXPECT_FLOAT_EQ(launcher_forced_scale(0.0f, nullptr), 1.0f);
}

TEST(LauncherWindowFit, ColourKeyClearsPixelsNearTheCornerColour)
{
    // Key 10,20,30; a near pixel, an exact one and a far one.
    uint8_t px[] = {10, 20, 30, 255, 30, 40, 50, 255, 10, 20, 30, 255, 200, 0, 0, 255};
    uint8_t exact[sizeof px];
    // The call changes the pixels in place, so the first run works on a copy and the second still
    // finds the alphas at 255.
    std::memcpy(exact, px, sizeof px);
    // A negative tolerance acts like zero. The second pixel is 20 away from the key in each
    // channel and keeps its alpha, while the third equals the key and is cleared.
    launcher_apply_colorkey(exact, 4, 1, -5);
    EXPECT_EQ(exact[3], 0);
    EXPECT_EQ(exact[7], 255);
    EXPECT_EQ(exact[11], 0);
    // With a tolerance of 24 the difference of 20 is near enough, so the second pixel is cleared
    // too. The last one differs by 190 in red and stays.
    launcher_apply_colorkey(px, 4, 1, 24);
    EXPECT_EQ(px[7], 0);
    EXPECT_EQ(px[15], 255);
    LauncherTexture none{};
    launcher_texture_free(&none);  // a zero name is left alone
    // A load that fails answers with id 0, the same zero name that the free call above leaves
    // alone.
    EXPECT_EQ(launcher_texture_load("/nonexistent.png").id, 0u);
}

TEST(LauncherGeometry, FileRoundTripsAndRejectsBadValues)
{
    TempTree tree;
    // Longer than the 1024 bytes at which a path is refused below, so the refusal cannot be blamed
    // on this buffer.
    char path[1100];
    ASSERT_TRUE(launcher_geometry_path((tree.root() / "config.ini").c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), (tree.root() / "launcher-window.ini").string());
    // A settings path without a folder gives the bare file name, which is then relative to the
    // working folder.
    ASSERT_TRUE(launcher_geometry_path("config.ini", path, sizeof path));
    EXPECT_STREQ(path, "launcher-window.ini");
    ASSERT_TRUE(launcher_geometry_path("C:\\game\\cfg/x\\config.ini", path, sizeof path));
    EXPECT_STREQ(path, "C:\\game\\cfg/x\\launcher-window.ini") << "the later of the two separators";
    ASSERT_TRUE(launcher_geometry_path("/a\\b/config.ini", path, sizeof path));
    EXPECT_STREQ(path, "/a\\b/launcher-window.ini");
    // A folder of 1,004 bytes still takes the name; one of 1,005 does not.
    ASSERT_TRUE(launcher_geometry_path((std::string(1003, 'd') + "/c.ini").c_str(), path, sizeof path));
    // The folder is 1003 letters and a slash. With the 19 letters of the file name and the
    // terminator that makes 1004 + 19 + 1 = 1024 bytes; one letter more makes 1025 and is refused.
    EXPECT_EQ(std::string(path), std::string(1003, 'd') + "/launcher-window.ini");
    EXPECT_FALSE(launcher_geometry_path((std::string(1004, 'd') + "/c.ini").c_str(), path, sizeof path));
    // A refusal empties the buffer, so a caller who ignores the answer does not go on with the
    // path of an earlier call.
    EXPECT_STREQ(path, "");
    // With a size of 0 there is no room even for a terminator, so the old text has to stay as it
    // is.
    std::strcpy(path, "kept");
    EXPECT_FALSE(launcher_geometry_path("/g/config.ini", path, 0));
    EXPECT_STREQ(path, "kept");
    EXPECT_FALSE(launcher_geometry_path("/g/config.ini", nullptr, sizeof path));
    EXPECT_FALSE(launcher_geometry_path("", path, sizeof path));
    EXPECT_STREQ(path, "");
    std::strcpy(path, "kept");
    EXPECT_FALSE(launcher_geometry_path(nullptr, path, sizeof path));
    EXPECT_STREQ(path, "");

    const std::string file = tree.path("launcher-window.ini").string();
    launcher_geometry_write(file.c_str(), 900, 640);
    // The whole file is compared, comment line included, so any change to its layout shows up
    // here.
    EXPECT_EQ(TempTree::read(file), "# Launcher dimensions in logical UI units.\nlogical_width=900\nlogical_height=640\n");
    int w = 0, h = 0;
    ASSERT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 640);
    // The smallest width accepted is 200. A size out of range is not written at all, so the next
    // read still gives 900 x 640.
    launcher_geometry_write(file.c_str(), 199, 640);  // too narrow: the good file stays
    EXPECT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 900);
    // No file, no path: nothing is read and nothing is written.
    w = h = 7;
    EXPECT_FALSE(launcher_geometry_read(tree.path("missing.ini").c_str(), &w, &h));
    EXPECT_FALSE(launcher_geometry_read("", &w, &h));
    EXPECT_FALSE(launcher_geometry_read(nullptr, &w, &h));
    // The 7s show that a failed read leaves both results alone, so a caller can set its defaults
    // beforehand.
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 7);
    launcher_geometry_write(nullptr, 900, 640);
    launcher_geometry_write("", 900, 640);
    launcher_geometry_write(file.c_str(), 900, 16385);  // too tall
    launcher_geometry_write(file.c_str(), 16385, 640);  // too wide
    EXPECT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 640);
    launcher_geometry_write(file.c_str(), 16384, 200);  // both limits are still sizes to keep
    ASSERT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 16384);
    EXPECT_EQ(h, 200);

    // Each text is read as a whole file. Both keys are needed, spaces, tabs and a carriage return
    // after a number are allowed, and other characters are not. When a key comes twice the last
    // line counts, even if it is bad: 800 followed by "900x" leaves no width.
    const struct {
        const char* text;
        bool usable;
        int w;
    } cases[] = {
        {"logical_width=800\n", false, 0},
        {"logical_width=150\nlogical_height=700\n", false, 0},
        {"logical_width=800 \nlogical_height=700\r\n", true, 800},
        {"logical_width=800x\nlogical_height=700\n", false, 0},
        {"logical_width=800\nlogical_width=abc\nlogical_height=700\n", false, 0},
        {"logical_width=800\nlogical_height=700\nlogical_height=16385\n", false, 0},
        {"logical_width=800\t\nlogical_height=700\n", true, 800},
        {"logical_height=700\n", false, 0},
        {"logical_width=800\nlogical_height=700\nlogical_width=900x\n", false, 0},  // a later bad line clears
        {"logical_width=800\nlogical_height=700\nlogical_width=900\n", true, 900},   // a later good one replaces
    };
    for (const auto& c : cases) {
        tree.write("g.ini", c.text);
        int cw = 0, ch = 0;
        EXPECT_EQ(launcher_geometry_read(tree.path("g.ini").c_str(), &cw, &ch), c.usable) << c.text;
        // The table gives no width for the refused texts, so the value is compared only when the
        // file is usable.
        if (c.usable) {
            EXPECT_EQ(cw, c.w);
        }
    }
}

// A game side that settles every match it is given, unless told to refuse.
struct FakeMatch {
    // Counts the calls, so a test can prove that a record was turned away before the game saw it.
    int parsed = 0;
    // Counts the releases; the hand-over owes one for each match it has settled.
    int released = 0;
    // The record as it arrived last, for comparing it with the file.
    std::string text;
    const char* refusal = nullptr;  // parse fails, leaving this message
    bool unsettled = false;         // parse succeeds, settling fails
    int settle_answer = 1;          // with active: what settling answers for a settled record
    int active = 1;
    const char* error = "seat taken";
    // A static function, because the callback table takes plain function pointers; the object
    // comes back through user. An empty refusal is not null, so it still fails, only with no words
    // of its own.
    static int parse(void* user, const char* text, char* message, size_t size)
    {
        auto* self = static_cast<FakeMatch*>(user);
        ++self->parsed;
        self->text = text;
        if (!self->refusal) return 1;
        std::snprintf(message, size, "%s", self->refusal);
        return 0;
    }
    // Fails at once when unsettled is set. Otherwise it fills in slot 2 and session 77, with
    // active and the return value set apart from each other, so that a test can make them
    // disagree.
    static int settle(void* user, TolvikLauncherCNetplayLaunch* out)
    {
        *out = {};
        auto* self = static_cast<FakeMatch*>(user);
        if (self->unsettled) return 0;
        out->active = self->active;
        out->slot = 2;
        out->session_id = 77;
        return self->settle_answer;
    }
    static void release(void* user) { ++static_cast<FakeMatch*>(user)->released; }
    // Can be set to null or to an empty text, to try a game that has no explanation to give.
    static const char* last_error(void* user) { return static_cast<FakeMatch*>(user)->error; }
};

TEST(LauncherHandover, StatusFileSitsBesideTheRecordAndExplainsFailures)
{
    TempTree tree;
    FakeMatch match;
    TolvikLauncherCNetplayCallbacks table{};
    table.user = &match;
    table.parse_launch = FakeMatch::parse;
    table.launch_take = FakeMatch::settle;
    table.launch_release = FakeMatch::release;
    table.last_error = FakeMatch::last_error;
    TolvikLauncherCGameInfo info{};
    // info keeps a pointer to the table and not a copy, so the callbacks changed further down take
    // effect in the next call.
    info.netplay = &table;

    const std::string empty = tree.write("match.rec", "").string();
    char out[1024] = "untouched";
    EXPECT_EQ(launcher_netplay_handover(empty.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    // The status file takes the record's full path with ".status" added, and holds one line of
    // JSON.
    EXPECT_EQ(TempTree::read(empty + ".status"),
              "{\"ok\":false,\"why\":\"the launch record " + empty + " is empty or too large\"}\n");
    // The size is checked before the game is asked, so an empty record does not reach its parser.
    EXPECT_EQ(match.parsed, 0);

    // A record that is no regular file is refused without reading it.
    const std::string fifo = tree.path("pipe.rec").string();
    // Opening a pipe for reading normally waits for a writer, and there is none here. A hand-over
    // that opened it like a file would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(launcher_netplay_handover(fifo.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(fifo + ".status").find("cannot read the launch record"), std::string::npos);

    const std::string good = tree.write("good.rec", "{\"match\":1}").string();
    TolvikLauncherCSettings settings{};
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), &settings, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_STREQ(out, "/d.cue");
    // The 77 comes from the fake's settle, so the settled match has been carried into the caller's
    // settings.
    EXPECT_EQ(settings.netplay_launch.session_id, 77u);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":true}\n");
    EXPECT_EQ(match.text, "{\"match\":1}");  // the whole record, ended where the file ends
    // The match was settled once, and so it is released once.
    EXPECT_EQ(match.released, 1);

    // No output buffer, or one of no size, takes nothing.
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", nullptr, 1024), kLauncherPlay);
    std::strcpy(out, "kept");
    // The match still goes ahead: copying the disc path is left out, and the old text stays.
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, 0), kLauncherPlay);
    EXPECT_STREQ(out, "kept");

    // The game must offer both reading and settling.
    table.parse_launch = nullptr;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(good + ".status").find("update the game"), std::string::npos);
    // Put back before the next callback is removed, so that each case lacks exactly one.
    table.parse_launch = FakeMatch::parse;
    table.launch_take = nullptr;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(good + ".status").find("update the game"), std::string::npos);
    table.launch_take = FakeMatch::settle;

    // A record of exactly the size limit is read whole.
    const std::string limit = tree.write("limit.rec", std::string(4194304, 'L')).string();
    EXPECT_EQ(launcher_netplay_handover(limit.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    // The limit is 4194304 bytes, which is 4 x 1024 x 1024. This record has exactly that many; the
    // one refused below has one byte more.
    EXPECT_EQ(match.text.size(), 4194304u);

    // The smallest record still reaches the game; one past the size limit does not.
    const std::string tiny = tree.write("tiny.rec", "x").string();
    EXPECT_EQ(launcher_netplay_handover(tiny.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_EQ(match.text, "x");
    const std::string huge = tree.write("huge.rec", std::string(4194305, ' ')).string();
    // The count is kept, so the check after the call shows that the large record was not parsed.
    const int parsed_before = match.parsed;
    EXPECT_EQ(launcher_netplay_handover(huge.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(match.parsed, parsed_before);
    EXPECT_NE(TempTree::read(huge + ".status").find("is empty or too large"), std::string::npos);

    // The game's refusal, with and without its own words, and a match it cannot settle.
    match.refusal = "wrong build";
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":false,\"why\":\"wrong build\"}\n");
    // A refusal without words gets a general sentence instead of an empty reason.
    match.refusal = "";
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":false,\"why\":\"the game refused the launch record\"}\n");
    match.refusal = nullptr;
    // The parser accepts the record now and settling fails, so the message is made of a fixed
    // beginning and the text from last_error.
    match.unsettled = true;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"),
              "{\"ok\":false,\"why\":\"the game could not settle the match: seat taken\"}\n");
    // The five are three runs with good.rec, one with limit.rec and one with tiny.rec. The failed
    // runs add nothing.
    EXPECT_EQ(match.released, 5);  // once for each match settled
    // A one-letter refusal is the game's own; a record settled but not active, or active but refused, fails;
    // without the game's error text the message ends at "match".
    match.unsettled = false;
    match.refusal = "x";
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":false,\"why\":\"x\"}\n");
    match.refusal = nullptr;
    // Success needs both a nonzero answer and an active match; either one missing gives the same
    // failure. The last three rows have no usable error text: an empty one, a null one, and no
    // callback at all.
    const struct {
        int answer, active;
        const char* error;
        bool with_error_operation;
        const char* why;
    } unsettled[] = {
        {1, 0, "seat taken", true, "the game could not settle the match: seat taken"},
        {0, 1, "seat taken", true, "the game could not settle the match: seat taken"},
        {0, 1, "", true, "the game could not settle the match"},
        {0, 1, nullptr, true, "the game could not settle the match"},
        {0, 1, "seat taken", false, "the game could not settle the match"},
    };
    for (const auto& c : unsettled) {
        match.settle_answer = c.answer;
        match.active = c.active;
        match.error = c.error;
        // Takes the callback itself away, which is a different case from a callback that returns
        // null.
        table.last_error = c.with_error_operation ? FakeMatch::last_error : nullptr;
        EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
        EXPECT_EQ(TempTree::read(good + ".status"), std::string("{\"ok\":false,\"why\":\"") + c.why + "\"}\n");
    }
    EXPECT_EQ(match.released, 5);
    // Restores the settings that let a match succeed, for the mod checks below.
    match.settle_answer = match.active = 1;
    table.last_error = FakeMatch::last_error;

    // The game's mods are cleared for the match with the disc the host chose; a refusal ends the hand-over.
    struct Mods {
        int result = 1;
        // Starts as "none", a text no call here passes, so it shows whether commit has run.
        std::string disc = "none";
        static int commit(void* user, const char* disc)
        {
            auto* self = static_cast<Mods*>(user);
            self->disc = disc;
            return self->result;
        }
    } mods;
    TolvikLauncherCModProvider provider{};
    // Only user is set at first: the missing commit_netplay must be skipped and must not stop the
    // match.
    provider.user = &mods;
    info.mod_provider = &provider;
    match.unsettled = false;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_EQ(mods.disc, "none");  // a provider without the operation is passed by
    provider.commit_netplay = Mods::commit;
    // A null disc path reaches the mods and the caller's buffer as an empty text, not as a null
    // pointer.
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, nullptr, out, sizeof out), kLauncherPlay);
    EXPECT_EQ(mods.disc, "");
    EXPECT_STREQ(out, "");
    mods.result = 0;
    // Kept for comparison: when the mods refuse, the caller's settings stay inactive and no
    // release is counted.
    const int released = match.released;
    TolvikLauncherCSettings untouched{};
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), &untouched, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(mods.disc, "/d.cue");
    EXPECT_EQ(match.released, released);
    EXPECT_EQ(untouched.netplay_launch.active, 0);
    EXPECT_EQ(TempTree::read(good + ".status"),
              "{\"ok\":false,\"why\":\"the game's mods could not be cleared for the match\"}\n");

    // Without the game's hand-over operations.
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, nullptr, nullptr, out, sizeof out), kLauncherClosed);
    // With no game information at all the reason is the same as for a missing callback.
    EXPECT_NE(TempTree::read(good + ".status").find("update the game"), std::string::npos);

    // Quotes and backslashes get a backslash in front, and the tab and the 0x01 byte each become a
    // space. The two UTF-8 bytes of the accented letter pass unchanged. The 0x01 and the real
    // space after it give the two spaces near the end.
    handoff_status(good.c_str(), false, "say \"no\"\there \\ caf\xc3\xa9!\x01\x20\x21");
    EXPECT_EQ(TempTree::read(good + ".status"),
              "{\"ok\":false,\"why\":\"say \\\"no\\\" here \\\\ caf\xc3\xa9!  !\"}\n");

    // Without a record path there is no status file, not even one in the working folder.
    const std::filesystem::path was = std::filesystem::current_path();
    // Moves into an empty folder, because an empty record path with ".status" added would be a
    // file name relative to the working folder.
    std::filesystem::current_path(tree.mkdir("cwd"));
    handoff_status("", false, "x");
    handoff_status(nullptr, true, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
    // Goes back before the tree is removed; the working folder belongs to the whole process and
    // later tests depend on it.
    std::filesystem::current_path(was);
}

// The entry's two runs that open no window: the file-picker self-test and a
// match handed over through TOLVIK_NETPLAY_LAUNCH.
TEST(LauncherEntry, SelfTestAndHandOverRunWithoutAWindow)
{
    TempTree tree;
    // Copied before setenv changes the variable, and put back at the end, since PATH is shared
    // with every later test.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH now names only an empty folder, so no desktop file picker program can be found through
    // it and the self-test reports the built-in one.
    setenv("PATH", tree.mkdir("no-pickers").c_str(), 1);
    const std::string record = tree.write("match.rec", "{\"match\":1}").string();
    FakeMatch match;
    TolvikLauncherCNetplayCallbacks table{};
    table.user = &match;
    table.parse_launch = FakeMatch::parse;
    table.launch_take = FakeMatch::settle;
    TolvikLauncherCGameInfo info{};
    info.netplay = &table;
    char out[1024] = "untouched";
    TolvikLauncherCSettings settings{};

    // The self-test comes first; a relaunch path of an earlier run is forgotten.
    launcher::launcher_record_relaunch_exe("/old/brinefall_2");
    setenv("TOLVIK_UI_PICKER_SELFTEST", "1", 1);
    // Both variables are set on purpose, to show which is looked at first. The checks below find
    // the hand-over variable still there and the record not parsed.
    setenv("TOLVIK_NETPLAY_LAUNCH", record.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tolvik_launcher_run_window("T", &settings, &info, "", "/d.cue", out, sizeof out), kLauncherNoWindow);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("builtin_fallback=yes"), std::string::npos);
    char exe[512] = "none";
    // A result of 0 means no path is recorded: the one from before the run was dropped when the
    // run started.
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(exe, sizeof exe), 0);
    EXPECT_NE(std::getenv("TOLVIK_NETPLAY_LAUNCH"), nullptr);
    EXPECT_EQ(match.parsed, 0);
    // With this still set, the next run would do the self-test again and not reach the hand-over.
    unsetenv("TOLVIK_UI_PICKER_SELFTEST");

    // The hand-over answers for the entry and takes the variable with it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window("T", &settings, &info, "", "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("netplay handoff: /d.cue -> session 77, slot 2"),
              std::string::npos);
    // The variable is taken away even though the match succeeded, so the case below has to set it
    // again.
    EXPECT_EQ(std::getenv("TOLVIK_NETPLAY_LAUNCH"), nullptr);
    EXPECT_STREQ(out, "/d.cue");
    EXPECT_EQ(settings.netplay_launch.session_id, 77u);
    EXPECT_EQ(match.text, "{\"match\":1}");
    EXPECT_EQ(TempTree::read(record + ".status"), "{\"ok\":true}\n");

    // A failed hand-over also takes the variable and opens no window.
    setenv("TOLVIK_NETPLAY_LAUNCH", record.c_str(), 1);
    testing::internal::CaptureStderr();
    // There is no game information, so the hand-over fails. It answers closed and does not go on
    // to a normal launcher window.
    EXPECT_EQ(tolvik_launcher_run_window("T", nullptr, nullptr, "", "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("update the game"), std::string::npos);
    EXPECT_EQ(std::getenv("TOLVIK_NETPLAY_LAUNCH"), nullptr);
    EXPECT_NE(TempTree::read(record + ".status").find("\"ok\":false"), std::string::npos);
    setenv("PATH", saved_path.c_str(), 1);
}

// The relaunch path is given whole or not at all: a cut path names no program.
TEST(LauncherEntry, RelaunchPathIsGivenWholeOrNotAtAll)
{
    // Larger than the 512 bytes a recorded path may take, so the last refusal below cannot come
    // from this buffer.
    char out[600];
    // Recording null forgets the path. It is done first because the record outlives a single test.
    launcher::launcher_record_relaunch_exe(nullptr);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, sizeof out), 0);
    launcher::launcher_record_relaunch_exe("/p/brinefall_2");
    // Fills the buffer with a known letter, so a write past the end of the path can be seen.
    std::memset(out, 'x', sizeof out);
    // The path has 14 letters and needs 15 bytes with its terminator. A size of 15 just fits; 14
    // would cut the terminator off and gives 0.
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, 15), 1);
    EXPECT_STREQ(out, "/p/brinefall_2");
    EXPECT_EQ(out[15], 'x') << "nothing is written past the terminator";
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, 14), 0);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, 0), 0);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(nullptr, sizeof out), 0);
    // 511 letters and the terminator make 512 bytes, the longest path that is kept. One letter
    // more is not kept at all, not even shortened.
    launcher::launcher_record_relaunch_exe(std::string(511, 'a').c_str());
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, sizeof out), 1);
    EXPECT_EQ(std::strlen(out), 511u);
    launcher::launcher_record_relaunch_exe(std::string(512, 'a').c_str());
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, sizeof out), 0);
    // Leaves nothing recorded for the tests that run after this one.
    launcher::launcher_record_relaunch_exe(nullptr);
}

}  // namespace
