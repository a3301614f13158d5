// The controller's register file: index, parameter, response and data FIFOs,
// interrupt enable and flag, the one-slot command queue, the audio volume
// matrix, interrupt presentation on line 2, and the word path of DMA channel 3.
#include <algorithm>
#include <cstring>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

// Writes take their meaning from the address and the two index bits; on reads only the last
// register depends on the index. All of it works on the shared state s. A command runs at once or
// is parked behind an unacknowledged interrupt, and the acknowledge write releases it. Sector
// bytes go from the ring, or from one source sector under models.source_fifo, into a FIFO that the
// CPU port and the DMA path drain through the same cursor. set_irq records only a flag and a due
// time; present_cdrom_irq raises the line later.
constexpr uint32_t REG_INDEX = 0x1F801800;
constexpr uint32_t REG_1 = 0x1F801801;
constexpr uint32_t REG_2 = 0x1F801802;
constexpr uint32_t REG_3 = 0x1F801803;

bool data_fifo_has_bytes()
{
    // The source FIFO is judged by its cursors alone; the other model also needs WANT_DATA to be
    // set.
    if (models.source_fifo) return s.source_fifo_rd < s.source_fifo_end;
    return (s.request_reg & request::WANT_DATA) && s.data.pos < s.data.count;
}

// The guest looks for data that sits in a newer ring entry than the FIFO's.
void note_starved()
{
    if ((s.request_reg & request::WANT_DATA) && s.data.pos >= s.data.count && s.ring_read != s.ring_write)
        ++counters.ring_starved;
}

uint8_t status_byte()
{
    uint8_t v = s.index_reg & hsts::INDEX;
    if (s.param_count == 0) v |= hsts::PARAM_EMPTY;
    if (s.param_count < FIFO_BYTES) v |= hsts::PARAM_ROOM;
    if (s.response_read < s.response_count) v |= hsts::RESPONSE_READY;
    if (data_fifo_has_bytes()) v |= hsts::DATA_READY;
    if (s.queued.queued) v |= hsts::BUSY;
    // A status read therefore has a side effect: each poll of an empty FIFO can add one to
    // ring_starved.
    if (!models.source_fifo) note_starved();
    return v;
}

uint8_t next_response_byte()
{
    // Reading past the end gives 0 and leaves the cursor alone. The second bound keeps the index
    // inside the array whatever response_count holds.
    if (s.response_read >= s.response_count || s.response_read >= FIFO_BYTES) return 0;
    return s.response_fifo[s.response_read++];
}

uint8_t next_data_byte()
{
    if (models.source_fifo)
        return s.source_fifo_rd < s.source_fifo_end ? s.source_fifo[s.source_fifo_rd++] : 0;
    if (!(s.request_reg & request::WANT_DATA)) return 0;
    if (s.data.pos < s.data.count) return s.data.data[s.data.pos++];
    note_starved();
    return 0;
}

void write_command(uint8_t command)
{
    // The source clock takes over all command queuing, so the slot logic below and
    // run_queued_command serve only the default model.
    if (models.source_clock) {
        source_queue_command(command);
        return;
    }
    if (s.irq_flag == 0) {
        exec_command(command);
        return;
    }
    // There is one slot: a second command written before the acknowledge replaces the parked one.
    s.queued.cmd = command;
    s.queued.count = std::min(s.param_count, FIFO_BYTES);
    std::memcpy(s.queued.params, s.param_fifo, size_t(s.queued.count));
    s.queued.queued = 1;
    // The parameters now live in the slot, so the guest can fill the FIFO again without mixing
    // them with the parked command's.
    s.param_count = 0;
    trace_cdrom(0x51, command, uint32_t(s.queued.count), 0);
    record_command_history('Q', command, s.queued.params, s.queued.count);
}

