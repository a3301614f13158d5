// The Dear ImGui menu: window size and panes for the display size, the toast
// alone while closed, and the status line lasting three seconds at any rate.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "ui/runtime/runtime_ui.h"

namespace {

// Stands in for the game's values: both rows read as 0. The return of 1 says the value could be
// read.
int get_zero(void*, const TolvikRuntimeUiItem*, int* out)
{
    *out = 0;
    return 1;
}

class ImGuiMenu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null name keeps ImGui from loading or saving its settings file, so window positions
        // from an earlier run can't change the sizes checked here.
        io.IniFilename = nullptr;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        // Asking for the pixels builds the font atlas. No renderer backend does that here, and
        // NewFrame needs a built atlas; the pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        items_[0] = {"display.fullscreen", "Display", "Fullscreen", "help", TOLVIK_UI_TOGGLE, 0, 1, 1, nullptr, 0,
                     nullptr};
        items_[1] = {"audio.volume", "Audio", "Volume", nullptr, TOLVIK_UI_RANGE, 0, 100, 5, nullptr, 0, nullptr};
        TolvikRuntimeUiDesc d{};
        d.title = "Game menu";
        d.items = items_;
        d.item_count = 2;
        d.get_value = get_zero;
        d.theme_name = "psx";
        ui_ = tolvik_runtime_ui_create(&d);
    }
    void TearDown() override
    {
        tolvik_runtime_ui_destroy(ui_);
        ImGui::DestroyContext(ctx_);
    }
    // Runs one complete ImGui frame without a platform backend, so display size and time step are
    // set by hand before NewFrame reads them. The draw data is dropped; the tests look at the
    // windows left in the context.
    void frame(float w, float h, float dt = 1.0f / 60.0f)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(w, h);
        io.DeltaTime = dt;
        ImGui::NewFrame();
        tolvik_runtime_ui_render_imgui(ui_);
        ImGui::Render();
    }
    // The window of that name when it was drawn in the last frame.
    static ImGuiWindow* drawn(const char* name)
    {
        // ImGui keeps a window after it stops being drawn, so finding the name is not enough;
        // Active tells whether it was submitted in the last frame.
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active ? w : nullptr;
    }
    static ImGuiWindow* child(const char* parent, const char* name)
    {
        // ImGui builds a child's name from its parent's name, its own label and an id, so the
        // label is searched for inside the full name.
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && w->ParentWindow && std::string(w->ParentWindow->Name) == parent &&
                std::string(w->Name).find(name) != std::string::npos)
                return w;
        return nullptr;
    }
    ImGuiContext* ctx_ = nullptr;
    TolvikRuntimeUiItem items_[2];
    TolvikRuntimeUi* ui_ = nullptr;
};

}  // namespace

TEST_F(ImGuiMenu, WindowAndPanesFollowTheDisplaySize)
{
    tolvik_runtime_ui_open(ui_);
    // The large display gets the full 1040 by 680 window, placed at (440, 200). At 600 by 400 the
    // window shrinks to leave 24 pixels on each side: 600 - 48 = 552 and 400 - 48 = 352.
    struct Case {
        float w, h, win_w, win_h;
        bool two_panes;
    } cases[] = {{1920, 1080, 1040, 680, true}, {600, 400, 552, 352, false}};
    for (const Case& c : cases) {
        // The second frame lets sizes that ImGui settles one frame late reach their final value
        // before they are measured.
        frame(c.w, c.h);
        frame(c.w, c.h);
        ImGuiWindow* win = drawn("##tolvik-runtime-ui");
        ASSERT_NE(win, nullptr);
        EXPECT_FLOAT_EQ(win->Size.x, c.win_w);
        EXPECT_FLOAT_EQ(win->Size.y, c.win_h);
        EXPECT_FLOAT_EQ(win->Pos.x, (c.w - c.win_w) / 2);
        EXPECT_FLOAT_EQ(win->Pos.y, (c.h - c.win_h) / 2);
        EXPECT_EQ(child("##tolvik-runtime-ui", "##sections") != nullptr, c.two_panes) << c.w;
        EXPECT_EQ(child("##tolvik-runtime-ui", "##content") != nullptr, !c.two_panes) << c.w;
    }
}

TEST_F(ImGuiMenu, ClosedMenuShowsOnlyTheToast)
{
    tolvik_runtime_ui_set_toast(ui_, "Saved", "Slot 1");
    frame(1280, 720);
    EXPECT_EQ(drawn("##tolvik-runtime-ui"), nullptr);
    EXPECT_NE(drawn("##tolvik-runtime-ui-toast"), nullptr);
}

TEST_F(ImGuiMenu, StatusLastsThreeSecondsAtAnyFrameRate)
{
    tolvik_runtime_ui_open(ui_);
    for (float fps : {30.0f, 144.0f}) {
        tolvik_runtime_ui_set_status(ui_, "Applies after the match");
        // At 30 fps this is 90 frames: the status must still show after 88 and be gone after 92.
        // At 144 fps the bounds are 430 and 434. The two frames of slack on either side absorb
        // rounding in the summed time steps.
        const int frames = int(3.0f * fps);
        for (int i = 0; i < frames - 2; ++i) frame(1280, 720, 1.0f / fps);
        EXPECT_GT(ui_->status_frames, 0u) << fps;
        for (int i = 0; i < 4; ++i) frame(1280, 720, 1.0f / fps);
        EXPECT_EQ(ui_->status_frames, 0u) << fps;
    }
}
