#!/usr/bin/env python3
"""Line-level mutation runs: change one line of a source file at a time,
rebuild, run the tests that should notice, and report the changes that no
test noticed.

Every mutant is built and tested in a worker's own copy of the tree, so the
tree you run this from is never modified: keep working while it runs, and
Ctrl-C leaves nothing behind. Each worker (-j N) holds a copy of the current
tree (uncommitted changes included) under the work folder (default
build-mutate/wN, ignored by git), re-synced at every start so that only the
files changed since the last run rebuild, with its own build folders:

  build        the mutation build: every file at one quick level (--opt,
               default -O1; no per-file -O3), linked with lld, test discovery
               at test time; the mutant builds run ninja -j1
  build-plain  the normal Release flags (for parts marked plain = true: tests
               that measure the host's speed)

Both share the compiler cache (CCACHE_BASEDIR set to the copy; a mutant's own
compile is never stored in it). A worker's first build runs with --build-jobs
and --load; later runs of the same workers rebuild only what changed. Tests
run with TMPDIR set to the worker's own folder, so two workers running the
same test do not meet in /tmp. -O1 is the default because it was measured
faster per mutant than -O0: -O0 saves a little compile time but its test runs
are several times slower.

PARTS
  tools/mutate.py --part dma-snapshot -j 4
  tools/mutate.py --parts-file tools/mutation/machine_core.toml -j 4
  tools/mutate.py --part dma-snapshot --list           (the mutants only)
  tools/mutate.py --part dma-snapshot --pick survivors.txt

A part is one [[part]] table in a TOML file under tools/mutation/ (one file
per area of the program, e.g. machine_core.toml; every table there is
searched for --part):

  [[part]]
  id = "dma-snapshot"                  # --part takes this
  title = "DMA snapshot"               # optional, printed in the summary
  specs = [                            # the lines to mutate
    "runtime/hw/dma_snapshot.cpp@dma_snapshot_validate",
    "runtime/hw/dma_source.cpp:819-878",
  ]
  filter = "DmaSnapshot.*:DmaSource.*" # gtest filter of the part's own tests
  programs = ["core_dma_tests"]        # test programs (target names) that hold them
  session = "SessionDma*"              # optional: gtest filter of session tests
  session_programs = ["session_tests"] # optional, default shown
  ctest = "^launcher_player_flows$"    # optional: CTest tests (-R regex), last
  targets = []                         # optional extra build targets
  ops = []                             # optional: only these operators
  plain = false                        # run on the plain Release build
  alone = false                        # tests must not run beside any other
  timeout = 600                        # optional cap on one test command (s)

Specs are FILE (every line), FILE:START-END, or FILE@function (the body from
the line naming the function to its closing brace; an unindented definition
is preferred over a call; Class::method works). Paths are from the top of the
tree. A part whose own tests need the normal build (host-speed tests) and
whose other tests do not can be given as two entries, e.g. "dynres-controller"
and "dynres-controller/speed" with plain = true.

STAGES (a mutant stops at the first stage that fails)
  1. the part's filter in each of its programs
  2. the rest of those programs (every test not in the filter)
  3. the session filter in the session programs, when given
  4. the ctest regex, when given
A stage that fails is run again with the fault in place: first only the
failing tests, by themselves (a command that names none, such as a crash, a
hang or an old-form shell command: the whole command, by itself); when they
pass, the whole command in its order, "alone", while no other worker (of this run or of any other mutate.py on the
machine) runs a test. The mutant is KILLED only when a rerun fails again;
otherwise the test is a flake, the next stages still run, and the mutant is
reported FLAKY with the test's name unless a later stage kills it.
A hung test is ended with its process group; a test command's time limit is
5 x its time on the unmutated tree (at least 30 s, at most the part's or
--test-timeout); a rerun alone gets 2 x (--alone-timeout-factor), since every
other run on the machine waits for it. Programs built SERIAL (audio output) and parts marked
alone = true always run their tests alone.

Before the mutants, each part's stages run once on the unmutated tree; a part
whose tests fail there, or whose filter matches no test, is skipped and
reported. A mutant that does not compile is counted, not tested; one whose
file none of the part's programs is built from is reported as not in the
tested programs (fix the part's programs or specs).

OPERATORS (one change per mutant; --ops or a part's ops keep a subset)
  eq->ne ne->eq lt->le gt->ge le->lt ge->gt and->or or->and plus->minus
  minus->plus shl->shr shr->shl true->false false->true   the operator swapped
  inc-const    a decimal constant plus one (x / 8 -> x / 9)
  zero->one    a 0 made 1 (== 0 -> == 1, return 0 -> return 1)
  const->0     a constant assigned or returned made 0 (= 2; -> = 0;)
  drop-offset  an added or subtracted constant removed (n - 1 -> n)
  drop-term    one term of a && / || condition removed
  ternary-same both branches of a ?: given the same value
  drop-statement  a call or an assignment removed (a one-line if with it)
  negate-cond  the condition of an if or while negated
  break->nothing continue->nothing

OLD FORM (one test command, still accepted)
  tools/mutate.py --build build --target gpu_tests \\
      --test 'build/tests/gpu/gpu_tests --gtest_filter=Gp0*' \\
      runtime/gpu/gp0.cpp:120-260 runtime/gpu/vram.cpp
The command runs from the top of a worker's copy, whose mutation build
folder carries the name given by --build, so the same command line works.

OUTPUT
One line per mutant: VERDICT FILE:LINE OPERATOR: changed line (seconds, and
the test that killed it or the flaky test); then per part: run, killed,
survived, did not compile, flaky and seconds per mutant, with the survivors
and flakes listed. --log FILE appends one JSON object per mutant (part, file,
line, op, verdict, stage, tests, flakes, seconds, build_seconds, old, new)
and one per part summary. --pick FILE reruns the mutants named in it: lines
as printed (FILE:LINE OP: changed line ...), FILE:LINE OP lines, or --log
lines, e.g. after a test was strengthened:
  grep SURVIVED run.txt > survivors.txt
  tools/mutate.py --part dma-snapshot --pick survivors.txt

JUDGED SURVIVORS
A survivor that no test should catch (an equivalent change, a counter or log
line only, a line this build cannot reach) is written, with its reason, into
the table's ledger: tools/mutation/AREA.judged beside AREA.toml, one line each

  PART FILE:LINE OP: changed line => reason

as the summary prints it, with the part's id in front and " => reason"
after. A reason that starts with "open:" marks a survivor still owed a test:
it keeps being run. Judged mutants are left out of a run (counted in the
summary) unless --with-judged is given; an entry matches its mutant by file,
operator and changed text, the line number deciding only between equal texts,
so it follows its line when code above it moves. An entry that matches no
mutant any more is printed, to be dropped or written again. Lines starting
with "swept PART" record when a part was last run whole and its figures, for
the next sweep; "#" starts a comment.

A SWEEP OF ONE PART
  tools/coverage.py                   (once: the lines no test runs, per part)
  add the part to its area's table in tools/mutation/; tools/mutate.py --part ID --list
  tools/mutate.py --part ID -j 4 --log sweep.jsonl | tee run.txt
  strengthen the tests, then rerun the survivors with --pick
  write each survivor left, with its reason, into the ledger, and a swept line
"""

