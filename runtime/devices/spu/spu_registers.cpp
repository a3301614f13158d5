// The SPU's register file and its side effects: volumes, keys, the transfer
// port and DMA words into sound RAM, the interrupt rule, and power-on reset.
#include <cstring>

#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_envelope.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"

namespace spu {

// Register accesses and DMA words come in at the bottom of the file, and nearly all run
// spu_catch_up before touching the state. Writes go through write_register, which stores the value
// and then applies its side effect on the voices, envelopes, transfer address or interrupt flag in
// `s`. Reads mostly return the stored value, but volumes, envelope levels, end flags and status
// are built from the live state. The data port and DMA share one transfer address, which moves on
// after each transfer and wraps at the end of sound RAM. spu_init has to run first, as it sets the
// clock and attaches the unit.
State s;
alignas(64) uint8_t ram[RAM_BYTES];

namespace {

// Halving drops the lowest address bit, so both bytes of a register give the same index:
// 0x1F801D88 and 0x1F801D89 both give 0xC4.
uint32_t regs_index(uint32_t address) { return (address - REG_BASE) >> 1; }

// Has no bounds check: the caller makes sure that addr + 1 is still inside sound RAM.
void store16(uint32_t addr, uint16_t v)
{
    ram[addr] = uint8_t(v);
    ram[addr + 1] = uint8_t(v >> 8);
}

// A transfer-window check: the two bytes at the transfer address.
void irq_check_transfer_window()
{
    const uint32_t a = s.transfer_addr & RAM_MASK;
    irq_check(a, a + 1);
}

// A negative voice selects the main volume. A fixed volume sets the level at once to twice the
// register, so 0x3FFF gives 0x7FFE; a sweep leaves the level alone and carries on from it.
void write_volume(int voice, uint32_t side, uint16_t value)
{
    SweepEnv& env = voice < 0 ? s.main_env[side] : s.voice_env[voice][side];
    if (!(value & volume::SWEEP)) env.level = int16_t(value * 2);
    env.counter = 0;
}

// Stores a key register's value in its half of the latch; returns the voice mask it names.
uint32_t latch(uint32_t& keys, uint32_t high, uint16_t value)
{
    const uint32_t shift = high ? 16 : 0;
    keys = (keys & ~(0xFFFFu << shift)) | uint32_t(value) << shift;
    // Only the half just written is returned, so writing KON_HI does not restart voices still
    // latched in the low half. A 1 written there gives 0x10000, voice 16.
    return uint32_t(value) << shift;
}

uint32_t read_status()
{
    const uint32_t st = s.regs[reg::STATUS];
    uint32_t v = st & ctrl::STATUS_MIRROR;
    if ((st >> status::TRANSFER_REQUEST_BIT) & 1) v |= status::DMA_REQUEST;
    if (s.irq_flag) v |= status::IRQ;
    if ((s.capture_pos >> status::CAPTURE_HALF_POS_BIT) & 1) v |= status::CAPTURE_HALF;
    return v;
}

void write_register(uint32_t index, uint16_t value)
{
    // Stored before the side effects, because they read it back: irq_match compares against the
    // stored IRQ_ADDR.
    s.regs[index] = value;
    if (index < reg::MAIN_VOL_L) {
        const int voice = int(index >> 3);
        switch (index & 7) {
        case voice_reg::VOL_L: write_volume(voice, 0, value); break;
        case voice_reg::VOL_R: write_volume(voice, 1, value); break;
        // The mask rounds down to a 16-byte block: 0x1001 * 8 = 0x8008 becomes 0x8000.
        case voice_reg::REPEAT: s.voices[voice].repeat_addr = (uint32_t(value) * 8) & RAM_LAST_BLOCK; break;
        default: break;
        }
        return;
    }
    switch (index) {
    case reg::MAIN_VOL_L: write_volume(-1, 0, value); break;
    case reg::MAIN_VOL_R: write_volume(-1, 1, value); break;
    case reg::KON_LO:
    case reg::KON_HI: key_on(latch(s.kon_latch, index - reg::KON_LO, value)); break;
    case reg::KOFF_LO:
    case reg::KOFF_HI: key_off(latch(s.koff_latch, index - reg::KOFF_LO, value)); break;
    case reg::REV_BASE: s.rev_cur = uint32_t(value) * 8; break;
    case reg::IRQ_ADDR: irq_check_transfer_window(); break;
    case reg::TRANSFER_ADDR:
        s.transfer_addr = uint32_t(value) * 8;
        irq_check(s.transfer_addr, s.transfer_addr);
        break;
    case reg::TRANSFER_DATA: {
        irq_check_transfer_window();
        const uint32_t a = s.transfer_addr & RAM_MASK;
        // The address moves on even when nothing is stored. A write at 0x7FFFE still fits, and the
        // next one goes to 0.
        if (a + 1 <= RAM_MASK) store16(a, value);
        s.transfer_addr = (a + 2) & RAM_MASK;
        break;
    }
    case reg::CTRL:
        // Enabling tests the current transfer address straight away; writing the bit as 0 is what
        // clears a raised interrupt flag.
        if (value & ctrl::IRQ_ENABLE) irq_check_transfer_window();
        else s.irq_flag = 0;
        break;
    default: break;
    }
}

}  // namespace

// Compares in units of 8 bytes, both ends included. With IRQ_ADDR at 0x200 (byte 0x1000), an
// access to 0xFFE..0x1001 covers units 0x1FF..0x200 and matches. Neither the enable bit nor
// irq_flag is tested here.
void irq_match(uint32_t first_byte, uint32_t last_byte)
{
    const uint32_t unit = s.regs[reg::IRQ_ADDR];
    if (unit < (first_byte >> 3) || unit > (last_byte >> 3)) return;
    s.irq_flag = 1;
    note_event(EVENT_IRQ, 0xFF, unit * 8);
    psx_irq_raise(IRQ_LINE, unit * 8);
}

void key_on(uint32_t mask)
{
    for (int v = 0; v < GUEST_VOICES; ++v) {
        if (!((mask >> v) & 1)) continue;
        Voice& voice = s.voices[v];
        // Saved first, since the reset on the next line wipes the whole voice.
        const uint32_t bank = voice.next_bank;
        voice = Voice{};
        voice.bank = bank;
        voice.active = 1;
        voice.cur_addr = uint32_t(vreg(v, voice_reg::START) & 0xFFFE) * 8;
        voice.repeat_addr = uint32_t(vreg(v, voice_reg::REPEAT) & 0xFFFE) * 8;
        // One past the last index of a block (0..27), so the voice starts with no samples left to
        // play.
        voice.sample_idx = block::SAMPLES;
        voice.env_phase = ATTACK;
        ++s.key_on_count;
        s.endx_latch &= ~(1u << v);
        note_event(EVENT_KEYON, uint8_t(v), voice.cur_addr);
    }
}

void key_off(uint32_t mask)
{
    for (int v = 0; v < GUEST_VOICES; ++v) {
        if (!((mask >> v) & 1)) continue;
        Voice& voice = s.voices[v];
        if (!voice.active) continue;
        note_event(EVENT_KEYOFF, uint8_t(v), voice.cur_addr);
        // The voice stays active and keeps its envelope level, so the release falls from wherever
        // the envelope stood.
        voice.env_phase = RELEASE;
        voice.env_counter = 0;
    }
}

}  // namespace spu

