#pragma once
// The first reason a run could not start, with what the player is told, and the
// launcher's last BIOS and disc rows. Everything stored here has its folder
// paths removed, so the last-run report never shows the player's file layout.
#include <cstddef>
#include <string>

#include "launcher/launch_refusal.h"

extern "C" {
// Records the first refusal of the run; 0 when ignored (no kind, or one is
// already recorded).
int psx_start_refusal_set(const char* kind, const char* title, const char* message);
// The recorded kind, or null when none.
const char* psx_start_refusal_kind(void);
void psx_start_refusal_reset(void);
// Row "bios" or "disc" of the launcher's status; other names are ignored.
void psx_start_note_launcher(const char* row, const char* text);
// One-line JSON objects for the last-run report; "null" when there is nothing
// to say or the buffer is too small. Return the length written.
size_t psx_start_refusal_json(char* out, size_t size);
size_t psx_start_launcher_status_json(char* out, size_t size);
// Copies the source line by line, cutting each folder path down to its last name.
void psx_start_refusal_without_folders(char* dest, size_t capacity, const char* source);
// Replaces the disc warning text; an empty text clears it.
void psx_disc_warning_set(const char* text);
// The disc warning as a JSON string, or null.
size_t psx_disc_warning_json(char* out, size_t size);
// Hands the refusal, launcher rows and disc warning to the last-run report.
void psx_start_reports_install(void);
}

namespace host {

struct StartRefusal {
    const char* code;
    const char* title;
    const char* message;
};

// The recorded refusal, or null when none.
const StartRefusal* start_refusal_current();
const char* disc_warning_text();

// The one way start-up refuses. `seq_seen` is the player-message count taken
// before the failing step: when a step has told the player since, its message
// is recorded and no second box is shown; otherwise this refusal is recorded
// and, in an interactive run with a window, shown. Always prints the refusal
// and sets the exit origin "start_refused".
void refuse_start(const std::string& kind, const std::string& title, const std::string& text, unsigned seq_seen);

// A refusal a launch check asked for, recorded the same way.
void refuse_start(const launcher::LaunchRefusal& refusal);

// A refusal before the player can be shown anything: recorded, never a box.
void refuse_start_quietly(const char* kind, const char* title, const char* message);

}  // namespace host
