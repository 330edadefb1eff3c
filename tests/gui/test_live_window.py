"""The command search, its collection and the Python tab on a real main window.

The window runs on an X server of the test's own (1920 x 1080, 96 dpi), so that typing
with ``xdotool`` and the keyboard focus belong to it alone."""

import os
import shutil
import subprocess
import time
import tkinter as tk

import pytest

from qorvane.gui.app import App
from qorvane.gui._meshing import Mesher
from qorvane.gui.palette import ROWS, Command, collect
from qorvane.gui.widgets import px
from tests.gui._xserver import start_xvfb

pytestmark = pytest.mark.usefixtures("home", "boxes")


@pytest.fixture(scope="module")
def display():
    return start_xvfb("-dpi", "96", screen="1920x1080x24")


@pytest.fixture
def win(make_app, display, monkeypatch):
    """A shown main window on the test's own display; "Generate mesh" only records."""
    meshed = []
    monkeypatch.setattr(Mesher, "generate",
                        lambda self, then=None, wait=False: meshed.append(time.monotonic()))
    a = make_app(screen=display, theme="dark")
    a.root.geometry("1600x900+0+0")
    a.meshed = meshed
    a.display = display
    pump(a.root, 0.3)
    return a


def pump(root, seconds=0.0):
    end = time.monotonic() + seconds
    while True:
        root.update()
        if time.monotonic() >= end:
            return
        time.sleep(0.005)


