/*
 * Draws the list from which the player picks how a game starts: from power-on, from a save state
 * or from a replay. draw_start_from runs once per frame, reads the entries and the current choice
 * from the launcher model, and writes a click back to it by index, with -1 for power-on. For each
 * entry it gets a picture from thumbnail and two text lines from the row helpers, then hands them
 * to start_row, which paints the row and reports the click. Pictures stay in a file-wide cache
 * between frames until start_thumbs_free releases them.
 */
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/file_read.h"

namespace {

// One cached picture. A texture id of zero records that loading failed, so the entry is kept even
// without a picture.
struct StartThumb {
    std::string key;
    LauncherTexture texture;
};
std::vector<StartThumb> g_start_thumbs;

// The escaped bytes are a UTF-8 middle dot. The space after them also ends the hex escape; a hex
// digit placed there would be read as part of it.
constexpr const char* kDot = " \xC2\xB7 ";

// Gives local time such as "2024-03-09 18:05", or an empty string when the time can't be
// converted.
std::string date_text(int64_t mtime)
{
    const time_t t = time_t(mtime);
    struct tm local {};
    if (!localtime_r(&t, &local)) return {};
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) ? std::string(buf) : std::string();
}

// Loads a picture on first request and answers from the cache afterwards. The result points into
// g_start_thumbs, so a later call that adds an element may move it: use the pointer before asking
// for the next picture, and don't keep it across start_thumbs_free.
const LauncherTexture* thumbnail(const LauncherStartEntry& e)
{
    if (!e.thumb_path[0] || e.thumb_width < 1 || e.thumb_height < 1) return nullptr;
    // The offset is part of the key, so pictures at different places in one file get separate
    // cache entries.
    const std::string key = std::string(e.thumb_path) + "@" + std::to_string(e.thumb_offset);
    for (const StartThumb& t : g_start_thumbs)
        if (t.key == key) return t.texture.id ? &t.texture : nullptr;
    LauncherTexture tex{};
    // Four bytes per pixel, widened before multiplying so the product isn't computed in int. An 80
    // by 60 picture needs 19200 bytes.
    const size_t bytes = size_t(e.thumb_width) * size_t(e.thumb_height) * 4;
    std::vector<uint8_t> px(bytes);
    if (std::FILE* f = psx::fopen_file_for_reading(e.thumb_path, false, nullptr)) {
        // A failed seek or short read leaves tex empty, so a truncated picture is never uploaded.
        if (std::fseek(f, e.thumb_offset, SEEK_SET) == 0 && std::fread(px.data(), 1, bytes, f) == bytes) {
            // Stored as blue, green, red and a spare byte.
            for (size_t i = 0; i < bytes; i += 4) {
                // Bytes 10, 20, 30, x become 30, 20, 10, 255: red first, and fully opaque whatever
                // the spare byte held.
                std::swap(px[i], px[i + 2]);
                px[i + 3] = 255;
            }
            tex = launcher_texture_from_rgba(px.data(), e.thumb_width, e.thumb_height);
        }
        std::fclose(f);
    }
    // Failures are stored too; otherwise a missing file would be opened again on every frame.
    g_start_thumbs.push_back({key, tex});
    return g_start_thumbs.back().texture.id ? &g_start_thumbs.back().texture : nullptr;
}

void hint(const LauncherTheme& t, const char* text)
{
    // Position 0 wraps at the right edge of the window's content area.
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", text);
    ImGui::PopTextWrapPos();
}

}  // namespace

// Releases the textures before dropping the records that hold their ids. Later requests load from
// the files again.
void start_thumbs_free()
{
    for (StartThumb& t : g_start_thumbs) launcher_texture_free(&t.texture);
    g_start_thumbs.clear();
}

// A save state with a disc number of 1 or more gets it appended, as in "Label · Disc 2"; other
// entries show the label alone.
std::string start_row_first_line(const LauncherStartEntry& e)
{
    if (e.kind == 1 && e.disc >= 1) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s%s%s %d", e.label, kDot, launcher_i18n_text("Disc"), e.disc);
        return buf;
    }
    return e.label;
}

