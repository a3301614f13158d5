#!/usr/bin/env python3
"""Compiles the overlay windows the runtime captured into native overlay
libraries in its cache tree.

  compile_overlays.py --captures overlay_captures.json --game-toml GAME.toml
      --recompiler T/lumivane-game --runtime-include T/include --project-root T
      --out-dir E/cache [--cps] --compiler gcc|tcc [--gcc PATH | --tcc PATH]

Each window (a run of RAM pages that ran interpreted) becomes one library
<cache>/<game id>/<tier>/macos-x64/cg19_976cef21_gc<config hash>_f0/<region>_<content>.so
with its manifest <region>_<content>.ranges; code reached through a KUSEG or
KSEG1 address goes to the "seg-kuseg" and "seg-kseg1" folders. The analysis
starts at the window's dispatch entries (where execution entered it). Every
window that fails prints a "SHARD FAIL [class]" line, every window left out
a "SHARD SKIP [reason]" line (no entry to start from, or already in the
cache); the run ends with "PSX_SHARD_RESULT ok=N failed=N skipped=N windows=N"."""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
import zlib

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from recompiler import analysis, emit_c, module  # noqa: E402
from recompiler import mips as m  # noqa: E402
from recompiler.atomic import write_bytes, write_text  # noqa: E402
from recompiler.gametoml import read_option_stores  # noqa: E402

OVERLAY_ABI = 37
ARCH = os.environ.get("PSX_OVERLAY_ARCH_ABI") or "macos-x64"
FLAVOR = int(os.environ.get("PSX_OVERLAY_FLAVOR") or "0")
MAX_RANGES = 16
SEGMENTS = (("kseg0", 0x80000000, ""), ("kuseg", 0x00000000, "seg-kuseg"), ("kseg1", 0xA0000000, "seg-kseg1"))


