#!/usr/bin/env python3
"""The demo project through the toolkit as the setup host drives it: generate
from the demo disc, rebuild the product with that C compiled in, then run it
headless natively and interpreted: every frame's RAM, VRAM, device and cycle
digest matches, and the demo's own code ran natively. The source tree's own
product, whose only native code is the included boot ROM, is held to the same
interpreted run, so one reference serves both. Each runs the demo for 3000
frames, interpreted too, the way a player leaves it running. Under the lockstep
shadow the demo's native code matches the interpreter block by block and
function by function."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOOLKIT = os.environ["TOOLKIT_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
DEMO_DISC = os.environ["DEMO_DISC"]
PRODUCT = os.environ.get("PRODUCT", "")
CLI = os.path.join(TOOLKIT, "lumivane_cli.py")
FRAMES = 3000
# A frame well after the demo's start, where both modes' state images are compared.
STATE_FRAME = 300
GUEST_DIR = os.environ.get("GUEST_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "tests", "session"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from png_recolour import read_png  # noqa: E402
from program_folder import own_program  # noqa: E402


def toolkit(*args):
    r = subprocess.run([sys.executable, CLI] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    events = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    return r.returncode, events, r.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(port, request):
    """One request to the product's debug server and its reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


def png_pixel(path, x, y):
    """The RGB of one pixel of an 8-bit RGB or RGBA PNG."""
    width, _, pixels = read_png(path)
    return pixels[y * width + x][:3]


