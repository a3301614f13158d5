// The views drawn into a Dear ImGui context without a window: the texts they
// show are read back through Dear ImGui's text log (which ends on the clipboard).
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/model_settings.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/cover_tools.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/netplay_views.h"
#include "launcher/shell/pak_cards.h"
#include "launcher/shell/save_views.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/file_pickers.h"
#include "tests/config/temp_tree.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"

namespace fs = std::filesystem;

namespace {

// Text vertices (not strokes) of the last frame in that colour.
int text_drawn(ImU32 colour)
{
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    int vertices = 0;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active)
            for (const ImDrawVert& v : w->DrawList->VtxBuffer)
                if (v.col == colour && (v.uv.x != white.x || v.uv.y != white.y)) ++vertices;
    return vertices;
}

// The left edge of the last frame's text in that colour (FLT_MAX when none was drawn).
float text_left(ImU32 colour)
{
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    float left = FLT_MAX;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active)
            for (const ImDrawVert& v : w->DrawList->VtxBuffer)
                if (v.col == colour && (v.uv.x != white.x || v.uv.y != white.y)) left = std::min(left, v.pos.x);
    return left;
}

// The lowest edge of the last frame's text in that colour (-FLT_MAX when none was drawn).
float text_bottom(ImU32 colour)
{
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    float bottom = -FLT_MAX;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active)
            for (const ImDrawVert& v : w->DrawList->VtxBuffer)
                if (v.col == colour && (v.uv.x != white.x || v.uv.y != white.y)) bottom = std::max(bottom, v.pos.y);
    return bottom;
}

TEST_F(HeadlessUi, VerdictHeadlineFollowsTheDiscCheck)
{
    const std::string disc = tree_.write("disc.cue", "FILE \"disc.bin\" BINARY\n").string();
    const ImU32 green = kvt_u32(theme_.success), amber = kvt_u32(theme_.warning),
                red = ImGui::ColorConvertFloat4ToU32(ImVec4(0.945f, 0.322f, 0.322f, 1));
    const struct {
        int verdict;
        const char* headline;
        ImU32 colour;
    } cases[] = {{1, "Disc verified", green},
                 {2, "Disc verified (warnings)", amber},
                 {3, "Disc verification failed", red},
                 {7, "Disc not recognized", amber}};
    for (const auto& c : cases) {
        auto m = shell_test::model_with(disc.c_str(), c.verdict);
        EXPECT_STREQ(verdict_headline(m.get()).text, c.headline);
        const std::string shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
        EXPECT_NE(shown.find(c.headline), std::string::npos) << shown;
        EXPECT_GT(text_drawn(c.colour), 0) << c.headline;
    }
    // No model at all reads as no disc.
    EXPECT_STREQ(verdict_headline(nullptr).text, "No disc selected");
    EXPECT_EQ(verdict_headline(nullptr).colour, 0);
    EXPECT_NE(in_window([&] { draw_verdict_block(nullptr, theme_, 400, false, true); }).find("No disc selected"),
              std::string::npos);
    // Without a disc the headline is muted like the row labels: no text in a verdict colour.
    auto none = shell_test::model_with("", 1);
    const std::string shown = in_window([&] { draw_verdict_block(none.get(), theme_, 400, false, false); });
    EXPECT_NE(shown.find("No disc selected"), std::string::npos);
    EXPECT_EQ(text_drawn(green) + text_drawn(amber) + text_drawn(red), 0);
    EXPECT_NE(shown.find("Serial"), std::string::npos);
    EXPECT_EQ(shown.find("Tracks"), std::string::npos);  // no netplay, no track row
}

// The checklist's marks, counted by colour: strokes (not text) of the last
// frame in that colour, two strokes to a check or a cross.
int marks_drawn(ImU32 colour)
{
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    int vertices = 0;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active)
            for (const ImDrawVert& v : w->DrawList->VtxBuffer)
                if (v.col == colour && v.uv.x == white.x && v.uv.y == white.y) ++vertices;
    return vertices;
}

// The left and right edges of the last frame's strokes in that colour.
std::pair<float, float> marks_span(ImU32 colour)
{
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    float left = FLT_MAX, right = -FLT_MAX;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active)
            for (const ImDrawVert& v : w->DrawList->VtxBuffer)
                if (v.col == colour && v.uv.x == white.x && v.uv.y == white.y)
                    left = std::min(left, v.pos.x), right = std::max(right, v.pos.x);
    return {left, right};
}

TEST_F(HeadlessUi, VerdictMarksAndTracksFollowTheDiscFacts)
{
    // Strokes drawn without the line texture keep the white pixel, unlike text.
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    // One mark alone gives the strokes' vertex count.
    in_window([&] { state_mark(true, theme_, nullptr); });
    const int per_mark = marks_drawn(kvt_u32(theme_.success));
    ASSERT_GT(per_mark, 0);
    const ImU32 green = kvt_u32(theme_.success), amber = kvt_u32(theme_.warning),
                red = ImGui::ColorConvertFloat4ToU32(ImVec4(0.945f, 0.322f, 0.322f, 1));
    const auto marks = [&](ImU32 c) { return marks_drawn(c) / per_mark; };

    const std::string disc = tree_.write("disc.cue", "FILE \"disc.bin\" BINARY\n").string();
    auto m = shell_test::model_with(disc.c_str(), 1);
    // Without verdict pictures the headline carries a mark too: headline, serial, region, header.
    std::string shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
    EXPECT_EQ(marks(green), 4);
    EXPECT_EQ(marks(amber), 0);
    EXPECT_NE(shown.find("SCUS-94900"), std::string::npos);
    EXPECT_NE(shown.find("NTSC-U"), std::string::npos);
    EXPECT_NE(shown.find("OK"), std::string::npos);

    // The row marks stand in the block's last 28 pixels (the headline's mark is a picture here).
    g_verdict_ok = {11, 64, 32};
    frame(sized_window("test", 600, 800, [&] { draw_verdict_block(m.get(), theme_, 400, false, true); }));
    EXPECT_EQ(marks(green), 3);
    const auto [left, right] = marks_span(green);
    const float block_right = ImGui::GetStyle().WindowPadding.x + 400;
    EXPECT_GE(left, block_right - 28) << right;
    EXPECT_LE(right, block_right);
    g_verdict_ok = {};

    // A header that does not match crosses its own row only.
    m->disc_known = 0;
    shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
    EXPECT_NE(shown.find("Mismatch"), std::string::npos) << shown;
    EXPECT_EQ(marks(green), 3);
    EXPECT_EQ(marks(amber), 1);

    // With netplay the track row tells the count and whether the tracks were checked.
    m->netplay_enabled = 1;
    m->disc_known = 1;
    m->disc_track_count = 1;
    shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
    EXPECT_NE(shown.find("Tracks"), std::string::npos) << shown;
    EXPECT_EQ(marks(green), 5);
    m->disc_checked = 0;
    in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
    EXPECT_EQ(marks(green), 4);
    EXPECT_EQ(marks(amber), 1);
    frame(sized_window("test", 600, 800, [&] { draw_verdict_block(m.get(), theme_, 400, false, true); }));
    EXPECT_GE(marks_span(amber).first, ImGui::GetStyle().WindowPadding.x + 400 - 28) << "the track mark's column";
    // No count and no note: no row.
    m->disc_track_count = 0;
    shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
    EXPECT_EQ(shown.find("Tracks"), std::string::npos) << shown;

    // A serial refused by the check: headline and serial crossed in the refusal red,
    // and the note, newly shown, asks the dashboard to scroll to it.
    auto refused = shell_test::model_with(disc.c_str(), 3);
    g_disc_note_reveal = false;
    in_window([&] { draw_verdict_block(refused.get(), theme_, 400, false, false); });
    EXPECT_FALSE(g_disc_note_reveal) << "the wizard does not reveal";
    g_disc_note_top = g_disc_note_bottom = 1e6f;  // both must be set to the note's own edges
    in_window([&] { draw_verdict_block(refused.get(), theme_, 400, false, true); });
    EXPECT_EQ(marks(red), 2);
    EXPECT_EQ(marks(green), 2);  // region and header
    EXPECT_TRUE(g_disc_note_reveal);
    EXPECT_LT(g_disc_note_top, g_disc_note_bottom);
    EXPECT_LT(g_disc_note_bottom - g_disc_note_top, 4 * ImGui::GetTextLineHeight()) << "the note's own bottom";
    g_disc_note_reveal = false;

    // No disc: dashes and no marks at all.
    auto none = shell_test::model_with("", 1);
    none->netplay_enabled = 1;
    none->disc_track_count = 2;  // left from an earlier disc
    shown = in_window([&] { draw_verdict_block(none.get(), theme_, 400, false, false); });
    EXPECT_EQ(marks(green) + marks(amber) + marks(red), 0);
    EXPECT_EQ(shown.find("OK"), std::string::npos);
    EXPECT_EQ(shown.find("Tracks"), std::string::npos) << shown;
}

// Serial and region show the disc's own text, or a dash when there is no disc or no text.
TEST_F(HeadlessUi, VerdictRowsShowTheDiscFactsOrADash)
{
    const std::string disc = tree_.write("disc.cue", "FILE \"disc.bin\" BINARY\n").string();
    const std::string dash = glyph_or("\xE2\x80\x94", "-");
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    in_window([&] { state_mark(true, theme_, nullptr); });
    const int per_mark = marks_drawn(kvt_u32(theme_.success));
    ASSERT_GT(per_mark, 0);
    // The log writes a table's cells as "| key | value | mark |".
    const auto cell = [](const std::string& shown, const std::string& key) {
        const size_t at = shown.find("| " + key + " | ");
        if (at == std::string::npos) return std::string("(no row)");
        const size_t from = at + key.size() + 5;
        return shown.substr(from, shown.find(" |", from) - from);
    };
    const struct {
        bool disc;
        const char *serial, *region;  // as the model holds them
        std::string serial_cell, region_cell;
        int ticks;  // green marks: headline, serial, region, header
    } cases[] = {
        {true, "X", "J", "X", "J", 4},  // one letter is a value
        {true, "", "", dash, dash, 2},
        {false, "SCUS-94900", "NTSC-U", dash, dash, 0},  // left from an earlier disc
    };
    for (const auto& c : cases) {
        auto m = shell_test::model_with(c.disc ? disc.c_str() : "", 1);
        std::snprintf(m->disc_serial, sizeof m->disc_serial, "%s", c.serial);
        std::snprintf(m->disc_region, sizeof m->disc_region, "%s", c.region);
        const std::string shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, false); });
        EXPECT_EQ(cell(shown, "Serial"), c.serial_cell) << shown;
        EXPECT_EQ(cell(shown, "Region"), c.region_cell) << shown;
        EXPECT_EQ(marks_drawn(kvt_u32(theme_.success)) / per_mark, c.ticks) << c.serial;
    }
}

// The rows that appear only for some discs, the note's colour and the plain disc selector.
TEST_F(HeadlessUi, VerdictExtraRowsNoteColourAndSelector)
{
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    in_window([&] { state_mark(true, theme_, nullptr); });
    const int per_mark = marks_drawn(kvt_u32(theme_.success));
    ASSERT_GT(per_mark, 0);
    const ImU32 amber = kvt_u32(theme_.warning), red = ImGui::ColorConvertFloat4ToU32(ImVec4(0.945f, 0.322f, 0.322f, 1));
    const std::string disc = tree_.write("disc.cue", "FILE \"disc.bin\" BINARY\n").string();
    const std::string dash = glyph_or("\xE2\x80\x94", "-");

    // Refused by the setup kit: its own row with a red cross, beside the headline's and the serial's.
    auto refused = shell_test::model_with(disc.c_str(), 3);
    refused->disc_refused_in_setup = 1;
    std::string shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(refused.get(), theme_, 400, false, false); }));
    EXPECT_NE(shown.find("| Disc image | Not the image this kit was made from |"), std::string::npos) << shown;
    EXPECT_EQ(marks_drawn(red) / per_mark, 3);
    EXPECT_GT(text_drawn(red), 0) << "the serial note of a refused disc is red";
    EXPECT_EQ(text_drawn(amber), 0) << "the serial note of a refused disc is not amber";
    // With a picture for the headline, every red mark stands in the block's last 28 pixels.
    g_verdict_bad = {13, 40, 40};
    frame(sized_window("test", 600, 800, [&] { draw_verdict_block(refused.get(), theme_, 400, false, false); }));
    EXPECT_EQ(marks_drawn(red) / per_mark, 2);
    EXPECT_GE(marks_span(red).first, ImGui::GetStyle().WindowPadding.x + 400 - 28);
    g_verdict_bad = {};
    auto accepted = shell_test::model_with(disc.c_str(), 1);
    accepted->disc_refused_in_setup = 1;
    shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(accepted.get(), theme_, 400, false, false); }));
    EXPECT_EQ(shown.find("Disc image"), std::string::npos) << "only a refused disc has the row";
    EXPECT_EQ(marks_drawn(red), 0);

    // A netplay track note without a count: the row shows a dash, the note is amber and not revealed.
    accepted->disc_refused_in_setup = 0;
    accepted->netplay_enabled = 1;
    accepted->disc_track_count = 0;
    accepted->disc_checked = 0;
    std::snprintf(accepted->disc_note, sizeof accepted->disc_note, "%s", "Track 2 differs");
    g_disc_note_reveal = false;
    shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(accepted.get(), theme_, 400, false, true); }));
    const size_t tracks = shown.find("Tracks");
    ASSERT_NE(tracks, std::string::npos) << shown;
    const std::string row = shown.substr(tracks, shown.find('\n', tracks) - tracks);
    EXPECT_NE(row.find(dash), std::string::npos) << row;
    EXPECT_NE(shown.find("Track 2 differs"), std::string::npos);
    EXPECT_GT(text_drawn(amber), 0);
    EXPECT_EQ(text_drawn(red), 0);
    EXPECT_FALSE(g_disc_note_reveal);
    accepted->disc_track_count = 1;
    shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(accepted.get(), theme_, 400, false, true); }));
    const size_t at = shown.find("Tracks");
    const std::string counted = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_EQ(counted.rfind("Tracks | 1 |", 0), 0u) << counted;
    EXPECT_EQ(counted.find(dash), std::string::npos) << counted;
    // A one-letter note without a count still gives the row, and is shown; the note's wrap ends with it.
    accepted->disc_track_count = 0;
    std::snprintf(accepted->disc_note, sizeof accepted->disc_note, "%s", "X");
    float wrap_after = 0;
    shown = frame(sized_window("test", 600, 800, [&] {
        draw_verdict_block(accepted.get(), theme_, 400, false, true);
        wrap_after = ImGui::GetCurrentWindow()->DC.TextWrapPos;
    }));
    EXPECT_NE(shown.find("Tracks"), std::string::npos) << shown;
    EXPECT_GT(text_drawn(amber), 0) << "the one-letter note";
    EXPECT_LT(wrap_after, 0.0f);
    accepted->disc_track_count = 1;
    accepted->netplay_enabled = 0;
    shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(accepted.get(), theme_, 400, false, true); }));
    EXPECT_EQ(shown.find("Tracks"), std::string::npos) << "a track count shows only for netplay";

    // The selector in its plain form, asked for or not.
    const std::string one = tree_.write("game1.cue", "FILE \"game1.bin\" BINARY\n").string();
    const std::string two = tree_.write("game2.cue", "FILE \"game2.bin\" BINARY\n").string();
    const TolvikLauncherCDisc discs[] = {{1, nullptr, one.c_str()}, {2, nullptr, two.c_str()}};
    TolvikLauncherCGameInfo info = shell_test::game_info();
    info.discs = discs;
    info.disc_count = 2;
    TolvikLauncherCSettings settings{};
    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), &settings, &info, one.c_str());
    shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(m.get(), theme_, 400, true, false); }));
    EXPECT_NE(shown.find("Disc Selection"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Disc to boot"), std::string::npos);
    shown = frame(sized_window("test", 600, 800, [&] { draw_verdict_block(m.get(), theme_, 400, false, false); }));
    EXPECT_EQ(shown.find("Disc Selection"), std::string::npos);
}

// The screen rectangle of the last frame's picture drawn with texture `id` (empty when none was).
ImRect image_rect(uintptr_t name)
{
    const ImTextureID id = reinterpret_cast<ImTextureID>(name);
    ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    const ImDrawData* d = ImGui::GetDrawData();
    for (int l = 0; d && l < d->CmdListsCount; ++l) {
        const ImDrawList* dl = d->CmdLists[l];
        for (const ImDrawCmd& c : dl->CmdBuffer) {
            if (c.UserCallback || c.GetTexID() != id) continue;
            for (unsigned i = 0; i < c.ElemCount; ++i) r.Add(dl->VtxBuffer[dl->IdxBuffer[c.IdxOffset + i] + c.VtxOffset].pos);
        }
    }
    return r.Min.x <= r.Max.x ? r : ImRect();
}

// Each headline has its own picture, as wide as its proportions give at 1.35 lines high;
// a picture of no height is drawn square, and a missing one leaves a mark or a gap.
TEST_F(HeadlessUi, VerdictPictureFollowsTheHeadline)
{
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;  // marks are strokes, not text
    const std::string disc = tree_.write("disc.cue", "FILE \"disc.bin\" BINARY\n").string();
    g_verdict_ok = {11, 64, 32};
    g_verdict_warn = {12, 30, 60};
    g_verdict_bad = {13, 40, 40};
    g_verdict_none = {14, 90, 30};
    const struct {
        int verdict;  // -1: no disc
        uintptr_t id;
        float aspect;
    } cases[] = {{1, 11, 2}, {2, 12, 0.5f}, {3, 13, 1}, {7, 14, 3}, {0, 14, 3}, {-1, 14, 3}};
    for (const auto& c : cases) {
        auto m = shell_test::model_with(c.verdict < 0 ? "" : disc.c_str(), c.verdict);
        in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, false); });
        const float h = 1.35f * ImGui::GetTextLineHeight();
        const ImRect r = image_rect(c.id);
        EXPECT_NEAR(r.GetHeight(), h, 0.01f) << c.verdict;
        EXPECT_NEAR(r.GetWidth(), h * c.aspect, 0.01f) << c.verdict;
        for (uintptr_t other : {11, 12, 13, 14}) {
            if (other != c.id) {
                EXPECT_EQ(image_rect(other).GetWidth(), 0.0f) << c.verdict << " drew " << other;
            }
        }
    }
    // A picture one pixel high keeps its proportions; one of no height is drawn square.
    // The headline follows the picture on its line, whatever the picture's width.
    const struct {
        int width, height;
        float drawn;  // width in lines of the picture's height
    } sizes[] = {{3, 1, 3}, {64, 0, 1}};
    auto m = shell_test::model_with(disc.c_str(), 1);
    std::vector<float> gaps;
    for (const auto& s : sizes) {
        g_verdict_ok = {11, s.width, s.height};
        in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, false); });
        EXPECT_NEAR(image_rect(11).GetWidth(), s.drawn * 1.35f * ImGui::GetTextLineHeight(), 0.01f) << s.height;
        gaps.push_back(text_left(kvt_u32(theme_.success)) - image_rect(11).Max.x);
    }
    EXPECT_NEAR(gaps[0], gaps[1], 1.0f) << "positions are whole pixels";
    EXPECT_GE(gaps[0], 5.0f);
    EXPECT_LE(gaps[0], 9.0f);
    // With no disc and no picture a gap of the picture's size keeps the block's rows where a square picture puts them.
    auto none = shell_test::model_with("", 0);
    const ImU32 muted = kvt_u32(theme_.text_muted);
    g_verdict_none = {14, 30, 30};
    in_window([&] { draw_verdict_block(none.get(), theme_, 400, false, false); });
    const float with_picture = text_bottom(muted);
    g_verdict_none = {};
    in_window([&] { draw_verdict_block(none.get(), theme_, 400, false, false); });
    EXPECT_FLOAT_EQ(text_bottom(muted), with_picture);
    // Sizes without a texture draw nothing: the headline is centred as if there were no picture.
    g_verdict_ok = {};
    in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, false); });
    const float plain = text_left(kvt_u32(theme_.success));
    ASSERT_LT(plain, FLT_MAX);
    g_verdict_ok = {0, 900, 10};
    in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, false); });
    EXPECT_FLOAT_EQ(text_left(kvt_u32(theme_.success)), plain);
    // The headline is centred in the block's width: half of what the width gives up.
    in_window([&] { draw_verdict_block(m.get(), theme_, 200, false, false); });
    EXPECT_FLOAT_EQ(plain - text_left(kvt_u32(theme_.success)), 100);
    g_verdict_ok = g_verdict_warn = g_verdict_bad = g_verdict_none = {};
}

TEST_F(HeadlessUi, RefusedDiscShowsTheNoteAndBlocksPlayWithItsTooltip)
{
    const std::string disc = tree_.write("other.cue", "FILE \"other.bin\" BINARY\n").string();
    auto m = shell_test::model_with(disc.c_str(), 3);
    EXPECT_FALSE(launcher_model_can_launch(m.get()));
    EXPECT_EQ(play_disabled_reason(m.get()), "Select a verified Disc first");

    std::string shown = frame([&] { draw_ui(m.get(), theme_, 1100); });
    EXPECT_NE(shown.find("Disc verification failed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("This disc is SLUS-00001. This build needs SCUS-94900."), std::string::npos);
    // Hover the disabled PLAY: it sits at the footer's right; find its row from the bottom.
    bool tooltip = false;
    for (float y = 880 - 24; y > 700 && !tooltip; y -= 6) {
        shown = frame([&] { draw_ui(m.get(), theme_, 1100); }, ImVec2(1100 - 24 - 105, y));
        tooltip = shown.find("Select a verified Disc first") != std::string::npos;
    }
    EXPECT_TRUE(tooltip);
}

TEST_F(HeadlessUi, StartFromRowsTellDurationsAndOtherBuilds)
{
    LauncherStartEntry replay{};
    replay.kind = 2;
    replay.frames = 3725;
    replay.power_on = 1;
    replay.partial = 1;
    std::strcpy(replay.label, "Replay");
    EXPECT_NE(start_row_second_line(replay).find("1:02 \xC2\xB7 from power-on \xC2\xB7 not finished"), std::string::npos);
    replay.frames = 60 * 60 * 10 + 59 * 60;
    replay.power_on = 0;
    replay.partial = 0;
    const std::string line = start_row_second_line(replay);
    EXPECT_NE(line.find("10:59 \xC2\xB7 from a save state"), std::string::npos) << line;
    EXPECT_EQ(line.find("not finished"), std::string::npos);

    LauncherStartEntry state{};
    state.kind = 1;
    state.disc = 2;
    state.build_match = 2;
    std::strcpy(state.label, "Slot 1");
    EXPECT_EQ(start_row_first_line(state), "Slot 1 \xC2\xB7 Disc 2");

    auto m = shell_test::model_with("", 1);
    m->start_from_offered = 1;
    replay.build_match = 2;
    const LauncherStartEntry rows[] = {state, replay};
    StartScanSummary summary{};
    summary.dropped_replays = 2;
    launcher_model_set_start_entries(m.get(), rows, 2, &summary);
    std::string shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_NE(shown.find("2 older ones are not listed."), std::string::npos) << shown;
    EXPECT_NE(shown.find("Not checked: whether this build made them"), std::string::npos);
    EXPECT_EQ(shown.find("Another build made"), std::string::npos);
    launcher_model_select_start(m.get(), 0);
    shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_NE(shown.find("Another build made this save state. This build refuses it and starts from power-on."),
              std::string::npos);
    launcher_model_select_start(m.get(), 1);
    shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_NE(shown.find("Another build made this replay. It may go out of sync."), std::string::npos);
    launcher_model_select_start(m.get(), -1);
    shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_EQ(shown.find("Another build made"), std::string::npos);
}

// Each row sits in its kind's section, the empty section says how to make one,
// and a click on a row (or on Power on) is the choice handed to the game.
TEST_F(HeadlessUi, StartFromSectionsHintAndClicksChoose)
{
    auto m = shell_test::model_with("", 1);
    m->start_from_offered = 1;
    const auto draw = sized_window("test", 600, 860, [&] { draw_start_from(m.get(), theme_, 500, 0); });
    const char* state_hint = "No save state yet. In the game, the save-state menu (F7) makes one.";
    const char* replay_hint = "No replay yet. Tick Record replay below, or record in the game (F12).";
    std::string shown = frame(draw);
    const size_t states_at = shown.find("Save states"), replays_at = shown.find("Replays");
    ASSERT_NE(states_at, std::string::npos) << shown;
    ASSERT_NE(replays_at, std::string::npos) << shown;
    EXPECT_LT(states_at, shown.find(state_hint));
    EXPECT_LT(shown.find(state_hint), replays_at);
    EXPECT_LT(replays_at, shown.find(replay_hint));
    for (const char* absent : {"not listed", "Not checked", "Another build made"})
        EXPECT_EQ(shown.find(absent), std::string::npos) << absent;

    LauncherStartEntry rows[2]{};
    rows[0].kind = 2;
    rows[0].frames = 600;
    std::strcpy(rows[0].label, "Boss rush");
    rows[1].kind = 1;
    std::strcpy(rows[1].label, "Slot 3");
    StartScanSummary summary{};
    summary.codegen_known = 1;
    summary.other_group_states = 3;
    launcher_model_set_start_entries(m.get(), rows, 2, &summary);
    shown = frame(draw);
    EXPECT_EQ(shown.find(state_hint), std::string::npos) << shown;
    EXPECT_EQ(shown.find(replay_hint), std::string::npos);
    const size_t other = shown.find("3 of the other BIOS or of another program are not listed.");
    EXPECT_LT(shown.find("Save states"), other);
    EXPECT_LT(other, shown.find("Replays"));
    EXPECT_EQ(shown.find("Not checked"), std::string::npos);

    EXPECT_TRUE(press_item(draw, "start_from", "##start1"));
    EXPECT_EQ(launcher_model_start_selected(m.get()), 1);
    EXPECT_TRUE(press_item(draw, "start_from", "##start0"));
    EXPECT_EQ(launcher_model_start_selected(m.get()), 0);
    EXPECT_TRUE(press_item(draw, "start_from", "##power_on"));
    EXPECT_EQ(launcher_model_start_selected(m.get()), -1);

    // A replay alone leaves the save states empty.
    launcher_model_set_start_entries(m.get(), rows, 1, &summary);
    shown = frame(draw);
    EXPECT_NE(shown.find(state_hint), std::string::npos) << shown;
    EXPECT_EQ(shown.find(replay_hint), std::string::npos);
}

TEST_F(HeadlessUi, TabRowsAndPanelsFollowTheirRules)
{
    EXPECT_EQ(tui_tab_columns(4, 4, 100, 500, 4), 4);
    EXPECT_EQ(tui_tab_columns(4, 4, 200, 500, 4), 2);
    EXPECT_EQ(tui_tab_columns(4, 4, 300, 500, 4), 1);
    EXPECT_EQ(tui_tab_columns(2, 2, 300, 500, 4), 1);
    // At the edges: a tab exactly as wide as its column still fits, and so does exactly half the width.
    EXPECT_EQ(tui_tab_columns(4, 4, 122, 500, 4), 4);
    EXPECT_EQ(tui_tab_columns(4, 4, 123, 500, 4), 2);
    EXPECT_EQ(tui_tab_columns(4, 4, 248, 500, 4), 2);
    EXPECT_EQ(tui_tab_columns(4, 4, 249, 500, 4), 1);
    int result = -1;
    in_window([&] {
        const char* labels[] = {"A", "B", "C", "D"};
        result = tui_tab_rows("t", 4, 0, labels, nullptr, 400, dash_tabs_look(theme_), 4, -1);
    });
    EXPECT_EQ(result, 3);
    in_window([&] {
        const char* labels[] = {"A", "B", "C"};
        result = tui_tab_rows("t", 3, 12, labels, nullptr, 400, dash_tabs_look(theme_), 4, 0);
    });
    EXPECT_EQ(result, 2);
    // The gamepad's shoulders step through the player tabs, and not while the left face button is held.
    const auto tabs_with = [&](ImGuiNavInput_ held, ImGuiNavInput_ also) {
        ImGuiIO& io = ImGui::GetIO();
        int tab = -1;
        for (bool down : {true, false}) {
            io.NavInputs[held] = io.NavInputs[also] = down ? 1.0f : 0.0f;
            ImGui::NewFrame();
            ImGui::Begin("test");
            if (down) tab = tui_player_tabs(4, 0, nullptr, 400, dash_tabs_look(theme_), "Player");
            ImGui::End();
            ImGui::Render();
        }
        return tab;
    };
    EXPECT_EQ(tabs_with(ImGuiNavInput_FocusNext, ImGuiNavInput_FocusNext), 1);
    EXPECT_EQ(tabs_with(ImGuiNavInput_FocusPrev, ImGuiNavInput_FocusPrev), 3);
    EXPECT_EQ(tabs_with(ImGuiNavInput_FocusNext, ImGuiNavInput_Menu), 0);

    EXPECT_EQ(launcher_panel_find("Game"), nullptr);
    EXPECT_NE(launcher_panel_find("game"), nullptr);
    EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
    int count = 0;
    EXPECT_EQ(launcher_panels_all(&count), launcher_panel_find("game"));
    EXPECT_EQ(count, 12);
    EXPECT_EQ(launcher_panels_all(nullptr), launcher_panel_find("game"));
    auto m = shell_test::model_with("", 1);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("tpak"), m.get()), 0);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("save"), m.get()), 1);
    EXPECT_EQ(launcher_panel_available(nullptr, m.get()), 0);
    // Without a model only the panels that always apply are available.
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("save"), nullptr), 0);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("video"), nullptr), 1);
    // A page takes only the panels its list names, and of those only the available ones.
    const char* const page[] = {"game", "tpak", "save", nullptr};
    EXPECT_EQ(launcher_page_takes(page, "save", m.get()), launcher_panel_find("save"));
    EXPECT_EQ(launcher_page_takes(page, "controller", m.get()), nullptr);
    EXPECT_EQ(launcher_page_takes(page, "tpak", m.get()), nullptr);
    EXPECT_EQ(launcher_page_takes(nullptr, "game", m.get()), nullptr);
}

// A mod provider with the built-in enhancement features and the runtime's
// display feature, recording every write in order.
struct FakeProvider {
    struct Option {
        std::string feature, id, value;
        std::vector<std::string> choices;
    };
    struct Feature {
        std::string package, id;
        bool enabled;
    };
    std::vector<Feature> features;
    std::vector<Option> options;
    std::vector<std::string> calls;
    std::string fail_enable;  // the feature whose enable fails
    TolvikLauncherCModProvider table{};

    FakeProvider()
    {
        features = {{"psx.enhancement.internal-resolution", "internal-resolution", true},
                    {"psx.enhancement.image-filtering", "image-filtering", true},
                    {"psx.enhancement.pgxp", "pgxp", false},
                    {"psx.enhancement.crt-filter", "crt-filter", false},
                    {"psx.runtime.settings", "display", true}};
        options = {{"internal-resolution", "resolution", "1x", {"1x", "2x", "4x"}},
                   {"image-filtering", "smoothing", "sharp", {"sharp", "smooth"}},
                   {"image-filtering", "texture_filtering", "nearest", {"nearest", "bilinear"}},
                   {"image-filtering", "fmv_filtering", "nearest", {"nearest", "bicubic"}}};
        for (const char* o : {"video.geometry_correction", "video.perspective_texturing", "video.antialiasing_mode",
                              "video.dithering", "video.texture_lod", "video.anisotropic_filtering",
                              "video.fmv_chroma_smoothing", "video.accurate_blending", "video.bloom", "video.post_shader",
                              "video.supersample"})
            options.push_back({"display", o, "", {}});
        table.user = this;
        table.error = [](void* u) { return static_cast<FakeProvider*>(u)->fail_enable.empty() ? "" : "pgxp is busy"; };
        table.feature_count = [](void* u) { return int(static_cast<FakeProvider*>(u)->features.size()); };
        table.feature_get = [](void* u, int i, TolvikLauncherCModFeature* out) {
            const Feature& f = static_cast<FakeProvider*>(u)->features[size_t(i)];
            std::strcpy(out->id, f.id.c_str());
            std::strcpy(out->package_id, f.package.c_str());
            std::strcpy(out->name, f.id.c_str());
            out->enabled = f.enabled;
            out->option_count = static_cast<FakeProvider*>(u)->count(f.id);
            return 1;
        };
        table.feature_option_get = [](void* u, const char*, const char* feature, int i, TolvikLauncherCModOption* out) {
            const Option* o = static_cast<FakeProvider*>(u)->nth(feature, i);
            if (!o) return 0;
            std::strcpy(out->id, o->id.c_str());
            std::strcpy(out->value, o->value.c_str());
            out->kind = o->choices.empty() ? 3 : 1;
            out->choice_count = int(o->choices.size());
            return 1;
        };
        table.feature_choice_get = [](void* u, const char*, const char* feature, const char* option, int i,
                                      TolvikLauncherCModChoice* out) {
            for (const Option& o : static_cast<FakeProvider*>(u)->options)
                if (o.feature == feature && o.id == option && i < int(o.choices.size())) {
                    std::strcpy(out->value, o.choices[size_t(i)].c_str());
                    return 1;
                }
            return 0;
        };
        table.feature_enable = [](void* u, const char*, const char* feature, int on) {
            auto* self = static_cast<FakeProvider*>(u);
            self->calls.push_back(std::string(on ? "+" : "-") + feature);
            if (self->fail_enable == feature) return 0;
            for (Feature& f : self->features)
                if (f.id == feature) f.enabled = on;
            return 1;
        };
        table.feature_set_option = [](void* u, const char*, const char* feature, const char* option, const char* value) {
            auto* self = static_cast<FakeProvider*>(u);
            self->calls.push_back(std::string(option) + "=" + value);
            for (Option& o : self->options)
                if (o.feature == feature && o.id == option) o.value = value;
            return 1;
        };
    }
    int count(const std::string& feature) const
    {
        int n = 0;
        for (const Option& o : options) n += o.feature == feature;
        return n;
    }
    const Option* nth(const char* feature, int i) const
    {
        for (const Option& o : options)
            if (o.feature == feature && i-- == 0) return &o;
        return nullptr;
    }
};

