#pragma once
// The console-faithful drawing path used while the reference GPU timing model
// runs the command stream: the software rasteriser's source rasterisers with
// their texture and palette cache, and the GPU's decode for them.
#include <cstdint>

extern "C" {

// Texture parameters of one source primitive.
struct SourceTexture {
    uint32_t uv[3];         // u bits 0-7, v bits 8-15, per vertex
    uint32_t window;        // the 20-bit GP0(E2h) payload
    uint16_t page;          // GP0(E1h) layout, bits 0-8
    uint16_t palette;       // the palette (CLUT) word
    uint32_t raw;           // 1: texels unmodulated
    uint32_t load_palette;  // 1: the palette cache is checked and loaded
};

// A non-triangle source command: fill, copy, rectangle or line.
struct SourceBlock {
    const uint32_t* words;
    uint32_t mode;     // E1h state: page bits 0-8, dither 9, draw-to-display 10, flips 12-13
    uint32_t window;
    int32_t x, y;      // first vertex, draw offset added
    uint32_t skip_rows;
    int32_t clip_x1, clip_y1, clip_x2, clip_y2;  // inclusive
    uint32_t skip_parity;
};

struct SourcePixelContext {
    uint32_t fetch_count;
    uint32_t depth;  // 0 4-bit, 1 8-bit, 2 15-bit
    const SourceTexture* texture;
    uint32_t dither;
};

// Texture-cache control operations.
enum SourceTextureOp : int32_t {
    SOURCE_TEX_POWER_ON = 0,
    SOURCE_TEX_CLEAR_CACHE = 1,  // GP0(01h)
    SOURCE_TEX_VRAM_WRITE = 2,
    SOURCE_TEX_PAGE = 3,         // GP0(E1h)
    SOURCE_TEX_GPU_RESET = 4,    // GP1(00h)
    SOURCE_TEX_POLYGON_PAGE = 5,
};

constexpr uint32_t kSourceTextureWireBytes = 4624;

int32_t sw_source_texture_control(int32_t op, uint32_t value);
int32_t sw_draw_source_triangle(const int32_t x[3], const int32_t y[3], const uint32_t colours[3],
                                int32_t gouraud, int32_t dither, int32_t skip_rows, int32_t skip_parity,
                                const SourceTexture* texture, uint32_t* fetch_count);
int32_t sw_draw_source_block(const SourceBlock* block, uint32_t* fetch_count);
int32_t source_put_pixel(SourcePixelContext* ctx, int32_t x, int32_t y, int32_t dither_row, int32_t r,
                         int32_t g, int32_t b, int32_t u, int32_t v);
int32_t sw_source_texture_snapshot_bytes(void);
int32_t sw_source_texture_snapshot_write(uint8_t* out);
int32_t sw_source_texture_snapshot_read(const uint8_t* data, uint32_t length, int32_t apply);

// The renderer-interface entries: only the software backend at scale 1 draws.
int32_t gr_draw_source_triangle(const int32_t x[3], const int32_t y[3], const uint32_t colours[3],
                                int32_t gouraud, int32_t dither, int32_t skip_rows, int32_t skip_parity,
                                const SourceTexture* texture, uint32_t* fetch_count);
int32_t gr_draw_source_block(const SourceBlock* block, uint32_t* fetch_count);
int32_t gr_source_texture_control(int32_t op, uint32_t value);

// The GPU's decode: one polygon packet (variant 0: vertices 0-2, variant 1 a
// quad's second half, vertices 1-3) drawn through the source path; returns the
// texture words fetched.
uint32_t gpu_source_draw_triangle(const uint32_t* words, int32_t variant);
// The reference model's dispatch sink: kind, word count, then the words.
int32_t gpu_source_dispatch(int32_t kind, int32_t words, const uint32_t* data);

}  // extern "C"

namespace source_dispatch {
constexpr int32_t COMMAND = 1;
constexpr int32_t QUAD_FIRST = 2;
constexpr int32_t QUAD_SECOND = 3;
constexpr int32_t DATA_WORD = 4;
}
