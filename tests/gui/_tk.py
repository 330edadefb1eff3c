"""Tk fixtures of the window tests: one root per test module, and the live
palette, pixel factor and display units given back after each test.

``private_root`` is a root on an X server of the module's own, for tests that
depend on which window is under a screen position or on screen pixels: the
test processes share one display, where their windows overlap.
"""

import os
import shutil
import subprocess
import tkinter as tk

import pytest

from qorvane.gui import widgets
from qorvane.units import SI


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
    """An X server of this test process, ended by the server itself when the
    process (its last client) goes: Tk keeps its display connection open
    after its last root is destroyed, and a server that ended under it would
    end the process."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    read, write = os.pipe()
    subprocess.Popen(["Xvfb", "-displayfd", str(write), "-terminate", "-screen", "0",
                      "1920x1080x24", "-dpi", "96", "-nolisten", "tcp"], pass_fds=(write,),
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            pytest.skip("Xvfb did not start")
        number += chunk
    os.close(read)
    return ":" + number.decode().strip()


@pytest.fixture(scope="module")
def private_root(_private_display):
    r = tk.Tk(screenName=_private_display)
    r.geometry("200x100+0+0")
    r.update()
    yield r
    r.destroy()


@pytest.fixture(autouse=True)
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