import argparse
import collections
import fcntl
import glob
import json
import os
import tempfile
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

# --------------------------------------------------------------------------
# Operators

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
# Operators written as functions below, in the order they are tried.
EXTRA_OPERATORS = ["const->0", "drop-offset", "drop-term", "ternary-same", "drop-statement", "negate-cond"]
ALL_OPERATORS = [name for name, _, _ in OPERATORS] + EXTRA_OPERATORS

SKIP_LINE = re.compile(r"^\s*(#|//|\*|/\*|$|[{}]\s*;?\s*$|case\b|default:|static_assert|namespace\b|using\b|template\b|public:|private:|protected:)")
DECL_START = re.compile(r"^\s*(const\s+|static\s+|constexpr\s+|auto\s+|std::|u?int\d+_t\s|size_t\s|bool\s|int\s|float\s|double\s|char\s|unsigned\s)")
INT_LITERAL = r"(?:0[xX][0-9a-fA-F']+|[1-9][0-9']*)[uUlL]*"
# A simple operand of ?: (a name, a member, a number).
SIMPLE_OPERAND = r"(?:[\w.]|->)+"


def balanced(s):
    return s.count("(") == s.count(")")


def term_spans(masked, op_start, op_end, op):
    """The spans (start, end) to delete so that one operand of the && or ||
    at [op_start, op_end) disappears with it: the operator and its right
    operand, or its left operand and the operator. An operand ends at a
    bracket that closes what it is inside, at an operator of the same or lower
    precedence (;  ,  ?  :  =  return) and at the line's ends; a term that
    continues on another line is not removed."""
    stops = ("||",) if op == "||" else ("||", "&&")

    def colon(i):
        return masked[i] == ":" and masked[i:i + 2] != "::" and masked[max(0, i - 1):i + 1] != "::"

    spans = []
    depth, i = 0, op_end
    while i < len(masked):
        c = masked[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and (masked.startswith(stops, i) or c in ";,?" or colon(i)):
            break
        i += 1
    if depth == 0 and masked[op_end:i].strip():
        end = i
        while end > op_end and masked[end - 1].isspace():
            end -= 1
        start = op_start
        while start > 0 and masked[start - 1].isspace():
            start -= 1
        if not masked[:start].strip():
            start = op_start  # the operator opens the line: keep its indentation
        spans.append((start, end))

    depth, i = 0, op_start - 1
    while i >= 0:
        c = masked[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0:
            if c in ";,?" or colon(i) or masked[max(0, i - 1):i + 1] in stops:
                break
            if c == "=" and masked[i - 1:i] not in ("=", "!", "<", ">") and masked[i + 1:i + 2] != "=":
                break
        i -= 1
    start = i + 1
    m = re.match(r"\s*return\b", masked[start:op_start])
    if m:
        start += m.end()
    if depth == 0 and masked[start:op_start].strip():
        while masked[start].isspace():
            start += 1
        end = op_end
        while end < len(masked) and masked[end].isspace():
            end += 1
        spans.append((start, end))
    return spans


def mutants_for_line(text):
    code = text.split("//", 1)[0]
    if SKIP_LINE.match(code) or '"' in code and code.count('"') >= 2 and code.strip().startswith('"'):
        return
    # Operators do not reach inside string or character literals.
    masked = re.sub(r'"(\\.|[^"\\])*"', lambda m: "\0" * len(m.group(0)), code)
    masked = re.sub(r"'(\\.|[^'\\])'", lambda m: "\0" * len(m.group(0)), masked)
    seen = {" ".join(text.split())}

    def emit(name, new):
        key = " ".join(new.split())
        if key not in seen:
            seen.add(key)
            return [(name, new)]
        return []

    for name, pat, rep in OPERATORS:
        for m in re.finditer(pat, masked):
            new = str(int(m.group(1)) + 1) if rep is None else rep
            yield from emit(name, text[: m.start()] + new + text[m.end():])
    # A constant assigned or returned becomes 0 (a count, a delay, a mode).
    for m in re.finditer(r"(?:(?<![=!<>+\-*/%&|^])=\s*|\breturn\s+)(" + INT_LITERAL + r")\s*;", masked):
        yield from emit("const->0", text[: m.start(1)] + "0" + text[m.end(1):])
    # An offset added to or taken from an operand disappears: n - 1 -> n.
    for m in re.finditer(r"(?<=[\w)\]])(\s[+-]\s+" + INT_LITERAL + r")(?![\w.]|\s*[*/%])", masked):
        yield from emit("drop-offset", text[: m.start(1)] + text[m.end(1):])
    # One term of a condition disappears: a || b || c -> a || c.
    for m in re.finditer(r"&&|\|\|", masked):
        for s, e in term_spans(masked, m.start(), m.end(), m.group(0)):
            new = text[:s] + text[e:]
            if balanced(new.split("//", 1)[0]) or not balanced(code):
                yield from emit("drop-term", new)
    # Both branches of a ?: give the same value.
    for m in re.finditer(r"\?\s*(" + SIMPLE_OPERAND + r")\s*:\s*(" + SIMPLE_OPERAND + r")(?=\s*[;,)\]}]|\s*$)", masked):
        a, b = m.span(1), m.span(2)
        yield from emit("ternary-same", text[: a[0]] + text[b[0]:b[1]] + text[a[1]:])
        yield from emit("ternary-same", text[: b[0]] + text[a[0]:a[1]] + text[b[1]:])
    stripped = code.strip()
    # Drop a statement that has an effect: a call or an assignment, not a declaration.
    if stripped.endswith(";") and balanced(stripped) and not DECL_START.match(code) and not stripped.startswith("return") \
            and ("(" in stripped or re.search(r"[^=!<>]=[^=]", stripped)):
        indent = text[: len(text) - len(text.lstrip())]
        yield from emit("drop-statement", indent + ";")
    # Negate the condition of an if or while (one-line forms too).
    m = re.match(r"^(\s*(?:\}\s*else\s+)?)(if|while)\s*\(", masked)
    if m:
        depth, i = 0, m.end() - 1
        while i < len(masked):
            depth += {"(": 1, ")": -1}.get(masked[i], 0)
            if depth == 0:
                break
            i += 1
        if depth == 0:
            cond = text[m.end():i]
            yield from emit("negate-cond", f"{text[:m.end()]}!({cond}){text[i:]}")


# --------------------------------------------------------------------------
# Specs

def line_range_for_function(lines, name):
    pat = re.compile(r"(?<![\w:])" + re.escape(name) + r"\s*\(") if "::" in name else \
        re.compile(r"\b" + re.escape(name) + r"\s*\(")
    def declares(line):
        # The name is the declarator: what comes before it on the line is a
        # return type or nothing, not a call's surroundings.
        code = line.split("//", 1)[0]
        m = pat.search(code)
        return m and not code.rstrip().endswith(";") and not re.search(r"[(){};=]|\breturn\b", code[:m.start()])

    candidates = [i for i, line in enumerate(lines) if declares(line)]
    # A definition starts at the left margin; an indented match is a call or a method.
    candidates.sort(key=lambda i: lines[i][:1].isspace())
    for i in candidates:
        depth = 0
        seen = False
        for j in range(i, len(lines)):
            code = lines[j].split("//", 1)[0]
            if not seen and code.rstrip().endswith(";") and "{" not in code:
                break
            depth += code.count("{") - code.count("}")
            if "{" in code:
                seen = True
            if seen and depth <= 0:
                return i + 1, j + 1
    raise SpecError(f"no function '{name}'")


class SpecError(Exception):
    pass


def parse_spec(spec, root):
    """(path relative to root, first line, last line) of FILE, FILE:A-B or FILE@name."""
    func = None
    lo, hi = 1, 10 ** 9
    if "@" in spec:
        spec, func = spec.split("@", 1)
    else:
        m = re.match(r"^(.*):(\d+)-(\d+)$", spec)
        if m:
            spec, lo, hi = m.group(1), int(m.group(2)), int(m.group(3))
    path = os.path.relpath(os.path.join(root, spec) if not os.path.isabs(spec) else spec, root)
    full = os.path.join(root, path)
    if path.startswith("..") or not os.path.isfile(full):
        raise SpecError(f"{spec}: no such file in the tree")
    if func:
        with open(full, encoding="utf-8") as f:
            lines = f.read().split("\n")
        try:
            lo, hi = line_range_for_function(lines, func)
        except SpecError as e:
            raise SpecError(f"{spec}: {e}")
    return path, lo, hi


# --------------------------------------------------------------------------
# parts

PART_KEYS = {"id", "title", "specs", "filter", "programs", "session", "session_programs", "ctest",
             "targets", "ops", "plain", "alone", "timeout"}


class Part:
    def __init__(self, d, source, test_command=None):
        unknown = set(d) - PART_KEYS
        if unknown:
            raise SystemExit(f"mutate: {source}: part {d.get('id', '?')}: unknown keys {', '.join(sorted(unknown))}")
        for key in ("id", "specs"):
            if key not in d:
                raise SystemExit(f"mutate: {source}: a part without '{key}'")
        self.id = str(d["id"])
        self.title = d.get("title", "")
        self.specs = list(d["specs"])
        self.filter = d.get("filter", "")
        self.programs = list(d.get("programs", []))
        self.session = d.get("session", "")
        self.session_programs = list(d.get("session_programs", ["session_tests"] if self.session else []))
        self.ctest = d.get("ctest", "")
        self.ops = list(d.get("ops", []))
        self.plain = bool(d.get("plain", False))
        self.alone = bool(d.get("alone", False))
        self.timeout = int(d.get("timeout", 0))
        self.test_command = test_command  # the old form's shell command
        self.matched = collections.Counter()  # tests each stage ran on the unmutated tree
        if self.filter and not self.programs:
            raise SystemExit(f"mutate: {source}: part {self.id}: a filter needs programs")
        if not (self.programs or self.session or self.ctest or test_command):
            raise SystemExit(f"mutate: {source}: part {self.id}: no tests (programs, session or ctest)")
        self.targets = list(dict.fromkeys(self.programs + self.session_programs + list(d.get("targets", []))))
        if not self.targets:
            raise SystemExit(f"mutate: {source}: part {self.id}: a part tested only through ctest "
                             "names what its tests need built (targets = [...])")
        self.source = source
        self.judged = []  # mutants the ledger judges harmless, with their reasons
        self.stale = []  # ledger entries that match no mutant
        self.judged_left_out = True

    def label(self):
        return self.id + (f" {self.title}" if self.title else "")


def load_parts(files):
    if tomllib is None:
        raise SystemExit("mutate: the part tables need Python 3.11 (tomllib)")
    parts = []
    for path in files:
        with open(path, "rb") as f:
            try:
                data = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                raise SystemExit(f"mutate: {path}: {e}")
        for d in data.get("part", []):
            parts.append(Part(d, path))
    seen = set()
    for p in parts:
        if p.id in seen:
            raise SystemExit(f"mutate: part {p.id} is defined twice")
        seen.add(p.id)
    return parts


# --------------------------------------------------------------------------
# Processes and locks

class Stop(Exception):
    pass


STOP = threading.Event()
# Seconds a process group has to end after SIGTERM before SIGKILL: ninja
# passes the signal on to its compilers, which run in groups of their own,
# and a test's program shuts down what it started.
GRACE = 10


def run(cmd, cwd, timeout, env=None, shell=False):
    """Runs cmd in a process group of its own and returns (code, output);
    code is "timeout" when the limit ended it. Output goes through a file,
    so a chatty test never blocks on a full pipe. Whatever the command left
    running in its group is ended with it; an interruption (STOP) ends the
    command within a second."""
    if STOP.is_set():
        raise Stop()
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, shell=shell, start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.time() + timeout
        code = None
        try:
            while code is None:
                try:
                    code = p.wait(timeout=0.5)
                except subprocess.TimeoutExpired:
                    if STOP.is_set() or time.time() > deadline:
                        end_group(p)
                        code = "timeout"
        finally:
            end_group(p)
        out.seek(0)
        text = out.read().decode(errors="replace")
    if STOP.is_set():
        raise Stop()
    return code, text


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def end_group(p):
    """SIGTERM to the command's process group, SIGKILL to what is left after GRACE."""
    if not group_alive(p.pid):
        if p.poll() is None:
            p.wait()
        return
    os.killpg(p.pid, signal.SIGTERM)
    deadline = time.time() + GRACE
    while group_alive(p.pid) and time.time() < deadline:
        p.poll()  # reaps the leader, so that a group of one zombie counts as ended
        time.sleep(0.05)
    if group_alive(p.pid):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    p.wait()


def stop_all():
    STOP.set()


# Machine-wide: every mutate.py of every tree on the machine takes the same lock.
LOCK_DIR = "/tmp"


class TestLock:
    """The machine-wide test lock: ordinary test runs share it, a test that
    must run alone holds it alone. Every mutate.py on the machine uses the
    same files. A turnstile taken before either kind keeps a steady stream of
    shared holders from starving one that waits to be alone."""

    def __init__(self):
        self.main = open(os.path.join(LOCK_DIR, "brinefall-mutate-tests.lock"), "a")
        self.turn = open(os.path.join(LOCK_DIR, "brinefall-mutate-tests.turn"), "a")

    def acquire(self, alone):
        fcntl.flock(self.turn, fcntl.LOCK_EX)
        try:
            fcntl.flock(self.main, fcntl.LOCK_EX if alone else fcntl.LOCK_SH)
        finally:
            fcntl.flock(self.turn, fcntl.LOCK_UN)

    def release(self):
        fcntl.flock(self.main, fcntl.LOCK_UN)

    def close(self):
        self.main.close()
        self.turn.close()


# --------------------------------------------------------------------------
# Worker copies

COPY_DIRNAME = "src"


def tree_files(root):
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=root,
                         capture_output=True, check=True).stdout
    return [f for f in out.decode().split("\0") if f]


def same_file(a, b):
    try:
        if os.path.islink(a) or os.path.islink(b):
            return os.path.islink(a) and os.path.islink(b) and os.readlink(a) == os.readlink(b)
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


def sync_tree(root, files, dest):
    """Makes dest hold exactly the tree's files. A file whose content is
    already there keeps its time, so the copy's builds redo only what changed."""
    manifest = os.path.join(dest, ".mutate-files")
    old = set()
    if os.path.exists(manifest):
        with open(manifest, encoding="utf-8") as f:
            old = set(f.read().split("\0")) - {""}
    changed = 0
    present = []
    for rel in files:
        src = os.path.join(root, rel)
        if not os.path.lexists(src) or os.path.isdir(src):
            continue
        present.append(rel)
        dst = os.path.join(dest, rel)
        if same_file(src, dst):
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.lexists(dst):
            os.unlink(dst)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        else:
            shutil.copyfile(src, dst)
            shutil.copymode(src, dst)
        changed += 1
    for rel in old - set(present):
        dst = os.path.join(dest, rel)
        if os.path.lexists(dst):
            os.unlink(dst)
            changed += 1
    tmp = manifest + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\0".join(present))
    os.replace(tmp, manifest)
    return changed


LLD = "-fuse-ld=lld"


def configure_args(flavour, opt):
    args = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DBRINEFALL_BENCH=OFF",
            f"-DCMAKE_EXE_LINKER_FLAGS={LLD}", f"-DCMAKE_SHARED_LINKER_FLAGS={LLD}",
            f"-DCMAKE_MODULE_LINKER_FLAGS={LLD}",
            # Listing a program's tests after every link would cost each mutant a run.
            "-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST"]
    if flavour == "mut":
        args += [f"-DBRINEFALL_OPT={opt}", "-DBRINEFALL_HOT_O3=OFF"]
    else:
        args += ["-DBRINEFALL_OPT=-O2", "-DBRINEFALL_HOT_O3=ON"]
    return args


