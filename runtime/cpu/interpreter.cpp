// R3000A interpreter: integer instruction set with the load delay slot, branch
// delay slots, coprocessor 0 and the GTE, charging the same issue timing as
// compiled code.
#include "runtime/cpu/interpreter.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/decoded_code.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/bus/text_services.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/cpu/store_value_sites.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/wait_loop_skip.h"
#include "runtime/cpu/ws_site_exec.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "runtime/gte/pgxp_shadow.h"

using namespace mips;

extern "C" {
int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = "";

void interp_halt_if_unsupported(void)
{
    if (!g_unsupported_seen) return;
    char msg[160];
    std::snprintf(msg, sizeof msg, "interpreter cannot run 0x%08X at PC=0x%08X (%s)", g_unsupported_insn,
                  g_unsupported_pc, g_unsupported_reason ? g_unsupported_reason : "unsupported");
    psx_fatal_halt(msg);
}
uint64_t g_slice_irq_taken = 0;
uint64_t g_sd_nd_taken = 0;
uint64_t g_sd_nd_declined_by_check = 0;
uint32_t g_sd_nd_first_declined_pc = 0;
int32_t g_interp_boundary_in_progress = 0;
InterpSlotMarker cop0_slot = {0, 0, 0};

const PsxCycDepResMask psx_cyc_dep_res_mask = [] {
    PsxCycDepResMask m{};
    m.op_roles[0x01] = 1;
    m.op_roles[0x03] = 8;
    m.op_roles[0x04] = m.op_roles[0x05] = 3;
    m.op_roles[0x06] = m.op_roles[0x07] = 1;
    for (int i = 0x08; i <= 0x0E; ++i) m.op_roles[i] = 3;
    m.op_roles[0x0F] = 2;
    for (int i = 0x20; i <= 0x26; ++i) m.op_roles[i] = 1;
    for (int i = 0x28; i <= 0x2B; ++i) m.op_roles[i] = 3;
    m.op_roles[0x2E] = 3;
    m.special_roles[0x00] = m.special_roles[0x02] = m.special_roles[0x03] = 6;
    m.special_roles[0x04] = m.special_roles[0x06] = m.special_roles[0x07] = 7;
    m.special_roles[0x08] = m.special_roles[0x09] = 5;
    m.special_roles[0x10] = m.special_roles[0x12] = 4;
    m.special_roles[0x11] = m.special_roles[0x13] = 1;
    for (int i = 0x18; i <= 0x1B; ++i) m.special_roles[i] = 3;
    for (int i = 0x20; i <= 0x27; ++i) m.special_roles[i] = 7;
    m.special_roles[0x2A] = m.special_roles[0x2B] = 7;
    return m;
}();
}

namespace {

using interp::Decoded;
namespace flag = interp::flag;

// MFC0 reads of these registers behave as delayed loads.
constexpr uint32_t MFC0_DELAYED_REGS = 0xFBE8;
constexpr uint32_t BIOS_WINDOW_MASK = 0x1FF80000;
constexpr uint32_t BIOS_WINDOW = 0x1FC00000;
// MTC0 to SR, which may request a software interrupt the caller takes.
constexpr uint32_t MTC0_SR_MASK = 0xFFE0F000u;
constexpr uint32_t MTC0_SR_WORD = 0x40806000u;

// Set by interp_exception so a branch does not overwrite the vector it chose.
int s_exception_taken = 0;
// The reference timing mode of the instruction now executing, so that its
// delay slot need not ask again.
bool s_ref_now = false;
// Whether the instruction now executing runs on the decoded fast path, which
// its delay slot follows.
bool s_fast_now = false;
// The word before an immediate patch, for the mods' memory-address hook.
uint32_t s_unpatched = 0;
int32_t delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken, bool ref_timing);

struct SdWatch {
    int read = 0;
    uint32_t pc = 0;
    bool on = false;
    int lines = 0;
};
SdWatch s_sd_watch;

bool sd_watch_match(uint32_t pc)
{
    if (!s_sd_watch.read) {
        s_sd_watch.read = 1;
        const char* v = std::getenv("SD_WATCH_PC");
        if (v && *v) {
            s_sd_watch.pc = (uint32_t)std::strtoul(v, nullptr, 16);
            s_sd_watch.on = true;
        }
    }
    return s_sd_watch.on && pc == s_sd_watch.pc && s_sd_watch.lines < 8;
}

void sd_watch_line(CPUState* cpu, const char* tag, uint32_t pc, int result)
{
    if (!sd_watch_match(pc)) return;
    ++s_sd_watch.lines;
    std::fprintf(stderr,
                 "[sd-watch] %s pc=%08X cycle=%llu precise=%d istat=%08X imask=%08X sr=%08X "
                 "inexc=%d cooldown=%d result=%d\n",
                 tag, pc, (unsigned long long)psx_get_cycle_count(), exec_precise_mode(),
                 interrupts_get_stat(), interrupts_get_mask(), cpu->cop0[cop0::SR],
                 psx_get_in_exception(), psx_interrupt_cooldown_active(), result);
}

inline bool outside_bios_or_dispatchable(uint32_t pc)
{
    return (pc & BIOS_WINDOW_MASK) != BIOS_WINDOW || psx_is_dispatchable(pc);
}

void unsupported(uint32_t pc, uint32_t word, const char* reason)
{
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = word;
    g_unsupported_reason = reason;
    ++g_dirty_ram_aborts;
}

inline uint32_t reg_mask_for(uint32_t word)
{
    const uint32_t o = op(word);
    const uint8_t roles = o == SPECIAL ? psx_cyc_dep_res_mask.special_roles[funct(word)]
                                       : psx_cyc_dep_res_mask.op_roles[o];
    uint32_t mask = 0;
    if (roles & 1) mask |= 1u << rs(word);
    if (roles & 2) mask |= 1u << rt(word);
    if (roles & 4) mask |= 1u << rd(word);
    if (roles & 8) mask |= 1u << 31;
    if (o == REGIMM && (rt(word) == BLTZAL || rt(word) == BGEZAL)) mask |= 1u << 31;
    return mask;
}

inline void set_reg(CPUState* cpu, uint32_t r, uint32_t v)
{
    cpu->gpr[r] = v;
    cpu->gpr[0] = 0;
}

inline uint32_t mem_address(CPUState* cpu, uint32_t pc, uint32_t addr)
{
    if (g_psx_mod_instruction_hooks) return g_mod_services.psx_mod_memory_address(cpu, pc, s_unpatched, addr);
    return addr;
}

inline bool add_overflows(uint32_t a, uint32_t b) { return ((~(a ^ b) & (a ^ (a + b))) >> 31) != 0; }
inline bool sub_overflows(uint32_t a, uint32_t b) { return (((a ^ b) & (a ^ (a - b))) >> 31) != 0; }

// The register written by an instruction whose destination depends on its
// operands: ADD, ADDI and SUB write nothing when they overflow, JALR nothing
// for a misaligned target.
uint32_t dynamic_dest(const CPUState* cpu, const Decoded& d)
{
    const uint32_t a = cpu->gpr[d.rs], b = cpu->gpr[d.rt];
    switch (op(d.word)) {
    case ADDI: return add_overflows(a, d.imm) ? 0 : d.rt;
    case SPECIAL:
        switch (funct(d.word)) {
        case JALR: return (a & 3) == 0 ? d.rd : 0;
        case ADD: return add_overflows(a, b) ? 0 : d.rd;
        case SUB: return sub_overflows(a, b) ? 0 : d.rd;
        default: return 0;
        }
    default: return 0;
    }
}

// An interrupt requested by software (MTC0 to SR or CAUSE) is taken at once.
int software_interrupt_after_write(CPUState* cpu, uint32_t pc)
{
    const uint32_t sr = cpu->cop0[cop0::SR];
    if (!(sr & cop0::SR_IEC) || !(sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW)) return 0;
    // In a branch's delay slot the next instruction is the branch's.
    const uint32_t resume = cop0_slot.active && cop0_slot.pc == pc ? cop0_slot.next : pc + 4;
    cpu->pc = resume;
    g_dirty_safe_resume_pc = resume;
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = 0;
    return cpu->pc != resume ? 1 : 0;
}

int32_t exec_branch(CPUState* cpu, uint32_t pc, uint32_t target, bool taken)
{
    if (delay_slot(cpu, pc + 4, taken ? target : pc + 8, taken, s_ref_now)) return 1;
    cpu->pc = taken ? target : pc + 8;
    return 1;
}

int32_t exec_call(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t* next, bool jalr)
{
    if (delay_slot(cpu, pc + 4, target, 1, s_ref_now)) return 1;
    // The callee is entered here, its arguments set: the translation overlay looks at them first.
    if (g_text_dispatch_hook) [[unlikely]]
        g_text_dispatch_hook(cpu, target);
    if (exec_calls_follow_native(pc)) return interp_call(cpu, pc, target, next, jalr ? 1 : 0);
    cpu->pc = target;
    return 1;
}

// Instruction handlers. Each runs after the issue step, with the operands
// decoded once; d.imm holds the extended immediate, shift amount or offset.
#define HANDLER(name)                                                                                 \
    int32_t name([[maybe_unused]] CPUState* cpu, [[maybe_unused]] uint32_t pc, [[maybe_unused]] const Decoded& d, \
                 [[maybe_unused]] uint32_t* next)

HANDLER(h_nop) { return 0; }

HANDLER(h_sll) { set_reg(cpu, d.rd, cpu->gpr[d.rt] << d.imm); return 0; }
HANDLER(h_srl) { set_reg(cpu, d.rd, cpu->gpr[d.rt] >> d.imm); return 0; }
HANDLER(h_sra) { set_reg(cpu, d.rd, uint32_t(int32_t(cpu->gpr[d.rt]) >> d.imm)); return 0; }
HANDLER(h_sllv) { set_reg(cpu, d.rd, cpu->gpr[d.rt] << (cpu->gpr[d.rs] & 31)); return 0; }
HANDLER(h_srlv) { set_reg(cpu, d.rd, cpu->gpr[d.rt] >> (cpu->gpr[d.rs] & 31)); return 0; }
HANDLER(h_srav)
{
    set_reg(cpu, d.rd, uint32_t(int32_t(cpu->gpr[d.rt]) >> (cpu->gpr[d.rs] & 31)));
    return 0;
}

HANDLER(h_jr)
{
    const uint32_t target = cpu->gpr[d.rs];
    if (target & 3) {
        interp_exception(cpu, EXC_ADEL, target, pc);
        return 1;
    }
    return exec_branch(cpu, pc, target, true);
}

HANDLER(h_jalr)
{
    const uint32_t target = cpu->gpr[d.rs];
    if (target & 3) {
        interp_exception(cpu, EXC_ADEL, target, pc);
        return 1;
    }
    set_reg(cpu, d.rd, pc + 8);
    if (d.rd == 31) return exec_call(cpu, pc, target, next, true);
    return exec_branch(cpu, pc, target, true);
}

HANDLER(h_syscall)
{
    cpu->pc = pc;
    return psx_syscall(cpu, d.imm) ? 1 : (cpu->pc != 0 ? 1 : 0);
}

HANDLER(h_break)
{
    if (!(cop0_slot.active && cop0_slot.pc == pc) && psx_break_enter_guest_vector(cpu, pc)) return 1;
    psx_break(cpu, d.imm, pc);
    return 1;
}

