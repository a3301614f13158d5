"""Writing a program's generated C: "<stem>_full.c" with the functions and
their table, "<stem>_dispatch.c" with the backend or registration; large
functions go to "<stem>_large.c" files of their own, which the build compiles
with less optimisation."""

import hashlib
import os
import re
import zlib

from . import analysis, emit_c
from .atomic import write_text

CODEGEN_VERSION = 19
# Must equal LV_MODULE_INTERFACE in runtime/lumivane_module.h.
MODULE_INTERFACE = 11
CODEGEN_HASH = 0x976CEF21
BIOS_MODULE_ABI = 2
BIOS_BASE = 0xBFC00000
BIOS_SIZE = 0x80000
# Bytes of C per generated file: parts compile in parallel, and a part whose
# functions did not change is the same file, which the compiler cache reuses.
PART_BYTES = 128 * 1024
# A function whose C is at least this long (a few hundred MIPS instructions)
# goes to a "<stem>_large*.c" unit, compiled with less optimisation: an -O2
# compile's time grows with a function's length, and a game spends its time in
# small functions and loops, not in the once-per-call stretches that make a
# function long. The build's own fixed-count parts (`parts`) keep -O2 throughout.
LARGE_FUNCTION_BYTES = 24 * 1024


def c_ident(stem):
    """The stem as CMake's MAKE_C_IDENTIFIER spells it in the build's registry."""
    ident = re.sub(r"[^A-Za-z0-9_]", "_", stem)
    return "_" + ident if ident[:1].isdigit() else ident


def c_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class BiosInfo:
    def __init__(self, data, image_id, bundled, profile=None):
        self.size = len(data)
        self.crc32 = zlib.crc32(data) & 0xFFFFFFFF
        self.wordsum = sum(int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)) & 0xFFFFFFFF
        self.sha256 = hashlib.sha256(data).hexdigest()
        self.image_id = image_id
        self.bundled = 1 if bundled else 0
        kernel = profile.kernel() if profile else None
        # The RAM window kernel bless compares with the ROM, as RAM offsets.
        self.kbless = ((kernel.runtime_base & 0x1FFFFFFF, (kernel.runtime_base & 0x1FFFFFFF) + kernel.rom_hi
                        - kernel.rom_lo, kernel.rom_lo - BIOS_BASE) if kernel else (0, 0, 0))
        self.shell_entry_phys = profile.shell_entry_phys if profile else 0
        # Every copy's RAM offsets [lo, hi), the kernel's among them.
        self.ram_copies = [((c.runtime_base & 0x1FFFFFFF), (c.runtime_base & 0x1FFFFFFF) + c.rom_hi - c.rom_lo)
                           for c in (profile.copies if profile else ())]
        self.deliver_event_ret = profile.deliver_event_ret if profile else 0


# The kernel's call vectors, as games reach them.
CALL_VECTORS = (0xA0, 0xB0, 0xC0)


def bios_program(data, log=None, profile=None):
    """Analyses a 512 KiB boot ROM: code from the reset and exception vectors,
    and with a profile the code its boot copies into RAM, which runs there."""
    img = analysis.Image()
    img.add(BIOS_BASE, data)
    end = BIOS_BASE + len(data)
    copies = profile.copies if profile else []
    for c in copies:
        img.add(c.runtime_base, data[c.rom_lo - BIOS_BASE:c.rom_hi - BIOS_BASE])

    def in_code(a):
        return BIOS_BASE <= a < end or any(c.contains_ram(a) for c in copies)

    # A vector that holds zeros is padding, not a handler.
    seeds = [s for s in (BIOS_BASE, BIOS_BASE + 0x180) if img.word(s)]
    if profile:
        for c in copies:
            seeds += [v | (c.runtime_base & 0xE0000000) for v in CALL_VECTORS
                      if c.contains_ram(v | (c.runtime_base & 0xE0000000))]
        for table, count in profile.vectors:
            seeds += [w for w in (img.word(table + 4 * i) for i in range(count)) if w is not None and in_code(w)]
        seeds += [a for a in profile.seeds if in_code(a)]
        shell = profile.shell_entry_phys
        seeds += [a for a in (shell | 0xA0000000, shell | 0x80000000, shell) if shell and in_code(a)][:1]
    return analysis.analyse(img, in_code, [s for s in seeds if img.word(s)], log=log)


def kernel_bodies(prog, bios):
    """Rows (key, RAM start, RAM end) of the functions that run in the kernel
    window, by physical entry: native code for one runs only while its RAM
    copy still equals the ROM."""
    lo, hi, _ = bios.kbless
    rows = []
    for entry, body in prog.functions.items():
        phys = entry & 0x1FFFFFFF
        if not lo <= phys < hi:
            continue
        start = min(s & 0x1FFFFFFF for s in body)
        end = max(prog.blocks[s].end & 0x1FFFFFFF for s in body)
        rows.append((phys, start, min(end, hi)))
    return sorted(rows)


