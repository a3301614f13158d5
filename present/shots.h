#pragma once
// Present shots: a mailbox through which another thread asks for a picture of
// the next present.
#include <cstdint>
#include <cstdio>

#include "platform/png_write.h"
#include "runtime/render/opengl/gl_renderer.h"

extern "C" {

// A path too long is refused whole rather than cut to another file's name.
enum PresentShotRequest {
    PRESENT_SHOT_STAGED = 1,
    PRESENT_SHOT_UNAVAILABLE = 0,  // no path, headless, or the Vulkan backend
    PRESENT_SHOT_PATH_TOO_LONG = -2,  // kPresentShotPathBytes or more
};
int present_shot_request(const char* path);
int psx_video_telemetry_capture(const char* path);
int present_shot_take(char* buf, int size);
void present_shot_done(int ok);
uint32_t present_shot_seq(void);
int present_shot_ok(void);

}  // extern "C"
