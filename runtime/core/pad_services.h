#pragma once
// What the machine core needs of the controller and memory-card port beyond
// its register ports. Defaults: an idle port with nothing attached.
#include <cstdint>

extern "C" {

struct PsxPadServices {
    void (*sio_advance)(uint32_t n);
    int32_t (*sio_card_protocol_active)(void);
    uint32_t (*sio_cycles_to_irq)(uint32_t mask);
    uint32_t (*sio_get_seq)(void);
    int (*sio_hold_present_for_card)(void);
};

extern PsxPadServices g_pad_services;

void pad_services_install(const PsxPadServices* services);
void pad_services_reset_defaults(void);

}  // extern "C"