class Worker:
    def __init__(self, n, work, args, mut_build_name):
        self.n = n
        self.home = os.path.join(work, f"w{n}")
        self.src = os.path.join(self.home, COPY_DIRNAME)
        self.tmp = os.path.join(self.home, "tmp")
        self.args = args
        self.builds = {"mut": os.path.join(self.src, mut_build_name), "plain": os.path.join(self.src, "build-plain")}
        self.mutated = None  # (path, original text) while a mutant is in the copy
        self.exes = {}
        # Locks are held per open file: each worker opens its own.
        self.lock = TestLock()

    def env(self, readonly_cache=False):
        env = dict(os.environ)
        env["CCACHE_BASEDIR"] = self.src
        if readonly_cache:
            env["CCACHE_READONLY"] = "1"
        env["TMPDIR"] = self.tmp
        env["GTEST_COLOR"] = "no"
        return env

    def log(self, msg):
        print(f"[w{self.n}] {msg}", flush=True)

    def prepare(self, root, files):
        os.makedirs(self.src, exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        # One run at a time per copy: a second mutate.py in the same tree would
        # change files under the first one's builds.
        self.claim = open(os.path.join(self.home, ".mutate-lock"), "a")
        try:
            fcntl.flock(self.claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise SystemExit(f"mutate: {self.home} is in use by another run; give this one its own --work")
        changed = sync_tree(root, files, self.src)
        if changed:
            self.log(f"{changed} files synced into {os.path.relpath(self.src, root)}")

    def configure(self, flavour):
        bdir = self.builds[flavour]
        cargs = configure_args(flavour, self.args.opt)
        stamp = os.path.join(bdir, ".mutate-configure")
        want = "\n".join(cargs)
        if os.path.exists(os.path.join(bdir, "build.ninja")) and os.path.exists(stamp):
            with open(stamp, encoding="utf-8") as f:
                if f.read() == want:
                    return
        self.log(f"configuring {os.path.relpath(bdir, self.src)}")
        code, out = run(["cmake", "-S", self.src, "-B", bdir] + cargs, self.src, 1800, env=self.env())
        if code != 0:
            print(out[-4000:])
            raise SystemExit(f"mutate: configuring {bdir} failed")
        with open(stamp, "w", encoding="utf-8") as f:
            f.write(want)

    def build(self, flavour, targets, jobs, load=None, readonly_cache=False, timeout=3600):
        cmd = ["ninja", "-C", self.builds[flavour], f"-j{jobs}"]
        if load:
            cmd.append(f"-l{load}")
        return run(cmd + list(targets), self.src, timeout, env=self.env(readonly_cache))

    def exe(self, flavour, program):
        key = (flavour, program)
        if key not in self.exes:
            bdir = self.builds[flavour]
            hits = glob.glob(os.path.join(bdir, "tests", "*", program)) or \
                [p for p in glob.glob(os.path.join(bdir, "**", program), recursive=True)]
            hits = [h for h in hits if os.path.isfile(h) and os.access(h, os.X_OK)]
            if not hits:
                raise SystemExit(f"mutate: no test program '{program}' in {bdir}")
            self.exes[key] = hits[0]
        return self.exes[key]

    def clear_tmp(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp, exist_ok=True)

    def apply(self, path, original, new_text):
        target = os.path.join(self.src, path)
        if self.mutated and self.mutated[0] != path:
            self.restore()
        if not self.mutated:
            self.mutated = (path, original)
        write_text(target, new_text)

    def restore(self):
        if self.mutated:
            path, original = self.mutated
            # A new time, so that the next build compiles the original again.
            write_text(os.path.join(self.src, path), original)
            self.mutated = None


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.utime(path, None)


# --------------------------------------------------------------------------
# Tests

GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)", re.M)
GTEST_DONE = re.compile(r"^\[ {7}OK \] (\S+)|^\[  SKIPPED \] (\S+)", re.M)
CTEST_FAILED = re.compile(r"^\s*\d+ - (\S+) \(", re.M)


def gtest_failures(output):
    """Tests that started and did not end well (failed, crashed or hung), in order."""
    done = {a or b for a, b in GTEST_DONE.findall(output)}
    return [t for t in dict.fromkeys(GTEST_RUN.findall(output)) if t not in done]


def complement_filter(flt):
    """A filter for the rest of a program: every test the part's filter does not take."""
    if not flt:
        return ""
    if "-" in flt:
        return None  # a filter with exclusions of its own: run the whole program
    return "*-" + flt


class Command:
    """One test command of a stage: a gtest program with a filter, a ctest
    regex, or the old form's shell command."""

    def __init__(self, kind, name, flavour, filt="", alone=False, shell=""):
        self.kind, self.name, self.flavour, self.filter, self.alone, self.shell = kind, name, flavour, filt, alone, shell

    def key(self):
        return (self.kind, self.name, self.filter, self.shell)

    def describe(self):
        if self.kind == "gtest":
            return f"{self.name} --gtest_filter={self.filter}" if self.filter else self.name
        if self.kind == "ctest":
            return f"ctest -R '{self.filter}'"
        return "the test command"

    def argv(self, worker, only=None):
        """(argv, cwd, shell) to run it, or only the named failing tests."""
        if self.kind == "gtest":
            exe = worker.exe(self.flavour, self.name)
            flt = ":".join(only) if only else self.filter
            cmd = [exe] + ([f"--gtest_filter={flt}"] if flt else [])
            return cmd, os.path.dirname(exe), False
        if self.kind == "ctest":
            regex = "^(" + "|".join(re.escape(t) for t in only) + ")$" if only else self.filter
            return ["ctest", "--test-dir", worker.builds[self.flavour], "-R", regex, "--output-on-failure"], worker.src, False
        cmd = self.shell.replace(ROOT + "/", worker.src + "/")
        return cmd, worker.src, True

    def failures(self, output):
        if self.kind == "gtest":
            return gtest_failures(output)
        if self.kind == "ctest":
            return CTEST_FAILED.findall(output.split("The following tests FAILED:", 1)[-1]) \
                if "The following tests FAILED:" in output else []
        return []

    def count(self, output):
        if self.kind == "gtest":
            return len(GTEST_RUN.findall(output))
        if self.kind == "ctest":
            return len(re.findall(r"^\s*\d+/\d+ Test\s+#\d+:", output, re.M))
        return 1


ROOT = ""


def serial_programs(root):
    """Test programs built SERIAL: their tests never share the machine."""
    names = set()
    for path in glob.glob(os.path.join(root, "tests", "**", "CMakeLists.txt"), recursive=True):
        with open(path, encoding="utf-8") as f:
            for m in re.finditer(r"brinefall_test\(\s*(\w+)([^)]*)\)", f.read()):
                if re.search(r"\bSERIAL\b", m.group(2)):
                    names.add(m.group(1))
    return names


def part_stages(part, serial):
    flavour = "plain" if part.plain else "mut"
    stages = []
    if part.test_command:
        return [("test", [Command("shell", "test", flavour, alone=part.alone, shell=part.test_command)])]
    progs = part.programs
    if part.filter:
        stages.append(("filter", [Command("gtest", p, flavour, part.filter, part.alone or p in serial) for p in progs]))
        rest = complement_filter(part.filter)
        stages.append(("programs", [Command("gtest", p, flavour, rest or "", part.alone or p in serial) for p in progs]))
    elif progs:
        stages.append(("programs", [Command("gtest", p, flavour, "", part.alone or p in serial) for p in progs]))
    if part.session:
        stages.append(("session", [Command("gtest", p, flavour, part.session, part.alone or p in serial)
                                   for p in part.session_programs]))
    if part.ctest:
        stages.append(("ctest", [Command("ctest", "ctest", flavour, part.ctest, part.alone)]))
    return stages


class Runner:
    def __init__(self, args):
        self.args = args
        self.limits = {}  # command key -> time limit from the unmutated run

    def limit(self, part, cmd, alone=False):
        cap = part.timeout or self.args.test_timeout
        base = self.limits.get(cmd.key())
        if base is None:
            return cap
        # A rerun alone holds every mutate.py on the machine off its tests, and runs on an
        # otherwise idle machine: it gets a shorter leash than the loaded run it repeats.
        factor = self.args.alone_timeout_factor if alone else self.args.timeout_factor
        return min(cap, max(self.args.min_timeout, factor * base))

    def run_command(self, worker, part, cmd, only=None, alone=False, timeout=None):
        argv, cwd, shell = cmd.argv(worker, only)
        worker.lock.acquire(alone or cmd.alone)
        try:
            worker.clear_tmp()
            t0 = time.time()
            code, out = run(argv, cwd, timeout or self.limit(part, cmd), env=worker.env(), shell=shell)
            return code, out, time.time() - t0
        finally:
            worker.lock.release()

    def stages(self, worker, part, stages, baseline=False):
        """Runs the stages; returns (verdict, stage, tests, flakes, output tail).
        verdict: "passed" or "killed"."""
        flakes = []
        for stage, cmds in stages:
            for cmd in cmds:
                code, out, secs = self.run_command(worker, part, cmd, timeout=self.args.test_timeout if baseline else None)
                if baseline:
                    self.limits[cmd.key()] = secs
                    part.matched[stage] += cmd.count(out)
                if code == 0:
                    continue
                failing = cmd.failures(out)
                why = "timeout" if code == "timeout" else f"exit {code}"
                names = failing or [cmd.describe()]
                limit = self.args.test_timeout if baseline else None
                alone_limit = self.args.test_timeout if baseline else self.limit(part, cmd, alone=True)
                # Again with the fault in place: the tests that failed, by
                # themselves (a fault fails them again at once, whatever else runs
                # on the machine); then, when they pass, the whole command in its
                # order while no other test runs (a fault may show only after the
                # tests before it ran, and a load-bound test must not count). A
                # command that names no failing test (a crash, a hang, a shell
                # command) is first run again whole, by itself: waiting to be alone
                # on a machine where other runs test all the time costs minutes.
                reruns = [(failing, False), (None, True)] if failing else [(None, False), (None, True)]
                for only, alone in reruns:
                    code2, out2, _ = self.run_command(worker, part, cmd, only=only, alone=alone,
                                                      timeout=alone_limit if alone else limit)
                    if code2 != 0:
                        failing2 = cmd.failures(out2) or names
                        why2 = "timeout" if code2 == "timeout" else f"exit {code2}"
                        return "killed", stage, failing2, flakes, (why2, out2[-3000:])
                flakes += [f"{n} ({why})" for n in names]
        return "passed", None, [], flakes, None


# --------------------------------------------------------------------------
# Main

def parse_pick(path):
    picks = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("{"):
                try:
                    d = json.loads(line)
                except ValueError:
                    continue
                if "file" in d:
                    picks.append((d["file"], int(d["line"]), d["op"], d.get("new", "").strip()))
                continue
            m = re.search(r"(\S+?):(\d+) ([a-z0-9>-]+):?(?:\s+(.*?))?(?:\s{2}\(\d.*)?$", line)
            if m:
                picks.append((m.group(1), int(m.group(2)), m.group(3), (m.group(4) or "").strip()))
    return picks


def select_picked(candidates, picks):
    out = []
    matched = set()
    for c in candidates:
        for i, (path, n, op, new) in enumerate(picks):
            if c["file"] == path and c["line"] == n and c["op"] == op and (not new or new == c["new"].strip()):
                out.append(c)
                matched.add(i)
                break
    # A pick whose line moved (an edit above it) is the same mutant on the nearest line with its text:
    # without this a stale pick file would run whatever that operator makes of the line now there.
    moved = 0
    for i, (path, n, op, new) in enumerate(picks):
        if i in matched or not new:
            continue
        same = [c for c in candidates
                if c["file"] == path and c["op"] == op and c["new"].strip() == new and c not in out]
        if same:
            out.append(min(same, key=lambda c: abs(c["line"] - n)))
            matched.add(i)
            moved += 1
    if moved:
        print(f"# {moved} picked mutants found on another line (the source moved since the pick was written)",
              file=sys.stderr)
    # A line named without its text, or whose text changed, takes every mutant of that operator there.
    named = {(p, n, op) for i, (p, n, op, _) in enumerate(picks) if i not in matched}
    got = {(c["file"], c["line"], c["op"]) for c in out}
    for c in candidates:
        k = (c["file"], c["line"], c["op"])
        if k in named and k not in got and c not in out:
            out.append(c)
    return out


# --------------------------------------------------------------------------
# The ledger of judged survivors

JUDGED_LINE = re.compile(r"^(\S+)\s+(\S+?):(\d+) ([a-z0-9>-]+):(.*?)\s=>\s(.*)$")


def load_judged(paths, part_ids):
    """{part id: [entry]} from the ledgers; each entry is a dict with file,
    line, op, new (stripped), reason and where (path:line of the ledger)."""
    judged = collections.defaultdict(list)
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, raw in enumerate(f, 1):
                line = raw.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#") or line.startswith("swept "):
                    continue
                m = JUDGED_LINE.match(line)
                if not m or not m.group(6).strip():
                    raise SystemExit(f"mutate: {path}:{n}: not PART FILE:LINE OP: changed line => reason")
                if m.group(1) not in part_ids:
                    raise SystemExit(f"mutate: {path}:{n}: no part {m.group(1)}")
                judged[m.group(1)].append({"file": m.group(2), "line": int(m.group(3)), "op": m.group(4),
                                           "new": " ".join(m.group(5).split()), "reason": m.group(6).strip(),
                                           "where": f"{path}:{n}"})
    return judged


def match_judged(cands, entries):
    """Pairs each ledger entry with the candidate it names: the same file,
    operator and changed text, the nearest line among equals. Returns
    ({candidate index: entry}, [entries that match nothing])."""
    taken, stale = {}, []
    for e in entries:
        same = [i for i, c in enumerate(cands) if i not in taken and c["file"] == e["file"]
                and c["op"] == e["op"] and " ".join(c["new"].split()) == e["new"]]
        if not same:
            stale.append(e)
            continue
        taken[min(same, key=lambda i: abs(cands[i]["line"] - e["line"]))] = e
    return taken, stale


def ledgers_for(tables):
    return [t[: -len(".toml")] + ".judged" for t in tables if os.path.isfile(t[: -len(".toml")] + ".judged")]


def main():
    global ROOT
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--part", action="append", default=[], help="run this part of the tables (repeatable)")
    ap.add_argument("--parts-file", action="append", default=[],
                    help="run every part of this table (repeatable); with --part, the table --part picks from")
    ap.add_argument("--tables", default="tools/mutation", help="folder of the part tables (default: %(default)s)")
    ap.add_argument("-j", "--jobs", type=int, default=4, help="workers, each with its own copy (default: %(default)s)")
    ap.add_argument("--work", default="build-mutate", help="folder of the worker copies (default: %(default)s)")
    ap.add_argument("--opt", default="-O1", type=lambda s: "-" + s.lstrip("-"), choices=["-O0", "-O1", "-Og", "-O2"],
                    help="optimisation of the mutation build, O0, O1, Og or O2 (default: O1, measured faster per mutant than O0)")
    ap.add_argument("--build-jobs", type=int, default=8, help="parallel jobs of a worker's first build (default: %(default)s)")
    ap.add_argument("--load", type=float, default=10, help="load limit of a worker's first build (default: %(default)s)")
    ap.add_argument("--max", type=int, default=0, help="sample at most this many mutants per part (0: all)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ops", default="", help="comma-separated operator names to keep (all: " + ", ".join(ALL_OPERATORS) + ")")
    ap.add_argument("--test-timeout", type=int, default=900, help="most seconds one test command may take (default: %(default)s)")
    ap.add_argument("--min-timeout", type=int, default=30, help="least time limit of a mutant's test command (default: %(default)s)")
    ap.add_argument("--timeout-factor", type=float, default=5, help="a mutant's test command may take this many times the unmutated run's time")
    ap.add_argument("--alone-timeout-factor", type=float, default=2,
                    help="the same for a rerun alone, which keeps every other test on the machine waiting (default: %(default)s)")
    ap.add_argument("--log", default="", help="append one JSON line per mutant and per part summary to this file")
    ap.add_argument("--list", action="store_true", help="only list the mutants")
    ap.add_argument("--pick", default="", help="file of mutants to run, as printed or as --log lines")
    ap.add_argument("--with-judged", action="store_true", help="also run the mutants the ledgers judge harmless")
    # The old single-command form.
    ap.add_argument("--build", default="build", help="old form: name of the build folder the test command uses (default: %(default)s)")
    ap.add_argument("--target", action="append", default=[], help="old form: build target(s) the test needs")
    ap.add_argument("--test", default="", help="old form: shell command run from the top of the tree; exit 0 means the mutant survived")
    ap.add_argument("--plain", action="store_true", help="old form: test on the plain Release build")
    ap.add_argument("--alone", action="store_true", help="old form: the test must not run beside another")
    ap.add_argument("files", nargs="*", help="old form: FILE, FILE:START-END or FILE@function")
    args = ap.parse_args()

    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True).stdout.strip() \
        or os.getcwd()
    ROOT = root = os.path.realpath(root)
    os.chdir(root)
    if os.path.isabs(args.build) or args.build.startswith(".."):
        raise SystemExit("mutate: --build names a folder inside the tree (each worker builds its own of that name)")

    # The parts to run.
    parts = []
    if args.part or args.parts_file:
        if args.files or args.test or args.target:
            raise SystemExit("mutate: give parts or the old form (--target/--test FILES), not both")
        # --part picks from the tables given with --parts-file, else from every table.
        tables = args.parts_file or sorted(glob.glob(os.path.join(args.tables, "*.toml")))
        for t in tables:
            if not os.path.isfile(t):
                raise SystemExit(f"mutate: no table {t}")
        every = load_parts(tables)
        # Every ledger, so that --part with --parts-file still sees its own.
        all_tables = sorted(set(tables) | set(glob.glob(os.path.join(args.tables, "*.toml"))))
        judged = load_judged(ledgers_for(all_tables), {p.id for p in load_parts(all_tables)})
        parts = every
        if args.part:
            by_id = {p.id: p for p in every}
            for pid in args.part:
                if pid not in by_id:
                    raise SystemExit(f"mutate: no part {pid} in {', '.join(tables) or args.tables}")
            parts = [by_id[pid] for pid in dict.fromkeys(args.part)]
    else:
        if not args.files or not args.test or not args.target:
            ap.error("give --part/--parts-file, or the old form: --target T --test CMD FILES")
        parts.append(Part({"id": "cmdline", "specs": args.files, "targets": args.target, "plain": args.plain,
                           "alone": args.alone}, "command line", test_command=args.test))
        judged = {}

    ops_keep = set(filter(None, args.ops.split(",")))
    unknown = ops_keep - set(ALL_OPERATORS)
    if unknown:
        raise SystemExit(f"mutate: unknown operators {', '.join(sorted(unknown))}")

    # The mutants, from the tree as it is now.
    originals = {}
    jobs = []  # (part, [mutants])
    picks = parse_pick(args.pick) if args.pick else None
    for part in parts:
        cands = []
        for spec in part.specs:
            try:
                path, lo, hi = parse_spec(spec, root)
            except SpecError as e:
                raise SystemExit(f"mutate: part {part.id}: {e}")
            if path not in originals:
                with open(os.path.join(root, path), encoding="utf-8") as f:
                    originals[path] = f.read()
            lines = originals[path].split("\n")
            keep = ops_keep or set(part.ops)
            for n in range(max(lo, 1), min(hi, len(lines)) + 1):
                for op, new in mutants_for_line(lines[n - 1]):
                    if keep and op not in keep:
                        continue
                    c = {"file": path, "line": n, "op": op, "old": lines[n - 1], "new": new}
                    if c not in cands:
                        cands.append(c)
        taken, stale = match_judged(cands, judged.get(part.id, []))
        part.judged = [dict(cands[i], reason=e["reason"]) for i, e in sorted(taken.items())
                       if not e["reason"].startswith("open:")]
        part.stale = stale
        part.judged_left_out = not args.with_judged
        for i, e in taken.items():
            cands[i]["ledger"] = e["reason"]
        if not args.with_judged:
            skip = {i for i, e in taken.items() if not e["reason"].startswith("open:")}
            cands = [c for i, c in enumerate(cands) if i not in skip]
        if picks is not None:
            cands = select_picked(cands, picks)
        if args.max and len(cands) > args.max:
            random.Random(args.seed).shuffle(cands)
            cands = sorted(cands[: args.max], key=lambda c: (c["file"], c["line"]))
        jobs.append((part, cands))

    if args.list:
        total = 0
        for part, cands in jobs:
            if len(jobs) > 1 or part.id != "cmdline":
                print(f"# part {part.label()}: {len(cands)} mutants")
            for c in cands:
                print(f"{c['file']}:{c['line']} {c['op']}: {c['new'].strip()}")
            if part.judged and not args.with_judged:
                print(f"# {len(part.judged)} judged in the ledger, left out")
            for e in part.stale:
                print(f"# ledger {e['where']} matches no mutant: {e['file']}:{e['line']} {e['op']}: {e['new']}")
            total += len(cands)
        print(f"{total} mutants")
        return 0

    return run_parts(args, root, jobs, originals)


