#pragma once
// Instructions decoded once. Every word the interpreter runs from RAM or the
// BIOS ROM keeps its handler, operands, register roles and load-delay facts in
// a table per 4 KiB page. An entry remembers the word it was made from and is
// only used while memory still holds that word, so no writer of guest memory
// (stores, DMA, state loads, render passes) can leave a stale decode behind.
#include <cstdint>
#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"

struct CPUState;

namespace interp {

struct Decoded;
// The execute-function convention: 0 = continue at *next, 1 = continue at cpu->pc.
using Handler = int32_t (*)(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t* next);

namespace flag {
constexpr uint16_t DELAYED_LOAD = 1u << 0;    // its value lands one instruction late
constexpr uint16_t DELAYED_IF_CU2 = 1u << 1;  // MFC2/CFC2 to a register: delayed while COP2 is usable
constexpr uint16_t DYNAMIC_DEST = 1u << 2;    // whether it writes its register depends on the operands
constexpr uint16_t CHARGES_IN_LOAD = 1u << 3; // the timed bus access charges the issue cycle
constexpr uint16_t CONTROL = 1u << 4;         // branch or jump: not allowed in a delay slot
constexpr uint16_t CALLS_OUT = 1u << 5;       // may run device service or code outside the interpreter
constexpr uint16_t RUN_STOP = 1u << 6;        // MTC0 to SR: the caller looks for a software interrupt
constexpr uint16_t COP2_MOVE = 1u << 7;       // MFC2 or CFC2
// May run guest or host code beyond device service and the bus (nested calls,
// system calls and traps, interrupt entry, GTE hooks): modes may change under it.
constexpr uint16_t HOST_CODE = 1u << 8;
// A branch or jump that links nothing and calls nothing (BEQ, BNE, BLEZ, BGTZ,
// BLTZ, BGEZ, J, JR): the fast run evaluates it itself, kind in Decoded::branch.
constexpr uint16_t PLAIN_BRANCH = 1u << 9;
}  // namespace flag
enum BranchKind : uint8_t { BR_BEQ, BR_BNE, BR_BLEZ, BR_BGTZ, BR_BLTZ, BR_BGEZ, BR_J, BR_JR };
// Plain loads and stores, which the fast run times and performs itself on RAM.
enum AccessKind : uint8_t { ACC_NONE, ACC_LB, ACC_LBU, ACC_LH, ACC_LHU, ACC_LW, ACC_SB, ACC_SH, ACC_SW };
// Register arithmetic the fast run computes in line instead of calling its
// handler (ALU_CALL: the handler).
enum AluKind : uint8_t { ALU_CALL, ALU_ADDU, ALU_SUBU, ALU_AND, ALU_OR, ALU_XOR, ALU_NOR, ALU_SLT, ALU_SLTU, ALU_SLL,
                         ALU_SRL, ALU_SRA, ALU_SLLV, ALU_SRLV, ALU_SRAV, ALU_ADDIU, ALU_SLTI, ALU_SLTIU, ALU_ANDI,
                         ALU_ORI, ALU_XORI, ALU_LUI };
// Register and immediate arithmetic that touches nothing beyond the registers:
// no memory, no coprocessor, no HI/LO wait, no control transfer. Runs of these
// charge their cycles together while no load interlock is counting down.
constexpr uint16_t SIMPLE_MASK = flag::DELAYED_LOAD | flag::DELAYED_IF_CU2 | flag::CHARGES_IN_LOAD |
                                flag::CONTROL | flag::CALLS_OUT | flag::RUN_STOP | flag::COP2_MOVE;
inline bool simple(uint16_t flags) { return (flags & SIMPLE_MASK) == 0; }

struct Decoded {
    Handler fn;
    uint32_t word;
    uint32_t imm;    // extended immediate, shift amount, branch offset or jump index, as the handler wants
    uint32_t roles;  // registers (r0 excluded) whose interlock countdowns the issue step clears
    // The execution-mark generation (g_ram_exec_mark_gen) under which this
    // word's execution mark is known to be set; 0 none.
    mutable uint32_t marked_gen;
    uint8_t rs, rt, rd;
    uint8_t dest;    // the register an ordinary write targets, for the load-delay cancel rule; 0 none
    uint16_t flags;
    // roles as a list (at most three registers; unused slots repeat a used one).
    uint8_t clear_count;
    uint8_t clear[3];
    uint8_t branch;  // BranchKind of a plain branch
    uint8_t access;  // AccessKind
    uint8_t alu;     // AluKind
};

// Decodes a word (the handlers live with the interpreter).
Decoded decode(uint32_t word);
// Decodes the word as found at pc: a store whose value the host hands back
// (store_value_sites.h) gets the handler that asks for it.
Decoded decode_at(uint32_t pc, uint32_t word);

constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGE_BYTES = 1u << PAGE_SHIFT;
constexpr uint32_t PAGE_WORDS = PAGE_BYTES / 4;
constexpr uint32_t ROM_PAGES = psxmem::BIOS_SIZE >> PAGE_SHIFT;

struct DecodedPage {
    Decoded insn[PAGE_WORDS];
};

// Pages by RAM offset (after the RAM mask) and by ROM offset; null until used.
extern DecodedPage* g_decoded_ram[ram_watch::PAGES];
extern DecodedPage* g_decoded_rom[ROM_PAGES];

// The word blank entries hold (decoded as such).
constexpr uint32_t BLANK_WORD = 0xFFFFFFFFu;
// The table of a page slot, allocated on first use.
DecodedPage* table_for(DecodedPage** slot);
// Fills the entry for pc from word (allocating its page) and returns it.
const Decoded& decode_into_cache(uint32_t pc, uint32_t word);
// Makes pc's entry decode again at its next use.
void forget_decoded(uint32_t pc);

// The word fetch_word reads at pc and the entry that page keeps for it.
inline uint32_t source_word(uint32_t pc, DecodedPage**& page)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t rom = phys - psxmem::BIOS_BASE;
    uint32_t w;
    if (rom < psxmem::BIOS_SIZE) {
        std::memcpy(&w, g_psx_bios_rom + (rom & ~3u), 4);
        page = &g_decoded_rom[rom >> PAGE_SHIFT];
        return w;
    }
    const uint32_t off = (phys & (psxmem::RAM_WINDOW - 1)) & g_psx_ram_mask & ~3u;
    std::memcpy(&w, g_psx_ram + off, 4);
    page = &g_decoded_ram[off >> PAGE_SHIFT];
    return w;
}

