"""The window program's entry: ``qorvane-gui [options] [--] [project]``.

An argument that names an existing file or folder is the project to open, also
when it begins with "-" (a file named ``--create-shortcut``), and so is every
argument after ``--``.

``main`` parses the command line, runs the shortcut actions (which end at
once, loading nothing heavy), loads the settings, applies the look to a
withdrawn root, shows the splash while NumPy, the solver library,
Matplotlib and Gmsh are found and the main window is built, then opens the
project or example asked for (or the start window) and runs the main loop.
Importing this module loads only light modules.
"""

import argparse
import gc
import importlib
import os
import sys
import tkinter as tk
from tkinter import messagebox

from qorvane import display_version as __version__
from qorvane.gui import settings as S
from qorvane.gui.i18n import tr

APP_ID = "Qorvane.Desktop"


def _parser():
    p = argparse.ArgumentParser(prog="qorvane-gui", description="Qorvane desktop application")
    p.add_argument("project", nargs="?", help="project file (.qorvane) to open")
    p.add_argument("--example", type=int, metavar="N", help="open example number N (1-based)")
    p.add_argument("--no-splash", action="store_true", help="start without the loading screen")
    p.add_argument("--create-shortcut", action="store_true",
                   help="make Qorvane shortcuts and exit")
    p.add_argument("--no-desktop", action="store_true",
                   help="with --create-shortcut: none on the desktop")
    p.add_argument("--no-menu", action="store_true",
                   help="with --create-shortcut: none in the menu")
    p.add_argument("--remove-shortcut", action="store_true",
                   help="remove Qorvane shortcuts and exit")
    return p


#: The options that take a value: the argument after one is that value.
_VALUED = ("--example",)


def _files_last(argv):
    """``argv`` with each argument that names an existing path (and is no option's
    value) moved after a "--", where the parser takes it as the project, whatever
    it begins with."""
    out, files, value = [], [], False
    for i, a in enumerate(argv):
        if a == "--" and not value:
            files += argv[i + 1:]
            break
        if not value and a.startswith("-") and os.path.lexists(a):
            files.append(a)
        else:
            out.append(a)
        value = not value and a in _VALUED
    return out + ["--"] + files if files else out


def _dpi_aware():
    if sys.platform != "win32":
        return
    import ctypes
    try:
        ctypes.windll.shell32.SetCurrentProcessExplicitAppUserModelID(APP_ID)
    except Exception:
        pass
    try:
        ctypes.windll.shcore.SetProcessDpiAwareness(1)
    except Exception:
        try:
            ctypes.windll.user32.SetProcessDPIAware()
        except Exception:
            pass


def _freeze_start_up():
    """Keep what the start-up made (modules, the window, its widgets and images: about
    nine tenths of the objects the collector tracks) out of the garbage collector's walks.
    It lives as long as the window, and each full collection walked it: 50-65 ms of the Tk
    thread whenever one fell into the window's work (a step shown, a field drawn), against
    under 5 ms for what is made after."""
    gc.collect()
    gc.freeze()


def main(argv=None):
    """Run the window program with ``argv`` (the process's arguments when None);
    0 once the window has closed."""
    args = _parser().parse_args(_files_last(sys.argv[1:] if argv is None else list(argv)))
    if args.create_shortcut or args.remove_shortcut:
        # only the shortcut options need it
        from qorvane.gui import shortcut as sc
        if args.remove_shortcut:
            print(sc.remove_shortcut())
        else:
            print(sc.create_shortcut(not args.no_desktop, not args.no_menu))
        return 0
    _dpi_aware()
    settings = S.load()
    root = tk.Tk()
    root.withdraw()
    # each load comes at its stage of the start-up, behind the splash
    from qorvane.gui.look import apply_look
    apply_look(root, settings)
    splash = None
    if settings.get("splash", True) and not args.no_splash:
        # only when the splash is shown
        from qorvane.gui.splash import Splash
        splash = Splash(root, __version__, show_tip=bool(settings.get("tips", True)))

    def step(text, percent):
        if splash is not None:
            splash.step(text, percent)

    step(tr("Loading the solvers ..."), 15)
    importlib.import_module("numpy")
    importlib.import_module("qorvane._core")
    step(tr("Loading the plotting library ..."), 40)
    import matplotlib
    matplotlib.use("TkAgg")
    import matplotlib.backends.backend_tkagg  # noqa: F401
    step(tr("Looking for Gmsh ..."), 60)
    # each load comes at its stage of the start-up, behind the splash
    from qorvane.geometry import find_gmsh
    find_gmsh()
    step(tr("Building the window ..."), 75)
    # each load comes at its stage of the start-up, behind the splash
    from qorvane.gui.app import App
    from qorvane.gui.i18n import configure_matplotlib, language
    configure_matplotlib(language())
    app = App(root, settings, styled=True)
    _freeze_start_up()
    step(tr("Ready."), 100)
    if splash is not None:
        splash.close()
    root.deiconify()
    root.lift()
    root.after_idle(app.runs.warm_plot)
    _open_requested(app, root, args, settings)
    root.mainloop()
    return 0


def _open_requested(app, root, args, settings):
    """The project or example of the command line, or the start window. A project is
    opened as File > Open opens it (the same checks, boxes and meshing): a file the
    window cannot show leaves the blank study instead of ending the program, and a
    project whose geometry step needs the user (a mesh file that moved) is not meshed."""
    if args.project:
        app.document.open(args.project)
        return
    if args.example is not None:
        count = app.examples.example_count()
        if not 1 <= args.example <= count:
            messagebox.showerror(tr("Open example"), _example_range(args.example, count),
                                 parent=root)
            return
        app.examples.open_template(args.example - 1)
        return
    if settings.get("start_window", True):
        # its pictures are painted on workers meanwhile
        from qorvane.gui import welcomewin
        welcomewin.paint_ahead(app)
        root.after(300, app.examples.start_window)


def _example_range(n, count):
    if count == 0:
        return tr("There is no example {n}: this version has no built-in examples.").format(n=n)
    return tr("There is no example {n}: the examples are numbered 1 to {count}.").format(
        n=n, count=count)


def run(argv=None):
    """``main`` as a command: its result is the exit status; an error that
    leaves ``main`` is reported in one line on standard error, status 1
    (``QORVANE_DEBUG=1`` shows the traceback instead)."""
    try:
        return main(argv)
    except KeyboardInterrupt:
        return 130
    except Exception as e:
        import os
        if os.environ.get("QORVANE_DEBUG"):
            raise
        print("qorvane-gui: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
