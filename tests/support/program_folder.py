"""The program in a folder of a test's own, as tests/session/program_run.h
places it for the C++ tests: beside what a fresh build puts beside it (the
files it ships, the demo's game description, the overlay toolchain), so that
what a run reads or leaves beside the program (settings.toml, keybinds.ini,
mods/state.toml, card files) is the test's own and never what another run
left in the build folder."""
import os
import shutil


def own_program(program, folder):
    """Places the program in folder (made when missing); answers its path
    there. The program is a hard link where one can be made, so the path the
    program finds for itself lies in folder too."""
    build, name = os.path.dirname(program), os.path.basename(program)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    try:
        os.link(program, path)
    except OSError:
        shutil.copy2(program, path)
    with open(os.path.join(build, "shipped_files.txt")) as f:
        shipped = f.read().split()
    for rel in shipped + ["shipped_files.txt", "overlay_toolchain", name + ".game.toml"]:
        if os.path.lexists(os.path.join(build, rel)):
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            os.symlink(os.path.join(build, rel), os.path.join(folder, rel))
    return path
