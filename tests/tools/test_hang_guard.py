#!/usr/bin/env python3
"""The hang guard that runs the program under test: a run ended from
outside (a test runner's timeout ends the test's process group) takes the
program along, although the program runs in a session of its own."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "hang_guard.sh")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(")")[-1].split()[0] != "Z"


class HangGuard(unittest.TestCase):
    def run_guarded(self, secs, script):
        d = tempfile.mkdtemp()
        pidfile = os.path.join(d, "pid")
        p = subprocess.Popen(["bash", GUARD, str(secs), "sh", "-c", f"echo $$ > {pidfile}; {script}"],
                             start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while not (os.path.exists(pidfile) and os.path.getsize(pidfile)) and time.time() < deadline:
            time.sleep(0.02)
        with open(pidfile) as f:
            return p, int(f.read())

    def gone_within(self, pid, secs):
        deadline = time.time() + secs
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        return not alive(pid)

    def test_ending_the_guard_ends_the_program(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p, child = self.run_guarded(300, "exec sleep 300")
                self.assertNotEqual(os.getpgid(child), p.pid)  # the program's own session
                os.killpg(p.pid, sig)
                p.wait(timeout=10)
                self.assertTrue(self.gone_within(child, 5))

    def test_exit_status_and_the_hang_limit(self):
        p, _ = self.run_guarded(300, "exit 7")
        self.assertEqual(p.wait(timeout=10), 7)
        p, child = self.run_guarded(1, "exec sleep 300")
        self.assertEqual(p.wait(timeout=90), 124)
        self.assertTrue(self.gone_within(child, 5))
        self.assertIn(b"still running after 1 s", p.stderr.read())


if __name__ == "__main__":
    unittest.main()
