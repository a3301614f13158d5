"""Seed lists: guest addresses the analysis starts from besides the entry point.

One address per line in hexadecimal (with or without 0x), optionally followed
by a name; "#" starts a comment."""


class SeedError(Exception):
    pass


def read_seeds(path):
    seeds = []
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SeedError("cannot read the seed list %s: %s" % (path, e.strerror))
    for n, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        word = text.split()[0]
        try:
            seeds.append(int(word, 16) & 0xFFFFFFFF)
        except ValueError:
            raise SeedError("%s:%d: '%s' is not a hexadecimal address" % (path, n, word))
    return seeds
