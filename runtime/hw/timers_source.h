#pragma once
// Source-profile clocks of the root counters (comparison runs only): timer 1
// driven by raster events and timer 2 evaluated lazily up to its deadline.
// Internal to the root counters.
#include <cstdint>

namespace timers_source {

struct Slot {
    uint16_t value;
    uint32_t mode;
    uint16_t target;
    uint32_t sub;
};

// Power-on: reads the model switches and clears both source clocks.
void init_from_env();
// Registers the wire block with the state image.
void register_section();
bool timer1_on();
bool timer2_on();

uint32_t timer1_read(uint32_t reg);
void timer1_write(uint32_t reg, uint32_t value);

// Checks and bookkeeping of the source profile ahead of any counter's register write.
void before_register_write(int counter, uint32_t reg, uint32_t value);

// Brings timer 2 up to the scheduler's cycle before any register access.
void timer2_flush_if_on();
uint32_t timer2_read(uint32_t reg);
void timer2_write(uint32_t reg, uint32_t value);
void timer2_advance(uint32_t cycles);
uint32_t timer2_cycles_left();

Slot timer1_slot();
// Timer 2 as it would read after counting its pending cycles (state unchanged).
Slot timer2_slot();

}  // namespace timers_source
