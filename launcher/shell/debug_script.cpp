/*
 * Drives the launcher from a script of semicolon-separated commands in the KVT_SCRIPT environment
 * variable. launcher_debug_init splits the text into s_script, and each later call of a step
 * function runs at most one command. launcher_debug_step has the model at hand;
 * launcher_debug_step_pending has none and stops at the first command that needs it, leaving that
 * one for the other. Both share one position, wait counter and pending key release. With a model,
 * the end of the script asks the launcher to close.
 */
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "launcher/bindings.h"
#include "launcher/launcher_model.h"
#include "launcher/shell/launcher_shell.h"

namespace {

// The commands point into text, so a copy of a filled Script would still refer to the original's
// buffer. pending_release is the keycode still held down, or 0.
struct Script {
    char text[2048];
    const char* commands[64];
    int count, next, wait;
    int pending_release;
    bool active, trace;
};
Script s_script;

// Must not exceed the size of Script::commands; further commands are dropped.
constexpr int kMaxCommands = 64;

// Tells whether a command can run without a model. The list has to agree with the branches of
// step: one that uses m must stay out of it. "waitjob" does not match "wait:" because of the
// colon, so it holds the script until a model exists.
bool model_free(const char* c)
{
    for (const char* p : {"size:", "click:", "key:", "text:", "wait:", "shot:", "padbutton:", "padaxis:"})
        if (std::strncmp(c, p, std::strlen(p)) == 0) return true;
    return std::strcmp(c, "quit") == 0;
}

// On a match, arg points at the rest of the command, so "disc:2" gives "2"; otherwise arg is left
// alone.
bool starts(const char* c, const char* prefix, const char** arg)
{
    const size_t n = std::strlen(prefix);
    if (std::strncmp(c, prefix, n) != 0) return false;
    *arg = c + n;
    return true;
}

int view_by_name(const char* name)
{
    static const struct {
        const char* name;
        int view;
    } kViews[] = {{"dashboard", 0}, {"settings", 1},    {"controller", 2}, {"netplay", 3},
                  {"mods", 4}, {"assist_tools", 5}, {"credits", 6}, {"lobby", 7},      {"netplay_mode", 8}};
    for (const auto& v : kViews)
        if (std::strcmp(v.name, name) == 0) return v.view;
    return -1;
}

void trace_key(const LauncherPushedKey& k, bool down)
{
    std::fprintf(stderr, "[vkdn482-trace] push key=%d scancode=%d down=%d window=%u result=%d\n", k.keycode, k.scancode,
                  down ? 1 : 0, unsigned(k.window), k.result);
}

void finish(LauncherModel* m)
{
    // Skips whatever commands remain; the close request then keeps step from going further.
    s_script.next = s_script.count;
    if (m) m->close_request = 2;
}

void step(LauncherPlatform* p, LauncherModel* m, bool with_model)
{
    Script& s = s_script;
    if (!s.active) return;
    // A key goes down in one call and up in the next, so the two are never pushed together. This
    // comes before the close check, so a held key is released even when the launcher is closing.
    if (s.pending_release) {
        const LauncherPushedKey up = launcher_push_keycode(p, s.pending_release, false);
        if (s.trace) trace_key(up, false);
        s.pending_release = 0;
        return;
    }
    if (with_model && m && m->close_request) return;
    // After "wait:3" three calls only count down and the fourth runs the next command. Zero or a
    // negative number gives no delay.
    if (s.wait > 0) {
        --s.wait;
        return;
    }
    if (s.next >= s.count) {
        if (with_model) finish(m);
        return;
    }
    const char* c = s.commands[s.next];
    // The position has not moved yet, so the same command is tried again on the next call.
    if (!with_model && !model_free(c)) return;
    // "waitjob" holds the script while a setup job runs.
    if (std::strcmp(c, "waitjob") == 0 && m && m->job_running) return;
    // Advanced before the command runs, so one that fails or is unknown is not repeated.
    ++s.next;
    const char* arg = nullptr;
    if (starts(c, "view:", &arg)) {
        const int v = view_by_name(arg);
        if (v >= 0) launcher_model_set_view(m, v);
    } else if (starts(c, "start:", &arg)) {
        launcher_model_select_start(m, std::atoi(arg));
    } else if (starts(c, "disc:", &arg)) {
        launcher_model_select_disc(m, std::atoi(arg));
    } else if (starts(c, "player:", &arg)) {
        const int n = std::atoi(arg);
        // Clamped to 0 to 7: "player:9" selects 7.
        m->config_player = n < 0 ? 0 : n > 7 ? 7 : n;
    } else if (starts(c, "tab:", &arg)) {
        launcher_model_set_player_tab(m, std::atoi(arg));
    } else if (starts(c, "cardtab:", &arg)) {
        launcher_model_set_card_tab(m, std::atoi(arg));
    } else if (starts(c, "capbtn:", &arg)) {
        launcher_model_begin_capture(m, std::atoi(arg));
    } else if (starts(c, "cappad:", &arg)) {
        launcher_model_begin_pad_capture(m, std::atoi(arg));
    } else if (starts(c, "caphk:", &arg)) {
        launcher_model_begin_hk_capture(m, std::atoi(arg));
    } else if (starts(c, "padbutton:", &arg)) {
        const int b = std::atoi(arg);
        // Unlike a key, a pad button is pressed and released within one step.
        if (b >= 0 && b <= 31) {
            launcher_push_pad_button(b, true);
            launcher_push_pad_button(b, false);
        }
    } else if (starts(c, "padaxis:", &arg)) {
        int a = 0, v = 0;
        // Both numbers must parse and fit, the value being a signed 16-bit axis position;
        // otherwise the command does nothing.
        if (std::sscanf(arg, "%d,%d", &a, &v) == 2 && a >= 0 && a <= 5 && v >= -32768 && v <= 32767)
            launcher_push_pad_axis(a, v);
    } else if (starts(c, "size:", &arg)) {
        int w = 0, h = 0;
        if (std::sscanf(arg, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) launcher_platform_resize(p, w, h);
    } else if (starts(c, "click:", &arg)) {
        float x = 0, y = 0;
        if (std::sscanf(arg, "%f,%f", &x, &y) == 2) launcher_push_click(p, x, y, std::getenv("KVT_TEST_HIDDEN") == nullptr);
    } else if (starts(c, "key:", &arg)) {
        LauncherPushedKey down;
        if (!launcher_push_key(p, arg, true, &down)) std::fprintf(stderr, "[dbg] unknown key: %s\n", arg);
        else {
            if (s.trace) trace_key(down, true);
            // The next step sends the matching release.
            s.pending_release = down.keycode;
        }
    } else if (starts(c, "text:", &arg)) {
        launcher_push_text(p, arg);
    } else if (starts(c, "wait:", &arg)) {
        s.wait = std::atoi(arg);
    } else if (starts(c, "shot:", &arg)) {
        launcher_capture_png(arg, p->pixel_width, p->pixel_height);
    } else if (std::strcmp(c, "waitjob") == 0) {
    } else if (std::strcmp(c, "quit") == 0) {
        finish(m);
        if (!with_model) s.next = s.count;
    } else {
        std::fprintf(stderr, "[dbg] unknown command: %s\n", c);
    }
}

}  // namespace

void launcher_debug_init()
{
    s_script = Script{};
    const char* script = std::getenv("KVT_SCRIPT");
    if (!script || !*script) return;
    const char* trace = std::getenv("VKDN482_SETTINGS_ACTIONS_TRACE");
    // Tracing is off when the variable is unset, empty or exactly "0".
    s_script.trace = trace && *trace && std::strcmp(trace, "0") != 0;
    std::snprintf(s_script.text, sizeof s_script.text, "%s", script);
    char* save = nullptr;
    // strtok_r cuts the stored copy in place and skips empty pieces, so "size:800x600;
    // wait:3;;quit" gives three commands. Leading blanks are trimmed but trailing ones stay, so
    // "quit " is unknown, and a "text:" argument cannot contain a semicolon.
    for (char* piece = strtok_r(s_script.text, ";", &save); piece && s_script.count < kMaxCommands;
         piece = strtok_r(nullptr, ";", &save)) {
        while (*piece == ' ' || *piece == '\t') ++piece;
        if (*piece) s_script.commands[s_script.count++] = piece;
    }
    s_script.active = s_script.count > 0;
    if (s_script.active) std::fprintf(stderr, "[dbg] script: %d commands\n", s_script.count);
}

int launcher_debug_active() { return s_script.active ? 1 : 0; }
void launcher_debug_step(LauncherPlatform* p, LauncherModel* m) { step(p, m, true); }
void launcher_debug_step_pending(LauncherPlatform* p) { step(p, nullptr, false); }
