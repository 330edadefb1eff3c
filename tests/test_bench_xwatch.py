"""The start bench's watcher of another process's windows: a top-level window counts once it is
viewable, and not while withdrawn."""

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
