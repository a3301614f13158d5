#!/usr/bin/env python3
"""The mutation runner: the faults its operators make, the lines a spec
names, the worker copies, and how a failing test becomes a verdict."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import mutate  # noqa: E402


def mutants(line):
    return [(op, new.strip()) for op, new in mutate.mutants_for_line(line)]


class Operators(unittest.TestCase):
    def test_one_line_faults_of_the_kind_reviews_find(self):
        # (line, operator, the faulty line it must be able to make)
        cases = [
            ("    if (b.tag != TAG || b.flags != flags() || b.ram_bytes != ram_bytes()) return 0;",
             "drop-term", "if (b.tag != TAG || b.flags != flags()) return 0;"),
            ("    return enable(geometry_on() || precise_nclip_configured() ||",
             "drop-term", "return enable(geometry_on() ||"),
            ("    return enable(geometry_on() || precise_nclip_configured() ||",
             "drop-term", "return enable(precise_nclip_configured() ||"),
            ("        && patch.x + patch.w <= x + w)", "drop-term", ")"),
            ("    s_cutover_blank = 2;", "const->0", "s_cutover_blank = 0;"),
            ("    const size_t i = 95 * (n - 1) / 100;", "drop-offset", "const size_t i = 95 * (n) / 100;"),
            ("    const uint32_t xs = (r.x2 - r.x1 + 8) / 8;", "inc-const", "const uint32_t xs = (r.x2 - r.x1 + 8) / 9;"),
            ("    const float a = ip.hold ? 1.0f : w;", "ternary-same", "const float a = ip.hold ? 1.0f : 1.0f;"),
            ("    sum = q[0] * q[0] + q[2] * q[2];", "plus->minus", "sum = q[0] * q[0] - q[2] * q[2];"),
            ("    cdrom_accelerate_after_savestate();", "drop-statement", ";"),
            ("    if (digest != p.sha256) continue;", "drop-statement", ";"),
            ("    if (aspect() != 0) return 1;", "ne->eq", "if (aspect() == 0) return 1;"),
            ("    if (pad == 0) return;", "zero->one", "if (pad == 1) return;"),
            ("    } else if (a < b && c) {", "negate-cond", "} else if (!(a < b && c)) {"),
            ("    if (x) foo(1);", "negate-cond", "if (!(x)) foo(1);"),
            ("    return x && y || z;", "drop-term", "return x || z;"),
            ("    return x && y || z;", "drop-term", "return z;"),
        ]
        for line, op, want in cases:
            with self.subTest(line=line, op=op):
                self.assertIn((op, want), mutants(line))

    def test_no_mutant_that_cannot_be_code_or_changes_nothing(self):
        # Strings, comments and declarations stay as they are; a term that
        # runs on to the next line is not cut in half; no mutant repeats.
        self.assertEqual(mutants('    log("a == b || c");'), [("drop-statement", ";")])
        self.assertEqual(mutants("    // if (a || b) return 0;"), [])
        self.assertNotIn("drop-statement", [op for op, _ in mutants("    const int n = f(x);")])
        self.assertEqual([new for op, new in mutants("    if (a || f(b,") if op == "drop-term"], ["if (f(b,"])
        self.assertNotIn("drop-statement", [op for op, _ in mutants("        g(b, c));")])
        for line in ("    return a || b || c;", "    x = (a - 1) ? y : z;"):
            texts = [" ".join(new.split()) for _, new in mutants(line)]
            self.assertEqual(len(texts), len(set(texts)), line)

    def test_every_operator_is_named(self):
        seen = set()
        for line in ("    if (a == b && c != d || e < f && g > h) return true;",
                     "    x = y <= z >= w ? p : q; u = v + 1 - 2 << 3 >> 4; t = false; n = 0;",
                     "    while (k) { break; continue; }", "    return false;", "    s = 5;"):
            seen |= {op for op, _ in mutate.mutants_for_line(line)}
        self.assertEqual(seen, set(mutate.ALL_OPERATORS))


class Specs(unittest.TestCase):
    SOURCE = """\
int helper(int x);

static int caller(int y)
{
    if (helper(y) > 2) {
        return 1;
    }
    return 0;
}

