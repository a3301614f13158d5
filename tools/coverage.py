#!/usr/bin/env python3
"""Which product lines no test runs: one coverage build, one whole-suite run,
then the lines gcov counted zero times, listed per product folder and file
and per part of the mutation tables (tools/mutation/*.toml).

  tools/coverage.py                       build, run the suite, list
  tools/coverage.py --skip-build --skip-run --parts-file tools/mutation/machine_core.toml
                                          list again from the counts there are

The build folder (default build-cov) is configured with gcov counts
(--coverage), -O0 and no per-file -O3, so each line keeps counts of its own,
and linked with lld. The counts are cleared before the suite runs (ctest -j4
by default; a test that fails is reported, its counts still count). A process
that ends through std::_Exit or a child's _exit writes its counts first
(platform::flush_coverage).

Written into BUILD/coverage/:
  files.txt   per product folder and file: uncovered lines as ranges
  parts.txt   per part: the uncovered lines of its specs, with their text
  lines.json  per product file: "covered" and "uncovered" line numbers
  ctest.log   the suite's output
A line counts as run when any object that holds it (a header's inline code is
in many) ran it. Lines gcov finds no code for are not listed.
"""

import argparse
import collections
import glob
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutate  # noqa: E402  (the part tables and their specs)

# Top-level folders of product code; everything else (tests, bench, tools,
# build folders) is left out of the listing.
PRODUCT_DIRS = ("platform", "runtime", "setup", "config", "mods", "diagnostics", "netplay", "present",
                "launcher", "ui", "host", "toolkit", "bios")


def run(cmd, cwd, env=None, log=None):
    print("+ " + " ".join(cmd), flush=True)
    with open(log, "w") if log else open(os.devnull, "w") as out:
        p = subprocess.run(cmd, cwd=cwd, env=env, stdout=out if log else None,
                           stderr=subprocess.STDOUT if log else None)
    return p.returncode


