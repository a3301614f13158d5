#pragma once
// Fields of a MIPS R3000A instruction word, for checking the form of the words
// the game description expects at patch sites.
#include <cstdint>

namespace LumivaneV4::mips {

constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t shamt(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 63; }
constexpr uint32_t imm(uint32_t w) { return w & 0xFFFF; }
constexpr int32_t simm(uint32_t w) { return int16_t(w & 0xFFFF); }

constexpr uint32_t kOpSpecial = 0x00, kOpRegimm = 0x01, kOpBeq = 0x04, kOpBne = 0x05, kOpAddi = 0x08,
                   kOpAddiu = 0x09, kOpSlti = 0x0A, kOpSltiu = 0x0B, kOpOri = 0x0D, kOpLui = 0x0F;
constexpr uint32_t kFnSll = 0x00, kFnSrl = 0x02, kFnSra = 0x03, kFnSllv = 0x04, kFnSrlv = 0x06, kFnSrav = 0x07,
                   kFnAdd = 0x20, kFnNor = 0x27, kFnAnd = 0x24, kFnSlt = 0x2A, kFnSltu = 0x2B;

// The physical form of a guest address: the segment bits cleared.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint32_t physical(uint32_t addr) { return addr & kPhysicalMask; }

}  // namespace LumivaneV4::mips
