#!/usr/bin/env python3
"""A title whose game description names its video-blank query
([load_accel.vsync_query]) through the toolkit as the setup host drives it:
generated, rebuilt into a product of its own, and run headless natively and
interpreted. Natively every poll of the query is replayed by the runtime (the
run's report counts them); every frame's cycles, RAM, stores and VRAM are those
of the interpreted run, which runs the routine itself."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLKIT = os.environ["TOOLKIT_DIR"]
GUEST_DIR = os.environ["GUEST_DIR"]
CLI = os.path.join(TOOLKIT, "lumivane_cli.py")
FRAMES = 120

GAME_TOML = """[game]
name = "VSync title"
id = "VSYNC.EXE"
exe = "VSYNC.EXE"
load_address = "80010000"
text_size = "1000"

[recompiler]
seeds = "seeds.txt"
out_dir = "generated"

[load_accel.vsync_query]
func = "80010100"
counter_addr = "80090100"
gpustat_ptr_addr = "80090104"
timer1_ptr_addr = "80090108"
timer1_cache_addr = "8009010C"
"""


def toolkit(*args):
    r = subprocess.run([sys.executable, CLI] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


@unittest.skipUnless(shutil.which("genisoimage"), "genisoimage is not installed")
class VsyncTitle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumivane-vsync-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        tree = os.path.join(self.dir, "disc")
        os.makedirs(tree)
        shutil.copy(os.path.join(GUEST_DIR, "vsync_title.exe"), os.path.join(tree, "VSYNC.EXE"))
        with open(os.path.join(tree, "SYSTEM.CNF"), "w", newline="") as f:
            f.write("BOOT = cdrom:\\VSYNC.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n")
        self.disc = os.path.join(self.dir, "vsync.iso")
        subprocess.run(["genisoimage", "-quiet", "-V", "VSYNC", "-sysid", "PLAYSTATION", "-o", self.disc, tree],
                       check=True)
        self.root = os.path.join(self.dir, "title")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "game.toml"), "w") as f:
            f.write(GAME_TOML)
        with open(os.path.join(self.root, "seeds.txt"), "w") as f:
            f.write("# the entry point is enough\n")

    def run_product(self, product, native):
        """The run's output and its per-frame digests without the device-access count."""
        digests = os.path.join(self.dir, "digests-%d.txt" % native)
        env = dict(os.environ, PSX_EXIT_AFTER_FRAMES=str(FRAMES), PSX_FRAME_DIGEST=digests,
                   PSX_NATIVE="1" if native else "0")
        r = subprocess.run([product, "--disc", self.disc, "--headless", "--no-launcher", "--memcard-dir",
                            os.path.join(self.dir, "cards")], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        with open(digests) as f:
            # The replayed query reads no device register, so only that count may differ.
            frames = [re.sub(r" io \d+", "", line) for line in f]
        return r.stdout, frames

    def test_the_query_is_replayed_with_the_frames_of_running_it(self):
        code, out = toolkit("generate", "--project-root", self.root, "--config", os.path.join(self.root, "game.toml"),
                            "--disc", self.disc, "--gen-marker", "VSYNC.EXE_dispatch.c", "--json-progress")
        self.assertEqual(code, 0, out)
        code, out = toolkit("rebuild", "--project-root", self.root, "--config", os.path.join(self.root, "game.toml"),
                            "--build-dir", os.path.join(self.root, "build-release"), "--target", "psx-runtime",
                            "--exe-basename", "brinefall_2", "--disc", self.disc, "--no-pgo", "--prune-after",
                            "build-intermediates", "--json-progress")
        self.assertEqual(code, 0, out[-4000:])
        product = re.findall(r'"product":"([^"]+)"', out)[-1]

        native_out, native = self.run_product(product, True)
        skip = re.search(r'lumivane: vsync query skip \{.*"calls":(\d+),"handled":(\d+)', native_out)
        self.assertIsNotNone(skip, native_out[-2000:])
        calls, handled = int(skip.group(1)), int(skip.group(2))
        self.assertGreater(handled, FRAMES * 100, "the title polls many times a frame")
        self.assertEqual(handled, calls, "every poll was replayed")

        interpreted_out, interpreted = self.run_product(product, False)
        self.assertNotIn("vsync query skip", interpreted_out)
        self.assertEqual(len(native), FRAMES)
        for n, (a, b) in enumerate(zip(native, interpreted), 1):
            self.assertEqual(a, b, "frame %d" % n)


if __name__ == "__main__":
    unittest.main()
