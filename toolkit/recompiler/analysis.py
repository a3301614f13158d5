"""Finding the guest code of an image: blocks, functions, call sites, jump
tables and code pointers in data."""

from . import mips as m

MAX_TABLE_ENTRIES = 512
# Zero words in a row that end a run of code: padding, not no-ops.
MAX_ZERO_RUN = 64
# Registers a call leaves alone by the MIPS calling convention (s0-s7, gp, sp, fp).
CALLEE_SAVED = frozenset(list(range(16, 24)) + [28, 29, 30])


class Image:
    """Guest memory of one program: segments of bytes at guest addresses."""

    def __init__(self):
        self.segments = []  # (base, bytes)

    def add(self, base, data):
        self.segments.append((base & 0xFFFFFFFF, bytes(data)))

    def word(self, addr):
        for base, data in self.segments:
            off = (addr - base) & 0xFFFFFFFF
            if off + 4 <= len(data):
                return int.from_bytes(data[off:off + 4], "little")
        return None

    def contains(self, addr):
        return self.word(addr & ~3) is not None

    def words(self):
        for base, data in self.segments:
            for off in range(0, len(data) - 3, 4):
                yield (base + off) & 0xFFFFFFFF, int.from_bytes(data[off:off + 4], "little")


class Block:
    __slots__ = ("start", "end", "kind", "target", "table", "term_pc", "slot_pc", "resume")

    def __init__(self, start):
        self.start = start
        self.end = start        # address after the last instruction (slot included)
        self.kind = "fall"      # fall, branch, jump, call, callr, jr, leave
        self.target = None      # static target (branch, jump, call)
        self.table = []         # resolved jump-table targets (jr)
        self.term_pc = None     # address of the control-transfer instruction
        self.slot_pc = None
        self.resume = None      # address execution continues at (fall, leave)


class Program:
    """The result of analysis: blocks by start, functions by entry."""

    def __init__(self, image, in_code, seeds, log=None):
        self.image = image
        self.in_code = in_code
        self.seeds = sorted(set(seeds))
        self.log = log or (lambda msg: None)
        self.leaders = set()
        self.entries = set()
        self.blocks = {}
        self.functions = {}
        self.tables = {}       # jr pc -> list of targets
        self.table_notes = []  # messages about tables that were cut short
        self.pointer_entries = set()

    def word(self, addr):
        if not self.in_code(addr):
            return None
        return self.image.word(addr)

    def runnable(self, addr):
        w = self.word(addr)
        return w is not None and (addr & 3) == 0 and m.native_ok(w)

    def padding(self, addr):
        """Whether addr starts a run of zero words too long to be code."""
        for k in range(MAX_ZERO_RUN):
            if self.word(addr + 4 * k) != 0:
                return False
        return True


def _explore(prog):
    """Marks every reachable instruction and the leaders that start blocks."""
    work = list(prog.entries | prog.leaders)
    seen = set()
    while work:
        pc = work.pop()
        while True:
            if pc in seen:
                break
            seen.add(pc)
            w = prog.word(pc)
            if w is None or not m.native_ok(w) or (w == 0 and prog.padding(pc)):
                break
            if m.has_delay_slot(w):
                slot = prog.word(pc + 4)
                if slot is None or not m.native_ok(slot) or m.is_control_transfer(slot):
                    break
                for t in _successors(prog, pc, w):
                    if t not in prog.leaders:
                        prog.leaders.add(t)
                        work.append(t)
                break
            o, f = m.op(w), m.funct(w)
            if o == m.SPECIAL and f in (m.SYSCALL, m.BREAK):
                # The handler may come back to the next instruction.
                nxt = pc + 4
                if nxt not in prog.leaders:
                    prog.leaders.add(nxt)
                    work.append(nxt)
                break
            pc += 4


