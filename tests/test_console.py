import os
import shutil
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import qorvane
import qorvane.geometry
from qorvane import console, docs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = sys.executable


def qv(*args, stdin="", env=None, cwd=None):
    e = dict(os.environ, PYTHONPATH=ROOT, **(env or {}))
    return subprocess.run([PY, "-m", "qorvane", *args], input=stdin, capture_output=True,
                          text=True, env=e, cwd=cwd, timeout=60)


VERSION = "qorvane %s (%s)\n" % (qorvane.__version__, qorvane.display_version)


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A home folder of the test's own: the consoles started here read and write
    ~/.qorvane_history, which is the user's, and the test processes running at
    once would all write the same file."""
    monkeypatch.setenv("HOME", str(tmp_path))


@pytest.mark.parametrize("args", [["--version"], ["--version", "--examples"],
                                  ["--version", "-c", "raise SystemExit(3)"]])
def test_version_line(args):
    p = qv(*args)
    assert (p.returncode, p.stdout) == (0, VERSION)


def test_main_parses_given_list(capsys):
    assert console.main(["--version"]) == 0
    assert capsys.readouterr().out == VERSION


def test_script_argv_preloaded_names_and_inspect(tmp_path):
    s = tmp_path / "s.py"
    s.write_text("import sys\nprint(sys.argv, __name__, np.pi > 3, Mesh.__name__, Flow.__name__)\n"
                 "made = 7\n")
    p = qv("--plain", "-i", str(s), "a", "b", stdin="print(made * 6)\n")
    assert p.returncode == 0, p.stderr
    assert "[%r, 'a', 'b'] __main__ True Mesh Flow" % str(s) in p.stdout
    assert ">>> 42" in p.stdout
    p = qv(str(s), "-i")
    assert p.stdout.startswith("[%r, '-i']" % str(s)) and ">>>" not in p.stdout + p.stderr


def test_code_string_then_console():
    p = qv("--plain", "-c", "x=2", "-i", stdin="print(x, 'Elasticity' in dir())\n")
    assert "2 True" in p.stdout


def test_empty_code_string_opens_console():
    p = qv("--plain", "-c", "", stdin="print('in console')\n")
    assert p.stderr.startswith("Qorvane ") and "in console" in p.stdout


def test_unknown_example_fails_without_console():
    p = qv("-i", "--example", "nosuch", stdin="print('opened')\n")
    assert p.returncode != 0 and "opened" not in p.stdout
    names = [n[:-3] for n in docs._example_files()]
    assert p.stderr.strip().splitlines()[-1] == (
        "ValueError: no example 'nosuch'; examples(): %s" % names)


@pytest.mark.parametrize("args", [["--bogus"], ["-c"], ["--example"]])
def test_bad_command_line_exits_2(args):
    p = qv(*args)
    assert p.returncode == 2 and "python -m qorvane: error:" in p.stderr


def test_cheatsheet_topic_and_missing_topic():
    p = qv("--cheatsheet", "zzz")
    assert p.stdout.startswith("No section matches 'zzz'. Sections:\n  ")
    assert qv("--cheatsheet").stdout == docs._read("CHEATSHEET.md") + "\n"
    assert qv("--cheatsheet", "CFD").stdout == qv("--cheatsheet", "cfd").stdout


def test_namespace_fresh_and_ordered():
    a, b = console.namespace(), console.namespace()
    assert a is not b and a.keys() == b.keys()
    assert list(a)[:4] == ["ox", "np", "plot", "Mesh"] and list(a)[-1] == "plt"
    a["Mesh"] = None
    assert b["Mesh"] is qorvane.Mesh and "__name__" not in b


def test_namespace_without_matplotlib(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    assert "plt" not in console.namespace()


@pytest.mark.parametrize("gmsh, mpl, line", [
    ("file", True, "Gmsh: {path}; matplotlib available"),
    (None, False, "Gmsh: not found (Geometry.mesh needs it; set QORVANE_GMSH); "
                  "matplotlib not installed (pip install matplotlib for plots)"),
])
def test_banner(tmp_path, monkeypatch, gmsh, mpl, line):
    path = tmp_path / "gmsh"
    path.write_text("")
    monkeypatch.setattr(qorvane.geometry, "find_gmsh", lambda: str(path) if gmsh else None)
    monkeypatch.setattr(qorvane, "find_gmsh", qorvane.geometry.find_gmsh, raising=False)
    if not mpl:
        monkeypatch.setitem(sys.modules, "matplotlib", None)
    lines = console.banner().split("\n")
    assert len(lines) == 5 and lines[0].startswith("Qorvane %s console (Python 3." % (
        qorvane.display_version))
    assert lines[1].startswith("Preloaded: ox, np, plot, plt, Mesh,")
    assert lines[3] == line.format(path=path)


@pytest.fixture
def fake_ipython(tmp_path, monkeypatch):
    pkg = tmp_path / "IPython"
    pkg.mkdir()
    (pkg / "__init__.py").write_text(textwrap.dedent("""
        calls = []
        def start_ipython(argv=None, user_ns=None, config=None):
            calls.append(list(argv))
            user_ns["made_in_ipython"] = 1
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "IPython", raising=False)
    yield
    sys.modules.pop("IPython", None)


