#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include "runtime/gpu/gpu_services.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "runtime/textures/duck_texture_pack_internal.h"
#include "runtime/textures/gpu_hd_textures_internal.h"
#include "runtime/textures/hd_texture_pack_internal.h"
#include "texture_fixtures.h"

namespace {

namespace fs = std::filesystem;
using texfix::TempDir;
using texfix::hex16;
using texfix::xxh_le;

// Whether a draw over the fixture's texture finds its replacement now (a preloaded one, so no wait).
int draw_matches()
{
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    const int r = gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img);
    if (r) gpu_hd_textures_release_image(&img);
    return r;
}

// The session is process-wide: every test starts and ends without one.
struct SessionTest : ::testing::Test {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    void SetUp() override
    {
        gpu_hd_textures_install_renderer(nullptr);
        gpu_hd_textures_shutdown();
        gpu_hd_textures_bind_vram(vram.data());
    }
    void TearDown() override
    {
        gpu_hd_textures_shutdown();
        gpu_hd_textures_bind_vram(nullptr);
    }
    int configure(const fs::path& root, int replace, int dump, std::string* message = nullptr)
    {
        char buffer[512] = "stale";
        const int r = gpu_hd_textures_configure(root.c_str(), replace, dump, buffer, sizeof buffer);
        if (message) *message = buffer;
        return r;
    }
    // A 4-bit texture of 16 x 16 texels at VRAM (64, 0), palette at (0, 480).
    void put_scene()
    {
        for (uint32_t i = 0; i < 16; ++i) vram[480 * 1024 + i] = uint16_t(0x0421 * i + (i ? 0 : 0));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) vram[y * 1024 + 64 + x] = uint16_t(0x3456 + y * 4 + x);
    }
    uint64_t upload_hash() const
    {
        std::vector<uint16_t> words;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) words.push_back(vram[y * 1024 + 64 + x]);
        return xxh_le(words.data(), words.size());
    }
    // A part named for palette entries 0 .. last only.
    std::string part_name(const char* size, int ox = 0, int oy = 0, int last = 15) const
    {
        return "texupload-P4-" + hex16(upload_hash()) + "-" + hex16(xxh_le(&vram[480 * 1024], size_t(last) + 1)) +
               "-4x16-" + std::to_string(ox) + "-" + std::to_string(oy) + "-" + size + "-P0-" + std::to_string(last);
    }
    // A pack under root holding one part of the scene's texture (its size, its PNG's), the session
    // configured on it and the texture's upload tracked.
    bool start_with_part(const fs::path& root, const char* size, int w, int h, int replace, int dump)
    {
        texfix::write_file(root / "replacements" / (part_name(size) + ".png"), texfix::png_rgba(w, h));
        if (configure(root, replace, dump) != 1) return false;
        gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
        return true;
    }
    // How many owners the decoded image has: the pack's cache, plus one per unreleased lease.
    static long duck_image_owners(uint64_t id)
    {
        duck_pack::Worker& w = hd_session::active()->duck->worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        const auto d = w.decodes.find(id);
        return d == w.decodes.end() ? 0 : d->second.image.use_count();
    }
    static long beetle_image_owners(uint64_t key)
    {
        hd_pack::DecodeCache& c = hd_session::active()->beetle->decode;
        std::lock_guard<std::mutex> lock(c.lock);
        const auto d = c.items.find(key);
        return d == c.items.end() ? 0 : d->second.image.use_count();
    }
    // Drops every preloaded image, as for a pack larger than the preload budget.
    static void forget_preloaded()
    {
        hd_session::Session* s = hd_session::active();
        if (s->duck) {
            duck_pack::Worker& w = s->duck->worker;
            std::lock_guard<std::mutex> lock(w.mutex);
            for (auto it = w.decodes.begin(); it != w.decodes.end();) {
                if (it->second.pinned) {
                    --w.pinned_count;
                    it = w.decodes.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (s->beetle) {
            hd_pack::DecodeCache& c = s->beetle->decode;
            std::lock_guard<std::mutex> lock(c.lock);
            std::erase_if(c.items, [](const auto& item) { return item.second.pinned; });
        }
    }
    // How many hold the composition with this key: the session's cache, plus one per unreleased lease.
    static long composition_owners(uint64_t key)
    {
        for (const auto& c : hd_session::active()->compositions)
            if (c->key == key) return c.use_count();
        return 0;
    }
    static GpuHdTexturesDiag diag()
    {
        GpuHdTexturesDiag d;
        gpu_hd_textures_get_diag(&d);
        return d;
    }
    static int acquire(const int32_t box[4], GpuHdTextureImage* img, uint32_t window = 0)
    {
        // Draw mode: page x 64 (page 1), 4-bit.
        for (int tries = 0; tries < 400; ++tries) {
            if (gpu_hd_textures_acquire_draw(1, 0, 480, box, window, 0, img)) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
};

TEST_F(SessionTest, ConfigureMessagesAndFolders)
{
    std::string m;
    EXPECT_EQ(gpu_hd_textures_active(), 0);  // no session
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    EXPECT_EQ(gpu_hd_textures_configure(nullptr, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(configure("", 1, 0, &m), 0);
    EXPECT_EQ(m, "Select an external texture-pack directory.");
    EXPECT_EQ(configure("", 0, 1, &m), 0);
    EXPECT_EQ(m, "Select an external texture-pack directory.");
    // No message buffer, or one of no size, takes no text.
    EXPECT_EQ(gpu_hd_textures_configure("", 1, 0, nullptr, 64), 0);
    char kept[4] = "abc";
    EXPECT_EQ(gpu_hd_textures_configure("", 1, 0, kept, 0), 0);
    EXPECT_STREQ(kept, "abc");
    EXPECT_EQ(gpu_hd_textures_reload(nullptr, 64), 0);
    EXPECT_EQ(gpu_hd_textures_reload(kept, 0), 0);
    EXPECT_STREQ(kept, "abc");

    TempDir dir;
    // A Beetle-named folder without "Hashes.ini" fails with the pack's message and gets no folders.
    const fs::path beetle = dir.path / "game-texture-replacements";
    fs::create_directories(beetle);
    EXPECT_EQ(configure(beetle, 1, 0, &m), 0);
    EXPECT_EQ(m, "no numeric PNGs or Hashes.ini + replacement directory found");
    EXPECT_FALSE(fs::exists(beetle / "replacements"));
    EXPECT_FALSE(fs::exists(beetle / "dumps"));

    // A DuckStation-layout folder gets its two folders; a "replacements" folder gets them beside it.
    const fs::path duck = dir.path / "SLUS-00001";
    fs::create_directories(duck);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(configure(duck, 1, 0, &m), 1) << m;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a pack without notes says nothing there";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: texture pack '" + duck.string() + "': 0 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("preloaded"), std::string::npos) << "nothing to preload, nothing said";
    EXPECT_EQ(m, "") << "an opened pack leaves no message";
    char one[1] = {'x'};
    EXPECT_EQ(gpu_hd_textures_configure(duck.c_str(), 1, 0, one, sizeof one), 1);
    EXPECT_EQ(one[0], 0);
    EXPECT_TRUE(fs::is_directory(duck / "replacements"));
    EXPECT_TRUE(fs::is_directory(duck / "dumps"));
    EXPECT_EQ(gpu_hd_textures_active(), 1);

    const fs::path other = dir.path / "other";
    fs::create_directories(other / "replacements");
    ASSERT_EQ(configure(other / "replacements", 0, 1, &m), 1) << m;
    EXPECT_EQ(gpu_hd_textures_active(), 1) << "dumping alone";
    EXPECT_TRUE(fs::is_directory(other / "dumps"));
    EXPECT_FALSE(fs::exists(other / "replacements" / "dumps"));
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);

    // Only the chosen folder's own children are made: a missing pack folder is refused.
    const fs::path missing = dir.path / "a" / "b";
    EXPECT_EQ(configure(missing, 1, 0, &m), 0);
    EXPECT_EQ(m, "Texture-pack folder does not exist: " + missing.string());
    EXPECT_FALSE(fs::exists(dir.path / "a"));
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);  // the previous session stays

    // The file system's root is no pack folder, however it is written, nor is
    // a "replacements" folder in it: nothing is made there.
    const bool had_replacements = fs::exists("/replacements"), had_dumps = fs::exists("/dumps");
    for (const char* root : {"/", "//", "/./", "/tmp/..", "/replacements", "/replacements/", "/replacements/a/.."}) {
        EXPECT_EQ(configure(root, 1, 1, &m), 0) << root;
        EXPECT_EQ(m, std::string("Texture-pack folder cannot be the root of the file system: ") + root);
    }
    EXPECT_EQ(fs::exists("/replacements"), had_replacements);
    EXPECT_EQ(fs::exists("/dumps"), had_dumps);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);  // the previous session stays
    // A folder just below the root is a pack folder (missing here); so is one whose name is too long
    // to look up, which is not taken for the root either (nor for a Beetle-layout pack).
    const std::string below_root = "/lumivane-no-pack-" + std::to_string(::getpid());
    ASSERT_FALSE(fs::exists(below_root));
    const std::string too_long = (dir.path / std::string(300, 'p')).string();
    for (const std::string& folder : {below_root, too_long}) {
        EXPECT_EQ(configure(folder, 1, 0, &m), 0);
        EXPECT_EQ(m, "Texture-pack folder does not exist: " + folder);
    }

    // The dump switch: off leaves a session with neither switch, on again reports dumping.
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    EXPECT_EQ(gpu_hd_textures_active(), 0);
    gpu_hd_textures_set_dump_enabled(1);
    GpuHdTexturesDiag diag{};
    gpu_hd_textures_get_diag(&diag);
    EXPECT_EQ(diag.dump, 1);
    EXPECT_EQ(diag.active, 1);

    // Switching off, and reload without a session.
    EXPECT_EQ(configure("", 0, 0), 1);
    EXPECT_EQ(gpu_hd_textures_active(), 0);
    char buffer[128];
    EXPECT_EQ(gpu_hd_textures_reload(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "No texture-pack session is active.");
}

// The GPU reaches the session only through its services table.
TEST_F(SessionTest, InstallPutsTheSessionInTheGpuServices)
{
    gpu_services_reset_defaults();
    gpu_hd_textures_install();
    const GpuServices& g = g_gpu_services;
    EXPECT_EQ(g.gpu_hd_textures_active, &gpu_hd_textures_active);
    EXPECT_EQ(g.gpu_hd_textures_dump_enabled, &gpu_hd_textures_dump_enabled);
    EXPECT_EQ(g.gpu_hd_textures_set_vram, &gpu_hd_textures_set_vram);
    EXPECT_EQ(g.gpu_hd_textures_invalidate, &gpu_hd_textures_invalidate);
    EXPECT_EQ(g.gpu_hd_textures_begin_copy, &gpu_hd_textures_begin_copy);
    EXPECT_EQ(g.gpu_hd_textures_end_copy, &gpu_hd_textures_end_copy);
    EXPECT_EQ(g.gpu_hd_textures_begin_upload, &gpu_hd_textures_begin_upload);
    EXPECT_EQ(g.gpu_hd_textures_track_upload, &gpu_hd_textures_track_upload);
    EXPECT_EQ(g.gpu_hd_textures_observe_draw, &gpu_hd_textures_observe_draw);
    gpu_services_reset_defaults();
}

TEST_F(SessionTest, DiagnosticsTextsAreSharedAndBounded)
{
    GpuHdTexturesDiag d;
    gpu_hd_textures_get_diag(&d);
    EXPECT_STREQ(d.root, "");
    EXPECT_STREQ(d.diagnostic, "");
    EXPECT_EQ(d.draw_queries, 0u);

    TempDir dir;
    texfix::write_text(dir.path / "replacements" / "notes.txt", "x");
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(d.format, 2);
    EXPECT_EQ(d.active, 1);
    const char* first = d.diagnostic;
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(d.diagnostic, first);  // the same text is handed out once
    hd_session::Session* s = hd_session::active();
    for (int i = 0; i < 200; ++i) {
        s->last_error = "failure " + std::to_string(i);
        gpu_hd_textures_get_diag(&d);
    }
    EXPECT_LE(s->diagnostic_texts.size(), hd_session::kMaxDiagnosticTexts);
    EXPECT_NE(std::string(d.diagnostic).find("failure 199"), std::string::npos);
}

// What the renderer is told: its mode, cache clears and context take-overs, in order.
struct RendererLog {
    static inline std::vector<std::string> calls;
    static void set_mode(int32_t on) { calls.push_back("mode " + std::to_string(on)); }
    static void clear_cache() { calls.push_back("clear"); }
    static void take_context(const char* name) { calls.push_back(std::string("take ") + name); }
    static std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

TEST_F(SessionTest, RendererHearsEverySwitch)
{
    using Calls = std::vector<std::string>;
    static const HdTextureRendererHooks hooks{RendererLog::set_mode, RendererLog::clear_cache, nullptr,
                                              RendererLog::take_context};
    gpu_hd_textures_install_renderer(&hooks);
    EXPECT_EQ(RendererLog::take(), Calls{}) << "no session: nothing to show";
    TempDir dir;
    uint64_t generation = gpu_hd_textures_generation();

    EXPECT_EQ(configure("", 1, 0), 0);
    EXPECT_EQ(RendererLog::take(), Calls{"take hd_configure"});
    EXPECT_EQ(gpu_hd_textures_generation(), generation) << "a refused configure changes nothing";
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_configure", "mode 1", "clear"}));
    EXPECT_EQ(gpu_hd_textures_generation(), ++generation);
    ASSERT_EQ(configure(dir.path, 0, 1), 1);  // the old session's cache goes first
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_configure", "clear", "mode 1", "clear"}));
    EXPECT_EQ(gpu_hd_textures_generation(), ++generation);
    ASSERT_EQ(configure(dir.path, 0, 0), 1);  // a session with neither switch shows nothing
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_configure", "clear", "mode 0", "clear"}));
    EXPECT_EQ(gpu_hd_textures_generation(), ++generation);
    EXPECT_EQ(gpu_hd_textures_active(), 0);

    // A renderer that comes later is told what the session shows.
    gpu_hd_textures_install_renderer(&hooks);
    EXPECT_EQ(RendererLog::take(), (Calls{"mode 0", "clear"}));

    // The dump switch: on with replacements off starts the tracking anew; off again needs no flush of
    // anything; the same value twice does nothing.
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(RendererLog::take(), Calls{});
    gpu_hd_textures_set_dump_enabled(1);
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_set_dump", "clear", "mode 1"}));
    gpu_hd_textures_set_dump_enabled(7);
    EXPECT_EQ(RendererLog::take(), Calls{});
    gpu_hd_textures_install_renderer(&hooks);
    EXPECT_EQ(RendererLog::take(), (Calls{"mode 1", "clear"}));
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_set_dump", "mode 0"}));
    EXPECT_EQ(gpu_hd_textures_generation(), generation) << "switching dumps keeps the images";

    // With replacements on, dumping comes and goes without a tracking reset and the mode stays on.
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    RendererLog::take();
    gpu_hd_textures_install_renderer(&hooks);
    EXPECT_EQ(RendererLog::take(), (Calls{"mode 1", "clear"})) << "replacements alone show something";
    gpu_hd_textures_set_dump_enabled(1);
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_set_dump", "mode 1"}));
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_set_dump", "mode 1"}));
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);

    // Tracking resets, the VRAM pointer and the diagnostics.
    gpu_hd_textures_reset_tracking();
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_reset_tracking", "clear"}));
    gpu_hd_textures_set_vram(vram.data());
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_set_vram", "clear"}));
    gpu_hd_textures_bind_vram(vram.data());
    EXPECT_EQ(RendererLog::take(), Calls{});
    GpuHdTexturesDiag d;
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(RendererLog::take(), Calls{"take hd_diag"});
    gpu_hd_textures_get_diag(nullptr);
    EXPECT_EQ(RendererLog::take(), Calls{});

    // Switching off and shutting down; then nothing is asked of the renderer but the context.
    EXPECT_EQ(configure("", 0, 0), 1);
    EXPECT_EQ(RendererLog::take(), (Calls{"take hd_configure", "mode 0", "clear"}));
    EXPECT_EQ(gpu_hd_textures_generation(), generation += 2);
    gpu_hd_textures_shutdown();
    EXPECT_EQ(RendererLog::take(), (Calls{"mode 0", "clear"}));
    EXPECT_EQ(gpu_hd_textures_generation(), ++generation);
    gpu_hd_textures_set_vram(vram.data());
    gpu_hd_textures_reset_tracking();
    gpu_hd_textures_set_dump_enabled(1);
    gpu_hd_textures_get_diag(&d);
    gpu_hd_textures_install_renderer(&hooks);
    EXPECT_EQ(RendererLog::take(), Calls{"take hd_set_vram"});
    gpu_hd_textures_install_renderer(nullptr);
}

// The record a session fills in, its counters, and the diagnostic texts it keeps.
TEST_F(SessionTest, DiagnosticsOfASession)
{
    TempDir dir;
    ASSERT_EQ(configure(dir.path, 0, 1), 1);
    gpu_hd_textures_note_applied();
    gpu_hd_textures_note_applied();
    gpu_hd_textures_note_gl_cache(0);
    gpu_hd_textures_note_gl_cache(5);
    gpu_hd_textures_note_gl_cache(5);
    gpu_hd_textures_note_gl_cache(5);
    GpuHdTexturesDiag d = diag();
    EXPECT_EQ(std::string(d.root), dir.path.string());
    EXPECT_EQ(d.active, 1);
    EXPECT_EQ(d.replacements, 0);
    EXPECT_EQ(d.dump, 1);
    EXPECT_EQ(d.format, 2);
    EXPECT_EQ(d.applied_draws, 2u);
    EXPECT_EQ(d.gl_uploads, 1u);
    EXPECT_EQ(d.gl_evictions, 3u);
    EXPECT_EQ(d.replacement_count, 0u);
    EXPECT_STREQ(d.diagnostic, "");
    // The DuckStation-layout pack's counters, each its own.
    hd_session::Session* s = hd_session::active();
    s->duck->dumped_textures = 7;
    {
        std::lock_guard<std::mutex> lock(s->duck->worker.mutex);
        s->duck->worker.decodes_completed = 11;
        s->duck->worker.evictions = 13;
        s->duck->worker.held_bytes = 17;
    }
    d = diag();
    EXPECT_EQ(d.dumped_textures, 7u);
    EXPECT_EQ(d.decoded_images, 11u);
    EXPECT_EQ(d.decode_evictions, 13u);
    EXPECT_EQ(d.decoded_bytes, 17u);
    s->duck->dumped_textures = 0;
    {
        std::lock_guard<std::mutex> lock(s->duck->worker.mutex);
        s->duck->worker.decodes_completed = s->duck->worker.evictions = s->duck->worker.held_bytes = 0;
    }

    // A failure alone is the whole text; after the pack's own message it follows a "; ".
    s->last_error = "disk full";
    EXPECT_STREQ(diag().diagnostic, "disk full");
    s->dump_failed = true;
    EXPECT_EQ(diag().dump, 0);
    EXPECT_EQ(diag().active, 1);
    s->dump_failed = false;

    // Texts handed out stay valid: a new text is kept only when it differs from the newest.
    const size_t kept = s->diagnostic_texts.size();
    const char* first = diag().diagnostic;
    s->last_error = "other";
    const char* second = diag().diagnostic;
    s->last_error = "disk full";
    const char* third = diag().diagnostic;
    EXPECT_EQ(s->diagnostic_texts.size(), kept + 2);
    EXPECT_NE(third, first);
    EXPECT_STREQ(first, "disk full");
    EXPECT_STREQ(second, "other");
    for (int i = 0; i < 100; ++i) {
        s->last_error = "failure " + std::to_string(i);
        diag();
    }
    EXPECT_EQ(s->diagnostic_texts.size(), hd_session::kMaxDiagnosticTexts);
    EXPECT_EQ(s->diagnostic_texts.front(), "failure 36");

    // Counters stop with the session; notes without one do nothing.
    gpu_hd_textures_shutdown();
    gpu_hd_textures_note_applied();
    gpu_hd_textures_note_gl_cache(0);
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    d = diag();
    EXPECT_EQ(d.applied_draws, 0u);
    EXPECT_EQ(d.gl_uploads, 0u);
    EXPECT_EQ(d.active, 1);
    EXPECT_EQ(d.replacements, 1);
    EXPECT_EQ(d.dump, 0);

    // Tracked uploads are only a Beetle-layout pack's; a point off VRAM's start answers nothing.
    char out[64] = "stale";
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(0, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    gpu_hd_textures_shutdown();
    std::strcpy(out, "stale");
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(0, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // The buffer: one byte is emptied, one of no size or none at all is left alone.
    char one[1] = {'x'};
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(0, 0, one, sizeof one), 0);
    EXPECT_EQ(one[0], 0);
    std::strcpy(out, "stale");
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(0, 0, out, 0), 0);
    EXPECT_STREQ(out, "stale");
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(0, 0, nullptr, 64), 0);
}

// Which layout a folder is taken for, what configure prints, and the folders it may make.
TEST_F(SessionTest, ConfigureLayoutsAndReports)
{
    std::string m;
    TempDir dir;
    // "Hashes.ini" in the folder or in its parent makes it a Beetle-layout pack: one that cannot be
    // created fails configure and gets no DuckStation-layout folders.
    texfix::write_text(dir.path / "own" / "Hashes.ini", "");
    EXPECT_EQ(configure(dir.path / "own", 1, 0, &m), 0);
    EXPECT_EQ(m, "pack root must contain exactly one *-texture-replacements directory");
    texfix::write_text(dir.path / "parent" / "Hashes.ini", "");
    fs::create_directories(dir.path / "parent" / "pack");
    EXPECT_EQ(configure(dir.path / "parent" / "pack", 1, 0, &m), 0);
    EXPECT_EQ(m, "no numeric PNGs or Hashes.ini + replacement directory found");
    fs::create_directories(dir.path / "-texture-replacements");  // the ending alone is the whole name
    EXPECT_EQ(configure(dir.path / "-texture-replacements", 1, 0, &m), 0);
    EXPECT_EQ(m, "no numeric PNGs or Hashes.ini + replacement directory found");
    for (const char* folder : {"own", "parent/pack", "-texture-replacements"}) {
        EXPECT_FALSE(fs::exists(dir.path / folder / "replacements")) << folder;
        EXPECT_FALSE(fs::exists(dir.path / folder / "dumps")) << folder;
    }
    EXPECT_EQ(gpu_hd_textures_active(), 0);

    // A folder of numbered images is a Beetle-layout pack without either sign: no folders are made.
    const fs::path beetle = dir.path / "numbered";
    texfix::write_file(beetle / "12345678-9ABCDEF0.png", texfix::png_rgba(8, 8));
    testing::internal::CaptureStdout();
    ASSERT_EQ(configure(beetle, 1, 0, &m), 1) << m;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: texture pack '" + beetle.string() + "': 1 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.rfind("lumivane: texture pack: preloaded 1/1 images (0.0 MiB) in ", 0), 0u) << out;
    EXPECT_NE(out.find(" ms (complete); 0 over the 512 MiB preload cap"), std::string::npos) << out;
    EXPECT_EQ(diag().format, 1);
    EXPECT_EQ(diag().replacement_count, 1u);
    EXPECT_FALSE(fs::exists(beetle / "replacements"));
    EXPECT_FALSE(fs::exists(beetle / "dumps"));

    // A Beetle-layout image that cannot be decoded makes its preload partial, not an error.
    const fs::path broken = dir.path / "numbered-broken";
    texfix::write_file(broken / "12345678-9ABCDEF0.png", texfix::png_rgba(8, 8));
    texfix::write_text(broken / "12345678-9ABCDEF1.png", "not a png");
    testing::internal::CaptureStdout();
    ASSERT_EQ(configure(broken, 1, 0, &m), 1) << m;
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("lumivane: texture pack: preloaded 1/2 images (0.0 MiB) in ", 0), 0u) << out;
    EXPECT_NE(out.find(" ms (partial); 0 over the 512 MiB preload cap, 1 failed (0 worker errors);"), std::string::npos)
        << out;

    // A long name is no sign of a Beetle-layout pack unless it has the ending; a folder below a file
    // is missing, not the file system's root.
    const fs::path long_name = dir.path / "SLUS-00001-texture-pack-hd";
    fs::create_directories(long_name);
    ASSERT_EQ(configure(long_name, 1, 0, &m), 1) << m;
    EXPECT_EQ(diag().format, 2);
    EXPECT_TRUE(fs::is_directory(long_name / "replacements"));
    texfix::write_text(dir.path / "file", "");
    EXPECT_EQ(configure(dir.path / "file" / "pack", 1, 0, &m), 0);
    EXPECT_EQ(m, "Texture-pack folder does not exist: " + (dir.path / "file" / "pack").string());
    ASSERT_EQ(configure(beetle, 1, 0, &m), 1) << m;

    // A DuckStation-layout pack whose "dumps" is a file cannot be opened.
    const fs::path blocked = dir.path / "blocked";
    texfix::write_text(blocked / "dumps", "");
    EXPECT_EQ(configure(blocked, 0, 1, &m), 0);
    EXPECT_EQ(m, (blocked / "dumps").string() + ": File exists");
    EXPECT_EQ(std::string(diag().root), beetle.string()) << "the previous session stays";

    // The preload's line: only when replacements are on, with the images found, their decoded size
    // and whether all of them were kept; the pack's notes go to standard error.
    put_scene();
    const fs::path duck = dir.path / "duck";
    texfix::write_file(duck / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(1024, 512));
    texfix::write_file(duck / "replacements" / (part_name("8x8") + ".png"), texfix::png_rgba(16, 16));
    texfix::write_text(duck / "replacements" / "texupload-unnamed.png", "");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(configure(duck, 0, 1, &m), 1) << m;
    out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("preloaded"), std::string::npos) << out;
    EXPECT_EQ(err, "lumivane: texture pack: invalid or unsupported replacement filename\n");
    EXPECT_NE(out.find("lumivane: texture pack '" + duck.string() + "': 2 replacements, 0 ambiguous, 1 ignored\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(diag().replacement_count, 2u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(configure(duck, 1, 0, &m), 1) << m;
    out = testing::internal::GetCapturedStdout();
    const std::string start = "lumivane: texture pack: preloaded 2/2 images (2.0 MiB) in ";
    ASSERT_EQ(out.rfind(start, 0), 0u) << out;
    const size_t ms = out.find(" ms (complete); 0 over the 512 MiB preload cap, 0 failed (0 worker errors); the rest "
                               "decode on demand\n");
    ASSERT_NE(ms, std::string::npos) << out;
    EXPECT_EQ(out.find_first_not_of("0123456789", start.size()), ms) << out;
    EXPECT_EQ(diag().decoded_images, 2u);

    // An image that cannot be decoded makes the preload partial.
    texfix::write_text(duck / "replacements" / (part_name("4x4") + ".png"), "not a png");
    testing::internal::CaptureStdout();
    ASSERT_EQ(configure(duck, 1, 0, &m), 1) << m;
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: texture pack: preloaded 2/3 images (2.0 MiB) in "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms (partial); 0 over the 512 MiB preload cap, 1 failed (0 worker errors);"), std::string::npos)
        << out;
}

