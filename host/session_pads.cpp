#include "host/session_pads.h"

#include <cstdlib>
#include <string>

#include "platform/atomic_write.h"
#include "present/vblank.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/rollback_selfcheck.h"

namespace host {

namespace {

// Until host input samples the player's devices, only the environment's held
// pads reach port 1.
int held_pads_only(int pad_word, bool)
{
    env_pad_hold_apply();
    uint16_t mash = 0;
    if (psx_selfcheck_mash_override(&mash)) sio_set_pad_state_slot(0, mash);
    // The self-check records what port 1 was given, to give it again on replay.
    uint8_t axes[4] = {};
    sio_get_pad_sticks(0, axes);
    psx_selfcheck_note_pad(0, uint16_t(sio_get_pad_buttons_slot(0)), axes, uint8_t(sio_get_pad_analog(0) ? 1 : 0));
    return pad_word;
}

const char* path_or_none(const std::string& p) { return p.empty() ? nullptr : p.c_str(); }

}  // namespace

void session_pads_start()
{
    // A DualShock that follows its own Analog button, as a keyboard player
    // gets it; host input replaces this with the player's profile.
    sio_set_pad_connected(0, 1);
    sio_reset_dualshock(0);
    if (!g_host_frame_hooks.pad_sample) g_host_frame_hooks.pad_sample = held_pads_only;
}

void session_memory_cards(const Session& s)
{
    const std::string folder = s.memcard_dir.string();
    if (!folder.empty()) psx::atomic_write_clean_stale(s.memcard_dir);
    MemcardInitOptions cards{nullptr, 1, nullptr, 1};
    if (s.player) {
        cards = {path_or_none(s.player->card1_path), s.player->card1_enabled, path_or_none(s.player->card2_path),
                 s.player->card2_enabled};
    }
    memcard_init_slots(folder.c_str(), &cards);
    static bool registered = false;
    if (registered) return;
    registered = true;
    std::atexit(memcard_flush_all);
    session_shutdown_set_step(ShutdownStep::MemcardFlush, memcard_flush_all);
}

}  // namespace host
