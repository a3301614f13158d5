#!/usr/bin/env python3
"""The lumivane toolkit's command line.

  generate    recompile the game on the player's disc (and a BIOS image) into C
              under the project: generated/<stem>_*.c, lumivane/generated/<bios>_*.c
  rebuild     configure and build the product with that C compiled in
  diagnostics report the toolkit's view of the project and the machine

With --json-progress every line of output is one JSON event ("phase", "log",
"error", "result"). Exit status: 0 done, 2 failed, 3 the given disc was
refused (not this game, or not a usable dump).
"""
import argparse
import hashlib
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time

TOOLKIT = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, TOOLKIT)
from recompiler import biosprofile, emit_c, module, psexe  # noqa: E402
from recompiler.atomic import write_text  # noqa: E402
from recompiler.disc import Disc, DiscError, boot_path  # noqa: E402
from recompiler.gametoml import GameToml, GameTomlError  # noqa: E402
from recompiler.progress import Reporter  # noqa: E402
from recompiler.seeds import SeedError, read_seeds  # noqa: E402

EXIT_FAILED = 2
EXIT_REFUSED = 3
BIOS_IMAGE_BYTES = 0x80000
SOURCE_TREE = os.path.dirname(TOOLKIT)


class Refused(Exception):
    """The given disc is not one this game accepts."""


class Failed(Exception):
    pass


def _sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _stem_from_marker(marker):
    name = re.split(r"[\\/]", marker or "")[-1]
    return name[:-len("_dispatch.c")] if name.endswith("_dispatch.c") else None


def _remove_stale_parts(out_dir, stem, keep):
    """Earlier outputs of the same program that this run did not write again."""
    pattern = re.compile(re.escape(stem) + r"_(full|large)(_\d+)?\.c$")
    for name in os.listdir(out_dir):
        path = os.path.join(out_dir, name)
        if pattern.match(name) and path not in keep:
            os.remove(path)


def _apply_patches(exe, patches, rep):
    for addr, expected, replacement in patches:
        off = (addr & 0x1FFFFFFF) - (exe.t_addr & 0x1FFFFFFF)
        if off < 0 or off + 4 > len(exe.program) or off & 3:
            rep.log("patch at 0x%08X lies outside the executable; not applied" % addr)
            continue
        have = int.from_bytes(exe.program[off:off + 4], "little")
        if have != expected:
            rep.log("patch at 0x%08X expects 0x%08X, the executable holds 0x%08X; not applied" % (addr, expected, have))
            continue
        exe.program = exe.program[:off] + replacement.to_bytes(4, "little") + exe.program[off + 4:]


def _boot_executable(game, disc_path, rep):
    """The disc's boot executable after the checks that refuse a disc."""
    try:
        disc = Disc(disc_path)
    except DiscError as e:
        raise Failed(str(e))
    with disc:
        cnf = disc.read_file("SYSTEM.CNF")
        if cnf is None:
            raise Refused("%s has no SYSTEM.CNF, so it is not a PlayStation game disc" % os.path.basename(disc_path))
        boot = boot_path(cnf)
        if not boot:
            raise Refused("SYSTEM.CNF on %s names no boot executable" % os.path.basename(disc_path))
        name = re.split(r"[\\/]", boot)[-1].upper()
        want = game.boot_names()
        if want and name not in want:
            raise Refused("this disc boots %s; %s needs %s" % (name, game.name or "the game", " or ".join(sorted(want))))
        data = disc.read_file(boot)
        if data is None:
            raise Refused("the boot executable %s that SYSTEM.CNF names is not on the disc" % boot)
        data_file = disc.track.path
    if game.required_sha256:
        digest = _sha256_file(data_file)
        if digest not in game.required_sha256:
            raise Refused("the disc image's SHA-256 %s is not a dump this game accepts" % digest)
    rep.log("boot executable %s (%d bytes)" % (boot, len(data)))
    try:
        exe = psexe.parse(data)
    except psexe.ExeError as e:
        raise Refused("the boot executable %s is not a usable PS-X EXE: %s" % (boot, e))
    if exe.warning:
        rep.log(exe.warning)
    return boot, exe


