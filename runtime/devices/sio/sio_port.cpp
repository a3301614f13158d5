// SIO0 port: the register file, the byte shift and ACK pacing, the byte router
// that hands each byte to the pad or the memory card, and start-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/halt.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/io_regs.h"
#include "runtime/devices/sio/sio_machine.h"
#include "runtime/devices/sio/sio_state.h"

extern "C" {
// Gate for cycle-paced work: while it is 0, sio_advance returns without touching the counters and
// sio_cycles_to_irq leaves the shift and the ACK out. Code that arms a shift, an ACK or a pulse
// must therefore also turn it on.
int32_t g_sio_timing_active = 0;
}

namespace sio {

State s;

namespace {

// Lives outside State, so restoring an image does not move it. It wraps at 32 bits.
uint32_t s_access_count = 0;

constexpr int32_t EVENT_ACK_SCHEDULED = 9;
constexpr int32_t EVENT_IRQ_RAISED = 10;
constexpr uint32_t EVENT_SOURCE_SIO = 28;

// True while the cycle clock still has something to count or a buffered byte waits to be shifted.
bool in_flight()
{
    const Pacing& p = s.pace;
    return p.shift_active || p.tx_buffered || p.pending_ack || p.ack_pulse_remaining > 0;
}

// Rotates the offset right by one bit. Offset 4 gives index 2, while odd offset 5 gives
// 0x80000002, which matches no small register index, so misaligned accesses fall to the default
// case of the callers' switches.
uint32_t reg_index(uint32_t address)
{
    const uint32_t off = address - BASE;
    return (off >> 1) | (off << 31);
}

void access()
{
    if (++s_access_count % POLL_EVERY == 0) g_diag_services.debug_server_poll();
}

// Callers set the IRQ status bit first and come here only when it was clear, so one latched
// interrupt is raised once. The controller's status is read before and after the raise so that the
// record shows what changed.
void raise_irq(uint32_t detail)
{
    const uint32_t before = interrupts_get_stat();
    psx_irq_raise(io::IRQ_SIO, detail);
    g_diag_services.event_ring_record_aux(EVENT_IRQ_RAISED, EVENT_SOURCE_SIO, detail);
    diag::irq_record(before, interrupts_get_stat());
}

// The legacy countdown counts register accesses; nothing in this program arms
// it, only a restored state image can hold it armed.
void legacy_tick()
{
    Pacing& p = s.pace;
    // A pending flag with a countdown of 0 or less stays inert. With a countdown of 2, the first
    // call leaves 1 and the second one fires.
    if (!p.irq_pending || p.irq_countdown <= 0) return;
    if (--p.irq_countdown != 0) return;
    p.irq_pending = 0;
    p.ack_visible_reads = UNTIMED_ACK_READS;
    s.regs.stat |= stat::TX_READY | stat::TX_IDLE | stat::ACK;
    if (!(s.regs.stat & stat::IRQ)) {
        s.regs.stat |= stat::IRQ;
        raise_irq(1);
    }
}

// Describes the coming interrupt for diagnostics and the state image; it schedules nothing. On the
// paced path it runs after the byte was routed, so slot and card state are those the byte left
// behind.
void note_pending_irq(uint8_t source, uint16_t delay)
{
    Pacing& p = s.pace;
    p.irq_pending_source = source;
    p.irq_pending_slot = uint8_t(s.carried.selected_slot);
    p.irq_pending_delay = delay;
    p.irq_pending_mc_state = s.card.state;
    p.irq_pending_byte_seq = diag::trace_seq();
}

// Hands a byte to the card and closes its diagnostic record when the transfer ends.
void card_byte(uint8_t byte)
{
    const uint32_t before = s.card.state;
    mc_process_byte(byte);
    diag::txn_card_byte(byte, s.regs.rx_data, (s.regs.stat & stat::ACK) != 0);
    const uint32_t after = s.card.state;
    // A transfer ends when the card returns to 0 or newly enters the refused state. If it was
    // already at 0 or refused before this byte, there is no running transfer to close.
    const bool ended = after == 0 || (after == CARD_REFUSED && before != CARD_REFUSED);
    if (!ended || before == 0 || before == CARD_REFUSED) return;
    // The outcome is read from the state before the last byte: leaving 12, 18 or 22 is a completed
    // transfer, leaving 1 is a refusal, and other states close as other.
    const uint8_t reason = (before == 12 || before == 18 || before == 22) ? diag::CLOSE_COMPLETED
                           : before == 1                                 ? diag::CLOSE_REFUSED
                                                                         : diag::CLOSE_OTHER;
    diag::txn_close(reason, uint8_t(before));
}

// Gives the host 0xFF and does not raise ACK, so an unanswered byte adds no acknowledge of its
// own.
void no_answer()
{
    s.regs.rx_data = 0xFF;
    s.regs.stat |= stat::TX_READY | stat::TX_IDLE;
}

// Leaves the data buffer and the flag alone; select_falls relies on the flag surviving.
void clear_transfer_fields(CardTransfer& t)
{
    t.state = 0;
    t.cmd = 0;
    t.sector = 0;
    t.msb = t.lsb = 0;
    t.data_idx = 0;
    t.checksum = 0;
}

// Picks the receiver from the active device, the selected slot and the byte. The receiver leaves
// its reply in rx_data and its wish to acknowledge in the ACK bit, which shift_end or data_write
// then turns into a delayed ACK.
void route_byte(uint8_t byte)
{
    const uint32_t slot = ctrl::slot(s.regs.ctrl);
    // These three are taken now because the routing below changes them, and the trace at the end
    // needs the values from before the byte.
    const uint8_t mc_before = uint8_t(s.card.state);
    const uint32_t device_before = s.active_device;
    const uint32_t aborts_before = diag::counters.mc_abort_count;

    bool muted = false;
    if (s.models.source_pad_ack) {
        // The first byte of a select session decides for the whole session. If it is not the pad
        // address, the slot is muted, and a later ADDR_PAD in the same session gets no_answer
        // instead of reaching the pad.
        if (s.dtr_session_first[slot]) {
            s.dtr_session_first[slot] = 0;
            s.dtr_session_mute[slot] = byte != ADDR_PAD;
        }
        muted = s.dtr_session_mute[slot] != 0;
    }

    if (card_active() && s.card.state == 0 && byte != ADDR_CARD) {
        // The card's command is over while select stayed on: the byte may address the pad.
        s.active_device = DEV_NONE;
        s.carried.selected_slot = slot;
        if (byte == ADDR_PAD && !muted) {
            s.active_device = DEV_PAD;
            pad_process_byte(byte);
        } else {
            no_answer();
        }
    } else if (card_active()) {
        // With state 0 the byte here must be ADDR_CARD, since other values took the branch above.
        // It begins another command under the same select and needs its own record.
        if (s.card.state == 0 && !diag::txn_is_open()) diag::txn_open();
        card_byte(byte);
    } else if (pad_active()) {
        pad_process_byte(byte);
    } else {
        s.carried.selected_slot = slot;
        if (byte == ADDR_PAD && !muted) {
            // A card transfer in progress is set aside under the slot it belongs to, mc_slot,
            // which may differ from the slot selected now. Clearing the live state keeps the pad
            // exchange from being taken for card traffic.
            if (s.card.state != 0) {
                s.parked[s.mc_slot] = s.card;
                s.card.state = 0;
            }
            s.active_device = DEV_PAD;
            pad_process_byte(byte);
        } else {
            // Brings back what was parked for the selected slot. The card address then restarts
            // from state 0 and counts an unfinished transfer as aborted, while another byte may
            // continue it.
            s.card = s.parked[slot];
            if (byte == ADDR_CARD) {
                if (s.card.state != 0) {
                    diag::count_abort(s.card.state);
                    if (diag::txn_is_open()) diag::txn_close(diag::CLOSE_RESTARTED, uint8_t(s.card.state));
                }
                s.active_device = DEV_CARD;
                s.mc_slot = slot;
                diag::note_probe();
                if (!diag::txn_is_open()) diag::txn_open();
                s.card.state = 0;
                // A byte without an address resumes the parked transfer only if the last card
                // addressed was in this slot; otherwise the transfer is dropped and nothing
                // answers.
                card_byte(byte);
            } else if (s.card.state != 0 && s.mc_slot == slot) {
                s.active_device = DEV_CARD;
                if (!diag::txn_is_open()) diag::txn_open();
                card_byte(byte);
            } else {
                if (diag::txn_is_open()) diag::txn_close(diag::CLOSE_OTHER_SLOT, uint8_t(s.card.state));
                s.card.state = 0;
                no_answer();
            }
        }
    }
    diag::trace_byte(byte, mc_before, device_before, diag::counters.mc_abort_count != aborts_before);
}

// The ACK interrupt enable is stored with the byte as it stood when the byte was written, so a
// later CTRL write that clears it does not cancel this byte's interrupt.
void start_shift(uint8_t byte, uint32_t ack_irq_en)
{
    Pacing& p = s.pace;
    p.shift_active = 1;
    p.shift_remaining = BYTE_CYCLES;
    p.shift_byte = byte;
    p.shift_ack_irq_en = ack_irq_en;
}

// Runs when the last bit is out. It delivers the byte, turns the device's ACK bit into a
// countdown, and then starts the buffered byte or lets the clock stop.
void shift_end()
{
    Pacing& p = s.pace;
    const uint8_t byte = p.shift_byte;
    p.shift_active = 0;
    p.shift_remaining = 0;
    // Must be tested before route_byte, which can change the card state.
    if (byte == ADDR_PAD && s.card.state >= 10 && s.card.state <= 12)
        ++diag::counters.pad_byte_processed_in_card_data;
    ++diag::counters.shift_completes;
    route_byte(byte);

    const Models& m = s.models;
    int32_t delay = ACK_DELAY;
    int32_t timed = 0;
    // Chooses how long after the byte the ACK comes. The fast pad delay and the card delay belong
    // to the source models and make the ACK a pulse measured in cycles; with neither, ACK_DELAY
    // applies and the ACK is untimed.
    if (pad_active() && ((m.source_pad_ack == 1 && s.pad.type == PAD_DIGITAL) ||
                         (m.source_pad_ack == 2 && (m.source_pad_plain || s.pad.supports_config)))) {
        delay = ACK_DELAY_FAST;
        timed = 1;
    } else if (card_active() && m.source_card) {
        delay = ACK_DELAY_CARD;
        timed = 1;
    }
    note_pending_irq(card_active() ? SOURCE_CARD : SOURCE_PAD, uint16_t(delay));
    // The device has set ACK during routing, but the host must not see it yet. The bit is moved
    // into pending_ack here, cleared below, and set again by ack_fires when the delay has run out.
    if (s.regs.stat & stat::ACK) {
        p.pending_ack = 1;
        p.ack_remaining = delay;
        p.pending_ack_timed = timed;
        p.pending_ack_irq_en = p.shift_ack_irq_en;
    }
    s.regs.stat &= ~stat::ACK;
    // The waiting byte starts at once with its own stored interrupt enable. TX_IDLE comes back
    // because the buffer is free again; ANSWERED is set only when no byte follows.
    if (p.tx_buffered) {
        start_shift(p.tx_buffer, p.tx_buffer_ack_irq_en);
        p.tx_buffered = 0;
        ++p.bus_byte_index;
        ++diag::counters.tx_buffer_promoted;
        if (p.bus_owner == OWNER_CARD) ++diag::counters.tx_buffer_promoted_during_card;
        s.regs.stat |= stat::RX_READY | stat::TX_IDLE;
    } else {
        s.regs.stat |= stat::ANSWERED;
        if (p.ack_pulse_remaining <= 0 && !p.pending_ack) set_timing_active(false);
    }
}

// Makes a scheduled ACK visible. A timed ACK lasts ACK_PULSE cycles and is ended by walk; an
// untimed one lasts for UNTIMED_ACK_READS reads of the status register and is ended by sio_read.
void ack_fires()
{
    Pacing& p = s.pace;
    s.regs.stat |= stat::ACK;
    p.pending_ack = 0;
    ++diag::counters.ack_fires;
    if (p.pending_ack_timed) {
        p.ack_visible_reads = 0;
        p.ack_pulse_remaining = ACK_PULSE;
        set_timing_active(true);
    } else {
        p.ack_visible_reads = UNTIMED_ACK_READS;
    }
    // Either the enable stored with the byte or the one in CTRL now is enough for an interrupt.
    if (!p.pending_ack_irq_en && !(s.regs.ctrl & ctrl::ACK_IRQ_ENABLE)) return;
    // While an earlier interrupt is still latched, no second one is raised; the host must
    // acknowledge through CTRL first.
    if (!(s.regs.stat & stat::IRQ)) {
        s.regs.stat |= stat::IRQ;
        raise_irq(0);
        diag::handoff_irq();
    }
    if (!in_flight()) set_timing_active(false);
}

// PulseEnd has no handler, because the subtraction in walk already ends the pulse. It exists so
// that the loop goes on with the remaining cycles instead of stopping at None.
enum class Event { None, ShiftEnd, Ack, PulseEnd };

// Spends n cycles by stepping to the nearest event, handling it and going on with the rest, since
// an event can arm the next. With n = 150, 100 cycles left in the shift and an ACK then due after
// 30, it steps 100, 30 and 20, so the ACK fires within the same call.
void walk(int64_t n)
{
    Pacing& p = s.pace;
    for (;;) {
        // An active counter at 0 or below is due now. It is handled with a step of 0, even when no
        // cycles are left to spend.
        const bool shift_overdue = p.shift_active && p.shift_remaining <= 0;
        const bool ack_overdue = p.pending_ack && p.ack_remaining <= 0;
        if (n <= 0 && !shift_overdue && !ack_overdue) break;
        int64_t step = n;
        Event ev = Event::None;
        if (p.shift_active && p.shift_remaining > 0 && p.shift_remaining <= n) {
            step = p.shift_remaining;
            ev = Event::ShiftEnd;
        }
        // On a tie the shift end goes first. The ACK then stands at 0 and fires as overdue on the
        // next pass, unless that shift end has scheduled a new one in its place.
        if (p.pending_ack && p.ack_remaining > 0 &&
            (p.ack_remaining < step || (p.ack_remaining == step && ev == Event::None))) {
            step = p.ack_remaining;
            ev = Event::Ack;
        }
        if (p.ack_pulse_remaining > 0 &&
            (p.ack_pulse_remaining < step || (p.ack_pulse_remaining == step && ev == Event::None))) {
            step = p.ack_pulse_remaining;
            ev = Event::PulseEnd;
        }
        if (shift_overdue) {
            step = 0;
            ev = Event::ShiftEnd;
        } else if (ack_overdue) {
            step = 0;
            ev = Event::Ack;
        }
        // The step is never larger than a running counter, so the narrowing casts lose nothing
        // where they are used.
        if (p.shift_active) p.shift_remaining -= int32_t(step);
        if (p.pending_ack) p.ack_remaining -= int32_t(step);
        // The pulse is closed before the event is handled. If a new ACK fires on the same cycle,
        // its bit is set after this clear and stays visible.
        if (p.ack_pulse_remaining > 0) {
            p.ack_pulse_remaining -= int32_t(step);
            if (p.ack_pulse_remaining <= 0) {
                p.ack_pulse_remaining = 0;
                s.regs.stat &= ~stat::ACK;
            }
        }
        n -= step;
        if (ev == Event::None) break;
        if (ev == Event::ShiftEnd) shift_end();
        else if (ev == Event::Ack) ack_fires();
    }
    if (s.models.reference() && !in_flight()) set_timing_active(false);
}

// The abort count and the record read the card state, so they come before it is cleared. CTRL ends
// up 0 even though ctrl_write has just stored the new value.
void port_reset()
{
    if (s.card.state != 0) diag::count_abort(s.card.state);
    if (diag::txn_is_open()) diag::txn_close(diag::CLOSE_RESET, uint8_t(s.card.state));
    s.regs.stat = stat::POWER_ON;
    s.regs.mode = s.regs.ctrl = s.regs.baud = 0;
    pad_reset_protocol();
    s.card.state = 0;
    s.parked[0].state = s.parked[1].state = 0;
    s.active_device = DEV_NONE;
    // The pending interrupt's description stays for diagnostics.
    Pacing cleared;
    const Pacing& p = s.pace;
    cleared.irq_pending_source = p.irq_pending_source;
    cleared.irq_pending_slot = p.irq_pending_slot;
    cleared.irq_pending_delay = p.irq_pending_delay;
    cleared.irq_pending_mc_state = p.irq_pending_mc_state;
    cleared.irq_pending_byte_seq = p.irq_pending_byte_seq;
    s.pace = cleared;
    set_timing_active(false);
}

// The Analog-button model's toggle at the end of a port-1 select session.
void mode_button_at_session_end(uint16_t old, uint16_t value)
{
    if (!s.models.pad_mode_model || !(old & ctrl::SELECT)) return;
    const uint16_t still_port1 = ctrl::SELECT;
    // The session goes on only if the new value keeps select on, slot 0 and no reset; a change in
    // one of these ends it.
    if (ctrl::slot(old) != 0 || (value & (ctrl::SLOT | ctrl::RESET | ctrl::SELECT)) == still_port1) return;
    Pad& pad = s.pad;
    // One press toggles once, however many sessions it is held for. The previous level is updated
    // even when the mode is locked, so a press held through the lock does not toggle after it is
    // lifted.
    if (!pad.mode_locked && pad.mode_button && !pad.mode_previous) pad.type ^= 1;
    pad.mode_previous = pad.mode_button;
}

// Opens and closes the sessions that route_byte uses for muting. Changing slot with select held
// closes one session and opens another. A reset counts as deselecting, because port_reset zeroes
// CTRL.
void pad_ack_sessions(uint16_t old, uint16_t value)
{
    if (!s.models.source_pad_ack) return;
    if (value & ctrl::RESET) value = 0;
    const bool was = old & ctrl::SELECT, now = value & ctrl::SELECT;
    const uint32_t os = ctrl::slot(old), ns = ctrl::slot(value);
    if (was && !now) {
        s.dtr_session_first[os] = s.dtr_session_mute[os] = 0;
    } else if (!was && now) {
        s.dtr_session_first[ns] = 1;
        s.dtr_session_mute[ns] = 0;
    } else if (was && now && os != ns) {
        s.dtr_session_first[os] = s.dtr_session_mute[os] = 0;
        s.dtr_session_first[ns] = 1;
        s.dtr_session_mute[ns] = 0;
    }
}

void select_falls()
{
    if (card_active() && s.card.state != 0 && diag::txn_is_open())
        diag::txn_close(diag::CLOSE_OTHER, uint8_t(s.card.state));
    // Saved before the live transfer is given up, so the card's flag outlasts the select session
    // while the parked command progress is cleared.
    if (card_active()) s.parked[s.mc_slot].flag = s.card.flag;
    s.card.state = 0;
    clear_transfer_fields(s.parked[0]);
    clear_transfer_fields(s.parked[1]);
    pad_reset_protocol();
    s.active_device = DEV_NONE;
    // cancel_pacing leaves the pulse fields alone, so they are cleared here before the clock is
    // turned off.
    s.pace.ack_pulse_remaining = 0;
    s.pace.pending_ack_timed = 0;
    if (s.models.reference()) s.regs.stat &= ~stat::ACK;
    cancel_pacing();
    s.pace.bus_owner = OWNER_NONE;
    s.pace.bus_byte_index = 0;
    set_timing_active(false);
    s.regs.stat |= stat::TX_READY | stat::TX_IDLE;
}

// Compares the old and new values to find edges. The later tests use the local value and not the
// register, which port_reset may have zeroed in between. Deselection comes last.
void ctrl_write(uint16_t value)
{
    const uint16_t old = s.regs.ctrl;
    s.regs.ctrl = value;
    mode_button_at_session_end(old, value);
    pad_ack_sessions(old, value);
    if (value & ctrl::ACKNOWLEDGE) {
        s.regs.stat &= ~stat::IRQ;
        // A timed pulse keeps its ACK bit through an acknowledge and drops it when its cycles run
        // out; an untimed ACK is cleared at once.
        if (s.pace.ack_pulse_remaining <= 0) s.regs.stat &= ~stat::ACK;
        s.pace.ack_visible_reads = 0;
    }
    if (value & ctrl::RESET) port_reset();
    if (!(old & ctrl::SELECT) && (value & ctrl::SELECT)) {
        s.pace.bus_owner = OWNER_NONE;
        s.pace.bus_byte_index = 0;
    }
    Pacing& p = s.pace;
    if ((old & ctrl::TX_ENABLE) && !(value & ctrl::TX_ENABLE) && (p.shift_active || p.tx_buffered || p.pending_ack)) {
        cancel_pacing();
        if (!(value & ctrl::SELECT)) {
            p.bus_owner = OWNER_NONE;
            p.bus_byte_index = 0;
        }
        // Dropping TX_ENABLE cancels the shift, the buffer and the pending ACK, but a pulse
        // already on the line still needs the clock.
        set_timing_active(p.ack_pulse_remaining > 0);
        s.regs.stat |= stat::TX_READY | stat::TX_IDLE;
    }
    if ((old & ctrl::SELECT) && !(value & ctrl::SELECT)) select_falls();
}

// Sends a byte by one of two paths: pad traffic under sync_rx is answered within this call, and
// other bytes go through the cycle-paced shifter. With transmit disabled the byte only lands in
// tx_data.
void data_write(uint8_t byte)
{
    diag::Counters& c = diag::counters;
    ++c.tx_writes;
    s.regs.tx_data = byte;
    c.last_ctrl_on_tx = s.regs.ctrl;
    diag::handoff_tx(byte);
    if (!(s.regs.ctrl & ctrl::TX_ENABLE)) {
        ++c.tx_gated;
        return;
    }
    Pacing& p = s.pace;
    const bool ack_irq = (s.regs.ctrl & ctrl::ACK_IRQ_ENABLE) != 0;
    if (s.models.sync_rx && !card_active() && (byte == ADDR_PAD || pad_active() || p.bus_owner == OWNER_PAD)) {
        const uint16_t stat_before = s.regs.stat;
        cancel_pacing();
        p.bus_owner = OWNER_PAD;
        ++p.bus_byte_index;
        set_timing_active(false);
        route_byte(byte);
        // The reply is ready at once, but the ACK is held back so that its interrupt arrives after
        // the write has finished, through walk and ack_fires.
        if ((s.regs.stat & stat::ACK) && ack_irq) {
            s.regs.stat &= ~(stat::TX_READY | stat::TX_IDLE | stat::ACK);
            p.pending_ack = 1;
            p.ack_remaining = SYNC_RX_ACK_DELAY;
            p.pending_ack_irq_en = 1;
            set_timing_active(true);
            g_diag_services.event_ring_record_aux(EVENT_ACK_SCHEDULED, EVENT_SOURCE_SIO, SYNC_RX_ACK_DELAY);
            note_pending_irq(SOURCE_PAD, ACK_DELAY);
        } else {
            s.regs.stat |= stat::TX_READY | stat::TX_IDLE;
        }
        diag::arm_audit(stat_before);
        return;
    }
    // The first byte after select names the owner of the bus, and later bytes keep it.
    if (p.bus_byte_index == 0)
        p.bus_owner = byte == ADDR_CARD ? OWNER_CARD : byte == ADDR_PAD ? OWNER_PAD : OWNER_OTHER;
    ++p.bus_byte_index;
    // There is room for one byte in the shifter and one behind it. Of three writes within one byte
    // time, the first shifts, the second waits and the third is counted and dropped.
    if (!p.shift_active) {
        start_shift(byte, ack_irq);
        s.regs.stat &= ~(stat::TX_READY | stat::TX_IDLE);
        set_timing_active(true);
    } else if (!p.tx_buffered) {
        p.tx_buffered = 1;
        p.tx_buffer = byte;
        p.tx_buffer_ack_irq_en = ack_irq;
        s.regs.stat &= ~stat::TX_IDLE;
        ++c.tx_writes_buffered;
    } else {
        ++c.tx_writes_dropped_busy;
    }
}

struct ModelChoice {
    const char* value;
    uint8_t model;
};

// Reads one switch; false (message printed) for an unsupported non-empty value.
bool read_switch(const char* name, const ModelChoice* choices, size_t n, const char* message, uint8_t& out)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return true;
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(v, choices[i].value) == 0) {
            out = choices[i].model;
            return true;
        }
    // Without a message an unknown value is ignored and the output keeps its value. A message must
    // hold exactly one %s, for the rejected value.
    if (!message) return true;
    std::fprintf(stderr, message, v);
    return false;
}

