#include <string>

#include <gtest/gtest.h>

#include "host/session_shutdown.h"

namespace {

std::string s_trace;
template <char C>
void step()
{
    s_trace += C;
}

}  // namespace

TEST(SessionShutdown, StepsRunInOrderAndASecondCallIsHarmless)
{
    const ShutdownStepFn fns[] = {step<'a'>, step<'b'>, step<'c'>, step<'d'>, step<'e'>, step<'f'>, step<'g'>,
                                  step<'h'>, step<'i'>, step<'j'>, step<'k'>, step<'l'>, step<'m'>};
    for (int i = 0; i < int(ShutdownStep::Count); ++i) session_shutdown_set_step(ShutdownStep(i), fns[i]);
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
