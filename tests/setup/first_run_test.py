#!/usr/bin/env python3
"""The setup host's first run, end to end, with the project's own toolkit: the
program started on a project without generated sources persists the chosen
disc, keeps the bundled OpenBIOS (the default choice), checks the build tools,
generates and rebuilds the product through its own hooks, and relaunches into
the product, which plays the disc; the next start hands over to the product.
Also the two setup switches before and after. The product carries beside it
every file this build ships (pictures, fonts, bundled packages, translations),
and its launcher draws every tab as this build's does, with no missing glyph."""
import json
import os
import shutil
import subprocess
import sys
import unittest

from setup_project import make_project

PROGRAM = os.environ["PROGRAM"]
TOOLKIT = os.environ["TOOLKIT_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
DEMO_DISC = os.environ["DEMO_DISC"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "session"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from png_recolour import read_png  # noqa: E402
import private_display  # noqa: E402
from program_folder import own_program  # noqa: E402

# Every view and tab of the launcher, each opened with one click where this
# window's pictures show it, and photographed.
TABS = ["main", "general", "display", "pgxp", "presentation", "hotkeys", "controller", "mods", "credits"]
TAB_SCRIPT = ("wait:20;shot:main.png;view:settings;wait:8;shot:general.png;click:179,112;wait:8;shot:display.png;"
              "click:164,196;wait:6;shot:pgxp.png;click:278,196;wait:6;shot:presentation.png;click:284,112;wait:6;"
              "shot:hotkeys.png;view:controller;wait:8;shot:controller.png;view:mods;wait:8;shot:mods.png;"
              "view:credits;wait:6;shot:credits.png;quit")


def shipped(folder):
    with open(os.path.join(folder, "shipped_files.txt")) as f:
        return f.read().split()


def difference(a, b):
    """Share of the pixels of two same-sized pictures that differ."""
    wa, ha, pa = read_png(a)
    wb, hb, pb = read_png(b)
    if (wa, ha) != (wb, hb):
        return 1.0
    return sum(x != y for x, y in zip(pa, pb)) / float(len(pa))


class FirstRun(unittest.TestCase):
    def setUp(self):
        self.dir, self.root = make_project(
            self, "setuphost-", SOURCE,
            "import runpy, sys\nsys.argv[0] = %r\nrunpy.run_path(sys.argv[0], run_name='__main__')\n"
            % os.path.join(TOOLKIT, "lumivane_cli.py"))
        self.env = dict(os.environ, BRINEFALL_2_PROJECT_ROOT=self.root, SDL_VIDEODRIVER="offscreen",
                        SDL_AUDIODRIVER="dummy", PSX_EXIT_AFTER_FRAMES="60",
                        PSX_EXIT_SHOT=os.path.join(self.dir, "shot.png"),
                        # The relaunched product shows the launcher: the script presses PLAY
                        # (the middle of the button in a 1100 x 880 window).
                        KVT_FORCE_USABLE_BOUNDS="1920x1080", KVT_SCRIPT="wait:3;click:971,811;wait:30")
        for name in ("PSX_HEADLESS", "PSX_NO_LAUNCHER", "LUMIVANE_NO_FORWARD", "BRINEFALL_2_BUILD_DIR"):
            self.env.pop(name, None)
        # The setup host is this build's program in a folder of its own.
        self.host = own_program(PROGRAM, os.path.join(self.dir, "host"))

    def run_program(self, *args, timeout=1500):
        return subprocess.run([self.host] + list(args), cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    def selfcheck(self, program):
        r = subprocess.run([program, "--setup-selfcheck"], cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        return r.returncode, json.loads(r.stdout)

    def test_generate_rebuild_and_relaunch(self):
        code, report = self.selfcheck(self.host)
        self.assertEqual(code, 2)
        self.assertEqual(list(report), [
            "display_name", "project_root", "expected_bios_stem", "expected_bios_id", "expected_bios_crc32",
            "game_dispatch", "game_dispatch_present", "bios_backends_present", "sources_missing", "diagnostic_dir",
            "diagnostic_build_present", "diagnostic_marker", "diagnostic_mode_requested", "overlay_cache_configured",
            "toolchain_ready", "toolchain_note"])
        self.assertEqual(report["game_dispatch"], "generated/SCUS_907.31_dispatch.c")
        self.assertEqual(report["display_name"], "Brinefall 2")
        self.assertEqual(report["project_root"], self.root)
        self.assertEqual(report["expected_bios_crc32"], "0x37157331")
        self.assertIs(report["sources_missing"], True)
        self.assertIs(report["game_dispatch_present"], False)

        r = self.run_program("--launcher", "--disc", DEMO_DISC)
        log = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, log[-4000:])
        product = os.path.join(self.root, "build-release", "brinefall_2")
        self.assertIn("lumivane-codegen: generate disc=%s bios=(OpenBIOS)" % DEMO_DISC, log)
        self.assertIn("lumivane: relaunch after generate/rebuild", log)
        self.assertIn("lumivane-codegen: relaunching %s\n" % product, log)
        # The relaunched product found its disc beside it, ran the bundled OpenBIOS
        # without asking for setup again, and played the demo.
        self.assertNotIn("lumivane-codegen: setup host forwarding", log)
        self.assertIn("PSX_EXIT_AFTER_FRAMES reached after 60 frames", log)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "generated", "SCUS_907.31_dispatch.c")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "lumivane", "generated", "SCPH1001_full.c")))
        for folder in (self.root, self.dir, os.path.dirname(product)):
            with open(os.path.join(folder, "disc.cfg")) as f:
                self.assertEqual(f.read(), DEMO_DISC + "\n", folder)
            # No BIOS anywhere; the product notes its own OpenBIOS start as an empty line.
            bios = os.path.join(folder, "bios.cfg")
            if os.path.exists(bios):
                with open(bios) as f:
                    self.assertEqual(f.read(), "\n", folder)

        code, report = self.selfcheck(product)
        self.assertEqual(code, 0)
        self.assertIs(report["sources_missing"], False)
        self.assertIs(report["bios_backends_present"], True)
        self.check_whole_product(product)

        # A later start of the setup host hands over to the product at once.
        r = self.run_program("--headless")
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-4000:])
        self.assertIn("lumivane-codegen: setup host forwarding to product build:\n  %s\n" % product, r.stderr)

        r = self.run_program("--collect-diagnostics", timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(os.path.join(self.root, "lumivane-diagnostics.json")) as f:
            self.assertIn("SCUS_907.31_dispatch.c", json.load(f)["generated"])

    def launcher_tabs(self, program, name, args=(), **extra):
        """Photographs every tab of a program's launcher under a private X
        server; answers the folder of the pictures and the run's log."""
        shots = os.path.join(self.dir, name)
        os.makedirs(shots)
        env = dict(self.env, KVT_GLYPH_CHECK="1", KVT_FORCE_USABLE_BOUNDS="1920x1080", KVT_SCRIPT=TAB_SCRIPT,
                   SDL_AUDIODRIVER="dummy", HOME=self.dir, DISPLAY=private_display.start(self, "1920x1080x24"),
                   **extra)
        for var in ("SDL_VIDEODRIVER", "PSX_EXIT_AFTER_FRAMES"):
            env.pop(var, None)
        command = [program, "--launcher", "--disc", DEMO_DISC, "--memcard-dir", os.path.join(self.dir, "cards")]
        r = subprocess.run(command + list(args), cwd=shots, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=300)
        log = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, log[-3000:])
        return shots, log

    def check_whole_product(self, product):
        """The product beside its files against this build's program beside its own."""
        build, folder = os.path.dirname(PROGRAM), os.path.dirname(product)
        files = shipped(build)
        self.assertEqual(shipped(folder), files)
        for kind in ("assets/img/", "assets/fonts/", "mods/bundled/", "translations/"):
            self.assertTrue([f for f in files if f.startswith(kind)], kind)
        for rel in files:
            with open(os.path.join(build, rel), "rb") as a, open(os.path.join(folder, rel), "rb") as b:
                self.assertTrue(a.read() == b.read(), rel)
        if not private_display.available():
            return
        # This build's program in a folder of its own with what it ships, on
        # the same project and game description (staying the setup host
        # rather than handing over).
        app = os.path.join(self.dir, "app")
        for rel in files:
            os.makedirs(os.path.dirname(os.path.join(app, rel)), exist_ok=True)
            shutil.copy(os.path.join(build, rel), os.path.join(app, rel))
        shutil.copy(PROGRAM, app)
        ours, ours_log = self.launcher_tabs(os.path.join(app, os.path.basename(PROGRAM)), "build-shots",
                                            ["--game", os.path.join(self.root, "game.toml")], LUMIVANE_NO_FORWARD="1")
        theirs, log = self.launcher_tabs(product, "product-shots")
        for text in (ours_log, log):
            self.assertNotIn("[tui] missing glyph drawn", text)
            self.assertIn("flags: bundled sheet", text)
        before = None
        for tab in TABS:
            shot = os.path.join(theirs, tab + ".png")
            # One click switched the tab, and the product draws it as this build does.
            if before:
                self.assertGreater(difference(before, shot), 0.015, tab)
            self.assertLess(difference(os.path.join(ours, tab + ".png"), shot), 0.01, tab)
            before = shot


if __name__ == "__main__":
    unittest.main()
