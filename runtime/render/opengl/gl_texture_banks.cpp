// Mod texture banks: 16-bit textures a mod supplies that textured draws sample
// in place of VRAM. A bank's texture is made on its first selection and kept
// until the mod layer forgets its range or the context goes.
#include <algorithm>

#include "runtime/bus/mod_services.h"
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

TextureBanks banks;

namespace {

constexpr uint32_t kBankCount = 65536;

// The bank's texels as a single-channel 16-bit integer texture; 0 when the mod
// layer has none or GL refuses them.
GLuint make_bank_texture(uint32_t bank)
{
    int w = 0, h = 0;
    const void* pixels = g_mod_services.mod_texture_bank_pixels(bank, &w, &h);
    if (!pixels || w <= 0 || h <= 0) return 0;
    // Errors left by earlier calls must not be taken for this upload's.
    for (int i = 0; i < 16 && gl.GetError() != GL_NO_ERROR; ++i) {
    }
    GLint alignment = 4, row_length = 0, unpack_buffer = 0;
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    GLuint t = make_tex(GL_R16UI, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, pixels);
    const bool failed = gl.GetError() != GL_NO_ERROR;
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack_buffer));
    if (failed) {
        gl.DeleteTextures(1, &t);
        return 0;
    }
    return t;
}

int32_t select_bank(uint32_t bank)
{
    bank &= 0xFFFF;
    banks.selected_live_clut = 0;
    if (bank == 0) {
        banks.selected = 0;
        return 1;
    }
    if (!gl_renderer_texture_banks_supported()) return 0;
    GLuint& t = banks.tex[bank];
    if (!t) t = make_bank_texture(bank);
    if (!t) return 0;
    banks.selected = t;
    return 1;
}

}  // namespace

void banks_context_reset()
{
    std::fill(banks.tex.begin(), banks.tex.end(), 0);
    banks_deselect();
}

void banks_deselect()
{
    banks.selected = 0;
    banks.selected_live_clut = 0;
}

}  // namespace glr

using namespace glr;

extern "C" {

int32_t gl_renderer_select_texture_bank(uint32_t bank)
{
    gl_renderer_render_thread_sync("select_texture_bank");
    return select_bank(bank);
}

int32_t gl_renderer_select_texture_bank_live_clut(int32_t bank)
{
    gl_renderer_render_thread_sync("select_texture_bank_live_clut");
    if (!select_bank(uint32_t(bank))) return 0;
    if (int16_t(bank) != 0) banks.selected_live_clut = 1;
    return 1;
}

void gl_renderer_forget_texture_bank_range(uint32_t first, uint32_t count)
{
    if (first == 0 || first > 0xFFFF || count == 0 || uint64_t(first) + count > kBankCount) return;
    gl_renderer_render_thread_sync("forget_texture_bank_range");
    if (rs.ctx) {
        flush_flat(SITE_BANKS);
        flush_tex(SITE_BANKS);
        hiw_flush_queue();
    }
    for (uint32_t b = first; b < first + count; ++b) {
        GLuint& t = banks.tex[b];
        if (!t) continue;
        if (banks.selected == t) banks_deselect();
        if (texb.bank_tex == t) {
            texb.bank_tex = 0;
            texb.live_clut = 0;
        }
        if (rs.ctx) gl.DeleteTextures(1, &t);
        t = 0;
    }
}

}  // extern "C"
