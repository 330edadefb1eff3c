import gc
import re
import sys
import threading
import tkinter as tk
import tkinter.font as tkfont

import pytest

from qorvane.gui import _background, widgets
from tests.gui._tk import After

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def drain(root):
    """Installs the safe release with recorded timers; returns a callable
    that runs the last recorded drain pass.

    Garbage left by earlier tests is collected here, on the main thread, and
    automatic collection is off during the test: otherwise a collection that
    happens to run on the test's worker queues those objects too."""
    gc.collect()
    gc.disable()
    widgets._PENDING.clear()
    rec = After(root)
    widgets.safe_tk_deletion(root)
    assert rec.calls[-1][0] == 1000
    try:
        yield lambda: rec.run()
    finally:
        gc.enable()
        del root.after
        widgets._PENDING.clear()
        widgets._FOUND.clear()


def on_worker(func):
    t = threading.Thread(target=func)
    t.start()
    t.join()


def exists(root, name):
    return root.getboolean(root.tk.call("info", "exists", name))


def command_exists(root, name):
    return bool(root.tk.call("info", "commands", name))


def test_main_thread_releases_at_once(root, drain):
    var = tk.StringVar(root, value="x")
    name = str(var)
    img = tk.PhotoImage(master=root, width=2, height=2)
    img_name = img.name
    del var, img
    assert not exists(root, name)
    assert img_name not in root.tk.splitlist(root.tk.call("image", "names"))
    assert widgets._PENDING == []


def test_variable_dropped_on_a_worker_waits_for_the_drain(root, drain):
    holder = [tk.StringVar(root, value="x")]
    name = str(holder[0])
    command = holder[0].trace_add("write", lambda *a: None)
    on_worker(holder.pop)
    assert widgets._PENDING == [("var", root.tk, name, [command])]
    assert exists(root, name) and command_exists(root, command)
    drain()
    assert not exists(root, name) and not command_exists(root, command)
    assert widgets._PENDING == []
    assert root.after.calls[-1][0] == 1000        # the next pass is scheduled


def test_image_and_owned_font_on_a_worker(root, drain):
    holder = [tk.PhotoImage(master=root, width=2, height=2),
              tkfont.Font(root=root, family="DejaVu Sans", size=9),
              tkfont.nametofont("TkDefaultFont", root=root)]
    img, font = holder[0].name, holder[1].name
    on_worker(holder.clear)
    assert sorted(r[0] for r in widgets._PENDING) == ["font", "image"]   # the named font is not owned
    assert img in root.tk.splitlist(root.tk.call("image", "names"))
    drain()
    assert img not in root.tk.splitlist(root.tk.call("image", "names"))
    assert font not in root.tk.splitlist(root.tk.call("font", "names"))
    assert "TkDefaultFont" in root.tk.splitlist(root.tk.call("font", "names"))


def test_wrappers_without_fields_are_queued_and_dropped(root, drain):
    bare = [tk.Variable.__new__(tk.Variable), tk.Image.__new__(tk.Image)]
    on_worker(bare.clear)
    assert sorted(widgets._PENDING) == [("image", None, ""), ("var", None, "", None)]
    drain()
    assert widgets._PENDING == []


def test_errors_end_one_record_only_and_newest_goes_first(root, drain):
    a = tk.StringVar(root, value="a")
    b_cmd = "qorvane_test_command"
    root.tk.createcommand(b_cmd, lambda: None)
    c = tk.StringVar(root, value="c")
    gone = "qorvane_gone_var"
    widgets._PENDING[:] = [
        ("var", root.tk, str(a), None),                  # A
        ("image", root.tk, "no_such_image"),             # fails: swallowed
        ("var", root.tk, gone, [b_cmd]),                 # not set: commands still go
        ("var", root.tk, str(c), None),                  # B, handled first
    ]
    order = []
    real = widgets._release
    widgets._release = lambda r: (order.append(r[2]), real(r))
    try:
        drain()
    finally:
        widgets._release = real
    assert order == [str(c), gone, "no_such_image", str(a)]
    assert not command_exists(root, b_cmd)
    assert not exists(root, str(a)) and not exists(root, str(c))
    assert widgets._PENDING == []


def test_second_call_installs_nothing(root, drain):
    replaced = tk.Variable.__del__, tk.Image.__del__, tkfont.Font.__del__
    widgets.safe_tk_deletion(root)
    assert (tk.Variable.__del__, tk.Image.__del__, tkfont.Font.__del__) == replaced
    assert [c[0] for c in root.after.calls] == [1000, 1000]     # one more cycle
    var = tk.StringVar(root, value="x")
    name = str(var)
    del var
    assert not exists(root, name)


def test_drain_ends_quietly_once_its_root_is_gone(drain):
    other = tk.Tk()
    rec = After(other)
    widgets.safe_tk_deletion(other)
    del other.after
    other.destroy()
    widgets._PENDING.append(("var", None, "", None))
    rec.run()                   # the scheduling error is swallowed
    assert widgets._PENDING == []


class _Cycle:
    """Garbage that only a collection frees, holding ``value``."""

    def __init__(self, value):
        self.value, self.me = value, self


def _held_tcl_value(root):
    """A Tcl value held by a variable, and a count of its references in Tcl: the
    binding's wrapper of it (a Tcl_Obj) adds one while it lives."""
    root.tk.eval("set ::qorvane_held [dict create a 1]")

    def refs():
        text = root.tk.eval("tcl::unsupported::representation $::qorvane_held")
        return int(re.search(r"refcount of (\d+)", text).group(1))
    return root.tk.globalgetvar("qorvane_held"), refs


def test_a_collection_on_another_thread_frees_nothing_until_the_tk_thread_drains(root, drain):
    value, refs = _held_tcl_value(root)
    base = refs()
    _Cycle(value)
    del value
    assert refs() == base
    on_worker(gc.collect)           # a reader thread's allocation, a script's thread
    assert refs() == base and gc.get_debug() == 0
    drain()                         # automatic collection is off (the fixture): kept
    assert refs() == base
    gc.enable()
    drain()
    assert refs() == base - 1 and widgets._FOUND == []


def test_what_a_collection_elsewhere_kept_goes_with_the_next_collection_on_the_tk_thread(root):
    """Without an event loop no drain runs: the kept objects must not pile up."""
    value, refs = _held_tcl_value(root)
    base = refs()
    _Cycle(value)
    del value
    on_worker(gc.collect)
    assert refs() == base and widgets._FOUND
    gc.collect()                    # no drain: the Tk thread's own collection
    assert refs() == base - 1 and widgets._FOUND == []


def test_the_collection_a_worker_runs_as_its_thread_ends_is_freed_on_the_tk_thread(root, drain):
    """The last worker switches automatic collection on while its thread still runs
    Python; the first allocation there may start a collection."""
    value, refs = _held_tcl_value(root)
    base = refs()
    threads = []

    def seen(phase, info):
        if phase == "start":
            threads.append(threading.get_ident())
    gc.enable()
    thresholds, interval = gc.get_threshold(), sys.getswitchinterval()
    gate = threading.Event()
    gc.callbacks.append(seen)
    try:
        gc.set_threshold(1)
        sys.setswitchinterval(1.0)          # the worker runs once the Tk thread waits
        worker = _background.background(gate.wait, 5)
        _Cycle(value)                       # made while collection is off
        del value
        gate.set()
        worker.join(5)
    finally:
        gc.callbacks.remove(seen)
        gc.set_threshold(*thresholds)
        sys.setswitchinterval(interval)
    assert worker.ident in threads          # the worker's end ran a collection
    assert refs() == base
    drain()
    assert refs() == base - 1
