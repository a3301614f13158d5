#pragma once
// Geometry coprocessor (COP2): register file kept in the CPU context, the
// unpacked working state the commands run on, and the command entries.
#include <cstdint>

#include "runtime/bus/cpu_state.h"

namespace Lumivane::GTE {

struct GTEVertex {
    int16_t x, y, z;
};

// Unpacked working copy of the 64 registers; IRGB/ORGB are derived from ir[1..3].
struct GTEState {
    GTEVertex v[3];
    uint32_t sxy[4];  // SXY0, SXY1, SXY2, SXYP (mirror of SXY2)
    uint16_t sz[4];
    uint8_t rgbc[4];  // R, G, B, CODE
    uint8_t rgb[3][4];
    uint32_t res1;
    int16_t rt[9];
    int32_t tr[3];
    int16_t llm[9];
    int32_t bk[3];
    int16_t lcm[9];
    int32_t fc[3];
    int32_t ofx, ofy;
    uint16_t h;
    int16_t dqa;
    int32_t dqb;
    int16_t zsf3, zsf4;
    int16_t ir[4];
    int32_t mac[4];
    uint16_t otz;
    int32_t lzcs;
    uint32_t lzcr;
    uint32_t flag;
};

// FLAG register bits.
namespace flag {
constexpr uint32_t ERROR = 1u << 31;
constexpr uint32_t MAC1_POS = 1u << 30;
constexpr uint32_t MAC2_POS = 1u << 29;
constexpr uint32_t MAC3_POS = 1u << 28;
constexpr uint32_t MAC1_NEG = 1u << 27;
constexpr uint32_t MAC2_NEG = 1u << 26;
constexpr uint32_t MAC3_NEG = 1u << 25;
constexpr uint32_t IR1_SAT = 1u << 24;
constexpr uint32_t IR2_SAT = 1u << 23;
constexpr uint32_t IR3_SAT = 1u << 22;
constexpr uint32_t COLOR_R_SAT = 1u << 21;
constexpr uint32_t COLOR_G_SAT = 1u << 20;
constexpr uint32_t COLOR_B_SAT = 1u << 19;
constexpr uint32_t SZ3_OTZ_SAT = 1u << 18;
constexpr uint32_t DIVIDE_OVERFLOW = 1u << 17;
constexpr uint32_t MAC0_POS = 1u << 16;
constexpr uint32_t MAC0_NEG = 1u << 15;
constexpr uint32_t SX2_SAT = 1u << 14;
constexpr uint32_t SY2_SAT = 1u << 13;
constexpr uint32_t IR0_SAT = 1u << 12;
// Bits that raise the error summary (bit 31); IR3, colour and IR0 saturation do not.
constexpr uint32_t ERROR_MASK = 0x7F87E000u;
// Bits the register keeps; 0-11 always read 0.
constexpr uint32_t WRITABLE = 0x7FFFF000u;
}  // namespace flag

// Fields of a command word.
namespace cmd {
constexpr uint32_t op(uint32_t c) { return c & 0x3F; }
constexpr bool sf(uint32_t c) { return (c >> 19) & 1; }
constexpr bool lm(uint32_t c) { return (c >> 10) & 1; }
constexpr uint32_t mx(uint32_t c) { return (c >> 17) & 3; }
constexpr uint32_t vec(uint32_t c) { return (c >> 15) & 3; }
constexpr uint32_t cv(uint32_t c) { return (c >> 13) & 3; }
}  // namespace cmd

// Operation numbers.
enum Op : uint32_t {
    OP_RTPS = 0x01, OP_NCLIP = 0x06, OP_OP = 0x0C, OP_DPCS = 0x10, OP_INTPL = 0x11,
    OP_MVMVA = 0x12, OP_NCDS = 0x13, OP_CDP = 0x14, OP_NCDT = 0x16, OP_NCCS = 0x1B,
    OP_CC = 0x1C, OP_NCS = 0x1E, OP_NCT = 0x20, OP_SQR = 0x28, OP_DPCL = 0x29,
    OP_DPCT = 0x2A, OP_AVSZ3 = 0x2D, OP_AVSZ4 = 0x2E, OP_RTPT = 0x30, OP_GPF = 0x3D,
    OP_GPL = 0x3E, OP_NCCT = 0x3F,
};

// Register moves on an unpacked state (no backing words, no notifications).
uint32_t gte_mfc2(GTEState* s, uint8_t reg);
void gte_mtc2(GTEState* s, uint8_t reg, uint32_t value);
uint32_t gte_cfc2(GTEState* s, uint8_t reg);
void gte_ctc2(GTEState* s, uint8_t reg, uint32_t value);

// The 22 commands; each clears FLAG first and sets the error summary at the end.
void gte_rtps(GTEState* s, uint32_t c);
void gte_rtpt(GTEState* s, uint32_t c);
void gte_nclip(GTEState* s, uint32_t c);
void gte_avsz3(GTEState* s, uint32_t c);
void gte_avsz4(GTEState* s, uint32_t c);
void gte_op(GTEState* s, uint32_t c);
void gte_sqr(GTEState* s, uint32_t c);
void gte_gpf(GTEState* s, uint32_t c);
void gte_gpl(GTEState* s, uint32_t c);
void gte_dpcs(GTEState* s, uint32_t c);
void gte_dpct(GTEState* s, uint32_t c);
void gte_dpcl(GTEState* s, uint32_t c);
void gte_intpl(GTEState* s, uint32_t c);
void gte_cdp(GTEState* s, uint32_t c);
void gte_cc(GTEState* s, uint32_t c);
void gte_ncs(GTEState* s, uint32_t c);
void gte_nct(GTEState* s, uint32_t c);
void gte_nccs(GTEState* s, uint32_t c);
void gte_ncct(GTEState* s, uint32_t c);
void gte_ncds(GTEState* s, uint32_t c);
void gte_ncdt(GTEState* s, uint32_t c);
void gte_mvmva(GTEState* s, uint32_t c);

// Runs the command named by the word's operation number on the state (FLAG
// cleared before, error summary after); false for an unknown operation.
bool gte_dispatch(GTEState* s, uint32_t c);

// Unsigned Newton-Raphson reciprocal divide of the perspective projection:
// H / SZ3 as a 1.16 fixed-point factor, 0x1FFFF with FLAG bit 17 on overflow.
uint32_t gte_divide(uint32_t h, uint32_t sz3, uint32_t* flags);
// The 257-entry reciprocal seed table.
const uint8_t* gte_div_table();

// LZCR of a word: leading bits equal to the sign bit, 32 for 0 and -1.
uint32_t gte_lzcr(uint32_t v);
// Packed 5:5:5 colour derived from IR1-IR3 (IRGB/ORGB read value).
uint32_t gte_orgb(int16_t ir1, int16_t ir2, int16_t ir3);

}  // namespace Lumivane::GTE

extern "C" {
// COP2 command with busy-time accounting (the executor native code and the interpreter use).
void gte_execute(CPUState* cpu, uint32_t command);
// The same command without charging the GTE busy time.
void psx_hle_gte_execute(CPUState* cpu, uint32_t command);
// MFC2 / CFC2 / MTC2 / CTC2; the register number is the low 8 bits, 32-255 read 0 and ignore writes.
uint32_t gte_read_data(CPUState* cpu, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg);
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);
// Rewrites the backing words into the form reads return them in.
void gte_cpu_canonicalize_backing(CPUState* cpu);
// Canonical form plus invalidation of all precision state (for wholesale context replacement).
void gte_canonicalize_cpu_state(CPUState* cpu);
}
