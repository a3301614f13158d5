/*
 * Samples the current display down to a small fixed picture and converts that picture to and from
 * its file bytes. Only pointers are passed, so the caller's buffers must hold PIXELS words and
 * FILE_BYTES bytes.
 */
#include "runtime/savestate/state_thumbnail.h"

#include "runtime/gpu/gpu.h"
#include "runtime/savestate/image_bytes.h"

namespace {

using namespace state_thumbnail;

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

using image_bytes::le32;

}  // namespace

void state_thumbnail_render(uint32_t* pixels, uint32_t off_pixel)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled) {
        for (size_t i = 0; i < PIXELS; ++i) pixels[i] = off_pixel;
        return;
    }
    const int32_t w = info.width ? info.width : 320, h = info.height ? info.height : 240;
    // Integer scaling picks the nearest source pixel: at w = 640, column 127 reads x = 127 * 640 /
    // 128 = 635, so x stays below w. The OR forces full alpha.
    for (int32_t j = 0; j < HEIGHT; ++j)
        for (int32_t i = 0; i < WIDTH; ++i)
            pixels[j * WIDTH + i] = gpu_display_pixel_argb(&info, i * w / WIDTH, j * h / HEIGHT) | 0xFF000000u;
}

void state_thumbnail_encode(const uint32_t* pixels, uint8_t* file)
{
    put32(file, MAGIC);
    put32(file + 4, uint32_t(WIDTH));
    put32(file + 8, uint32_t(HEIGHT));
    for (size_t i = 0; i < PIXELS; ++i) put32(file + 12 + 4 * i, pixels[i]);
}

bool state_thumbnail_decode(const uint8_t* file, uint32_t* pixels)
{
    if (le32(file) != MAGIC || le32(file + 4) != uint32_t(WIDTH) || le32(file + 8) != uint32_t(HEIGHT)) return false;
    for (size_t i = 0; i < PIXELS; ++i) pixels[i] = le32(file + 12 + 4 * i);
    return true;
}
