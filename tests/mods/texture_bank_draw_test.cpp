// Mod texture banks drawn end to end: a mod defines a bank and places a
// shaded textured triangle packet in its packet arena; the GPU finds the bank
// in the packet and the OpenGL renderer samples the bank instead of VRAM. A
// host background tile names its bank in its slot and reads the live palette.
#include <vector>

#include "mods/mod_hooks.h"
#include "mods/mod_host_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/machine/machine.h"
#include "runtime/render/opengl/gl_internal.h"
#include "tests/render_opengl/gl_fixture.h"

namespace {

constexpr uint16_t kBlue = 0x7C00, kGrey = 0x4210, kRed = 0x001F, kGreen = 0x03E0;
constexpr uint32_t kBank = 0x0105;

struct TextureBankDraw : GlTest {
    uint32_t arena = 0;
    void SetUp() override
    {
        static std::vector<uint8_t> bios(512 * 1024, 0);
        ASSERT_EQ(machine_memory_init(bios.data(), bios.size()), 1);
        start(1, false);
        mod_runtime_install_services();
        mod_texture_banks_set_forget_hook(gl_renderer_forget_texture_bank_range);
        ASSERT_EQ(mod_texture_banks_reset_session(), 1);
        arena = psx_mod_alloc_texture_packet_memory(64, 4);
        ASSERT_NE(arena, 0u);
        gp0({0x02FF0000, xy(0, 0), xy(64, 64)});  // VRAM's texture page: blue
    }
    void TearDown() override
    {
        mod_texture_banks_reset_session();
        mod_texture_banks_set_forget_hook(nullptr);
        mod_services_reset_defaults();
        GlTest::TearDown();
    }
    static void define(uint32_t bank, uint16_t texel)
    {
        const std::vector<uint16_t> texels(64 * 64, texel);
        ASSERT_EQ(psx_mod_define_texture_bank(bank, 64, 64, texels.data()), 1);
    }
    // A raw shaded textured triangle at (0, 256) sampling the 15-bit page at
    // (0, 0); the bank number rides in the top bytes of colours 1 and 2.
    static std::vector<uint32_t> packet(uint32_t bank)
    {
        const uint32_t page = 2u << 7;
        return {0x35808080,        xy(0, 256),  0,
                (bank & 0xFF) << 24 | 0x808080, xy(32, 256), page << 16 | 32,
                (bank >> 8) << 24 | 0x808080,   xy(0, 288),  32u << 8};
    }
    // Draws the packet as read from guest address `source` on a grey background; the colour inside it.
    uint16_t draw(uint32_t bank, uint32_t source)
    {
        gp0({0x02848484, xy(0, 256), xy(64, 64)});
        const std::vector<uint32_t> words = packet(bank);
        for (size_t i = 0; i < words.size(); ++i) psx_host_write_word(source + uint32_t(i) * 4, words[i]);
        // As a DMA transfer hands them over: the packet's words with its address.
        gpu_set_gp0_source(source);
        for (uint32_t w : words) gpu_write_gp0(w);
        gl_renderer_sync_cpu();
        return px(4, 260);
    }
};

TEST_F(TextureBankDraw, ArenaPacketsSampleTheirBankAndForgottenBanksAreMadeAgain)
{
    define(kBank, kRed);
    EXPECT_EQ(draw(kBank, arena), kRed) << "the bank's texels, not VRAM's";
    EXPECT_NE(glr::banks.tex[kBank], 0u);
    EXPECT_EQ(glr::banks.selected, 0u) << "deselected after the draw";
    EXPECT_EQ(draw(kBank, 0x80010000), kBlue) << "the same words outside an arena draw from VRAM";
    EXPECT_EQ(draw(0x0207, arena), kGrey) << "a bank without texels drops the triangle";

    // The mod replaces the bank: the renderer forgets the old texture and makes the new one.
    ASSERT_EQ(psx_mod_forget_texture_bank_range(kBank, 1), 1);
    EXPECT_EQ(glr::banks.tex[kBank], 0u);
    define(kBank, kGreen);
    EXPECT_EQ(draw(kBank, arena), kGreen);

    gl_renderer_set_hd_texture_mode(1);
    EXPECT_EQ(gl_renderer_select_texture_bank(kBank), 0) << "refused while replacement textures own VRAM";
    EXPECT_EQ(gl_renderer_select_texture_bank(0), 1) << "deselecting always succeeds";
    gl_renderer_set_hd_texture_mode(0);
    EXPECT_EQ(gl_renderer_select_texture_bank_live_clut(int32_t(kBank)), 1);
    EXPECT_EQ(glr::banks.selected_live_clut, 1);
    EXPECT_EQ(gl_renderer_select_texture_bank(0), 1);
    EXPECT_EQ(glr::banks.selected_live_clut, 0);
}

TEST_F(TextureBankDraw, BankTrianglesNeedTheOpenGlRenderer)
{
    define(kBank, kRed);
    gr_set_backend(0);
    EXPECT_EQ(draw(kBank, arena), kGrey);
}

}  // namespace

namespace {

// A host background tile whose slot names a bank in live-palette form: the
// bank holds 4-bit palette indices, the palette is read from VRAM as it is
// when the tile is drawn.
struct LivePaletteTile : TextureBankDraw {
    static constexpr uint32_t kArena = 0x80140000;
    void TearDown() override
    {
        gpu_ws_bg2d_set_host_arena(0, 0);
        TextureBankDraw::TearDown();
    }
    uint16_t draw_tile(uint16_t palette_entry)
    {
        gp0({0x02848484, xy(0, 256), xy(64, 64)});
        gp0({0xA0000000, xy(0, 300), xy(2, 1), uint32_t(palette_entry) << 16});  // palette entry 1
        gp0({0xE1000000});  // 4-bit page at (0, 0)
        const uint32_t words[8] = {0x7D808080, xy(8, 260), 300u << 22, kBank << 16,
                                   0, 0, WS_BG2D_SLOT_MARKER + 1, 0};
        for (int i = 0; i < 8; ++i) psx_host_write_word(kArena + 4 + uint32_t(i) * 4, words[i]);
        gpu_set_gp0_source(kArena + 4);
        for (int i = 0; i < 3; ++i) gpu_write_gp0(words[i]);
        gl_renderer_sync_cpu();
        return px(12, 264);
    }
};

}  // namespace

TEST_F(LivePaletteTile, SamplesTheBankThroughTheLivePalette)
{
    gpu_ws_bg2d_set_host_arena(kArena, 256);
    define(kBank, 0x1111);  // every texel palette index 1
    EXPECT_EQ(draw_tile(kRed), kRed);
    EXPECT_EQ(draw_tile(kGreen), kGreen) << "the palette as VRAM holds it now";
    EXPECT_EQ(glr::banks.selected, 0u) << "deselected after the draw";
    gr_set_backend(0);
    EXPECT_EQ(draw_tile(kRed), kGrey) << "only the OpenGL renderer has banks";
}
