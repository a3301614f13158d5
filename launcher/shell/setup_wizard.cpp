// The first-run setup wizard and its progress modal: a view over the launcher
// model's setup state. Every decision (is the BIOS usable, can setup finish)
// and every job belongs to the model; the wizard shows them and calls it.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/shell/links.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// The disc-dumping tool the texts point to.
constexpr const char* kRedumperUrl = "https://github.com/superg/redumper";

// draw_disc_set passes the length of this array as a literal 6, so adding or removing a pattern
// here means changing that number as well.
constexpr const char* kDiscPatterns[] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"};

// Selects the wording of the steps, the picker titles and a few console-specific extras. It comes
// from the system name alone, and Generic covers whatever is not recognised.
enum class SystemClass { PlayStation, Gba, Snes, Generic };

// The theme colours in the form ImGui takes, converted once per draw and handed to the steps by
// reference.
struct Colours {
    ImVec4 heading, muted, value, ok, attention;
};

// The initialiser is positional, so its order has to follow the fields of Colours: heading, muted,
// value, ok, attention.
Colours colours(const LauncherTheme& t)
{
    return {kvt_v4(t.eyebrow), kvt_v4(t.text_muted), kvt_v4(t.text), kvt_v4(t.success), kvt_v4(t.warning)};
}

// Only the text is converted to upper case. The word is compared as given, so callers must pass it
// in capitals.
bool contains_ci(const char* text, const char* word)
{
    std::string a = text, b = word;
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values, which a plain char can hold for non-ASCII bytes.
    for (char& c : a) c = char(std::toupper(static_cast<unsigned char>(c)));
    return a.find(b) != std::string::npos;
}

// Matches by substring, first hit wins. "Game Boy Advance" becomes "GAME BOY ADVANCE" and gives
// Gba, while plain "Game Boy" contains none of the words and falls through to Generic, as does a
// null or empty name.
SystemClass system_class(const char* name)
{
    if (!name || !*name) return SystemClass::Generic;
    if (contains_ci(name, "PLAYSTATION") || contains_ci(name, "PSX") || contains_ci(name, "PS1")) return SystemClass::PlayStation;
    if (contains_ci(name, "GAME BOY ADVANCE") || contains_ci(name, "GBA")) return SystemClass::Gba;
    if (contains_ci(name, "SUPER NINTENDO") || contains_ci(name, "SNES")) return SystemClass::Snes;
    return SystemClass::Generic;
}

// Returns one of its two arguments, not a copy, so the result lives as long as the string it came
// from. Null and empty both select the fallback.
const char* text_or(const char* text, const char* fallback) { return text && *text ? text : fallback; }

