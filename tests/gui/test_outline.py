"""The model outline: rows read from the window's state, the filtered tree and
opening a step from it."""

import sys
import types
from types import SimpleNamespace

import pytest

from qorvane.gui import widgets as widgets_mod
from qorvane.gui.outline import _feature_label, build_outline, outline_rows
from qorvane.gui.project import new_project
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(autouse=True)
def design(monkeypatch):
    """The design module's kind labels and feature icons, stood in."""
    try:
        from qorvane.gui import design as mod
    except ImportError:
        mod = types.ModuleType("qorvane.gui.design")
        monkeypatch.setitem(sys.modules, "qorvane.gui.design", mod)
    monkeypatch.setattr(mod, "KIND_LABEL", {"extrude": "Extrusion", "fillet": "Fillet"},
                        raising=False)
    monkeypatch.setattr(mod, "feature_icon", lambda f: f["kind"], raising=False)
    return mod


class App:
    def __init__(self, project, mesh=None, result=None, stale=False, step="analysis"):
        self.document = SimpleNamespace(project=project)
        self.mesh = mesh
        self.result = result
        self.stale = stale
        self.step = step
        self.icons = None
        self.went = []

    def mesh_info(self, short=False):
        return "Mesh: 10 nodes, 4 cells (tri3)"

    def result_stale(self):
        return self.stale

    def go_step(self, step):
        self.went.append(step)


def items(rows, k):
    return [text for text, _ in rows[k][3]]


def test_fresh_project_gives_six_rows():
    p = new_project("static", 3)
    p["geometry"] = {"source": "simple", "simple": {"lx": 1, "ly": 0.5, "lz": 0.2}}
    p["bcs"] = {}
    rows = outline_rows(App(p))
    assert [r[1] for r in rows] == ["Geometry", "Boundaries", "Mesh", "Material",
                                    "Loads and supports", "Results"]
    assert [r[0] for r in rows] == ["geometry", "geometry", "mesh", "material", "loads", "results"]
    assert items(rows, 0) == ["Simple box: 1 x 0.5 x 0.2 m"]
    assert items(rows, 3) == [p["material"]["name"]] and p["material"]["name"]
    assert all(not rows[k][3] for k in (1, 2, 4, 5))


@pytest.mark.parametrize("dim, box, preset, text", [
    (2, {"lx": 2.0, "ly": "0.5", "lz": 9}, "si", "Simple rectangle: 2 x 0.5 m"),
    (3, {"lx": "abc", "ly": "", "lz": None}, "si", "Simple box: abc x ? m"),
    (3, {"lx": 0.00001, "ly": 1234567}, "si", "Simple box: 1e-05 x 1.23457e+06 m"),
    (3, {}, "si", "Simple box:  m"),
    (2, {"lx": 10 ** 400, "ly": -10 ** 400}, "si", "Simple rectangle: inf x -inf m"),
    # the sizes are shown in the length unit of the preferences
    (2, {"lx": 1.0, "ly": 0.2}, "mm", "Simple rectangle: 1000 x 200 mm"),
    (3, {"lx": 0.1, "ly": "0.04", "lz": 0.01}, "mm", "Simple box: 100 x 40 x 10 mm"),
])
def test_box_dimensions(dim, box, preset, text, monkeypatch):
    from qorvane.units import UnitSystem
    monkeypatch.setattr(widgets_mod, "_units", {"system": UnitSystem.preset(preset)})
    p = {"dim": dim, "geometry": {"simple": box}}
    assert items(outline_rows(App(p)), 0) == [text]


@pytest.mark.parametrize("path, text", [("", "Mesh file"), (None, "Mesh file"),
                                        ("/a/b/part.msh", "part.msh")])
def test_mesh_file_item(path, text):
    g = {"source": "file"}
    if path is not None:
        g["file"] = path
    rows = outline_rows(App({"dim": 2, "geometry": g}))
    assert rows[0][3] == [(text, "import")]


def test_boundaries_with_and_without_a_mesh():
    g = {"source": "features", "features": [], "names": [
        {"name": "wall"}, {"name": ""}, {"name": "inlet"}, {"name": "wall"}]}
    p = {"dim": 2, "geometry": g}
    assert items(outline_rows(App(p)), 1) == ["wall", "inlet", "wall"]
    mesh = SimpleNamespace(sets=["domain", "edge_3", "point_1", "face_2", "inlet"])
    rows = outline_rows(App(p, mesh=mesh))
    assert items(rows, 1) == ["face_2", "inlet", "wall"]
    assert items(rows, 2) == ["Mesh: 10 nodes, 4 cells (tri3)"]


def test_material_loads_and_results():
    p = {"dim": 2, "analysis": "cfd", "geometry": {}, "fluid": {"name": "Water"},
         "material": {"name": "Steel"},
         "bcs": {"b": {"type": "wall"}, "A": {"type": "inlet"}, "a": {"type": "mystery"}}}
    rows = outline_rows(App(p, result={}, stale=True))
    assert items(rows, 3) == ["Water"]
    texts = items(rows, 4)
    assert [t.split(":")[0] for t in texts] == ["A", "a", "b"]
    assert texts[1] == "a: mystery"
    assert items(rows, 5) == ["needs update"]
    assert items(outline_rows(App(p, result={})), 5) == ["Results ready"]