def _generate_game(args, game, rep):
    rep.phase("disc", "Reading the disc", 0.05)
    boot, exe = _boot_executable(game, args.disc, rep)
    _apply_patches(exe, game.patches, rep)
    seeds = []
    if game.seeds_path:
        if os.path.isfile(game.seeds_path):
            try:
                seeds = read_seeds(game.seeds_path)
            except SeedError as e:
                raise Failed(str(e))
        else:
            rep.log("seed list %s not found; analysing from the entry point" % game.seeds_path)
    rep.phase("analyse", "Finding the game's functions", 0.15)
    if game.vsync_query is not None:
        # The video-blank query must be a function of its own for native code to hand it over.
        seeds = list(seeds) + [game.vsync_query.func]
    prog = module.exe_program(exe, seeds=seeds)
    for note in prog.table_notes:
        rep.log(note)
    stem = _stem_from_marker(args.gen_marker) or game.out_stem or "game"
    if game.out_stem and stem != game.out_stem:
        rep.log("writing %s_dispatch.c as the setup host expects (game.toml's stem is %s)" % (stem, game.out_stem))
    rep.phase("emit", "Writing C for %d functions" % len(prog.functions), 0.4)
    if game.option_note:
        rep.log(game.option_note)
    files, stats = module.write_program(prog, emit_c.RAM, stem, game.out_dir, boot, vsync_query=game.vsync_query,
                                        parts=args.parts, option_stores=game.option_stores)
    _remove_stale_parts(game.out_dir, stem, set(files))
    return {"stem": stem, "boot": boot, "functions": stats["functions"], "blocks": stats["blocks"],
            "files": files, "entry": "0x%08X" % exe.pc0, "text": "0x%08X+0x%X" % (exe.t_addr, exe.t_size)}


def _generate_bios(args, root, rep):
    rep.phase("bios", "Recompiling the BIOS image", 0.7)
    try:
        with open(args.bios, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Failed("cannot read the BIOS image %s: %s" % (args.bios, e.strerror))
    if len(data) != BIOS_IMAGE_BYTES:
        raise Failed("the BIOS image %s is %d bytes; a BIOS image is %d" % (args.bios, len(data), BIOS_IMAGE_BYTES))
    stem = args.bios_stem or re.sub(r"[^A-Za-z0-9_]", "_", os.path.splitext(os.path.basename(args.bios))[0]).upper()
    if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", stem):
        raise Failed("--bios-stem %s is not a name C can use" % stem)
    try:
        profile = biosprofile.find_profile(stem, args.bios_profile)
    except biosprofile.ProfileError as e:
        raise Failed(str(e))
    info = module.BiosInfo(data, stem, bundled=False, profile=profile)
    prog = module.bios_program(data, profile=profile)
    out = os.path.join(root, "lumivane", "generated")
    files, stats = module.write_program(prog, emit_c.RAM, stem, out, os.path.basename(args.bios), bios=info)
    _remove_stale_parts(out, stem, set(files))
    return {"stem": stem, "functions": stats["functions"], "files": files, "crc32": "0x%08X" % info.crc32}


def cmd_generate(args):
    rep = Reporter(args.json_progress)
    root = os.path.abspath(args.project_root)
    config = os.path.abspath(args.config or os.path.join(root, "game.toml"))
    started = time.time()
    try:
        if args.parts is not None and args.parts < 1:
            raise Failed("--parts must be at least 1")
        rep.phase("config", "Reading the game description", 0.02)
        try:
            game = GameToml(config, root)
        except GameTomlError as e:
            raise Failed(str(e))
        result = {"game": _generate_game(args, game, rep)}
        if args.bios:
            result["bios"] = _generate_bios(args, root, rep)
        record = dict(result, disc=os.path.abspath(args.disc), generated_at=int(time.time()))
        write_text(os.path.join(game.out_dir, "lumivane-generate.json"), json.dumps(record, indent=1) + "\n")
    except Refused as e:
        rep.error(str(e), refused=True)
        return EXIT_REFUSED
    except Failed as e:
        rep.error(str(e))
        return EXIT_FAILED
    except OSError as e:
        rep.error("cannot write the generated sources: %s (%s)" % (e.strerror, e.filename))
        return EXIT_FAILED
    rep.phase("done", "Generated the game's C in %.1f s" % (time.time() - started), 1.0)
    rep.result(stem=result["game"]["stem"], functions=result["game"]["functions"],
               bios=result.get("bios", {}).get("stem", ""), out_dir=game.out_dir)
    return 0


# ---- rebuild ------------------------------------------------------------------

def _run_streamed(cmd, rep, lo, hi, env=None, phase="build"):
    """Runs a build tool from an argument vector, turning its "[k/n]" lines into progress."""
    rep.log("running %s" % " ".join(cmd))
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            env=env)
    tail, last_error, step = [], None, -1.0
    for line in proc.stdout:
        line = line.rstrip("\n")
        tail = (tail + [line])[-20:]
        m = re.match(r"^\[(\d+)/(\d+)\]\s*(.*)", line)
        if m and int(m.group(2)):
            frac = int(m.group(1)) / int(m.group(2))
            if frac - step >= 0.02 or frac >= 1.0:
                step = frac
                rep.phase(phase, m.group(3)[:200] or "Building", lo + (hi - lo) * frac)
        elif re.search(r"error|FAILED|Error", line):
            last_error = line.strip()[:400]
            rep.log(last_error)
    code = proc.wait()
    if code != 0:
        raise Failed("%s failed (exit %d): %s" % (os.path.basename(cmd[0]), code,
                                                 last_error or (tail[-1].strip() if tail else "no output")))


