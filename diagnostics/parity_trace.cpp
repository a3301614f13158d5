/*
 * Records guest thread activity and device events into fixed rings for later reading.
 * parity_trace_record stores a snapshot of the followed thread, joined with the last writer of
 * each watched word, which parity_trace_note_write keeps up to date between records. Reaching the
 * trigger freezes the parity side until a reset, while the device trace has its own switch and
 * count. Both are read through copy_newest, and diagnostic_traces_arm_from_env connects and arms
 * them at start-up.
 */
#include "diagnostics/parity_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/environment.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"
#include "runtime/native/fntrace.h"

namespace {

// Drops the top three address bits so mirrors of the same memory compare equal: 0x801FEB78 and
// 0xA01FEB78 both become 0x001FEB78.
constexpr uint32_t kPhys = 0x1FFFFFFF;
// The guest kernel keeps a pointer to the current-thread pointer here.
constexpr uint32_t kCurrentTcbPointer = 0x108;
constexpr int32_t kDefaultEpcOffset = 136;
// The guest thread the trace follows and the address that freezes it, unless the environment names others.
constexpr uint32_t kDefaultTcb = 0xA000E35C;
constexpr uint32_t kDefaultTrigger = 0x800CD3F8;

// The newest store to one watched word; tcb is the thread seen by the latest parity_trace_record
// call, not one read at the time of the store.
struct LastWrite {
    uint32_t pc;
    uint64_t cycle;
    uint32_t frame, tcb;
};

// Zero has a meaning in the configuration: tcb 0 follows every thread, trigger 0 never freezes,
// and watch address 0 is an empty slot. seq and reads are running totals that also pick the next
// ring slot.
struct ParityTrace {
    uint32_t tcb = 0, trigger = 0;
    int32_t epc_offset = kDefaultEpcOffset, state_offset = 0;
    uint32_t watch[kParityWatch] = {};
    int watch_count = 0;
    bool armed = false, frozen = false;
    LastWrite last[kParityWatch] = {};
    uint32_t last_tcb = 0;
    uint64_t seq = 0, reads = 0;
} s_parity;

// Static, as a trace armed late in a run must not fail to allocate; pages are
// only touched as records land.
ParityRecord s_parity_ring[kParityRing];
// Watched reads, kept apart so that they cannot push out thread records.
ParityRecord s_read_ring[kParityRing];

struct DeviceTrace {
    bool armed = false;
    uint64_t seq = 0;
} s_device;
DeviceRecord s_device_ring[kDeviceRing];

bool recording() { return s_parity.armed && !s_parity.frozen; }

// Every store pays for the write note only while it can record.
void sync_write_note()
{
    // Must run after each change to armed or frozen, or the store hook would no longer match
    // recording().
    diag_services_set_parity_write_note(recording() ? parity_trace_note_write : nullptr);
}

// The word a watched slot covers: its 4 aligned bytes, on 29 bits.
bool overlaps(uint32_t watched, uint32_t address, uint32_t size)
{
    const uint32_t lo = watched & kPhys & ~3u;
    const uint32_t first = address & kPhys;
    // Tests two half-open ranges, counting size 0 as one byte. For a watch on 0x800CD3F8, a 4-byte
    // store at 0x000CD3F6 ends at 0x000CD3FA and so touches the word; a store at 0x000CD3FC does
    // not.
    return first < lo + 4 && first + (size ? size : 1) > lo;
}

void fill_watch_columns(ParityRecord& r, GuestWordReader reader, void* context)
{
    for (int i = 0; i < kParityWatch; ++i) {
        const uint32_t a = s_parity.watch[i];
        // The value is read now, at the record, while the columns below describe the store noted
        // earlier.
        r.w[i] = a && i < s_parity.watch_count ? reader(a, context) : 0;
        r.wwpc[i] = s_parity.last[i].pc;
        r.wwcy[i] = s_parity.last[i].cycle;
        r.wwf[i] = s_parity.last[i].frame;
        r.wwt[i] = s_parity.last[i].tcb;
    }
}

// Copies in age order across the wrap: with capacity 4, total 5 and count 3, it reads slots 2, 3
// and 0. Limiting n to total keeps total - n from wrapping.
template <typename Record>
uint32_t copy_newest(const Record* ring, uint32_t capacity, uint64_t total, Record* out, uint32_t count)
{
    if (!out || !count) return 0;
    const uint32_t n = uint32_t(std::min<uint64_t>({count, total, capacity}));
    for (uint32_t i = 0; i < n; ++i) out[i] = ring[(total - n + i) % capacity];
    return n;
}

}  // namespace

