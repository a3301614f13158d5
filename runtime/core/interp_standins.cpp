#include "runtime/core/interp_standins.h"

extern "C" {

uint64_t psx_cycle_count = 0;
void (*g_standin_device_service)(uint64_t now) = nullptr;

uint64_t psx_get_cycle_count(void) { return psx_cycle_count; }

void psx_advance_cycles(uint32_t n)
{
    psx_cycle_count += n;
    if (g_standin_device_service) g_standin_device_service(psx_cycle_count);
}

void psx_cpu_charge(uint32_t n) { psx_advance_cycles(n); }
void psx_cyc_batch_flush(void) {}

uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t)
{
    cpu->load_last_dest = (uint8_t)dest;
    return cpu->read_word(address);
}
uint32_t psx_cyc_load_half(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t)
{
    cpu->load_last_dest = (uint8_t)dest;
    return cpu->read_half(address);
}
uint32_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t)
{
    cpu->load_last_dest = (uint8_t)dest;
    return cpu->read_byte(address);
}
uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t address) { return cpu->read_word(address); }

namespace {
uint32_t mult_table(uint32_t lz) { return lz <= 11 ? 14 : (lz <= 20 ? 10 : 7); }
}
uint32_t psx_mult_latency_s(int32_t operand)
{
    return mult_table(__builtin_clz((uint32_t)(operand ^ (operand >> 31)) | 0x400));
}
uint32_t psx_mult_latency_u(uint32_t operand) { return mult_table(__builtin_clz(operand | 0x400)); }
void psx_muldiv_set(CPUState* cpu, uint32_t latency) { cpu->muldiv_ready_cycle = psx_cycle_count + latency; }
void psx_muldiv_stall(CPUState* cpu)
{
    if (cpu->muldiv_ready_cycle > psx_cycle_count + 1) psx_advance_cycles((uint32_t)(cpu->muldiv_ready_cycle - psx_cycle_count));
}
void psx_gte_stall(CPUState*) {}
void psx_gte_read(CPUState* cpu, uint32_t dest) { cpu->load_last_dest = (uint8_t)dest; cpu->load_stall_arm = 0; }

uint32_t gte_read_data(CPUState* cpu, uint32_t reg) { return cpu->gte_data[reg & 31]; }
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg) { return cpu->gte_ctrl[reg & 31]; }
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) { cpu->gte_data[reg & 31] = value; }
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value) { cpu->gte_ctrl[reg & 31] = value; }
void gte_execute(CPUState*, uint32_t) {}
void gte_precision_store_word(uint32_t, uint32_t) {}

}  // extern "C"

#include "runtime/core/idle_skip.h"

extern "C" {
uint32_t g_standin_cycles_to_next_event = 1;
void interrupts_service_scheduled_events(void) {}
uint32_t devices_cycles_to_next_idle_event(void)
{
    return g_standin_cycles_to_next_event ? g_standin_cycles_to_next_event : 1;
}
}
