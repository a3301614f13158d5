#!/usr/bin/env python3
"""Checks that every library of the product uses only itself and the libraries
below it: each symbol a library needs must be defined in that library or in one
of lower rank. CMake refuses an upward link; this catches an upward call that
links only because the final program happens to pull both in.

usage: check_layers.py NM LIB.a [LIB.a ...]   (libraries bottom first)
"""
import subprocess
import sys


def symbols(nm, lib):
    """Returns (defined, undefined) global names of one archive, from one nm run."""
    out = subprocess.run([nm, "-g", lib], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        kind = parts[-2]
        if kind in "Uwv":
            undefined.add(parts[-1])
        elif kind not in "WV":
            # Weak definitions (inline functions, templates) may sit in any library.
            defined.add(parts[-1])
    return defined, undefined


def main():
    nm, libs = sys.argv[1], sys.argv[2:]
    tables = [symbols(nm, lib) for lib in libs]
    owner = {}
    for rank, (defined, _) in enumerate(tables):
        for name in defined:
            owner.setdefault(name, rank)
    faults = []
    for rank, lib in enumerate(libs):
        for name in sorted(tables[rank][1]):
            other = owner.get(name)
            if other is not None and other > rank:
                faults.append(f"{lib.rsplit('/', 1)[-1]} uses {name} from {libs[other].rsplit('/', 1)[-1]}")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} upward uses: a library may only use the libraries below it")
        return 1
    print(f"{len(libs)} libraries, no upward use")
    return 0


if __name__ == "__main__":
    sys.exit(main())
