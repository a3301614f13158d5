/*
 * Records host-side timing: a ring of per-frame stamps, and a profile of which execution phase a
 * background thread finds the emulator in. Stamps are numbered by an atomic counter and guarded by
 * a small lock per slot, so a writer or reader that meets a busy slot gives up instead of waiting.
 * The sampler thread wakes about every millisecond and feeds the phase into per-second buckets,
 * running totals and hot-address tables.
 */
#include "diagnostics/host_profiler.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "runtime/bus/setup_services.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/native/dirty_ram_dispatch.h"

namespace {

struct StampSlot {
    std::atomic<uint32_t> lock{0};
    // Entry number plus one, so that 0 means never written and entry 0 can still be told apart.
    uint64_t seq_plus_one = 0;
    uint64_t host_us = 0;
    uint32_t frame = 0, a = 0, b = 0, faults = 0, blocks = 0;
};

StampSlot s_frames[kHostFrameStampRing];
std::atomic<uint64_t> s_frame_seq{0};
PhaseProfile s_phase{};
std::atomic<bool> s_sampler_started{false};

// Reads a slot that must still hold entry `index` of a ring of `window` entries.
template <typename Slot, typename Copy>
bool read_slot(Slot* ring, uint64_t window, uint64_t total, uint64_t index, Copy copy)
{
    // The order matters: only an index below the total can be subtracted from it without wrapping.
    if (index >= total || total - index > window) return false;
    Slot& slot = ring[index % window];
    if (!host_slot_try_lock(slot.lock)) return false;
    // The slot may hold another entry by now, or its writer may have given up on the lock, so the
    // stored number has to match before anything is copied.
    const bool ok = slot.seq_plus_one == index + 1;
    if (ok) copy(slot);
    slot.lock.store(0, std::memory_order_release);
    return ok;
}

void phase_sampler_main()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The hook is optional; without it the address is 0, which the hot table ignores.
        const uint32_t native =
            g_setup_services.overlay_loader_native_inprogress ? g_setup_services.overlay_loader_native_inprogress() : 0;
        // The static hot table counts the last traced function entry, which this build does not trace.
        phase_sample(phase_monotonic_second(), psx_exec_phase(), psx_get_in_exception() != 0, native, 0);
    }
}

}  // namespace

void host_frame_stamp(uint32_t frame, uint32_t value_a, uint32_t value_b)
{
    host_span_note_frame(frame);
    // Reserves a number before the slot is locked. If the lock is then busy, the number stays used
    // and a lookup of it returns false.
    const uint64_t n = s_frame_seq.fetch_add(1);
    StampSlot& slot = s_frames[n % kHostFrameStampRing];
    if (!host_slot_try_lock(slot.lock)) return;
    // A writer delayed for a whole turn of the ring must not overwrite the newer stamp in its
    // slot.
    if (n + 1 > slot.seq_plus_one) {
        slot.host_us = host_clock_us();
        slot.frame = frame;
        slot.a = value_a;
        slot.b = value_b;
        rusage usage{};
        const bool ok = getrusage(RUSAGE_SELF, &usage) == 0;
        // These are process totals since start, cut to 32 bits, so the cost of one frame is the
        // difference between two stamps. A failed query stores 0.
        slot.faults = ok ? uint32_t(usage.ru_minflt + usage.ru_majflt) : 0;
        slot.blocks = ok ? uint32_t(usage.ru_inblock / 2) : 0;
        slot.seq_plus_one = n + 1;
    }
    slot.lock.store(0, std::memory_order_release);
}

uint64_t host_frame_stamp_total(void) { return s_frame_seq.load(); }

bool host_frame_stamp_get(uint64_t index, uint32_t* frame, uint64_t* host_us, uint32_t* value_a, uint32_t* value_b,
                          uint32_t* page_faults, uint32_t* block_inputs)
{
    return read_slot(s_frames, kHostFrameStampRing, host_frame_stamp_total(), index, [&](const StampSlot& slot) {
        if (frame) *frame = slot.frame;
        if (host_us) *host_us = slot.host_us;
        if (value_a) *value_a = slot.a;
        if (value_b) *value_b = slot.b;
        if (page_faults) *page_faults = slot.faults;
        if (block_inputs) *block_inputs = slot.blocks;
    });
}

void host_sampler_start(void) {}
int host_sampler_supported(void) { return 0; }
uint64_t host_sampler_seq(void) { return 0; }
uint64_t host_sampler_image_base(void) { return 0; }
bool host_sampler_get(uint64_t, void*) { return false; }

void phase_sampler_start(void)
{
    // The exchange lets one caller start the thread. If creation throws, the flag is cleared below
    // so a later call can try again.
    if (s_sampler_started.exchange(true)) return;
    try {
        std::thread(phase_sampler_main).detach();
    } catch (...) {
        s_sampler_started = false;
    }
}

uint64_t phase_monotonic_second(void) { return host_monotonic_us() / 1000000u; }

void phase_sample(uint64_t second, int32_t phase, bool in_exception, uint32_t native_addr, uint32_t static_addr)
{
    PhaseBucket& b = s_phase.buckets[second % kPhaseBuckets];
    // Buckets are reused in a ring, so one still holding an older second is wiped before it counts
    // for this one.
    if (b.second != second) b = PhaseBucket{second, 0, 0, 0, 0, 0, 0};
    ++b.total;
    ++s_phase.samples_all;
    switch (phase) {
    case 1:
        ++b.interp;
        ++s_phase.interp_all;
        break;
    case 2:
        ++b.native;
        ++s_phase.native_total;
        phot_add_to(&s_phase.native_hot, native_addr);
        break;
    case 3:
        ++b.statics;
        ++s_phase.static_total;
        phot_add_to(&s_phase.static_hot, static_addr);
        break;
    case 4:
        ++b.gpu;
        break;
    // An unlisted phase counts only in the totals, so the phase counts may add up to less than
    // total.
    default:
        break;
    }
    // Counted on top of the phase, not instead of it, so one sample can raise both.
    if (in_exception) ++b.exc;
}

const PhaseProfile& phase_profile(void) { return s_phase; }

// Counts an address in an open hash table where address 0 marks an empty slot and so cannot be
// counted. Masking with kPhotSlots - 1 requires a power-of-two size.
void phot_add_to(PhotTable* table, uint32_t address)
{
    if (address == 0) return;
    const uint32_t h = ((address / 4) * 2481u) & (kPhotSlots - 1);
    // At most 16 slots are tried, which bounds the cost per sample. Nothing is evicted: when all
    // 16 hold other addresses, the sample only raises drops.
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t slot = (h + i) & (kPhotSlots - 1);
        if (table->addr[slot] == address) {
            ++table->count[slot];
            return;
        }
        if (table->addr[slot] == 0) {
            table->addr[slot] = address;
            table->count[slot] = 1;
            return;
        }
    }
    ++table->drops;
}
