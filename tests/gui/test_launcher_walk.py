"""The window program started as ``make run`` starts it (``bin/qorvane-gui`` by the
system interpreter, as a process of its own on a display of its own): an example is
opened from the command line, meshed, solved by pressing F5 in the window, and its
result arrives. A hook on the interpreter's path (``tests/gui/_launcher_hook``) only
reads the window's state into a file."""

import json
import os
import shutil
import subprocess
import time

import pytest

from qorvane.gui import settings as settings_mod
from tests.gui._xserver import root_on, start_xvfb

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOOK = os.path.join(ROOT, "tests", "gui", "_launcher_hook")

pytestmark = pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is not installed")


def _read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _wait(p, path, ready, seconds):
    end = time.monotonic() + seconds
    state = None
    while time.monotonic() < end and p.poll() is None:
        state = _read(path) or state
        if state is not None and ready(state):
            return state
        time.sleep(0.2)
    return state


def test_launcher_runs_an_example_to_its_result(tmp_path, monkeypatch):
    display = start_xvfb("-dpi", "96", screen="1920x1080x24")
    # A connection of this process's own keeps the server until the test process ends.
    root_on(display).destroy()
    home = tmp_path / "home"
    monkeypatch.setenv("QORVANE_HOME", str(home))
    settings_mod.save(settings_mod.load())
    state_file = str(tmp_path / "state.json")
    env = dict(os.environ, DISPLAY=display, QORVANE_HOME=str(home), PYTHONPATH=HOOK,
               QORVANE_TEST_STATE=state_file)
    env.pop("QORVANE_DEBUG", None)
    # Example 1 is the 2D cantilever: it meshes and solves in a few seconds.
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bin", "qorvane-gui"),
                          "--example", "1"], env=env, cwd=str(tmp_path),
                         stdout=subprocess.DEVNULL, stderr=open(tmp_path / "err.txt", "w"))

    def errors():
        return (tmp_path / "err.txt").read_text(errors="replace")[-3000:]

    try:
        state = _wait(p, state_file, lambda s: s.get("mesh") and not s.get("meshing"), 90)
        assert p.poll() is None, errors()
        assert state and state.get("step") == "loads", (state, errors())
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid),
                              "--name", "Qorvane"], capture_output=True, text=True, env=env,
                             timeout=20).stdout.split()
        assert wid
        subprocess.run(["xdotool", "windowfocus", "--sync", wid[0], "key", "F5"], env=env,
                       check=True, timeout=20)
        state = _wait(p, state_file, lambda s: s.get("result") and not s.get("proc"), 120)
        assert p.poll() is None, errors()
        assert state and state["result"] and state["step"] == "results", (state, errors())
        assert "Results ready." in state["log"] and state["status"].startswith("Solved in ")
        assert state["apps"] == 1
        # Only the launcher's own window is on the display: the solver built none.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Qorvane"],
                               capture_output=True, text=True, env=env, timeout=20)
        assert len(found.stdout.split()) == 1
    finally:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)