def configure_and_build(root, bdir, args, env):
    cargs = ["cmake", "-S", root, "-B", bdir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DBRINEFALL_COVERAGE=ON", "-DBRINEFALL_OPT=-O0", "-DBRINEFALL_HOT_O3=OFF", "-DBRINEFALL_BENCH=OFF"]
    cargs += [f"-DCMAKE_{k}_LINKER_FLAGS={mutate.LLD}" for k in ("EXE", "SHARED", "MODULE")]
    if run(cargs, root, env) != 0:
        raise SystemExit("coverage: configuring failed")
    if run(["ninja", "-C", bdir, f"-j{args.jobs}", f"-l{args.load}"], root, env) != 0:
        raise SystemExit("coverage: the build failed")


def run_suite(bdir, out_dir, args, env):
    for path in glob.glob(os.path.join(bdir, "**", "*.gcda"), recursive=True):
        os.unlink(path)
    log = os.path.join(out_dir, "ctest.log")
    cmd = ["ctest", "--test-dir", bdir, "-j", str(args.ctest_jobs), "--output-on-failure"] + args.ctest_args
    t0 = time.time()
    code = run(cmd, bdir, env, log)
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    failed = mutate.CTEST_FAILED.findall(text.split("The following tests FAILED:", 1)[1]) \
        if "The following tests FAILED:" in text else []
    summary = [l for l in text.splitlines() if "tests passed" in l]
    print(f"suite: {summary[-1] if summary else 'no summary'} in {time.time() - t0:.0f}s (log: {log})")
    if failed:
        print(f"suite: {len(failed)} failed: {', '.join(failed)}")
    return code, failed


def gcov_batch(files, workdir):
    """gcov's JSON for a batch of .gcno files: {source path: {line: count}}."""
    out = subprocess.run(["gcov", "--json-format", "--stdout"] + files, cwd=workdir,
                         capture_output=True, text=True, errors="replace").stdout
    counts = collections.defaultdict(dict)
    dec = json.JSONDecoder()
    i = 0
    while True:
        while i < len(out) and out[i].isspace():
            i += 1
        if i >= len(out):
            break
        try:
            doc, i = dec.raw_decode(out, i)
        except ValueError:
            nl = out.find("\n", i)
            if nl < 0:
                break
            i = nl + 1
            continue
        cwd = doc.get("current_working_directory", workdir)
        for f in doc.get("files", []):
            path = os.path.normpath(os.path.join(cwd, f["file"]))
            lines = counts[path]
            for ln in f.get("lines", []):
                n = ln["line_number"]
                lines[n] = max(lines.get(n, 0), ln["count"])
    return counts


def collect(root, bdir, jobs):
    gcnos = sorted(glob.glob(os.path.join(bdir, "**", "*.gcno"), recursive=True))
    if not gcnos:
        raise SystemExit(f"coverage: no .gcno files in {bdir}: is it a coverage build?")
    batches = [gcnos[i:i + 40] for i in range(0, len(gcnos), 40)]
    merged = collections.defaultdict(dict)
    scratch = os.path.join(bdir, "coverage", "gcov")
    os.makedirs(scratch, exist_ok=True)
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for counts in pool.map(lambda b: gcov_batch(b, scratch), batches):
            for path, lines in counts.items():
                dst = merged[path]
                for n, c in lines.items():
                    dst[n] = max(dst.get(n, 0), c)
    product = {}
    for path, lines in merged.items():
        rel = os.path.relpath(path, root)
        if rel.startswith("..") or rel.split(os.sep, 1)[0] not in PRODUCT_DIRS or not os.path.isfile(path):
            continue
        product[rel] = lines
    return product


def ranges(nums):
    out = []
    for n in sorted(nums):
        if out and n == out[-1][1] + 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ", ".join(f"{a}" if a == b else f"{a}-{b}" for a, b in out)


def write_listing(root, product, out_dir, parts):
    uncovered = {f: sorted(n for n, c in lines.items() if c == 0) for f, lines in product.items()}
    with open(os.path.join(out_dir, "lines.json"), "w", encoding="utf-8") as f:
        json.dump({p: {"covered": sorted(n for n, c in product[p].items() if c), "uncovered": uncovered[p]}
                   for p in sorted(product)}, f, indent=0)
    by_folder = collections.defaultdict(list)
    for p in product:
        by_folder[os.path.dirname(p)].append(p)
    totals = collections.Counter()
    with open(os.path.join(out_dir, "files.txt"), "w", encoding="utf-8") as f:
        for folder in sorted(by_folder):
            files = sorted(by_folder[folder])
            n_all = sum(len(product[p]) for p in files)
            n_unc = sum(len(uncovered[p]) for p in files)
            totals["lines"] += n_all
            totals["uncovered"] += n_unc
            f.write(f"{folder}/: {n_unc} of {n_all} lines not run\n")
            for p in files:
                if uncovered[p]:
                    f.write(f"  {p} ({len(uncovered[p])}): {ranges(uncovered[p])}\n")
    texts = {}
    with open(os.path.join(out_dir, "parts.txt"), "w", encoding="utf-8") as f:
        for part in parts:
            rows = []
            for spec in part.specs:
                try:
                    path, lo, hi = mutate.parse_spec(spec, root)
                except mutate.SpecError as e:
                    rows.append(f"  {spec}: {e}")
                    continue
                if path not in product:
                    rows.append(f"  {spec}: no counts (not built into any test)")
                    continue
                if path not in texts:
                    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as src:
                        texts[path] = src.read().split("\n")
                miss = [n for n in uncovered[path] if lo <= n <= hi]
                ran = [n for n in product[path] if lo <= n <= hi]
                rows.append(f"  {spec}: {len(miss)} of {len(ran)} lines not run")
                rows += [f"    {path}:{n}: {texts[path][n - 1].strip()}" for n in miss]
            f.write(f"part {part.label()}\n" + "\n".join(rows) + "\n")
    return totals


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-cov", help="coverage build folder (default: %(default)s)")
    ap.add_argument("--jobs", type=int, default=8, help="build jobs, and gcov processes (default: %(default)s)")
    ap.add_argument("--load", type=float, default=10, help="build load limit (default: %(default)s)")
    ap.add_argument("--ctest-jobs", type=int, default=4, help="parallel tests (default: %(default)s)")
    ap.add_argument("--ctest-args", nargs=argparse.REMAINDER, default=[],
                    help="more ctest arguments, e.g. -R core_dma (must come last)")
    ap.add_argument("--skip-build", action="store_true", help="use the build folder as it is")
    ap.add_argument("--skip-run", action="store_true", help="list from the counts already there")
    ap.add_argument("--parts-file", action="append", default=[],
                    help="list these tables' parts (default: every table in tools/mutation)")
    args = ap.parse_args()

    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True).stdout.strip() \
        or os.getcwd()
    root = os.path.realpath(root)
    bdir = os.path.join(root, args.build) if not os.path.isabs(args.build) else args.build
    out_dir = os.path.join(bdir, "coverage")
    env = dict(os.environ, CCACHE_BASEDIR=root)
    t0 = time.time()
    if not args.skip_build:
        configure_and_build(root, bdir, args, env)
    os.makedirs(out_dir, exist_ok=True)
    failed = []
    if not args.skip_run:
        _, failed = run_suite(bdir, out_dir, args, env)
    tables = args.parts_file or sorted(glob.glob(os.path.join(root, "tools", "mutation", "*.toml")))
    parts = mutate.load_parts(tables) if tables else []
    product = collect(root, bdir, args.jobs)
    totals = write_listing(root, product, out_dir, parts)
    print(f"coverage: {totals['uncovered']} of {totals['lines']} product lines not run by any test, "
          f"in {len(product)} files ({time.time() - t0:.0f}s)")
    print(f"coverage: listing in {os.path.relpath(out_dir, root)}/files.txt and parts.txt")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
