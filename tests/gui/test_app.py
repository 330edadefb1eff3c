"""The main window frame: size and place, the start-up line, the chrome,
the stage layout, folding and sliding, the backdrop cards, the fold strips,
the step rail, the panel buttons and badge, and closing."""

import os
import stat
import tempfile
import tkinter as tk

import pytest

from qorvane.gui import app as app_mod
from qorvane.gui import settings as settings_mod
from qorvane.gui import widgets
from qorvane.gui.app import App
from tests.gui._appwin import window_settings
from tests.gui._tk import After

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "home", "boxes")


_settings = window_settings


class Screen:
    """The root window as ``_restore_geometry`` sees it."""

    def __init__(self, sw, sh):
        self.sw, self.sh = sw, sh
        self.geo = None
        self.min = None

    def winfo_screenwidth(self):
        return self.sw

    def winfo_screenheight(self):
        return self.sh

    def geometry(self, text):
        self.geo = text

    def minsize(self, w, h):
        self.min = (w, h)


@pytest.mark.parametrize("saved, screen, geo, minimum", [
    ("", (1920, 1080), "1689x928+115+50", (1000, 640)),
    (None, (1366, 768), "1202x660+82+36", (1000, 640)),
    ("", (1024, 600), "1000x600+12+0", (1000, 600)),
    ("", (800, 600), "800x600+0+0", (800, 600)),
    ("", (3840, 2160), "2400x1500+720+220", (1000, 640)),
    ("1200x800+100+50", (1920, 1080), "1200x800+100+50", (1000, 640)),
    ("1200x800", (1920, 1080), "1200x800", (1000, 640)),
    ("1970x1130+-8+-8", (1920, 1080), "1970x1130+-8+-8", (1000, 640)),
    ("1990x800+0+0", (1920, 1080), "1689x928+115+50", (1000, 640)),
    ("850x700+10+10", (1920, 1080), "1689x928+115+50", (1000, 640)),
    ("950x620+5+5", (1920, 1080), "950x620+5+5", (1000, 640)),
    ("1200x800+100", (1920, 1080), "1689x928+115+50", (1000, 640)),
])
def test_restore_geometry(saved, screen, geo, minimum):
    class Stub:
        pass
    me = Stub()
    me.root = Screen(*screen)
    me.settings = {"geometry": saved}
    App._restore_geometry(me)
    assert (me.root.geo, me.root.min) == (geo, minimum)


def test_window_opens_with_default_geometry_and_startup_line(make_app, monkeypatch):
    monkeypatch.setattr("qorvane.geometry.find_gmsh", lambda: "/opt/gmsh/bin/gmsh")
    monkeypatch.setattr("qorvane.geometry.gmsh_api_available", lambda: True)
    a = make_app()
    assert a.root.geometry() == "1689x928+115+50"
    assert a.root.minsize() == (1000, 640)
    first = a.msg.get("1.0", "2.0").strip()
    assert first.endswith("Qorvane %s. Gmsh: /opt/gmsh/bin/gmsh." % app_mod.display_version())
    assert list(a.tool_buttons) == ["panel", "file", "save", "undo", "redo", "mesh", "solve",
                                    "stop", "prefs", "help", "inspector", "import"]
    assert a._unread == 0 and not a._badge.winfo_manager()
    assert a.step == "geometry" and a.project["dim"] == 3 and a.path is None
    assert a.fixed_tools.compact and a.bottom_button is a.fixed_tools.widgets["messages"]
    assert stat.S_IMODE(os.stat(a.work).st_mode) == 0o700


def test_startup_line_without_gmsh(monkeypatch):
    monkeypatch.setattr("qorvane.geometry.find_gmsh", lambda: None)
    monkeypatch.setattr("qorvane.geometry.gmsh_api_available", lambda: False)
    assert App._startup_line() == (
        "Qorvane %s. Gmsh: not found (needed for built and imported geometry); mapped meshing "
        "needs the gmsh Python package." % app_mod.display_version())