void write_request(uint8_t value)
{
    s.request_reg = value;
    if (!models.source_fifo) {
        // Forcing offers the current ring entry again even when it was loaded before. Clearing the
        // bit drops unread bytes, so clearing and then setting it restarts the sector at byte 0.
        if (value & request::WANT_DATA) load_data_fifo(true);
        else s.data.count = s.data.pos = 0;
        return;
    }
    if (value & request::WANT_DATA) {
        // Setting the bit again while bytes are unread neither reloads nor rewinds.
        if (s.source_fifo_rd < s.source_fifo_end) return;
        if (s.source_sector_unloaded > 0) {
            std::memcpy(s.source_fifo, s.source_sector, size_t(s.source_sector_unloaded));
            s.source_fifo_end = s.source_sector_unloaded;
            s.source_sector_unloaded = 0;
            // The entry at ring_write was filled together with source_sector. Marking it loaded
            // keeps the sector reader from counting it as dropped later.
            SectorSlot& slot = s.ring[s.ring_write];
            slot.loaded = slot.size;
        } else {
            // With no new sector waiting, the last one is offered again, zero-padded to the full
            // FIFO length rather than to its own size.
            std::memcpy(s.source_fifo, s.source_sector, SECTOR_BYTES);
            std::memset(s.source_fifo + SECTOR_BYTES, 0, SOURCE_FIFO_BYTES - SECTOR_BYTES);
            s.source_fifo_end = SOURCE_FIFO_BYTES;
        }
        s.source_fifo_rd = 0;
    } else if (value & request::SKIP_WORD) {
        // The step is capped by what is left: with 2 bytes unread the cursor moves 2 and stops at
        // the end.
        s.source_fifo_rd += std::min(4, s.source_fifo_end - s.source_fifo_rd);
    } else {
        s.source_fifo_rd = s.source_fifo_end = 0;
    }
}

void acknowledge(uint8_t value)
{
    const uint8_t old = s.irq_flag;
    // A one written to a bit clears it, except for the READ_AS_ONE bits. Outside those, flag 3
    // written with 1 leaves 2, which is not yet a full acknowledge.
    s.irq_flag = uint8_t(old & (~value | irq::READ_AS_ONE));
    // This runs only when the last acknowledge bit goes from set to clear, so partial or repeated
    // acknowledges skip it.
    if ((old & irq::ACK_BITS) && !(s.irq_flag & irq::ACK_BITS)) {
        s.intc_request_latched = 0;
        // The reference tray offers its lid interrupt only once the ready time is set.
        if (!models.tray_210) present_lid_open_irq_if_ready();
        if (models.source_clock) source_note_full_acknowledge();
        if (models.tray_210) present_lid_open_irq_if_ready();
    }
    if (value & irq::ACK_CLEAR_PARAMS) s.param_count = 0;
    // A held-back data-ready gets its due time only here, and one that already has a time keeps
    // it.
    if (s.pending_dataready && s.pending_present_due == 0)
        s.pending_present_due = now() + (models.source_clock ? SOURCE_DATAREADY_REPOST_DELAY : DATAREADY_REPOST_DELAY);
    process_pending();
    // run_queued_command tests the flag again, so a new interrupt raised by the steps above keeps
    // the command parked.
    run_queued_command();
    source_pace_command();
}

uint32_t take_word(bool padded)
{
    if (models.source_fifo) {
        uint32_t w = 0;
        // A short tail is returned with zero upper bytes, whatever padded says.
        for (int i = 0; i < 4 && s.source_fifo_rd < s.source_fifo_end; ++i)
            w |= uint32_t(s.source_fifo[s.source_fifo_rd++]) << (8 * i);
        return w;
    }
    if (!(s.request_reg & request::WANT_DATA) || s.data.pos >= s.data.count) return 0;
    const int n = std::min(4, s.data.count - s.data.pos);
    // One to three left-over bytes stay unread unless padding is asked for. Padded, the bytes 11
    // 22 (hex) come back as 0x00002211.
    if (n < 4 && !padded) return 0;
    uint8_t b[4] = {};
    std::memcpy(b, s.data.data + s.data.pos, size_t(n));
    s.data.pos += n;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint32_t dma_word(bool padded)
{
    const uint32_t w = take_word(padded);
    if (dma_trace) trace_cdrom(0x44, w, 4, 0);
    return w;
}

}  // namespace