def work_folder_safe(root, work):
    """Whether the copies may live in work: outside the tree, or ignored by
    git. Asked with a trailing slash: before the first run the folder does not
    exist, and a pattern for folders only (/build*/) matches it only so."""
    if os.path.relpath(work, root).startswith(".."):
        return True
    return subprocess.run(["git", "check-ignore", "-q", work + "/"], cwd=root).returncode == 0


def run_parts(args, root, jobs, originals):
    work = os.path.realpath(os.path.join(root, args.work))
    if not work_folder_safe(root, work):
        raise SystemExit(f"mutate: {args.work} is inside the tree and not ignored by git: the copies would copy themselves")
    files = tree_files(root)
    serial = serial_programs(root)
    runner = Runner(args)
    nworkers = max(1, min(args.jobs, sum(len(c) for _, c in jobs) or 1))
    workers = [Worker(i + 1, work, args, args.build) for i in range(nworkers)]
    log = open(args.log, "a", encoding="utf-8") if args.log else None

    def on_signal(signum, frame):
        stop_all()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    t_start = time.time()
    results = collections.defaultdict(list)
    skipped = {}
    try:
        # Copies, configured and built for every part's targets: the first with
        # the whole machine, the others mostly from the compiler cache.
        flavours = collections.defaultdict(list)
        for part, _ in jobs:
            flavours["plain" if part.plain else "mut"] += part.targets
        for w in workers:
            w.prepare(root, files)
            for path, text in originals.items():
                dst = os.path.join(w.src, path)
                with open(dst, encoding="utf-8") as f:
                    if f.read() != text:
                        write_text(dst, text)
            for flavour, targets in flavours.items():
                w.configure(flavour)
                t0 = time.time()
                code, out = w.build(flavour, list(dict.fromkeys(targets)), args.build_jobs, args.load)
                if code != 0:
                    print(out[-4000:])
                    raise SystemExit(f"mutate: the unmutated tree does not build in {w.builds[flavour]}")
                w.log(f"{os.path.basename(w.builds[flavour])} up to date ({time.time() - t0:.0f}s)")

        # Each part's tests on the unmutated tree, spread over the workers.
        ready = []
        queue = collections.deque(part for part, _ in jobs)
        qlock = threading.Lock()

        def baseline(w):
            while not STOP.is_set():
                with qlock:
                    if not queue:
                        return
                    part = queue.popleft()
                t0 = time.time()
                verdict, stage, tests, flakes, tail = runner.stages(w, part, part_stages(part, serial), baseline=True)
                if verdict != "passed":
                    skipped[part.id] = f"fails on the unmutated tree in stage {stage}: {', '.join(tests)} ({tail[0]})"
                    print(tail[1])
                elif any(s in part.matched and not part.matched[s] for s in ("filter", "session", "ctest")):
                    empty = [s for s in ("filter", "session", "ctest") if s in part.matched and not part.matched[s]]
                    skipped[part.id] = f"its {' and '.join(empty)} selection matches no test"
                else:
                    extra = f"; flaky: {', '.join(flakes)}" if flakes else ""
                    print(f"part {part.id}: unmutated tests pass ({time.time() - t0:.0f}s{extra})", flush=True)
                    with qlock:
                        ready.append(part.id)
                if part.id in skipped:
                    print(f"part {part.id}: SKIPPED, {skipped[part.id]}", flush=True)

        run_threads(workers, baseline)

        # The mutants.
        order = [(part, c) for part, cands in jobs if part.id in ready for c in cands]
        total = len(order)
        mq = collections.deque(enumerate(order, 1))

        def mutate(w):
            while not STOP.is_set():
                with qlock:
                    if not mq:
                        break
                    i, (part, c) = mq.popleft()
                lines = originals[c["file"]].split("\n")
                lines[c["line"] - 1] = c["new"]
                w.apply(c["file"], originals[c["file"]], "\n".join(lines))
                t0 = time.time()
                flavour = "plain" if part.plain else "mut"
                code, out = w.build(flavour, part.targets, 1, readonly_cache=True, timeout=1800)
                rec = dict(c, part=part.id, verdict=None, stage=None, tests=[], flakes=[],
                           build_seconds=round(time.time() - t0, 2))
                if code != 0:
                    rec["verdict"] = "nocompile"
                elif "ninja: no work to do" in out:
                    # Nothing the part's programs are built from changed: the
                    # tests could not see the mutant at all.
                    rec["verdict"] = "notbuilt"
                else:
                    verdict, stage, tests, flakes, tail = runner.stages(w, part, part_stages(part, serial))
                    rec["verdict"] = "killed" if verdict == "killed" else ("flaky" if flakes else "survived")
                    rec["stage"], rec["tests"], rec["flakes"] = stage, tests, flakes
                rec["seconds"] = round(time.time() - t0, 2)
                report(rec, i, total, log)
                with qlock:
                    results[part.id].append(rec)
            w.restore()

        run_threads(workers, mutate)
    except Stop:
        pass
    finally:
        for w in workers:
            w.restore()
        if log:
            for part, _ in jobs:
                if part.id in skipped:
                    log.write(json.dumps({"summary": part.id, "skipped": skipped[part.id]}) + "\n")
                elif results.get(part.id):
                    log.write(json.dumps({"summary": part.id, **counts(results[part.id])}) + "\n")
            log.close()

    summary(jobs, results, skipped, time.time() - t_start)
    if STOP.is_set():
        print("interrupted: the worker copies are restored", flush=True)
        return 130
    return 1 if skipped else 0


