#!/usr/bin/env python3
"""The first-run wizard in the launcher window on a private X server, driven by
the launcher's script switch: the disc is picked through the built-in browser,
Generate & rebuild starts the toolkit job with the progress modal, and the
job's failure comes back to the wizard; with a toolkit run that works, the
window relaunches into the product it built. The toolkits here are stand-in
scripts: one records how it was called and fails after one progress line, the
other writes the dispatch source and installs this build's program, with every
file it ships, as the product."""
import json
import os
import shutil
import subprocess
import sys
import unittest

from setup_project import make_project

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_display  # noqa: E402

PROGRAM = os.environ["PROGRAM"]
SOURCE = os.environ["SOURCE_DIR"]
DEMO_DISC = os.environ["DEMO_DISC"]

FAKE_CLI = r'''
import json, os, sys, time
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "calls.jsonl"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
if "generate" in sys.argv:
    print(json.dumps({"event": "phase", "phase": "extract", "message": "Reading the disc image", "pct": 0.4}), flush=True)
    time.sleep(0.5)
    print(json.dumps({"event": "error", "message": "stand-in toolkit: generation stops here"}), flush=True)
    sys.exit(1)
'''

# A quick toolkit run that works: generate writes the dispatch source the setup
# host looks for, rebuild installs this build's program and what it ships as
# the product.
WORKING_CLI = r'''
import json, os, shutil, sys
PROGRAM = %r
args = sys.argv[1:]
def arg(name):
    return args[args.index(name) + 1]
def event(**fields):
    print(json.dumps(fields), flush=True)
if "generate" in args:
    out = os.path.join(arg("--project-root"), "generated")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, arg("--gen-marker")), "w") as f:
        f.write("/* stand-in */\n")
    event(event="result", stem="stand-in", functions=0)
elif "rebuild" in args:
    build, source = arg("--build-dir"), os.path.dirname(PROGRAM)
    with open(os.path.join(source, "shipped_files.txt")) as f:
        shipped = f.read().split() + ["shipped_files.txt"]
    for rel in shipped:
        os.makedirs(os.path.dirname(os.path.join(build, rel)), exist_ok=True)
        shutil.copy(os.path.join(source, rel), os.path.join(build, rel))
    product = os.path.join(build, arg("--exe-basename"))
    shutil.copy(PROGRAM, product)
    event(event="result", product=product)
'''


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


@unittest.skipUnless(private_display.available(), "Xvfb is not installed")
class SetupWizard(unittest.TestCase):
    def setUp(self):
        self.dir, self.root = make_project(self, "wizard-", SOURCE, FAKE_CLI)
        # The program runs as a copy beside the build's boot ROM and demo discs,
        # in a window tall enough for every step of the wizard.
        self.app = os.path.join(self.dir, "app")
        os.makedirs(self.app)
        shutil.copy(PROGRAM, self.app)
        os.symlink(os.path.dirname(DEMO_DISC), os.path.join(self.app, "bios"))
        with open(os.path.join(self.app, "launcher-window.ini"), "w") as f:
            f.write("logical_width=1100\nlogical_height=1250\n")

    def run_wizard(self, script, timeout=120):
        env = dict(os.environ, BRINEFALL_2_PROJECT_ROOT=self.root, SDL_AUDIODRIVER="dummy", HOME=self.dir,
                   KVT_FORCE_USABLE_BOUNDS="1920x1400", KVT_SCRIPT=script,
                   DISPLAY=private_display.start(self, "1920x1400x24"))
        for name in ("PSX_HEADLESS", "PSX_NO_LAUNCHER", "LUMIVANE_NO_FORWARD", "BRINEFALL_2_BUILD_DIR",
                     "SDL_VIDEODRIVER", "TOLVIK_DISC_HINT"):
            env.pop(name, None)
        program = os.path.join(self.app, os.path.basename(PROGRAM))
        return subprocess.run([program, "--launcher"], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    def shot(self, name):
        return os.path.join(self.dir, name + ".png")

    def test_pick_the_disc_and_generate_through_the_toolkit(self):
        # Browse Disc, the demo.cue row, Use selected file, Generate & rebuild: the
        # places the screenshots of this window show them.
        script = ";".join([
            "wait:3", "shot:" + self.shot("wizard"),
            "click:622,709", "wait:3", "shot:" + self.shot("browser"),
            "click:276,666", "wait:2", "click:304,910", "wait:2",
            "click:373,976", "wait:3", "shot:" + self.shot("progress"),
            "waitjob", "wait:2", "shot:" + self.shot("failed"), "quit"])
        r = self.run_wizard(script)
        log = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, log[-3000:])
        for name in ("wizard", "browser", "progress", "failed"):
            self.assertEqual(png_size(self.shot(name)), (1100, 1250), name)
        picked = os.path.join(self.app, "bios", "demo.cue")
        with open(os.path.join(self.root, "lumivane", "calls.jsonl")) as f:
            calls = [json.loads(line) for line in f]
        generate = [c for c in calls if "generate" in c]
        self.assertEqual(len(generate), 1, calls)
        args = generate[0]
        self.assertEqual(args[args.index("--disc") + 1], picked)
        self.assertEqual(args[args.index("--project-root") + 1], self.root)
        self.assertIn("--json-progress", args)
        self.assertIn("lumivane-codegen: generate disc=%s bios=(OpenBIOS)" % picked, log)
        # The wizard persisted the choice before the job started; the failed job
        # left the wizard open and the launcher closed on Quit.
        with open(os.path.join(self.root, "disc.cfg")) as f:
            self.assertEqual(f.read(), picked + "\n")
        self.assertIn("lumivane: launcher closed; exiting.", log)


    def test_generate_and_rebuild_relaunch_into_the_product(self):
        with open(os.path.join(self.root, "lumivane", "lumivane_cli.py"), "w") as f:
            f.write(WORKING_CLI % PROGRAM)
        # The wizard opens on the program's demo disc: Generate & rebuild, then
        # the job runs; the relaunched product runs the same script from its
        # start, where the click lands on an empty part of its dashboard.
        script = ";".join(["wait:3", "click:373,976", "wait:3", "waitjob", "wait:20", "shot:" + self.shot("after"),
                           "quit"])
        r = self.run_wizard(script, timeout=300)
        log = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, log[-3000:])
        product = os.path.join(self.root, "build-release", os.path.basename(PROGRAM))
        self.assertIn("lumivane: relaunch after generate/rebuild", log)
        self.assertIn("lumivane-codegen: relaunching %s\n" % product, log)
        # The product started: its own launcher ran the script again, in its
        # own window size, and closed, saving its settings beside it.
        relaunched = r.stderr[r.stderr.index("lumivane-codegen: relaunching"):]
        self.assertIn("[dbg] script: 7 commands", relaunched)
        self.assertIn("lumivane: launcher result 1", relaunched)
        self.assertIn("lumivane: launcher closed; exiting.", r.stdout)
        self.assertEqual(png_size(self.shot("after")), (1100, 880))
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(product), "settings.toml")))


if __name__ == "__main__":
    unittest.main()