HANDLER(h_mfhi) { psx_muldiv_stall(cpu); set_reg(cpu, d.rd, cpu->hi); return 0; }
HANDLER(h_mthi) { cpu->hi = cpu->gpr[d.rs]; return 0; }
HANDLER(h_mflo) { psx_muldiv_stall(cpu); set_reg(cpu, d.rd, cpu->lo); return 0; }
HANDLER(h_mtlo) { cpu->lo = cpu->gpr[d.rs]; return 0; }

HANDLER(h_mult)
{
    const uint32_t a = cpu->gpr[d.rs];
    const int64_t p = int64_t(int32_t(a)) * int64_t(int32_t(cpu->gpr[d.rt]));
    cpu->lo = uint32_t(p);
    cpu->hi = uint32_t(uint64_t(p) >> 32);
    psx_muldiv_set(cpu, psx_mult_latency_s(int32_t(a)));
    return 0;
}

HANDLER(h_multu)
{
    const uint32_t a = cpu->gpr[d.rs];
    const uint64_t p = uint64_t(a) * cpu->gpr[d.rt];
    cpu->lo = uint32_t(p);
    cpu->hi = uint32_t(p >> 32);
    psx_muldiv_set(cpu, psx_mult_latency_u(a));
    return 0;
}

constexpr uint32_t DIVIDE_LATENCY = 37;

HANDLER(h_div)
{
    const int32_t n = int32_t(cpu->gpr[d.rs]), q = int32_t(cpu->gpr[d.rt]);
    if (q == 0) {
        cpu->lo = n < 0 ? 1 : 0xFFFFFFFFu;
        cpu->hi = uint32_t(n);
    } else if (uint32_t(n) == 0x80000000u && q == -1) {
        cpu->lo = 0x80000000u;
        cpu->hi = 0;
    } else {
        cpu->lo = uint32_t(n / q);
        cpu->hi = uint32_t(n % q);
    }
    psx_muldiv_set(cpu, DIVIDE_LATENCY);
    return 0;
}

HANDLER(h_divu)
{
    const uint32_t n = cpu->gpr[d.rs], q = cpu->gpr[d.rt];
    if (q == 0) {
        cpu->lo = 0xFFFFFFFFu;
        cpu->hi = n;
    } else {
        cpu->lo = n / q;
        cpu->hi = n % q;
    }
    psx_muldiv_set(cpu, DIVIDE_LATENCY);
    return 0;
}

HANDLER(h_add)
{
    const uint32_t a = cpu->gpr[d.rs], b = cpu->gpr[d.rt];
    if (add_overflows(a, b)) {
        interp_exception(cpu, EXC_OV, 0, pc);
        return 1;
    }
    set_reg(cpu, d.rd, a + b);
    return 0;
}

HANDLER(h_sub)
{
    const uint32_t a = cpu->gpr[d.rs], b = cpu->gpr[d.rt];
    if (sub_overflows(a, b)) {
        interp_exception(cpu, EXC_OV, 0, pc);
        return 1;
    }
    set_reg(cpu, d.rd, a - b);
    return 0;
}

HANDLER(h_addu) { set_reg(cpu, d.rd, cpu->gpr[d.rs] + cpu->gpr[d.rt]); return 0; }
HANDLER(h_subu) { set_reg(cpu, d.rd, cpu->gpr[d.rs] - cpu->gpr[d.rt]); return 0; }
HANDLER(h_and) { set_reg(cpu, d.rd, cpu->gpr[d.rs] & cpu->gpr[d.rt]); return 0; }
HANDLER(h_or) { set_reg(cpu, d.rd, cpu->gpr[d.rs] | cpu->gpr[d.rt]); return 0; }
HANDLER(h_xor) { set_reg(cpu, d.rd, cpu->gpr[d.rs] ^ cpu->gpr[d.rt]); return 0; }
HANDLER(h_nor) { set_reg(cpu, d.rd, ~(cpu->gpr[d.rs] | cpu->gpr[d.rt])); return 0; }
HANDLER(h_slt)
{
    set_reg(cpu, d.rd, int32_t(cpu->gpr[d.rs]) < int32_t(cpu->gpr[d.rt]) ? 1 : 0);
    return 0;
}
HANDLER(h_sltu) { set_reg(cpu, d.rd, cpu->gpr[d.rs] < cpu->gpr[d.rt] ? 1 : 0); return 0; }

// Branches: d.imm is the sign-extended offset in bytes.
HANDLER(h_bltz) { return exec_branch(cpu, pc, pc + 4 + d.imm, int32_t(cpu->gpr[d.rs]) < 0); }
HANDLER(h_bgez) { return exec_branch(cpu, pc, pc + 4 + d.imm, int32_t(cpu->gpr[d.rs]) >= 0); }
HANDLER(h_bltzal)
{
    const bool taken = int32_t(cpu->gpr[d.rs]) < 0;
    set_reg(cpu, 31, pc + 8);
    return exec_branch(cpu, pc, pc + 4 + d.imm, taken);
}
HANDLER(h_bgezal)
{
    const bool taken = int32_t(cpu->gpr[d.rs]) >= 0;
    set_reg(cpu, 31, pc + 8);
    return exec_branch(cpu, pc, pc + 4 + d.imm, taken);
}
HANDLER(h_beq) { return exec_branch(cpu, pc, pc + 4 + d.imm, cpu->gpr[d.rs] == cpu->gpr[d.rt]); }
HANDLER(h_bne) { return exec_branch(cpu, pc, pc + 4 + d.imm, cpu->gpr[d.rs] != cpu->gpr[d.rt]); }
HANDLER(h_blez) { return exec_branch(cpu, pc, pc + 4 + d.imm, int32_t(cpu->gpr[d.rs]) <= 0); }
HANDLER(h_bgtz) { return exec_branch(cpu, pc, pc + 4 + d.imm, int32_t(cpu->gpr[d.rs]) > 0); }

// Jumps: d.imm is the instruction index shifted into a byte address.
HANDLER(h_j) { return exec_branch(cpu, pc, ((pc + 4) & 0xF0000000u) | d.imm, true); }
HANDLER(h_jal)
{
    set_reg(cpu, 31, pc + 8);
    return exec_call(cpu, pc, ((pc + 4) & 0xF0000000u) | d.imm, next, false);
}

HANDLER(h_addi)
{
    const uint32_t a = cpu->gpr[d.rs];
    if (add_overflows(a, d.imm)) {
        interp_exception(cpu, EXC_OV, 0, pc);
        return 1;
    }
    set_reg(cpu, d.rt, a + d.imm);
    return 0;
}
HANDLER(h_addiu) { set_reg(cpu, d.rt, cpu->gpr[d.rs] + d.imm); return 0; }
HANDLER(h_slti) { set_reg(cpu, d.rt, int32_t(cpu->gpr[d.rs]) < int32_t(d.imm) ? 1 : 0); return 0; }
HANDLER(h_sltiu) { set_reg(cpu, d.rt, cpu->gpr[d.rs] < d.imm ? 1 : 0); return 0; }
HANDLER(h_andi) { set_reg(cpu, d.rt, cpu->gpr[d.rs] & d.imm); return 0; }
HANDLER(h_ori) { set_reg(cpu, d.rt, cpu->gpr[d.rs] | d.imm); return 0; }
HANDLER(h_xori) { set_reg(cpu, d.rt, cpu->gpr[d.rs] ^ d.imm); return 0; }
HANDLER(h_lui) { set_reg(cpu, d.rt, d.imm); return 0; }

HANDLER(h_mfc0)
{
    set_reg(cpu, d.rt, cpu->cop0[d.rd]);
    cpu->load_last_dest = d.rt;
    cpu->load_stall_arm = 0;
    return 0;
}

HANDLER(h_mtc0)
{
    if (d.rd == cop0::CAUSE)
        cpu->cop0[d.rd] = (cpu->cop0[d.rd] & ~cop0::CAUSE_SW) | (cpu->gpr[d.rt] & cop0::CAUSE_SW);
    else
        cpu->cop0[d.rd] = cpu->gpr[d.rt];
    if (d.rd == cop0::SR || d.rd == cop0::CAUSE) return software_interrupt_after_write(cpu, pc);
    return 0;
}

HANDLER(h_rfe)
{
    uint32_t& sr = cpu->cop0[cop0::SR];
    sr = cop0::sr_rfe(sr);
    psx_rfe_mark_escape();
    return 0;
}

HANDLER(h_gte_command) { gte_execute(cpu, d.word & 0x1FFFFFF); return 0; }
HANDLER(h_mfc2)
{
    psx_gte_read(cpu, d.rt);
    set_reg(cpu, d.rt, gte_read_data(cpu, d.rd));
    return 0;
}
HANDLER(h_cfc2)
{
    psx_gte_read(cpu, d.rt);
    set_reg(cpu, d.rt, gte_read_ctrl(cpu, d.rd));
    return 0;
}
HANDLER(h_mtc2) { psx_gte_stall(cpu); gte_write_data(cpu, d.rd, cpu->gpr[d.rt]); return 0; }
HANDLER(h_ctc2) { psx_gte_stall(cpu); gte_write_ctrl(cpu, d.rd, cpu->gpr[d.rt]); return 0; }

// The value a partial-word load merges with: the load still in flight for
// that register wins over the register's current contents.
inline uint32_t merge_base(const CPUState* cpu, uint32_t r)
{
    if (cpu->pending_load_reg == r && r != 0) return cpu->pending_load_value;
    return cpu->gpr[r];
}

inline uint32_t ls_address(CPUState* cpu, uint32_t pc, const Decoded& d)
{
    return mem_address(cpu, pc, cpu->gpr[d.rs] + d.imm);
}
inline uint32_t base_mask(const Decoded& d) { return 1u << d.rs; }

