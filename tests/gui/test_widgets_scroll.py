import sys
import tkinter as tk
from tkinter import ttk
from types import SimpleNamespace

import pytest

from qorvane.gui.widgets import PAL, ScrollFrame, wheel_router
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(scope="module")
def root(private_root):
    # This module's windows are on the test process's own X server.
    return private_root

VIEW = 200   # visible height of the canvas


@pytest.fixture
def frame(root):
    top = tk.Toplevel(root)
    top.geometry("300x%d+700+0" % VIEW)
    sf = ScrollFrame(top)
    sf.pack(fill="both", expand=True)
    content = tk.Frame(sf.inner, height=10, width=10)
    content.pack(fill="x")
    pump(top)
    yield sf, content
    top.destroy()
    for sequence in ("<MouseWheel>", "<Button-4>", "<Button-5>"):
        root.unbind_all(sequence)


def set_height(sf, content, total):
    """Make the requested height of ``inner`` exactly ``total`` pixels."""
    content.configure(height=total - 24)        # inner's padding: 12 above, 12 below
    pump(sf)
    assert sf.inner.winfo_reqheight() == total


def shown(sf):
    return bool(sf.bar.winfo_manager())


def test_widget_tree(frame):
    sf, content = frame
    assert isinstance(sf.canvas, tk.Canvas)
    assert str(sf.cget("style")) == "Panel.TFrame" and str(sf.inner.cget("style")) == "Panel.TFrame"
    assert sf.canvas.cget("background") == PAL["panel"]
    assert [int(float(str(p))) for p in sf.inner.cget("padding")] == [14, 12]
    assert sf.canvas.type(sf.win) == "window"
    assert sf.on_content is None
    assert not shown(sf)


@pytest.mark.parametrize("extra, bar", [(0, False), (2, False), (3, True), (100, True)])
def test_bar_only_when_content_is_taller(frame, extra, bar):
    sf, content = frame
    set_height(sf, content, sf.canvas.winfo_height() + extra)
    assert shown(sf) is bar


def test_growing_and_shrinking(frame):
    sf, content = frame
    wide = sf.inner.winfo_width()
    assert wide == sf.canvas.winfo_width() == 300
    set_height(sf, content, 600)
    assert shown(sf)
    assert sf.inner.winfo_width() == sf.canvas.winfo_width() == 300 - sf.bar.winfo_width()
    assert sf.bar.winfo_x() == sf.canvas.winfo_width()
    sf.canvas.yview_moveto(0.05)
    set_height(sf, content, 100)
    assert not shown(sf)
    assert sf.canvas.yview()[0] == 0.0
    assert sf.inner.winfo_width() == 300
    assert sf.canvas.cget("scrollregion") != ""


def test_clear_and_on_content(frame):
    sf, content = frame
    calls = []
    sf.on_content = lambda: calls.append(shown(sf))
    set_height(sf, content, 600)
    assert calls and calls[-1] is True
    sf.canvas.yview_moveto(0.5)
    del calls[:]
    sf.clear()
    assert sf.inner.winfo_children() == []
    assert sf.canvas.yview()[0] == 0.0
    tk.Frame(sf.inner, height=20).pack()      # the next size change of the content
    pump(sf)
    assert calls and not any(calls)
    sf.clear()                      # an empty frame only scrolls to the top
    assert sf.canvas.yview()[0] == 0.0


def test_widening_widens_the_content(frame):
    sf, content = frame
    sf.winfo_toplevel().geometry("500x%d" % VIEW)
    pump(sf)
    assert sf.inner.winfo_width() == 500


@pytest.mark.parametrize("depth", [0, 3], ids=["in the content", "in nested groups"])
def test_content_made_after_the_frame_is_shown_is_fitted(frame, depth):
    """A row too wide for the frame, made in one go while the frame shows (a step
    panel built anew), flows once it is laid out: a fit asked for by the new size
    of the content ran before its widgets were mapped and left the button short."""
    sf, _content = frame
    sf.fits = True
    host = sf.inner
    for _ in range(depth):
        host = ttk.Frame(host)
        host.pack(fill="x")
    row = ttk.Frame(host)
    row.pack(fill="x")
    label = ttk.Label(row, text="The name of a material, long enough to wrap", wraplength=160)
    label.pack(side="left", fill="x", expand=True)
    button = ttk.Button(row, text="Material library...")
    button.pack(side="right")
    for _ in range(6):
        sf.update()
    assert label.winfo_reqwidth() + button.winfo_reqwidth() > row.winfo_width()
    assert button.winfo_width() + 1 >= button.winfo_reqwidth()
    assert button.winfo_rootx() + button.winfo_width() <= (sf.canvas.winfo_rootx()
                                                           + sf.canvas.winfo_width())


def test_style_option_is_refused(root):
    with pytest.raises(TypeError, match="style"):
        ScrollFrame(root, style="Nav.TFrame")


def test_recolour(frame):
    sf, content = frame
    PAL["panel"] = "#123456"
    sf.recolour()
    assert sf.canvas.cget("background") == "#123456"


