import json
import os
import subprocess
import sys

import pytest

from qorvane import _benchmark as bm

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Done:
    def __init__(self, rc, out="", err=""):
        self.returncode, self.stdout, self.stderr = rc, out, err


@pytest.fixture
def runs(monkeypatch):
    calls, answers = [], []

    def fake(cmd, **kw):
        calls.append((cmd, kw))
        a = answers.pop(0)
        if isinstance(a, Exception):
            raise a
        return a
    monkeypatch.setattr(bm.subprocess, "run", fake)
    return calls, answers


def test_run_case_argument_and_last_line(runs):
    calls, answers = runs
    answers.append(Done(0, 'noise\n{"x": 1}\n{"nodes": 3}\n  \n'))
    assert bm.run_case(2, "quad9", (40, 4)) == {"nodes": 3}
    cmd, kw = calls[0]
    assert cmd[:3] == [sys.executable, "-c", bm.CHILD] and cmd[3] == '[2, "quad9", [40, 4]]'
    assert kw["timeout"] == 1800 and kw.get("env") is None


@pytest.mark.parametrize("answer, record", [
    (Done(1, "out\nlast out", ""), {"error": ["last out"]}),
    (Done(1, "out", "Traceback\nValueError: bad\n"), {"error": ["ValueError: bad"]}),
    (Done(1, "", ""), {"error": []}),
    (subprocess.TimeoutExpired("py", 1800), {"error": ["timed out after 1800 s"]}),
])
def test_failed_children(runs, answer, record):
    runs[1].append(answer)
    assert bm.run_case(3, "hex8", [2, 2, 2]) == record


def test_gui_child_environment(runs, monkeypatch):
    calls, answers = runs
    monkeypatch.delenv("QORVANE_RENDERER", raising=False)
    answers.append(subprocess.TimeoutExpired("py", 600))
    assert bm.run_gui("opengl") == {"error": ["timed out after 600 s"]}
    cmd, kw = calls[0]
    assert cmd[1:] == ["-c", bm.GUI_CHILD] and kw["timeout"] == 600
    assert kw["env"]["QORVANE_RENDERER"] == "opengl" and "QORVANE_RENDERER" not in os.environ


def test_tables_and_report(monkeypatch, tmp_path, capsys):
    rec = {"nodes": 10, "cells": 2, "import_s": 0, "build_s": 0, "solve_s": 1.5, "peak_mb": 20,
           "tip": 1.0, "beam": 1.0, "iterations": 12}
    answers = [dict(rec), {"error": ["boom"]}, dict(rec, iterations=0)]
    monkeypatch.setattr(bm, "run_case", lambda d, e, v: answers.pop(0))
    win = {"window_s": 1, "part_s": 2, "frame_median_s": 0.01, "triangles": 5, "part_mb": 90,
           "window": "1600 x 900", "renderer": "matplotlib"}
    monkeypatch.setattr(bm, "run_gui", lambda r: dict(win) if r == "opengl" else {"error": []})
    path = tmp_path / "r.json"
    assert bm.main(["--quick", "--gui", "--json", str(path)]) == 0
    out = capsys.readouterr().out.splitlines()
    i = out.index("%-26s %8s %9s %8s %8s %11s" % ("case", "nodes", "solver", "solve s",
                                                   "peak MB", "tip / beam"))
    assert out[i + 1] == "2D quad9, 160 cells" + " " * 7 + "       10    12 it.     1.50       20      1.0000"
    assert out[i + 2] == "%-26s failed: ['boom']" % "2D quad9, 2 560 cells"
    assert out[i + 3].split()[-5:] == ["10", "direct", "1.50", "20", "1.0000"]
    assert out[i + 6].startswith("opengl (drew with matplotlib)")
    assert out[i + 6].endswith("   (1600 x 900 window)")
    assert out[i + 7] == "%-26s failed: []" % "matplotlib"
    assert out[-1] == "written to " + str(path)
    report = json.loads(path.read_text())
    assert list(report) == ["info", "solvers", "gui"] and list(report["gui"]) == ["opengl", "matplotlib"]
    assert list(report["info"]) == ["qorvane", "python", "system", "cpus", "ram_mb", "free_mb"]
    assert [r["case"] for r in report["solvers"]] == [c[0] for c in bm.CASES[:3]]
    assert report["solvers"][1] == {"error": ["boom"], "case": "2D quad9, 2 560 cells"}


