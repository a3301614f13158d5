/*
 * Prints the start-up lines on stdout for the picture options, from the session settings, the
 * video globals and the getters of the geometry, texture and filter layers. One scale is worked
 * out first, and the geometry, resolution and supersampling lines share it. It does more than
 * print: an aspect other than 4:3 also sets g_ws_engaged before widescreen_report writes its line.
 */
#include "host/session_video_report.h"

#include <cstdio>

#include "config/ir_presets.h"
#include "host/session.h"
#include "host/session_widescreen.h"
#include "present/video_settings.h"
#include "present/window.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"

namespace host {

void session_video_report(const Session& s)
{
    const LumivaneV4::SessionConfig& c = s.settings;
    // The scale the renderer was handed: the OpenGL backend answers its
    // output scale, which stays 1 until its context is made at that scale.
    const int scale = s.video.scale_applies ? s.video.requested_scale : g_video.scale;
    // What the precision layer was armed with, whoever decided it.
    const bool geometry = gte_geometry_correction_enabled() != 0;
    const bool texturing = gpu_texture_correction_enabled() != 0;
    if (geometry || texturing)
        std::printf("lumivane: geometry correction %s, perspective texturing %s%s%s%s\n", geometry ? "on" : "off",
                    texturing ? "on" : "off", geometry && pgxp_culling() ? ", precise culling" : "",
                    s.video.pgxp_mod ? " (PGXP mod)" : "",
                    geometry && scale < 2 ? " (needs an internal resolution of 2x or more to be visible)" : "");

    // Cross-multiplied in 64 bits, so no division rounds: 16:9 gives 48 against 36, while 4:3 and
    // 8:6 come out equal.
    if (int64_t(g_video_aspect_num) * 3 != int64_t(g_video_aspect_den) * 4) {
        g_ws_engaged = true;
        widescreen_report(g_video_aspect_num, g_video_aspect_den);
    }

    int code = video_requested_code();
    // Code -2 takes the label and the wording of -1; open_window measures the display for both.
    if (code == -2) code = -1;
    if (code != 0) {
        char lines[32];
        const char* label = psx_ir_label_for(code);
        // A code without a preset name is printed as its number, so 900 becomes "900 lines". The
        // buffer sits outside the if because label may point into it.
        if (!label) {
            std::snprintf(lines, sizeof lines, "%d lines", code);
            label = lines;
        }
        if (code == -1 && scale < 2)
            std::printf("lumivane: internal resolution %s (reference %d lines): measured when the game window opens\n",
                        label, g_video.ref_lines);
        else
            std::printf("lumivane: internal resolution %s (reference %d lines): %dx requested\n", label,
                        g_video.ref_lines, scale);
    }

    const int32_t filter = gr_texture_filter();
    if (scale >= 2 || filter != 0)
        std::printf("lumivane: supersampling %dx (antialiasing %s, texture filter %s)\n", scale,
                    c.antialiasing ? "on" : "off", filter ? "bilinear" : "nearest");

    // Values other than 0, 1 and 2 print as trinitron.
    if (c.screen_kind != 0)
        std::printf("lumivane: screen-colour model %s\n",
                    c.screen_kind == 1 ? "crt" : c.screen_kind == 2 ? "composite" : "trinitron");
}

}  // namespace host
