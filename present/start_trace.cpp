/*
 * Reads a set of environment switches, each cached after its first query, and writes Start button
 * samples to stderr for two separate traces. The bisect log prints a line for each call while its
 * switch is on. The consumer note remembers the last line it printed for each slot, so it can drop
 * repeats and mark press and release edges. Every line is flushed at once, so the output keeps its
 * order with other stderr text and survives a sudden exit.
 */
#include "present/start_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "present/host_clock.h"

namespace {

constexpr uint16_t kStartBit = 0x0008;  // active low

// Once state is 0 or 1 the environment is not read again, so changing a variable later in the run
// has no effect.
struct Switch {
    int state = -1;  // -1 not read
};

// On only for the exact text "1".
int read_switch(Switch& s, const char* name, const char* announcement)
{
    if (s.state < 0) {
        const char* v = std::getenv(name);
        s.state = v && std::strcmp(v, "1") == 0 ? 1 : 0;
        // Reached only on the first read, so the announcement appears at most once; the spin
        // switch passes null and stays silent.
        if (s.state && announcement) {
            std::fputs(announcement, stderr);
            std::fflush(stderr);
        }
    }
    return s.state;
}

Switch s_bisect, s_no_gc_update, s_no_tiphold, s_no_catchup, s_no_replay_produce, s_spin, s_consumer;
uint32_t s_bisect_lines = 0, s_consumer_lines = 0, s_consumer_frames = 0;

// What the last printed line of one slot said; printed stays false until there is such a line.
struct SlotTrace {
    bool printed = false;
    uint32_t sim = 0;
    bool pressed = false;
};
SlotTrace s_slots[2];

const char* bit_text(int v) { return v < 0 ? "na" : v ? "1" : "0"; }

}  // namespace

extern "C" {

int psx_start_bisect_enabled(void)
{
    return read_switch(s_bisect, "PSX_START_BISECT",
                       "lumivane: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; hold Start "
                       "1s offline + online; compare streams)\n");
}
int psx_start_bisect_no_gc_update_in_admit(void)
{
    return read_switch(s_no_gc_update, "PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
                       "lumivane: start-bisect NO GameControllerUpdate in admit spin\n");
}
int psx_start_bisect_no_tiphold_capture(void)
{
    return read_switch(s_no_tiphold, "PSX_START_BISECT_NO_TIPHOLD_CAPTURE",
                       "lumivane: start-bisect NO TipHold capture refresh\n");
}
int psx_start_bisect_no_catchup(void)
{
    return read_switch(s_no_catchup, "PSX_START_BISECT_NO_CATCHUP", "lumivane: start-bisect NO catch-up budget\n");
}
int psx_start_bisect_no_replay_produce(void)
{
    return read_switch(s_no_replay_produce, "PSX_START_BISECT_NO_REPLAY_PRODUCE",
                       "lumivane: start-bisect NO Replay tip produce\n");
}
int psx_start_bisect_spin_log(void) { return read_switch(s_spin, "PSX_START_BISECT_SPIN", nullptr); }
int psx_start_consumer_enabled(void)
{
    return read_switch(s_consumer, "PSX_START_CONSUMER",
                       "lumivane: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; hold Start "
                       "offline + online; compare game-visible timelines)\n");
}

void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim)
{
    // Checked before the counter moves, so n numbers the printed lines from 1 without gaps.
    if (!psx_start_bisect_enabled()) return;
    ++s_bisect_lines;
    std::fprintf(stderr,
                 "lumivane: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
                 "tip_hold=%d resim=%d\n",
                 s_bisect_lines, "offline", path ? path : "?", uint32_t(psx_host_mono_ms()), sim, bit_text(sdl),
                 bit_text(cap), bit_text(deb), bit_text(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
    std::fflush(stderr);
}

// Counts only while the trace is on, so the first traced frame is 1 and 0 means off.
uint32_t psx_start_consumer_offline_frame(void) { return psx_start_consumer_enabled() ? ++s_consumer_frames : 0; }

void psx_start_consumer_note(int slot, uint32_t sim, uint16_t buttons)
{
    if (!psx_start_consumer_enabled() || slot < 0 || slot > 1) return;
    SlotTrace& t = s_slots[slot];
    const bool pressed = (buttons & kStartBit) == 0;
    // The same sim with the same state is dropped, but a new sim prints even when the button did
    // not change, with edge "-".
    if (t.printed && t.sim == sim && t.pressed == pressed) return;
    // An edge needs an earlier line: a first call with 0xfff7 has bit 3 clear and prints start=1
    // edge "-", then 0xffff prints start=0 with the up arrow.
    const char* edge = !t.printed || t.pressed == pressed ? "-" : pressed ? "↓" : "↑";
    ++s_consumer_lines;
    std::fprintf(stderr,
                 "lumivane: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
                 "resim=%d\n",
                 s_consumer_lines, "offline", sim, slot, pressed ? 1 : 0, edge, buttons, uint32_t(psx_host_mono_ms()), 0);
    std::fflush(stderr);
    t = {true, sim, pressed};
}

}  // extern "C"