HANDLER(h_lb)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    set_reg(cpu, d.rt, uint32_t(int32_t(int8_t(psx_cyc_load_byte(cpu, addr, d.rt, base_mask(d))))));
    return 0;
}
HANDLER(h_lbu)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    set_reg(cpu, d.rt, psx_cyc_load_byte(cpu, addr, d.rt, base_mask(d)));
    return 0;
}
HANDLER(h_lh)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    if (addr & 1) {
        interp_exception(cpu, EXC_ADEL, addr, pc);
        return 1;
    }
    set_reg(cpu, d.rt, uint32_t(int32_t(int16_t(psx_cyc_load_half(cpu, addr, d.rt, base_mask(d))))));
    return 0;
}
HANDLER(h_lhu)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    if (addr & 1) {
        interp_exception(cpu, EXC_ADEL, addr, pc);
        return 1;
    }
    set_reg(cpu, d.rt, psx_cyc_load_half(cpu, addr, d.rt, base_mask(d)) & 0xFFFFu);
    return 0;
}
HANDLER(h_lw)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    if (addr & 3) {
        interp_exception(cpu, EXC_ADEL, addr, pc);
        return 1;
    }
    set_reg(cpu, d.rt, psx_cyc_load_word(cpu, addr, d.rt, base_mask(d)));
    return 0;
}
HANDLER(h_lwl)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    const uint32_t old = merge_base(cpu, d.rt);
    const uint32_t m = psx_cyc_load_word(cpu, addr & ~3u, d.rt, base_mask(d));
    uint32_t v;
    switch (addr & 3) {
    case 0: v = (m << 24) | (old & 0x00FFFFFF); break;
    case 1: v = (m << 16) | (old & 0x0000FFFF); break;
    case 2: v = (m << 8) | (old & 0x000000FF); break;
    default: v = m; break;
    }
    set_reg(cpu, d.rt, v);
    return 0;
}
HANDLER(h_lwr)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    const uint32_t old = merge_base(cpu, d.rt);
    const uint32_t m = psx_cyc_load_word(cpu, addr & ~3u, d.rt, base_mask(d));
    uint32_t v;
    switch (addr & 3) {
    case 0: v = m; break;
    case 1: v = (m >> 8) | (old & 0xFF000000); break;
    case 2: v = (m >> 16) | (old & 0xFFFF0000); break;
    default: v = (m >> 24) | (old & 0xFFFFFF00); break;
    }
    set_reg(cpu, d.rt, v);
    return 0;
}
HANDLER(h_sb)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    g_debug_last_store_pc = pc;
    cpu->write_byte(addr, cpu->gpr[d.rt] & 0xFF);
    return 0;
}
HANDLER(h_sh)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    if (addr & 1) {
        interp_exception(cpu, EXC_ADES, addr, pc);
        return 1;
    }
    g_debug_last_store_pc = pc;
    cpu->write_half(addr, cpu->gpr[d.rt] & 0xFFFF);
    return 0;
}
HANDLER(h_sw)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    if (addr & 3) {
        interp_exception(cpu, EXC_ADES, addr, pc);
        return 1;
    }
    g_debug_last_store_pc = pc;
    cpu->write_word(addr, cpu->gpr[d.rt]);
    return 0;
}
// SB, SH or SW at a store-value site: the host gives the value that lands.
HANDLER(h_value_site_store)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    const uint32_t o = op(d.word);
    const uint32_t width = o == SB ? 1 : o == SH ? 2 : 4;
    if (addr & (width - 1)) {
        interp_exception(cpu, EXC_ADES, addr, pc);
        return 1;
    }
    uint32_t v = cpu->gpr[d.rt];
    if (const PsxStoreValueHook hook = interp::store_value_hook_at(pc)) v = hook(addr, v);
    g_debug_last_store_pc = pc;
    if (width == 1) cpu->write_byte(addr, v & 0xFF);
    else if (width == 2) cpu->write_half(addr, v & 0xFFFF);
    else cpu->write_word(addr, v);
    return 0;
}
HANDLER(h_swl)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    const uint32_t a = addr & ~3u, m = cpu->read_word(a), v = cpu->gpr[d.rt];
    uint32_t out;
    switch (addr & 3) {
    case 0: out = (m & 0xFFFFFF00) | (v >> 24); break;
    case 1: out = (m & 0xFFFF0000) | (v >> 16); break;
    case 2: out = (m & 0xFF000000) | (v >> 8); break;
    default: out = v; break;
    }
    g_debug_last_store_pc = pc;
    cpu->write_word(a, out);
    return 0;
}
HANDLER(h_swr)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    const uint32_t a = addr & ~3u, m = cpu->read_word(a), v = cpu->gpr[d.rt];
    uint32_t out;
    switch (addr & 3) {
    case 0: out = v; break;
    case 1: out = (v << 8) | (m & 0xFF); break;
    case 2: out = (v << 16) | (m & 0xFFFF); break;
    default: out = (v << 24) | (m & 0xFFFFFF); break;
    }
    g_debug_last_store_pc = pc;
    cpu->write_word(a, out);
    return 0;
}
HANDLER(h_lwc2)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    psx_gte_stall(cpu);
    const uint32_t v = psx_cyc_lwc2_read(cpu, addr);
    gte_write_data(cpu, d.rt, v);
    return 0;
}
HANDLER(h_swc2)
{
    const uint32_t addr = ls_address(cpu, pc, d);
    psx_gte_stall(cpu);
    const uint32_t v = gte_read_data(cpu, d.rt);
    g_debug_last_store_pc = pc;
    cpu->write_word(addr, v);
    gte_precision_store_word(addr, d.rt);
    return 0;
}

HANDLER(h_bad_op) { unsupported(pc, d.word, "primary opcode"); return 1; }
HANDLER(h_bad_regimm) { unsupported(pc, d.word, "REGIMM rt"); return 1; }
HANDLER(h_bad_cop0) { unsupported(pc, d.word, "COP0 op"); return 1; }
HANDLER(h_bad_cop2) { unsupported(pc, d.word, "COP2 op"); return 1; }

#undef HANDLER

inline bool icache_on()
{
    return g_psx_icache_active > 0 || (g_psx_icache_active < 0 && psx_icache_enabled());
}

inline void cyc_step(CPUState* cpu, uint32_t reg_mask, uint32_t written_reg)
{
    uint8_t idx = cpu->load_stall_reg;
    if (idx > 32) idx = 32;
    if (cpu->load_stall[idx]) {
        --cpu->load_stall[idx];
    } else if (!g_ls_replay_active) {
        if (g_psx_gcs_recip_q16 != cycle_scale::ONE_Q16) {
            psx_cpu_charge(1);
        } else if (!g_psx_cyc_batch && !g_event_step_conservative && psx_cycle_count + 1 < psx_next_service_cycle) {
            // No device is due before the next cycle: only the counter moves.
            ++psx_cycle_count;
        } else {
            psx_advance_cycles(1);
        }
    }
    reg_mask &= ~1u;
    while (reg_mask) {
        cpu->load_stall[__builtin_ctz(reg_mask)] = 0;
        reg_mask &= reg_mask - 1;
    }
    uint32_t e = cpu->load_last_dest;
    if (written_reg < 32 && e == written_reg) e = 0;
    // A step with no load behind it leaves the interlock alone: the index must
    // stay a valid countdown slot.
    if (e < 32) {
        cpu->load_stall[e] = (uint8_t)cpu->load_stall_arm;
        cpu->load_prev_dest = (uint8_t)e;
        cpu->load_stall_reg = (uint8_t)(cpu->load_stall_reg | e) & 31;
    }
    cpu->load_last_dest = PSX_LOAD_NO_DEST;
}

// What the fast path knows for the whole run: the cycle scale is 1 and no
// conservative stepping runs, so a charge is the counter's own step.
bool s_simple_charge = false;

[[gnu::always_inline]] inline void clear_interlocks(CPUState* cpu, const Decoded& d)
{
    switch (d.clear_count) {
    case 0: break;
    case 1: cpu->load_stall[d.clear[0]] = 0; break;
    case 2: cpu->load_stall[d.clear[0]] = 0; cpu->load_stall[d.clear[1]] = 0; break;
    default:
        cpu->load_stall[d.clear[0]] = 0;
        cpu->load_stall[d.clear[1]] = 0;
        cpu->load_stall[d.clear[2]] = 0;
        break;
    }
}

// The delayed-load rule: the value lands after the next instruction; a load
// already in flight to another register lands first.
[[gnu::always_inline]] inline void queue_delayed_load(CPUState* cpu, uint32_t t, uint32_t value)
{
    if (cpu->pending_load_reg && cpu->pending_load_reg != t) {
        psx_pending_load_land(cpu);
        cpu->gpr[0] = 0;
    }
    cpu->pending_load_reg = t;
    cpu->pending_load_value = value;
    cpu->pending_load_active = 0;
}

// The load issued by this instruction arms its destination's interlock.
[[gnu::always_inline]] inline void arm_last_load(CPUState* cpu)
{
    const uint32_t e = cpu->load_last_dest;
    if (e == PSX_LOAD_NO_DEST) return;
    if (e < 32) {
        cpu->load_stall[e] = (uint8_t)cpu->load_stall_arm;
        cpu->load_prev_dest = (uint8_t)e;
        cpu->load_stall_reg = (uint8_t)(cpu->load_stall_reg | e) & 31;
    }
    cpu->load_last_dest = PSX_LOAD_NO_DEST;
}

// Fetches from KSEG1 bypass the instruction cache: psx_icache_fetch_miss for
// such an address on the fast path (no replay, cache model on), with the
// charge taken as the counter's own step when no device can become due.
constexpr uint32_t UNCACHED_FETCH = 0xA0000000u;
constexpr uint32_t UNCACHED_FETCH_CYCLES = 4;
[[gnu::always_inline]] inline void uncached_fetch(CPUState* cpu)
{
    cpu->load_stall[cpu->load_stall_reg > 32 ? 32 : cpu->load_stall_reg] = 0;
    cpu->load_stall_reg = 0;
    if (s_simple_charge && !g_psx_cyc_batch && !g_psx_cyc_local_acc &&
        psx_cycle_count + UNCACHED_FETCH_CYCLES < psx_next_service_cycle)
        psx_cycle_count += UNCACHED_FETCH_CYCLES;
    else
        psx_advance_cycles(UNCACHED_FETCH_CYCLES);
}

// The issue step of the fast path: cyc_step with the run's modes already known
// (no lockstep replay) and the registers to clear listed.
[[gnu::always_inline]] inline void fast_step(CPUState* cpu, const Decoded& d)
{
    uint8_t idx = cpu->load_stall_reg;
    if (idx > 32) idx = 32;
    if (cpu->load_stall[idx]) {
        --cpu->load_stall[idx];
    } else if (s_simple_charge && !g_psx_cyc_batch && psx_cycle_count + 1 < psx_next_service_cycle) {
        ++psx_cycle_count;
    } else if (g_psx_gcs_recip_q16 != cycle_scale::ONE_Q16) {
        psx_cpu_charge(1);
    } else {
        psx_advance_cycles(1);
    }
    clear_interlocks(cpu, d);
    arm_last_load(cpu);
}

// Whether the delay slot after the branch at pc may have run host code (see
// flag::HOST_CODE); a slot not decoded on the branch's page counts as may.
inline bool slot_may_run_host_code(const Decoded* table, uint32_t pc)
{
    const uint32_t idx = ((pc >> 2) + 1) & (interp::PAGE_WORDS - 1);
    if (idx == 0) return true;
    const Decoded& slot = table[idx];
    return (slot.flags & flag::HOST_CODE) || slot.word != fetch_word(pc + 4);
}

// How many instructions from now may each take their issue cycle as the
// counter's own step: none while a load is in flight or counting down its
// interlock, the batch holds cycles, or the clock charges otherwise. Within
// that many, no device becomes due, so the cycles may be added later together.
// The answer is in cycles: each such instruction takes one, or five where it
// is also fetched past the instruction cache (which moves the interlock index
// to register 0, so that countdown must be idle too).
inline uint64_t simple_charge_budget(const CPUState* cpu)
{
    if (!s_simple_charge || g_psx_cyc_batch || cpu->pending_load_reg || cpu->load_last_dest != PSX_LOAD_NO_DEST)
        return 0;
    const uint8_t idx = cpu->load_stall_reg > 32 ? 32 : cpu->load_stall_reg;
    if (cpu->load_stall[idx] || cpu->load_stall[0] || psx_cycle_count + 1 >= psx_next_service_cycle) return 0;
    return psx_next_service_cycle - psx_cycle_count - 1;
}

// Marks pc executed, as interp_note_exec_pc does, remembering in the entry
// that the mark is set. A RAM mirror marks its own address, so only the
// unmirrored address may skip the test.
[[gnu::always_inline]] inline void mark_executed(uint32_t pc, const Decoded& d)
{
    const uint32_t gen = g_ram_exec_mark_gen;
    const uint32_t phys = pc & 0x1FFFFFFF;
    if (d.marked_gen == gen && phys < g_psx_ram_size) return;
    if ((pc & 3) || phys >= psxmem::RAM_WINDOW) return;
    interp_note_exec_pc(phys);
    if (phys < g_psx_ram_size) d.marked_gen = gen;
}

