/*
 * Draws the launcher's modal dialogs, frame by frame, from flags held in the model. For most of
 * them modal keeps the ImGui popup in step with its flag, and a button press only calls back into
 * the model; the popup goes away on a later call, when the flag reads false. The two BIOS dialogs
 * share bios_body for their text and generate_button for their first button. The ROM picker is the
 * exception: it follows g_picker and opens, places and closes its own popup. Once a popup has
 * begun, its block must end in EndPopup.
 */
#include <imgui.h>

#include "launcher/model_settings.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// Opens the popup while the model wants it and closes it once the model lets go.
bool modal(const char* title, bool wanted)
{
    // The title doubles as the popup's ImGui ID, so the open, test and begin calls must get the
    // same string. A true result means the popup has begun and the caller owes an EndPopup; on
    // false there is nothing left to end.
    if (wanted && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
    if (!ImGui::IsPopupOpen(title)) return false;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot of 0.5, 0.5 puts the window's own centre on the viewport's: for a viewport at 0, 0
    // of 1280x720 that is 640, 360. Placing it only on appearing leaves the user free to drag it
    // afterwards.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
    // CloseCurrentPopup acts on the popup being drawn, so a dialog no longer wanted has to be
    // begun once more before it can be closed. EndPopup is called here because the caller sees
    // false and will not do it.
    if (!wanted) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return false;
    }
    return true;
}

void wrapped(const char* text, float width, const KvtColor* colour = nullptr)
{
    // The wrap position is an x within the window, not a width, so the cursor's x is added.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    // Going through "%s" keeps a percent sign in a message or path from being read as a format.
    if (colour) ImGui::TextColored(kvt_v4(*colour), "%s", launcher_i18n_text(text));
    else ImGui::TextUnformatted(launcher_i18n_text(text));
    ImGui::PopTextWrapPos();
}

bool has_hooks(LauncherModel* m) { return m->prepare_disc || m->prepare_generate; }

// The first button of the BIOS dialogs, with its enabling and tooltip.
bool generate_button(LauncherModel* m)
{
    // Either route enables the button: the model's own prepare flow, or a chosen disc file
    // together with at least one hook. The flow also supplies its own label.
    const bool flow = launcher_model_bios_prepare_available(m);
    const bool enabled = flow || (m->has_file && m->file_path[0] && has_hooks(m));
    if (!enabled) ImGui::BeginDisabled();
    const bool pressed =
        ImGui::Button(flow ? launcher_model_bios_prepare_button(m)
                           : launcher_i18n_text(glyph_or("\xE2\x80\xA6", nullptr) ? "Generate & rebuild\xE2\x80\xA6"
                                                                                   : "Generate & rebuild..."),
                      ImVec2(200, 32));
    if (!enabled) {
        ImGui::EndDisabled();
        // Without this flag a disabled item does not count as hovered. Being here means the flow
        // is unavailable, so when a hook exists the missing piece is the disc image.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", launcher_i18n_text(
                                        has_hooks(m) ? "Select a disc image first"
                                                     : "Generate is unavailable (project/SDK not found).\nLaunch from "
                                                       "Velko Launcher, or run the game from its source tree (src/current)."));
    }
    return pressed && enabled;
}

void bios_body(LauncherModel* m, const LauncherTheme& t, float width, const char* builtin_text, const char* plain_text,
               const char* caption, const char* path)
{
    // The prepare note takes precedence. The two texts passed in matter only without that flow,
    // and builtin_text, which mentions OpenBIOS, only when the bundled BIOS is offered and its
    // button is drawn too.
    if (launcher_model_bios_prepare_available(m)) wrapped(launcher_model_bios_prepare_note(m), width);
    else wrapped(launcher_model_bundled_bios_offered(m) ? builtin_text : plain_text, width);
    ImGui::Dummy(ImVec2(0, 2));
    // A null or empty path is shown as OpenBIOS on the caption's own line; any other path gets
    // wrapped lines below the caption, since it may be long.
    if (path && *path) {
        ImGui::TextUnformatted(launcher_i18n_text(caption));
        wrapped(path, width);
    } else {
        ImGui::Text("%s %s", launcher_i18n_text(caption), "OpenBIOS");
    }
    if (m->bios_message[0]) {
        ImGui::Dummy(ImVec2(0, 6));
        wrapped(m->bios_message, width, &t.warning);
    }
    ImGui::Dummy(ImVec2(0, 2));
}

}  // namespace