def test_failed_constructor_removes_its_work_folder(tkroot, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    def broken(self):
        raise RuntimeError("no widgets today")

    monkeypatch.setattr(App, "build", broken)
    s = _settings()
    with pytest.raises(RuntimeError):
        App(tkroot, s, styled=True)
    assert not [n for n in os.listdir(tmp_path) if n.startswith("qorvane_gui_")]


def _stage(a, w, h, monkeypatch):
    monkeypatch.setattr(a.stage_body, "winfo_width", lambda: w)
    monkeypatch.setattr(a.stage_body, "winfo_height", lambda: h)


def _placed(w):
    i = w.place_info()
    return (int(i["x"]), int(i["y"]), int(i["width"]), int(i["height"])) if i else None


def test_stage_layout_worked_example(make_app, monkeypatch):
    a = make_app()
    a.form.inner.configure(height=2000)  # a tall form: the inspector takes the full height
    a.root.update()
    _stage(a, 1200, 800, monkeypatch)
    monkeypatch.setattr(a.side, "winfo_reqheight", lambda: 2000)
    monkeypatch.setattr(a.form.inner, "winfo_reqheight", lambda: 2000)
    a._layout_stage()
    assert _placed(a.side) == (8, 8, 250, 784)
    assert _placed(a.inspector) == (812, 8, 380, 784)
    assert _placed(a.viewer) == (262, 0, 546, 800)
    a._side_on = a._insp_on = False
    a._layout_stage()
    assert _placed(a.side) is None and _placed(a.inspector) is None
    assert _placed(a.side_strip) == (8, 8, 44, 296)
    assert _placed(a.inspector_strip) == (1148, 8, 44, 240)
    assert _placed(a.viewer) == (56, 0, 1088, 800)
    assert [c[:4] for c in a._cards] == [(8, 8, 52, 304), (1148, 8, 1192, 248)]
    cards = a._cards
    _stage(a, 39, 800, monkeypatch)
    a._layout_stage()
    assert a._cards is cards and _placed(a.viewer) == (56, 0, 1088, 800)


def test_configure_storm_gives_one_layout(make_app, monkeypatch):
    a = make_app()
    calls = []
    real = a._layout_now
    monkeypatch.setattr(a, "_layout_now", lambda: (calls.append(1), real()))
    for _ in range(20):
        a.stage_body.event_generate("<Configure>")
    a.root.update()
    assert len(calls) == 1


def test_fold_without_opengl_is_one_layout(make_app, monkeypatch):
    a = make_app()
    layouts = []
    monkeypatch.setattr(a, "_layout_stage", lambda: layouts.append((a._side_off,)))
    a.toggle_side_panel()
    assert layouts == [(0,)] and a._side_off == 0 and not a._side_on
    assert settings_mod.load()["side_panel"] is False
    a.toggle_side_panel(False)
    assert len(layouts) == 1


def test_fold_slides_in_nine_layouts_with_opengl(make_app, monkeypatch):
    a = make_app()
    a.viewer.stage.gl_active = True
    after = After(a.root)
    offsets = []
    monkeypatch.setattr(a, "_layout_stage", lambda: offsets.append(a._side_off))
    monkeypatch.setattr(a.side, "winfo_width", lambda: 1)
    a.toggle_side_panel(False)
    i = 0
    while i < len(after.calls):
        ms, func, args = after.calls[i]
        assert ms == 18
        func(*args)
        i += 1
    assert offsets == [87, 153, 201, 232, 251, 261, 265, 266, 0]
    assert len(after.calls) == 7


def test_new_window_opens_folded(make_app):
    a = make_app(side_panel=False)
    a.root.update()
    assert not a.side.winfo_ismapped() and a.side_strip.winfo_ismapped()
    tags = set()
    for item in a.side_strip.find_all():
        tags.update(a.side_strip.gettags(item))
    assert {"unfold"} | {"strip_" + s[0] for s in app_mod.STEPS} <= tags


def test_backdrop_repaint_and_cards(make_app):
    a = make_app()
    a.root.update()
    a._layout_stage()
    c = a.backdrop
    before = c.find_all()
    a.draw_backdrop()
    assert c.find_all() == before
    bands = [i for i in before if "card" not in c.gettags(i)]
    assert bands
    fill = widgets.PAL["nav"]
    a._cards = [(8, 8, 258, 408, fill)]
    a.draw_backdrop()
    assert [i for i in c.find_all() if "card" not in c.gettags(i)] == bands
    cards = c.find_withtag("card")
    assert len(cards) == 4
    firsts = [tuple(c.coords(i)[:2]) for i in cards]
    # shadows (5, 10)-(261, 416) radius 14, (5, 8) r 12, (5, 6) r 10; the card (5, 5) r 9
    assert firsts == [(19.0, 10.0), (17.0, 8.0), (15.0, 6.0), (14.0, 5.0)]
    assert c.coords(cards[-1])[2:6] == [252.0, 5.0, 261.0, 5.0]
    assert c.itemcget(cards[-1], "fill").upper() == fill.upper()


def test_rebuilt_window_paints_its_new_backdrop(make_app):
    a = make_app()
    a.root.update()
    for w in a.root.winfo_children():
        if not isinstance(w, tk.Toplevel):
            w.destroy()
    a.build()
    a.root.update()
    a._layout_stage()
    assert a.backdrop.find_withtag("card") and len(a.backdrop.find_all()) > 4


def test_strips_at_the_worked_example(make_app):
    a = make_app(side_panel=False, inspector=False)
    a.toggle_inspector(False)
    a.step = "geometry"
    a.root.update()
    a.draw_strips()
    c = a.side_strip
    box = [i for i in c.find_withtag("strip_analysis") if c.type(i) == "rectangle"][0]
    assert c.coords(box) == [3.0, 51.0, 40.0, 85.0]
    last = [i for i in c.find_withtag("strip_results") if c.type(i) == "rectangle"][0]
    assert c.coords(last)[1] == 284 - 17
    name = a.inspector_strip.find_withtag("name")[0]
    assert a.inspector_strip.coords(name) == pytest.approx([22, 84.08])
    assert a.inspector_strip.itemcget(name, "text") == "Geometry"


def test_the_rail_names_the_seven_steps_in_order(make_app):
    a = make_app()
    a.show_step("analysis")  # the rail shows in the Simulation workspace
    a.root.update()
    a.draw_rail()
    rows = []
    for item in a.rail.find_all():
        tags = [t for t in a.rail.gettags(item) if t.startswith("step_")]
        if tags and a.rail.type(item) == "text" and a.rail.itemcget(item, "anchor") == "w":
            rows.append((a.rail.coords(item)[1], tags[0], a.rail.itemcget(item, "text")))
    assert [(tag, text) for _y, tag, text in sorted(rows)] == [
        ("step_analysis", "Analysis"), ("step_geometry", "Geometry"), ("step_mesh", "Mesh"),
        ("step_material", "Material"), ("step_loads", "Loads and supports"),
        ("step_solve", "Solve"), ("step_results", "Results")]


def test_rail_hints(make_app):
    a = make_app()

    class Alive:
        def is_alive(self):
            return True

    a.runs.proc = Alive()
    a.show_step("analysis")  # the rail shows in the Simulation workspace
    a.root.update()
    a.draw_rail()
    assert a.statuses()["solve"] == "running"
    item = a.rail.find_withtag("step_solve")[0]
    x0, y0, x1, y1 = a.rail.bbox(item)
    a.rail.event_generate("<Motion>", x=x0 + 30, y=(y0 + y1) // 2)
    a.root.update()
    assert a.status_mid.cget("text") == "Solve (Ctrl+6): running ..."
    a.runs.proc = None


@pytest.mark.parametrize("bcs, sets, state", [
    ({}, True, "todo"),                                                 # nothing applied
    ({"left": {"type": "fixed"}}, False, "todo"),                       # not meshed yet
    ({"left": {"type": "fixed"}, "right": {"type": "force"}}, True, "done"),
    ({"left": {"type": "fixed"}, "hole": {"type": "force"}}, True, "stale"),
])
def test_loads_mark_follows_the_boundary_names(make_app, bcs, sets, state):
    from qorvane import Mesh

    a = make_app()
    a.document.project["bcs"] = bcs
    if sets:  # a mesh with the sets left, right, top and bottom
        a.session.set_mesh(Mesh.rectangle(1.0, 1.0, 2, 2), {"kind": "rectangle"},
                           a.current_mesh_key())
    assert a.statuses()["loads"] == state


def test_results_mark_follows_the_staleness_of_the_result(make_app):
    # the Results step kept its check while its panel said the results were out of date
    from qorvane import Mesh

    a = make_app()
    mesh = Mesh.rectangle(1.0, 1.0, 2, 2)
    a.session.set_mesh(mesh, {"kind": "rectangle"}, a.current_mesh_key())
    a.session.take_result({"fields": {}, "default": None}, mesh, a.solve_key())
    assert a.statuses()["results"] == "done" and not a.result_stale()
    a.document.project["material"]["E"] = 2 * float(a.document.project["material"]["E"])
    assert a.result_stale()
    st = a.statuses()
    assert st["results"] == st["solve"] == "stale"
    a.show_step("analysis")  # the rail shows in the Simulation workspace
    a.root.update()
    a.draw_rail()
    marks = [a.rail.itemcget(i, "text") for i in a.rail.find_withtag("step_results")
             if a.rail.type(i) == "text"]
    lines = [i for i in a.rail.find_withtag("step_results") if a.rail.type(i) == "line"]
    assert "!" in marks and not lines


@pytest.mark.parametrize("n, text, size", [(5, "5", 7), (9, "9", 7), (10, "10", 6),
                                           (99, "99", 6), (150, "99", 6)])
def test_badge(make_app, n, text, size):
    a = make_app()
    a._unread = n
    a._sync_panel_buttons()
    items = a._badge.find_all()
    txt = [i for i in items if a._badge.type(i) == "text"][0]
    assert a._badge.itemcget(txt, "text") == text
    assert str(size) in a._badge.itemcget(txt, "font")
    assert a._badge.winfo_manager() == "place"


def test_bottom_panel_sash(make_app, monkeypatch):
    a = make_app()
    monkeypatch.setattr(a.right_pane, "winfo_height", lambda: 1000)
    moved = []
    monkeypatch.setattr(a.right_pane, "sashpos", lambda i, pos=None: moved.append((i, pos)))
    a._unread = 3
    a.toggle_bottom(True, 2)
    assert moved == [(0, 740)] and a.bottom_shown() and a._unread == 0
    assert a.bottom.index("current") == 2 and settings_mod.load()["bottom_panel"] is True
    a.toggle_bottom()
    assert not a.bottom_shown() and settings_mod.load()["bottom_panel"] is False


def test_a_bottom_panel_shown_at_start_takes_the_lower_quarter(make_app):
    # shown from the settings, the notebook must leave the view and the
    # inspector their room, as when it is opened in the window
    a = make_app(bottom_panel=True)
    for _ in range(5):
        a.root.update()
    h = a.right_pane.winfo_height()
    assert a.bottom_shown() and h > 200
    assert a.right_pane.sashpos(0) == pytest.approx(0.74 * h, abs=3)


def test_settings_that_cannot_be_written_say_so_in_the_status_line(make_app):
    import resource
    a = make_app()
    before = open(settings_mod.path(), "rb").read() if os.path.exists(settings_mod.path()) \
        else None
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # a file size limit stops the write as a full disk does
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, hard))
    try:
        a.toggle_bottom(True)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    assert a.status_mid.cget("text") == (
        "The settings were not saved: " + settings_mod.path() + " could not be written: the "
        "file size limit of this process is reached; " + ("the old file is kept" if before
                                                          else "nothing was written"))
    after = open(settings_mod.path(), "rb").read() if os.path.exists(settings_mod.path()) \
        else None
    assert after == before
    a.toggle_bottom(False)
    assert settings_mod.load()["bottom_panel"] is False


