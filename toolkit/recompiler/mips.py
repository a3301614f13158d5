"""R3000A instruction words: fields, classes and the register roles the
runtime's timing model uses."""

SPECIAL, REGIMM, J, JAL, BEQ, BNE, BLEZ, BGTZ = 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07
ADDI, ADDIU, SLTI, SLTIU, ANDI, ORI, XORI, LUI = 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
COP0, COP1, COP2, COP3 = 0x10, 0x11, 0x12, 0x13
LB, LH, LWL, LW, LBU, LHU, LWR = 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26
SB, SH, SWL, SW, SWR = 0x28, 0x29, 0x2A, 0x2B, 0x2E
LWC2, SWC2 = 0x32, 0x3A

SLL, SRL, SRA, SLLV, SRLV, SRAV = 0x00, 0x02, 0x03, 0x04, 0x06, 0x07
JR, JALR, SYSCALL, BREAK = 0x08, 0x09, 0x0C, 0x0D
MFHI, MTHI, MFLO, MTLO = 0x10, 0x11, 0x12, 0x13
MULT, MULTU, DIV, DIVU = 0x18, 0x19, 0x1A, 0x1B
ADD, ADDU, SUB, SUBU, AND, OR, XOR, NOR, SLT, SLTU = 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B

BLTZ, BGEZ, BLTZAL, BGEZAL = 0x00, 0x01, 0x10, 0x11

COP_MF, COP_CF, COP_MT, COP_CT, COP_CO = 0x00, 0x02, 0x04, 0x06, 0x10
COP0_RFE = 0x10
# COP0 registers whose MFC0 behaves as a delayed load.
MFC0_DELAYED_REGS = 0xFBE8

LOADS = (LB, LH, LWL, LW, LBU, LHU, LWR)
STORES = (SB, SH, SWL, SW, SWR)

REG_NAMES = ("zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
             "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra")


def op(w): return w >> 26
def rs(w): return (w >> 21) & 31
def rt(w): return (w >> 16) & 31
def rd(w): return (w >> 11) & 31
def shamt(w): return (w >> 6) & 31
def funct(w): return w & 63
def imm16(w): return w & 0xFFFF
def simm16(w): return (w & 0xFFFF) - 0x10000 if w & 0x8000 else w & 0xFFFF
def index26(w): return w & 0x03FFFFFF


def branch_target(pc, w):
    return (pc + 4 + (simm16(w) << 2)) & 0xFFFFFFFF


def jump_target(pc, w):
    return ((pc + 4) & 0xF0000000) | (index26(w) << 2)


_SPECIAL_OK = ((1 << 0x00) | (1 << 0x02) | (1 << 0x03) | (1 << 0x04) | (1 << 0x06) | (1 << 0x07) | (1 << 0x08)
               | (1 << 0x09) | (1 << 0x0C) | (1 << 0x0D) | (0xF << 0x10) | (0xF << 0x18) | (0xFF << 0x20)
               | (1 << 0x2A) | (1 << 0x2B))
_PRIMARY_OK = 0x05054F7F0005FFFC


def decodable(w):
    """The interpreter's own rule for a word it can run."""
    o = op(w)
    if o > 0x3A:
        return False
    if o == SPECIAL:
        return bool((_SPECIAL_OK >> funct(w)) & 1)
    if o == REGIMM:
        return rt(w) in (BLTZ, BGEZ, BLTZAL, BGEZAL)
    return bool((_PRIMARY_OK >> o) & 1)


def native_ok(w):
    """Words generated code holds: what the interpreter runs, less the coprocessor
    operations it refuses (branches on coprocessor conditions, LWC0/SWC0)."""
    if not decodable(w):
        return False
    o = op(w)
    if o == COP0:
        s = rs(w)
        return s in (COP_MF, COP_CF, COP_MT, COP_CT) or (s == COP_CO and funct(w) == COP0_RFE)
    if o == COP2:
        return rs(w) in (COP_MF, COP_CF, COP_MT, COP_CT) or rs(w) >= COP_CO
    return o not in (0x30, 0x38)


def is_control_transfer(w):
    """As the interpreter tests a delay-slot word: any REGIMM, J..BGTZ, JR, JALR."""
    o = op(w)
    if o == REGIMM or J <= o <= BGTZ:
        return True
    return o == SPECIAL and funct(w) in (JR, JALR)


