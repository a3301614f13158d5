#pragma once
// Real image files and pack folders for the texture tests: PNG and JPEG through
// stb_image_write, WebP through libwebp's encoder, headers crafted where only the
// header matters (a file that declares huge dimensions but holds no pixels).
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stb_image_write.h>
#include <webp/encode.h>
#include <xxhash.h>

namespace texfix {

namespace fs = std::filesystem;

inline std::vector<uint8_t> png(int w, int h, int comp, const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* v = static_cast<std::vector<uint8_t>*>(ctx);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, w, h, comp, pixels.data(), w * comp);
    return out;
}

// A w x h RGBA image whose pixel (x, y) is (x, y, x ^ y, 255 - x mod 128), each mod 256.
inline std::vector<uint8_t> pattern(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* q = &p[(size_t(y) * w + x) * 4];
            q[0] = uint8_t(x);
            q[1] = uint8_t(y);
            q[2] = uint8_t(x ^ y);
            q[3] = uint8_t(255 - x % 128);  // never 0: lossless WebP may drop colours under alpha 0
        }
    return p;
}

inline std::vector<uint8_t> png_rgba(int w, int h) { return png(w, h, 4, pattern(w, h)); }

inline std::vector<uint8_t> jpeg(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 128), out;
    stbi_write_jpg_to_func(
        [](void* ctx, void* data, int size) {
            auto* v = static_cast<std::vector<uint8_t>*>(ctx);
            v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, w, h, 3, rgb.data(), 90);
    return out;
}

inline std::vector<uint8_t> webp_lossless(int w, int h, const std::vector<uint8_t>& rgba) {
    uint8_t* data = nullptr;
    const size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &data);
    std::vector<uint8_t> out(data, data + size);
    WebPFree(data);
    return out;
}

inline void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// Signature, IHDR and an empty IDAT: enough for a header reader, nothing to decode.
inline std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put_be32(v, 13);
    const size_t type_at = v.size();
    v.insert(v.end(), {'I', 'H', 'D', 'R'});
    put_be32(v, w);
    put_be32(v, h);
    v.insert(v.end(), {8, 6, 0, 0, 0});
    put_be32(v, uint32_t(crc32(0, v.data() + type_at, 17)));
    // An empty IDAT ends the header scan at once, however long the file.
    put_be32(v, 0);
    v.insert(v.end(), {'I', 'D', 'A', 'T'});
    put_be32(v, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4)));
    return v;
}

// A RIFF/WEBP file whose extended header announces an animation.
inline std::vector<uint8_t> webp_animated_header(uint32_t w, uint32_t h) {
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0};
    v.push_back(0x02);  // animation flag
    v.insert(v.end(), {0, 0, 0});
    for (uint32_t d : {w - 1, h - 1}) v.insert(v.end(), {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16)});
    const std::vector<uint8_t> anim = {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    v.insert(v.end(), anim.begin(), anim.end());
    const uint32_t riff = uint32_t(v.size() - 8);
    for (int i = 0; i < 4; ++i) v[4 + i] = uint8_t(riff >> (8 * i));
    return v;
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "brinefall-tex-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// XXH3-64 of 16-bit words written low byte first, in one call: the DuckStation
// layout's hashes, computed independently of the pack.
inline uint64_t xxh_le(const uint16_t* words, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(uint8_t(words[i]));
        bytes.push_back(uint8_t(words[i] >> 8));
    }
    return XXH3_64bits(bytes.data(), bytes.size());
}

inline std::string hex16(uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016llX", (unsigned long long)v);
    return b;
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace texfix