def config_hash(args):
    """The game description's hash, from the toolchain's helper (the runtime's own code)."""
    here = os.path.dirname(os.path.abspath(args.recompiler)) if args.recompiler else args.project_root
    for folder in (here, args.project_root, os.path.dirname(os.path.realpath(__file__))):
        tool = os.path.join(folder or ".", "lumivane-config-hash")
        if os.path.isfile(tool) and os.access(tool, os.X_OK):
            r = subprocess.run([tool, args.game_toml], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if r.returncode != 0:
                raise RuntimeError((r.stderr or "").strip() or "lumivane-config-hash failed")
            return int(r.stdout.strip(), 16)
    raise RuntimeError("lumivane-config-hash is not in the toolchain folder")


def merged_ranges(prog, entry):
    """The code bytes a function's native code stands for, as few ranges as allowed."""
    spans = sorted((b, prog.blocks[b].end) for b in prog.functions[entry])
    out = []
    for lo, hi in spans:
        if hi <= lo:
            hi = lo + 4
        if out and lo <= out[-1][1]:
            out[-1][1] = max(out[-1][1], hi)
        else:
            out.append([lo, hi])
    while len(out) > MAX_RANGES:
        gaps = [(out[i + 1][0] - out[i][1], i) for i in range(len(out) - 1)]
        _, i = min(gaps)
        out[i][1] = out[i + 1][1]
        del out[i + 1]
    return [(lo, hi - lo) for lo, hi in out]


def manifest(prog, image, base, seg, pair_id):
    """The ".ranges" text: segment, pair id, one F record with its R lines per function."""
    lines = ["# lumivane overlay provenance hosted-v1", "S %08X" % seg, "P %016X" % pair_id]
    entries = []
    for entry in sorted(prog.functions):
        ranges = merged_ranges(prog, entry)
        data = b"".join(image[lo - base:lo - base + n] for lo, n in ranges)
        crc = zlib.crc32(data) & 0xFFFFFFFF
        seg_entry = (entry & 0x1FFFFFFF) | seg
        lines.append("F %08X %08X" % (seg_entry, crc))
        for lo, n in ranges:
            lines.append("R %08X %X" % ((lo & 0x1FFFFFFF) | 0x80000000, n))
        entries.append(seg_entry)
    return "\n".join(lines) + "\n", entries


def exports(names, entries, seg, pair_id):
    out = ["\n/* Exports of a native overlay library. */\n",
           "static const void* lv_overlay_callbacks;\n",
           "uint32_t overlay_abi(void) { return %du; }\n" % OVERLAY_ABI,
           "uint64_t overlay_pair_id(void) { return 0x%016XULL; }\n" % pair_id,
           "void overlay_init(const void* callbacks, const char* path) { lv_overlay_callbacks = callbacks; (void)path; }\n",
           "/* Native code commits its cycles before it returns: nothing is left to flush. */\n",
           "void overlay_flush_cycles(void) { (void)lv_overlay_callbacks; }\n"]
    for e in entries:
        native = (e & 0x1FFFFFFF) | (seg if seg else 0)
        out.append("void func_%08X(CPUState* cpu) { %s(cpu, 0x%08Xu); }\n" % (e, names[native], native))
    return "".join(out)


def compiler_command(args):
    if args.compiler == "tcc":
        return [args.tcc or "tcc"]
    if args.gcc:
        return [args.gcc]
    for name in ("gcc", "cc", "clang"):
        p = shutil.which(name)
        if p:
            return [p]
    raise RuntimeError("no C compiler found")


def window_entries(win):
    """The window's dispatch entries per segment name."""
    segs = win.get("dispatch_entry_segments", {})
    if not isinstance(segs, dict):
        raise ValueError("dispatch_entry_segments is not an object")
    return {name: segs.get(name, []) for name, _, _ in SEGMENTS}


def compile_window(win, seg_name, seg, sub, tag_dir, args, cc):
    """Returns "ok", None (no entry in this segment), ("skipped", "class|why")
    or raises RuntimeError with the failure's class and text."""
    load = int(win["load_addr"], 16)
    data = base64.b64decode(win["bytes_b64"])
    guard = int(win.get("guard_bytes", 0))
    body = data[:len(data) - guard] if guard else data
    entries = window_entries(win)[seg_name]
    seeds = sorted({(int(p, 16) & 0x1FFFFFFF) | seg for p in entries})
    if not seeds:
        return None
    region = load
    content = zlib.crc32(body) & 0xFFFFFFFF
    name = "%08X_%08X" % (region, content)
    folder = os.path.join(tag_dir, sub) if sub else tag_dir
    lib = os.path.join(folder, name + ".so")
    if os.path.isfile(lib) and os.path.isfile(os.path.join(folder, name + ".ranges")):
        return ("skipped", "cached|%s.so is already in the cache" % name)
    base = (load & 0x1FFFFFFF) | seg
    img = analysis.Image()
    img.add(base, body)
    prog = analysis.analyse(img, lambda a: base <= a < base + len(body), seeds, data_pointers=False)
    if not prog.functions:
        raise RuntimeError("analysis|no function found at the window's entries")
    pair_id = (region << 32) | content
    text, man_entries = manifest(prog, body, base, seg, pair_id)
    stem = "ov_%s" % name
    work = tempfile.mkdtemp(prefix="lumivane-overlay-")
    try:
        files, stats = module.write_program(prog, emit_c.RAM, stem, work, "overlay window 0x%08X" % load,
                                            direct_calls=False, option_stores=read_option_stores(args.game_toml)[0])
        disp = os.path.join(work, "%s_dispatch.c" % stem)
        with open(disp, "a") as f:
            f.write(exports(stats["names"], man_entries, seg, pair_id))
        tmp = os.path.join(work, "lib.so")
        cmd = cc + ["-O2", "-shared", "-fPIC", "-w", "-I", args.runtime_include, "-o", tmp] + files
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            lines = [ln for ln in r.stdout.splitlines() if ln.strip()]
            print("%sCOMPILE ERROR: window 0x%08X" % ("TCC " if args.compiler == "tcc" else "", load))
            for ln in lines[:20]:
                print(ln)
            raise RuntimeError("compile|%s" % (next((ln for ln in lines if "error" in ln), lines[0] if lines else "")))
        os.makedirs(folder, exist_ok=True)
        write_text(os.path.join(folder, name + ".ranges"), text)
        with open(tmp, "rb") as f:
            write_bytes(lib, f.read())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return "ok"


def main(argv=None):
    ap = argparse.ArgumentParser(description="Compile captured overlay windows into native overlay libraries.")
    ap.add_argument("--captures", required=True)
    ap.add_argument("--game-toml", required=True)
    ap.add_argument("--recompiler")
    ap.add_argument("--runtime-include", required=True)
    ap.add_argument("--project-root")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--cps", action="store_true", help="continuation mode (accepted; every function is whole)")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), default="gcc")
    ap.add_argument("--gcc")
    ap.add_argument("--tcc")
    args = ap.parse_args(argv)
    ok = failed = skipped = 0
    try:
        with open(args.game_toml, "rb") as f:
            game_id = str(tomllib.load(f).get("game", {}).get("id", "")) or "UNKNOWN"
        tag = "cg%d_%08x_gc%08x_f%d" % (module.CODEGEN_VERSION, module.CODEGEN_HASH, config_hash(args), FLAVOR)
        cc = compiler_command(args)
    except (OSError, tomllib.TOMLDecodeError, RuntimeError, ValueError) as e:
        print("SHARD FAIL [setup] %s" % e)
        print("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    try:
        with open(args.captures, "r") as f:
            windows = json.load(f)
        if not isinstance(windows, list):
            raise ValueError("the capture store is not a list of windows")
    except FileNotFoundError:
        windows = []
    except (OSError, ValueError) as e:
        print("SHARD FAIL [captures] %s: %s" % (args.captures, e))
        print("PSX_SHARD_RESULT ok=0 failed=1 skipped=0")
        return 1
    tag_dir = os.path.join(args.out_dir, game_id, args.compiler, ARCH, tag)
    for win in windows:
        try:
            entered = any(window_entries(win).values())
        except (AttributeError, ValueError) as e:
            failed += 1
            print("SHARD FAIL [window] malformed capture record: %s" % e)
            continue
        if not entered:
            # Code that ran but that execution never entered from outside
            # (a game's own program, interpreted) gives the analysis no start.
            skipped += 1
            print("SHARD SKIP [no-entry] window %s: %d executed words, no dispatch entry to start the analysis from"
                  % (win.get("load_addr", "?"), len(win.get("executed_pcs", []))))
            continue
        for seg_name, seg, sub in SEGMENTS:
            try:
                outcome = compile_window(win, seg_name, seg, sub, tag_dir, args, cc)
            except (KeyError, ValueError, TypeError) as e:
                failed += 1
                print("SHARD FAIL [window] malformed capture record: %s" % e)
                break
            except RuntimeError as e:
                cls, _, text = str(e).partition("|")
                failed += 1
                print("SHARD FAIL [%s] window %s (%s): %s" % (cls, win.get("load_addr", "?"), seg_name, text))
                continue
            except OSError as e:
                failed += 1
                print("SHARD FAIL [write] window %s: %s: %s" % (win.get("load_addr", "?"), e.filename, e.strerror))
                continue
            if outcome == "ok":
                ok += 1
            elif outcome is not None:
                cls, _, why = outcome[1].partition("|")
                skipped += 1
                print("SHARD SKIP [%s] window %s (%s): %s" % (cls, win.get("load_addr", "?"), seg_name, why))
    print("PSX_SHARD_RESULT ok=%d failed=%d skipped=%d windows=%d" % (ok, failed, skipped, len(windows)))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