def exe_program(exe, seeds=(), log=None):
    """Analyses a PS-X EXE: code from its entry point (and any seeds) inside its text."""
    img = analysis.Image()
    img.add(exe.t_addr, exe.program)
    lo, hi = exe.t_addr, exe.t_addr + exe.t_size

    def in_code(a):
        return lo <= a < hi

    return analysis.analyse(img, in_code, [exe.pc0] + [s for s in seeds if in_code(s)], log=log)


def _prototype(name):
    if name.startswith("lvi_"):
        return "void %s(CPUState* cpu, uint32_t entry, LvCtx* kx);" % name
    if name.startswith("lvx_"):
        return "LvIFn %s(uint32_t pc, LvFn fn);" % name
    if name.startswith("lvm_"):
        return "uint32_t %s(LvIFn fi);" % name
    if name.startswith("lvq_"):
        return "uint32_t %s(CPUState* cpu, uint32_t t, uint32_t cyc, uint32_t lim);" % name
    if name.startswith("lvl_"):
        return "LvQFn %s(LvIFn fi);" % name
    return "void %s(CPUState* cpu, uint32_t entry);" % name


def _header(source):
    return ("/* Generated by the lumivane toolkit (code generator %d) from %s; regenerate rather than edit. */\n"
            % (CODEGEN_VERSION, source))


def _include():
    return ('#include "lumivane_module.h"\n'
            '#if LV_MODULE_INTERFACE != %d\n'
            '#error "this C was generated for another toolkit runtime; run lumivane_cli.py generate again"\n'
            '#endif\n\n' % MODULE_INTERFACE)


