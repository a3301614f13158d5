"""BIOS profiles: what an image's bytes do not say. The ROM ranges its boot
copies into RAM (the kernel among them), the tables its call vectors jump
through, and the two addresses the runtime's high-level BIOS emulation needs
(the shell's entry and a return address for event handlers)."""

import os
import tomllib

from .seeds import SeedError, read_seeds

ROM_BASE = 0xBFC00000
ROM_BYTES = 0x80000


class ProfileError(Exception):
    pass


class Copy:
    """ROM bytes [rom_lo, rom_hi) that run at runtime_base in RAM."""

    def __init__(self, name, rom_lo, rom_hi, runtime_base, kernel_bless):
        self.name, self.rom_lo, self.rom_hi = name, rom_lo, rom_hi
        self.runtime_base, self.kernel_bless = runtime_base, kernel_bless

    def contains_ram(self, addr):
        return 0 <= (addr - self.runtime_base) & 0xFFFFFFFF < self.rom_hi - self.rom_lo


class Profile:
    def __init__(self, copies=(), seeds=(), vectors=(), shell_entry_phys=0, deliver_event_ret=0):
        self.copies = list(copies)
        self.seeds = list(seeds)
        self.vectors = list(vectors)  # (table ROM address, entries)
        self.shell_entry_phys = shell_entry_phys
        self.deliver_event_ret = deliver_event_ret

    def kernel(self):
        """The copy whose RAM image kernel bless compares with the ROM, or None."""
        return next((c for c in self.copies if c.kernel_bless), None)


def _hex(value, label, path):
    if not isinstance(value, str):
        raise ProfileError("%s: %s must be a hexadecimal string" % (path, label))
    text = value[2:] if value.lower().startswith("0x") else value
    try:
        return int(text, 16) & 0xFFFFFFFF
    except ValueError:
        raise ProfileError("%s: %s is not hexadecimal: '%s'" % (path, label, value))


def _tables(doc, key, path):
    t = doc.get(key, [])
    if not isinstance(t, list) or not all(isinstance(e, dict) for e in t):
        raise ProfileError("%s: %s must be an array of tables" % (path, key))
    return t


def load_profile(path):
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except OSError as e:
        raise ProfileError("cannot read the BIOS profile %s: %s" % (path, e.strerror))
    except tomllib.TOMLDecodeError as e:
        raise ProfileError("TOML syntax error in %s: %s" % (path, e))
    if "runtime" in doc:
        raise ProfileError("%s: a BIOS profile has no [runtime] block; it describes an image, not a preference"
                           % path)
    rec = doc.get("recompiler", {})
    if not isinstance(rec, dict):
        raise ProfileError("%s: [recompiler] must be a table" % path)
    seeds = []
    if "seeds" in rec:
        seeds_path = rec["seeds"]
        if not os.path.isabs(seeds_path):
            seeds_path = os.path.join(os.path.dirname(os.path.abspath(path)), seeds_path)
        try:
            seeds = read_seeds(seeds_path)
        except SeedError as e:
            raise ProfileError(str(e))
    model = rec.get("address_model", {})
    copies = []
    for c in _tables(model, "copy", path):
        name = c.get("name", "")
        lo, hi = _hex(c.get("rom_lo"), "address_model.copy.rom_lo", path), _hex(c.get("rom_hi"),
                                                                                  "address_model.copy.rom_hi", path)
        base = _hex(c.get("runtime_base", c.get("ram_lo")), "address_model.copy.runtime_base", path)
        if not ROM_BASE <= lo < hi <= ROM_BASE + ROM_BYTES:
            raise ProfileError("%s: address_model.copy '%s': [rom_lo, rom_hi) must lie in the ROM" % (path, name))
        copies.append(Copy(name, lo, hi, base, bool(c.get("kernel_bless", False))))
    if sum(1 for c in copies if c.kernel_bless) > 1:
        raise ProfileError("%s: only one address_model.copy may be the kernel_bless window" % path)
    vectors = []
    for v in _tables(rec, "bios_vectors", path):
        count = v.get("table_count")
        if not isinstance(count, int) or count < 0:
            raise ProfileError("%s: bios_vectors.table_count must be a whole number" % path)
        vectors.append((_hex(v.get("table_rom_addr"), "bios_vectors.table_rom_addr", path), count))
    exports = rec.get("runtime_exports", {})
    shell, deliver = (_hex(exports[k], "runtime_exports." + k, path) if k in exports else 0
                      for k in ("shell_entry_phys", "deliver_event_ret"))
    return Profile(copies, seeds, vectors, shell, deliver)


def find_profile(stem, explicit=None):
    """The profile named on the command line, else the one the toolkit ships
    for the image ("profiles/<stem>.toml" beside it), else None."""
    if explicit:
        return load_profile(explicit)
    shipped = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "profiles", stem + ".toml")
    return load_profile(shipped) if os.path.isfile(shipped) else None
