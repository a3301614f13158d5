// What the serial port records about itself for the debug server and freeze
// reports: a trace entry per byte, one record per memory-card transaction, one
// per SIO interrupt, a small audit around card hand-offs, and counters. The
// rings are static so that recording never allocates.
#include <cstring>

#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/hook_table.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/sio_state.h"

namespace sio {

namespace {

constexpr uint32_t DIAG_RAM_BYTE = 0x7514;

// The values are stored in the ring's kind field and handed out through sio_get_card_handoff(), so
// changing them changes what readers of the ring see.
enum HandoffKind : uint8_t {
    HANDOFF_READ_ABANDONED = 1,
    HANDOFF_IMASK_SET = 2,
    HANDOFF_IMASK_CLEARED = 3,
    HANDOFF_TX = 4,
    HANDOFF_IRQ = 5,
};

// Every audited call raises exactly one of armed, no_ack and irq_disabled, so the three add up to
// calls. The remaining fields hold only the latest call's values.
struct ArmBucket {
    uint32_t calls, armed, no_ack, irq_disabled;
    uint16_t ctrl, stat_before, stat_after;
    uint32_t countdown_after;
};

SioTraceEntry sio_trace_buf[SIO_TRACE_LEN];
// The index is the next slot to write and wraps; the sequence keeps counting. set_trace_seq()
// moves the sequence alone, so a slot cannot be worked out from a sequence number.
uint32_t sio_trace_idx = 0, sio_trace_seq = 0;

SioCardTxn sio_txn_buf[SIO_TXN_LEN];
// The transaction in progress is built here and copied to the ring when it closes, so the ring
// holds finished records only.
SioCardTxn sio_txn_cur;
bool sio_txn_open = false;
uint32_t sio_txn_idx = 0, sio_txn_seq = 0;

SioIrqEvent sio_irq_buf[SIO_IRQ_LEN];
uint32_t sio_irq_idx = 0, sio_irq_seq = 0;

SioHandoffEntry s_card_handoff[SIO_HANDOFF_LEN];
// Once set, this stays set until reset(); it gates the transmit, interrupt and mask entries.
bool s_card_handoff_armed = false;
uint32_t s_card_handoff_idx = 0, s_card_handoff_count = 0;

ArmBucket s_card_arm_audit_card, s_card_arm_audit_pad, s_card_arm_audit_none;

// Unlike the other defaults this one must pass its input through, because its result is the button
// word that a poll sends.
uint32_t no_update(uint32_t, uint32_t buttons, uint32_t) { return buttons; }
void no_watch(uint8_t, uint32_t, uint32_t, uint32_t) {}
void no_summary(uint32_t, uint32_t, uint32_t, uint8_t, uint32_t, const uint8_t*) {}
int32_t no_replay(void) { return 0; }

constexpr SioHostHooks kDefaultHooks = {no_update, no_watch, no_summary, no_replay};
// Starts with every member filled in and installation copies only non-null ones, so callers use
// the hooks without testing them.
SioHostHooks s_hooks = kDefaultHooks;

// Reads as 0 when guest memory is not set up or is too small to contain the address.
uint8_t ram_byte()
{
    return g_psx_ram && g_psx_ram_size > DIAG_RAM_BYTE ? g_psx_ram[DIAG_RAM_BYTE] : 0;
}

// Does not test the armed flag itself; callers do that or set it first. The count goes on past the
// 256 slots, so a count of 300 means that the oldest 44 entries have been overwritten.
void handoff(uint8_t kind, uint8_t byte)
{
    SioHandoffEntry& e = s_card_handoff[s_card_handoff_idx];
    e.kind = kind;
    e.byte = byte;
    e.imask = uint16_t(interrupts_get_mask() & 0x7FF);
    e.store_addr = g_guest_last_store_addr;
    e.func = g_debug_current_func_addr;
    e.ctrl = s.regs.ctrl;
    e.stat = s.regs.stat;
    e.mc_state = s.card.state;
    e.cycle = psx_get_cycle_count();
    s_card_handoff_idx = (s_card_handoff_idx + 1) % SIO_HANDOFF_LEN;
    ++s_card_handoff_count;
}

}  // namespace

const SioHostHooks& host_hooks() { return s_hooks; }

namespace diag {

Counters counters{};

uint32_t guest_func() { return g_debug_current_func_addr; }
uint32_t trace_seq() { return sio_trace_seq; }
void set_trace_seq(uint32_t seq) { sio_trace_seq = seq; }
uint32_t irq_seq() { return sio_irq_seq; }
void set_irq_seq(uint32_t seq) { sio_irq_seq = seq; }

// Clears the records, sequences and counters but leaves the installed hooks in place.
void reset()
{
    counters = Counters{};
    std::memset(sio_trace_buf, 0, sizeof sio_trace_buf);
    sio_trace_idx = sio_trace_seq = 0;
    std::memset(sio_txn_buf, 0, sizeof sio_txn_buf);
    sio_txn_cur = SioCardTxn{};
    sio_txn_open = false;
    sio_txn_idx = sio_txn_seq = 0;
    std::memset(sio_irq_buf, 0, sizeof sio_irq_buf);
    sio_irq_idx = sio_irq_seq = 0;
    std::memset(s_card_handoff, 0, sizeof s_card_handoff);
    s_card_handoff_armed = false;
    s_card_handoff_idx = s_card_handoff_count = 0;
    s_card_arm_audit_card = s_card_arm_audit_pad = s_card_arm_audit_none = ArmBucket{};
}

// Runs after the byte has been handled: the caller passes the state and device from before, and
// the "after" fields are read from the live port. The sequence advances last, so until then it is
// the number of the entry about to be written.
void trace_byte(uint8_t tx, uint8_t mc_before, uint32_t device_before, bool abort_counted)
{
    SioTraceEntry& e = sio_trace_buf[sio_trace_idx];
    e.seq = sio_trace_seq;
    e.tx = tx;
    e.rx = s.regs.rx_data;
    e.mc_state_before = mc_before;
    e.mc_state_after = uint8_t(s.card.state);
    e.device_before = uint8_t(device_before);
    e.device_after = uint8_t(s.active_device);
    e.ctrl = s.regs.ctrl;
    e.func = guest_func();
    e.abort_counted = abort_counted;
    // Clamped to fit a byte: -1 is recorded as 0 and 300 as 255.
    e.legacy_countdown = uint8_t(s.pace.irq_countdown < 0 ? 0 : s.pace.irq_countdown > 255 ? 255 : s.pace.irq_countdown);
    e.in_exception = uint8_t(psx_get_in_exception());
    e.ram_7514 = ram_byte();
    e.cpu_sr = memory_get_sr();
    e.parked_state0 = uint8_t(s.parked[0].state);
    e.parked_state1 = uint8_t(s.parked[1].state);
    sio_trace_idx = (sio_trace_idx + 1) % SIO_TRACE_LEN;
    ++sio_trace_seq;
}

// Starts a blank record without storing one that is still open, so an unfinished transaction must
// be closed first or it is lost. A frame of -1 means that no address has been seen yet.
void txn_open()
{
    sio_txn_cur = SioCardTxn{};
    sio_txn_cur.seq = sio_txn_seq;
    sio_txn_cur.trace_seq_open = sio_trace_seq;
    sio_txn_cur.caller = guest_func();
    sio_txn_cur.slot = uint8_t(s.carried.selected_slot);
    sio_txn_cur.frame = -1;
    sio_txn_open = true;
}

bool txn_is_open() { return sio_txn_open; }

void txn_close(uint8_t reason, uint8_t state_before)
{
    // Closing with nothing open does nothing, so several end paths may call this for the same
    // transaction.
    if (!sio_txn_open) return;
    SioCardTxn& t = sio_txn_cur;
    t.func_close = guest_func();
    t.state_before_close = state_before;
    t.close_reason = reason;
    // Catches a read dropped after the address, the 'R' and a single further byte. This arms the
    // hand-off ring, so that what the guest does next is recorded.
    if (reason == CLOSE_OTHER && t.bytes == 3 && t.tx[0] == ADDR_CARD && t.tx[1] == 'R') {
        s_card_handoff_armed = true;
        handoff(HANDOFF_READ_ABANDONED, 'R');
    }
    sio_txn_buf[sio_txn_idx] = t;
    sio_txn_idx = (sio_txn_idx + 1) % SIO_TXN_LEN;
    ++sio_txn_seq;
    sio_txn_open = false;
}

// Must run before trace_byte() advances the sequence, or trace_seq_last names the following entry.
void txn_card_byte(uint8_t tx, uint8_t rx, bool acked)
{
    if (!sio_txn_open) return;
    SioCardTxn& t = sio_txn_cur;
    // A full read takes 140 bytes (10 up to the echoed address, 128 of data, checksum and status)
    // and a full write 138, so both fit. Past 256 only the count goes on.
    if (t.bytes < 256) {
        t.tx[t.bytes] = tx;
        t.rx[t.bytes] = rx;
    }
    ++t.bytes;
    t.trace_seq_last = sio_trace_seq;
    // The count has already been raised, so 2 means that this is the second byte, the command.
    if (t.cmd == 0 && t.bytes == 2) t.cmd = tx;
    // In a read or write the state first passes 5 on the byte that completes the address, going to
    // 6 or 13, and the sector is valid from then on.
    if (s.card.state > 5 && t.frame < 0) t.frame = int16_t(s.card.sector);
    if (acked) ++t.acks;
}

// Mixes two moments: the irq_pending fields were stored when the interrupt was set up, while
// device, control word and function are those of now.
void irq_record(uint32_t istat_before, uint32_t istat_after)
{
    SioIrqEvent& e = sio_irq_buf[sio_irq_idx];
    const Pacing& p = s.pace;
    e.seq = sio_irq_seq;
    e.byte_seq = p.irq_pending_byte_seq;
    e.istat_before = istat_before;
    e.istat_after = istat_after;
    e.mc_state = p.irq_pending_mc_state;
    e.active_device = s.active_device;
    e.ctrl = s.regs.ctrl;
    e.func = guest_func();
    e.ram_7514 = ram_byte();
    e.source = p.irq_pending_source;
    e.slot = p.irq_pending_slot;
    e.delay = uint8_t(p.irq_pending_delay);
    sio_irq_idx = (sio_irq_idx + 1) % SIO_IRQ_LEN;
    ++sio_irq_seq;
}

void handoff_tx(uint8_t byte)
{
    // A card address sent while the port is selected arms the ring, and this same byte then
    // becomes its first entry if nothing armed it earlier.
    if (byte == ADDR_CARD && (s.regs.ctrl & ctrl::SELECT)) s_card_handoff_armed = true;
    if (!s_card_handoff_armed) return;
    // The numbers are the ASCII codes of 'R', 'S' and 'W'. The match is by value alone, so a data
    // byte that happens to equal one of them is recorded too.
    if (byte == ADDR_CARD || byte == 0x52 || byte == 0x53 || byte == 0x57) handoff(HANDOFF_TX, byte);
}

void handoff_irq()
{
    // Testing the source as well as the active device catches a card interrupt that arrives after
    // the card has stopped being active.
    if (s_card_handoff_armed && (s.pace.irq_pending_source == SOURCE_CARD || card_active()))
        handoff(HANDOFF_IRQ, s.regs.rx_data);
}

// Meant for the moment after an attempt to arm the acknowledge. A pending one counts as armed;
// otherwise a clear ACK bit means that the device gave none, and what remains is put down to the
// interrupt being disabled.
void arm_audit(uint16_t stat_before)
{
    ArmBucket& b = card_active() ? s_card_arm_audit_card : pad_active() ? s_card_arm_audit_pad : s_card_arm_audit_none;
    ++b.calls;
    if (s.pace.pending_ack) ++b.armed;
    else if (!(s.regs.stat & stat::ACK)) ++b.no_ack;
    else ++b.irq_disabled;
    b.ctrl = s.regs.ctrl;
    b.stat_before = stat_before;
    b.stat_after = s.regs.stat;
    b.countdown_after = uint32_t(s.pace.irq_countdown);
}

// The state comes from the caller while the control word is read here, so call this before the
// control register changes if the old value is wanted.
void count_abort(uint32_t state)
{
    ++counters.mc_abort_count;
    counters.mc_abort_state = state;
    counters.mc_abort_ctrl = s.regs.ctrl;
}

void note_probe()
{
    ++counters.mc_probe_count;
    counters.mc_last_caller = guest_func();
}

void arm_card_data_watch(uint8_t value)
{
    s_hooks.card_data_writes_arm(value, s.card.state, s.card.data_idx, s.mc_slot);
}

}  // namespace diag

}  // namespace sio