std::unique_ptr<LauncherModel> settings_model(FakeProvider& fake)
{
    auto m = shell_test::model_with("", 1);
    m->mod_provider = &fake.table;
    m->has_file = 1;
    std::strcpy(m->file_path, "/games/brinefall.cue");
    m->disc_verdict = 1;
    m->renderer_offered = 1;
    m->frame_interp_offered = 1;
    static const char* const renderers[] = {"Software", "OpenGL"};
    m->renderer_labels = renderers;
    m->renderer_label_count = 2;
    return m;
}

TEST_F(HeadlessUi, BestPresetWritesInOrderAndAFailingEnableKeepsTheWrites)
{
    FakeProvider fake;
    auto m = settings_model(fake);
    ASSERT_TRUE(psx_preset_available(m.get()));
    ASSERT_TRUE(psx_apply_preset(m.get(), true));
    const std::vector<std::string> want = {
        "resolution=4x", "smoothing=smooth", "texture_filtering=bilinear", "fmv_filtering=bicubic",
        "video.geometry_correction=true", "video.perspective_texturing=true", "video.antialiasing_mode=fxaa_hq",
        "video.dithering=fine", "video.texture_lod=mipmap", "video.anisotropic_filtering=16",
        "video.fmv_chroma_smoothing=true", "video.accurate_blending=true", "video.bloom=0", "video.post_shader=",
        "video.supersample=1", "+internal-resolution", "+image-filtering", "-pgxp", "-crt-filter"};
    EXPECT_EQ(fake.calls, want);
    EXPECT_EQ(m->settings.renderer, 1);
    EXPECT_STREQ(psx_preset_in_force(m.get()), "Best");
    m->settings.renderer = 0;
    EXPECT_STREQ(psx_preset_in_force(m.get()), "Custom");

    fake.calls.clear();
    fake.fail_enable = "pgxp";
    EXPECT_FALSE(psx_apply_preset(m.get(), false));
    EXPECT_EQ(fake.calls.size(), 18u) << "stops at the failing enable";
    EXPECT_EQ(fake.options[0].value, "1x") << "earlier writes stay";
    EXPECT_STREQ(m->mod_error, "pgxp is busy");
    const std::string shown = in_window([&] { draw_psx_settings_page(m.get(), theme_, 1); });
    EXPECT_NE(shown.find("pgxp is busy"), std::string::npos);

    // A choice list without the Best value, or a locked option, closes both presets.
    fake.options[0].choices = {"1x", "2x"};
    EXPECT_FALSE(psx_preset_available(m.get()));
}

TEST_F(HeadlessUi, ImageFilteringTurnedOffStaysOff)
{
    FakeProvider fake;
    auto m = settings_model(fake);
    fake.features[1].enabled = false;
    in_window([&] { draw_psx_settings_page(m.get(), theme_, 1); });
    EXPECT_FALSE(fake.features[1].enabled);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(HeadlessUi, GeneralPageColumnsFollowTheWidth)
{
    auto m = shell_test::model_with("", 1);
    for (auto [w, cols] : {std::pair{759.0f, 1}, {760.0f, 2}, {1000.0f, 2}, {1179.0f, 2}, {1200.0f, 3}})
        EXPECT_EQ(psx_general_columns(m.get(), w), cols) << w;
    m->player_count = 4;  // the multitap is offered
    EXPECT_EQ(psx_general_columns(m.get(), 1200), 4);
}

TEST_F(HeadlessUi, ShaderPresetsAreListedByName)
{
    for (const char* f : {"crt/royale-fast.GLSLP", "zeta.glsl", "alpha_two.glsl", "Alpha.glsl", "_wip/draft.glsl",
                          ".hidden.glsl", "notes.txt"})
        tree_.write(std::string("shaders/") + f, "void main(){}\n");
    refresh_shader_presets_in(tree_.path("shaders").string());
    std::vector<std::string> names;
    for (const ShaderPresetEntry& e : g_shader_presets) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha Two", "Crt Royale Fast", "Zeta"}));
    EXPECT_TRUE(shader_path_matches(g_shader_presets[0].path, tree_.path("shaders/Alpha.glsl").c_str()));
    EXPECT_FALSE(shader_path_matches(g_shader_presets[0].path, ""));
    refresh_shader_presets_in(tree_.path("missing").string());
    EXPECT_TRUE(g_shader_presets.empty());

    // A path stored relative to the program's folder still names its preset.
    tree_.write("app/assets/shaders/crt.glsl", "void main(){}\n");
    const std::string program_dir = lm_exe_dir();
    lm_set_exe_dir(tree_.path("app").c_str());
    refresh_shader_presets_in(tree_.path("app/assets/shaders").string());
    ASSERT_EQ(g_shader_presets.size(), 1u);
    EXPECT_TRUE(shader_path_matches(g_shader_presets[0].path, "assets/shaders/crt.glsl"));
    EXPECT_FALSE(shader_path_matches(g_shader_presets[0].path, "assets/shaders/other.glsl"));
    lm_set_exe_dir(program_dir.c_str());
}

TEST_F(HeadlessUi, PickedShaderPresetIsStoredWhereTheConsoleLooksForIt)
{
    tree_.write("shaders/crt/royale.glsl", "void main(){}\n");
    const std::string root = tree_.path("shaders").string();
    const std::string preset = tree_.path("shaders/crt/royale.glsl").string();

    // The SNES core finds its shader under the assets folder, whatever the working folder.
    TolvikLauncherCGameInfo info = shell_test::game_info();
    info.system_name = "SUPER NINTENDO";
    info.platform_id = "snes";
    TolvikLauncherCSettings settings{};
    LauncherModel snes{};
    launcher_model_init(&snes, &settings, &info, "");
    EXPECT_EQ(shader_preset_stored_path(&snes, preset, root), "assets/shaders/crt/royale.glsl");

    // The others store it relative to the working folder.
    auto psx = shell_test::model_with("", 1);
    const std::string from_cwd = fs::relative(preset, fs::current_path()).string();
    EXPECT_EQ(shader_preset_stored_path(psx.get(), preset, root), from_cwd);
    EXPECT_EQ(fs::path(from_cwd).is_relative(), true);
}

TEST_F(HeadlessUi, SavePanelShowsCardsAndTheirBlocks)
{
    EXPECT_EQ(memcard_used_text(0x4003), "3 / 15");
    EXPECT_EQ(memcard_used_text(0), "0 / 15");
    auto m = shell_test::model_with("", 1);
    std::strcpy(m->settings.memcard_path[0], "/saves/slot-a.mcd");
    m->settings.memcard_path[1][0] = '\0';
    char name[40];
    memcard_name(m.get(), 0, name, sizeof name);
    EXPECT_STREQ(name, "slot-a.mcd");
    memcard_name(m.get(), 1, name, sizeof name);
    EXPECT_STREQ(name, "Memory Card 2");
    EXPECT_EQ(memcard_grid_columns(700, 3), 2);
    EXPECT_EQ(memcard_grid_columns(200, 3), 1);
    const std::string shown = in_window([&] { panel_save_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("slot-a.mcd"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/ 15"), std::string::npos);
}

TEST_F(HeadlessUi, ControllerAndHotkeyPanelsShowTheBindings)
{
    auto m = shell_test::model_with("", 1);
    const std::string cfg = tree_.path("config.ini").string(), kb = tree_.path("keybinds.ini").string();
    tree_.write("config.ini", "[KeyMap]\nQuickSave = F5\nQuickLoad = F5\n");
    launcher_binds_load(m.get(), cfg.c_str(), kb.c_str());
    EXPECT_EQ(launcher_hotkey_conflict(m.get(), 18, "F5"), 19);
    EXPECT_EQ(launcher_hotkey_conflict(m.get(), 18, "Shift+F5"), -1);
    m->settings.source_kind[0] = 1;
    std::string shown = in_window([&] { panel_controller_config_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("KEYBOARD BINDINGS - PLAYER 1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Return"), std::string::npos);
    shown = in_window([&] { panel_controller_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("connected"), std::string::npos) << shown;
    shown = in_window([&] { panel_hotkeys_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("Quick save"), std::string::npos) << shown;
    char label[96];
    settings_pad_label(1000 + 1 + 2, label, sizeof label);
    EXPECT_STREQ(label, "a + b");
    settings_pad_label(103, label, sizeof label);
    EXPECT_STREQ(label, "lefty+");
}

}  // namespace

namespace {

bool shows(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

TEST_F(HeadlessUi, NetplayViewsShowTheBuildWithoutALobbyClient)
{
    auto m = shell_test::model_with("", 1);
    ASSERT_EQ(m->netplay, nullptr);
    g_np = NetplayViewState{};
    std::string shown = in_window([&] { draw_netplay_mode_page(m.get(), theme_); });
    for (const char* piece : {"NETPLAY", "How do you want to play?", "LAN / Direct IP", "Online Netplay",
                              "This server does not offer sign-in, so you will play as a guest."})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    g_np.mode = 2;
    std::snprintf(g_np.status, sizeof g_np.status, "Connecting to lobby server\xE2\x80\xA6");
    shown = in_window([&] { draw_netplay(m.get(), theme_); });
    EXPECT_TRUE(shows(shown, "LOBBIES"));
    EXPECT_TRUE(shows(shown, "this build has no lobby client")) << shown;
    EXPECT_TRUE(shows(shown, "No lobbies yet - host one."));
    EXPECT_TRUE(g_np.name_open);  // the first visit asks for a player name
    shown = frame([&] {
        ImGui::Begin("test");
        draw_netplay_dialogs(m.get(), theme_);
        ImGui::End();
    });
    EXPECT_TRUE(shows(shown, "Player name")) << shown;
    EXPECT_FALSE(shows(shown, "Sign in with Discord"));  // no server, no sign-in block
    EXPECT_FALSE(shows(shown, "PLAYERS ONLINE"));
    // Hosting without a lobby client: the form is there, the room is the game's two players, nothing can be made.
    g_np.name_open = false;
    g_np.host_open = true;
    shown = frame([&] {
        ImGui::Begin("test");
        draw_netplay_dialogs(m.get(), theme_);
        ImGui::End();
    });
    for (const char* piece : {"Lobby name", "Max Players", "(this game is 2-player)", "Password (optional)", "Create Lobby"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_FALSE(shows(shown, "Lobby Type"));
    EXPECT_FALSE(np_create_lobby(m.get()));
    EXPECT_FALSE(np_join_direct(m.get()));
    EXPECT_FALSE(np_start_signin(m.get(), g_np.name_error, sizeof g_np.name_error));

    EXPECT_EQ(np_input_delay(100, false, nullptr), 7);
    int window = 0;
    EXPECT_EQ(np_input_delay(100, true, &window), 7);
    EXPECT_EQ(window, 11);
    // Each band of the latency table at its edges: rollback delay and window, then the delay without rollback.
    const struct {
        int latency, rollback_delay, window, plain_delay;
    } delays[] = {{0, 4, 8, 4},     {49, 4, 8, 5},     {50, 5, 9, 5},     {79, 5, 9, 6},   {80, 7, 11, 6},
                  {119, 7, 11, 7},  {120, 8, 12, 7},   {159, 8, 12, 8},   {160, 9, 13, 8}, {199, 9, 13, 10},
                  {200, 10, 14, 10}, {528, 10, 14, 19}, {529, 10, 14, 20}};
    for (const auto& d : delays) {
        int w = -1;
        EXPECT_EQ(np_input_delay(d.latency, true, &w), d.rollback_delay) << d.latency;
        EXPECT_EQ(w, d.window) << d.latency;
        EXPECT_EQ(np_input_delay(d.latency, false, &w), d.plain_delay) << d.latency;
        EXPECT_EQ(w, 0);
    }
    for (const char* bad : {"0", "65536", "", "12a", "-1", " 80"}) EXPECT_FALSE(np_port_valid(bad)) << bad;
    for (const char* good : {"7777", "1", "65535", "9"}) EXPECT_TRUE(np_port_valid(good)) << good;
    tree_.write("net", "lobby_url=\npreferred_port=9000\r\nlobby_url=wss://lobby.example\nother=1\n");
    std::strcpy(m->lobby_server, "old");
    np_read_network_settings(m.get(), tree_.path("net").c_str());
    EXPECT_STREQ(m->lobby_server, "wss://lobby.example");
    EXPECT_STREQ(m->lobby_port, "9000");
}

TEST_F(HeadlessUi, AssistToolsPageFollowsThePlayersController)
{
    auto m = shell_test::model_with("", 1);
    static const char* const names[] = {"Fast-forward", "Rewind"};
    m->assist_tools_present = 1;
    m->settings_bindings = 1;
    m->assist_names = names;
    m->assist_count = 2;
    m->fast_forward_min = m->fast_forward_max = 10;
    m->settings.source_kind[0] = 1;
    m->settings.assist_pads[0] = 1000 + 3;  // a chord: no "select + "
    std::string shown = in_window([&] { draw_assist_tools_page(m.get(), theme_); });
    EXPECT_TRUE(shows(shown, "ASSIST CONTROLS")) << shown;
    EXPECT_FALSE(shows(shown, "FAST-FORWARD SPEED"));
    EXPECT_TRUE(shows(shown, "Controller shortcuts hidden: set Player 1's input source to a gamepad."));
    m->settings.source_kind[0] = 2;
    m->fast_forward_max = 50;
    shown = in_window([&] { draw_assist_tools_page(m.get(), theme_); });
    EXPECT_TRUE(shows(shown, "FAST-FORWARD SPEED"));
    EXPECT_TRUE(shows(shown, "Controller shortcuts hidden: Player 1's gamepad is not connected."));
}

TEST_F(HeadlessUi, PakCardsFitTheirTextsAndKeepThePakOnRemove)
{
    in_window([&] {
        const std::string name(40, 'c');
        const std::string fitted = pak_fit_text((name + ".gb").c_str(), 168, 127);
        EXPECT_EQ(fitted.rfind("\xE2\x80\xA6", 0), 0u);
        EXPECT_EQ(fitted.substr(fitted.size() - 3), ".gb");
        EXPECT_LE(ImGui::CalcTextSize(fitted.c_str()).x, 168);
        EXPECT_EQ(pak_fit_text("x", 0, 127), "\xE2\x80\xA6");
        // A text that exactly fills the width is kept, and so is a tail that does.
        EXPECT_EQ(pak_fit_text("abcdef", ImGui::CalcTextSize("abcdef").x, 127), "abcdef");
        EXPECT_EQ(pak_fit_text("abcdef", ImGui::CalcTextSize("\xE2\x80\xA6" "def").x, 127), "\xE2\x80\xA6" "def");
        EXPECT_EQ(pak_fit_text(std::string(300, 'a').c_str(), 1e6f, 127), std::string(127, 'a'));
        EXPECT_EQ(pak_fit_text(nullptr, 100, 127), "");
    });
    EXPECT_EQ(pak_columns(620, 12, 3), 2);
    EXPECT_EQ(pak_columns(200, 12, 3), 1);
    // In the shipped proportional face the ellipsis is narrower than a W, so
    // even a two-character text keeps its tail: "Wi" becomes "…i".
    {
        static const ImWchar ranges[] = {0x20, 0xFF, 0x2026, 0x2026, 0};
        const std::string lato = (fs::path(PROGRAM_PATH).parent_path() / "assets/fonts/LatoLatin-Regular.ttf").string();
        ImFont* face = ImGui::GetIO().Fonts->AddFontFromFileTTF(lato.c_str(), 18, nullptr, ranges);
        ASSERT_NE(face, nullptr) << lato;
        unsigned char* px;
        int w, h;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        in_window([&] {
            ImGui::PushFont(face);
            const float tail = ImGui::CalcTextSize("\xE2\x80\xA6" "i").x;
            EXPECT_LT(tail, ImGui::CalcTextSize("Wi").x);
            EXPECT_EQ(pak_fit_text("Wi", tail, 127), "\xE2\x80\xA6" "i");
            EXPECT_EQ(pak_fit_text("W", tail / 2, 127), "\xE2\x80\xA6");
            ImGui::PopFont();
        });
    }

    auto m = shell_test::model_with("", 1);
    EXPECT_EQ(avail_tpak(m.get()), 0);  // the PlayStation has no pak ports
    m->profile = &kSystemProfileN64;
    m->pak_port_count = 4;
    m->player_count = 4;
    m->single_controller_page = 1;
    launcher_model_set_tpak_rom(m.get(), 1, "/carts/zelda.gbc");
    EXPECT_EQ(avail_tpak(m.get()), 1);
    auto wide_window = [&](const std::function<void()>& draw) {
        return frame([&] {
            ImGui::SetNextWindowSize(ImVec2(900, 700));
            ImGui::Begin("pak test");
            draw();
            ImGui::End();
        });
    };
    std::string shown = wide_window([&] { panel_tpak_draw(m.get(), &theme_); });
    EXPECT_TRUE(shows(shown, "Change cartridge...")) << shown;
    EXPECT_TRUE(shows(shown, "zelda.gbc"));
    launcher_model_clear_tpak(m.get(), 1);
    if (!launcher_model_tpak_enabled(m.get(), 1)) launcher_model_toggle_tpak(m.get(), 1);
    shown = wide_window([&] { panel_tpak_draw(m.get(), &theme_); });
    EXPECT_TRUE(shows(shown, "Empty")) << shown;
    EXPECT_TRUE(shows(shown, "No cartridge"));
    // The configuration card of a port past the last one draws nothing (its caption is drawn letter by letter).
    EXPECT_EQ(in_window([&] { cfg_card_pak(m.get(), theme_, 4); }), "test\n");
    EXPECT_EQ(drawn_letters("test"), "");
}

// The game's cartridge reader fills the record the card reads: a known
// Game Boy Color cartridge with a battery save, by its file name.
// Markers in the name take the title, the save kind or the ID away, or give
// the kind ("-k4"); a cartridge named just "Z" is known too.
int identify_cart(const char* cart, const char*, TolvikLauncherCPakCart* out, char*)
{
    if (!std::strstr(cart, "zelda") && std::strcmp(cart, "Z") != 0) return 0;
    out->valid = 1;
    if (!std::strstr(cart, "notitle")) std::memset(out->title, 'Z', sizeof out->title);  // a title that fills its field
    std::strcpy(out->save_kind, std::strstr(cart, "nosave") ? "" : "MBC5 + battery");
    std::strcpy(out->cart_id, std::strstr(cart, "noid") ? "" : "CGB-AZLE");
    const char* kind = std::strstr(cart, "-k");
    out->cart_kind = std::strstr(cart, "odd") ? 9 : kind ? std::atoi(kind + 2) : 3;
    return 1;
}

TEST_F(HeadlessUi, PakCardShowsTheCartridgeKindIconAndItsSaveAndId)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfileN64;
    m->pak_port_count = 4;
    m->player_count = 4;
    m->single_controller_page = 1;
    m->pak_identify = identify_cart;
    for (int i = 0; i < 5; ++i) g_cart[i] = {uint32_t(900 + i), 16, 16};
    const auto card_textures = [&] {
        std::vector<uintptr_t> ids;
        frame([&] {
            ImGui::SetNextWindowSize(ImVec2(900, 700));
            ImGui::Begin("pak icon");
            pak_body_transfer(m.get(), theme_, 0);
            ImGui::End();
        });
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawCmd& c : data->CmdLists[l]->CmdBuffer) ids.push_back(reinterpret_cast<uintptr_t>(c.TextureId));
        return ids;
    };
    const auto uses = [](const std::vector<uintptr_t>& ids, uintptr_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    struct Case {
        const char* cart;
        int icon;
        const char* line;
    } cases[] = {
        {"/carts/zelda.gbc", 3, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},
        {"/carts/zelda-noid.gbc", 3, "MBC5 + battery"},
        {"/carts/zelda-odd.gbc", 0, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},  // an unknown kind gets the generic icon
        {"/carts/zelda-k1.gbc", 1, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},
        {"/carts/zelda-k4.gbc", 4, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},
        {"/carts/zelda-k0.gbc", 0, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},
        {"/carts/zelda-k-1.gbc", 0, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},
        {"Z", 3, "MBC5 + battery  \xC2\xB7  ID CGB-AZLE"},  // a one-character path is a cartridge too
        {"/carts/zelda-nosave.gbc", 3, "No save data"},
        {"/carts/unknown.gb", 0, "No save data"},
        {"", 0, "No cartridge"},
    };
    for (const Case& c : cases) {
        launcher_model_set_tpak_rom(m.get(), 0, c.cart);
        EXPECT_EQ(pak_cart_icon(m.get(), 0), c.icon) << c.cart;
        EXPECT_EQ(pak_save_line(m.get(), 0), c.line) << c.cart;
        const std::vector<uintptr_t> ids = card_textures();
        EXPECT_TRUE(uses(ids, 900 + c.icon)) << c.cart;
        if (c.icon) {
            EXPECT_FALSE(uses(ids, 900)) << c.cart;
        }
    }
    // A picture without a size or a name is left out; the smallest real one is drawn.
    // (The font gets a name of its own here, so that a picture named 0 would show.)
    ImGui::GetIO().Fonts->TexID = reinterpret_cast<ImTextureID>(uintptr_t(77));
    for (const LauncherTexture& tpak :
         {LauncherTexture{800, 0, 112}, LauncherTexture{800, 88, 0}, LauncherTexture{800, 1, 1}}) {
        g_tpak = tpak;
        EXPECT_EQ(uses(card_textures(), 800), tpak.width == 1) << tpak.width << "x" << tpak.height;
    }
    g_tpak = {0, 88, 112};
    EXPECT_FALSE(uses(card_textures(), 0));
    g_tpak = {};
    launcher_model_set_tpak_rom(m.get(), 0, "/carts/zelda.gbc");
    const std::string shown = frame([&] {
        ImGui::SetNextWindowSize(ImVec2(900, 700));
        ImGui::Begin("pak text");
        pak_body_transfer(m.get(), theme_, 0);
        ImGui::End();
    });
    EXPECT_TRUE(shows(shown, "ZZZZ")) << shown;  // the identified title, not the file name
    EXPECT_FALSE(shows(shown, "zelda.gbc"));
    EXPECT_TRUE(shows(shown, "ID CGB-AZLE"));
    // A known cartridge without a title goes by its file name.
    launcher_model_set_tpak_rom(m.get(), 0, "/carts/zelda-notitle.gbc");
    EXPECT_TRUE(shows(frame([&] {
                          ImGui::SetNextWindowSize(ImVec2(900, 700));
                          ImGui::Begin("pak text");
                          pak_body_transfer(m.get(), theme_, 0);
                          ImGui::End();
                      }),
                      "zelda-notitle.gbc"));
    for (LauncherTexture& t : g_cart) t = {};
}

}  // namespace


namespace {

// A console other than psx, with the launcher's own settings store.
TEST_F(HeadlessUi, OtherConsolesSettingsStackCardsInTwoColumnsWhenTheyFit)
{
    auto m = shell_test::model_with("", 1);
    LauncherSystemProfile other = *m->profile;
    other.platform_id = "snes";
    static const char* const kList[] = {"video", "audio", "solar", "input", "system", "hotkeys", nullptr};
    other.panels_settings = kList;
    m->profile = &other;
    m->settings_store_applies = 1;
    m->solar_offered = 1;
    m->virtual_stylus_offered = 1;
    m->bios_builtin = 0;
    auto page = [&](float w) {
        ImGui::GetIO().DisplaySize = ImVec2(w, 880);
        return frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(w, 880));
            ImGui::Begin("page");
            draw_settings(m.get(), theme_);
            ImGui::End();
        });
    };
    // The audio card's child: "<parent>/set_r_<8 hex digits>".
    auto audio_card = [] {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (const char* at = std::strstr(w->Name, "/set_r_"); at && std::strlen(at) == 15 && w->Active) return w->Rect();
        return ImRect();
    };
    const std::string wide = page(1100);
    EXPECT_TRUE(shows(wide, "Changes are saved when you press Play or close the launcher.")) << wide;
    EXPECT_TRUE(shows(wide, "Light source"));
    // The input and system cards fit their rows under the others.
    EXPECT_TRUE(shows(wide, "Virtual Stylus")) << wide;
    EXPECT_TRUE(shows(wide, "[ Browse ]")) << wide;
    EXPECT_GT(child_rect("set_r_input").GetHeight(), ImGui::GetFrameHeight());
    EXPECT_GT(child_rect("set_r_system").GetHeight(), 2 * ImGui::GetFrameHeight());
    EXPECT_TRUE(g_settings_two_col);
    const ImRect left = child_rect("set_l"), right = audio_card(), solar = child_rect("set_r_solar");
    const float g = theme_.space_m, step = g + ImGui::GetStyle().ItemSpacing.y;
    EXPECT_EQ(right.Min.x, left.Max.x + g);
    EXPECT_EQ(right.Min.y, left.Min.y);
    EXPECT_EQ(right.GetWidth(), left.GetWidth());
    // The other cards under the audio card, in the right column, a gap apart; the hotkeys under both columns.
    const ImRect input = child_rect("set_r_input"), system = child_rect("set_r_system"), hotkeys = child_rect("/hotkeys_");
    for (const ImRect& r : {solar, input, system}) EXPECT_EQ(r.Min.x, right.Min.x);
    EXPECT_EQ(solar.Min.y, right.Max.y + step);
    EXPECT_EQ(input.Min.y, solar.Max.y + step);
    EXPECT_EQ(system.Min.y, input.Max.y + step);
    EXPECT_EQ(hotkeys.Min.x, left.Min.x);
    EXPECT_EQ(hotkeys.Min.y, std::max(left.Max.y, system.Max.y) + step);
    const auto count = [](const std::string& text, const char* piece) {
        int n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(wide, "Volume [ - ]"), 1) << "the audio card once\n" << wide;
    EXPECT_EQ(count(wide, "Quick save"), 1) << "the hotkeys once";

    const std::string narrow = page(400);
    EXPECT_FALSE(g_settings_two_col);
    EXPECT_EQ(child_rect("set_r_solar").GetWidth(), 0.0f);  // drawn inline in the single column
    EXPECT_EQ(audio_card().Min.y, child_rect("set_l").Max.y + step);
    EXPECT_EQ(child_rect("/solar_").Min.y, audio_card().Max.y + step);
    EXPECT_EQ(child_rect("/hotkeys_").Min.y, child_rect("/system_").Max.y + step);
    EXPECT_EQ(count(narrow, "Volume [ - ]"), 1) << narrow;
    EXPECT_TRUE(shows(narrow, "Virtual Stylus") && shows(narrow, "[ Browse ]")) << narrow;

    // Two columns once each is wide enough for the longest display row.
    page(1100);
    const float least = 3 * g + ImGui::CalcTextSize("Affine background smoothing").x + 150;
    const float pad = ImGui::GetStyle().WindowPadding.x;
    page(2 * least + g + 2 * pad);
    const float bar = ImGui::FindWindowByName("page")->ScrollbarSizes.x;  // the page scrolls at this width
    page(2 * least + g + 2 * pad + bar);
    EXPECT_TRUE(g_settings_two_col) << least;
    page(2 * least + g + 2 * pad + bar - 1);
    EXPECT_FALSE(g_settings_two_col) << least;

    // A page may leave out the audio card or the hotkeys.
    static const char* const kVideoOnly[] = {"video", "solar", nullptr};
    other.panels_settings = kVideoOnly;
    for (float w : {1100.0f, 400.0f}) {
        const std::string shown = page(w);
        EXPECT_TRUE(shows(shown, "Aspect ratio") && shows(shown, "Light source")) << shown;
        EXPECT_FALSE(shows(shown, "Volume") || shows(shown, "Quick save")) << shown;
    }
    other.panels_settings = kList;
    m->settings_store_applies = 0;
    EXPECT_FALSE(shows(page(1100), "Changes are saved"));
    // Without a profile there is no card to show.
    m->profile = nullptr;
    const std::string bare = page(1100);
    EXPECT_FALSE(shows(bare, "Aspect ratio") || shows(bare, "Volume") || shows(bare, "General")) << bare;
}

// A provider listing the given feature names.
struct NamedFeatures {
    std::vector<std::string> names;
    TolvikLauncherCModProvider table{};
    NamedFeatures()
    {
        table.user = this;
        table.feature_count = [](void* u) { return int(static_cast<NamedFeatures*>(u)->names.size()); };
        table.feature_get = [](void* u, int i, TolvikLauncherCModFeature* out) {
            const std::string& n = static_cast<NamedFeatures*>(u)->names[size_t(i)];
            std::snprintf(out->id, sizeof out->id, "%s", n.c_str());
            std::snprintf(out->package_id, sizeof out->package_id, "fan.%s", n.c_str());
            std::snprintf(out->name, sizeof out->name, "%s", n.c_str());
            return 1;
        };
    }
};

TEST_F(HeadlessUi, HeaderNamesTheLobbysModsAndThePlayer)
{
    // No dialog an earlier test left wanted opens over the header.
    g_np = NetplayViewState{};
    auto m = shell_test::model_with("", 1);
    auto ui = [&] { return frame([&] { draw_ui(m.get(), theme_, 1100); }); };
    launcher_model_set_view(m.get(), 7);
    EXPECT_TRUE(shows(ui(), "LOBBY"));
    NamedFeatures mods;
    m->mod_provider = &mods.table;
    std::string shown = ui();
    EXPECT_TRUE(shows(shown, "Mods: vanilla match")) << shown;
    EXPECT_FALSE(shows(shown, "< Back"));
    mods.names = {"Widescreen"};
    EXPECT_TRUE(shows(ui(), "Mods: Widescreen"));
    mods.names = {"Widescreen", "Sixty", "Mirror"};
    EXPECT_TRUE(shows(ui(), "Mods: Widescreen +2 more"));

    m->mod_provider = nullptr;
    m->netplay_enabled = 1;
    g_np = NetplayViewState{};
    launcher_model_set_view(m.get(), 8);
    m->settings.player_name[0] = 0;
    EXPECT_TRUE(shows(ui(), "Set player name"));
    std::strcpy(m->settings.player_name, "Marlo");
    shown = ui();
    EXPECT_TRUE(shows(shown, "Marlo")) << shown;
    EXPECT_TRUE(shows(shown, "< Back"));
    // The button sits left of Back: 110 + 6 + 170 from the right edge.
    const ImGuiWindow* win = ImGui::FindWindowByName("##launcher");
    ASSERT_NE(win, nullptr);
    const float x = win->ContentRegionRect.Max.x - 110 - 6 - 85;
    click([&] { draw_ui(m.get(), theme_, 1100); }, ImVec2(x, win->Pos.y + win->WindowPadding.y + 6 + 17));
    EXPECT_TRUE(g_np.name_open);
    EXPECT_STREQ(g_np.name_field, "Marlo");
}

// A pad button held when pad navigation starts presses nothing until let go.
TEST_F(HeadlessUi, PadButtonHeldAtNavigationStartPressesNothingUntilReleased)
{
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    int presses = 0;
    auto step = [&](bool cross_held, bool nav_starts) {
        if (nav_starts) launcher_pad_nav_lock_held_keys();
        io.NavInputs[ImGuiNavInput_Activate] = cross_held ? 1.0f : 0.0f;
        launcher_pad_nav_filter_held();
        ImGui::NewFrame();
        ImGui::Begin("nav");
        if (ImGui::Button("Go")) ++presses;
        // Keep the button focused as pad navigation would.
        ImGuiContext& g = *ImGui::GetCurrentContext();
        g.NavWindow = ImGui::GetCurrentWindow();
        g.NavId = ImGui::GetItemID();
        g.NavDisableHighlight = false;
        ImGui::End();
        ImGui::Render();
    };
    step(false, false);
    step(true, true);
    for (int i = 0; i < 3; ++i) step(true, false);
    EXPECT_EQ(presses, 0);
    step(false, false);
    step(true, false);
    step(false, false);
    EXPECT_EQ(presses, 1);
}

}  // namespace

namespace {

// The hero picture gets what the notices under it leave of the panel's height.
TEST_F(HeadlessUi, GamePanelHeroHeightLeavesRoomForTheNotices)
{
    auto m = shell_test::model_with("", 1);
    g_native_picker_failed = true;  // the built-in browser's button is under the picture too
    const auto hero = [&](float visible) { return game_panel_hero_height(m.get(), visible, 8, 0); };
    EXPECT_EQ(hero(800), 800 - 16 - 372 - 84);
    EXPECT_EQ(hero(2000), 368) << "never taller than 368";
    EXPECT_EQ(hero(16 + 372 + 84 + 96), 96);
    EXPECT_EQ(hero(16 + 372 + 84 + 95), 0) << "too little room: no picture at all";
    std::snprintf(m->file_report, sizeof m->file_report, "%s", "The checksum differs.");
    EXPECT_EQ(game_panel_hero_height(m.get(), 800, 8, 30), 328) << "the verdict block holds the report";
    m->file_report[0] = 0;
    m->sram_offered = 1;
    EXPECT_EQ(hero(800), 328 - 96);
    const std::string password = tree_.path("password.txt").string();
    m->password_save_path = password.c_str();
    EXPECT_EQ(hero(800), 328 - 192);
    m->sram_offered = 0;
    m->password_save_path = nullptr;
    m->password_text_path = password.c_str();
    EXPECT_EQ(hero(800), 328 - 96) << "either password file";
    m->password_text_path = "";
    m->password_save_path = "";
    EXPECT_EQ(hero(800), 328) << "empty paths name no file";
    m->password_text_path = nullptr;
    m->password_save_path = nullptr;
    m->msu1_prompt_open = 1;
    EXPECT_EQ(hero(800), 328 - 198);
    m->msu1_prompt_open = 0;
    m->bios_row_applies = 1;
    m->bios_builtin = 0;
    m->bios_ok = 0;
    ASSERT_TRUE(launcher_model_bios_missing(m.get()));
    EXPECT_EQ(hero(800), 328) << "a missing BIOS the game does not name has no notice";
    m->bios_file_label = "SCPH1001.BIN";
    EXPECT_EQ(hero(800), 328 - 110);
    m->bios_ok = 1;
    EXPECT_EQ(hero(800), 328);
    g_native_picker_failed = false;
}

// A desktop picker that answers with a set path (or cancels) and keeps the title it was shown.
std::string s_pick_title;
std::string s_pick_answer;
int fake_desktop_available() { return 1; }
int fake_desktop_pick(const char* title, const char* const*, int, const char*, char* out, size_t size)
{
    s_pick_title = title ? title : "";
    if (s_pick_answer.empty()) return kPickCancelled;
    std::snprintf(out, size, "%s", s_pick_answer.c_str());
    return kPickChosen;
}
int fake_desktop_folder(const char*, const char*, char*, size_t) { return kPickCancelled; }
const NativePickers kFakeDesktop{fake_desktop_available, fake_desktop_pick, fake_desktop_pick, fake_desktop_folder};

// The same desktop, whose folder picker answers too.
int fake_desktop_folder_answer(const char* title, const char*, char* out, size_t size)
{
    return fake_desktop_pick(title, nullptr, 0, nullptr, out, size);
}
const NativePickers kFakeFolderDesktop{fake_desktop_available, fake_desktop_pick, fake_desktop_pick,
                                       fake_desktop_folder_answer};

// A two-disc game: the button names the selected disc, the boxed selector
// switches it, and a cover is looked up by the first disc's serial as well.
TEST_F(HeadlessUi, MultiDiscGamePanelNamesAndSwitchesTheDisc)
{
    const std::string one = tree_.write("game1.cue", "FILE \"game1.bin\" BINARY\n").string();
    const std::string two = tree_.write("game2.cue", "FILE \"game2.bin\" BINARY\n").string();
    const TolvikLauncherCDisc discs[] = {{1, nullptr, one.c_str()}, {2, nullptr, two.c_str()}};
    TolvikLauncherCGameInfo info = shell_test::game_info();
    info.discs = discs;
    info.disc_count = 2;
    TolvikLauncherCSettings settings{};
    shell_test::g_verdict = 1;
    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), &settings, &info, one.c_str());
    ASSERT_EQ(launcher_model_disc_count(m.get()), 2);
    g_game_visible_h = 0;
    const auto draw = sized_window("panel", 900, 860, [&] { draw_game_panel(m.get(), theme_, false); });
    g_native_picker_failed = true;
    EXPECT_EQ(game_panel_hero_height(m.get(), 800, 8, 0), 800 - 16 - 372 - 84 - 92) << "room for the selector";
    g_native_picker_failed = false;
    const auto count = [](const std::string& text, const std::string& piece) {
        int n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    };
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Browse For Disc 1")) << shown;
    EXPECT_TRUE(shows(shown, "Disc to boot"));
    EXPECT_EQ(count(shown, "Disc 1"), 2) << "the button and the selector's preview";
    EXPECT_TRUE(shows(shown, "game1.cue")) << "the file row";
    char serials[2][16] = {};
    EXPECT_EQ(cover_serials(m.get(), serials), 1);
    EXPECT_STREQ(serials[0], "SCUS-94900");

    // The selector's list picks the second disc.
    ASSERT_TRUE(press_item(draw, "/game", "##disc_selection"));
    ASSERT_TRUE(press_item(draw, "##Combo", "Disc 2", {1}));
    EXPECT_EQ(launcher_model_disc_selected(m.get()), 1);
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Browse For Disc 2")) << shown;
    EXPECT_TRUE(shows(shown, "game2.cue"));
    EXPECT_EQ(cover_serials(m.get(), serials), 2);
    // The picker's title names the disc; the built-in browser's button never does.
    launcher_native_pickers_install(&kFakeDesktop);
    s_pick_answer.clear();
    ASSERT_TRUE(press_item(draw, "/game", "Browse For Disc 2"));
    EXPECT_EQ(s_pick_title, "Select Disc 2");
    launcher_native_pickers_install(nullptr);
    // With a desktop picker on the PATH the built-in browser is offered only after that picker failed to run.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path zenity = tree_.write("bin/zenity", "#!/bin/sh\nexit 1\n");
    fs::permissions(zenity, fs::perms::owner_all);
    setenv("PATH", zenity.parent_path().c_str(), 1);
    ASSERT_EQ(launcher_native_file_picker_available(), 1);
    EXPECT_EQ(game_panel_hero_height(m.get(), 800, 8, 0), 800 - 16 - 372 - 92);
    EXPECT_FALSE(shows(frame(draw), "(built-in)"));
    g_native_picker_failed = true;
    EXPECT_EQ(game_panel_hero_height(m.get(), 800, 8, 0), 800 - 16 - 372 - 92 - 84);
    shown = frame(draw);
    g_native_picker_failed = false;
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(shows(shown, "The desktop file picker could not run.")) << shown;
    EXPECT_TRUE(shows(shown, "[ Browse For Disc (built-in) ]")) << shown;
    // The selector outside a box: its heading, and the same list.
    const auto plain = sized_window("plain", 500, 300, [&] { draw_disc_selector(m.get(), theme_, 300, false); });
    EXPECT_EQ(frame(plain), "plain\nDisc Selection\n{ Disc 2 }\n");
    ASSERT_TRUE(press_item(plain, "plain", "##disc_selection"));
    ASSERT_TRUE(press_item(plain, "##Combo", "Disc 1", {0}));
    EXPECT_EQ(launcher_model_disc_selected(m.get()), 0);
    ASSERT_TRUE(press_item(plain, "plain", "##disc_selection"));
    ASSERT_TRUE(press_item(plain, "##Combo", "Disc 2", {1}));
    EXPECT_EQ(launcher_model_disc_selected(m.get()), 1);
    ASSERT_TRUE(press_item(plain, "plain", "##disc_selection"));
    EXPECT_FALSE(press_item(plain, "##Combo", "", {2})) << "a row per disc, no more";
    ASSERT_TRUE(press_item(plain, "##Combo", "Disc 2", {1}));
    ASSERT_TRUE(press_item(draw, "/game", "##disc_selection"));
    ASSERT_TRUE(press_item(draw, "##Combo", "Disc 1", {0}));
    EXPECT_EQ(launcher_model_disc_selected(m.get()), 0);

    // A refused disc's note is revealed by the panel, for the dashboard to scroll to.
    shell_test::g_verdict = 3;
    launcher_model_set_rom(m.get(), one.c_str());
    g_disc_note_reveal = false;
    frame(draw);
    EXPECT_TRUE(g_disc_note_reveal);
    g_disc_note_reveal = false;

    // Chosen before the game started: neither the buttons nor the selector.
    m->disc_selection_locked = 1;
    shown = frame(draw);
    EXPECT_FALSE(shows(shown, "Browse For"));
    EXPECT_FALSE(shows(shown, "Disc to boot"));
    EXPECT_EQ(frame(plain), "plain\n") << "the verdict block's selector is gone too";

    // A game of one disc: the button names no disc.
    info.disc_count = 1;
    auto single = std::make_unique<LauncherModel>();
    launcher_model_init(single.get(), &settings, &info, one.c_str());
    ASSERT_EQ(launcher_model_disc_count(single.get()), 1);
    ASSERT_EQ(launcher_model_disc_selected(single.get()), 0);
    shown = frame(sized_window("panel", 900, 860, [&] { draw_game_panel(single.get(), theme_, false); }));
    EXPECT_TRUE(shows(shown, "[ Browse For Disc ]")) << shown;
}

// The BIOS row of a game that names its BIOS file, of the Game Boy Advance
// and of other consoles, and the MSU-1 music row.
TEST_F(HeadlessUi, BiosRowsOfOtherConsolesAndTheMsu1Row)
{
    auto m = shell_test::model_with("", 1);
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 860));
        ImGui::Begin("rows");
        draw_audio_controls(m.get(), theme_);
        draw_system_controls(m.get(), theme_);
        ImGui::End();
    };
    // A BIOS change rewrites the setup sidecars in the working folder: keep them in the test's.
    const fs::path was = fs::current_path();
    fs::current_path(tree_.root());
    launcher_native_pickers_install(&kFakeFolderDesktop);
    const std::string bios = tree_.write("bios/scph1001.bin", "ROM").string();

    // The game looks for its BIOS file by itself.
    m->bios_file_label = "SCPH1001.BIN";
    m->bios_ok = 0;
    m->bios_message[0] = '\0';
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Not selected")) << shown;
    EXPECT_TRUE(shows(shown, "SCPH1001.BIN required")) << shown;
    EXPECT_FALSE(shows(shown, "Clear"));
    m->bios_ok = 1;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Found automatically")) << shown;
    EXPECT_TRUE(shows(shown, "SCPH1001.BIN OK"));
    copy_str(m->bios_message, sizeof m->bios_message, "Checked by its digest");
    EXPECT_TRUE(shows(frame(draw), "Checked by its digest"));
    m->bios_message[0] = '\0';
    s_pick_answer = bios;
    s_pick_title.clear();
    frame(draw);
    EXPECT_TRUE(s_pick_title.empty()) << "no pick without a press";
    {
        // Without a desktop picker the built-in browser opens over the settings, not in the setup wizard.
        const NativePickers no_desktop{[] { return 0; }, fake_desktop_pick, fake_desktop_pick, fake_desktop_folder};
        launcher_native_pickers_install(&no_desktop);
        ASSERT_TRUE(press_item(draw, "rows", "Select BIOS..."));
        EXPECT_TRUE(g_picker.open);
        EXPECT_FALSE(g_picker.in_wizard);
        builtin_picker_finish(nullptr);
        launcher_native_pickers_install(&kFakeFolderDesktop);
    }
    ASSERT_TRUE(press_item(draw, "rows", "Select BIOS..."));
    EXPECT_EQ(s_pick_title, "Select SCPH1001.BIN");
    EXPECT_STREQ(m->settings.bios_path, bios.c_str());
    EXPECT_TRUE(shows(frame(draw), "scph1001.bin"));
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "Clear"),
                      "Forget this file and look for SCPH1001.BIN automatically (beside the game, then in bios/)."));
    ASSERT_TRUE(press_item(draw, "rows", "Clear"));
    EXPECT_STREQ(m->settings.bios_path, "");

    // Another console: "(none selected)", a Browse, and Clear once a file is set.
    m->bios_file_label = nullptr;
    m->included_bios_available = 0;
    m->profile = launcher_profile_for_system("SUPER NINTENDO", nullptr);
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "(none selected)")) << shown;
    EXPECT_FALSE(shows(shown, "Clear"));
    EXPECT_FALSE(shows(shown, "Use OpenBIOS"));
    ASSERT_TRUE(press_item(draw, "rows", "Browse"));
    EXPECT_EQ(s_pick_title, "Select BIOS file");
    EXPECT_STREQ(m->settings.bios_path, bios.c_str());
    // The chosen file's whole path shows on hover, as the row may shorten it.
    ImVec2 browse;
    ASSERT_TRUE(hover_point(draw, "rows", "Browse", {}, &browse));
    bool path_tip = false;
    for (float x = browse.x; x > 0 && !path_tip; x -= 6) {
        frame(draw, ImVec2(x, browse.y + 12));
        const ImRect tip = child_rect("##Tooltip");
        path_tip = tip.GetWidth() > ImGui::CalcTextSize(bios.c_str()).x;
    }
    EXPECT_TRUE(path_tip) << "no tooltip with the whole path";
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "Clear"),
                      "Stop using this BIOS and go back to the one included with this build."));
    ASSERT_TRUE(press_item(draw, "rows", "Clear"));
    EXPECT_STREQ(m->settings.bios_path, "");
    // The Game Boy Advance needs its retail BIOS and says so.
    TolvikLauncherCGameInfo gba_info{};
    m->profile = launcher_profile_for_system("GAME BOY ADVANCE", &gba_info);
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Retail GBA BIOS required")) << shown;
    s_pick_answer.clear();
    ASSERT_TRUE(press_item(draw, "rows", "Browse"));
    EXPECT_EQ(s_pick_title, "Select Game Boy Advance BIOS (gba_bios.bin)");
    EXPECT_STREQ(m->settings.bios_path, "") << "a cancelled pick changes nothing";
    // Without a desktop picker the built-in browser opens over the settings, not in the setup wizard.
    const NativePickers no_desktop{[] { return 0; }, fake_desktop_pick, fake_desktop_pick, fake_desktop_folder};
    launcher_native_pickers_install(&no_desktop);
    ASSERT_TRUE(press_item(draw, "rows", "Browse"));
    EXPECT_TRUE(g_picker.open);
    EXPECT_FALSE(g_picker.in_wizard);
    builtin_picker_finish(nullptr);
    launcher_native_pickers_install(&kFakeFolderDesktop);
    std::strcpy(m->settings.bios_path, "/bios/gba_bios.bin");
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "Clear"),
                      "Remove this selection. A retail GBA BIOS is required before the game can launch."));
    m->settings.bios_path[0] = '\0';

    // MSU-1 music: the switch, its folder, and the folder pick.
    EXPECT_FALSE(shows(frame(draw), "Enable MSU-1 music"));
    m->msu1_offered = 1;
    m->settings.msu1_enabled = 0;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "[ ] Enable MSU-1 music")) << shown;
    EXPECT_TRUE(shows(shown, "(not set)"));
    m->msu1_hint = "";
    EXPECT_FALSE(shows(frame(draw), "(?)")) << "no mark for an empty hint";
    ASSERT_TRUE(press_item(draw, "rows", "Enable MSU-1 music"));
    EXPECT_EQ(m->settings.msu1_enabled, 1);
    // The hint behind the "(?)" beside the switch, in a tooltip of its own and wrapped to its width.
    const std::string hint = "Put the music tracks beside the game, one file for each track number, named after the game.";
    m->msu1_hint = hint.c_str();
    ImVec2 row;
    ASSERT_TRUE(hover_point(draw, "rows", "Enable MSU-1 music", {}, &row));
    ImRect tip;
    std::string tip_text;
    for (float x = row.x; x < 600 && tip.GetWidth() == 0; x += 6) {
        tip_text = frame(draw, ImVec2(x, row.y + ImGui::GetFrameHeight() / 2));  // the middle of the row, where its text is
        tip = child_rect("##Tooltip");
    }
    EXPECT_GT(tip.GetWidth(), 0) << "no tooltip on the row";
    EXPECT_TRUE(shows(tip_text, "Put the music tracks beside the game")) << tip_text;
    EXPECT_LT(tip.GetWidth(), 400) << "the hint wraps";
    EXPECT_GT(tip.GetHeight(), 2 * ImGui::GetTextLineHeight());
    m->msu1_hint = nullptr;
    const std::string music = tree_.mkdir("msu1").string();
    s_pick_answer = music;
    ASSERT_TRUE(press_item(draw, "rows", "Browse", {"msu1"}));
    EXPECT_EQ(s_pick_title, "Select MSU-1 music folder");
    EXPECT_STREQ(m->settings.msu1_dir, music.c_str());
    s_pick_answer.clear();
    launcher_native_pickers_install(nullptr);
    fs::current_path(was);
}

