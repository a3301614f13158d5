#pragma once
// What save states need of the mod runtime: the mods' snapshot block and
// their say in whether save states may run. The mod runtime installs its
// functions; the defaults stand for no active mods.
#include <cstddef>
#include <cstdint>

extern "C" {

struct PsxModSnapshotServices {
    // 0 while a mod's snapshot provider cannot be snapshotted now.
    int (*psx_mod_snapshot_ready)(void);
    // The mods' block in a buffer the caller frees with free() (none, length 0,
    // without providers); 0 on failure.
    int (*psx_mod_snapshot_capture)(uint8_t** buffer, size_t* length);
    uint32_t (*psx_mod_snapshot_layout_cookie)(void);
    int (*psx_mod_snapshot_layout_cookie_matches)(uint32_t cookie);
    int (*psx_mod_snapshot_validate)(const uint8_t* payload, size_t length);
    int (*psx_mod_snapshot_read)(const uint8_t* payload, size_t length);
    void (*psx_mod_snapshot_notify_loaded)(const uint8_t* image, size_t length);
    // 0 when the active title netplay profile forbids save states.
    int (*psx_mod_netplay_savestates_supported)(void);
    int (*psx_mod_netplay_has_state_digest)(void);
    uint32_t (*psx_mod_netplay_state_digest)(void);
};

extern PsxModSnapshotServices g_mod_snapshot_services;

void mod_snapshot_services_install(const PsxModSnapshotServices* services);
void mod_snapshot_services_reset_defaults(void);

}  // extern "C"