void load_data_fifo(bool force)
{
    // Unread bytes block a reload, so a newer sector cannot overwrite what the guest is still
    // taking.
    if (!(s.request_reg & request::WANT_DATA) || s.data.pos < s.data.count) return;
    SectorSlot& slot = s.ring[s.ring_read];
    if (slot.size > 0 && (force || slot.loaded < slot.size)) {
        // The full slot is copied, but count stops readers at slot.size.
        std::memcpy(s.data.data, slot.data, SECTOR_BYTES);
        s.data.count = slot.size;
        s.data.pos = 0;
        slot.loaded = slot.size;
    }
}

void run_queued_command()
{
    if (models.source_clock || !s.queued.queued || s.irq_flag != 0) return;
    s.param_count = std::min(s.queued.count, FIFO_BYTES);
    std::memcpy(s.param_fifo, s.queued.params, size_t(s.param_count));
    const uint8_t command = s.queued.cmd;
    // The slot is emptied before the command runs, so anything exec_command parks there is not
    // wiped.
    s.queued = QueuedCommand{};
    exec_command(command);
}

void respond(const uint8_t* bytes, int count)
{
    // Longer answers are cut to the FIFO size, and unread bytes of the previous answer are lost.
    const int n = std::min(count, FIFO_BYTES);
    std::memcpy(s.response_fifo, bytes, size_t(n));
    s.response_count = n;
    s.response_read = 0;
}

void respond_stat(uint8_t type)
{
    // The answer is in place before the flag is set, so an interrupt handler finds it.
    respond(&s.stat_reg, 1);
    set_irq(type);
}

void set_irq(uint8_t type)
{
    ++s.irq_generation;
    s.irq_flag = type;
    // Dropping the latch lets this interrupt raise the line even if the last one was never
    // acknowledged.
    s.intc_request_latched = 0;
    if (models.source_clock) s.clock.ready_due = 0;
    const uint64_t t = now();
    // Data-ready, and everything under the source clock, is due at once; other types wait
    // IRQ_PRESENT_DELAY.
    s.irq_present_due = (type == irq::DATA_READY || models.source_clock) ? t : t + IRQ_PRESENT_DELAY;
    trace_cdrom(0x49, type, 0, 0);
    event_record_aux(10, 19, type);
}

void fire_cdrom_irq()
{
    if (s.irq_flag && !(s.irq_flag & s.irq_enable & irq::TYPE)) trace_cdrom(0x66, s.irq_flag, s.irq_enable, 0);
    present_cdrom_irq();
}