// The card tabs: each card's switch shows and flips its own card, Browse and
// New hand the file to that card, and a card turned off before stays off.
TEST_F(HeadlessUi, SavePanelCardSwitchesAndFilesReachTheirCard)
{
    const std::string card1 = tree_.write("cards/card1.mcd", std::string(128 * 1024, '\0')).string();
    TolvikLauncherCGameInfo info = shell_test::game_info();
    TolvikLauncherCSettings settings{};
    std::strcpy(settings.memcard_path[0], card1.c_str());
    settings.memcard_enabled[0] = 1;
    settings.memcard_enabled[1] = -1;  // how the game side hands over a card the player turned off
    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), &settings, &info, nullptr);
    EXPECT_EQ(m->settings.memcard_enabled[1], 0);
    const auto draw = sized_window("saves", 700, 600, [&] { panel_save_draw(m.get(), &theme_); });
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "[x] Enabled")) << shown;
    EXPECT_TRUE(shows(shown, "card1.mcd"));
    launcher_model_set_card_tab(m.get(), 1);
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "[ ] Enabled")) << shown;
    EXPECT_TRUE(shows(shown, "Memory Card 2"));
    ASSERT_TRUE(press_item(draw, "/mcp", "Enabled", {1}));
    EXPECT_EQ(m->settings.memcard_enabled[1], 1);
    EXPECT_EQ(m->settings.memcard_enabled[0], 1);
    // The narrow card shows the same switch.
    const auto narrow = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 600));
        ImGui::Begin("saves");
        panel_save_draw(m.get(), &theme_);
        ImGui::End();
    };
    EXPECT_TRUE(shows(frame(narrow), "[x] Enabled"));
    ASSERT_TRUE(press_item(narrow, "/mcp", "Enabled", {1}));
    EXPECT_EQ(m->settings.memcard_enabled[1], 0);
    EXPECT_TRUE(shows(frame(narrow), "[ ] Enabled"));
    launcher_model_toggle_memcard(m.get(), 1);

    launcher_native_pickers_install(&kFakeDesktop);
    s_pick_answer = card1;
    ASSERT_TRUE(press_item(draw, "/mcp", "Browse", {1}));
    EXPECT_EQ(s_pick_title, "Select memory card image");
    EXPECT_STREQ(m->settings.memcard_path[1], card1.c_str());
    const std::string fresh = tree_.path("cards/fresh.mcd").string();
    s_pick_answer = fresh;
    ASSERT_TRUE(press_item(draw, "/mcp", "New", {1}));
    EXPECT_EQ(s_pick_title, "Create new memory card");
    EXPECT_STREQ(m->settings.memcard_path[1], fresh.c_str());
    EXPECT_EQ(fs::file_size(fresh), 128u * 1024);
    // A cancelled pick changes nothing.
    s_pick_answer.clear();
    ASSERT_TRUE(press_item(draw, "/mcp", "Browse", {1}));
    EXPECT_STREQ(m->settings.memcard_path[1], fresh.c_str());
    EXPECT_STREQ(m->settings.memcard_path[0], card1.c_str());
    launcher_native_pickers_install(nullptr);
}

// Each row of the audio, input and system groups changes the setting it shows.
TEST_F(HeadlessUi, AudioInputAndSystemRowsReachTheirSettings)
{
    auto m = shell_test::model_with("", 1);
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 860));
        ImGui::Begin("rows");
        draw_audio_controls(m.get(), theme_);
        draw_input_controls(m.get(), theme_);
        draw_system_controls(m.get(), theme_);
        ImGui::End();
    };
    // Volume moves in steps of 5; the model keeps it in range.
    m->settings.volume = 50;
    ASSERT_TRUE(press_item(draw, "rows", "-##glyph", {"vol", "minus"}));
    EXPECT_EQ(m->settings.volume, 45);
    ASSERT_TRUE(press_item(draw, "rows", "+##glyph", {"vol", "plus"}));
    ASSERT_TRUE(press_item(draw, "rows", "+##glyph", {"vol", "plus"}));
    EXPECT_EQ(m->settings.volume, 55);
    EXPECT_TRUE(shows(frame(draw), "55%"));
    m->settings.volume = 0;
    ASSERT_TRUE(press_item(draw, "rows", "-##glyph", {"vol", "minus"}));
    EXPECT_EQ(m->settings.volume, 0);
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "+##glyph", {"vol", "plus"}), "Adjust the game's output volume."));

    // Output devices: a named one, then back to the system's.
    const char* const devices[] = {"USB Headset", "", nullptr};  // the game's list may hold empty and null names
    m->audio_devices = devices;
    m->audio_device_count = 3;
    ASSERT_TRUE(press_item(draw, "rows", "##audiodev"));
    ASSERT_TRUE(press_item(draw, "##Combo", "USB Headset", {0}));
    EXPECT_STREQ(m->settings.audio_device, "USB Headset");
    ImVec2 combo_at;
    ASSERT_TRUE(hover_point(draw, "rows", "##audiodev", {}, &combo_at));
    EXPECT_GT(combo_at.x, ImGui::CalcTextSize("Output device").x) << "the list beside its label, not over it";
    ASSERT_TRUE(press_item(draw, "rows", "##audiodev"));
    EXPECT_STREQ(m->settings.audio_device, "USB Headset") << "opening the list changes nothing";
    ASSERT_TRUE(press_item(draw, "##Combo", "(system default)"));
    EXPECT_STREQ(m->settings.audio_device, "");
    ASSERT_TRUE(press_item(draw, "rows", "##audiodev"));
    EXPECT_FALSE(press_item(draw, "##Combo", "", {1})) << "a device without a name is no row";
    EXPECT_FALSE(press_item(draw, "##Combo", "", {2}));
    ASSERT_TRUE(press_item(draw, "##Combo", "(system default)"));

    // Two players: no input option at all.
    std::string shown = frame(draw);
    EXPECT_FALSE(shows(shown, "Multitap")) << shown;
    EXPECT_FALSE(shows(shown, "Virtual Stylus"));
    m->player_count = 4;
    m->virtual_stylus_offered = 1;
    ASSERT_TRUE(press_item(draw, "rows", "Multitap"));
    EXPECT_TRUE(launcher_model_multitap_enabled(m.get()));
    const bool analog = launcher_model_multitap_analog_enabled(m.get());
    ASSERT_TRUE(press_item(draw, "rows", "Multitap analog (hack)"));
    EXPECT_NE(bool(launcher_model_multitap_analog_enabled(m.get())), analog);
    const bool stylus = launcher_model_virtual_stylus_enabled(m.get());
    ASSERT_TRUE(press_item(draw, "rows", "Virtual Stylus"));
    EXPECT_NE(bool(launcher_model_virtual_stylus_enabled(m.get())), stylus);
    // The multitap switches say what they do on hover, in a tooltip wrapped to its width; the stylus has none.
    const std::string tip = hovered_text(draw, "rows", "Multitap");
    EXPECT_TRUE(shows(tip, "Enable SCPH-1070 multitap for 3+ player seats.")) << tip;
    EXPECT_GT(child_rect("##Tooltip").GetHeight(), 2 * ImGui::GetTextLineHeight()) << "wrapped";
    EXPECT_LT(child_rect("##Tooltip").GetWidth(), 400);
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "Multitap analog (hack)"), "Allow DualShock sticks on multitap tap seats"));
    EXPECT_FALSE(hovered_text(draw, "rows", "Virtual Stylus").empty());
    EXPECT_EQ(child_rect("##Tooltip").GetWidth(), 0) << "no tooltip for the stylus";

    // The PlayStation BIOS row: the bundled OpenBIOS until a file is chosen.
    // (A BIOS change rewrites the setup sidecars in the working folder: keep them in the test's.)
    const fs::path was = fs::current_path();
    fs::current_path(tree_.root());
    m->included_bios_available = 1;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "OpenBIOS")) << shown;
    EXPECT_FALSE(press_item(draw, "rows", "Use OpenBIOS")) << "already in use";
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "Use OpenBIOS"), "OpenBIOS is already selected."));
    std::strcpy(m->settings.bios_path, "/bios/scph1001.bin");
    EXPECT_TRUE(shows(frame(draw), "/bios/scph1001.bin"));
    EXPECT_TRUE(shows(hovered_text(draw, "rows", "Use OpenBIOS"), "Switch to bundled OpenBIOS (no rebuild)."));
    ASSERT_TRUE(press_item(draw, "rows", "Use OpenBIOS"));
    EXPECT_STREQ(m->settings.bios_path, "");
    // A build without the bundled BIOS offers no switch to it.
    m->included_bios_available = 0;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "(none selected)")) << shown;
    EXPECT_FALSE(shows(shown, "Use OpenBIOS"));
    std::strcpy(m->settings.bios_path, "/bios/scph1001.bin");
    shown = frame(draw);
    EXPECT_FALSE(shows(shown, "Use OpenBIOS")) << shown;
    EXPECT_FALSE(shows(shown, "Clear")) << "the PlayStation needs a BIOS: nothing to clear it to";
    m->settings.bios_path[0] = '\0';
    m->included_bios_available = 1;
    fs::current_path(was);

    // The high-quality SPU switch, where the game offers it.
    EXPECT_FALSE(shows(frame(draw), "High-quality SPU"));
    m->spu_hq_offered = 1;
    const bool hq = m->settings.spu_hq;
    ASSERT_TRUE(press_item(draw, "rows", "##spuhq"));
    EXPECT_NE(bool(m->settings.spu_hq), hq);
    ASSERT_TRUE(press_item(draw, "rows", "##spuhq"));
    EXPECT_EQ(bool(m->settings.spu_hq), hq);

    // A single translation language still gets its row, naming the language the game shows.
    const char* const one_language[] = {"English"};
    m->languages = one_language;
    m->language_count = 1;
    EXPECT_TRUE(shows(frame(draw), "Language [ English ]"));
    m->languages = nullptr;
    m->language_count = 0;

    // The profile-guided rebuild asks first, and only for an identified disc
    // while no build job runs; the tooltip says what is missing.
    m->pgo_optimize = [](const char*, char*, size_t, char*, size_t, LauncherProgressFn, void*) { return 0; };
    const auto system = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 600));
        ImGui::Begin("system");
        draw_system_controls(m.get(), theme_);
        ImGui::End();
    };
    struct Pgo {
        bool file;
        const char* serial;
        bool job;
        const char* tip;
    };
    for (const Pgo& c : {Pgo{false, "", false, "Select a disc image first."},
                         Pgo{true, "", false, "Select a disc image first."},
                         Pgo{false, "SCUS-94900", false, "Select a disc image first."},
                         Pgo{true, "--", false, "Select a disc image first."},
                         Pgo{true, "SCUS-94900", true, "A build job is already running."},
                         Pgo{true, "SCUS-94900", false, "Instrument \xE2\x86\x92 play intro (~3 min)"}}) {
        m->has_file = c.file;
        copy_str(m->disc_serial, sizeof m->disc_serial, c.serial);
        m->job_running = c.job;
        m->pgo_confirm_open = 0;
        const bool enabled = std::string(c.tip).rfind("Instrument", 0) == 0;
        EXPECT_TRUE(shows(hovered_text(system, "system", "Optimize FMV Playback"), c.tip)) << c.serial << " " << c.job;
        EXPECT_EQ(press_item(system, "system", "Optimize FMV Playback"), enabled) << c.serial << " " << c.job;
        EXPECT_EQ(m->pgo_confirm_open, enabled ? 1 : 0) << c.serial << " " << c.job;
    }
    m->job_running = 0;
}

// Which settings panels a game gets: each follows what the game offers.
TEST_F(HeadlessUi, PanelAvailabilityFollowsWhatTheGameOffers)
{
    auto m = shell_test::model_with("", 1);
    const auto on = [&](const char* id) { return launcher_panel_available(launcher_panel_find(id), m.get()); };
    // The PlayStation game of two players with its BIOS chosen by the player.
    EXPECT_EQ(on("save"), 1);
    EXPECT_EQ(on("video"), 1);
    EXPECT_EQ(on("audio"), 1);
    for (const char* id : {"identity", "input", "solar"}) EXPECT_EQ(on(id), 0) << id;
    EXPECT_EQ(on("system"), 0) << "a built-in BIOS has nothing to choose";
    m->bios_builtin = 0;
    EXPECT_EQ(on("system"), 1);
    m->bios_row_applies = 0;
    EXPECT_EQ(on("system"), 0);
    m->player_count = 3;
    m->fixed_pad_mode = 2;  // digital pads only: no analog multitap, the multitap still
    m->per_player_pad_mode = 0;
    EXPECT_EQ(on("input"), 1) << "the multitap";
    m->player_count = 2;
    m->virtual_stylus_offered = 1;
    EXPECT_EQ(on("input"), 1);
    m->identity_offered = 1;
    m->solar_offered = 1;
    EXPECT_EQ(on("identity"), 1);
    EXPECT_EQ(on("solar"), 1);

    // Consoles with a battery save in place of memory cards show the panel only when the game keeps one.
    LauncherSystemProfile sram_console = *m->profile;
    sram_console.card_tab_mode = 1;
    m->profile = &sram_console;
    EXPECT_EQ(on("save"), 0);
    m->sram_offered = 1;
    EXPECT_EQ(on("save"), 1);
    sram_console.card_tab_mode = 0;
    EXPECT_EQ(on("save"), 0);
    m->profile = nullptr;
    EXPECT_EQ(on("save"), 0);
}

// The PlayStation settings page: the presets, the display mode, the internal
// resolution, frame interpolation with its presentation target and the REWIND
// switch each reach what they set.
TEST_F(HeadlessUi, PsxSettingsPageRowsReachTheirSettings)
{
    FakeProvider fake;
    fake.features.push_back({"psx.feature.rewind", "rewind", false});
    auto m = settings_model(fake);
    m->settings.fullscreen = 0;
    m->settings.renderer = 1;
    m->settings.frame_interp = 0;
    int page_no = 1;
    const auto page = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(700, 1600));
        ImGui::Begin("psxpage");
        draw_psx_settings_page(m.get(), theme_, page_no);
        ImGui::End();
    };
    ASSERT_TRUE(press_item(page, "psxpage", "Best"));
    EXPECT_EQ(fake.calls.front(), "resolution=4x");
    EXPECT_TRUE(shows(frame(page), "Best"));
    EXPECT_STREQ(psx_preset_in_force(m.get()), "Best");

    // The window size cycles only in a window.
    m->window_size_offered = 1;
    const int width = m->settings.window_width;
    ASSERT_TRUE(press_item(page, "/psx_display", launcher_model_window_size_label(m.get())));
    EXPECT_NE(m->settings.window_width, width);
    EXPECT_TRUE(shows(frame(page), "Windowed"));
    ASSERT_TRUE(press_item(page, "/psx_display", "##mode", {"psx_display_mode"}));
    ASSERT_TRUE(press_item(page, "##Combo", "Exclusive"));
    EXPECT_EQ(m->settings.fullscreen, 2);
    std::string shown = frame(page);
    EXPECT_TRUE(shows(shown, "Exclusive"));
    EXPECT_FALSE(shows(shown, "Windowed"));
    EXPECT_FALSE(press_item(page, "/psx_display", launcher_model_window_size_label(m.get())));

    fake.calls.clear();
    ASSERT_TRUE(press_item(page, "/psx_display", "##choice", {"resolution"}));
    ASSERT_TRUE(press_item(page, "##Combo", "2x", {1}));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], "resolution=2x");
    // Switched off, the feature's resolution cannot be picked.
    fake.features[0].enabled = false;
    EXPECT_FALSE(press_item(page, "/psx_display", "##choice", {"resolution"}));
    fake.features[0].enabled = true;

    ASSERT_TRUE(press_item(page, "/psx_display", "Advanced"));
    EXPECT_FALSE(shows(frame(page), "Presentation target"));
    ASSERT_TRUE(press_item(page, "/psx_display", "##fi"));
    EXPECT_EQ(m->settings.frame_interp, 1);
    const int fps = m->settings.interp_fps;
    EXPECT_TRUE(shows(frame(page), "Presentation target"));
    ASSERT_TRUE(press_item(page, "/psx_display", "###interp_fps"));
    EXPECT_NE(m->settings.interp_fps, fps);

    // The General page's REWIND card: its switch shows the feature and turns it on.
    page_no = 0;
    fake.calls.clear();
    shown = frame(page);
    EXPECT_TRUE(shows(shown, "Enabled [ ]")) << shown;
    EXPECT_FALSE(shows(shown, "Multitap"));
    ASSERT_TRUE(press_item(page, "/psx_rewind", "##switch", {"psx.feature.rewind", "rewind"}));
    EXPECT_EQ(fake.calls, std::vector<std::string>{"+rewind"});
    EXPECT_TRUE(shows(frame(page), "Enabled [x]"));
    m->player_count = 4;
    EXPECT_TRUE(shows(frame(page), "Multitap")) << "the input card";
}