// Executes and reports the result to the precision shadow, which follows
// every ALU, load, store, multiply/divide and GTE transfer.
int32_t exec_reporting_precision(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t* next)
{
    const uint32_t word = d.word;
    const uint32_t a = cpu->gpr[d.rs], b = cpu->gpr[d.rt];
    const uint32_t addr = a + simm16(word);
    const int32_t result = d.fn(cpu, pc, d, next);
    if (result) return result;
    const uint32_t o = op(word);
    const uint32_t t = d.rt;
    if (o == SPECIAL) {
        const uint32_t f = funct(word);
        if (f >= MULT && f <= DIVU) psx_pgxp_muldiv(cpu, word, cpu->hi, cpu->lo, a, b);
        else if (f == MTHI) psx_pgxp_alu(cpu, word, cpu->hi, a, b);
        else if (f == MTLO) psx_pgxp_alu(cpu, word, cpu->lo, a, b);
        else if (f <= SRAV || f == MFHI || f == MFLO || (f >= ADD && f <= NOR) || f == SLT || f == SLTU)
            psx_pgxp_alu(cpu, word, cpu->gpr[d.rd], a, b);
    } else if (o >= ADDI && o <= LUI) {
        psx_pgxp_alu(cpu, word, cpu->gpr[t], a, o >= ANDI ? imm16(word) : simm16(word));
    } else if (o >= LB && o <= LWR) {
        psx_pgxp_load(cpu, word, addr, cpu->gpr[t]);
    } else if (o >= SB && o <= SWR) {
        psx_pgxp_store(cpu, word, addr, b);
    } else if (o == COP2 && rs(word) < CO) {
        psx_pgxp_cop2(cpu, word, (rs(word) == MF || rs(word) == CF) ? cpu->gpr[t] : b, 0);
    } else if (o == LWC2 || o == SWC2) {
        psx_pgxp_cop2(cpu, word, gte_read_data(cpu, t), addr);
    }
    return result;
}

// The instruction after its load-delay bookkeeping: execution marking, the
// step hooks, the instruction cache, the issue charge and the handler. Fast
// is the decoded path, taken only while the reference timing mode, the step
// and histogram hooks, the precision shadow and lockstep replays are all off.
template <bool Fast>
[[gnu::always_inline]] inline void exec_issue(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t* next,
                                              bool ref_timing)
{
    if constexpr (Fast) {
        mark_executed(pc, d);
    } else {
        const uint32_t phys = pc & 0x1FFFFFFF;
        if (!(pc & 3) && phys < psxmem::RAM_WINDOW) interp_note_exec_pc(phys);
    }
    *next = pc + 4;
    if constexpr (!Fast) {
        if (!ref_timing && g_psx_cpu_step_boundary_callback) psx_cpu_step_boundary_fn(cpu, pc);
        if (g_input_instruction_histogram_active) input_instruction_histogram_sample(pc);
    }
    const bool icache = Fast ? g_psx_icache_active > 0 : (!g_ls_replay_active && icache_on());
    if (icache && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc) {
        if (Fast && pc >= UNCACHED_FETCH) {
            uncached_fetch(cpu);
        } else {
            psx_icache_fetch_miss(cpu, pc);
        }
    }

    if (!(d.flags & flag::CHARGES_IN_LOAD)) {
        if constexpr (Fast) {
            fast_step(cpu, d);
        } else if (ref_timing && (d.flags & flag::COP2_MOVE) && (cpu->cop0[cop0::SR] & cop0::SR_CU2)) {
            cyc_step(cpu, 0, d.rt);
        } else {
            cyc_step(cpu, d.roles, 32);
        }
    }
}

template <bool Fast>
[[gnu::always_inline]] inline int32_t exec_inner(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t* next,
                                                bool ref_timing)
{
    exec_issue<Fast>(cpu, pc, d, next, ref_timing);
    if constexpr (!Fast) {
        if (g_pgxp_active) [[unlikely]] return exec_reporting_precision(cpu, pc, d, next);
    }
    return d.fn(cpu, pc, d, next);
}

// Ages the load in flight on the fast path, before an instruction that is no
// delayed load and writes no register (a plain branch).
[[gnu::always_inline]] inline void age_pending_load(CPUState* cpu)
{
    if (!cpu->pending_load_reg) return;
    if (cpu->pending_load_active) {
        psx_pending_load_land(cpu);
        cpu->pending_load_reg = 0;
        cpu->pending_load_value = 0;
        cpu->pending_load_active = 0;
        cpu->gpr[0] = 0;
    } else {
        cpu->pending_load_active = 1;
    }
}

int32_t fast_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken);

// A branch's decision and target; a register jump's target may be unaligned,
// which the caller turns into an address error.
inline bool branch_outcome(const Decoded& d, const uint32_t* r, uint32_t pc, uint32_t* target)
{
    *target = pc + 4 + d.imm;
    switch (d.branch) {
    case interp::BR_BEQ: return r[d.rs] == r[d.rt];
    case interp::BR_BNE: return r[d.rs] != r[d.rt];
    case interp::BR_BLEZ: return int32_t(r[d.rs]) <= 0;
    case interp::BR_BGTZ: return int32_t(r[d.rs]) > 0;
    case interp::BR_BLTZ: return int32_t(r[d.rs]) < 0;
    case interp::BR_BGEZ: return int32_t(r[d.rs]) >= 0;
    case interp::BR_J: *target = ((pc + 4) & 0xF0000000u) | d.imm; return true;
    default: *target = r[d.rs]; return true;
    }
}

// A plain branch on the fast path: what exec_fetched and the branch's handler
// do, without the calls between them.
[[gnu::always_inline]] inline int32_t exec_plain_branch(CPUState* cpu, uint32_t pc, const Decoded& d)
{
    age_pending_load(cpu);
    s_unpatched = d.word;
    uint32_t next;
    exec_issue<true>(cpu, pc, d, &next, false);
    uint32_t target;
    const bool taken = branch_outcome(d, cpu->gpr, pc, &target);
    if (d.branch == interp::BR_JR && (target & 3)) {
        interp_exception(cpu, EXC_ADEL, target, pc);
        return 1;
    }
    const uint32_t to = taken ? target : pc + 8;
    if (!fast_delay_slot(cpu, pc + 4, to, taken)) cpu->pc = to;
    return 1;
}

// An instruction at a widescreen site whose register result is replaced, or
// whose stored value is widened for the store.
template <bool Fast>
int32_t exec_at_ws_site(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t* next, bool ref_timing,
                        const interp::WsSiteAction& ws)
{
    if (ws.kind == interp::WsSiteAction::STORE) {
        const uint32_t old = cpu->gpr[ws.reg];
        if (ws.reg) cpu->gpr[ws.reg] = ws.value;
        const int32_t rc = exec_inner<Fast>(cpu, pc, d, next, ref_timing);
        if (ws.reg) cpu->gpr[ws.reg] = old;
        return rc;
    }
    if (ws.kind == interp::WsSiteAction::REPLACE) {
        // The widened value stands in for the whole instruction, which could
        // otherwise trap on an overflow the compiled site never sees.
        static const interp::Decoded nop = interp::decode(0);
        const int32_t rc = exec_inner<Fast>(cpu, pc, nop, next, ref_timing);
        if (!rc) set_reg(cpu, ws.reg, ws.value);
        return rc;
    }
    const int32_t rc = exec_inner<Fast>(cpu, pc, d, next, ref_timing);
    if (!rc && ws.kind == interp::WsSiteAction::SET_REG) set_reg(cpu, ws.reg, ws.value);
    return rc;
}

// One instruction with the rules around it: the reference timing mode's
// interrupt offer, the aging of the load in flight, the mods' instruction
// hooks and immediate patches, and the delayed-load and cancel rules.
template <bool Fast>
[[gnu::always_inline]] inline int32_t exec_fetched(CPUState* cpu, uint32_t pc, const Decoded* d, uint32_t* next,
                                                  int32_t in_slot,
                            uint32_t slot_target, int32_t slot_taken, bool ref_timing)
{
    // The fast path's run sets both once for all its instructions.
    if constexpr (!Fast) {
        s_ref_now = ref_timing;
        s_fast_now = false;
    }
    if (!Fast && ref_timing) {
        dirty_ram_checkpoint_enter(pc, (uint32_t)in_slot, slot_target, (uint32_t)slot_taken);
        g_interp_boundary_in_progress = 1;
        psx_cpu_step_boundary_fn(cpu, pc);
        g_interp_boundary_in_progress = 0;
        dirty_ram_checkpoint_leave();
        const uint32_t owner = in_slot ? pc - 4 : pc;
        if ((d->word & 0xFC000000u) != 0x48000000u && precise_irq_deliverable(cpu) &&
            outside_bios_or_dispatchable(owner)) {
            const uint64_t before = g_irq_deliver_count;
            if (!in_slot) {
                cpu->pc = pc;
                g_dirty_safe_resume_pc = pc;
                psx_check_interrupts(cpu);
                if (cpu->pc == 0) cpu->pc = pc;
            } else {
                psx_check_interrupts_delay_slot(cpu, pc, slot_target, slot_taken, d->word);
            }
            sd_watch_line(cpu, in_slot ? "exec_ctx_slot" : "exec_ctx", pc, g_irq_deliver_count != before);
            if (g_irq_deliver_count != before) {
                ++g_slice_irq_taken;
                return 1;
            }
        }
    }

    // Age the load in flight: it lands after the instruction that follows it.
    if (cpu->pending_load_reg) {
        if (cpu->pending_load_active) {
            psx_pending_load_land(cpu);
            cpu->pending_load_reg = 0;
            cpu->pending_load_value = 0;
            cpu->pending_load_active = 0;
            cpu->gpr[0] = 0;
        } else {
            cpu->pending_load_active = 1;
        }
    }

    Decoded patched;
    interp::WsSiteAction ws;
    if constexpr (Fast) {
        s_unpatched = d->word;
    } else {
        const uint32_t word = d->word;
        if (g_psx_mod_instruction_hooks) [[unlikely]] g_mod_services.psx_mod_instruction(cpu, pc, word);
        s_unpatched = word;
        if (g_psx_mod_immediate_live) {
            const uint32_t w = psx_mod_immediate_patch(pc, word);
            if (w != word) {
                patched = interp::decode(w);
                d = &patched;
            }
        }
        // A widescreen cull site: a branch runs forced one way; other kinds
        // are settled around the instruction below.
        if (g_psx_ws_sites_live && interp::ws_site_prepare(cpu, pc, d->word, &ws) &&
            ws.kind == interp::WsSiteAction::BRANCH) [[unlikely]] {
            patched = interp::decode(ws.value);
            d = &patched;
        }
    }

    const uint16_t f = d->flags;
    if ((f & flag::DELAYED_LOAD) || ((f & flag::DELAYED_IF_CU2) && (cpu->cop0[cop0::SR] & cop0::SR_CU2))) {
        const uint32_t t = d->rt;
        const uint32_t old = cpu->gpr[t];
        if (exec_inner<Fast>(cpu, pc, *d, next, ref_timing)) return 1;
        uint32_t loaded = cpu->gpr[t];
        if (!Fast && ws.kind == interp::WsSiteAction::LOAD) [[unlikely]] loaded = interp::ws_site_load(ws, loaded);
        cpu->gpr[t] = old;
        queue_delayed_load(cpu, t, loaded);
        return 0;
    }
    if (cpu->pending_load_reg) {
        const uint32_t dest = (f & flag::DYNAMIC_DEST) ? dynamic_dest(cpu, *d) : d->dest;
        if (dest && dest == cpu->pending_load_reg) {
            cpu->pending_load_reg = 0;
            cpu->pending_load_value = 0;
            cpu->pending_load_active = 0;
        }
    }
    if (Fast || ws.kind == interp::WsSiteAction::NONE || ws.kind == interp::WsSiteAction::BRANCH) [[likely]]
        return exec_inner<Fast>(cpu, pc, *d, next, ref_timing);
    return exec_at_ws_site<Fast>(cpu, pc, *d, next, ref_timing, ws);
}

