"""Linux desktop entries for real: qorvane-gui run in a temporary HOME, from an environment
of its own (so the version icons land in its prefix), checked with desktop-file-validate."""

import os
import shutil
import stat
import subprocess
import sys
import time

import pytest

from qorvane.gui import shortcut as sc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUI = os.path.join(ROOT, "bin", "qorvane-gui")
BETA = ("import sys, qorvane; qorvane.__version__ = '0.9.1.3b1'; "
        "from qorvane.gui.start import main; sys.exit(main(sys.argv[1:]))")


@pytest.fixture
def env(tmp_path):
    venv = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                    str(venv)], check=True)
    home = tmp_path / "home"
    (home / "Desktop").mkdir(parents=True)
    # the caches stay the test run's (tests/conftest.py): a fresh HOME would make Matplotlib
    # and fontconfig rebuild their font caches at the window's start, which takes long on a
    # busy machine
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    e = dict(os.environ, HOME=str(home), PYTHONPATH=ROOT, QORVANE_HOME=str(tmp_path / "q"),
             XDG_CACHE_HOME=cache, MPLCONFIGDIR=os.path.join(cache, "matplotlib"))
    return {"python": str(venv / "bin" / "python"), "home": home, "env": e, "prefix": venv}


def run(env, *args, beta=False):
    cmd = [env["python"]] + (["-c", BETA] if beta else [GUI]) + list(args)
    p = subprocess.run(cmd, env=env["env"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.strip()


def paths(env, name="qorvane.desktop"):
    return (env["home"] / ".local" / "share" / "applications" / name,
            env["home"] / "Desktop" / name)


def validate(path):
    p = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr


pytestmark = pytest.mark.skipif(not shutil.which("desktop-file-validate"),
                                reason="desktop-file-utils is not installed")


def test_create_remove_and_editions(env):
    menu, desk = paths(env)
    note = " On GNOME, right-click the desktop icon once and choose 'Allow Launching'."
    assert run(env, "--create-shortcut") == "Created %s and %s.%s" % (menu, desk, note)
    icon = os.path.join(env["prefix"], "qorvane-icon", "qorvane.png")
    assert menu.read_text().splitlines() == [
        "[Desktop Entry]", "Type=Application", "Name=" + sc.label(),
        "Comment=Structural, thermal and CFD simulation",
        'Exec="%s" -m qorvane.gui %%f' % env["python"], "Icon=" + icon,
        "Terminal=false", "Categories=Science;Engineering;Education;"]
    assert menu.read_bytes() == desk.read_bytes() and menu.read_text().endswith(";\n")
    assert os.path.isfile(icon)
    for p in (menu, desk):
        assert stat.S_IMODE(p.stat().st_mode) & 0o111 == 0o111
        validate(p)
    menu.write_text("old")
    assert run(env, "--create-shortcut").startswith("Created ")  # removes, then writes
    assert menu.read_text().startswith("[Desktop Entry]\n")

    beta_menu, beta_desk = paths(env, "qorvane-beta.desktop")
    out = run(env, "--create-shortcut", "--no-desktop", beta=True)
    assert out == "Created %s." % beta_menu
    assert "Name=Qorvane Beta 0.9.1.3\n" in beta_menu.read_text()
    assert not beta_desk.exists() and menu.exists() and desk.exists()
    validate(beta_menu)

    assert run(env, "--create-shortcut", "--no-desktop", "--no-menu") == "No shortcut requested."
    assert run(env, "--remove-shortcut") == "Removed %s, %s." % (menu, desk)
    assert run(env, "--remove-shortcut") == "No shortcuts found."
    assert beta_menu.exists()


def test_no_desktop_folder(env, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "bare"))
    monkeypatch.setattr(sys, "prefix", str(tmp_path / "prefix"))
    assert sc._linux(True, False) == "No desktop folder found; no shortcut made."
    assert not (tmp_path / "bare").exists()
    assert os.path.isfile(tmp_path / "prefix" / "qorvane-icon" / "qorvane.png")
    sc._linux(False, True)
    assert (tmp_path / "bare" / ".local" / "share" / "applications" / "qorvane.desktop").exists()


@pytest.mark.parametrize("folder", ['py thon $HOME 100% "q" it\'s `x` \\n',
                                    "two\nlines\tand a tab\r\nType=Link"])
def test_exec_line_escapes_an_odd_interpreter_path(env, monkeypatch, tmp_path, folder):
    odd = tmp_path / folder
    odd.mkdir()
    exe = odd / "python3"
    os.symlink(env["python"], exe)
    monkeypatch.setenv("HOME", str(env["home"]))
    monkeypatch.setattr(sys, "prefix", str(env["prefix"]))
    monkeypatch.setattr(sys, "executable", str(exe))
    sc._linux(False, True)
    menu = paths(env)[0]
    validate(menu)
    lines = menu.read_text().splitlines()
    assert sum(l.startswith("Type=") for l in lines) == 1
    line = [l for l in lines if l.startswith("Exec=")][0]
    assert _desktop_split(line[5:])[0] == str(exe)


def _desktop_split(value):
    """Exec value to argument list, the way a desktop reads it: the value's backslash
    escapes, then the words and their double quotes, then %% to % (field codes dropped)."""
    i = 0
    unescaped = ""
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(
                value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, word, quoted, i = [], None, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted and c == "\\" and unescaped[i + 1:i + 2] in ('"', "`", "$", "\\"):
            word += unescaped[i + 1]
            i += 1
        elif c == '"':
            quoted = not quoted
            word = word or ""
        elif c == " " and not quoted:
            if word is not None:
                args.append(word)
            word = None
        else:
            word = (word or "") + c
        i += 1
    if word is not None:
        args.append(word)
    args = [a.replace("%%", "%") for a in args]
    return [a for a in args if a not in ("%f", "%F", "%u", "%U")]


@pytest.mark.skipif(not shutil.which("xdotool") or not os.environ.get("DISPLAY"),
                    reason="needs xdotool and a display")
def test_exec_line_brings_the_window_up(env):
    run(env, "--create-shortcut", "--no-desktop")
    line = [l for l in paths(env)[0].read_text().splitlines() if l.startswith("Exec=")][0]
    argv = _desktop_split(line[5:])
    assert argv == [env["python"], "-m", "qorvane.gui"]
    p = subprocess.Popen(argv + ["--no-splash"], env=env["env"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd=str(env["home"]))
    try:
        found = ""
        end = time.monotonic() + 90  # a loaded machine starts the window slowly
        while not found and time.monotonic() < end and p.poll() is None:
            time.sleep(0.2)
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid),
                                    "--name", "Qorvane"], capture_output=True, text=True,
                                   env=env["env"]).stdout
        assert p.poll() is None, p.stderr.read()
        assert found.split()
    finally:
        p.terminate()
        p.wait(timeout=10)