// The password and battery-save row: Edit, Save and Cancel go through the
// password file; Import and Clear through the save file, each keeping a copy.
TEST_F(HeadlessUi, SaveRowEditsThePasswordAndImportsAndClearsTheSave)
{
    auto m = shell_test::model_with("", 1);
    const std::string password = tree_.write("password.txt", "ABC\n").string();
    const std::string save = tree_.path("game.srm").string();
    m->password_text_path = password.c_str();
    m->sram_offered = 1;
    m->sram_path = save.c_str();
    launcher_model_password_reload(m.get());
    const auto draw = sized_window("row", 700, 300, [&] { draw_save_row(m.get(), theme_); });
    std::string shown = frame(draw);
    for (const char* piece : {"Password", "ABC", "Edit", "no save yet", "Import"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_FALSE(press_item(draw, "row", "Clear")) << "nothing to clear";

    // Typing into the opened field and saving writes the password.
    ASSERT_TRUE(press_item(draw, "row", "Edit"));
    ASSERT_TRUE(press_item(draw, "row", "##pwedit"));
    ImGui::GetIO().AddInputCharacter('Z');
    frame(draw);
    ASSERT_TRUE(press_item(draw, "row", "Save"));
    EXPECT_NE(TempTree::read(password).find('Z'), std::string::npos) << TempTree::read(password);
    EXPECT_NE(std::string(m->password_text).find('Z'), std::string::npos);
    EXPECT_NE(std::string(m->password_text).find("ABC"), std::string::npos) << "the field opened on the password";
    EXPECT_TRUE(shows(frame(draw), "Edit")) << "the field closed";
    // Cancel leaves the file as it was.
    const std::string kept = TempTree::read(password);
    ASSERT_TRUE(press_item(draw, "row", "Edit"));
    ASSERT_TRUE(press_item(draw, "row", "##pwedit"));
    ImGui::GetIO().AddInputCharacter('Q');
    frame(draw);
    ASSERT_TRUE(press_item(draw, "row", "Cancel"));
    EXPECT_EQ(TempTree::read(password), kept);

    // Import copies the picked save in; Clear removes it after keeping a copy.
    const std::string other = tree_.write("other.sav", "SRAM-BYTES").string();
    launcher_native_pickers_install(&kFakeDesktop);
    s_pick_answer.clear();
    ASSERT_TRUE(press_item(draw, "row", "Import"));
    EXPECT_FALSE(fs::exists(save)) << "a cancelled pick imports nothing";
    s_pick_answer = other;
    ASSERT_TRUE(press_item(draw, "row", "Import"));
    EXPECT_EQ(s_pick_title, "Import SRAM save");
    EXPECT_EQ(TempTree::read(save), "SRAM-BYTES");
    EXPECT_TRUE(shows(frame(draw), "game.srm"));
    ASSERT_TRUE(press_item(draw, "row", "Clear"));
    EXPECT_FALSE(fs::exists(save));
    EXPECT_EQ(TempTree::read(save + ".bak"), "SRAM-BYTES");
    launcher_native_pickers_install(nullptr);
}

// A mod provider whose features are given whole, recording each switch in order.
struct QuickProvider {
    std::vector<TolvikLauncherCModFeature> features;
    std::vector<std::string> calls;
    std::string unreadable;  // the feature whose read fails
    TolvikLauncherCModProvider table{};

    QuickProvider()
    {
        table.user = this;
        table.error = [](void*) { return ""; };
        table.feature_count = [](void* u) { return int(static_cast<QuickProvider*>(u)->features.size()); };
        table.feature_get = [](void* u, int i, TolvikLauncherCModFeature* out) {
            auto* self = static_cast<QuickProvider*>(u);
            if (size_t(i) >= self->features.size()) {
                // Answers past the count too, so that a reader going past it shows.
                *out = TolvikLauncherCModFeature{};
                std::strcpy(out->id, "past-the-count");
                std::strcpy(out->package_id, "user.extra");
                out->quick = 1;
                return 1;
            }
            *out = self->features[size_t(i)];
            return self->unreadable == out->id ? 0 : 1;
        };
        table.feature_enable = [](void* u, const char*, const char* feature, int on) {
            auto* self = static_cast<QuickProvider*>(u);
            self->calls.push_back(std::string(on ? "+" : "-") + feature);
            for (TolvikLauncherCModFeature& f : self->features)
                if (std::strcmp(f.id, feature) == 0) f.enabled = on;
            return 1;
        };
    }
    TolvikLauncherCModFeature& add(const char* package, const char* id, const char* name, const char* group, int quick)
    {
        TolvikLauncherCModFeature f{};
        copy_str(f.package_id, sizeof f.package_id, package);
        copy_str(f.id, sizeof f.id, id);
        copy_str(f.name, sizeof f.name, name);
        copy_str(f.group, sizeof f.group, group);
        f.quick = quick;
        features.push_back(f);
        return features.back();
    }
};

// The screen rectangle of what the last frame drew with that texture in the
// windows whose names hold `part` (empty when nothing).
ImRect texture_rect(ImTextureID texture, const char* part = "")
{
    ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (!w->Active || !std::strstr(w->Name, part)) continue;
        const ImDrawList* dl = w->DrawList;
        for (const ImDrawCmd& c : dl->CmdBuffer)
            if (c.TextureId == texture)
                for (unsigned i = 0; i < c.ElemCount; ++i) {
                    const ImVec2 p = dl->VtxBuffer[dl->IdxBuffer[int(c.IdxOffset + i)]].pos;
                    r.Add(p);
                }
    }
    return r.Min.x <= r.Max.x ? r : ImRect();
}

// The memory-card grid of a console without card tabs: one or two card cells,
// the Quick Mods cell after them, the cells side by side while they fit, and
// the cells as tall as the panel when the dashboard asks for it.
TEST_F(HeadlessUi, SavePanelGridPlacesTheCardsAndTheQuickModsCell)
{
    QuickProvider mods;
    mods.add("user.music", "remix", "Remixed score", "Audio", 1);
    mods.add("user.hud", "clock", "", "Audio", 1);  // no name: shown by its id
    mods.add("user.hud", "one-letter", "Z", "Display", 1);
    mods.add("user.hud", "bigtext", "Big text", "Display", 1).has_note = 1;
    std::strcpy(mods.features.back().note, "Needs a restart.");
    mods.add("user.hud", "minimap", "Minimap", "Display", 0);                  // not a quick feature
    mods.add("psx.feature.rewind", "rewind", "Rewind", "Audio", 1);            // the settings pages own it
    mods.add("psx.runtime.settings", "display", "Display settings", "Display", 1);
    mods.add("user.hud", "secret", "Secret mode", "Display", 1).hidden = 1;  // hidden, off
    auto m = shell_test::model_with("", 1);
    m->mod_provider = &mods.table;
    m->has_file = 1;
    std::strcpy(m->file_path, "/games/brinefall.cue");
    m->disc_verdict = 1;
    LauncherSystemProfile grid = *m->profile;
    grid.dashboard_tabbed = 0;
    m->profile = &grid;
    ASSERT_EQ(launcher_model_card_tabs(m.get()), 0);
    const auto draw = sized_window("saves", 700, 900, [&] { panel_save_draw(m.get(), &theme_); });

    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Memory Card 1")) << shown;
    EXPECT_TRUE(shows(shown, "Memory Card 2"));
    EXPECT_FALSE(shows(drawn_letters("saves"), "QuickMods")) << "no quick controls, no cell";
    ImRect a = child_rect("mcc0"), b = child_rect("mcc1");
    EXPECT_EQ(a.GetWidth(), 300);
    EXPECT_EQ(b.Min.y, a.Min.y) << "two cells fit side by side in 700";
    EXPECT_EQ(b.Min.x, a.Max.x + theme_.space_s);
    EXPECT_LT(a.GetHeight(), 400) << "cells fit their card";
    // Cards that are off draw their blocks faint.
    EXPECT_GT(marks_drawn(kvt_u32(theme_.accent, 0.4f)), 0);
    m->settings.memcard_enabled[0] = m->settings.memcard_enabled[1] = 1;
    frame(draw);
    EXPECT_EQ(marks_drawn(kvt_u32(theme_.accent, 0.4f)), 0);
    m->settings.memcard_enabled[0] = m->settings.memcard_enabled[1] = 0;

    grid.card_tab_count = 1;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Memory Card 1"));
    EXPECT_FALSE(shows(shown, "Memory Card 2")) << shown;
    grid.card_tab_count = 2;

    // The Quick Mods cell: the quick features the Mods page lists, sorted by group then name, but not the built-in ones.
    m->quick_controls = 1;
    shown = frame(draw);
    EXPECT_TRUE(shows(drawn_letters("mcp2"), "QuickMods")) << drawn_letters("mcp2");
    const size_t remix = shown.find("Remixed score"), clock = shown.find("clock"), big = shown.find("Big text");
    ASSERT_NE(remix, std::string::npos) << shown;
    ASSERT_NE(clock, std::string::npos);
    ASSERT_NE(big, std::string::npos);
    EXPECT_LT(clock, remix) << "in Audio the empty name first";
    EXPECT_LT(remix, big) << "Audio before Display";
    EXPECT_TRUE(shows(shown, "] Z\n")) << "a name of one letter";
    for (const char* absent : {"Minimap", "Rewind", "Display settings", "Secret mode", "past-the-count", "one-letter"})
        EXPECT_FALSE(shows(shown, absent)) << absent;
    a = child_rect("mcc0");
    const ImRect q = child_rect("mcc2");
    EXPECT_EQ(q.Min.x, a.Min.x) << "the third cell starts the next row";
    EXPECT_GT(q.Min.y, a.Max.y);
    EXPECT_EQ(q.GetHeight(), 250);
    // A hidden feature that is on stays, so that it can be switched off, unless the provider hides them.
    mods.features.back().enabled = 1;
    EXPECT_TRUE(shows(frame(draw), "Secret mode"));
    mods.table.hide_hidden_features = 1;
    EXPECT_FALSE(shows(frame(draw), "Secret mode"));
    mods.table.hide_hidden_features = 0;
    mods.features.back().enabled = 0;

    // The box and the name both switch the feature; the note is the tooltip.
    ASSERT_TRUE(press_item(draw, "quick_mod_list", "##enabled", {"user.music", "remix"}));
    ASSERT_EQ(mods.calls, std::vector<std::string>{"+remix"});
    EXPECT_TRUE(shows(hovered_text(draw, "quick_mod_list", "##enabled", {"user.hud", "bigtext"}), "Needs a restart."));
    ImVec2 box;
    ASSERT_TRUE(hover_point(draw, "quick_mod_list", "##enabled", {"user.hud", "clock"}, &box));
    // The first point found on the box is at its top: step down onto the name beside it.
    for (float y = box.y; y < box.y + 20 && mods.calls.size() == 1; y += 2) click(draw, ImVec2(box.x + 60, y));
    EXPECT_EQ(mods.calls, (std::vector<std::string>{"+remix", "+clock"})) << "a click on the name";
    // Without a note the last mod error is the tooltip.
    copy_str(m->mod_error, sizeof m->mod_error, "The mod store is read-only.");
    EXPECT_TRUE(shows(hovered_text(draw, "quick_mod_list", "##enabled", {"user.music", "remix"}),
                      "The mod store is read-only."));
    EXPECT_TRUE(shows(hovered_text(draw, "quick_mod_list", "##enabled", {"user.hud", "bigtext"}), "Needs a restart."));
    copy_str(m->mod_error, sizeof m->mod_error, "!");
    EXPECT_TRUE(shows(hovered_text(draw, "quick_mod_list", "##enabled", {"user.music", "remix"}), "\n!\n"))
        << "an error of one character";
    m->mod_error[0] = '\0';
    // The name shows the tooltip as well as the box.
    ASSERT_TRUE(hover_point(draw, "quick_mod_list", "##enabled", {"user.hud", "bigtext"}, &box));
    bool name_tip = false;
    for (float y = box.y; y < box.y + 20 && !name_tip; y += 2)
        name_tip = shows(frame(draw, ImVec2(box.x + 60, y)), "Needs a restart.");
    EXPECT_TRUE(name_tip);
    // Without a verified disc the list stays but takes no clicks.
    m->disc_verdict = 3;
    EXPECT_TRUE(shows(frame(draw), "Remixed score"));
    EXPECT_FALSE(press_item(draw, "quick_mod_list", "##enabled", {"user.music", "remix"}));
    EXPECT_EQ(mods.calls.size(), 2u);
    for (float y = box.y; y < box.y + 20; y += 2) click(draw, ImVec2(box.x + 60, y));
    EXPECT_EQ(mods.calls.size(), 2u) << "nor on the name";
    m->disc_verdict = 1;
    // A feature the provider cannot read is left out.
    mods.unreadable = "remix";
    shown = frame(draw);
    EXPECT_FALSE(shows(shown, "Remixed score")) << shown;
    EXPECT_TRUE(shows(shown, "Big text"));
    mods.unreadable.clear();
    // A provider without any of its feature calls gives an empty cell.
    const TolvikLauncherCModProvider full = mods.table;
    for (int missing = 0; missing < 3; ++missing) {
        mods.table = full;
        if (missing == 0) mods.table.feature_count = nullptr;
        if (missing == 1) mods.table.feature_get = nullptr;
        if (missing == 2) mods.table.feature_enable = nullptr;
        shown = frame(draw);
        EXPECT_TRUE(shows(drawn_letters("mcp2"), "QuickMods"));
        EXPECT_FALSE(shows(shown, "Remixed score")) << missing << "\n" << shown;
    }
    mods.table = full;
    m->mod_provider = nullptr;
    frame(draw);
    EXPECT_TRUE(shows(drawn_letters("mcp2"), "QuickMods"));

    // Filling the dashboard's height: the card cells take the panel's height and the card picture grows;
    // the request holds for one draw only.
    m->quick_controls = 0;
    g_memcard = {7, 82, 91};
    const ImTextureID card_picture = reinterpret_cast<ImTextureID>(uintptr_t(7));
    frame(draw);
    EXPECT_FLOAT_EQ(texture_rect(card_picture).GetHeight(), 108);
    const auto filled = [&] {
        g_save_fill_h = true;
        draw();
    };
    frame(filled);
    EXPECT_FALSE(g_save_fill_h);
    const float fill_height = child_rect("mcc0").GetHeight();
    EXPECT_GT(fill_height, 800);
    // The buttons sit at the cell's foot.
    float lowest_text = 0;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && std::strstr(w->Name, "mcp0"))
            for (const ImDrawVert& v : w->DrawList->VtxBuffer)
                if (v.uv.x != ImGui::GetIO().Fonts->TexUvWhitePixel.x) lowest_text = std::max(lowest_text, v.pos.y);
    EXPECT_GT(lowest_text, child_rect("mcp0").Max.y - 60);
    EXPECT_EQ(child_rect("mcc1").GetHeight(), fill_height);
    const float inner = child_rect("mcp0").GetWidth() - 2 * ImGui::GetStyle().WindowPadding.x;
    EXPECT_NEAR(texture_rect(card_picture, "mcp0").GetHeight(), inner * 0.5f * 1.1081082f, 1) << "half the cell's width";
    // Too short a panel to fill (180 or less): the cells fit their card again.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float chrome = ImGui::GetFontSize() + 2 * style.FramePadding.y + 2 * style.WindowPadding.y;
    for (float room : {180.0f, 181.0f}) {
        const auto short_panel = sized_window("saves", 700, room + chrome, [&] {
            g_save_fill_h = true;
            panel_save_draw(m.get(), &theme_);
        });
        frame(short_panel);
        EXPECT_FALSE(g_save_fill_h);
        if (room == 180) {
            EXPECT_GT(child_rect("mcc0").GetHeight(), 200);
            EXPECT_FLOAT_EQ(texture_rect(card_picture).GetHeight(), 108);
        } else {
            EXPECT_EQ(child_rect("mcc0").GetHeight(), 181) << "just tall enough to fill";
        }
    }
    // A narrow panel: one column, the picture half the cell's width at most.
    const auto narrow = sized_window("saves", 180, 900, [&] {
        g_save_fill_h = true;
        panel_save_draw(m.get(), &theme_);
    });
    frame(narrow);
    a = child_rect("mcc0");
    b = child_rect("mcc1");
    EXPECT_EQ(b.Min.x, a.Min.x);
    EXPECT_GT(b.Min.y, a.Max.y);
    EXPECT_FLOAT_EQ(texture_rect(card_picture, "mcp0").GetHeight(), 92) << "never below 92";
    // A low panel: the picture leaves 110 under it.
    const auto low = sized_window("saves", 600, 290, [&] {
        g_save_fill_h = true;
        panel_save_draw(m.get(), &theme_);
    });
    frame(low);
    const float below = child_rect("mcp0").GetHeight() - 2 * ImGui::GetStyle().WindowPadding.y - 110;
    EXPECT_NEAR(texture_rect(card_picture, "mcp0").GetHeight(), std::clamp(below, 92.0f, 200.0f), 1);
    g_memcard = {};
    frame(draw);
    EXPECT_EQ(texture_rect(card_picture).GetWidth(), 0) << "no picture without its texture";
    g_memcard = {7, 0, 91};
    frame(draw);
    EXPECT_EQ(texture_rect(card_picture).GetWidth(), 0) << "nor with a texture of no size";
    g_memcard = {7, 82, 0};
    frame(draw);
    EXPECT_EQ(texture_rect(card_picture).GetWidth(), 0);
    // Texture name 0 is no texture: no picture's corner (texel 1,1) is drawn.
    g_memcard = {0, 82, 91};
    frame(draw);
    bool corner = false;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active)
            for (const ImDrawVert& v : w->DrawList->VtxBuffer) corner |= v.uv.x == 1 && v.uv.y == 1;
    EXPECT_FALSE(corner);
    // The first texture name, one texel square, is a picture like any other.
    g_memcard = {1, 1, 1};
    frame(draw);
    const ImRect texel = texture_rect(reinterpret_cast<ImTextureID>(uintptr_t(1)), "mcp0");
    EXPECT_FLOAT_EQ(texel.GetHeight(), 108);
    EXPECT_FLOAT_EQ(texel.GetWidth(), 108);
    g_memcard = {};
}

// The card tabs name each card with its used blocks and mark the cards that
// are on; a press on a tab shows that card; the block strip fills one square
// per used block; the wide card shows the picture at its set size.
TEST_F(HeadlessUi, SavePanelTabsCountTheBlocksAndSwitchTheCard)
{
    auto m = shell_test::model_with("", 1);
    m->card_used_mask[0] = 0x8000 | 0x4003;  // the sixteenth bit is no block
    m->card_used_mask[1] = 0x1;
    m->card_inspected[0] = m->card_inspected[1] = 1;
    m->settings.memcard_enabled[0] = 1;
    m->settings.memcard_enabled[1] = 0;
    launcher_model_set_card_tab(m.get(), 0);
    EXPECT_EQ(memcard_used_text(0x8001), "1 / 15");
    const auto draw = sized_window("saves", 700, 600, [&] { panel_save_draw(m.get(), &theme_); });
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "3 / 15")) << shown;
    const std::string letters = drawn_letters("saves");
    EXPECT_TRUE(shows(letters, "Card13/15")) << letters;
    EXPECT_TRUE(shows(letters, "Card21/15")) << letters;
    const ImU32 on = kvt_u32(theme_.success);
    const int one_mark = marks_drawn(on);
    EXPECT_GT(one_mark, 0);
    EXPECT_GT(text_drawn(kvt_u32(theme_.accent)), 0) << "the name of a card that is on";
    ASSERT_TRUE(press_item(draw, "saves", "##tab", {"card_tabs", 1}));
    EXPECT_EQ(launcher_model_card_tab(m.get()), 1);
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "1 / 15")) << shown;
    EXPECT_TRUE(shows(shown, "Memory Card 2"));
    EXPECT_EQ(text_drawn(kvt_u32(theme_.accent)), 0) << "the name of a card that is off is muted";
    // The strip: one accent square per used block, fainter on a card that is off.
    const ImU32 faint = kvt_u32(theme_.accent, 0.4f);
    EXPECT_GT(marks_drawn(faint), 0);
    m->settings.memcard_enabled[1] = 1;
    frame(draw);
    EXPECT_EQ(marks_drawn(on), 2 * one_mark) << "both cards marked";
    EXPECT_EQ(marks_drawn(faint), 0);
    const auto squares = [&](int mask) {
        m->card_used_mask[1] = uint16_t(mask);
        frame(draw);
        return marks_drawn(kvt_u32(theme_.accent));
    };
    const int none = squares(0), single = squares(1) - none;
    EXPECT_GT(single, 0);
    EXPECT_EQ(squares(0x4003) - none, 3 * single);
    EXPECT_EQ(squares(0x7FFF) - none, 15 * single);
    EXPECT_EQ(squares(0xFFFF) - none, 15 * single) << "the sixteenth bit is no block";
    m->card_used_mask[1] = 0x1;
    ASSERT_TRUE(press_item(draw, "saves", "##tab", {"card_tabs", 0}));
    EXPECT_EQ(launcher_model_card_tab(m.get()), 0);
    // From 480 across the card puts its switch, name and count on one line; narrower, one under the other.
    int wide_seen = 0, narrow_seen = 0;
    for (float width = 560; width < 600; ++width) {
        const std::string text = frame(sized_window("saves", width, 600, [&] { panel_save_draw(m.get(), &theme_); }));
        const float room = child_rect("/mcp").GetWidth() - 2 * ImGui::GetStyle().WindowPadding.x;
        const bool one_line = shows(text, "Enabled Memory Card 1 3 / 15");
        EXPECT_EQ(one_line, room >= 480) << room << "\n" << text;
        (room == 480 ? wide_seen : narrow_seen) += one_line;
    }
    EXPECT_EQ(wide_seen, 1) << "the card exactly 480 across is drawn wide";
    // The wide card's picture is 108 high.
    g_memcard = {9, 82, 91};
    frame(draw);
    const ImRect pic = texture_rect(reinterpret_cast<ImTextureID>(uintptr_t(9)));
    EXPECT_FLOAT_EQ(pic.GetHeight(), 108);
    EXPECT_NEAR(pic.GetWidth(), 108.0f * 82 / 91, 0.5f);
    g_memcard = {};
}

// Consoles without memory cards: the SAVES panel holds the save row alone.
// The row names the password by the game's label, shows the save file's name
// (cut to fit), counts an empty save file as a save, and ends after the
// password when the game keeps no save memory.
TEST_F(HeadlessUi, SaveRowNamesThePasswordAndFitsTheSaveName)
{
    auto m = shell_test::model_with("", 1);
    LauncherSystemProfile sram_console = *m->profile;
    sram_console.card_tab_mode = 1;
    m->profile = &sram_console;
    const std::string password = tree_.write("password.txt", "ABC\n").string();
    m->password_text_path = password.c_str();
    m->sram_offered = 1;
    const std::string save = tree_.write("saves/dir\\battery.srm", "").string();
    m->sram_path = save.c_str();
    launcher_model_password_reload(m.get());
    const auto panel = sized_window("panel", 700, 300, [&] { panel_save_draw(m.get(), &theme_); });
    std::string shown = frame(panel);
    EXPECT_TRUE(shows(drawn_letters("panel"), "SAVES"));
    EXPECT_TRUE(shows(shown, "battery.srm")) << "an empty save file is still the save, named after the last separator\n"
                                             << shown;
    EXPECT_FALSE(shows(shown, "dir\\")) << shown;
    EXPECT_FALSE(shows(shown, "no save yet"));
    EXPECT_FALSE(shows(shown, "Memory Card"));
    EXPECT_TRUE(press_item(panel, "/save", "Clear")) << "an empty save can be cleared";
    EXPECT_FALSE(fs::exists(save));
    m->profile = nullptr;
    EXPECT_TRUE(shows(frame(panel), "no save yet")) << "no profile: the save row too";
    m->profile = &sram_console;

    // The game's label for its password, else its fallback label, else "Password".
    const auto row = sized_window("row", 700, 300, [&] { draw_save_row(m.get(), theme_); });
    m->password_label = "Continue code";
    m->password_label_fallback = "Code";
    EXPECT_TRUE(shows(frame(row), "Continue code"));
    m->password_label = "";
    shown = frame(row);
    EXPECT_TRUE(shows(shown, "Code")) << shown;
    EXPECT_FALSE(shows(shown, "Password"));
    m->password_label_fallback = "";
    EXPECT_TRUE(shows(frame(row), "Password"));
    m->password_label = m->password_label_fallback = nullptr;
    // A password of one letter is shown, not "(Not set)".
    tree_.write("password.txt", "K\n");
    launcher_model_password_reload(m.get());
    shown = frame(row);
    EXPECT_TRUE(shows(shown, "Password K")) << shown;
    EXPECT_FALSE(shows(shown, "(Not set)"));
    tree_.write("password.txt", "ABC\n");
    launcher_model_password_reload(m.get());
    // The password file alone is reason enough for the row; the save's part ends it when there is no save memory.
    m->password_text_path = nullptr;
    m->password_save_path = password.c_str();
    shown = frame(row);
    EXPECT_TRUE(shows(shown, "ABC")) << shown;
    m->sram_offered = 0;
    shown = frame(row);
    EXPECT_TRUE(shows(shown, "Password")) << shown;
    EXPECT_FALSE(shows(shown, "Import"));
    EXPECT_FALSE(shows(shown, "no save yet"));
    m->password_save_path = nullptr;
    EXPECT_EQ(frame(row).find("Password"), std::string::npos) << "no password, no save memory: nothing";
    m->sram_offered = 1;
    m->password_save_path = "";
    m->password_text_path = "";
    EXPECT_FALSE(shows(frame(row), "Password")) << "empty paths name no file";
    m->password_save_path = m->password_text_path = nullptr;

    // A long name is cut with an ellipsis to the room the buttons leave; a wide row shows up to 127 characters.
    const std::string name = "q" + std::string(150, 'n') + ".srm";
    const std::string long_save = tree_.write(name, "S").string();
    m->sram_path = long_save.c_str();
    const auto line_of = [](const std::string& text, char letter) {
        const size_t at = text.find(letter);
        return at == std::string::npos ? std::string() : text.substr(at, text.find(' ', at) - at);
    };
    shown = line_of(frame(row), 'q');
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6") << shown;
    const size_t kept = shown.size() - 3;
    EXPECT_EQ(shown.find_first_not_of('n', 1), kept) << "the name's start is kept";
    const float budget = 700 - 2 * ImGui::GetStyle().WindowPadding.x - 76 - (theme_.space_s + 168) - theme_.space_m;
    EXPECT_LE(ImGui::CalcTextSize(shown.c_str()).x, budget);
    EXPECT_GT(ImGui::CalcTextSize(("q" + std::string(kept, 'n') + "\xE2\x80\xA6").c_str()).x, budget - 1)
        << "no more cut than needed";
    const auto wide = sized_window("row", 3000, 300, [&] { draw_save_row(m.get(), theme_); });
    shown = line_of(frame(wide), 'q');
    EXPECT_EQ(shown, "q" + std::string(126, 'n')) << "the name is cut to 127 characters";
    // So narrow that no letter fits: the ellipsis alone.
    const auto tight = sized_window("row", 240, 300, [&] { draw_save_row(m.get(), theme_); });
    shown = frame(tight);
    EXPECT_TRUE(shows(shown, "Save \xE2\x80\xA6 [ Import ]")) << shown;
    EXPECT_FALSE(shows(shown, "nn"));
    m->sram_path = nullptr;
}

// The solar sensor card: the light source buttons, the fixed level, the
// postal code and the country (each edited in place, saved by Enter or by
// Save, dropped by Cancel) and the full-sun level.
TEST_F(HeadlessUi, SolarPanelSetsTheLightSourceAndThePostalCode)
{
    const LauncherPanel* solar = launcher_panel_find("solar");
    ASSERT_NE(solar, nullptr);
    // The rows start shown, not in edit, in a new process (re-run, so no earlier test has touched them).
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto fresh = shell_test::model_with("", 1);
            fresh->solar_offered = 1;
            const std::string first = frame(sized_window("sensor", 600, 500, [&] { solar->draw(fresh.get(), &theme_); }));
            const size_t edit = first.find("[ Edit ]");
            std::_Exit(edit != std::string::npos && first.find("[ Edit ]", edit + 1) != std::string::npos &&
                               first.find("[ Save ]") == std::string::npos
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);

    auto m = shell_test::model_with("", 1);
    m->solar_offered = 1;
    m->settings.solar_source = 0;
    m->settings.solar_full_sun = 0;
    const auto draw = sized_window("sensor", 600, 500, [&] { solar->draw(m.get(), &theme_); });
    std::string shown = frame(draw);
    for (const char* piece : {"Light source", "[ Live \xE2\x9C\x93 ]", "[ Fixed ]", "Postal code", "(not set \xE2\x80\x94 sensor stays dark)",
                              "Country", "us", "Full sun", "900 W/m\xC2\xB2"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_NE(drawn_letters("/solar").find("SOLARSENSOR"), std::string::npos);
    EXPECT_TRUE(shows(hovered_text(draw, "/solar", "Live \xE2\x9C\x93"), "Read the current sunlight where you are."));
    EXPECT_TRUE(shows(hovered_text(draw, "/solar", "Fixed"), "Hold a chosen level. Makes no network request."));
    EXPECT_TRUE(shows(hovered_text(draw, "/solar", "##solarfullsun"), "Irradiance that reads as a full gauge."));

    ASSERT_TRUE(press_item(draw, "/solar", "Edit"));
    ASSERT_TRUE(press_item(draw, "/solar", "##solarzip"));
    for (char c : std::string("98101")) ImGui::GetIO().AddInputCharacter(c);
    frame(draw);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = 13;
    io.KeysDown[13] = true;
    frame(draw);
    io.KeysDown[13] = false;
    shown = frame(draw);
    EXPECT_STREQ(m->settings.solar_zip, "98101");
    EXPECT_TRUE(shows(shown, "98101")) << "saved, the row shows the code again\n" << shown;
    EXPECT_FALSE(shows(shown, "[ Save ]")) << shown;

    // Edit starts from the value the row shows, whatever was typed before; Save keeps it as it is.
    copy_str(m->settings.solar_zip, sizeof m->settings.solar_zip, "10001");
    ASSERT_TRUE(press_item(draw, "/solar", "Edit"));
    EXPECT_TRUE(shows(frame(draw), "[ Cancel ]"));
    ASSERT_TRUE(press_item(draw, "/solar", "Save"));
    EXPECT_STREQ(m->settings.solar_zip, "10001");
    // A one-letter value is a value.
    copy_str(m->settings.solar_zip, sizeof m->settings.solar_zip, "7");
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Postal code 7")) << shown;
    EXPECT_FALSE(shows(shown, "not set"));

    // The country: its own field, saved by its Save button; Cancel leaves the value and ends the edit.
    ASSERT_TRUE(press_item(draw, "/solar", "Edit##cc"));
    ASSERT_TRUE(press_item(draw, "/solar", "##solarcc"));
    for (char c : std::string("ca")) ImGui::GetIO().AddInputCharacter(c);
    frame(draw);
    ASSERT_TRUE(press_item(draw, "/solar", "Save##cc"));
    EXPECT_STREQ(m->settings.solar_country, "ca");
    EXPECT_STREQ(m->settings.solar_zip, "7") << "the postal code row was not in edit";
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Country ca")) << shown;
    ASSERT_TRUE(press_item(draw, "/solar", "Edit##cc"));
    ASSERT_TRUE(press_item(draw, "/solar", "##solarcc"));
    for (char c : std::string("x")) ImGui::GetIO().AddInputCharacter(c);
    frame(draw);
    ASSERT_TRUE(press_item(draw, "/solar", "Cancel##cc"));
    EXPECT_STREQ(m->settings.solar_country, "ca");
    shown = frame(draw);
    EXPECT_FALSE(shows(shown, "[ Save ]") || shows(shown, "[ Cancel ]")) << shown;

    // Full sun: the level chosen, and the slider's low end.
    m->settings.solar_full_sun = 600;
    EXPECT_TRUE(shows(frame(draw), "600 W/m\xC2\xB2"));
    ASSERT_TRUE(press_item(draw, "/solar", "##solarfullsun"));
    EXPECT_LT(m->settings.solar_full_sun, 400);
    EXPECT_GE(m->settings.solar_full_sun, 300);

    ASSERT_TRUE(press_item(draw, "/solar", "Fixed"));
    EXPECT_EQ(m->settings.solar_source, 1);
    m->settings.solar_manual_step = 3;
    shown = frame(draw);
    EXPECT_FALSE(shows(shown, "Postal code")) << shown;
    for (const char* piece : {"[ Live ]", "[ Fixed \xE2\x9C\x93 ]", "Level", "3 / 8"}) EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_FALSE(shows(shown, "Full sun"));
    // The level slider's low end is 0, a dark sensor.
    ASSERT_TRUE(press_item(draw, "/solar", "##solarlevel"));
    EXPECT_EQ(m->settings.solar_manual_step, 0);
    ASSERT_TRUE(press_item(draw, "/solar", "Live"));
    EXPECT_EQ(m->settings.solar_source, 0);
}

// The online identity card edits the name other players see.
TEST_F(HeadlessUi, IdentityPanelEditsThePlayerName)
{
    auto m = shell_test::model_with("", 1);
    m->identity_offered = 1;
    m->identity_note = "Shown in lobbies.";
    const LauncherPanel* identity = launcher_panel_find("identity");
    ASSERT_NE(identity, nullptr);
    const auto draw = sized_window("online", 600, 300, [&] { identity->draw(m.get(), &theme_); });
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Player name")) << shown;
    EXPECT_TRUE(shows(shown, "Shown in lobbies."));
    EXPECT_EQ(ImGui::GetCurrentContext()->ColorStack.Size, 0) << "the note's colour is its own";
    EXPECT_NE(drawn_letters("/identity").find("ONLINE"), std::string::npos);
    EXPECT_TRUE(shows(hovered_text(draw, "/identity", "##identity_name"), "The name other players see online"));
    ASSERT_TRUE(press_item(draw, "/identity", "##identity_name"));
    for (char c : std::string("Mira")) ImGui::GetIO().AddInputCharacter(c);
    frame(draw);
    EXPECT_STREQ(m->settings.player_name, "Mira");
    // Without a note the card shows the field alone; an empty note is no note.
    m->identity_note = nullptr;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Player name")) << shown;
    EXPECT_FALSE(shows(shown, "Shown in lobbies."));
    const float bare = child_rect("/identity_").GetHeight();
    m->identity_note = "";
    frame(draw);
    EXPECT_EQ(child_rect("/identity_").GetHeight(), bare);
}

// A desktop picker that keeps the patterns and label it was given.
std::vector<std::string> s_pick_patterns;
std::string s_pick_label;
int fake_pattern_pick(const char* title, const char* const* patterns, int count, const char* label, char*, size_t)
{
    s_pick_title = title ? title : "";
    s_pick_patterns.assign(patterns, patterns + count);
    s_pick_label = label ? label : "";
    return kPickCancelled;
}
const NativePickers kPatternDesktop{fake_desktop_available, fake_pattern_pick, fake_pattern_pick, fake_desktop_folder};
int fake_desktop_missing() { return 0; }
const NativePickers kNoDesktop{fake_desktop_missing, fake_pattern_pick, fake_pattern_pick, fake_desktop_folder};

// When the desktop picker could not run, the built-in browser opens over the
// launcher from the game panel, and the file chosen there becomes the disc.
TEST_F(HeadlessUi, BuiltinBrowserFromTheGamePanelChoosesTheDisc)
{
    const std::string one = tree_.write("discs/game1.cue", "FILE \"game1.bin\" BINARY\n").string();
    const std::string two = tree_.write("discs/game2.cue", "FILE \"game2.bin\" BINARY\n").string();
    auto m = shell_test::model_with(one.c_str(), 1);
    g_game_visible_h = 0;
    g_native_picker_failed = true;
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 860));
        ImGui::Begin("panel");
        draw_game_panel(m.get(), theme_, false);
        ImGui::End();
        draw_dialogs(m.get(), theme_);
    };
    ASSERT_TRUE(press_item(draw, "/game", "Browse For Disc (built-in)"));
    ASSERT_TRUE(g_picker.open);
    const std::string shown = frame([&] { draw_dialogs(m.get(), theme_); });
    EXPECT_TRUE(shows(shown, "Select Disc")) << shown;
    EXPECT_TRUE(shows(shown, "game2.cue"));
    const std::string entry = "game2.cue##" + (fs::path(g_picker.folder) / "game2.cue").string();
    ASSERT_TRUE(press_item(draw, "##builtin_picker_entries", entry.c_str()));
    ASSERT_TRUE(press_item(draw, "##builtin_picker_modal", "Use selected file"));
    EXPECT_FALSE(g_picker.open);
    EXPECT_EQ(fs::path(m->file_path).filename(), "game2.cue");
    g_native_picker_failed = false;

    // With no desktop picker the plain button opens the same browser, over the launcher and not in the wizard.
    launcher_native_pickers_install(&kNoDesktop);
    ASSERT_TRUE(press_item(draw, "/game", "Browse For Disc"));
    launcher_native_pickers_install(nullptr);
    ASSERT_TRUE(g_picker.open);
    EXPECT_FALSE(g_picker.in_wizard);
    EXPECT_TRUE(shows(frame([&] { draw_dialogs(m.get(), theme_); }), "Select Disc"));
    g_picker = BuiltinPickerState{};
}

