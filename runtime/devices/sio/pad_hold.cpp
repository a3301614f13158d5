// Pads held from the environment for automation: "PSX_HOLD_PADS" holds one or
// two button words, applied after each frame's sampling.
#include <cstdio>
#include <cstdlib>

#include "runtime/devices/sio/sio_state.h"

namespace {

struct Hold {
    bool parsed = false;
    int ports = 0;
    unsigned words[2] = {0xFFFF, 0xFFFF};
} s_hold;

void parse_once()
{
    if (s_hold.parsed) return;
    s_hold.parsed = true;
    const char* text = std::getenv("PSX_HOLD_PADS");
    if (!text) return;
    const int n = std::sscanf(text, "%x,%x", &s_hold.words[0], &s_hold.words[1]);
    s_hold.ports = n > 0 ? n : 0;
    if (s_hold.ports > 0) {
        std::printf("lumivane: PSX_HOLD_PADS %d port(s)\n", s_hold.ports);
        std::fflush(stdout);
    }
}

}  // namespace

extern "C" void env_pad_hold_apply(void)
{
    parse_once();
    if (s_hold.ports == 0 || sio::host_hooks().replay_session_owns_p1()) return;
    sio_set_pad_state_slot(0, int32_t(s_hold.words[0] & 0xFFFF));
    if (s_hold.ports < 2) return;
    sio_set_pad_connected(1, 1);
    sio_set_pad_state_slot(1, int32_t(s_hold.words[1] & 0xFFFF));
}
