"""The main window as a user's first start makes it, for the benches that time the
window's own code."""

import os
import tempfile

import _skip


def main_window(geometry):
    """A fresh home folder, a Tk root of ``geometry`` and the main window (`App`) on it at
    the default settings, the start window off and the light look, the objects of the
    start-up kept out of the garbage collector's walks as the launcher keeps them:
    (root, app), or the exit status of a bench that cannot run (no display)."""
    import tkinter as tk
    home = tempfile.mkdtemp(prefix="qorvane_bench_")
    os.environ.update(QORVANE_HOME=home, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))
    try:
        root = tk.Tk()
    except tk.TclError:
        return _skip.not_checked("no display")
    from qorvane.gui import settings as settings_mod
    from qorvane.gui.app import App
    from qorvane.gui.look import apply_look

    root.geometry(geometry)
    s = settings_mod.load()
    s.update(start_window=False, theme="light")
    apply_look(root, s, matplotlib=True)
    app = App(root, s, styled=True)
    # what the start-up made stays out of the collector's walks, as the launcher leaves it
    from qorvane.gui.start import _freeze_start_up
    _freeze_start_up()
    return root, app


def design_window(geometry):
    """`main_window` in the Design workspace as a new drawing opens it, its sketch plane
    choice cancelled: (root, app), or the exit status of a bench that cannot run."""
    import time
    opened = main_window(geometry)
    if isinstance(opened, int):
        return opened
    root, a = opened

    def settle():
        end = time.monotonic() + 0.3
        while time.monotonic() < end:
            root.update()
            time.sleep(0.005)

    settle()
    a.new_drawing()
    settle()
    a.workspaces.design.cancel_plane()
    settle()
    return root, a