// The top bar takes the player to a page and "< Back" returns to the dashboard;
// Mods waits for a valid disc.
TEST_F(HeadlessUi, TopBarOpensPagesAndBackReturns)
{
    const std::string disc = tree_.write("game.cue", "FILE \"game.bin\" BINARY\n").string();
    auto m = shell_test::model_with(disc.c_str(), 1);
    g_np = NetplayViewState{};  // no netplay dialog left open over the dashboard
    const auto draw = [&] { draw_ui(m.get(), theme_, 1100); };
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Settings")) << shown;
    EXPECT_FALSE(shows(shown, "Mods")) << "no mod provider";
    EXPECT_FALSE(press_item(draw, "##launcher", "Restore Defaults")) << "only on the settings page";
    ASSERT_TRUE(press_item(draw, "##launcher", "Settings"));
    EXPECT_EQ(m->view, 1);
    // With the game's defaults known, the settings page offers them back (after asking).
    m->defaults_valid = 1;
    ASSERT_TRUE(press_item(draw, "##launcher", "Restore Defaults"));
    EXPECT_EQ(m->restore_defaults_open, 1);
    m->restore_defaults_open = 0;
    ASSERT_TRUE(press_item(draw, "##launcher", "< Back"));
    EXPECT_EQ(m->view, 0);

    TolvikLauncherCModProvider provider{};
    m->mod_provider = &provider;
    ASSERT_TRUE(press_item(draw, "##launcher", "Mods"));
    EXPECT_EQ(m->view, 4);
    ASSERT_TRUE(press_item(draw, "##launcher", "< Back"));
    EXPECT_EQ(m->view, 0);
    // A refused disc keeps the mods closed.
    auto refused = shell_test::model_with(disc.c_str(), 3);
    refused->mod_provider = &provider;
    EXPECT_FALSE(press_item([&] { draw_ui(refused.get(), theme_, 1100); }, "##launcher", "Mods"));
    EXPECT_EQ(refused->view, 0);
}

// Opened by the game itself (the in-game menu), PLAY resumes at once and QUIT
// GAME closes for good; from a cold start PLAY asks for the launch.
TEST_F(HeadlessUi, FooterPlayResumesAHostDrivenGameAndQuitGameCloses)
{
    const std::string disc = tree_.write("game.cue", "FILE \"game.bin\" BINARY\n").string();
    g_np = NetplayViewState{};
    auto cold = shell_test::model_with(disc.c_str(), 1);
    const auto draw_cold = [&] { draw_ui(cold.get(), theme_, 1100); };
    std::string shown = frame(draw_cold);
    EXPECT_FALSE(shows(shown, "QUIT GAME")) << shown;
    ASSERT_TRUE(press_item(draw_cold, "##launcher", "##play"));
    EXPECT_TRUE(launcher_model_launch_announced(cold.get()));
    EXPECT_EQ(cold->close_request, 0) << "the launch becomes due in a later frame";

    auto resumed = shell_test::model_with(disc.c_str(), 1);
    resumed->host_driven = 1;
    const auto draw_resumed = [&] { draw_ui(resumed.get(), theme_, 1100); };
    shown = frame(draw_resumed);
    EXPECT_TRUE(shows(shown, "QUIT GAME")) << shown;
    ASSERT_TRUE(press_item(draw_resumed, "##launcher", "##play"));
    EXPECT_EQ(resumed->close_request, 1);

    auto quit = shell_test::model_with(disc.c_str(), 1);
    quit->host_driven = 1;
    ASSERT_TRUE(press_item([&] { draw_ui(quit.get(), theme_, 1100); }, "##launcher", "QUIT GAME"));
    EXPECT_EQ(quit->close_request, 2);
    EXPECT_FALSE(launcher_model_launch_announced(quit.get()));
}

// Under the file table the game panel stacks the picker buttons, the BIOS
// notice, the MSU-1 offer and the save row, each only when it applies.
TEST_F(HeadlessUi, GamePanelStacksTheNoticesThatApply)
{
    const std::string disc = tree_.write("game.cue", "FILE \"game.bin\" BINARY\n").string();
    auto m = shell_test::model_with(disc.c_str(), 1);
    g_game_visible_h = 0;  // no room for the hero picture
    const auto draw = sized_window("panel", 900, 860, [&] { draw_game_panel(m.get(), theme_, false); });
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "[ Browse For Disc ]")) << shown << "one disc: no disc number";
    for (const char* absent : {"required", "MSU-1", "Password", "no save yet", "could not run"})
        EXPECT_FALSE(shows(shown, absent)) << absent << "\n" << shown;

    m->bios_row_applies = 1;
    m->bios_builtin = 0;
    m->bios_ok = 0;
    EXPECT_FALSE(shows(frame(draw), "required")) << "a missing BIOS the game does not name has no notice";
    m->bios_file_label = "SCPH1001.BIN";
    m->msu1_prompt_open = 1;
    const std::string password = tree_.path("password.txt").string();
    m->password_text_path = password.c_str();
    m->sram_offered = 1;
    m->sram_path = nullptr;
    g_native_picker_failed = true;
    shown = frame(draw);
    g_native_picker_failed = false;
    for (const char* piece :
         {"The desktop file picker could not run.", "Browse For Disc (built-in)", "SCPH1001.BIN required",
          "Select it in Settings > System.", "MSU-1 patch available",
          "An MSU-1 patch exists for this game. Patch a copy beside your ROM (the original is never modified)?",
          "Patch ROM", "Skip (Play Unpatched)", "Password", "(Not set)", "Edit", "no save yet", "Import", "Clear"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    // The offer is a bordered box.
    bool boxed = false;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && std::strstr(w->Name, "msu1_patch_block")) boxed = w->WindowBorderSize > 0;
    EXPECT_TRUE(boxed);
    // The prompt comes before the save row, the BIOS notice before the prompt.
    EXPECT_LT(shown.find("required"), shown.find("MSU-1 patch available"));
    EXPECT_LT(shown.find("Skip (Play Unpatched)"), shown.find("(Not set)"));
    m->bios_ok = 1;
    EXPECT_FALSE(shows(frame(draw), "required")) << "the BIOS the game names is there";
    m->bios_ok = 0;
    copy_str(m->bios_message, sizeof m->bios_message, "Z");
    EXPECT_TRUE(shows(frame(draw), "\nZ\n")) << "a message of one character";
    m->bios_message[0] = '\0';
    m->sram_offered = 0;
    EXPECT_TRUE(shows(frame(draw), "Password")) << "a game with a password and no save memory";
    m->sram_offered = 1;
    m->password_text_path = nullptr;
    EXPECT_TRUE(shows(frame(draw), "no save yet")) << "save memory and no password";
    m->password_text_path = password.c_str();

    // The game's own hint replaces the stock prompt (an empty one does not); skipping closes the offer.
    m->msu1_hint = "";
    EXPECT_TRUE(shows(frame(draw), "An MSU-1 patch exists for this game."));
    m->msu1_hint = "Patch for the orchestral score?";
    EXPECT_TRUE(shows(frame(draw), "Patch for the orchestral score?"));
    EXPECT_TRUE(click_until(draw, "msu1_patch_block", 0.5f, true, [&] { return m->msu1_prompt_open == 0; }));
    EXPECT_EQ(m->msu1_patched, 1);
    shown = frame(draw);
    EXPECT_FALSE(shows(shown, "MSU-1 patch available"));

    // Offered again: only a press of "Patch ROM" writes the patched copy beside the file and chooses it.
    const std::string patch = tree_.write("music.ips", std::string("PATCH\0\0\0\0\x04PAT!EOF", 17)).string();
    m->msu1_patch_path = patch.c_str();
    m->msu1_patched = 0;
    m->msu1_prompt_open = 1;
    frame(draw);
    const fs::path copy = tree_.path("game.msu1.cue");
    EXPECT_FALSE(fs::exists(copy)) << "drawing the offer patches nothing";
    ASSERT_TRUE(press_item(draw, "msu1_patch_block", "Patch ROM"));
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(TempTree::read(copy), "PAT! \"game.bin\" BINARY\n");
    EXPECT_EQ(m->file_path, copy.string());
    EXPECT_EQ(m->msu1_prompt_open, 0);
    m->msu1_patch_path = nullptr;

    // A disc chosen before the game started leaves only the note in place of the buttons.
    m->disc_selection_locked = 1;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "This disc was chosen before the game started. To change it, quit and start again."));
    EXPECT_FALSE(shows(shown, "Browse For"));
}

// A console without the hero layout: the cover picture, the centred headline
// with the file's report and its copy button, the region row, and pickers
// given the game's own patterns before the console's.
TEST_F(HeadlessUi, GamePanelWithoutTheHeroShowsTheFileReportAndTheGamesPatterns)
{
    static const char* const kGamePatterns[] = {"*.sfc", "*.smc"};
    static const char* const kConsolePatterns[] = {"*.bin"};
    TolvikLauncherCGameInfo info = shell_test::game_info();
    info.system_name = "SUPER NINTENDO";
    info.platform_id = "snes";
    info.media_noun = "";
    info.region_label = "USA";
    info.disc_verify = nullptr;
    info.bios_row_applies = 0;
    info.picker_patterns = kGamePatterns;
    info.picker_pattern_count = 2;
    info.picker_label = "Game ROMs";
    TolvikLauncherCSettings settings{};
    const std::string rom = tree_.write("game.sfc", "").string();
    LauncherModel m{};
    launcher_model_init(&m, &settings, &info, rom.c_str());
    LauncherSystemProfile console = *m.profile;
    ASSERT_EQ(console.dashboard_tabbed, 0);
    EXPECT_FALSE(launcher_model_dashboard_tabbed(&m));
    EXPECT_TRUE(launcher_model_dashboard_tabbed(shell_test::model_with("", 1).get()));
    console.file_patterns = kConsolePatterns;
    console.file_pattern_count = 1;
    console.picker_label = "Console ROMs";
    m.profile = &console;
    g_game_visible_h = 0;
    g_native_picker_failed = true;
    const auto draw = sized_window("panel", 900, 860, [&] { draw_game_panel(&m, theme_, false); });
    EXPECT_EQ(frame(draw),
              "panel\nROM unreadable\nThis file is empty.\n[ Copy details ]\n| Region | USA |\n| File | game.sfc |\n"
              "[ Browse For ROM ]\nThe desktop file picker could not run.\n[ Browse For ROM (built-in) ]\n");
    // The report's height is kept free under the picture.
    EXPECT_EQ(game_panel_hero_height(&m, 600, 8, 20), 600 - 16 - 198 - 84 - 60);
    // A second disc without the hero layout: the smaller selector budget.
    const std::string second = tree_.write("game2.sfc", "").string();
    const TolvikLauncherCDisc discs[] = {{1, nullptr, rom.c_str()}, {2, nullptr, second.c_str()}};
    TolvikLauncherCGameInfo two_info = info;
    two_info.discs = discs;
    two_info.disc_count = 2;
    LauncherModel two{};
    launcher_model_init(&two, &settings, &two_info, rom.c_str());
    ASSERT_EQ(launcher_model_disc_count(&two), 2);
    EXPECT_EQ(game_panel_hero_height(&two, 600, 8, 20), 600 - 16 - 198 - 62 - 84 - 60);

    // "Copy details" puts the whole report on the clipboard; hovering it says so.
    s_logged.clear();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    EXPECT_EQ(s_logged, "") << "drawing the panel copies nothing";
    ASSERT_TRUE(press_item(draw, "/game", "Copy details"));
    char report[2048];
    launcher_model_rom_report(&m, report, sizeof report);
    EXPECT_EQ(s_logged, report);
    EXPECT_TRUE(shows(frame(draw, ImGui::GetIO().MousePos), "Copy this file's checksums and the required ROM"));

    // The built-in browser is given the game's patterns, its label and the untranslated title.
    ASSERT_TRUE(press_item(draw, "/game", "Browse For ROM (built-in)"));
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Select ROM");
    EXPECT_EQ(g_picker.patterns, (std::vector<std::string>{"*.sfc", "*.smc"}));
    EXPECT_EQ(g_picker.pattern_label, "Game ROMs");
    g_picker = BuiltinPickerState{};
    g_native_picker_failed = false;

    // The desktop picker: the game's patterns, else the console's, else none.
    launcher_native_pickers_install(&kPatternDesktop);
    struct Source {
        const char* const* game;
        int game_count;
        int console_count;
        std::vector<std::string> patterns;
        const char* label;
    };
    for (const Source& c : {Source{kGamePatterns, 2, 1, {"*.sfc", "*.smc"}, "Game ROMs"},
                            Source{kGamePatterns, 0, 1, {"*.bin"}, "Console ROMs"},
                            Source{nullptr, 2, 1, {"*.bin"}, "Console ROMs"},
                            Source{kGamePatterns, 1, 0, {"*.sfc"}, "Game ROMs"},
                            Source{nullptr, 0, 1, {"*.bin"}, "Console ROMs"},
                            Source{kGamePatterns, 0, 0, {}, ""}}) {
        m.picker_patterns = c.game;
        m.picker_pattern_count = c.game_count;
        console.file_pattern_count = c.console_count;
        s_pick_title.clear();
        ASSERT_TRUE(press_item(draw, "/game", "Browse For ROM"));
        EXPECT_EQ(s_pick_title, "Select ROM");
        EXPECT_EQ(s_pick_patterns, c.patterns) << c.game_count << " " << c.console_count;
        EXPECT_EQ(s_pick_label, c.label) << c.game_count << " " << c.console_count;
    }
    // No desktop picker at all: the built-in browser's button, with its reason.
    launcher_native_pickers_install(&kNoDesktop);
    const std::string none = frame(draw);
    EXPECT_TRUE(shows(none, "No desktop file picker (zenity/kdialog) found.\n[ Browse For ROM (built-in) ]")) << none;
    EXPECT_FALSE(shows(none, "could not run"));
    EXPECT_EQ(game_panel_hero_height(&m, 600, 8, 20), 600 - 16 - 198 - 84 - 60);
    launcher_native_pickers_install(nullptr);

    // Without a region or a report: no region row and no copy button.
    m.region_label = "";
    m.file_report[0] = '\0';
    const std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "| File | game.sfc |")) << shown;
    for (const char* absent : {"Region", "Copy details", "This file is empty."}) EXPECT_FALSE(shows(shown, absent)) << absent;
    EXPECT_EQ(game_panel_hero_height(&m, 600, 8, 20), 600 - 16 - 198 - (launcher_native_file_picker_available() ? 0 : 84));
}

// The cover fills the height and is centred, or the width when it is wider;
// an unusable texture gives the placeholder card, at most 0.72 of the height wide.
// With room for a picture, the hero layout draws the cover gallery (no cover
// here) with the corner tools over it, and the classic layout draws the box
// art alone; the classic layout keeps its file report's height free, down to
// a report of one character.
TEST_F(HeadlessUi, GamePanelLayoutsDrawTheirOwnPicture)
{
    auto m = shell_test::model_with("", 1);
    ASSERT_TRUE(launcher_model_dashboard_tabbed(m.get()));
    const auto draw = sized_window("panel", 900, 1400, [&] { draw_game_panel(m.get(), theme_, false); });
    g_game_visible_h = 1200;
    m->region_label = "USA";
    const std::string hero_shown = frame(draw);
    EXPECT_TRUE(shows(hero_shown, "No readable cover images in this folder."));
    EXPECT_FALSE(shows(hero_shown, "| Region | USA |")) << "the verdict block carries the region";
    ASSERT_TRUE(press_item(draw, "game", "##desk_icon")) << "the corner tools";
    EXPECT_TRUE(shows(frame(draw), "Icon from the cover"));

    const LauncherSystemProfile* stock = m->profile;
    LauncherSystemProfile classic = *stock;
    classic.dashboard_tabbed = 0;
    m->profile = &classic;
    frame(draw);  // the icon menu closes
    const std::string classic_shown = frame(draw);
    EXPECT_FALSE(shows(classic_shown, "No readable cover images in this folder."));
    EXPECT_TRUE(shows(classic_shown, "| Region | USA |"));
    EXPECT_FALSE(press_item(draw, "game", "##desk_icon"));

    std::snprintf(m->file_report, sizeof m->file_report, "%s", "X");
    const float pad = ImGui::GetStyle().WindowPadding.y;
    float least = 0;  // the least visible height that gives a picture when the report takes no room
    while (least < 2000 && game_panel_hero_height(m.get(), least, pad, 0) <= 0) ++least;
    ASSERT_LT(least, 2000);
    g_game_visible_h = 0;
    frame(draw);
    const float bare = child_rect("game").GetHeight();
    g_game_visible_h = least;
    frame(draw);
    EXPECT_EQ(child_rect("game").GetHeight(), bare) << "the report's line leaves no room for the picture";
    g_game_visible_h = least + 60;
    frame(draw);
    EXPECT_GT(child_rect("game").GetHeight(), bare) << "with more room the picture is drawn";
    g_game_visible_h = 0;
    m->profile = stock;
}

TEST_F(HeadlessUi, HeroPictureFitsTheCoverOrDrawsThePlaceholder)
{
    struct Fit {
        LauncherTexture tex;
        float width, height;
        ImRect drawn;
        bool picture;
    };
    const Fit fits[] = {
        {{7, 200, 300}, 400, 300, {120, 30, 320, 330}, true},
        {{7, 600, 100}, 400, 300, {20, 30, 420, 30 + 400.0f / 6}, true},
        {{7, 400, 300}, 400, 300, {20, 30, 420, 330}, true},
        {{7, 1, 300}, 400, 300, {219.5f, 30, 220.5f, 330}, true},
        {{7, 300, 1}, 400, 300, {20, 30, 420, 30 + 400.0f / 300}, true},
        {{0, 200, 300}, 400, 300, {112, 30, 328, 330}, false},
        {{7, 0, 300}, 400, 300, {112, 30, 328, 330}, false},
        {{7, 200, 0}, 400, 300, {112, 30, 328, 330}, false},
        {{7, -200, -300}, 400, 300, {112, 30, 328, 330}, false},
        {{0, 0, 0}, 100, 300, {20, 30, 120, 330}, false},
    };
    for (const Fit& f : fits) {
        ImRect item;
        frame(sized_window("pic", 900, 700, [&] {
            ImGui::SetCursorPos(ImVec2(20, 30));
            hero_boxart_centered(f.tex, f.width, f.height);
            item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        }));
        const std::string row = std::to_string(f.tex.id) + " " + std::to_string(f.tex.width) + "x" +
                                std::to_string(f.tex.height) + " in " + std::to_string(int(f.width));
        EXPECT_FLOAT_EQ(item.Min.x, f.drawn.Min.x) << row;
        EXPECT_FLOAT_EQ(item.Min.y, f.drawn.Min.y) << row;
        EXPECT_FLOAT_EQ(item.Max.x, f.drawn.Max.x) << row;
        EXPECT_FLOAT_EQ(item.Max.y, f.drawn.Max.y) << row;
        // The picture's own triangles cover the same rectangle, with the whole texture.
        const ImDrawList* dl = ImGui::FindWindowByName("pic")->DrawList;
        bool drawn = false;
        ImRect at(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX), uv(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
        for (const ImDrawCmd& cmd : dl->CmdBuffer) {
            if (cmd.TextureId != reinterpret_cast<ImTextureID>(uintptr_t(7))) continue;
            drawn = true;
            for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i) {
                const ImDrawVert& v = dl->VtxBuffer[dl->IdxBuffer[i] + cmd.VtxOffset];
                at.Add(v.pos);
                uv.Add(v.uv);
            }
        }
        EXPECT_EQ(drawn, f.picture) << row;
        if (f.picture) {
            EXPECT_FLOAT_EQ(uv.Min.x, 0) << row;
            EXPECT_FLOAT_EQ(uv.Min.y, 0) << row;
            EXPECT_FLOAT_EQ(uv.Max.x, 1) << row;
            EXPECT_FLOAT_EQ(uv.Max.y, 1) << row;
            EXPECT_NEAR(at.Min.x, f.drawn.Min.x, 1.0f) << row;  // the edge's anti-aliasing fringe
            EXPECT_NEAR(at.Min.y, f.drawn.Min.y, 1.0f) << row;
            EXPECT_NEAR(at.Max.x, f.drawn.Max.x, 1.0f) << row;
            EXPECT_NEAR(at.Max.y, f.drawn.Max.y, 1.0f) << row;
        } else {
            // The placeholder card is filled over the same rectangle.
            ImRect card(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX), emblem = card;
            for (const ImDrawVert& v : dl->VtxBuffer) {
                if (v.col == kvt_u32(g_th->surface_hi)) card.Add(v.pos);
                if (v.col == kvt_u32(g_th->accent)) emblem.Add(v.pos);
            }
            EXPECT_TRUE(emblem.Min.x < emblem.Max.x && card.Contains(emblem)) << row << ": the emblem on the card";
            EXPECT_NEAR(card.Min.x, f.drawn.Min.x, 1.0f) << row;
            EXPECT_NEAR(card.Min.y, f.drawn.Min.y, 1.0f) << row;
            EXPECT_NEAR(card.Max.x, f.drawn.Max.x, 1.0f) << row;
            EXPECT_NEAR(card.Max.y, f.drawn.Max.y, 1.0f) << row;
        }
    }

    // In the panel of a console without the hero layout, the cover is drawn when the height leaves room for it.
    TolvikLauncherCGameInfo info = shell_test::game_info();
    info.system_name = "SUPER NINTENDO";
    info.platform_id = "snes";
    info.disc_verify = nullptr;
    TolvikLauncherCSettings settings{};
    LauncherModel m{};
    launcher_model_init(&m, &settings, &info, "");
    const LauncherTexture was = g_boxart;
    g_boxart = {7, 200, 300};
    const auto cover_drawn = [&](float visible) {
        g_game_visible_h = visible;
        frame(sized_window("panel", 900, 860, [&] { draw_game_panel(&m, theme_, false); }));
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::strstr(w->Name, "/game"))
                for (const ImDrawCmd& cmd : w->DrawList->CmdBuffer)
                    if (cmd.TextureId == reinterpret_cast<ImTextureID>(uintptr_t(7))) return true;
        return false;
    };
    g_native_picker_failed = true;
    const float least = 2 * ImGui::GetStyle().WindowPadding.y + 198 + 84 + 96;
    EXPECT_TRUE(cover_drawn(least));
    EXPECT_FALSE(cover_drawn(least - 1));
    g_native_picker_failed = false;
    g_game_visible_h = 0;
    g_boxart = was;
}

// The confirmation dialogs: each shows its texts while its model flag is set,
// stays inside the window, and its buttons go through the model.
TEST_F(HeadlessUi, DialogsShowTheirTextsAndAnswerThroughTheModel)
{
    auto m = shell_test::model_with(nullptr, 1);
    // The dialogs alone: logging ends with the first window that closes.
    const auto draw = [&] { draw_dialogs(m.get(), theme_); };
    const ImGuiStyle& style = ImGui::GetStyle();
    // Clicks the n-th button (of the given widths) in the dialog's bottom row until `done`.
    const auto press = [&](const char* title, std::initializer_list<float> widths, size_t n,
                           const std::function<bool()>& done) {
        const ImRect r = child_rect(title);
        float x = r.Min.x + style.WindowPadding.x;
        size_t k = 0;
        for (float w : widths) {
            if (k++ == n) {
                x += w / 2;
                break;
            }
            x += w + style.ItemSpacing.x;
        }
        return click_until(draw, title, (x - r.Min.x) / r.GetWidth(), true, done);
    };

    struct Case {
        const char* title;
        uint8_t* flag;
        std::vector<const char*> texts;
    };
    m->included_bios_available = 1;
    copy_str(m->bios_message, sizeof m->bios_message, "CRC32 0BADF00D (this build expects SCPH-1001, CRC32 37157331).");
    const std::vector<Case> cases = {
        {"Switch BIOS?", &m->bios_confirm_open,
         {"This retail BIOS is not compiled into the current build yet.", "Selected: OpenBIOS", "CRC32 0BADF00D",
          "Use OpenBIOS", "Cancel"}},
        {"BIOS not ready to Play", &m->bios_play_prompt_open,
         {"The selected retail BIOS is not compiled into this build.", "Current selection: OpenBIOS", "Cancel"}},
        {"Optimize FMV Playback?", &m->pgo_confirm_open,
         {"This will rebuild an instrumented binary", "Expect several minutes.", "Digests must still match.",
          "Start training"}},
        {"Apply FMV Timing Opt?", &m->fmv_timing_confirm_open,
         {"This regenerates game C from game.toml", "Expect a few minutes for generate + rebuild.",
          "Both peers need the same load_charge_batch setting"}},
        {"Skip the launcher on boot?", &m->skip_confirm_open,
         {"The launcher will no longer appear - the game boots straight in.",
          "\"skip_launcher = false\" under [launcher] in settings.toml", "to bring it back.", "Skip on Boot"}},
        {"Restore default settings?", &m->restore_defaults_open,
         {"This resets display, audio, controller, and launcher choices.", "save states are not changed.",
          "Restore Defaults"}},
    };
    for (const Case& c : cases) {
        *c.flag = 1;
        const std::string shown = frame(draw);
        for (const char* piece : c.texts) EXPECT_TRUE(shows(shown, piece)) << c.title << ": " << piece << "\n" << shown;
        // Sentences wrap: no dialog is wider than the window.
        const ImRect r = child_rect(c.title);
        EXPECT_GT(r.GetWidth(), 0) << c.title;
        EXPECT_LT(r.GetWidth(), 700) << c.title;
        *c.flag = 0;
        EXPECT_FALSE(shows(frame(draw), c.texts[0])) << c.title << " closes when the model lets go";
    }

    // Cancel (the last button, or the first of the two) clears the flag through the model.
    m->pgo_confirm_open = 1;
    frame(draw);
    EXPECT_TRUE(press("Optimize FMV Playback?", {160, 100}, 1, [&] { return m->pgo_confirm_open == 0; }));
    m->fmv_timing_confirm_open = 1;
    frame(draw);
    EXPECT_TRUE(press("Apply FMV Timing Opt?", {180, 100}, 1, [&] { return m->fmv_timing_confirm_open == 0; }));
    m->restore_defaults_open = 1;
    frame(draw);
    EXPECT_TRUE(press("Restore default settings?", {120, 150}, 0, [&] { return m->restore_defaults_open == 0; }));
    m->bios_play_prompt_open = 1;
    frame(draw);
    EXPECT_TRUE(press("BIOS not ready to Play", {200, 130, 100}, 2, [&] { return m->bios_play_prompt_open == 0; }));
    m->bios_confirm_open = 1;
    frame(draw);
    EXPECT_TRUE(press("Switch BIOS?", {200, 130, 100}, 2, [&] { return m->bios_confirm_open == 0; }));
    // "Skip on Boot" confirms: the launcher is skipped from the next start.
    m->settings.skip_launcher = 0;
    m->skip_confirm_open = 1;
    frame(draw);
    EXPECT_TRUE(press("Skip the launcher on boot?", {120, 140}, 1, [&] { return m->skip_confirm_open == 0; }));
    EXPECT_EQ(m->settings.skip_launcher, 1);
}

}  // namespace

namespace {

// A provider whose one enabled feature forces VSync off.
struct VsyncOffMod {
    VsyncOffMod()
    {
        table.feature_count = [](void*) { return 1; };
        table.feature_get = [](void*, int, TolvikLauncherCModFeature* out) {
            std::strcpy(out->id, "crisp");
            std::strcpy(out->name, "Crisp Frames");
            out->enabled = 1;
            out->vsync_off = 1;
            return 1;
        };
    }
    TolvikLauncherCModProvider table{};
};

// The display panel's shared rows, clicked as the player would: the
// fullscreen combo, the aspect cycle button, the render pipeline checkboxes
// (the two children only once the render thread is on) and VSync, which a mod
// that forces it off replaces by a disabled row naming the mod.
TEST_F(HeadlessUi, DisplayRowsChangeTheModel)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfilePsx;
    m->aspect_mask = (1 << 1) | (1 << 2);
    m->settings.renderer = 1;
    m->render_pipeline_offered = 1;
    m->vsync_offered = 1;
    m->settings.render_thread = 0;
    m->settings.present_thread = 0;
    m->settings.frame_generation = 0;
    m->settings.fullscreen = 0;
    m->settings.vsync = 1;
    m->frame_blend_offered = 1;
    m->run_ahead_offered = 1;
    m->settings.frame_blend = 0;
    m->settings.run_ahead = 0;
    const auto page = [&] {
        ImGui::SetNextWindowSize(ImVec2(700, 1400));
        ImGui::Begin("display");
        draw_display_controls(m.get(), theme_);
        ImGui::End();
    };
    std::string shown = frame(page);
    for (const char* piece : {"Fullscreen", "Aspect ratio", "Render thread", "Present thread", "Smooth motion",
                              "VSync"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;

    EXPECT_FALSE(press_item(page, "display", "##present_thread")) << "disabled without the render thread";
    // Its tooltip still says what it needs.
    EXPECT_TRUE(shows(hovered_text(page, "display", "##present_thread"), "Needs Render thread. Applies at next launch."));
    ASSERT_TRUE(press_item(page, "display", "##render_thread"));
    EXPECT_EQ(m->settings.render_thread, 1);
    ASSERT_TRUE(press_item(page, "display", "##frame_generation"));
    EXPECT_EQ(m->settings.frame_generation, 1);
    ASSERT_TRUE(press_item(page, "display", "##present_thread"));
    EXPECT_EQ(m->settings.present_thread, 1);

    const int aspect = m->settings.aspect;
    const std::string label = launcher_model_aspect_label(m.get());
    ASSERT_TRUE(press_item(page, "display", label.c_str(), {"aspect_ratio"})) << label;
    EXPECT_NE(m->settings.aspect, aspect);

    ASSERT_TRUE(press_item(page, "display", "##frame_blend"));
    EXPECT_EQ(m->settings.frame_blend, 1);
    ASSERT_TRUE(press_item(page, "display", "##run_ahead"));
    ASSERT_TRUE(press_item(page, "##Combo", "2 frames", {2}));
    EXPECT_EQ(m->settings.run_ahead, 2);

    ASSERT_TRUE(press_item(page, "display", "##window_scale"));
    ASSERT_TRUE(press_item(page, "##Combo", "3x", {2}));
    EXPECT_EQ(m->settings.window_scale, 3);
    EXPECT_TRUE(shows(frame(page), "3x"));

    ASSERT_TRUE(press_item(page, "display", "##fullscreen"));
    ASSERT_TRUE(press_item(page, "##Combo", "Borderless"));
    EXPECT_EQ(m->settings.fullscreen, 1);
    EXPECT_FALSE(press_item(page, "display", "##window_scale")) << "only used in a window";
    EXPECT_EQ(m->settings.window_scale, 3);

    ASSERT_TRUE(press_item(page, "display", "##vsync"));
    EXPECT_EQ(m->settings.vsync, 2);
    VsyncOffMod mod;
    m->mod_provider = &mod.table;
    shown = frame(page);
    EXPECT_TRUE(shows(shown, "Off while this mod is on: Crisp Frames")) << shown;
    EXPECT_FALSE(press_item(page, "display", "##vsync_overridden"));
    EXPECT_FALSE(press_item(page, "display", "##vsync"));
}

// The full display layout of another console: fullscreen, the supersampling
// cycle without a resolution list, FMV filtering closed while antialiasing is
// off, the strength slider only with scanlines on, and a VSync combo without VRR.
TEST_F(HeadlessUi, DisplayFullLayoutRowsChangeTheModel)
{
    auto m = shell_test::model_with("", 1);
    LauncherSystemProfile other = *m->profile;
    other.platform_id = "snes";
    m->profile = &other;
    m->internal_resolution_offered = 1;
    m->aa_offered = 1;
    m->fmv_filter_offered = 1;
    m->scanlines_offered = 1;
    m->vsync_offered = 1;
    m->settings.fullscreen = 0;
    m->settings.supersampling = 1;
    m->window_size_offered = 1;
    m->settings.anti_aliasing = 0;
    m->settings.fmv_filter = 2;
    m->settings.scanlines = 0;
    m->settings.vsync = 1;
    ASSERT_TRUE(display_full_layout(m.get()));
    // Any one of these offers alone asks for the full layout; none of them, the short one.
    {
        LauncherModel bare{};
        EXPECT_FALSE(display_full_layout(&bare));
        uint8_t LauncherModel::*const offers[] = {
            &LauncherModel::window_size_offered, &LauncherModel::internal_resolution_offered, &LauncherModel::aa_offered,
            &LauncherModel::texture_filter_offered, &LauncherModel::screen_kind_offered, &LauncherModel::scanlines_offered,
            &LauncherModel::fmv_filter_offered, &LauncherModel::frame_interp_offered, &LauncherModel::skip_fmv_offered,
            &LauncherModel::rewind_offered};
        for (size_t i = 0; i < std::size(offers); ++i) {
            LauncherModel one{};
            one.*offers[i] = 1;
            EXPECT_TRUE(display_full_layout(&one)) << i;
        }
    }
    const auto page = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 900));
        ImGui::Begin("display");
        draw_display_controls(m.get(), theme_);
        ImGui::End();
    };
    std::string shown = frame(page);
    EXPECT_FALSE(shows(shown, "Scanline strength")) << shown;
    EXPECT_TRUE(shows(shown, "Nearest")) << "video shows hard pixels while antialiasing is off";
    EXPECT_FALSE(shows(shown, "Bilinear"));

    const int width = m->settings.window_width;
    std::string size = launcher_model_window_size_label(m.get());
    ASSERT_TRUE(press_item(page, "display", size.c_str(), {"Window size"}));
    EXPECT_NE(m->settings.window_width, width);
    ASSERT_TRUE(press_item(page, "display", "##fullscreen"));
    ASSERT_TRUE(press_item(page, "##Combo", "Exclusive"));
    EXPECT_EQ(m->settings.fullscreen, 2);
    size = launcher_model_window_size_label(m.get());
    EXPECT_FALSE(press_item(page, "display", size.c_str(), {"Window size"})) << "only used in a window";

    ASSERT_TRUE(press_item(page, "display", "1x", {"Supersampling"}));
    EXPECT_EQ(m->settings.supersampling, 2);

    EXPECT_FALSE(press_item(page, "display", "Nearest", {"fmv_filter"})) << "closed while antialiasing is off";
    EXPECT_EQ(m->settings.fmv_filter, 2);
    m->settings.anti_aliasing = 2;
    ASSERT_TRUE(press_item(page, "display", "Bilinear", {"FMV filtering"}));
    EXPECT_EQ(m->settings.fmv_filter, 3);

    ASSERT_TRUE(press_item(page, "display", "##scanlines"));
    EXPECT_EQ(m->settings.scanlines, 1);
    EXPECT_TRUE(shows(frame(page), "Scanline strength"));

    ASSERT_TRUE(press_item(page, "display", "##vsync_mode"));
    shown = frame(page);
    EXPECT_TRUE(shows(shown, "Adaptive")) << shown;
    EXPECT_FALSE(shows(shown, "VRR")) << "VRR is the PlayStation's";
    ASSERT_TRUE(press_item(page, "##Combo", "Adaptive"));
    EXPECT_EQ(m->settings.vsync, 3);
}

}  // namespace

