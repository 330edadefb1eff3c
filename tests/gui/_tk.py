"""Tk fixtures of the window tests: one root per test module, and the live
palette, pixel factor and display units given back after each test of the
modules that ask for it (``pytest.mark.usefixtures("_restore_widget_state")``).
conftest.py offers the fixtures to every module of the folder.

``private_root`` is a root on an X server of the module's own, for tests that
depend on which window is under a screen position or on screen pixels: the
test processes share one display, where their windows overlap.

``entry_of`` and ``problem_lines`` read a form: the entry of a variable, and
the problem lines shown under its fields. ``click``, ``click_row`` and ``retype``
drive it with real pointer and key events.

``guard_focus_record`` makes every root and toplevel of the process leave
Tk's record of the display's focus window on no freed window when it is
destroyed, and keeps each destroyed root until ``free_retired_roots`` lets it
go on the main thread.
"""

import gc
import threading
import tkinter as tk
from tkinter import ttk

import pytest

from qorvane.gui import widgets
from qorvane.units import SI

from ._xserver import root_on, start_xvfb


_destroy = {tk.Tk: tk.Tk.destroy, tk.Toplevel: tk.Toplevel.destroy}


def _hand_focus_record(window):
    """Give the toplevel or root ``window``, when viewable and its
    application holds no focus, the focus, which Tk then clears from its
    display record as the window goes.

    Tk keeps one "focus window" record per display and thread, shared by the
    process's roots. A toplevel under the pointer while the X focus is the
    pointer root (no window manager) takes the focus implicitly; when the
    pointer leaves it Tk drops the application's focus but keeps the display
    record, and destroying the toplevel then leaves the record on a freed
    window, which the next ``focus_force`` follows."""
    try:
        if not window.tk.call("focus") and int(window.tk.call("winfo", "viewable", window._w)):
            window.tk.call("focus", "-force", window._w)
    except tk.TclError:
        pass


# Destroyed roots, kept until the main thread frees them. A root's Tcl
# interpreter may only be deleted by the thread that made it (else Tcl aborts
# the process: "async handler deleted by the wrong thread"), and a destroyed
# root left in reference cycles is freed by whichever thread's allocation
# starts the next automatic collection: a worker's, in the tests that run
# workers. The window itself has one root for its whole life.
_RETIRED = []


def _guarded(cls):
    def destroy(self):
        _hand_focus_record(self)
        _destroy[cls](self)
        if cls is tk.Tk:
            _RETIRED.append(self)
    destroy.__doc__ = _destroy[cls].__doc__
    return destroy


# Destroyed roots held before they are let go together: each collection of
# the whole heap costs a test of a full window about a tenth of its time.
_RETIRED_HELD = 4


def free_retired_roots(held=_RETIRED_HELD):
    """Let the roots destroyed so far go, and collect them here, once more than
    ``held`` wait; call it on the main thread (the window tests' conftest does
    before each test)."""
    if len(_RETIRED) > held and threading.current_thread() is threading.main_thread():
        _drop_python_commands(_RETIRED)
        _RETIRED.clear()
        gc.collect()


def _drop_python_commands(roots):
    """Delete the commands tkinter made for Python callables that the destroyed ``roots``'
    interpreters still hold (variable traces, ``bind_all`` and ``bind_class`` handlers,
    timers cancelled through Tcl). Each holds its callable, and through it the window, from
    C, where the collector cannot see it: without this every window a test process made
    would live until the process ends. tkinter names them by the callable's id, so they
    alone of an interpreter's commands begin with a digit. The variables of those
    interpreters are told their trace commands are gone (their release deletes them); what
    the windows kept out of the collector's walks is given back first, so that all of them
    are found (and freed by the collection after this)."""
    gc.unfreeze()
    interps = {id(r.tk) for r in roots}
    for o in gc.get_objects():
        if isinstance(o, tk.Variable) and id(getattr(o, "_tk", None)) in interps:
            o._tclCommands = None
    for r in roots:
        try:
            names = r.tk.splitlist(r.tk.call("info", "commands"))
        except tk.TclError:
            continue
        for name in names:
            if name[:1].isdigit():
                try:
                    r.tk.deletecommand(name)
                except tk.TclError:
                    pass