// Both layouts of one folder share the 512 MiB preload budget: the Beetle-layout images get what the
// DuckStation-layout ones left. It decodes 450 MiB, so it runs as its own CTest entry.
TEST_F(SessionTest, DISABLED_BothLayoutsShareThePreloadBudget)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(1024, 512));
    // Eight numbered images of 64 MiB decoded each: seven fit in the 510 MiB left.
    const fs::path first = dir.path / "00000000-00000000.png";
    texfix::write_file(first, texfix::png_rgba(4096, 4096));
    for (int i = 1; i < 8; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "%08X-00000000.png", i);
        fs::create_hard_link(first, dir.path / name);
    }
    std::string m;
    testing::internal::CaptureStdout();
    ASSERT_EQ(configure(dir.path, 1, 0, &m), 1) << m;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(diag().format, 1);
    EXPECT_EQ(out.rfind("lumivane: texture pack: preloaded 8/9 images (450.0 MiB) in ", 0), 0u) << out;
    EXPECT_NE(out.find(" ms (partial); 1 over the 512 MiB preload cap, 0 failed (0 worker errors);"), std::string::npos)
        << out;
}

// Tracking goes over to a new session of the same folder only from one that had a switch on.
TEST_F(SessionTest, TrackingIsCarriedOnlyFromASessionThatShowedSomething)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 32, 32, 0, 1));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    GpuHdTextureImage img;
    const int32_t whole[4] = {0, 0, 15, 15};
    ASSERT_EQ(acquire(whole, &img), 1) << "carried from a dumping session";
    gpu_hd_textures_release_image(&img);

    gpu_hd_textures_set_dump_enabled(1);
    gpu_hd_textures_set_dump_enabled(0);  // replacements on: the tracking stays
    ASSERT_EQ(acquire(whole, &img), 1);
    gpu_hd_textures_release_image(&img);
    ASSERT_EQ(configure(dir.path, 0, 0), 1);
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    EXPECT_EQ(draw_matches(), 0) << "not carried from a session with neither switch";

    // A reload whose pack may now hold less of the uploads' texels than the tracking has fails and
    // leaves the old session as it was.
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    texfix::write_text(dir.path / "config.yaml", "MaxHashCacheVRAMUsageMB: 0\n");
    const uint64_t generation = gpu_hd_textures_generation();
    char message[128];
    EXPECT_EQ(gpu_hd_textures_reload(message, sizeof message), 0);
    EXPECT_STREQ(message, "Could not preserve texture-upload tracking during reload.");
    EXPECT_EQ(gpu_hd_textures_generation(), generation);
    EXPECT_EQ(draw_matches(), 1);
}

// A reload of a folder that changed layout in between carries what both layouts share and opens.
TEST_F(SessionTest, ReloadAcrossALayoutChange)
{
    TempDir dir;
    char message[256];
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    texfix::write_file(dir.path / "12345678-9ABCDEF0.png", texfix::png_rgba(8, 8));
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    EXPECT_EQ(diag().format, 1) << "now a Beetle-layout pack";
    fs::remove(dir.path / "12345678-9ABCDEF0.png");
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    EXPECT_EQ(diag().format, 2) << "a DuckStation-layout pack again";
}

// A tracking reset forgets every upload and composition but keeps the switches; a reload keeps them too.
TEST_F(SessionTest, TrackingResetAndReloadKeepTheSwitches)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 32, 32, 1, 1));
    GpuHdTextureImage img;
    const int32_t wider[4] = {0, 0, 19, 15};
    ASSERT_EQ(acquire(wider, &img), 1);
    ASSERT_EQ(img.mode, hd_mode::kComposition);
    gpu_hd_textures_release_image(&img);
    hd_session::Session* s = hd_session::active();
    ASSERT_EQ(s->compositions.size(), 1u);
    ASSERT_GT(s->composition_bytes, 0u);
    s->copy_pending = true;
    gpu_hd_textures_reset_tracking();
    EXPECT_TRUE(s->compositions.empty());
    EXPECT_EQ(s->composition_bytes, 0u);
    EXPECT_FALSE(s->copy_pending);
    EXPECT_EQ(draw_matches(), 0);
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 1);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);

    // set_vram takes the new VRAM and starts the tracking anew; bind_vram only takes it.
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    ASSERT_EQ(draw_matches(), 1);
    std::vector<uint16_t> other(vram);
    gpu_hd_textures_bind_vram(other.data());
    EXPECT_EQ(hd_session::module().native_vram, other.data());
    EXPECT_EQ(draw_matches(), 1);
    gpu_hd_textures_set_vram(vram.data());
    EXPECT_EQ(hd_session::module().native_vram, vram.data());
    EXPECT_EQ(draw_matches(), 0);

    // Reload opens the same folder with the same switches, each alone.
    for (const std::array<int, 2>& sw : {std::array<int, 2>{1, 0}, {0, 1}}) {
        ASSERT_EQ(configure(dir.path, sw[0], sw[1]), 1);
        char message[128] = "stale";
        ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
        EXPECT_STREQ(message, "");
        EXPECT_EQ(gpu_hd_textures_replacements_enabled(), sw[0]);
        EXPECT_EQ(gpu_hd_textures_dump_enabled(), sw[1]);
        EXPECT_EQ(std::string(diag().root), dir.path.string());
    }
}

TEST_F(SessionTest, AcquireModesForDuckPartsAndReloadKeepsTracking)
{
    put_scene();
    TempDir dir;
    // One part covering the whole 16 x 16 texture at twice the size, one covering only its left half.
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 32, 32, 1, 0));

    GpuHdTextureImage img;
    const int32_t whole[4] = {0, 0, 15, 15};
    ASSERT_EQ(acquire(whole, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kDuck);
    EXPECT_EQ(img.key, 1u);
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.source_w, 16);
    EXPECT_EQ(img.source_u, 0);
    EXPECT_EQ(img.generation, gpu_hd_textures_generation());
    ASSERT_NE(img.pixels, nullptr);
    ASSERT_NE(img.lease, nullptr);
    EXPECT_EQ(duck_image_owners(img.key), 2) << "the lease keeps the decoded image";
    EXPECT_EQ(diag().pending_dump_sources, 0u) << "nothing is dumped while dumping is off";
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(img.lease, nullptr);
    EXPECT_EQ(duck_image_owners(1), 1) << "released with the lease";
    gpu_hd_textures_release_image(&img);  // a zeroed record, and null, do nothing
    gpu_hd_textures_release_image(nullptr);

    // The same draw reaching past the texture: the one part no longer covers it, so it is composed.
    const int32_t wider[4] = {0, 0, 19, 15};
    ASSERT_EQ(acquire(wider, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kComposition);
    EXPECT_NE(img.key & (uint64_t(1) << 63), 0u);
    EXPECT_EQ(img.width, 40u);  // 20 texels at the part's scale 2
    EXPECT_EQ(img.source_w, 20);
    EXPECT_EQ(img.stride, 160);
    gpu_hd_textures_release_image(&img);

    // A lookup that finds nothing gives back what it took: every unmatched draw of every frame passes here.
    const long long held = (long long)mallinfo2().uordblks;
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 481, whole, 0, 0, &img), 0);
    EXPECT_LT((long long)mallinfo2().uordblks - held, 64 * 1024);

    // Refused boxes count the query but never a match.
    GpuHdTexturesDiag before, after;
    gpu_hd_textures_get_diag(&before);
    const int32_t too_wide[4] = {0, 0, 256, 15};
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, too_wide, 0, 0, &img), 0);
    EXPECT_EQ(gpu_hd_textures_acquire_draw(3 << 7, 0, 480, whole, 0, 0, &img), 0);
    gpu_hd_textures_get_diag(&after);
    EXPECT_EQ(after.draw_queries, before.draw_queries + 2);
    EXPECT_EQ(after.matched_draws, before.matched_draws);

    // Reload keeps the upload tracking; another spelling of the folder starts empty.
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    ASSERT_EQ(acquire(whole, &img), 1);
    gpu_hd_textures_release_image(&img);
    ASSERT_EQ(configure(dir.path.string() + "/", 1, 0), 1);
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);

    // Dumping only: the draw is recorded for dumping, but no image is handed out.
    ASSERT_EQ(configure(dir.path, 0, 1), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    img.key = 7;
    for (int tries = 0; tries < 20; ++tries) {  // time enough for a decode, were one asked for
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(img.key, 0u);
    EXPECT_EQ(img.lease, nullptr);
    EXPECT_GT(diag().pending_dump_sources, 0u);
    gpu_hd_textures_shutdown();
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);
}

// Frame generation suppresses dumping for the draws of its own thread; the
// emulation thread's real draws are still observed meanwhile.
// A DuckStation-layout session: VRAM writes reach its tracking, sizes outside VRAM do not, and there is no
// residency block without a Beetle-layout pack.
TEST_F(SessionTest, DuckTrackingFollowsTheSessionsWrites)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    ASSERT_NE(hd_session::active()->duck, nullptr);
    ASSERT_EQ(hd_session::active()->beetle, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    auto now = draw_matches;
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    ASSERT_EQ(acquire(whole, &img), 1);
    gpu_hd_textures_release_image(&img);
    ASSERT_EQ(now(), 1);
    uint8_t* block = nullptr;
    size_t size = 0;
    EXPECT_EQ(gpu_hd_textures_residency_save(&block, &size), 0);
    EXPECT_EQ(block, nullptr);
    // A block that would suit a missing Beetle-layout pack is refused too.
    uint8_t* state = nullptr;
    size_t state_size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(nullptr, &state, &state_size), 1);
    std::vector<uint8_t> made(16 + state_size);
    const uint32_t words[4] = {0x52444850u, 2, hd_texture_crc32_words_le(vram.data(), vram.size()), hd_texture_pack_identity(nullptr)};
    for (int i = 0; i < 16; ++i) made[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    std::memcpy(made.data() + 16, state, state_size);
    std::free(state);
    EXPECT_EQ(gpu_hd_textures_residency_load(made.data(), made.size()), 0);
    gpu_hd_textures_track_upload(0, 300, 1025, 1, nullptr);
    gpu_hd_textures_track_upload(0, 300, 1, 513, nullptr);
    EXPECT_EQ(now(), 1) << "uploads of sizes outside VRAM change nothing";
    gpu_hd_textures_invalidate(65, 5, 1, 1);
    EXPECT_EQ(now(), 0);
}

// With copies taken as writes, a copy into a tracked upload holds it back until
// the copy ends, then tracks it again from what VRAM holds by then.
TEST_F(SessionTest, DuckCopiesIntoAnUploadAreTrackedAgainAtTheirEnd)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    texfix::write_text(dir.path / "config.yaml", "ConvertCopiesToWrites: true\n");
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    auto now = draw_matches;
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    ASSERT_EQ(acquire(whole, &img), 1);
    gpu_hd_textures_release_image(&img);
    // A word copied onto itself: held back while the copy runs, the same texture after it.
    gpu_hd_textures_begin_copy(65, 5, 65, 5, 1, 1);
    EXPECT_EQ(now(), 0);
    gpu_hd_textures_end_copy();
    EXPECT_EQ(now(), 1);
    gpu_hd_textures_end_copy();
    EXPECT_EQ(now(), 1) << "a second end changes nothing";
    // A copy that changes a word: the upload is tracked with the new words, which no replacement names.
    gpu_hd_textures_begin_copy(0, 300, 66, 3, 1, 1);
    vram[3 * 1024 + 66] = 0x7abc;
    gpu_hd_textures_end_copy();
    EXPECT_EQ(now(), 0);
    vram[3 * 1024 + 66] = uint16_t(0x3456 + 3 * 4 + 2);
    gpu_hd_textures_end_copy();
    EXPECT_EQ(now(), 0) << "the copy ended: its words are not read again";
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    ASSERT_EQ(now(), 1);
    // A copy the session refuses (larger than VRAM) leaves nothing to take up at the next end.
    gpu_hd_textures_begin_copy(65, 5, 65, 5, 1, 1);
    gpu_hd_textures_begin_copy(0, 0, 0, 0, 1025, 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    gpu_hd_textures_end_copy();
    EXPECT_EQ(now(), 1);
}

