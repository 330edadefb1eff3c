"""The window program's start-up: shortcut actions without a display, the
loading stages on the splash, what the command line opens, the launcher and
``python -m qorvane.gui`` under Xvfb."""

import json
import os
import shutil
import subprocess
import sys
import time
import tkinter as tk

import pytest

from qorvane.gui import app as app_mod
from qorvane.gui.app import App
from qorvane.gui._examples import Examples
from qorvane.gui import settings as settings_mod
from qorvane.gui import start

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    return tmp_path


def _env(tmp_path, **kw):
    env = dict(os.environ, QORVANE_HOME=str(tmp_path / "home"), PYTHONPATH=ROOT, **kw)
    return env


@pytest.mark.parametrize("args, out", [
    (["--create-shortcut", "--no-desktop", "--no-menu"], "No shortcut requested."),
    (["--create-shortcut", "--remove-shortcut"], "No shortcuts found."),
])
def test_shortcut_actions_need_no_display_nor_heavy_libraries(tmp_path, args, out):
    code = ("import sys; from qorvane.gui.start import main; r = main(%r); "
            "heavy = [m for m in ('numpy', 'matplotlib', 'qorvane._core') if m in sys.modules]; "
            "import tkinter; print(r, heavy, tkinter._default_root)" % args)
    env = _env(tmp_path, HOME=str(tmp_path))
    env.pop("DISPLAY", None)
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60, cwd=str(tmp_path))
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [out, "0 [] None"]