def has_delay_slot(w):
    return is_control_transfer(w) and decodable(w)


def is_load(w):
    return op(w) in LOADS


def is_store(w):
    return op(w) in STORES


# Register-role bytes the clock's per-instruction step clears interlocks by:
# bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31.
_OP_ROLES = [0] * 64
_OP_ROLES[0x01] = 1
_OP_ROLES[0x03] = 8
_OP_ROLES[0x04] = _OP_ROLES[0x05] = 3
_OP_ROLES[0x06] = _OP_ROLES[0x07] = 1
for _i in range(0x08, 0x0F):
    _OP_ROLES[_i] = 3
_OP_ROLES[0x0F] = 2
for _i in range(0x20, 0x27):
    _OP_ROLES[_i] = 1
for _i in range(0x28, 0x2C):
    _OP_ROLES[_i] = 3
_OP_ROLES[0x2E] = 3
_SPECIAL_ROLES = [0] * 64
_SPECIAL_ROLES[0x00] = _SPECIAL_ROLES[0x02] = _SPECIAL_ROLES[0x03] = 6
_SPECIAL_ROLES[0x04] = _SPECIAL_ROLES[0x06] = _SPECIAL_ROLES[0x07] = 7
_SPECIAL_ROLES[0x08] = _SPECIAL_ROLES[0x09] = 5
_SPECIAL_ROLES[0x10] = _SPECIAL_ROLES[0x12] = 4
_SPECIAL_ROLES[0x11] = _SPECIAL_ROLES[0x13] = 1
for _i in range(0x18, 0x1C):
    _SPECIAL_ROLES[_i] = 3
for _i in range(0x20, 0x28):
    _SPECIAL_ROLES[_i] = 7
_SPECIAL_ROLES[0x2A] = _SPECIAL_ROLES[0x2B] = 7


def step_regs(w):
    """Registers whose interlock countdown the instruction's step clears (never r0)."""
    o = op(w)
    roles = _SPECIAL_ROLES[funct(w)] if o == SPECIAL else _OP_ROLES[o]
    regs = set()
    if roles & 1:
        regs.add(rs(w))
    if roles & 2:
        regs.add(rt(w))
    if roles & 4:
        regs.add(rd(w))
    if roles & 8:
        regs.add(31)
    if o == REGIMM and rt(w) in (BLTZAL, BGEZAL):
        regs.add(31)
    regs.discard(0)
    return sorted(regs)


def static_dest(w):
    """Register a non-load instruction writes when it completes normally (0 none).
    Overflowing ADD/ADDI/SUB and misaligned JALR trap instead; the caller
    handles those paths separately."""
    o = op(w)
    if o == JAL:
        return 31
    if o == REGIMM:
        return 31 if rt(w) in (BLTZAL, BGEZAL) else 0
    if o == SPECIAL:
        f = funct(w)
        if f == JALR:
            return rd(w)
        if f in (SLL, SRL, SRA, SLLV, SRLV, SRAV, MFHI, MFLO, ADD, ADDU, SUB, SUBU, AND, OR, XOR, NOR, SLT, SLTU):
            return rd(w)
        return 0
    if ADDI <= o <= LUI:
        return rt(w)
    return 0


def reads(w):
    """General registers an instruction reads (for analysis only)."""
    o = op(w)
    if o == SPECIAL:
        f = funct(w)
        if f in (SLL, SRL, SRA):
            return {rt(w)}
        if f in (MFHI, MFLO, SYSCALL, BREAK):
            return set()
        if f in (JR, JALR, MTHI, MTLO):
            return {rs(w)}
        return {rs(w), rt(w)}
    if o == REGIMM or o in (BLEZ, BGTZ):
        return {rs(w)}
    if o in (BEQ, BNE):
        return {rs(w), rt(w)}
    if ADDI <= o <= XORI:
        return {rs(w)}
    if o in LOADS:
        return {rs(w)} | ({rt(w)} if o in (LWL, LWR) else set())
    if o in STORES:
        return {rs(w), rt(w)}
    if o in (LWC2, SWC2):
        return {rs(w)}
    if o in (COP0, COP2) and rs(w) in (COP_MT, COP_CT):
        return {rt(w)}
    return set()


def writes(w):
    """General register an instruction writes (0 none), loads included."""
    o = op(w)
    if o in LOADS:
        return rt(w)
    if o in (COP0, COP2) and rs(w) in (COP_MF, COP_CF):
        return rt(w)
    return static_dest(w)