// A copy the DuckStation-layout tracking cannot follow (its dumps have failed)
// still drops the uploads it lands on.
TEST_F(SessionTest, DuckCopyItCannotFollowStillDropsTheUpload)
{
    put_scene();
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x) vram[y * 1024 + 128 + x] = uint16_t(0x1111 + y * 4 + x);
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    texfix::write_text(dir.path / "config.yaml", "ConvertCopiesToWrites: true\n");
    ASSERT_EQ(configure(dir.path, 1, 1), 1);
    fs::remove(dir.path / "dumps");
    texfix::write_text(dir.path / "dumps", "a file where the folder should be");
    const int32_t whole[4] = {0, 0, 15, 15};
    gpu_hd_textures_track_upload(128, 0, 4, 16, nullptr);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    gpu_hd_textures_observe_draw(2, 0, 480, whole, 0, 0);
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    GpuHdTextureImage img;
    ASSERT_EQ(acquire(whole, &img), 1);
    gpu_hd_textures_release_image(&img);
    // A copy onto the other texture sends its dump, which fails.
    gpu_hd_textures_begin_copy(129, 5, 129, 5, 1, 1);
    gpu_hd_textures_end_copy();
    duck_pack::Worker& w = hd_session::active()->duck->worker;
    {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.wake.wait(lock, [&] { return w.dumps.empty() && !w.busy; });
        ASSERT_FALSE(w.error.empty());
    }
    gpu_hd_textures_begin_copy(65, 5, 65, 5, 1, 1);
    gpu_hd_textures_end_copy();
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);
}

TEST_F(SessionTest, SuppressedDumpsHoldOnlyForTheSuppressingThread)
{
    put_scene();
    TempDir dir;
    ASSERT_EQ(configure(dir.path, 0, 1), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    auto pending = [] {
        GpuHdTexturesDiag d;
        gpu_hd_textures_get_diag(&d);
        return d.pending_dump_sources + d.dumped_textures;
    };
    std::thread extra([&] {
        gpu_hd_textures_suppress_dumps(1);  // left set: it ends with the thread
        gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
        GpuHdTextureImage img;
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);  // a lookup records nothing either
    });
    extra.join();
    EXPECT_EQ(pending(), 0u);
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    EXPECT_GT(pending(), 0u);
}

// An observed draw counts and records only while a session dumps.
TEST_F(SessionTest, DrawsAreObservedOnlyWhileDumping)
{
    put_scene();
    const int32_t whole[4] = {0, 0, 15, 15};
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);  // no session: nothing happens
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 16, 16, 1, 0));
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    EXPECT_EQ(diag().draw_queries, 0u);
    EXPECT_EQ(diag().pending_dump_sources, 0u);
}

// A dump that cannot be written keeps the session it belongs to: neither a
// new pack nor switching dumping off may drop textures the player asked for.
TEST_F(SessionTest, AFailedDumpFlushKeepsTheSession)
{
    put_scene();
    const int32_t whole[4] = {0, 0, 15, 15};
    // A session whose dump folder has become a file, with one texture waiting to be written.
    auto start_broken = [&](const fs::path& root) {
        ASSERT_EQ(configure(root, 0, 1), 1);
        fs::remove(root / "dumps");
        texfix::write_text(root / "dumps", "a file where the folder should be");
        gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
        gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    };
    // The pack's own message, then the session's record of the failed flush.
    auto expect_reported = [](const GpuHdTexturesDiag& d) {
        const std::string text = d.diagnostic;
        const std::string failure = text.substr(0, text.find("; "));
        EXPECT_EQ(failure.rfind("cannot create texture dump directory: ", 0), 0u) << text;
        EXPECT_EQ(text, failure + "; " + failure);
    };
    TempDir dir, other, second;
    start_broken(dir.path);
    const uint64_t generation = gpu_hd_textures_generation();
    std::string m;
    EXPECT_EQ(configure(other.path, 1, 0, &m), 0);
    EXPECT_EQ(m.rfind("cannot create texture dump directory: ", 0), 0u) << m;
    GpuHdTexturesDiag d;
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(std::string(d.root), dir.path.string()) << "the old session stays active";
    EXPECT_EQ(d.dump, 1);
    expect_reported(d);
    EXPECT_EQ(gpu_hd_textures_generation(), generation);

    // Switching dumping off fails the same way: dumping is reported off, the switch stays on.
    gpu_hd_textures_shutdown();
    start_broken(second.path);
    gpu_hd_textures_set_dump_enabled(0);
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(d.dump, 0);
    expect_reported(d);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);

    // Once the folder is back and the pack's dump errors are cleared, the switch goes off; on again,
    // dumping is reported on.
    fs::remove(second.path / "dumps");
    fs::create_directory(second.path / "dumps");
    duck_texture_pack_reset_dump(hd_session::active()->duck);
    gpu_hd_textures_set_dump_enabled(0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    gpu_hd_textures_set_dump_enabled(1);
    EXPECT_EQ(diag().dump, 1);
}

TEST_F(SessionTest, TextureWindowNarrowsTheBox)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 16, 16, 1, 0));
    GpuHdTextureImage img;
    // mask_x 31, offset 0: every u maps to u mod 8, so a box spanning 0..200 samples 0..7.
    const int32_t box[4] = {0, 0, 200, 15};
    ASSERT_EQ(acquire(box, &img, 31), 1);
    EXPECT_EQ(img.mode, hd_mode::kDuck);
    gpu_hd_textures_release_image(&img);

    // The image is decoded now; the reserved depth and boxes outside one page are still refused.
    struct Row {
        uint16_t mode;
        int32_t box[4];
    };
    const Row refused[] = {
        {uint16_t(1 | 3 << 7), {0, 0, 15, 15}},
        {1, {0, 0, 256, 15}},
        {1, {0, 0, 15, 256}},
        {1, {-1, 0, 15, 15}},
        {1, {8, 0, 7, 15}},
    };
    for (const Row& r : refused) {
        EXPECT_EQ(gpu_hd_textures_acquire_draw(r.mode, 0, 480, r.box, 0, 0, &img), 0) << r.mode << " " << r.box[2];
        EXPECT_EQ(img.lease, nullptr);
    }
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, nullptr, 0, 0, &img), 0);
    // The page's last texel is inside it.
    const int32_t last[4] = {0, 0, 255, 255};
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, last, 31 | 31 << 5, 0, &img), 1);
    gpu_hd_textures_release_image(&img);
}

TEST_F(SessionTest, CompositionCacheDropsTheLeastRecentlyUsed)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 16, 16, 1, 0));
    hd_session::Session* s = hd_session::active();
    // The part covers 0..15; texels 16..19 (VRAM word 68) vary per draw, so each draw composes anew.
    const int32_t box[4] = {0, 0, 19, 15};
    auto draw = [&](uint16_t word) {
        vram[64 + 4] = word;
        GpuHdTextureImage img;
        EXPECT_EQ(acquire(box, &img), 1);
        const uint64_t key = img.key;
        gpu_hd_textures_release_image(&img);
        return key;
    };
    std::vector<uint64_t> keys;
    for (uint16_t i = 0; i < 256; ++i) keys.push_back(draw(i));
    EXPECT_EQ(s->compositions.size(), 256u);
    EXPECT_EQ(draw(0), keys[0]);  // a hit makes the first one the most recent
    GpuHdTexturesDiag d;
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(d.composition_hits, 1u);
    EXPECT_EQ(d.composition_builds, 256u);
    const uint64_t newest = draw(1000);  // the 257th
    EXPECT_EQ(s->compositions.size(), 256u);
    auto cached = [&](uint64_t key) {
        for (const auto& c : s->compositions)
            if (c->key == key) return true;
        return false;
    };
    EXPECT_TRUE(cached(keys[0]));
    EXPECT_FALSE(cached(keys[1]));
    EXPECT_TRUE(cached(keys[2]));
    // A new composition counts as used when built: 255 more drop the first ones and then the hit one,
    // never the 257th.
    for (uint16_t i = 1001; i < 1256; ++i) draw(i);
    EXPECT_FALSE(cached(keys[0]));
    EXPECT_TRUE(cached(newest));
}

TEST_F(SessionTest, CompositionPaintsPartsOverNativeTexels)
{
    put_scene();
    TempDir dir;
    // A 2x part for the left 8 texels only: opaque red left column, transparent elsewhere.
    std::vector<uint8_t> rgba(16 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
        uint8_t* p = &rgba[size_t(y) * 16 * 4];
        p[0] = 255, p[1] = 40, p[2] = 90, p[3] = 255;
    }
    // Named for palette entries 0..7, which its own texels use: entry 8 may change under it.
    texfix::write_file(dir.path / "replacements" / (part_name("8x16", 0, 0, 7) + ".png"), texfix::png(16, 32, 4, rgba));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t box[4] = {0, 0, 15, 15};
    const auto check = [&] {
        GpuHdTextureImage img;
        ASSERT_EQ(acquire(box, &img), 1);
        ASSERT_EQ(img.mode, hd_mode::kComposition);
        ASSERT_EQ(img.width, 32u);
        const uint8_t* red = img.pixels;
        EXPECT_EQ(red[0], 255);
        EXPECT_EQ(red[1], 40);
        EXPECT_EQ(red[2], 90);
        EXPECT_EQ(red[3], 255);
        EXPECT_EQ(img.pixels[4 * 4 + 3], 0);  // the part's transparent texels over native ones
        // Right half: native texel 8 of row 0 through the palette, expanded from 5 bits.
        const uint16_t word = vram[64 + 2];
        const uint16_t colour = vram[480 * 1024 + (word & 15)];
        const uint8_t* native = img.pixels + 16 * 4;
        EXPECT_EQ(native[0], uint8_t(((colour & 31) * 255 + 15) / 31));
        EXPECT_EQ(native[3], colour == 0 ? 0 : (colour & 0x8000) ? 128 : 255);
        gpu_hd_textures_release_image(&img);
    };
    check();
    // The same part under another palette: the composition built for the first is not served.
    vram[480 * 1024 + (vram[64 + 2] & 15)] = 0x001F;
    check();
    GpuHdTexturesDiag d;
    gpu_hd_textures_get_diag(&d);
    EXPECT_EQ(d.composition_builds, 2u);
}

TEST_F(SessionTest, CompositionFiltersLinearlyFromTexelsOfTheSameClass)
{
    put_scene();
    TempDir dir;
    // Left part at 2x: columns red, blue, transparent, blue, red, then blue, green only in
    // row 5; right part at 3x, grey.
    std::vector<uint8_t> left(16 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = &left[(size_t(y) * 16 + x) * 4];
            if (x == 2) continue;
            const bool red = x == 0 || x == 4;
            p[0] = red ? 255 : 0, p[1] = y == 5 ? 200 : 0, p[2] = red ? 0 : 255, p[3] = 255;
        }
    std::vector<uint8_t> right(24 * 48 * 4, 200);
    texfix::write_file(dir.path / "replacements" / (part_name("8x16", 0, 0, 7) + ".png"), texfix::png(16, 32, 4, left));
    texfix::write_file(dir.path / "replacements" / (part_name("8x16", 8, 0) + ".png"), texfix::png(24, 48, 4, right));
    texfix::write_text(dir.path / "config.yaml", "ReplacementScaleLinearFilter: true\n");
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t box[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    ASSERT_EQ(acquire(box, &img), 1);
    ASSERT_EQ(img.mode, hd_mode::kComposition);
    ASSERT_EQ(img.width, 48u);  // the larger scale wins
    // Row 1 samples image rows 0 and 1 (the same colours); pixel 1 lies halfway between red and blue,
    // pixel 2 between blue and the transparent column, which gives it no weight.
    const uint8_t* row = img.pixels + size_t(img.stride);
    EXPECT_EQ(row[4 + 0], 128);
    EXPECT_EQ(row[4 + 1], 0);
    EXPECT_EQ(row[4 + 2], 128);
    EXPECT_EQ(row[4 + 3], 255);
    EXPECT_EQ(row[8 + 0], 0);
    EXPECT_EQ(row[8 + 2], 255);
    EXPECT_EQ(row[0], 255);  // pixel 0 sits on the red column
    // Pixel (7, 7) lies halfway between columns 4 and 5 and between rows 4 and 5.
    const uint8_t* mid = img.pixels + size_t(img.stride) * 7 + 7 * 4;
    EXPECT_EQ(mid[0], 128);
    EXPECT_EQ(mid[1], 100);
    EXPECT_EQ(mid[2], 128);
    gpu_hd_textures_release_image(&img);
}

// An RGBA image whose texels run through every class a part can give: opaque, transparent by alpha,
// the semi-transparent alphas and black of semi-transparent parts, and colours that vary texel by texel.
std::vector<uint8_t> part_texels(int w, int h, int seed)
{
    static const uint8_t alphas[] = {255, 0, 100, 200, 250, 242, 243, 127, 128, 255, 255, 255};
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            const int i = x * 7 + y * 3 + seed;
            const bool black = i % 11 == 4;
            p[0] = black ? 0 : uint8_t(x * 37 + y * 11 + seed);
            p[1] = black ? 0 : uint8_t(x * 5 + y * 71 + 3 * seed);
            p[2] = black ? 0 : uint8_t(x * 13 + y * 29);
            p[3] = i % 13 == 6 ? 0 : alphas[i % 12];
            if (i % 17 == 9) p[0] = p[1] = p[2] = p[3] = 0;
            // Texels of no alpha with one colour channel alone: semi-transparent in a semi-transparent part.
            if (i % 19 == 5) p[0] = p[2] = p[3] = 0, p[1] = 77;
            if (i % 23 == 7) p[0] = p[1] = p[3] = 0, p[2] = 77;
            if (i % 29 == 3) p[1] = p[2] = p[3] = 0, p[0] = 77;
            // And opaque ones with one colour channel alone.
            if (i % 31 == 11) p[0] = p[2] = 0, p[1] = 77, p[3] = 250;
            if (i % 37 == 13) p[1] = p[2] = 0, p[0] = 77, p[3] = 255;
            if (i % 41 == 17) p[0] = p[1] = 0, p[2] = 77, p[3] = 243;
        }
    return rgba;
}

// The composition of a draw worked out texel by texel: the native texels through the palette at the
// output's size, then each part over its place, nearest or filtered from texels of the same class.
struct ComposedPart {
    DuckTextureMatch m;
    const std::vector<uint8_t>* rgba;
    int w, h;
};
std::vector<uint8_t> composed(const HdTextureDrawQuery& q, const std::vector<ComposedPart>& parts, bool linear,
                              uint32_t& ow, uint32_t& oh)
{
    const uint32_t per_word = 4u >> q.depth;
    const uint32_t W = q.u_max - q.u_min + 1u, H = q.v_max - q.v_min + 1u;
    double sx = 1, sy = 1;
    for (const ComposedPart& p : parts) {
        sx = std::max(sx, double(p.w) / p.m.width);
        sy = std::max(sy, double(p.h) / p.m.height);
    }
    ow = uint32_t(std::ceil(W * sx));
    oh = uint32_t(std::ceil(H * sy));
    std::vector<uint8_t> out(size_t(ow) * oh * 4);
    auto five = [](uint32_t c) { return uint8_t(((c & 31u) * 255u + 15u) / 31u); };
    for (uint32_t py = 0; py < oh; ++py)
        for (uint32_t px = 0; px < ow; ++px) {
            const uint32_t u = q.u_min + (2 * px + 1) * W / (2 * ow), v = q.v_min + (2 * py + 1) * H / (2 * oh);
            const uint16_t word = q.vram[(q.page_y + v) * 1024 + q.page_x + u / per_word];
            uint16_t colour = word;
            if (q.depth < 2) {
                const uint32_t bits = q.depth == 0 ? 4 : 8, index = (word >> (bits * (u % per_word))) & ((1u << bits) - 1);
                colour = q.vram[(q.clut_y & 511u) * 1024 + ((q.clut_x + index) & 1023u)];
            }
            uint8_t* o = &out[(size_t(py) * ow + px) * 4];
            o[0] = five(colour), o[1] = five(colour >> 5), o[2] = five(colour >> 10);
            o[3] = colour == 0 ? 0 : colour & 0x8000 ? 128 : 255;
        }
    for (const ComposedPart& p : parts) {
        const DuckTextureMatch& m = p.m;
        const bool st = m.key.semi_transparent;
        auto at = [&](int x, int y) { return &(*p.rgba)[(size_t(std::clamp(y, 0, p.h - 1)) * p.w + std::clamp(x, 0, p.w - 1)) * 4]; };
        auto cls = [&](const uint8_t* t) {  // 0 transparent, 1 semi, 2 opaque
            if (!st) return t[3] >= 128 ? 2 : 0;
            if (!t[0] && !t[1] && !t[2] && !t[3]) return 0;
            if (t[3] < 243) return 1;
            return t[0] || t[1] || t[2] ? 2 : 0;
        };
        for (uint32_t py = 0; py < oh; ++py)
            for (uint32_t px = 0; px < ow; ++px) {
                const double su = q.u_min + (px + 0.5) * W / ow, sv = q.v_min + (py + 0.5) * H / oh;
                if (su < m.x || su >= m.x + m.w || sv < m.y || sv >= m.y + m.h) continue;
                const double fx = (su - m.origin_u) * p.w / m.width, fy = (sv - m.origin_v) * p.h / m.height;
                const uint8_t* near = at(int(std::floor(fx)), int(std::floor(fy)));
                const int c = cls(near);
                uint8_t* o = &out[(size_t(py) * ow + px) * 4];
                if (c == 0) {
                    std::fill(o, o + 4, 0);
                    continue;
                }
                o[3] = c == 1 ? 128 : 255;
                for (int k = 0; k < 3; ++k) o[k] = near[k];
                if (!linear) continue;
                const double bx = fx - 0.5, by = fy - 0.5, ax = bx - std::floor(bx), ay = by - std::floor(by);
                double sum[3] = {}, total = 0;
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) {
                        const uint8_t* t = at(int(std::floor(bx)) + i, int(std::floor(by)) + j);
                        if (cls(t) != c) continue;
                        const double wgt = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
                        for (int k = 0; k < 3; ++k) sum[k] += t[k] * wgt;
                        total += wgt;
                    }
                if (total > 0)
                    for (int k = 0; k < 3; ++k) o[k] = uint8_t(std::clamp(int(sum[k] / total + 0.5), 0, 255));
            }
    }
    return out;
}

