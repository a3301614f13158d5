// The memory card as the guest sees it on the serial port: read ('R'), write
// ('W') and get-identification ('S') with the card's FLAG byte, its fixed
// acknowledge bytes, 128-byte frames and XOR checksums.
#include <cstring>

#include "runtime/hw/clock.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio_state.h"

namespace sio {

namespace {

// The three command bytes are the ASCII letters the guest sends second, straight after the address
// byte. command() accepts 'S' only while the reference card model is off.
constexpr uint8_t CMD_READ = 'R';
constexpr uint8_t CMD_WRITE = 'W';
constexpr uint8_t CMD_IDENTIFY = 'S';
constexpr uint8_t ACK1 = 0x5A, ACK2 = 0x5D;
constexpr uint8_t READ_ACK1 = 0x5C, READ_ACK2 = 0x5D;
constexpr uint8_t STATUS_GOOD = 'G';
constexpr uint8_t STATUS_BAD_CHECKSUM = 'N';
constexpr uint8_t STATUS_BAD_FRAME = 0xFF;
constexpr uint64_t HOLD_WINDOW_CYCLES = 5644800;  // ten 60 Hz fields

// Protocol states.
enum : uint32_t {
    // The numbers matter outside this switch: the diagnostics compare the state with 5 to decide
    // when to note the frame, and the counter mc_max_state keeps the highest value seen.
    // Renumbering changes both.
    ST_ADDRESS = 0,
    ST_COMMAND = 1,
    ST_ID1 = 2,
    ST_ID2 = 3,
    ST_MSB = 4,
    ST_LSB = 5,
    ST_READ_ACK1 = 6,
    ST_READ_ACK2 = 7,
    ST_READ_MSB = 8,
    ST_READ_LSB = 9,
    ST_READ_DATA = 10,
    ST_READ_CHECKSUM = 11,
    ST_READ_END = 12,
    ST_WRITE_FIRST = 13,
    ST_WRITE_DATA = 14,
    ST_WRITE_CHECKSUM = 15,
    ST_WRITE_ACK1 = 16,
    ST_WRITE_ACK2 = 17,
    ST_WRITE_END = 18,
    ST_IDENT1 = 19,
    ST_IDENT2 = 20,
    ST_IDENT3 = 21,
    ST_IDENT4 = 22,
};

// Remembers the trace sequence at the last sign of progress and the cycle at which it was first
// noticed.
struct HoldWindow {
    bool tracking = false;
    uint32_t seq = 0;
    uint64_t cycle = 0;
} s_hold;

CardTransfer& cur() { return s.card; }
// With the model on, 'S' is refused, write bytes are echoed back one late, a read of a missing
// frame stops early, and the store waits for the second write acknowledge.
bool card_model() { return s.models.source_card != 0; }
bool frame_exists() { return cur().sector < CARD_FRAMES; }

// Sends one reply and moves on. The replies without an acknowledge are refusals and the last byte
// of a command.
void answer(uint8_t rx, uint32_t next, bool acked)
{
    s.regs.rx_data = rx;
    cur().state = next;
    if (acked) ack();
}

// XOR over both address bytes and the data. For sector 0x0123 with all-zero data the result is
// 0x01 ^ 0x23 = 0x22.
uint8_t data_checksum(const CardTransfer& t)
{
    uint8_t x = uint8_t(t.msb ^ t.lsb);
    for (uint8_t b : t.data) x ^= b;
    return x;
}

void fetch_frame()
{
    CardTransfer& t = cur();
    // On a 1024-frame card the test is msb < 4, so 0x03FF is the last sector read from the image.
    // Beyond it the 128 bytes of 0xFF cancel out in the XOR, and sector 0x0400 gets checksum 0x04.
    if (t.msb < CARD_FRAMES / 256) memcard_read_sector(int32_t(s.mc_slot), t.sector, t.data);
    else std::memset(t.data, 0xFF, sizeof t.data);
    t.checksum = data_checksum(t);
}

// From here until ST_WRITE_END sends it, t.checksum holds the status byte of the write, not a
// checksum.
void decide_write_status(uint8_t host_checksum)
{
    CardTransfer& t = cur();
    const bool match = host_checksum == data_checksum(t);
    // The order of the tests differs between the two modes: sector 0x0400 with a wrong checksum
    // gives 'N' here but 0xFF below. The model only decides now and leaves the store to
    // write_now().
    if (card_model()) {
        t.checksum = !match ? STATUS_BAD_CHECKSUM : frame_exists() ? STATUS_GOOD : STATUS_BAD_FRAME;
        return;
    }
    if (!frame_exists()) {
        t.checksum = STATUS_BAD_FRAME;
    } else if (!match) {
        t.checksum = STATUS_BAD_CHECKSUM;
    } else {
        // The guest hears 'G' only once the card file is safely on disk.
        const int32_t slot = int32_t(s.mc_slot);
        const bool stored = memcard_write_sector(slot, t.sector, t.data) == 0;
        memcard_flush(slot);
        // Flush results -1 (failed) and -2 (refused) both become 'N', so the guest sees a disk
        // failure as a checksum error.
        t.checksum = stored && memcard_last_flush_result(slot) >= 0 ? STATUS_GOOD : STATUS_BAD_CHECKSUM;
    }
}

void write_now()
{
    CardTransfer& t = cur();
    const int32_t slot = int32_t(s.mc_slot);
    memcard_write_sector(slot, t.sector, t.data);
    memcard_flush(slot);
    t.flag = 0;
}

// The model goes deaf after a finished command and answers 0xFF until something else resets the
// state. Otherwise the next byte is tested as an address again.
uint32_t after_command() { return card_model() ? CARD_REFUSED : ST_ADDRESS; }

void command(uint8_t cmd)
{
    CardTransfer& t = cur();
    ++diag::counters.mc_cmd_count;
    t.cmd = cmd;
    const bool known = cmd == CMD_READ || cmd == CMD_WRITE || (cmd == CMD_IDENTIFY && !card_model());
    if (known) {
        if (cmd == CMD_READ) ++diag::counters.mc_read_count;
        // The reply to the command byte is the FLAG byte, since each answer goes out in exchange
        // for the byte being received.
        answer(t.flag, ST_ID1, true);
    } else if (card_model()) {
        answer(t.flag, CARD_REFUSED, false);
    } else {
        answer(0xFF, ST_ADDRESS, false);
    }
}

}  // namespace

// Takes one byte from the guest and produces exactly one reply, with the position in the protocol
// kept entirely in t.state between calls.
void mc_process_byte(uint8_t byte)
{
    CardTransfer& t = cur();
    if (t.state > diag::counters.mc_max_state) diag::counters.mc_max_state = t.state;
    switch (t.state) {
    case ST_ADDRESS:
        if (byte != ADDR_CARD) {
            answer(0xFF, ST_ADDRESS, false);
            break;
        }
        // The slot is latched with the address byte, so a later change of the selected slot cannot
        // redirect a transfer that is under way.
        s.mc_slot = s.carried.selected_slot;
        if (memcard_is_present(int32_t(s.mc_slot))) {
            ++diag::counters.mc_ack_count;
            answer(0xFF, ST_COMMAND, true);
        } else {
            answer(0xFF, ST_ADDRESS, false);
        }
        break;
    case ST_COMMAND: command(byte); break;
    case ST_ID1: answer(ACK1, ST_ID2, true); break;
    case ST_ID2: answer(ACK2, t.cmd == CMD_IDENTIFY ? ST_IDENT1 : ST_MSB, true); break;
    case ST_MSB:
        t.msb = byte;
        answer(0x00, ST_LSB, true);
        break;
    case ST_LSB:
        t.lsb = byte;
        t.sector = uint16_t(t.msb << 8 | t.lsb);
        t.data_idx = 0;
        if (t.cmd == CMD_READ) {
            // The whole frame and its checksum are captured here. The data states send from this
            // buffer and do not go back to the image.
            fetch_frame();
            answer(card_model() ? t.msb : 0x00, ST_READ_ACK1, true);
        } else {
            answer(t.msb, ST_WRITE_FIRST, true);
        }
        break;
    case ST_READ_ACK1: answer(READ_ACK1, ST_READ_ACK2, true); break;
    case ST_READ_ACK2: answer(READ_ACK2, ST_READ_MSB, true); break;
    case ST_READ_MSB: answer(card_model() && !frame_exists() ? 0xFF : t.msb, ST_READ_LSB, true); break;
    case ST_READ_LSB:
        // With the model, a missing frame ends here after 0xFF was sent for both address bytes.
        // Without it the read runs on through the 0xFF filler and reports the bad frame in its
        // last byte.
        if (card_model() && !frame_exists()) answer(0xFF, CARD_REFUSED, false);
        else answer(t.lsb, ST_READ_DATA, true);
        break;
    case ST_READ_DATA:
        if (t.data_idx >= FRAME_BYTES) {  // only a damaged restore gets here
            answer(t.checksum, ST_READ_END, true);
            break;
        }
        s.regs.rx_data = t.data[t.data_idx++];
        // Sending data[127] raises the index to 128, which selects the checksum state for the next
        // byte.
        t.state = t.data_idx == FRAME_BYTES ? ST_READ_CHECKSUM : ST_READ_DATA;
        ack();
        break;
    case ST_READ_CHECKSUM: answer(t.checksum, ST_READ_END, true); break;
    case ST_READ_END:
        answer(frame_exists() ? STATUS_GOOD : STATUS_BAD_FRAME, after_command(), false);
        ++diag::counters.mc_read_done;
        host_hooks().card_read_summary_record(s.mc_slot, t.cmd, t.sector, t.checksum, t.data_idx, t.data);
        break;
    // The first data byte has its own state because no earlier data byte exists to echo; the reply
    // is the low address byte.
    case ST_WRITE_FIRST:
        t.data[0] = byte;
        t.data_idx = 1;
        answer(t.lsb, ST_WRITE_DATA, true);
        break;
    case ST_WRITE_DATA: {
        // The clamp keeps the store inside the buffer: an index of 128 or more lands on 127 and
        // leads on to the checksum.
        const uint32_t i = t.data_idx < FRAME_BYTES ? t.data_idx : FRAME_BYTES - 1;
        const uint8_t previous = t.data[i - 1];
        t.data[i] = byte;
        t.data_idx = i + 1;
        answer(card_model() ? previous : 0x00, t.data_idx == FRAME_BYTES ? ST_WRITE_CHECKSUM : ST_WRITE_DATA, true);
        break;
    }
    case ST_WRITE_CHECKSUM:
        decide_write_status(byte);
        answer(card_model() ? t.data[FRAME_BYTES - 1] : 0x00, ST_WRITE_ACK1, true);
        break;
    case ST_WRITE_ACK1: answer(READ_ACK1, ST_WRITE_ACK2, true); break;
    case ST_WRITE_ACK2:
        // The store must come before ST_WRITE_END, and only a status of 'G' allows it, so a bad
        // checksum or a missing frame never reaches the image.
        if (card_model() && t.checksum == STATUS_GOOD) write_now();
        answer(READ_ACK2, ST_WRITE_END, true);
        break;
    case ST_WRITE_END:
        answer(t.checksum, after_command(), false);
        if (!card_model()) t.flag = 0;
        break;
    case ST_IDENT1: answer(0x04, ST_IDENT2, true); break;
    case ST_IDENT2: answer(0x00, ST_IDENT3, true); break;
    case ST_IDENT3: answer(0x00, ST_IDENT4, true); break;
    case ST_IDENT4: answer(0x80, ST_ADDRESS, false); break;
    case CARD_REFUSED: answer(0xFF, CARD_REFUSED, false); break;
    default: answer(0xFF, ST_ADDRESS, false); break;
    }
    s.regs.stat |= stat::ANSWERED;
}

}  // namespace sio

using namespace sio;

extern "C" {

// Any new trace entry restarts the window. If the sequence was first seen at cycle 1,000,000 and
// then stands still, the answer is 1 up to cycle 6,644,799 and 0 from 6,644,800. With no transfer
// active the window is forgotten, so the next transfer starts afresh.
int32_t sio_hold_present_for_card(void)
{
    if (!sio_card_protocol_active()) {
        s_hold = HoldWindow{};
        return 0;
    }
    const uint32_t seq = diag::trace_seq();
    const uint64_t now = psx_get_cycle_count();
    if (!s_hold.tracking || seq != s_hold.seq) {
        s_hold.tracking = true;
        s_hold.seq = seq;
        s_hold.cycle = now;
        return 1;
    }
    return now - s_hold.cycle < HOLD_WINDOW_CYCLES ? 1 : 0;
}

}  // extern "C"