def test_quick_run_checks_beam_theory(tmp_path):
    """The command as CI runs it: three real cases, quad9 within 0.02 of beam theory."""
    path = tmp_path / "r.json"
    p = subprocess.run([sys.executable, "-m", "qorvane.benchmark", "--quick", "--json", str(path)],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, PYTHONPATH=ROOT), cwd=str(tmp_path))
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines()[0].startswith("Qorvane ")
    report = json.loads(path.read_text())
    assert report["gui"] == {} and len(report["solvers"]) == 3
    for r in report["solvers"]:
        assert "error" not in r, r
        assert list(r) == ["nodes", "cells", "import_s", "build_s", "solve_s", "peak_mb", "tip",
                           "beam", "iterations", "case"]
    for r in report["solvers"][:2]:
        assert abs(r["tip"] / r["beam"] - 1) <= 0.02
    assert report["solvers"][0]["beam"] == pytest.approx(2.0156e-5, rel=1e-4)


def test_window_child_leaves_no_settings_folder(tmp_path, monkeypatch):
    """Whether or not the window can be timed here, the child's data folder is removed
    and the user's own data folder is not written."""
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "user"))
    monkeypatch.setenv("PYTHONPATH", ROOT)
    (tmp_path / "tmp").mkdir()
    rec = bm.run_gui("matplotlib")
    assert isinstance(rec, dict) and ("error" in rec or rec["renderer"] in ("opengl", "matplotlib"))
    assert os.listdir(tmp_path / "tmp") == [] and not (tmp_path / "user").exists()


def _display():
    if not os.environ.get("DISPLAY"):
        return False
    try:
        import tkinter
        tkinter.Tk().destroy()
    except Exception:       # noqa: BLE001 - no usable display
        return False
    return True


@pytest.mark.skipif(not _display(), reason="needs a display (run under xvfb-run)")
def test_gui_run_on_a_live_display(tmp_path):
    """Both window rows from real children: the OpenGL one drawn with OpenGL, the user's
    settings untouched, no temporary folder left behind."""
    home, tmp = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    tmp.mkdir()
    settings = home / "settings.json"
    settings.write_text('{"theme": "dark", "units": {"preset": "mm", "custom": {}}}\n')
    before = (settings.read_bytes(), settings.stat().st_mtime_ns)
    path = tmp_path / "r.json"
    env = dict(os.environ, PYTHONPATH=ROOT, QORVANE_HOME=str(home), TMPDIR=str(tmp))
    env.pop("QORVANE_RENDERER", None)
    p = subprocess.run([sys.executable, "-m", "qorvane.benchmark", "--quick", "--gui",
                        "--json", str(path)], capture_output=True, text=True, timeout=600,
                       env=env, cwd=str(tmp_path))
    assert p.returncode == 0, p.stderr
    out = p.stdout.splitlines()
    head = out.index("%-26s %9s %7s %9s %10s %6s" % ("desktop application", "start s",
                                                      "part s", "frame ms", "triangles", "MB"))
    for row, name in zip(out[head + 1:head + 3], ("opengl", "matplotlib")):
        assert row.startswith(name + " " * (27 - len(name))), row     # drew with what it asked
        assert row.endswith("   (1600 x 900 window)"), row
    gui = json.loads(path.read_text())["gui"]
    assert list(gui) == ["opengl", "matplotlib"]
    for renderer, rec in gui.items():
        assert "error" not in rec, rec
        assert rec["renderer"] == renderer and rec["triangles"] > 1000
        assert 0 < rec["frame_median_s"] <= rec["frame_max_s"]
        assert 0 < rec["idle_mb"] and rec["part_mb"] <= rec["peak_mb"]
    assert (settings.read_bytes(), settings.stat().st_mtime_ns) == before
    assert sorted(os.listdir(home)) == ["settings.json"]
    assert os.listdir(tmp) == []


@pytest.mark.skipif(not _display(), reason="needs a display (run under xvfb-run)")
@pytest.mark.parametrize("press, fault", [
    # the scheme gives the left button no orbit: the drag pans, the frames are no orbit's
    ("lambda self, e: 'pan'", "did not turn it"),
    ("lambda self, e: None", "did not turn it"),
])
def test_matplotlib_frames_are_the_schemes_own_orbit(tmp_path, press, fault):
    """The Matplotlib row's frames are a left-button drag as the view's press starts it:
    a press that starts no orbit makes the row fail, not time another action's frames."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(
        "from qorvane.gui import _viewnav\n"
        "_viewnav.ViewNavigator._action = %s\n" % press)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), ROOT]),
               QORVANE_HOME=str(tmp_path / "home"), TMPDIR=str(tmp), QORVANE_RENDERER="matplotlib")
    p = subprocess.run([sys.executable, "-c", bm.GUI_CHILD], capture_output=True, text=True,
                       timeout=600, env=env, cwd=str(tmp_path))
    assert p.returncode != 0 and fault in p.stderr, (p.stdout, p.stderr[-2000:])
    assert os.listdir(tmp) == []