// Whole compositions against the texel-by-texel working: boxes not at the texture's corner, parts of
// different scales across and down, semi-transparent parts, both filters, 4-bit and 15-bit draws.
TEST_F(SessionTest, CompositionMatchesTheTexelByTexelWorking)
{
    struct Part {
        const char* size;
        int ox, oy, w, h;  // native place and size in texels; the image is w x h at the row's scale
        double scale_x, scale_y;
        int image_w() const { return int(w * scale_x); }
        int image_h() const { return int(h * scale_y); }
    };
    struct Row {
        const char* what;
        int depth;  // 0: 4-bit, 2: 15-bit
        bool st, linear;
        std::array<int32_t, 4> box;
        std::vector<Part> parts;
    };
    const std::vector<Row> rows = {
        {"4-bit, nearest", 0, false, false, {2, 1, 13, 14}, {{"8x16", 0, 0, 8, 16, 2, 2}, {"8x16", 8, 0, 8, 16, 3, 3}}},
        {"4-bit, linear", 0, false, true, {2, 1, 13, 14}, {{"8x16", 0, 0, 8, 16, 2, 2}, {"8x16", 8, 0, 8, 16, 3, 3}}},
        {"4-bit, scales apart", 0, false, false, {0, 0, 15, 15}, {{"8x8", 4, 4, 8, 8, 3, 1}, {"4x16", 0, 0, 4, 16, 1, 2}}},
        {"4-bit, one part short of the box", 0, false, true, {1, 2, 14, 13}, {{"8x8", 4, 5, 8, 8, 2, 2}}},
        {"semi-transparent, nearest", 0, true, false, {2, 1, 13, 14}, {{"8x16", 0, 0, 8, 16, 2, 2}, {"8x16", 8, 0, 8, 16, 2, 2}}},
        {"semi-transparent, linear", 0, true, true, {2, 1, 13, 14}, {{"8x16", 0, 0, 8, 16, 2, 2}, {"8x16", 8, 0, 8, 16, 3, 2}}},
        {"8-bit, nearest", 1, false, false, {1, 0, 6, 15}, {{"4x16", 0, 0, 4, 16, 2, 2}}},
        {"8-bit, linear", 1, false, true, {0, 2, 7, 13}, {{"4x16", 2, 0, 4, 16, 3, 2}}},
        {"4-bit, scale 1.5, nearest", 0, false, false, {0, 0, 15, 15}, {{"8x8", 4, 4, 8, 8, 1.5, 1.5}}},
        // Pixel centres fall on the part's edges (texels 4 and 12).
        {"4-bit, scale 1.5, edges on centres", 0, false, true, {1, 1, 14, 14}, {{"8x8", 4, 4, 8, 8, 1.5, 1.5}}},
        {"4-bit, scales 2.5 and 1.25, linear", 0, true, true, {1, 1, 14, 14},
         {{"8x16", 0, 0, 8, 16, 2.5, 1.25}, {"8x16", 8, 0, 8, 16, 1.25, 2.5}}},
        {"15-bit, nearest", 2, false, false, {0, 1, 3, 14}, {{"2x16", 0, 0, 2, 16, 4, 2}}},
        {"15-bit, linear", 2, false, true, {0, 0, 3, 15}, {{"2x8", 1, 4, 2, 8, 3, 3}}},
        // The first pixel centres inside the box lie just before the part's first texel, across and down.
        {"4-bit, scale 1.25, a part inside the box", 0, false, false, {1, 1, 14, 14}, {{"8x8", 4, 4, 8, 8, 1.25, 1.25}}},
        // Images with fewer pixels than texels one way: that way the output keeps one pixel a texel.
        {"4-bit, an image shorter than its texels", 0, false, false, {0, 0, 15, 15}, {{"8x16", 0, 0, 8, 16, 2, 0.5}}},
        {"4-bit, an image narrower than its texels", 0, false, true, {0, 0, 15, 15}, {{"8x16", 8, 0, 8, 16, 0.5, 2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        put_scene();
        for (uint32_t i = 16; i < 256; ++i) vram[480 * 1024 + i] = uint16_t(0x2000 + 0x0107 * i);  // an 8-bit palette
        vram[480 * 1024 + 3] = 0x8000 | 0x1234;  // a palette entry with the semi-transparency bit
        vram[64 + 1024 * 3 + 1] = 0x8000 | 0x0C63;  // and a 15-bit texel with it
        TempDir dir;
        std::vector<std::vector<uint8_t>> images;
        for (size_t i = 0; i < row.parts.size(); ++i) {
            const Part& p = row.parts[i];
            images.push_back(part_texels(p.image_w(), p.image_h(), int(i) * 50));
            std::string name;
            if (row.depth == 0) {
                name = part_name(p.size, p.ox, p.oy);
            } else if (row.depth == 1) {
                name = "texupload-P8-" + hex16(upload_hash()) + "-" + hex16(xxh_le(&vram[480 * 1024], 256)) + "-4x16-" +
                       std::to_string(p.ox) + "-" + std::to_string(p.oy) + "-" + p.size + "-P0-255";
            } else {
                name = "texupload-C16-" + hex16(upload_hash()) + "-4x16-" + std::to_string(p.ox) + "-" +
                       std::to_string(p.oy) + "-" + p.size;
            }
            if (row.st) name.insert(name.find('-') + 1, "ST");
            texfix::write_file(dir.path / "replacements" / (name + ".png"),
                               texfix::png(p.image_w(), p.image_h(), 4, images.back()));
        }
        if (row.linear) texfix::write_text(dir.path / "config.yaml", "ReplacementScaleLinearFilter: true\n");
        ASSERT_EQ(configure(dir.path, 1, 0), 1);
        gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
        const uint16_t mode = uint16_t(1 | row.depth << 7);
        GpuHdTextureImage img{};
        bool got = false;
        for (int tries = 0; tries < 400 && !got; ++tries) {
            got = gpu_hd_textures_acquire_draw(mode, 0, 480, row.box.data(), 0, row.st, &img) == 1;
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(img.mode, hd_mode::kComposition);

        // The same matches the lookup made, each with the image written for it.
        HdTextureDrawQuery q{};
        q.page_x = 64;
        q.depth = uint8_t(row.depth);
        q.u_min = uint8_t(row.box[0]), q.v_min = uint8_t(row.box[1]);
        q.u_max = uint8_t(row.box[2]), q.v_max = uint8_t(row.box[3]);
        q.clut_y = 480;
        q.vram = vram.data();
        q.vram_words = hd_query::kVramWords;
        DuckTextureMatch matches[8];
        uint64_t count = 0;
        ASSERT_EQ(duck_texture_pack_match_parts(hd_session::active()->duck, &q, row.st, matches, 8, &count), 1);
        ASSERT_EQ(count, row.parts.size());
        std::vector<ComposedPart> parts;
        for (uint64_t i = 0; i < count; ++i) {
            size_t which = 0;
            for (size_t k = 0; k < row.parts.size(); ++k)
                if (row.parts[k].ox == matches[i].origin_u && row.parts[k].oy == matches[i].origin_v) which = k;
            const Part& p = row.parts[which];
            parts.push_back({matches[i], &images[which], p.image_w(), p.image_h()});
        }
        uint32_t ow = 0, oh = 0;
        const std::vector<uint8_t> expected = composed(q, parts, row.linear, ow, oh);
        ASSERT_EQ(img.width, ow);
        ASSERT_EQ(img.height, oh);
        ASSERT_EQ(img.stride, int32_t(ow * 4));
        EXPECT_EQ(img.source_u, row.box[0]);
        EXPECT_EQ(img.source_v, row.box[1]);
        EXPECT_EQ(img.source_w, row.box[2] - row.box[0] + 1);
        EXPECT_EQ(img.source_h, row.box[3] - row.box[1] + 1);
        size_t wrong = 0, first = expected.size();
        for (size_t i = 0; i < expected.size(); ++i)
            if (img.pixels[i] != expected[i] && wrong++ == 0) first = i;
        EXPECT_EQ(wrong, 0u) << "first at pixel " << first / 4 % ow << "," << first / 4 / ow << " channel " << first % 4
                             << ": " << int(first < expected.size() ? img.pixels[first] : 0) << " for "
                             << int(first < expected.size() ? expected[first] : 0);
        gpu_hd_textures_release_image(&img);
        gpu_hd_textures_shutdown();
    }
}

// A composition is served again only for the same draw: any change of the box (even within one VRAM
// word), of a palette entry or of the texels under it composes anew.
TEST_F(SessionTest, CompositionIsServedAgainOnlyForTheSameDraw)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 16, 16, 1, 0));
    auto key_of = [&](std::array<int32_t, 4> box) {
        GpuHdTextureImage img;
        EXPECT_EQ(acquire(box.data(), &img), 1);
        EXPECT_EQ(img.mode, hd_mode::kComposition);
        const uint64_t key = img.key;
        gpu_hd_textures_release_image(&img);
        return key;
    };
    const std::array<int32_t, 4> box = {0, 0, 19, 15};
    const uint64_t first = key_of(box);
    EXPECT_EQ(key_of(box), first);
    EXPECT_EQ(diag().composition_hits, 1u);
    std::set<uint64_t> keys = {first};
    for (const std::array<int32_t, 4>& other : {std::array<int32_t, 4>{1, 0, 19, 15}, {0, 1, 19, 15}, {0, 0, 18, 15},
                                                {0, 0, 19, 14}}) {
        EXPECT_TRUE(keys.insert(key_of(other)).second) << other[0] << "," << other[1] << " " << other[2] << ","
                                                        << other[3];
    }
    vram[480 * 1024 + 15] ^= 0x0421;  // a palette entry
    EXPECT_TRUE(keys.insert(key_of(box)).second);
    vram[64 + 4] ^= 0x1111;  // texels beside the part
    EXPECT_TRUE(keys.insert(key_of(box)).second);
    EXPECT_EQ(diag().composition_builds, 7u);
    EXPECT_EQ(diag().composition_hits, 1u);
    // What the draw does not read changes nothing: the word after the box's last, the row below it,
    // the entry after a 4-bit palette.
    const uint64_t now = key_of(box);
    vram[64 + 5] ^= 0x1111;
    vram[480 * 1024 + 16] ^= 0x1111;
    EXPECT_EQ(key_of(box), now);
    const uint64_t shorter = key_of({0, 0, 19, 14});
    vram[15 * 1024 + 64] ^= 0x1111;
    EXPECT_EQ(key_of({0, 0, 19, 14}), shorter);
    gpu_hd_textures_shutdown();

    // A 15-bit draw: one word a texel, no palette.
    put_scene();
    TempDir direct;
    texfix::write_file(direct.path / "replacements" / ("texupload-C16-" + hex16(upload_hash()) + "-4x16-0-0-2x16.png"),
                       texfix::png_rgba(4, 32));
    ASSERT_EQ(configure(direct.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    auto direct_key = [&](std::array<int32_t, 4> b) {
        GpuHdTextureImage img{};
        bool got = false;
        for (int tries = 0; tries < 400 && !got; ++tries) {
            got = gpu_hd_textures_acquire_draw(1 | 2 << 7, 0, 480, b.data(), 0, 0, &img) == 1;
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(got);
        EXPECT_EQ(img.mode, hd_mode::kComposition);
        const uint64_t key = img.key;
        gpu_hd_textures_release_image(&img);
        return key;
    };
    const std::array<int32_t, 4> wide = {0, 0, 2, 15};
    const uint64_t before = direct_key(wide);
    vram[480 * 1024] ^= 0x1111;
    vram[64 + 3] ^= 0x1111;
    EXPECT_EQ(direct_key(wide), before) << "no palette, and the word after the box";
    vram[64 + 2] ^= 0x1111;
    EXPECT_NE(direct_key(wide), before) << "the box's last word";
    const uint64_t narrow = direct_key({1, 0, 2, 15});
    vram[63] ^= 0x1111;
    EXPECT_EQ(direct_key({1, 0, 2, 15}), narrow) << "the words before the box";
    const uint64_t rows = direct_key({0, 1, 2, 14});
    vram[0 * 1024 + 65] ^= 0x1111;
    vram[15 * 1024 + 65] ^= 0x1111;
    EXPECT_EQ(direct_key({0, 1, 2, 14}), rows) << "the rows above and below the box";
    vram[14 * 1024 + 65] ^= 0x1111;
    EXPECT_NE(direct_key({0, 1, 2, 14}), rows) << "the box's last row";
    gpu_hd_textures_shutdown();

    // An 8-bit draw reads 256 palette entries, and not the 257th.
    put_scene();
    TempDir eight;
    texfix::write_file(eight.path / "replacements" /
                           ("texupload-P8-" + hex16(upload_hash()) + "-" + hex16(xxh_le(&vram[480 * 1024], 256)) +
                            "-4x16-0-0-4x16-P0-255.png"),
                       texfix::png_rgba(8, 32));
    ASSERT_EQ(configure(eight.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    auto eight_key = [&] {
        const int32_t b[4] = {0, 0, 6, 15};
        GpuHdTextureImage img{};
        bool got = false;
        for (int tries = 0; tries < 400 && !got; ++tries) {
            got = gpu_hd_textures_acquire_draw(1 | 1 << 7, 0, 480, b, 0, 0, &img) == 1;
            if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(got);
        EXPECT_EQ(img.mode, hd_mode::kComposition);
        const uint64_t key = img.key;
        gpu_hd_textures_release_image(&img);
        return key;
    };
    const uint64_t eight_first = eight_key();
    vram[480 * 1024 + 256] ^= 0x1111;
    EXPECT_EQ(eight_key(), eight_first);
    vram[480 * 1024 + 255] ^= 0x1111;
    EXPECT_NE(eight_key(), eight_first);
}

// The parts a draw found are part of what its composition is kept under: a semi-transparent draw
// takes the semi-transparent part and composes anew.
TEST_F(SessionTest, CompositionsOfDifferentPartsStayApart)
{
    put_scene();
    TempDir dir;
    std::string semi = part_name("16x16");
    semi.insert(semi.find('-') + 1, "ST");
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(16, 16));
    texfix::write_file(dir.path / "replacements" / (semi + ".png"), texfix::png_rgba(32, 32));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t box[4] = {0, 0, 19, 15};
    uint64_t keys[2];
    for (int st = 0; st < 2; ++st) {
        GpuHdTextureImage img{};
        ASSERT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, st, &img), 1) << st;
        ASSERT_EQ(img.mode, hd_mode::kComposition);
        keys[st] = img.key;
        gpu_hd_textures_release_image(&img);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(diag().composition_builds, 2u);
}

// A composition made while a part was still decoding is not served once every part can be had.
TEST_F(SessionTest, APartialCompositionGivesWayToTheWholeOne)
{
    put_scene();
    TempDir dir;
    const std::string later = part_name("8x16", 8, 0);
    texfix::write_file(dir.path / "replacements" / (part_name("8x16") + ".png"), texfix::png_rgba(16, 32));
    texfix::write_file(dir.path / "replacements" / (later + ".png"), texfix::png_rgba(1024, 2048));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    hd_session::Session* s = hd_session::active();
    const uint64_t n = s->duck->names.at(later) + 1;
    {
        duck_pack::Worker& w = s->duck->worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        ASSERT_EQ(w.decodes.count(n), 1u);
        --w.pinned_count;
        w.decodes.erase(n);
    }
    const int32_t box[4] = {0, 0, 15, 15};
    GpuHdTextureImage img{};
    ASSERT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 1);
    const uint64_t partial = img.key;
    gpu_hd_textures_release_image(&img);
    ASSERT_EQ(s->compositions.size(), 1u);
    if (s->compositions[0]->parts_mask == 3) GTEST_SKIP() << "the second part was decoded at once";
    for (int tries = 0; tries < 2000 && duck_texture_pack_request_decode(s->duck, n) != 1; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 1);
    EXPECT_NE(img.key, partial);
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(diag().composition_builds, 2u);
}

// Parts the preload left out are asked for by the draw that needs them and composed once decoded.
TEST_F(SessionTest, CompositionAsksForPartsNotPreloaded)
{
    put_scene();
    TempDir dir;
    const std::string names[2] = {part_name("8x16"), part_name("8x16", 8, 0)};
    for (const std::string& name : names)
        texfix::write_file(dir.path / "replacements" / (name + ".png"), texfix::png_rgba(16, 32));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    hd_session::Session* s = hd_session::active();
    {
        duck_pack::Worker& w = s->duck->worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        for (const std::string& name : names) {
            const uint64_t n = s->duck->names.at(name) + 1;
            ASSERT_EQ(w.decodes.count(n), 1u);
            --w.pinned_count;
            w.decodes.erase(n);
        }
    }
    const int32_t box[4] = {0, 0, 15, 15};
    bool whole = false;
    for (int tries = 0; tries < 2000 && !whole; ++tries) {
        GpuHdTextureImage img{};
        if (gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img) == 1) {
            EXPECT_EQ(img.mode, hd_mode::kComposition);
            for (const auto& c : s->compositions) whole |= c->key == img.key && c->parts_mask == 3;
            gpu_hd_textures_release_image(&img);
        }
        if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(whole);

    // A whole composition is served again even once its parts have left the decode cache.
    GpuHdTextureImage img{};
    ASSERT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 1);
    const uint64_t key = img.key;
    gpu_hd_textures_release_image(&img);
    {
        duck_pack::Worker& w = s->duck->worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        for (const std::string& name : names) {
            const uint64_t n = s->duck->names.at(name) + 1;
            EXPECT_EQ(w.decodes.at(n).image.use_count(), 1) << "the composition let go of " << name;
            w.decodes.erase(n);
        }
    }
    ASSERT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 1);
    EXPECT_EQ(img.key, key);
    gpu_hd_textures_release_image(&img);
}

// A draw of 64 parts (the most a draw takes): once whole, it is served again after every part has
// left the decode cache.
TEST_F(SessionTest, CompositionOfSixtyFourPartsOutlivesItsParts)
{
    put_scene();
    TempDir dir;
    std::vector<std::string> names;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; x += 4) names.push_back(part_name("4x1", x, y));
    for (const std::string& name : names)
        texfix::write_file(dir.path / "replacements" / (name + ".png"), texfix::png_rgba(8, 2));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    hd_session::Session* s = hd_session::active();
    auto forget_parts = [&] {
        duck_pack::Worker& w = s->duck->worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        for (const std::string& name : names) {
            const auto n = w.decodes.find(s->duck->names.at(name) + 1);
            if (n == w.decodes.end()) continue;
            if (n->second.pinned) --w.pinned_count;
            w.decodes.erase(n);
        }
    };
    const int32_t box[4] = {0, 0, 15, 15};
    bool whole = false;
    uint64_t key = 0;
    for (int tries = 0; tries < 2000 && !whole; ++tries) {
        GpuHdTextureImage img{};
        if (gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img) == 1) {
            EXPECT_EQ(img.mode, hd_mode::kComposition);
            for (const auto& c : s->compositions)
                if (c->key == img.key && c->parts_mask == ~uint64_t(0)) {
                    whole = true;
                    key = img.key;
                }
            gpu_hd_textures_release_image(&img);
        }
        if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(whole);
    forget_parts();
    GpuHdTextureImage img{};
    ASSERT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 1);
    EXPECT_EQ(img.key, key);
    gpu_hd_textures_release_image(&img);
}

// The compositions kept hold 64 MiB at most: two of 32 MiB stay, one of 33 MiB and one of 32 MiB do
// not, and what is dropped leaves the count.
TEST_F(SessionTest, CompositionsKeptHoldAtMost64MiB)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "8x16", 256, 512, 1, 0));
    hd_session::Session* s = hd_session::active();
    auto compose = [&](int32_t v_max) {
        const int32_t box[4] = {0, 0, 255, v_max};
        GpuHdTextureImage img{};
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 1) << v_max;
        const uint64_t key = img.key;
        gpu_hd_textures_release_image(&img);
        return key;
    };
    const uint64_t mib = 1 << 20;
    compose(31);  // 8192 x 1024
    vram[64 + 4] ^= 0x1111;
    compose(31);
    EXPECT_EQ(s->compositions.size(), 2u);
    EXPECT_EQ(s->composition_bytes, 64 * mib);
    gpu_hd_textures_reset_tracking();
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    compose(32);  // 8192 x 1056: 33 MiB
    const uint64_t second = compose(31);
    ASSERT_EQ(s->compositions.size(), 1u);
    EXPECT_EQ(s->compositions[0]->key, second);
    EXPECT_EQ(s->composition_bytes, 32 * mib);
}

