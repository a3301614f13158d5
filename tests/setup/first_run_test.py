#!/usr/bin/env python3
"""The setup host's first run, end to end, with the project's own toolkit: the
program started on a project without generated sources persists the chosen
disc, keeps the bundled OpenBIOS (the default choice), checks the build tools,
generates and rebuilds the product through its own hooks, and relaunches into
the product, which plays the disc; the next start hands over to the product.
Also the two setup switches before and after."""
import json
import os
import subprocess
import unittest

from setup_project import make_project

PROGRAM = os.environ["PROGRAM"]
TOOLKIT = os.environ["TOOLKIT_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
DEMO_DISC = os.environ["DEMO_DISC"]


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

    def run_program(self, *args, timeout=1500):
        return subprocess.run([PROGRAM] + list(args), cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    def selfcheck(self, program):
        r = subprocess.run([program, "--setup-selfcheck"], cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        return r.returncode, json.loads(r.stdout)

    def test_generate_rebuild_and_relaunch(self):
        code, report = self.selfcheck(PROGRAM)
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

        # A later start of the setup host hands over to the product at once.
        r = self.run_program("--headless")
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-4000:])
        self.assertIn("lumivane-codegen: setup host forwarding to product build:\n  %s\n" % product, r.stderr)

        r = self.run_program("--collect-diagnostics", timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(os.path.join(self.root, "lumivane-diagnostics.json")) as f:
            self.assertIn("SCUS_907.31_dispatch.c", json.load(f)["generated"])


if __name__ == "__main__":
    unittest.main()