def bound(root):
    return {s: root.bind_all(s) for s in ("<MouseWheel>", "<Button-4>", "<Button-5>")}


def test_wheel_is_taken_while_the_pointer_is_over_the_canvas(root, frame):
    sf, content = frame
    other = ScrollFrame(sf.winfo_toplevel())
    sf.canvas.event_generate("<Enter>")
    assert all(bound(root).values())
    other.canvas.event_generate("<Enter>")
    sf.canvas.event_generate("<Leave>")      # leaving the first frame for the second
    other.canvas.event_generate("<Enter>")
    assert all(bound(root).values())
    other.canvas.event_generate("<Leave>")
    assert not any(bound(root).values())


@pytest.mark.parametrize("platform, delta, units", [
    ("win32", 120, -2), ("win32", 30, -2), ("win32", -120, 2),
    ("darwin", 3, -3), ("darwin", -1, 1), ("linux", 120, -2),
])
def test_wheel_steps(monkeypatch, frame, platform, delta, units):
    sf, content = frame
    monkeypatch.setattr(sys, "platform", platform)
    calls = []
    sf.canvas.yview_scroll = lambda n, what: calls.append((n, what))
    sf._wheel(SimpleNamespace(delta=delta))
    assert calls == [(units, "units")]


def test_buttons_four_and_five(root, frame):
    sf, content = frame
    calls = []
    sf.canvas.yview_scroll = lambda n, what: calls.append((n, what))
    sf._bind_wheel(True)
    content.event_generate("<Button-4>")
    content.event_generate("<Button-5>")
    assert calls == [(-2, "units"), (2, "units")]


def test_one_turn_scrolls_once(root, frame):
    """The panel scrolls once per turn over it, and not at all for a turn
    that the window's router hands to a view."""
    sf, content = frame
    set_height(sf, content, 1000)
    view = tk.Canvas(sf.inner, width=50, height=50)
    view.pack(before=content)
    pump(sf)
    views = []
    wheel_router(sf).register(view, lambda *a: views.append(a[1]))
    scrolls = []
    real = sf.canvas.yview_scroll
    sf.canvas.yview_scroll = lambda n, what: (scrolls.append(n), real(n, what))
    sf.canvas.event_generate("<Enter>")
    vx, vy = view.winfo_rootx() + 5, view.winfo_rooty() + 5
    content.event_generate("<MouseWheel>", delta=-120, rootx=vx, rooty=vy, x=5, y=5)
    pump(sf)
    assert scrolls == [] and len(views) == 1
    x, y = content.winfo_rootx() + 5, content.winfo_rooty() + 5
    content.event_generate("<MouseWheel>", delta=-120, rootx=x, rooty=y, x=5, y=5)
    pump(sf)
    assert scrolls == [2] and len(views) == 1
    assert sf.canvas.yview()[0] > 0


def _field(parent, kind):
    if kind == "choice":
        w = ttk.Combobox(parent, values=("a", "b", "c"), state="readonly")
    else:
        w = ttk.Spinbox(parent, from_=0, to=9, increment=1)
    w.set("b" if kind == "choice" else "4")
    return w


@pytest.mark.parametrize("kind", ["choice", "spin"])
@pytest.mark.parametrize("sequence, options", [("<Button-5>", {}),
                                               ("<MouseWheel>", {"delta": -120})])
def test_a_turn_over_a_field_scrolls_the_panel_and_leaves_the_value(root, frame, kind,
                                                                     sequence, options):
    sf, content = frame
    set_height(sf, content, 1000)
    field = _field(sf.inner, kind)
    field.pack(before=content)
    pump(sf)
    value = field.get()
    sf.canvas.event_generate("<Enter>")
    x, y = field.winfo_rootx() + 5, field.winfo_rooty() + 5
    field.event_generate(sequence, rootx=x, rooty=y, x=5, y=5, **options)
    pump(sf)
    assert field.get() == value
    assert sf.canvas.yview()[0] > 0


@pytest.mark.parametrize("kind, stepped", [("choice", "c"), ("spin", "3")])
@pytest.mark.parametrize("sequence, options", [("<Button-5>", {}),
                                               ("<MouseWheel>", {"delta": -120})])
def test_a_field_outside_a_scroll_frame_still_steps_with_the_wheel(root, frame, kind, stepped,
                                                                    sequence, options):
    sf, _content = frame
    field = _field(sf.winfo_toplevel(), kind)
    field.pack()
    pump(sf)
    field.event_generate(sequence, **options)
    pump(sf)
    assert field.get() == stepped


def test_a_field_whose_path_reads_as_tcl_steps_as_any_other(root, frame):
    # the path goes to Tk's binding as a value: brackets or spaces in it run nothing
    sf, _content = frame
    field = ttk.Combobox(sf.winfo_toplevel(), values=("a", "b", "c"), state="readonly",
                         name="f [error ran] $x")
    field.set("b")
    field.pack()
    pump(sf)
    field.event_generate("<MouseWheel>", delta=-120)
    pump(sf)
    assert field.get() == "c"
