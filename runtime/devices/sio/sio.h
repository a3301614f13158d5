#pragma once
// The controller and memory-card serial port (SIO0): its registers and byte
// pacing, the one emulated pad with the devices that plug in its place, the
// memory-card protocol, the port's state-image section and its diagnostics.
// Everything runs on the emulation thread.
#include <cstdint>

struct StateWriter;

extern "C" {

// Start-up: reads the reference-model switches from the environment and puts
// the port, the pad and the card protocol in their power-on state. A switch
// with an unsupported value prints its message and halts with status 1.
void sio_init(void);

// Registers (physical address; 8-bit reads arrive word-aligned).
uint16_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
// Reads answer from state that only the port's clock events and register
// writes change, but for two: the status while an ACK pulse runs (no event
// ends it) and any read while the untimed countdown counts reads. Those need
// the devices brought up to date first (1).
int32_t sio_read_needs_sync(uint32_t address);
// A read that a wait loop may poll: its answer stays until an event or a
// write (1); not the data register, which a read empties.
int32_t sio_read_steady(uint32_t address);
// What further reads would have done beyond answering, once skipped.
void sio_reads_repeated(uint64_t reads);

// Device scheduling.
uint32_t sio_cycles_to_irq(uint32_t i_mask);
void sio_advance(uint32_t cycles);
void sio_tick(int32_t cycles);
void sio_tick_quantum(void);
// 1 while sio_tick(0) would count an untimed interrupt down.
int32_t sio_tick_pending(void);
uint32_t sio_get_seq(void);

// 1 while a memory-card transfer (current or parked) is under way.
int32_t sio_card_protocol_active(void);
// 1 while a card transfer keeps making progress (see the card protocol).
int32_t sio_hold_present_for_card(void);

// 1 while pacing may have work; read by diagnostics.
extern int32_t g_sio_timing_active;
// Legacy configuration replies in place of the configuration mode.
extern int32_t g_pad_legacy_cfg;

// ---- Pad control (port 0 is the one emulated pad; other ports are inert) ----
void sio_set_pad_state_slot(int32_t port, int32_t buttons);
void sio_set_pad_state(int32_t buttons);
void sio_set_pad_sticks(int32_t port, int32_t lx, int32_t ly, int32_t rx, int32_t ry);
void sio_set_pad_analog(int32_t port, int32_t analog, int32_t lx, int32_t ly, int32_t rx, int32_t ry);
void sio_set_pad_type(int32_t port, int32_t type, int32_t lx, int32_t ly, int32_t rx, int32_t ry);
void sio_request_pad_type(int32_t port, int32_t type);
int32_t sio_toggle_pad_mode(int32_t port);
void sio_set_pad_config_capable(int32_t port, int32_t on);
void sio_set_pad_connected(int32_t port, int32_t on);
void sio_connect_pad(int32_t port);
void sio_set_pad_negcon(int32_t port, int32_t i, int32_t ii, int32_t l);
void sio_set_pad_mode_button(int32_t port, int32_t pressed);
void sio_reset_dualshock(int32_t port);
void sio_set_port_device(int32_t port, int32_t kind);
void sio_mouse_add_motion(int32_t port, int32_t dx, int32_t dy);
void sio_set_mouse_buttons(int32_t port, int32_t left, int32_t right);
void sio_mouse_clear_motion(int32_t port);
void sio_set_negcon_state(int32_t port, int32_t buttons, int32_t twist, int32_t i, int32_t ii, int32_t l);
void sio_set_guncon_state(int32_t port, int32_t buttons, int32_t x, int32_t y);
void sio_set_pads_swapped(int32_t on);
void sio_set_legacy_cfg(int32_t on);
void sio_set_multitap(int32_t on);
void sio_set_multitap_port(int32_t port_two);
int32_t sio_set_multitap_analog(int32_t analog);
void sio_netplay_canonicalize_session_pads(int32_t on);

int32_t sio_get_pad_buttons(void);
int32_t sio_get_pad_buttons_slot(int32_t port);
void sio_get_pad_sticks(int32_t port, uint8_t* out4);
int32_t sio_get_pad_connected(int32_t port);
int32_t sio_get_pad_analog(int32_t port);
int32_t sio_get_port_device(int32_t port);
int32_t sio_get_pad_config_capable(int32_t port);
int32_t sio_get_pad_config_mode(int32_t port);
int32_t sio_get_pad_mode_locked(int32_t port);
int32_t sio_get_pad_mode_button(int32_t port);
void sio_get_pad_negcon(int32_t port, uint8_t* out3);
int32_t sio_get_pad_rumble(int32_t port, int32_t* small_motor, int32_t* large_motor);
int32_t sio_get_pad_jogcon_motor(int32_t port, int32_t* command, int32_t* strength);
int32_t sio_get_pads_swapped(void);
int32_t sio_get_legacy_cfg(void);
int32_t sio_get_multitap_analog(void);
int32_t sio_get_multitap(void);
int32_t sio_get_multitap_port(void);
int32_t sio_pad_on_multitap(int32_t port);

// ---- State-image section 32: the pad input the host sampled for this frame ----
#define SIO_HOST_PAD_SECTION 32u
void sio_host_pad_section_register(void);

// ---- State-image section 13 and the replay snapshot (its body alone) ----
uint32_t sio_snapshot_bytes(void);
void sio_snapshot_write(uint8_t* out);
// The section through the state image's writer.
void sio_snapshot_write_to(StateWriter* writer);
int32_t sio_snapshot_shape_ok(uint32_t length);
int32_t sio_snapshot_validate(const uint8_t* data, uint32_t length);
int32_t sio_snapshot_read(const uint8_t* data, uint32_t length);
uint32_t sio_replay_snapshot_bytes(void);
int32_t sio_replay_snapshot_write(uint8_t* out);
int32_t sio_replay_snapshot_shape_ok(uint32_t length);
int32_t sio_replay_snapshot_validate(const uint8_t* data, uint32_t length);
int32_t sio_replay_snapshot_read(const uint8_t* data, uint32_t length);
uint32_t sio_snapshot_section_ends(uint32_t* registers, uint32_t* pads, uint32_t* card, uint32_t* pacing,
                                   uint32_t* total);
void sio_source_survey_sizes(uint32_t* pads, uint32_t* card, uint32_t* pacing, uint32_t* plain, uint32_t* rest);
int32_t sio_source_fsm_live(int32_t* pad_pacing, int32_t* card_transfer);

// ---- Diagnostics ----
struct SioTraceEntry {
    uint32_t seq;
    uint8_t tx;
    uint8_t rx;
    uint8_t mc_state_before;
    uint8_t mc_state_after;
    uint8_t device_before;
    uint8_t device_after;
    uint16_t ctrl;
    uint32_t func;
    uint8_t abort_counted;
    uint8_t legacy_countdown;
    uint8_t in_exception;
    uint8_t ram_7514;
    uint32_t cpu_sr;
    uint8_t parked_state0;
    uint8_t parked_state1;
};

struct SioCardTxn {
    uint32_t seq;
    uint32_t trace_seq_open;
    uint32_t trace_seq_last;
    uint32_t caller;
    uint32_t func_close;
    uint8_t slot;
    uint8_t cmd;
    int16_t frame;
    uint16_t acks;
    uint8_t state_before_close;
    uint8_t close_reason;
    uint16_t bytes;
    uint8_t tx[256];
    uint8_t rx[256];
};

struct SioIrqEvent {
    uint32_t seq;
    uint32_t byte_seq;
    uint32_t istat_before;
    uint32_t istat_after;
    uint32_t mc_state;
    uint32_t active_device;
    uint32_t ctrl;
    uint32_t func;
    uint32_t ram_7514;
    uint8_t source;
    uint8_t slot;
    uint8_t delay;
};

struct SioHandoffEntry {
    uint8_t kind;
    uint8_t byte;
    uint16_t imask;
    uint32_t store_addr;
    uint32_t func;
    uint32_t ctrl;
    uint32_t stat;
    uint32_t mc_state;
    uint64_t cycle;
};

// Card, pad and none in turn: calls, armed, no ACK, interrupt disabled, CTRL,
// STAT before, STAT after.
struct SioArmAudit {
    uint32_t v[3][7];
};

struct SioPaceState {
    uint64_t v[16];
};

constexpr uint32_t SIO_TRACE_LEN = 1u << 20;
constexpr uint32_t SIO_TXN_LEN = 1u << 16;
constexpr uint32_t SIO_IRQ_LEN = 1u << 20;
constexpr uint32_t SIO_HANDOFF_LEN = 256;

uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* next_index);
uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* next_index, int32_t* open);
const SioCardTxn* sio_get_card_txn_live(void);
uint32_t sio_get_irq_ring(const SioIrqEvent** ring, uint32_t* next_index);
const SioHandoffEntry* sio_get_card_handoff(uint32_t* next_index, uint32_t* count);
uint32_t sio_card_handoff_cap(void);
int32_t sio_card_handoff_armed(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
void sio_get_card_arm_audit(SioArmAudit* out);
uint32_t sio_get_card_arm_countdown_after(void);
void sio_get_pace_state(SioPaceState* out);
void sio_get_freeze_diag(int32_t* legacy_pending, int32_t* legacy_countdown, uint16_t* stat, uint16_t* ctrl,
                         int32_t* card_active);
void sio_get_burst_stats(uint64_t* out10);
uint64_t sio_get_advance_called(void);
uint64_t sio_get_advance_with_work(void);
uint16_t sio_peek_stat(void);
uint16_t sio_peek_ctrl(void);
uint8_t sio_peek_rx_data(void);
int32_t sio_peek_ack_visible_reads(void);
uint32_t sio_get_mc_probe_count(void);
uint32_t sio_get_mc_ack_count(void);
uint32_t sio_get_mc_cmd_count(void);
uint32_t sio_get_mc_read_count(void);
uint32_t sio_get_mc_read_done(void);
uint32_t sio_get_mc_last_caller(void);
uint32_t sio_get_mc_abort_count(void);
uint32_t sio_get_mc_abort_state(void);
uint32_t sio_get_mc_abort_ctrl(void);
uint32_t sio_get_mc_max_state(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);
uint32_t sio_get_last_ctrl_on_tx(void);

// ---- Services of other subsystems the port calls; defaults do nothing ----
struct SioHostHooks {
    // Replay of accepted updates: the button word a poll sends (default: unchanged).
    uint32_t (*debug_server_update_poll)(uint32_t zero, uint32_t buttons, uint32_t pad_type);
    void (*card_data_writes_arm)(uint8_t value, uint32_t card_state, uint32_t data_index, uint32_t slot);
    void (*card_read_summary_record)(uint32_t slot, uint32_t command, uint32_t frame, uint8_t checksum,
                                     uint32_t data_index, const uint8_t* frame_data);
    // 1 while a replay owns player 1 (the held pads then stay off).
    int32_t (*replay_session_owns_p1)(void);
};
// Copies the non-null members.
void sio_host_hooks_install(const SioHostHooks* hooks);

// ---- Held pads from the environment ("PSX_HOLD_PADS", read once) ----
void env_pad_hold_apply(void);

}  // extern "C"

namespace sio {
constexpr uint32_t BASE = 0x1F801040;
constexpr uint32_t LAST = 0x1F80105F;
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;

// Section sizes of a session without reference models.
constexpr uint32_t BODY_BYTES = 549;
constexpr uint32_t SECTION_BYTES = 553;

// Pad types and port devices.
enum PadType : uint8_t { PAD_DIGITAL = 0, PAD_ANALOG = 1, PAD_JOGCON = 2, PAD_NEGCON = 3 };
enum PortDevice : uint8_t { DEVICE_PAD = 0, DEVICE_MOUSE = 1, DEVICE_NEGCON = 2, DEVICE_GUNCON = 3 };
}  // namespace sio
