#include "host/start_refusal.h"

#include <cstdio>
#include <string>

#include "host/crash_trace.h"
#include "host/host_globals.h"
#include "host/player_message.h"
#include "platform/message_box.h"

namespace {

constexpr size_t kCodeMax = 47;
constexpr size_t kTitleMax = 95;
constexpr size_t kMessageMax = 1023;

bool s_refused = false;
std::string s_code, s_title, s_message;
host::StartRefusal s_record{};
std::string s_disc_warning;

// Folder names would reveal the player's file layout in reports: keep file names only.
std::string strip_folders(const char* text, size_t limit)
{
    std::string out;
    std::string word;
    auto flush = [&] {
        const size_t slash = word.rfind('/');
        out += slash == std::string::npos ? word : word.substr(slash + 1);
        word.clear();
    };
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == ' ' || *p == '\n' || *p == '\t') {
            flush();
            out += *p;
        } else {
            word += *p;
        }
    }
    flush();
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

extern "C" {

int psx_start_refusal_set(const char* code, const char* title, const char* message)
{
    if (!code || !code[0] || s_refused) return 0;
    s_refused = true;
    s_code = std::string(code).substr(0, kCodeMax);
    s_title = std::string(title ? title : "").substr(0, kTitleMax);
    s_message = strip_folders(message, kMessageMax);
    s_record = {s_code.c_str(), s_title.c_str(), s_message.c_str()};
    return 1;
}

void psx_start_refusal_reset(void)
{
    s_refused = false;
    s_code.clear();
    s_title.clear();
    s_message.clear();
}

void psx_disc_warning_set(const char* text)
{
    s_disc_warning = strip_folders(text, kMessageMax);
}

}  // extern "C"

namespace host {

const StartRefusal* start_refusal_current()
{
    return s_refused ? &s_record : nullptr;
}

const char* disc_warning_text()
{
    return s_disc_warning.c_str();
}

void refuse_start_quietly(const char* code, const char* title, const char* message)
{
    psx_start_refusal_set(code, title, message);
    std::fprintf(stderr, "lumivane: start refused (%s)\n", code);
    psx_crash_trace_set_exit_origin("start_refused");
}

void refuse_start(const char* code, const char* title, const char* message, unsigned seq_seen)
{
    if (seq_seen == s_player_message_seq) {
        psx_start_refusal_set(code, title, message);
        if (s_start_interactive == 1 && !g_headless) platform::show_warning_box(title, message);
    } else {
        psx_start_refusal_set(code, s_player_message_title.c_str(), s_player_message_text.c_str());
    }
    std::fprintf(stderr, "lumivane: start refused (%s)\n", code);
    psx_crash_trace_set_exit_origin("start_refused");
}

}  // namespace host