def _split(entries, sizes, parts):
    """Cuts the functions, in address order, into runs: `parts` runs of about
    equal size when given (a build that names its files up front), else runs
    of about PART_BYTES that end where a function's address says so, so that
    a function changing size moves no cut but its own run's."""
    if parts is not None:
        total = sum(sizes)
        runs, acc, k = [[] for _ in range(parts)], 0, 0
        for n, size in enumerate(sizes):
            while k + 1 < parts and acc >= total * (k + 1) / parts:
                k += 1
            runs[k].append(n)
            acc += size
        return runs
    runs, run, acc = [], [], 0
    for n, (entry, size) in enumerate(zip(entries, sizes)):
        run.append(n)
        acc += size
        anchor = zlib.crc32(entry.to_bytes(4, "little")) % 8 == 0
        if (acc >= PART_BYTES * 3 // 4 and anchor) or acc >= PART_BYTES * 2:
            runs.append(run)
            run, acc = [], 0
    if run or not runs:
        runs.append(run)
    return runs


def _units(entries, sizes, parts):
    """The files of a program as (kind, function indexes, number): "full"
    units, and with no fixed count a "large" unit for each large function, so
    that no unit is much longer than its longest function and the units
    compile side by side."""
    if parts is not None:
        return [("full", run, n) for n, run in enumerate(_split(entries, sizes, parts))]
    small = [i for i, size in enumerate(sizes) if size < LARGE_FUNCTION_BYTES]
    large = [i for i, size in enumerate(sizes) if size >= LARGE_FUNCTION_BYTES]
    runs = _split([entries[i] for i in small], [sizes[i] for i in small], None)
    return ([("full", [small[i] for i in run], n) for n, run in enumerate(runs)] +
            [("large", [i], n) for n, i in enumerate(large)])


def _write_if_changed(path, text):
    """An unchanged file keeps its time, so the build does not compile it again."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            if f.read() == text:
                return
    except (OSError, UnicodeDecodeError):
        pass
    write_text(path, text)


def write_program(prog, flavor, stem, out_dir, source, bios=None, module_exports=False, direct_calls=True,
                  extra="", parts=None, vsync_query=None, option_stores=()):
    """Writes the program's C files ("<stem>_full.c", "<stem>_full_<n>.c", the
    large functions' "<stem>_large.c" and "<stem>_large_<n>.c" when `parts` is
    not given, and "<stem>_dispatch.c"); returns their paths and statistics. `extra` is
    appended to the dispatch file; `vsync_query` (gametoml.VsyncQuery) names
    the game's video-blank query, which the program configures in the runtime;
    `option_stores` are the stores that give persistent game options their
    first value, which store what the runtime hands back instead."""
    ident = c_ident(stem)
    vsync = vsync_query if vsync_query is not None and vsync_query.func in prog.functions else None
    mod = emit_c.ModuleEmitter(prog, flavor, ident, direct_calls=direct_calls,
                               vsync_routine=vsync.func if vsync else None, option_stores=option_stores)
    if bios is not None:
        mod.bios_ram_copies = bios.ram_copies
        mod.shell_entry_phys = bios.shell_entry_phys
    entries = sorted(prog.functions)
    codes = [mod.function_code(e).replace("static void %s(" % mod.inner(e), "void %s(" % mod.inner(e), 1)
             for e in entries]
    called = re.compile(r"\blv[fixmql]_%s(?:_[0-9A-F]{8})?\b" % re.escape(ident))
    files = []
    os.makedirs(out_dir, exist_ok=True)
    for kind, run, n in _units(entries, [len(c) for c in codes], parts):
        # A part declares only what it names, so that it stays the same file
        # while functions elsewhere come and go.
        names = sorted({name for i in run for name in called.findall(codes[i])})
        body = [_header(source), _include()]
        body += [_prototype(name) + "\n" for name in names]
        body.append("\n")
        for i in run:
            body += [codes[i], "\n"]
        name = "%s_%s.c" % (stem, kind) if n == 0 else "%s_%s_%d.c" % (stem, kind, n)
        path = os.path.join(out_dir, name)
        _write_if_changed(path, "".join(body))
        files.append(path)
    disp = [_header(source), _include()]
    rows = mod.table_entries()
    disp += ["void %s(CPUState* cpu, uint32_t entry);\n" % mod.fname[e] for e in entries]
    disp += [_prototype(mod.inner(e)) + "\n" for e in entries]
    disp.append(_prototype("lvx_%s" % ident) + "\n")
    # The inner entry of the function a table row names, for native callers.
    disp.append("\n%s\n{\n    switch (pc) {\n" % _prototype("lvx_%s" % ident)[:-1])
    for pc, fn in rows:
        disp.append("    case 0x%08Xu: return fn == %s ? %s : 0;\n" % (pc, fn, fn.replace("lvf_", "lvi_", 1)))
    disp.append("    default: (void)fn; return 0;\n    }\n}\n")
    # The registers a native call into each function may change (bit per
    # register), for call sites that learn their target only when they run.
    disp.append(_prototype("lvm_%s" % ident) + "\n")
    disp.append("\n%s\n{\n" % _prototype("lvm_%s" % ident)[:-1])
    for e in entries:
        regs = mod.call_clobbers(e)
        mask = 0xFFFFFFFF if regs is None else sum(1 << r for r in regs if 0 < r < 32)
        disp.append("    if (fi == %s) return 0x%08Xu;\n" % (mod.inner(e), mask))
    disp.append("    (void)fi;\n    return 0xFFFFFFFFu;\n}\n")
    # The quick form of each leaf that has one, for the same call sites.
    quick = [e for e in entries if mod.quick(e)]
    disp += [_prototype(mod.quick_name(e)) + "\n" for e in quick]
    disp.append(_prototype("lvl_%s" % ident) + "\n")
    disp.append("\n%s\n{\n" % _prototype("lvl_%s" % ident)[:-1])
    for e in quick:
        disp.append("    if (fi == %s) return %s;\n" % (mod.inner(e), mod.quick_name(e)))
    disp.append("    (void)fi;\n    return 0;\n}\n")
    disp.append("\nstatic const LvEntry lv_entries[] = {\n")
    disp += ["    {0x%08Xu, %s},\n" % (pc, fn) for pc, fn in rows]
    if not rows:
        disp.append("    {0u, 0},\n")
    disp.append("};\n\n")
    text_lo, text_size, crcs = _text_pages(prog)
    if crcs:
        disp.append("/* CRC-32 of each RAM page's share of the code bytes the functions were compiled from. */\n")
        disp.append("static const uint32_t lv_text_crcs[] = {\n")
        disp += ["    %s\n" % " ".join("0x%08Xu," % c for c in crcs[i:i + 8]) for i in range(0, len(crcs), 8)]
        disp.append("};\n\n")
    disp.append("const LvTable lvtab_%s = {%s, lv_entries, %du, %s, 0x%08Xu, 0x%Xu, %s};\n\n"
                % (ident, c_string(stem), len(rows), emit_c.FLAVOR_NAMES[flavor], text_lo, text_size,
                   "lv_text_crcs" if crcs else "0"))
    if bios is not None:
        disp.append(_bios_dispatch(ident, stem, bios, module_exports, kernel_bodies(prog, bios)))
    elif vsync is not None:
        disp.append(_vsync_init(vsync))
        disp.append("const LvModuleDesc lvmod_%s = {%s, &lvtab_%s, 0, lv_init};\n" % (ident, c_string(stem), ident))
    else:
        disp.append("const LvModuleDesc lvmod_%s = {%s, &lvtab_%s, 0, 0};\n" % (ident, c_string(stem), ident))
    disp.append(extra)
    path = os.path.join(out_dir, "%s_dispatch.c" % stem)
    _write_if_changed(path, "".join(disp))
    files.append(path)
    return files, {"functions": len(entries), "blocks": len(prog.blocks), "names": dict(mod.fname),
                   "tables": len(prog.tables), "table_notes": list(prog.table_notes)}


def _text_pages(prog):
    """The program's code bytes in RAM, as the runtime checks them before it
    runs the functions: their physical address, size and the CRC-32 of each
    4 KiB page's share. Nothing for code outside RAM or in several pieces."""
    segs = prog.image.segments
    if len(segs) != 1:
        return 0, 0, []
    base, data = segs[0]
    lo = base & 0x1FFFFFFF
    # The zeros that pad an executable to its sector size are no code, and a
    # program loaded without them still holds all of it.
    data = data[:(len(data.rstrip(b"\0")) + 3) & ~3]
    if not data or lo + len(data) > 0x800000:
        return 0, 0, []
    crcs, pos = [], lo
    while pos < lo + len(data):
        end = min((pos & ~0xFFF) + 0x1000, lo + len(data))
        crcs.append(zlib.crc32(data[pos - lo:end - lo]) & 0xFFFFFFFF)
        pos = end
    return lo, len(data), crcs


