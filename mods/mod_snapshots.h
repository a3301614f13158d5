#pragma once
// Mod state inside machine state images: providers registered by mods'
// native code write records into one "MSNP" block; guards hold off state
// images while a mod is not consistent; observers hear of every load.
#include <cstddef>
#include <cstdint>

extern "C" {

struct PSXModSnapshotProvider {
    uint32_t version;
    uint32_t (*size)(void);
    int (*write)(uint8_t* destination, uint32_t size);
    int (*validate)(const uint8_t* payload, uint32_t size);
    void (*read)(const uint8_t* payload, uint32_t size);
    int (*ready)(void);
};

typedef int (*PSXModSnapshotReady)(void);
typedef int (*PSXModSnapshotValidate)(const uint8_t* payload, uint32_t size);
typedef void (*PSXModSnapshotLoaded)(const uint8_t* image, uint32_t size);

int psx_mod_register_snapshot_provider(const char* name, const PSXModSnapshotProvider* provider);
int psx_mod_register_snapshot_guard(const char* name, PSXModSnapshotReady ready, uint32_t legacy_version,
                                    PSXModSnapshotValidate legacy_validate);
int psx_mod_register_snapshot_loaded_observer(const char* name, PSXModSnapshotLoaded callback);

int psx_mod_snapshot_ready(void);
uint32_t psx_mod_snapshot_layout_cookie(void);
int psx_mod_snapshot_layout_cookie_matches(uint32_t cookie);
int psx_mod_snapshot_capture(uint8_t** block, uint32_t* size);
int psx_mod_snapshot_validate(const uint8_t* block, uint32_t size);
void psx_mod_snapshot_read(const uint8_t* block, uint32_t size);
void psx_mod_snapshot_notify_loaded(const uint8_t* image, uint32_t size);

// Puts these functions into the state image's mod service table.
void mod_snapshot_install_services(void);
// Forgets every registration (tests start from none).
void mod_snapshot_clear_for_tests(void);

}  // extern "C"