def _tool(name):
    path = shutil.which(name)
    if not path:
        raise Failed("%s is not installed; install CMake, Ninja and a C/C++ compiler, then retry" % name)
    return path


def _cached_settings(build_dir):
    """The build folder's CMakeCache.txt as name -> value, or None without one."""
    values = {}
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), "r", errors="replace") as f:
            for line in f:
                m = re.match(r"^([A-Za-z_][\w.+-]*)(?::[A-Z_]+)?=(.*)$", line.rstrip("\n"))
                if m:
                    values[m.group(1)] = m.group(2)
    except OSError:
        return None
    return values


def _configure(cmake, build_dir, root, build_type, flags, rep, runtime_build=""):
    settings = {"CMAKE_BUILD_TYPE": build_type, "LUMIVANE_PROJECT_ROOT": root, "BRINEFALL_TESTS": "OFF",
                "BRINEFALL_BENCH": "OFF", "CMAKE_C_FLAGS": flags, "CMAKE_CXX_FLAGS": flags,
                "LUMIVANE_RUNTIME_BUILD": runtime_build,
                # The build's scripts run on this interpreter: looking for one
                # can take longer than the rest of the configure.
                "Python3_EXECUTABLE": sys.executable}
    if shutil.which("ccache"):
        # Reuses what the source tree's own build compiled, wherever the build folder is.
        # -S: the launcher runs once per file and needs no site packages.
        launcher = "%s;-S;%s" % (sys.executable, os.path.join(TOOLKIT, "tools", "cache_launcher.py"))
        settings["CMAKE_C_COMPILER_LAUNCHER"] = settings["CMAKE_CXX_COMPILER_LAUNCHER"] = launcher
    # A folder configured the same way needs no second configure: the build
    # itself configures again when the tree or the generated files change.
    cached = _cached_settings(build_dir)
    if (cached is not None and os.path.isfile(os.path.join(build_dir, "build.ninja"))
            and cached.get("CMAKE_HOME_DIRECTORY") == SOURCE_TREE and cached.get("CMAKE_GENERATOR") == "Ninja"
            and all(cached.get(k) == v for k, v in settings.items())):
        rep.log("the build folder %s is configured already" % build_dir)
        return
    cmd = [cmake, "-S", SOURCE_TREE, "-B", build_dir, "-G", "Ninja"] + ["-D%s=%s" % kv for kv in settings.items()]
    # What the runtime build's configure found, so that a fresh folder does
    # not look for every compiler, package and program again.
    seed = os.path.join(runtime_build, "lumivane-configure-seed.cmake") if runtime_build else ""
    if seed and os.path.isfile(seed) and cached is None:
        cmd[1:1] = ["-C", seed]
    _run_streamed(cmd, rep, 0.05, 0.1)


def _runtime_build(build_dir, build_type, rep):
    """The source tree's own build folder (the one scripts/setup builds) when
    its compiled runtime can stand in for this build's: the same tree, build
    type and flags, and not the folder being built. None otherwise."""
    ref = os.path.join(SOURCE_TREE, "build")
    if os.path.realpath(ref) == os.path.realpath(build_dir):
        return None
    cached = _cached_settings(ref)
    if cached is None or not os.path.isfile(os.path.join(ref, "build.ninja")):
        rep.log("no runtime build in %s; building the whole product" % ref)
        return None
    wanted = {"CMAKE_HOME_DIRECTORY": SOURCE_TREE, "CMAKE_GENERATOR": "Ninja", "CMAKE_BUILD_TYPE": build_type,
              "CMAKE_C_FLAGS": "", "CMAKE_CXX_FLAGS": "", "LUMIVANE_RUNTIME_BUILD": ""}
    differs = sorted(k for k, v in wanted.items() if cached.get(k, "") != v)
    off = ("OFF", "0", "FALSE", "NO", "")
    differs += [k for k in ("BRINEFALL_SANITIZE", "BRINEFALL_FUZZ", "BRINEFALL_COVERAGE")
                if cached.get(k, "OFF").upper() not in off]
    # The mutation and coverage trees build at another optimisation level.
    if cached.get("BRINEFALL_OPT", "-O2") != "-O2":
        differs.append("BRINEFALL_OPT")
    if cached.get("BRINEFALL_HOT_O3", "ON").upper() in off:
        differs.append("BRINEFALL_HOT_O3")
    if differs:
        rep.log("the build in %s is configured otherwise (%s); building the whole product" % (ref, ", ".join(differs)))
        return None
    return ref