void present_cdrom_irq()
{
    const uint64_t t = now();
    if (s.irq_present_due && t < s.irq_present_due) return;
    // While the probe answers nonzero the interrupt is held back, but no longer than
    // EXCEPTION_HOLD_MAX past its due time.
    if (exception_probe && s.irq_flag && !s.intc_request_latched && exception_probe() &&
        t < s.irq_present_due + EXCEPTION_HOLD_MAX)
        return;
    // A masked interrupt is not latched, so it stays eligible and is raised once the guest enables
    // it. The latch allows one raise until set_irq or a full acknowledge clears it.
    if (!(s.irq_flag & s.irq_enable & irq::TYPE) || s.intc_request_latched) return;
    raise_irq_line();
    s.intc_request_latched = 1;
    s.intc_latched_generation = s.irq_generation;
    event_record(3, 2);
    trace_cdrom(0x46, s.irq_flag, 0, 0);
    if (s.irq_flag == irq::DATA_READY) {
        // The flag makes the exposure time that of the first raise for this sector.
        if (CdTimingRecord* r = timing_slot(s.timing_irq_seq); r && !(r->flags & CD_TIMING_EXPOSED)) {
            r->flags |= CD_TIMING_EXPOSED;
            r->exposed = t;
        }
    }
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint8_t cdrom_read(uint32_t address)
{
    process_source_lid_notice();
    uint8_t v = 0;
    switch (address) {
        case REG_INDEX: v = status_byte(); break;
        case REG_1: v = next_response_byte(); break;
        case REG_2: v = next_data_byte(); break;
        case REG_3:
            v = (s.index_reg & 1) ? uint8_t(s.irq_flag | irq::READ_AS_ONE) : s.irq_enable;
            break;
        default: break;
    }
    trace_cdrom(0x52, address, v, 1);
    return v;
}

void cdrom_write(uint32_t address, uint32_t value)
{
    process_source_lid_notice();
    trace_cdrom(0x57, address, value, 1);
    const uint8_t v = uint8_t(value);
    const uint8_t index = s.index_reg & hsts::INDEX;
    switch (address) {
        case REG_INDEX: s.index_reg = v & hsts::INDEX; break;
        case REG_1:
            if (index == 0) write_command(v);
            else if (index == 3) s.cd_pending_vol[VOL_RR] = v;
            break;
        case REG_2:
            if (index == 0) {
                if (models.source_clock) source_parameter_write();
                // Bytes beyond the FIFO's capacity are dropped.
                if (s.param_count < FIFO_BYTES) s.param_fifo[s.param_count++] = v;
            } else if (index == 1) {
                s.irq_enable = v & irq::ACK_BITS;
            } else if (index == 2) {
                s.cd_pending_vol[VOL_LL] = v;
            } else {
                s.cd_pending_vol[VOL_RL] = v;
            }
            break;
        case REG_3:
            if (index == 0) write_request(v);
            else if (index == 1) acknowledge(v);
            else if (index == 2) s.cd_pending_vol[VOL_LR] = v;
            else if (v & irq::APPLY_VOLUME) std::memcpy(s.cd_decode_vol, s.cd_pending_vol, 4);
            break;
        default: return;
    }
    present_lid_open_irq_if_ready();
    // Running after every decoded write, this lets an interrupt-enable write raise an interrupt
    // that was already waiting.
    present_cdrom_irq();
}

void cdrom_reads_repeated(uint32_t address, uint64_t reads)
{
    // Adds the starved count that status_byte would have made for the given number of status
    // reads, without performing them.
    if (address != REG_INDEX || models.source_fifo) return;
    if ((s.request_reg & request::WANT_DATA) && s.data.pos >= s.data.count && s.ring_read != s.ring_write)
        counters.ring_starved += reads;
}

uint32_t cdrom_dma_read(void) { return dma_word(false); }
uint32_t cdrom_dma_read_padded(void) { return dma_word(true); }

int cdrom_dma_ready(void)
{
    if (models.source_fifo) return s.source_fifo_rd < s.source_fifo_end;
    if (!(s.request_reg & request::WANT_DATA)) return 0;
    if (dma_transfer_running() && s.data.pos >= s.data.count) {
        const SectorSlot& slot = s.ring[s.ring_read];
        // Not forced: a running transfer moves on to an entry not yet loaded, but never repeats
        // one already taken.
        if (slot.loaded < slot.size) load_data_fifo(false);
    }
    const int left = s.data.count - s.data.pos;
    // A tail of one to three bytes is neither ready nor starved; cdrom_dma_read_padded can still
    // fetch it.
    if (left >= 4) return 1;
    if (left <= 0) note_starved();
    return 0;
}

uint32_t cdrom_dma_sector_word_count(void)
{
    const int bytes = s.data.count > 0 ? s.data.count : (s.mode_reg & mode::WHOLE_SECTOR) ? SECTOR_BYTES : USER_BYTES;
    // Rounds up to whole words: 2060 bytes give 515 words, 2061 give 516.
    return uint32_t((bytes + 3) / 4);
}

}  // extern "C"