extern "C" {

void parity_trace_config(uint32_t tcb, uint32_t trigger, int32_t epc_offset, int32_t state_offset,
                         const uint32_t* watch, int count)
{
    s_parity.tcb = tcb;
    s_parity.trigger = trigger;
    s_parity.epc_offset = epc_offset;
    s_parity.state_offset = state_offset;
    s_parity.watch_count = std::clamp(count, 0, kParityWatch);
    // Unused slots become zero, which the matching loops skip. Last-write notes belong to slot
    // numbers and survive this call; parity_trace_reset clears them.
    for (int i = 0; i < kParityWatch; ++i) s_parity.watch[i] = watch && i < s_parity.watch_count ? watch[i] : 0;
    s_parity.reads = 0;
}

void parity_trace_arm(int on)
{
    s_parity.armed = on != 0;
    // The listener follows armed alone, while the write note also stops on a freeze. Arming again
    // does not lift a freeze.
    fntrace_listen(FNTRACE_LISTEN_PARITY, s_parity.armed);
    sync_write_note();
}

int parity_trace_is_armed(void) { return s_parity.armed ? 1 : 0; }
int parity_trace_is_frozen(void) { return s_parity.frozen ? 1 : 0; }
uint64_t parity_trace_total(void) { return s_parity.seq; }

void parity_trace_reset(void)
{
    // The rings are reached only through the counts, so zero counts empty them.
    s_parity.seq = 0;
    s_parity.reads = 0;
    s_parity.frozen = false;
    s_parity.last_tcb = 0;
    std::memset(s_parity.last, 0, sizeof s_parity.last);
    sync_write_note();
}

const char* parity_kind_str(uint32_t kind)
{
    static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind <= parity_kind::TRIGGER ? kNames[kind] : "?";
}

void parity_trace_record(uint32_t kind, uint32_t value, uint32_t ra, uint32_t sp, uint32_t target,
                         GuestWordReader reader, void* context)
{
    if (!recording() || !reader) return;
    // Two reads are needed, since the fixed address holds a pointer to the current-thread pointer.
    // A null first pointer gives thread 0.
    const uint32_t pointer = reader(kCurrentTcbPointer, context);
    const uint32_t current = pointer ? reader(pointer, context) : 0;
    // Saved before the filter, so stores and reads by threads not followed still carry the right
    // thread.
    s_parity.last_tcb = current;
    if (s_parity.tcb && current != s_parity.tcb) return;

    ParityRecord& r = s_parity_ring[s_parity.seq % kParityRing];
    r = ParityRecord{};
    r.seq = s_parity.seq;
    r.frame = uint32_t(s_frame_count);
    r.kind = kind;
    r.cycle = psx_get_cycle_count();
    r.cur_tcb = current;
    r.pc = value;
    r.ra = ra;
    r.sp = sp;
    r.target = target;
    if (s_parity.tcb) {
        // The unsigned addition also handles negative offsets: adding uint32_t(-4) wraps to 4
        // bytes below the thread address.
        r.epc = reader(s_parity.tcb + uint32_t(s_parity.epc_offset), context);
        r.state = reader(s_parity.tcb + uint32_t(s_parity.state_offset), context);
    }
    fill_watch_columns(r, reader, context);
    ++s_parity.seq;
    // Compares all 32 bits, not the 29-bit form. The record is already counted, so the triggering
    // entry stays as the newest one, relabelled, before recording stops.
    if (s_parity.trigger && target == s_parity.trigger) {
        r.kind = parity_kind::TRIGGER;
        s_parity.frozen = true;
        sync_write_note();
    }
}

void parity_trace_note_write(uint32_t address, uint32_t size, uint32_t pc)
{
    if (!recording()) return;
    // Goes through every slot, since two watched addresses may share one word.
    for (int i = 0; i < s_parity.watch_count; ++i)
        if (s_parity.watch[i] && overlaps(s_parity.watch[i], address, size))
            s_parity.last[i] = {pc, psx_get_cycle_count(), uint32_t(s_frame_count), s_parity.last_tcb};
}

void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t context)
{
    if (!recording()) return;
    for (int i = 0; i < s_parity.watch_count; ++i) {
        if (!s_parity.watch[i] || !overlaps(s_parity.watch[i], address, 4)) continue;
        // Reuses the thread record with other meanings: pc holds the caller's context, epc the
        // address and target the value. kind stays 0, and only the matching slot's columns are
        // filled.
        ParityRecord& r = s_read_ring[s_parity.reads % kParityRing];
        r = ParityRecord{};
        r.seq = s_parity.reads++;
        r.frame = uint32_t(s_frame_count);
        r.cycle = psx_get_cycle_count();
        r.cur_tcb = s_parity.last_tcb;
        r.pc = context;
        r.epc = address;
        r.target = value;
        r.w[i] = value;
        r.wwpc[i] = s_parity.last[i].pc;
        r.wwcy[i] = s_parity.last[i].cycle;
        r.wwf[i] = s_parity.last[i].frame;
        r.wwt[i] = s_parity.last[i].tcb;
        // Stops at the first match, so one read leaves one record even when slots overlap.
        return;
    }
}

