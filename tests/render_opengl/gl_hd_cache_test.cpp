// Replacement textures on the OpenGL rasteriser: a pack's image reaches the
// GL texture cache on the first draw that samples its texture, later draws
// reuse it, clearing the cache drops it; cached images carry mipmaps and the
// player's anisotropy; with the render thread on the same draws give the
// same picture, and the textures they sample are dumped there too.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gl_fixture.h"
#include "tests/support/fresh_process.h"
#include "gp0_corpus.h"
#include "platform/platform_gl.h"
#include "platform/png_write.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace {

namespace fs = std::filesystem;

std::string hex16(const uint16_t* words, size_t count)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(uint8_t(words[i])), bytes.push_back(uint8_t(words[i] >> 8));
    char b[20];
    std::snprintf(b, sizeof b, "%016llX", (unsigned long long)XXH3_64bits(bytes.data(), bytes.size()));
    return b;
}

// A 4-bit texture of 16 x 16 texels at VRAM (64, 0) with its palette at (0, 480).
struct Texture {
    std::vector<uint16_t> texels = std::vector<uint16_t>(4 * 16), clut = std::vector<uint16_t>(16);
    Texture()
    {
        for (size_t i = 0; i < clut.size(); ++i) clut[i] = uint16_t(0x0421 * i);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint16_t(0x3456 + i);
    }
    // The DuckStation-layout name of a replacement for the whole texture.
    std::string name() const
    {
        return "texupload-P4-" + hex16(texels.data(), texels.size()) + "-" + hex16(clut.data(), clut.size()) +
               "-4x16-0-0-16x16-P0-15.png";
    }
};

class HdCache : public GlTest {
protected:
    void SetUp() override { pack_ = fs::temp_directory_path() / ("brinefall-hd-" + std::to_string(::getpid())); }
    void TearDown() override
    {
        // The budget outlives the renderer: later tests get the default back.
        setenv("PSX_HD_GL_CACHE_MIB", "2048", 1);
        glr::hd_textures_install();
        unsetenv("PSX_HD_GL_CACHE_MIB");
        gl_renderer_render_thread_stop();
        gpu_hd_textures_shutdown();
        gl_renderer_set_texture_lod(0, 1);
        gr_set_texture_filter(0);
        GlTest::TearDown();
        std::error_code ec;
        fs::remove_all(pack_, ec);
    }
    // The renderer with a pack whose one replacement (32 x 32, solid red unless
    // given) covers the texture.
    void start_with_pack(int replace, int dump, std::vector<uint8_t> image = {}, int scale = 1)
    {
        start(scale, false);
        gpu_hd_textures_install();
        gpu_hd_textures_bind_vram(gpu_get_vram());
        fs::create_directories(pack_ / "replacements");
        if (image.empty()) {
            image.assign(32 * 32 * 3, 0);
            for (size_t i = 0; i < image.size(); i += 3) image[i] = 255;
        }
        ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / tex_.name()).c_str(), image.data(), 32, 32));
        char message[256] = "";
        ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), replace, dump, message, sizeof message), 1) << message;
    }
    // As start_with_pack, under a GL cache budget of that many MiB ("" for the setting left empty).
    void start_with_budget(const char* mib)
    {
        setenv("PSX_HD_GL_CACHE_MIB", mib, 1);
        start_with_pack(1, 0);
        glr::hd_textures_install();
        unsetenv("PSX_HD_GL_CACHE_MIB");
    }
    void upload()
    {
        Gp0Stream s;
        s.upload(0, 480, 16, 1, tex_.clut);
        s.upload(64, 0, 4, 16, tex_.texels);
        gp0(s.words);
    }
    // The whole texture as a 16 x 16 sprite at (x, y), texels as they are.
    static void sprite(int x, int y)
    {
        Gp0Stream s;
        s.draw_mode(Gp0Stream::page(1, 0, 0, 0));
        s.sprite(0x808080, false, true, x, y, 0, 0, Gp0Stream::clut(0, 480), 16, 16);
        gp0(s.words);
    }
    // The hi-res surface (the VRAM words follow the CPU copy, which keeps native texels).
    static std::vector<uint8_t> picture(int x, int y, int w, int h)
    {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        EXPECT_EQ(gl_renderer_read_display_rgb(x, y, w, h, rgb.data()), 1);
        return rgb;
    }
    static bool red(int x, int y)
    {
        const std::vector<uint8_t> p = picture(x, y, 1, 1);
        return p[0] >= 248 && p[1] == 0 && p[2] == 0;
    }
    static GpuHdTexturesDiag diag()
    {
        GpuHdTexturesDiag d{};
        gpu_hd_textures_get_diag(&d);
        return d;
    }
    GLint tex_parameter(GLuint tex, GLenum name)
    {
        using Fn = void (*)(GLenum, GLenum, GLint*);
        auto get = reinterpret_cast<Fn>(platform::gl_proc_address(glr::rs.ctx, "glGetTexParameteriv"));
        GLint v = -1;
        gl.BindTexture(GL_TEXTURE_2D, tex);
        get(GL_TEXTURE_2D, name, &v);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        return v;
    }

    fs::path pack_;
    Texture tex_;
};

}  // namespace

