#pragma once
// The session's look: screen model, scanlines, smoothing, texture and movie
// filters and enhanced audio, from the title's defaults and what the built-in
// enhancement plugins ask for, at session start and whenever they change.
#include "config/session_config.h"

struct TitleLook {
    int32_t screen_kind = 0;
    int32_t scanlines = 0;
    int32_t scanline_strength_pct = 50;
    int32_t smoothing = 1;
    int32_t texture_filter = 0;
    int32_t fmv_filter = 0;
    int32_t enhanced_audio = 0;
};

// Session start: the title look from the configuration, combined with the
// requests into the configuration; answers whether enhanced audio is on.
bool session_host_look(LumivaneV4::SessionConfig& config, bool title_enhanced_audio);
// A plugin changed its request while the game runs.
int host_look_apply_live(int32_t a, int32_t b, int32_t c);