using namespace sio;

extern "C" {

void sio_host_hooks_install(const SioHostHooks* hooks) { hook_table_install(s_hooks, hooks); }

uint32_t sio_get_seq(void) { return sio_trace_seq; }

// Returns the running sequence, not the number of filled slots. The newest entry sits just before
// next_index, so with next_index 0 after a wrap it is slot 1,048,575. Null outputs are skipped.
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* next_index)
{
    if (ring) *ring = sio_trace_buf;
    if (next_index) *next_index = sio_trace_idx;
    return sio_trace_seq;
}

uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* next_index, int32_t* open)
{
    if (ring) *ring = sio_txn_buf;
    if (next_index) *next_index = sio_txn_idx;
    if (open) *open = sio_txn_open;
    return sio_txn_seq;
}

// Points at the working record itself, which changes with each card byte and is reused by the next
// transaction. Copy it to keep it.
const SioCardTxn* sio_get_card_txn_live(void) { return sio_txn_open ? &sio_txn_cur : nullptr; }

uint32_t sio_get_irq_ring(const SioIrqEvent** ring, uint32_t* next_index)
{
    if (ring) *ring = sio_irq_buf;
    if (next_index) *next_index = sio_irq_idx;
    return sio_irq_seq;
}

const SioHandoffEntry* sio_get_card_handoff(uint32_t* next_index, uint32_t* count)
{
    if (next_index) *next_index = s_card_handoff_idx;
    if (count) *count = s_card_handoff_count;
    return s_card_handoff;
}

