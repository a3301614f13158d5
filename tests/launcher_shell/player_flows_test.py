#!/usr/bin/env python3
"""A player at the real program on a private X server: keys reach the game
window through xdotool, the launcher is driven by its script switch, and the
debug server reports what the game holds.

- The in-game menu sets the internal resolution to 3x: the picture is 3x at
  once and again after the program is started anew.
- A state saved with F7 is listed under START FROM as made by this build;
  chosen there, PLAY continues the game from it, frame by frame as it went on
  when saved.
- The internal resolution chosen on the launcher's Display page is the one the
  game starts with.
- Rewind switched on in the launcher's settings is on in the game: F8 opens its
  panel, and SIGTERM from inside the panel's pause ends the run in order.
- Borderless fullscreen, a 16:9 aspect and VSync off chosen on the Display page
  are what the game runs with, and what it runs with again when started
  without the launcher.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_display  # noqa: E402

PROGRAM = os.environ["PROGRAM"]
DEMO_DIR = os.environ["DEMO_DIR"]
BUNDLED = os.environ["BUNDLED_DIR"]
TIMEOUT = 240  # seconds for any one condition; a loaded machine is slow, not stuck


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


@unittest.skipUnless(private_display.available() and shutil.which("xdotool"), "Xvfb or xdotool is not installed")
class PlayerFlows(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="player-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.app = os.path.join(self.dir, "app")
        os.makedirs(os.path.join(self.app, "mods"))
        shutil.copy(PROGRAM, self.app)
        os.symlink(DEMO_DIR, os.path.join(self.app, "bios"))
        shutil.copytree(BUNDLED, os.path.join(self.app, "mods", "bundled"))
        # The build's identity, which START FROM checks states against, as the build ships it.
        shutil.copy(os.path.join(os.path.dirname(PROGRAM), "overlay_codegen_hash.h"), self.app)
        self.port = free_port()
        # The demo's game description: save states need its entry address.
        with open(os.path.join(self.app, "game.toml"), "w") as f:
            f.write('[game]\nname = "Demo"\nexe = "DEMO.EXE"\nload_address = "80010000"\nentry_pc = "80010000"\n'
                    'text_size = "90000"\n[recompiler]\nseeds = "s"\n[runtime]\ndebug_port = %d\n' % self.port)
        self.cards = os.path.join(self.dir, "cards")
        self.display = private_display.start(self, "1920x1080x24")
        self.runs = 0

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.display, SDL_AUDIODRIVER="dummy", HOME=self.dir)
        for name in ("PSX_HEADLESS", "PSX_NO_LAUNCHER", "PSX_LOAD_SLOT", "PSX_REPLAY_FILE", "PSX_EXIT_AFTER_FRAMES",
                     "PSX_INTERNAL_RESOLUTION", "SDL_VIDEODRIVER"):
            env.pop(name, None)
        env.update(extra)
        return env

    def start(self, args, **extra):
        self.runs += 1
        self.out = os.path.join(self.dir, "run%d.out" % self.runs)
        self.err = os.path.join(self.dir, "run%d.err" % self.runs)
        with open(self.out, "w") as out, open(self.err, "w") as err:
            proc = subprocess.Popen([os.path.join(self.app, "brinefall_2")] + args + ["--memcard-dir", self.cards],
                                    cwd=self.dir, env=self.env(**extra), stdout=out, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def log(self):
        with open(self.out) as f, open(self.err) as g:
            return f.read() + g.read()

    def debug(self, request):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall((json.dumps(dict(request, id=1)) + "\n").encode())
                data = b""
                while not data.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            return json.loads(data)
        except (OSError, ValueError):
            return None

    def frame(self):
        reply = self.debug({"cmd": "frame"})
        return reply["frame"] if reply and reply.get("ok") else -1

    def game_window(self):
        wait_for("the game's debug server", lambda: self.frame() >= 0)
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Brinefall 2"], env=self.env(), capture_output=True,
                             text=True).stdout.split()
        self.assertTrue(ids, "no game window")
        return ids[-1]

    def keys(self, window, *names):
        for name in names:
            subprocess.run(["xdotool", "key", "--window", window, name], env=self.env(), check=True)
            time.sleep(0.3)

    def hires(self, name):
        reply = self.debug({"cmd": "screenshot_hires", "path": name})
        self.assertTrue(reply and reply.get("ok"), reply)
        return reply["width"], reply["height"], reply["scale"]

    def quit(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT), 0, self.log()[-3000:])

    def launcher(self, script, **extra):
        proc = self.start(["--launcher"], KVT_FORCE_USABLE_BOUNDS="1920x1080", KVT_SCRIPT=script, **extra)
        return proc

    def test_menu_internal_resolution_holds_across_starts(self):
        game = self.start(["--no-launcher", "--disc", os.path.join(DEMO_DIR, "demo.cue")])
        window = self.game_window()
        wait_for("the in-game menu", lambda: "in-game menu ready" in self.log())
        # Past the opening movie (a 24-bit picture has no internal resolution).
        wait_for("the scene", lambda: self.frame() >= 250)
        self.assertEqual(self.hires("native.png")[2], 1)
        # F1 opens the menu on its section list: Graphics is the fourth
        # section, Internal resolution its second row; two steps right from 1x.
        self.keys(window, "F1", "Down", "Down", "Down", "Return", "Down", "Right", "Right")
        wait_for("the live change to 3x", lambda: "internal scale 3x (live)" in self.log())
        self.assertEqual(self.hires("live.png"), (960, 720, 3))
        self.keys(window, "Escape", "Escape")
        self.quit(game)
        with open(os.path.join(self.app, "mods", "state.toml")) as f:
            self.assertIn('"resolution" = "3x"', f.read())

        again = self.start(["--no-launcher", "--disc", os.path.join(DEMO_DIR, "demo.cue")])
        wait_for("the scene of the second start", lambda: self.frame() >= 250)
        self.assertIn("host enhancements: Internal Resolution 3x", self.log())
        self.assertEqual(self.hires("again.png"), (960, 720, 3))
        self.quit(again)

    def test_a_state_saved_in_game_starts_the_game_from_the_launcher(self):
        digest_a = os.path.join(self.dir, "a.txt")
        game = self.start(["--no-launcher", "--disc", os.path.join(DEMO_DIR, "demo.cue")], PSX_FRAME_DIGEST=digest_a)
        window = self.game_window()
        # Past the opening movie, into the scene.
        wait_for("the scene", lambda: self.frame() >= 250)
        self.keys(window, "F7")
        saved = wait_for("the save-state menu's pause", lambda: (lambda f: f if f == self.frame() else 0)(self.frame()))
        self.keys(window, "s")
        wait_for("the saved slot", lambda: "savestate: SAVED slot 0" in self.log())
        wait_for("frames after the save", lambda: self.frame() >= saved + 40)
        self.quit(game)

        # START FROM shows the slot once its list has settled; the player
        # picks it (the row below "Save states") and presses PLAY.
        digest_b = os.path.join(self.dir, "b.txt")
        shot = os.path.join(self.dir, "start_from.png")
        play = self.launcher("wait:40;shot:%s;click:560,752;wait:3;click:970,810;wait:10" % shot,
                             PSX_FRAME_DIGEST=digest_b, PSX_EXIT_AFTER_FRAMES="60")
        self.assertEqual(play.wait(timeout=TIMEOUT), 0, self.log()[-3000:])
        log = self.log()
        self.assertIn("lumivane: launcher result 0", log)
        # The state this build made reads as checked.
        self.assertIn("launcher: START FROM lists 1 save state(s) and 0 replay(s): 1 made by this build, 0 by another, "
                      "0 not checked", log)
        self.assertIn("PSX_LOAD_SLOT=0 staged", log)
        self.assertIn("savestate: LOADED slot 0", log)
        # The game goes on from the saved frame: at every cycle both runs
        # reached, RAM and VRAM are the same.
        def rows(path):
            with open(path) as f:
                return {line.split()[3]: (line.split()[9], line.split()[11]) for line in f}
        a, b = rows(digest_a), rows(digest_b)
        shared = [c for c in b if c in a]
        self.assertGreaterEqual(len(shared), 20, "the second run did not continue the first")
        self.assertEqual([c for c in shared if a[c] != b[c]], [])

    def test_internal_resolution_chosen_in_the_launcher_starts_the_game_at_it(self):
        # Settings, the Display tab, the Internal resolution combo, its "3x" row, PLAY.
        shot = os.path.join(self.dir, "display.png")
        play = self.launcher("wait:4;view:settings;wait:3;click:179,112;wait:3;click:352,413;wait:3;click:263,542;"
                             "wait:3;shot:%s;click:970,810;wait:10" % shot, PSX_EXIT_AFTER_FRAMES="60")
        self.assertEqual(play.wait(timeout=TIMEOUT), 0, self.log()[-3000:])
        log = self.log()
        self.assertIn("lumivane: launcher result 0", log)
        self.assertIn("host enhancements: Internal Resolution 3x", log)
        self.assertIn("GL GPU pipeline ready (internal scale 3x", log)

    def test_rewind_turned_on_in_the_launcher_opens_its_panel_in_the_game(self):
        # Settings, the General tab's REWIND card, its Enabled switch, PLAY.
        shot = os.path.join(self.dir, "rewind.png")
        game = self.launcher("wait:4;view:settings;wait:3;click:505,558;wait:3;shot:%s;click:970,810;wait:10" % shot)
        window = self.game_window()
        wait_for("the scene", lambda: self.frame() >= 150)
        self.assertRegex(self.log(), r"lumivane: host enhancements: .*\bRewind\b")
        status = self.debug({"cmd": "rewind_status"})
        self.assertTrue(status["enabled"], status)
        self.assertGreater(status["snaps"], 2, status)
        self.keys(window, "F8")
        wait_for("the rewind panel", lambda: (self.debug({"cmd": "rewind_status"}) or {}).get("open"))
        frozen = self.frame()
        time.sleep(1)
        self.assertEqual(self.frame(), frozen, "the game stands still under the panel")
        self.quit(game)
        self.assertIn("lumivane: quit requested (signal_sigterm)", self.log())
        with open(os.path.join(self.app, "mods", "state.toml")) as f:
            self.assertRegex(f.read(), r'package_id = "psx.feature.rewind"\nid = "rewind"\nenabled = true')

    def test_display_choices_made_in_the_launcher_reach_the_game(self):
        # The Display tab: Display Mode's "Borderless", the aspect button once (16:9),
        # VSync's "Off", then PLAY.
        shot = os.path.join(self.dir, "display_choices.png")
        game = self.launcher("wait:4;view:settings;wait:3;click:179,112;wait:3;click:352,296;wait:3;click:290,372;"
                             "wait:3;click:352,338;wait:3;click:352,456;wait:3;click:300,506;wait:3;shot:%s;"
                             "click:970,810;wait:10" % shot)
        wait_for("the scene", lambda: self.frame() >= 60)
        self.assertIn("lumivane: launcher result 0", self.log())

        def video():
            reply = self.debug({"cmd": "video_info"})
            self.assertTrue(reply and reply.get("ok"), reply)
            return reply
        def vsync():
            reply = self.debug({"cmd": "display_timing"})
            self.assertTrue(reply and reply.get("ok"), reply)
            return reply["vsync_requested"]
        # Borderless on the 1920 x 1080 screen, and swaps asked not to wait.
        wait_for("the borderless window", lambda: (video()["window_w"], video()["window_h"]) == (1920, 1080))
        self.assertEqual(vsync(), 0)
        self.quit(game)
        with open(os.path.join(self.app, "settings.toml")) as f:
            saved = f.read()
        for line in ("fullscreen        = 1\n", 'vsync             = "immediate"\n', 'aspect_ratio      = "16:9"\n'):
            self.assertIn(line, saved)

        again = self.start(["--no-launcher", "--disc", os.path.join(DEMO_DIR, "demo.cue")])
        wait_for("the second start", lambda: self.frame() >= 60)
        wait_for("the borderless window again", lambda: (video()["window_w"], video()["window_h"]) == (1920, 1080))
        self.assertEqual(vsync(), 0)
        self.quit(again)


if __name__ == "__main__":
    unittest.main()