bool read_models(Models& m)
{
    static constexpr ModelChoice pin_f[] = {{"pin-f", 1}};
    static constexpr ModelChoice mode[] = {{"mirewick-1.29.0", 2}, {"calderine-2.4.2", 1}};
    static constexpr ModelChoice card[] = {{"mirewick-1.29.0", 1}, {"mirewick-1.32.1", 1}, {"mirewick-2.8", 1}};
    static constexpr ModelChoice pad_ack[] = {{"calderine-2.2.2-digital", 1},
                                              {"mirewick-1.29.0-dualshock", 2},
                                              {"mirewick-1.32.1-dualshock", 2},
                                              {"mirewick-2.8-gamepad", 3}};
    uint8_t mode_choice = 0, ack_choice = 0;
    bool ok = read_switch("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", pin_f, std::size(pin_f),
                          "Unsupported pad command model: %s\n", m.pin_f_commands);
    // The call stands before && ok so that a failed switch does not keep the next ones from being
    // read and reported.
    ok = read_switch("PSX_INPUT_ROUTE_MODE_MODEL", mode, std::size(mode), nullptr, mode_choice) && ok;
    ok = read_switch("PSX_INPUT_ROUTE_CARD_MODEL", card, std::size(card), "Unsupported input route card model: %s\n",
                     m.source_card) && ok;
    ok = read_switch("PSX_INPUT_ROUTE_PAD_ACK_MODEL", pad_ack, std::size(pad_ack),
                     "Unsupported input route pad ACK model: %s\n", ack_choice) && ok;
    // The choices are split into flags. Mode 2 sets both mode flags and mode 1 only the first; ACK
    // choice 3 becomes model 2 with source_pad_plain set.
    m.pad_mode_model = mode_choice != 0;
    m.pad_mode_on_input = mode_choice == 2;
    m.source_pad_ack = ack_choice == 3 ? 2 : ack_choice;
    m.source_pad_plain = ack_choice == 3;
    const char* sync = std::getenv("PSX_SIO_PAD_SYNC_RX");
    m.sync_rx = sync && sync[0] == '1';
    // The source ACK delays are chosen in shift_end, which synchronous pad bytes do not pass
    // through, so the two cannot be combined.
    if (m.sync_rx && m.source_pad_ack) {
        std::fputs("Source pad ACK timing requires cycle-paced RX\n", stderr);
        ok = false;
    }
    return ok;
}

}  // namespace