def test_load_rows_leave_out_the_labels_explanation():
    p = {"dim": 3, "analysis": "static", "geometry": {}, "material": {"name": "Steel"},
         "bcs": {"bolt_hole": {"type": "force"}, "left": {"type": "fixed"},
                 "top": {"type": "pressure"}}}
    assert items(outline_rows(App(p)), 4) == ["bolt_hole: Force", "left: Fixed support",
                                              "top: Pressure"]


@pytest.mark.parametrize("f, text", [
    ({"kind": "extrude", "name": "Slot", "op": "cut"}, "Slot  (Extrusion, cut)"),
    ({"kind": "extrude", "name": "Slot"}, "Slot  (Extrusion)"),
    ({"kind": "fillet", "name": ""}, "Fillet  (Fillet)"),
    ({"kind": "rectangle", "op": "intersect"}, "Rectangle  (Rectangle, intersect)"),
    ({"kind": "warp", "name": "w"}, "w  (warp)"),
])
def test_feature_label(f, text):
    assert _feature_label(f) == (text, f["kind"])


@pytest.fixture
def tree_for(root):
    made = []

    def make(app, query=""):
        import tkinter as tk
        frame = tk.Frame(root)
        frame.pack()
        made.append(frame)
        return build_outline(app, frame, query)

    yield make
    for f in made:
        f.destroy()


def lines(tree):
    out = []
    for h in tree.get_children():
        out.append((h, tree.item(h, "open"), list(tree.get_children(h))))
    return out


def project_with_mesh_file():
    return {"dim": 2, "analysis": "static", "geometry": {"source": "file", "file": ""},
            "material": {"name": "Steel"}, "bcs": {"left": {"type": "fixed"}}}


def test_tree_opens_the_current_step_and_filters(tree_for):
    app = App(project_with_mesh_file(), mesh=SimpleNamespace(sets=[]), step="geometry")
    t = tree_for(app)
    assert [(h, bool(o)) for h, o, _ in lines(t)] == [
        ("h0:geometry", True), ("h1:geometry", True), ("h2:mesh", False),
        ("h3:material", False), ("h4:loads", False), ("h5:results", False)]
    assert t.item("h2:mesh", "text") == "  Mesh"
    t = tree_for(app, "MESH")
    assert [(h, bool(o), c) for h, o, c in lines(t)] == [
        ("h0:geometry", True, ["i0.0:geometry"]), ("h2:mesh", True, ["i2.0:mesh"])]
    t = tree_for(App(project_with_mesh_file()), "result")
    assert lines(t) == [("h5:results", True, [])]
    assert tree_for(app, "zzz").get_children() == ()


def test_open_step_from_the_tree(private_root):
    import tkinter as tk
    root = private_root                            # keys go to the focus: a display of our own
    app = App(project_with_mesh_file(), step="mesh")
    frame = tk.Frame(root)
    frame.pack()
    t = build_outline(app, frame)
    t.focus_force()
    pump(root)
    t.event_generate("<Return>")
    t.selection_set("i4.0:loads")
    t.event_generate("<Return>")
    t.selection_set("h2:mesh")
    t.event_generate("<Return>")
    assert app.went == ["loads"]
    pump(root)
    x, y, w, h = t.bbox("h3:material")
    for _ in range(2):                             # a double click on the Material heading
        t.event_generate("<ButtonPress-1>", x=x + 20, y=y + h // 2)
        t.event_generate("<ButtonRelease-1>", x=x + 20, y=y + h // 2)
    assert app.went == ["loads", "material"]
    frame.destroy()


@pytest.mark.parametrize("height, bar_shown", [(120, True), (900, False)])
def test_rows_the_pane_cuts_off_bring_a_scroll_bar(root, height, bar_shown):
    import tkinter as tk
    p = project_with_mesh_file()
    p["bcs"] = {f"face_{k:02d}": {"type": "fixed"} for k in range(12)}
    frame = tk.Toplevel(root)
    frame.geometry(f"300x{height}+0+0")
    try:
        t = build_outline(App(p, step="loads"), frame)
        pump(root)
        assert bool(t._ybar.winfo_ismapped()) is bar_shown
        if bar_shown:
            t.see("i4.11:loads")                   # the last load can be scrolled to
            pump(root)
            assert t.bbox("i4.11:loads")
    finally:
        frame.destroy()


@pytest.mark.parametrize("analysis, holder, name, shown", [
    ("static", "material", "Structural steel (S275 / A36 type)", "Baustahl (Typ S275 / A36)"),
    ("cfd", "fluid", "Water at 300 K", "Wasser bei 300 K"),
    ("static", "material", "Custom", "Benutzerdefinierte Werte"),
    ("static", "material", "My alloy", "My alloy"),              # the user's own name
    ("static", "material", "Water at 300 K", "Water at 300 K"),  # no solid of the library
])
def test_material_row_in_the_window_language(analysis, holder, name, shown):
    # a German window's outline read 'Structural steel (S275 / A36 type)' under
    # 'Material' while the Material step read 'Baustahl (Typ S275 / A36)'
    from qorvane.gui import i18n
    p = {"dim": 3, "analysis": analysis, "geometry": {}, holder: {"name": name}, "bcs": {}}
    i18n.set_language("de")
    try:
        assert items(outline_rows(App(p)), 3) == [shown]
    finally:
        i18n.set_language("en")