// Whether the decoded fast path may run now; also notes how it charges.
inline bool fast_modes_hold()
{
    s_simple_charge = g_psx_gcs_recip_q16 == cycle_scale::ONE_Q16 && !g_event_step_conservative;
    return !g_psx_mod_instruction_hooks && !g_psx_mod_immediate_live && !g_psx_ws_sites_live &&
           !g_psx_cpu_step_boundary_callback &&
           !g_input_instruction_histogram_active && !g_pgxp_active && !g_ls_replay_active &&
           g_psx_icache_active >= 0;
}

}  // namespace

namespace interp {

Decoded decode(uint32_t w)
{
    Decoded d{};
    d.fn = h_bad_op;
    d.word = w;
    d.rs = uint8_t(rs(w));
    d.rt = uint8_t(rt(w));
    d.rd = uint8_t(rd(w));
    d.roles = reg_mask_for(w) & ~1u;
    for (uint32_t m = d.roles; m; m &= m - 1) d.clear[d.clear_count++] = uint8_t(__builtin_ctz(m));
    for (uint32_t k = d.clear_count; k < 3 && d.clear_count; ++k) d.clear[k] = d.clear[0];
    const uint32_t o = op(w);
    switch (o) {
    case SPECIAL:
        d.dest = d.rd;
        switch (funct(w)) {
        case SLL: d.fn = h_sll; d.alu = interp::ALU_SLL; d.imm = shamt(w); break;
        case SRL: d.fn = h_srl; d.alu = interp::ALU_SRL; d.imm = shamt(w); break;
        case SRA: d.fn = h_sra; d.alu = interp::ALU_SRA; d.imm = shamt(w); break;
        case SLLV: d.fn = h_sllv; d.alu = interp::ALU_SLLV; break;
        case SRLV: d.fn = h_srlv; d.alu = interp::ALU_SRLV; break;
        case SRAV: d.fn = h_srav; d.alu = interp::ALU_SRAV; break;
        case JR:
            d.fn = h_jr;
            d.dest = 0;
            d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::PLAIN_BRANCH;
            d.branch = interp::BR_JR;
            break;
        case JALR: d.fn = h_jalr; d.flags |= flag::CONTROL | flag::DYNAMIC_DEST | flag::CALLS_OUT | flag::HOST_CODE; break;
        case SYSCALL: d.fn = h_syscall; d.imm = (w >> 6) & 0xFFFFF; d.dest = 0; d.flags |= flag::CALLS_OUT | flag::HOST_CODE; break;
        case BREAK: d.fn = h_break; d.imm = (w >> 6) & 0xFFFFF; d.dest = 0; d.flags |= flag::CALLS_OUT | flag::HOST_CODE; break;
        case MFHI: d.fn = h_mfhi; d.flags |= flag::CALLS_OUT; break;
        case MTHI: d.fn = h_mthi; d.dest = 0; break;
        case MFLO: d.fn = h_mflo; d.flags |= flag::CALLS_OUT; break;
        case MTLO: d.fn = h_mtlo; d.dest = 0; break;
        case MULT: d.fn = h_mult; d.dest = 0; d.flags |= flag::CALLS_OUT; break;
        case MULTU: d.fn = h_multu; d.dest = 0; d.flags |= flag::CALLS_OUT; break;
        case DIV: d.fn = h_div; d.dest = 0; d.flags |= flag::CALLS_OUT; break;
        case DIVU: d.fn = h_divu; d.dest = 0; d.flags |= flag::CALLS_OUT; break;
        case ADD: d.fn = h_add; d.flags |= flag::DYNAMIC_DEST; break;
        case ADDU: d.fn = h_addu; d.alu = interp::ALU_ADDU; break;
        case SUB: d.fn = h_sub; d.flags |= flag::DYNAMIC_DEST; break;
        case SUBU: d.fn = h_subu; d.alu = interp::ALU_SUBU; break;
        case AND: d.fn = h_and; d.alu = interp::ALU_AND; break;
        case OR: d.fn = h_or; d.alu = interp::ALU_OR; break;
        case XOR: d.fn = h_xor; d.alu = interp::ALU_XOR; break;
        case NOR: d.fn = h_nor; d.alu = interp::ALU_NOR; break;
        case SLT: d.fn = h_slt; d.alu = interp::ALU_SLT; break;
        case SLTU: d.fn = h_sltu; d.alu = interp::ALU_SLTU; break;
        default:
            // Unimplemented SPECIAL functions do nothing on this CPU.
            d.fn = h_nop;
            d.dest = 0;
            break;
        }
        break;
    case REGIMM:
        d.imm = simm16(w) << 2;
        d.flags |= flag::CONTROL | flag::CALLS_OUT;
        switch (d.rt) {
        case BLTZ: d.fn = h_bltz; d.flags |= flag::PLAIN_BRANCH; d.branch = interp::BR_BLTZ; break;
        case BGEZ: d.fn = h_bgez; d.flags |= flag::PLAIN_BRANCH; d.branch = interp::BR_BGEZ; break;
        case BLTZAL: d.fn = h_bltzal; d.dest = 31; break;
        case BGEZAL: d.fn = h_bgezal; d.dest = 31; break;
        default: d.fn = h_bad_regimm; break;
        }
        break;
    case J:
        d.fn = h_j;
        d.imm = index26(w) << 2;
        d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::PLAIN_BRANCH;
        d.branch = interp::BR_J;
        break;
    case JAL:
        d.fn = h_jal;
        d.imm = index26(w) << 2;
        d.dest = 31;
        d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::HOST_CODE;
        break;
    case BEQ:
        d.fn = h_beq;
        d.imm = simm16(w) << 2;
        d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::PLAIN_BRANCH;
        d.branch = interp::BR_BEQ;
        break;
    case BNE:
        d.fn = h_bne;
        d.imm = simm16(w) << 2;
        d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::PLAIN_BRANCH;
        d.branch = interp::BR_BNE;
        break;
    case BLEZ:
        d.fn = h_blez;
        d.imm = simm16(w) << 2;
        d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::PLAIN_BRANCH;
        d.branch = interp::BR_BLEZ;
        break;
    case BGTZ:
        d.fn = h_bgtz;
        d.imm = simm16(w) << 2;
        d.flags |= flag::CONTROL | flag::CALLS_OUT | flag::PLAIN_BRANCH;
        d.branch = interp::BR_BGTZ;
        break;
    case ADDI: d.fn = h_addi; d.imm = simm16(w); d.flags |= flag::DYNAMIC_DEST; break;
    case ADDIU: d.fn = h_addiu; d.alu = interp::ALU_ADDIU; d.imm = simm16(w); d.dest = d.rt; break;
    case SLTI: d.fn = h_slti; d.alu = interp::ALU_SLTI; d.imm = simm16(w); d.dest = d.rt; break;
    case SLTIU: d.fn = h_sltiu; d.alu = interp::ALU_SLTIU; d.imm = simm16(w); d.dest = d.rt; break;
    case ANDI: d.fn = h_andi; d.alu = interp::ALU_ANDI; d.imm = imm16(w); d.dest = d.rt; break;
    case ORI: d.fn = h_ori; d.alu = interp::ALU_ORI; d.imm = imm16(w); d.dest = d.rt; break;
    case XORI: d.fn = h_xori; d.alu = interp::ALU_XORI; d.imm = imm16(w); d.dest = d.rt; break;
    case LUI: d.fn = h_lui; d.alu = interp::ALU_LUI; d.imm = imm16(w) << 16; d.dest = d.rt; break;
    case COP0:
        d.flags |= flag::CALLS_OUT | flag::HOST_CODE;
        switch (d.rs) {
        case MF:
            d.fn = h_mfc0;
            if (d.rt && ((MFC0_DELAYED_REGS >> d.rd) & 1)) d.flags |= flag::DELAYED_LOAD;
            break;
        case CF: d.fn = h_mfc0; break;
        case MT:
        case CT: d.fn = h_mtc0; break;
        case CO: d.fn = funct(w) == COP0_RFE ? h_rfe : h_bad_cop0; break;
        default: d.fn = h_bad_cop0; break;
        }
        if ((w & MTC0_SR_MASK) == MTC0_SR_WORD) d.flags |= flag::RUN_STOP;
        break;
    case COP2:
        d.flags |= flag::CALLS_OUT | flag::HOST_CODE;
        if (d.rs >= CO) {
            d.fn = h_gte_command;
            break;
        }
        switch (d.rs) {
        case MF: d.fn = h_mfc2; break;
        case CF: d.fn = h_cfc2; break;
        case MT: d.fn = h_mtc2; break;
        case CT: d.fn = h_ctc2; break;
        default: d.fn = h_bad_cop2; break;
        }
        if (d.rs == MF || d.rs == CF) {
            d.flags |= flag::COP2_MOVE;
            if (d.rt) d.flags |= flag::DELAYED_IF_CU2;
        }
        break;
    case LB: case LH: case LWL: case LW: case LBU: case LHU: case LWR:
        d.imm = simm16(w);
        d.flags |= flag::CHARGES_IN_LOAD | flag::CALLS_OUT;
        if (d.rt) d.flags |= flag::DELAYED_LOAD;
        switch (o) {
        case LB: d.fn = h_lb; d.access = interp::ACC_LB; break;
        case LH: d.fn = h_lh; d.access = interp::ACC_LH; break;
        case LWL: d.fn = h_lwl; break;
        case LW: d.fn = h_lw; d.access = interp::ACC_LW; break;
        case LBU: d.fn = h_lbu; d.access = interp::ACC_LBU; break;
        case LHU: d.fn = h_lhu; d.access = interp::ACC_LHU; break;
        default: d.fn = h_lwr; break;
        }
        break;
    case SB: case SH: case SWL: case SW: case SWR: case LWC2: case SWC2:
        d.imm = simm16(w);
        d.flags |= flag::CALLS_OUT;
        switch (o) {
        case SB: d.fn = h_sb; d.access = interp::ACC_SB; break;
        case SH: d.fn = h_sh; d.access = interp::ACC_SH; break;
        case SWL: d.fn = h_swl; break;
        case SW: d.fn = h_sw; d.access = interp::ACC_SW; break;
        case SWR: d.fn = h_swr; break;
        case LWC2: d.fn = h_lwc2; d.flags |= flag::HOST_CODE; break;
        default: d.fn = h_swc2; d.flags |= flag::HOST_CODE; break;
        }
        break;
    default:
        d.flags |= flag::CALLS_OUT | flag::HOST_CODE;
        break;
    }
    return d;
}

Decoded decode_at(uint32_t pc, uint32_t word)
{
    Decoded d = decode(word);
    // The fast run stores plain RAM itself: a site keeps off it.
    if (d.access >= interp::ACC_SB && interp::store_value_hook_at(pc)) {
        d.fn = h_value_site_store;
        d.access = interp::ACC_NONE;
    }
    return d;
}

}  // namespace interp