int helper(int x)
{
    if (x) {
        return x + 1;
    }
    return 0;
}

bool ns::check(const S& s)
{
    return s.a;
}

int wrap(int x) { return later(x); }

int later(int x)
{
    return x;
}
"""

    def test_a_function_is_its_definition_not_a_call_or_declaration(self):
        lines = self.SOURCE.split("\n")
        self.assertEqual(mutate.line_range_for_function(lines, "helper"), (11, 17))
        self.assertEqual(mutate.line_range_for_function(lines, "caller"), (3, 9))
        self.assertEqual(mutate.line_range_for_function(lines, "ns::check"), (19, 22))
        self.assertEqual(mutate.line_range_for_function(lines, "wrap"), (24, 24))
        self.assertEqual(mutate.line_range_for_function(lines, "later"), (26, 29))
        with self.assertRaises(mutate.SpecError):
            mutate.line_range_for_function(lines, "missing")

    def test_spec_forms(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "lib"))
            with open(os.path.join(root, "lib", "a.cpp"), "w") as f:
                f.write(self.SOURCE)
            self.assertEqual(mutate.parse_spec("lib/a.cpp", root), ("lib/a.cpp", 1, 10 ** 9))
            self.assertEqual(mutate.parse_spec("lib/a.cpp:4-8", root), ("lib/a.cpp", 4, 8))
            self.assertEqual(mutate.parse_spec("lib/a.cpp@helper", root), ("lib/a.cpp", 11, 17))
            for bad in ("lib/b.cpp", "../a.cpp", "lib/a.cpp@nothing"):
                with self.assertRaises(mutate.SpecError, msg=bad):
                    mutate.parse_spec(bad, root)


class Tables(unittest.TestCase):
    def test_every_table_in_the_tree_loads_and_names_existing_lines(self):
        root = os.path.realpath(os.path.join(HERE, "..", ".."))
        tables = sorted(os.path.join(root, "tools", "mutation", f)
                        for f in os.listdir(os.path.join(root, "tools", "mutation")) if f.endswith(".toml"))
        self.assertTrue(tables)
        for part in mutate.load_parts(tables):
            with self.subTest(part=part.id):
                self.assertTrue(part.programs or part.session or part.ctest)
                for spec in part.specs:
                    mutate.parse_spec(spec, root)
        mutate.load_judged(mutate.ledgers_for(tables), {p.id for p in mutate.load_parts(tables)})

    def test_a_table_with_a_mistake_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            cases = {
                'part = [{id = "1", specs = ["a.cpp"], programs = ["t"], fliter = "A.*"}]': "unknown keys fliter",
                'part = [{id = "1", specs = ["a.cpp"]}]': "no tests",
                'part = [{id = "1", specs = ["a.cpp"], filter = "A.*"}]': "a filter needs programs",
                'part = [{id = "1", specs = ["a.cpp"], ctest = "^x$"}]': "names what its tests need built",
                'part = [{id = "1", specs = ["a"], programs = ["t"]}, {id = "1", specs = ["b"], programs = ["t"]}]':
                    "defined twice",
            }
            for text, message in cases.items():
                path = os.path.join(d, "t.toml")
                with open(path, "w") as f:
                    f.write(text + "\n")
                with self.subTest(message=message), self.assertRaises(SystemExit) as e:
                    mutate.load_parts([path])
                self.assertIn(message, str(e.exception))


class Picks(unittest.TestCase):
    def test_survivors_as_printed_or_logged_name_exactly_their_mutants(self):
        line = "    if (a != b || c < d) return 0;"
        cands = [{"file": "x.cpp", "line": 7, "op": op, "new": new} for op, new in mutate.mutants_for_line(line)]
        terms = [c for c in cands if c["op"] == "drop-term"]
        self.assertEqual(len(terms), 2)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "pick.txt")
            with open(path, "w") as f:
                f.write(f"[1.2 3/9] SURVIVED  x.cpp:7 drop-term: {terms[1]['new'].strip()}  (2.1s)\n"
                        f"  SURVIVED x.cpp:7 drop-term: {terms[1]['new'].strip()}\n"
                        '{"part": "1.2", "file": "x.cpp", "line": 7, "op": "ne->eq", "verdict": "survived", '
                        '"new": "    if (a == b || c < d) return 0;"}\n'
                        "x.cpp:7 zero->one\n")
            picked = mutate.select_picked(cands, mutate.parse_pick(path))
        self.assertEqual([(c["op"], c["new"].strip()) for c in picked],
                         [("ne->eq", "if (a == b || c < d) return 0;"), ("zero->one", "if (a != b || c < d) return 1;"),
                          ("drop-term", terms[1]["new"].strip())])


    def test_a_pick_whose_line_moved_runs_that_mutant_where_it_is_now(self):
        cands = [{"file": "x.cpp", "line": 9, "op": "zero->one", "new": "    return 1;"},
                 {"file": "x.cpp", "line": 7, "op": "zero->one", "new": "    int k = 1;"},
                 {"file": "x.cpp", "line": 12, "op": "zero->one", "new": "    if (n < 1) return;"}]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "pick.txt")
            with open(path, "w") as f:
                # Written two lines earlier: line 7 now holds another statement of the same operator.
                f.write("x.cpp:7 zero->one: return 1;\nx.cpp:12 zero->one: if (n < 1) return;\n")
            picked = mutate.select_picked(cands, mutate.parse_pick(path))
        self.assertEqual(sorted((c["line"], c["new"].strip()) for c in picked),
                         [(9, "return 1;"), (12, "if (n < 1) return;")])


class Ledger(unittest.TestCase):
    """Judged survivors are left out of a run and follow their line as code moves."""

    SOURCE = ("int f(int a, int b) {\n"
              "    if (a == b) return 0;\n"
              "    if (a == b) return 2;\n"
              "    return a + b;\n"
              "}\n")

    def tree(self, d, ledger, source=SOURCE):
        subprocess.run(["git", "init", "-q", d], check=True)
        os.makedirs(os.path.join(d, "t"))
        with open(os.path.join(d, "a.cpp"), "w") as f:
            f.write(source)
        with open(os.path.join(d, "t", "area.toml"), "w") as f:
            f.write('[[part]]\nid = "p"\nspecs = ["a.cpp"]\nprograms = ["t"]\n')
        with open(os.path.join(d, "t", "area.judged"), "w") as f:
            f.write(ledger)

    def listed(self, d, *extra):
        out = subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools", "mutate.py"), "--tables", "t",
                              "--part", "p", "--list", *extra], cwd=d, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_a_judged_mutant_is_left_out_where_its_line_has_moved(self):
        ledger = ("# comments and swept lines are notes\n"
                  "swept p 2026-12-18: 9 run, 8 killed, 1 judged\n"
                  "p a.cpp:2 eq->ne: if (a != b) return 0; => the caller never passes equal values\n"
                  "p a.cpp:4 plus->minus: return a - b; => open: needs a test with b != 0\n")
        with tempfile.TemporaryDirectory() as d:
            # Two lines added above: the entries still find their mutants by text.
            self.tree(d, ledger, "// one\n// two\n" + self.SOURCE)
            out = self.listed(d)
            self.assertNotIn("a.cpp:4 eq->ne: if (a != b) return 0;", out)
            # The same change on the next line is a different mutant; an open entry keeps running.
            self.assertIn("a.cpp:5 eq->ne: if (a != b) return 2;", out)
            self.assertIn("a.cpp:6 plus->minus: return a - b;", out)
            self.assertIn("# 1 judged in the ledger, left out", out)
            self.assertNotIn("matches no mutant", out)
            self.assertIn("a.cpp:4 eq->ne: if (a != b) return 0;", self.listed(d, "--with-judged"))

    def test_equal_texts_are_told_apart_by_the_nearest_line(self):
        source = "int f(int a) {\n    g(a == 1);\n    g(a == 1);\n}\n"
        with tempfile.TemporaryDirectory() as d:
            self.tree(d, "p a.cpp:3 eq->ne: g(a != 1); => the second call is a repeat\n", source)
            out = self.listed(d)
            self.assertIn("a.cpp:2 eq->ne: g(a != 1);", out)
            self.assertNotIn("a.cpp:3 eq->ne: g(a != 1);", out)

    def test_an_entry_whose_line_changed_is_printed_and_a_bad_one_refused(self):
        with tempfile.TemporaryDirectory() as d:
            self.tree(d, "p a.cpp:2 eq->ne: if (a != c) return 0; => gone\n")
            self.assertIn("area.judged:1 matches no mutant: a.cpp:2 eq->ne: if (a != c) return 0;", self.listed(d))
        bad = {
            "p a.cpp:2 eq->ne: if (a != b) return 0;\n": "not PART FILE:LINE OP",
            "p a.cpp:2 eq->ne: if (a != b) return 0; =>  \n": "not PART FILE:LINE OP",
            "q a.cpp:2 eq->ne: if (a != b) return 0; => why\n": "no part q",
        }
        for text, message in bad.items():
            with self.subTest(text=text), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "x.judged")
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(SystemExit) as e:
                    mutate.load_judged([path], {"p"})
                self.assertIn(message, str(e.exception))


class Copies(unittest.TestCase):
    def test_a_resync_rewrites_only_what_changed_and_drops_what_is_gone(self):
        with tempfile.TemporaryDirectory() as d:
            root, dest = os.path.join(d, "tree"), os.path.join(d, "copy")
            os.makedirs(os.path.join(root, "sub"))
            for name, text in (("a.cpp", "a"), ("sub/b.cpp", "b"), ("c.sh", "c")):
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            os.chmod(os.path.join(root, "c.sh"), 0o755)
            files = ["a.cpp", "sub/b.cpp", "c.sh"]
            self.assertEqual(mutate.sync_tree(root, files, dest), 3)
            self.assertTrue(os.access(os.path.join(dest, "c.sh"), os.X_OK))
            old = os.stat(os.path.join(dest, "a.cpp")).st_mtime_ns
            time.sleep(0.01)
            with open(os.path.join(root, "sub/b.cpp"), "w") as f:
                f.write("B")
            os.unlink(os.path.join(root, "c.sh"))
            # A mutant left in the copy by an interrupted run is put right too.
            with open(os.path.join(dest, "a.cpp"), "w") as f:
                f.write("mutant")
            self.assertEqual(mutate.sync_tree(root, files, dest), 3)
            self.assertFalse(os.path.exists(os.path.join(dest, "c.sh")))
            with open(os.path.join(dest, "sub/b.cpp")) as f:
                self.assertEqual(f.read(), "B")
            with open(os.path.join(dest, "a.cpp")) as f:
                self.assertEqual(f.read(), "a")
            self.assertEqual(mutate.sync_tree(root, files, dest), 0)
            self.assertGreater(os.stat(os.path.join(dest, "a.cpp")).st_mtime_ns, old)


    def test_a_work_folder_ignored_as_a_folder_is_accepted_before_it_exists(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["git", "init", "-q", d], check=True)
            with open(os.path.join(d, ".gitignore"), "w") as f:
                f.write("/build*/\n")
            self.assertTrue(mutate.work_folder_safe(d, os.path.join(d, "build-mutate")))
            self.assertFalse(mutate.work_folder_safe(d, os.path.join(d, "copies")))
            self.assertTrue(mutate.work_folder_safe(d, os.path.dirname(d)))


class Verdicts(unittest.TestCase):
    """A test command that fails is run again alone; only a second failure kills."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        mutate.LOCK_DIR = self.dir.name
        mutate.ROOT = self.dir.name
        args = type("Args", (), {"test_timeout": 20, "min_timeout": 1, "timeout_factor": 5, "alone_timeout_factor": 2,
                                 "opt": "-O1"})()
        self.worker = mutate.Worker(1, self.dir.name, args, "build")
        os.makedirs(self.worker.src)
        os.makedirs(self.worker.tmp)
        self.runner = mutate.Runner(args)

    def tearDown(self):
        os.environ.pop("FAKE_MODE", None)
        self.worker.lock.close()
        self.dir.cleanup()

    def verdict(self, command, limit=None):
        part = mutate.Part({"id": "x", "specs": [], "targets": ["t"]}, "test", test_command=command)
        stages = mutate.part_stages(part, set())
        if limit:
            self.runner.limits[stages[0][1][0].key()] = limit
        return self.runner.stages(self.worker, part, stages)

    def test_a_failure_that_passes_alone_is_a_flake_not_a_kill(self):
        verdict, _, _, flakes, _ = self.verdict("test -e ran || { touch ran; exit 1; }")
        self.assertEqual(verdict, "passed")
        self.assertEqual(len(flakes), 1)

    def test_a_failure_that_fails_again_alone_kills(self):
        verdict, stage, _, flakes, (why, _) = self.verdict("exit 3")
        self.assertEqual((verdict, stage, why, flakes), ("killed", "test", "exit 3", []))

    def assert_child_gone(self):
        with open(os.path.join(self.worker.src, "child")) as f:
            pid = int(f.read())
        time.sleep(0.2)
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            state = "gone"
        self.assertIn(state, ("gone", "Z"))

    def test_a_rerun_alone_gets_the_shorter_limit(self):
        # The first run fails, the plain rerun passes, the rerun alone hangs: it is ended at
        # twice the unmutated time, not five times, and kills.
        seen = []
        real = self.runner.run_command

        def spy(worker, part, cmd, only=None, alone=False, timeout=None):
            seen.append((alone, timeout))
            return real(worker, part, cmd, only=only, alone=alone, timeout=timeout)

        self.runner.run_command = spy
        verdict, _, _, _, (why, _) = self.verdict(
            "n=$(cat runs 2>/dev/null || echo 0); echo $((n + 1)) > runs; "
            "case $n in 0) exit 1;; 1) exit 0;; *) sleep 600;; esac", limit=1)
        self.assertEqual((verdict, why), ("killed", "timeout"))
        self.assertEqual(seen, [(False, None), (False, None), (True, 2)])

    def test_a_hung_test_is_ended_with_everything_it_started(self):
        t0 = time.time()
        verdict, _, _, _, (why, _) = self.verdict("sleep 600 & echo $! > child; wait", limit=0.1)
        self.assertEqual((verdict, why), ("killed", "timeout"))
        self.assertLess(time.time() - t0, 30)
        self.assert_child_gone()

    def test_a_test_that_passes_leaves_nothing_running(self):
        self.assertEqual(self.verdict("sleep 600 & echo $! > child")[0], "passed")
        self.assert_child_gone()

    FAKE_GTEST = """#!/usr/bin/env python3
import fnmatch, os, sys
flt = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--gtest_filter=")), "*")
pos, _, neg = flt.partition("-")
def take(t):
    return any(fnmatch.fnmatch(t, p) for p in pos.split(":")) and not any(fnmatch.fnmatch(t, p) for p in neg.split(":") if p)
ran, failed = [], False
for t in ("S.A", "S.B", "T.C"):
    if not take(t):
        continue
    print("[ RUN      ] " + t, flush=True)
    # S.B fails after S.A in the same run ("order"), or the first time only ("once").
    bad = t == "S.B" and (os.environ["FAKE_MODE"] == "always"
                          or os.environ["FAKE_MODE"] == "order" and "S.A" in ran
                          or os.environ["FAKE_MODE"] == "once" and not os.path.exists("once"))
    if t == "S.B" and os.environ["FAKE_MODE"] == "once":
        open("once", "w").close()
    print(("[  FAILED  ] " if bad else "[       OK ] ") + t + " (0 ms)")
    failed |= bad
    ran.append(t)
sys.exit(1 if failed else 0)
"""

    def gtest_verdict(self, mode):
        prog = os.path.join(self.worker.builds["mut"], "tests", "fake", "fake_tests")
        os.makedirs(os.path.dirname(prog))
        with open(prog, "w") as f:
            f.write(self.FAKE_GTEST)
        os.chmod(prog, 0o755)
        os.environ["FAKE_MODE"] = mode
        part = mutate.Part({"id": "x", "specs": [], "filter": "S.*", "programs": ["fake_tests"]}, "test")
        return self.runner.stages(self.worker, part, mutate.part_stages(part, set()))

    def test_a_test_that_fails_only_after_the_ones_before_it_kills(self):
        verdict, stage, tests, flakes, _ = self.gtest_verdict("order")
        self.assertEqual((verdict, stage, tests, flakes), ("killed", "filter", ["S.B"], []))

    def test_a_test_that_fails_again_by_itself_kills_while_other_tests_run(self):
        # Another worker's test holds the shared lock for as long as this runs:
        # a kill that waited to be alone on the machine would never come.
        # So is a command that names no failing test (a crash, a shell command).
        cases = [(lambda: self.gtest_verdict("always"), ("killed", "filter", ["S.B"])),
                 (lambda: self.verdict("exit 3"), ("killed", "test", ["the test command"]))]
        for run, expected in cases:
            with self.subTest(expected=expected[1]):
                other = mutate.TestLock()
                other.acquire(False)
                result = {}
                t = threading.Thread(target=lambda: result.setdefault("v", run()))
                t.start()
                t.join(20)
                came_while_shared = not t.is_alive()
                other.release()
                other.close()
                t.join(20)
                self.assertTrue(came_while_shared)
                self.assertEqual(result["v"][:3], expected)

    def test_a_gtest_case_that_passes_when_run_again_is_named_as_the_flake(self):
        verdict, _, _, flakes, _ = self.gtest_verdict("once")
        self.assertEqual((verdict, flakes), ("passed", ["S.B (exit 1)"]))

    def test_an_interrupted_build_leaves_no_compiler_running(self):
        # ninja runs each job in a process group of its own: ending ninja's
        # group alone would leave the job behind.
        d = self.worker.src
        with open(os.path.join(d, "build.ninja"), "w") as f:
            f.write("rule slow\n  command = echo $$$$ > job; exec sleep 600\nbuild out: slow\n")
        result = {}

        def build():
            try:
                result["r"] = mutate.run(["ninja", "-C", d, "out"], d, 60)
            except mutate.Stop:
                result["r"] = "stopped"

        t = threading.Thread(target=build)
        t.start()
        for _ in range(100):
            if os.path.exists(os.path.join(d, "job")):
                break
            time.sleep(0.05)
        time.sleep(0.2)
        mutate.stop_all()
        t.join(30)
        mutate.STOP.clear()
        self.assertEqual(result.get("r"), "stopped")
        os.rename(os.path.join(d, "job"), os.path.join(d, "child"))
        self.assert_child_gone()

    def test_gtest_output_names_the_failing_and_the_crashed_tests(self):
        out = "\n".join(["[ RUN      ] A.Pass", "[       OK ] A.Pass (0 ms)", "[ RUN      ] A.Fail",
                         "[  FAILED  ] A.Fail (1 ms)", "[ RUN      ] A.Skip", "[  SKIPPED ] A.Skip (0 ms)",
                         "[ RUN      ] B.Crash", ""])
        self.assertEqual(mutate.gtest_failures(out), ["A.Fail", "B.Crash"])
        self.assertEqual(mutate.complement_filter("A.*:B.*"), "*-A.*:B.*")
        self.assertIsNone(mutate.complement_filter("A.*-A.Slow"))

    def test_a_test_that_must_run_alone_waits_for_every_other(self):
        # Another mutate.py on the machine, probing the lock: may it run a
        # test beside us (shared), or one that must run alone (exclusive)?
        def probe(kind):
            return subprocess.run([sys.executable, "-c", f"""
import fcntl, sys
f = open({os.path.join(self.dir.name, "brinefall-mutate-tests.lock")!r}, "a")
try:
    fcntl.flock(f, fcntl.LOCK_{kind} | fcntl.LOCK_NB)
except BlockingIOError:
    sys.exit(7)
"""]).returncode == 0

        lock = mutate.TestLock()
        for alone in (False, True):
            with self.subTest(alone=alone):
                lock.acquire(alone)
                self.assertEqual((probe("SH"), probe("EX")), (not alone, False))
                lock.release()
                self.assertEqual((probe("SH"), probe("EX")), (True, True))
        lock.close()


if __name__ == "__main__":
    unittest.main()