using namespace spu;

extern "C" {

void spu_init(void)
{
    s = State{};
    std::memset(ram, 0, sizeof ram);
    cd_reset_ring();
    output_reset();
    // Set after State{} has replaced the whole state, which would otherwise overwrite the clock.
    s.clock = psx_get_cycle_count();
    s.clock_valid = 1;
    attach_to_machine();
}

uint32_t spu_read(uint32_t address)
{
    spu_catch_up();
    if (address < REG_BASE || address > RANGE_LAST) return 0;
    if (address >= CUR_VOLUME_BASE) {
        // Each voice has two halfwords, left then right: 0x1F801E06 gives off 3, the right side of
        // voice 1. From 0x1F801E60 on there is no voice and the read gives 0.
        const uint32_t off = (address - CUR_VOLUME_BASE) >> 1;
        const int voice = int(off >> 1);
        if (voice >= GUEST_VOICES) return 0;
        const uint32_t side = off & 1;
        return uint16_t(volume_now(s.voice_env[voice][side], vreg(voice, side)));
    }
    const uint32_t index = regs_index(address);
    if (index < reg::MAIN_VOL_L) {
        const int voice = int(index >> 3);
        switch (index & 7) {
        case voice_reg::VOL_L:
        case voice_reg::VOL_R: {
            const uint32_t side = index & 1;
            const uint16_t r = s.regs[index];
            // A fixed volume reads back as written, a sweeping one as its current level.
            return (r & volume::SWEEP) ? uint16_t(s.voice_env[voice][side].level) : r;
        }
        case voice_reg::ENV: return s.voices[voice].env_level;
        default: return s.regs[index];
        }
    }
    switch (index) {
    case reg::MAIN_VOL_L:
    case reg::MAIN_VOL_R: {
        const uint16_t r = s.regs[index];
        return (r & volume::SWEEP) ? uint16_t(s.main_env[index - reg::MAIN_VOL_L].level) : r;
    }
    case reg::ENDX_LO: return s.endx_latch & 0xFFFF;
    case reg::ENDX_HI: return (s.endx_latch >> 16) & 0xFF;
    case reg::STATUS: return read_status();
    case reg::CUR_MAIN_VOL_L:
    case reg::CUR_MAIN_VOL_R: {
        const uint32_t side = index - reg::CUR_MAIN_VOL_L;
        return uint16_t(volume_now(s.main_env[side], s.regs[reg::MAIN_VOL_L + side]));
    }
    default: return s.regs[index];
    }
}

void spu_write(uint32_t address, uint32_t value)
{
    spu_catch_up();
    // The limit is lower than in spu_read, which makes the current voice volumes above the
    // register file read-only.
    if (address < REG_BASE || address > REG_FILE_LAST) return;
    audio_trace_event(AUDIO_TRACE_REG, int32_t(address), value & 0xFFFF);
    write_register(regs_index(address), uint16_t(value));
}

uint32_t spu_ctrl_read(void) { return ctrl_reg(); }

void spu_dma_write(uint32_t word)
{
    spu_catch_up();
    const uint32_t a = s.transfer_addr & RAM_MASK;
    irq_check(a, a + 3);
    // A word that would run past the end is dropped whole: at 0x7FFFE nothing is stored and the
    // address becomes 2.
    if (a + 3 <= RAM_MASK) {
        store16(a, uint16_t(word));
        store16(a + 2, uint16_t(word >> 16));
    }
    s.transfer_addr = (a + 4) & RAM_MASK;
}

uint32_t spu_dma_read(void)
{
    spu_catch_up();
    const uint32_t a = s.transfer_addr & RAM_MASK;
    irq_check(a, a + 3);
    uint32_t word = 0;
    if (a + 3 <= RAM_MASK)
        word = uint32_t(ram[a]) | uint32_t(ram[a + 1]) << 8 | uint32_t(ram[a + 2]) << 16 | uint32_t(ram[a + 3]) << 24;
    s.transfer_addr = (a + 4) & RAM_MASK;
    return word;
}

int spu_dma_ready(void) { return 1; }

// Direct access to sound RAM, without the catch-up or interrupt checks of the transfer paths.
uint8_t* spu_get_ram(void) { return ram; }
uint8_t* spu_get_ram_ptr(void) { return ram; }
uint32_t spu_get_ram_bytes(void) { return RAM_BYTES; }

}  // extern "C"