@pytest.mark.parametrize("state, stored", [("normal", True), ("zoomed", False)])
def test_quit(make_app, monkeypatch, state, stored):
    a = make_app()
    monkeypatch.setattr("tkinter.messagebox.askyesno",
                        lambda *a, **k: pytest.fail("no solver runs"))
    monkeypatch.setattr(a.root, "state", lambda: state)
    work = a.work
    a.settings["geometry"] = ""
    a.quit()
    assert not os.path.exists(work)
    assert bool(settings_mod.load()["geometry"]) is stored


def test_heading_buttons_stay_clear_of_the_fold_button(make_app):
    """The plane chooser of a new drawing heads its form with a cancel button
    at the right; the inspector's fold button must not cover it."""
    a = make_app()
    if a.workspaces.design is None:
        pytest.skip("no design workspace")
    a.new_drawing()
    for _ in range(20):
        a.root.update()
    fold = a.inspector_fold
    fx = fold.winfo_rootx()
    buttons = [w for w in _walk(a.form.inner) if w.winfo_class() == "TButton"
               and w.winfo_ismapped() and w.winfo_rooty() < fold.winfo_rooty() + fold.winfo_height()]
    assert buttons                                 # the chooser's cancel button
    for b in buttons:
        assert b.winfo_rootx() + b.winfo_width() <= fx


