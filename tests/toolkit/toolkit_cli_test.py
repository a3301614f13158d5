#!/usr/bin/env python3
"""The toolkit's command line on real inputs: disc images made with
genisoimage (and raw/cue images made from them), PS-X EXEs built by the
guest toolchain or written here byte by byte, captures in the runtime's
store format. Run by CTest with the paths of the build in the environment."""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOLKIT = os.environ["TOOLKIT_DIR"]
GUEST = os.environ["GUEST_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
CONFIG_HASH = os.environ.get("CONFIG_HASH_TOOL", "")
PRODUCT = os.environ.get("PRODUCT", "")
CLI = os.path.join(TOOLKIT, "lumivane_cli.py")

sys.path.insert(0, TOOLKIT)
from recompiler.elfsyms import exported_symbols  # noqa: E402

BOOT = "SCUS_907.31"
GAME_TOML = """[game]
name = "Brinefall 2"
id = "SCUS_907.31"
exe = "SCUS_907.31"
load_address = "80010000"
text_size = "10000"
{extra}
[recompiler]
seeds = "seeds.txt"
"""


def run(*args, cwd=None):
    r = subprocess.run([sys.executable] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       cwd=cwd)
    return r.returncode, r.stdout, r.stderr


def events(stdout):
    out = []
    for line in stdout.splitlines():
        obj = json.loads(line)
        assert "event" in obj, line
        out.append(obj)
    return out


def make_iso(folder, files, name="disc.iso"):
    tree = os.path.join(folder, "tree-" + name)
    os.makedirs(tree)
    for rel, data in files.items():
        with open(os.path.join(tree, rel), "wb") as f:
            f.write(data)
    iso = os.path.join(folder, name)
    subprocess.run(["genisoimage", "-quiet", "-o", iso, "-V", "BRINEFALL", tree], check=True)
    return iso


def system_cnf(boot=BOOT):
    return ("BOOT = cdrom:\\%s;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n" % boot).encode()


def guest_exe(name="interp_workload"):
    with open(os.path.join(GUEST, name + ".exe"), "rb") as f:
        return f.read()


def exe_from_words(words, t_addr=0x80010000, pc0=None):
    """A PS-X EXE holding the given words at t_addr (padded to 2 KiB)."""
    body = b"".join(struct.pack("<I", w) for w in words)
    body += b"\0" * ((-len(body)) % 2048)
    header = bytearray(2048)
    header[0:8] = b"PS-X EXE"
    struct.pack_into("<IIIIIIIIII", header, 0x10, pc0 or t_addr, 0, t_addr, len(body), 0, 0, 0, 0, 0x801FFFF0, 0)
    return bytes(header) + body


class Project(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumivane-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write_toml(self, extra=""):
        path = os.path.join(self.dir, "game.toml")
        with open(path, "w") as f:
            f.write(GAME_TOML.format(extra=extra))
        return path

    def generate(self, disc, *more):
        code, out, err = run(CLI, "generate", "--project-root", self.dir, "--config",
                             os.path.join(self.dir, "game.toml"), "--disc", disc,
                             "--gen-marker", BOOT + "_dispatch.c", "--json-progress", *more)
        return code, events(out), err


class Generate(Project):
    def test_disc_images_of_every_layout(self):
        self.write_toml()
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: guest_exe()})
        mode2 = os.path.join(self.dir, "disc.bin")
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "iso_to_raw.py"), iso, mode2], check=True)
        cue = os.path.join(self.dir, "disc.cue")
        with open(cue, "w") as f:
            f.write('FILE "disc.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
        for disc in (iso, mode2, cue):
            with self.subTest(disc=os.path.basename(disc)):
                code, ev, err = self.generate(disc)
                self.assertEqual(code, 0, err)
                result = [e for e in ev if e["event"] == "result"]
                self.assertEqual(len(result), 1)
                self.assertEqual(result[0]["stem"], BOOT)
                self.assertGreater(result[0]["functions"], 5)
                phases = [e for e in ev if e["event"] == "phase"]
                self.assertEqual(phases[-1]["pct"], 1.0)
                self.assertTrue(all(0 <= p["pct"] <= 1 for p in phases if "pct" in p))
                gen = os.path.join(self.dir, "generated")
                with open(os.path.join(gen, BOOT + "_dispatch.c")) as f:
                    self.assertIn("lvmod_SCUS_907_31", f.read())
                with open(os.path.join(gen, BOOT + "_full.c")) as f:
                    self.assertIn("lvf_SCUS_907_31_", f.read())

    def test_events_are_what_the_setup_host_parses(self):
        # The host finds members as "name":"value" with no space, one object per line.
        self.write_toml()
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: guest_exe()})
        code, out, _ = run(CLI, "generate", "--project-root", self.dir, "--config",
                           os.path.join(self.dir, "game.toml"), "--disc", iso, "--json-progress")
        self.assertEqual(code, 0)
        for line in out.splitlines():
            self.assertTrue(line.startswith('{"event":"'), line)
            self.assertNotIn('": "', line)
        code, out, _ = run(CLI, "generate", "--project-root", self.dir, "--config",
                           os.path.join(self.dir, "game.toml"), "--disc", iso)
        self.assertEqual(code, 0)
        self.assertFalse(out.startswith("{"), "plain lines without --json-progress")

    def test_refused_discs(self):
        self.write_toml()
        good = guest_exe()
        bad_magic = b"NOT AN EXE" + good[10:]
        short = good[:2048] + good[2048:2048 + 512]
        cases = [
            ("no SYSTEM.CNF", {BOOT: good}, "has no SYSTEM.CNF"),
            ("other game", {"SYSTEM.CNF": system_cnf("SLUS_012.34"), "SLUS_012.34": good}, "boots SLUS_012.34"),
            ("boot file missing", {"SYSTEM.CNF": system_cnf()}, "is not on the disc"),
            ("bad header", {"SYSTEM.CNF": system_cnf(), BOOT: bad_magic}, "Invalid magic identifier"),
            ("bad sizes", {"SYSTEM.CNF": system_cnf(), BOOT: short}, "File size mismatch"),
        ]
        for n, (name, files, text) in enumerate(cases):
            with self.subTest(name):
                iso = make_iso(self.dir, files, "case%d.iso" % n)
                code, ev, _ = self.generate(iso)
                self.assertEqual(code, 3)
                errors = [e for e in ev if e["event"] == "error"]
                self.assertEqual(len(errors), 1)
                self.assertIs(errors[0].get("refused_given_disc"), True)
                self.assertIn(text, errors[0]["message"])

    def test_accepted_dumps(self):
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: guest_exe()})
        self.write_toml('required_disc_sha256 = ["%s"]' % ("ab" * 32))
        code, ev, _ = self.generate(iso)
        self.assertEqual(code, 3)
        self.assertIn("not a dump this game accepts", ev[-1]["message"])
        import hashlib
        with open(iso, "rb") as f:
            self.write_toml('required_disc_sha256 = ["%s"]' % hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(self.generate(iso)[0], 0)

    def test_inputs_that_fail(self):
        self.write_toml()
        junk = os.path.join(self.dir, "junk.iso")
        with open(junk, "wb") as f:
            f.write(os.urandom(64 * 2048))
        cases = [(junk, [], "holds no ISO9660 file system"),
                 (os.path.join(self.dir, "missing.iso"), [], "not found")]
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: guest_exe()})
        small_bios = os.path.join(self.dir, "bios.bin")
        with open(small_bios, "wb") as f:
            f.write(b"\0" * 1000)
        cases.append((iso, ["--bios", small_bios, "--bios-stem", "SCPH1001"], "a BIOS image is 524288"))
        for disc, more, text in cases:
            with self.subTest(text):
                code, ev, _ = self.generate(disc, *more)
                self.assertEqual(code, 2)
                self.assertNotIn("refused_given_disc", ev[-1])
                self.assertIn(text, ev[-1]["message"])
        with open(os.path.join(self.dir, "game.toml"), "w") as f:
            f.write("[game\nname=")
        code, ev, _ = self.generate(iso)
        self.assertEqual(code, 2)
        self.assertIn("game.toml", ev[-1]["message"])

    def test_jump_table_off_the_text_stays_with_the_interpreter(self):
        # sltiu at, a0, 4; beqz at, out; sll v0, a0, 2; lui at, hi; addu at, at, v0; lw v0, lo(at); nop; jr v0; nop
        t = 0x80010000
        table = t + 0x40
        words = [0x2C810004, 0x10200007, 0x00041080, 0x3C010000 | (table >> 16), 0x00220821,
                 0x8C220000 | (table & 0xFFFF), 0, 0x00400008, 0, 0x03E00008, 0, 0, 0, 0, 0, 0]
        words += [t + 0x24, t + 0x24, 0x12345678, 0x9ABCDEF0]  # two good entries, then off the text
        self.write_toml()
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: exe_from_words(words)})
        code, ev, err = self.generate(iso)
        self.assertEqual(code, 0, err)
        notes = [e["message"] for e in ev if e["event"] == "log" and "runs off the text" in e["message"]]
        self.assertEqual(len(notes), 1, ev)
        with open(os.path.join(self.dir, "generated", BOOT + "_full.c")) as f:
            code_text = f.read()
        self.assertIn("case 0x80010024u:", code_text)
        self.assertIn("entry = t; goto lv_dyn;", code_text, "other targets go to the dispatcher")

    def test_address_passed_in_a_call_delay_slot_becomes_a_function(self):
        # lui a0, hi(cb); jal f; addiu a0, a0, lo(cb) (in the slot); jr ra; nop; nop
        # f: jr ra; nop   cb: li v0, 7; jr ra; nop (reached only through the address)
        t = 0x80010000
        f, cb = t + 0x18, t + 0x20
        words = [0x3C040000 | (cb >> 16), 0x0C000000 | ((f >> 2) & 0x3FFFFFF), 0x24840000 | (cb & 0xFFFF),
                 0x03E00008, 0, 0, 0x03E00008, 0, 0x24020007, 0x03E00008, 0, 0]
        self.write_toml()
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: exe_from_words(words)})
        code, ev, err = self.generate(iso)
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dir, "generated", BOOT + "_full.c")) as f_:
            self.assertIn("_%08X(CPUState* cpu" % cb, f_.read())

    def test_bios_sources_for_the_setup_host(self):
        self.write_toml()
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: guest_exe()})
        bios = os.path.join(os.path.dirname(GUEST), "bios", "openbios.bin")
        code, ev, err = self.generate(iso, "--bios", bios, "--bios-stem", "SCPH1001")
        self.assertEqual(code, 0, err)
        gen = os.path.join(self.dir, "lumivane", "generated")
        self.assertTrue(os.path.isfile(os.path.join(gen, "SCPH1001_full.c")))
        with open(os.path.join(gen, "SCPH1001_dispatch.c")) as f:
            self.assertIn("SCPH1001_psx_bios_backend", f.read())

    def test_generated_c_compiles_without_warnings(self):
        self.write_toml()
        iso = make_iso(self.dir, {"SYSTEM.CNF": system_cnf(), BOOT: guest_exe()})
        self.assertEqual(self.generate(iso)[0], 0)
        gen = os.path.join(self.dir, "generated")
        for cc in ("gcc", "clang"):
            if not shutil.which(cc):
                continue
            for name in os.listdir(gen):
                if not name.endswith(".c"):
                    continue
                with self.subTest(cc=cc, file=name):
                    r = subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-Werror", "-c", "-I",
                                        os.path.join(TOOLKIT, "runtime"), os.path.join(gen, name), "-o", os.devnull],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    self.assertEqual(r.returncode, 0, r.stdout)