def _successors(prog, pc, w):
    o = m.op(w)
    out = []
    if o == m.J:
        out.append(m.jump_target(pc, w))
    elif o == m.JAL:
        t = m.jump_target(pc, w)
        if prog.runnable(t) and t not in prog.entries:
            prog.entries.add(t)
            out.append(t)
        out.append(pc + 8)
    elif o == m.SPECIAL and m.funct(w) == m.JALR:
        out.append(pc + 8)
    elif o == m.SPECIAL and m.funct(w) == m.JR:
        out.extend(prog.tables.get(pc, []))
    else:
        t = m.branch_target(pc, w)
        taken, not_taken = _branch_outcomes(w)
        if taken:
            out.append(t)
        if not_taken or o in (m.REGIMM,) and m.rt(w) in (m.BLTZAL, m.BGEZAL):
            out.append(pc + 8)
    return [t for t in out if prog.runnable(t)]


def _branch_outcomes(w):
    """(can be taken, can fall through) for branches on r0."""
    o, s, t = m.op(w), m.rs(w), m.rt(w)
    if o == m.BEQ and s == 0 and t == 0:
        return True, False
    if o == m.BNE and s == 0 and t == 0:
        return False, True
    if o == m.REGIMM and s == 0:
        if t in (m.BGEZ, m.BGEZAL):
            return True, False
        if t in (m.BLTZ, m.BLTZAL):
            return False, True
    if o == m.BLEZ and s == 0:
        return True, False
    if o == m.BGTZ and s == 0:
        return False, True
    return True, True


def _build_blocks(prog):
    prog.blocks = {}
    for start in sorted(prog.leaders | prog.entries):
        if not prog.runnable(start):
            continue
        b = Block(start)
        pc = start
        while True:
            w = prog.word(pc)
            if w is None or not m.native_ok(w) or (w == 0 and prog.padding(pc)):
                b.kind, b.resume, b.end = "leave", pc, pc
                break
            if pc != start and pc in prog.leaders:
                b.kind, b.resume, b.end = "fall", pc, pc
                break
            if m.has_delay_slot(w):
                slot = prog.word(pc + 4)
                b.term_pc, b.slot_pc, b.end = pc, pc + 4, pc + 8
                if slot is None or not m.native_ok(slot) or m.is_control_transfer(slot):
                    # The interpreter refuses these; let it report them.
                    b.kind, b.resume, b.end, b.term_pc, b.slot_pc = "leave", pc, pc, None, None
                    break
                o = m.op(w)
                if o == m.J:
                    b.kind, b.target = "jump", m.jump_target(pc, w)
                elif o == m.JAL:
                    b.kind, b.target = "call", m.jump_target(pc, w)
                elif o == m.SPECIAL and m.funct(w) == m.JALR:
                    b.kind = "callr" if m.rd(w) == 31 else "jr"
                    b.table = list(prog.tables.get(pc, []))
                elif o == m.SPECIAL and m.funct(w) == m.JR:
                    b.kind = "jr"
                    b.table = list(prog.tables.get(pc, []))
                else:
                    b.kind, b.target = "branch", m.branch_target(pc, w)
                break
            o, f = m.op(w), m.funct(w)
            if o == m.SPECIAL and f in (m.SYSCALL, m.BREAK):
                b.kind, b.resume, b.end = "fall", pc + 4, pc + 4
                break
            pc += 4
        prog.blocks[start] = b


# --- constant registers, for jump tables and code addresses ---------------

def _const_step(w, regs):
    """Constant propagation through one instruction; regs maps reg -> value."""
    o = m.op(w)
    d = m.writes(w)
    val = None
    if o == m.LUI:
        val = m.imm16(w) << 16
    elif o in (m.ADDIU, m.ADDI) and m.rs(w) in regs:
        val = (regs[m.rs(w)] + m.simm16(w)) & 0xFFFFFFFF
    elif o == m.ORI and m.rs(w) in regs:
        val = regs[m.rs(w)] | m.imm16(w)
    elif o == m.SPECIAL and m.funct(w) in (m.ADDU, m.ADD, m.OR) and m.rs(w) in regs and m.rt(w) in regs:
        a, b = regs[m.rs(w)], regs[m.rt(w)]
        val = (a | b) if m.funct(w) == m.OR else (a + b) & 0xFFFFFFFF
    if o == m.SPECIAL and m.funct(w) == m.JALR or o == m.JAL:
        for r in list(regs):
            if r not in CALLEE_SAVED:
                del regs[r]
    if d:
        if val is None:
            regs.pop(d, None)
        else:
            regs[d] = val
    regs[0] = 0


