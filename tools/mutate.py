#!/usr/bin/env python3
"""Line-level mutation runs: change one line of a source file at a time,
rebuild the given targets, run a test command, and report which changes
the tests did not notice.

  tools/mutate.py --build build --target gpu_tests \
      --test 'build/tests/gpu/gpu_tests --gtest_filter=Gp0*' \
      runtime/gpu/gp0.cpp:120-260 runtime/gpu/vram.cpp

Each FILE may carry a line range (FILE:START-END) or a function name
(FILE@name, the body from the line naming it to its closing brace).
A mutant that does not compile is skipped. The source file is restored
after every mutant and on interruption. Survivors are printed with the
changed line so each can be judged: a real fault the tests should catch,
or a change that makes no difference the Part cares about.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import time

# (name, pattern, replacement). Patterns are applied one occurrence at a
# time, so a line with two '<' gives two mutants.
OPERATORS = [
    ("eq->ne", r"==", "!="),
    ("ne->eq", r"!=", "=="),
    ("lt->le", r"(?<![<\-])<(?![<=])(?=\s)", "<="),
    ("gt->ge", r"(?<![>\-])>(?![>=])(?=\s)", ">="),
    ("le->lt", r"<=", "<"),
    ("ge->gt", r">=", ">"),
    ("and->or", r"&&", "||"),
    ("or->and", r"\|\|", "&&"),
    ("plus->minus", r"(?<=\s)\+(?=\s)", "-"),
    ("minus->plus", r"(?<=\s)-(?=\s)", "+"),
    ("shl->shr", r"<<(?!=)", ">>"),
    ("shr->shl", r"(?<![>])>>(?!=)", "<<"),
    ("true->false", r"\btrue\b", "false"),
    ("false->true", r"\bfalse\b", "true"),
    ("inc-const", r"(?<![\w.])([1-9][0-9]*)(?![\w.])", None),
    ("zero->one", r"(?<![\w.])0(?![\w.xX])", "1"),
    ("break->nothing", r"\bbreak;", ";"),
    ("continue->nothing", r"\bcontinue;", ";"),
]

SKIP_LINE = re.compile(r"^\s*(#|//|\*|/\*|$|[{}]\s*;?\s*$|case\b|default:|static_assert|namespace\b|using\b|template\b|public:|private:|protected:)")
DECL_START = re.compile(r"^\s*(const\s+|static\s+|constexpr\s+|auto\s+|std::|u?int\d+_t\s|size_t\s|bool\s|int\s|float\s|double\s|char\s|unsigned\s)")


def line_range_for_function(lines, name):
    pat = re.compile(r"\b" + re.escape(name) + r"\s*\(")
    for i, line in enumerate(lines):
        if pat.search(line) and not line.rstrip().endswith(";"):
            depth = 0
            seen = False
            for j in range(i, len(lines)):
                depth += lines[j].count("{") - lines[j].count("}")
                if "{" in lines[j]:
                    seen = True
                if seen and depth <= 0:
                    return i + 1, j + 1
    raise SystemExit(f"mutate: no function '{name}' found")


def parse_spec(spec):
    if "@" in spec:
        path, func = spec.split("@", 1)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        lo, hi = line_range_for_function(lines, func)
        return path, lo, hi
    m = re.match(r"^(.*):(\d+)-(\d+)$", spec)
    if m:
        return m.group(1), int(m.group(2)), int(m.group(3))
    return spec, 1, 10**9


def mutants_for_line(text):
    code = text.split("//", 1)[0]
    if SKIP_LINE.match(code) or '"' in code and code.count('"') >= 2 and code.strip().startswith('"'):
        return
    # Operators do not reach inside string literals.
    masked = re.sub(r'"(\\.|[^"\\])*"', lambda m: "\0" * len(m.group(0)), code)
    for name, pat, rep in OPERATORS:
        for m in re.finditer(pat, masked):
            if rep is None:
                new = str(int(m.group(1)) + 1)
            else:
                new = rep
            yield name, text[: m.start()] + new + text[m.end():]
    stripped = code.strip()
    # Drop a statement that has an effect: a call or an assignment, not a declaration.
    if stripped.endswith(";") and not DECL_START.match(code) and not stripped.startswith("return") \
            and ("(" in stripped or re.search(r"[^=!<>]=[^=]", stripped)):
        indent = text[: len(text) - len(text.lstrip())]
        yield "drop-statement", indent + ";"
    m = re.match(r"^(\s*)(if|while)\s*\((.*)\)\s*(\{?)\s*$", code)
    if m and m.group(3).count("(") == m.group(3).count(")"):
        yield "negate-cond", f"{m.group(1)}{m.group(2)} (!({m.group(3)})) {m.group(4)}".rstrip()
    m = re.match(r"^(\s*)return\s+(true|false);", code)
    if m:
        flip = "false" if m.group(2) == "true" else "true"
        yield "flip-return", f"{m.group(1)}return {flip};"


def run(cmd, timeout, cwd):
    # The command runs in its own process group so that a hung test started by
    # the shell is ended with it; otherwise the wait for its output never ends.
    p = subprocess.Popen(cmd, shell=True, cwd=cwd, start_new_session=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return "timeout", ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build directory")
    ap.add_argument("--target", action="append", required=True, help="build target(s) the test needs")
    ap.add_argument("--test", required=True, help="shell command; exit 0 means the mutant survived")
    ap.add_argument("--max", type=int, default=0, help="sample at most this many mutants (0: all)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ops", default="", help="comma-separated operator names to keep")
    ap.add_argument("--test-timeout", type=int, default=300)
    ap.add_argument("--log", default="", help="append results to this file")
    ap.add_argument("--list", action="store_true", help="only list the mutants")
    ap.add_argument("--pick", default="", help="file of 'FILE:LINE OP' lines (as survivors are printed): run only those")
    ap.add_argument("files", nargs="+", help="FILE, FILE:START-END or FILE@function")
    args = ap.parse_args()

    root = os.getcwd()
    candidates = []
    for spec in args.files:
        path, lo, hi = parse_spec(spec)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for n in range(max(lo, 1), min(hi, len(lines)) + 1):
            for op, new in mutants_for_line(lines[n - 1]):
                if args.ops and op not in args.ops.split(","):
                    continue
                candidates.append((path, n, op, lines[n - 1], new))
    if args.pick:
        with open(args.pick, encoding="utf-8") as f:
            wanted = {tuple(l.split()[:2]) for l in f if l.strip()}
        candidates = [c for c in candidates if (f"{c[0]}:{c[1]}", c[2].rstrip(":")) in wanted]
    if args.max and len(candidates) > args.max:
        random.Random(args.seed).shuffle(candidates)
        candidates = sorted(candidates[: args.max], key=lambda c: (c[0], c[1]))
    if args.list:
        for path, n, op, old, new in candidates:
            print(f"{path}:{n} {op}: {new.strip()}")
        print(f"{len(candidates)} mutants")
        return 0

    targets = " ".join(args.target)
    build_cmd = f"cmake --build {args.build} --target {targets}"
    rc, out = run(build_cmd, 3600, root)
    if rc != 0:
        print(out[-3000:])
        raise SystemExit("mutate: the unmutated tree does not build")
    rc, out = run(args.test, args.test_timeout, root)
    if rc != 0:
        print(out[-3000:])
        raise SystemExit("mutate: the test command fails on the unmutated tree")

    originals = {}
    log = open(args.log, "a", encoding="utf-8") if args.log else None

    def restore():
        for path, data in originals.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(data)
            os.utime(path, None)

    def on_signal(signum, frame):
        restore()
        sys.exit(130)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    counts = {"killed": 0, "survived": 0, "nocompile": 0}
    survivors = []
    try:
        for i, (path, n, op, old, new) in enumerate(candidates, 1):
            if path not in originals:
                with open(path, encoding="utf-8") as f:
                    originals[path] = f.read()
            lines = originals[path].split("\n")
            lines[n - 1] = new
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            t0 = time.time()
            rc, _ = run(build_cmd, 1800, root)
            if rc != 0:
                verdict = "nocompile"
            else:
                rc, _ = run(args.test, args.test_timeout, root)
                verdict = "survived" if rc == 0 else "killed"
            counts[verdict] += 1
            line = f"[{i}/{len(candidates)}] {verdict.upper():9} {path}:{n} {op}: {new.strip()}  ({time.time() - t0:.0f}s)"
            print(line, flush=True)
            if log:
                log.write(line + "\n")
                log.flush()
            if verdict == "survived":
                survivors.append(line)
            with open(path, "w", encoding="utf-8") as f:
                f.write(originals[path])
            os.utime(path, None)
    finally:
        restore()
        run(build_cmd, 3600, root)
    print(f"killed {counts['killed']}, survived {counts['survived']}, did not compile {counts['nocompile']}")
    for s in survivors:
        print("  " + s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