class OtherCommands(Project):
    def test_disc_set_is_recorded(self):
        path = self.write_toml('discs = [\n  "old1.cue",\n  "old]2.cue",\n]')
        script = os.path.join(TOOLKIT, "tools", "new_project_layout", "update_disc_set.py")
        code, _, err = run(script, "--game-toml", path, "d1.cue", "d 2.cue")
        self.assertEqual(code, 0, err)
        import tomllib
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        self.assertEqual(doc["game"]["discs"], ["d1.cue", "d 2.cue"])
        self.assertEqual(doc["recompiler"]["seeds"], "seeds.txt")

    def test_diagnostics_report(self):
        self.write_toml()
        code, out, _ = run(CLI, "diagnostics", "--project-root", self.dir)
        self.assertEqual(code, 0)
        report = json.loads(out)
        self.assertTrue(report["game_toml"])
        self.assertEqual(report["codegen_hash"], "0x976CEF21")
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "lumivane-diagnostics.json")))

    def test_rebuild_refuses_a_disc_the_game_does_not_accept(self):
        self.write_toml('required_disc_sha256 = ["%s"]' % ("cd" * 32))
        disc = os.path.join(self.dir, "other.iso")
        with open(disc, "wb") as f:
            f.write(b"x" * 4096)
        code, out, _ = run(CLI, "rebuild", "--project-root", self.dir, "--config",
                           os.path.join(self.dir, "game.toml"), "--build-dir", os.path.join(self.dir, "b"),
                           "--target", "psx-runtime", "--exe-basename", "brinefall_2", "--disc", disc, "--no-pgo",
                           "--prune-after", "build-intermediates", "--json-progress")
        self.assertEqual(code, 3)
        self.assertIs(events(out)[-1]["refused_given_disc"], True)