TEST_F(HdCache, TheFirstDrawCachesTheImageLaterDrawsReuseItAndAClearDropsIt)
{
    start_with_pack(1, 0);
    upload();
    sprite(100, 100);
    EXPECT_TRUE(red(108, 108)) << "the replacement's red";
    EXPECT_EQ(diag().gl_uploads, 1u);

    // The session hands out no pixels for an image the renderer holds.
    GpuHdTextureImage img{};
    const int32_t whole[4] = {0, 0, 15, 15};
    ASSERT_EQ(gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, &img), 1);
    EXPECT_EQ(img.pixels, nullptr);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(gl_renderer_hd_texture_cached(img.key, img.generation, &w, &h), 1);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 32u);
    EXPECT_EQ(gl_renderer_hd_texture_cached(img.key, img.generation + 1, &w, &h), 0);
    gpu_hd_textures_release_image(&img);

    sprite(140, 100);
    EXPECT_TRUE(red(148, 108));
    EXPECT_EQ(diag().gl_uploads, 1u) << "drawn from the cache";
    EXPECT_GE(diag().applied_draws, 2u);

    // A clear draws what is queued with the images first, then gives their textures back.
    sprite(160, 100);
    const GLuint cached_texture = glr::texb.hd_tex;
    gl_renderer_clear_hd_texture_cache();
    EXPECT_EQ(gl_renderer_hd_texture_cached(img.key, img.generation, &w, &h), 0);
    EXPECT_TRUE(red(168, 108)) << "the draw queued before the clear";
    using IsTexture = GLboolean (*)(GLuint);
    auto is_texture = reinterpret_cast<IsTexture>(platform::gl_proc_address(glr::rs.ctx, "glIsTexture"));
    EXPECT_FALSE(is_texture(cached_texture));
    // An error some earlier GL call left behind is not the upload's own.
    gl.Enable(GLenum(0xFFFF));
    sprite(180, 100);
    EXPECT_TRUE(red(188, 108));
    EXPECT_EQ(diag().gl_uploads, 2u) << "uploaded again";
}

// Within the budget the cache keeps every image drawn: a second texture's
// replacement, of one pixel, joins the first without making it go.
TEST_F(HdCache, ImagesWithinTheBudgetAreAllKept)
{
    start_with_pack(1, 0);
    Texture other;
    for (uint16_t& t : other.texels) t = uint16_t(t ^ 0x1111);
    // A single blue pixel: the smallest image a pack can hold.
    const std::vector<uint8_t> blue{0, 0, 255};
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / other.name()).c_str(), blue.data(), 1, 1));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    auto cached_now = [] {
        const int32_t whole[4] = {0, 0, 15, 15};
        GpuHdTextureImage img{};
        if (gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, &img) != 1) return std::pair<uint64_t, uint64_t>{};
        const std::pair<uint64_t, uint64_t> k{img.key, img.generation};
        gpu_hd_textures_release_image(&img);
        return k;
    };
    upload();
    sprite(100, 100);
    ASSERT_TRUE(red(108, 108));
    const auto first = cached_now();
    Gp0Stream s;
    s.upload(64, 0, 4, 16, other.texels);
    gp0(s.words);
    sprite(140, 100);
    const auto second = cached_now();
    ASSERT_NE(first, second);
    EXPECT_EQ(diag().gl_uploads, 2u);
    EXPECT_EQ(diag().gl_evictions, 0u);
    EXPECT_EQ(gl_renderer_hd_texture_cached(first.first, first.second, nullptr, nullptr), 1) << "the first stays";
    EXPECT_EQ(gl_renderer_hd_texture_cached(second.first, second.second, nullptr, nullptr), 1);
}

