import sys
import tkinter as tk
from types import SimpleNamespace

import pytest

from qorvane.gui.widgets import WheelRouter, _alive, wheel_router
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(scope="module")
def root(private_root):
    # This module's windows are on the test process's own X server.
    return private_root


class Widget:
    """A stand-in widget at a screen position; ``under`` is what the pointer
    query answers."""

    def __init__(self, x=0, y=0, alive=True):
        self.x, self.y, self.alive = x, y, alive
        self.bindings = []
        self.under = None

    def bind(self, sequence, func, add=None):
        self.bindings.append((sequence, func, add))

    def winfo_exists(self):
        if self.alive is None:
            raise tk.TclError("bad window")
        return 1 if self.alive else 0

    def winfo_rootx(self):
        return self.x

    def winfo_rooty(self):
        return self.y

    def winfo_containing(self, x, y):
        if isinstance(self.under, Exception):
            raise self.under
        return self.under


def event(widget, delta=120, x=0, y=0, time=1):
    return SimpleNamespace(widget=widget, delta=delta, x_root=x, y_root=y, time=time)


@pytest.fixture
def routed():
    top, view = Widget(), Widget(100, 50)
    router = WheelRouter(top)
    calls = []
    router.register(view, lambda *a: calls.append(a))
    top.under = view.under = view
    return router, top, view, calls


def test_binds_with_add(routed):
    router, top, view, calls = routed
    assert top.bindings == [("<MouseWheel>", router._event, "+")]
    assert view.bindings == [("<MouseWheel>", router._event, "+")]


@pytest.mark.parametrize("platform, delta, steps", [
    ("win32", 120, 1.0), ("win32", -240, -2.0), ("win32", 60, 0.5), ("win32", 960, 5.0),
    ("darwin", 1, 1.0), ("darwin", 12, 5.0), ("darwin", -7, -5.0), ("linux", 3, 3.0),
    ("linux", 120, 1.0), ("linux", -240, -2.0), ("linux", 1200, 5.0),
])
def test_steps(monkeypatch, routed, platform, delta, steps):
    monkeypatch.setattr(sys, "platform", platform)
    router, top, view, calls = routed
    e = event(top, delta, 130, 70)
    assert router._event(e) == "break"
    assert calls == [(e, steps, 30, 20)]
    assert isinstance(calls[0][1], float)


def test_one_turn_delivered_twice_calls_once(routed):
    router, top, view, calls = routed
    assert router._event(event(view, time=5)) == "break"
    assert router._event(event(top, time=5)) == "break"
    assert len(calls) == 1
    assert router._event(event(top, time=6)) == "break"
    assert len(calls) == 2


def test_zero_delta_breaks_without_a_call(routed):
    router, top, view, calls = routed
    assert router._event(event(top, delta=0)) == "break"
    assert calls == []


@pytest.mark.parametrize("under", [None, "child", tk.TclError("x"), KeyError("x")])
def test_turns_elsewhere_go_on(routed, under):
    router, top, view, calls = routed
    top.under = Widget() if under == "child" else under
    assert router._event(event(top)) is None
    assert calls == [] and router._seen is None


def test_event_widget_that_is_only_a_name(routed):
    router, top, view, calls = routed
    assert router._event(event(".!toplevel.x")) is None


def test_dead_views_are_skipped_and_dropped(routed):
    router, top, view, calls = routed
    view.alive = False
    assert router._event(event(top)) is None
    other = Widget()
    router.register(other, print)
    assert [w for w, cb in router.views] == [other]


def test_register_again_replaces_and_moves_to_the_end(routed):
    router, top, view, calls = routed
    other = Widget()
    router.register(other, print)
    router.register(view, len)
    assert router.views == [(other, print), (view, len)]


def test_alive():
    assert _alive(Widget()) is True
    assert _alive(Widget(alive=False)) is False
    assert _alive(Widget(alive=None)) is False


def test_one_router_per_window(root):
    top = tk.Toplevel(root)
    try:
        a, b = tk.Frame(top), tk.Canvas(top)
        dialog = tk.Toplevel(top)
        assert wheel_router(a) is wheel_router(b) is top._qor_wheel
        assert wheel_router(dialog) is not wheel_router(a)
    finally:
        top.destroy()


def test_turn_over_a_view_with_a_field_focused_reaches_the_view_only(root):
    """The view gets the turn once; the scroll frame's application-wide
    binding does not scroll the panel as well."""
    top = tk.Toplevel(root)
    top.geometry("400x300+600+0")
    try:
        field = tk.Entry(top)
        field.pack()
        view = tk.Canvas(top, width=200, height=200)
        view.pack()
        pump(top)
        calls, scrolled = [], []
        wheel_router(view).register(view, lambda *a: calls.append(a[1:]))
        top.bind_all("<MouseWheel>", lambda e: scrolled.append(e))
        field.focus_force()
        pump(top)
        x, y = view.winfo_rootx() + 10, view.winfo_rooty() + 20
        # Tk delivers the turn to the focused field on Windows and macOS.
        field.event_generate("<MouseWheel>", delta=3, rootx=x, rooty=y, x=0, y=0)
        pump(top)
        assert calls == [(3 / 120.0 if sys.platform == "win32" else 3.0, 10, 20)]
        assert scrolled == []
        # A turn over the field itself goes on to the other bindings.
        field.event_generate("<MouseWheel>", delta=120, rootx=field.winfo_rootx() + 2,
                             rooty=field.winfo_rooty() + 2, x=0, y=0)
        pump(top)
        assert len(calls) == 1 and len(scrolled) == 1
    finally:
        root.unbind_all("<MouseWheel>")
        top.destroy()
