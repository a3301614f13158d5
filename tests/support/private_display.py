"""A private X server for the Python window tests, started the way the C++
tests start theirs (tests/present/test_display.cpp): Xvfb picks a free display
itself and writes its number to a pipe (-displayfd), so tests running side by
side never race for a display number or its lock file."""
import os
import select
import shutil
import subprocess

# Seconds Xvfb may take to answer on a loaded machine.
START_TIMEOUT = 120


def available():
    return shutil.which("Xvfb") is not None


class Server:
    """Xvfb with the given screen; `name` is its display (":N"). Stopped by
    stop() or at the end of a with block."""

    def __init__(self, screen="1280x1024x24"):
        r, w = os.pipe()
        # -noreset: a server resets when its last client leaves, and a client
        # that connects during the reset is refused (SDL then quietly picks
        # another video driver and shows no window).
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp",
                                         "-noreset"],
                                        pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb", buffering=0) as f:
            while not number.endswith(b"\n") and select.select([f], [], [], START_TIMEOUT)[0]:
                byte = f.read(1)
                if not byte:
                    break
                number += byte
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start(test, screen="1280x1024x24"):
    """A server for a unittest.TestCase, stopped when the test ends; answers
    its display name."""
    server = Server(screen)
    test.addCleanup(server.stop)
    return server.name