def test_bad_option_exits_2(tmp_path):
    p = subprocess.run([sys.executable, "-m", "qorvane.gui", "--bogus"], env=_env(tmp_path),
                       capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    assert p.returncode == 2 and "unrecognized arguments" in p.stderr


class Run:
    """``start.main`` with the splash, the window and the main loop recorded."""

    def __init__(self, monkeypatch, settings=None):
        self.steps = []
        self.splashes = []
        self.apps = []
        self.boxes = []
        self.styled = []
        self.after = []
        s = settings_mod.load()
        s["theme"] = "light"
        s.update(settings or {})
        settings_mod.save(s)
        run = self

        class FakeSplash:
            def __init__(self, root, version, show_tip=True, minimum=0.9):
                run.splashes.append((version, show_tip))

            def step(self, text, percent):
                run.steps.append((text, percent))

            def close(self):
                run.steps.append("close")

        real_app = app_mod.App

        def make_app(root, settings, styled=False):
            run.styled.append(styled)
            a = real_app(root, settings, styled=styled)
            for owner, name, seen in (("mesher", "generate", "generate_mesh"),
                                      ("examples", "start_window", "start_window"),
                                      ("examples", "open_template", "open_template")):
                setattr(getattr(a, owner), name,
                        lambda *args, n=seen: run.after.append((n, args)))
            run.apps.append(a)
            return a

        monkeypatch.setattr("qorvane.gui.splash.Splash", FakeSplash)
        monkeypatch.setattr(app_mod, "App", make_app)
        monkeypatch.setattr("tkinter.messagebox.showerror",
                            lambda title, message, parent=None: run.boxes.append((title, message)))
        monkeypatch.setattr(tk.Misc, "mainloop", lambda w, n=0: run._loop(w))

    def _loop(self, root):
        # the timers due before the loop would start (the start window at 300 ms)
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            root.update()
            time.sleep(0.01)
        self.apps[-1].quit()


def test_stages_on_the_splash(monkeypatch):
    run = Run(monkeypatch, {"start_window": False})
    assert start.main([]) == 0
    assert run.steps == [("Loading the solvers ...", 15), ("Loading the plotting library ...", 40),
                         ("Looking for Gmsh ...", 60), ("Building the window ...", 75),
                         ("Ready.", 100), "close"]
    assert run.splashes == [(start.__version__, True)] and run.styled == [True]
    assert run.after == []


def test_what_the_start_made_is_left_out_of_the_collectors_walks(monkeypatch):
    # each full collection walked the window's widgets, images and modules again
    import gc
    run = Run(monkeypatch, {"start_window": False})
    try:
        assert start.main(["--no-splash"]) == 0
        assert run.apps and gc.get_freeze_count() > 2 * len(gc.get_objects())
    finally:
        # the window's Tk objects collected here, on the Tk thread, not on another one later
        gc.unfreeze()
        gc.collect()


def test_the_residual_plots_text_parser_is_made_once_the_window_is_up(monkeypatch):
    # the first residual plot of a flow run made it, in the callback of the run's first row
    from matplotlib import mathtext
    monkeypatch.setattr(mathtext.MathTextParser, "_parser", None)
    Run(monkeypatch, {"start_window": False})
    assert start.main(["--no-splash"]) == 0
    assert mathtext.MathTextParser._parser is not None


@pytest.mark.parametrize("argv, settings, splash", [
    (["--no-splash"], {}, []),
    ([], {"splash": False}, []),
    ([], {"tips": False}, [False]),
])
def test_splash_switches(monkeypatch, argv, settings, splash):
    run = Run(monkeypatch, dict(settings, start_window=False))
    assert start.main(argv) == 0
    assert [tip for _, tip in run.splashes] == splash


def test_project_is_loaded_recorded_and_meshed(monkeypatch, tmp_path):
    from qorvane.gui.project import new_project, save
    path = str(tmp_path / "beam.qorvane")
    save(new_project("static", 2), path)
    run = Run(monkeypatch)
    assert start.main([path, "--example", "2", "--no-splash"]) == 0
    assert run.apps[0].path == path and run.after == [("generate_mesh", ())]
    assert settings_mod.load()["recent"][0] == os.path.abspath(path)


@pytest.mark.parametrize("argv", [["--no-splash", "--", "--create-shortcut"],
                                  ["--no-splash", "--create-shortcut"],
                                  ["--create-shortcut", "--no-splash"]])
def test_a_project_named_like_an_option_is_opened(monkeypatch, tmp_path, argv):
    from qorvane.gui import shortcut
    from qorvane.gui.project import new_project, save
    monkeypatch.chdir(tmp_path)
    save(new_project("modal", 2), "--create-shortcut")
    made = []
    monkeypatch.setattr(shortcut, "create_shortcut", lambda *a: made.append(a) or "made")
    run = Run(monkeypatch)
    assert start.main(argv) == 0
    assert made == [] and run.apps[0].path == "--create-shortcut"
    assert run.apps[0].project["analysis"] == "modal"


def test_after_two_dashes_a_missing_file_is_still_a_file(monkeypatch, tmp_path):
    from qorvane.gui import shortcut
    monkeypatch.chdir(tmp_path)
    removed = []
    monkeypatch.setattr(shortcut, "remove_shortcut", lambda: removed.append(1) or "removed")
    run = Run(monkeypatch)
    assert start.main(["--no-splash", "--", "--remove-shortcut"]) == 0
    assert removed == [] and [t for t, _ in run.boxes] == ["Open project"]


@pytest.mark.parametrize("text", ["not json {", json.dumps({"analysis": "static", "dim": "x"})])
def test_bad_project_shows_the_open_project_box(monkeypatch, tmp_path, text):
    path = tmp_path / "bad.qorvane"
    path.write_text(text)
    run = Run(monkeypatch)
    assert start.main([str(path), "--no-splash"]) == 0
    assert [t for t, _ in run.boxes] == ["Open project"] and run.after == []


@pytest.mark.parametrize("n", [0, -1, 99])
def test_example_outside_the_table_is_refused(monkeypatch, n):
    run = Run(monkeypatch)
    monkeypatch.setattr(Examples, "example_count", lambda self: 3)
    assert start.main(["--example", str(n), "--no-splash"]) == 0
    assert run.boxes == [("Open example",
                          "There is no example %d: the examples are numbered 1 to 3." % n)]
    assert run.after == []


@pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool is not installed")
@pytest.mark.parametrize("command", [[os.path.join(ROOT, "bin", "qorvane-gui")],
                                     [sys.executable, "-m", "qorvane.gui"]])
def test_launchers_bring_the_window_up(tmp_path, command):
    env = _env(tmp_path)
    p = subprocess.Popen(command + ["--no-splash"], env=env, cwd=str(tmp_path),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        geo = ""
        end = time.monotonic() + 90  # a loaded machine starts the window slowly
        while "Position: 115,50" not in geo and time.monotonic() < end and p.poll() is None:
            time.sleep(0.2)
            q = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid),
                                "--name", "Qorvane"], capture_output=True, text=True, env=env)
            for wid in q.stdout.split():
                geo = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True,
                                     text=True, env=env).stdout
                if "Position: 115,50" in geo:
                    break
        assert p.poll() is None, p.stderr.read()
        assert "Position: 115,50" in geo and "Geometry: 1689x" in geo
    finally:
        p.terminate()
        p.wait(timeout=10)


