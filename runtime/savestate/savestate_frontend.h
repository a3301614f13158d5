#pragma once
// What save states, rewind and the rollback self-check need of the host and
// its frontend: telling the player, mounting another disc for a load, the
// replacement textures' residency and the overlay loader. The host installs
// its functions at session set-up; the defaults tell nobody and refuse mounts.
#include <cstddef>
#include <cstdint>

extern "C" {

struct SavestateFrontendHooks {
    // op 0 save, 1 load.
    void (*psx_frontend_on_savestate_notify)(int32_t op, int32_t slot, int32_t ok);
    void (*psx_frontend_on_savestate_refused)(int32_t op, int32_t slot, const char* text);
    // After any state load: presentation, pacing and input state start over.
    void (*psx_frontend_on_savestate_loaded)(void);
    // 1 when the mount of disc (1-based) has begun; 0 with a reason text.
    int32_t (*psx_frontend_savestate_mount_disc)(int32_t disc, char* reason, size_t reason_size);
    void (*psx_frontend_savestate_mount_result)(int32_t disc, int32_t ok);
    void (*psx_frontend_on_rb_snap_loaded)(void);
    void (*host_osd_push)(const char* text, int32_t ms);
    // The label of the host key of an action; 0 when none is bound.
    int32_t (*host_keymap_label)(int32_t action, char* buffer, size_t size);
    // An allocated residency record (freed with free()); 0 when nothing to save.
    int32_t (*gpu_hd_textures_residency_save)(uint8_t** buffer, size_t* length);
    int32_t (*gpu_hd_textures_residency_load)(const uint8_t* buffer, size_t length);
    void (*overlay_loader_set_load_freeze)(int32_t frozen);
    void (*overlay_loader_clear_lazy_miss)(void);
    int32_t (*overlay_loader_registered_count)(void);
};

extern SavestateFrontendHooks g_savestate_frontend;

void savestate_frontend_install(const SavestateFrontendHooks* hooks);
void savestate_frontend_reset_defaults(void);

}  // extern "C"