// The attribute lets the compiler check the arguments against literal formats, which is why the
// prototype is separate from the definition.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...)
{
    // vsnprintf always terminates the buffer, so a longer message is cut at 1023 bytes instead of
    // overrunning it.
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

void wrapped(const ImVec4& colour, const std::string& text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The text goes through "%s" so that a percent sign in a path or a job message is printed and
    // not read as a format.
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

void gap(float h) { ImGui::Dummy(ImVec2(0, h)); }

// A path cut from the left until it fits, behind an ellipsis.
std::string shortened(const char* text, float width, size_t limit)
{
    // Width is in pixels and limit in bytes. A text that already fits the width keeps its
    // beginning; otherwise bytes are dropped from the front one at a time, since the file name at
    // the end of a path matters more than its folders. The limit includes the three bytes of the
    // ellipsis, so a limit of 219 leaves at most 216 bytes of the path.
    std::string s = text;
    if (ImGui::CalcTextSize(s.c_str()).x <= width) return s.substr(0, limit);
    for (size_t cut = 1; cut < s.size(); ++cut) {
        const std::string tail = "\xE2\x80\xA6" + s.substr(cut);
        if (tail.size() <= limit && ImGui::CalcTextSize(tail.c_str()).x <= width) return tail;
    }
    return "\xE2\x80\xA6";
}

// Translates the label itself, so callers pass the untranslated text. A disabled button is still
// drawn, which lets callers attach a tooltip that says why it cannot be used.
bool button(const char* label, ImVec2 size, bool enabled)
{
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::Button(launcher_i18n_text(label), size);
    ImGui::EndDisabled();
    return pressed && enabled;
}

// These two give the noun and the game name used in the sentences, with defaults so that no
// message ends up with a hole when the model leaves them unset.
const char* media(const LauncherModel* m) { return text_or(m->media_noun, "ROM"); }
const char* title(const LauncherModel* m) { return text_or(m->title, "this game"); }

void setup_url_link()
{
    launcher_text_link("Open redumper", kRedumperUrl);
}

// The buffers count as empty when their first byte is zero, which is how the footer's Back button
// clears them. The closing gap is added even with no message, so the footer keeps its distance
// from the steps.
void status_lines(const LauncherModel* m, const Colours& c)
{
    if (m->job_status[0]) {
        gap(8);
        wrapped(c.ok, m->job_status);
    }
    if (m->job_error[0]) {
        gap(6);
        wrapped(c.attention, m->job_error);
    }
    gap(14);
}

// A build that just needs its media confirmed has nothing to generate, so the step is hidden there
// even if the model has a prepare or generate hook.
bool generate_step_shown(LauncherModel* m)
{
    return !launcher_model_setup_media_confirm_only(m) && (m->prepare_disc || m->prepare_generate);
}

void draw_headline(LauncherModel* m, SystemClass sc, const Colours& c)
{
    // Three cases follow: confirming media for a finished build, first setup, and a BIOS that
    // differs from the one the build was made for. A needed regeneration takes precedence over
    // media confirmation.
    const bool bios = m->bios_row_applies;
    const bool regen = launcher_model_setup_needs_bios_regen(m);
    const bool open = launcher_model_bundled_bios_offered(m);
    std::string head, text;
    if (launcher_model_setup_media_confirm_only(m) && !regen) {
        head = bios ? fmt("Confirm BIOS and %s", media(m)) : fmt("Confirm %s", media(m));
        // The two branches fill their single placeholder differently: the PlayStation texts name
        // the game, the others name the media noun. A reworded text must keep the one matching %s.
        if (sc == SystemClass::PlayStation && bios)
            text = fmt(open ? "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                              "Redump-style .cue with sibling .bin tracks so %s can launch. Your previous disc/BIOS "
                              "picks were cleared from settings."
                            : "This build is already generated. Select a PlayStation BIOS and a Redump-style .cue with "
                              "sibling .bin tracks so %s can launch. Your previous disc/BIOS picks were cleared from "
                              "settings.",
                       title(m));
        else
            text = fmt(bios ? "This build is already ready. Confirm a BIOS image and a playable %s below \xE2\x80\x94 "
                              "previous picks were cleared from settings."
                            : "This build is already ready. Confirm a playable %s below \xE2\x80\x94 the previous pick "
                              "was cleared from settings.",
                       media(m));
    } else if (!regen) {
        head = "Setup required";
        const char* generic = bios ? "%s needs a BIOS image and a playable %s before you can launch. Pick both below "
                                     "(you must legally own these dumps)."
                                   : "%s needs a playable %s before you can launch. Pick your file below (you must "
                                     "legally own this dump).";
        // Starts from the generic sentence and lets a console-specific one replace it. The chosen
        // format is filled with the game title first and the media noun second, so each candidate
        // needs exactly two %s in that order.
        const char* format = generic;
        if (sc == SystemClass::PlayStation && bios) format = "%s needs a %s to launch. You must legally own the dumps.";
        if (sc == SystemClass::Gba && bios)
            format = "%s needs a Game Boy Advance BIOS dump and a playable %s before you can launch. Pick both below "
                     "(you must legally own these dumps).";
        if (sc == SystemClass::Snes)
            format = "%s needs a playable Super Nintendo %s before you can launch. Pick your file below (you must "
                     "legally own this dump).";
        if (sc == SystemClass::PlayStation && !bios)
            format = "%s needs a playable %s before you can launch. Pick your file below (you must legally own this "
                     "dump).";
        text = fmt(format, title(m), media(m));
    } else if (launcher_model_bios_prepare_available(m)) {
        head = launcher_model_bios_prepare_title(m);
        text = launcher_model_bios_prepare_note(m);
    } else {
        head = "Rebuild required for this BIOS";
        text = fmt(open ? "%s was built against a different BIOS. Keep your selection below and choose Generate & "
                          "rebuild to compile this one in (you need a disc image for that), or switch back to "
                          "OpenBIOS to play now."
                        : "%s was built against a different BIOS. Keep your selection below and choose Generate & "
                          "rebuild to compile this one in (you need a disc image for that).",
                   title(m));
    }
    wrapped(c.heading, launcher_i18n_text(head.c_str()));
    wrapped(c.muted, text);
    gap(10);
}

void draw_bios_step(LauncherModel* m, SystemClass sc, const Colours& c)
{
    // With a bundled BIOS on offer, browsing is optional: an empty path is shown as OpenBIOS
    // instead of as nothing selected.
    const bool open = launcher_model_bundled_bios_offered(m);
    // Defaults for a console without wording of its own; the branches below override just what
    // differs. The GBA branch, for example, keeps the "(none selected)" placeholder.
    const char *head = "1. BIOS", *hint = "Browse for a BIOS image required by this console.",
               *placeholder = "(none selected)", *picker = "Select BIOS file";
    if (sc == SystemClass::PlayStation) {
        head = open ? "1. PlayStation BIOS (optional)" : "1. PlayStation BIOS";
        hint = open ? "Optional \xE2\x80\x94 OpenBIOS is used unless you browse for a retail dump (exactly 512 KB)."
                    : "This build needs a PlayStation BIOS image (exactly 512 KB). Select your own dump.";
        placeholder = open ? "OpenBIOS" : "(none selected)";
        picker = "Select PlayStation BIOS";
    } else if (sc == SystemClass::Gba) {
        head = "1. GBA BIOS (required)";
        hint = "Browse for your gba_bios.bin dump (16 KB, SHA-1 300c20df\xE2\x80\xA6 \xE2\x80\x94 dumped from a Game "
               "Boy Advance). Setup packages do not ship a redistributable GBA BIOS.";
        picker = "Select GBA BIOS (gba_bios.bin)";
    }
    ImGui::TextUnformatted(launcher_i18n_text(head));
    wrapped(c.muted, launcher_i18n_text(hint));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
    ImGui::AlignTextToFramePadding();
    // The mark follows the model's verdict and not the presence of a path, so it can read OK with
    // an empty path.
    if (m->bios_ok) ImGui::TextColored(c.ok, "%s", launcher_i18n_text("OK"));
    else ImGui::TextColored(c.attention, "%s", launcher_i18n_text("Needed"));
    ImGui::SameLine();
    const char* path = m->settings.bios_path;
    ImGui::TextColored(path[0] ? c.value : c.muted, "%s", shortened(path[0] ? path : placeholder, 300, 219).c_str());
    ImGui::SameLine();
    // ImGui does not draw what follows ## but does include it in the widget's ID, so this button
    // stays distinct from others with the same visible text.
    if (ImGui::Button(launcher_i18n_text("Browse BIOS##setup"), ImVec2(120, 32))) request_bios_picker(m, picker, true);
    if (sc == SystemClass::PlayStation && open) {
        ImGui::SameLine();
        // An empty path is the request to go back to the bundled BIOS. The button is disabled
        // while the path is already empty, and the tooltip explains whichever state applies.
        if (button("Use OpenBIOS##setup", ImVec2(128, 32), path[0] != 0)) launcher_model_request_bios_path(m, "");
        tooltip_any(launcher_i18n_text(path[0] ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
    }
    ImGui::PopStyleVar();
    // A CRC mismatch or a BIOS that still needs preparing turns the message to the attention
    // colour; other messages stay muted.
    if (m->bios_message[0]) wrapped(m->bios_crc_mismatch || m->bios_needs_prepare ? c.attention : c.muted, m->bios_message);
    gap(12);
}

// Returns a pointer into the given path, starting at the last dot and including it: "Track 01.bin"
// gives ".bin". Without a dot the result is an empty string, never null, so it can be compared
// directly.
const char* extension_of(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    return dot ? dot : "";
}

// Used when the game has fewer than two discs. Number is the step number, which is 2 after a BIOS
// step and 1 without one.
void draw_single_media(LauncherModel* m, SystemClass sc, const Colours& c, int number, const LauncherTheme& t)
{
    ImGui::Text(launcher_i18n_text("%d. %s image"), number, media(m));
    if (sc == SystemClass::PlayStation) {
        wrapped(c.muted, fmt("NOTE: lumivane games require a .cue + .bin dump of the disc, a .chd compressed dump, or "
                             "an official re-release image (.car). Note the number of tracks required by this project; "
                             "multitrack discs are often Redump-formatted dumps. You can generate your own from the "
                             "original disc with redumper (%s). You cannot convert a single-track .bin or .iso to "
                             "multitrack.",
                             kRedumperUrl));
        setup_url_link();
    } else {
        const char* hint = sc == SystemClass::Gba    ? "Select your verified Game Boy Advance ROM (.gba)."
                           : sc == SystemClass::Snes ? "Select your Super Nintendo ROM (.sfc / .smc)."
                                                     : "Select your game ROM file.";
        wrapped(c.muted, launcher_i18n_text(hint));
    }
    const bool verifies = m->profile && m->profile->needs_disc();
    // A selected file is not enough for OK. Its size text must be something other than "--", and a
    // profile that needs a disc also rejects verdicts 0 and 3. With such a profile a verdict of 1
    // passes, while without one the verdict is ignored.
    const bool ok = m->has_file && std::strcmp(m->file_size_text, "--") != 0 &&
                    (!verifies || (m->disc_verdict != 0 && m->disc_verdict != 3));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
    ImGui::AlignTextToFramePadding();
    if (ok) ImGui::TextColored(c.ok, "%s", launcher_i18n_text("OK"));
    else ImGui::TextColored(c.attention, "%s", launcher_i18n_text("Needed"));
    ImGui::SameLine();
    ImGui::TextColored(c.value, "%s",
                       shortened(m->has_file && m->file_path[0] ? m->file_path : launcher_i18n_text("(none selected)"),
                                 360, 219)
                           .c_str());
    ImGui::SameLine();
    char label[96];
    std::snprintf(label, sizeof label, "Browse %s##setup", media(m));
    if (ImGui::Button(label, ImVec2(128, 32))) {
        char picker_title[96];
        std::snprintf(picker_title, sizeof picker_title,
                      sc == SystemClass::PlayStation ? "Select %s (.cue/.bin/.car/.chd)" : "Select %s", media(m));
        const char* const* patterns = m->picker_patterns;
        int count = m->picker_pattern_count;
        const char* filter = m->picker_label;
        // Patterns set on the model win. If they are missing or the count is not positive, all
        // three values are taken from the profile together, so the label always belongs to the
        // patterns beside it. Without a profile the picker gets null patterns and a count of 0.
        if (!patterns || count <= 0) {
            patterns = m->profile ? m->profile->file_patterns : nullptr;
            count = m->profile ? m->profile->file_pattern_count : 0;
            filter = m->profile ? m->profile->picker_label : nullptr;
        }
        request_rom_picker(m, picker_title, patterns, count, filter, true);
    }
    ImGui::PopStyleVar();
    // The verdict block is drawn after the style variable is popped, so the wider frame padding
    // does not affect it.
    if (verifies) draw_verdict_block(m, t, ImGui::GetContentRegionAvail().x, false, false);
    // A track image is accepted but draws advice to choose the .cue, because one track file does
    // not describe the layout of a multitrack disc.
    if (sc == SystemClass::PlayStation && m->has_file) {
        const char* ext = extension_of(m->file_path);
        if (lps_streq_ci(ext, ".bin") || lps_streq_ci(ext, ".img"))
            wrapped(c.attention, fmt("You picked a track image (%s). Prefer the matching .cue in the same folder so "
                                     "multitrack discs are handled correctly.",
                                     ext));
    }
}

// Replaces draw_single_media when the game has two or more discs. Each disc gets its own row and
// picker, and the located count is read from the model on each draw.
void draw_disc_set(LauncherModel* m, const Colours& c, int number, int discs)
{
    ImGui::Text(launcher_i18n_text("%d. Disc images (%d)"), number, discs);
    const int located = launcher_model_discs_ready_count(m);
    ImGui::TextColored(located < discs ? c.attention : c.ok, launcher_i18n_text("%d of %d located"), located, discs);
    ImGui::SameLine();
    ImGui::TextColored(c.muted, "%s", launcher_i18n_text("- all discs are required."));
    ImGui::SameLine();
    ImGui::TextColored(c.muted, "(?)");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
        ImGui::TextUnformatted(fmt("lumivane games require a .cue + .bin dump of the disc, a .chd compressed dump, or an "
                                   "official re-release image (.car).\n\nA single-track .bin or .iso cannot be "
                                   "converted to multitrack. Redump-style dumps are the usual source; you can make your "
                                   "own from the original disc with redumper (%s).\n\nAlways point Generate at the .cue "
                                   "when one exists.",
                                   kRedumperUrl)
                                   .c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    // The child is sized to show all rows without scrolling, as its scrollbar is off. With 4
    // discs, a row height of 27 and a window padding of 8, it is 4 * 27 + 2 * 8 = 124 pixels high.
    const float row = ImGui::GetFrameHeightWithSpacing();
    if (ImGui::BeginChild("##setup_discs", ImVec2(0, float(discs) * row + 2 * ImGui::GetStyle().WindowPadding.y), true,
                          ImGuiWindowFlags_NoScrollbar)) {
        for (int i = 0; i < discs; ++i) {
            // The Browse buttons share one label, so the index is pushed to give each row its own
            // ID. Without it ImGui could not tell the buttons apart.
            ImGui::PushID(i);
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(c.value, "%s", launcher_model_disc_label(m, i));
            ImGui::SameLine(72);
            // Reserves 100 pixels for the 88-pixel Browse button and some space before it. The
            // clamp keeps the width from going negative in a narrow window.
            const float width = std::max(0.0f, ImGui::GetContentRegionAvail().x - 100);
            const char* suggested = launcher_model_disc_suggested_name(m, i);
            // A ready disc shows its path, a missing one shows the file name to look for if the
            // model knows one, and otherwise a plain placeholder. The tooltip carries the full
            // text that the row may have shortened.
            if (launcher_model_disc_ready(m, i)) {
                const char* path = launcher_model_disc_path(m, i);
                ImGui::TextColored(c.value, "%s", shortened(path, width, 259).c_str());
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path);
            } else if (suggested && *suggested) {
                ImGui::TextColored(c.muted, "%s", shortened(suggested, width, 259).c_str());
                if (ImGui::IsItemHovered()) ImGui::SetTooltip(launcher_i18n_text("Look for a file named:\n%s"), suggested);
            } else {
                ImGui::TextColored(c.muted, "%s", launcher_i18n_text("(not selected)"));
            }
            ImGui::SameLine();
            const float room = ImGui::GetContentRegionAvail().x;
            // Moves the cursor so the button ends at the right edge: with 120 pixels left it
            // advances by 32. With 88 or less the button is drawn where the cursor stands.
            if (room > 88) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + room - 88);
            if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(88, 0))) {
                char picker_title[96];
                std::snprintf(picker_title, sizeof picker_title, "Select %s (.cue/.bin/.car/.chd)",
                              launcher_model_disc_label(m, i));
                PickRequest r = rom_pick_request(m, picker_title, kDiscPatterns, 6,
                                                 "Disc image (.cue .bin .img .iso .car .chd)", true);
                // Captures the model pointer and the index by value, since the request is moved
                // away and the loop variable is gone once this row is done. A null path leaves the
                // disc as it was.
                r.on_pick = [m, i](const char* path) {
                    if (path) launcher_model_set_disc_path(m, i, path);
                };
                ui_pick(m, std::move(r));
            }
            ImGui::PopID();
        }
    }
    // EndChild is called outside the if because ImGui requires it even when BeginChild returns
    // false.
    ImGui::EndChild();
    // The search needs one located disc to start from and one missing disc to look for. With 3
    // discs it is enabled at 1 or 2 located, and disabled at 0 or 3.
    const bool can_find = located >= 1 && located < discs;
    if (button("Find other discs", ImVec2(150, 28), can_find)) {
        const int found = launcher_model_autofill_sibling_discs(m);
        // The result goes into the job status buffer, which status_lines draws further down the
        // page, so no separate message field is needed.
        if (found > 0) std::snprintf(m->job_status, sizeof m->job_status, "Located %d more disc image(s).", found);
        else copy_str(m->job_status, sizeof m->job_status,
                      "No sibling disc images found next to the one you picked -- browse for them.");
    }
    if (located == 0) tooltip_any(launcher_i18n_text("Pick one disc first, then this looks for the rest."));
}

// True when a job started (the progress modal takes over this frame).
bool draw_generate_step(LauncherModel* m, SystemClass sc, const Colours& c)
{
    gap(12);
    // Continues the numbering of the steps above: BIOS 1, media 2, this 3, or media 1 and this 2
    // when there is no BIOS row.
    const int number = m->bios_row_applies ? 3 : 2;
    const bool psx = sc == SystemClass::PlayStation;
    if (m->generate_label && *m->generate_label) ImGui::Text("%d. %s", number, m->generate_label);
    else ImGui::Text("%d. %s", number, launcher_i18n_text(psx ? "Generate from disc" : "Convert raw dump (optional)"));
    wrapped(c.muted, text_or(m->generate_note,
                             psx ? "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) "
                                   "with the local SDK, then verifies digests against the game identity. Always point "
                                   "Generate at the .cue when one exists."
                                 : "If your disc image is a raw dump that this game cannot boot directly, convert it "
                                   "here. Output is written next to the game."));
    // A label from the model comes first, then the rebuild wording if generating also leads to a
    // build and a rebuild hook exists, and last the default for the console.
    const char* label = m->generate_button_label && *m->generate_button_label ? m->generate_button_label
                        : m->auto_build_after_generate && m->rebuild      ? "Generate & rebuild\xE2\x80\xA6"
                        : psx                                             ? "Prepare disc\xE2\x80\xA6"
                                                                          : "Convert raw dump\xE2\x80\xA6";
    // Two ways to start the same job. When generation is offered, the button works on the file
    // already selected in the media step and stays disabled until that file is usable. Otherwise
    // the button opens a picker of its own and the job starts with the picked path.
    if (m->generate_offered) {
        const bool bios_blocks = launcher_model_setup_bios_blocks_generate(m) != 0;
        // The size text is checked as in the media step, but the disc verdict is not. A blocking
        // BIOS also holds the button back, and its tooltip takes priority over the one about the
        // file.
        const bool ready = m->has_file && m->file_path[0] && std::strcmp(m->file_size_text, "--") != 0 && !bios_blocks;
        if (button(label, ImVec2(240, 32), ready)) launcher_model_start_prepare_disc(m, m->file_path);
        if (!ready)
            tooltip_any(bios_blocks ? launcher_i18n_text("Select a PlayStation BIOS first")
                                    : fmt("Select a verified %s first", media(m)).c_str());
    } else if (ImGui::Button(label, ImVec2(240, 32))) {
        PickRequest r;
        r.kind = 0;
        r.in_wizard = true;
        r.title = psx ? "Select disc (.cue/.bin/.car)" : "Select raw disc dump to convert";
        r.patterns = psx ? std::vector<std::string>{"*.cue", "*.bin", "*.car"}
                         : std::vector<std::string>{"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};
        r.pattern_label = psx ? "PlayStation disc (.cue/.bin/.car)" : "Disc dump";
        // Starting the job from the callback means the picker has to deliver a path first, so a
        // null path starts nothing.
        r.on_pick = [m](const char* path) {
            if (path) launcher_model_start_prepare_disc(m, path);
        };
        ui_pick(m, std::move(r));
    }
    // Reads the model's state instead of the button result, so a press that failed to start a job
    // leaves the wizard page in place.
    return m->job_running != 0;
}

// Gives the first reason that applies, or null if none of these checks objects. It explains a
// disabled Continue button, while launcher_model_can_finish_setup is what actually disables it.
const char* finish_blocker(LauncherModel* m)
{
    // Static so that the returned pointer outlives the call. The next call that builds this
    // message overwrites it, so use the result at once instead of keeping it.
    static std::string reason;
    if (!m->has_file || !m->file_path[0]) return (reason = fmt("Select a %s first", media(m))).c_str();
    if (m->job_running) return "Wait for the current job to finish";
    const bool open = launcher_model_bundled_bios_offered(m);
    const bool prepare = launcher_model_bios_prepare_available(m);
    // Tested before the general BIOS check because it can say what to do next. The wording depends
    // on whether the model can prepare the BIOS itself and whether the bundled one is available as
    // a way out.
    if (m->bios_row_applies && m->bios_needs_prepare)
        return open ? (prepare ? "Prepare this BIOS first, or switch to OpenBIOS"
                               : "Generate & rebuild with this BIOS first, or switch to OpenBIOS")
                    : (prepare ? "Prepare this BIOS first" : "Generate & rebuild with this BIOS first");
    if (m->bios_row_applies && !m->bios_ok) return "BIOS check required";
    if (m->netplay_enabled && m->profile && m->profile->needs_disc() && !m->disc_checked)
        return "Disc mount / track layout not accepted";
    return nullptr;
}

// False when the modal was closed this frame.
bool draw_footer(LauncherModel* m, bool generate_shown)
{
    if (m->toolchain_offered) {
        if (ImGui::Button(launcher_i18n_text("Back"), ImVec2(100, 34))) {
            // Clearing this flag is what goes back: with build tools offered and not confirmed,
            // the next draw shows the tools page. The messages are cleared so those of this page
            // do not appear there.
            m->setup_toolchain_ok = 0;
            m->toolchain_update_skipped = 0;
            m->job_status[0] = m->job_error[0] = 0;
        }
        ImGui::SameLine();
    }
    // The footer offers the rebuild itself just when the generate step is absent, which avoids two
    // buttons for the same work. A blocker text both disables the button and becomes its tooltip.
    if (launcher_model_setup_needs_bios_regen(m) && !generate_shown) {
        const char* blocker = launcher_model_setup_bios_regen_blocker(m);
        const char* label = launcher_model_bios_prepare_available(m) ? launcher_model_bios_prepare_button(m) : "Generate & rebuild";
        if (button(label, ImVec2(220, 34), !blocker)) launcher_model_setup_start_bios_regen(m);
        if (blocker) tooltip_any(launcher_i18n_text(blocker));
        if (launcher_model_bundled_bios_offered(m)) {
            ImGui::SameLine();
            if (ImGui::Button(launcher_i18n_text("Use OpenBIOS"), ImVec2(130, 34))) launcher_model_request_bios_path(m, "");
            tooltip_any(launcher_i18n_text("Play now with the bundled OpenBIOS (no rebuild)."));
        }
        ImGui::SameLine();
    } else if (m->setup_needs_generate) {
        if (launcher_model_can_finish_setup(m) && m->close_request != 3) {
            launcher_model_finish_setup(m);
            // Checked after finishing: if guided setup is still on, the popup stays open and the
            // rest of the footer is drawn. Otherwise it closes here, and false tells the caller
            // so.
            if (!m->setup_guided) {
                ImGui::CloseCurrentPopup();
                return false;
            }
        }
    } else {
        std::string label = launcher_model_setup_media_confirm_only(m)
                                ? (m->bios_row_applies ? fmt("Confirm BIOS and %s", media(m)) : fmt("Confirm %s", media(m)))
                                : std::string("Continue to launcher");
        // The media noun comes from the model and has no fixed length, so the label is capped at
        // 63 bytes.
        if (label.size() > 63) label.resize(63);
        const bool can = launcher_model_can_finish_setup(m) != 0;
        if (button(label.c_str(), ImVec2(220, 34), can)) {
            launcher_model_finish_setup(m);
            if (!m->setup_guided) {
                ImGui::CloseCurrentPopup();
                return false;
            }
        }
        if (!can) tooltip_any(finish_blocker(m) ? launcher_i18n_text(finish_blocker(m)) : nullptr);
        ImGui::SameLine();
    }
    // Quitting is a request left on the model. The popup is not closed here, so the function still
    // reports it as open.
    if (ImGui::Button(launcher_i18n_text("Quit"), ImVec2(100, 34))) m->close_request = 2;
    return true;
}

}  // namespace

// Call this outside any other popup. It opens its own modal on the first draw and then keeps it
// centred. No button is offered, since the job is to run to its end.
void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme& t)
{
    const Colours c = colours(t);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    if (!ImGui::IsPopupOpen("Setup progress")) ImGui::OpenPopup("Setup progress");
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // A height of 0 lets ImGui fit the window to its content, while the width stays at 480.
    ImGui::SetNextWindowSize(ImVec2(480, 0));
    // When this returns false there is no popup to end, so the early return must skip EndPopup.
    if (!ImGui::BeginPopupModal("Setup progress", nullptr,
                                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::PushTextWrapPos(0);
    const char* heading = m->job_title[0] ? m->job_title : text_or(m->generate_button_label, "Setup");
    ImGui::TextColored(c.heading, "%s", heading);
    wrapped(c.muted, fmt("Please wait \xE2\x80\x94 %s is working. Do not close this window.", title(m)));
    gap(14);
    const std::string line = m->job_status[0] ? m->job_status : "Working\xE2\x80\xA6";
    // Warnings are recognised by their text, with case respected: a line that begins with
    // "WARNING", or one that contains "Do not close" or "DO NOT", gets the attention colour.
    // Rewording a job message can therefore change its colour.
    const bool warning = line.rfind("WARNING", 0) == 0 || line.find("Do not close") != std::string::npos ||
                         line.find("DO NOT") != std::string::npos;
    const float box_w = ImGui::GetContentRegionAvail().x;
    // Room for two lines of text, plus one pixel so that a two-line message is not rejected over
    // rounding in the measured height.
    const float box_h = 2 * ImGui::GetTextLineHeight() + 1;
    std::string shown = setup_progress_fit(line, box_w, box_h);
    const float top = ImGui::GetCursorPosY();
    wrapped(warning ? c.attention : c.heading, shown);
    // Puts the cursor at the same offset whether the status took one line or two, so the progress
    // bar below does not jump as messages change.
    ImGui::SetCursorPosY(top + box_h);
    gap(8);
    // A negative fraction means no measured progress, so the spinner value drives the bar instead.
    // The empty overlay string suppresses the percentage ImGui would otherwise print.
    ImGui::ProgressBar(m->job_fraction >= 0 ? m->job_fraction : m->job_spinner, ImVec2(-1, 14), "");
    if (m->job_error[0]) {
        gap(8);
        wrapped(c.attention, m->job_error);
    }
    ImGui::PopTextWrapPos();
    ImGui::EndPopup();
}

// Shortens text from the right until it fits a box when wrapped at the given width. Text that fits
// is returned without an ellipsis. Otherwise the number of bytes to keep is found by bisection,
// measuring each candidate with its ellipsis, as that can push a word onto another line.
std::string setup_progress_fit(const std::string& text, float width, float height)
{
    auto fits = [&](const std::string& s) { return ImGui::CalcTextSize(s.c_str(), nullptr, false, width).y <= height; };
    const std::string clipped = text.substr(0, 259);
    if (fits(clipped)) return clipped;
    // Low is a length known to fit, or 0, and high the largest still possible. With 10 bytes of
    // which 6 fit, the middle goes 5 (fits), 8 (too long), 7 becomes the limit, 6 (fits), 7 (too
    // long), and the loop ends at 6.
    int low = 0, high = int(clipped.size());
    while (low < high) {
        // Rounding up makes the middle exceed low, so the range shrinks each time. The step back
        // that follows moves off UTF-8 continuation bytes, so a cut never lands inside a
        // character.
        int mid = (low + high + 1) / 2;
        while (mid > 0 && (static_cast<unsigned char>(clipped[size_t(mid)]) & 0xC0) == 0x80) --mid;
        // Stepping back may have returned to low. Assigning it again would change nothing and the
        // loop would never end.
        if (mid <= low) break;
        if (fits(clipped.substr(0, size_t(mid)) + "\xE2\x80\xA6")) low = mid;
        else high = mid - 1;
    }
    return clipped.substr(0, size_t(low)) + "\xE2\x80\xA6";
}

// Draws one frame of setup, choosing between the progress modal, the built-in picker, the build
// tools page and the setup steps. Nothing is drawn outside setup mode, or when setup is neither
// guided nor running a job.
void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme& t)
{
    if (!m->setup_mode || !(m->setup_guided || m->job_running)) return;
    // Polled before job_running is read, so a job that has just ended brings the wizard page back
    // in this same frame.
    launcher_model_poll_prepare_disc(m);
    if (m->job_running) {
        draw_setup_progress_modal(m, t);
        return;
    }
    // A picker opened from the wizard is drawn inside this popup in place of the steps, and the
    // window widens from 640 to 720 pixels for it.
    const bool browsing = g_picker.open && g_picker.in_wizard;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    if (!ImGui::IsPopupOpen("First-run setup")) ImGui::OpenPopup("First-run setup");
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // Caps the height at 92% of the viewport, so a long page on a 1000-pixel viewport stops at 920
    // and scrolls.
    ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(FLT_MAX, vp->Size.y * 0.92f));
    ImGui::SetNextWindowSize(ImVec2(browsing ? 720.0f : 640.0f, 0));
    if (!ImGui::BeginPopupModal("First-run setup", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::PushTextWrapPos(0);
    const Colours c = colours(t);
    // Turns false when this popup should give way, either because a job started or because the
    // footer has already closed it.
    bool open = true;
    if (browsing) {
        draw_builtin_rom_picker_contents(m, t, false);
    } else if (m->toolchain_offered && !m->setup_toolchain_ok) {
        ImGui::TextColored(c.heading, "%s", launcher_i18n_text("Build tools"));
        wrapped(c.muted, fmt("%s builds game sources on your machine. Linux and macOS use build tools installed on "
                             "your system.",
                             title(m)));
        gap(12);
        ImGui::TextUnformatted(launcher_i18n_text("1. Native build tools"));
        wrapped(c.muted, launcher_i18n_text("Install CMake, Ninja, Python 3, and either Clang or GCC with your package "
                                            "manager. Make sure they are on PATH, then select Check tools."));
        status_lines(m, c);
        if (ImGui::Button(launcher_i18n_text("Check tools##tc_next"), ImVec2(140, 34))) {
            launcher_model_start_ensure_toolchain(m);
            // If the check runs as a job, the progress modal takes over. If no job is running
            // after the call, the page stays and can show the resulting message.
            open = !m->job_running;
        }
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Quit"), ImVec2(100, 34))) m->close_request = 2;
    } else {
        const SystemClass sc = system_class(m->system_name);
        draw_headline(m, sc, c);
        if (m->bios_row_applies) draw_bios_step(m, sc, c);
        const int number = m->bios_row_applies ? 2 : 1;
        const int discs = launcher_model_disc_count(m);
        if (discs < 2) draw_single_media(m, sc, c, number, t);
        else draw_disc_set(m, c, number, discs);
        const bool generate = generate_step_shown(m);
        // Once a job has started, the status lines and footer are skipped, so the footer cannot
        // act on setup state in the same frame.
        if (generate && draw_generate_step(m, sc, c)) open = false;
        if (open) {
            status_lines(m, c);
            open = draw_footer(m, generate);
        }
    }
    ImGui::PopTextWrapPos();
    // Closes the popup for the job case alone, because draw_footer calls CloseCurrentPopup itself
    // before it returns false.
    if (!open && m->job_running) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    // Comes after EndPopup because ImGui nests a popup opened inside another one. Drawing it in
    // this frame avoids a blank frame between the two modals.
    if (!open && m->job_running) draw_setup_progress_modal(m, t);
}