def test_fold_button_leaves_the_fields_when_the_inspector_is_scrolled(make_app):
    a = make_app()
    a.root.geometry("1280x560")
    a.show_step("material")
    for _ in range(20):
        a.root.update()
    assert a.form.bar.winfo_manager()              # the form is taller than the pane
    fold = a.inspector_fold
    assert fold.winfo_manager() == "place"
    a.form.canvas.yview_moveto(1.0)
    a.root.update()
    assert fold.winfo_manager() == ""
    a.form.canvas.yview_moveto(0.0)
    a.root.update()
    assert fold.winfo_manager() == "place"
    a.form.canvas.yview_moveto(1.0)
    a.root.update()
    a.show_step("analysis")                        # a new form starts at the top
    a.root.update()
    assert fold.winfo_manager() == "place"


def _walk(w):
    for c in w.winfo_children():
        yield c
        yield from _walk(c)


def test_the_first_inspector_form_is_as_wide_as_the_inspector(tkroot):
    # Built behind the loading screen on a withdrawn root, as the program starts: the
    # form must not keep the width it had before its scroll bar came.
    import time
    from qorvane.gui.look import apply_look
    from qorvane.gui.splash import Splash
    root = tk.Tk()
    try:
        root.withdraw()
        s = window_settings()
        apply_look(root, s)
        splash = Splash(root, "1", show_tip=True)
        splash.step("", 50)
        a = App(root, s, styled=True)
        splash.close()
        root.deiconify()
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            root.update()
        f = a.form
        assert f.canvas.winfo_width() > 1
        assert f.inner.winfo_width() == f.canvas.winfo_width()
    finally:
        root.destroy()
