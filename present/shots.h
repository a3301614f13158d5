#pragma once
// Present shots: a mailbox through which another thread asks for a picture of
// the next present, and the PNG writer the software path uses for it.
#include <cstdint>
#include <cstdio>

extern "C" {

int present_shot_request(const char* path);
int psx_video_telemetry_capture(const char* path);
int present_shot_take(char* buf, int size);
void present_shot_done(int ok);
uint32_t present_shot_seq(void);
int present_shot_ok(void);

}  // extern "C"

// Writes one PNG chunk: length, type, data and the CRC of type and data.
bool png_chunk(std::FILE* f, const char type[4], const uint8_t* data, uint64_t len);
// Writes a W x H tightly packed RGB picture as an 8-bit truecolour PNG with
// stored (uncompressed) deflate blocks, so a shot costs little frame time.
bool png_write_rgb(std::FILE* f, const uint8_t* rgb, int w, int h);
// The same picture saved to a file through a temporary sibling, so a full disk
// never replaces a good picture with a cut one.
bool png_save_rgb(const char* path, const uint8_t* rgb, int w, int h);
