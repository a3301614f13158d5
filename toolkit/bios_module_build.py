#!/usr/bin/env python3
"""Builds the native code of a BIOS image.

Run by the runtime for a player's BIOS dump (the image's module is built once
and cached beside the executable):

  bios_module_build.py --dump BIOS --toolchain T --stem ID --out MODULE.so
                       --flavor 0 --arch-abi ABI --compiler gcc|tcc
                       [--gcc PATH | --tcc PATH] [--profile PROFILE.toml]

and by the product's build for the included boot ROM, which is compiled into
the executable:

  bios_module_build.py --dump openbios.bin --stem openbios --image-id ID
                       --bundled --emit-c DIR

The image's BIOS profile (its kernel copy, call-vector tables and the
addresses the runtime's BIOS HLE needs) is --profile, else the toolkit's
"profiles/<ID>.toml" when it ships one; without one the module runs the
ROM's code alone.

Progress lines start with "dump:", "emit:", "compile:" and "self-check:"; a
published module ends with the line PSX_BIOS_MODULE_PUBLISHED.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recompiler import biosprofile, emit_c, module  # noqa: E402
from recompiler.atomic import write_bytes  # noqa: E402
from recompiler.elfsyms import exported_symbols  # noqa: E402

EXPORTS = ("psx_bios_module_abi", "psx_bios_module_codegen_hash", "psx_bios_module_init", "psx_bios_module_backend")
BIOS_IMAGE_BYTES = 0x80000


def say(line):
    print(line, flush=True)


def header_dir(args):
    """The folder holding lumivane_module.h: the toolchain's include folder, or the toolkit's own."""
    if args.toolchain:
        inc = os.path.join(args.toolchain, "include")
        if os.path.isfile(os.path.join(inc, "lumivane_module.h")):
            return inc
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "runtime")


def compiler_command(args):
    if args.compiler == "tcc":
        if not args.tcc:
            raise SystemExit("bios_module_build: --compiler tcc needs --tcc")
        return [args.tcc]
    if args.gcc:
        return [args.gcc]
    for name in ("gcc", "cc", "clang"):
        path = shutil.which(name)
        if path:
            return [path]
    raise SystemExit("bios_module_build: no C compiler found")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Build the native code of a BIOS image.")
    ap.add_argument("--dump", required=True, help="the BIOS image")
    ap.add_argument("--stem", required=True, help="identifier of the image, such as SCPH1001")
    ap.add_argument("--image-id", help="identifier the runtime shows (default: the stem)")
    ap.add_argument("--bundled", action="store_true", help="the product's own boot ROM")
    ap.add_argument("--emit-c", metavar="DIR", help="write the C files only")
    ap.add_argument("--parts", type=int, help="with --emit-c: split the functions into this many files")
    ap.add_argument("--toolchain")
    ap.add_argument("--out")
    ap.add_argument("--flavor", default="0")
    ap.add_argument("--arch-abi", default="macos-x64")
    ap.add_argument("--compiler", choices=("gcc", "tcc"), default="gcc")
    ap.add_argument("--gcc")
    ap.add_argument("--tcc")
    ap.add_argument("--profile", help="the image's BIOS profile")
    args = ap.parse_args(argv)

    try:
        with open(args.dump, "rb") as f:
            data = f.read()
    except OSError as e:
        say("dump: cannot read %s: %s" % (args.dump, e.strerror))
        return 2
    if len(data) != BIOS_IMAGE_BYTES:
        say("dump: %s is %d bytes; a BIOS image is %d" % (args.dump, len(data), BIOS_IMAGE_BYTES))
        return 2
    say("dump: %s (%d bytes)" % (args.dump, len(data)))
    try:
        profile = biosprofile.find_profile(args.stem, args.profile)
    except biosprofile.ProfileError as e:
        say("dump: %s" % e)
        return 2
    info = module.BiosInfo(data, args.image_id or args.stem, args.bundled, profile)
    prog = module.bios_program(data, profile=profile)
    say("emit: %d functions, %d blocks" % (len(prog.functions), len(prog.blocks)))
    source = os.path.basename(args.dump)

    if args.emit_c:
        if args.parts is not None and args.parts < 1:
            say("emit: --parts must be at least 1")
            return 2
        module.write_program(prog, emit_c.BOOT, args.stem, args.emit_c, source, bios=info, parts=args.parts)
        return 0

    if not args.out:
        say("emit: --out is required to build a module")
        return 2
    work = tempfile.mkdtemp(prefix="lumivane-bios-")
    try:
        files, _ = module.write_program(prog, emit_c.RAM if not args.bundled else emit_c.BOOT, args.stem, work,
                                        source, bios=info, module_exports=True)
        tmp_out = os.path.join(work, "module.so")
        # Without RTL global CSE, which takes most of an -O2 compile of generated C for next to no speed.
        opt = ["-O2"] if args.compiler == "tcc" else ["-O2", "-fno-gcse"]
        cmd = compiler_command(args) + opt + ["-shared", "-fPIC", "-w", "-I", header_dir(args), "-o", tmp_out] + files
        say("compile: %s" % " ".join(os.path.basename(c) for c in files))
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.stdout:
            sys.stdout.write(r.stdout)
        if r.returncode != 0:
            say("compile: the compiler exited %d" % r.returncode)
            return 1
        missing = [s for s in EXPORTS if s not in exported_symbols(tmp_out)]
        if missing:
            say("self-check: module lacks %s" % ", ".join(missing))
            return 1
        say("self-check: exports present")
        with open(tmp_out, "rb") as f:
            write_bytes(args.out, f.read())
        say("PSX_BIOS_MODULE_PUBLISHED %s" % args.out)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