def _prune(build_dir, rep):
    """Drops object files and static libraries once the product is linked."""
    freed = 0
    for folder, _dirs, names in os.walk(build_dir):
        for name in names:
            if name.endswith((".o", ".a", ".gcda")):
                path = os.path.join(folder, name)
                try:
                    freed += os.path.getsize(path)
                    os.remove(path)
                except OSError:
                    pass
    rep.log("pruned build intermediates: %.1f MiB freed" % (freed / 1048576.0))


def _linked_programs(build_dir):
    path = os.path.join(build_dir, "toolkit", "lv_linked_modules.c")
    try:
        with open(path, "r") as f:
            return re.findall(r"&lvmod_(\w+)", f.read())
    except OSError:
        return []


def cmd_rebuild(args):
    rep = Reporter(args.json_progress)
    root = os.path.abspath(args.project_root)
    try:
        if not os.path.isfile(os.path.join(SOURCE_TREE, "CMakeLists.txt")):
            raise Failed("the product's sources are not beside the toolkit (%s)" % SOURCE_TREE)
        if args.disc:
            try:
                game = GameToml(os.path.abspath(args.config or os.path.join(root, "game.toml")), root)
            except GameTomlError as e:
                raise Failed(str(e))
            if game.required_sha256 and os.path.isfile(args.disc):
                digest = _sha256_file(args.disc)
                if digest not in game.required_sha256:
                    raise Refused("the disc image's SHA-256 %s is not a dump this game accepts" % digest)
        cmake = _tool("cmake")
        _tool("ninja")
        diagnostic = bool(args.diagnostic_only)
        build_dir = os.path.abspath(args.diagnostic_dir if diagnostic and args.diagnostic_dir else args.build_dir)
        build_type = "RelWithDebInfo" if diagnostic else "Release"
        jobs = str(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2))
        build = [cmake, "--build", build_dir, "--target", args.target, "-j", jobs]
        product = os.path.join(build_dir, args.exe_basename)
        rep.phase("configure", "Configuring the build", 0.05)
        if args.force_pgo and not diagnostic:
            rep.phase("pgo", "Building with profiling for the training run", 0.1)
            _configure(cmake, build_dir, root, build_type, "-fprofile-generate -fprofile-update=single", rep)
            _run_streamed(build, rep, 0.1, 0.45)
            if args.pgo_video:
                rep.log("this build has no movie to train on; training on the headless boot instead")
            rep.phase("pgo", "Training run", 0.5)
            env = dict(os.environ, PSX_EXIT_AFTER_FRAMES="600", PSX_NO_LAUNCHER="1")
            train = [product, "--headless", "--no-launcher"] + (["--disc", args.disc] if args.disc else [])
            r = subprocess.run(train, cwd=build_dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rep.log("training run ended with status %d" % r.returncode)
            _configure(cmake, build_dir, root, build_type,
                       "-fprofile-use -fprofile-partial-training -Wno-missing-profile", rep)
            _run_streamed(build, rep, 0.55, 0.95)
        else:
            # The runtime compiled once by the source tree's own build is
            # reused, so only the game's generated C is compiled here.
            runtime = _runtime_build(build_dir, build_type, rep)
            if runtime:
                rep.phase("runtime", "Bringing the runtime build up to date", 0.07)
                try:
                    _run_streamed([cmake, "--build", runtime, "--target", "lumivane_runtime", "-j", jobs], rep,
                                  0.07, 0.15, env=dict(os.environ, CCACHE_BASEDIR=SOURCE_TREE), phase="runtime")
                except Failed as e:
                    rep.log("cannot bring the runtime build in %s up to date (%s); building the whole product"
                            % (runtime, e))
                    runtime = None
            rep.phase("configure", "Configuring the build", 0.15)
            try:
                _configure(cmake, build_dir, root, build_type, "", rep, runtime_build=runtime or "")
            except Failed as e:
                if not runtime:
                    raise
                rep.log("cannot reuse the runtime built in %s (%s); building the whole product" % (runtime, e))
                _configure(cmake, build_dir, root, build_type, "", rep)
            _run_streamed(build, rep, 0.2, 0.95)
        if not os.path.isfile(product):
            raise Failed("the build finished but %s is missing" % product)
        programs = _linked_programs(build_dir)
        if args.prune_after == "build-intermediates":
            _prune(build_dir, rep)
    except Refused as e:
        rep.error(str(e), refused=True)
        return EXIT_REFUSED
    except Failed as e:
        rep.error(str(e))
        return EXIT_FAILED
    except OSError as e:
        rep.error("%s: %s" % (e.filename or "build", e.strerror))
        return EXIT_FAILED
    rep.phase("done", "Built %s" % product, 1.0)
    rep.result(product=product, programs=",".join(programs))
    return 0


# ---- diagnostics ----------------------------------------------------------------

def _version(cmd):
    path = shutil.which(cmd)
    if not path:
        return None
    try:
        out = subprocess.run([path, "--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=20).stdout
        return (out.strip().splitlines() or [path])[0]
    except (OSError, subprocess.SubprocessError):
        return path


def cmd_diagnostics(args):
    root = os.path.abspath(args.project_root)
    report = {
        "toolkit": TOOLKIT,
        "codegen_version": module.CODEGEN_VERSION,
        "codegen_hash": "0x%08X" % module.CODEGEN_HASH,
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "tools": {name: _version(name) for name in ("cmake", "ninja", "gcc", "clang", "chdman")},
        "project_root": root,
        "game_toml": os.path.isfile(os.path.join(root, "game.toml")),
    }

    def listing(folder):
        path = os.path.join(root, folder)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    report["generated"] = listing("generated")
    report["bios_generated"] = listing(os.path.join("lumivane", "generated"))
    report["build_folders"] = [d for d in ("build", "build-release", "build-ci", "build-diagnostic")
                               if os.path.isdir(os.path.join(root, d))]
    try:
        with open(os.path.join(root, "generated", "lumivane-generate.json")) as f:
            report["last_generate"] = json.load(f)
    except (OSError, ValueError):
        report["last_generate"] = None
    text = json.dumps(report, indent=1, sort_keys=True)
    try:
        write_text(os.path.join(root, "lumivane-diagnostics.json"), text + "\n")
    except OSError as e:
        print("lumivane diagnostics: cannot write the report into %s: %s" % (root, e.strerror), file=sys.stderr)
        return EXIT_FAILED
    print(text)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="lumivane_cli.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate", help="recompile the game and BIOS into C")
    g.add_argument("--project-root", required=True)
    g.add_argument("--config")
    g.add_argument("--disc", required=True)
    g.add_argument("--bios")
    g.add_argument("--bios-stem")
    g.add_argument("--bios-profile", help="the BIOS image's profile (default: the toolkit's for the stem)")
    g.add_argument("--gen-marker", help="name of the dispatch source the setup host looks for")
    g.add_argument("--parts", type=int, help="split the game's functions into this many C files")
    g.add_argument("--json-progress", action="store_true")
    r = sub.add_parser("rebuild", help="build the product with the generated C")
    r.add_argument("--project-root", required=True)
    r.add_argument("--config")
    r.add_argument("--build-dir", required=True)
    r.add_argument("--target", required=True)
    r.add_argument("--exe-basename", required=True)
    r.add_argument("--disc")
    r.add_argument("--no-pgo", action="store_true")
    r.add_argument("--force-pgo", action="store_true")
    r.add_argument("--pgo-video", action="store_true")
    r.add_argument("--prune-after", choices=("build-intermediates",))
    r.add_argument("--diagnostic-only", action="store_true")
    r.add_argument("--diagnostic-dir")
    r.add_argument("--json-progress", action="store_true")
    d = sub.add_parser("diagnostics", help="report the toolkit's view of the project")
    d.add_argument("--project-root", required=True)
    args = ap.parse_args(argv)
    if args.command == "generate":
        return cmd_generate(args)
    if args.command == "rebuild":
        return cmd_rebuild(args)
    return cmd_diagnostics(args)


if __name__ == "__main__":
    sys.exit(main())