def test_interact_ipython(fake_ipython, capsys):
    ns = {}
    console.interact(ns)
    import IPython

    assert IPython.calls == [["--no-banner"]] and ns["made_in_ipython"] == 1
    assert capsys.readouterr().out == console.banner() + "\n"
    console.interact(ns, show_banner=False)
    assert capsys.readouterr().out == ""


def test_interact_plain_skips_ipython(fake_ipython, monkeypatch):
    seen = {}
    monkeypatch.setattr(console, "_history", lambda: None)
    import code

    monkeypatch.setattr(code, "interact", lambda **kw: seen.update(kw))
    console.interact({"a": 1}, plain=True)
    import IPython

    assert IPython.calls == [] and seen["local"] == {"a": 1} and seen["exitmsg"] == ""
    assert seen["banner"] == console.banner()


TMUX = shutil.which("tmux")


@pytest.mark.skipif(not TMUX, reason="tmux is not installed")
def test_console_in_terminal(tmp_path):
    hist = tmp_path / ".qorvane_history"
    hist.write_text("".join("old%d\n" % i for i in range(4990)))
    sock = str(tmp_path / "tmux.sock")
    env = "HOME=%s PYTHONPATH=%s TERM=xterm" % (tmp_path, ROOT)

    def tmux(*a):
        return subprocess.run([TMUX, "-S", sock, *a], capture_output=True, text=True,
                              timeout=20).stdout

    def wait(text, limit=20):
        end = time.time() + limit
        while time.time() < end:
            screen = tmux("capture-pane", "-p", "-t", "c")
            if text in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError("not shown: %r\n%s" % (text, screen))

    tmux("new-session", "-d", "-s", "c", "-x", "160", "-y", "50",
         "env %s %s -m qorvane --plain; echo EXITED; sleep 30" % (env, PY))
    try:
        screen = wait(">>>")
        assert "Ctrl+C interrupts a running solve" in screen and "Preloaded: ox" in screen
        tmux("send-keys", "-t", "c", "Elast", "Tab")
        wait(">>> Elasticity(")
        tmux("send-keys", "-t", "c", "C-u", "x = 6*7", "Enter")
        for i in range(18):
            tmux("send-keys", "-t", "c", "y%d = %d" % (i, i), "Enter")
        tmux("send-keys", "-t", "c", "x", "Enter")
        screen = wait("42")
        tmux("send-keys", "-t", "c", "C-d")
        screen = wait("EXITED")
        assert "now exiting" not in screen
    finally:
        tmux("kill-server")
    lines = hist.read_text().splitlines()
    assert len(lines) == 5000 and lines[-1] == "x" and lines[-20] == "x = 6*7"