// An image cached for one session generation is not another generation's,
// even where the lookup's hint table puts the two in the same slot.
TEST_F(HdCache, AnotherGenerationOfTheSameImageIsNotCached)
{
    start_with_pack(1, 0);
    upload();
    sprite(100, 100);
    ASSERT_TRUE(red(108, 108));
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img{};
    ASSERT_EQ(gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, &img), 1);
    const uint64_t key = img.key, generation = img.generation;
    gpu_hd_textures_release_image(&img);
    ASSERT_EQ(gl_renderer_hd_texture_cached(key, generation, nullptr, nullptr), 1);
    // The hint table's slot for (key, generation), as the cache hashes it.
    const auto slot = [](uint64_t k, uint64_t g) {
        return size_t(((k ^ (g * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull) >> 51);
    };
    uint64_t other = generation + 1;
    while (slot(key, other) != slot(key, generation)) ++other;
    EXPECT_EQ(gl_renderer_hd_texture_cached(key, other, nullptr, nullptr), 0) << "generation " << other;
    EXPECT_EQ(gl_renderer_hd_texture_cached(key, generation + 1, nullptr, nullptr), 0);
    EXPECT_EQ(gl_renderer_hd_texture_cached(key + 1, generation, nullptr, nullptr), 0);
}

// Images that fill the whole budget still fit: one as large as it (64 MiB, the
// least a player can set, is also the most the decoder gives one image), or
// two that take the room exactly.
TEST_F(HdCache, ImagesThatFillTheWholeBudgetAreKept)
{
    start_with_budget("64");
    std::vector<uint8_t> red_px(size_t(4096) * 4096 * 3, 0);
    for (size_t i = 0; i < red_px.size(); i += 3) red_px[i] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / tex_.name()).c_str(), red_px.data(), 4096, 4096));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    upload();
    sprite(100, 100);
    EXPECT_TRUE(red(108, 108));
    EXPECT_EQ(diag().gl_uploads, 1u);

    // And two halves of it fit side by side: the second takes the room left exactly.
    Texture other;
    for (uint16_t& t : other.texels) t = uint16_t(t ^ 0x1111);
    red_px.resize(size_t(4096) * 2048 * 3);
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / tex_.name()).c_str(), red_px.data(), 4096, 2048));
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / other.name()).c_str(), red_px.data(), 4096, 2048));
    gl_renderer_clear_hd_texture_cache();
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    const uint64_t evictions = diag().gl_evictions;
    sprite(100, 100);
    Gp0Stream s;
    s.upload(64, 0, 4, 16, other.texels);
    gp0(s.words);
    sprite(140, 100);
    EXPECT_TRUE(red(148, 108));
    EXPECT_EQ(diag().gl_evictions, evictions) << "the two halves fill the budget without an eviction";
}

namespace {

PFNGLGETINTEGERVPROC s_get_integer = nullptr;
GLint s_anisotropy_limit = 0;
// A GL whose largest texture is 4096 texels a side (the pack's decoder gives up
// to 8192) and that offers anisotropic filtering up to s_anisotropy_limit (0: none).
void small_textures_get_integer(GLenum name, GLint* value)
{
    s_get_integer(name, value);
    if (name == GL_MAX_TEXTURE_SIZE) *value = std::min(*value, GLint(4096));
    if (name == 0x84FF /* GL_MAX_TEXTURE_MAX_ANISOTROPY */) *value = s_anisotropy_limit;
}

}  // namespace

// On a GL that holds smaller textures than the pack's images, an image past
// its side is not uploaded; one of exactly that side is, with no more of the
// anisotropy the player asked for than the GL has (none, or 2). The largest
// side is asked once per process, so child runs of this test start from none.
TEST_F(HdCache, ImagesPastTheLargestTextureSideAreLeftOut)
{
    const char* limit = std::getenv("HD_SMALL_GL_ANISOTROPY");
    if (!limit) {
        for (const char* env : {"HD_SMALL_GL_ANISOTROPY=0", "HD_SMALL_GL_ANISOTROPY=2"})
            EXPECT_TRUE(passes_in_a_fresh_process(env, "HdCache.ImagesPastTheLargestTextureSideAreLeftOut")) << env;
        return;
    }
    s_anisotropy_limit = std::atoi(limit);
    start_with_pack(1, 0);
    s_get_integer = gl.GetIntegerv;
    gl.GetIntegerv = small_textures_get_integer;
    gl_renderer_set_texture_lod(1, 8);
    const struct {
        int w, h;
        bool kept;
    } cases[] = {{4097, 1, false}, {4096, 1, true}, {1, 4097, false}, {1, 4096, true}};
    std::vector<Texture> textures(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (uint16_t& t : textures[i].texels) t = uint16_t(t ^ (0x1111 * (i + 1)));
        std::vector<uint8_t> rgb(size_t(cases[i].w) * cases[i].h * 3, 0x40);
        ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / textures[i].name()).c_str(), rgb.data(), cases[i].w,
                                 cases[i].h));
    }
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].w) + " x " + std::to_string(cases[i].h));
        Gp0Stream s;
        s.upload(0, 480, 16, 1, textures[i].clut);
        s.upload(64, 0, 4, 16, textures[i].texels);
        gp0(s.words);
        const uint64_t applied = diag().applied_draws;
        sprite(100, 100);
        EXPECT_EQ(diag().applied_draws > applied, cases[i].kept) << "the draw takes the replacement only when kept";
        if (cases[i].kept && s_anisotropy_limit > 0) {
            glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
            EXPECT_EQ(tex_parameter(glr::texb.hd_tex, 0x84FE /* GL_TEXTURE_MAX_ANISOTROPY */), s_anisotropy_limit);
        }
        const int32_t whole[4] = {0, 0, 15, 15};
        GpuHdTextureImage img{};
        ASSERT_EQ(gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, &img), 1);
        EXPECT_EQ(gl_renderer_hd_texture_cached(img.key, img.generation, nullptr, nullptr), cases[i].kept ? 1 : 0);
        gpu_hd_textures_release_image(&img);
    }
    gl.GetIntegerv = s_get_integer;
}

