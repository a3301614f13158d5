#pragma once
// Temporary stand-ins for the memory bus, CPU context and interrupt controller
// that the clock builds against until those land; removed at integration.
#include <cstdint>

extern "C" {

struct CPUState {
    uint32_t gpr[32];
    uint32_t pc;
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint8_t load_stall[33];
    uint8_t load_stall_reg;
    uint8_t load_prev_dest;
    uint8_t load_last_dest;
    uint32_t load_stall_arm;
};

extern uint32_t g_psx_ram_mask;
extern uint8_t* g_psx_ram;
extern uint64_t g_vblank_raise_count;

void psx_irq_raise(uint32_t n, uint32_t detail);
uint32_t* psx_irq_refresh_cause_ip2(void);
uint32_t interrupts_get_stat(void);
uint32_t interrupts_get_mask(void);
void interrupts_set_mask(uint32_t mask);
void interrupts_set_stat(uint32_t stat);

uint32_t psx_read_word(uint32_t address);
uint32_t psx_read_half(uint32_t address);
uint32_t psx_read_byte(uint32_t address);

void event_ring_record(int32_t kind, int32_t arg);
void event_ring_record_aux(int32_t kind, uint32_t code, uint32_t value);
void device_trace_note(uint32_t kind, uint32_t value);
int psx_mod_host_output_scope(void);

}  // extern "C"

#include <cstring>
#include <type_traits>

// Copies the non-null slots of a function-pointer table (the bus brings the shared one).
template <typename Table>
void hook_table_install(Table& dst, const Table* src)
{
    using Slot = void (*)();
    static_assert(std::is_trivially_copyable_v<Table>);
    static_assert(sizeof(Table) % sizeof(Slot) == 0, "hook tables hold function pointers only");
    if (!src) return;
    constexpr size_t n = sizeof(Table) / sizeof(Slot);
    auto* d = reinterpret_cast<unsigned char*>(&dst);
    auto* s = reinterpret_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) {
        Slot fn;
        std::memcpy(&fn, s + i * sizeof(Slot), sizeof(Slot));
        if (fn) std::memcpy(d + i * sizeof(Slot), &fn, sizeof(Slot));
    }
}
