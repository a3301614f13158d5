"""C for guest functions: one C function per guest function, charging the
same cycles at the same points as the runtime's interpreter and handing it
the instructions that only it runs."""

from . import mips as m

BOOT, RAM = 1, 2
FLAVOR_NAMES = {BOOT: "LV_FLAVOR_BOOT", RAM: "LV_FLAVOR_RAM"}

# Instructions native code hands to the interpreter one at a time.
_COP_DELEGATED = {m.COP_MF, m.COP_CF, m.COP_MT, m.COP_CT}


def hx(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


def reg(r):
    return "0u" if r == 0 else "r%d" % r


def delegated(w):
    """Runs through the interpreter (traps, coprocessors, GTE transfers)."""
    o = m.op(w)
    if o == m.SPECIAL and m.funct(w) in (m.SYSCALL, m.BREAK):
        return True
    if o == m.COP0:
        s = m.rs(w)
        return s in _COP_DELEGATED or (s == m.COP_CO and m.funct(w) == m.COP0_RFE)
    if o == m.COP2:
        return m.rs(w) in _COP_DELEGATED or m.rs(w) >= m.COP_CO
    return o in (m.LWC2, m.SWC2)


def leaves_load_state(w):
    """Delegated instructions after which the next one must run delegated too:
    they may leave a load in flight or an interlock step pending."""
    o = m.op(w)
    return o in (m.COP0, m.COP2) and m.rs(w) in (m.COP_MF, m.COP_CF)


def alu_expr(w):
    """(destination, C expression over the register locals) of a register or
    immediate operation that reads and writes only guest registers, or None.
    ADD, SUB and ADDI give their sum: their overflow test comes before."""
    o, f = m.op(w), m.funct(w)
    s_, t_, d_ = m.rs(w), m.rt(w), m.rd(w)
    rs_, rt_ = reg(s_), reg(t_)
    if o == m.SPECIAL:
        sh = m.shamt(w)
        exprs = {
            m.SLL: "%s << %d" % (rt_, sh),
            m.SRL: "%s >> %d" % (rt_, sh),
            m.SRA: "(uint32_t)((int32_t)%s >> %d)" % (rt_, sh),
            m.SLLV: "%s << (%s & 31u)" % (rt_, rs_),
            m.SRLV: "%s >> (%s & 31u)" % (rt_, rs_),
            m.SRAV: "(uint32_t)((int32_t)%s >> (%s & 31u))" % (rt_, rs_),
            m.ADD: "%s + %s" % (rs_, rt_),
            m.ADDU: "%s + %s" % (rs_, rt_),
            m.SUB: "%s - %s" % (rs_, rt_),
            m.SUBU: "%s - %s" % (rs_, rt_),
            m.AND: "%s & %s" % (rs_, rt_),
            m.OR: "%s | %s" % (rs_, rt_),
            m.XOR: "%s ^ %s" % (rs_, rt_),
            m.NOR: "~(%s | %s)" % (rs_, rt_),
            m.SLT: "((int32_t)%s < (int32_t)%s) ? 1u : 0u" % (rs_, rt_),
            # Nothing is below zero unsigned (and a compiler warns of the test).
            m.SLTU: "0u" if t_ == 0 else "(%s < %s) ? 1u : 0u" % (rs_, rt_),
        }
        return (d_, exprs[f]) if f in exprs else None
    imm, simm = m.imm16(w), m.simm16(w)
    exprs = {
        m.ADDI: "%s + %s" % (rs_, hx(simm)),
        m.ADDIU: "%s + %s" % (rs_, hx(simm)),
        m.SLTI: "((int32_t)%s < %d) ? 1u : 0u" % (rs_, simm),
        m.SLTIU: "0u" if simm == 0 else "(%s < %s) ? 1u : 0u" % (rs_, hx(simm)),
        m.ANDI: "%s & 0x%Xu" % (rs_, imm),
        m.ORI: "%s | 0x%Xu" % (rs_, imm),
        m.XORI: "%s ^ 0x%Xu" % (rs_, imm),
        m.LUI: hx(imm << 16),
    }
    return (t_, exprs[o]) if o in exprs else None


def _muldiv_c(w):
    """The C of a multiply or divide into hi and lo, and its latency."""
    f = m.funct(w)
    rs_, rt_ = reg(m.rs(w)), reg(m.rt(w))
    if f == m.MULT:
        return (["{ const int64_t p = (int64_t)(int32_t)%s * (int64_t)(int32_t)%s; cpu->lo = (uint32_t)p; "
                 "cpu->hi = (uint32_t)((uint64_t)p >> 32); }" % (rs_, rt_)], "lv_mult_latency_s(%s)" % rs_)
    if f == m.MULTU:
        return (["{ const uint64_t p = (uint64_t)%s * %s; cpu->lo = (uint32_t)p; cpu->hi = (uint32_t)(p >> 32); }"
                 % (rs_, rt_)], "lv_mult_latency_u(%s)" % rs_)
    if m.rt(w) == 0:
        # Divisor r0: the result of a division by zero, without the division.
        if f == m.DIV:
            return (["{ const int32_t n = (int32_t)%s; cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu; cpu->hi = (uint32_t)n; }"
                     % rs_], "37u")
        return (["cpu->lo = 0xFFFFFFFFu; cpu->hi = %s;" % rs_], "37u")
    if f == m.DIV:
        return (["{ const int32_t n = (int32_t)%s, q = (int32_t)%s;" % (rs_, rt_),
                 "if (q == 0) { cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu; cpu->hi = (uint32_t)n; }",
                 "else if ((uint32_t)n == 0x80000000u && q == -1) { cpu->lo = 0x80000000u; cpu->hi = 0; }",
                 "else { cpu->lo = (uint32_t)(n / q); cpu->hi = (uint32_t)(n % q); } }"], "37u")
    return (["{ const uint32_t n = %s, q = %s;" % (rs_, rt_),
             "if (q == 0) { cpu->lo = 0xFFFFFFFFu; cpu->hi = n; } else { cpu->lo = n / q; cpu->hi = n % q; } }"], "37u")


# The most cycles a multiply (14) or a divide (37) keeps hi and lo busy.
_MULDIV_MAX_LATENCY = {m.MULT: 14, m.MULTU: 14, m.DIV: 37, m.DIVU: 37}


class State:
    """What the generator knows statically at a point of the instruction stream."""
    __slots__ = ("pend", "e", "idx", "s_zero", "ic_line", "clears", "dyn", "zero")

    def __init__(self):
        self.pend = None     # (reg, var) of a load in its delay slot
        self.e = None        # register of the last load, whose interlock step is due
        self.idx = None      # interlock slot in use, when known
        self.s_zero = False  # its countdown is known to be zero
        self.ic_line = None  # cache line known to be loaded
        self.clears = set()  # interlock entries zeroed but not yet written
        self.dyn = False     # the CPU context holds the load state (after a delegated MFC)
        # Interlock entries the context is known to hold zero, and whose
        # countdown is zero too should the slot be the one in use: a clear of
        # such a register writes nothing new.
        self.zero = set()

    def copy(self):
        n = State()
        n.pend, n.e, n.idx, n.s_zero, n.ic_line = self.pend, self.e, self.idx, self.s_zero, self.ic_line
        n.clears, n.dyn, n.zero = set(self.clears), self.dyn, set(self.zero)
        return n

    def clean(self):
        return self.pend is None and self.e is None and not self.dyn

    def edge(self):
        """The load state an edge carries: None (clean), ("ld", reg), or "dyn"."""
        if self.dyn:
            return "dyn"
        if self.e is not None:
            return ("ld", self.e)
        return None


class FuncEmitter:
    def __init__(self, mod, entry, body):
        self.mod = mod
        self.prog = mod.prog
        self.entry = entry
        self.body = body            # set of block starts
        self.name = mod.fname[entry]
        self.flavor = mod.flavor
        self.fl = FLAVOR_NAMES[self.flavor]
        self._live = None

    # ---- output helpers ----------------------------------------------------
    def out(self, text):
        self.items.append(("code", text))

    def label(self, name):
        self.items.append(("label", name))

    def setreg(self, r, expr):
        """Guest registers live in C locals and are written through to the CPU
        context, which so always holds them for code outside the function."""
        self.out("r%d = %s; R[%d] = r%d;" % (r, expr, r, r))

    def ref(self, name):
        self.refs.add(name)
        return name

    # ---- state helpers ------------------------------------------------------
    def flush_clears(self, st):
        for r in sorted(st.clears - st.zero):
            self.out("cpu->load_stall[%d] = 0;" % r)
        st.zero |= st.clears
        st.clears = set()

    def idx_expr(self, st):
        return "%d" % st.idx if st.idx is not None else "idx"

    def writeback(self, st):
        """Puts the interlock state where the runtime reads it."""
        self.flush_clears(st)
        self.out("cpu->load_stall[%s] = (uint8_t)s; cpu->load_stall_reg = (uint8_t)%s;"
                 % (self.idx_expr(st), self.idx_expr(st)))

    def sync(self, st, commit=True):
        """The whole load and timing state into the CPU context, cycles
        committed unless the code that runs next is native and takes them."""
        if st.dyn:
            if commit:
                self.out("lv_flush(&cyc, &pq);")
            return
        self.writeback(st)
        if st.e is not None:
            self.out("cpu->load_last_dest = %d;" % st.e)
        if st.pend is not None:
            r, var = st.pend
            self.out("cpu->pending_load_reg = %d; cpu->pending_load_value = %s; cpu->pending_load_active = 0;"
                     % (r, var))
        if commit:
            self.out("lv_flush(&cyc, &pq);")

    def reload(self, st):
        self.out("idx = cpu->load_stall_reg; if (idx > 32u) idx = 32u; s = cpu->load_stall[idx]; pq = 2;")
        st.idx, st.s_zero, st.ic_line, st.clears, st.zero = None, False, None, set(), set()

    def forget(self, st):
        self.flush_clears(st)
        st.idx, st.s_zero, st.ic_line, st.zero = None, False, None, set()

    # ---- timing pieces ------------------------------------------------------
    def icache(self, pc, st):
        if pc >= 0xA0000000:
            # Uncached: every fetch costs four cycles and resets the interlock.
            self.flush_clears(st)
            if st.idx == 0:
                self.out("s = 0; cyc += 4;")
            else:
                self.out("cpu->load_stall[%s] = 0; idx = 0; s = cpu->load_stall[0]; cyc += 4;" % self.idx_expr(st))
            st.idx, st.s_zero = 0, st.idx == 0
            return
        line = pc & ~0xF
        if st.ic_line == line:
            return
        self.flush_clears(st)
        idx0 = st.idx == 0
        miss = "LV_UNLIKELY(g_psx_icache_tv[%d] != %s)" % ((pc >> 2) & 0x3FF, hx(pc))
        st.ic_line = line
        if self.fast_exit is not None:
            # The fill runs in the counting copy, from this instruction's start.
            self.out("if (%s) goto %s;" % (miss, self.to_counting(*self.cur_start)))
            return
        self.out("if (%s) {" % miss)
        self.out("cpu->load_stall[%s] = (uint8_t)s; cpu->load_stall_reg = (uint8_t)%s; lv_flush(&cyc, &pq);"
                 % (self.idx_expr(st), self.idx_expr(st)))
        self.out("psx_icache_fetch_miss(cpu, %s); idx = 0; s = cpu->load_stall[0]; pq = 2; LV_REFRESH_DEV();" % hx(pc))
        self.out("}")
        if not idx0:
            st.idx = None
            st.s_zero = False

    def step(self, st, regs):
        """The interpreter's per-instruction step: the countdown, clears, the
        interlock of the load before."""
        # A countdown runs only right after a load; then an instruction naming
        # the slot's register zeroes it after taking its own cycle for free.
        if st.s_zero:
            self.out("++cyc;")
        elif st.idx is None:
            clear = " if (%s) s = 0;" % " || ".join("idx == %du" % r for r in regs) if regs else ""
            self.out("if (LV_UNLIKELY(s)) { --s;%s } else ++cyc;" % clear)
        else:
            self.out("if (LV_UNLIKELY(s)) { --s;%s } else ++cyc;" % (" s = 0;" if st.idx in regs else ""))
        if st.idx is not None and st.idx in regs:
            st.s_zero = True
        st.clears.update(regs)
        if st.e is not None:
            e = st.e
            assert st.idx == 0
            self.flush_clears(st)
            if e != 0:
                self.out("cpu->load_stall[0] = (uint8_t)s;")
            self.out("idx = %du; s = cpu->load_stall_arm; cpu->load_prev_dest = %d; cpu->load_last_dest = 32;"
                     % (e, e))
            st.idx, st.s_zero, st.e = e, False, None
            st.zero.discard(e)

    # ---- pending load ------------------------------------------------------
    def resolve_pending(self, st, dest):
        """After an instruction that writes `dest` (0 none): a later write to the
        register of the load in flight cancels it, otherwise the load lands."""
        if st.pend is None:
            return
        r, var = st.pend
        if dest != r:
            self.setreg(r, var)
        st.pend = None

    def free_var(self, st):
        return "pv2" if st.pend is not None and st.pend[1] == "pv" else "pv"

    # ---- delegation ---------------------------------------------------------
    def delegate(self, pc, w, st, slot=None):
        """Runs one instruction through the interpreter, which charges and
        traps exactly as it always does."""
        had_pending = st.pend is not None or st.dyn
        self.sync(st)
        if slot is None:
            self.out("{ uint32_t nx = %s; int32_t r = exec_one(cpu, %s, &nx);" % (hx(pc + 4), hx(pc)))
            if self.flavor == RAM and (w & 0xFFE0F000) == 0x40806000:
                self.out("if (LV_UNLIKELY((cpu->cop0[12] & 1u) && (cpu->cop0[12] & cpu->cop0[13] & 0x300u))) {")
                self.out("const uint32_t p = lv_sw_pump(cpu, r ? cpu->pc : nx);")
                self.out("if (!r && p != nx) { entry = lv_after_exec(cpu, %s); if (!entry) LV_OUT(); goto lv_dyn; } }"
                         % self.fl)
            self.out("if (r) { entry = lv_after_exec(cpu, %s); if (!entry) LV_OUT(); goto lv_dyn; } }" % self.fl)
        else:
            target, taken = slot
            self.out("if (exec_delay_slot(cpu, %s, %s, %s)) { entry = lv_after_exec(cpu, %s); if (!entry) LV_OUT(); "
                     "goto lv_dyn; }" % (hx(pc), target, taken, self.fl))
        self.reload(st)
        st.pend, st.e = None, None
        if leaves_load_state(w):
            st.dyn = True
        else:
            if had_pending:
                self.out("lv_commit_active(cpu);")
            st.dyn = False
        self.out("LV_RL(); LV_REFRESH();")

    def delegate_block(self, pc, w, st, cond=None):
        """An instruction whose fast path bails out to the interpreter."""
        self.out("if (LV_UNLIKELY(%s)) {" % cond)
        self.delegate(pc, w, st.copy())
        self.out("entry = %s; goto lv_dyn; }" % hx(pc + 4))

    # ---- instructions -------------------------------------------------------
    def insn(self, pc, st, slot=None):
        """Emits one non-transfer instruction. `slot` is (target, taken) C
        expressions when it runs in a delay slot."""
        w = self.prog.word(pc)
        self.out("/* %08X: %s */" % (pc, m.disasm(pc, w).replace("*/", "")))
        if st.dyn or delegated(w):
            self.delegate(pc, w, st, slot)
            return
        self.cur_start = ("i", pc)
        self.counting_point("i", pc)
        self.precheck(pc, w, st, slot)
        self.icache(pc, st)
        if m.is_load(w):
            self.load(pc, w, st, slot)
        elif m.is_store(w):
            self.store(pc, w, st, slot)
        else:
            self.alu(pc, w, st, slot)

    def precheck(self, pc, w, st, slot):
        """Tests that send the whole instruction to the interpreter when it
        traps (address error, overflow); they come before its fetch is charged."""
        o, f = m.op(w), m.funct(w)
        rs_, rt_ = reg(m.rs(w)), reg(m.rt(w))
        cond = None
        if m.is_load(w) or m.is_store(w):
            self.out("a = %s;" % self.addr_expr(w))
            mask = {m.LW: 3, m.LH: 1, m.LHU: 1, m.SW: 3, m.SH: 1}.get(o, 0)
            if mask:
                cond = "a & %du" % mask
        elif o == m.SPECIAL and f == m.ADD:
            cond = "(~(%s ^ %s) & (%s ^ (%s + %s))) >> 31" % (rs_, rt_, rs_, rs_, rt_)
        elif o == m.SPECIAL and f == m.SUB:
            cond = "((%s ^ %s) & (%s ^ (%s - %s))) >> 31" % (rs_, rt_, rs_, rs_, rt_)
        elif o == m.ADDI:
            k = hx(m.simm16(w))
            cond = "(~(%s ^ %s) & (%s ^ (%s + %s))) >> 31" % (rs_, k, rs_, rs_, k)
        if cond is not None and self.fast_exit is not None:
            self.out("if (LV_UNLIKELY(%s)) goto %s;" % (cond, self.to_counting("i", pc)))
        elif cond is not None:
            self.out("if (LV_UNLIKELY(%s)) {" % cond)
            self.trap_path(pc, w, st, slot)
            self.out("}")

    def alu(self, pc, w, st, slot):
        o, f = m.op(w), m.funct(w)
        d_, rs_ = m.rd(w), reg(m.rs(w))
        pure = alu_expr(w)
        if pure is not None:
            dest, expr = pure
        elif o == m.SPECIAL and f in (m.MULT, m.MULTU, m.DIV, m.DIVU):
            self.muldiv(pc, w, st)
            return
        elif o == m.SPECIAL and f in (m.MFHI, m.MFLO):
            self.step(st, m.step_regs(w))
            self.flush_clears(st)
            self.out("LV_FL();")
            self.out("if (LV_UNLIKELY(cpu->muldiv_ready_cycle > psx_cycle_count + cyc)) {")
            # A stall that reaches no device is the runtime's stall without
            # the call: the last cycle is the reader's own, the others eat
            # into the interlock countdown and move the clock.
            self.out("const uint64_t md = cpu->muldiv_ready_cycle - (psx_cycle_count + cyc);")
            self.out("if (md == 1u) cpu->muldiv_ready_cycle = psx_cycle_count + cyc;")
            self.out("else if (md < (uint64_t)(lim - cyc)) { s = md >= s ? 0u : s - (uint32_t)md; cyc += (uint32_t)md; }")
            self.out("else {")
            self.writeback(st.copy())
            self.out("lv_flush(&cyc, &pq); psx_muldiv_stall(cpu); s = cpu->load_stall[%s]; pq = 2; LV_REFRESH_DEV(); } }"
                     % self.idx_expr(st))
            st.s_zero = False
            st.zero = set()
            if d_:
                self.setreg(d_, "cpu->%s" % ("hi" if f == m.MFHI else "lo"))
            self.resolve_pending(st, d_)
            return
        elif o == m.SPECIAL and f in (m.MTHI, m.MTLO):
            self.step(st, m.step_regs(w))
            self.out("cpu->%s = %s;" % ("hi" if f == m.MTHI else "lo", rs_))
            self.resolve_pending(st, 0)
            return
        elif o == m.SPECIAL:
            raise AssertionError("unhandled SPECIAL %02x" % f)
        else:
            raise AssertionError("unhandled opcode %02x" % o)
        self.step(st, m.step_regs(w))
        if dest:
            if slot is None and self.rewritten(pc, dest):
                self.out("r%d = %s;" % (dest, expr))
            else:
                self.setreg(dest, expr)
        self.resolve_pending(st, dest)

    def rewritten(self, pc, r):
        """Register r, written at pc, is written again further on in the block
        with only plain arithmetic between (nothing that can trap, reach the
        runtime other than through a cache fill, or leave): the context need
        not hold the value in between."""
        for q in range(pc + 4, self.stop, 4):
            w = self.prog.word(q)
            if not _plain(w):
                return False
            if m.writes(w) == r:
                return True
        return False

    def trap_path(self, pc, w, st, slot):
        """The interpreter raises the exception the fast path just detected."""
        c = st.copy()
        self.delegate(pc, w, c, slot)
        # The exception always transfers; reaching here would mean it did not.
        self.out("entry = %s; goto lv_dyn;" % hx(pc + 4))

    def muldiv(self, pc, w, st):
        self.step(st, m.step_regs(w))
        lines, lat = _muldiv_c(w)
        for line in lines:
            self.out(line)
        self.out("LV_FL(); cpu->muldiv_ready_cycle = psx_cycle_count + cyc + %s;" % lat)
        self.resolve_pending(st, 0)

    def addr_expr(self, w):
        b, simm = m.rs(w), m.simm16(w)
        return hx(simm) if b == 0 else "r%d + %s" % (b, hx(simm))

    def load(self, pc, w, st, slot):
        o, base, t = m.op(w), m.rs(w), m.rt(w)
        self.flush_clears(st)
        prev = st.e
        ix = self.idx_expr(st)
        srcmask = "0x%Xu" % ((1 << base) & 0xFFFFFFFF)
        fast = self.fast_exit is not None
        self.counting_point("l", pc)
        if fast:
            self.out("if (LV_UNLIKELY(!lv_is_ram(a))) goto %s;" % self.to_counting("l", pc))
            self.out("{")
        else:
            self.out("if (LV_LIKELY(lv_is_ram(a))) {")
        if prev is None:
            self.out("cyc += %s;" % ("8u" if st.s_zero else "7u + (s == 0)"))
            if base and base not in st.zero:
                self.out("cpu->load_stall[%d] = 0;" % base)
            self.out("cpu->load_stall[32] = (uint8_t)cpu->load_stall_arm; cpu->load_prev_dest = 32;")
            self.out("cpu->load_stall[%s] = 0; cpu->load_stall_arm = 5;" % ix)
            self.out("s = 0;" if st.idx == 0 else "idx = 0; s = cpu->load_stall[0];")
        else:
            assert st.idx == 0
            self.out("++cyc;" if st.s_zero else "if (s) --s; else ++cyc;")
            if base and base not in st.zero:
                self.out("cpu->load_stall[%d] = 0;" % base)
            if prev == 0:
                self.out("s = 0;")
            elif prev not in st.zero:
                self.out("cpu->load_stall[%d] = 0;" % prev)
            self.out("cpu->load_prev_dest = %d; cpu->load_stall_arm = 5; cyc += 5;" % prev)
        self.out("LV_FL();")
        if o == m.LW:
            self.out("v = lv_ram_r32(a);")
        elif o == m.LH:
            self.out("v = (uint32_t)(int32_t)(int16_t)lv_ram_r16(a);")
        elif o == m.LHU:
            self.out("v = lv_ram_r16(a);")
        elif o == m.LB:
            self.out("v = (uint32_t)(int32_t)(int8_t)lv_ram_r8(a);")
        elif o == m.LBU:
            self.out("v = lv_ram_r8(a);")
        else:
            self.out("v = lv_ram_r32(a & ~3u);")
        self.out("}")
        if not fast:
            self.load_slow(o, t, prev, ix, srcmask)
        st.idx, st.s_zero = 0, False
        if o in (m.LWL, m.LWR):
            old = st.pend[1] if st.pend is not None and st.pend[0] == t else reg(t)
            self.out("v = %s(v, %s, a);" % ("lv_lwl" if o == m.LWL else "lv_lwr", old))
        st.e = t
        if t == 0:
            # A load into r0 is no load in flight; one before it lands now.
            self.resolve_pending(st, 0)
            return
        var = self.free_var(st)
        self.out("%s = v;" % var)
        if st.pend is not None and st.pend[0] != t:
            self.setreg(st.pend[0], st.pend[1])
        st.pend = (t, var)

    def load_slow(self, o, t, prev, ix, srcmask):
        """A load from anywhere but plain RAM goes through the bus, timed."""
        self.out("else {")
        self.out("cpu->load_stall[%s] = (uint8_t)s; cpu->load_stall_reg = (uint8_t)%s; cpu->load_last_dest = %d; "
                 "lv_flush(&cyc, &pq);" % (ix, ix, 32 if prev is None else prev))
        if o == m.LW:
            self.out("v = psx_cyc_load_word(cpu, a, %du, %s);" % (t, srcmask))
        elif o == m.LH:
            self.out("v = (uint32_t)(int32_t)(int16_t)psx_cyc_load_half(cpu, a, %du, %s);" % (t, srcmask))
        elif o == m.LHU:
            self.out("v = psx_cyc_load_half(cpu, a, %du, %s);" % (t, srcmask))
        elif o == m.LB:
            self.out("v = (uint32_t)(int32_t)(int8_t)psx_cyc_load_byte(cpu, a, %du, %s);" % (t, srcmask))
        elif o == m.LBU:
            self.out("v = psx_cyc_load_byte(cpu, a, %du, %s);" % (t, srcmask))
        else:
            self.out("v = psx_cyc_load_word(cpu, a & ~3u, %du, %s);" % (t, srcmask))
        self.out("idx = 0; s = cpu->load_stall[0]; pq = 2; LV_REFRESH_DEV();")
        self.out("}")

    def store(self, pc, w, st, slot):
        o, t = m.op(w), m.rt(w)
        self.step(st, m.step_regs(w))
        val = reg(t)
        if (pc & 0x1FFFFFFF) in self.mod.option_stores:
            val = "psx_game_option_store(a, %s)" % val
        self.out("LV_FL(); g_debug_last_store_pc = %s;" % hx(pc))
        # A store to plain RAM lands here; any other may reach a device
        # register, the interrupt controller included, and so goes to the bus
        # with the cycles committed.
        fast = {m.SW: "lv_sw_ram", m.SH: "lv_sh_ram", m.SB: "lv_sb_ram"}.get(o)
        if fast:
            gate = "LV_STORE_GATED() || LV_UNLIKELY(!%s(a, %s))" % (fast, val)
            self.counting_point("w", pc)
            if self.fast_exit is not None:
                # Neither test changes anything when it fails: the counting
                # copy asks again.
                self.out("if (%s) goto %s;" % (gate, self.to_counting("w", pc)))
                self.resolve_pending(st, 0)
                return
            self.out("if (%s) {" % gate)
        else:
            self.out("{")
        self.out("lv_flush(&cyc, &pq);")
        if o == m.SW:
            self.out("psx_write_word(a, %s);" % val)
        elif o == m.SH:
            self.out("psx_write_half(a, %s & 0xFFFFu);" % val)
        elif o == m.SB:
            self.out("psx_write_byte(a, %s & 0xFFu);" % val)
        else:
            self.out("{ const uint32_t mw = psx_read_word(a & ~3u); psx_write_word(a & ~3u, %s(mw, %s, a)); }"
                     % ("lv_swl" if o == m.SWL else "lv_swr", val))
        self.out("pq = 2; LV_REFRESH_DEV(); }")
        self.resolve_pending(st, 0)

    # ---- control transfers ---------------------------------------------------
    def goto_edge(self, target, st):
        """Jumps to a block of this function with the edge's load state."""
        # The block starts knowing nothing of the clears still owed here: an
        # entry outside the slot (a load followed by an MFC leaves one) must
        # read zero as it does after the interpreter's step.
        self.flush_clears(st)
        e = st.edge()
        if e is None:
            self.out("goto %s;" % self.ref("L_%08X" % target))
        elif e == "dyn":
            self.out("entry = %s; goto lv_dyn;" % hx(target))
        else:
            d = e[1]
            if st.pend is not None and st.pend[1] != "pv":
                self.out("pv = %s;" % st.pend[1])
            self.request_variant(target, d)
            self.out("goto %s;" % self.ref("V_%08X_%d" % (target, d)))

    def local(self, target):
        return target in self.body

    def leave(self, target_expr, st):
        # The caller takes the uncommitted cycles along.
        self.sync(st, commit=False)
        self.out("cpu->pc = %s; LV_RET();" % target_expr)

    def pump_gate(self, target_expr, st, allow_zero=False, loop=None):
        """Charges the block and runs the interrupt check the interpreter makes
        after a control transfer, when it can do anything; at the back branch
        of a loop idle skip watches (loop: its head and branch), whenever it
        watches."""
        self.out("LV_FL();")
        zero = "LV_UNLIKELY(%s == 0) || " % target_expr if allow_zero else ""
        gate = "LV_PUMP_LOOP(%s, %s)" % (self.fl, hx(loop[0])) if loop else "LV_PUMP(%s)" % self.fl
        self.out("if (%s%s) {" % (zero, gate))
        self.sync(st.copy())
        call = ("lv_loop_transfer(cpu, %s, %s, %s, %s)" % (target_expr, hx(loop[0]), hx(loop[1]), self.fl) if loop
                else "lv_transfer(cpu, %s, %s)" % (target_expr, self.fl))
        self.out("entry = %s; if (!entry) LV_OUT(); goto lv_dyn; }" % call)

    def to_static(self, target, st, kind):
        """A taken jump or branch to a known address."""
        if self.local(target) and not (kind == "jump" and target in self.prog.entries and target != self.entry):
            self.goto_edge(target, st)
        else:
            self.leave(hx(target), st)

    def terminator(self, b, st):
        tail = self.terminator_head(b, st)
        if tail is not None:
            tail(st)

    def terminator_head(self, b, st):
        """The transfer up to its delay slot; gives what emits the rest."""
        pc = b.term_pc
        w = self.prog.word(pc)
        self.out("/* %08X: %s */" % (pc, m.disasm(pc, w).replace("*/", "")))
        if st.dyn:
            # A delegated MFC just before the transfer: the interpreter takes it.
            self.sync(st)
            self.out("{ uint32_t nx = %s; if (exec_one(cpu, %s, &nx)) { entry = lv_after_exec(cpu, %s); "
                     "if (!entry) LV_OUT(); goto lv_dyn; } entry = nx; goto lv_dyn; }" % (hx(pc + 4), hx(pc), self.fl))
            return None
        o, f = m.op(w), m.funct(w)
        s_, t_ = m.rs(w), m.rt(w)
        self.cur_start = ("t", pc)
        self.counting_point("t", pc)
        if b.kind in ("jr", "callr"):
            self.out("t = %s;" % reg(s_))
            if self.fast_exit is not None:
                self.out("if (LV_UNLIKELY(t & 3u)) goto %s;" % self.to_counting("t", pc))
            else:
                self.out("if (LV_UNLIKELY(t & 3u)) {")
                self.trap_path(pc, w, st, None)
                self.out("}")
        self.icache(pc, st)
        if b.kind == "branch":
            return self.branch(b, w, st)
        if b.kind in ("jump", "call"):
            self.step(st, m.step_regs(w))
            if b.kind == "call":
                self.setreg(31, hx(pc + 8))
                self.resolve_pending(st, 31)
            else:
                self.resolve_pending(st, 0)
            self.insn(b.slot_pc, st, slot=(hx(b.target), "1"))
            if b.kind == "call":
                return lambda st: self.call(pc, b.target, None, st)

            def jump_tail(st):
                self.pump_gate(hx(b.target), st)
                self.to_static(b.target, st, "jump")
            return jump_tail
        if b.kind in ("jr", "callr"):
            self.step(st, m.step_regs(w))
            link = m.rd(w) if f == m.JALR else 0
            if link:
                self.setreg(link, hx(pc + 8))
            self.resolve_pending(st, link)
            self.insn(b.slot_pc, st, slot=("t", "1"))
            if b.kind == "callr":
                return lambda st: self.call(pc, None, "t", st)
            return lambda st: self.dynamic_jump(b, s_, st)
        raise AssertionError(b.kind)

    def branch(self, b, w, st):
        pc = b.term_pc
        o, s_, t_ = m.op(w), m.rs(w), m.rt(w)
        self.step(st, m.step_regs(w))
        rs_, rt_ = reg(s_), reg(t_)
        if o == m.BEQ:
            cond = "%s == %s" % (rs_, rt_)
        elif o == m.BNE:
            cond = "%s != %s" % (rs_, rt_)
        elif o == m.BLEZ:
            cond = "(int32_t)%s <= 0" % rs_
        elif o == m.BGTZ:
            cond = "(int32_t)%s > 0" % rs_
        else:
            r = m.rt(w)
            cond = "(int32_t)%s %s 0" % (rs_, "<" if r in (m.BLTZ, m.BLTZAL) else ">=")
        link = 31 if o == m.REGIMM and t_ in (m.BLTZAL, m.BGEZAL) else 0
        self.out("c = (%s);" % cond)
        if link:
            self.setreg(31, hx(pc + 8))
        self.resolve_pending(st, link)
        self.insn(b.slot_pc, st, slot=("c ? %s : %s" % (hx(b.target), hx(pc + 8)), "(int32_t)c"))
        return lambda st: self.branch_tail(b, w, st)

    def branch_tail(self, b, w, st):
        pc = b.term_pc
        taken, fall = _outcomes(w)
        if taken and fall:
            loop = (b.target, pc) if _idle_loop(self.prog, b) else None
            self.pump_gate("(c ? %s : %s)" % (hx(b.target), hx(pc + 8)), st, loop=loop)
            self.out("if (c) {")
            counted = _wait_loop_writes(self.prog, b)
            if counted is not None and not st.dyn and st.pend is None and st.e is None:
                # A loop that may only be polling: the runtime watches a pass
                # with the whole state in the context and may account for the
                # passes before anything it reads can change without running
                # them, moving the register that counts them as they would.
                self.sync(st.copy())
                back = "".join(" r%d = R[%d];" % (r, r) for r in sorted(counted))
                self.out("lv_wait_loop(cpu, %s, %s);%s LV_REFRESH_DEV();" % (hx(b.target), hx(pc), back))
            self.to_static(b.target, st.copy(), "branch")
            self.out("}")
            self.to_static(pc + 8, st, "branch")
        elif taken:
            self.pump_gate(hx(b.target), st)
            self.to_static(b.target, st, "branch")
        else:
            self.pump_gate(hx(pc + 8), st)
            self.to_static(pc + 8, st, "branch")

    def dynamic_jump(self, b, rs_num, st):
        self.pump_gate("t", st, allow_zero=True)
        if rs_num == 31:
            self.leave("t", st)
            return
        targets = [t for t in b.table if self.local(t)]
        if targets:
            self.out("switch (t) {")
            for t in sorted(set(targets)):
                self.out("case %s:" % hx(t))
                self.goto_edge(t, st.copy())
            self.out("default: break; }")
        self.sync(st)
        self.out("entry = t; goto lv_dyn;")

    def call(self, pc, target, dyn, st):
        ret = pc + 8
        texpr = hx(target) if dyn is None else dyn
        if self.flavor == RAM:
            self.out("LV_FL();")
            zero = "LV_UNLIKELY(%s == 0) || " % texpr if dyn is not None else ""
            self.out("if (%sLV_PUMP(%s)) {" % (zero, self.fl))
            self.sync(st.copy())
            self.out("entry = lv_transfer(cpu, %s, %s); if (!entry) LV_OUT(); if (entry != %s) goto lv_dyn; "
                     "LV_RL(); LV_REFRESH(); goto %s; }" % (texpr, self.fl, texpr, self.ref("C_%08X" % pc)))
        # Native code called here takes the uncommitted cycles and the
        # interrupt answer along and gives them back when it returns.
        self.sync(st, commit=False)
        if self.flavor == RAM:
            self.label("C_%08X" % pc)
        callee = self.mod.fname.get(target) if dyn is None and self.mod.direct_calls else None
        ram_code = (self.flavor == RAM and (dyn is not None or (target & 0x1FFFFFFF) < 0x800000)) or \
            (dyn is None and self.mod.checked_at_runtime(target))
        slow = "lv_flush(&cyc, &pq); lv_call(cpu, %s, %s, %s); LV_RL(); %s" % (texpr, hx(ret), self.fl, _AFTER_RUNTIME)
        dyn_masked = dyn is not None and callee is None and self.mod.direct_calls
        if dyn_masked:
            # Which registers the call may change, known once it reached a function of this module.
            self.out("mk = 0xFFFFFFFFu;")
        # With a hook on, the call goes the way every hook sees it, cycles committed.
        self.out("if (LV_UNLIKELY(hk)) {")
        self.out("lv_flush(&cyc, &pq);")
        # The lockstep shadow checks whole functions from call to return.
        self.out("{ const uint32_t ls_t = %s; LV_LS_ENTER(ls_t);" % texpr)
        # A memoised call is replayed instead of run.
        self.out("if (!LV_DS_ENTER(cpu, ls_t)) {")
        if callee is not None:
            if ram_code:
                self.out("if (LV_LIKELY(lv_ram_code_ok(%s))) %s(cpu, %s); else lv_call(cpu, %s, %s, %s);"
                         % (texpr, callee, texpr, texpr, hx(ret), self.fl))
            else:
                self.out("%s(cpu, %s);" % (callee, texpr))
        elif dyn is not None and self.mod.direct_calls:
            self.out("LvFn fn = lv_lookup_raw(%s);" % texpr)
            self.out("if (fn && lv_native_now && ((%s & 0x1FFFFFFFu) >= 0x800000u || lv_ram_code_ok(%s))) fn(cpu, %s); "
                     "else lv_call(cpu, %s, %s, %s);" % (texpr, texpr, texpr, texpr, hx(ret), self.fl))
        else:
            self.out("lv_call(cpu, %s, %s, %s);" % (texpr, hx(ret), self.fl))
        self.out("LV_DS_RET(cpu); }")
        self.out("LV_LS_EXIT(ls_t, cpu, cpu->pc == %s); }" % hx(ret))
        self.out("LV_RL(); cyc = 0; %s" % _AFTER_RUNTIME)
        self.out("} else {")
        # The hooks and the store gate as known here go along and come back:
        # native code between changes neither.
        take = ("k.cyc = cyc; k.lim = lim; k.pq = pq; k.ext = 0; k.hk = hk; k.sg = sg; k.idx = %s; k.s = (uint8_t)s;"
                % self.idx_expr(st))
        back = "cyc = k.cyc; lim = k.lim; pq = k.pq; hk = k.hk; sg = k.sg;"
        if callee is not None:
            inner = callee.replace("lvf_", "lvi_", 1)
            quick = ""
            if self.mod.quick(target):
                # A leaf's quick form, when it runs, leaves the interlock
                # slot as it was with a zero countdown.
                written = set(m.writes(self.prog.word(p)) for p in self.mod.quick_plans[target][1]) - {0}
                regs = sorted(written & set(self.guest_regs()[0]) & self.live_after(ret))
                quick = ("if (!(s | pq) && (v = %s(cpu, %s, cyc, lim)) != 0u) { cyc = v; %s%s } "
                         % (self.mod.quick_name(target), hx(ret), "".join("r%d = R[%d]; " % (r, r) for r in regs),
                            self.after_quick(ret, st)))
            if ram_code:
                self.out("if (LV_LIKELY(lv_ram_code_ok_ck(%s))) { %s%s %s(cpu, %s, &k); %s } else { %s }"
                         % (texpr, quick, take, inner, texpr, back, slow))
            else:
                self.out("%s%s %s(cpu, %s, &k); %s" % (quick, take, inner, texpr, back))
        elif dyn is not None and self.mod.direct_calls:
            # The last targets of this call site, their functions, the registers
            # a call may change and the quick form of a leaf.
            self.out("static struct { uint32_t t, g, m; LvFn f; LvIFn i; LvQFn q; } ic[16]; "
                     "const uint32_t kk = (%s >> 2) & 15u; LvFn fn; LvIFn fi; uint32_t fm;" % texpr)
            runnable = "lv_native_now && ((%s & 0x1FFFFFFFu) >= 0x800000u || lv_ram_code_ok_ck(%s))" % (texpr, texpr)
            # A leaf met before runs its quick form first; nothing else is
            # kept across that call, so that it costs the caller no spills.
            self.out("if (%s == ic[kk].t && ic[kk].g == lv_table_gen && ic[kk].q && !(s | pq) && %s && "
                     "(v = ic[kk].q(cpu, %s, cyc, lim)) != 0u) { cyc = v; %s %s }"
                     % (texpr, runnable, hx(ret), self.dyn_reload(ret, "ic[kk].m"), self.after_quick(ret, st)))
            self.out("if (%s == ic[kk].t && ic[kk].g == lv_table_gen) { fn = ic[kk].f; fi = ic[kk].i; fm = ic[kk].m; } "
                     "else { fn = lv_lookup_raw(%s); fi = fn ? lvx_%s(%s, fn) : 0; fm = fi ? lvm_%s(fi) : 0xFFFFFFFFu; "
                     "ic[kk].t = %s; ic[kk].f = fn; ic[kk].i = fi; ic[kk].m = fm; ic[kk].q = fi ? lvl_%s(fi) : 0; "
                     "ic[kk].g = lv_table_gen; }"
                     % (texpr, texpr, self.mod.stem, texpr, self.mod.stem, texpr, self.mod.stem))
            self.out("if (fn && %s) {" % runnable)
            self.out("if (fi) { %s fi(cpu, %s, &k); %s mk = fm; } else { lv_flush(&cyc, &pq); fn(cpu, %s); %s }"
                     % (take, texpr, back, texpr, _AFTER_RUNTIME))
            self.out("} else { %s }" % slow)
        else:
            self.out(slow)
        self.out("}")
        self.out("if (cpu->pc != %s) LV_RET();" % hx(ret))
        self.out("idx = cpu->load_stall_reg; if (idx > 32u) idx = 32u; s = cpu->load_stall[idx];")
        if dyn_masked:
            self.reload_after_dyn_call(ret)
        else:
            self.reload_after_call(target if callee is not None else None, ret)
        self.out("if (LV_LOAD_IN_FLIGHT(cpu)) { lv_flush(&cyc, &pq); "
                 "entry = %s; goto lv_dyn; }" % hx(ret))
        fresh = State()
        if self.local(ret):
            self.goto_edge(ret, fresh)
        else:
            self.out("lv_flush(&cyc, &pq); entry = %s; goto lv_dyn;" % hx(ret))

    # ---- streams and blocks -------------------------------------------------
    def request_variant(self, target, d):
        key = (target, d)
        if key not in self.variants:
            self.variants[key] = True
            self.variant_queue.append(key)

    def stream(self, start, st, variant):
        """Emits the block at `start` from the given state. A variant stops at the
        first point where the load state is clean and joins the plain block."""
        b = self.prog.blocks[start]
        stop = b.term_pc if b.term_pc is not None else b.end
        self.stop = stop
        pc = start
        while pc < stop:
            if pc != start:
                if variant and st.clean():
                    self.joins_wanted.add(pc)
                    self.flush_clears(st)
                    self.out("goto %s;" % self.ref("J_%08X" % pc))
                    return
                if not variant and pc in self.joins:
                    self.forget(st)
                    self.label("J_%08X" % pc)
            end = None if variant else self.quiet_run_end(b, pc, stop, st)
            if end is not None:
                if self.quiet_run(b, pc, end, stop, st):
                    return
                pc = end
                continue
            self.insn(pc, st)
            pc += 4
        if not variant and self.quiet_run_end(b, pc, stop, st) is not None and self.quiet_run(b, pc, pc, stop, st):
            return
        if b.term_pc is not None:
            self.terminator(b, st)
            return
        if b.kind == "leave":
            # A word native code does not run: the interpreter reports it.
            self.sync(st)
            self.out("entry = lv_unsupported(cpu, %s, %s); if (!entry) LV_OUT(); goto lv_dyn;" % (hx(b.resume), self.fl))
            return
        # Falls into the next block.
        nxt = b.resume
        if self.local(nxt):
            if st.clean():
                self.flush_clears(st)
            self.goto_edge(nxt, st)
        else:
            self.leave(hx(nxt), st)

    def quiet_run_end(self, b, pc, stop, st):
        """The end of the run from pc of at least two instructions that leave
        the interlock countdown alone when it is zero (nothing the interpreter
        runs, no join from a variant inside, a load only last), or None. A run
        to the block's end takes its transfer along, up to the delay slot."""
        if st.dyn or st.e is not None or st.s_zero or pc >= 0xA0000000:
            return None
        q = pc
        while q < stop:
            w = self.prog.word(q)
            if delegated(w) or (q != pc and q in self.joins):
                break
            q += 4
            if m.is_load(w):
                # It starts a countdown of its own: the run ends with it.
                break
        n = (q - pc) // 4
        if q == stop and self.quiet_transfer(b):
            n += 2
        return q if n >= 2 else None

    def quiet_transfer(self, b):
        """The block ends in a transfer whose delay slot native code runs."""
        return (b.term_pc is not None and b.kind in ("branch", "jump", "call", "jr", "callr")
                and not delegated(self.prog.word(b.slot_pc)))

    def quiet_run(self, b, pc, end, stop, st):
        """A run with no countdown running (the usual case) charges each
        instruction its cycle without testing it, and leaves for a copy of
        the run that counts it down at its start otherwise, and at whatever
        in it takes a slow path (a trap, a cache fill, the bus). True when
        the run took the block's transfer and the block is done."""
        n = self.run_seq
        self.run_seq += 1
        through = end == stop and self.quiet_transfer(b)
        self.fast_exit = lambda kind, p: "Q%d%s_%08X" % (n, kind, p)
        fast = st.copy()
        self.out("if (s) goto %s;" % self.to_counting("i" if end > pc else "t", pc))
        fast.s_zero = True
        for p in range(pc, end, 4):
            self.insn(p, fast)
        if through:
            self.terminator_head(b, fast)
        self.out("goto %s;" % self.ref("QE%d" % n))
        self.counting_labels, self.fast_exit = self.fast_exit, None
        for p in range(pc, end, 4):
            self.insn(p, st)
        tail = self.terminator_head(b, st) if through else None
        self.counting_labels = None
        self.label("QE%d" % n)
        if tail is not None:
            tail(st)
        return through

    def to_counting(self, kind, pc):
        """In the quick copy of a run: the same point of its counting copy."""
        return self.ref(self.fast_exit(kind, pc))

    def counting_point(self, kind, pc):
        """In the counting copy of a run: a point its quick copy may leave for."""
        if self.counting_labels is not None:
            self.label(self.counting_labels(kind, pc))

    def emit(self, joins):
        self.items, self.refs = [], set()
        self.run_seq, self.fast_exit, self.counting_labels, self.cur_start = 0, None, None, None
        self.variants, self.variant_queue = {}, []
        self.joins, self.joins_wanted = joins, set()
        for start in sorted(self.body):
            self.label("L_%08X" % start)
            b = self.prog.blocks[start]
            # The lockstep shadow and the precise-slice gate, when either is on.
            self.out("if (LV_UNLIKELY(hk)) { lv_flush(&cyc, &pq); "
                     "LV_LS_LEADER(cpu, %s); "
                     "LV_SLICE(cpu, %s, %du); LV_RL(); LV_REFRESH(); }"
                     % (hx(start), hx(start), max(1, (b.end - start) // 4)))
            st = State()
            if start == self.entry and start == self.mod.vsync_routine:
                self.vsync_query(st)
            self.stream(start, st, variant=False)
        for key in self.mod.entry_variants.get(self.entry, ()):
            self.request_variant(*key)
        while self.variant_queue:
            target, d = self.variant_queue.pop(0)
            self.label("V_%08X_%d" % (target, d))
            st = State()
            st.e, st.idx = d, 0
            if d:
                st.pend = (d, "pv")
            self.stream(target, st, variant=True)
        return self.render()

    def vsync_query(self, st):
        """At the entry of the game's video-blank query the runtime replays one
        pass of it when it can, returning to the caller; else the routine runs."""
        self.sync(st)
        self.out("if (psx_vsync_query_hle_try(cpu, %s)) { entry = lv_after_exec(cpu, %s); if (!entry) LV_OUT(); "
                 "goto lv_dyn; }" % (hx(self.entry), self.fl))

    def guest_regs(self):
        """The registers the function names (kept in C locals) and those it writes."""
        used, written = set(), set()
        for start in self.body:
            b = self.prog.blocks[start]
            for pc in range(start, max(b.end, start + 4), 4):
                w = self.prog.word(pc)
                used |= m.reads(w)
                d = m.writes(w)
                if d:
                    written.add(d)
                if m.op(w) == m.SPECIAL and m.funct(w) == m.JALR:
                    written.add(m.rd(w))
            if b.kind in ("call", "callr"):
                written.add(31)
        written.discard(0)
        used = (used | written) - {0}
        return sorted(used), sorted(written)

    def successors(self, b):
        """The blocks of this function control may reach from block `b` with
        the guest registers still in their C locals."""
        if b.term_pc is None:
            return [b.resume] if b.kind == "fall" and self.local(b.resume) else []
        w = self.prog.word(b.term_pc)
        if b.kind == "branch":
            taken, fall = _outcomes(w)
            cand = ([b.target] if taken else []) + ([b.term_pc + 8] if fall else [])
        elif b.kind == "jump":
            cand = [b.target] if not (b.target in self.prog.entries and b.target != self.entry) else []
        elif b.kind in ("call", "callr"):
            cand = [b.term_pc + 8]
        elif b.kind == "jr":
            cand = [] if m.rs(w) == 31 else list(b.table)
        else:
            cand = []
        return [t for t in cand if self.local(t)]

    def liveness(self):
        """Guest registers whose C local a path from each block start may read
        before it writes them. A load writes its register after the instruction
        in its delay slot, which still reads the old value; a load whose slot
        is in the next block counts as no write. Paths through code outside
        the function read every register again and need nothing."""
        if self._live is not None:
            return self._live
        gen, kill, succ = {}, {}, {}
        for start in self.body:
            b = self.prog.blocks[start]
            live_g, killed, landing = set(), set(), 0
            end = max(b.end, start + 4)
            for pc in range(start, end, 4):
                w = self.prog.word(pc)
                live_g |= m.reads(w) - killed
                if landing:
                    killed.add(landing)
                    landing = 0
                if delegated(w):
                    continue
                if m.is_load(w):
                    # Lands after the next instruction, when that is in this block.
                    if pc + 4 < end:
                        landing = m.rt(w)
                    continue
                d = m.static_dest(w)
                if d:
                    killed.add(d)
                if m.op(w) == m.SPECIAL and m.funct(w) == m.JALR and m.rd(w):
                    killed.add(m.rd(w))
            if b.kind == "call":
                killed.add(31)
            live_g.discard(0)
            gen[start], kill[start], succ[start] = live_g, killed, self.successors(b)
        live = {start: set(gen[start]) for start in self.body}
        changed = True
        while changed:
            changed = False
            for start in sorted(self.body, reverse=True):
                out = set()
                for t in succ[start]:
                    out |= live[t]
                new = gen[start] | (out - kill[start])
                if new != live[start]:
                    live[start] = new
                    changed = True
        self._live = live
        return live

    def live_after(self, ret):
        """The registers the code a call returns to may read from their locals."""
        if not self.local(ret):
            return set(range(1, 32))
        return self.liveness()[ret]

    def reload_after_dyn_call(self, ret):
        """After a call through a register: when it reached a function of this
        module that changes only registers a callee may freely change, just
        those the code after it reads are read back; otherwise all."""
        used = set(self.guest_regs()[0])
        reload = sorted(used & _CALLER_SAVED & self.live_after(ret))
        mask = sum(1 << r for r in _CALLER_SAVED)
        self.out("if (LV_LIKELY(!(mk & 0x%08Xu)) && !k.ext) { %s } else { if (mk != 0xFFFFFFFFu && k.ext) kx->ext = 1; "
                 "LV_RL(); }" % (~mask & 0xFFFFFFFF, " ".join("r%d = R[%d];" % (r, r) for r in reload)))

    def dyn_reload(self, ret, fm):
        """After a leaf reached through a register ran its quick form: the
        registers it may change (fm) that the code after the call reads."""
        used = set(self.guest_regs()[0])
        reload = sorted(used & _CALLER_SAVED & self.live_after(ret))
        mask = sum(1 << r for r in _CALLER_SAVED)
        return "if (LV_LIKELY(!(%s & 0x%08Xu))) { %s } else { LV_RL(); }" % (
            fm, ~mask & 0xFFFFFFFF, " ".join("r%d = R[%d];" % (r, r) for r in reload))

    def after_quick(self, ret, st):
        """Where a call goes on after its callee's quick form ran: the
        interlock slot is the caller's, no load is in flight."""
        fix = "idx = %s; " % self.idx_expr(st) if st.idx is not None else ""
        if self.local(ret):
            return "%sgoto %s;" % (fix, self.ref("L_%08X" % ret))
        return "%slv_flush(&cyc, &pq); entry = %s; goto lv_dyn;" % (fix, hx(ret))

    def reload_after_call(self, callee, ret):
        """After a call returns to its site: the registers the callee may have
        changed (any, for a call the module cannot follow) that the code after
        it reads, read back."""
        regs = self.mod.call_clobbers(callee)
        if regs is None:
            self.out("LV_RL();")
            return
        used = set(self.guest_regs()[0]) & self.live_after(ret)
        self.out("if (LV_UNLIKELY(k.ext)) { kx->ext = 1; LV_RL(); }")
        if used & regs:
            self.out("else { %s }" % " ".join("r%d = R[%d];" % (r, r) for r in sorted(used & regs)))

    def leaf_plan(self):
        """The function's leaf plan (see _leaf_plan), or None."""
        return self.mod.quick_plans[self.entry] if self.mod.quick(self.entry) else None

    def quick_leaf(self):
        """The quick form of a leaf (lvq_): when entered at its start with
        nothing pending (no load, countdown, hook, interrupt check, fetch miss
        or cycle limit on the way) and returning to `t`, it runs as straight
        code that never saves a host register and gives the caller's
        uncommitted cycles back with its own added; otherwise it changes
        nothing and gives 0. The caller has put its interlock slot, whose
        countdown is zero, in the context."""
        plan = self.leaf_plan()
        if plan is None:
            return []
        order, body, term, bound = plan
        checks, line = [], None
        for pc in order:
            if pc & ~0xF != line:
                line = pc & ~0xF
                checks.append("g_psx_icache_tv[%d] == %s" % ((pc >> 2) & 0x3FF, hx(pc)))
        clears = sorted(set().union(*(m.step_regs(self.prog.word(pc)) for pc in order)))
        regs = sorted(set().union(*(m.reads(self.prog.word(pc)) for pc in body)) - {0})
        lines = ["uint32_t %s(CPUState* cpu, uint32_t t, uint32_t cyc, uint32_t lim)" % self.mod.quick_name(self.entry),
                 "{",
                 "uint32_t* const R = cpu->gpr;",
                 # While the function-entry hook listens, the body runs it.
                 "if (LV_UNLIKELY(LV_ENTRY_HOT()) || cyc >= lim || lim - cyc <= %du || LV_LOAD_IN_FLIGHT(cpu) || "
                 "!(%s) || R[31] != t) return 0u;" % (bound, " && ".join(checks)),
                 "g_debug_current_func_addr = %s;" % hx(self.entry)]
        if regs:
            lines.append("uint32_t %s;" % ", ".join("r%d = R[%d]" % (r, r) for r in regs))
        dests = []
        for pc in order:
            w = self.prog.word(pc)
            lines.append("++cyc;")
            if pc == term:
                continue
            pure = alu_expr(w)
            if pure is None and m.funct(w) in (m.MFHI, m.MFLO):
                # The stall of a read of hi or lo: the last cycle is the reader's own.
                lines.append("if (cpu->muldiv_ready_cycle > psx_cycle_count + cyc) { "
                             "const uint64_t md = cpu->muldiv_ready_cycle - (psx_cycle_count + cyc); "
                             "if (md == 1u) cpu->muldiv_ready_cycle = psx_cycle_count + cyc; "
                             "else cyc += (uint32_t)md; }")
                pure = (m.rd(w), "cpu->%s" % ("hi" if m.funct(w) == m.MFHI else "lo"))
            elif pure is None:
                ops, lat = _muldiv_c(w)
                lines += ops
                lines.append("cpu->muldiv_ready_cycle = psx_cycle_count + cyc + %s;" % lat)
                continue
            dest, expr = pure
            if not dest:
                continue
            if dest not in regs and dest not in dests:
                lines.append("uint32_t r%d;" % dest)
            lines.append("r%d = %s;" % (dest, expr))
            if dest not in dests:
                dests.append(dest)
        lines += ["R[%d] = r%d;" % (d, d) for d in dests]
        lines += ["cpu->load_stall[%d] = 0;" % r for r in clears]
        lines += ["cpu->pc = t;", "return cyc;", "}", ""]
        return lines

    def leaf_fast_path(self):
        """The inner entry of a leaf with a quick form takes it when it can;
        anything else takes the full body, which redoes the whole function
        from its start."""
        if self.leaf_plan() is None:
            return []
        return ["if (LV_LIKELY(entry == %s) && !kx->hk && !kx->s && !kx->pq) {" % hx(self.entry),
                "const uint32_t t = R[31];",
                "if (LV_LIKELY(t != 0u && !(t & 3u))) {",
                "const uint32_t c = %s(cpu, t, kx->cyc, kx->lim);" % self.mod.quick_name(self.entry),
                "if (LV_LIKELY(c != 0u)) { cpu->load_stall[kx->idx] = 0; cpu->load_stall_reg = (uint8_t)kx->idx; "
                "kx->cyc = c; return; }",
                "} }"]

    def entry_hook(self):
        """The runtime's function-entry hook when the function is entered at its
        start (not when control comes back to it there), one test while nothing
        listens. A game function compiled from RAM whose code the hook replaced
        leaves at once, so that its new code runs instead (an overlay's loader
        checks its own)."""
        e = hx(self.entry)
        if (self.entry & 0x1FFFFFFF) < 0x40:
            # A call into the first bytes of memory freezes the instruction log.
            return "if (entry == %s) lv_fn_entry_slow(cpu, %s, kx);" % (e, e)
        # Unheard, the entry still names the function the game is in.
        if self.flavor == RAM and self.mod.direct_calls and (self.entry & 0x1FFFFFFF) < 0x800000:
            return ("if (entry == %s) { if (LV_UNLIKELY(LV_ENTRY_HOT())) { if (!lv_fn_entry_ram_slow(cpu, %s, kx)) "
                    "LV_LEAVE_AT_START(); } else g_debug_current_func_addr = %s; }" % (e, e, e))
        return ("if (entry == %s) { if (LV_UNLIKELY(LV_ENTRY_HOT())) lv_fn_entry_slow(cpu, %s, kx); "
                "else g_debug_current_func_addr = %s; }" % (e, e, e))

    def render(self):
        ent = self.mod.dispatch_labels(self.entry)
        used, written = self.guest_regs()
        # Guest registers live in C locals: written back before anything
        # outside the function may read them, read again after it may have
        # changed them.
        rl = " ".join("r%d = R[%d];" % (r, r) for r in used)
        inner = self.name.replace("lvf_", "lvi_", 1)
        fast = self.leaf_fast_path()
        # With a fast path the full body is a function of its own, so that the
        # fast one saves no host registers.
        body_name = self.name.replace("lvf_", "lvb_", 1) if fast else inner
        lines = ["%sstatic void %s(CPUState* cpu, uint32_t entry, LvCtx* kx)"
                 % ("__attribute__((noinline)) " if fast else "", body_name),
                 "{",
                 "uint32_t* const R = cpu->gpr;",
                 "(void)R;",
                 "uint32_t cyc = 0, idx = 0, s = 0, pv = 0, pv2 = 0, a = 0, v = 0, t = 0, c = 0, pq = 2, lim = 0, sg = 2, hk = 0, mk = 0;",
                 "(void)pv; (void)pv2; (void)a; (void)v; (void)t; (void)c; (void)pq; (void)lim; (void)sg; (void)hk; (void)mk;",
                 "LvCtx k; (void)k;"]
        if used:
            lines.append("uint32_t %s;" % ", ".join("r%d = 0" % r for r in used))
            lines.append(" ".join("(void)r%d;" % r for r in used))
        lines.append("#define LV_RL() do { %s } while (0)" % rl)
        lines.append(self.entry_hook())
        lines += ["cyc = kx->cyc; lim = kx->lim; pq = kx->pq; hk = kx->hk; sg = kx->sg; idx = kx->idx; s = kx->s;",
                  "goto lv_enter;",
                  "lv_dyn:",
                  "cyc = 0; pq = 2; lim = lv_lim(); kx->ext = 1; sg = 2; lv_ck_len = 0; hk = LV_HOOKS();",
                  "idx = cpu->load_stall_reg; if (idx > 32u) idx = 32u; s = cpu->load_stall[idx];",
                  "lv_enter:",
                 "if (LV_LOAD_IN_FLIGHT(cpu)) {",
                 "lv_commit_active(cpu);"]
        for (target, d) in sorted(self.mod.entry_variants.get(self.entry, ())):
            if d:
                match = "cpu->pending_load_reg == %du && !cpu->pending_load_active" % d
            else:
                match = "!cpu->pending_load_reg"
            lines.append("if (entry == %s && cpu->load_stall_reg == 0 && cpu->load_last_dest == %d && %s) {"
                         % (hx(target), d, match))
            lines.append("pv = cpu->pending_load_value; cpu->pending_load_reg = 0; cpu->pending_load_value = 0; "
                         "cpu->load_last_dest = 32; LV_RL(); goto %s; }" % self.ref("V_%08X_%d" % (target, d)))
        lines += ["if (cpu->pending_load_reg | (cpu->load_last_dest ^ 32u)) {",
                  "lv_flush(&cyc, &pq); entry = lv_settle(cpu, entry, %s); if (!entry) LV_OUT(); goto lv_dyn; }"
                  % self.fl,
                  "}"]
        if self.entry in ent:
            # Calls mostly enter at the function's own start, which needs only
            # the registers read there before they are written.
            first = " ".join("r%d = R[%d];" % (r, r) for r in sorted(set(used) & self.liveness()[self.entry]))
            lines.append("if (LV_LIKELY(entry == %s)) { %s goto %s; }"
                         % (hx(self.entry), first, self.ref("L_%08X" % self.entry)))
        lines += ["LV_RL();", "switch (entry) {"]
        for pc in ent:
            lines.append("case %s: goto %s;" % (hx(pc), self.ref("L_%08X" % pc)))
        lines += ["default: cpu->pc = entry; LV_RET();", "}"]
        for kind, text in self.items:
            if kind == "label":
                if text in self.refs:
                    lines.append("%s: ;" % text)
            else:
                lines.append(text)
        lines += ["#undef LV_RL", "}"]
        if fast:
            lines += [""] + self.quick_leaf()
            lines += ["static void %s(CPUState* cpu, uint32_t entry, LvCtx* kx)" % inner, "{",
                      "uint32_t* const R = cpu->gpr;"]
            lines += fast
            lines += ["%s(cpu, entry, kx);" % body_name, "}"]
        # The entry the runtime's tables name: the caller's cycles are committed.
        lines += ["", "void %s(CPUState* cpu, uint32_t entry)" % self.name, "{",
                  "const uint32_t idx = cpu->load_stall_reg > 32u ? 32u : cpu->load_stall_reg;",
                  "lv_ck_len = 0;",
                  "LvCtx k = {0u, 0u, 2u, 0u, LV_HOOKS(), 2u, idx, cpu->load_stall[idx]};",
                  "%s(cpu, entry, &k);" % self.name.replace("lvf_", "lvi_", 1),
                  "lv_flush(&k.cyc, &k.pq);", "}"]
        return "\n".join(lines) + "\n"


def _leaf_plan(mod, entry):
    """(order, body, return, bound) of a function of register operations
    ending in its return through ra: the instructions in the order they run
    (the return's delay slot last), those but the return, the return's
    address, and the cycles the function may take at most; None for any
    other function. Every read of hi or lo must follow a multiply or divide
    of the function, so that its stall is bounded."""
    prog = mod.prog
    b = prog.blocks[entry]
    if prog.functions[entry] != {entry} or b.kind != "jr" or entry >= 0xA0000000:
        return None
    if entry == mod.vsync_routine or m.rs(prog.word(b.term_pc)) != 31:
        return None
    body = list(range(entry, b.term_pc, 4)) + [b.slot_pc]
    stall = 0
    for pc in body:
        w = prog.word(pc)
        if delegated(w):
            return None
        o, f = m.op(w), m.funct(w)
        pure = alu_expr(w)
        if pure is not None:
            if pure[0] == 31 or o == m.ADDI or (o == m.SPECIAL and f in (m.ADD, m.SUB)):
                return None
        elif o == m.SPECIAL and f in _MULDIV_MAX_LATENCY:
            stall += _MULDIV_MAX_LATENCY[f]
        elif o == m.SPECIAL and f in (m.MFHI, m.MFLO) and stall and m.rd(w) != 31:
            pass
        else:
            return None
    order = list(range(entry, b.term_pc + 4, 4)) + [b.slot_pc]
    return order, body, b.term_pc, len(order) + stall


# After runtime code that may have run guest code: nothing known of the clock
# horizon, the interrupt answer, the store gate, the runnable-code range or the
# hooks any more.
_AFTER_RUNTIME = "lim = 0; pq = 2; sg = 2; lv_ck_len = 0; hk = LV_HOOKS(); kx->ext = 1;"

# The registers the calling convention lets a callee change: at, v0-v1, a0-a3,
# t0-t9, k0-k1 and ra.
_CALLER_SAVED = frozenset(list(range(1, 16)) + [24, 25, 26, 27, 31])

# The longest loop the runtime's wait-loop skip takes, its delay slot included.
_WAIT_LOOP_MAX = 16
_WAIT_LOOP_SPECIAL = (m.SLL, m.SRL, m.SRA, m.SLLV, m.SRLV, m.SRAV, m.ADDU, m.SUBU, m.AND, m.OR, m.XOR, m.NOR,
                      m.SLT, m.SLTU)
_WAIT_LOOP_PRIMARY = (m.ADDIU, m.SLTI, m.SLTIU, m.ANDI, m.ORI, m.XORI, m.LUI)


def _plain(w):
    """Arithmetic that cannot trap and reaches nothing outside the function."""
    o = m.op(w)
    return o in _WAIT_LOOP_PRIMARY or (o == m.SPECIAL and m.funct(w) in _WAIT_LOOP_SPECIAL)


def _exit_branch(pc, w, lo, hi):
    """A conditional branch that links nothing and goes outside [lo, hi)."""
    o = m.op(w)
    if not (o in (m.BEQ, m.BNE, m.BLEZ, m.BGTZ) or (o == m.REGIMM and m.rt(w) in (m.BLTZ, m.BGEZ))):
        return False
    t = m.branch_target(pc, w)
    return t < lo or t >= hi


def _loop_scan(prog, b, exits):
    """The base registers of the loads and the registers written by a block
    whose branch goes back to its own start, or to the start of the straight
    code before it; None when it holds anything but loads, plain arithmetic
    and, with exits, conditional branches out of the loop."""
    lo, hi = b.target, b.slot_pc + 4
    bases, written = set(), set()
    for pc in range(lo, hi, 4):
        w = prog.word(pc)
        written.add(m.writes(w))
        if pc == b.term_pc:
            continue
        if m.is_load(w):
            bases.add(m.rs(w))
        elif exits and pc + 4 < b.term_pc and _exit_branch(pc, w, lo, hi):
            # Its delay slot is the next instruction of the loop.
            continue
        elif not _plain(w):
            return None
    written.discard(0)
    return bases, written


def _idle_loop(prog, b):
    """Such a loop over only loads from addresses it does not move and plain
    arithmetic: a loop that idle skip may find waiting (its interrupt checks
    are all at that branch)."""
    if b.slot_pc is None or b.target > b.start:
        return False
    scan = _loop_scan(prog, b, exits=False)
    return scan is not None and not (scan[0] & scan[1])


def _wait_loop_writes(prog, b):
    """A block whose branch goes back to its own start, or to the start of
    the straight code before it, over only loads, plain arithmetic and
    conditional branches out of the loop, with at least one load and no load
    whose address the loop moves (a scan over memory is no wait): a loop that
    may only be polling, perhaps with a time-out. The registers it writes, or
    None when it is no such loop. The runtime makes the exact check when it
    runs."""
    if b.slot_pc is None or b.target > b.start or (b.slot_pc + 4 - b.target) // 4 > _WAIT_LOOP_MAX:
        return None
    scan = _loop_scan(prog, b, exits=True)
    if scan is None or not scan[0] or scan[0] & scan[1]:
        return None
    return scan[1]


def _outcomes(w):
    o, s, t = m.op(w), m.rs(w), m.rt(w)
    if o == m.BEQ and s == 0 and t == 0:
        return True, False
    if o == m.BNE and s == 0 and t == 0:
        return False, True
    if o == m.REGIMM and s == 0:
        if t in (m.BGEZ, m.BGEZAL):
            return True, False
        return False, True
    if o == m.BLEZ and s == 0:
        return True, False
    if o == m.BGTZ and s == 0:
        return False, True
    return True, True


class ModuleEmitter:
    """All functions of one program, their dispatch table and the flavor of
    the interpreter they stand in for."""

    def __init__(self, prog, flavor, stem, direct_calls=True, vsync_routine=None, option_stores=()):
        self.prog = prog
        # Stores of a persistent option's first value: the runtime may hand back a kept one.
        self.option_stores = frozenset(a & 0x1FFFFFFF for a in option_stores)
        self.flavor = flavor
        self.stem = stem
        self.direct_calls = direct_calls
        # The game's video-blank query, whose passes the runtime may replay instead.
        self.vsync_routine = vsync_routine if vsync_routine in prog.functions else None
        self._clobbers = None
        # Where a BIOS's direct calls ask the runtime before they run its
        # native code: the code its boot copies into RAM (RAM offsets
        # [lo, hi): native only while kernel bless finds the copy equal to the
        # ROM) and the shell's entry (the BIOS HLE layer may skip the shell).
        self.bios_ram_copies = []
        self.shell_entry_phys = 0
        self.quick_plans = {}
        self.fname = {e: "lvf_%s_%08X" % (stem, e) for e in sorted(prog.functions)}
        # Each block start is dispatched to one function: its own when it is an
        # entry, else the first function that contains it.
        self.owner = {}
        for e in sorted(prog.functions):
            for s in prog.functions[e]:
                self.owner.setdefault(s, s if s in prog.functions else e)
        # Variants callers ask for: a load in the delay slot of a call to a known function.
        self.entry_variants = {}
        for b in prog.blocks.values():
            if b.kind == "call" and b.target in prog.functions and b.target != self.vsync_routine:
                sw = prog.word(b.slot_pc)
                if m.is_load(sw) and not delegated(sw):
                    self.entry_variants.setdefault(b.target, set()).add((b.target, m.rt(sw)))

    def checked_at_runtime(self, target):
        phys = target & 0x1FFFFFFF
        if self.shell_entry_phys and phys == self.shell_entry_phys:
            return True
        return any(lo <= phys < hi for lo, hi in self.bios_ram_copies)

    def call_clobbers(self, target):
        """Registers a call to the module's function at `target` may change when
        it returns to its caller; None when that cannot be told. Interrupt
        handlers met on the way keep every register but k0 and k1, and the
        translation overlay's entry hook may rewrite the arguments."""
        if target is None or target not in self.prog.functions:
            return None
        if self._clobbers is None:
            self._clobbers = self._call_clobbers()
        return self._clobbers.get(target)

    def _call_clobbers(self):
        own, calls = {}, {}
        for e, body in self.prog.functions.items():
            regs, callees, opaque = {4, 5, 6, 7, 26, 27}, set(), False
            for start in body:
                b = self.prog.blocks[start]
                if b.kind in ("leave", "callr") or (b.kind == "call" and b.target not in self.prog.functions):
                    opaque = True
                if b.kind == "call" and b.target in self.prog.functions:
                    callees.add(b.target)
                    regs.add(31)
                for pc in range(start, max(b.end, start + 4), 4):
                    w = self.prog.word(pc)
                    if m.op(w) == m.SPECIAL and m.funct(w) in (m.SYSCALL, m.BREAK):
                        opaque = True
                    regs.add(m.writes(w))
                    if m.op(w) == m.SPECIAL and m.funct(w) == m.JALR:
                        regs.add(m.rd(w))
            regs.discard(0)
            own[e] = None if opaque else regs
            calls[e] = callees
        result = dict(own)
        changed = True
        while changed:
            changed = False
            for e in result:
                cur = result[e]
                if cur is None:
                    continue
                new = set(cur)
                for g in calls[e]:
                    other = result.get(g)
                    if other is None:
                        new = None
                        break
                    new |= other
                if new != cur:
                    result[e] = new
                    changed = True
        return result

    def quick_name(self, entry):
        return self.fname[entry].replace("lvf_", "lvq_", 1)

    def quick(self, entry):
        """The function at `entry` has a quick form."""
        if entry not in self.quick_plans:
            self.quick_plans[entry] = _leaf_plan(self, entry)
        return self.quick_plans[entry] is not None

    def inner(self, entry):
        """The function's inner entry, which native callers use."""
        return self.fname[entry].replace("lvf_", "lvi_", 1)

    def dispatch_labels(self, entry):
        return sorted(self.prog.functions[entry])

    def function_code(self, entry):
        fe = FuncEmitter(self, entry, self.prog.functions[entry])
        fe.emit(set())
        joins = fe.joins_wanted
        return FuncEmitter(self, entry, self.prog.functions[entry]).emit(joins)

    def emit_functions(self):
        parts = []
        for e in sorted(self.prog.functions):
            parts.append("static void %s(CPUState* cpu, uint32_t entry);\n" % self.fname[e])
        parts.append("\n")
        for e in sorted(self.prog.functions):
            parts.append(self.function_code(e))
            parts.append("\n")
        return "".join(parts)

    def table_entries(self):
        return sorted((pc, self.fname[fn]) for pc, fn in self.owner.items())