// The start of the 4 KiB of memory fetch_word reads pc's page from, and the
// decoded table slot of that page.
inline const uint8_t* page_source(uint32_t pc, DecodedPage**& page)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t rom = phys - psxmem::BIOS_BASE;
    if (rom < psxmem::BIOS_SIZE) {
        page = &g_decoded_rom[rom >> PAGE_SHIFT];
        return g_psx_bios_rom + (rom & ~(PAGE_BYTES - 1));
    }
    const uint32_t off = (phys & (psxmem::RAM_WINDOW - 1)) & g_psx_ram_mask & ~(PAGE_BYTES - 1);
    page = &g_decoded_ram[off >> PAGE_SHIFT];
    return g_psx_ram + off;
}

// The decoded form of the instruction fetch_word gives at pc.
inline const Decoded& decoded_at(uint32_t pc)
{
    DecodedPage** page;
    const uint32_t w = source_word(pc, page);
    if (*page) {
        const Decoded& d = (*page)->insn[(pc >> 2) & (PAGE_WORDS - 1)];
        if (d.word == w) [[likely]]
            return d;
    }
    return decode_into_cache(pc, w);
}

// The decoded form of word as fetched at pc: the cached entry when memory
// holds that word (the reference timing mode may run a word the instruction
// cache kept), else a decode into tmp.
inline const Decoded& decoded_word(uint32_t pc, uint32_t word, Decoded& tmp)
{
    DecodedPage** page;
    if (source_word(pc, page) != word) {
        tmp = decode_at(pc, word);
        return tmp;
    }
    if (*page) {
        const Decoded& d = (*page)->insn[(pc >> 2) & (PAGE_WORDS - 1)];
        if (d.word == word) return d;
    }
    return decode_into_cache(pc, word);
}

}  // namespace interp
