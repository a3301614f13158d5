// Host sample banks and the 24 host voices that mods play through the mixer.
#include <cstring>
#include <memory>
#include <new>

#include "runtime/devices/spu/spu_host_voices.h"
#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace {

constexpr uint32_t BANKS = 32;

// The bank owns its copy of the data; size 0 marks it as empty.
struct SampleBank {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
};
SampleBank s_banks[BANKS];
uint32_t s_epoch;

// LOOP_END without LOOP_REPEAT makes the mixer silence and release the voice when it steps past
// this block, so a voice that runs out of data stops by itself.
constexpr uint8_t SILENT_END_BLOCK[block::BYTES] = {0x00, block::LOOP_END};

bool bank_holds_data(uint32_t bank) { return bank >= 1 && bank < BANKS && s_banks[bank].size > 0; }

void set_volumes(int slot, uint16_t left, uint16_t right)
{
    uint16_t* r = s.private_regs[slot - GUEST_VOICES];
    r[voice_reg::VOL_L] = left;
    r[voice_reg::VOL_R] = right;
    for (uint32_t side = 0; side < 2; ++side) {
        const uint16_t value = side ? right : left;
        SweepEnv& env = s.voice_env[slot][side];
        // A sweeping volume keeps its present level and continues from there; only the counter
        // restarts.
        if (!(value & volume::SWEEP)) env.level = int16_t(value * 2);
        env.counter = 0;
    }
}

}  // namespace

// The pointer covers one whole block and is valid until banks_reset frees the data.
const uint8_t* bank_block(uint32_t bank, uint32_t offset)
{
    if (!bank_holds_data(bank)) return SILENT_END_BLOCK;
    const SampleBank& b = s_banks[bank];
    // Summed in 64 bits so a large offset cannot wrap. In a 32-byte bank offset 16 passes and 17
    // does not.
    if (uint64_t(offset) + block::BYTES > b.size) return SILENT_END_BLOCK;
    return b.data.get() + offset;
}

void banks_reset()
{
    for (SampleBank& b : s_banks) b = SampleBank{};
    // Skips 0 on wrapping, so after the first reset the epoch is never 0 again.
    if (++s_epoch == 0) s_epoch = 1;
}

}  // namespace spu

using namespace spu;

extern "C" {

int32_t spu_register_sample_bank(uint32_t bank, const uint8_t* data, uint32_t length)
{
    if (bank < 1 || bank >= BANKS || !data || length == 0 || length > RAM_BYTES || length % block::BYTES) return 0;
    SampleBank& b = s_banks[bank];
    if (b.size) return b.size == length && std::memcmp(b.data.get(), data, length) == 0;
    // The copy is completed before the bank is touched, so a failed allocation leaves it empty.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
    if (!copy) return 0;
    std::memcpy(copy.get(), data, length);
    b.data = std::move(copy);
    b.size = length;
    return 1;
}

uint32_t spu_sample_bank_epoch(void) { return s_epoch; }

int32_t spu_bind_next_voice_bank(uint32_t voice, uint32_t bank)
{
    if (voice >= uint32_t(GUEST_VOICES) || bank >= BANKS || (bank != 0 && !bank_holds_data(bank))) return 0;
    s.voices[voice].next_bank = bank;
    return 1;
}

int32_t spu_private_voice_play(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode)
{
    if (voice >= uint32_t(HOST_VOICES) || !bank_holds_data(bank) || mode > 3 || !regs) return 0;
    const int slot = GUEST_VOICES + int(voice);
    // From here on the mixer runs all slots instead of the guest voices alone.
    s.private_enabled = 1;
    s.private_modes[voice] = uint8_t(mode);
    std::memcpy(s.private_regs[voice], regs, sizeof s.private_regs[voice]);
    Voice& v = s.voices[slot];
    v = Voice{};
    v.bank = bank;
    v.active = 1;
    // Clearing the low bit aligns the address to a 16-byte block: 0x0203 becomes 0x0202 x 8 =
    // 0x1010.
    v.cur_addr = uint32_t(regs[voice_reg::START] & 0xFFFE) * 8;
    v.repeat_addr = uint32_t(regs[voice_reg::REPEAT] & 0xFFFE) * 8;
    // Marks the current block as used up, so the mixer decodes the first one before it takes a
    // sample.
    v.sample_idx = block::SAMPLES;
    v.env_phase = ATTACK;
    set_volumes(slot, regs[voice_reg::VOL_L], regs[voice_reg::VOL_R]);
    ++s.key_on_count;
    note_event(EVENT_KEYON, uint8_t(slot), v.cur_addr);
    return 1;
}

void spu_private_voice_stop(uint32_t mask)
{
    for (int v = 0; v < HOST_VOICES; ++v) {
        Voice& voice = s.voices[GUEST_VOICES + v];
        if (!((mask >> v) & 1) || !voice.active) continue;
        note_event(EVENT_KEYOFF, uint8_t(GUEST_VOICES + v), voice.cur_addr);
        // The voice stays active and fades at its release rate; the mixer clears active once the
        // level is 0. Until then spu_private_voice_active still reports it.
        voice.env_phase = RELEASE;
        voice.env_counter = 0;
    }
}

int32_t spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right)
{
    if (voice >= uint32_t(HOST_VOICES)) return 0;
    set_volumes(GUEST_VOICES + int(voice), left, right);
    return 1;
}

uint32_t spu_private_voice_active(void)
{
    uint32_t mask = 0;
    for (int v = 0; v < HOST_VOICES; ++v) mask |= (s.voices[GUEST_VOICES + v].active ? 1u : 0u) << v;
    return mask;
}

}  // extern "C"