@pytest.mark.parametrize("kind", ["pipe", "file", "none"])
def test_history_file_only_a_regular_one_is_read_and_written(tmp_path, kind):
    pytest.importorskip("readline")
    hist = tmp_path / ".qorvane_history"
    if kind == "pipe":
        os.mkfifo(hist)
    elif kind == "file":
        hist.write_text("a\nb\n")
    code = ("import readline; from qorvane import console; console._history(); "
            "print(readline.get_current_history_length()); readline.add_history('c')")
    env = dict(os.environ, PYTHONPATH=ROOT, HOME=str(tmp_path))
    done = subprocess.run([PY, "-c", code], capture_output=True, text=True, env=env,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    if kind == "pipe":
        assert done.stdout == "0\n" and stat.S_ISFIFO(os.lstat(hist).st_mode)
    else:
        assert done.stdout == ("2\n" if kind == "file" else "0\n")
        assert hist.read_text().splitlines() == (["a", "b", "c"] if kind == "file" else ["c"])


@pytest.mark.parametrize("name", ["nosuch.py", "folder"])
def test_a_script_that_is_not_a_file_exits_2_with_a_sentence(tmp_path, name):
    (tmp_path / "folder").mkdir()
    p = qv("-i", name, stdin="print('opened')\n", cwd=str(tmp_path))
    assert p.returncode == 2 and "opened" not in p.stdout and "Traceback" not in p.stderr
    assert p.stderr.strip().splitlines()[-1] == (
        "python -m qorvane: error: cannot open the script '%s': there is no such file; "
        "check the name and the folder" % name)


def test_the_ipython_console_prints_errors_without_terminal_commands(tmp_path):
    # a message made of a received project's text: retitle, clear the screen, recolour
    code = 'raise ValueError("A\\x1b]0;pwned\\x07B\\x1b[2JC\\x1b[31mD")\n'
    pytest.importorskip("IPython")
    env = dict(os.environ, PYTHONPATH=ROOT, HOME=str(tmp_path))
    out = subprocess.run([sys.executable, "-m", "qorvane"], input=code, capture_output=True,
                         text=True, env=env, timeout=120)
    text = out.stdout + out.stderr
    assert "pwned" in text and "ValueError" in text
    # (IPython sets the terminal's title itself; the message's own escapes are gone)
    assert "\x1b]0;pwned" not in text and "\x07B" not in text and "\x1b[2JC" not in text
    assert "A]0;pwnedB[2JC[31mD" in text


def _damaged_project(path):
    """A saved study whose second feature has lost its kind, and what check() says of it."""
    from qorvane.gui import project as P
    from qorvane.study import Study

    with Study() as s:
        s.box(0, 0, 0, 1, 1, 1)
        s.fillet([-0.01, -0.01, 0.99, 1.01, 0.01, 1.01], 0.1)
        s.fix("left")
        del s.project["geometry"]["features"][1]["kind"]
        s.save(str(path))
    with Study.from_project(P.load(str(path))) as t:
        return t.check()


@pytest.mark.parametrize("name", ["plate.qorvane", "plate.txt"])
def test_a_project_file_given_as_the_script_is_refused_with_a_sentence(tmp_path, name):
    # run as Python: "NameError: name 'true' is not defined"
    _damaged_project(tmp_path / name)
    p = qv(name, cwd=str(tmp_path))
    assert p.returncode == 2 and "Traceback" not in p.stderr
    assert p.stderr.strip().splitlines()[-1] == (
        "python -m qorvane: error: cannot run the project file '%s' as a script: open it in "
        "the window with qorvane-gui, or read it in a script with qorvane.gui.project.load "
        "and solve it with Study.from_project" % name)


def test_a_script_solving_a_damaged_project_ends_in_the_sentence_of_check(tmp_path):
    # the mesh read the feature by key: KeyError: 'kind'
    problems = _damaged_project(tmp_path / "plate.qorvane")
    assert problems == ["the geometry: feature 2 ('fillet 2') has no kind"]
    (tmp_path / "run.py").write_text(
        "from qorvane.gui.project import load\nfrom qorvane.study import Study\n"
        "Study.from_project(load('plate.qorvane')).solve()\n")
    p = qv("run.py", cwd=str(tmp_path))
    assert p.returncode == 1
    assert p.stderr.strip().splitlines()[-2:] == [
        "ValueError: the study cannot be solved yet:", "- " + problems[0]]