def _block_consts(prog, func_blocks, entry):
    """Constant registers at the start of each block of a function."""
    state = {entry: {0: 0}}
    order = sorted(func_blocks)
    changed = True
    rounds = 0
    while changed and rounds < 20:
        changed = False
        rounds += 1
        for start in order:
            if start not in state:
                continue
            b = prog.blocks[start]
            regs = dict(state[start])
            for pc in range(b.start, b.end, 4):
                _const_step(prog.word(pc), regs)
            for succ in _intra_succ(prog, b):
                if succ not in func_blocks:
                    continue
                old = state.get(succ)
                new = dict(regs) if old is None else {r: v for r, v in old.items() if regs.get(r) == v}
                if old is None or new != old:
                    state[succ] = new
                    changed = True
    return state


def _resolve_table(prog, b, regs_in):
    """Targets of a jump table behind the JR ending block b, or None."""
    regs = dict(regs_in)
    # Symbolic values: ("const", c), ("scaled", src_reg, k), ("based", c, k), ("table", addr, k)
    sym = {r: ("const", v) for r, v in regs.items()}
    scaled_src = None
    # The index is often scaled in the delay slot of the bound check before the block.
    for back in range(1, 5):
        pc = b.start - 4 * back
        w = prog.image.word(pc)
        if w is None:
            break
        if m.op(w) == m.SPECIAL and m.funct(w) == m.SLL and m.shamt(w) == 2 and m.rd(w) not in regs:
            sym[m.rd(w)] = ("scaled", m.rt(w), 4)
            scaled_src = (m.rt(w), pc)
            break
    for pc in range(b.start, b.term_pc, 4):
        w = prog.word(pc)
        o, d = m.op(w), m.writes(w)
        new = None
        if o == m.SPECIAL and m.funct(w) == m.SLL and m.shamt(w) == 2:
            src = m.rt(w)
            if sym.get(src, (None,))[0] != "const":
                new = ("scaled", src, 4)
                scaled_src = (src, pc)
        elif o == m.SPECIAL and m.funct(w) in (m.ADDU, m.ADD):
            a, c = sym.get(m.rs(w)), sym.get(m.rt(w))
            for x, y in ((a, c), (c, a)):
                if x and y and x[0] == "const" and y[0] == "scaled":
                    new = ("based", x[1], y[2])
        elif o == m.LW:
            base = sym.get(m.rs(w))
            if base and base[0] == "based":
                new = ("table", (base[1] + m.simm16(w)) & 0xFFFFFFFF, base[2])
        elif o in (m.ADDIU, m.ADDI):
            base = sym.get(m.rs(w))
            if base and base[0] == "based":
                new = ("based", (base[1] + m.simm16(w)) & 0xFFFFFFFF, base[2])
        _const_step(w, regs)
        if d:
            if new is not None:
                sym[d] = new
            elif d in regs:
                sym[d] = ("const", regs[d])
            else:
                sym.pop(d, None)
    jr = prog.word(b.term_pc)
    v = sym.get(m.rs(jr))
    if not v or v[0] != "table":
        return None
    base = v[1]
    bound = _table_bound(prog, scaled_src) if scaled_src else None
    limit = bound if bound is not None else MAX_TABLE_ENTRIES
    targets = []
    for i in range(min(limit, MAX_TABLE_ENTRIES)):
        t = prog.image.word(base + 4 * i)
        if t is None or (t & 3) or not prog.runnable(t):
            if bound is not None and i < bound:
                prog.table_notes.append("jump table at 0x%08X for the jump at 0x%08X runs off the text at entry %d; "
                                        "the rest stays with the interpreter" % (base, b.term_pc, i))
            break
        targets.append(t)
    return targets or None


def _table_bound(prog, scaled_src):
    reg, sll_pc = scaled_src
    for back in range(1, 10):
        pc = sll_pc - 4 * back
        w = prog.image.word(pc)
        if w is None:
            break
        if m.op(w) == m.SLTIU and m.rs(w) == reg:
            return m.imm16(w)
    return None