uint32_t sio_card_handoff_cap(void) { return SIO_HANDOFF_LEN; }
int32_t sio_card_handoff_armed(void) { return s_card_handoff_armed; }

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!s_card_handoff_armed) return;
    const uint32_t bit = 1u << 7;
    // Bit 7 is the controller and card interrupt. Only its changes are recorded: 0x000 to 0x080
    // adds a "set" entry, while 0x080 to 0x0C0 adds nothing.
    if (!(old_mask & bit) && (new_mask & bit)) handoff(HANDOFF_IMASK_SET, 0);
    else if ((old_mask & bit) && !(new_mask & bit)) handoff(HANDOFF_IMASK_CLEARED, 0);
}

void sio_get_card_arm_audit(SioArmAudit* out)
{
    if (!out) return;
    const ArmBucket* buckets[3] = {&s_card_arm_audit_card, &s_card_arm_audit_pad, &s_card_arm_audit_none};
    for (int i = 0; i < 3; ++i) {
        const ArmBucket& b = *buckets[i];
        // The order is the layout that SioArmAudit promises. countdown_after is not part of it and
        // has its own getter, for the card bucket only.
        const uint32_t v[7] = {b.calls, b.armed, b.no_ack, b.irq_disabled, b.ctrl, b.stat_before, b.stat_after};
        std::memcpy(out->v[i], v, sizeof v);
    }
}