namespace {

// The hand-drawn widgets placed and clicked in one window: a disabled segment
// or corner button never reports a press, a fitted image and the empty stand-in
// of a missing one are centred in the available width, and a settings row puts
// its control at the right edge of the label's line but never nearer than 16
// units to its label, whose tooltip shows on hover.
TEST_F(HeadlessUi, WidgetsPlaceAndAnswerAsDrawn)
{
    theme_.space_m = 16;
    int presses[4] = {};
    ImRect buttons[4], image, stand_in;
    float x0 = 0, avail = 0, short_at = 0, long_at = 0, control_y = 0;
    ImVec2 volume_at;
    const std::string long_label(120, 'W');
    const auto page = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 600));
        ImGui::Begin("widgets");
        x0 = ImGui::GetCursorPosX();
        avail = ImGui::GetContentRegionAvail().x;
        presses[0] += segment_button("on", "On", 100, 30, false, true, theme_);
        buttons[0] = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::SameLine();
        presses[1] += segment_button("off", "Off", 100, 30, false, false, theme_);
        buttons[1] = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::SameLine();
        presses[2] += corner_button("##corner_on", 30, true, 0, theme_);
        buttons[2] = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::SameLine();
        presses[3] += corner_button("##corner_off", 30, false, 1, theme_);
        buttons[3] = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        image_fit_centered(LauncherTexture{7, 100, 200}, 100, 100, avail);
        image = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        image_fit_centered(LauncherTexture{0, 200, 100}, 80, 40, avail);
        stand_in = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        volume_at = ImGui::GetCursorScreenPos();
        row_label_right("Volume", theme_, 150);
        short_at = ImGui::GetCursorPosX();
        control_y = ImGui::GetCursorScreenPos().y;
        ImGui::Dummy(ImVec2(150, 10));
        row_label_right(long_label.c_str(), theme_, 150);
        long_at = ImGui::GetCursorPosX();
        ImGui::Dummy(ImVec2(150, 10));
        ImGui::End();
    };
    frame(page);
    for (int i = 0; i < 4; ++i) click(page, buttons[i].GetCenter());
    EXPECT_EQ((std::vector<int>(presses, presses + 4)), (std::vector<int>{1, 0, 1, 0}));

    EXPECT_FLOAT_EQ(image.GetWidth(), 50);  // 100 x 200 scaled by 0.5 into the 100 x 100 box
    EXPECT_FLOAT_EQ(image.GetHeight(), 100);
    EXPECT_FLOAT_EQ(image.Min.x, x0 + (avail - 50) / 2);
    EXPECT_FLOAT_EQ(stand_in.GetWidth(), 80);
    EXPECT_FLOAT_EQ(stand_in.GetHeight(), 40);
    EXPECT_FLOAT_EQ(stand_in.Min.x, x0 + (avail - 80) / 2);
    EXPECT_FLOAT_EQ(short_at + 150, x0 + avail) << "the control ends at the right edge";
    EXPECT_FLOAT_EQ(long_at, x0 + ImGui::CalcTextSize(long_label.c_str()).x + 16) << "16 units past the long label";
    EXPECT_FLOAT_EQ(control_y, volume_at.y) << "the control stays on the label's line";
    const std::string hover = frame(page, ImVec2(volume_at.x + 4, volume_at.y + ImGui::GetFrameHeight() / 2));
    EXPECT_NE(hover.find("Adjust output volume without changing game speed."), std::string::npos) << hover;
}

}  // namespace

// The rows each game gets, in their order and on their lines: from the bare
// PlayStation game to one that offers every audio and input option, then the
// BIOS rows of a game that names its file, of a doubtful file, of the SNES and
// of the Game Boy Advance.
TEST_F(HeadlessUi, AudioInputAndSystemRowsShowWhatTheGameOffers)
{
    auto m = shell_test::model_with("", 1);
    const auto draw = sized_window("rows", 600, 860, [&] {
        draw_audio_controls(m.get(), theme_);
        draw_input_controls(m.get(), theme_);
        draw_system_controls(m.get(), theme_);
    });
    m->included_bios_available = 1;
    EXPECT_EQ(frame(draw), "rows\nVolume [ - ] 0% [ + ]\nBIOS OpenBIOS [ Browse ]\n[ Use OpenBIOS ]\n");

    const char* const devices[] = {"USB Headset"};  // one device is a choice too: it or the system's
    m->audio_devices = devices;
    m->audio_device_count = 1;
    const char* const languages[] = {"English", "Deutsch"};
    m->languages = languages;
    m->language_count = 2;
    m->spu_hq_offered = 1;
    m->msu1_offered = 1;
    m->msu1_hint = "Tracks beside the game";
    m->player_count = 4;
    m->virtual_stylus_offered = 1;
    std::strcpy(m->settings.bios_path, "/bios/scph1001.bin");
    m->bios_unusable = 1;
    copy_str(m->bios_message, sizeof m->bios_message, "Refused: not a BIOS");
    m->pgo_optimize = [](const char*, char*, size_t, char*, size_t, LauncherProgressFn, void*) { return 0; };
    const std::string offered = "rows\nVolume [ - ] 0% [ + ]\nOutput device { (system default) }\nHigh-quality SPU [ ]\n"
                                "[ ] Enable MSU-1 music (?) (not set) [ Browse ]\nLanguage [ English ]\n[ ] Multitap\n"
                                "[ ] Multitap analog (hack)\n[x] Virtual Stylus\n";
    const std::string pgo = "Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for "
                            "rollback netplay \xE2\x80\x94 each peer may optimize independently.\n[ Optimize FMV Playback ]\n";
    EXPECT_EQ(frame(draw), offered + "BIOS /bios/scph1001.bin [ Browse ]\n[ Use OpenBIOS ]\nRefused: not a BIOS\n"
                                     "PLAY runs: /bios/scph1001.bin\n" + pgo);

    m->bios_file_label = "SCPH1001.BIN";
    EXPECT_EQ(frame(draw), offered + "BIOS /bios/scph1001.bin [ Select BIOS... ]\nRefused: not a BIOS\n[ Clear ]\n" + pgo);

    // A file that still needs preparing says so too, and PLAY runs OpenBIOS without one.
    m->bios_file_label = nullptr;
    m->bios_unusable = 0;
    m->bios_needs_prepare = 1;
    m->settings.bios_path[0] = '\0';
    EXPECT_EQ(frame(draw), offered + "BIOS OpenBIOS [ Browse ]\n[ Use OpenBIOS ]\nRefused: not a BIOS\nPLAY runs: OpenBIOS\n" + pgo);
    // So does a file whose digest is not the expected one; with no message there is nothing to say.
    m->bios_needs_prepare = 0;
    m->bios_crc_mismatch = 1;
    EXPECT_EQ(frame(draw), offered + "BIOS OpenBIOS [ Browse ]\n[ Use OpenBIOS ]\nRefused: not a BIOS\nPLAY runs: OpenBIOS\n" + pgo);
    m->bios_message[0] = '\0';
    EXPECT_EQ(frame(draw), offered + "BIOS OpenBIOS [ Browse ]\n[ Use OpenBIOS ]\n" + pgo);
    m->bios_crc_mismatch = 0;

    // Other consoles choose their sample rate, have no multitap and clear their own BIOS.
    m->profile = launcher_profile_for_system("SUPER NINTENDO", nullptr);
    std::strcpy(m->settings.bios_path, "/bios/snes.bin");
    const std::string other = "rows\nSample rate [ 0 Hz ]\nVolume [ - ] 0% [ + ]\nOutput device { (system default) }\n"
                              "High-quality SPU [ ]\n[ ] Enable MSU-1 music (?) (not set) [ Browse ]\nLanguage [ English ]\n"
                              "[x] Virtual Stylus\n";
    EXPECT_EQ(frame(draw), other + "BIOS /bios/snes.bin [ Browse ]\n[ Clear ]\n" + pgo);
    TolvikLauncherCGameInfo gba_info{};
    m->profile = launcher_profile_for_system("GAME BOY ADVANCE", &gba_info);
    m->settings.bios_path[0] = '\0';
    EXPECT_EQ(frame(draw), other + "BIOS Retail GBA BIOS required [ Browse ]\n" + pgo);
}

namespace {

// The built-in browser answers every pick, so a test reads what was asked and
// answers it; the desktop's pickers come back, and the browser closes, however the test ends.
const NativePickers kBrowserOnly{[] { return 0; }, nullptr, nullptr, nullptr};
struct BrowserOnlyPicks {
    BrowserOnlyPicks() { launcher_native_pickers_install(&kBrowserOnly); }
    ~BrowserOnlyPicks()
    {
        if (g_picker.open) builtin_picker_finish(nullptr);
        launcher_native_pickers_install(nullptr);
    }
};

// An N64 model with four pak ports on the one-page controller layout.
std::unique_ptr<LauncherModel> pak_model()
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfileN64;
    m->pak_port_count = 4;
    m->player_count = 4;
    m->single_controller_page = 1;
    return m;
}

bool pak_on(LauncherModel* m, int p) { return launcher_model_tpak_enabled(m, p) != 0; }
void set_pak(LauncherModel* m, int p, bool on)
{
    if (pak_on(m, p) != on) launcher_model_toggle_tpak(m, p);
}

int count_of(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST_F(HeadlessUi, PakPanelListsTheInsertedPaksInRowsOfCards)
{
    auto m = pak_model();
    EXPECT_EQ(avail_tpak(nullptr), 0);
    EXPECT_EQ(avail_tpak(m.get()), 0) << "no pak inserted";
    set_pak(m.get(), 0, true);
    EXPECT_EQ(avail_tpak(m.get()), 1) << "the first port's pak counts";
    m->single_controller_page = 0;
    EXPECT_EQ(avail_tpak(m.get()), 0) << "only the one-page layout has the panel";
    m->single_controller_page = 1;

    const float window_w = 800;  // 752 available: two 368-unit columns 16 apart
    const auto draw = [&](const LauncherTheme* t) {
        return frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(window_w, 2000));
            ImGui::Begin("paks", nullptr, ImGuiWindowFlags_NoTitleBar);
            panel_tpak_draw(m.get(), t);
            ImGui::End();
        });
    };
    // The captions are drawn letter by letter, so they are read back without their spaces.
    draw(&theme_);
    EXPECT_EQ(drawn_letters("paks").rfind("PLAYER1-TRANSFERPAKEmpty", 0), 0u);
    draw(nullptr);
    EXPECT_EQ(drawn_letters("paks"), "") << "no theme, no cards";
    set_pak(m.get(), 0, false);
    draw(&theme_);
    EXPECT_EQ(drawn_letters("paks"), "") << "no pak, no cards";

    for (int p = 1; p < 4; ++p) set_pak(m.get(), p, true);
    std::string shown = draw(&theme_);
    EXPECT_EQ(count_of(shown, "Insert cartridge..."), 3) << shown;
    EXPECT_EQ(drawn_letters("/pak1_").rfind("PLAYER2-TRANSFERPAKEmpty", 0), 0u);
    EXPECT_EQ(drawn_letters("/pak2_").rfind("PLAYER3-TRANSFERPAKEmpty", 0), 0u);
    EXPECT_EQ(drawn_letters("/pak3_").rfind("PLAYER4-TRANSFERPAKEmpty", 0), 0u);
    EXPECT_EQ(drawn_letters("/pak0_"), "");
    const ImRect first = child_rect("/pak1_"), second = child_rect("/pak2_"), third = child_rect("/pak3_");
    const float card_w = (window_w - 48 - theme_.space_m) / 2;
    EXPECT_FLOAT_EQ(first.GetWidth(), card_w);
    EXPECT_FLOAT_EQ(third.GetWidth(), card_w);
    // The second card shares the first row, one gap to the right; the third starts the next row.
    EXPECT_FLOAT_EQ(second.Min.x, first.Max.x + theme_.space_m);
    EXPECT_FLOAT_EQ(second.Min.y, first.Min.y);
    EXPECT_FLOAT_EQ(third.Min.x, first.Min.x);
    EXPECT_GE(third.Min.y, first.Max.y + theme_.space_m);
    // An empty pak's card still holds the whole 112-unit picture and the gap under it.
    EXPECT_GE(first.GetHeight(), 112 + 10 + 2 * ImGui::GetStyle().WindowPadding.y);

    // A port without a pak shows its caption only.
    set_pak(m.get(), 0, false);
    shown = in_window([&] { draw_pak_card(m.get(), theme_, 0, 400); });
    EXPECT_EQ(drawn_letters("/pak0_"), "PLAYER1-NONE");
    EXPECT_FALSE(shows(shown, "Insert cartridge...")) << shown;
}

TEST_F(HeadlessUi, PakControlsPickTheCartridgeAndTheSaveAndRemoveKeepsThePak)
{
    const BrowserOnlyPicks picks;
    auto m = pak_model();
    set_pak(m.get(), 0, true);
    float top = 0;
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 700));
        ImGui::Begin("pak body", nullptr, ImGuiWindowFlags_NoTitleBar);
        top = ImGui::GetCursorScreenPos().y;
        pak_body_transfer(m.get(), theme_, 0);
        ImGui::End();
    };
    // The title line's text colour: the cartridge's in `text`, "Empty" in `text_muted`.
    const auto title_drawn_in = [&](const KvtColor& c) {
        frame(draw);
        const ImU32 colour = kvt_u32(c);
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        int n = 0;
        for (const ImDrawVert& v : ImGui::FindWindowByName("pak body")->DrawList->VtxBuffer)
            if (v.col == colour && (v.uv.x != white.x || v.uv.y != white.y) && v.pos.y < top + 4 + ImGui::GetTextLineHeight())
                ++n;
        return n > 0;
    };
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Empty\nNo cartridge\n")) << shown;
    EXPECT_TRUE(shows(shown, "Insert cartridge..."));
    for (const char* absent : {"Change cartridge...", "Remove", "Battery save", "Use default"})
        EXPECT_FALSE(shows(shown, absent)) << absent << "\n" << shown;
    EXPECT_TRUE(title_drawn_in(theme_.text_muted));
    EXPECT_FALSE(title_drawn_in(theme_.text));
    EXPECT_FALSE(g_picker.open) << "only a press asks for a file";

    // A cancelled pick changes nothing; a chosen one inserts the cartridge.
    ASSERT_TRUE(press_item(draw, "pak body", "Insert cartridge..."));
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Select Game Boy cartridge");
    EXPECT_EQ(g_picker.patterns, (std::vector<std::string>{"*.gb", "*.gbc"}));
    EXPECT_EQ(g_picker.pattern_label, "Game Boy cartridge (.gb .gbc)");
    builtin_picker_finish(nullptr);
    EXPECT_EQ(m->settings.pak_rom_path[0][0], 0);
    ASSERT_TRUE(press_item(draw, "pak body", "Insert cartridge..."));
    builtin_picker_finish("/carts/tetris.gb");
    EXPECT_STREQ(m->settings.pak_rom_path[0], "/carts/tetris.gb");
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "tetris.gb\nNo save data\n")) << shown;
    EXPECT_TRUE(shows(shown, "Battery save\nDefault (runtime chooses)\n"));
    EXPECT_TRUE(title_drawn_in(theme_.text));
    EXPECT_FALSE(title_drawn_in(theme_.text_muted));
    EXPECT_FALSE(g_picker.open) << "only a press asks for a file";

    // The title and the save line name the file after the last slash or backslash.
    for (const char* path : {"tetris.gb", "/tetris.gb", "\\tetris.gb", "carts/tetris.gb", "C:\\carts\\tetris.gb",
                             "/a\\b/tetris.gb", "c:\\a/b\\tetris.gb"}) {
        launcher_model_set_tpak_rom(m.get(), 0, path);
        launcher_model_set_tpak_save(m.get(), 0, path);
        shown = frame(draw);
        EXPECT_TRUE(shows(shown, "\ntetris.gb\nNo save data\n") || shown.rfind("tetris.gb\nNo save data\n", 0) == 0)
            << path << "\n" << shown;
        EXPECT_TRUE(shows(shown, "Battery save\ntetris.gb\n")) << path << "\n" << shown;
    }
    launcher_model_set_tpak_save(m.get(), 0, "s");  // one character is a file name too
    EXPECT_TRUE(shows(frame(draw), "Battery save\ns\n"));

    ASSERT_TRUE(press_item(draw, "pak body", "Browse save..."));
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Select battery save");
    EXPECT_EQ(g_picker.patterns, (std::vector<std::string>{"*.srm"}));
    EXPECT_EQ(g_picker.pattern_label, "Game Boy battery save (.srm)");
    builtin_picker_finish(nullptr);
    EXPECT_STREQ(m->settings.pak_save_path[0], "s");
    ASSERT_TRUE(press_item(draw, "pak body", "Browse save..."));
    builtin_picker_finish("/saves/tetris.srm");
    EXPECT_STREQ(m->settings.pak_save_path[0], "/saves/tetris.srm");
    EXPECT_TRUE(shows(frame(draw), "Battery save\ntetris.srm\n"));
    ASSERT_TRUE(press_item(draw, "pak body", "Use default"));
    EXPECT_EQ(m->settings.pak_save_path[0][0], 0);

    ASSERT_TRUE(press_item(draw, "pak body", "Change cartridge..."));
    EXPECT_STREQ(g_picker.title, "Select Game Boy cartridge");
    builtin_picker_finish("/carts/other.gbc");
    EXPECT_STREQ(m->settings.pak_rom_path[0], "/carts/other.gbc");

    // Remove takes the cartridge and its save; the Transfer Pak stays in.
    launcher_model_set_tpak_save(m.get(), 0, "/saves/other.srm");
    ASSERT_TRUE(press_item(draw, "pak body", "Remove"));
    EXPECT_EQ(m->settings.pak_rom_path[0][0], 0);
    EXPECT_EQ(m->settings.pak_save_path[0][0], 0);
    EXPECT_TRUE(pak_on(m.get(), 0));
    EXPECT_TRUE(shows(frame(draw), "Empty\nNo cartridge\n"));
}

TEST_F(HeadlessUi, PakKindPickerTogglesOnlyOnTheOtherChoice)
{
    auto m = pak_model();
    set_pak(m.get(), 1, true);
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(700, 700));
        ImGui::Begin("cfg", nullptr, ImGuiWindowFlags_NoTitleBar);
        cfg_card_pak(m.get(), theme_, 1);
        ImGui::End();
    };
    std::string shown = frame(draw);
    EXPECT_EQ(drawn_letters("cfg_pak").rfind("CONTROLLERPAKTransferPak", 0), 0u);
    EXPECT_TRUE(shows(shown, "Insert cartridge...")) << shown;
    const auto choose = [&](const char* item) {
        ASSERT_TRUE(press_item(draw, "cfg_pak", "##pakkind", {1, "pak"}));
        ASSERT_TRUE(press_item(draw, "##Combo", item)) << item;
    };
    choose("Transfer Pak");
    EXPECT_TRUE(pak_on(m.get(), 1)) << "the current choice changes nothing";
    choose("None");
    EXPECT_FALSE(pak_on(m.get(), 1));
    shown = frame(draw);
    EXPECT_EQ(drawn_letters("cfg_pak"), "CONTROLLERPAKNone");
    EXPECT_FALSE(shows(shown, "Insert cartridge...")) << shown;
    choose("None");
    EXPECT_FALSE(pak_on(m.get(), 1));
    choose("Transfer Pak");
    EXPECT_TRUE(pak_on(m.get(), 1));
    EXPECT_TRUE(shows(frame(draw), "Insert cartridge..."));
}

}  // namespace

namespace {

// The hotkeys panel in a window of its own, `avail` units of room across.
class HotkeysPanel : public HeadlessUi {
protected:
    void SetUp() override
    {
        HeadlessUi::SetUp();
        m_ = shell_test::model_with("", 1);
        cfg_ = tree_.path("config.ini").string();
        kb_ = tree_.path("keybinds.ini").string();
    }
    // The psx layout with only these actions listed, so that finding an item by hovering stays quick.
    void psx_listing(uint32_t mask)
    {
        listed_ = *m_->profile;
        listed_.hotkey_mask = int(mask);
        m_->profile = &listed_;
    }
    void load(const char* keymap)
    {
        tree_.write("config.ini", std::string("[KeyMap]\n") + keymap);
        launcher_binds_load(m_.get(), cfg_.c_str(), kb_.c_str());
    }
    std::function<void()> panel(float avail)
    {
        return [this, avail] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(avail + 48, 4000));
            ImGui::Begin("hk test", nullptr, ImGuiWindowFlags_NoTitleBar);
            panel_hotkeys_draw(m_.get(), &theme_);
            ImGui::End();
        };
    }
    // The first and last columns at which the item is hovered, along the row where it is first found.
    std::pair<float, float> hovered_span(const std::function<void()>& draw, const char* label,
                                         std::initializer_list<Scope> scopes)
    {
        ImVec2 at;
        if (!hover_point(draw, "hotkeys", label, scopes, &at, true)) return {0, 0};
        const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
        const auto hovered = [&](float x) {
            ImGui::GetIO().MousePos = ImVec2(x, at.y);
            ImGui::NewFrame();
            draw();
            ImGui::Render();
            return ImGui::GetCurrentContext()->HoveredId == id;
        };
        float in = at.x, out = 0;
        while (in - out > 0.25f) (hovered((in + out) / 2) ? in : out) = (in + out) / 2;
        const float lo = in;
        in = at.x, out = 2000;
        while (out - in > 0.25f) (hovered((in + out) / 2) ? in : out) = (in + out) / 2;
        return {lo, in};
    }
    float chip_width(const std::function<void()>& draw, int action, int chip)
    {
        const auto span = hovered_span(draw, "##centered", {"psx_hotkeys", action, chip, "chip"});
        return span.second - span.first;
    }
    // The top and the height of each quad the last frame drew for glyph c in the child windows named so.
    static std::vector<std::pair<float, float>> glyph_quads(const char* part, char c)
    {
        std::vector<std::pair<float, float>> quads;
        const ImFontGlyph* g = ImGui::GetFont()->FindGlyphNoFallback(ImWchar(c));
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->Active || !std::strstr(w->Name, part)) continue;
            const ImVector<ImDrawVert>& v = w->DrawList->VtxBuffer;
            for (int i = 0; i + 2 < v.Size; ++i)
                if (v[i].uv.x == g->U0 && v[i].uv.y == g->V0 && v[i + 2].uv.x == g->U1 && v[i + 2].uv.y == g->V1)
                    quads.emplace_back(v[i].pos.y, v[i + 2].pos.y - v[i].pos.y);
        }
        return quads;
    }
    bool has_line(const std::string& shown, const char* name)
    {
        return shows(shown, (std::string(name) + " [ | ]").c_str());
    }
    std::unique_ptr<LauncherModel> m_;
    LauncherSystemProfile listed_{};
    std::string cfg_, kb_;
};

TEST_F(HotkeysPanel, PsxPanelListsItsActionsInColumnsOf300)
{
    EXPECT_EQ(launcher_hotkey_mask(nullptr), 0x7FFu);
    EXPECT_EQ(launcher_hotkey_mask(m_.get()), 0x7FFC391u);
    load("");
    const struct {
        float avail, width;
    } widths[] = {{200, 326}, {599, 326}, {600, 626}, {900, 926}, {1300, 926}};
    for (const auto& w : widths) {
        frame(panel(w.avail));
        EXPECT_FLOAT_EQ(child_rect("/hotkeys").GetWidth(), w.width) << w.avail;
    }
    std::string shown = frame(panel(900));
    for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i)
        EXPECT_EQ(has_line(shown, launcher_hotkey_name(i)), ((0x7FFC391u >> i) & 1) != 0) << launcher_hotkey_name(i) << "\n" << shown;
    // The solar actions join in table order when the game offers the sensor.
    m_->solar_offered = 1;
    EXPECT_EQ(launcher_hotkey_mask(m_.get()), 0x7FFC391u | 0x3800u);
    shown = frame(panel(900));
    const size_t fps = shown.find("FPS readout ["), up = shown.find("Solar level up ["), down = shown.find("Solar level down ["),
                 live = shown.find("Resume live solar ["), rewind = shown.find("Rewind [");
    EXPECT_TRUE(fps < up && up < down && down < live && live < rewind) << shown;
    m_->solar_offered = 0;
    m_->profile = nullptr;
    m_->open_launcher_offered = 1;
    EXPECT_EQ(launcher_hotkey_mask(m_.get()), 0x7FFu | 0x10000u);
    // Without a profile: the first eleven actions and the launcher's, each text whole on one button.
    frame(panel(900));
    const std::string letters = drawn_letters("hotkeys");
    EXPECT_EQ(letters.rfind("HOTKEYSResethotkeystodefaults", 0), 0u) << letters;
    for (const char* row : {"FullscreenF11,Alt+Return,Ctrl+F", "OpenlauncherCtrl+L,F10", "FPSreadoutF"})
        EXPECT_TRUE(shows(letters, row)) << row << "\n" << letters;
    EXPECT_FALSE(shows(letters, "Rewind"));
}

TEST_F(HotkeysPanel, PsxChipsShowEachChordAndFitTheirCell)
{
    psx_listing(1u << 0 | 1u << 4 | 1u << 14 | 1u << 16);
    load("Fullscreen = F11,Alt+Return,Ctrl+F,F2\nRewind = None\n");
    m_->hotkey_capture = 1;
    m_->hotkey_capture_slot = 4;
    m_->hotkey_chord_slot = 0;
    const auto draw = panel(599);
    frame(draw);
    const std::string letters = drawn_letters("hotkeys");
    for (const char* cell : {"FullscreenF11Alt+ReturnCtrl+FF2+-", "Fast-forward[press...]+-", "Rewind(unbound)+-",
                             "OpenlauncherCtrl+LF10+-"})
        EXPECT_TRUE(shows(letters, cell)) << cell << "\n" << letters;
    // Chip texts are drawn at the font's size, each on one line: the two 1s of F11 share their top.
    const auto ones = glyph_quads("hotkeys", '1'), eff = glyph_quads("hotkeys", 'F');
    ASSERT_EQ(ones.size(), 3u);
    EXPECT_EQ(ones[0].first, ones[1].first);
    for (const auto& q : eff) EXPECT_FLOAT_EQ(q.second, eff[0].second) << "every F alike, name or chip";
    m_->hotkey_capture = 0;
    frame(draw);
    EXPECT_TRUE(shows(drawn_letters("hotkeys"), "Fast-forwardTab+-"));
    m_->hotkey_capture = 1;
    m_->hotkey_capture_slot = 14;  // Rewind, which has no chord
    frame(draw);
    EXPECT_TRUE(shows(drawn_letters("hotkeys"), "Rewind[press...]+-"));
    m_->hotkey_capture_slot = 0;  // only the chip being replaced asks for a key
    m_->hotkey_chord_slot = 1;
    frame(draw);
    EXPECT_TRUE(shows(drawn_letters("hotkeys"), "FullscreenF11[press...]Ctrl+FF2+-")) << drawn_letters("hotkeys");
    m_->hotkey_capture = 0;

    EXPECT_NEAR(chip_width(draw, 4, 0), 150, 1) << "one chord";
    EXPECT_NEAR(chip_width(draw, 16, 0), 104, 1) << "two chords";
    EXPECT_NEAR(chip_width(draw, 14, 0), 150, 1) << "no chord";
    // Four chords would take 57 units each; the cell holds them and the two buttons.
    const float four = chip_width(draw, 0, 0);
    EXPECT_LE(four, 57.5f);
    EXPECT_NEAR(chip_width(draw, 0, 3), four, 1.5f);
    // Chips and buttons follow each other 4 units apart.
    const auto first_chip = hovered_span(draw, "##centered", {"psx_hotkeys", 0, 0, "chip"}),
               second_chip = hovered_span(draw, "##centered", {"psx_hotkeys", 0, 1, "chip"}),
               last_chip = hovered_span(draw, "##centered", {"psx_hotkeys", 0, 3, "chip"}),
               add = hovered_span(draw, "##centered", {"psx_hotkeys", 0, "hk_add"}),
               del = hovered_span(draw, "##centered", {"psx_hotkeys", 0, "hk_del"});
    EXPECT_NEAR(second_chip.first - first_chip.second, 4, 1.5f);
    EXPECT_NEAR(add.first - last_chip.second, 4, 1.5f);
    EXPECT_NEAR(del.first - add.second, 4, 1.5f);
    const float cell_right = child_rect("/hotkeys").Max.x - ImGui::GetStyle().WindowPadding.x;
    EXPECT_LE(hovered_span(draw, "##centered", {"psx_hotkeys", 0, "hk_del"}).second, cell_right);
    load("");
    EXPECT_LE(hovered_span(draw, "##centered", {"psx_hotkeys", 0, "hk_del"}).second, cell_right) << "three chords";
    EXPECT_LE(chip_width(draw, 0, 0), 240.0f / 3);
}

TEST_F(HotkeysPanel, PsxButtonsAddReplaceAndRemoveChords)
{
    psx_listing(1u << 0 | 1u << 16 | 1u << 18 | 1u << 19 | 1u << 20);
    // Reset is not listed: its F10 is no conflict for Open launcher.
    load("QuickSave = F5\nQuickLoad = F5\nReset = F10\nFullscreen = F11,Alt+Return,Ctrl+F,F2\nScanlines = Ctrl+F\n");
    const auto draw = panel(900);
    // Three columns: the third listed action ends the first row.
    ImVec2 first, second, fourth;
    ASSERT_TRUE(hover_point(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, 0, "chip"}, &first));
    ASSERT_TRUE(hover_point(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, 0, "chip"}, &second));
    ASSERT_TRUE(hover_point(draw, "hotkeys", "##centered", {"psx_hotkeys", 19, 0, "chip"}, &fourth));
    EXPECT_GT(second.x, first.x + 250);
    EXPECT_EQ(second.y, first.y);
    EXPECT_EQ(fourth.x, first.x);
    EXPECT_GT(fourth.y, first.y + 26);
    EXPECT_EQ(drawn_letters("hotkeys").rfind("HOTKEYSResethotkeystodefaultsFullscreen", 0), 0u);
    // A chip starts a capture into its own place, the add button one after the last chord.
    ASSERT_TRUE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, 1, "chip"}));
    EXPECT_EQ(m_->hotkey_capture, 1);
    EXPECT_EQ(m_->hotkey_capture_slot, 16);
    EXPECT_EQ(m_->hotkey_chord_slot, 1);
    launcher_model_cancel_hk_capture(m_.get());
    ASSERT_TRUE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, "hk_add"}));
    EXPECT_EQ(m_->hotkey_capture, 1) << "the add button starts a capture of its own";
    EXPECT_EQ(m_->hotkey_capture_slot, 16);
    EXPECT_EQ(m_->hotkey_chord_slot, 2);
    // The remove button takes the last chord and ends the capture.
    ASSERT_TRUE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, "hk_del"}));
    EXPECT_STREQ(m_->hotkey_texts[16], "Ctrl+L");
    EXPECT_EQ(m_->hotkey_capture, 0);
    // One chord cannot be removed, a fifth cannot be added; both say why.
    EXPECT_FALSE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, "hk_del"}));
    EXPECT_TRUE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, "hk_del"}),
                      "The default binding can only be changed, not removed."));
    EXPECT_FALSE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, "hk_add"}), "Up to four keys"));
    EXPECT_FALSE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, "hk_add"}));
    EXPECT_TRUE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, "hk_add"}),
                      "Up to four keys for this action."));
    EXPECT_FALSE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, "hk_del"}), "can only be changed"));
    ASSERT_TRUE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, "hk_del"}));
    EXPECT_STREQ(m_->hotkey_texts[0], "F11,Alt+Return,Ctrl+F");
    EXPECT_FALSE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, "hk_add"}), "Up to four keys"))
        << "three chords";
    ASSERT_TRUE(press_item(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, "hk_add"}));
    EXPECT_EQ(m_->hotkey_chord_slot, 3);

    // Actions sharing a chord show it in the warning colour and name each other, the first action too.
    const std::string away = frame(draw, ImVec2(2000, 2000));
    EXPECT_FALSE(shows(away, "Also assigned") || shows(away, "Up to four") || shows(away, "can only be changed")) << away;
    EXPECT_GT(text_drawn(kvt_u32(theme_.warning)), 0);
    EXPECT_TRUE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 18, 0, "chip"}), "Also assigned to Quick load"));
    EXPECT_TRUE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 19, 0, "chip"}), "Also assigned to Quick save"));
    EXPECT_TRUE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 20, 0, "chip"}), "Also assigned to Fullscreen"));
    EXPECT_TRUE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, 2, "chip"}),
                      "Also assigned to Toggle scanlines"));
    EXPECT_FALSE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 0, 0, "chip"}), "Also assigned"));
    EXPECT_FALSE(shows(hovered_text(draw, "hotkeys", "##centered", {"psx_hotkeys", 16, 0, "chip"}), "Also assigned"));

    // Reset brings back this console's actions only, and ends a capture.
    launcher_model_begin_hk_capture(m_.get(), 18);
    ASSERT_TRUE(press_item(draw, "hotkeys", "Reset hotkeys to defaults"));
    EXPECT_EQ(m_->hotkey_capture, 0);
    EXPECT_STREQ(m_->hotkey_texts[19], "Shift+F5");
    EXPECT_STREQ(m_->hotkey_texts[0], "F11,Alt+Return,Ctrl+F");
    EXPECT_STREQ(m_->hotkey_texts[1], "F10") << "Reset is not listed";
    frame(draw);
    EXPECT_EQ(text_drawn(kvt_u32(theme_.warning)), 0) << "no chord is shared now";
}

