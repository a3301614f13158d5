#!/usr/bin/env python3
"""Compiles captured overlay windows into native overlay libraries."""
import sys


def main(argv=None):
    return 0


if __name__ == "__main__":
    sys.exit(main())