def run_threads(workers, fn):
    errors = []

    def body(w):
        try:
            fn(w)
        except Stop:
            pass
        except BaseException as e:  # a worker that fails stops the run
            errors.append(e)
            stop_all()

    threads = [threading.Thread(target=body, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.2)
    if errors:
        raise errors[0]
    if STOP.is_set():
        raise Stop()


_print_lock = threading.Lock()


def report(rec, i, total, log):
    extra = ""
    if rec["verdict"] == "killed":
        extra = f", {rec['stage']}: {', '.join(rec['tests'][:3])}"
    elif rec["flakes"]:
        extra = f", flaky: {', '.join(rec['flakes'][:3])}"
    prefix = f"[{rec['part']} {i}/{total}]" if rec["part"] != "cmdline" else f"[{i}/{total}]"
    line = f"{prefix} {rec['verdict'].upper():9} {rec['file']}:{rec['line']} {rec['op']}: {rec['new'].strip()}  ({rec['seconds']:.1f}s{extra})"
    with _print_lock:
        print(line, flush=True)
        if log:
            log.write(json.dumps({k: rec[k] for k in ("part", "file", "line", "op", "verdict", "stage", "tests",
                                                      "flakes", "seconds", "build_seconds", "old", "new")}) + "\n")
            log.flush()
    rec["printed"] = line


def counts(recs):
    c = collections.Counter(r["verdict"] for r in recs)
    return {"run": len(recs), "killed": c["killed"], "survived": c["survived"], "nocompile": c["nocompile"],
            "flaky": c["flaky"], "notbuilt": c["notbuilt"]}


def summary(jobs, results, skipped, elapsed):
    print()
    allrecs = []
    for part, cands in jobs:
        if part.id in skipped:
            print(f"part {part.label()}: skipped, {skipped[part.id]}")
            continue
        recs = sorted(results.get(part.id, []), key=lambda r: (r["file"], r["line"]))
        allrecs += recs
        k = counts(recs)
        left = len(cands) - len(recs)
        name = f"part {part.label()}: " if part.id != "cmdline" else ""
        tested = [r["seconds"] for r in recs if r["verdict"] not in ("nocompile", "notbuilt")]
        per = f", {sum(tested) / len(tested):.1f}s per mutant" if tested else ""
        print(f"{name}{k['run']} run, killed {k['killed']}, survived {k['survived']}, "
              f"did not compile {k['nocompile']}, flaky {k['flaky']}{per}"
              + (f", not in the tested programs {k['notbuilt']}" if k["notbuilt"] else "")
              + (f", judged in the ledger and left out {len(part.judged)}"
                 if part.judged and part.judged_left_out else "")
              + (f" ({left} not run)" if left else ""))
        for e in part.stale:
            print(f"  LEDGER   {e['where']} matches no mutant: {e['file']}:{e['line']} {e['op']}: {e['new']}")
        for r in recs:
            if r["verdict"] == "survived":
                print(f"  SURVIVED {r['file']}:{r['line']} {r['op']}: {r['new'].strip()}"
                      + (f"  [ledger: {r['ledger']}]" if r.get("ledger") else ""))
        for r in recs:
            if r["verdict"] == "flaky":
                print(f"  FLAKY    {r['file']}:{r['line']} {r['op']}: {r['new'].strip()}  [{'; '.join(r['flakes'])}]")
        flaky_kills = [r for r in recs if r["verdict"] == "killed" and r["flakes"]]
        for r in flaky_kills:
            print(f"  (killed, but flaky first: {'; '.join(r['flakes'])})")
    built = [r for r in allrecs if r["verdict"] not in ("nocompile", "notbuilt")]
    if allrecs:
        print(f"{len(allrecs)} mutants in {elapsed:.0f}s; per tested mutant "
              f"{sum(r['seconds'] for r in built) / max(1, len(built)):.1f}s of worker time")


if __name__ == "__main__":
    sys.exit(main())
