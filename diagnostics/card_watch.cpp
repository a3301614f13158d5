/*
 * Keeps two records of memory-card traffic: a list of sector reads that stops when full, and a
 * ring of RAM stores that carried a card byte. The serial port's hooks feed both, once
 * card_watch_install has run. Arming the watch registers a check with the store path; the first
 * store that matches is logged and removes the check again, so each arming yields at most one ring
 * entry.
 */
#include "diagnostics/card_watch.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"

namespace {

struct ReadSummary {
    CardReadRecord records[kCardReadSummaryCap];
    uint32_t count;
    uint64_t seq;
} s_summary;

struct DataWatch {
    bool armed;
    uint8_t value;
    uint16_t card_state;
    uint8_t data_index, slot;
    CardDataWrite ring[kCardDataWriteRing];
    uint32_t head;
    uint64_t seq;
} s_watch;

// The store path asks only while a card byte is waiting for its store.
void set_armed(bool armed)
{
    // The flag and the registered check change together here, so other code should not set the
    // flag alone.
    s_watch.armed = armed;
    diag_services_set_card_write_check(armed ? card_data_writes_check : nullptr);
}

}  // namespace

extern "C" {

uint32_t card_read_summary_record(uint32_t slot, uint32_t command, uint32_t sector, uint8_t checksum,
                                  uint32_t data_index, const uint8_t* data)
{
    if (s_summary.count >= kCardReadSummaryCap) return s_summary.count;
    CardReadRecord& r = s_summary.records[s_summary.count++];
    // Clearing the record first leaves the destination and data at zero when the caller has none
    // to give.
    r = CardReadRecord{};
    r.seq = s_summary.seq++;
    r.cycle = psx_get_cycle_count();
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.sector = uint16_t(sector);
    r.slot = uint8_t(slot);
    r.command = uint8_t(command);
    r.checksum = checksum;
    r.data_index = uint8_t(data_index);
    if (data) std::memcpy(r.data, data, sizeof r.data);
    return data_index;
}

void card_read_summary_set_dest(uint32_t dest)
{
    if (s_summary.count) s_summary.records[s_summary.count - 1].dest = dest;
}

uint32_t card_read_summary_get(const CardReadRecord** out)
{
    if (out) *out = s_summary.records;
    return s_summary.count;
}

void card_read_summary_reset(void) { s_summary = ReadSummary{}; }

void card_data_writes_arm(uint8_t value, uint32_t card_state, uint32_t data_index, uint32_t slot)
{
    s_watch.value = value;
    s_watch.card_state = uint16_t(card_state);
    s_watch.data_index = uint8_t(data_index);
    s_watch.slot = uint8_t(slot);
    set_armed(true);
}

int card_data_writes_check(uint32_t address, uint32_t value, int size)
{
    // Only the low byte is compared, and the address plays no part: with 0xAB armed, a store of
    // 0x12AB matches wherever it goes.
    if (!s_watch.armed || (value & 0xFF) != s_watch.value) return 0;
    s_watch.ring[s_watch.head] = {s_watch.seq++,
                                  psx_get_cycle_count(),
                                  address,
                                  g_debug_last_store_pc,
                                  g_debug_current_func_addr,
                                  value,
                                  s_watch.card_state,
                                  s_watch.data_index,
                                  uint8_t(size),
                                  s_watch.slot};
    s_watch.head = (s_watch.head + 1) % kCardDataWriteRing;
    set_armed(false);
    return 1;
}

uint32_t card_data_writes_get(const CardDataWrite** ring, uint64_t* sequence, uint32_t* head)
{
    if (ring) *ring = s_watch.ring;
    if (sequence) *sequence = s_watch.seq;
    if (head) *head = s_watch.head;
    // The head is the next position to write. After 4100 stores it is 4, the count is 4096 and the
    // oldest entry sits at index 4; before the ring wraps, the oldest is at index 0.
    return uint32_t(std::min<uint64_t>(s_watch.seq, kCardDataWriteRing));
}

void card_data_writes_reset(void)
{
    std::memset(s_watch.ring, 0, sizeof s_watch.ring);
    // Head and sequence must be cleared together, because readers rely on the head being the
    // sequence modulo the ring size.
    s_watch.head = 0;
    s_watch.seq = 0;
    set_armed(false);
}

void card_watch_install(void)
{
    SioHostHooks hooks{};
    hooks.card_data_writes_arm = card_data_writes_arm;
    // The wrapper drops the index that the recorder returns.
    hooks.card_read_summary_record = [](uint32_t slot, uint32_t command, uint32_t sector, uint8_t checksum,
                                        uint32_t data_index, const uint8_t* data) {
        card_read_summary_record(slot, command, sector, checksum, data_index, data);
    };
    sio_host_hooks_install(&hooks);
}

}  // extern "C"