def _vsync_init(q):
    """What the program configures in the runtime when it is registered."""
    any_site = "    psx_vsync_query_hle_set_horizon_any(1);\n" if q.horizon_any else ""
    return ("/* The game's video-blank query at 0x%08X and the variables it reads. */\n"
            "static void lv_init(void)\n{\n"
            "    psx_vsync_query_hle_configure(0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu, 0x%08Xu);\n%s}\n\n"
            % (q.func, q.func, q.counter, q.gpustat_ptr, q.timer1_ptr, q.timer1_cache, any_site))


def _bios_dispatch(ident, stem, bios, module_exports, bodies):
    out = []
    out.append("static void lv_dispatch(CPUState* cpu, uint32_t pc) { lv_run_table(cpu, pc, 0, &lvtab_%s); }\n"
               % ident)
    out.append("static void lv_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t ret)\n"
               "{\n    lv_dispatch_call_table(cpu, pc, ret, &lvtab_%s);\n}\n\n" % ident)
    lo, hi, rom_off = bios.kbless
    out.append("static const BiosImageInfo lv_image = {0x%Xu, 0x%Xu, 0x%Xu, 0x%08Xu, 0x%08Xu, 0x%Xu, 0x%08Xu, 0x%08Xu, "
               "%s, %s, %d, 0};\n\n"
               % (lo, hi, rom_off, bios.shell_entry_phys, bios.deliver_event_ret, bios.size, bios.crc32, bios.wordsum,
                  c_string(bios.sha256), c_string(bios.image_id), bios.bundled))
    if bodies:
        out.append("/* The functions of the kernel window: key, RAM start, RAM end. */\n")
        out.append("static const uint32_t lv_kernel_bodies[][3] = {\n")
        out += ["    {0x%08Xu, 0x%08Xu, 0x%08Xu},\n" % row for row in bodies]
        out.append("};\n\n")
    out.append("const BiosBackend %s_psx_bios_backend = {&lv_image, lv_dispatch, lv_dispatch_call, %s, %du, 0, 0, 0};\n"
               % (stem, "lv_kernel_bodies" if bodies else "0", len(bodies)))
    out.append("const LvModuleDesc lvmod_%s = {%s, &lvtab_%s, &%s_psx_bios_backend, 0};\n"
               % (ident, c_string(stem), ident, stem))
    if module_exports:
        out.append("\n/* Exports of a separately built BIOS module. */\n")
        out.append("uint32_t psx_bios_module_abi(void) { return %du; }\n" % BIOS_MODULE_ABI)
        out.append("uint32_t psx_bios_module_codegen_hash(void) { return 0x%08Xu; }\n" % CODEGEN_HASH)
        out.append("/* The runtime's services are bound by name; the module table is checked, not kept. */\n")
        out.append("int32_t psx_bios_module_init(const void* overlay_callbacks, const void* module_callbacks)\n{\n"
                   "    (void)overlay_callbacks;\n"
                   "    return module_callbacks && *(const uint32_t*)module_callbacks == 192u;\n"
                   "}\n")
        out.append("const BiosBackend* psx_bios_module_backend(void) { return &%s_psx_bios_backend; }\n" % stem)
    return "".join(out)