// A composition may be 8192 pixels across or down and 64 MiB at most; and one made while a part
// cannot be decoded is cached under the parts it has.
TEST_F(SessionTest, CompositionSizeBoundsAndPartialParts)
{
    put_scene();
    struct Row {
        std::array<int32_t, 4> box;
        int image_w, image_h;  // of the 8 x 16-texel part at (0, 0)
        uint32_t width, height;  // 0: refused
    };
    const Row rows[] = {
        {{0, 0, 255, 15}, 256, 512, 8192, 512},  {{0, 0, 255, 15}, 264, 528, 0, 0},
        {{0, 0, 15, 255}, 256, 512, 512, 8192},  {{0, 0, 15, 255}, 264, 528, 0, 0},
        {{0, 0, 255, 255}, 128, 256, 4096, 4096}, {{0, 0, 255, 255}, 128, 257, 0, 0},
        // Nine texels across at 7281/8 and 7282/8 pixels a texel: 8192 and 8193 pixels.
        {{0, 0, 8, 0}, 7281, 16, 8192, 1}, {{0, 0, 8, 0}, 7282, 16, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.box[2]) + "x" + std::to_string(row.box[3]) + " at " +
                     std::to_string(row.image_w) + "x" + std::to_string(row.image_h));
        TempDir dir;
        texfix::write_file(dir.path / "replacements" / (part_name("8x16") + ".png"),
                           texfix::png_rgba(row.image_w, row.image_h));
        ASSERT_EQ(configure(dir.path, 1, 0), 1);
        gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
        GpuHdTextureImage img{};
        const int r = gpu_hd_textures_acquire_draw(1, 0, 480, row.box.data(), 0, 0, &img);  // preloaded: no wait
        EXPECT_EQ(r, row.width ? 1 : 0);
        EXPECT_EQ(img.width, row.width);
        EXPECT_EQ(img.height, row.height);
        EXPECT_EQ(diag().composition_builds, row.width ? 1u : 0u);
        EXPECT_EQ(diag().composition_pixels, uint64_t(row.width) * row.height);
        EXPECT_EQ(hd_session::active()->composition_bytes, uint64_t(row.width) * row.height * 4);
        if (r) gpu_hd_textures_release_image(&img);
        gpu_hd_textures_shutdown();
    }

    // Either part may be the one that cannot be decoded.
    for (int bad_u : {8, 0}) {
        SCOPED_TRACE("the part at " + std::to_string(bad_u) + " not a picture");
        TempDir dir;
        texfix::write_file(dir.path / "replacements" / (part_name("8x16", 8 - bad_u, 0) + ".png"),
                           texfix::png_rgba(16, 32));
        texfix::write_text(dir.path / "replacements" / (part_name("8x16", bad_u, 0) + ".png"), "not a picture");
        ASSERT_EQ(configure(dir.path, 1, 0), 1);
        gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
        const int32_t box[4] = {0, 0, 15, 15};
        GpuHdTextureImage img{};
        ASSERT_EQ(acquire(box, &img), 1);
        ASSERT_EQ(img.mode, hd_mode::kComposition);
        const uint64_t key = img.key;
        EXPECT_NE(key & (uint64_t(1) << 63), 0u);
        gpu_hd_textures_release_image(&img);
        hd_session::Session* s = hd_session::active();
        ASSERT_EQ(s->compositions.size(), 1u);
        const uint64_t mask = s->compositions[0]->parts_mask;
        EXPECT_TRUE(mask == 1 || mask == 2) << mask;  // the part that could be decoded, alone
        ASSERT_EQ(acquire(box, &img), 1);
        EXPECT_EQ(img.key, key) << "served again under the parts it has";
        gpu_hd_textures_release_image(&img);
        EXPECT_EQ(diag().composition_builds, 1u);
        EXPECT_EQ(diag().composition_hits, 1u);
        EXPECT_EQ(diag().composition_pixels, 32u * 32u);
        gpu_hd_textures_shutdown();
    }
}

// Only a draw whose box lies inside one page, of a real depth, over bound
// VRAM becomes a query: an observed draw counts exactly when it does.
TEST_F(SessionTest, OnlyABoxInsideOnePageBecomesAQuery)
{
    put_scene();
    TempDir dir;
    ASSERT_EQ(configure(dir.path, 1, 1), 1);
    struct Row {
        int32_t mode;
        int32_t box[4];
        bool counted;
    };
    const Row rows[] = {
        {1, {0, 0, 15, 15}, true},
        {1, {5, 7, 5, 7}, true},  // one texel
        {1, {0, 0, 255, 255}, true},
        {1 | 1 << 7, {0, 0, 15, 15}, true},
        {1 | 2 << 7, {0, 0, 15, 15}, true},
        {1 | 3 << 7, {0, 0, 15, 15}, false},  // the reserved depth
        {1, {-1, 0, 15, 15}, false},
        {1, {0, -1, 15, 15}, false},
        {1, {0, 0, 256, 15}, false},
        {1, {0, 0, 15, 256}, false},
        {1, {6, 0, 5, 15}, false},
        {1, {0, 6, 15, 5}, false},
    };
    for (const Row& r : rows) {
        const uint64_t before = diag().draw_queries;
        gpu_hd_textures_observe_draw(r.mode, 0, 480, r.box, 0, 0);
        EXPECT_EQ(diag().draw_queries - before, r.counted ? 1u : 0u)
            << r.mode << ": " << r.box[0] << " " << r.box[1] << " " << r.box[2] << " " << r.box[3];
    }
    const uint64_t before = diag().draw_queries;
    gpu_hd_textures_observe_draw(1, 0, 480, nullptr, 0, 0);
    gpu_hd_textures_bind_vram(nullptr);
    gpu_hd_textures_observe_draw(1, 0, 480, rows[0].box, 0, 0);
    EXPECT_EQ(diag().draw_queries, before);
}

// The texture window maps every sampled texel before the lookup, so the query
// holds the smallest and largest mapped texel. A composition shows the query's
// box as its source rectangle.
TEST_F(SessionTest, TheTextureWindowMapsTheBoxBeforeTheLookup)
{
    put_scene();
    TempDir dir;
    // Two parts, texels 0..7 and 8..15: a box over both, or past one, is composed.
    texfix::write_file(dir.path / "replacements" / (part_name("8x16", 0, 0, 7) + ".png"), texfix::png_rgba(8, 16));
    texfix::write_file(dir.path / "replacements" / (part_name("8x16", 8, 0) + ".png"), texfix::png_rgba(8, 16));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    auto window = [](uint32_t mask_x, uint32_t mask_y, uint32_t off_x, uint32_t off_y) {
        return mask_x | mask_y << 5 | off_x << 10 | off_y << 15;
    };
    struct Row {
        uint32_t window;
        int32_t box[4];
        int32_t u, v, w, h;  // the query's box after the window
    };
    const Row rows[] = {
        {0, {2, 1, 12, 14}, 2, 1, 11, 14},
        {window(1, 0, 0, 0), {8, 0, 19, 15}, 0, 0, 20, 16},    // 8..15 fold onto 0..7
        {window(1, 0, 1, 0), {0, 2, 19, 13}, 8, 2, 20, 12},    // 0..7 onto 8..15, 16..19 onto 24..27
        {window(1, 0, 2, 0), {8, 0, 19, 15}, 0, 0, 20, 16},    // offset bits outside the mask count for nothing
        {window(1, 0, 0, 0), {8, 0, 8, 19}, 0, 0, 1, 20},      // every texel maps to 0
        {window(0, 1, 0, 1), {1, 0, 12, 5}, 1, 8, 12, 6},      // rows 0..5 onto 8..13
        {window(0, 2, 0, 0), {0, 16, 12, 20}, 0, 0, 13, 5},    // rows 16..20 onto 0..4
        {window(0, 1, 0, 2), {1, 0, 12, 5}, 1, 0, 12, 6},      // again outside the mask
    };
    for (const Row& r : rows) {
        GpuHdTextureImage img;
        ASSERT_EQ(acquire(r.box, &img, r.window), 1) << std::hex << r.window;
        EXPECT_EQ(img.mode, hd_mode::kComposition) << std::hex << r.window;
        EXPECT_EQ(img.source_u, r.u) << std::hex << r.window;
        EXPECT_EQ(img.source_v, r.v) << std::hex << r.window;
        EXPECT_EQ(img.source_w, r.w) << std::hex << r.window;
        EXPECT_EQ(img.source_h, r.h) << std::hex << r.window;
        gpu_hd_textures_release_image(&img);
    }
}

// One part is handed out as it is only when it covers the whole box; a box
// reaching past any of its four edges is composed.
TEST_F(SessionTest, OnePartIsHandedOutAloneOnlyWhenItCoversTheBox)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("8x8", 8, 8) + ".png"), texfix::png_rgba(8, 8));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    // The part's own source rectangle when handed out alone, the box when composed;
    // then the image's width and height.
    struct Row {
        int32_t box[4];
        int32_t mode;
        std::array<int64_t, 6> source;
    };
    const Row rows[] = {
        {{8, 8, 15, 15}, hd_mode::kDuck, {8, 8, 8, 8, 8, 8}},
        {{9, 9, 14, 14}, hd_mode::kDuck, {8, 8, 8, 8, 8, 8}},
        {{7, 8, 15, 15}, hd_mode::kComposition, {7, 8, 9, 8, 9, 8}},
        {{8, 7, 15, 15}, hd_mode::kComposition, {8, 7, 8, 9, 8, 9}},
        {{8, 8, 16, 15}, hd_mode::kComposition, {8, 8, 9, 8, 9, 8}},
        {{8, 8, 15, 16}, hd_mode::kComposition, {8, 8, 8, 9, 8, 9}},
    };
    for (const Row& r : rows) {
        GpuHdTextureImage img;
        ASSERT_EQ(acquire(r.box, &img), 1) << r.box[0] << " " << r.box[1] << " " << r.box[2] << " " << r.box[3];
        EXPECT_EQ(img.mode, r.mode) << r.box[0] << " " << r.box[1] << " " << r.box[2] << " " << r.box[3];
        const std::array<int64_t, 6> got = {img.source_u, img.source_v, img.source_w, img.source_h, img.width, img.height};
        EXPECT_EQ(got, r.source) << r.box[0] << " " << r.box[1] << " " << r.box[2] << " " << r.box[3];
        if (r.mode == hd_mode::kComposition) {
            const uint64_t key = img.key;
            EXPECT_EQ(composition_owners(key), 2) << "the lease keeps the composition";
            gpu_hd_textures_release_image(&img);
            EXPECT_EQ(composition_owners(key), 1);
        }
        gpu_hd_textures_release_image(&img);
    }
    // A whole-texture part as well: the box is covered by it, but two parts match, so it is composed.
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(16, 16));
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    const int32_t box[4] = {8, 8, 15, 15};
    GpuHdTextureImage img;
    ASSERT_EQ(acquire(box, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kComposition);
    gpu_hd_textures_release_image(&img);
}

// The query takes its page row from the draw mode and its palette from the
// draw: the same texture and palette in the lower page, with the palette moved,
// is found only there.
TEST_F(SessionTest, TheLowerPageAndAMovedPaletteAreLookedUpWhereTheDrawSays)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(16, 16));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x) vram[(256 + y) * 1024 + 64 + x] = vram[y * 1024 + 64 + x];
    for (uint32_t i = 0; i < 16; ++i) vram[480 * 1024 + 16 + i] = vram[480 * 1024 + i];
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x) vram[y * 1024 + 64 + x] = 0;
    for (uint32_t i = 0; i < 16; ++i) vram[480 * 1024 + i] = 0x7FFF;
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 256, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    int ok = 0;
    for (int tries = 0; tries < 400 && !ok; ++tries) {
        ok = gpu_hd_textures_acquire_draw(1 | 1 << 4, 16, 480, whole, 0, 0, &img);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(img.mode, hd_mode::kDuck);
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1 | 1 << 4, 0, 480, whole, 0, 0, &img), 0) << "the palette at x 0";
}

// An image the preload left out is asked for by the draw that needs it.
TEST_F(SessionTest, APartLeftOutOfThePreloadIsDecodedOnDemand)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    forget_preloaded();
    ASSERT_EQ(duck_image_owners(1), 0);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    ASSERT_EQ(acquire(whole, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kDuck);
    EXPECT_EQ(img.width, 32u);
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(diag().decoded_bytes, 32u * 32u * 4u) << "the diagnostics show what the decodes hold";
}

// A part that cannot be decoded is handed out neither alone nor composed, and
// a null record is refused.
TEST_F(SessionTest, APartThatCannotBeDecodedIsNotHandedOut)
{
    put_scene();
    TempDir dir;
    texfix::write_text(dir.path / "replacements" / (part_name("8x8", 8, 8) + ".png"), "not a picture");
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t alone[4] = {8, 8, 15, 15}, composed[4] = {7, 8, 15, 15};
    GpuHdTextureImage img;
    for (int tries = 0; tries < 20; ++tries) {  // time enough for a decode to fail
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, alone, 0, 0, &img), 0);
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, composed, 0, 0, &img), 0);
        EXPECT_EQ(img.lease, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(diag().ready_draws, 0u);
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, alone, 0, 0, nullptr), 0);
    EXPECT_EQ(gpu_hd_textures_acquire_gl_draw(1, 0, 480, alone, 0, 0, nullptr), 0);
}

// A part whose name two files share is no replacement: nothing is handed out
// and the draw does not count as matched.
TEST_F(SessionTest, AnAmbiguousPartIsNoReplacement)
{
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    texfix::write_file(dir.path / "replacements" / "again" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    for (int tries = 0; tries < 20; ++tries) {  // time enough for a decode, were one asked for
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(img.lease, nullptr);
    EXPECT_EQ(diag().matched_draws, 0u);
    EXPECT_EQ(diag().ready_draws, 0u);
}

// A renderer that holds every image at 64 x 48 while `held` is set, and notes what it was asked.
struct Held {
    static int32_t cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height)
    {
        asked_key = key;
        asked_generation = generation;
        if (!held) return 0;
        *width = 64;
        *height = 48;
        return 1;
    }
    static inline bool held = true;
    static inline uint64_t asked_key = 0, asked_generation = 0;
};

// A GL draw of an image the renderer already holds is handed out without
// pixels or a decode, at the renderer's size; other draws decode as usual.
TEST_F(SessionTest, AGlDrawOfAnImageTheRendererHoldsComesWithoutPixels)
{
    static const HdTextureRendererHooks hooks{nullptr, nullptr, Held::cached, nullptr};
    put_scene();
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (part_name("16x16") + ".png"), texfix::png_rgba(32, 32));
    gpu_hd_textures_install_renderer(&hooks);
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    ASSERT_EQ(gpu_hd_textures_acquire_gl_draw(1, 0, 480, whole, 0, 0, &img), 1);
    EXPECT_EQ(Held::asked_key, 1u);
    EXPECT_EQ(Held::asked_generation, gpu_hd_textures_generation());
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 48u);
    EXPECT_EQ(img.stride, 256);
    EXPECT_EQ(img.key, 1u);
    EXPECT_EQ(img.mode, hd_mode::kDuck);
    EXPECT_EQ(img.source_w, 16);
    EXPECT_EQ(img.source_h, 16);
    EXPECT_NE(img.lease, nullptr);
    gpu_hd_textures_release_image(&img);

    // The same draw outside the GL renderer, and a GL draw of an image it lacks, decode.
    const auto decoded = [&](bool gl) {
        for (int tries = 0; tries < 400; ++tries) {
            if ((gl ? gpu_hd_textures_acquire_gl_draw : gpu_hd_textures_acquire_draw)(1, 0, 480, whole, 0, 0, &img))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_NE(img.pixels, nullptr) << gl;
        EXPECT_EQ(img.width, 32u) << gl;
        EXPECT_EQ(img.stride, 128) << gl;
        gpu_hd_textures_release_image(&img);
    };
    decoded(false);
    Held::held = false;
    decoded(true);
    gpu_hd_textures_install_renderer(nullptr);
    decoded(true);  // no renderer to ask
}

// A draw whose dump recording fails marks the session's dump as failed with
// the pack's message; no later draw is recorded, an observed draw is then not
// even counted, and the failure does not stop the lookup.
TEST_F(SessionTest, AFailedDumpRecordingStopsRecordingButNotTheLookup)
{
    put_scene();
    TempDir dir;
    ASSERT_TRUE(start_with_part(dir.path, "16x16", 32, 32, 1, 1));
    hd_session::Session* s = hd_session::active();
    const int32_t whole[4] = {0, 0, 15, 15};
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    EXPECT_FALSE(s->dump_failed);
    const std::string first = "the first failure, " + std::string(300, 'x');
    {
        std::lock_guard<std::mutex> lock(s->duck->worker.mutex);
        s->duck->worker.error = first;
    }
    GpuHdTextureImage img;
    const uint64_t queries = diag().draw_queries;
    gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img);
    gpu_hd_textures_release_image(&img);
    EXPECT_TRUE(s->dump_failed);
    EXPECT_EQ(s->last_error, first.substr(0, 255));  // what a 256-byte message holds
    {
        std::lock_guard<std::mutex> lock(s->duck->worker.mutex);
        s->duck->worker.error = "a second failure";
    }
    ASSERT_EQ(acquire(whole, &img), 1) << "the replacement is still found";
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(s->last_error, first.substr(0, 255)) << "no draw is recorded after the failure";
    const uint64_t counted = diag().draw_queries;
    EXPECT_GE(counted, queries + 2);
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    EXPECT_EQ(diag().draw_queries, counted);
    {
        std::lock_guard<std::mutex> lock(s->duck->worker.mutex);
        s->duck->worker.error.clear();
    }
}

// A Beetle-layout pack whose one replacement is named after the texture at (64, 0).
struct BeetleSession : SessionTest {
    TempDir dir;
    uint32_t texture_hash = 0, clut_hash = 0;
    void SetUp() override
    {
        SessionTest::SetUp();
        put_scene();
        std::vector<uint16_t> words;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) words.push_back(vram[y * 1024 + 64 + x]);
        texture_hash = hd_texture_crc32_words_le(words.data(), words.size());
        clut_hash = hd_texture_crc32_words_le(&vram[480 * 1024], 16);
        char name[40];
        std::snprintf(name, sizeof name, "%08X-%08X.png", texture_hash, clut_hash);
        texfix::write_file(dir.path / name, texfix::png_rgba(32, 32));
        ASSERT_EQ(configure(dir.path, 1, 0), 1);
    }
};

