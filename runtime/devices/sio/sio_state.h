#pragma once
// The serial port's state and register fields, shared by the files of the SIO
// component (port, pad, card protocol, control, state image, diagnostics).
#include <cstdint>

#include "runtime/devices/sio/sio.h"

namespace sio {

// Register indices: (address - BASE) rotated right by one bit.
enum Reg : uint32_t {
    REG_DATA = 0,
    REG_STAT = 2,
    REG_MODE = 4,
    REG_CTRL = 5,
    REG_BAUD = 7,
    REG_SIO1_MODE = 12,
    REG_SIO1_CTRL = 13,
    REG_SIO1_BAUD = 15,
};

namespace stat {
constexpr uint16_t TX_READY = 1u << 0;
constexpr uint16_t RX_READY = 1u << 1;
constexpr uint16_t TX_IDLE = 1u << 2;
constexpr uint16_t ACK = 1u << 7;   // the device pulls the ACK line
constexpr uint16_t IRQ = 1u << 9;
constexpr uint16_t POWER_ON = TX_READY | TX_IDLE;
constexpr uint16_t ANSWERED = TX_READY | RX_READY | TX_IDLE;
}  // namespace stat

namespace ctrl {
constexpr uint16_t TX_ENABLE = 1u << 0;
constexpr uint16_t SELECT = 1u << 1;  // the port's select output (DTR)
constexpr uint16_t ACKNOWLEDGE = 1u << 4;
constexpr uint16_t RESET = 1u << 6;
constexpr uint16_t ACK_IRQ_ENABLE = 1u << 12;
constexpr uint16_t SLOT = 1u << 13;  // 0 controller port 1, 1 port 2
constexpr uint16_t SIO1_WRITABLE = 0xFFAF;
inline uint32_t slot(uint16_t v) { return (v & SLOT) ? 1 : 0; }
}  // namespace ctrl

constexpr int32_t BYTE_CYCLES = 1088;
constexpr int32_t ACK_DELAY = 170;
constexpr int32_t ACK_DELAY_FAST = 64;   // pad-ACK reference models
constexpr int32_t ACK_DELAY_CARD = 256;  // card reference model
constexpr int32_t ACK_PULSE = 32;
constexpr int32_t SYNC_RX_ACK_DELAY = 1258;
constexpr int32_t UNTIMED_ACK_READS = 2;
constexpr uint32_t POLL_EVERY = 1024;
constexpr uint8_t ADDR_PAD = 0x01;
constexpr uint8_t ADDR_CARD = 0x81;

enum Device : uint32_t { DEV_NONE = 0, DEV_PAD = 1, DEV_CARD = 2 };
enum BusOwner : uint32_t { OWNER_NONE = 0, OWNER_CARD = 1, OWNER_PAD = 2, OWNER_OTHER = 3 };
enum IrqSource : uint8_t { SOURCE_CARD = 1, SOURCE_PAD = 2 };

// Pad protocol.
enum PadState : uint32_t { PAD_IDLE = 0, PAD_COMMAND = 1, PAD_REPLY = 2 };
constexpr uint8_t TYPE_REQ_NONE = 0xFF;
constexpr uint8_t TYPE_REQ_TOGGLE = 0xFE;
constexpr int32_t PAD_NOT_ADDRESSED = -1;
constexpr int MOUSE_MOTION_LIMIT = 1024;

// Memory-card protocol.
constexpr uint32_t FRAME_BYTES = 128;
constexpr uint32_t CARD_FRAMES = 1024;
constexpr uint8_t CARD_FLAG_FRESH = 0x08;
constexpr uint32_t CARD_REFUSED = 23;  // card model: 0xFF until select falls

struct CardTransfer {
    uint32_t state = 0;
    uint8_t cmd = 0;
    uint16_t sector = 0;
    uint8_t msb = 0;
    uint8_t lsb = 0;
    uint8_t data[FRAME_BYTES] = {};
    uint32_t data_idx = 0;
    uint8_t checksum = 0;
    uint8_t flag = CARD_FLAG_FRESH;
};

// Switches chosen from the environment at start-up.
struct Models {
    uint8_t pin_f_commands = 0;
    uint8_t pad_mode_model = 0;    // Analog-button model
    uint8_t pad_mode_on_input = 0; // toggle when the button is pressed
    uint8_t source_card = 0;
    uint8_t source_pad_ack = 0;    // 0 off, 1, 2
    uint8_t source_pad_plain = 0;
    uint8_t sync_rx = 0;
    constexpr bool reference() const { return source_card || source_pad_ack; }
};

struct Regs {
    uint8_t tx_data = 0;
    uint8_t rx_data = 0xFF;
    uint16_t stat = stat::POWER_ON;
    uint16_t mode = 0, ctrl = 0, baud = 0;
    uint16_t sio1_mode = 0, sio1_ctrl = 0, sio1_baud = 0;
};

struct Pacing {
    uint32_t shift_active = 0;
    int32_t shift_remaining = 0;
    uint8_t shift_byte = 0;
    uint32_t shift_ack_irq_en = 0;
    uint32_t tx_buffered = 0;
    uint8_t tx_buffer = 0;
    uint32_t tx_buffer_ack_irq_en = 0;
    uint32_t pending_ack = 0;
    int32_t ack_remaining = 0;
    uint32_t pending_ack_irq_en = 0;
    int32_t pending_ack_timed = 0;
    int32_t ack_pulse_remaining = 0;
    int32_t ack_visible_reads = 0;
    uint32_t bus_owner = OWNER_NONE;
    uint32_t bus_byte_index = 0;
    uint32_t irq_pending = 0;  // legacy countdown, counted in register accesses
    int32_t irq_countdown = 0;
    // What the pending interrupt belongs to, for diagnostics and snapshots.
    uint8_t irq_pending_source = 0;
    uint8_t irq_pending_slot = 0;
    uint16_t irq_pending_delay = 0;
    uint32_t irq_pending_mc_state = 0;
    uint32_t irq_pending_byte_seq = 0;
};

struct Pad {
    uint8_t connected = 0;
    uint8_t type = PAD_DIGITAL;  // pad_analog
    uint8_t analog_device = PAD_ANALOG;
    uint8_t in_config = 0;
    uint8_t mode_locked = 0;
    uint8_t supports_config = 1;
    uint16_t buttons = 0xFFFF;
    uint8_t stick[4] = {0x80, 0x80, 0x80, 0x80};  // LX, LY, RX, RY
    uint8_t negcon_analog[3] = {};                // I, II, L
    uint8_t rumble_map[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t rumble_small = 0, rumble_large = 0;
    int8_t jogcon_last_steering = 0;
    uint8_t jogcon_motor_command = 0;
    uint8_t jogcon_motor_strength = 0;
    uint8_t type_req = TYPE_REQ_NONE;
    uint8_t power_on_first = 0;
    uint8_t mode_button = 0, mode_previous = 0;  // the Analog button and its latch
    // Devices that plug into the port in place of the pad.
    int16_t mouse_motion[2] = {};
    uint8_t mouse_buttons = 0;
    uint8_t negcon_data[6] = {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00};
    uint8_t guncon_data[6] = {0xFF, 0xFF, 0x01, 0x00, 0x0A, 0x00};
    // Protocol.
    uint32_t state = PAD_IDLE;
    uint8_t response[8] = {};
    uint8_t response_len = 0, response_idx = 0;
    uint8_t current_cmd = 0;
    int32_t active_logical = PAD_NOT_ADDRESSED;
};

// Fields that start-up leaves as they are (the host's choices and the card
// transfer's last frame).
struct Carried {
    uint32_t selected_slot = 0;
    uint8_t device_kind = DEVICE_PAD;
    uint8_t pads_swapped = 0;
    uint8_t multitap_analog = 0;
};

struct State {
    Models models;
    Regs regs;
    Pacing pace;
    Pad pad;
    Carried carried;
    uint32_t active_device = DEV_NONE;
    uint8_t dtr_session_first[2] = {};  // pad-ACK models: next byte opens a select session
    uint8_t dtr_session_mute[2] = {};   // pad-ACK models: this session's pad stays silent
    CardTransfer card;
    uint32_t mc_slot = 0;
    CardTransfer parked[2];
};

extern State s;

// Power-on value of the part of the state that start-up resets.
inline State power_on_state(const State& old)
{
    State fresh;
    fresh.carried = old.carried;
    fresh.card = old.card;
    fresh.card.state = 0;
    fresh.mc_slot = old.mc_slot;
    return fresh;
}

inline uint32_t pad_slot() { return s.carried.pads_swapped ? 1 : 0; }
inline bool card_active() { return s.active_device == DEV_CARD; }
inline bool pad_active() { return s.active_device == DEV_PAD; }
inline void ack() { s.regs.stat |= stat::ACK; }

// Services of other subsystems (sio_diag.cpp); every member is callable.
const SioHostHooks& host_hooks();

// Port (sio_port.cpp).
void cancel_pacing();
void set_timing_active(bool on);

// Pad (sio_pad.cpp).
void pad_process_byte(uint8_t byte);
void pad_reset_protocol();
void pad_reset_rumble();
void pad_reset_jogcon();
void pad_leave_config();
void pad_reset_port_device_data();

// Card protocol (sio_card.cpp).
void mc_process_byte(uint8_t byte);

// Diagnostics (sio_diag.cpp).
namespace diag {
struct Counters {
    uint32_t mc_probe_count, mc_ack_count, mc_cmd_count, mc_read_count, mc_read_done, mc_last_caller;
    uint32_t mc_abort_count, mc_abort_state, mc_abort_ctrl, mc_max_state;
    uint32_t tx_writes, tx_gated, last_ctrl_on_tx;
    uint64_t tx_writes_buffered, tx_writes_dropped_busy, tx_buffer_promoted, tx_buffer_promoted_during_card;
    uint64_t pad_byte_processed_in_card_data, shift_completes, ack_fires, advance_called, advance_with_work;
};
extern Counters counters;

enum CloseReason : uint8_t {
    CLOSE_COMPLETED = 1,
    CLOSE_RESTARTED = 2,
    CLOSE_RESET = 3,
    CLOSE_OTHER_SLOT = 4,
    CLOSE_REFUSED = 5,
    CLOSE_OTHER = 6,
};

uint32_t trace_seq();
void set_trace_seq(uint32_t seq);
uint32_t irq_seq();
void set_irq_seq(uint32_t seq);
// Counters, traces, the card transaction log and the hand-off audit back to nothing (power-on).
void reset();
void trace_byte(uint8_t tx, uint8_t mc_before, uint32_t device_before, bool abort_counted);
void txn_open();
bool txn_is_open();
void txn_close(uint8_t reason, uint8_t state_before);
void txn_card_byte(uint8_t tx, uint8_t rx, bool acked);
void irq_record(uint32_t istat_before, uint32_t istat_after);
void handoff_tx(uint8_t byte);
void handoff_irq();
void arm_audit(uint16_t stat_before);
void count_abort(uint32_t state);
void note_probe();
// DATA read of a card data byte: watch where the guest stores it.
void arm_card_data_watch(uint8_t value);
uint32_t guest_func();
}  // namespace diag

}  // namespace sio