// Draws still queued when an image has to make room were made with it: they
// are drawn before its texture goes, so they show the image, not nothing.
TEST_F(HdCache, DrawsQueuedBeforeAnEvictionKeepTheirImage)
{
    start_with_budget("64");
    // Two replacements that do not fit in 64 MiB together (2900 x 2900 x 4 bytes each).
    Texture other;
    for (uint16_t& t : other.texels) t = uint16_t(t ^ 0x1111);
    std::vector<uint8_t> red_px(size_t(2900) * 2900 * 3, 0), blue(red_px.size(), 0);
    for (size_t i = 0; i < red_px.size(); i += 3) red_px[i] = 255, blue[i + 2] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / tex_.name()).c_str(), red_px.data(), 2900, 2900));
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / other.name()).c_str(), blue.data(), 2900, 2900));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    // Both textures in VRAM first (the first at page 1, the other at page 2), then
    // the two draws back to back, with nothing between them that draws the queue.
    upload();
    Gp0Stream s;
    s.upload(128, 0, 4, 16, other.texels);
    gp0(s.words);
    sprite(100, 100);
    Gp0Stream second;
    second.draw_mode(Gp0Stream::page(2, 0, 0, 0));
    second.sprite(0x808080, false, true, 140, 100, 0, 0, Gp0Stream::clut(0, 480), 16, 16);
    gp0(second.words);
    EXPECT_EQ(diag().gl_evictions, 1u) << "the second image made room";
    EXPECT_TRUE(red(108, 108)) << "the queued draw of the first image";
    const std::vector<uint8_t> p = picture(148, 108, 1, 1);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2] >= 248}), (std::vector<int>{0, 0, 1}));
}

namespace {

PFNGLGENERATEMIPMAPPROC s_generate_mipmap = nullptr;
PFNGLGENTEXTURESPROC s_gen_textures = nullptr;
GLuint s_last_texture = 0;
// A GL that refuses the mipmaps of the next image (as a driver out of memory would).
void refusing_generate_mipmap(GLenum target)
{
    s_generate_mipmap(target);
    gl.Enable(GLenum(0xFFFF));  // leaves GL_INVALID_ENUM behind
}
void noted_gen_textures(GLsizei n, GLuint* names)
{
    s_gen_textures(n, names);
    if (n > 0) s_last_texture = names[n - 1];
}

}  // namespace

// An image whose upload the GL refuses is not cached, its texture is given
// back (and no other), and the draw takes the native texels.
TEST_F(HdCache, AnUploadTheGlRefusesLeavesNothingBehind)
{
    start_with_pack(1, 0);
    // A texture of ours named as the image is wide (32), which must survive.
    std::vector<GLuint> names(4096);
    gl.GenTextures(GLsizei(names.size()), names.data());
    const auto named_as_width = std::find(names.begin(), names.end(), GLuint(32));
    const GLuint ours = named_as_width != names.end() ? *named_as_width : 0;
    if (named_as_width != names.end()) *named_as_width = 0;
    gl.DeleteTextures(GLsizei(names.size()), names.data());
    if (ours) {
        gl.BindTexture(GL_TEXTURE_2D, ours);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }
    s_generate_mipmap = gl.GenerateMipmap;
    gl.GenerateMipmap = refusing_generate_mipmap;
    s_gen_textures = gl.GenTextures;
    gl.GenTextures = noted_gen_textures;
    upload();
    const uint64_t applied = diag().applied_draws;
    sprite(100, 100);
    gl.GenerateMipmap = s_generate_mipmap;
    gl.GenTextures = s_gen_textures;
    const GLuint refused = s_last_texture;
    ASSERT_NE(refused, 0u);
    EXPECT_EQ(diag().applied_draws, applied) << "the draw took no replacement";
    EXPECT_FALSE(red(108, 108));
    EXPECT_EQ(diag().gl_uploads, 0u);
    using IsTexture = GLboolean (*)(GLuint);
    auto is_texture = reinterpret_cast<IsTexture>(platform::gl_proc_address(glr::rs.ctx, "glIsTexture"));
    EXPECT_FALSE(is_texture(refused)) << "the refused image's texture was given back";
    if (ours) {
        EXPECT_TRUE(is_texture(ours));
        gl.DeleteTextures(1, &ours);
    }
    // The next draw uploads it again, and this time it is kept.
    sprite(140, 100);
    EXPECT_TRUE(red(148, 108));
}