TEST_F(BeetleSession, AcquireKeysAndSourceRectangle)
{
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    GpuHdTextureImage img;
    const int32_t box[4] = {5, 3, 15, 15};
    ASSERT_EQ(acquire(box, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kBeetle);
    EXPECT_EQ(img.key, uint64_t(texture_hash) << 32 | clut_hash);
    EXPECT_EQ(img.source_w, 16);
    EXPECT_EQ(img.source_h, 16);
    EXPECT_EQ(img.source_u, 4 - 4 * 1);  // u_min 5 rounded to its word, less the word offset 1
    EXPECT_EQ(img.source_v, 0);
    EXPECT_EQ(beetle_image_owners(img.key), 2) << "the lease keeps the decoded image";
    const uint64_t key = img.key;
    gpu_hd_textures_release_image(&img);
    EXPECT_EQ(beetle_image_owners(key), 1) << "released with the lease";
}

// A matched replacement that cannot be decoded is no replacement: the draw
// counts as matched, never as ready, and hands back a zeroed record.
TEST_F(BeetleSession, AReplacementThatCannotBeDecodedIsNotHandedOut)
{
    char name[40];
    std::snprintf(name, sizeof name, "%08X-%08X.png", texture_hash, clut_hash);
    texfix::write_text(dir.path / name, "not a picture");
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    GpuHdTextureImage img;
    const int32_t box[4] = {0, 0, 15, 15};
    for (int tries = 0; tries < 40; ++tries) {  // time enough for a decode to finish
        img.key = 7;
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 0);
        EXPECT_EQ(img.key, 0u);
        EXPECT_EQ(img.lease, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const GpuHdTexturesDiag d = diag();
    EXPECT_EQ(d.matched_draws, 40u);
    EXPECT_EQ(d.ready_draws, 0u);
}

// An index replacement serves every palette and is marked as such; the source
// rectangle counts in texels of the draw's depth, from the upload's own start.
TEST_F(BeetleSession, AnIndexReplacementPlacesItsSourceInTexelsOfTheDrawsDepth)
{
    // A second upload of two words, four texels (4-bit) into the page.
    std::vector<uint16_t> words;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 2; ++x) words.push_back(vram[y * 1024 + 66 + x]);
    const uint32_t hash = hd_texture_crc32_words_le(words.data(), words.size());
    char name[40];
    std::snprintf(name, sizeof name, "%08X-index.png", hash);
    texfix::write_file(dir.path / name, texfix::png_rgba(16, 16));
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    gpu_hd_textures_track_upload(66, 0, 2, 16, nullptr);
    struct Row {
        uint16_t mode;
        int32_t box[4];
        int32_t u, v, w;
    };
    const Row rows[] = {
        {1, {8, 0, 15, 15}, 8, 0, 8},
        {1, {9, 2, 14, 15}, 8, 0, 8},           // u 9 rounds down to its word; row 2 is the upload's row 2
        {1 | 1 << 7, {5, 3, 7, 9}, 4, 0, 4},    // 8-bit: two texels a word
    };
    for (const Row& r : rows) {
        GpuHdTextureImage img;
        int ok = 0;
        for (int tries = 0; tries < 400 && !ok; ++tries) {
            ok = gpu_hd_textures_acquire_draw(r.mode, 0, 480, r.box, 0, 0, &img);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(ok, 1) << r.mode << " " << r.box[0];
        EXPECT_EQ(img.mode, hd_mode::kBeetleIndexed);
        EXPECT_EQ(img.key, uint64_t(hash) << 32 | hd_pack::kAnyClut);
        EXPECT_EQ(img.source_u, r.u) << r.mode << " " << r.box[0];
        EXPECT_EQ(img.source_v, r.v) << r.mode << " " << r.box[0];
        EXPECT_EQ(img.source_w, r.w) << r.mode << " " << r.box[0];
        EXPECT_EQ(img.source_h, 16);
        EXPECT_EQ(img.width, 16u);
        EXPECT_EQ(img.height, 16u);
        EXPECT_EQ(img.stride, 64);
        EXPECT_NE(img.pixels, nullptr);
        gpu_hd_textures_release_image(&img);
    }
    // An upload that starts four rows down the page: the source counts from the upload's first row.
    words.clear();
    for (uint32_t y = 4; y < 16; ++y)
        for (uint32_t x = 0; x < 2; ++x) words.push_back(vram[y * 1024 + 68 + x] = uint16_t(0x1111 * (x + 1) + y));
    std::snprintf(name, sizeof name, "%08X-index.png", hd_texture_crc32_words_le(words.data(), words.size()));
    texfix::write_file(dir.path / name, texfix::png_rgba(16, 16));
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    gpu_hd_textures_track_upload(68, 4, 2, 12, nullptr);
    GpuHdTextureImage img;
    const int32_t box[4] = {17, 6, 22, 15};
    ASSERT_EQ(acquire(box, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kBeetleIndexed);
    EXPECT_EQ(img.source_u, 16);
    EXPECT_EQ(img.source_v, 4);
    EXPECT_EQ(img.source_h, 12);
    gpu_hd_textures_release_image(&img);
}

TEST_F(BeetleSession, AReplacementLeftOutOfThePreloadIsDecodedOnDemand)
{
    forget_preloaded();
    ASSERT_EQ(beetle_image_owners(uint64_t(texture_hash) << 32 | clut_hash), 0);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    ASSERT_EQ(acquire(whole, &img), 1);
    EXPECT_EQ(img.mode, hd_mode::kBeetle);
    EXPECT_EQ(img.width, 32u);
    gpu_hd_textures_release_image(&img);
}

// Two files for one key (names differing only in case): the draw gets nothing.
TEST_F(BeetleSession, AnAmbiguousReplacementIsNoReplacement)
{
    char upper[40], lower[40];
    std::snprintf(upper, sizeof upper, "%08X-%08X.png", texture_hash, clut_hash);
    std::snprintf(lower, sizeof lower, "%08x-%08x.png", texture_hash, clut_hash);
    ASSERT_STRNE(upper, lower) << "the fixture's hashes hold a letter";
    texfix::write_file(dir.path / lower, texfix::png_rgba(32, 32));
    char message[256];
    testing::internal::CaptureStdout();
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: texture pack '" + dir.path.string() + "': 0 replacements, 1 ambiguous, 0 ignored\n"),
              std::string::npos)
        << out;
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    const int32_t whole[4] = {0, 0, 15, 15};
    GpuHdTextureImage img;
    for (int tries = 0; tries < 20; ++tries) {
        EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, whole, 0, 0, &img), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(diag().matched_draws, 0u);
}

TEST_F(BeetleSession, ResidencyBlockRoundTripAndRefusals)
{
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    uint8_t* block = nullptr;
    size_t size = 0;
    ASSERT_EQ(gpu_hd_textures_residency_save(&block, &size), 1);
    ASSERT_GE(size, 16u + 24u);
    EXPECT_EQ(std::memcmp(block, "PHDR", 4), 0);
    EXPECT_EQ(block[4], 2);
    EXPECT_EQ(std::memcmp(block + 16, "HDT1", 4), 0);

    // After a restage without the texture in VRAM nothing matches; the block brings the tracking back.
    gpu_hd_textures_reset_tracking();
    GpuHdTextureImage img;
    const int32_t box[4] = {0, 0, 15, 15};
    EXPECT_EQ(gpu_hd_textures_acquire_draw(1, 0, 480, box, 0, 0, &img), 0);
    EXPECT_EQ(gpu_hd_textures_residency_load(block, size), 1);
    ASSERT_EQ(acquire(box, &img), 1);
    gpu_hd_textures_release_image(&img);

    EXPECT_EQ(gpu_hd_textures_residency_load(block, 15), 0);
    std::vector<uint8_t> other(block, block + size);
    other[12] ^= 1;  // another pack
    EXPECT_EQ(gpu_hd_textures_residency_load(other.data(), other.size()), 0);
    vram[1000] ^= 1;  // VRAM differs in one word
    EXPECT_EQ(gpu_hd_textures_residency_load(block, size), 0);
    std::free(block);
}

// A reload carries the Beetle-layout tracking and the restage list over; a tracking reset keeps the list.
TEST_F(BeetleSession, ReloadCarriesTrackingAndRestageList)
{
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    ASSERT_EQ(draw_matches(), 1);
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    hd_session::Session* s = hd_session::active();
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 1u);
    ASSERT_EQ(s->restage_rects.size(), 1u);
    EXPECT_EQ(s->restage_rects[0].x, 64);
    EXPECT_EQ(draw_matches(), 1);
    char out[512];
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(65, 3, out, sizeof out), 1);
    EXPECT_NE(std::strstr(out, "\"rect\":[64,0,4,16]"), nullptr) << out;
    // VRAM's first column and row are asked about like any other; points off its start are not.
    gpu_hd_textures_track_upload(0, 0, 2, 2, nullptr);
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(0, 1, out, sizeof out), 1);
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(1, 0, out, sizeof out), 1);
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(-1, 1, out, sizeof out), 0);
    EXPECT_EQ(gpu_hd_textures_debug_uploads_at(1, -1, out, sizeof out), 0);
    gpu_hd_textures_invalidate(0, 0, 2, 2);
    gpu_hd_textures_reset_tracking();
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 0u);
    EXPECT_EQ(s->restage_rects.size(), 1u);
    EXPECT_EQ(draw_matches(), 0);

    // The DuckStation side of a Beetle-layout folder is read too: one it cannot read fails configure.
    fs::create_directory_symlink("replacements", dir.path / "replacements");  // a link to itself
    EXPECT_EQ(gpu_hd_textures_reload(message, sizeof message), 0);
    EXPECT_EQ(std::string(message).rfind("cannot inspect replacement directory: ", 0), 0u) << message;
    EXPECT_EQ(hd_session::active(), s) << "the session stays";
    fs::remove(dir.path / "replacements");
}

// The restage list goes over only from one Beetle-layout pack to the next: not through a reload that
// found a DuckStation-layout pack in between.
TEST_F(BeetleSession, RestageListIsNotCarriedThroughADuckStationLayoutPack)
{
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    ASSERT_EQ(hd_session::active()->restage_rects.size(), 1u);
    const fs::path image = fs::directory_iterator(dir.path)->path();
    const fs::path kept = dir.path.parent_path() / (dir.path.filename().string() + "-image.png");
    fs::rename(image, kept);
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    ASSERT_EQ(diag().format, 2);
    fs::rename(kept, image);
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    ASSERT_EQ(diag().format, 1);
    EXPECT_TRUE(hd_session::active()->restage_rects.empty());
}

TEST_F(BeetleSession, RestageTracksKnownUploadsAgainAndTheListIsBounded)
{
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    hd_session::Session* s = hd_session::active();
    ASSERT_EQ(s->restage_rects.size(), 1u);  // the same rectangle is listed once
    gpu_hd_textures_restage();
    GpuHdTextureImage img;
    const int32_t box[4] = {0, 0, 15, 15};
    ASSERT_EQ(acquire(box, &img), 1);
    gpu_hd_textures_release_image(&img);

    // The same texture uploaded at 257 places keeps the newest 256.
    const std::vector<uint16_t> texture = [&] {
        std::vector<uint16_t> w;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) w.push_back(vram[y * 1024 + 64 + x]);
        return w;
    }();
    for (uint32_t i = 1; i <= 256; ++i) {
        const uint32_t x = (i % 200) * 4, y = 16 + (i / 200) * 16;
        for (uint32_t r = 0; r < 16; ++r)
            for (uint32_t c = 0; c < 4; ++c) vram[(y + r) * 1024 + x + c] = texture[r * 4 + c];
        gpu_hd_textures_track_upload(int32_t(x), int32_t(y), 4, 16, nullptr);
    }
    ASSERT_EQ(s->restage_rects.size(), 256u);
    EXPECT_FALSE(s->restage_rects.front().x == 64 && s->restage_rects.front().y == 0);

    // Whole-VRAM uploads and oversized invalidations reset the tracking.
    gpu_hd_textures_track_upload(0, 0, 1024, 512, nullptr);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 0u);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 1u);
    gpu_hd_textures_invalidate(0, 0, 1025, 1);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 0u);
}

// Every way VRAM changes reaches the tracking, at the coordinates the GPU gives (wrapping).
TEST_F(BeetleSession, VramChangesReachTheTrackingWherever)
{
    hd_session::Session* s = hd_session::active();
    ASSERT_EQ(draw_matches(), 0) << "nothing uploaded yet";
    gpu_hd_textures_track_upload(64 - 1024, -512, 4, 16, nullptr);
    ASSERT_EQ(draw_matches(), 1);
    ASSERT_EQ(s->restage_rects.size(), 1u);
    EXPECT_EQ(s->restage_rects[0].x, 64);
    EXPECT_EQ(s->restage_rects[0].y, 0);
    EXPECT_EQ(s->restage_rects[0].w, 4);
    EXPECT_EQ(s->restage_rects[0].h, 16);
    // Sizes outside VRAM track nothing.
    for (auto [w, h] : {std::pair{0, 16}, {4, 0}, {1025, 16}, {4, 513}, {-4, 16}}) {
        gpu_hd_textures_reset_tracking();
        gpu_hd_textures_track_upload(64, 0, w, h, nullptr);
        EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 0u) << w << "x" << h;
    }
    // Without VRAM bound nothing is tracked.
    gpu_hd_textures_bind_vram(nullptr);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 0u);
    gpu_hd_textures_bind_vram(vram.data());

    struct Change {
        const char* what;
        std::function<void()> act;
        int matches;
    };
    const Change changes[] = {
        {"an empty write", [] { gpu_hd_textures_invalidate(65, 5, 0, 1); }, 1},
        {"a write of no rows", [] { gpu_hd_textures_invalidate(65, 5, 1, 0); }, 1},
        {"a write beside it", [] { gpu_hd_textures_invalidate(68, 0, 4, 16); }, 1},
        {"a write of a whole row below it", [] { gpu_hd_textures_invalidate(0, 100, 1024, 1); }, 1},
        {"an upload of a whole row below it", [] { gpu_hd_textures_track_upload(0, 100, 1024, 1, nullptr); }, 1},
        {"an upload of a whole column beside it", [] { gpu_hd_textures_track_upload(300, 0, 1, 512, nullptr); }, 1},
        {"an upload of the whole of VRAM", [] { gpu_hd_textures_track_upload(0, 0, 1024, 512, nullptr); }, 0},
        {"a write of a whole column beside it", [] { gpu_hd_textures_invalidate(300, 0, 1, 512); }, 1},
        {"a write of one word in it", [] { gpu_hd_textures_invalidate(65, 5, 1, 1); }, 0},
        {"the same word, wrapped", [] { gpu_hd_textures_invalidate(65 - 1024, 5 + 512, 1, 1); }, 0},
        {"a write of the whole of VRAM", [] { gpu_hd_textures_invalidate(0, 0, 1024, 512); }, 0},
        {"a write larger than VRAM", [] { gpu_hd_textures_invalidate(300, 300, 1, 513); }, 0},
        {"an upload starting over it", [] { gpu_hd_textures_begin_upload(60, 15, 8, 1); }, 0},
        {"a copy onto it", [] { gpu_hd_textures_begin_copy(0, 100, 66, 3, 1, 1); }, 0},
        {"a copy onto it, wrapped", [] { gpu_hd_textures_begin_copy(0, 100, 66 + 1024, 3 - 512, 1, 1); }, 0},
        {"a copy out of it", [] { gpu_hd_textures_begin_copy(64, 0, 200, 200, 4, 16); }, 1},
        {"a write from the column before it, wrapped", [] { gpu_hd_textures_invalidate(63 - 1024, 0, 2, 1); }, 0},
        {"a write from the last row down into its first, wrapped", [] { gpu_hd_textures_invalidate(64, -1, 1, 2); }, 0},
        {"a copy from the column before it, wrapped", [] { gpu_hd_textures_begin_copy(0, 100, 63 - 1024, 0, 2, 1); }, 0},
        {"a copy larger than VRAM", [] { gpu_hd_textures_begin_copy(200, 200, 300, 300, 1025, 1); }, 0},
        {"a copy taller than VRAM", [] { gpu_hd_textures_begin_copy(200, 200, 300, 300, 1, 513); }, 0},
        {"a copy of no rows", [] { gpu_hd_textures_begin_copy(200, 200, 64, 0, 1, 0); }, 0},
        {"a copy of nothing", [] { gpu_hd_textures_begin_copy(200, 200, 64, 0, 0, 1); }, 0},
        {"the end of a copy", [] { gpu_hd_textures_end_copy(); }, 1},
    };
    for (const Change& c : changes) {
        gpu_hd_textures_reset_tracking();
        gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
        ASSERT_EQ(draw_matches(), 1) << c.what;
        c.act();
        EXPECT_EQ(draw_matches(), c.matches) << c.what;
    }
    // A copy without VRAM bound changes nothing.
    gpu_hd_textures_bind_vram(nullptr);
    gpu_hd_textures_begin_copy(0, 100, 66, 3, 1, 1);
    gpu_hd_textures_bind_vram(vram.data());
    EXPECT_EQ(draw_matches(), 1);

    // Without a session every change is passed over.
    gpu_hd_textures_shutdown();
    gpu_hd_textures_invalidate(65, 5, 1, 1);
    gpu_hd_textures_begin_upload(65, 5, 1, 1);
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    gpu_hd_textures_begin_copy(0, 100, 66, 3, 1, 1);
    gpu_hd_textures_end_copy();
    gpu_hd_textures_restage();
    ASSERT_EQ(configure(dir.path, 1, 0), 1);
    s = hd_session::active();
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    // A restage tracks again only what VRAM still holds.
    gpu_hd_textures_restage();
    EXPECT_EQ(draw_matches(), 1);
    vram[5 * 1024 + 65] ^= 1;
    gpu_hd_textures_restage();
    EXPECT_EQ(draw_matches(), 0);
    vram[5 * 1024 + 65] ^= 1;
    gpu_hd_textures_restage();
    EXPECT_EQ(draw_matches(), 1);
    // It drops what it does not know first; without VRAM it only drops.
    gpu_hd_textures_track_upload(500, 500, 2, 2, nullptr);
    ASSERT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 2u);
    gpu_hd_textures_restage();
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 1u);
    gpu_hd_textures_bind_vram(nullptr);
    gpu_hd_textures_restage();
    gpu_hd_textures_bind_vram(vram.data());
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(s->beetle), 0u);
}

// The rectangles kept for a restage: at most 524288 texels together, the oldest going first.
TEST_F(BeetleSession, RestageListKeepsTheNewestWithinItsTexels)
{
    hd_session::Session* s = hd_session::active();
    struct R {
        uint16_t x, y, w, h;
    };
    const R rects[] = {{0, 0, 1024, 256}, {0, 256, 1024, 256}, {0, 0, 1, 1}, {0, 0, 2, 1}, {0, 0, 1, 2}, {0, 255, 1024, 257}};
    for (const R& r : rects) {
        std::vector<uint16_t> words;
        for (uint32_t y = 0; y < r.h; ++y)
            for (uint32_t x = 0; x < r.w; ++x) words.push_back(vram[(r.y + y) * 1024 + r.x + x]);
        char name[40];
        std::snprintf(name, sizeof name, "%08X-%08X.png", hd_texture_crc32_words_le(words.data(), words.size()), clut_hash);
        texfix::write_file(dir.path / name, texfix::png_rgba(1, 1));
    }
    char message[256];
    ASSERT_EQ(gpu_hd_textures_reload(message, sizeof message), 1) << message;
    s = hd_session::active();
    s->restage_rects.clear();
    auto listed = [&] {
        std::vector<std::array<uint16_t, 4>> out;
        for (const hd_session::RestageRect& r : s->restage_rects) out.push_back({r.x, r.y, r.w, r.h});
        return out;
    };
    gpu_hd_textures_track_upload(0, 0, 1024, 256, nullptr);
    gpu_hd_textures_track_upload(0, 256, 1024, 256, nullptr);
    EXPECT_EQ(listed(), (std::vector<std::array<uint16_t, 4>>{{0, 0, 1024, 256}, {0, 256, 1024, 256}}));
    gpu_hd_textures_track_upload(0, 0, 1, 1, nullptr);
    EXPECT_EQ(listed(), (std::vector<std::array<uint16_t, 4>>{{0, 256, 1024, 256}, {0, 0, 1, 1}}));
    // An upload of an unknown texture is not listed.
    gpu_hd_textures_track_upload(500, 500, 2, 2, nullptr);
    EXPECT_EQ(listed().size(), 2u);
    // Rectangles at one place differing in width or height are listed apart.
    gpu_hd_textures_track_upload(0, 0, 2, 1, nullptr);
    gpu_hd_textures_track_upload(0, 0, 1, 2, nullptr);
    EXPECT_EQ(listed(), (std::vector<std::array<uint16_t, 4>>{{0, 256, 1024, 256}, {0, 0, 1, 1}, {0, 0, 2, 1}, {0, 0, 1, 2}}));
    // Two rectangles that alone pass the texels leave only the newer.
    s->restage_rects.clear();
    gpu_hd_textures_track_upload(0, 0, 1024, 256, nullptr);
    gpu_hd_textures_track_upload(0, 255, 1024, 257, nullptr);
    EXPECT_EQ(listed(), (std::vector<std::array<uint16_t, 4>>{{0, 255, 1024, 257}}));
}

