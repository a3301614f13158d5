#pragma once
// The first reason a run could not start, with what the player is told.

extern "C" {
// Records the first refusal of the run; 0 when ignored (no code, or one is
// already recorded).
int psx_start_refusal_set(const char* code, const char* title, const char* message);
void psx_start_refusal_reset(void);
// Replaces the disc warning text; an empty text clears it.
void psx_disc_warning_set(const char* text);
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

// Records the refusal, prints it and sets the exit origin "start_refused".
// When a newer player message was posted since `seq_seen`, that message is
// recorded instead and no box is shown; otherwise the player sees a box in an
// interactive run with a window.
void refuse_start(const char* code, const char* title, const char* message, unsigned seq_seen);

// The same, for a refusal raised before the platform layer exists: never a box.
void refuse_start_quietly(const char* code, const char* title, const char* message);

}  // namespace host