// The image to make room is the one drawn longest ago, an upload counting as a
// draw: one drawn twice before another was uploaded is still the older.
TEST_F(HdCache, TheImageDrawnLongestAgoMakesRoom)
{
    start_with_budget("64");
    // a (2900 x 2900) and b (2400 x 2400) fit in 64 MiB together; c (as b) fits only in place of one.
    Texture a, b, c;
    for (uint16_t& t : b.texels) t = uint16_t(t ^ 0x1111);
    for (uint16_t& t : c.texels) t = uint16_t(t ^ 0x2222);
    const std::vector<uint8_t> big(size_t(2900) * 2900 * 3, 0x80), small(size_t(2400) * 2400 * 3, 0x80);
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / a.name()).c_str(), big.data(), 2900, 2900));
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / b.name()).c_str(), small.data(), 2400, 2400));
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / c.name()).c_str(), small.data(), 2400, 2400));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    // A sprite asks for its image once per half; a triangle asks once.
    const auto draw = [](const Texture& t, bool triangle = false) {
        Gp0Stream s;
        s.upload(64, 0, 4, 16, t.texels);
        if (triangle)
            s.tex_tri(0x808080, false, true, {{100, 100}, 0, 0}, {{116, 100}, 15, 0}, {{100, 116}, 0, 15},
                      Gp0Stream::clut(0, 480), Gp0Stream::page(1, 0, 0, 0));
        gp0(s.words);
        if (!triangle) sprite(100, 100);
        const int32_t whole[4] = {0, 0, 15, 15};
        GpuHdTextureImage img{};
        EXPECT_EQ(gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, &img), 1);
        const std::pair<uint64_t, uint64_t> k{img.key, img.generation};
        gpu_hd_textures_release_image(&img);
        return k;
    };
    upload();
    const auto ka = draw(a);
    draw(a);  // a again, from the cache
    const auto kb = draw(b, true);  // its upload is its only use
    const auto kc = draw(c);
    EXPECT_EQ(diag().gl_evictions, 1u);
    EXPECT_EQ(gl_renderer_hd_texture_cached(ka.first, ka.second, nullptr, nullptr), 0) << "a was drawn longest ago";
    EXPECT_EQ(gl_renderer_hd_texture_cached(kb.first, kb.second, nullptr, nullptr), 1);
    EXPECT_EQ(gl_renderer_hd_texture_cached(kc.first, kc.second, nullptr, nullptr), 1);

    // And a drawn from the cache after b was uploaded is the younger of the two.
    gl_renderer_clear_hd_texture_cache();
    draw(a);
    draw(b, true);
    draw(a);
    draw(c);
    EXPECT_EQ(diag().gl_evictions, 2u);
    EXPECT_EQ(gl_renderer_hd_texture_cached(kb.first, kb.second, nullptr, nullptr), 0) << "b was drawn longest ago";
    EXPECT_EQ(gl_renderer_hd_texture_cached(ka.first, ka.second, nullptr, nullptr), 1);
}

// An empty budget setting is no setting: the default budget holds two images
// that 64 MiB (what the least setting would give) could not.
TEST_F(HdCache, AnEmptyBudgetSettingKeepsTheDefault)
{
    start_with_budget("");
    Texture other;
    for (uint16_t& t : other.texels) t = uint16_t(t ^ 0x1111);
    const std::vector<uint8_t> big(size_t(2900) * 2900 * 3, 0x80);
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / tex_.name()).c_str(), big.data(), 2900, 2900));
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / other.name()).c_str(), big.data(), 2900, 2900));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    upload();
    sprite(100, 100);
    Gp0Stream s;
    s.upload(64, 0, 4, 16, other.texels);
    gp0(s.words);
    sprite(140, 100);
    EXPECT_EQ(diag().gl_uploads, 2u);
    EXPECT_EQ(diag().gl_evictions, 0u);
}

