"""The parts of "game.toml" code generation reads: the game's identity and
executable, its discs and accepted dumps, and the [recompiler] section."""

import os
import re
import tomllib


class GameTomlError(Exception):
    pass


class VsyncQuery:
    """The game's video-blank query routine, which native code hands to the
    runtime's replacement: its address and the variables it reads."""
    KEYS = ("func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr", "timer1_cache_addr")

    def __init__(self, func, counter, gpustat_ptr, timer1_ptr, timer1_cache, horizon_any):
        self.func, self.counter, self.gpustat_ptr = func, counter, gpustat_ptr
        self.timer1_ptr, self.timer1_cache, self.horizon_any = timer1_ptr, timer1_cache, horizon_any


def read_vsync_query(doc, path):
    """[load_accel.vsync_query] of a game description, or None without one."""
    accel = doc.get("load_accel")
    if accel is None:
        return None
    if not isinstance(accel, dict) or not isinstance(accel.get("vsync_query", {}), dict):
        raise GameTomlError("%s: [load_accel] and [load_accel.vsync_query] must be tables" % path)
    q = accel.get("vsync_query")
    if q is None:
        return None
    given = [k for k in VsyncQuery.KEYS if k in q]
    if len(given) not in (0, len(VsyncQuery.KEYS)):
        raise GameTomlError("%s: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, "
                            "and timer1_cache_addr must be set together" % path)
    if not given:
        return None
    values = [_hex(q[k], "load_accel.vsync_query." + k) for k in VsyncQuery.KEYS]
    any_site = q.get("event_horizon_any", False)
    if not isinstance(any_site, bool):
        raise GameTomlError("%s: load_accel.vsync_query.event_horizon_any must be true or false" % path)
    return VsyncQuery(*values, horizon_any=any_site)


def read_option_stores(game_toml_path):
    """The guest stores that give the persistent options of "game_options.toml"
    (beside the game description) their first values: sorted addresses, and a
    note when the file could not be used (the runtime then ignores it too)."""
    path = os.path.join(os.path.dirname(os.path.abspath(game_toml_path)), "game_options.toml")
    if not os.path.isfile(path):
        return [], None
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        pcs = set()
        for o in doc.get("option", []):
            if isinstance(o, dict) and "init_store_pc" in o:
                pcs.add(_hex(o["init_store_pc"], "game_options init_store_pc"))
        return sorted(pcs), None
    except (OSError, tomllib.TOMLDecodeError, GameTomlError, AttributeError) as e:
        return [], "%s ignored: %s" % (path, e)


def derive_out_stem(exe_text):
    name = re.split(r"[\\/]", exe_text)[-1] if exe_text else ""
    low = name.lower()
    if low.endswith(".bin") or low.endswith(".exe"):
        name = name[:-4]
    return name


def _resolve(root, text):
    path = text if os.path.isabs(text) else os.path.join(root, text)
    return os.path.abspath(path)


def _hex(value, field):
    if not isinstance(value, str):
        raise GameTomlError("%s must be a hexadecimal string" % field)
    text = value.strip()
    try:
        return int(text[2:] if text[:2].lower() == "0x" else text, 16) & 0xFFFFFFFF
    except ValueError:
        raise GameTomlError("%s: '%s' is not hexadecimal" % (field, value))


class GameToml:
    def __init__(self, path, root):
        self.path = os.path.abspath(path)
        self.root = os.path.abspath(root)
        try:
            with open(path, "rb") as f:
                doc = tomllib.load(f)
        except OSError as e:
            raise GameTomlError("cannot read %s: %s" % (path, e.strerror))
        except tomllib.TOMLDecodeError as e:
            raise GameTomlError("%s: %s" % (path, e))
        self.doc = doc
        game = doc.get("game", doc.get("program"))
        if not isinstance(game, dict):
            raise GameTomlError("%s: missing [game] (or [program]) block" % self.path)
        self.name = str(game.get("name", ""))
        self.id = str(game.get("id", ""))
        self.exe_text = str(game.get("exe", game.get("rom", "")))
        discs = game.get("discs")
        if discs is None and "disc" in game:
            discs = [game["disc"]]
        self.discs = [_resolve(self.root, d) for d in (discs or []) if isinstance(d, str) and d]
        self.required_sha256 = [str(s).lower() for s in game.get("required_disc_sha256", [])]
        rec = doc.get("recompiler", {})
        if not isinstance(rec, dict):
            raise GameTomlError("%s: [recompiler] must be a table" % self.path)
        self.seeds_path = _resolve(self.root, rec["seeds"]) if isinstance(rec.get("seeds"), str) else None
        self.out_dir = _resolve(self.root, str(rec.get("out_dir", "generated")))
        self.out_stem = str(rec["out_stem"]) if "out_stem" in rec else derive_out_stem(self.exe_text)
        self.patches = []
        for p in rec.get("patch", []):
            if not isinstance(p, dict):
                raise GameTomlError("%s: [[recompiler.patch]] entries must be tables" % self.path)
            self.patches.append((_hex(p.get("address"), "recompiler.patch.address"),
                                 _hex(p.get("expected"), "recompiler.patch.expected"),
                                 _hex(p.get("replacement"), "recompiler.patch.replacement")))

        self.vsync_query = read_vsync_query(doc, self.path)
        self.option_stores, self.option_note = read_option_stores(self.path)

    def boot_names(self):
        """Names of the boot executable the description accepts (upper case)."""
        names = set()
        if self.exe_text:
            names.add(re.split(r"[\\/]", self.exe_text)[-1].split(";")[0].upper())
        if self.id:
            names.add(self.id.upper())
        return names
