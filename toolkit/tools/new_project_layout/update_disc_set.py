#!/usr/bin/env python3
"""Records a game's disc set in its description: rewrites the [game]
section's "discs" array (the boot disc first) and leaves the rest of the
file as it was.

usage: update_disc_set.py --game-toml GAME.toml DISC [DISC ...]"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
from recompiler.atomic import write_text  # noqa: E402


def toml_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def discs_line(discs):
    return "discs = [" + ", ".join(toml_string(d) for d in discs) + "]\n"


def update(text, discs):
    """The description with its disc set replaced (or added to [game])."""
    lines = text.splitlines(keepends=True)
    out, in_game, done, skipping, game_seen = [], False, False, False, False
    for line in lines:
        stripped = line.strip()
        if skipping:
            # A multi-line array ends at the line holding its closing bracket.
            if "]" in re.sub(r'"(?:[^"\\]|\\.)*"', "", stripped.split("#", 1)[0]):
                skipping = False
            continue
        if stripped.startswith("["):
            if in_game and not done:
                out.append(discs_line(discs))
                done = True
            in_game = stripped.startswith("[game]")
            game_seen = game_seen or in_game
            out.append(line)
            continue
        if in_game and re.match(r"^(discs|disc)\s*=", stripped):
            if not done:
                out.append(discs_line(discs))
                done = True
            value = re.sub(r'"(?:[^"\\]|\\.)*"', "", stripped.split("=", 1)[1].split("#", 1)[0])
            if "[" in value and "]" not in value:
                skipping = True
            continue
        out.append(line)
    if not done:
        if not game_seen:
            out.append("\n[game]\n")
        elif out and not out[-1].endswith("\n"):
            out[-1] += "\n"
        out.append(discs_line(discs))
    return "".join(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Record the disc set in game.toml.")
    ap.add_argument("--game-toml", required=True)
    ap.add_argument("discs", nargs="+")
    args = ap.parse_args(argv)
    if len(args.discs) > 8:
        print("update_disc_set: a disc set has at most 8 discs", file=sys.stderr)
        return 2
    try:
        with open(args.game_toml, "r", encoding="utf-8") as f:
            text = f.read()
        write_text(args.game_toml, update(text, args.discs))
    except OSError as e:
        print("update_disc_set: %s: %s" % (args.game_toml, e.strerror), file=sys.stderr)
        return 1
    print("update_disc_set: recorded %d discs in %s" % (len(args.discs), args.game_toml))
    return 0


if __name__ == "__main__":
    sys.exit(main())
