"""The sample window of every themed control, looked at on the screen: the
painted corners sit on their surface colours."""

import tkinter as tk
from tkinter import ttk

import pytest

from qorvane.gui import widgets
from qorvane.gui.look import apply_look
from qorvane.gui.widgets import PAL
from tests.gui import _skin_sample
from tests.gui._tk import pump
from tests.gui.test_widgets_sample import colour_at, find, near

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(scope="module")
def root(private_root):
    # This module's windows are on the test process's own X server.
    return private_root

pytest.importorskip("PIL.ImageGrab")


@pytest.fixture(params=["light", "dark"])
def sample(request, root):
    apply_look(root, {"theme": request.param, "accent": "blue"})
    top = tk.Toplevel(root)
    _skin_sample.build(top, widgets.Icons(top))
    top.geometry("+0+0")
    pump(top, 0.1)
    yield top
    top.destroy()


def test_corners_sit_on_their_surfaces(sample):
    solve = find(sample, ttk.Button, text="Solve", style="Primary.TButton")
    h = solve.winfo_height()
    assert near(colour_at(solve, 0, 0), PAL["panel"], 3)
    assert near(colour_at(solve, 6, h // 2), PAL["accent"], 24)
    seg = find(sample, ttk.Frame, style="Segmented.TFrame")
    assert near(colour_at(seg, 0, 0), PAL["nav"], 2)
    assert near(colour_at(seg, seg.winfo_width() - 2, seg.winfo_height() // 2),
                PAL["segment_track"], 2)
    entry = find(sample, ttk.Entry, style="Invalid.TEntry")
    assert near(colour_at(entry, 0, 0), PAL["panel"], 2)
    assert near(colour_at(entry, entry.winfo_width() // 2, 3), PAL["invalid"], 2)
    card = find(sample, ttk.Frame, style="PanelCard.TFrame")
    assert near(colour_at(card, 0, 0), PAL["bg"], 6)
    assert near(colour_at(card, card.winfo_width() - 10, card.winfo_height() // 2),
                PAL["panel"], 2)


def test_switches_show_their_state(sample):
    on = find(sample, ttk.Checkbutton, text="On")
    off = find(sample, ttk.Checkbutton, text="Off")
    h = on.winfo_height()
    # The track's far end: the "on" colour under the right of the switch, the
    # "off" track colour under the left knob's opposite end.
    assert near(colour_at(on, 6, h // 2), PAL["switch_on"], 40)
    assert near(colour_at(off, 26, h // 2), PAL["switch_off"], 40)