@pytest.mark.parametrize("error", [KeyError("bcs"), TypeError("'int' object is not iterable")])
def test_project_that_does_not_load_shows_the_box(monkeypatch, tmp_path, error):
    from qorvane.gui.project import new_project, save
    path = str(tmp_path / "odd.qorvane")
    save(new_project("static", 2), path)
    run = Run(monkeypatch)
    real = App.load_project

    def load_project(self, p, path):
        if path is not None:
            raise error
        return real(self, p, path)

    monkeypatch.setattr(App, "load_project", load_project)
    assert start.main([path, "--no-splash"]) == 0
    assert [t for t, _ in run.boxes] == ["Open project"] and run.after == []
    assert run.apps[0].path is None


@pytest.mark.parametrize("error", [AttributeError("'NoneType' object has no attribute 'get'"),
                                   IndexError("list index out of range")])
def test_project_the_window_cannot_show_leaves_the_window_up(monkeypatch, tmp_path, error):
    """A failure of showing the project given on the command line is File > Open's box
    and the blank study, not an error that ends the program before its window shows."""
    from qorvane.gui.project import new_project, save
    path = str(tmp_path / "odd.qorvane")
    save(new_project("modal", 2), path)
    run = Run(monkeypatch)
    real = App.load_project

    def load_project(self, p, path, *a, **kw):
        if path is not None:
            raise error
        return real(self, p, path, *a, **kw)

    monkeypatch.setattr(App, "load_project", load_project)
    assert start.main([path, "--no-splash"]) == 0
    assert [t for t, _ in run.boxes] == ["Open project"] and run.after == []
    assert run.apps[0].path is None and run.apps[0].project["analysis"] == "static"


def test_project_whose_mesh_file_moved_opens_without_meshing(monkeypatch, tmp_path):
    """As with File > Open: the project opens at a geometry step that needs the user,
    and no mesh run starts that can only fail."""
    from qorvane.gui.project import new_project, save
    record = new_project("static", 2)
    record["geometry"].update(source="file", file=str(tmp_path / "moved" / "part.msh"))
    path = str(tmp_path / "moved.qorvane")
    save(record, path)
    run = Run(monkeypatch)
    assert start.main([path, "--no-splash"]) == 0
    assert run.apps[0].path == path and run.boxes == []
    assert run.after == []


def _scripts():
    """Every file that may run as a main module: the launcher, the example and tool
    scripts, the package entry points."""
    found = [os.path.join("bin", n) for n in sorted(os.listdir(os.path.join(ROOT, "bin")))]
    for folder in ("examples", "scripts"):
        found += [os.path.join(folder, n)
                  for n in sorted(os.listdir(os.path.join(ROOT, folder))) if n.endswith(".py")]
    return found + ["qorvane/__main__.py", "qorvane/gui/__main__.py"]


def _is_main_guard(node):
    import ast
    t = node.test
    return (isinstance(node, ast.If) and isinstance(t, ast.Compare)
            and isinstance(t.left, ast.Name) and t.left.id == "__name__"
            and [c.value for c in t.comparators if isinstance(c, ast.Constant)] == ["__main__"])


def _top_level_calls(body):
    """Calls made when the module is run under another name (as a spawned process's
    "__mp_main__"), other than setting up the import path and the environment."""
    import ast
    calls = []
    for node in body:
        if isinstance(node, ast.If) and not _is_main_guard(node):
            calls += _top_level_calls(node.body + node.orelse)
        elif isinstance(node, ast.Expr) and isinstance(node.value, ast.Call):
            text = ast.unparse(node.value)
            if not text.startswith(("sys.path.", "os.environ.setdefault(")):
                calls.append(text)
    return calls


@pytest.mark.parametrize("script", _scripts())
def test_scripts_do_nothing_unless_run_as_main(script):
    import ast
    with open(os.path.join(ROOT, script), encoding="utf-8") as f:
        text = f.read()
    if not text.startswith("#!") or "python" in text.splitlines()[0]:
        assert _top_level_calls(ast.parse(text).body) == []
