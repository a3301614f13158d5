#pragma once
// The views drawn into a Dear ImGui context without a window: the texts they
// show are read back through Dear ImGui's text log (which ends on the clipboard).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "launcher/shell/netplay_views.h"
#include "launcher/shell/theme.h"
#include "launcher/shell/widgets.h"
#include "tests/config/temp_tree.h"

namespace {

std::string s_logged;

class HeadlessUi : public testing::Test {
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.SetClipboardTextFn = [](void*, const char* text) { s_logged = text; };
        io.DisplaySize = ImVec2(1100, 880);
        io.DeltaTime = 1.0f / 60;
        io.IniFilename = nullptr;
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        theme_ = launcher_theme_by_name("psx");
        g_th = &theme_;
        launcher_theme_apply_style(theme_);
        // The netplay views' state is the process's: no dialog an earlier test opened covers these views.
        g_np = NetplayViewState{};
    }
    void TearDown() override
    {
        ImGui::DestroyContext();
        g_th = nullptr;
    }
    // A draw that puts body in a window of its own at the top left.
    static std::function<void()> sized_window(const char* name, float width, float height, std::function<void()> body)
    {
        return [=] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, height));
            ImGui::Begin(name);
            body();
            ImGui::End();
        };
    }
    // The texts of the last of a few frames: windows that size themselves
    // clip their items in the frame they first appear.
    std::string frame(const std::function<void()>& draw, ImVec2 mouse = ImVec2(-1, -1))
    {
        std::string text;
        for (int i = 0; i < 3; ++i) {
            ImGui::GetIO().MousePos = mouse;
            s_logged.clear();
            ImGui::NewFrame();
            ImGui::LogToClipboard();
            draw();
            ImGui::LogFinish();
            ImGui::Render();
            text = s_logged;
        }
        return text;
    }
    // The letters the last frame drew glyph by glyph (as the tracked captions
    // are) in the child window whose name holds `part`, spaces left out.
    static std::string drawn_letters(const char* part)
    {
        const ImFont* font = ImGui::GetFont();
        std::string text;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->Active || !std::strstr(w->Name, part)) continue;
            const ImVector<ImDrawVert>& v = w->DrawList->VtxBuffer;
            for (int i = 0; i + 2 < v.Size; ++i)
                for (char c = '!'; c <= '~'; ++c) {
                    const ImFontGlyph* g = font->FindGlyphNoFallback(ImWchar(c));
                    if (g && v[i].uv.x == g->U0 && v[i].uv.y == g->V0 && v[i + 2].uv.x == g->U1 && v[i + 2].uv.y == g->V1)
                        text += c;
                }
        }
        return text;
    }
    // A click at p (button 0 left, 1 right): one frame with the button held, one with it released.
    void click(const std::function<void()>& draw, ImVec2 p, int button = 0)
    {
        for (bool down : {true, false}) {
            ImGui::GetIO().MousePos = p;
            ImGui::GetIO().MouseDown[button] = down;
            ImGui::NewFrame();
            draw();
            ImGui::Render();
        }
    }
    // The screen rectangle the last frame gave the child window whose name holds `part`.
    static ImRect child_rect(const char* part)
    {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::strstr(w->Name, part) && w->Active) return w->Rect();
        return ImRect();
    }
    // Clicks down a column of the child window, from its top or its bottom, until `hit` holds.
    bool click_until(const std::function<void()>& draw, const char* part, float x_share, bool from_bottom,
                     const std::function<bool()>& hit)
    {
        const ImRect r = child_rect(part);
        for (float d = 4; d < r.GetHeight(); d += 6) {
            click(draw, ImVec2(r.Min.x + r.GetWidth() * x_share, from_bottom ? r.Max.y - d : r.Min.y + d));
            if (hit()) return true;
        }
        return false;
    }
    // An ID scope the view pushed around an item: a text (PushID of a string) or an index (PushID of an int).
    struct Scope {
        Scope(const char* text) : text(text) {}
        Scope(int index) : index(index) {}
        const char* text = nullptr;
        int index = 0;
    };
    // A point inside the window whose name holds `part` where Dear ImGui hovers
    // the item labelled `label` under the ID scopes given; false when no point
    // hovers it (absent, or disabled unless `disabled_too`).
    bool hover_point(const std::function<void()>& draw, const char* part, const char* label,
                     std::initializer_list<Scope> scopes, ImVec2* at, bool disabled_too = false)
    {
        frame(draw);
        ImGuiID id = 0;
        ImRect r;
        // A window named exactly so wins over its child windows, whose names start with it.
        ImGuiWindow* exact = ImGui::FindWindowByName(part);
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && (exact && exact->Active ? w == exact : std::strstr(w->Name, part) != nullptr)) {
                ImGuiID seed = w->ID;
                for (const Scope& s : scopes)
                    seed = s.text ? ImHashStr(s.text, 0, seed) : ImHashData(&s.index, sizeof s.index, seed);
                id = ImHashStr(label, 0, seed);
                r = w->Rect();
            }
        if (!id) return false;
        for (float y = r.Min.y + 2; y < r.Max.y; y += scan_step_.y)
            for (float x = r.Min.x + 2; x < r.Max.x; x += scan_step_.x) {
                ImGui::GetIO().MousePos = ImVec2(x, y);
                ImGui::NewFrame();
                draw();
                ImGui::Render();
                if (ImGui::GetCurrentContext()->HoveredId != id) continue;
                if (ImGui::GetCurrentContext()->HoveredIdDisabled && !disabled_too) return false;
                *at = ImVec2(x, y);
                return true;
            }
        return false;
    }
    // Presses the item labelled `label` inside the window whose name holds
    // `part`, under the ID scopes given, with the button given. False when no
    // point hovers it (absent or disabled).
    bool press_item(const std::function<void()>& draw, const char* part, const char* label,
                    std::initializer_list<Scope> scopes = {}, int button = 0)
    {
        ImVec2 at;
        if (!hover_point(draw, part, label, scopes, &at)) return false;
        click(draw, at, button);
        return true;
    }
    // The texts shown while the mouse rests on that item, enabled or not (its
    // tooltip among them); empty when nothing hovers it.
    std::string hovered_text(const std::function<void()>& draw, const char* part, const char* label,
                             std::initializer_list<Scope> scopes = {})
    {
        ImVec2 at;
        return hover_point(draw, part, label, scopes, &at, true) ? frame(draw, at) : std::string();
    }
    std::string in_window(const std::function<void()>& draw)
    {
        return frame([&] {
            ImGui::Begin("test");
            draw();
            ImGui::End();
        });
    }
    LauncherTheme theme_{};
    TempTree tree_;
    // How far apart hover_point tries its points; views with only large items can take longer strides.
    ImVec2 scan_step_{8, 4};
};

}  // namespace
