#include "diagnostics/crash_trace.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/atomic_write.h"
#include "platform/quit_signal.h"

namespace {

constexpr const char* kReportFile = "psx_last_run_report.json";
constexpr size_t kReasonLimit = 382;

std::string s_exit_origin = "unknown";
std::string s_fatal_reason;
bool s_halted = false;
int s_settings_note[3] = {0, 0, 0};

// Control characters dropped, quotes and backslashes escaped, at most 382 bytes.
std::string json_reason(const char* reason)
{
    std::string out;
    for (const char* p = reason ? reason : ""; *p && out.size() < kReasonLimit; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += char(c);
    }
    return out.empty() ? "(unknown)" : out;
}

const char* build_text() { return "brinefall_2 " __DATE__ " " __TIME__; }

void atexit_handler()
{
    if (!s_halted) psx_crash_trace_dump("atexit");
}

}  // namespace

extern "C" {

void psx_crash_trace_install_handlers(void)
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    platform::quit_signals_install();
    std::atexit(atexit_handler);
}

void bios_phase_report_install(void) {}

void psx_crash_trace_set_exit_origin(const char* word)
{
    if (word) s_exit_origin = word;
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin.c_str(); }

const char* psx_crash_trace_signal_origin(int sig)
{
    if (sig == SIGINT) return "signal_sigint";
    if (sig == SIGTERM) return "signal_sigterm";
    return "signal_soft";
}

void psx_crash_trace_note_settings(int file_format, int current_format, int dropped_boot_keys)
{
    s_settings_note[0] = file_format;
    s_settings_note[1] = current_format;
    s_settings_note[2] = dropped_boot_keys ? 1 : 0;
}

void psx_crash_trace_dump(const char* reason)
{
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const char* notice = s_settings_note[2]
                             ? "settings.toml has fast_boot or bios_hle lines but no settings_format = 2 line. The two "
                               "lines are ignored and the game's own values are used. To choose a value yourself, "
                               "save the settings once in the launcher and add the line again."
                             : "";
    std::string text = "{\n";
    text += "  \"reason\": \"" + json_reason(reason) + "\",\n";
    text += "  \"exit_origin\": \"" + json_reason(s_exit_origin.c_str()) + "\",\n";
    text += "  \"autocompile_degraded\": 0,\n  \"autocompile_degraded_reason\": \"\",\n";
    text += std::string("  \"build\": \"") + build_text() + "\",\n";
    text += std::string("  \"timestamp\": \"") + stamp + "\",\n";
    text += "  \"settings\": {\"file_format\": " + std::to_string(s_settings_note[0]) +
            ", \"current_format\": " + std::to_string(s_settings_note[1]) +
            ", \"boot_keys_ignored\": " + std::to_string(s_settings_note[2]) + ", \"notice\": \"" + notice + "\"}\n";
    text += "}\n";
    // A report that cannot be written is not reported.
    psx::atomic_write_file(kReportFile, text, nullptr);
}

void psx_crash_trace_note_fatal(const char* reason)
{
    if (s_halted) return;
    s_halted = true;
    s_fatal_reason = reason && *reason ? reason : "(fatal)";
    psx_crash_trace_dump(s_fatal_reason.c_str());
}

const char* psx_crash_trace_fatal_reason(void) { return s_halted ? s_fatal_reason.c_str() : nullptr; }

}  // extern "C"
