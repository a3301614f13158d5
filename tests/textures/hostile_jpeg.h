#pragma once
// Progressive JPEGs made with libjpeg's own encoder, and broken copies of the
// kinds a fuzzed texture pack holds: scans that name Huffman tables the file
// never defines, a file without its tables, scans repeated without end, a
// file cut short. The texture tests and the decode fuzz target's seeds share them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace hostile_jpeg {

// A w x h progressive JPEG of a simple gradient; components 1 (grey) or 3.
inline std::vector<uint8_t> progressive(int w, int h, int components = 3)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(w) * size_t(components));
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < components; ++c)
                row[size_t(x) * size_t(components) + size_t(c)] = uint8_t(x * 7 + int(cinfo.next_scanline) * 3 + c * 50);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}

// One marker segment (or, for a scan, the scan header and its entropy-coded data).
struct Segment {
    size_t at, length;  // whole segment from its 0xFF
    uint8_t marker;
};

inline std::vector<Segment> segments(const std::vector<uint8_t>& f)
{
    std::vector<Segment> out;
    size_t i = 2;  // past SOI
    while (i + 4 <= f.size() && f[i] == 0xFF) {
        const uint8_t marker = f[i + 1];
        if (marker == 0xD9) break;
        size_t end = i + 2 + (size_t(f[i + 2]) << 8 | f[i + 3]);
        if (marker == 0xDA)  // the scan's data runs to the next marker that is not a stuffed byte or restart
            while (end + 1 < f.size() && !(f[end] == 0xFF && f[end + 1] != 0 && (f[end + 1] < 0xD0 || f[end + 1] > 0xD7)))
                ++end;
        out.push_back({i, end - i, marker});
        i = end;
    }
    return out;
}

inline std::vector<uint8_t> without(const std::vector<uint8_t>& f, uint8_t marker)
{
    std::vector<uint8_t> out(f.begin(), f.begin() + 2);
    size_t tail = 2;
    for (const Segment& s : segments(f)) {
        if (s.marker != marker) out.insert(out.end(), f.begin() + long(s.at), f.begin() + long(s.at + s.length));
        tail = s.at + s.length;
    }
    out.insert(out.end(), f.begin() + long(tail), f.end());
    return out;
}

// Every scan's components name the Huffman tables `tables` (DC high nibble, AC low).
inline std::vector<uint8_t> scans_naming(std::vector<uint8_t> f, uint8_t tables)
{
    for (const Segment& s : segments(f)) {
        if (s.marker != 0xDA) continue;
        const int n = f[s.at + 4];
        for (int c = 0; c < n; ++c) f[s.at + 5 + size_t(c) * 2 + 1] = tables;
    }
    return f;
}

// The last scan written again `times` more times.
inline std::vector<uint8_t> scan_repeated(const std::vector<uint8_t>& f, int times)
{
    const std::vector<Segment> all = segments(f);
    Segment last{};
    for (const Segment& s : all)
        if (s.marker == 0xDA) last = s;
    if (!last.length) return f;
    std::vector<uint8_t> out(f.begin(), f.begin() + long(last.at + last.length));
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), f.begin() + long(last.at), f.begin() + long(last.at + last.length));
    out.insert(out.end(), f.begin() + long(last.at + last.length), f.end());
    return out;
}

// The hostile set, each with a name for messages.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> pack()
{
    const std::vector<uint8_t> colour = progressive(48, 40), grey = progressive(33, 17, 1);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out = {
        {"undefined-ac-table", scans_naming(colour, 0x03)},
        {"undefined-dc-table", scans_naming(colour, 0x30)},
        {"undefined-tables-grey", scans_naming(grey, 0x33)},
        {"no-huffman-tables", without(colour, 0xC4)},
        {"no-quant-tables", without(colour, 0xDB)},
        {"scan-repeated", scan_repeated(colour, 600)},
        {"cut-short", std::vector<uint8_t>(colour.begin(), colour.begin() + long(colour.size() * 3 / 5))},
    };
    // A scan whose spectral range is out of order.
    std::vector<uint8_t> spectral = colour;
    for (const Segment& s : segments(spectral))
        if (s.marker == 0xDA) {
            const size_t ss = s.at + 5 + size_t(spectral[s.at + 4]) * 2;
            spectral[ss] = 40;
            spectral[ss + 1] = 2;
        }
    out.push_back({"spectral-range-reversed", spectral});
    return out;
}

}  // namespace hostile_jpeg
