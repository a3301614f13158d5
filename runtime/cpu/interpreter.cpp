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
#include "runtime/hw/cycle_scale.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "runtime/gte/pgxp_shadow.h"

using namespace mips;

extern "C" {
int32_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = "";
uint64_t g_slice_irq_taken = 0;
uint64_t g_sd_nd_taken = 0;
uint64_t g_sd_nd_declined_by_check = 0;
uint32_t g_sd_nd_first_declined_pc = 0;
int32_t g_interp_boundary_in_progress = 0;
InterpSlotMarker cop0_slot = {0, 0};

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

// MFC0 reads of these registers behave as delayed loads.
constexpr uint32_t MFC0_DELAYED_REGS = 0xFBE8;
constexpr uint32_t BIOS_WINDOW_MASK = 0x1FF80000;
constexpr uint32_t BIOS_WINDOW = 0x1FC00000;

// Set by interp_exception so a branch does not overwrite the vector it chose.
int s_exception_taken = 0;
// The reference timing mode of the instruction now executing, so that its
// delay slot need not ask again.
bool s_ref_now = false;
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

inline uint32_t mem_address(CPUState* cpu, uint32_t pc, uint32_t unpatched, uint32_t addr)
{
    if (g_psx_mod_instruction_hooks) return g_mod_services.psx_mod_memory_address(cpu, pc, unpatched, addr);
    return addr;
}

// The register an instruction writes (other than a delayed load), for the
// rule that a later write cancels a load still in its delay slot. 0 = none.
uint32_t plain_dest(const CPUState* cpu, uint32_t word)
{
    const uint32_t o = op(word);
    switch (o) {
    case JAL: return 31;
    case REGIMM: return (rt(word) == BLTZAL || rt(word) == BGEZAL) ? 31 : 0;
    case SPECIAL: {
        const uint32_t f = funct(word);
        const uint32_t a = cpu->gpr[rs(word)], b = cpu->gpr[rt(word)];
        switch (f) {
        case JALR: return (cpu->gpr[rs(word)] & 3) == 0 ? rd(word) : 0;
        case SLL: case SRL: case SRA: case SLLV: case SRLV: case SRAV:
        case MFHI: case MFLO: case ADDU: case SUBU: case AND: case OR: case XOR: case NOR:
        case SLT: case SLTU:
            return rd(word);
        case ADD: {
            const uint32_t r = a + b;
            return ((~(a ^ b) & (a ^ r)) >> 31) ? 0 : rd(word);
        }
        case SUB: {
            const uint32_t r = a - b;
            return (((a ^ b) & (a ^ r)) >> 31) ? 0 : rd(word);
        }
        default: return 0;
        }
    }
    case ADDI: {
        const uint32_t a = cpu->gpr[rs(word)], b = simm16(word), r = a + b;
        return ((~(a ^ b) & (a ^ r)) >> 31) ? 0 : rt(word);
    }
    default:
        return (o >= ADDIU && o <= LUI) ? rt(word) : 0;
    }
}

bool is_delayed_load(const CPUState* cpu, uint32_t word)
{
    const uint32_t o = op(word);
    if (o >= LB && o <= LWR) return true;
    if (o == COP0 && rs(word) == MF) return (MFC0_DELAYED_REGS >> rd(word)) & 1;
    if (o == COP2 && (rs(word) == MF || rs(word) == CF)) return cpu->cop0[cop0::SR] & cop0::SR_CU2;
    return false;
}

// An interrupt requested by software (MTC0 to SR or CAUSE) is taken at once.
int software_interrupt_after_write(CPUState* cpu, uint32_t pc)
{
    const uint32_t sr = cpu->cop0[cop0::SR];
    if (!(sr & cop0::SR_IEC) || !(sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW)) return 0;
    const uint32_t resume = pc + 4;
    cpu->pc = resume;
    g_dirty_safe_resume_pc = resume;
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = 0;
    return cpu->pc != resume ? 1 : 0;
}

int exec_branch(CPUState* cpu, uint32_t pc, uint32_t target, bool taken)
{
    if (delay_slot(cpu, pc + 4, taken ? target : pc + 8, taken, s_ref_now)) return 1;
    cpu->pc = taken ? target : pc + 8;
    return 1;
}

int exec_call(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t* next, bool jalr)
{
    if (delay_slot(cpu, pc + 4, target, 1, s_ref_now)) return 1;
    if (exec_calls_follow_native(pc)) return interp_call(cpu, pc, target, next, jalr ? 1 : 0);
    cpu->pc = target;
    return 1;
}

int exec_special(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next)
{
    uint32_t* r = cpu->gpr;
    const uint32_t s = rs(word), t = rt(word), d = rd(word);
    switch (funct(word)) {
    case SLL: set_reg(cpu, d, r[t] << shamt(word)); return 0;
    case SRL: set_reg(cpu, d, r[t] >> shamt(word)); return 0;
    case SRA: set_reg(cpu, d, (uint32_t)((int32_t)r[t] >> shamt(word))); return 0;
    case SLLV: set_reg(cpu, d, r[t] << (r[s] & 31)); return 0;
    case SRLV: set_reg(cpu, d, r[t] >> (r[s] & 31)); return 0;
    case SRAV: set_reg(cpu, d, (uint32_t)((int32_t)r[t] >> (r[s] & 31))); return 0;
    case JR: {
        const uint32_t target = r[s];
        if (target & 3) {
            interp_exception(cpu, EXC_ADEL, target, pc);
            return 1;
        }
        return exec_branch(cpu, pc, target, true);
    }
    case JALR: {
        const uint32_t target = r[s];
        if (target & 3) {
            interp_exception(cpu, EXC_ADEL, target, pc);
            return 1;
        }
        set_reg(cpu, d, pc + 8);
        if (d == 31) return exec_call(cpu, pc, target, next, true);
        return exec_branch(cpu, pc, target, true);
    }
    case SYSCALL:
        cpu->pc = pc;
        return psx_syscall(cpu, (word >> 6) & 0xFFFFF) ? 1 : (cpu->pc != 0 ? 1 : 0);
    case BREAK:
        if (!(cop0_slot.active && cop0_slot.pc == pc) && psx_break_enter_guest_vector(cpu, pc)) return 1;
        psx_break(cpu, (word >> 6) & 0xFFFFF, pc);
        return 1;
    case MFHI: psx_muldiv_stall(cpu); set_reg(cpu, d, cpu->hi); return 0;
    case MTHI: cpu->hi = r[s]; return 0;
    case MFLO: psx_muldiv_stall(cpu); set_reg(cpu, d, cpu->lo); return 0;
    case MTLO: cpu->lo = r[s]; return 0;
    case MULT: {
        const int64_t p = (int64_t)(int32_t)r[s] * (int64_t)(int32_t)r[t];
        cpu->lo = (uint32_t)p;
        cpu->hi = (uint32_t)((uint64_t)p >> 32);
        psx_muldiv_set(cpu, psx_mult_latency_s((int32_t)r[s]));
        return 0;
    }
    case MULTU: {
        const uint64_t p = (uint64_t)r[s] * r[t];
        cpu->lo = (uint32_t)p;
        cpu->hi = (uint32_t)(p >> 32);
        psx_muldiv_set(cpu, psx_mult_latency_u(r[s]));
        return 0;
    }
    case DIV: {
        const int32_t n = (int32_t)r[s], q = (int32_t)r[t];
        if (q == 0) {
            cpu->lo = n < 0 ? 1 : 0xFFFFFFFFu;
            cpu->hi = (uint32_t)n;
        } else if ((uint32_t)n == 0x80000000u && q == -1) {
            cpu->lo = 0x80000000u;
            cpu->hi = 0;
        } else {
            cpu->lo = (uint32_t)(n / q);
            cpu->hi = (uint32_t)(n % q);
        }
        psx_muldiv_set(cpu, 37);
        return 0;
    }
    case DIVU: {
        const uint32_t n = r[s], q = r[t];
        if (q == 0) {
            cpu->lo = 0xFFFFFFFFu;
            cpu->hi = n;
        } else {
            cpu->lo = n / q;
            cpu->hi = n % q;
        }
        psx_muldiv_set(cpu, 37);
        return 0;
    }
    case ADD: {
        const uint32_t a = r[s], b = r[t], v = a + b;
        if ((~(a ^ b) & (a ^ v)) >> 31) {
            interp_exception(cpu, EXC_OV, 0, pc);
            return 1;
        }
        set_reg(cpu, d, v);
        return 0;
    }
    case ADDU: set_reg(cpu, d, r[s] + r[t]); return 0;
    case SUB: {
        const uint32_t a = r[s], b = r[t], v = a - b;
        if (((a ^ b) & (a ^ v)) >> 31) {
            interp_exception(cpu, EXC_OV, 0, pc);
            return 1;
        }
        set_reg(cpu, d, v);
        return 0;
    }
    case SUBU: set_reg(cpu, d, r[s] - r[t]); return 0;
    case AND: set_reg(cpu, d, r[s] & r[t]); return 0;
    case OR: set_reg(cpu, d, r[s] | r[t]); return 0;
    case XOR: set_reg(cpu, d, r[s] ^ r[t]); return 0;
    case NOR: set_reg(cpu, d, ~(r[s] | r[t])); return 0;
    case SLT: set_reg(cpu, d, (int32_t)r[s] < (int32_t)r[t] ? 1 : 0); return 0;
    case SLTU: set_reg(cpu, d, r[s] < r[t] ? 1 : 0); return 0;
    default:
        // Unimplemented SPECIAL functions do nothing on this CPU.
        return 0;
    }
}

int exec_regimm(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next)
{
    const uint32_t t = rt(word);
    const int32_t v = (int32_t)cpu->gpr[rs(word)];
    const uint32_t target = pc + 4 + (simm16(word) << 2);
    switch (t) {
    case BLTZ: return exec_branch(cpu, pc, target, v < 0);
    case BGEZ: return exec_branch(cpu, pc, target, v >= 0);
    case BLTZAL:
    case BGEZAL: {
        const bool taken = t == BLTZAL ? v < 0 : v >= 0;
        set_reg(cpu, 31, pc + 8);
        return exec_branch(cpu, pc, target, taken);
    }
    default:
        unsupported(pc, word, "REGIMM rt");
        return 1;
    }
    (void)next;
}

int exec_cop0(CPUState* cpu, uint32_t pc, uint32_t word)
{
    const uint32_t s = rs(word), t = rt(word), d = rd(word);
    switch (s) {
    case MF:
    case CF:
        set_reg(cpu, t, cpu->cop0[d]);
        cpu->load_last_dest = (uint8_t)t;
        cpu->load_stall_arm = 0;
        return 0;
    case MT:
    case CT:
        if (d == cop0::CAUSE)
            cpu->cop0[d] = (cpu->cop0[d] & ~cop0::CAUSE_SW) | (cpu->gpr[t] & cop0::CAUSE_SW);
        else
            cpu->cop0[d] = cpu->gpr[t];
        if (d == cop0::SR || d == cop0::CAUSE) return software_interrupt_after_write(cpu, pc);
        return 0;
    case CO:
        if (funct(word) == COP0_RFE) {
            uint32_t& sr = cpu->cop0[cop0::SR];
            sr = cop0::sr_rfe(sr);
            psx_rfe_mark_escape();
            return 0;
        }
        break;
    default:
        break;
    }
    unsupported(pc, word, "COP0 op");
    return 1;
}

int exec_cop2(CPUState* cpu, uint32_t pc, uint32_t word)
{
    const uint32_t s = rs(word), t = rt(word), d = rd(word);
    if (s >= CO) {
        gte_execute(cpu, word & 0x1FFFFFF);
        return 0;
    }
    switch (s) {
    case MF: psx_gte_read(cpu, t); set_reg(cpu, t, gte_read_data(cpu, d)); return 0;
    case CF: psx_gte_read(cpu, t); set_reg(cpu, t, gte_read_ctrl(cpu, d)); return 0;
    case MT: psx_gte_stall(cpu); gte_write_data(cpu, d, cpu->gpr[t]); return 0;
    case CT: psx_gte_stall(cpu); gte_write_ctrl(cpu, d, cpu->gpr[t]); return 0;
    default:
        unsupported(pc, word, "COP2 op");
        return 1;
    }
}

// The value a partial-word load merges with: the load still in flight for
// that register wins over the register's current contents.
inline uint32_t merge_base(const CPUState* cpu, uint32_t r)
{
    if (cpu->pending_load_reg == r && r != 0) return cpu->pending_load_value;
    return cpu->gpr[r];
}

int exec_load_store(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t unpatched)
{
    const uint32_t o = op(word), t = rt(word), base = rs(word);
    const uint32_t srcmask = 1u << base;
    const uint32_t addr = mem_address(cpu, pc, unpatched, cpu->gpr[base] + simm16(word));
    switch (o) {
    case LB: set_reg(cpu, t, (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(cpu, addr, t, srcmask)); return 0;
    case LBU: set_reg(cpu, t, psx_cyc_load_byte(cpu, addr, t, srcmask)); return 0;
    case LH:
    case LHU: {
        if (addr & 1) {
            interp_exception(cpu, EXC_ADEL, addr, pc);
            return 1;
        }
        const uint32_t v = psx_cyc_load_half(cpu, addr, t, srcmask);
        set_reg(cpu, t, o == LH ? (uint32_t)(int32_t)(int16_t)v : (v & 0xFFFF));
        return 0;
    }
    case LW:
        if (addr & 3) {
            interp_exception(cpu, EXC_ADEL, addr, pc);
            return 1;
        }
        set_reg(cpu, t, psx_cyc_load_word(cpu, addr, t, srcmask));
        return 0;
    case LWL: {
        const uint32_t old = merge_base(cpu, t);
        const uint32_t m = psx_cyc_load_word(cpu, addr & ~3u, t, srcmask);
        uint32_t v;
        switch (addr & 3) {
        case 0: v = (m << 24) | (old & 0x00FFFFFF); break;
        case 1: v = (m << 16) | (old & 0x0000FFFF); break;
        case 2: v = (m << 8) | (old & 0x000000FF); break;
        default: v = m; break;
        }
        set_reg(cpu, t, v);
        return 0;
    }
    case LWR: {
        const uint32_t old = merge_base(cpu, t);
        const uint32_t m = psx_cyc_load_word(cpu, addr & ~3u, t, srcmask);
        uint32_t v;
        switch (addr & 3) {
        case 0: v = m; break;
        case 1: v = (m >> 8) | (old & 0xFF000000); break;
        case 2: v = (m >> 16) | (old & 0xFFFF0000); break;
        default: v = (m >> 24) | (old & 0xFFFFFF00); break;
        }
        set_reg(cpu, t, v);
        return 0;
    }
    case SB:
        g_debug_last_store_pc = pc;
        cpu->write_byte(addr, cpu->gpr[t] & 0xFF);
        return 0;
    case SH:
        if (addr & 1) {
            interp_exception(cpu, EXC_ADES, addr, pc);
            return 1;
        }
        g_debug_last_store_pc = pc;
        cpu->write_half(addr, cpu->gpr[t] & 0xFFFF);
        return 0;
    case SW:
        if (addr & 3) {
            interp_exception(cpu, EXC_ADES, addr, pc);
            return 1;
        }
        g_debug_last_store_pc = pc;
        cpu->write_word(addr, cpu->gpr[t]);
        return 0;
    case SWL: {
        const uint32_t a = addr & ~3u, m = cpu->read_word(a), v = cpu->gpr[t];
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
    case SWR: {
        const uint32_t a = addr & ~3u, m = cpu->read_word(a), v = cpu->gpr[t];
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
    case LWC2: {
        psx_gte_stall(cpu);
        const uint32_t v = psx_cyc_lwc2_read(cpu, addr);
        gte_write_data(cpu, t, v);
        return 0;
    }
    case SWC2: {
        psx_gte_stall(cpu);
        const uint32_t v = gte_read_data(cpu, t);
        g_debug_last_store_pc = pc;
        cpu->write_word(addr, v);
        gte_precision_store_word(addr, t);
        return 0;
    }
    default:
        return 0;
    }
}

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

int exec_decoded(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t unpatched, uint32_t* next);

// Executes and reports the result to the precision shadow, which follows
// every ALU, load, store, multiply/divide and GTE transfer.
int exec_reporting_precision(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t unpatched, uint32_t* next)
{
    const uint32_t a = cpu->gpr[rs(word)], b = cpu->gpr[rt(word)];
    const uint32_t addr = a + simm16(word);
    const int result = exec_decoded(cpu, pc, word, unpatched, next);
    if (result) return result;
    const uint32_t o = op(word);
    const uint32_t t = rt(word);
    if (o == SPECIAL) {
        const uint32_t f = funct(word);
        if (f >= MULT && f <= DIVU) psx_pgxp_muldiv(cpu, word, cpu->hi, cpu->lo, a, b);
        else if (f == MTHI) psx_pgxp_alu(cpu, word, cpu->hi, a, b);
        else if (f == MTLO) psx_pgxp_alu(cpu, word, cpu->lo, a, b);
        else if (f <= SRAV || f == MFHI || f == MFLO || (f >= ADD && f <= NOR) || f == SLT || f == SLTU)
            psx_pgxp_alu(cpu, word, cpu->gpr[rd(word)], a, b);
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

int exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t unpatched,
                           uint32_t* next, bool ref_timing)
{
    const uint32_t phys = pc & 0x1FFFFFFF;
    if (!(pc & 3) && phys < psxmem::RAM_WINDOW) interp_note_exec_pc(phys);
    *next = pc + 4;
    if (!ref_timing && g_psx_cpu_step_boundary_callback) psx_cpu_step_boundary_fn(cpu, pc);
    if (g_input_instruction_histogram_active) input_instruction_histogram_sample(pc);
    if (!g_ls_replay_active && icache_on() && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc)
        psx_icache_fetch_miss(cpu, pc);

    const uint32_t o = op(word);
    if (!(o >= LB && o <= LWR)) {
        if (ref_timing && o == COP2 && (rs(word) == MF || rs(word) == CF) &&
            (cpu->cop0[cop0::SR] & cop0::SR_CU2))
            cyc_step(cpu, 0, rt(word));
        else
            cyc_step(cpu, reg_mask_for(word), 32);
    }

    if (g_pgxp_active) [[unlikely]] return exec_reporting_precision(cpu, pc, word, unpatched, next);
    return exec_decoded(cpu, pc, word, unpatched, next);
}

int exec_decoded(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t unpatched, uint32_t* next)
{
    const uint32_t o = op(word);
    uint32_t* r = cpu->gpr;
    switch (o) {
    case SPECIAL: return exec_special(cpu, pc, word, next);
    case REGIMM: return exec_regimm(cpu, pc, word, next);
    case J: return exec_branch(cpu, pc, ((pc + 4) & 0xF0000000) | (index26(word) << 2), true);
    case JAL: {
        const uint32_t target = ((pc + 4) & 0xF0000000) | (index26(word) << 2);
        set_reg(cpu, 31, pc + 8);
        return exec_call(cpu, pc, target, next, false);
    }
    case BEQ: return exec_branch(cpu, pc, pc + 4 + (simm16(word) << 2), r[rs(word)] == r[rt(word)]);
    case BNE: return exec_branch(cpu, pc, pc + 4 + (simm16(word) << 2), r[rs(word)] != r[rt(word)]);
    case BLEZ: return exec_branch(cpu, pc, pc + 4 + (simm16(word) << 2), (int32_t)r[rs(word)] <= 0);
    case BGTZ: return exec_branch(cpu, pc, pc + 4 + (simm16(word) << 2), (int32_t)r[rs(word)] > 0);
    case ADDI: {
        const uint32_t a = r[rs(word)], b = simm16(word), v = a + b;
        if ((~(a ^ b) & (a ^ v)) >> 31) {
            interp_exception(cpu, EXC_OV, 0, pc);
            return 1;
        }
        set_reg(cpu, rt(word), v);
        return 0;
    }
    case ADDIU: set_reg(cpu, rt(word), r[rs(word)] + simm16(word)); return 0;
    case SLTI: set_reg(cpu, rt(word), (int32_t)r[rs(word)] < (int32_t)simm16(word) ? 1 : 0); return 0;
    case SLTIU: set_reg(cpu, rt(word), r[rs(word)] < simm16(word) ? 1 : 0); return 0;
    case ANDI: set_reg(cpu, rt(word), r[rs(word)] & imm16(word)); return 0;
    case ORI: set_reg(cpu, rt(word), r[rs(word)] | imm16(word)); return 0;
    case XORI: set_reg(cpu, rt(word), r[rs(word)] ^ imm16(word)); return 0;
    case LUI: set_reg(cpu, rt(word), imm16(word) << 16); return 0;
    case COP0: return exec_cop0(cpu, pc, word);
    case COP2: return exec_cop2(cpu, pc, word);
    case LB: case LH: case LWL: case LW: case LBU: case LHU: case LWR:
    case SB: case SH: case SWL: case SW: case SWR: case LWC2: case SWC2:
        return exec_load_store(cpu, pc, word, unpatched);
    default:
        unsupported(pc, word, "primary opcode");
        return 1;
    }
}

bool is_control_transfer(uint32_t word)
{
    const uint32_t o = op(word);
    if (o == REGIMM || (o >= J && o <= BGTZ)) return true;
    return o == SPECIAL && (funct(word) == JR || funct(word) == JALR);
}

}  // namespace

extern "C" {

// Code runs from RAM and from the BIOS ROM (the boot path); anything else
// fetches through the RAM mirror as before.
uint32_t fetch_word(uint32_t addr)
{
    const uint32_t rom = (addr & 0x1FFFFFFFu) - psxmem::BIOS_BASE;
    if (rom < psxmem::BIOS_SIZE) {
        uint32_t w;
        std::memcpy(&w, memory_get_bios_ptr() + (rom & ~3u), 4);
        return w;
    }
    return interp_ram_word(addr);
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
}

static inline int32_t exec_fetched(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, int32_t in_slot,
                                   uint32_t slot_target, int32_t slot_taken, bool ref_timing)
{
    s_ref_now = ref_timing;
    if (ref_timing) {
        dirty_ram_checkpoint_enter(pc, (uint32_t)in_slot, slot_target, (uint32_t)slot_taken);
        g_interp_boundary_in_progress = 1;
        psx_cpu_step_boundary_fn(cpu, pc);
        g_interp_boundary_in_progress = 0;
        dirty_ram_checkpoint_leave();
        const uint32_t owner = in_slot ? pc - 4 : pc;
        if ((word & 0xFC000000u) != 0x48000000u && precise_irq_deliverable(cpu) &&
            outside_bios_or_dispatchable(owner)) {
            const uint64_t before = g_irq_deliver_count;
            if (!in_slot) {
                cpu->pc = pc;
                g_dirty_safe_resume_pc = pc;
                psx_check_interrupts(cpu);
                if (cpu->pc == 0) cpu->pc = pc;
            } else {
                psx_check_interrupts_delay_slot(cpu, pc, slot_target, slot_taken, word);
            }
            sd_watch_line(cpu, in_slot ? "exec_ctx_slot" : "exec_ctx", pc,
                          g_irq_deliver_count != before);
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

    if (g_psx_mod_instruction_hooks) [[unlikely]] g_mod_services.psx_mod_instruction(cpu, pc, word);
    const uint32_t unpatched = word;
    if (g_psx_mod_immediate_live) word = psx_mod_immediate_patch(pc, word);

    if (is_delayed_load(cpu, word)) {
        const uint32_t t = rt(word);
        if (t != 0) {
            const uint32_t old = cpu->gpr[t];
            if (exec_one_fetched_inner(cpu, pc, word, unpatched, next, ref_timing)) return 1;
            const uint32_t loaded = cpu->gpr[t];
            cpu->gpr[t] = old;
            if (cpu->pending_load_reg && cpu->pending_load_reg != t) {
                psx_pending_load_land(cpu);
                cpu->gpr[0] = 0;
            }
            cpu->pending_load_reg = t;
            cpu->pending_load_value = loaded;
            cpu->pending_load_active = 0;
            return 0;
        }
    } else if (cpu->pending_load_reg) {
        const uint32_t d = plain_dest(cpu, word);
        if (d && d == cpu->pending_load_reg) {
            cpu->pending_load_reg = 0;
            cpu->pending_load_value = 0;
            cpu->pending_load_active = 0;
        }
    }
    return exec_one_fetched_inner(cpu, pc, word, unpatched, next, ref_timing);
}

}  // extern "C"

namespace {
int32_t delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken, bool ref_timing)
{
    const uint32_t word = ref_timing ? interp_fetch_instruction(slot_pc) : fetch_word(slot_pc);
    if (ref_timing && precise_irq_deliverable(cpu) &&
        psx_irq_opcode_eligible(slot_pc) && outside_bios_or_dispatchable(slot_pc) &&
        outside_bios_or_dispatchable(slot_pc - 4)) {
        if (psx_check_interrupts_delay_slot(cpu, slot_pc, target, taken, word)) {
            ++g_slice_irq_taken;
            return 1;
        }
    }
    if (is_control_transfer(word)) {
        unsupported(slot_pc, word, "control-transfer in delay slot");
        return 0;
    }
    const uint64_t irq_before = g_slice_irq_taken;
    const uint64_t delivered_before = g_irq_deliver_count;
    const InterpSlotMarker saved = cop0_slot;
    const int exc_before = s_exception_taken;
    s_exception_taken = 0;
    cop0_slot.pc = slot_pc;
    cop0_slot.active = 1;
    uint32_t tmp;
    exec_fetched(cpu, slot_pc, word, &tmp, 1, target, taken, ref_timing);
    cop0_slot = saved;
    const int exc = s_exception_taken;
    s_exception_taken = exc_before | exc;
    ++g_dirty_ram_insns_run;
    return (g_slice_irq_taken != irq_before || g_irq_deliver_count != delivered_before || exc) ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t exec_one_fetched_context(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next,
                                 int32_t in_slot, uint32_t slot_target, int32_t slot_taken)
{
    return exec_fetched(cpu, pc, word, next, in_slot, slot_target, slot_taken, exec_reference_timing_active());
}

// Not flattened: inlining the whole call tree here made this file take minutes to
// compile and the object several megabytes, for a modest gain.
int32_t exec_one_fetched_known_mode(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next,
                                    int32_t ref_timing)
{
    return exec_fetched(cpu, pc, word, next, 0, 0, 0, ref_timing != 0);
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
    return delay_slot(cpu, slot_pc, target, taken, exec_reference_timing_active());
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
