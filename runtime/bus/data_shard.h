#pragma once
// Data-shard recording hooks on the bus.
#include <cstdint>

extern "C" {
extern uint32_t g_ds_recording;
void ds_note_read(uint32_t address, int width);
void ds_note_write(uint32_t address, int width);
void ds_note_dma_write(void);
}
