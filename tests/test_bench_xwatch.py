"""The start bench: its watcher of another process's windows (a top-level window counts once it is
viewable, and not while withdrawn), the bare root's clock against the launcher's, and the start
window's heartbeat from its first showing on."""

import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

pytestmark = pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display")

CHILD = r"""
import sys, tkinter as tk
root = tk.Tk()
root.title("xwatch probe shown")
hidden = tk.Toplevel(root)
hidden.title("xwatch probe withdrawn")
hidden.withdraw()
root.update()
print("ready", flush=True)
sys.stdin.readline()
"""


def seen_within(display, name, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        names = display.viewable()
        if name in names:
            return names
        time.sleep(0.01)
    return display.viewable()


def test_viewable_windows_of_another_process_by_name():
    import _xwatch
    display = _xwatch.Display()
    proc = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        names = seen_within(display, "xwatch probe shown", 10)
        assert "xwatch probe shown" in names
        assert "xwatch probe withdrawn" not in names
    finally:
        proc.communicate("\n", timeout=10)
    assert "xwatch probe shown" not in seen_within(display, "never", 0.2)


def test_start_bench_times_the_bare_root_from_its_interpreters_start_as_the_launcher(monkeypatch, tmp_path):
    # the launcher's time runs from its process's start to its window shown: the bare root's
    # must too, interpreter start-up included (a pause before its first import counts)
    import _xwatch
    import bench_start
    monkeypatch.setattr(bench_start, "BARE", "import time\ntime.sleep(0.5)\n" + bench_start.BARE)
    env = bench_start.new_user_env(dict(os.environ, PYTHONPATH=bench_start.ROOT), str(tmp_path))
    assert bench_start.bare_run(env, _xwatch.Display()) >= 0.5


# A launcher whose start window, once first seen shown, stalls its Tk thread for 0.3 s at once.
STALLING_LAUNCHER = r"""
import time, tkinter as tk
from qorvane.gui import _examples, welcomewin

class Shown(welcomewin.WelcomeWin):
    def __init__(self, root):
        tk.Toplevel.__init__(self, root)
        self.title("Welcome to Qorvane")
        self.stalled = False

    def winfo_viewable(self):
        seen = tk.Toplevel.winfo_viewable(self)
        if seen and not self.stalled:
            self.stalled = True
            self.after_idle(time.sleep, 0.3)
        return seen

root = tk.Tk()
wrapped = _examples.Examples.start_window          # the bench's, around the window's own
wrapped.__globals__["called"] = lambda self: Shown(self.app.root)
app = type("App", (), {"root": root})()
wrapped(type("Examples", (), {"app": app})())
root.mainloop()
"""


def test_start_bench_counts_a_stall_just_after_the_start_window_is_first_seen(monkeypatch, tmp_path):
    # the heartbeat's gaps must count from the beat that sees the window shown: the one after it
    # held a stall the bench did not see
    import bench_start
    launcher = tmp_path / "stalling-launcher"
    launcher.write_text(STALLING_LAUNCHER)
    monkeypatch.setattr(bench_start, "LAUNCHER", str(launcher))
    shown, gap = bench_start.welcome(1, dict(os.environ, PYTHONPATH=bench_start.ROOT))
    assert gap >= 0.3


# A watcher dropped, then Tk in the same process meeting an X error: Tk hands the errors it
# does not expect to the handler set before it.
AFTER_A_WATCHER = r"""
import ctypes, gc
import _xwatch
d = _xwatch.Display()
x, dpy = d.x, d.d
del d
gc.collect()
made = [ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda a, b: 0) for _ in range(50)]
del made
gc.collect()
import tkinter as tk
root = tk.Tk()
x.XGetWindowAttributes(dpy, 0x3fffff, ctypes.byref(_xwatch._Attributes()))   # no such window
x.XSync(dpy, 0)
root.destroy()
print("ok")
"""


def test_an_x_error_after_a_watcher_is_gone_does_not_end_the_process():
    # the watcher's error handler is the process's: a Tk window test in the same worker after a
    # start-bench test crashed with a segmentation fault in tk.Tk()
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
    proc = subprocess.run([sys.executable, "-c", AFTER_A_WATCHER], cwd=bench, capture_output=True,
                          text=True, timeout=60)
    assert (proc.returncode, proc.stdout.strip()) == (0, "ok"), proc.stderr