extern "C" {

// Code runs from RAM and from the BIOS ROM (the boot path); anything else
// fetches through the RAM mirror as before.
uint32_t fetch_word(uint32_t addr)
{
    interp::DecodedPage** page;
    return interp::source_word(addr, page);
}

uint32_t interp_fetch_instruction(uint32_t pc)
{
    // The reference timing mode executes what the instruction cache holds, so
    // stale code survives self-modification as on the console.
    if (exec_reference_timing_active() && pc < 0xA0000000u && psx_icache_enabled()) {
        const uint32_t slot = (pc >> 2) & 0x3FF;
        if (g_psx_icache_tv[slot] == pc && g_psx_icache_held[slot]) return g_psx_icache_data[slot];
    }
    return fetch_word(pc);
}

int32_t dirty_ram_word_looks_decodable(uint32_t word)
{
    const uint32_t o = op(word);
    if (o > 0x3A) return 0;
    if (o == SPECIAL) {
        constexpr uint64_t ok = (1ull << 0x00) | (1ull << 0x02) | (1ull << 0x03) | (1ull << 0x04) |
                                (1ull << 0x06) | (1ull << 0x07) | (1ull << 0x08) | (1ull << 0x09) |
                                (1ull << 0x0C) | (1ull << 0x0D) | (0xFull << 0x10) | (0xFull << 0x18) |
                                (0xFFull << 0x20) | (1ull << 0x2A) | (1ull << 0x2B);
        return (ok >> funct(word)) & 1;
    }
    if (o == REGIMM) {
        const uint32_t t = rt(word);
        return t == BLTZ || t == BGEZ || t == BLTZAL || t == BGEZAL;
    }
    return (0x05054F7F0005FFFCull >> o) & 1;
}

void interp_cyc_step(CPUState* cpu, uint32_t reg_mask, uint32_t written_reg) { cyc_step(cpu, reg_mask, written_reg); }

void interp_exception(CPUState* cpu, uint32_t code, uint32_t bad_addr, uint32_t pc)
{
    psx_load_value_commit(cpu);
    cpu->cop0[cop0::BADVADDR] = bad_addr;
    uint32_t cause = (cpu->cop0[cop0::CAUSE] & ~(cop0::CAUSE_BD | cop0::CAUSE_EXCCODE_MASK)) |
                     (code << cop0::CAUSE_EXCCODE_SHIFT);
    uint32_t epc = pc;
    // An exception in a delay slot restarts the branch, as the hardware does.
    if (cop0_slot.active && cop0_slot.pc == pc) {
        epc = pc - 4;
        cause |= cop0::CAUSE_BD;
    }
    cpu->cop0[cop0::CAUSE] = cause;
    uint32_t& sr = cpu->cop0[cop0::SR];
    sr = cop0::sr_push(sr);
    cpu->cop0[cop0::EPC] = epc;
    cpu->pc = (sr & cop0::SR_BEV) ? PSX_VECTOR_BEV : PSX_VECTOR_RAM;
    s_exception_taken = 1;
    ls_shadow_record_exception();
}

}  // extern "C"

namespace {
// The page a fast run is on, for its delay slots (page ~0u: none).
struct RunPage {
    uint32_t page = ~0u;
    const uint8_t* src = nullptr;
    const Decoded* table = nullptr;
};
RunPage s_run_page;

// The delay slot on the fast path: a simple instruction with no interlock
// counting down runs lean (it can take no interrupt); anything else as below.
int32_t fast_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken)
{
    const Decoded* slot = nullptr;
    if ((slot_pc >> interp::PAGE_SHIFT) == s_run_page.page) {
        uint32_t word;
        std::memcpy(&word, s_run_page.src + (slot_pc & (interp::PAGE_BYTES - 4)), 4);
        slot = &s_run_page.table[(slot_pc >> 2) & (interp::PAGE_WORDS - 1)];
        if (slot->word != word) slot = &interp::decode_into_cache(slot_pc, word);
    } else {
        slot = &interp::decoded_at(slot_pc);
    }
    const Decoded& d = *slot;
    if (d.flags & flag::CONTROL) {
        unsupported(slot_pc, d.word, "control-transfer in delay slot");
        return 0;
    }
    const InterpSlotMarker saved = cop0_slot;
    const int exc_before = s_exception_taken;
    s_exception_taken = 0;
    cop0_slot.pc = slot_pc;
    cop0_slot.active = 1;
    cop0_slot.next = taken ? target : slot_pc + 4;
    uint32_t slot_next;
    int32_t interrupted = 0;
    if (interp::simple(d.flags) && (g_psx_icache_active <= 0 || g_psx_icache_tv[(slot_pc >> 2) & 0x3FF] == slot_pc) &&
        simple_charge_budget(cpu)) {
        mark_executed(slot_pc, d);
        clear_interlocks(cpu, d);
        ++psx_cycle_count;
        slot_next = slot_pc + 4;
        s_unpatched = d.word;
        d.fn(cpu, slot_pc, d, &slot_next);
    } else {
        const uint64_t irq_before = g_slice_irq_taken;
        const uint64_t delivered_before = g_irq_deliver_count;
        exec_fetched<true>(cpu, slot_pc, &d, &slot_next, 1, target, taken, false);
        interrupted = g_slice_irq_taken != irq_before || g_irq_deliver_count != delivered_before;
    }
    cop0_slot = saved;
    const int exc = s_exception_taken;
    s_exception_taken = exc_before | exc;
    ++g_dirty_ram_insns_run;
    return (interrupted || exc) ? 1 : 0;
}

int32_t delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken, bool ref_timing)
{
    if (s_fast_now) return fast_delay_slot(cpu, slot_pc, target, taken);
    Decoded tmp;
    const uint32_t word = ref_timing ? interp_fetch_instruction(slot_pc) : fetch_word(slot_pc);
    const Decoded* d = &interp::decoded_word(slot_pc, word, tmp);
    if (ref_timing && precise_irq_deliverable(cpu) &&
        psx_irq_opcode_eligible(slot_pc) && outside_bios_or_dispatchable(slot_pc) &&
        outside_bios_or_dispatchable(slot_pc - 4)) {
        if (psx_check_interrupts_delay_slot(cpu, slot_pc, target, taken, d->word)) {
            ++g_slice_irq_taken;
            return 1;
        }
    }
    if (d->flags & flag::CONTROL) {
        unsupported(slot_pc, d->word, "control-transfer in delay slot");
        return 0;
    }
    const uint64_t irq_before = g_slice_irq_taken;
    const uint64_t delivered_before = g_irq_deliver_count;
    const InterpSlotMarker saved = cop0_slot;
    const int exc_before = s_exception_taken;
    s_exception_taken = 0;
    cop0_slot.pc = slot_pc;
    cop0_slot.active = 1;
    cop0_slot.next = taken ? target : slot_pc + 4;
    uint32_t slot_next;
    exec_fetched<false>(cpu, slot_pc, d, &slot_next, 1, target, taken, ref_timing);
    cop0_slot = saved;
    const int exc = s_exception_taken;
    s_exception_taken = exc_before | exc;
    ++g_dirty_ram_insns_run;
    return (g_slice_irq_taken != irq_before || g_irq_deliver_count != delivered_before || exc) ? 1 : 0;
}


// What a fast run charges outside the clock: cycles added to the counter
// later together, and how many more may be before a device could become due.
struct RunClock {
    uint64_t pending = 0;
    uint64_t budget = 0;
    // Code beyond the run's own steps ran (the bus, a general path, an
    // exception) since the last full quiet interrupt check.
    bool outside = false;
    // The last plain branch's delay slot may have run host code (see
    // slot_may_run_host_code).
    bool slot_host = false;
};

// Cycles a run may add to the counter itself from now on: none while the batch
// holds cycles or the clock charges otherwise (see fast_step).
[[gnu::always_inline]] inline uint64_t run_budget(const RunClock& c)
{
    const uint64_t now = psx_cycle_count + c.pending;
    if (!s_simple_charge || g_psx_cyc_batch || now + 1 >= psx_next_service_cycle) return 0;
    return psx_next_service_cycle - now - 1;
}

[[gnu::always_inline]] inline void run_clock_flush(RunClock& c)
{
    psx_cycle_count += c.pending;
    c.pending = 0;
}

// Quiet interrupt checks a run may pass without asking. After a full quiet
// check passed, nothing the check looks at (pending interrupts and their
// mask, SR and CAUSE, exception and deferral state, the idle-skip gate) can
// change while only the run's own steps run and no device is serviced; the
// checks it would count are counted in bulk, and the one that would do the
// periodic maintenance is asked for.
struct QuietWindow {
    bool valid = false;
    uint64_t services = 0;
    uint64_t left = 0;     // checks that may still pass before the maintenance one
    uint64_t elided = 0;   // passed and not yet counted
    uint64_t last_cycle = 0;
    uint32_t last_pc = 0;
    uint32_t prev_to = 0;  // where the check before this one went
    bool watch_loops = false;

    [[gnu::always_inline]] bool pass(const RunClock& c, uint32_t to, uint64_t gen)
    {
        const bool again = to == prev_to;
        prev_to = to;
        if (!valid || c.outside || gen != services || g_psx_savestate_pending || g_psx_cyc_batch ||
            g_psx_cyc_local_acc)
            return false;
        // A check where and when the last full one ran passes uncounted.
        if (psx_cycle_count + c.pending == last_cycle && ((last_pc ^ to) & 0x1FFFFFFFu) == 0) return true;
        // Idle skip looks for a loop coming back to one place, so it is shown
        // the checks that return where the one before went; it measures the
        // stores, device reads and cycles between the checks it sees itself,
        // so those it is not shown cannot make it skip wrongly.
        if (again && watch_loops && !psx_idle_resting(to)) return false;
        if (!left) return false;
        --left;
        ++elided;
        return true;
    }
    void account()
    {
        if (elided) psx_quiet_checks_account(elided);
        elided = 0;
    }
    void open(RunClock& c, uint64_t gen)
    {
        valid = true;
        c.outside = false;
        services = gen;
        watch_loops = psx_idle_skip_on();
        left = psx_quiet_checks_ahead();
        last_cycle = psx_last_irq_check_cycle();
        last_pc = psx_last_irq_check_pc();
    }
};

// Whether RAM loads may be timed in the run itself (what psx_cyc_load_* do on
// the plain-RAM path) and RAM stores made without the bus's hooks; settled
// with the other modes of the run.
bool s_plain_loads = false;
bool s_plain_stores = false;

inline void note_memory_modes(const CPUState* cpu)
{
    s_plain_loads = psx_load_timing_plain_ram() && !psx_reference_timing_active() && !(g_ls_mode | g_ds_recording);
    s_plain_stores = cpu->write_word == psx_write_word && cpu->write_half == psx_write_half &&
                     cpu->write_byte == psx_write_byte && !(memory_get_sr() & cop0::SR_ISC);
}

inline uint8_t& stall_at(CPUState* cpu, uint32_t reg) { return cpu->load_stall[reg <= 32 ? reg : 32]; }

