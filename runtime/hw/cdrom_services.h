#pragma once
// What the machine core needs of the CD-ROM controller beyond its register
// ports (those are in io_devices.h). Defaults: an idle drive with no data.
#include <cstdint>

// Where the drive stands in its sector, as the DMA history records it.
struct CdromDebugRecord {
    int32_t sector_size;  // bytes of the sector in the data buffer
    int32_t read_pos;     // bytes of it already read
    int32_t available;    // 1 while unread bytes remain
    uint32_t mode;        // the Setmode byte
};

extern "C" {

struct PsxCdromServices {
    void (*cdrom_debug_snapshot)(CdromDebugRecord* record);
    uint32_t (*cdrom_dma_read)(void);
    uint32_t (*cdrom_dma_read_padded)(void);
    int (*cdrom_dma_ready)(void);
    uint32_t (*cdrom_dma_sector_word_count)(void);
    int32_t (*cdrom_get_setloc_lba)(void);  // negative: no position
    int32_t (*cdrom_load_in_progress)(void);
    void (*cdrom_notify_game_started)(void);
    int32_t (*cdrom_get_delivered_lba)(void);  // the sector in the data buffer; negative: none
};

extern PsxCdromServices g_cdrom_services;

void cdrom_services_install(const PsxCdromServices* services);
void cdrom_services_reset_defaults(void);

}  // extern "C"
