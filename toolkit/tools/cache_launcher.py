#!/usr/bin/env python3
"""Compiler launcher for products the toolkit builds outside the source tree's
own build folder.

The compiler cache rewrites paths under the source tree relative to the
working folder, so an object only matches the source tree's own build (one
folder below the tree) when it is compiled one folder below the tree too.
This runs the cache from such a folder, with the build's own paths made
absolute, and puts the dependency file back in terms the build folder reads.

  cache_launcher.py COMPILER ARGS...   (as CMake runs a launcher)
"""
import os
import re
import shutil
import subprocess
import sys

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
# One folder below the tree, holding no sources the build compiles.
ANCHOR = os.path.join(SOURCE_TREE, "scripts")
PATH_ARGS = ("-o", "-MF", "-c")


def _absolute_args(args, build_dir):
    out, depfile = [], None
    k = 0
    while k < len(args):
        a = args[k]
        if a in PATH_ARGS and k + 1 < len(args):
            value = args[k + 1]
            if not os.path.isabs(value):
                value = os.path.join(build_dir, value)
            if a == "-MF":
                depfile = value
            out += [a, value]
            k += 2
            continue
        if a.startswith("-I") and len(a) > 2 and not os.path.isabs(a[2:]):
            a = "-I" + os.path.join(build_dir, a[2:])
        out.append(a)
        k += 1
    return out, depfile


def _absolute_depfile(path):
    """Relative prerequisites in the dependency file were written from the
    anchor folder; the build reads them from its own."""
    try:
        with open(path, "r") as f:
            text = f.read()
    except OSError:
        return
    target, sep, rest = text.partition(": ")
    if not sep:
        return

    def fix(m):
        token = m.group(0)
        if token == "\\" or os.path.isabs(token.replace("\\ ", " ")):
            return token
        return os.path.normpath(os.path.join(ANCHOR, token.replace("\\ ", " "))).replace(" ", "\\ ")

    rest = re.sub(r"(?:\\ |[^\s])+", fix, rest)
    with open(path, "w") as f:
        f.write(target + sep + rest)


def main(argv):
    if len(argv) < 2:
        print("cache_launcher.py: no compiler given", file=sys.stderr)
        return 2
    ccache = shutil.which("ccache")
    if not ccache:
        return subprocess.call(argv[1:])
    args, depfile = _absolute_args(argv[1:], os.getcwd())
    env = dict(os.environ, CCACHE_BASEDIR=SOURCE_TREE)
    code = subprocess.call([ccache] + args, cwd=ANCHOR, env=env)
    if code == 0 and depfile:
        _absolute_depfile(depfile)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