// Save states show just the date. Replays add length, starting point and, if partial, a note.
std::string start_row_second_line(const LauncherStartEntry& e)
{
    const std::string date = date_text(e.mtime);
    if (e.kind != 2) return date;
    char buf[256];
    // Length counts 60 frames to the second: 7384 frames give 7384 / 3600 = 2 minutes and 123 % 60
    // = 3 seconds, shown as "2:03". The temporary string behind the last argument lives until
    // snprintf returns.
    std::snprintf(buf, sizeof buf, "%s%s%u:%02u%s%s%s", date.c_str(), kDot, e.frames / 3600u, (e.frames / 60u) % 60u,
                  kDot, launcher_i18n_text(e.power_on ? "from power-on" : "from a save state"),
                  e.partial ? (std::string(kDot) + launcher_i18n_text("not finished")).c_str() : "");
    return buf;
}

// Paints one selectable row by hand over an invisible button and returns true on the frame it is
// clicked. It changes no selection itself; the caller does that.
bool start_row(const char* id, bool selected, bool with_thumb, const LauncherTexture* tex, const char* line1,
               const char* line2, float width, const char* tag, const LauncherTheme& t)
{
    const float lh = ImGui::GetTextLineHeight();
    // With a picture the height is its 42 units plus 8 above and below. Without one it follows the
    // font: two lines, a gap of 2 and 16 of padding.
    const float h = with_thumb ? 58.0f : 2 * lh + 2 + 16;
    // Must be read before the button, which moves the cursor on to the next item.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(width, h));
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + width, p.y + h);
    dl->AddRectFilled(p, q, kvt_u32(selected ? t.surface_hi : hovered ? t.control_hover : t.control_bg), t.rounding);
    if (selected) dl->AddRect(p, q, kvt_u32(t.accent), t.rounding, 0, 1.5f);
    const float mid = p.y + h / 2;
    dl->AddCircle(ImVec2(p.x + 15, mid), 6.5f, kvt_u32(selected ? t.accent : t.text_muted), 0, 1.5f);
    if (selected) dl->AddCircleFilled(ImVec2(p.x + 15, mid), 3.5f, kvt_u32(t.accent));
    float tx = p.x + 30;
    if (with_thumb) {
        const ImVec2 a(p.x + 30, p.y + 8), b(a.x + 56, a.y + 42);
        if (tex && tex->id)
            dl->AddImageRounded(reinterpret_cast<ImTextureID>(uintptr_t(tex->id)), a, b, ImVec2(0, 0), ImVec2(1, 1),
                                IM_COL32_WHITE, 3);
        else dl->AddRectFilled(a, b, kvt_u32(t.surface), 3);
        dl->AddRect(a, b, kvt_u32(t.border), 3, 0, 1);
        // The picture's 56 units plus a gap of 8.
        tx += 64;
    }
    float right = q.x - 8;
    if (tag && *tag) {
        const ImVec2 ts = ImGui::CalcTextSize(tag);
        dl->AddRect(ImVec2(right - ts.x - 12, mid - ts.y / 2 - 3), ImVec2(right, mid + ts.y / 2 + 3), kvt_u32(t.warning),
                    4, 0, 1);
        dl->AddText(ImVec2(right - ts.x - 6, mid - ts.y / 2), kvt_u32(t.warning), tag);
        // Moves the text's right limit past the tag box and a gap of 8. A tag 60 wide takes 80 in
        // total.
        right -= ts.x + 12 + 8;
    }
    // Long lines are cut at this rectangle, so they don't run under the tag or out of the row.
    const ImVec4 clip(tx, p.y, right, q.y);
    // Centres both lines: together they are 2 * lh + 2 high, so the first starts half of that
    // above the middle.
    const float y1 = mid - (lh + 1);
    dl->AddText(nullptr, 0, ImVec2(tx, y1), kvt_u32(t.text), line1, nullptr, 0, &clip);
    dl->AddText(nullptr, 0, ImVec2(tx, y1 + lh + 2), kvt_u32(t.text_muted), line2, nullptr, 0, &clip);
    return clicked;
}