def _intra_succ(prog, b):
    """Successors of a block inside its function (calls continue after themselves)."""
    if b.kind in ("fall",):
        return [b.resume]
    if b.kind == "leave":
        return []
    w = prog.word(b.term_pc)
    if b.kind == "branch":
        taken, fall = _branch_outcomes(w)
        out = []
        if taken:
            out.append(b.target)
        if fall or (m.op(w) == m.REGIMM and m.rt(w) in (m.BLTZAL, m.BGEZAL)):
            out.append(b.end)
        return out
    if b.kind == "jump":
        return [] if b.target in prog.entries else [b.target]
    if b.kind in ("call", "callr"):
        return [b.end]
    if b.kind == "jr":
        return list(b.table)
    return []


def _assign_functions(prog):
    prog.functions = {}
    for entry in sorted(prog.entries):
        if entry not in prog.blocks:
            continue
        body, work = set(), [entry]
        while work:
            s = work.pop()
            if s in body or s not in prog.blocks:
                continue
            body.add(s)
            for t in _intra_succ(prog, prog.blocks[s]):
                if t in prog.blocks and (t not in prog.entries or t == entry):
                    work.append(t)
                elif t in prog.blocks and t in prog.entries and prog.blocks[s].kind != "jump":
                    # A fall-through or branch into another function's entry stays local.
                    work.append(t)
        prog.functions[entry] = body


def _is_call(w):
    return m.op(w) == m.JAL or (m.op(w) == m.SPECIAL and m.funct(w) == m.JALR)


def _code_pointers(prog):
    """Words in the image and constants built in code that look like code addresses."""
    found = set()
    for addr, v in prog.image.words():
        if (v & 3) == 0 and v != addr and prog.runnable(v) and v not in prog.entries and v not in prog.leaders:
            found.add(v)
    def note(w, regs):
        d = m.writes(w)
        if d and d in regs and m.op(w) in (m.ADDIU, m.ORI, m.LUI):
            v = regs[d]
            if (v & 3) == 0 and prog.runnable(v) and v not in prog.entries and v not in prog.leaders:
                found.add(v)

    for b in prog.blocks.values():
        regs = {0: 0}
        pc = b.start
        while pc < b.end:
            w = prog.word(pc)
            if _is_call(w) and pc + 4 < b.end:
                # The delay slot runs before the call clobbers the argument
                # registers: an address passed in it is seen.
                slot = prog.word(pc + 4)
                _const_step(slot, regs)
                note(slot, regs)
                _const_step(w, regs)
                pc += 8
                continue
            _const_step(w, regs)
            note(w, regs)
            pc += 4
    # A candidate must decode cleanly up to a control transfer soon after it,
    # and not start in zero padding.
    good = set()
    for v in found:
        if prog.word(v) == 0:
            continue
        pc, ok = v, False
        for _ in range(64):
            w = prog.word(pc)
            if w is None or not m.native_ok(w):
                break
            if m.has_delay_slot(w):
                slot = prog.word(pc + 4)
                ok = slot is not None and m.native_ok(slot) and not m.is_control_transfer(slot)
                break
            pc += 4
        if ok:
            good.add(v)
    return good


def analyse(image, in_code, seeds, log=None, data_pointers=True):
    prog = Program(image, in_code, seeds, log)
    prog.entries = {s for s in seeds if prog.runnable(s)}
    for rounds in range(16):
        before = (len(prog.leaders), len(prog.entries), sum(len(t) for t in prog.tables.values()))
        _explore(prog)
        _build_blocks(prog)
        _assign_functions(prog)
        for entry, body in prog.functions.items():
            consts = _block_consts(prog, body, entry)
            for s in body:
                b = prog.blocks[s]
                if b.kind == "jr" and m.rs(prog.word(b.term_pc)) != 31 and b.term_pc not in prog.tables:
                    t = _resolve_table(prog, b, consts.get(s, {0: 0}))
                    if t:
                        prog.tables[b.term_pc] = t
                        prog.leaders.update(t)
        if data_pointers and rounds == 0:
            ptrs = _code_pointers(prog)
            table_targets = {t for ts in prog.tables.values() for t in ts}
            ptrs -= table_targets
            prog.pointer_entries = ptrs
            prog.entries |= ptrs
        after = (len(prog.leaders), len(prog.entries), sum(len(t) for t in prog.tables.values()))
        if after == before and rounds > 0:
            break
    _build_blocks(prog)
    _assign_functions(prog)
    return prog
