#pragma once
// The sound processor's register map and register fields. Register numbers
// are indices into the 256-entry register file: (address - 0x1F801C00) / 2.
#include <cstdint>

namespace spu {

constexpr uint32_t REG_BASE = 0x1F801C00;
constexpr uint32_t REG_FILE_LAST = 0x1F801DFF;
constexpr uint32_t CUR_VOLUME_BASE = 0x1F801E00;  // current voice volumes, 4 bytes per voice
constexpr uint32_t RANGE_LAST = 0x1F801FFF;
constexpr uint32_t REG_COUNT = 256;

constexpr uint32_t RAM_BYTES = 0x80000;
constexpr uint32_t RAM_MASK = 0x7FFFF;
constexpr uint32_t RAM_LAST_BLOCK = 0x7FFF0;  // a block starting above this reads from 0

constexpr int GUEST_VOICES = 24;
constexpr int ALL_VOICES = 48;  // guest voices, then the host voices of mods

// Per-voice registers: voice v, register r is at index 8 * v + r.
namespace voice_reg {
constexpr uint32_t VOL_L = 0, VOL_R = 1, PITCH = 2, START = 3, ADSR_LO = 4, ADSR_HI = 5, ENV = 6, REPEAT = 7;
constexpr uint32_t index(int voice, uint32_t reg) { return 8 * uint32_t(voice) + reg; }
}  // namespace voice_reg

// Global registers.
namespace reg {
constexpr uint32_t at(uint32_t offset) { return offset / 2; }  // offset from 0x1F801C00
constexpr uint32_t MAIN_VOL_L = at(0x180), MAIN_VOL_R = at(0x182);
constexpr uint32_t REV_VOL_OUT_L = at(0x184), REV_VOL_OUT_R = at(0x186);
constexpr uint32_t KON_LO = at(0x188), KON_HI = at(0x18A);
constexpr uint32_t KOFF_LO = at(0x18C), KOFF_HI = at(0x18E);
constexpr uint32_t PMON_LO = at(0x190), PMON_HI = at(0x192);
constexpr uint32_t NON_LO = at(0x194), NON_HI = at(0x196);
constexpr uint32_t EON_LO = at(0x198), EON_HI = at(0x19A);
constexpr uint32_t ENDX_LO = at(0x19C), ENDX_HI = at(0x19E);
constexpr uint32_t REV_BASE = at(0x1A2);
constexpr uint32_t IRQ_ADDR = at(0x1A4);
constexpr uint32_t TRANSFER_ADDR = at(0x1A6);
constexpr uint32_t TRANSFER_DATA = at(0x1A8);
constexpr uint32_t CTRL = at(0x1AA);
constexpr uint32_t STATUS = at(0x1AE);
constexpr uint32_t CD_VOL_L = at(0x1B0), CD_VOL_R = at(0x1B2);
constexpr uint32_t CUR_MAIN_VOL_L = at(0x1B8), CUR_MAIN_VOL_R = at(0x1BA);

// Reverb configuration.
constexpr uint32_t APF_OFF1 = at(0x1C0), APF_OFF2 = at(0x1C2);
constexpr uint32_t IIR_VOL = at(0x1C4);
constexpr uint32_t COMB_VOL1 = at(0x1C6), COMB_VOL2 = at(0x1C8), COMB_VOL3 = at(0x1CA), COMB_VOL4 = at(0x1CC);
constexpr uint32_t WALL_VOL = at(0x1CE);
constexpr uint32_t APF_VOL1 = at(0x1D0), APF_VOL2 = at(0x1D2);
constexpr uint32_t SAME_DST_L = at(0x1D4), SAME_DST_R = at(0x1D6);
constexpr uint32_t COMB1_L = at(0x1D8), COMB1_R = at(0x1DA);
constexpr uint32_t COMB2_L = at(0x1DC), COMB2_R = at(0x1DE);
constexpr uint32_t SAME_SRC_L = at(0x1E0), SAME_SRC_R = at(0x1E2);
constexpr uint32_t DIFF_DST_L = at(0x1E4), DIFF_DST_R = at(0x1E6);
constexpr uint32_t COMB3_L = at(0x1E8), COMB3_R = at(0x1EA);
constexpr uint32_t COMB4_L = at(0x1EC), COMB4_R = at(0x1EE);
constexpr uint32_t DIFF_SRC_L = at(0x1F0), DIFF_SRC_R = at(0x1F2);
constexpr uint32_t APF1_L = at(0x1F4), APF1_R = at(0x1F6);
constexpr uint32_t APF2_L = at(0x1F8), APF2_R = at(0x1FA);
constexpr uint32_t REV_VOL_IN_L = at(0x1FC), REV_VOL_IN_R = at(0x1FE);
}  // namespace reg

// SPU control register (0x1DAA).
namespace ctrl {
constexpr uint32_t ENABLE = 1u << 15;
constexpr uint32_t UNMUTE = 1u << 14;
constexpr uint32_t REVERB_MASTER = 1u << 7;  // reverb writes to sound RAM
constexpr uint32_t IRQ_ENABLE = 1u << 6;
constexpr uint32_t CD_REVERB = 1u << 2;
constexpr uint32_t CD_ENABLE = 1u << 0;
constexpr uint32_t STATUS_MIRROR = 0x3F;  // the low bits the status register reports
inline uint32_t noise_shift(uint32_t k) { return (k >> 10) & 0xF; }
inline uint32_t noise_step(uint32_t k) { return (k >> 8) & 3; }
}  // namespace ctrl

// SPU status register (0x1DAE) as read.
namespace status {
constexpr uint32_t TRANSFER_REQUEST_BIT = 5;  // of the stored status, reported in bit 7
constexpr uint32_t DMA_REQUEST = 1u << 7;
constexpr uint32_t IRQ = 1u << 6;
constexpr uint32_t CAPTURE_HALF = 1u << 11;
constexpr uint32_t CAPTURE_HALF_POS_BIT = 9;  // bit of capture_pos that selects the half
}  // namespace status

// Volume registers (voice and main): fixed volume, or a sweep.
namespace volume {
constexpr uint32_t SWEEP = 1u << 15;
constexpr uint32_t EXPONENTIAL = 1u << 14;
constexpr uint32_t FALLING = 1u << 13;
constexpr uint32_t NEGATIVE = 1u << 12;
constexpr uint32_t RATE = 0x7F;
}  // namespace volume

// ADSR registers: L = low word (+0x8), H = high word (+0xA).
namespace adsr {
inline bool attack_exponential(uint32_t l) { return (l >> 15) & 1; }
inline uint32_t attack_rate(uint32_t l) { return (l >> 8) & 0x7F; }
inline uint32_t decay_shift(uint32_t l) { return (l >> 4) & 0xF; }
inline uint32_t sustain_level(uint32_t l) { return ((l & 0xF) + 1) * 0x800; }
inline bool sustain_exponential(uint32_t h) { return (h >> 15) & 1; }
inline bool sustain_falling(uint32_t h) { return (h >> 14) & 1; }
inline uint32_t sustain_rate(uint32_t h) { return (h >> 6) & 0x7F; }
inline bool release_exponential(uint32_t h) { return (h >> 5) & 1; }
inline uint32_t release_shift(uint32_t h) { return h & 0x1F; }
}  // namespace adsr

// ADPCM block: header byte (shift, filter), flags byte, 14 data bytes.
namespace block {
constexpr uint32_t BYTES = 16;
constexpr int SAMPLES = 28;
constexpr uint8_t LOOP_END = 1u << 0;
constexpr uint8_t LOOP_REPEAT = 1u << 1;
constexpr uint8_t LOOP_START = 1u << 2;
inline uint32_t shift(uint8_t header) { return (header & 0xF) > 12 ? 12 : (header & 0xF); }
inline uint32_t filter(uint8_t header) { return header >= 0x50 ? 0 : header >> 4; }
}  // namespace block

// Capture buffers: 1 KiB each at the bottom of sound RAM.
namespace capture {
constexpr uint32_t CD_LEFT = 0x000, CD_RIGHT = 0x400, VOICE1 = 0x800, VOICE3 = 0xC00;
constexpr uint32_t POS_MASK = 0x3FF;
}  // namespace capture

constexpr uint32_t IRQ_LINE = 9;
constexpr uint32_t CYCLES_PER_FRAME = 768;
constexpr int BLOCK_FRAMES = 2048;
constexpr int OUT_RING_FRAMES = 16384;
constexpr uint32_t CD_RING_FRAMES = 352800;

}  // namespace spu