// No load in flight, none about to retire and no interlock counting down.
inline bool load_state_idle(CPUState* cpu)
{
    return !cpu->pending_load_reg && cpu->load_last_dest == PSX_LOAD_NO_DEST && !stall_at(cpu, cpu->load_stall_reg) &&
           !cpu->load_stall[0];
}

// The issue cycle goes to the run's clock unless the interlock countdown absorbs it.
[[gnu::always_inline]] inline void run_issue_cycle(CPUState* cpu, RunClock& c)
{
    uint8_t& stall = stall_at(cpu, cpu->load_stall_reg);
    if (stall) {
        --stall;
    } else {
        ++c.pending;
        --c.budget;
    }
}

// fast_step with its charge taken into the run's clock.
[[gnu::always_inline]] inline void run_step(CPUState* cpu, const Decoded& d, RunClock& c)
{
    run_issue_cycle(cpu, c);
    clear_interlocks(cpu, d);
    arm_last_load(cpu);
}

// The cancel rule: an instruction that writes the register of the load in
// flight discards the load.
[[gnu::always_inline]] inline void cancel_pending_load(CPUState* cpu, const Decoded& d)
{
    if (!cpu->pending_load_reg) return;
    const uint32_t dest = (d.flags & flag::DYNAMIC_DEST) ? dynamic_dest(cpu, d) : d.dest;
    if (dest && dest == cpu->pending_load_reg) {
        cpu->pending_load_reg = 0;
        cpu->pending_load_value = 0;
        cpu->pending_load_active = 0;
    }
}

constexpr int32_t STEP_DECLINED = -1;
// The most a RAM load charges: its issue cycle and the access with no earlier load.
constexpr uint64_t RAM_LOAD_MAX_CYCLES = 8;
constexpr uint32_t RAM_LOAD_ARM = 5;
constexpr uint32_t NO_PREV_DEST = 0x20;

inline uint32_t access_width(uint8_t kind)
{
    switch (kind) {
    case interp::ACC_LB: case interp::ACC_LBU: case interp::ACC_SB: return 1;
    case interp::ACC_LH: case interp::ACC_LHU: case interp::ACC_SH: return 2;
    default: return 4;
    }
}

// A load from RAM as exec_fetched, the handler and the plain-RAM timed load
// do it, with the charges taken into the run's clock.
[[gnu::always_inline]] inline int32_t run_ram_load(CPUState* cpu, uint32_t pc, const Decoded& d, RunClock& c,
                                                   uint32_t* next)
{
    if (c.budget < RAM_LOAD_MAX_CYCLES || !s_plain_loads || g_psx_cyc_local_acc || g_psx_cyc_bb_defer > 0 ||
        psx_in_device_service)
        return STEP_DECLINED;
    // The base as the aging below leaves it.
    uint32_t base = cpu->gpr[d.rs];
    if (d.rs && cpu->pending_load_reg == d.rs && cpu->pending_load_active) base = cpu->pending_load_value;
    const uint32_t addr = base + d.imm;
    const uint32_t width = access_width(d.access);
    if (addr >= psxmem::KSEG2_BASE || (addr & psxmem::PHYS_MASK) >= psxmem::RAM_WINDOW || (addr & (width - 1)))
        return STEP_DECLINED;

    age_pending_load(cpu);
    s_unpatched = d.word;
    mark_executed(pc, d);
    *next = pc + 4;
    // The issue cycle, unless the interlock countdown absorbs it.
    run_issue_cycle(cpu, c);
    // The base is ready; the previous load retires into the countdown.
    if (d.rs) cpu->load_stall[d.rs] = 0;
    const uint32_t prev = cpu->load_last_dest == d.rt ? 0 : cpu->load_last_dest;
    stall_at(cpu, prev) = uint8_t(cpu->load_stall_arm);
    cpu->load_prev_dest = uint8_t(prev);
    cpu->load_stall_reg |= uint8_t(prev & 31);
    stall_at(cpu, cpu->load_stall_reg) = 0;
    cpu->load_stall_reg = 0;
    cpu->load_stall_arm = RAM_LOAD_ARM;
    const uint32_t charge = (cpu->load_prev_dest & NO_PREV_DEST) ? RAM_LOAD_ARM + 2 : RAM_LOAD_ARM;
    c.pending += charge;
    c.budget -= charge;
    cpu->load_last_dest = uint8_t(d.rt);

    const uint8_t* p = g_psx_ram + (addr & psxmem::PHYS_MASK & g_psx_ram_mask);
    uint32_t v;
    switch (d.access) {
    case interp::ACC_LB: v = uint32_t(int32_t(int8_t(*p))); break;
    case interp::ACC_LBU: v = *p; break;
    case interp::ACC_LH: {
        int16_t h;
        std::memcpy(&h, p, 2);
        v = uint32_t(int32_t(h));
        break;
    }
    case interp::ACC_LHU: {
        uint16_t h;
        std::memcpy(&h, p, 2);
        v = h;
        break;
    }
    default: std::memcpy(&v, p, 4); break;
    }
    // The delayed-load rule: the value lands after the next instruction.
    if (const uint32_t t = d.rt) {
        queue_delayed_load(cpu, t, v);
    }
    return 0;
}

// A store as exec_fetched and the handler do it; RAM no component watches is
// written here as the bus would, anything else through the bus.
[[gnu::always_inline]] inline int32_t run_store(CPUState* cpu, uint32_t pc, const Decoded& d, RunClock& c,
                                                uint32_t* next)
{
    if (!c.budget) return STEP_DECLINED;
    age_pending_load(cpu);
    s_unpatched = d.word;
    mark_executed(pc, d);
    *next = pc + 4;
    run_step(cpu, d, c);
    const uint32_t addr = cpu->gpr[d.rs] + d.imm;
    const uint32_t width = access_width(d.access);
    if (addr & (width - 1)) {
        interp_exception(cpu, EXC_ADES, addr, pc);
        return 1;
    }
    g_debug_last_store_pc = pc;
    const uint32_t v = cpu->gpr[d.rt];
    const uint32_t phys = addr & psxmem::PHYS_MASK;
    if (s_plain_stores && addr < psxmem::KSEG2_BASE && phys < psxmem::RAM_WINDOW &&
        !(g_overlay_flush_pending_cycles || g_psx_render_pass_active || (g_ls_mode | g_ds_recording) ||
          g_psx_track_last_store)) [[likely]] {
        const uint32_t off = phys & g_psx_ram_mask;
        if ((g_ram_watch_pages[off >> ram_watch::PAGE_SHIFT] | g_ram_watch_all) == 0) [[likely]] {
            ++g_guest_store_count;
            if (width == 4) {
                std::memcpy(g_psx_ram + off, &v, 4);
            } else if (width == 2) {
                const uint16_t h = uint16_t(v);
                std::memcpy(g_psx_ram + off, &h, 2);
            } else {
                g_psx_ram[off] = uint8_t(v);
            }
            return 0;
        }
    }
    run_clock_flush(c);
    c.outside = true;
    if (width == 4) cpu->write_word(addr, v);
    else if (width == 2) cpu->write_half(addr, v & 0xFFFF);
    else cpu->write_byte(addr, v & 0xFF);
    c.budget = run_budget(c);
    return 0;
}

// A simple instruction's operation: the common arithmetic in line, the rest
// (and anything that may trap) through its handler.
[[gnu::always_inline]] inline int32_t run_simple(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t* next)
{
    uint32_t* g = cpu->gpr;
    const uint32_t a = g[d.rs], b = g[d.rt];
    uint32_t v;
    uint32_t to = d.rd;
    switch (d.alu) {
    case interp::ALU_ADDU: v = a + b; break;
    case interp::ALU_SUBU: v = a - b; break;
    case interp::ALU_AND: v = a & b; break;
    case interp::ALU_OR: v = a | b; break;
    case interp::ALU_XOR: v = a ^ b; break;
    case interp::ALU_NOR: v = ~(a | b); break;
    case interp::ALU_SLT: v = int32_t(a) < int32_t(b) ? 1 : 0; break;
    case interp::ALU_SLTU: v = a < b ? 1 : 0; break;
    case interp::ALU_SLL: v = b << d.imm; break;
    case interp::ALU_SRL: v = b >> d.imm; break;
    case interp::ALU_SRA: v = uint32_t(int32_t(b) >> d.imm); break;
    case interp::ALU_SLLV: v = b << (a & 31); break;
    case interp::ALU_SRLV: v = b >> (a & 31); break;
    case interp::ALU_SRAV: v = uint32_t(int32_t(b) >> (a & 31)); break;
    case interp::ALU_ADDIU: v = a + d.imm; to = d.rt; break;
    case interp::ALU_SLTI: v = int32_t(a) < int32_t(d.imm) ? 1 : 0; to = d.rt; break;
    case interp::ALU_SLTIU: v = a < d.imm ? 1 : 0; to = d.rt; break;
    case interp::ALU_ANDI: v = a & d.imm; to = d.rt; break;
    case interp::ALU_ORI: v = a | d.imm; to = d.rt; break;
    case interp::ALU_XORI: v = a ^ d.imm; to = d.rt; break;
    case interp::ALU_LUI: v = d.imm; to = d.rt; break;
    default: return d.fn(cpu, pc, d, next);
    }
    g[to] = v;
    g[0] = 0;
    return 0;
}

// One instruction of a fast run done in the run itself, or STEP_DECLINED
// (nothing done) where it needs the general path. Cost is its issue cycles as
// the instruction cache leaves them (~0u for a cached miss).
[[gnu::always_inline]] inline int32_t run_inline(CPUState* cpu, uint32_t pc, const Decoded& d, uint32_t cost,
                                                 RunClock& c, uint32_t* next)
{
    if (interp::simple(d.flags)) {
        if (cost == 1) [[likely]] {
            if (!c.budget) return STEP_DECLINED;
            if (cpu->pending_load_reg) {
                age_pending_load(cpu);
                cancel_pending_load(cpu, d);
            }
            mark_executed(pc, d);
            run_step(cpu, d, c);
        } else {
            // Fetched past the instruction cache: as uncached_fetch and fast_step.
            if (c.budget < cost || !load_state_idle(cpu)) return STEP_DECLINED;
            mark_executed(pc, d);
            stall_at(cpu, cpu->load_stall_reg) = 0;
            cpu->load_stall_reg = 0;
            clear_interlocks(cpu, d);
            c.pending += cost;
            c.budget -= cost;
        }
        *next = pc + 4;
        s_unpatched = d.word;
        return run_simple(cpu, pc, d, next);
    }
    if (cost != 1 || d.access == interp::ACC_NONE) return STEP_DECLINED;
    if (d.access >= interp::ACC_SB) return run_store(cpu, pc, d, c, next);
    return run_ram_load(cpu, pc, d, c, next);
}