void draw_dialogs(LauncherModel* m, const LauncherTheme& t)
{
    // The path shown here is the pending one, still to be confirmed; the next dialog shows the
    // path already in the settings.
    if (modal("Switch BIOS?", m->bios_confirm_open)) {
        bios_body(m, t, 420,
                  "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C "
                  "and rebuild the game binary with your current disc and toolchain. OpenBIOS switches never need this "
                  "\xE2\x80\x94 use Use OpenBIOS instead.",
                  "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C "
                  "and rebuild the game binary with your current disc and toolchain.",
                  "Selected:", m->bios_pending_path);
        if (generate_button(m)) launcher_model_bios_confirm_accept(m);
        if (launcher_model_bundled_bios_offered(m)) {
            ImGui::SameLine();
            if (ImGui::Button(launcher_i18n_text("Use OpenBIOS"), ImVec2(130, 32))) {
                // The pending switch is cancelled before the new request is made, so the cancel
                // cannot act on the request that follows it.
                launcher_model_bios_confirm_cancel(m);
                launcher_model_request_bios_path(m, "");
            }
        }
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(100, 32))) launcher_model_bios_confirm_cancel(m);
        ImGui::EndPopup();
    }
    if (modal("BIOS not ready to Play", m->bios_play_prompt_open)) {
        bios_body(m, t, 440,
                  "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
                  "toolchain), switch to OpenBIOS to Play without rebuilding, or cancel and keep the current selection.",
                  "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and "
                  "toolchain), or cancel and keep the current selection.",
                  "Current selection:", m->settings.bios_path);
        if (generate_button(m)) launcher_model_bios_play_generate(m);
        if (launcher_model_bundled_bios_offered(m)) {
            ImGui::SameLine();
            if (ImGui::Button(launcher_i18n_text("Use OpenBIOS"), ImVec2(130, 32))) launcher_model_bios_play_use_openbios(m);
        }
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(100, 32))) launcher_model_bios_play_cancel(m);
        ImGui::EndPopup();
    }
    if (modal("Optimize FMV Playback?", m->pgo_confirm_open)) {
        wrapped("This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open "
                "\xE2\x80\x94 do not close or interact with it), then rebuild the game with those profiles. Existing "
                "generated C is reused; the setup wizard is not run.",
                460);
        wrapped("Expect several minutes. Keep this launcher open until training finishes, then the optimized binary "
                "relaunches.",
                460, &t.warning);
        wrapped("Each peer may run this independently for rollback netplay. Digests must still match.", 460, &t.text_muted);
        if (ImGui::Button(launcher_i18n_text("Start training"), ImVec2(160, 32))) launcher_model_pgo_confirm_accept(m);
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(100, 32))) launcher_model_pgo_confirm_cancel(m);
        ImGui::EndPopup();
    }
    if (modal("Apply FMV Timing Opt?", m->fmv_timing_confirm_open)) {
        wrapped("This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. It "
                "does not disable load-delay and does not run PGO training.",
                460);
        wrapped("Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done.", 460,
                &t.warning);
        wrapped("Both peers need the same load_charge_batch setting for matching rollback digests.", 460, &t.text_muted);
        if (ImGui::Button(launcher_i18n_text("Generate & rebuild"), ImVec2(180, 32)))
            launcher_model_fmv_timing_confirm_accept(m);
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(100, 32))) launcher_model_fmv_timing_confirm_cancel(m);
        ImGui::EndPopup();
    }
    // With in_wizard set, no popup is opened here, even though the same g_picker state says the
    // picker is open.
    const bool picker = g_picker.open && !g_picker.in_wizard;
    if (picker) {
        if (!ImGui::IsPopupOpen("##builtin_picker_modal")) ImGui::OpenPopup("##builtin_picker_modal");
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        // Position and size are set on each frame, and the window cannot be moved, so the picker
        // stays centred when the launcher window is resized. The height of 0 lets ImGui fit it to
        // the contents.
        ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                                ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSize(ImVec2(720, 0), ImGuiCond_Always);
        if (ImGui::BeginPopupModal("##builtin_picker_modal", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar)) {
            draw_builtin_rom_picker_contents(m, t, true);
            // The contents may clear g_picker.open. The popup has to be closed right here, because
            // on the next frame this whole block is skipped.
            if (!g_picker.open) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    }
    if (modal("Skip the launcher on boot?", m->skip_confirm_open)) {
        // Wrapped like the other dialogs: one line would be wider than the window.
        // This game keeps the switch in settings.toml, not in a config.ini row.
        wrapped("The launcher will no longer appear - the game boots straight in. Run with \"--launcher\" or set "
                "\"skip_launcher = false\" under [launcher] in settings.toml to bring it back.",
                440);
        ImGui::Spacing();
        // A button height of 0 takes ImGui's default height for the current font and padding.
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) launcher_model_skip_cancel(m);
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Skip on Boot"), ImVec2(140, 0))) launcher_model_skip_confirm(m);
        ImGui::EndPopup();
    }
    if (modal("Restore default settings?", m->restore_defaults_open)) {
        wrapped("This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, and save states "
                "are not changed.",
                440);
        ImGui::Spacing();
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) launcher_model_cancel_restore_defaults(m);
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Restore Defaults"), ImVec2(150, 0))) launcher_model_restore_defaults(m);
        ImGui::EndPopup();
    }
}
