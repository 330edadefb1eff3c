"""The sample window of every styled widget, looked at pixel by pixel."""

import tkinter as tk

import pytest

from qorvane.gui import widgets
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import PAL
from tests.gui import _sample
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(scope="module")
def root(private_root):
    # This module's windows are on the test process's own X server.
    return private_root

ImageGrab = pytest.importorskip("PIL.ImageGrab")


def colour_at(widget, dx=3, dy=3):
    x, y = widget.winfo_rootx() + dx, widget.winfo_rooty() + dy
    r, g, b = ImageGrab.grab(bbox=(x, y, x + 1, y + 1), xdisplay=widget.winfo_screen()).convert("RGB").getpixel((0, 0))
    return "#%02X%02X%02X" % (r, g, b)


def near(a, b, tol):
    return all(abs(int(a[i:i + 2], 16) - int(b[i:i + 2], 16)) <= tol for i in (1, 3, 5))


def find(parent, cls, **options):
    for w in parent.winfo_children():
        if isinstance(w, cls) and all(str(w.cget(k)) == v for k, v in options.items()):
            return w
        hit = find(w, cls, **options)
        if hit is not None:
            return hit
    return None


@pytest.fixture
def sample(root):
    apply_look(root, {"theme": "dark", "units": {"preset": "mm"}})
    top = tk.Toplevel(root)
    icons = widgets.Icons(top)
    _sample.build(top, icons)
    top.geometry("+0+0")
    pump(top, 0.1)
    yield top
    top.destroy()


def test_surfaces_take_the_palette(root, sample):
    ttk = widgets.ttk
    solve = find(sample, ttk.Button, text="Solve", style="Primary.TButton")
    checks = [
        (find(sample, ttk.Frame, style="Chrome.TFrame"), "chrome"),
        (find(sample, ttk.Frame, style="Nav.TFrame"), "nav"),
        (find(sample, ttk.Label, text="Mesh ready.", style="Ok.TLabel"), "panel"),
    ]
    for widget, key in checks:
        assert colour_at(widget) == PAL[key], (widget, key)
    assert colour_at(find(sample, ttk.Frame, style="TabLine.TFrame"), 3, 1) == PAL["accent"]
    # The painted button: its body in the accent, its corner on the panel.
    assert near(colour_at(solve, 6, solve.winfo_height() // 2), PAL["accent"], 16)
    assert near(colour_at(solve, 0, 0), PAL["panel"], 2)
    canvas = find(sample, tk.Canvas)
    assert colour_at(canvas, 2, canvas.winfo_height() - 3) == PAL["panel"]


def test_restyling_repaints_open_widgets(root, sample):
    label = find(sample, widgets.ttk.Label, text="Mesh ready.", style="Ok.TLabel")
    before = colour_at(label)
    apply_look(root, {"theme": "light", "accent": "blue"})
    pump(sample, 0.05)
    assert before != colour_at(label) == PAL["panel"] == "#FFFFFF"
    assert colour_at(find(sample, widgets.ttk.Frame, style="TabLine.TFrame"), 3, 1) == "#1F7AE0"