uint32_t sio_get_card_arm_countdown_after(void) { return s_card_arm_audit_card.countdown_after; }

void sio_get_pace_state(SioPaceState* out)
{
    if (!out) return;
    const Pacing& p = s.pace;
    const diag::Counters& c = diag::counters;
    // Readers go by position, so entries must keep their places. The two remaining-time values are
    // sign-extended: -1 arrives as all ones and reads correctly when cast back to int64_t.
    const uint64_t v[16] = {1,
                            64,
                            p.shift_active,
                            uint64_t(int64_t(p.shift_remaining)),
                            p.tx_buffered,
                            p.pending_ack,
                            uint64_t(int64_t(p.ack_remaining)),
                            p.bus_owner,
                            p.bus_byte_index,
                            c.tx_writes_buffered,
                            c.tx_writes_dropped_busy,
                            0,
                            c.tx_buffer_promoted,
                            c.tx_buffer_promoted_during_card,
                            c.pad_byte_processed_in_card_data,
                            0};
    std::memcpy(out->v, v, sizeof v);
}

void sio_get_freeze_diag(int32_t* legacy_pending, int32_t* legacy_countdown, uint16_t* stat_out, uint16_t* ctrl_out,
                         int32_t* card_active_out)
{
    if (legacy_pending) *legacy_pending = int32_t(s.pace.irq_pending);
    if (legacy_countdown) *legacy_countdown = s.pace.irq_countdown;
    if (stat_out) *stat_out = s.regs.stat;
    if (ctrl_out) *ctrl_out = s.regs.ctrl;
    if (card_active_out) *card_active_out = sio_card_protocol_active();
}

