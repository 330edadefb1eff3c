import tkinter as tk
from tkinter import ttk
from types import SimpleNamespace

import pytest

from qorvane.gui import widgets
from qorvane.gui.widgets import PAL, PX, Tooltip, fade_dialogs, fade_in, style_text
from tests.gui._tk import After, pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class Win:
    """A window that records its opacity and timers; ``fail_at`` makes the
    n-th opacity change raise Tk's error."""

    def __init__(self, fail_at=None):
        self.alpha, self.timers, self.fail_at = [], [], fail_at

    def attributes(self, name, value):
        assert name == "-alpha"
        if self.fail_at == len(self.alpha):
            raise tk.TclError("no opacity")
        self.alpha.append(value)

    def after(self, ms, func, *args):
        self.timers.append((ms, func, args))

    def run(self):
        """Fire the timers in order; return (time, opacity) of each step."""
        t, out = 0, []
        while self.timers:
            ms, func, args = self.timers.pop(0)
            t += ms
            func(*args)
            if len(self.alpha) > len(out) + 1:
                out.append((t, self.alpha[-1]))
        return out


@pytest.mark.parametrize("kw, steps", [
    ({}, [(10, 1 / 6), (28, 2 / 6), (46, 3 / 6), (64, 4 / 6), (82, 5 / 6), (100, 1.0)]),
    ({"steps": 5, "ms": 16}, [(10, 0.2), (26, 0.4), (42, 0.6), (58, 0.8), (74, 1.0)]),
    ({"steps": 1, "ms": 50}, [(10, 1.0)]),
])
def test_fade_in_steps(kw, steps):
    w = Win()
    fade_in(w, **kw)
    assert w.alpha == [0.0]
    got = w.run()
    assert [t for t, a in got] == [t for t, a in steps]
    assert [a for t, a in got] == pytest.approx([a for t, a in steps])


def test_fade_in_without_opacity_shows_at_once():
    w = Win(fail_at=0)
    fade_in(w)
    assert w.alpha == [] and w.timers == []


def test_window_destroyed_while_fading_stops_quietly():
    w = Win(fail_at=3)
    fade_in(w)
    w.run()
    assert len(w.alpha) == 3 and w.timers == []


class Root:
    def __init__(self):
        self.bound = []

    def bind_class(self, cls, sequence, func, add=None):
        self.bound.append((cls, sequence, func, add))


class Top:
    def __init__(self, toplevel=None, error=None):
        self._toplevel, self._error = toplevel, error

    def winfo_toplevel(self):
        if self._error:
            raise self._error
        return self._toplevel or self


@pytest.fixture
def faded(monkeypatch):
    calls = []
    monkeypatch.setattr(widgets, "fade_in", lambda w, **kw: calls.append((w, kw)))
    r = Root()
    fade_dialogs(r)
    (cls, sequence, mapped, add), = r.bound
    assert (cls, sequence, add) == ("Toplevel", "<Map>", "+")
    return mapped, calls


def test_dialog_fades_once(faded):
    mapped, calls = faded
    w = Top()
    mapped(SimpleNamespace(widget=w))
    mapped(SimpleNamespace(widget=w))
    assert calls == [(w, {"steps": 5, "ms": 16})]
    assert w._qor_faded is True


@pytest.mark.parametrize("widget", [Top(toplevel=Top()), Top(error=tk.TclError("gone")),
                                    ".!toplevel"])
def test_map_of_what_is_no_own_toplevel_is_ignored(faded, widget):
    mapped, calls = faded
    mapped(SimpleNamespace(widget=widget))
    assert calls == []
    assert not hasattr(widget, "_qor_faded") or isinstance(widget, str)


def test_real_dialogs_fade_once_and_the_root_never(root, monkeypatch):
    calls = []
    monkeypatch.setattr(widgets, "fade_in", lambda w, **kw: calls.append(w))
    fade_dialogs(root)
    fade_dialogs(root)       # as after a rebuild of the window
    try:
        a, b = tk.Toplevel(root), tk.Toplevel(root)
        tk.Frame(a, width=20, height=20).pack()
        pump(root)
        a.withdraw()
        pump(root)
        a.deiconify()
        root.withdraw()
        pump(root)
        root.deiconify()
        pump(root)
        assert calls == [a, b] or calls == [b, a]
        a.destroy()
        b.destroy()
    finally:
        root.tk.call("bind", "Toplevel", "<Map>", "")


