#pragma once
// The translation overlay: translation tables read from "translations/*.toml"
// under a base folder, applied while the game runs (function arguments,
// labels and messages in RAM, pre-rendered text in VRAM) and captured for
// translators. The host and the debug server drive it through these calls.
#include <cstdint>

struct CPUState;

extern "C" {

// Start-up: the base folder (its "translations" folder holds the tables, null
// keeps the current one) and the language (PSX_LANG wins); loads the tables.
void text_xlate_init(const char* base, const char* lang);
// The player's language; reloads only when it changes (PSX_LANG wins).
void text_xlate_set_language(const char* lang);
// The debug command "xlate": topic "stats" (null), "reload", "vpatch",
// "glyph", "todo" or anything else for the capture list. Writes JSON into buf
// (always NUL-terminated within cap) and returns the full length, which is
// above cap - 1 when the reply was cut.
int32_t text_xlate_debug_json(const char* topic, char* buf, int32_t cap);

// Guest function entry with its arguments in a0-a3.
void text_xlate_on_dispatch(CPUState* cpu, uint32_t func_addr);
// A CPU-to-VRAM transfer into this rectangle has completed.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

}  // extern "C"