// Drops the shift, the buffered byte and the pending ACK. The pulse, the bus owner and the clock
// gate are left for the caller to settle.
void cancel_pacing()
{
    Pacing& p = s.pace;
    p.shift_active = 0;
    p.shift_remaining = 0;
    p.tx_buffered = 0;
    p.pending_ack = 0;
    p.ack_remaining = 0;
}

void set_timing_active(bool on) { g_sio_timing_active = on ? 1 : 0; }

}  // namespace sio

using namespace sio;

extern "C" {

void sio_init(void)
{
    s = power_on_state(s);
    // The diagnostics describe this run of the machine, as the other devices' do.
    diag::reset();
    set_timing_active(false);
    sio_machine_attach();
    if (!read_models(s.models)) psx_halt_silent(EXIT_FAILURE, "unsupported serial port model");
    // Depends on the switches just read, so it must follow read_models.
    s.pad.power_on_first = s.models.source_pad_ack == 1;
}

int32_t sio_read_needs_sync(uint32_t address)
{
    return sio_tick_pending() || (reg_index(address) == REG_STAT && s.pace.ack_pulse_remaining > 0);
}

// Tells whether repeating the read would change nothing. A data read clears RX_READY, and a status
// read uses up one visible ACK read while any remain.
int32_t sio_read_steady(uint32_t address)
{
    if (sio_read_needs_sync(address)) return 0;
    switch (reg_index(address)) {
    case REG_DATA: return 0;
    case REG_STAT: return s.pace.ack_visible_reads == 0;
    default: return 1;
    }
}

// Accounts for reads that were not carried out one by one. Crossing several poll boundaries at
// once still polls once.
void sio_reads_repeated(uint64_t reads)
{
    const uint64_t polls_before = s_access_count / POLL_EVERY;
    s_access_count = uint32_t(s_access_count + reads);
    if (s_access_count / POLL_EVERY != polls_before) g_diag_services.debug_server_poll();
}

uint16_t sio_read(uint32_t address)
{
    access();
    // Ticks before the register is read, so a countdown that ends here already shows in the
    // result. sio_write ticks after its store instead.
    legacy_tick();
    switch (reg_index(address)) {
    case REG_DATA: {
        const uint8_t v = s.regs.rx_data;
        s.regs.stat &= ~stat::RX_READY;
        if (card_active() && s.card.state >= 10 && s.card.state <= 12) diag::arm_card_data_watch(v);
        return v;
    }
    case REG_STAT: {
        const uint16_t v = s.regs.stat;
        Pacing& p = s.pace;
        // The value was taken before the clear, so the last counted read still sees ACK: with 2
        // reads left, two reads show it and the third does not.
        if (p.ack_visible_reads > 0 && --p.ack_visible_reads == 0) s.regs.stat &= ~stat::ACK;
        return v;
    }
    case REG_MODE: return s.regs.mode;
    case REG_CTRL: return s.regs.ctrl;
    case REG_BAUD: return s.regs.baud;
    case REG_SIO1_MODE: return s.regs.sio1_mode;
    case REG_SIO1_CTRL: return s.regs.sio1_ctrl;
    case REG_SIO1_BAUD: return s.regs.sio1_baud;
    default: return 0;
    }
}

void sio_write(uint32_t address, uint32_t value)
{
    access();
    const uint16_t v = uint16_t(value);
    switch (reg_index(address)) {
    case REG_DATA: data_write(uint8_t(v)); break;
    case REG_CTRL: ctrl_write(v); break;
    case REG_MODE: s.regs.mode = v; break;
    case REG_BAUD: s.regs.baud = v; break;
    case REG_SIO1_MODE: s.regs.sio1_mode = v; break;
    case REG_SIO1_CTRL: s.regs.sio1_ctrl = v & ctrl::SIO1_WRITABLE; break;
    case REG_SIO1_BAUD: s.regs.sio1_baud = v; break;
    default: break;
    }
    legacy_tick();
}

// Gives the distance to the nearest point where an interrupt may arise. A shift end counts
// although it raises none itself, because it can schedule the ACK that does.
uint32_t sio_cycles_to_irq(uint32_t i_mask)
{
    if (!(i_mask & (1u << io::IRQ_SIO))) return NO_EVENT;
    const Pacing& p = s.pace;
    uint32_t d = (p.irq_pending && p.irq_countdown > 0) ? uint32_t(p.irq_countdown) : NO_EVENT;
    if (g_sio_timing_active) {
        if (p.pending_ack && p.ack_remaining > 0) d = std::min(d, uint32_t(p.ack_remaining));
        if (p.shift_active && p.shift_remaining > 0) d = std::min(d, uint32_t(p.shift_remaining));
    }
    return d;
}

void sio_advance(uint32_t cycles)
{
    if (cycles == 0) return;
    ++diag::counters.advance_called;
    if (!g_sio_timing_active) return;
    ++diag::counters.advance_with_work;
    walk(cycles);
}

// The legacy countdown moves one step per call here, whatever the number of cycles.
void sio_tick(int32_t cycles)
{
    if (cycles > 0) sio_advance(uint32_t(cycles));
    legacy_tick();
}

void sio_tick_quantum(void) { sio_tick(64); }

int32_t sio_tick_pending(void) { return s.pace.irq_pending && s.pace.irq_countdown > 0; }

// Parked transfers count as well, so a card interrupted by pad traffic still reports as active.
int32_t sio_card_protocol_active(void)
{
    return s.card.state != 0 || s.parked[0].state != 0 || s.parked[1].state != 0;
}

}  // extern "C"