// The residency block: refused without somewhere to put it or a session, and any header or body it does not own.
TEST_F(BeetleSession, ResidencyBlockHeaderAndBody)
{
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    uint8_t* block = reinterpret_cast<uint8_t*>(1);
    size_t size = 5;
    EXPECT_EQ(gpu_hd_textures_residency_save(&block, nullptr), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(gpu_hd_textures_residency_save(nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(gpu_hd_textures_residency_save(&block, &size), 1);
    const std::vector<uint8_t> good(block, block + size);
    std::free(block);
    uint8_t* state = nullptr;
    size_t state_size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(hd_session::active()->beetle, &state, &state_size), 1);
    ASSERT_EQ(size, 16 + state_size);
    EXPECT_EQ(std::memcmp(good.data() + 16, state, state_size), 0);
    std::free(state);
    const uint32_t crc = hd_texture_crc32_words_le(vram.data(), vram.size());
    const uint32_t identity = hd_texture_pack_identity(hd_session::active()->beetle);
    const uint8_t header[16] = {'P', 'H', 'D', 'R', 2, 0, 0, 0, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                                uint8_t(crc >> 24), uint8_t(identity), uint8_t(identity >> 8), uint8_t(identity >> 16),
                                uint8_t(identity >> 24)};
    EXPECT_EQ(std::memcmp(good.data(), header, 16), 0);
    for (size_t byte : {0u, 3u, 4u, 7u, 8u, 11u, 12u, 15u, 16u, 19u}) {
        std::vector<uint8_t> bad = good;
        bad[byte] ^= 0x80;
        EXPECT_EQ(gpu_hd_textures_residency_load(bad.data(), bad.size()), 0) << byte;
    }
    EXPECT_EQ(gpu_hd_textures_residency_load(good.data(), 16), 0) << "a header alone";
    EXPECT_EQ(gpu_hd_textures_residency_load(nullptr, good.size()), 0);
    EXPECT_EQ(gpu_hd_textures_residency_load(good.data(), good.size()), 1);
    // Both take the renderer's context first: the tracking may be read by the renderer's thread.
    static std::vector<std::string> taken;
    taken.clear();
    static const HdTextureRendererHooks hooks{nullptr, nullptr, nullptr, [](const char* name) { taken.push_back(name); }};
    gpu_hd_textures_install_renderer(&hooks);
    ASSERT_EQ(gpu_hd_textures_residency_save(&block, &size), 1);
    std::free(block);
    EXPECT_EQ(gpu_hd_textures_residency_load(good.data(), good.size()), 1);
    gpu_hd_textures_install_renderer(nullptr);
    EXPECT_EQ(taken, (std::vector<std::string>{"hd_residency", "hd_residency"}));
    gpu_hd_textures_bind_vram(nullptr);
    EXPECT_EQ(gpu_hd_textures_residency_load(good.data(), good.size()), 0) << "no VRAM to compare";
    EXPECT_EQ(gpu_hd_textures_residency_save(&block, &size), 0);
    gpu_hd_textures_bind_vram(vram.data());
    gpu_hd_textures_shutdown();
    EXPECT_EQ(gpu_hd_textures_residency_load(good.data(), good.size()), 0) << "no session";
    EXPECT_EQ(gpu_hd_textures_residency_save(&block, &size), 0);
    EXPECT_EQ(block, nullptr);
}

TEST(BeetleTrackingState, NullPackImageAndRefusals)
{
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(nullptr, &data, &size), 1);
    const uint8_t expected[24] = {0x48, 0x44, 0x54, 0x31, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(size, 24u);
    EXPECT_EQ(std::memcmp(data, expected, 24), 0);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(data, size), 1);
    std::free(data);

    // One upload of two fragments, then variants the reader must refuse.
    auto image = [](uint64_t serial2, uint16_t frag2_x, uint32_t version, uint32_t rows = 8, uint32_t cols = 8) {
        std::vector<uint8_t> v;
        auto u16 = [&](uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); };
        auto u32 = [&](uint32_t x) { u16(x & 0xFFFF), u16(x >> 16); };
        auto u64 = [&](uint64_t x) { u32(uint32_t(x)), u32(uint32_t(x >> 32)); };
        u32(0x31544448u), u32(version), u64(10), u32(2), u32(0);
        u64(3), u32(0xABCD), u16(cols), u16(rows), u32(1);
        for (uint32_t f : {0u, 0u, cols, rows, 0u, 0u}) u16(f);
        u64(serial2), u32(0x1234), u16(8), u16(8), u32(2);
        for (uint32_t f : {100u, 0u, 4u, 8u, 0u, 0u}) u16(f);
        for (uint32_t f : {uint32_t(frag2_x), 0u, 4u, 8u, 4u, 0u}) u16(f);
        return v;
    };
    EXPECT_EQ(hd_texture_pack_tracking_state_check(image(4, 104, 1).data(), image(4, 104, 1).size()), 1);
    // One row, and one word.
    EXPECT_EQ(hd_texture_pack_tracking_state_check(image(4, 104, 1, 1).data(), image(4, 104, 1, 1).size()), 1);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(image(4, 104, 1, 8, 1).data(), image(4, 104, 1, 8, 1).size()), 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"version 2", image(4, 104, 2)},
        {"repeated serial", image(3, 104, 1)},
        {"serial equal to next", image(10, 104, 1)},
        {"overlapping fragments", image(4, 102, 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(hd_texture_pack_tracking_state_check(c.bytes.data(), c.bytes.size()), 0) << c.what;
    std::vector<uint8_t> longer = image(4, 104, 1);
    longer.push_back(0);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(longer.data(), longer.size()), 0);
    std::vector<uint8_t> reserved = image(4, 104, 1);
    reserved[20] = 1;
    EXPECT_EQ(hd_texture_pack_tracking_state_check(reserved.data(), reserved.size()), 0);
    std::vector<uint8_t> huge(8388609, 0);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(huge.data(), huge.size()), 0);

    // A refused load leaves the pack as it was; a good one replaces its uploads.
    TempDir dir;
    texfix::write_file(dir.path / "00000001-00000002.png", texfix::png_rgba(2, 2));
    HdTexturePack* pack = nullptr;
    char message[256];
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, message, sizeof message), 1) << message;
    EXPECT_EQ(hd_texture_pack_tracking_state_load(pack, cases[0].bytes.data(), cases[0].bytes.size()), 0);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack), 0u);
    const std::vector<uint8_t> good = image(4, 104, 1);
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack, good.data(), good.size()), 1);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack), 2u);
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), good);
    std::free(data);
    hd_texture_pack_destroy(pack);
}

}  // namespace

namespace {

// A state image built field by field: one upload per entry, each with its fragments.
struct StateImage {
    struct Up {
        uint64_t serial;
        uint32_t width, height;
        std::vector<std::array<uint32_t, 6>> fragments;
        int64_t count = -1;  // the fragment count written; -1: the real one
    };
    uint64_t next = 100;
    uint32_t version = 1, reserved = 0, magic = 0x31544448u;
    int64_t count = -1;  // the upload count written; -1: the real one
    std::vector<Up> uploads;
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> v;
        auto u16 = [&](uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); };
        auto u32 = [&](uint32_t x) { u16(x & 0xFFFF), u16(x >> 16); };
        auto u64 = [&](uint64_t x) { u32(uint32_t(x)), u32(uint32_t(x >> 32)); };
        u32(magic), u32(version | reserved << 16), u64(next), u32(count < 0 ? uint32_t(uploads.size()) : uint32_t(count)), u32(0);
        for (const Up& u : uploads) {
            u64(u.serial), u32(0x1234), u16(u.width), u16(u.height);
            u32(u.count < 0 ? uint32_t(u.fragments.size()) : uint32_t(u.count));
            for (const auto& f : u.fragments)
                for (uint32_t x : f) u16(x);
        }
        return v;
    }
};

int state_check(const StateImage& image)
{
    const std::vector<uint8_t> b = image.bytes();
    return hd_texture_pack_tracking_state_check(b.data(), b.size());
}

TEST(BeetleTrackingState, EveryFieldAtItsBounds)
{
    const StateImage::Up base{5, 16, 8, {{100, 10, 16, 8, 0, 0}}};
    auto with = [&](auto change) {
        StateImage image;
        image.uploads = {base};
        change(image);
        return image;
    };
    auto frag = [&](std::array<uint32_t, 6> f, uint32_t width = 16, uint32_t height = 8) {
        return with([&](StateImage& i) {
            i.uploads[0].width = width;
            i.uploads[0].height = height;
            i.uploads[0].fragments = {f};
        });
    };
    struct Row {
        const char* what;
        StateImage image;
        int want;
    };
    const std::vector<Row> rows = {
        {"the base image", with([](StateImage&) {}), 1},
        {"no uploads", with([](StateImage& i) { i.uploads.clear(); }), 1},
        {"another magic", with([](StateImage& i) { i.magic ^= 1u << 24; }), 0},
        {"version 0", with([](StateImage& i) { i.version = 0; }), 0},
        {"a reserved half that is not 0", with([](StateImage& i) { i.reserved = 1; }), 0},
        {"next serial 0", with([](StateImage& i) { i.next = 0; i.uploads.clear(); }), 0},
        {"next serial just past the largest", with([](StateImage& i) { i.next = 6; }), 1},
        {"next serial equal to the largest", with([](StateImage& i) { i.next = 5; }), 0},
        {"serial 0", with([](StateImage& i) { i.uploads[0].serial = 0; }), 0},
        {"serial 1", with([](StateImage& i) { i.uploads[0].serial = 1; }), 1},
        {"two serials in any order", with([](StateImage& i) { i.uploads.push_back({2, 16, 8, {{0, 0, 1, 1, 0, 0}}}); }), 1},
        {"serials apart only above bit 31", with([](StateImage& i) {
             i.next = (uint64_t(1) << 32) + 6;
             i.uploads.push_back({(uint64_t(1) << 32) + 5, 16, 8, {{0, 0, 1, 1, 0, 0}}});
         }), 1},
        {"a serial past the next only above bit 31", with([](StateImage& i) { i.uploads[0].serial = (uint64_t(1) << 33) + 5; }), 0},
        {"a repeated serial", with([](StateImage& i) { i.uploads.push_back({5, 16, 8, {{0, 0, 1, 1, 0, 0}}}); }), 0},
        {"a serial that repeats one before the last", with([](StateImage& i) {
             i.uploads.push_back({7, 16, 8, {{0, 0, 1, 1, 0, 0}}});
             i.uploads.push_back({5, 16, 8, {{1, 0, 1, 1, 0, 0}}});
         }), 0},
        {"no fragments", with([](StateImage& i) { i.uploads[0].fragments.clear(); }), 0},
        {"width 0", frag({0, 0, 1, 1, 0, 0}, 0, 8), 0},
        {"width 1024", frag({0, 0, 1024, 1, 0, 0}, 1024, 8), 1},
        {"width 1025", frag({0, 0, 1, 1, 0, 0}, 1025, 8), 0},
        {"height 0", frag({0, 0, 1, 1, 0, 0}, 16, 0), 0},
        {"height 512", frag({0, 0, 1, 512, 0, 0}, 16, 512), 1},
        {"height 513", frag({0, 0, 1, 1, 0, 0}, 16, 513), 0},
        {"a fragment 0 wide", frag({0, 0, 0, 1, 0, 0}), 0},
        {"a fragment 0 high", frag({0, 0, 1, 0, 0, 0}), 0},
        {"the last column", frag({1023, 0, 1, 1, 0, 0}), 1},
        {"past the last column", frag({1023, 0, 2, 1, 0, 0}), 0},
        {"column 1024", frag({1024, 0, 1, 1, 0, 0}), 0},
        {"a column that wraps", frag({65535, 0, 2, 1, 0, 0}), 0},
        {"the last row", frag({0, 511, 1, 1, 0, 0}), 1},
        {"past the last row", frag({0, 511, 1, 2, 0, 0}), 0},
        {"row 512", frag({0, 512, 1, 1, 0, 0}), 0},
        {"a row that wraps", frag({0, 65535, 1, 2, 0, 0}), 0},
        {"the upload's last source column", frag({0, 0, 1, 1, 15, 0}), 1},
        {"source column past the upload", frag({0, 0, 1, 1, 16, 0}), 0},
        {"source columns running past the upload", frag({0, 0, 2, 1, 15, 0}), 0},
        {"the upload's last source row", frag({0, 0, 1, 1, 0, 7}), 1},
        {"source row past the upload", frag({0, 0, 1, 1, 0, 8}), 0},
        {"source rows running past the upload", frag({0, 0, 1, 2, 0, 7}), 0},
        {"fragments side by side", with([](StateImage& i) { i.uploads[0].fragments = {{0, 0, 8, 8, 0, 0}, {8, 0, 8, 8, 8, 0}}; }), 1},
        {"fragments one above the other", with([](StateImage& i) {
             i.uploads[0].fragments = {{0, 0, 16, 4, 0, 0}, {0, 4, 16, 4, 0, 4}};
         }), 1},
        {"fragments sharing a word", with([](StateImage& i) { i.uploads[0].fragments = {{0, 0, 8, 8, 0, 0}, {7, 7, 8, 1, 8, 0}}; }), 0},
        {"a third fragment over the first", with([](StateImage& i) {
             i.uploads[0].fragments = {{0, 0, 4, 4, 0, 0}, {8, 0, 4, 4, 8, 0}, {3, 3, 1, 1, 4, 4}};
         }), 0},
        {"fragments meeting at a 64-word column", with([](StateImage& i) {
             i.uploads[0].fragments = {{60, 0, 4, 2, 0, 0}, {64, 0, 4, 2, 4, 0}};
         }), 1},
        {"fragments sharing a word past a 64-word column", with([](StateImage& i) {
             i.uploads[0].fragments = {{60, 0, 8, 1, 0, 0}, {67, 0, 1, 1, 8, 0}};
         }), 0},
        {"a fragment inside a wide one's middle column", with([](StateImage& i) {
             i.uploads[0].width = 256;
             i.uploads[0].fragments = {{10, 2, 200, 1, 0, 0}, {130, 2, 1, 1, 0, 0}};
         }), 0},
        {"a fragment at a middle column's second word", with([](StateImage& i) {
             i.uploads[0].width = 256;
             i.uploads[0].fragments = {{10, 2, 200, 1, 0, 0}, {129, 2, 1, 1, 0, 0}};
         }), 0},
        {"a fragment on the word a wide one ends at", with([](StateImage& i) {
             i.uploads[0].width = 256;
             i.uploads[0].fragments = {{60, 2, 5, 1, 0, 0}, {64, 2, 1, 1, 0, 0}};
         }), 0},
        {"later uploads over every word of the first", with([](StateImage& i) {
             i.uploads.push_back({6, 16, 8, {{100, 10, 16, 8, 0, 0}}});
             i.uploads.push_back({7, 16, 8, {{100, 10, 8, 8, 0, 0}, {108, 10, 8, 8, 8, 0}}});
             i.next = 8;
         }), 1},
        {"a fragment below a wide one", with([](StateImage& i) {
             i.uploads[0].width = 256;
             i.uploads[0].fragments = {{10, 2, 200, 1, 0, 0}, {130, 3, 1, 1, 0, 0}};
         }), 1},
        {"fragments sharing VRAM's last column", with([](StateImage& i) {
             i.uploads[0].width = 32;
             i.uploads[0].fragments = {{1000, 5, 24, 2, 0, 0}, {1023, 6, 1, 1, 24, 0}};
         }), 0},
        {"an upload count too high", with([](StateImage& i) { i.count = 2; }), 0},
        {"an upload count too low", with([](StateImage& i) { i.count = 0; }), 0},
        {"a fragment count too high", with([](StateImage& i) { i.uploads[0].count = 2; }), 0},
        {"a fragment count too low", with([](StateImage& i) {
             i.uploads[0].fragments = {{0, 0, 8, 8, 0, 0}, {8, 0, 8, 8, 8, 0}};
             i.uploads[0].count = 1;
         }), 0},
    };
    for (const Row& r : rows) EXPECT_EQ(state_check(r.image), r.want) << r.what;

    // Every cut of a good image is refused, and so is a byte more.
    StateImage two = with([](StateImage& i) { i.uploads.push_back({9, 4, 4, {{0, 0, 2, 4, 0, 0}, {1020, 0, 2, 4, 2, 0}}}); });
    const std::vector<uint8_t> full = two.bytes();
    ASSERT_EQ(hd_texture_pack_tracking_state_check(full.data(), full.size()), 1);
    for (size_t n = 0; n < full.size(); ++n) EXPECT_EQ(hd_texture_pack_tracking_state_check(full.data(), n), 0) << n;
    EXPECT_EQ(hd_texture_pack_tracking_state_check(nullptr, full.size()), 0);

    // 8192 uploads are taken, 8193 are not; neither are more than 262144 fragments.
    StateImage many;
    many.next = 9000;
    for (uint32_t i = 0; i < 8193; ++i) many.uploads.push_back({i + 1, 1, 1, {{i % 1024, i / 1024, 1, 1, 0, 0}}});
    EXPECT_EQ(state_check(many), 0);
    many.uploads.pop_back();
    EXPECT_EQ(state_check(many), 1);
    StateImage dense;
    dense.next = 3;
    dense.uploads.push_back({1, 1, 1, {{0, 511, 1, 1, 0, 0}}});
    dense.uploads.push_back({2, 1024, 512, {}});
    for (uint32_t i = 0; i < 262144; ++i) dense.uploads[1].fragments.push_back({i % 1024, i / 1024, 1, 1, i % 1024, i / 1024});
    EXPECT_EQ(state_check(dense), 0);
    // One upload may hold all 262144 fragments; an overlap at its last is found.
    dense.uploads.erase(dense.uploads.begin());
    dense.next = 3;
    EXPECT_EQ(state_check(dense), 1) << "262144 fragments in one upload";
    dense.uploads[0].fragments.back() = {5, 3, 1, 1, 0, 0};
    EXPECT_EQ(state_check(dense), 0);
    // 262144 fragments spread over 8192 uploads are taken; one more is not.
    StateImage spread;
    spread.next = 9000;
    for (uint32_t k = 0; k < 8192; ++k) {
        spread.uploads.push_back({k + 1, 32, 1, {}});
        for (uint32_t j = 0; j < 32; ++j) spread.uploads.back().fragments.push_back({(k * 32 + j) % 1024, (k * 32 + j) / 1024, 1, 1, j, 0});
    }
    EXPECT_EQ(state_check(spread), 1) << "262144 fragments in all";
    spread.uploads.back().fragments.push_back({0, 300, 1, 1, 0, 0});
    EXPECT_EQ(state_check(spread), 0);

    // A good image loads into no pack as well; what the saver refuses to write.
    const std::vector<uint8_t> good = with([](StateImage&) {}).bytes();
    EXPECT_EQ(hd_texture_pack_tracking_state_load(nullptr, good.data(), good.size()), 1);
    {
        // Serials keep their high words through a load and a save.
        TempDir high_dir;
        texfix::write_file(high_dir.path / "00000001-00000002.png", texfix::png_rgba(2, 2));
        HdTexturePack* high = nullptr;
        ASSERT_EQ(hd_texture_pack_create(high_dir.path.c_str(), &high, nullptr, 0), 1);
        const std::vector<uint8_t> wide = with([](StateImage& i) {
            i.next = 0x0123456789ABCDEFull;
            i.uploads[0].serial = 0x0123456789ABCDEEull;
        }).bytes();
        ASSERT_EQ(hd_texture_pack_tracking_state_load(high, wide.data(), wide.size()), 1);
        uint8_t* saved = nullptr;
        size_t saved_size = 0;
        ASSERT_EQ(hd_texture_pack_tracking_state_save(high, &saved, &saved_size), 1);
        EXPECT_EQ(std::vector<uint8_t>(saved, saved + saved_size), wide);
        std::free(saved);
        hd_texture_pack_destroy(high);
    }
    TempDir dir;
    texfix::write_file(dir.path / "00000001-00000002.png", texfix::png_rgba(2, 2));
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack, good.data(), good.size()), 1);
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), good);
    std::free(data);
    EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, nullptr, &size), 0);
    EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, &data, nullptr), 0);
    hd_pack::Upload& up = *pack->uploads.at(0);
    struct Bad {
        const char* what;
        std::function<void()> change, undo;
    };
    const Bad bad[] = {
        {"serial 0", [&] { up.serial = 0; }, [&] { up.serial = 5; }},
        {"serial at the next", [&] { up.serial = 100; }, [&] { up.serial = 5; }},
        {"next 0", [&] { pack->next_serial = 0; }, [&] { pack->next_serial = 100; }},
        {"width 0", [&] { up.width = 0; }, [&] { up.width = 16; }},
        {"width 1025", [&] { up.width = 1025; }, [&] { up.width = 16; }},
        {"height 0", [&] { up.height = 0; }, [&] { up.height = 8; }},
        {"height 513", [&] { up.height = 513; }, [&] { up.height = 8; }},
        {"no fragments", [&] { up.fragments.clear(); }, [&] { up.fragments = {{100, 10, 16, 8, 0, 0}}; }},
        {"a fragment past the upload", [&] { up.fragments[0].src_x = 1; }, [&] { up.fragments[0].src_x = 0; }},
    };
    for (const Bad& b : bad) {
        b.change();
        data = reinterpret_cast<uint8_t*>(1);
        size = 7;
        EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 0) << b.what;
        EXPECT_EQ(data, nullptr) << b.what;
        EXPECT_EQ(size, 0u) << b.what;
        b.undo();
        ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1) << b.what;
        std::free(data);
    }
    // Widths and heights at their largest are written, and at their smallest.
    up.width = 1024;
    up.height = 512;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1);
    std::free(data);
    const std::vector<uint8_t> small = with([](StateImage& i) { i.uploads[0] = {5, 1, 1, {{100, 10, 1, 1, 0, 0}}}; }).bytes();
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack, small.data(), small.size()), 1);
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), small);
    std::free(data);
    // A pack without uploads still needs a next serial.
    pack->uploads.clear();
    pack->next_serial = 0;
    EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 0);

    // The largest image the loader takes is written back byte for byte; one fragment or one upload more is not.
    spread.uploads.back().fragments.pop_back();
    const std::vector<uint8_t> largest = spread.bytes();
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack, largest.data(), largest.size()), 1);
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1);
    EXPECT_TRUE(std::vector<uint8_t>(data, data + size) == largest);
    std::free(data);
    // 8192 uploads of one fragment each, too.
    const std::vector<uint8_t> most = many.bytes();
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack, most.data(), most.size()), 1);
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 1);
    EXPECT_TRUE(std::vector<uint8_t>(data, data + size) == most);
    std::free(data);
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack, largest.data(), largest.size()), 1);
    pack->uploads.back()->fragments.push_back({0, 300, 1, 1, 0, 0});
    EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 0);
    pack->uploads.back()->fragments.pop_back();
    auto extra = std::make_unique<hd_pack::Upload>(*pack->uploads.back());
    extra->serial = 8999;
    extra->fragments.resize(1);
    pack->uploads.back()->fragments.pop_back();
    pack->uploads.push_back(std::move(extra));
    EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, &data, &size), 0) << "8193 uploads";
    hd_texture_pack_destroy(pack);
}

