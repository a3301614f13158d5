/*
 * Checks that shutdown runs its steps in a fixed order, skips those with nothing to release, and
 * flushes and closes a texture pack that is still dumping. The step table, the resource flags and
 * the texture state are globals of the process, so each test arms what it needs, and the one that
 * needs untouched flags runs its body in a new process.
 */
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/session_shutdown.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace {

std::string s_trace;
// Each letter makes a separate plain function, so the trace shows which step ran and when.
template <char C>
void step()
{
    s_trace += C;
}

}  // namespace

TEST(SessionShutdown, StepsRunInOrderAndASecondCallIsHarmless)
{
    // One entry for each ShutdownStep, in enum order; the loop below indexes this array up to
    // Count, so a new step needs a new letter here and in the expected traces.
    const ShutdownStepFn fns[] = {step<'a'>, step<'b'>, step<'c'>, step<'d'>, step<'e'>, step<'f'>, step<'g'>,
                                  step<'h'>, step<'i'>, step<'j'>, step<'k'>, step<'l'>, step<'m'>};
    for (int i = 0; i < int(ShutdownStep::Count); ++i) session_shutdown_set_step(ShutdownStep(i), fns[i]);
    // These three values make the conditional steps e, j and k run; the first shutdown clears
    // them, so the second trace lacks those letters.
    s_netplay_overlay_pinned = 1;
    sdl_audio_device = 2;
    s_drc_ready = 1;
    s_trace.clear();
    shutdown_runtime();
    EXPECT_EQ(s_trace, "abcdefghijklm");
    s_trace.clear();
    shutdown_runtime();
    EXPECT_EQ(s_trace, "abcdfghilm");  // pin, audio device and buffers already released
    for (int i = 0; i < int(ShutdownStep::Count); ++i) session_shutdown_set_step(ShutdownStep(i), nullptr);

    g_ovl_look_posted[3] = 7;
    ovl_look_posted_reset();
    for (const auto& slot : g_ovl_look_posted) EXPECT_EQ(slot.load(), -1);
    EXPECT_EQ(g_ovl_look_posted_init.load(), 1);
}

// In a fresh process nothing is pinned yet: a shutdown before any pin leaves
// the overlay tier alone.
TEST(SessionShutdown, AShutdownBeforeAnyPinReleasesNoOverlayTier)
{
    // The threadsafe style starts the program afresh for the child, so a pin set by an earlier
    // test is not inherited as it would be by a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            session_shutdown_set_step(ShutdownStep::OverlayTierRelease, step<'x'>);
            s_trace.clear();
            shutdown_runtime();
            std::fflush(nullptr);
            std::_Exit(s_trace.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A texture pack still dumping at shutdown writes what it has queued and is closed.
TEST(SessionShutdown, QueuedTextureDumpsAreWrittenAndThePackClosed)
{
    std::vector<uint16_t> vram(1024 * 512, 0);
    for (uint32_t i = 0; i < 16; ++i) vram[480 * 1024 + i] = uint16_t(0x0421 * i);
    // Four 16-bit words a row hold 16 four-bit texels, matching the 0 to 15 range drawn below.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x) vram[y * 1024 + 64 + x] = uint16_t(0x3456 + y * 4 + x);
    gpu_hd_textures_install_renderer(nullptr);
    gpu_hd_textures_shutdown();
    gpu_hd_textures_bind_vram(vram.data());
    std::string tmpl = (std::filesystem::temp_directory_path() / "brinefall-shutdown-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path pack = tmpl;
    char message[256];
    ASSERT_EQ(gpu_hd_textures_configure(pack.c_str(), 0, 1, message, sizeof message), 1) << message;
    const int32_t whole[4] = {0, 0, 15, 15};
    gpu_hd_textures_track_upload(64, 0, 4, 16, nullptr);
    gpu_hd_textures_observe_draw(1, 0, 480, whole, 0, 0);
    GpuHdTexturesDiag diag;
    gpu_hd_textures_get_diag(&diag);
    // Proves that the dump is still queued, so the files found later were written by the shutdown.
    ASSERT_GT(diag.pending_dump_sources, 0u);

    shutdown_runtime();
    EXPECT_EQ(gpu_hd_textures_active(), 0);
    size_t dumped = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(pack / "dumps", ec))
        dumped += e.is_regular_file() ? 1 : 0;
    EXPECT_GT(dumped, 0u);
    // The layer must let go of the pointer before vram is destroyed.
    gpu_hd_textures_bind_vram(nullptr);
    std::filesystem::remove_all(pack);
}