// A plain branch and its delay slot in the run itself where both can be
// (exec_plain_branch and fast_delay_slot otherwise).
[[gnu::always_inline]] inline int32_t run_plain_branch(CPUState* cpu, uint32_t pc, const Decoded& d, RunClock& c,
                                                       const uint8_t* src, const Decoded* table, uint32_t page,
                                                       bool icache)
{
    age_pending_load(cpu);
    s_unpatched = d.word;
    mark_executed(pc, d);
    run_step(cpu, d, c);
    uint32_t target;
    const bool taken = branch_outcome(d, cpu->gpr, pc, &target);
    if (d.branch == interp::BR_JR && (target & 3)) {
        interp_exception(cpu, EXC_ADEL, target, pc);
        c.outside = true;
        c.slot_host = false;
        return 1;
    }
    const uint32_t to = taken ? target : pc + 8;
    const uint32_t slot_pc = pc + 4;
    const Decoded* slot;
    c.slot_host = (slot_pc >> interp::PAGE_SHIFT) != page;
    if (!c.slot_host) {
        uint32_t word;
        std::memcpy(&word, src + (slot_pc & (interp::PAGE_BYTES - 4)), 4);
        slot = &table[(slot_pc >> 2) & (interp::PAGE_WORDS - 1)];
        if (slot->word != word) [[unlikely]]
            slot = &interp::decode_into_cache(slot_pc, word);
    } else {
        slot = &interp::decoded_at(slot_pc);
    }
    uint32_t cost = 1;
    if (icache && g_psx_icache_tv[(slot_pc >> 2) & 0x3FF] != slot_pc)
        cost = slot_pc >= UNCACHED_FETCH ? UNCACHED_FETCH_CYCLES + 1 : ~0u;
    const InterpSlotMarker saved = cop0_slot;
    const int exc_before = s_exception_taken;
    s_exception_taken = 0;
    cop0_slot.pc = slot_pc;
    cop0_slot.active = 1;
    cop0_slot.next = taken ? target : slot_pc + 4;
    uint32_t slot_next;
    const int32_t rc = (slot->flags & flag::CONTROL) ? STEP_DECLINED : run_inline(cpu, slot_pc, *slot, cost, c, &slot_next);
    cop0_slot = saved;
    if (rc == STEP_DECLINED) {
        s_exception_taken = exc_before;
        run_clock_flush(c);
        c.outside = true;
        c.slot_host = true;
        if (!fast_delay_slot(cpu, slot_pc, to, taken)) cpu->pc = to;
        c.budget = run_budget(c);
        return 1;
    }
    const int exc = s_exception_taken;
    s_exception_taken = exc_before | exc;
    ++g_dirty_ram_insns_run;
    if (exc) c.outside = true;
    else cpu->pc = to;
    return 1;
}

// Control goes from the instruction at `from` to `to`, leaving an unmarked page for a marked one.
inline bool enters_marked(const uint32_t* pages, uint32_t from, uint32_t to)
{
    return pages && interp_page_marked(pages, to) && !interp_page_marked(pages, from);
}

}  // namespace

extern "C" {

int32_t exec_one_fetched_context(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next,
                                 int32_t in_slot, uint32_t slot_target, int32_t slot_taken)
{
    Decoded tmp;
    return exec_fetched<false>(cpu, pc, &interp::decoded_word(pc, word, tmp), next, in_slot, slot_target,
                               slot_taken, exec_reference_timing_active());
}

int32_t exec_one_fetched_known_mode(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next,
                                    int32_t ref_timing)
{
    Decoded tmp;
    return exec_fetched<false>(cpu, pc, &interp::decoded_word(pc, word, tmp), next, 0, 0, 0, ref_timing != 0);
}

int32_t exec_one(CPUState* cpu, uint32_t pc, uint32_t* next)
{
    if (!exec_precise_mode() && exec_reference_timing_active() && precise_irq_deliverable(cpu) &&
        psx_irq_opcode_eligible(pc) && outside_bios_or_dispatchable(pc)) {
        cpu->pc = pc;
        g_dirty_safe_resume_pc = pc;
        const uint64_t before = g_irq_deliver_count;
        psx_check_interrupts(cpu);
        sd_watch_line(cpu, "dirty_irq_before", pc, g_irq_deliver_count != before);
        if (g_irq_deliver_count != before) {
            ++g_sd_nd_taken;
            if (cpu->pc == 0) cpu->pc = pc;
            return 1;
        }
        if (g_sd_nd_declined_by_check++ == 0) g_sd_nd_first_declined_pc = pc;
    }
    return exec_one_fetched_context(cpu, pc, interp_fetch_instruction(pc), next, 0, 0, 0);
}

int32_t exec_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken)
{
    s_fast_now = false;
    return delay_slot(cpu, slot_pc, target, taken, exec_reference_timing_active());
}

int32_t interp_fast_path_ready(int32_t ref_timing)
{
    if (ref_timing) return 0;
    if (g_psx_icache_active < 0) psx_icache_enabled();
    return fast_modes_hold() ? 1 : 0;
}

void interp_run_fast(CPUState* cpu, uint32_t pc, const InterpRunLimits& limits, InterpRun* out)
{
    const Decoded* table = nullptr;
    const uint8_t* src = nullptr;
    uint32_t page = 0;
    // The run's page: its source bytes and decoded table, found once per page.
    bool unmirrored = false;
    auto enter_page = [&](uint32_t at) {
        interp::DecodedPage** slot;
        src = interp::page_source(at, slot);
        table = interp::table_for(slot)->insn;
        page = at >> interp::PAGE_SHIFT;
        unmirrored = (at & 0x1FFFFFFF) < g_psx_ram_size;
        s_run_page = {page, src, table};
    };
    enter_page(pc);
    uint64_t services = g_psx_device_gen;
    s_ref_now = false;
    s_fast_now = true;
    bool icache = g_psx_icache_active > 0;
    note_memory_modes(cpu);
    // Instructions charge into clk.pending, added to the clock before anything
    // else can look at it, while clk.budget says how many more cycles may.
    RunClock clk;
    clk.budget = run_budget(clk);
    QuietWindow quiet;
    uint32_t cur = pc, next = pc + 4, executed = 0, word;
    int32_t r;
    for (;;) {
        std::memcpy(&word, src + (cur & (interp::PAGE_BYTES - 4)), 4);
        const Decoded* d = &table[(cur >> 2) & (interp::PAGE_WORDS - 1)];
        if (d->word != word) [[unlikely]]
            d = &interp::decode_into_cache(cur, word);
        const uint16_t f = d->flags;
        uint32_t cost = 1;
        if (icache && g_psx_icache_tv[(cur >> 2) & 0x3FF] != cur)
            cost = cur >= UNCACHED_FETCH ? UNCACHED_FETCH_CYCLES + 1 : ~0u;
        bool slot_host = false;
        r = run_inline(cpu, cur, *d, cost, clk, &next);
        // Straight on within the page: what follows below for an instruction
        // done in the run with nothing to stop it, with the tests it cannot
        // need left out.
        if (r == 0 && executed + 1 < limits.limit && next != limits.stop_pc && (next & (interp::PAGE_BYTES - 1)) &&
            g_psx_device_gen == services) [[likely]] {
            ++executed;
            ++g_dirty_ram_insns_run;
            cur = next;
            continue;
        }
        if (r == STEP_DECLINED) {
            if (f & flag::PLAIN_BRANCH) {
                if (cost == 1 && clk.budget) {
                    r = run_plain_branch(cpu, cur, *d, clk, src, table, page, icache);
                    slot_host = clk.slot_host;
                } else {
                    run_clock_flush(clk);
                    clk.outside = true;
                    r = exec_plain_branch(cpu, cur, *d);
                    clk.budget = 0;
                    slot_host = slot_may_run_host_code(table, cur);
                }
                next = cur + 4;
            } else {
                run_clock_flush(clk);
                clk.outside = true;
                r = exec_fetched<true>(cpu, cur, d, &next, 0, 0, 0, false);
                clk.budget = r ? 0 : run_budget(clk);
                if (f & flag::CONTROL) slot_host = slot_may_run_host_code(table, cur);
            }
        } else if (r) {
            clk.outside = true;  // an exception
        }
        ++executed;
        if (executed >= limits.limit || (f & flag::RUN_STOP)) break;
        // Code outside the interpreter (device service with the host's frame
        // work, hooks, a nested call) may have switched a mode the fast path
        // relies on. A branch ran its delay slot too.
        if ((f & flag::HOST_CODE) || g_psx_device_gen != services || slot_host) {
            if (!fast_modes_hold()) break;
            services = g_psx_device_gen;
            s_ref_now = false;
            s_fast_now = true;
            icache = g_psx_icache_active > 0;
            note_memory_modes(cpu);
            if (!s_simple_charge) clk.budget = 0;
            s_run_page = {page, src, table};
        }
        uint32_t to;
        if (r == 0) {
            to = next;
            if (to == limits.stop_pc) break;
            if ((to >> interp::PAGE_SHIFT) != page) {
                if (!limits.cross_pages || enters_marked(limits.entry_pages, cur, to)) break;
                enter_page(to);
            }
        } else {
            // Followed only where the caller would pump a quiet interrupt
            // check and go on: the same checks, in its order.
            if (g_unsupported_seen || limits.transfers == INTERP_TRANSFERS_NONE) break;
            to = cpu->pc;
            if (to == 0 || to == limits.stop_pc) break;
            if (limits.stop_pages && interp_page_marked(limits.stop_pages, to)) break;
            if ((to >> interp::PAGE_SHIFT) != page && enters_marked(limits.entry_pages, cur, to)) break;
            if (limits.transfers == INTERP_TRANSFERS_DIRTY_PAGE) {
                if (g_psx_call_bail || g_rfe_escape_pending ||
                    (to >> interp::PAGE_SHIFT) != page || ((limits.counted + executed) & 4095) == 0 ||
                    g_overlay_loader_installed || g_psx_mod_function_entry_hooks || g_psx_mod_function_replacements)
                    break;
            }
            if (!quiet.pass(clk, to, services)) {
                run_clock_flush(clk);
                quiet.account();
                if (!psx_check_interrupts_quiet_at(cpu, to)) break;
                quiet.open(clk, services);
            }
            // The pump's record, made after this instruction is counted.
            g_dirty_last_pump_insns = g_dirty_ram_insns_run + 1;
            if ((to >> interp::PAGE_SHIFT) != page) enter_page(to);
            clk.budget = run_budget(clk);
        }
        // Counted as each one completes, so an escape out of a later one
        // leaves the count where the instruction-by-instruction loops leave it.
        ++g_dirty_ram_insns_run;
        if (r && (f & flag::PLAIN_BRANCH) && to <= cur && !wait_loop::known_ordinary(to, cur)) {
            // The observation reads the clock and the checks' count.
            run_clock_flush(clk);
            quiet.account();
            clk.outside = true;
            const bool polls = limits.transfers == INTERP_TRANSFERS_DIRTY_PAGE;
            const uint64_t skipped =
                wait_loop::at_head(cpu, to, cur, wait_loop::RunBounds{limits.counted, executed, limits.limit, polls});
            if (skipped) {
                if (polls) executed += uint32_t(skipped);
                clk.budget = run_budget(clk);
            }
        }
        cur = to;
    }
    wait_loop::forget();
    run_clock_flush(clk);
    quiet.account();
    s_run_page = RunPage{};
    out->pc = cur;
    out->next = next;
    out->executed = executed;
    out->result = r;
    out->word = word;
}

void interp_init(void) {}
int32_t interp_step(void) { return 0; }
int32_t interp_run(void) { return 0; }
int32_t interp_hit_breakpoint(void) { return 0; }
int32_t interp_break_add(uint32_t) { return -1; }
int32_t interp_break_remove(uint32_t) { return 0; }
void interp_break_clear_all(void) {}
void interp_trace_enable(int32_t) {}
int32_t interp_trace_count(void) { return 0; }
int32_t interp_trace_get(int32_t, uint8_t*) { return 0; }

}  // extern "C"
