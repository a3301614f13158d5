#include <gtest/gtest.h>

#include <cstring>

#include "runtime/textures/texture_image.h"
#include "tests/textures/hostile_jpeg.h"
#include "texture_fixtures.h"

namespace {

constexpr uint64_t k64MiB = 67108864;

struct ProbeCase {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t budget;
    const char* error;  // null: accepted
};

std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(uint8_t(b));
    return v;
}

TEST(TextureImage, ProbeRefusesBeforeAnyDecode) {
    const std::vector<uint8_t> riff_wave = bytes_of({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
    const std::vector<uint8_t> short_webp = bytes_of({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B'});
    const std::vector<uint8_t> gif = bytes_of({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    std::vector<uint8_t> bmp(64, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    std::vector<uint8_t> broken_png = texfix::png_header_only(16, 16);
    broken_png.resize(12);
    const ProbeCase cases[] = {
        {"8192x2048 within 64 MiB", texfix::png_header_only(8192, 2048), k64MiB, nullptr},
        {"4096x4097 over the pixel budget", texfix::png_header_only(4096, 4097), k64MiB,
         "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
        {"8192x8192 is a budget refusal, not a side refusal", texfix::png_header_only(8192, 8192), k64MiB,
         "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
        {"4096x4096 fits 64 MiB exactly", texfix::png_header_only(4096, 4096), k64MiB, nullptr},
        {"4096x4096 one byte short", texfix::png_header_only(4096, 4096), k64MiB - 1,
         "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
        {"side above 8192", texfix::png_header_only(8193, 1), k64MiB,
         "texture image dimensions exceed 8192 pixels per side"},
        {"one byte", bytes_of({0x89}), k64MiB, "texture image must be PNG, JPEG, or WebP"},
        {"JPEG marker alone", bytes_of({0xFF, 0xD8}), k64MiB, "malformed JPEG texture image header"},
        {"RIFF but not WEBP", riff_wave, k64MiB, "texture image must be PNG, JPEG, or WebP"},
        {"WebP signature in 11 bytes", short_webp, k64MiB, "texture image must be PNG, JPEG, or WebP"},
        {"GIF", gif, k64MiB, "texture image must be PNG, JPEG, or WebP"},
        {"BMP", bmp, k64MiB, "texture image must be PNG, JPEG, or WebP"},
        {"PNG signature, header cut", broken_png, k64MiB, "malformed PNG texture image header"},
        {"animated WebP", texfix::webp_animated_header(32, 32), k64MiB,
         "animated WebP texture images are unsupported"},
        {"empty", {}, k64MiB, "texture image is empty"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TextureImageProbe probe{7, 7, 7};
        std::string error = "stale";
        const bool ok = texture_image_probe(c.bytes.data(), c.bytes.size(), c.budget, probe, error);
        if (!c.error) {
            EXPECT_TRUE(ok) << error;
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(probe.width, 0u);
            EXPECT_EQ(probe.height, 0u);
            EXPECT_EQ(probe.format, 0u);
        }
    }
}

TEST(TextureImage, EncodedSizeLimitComesBeforeTheSignature) {
    std::vector<uint8_t> big = texfix::png_header_only(4, 4);
    big.resize(k64MiB);
    TextureImageProbe probe;
    std::string error;
    EXPECT_TRUE(texture_image_probe(big.data(), big.size(), k64MiB, probe, error)) << error;
    EXPECT_EQ(probe.width, 4u);
    big.push_back(0);
    EXPECT_FALSE(texture_image_probe(big.data(), big.size(), k64MiB, probe, error));
    EXPECT_EQ(error, "texture image exceeds 64 MiB encoded limit");
    EXPECT_FALSE(texture_image_probe(nullptr, 10, k64MiB, probe, error));
    EXPECT_EQ(error, "texture image is empty");
}

TEST(TextureImage, DecodesEachFormatToPackedRgba) {
    const std::vector<uint8_t> rgba = texfix::pattern(13, 7);
    struct {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t format;
        bool exact;
    } cases[] = {
        {"PNG", texfix::png(13, 7, 4, rgba), texture_image::kPng, true},
        {"lossless WebP", texfix::webp_lossless(13, 7, rgba), texture_image::kWebp, true},
        {"JPEG", texfix::jpeg(13, 7), texture_image::kJpeg, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextureImageProbe probe;
        std::string error;
        ASSERT_TRUE(texture_image_probe(c.file.data(), c.file.size(), k64MiB, probe, error)) << error;
        EXPECT_EQ(probe.format, c.format);
        DecodedTextureImage image;
        ASSERT_TRUE(texture_image_decode(c.file.data(), c.file.size(), k64MiB, image, error)) << error;
        EXPECT_EQ(image.width, 13u);
        EXPECT_EQ(image.height, 7u);
        ASSERT_EQ(image.pixels.size(), 13u * 7 * 4);
        if (c.exact) EXPECT_EQ(image.pixels, rgba);
        else EXPECT_EQ(image.pixels[3], 255);  // JPEG carries no alpha
    }
}

TEST(TextureImage, ProgressiveJpegsDecodeAndHostileOnesAreRefusedWithoutHarm) {
    for (const int components : {3, 1}) {
        const std::vector<uint8_t> file = hostile_jpeg::progressive(48, 40, components);
        DecodedTextureImage image;
        std::string error;
        ASSERT_TRUE(texture_image_decode(file.data(), file.size(), k64MiB, image, error)) << error;
        ASSERT_EQ(image.pixels.size(), 48u * 40 * 4);
        // The gradient survives the lossy round trip closely.
        const uint8_t* p = &image.pixels[(size_t(10) * 48 + 20) * 4];
        EXPECT_NEAR(p[0], (20 * 7 + 10 * 3) % 256, 12);
        EXPECT_EQ(p[3], 255);
    }
    // A fuzzed pack of progressive JPEGs: each is decoded or refused with the
    // payload or header message, never anything worse.
    for (const auto& [name, file] : hostile_jpeg::pack()) {
        SCOPED_TRACE(name);
        DecodedTextureImage image;
        std::string error;
        if (texture_image_decode(file.data(), file.size(), k64MiB, image, error)) {
            EXPECT_EQ(image.pixels.size(), size_t(image.width) * image.height * 4);
        } else {
            EXPECT_TRUE(error == "malformed PNG/JPEG texture image payload" ||
                        error == "malformed JPEG texture image header")
                << error;
            EXPECT_TRUE(image.pixels.empty());
        }
    }
    // Scans repeated past any encoder's count are refused, not decoded for ever.
    const std::vector<uint8_t> endless = hostile_jpeg::scan_repeated(hostile_jpeg::progressive(16, 16), 600);
    DecodedTextureImage image;
    std::string error;
    EXPECT_FALSE(texture_image_decode(endless.data(), endless.size(), k64MiB, image, error));
    EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");
}

TEST(TextureImage, GreyPngGainsOpaqueAlpha) {
    const std::vector<uint8_t> grey = {0, 64, 128, 255};
    const std::vector<uint8_t> file = texfix::png(2, 2, 1, grey);
    DecodedTextureImage image;
    std::string error;
    ASSERT_TRUE(texture_image_decode(file.data(), file.size(), k64MiB, image, error)) << error;
    const std::vector<uint8_t> expected = {0, 0, 0, 255, 64, 64, 64, 255, 128, 128, 128, 255, 255, 255, 255, 255};
    EXPECT_EQ(image.pixels, expected);
}

TEST(TextureImage, DecodeFailuresLeaveTheImageEmpty) {
    // A header that promises more than the budget never reaches an allocation.
    const std::vector<uint8_t> huge = texfix::png_header_only(8000, 8000);
    DecodedTextureImage image;
    image.width = 3;
    image.pixels.assign(12, 1);
    std::string error;
    EXPECT_FALSE(texture_image_decode(huge.data(), huge.size(), k64MiB, image, error));
    EXPECT_EQ(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    EXPECT_EQ(image.width, 0u);
    EXPECT_TRUE(image.pixels.empty());

    const std::vector<uint8_t> header_only = texfix::png_header_only(16, 16);
    EXPECT_FALSE(texture_image_decode(header_only.data(), header_only.size(), k64MiB, image, error));
    EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");

    std::vector<uint8_t> webp = texfix::webp_lossless(16, 16, texfix::pattern(16, 16));
    for (size_t i = 30; i < webp.size(); ++i) webp[i] = 0xA5;
    EXPECT_FALSE(texture_image_decode(webp.data(), webp.size(), k64MiB, image, error));
    EXPECT_EQ(error, "malformed WebP texture image payload");
    EXPECT_EQ(image.height, 0u);
    EXPECT_TRUE(image.pixels.empty());
}

}  // namespace