TEST_F(HotkeysPanel, OtherConsolesListOneChordPerAction)
{
    LauncherSystemProfile other = *m_->profile;
    other.platform_id = "snes";
    other.hotkey_mask = 0x7FF;
    m_->profile = &other;
    load("");
    std::strcpy(m_->hotkey_texts[1], "F5");
    std::strcpy(m_->hotkey_texts[2], "F5");
    m_->hotkey_texts[3][0] = '\0';
    std::strcpy(m_->hotkey_texts[5], "(unbound)");
    std::strcpy(m_->hotkey_texts[4], "Alt+Return");   // as Fullscreen, and
    std::strcpy(m_->hotkey_texts[6], "Alt+Return");   // as both of them
    std::strcpy(m_->hotkey_texts[22], "Keypad +");    // as Volume up, but not listed
    const auto draw = panel(900);
    std::string away = frame(draw, ImVec2(2000, 2000));
    EXPECT_FALSE(shows(away, "Also assigned")) << away;
    const std::string letters = drawn_letters("hotkeys");
    for (const char* row : {"FullscreenAlt+Return", "ResetF5", "PauseF5", "Pause(dimmed)(unbound)", "Windowbigger(unbound)",
                            "FPSreadoutF"})
        EXPECT_TRUE(shows(letters, row)) << row << "\n" << letters;
    EXPECT_FALSE(shows(letters, "Rewind"));
    EXPECT_FALSE(shows(letters, "Openlauncher")) << "not offered";
    EXPECT_EQ(launcher_hotkey_mask(m_.get()), 0x7FFu);
    EXPECT_GT(text_drawn(kvt_u32(theme_.warning)), 0);
    const auto tip = [&](int i) { return hovered_text(draw, "hotkeys", "##centered", {"hk", i, "bind"}); };
    EXPECT_TRUE(shows(tip(1), "Also assigned to Pause"));
    EXPECT_TRUE(shows(tip(2), "Also assigned to Reset"));
    EXPECT_TRUE(shows(tip(4), "Also assigned to Fullscreen")) << "the first of the others";
    EXPECT_TRUE(shows(tip(0), "Also assigned to Fast-forward"));
    EXPECT_FALSE(shows(tip(3), "Also assigned")) << "unbound actions share nothing";
    EXPECT_FALSE(shows(tip(7), "Also assigned")) << "an action that is not listed is no conflict";
    std::strcpy(m_->hotkey_texts[2], "Shift+P");
    std::strcpy(m_->hotkey_texts[4], "Tab");
    std::strcpy(m_->hotkey_texts[6], "");
    frame(draw);
    EXPECT_EQ(text_drawn(kvt_u32(theme_.warning)), 0);

    // Three columns at 900 units: the second action sits right of the first, the fourth below it.
    ImVec2 first, second, fourth;
    ASSERT_TRUE(hover_point(draw, "hotkeys", "##centered", {"hk", 0, "bind"}, &first));
    ASSERT_TRUE(hover_point(draw, "hotkeys", "##centered", {"hk", 1, "bind"}, &second));
    ASSERT_TRUE(hover_point(draw, "hotkeys", "##centered", {"hk", 3, "bind"}, &fourth));
    EXPECT_GT(second.x, first.x + 200);
    EXPECT_EQ(second.y, first.y);
    EXPECT_EQ(fourth.x, first.x);
    EXPECT_GT(fourth.y, first.y);

    // The buttons line up after the widest name, 16 units on.
    float widest = 0;
    for (int i = 0; i < 11; ++i) widest = std::max(widest, ImGui::CalcTextSize(launcher_hotkey_name(i)).x);
    const ImRect panel_rect = child_rect("/hotkeys");
    const auto bind0 = hovered_span(draw, "##centered", {"hk", 0, "bind"}), bind3 = hovered_span(draw, "##centered", {"hk", 3, "bind"});
    EXPECT_NEAR(bind0.first, panel_rect.Min.x + ImGui::GetStyle().WindowPadding.x + widest + 16, 1.5f);
    EXPECT_NEAR(bind3.first, bind0.first, 0.5f);
    EXPECT_NEAR(bind0.second - bind0.first, 130, 1);

    const auto lit = [&] {
        frame(draw, ImVec2(2000, 2000));
        int accent = 0;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::strstr(w->Name, "/hotkeys"))
                for (const ImDrawVert& v : w->DrawList->VtxBuffer) accent += v.col == kvt_u32(theme_.accent);
        return accent;  // the caption shares the psx accent
    };
    const int idle = lit();
    ASSERT_TRUE(press_item(draw, "hotkeys", "##centered", {"hk", 2, "bind"}));
    EXPECT_EQ(m_->hotkey_capture, 1);
    EXPECT_EQ(m_->hotkey_capture_slot, 2);
    EXPECT_GT(lit(), idle) << "the capturing button is lit";
    EXPECT_TRUE(shows(drawn_letters("hotkeys"), "Pause[press...]"));
    EXPECT_TRUE(shows(drawn_letters("hotkeys"), "FullscreenAlt+Return")) << "the other actions keep their keys";
    EXPECT_GT(text_drawn(kvt_u32(theme_.text_muted)), 0) << "the action names";
}

}  // namespace

namespace {

// What the last frame drew in one colour in the window named so: fills, strokes and glyphs alike.
struct Drawn {
    int count = 0, glyphs = 0, indices = 0;
    ImVec2 min{FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX};
};
Drawn drawn_in(const char* window, ImU32 colour)
{
    Drawn d;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImGuiWindow* w = ImGui::FindWindowByName(window);
    if (!w) return d;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
        if (v.col != colour) continue;
        ++d.count;
        if (v.uv.x != white.x || v.uv.y != white.y) ++d.glyphs;
        d.min = ImVec2(std::min(d.min.x, v.pos.x), std::min(d.min.y, v.pos.y));
        d.max = ImVec2(std::max(d.max.x, v.pos.x), std::max(d.max.y, v.pos.y));
    }
    for (ImDrawIdx i : w->DrawList->IdxBuffer) d.indices += w->DrawList->VtxBuffer[i].col == colour;
    return d;
}

constexpr ImGuiWindowFlags kBareWindow = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground;

// A bare window whose contents start at (50, 50): 26 in, then the theme's padding of 24.
std::function<void()> bare(const char* name, std::function<void()> body)
{
    return [name, body] {
        ImGui::SetNextWindowPos(ImVec2(26, 26));
        ImGui::SetNextWindowSize(ImVec2(700, 400));
        ImGui::Begin(name, nullptr, kBareWindow);
        body();
        ImGui::End();
    };
}

TEST_F(HeadlessUi, SegmentAndCornerButtonsShowTheirStateAndPressOnlyWhenEnabled)
{
    frame([] {});  // fonts and sizes are measured inside a frame
    const ImVec2 inside(60, 60), outside(600, 300);
    bool pressed = false;
    const auto segment = [&](bool selected, bool enabled) {
        return bare("seg", [&, selected, enabled] { pressed |= segment_button("s", "On", 100, 30, selected, enabled, theme_); });
    };
    const struct {
        bool selected, enabled, over;
        const KvtColor *fill, *text;
    } segments[] = {
        {true, true, false, &theme_.accent, &theme_.on_accent},        {true, true, true, &theme_.accent, &theme_.on_accent},
        {false, true, false, &theme_.control_bg, &theme_.text},        {false, true, true, &theme_.control_hover, &theme_.text},
        {false, false, true, &theme_.control_bg, &theme_.text_muted},  {true, false, true, &theme_.accent, &theme_.on_accent},
    };
    const float text_w = ImGui::CalcTextSize("On").x;
    for (const auto& c : segments) {
        SCOPED_TRACE(testing::Message() << c.selected << c.enabled << c.over);
        frame(segment(c.selected, c.enabled), c.over ? inside : outside);
        const Drawn fill = drawn_in("seg", kvt_u32(*c.fill));
        EXPECT_NEAR(fill.min.x, 50, 1);
        EXPECT_NEAR(fill.max.x, 150, 1);
        EXPECT_NEAR(fill.min.y, 50, 1);
        EXPECT_NEAR(fill.max.y, 80, 1);
        for (const KvtColor* other : {&theme_.accent, &theme_.control_bg, &theme_.control_hover})
            if (other != c.fill) {
                EXPECT_EQ(drawn_in("seg", kvt_u32(*other)).count, 0);
            }
        EXPECT_GT(drawn_in("seg", kvt_u32(theme_.border)).count, 0) << "the outline";
        const Drawn text = drawn_in("seg", kvt_u32(*c.text));
        EXPECT_GT(text.glyphs, 0);
        EXPECT_NEAR(text.min.x, std::floor(50 + (100 - text_w) / 2), 1) << "centred";
    }
    click(segment(false, false), inside);
    EXPECT_FALSE(pressed);
    click(segment(false, true), outside);
    EXPECT_FALSE(pressed);
    click(segment(false, true), inside);
    EXPECT_TRUE(pressed);
    // Two segments side by side: a click presses only the one under it.
    bool left = false, right = false;
    const auto pair = bare("pair", [&] {
        left |= segment_button("l", "A", 100, 30, false, true, theme_);
        ImGui::SameLine(0, 0);
        right |= segment_button("r", "B", 100, 30, false, true, theme_);
    });
    frame(pair);
    click(pair, ImVec2(160, 60));
    EXPECT_FALSE(left);
    EXPECT_TRUE(right);

    // The corner button: its fill and glyph follow hover and the enabled state; the two glyphs differ.
    const auto corner = [&](bool enabled, int glyph) {
        return bare("corner", [&, enabled, glyph] { pressed |= corner_button("##c", 30, enabled, glyph, theme_); });
    };
    const struct {
        bool enabled, over;
        const KvtColor *fill, *glyph;
        float alpha;
    } corners[] = {
        {true, false, &theme_.control_bg, &theme_.text, 1},
        {true, true, &theme_.control_hover, &theme_.accent, 1},
        {false, true, &theme_.control_bg, &theme_.text_muted, 0.45f},
        {false, false, &theme_.control_bg, &theme_.text_muted, 0.45f},
    };
    int strokes[2] = {}, drawn_indices[2] = {};
    for (const auto& c : corners)
        for (int glyph : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.enabled << c.over << glyph);
            frame(corner(c.enabled, glyph), c.over ? inside : outside);
            const Drawn fill = drawn_in("corner", kvt_u32(*c.fill));
            EXPECT_NEAR(fill.min.x, 50, 1);
            EXPECT_NEAR(fill.max.x, 80, 1);
            EXPECT_EQ(drawn_in("corner", kvt_u32(c.fill == &theme_.control_bg ? theme_.control_hover : theme_.control_bg)).count, 0);
            EXPECT_GT(drawn_in("corner", kvt_u32(theme_.border)).count, 0) << "the outline";
            const Drawn g = drawn_in("corner", kvt_u32(*c.glyph, c.alpha));
            EXPECT_GT(g.count, 0);
            EXPECT_NEAR(g.min.x, 65 - 8 - 1, 1.5f);  // 16 units wide round the centre
            EXPECT_NEAR(g.max.x, 65 + 8 + 1, 1.5f);
            EXPECT_NEAR(g.min.y, 65 - 8 - 1, 1.5f);
            EXPECT_NEAR(g.max.y, 65 + 8 + 1, 1.5f);
            strokes[glyph] = g.count;
            drawn_indices[glyph] = g.indices;
            if (glyph == 1) {
                // Inside the outline (its inner edge at 7 from the centre) only the filled square draws.
                int inner = 0;
                for (const ImDrawVert& v : ImGui::FindWindowByName("corner")->DrawList->VtxBuffer)
                    inner += v.col == kvt_u32(*c.glyph, c.alpha) && std::fabs(v.pos.x - 65) < 5 && std::fabs(v.pos.y - 65) < 5;
                EXPECT_GT(inner, 0) << "the stop glyph's filled square";
            }
        }
    EXPECT_NE(strokes[0], strokes[1]);
    // A tick is two strokes: the arrow glyph is three of them and a four-point tray that counts as two.
    frame(bare("tick", [&] { state_mark(true, theme_, nullptr); }));
    const int line = drawn_in("tick", kvt_u32(theme_.success)).count / 2;
    EXPECT_EQ(strokes[0], 5 * line);
    // Drawn, the tray is open at the top: three sides, so six segments in all, as many as three ticks.
    EXPECT_EQ(drawn_indices[0], 3 * drawn_in("tick", kvt_u32(theme_.success)).indices);
    pressed = false;
    click(corner(false, 0), ImVec2(60, 60));
    EXPECT_FALSE(pressed);
    click(corner(true, 0), ImVec2(60, 60));
    EXPECT_TRUE(pressed);
}

