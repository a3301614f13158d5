#!/usr/bin/env python3
"""The README's commands that start the program, run as a reader copies them:
every shell block that starts it runs whole, in a fresh folder that holds
this build's program with what the build puts beside it (as build/), a copy of
the demo project (as demo/) and the tools the blocks use, and must end by
itself, with status 0. Each command that starts the program carries a limit
that ends it. The setup host's block generates and rebuilds the demo's
product in that copy: its self-check passes and its hand-over starts that
product. The set-up and the test suite are left to CI's own runs."""
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_display  # noqa: E402

PROGRAM = os.environ["PROGRAM"]
SOURCE = os.environ["SOURCE_DIR"]
BUILD = os.path.dirname(PROGRAM)
NAME = os.path.basename(PROGRAM)

# What ends a run by itself: a frame or time limit, a scripted or budgeted
# launcher, or a switch that answers and exits.
LIMITS = ("PSX_EXIT_AFTER_FRAMES=", "PSX_EXIT_AFTER_MS=", "KVT_SMOKE_FRAMES=", "--setup-selfcheck",
          "--launcher-disc-check", "--collect-diagnostics", "--help", "PSX_REPLAY_EXIT_AT_END=1")
# Lines run elsewhere: the set-up and the suite.
ELSEWHERE = re.compile(r"scripts/(test|check-sanitizers|bench-native-rebuild)\b|^cmake |^cd build")


def blocks(text):
    """The shell blocks, each as its commands (continued lines joined)."""
    out = []
    for body in re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S):
        out.append(body.replace("\\\n", " "))
    return out


def starts_program(line):
    return re.search(r"(^|[\s/])build/%s\b" % re.escape(NAME), line) is not None


def runnable(block):
    """The block as it runs here: the set-up's build step is done already and
    the lines run elsewhere are left out; None when nothing starts the program."""
    lines = [re.sub(r"^scripts/setup && ", "", line) for line in block.splitlines()]
    kept = [line for line in lines if not ELSEWHERE.search(line)]
    return "\n".join(kept) + "\n" if any(starts_program(line) for line in kept) else None


def with_limit(command):
    return any(limit in command for limit in LIMITS) or re.search(r"KVT_SCRIPT='[^']*quit'", command)


class ReadmeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            cls.blocks = [b for b in (runnable(b) for b in blocks(f.read())) if b]

    def folder(self):
        """A fresh working folder: build/ as this build ships the program,
        demo/ and the files of the source tree the blocks read."""
        work = tempfile.mkdtemp(prefix="readme-")
        self.addCleanup(shutil.rmtree, work, True)
        build = os.path.join(work, "build")
        os.makedirs(build)
        shutil.copy(PROGRAM, build)
        with open(os.path.join(BUILD, "shipped_files.txt")) as f:
            for rel in f.read().split() + [NAME + ".game.toml"]:
                os.makedirs(os.path.dirname(os.path.join(build, rel)), exist_ok=True)
                shutil.copy(os.path.join(BUILD, rel), os.path.join(build, rel))
        # The demo discs, guest programs and compile tools are only read.
        for name in ("bios", "guest", "overlay_toolchain"):
            os.makedirs(os.path.join(build, name), exist_ok=True)
            for entry in os.listdir(os.path.join(BUILD, name)):
                if not os.path.lexists(os.path.join(build, name, entry)):
                    os.symlink(os.path.join(BUILD, name, entry), os.path.join(build, name, entry))
        shutil.copytree(os.path.join(SOURCE, "demo"), os.path.join(work, "demo"),
                        ignore=shutil.ignore_patterns("build-release", "generated"))
        for name in ("mods", "toolkit"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(work, name))
        return work

    def test_every_command_that_starts_the_program_has_a_limit(self):
        self.assertGreaterEqual(len(self.blocks), 8)
        for block in self.blocks:
            for line in block.splitlines():
                if starts_program(line):
                    self.assertTrue(with_limit(line), "no limit ends this README command:\n" + line)

    def test_every_block_runs(self):
        env = dict(os.environ, SDL_AUDIODRIVER="dummy", KVT_FORCE_USABLE_BOUNDS="1920x1080")
        for name in list(env):
            if name.startswith(("PSX_", "KVT_SCRIPT", "LUMIVANE_", "BRINEFALL_2_")) or name == "SDL_VIDEODRIVER":
                env.pop(name)
        for block in self.blocks:
            with self.subTest(block=block.splitlines()[0]):
                work = self.folder()
                env["HOME"] = work
                with contextlib.ExitStack() as stack:
                    if private_display.available():
                        env["DISPLAY"] = stack.enter_context(private_display.Server("1920x1080x24")).name
                    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=work, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200)
                self.assertEqual(r.returncode, 0, "this README block stopped working:\n%s\n%s" % (block, r.stdout[-3000:]))
                self.assertNotIn("FATAL", r.stdout)
                for line in block.splitlines():
                    frames = re.search(r"PSX_EXIT_AFTER_FRAMES=(\d+)", line)
                    if frames and starts_program(line):
                        self.assertIn("PSX_EXIT_AFTER_FRAMES reached after %s frames" % frames.group(1), r.stdout)
                    # A slot the README loads is there to load.
                    slot = re.search(r"PSX_LOAD_SLOT=(\d+)", line)
                    if slot and starts_program(line):
                        self.assertIn("savestate: LOADED slot %s " % slot.group(1), r.stdout)
                # The overlay example compiles once: the window the compile
                # tool leaves out is not sent to it again with the same code.
                # On a loaded machine the first capture can come before all of
                # the window's code has run, and the code run later earns one
                # more request (which skips both units then known); never one
                # per re-capture.
                if "overlay_cache = true" in block:
                    runs = re.search(r"autocompile ([12]) runs?, [01] units? compiled, (\d+) skipped, 0 failed", r.stdout)
                    self.assertIsNotNone(runs, r.stdout[-3000:])
                    self.assertLessEqual(int(runs.group(2)), 2 * int(runs.group(1)), runs.group(0))
                # The setup host sees the generated sources, and the run that
                # starts it hands over to the product the block built, which
                # then plays to the hand-over line's own frame limit.
                if "--setup-selfcheck" in block:
                    self.assertIn('"sources_missing": false', r.stdout)
                    handover = re.search(r"lumivane-codegen: setup host forwarding to product build:\n  (\S+)\n",
                                         r.stdout)
                    self.assertIsNotNone(handover, r.stdout[-3000:])
                    self.assertTrue(os.path.samefile(os.path.join(work, handover.group(1)),
                                                     os.path.join(work, "demo", "build-release", NAME)))
                    limit = re.search(r"^BRINEFALL_2_PROJECT_ROOT=\S+ PSX_EXIT_AFTER_FRAMES=(\d+)", block, re.M)
                    self.assertIsNotNone(limit, block)
                    self.assertIn("PSX_EXIT_AFTER_FRAMES reached after %s frames" % limit.group(1),
                                  r.stdout[handover.end():])


if __name__ == "__main__":
    unittest.main()