uint32_t parity_trace_get(ParityRecord* out, uint32_t count)
{
    return copy_newest(s_parity_ring, kParityRing, s_parity.seq, out, count);
}

uint64_t parity_trace_reads_total(void) { return s_parity.reads; }

uint32_t parity_trace_reads_get(ParityRecord* out, uint32_t count)
{
    return copy_newest(s_read_ring, kParityRing, s_parity.reads, out, count);
}

void device_trace_arm(int on) { s_device.armed = on != 0; }
int device_trace_is_armed(void) { return s_device.armed ? 1 : 0; }
uint64_t device_trace_total(void) { return s_device.seq; }
void device_trace_reset(void) { s_device.seq = 0; }

const char* device_source_str(uint32_t source)
{
    static const char* const kNames[] = {"vblank", "gpu",    "cdrom", "dma",  "timer0", "timer1",
                                         "timer2", "sio0",   "sio1",  "spu",  "pio"};
    return source < sizeof kNames / sizeof kNames[0] ? kNames[source] : "?";
}

void device_trace_note(uint32_t source, uint32_t detail)
{
    if (!s_device.armed) return;
    // The total keeps growing past the ring size; the remainder overwrites the oldest event.
    const uint64_t n = s_device.seq++;
    s_device_ring[n % kDeviceRing] = {n, psx_get_cycle_count(), uint32_t(s_frame_count), source, detail};
}

uint32_t device_trace_get(DeviceRecord* out, uint32_t count)
{
    return copy_newest(s_device_ring, kDeviceRing, s_device.seq, out, count);
}

void diagnostic_traces_arm_from_env(void)
{
    // Installed even when no trace is requested, because each recorder checks its own switch and
    // can be armed later.
    PsxDiagServices hooks{};
    hooks.parity_trace_is_armed = parity_trace_is_armed;
    hooks.parity_trace_record = parity_trace_record;
    hooks.device_trace_note = device_trace_note;
    diag_services_install(&hooks);

    if (LumivaneV4::env_switch_on("PSX_PARITY_TRACE")) {
        uint32_t watch[kParityWatch] = {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4};
        int count = kParityWatch;
        if (const char* list = LumivaneV4::env_text("PSX_PARITY_WATCH")) {
            count = 0;
            const char* p = list;
            // Base 0 accepts hex and decimal, and any character that starts no number is skipped
            // as a separator. "0x80010000,0x80010004" gives two addresses; numbers after the sixth
            // are ignored.
            while (*p && count < kParityWatch) {
                char* end = nullptr;
                const unsigned long v = std::strtoul(p, &end, 0);
                if (end == p) {
                    ++p;
                    continue;
                }
                watch[count++] = uint32_t(v);
                p = end;
            }
        }
        parity_trace_config(LumivaneV4::env_u32_or("PSX_PARITY_TCB", kDefaultTcb),
                            LumivaneV4::env_u32_or("PSX_PARITY_TRIGGER", kDefaultTrigger), kDefaultEpcOffset, 0, watch,
                            count);
        parity_trace_arm(1);
        std::printf("lumivane: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", s_parity.tcb,
                    s_parity.trigger, s_parity.watch_count);
    }
    // The parity switch arms the device trace too; PSX_DEVTRACE arms it alone.
    if (LumivaneV4::env_switch_on("PSX_PARITY_TRACE") || LumivaneV4::env_switch_on("PSX_DEVTRACE")) {
        device_trace_arm(1);
        std::printf("lumivane: device-event trace ARMED\n");
    }
    std::fflush(stdout);
}

}  // extern "C"