// A height of zero or less makes the panel fit its content; a positive height is used as given.
void draw_start_from(LauncherModel* m, const LauncherTheme& t, float width, float height)
{
    const bool grow = height <= 0;
    // Grown with its content up to 330 units; what lies below scrolls rather than being cut off.
    const bool open = grow ? begin_fit_child("start_from", width, true, 0, 330)
                           : ImGui::BeginChild("start_from", ImVec2(width, height), true);
    if (open) {
        eyebrow_tracked(launcher_i18n_text("START FROM"));
        const float w = ImGui::GetContentRegionAvail().x;
        // Read once, so a click handled below changes the highlight and the warning from the next
        // frame on. Negative means power-on.
        const int selected = launcher_model_start_selected(m);
        if (start_row("##power_on", selected < 0, false, nullptr, launcher_i18n_text("Power on"),
                      launcher_i18n_text("The game starts as the console does."), w, nullptr, t))
            launcher_model_select_start(m, -1);
        const int count = launcher_model_start_count(m);
        // Goes through the same list once per kind to group the rows under headings, while i stays
        // the model's own index, as needed for selecting.
        for (int kind = 1; kind <= 2; ++kind) {
            ImGui::Dummy(ImVec2(0, 6));
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text(kind == 1 ? "Save states" : "Replays"));
            int shown = 0;
            for (int i = 0; i < count; ++i) {
                const LauncherStartEntry* e = launcher_model_start_entry(m, i);
                if (!e || e->kind != kind) continue;
                ++shown;
                ImGui::Dummy(ImVec2(0, 4));
                const LauncherTexture* tex = thumbnail(*e);
                char id[32];
                // Built from the index so that entries with equal labels still have distinct ImGui
                // ids.
                std::snprintf(id, sizeof id, "##start%d", i);
                // Named strings keep the text alive while start_row uses their c_str pointers.
                const std::string l1 = start_row_first_line(*e), l2 = start_row_second_line(*e);
                if (start_row(id, i == selected, true, tex, l1.c_str(), l2.c_str(), w,
                              e->build_match == 2 ? launcher_i18n_text("other build") : nullptr, t))
                    launcher_model_select_start(m, i);
            }
            if (!shown)
                hint(t, launcher_i18n_text(kind == 1 ? "No save state yet. In the game, the save-state menu (F7) makes one."
                                                     : "No replay yet. Tick Record replay below, or record in the game (F12)."));
            const int dropped = kind == 1 ? m->start_extra.dropped_states : m->start_extra.dropped_replays;
            char line[160];
            if (dropped >= 1) {
                std::snprintf(line, sizeof line, "%d %s", dropped, launcher_i18n_text("older ones are not listed."));
                hint(t, line);
            }
            if (kind == 1 && m->start_extra.other_group_states >= 1) {
                std::snprintf(line, sizeof line, "%d %s", m->start_extra.other_group_states,
                              launcher_i18n_text("of the other BIOS or of another program are not listed."));
                hint(t, line);
            }
        }
        // The model may return null for an index, so the entry is checked before its fields are
        // read.
        const LauncherStartEntry* chosen = selected >= 0 ? launcher_model_start_entry(m, selected) : nullptr;
        if (chosen && chosen->build_match == 2) {
            ImGui::Dummy(ImVec2(0, 6));
            ImGui::PushTextWrapPos(0);
            ImGui::TextColored(kvt_v4(t.warning), "%s",
                               launcher_i18n_text(chosen->kind == 1
                                                      ? "Another build made this save state. This build refuses it and "
                                                        "starts from power-on."
                                                      : "Another build made this replay. It may go out of sync."));
            ImGui::PopTextWrapPos();
        }
        if (count >= 1 && !m->start_extra.codegen_known) {
            ImGui::Dummy(ImVec2(0, 6));
            hint(t, launcher_i18n_text("Not checked: whether this build made them (no overlay_codegen_hash.h beside the "
                                       "game)."));
        }
    }
    // The child must be ended even when open is false, and by the function that matches the one
    // that began it.
    if (grow) end_fit_child();
    else ImGui::EndChild();
}