// The FMV replacement state for the debug server: one braced record, cut to
// the buffer and always terminated, with the length the whole would take.
TEST(HdFmvDebug, TheRecordIsBracedCutToTheBufferAndTerminated)
{
    char whole[4096];
    const int32_t n = glr::fmv_hd_debug_json(whole, sizeof whole);
    ASSERT_GT(n, 4);
    EXPECT_EQ(int32_t(std::strlen(whole)), n);
    EXPECT_EQ(whole[0], '{');
    EXPECT_EQ(whole[n - 1], '}');
    EXPECT_EQ(std::string(whole, 8), "{\"init\":");
    for (const int32_t size : {1, 2, 3, 8}) {
        SCOPED_TRACE(size);
        char cut[16];
        std::memset(cut, 'x', sizeof cut);
        EXPECT_EQ(glr::fmv_hd_debug_json(cut, size), n) << "the length of the whole";
        EXPECT_EQ(std::string(cut + size, sizeof cut - size_t(size)), std::string(sizeof cut - size_t(size), 'x'))
            << "nothing written past the size given";
        const std::string text(cut, std::strlen(cut));
        EXPECT_EQ(int32_t(text.size()), size > 2 ? size - 1 : 0);
        if (size > 2) {
            EXPECT_EQ(text, std::string(whole, size - 2) + "}");
        }
    }
    char untouched = 'x';
    EXPECT_EQ(glr::fmv_hd_debug_json(&untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(glr::fmv_hd_debug_json(nullptr, 8), 0);
}

// Past the byte budget the least recently used image makes room: its texture
// is deleted and the texture of the image kept still draws.
TEST_F(HdCache, TheLeastRecentlyUsedImageMakesRoomPastTheBudget)
{
    start_with_budget("64");
    // A second texture with its own replacement, big enough that the two do
    // not fit in 64 MiB together (2900 x 2900 x 4 bytes each).
    Texture other;
    for (uint16_t& t : other.texels) t = uint16_t(t ^ 0x1111);
    std::vector<uint8_t> blue(size_t(2900) * 2900 * 3, 0);
    for (size_t i = 2; i < blue.size(); i += 3) blue[i] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / other.name()).c_str(), blue.data(), 2900, 2900));
    std::vector<uint8_t> red_px(size_t(2900) * 2900 * 3, 0);
    for (size_t i = 0; i < red_px.size(); i += 3) red_px[i] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / tex_.name()).c_str(), red_px.data(), 2900, 2900));
    Texture third;
    for (uint16_t& t : third.texels) t = uint16_t(t ^ 0x2222);
    std::vector<uint8_t> green(size_t(32) * 32 * 3, 0);
    for (size_t i = 1; i < green.size(); i += 3) green[i] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / third.name()).c_str(), green.data(), 32, 32));
    // And a fourth, 2400 x 2400, that fits beside the second (56 MB of 64 MiB, counted at 4 bytes a pixel).
    Texture fourth;
    for (uint16_t& t : fourth.texels) t = uint16_t(t ^ 0x3333);
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / fourth.name()).c_str(),
                             std::vector<uint8_t>(size_t(2400) * 2400 * 3, 0x80).data(), 2400, 2400));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    auto image_of = [](GpuHdTextureImage* img) {
        const int32_t whole[4] = {0, 0, 15, 15};
        return gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, img);
    };

    upload();
    sprite(100, 100);
    const GLuint first_texture = glr::texb.hd_tex;
    ASSERT_NE(first_texture, 0u);
    ASSERT_TRUE(red(108, 108));
    GpuHdTextureImage first{};
    ASSERT_EQ(image_of(&first), 1);
    const uint64_t first_key = first.key, first_generation = first.generation;
    gpu_hd_textures_release_image(&first);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(gl_renderer_hd_texture_cached(first_key, first_generation, &w, &h), 1);
    // A texture the cache does not own must outlive the eviction, one named
    // as the evicted image is wide among them.
    std::vector<GLuint> names(4096);
    gl.GenTextures(GLsizei(names.size()), names.data());
    const auto named_as_width = std::find(names.begin(), names.end(), GLuint(2900));
    ASSERT_NE(named_as_width, names.end()) << "the driver gave out other names";
    const GLuint kept_texture = *named_as_width;
    *named_as_width = 0;
    gl.DeleteTextures(GLsizei(names.size()), names.data());
    gl.BindTexture(GL_TEXTURE_2D, kept_texture);
    gl.BindTexture(GL_TEXTURE_2D, 0);

    Gp0Stream s;
    s.upload(64, 0, 4, 16, other.texels);
    gp0(s.words);
    sprite(140, 100);
    const std::vector<uint8_t> p = picture(148, 108, 1, 1);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2] >= 248}), (std::vector<int>{0, 0, 1})) << "the second replacement";
    EXPECT_EQ(diag().gl_uploads, 2u);
    EXPECT_EQ(diag().gl_evictions, 1u);
    EXPECT_EQ(gl_renderer_hd_texture_cached(first_key, first_generation, &w, &h), 0) << "the older image made room";
    GpuHdTextureImage second{};
    ASSERT_EQ(image_of(&second), 1);
    EXPECT_EQ(gl_renderer_hd_texture_cached(second.key, second.generation, &w, &h), 1);
    gpu_hd_textures_release_image(&second);
    using IsTexture = GLboolean (*)(GLuint);
    auto is_texture = reinterpret_cast<IsTexture>(platform::gl_proc_address(glr::rs.ctx, "glIsTexture"));
    EXPECT_TRUE(is_texture(kept_texture));
    EXPECT_FALSE(is_texture(first_texture)) << "the image that made room gave its texture back";
    gl.DeleteTextures(1, &kept_texture);
    // The room made is counted free again: a small third image fits beside the second.
    const uint32_t evictions = diag().gl_evictions;
    Gp0Stream s2;
    s2.upload(64, 0, 4, 16, third.texels);
    gp0(s2.words);
    sprite(180, 100);
    GpuHdTextureImage small{};
    ASSERT_EQ(image_of(&small), 1);
    EXPECT_EQ(gl_renderer_hd_texture_cached(small.key, small.generation, &w, &h), 1);
    gpu_hd_textures_release_image(&small);
    EXPECT_EQ(diag().gl_evictions, evictions);
    s2.words.clear();
    s2.upload(64, 0, 4, 16, fourth.texels);
    gp0(s2.words);
    sprite(220, 100);
    EXPECT_EQ(diag().gl_uploads, 4u);
    EXPECT_EQ(diag().gl_evictions, evictions) << "the fourth fits beside the second";
}

