#pragma once
// The replay host adapter: everything the replay session needs of the
// machine, the settings and the host's files, and the background thread that
// computes the disc digest and product hashes ahead of time.
#include <cstddef>
#include <cstdint>
#include <mutex>

struct CPUState;
struct InputRouteHeader;

namespace host {

// The identity store and product hashes, shared with the prefetch thread.
std::mutex& replay_identity_mutex();

struct ReplayHostSetup {
    const char* disc_serial;
    const char* disc_path;
    const char* bios_path;
    const char* exe_path;
    const char* save_root;   // the save-state root folder ("" none)
    const char* game_title;  // the launcher's name of the game ("" none)
    const char* digest_cache;  // "disc_digests.tsv" path ("" none)
    const char* renderer;    // "vulkan", "opengl" or "software"
    CPUState* cpu;
};
// Session set-up: joins the digest thread, sets the identity and starts the prefetch.
void replay_host_setup(const ReplayHostSetup& setup);

}  // namespace host

extern "C" {

void replay_host_osd(const char* text, int32_t ms);
int replay_host_can_record(char* reason, size_t size);
int replay_host_identity(InputRouteHeader* out, char* reason, size_t size);
int replay_host_request_anchor(void);
int replay_host_take_anchor(uint8_t** image, size_t* size);
int replay_host_load_anchor(const uint8_t* image, size_t size);
int replay_host_take_load_result(void);
void replay_host_settings_capture(char* buffer, size_t size);
void replay_host_settings_apply(const char* text, char* diff, size_t size);
void replay_host_settings_restore(void);
int replay_host_thumb(uint32_t* pixels);
const char* replay_host_game_title(void);
int replay_host_frame_rate(void);
const uint8_t* replay_host_ram(void);
uint64_t replay_host_cycle(void);
int replay_host_state_digest(uint32_t out[4]);
int replay_host_slot_base(char* dir, size_t dir_size, char* base, size_t base_size);
const char* replay_host_export_dir(void);
const char* replay_host_disc_serial(void);
int replay_host_at_power_on(void);
void replay_host_power_on_begin(void);
// 1 while a replay holds native overlays in the interpreter tier.
extern uint8_t s_replay_overlay_pinned;
// Releases the replay's hold once the replay session is idle; after each replay step and at set-up.
void replay_overlay_unpin_if_idle(void);
int replay_host_cards_capture(uint8_t* cards, uint32_t* mask);
int replay_host_cards_install(const uint8_t* cards, uint32_t mask);
void replay_host_cards_restore(void);
void replay_host_product(char* buffer, size_t size);

// Applies a settings text; names that cannot be applied go to the list.
void replay_settings_apply_text(const char* text, char* diff, size_t size);
// The replay VBlank number the host publishes (-1 before the first).
void replay_host_set_vblank(int64_t vblank);
// 1 while a scripted recording runs (it may record under an input route).
extern uint8_t g_replay_scripted_record;

void replay_identity_follow_disc(const char* serial, const char* disc_path);
void replay_digest_prefetch_start(void);
void replay_digest_thread_join(void);

}  // extern "C"
