"""Qorvane terminal console.

    python -m qorvane                 interactive console (IPython if installed, else the
                                      standard console with tab completion and history)
    python -m qorvane script.py ...   run a script (add -i before it to stay in the console)
    python -m qorvane -c "code"       run a code string
    python -m qorvane --cheatsheet [topic] | --references [topic] | --examples | --version

Scripts, code strings and the console start with the scripting names preloaded.
The console command of the qorvane command-line tool (qorvane console ...) does the same.
Errors are reported without control characters: a name from a received project cannot
move the cursor, retitle or clear the terminal.
"""

import argparse
import importlib
import os
import stat
import sys
import unicodedata


def _parser():
    p = argparse.ArgumentParser(prog="python -m qorvane",
                                description="Qorvane interactive console and script runner")
    p.add_argument("script", nargs="?", help="Python script to run")
    p.add_argument("args", nargs=argparse.REMAINDER, help="arguments passed to the script")
    p.add_argument("-c", dest="command", help="run a code string")
    p.add_argument("-i", dest="inspect", action="store_true",
                   help="stay in the console after the script")
    p.add_argument("--plain", action="store_true",
                   help="use the standard Python console even if IPython exists")
    p.add_argument("--cheatsheet", nargs="?", const="", metavar="TOPIC",
                   help="print the cheat sheet")
    p.add_argument("--references", nargs="?", const="", metavar="TOPIC",
                   help="print the reference list")
    p.add_argument("--examples", action="store_true", help="list the bundled examples")
    p.add_argument("--example", metavar="NAME", help="run a bundled example")
    p.add_argument("--version", action="store_true")
    return p


def main(argv=None):
    """Run the console command line; returns 0 (a bad command line exits with 2)."""
    parser = _parser()
    a = parser.parse_args(argv)
    sys.excepthook = report_error
    import qorvane as ox

    if a.version:
        print("qorvane " + str(ox.__version__) + " (" + str(ox.display_version) + ")")
        return 0
    if a.cheatsheet is not None:
        ox.cheatsheet(a.cheatsheet or None)
        return 0
    if a.references is not None:
        ox.references(a.references or None)
        return 0
    if a.examples:
        ox.examples()
        return 0
    ns = namespace()
    ns["__name__"] = "__main__"
    if a.example:
        ns.update(ox.run_example(a.example))
    elif a.command:
        exec(compile(a.command, "<command>", "exec"), ns, ns)
    elif a.script:
        import runpy

        if not os.path.isfile(a.script):
            parser.error("cannot open the script " + repr(a.script)
                         + ": there is no such file; check the name and the folder")
        if _project_file(a.script):
            # run as Python, its text ended in "name 'true' is not defined", or in nothing
            parser.error("cannot run the project file " + repr(a.script) + " as a script: "
                         "open it in the window with qorvane-gui, or read it in a script "
                         "with qorvane.gui.project.load and solve it with Study.from_project")

        sys.argv = [a.script, *a.args]
        ns.update(runpy.run_path(a.script, init_globals=ns, run_name="__main__"))
    else:
        interact(ns, a.plain)
        return 0
    if a.inspect:
        interact(ns, a.plain)
    return 0


#: How much of a file is read to tell a project file from a script.
_HEAD = 65536


def _project_file(path):
    """Whether the file ``path`` is a project file: named .qorvane, or a text beginning with
    a JSON record that names its analysis in its first _HEAD bytes (no Python script
    does both)."""
    if path.lower().endswith(".qorvane"):
        return True
    try:
        with open(path, "rb") as f:
            head = f.read(_HEAD)
    except OSError:
        return False  # the run says why it cannot be read
    return head.lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"{") and b'"analysis"' in head


def terminal_text(text):
    """``text`` with every control character except line breaks and tabs dropped (the
    escape that starts a terminal command among them)."""
    return "".join(c for c in text if c in "\n\t" or unicodedata.category(c) != "Cc")


def report_error(kind, value, tb):
    """The console's report of an error that no code caught (``sys.excepthook``): the
    traceback as Python writes it, as :func:`terminal_text`."""
    import traceback

    sys.stderr.write(terminal_text("".join(traceback.format_exception(kind, value, tb))))
    sys.stderr.flush()


