#pragma once
// The host's view of crash and exit reporting: which way the run ended, and the
// last-run report "psx_last_run_report.json" written when the process exits
// or halts fatally.
#include <cstddef>

extern "C" {
// Installs the quit-signal handlers and the exit handler that writes the report.
void psx_crash_trace_install_handlers(void);
void bios_phase_report_install(void);
// Stores the exit-origin word; null is ignored.
void psx_crash_trace_set_exit_origin(const char* word);
const char* psx_crash_trace_exit_origin(void);
// The exit-origin word of a quit signal: "signal_sigint", "signal_sigterm" or "signal_soft".
const char* psx_crash_trace_signal_origin(int sig);
// Records the settings file's format, the current format and whether legacy boot keys were dropped.
void psx_crash_trace_note_settings(int file_format, int current_format, int dropped_boot_keys);
// Writes the last-run report with reason (rewritten on every call).
void psx_crash_trace_dump(const char* reason);
// The first fatal reason freezes the report: it is written now and the exit
// handler leaves it alone.
void psx_crash_trace_note_fatal(const char* reason);
const char* psx_crash_trace_fatal_reason(void);
// The report's timestamp of a time in epoch seconds: "%Y-%m-%dT%H:%M:%SZ" in
// UTC, worked out without the C library's time-zone machinery (signal-safe).
void psx_crash_trace_utc_stamp(long long seconds, char* out, size_t size);
// 1 when a fatal halt that kept answering the debug server was ended by a quit
// signal or the server's quit command: the run then ends with status 0.
int psx_fatal_halt_ended_softly(void);

// What the host above knows for the report: each renders one JSON value
// ("null" when there is nothing to say) into the buffer without allocating,
// and returns its length (0 when it did not fit).
struct PsxCrashReportHostSources {
    size_t (*start_refused_json)(char* out, size_t size);
    size_t (*launcher_status_json)(char* out, size_t size);
    size_t (*disc_warning_json)(char* out, size_t size);
};
void psx_crash_trace_set_host_sources(const PsxCrashReportHostSources* sources);
}