std::string verdict(const fs::path& folder, const char* game, std::string* path = nullptr)
{
    char out[4096] = "stale", message[1024] = "";
    const int r = gpu_hd_textures_validate_install(folder.c_str(), game, out, sizeof out, message, sizeof message);
    if (path) *path = out;
    return std::to_string(r) + " " + message;
}

const std::string kPart = "texupload-C16-0123456789ABCDEF-64x64-0-0-64x64";

TEST(TextureInstall, VerdictTexts)
{
    TempDir dir;
    EXPECT_EQ(verdict("", "ABCD-12345"), "0 No texture pack installed");
    EXPECT_EQ(verdict(dir.path / "missing", "ABCD-12345"), "0 No texture pack installed - selected folder is missing.");

    // A folder named after the id in another spelling; its "replacements" folder selects it too.
    const fs::path pack = dir.path / "abcd_123.45";
    texfix::write_file(pack / "replacements" / (kPart + ".png"), texfix::png_rgba(128, 128));
    std::string path;
    EXPECT_EQ(verdict(pack / "replacements", "ABCD-12345", &path),
              "1 Installed - 1 validated images; target ABCD-12345. Asset coverage depends on the pack.");
    EXPECT_EQ(path, fs::absolute(pack).string());
    EXPECT_EQ(verdict(dir.path, "ABCD-12345").substr(0, 13), "1 Installed -");

    // A manifest without the id makes the folder no candidate, whatever its name.
    texfix::write_text(pack / "texture-pack.toml", "game_ids = [\"OTHER-1\"]\n");
    EXPECT_EQ(verdict(dir.path, "ABCD-12345"),
              "0 Not installed - Incompatible or unidentified pack: no target for ABCD-12345. Select a matching "
              "game-ID folder or a pack declaring game_ids in texture-pack.toml.");
    texfix::write_text(pack / "texture-pack.toml", "game_ids = [\"OTHER-1\", \"abcd12345\"]\n");
    EXPECT_EQ(verdict(dir.path, "ABCD-12345").substr(0, 13), "1 Installed -");

    // Two matching packs below the selection.
    texfix::write_file(dir.path / "x" / "ABCD12345" / "replacements" / (kPart + ".png"), texfix::png_rgba(64, 64));
    EXPECT_EQ(verdict(dir.path, "ABCD-12345"),
              "0 Not installed - Several compatible packs found; select the desired pack folder.");
}

// One pack folder per row: what the manifest, the folders and the images hold decides the verdict.
TEST(TextureInstall, EachRuleOfTheCheck)
{
    const std::string part32 = "texupload-C16-0123456789ABCDEF-32x16-0-0-32x16";
    const std::string not_found = "0 Not installed - Incompatible or unidentified pack: no target for GAME1. Select a "
                                  "matching game-ID folder or a pack declaring game_ids in texture-pack.toml.";
    struct File {
        std::string path;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        std::vector<File> files;
        std::string want;          // the verdict; a trailing '*' compares only what comes before it
        const char* select = "";   // the folder selected, inside the row's own folder
    };
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const auto ok64 = texfix::png_rgba(64, 64);
    const std::vector<Case> cases = {
        {"a manifest that is no TOML", {{"P/replacements/" + kPart + ".png", ok64}, {"P/texture-pack.toml", text("game_ids = [")}},
         "0 Not installed - *"},
        {"game_ids missing", {{"P/replacements/" + kPart + ".png", ok64}, {"P/texture-pack.toml", text("name = \"x\"\n")}},
         "0 Not installed - *: \"game_ids\" must be an array of strings"},
        {"game_ids a string", {{"P/replacements/" + kPart + ".png", ok64}, {"P/texture-pack.toml", text("game_ids = \"GAME1\"\n")}},
         "0 Not installed - *: \"game_ids\" must be an array of strings"},
        {"an id that is no string", {{"P/replacements/" + kPart + ".png", ok64}, {"P/texture-pack.toml", text("game_ids = [\"GAME1\", 3]\n")}},
         "0 Not installed - *: \"game_ids\" must be an array of strings"},
        {"the manifest names the game", {{"P/replacements/" + kPart + ".png", ok64}, {"P/texture-pack.toml", text("game_ids = [\"game-1\"]\n")}},
         "1 Installed - 1 validated images; target GAME1. Asset coverage depends on the pack."},
        {"a folder of the game's name without replacements", {{"GAME1/" + kPart + ".png", ok64}}, not_found},
        {"packs under dumps and replacements are not searched",
         {{"dumps/GAME1/replacements/" + kPart + ".png", ok64}, {"x/replacements/GAME1/replacements/" + kPart + ".png", ok64}},
         not_found},
        {"the selected folder itself", {{"GAME1/replacements/" + kPart + ".png", ok64}}, "1 Installed - 1 *", "GAME1"},
        {"images of every kind and case",
         {{"GAME1/replacements/" + kPart + ".PNG", ok64}, {"GAME1/replacements/" + part32 + ".jpeg", texfix::jpeg(64, 32)},
          {"GAME1/replacements/a/texupload-C16-0123456789ABCDE0-64x64-0-0-64x64.JPG", texfix::jpeg(128, 128)},
          {"GAME1/replacements/texupload-C16-0123456789ABCDE1-64x64-0-0-64x64.webp", texfix::webp_lossless(64, 64, texfix::pattern(64, 64))},
          {"GAME1/replacements/notes.txt", text("x")}},
         "1 Installed - 4 validated images; target GAME1. Asset coverage depends on the pack."},
        {"a folder named like an image", {{"GAME1/replacements/" + kPart + ".png", ok64}, {"GAME1/replacements/sub.png/" + part32 + ".png", texfix::png_rgba(64, 32)}},
         "1 Installed - 2 validated images; target GAME1. Asset coverage depends on the pack."},
        {"an image that is no replacement", {{"GAME1/replacements/" + kPart + ".png", ok64}, {"GAME1/replacements/cover.png", ok64}},
         "0 Not installed - Invalid replacement filename: cover.png"},
        {"a broken image", {{"GAME1/replacements/" + kPart + ".png", {0x89, 'P', 'N', 'G', 1, 2}}},
         "0 Not installed - Invalid image " + kPart + ".png: *"},
        {"a scale that differs across and down", {{"GAME1/replacements/" + part32 + ".png", texfix::png_rgba(64, 48)}},
         "0 Not installed - Replacement image has an incompatible scale: " + part32 + ".png"},
        {"a scale of no whole multiple", {{"GAME1/replacements/" + part32 + ".png", texfix::png_rgba(48, 24)}},
         "0 Not installed - Replacement image has an incompatible scale: " + part32 + ".png"},
        {"a width of no whole multiple", {{"GAME1/replacements/" + part32 + ".png", texfix::png_rgba(40, 16)}},
         "0 Not installed - Replacement image has an incompatible scale: " + part32 + ".png"},
        {"a height of no whole multiple", {{"GAME1/replacements/" + part32 + ".png", texfix::png_rgba(32, 24)}},
         "0 Not installed - Replacement image has an incompatible scale: " + part32 + ".png"},
        {"a smaller image", {{"GAME1/replacements/" + part32 + ".png", texfix::png_rgba(16, 8)}},
         "0 Not installed - Replacement image has an incompatible scale: " + part32 + ".png"},
        {"the same scale both ways", {{"GAME1/replacements/" + part32 + ".png", texfix::png_rgba(96, 48)}}, "1 Installed - 1 *"},
        {"two images for one name", {{"GAME1/replacements/" + kPart + ".png", ok64}, {"GAME1/replacements/" + kPart + ".webp", ok64}},
         "0 Not installed - Ambiguous replacement names."},
        {"a name only an alias gives", {{"GAME1/replacements/" + kPart + ".png", ok64},
                                        {"GAME1/config.yaml", text("Aliases:\n  texupload-C16-0123456789ABCDE2-64x64-0-0-64x64: " + kPart + ".png\n")}},
         "0 Not installed - Incomplete or aliased pack: replacement/image counts differ."},
        {"a name the pack itself refuses", {{"GAME1/replacements/" + kPart + ".png", ok64}, {"GAME1/replacements/texupload-X.png", ok64}},
         "0 Not installed - invalid or unsupported replacement filename*"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const File& f : c.files) texfix::write_file(dir.path / f.path, f.bytes);
        const std::string got = verdict(dir.path / c.select, "GAME1");
        if (!c.want.empty() && c.want.back() == '*') {
            const std::string head = c.want.substr(0, c.want.size() - 1);
            const size_t star = head.find('*');
            if (star == std::string::npos) {
                EXPECT_EQ(got.substr(0, head.size()), head) << c.what;
            } else {
                EXPECT_EQ(got.substr(0, star), head.substr(0, star)) << c.what;
            }
        } else if (const size_t star = c.want.find('*'); star != std::string::npos) {
            EXPECT_EQ(got.substr(0, star), c.want.substr(0, star)) << c.what;
            const std::string tail = c.want.substr(star + 1);
            EXPECT_GE(got.size(), tail.size()) << c.what;
            EXPECT_EQ(got.substr(got.size() - std::min(got.size(), tail.size())), tail) << c.what;
        } else {
            EXPECT_EQ(got, c.want) << c.what;
        }
    }

    // A manifest that is no TOML is refused with the reader's own error.
    {
        TempDir bad;
        texfix::write_file(bad.path / "P" / "replacements" / (kPart + ".png"), ok64);
        texfix::write_file(bad.path / "P" / "texture-pack.toml", text("game_ids = ["));
        const std::string got = verdict(bad.path / "P", "GAME1");
        EXPECT_EQ(got.rfind("0 Not installed - ", 0), 0u) << got;
        EXPECT_EQ(got.find("must be an array of strings"), std::string::npos) << got;
    }

    // A linked folder is not followed in the search.
    TempDir dir, elsewhere;
    texfix::write_file(elsewhere.path / "GAME1" / "replacements" / (kPart + ".png"), ok64);
    fs::create_directory_symlink(elsewhere.path / "GAME1", dir.path / "GAME1");
    EXPECT_EQ(verdict(dir.path, "GAME1"), not_found);

    // The answer's buffers: a path buffer too small, none at all, a message cut to its size.
    texfix::write_file(dir.path / "x" / "GAME1" / "replacements" / (kPart + ".png"), ok64);
    const std::string pack = fs::absolute(dir.path / "x" / "GAME1").string();
    std::vector<char> out(pack.size() + 1, 'z');
    char message[256];
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), out.size(), message, sizeof message), 1);
    EXPECT_EQ(std::string(out.data()), pack);
    std::vector<char> roomy(pack.size() + 8, 'z');
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", roomy.data(), roomy.size(), message, sizeof message), 1);
    EXPECT_EQ(std::string(roomy.data()), pack);
    EXPECT_EQ(roomy[pack.size() + 1], 'z') << "nothing written past the path's end";
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), out.size() - 1, message, sizeof message), 0);
    EXPECT_STREQ(message, "Not installed - Selected path is too long.");
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", nullptr, 100, message, sizeof message), 0);
    EXPECT_STREQ(message, "Not installed - Selected path is too long.");
    out[0] = 'z';
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), 0, message, sizeof message), 0);
    EXPECT_EQ(out[0], 'z');
    EXPECT_STREQ(message, "Not installed - Selected path is too long.");
    // No room at all is refused before the folder is looked at; one byte of room is emptied.
    EXPECT_EQ(gpu_hd_textures_validate_install((dir.path / "missing").c_str(), "GAME1", out.data(), 0, message, sizeof message), 0);
    EXPECT_STREQ(message, "Not installed - Selected path is too long.");
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), 1, message, sizeof message), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_STREQ(message, "Not installed - Selected path is too long.");
    char small[12] = "stale";
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), out.size(), small, sizeof small), 1);
    EXPECT_STREQ(small, "Installed -");
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), out.size(), nullptr, 0), 1);
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), out.size(), nullptr, 100), 1);
    char one[1] = {'x'};
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), "GAME1", out.data(), out.size(), one, 1), 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(gpu_hd_textures_validate_install(nullptr, "GAME1", out.data(), out.size(), message, sizeof message), 0);
    EXPECT_STREQ(message, "No texture pack installed");
    EXPECT_EQ(gpu_hd_textures_validate_install(dir.path.c_str(), nullptr, out.data(), out.size(), message, sizeof message), 0);
    EXPECT_STREQ(message, "Not installed - Incompatible or unidentified pack: no target for . Select a matching game-ID "
                          "folder or a pack declaring game_ids in texture-pack.toml.");
}

TEST(TextureInstall, ImageChecksAndDepth)
{
    TempDir dir;
    const fs::path pack = dir.path / "GAME1";
    const fs::path repl = pack / "replacements";
    texfix::write_file(repl / (kPart + ".png"), texfix::png_rgba(128, 64));
    EXPECT_EQ(verdict(pack, "GAME1"), "0 Not installed - Replacement image has an incompatible scale: " + kPart + ".png");
    texfix::write_file(repl / (kPart + ".png"), texfix::png_rgba(64, 64));
    EXPECT_EQ(verdict(pack, "GAME1").substr(0, 13), "1 Installed -");
    texfix::write_file(repl / (kPart + ".png"), {});
    EXPECT_EQ(verdict(pack, "GAME1"), "0 Not installed - Replacement image exceeds installer limits.");
    fs::remove(repl / (kPart + ".png"));
    EXPECT_EQ(verdict(pack, "GAME1"), "0 No texture pack installed");
    fs::create_symlink("/etc/hostname", repl / (kPart + ".png"));
    EXPECT_EQ(verdict(pack, "GAME1"), "0 Not installed - Linked replacement files are not supported.");
    fs::remove(repl / (kPart + ".png"));

    // Depth 3 below the selection is found; depth 4 is not.
    TempDir deep;
    texfix::write_file(deep.path / "a" / "b" / "c" / "GAME1" / "replacements" / (kPart + ".png"), texfix::png_rgba(64, 64));
    EXPECT_EQ(verdict(deep.path, "GAME1").substr(0, 13), "1 Installed -");
    TempDir deeper;
    texfix::write_file(deeper.path / "a" / "b" / "c" / "d" / "GAME1" / "replacements" / (kPart + ".png"),
                       texfix::png_rgba(64, 64));
    EXPECT_EQ(verdict(deeper.path, "GAME1").substr(0, 40), "0 Not installed - Incompatible or uniden");

    // An image file of 64 MiB is read; one byte more is not.
    std::vector<uint8_t> padded = texfix::png_rgba(64, 64);
    padded.resize(size_t(64) << 20, 0);
    texfix::write_file(repl / (kPart + ".png"), padded);
    EXPECT_EQ(verdict(pack, "GAME1").substr(0, 13), "1 Installed -");
    padded.push_back(0);
    texfix::write_file(repl / (kPart + ".png"), padded);
    EXPECT_EQ(verdict(pack, "GAME1"), "0 Not installed - Replacement image exceeds installer limits.");
    fs::remove(repl / (kPart + ".png"));

    // 4096 entries are walked: the pack, its replacements folder and 4094 files beside it.
    TempDir full;
    texfix::write_file(full.path / "GAME1" / "replacements" / (kPart + ".png"), texfix::png_rgba(64, 64));
    for (int i = 0; i < 4094; ++i) texfix::write_file(full.path / ("f" + std::to_string(i)), {});
    EXPECT_EQ(verdict(full.path, "GAME1").substr(0, 13), "1 Installed -");
    texfix::write_file(full.path / "f4094", {});
    EXPECT_EQ(verdict(full.path, "GAME1"), "0 Not installed - Folder scan limit reached; select the pack folder itself.");

    // Too many entries to walk.
    TempDir wide;
    for (int i = 0; i < 4100; ++i) fs::create_directory(wide.path / ("d" + std::to_string(i)));
    EXPECT_EQ(verdict(wide.path, "GAME1"),
              "0 Not installed - Folder scan limit reached; select the pack folder itself.");
}

// 64 image files of 64 MiB each (4 GiB) are checked, one more is refused: links of one image
// padded to 64 MiB with a hole, so the pack takes no room on disk. Reading 8 GiB takes a while,
// so this runs as a CTest entry of its own (textures_tests_install_total), not with the program.
TEST(TextureInstall, DISABLED_AtMost4GiBOfImageFiles)
{
    TempDir big;
    const fs::path repl = big.path / "GAME1" / "replacements";
    auto name = [](uint64_t i) { return "texupload-C16-" + hex16(i) + "-16x16-0-0-16x16.png"; };
    texfix::write_file(repl / name(0), texfix::png_rgba(16, 16));
    fs::resize_file(repl / name(0), uint64_t(64) << 20);
    for (uint64_t i = 1; i < 64; ++i) fs::create_hard_link(repl / name(0), repl / name(i));
    EXPECT_EQ(verdict(big.path / "GAME1", "GAME1").substr(0, 21), "1 Installed - 64 vali");
    fs::create_hard_link(repl / name(0), repl / name(64));
    EXPECT_EQ(verdict(big.path / "GAME1", "GAME1"), "0 Not installed - Replacement image exceeds installer limits.");
}

TEST(TextureInstall, AtMost65536Images)
{
    // 65536 images are checked, one more is refused (links of one small image, so the pack stays small).
    TempDir many;
    const fs::path many_repl = many.path / "GAME1" / "replacements";
    const fs::path first = many_repl / ("texupload-C16-" + hex16(0) + "-16x16-0-0-16x16.png");
    const fs::path second = many_repl / ("texupload-C16-" + hex16(32768) + "-16x16-0-0-16x16.png");
    texfix::write_file(first, texfix::png_rgba(16, 16));
    texfix::write_file(second, texfix::png_rgba(16, 16));
    // A file takes at most 65000 links here: half of the names link to each of two copies.
    for (uint64_t i = 1; i <= 65536; ++i)
        if (i != 32768)
            fs::create_hard_link(i < 32768 ? first : second, many_repl / ("texupload-C16-" + hex16(i) + "-16x16-0-0-16x16.png"));
    const fs::path last = many_repl / ("texupload-C16-" + hex16(65536) + "-16x16-0-0-16x16.png");
    fs::rename(last, many.path / "held");
    EXPECT_EQ(verdict(many.path / "GAME1", "GAME1").substr(0, 24), "1 Installed - 65536 vali");
    fs::rename(many.path / "held", last);
    EXPECT_EQ(verdict(many.path / "GAME1", "GAME1"), "0 Not installed - Replacement image exceeds installer limits.");
}

}  // namespace
