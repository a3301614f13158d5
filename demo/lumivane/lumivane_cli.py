#!/usr/bin/env python3
"""Runs the repository's toolkit from the place a project keeps its SDK."""
import os
import runpy
import sys

script = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "toolkit", "lumivane_cli.py")
sys.argv[0] = os.path.realpath(script)
runpy.run_path(sys.argv[0], run_name="__main__")
