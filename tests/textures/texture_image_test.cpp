/*
 * Tests texture_image_probe, which reads only an image's header, and texture_image_decode, which
 * turns the whole file into RGBA, four bytes a pixel. Inputs are built in memory by texfix, by
 * hostile_jpeg or by the local encoders here, so nothing is read from disk. Refusals are checked
 * by their exact message and by the outputs they leave, so rewording a message in the decoder
 * means changing it here too. Outputs are often filled with junk before a call, to show that the
 * call itself resets them. Two encoders further down make files the fixtures do not offer: Adobe
 * CMYK JPEGs and sixteen-bit grey PNGs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include <jpeglib.h>

#include "runtime/textures/texture_image.h"
#include "tests/textures/hostile_jpeg.h"
#include "texture_fixtures.h"

namespace {

// 64 * 1024 * 1024, which is also 4096 * 4096 * 4, the decoded size of a 4096 x 4096 image. The
// tests pass it as the decoded budget and use it as the largest accepted file size.
constexpr uint64_t k64MiB = 67108864;

// One call of the probe and its expected outcome. With error null the probe must succeed and leave
// an empty message; otherwise it must fail with exactly this text.
struct ProbeCase {
    const char* what;
    std::vector<uint8_t> bytes;
    // Counted in decoded bytes, width * height * 4, not in bytes of the file.
    uint64_t budget;
    const char* error;  // null: accepted
};

// Takes ints so that letters and hex numbers mix in one list; each is cut to its low byte.
std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(uint8_t(b));
    return v;
}

TEST(TextureImage, ProbeRefusesBeforeAnyDecode) {
    const std::vector<uint8_t> riff_wave = bytes_of({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
    // One byte short of the twelve that a RIFF/WEBP signature spans, so it counts as an unknown
    // format and not as a malformed WebP.
    const std::vector<uint8_t> short_webp = bytes_of({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B'});
    const std::vector<uint8_t> gif = bytes_of({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    // Well over twelve bytes, so the refusal comes from the unknown signature and not from a short
    // file.
    std::vector<uint8_t> bmp(64, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    std::vector<uint8_t> broken_png = texfix::png_header_only(16, 16);
    // Keeps the 8 signature bytes and the 4 length bytes of IHDR, so the file is known as PNG but
    // its header cannot be read.
    broken_png.resize(12);
    // The sizes sit on the edges of the limits. 8192 x 2048 and 4096 x 4096 both decode to exactly
    // 67108864 bytes and pass, while 4096 x 4097 adds one row of 16384 bytes and fails. It fails
    // with a budget of 2^40 too, so the pixel limit holds apart from the caller's budget. 8193 x 1
    // needs only 32772 bytes and is refused for its side alone.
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
        {"one pixel", texfix::png_header_only(1, 1), k64MiB, nullptr},
        {"one-pixel WebP", texfix::webp_lossless(1, 1, texfix::pattern(1, 1)), k64MiB, nullptr},
        {"one column of 8192", texfix::png_header_only(1, 8192), k64MiB, nullptr},
        {"height above 8192", texfix::png_header_only(1, 8193), k64MiB,
         "texture image dimensions exceed 8192 pixels per side"},
        {"4096x4097 over the pixel limit whatever the budget", texfix::png_header_only(4096, 4097), uint64_t(1) << 40,
         "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
        {"RIFF/WEBP in 12 bytes", bytes_of({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}), k64MiB,
         "malformed WebP texture image header"},
        {"WEBP without RIFF", bytes_of({'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 0, 0}), k64MiB,
         "texture image must be PNG, JPEG, or WebP"},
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
        {"PNG signature alone", bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), k64MiB,
         "malformed PNG texture image header"},
        {"FF without D8", bytes_of({0xFF, 0x00, 0xFF, 0xD8}), k64MiB, "texture image must be PNG, JPEG, or WebP"},
        {"D8 without FF", bytes_of({0x00, 0xD8, 0xFF, 0xD8}), k64MiB, "texture image must be PNG, JPEG, or WebP"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The sevens and the stale text must both go: a refusal has to zero the probe, and a
        // success has to clear the message.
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
    // Zero padding after a valid header brings the file to the limit exactly, which is still
    // accepted; the one byte pushed below tips it over.
    big.resize(k64MiB);
    TextureImageProbe probe;
    std::string error;
    EXPECT_TRUE(texture_image_probe(big.data(), big.size(), k64MiB, probe, error)) << error;
    EXPECT_EQ(probe.width, 4u);
    big.push_back(0);
    EXPECT_FALSE(texture_image_probe(big.data(), big.size(), k64MiB, probe, error));
    EXPECT_EQ(error, "texture image exceeds 64 MiB encoded limit");
    // A null pointer with a length and a valid pointer with length 0 both count as empty.
    EXPECT_FALSE(texture_image_probe(nullptr, 10, k64MiB, probe, error));
    EXPECT_EQ(error, "texture image is empty");
    EXPECT_FALSE(texture_image_probe(big.data(), 0, k64MiB, probe, error));
    EXPECT_EQ(error, "texture image is empty");
}

TEST(TextureImage, DecodesEachFormatToPackedRgba) {
    // Its alpha runs from 255 down to 243 over these 13 columns. It is never 0, so lossless WebP
    // keeps the colours and the result can be compared byte for byte.
    const std::vector<uint8_t> rgba = texfix::pattern(13, 7);
    struct {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t format;
        // True where the format is lossless and must give the pattern back. The JPEG is lossy and
        // made from flat grey instead, so only its size and the first pixel's alpha are checked.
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
        error = "stale";
        ASSERT_TRUE(texture_image_decode(c.file.data(), c.file.size(), k64MiB, image, error)) << error;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(image.width, 13u);
        EXPECT_EQ(image.height, 7u);
        // 13 * 7 * 4 = 364 bytes: rows follow each other without padding.
        ASSERT_EQ(image.pixels.size(), 13u * 7 * 4);
        if (c.exact) EXPECT_EQ(image.pixels, rgba);
        else EXPECT_EQ(image.pixels[3], 255);  // JPEG carries no alpha
    }
}

TEST(TextureImage, ProgressiveJpegsDecodeAndHostileOnesAreRefusedWithoutHarm) {
    // Colour and grey files must both come out as four-channel pixels.
    for (const int components : {3, 1}) {
        const std::vector<uint8_t> file = hostile_jpeg::progressive(48, 40, components);
        DecodedTextureImage image;
        std::string error;
        ASSERT_TRUE(texture_image_decode(file.data(), file.size(), k64MiB, image, error)) << error;
        ASSERT_EQ(image.pixels.size(), 48u * 40 * 4);
        // The gradient survives the lossy round trip closely.
        const uint8_t* p = &image.pixels[(size_t(10) * 48 + 20) * 4];
        // Red at x 20, y 10 was written as 140 + 30 = 170, well away from 256, where the gradient
        // wraps to 0 and lossy coding would blur the jump.
        EXPECT_NEAR(p[0], (20 * 7 + 10 * 3) % 256, 12);
        EXPECT_EQ(p[3], 255);
    }
    // A fuzzed pack of progressive JPEGs: each is decoded or refused with the
    // payload or header message, never anything worse.
    for (const auto& [name, file] : hostile_jpeg::pack()) {
        SCOPED_TRACE(name);
        DecodedTextureImage image;
        std::string error;
        // Either outcome passes, since a decoder may make do with damaged data. What must hold is
        // that the outputs agree with the result: a full pixel buffer on success, an empty one on
        // refusal.
        if (texture_image_decode(file.data(), file.size(), k64MiB, image, error)) {
            EXPECT_EQ(image.pixels.size(), size_t(image.width) * image.height * 4);
        } else {
            EXPECT_TRUE(error == "malformed PNG/JPEG texture image payload" ||
                        error == "malformed JPEG texture image header")
                << error;
            EXPECT_TRUE(image.pixels.empty());
        }
    }
    // Scans repeated past any encoder's count are refused, not decoded for ever:
    // 500 scans decode, the 501st is refused.
    const std::vector<uint8_t> base = hostile_jpeg::progressive(16, 16);
    // Counts the start-of-scan segments the encoder wrote. scan_repeated adds copies to these, so
    // the copies needed are the wanted total less this count: if the base had 10 scans, 490 copies
    // would make 500.
    int scans = 0;
    for (const hostile_jpeg::Segment& seg : hostile_jpeg::segments(base)) scans += seg.marker == 0xDA;
    DecodedTextureImage image;
    std::string error;
    const std::vector<uint8_t> at_limit = hostile_jpeg::scan_repeated(base, 500 - scans);
    EXPECT_TRUE(texture_image_decode(at_limit.data(), at_limit.size(), k64MiB, image, error)) << error;
    const std::vector<uint8_t> endless = hostile_jpeg::scan_repeated(base, 501 - scans);
    EXPECT_FALSE(texture_image_decode(endless.data(), endless.size(), k64MiB, image, error));
    EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");
}

// A w x h baseline JPEG of a stored-CMYK gradient with the Adobe marker, kept
// as CMYK or converted to YCCK by the encoder, without subsampling.
std::vector<uint8_t> adobe_jpeg(int w, int h, bool ycck) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager has to be set before jpeg_create_compress, which reports through it. The
    // standard one ends the process on a fatal error, so a failure here stops the whole test run.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the output itself and leaves it to the caller to free.
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    // Comes after jpeg_set_defaults, which would otherwise choose the colour space from the input.
    // For both CMYK and YCCK this call also turns the Adobe marker on.
    jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
    // Must follow jpeg_set_colorspace, which fills in the sampling factors itself, 2 x 2 for Y and
    // K in YCCK. With all at 1 nothing is upsampled on decoding, so two decoders cannot differ by
    // their upsampling filters.
    for (int c = 0; c < 4; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(w) * 4);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = int(cinfo.next_scanline);
        for (int x = 0; x < w; ++x) {
            // In the 96 x 16 image of the fold test no sample wraps: the first rises to 190, the
            // second falls to 160, the third reaches 225 and black stays between 68 and 223. The
            // gradients therefore have no sharp edges.
            row[size_t(x) * 4 + 0] = uint8_t(x * 2);
            row[size_t(x) * 4 + 1] = uint8_t(255 - x);
            row[size_t(x) * 4 + 2] = uint8_t(y * 15);
            row[size_t(x) * 4 + 3] = uint8_t(128 + x - y * 4);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    // Flushes the last data and sets mem and size, so the copy has to wait for it and must be made
    // before mem is freed.
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

// The stored CMYK samples libjpeg decodes from a file.
std::vector<uint8_t> stored_cmyk(const std::vector<uint8_t>& file) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Set between jpeg_read_header, which picks a default, and jpeg_start_decompress, which fixes
    // the conversion. YCCK is turned back into CMYK, and the samples stay inverted as stored,
    // because libjpeg does not undo that.
    cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&cinfo);
    // The output size is known only once jpeg_start_decompress has run.
    std::vector<uint8_t> out(size_t(cinfo.output_width) * cinfo.output_height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each row is decoded straight into its place in out; jpeg_read_scanlines moves
        // output_scanline on, which ends the loop.
        JSAMPROW rows[1] = {out.data() + size_t(cinfo.output_scanline) * cinfo.output_width * 4};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// Adobe CMYK and YCCK files store inverted CMYK: each colour is its stored
// sample times the stored black, over 255 and rounded, and alpha is opaque.
TEST(TextureImage, AdobeCmykAndYcckFoldToRgb) {
    for (const bool ycck : {false, true}) {
        SCOPED_TRACE(ycck ? "YCCK" : "CMYK");
        const std::vector<uint8_t> file = adobe_jpeg(96, 16, ycck);
        // The reference is decoded from the same file, not taken from the gradient, so the loss of
        // JPEG coding is on both sides and the comparison can be exact.
        const std::vector<uint8_t> cmyk = stored_cmyk(file);
        DecodedTextureImage image;
        std::string error;
        ASSERT_TRUE(texture_image_decode(file.data(), file.size(), k64MiB, image, error)) << error;
        ASSERT_EQ(image.pixels.size(), cmyk.size());
        // Counted rather than expected one by one, so a wrong fold gives one failure and not up to
        // 6144.
        int mismatches = 0;
        for (size_t i = 0; i < cmyk.size(); i += 4) {
            // For example, a stored colour of 201 with black 128 gives 25728 / 255 = 100.9, so
            // 101; cutting off the fraction would give 100.
            const unsigned k = cmyk[i + 3];
            for (size_t c = 0; c < 3; ++c)
                mismatches += image.pixels[i + c] != uint8_t(std::lround(cmyk[i + c] * k / 255.0));
            mismatches += image.pixels[i + 3] != 255;
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// Every path through the decoders gives their memory back: probes, decodes
// and refusals repeated many times leave the heap as it was.
TEST(TextureImage, DecodersReleaseTheirMemoryOnEveryPath) {
    const std::vector<uint8_t> jpeg = texfix::jpeg(16, 16), png = texfix::png(4, 4, 4, texfix::pattern(4, 4));
    // Inputs that leave the decoder at different points: a JPEG marker without a header, a JPEG
    // cut at two thirds, a CMYK file that needs the fold, a PNG that passes the probe but has no
    // pixels, and a JPEG that goes past the scan limit during decoding.
    const std::vector<uint8_t> jpeg_header = bytes_of({0xFF, 0xD8}),
                               jpeg_cut(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 2 / 3)),
                               cmyk = adobe_jpeg(16, 16, false), png_header = texfix::png_header_only(4, 4),
                               endless = hostile_jpeg::scan_repeated(hostile_jpeg::progressive(16, 16), 600);
    // The decode runs even where the probe refused. The outputs are local, so their memory is gone
    // by the end of a round and does not count as growth.
    auto round = [&] {
        TextureImageProbe probe;
        DecodedTextureImage image;
        std::string error;
        for (const std::vector<uint8_t>* f : {&jpeg, &png, &jpeg_header, &jpeg_cut, &cmyk, &png_header, &endless}) {
            texture_image_probe(f->data(), f->size(), k64MiB, probe, error);
            texture_image_decode(f->data(), f->size(), k64MiB, image, error);
        }
    };
    // A first round before measuring, so that memory the libraries set up once and keep is already
    // in the starting figure.
    round();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 200; ++i) round();
    // The 64 KiB allows for small shifts in the heap. Over 200 rounds, a leak of 328 bytes a round
    // adds 65600 bytes and fails.
    EXPECT_LT(mallinfo2().uordblks, before + 64 * 1024);
}

// A w x 1 sixteen-bit grey PNG of the given samples, without gAMA or sRGB.
std::vector<uint8_t> grey16_png(const std::vector<uint16_t>& samples) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Appends one PNG chunk. The length counts the body alone, while the CRC covers the type and
    // the body, hence the start taken after the length and the extra 4. For IHDR that is a length
    // of 13 and a CRC over 17 bytes.
    auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
        texfix::put_be32(v, uint32_t(body.size()));
        const size_t at = v.size();
        v.insert(v.end(), type, type + 4);
        v.insert(v.end(), body.begin(), body.end());
        texfix::put_be32(v, uint32_t(crc32(0, v.data() + at, uInt(body.size() + 4))));
    };
    std::vector<uint8_t> ihdr;
    texfix::put_be32(ihdr, uint32_t(samples.size()));
    texfix::put_be32(ihdr, 1);
    // Bit depth 16, colour type 0 for grey, then the standard compression and filter methods and
    // no interlacing.
    ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});
    chunk("IHDR", ihdr);
    std::vector<uint8_t> row = {0};  // no filter
    // PNG stores sixteen-bit samples high byte first.
    for (uint16_t x : samples) row.insert(row.end(), {uint8_t(x >> 8), uint8_t(x)});
    std::vector<uint8_t> z(compressBound(uLong(row.size())));
    // Goes in as the room available and comes back as the length written. The buffer is then cut
    // to it, or IDAT would carry stray zeros after the compressed data.
    uLongf zn = uLongf(z.size());
    compress(z.data(), &zn, row.data(), uLong(row.size()));
    z.resize(zn);
    chunk("IDAT", z);
    chunk("IEND", {});
    return v;
}

// Sixteen-bit samples are taken as stored, like eight-bit ones: their high byte, rounded.
TEST(TextureImage, SixteenBitPngSamplesAreTakenAsStored) {
    // The expected bytes are the samples over 257: 0x4040 is 16448, which gives 64. A decoder that
    // took sixteen-bit samples as linear light and converted them to sRGB would give about 137
    // there.
    const std::vector<uint8_t> file = grey16_png({0x0000, 0x4040, 0x8080, 0xFFFF});
    DecodedTextureImage image;
    std::string error;
    ASSERT_TRUE(texture_image_decode(file.data(), file.size(), k64MiB, image, error)) << error;
    const std::vector<uint8_t> expected = {0, 0, 0, 255, 64, 64, 64, 255, 128, 128, 128, 255, 255, 255, 255, 255};
    EXPECT_EQ(image.pixels, expected);
}

TEST(TextureImage, GreyPngGainsOpaqueAlpha) {
    // Each grey value must be repeated in red, green and blue, with alpha 255 added.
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
    // A consistent old 3 x 1 image, 12 bytes, which the failed decode must clear and not leave
    // behind.
    image.width = 3;
    image.height = 1;
    image.pixels.assign(12, 1);
    std::string error;
    EXPECT_FALSE(texture_image_decode(huge.data(), huge.size(), k64MiB, image, error));
    EXPECT_EQ(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.height, 0u);
    EXPECT_TRUE(image.pixels.empty());

    // Only 1024 bytes when decoded, so the budget lets it through and the failure comes from the
    // empty pixel data.
    const std::vector<uint8_t> header_only = texfix::png_header_only(16, 16);
    EXPECT_FALSE(texture_image_decode(header_only.data(), header_only.size(), k64MiB, image, error));
    EXPECT_EQ(error, "malformed PNG/JPEG texture image payload");

    std::vector<uint8_t> webp = texfix::webp_lossless(16, 16, texfix::pattern(16, 16));
    // The first 30 bytes stay whole. They cover the RIFF header, the chunk header and the lossless
    // signature and size, 12 + 8 + 5 = 25 bytes, so the header still reads well and the refusal
    // names the payload.
    for (size_t i = 30; i < webp.size(); ++i) webp[i] = 0xA5;
    EXPECT_FALSE(texture_image_decode(webp.data(), webp.size(), k64MiB, image, error));
    EXPECT_EQ(error, "malformed WebP texture image payload");
    EXPECT_EQ(image.height, 0u);
    EXPECT_TRUE(image.pixels.empty());
}

}  // namespace
