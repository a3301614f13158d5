#pragma once
// Two traces armed on demand for comparing a run against a reference run: the
// parity trace follows the guest kernel's view of one thread (function entries
// and thread yields, with watched RAM words and who wrote them last), frozen
// the moment a trigger address is reached; the device trace records every
// interrupt request a device raises.
#include <cstdint>

#include "runtime/bus/diag_services.h"

constexpr uint32_t kParityRing = 131072;
constexpr uint32_t kDeviceRing = 1048576;
constexpr int kParityWatch = 6;

namespace parity_kind {
constexpr uint32_t DISPATCH = 0, CHANGETHREAD = 1, RFE = 2, YIELD = 3, SAVE = 4, RESTORE = 5, TRIGGER = 6;
}

struct ParityRecord {
    uint64_t seq;
    uint32_t frame, kind;
    uint64_t cycle;
    uint32_t cur_tcb, pc, ra, sp, epc, state, target;
    uint32_t w[kParityWatch], wwpc[kParityWatch];
    uint64_t wwcy[kParityWatch];
    uint32_t wwf[kParityWatch], wwt[kParityWatch];
};

struct DeviceRecord {
    uint64_t seq, cycle;
    uint32_t frame, source, detail;
};

extern "C" {
// Takes the first count addresses (count clamped to 0..6, the rest empty) and
// resets the read count.
void parity_trace_config(uint32_t tcb, uint32_t trigger, int32_t epc_offset, int32_t state_offset,
                         const uint32_t* watch, int count);
void parity_trace_arm(int on);
int parity_trace_is_armed(void);
int parity_trace_is_frozen(void);
uint64_t parity_trace_total(void);
// Empties both rings and the last-write table and unfreezes; the configuration and the switch stay.
void parity_trace_reset(void);
const char* parity_kind_str(uint32_t kind);
void parity_trace_record(uint32_t kind, uint32_t value, uint32_t ra, uint32_t sp, uint32_t target,
                         GuestWordReader reader, void* context);
// Offset: the written RAM offset (or any address; compared on 29 bits).
void parity_trace_note_write(uint32_t address, uint32_t size, uint32_t pc);
void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t context);
// The newest min(count, total, ring) records, oldest first; how many were copied.
uint32_t parity_trace_get(ParityRecord* out, uint32_t count);
uint64_t parity_trace_reads_total(void);
uint32_t parity_trace_reads_get(ParityRecord* out, uint32_t count);

void device_trace_arm(int on);
int device_trace_is_armed(void);
uint64_t device_trace_total(void);
void device_trace_reset(void);
const char* device_source_str(uint32_t source);
void device_trace_note(uint32_t source, uint32_t detail);
uint32_t device_trace_get(DeviceRecord* out, uint32_t count);

// Start-up: installs the recorders and arms the traces the environment asks
// for (PSX_PARITY_TRACE with PSX_PARITY_TCB, PSX_PARITY_TRIGGER and
// PSX_PARITY_WATCH; PSX_DEVTRACE).
void diagnostic_traces_arm_from_env(void);
}