void sio_get_burst_stats(uint64_t* out10)
{
    // The caller must provide room for ten 64-bit values; all of them are set to zero.
    if (out10) std::memset(out10, 0, 10 * sizeof(uint64_t));
}

uint64_t sio_get_advance_called(void) { return diag::counters.advance_called; }
uint64_t sio_get_advance_with_work(void) { return diag::counters.advance_with_work; }
uint16_t sio_peek_stat(void) { return s.regs.stat; }
uint16_t sio_peek_ctrl(void) { return s.regs.ctrl; }
// Returns the stored byte directly, so looking at it does not empty the data register as a guest
// read would.
uint8_t sio_peek_rx_data(void) { return s.regs.rx_data; }
int32_t sio_peek_ack_visible_reads(void) { return s.pace.ack_visible_reads; }
uint32_t sio_get_mc_probe_count(void) { return diag::counters.mc_probe_count; }
uint32_t sio_get_mc_ack_count(void) { return diag::counters.mc_ack_count; }
uint32_t sio_get_mc_cmd_count(void) { return diag::counters.mc_cmd_count; }
uint32_t sio_get_mc_read_count(void) { return diag::counters.mc_read_count; }
uint32_t sio_get_mc_read_done(void) { return diag::counters.mc_read_done; }
uint32_t sio_get_mc_last_caller(void) { return diag::counters.mc_last_caller; }
uint32_t sio_get_mc_abort_count(void) { return diag::counters.mc_abort_count; }
uint32_t sio_get_mc_abort_state(void) { return diag::counters.mc_abort_state; }
uint32_t sio_get_mc_abort_ctrl(void) { return diag::counters.mc_abort_ctrl; }
uint32_t sio_get_mc_max_state(void) { return diag::counters.mc_max_state; }
uint32_t sio_get_tx_writes(void) { return diag::counters.tx_writes; }
uint32_t sio_get_tx_gated(void) { return diag::counters.tx_gated; }
uint32_t sio_get_last_ctrl_on_tx(void) { return diag::counters.last_ctrl_on_tx; }

}  // extern "C"
