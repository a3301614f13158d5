// PNG through libpng, JPEG through libjpeg-turbo and WebP through libwebp: the
// packaged decoders, fuzzed upstream, since a texture pack is outside input.
#include "runtime/textures/texture_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace {

constexpr uint8_t png_magic[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A progressive JPEG may repeat scans without end; real encoders use a few dozen.
constexpr int kMaxJpegScans = 500;

bool fail(std::string& error, const char* message) {
    try {
        error = message;
    } catch (...) {
    }
    return false;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the decode's own start. Warnings (corrupt data it can step
// over) are kept quiet, as a decoder of outside input should.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

void jpeg_count_scans(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxJpegScans) jpeg_error_exit(cinfo);
}

void jpeg_errors(JpegError& error) {
    jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_error_exit;
    error.mgr.emit_message = jpeg_quiet;
    error.mgr.output_message = jpeg_no_output;
}

// Every local here is plain data: the long jump back skips no destructor.
bool jpeg_header(const uint8_t* data, uint64_t size, uint32_t& width, uint32_t& height) {
    jpeg_decompress_struct cinfo;
    JpegError error;
    jpeg_errors(error);
    cinfo.err = &error.mgr;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    width = cinfo.image_width;
    height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Decodes into `out` (width x height x 4), using `row` (width x 4) for CMYK
// rows. Coefficient memory is capped at `memory`, so a progressive image
// cannot hold more than its own budget's worth. 0 ok, 1 malformed, 2 size changed.
int jpeg_decode(const uint8_t* data, uint64_t size, uint8_t* out, uint8_t* row, uint32_t width, uint32_t height,
                uint64_t memory) {
    jpeg_decompress_struct cinfo;
    JpegError error;
    jpeg_progress_mgr progress;
    jpeg_errors(error);
    cinfo.err = &error.mgr;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return 1;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = static_cast<long>(memory);
    progress.progress_monitor = jpeg_count_scans;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Adobe CMYK and YCCK come out as inverted CMYK, which is folded to RGB below.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != width || cinfo.output_height != height || cinfo.output_components != 4) {
        jpeg_destroy_decompress(&cinfo);
        return 2;
    }
    while (cinfo.output_scanline < height) {
        uint8_t* target = out + size_t(cinfo.output_scanline) * width * 4;
        JSAMPROW rows[1] = {cmyk ? row : target};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) jpeg_error_exit(reinterpret_cast<j_common_ptr>(&cinfo));
        if (!cmyk) continue;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + size_t(x) * 4;
            const unsigned k = p[3];
            target[x * 4 + 0] = uint8_t((p[0] * k + 127) / 255);
            target[x * 4 + 1] = uint8_t((p[1] * k + 127) / 255);
            target[x * 4 + 2] = uint8_t((p[2] * k + 127) / 255);
            target[x * 4 + 3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

bool png_header(const uint8_t* data, uint64_t size, uint32_t& width, uint32_t& height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size_t(size))) return false;
    width = image.width;
    height = image.height;
    png_image_free(&image);
    return true;
}

// 0 ok, 1 malformed, 2 size changed.
int png_decode(const uint8_t* data, uint64_t size, uint8_t* out, uint32_t width, uint32_t height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size_t(size))) return 1;
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return 2;
    }
    image.format = PNG_FORMAT_RGBA;
    // Sixteen-bit samples are taken as stored, like eight-bit ones, not as linear light.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    if (!png_image_finish_read(&image, nullptr, out, png_int_32(width * 4), nullptr)) {
        png_image_free(&image);
        return 1;
    }
    return 0;
}

// The header check both entry points share; fills the probe only on success.
bool check_header(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, TextureImageProbe& out,
                  std::string& error) {
    using namespace texture_image;
    if (!data || size == 0) return fail(error, "texture image is empty");
    if (size > kMaxEncodedBytes) return fail(error, "texture image exceeds 64 MiB encoded limit");
    uint32_t format = 0;
    uint64_t width = 0, height = 0;
    if (size >= 8 && std::memcmp(data, png_magic, 8) == 0) {
        uint32_t w = 0, h = 0;
        if (!png_header(data, size, w, h)) return fail(error, "malformed PNG texture image header");
        format = kPng;
        width = w;
        height = h;
    } else if (size < 2) {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    } else if (data[0] == 0xFF && data[1] == 0xD8) {
        uint32_t w = 0, h = 0;
        if (!jpeg_header(data, size, w, h)) return fail(error, "malformed JPEG texture image header");
        format = kJpeg;
        width = w;
        height = h;
    } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size_t(size), &features) != VP8_STATUS_OK)
            return fail(error, "malformed WebP texture image header");
        if (features.has_animation) return fail(error, "animated WebP texture images are unsupported");
        format = kWebp;
        width = uint64_t(features.width > 0 ? features.width : 0);
        height = uint64_t(features.height > 0 ? features.height : 0);
    } else {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    }
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return fail(error, "texture image dimensions exceed 8192 pixels per side");
    if (width * height > kMaxPixels || width * height * 4 > max_rgba_bytes)
        return fail(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    out.width = uint32_t(width);
    out.height = uint32_t(height);
    out.format = format;
    return true;
}

}  // namespace

bool texture_image_probe(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, TextureImageProbe& probe,
                         std::string& error) {
    probe = TextureImageProbe{};
    error.clear();
    return check_header(data, size, max_rgba_bytes, probe, error);
}

bool texture_image_decode(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, DecodedTextureImage& image,
                          std::string& error) {
    image.width = 0;
    image.height = 0;
    std::vector<uint8_t>().swap(image.pixels);
    error.clear();
    TextureImageProbe probe;
    if (!check_header(data, size, max_rgba_bytes, probe, error)) return false;
    const size_t bytes = size_t(probe.width) * probe.height * 4;
    std::vector<uint8_t> pixels;
    try {
        pixels.assign(bytes, 0);
        if (probe.format == texture_image::kWebp) {
            if (!WebPDecodeRGBAInto(data, size_t(size), pixels.data(), bytes, int(probe.width * 4)))
                return fail(error, "malformed WebP texture image payload");
        } else {
            int result = 0;
            if (probe.format == texture_image::kPng) {
                result = png_decode(data, size, pixels.data(), probe.width, probe.height);
            } else {
                std::vector<uint8_t> row(size_t(probe.width) * 4);
                // Room for the coefficients of a progressive image (two bytes a
                // sample, up to four samples a pixel) beside the pixels themselves.
                const uint64_t memory = uint64_t(bytes) * 2 + (uint64_t(16) << 20);
                result = jpeg_decode(data, size, pixels.data(), row.data(), probe.width, probe.height, memory);
            }
            if (result == 2) return fail(error, "texture dimensions changed during decode");
            if (result != 0) return fail(error, "malformed PNG/JPEG texture image payload");
        }
    } catch (...) {
        return fail(error, "texture image allocation failed");
    }
    image.width = probe.width;
    image.height = probe.height;
    image.pixels = std::move(pixels);
    return true;
}