TEST_F(HeadlessUi, TabRowsPlaceMarkAndChooseTheirTabs)
{
    frame([] {});  // fonts and sizes are measured inside a frame
    const TuiPlayerTabsLook look = dash_tabs_look(theme_);
    const struct {
        uint32_t got;
        const KvtColor& want;
    } colours[] = {{look.idle_fill, theme_.control_bg},  {look.hover_fill, theme_.control_hover},
                   {look.selected_fill, theme_.surface}, {look.border, theme_.border},
                   {look.text[0], theme_.text_muted},    {look.text[1], theme_.text},
                   {look.accent_bar, theme_.accent},     {look.dot_on, theme_.success},
                   {look.dot_off, theme_.text_muted}};
    for (const auto& c : colours) EXPECT_EQ(c.got, kvt_u32(c.want));
    EXPECT_EQ(look.tab_height, 34);
    EXPECT_EQ(look.gap, 4);
    EXPECT_EQ(look.rounding, theme_.rounding);

    const char* labels[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
    bool marks[10] = {false, true};
    int count = 5, selected = 1, result = -1;
    const bool* shown_marks = marks;
    const auto tabs = bare("tabs", [&] {
        result = tui_tab_rows("t", count, selected, labels, shown_marks, 400, look, 4, 0);
    });
    // Four 97-unit tabs 4 apart, the fifth on a row of its own below.
    const float w = (400 - 3 * 4) / 4.0f;
    frame(tabs);
    EXPECT_EQ(result, 1);
    const Drawn current = drawn_in("tabs", look.selected_fill);
    EXPECT_NEAR(current.min.x, 50 + w + 4, 1);
    EXPECT_NEAR(current.max.x, 50 + 2 * w + 4, 1);
    EXPECT_NEAR(current.min.y, 50, 1);
    EXPECT_NEAR(current.max.y, 84, 1);
    const Drawn idle = drawn_in("tabs", look.idle_fill);
    EXPECT_NEAR(idle.min.x, 50, 1);
    EXPECT_NEAR(idle.max.x, 450, 1);
    EXPECT_NEAR(idle.max.y, 50 + 34 + 4 + 34, 1);
    const Drawn bar = drawn_in("tabs", look.accent_bar);
    EXPECT_NEAR(bar.min.y, 84 - 3, 1) << "the current tab's bar along its foot";
    EXPECT_NEAR(bar.min.x, 50 + w + 4 + look.rounding, 1);
    EXPECT_GT(drawn_in("tabs", look.border).count, 0);
    EXPECT_NEAR(drawn_in("tabs", look.text[1]).min.x, 50 + w + 4 + (w - (ImGui::CalcTextSize("B").x + 16)) / 2 + 16, 1);
    // The marked tab gets a filled dot, the others a ring.
    const Drawn on = drawn_in("tabs", look.dot_on);
    EXPECT_GT(on.count, 0);
    EXPECT_GT(on.min.x, 50 + w + 4);
    EXPECT_LT(on.max.x, 50 + 2 * w + 4);
    EXPECT_GT(drawn_in("tabs", look.text[0]).glyphs, 0) << "the other tabs' labels";
    shown_marks = nullptr;
    frame(tabs);
    EXPECT_EQ(drawn_in("tabs", look.dot_on).count, 0);
    const Drawn rings = drawn_in("tabs", look.dot_off);
    EXPECT_GT(rings.count - rings.glyphs, 0) << "a ring round each dot";
    // An unlabelled single tab: its ring is round about the dot, 16 units left of the label's centre.
    const char* unlabelled[] = {""};
    frame(bare("ring", [&] { tui_tab_rows("r", 1, 0, unlabelled, nullptr, 400, look, 4, 0); }));
    const Drawn ring = drawn_in("ring", look.dot_off);
    ASSERT_GT(ring.count, 0);
    EXPECT_NEAR((ring.min.x + ring.max.x) / 2, 50 + (400 - 16) / 2.0f + 5, 0.5f);
    EXPECT_NEAR((ring.min.y + ring.max.y) / 2, 50 + 17, 0.5f);
    EXPECT_NEAR(ring.max.x - ring.min.x, ring.max.y - ring.min.y, 0.5f);
    // Hovering an idle tab lights it.
    frame(tabs, ImVec2(60, 60));
    const Drawn hover = drawn_in("tabs", look.hover_fill);
    EXPECT_NEAR(hover.min.x, 50, 1);
    EXPECT_NEAR(hover.max.x, 50 + w, 1);

    // A click picks its tab: one on the first row, one below it, none in a gap.
    const struct {
        ImVec2 at;
        int picked;
    } clicks[] = {{{60, 60}, 0},
                  {{50 + 3 * (w + 4) + 5, 60}, 3},
                  {{60, 50 + 34 + 4 + 5}, 4},
                  {{50 + w + 2, 60}, 1},
                  {{50 + w + 4 + 2, 60}, 1}};
    for (const auto& c : clicks) {
        selected = 1;
        int picked = -1;
        for (bool down : {true, false}) {
            ImGui::GetIO().MousePos = c.at;
            ImGui::GetIO().MouseDown[0] = down;
            ImGui::NewFrame();
            tabs();
            ImGui::Render();
            if (!down) picked = result;
        }
        EXPECT_EQ(picked, c.picked) << c.at.x << "," << c.at.y;
    }
    // No tab: nothing; more than eight: eight, the choice kept in range.
    count = 0;
    frame(tabs);
    EXPECT_EQ(result, 0);
    count = 10;
    selected = 12;
    frame(tabs);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(drawn_letters("tabs"), "ABCDEFGH");

    count = 1;
    frame(tabs);
    EXPECT_EQ(drawn_letters("tabs"), "A") << "one tab is a row too";
    // Labels past the count are not measured: a wide one there does not halve the row.
    const char* past[] = {"A", "B", "A label far too wide to share a row with another tab"};
    int past_result = -1;
    const auto counted = bare("counted", [&] { past_result = tui_tab_rows("p", 2, 0, past, nullptr, 400, look, 4, 0); });
    frame(counted);
    click(counted, ImVec2(50 + (400 - 4) / 2.0f + 4 + 5, 60));
    EXPECT_EQ(past_result, 1) << "two tabs side by side";

    // A wide first label halves the row: the second tab starts past the middle.
    const char* wide[] = {"Wide first tab label", "B", "C", "D"};
    int wide_result = -1;
    const auto halves = bare("halves", [&] { wide_result = tui_tab_rows("w", 4, 0, wide, nullptr, 400, look, 4, 0); });
    frame(halves);
    click(halves, ImVec2(50 + (400 - 4) / 2.0f + 4 + 5, 60));
    EXPECT_EQ(wide_result, 1);
    // Two rows in one window keep apart.
    int upper = -1, lower = -1;
    const auto two = bare("two", [&] {
        upper = tui_tab_rows("upper", 4, 0, labels, nullptr, 400, look, 4, 0);
        lower = tui_tab_rows("lower", 4, 0, labels, nullptr, 400, look, 4, 0);
    });
    frame(two);
    click(two, ImVec2(50 + w + 4 + 5, 60));
    EXPECT_EQ(upper, 1);
    EXPECT_EQ(lower, 0);

    // The player tabs are numbered from 1; none is no row.
    frame(bare("players", [&] { result = tui_player_tabs(3, 2, nullptr, 400, look, "Player"); }));
    EXPECT_EQ(result, 2);
    EXPECT_EQ(drawn_letters("players"), "Player1Player2Player3");
    frame(bare("ten", [&] { result = tui_player_tabs(10, 9, nullptr, 400, look, "Player"); }));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(drawn_letters("ten"), "Player1Player2Player3Player4Player5Player6Player7Player8") << "eight at most";
    frame(bare("none", [&] { result = tui_player_tabs(0, 2, nullptr, 400, look, "Player"); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(drawn_letters("none"), "");
    // A shoulder steps once however long it is held, and not while a popup is open.
    ImGuiIO& io = ImGui::GetIO();
    bool popup = false;
    const auto players = [&] {
        ImGui::Begin("held");
        if (popup) ImGui::OpenPopup("menu");
        if (ImGui::BeginPopup("menu")) ImGui::EndPopup();
        result = tui_player_tabs(4, 0, nullptr, 400, look, "Player");
        ImGui::End();
    };
    // The tab a shoulder steps to takes the keyboard focus and keeps it in the frames after.
    const auto tab_id = [](int i) {
        ImGuiID seed = ImHashStr("player_tabs", 0, ImGui::FindWindowByName("held")->ID);
        seed = ImHashData(&i, sizeof i, seed);
        return ImHashStr("##tab", 0, seed);
    };
    std::vector<int> steps;
    for (int f = 0; f < 3; ++f) {
        io.NavInputs[ImGuiNavInput_FocusNext] = 1.0f;
        ImGui::NewFrame();
        players();
        ImGui::Render();
        steps.push_back(result);
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(ImGui::GetFocusID(), tab_id(1));
    io.NavInputs[ImGuiNavInput_FocusNext] = 0;
    popup = true;
    frame(players);
    steps.clear();
    for (float held : {1.0f, 0.0f}) {
        io.NavInputs[ImGuiNavInput_FocusNext] = held;
        ImGui::NewFrame();
        players();
        ImGui::Render();
        steps.push_back(result);
    }
    EXPECT_EQ(steps, (std::vector<int>{0, 0})) << "a popup holds the tabs";
    io.NavInputs[ImGuiNavInput_FocusNext] = 0;
    // So does an item held down, such as a button pressed and not yet let go.
    const auto held_button = bare("held button", [&] {
        ImGui::Button("hold", ImVec2(100, 30));
        result = tui_player_tabs(4, 0, nullptr, 400, look, "Player");
    });
    frame(held_button);
    steps.clear();
    for (float shoulder : {0.0f, 1.0f}) {
        io.MousePos = ImVec2(60, 60);
        io.MouseDown[0] = true;
        io.NavInputs[ImGuiNavInput_FocusNext] = shoulder;
        ImGui::NewFrame();
        held_button();
        ImGui::Render();
        steps.push_back(result);
    }
    io.MouseDown[0] = false;
    io.NavInputs[ImGuiNavInput_FocusNext] = 0;
    frame(held_button);
    EXPECT_EQ(steps, (std::vector<int>{0, 0})) << "a held button holds the tabs";
    // A text field holds them too, even in the frame Enter lets it go.
    char name[16] = "";
    const auto typing = bare("typing", [&] {
        ImGui::InputText("##name", name, sizeof name);
        result = tui_player_tabs(4, 0, nullptr, 400, look, "Player");
    });
    frame(typing);
    click(typing, ImVec2(60, 60));
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    io.KeyMap[ImGuiKey_Enter] = 13;
    io.KeysDown[13] = true;
    io.NavInputs[ImGuiNavInput_FocusNext] = 1.0f;
    ImGui::NewFrame();
    typing();
    ImGui::Render();
    EXPECT_FALSE(ImGui::IsAnyItemActive()) << "Enter let the field go";
    EXPECT_EQ(result, 0);
    io.KeysDown[13] = false;
    io.NavInputs[ImGuiNavInput_FocusNext] = 0;
    frame(typing);
}

TEST_F(HeadlessUi, MarksEyebrowsAndTooltipsDrawInTheirColours)
{
    frame([] {});  // fonts and sizes are measured inside a frame
    const KvtColor own{0.3f, 0.6f, 0.9f, 1};
    const float h = ImGui::GetTextLineHeight();
    ImVec2 after;
    const auto mark = [&](bool ok, const KvtColor* colour) {
        return bare("mark", [&, ok, colour] {
            state_mark(ok, theme_, colour);
            after = ImGui::GetItemRectMax();
        });
    };
    frame(mark(true, &own));
    const Drawn tick = drawn_in("mark", kvt_u32(theme_.success));
    EXPECT_GT(tick.count, 0) << "a tick is always green";
    EXPECT_NEAR(tick.min.x, 50 + 0.16f * h, 2.5f);
    EXPECT_NEAR(tick.max.x, 50 + 0.84f * h, 2.5f);
    EXPECT_EQ(drawn_in("mark", kvt_u32(own)).count, 0);
    EXPECT_FLOAT_EQ(after.x, 50 + h);
    EXPECT_FLOAT_EQ(after.y, 50 + h);
    frame(mark(false, nullptr));
    const Drawn cross = drawn_in("mark", kvt_u32(theme_.warning));
    EXPECT_GT(cross.count, 0);
    EXPECT_EQ(drawn_in("mark", kvt_u32(theme_.success)).count, 0);
    EXPECT_NEAR(cross.min.x, 50 + 0.22f * h, 2.5f);
    EXPECT_NEAR(cross.max.x, 50 + 0.78f * h, 2.5f);
    EXPECT_EQ(cross.count, tick.count) << "two strokes each";
    frame(mark(false, &own));
    EXPECT_GT(drawn_in("mark", kvt_u32(own)).count, 0);
    EXPECT_EQ(drawn_in("mark", kvt_u32(theme_.warning)).count, 0);

    // Eyebrows take the current theme's colour, white without one, and reserve their tracked width.
    const auto brow = bare("brow", [&] {
        eyebrow_tracked("AB");
        after = ImGui::GetItemRectMax();
    });
    frame(brow);
    const Drawn letters = drawn_in("brow", kvt_u32(theme_.eyebrow));
    EXPECT_GT(letters.glyphs, 0);
    EXPECT_NEAR(letters.min.x, 50, 1) << "the bar at the left";
    EXPECT_FLOAT_EQ(after.x, 50 + 10 + ImGui::CalcTextSize("A").x + ImGui::CalcTextSize("B").x + 2 * 2.2f);
    g_th = nullptr;
    frame(brow);
    EXPECT_GT(drawn_in("brow", IM_COL32_WHITE).glyphs, 0);
    g_th = &theme_;

    // A tooltip shows while its item is hovered, disabled or not, and never for an empty text.
    const char* tip = "Explains";
    bool disabled = true;
    const auto item = bare("tip", [&] {
        ImGui::BeginDisabled(disabled);
        ImGui::Button("Item", ImVec2(100, 30));
        ImGui::EndDisabled();
        tooltip_any(tip);
    });
    EXPECT_TRUE(shows(frame(item, ImVec2(60, 60)), "Explains"));
    EXPECT_FALSE(shows(frame(item, ImVec2(600, 300)), "Explains"));
    disabled = false;
    EXPECT_TRUE(shows(frame(item, ImVec2(60, 60)), "Explains"));
    for (const char* none : {"", static_cast<const char*>(nullptr)}) {
        tip = none;
        frame(item, ImVec2(60, 60));
        const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        EXPECT_TRUE(!tooltip || !tooltip->Active) << "no tooltip without a text";
    }
}

TEST_F(HeadlessUi, FitChildrenTakeTheirContentsHeightUpToTheirCap)
{
    float cap = 0;
    int flags = 0;
    const auto draw = bare("fit", [&] {
        if (begin_fit_child("box", 200, true, flags, cap)) ImGui::Dummy(ImVec2(100, 300));
        end_fit_child();
    });
    const float pad = ImGui::GetStyle().WindowPadding.y;
    frame(draw);
    EXPECT_FLOAT_EQ(child_rect("/box_").GetHeight(), 300 + 2 * pad);
    EXPECT_FLOAT_EQ(child_rect("/box_").GetWidth(), 200);
    const auto child = [] {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::strstr(w->Name, "/box_") && w->Active) return w;
        return static_cast<ImGuiWindow*>(nullptr);
    };
    EXPECT_TRUE(child()->Flags & ImGuiWindowFlags_NoScrollbar);
    // Capped: the cap's height, and the caller's flags without the scrollbar taken away.
    cap = 120;
    flags = ImGuiWindowFlags_AlwaysVerticalScrollbar;
    frame(draw);
    EXPECT_FLOAT_EQ(child_rect("/box_").GetHeight(), 120);
    EXPECT_FALSE(child()->Flags & ImGuiWindowFlags_NoScrollbar);
    EXPECT_TRUE(child()->Flags & ImGuiWindowFlags_AlwaysVerticalScrollbar);
    for (float above : {1000.0f, 300 + 2 * pad}) {
        cap = above;
        frame(draw);
        EXPECT_FLOAT_EQ(child_rect("/box_").GetHeight(), 300 + 2 * pad) << "a cap the contents fit changes nothing";
        EXPECT_TRUE(child()->Flags & ImGuiWindowFlags_NoScrollbar) << above;
        EXPECT_TRUE(child()->Flags & ImGuiWindowFlags_AlwaysVerticalScrollbar);
    }
    cap = 1;
    frame(draw);
    EXPECT_FLOAT_EQ(child_rect("/box_").GetHeight(), 1) << "any cap above 0 holds";

    // Nested fit children each take their own contents' height.
    const auto nested = bare("nest", [&] {
        if (begin_fit_child("outer", 300, true)) {
            ImGui::Dummy(ImVec2(100, 50));
            if (begin_fit_child("inner", 200, true)) ImGui::Dummy(ImVec2(100, 120));
            end_fit_child();
        }
        end_fit_child();
    });
    frame(nested);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    EXPECT_FLOAT_EQ(child_rect("/inner_").GetHeight(), 120 + 2 * pad);
    EXPECT_FLOAT_EQ(child_rect("/outer_").GetHeight(), 50 + spacing + 120 + 2 * pad + 2 * pad);

    // A picture without a name or a size keeps its box; the smallest real one is scaled into it.
    ImVec2 at;
    frame(bare("one over", [&] {
        image_fit_centered(LauncherTexture{7, 10, 10}, 50, 50, 52);
        at = ImGui::GetItemRectMin();
    }));
    EXPECT_FLOAT_EQ(at.x, 51) << "two units to spare: one on each side";
    for (const LauncherTexture& tex : {LauncherTexture{7, 0, 10}, LauncherTexture{7, 10, 0}, LauncherTexture{0, 10, 10},
                                       LauncherTexture{7, 1, 1}}) {
        ImVec2 size;
        frame(bare("picture", [&] {
            image_fit_centered(tex, 100, 50, 300);
            size = ImGui::GetItemRectSize();
        }));
        const bool usable = tex.id && tex.width > 0 && tex.height > 0;
        EXPECT_FLOAT_EQ(size.x, usable ? 50 : 100) << tex.id << " " << tex.width << "x" << tex.height;
        EXPECT_FLOAT_EQ(size.y, 50);
    }
}

TEST_F(HeadlessUi, GlyphsTheFontLacksFallBack)
{
    frame([] {});  // fonts and sizes are measured inside a frame
    // The test font has Latin-1 only.
    EXPECT_STREQ(glyph_or("A", "-"), "A");
    EXPECT_STREQ(glyph_or("\xC3\xA9", "-"), "\xC3\xA9");
    EXPECT_STREQ(glyph_or("\xE2\x80\x94", "-"), "-");
    EXPECT_STREQ(glyph_or("\xF0\x9F\x8E\xAE", "-"), "-");
    EXPECT_STREQ(glyph_or("\xFF", "-"), "-") << "not UTF-8";
    EXPECT_STREQ(glyph_or("", "-"), "-");
    EXPECT_EQ(kvt_u32(theme_.accent, 0.5f) >> IM_COL32_A_SHIFT, ImU32(128));
    EXPECT_EQ(kvt_u32(theme_.accent) >> IM_COL32_A_SHIFT, ImU32(255));
}

TEST_F(HeadlessUi, SettingsRowsFitTheirControlsAndChoose)
{
    frame([] {});  // fonts and sizes are measured inside a frame
    // Wanted width (at least 150), else what the label leaves (at least 150).
    const struct {
        float content, pad, arrow, avail, label, want;
    } widths[] = {
        {100, 16, 20, 600, 100, 152}, {10, 16, 20, 600, 100, 150}, {300, 16, 20, 400, 100, 284},
        {300, 16, 20, 300, 100, 184}, {300, 16, 20, 200, 100, 150}, {100, 16, 20, 268, 100, 152},
    };
    for (const auto& c : widths)
        EXPECT_FLOAT_EQ(settings_control_width(c.content, c.pad, c.arrow, c.avail, c.label), c.want) << c.content << " " << c.avail;

    float avail = 0, fit = 0, fit_plain = 0, vsync = 0, label_max = 0;
    const auto measure = bare("fit rows", [&] {
        avail = ImGui::GetContentRegionAvail().x;
        fit = settings_fit_w("Renderer", theme_, 40, true);
        fit_plain = settings_fit_w("Renderer", theme_, 300, false);
        vsync = vsync_combo_w(theme_);
        label_max = 0;
        for (const char* t : {"On", "Adaptive", "VRR"}) settings_measure_label(t, &label_max);
        settings_measure_label("ignored", nullptr);
    });
    frame(measure);
    const ImGuiStyle& st = ImGui::GetStyle();
    EXPECT_FLOAT_EQ(fit, settings_control_width(40, st.FramePadding.x, ImGui::GetFrameHeight(), avail,
                                                ImGui::CalcTextSize("Renderer").x));
    EXPECT_FLOAT_EQ(fit_plain, settings_control_width(300, st.FramePadding.x, 0, avail, ImGui::CalcTextSize("Renderer").x));
    EXPECT_FLOAT_EQ(label_max, ImGui::CalcTextSize("Adaptive").x);
    EXPECT_FLOAT_EQ(vsync, settings_control_width(label_max, st.FramePadding.x, ImGui::GetFrameHeight(), avail,
                                                  ImGui::CalcTextSize("VSync").x));
    // With wide frame padding the VSync combo outgrows the least width: its longest choice and its arrow count.
    const float pad_x = st.FramePadding.x;
    ImGui::GetStyle().FramePadding.x = 60;
    frame(measure);
    EXPECT_GT(vsync, 150);
    EXPECT_FLOAT_EQ(vsync, settings_control_width(ImGui::CalcTextSize("Adaptive").x, 60, ImGui::GetFrameHeight(), avail,
                                                  ImGui::CalcTextSize("VSync").x));
    ImGui::GetStyle().FramePadding.x = pad_x;
    g_psx_compact_settings = 1;
    frame(measure);
    EXPECT_FLOAT_EQ(fit, std::min(avail - std::min(0.48f * avail, 190.0f), 230.0f));
    g_psx_compact_settings = 0;

    // The compact layout wraps the label in its column and puts the control after it.
    float control_x = 0, control_y = 0, start_x = 0, start_y = 0, width = 600, after_h = 0;
    const auto compact = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(width, 400));
        ImGui::Begin("compact", nullptr, kBareWindow);
        start_x = ImGui::GetCursorPosX();
        start_y = ImGui::GetCursorPosY();
        row_label_right("Internal resolution", theme_, 150);
        control_x = ImGui::GetCursorPosX();
        control_y = ImGui::GetCursorPosY();
        ImGui::Dummy(ImVec2(10, 10));
        ImGui::TextUnformatted("A line after the row, wider than the label's column");
        after_h = ImGui::GetItemRectSize().y;
        ImGui::End();
    };
    g_psx_compact_settings = 1;
    for (float w : {600.0f, 300.0f}) {
        width = w;
        frame(compact);
        const float inner = w - 2 * st.WindowPadding.x;
        EXPECT_FLOAT_EQ(control_x, start_x + std::min(0.48f * inner, 190.0f)) << w;
        EXPECT_FLOAT_EQ(control_y, start_y) << w;
        const Drawn label = drawn_in("compact", kvt_u32(theme_.text_muted));
        EXPECT_GT(label.glyphs, 0) << w;
        EXPECT_LE(label.max.x, control_x - theme_.space_s + 1) << w;
        EXPECT_FLOAT_EQ(after_h, ImGui::GetTextLineHeight()) << "the label's wrap ends with the label";
    }
    g_psx_compact_settings = 0;
    // Each row with a known label explains itself on hover.
    const auto renderer = bare("label", [&] { row_label_right("Renderer", theme_, 150); });
    EXPECT_TRUE(shows(frame(renderer, ImVec2(55, 50 + st.FramePadding.y + 4)), "Choose the graphics backend."));
    EXPECT_FALSE(shows(frame(renderer, ImVec2(600, 300)), "Choose the graphics backend."));
    const char* unknown = "Quality";
    const auto plain_row = bare("plain label", [&] { row_label_right(unknown, theme_, 150); });
    const ImVec2 on_label(55, 50 + st.FramePadding.y + 4);
    EXPECT_EQ(frame(plain_row, on_label), "Quality\n") << "a row without an explanation";
    unknown = nullptr;
    frame(plain_row, on_label);

    // A combo row previews the chosen value's label and answers the picked value.
    const char* const longest = "Highest quality of them all";
    // The sixth entry is past the count given: never measured, previewed or listed.
    const SettingsChoice choices[] = {{4, "Low"},    {7, "High"}, {9, ""},
                                      {11, nullptr}, {13, longest}, {99, "Past the count, longer than every counted choice"}};
    int value = 7, got = -1;
    float combo_w = 0, row_avail = 0;
    const auto combo = bare("combo", [&] {
        row_avail = ImGui::GetContentRegionAvail().x;
        got = settings_combo_row("Quality", theme_, "##quality", choices, 5, value);
        combo_w = ImGui::GetItemRectSize().x;
    });
    EXPECT_TRUE(shows(frame(combo), "Quality { High }"));
    EXPECT_EQ(got, 7);
    // The combo is as wide as its longest choice and the arrow ask for.
    EXPECT_FLOAT_EQ(combo_w, settings_control_width(ImGui::CalcTextSize(longest).x, st.FramePadding.x,
                                                    ImGui::GetFrameHeight(), row_avail, ImGui::CalcTextSize("Quality").x));
    value = 4;
    EXPECT_TRUE(shows(frame(combo), "Quality { Low }"));
    value = 7;
    ASSERT_TRUE(press_item(combo, "combo", "##quality"));
    // The open list marks the current value's row only.
    frame(combo, ImVec2(600, 300));
    const Drawn marked = drawn_in("##Combo_00", ImGui::GetColorU32(ImGuiCol_Header));
    ASSERT_GT(marked.count, 0);
    EXPECT_LE(marked.max.y - marked.min.y, ImGui::GetTextLineHeightWithSpacing() + 1) << "one row";
    ASSERT_TRUE(press_item(combo, "##Combo", "Low", {0}));
    EXPECT_EQ(got, 4);
    value = 5;
    const std::string none = frame(combo);
    EXPECT_FALSE(shows(none, "High") || shows(none, "Low")) << "no choice has the value: an empty preview\n" << none;
    value = 99;
    EXPECT_FALSE(shows(frame(combo), "Past the count"));
    ASSERT_TRUE(press_item(combo, "combo", "##quality"));
    EXPECT_FALSE(shows(frame(combo, ImVec2(600, 300)), "Past the count")) << "the open list stops at the count";
}

}  // namespace

namespace {

// The dashboard's layouts: narrow windows stack the panels in one column; wide
// ones put the game in a 400-unit column at the left and the rest beside it
// (608 wide at most), with the start-from list under them or, given room, in
// a third column as tall as the other two. A console without a save panel
// lets the right column fill; the classic layout gives the save panel the
// foot of a fixed column from three players on.
TEST_F(HeadlessUi, DashboardPlacesItsPanelsByWidthAndLayout)
{
    auto m = shell_test::model_with("", 1);
    const LauncherSystemProfile* const stock_profile = m->profile;
    ASSERT_TRUE(launcher_model_dashboard_tabbed(m.get()));
    ASSERT_TRUE(launcher_model_start_from_available(m.get()));
    float width = 800;
    const auto draw = [&] {
        sized_window("dash", width, 860, [&] { draw_dashboard(m.get(), theme_, width); })();
    };
    // Nested panels that fit their contents settle over a few frames; each leaves the style as it found it.
    const auto settle = [&] {
        for (int i = 0; i < 3; ++i) frame(draw);
        EXPECT_EQ(ImGui::GetCurrentContext()->ColorStack.Size, 0);
    };
    const auto rect = [](const char* parent, const char* part) {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->Active) continue;
            const char* at = std::strstr(w->Name, part);
            if (!at) continue;
            // The panel must sit right under `parent` ("dash/<parent>_XXXXXXXX/<part>_..." or "dash/<part>_...").
            const std::string head(w->Name, size_t(at - w->Name));
            const std::string want = parent ? std::string("/") + parent + "_" : std::string();
            if (parent ? head.find(want) != std::string::npos && head.find('/', head.find(want) + 1) == head.size() - 1
                       : head == "dash/")
                return w->Rect();
        }
        return ImRect();
    };
    const float left = 24, g = theme_.space_m;

    settle();
    EXPECT_EQ(rect(nullptr, "dash_l_").GetWidth(), 0) << "one column";
    const ImRect game = rect(nullptr, "game_"), pads = rect(nullptr, "pc_tab_"), cards = rect(nullptr, "mc_tab_"),
                 start = rect(nullptr, "start_from_");
    const ImRect full = ImGui::FindWindowByName("dash")->ContentRegionRect;
    for (const ImRect& r : {game, pads, cards, start}) {
        EXPECT_EQ(r.Min.x, full.Min.x);
        EXPECT_EQ(r.Max.x, full.Max.x);
    }
    EXPECT_LT(game.Max.y, pads.Min.y);
    EXPECT_LT(pads.Max.y, cards.Min.y);
    EXPECT_LT(cards.Max.y, start.Min.y) << "start-from last";
    EXPECT_FALSE(g_game_fill_h);
    // The first panel starts at the top, each next one a gap below the last
    // (the controller and save cards have their tab rows above them).
    const float step = g + ImGui::GetStyle().ItemSpacing.y;
    EXPECT_EQ(game.Min.y, full.Min.y);
    EXPECT_EQ(start.Min.y - cards.Max.y, step);
    EXPECT_GT(start.GetHeight(), 3 * ImGui::GetFrameHeight()) << "the start-from list grows with its rows";
    EXPECT_EQ(g_game_visible_h, full.GetHeight()) << "the game panel is told the height it has";
    // Two columns from 820 wide.
    width = 819;
    settle();
    EXPECT_EQ(rect(nullptr, "dash_l_").GetWidth(), 0);
    width = 820;
    settle();
    EXPECT_EQ(rect(nullptr, "dash_l_").GetWidth(), 400);
    EXPECT_EQ(rect(nullptr, "dash_r_").Max.x, ImGui::FindWindowByName("dash")->ContentRegionRect.Max.x) << "narrower than 608";

    width = 1100;
    settle();
    const ImRect l = rect(nullptr, "dash_l_"), r = rect(nullptr, "dash_r_");
    EXPECT_EQ(l.Min.x, left);
    EXPECT_EQ(l.GetWidth(), 400);
    EXPECT_EQ(r.Min.x, left + 400 + g);
    EXPECT_EQ(r.GetWidth(), 608);
    EXPECT_EQ(r.Min.y, l.Min.y);
    EXPECT_GT(rect("dash_l", "game_").GetWidth(), 0);
    EXPECT_GT(rect("dash_r", "pc_tab_").GetWidth(), 0);
    EXPECT_GT(rect("dash_r", "mc_tab_").GetWidth(), 0);
    const ImRect under = rect("dash_r", "start_from_");
    EXPECT_EQ(rect(nullptr, "start_from_").GetWidth(), 0) << "not beside as well";
    EXPECT_GT(under.Min.y, rect("dash_r", "mc_tab_").Max.y) << "no room beside: under the cards";
    EXPECT_GT(under.GetHeight(), 3 * ImGui::GetFrameHeight()) << "growing with its rows";
    EXPECT_FALSE(g_game_fill_h);

    width = 1500;
    settle();
    const ImRect beside = rect(nullptr, "start_from_");
    EXPECT_EQ(rect("dash_r", "start_from_").GetWidth(), 0);
    EXPECT_EQ(beside.Min.x, left + 400 + g + 608 + g);
    EXPECT_EQ(beside.Max.x, ImGui::FindWindowByName("dash")->ContentRegionRect.Max.x);
    EXPECT_EQ(beside.Min.y, l.Min.y);
    EXPECT_EQ(beside.GetHeight(), std::max(rect(nullptr, "dash_l_").GetHeight(), rect(nullptr, "dash_r_").GetHeight()));
    // As tall as the right column when that is the taller one.
    static const char* const tall_right[] = {"game", "controller", "identity", "save", nullptr};
    LauncherSystemProfile tall = *m->profile;
    tall.panels_dashboard = tall_right;
    m->profile = &tall;
    m->identity_offered = 1;
    m->identity_note = "A note\n\n\n\n\n\n\n\n\n\n\n\n\nthat runs long.";
    settle();
    ASSERT_GT(rect(nullptr, "dash_r_").GetHeight(), rect(nullptr, "dash_l_").GetHeight());
    EXPECT_EQ(rect(nullptr, "start_from_").GetHeight(), rect(nullptr, "dash_r_").GetHeight());
    m->identity_offered = 0;
    m->identity_note = nullptr;
    m->profile = stock_profile;
    // Just short of room for the third column: under the cards again.
    width = 2 * left + 400 + g + 608 + g + 300 - 1;
    settle();
    EXPECT_GT(rect("dash_r", "start_from_").GetWidth(), 0);
    EXPECT_EQ(rect(nullptr, "start_from_").GetWidth(), 0);
    width += 1;
    settle();
    EXPECT_EQ(rect("dash_r", "start_from_").GetWidth(), 0);
    EXPECT_EQ(rect(nullptr, "start_from_").GetWidth(), 300) << "exactly room for it";
    // Without start-from, neither.
    m->start_from_offered = 0;
    width = 1500;
    settle();
    EXPECT_EQ(rect(nullptr, "start_from_").GetWidth(), 0);
    EXPECT_EQ(rect("dash_r", "start_from_").GetWidth(), 0);
    width = 1100;
    settle();
    EXPECT_EQ(rect("dash_r", "start_from_").GetWidth(), 0) << "nor under the cards";
    width = 800;
    settle();
    EXPECT_EQ(rect(nullptr, "start_from_").GetWidth(), 0);
    m->start_from_offered = 1;

    // One controller page: the right column leaves the controller out.
    m->single_controller_page = 1;
    width = 1100;
    settle();
    EXPECT_EQ(rect("dash_r", "pc_tab_").GetWidth(), 0);
    EXPECT_GT(rect("dash_r", "mc_tab_").GetWidth(), 0);
    // The tab rows' heights, from the cards that open a column.
    const float cards_head = rect("dash_r", "mc_tab_").Min.y - rect(nullptr, "dash_r_").Min.y;
    m->single_controller_page = 0;
    settle();
    const float pads_head = rect("dash_r", "pc_tab_").Min.y - rect(nullptr, "dash_r_").Min.y;
    EXPECT_GT(pads_head, 0);
    EXPECT_EQ(pads_head, cards_head) << "one tab row look";
    EXPECT_LT(pads_head, step + ImGui::GetFrameHeight()) << "no gap before the first panel";
    width = 800;
    settle();
    EXPECT_EQ(rect(nullptr, "pc_tab_").Min.y - rect(nullptr, "game_").Max.y, step + pads_head);
    EXPECT_EQ(rect(nullptr, "mc_tab_").Min.y - rect(nullptr, "pc_tab_").Max.y, step + cards_head);
    width = 1100;

    // The classic layout: a right column that fits its contents up to two players...
    const LauncherSystemProfile* stock = m->profile;
    LauncherSystemProfile classic = *stock;
    classic.dashboard_tabbed = 0;
    m->profile = &classic;
    settle();
    EXPECT_EQ(rect(nullptr, "dash_l_").GetWidth(), 400);
    EXPECT_EQ(rect(nullptr, "dash_r_").Max.x, ImGui::FindWindowByName("dash")->ContentRegionRect.Max.x) << "the rest of the row";
    EXPECT_EQ(rect(nullptr, "start_from_").GetWidth(), 0);
    EXPECT_EQ(rect("dash_r", "dash_ctrl_").GetWidth(), 0);
    // ...and from three, the controllers above and the save panel filling the foot of the window.
    m->player_count = 3;
    settle();
    const ImRect fixed = rect(nullptr, "dash_r_"), ctrl = rect("dash_r", "dash_ctrl_");
    EXPECT_GT(ctrl.GetHeight(), 0);
    EXPECT_EQ(fixed.Max.y, 860 - ImGui::GetStyle().WindowPadding.y) << "down to the window's foot";
    EXPECT_EQ(ctrl.Min.y, fixed.Min.y);
    EXPECT_EQ(fixed.Min.x, left + 400 + g);
    EXPECT_EQ(fixed.Max.x, ImGui::FindWindowByName("dash")->ContentRegionRect.Max.x);
    EXPECT_EQ(ctrl.GetHeight(), fixed.GetHeight() - 300 - g) << "300 units left for the save panel";
    EXPECT_EQ(rect("dash_ctrl", "pc_").GetWidth(), fixed.GetWidth()) << "the controllers in their own area";
    const ImRect card0 = rect("dash_r", "mcc0_");
    EXPECT_EQ(card0.Min.y, ctrl.Max.y + step);
    EXPECT_EQ(card0.Max.y, fixed.Max.y) << "the save panel fills what is left";
    EXPECT_FALSE(g_save_fill_h) << "the fill is only for that draw";
    m->player_count = 2;

    // Without a save panel the game column fills its height and the right column the rest of the row.
    classic.panels_dashboard = nullptr;
    static const char* const no_save[] = {"game", "controller", nullptr};
    classic.panels_dashboard = no_save;
    settle();
    EXPECT_TRUE(g_game_fill_h);
    EXPECT_EQ(rect(nullptr, "dash_l_").GetWidth(), 400);
    EXPECT_EQ(rect(nullptr, "dash_r_").Min.x, left + 400 + g);
    EXPECT_EQ(rect(nullptr, "dash_r_").Max.x, ImGui::FindWindowByName("dash")->ContentRegionRect.Max.x);
    EXPECT_EQ(rect(nullptr, "dash_l_").Max.y, 860 - ImGui::GetStyle().WindowPadding.y);
    EXPECT_EQ(rect(nullptr, "dash_r_").Max.y, 860 - ImGui::GetStyle().WindowPadding.y);
    EXPECT_GT(rect("dash_r", "pc_").GetWidth(), 0) << "the controllers";
    EXPECT_EQ(rect("dash_r", "pc_").GetWidth(), rect(nullptr, "dash_r_").GetWidth());
    EXPECT_EQ(rect("dash_r", "mc_tab_").GetWidth(), 0);
    // Every other layout lets the game panel follow its contents again.
    for (float w : {800.0f, 1100.0f}) {
        classic.panels_dashboard = stock->panels_dashboard;
        width = w;
        settle();
        EXPECT_FALSE(g_game_fill_h) << w;
        classic.panels_dashboard = no_save;
        width = 1100;
        settle();
        EXPECT_TRUE(g_game_fill_h);
    }
    classic.panels_dashboard = stock->panels_dashboard;
    classic.dashboard_tabbed = 1;
    settle();
    EXPECT_FALSE(g_game_fill_h) << "tabbed";

    // The online identity card: after the controllers, before the save panel, in every layout.
    static const char* const with_identity[] = {"game", "controller", "identity", "save", nullptr};
    static const char* const identity_no_save[] = {"game", "controller", "identity", nullptr};
    m->identity_offered = 1;
    const auto between = [&](const char* parent, float w, int tabbed, int players, const char* const* list) {
        classic.dashboard_tabbed = tabbed;
        classic.panels_dashboard = list;
        m->player_count = players;
        width = w;
        settle();
        const ImRect id = rect(parent, "identity_"), pads = rect(parent, parent ? "pc_" : "pc_tab_");
        EXPECT_GT(id.GetWidth(), 0) << w << " " << tabbed << " " << players;
        EXPECT_EQ(id.Min.y, pads.Max.y + step) << w << " " << tabbed << " " << players;
        if (list == with_identity) {
            const ImRect save = rect(parent, tabbed || !parent ? "mc_tab_" : "mcc0_");
            EXPECT_EQ(save.Min.y, id.Max.y + step + (tabbed ? cards_head : 0)) << w << " " << tabbed << " " << players;
        }
    };
    between(nullptr, 800, 1, 2, with_identity);
    between("dash_r", 1100, 1, 2, with_identity);
    between("dash_r", 1100, 0, 2, with_identity);
    between("dash_r", 1100, 0, 2, identity_no_save);
    // From three players: under the controllers' area, the save panel under it.
    m->player_count = 3;
    classic.panels_dashboard = with_identity;
    settle();
    const ImRect id3 = rect("dash_r", "identity_");
    EXPECT_EQ(id3.Min.y, rect("dash_r", "dash_ctrl_").Max.y + step);
    EXPECT_EQ(rect("dash_r", "mcc0_").Min.y, id3.Max.y + step);
    m->identity_offered = 0;
    // Without a controller panel the controllers' area stays empty.
    static const char* const no_pads[] = {"game", "save", nullptr};
    classic.panels_dashboard = no_pads;
    settle();
    EXPECT_GT(rect("dash_r", "dash_ctrl_").GetHeight(), 0);
    EXPECT_EQ(rect("dash_ctrl", "pc_").GetWidth(), 0);
    EXPECT_GT(rect("dash_r", "mcc0_").GetWidth(), 0);
    // A battery save's panel is given the fill for its one draw too.
    LauncherSystemProfile sram = classic;
    sram.card_tab_mode = 1;
    sram.panels_dashboard = stock->panels_dashboard;
    m->sram_offered = 1;
    m->profile = &sram;
    settle();
    EXPECT_GT(rect("dash_r", "save_").GetWidth(), 0);
    EXPECT_FALSE(g_save_fill_h) << "the fill is only for that draw";
    m->sram_offered = 0;
    m->profile = &classic;
    m->player_count = 2;

    // A list without the game panel leaves its column empty.
    static const char* const no_game[] = {"controller", "save", nullptr};
    static const char* const no_game_no_save[] = {"controller", nullptr};
    for (int tabbed : {1, 0})
        for (const char* const* list : {no_game, no_game_no_save}) {
            classic.dashboard_tabbed = tabbed;
            classic.panels_dashboard = list;
            settle();
            EXPECT_EQ(rect(nullptr, "dash_l_").GetWidth(), 400) << tabbed;
            EXPECT_EQ(rect("dash_l", "game_").GetWidth(), 0) << tabbed;
            EXPECT_GT(rect("dash_r", tabbed && list == no_game ? "pc_tab_" : "pc_").GetWidth(), 0) << tabbed;
        }
    classic.panels_dashboard = stock->panels_dashboard;

    // Without a profile the dashboard has no panels to draw.
    m->profile = nullptr;
    settle();
    EXPECT_EQ(rect(nullptr, "game_").GetWidth(), 0);
    EXPECT_EQ(rect("dash_l", "game_").GetWidth(), 0);
    g_game_fill_h = false;
    g_game_visible_h = 0;  // the dashboard measured it; later tests start from none
    m->profile = stock;
}

}  // namespace

namespace {

// The controller page draws the configuration panel its list names, and nothing without a profile.
TEST_F(HeadlessUi, PanelPagesDrawTheControllerConfiguration)
{
    auto m = shell_test::model_with("", 1);
    const auto draw = sized_window("pads", 1000, 860, [&] { draw_controller_page(m.get(), theme_); });
    const std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "CONTROLLER - PLAYER 1") && shows(shown, "KEYBOARD BINDINGS")) << shown;
    const LauncherSystemProfile* stock = m->profile;
    LauncherSystemProfile none = *stock;
    static const char* const kEmpty[] = {nullptr};
    none.panels_controller = kEmpty;
    m->profile = &none;
    EXPECT_FALSE(shows(frame(draw), "PLAYER 1"));
    m->profile = nullptr;
    EXPECT_FALSE(shows(frame(draw), "PLAYER 1"));
    m->profile = stock;
}

// The PlayStation's settings are three tabs, each drawing its own page; the
// chosen tab holds while the page is shown, and coming back to the page opens
// General again.
TEST_F(HeadlessUi, PsxSettingsTabsShowTheirPagesAndReopenOnGeneral)
{
    auto m = shell_test::model_with("", 1);
    const auto draw = sized_window("settings", 1000, 860, [&] { draw_settings(m.get(), theme_); });
    const auto page = [](const std::string& shown) {
        const bool general = shows(shown, "[ Use OpenBIOS ]"), display = shows(shown, "Picture preset"),
                   hotkeys = shows(shown, "[ Reset hotkeys to defaults ]");
        return general + display + hotkeys != 1 ? -1 : general ? 0 : display ? 1 : 2;
    };
    std::string shown = frame(draw);
    EXPECT_EQ(page(shown), 0) << shown;
    EXPECT_TRUE(shows(shown, "General")) << shown;
    ASSERT_TRUE(press_item(draw, "settings", "Display", {"Settings tabs"}));
    EXPECT_EQ(page(frame(draw)), 1);
    EXPECT_EQ(page(frame(draw)), 1) << "the tab holds frame after frame";
    // No tab carries the unsaved-changes mark.
    ImGuiContext& ctx = *ImGui::GetCurrentContext();
    int tabs = 0;
    for (int i = 0; i < ctx.TabBars.GetMapSize(); ++i)
        if (ImGuiTabBar* bar = ctx.TabBars.TryGetMapData(i))
            for (const ImGuiTabItem& tab : bar->Tabs) {
                ++tabs;
                EXPECT_EQ(tab.Flags & ImGuiTabItemFlags_UnsavedDocument, 0) << bar->GetTabName(&tab);
            }
    EXPECT_GE(tabs, 3);
    ASSERT_TRUE(press_item(draw, "settings", "Hotkeys", {"Settings tabs"}));
    EXPECT_EQ(page(frame(draw)), 2);
    frame([] {});  // another page shown meanwhile
    EXPECT_EQ(page(frame(draw)), 0);
}

}  // namespace

namespace {

// Two columns of settings cards keep a fixed height when the console offers
// no video option at all, so the columns line up; any one offer lets the
// video card fit what it shows.
TEST_F(HeadlessUi, SettingsCardsKeepAFixedHeightOnlyWithoutVideoOffers)
{
    auto m = shell_test::model_with("", 1);
    LauncherSystemProfile other = *m->profile;
    other.platform_id = "snes";
    static const char* const kList[] = {"video", "audio", "hotkeys", nullptr};
    other.panels_settings = kList;
    m->profile = &other;
    const auto none = [&] {
        m->window_size_offered = m->renderer_offered = m->internal_resolution_offered = m->aa_offered = 0;
        m->texture_filter_offered = m->screen_kind_offered = m->scanlines_offered = m->fmv_filter_offered = 0;
        m->frame_interp_offered = m->skip_fmv_offered = m->rewind_offered = 0;
        m->aspect_mask = 1;
        m->shader_offered = m->sharp_filter_offered = m->affine_filter_offered = m->frame_blend_offered = 0;
        m->vsync_offered = m->run_ahead_offered = m->integer_scale_offered = m->hd_pack_offered = 0;
        m->display_layout_count = 0;
        m->spu_hq_offered = 0;
        m->language_count = m->audio_device_count = 0;
    };
    float width = 1100;
    const auto draw = [&] { sized_window("page", width, 880, [&] { draw_settings(m.get(), theme_); })(); };
    const auto video_h = [&] {
        for (int i = 0; i < 4; ++i) frame(draw);  // fitted cards settle over a few frames
        EXPECT_TRUE(g_settings_two_col);
        EXPECT_EQ(ImGui::GetCurrentContext()->ColorStack.Size, 0) << "the style as it was";
        return child_rect("set_l").GetHeight();
    };
    // The bordered panels inside the cards: the display rows and the audio rows.
    const auto panel_h = [](const char* part) { return child_rect(part).GetHeight(); };
    // A panel fits when it is as tall as its rows and its padding (a panel that fills keeps its card's height).
    const auto fits = [](const char* part) {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::strstr(w->Name, part)) return std::fabs(w->Size.y - (w->ContentSize.y + 2 * w->WindowPadding.y)) < 1;
        return false;
    };
    none();
    EXPECT_EQ(video_h(), 240);
    const std::string fixed = frame(draw);
    EXPECT_TRUE(shows(fixed, "Window scale { 1x }") && shows(fixed, "Aspect ratio [ 4:3 (Native) ]")) << "the fixed card shows its rows\n" << fixed;
    EXPECT_EQ(panel_h("/disp_"), 240) << "the panel fills the fixed card";
    EXPECT_EQ(panel_h("/audio_"), 240) << "the audio panel, with nothing of its own to offer, fills its card too";
    EXPECT_EQ(child_rect("/disp_").GetWidth(), child_rect("set_l").GetWidth());
    EXPECT_EQ(child_rect("/audio_").GetWidth(), child_rect("set_l").GetWidth());
    EXPECT_GT(child_rect("set_l").GetWidth(), 300);
    EXPECT_TRUE(shows(fixed, "Volume")) << fixed;

    // A language, an output device or the high-quality SPU each give the audio panel rows of its own: it fits them.
    static const char* const langs[] = {"English"};
    static const char* const devices[] = {"Speakers"};
    const std::vector<std::pair<const char*, std::function<void()>>> audio_offers = {
        {"language", [&] {
             m->languages = langs;
             m->language_count = 1;
         }},
        {"output device", [&] {
             m->audio_devices = devices;
             m->audio_device_count = 1;
         }},
        {"high-quality SPU", [&] { m->spu_hq_offered = 1; }},
    };
    for (const auto& [name, offer] : audio_offers) {
        none();
        offer();
        EXPECT_EQ(video_h(), 240) << name;
        const float h = panel_h("/audio_");
        EXPECT_LT(h, 240) << name;
        EXPECT_GT(h, 3 * ImGui::GetFrameHeight()) << name << ": its rows are in it";
        EXPECT_TRUE(fits("/audio_")) << name;
        EXPECT_TRUE(shows(frame(draw), "Volume")) << name;
    }

    // In one column every panel fits its rows, offers or none.
    none();
    width = 500;
    for (int i = 0; i < 4; ++i) frame(draw);
    EXPECT_FALSE(g_settings_two_col);
    const std::string narrow = frame(draw);
    EXPECT_TRUE(shows(narrow, "Window scale { 1x }") && shows(narrow, "Volume")) << narrow;
    EXPECT_GT(panel_h("/disp_"), 3 * ImGui::GetFrameHeight());
    EXPECT_GT(panel_h("/audio_"), 3 * ImGui::GetFrameHeight());
    EXPECT_EQ(panel_h("/disp_"), panel_h("set_l")) << "the card follows its panel";
    EXPECT_TRUE(fits("/disp_"));
    EXPECT_TRUE(fits("/audio_"));
    width = 1100;
    const std::vector<std::pair<const char*, std::function<void()>>> offers = {
        {"window size", [&] { m->window_size_offered = 1; }},
        {"renderer", [&] { m->renderer_offered = 1; }},
        {"internal resolution", [&] { m->internal_resolution_offered = 1; }},
        {"antialiasing", [&] { m->aa_offered = 1; }},
        {"texture filter", [&] { m->texture_filter_offered = 1; }},
        {"screen kind", [&] { m->screen_kind_offered = 1; }},
        {"scanlines", [&] { m->scanlines_offered = 1; }},
        {"FMV filter", [&] { m->fmv_filter_offered = 1; }},
        {"frame interpolation", [&] { m->frame_interp_offered = 1; }},
        {"skip FMV", [&] { m->skip_fmv_offered = 1; }},
        {"rewind", [&] { m->rewind_offered = 1; }},
        {"wide aspect", [&] { m->aspect_mask = 1 | 2; }},
        {"shader", [&] { m->shader_offered = 1; }},
        {"sharp filter", [&] { m->sharp_filter_offered = 1; }},
        {"affine filter", [&] { m->affine_filter_offered = 1; }},
        {"frame blend", [&] { m->frame_blend_offered = 1; }},
        {"VSync", [&] { m->vsync_offered = 1; }},
        {"run-ahead", [&] { m->run_ahead_offered = 1; }},
        {"display layouts", [&] {
             static const char* const layouts[] = {"Stacked"};
             m->display_layout_labels = layouts;
             m->display_layout_count = 1;
         }},
        {"integer scale", [&] { m->integer_scale_offered = 1; }},
        {"HD pack", [&] { m->hd_pack_offered = 1; }},
    };
    // With the video card the taller column, the hotkeys start a gap under it.
    none();
    m->renderer_offered = m->internal_resolution_offered = m->aa_offered = m->texture_filter_offered = 1;
    video_h();
    ASSERT_GT(child_rect("set_l").Max.y, child_rect("set_r").Max.y);
    EXPECT_EQ(child_rect("/hotkeys_").Min.y, child_rect("set_l").Max.y + theme_.space_m + ImGui::GetStyle().ItemSpacing.y);
    EXPECT_EQ(child_rect("/hotkeys_").Min.x, child_rect("set_l").Min.x);
    for (const auto& [name, offer] : offers) {
        none();
        offer();
        const float h = video_h();
        EXPECT_NE(h, 240) << name;
        EXPECT_EQ(panel_h("/disp_"), h) << name << ": the card follows its panel";
        EXPECT_TRUE(fits("/disp_")) << name;
        EXPECT_GT(h, 3 * ImGui::GetFrameHeight()) << name << ": its rows are in it";
        const std::string rows = frame(draw);
        EXPECT_TRUE(shows(rows, "Aspect ratio")) << name << "\n" << rows;
    }
    none();
    EXPECT_EQ(video_h(), 240) << "and back";
}

}  // namespace
