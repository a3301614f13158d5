#!/usr/bin/env python3
"""Runs the repository's toolkit tool from the place a project keeps its SDK."""
import os
import runpy
import sys

here = os.path.dirname(os.path.realpath(__file__))
script = os.path.join(here, "..", "..", "..", "..", "toolkit", "tools", "new_project_layout", "update_disc_set.py")
sys.argv[0] = os.path.realpath(script)
runpy.run_path(sys.argv[0], run_name="__main__")
