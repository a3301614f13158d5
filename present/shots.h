#pragma once
// Present shots: a mailbox through which another thread asks for a picture of
// the next present, and the PNG writer the software path uses for it.
#include <cstdint>
#include <cstdio>

#include "diagnostics/png_writer.h"

extern "C" {

int present_shot_request(const char* path);
int psx_video_telemetry_capture(const char* path);
int present_shot_take(char* buf, int size);
void present_shot_done(int ok);
uint32_t present_shot_seq(void);
int present_shot_ok(void);

}  // extern "C"
