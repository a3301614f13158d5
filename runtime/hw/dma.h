#pragma once
// DMA controller: the channel registers, DPCR/DICR, transfers between RAM and
// the devices, and the transfer context other modules read.
#include <cstdint>

struct StateWriter;

extern "C" {

void dma_init(void);

uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
// mask selects the written bits (the lane of a narrow guest store).
void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask);

// Device scheduling: advance by n cycles and the distances to the next event.
void dma_advance(uint32_t n);
uint32_t dma_cycles_to_internal_event(void);
uint32_t dma_cycles_to_irq(uint32_t i_mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t i_mask);

uint32_t dma_get_dpcr(void);
uint32_t dma_get_dicr(void);  // bit 31 computed
uint32_t dma_channels_busy_mask(void);
// 1 while channel 3 moves sector data into RAM.
int dma_cdrom_transfer_active(void);
// 1 while a GPU linked list is being walked.
int dma_gpu_linked_list_active(void);
// Host-side delivery of CD data into RAM as a channel-3 transfer; 1 when done.
int dma_host_cdrom_write(uint32_t address, const void* data, uint32_t length, int32_t lba);

// State-image section.
uint32_t dma_snapshot_bytes(void);
void dma_snapshot_write(StateWriter* writer);
int dma_snapshot_validate(const uint8_t* section, uint32_t length);
int dma_snapshot_read(const uint8_t* section, uint32_t length);

// The reference DMA timing model (input-route comparison runs only): its
// configuration, read at power-on, and what the CPU and GPU ask of it.
void dma_source_init(void);
uint32_t dma_src_flags(void);
// 1 when register writes and scheduling go through the model (any model, the
// reference GPU timing or the MDEC reference model configured).
int32_t dma_source_routed(void);
int32_t dma_src_active(void);
int32_t dma_src_machine_enabled(int32_t row);
uint32_t dma_source_transfer_active_mask(void);
int32_t dma_source_transfer_active(void);
int32_t dma_cpu_source_halted(void);
void dma_source_dma_live(int32_t* upload, int32_t* ll, int32_t* spu);
uint32_t dma_cpu_read_penalty(void);
int32_t dma_src_perturb(const char* name);
// Serving the model's 128-cycle grid: up to a cycle (with and without the grid
// step), up to now, and the distance to the next edge while a machine runs.
void dma_source_gpu_service_at(uint64_t cycle);
void dma_source_gpu_service_at_exact(uint64_t cycle);
void dma_source_mdec_service_at_exact(uint64_t cycle);
void dma_source_service_to_now(void);
uint32_t dma_source_cycles_to_edge(void);
// Publishes the wait CPU reads pay; called at instruction boundaries.
void dma_cpu_read_wait_boundary(void);
// Register writes while the model is configured. dma_source_write_chcr
// answers 1 when the model took the CHCR write, else leaves in *value the
// bits the normal path stores.
void dma_source_register_write(void);
// The model's block at the end of the DMA state section (absent while off).
// The model's own 296-byte wire (machines, waits, MDEC clock), carried by
// state images while a reference DMA model runs; read restores it unchecked.
uint32_t dma_src_wire_bytes(void);
void dma_src_wire_write(uint8_t* out);
int32_t dma_src_wire_read(const uint8_t* data, uint32_t length);
void dma_src_wire_register(void);
// The blocks behind the DMA section's 271 bytes: the movie decoder's "SMD1"
// while its reference model runs, then the model's "SDB1" while a reference
// DMA model or the reference GPU timing is configured. Apply after the
// channel registers: a lone decoder block is rebuilt from them.
uint32_t dma_src_tail_bytes(void);
void dma_src_tail_write(StateWriter* writer);
int32_t dma_src_tail_validate(const uint8_t* tail, uint32_t length);
void dma_src_tail_apply(const uint8_t* tail);
int32_t dma_source_write_chcr(int32_t ch, uint32_t* value, uint32_t mask);

extern int32_t g_dma_cur_ch;        // channel being executed, -1 when none
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc; // PC of the store that started it, 0 when unknown
}

namespace dma {
struct State;
// The section's records as the configured reference models allow them (true with none).
bool source_records_acceptable(const State& st);
constexpr uint32_t SNAPSHOT_BYTES = 271;
constexpr uint32_t STATE_SECTION = 12;
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;
}  // namespace dma
