#!/usr/bin/env python3
"""The README's layout table names every source folder, and names nothing that is gone.

Folders checked: each top-level folder, each folder under runtime/, and each device under
runtime/devices/. A parent is covered by rows for its children (runtime/ by runtime/bus/ ...).
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
rows = set()
for line in (root / "README.md").read_text(encoding="utf-8").splitlines():
    m = re.match(r"^\| `([^`]+)/` \|", line)
    if m:
        rows.add(m.group(1))


def folders(base, skip=()):
    return sorted(p.relative_to(root).as_posix() for p in (root / base).iterdir()
                  if p.is_dir() and not p.name.startswith(".") and not p.name.startswith("build")
                  and p.name not in skip)


tree = set(folders(".", skip=("runtime",))) | set(folders("runtime", skip=("devices",))) | set(folders("runtime/devices"))
missing = sorted(f for f in tree if f not in rows)
gone = sorted(r for r in rows if not (root / r).is_dir())
for f in missing:
    print(f"README layout table has no row for {f}/")
for r in gone:
    print(f"README layout table names {r}/, which is not in the tree")
sys.exit(1 if missing or gone else 0)