class DemoProduct(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumivane-demo-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "demo")
        os.makedirs(self.root)
        for name in ("game.toml", "seeds.txt"):
            shutil.copy(os.path.join(SOURCE, "demo", name), self.root)

    def run_product(self, product, native, frames):
        """The run's per-frame digests, the instructions it interpreted, the
        frame its game started at and the state saved at frame STATE_FRAME."""
        out = os.path.join(self.dir, "digests.txt")
        state = os.path.join(self.dir, "state-%d.pst" % native)
        env = dict(os.environ, PSX_EXIT_AFTER_FRAMES=str(frames), PSX_FRAME_DIGEST=out,
                   PSX_EXIT_SHOT=os.path.join(self.dir, "shot.png"), PSX_NATIVE="1" if native else "0",
                   PSX_TAS_SAVE_STATE_AT=str(STATE_FRAME), PSX_TAS_SAVE_STATE_PATH=state)
        r = subprocess.run([product, "--disc", DEMO_DISC, "--headless", "--no-launcher"], cwd=self.dir, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertEqual("native code off" in r.stdout, not native)
        interpreted = re.search(r"dirty_insns=(\d+)", r.stdout)
        self.assertTrue(interpreted, r.stdout[-2000:])
        # Only a product with its game description knows where the game starts.
        started = re.search(r"bios phase: end=game_entry frame=(\d+)", r.stdout)
        with open(out) as f, open(state, "rb") as g:
            return (f.read().splitlines(), int(interpreted.group(1)), int(started.group(1)) if started else None,
                    g.read())

    def run_on_another_program(self, product):
        """The demo's product on another program's disc, described by its own
        game description: the demo's native code never runs over it."""
        tree = os.path.join(self.dir, "other-tree")
        os.makedirs(tree)
        shutil.copy(os.path.join(GUEST_DIR, "tex_sprite.exe"), os.path.join(tree, "OTHER.EXE"))
        with open(os.path.join(tree, "SYSTEM.CNF"), "wb") as f:
            f.write(b"BOOT = cdrom:\\OTHER.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n")
        disc = os.path.join(self.dir, "other.iso")
        subprocess.run(["genisoimage", "-quiet", "-V", "OTHER", "-sysid", "PLAYSTATION", "-o", disc, tree], check=True)
        game = os.path.join(self.dir, "other")
        os.makedirs(game)
        shutil.copy(os.path.join(tree, "OTHER.EXE"), game)
        open(os.path.join(game, "seeds.txt"), "w").close()
        with open(os.path.join(game, "game.toml"), "w") as f:
            f.write('[game]\nname = "Other"\nid = "OTHER.EXE"\nexe = "OTHER.EXE"\n\n'
                    '[recompiler]\nseeds = "seeds.txt"\nout_dir = "generated"\n')
        env = dict(os.environ, PSX_EXIT_AFTER_FRAMES="200")
        r = subprocess.run([product, "--game", os.path.join(game, "game.toml"), "--disc", disc, "--headless",
                            "--no-launcher"], cwd=game, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertNotIn("FATAL", r.stdout)
        self.assertIn("native code DEMO.EXE was compiled from other code than this program's", r.stdout)
        self.assertIn("bios phase: end=game_entry", r.stdout)

    def run_with_patch_mod(self, product):
        """The demo's own patch package switched on beside the rebuilt product:
        the mods' dispatch hook meets the recompiled demo's entry, lays the
        patches there, and the natively run demo draws its background red."""
        mods = os.path.join(os.path.dirname(product), "mods")
        package, state = os.path.join(mods, "bundled", "demo-background"), os.path.join(mods, "state.toml")
        had_package = os.path.isdir(package)
        shutil.copytree(os.path.join(os.path.dirname(PRODUCT), "mods", "bundled", "demo-background"), package,
                        dirs_exist_ok=True)
        with open(state, "w") as f:
            f.write('format_version = 2\n[[feature]]\npackage_id = "demo-background"\nid = "red-background"\n'
                    'enabled = true\n')
        shot = os.path.join(self.dir, "patched.png")
        env = dict(os.environ, PSX_EXIT_AFTER_FRAMES="200", PSX_EXIT_SHOT=shot, PSX_NATIVE="1")
        try:
            r = subprocess.run([product, "--disc", DEMO_DISC, "--headless", "--no-launcher"], cwd=self.dir, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        finally:
            if not had_package:
                shutil.rmtree(package)
            os.remove(state)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertIn("lumivane: applied mod plan ", r.stdout)
        self.assertNotIn("native code off", r.stdout)
        # The lower left corner, below the scene: red in place of the demo's 0x102131.
        red, green, blue = png_pixel(shot, 2, 238)
        self.assertEqual((red >= 0x80, green, blue), (True, 0, 0), (red, green, blue))

    def wait_for_frame(self, port, product, frame):
        for _ in range(1200):
            self.assertIsNone(product.poll(), "the product ended")
            try:
                now = ask(port, {"cmd": "frame"})["frame"]
                if now > frame:
                    return now
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        self.fail("frame %d never came" % frame)

    def open_window(self, port, product, cmd, start, end):
        """Opens a window of frames a few frames ahead while the game stands
        still, so a fast run cannot pass it before the request lands."""
        self.wait_for_frame(port, product, 60)
        ask(port, {"cmd": "host_pause", "on": 1})
        try:
            frame = ask(port, {"cmd": "frame"})["frame"]
            ask(port, {"cmd": cmd, "lo": frame + start, "hi": frame + end})
        finally:
            ask(port, {"cmd": "host_pause", "on": 0})
        return frame

    def run_under_lockstep(self, product_path):
        port = free_port()
        with open(os.path.join(self.root, "game.toml"), "a") as f:
            f.write("\n[runtime]\ndebug_port = %d\n" % port)
        env = dict(os.environ, PSX_EXIT_AFTER_MS="300000")
        env.pop("PSX_EXIT_AFTER_FRAMES", None)
        product = subprocess.Popen([product_path, "--disc", DEMO_DISC, "--headless", "--no-launcher"], cwd=self.dir,
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The function-entry hook: the dispatch tail fills while the debug
            # server serves.
            frame = self.wait_for_frame(port, product, 60)
            tail = ask(port, {"cmd": "disp_ring", "count": 128})
            self.assertGreater(tail["total"], 100, tail)
            # The armed-target trace counts the calls of a function the demo
            # enters every frame once its opening movie is over.
            self.wait_for_frame(port, product, 150)
            tail = ask(port, {"cmd": "disp_ring", "count": 128})
            targets = [e["target"] for e in tail["entries"]]
            target = max(set(targets), key=targets.count)
            ask(port, {"cmd": "fntrace_arm", "target": target})
            armed_at = ask(port, {"cmd": "frame"})["frame"]
            self.wait_for_frame(port, product, armed_at + 3)
            trace = ask(port, {"cmd": "fntrace_dump", "count": 4})
            self.assertGreater(trace["total"], 3, trace)
            self.assertEqual({e["target"] for e in trace["entries"]}, {target}, trace)
            ask(port, {"cmd": "fntrace_arm_clear"})
            # Every block of a few frames replayed in the interpreter.
            frame = self.open_window(port, product, "lockstep", 2, 4)
            self.wait_for_frame(port, product, frame + 5)
            blocks = ask(port, {"cmd": "lockstep"})["lockstep"]
            self.assertEqual(blocks["found"], 0, blocks)
            self.assertGreater(blocks["blocks_checked"], 0, blocks)
            # A window closed while a block is being recorded ends the recording...
            ask(port, {"cmd": "lockstep", "lo": 0, "hi": 2000000000})
            time.sleep(0.1)
            ask(port, {"cmd": "lockstep", "lo": 0, "hi": 0})
            # ...so whole functions are checked afterwards, not turned away.
            frame = self.open_window(port, product, "lockstep_func", 2, 40)
            self.wait_for_frame(port, product, frame + 41)
            functions = ask(port, {"cmd": "lockstep_func"})["lockstep_func"]
            self.assertEqual(functions["found"], 0, functions)
            self.assertGreater(functions["segments_checked"], 0, functions)
        finally:
            product.terminate()
            product.wait(timeout=60)

    def assert_same_frames(self, native, reference, frames, what):
        self.assertEqual(len(native), frames, what)
        for n, (a, b) in enumerate(zip(native, reference), 1):
            self.assertEqual(a, b, "%s: frame %d" % (what, n))

    def test_generate_rebuild_and_run_natively(self):
        code, ev, out = toolkit("generate", "--project-root", self.root, "--config",
                                os.path.join(self.root, "game.toml"), "--disc", DEMO_DISC,
                                "--gen-marker", "DEMO.EXE_dispatch.c", "--json-progress")
        self.assertEqual(code, 0, out)
        self.assertEqual(ev[-1]["event"], "result")
        self.assertEqual(ev[-1]["stem"], "DEMO.EXE")
        # Inside the project, as the setup host builds it: the product finds
        # its game.toml above its own folder.
        build = os.path.join(self.root, "build-release")
        code, ev, out = toolkit("rebuild", "--project-root", self.root, "--config",
                                os.path.join(self.root, "game.toml"), "--build-dir", build, "--target",
                                "psx-runtime", "--exe-basename", "brinefall_2", "--disc", DEMO_DISC, "--no-pgo",
                                "--prune-after", "build-intermediates", "--json-progress")
        self.assertEqual(code, 0, out[-4000:])
        self.assertEqual(ev[-1]["event"], "result")
        self.assertEqual(ev[-1]["programs"].split(","), ["openbios", "DEMO_EXE"])
        if PRODUCT and os.path.dirname(PRODUCT) == os.path.join(SOURCE, "build"):
            # The source tree's own build is the runtime build: its compiled
            # runtime is reused, not silently compiled again.
            self.assertIn("runtime", [e.get("phase") for e in ev], out[-4000:])
            self.assertFalse([e for e in ev if "whole product" in e.get("message", "")], out[-4000:])
        product = ev[-1]["product"]
        reference, all_interpreted, reference_start, reference_state = self.run_product(product, False, FRAMES)
        self.assertEqual(len(reference), FRAMES)
        native, native_interpreted, native_start, native_state = self.run_product(product, True, FRAMES)
        self.assert_same_frames(native, reference, FRAMES, "the rebuilt product")
        # The game starts at the same frame, and the machine is the same later on.
        self.assertIsNotNone(reference_start, "the interpreted product never reached the game's entry")
        self.assertEqual(native_start, reference_start)
        self.assertTrue(native_state == reference_state, "state images at frame %d differ" % STATE_FRAME)
        # The boot ROM and the demo's code both ran natively: most of what the
        # interpreter ran, the product ran as native code.
        self.assertLess(native_interpreted * 4, all_interpreted)
        if PRODUCT and os.path.isfile(PRODUCT):
            # This build's program in a folder of its own, so nothing another
            # run left beside it in the build folder changes its frames.
            program = own_program(PRODUCT, os.path.join(self.dir, "program"))
            boot_native, _, _, _ = self.run_product(program, True, FRAMES)
            self.assert_same_frames(boot_native, reference, FRAMES, "the boot ROM natively")
        if GUEST_DIR:
            self.run_on_another_program(product)
        if PRODUCT:
            self.run_with_patch_mod(product)
        self.run_under_lockstep(product)


if __name__ == "__main__":
    unittest.main()