// How a replacement is sampled: nearest without a texture filter, filtered
// with one; an active texture window folds the coordinates first, filter or not.
TEST_F(HdCache, ReplacementsSampleNearestOrFilteredAndFollowTheTextureWindow)
{
    // Rows 0..15: one-pixel red and green stripes; rows 16..31: a texel (two
    // pixels) wide, green on even texels of the left half and odd ones of the right.
    std::vector<uint8_t> image(32 * 32 * 3, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const bool green = y < 16 ? x % 2 == 1 : (x / 2 % 2 == 0) == (x < 16);
            image[size_t(y * 32 + x) * 3 + (green ? 1 : 0)] = 255;
        }
    start_with_pack(1, 0, image);
    upload();
    const auto at = [](int x, int y) {
        const std::vector<uint8_t> p = picture(x, y, 1, 1);
        return p[0] > 200 && p[1] < 40 ? 'R' : p[1] > 200 && p[0] < 40 ? 'G' : p[0] > 40 && p[1] > 40 ? 'm' : '?';
    };
    const auto row = [&](int x, int y) {
        std::string r;
        for (int i = 0; i < 16; ++i) r += at(x + i, y);
        return r;
    };
    sprite(100, 100);
    EXPECT_EQ(row(100, 104), "RRRRRRRRRRRRRRRR") << "nearest: each pixel one image pixel";
    EXPECT_EQ(row(100, 112), "GRGRGRGRRGRGRGRG");
    gr_set_texture_filter(1);
    sprite(140, 100);
    EXPECT_EQ(row(140, 104).substr(1, 14), std::string(14, 'm')) << "filtered: the stripes blend";
    gr_set_texture_filter(0);

    // A window 8 texels wide repeats one half of the texture: at offset 0 the
    // left, at offset 1 the right.
    for (int filter : {0, 1})
        for (int offset : {0, 1}) {
            gr_set_texture_filter(filter);
            Gp0Stream s;
            s.texture_window(1, 0, offset, 0);
            gp0(s.words);
            const int x = 180 + offset * 20, y = 100 + filter * 20;
            sprite(x, y);
            EXPECT_EQ(row(x, y + 12), offset ? "RGRGRGRGRGRGRGRG" : "GRGRGRGRGRGRGRGR") << filter << offset;
            Gp0Stream off;
            off.texture_window(0, 0, 0, 0);
            gp0(off.words);
        }
}

// A replacement for only the left half of the texture: the draw composes it
// with the native texels of the right half, whose transparent texel stays unpainted.
TEST_F(HdCache, APartialReplacementDrawsOverNativeTexels)
{
    start_with_pack(1, 0);
    fs::remove(pack_ / "replacements" / tex_.name());
    std::string part = tex_.name();
    part.replace(part.find("-16x16-"), 7, "-8x16-");
    std::vector<uint8_t> pixels(16 * 32 * 3, 0);
    for (size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / part).c_str(), pixels.data(), 16, 32));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    upload();
    Gp0Stream s;
    s.fill(Gp0Stream::rgb(0, 0, 248), 96, 96, 32, 32);
    gp0(s.words);
    sprite(100, 100);
    EXPECT_TRUE(red(100, 100)) << "the part";
    EXPECT_TRUE(red(107, 115));
    // Row 2 of the native texels: word 0x3460 starts the right half with index 0 (colour 0).
    const std::vector<uint8_t> clear = picture(108, 102, 1, 1), drawn = picture(109, 102, 1, 1);
    EXPECT_EQ((std::vector<int>{clear[0], clear[1], clear[2] >= 240}), (std::vector<int>{0, 0, 1}))
        << "transparent: the fill shows";
    EXPECT_FALSE(drawn[2] >= 240 && drawn[0] == 0) << "index 6: grey from the palette";
    EXPECT_EQ(drawn[0], drawn[2]);
}