def test_real_fade_reaches_full_opacity(root):
    top = tk.Toplevel(root)
    pump(root)
    rec = After(top)
    fade_in(top, steps=2, ms=5)
    assert float(top.attributes("-alpha")) == 0.0
    rec.run()
    assert float(top.attributes("-alpha")) == 0.5
    rec.run()
    assert float(top.attributes("-alpha")) == 1.0
    assert [c[0] for c in rec.calls] == [10, 5]
    top.destroy()


def test_style_text(root):
    PAL.update(widgets.make_palette("light", "green"))
    t = tk.Text(root, font="TkFixedFont", borderwidth=3)
    style_text(t)
    assert [t.cget(o) for o in ("background", "foreground", "insertbackground",
                                "selectbackground", "selectforeground")] == [
        PAL["panel"], PAL["ink"], PAL["ink"], PAL["accent"], PAL["on_accent"]]
    assert str(t.cget("borderwidth")) == "3"
    t.destroy()


@pytest.fixture
def tipped(root):
    b = ttk.Button(root, text="Solve")
    b.place(x=20, y=30)
    pump(root)
    own = []
    for sequence in ("<Enter>", "<Leave>", "<ButtonPress>"):
        b.bind(sequence, lambda e, s=sequence: own.append(s))
    rec = After(b)
    cancelled = []
    b.after_cancel = cancelled.append
    tip = Tooltip(b, "Run the solver")
    yield tip, rec, own, cancelled
    tip._hide()
    b.destroy()


def test_tip_opens_below_the_widget_after_the_delay(root, tipped):
    tip, rec, own, cancelled = tipped
    PX["f"] = 1.5
    tip.widget.event_generate("<Enter>")
    assert own == ["<Enter>"]                         # the widget's own binding still runs
    assert rec.calls == [(500, tip._show, ())]
    assert tip.job == "after#1" and tip.tip is None
    rec.run()
    pump(root)
    w = tip.widget
    assert tip.tip.wm_overrideredirect()
    assert (tip.tip.winfo_rootx(), tip.tip.winfo_rooty()) == (
        w.winfo_rootx() + 12, w.winfo_rooty() + w.winfo_height() + 4)
    label, = tip.tip.winfo_children()
    assert isinstance(label, tk.Label)
    assert [str(label.cget(o)) for o in ("text", "background", "foreground", "padx", "pady",
                                         "justify", "wraplength")] == [
        "Run the solver", PAL["tip_bg"], PAL["tip_fg"], "8", "4", "left", "510"]
    tip.widget.event_generate("<Leave>")
    assert tip.tip is None and tip.job is None and cancelled == ["after#1"]
    assert own == ["<Enter>", "<Leave>"]


def test_one_tip_at_a_time_and_text_read_at_opening(root, tipped):
    tip, rec, own, cancelled = tipped
    tip._show()
    first = tip.tip
    tip.text = "Other"
    tip._show()
    assert tip.tip is first
    assert first.winfo_children()[0].cget("text") == "Run the solver"
    tip._hide()
    tip._show()
    assert tip.tip.winfo_children()[0].cget("text") == "Other"


def test_click_while_pending_opens_nothing(root, tipped):
    tip, rec, own, cancelled = tipped
    tip._schedule()
    tip.widget.event_generate("<ButtonPress>", button=1)
    assert cancelled == ["after#1"] and tip.job is None and tip.tip is None
    assert own == ["<ButtonPress>"]


def test_a_second_enter_leaves_no_opening_behind(root, tipped):
    # a menu button gets Enter again when its menu's grab ends
    tip, rec, own, cancelled = tipped
    tip.widget.event_generate("<Enter>")
    tip.widget.event_generate("<Enter>")
    tip.widget.event_generate("<Leave>")
    assert cancelled == ["after#1", "after#2"] and tip.job is None and tip.tip is None


@pytest.mark.parametrize("text", ["", None])
def test_empty_text_opens_nothing(root, tipped, text):
    tip, rec, own, cancelled = tipped
    tip.text = text
    tip._schedule()
    rec.run()
    assert tip.tip is None


def test_hide_with_nothing_to_hide_and_cancel_errors(root, tipped):
    tip, rec, own, cancelled = tipped
    tip._hide()
    tip.job = "after#9"

    def refuse(job):
        raise tk.TclError("bad id")
    tip.widget.after_cancel = refuse
    tip._hide()
    assert tip.job is None


def test_delay_and_a_gone_widget(root):
    b = ttk.Label(root, text="x")
    rec = After(b)
    tip = Tooltip(b, "tip", delay=0)
    tip._schedule()
    assert rec.calls[0][0] == 0
    b.destroy()
    tip._show()
    assert tip.tip is None