def wait_for(root, cond, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        root.update()
        if cond():
            return True
        time.sleep(0.005)
    return False


def xdotool(a, *args):
    if not shutil.which("xdotool"):
        pytest.skip("xdotool is not installed")
    subprocess.run(["xdotool", *args], check=True, timeout=20,
                   env=dict(os.environ, DISPLAY=a.display))


def ctrl_k(a):
    a.root.focus_force()
    pump(a.root, 0.05)
    a.root.event_generate("<Control-k>")
    cs = a.command_search
    assert wait_for(a.root, lambda: cs.pop is not None and cs.pop.winfo_ismapped())
    return cs


# ---- the command search ---------------------------------------------------------------

def test_ctrl_k_typing_and_return_run_generate_mesh(win, tmp_path):
    a = win
    a.settings["palette_recent"] = ["Edit|Redo", "theme|light"]
    cs = ctrl_k(a)
    assert [c.key for c in cs.shown[:2]] == ["Edit|Redo", "theme|light"]
    assert cs.pop.winfo_height() == ROWS * px(40) + px(12) + 2 == 374
    assert cs.pop.winfo_width() >= 440
    xdotool(a, "type", "--delay", "40", "gen")
    assert wait_for(a.root, lambda: cs.query() == "gen")
    assert cs.shown[0].label == "Generate mesh" and cs.sel == 0
    from PIL import ImageGrab
    pump(a.root, 0.1)
    folder = os.environ.get("QORVANE_SHOTS") or str(tmp_path)
    ImageGrab.grab(xdisplay=a.display).save(os.path.join(folder, "search.png"))
    pressed = []
    run_selected = cs.run_selected

    def record():
        pressed.append(time.monotonic())
        out = run_selected()
        assert cs.pop is None and a.meshed == []         # closed at once, run 30 ms later
        return out

    cs.run_selected = record
    xdotool(a, "key", "Return")
    assert wait_for(a.root, lambda: pressed)
    assert a.settings["palette_recent"][:3] == ["Run|Generate mesh", "Edit|Redo", "theme|light"]
    assert cs.hint_on and cs.var.get() == cs._hint_text()
    assert wait_for(a.root, lambda: a.meshed)
    assert len(pressed) == 1 and len(a.meshed) == 1 and a.meshed[0] - pressed[0] >= 0.029


def test_page_down_wheel_and_a_tk_error(win):
    a = win
    cs = ctrl_k(a)
    ran = []
    cs.commands = [Command("Item %d" % i, "Test", lambda i=i: ran.append(i))
                   for i in range(19)]

    def fails():
        raise tk.TclError('invalid command name ".gone"')

    cs.commands.append(Command("X", "Test", fails))
    a.settings["palette_recent"] = []
    cs.refresh()
    assert len(cs.shown) == 20 and (cs.sel, cs.top) == (0, 0)
    cs.entry.event_generate("<Next>")
    assert (cs.sel, cs.top) == (9, 1)
    for _ in range(15):
        cs.canvas.event_generate("<Button-5>", x=40, y=40)
    assert cs.top == 20 - ROWS == 11 and cs.top <= cs.sel < cs.top + ROWS
    cs.sel = 19
    cs.run_selected()
    assert wait_for(a.root, lambda: "Could not run" in a.msg.get("1.0", "end"))
    line = a.msg.get("1.0", "end").strip().splitlines()[-1]
    assert line.endswith("""Could not run 'X': invalid command name ".gone\"""")
    ranges = a.msg.tag_ranges("err")
    assert ranges and "Could not run 'X'" in a.msg.get(ranges[-2], ranges[-1])
    assert ran == []


# ---- collecting the window's commands ---------------------------------------------------------

def _bar(a):
    return a.root.nametowidget(a.root.cget("menu"))


def _cascade(menu, label):
    i = next(i for i in range(menu.index("end") + 1)
             if menu.type(i) == "cascade" and menu.entrycget(i, "label") == label)
    return i, menu.nametowidget(menu.entrycget(i, "menu"))


def test_collect_on_the_live_window(win, tmp_path):
    a = win
    recent = tmp_path / "bracket.qorvane"
    recent.write_text("{}")
    a.settings["recent"] = [str(recent)]
    bar = _bar(a)
    i_file, file_menu = _cascade(bar, "File")
    i_examples, _ = _cascade(file_menu, "Examples")
    file_menu.entryconfigure(i_examples, state="disabled")       # a disabled cascade is walked
    save_image = next(i for i in range(file_menu.index("end") + 1)
                      if file_menu.type(i) == "command"
                      and file_menu.entrycget(i, "label") == "Save image ...")
    file_menu.entryconfigure(save_image, state="disabled")
    got = collect(a)
    by_path = {}
    for c in got:
        by_path.setdefault(c.path, []).append(c.label)
    assert any("bracket.qorvane" in label for label in by_path["File > Open recent"])
    assert "Heat sink with fins (3D thermal)" in by_path["File > Examples > 3D > Thermal"]
    assert "Save image ..." not in by_path["File"] and "Save" in by_path["File"]
    assert "Generate mesh" in by_path["Run"]
    themes = [c.key for c in got if c.key.startswith("theme|")]
    assert themes == ["theme|light", "theme|contrast"]
    labels = [c.label for c in got]
    assert labels.count("Generate mesh") >= 1 and all(" > " not in c.label for c in got)
    # commands come first, help topics after them
    kinds = [c.help for c in got]
    assert kinds == sorted(kinds)
    # a theme switch run from the list changes what the next collection offers
    next(c for c in got if c.key == "theme|light").run()
    pump(a.root, 0.2)
    assert a.settings["theme"] == "light"
    assert [c.key for c in collect(a) if c.key.startswith("theme|")] == ["theme|dark",
                                                                          "theme|contrast"]


# ---- the Python tab ----------------------------------------------------------------------

def _prompt(a, line):
    sh = a.shell
    sh.entry.delete(0, "end")
    sh.entry.insert(0, line)
    sh.run()
    pump(a.root, 0.05)


def test_show_here(win):
    a = win
    a.toggle_bottom(True, 2)
    pump(a.root, 0.1)
    before = a.project
    _prompt(a, "s = here()")
    _prompt(a, "show(s)")
    assert a.project is not before and a.project == s_project(a)
    assert a.dirty and a.step in ("analysis", "geometry")
    assert not a.shell.out.tag_ranges("err")


@pytest.mark.skipif(not hasattr(App, "field_label"),
                    reason="the window's result display is not in this tree yet")
def test_show_a_solved_study(win):
    a = win
    a.toggle_bottom(True, 2)
    pump(a.root, 0.1)
    sh = a.shell
    sh.editor.delete("1.0", "end")
    sh.editor.insert("1.0", "s = Study('static', 'Small plate')\n"
                            "s.box(0, 0, 0, 40 * mm, 20 * mm, 5 * mm)\n"
                            "s.material('Aluminium alloy 6061-T6')\n"
                            "s.fix('left')\n"
                            "s.force('right', fx=1000)\n"
                            "s.mesh(5 * mm, 'tet4')\n"
                            "r = s.solve()\n"
                            "show(s)\n")
    sh.clear()
    sh.run_script()
    pump(a.root, 0.3)
    text = sh.out.get("1.0", "end-1c")
    assert text.endswith("--- done ---\n"), text
    assert not sh.out.tag_ranges("err"), text
    assert a.step == "results" and a.result is not None
    assert a.project["name"] == "Small plate" and a.result_key == a.solve_key()
    assert str(a.root.cget("cursor")) == ""


def s_project(a):
    return a.shell.ns["s"].project
