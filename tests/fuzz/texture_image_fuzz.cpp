// Replacement images as a pack author may hand them over: every input is probed
// and then decoded within a budget, and the two must agree. The decoders are
// the system's packaged libpng, libjpeg-turbo and libwebp (fuzzed upstream, not
// instrumented here): this target drives them through our probe, limits and
// error handling. With BRINEFALL_FUZZ_SEED_DIR set, the start writes one small
// image of each accepted encoding there as seeds, and the progressive JPEGs of
// a hostile texture pack.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stb_image_write.h>
#include <webp/encode.h>

#include "runtime/textures/texture_image.h"
#include "tests/textures/hostile_jpeg.h"

namespace {

// Small enough that one input decodes quickly under the sanitizers.
constexpr uint64_t kBudget = 1024 * 1024;

void write_seed(const std::string& path, const void* data, size_t size)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = std::getenv("BRINEFALL_FUZZ_SEED_DIR");
    if (!dir) return 0;
    std::vector<uint8_t> rgba(8 * 8 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 37);
    const std::string base = std::string(dir) + "/seed";
    stbi_write_png((base + ".png").c_str(), 8, 8, 4, rgba.data(), 32);
    stbi_write_png((base + "-grey.png").c_str(), 8, 8, 1, rgba.data(), 8);
    stbi_write_jpg((base + ".jpg").c_str(), 8, 8, 4, rgba.data(), 80);
    uint8_t* webp = nullptr;
    if (const size_t size = WebPEncodeLosslessRGBA(rgba.data(), 8, 8, 32, &webp)) write_seed(base + ".webp", webp, size);
    WebPFree(webp);
    if (const size_t size = WebPEncodeRGBA(rgba.data(), 8, 8, 32, 75.0f, &webp)) write_seed(base + "-lossy.webp", webp, size);
    WebPFree(webp);
    const std::vector<uint8_t> progressive = hostile_jpeg::progressive(24, 16);
    write_seed(base + "-progressive.jpg", progressive.data(), progressive.size());
    for (const auto& [name, file] : hostile_jpeg::pack())
        write_seed(base + "-" + name + ".jpg", file.data(), file.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TextureImageProbe probe;
    DecodedTextureImage image;
    std::string probe_error, decode_error;
    const bool probed = texture_image_probe(data, size, kBudget, probe, probe_error);
    const bool decoded = texture_image_decode(data, size, kBudget, image, decode_error);
    if (!probed && decoded) std::abort();
    if (decoded && (image.width != probe.width || image.height != probe.height ||
                    image.pixels.size() != size_t(image.width) * image.height * 4))
        std::abort();
    if (!decoded && (image.width || image.height || !image.pixels.empty() || decode_error.empty())) std::abort();
    return 0;
}
