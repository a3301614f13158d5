"""A project folder for the setup host: the demo's game description beside a
toolkit command-line script given by the test."""
import os
import shutil
import tempfile


def make_project(test, prefix, source, cli_text):
    """A fresh folder (removed after the test) holding project/ with the
    demo's game.toml and seeds.txt and lumivane/lumivane_cli.py; answers
    (folder, project root)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, folder, True)
    root = os.path.join(folder, "project")
    os.makedirs(os.path.join(root, "lumivane"))
    for name in ("game.toml", "seeds.txt"):
        shutil.copy(os.path.join(source, "demo", name), root)
    with open(os.path.join(root, "lumivane", "lumivane_cli.py"), "w") as f:
        f.write(cli_text)
    return folder, root