def test_a_folder_named_like_a_shortcut_is_kept(env):
    """A folder of the user's whose name matches the shortcuts' ("qorvane 2 notes.desktop")
    is not a shortcut: making and removing shortcuts leaves it and what it holds (it was
    deleted with everything in it)."""
    menu, desk = paths(env)
    folders = [env["home"] / "Desktop" / "qorvane 2 notes.desktop",
               menu.parent / "qorvane.desktop.d"]
    for folder in folders:
        folder.mkdir(parents=True)
        (folder / "kept.txt").write_text("mine")
    assert run(env, "--create-shortcut").startswith("Created ")
    assert run(env, "--remove-shortcut") == "Removed %s, %s." % (menu, desk)
    for folder in folders:
        assert (folder / "kept.txt").read_text() == "mine"


def test_a_pipe_named_like_the_entry_is_refused_not_waited_on(env):
    """A pipe where the menu entry goes is refused in a line, and the command ends,
    instead of waiting for ever for a reader."""
    menu, _desk = paths(env)
    menu.parent.mkdir(parents=True)
    os.mkfifo(menu)
    cmd = [env["python"], GUI, "--create-shortcut", "--no-desktop"]
    p = subprocess.run(cmd, env=env["env"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 1 and "is not a regular file; nothing was written" in p.stderr
    assert stat.S_ISFIFO(os.lstat(menu).st_mode)
