"""Progress of a toolkit command: one JSON object per line for the setup
host (--json-progress), plain lines for a person otherwise."""

import json
import sys


class Reporter:
    def __init__(self, json_mode, stream=None):
        self.json_mode = json_mode
        self.stream = stream or sys.stdout
        self.last_pct = -1.0

    def _emit(self, obj, text):
        if self.json_mode:
            self.stream.write(json.dumps(obj, separators=(",", ":"), ensure_ascii=True) + "\n")
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def phase(self, phase, message, pct=None):
        obj = {"event": "phase", "phase": phase, "message": message}
        if pct is not None:
            obj["pct"] = round(max(0.0, min(1.0, pct)), 3)
            self.last_pct = obj["pct"]
        self._emit(obj, "[%s] %s" % (phase, message))

    def log(self, message):
        self._emit({"event": "log", "message": message}, message)

    def error(self, message, refused=False):
        obj = {"event": "error", "message": message}
        if refused:
            obj["refused_given_disc"] = True
        self._emit(obj, "error: %s" % message)

    def result(self, **fields):
        obj = {"event": "result"}
        obj.update(fields)
        text = ", ".join("%s=%s" % (k, v) for k, v in fields.items())
        self._emit(obj, "result: %s" % text)
