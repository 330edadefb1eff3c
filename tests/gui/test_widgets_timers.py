"""A widget's timers end with it: a stale timer never reaches another callback."""

import time
import tkinter as tk

import pytest

from qorvane.gui import widgets


@pytest.fixture
def timers(root):
    widgets.timers_end_with_widgets()
    return root


def fired(root, seconds=0.08):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        time.sleep(0.005)


@pytest.mark.parametrize("set_timer", [
    lambda w, f: w.after(20, f),
    lambda w, f: w.after_idle(f),
], ids=["after", "after_idle"])
def test_a_destroyed_widgets_timer_calls_no_callback_made_later_under_its_name(timers, set_timer):
    # A callback made after the destruction at the same address as the timer's
    # command gets the command's name; the timer must not call it.
    root = timers
    frame = tk.Frame(root)
    ran = []
    ident = set_timer(frame, lambda: ran.append("stale"))
    name = root.tk.splitlist(root.tk.call("after", "info", ident))[0]
    frame.destroy()
    later = []
    root.tk.createcommand(name, lambda *a: later.append(a))
    try:
        fired(root)
    finally:
        root.tk.deletecommand(name)
    assert later == [] and ran == []
    assert ident not in root.tk.splitlist(root.tk.call("after", "info"))


def test_timers_of_a_live_widget_run_once_with_their_arguments_and_cancel(timers):
    root = timers
    frame = tk.Frame(root)
    ran = []
    frame.after(10, ran.append, "a")
    frame.after_idle(ran.append, "b")
    cancelled = frame.after(10, ran.append, "never")
    frame.after_cancel(cancelled)
    fired(root)
    assert sorted(ran) == ["a", "b"]
    # nothing is left to cancel when the widget goes, and its going raises nothing
    assert frame.__dict__.get("_pending_timers") == {}
    frame.destroy()


def test_every_timer_has_a_command_name_of_its_own(timers):
    root = timers
    frame = tk.Frame(root)
    f = lambda: None  # noqa: E731 - one function object for every timer
    idents = [frame.after(1000, f) for _ in range(3)]
    names = {root.tk.splitlist(root.tk.call("after", "info", i))[0] for i in idents}
    assert len(names) == 3
    frame.destroy()
    left = set(root.tk.splitlist(root.tk.call("after", "info")))
    assert not left & set(idents)


def test_a_timer_cancelled_through_another_widget_leaves_its_setter_destroyable(timers):
    root = timers
    frame = tk.Frame(root)
    ran = []
    ident = frame.after(10, ran.append, "never")
    root.after_cancel(ident)
    frame.destroy()       # Tkinter alone fails here: the command was deleted behind its back
    fired(root)
    assert ran == [] and not frame.winfo_exists()
