"""Windows destroyed in a window-test process leave Tk's display focus record
on no freed window: after a root or a toplevel that took the focus implicitly
from the pointer and lost it again is destroyed, and its memory is used
again, ``focus_force`` still gets the keys (it ended the process before)."""

import os
import subprocess
import sys

import pytest

from ._xserver import start_xvfb

# Runs in a process of its own on a new server, whose pointer rests at the
# screen's centre and whose X focus is the pointer root: a fault ends only
# that process.
_CHILD = r"""
import sys
import tkinter as tk
from tests.gui._tk import guard_focus_record

guard_focus_record()
root = tk.Tk()
root.geometry("200x100+0+0")
root.update()
gone = root if sys.argv[1] == "root" else tk.Toplevel(root)
seen = tk.StringVar(root)
gone.bind("<FocusIn>", lambda e: seen.set("in"))
gone.bind("<FocusOut>", lambda e: seen.set("out"))
x, y = root.winfo_pointerxy()
gone.geometry("400x300+%d+%d" % (max(x - 200, 0), max(y - 150, 0)))
root.wait_variable(seen)
print("implicit", seen.get(), flush=True)
gone.geometry("100x50+300+0")
root.wait_variable(seen)
print("left", seen.get(), flush=True)
gone.destroy()

later = tk.Tk() if gone is root else root
# strings of a window's size take the freed window's memory
for i in range(3000):
    later.tk.call("set", "filler%d" % i, "y" * 380)
entry = tk.Entry(later)
entry.pack()
later.update()
keys = []
entry.bind("<Key>", lambda e: keys.append(e.keysym))
entry.focus_force()
later.update()
entry.event_generate("<Key-a>")
later.update()
print("keys", *keys, flush=True)
later.destroy()
"""


@pytest.mark.parametrize("gone", ["root", "toplevel"])
def test_a_window_that_lost_an_implicit_focus_leaves_focus_force_working(gone):
    display = start_xvfb("-dpi", "96", screen="1920x1080x24")
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    child = subprocess.run([sys.executable, "-c", _CHILD, gone], cwd=here, capture_output=True,
                           text=True, timeout=60, env=dict(os.environ, DISPLAY=display))
    assert child.stdout.split("\n")[:3] == ["implicit in", "left out", "keys a"], (
        child.returncode, child.stdout, child.stderr[-2000:])
    assert child.returncode == 0, child.stderr[-2000:]
