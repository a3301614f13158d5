#pragma once
// The event ring: an always-on flight recorder of interrupt raises and
// deliveries, DMA kicks and completions, and device events scheduled and
// serviced, each stamped with cycle, guest function and interrupt registers.
#include <cstdint>
#include <cstdio>

extern "C" {

struct EventRingRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc;
    uint32_t func;
    uint32_t ovl;
    uint32_t istat;
    uint32_t imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;
    uint8_t detail;
};

constexpr uint64_t kEventRingSize = 65536;

uint32_t event_ring_record_aux(int32_t kind, uint32_t detail, uint32_t aux);
uint32_t event_ring_record(int32_t kind, int32_t detail);
void event_ring_clear(void);
uint64_t event_ring_total(void);
// -1 when no stream was given or it shows an error afterwards.
long event_ring_dump_stream(std::FILE* file);
// Writes path (or "event_ring.json") through a temporary sibling; -1 on failure.
long event_ring_dump_file(const char* path);
// {"total":N,"events":[...]} of the last count records (256 when count <= 0).
int event_ring_dump_json(char* buffer, int size, int count);

}  // extern "C"
