#pragma once
// What the machine core needs of the controller and memory-card port beyond
// its register ports. Defaults: an idle port with nothing attached.
#include <cstdint>

extern "C" {

struct PsxPadServices {
    int32_t (*sio_card_protocol_active)(void);
    uint32_t (*sio_get_seq)(void);
    int (*sio_hold_present_for_card)(void);
    // Brings the serial port up to date before I_STAT is read.
    void (*sio_tick)(int steps);
    void (*sio_card_handoff_on_imask)(uint32_t old_mask, uint32_t new_mask);
};

extern PsxPadServices g_pad_services;

void pad_services_install(const PsxPadServices* services);
void pad_services_reset_defaults(void);

}  // extern "C"