def disasm(pc, w):
    """A short listing for comments in generated code."""
    r = REG_NAMES
    o = op(w)
    if w == 0:
        return "nop"
    if o == SPECIAL:
        f = funct(w)
        names = {SLL: "sll", SRL: "srl", SRA: "sra", SLLV: "sllv", SRLV: "srlv", SRAV: "srav", JR: "jr",
                 JALR: "jalr", SYSCALL: "syscall", BREAK: "break", MFHI: "mfhi", MTHI: "mthi", MFLO: "mflo",
                 MTLO: "mtlo", MULT: "mult", MULTU: "multu", DIV: "div", DIVU: "divu", ADD: "add", ADDU: "addu",
                 SUB: "sub", SUBU: "subu", AND: "and", OR: "or", XOR: "xor", NOR: "nor", SLT: "slt", SLTU: "sltu"}
        n = names.get(f, "special.%02x" % f)
        if f in (SLL, SRL, SRA):
            return "%s %s, %s, %d" % (n, r[rd(w)], r[rt(w)], shamt(w))
        if f in (SLLV, SRLV, SRAV):
            return "%s %s, %s, %s" % (n, r[rd(w)], r[rt(w)], r[rs(w)])
        if f == JR or f in (MTHI, MTLO):
            return "%s %s" % (n, r[rs(w)])
        if f == JALR:
            return "%s %s, %s" % (n, r[rd(w)], r[rs(w)])
        if f in (SYSCALL, BREAK):
            return "%s 0x%x" % (n, (w >> 6) & 0xFFFFF)
        if f in (MFHI, MFLO):
            return "%s %s" % (n, r[rd(w)])
        if f in (MULT, MULTU, DIV, DIVU):
            return "%s %s, %s" % (n, r[rs(w)], r[rt(w)])
        return "%s %s, %s, %s" % (n, r[rd(w)], r[rs(w)], r[rt(w)])
    if o == REGIMM:
        n = {BLTZ: "bltz", BGEZ: "bgez", BLTZAL: "bltzal", BGEZAL: "bgezal"}.get(rt(w), "regimm.%02x" % rt(w))
        return "%s %s, 0x%08x" % (n, r[rs(w)], branch_target(pc, w))
    if o in (J, JAL):
        return "%s 0x%08x" % ("j" if o == J else "jal", jump_target(pc, w))
    if o in (BEQ, BNE):
        return "%s %s, %s, 0x%08x" % ("beq" if o == BEQ else "bne", r[rs(w)], r[rt(w)], branch_target(pc, w))
    if o in (BLEZ, BGTZ):
        return "%s %s, 0x%08x" % ("blez" if o == BLEZ else "bgtz", r[rs(w)], branch_target(pc, w))
    names = {ADDI: "addi", ADDIU: "addiu", SLTI: "slti", SLTIU: "sltiu", ANDI: "andi", ORI: "ori", XORI: "xori"}
    if o in names:
        imm = imm16(w) if o >= ANDI else simm16(w)
        return "%s %s, %s, %s" % (names[o], r[rt(w)], r[rs(w)], hex(imm) if o >= ANDI else imm)
    if o == LUI:
        return "lui %s, 0x%x" % (r[rt(w)], imm16(w))
    mem = {LB: "lb", LH: "lh", LWL: "lwl", LW: "lw", LBU: "lbu", LHU: "lhu", LWR: "lwr", SB: "sb", SH: "sh",
           SWL: "swl", SW: "sw", SWR: "swr", LWC2: "lwc2", SWC2: "swc2"}
    if o in mem:
        return "%s %s, %d(%s)" % (mem[o], ("$%d" % rt(w)) if o in (LWC2, SWC2) else r[rt(w)], simm16(w), r[rs(w)])
    if o in (COP0, COP2):
        c = 0 if o == COP0 else 2
        s = rs(w)
        if s >= COP_CO:
            return "rfe" if c == 0 and funct(w) == COP0_RFE else "cop%d 0x%07x" % (c, w & 0x1FFFFFF)
        n = {COP_MF: "mfc", COP_CF: "cfc", COP_MT: "mtc", COP_CT: "ctc"}.get(s, "cop%d." % c)
        return "%s%d %s, $%d" % (n, c, r[rt(w)], rd(w))
    return ".word 0x%08x" % w