def clean_exception(value):
    """Drop control characters, in place, from the text that the exception ``value`` and
    the exceptions chained to it print: their arguments, file names and notes (IPython
    formats the message itself, with colours of its own that must stay)."""
    seen = set()
    while value is not None and id(value) not in seen:
        seen.add(id(value))
        value.args = tuple(terminal_text(a) if isinstance(a, str) else a for a in value.args)
        for name in ("filename", "filename2", "strerror"):
            if isinstance(getattr(value, name, None), str):
                setattr(value, name, terminal_text(getattr(value, name)))
        notes = getattr(value, "__notes__", None)
        if isinstance(notes, list):
            value.__notes__ = [terminal_text(n) if isinstance(n, str) else n for n in notes]
        value = value.__cause__ or value.__context__


def clean_errors_of(shell):
    """Make the IPython ``shell`` report every error as :func:`clean_exception` leaves it."""
    show = shell.showtraceback

    def showtraceback(exc_tuple=None, *args, **kwargs):
        value = (exc_tuple or sys.exc_info())[1]
        if isinstance(value, BaseException):
            clean_exception(value)
        return show(exc_tuple, *args, **kwargs)

    shell.showtraceback = showtraceback


def namespace():
    """A new dictionary of the names every console, script and code string starts with."""
    import numpy as np

    import qorvane as ox
    from qorvane import plot

    ns = {"ox": ox, "np": np, "plot": plot}
    for name in ("Mesh", "Geometry", "open_geometry", "mesh_quality", "Elasticity",
                 "Conduction", "Flow", "parabolic", "drag_lift", "reynolds", "cheatsheet",
                 "references", "examples", "show_example", "run_example"):
        ns[name] = getattr(ox, name)
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        pass
    else:
        ns["plt"] = plt
    return ns


def banner():
    """The console's five-line greeting."""
    import qorvane as ox

    gmsh = ox.find_gmsh()
    try:
        importlib.import_module("matplotlib")
        mpl = "matplotlib available"
    except ImportError:
        mpl = "matplotlib not installed (pip install matplotlib for plots)"
    return ("Qorvane " + str(ox.display_version) + " console (Python " + sys.version.split()[0]
            + ")\nPreloaded: ox, np, plot, plt, Mesh, Geometry, open_geometry, mesh_quality,"
            " Elasticity, Conduction, Flow\nHelp: cheatsheet(), cheatsheet('cfd'), references(),"
            " examples(), help(Flow)\nGmsh: "
            + (gmsh if gmsh else "not found (Geometry.mesh needs it; set QORVANE_GMSH)")
            + "; " + mpl
            + "\nCtrl+C interrupts a running solve and keeps the partial solution; Ctrl+D exits.")


def interact(ns, plain=False, show_banner=True):
    """An interactive session working in `ns`: IPython unless `plain` or not installed,
    else the standard console with Tab completion and a lasting history."""
    if not plain:
        try:
            from IPython import start_ipython

            from traitlets.config import Config

            if show_banner:
                print(banner())
            config = Config()
            config.InteractiveShellApp.exec_lines = [
                "import qorvane.console as _qc; _qc.clean_errors_of(get_ipython()); del _qc"]
            start_ipython(argv=["--no-banner"], user_ns=ns, config=config)
            return
        except ImportError:
            pass
    _history()
    try:
        import readline
        import rlcompleter

        # The default completer reads the names of __main__, not of the session.
        readline.set_completer(rlcompleter.Completer(ns).complete)
    except ImportError:
        pass
    import code

    code.interact(banner=banner() if show_banner else "", local=ns, exitmsg="")


def _history():
    """Tab completion and the history file ~/.qorvane_history, where line editing exists."""
    try:
        import atexit
        import readline
        importlib.import_module("rlcompleter")      # installs the name completer

        readline.parse_and_bind("tab: complete")
        path = os.path.join(os.path.expanduser("~"), ".qorvane_history")
        try:
            if _regular(path):
                readline.read_history_file(path)
        except OSError:
            pass
        readline.set_history_length(5000)
        atexit.register(lambda: _save(readline, path))
    except ImportError:
        pass


def _regular(path):
    """Whether ``path`` is a regular file (links followed). A pipe or a device there
    is neither read nor written: opening it could wait for ever."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def _save(readline, path):
    try:
        if _regular(path) or not os.path.exists(path):
            readline.write_history_file(path)
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