def guard_focus_record():
    """Make ``destroy`` of roots and toplevels leave the display's focus
    record clear (see ``_hand_focus_record``); the window tests' conftest
    calls it once per process."""
    for cls in _destroy:
        cls.destroy = _guarded(cls)


class Owner:
    """A collaborator of a stand-in window: the calls named in ``names`` go to
    the stand-in's own recording methods (``Owner(app, set="set_context")``)."""

    def __init__(self, app, **names):
        self._app, self._names = app, names

    def __getattr__(self, name):
        return getattr(self._app, self._names[name])


@pytest.fixture(scope="module")
def root():
    try:
        r = tk.Tk()
    except tk.TclError:
        pytest.skip("no display")
    r.geometry("200x100+0+0")
    r.update()
    yield r
    r.destroy()


@pytest.fixture(scope="session")
def _private_display():
    """An X server of this test process at the shared display's size and dpi."""
    return start_xvfb("-dpi", "96", screen="1920x1080x24")


@pytest.fixture(scope="module")
def private_root(_private_display):
    r = root_on(_private_display)
    r.geometry("200x100+0+0")
    r.update()
    yield r
    r.destroy()


@pytest.fixture
def _restore_widget_state():
    pal, f = dict(widgets.PAL), widgets.PX["f"]
    yield
    widgets.PAL.clear()
    widgets.PAL.update(pal)
    widgets.PX["f"] = f
    widgets.set_units(SI)


def pump(root, seconds=0.0):
    """Run the event loop for ``seconds`` (at least one pass)."""
    import time
    end = time.monotonic() + seconds
    root.update()
    while time.monotonic() < end:
        root.update()
        time.sleep(0.005)


class After:
    """Records ``after`` calls of a widget instead of scheduling them."""

    def __init__(self, widget):
        self.calls = []
        widget.after = self

    def __call__(self, ms, func=None, *args):
        self.calls.append((ms, func, args))
        return "after#%d" % len(self.calls)

    def run(self, i=-1):
        ms, func, args = self.calls[i]
        return func(*args)


def entry_of(w, var):
    """The entry below ``w`` whose text variable is ``var``, or None."""
    for c in w.winfo_children():
        if isinstance(c, ttk.Entry) and str(c.cget("textvariable")) == str(var):
            return c
        found = entry_of(c, var)
        if found is not None:
            return found
    return None


def problem_lines(w):
    """The texts of the problem lines shown below ``w``."""
    out = []
    for c in w.winfo_children():
        if isinstance(c, ttk.Label) and str(c.cget("style")) == "Bad.TLabel" \
                and c.winfo_manager() and str(c.cget("text")):
            out.append(str(c.cget("text")))
        out.extend(problem_lines(c))
    return out


KEY_NAMES = {" ": "space", "-": "minus", ".": "period", "/": "slash", "(": "parenleft",
             ")": "parenright", ",": "comma", "+": "plus"}


def press_keys(root, widget, keys):
    """Give ``widget`` the focus and press ``keys`` (key symbols, "Control-a") in it."""
    widget.focus_force()
    root.update()
    for k in keys:
        state = 4 if k.startswith("Control-") else 1 if len(k) == 1 and k.isupper() else 0
        widget.event_generate("<KeyPress>", keysym=k.split("-")[-1], state=state)
        root.update()


def click(root, widget, x=6, y=None):
    """A press and release of the left button at (x, y) in ``widget``."""
    root.update()
    y = widget.winfo_height() // 2 if y is None else y
    widget.event_generate("<Motion>", x=x, y=y, warp=True)
    widget.event_generate("<ButtonPress-1>", x=x, y=y)
    widget.event_generate("<ButtonRelease-1>", x=x, y=y)
    root.update()


def click_row(root, tree, item):
    """A click on the row ``item`` of the tree view ``tree``."""
    tree.see(item)
    root.update()
    x, y, _w, h = tree.bbox(item)
    click(root, tree, x + 4, y + h // 2)


def retype(root, entry, text):
    """Click ``entry``, select its text with Ctrl+A, type ``text`` and leave with Tab."""
    click(root, entry)
    press_keys(root, entry, ["Control-a"] + [KEY_NAMES.get(c, c) for c in text] + ["Tab"])