@unittest.skipUnless(CONFIG_HASH and os.path.isfile(CONFIG_HASH), "the configuration hash helper is not built")
class Overlays(Project):
    def capture(self, words, load=0x80100000):
        body = b"".join(struct.pack("<I", w) for w in words)
        body += b"\0" * (4096 - len(body)) + b"\0" * 4
        win = {"schema": "lumivane overlay capture v3", "load_addr": "0x%08X" % load, "size": len(body),
               "guard_bytes": 4, "bytes_b64": base64.b64encode(body).decode(),
               "executed_pcs": ["0x%08X" % load], "dispatch_entry_pcs": ["0x%08X" % load],
               "dispatch_entry_segments": {"kuseg": [], "kseg0": ["0x%08X" % load], "kseg1": []},
               "function_entry_pcs": [], "seeds": ["0x%08X" % load]}
        path = os.path.join(self.dir, "overlay_captures.json")
        with open(path, "w") as f:
            json.dump([win], f)
        return path, body[:-4]

    def compile(self, captures):
        tc = os.path.join(self.dir, "tc")
        os.makedirs(tc, exist_ok=True)
        for name in ("lumivane-config-hash",):
            dst = os.path.join(tc, name)
            if not os.path.exists(dst):
                os.symlink(CONFIG_HASH, dst)
        cache = os.path.join(self.dir, "cache")
        r = subprocess.run([sys.executable, os.path.join(TOOLKIT, "compile_overlays.py"), "--captures", captures,
                            "--game-toml", os.path.join(self.dir, "game.toml"), "--recompiler",
                            os.path.join(tc, "lumivane-game"), "--runtime-include", os.path.join(TOOLKIT, "runtime"),
                            "--project-root", tc, "--out-dir", cache, "--compiler", "gcc"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return r.returncode, r.stdout, cache

    def test_window_becomes_a_library_with_its_manifest(self):
        self.write_toml()
        # addiu v0, a0, 1; jal +0x10; nop; jr ra; nop; ... callee: jr ra; addiu v0, v0, 2
        words = [0x24820001, 0x0C040000 | ((0x80100020 & 0x0FFFFFFF) >> 2), 0, 0x03E00008, 0, 0, 0, 0,
                 0x03E00008, 0x24420002]
        captures, body = self.capture(words)
        code, out, cache = self.compile(captures)
        self.assertEqual(code, 0, out)
        self.assertIn("PSX_SHARD_RESULT ok=1 failed=0 skipped=0", out)
        h = subprocess.run([CONFIG_HASH, os.path.join(self.dir, "game.toml")], stdout=subprocess.PIPE,
                           text=True).stdout.strip()
        tag = os.path.join(cache, BOOT, "gcc", "macos-x64", "cg19_976cef21_gc%s_f0" % h)
        name = "80100000_%08X" % (zlib.crc32(body) & 0xFFFFFFFF)
        lib = os.path.join(tag, name + ".so")
        self.assertTrue(os.path.isfile(lib), os.listdir(cache))
        syms = exported_symbols(lib)
        for s in ("overlay_abi", "overlay_pair_id", "overlay_init", "overlay_flush_cycles", "func_80100000",
                  "func_80100020"):
            self.assertIn(s, syms)
        with open(os.path.join(tag, name + ".ranges")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "# lumivane overlay provenance hosted-v1")
        self.assertEqual(lines[1], "S 80000000")
        records = [ln.split() for ln in lines if ln[:1] in "FR"]
        f0 = records[0]
        self.assertEqual(f0[:2], ["F", "80100000"])
        r0 = records[1]
        start, length = int(r0[1], 16), int(r0[2], 16)
        self.assertEqual(int(f0[2], 16), zlib.crc32(body[start - 0x80100000:start - 0x80100000 + length]))
        self.assertTrue(all(len(ln) <= 128 for ln in lines))
        code, out, _ = self.compile(captures)
        self.assertIn("PSX_SHARD_RESULT ok=0 failed=0 skipped=1", out)
        self.assertIn("SHARD SKIP [cached] window 0x80100000 (kseg0): %s.so is already in the cache" % name, out)

    def test_a_window_nothing_entered_is_skipped_with_its_reason(self):
        self.write_toml()
        captures, _ = self.capture([0x03E00008, 0])
        with open(captures) as f:
            wins = json.load(f)
        wins[0]["dispatch_entry_pcs"] = wins[0]["seeds"] = []
        wins[0]["dispatch_entry_segments"] = {"kuseg": [], "kseg0": [], "kseg1": []}
        with open(captures, "w") as f:
            json.dump(wins, f)
        code, out, _ = self.compile(captures)
        self.assertEqual(code, 0, out)
        self.assertIn("SHARD SKIP [no-entry] window 0x80100000: 1 executed words, no dispatch entry", out)
        self.assertIn("PSX_SHARD_RESULT ok=0 failed=0 skipped=1 windows=1", out)

    def test_bad_records_are_reported(self):
        self.write_toml()
        path = os.path.join(self.dir, "overlay_captures.json")
        with open(path, "w") as f:
            json.dump([{"load_addr": "0x80100000", "bytes_b64": "!!",
                        "dispatch_entry_segments": {"kseg0": ["0x80100000"]}}], f)
        code, out, _ = self.compile(path)
        self.assertEqual(code, 1)
        self.assertIn("SHARD FAIL [", out)
        self.assertIn("PSX_SHARD_RESULT ok=0 failed=1", out)


class RuntimeReuse(unittest.TestCase):
    """A product build reuses the tree's own build only when it was compiled
    the way a product is: not the mutation runner's or the coverage build."""

    def test_a_build_made_another_way_is_not_reused(self):
        sys.path.insert(0, TOOLKIT)
        import lumivane_cli
        tree = tempfile.mkdtemp(prefix="lumivane-reuse-")
        self.addCleanup(shutil.rmtree, tree, True)
        ref = os.path.join(tree, "build")
        os.makedirs(ref)
        open(os.path.join(ref, "build.ninja"), "w").close()
        rep = type("Rep", (), {"log": lambda self, msg: None})()
        cases = [("", True), ("BRINEFALL_OPT:STRING=-O2\nBRINEFALL_HOT_O3:BOOL=ON\n", True),
                 ("BRINEFALL_OPT:STRING=-O1\n", False), ("BRINEFALL_HOT_O3:BOOL=OFF\n", False),
                 ("BRINEFALL_COVERAGE:BOOL=ON\n", False), ("BRINEFALL_SANITIZE:BOOL=ON\n", False)]
        old_tree = lumivane_cli.SOURCE_TREE
        lumivane_cli.SOURCE_TREE = tree
        self.addCleanup(setattr, lumivane_cli, "SOURCE_TREE", old_tree)
        for extra, reused in cases:
            with self.subTest(extra=extra):
                with open(os.path.join(ref, "CMakeCache.txt"), "w") as f:
                    f.write("CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_GENERATOR:INTERNAL=Ninja\n"
                            "CMAKE_BUILD_TYPE:STRING=Release\n%s" % (tree, extra))
                got = lumivane_cli._runtime_build(os.path.join(tree, "product"), "Release", rep)
                self.assertEqual(got, ref if reused else None)


if __name__ == "__main__":
    unittest.main()