// A replacement of an inner region of the texture lines up with it: a sprite
// of just that region shows the image's corners at the sprite's corners.
TEST_F(HdCache, AReplacementOfAnInnerRegionLinesUpWithIt)
{
    start_with_pack(1, 0);
    fs::remove(pack_ / "replacements" / tex_.name());
    std::string part = tex_.name();
    part.replace(part.find("-0-0-16x16-"), 11, "-4-8-8x8-");
    // 16 x 16 for the 8 x 8 texels: red top left, green top right, blue below.
    std::vector<uint8_t> pixels(16 * 16 * 3, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) pixels[size_t(y * 16 + x) * 3 + (y >= 8 ? 2 : x < 8 ? 0 : 1)] = 255;
    ASSERT_TRUE(png_save_rgb((pack_ / "replacements" / part).c_str(), pixels.data(), 16, 16));
    char message[256] = "";
    ASSERT_EQ(gpu_hd_textures_configure(pack_.c_str(), 1, 0, message, sizeof message), 1) << message;
    upload();
    Gp0Stream s;
    s.draw_mode(Gp0Stream::page(1, 0, 0, 0));
    s.sprite(0x808080, false, true, 100, 100, 4, 8, Gp0Stream::clut(0, 480), 8, 8);
    gp0(s.words);
    const auto colour = [](int x, int y) {
        const std::vector<uint8_t> p = picture(x, y, 1, 1);
        return p[0] >= 240 && p[1] < 16 && p[2] < 16 ? 'R' : p[1] >= 240 && p[0] < 16 && p[2] < 16 ? 'G'
               : p[2] >= 240 && p[0] < 16 && p[1] < 16 ? 'B' : '?';
    };
    EXPECT_EQ(std::string() + colour(100, 100) + colour(103, 103) + colour(104, 100) + colour(107, 103) +
                  colour(100, 104) + colour(107, 107),
              "RRGGBB");
}

// At twice the resolution every column of the replacement reaches the picture, the last one too.
TEST_F(HdCache, TheLastColumnOfAReplacementIsShownAtTwiceTheResolution)
{
    std::vector<uint8_t> image(32 * 32 * 3, 0);
    for (int i = 0; i < 32 * 32; ++i) image[size_t(i) * 3 + (i % 32 == 31 ? 1 : 0)] = 255;
    start_with_pack(1, 0, image, 2);
    upload();
    sprite(100, 100);
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    uint8_t px[2][3] = {};
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
    gl.ReadPixels(2 * 115, 2 * 108, 2, 1, GL_RGB, GL_UNSIGNED_BYTE, px);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    EXPECT_EQ((std::vector<int>{px[0][0], px[0][1]}), (std::vector<int>{255, 0})) << "column 30";
    EXPECT_EQ((std::vector<int>{px[1][0], px[1][1]}), (std::vector<int>{0, 255})) << "column 31";
}

TEST_F(HdCache, CachedImagesHaveMipmapsAndThePlayersAnisotropy)
{
    start_with_pack(1, 0);
    gr_set_texture_filter(1);
    upload();
    // The least anisotropy there is, then more: each upload takes the player's.
    for (const int anisotropy : {2, 8}) {
        gl_renderer_set_texture_lod(1, anisotropy);
        gl_renderer_clear_hd_texture_cache();
        sprite(100, 100);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        ASSERT_NE(glr::texb.hd_tex, 0u);
        EXPECT_EQ(tex_parameter(glr::texb.hd_tex, 0x84FE /* GL_TEXTURE_MAX_ANISOTROPY */), anisotropy);
    }
    const GLuint tex = glr::texb.hd_tex;
    EXPECT_EQ(tex_parameter(tex, GL_TEXTURE_MIN_FILTER), GLint(GL_LINEAR_MIPMAP_LINEAR));
    GLint level1 = 0;
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &level1);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(level1, 16) << "mipmap level 1 of the 32 x 32 image";
}

TEST_F(HdCache, TheRenderThreadDrawsReplacementsAsInlineDrawingDoes)
{
    // Inline first.
    start_with_pack(1, 0);
    upload();
    for (int i = 0; i < 4; ++i) sprite(40 + i * 20, 60 + i * 7);
    const std::vector<uint8_t> inline_picture = picture(0, 0, 256, 128);
    EXPECT_TRUE(red(48, 68));
    gpu_hd_textures_shutdown();
    GlTest::TearDown();

    start_with_pack(1, 0);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1) << "a texture pack lets the render thread start";
    upload();
    // The upload held the context; the frame boundary gives it back, so the draws and their notes are recorded.
    gl_renderer_render_thread_frame_boundary();
    ASSERT_EQ(gl_renderer_render_thread_recording(), 1);
    for (int i = 0; i < 4; ++i) sprite(40 + i * 20, 60 + i * 7);
    EXPECT_EQ(picture(0, 0, 256, 128), inline_picture);
    EXPECT_GE(diag().applied_draws, 4u);
}

// Dumping records the textures the draws sample, on whichever thread draws.
TEST_F(HdCache, TexturesDrawnOnTheRenderThreadAreDumped)
{
    start_with_pack(0, 1);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    upload();
    gl_renderer_render_thread_frame_boundary();
    ASSERT_EQ(gl_renderer_render_thread_recording(), 1);
    sprite(100, 100);
    gpu_hd_textures_set_dump_enabled(0);  // writes what was dumped
    int pngs = 0;
    for (const auto& e : fs::directory_iterator(pack_ / "dumps")) pngs += e.path().extension() == ".png";
    EXPECT_EQ(pngs, 1);
}
