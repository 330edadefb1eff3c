"""The Geometry step's editing, imports and boundary names, the Mesh step's
dialogs and the picking of mesh sets, with the real Gmsh where a mesh or a
file is needed."""

import glob
import os
import tempfile
import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest

from qorvane.gui import features, panels, widgets
from qorvane.gui._filenames import open_types
from qorvane.gui.panels import (BoxDialog, Dialog, EntityList, FaceDialog, ImportDialog, LocalDialog,
                                NameDialog, RefineDialog, ShapeDialog, _points_to_display,
                                _points_to_si)
from qorvane.gui.project import SHAPES_2D, new_project
from qorvane.gui.runner import build_mesh
from qorvane.gui.widgets import keep_units
from qorvane.units import UnitSystem
from tests.gui._panel_app import StandInApp

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "close_figures")


@pytest.fixture
def app(root):
    a = StandInApp(root)
    yield a
    a.close()


@pytest.fixture(autouse=True)
def open_dialogs(monkeypatch):
    """Dialogs stay open without a grab, so the test drives them."""
    run = Dialog.run
    monkeypatch.setattr(Dialog, "run", lambda self, modal=True: run(self, False))
    monkeypatch.setattr(LocalDialog, "wait_window", lambda self, w=None: None)


@pytest.fixture
def mm():
    widgets.set_units(UnitSystem.preset("mm"))


def _box_project():
    p = new_project("static", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["separate_faces"] = True
    g["auto_names"] = False
    g["features"] = [{"name": "block", "kind": "box", "op": "add",
                      "params": {"x": 0, "y": 0, "z": 0, "dx": 0.1, "dy": 0.05, "dz": 0.02}}]
    p["mesh"].update(size=0.02, element="tet4")
    return p


@pytest.fixture(scope="module")
def meshed_box():
    p = _box_project()
    work = tempfile.mkdtemp(prefix="qorvane_test_")
    mesh, spec = build_mesh(p, work)
    return p, mesh, spec


def _with_mesh(app, meshed_box):
    import copy
    p, mesh, spec = meshed_box
    app.project = copy.deepcopy(p)
    app.mesh, app.mesh_spec, app.mesh_key = mesh, dict(spec), "key"
    return app


# --- shape dialog ---------------------------------------------------------------------------

def _shape(root, kind="rectangle", first=False, **params):
    spec = SHAPES_2D[kind]
    f = {"name": "", "kind": kind, "op": "cut", "params": dict(params)}
    return ShapeDialog(root, f, spec, first=first)


@pytest.mark.parametrize("kind, key, text, message, stored", [
    ("polygon", "points", "0 0; 1 0; 1 1", None, "0 0, 1 0, 1 1"),
    ("polygon", "points", "0 0, 1 0, 1 1,", None, "0 0, 1 0, 1 1"),
    ("polygon", "points", "0 0, 1 0", "a polygon needs at least three points", None),
    ("polygon", "points", "0 0 0, 1 0, 0 1", "polygon point '0 0 0' needs two numbers: x y", None),
    ("polygon", "points", "0 0, nan 0, 1 1", "polygon point 'nan 0' needs two numbers: x y", None),
    ("rectangle", "width", "0,5", "Width: '0,5' is not a number", None),
    ("rectangle", "width", "", "Width: '' is not a number", None),
    ("rectangle", "width", "0", "Width: must be greater than zero", None),
    ("rectangle", "radius", "-1", "Corner radius (0 = sharp): cannot be negative", None),
    ("rectangle", "radius", "0", None, 0.0),
    ("naca", "aoa", "4,5", None, 4.5),
    ("naca", "code", " 2412 ", None, "2412"),
    ("naca", "code", "99999", "?", None)])
def test_shape_dialog_checks(root, kind, key, text, message, stored):
    d = _shape(root, kind)
    d.vars[key].set(text)
    d.ok()
    if message is None:
        assert d.result["params"][key] == stored and list(d.result["params"]) == [
            k for k, _l, _d in SHAPES_2D[kind]]
    else:
        assert d.result is None and d.winfo_exists()
        if message != "?":
            assert d.err.cget("text") == message
        else:
            assert d.err.cget("text")
        d.destroy()


def test_shape_dialog_first_name_and_units(root, mm):
    d = _shape(root, first=True, width=1.0, other="kept out")
    assert d.ops == [("add", "add")] and d.op.get() == "add"
    assert d.vars["width"].get() == "1000"
    d.vars["width"].set("250")
    d.vars["height"].set("0,5")
    d.vars["x"].set("x")
    d.ok()
    assert d.err.cget("text") == "x of lower-left corner: 'x' is not a number"
    d.vars["x"].set("0")
    d.vars["height"].set("100")
    d.ok()
    assert d.result == {"name": "rectangle", "kind": "rectangle", "op": "add",
                        "params": {"x": 0.0, "y": 0.0, "width": 0.25, "height": 0.1,
                                   "radius": 0.0}}


@pytest.mark.parametrize("kind, params", [
    ("polygon", {"points": "0 0, 0.1 0, 0.05 0.03"}),
    ("rectangle", {"x": 0.0, "y": 0.0, "width": 0.006, "height": 0.01, "radius": 0.0}),
])
def test_a_shape_confirmed_unchanged_in_inches_keeps_its_values(root, kind, params):
    # through inches and back, 0.1 m became 0.09999999999 m and 0.006 m 0.00599999999896 m
    widgets.set_units(UnitSystem.preset("us"))
    d = _shape(root, kind, **params)
    d.name.set("renamed")
    d.ok()
    assert d.result["params"] == params
    d = _shape(root, kind, **params)
    key = next(iter(params))
    d.vars[key].set("0 0, 1 0, 1 1" if kind == "polygon" else "1")
    d.ok()
    assert d.result["params"][key] == ("0 0, 0.0254 0, 0.0254 0.0254" if kind == "polygon"
                                       else 0.0254)


def test_point_lists_in_display_units(mm):
    assert _points_to_display("0 0, 1 0, 0.5 0.5") == "0 0, 1000 0, 500 500"
    assert _points_to_display("not a list") == "not a list"
    assert _points_to_si("0 0; 1000 0;; 500 500") == "0 0, 1 0, 0.5 0.5"
    with pytest.raises(ValueError, match="at least three"):
        _points_to_si("0 0")


# --- small dialogs --------------------------------------------------------------------------

def test_name_dialog(root, mm):
    d = NameDialog(root, 2)
    assert [lab for _k, lab in d.hows] == ["plane x =", "plane y =", "inside box"]
    assert [v.get() for v in d.box] == ["0", "0", "-1000", "1000", "1000", "1000"]
    d.value.set("abc")
    d.ok()
    assert d.err.cget("text") == "Enter a name"
    d.name.set("  Inlet face ")
    d.ok()
    assert d.err.cget("text") == "Enter numbers for the selection"
    d.value.set("5")
    d.ok()
    assert d.result == {"name": "inlet_face", "how": "x", "value": 0.005}
    d = NameDialog(root, 3)
    d.name.set("***")
    d.how.set("inside box")
    d.value.set("abc")
    d.ok()
    assert d.result == {"name": "shape", "how": "box", "box": [0.0, 0.0, -1.0, 1.0, 1.0, 1.0]}


@pytest.mark.parametrize("typed, how, box, message", [
    ("Stätze", "plane x =", None, "'Stätze' and 'st_tze', named before, are the same set "
                                  "'st_tze'"),
    ("Left", "plane x =", None, "'Left' is the set 'left', which the mesh gives the outer faces "
                                "at the least x itself"),
    ("end", "inside box", ("1", "1", "1", "-1", "-1", "-1"), "the box of 'end' is inverted"),
    # the numbers as typed, in the window's millimetres
    ("end", "inside box", ("2000", "0", "0", "3000", "1", "1"), "the box of 'end' (2000, 0, "
                                                                "0, 3000, 1, 1) holds "
                                                                "no face of the part")])
def test_name_dialog_refuses_what_a_study_name_refuses(root, mm, typed, how, box, message):
    # the second name of one set form took the first's faces, as in a script
    g = _box_project()["geometry"]
    g["auto_names"] = True
    g["names"] = [{"name": "st_tze", "how": "x", "value": 0.0}]
    d = NameDialog(root, 3, g)
    d.name.set(typed)
    d.how.set(how)
    for var, text in zip(d.box, box or ()):
        var.set(text)
    d.ok()
    assert d.result is None and d.err.cget("text").startswith(message)
    d.name.set("st_tze")
    d.how.set("plane x =")
    d.ok()  # the same name again names the same set
    assert d.result == {"name": "st_tze", "how": "x", "value": 0.0}


@pytest.mark.parametrize("language, typed, box, message", [
    ("fr", "Stätze", None, "'Stätze' et 'st_tze', nommé auparavant, sont le même ensemble "
                           "«\u00a0st_tze\u00a0» du maillage"),
    ("de", "Left", None, "'Left' ist die Menge „left“, die das Netz selbst die äußeren "
                         "Flächen beim kleinsten x gibt"),
    ("ja", "TOP", None, "'TOP' はセット「top」で、メッシュ自身がy が最大の位置の外面に付けます"),
    ("es", "end", ("1", "1", "1", "-1", "-1", "-1"), "la caja de 'end' está invertida"),
    # the box's numbers as typed, in millimetres (they were said in metres)
    ("it", "end", ("2000", "0", "0", "3000", "1", "1"), "il box di 'end' (2000, 0, 0, 3000, "
                                                        "1, 1) non contiene alcuna "
                                                        "faccia del pezzo, che si trova entro "
                                                        "x da 0 a 100"),
    ("pt", "end", ("1", "1", "1", "0.5", "-1", "-1"), "a caixa de 'end' está invertida: o seu "
                                                      "menor x 1 é maior que o seu maior 0.5"),
    ("kn", "end", ("2000", "0", "0", "3000", "1", "1"), "'end' ನ ಪೆಟ್ಟಿಗೆ (2000, 0, 0, 3000, 1, 1) "
                                                        "ಭಾಗದ ಯಾವುದೇ ಮುಖವನ್ನು ಹೊಂದಿಲ್ಲ, ಭಾಗವು x 0 "
                                                        "ರಿಂದ 100, y 0 ರಿಂದ 50, z 0 ರಿಂದ 20"),
    ("zh", "end", ("0", "0", "inf", "1", "1", "1"), "'end' 的方框含有一个非有限的数（(0, 0, inf, 1, 1, 1)）"),
    ("hi", "face_7", None, "'face_7' उस समूह का नाम है जिसे मेश स्वयं बनाता है"),
    # the set name of a long name cut as the name is
    ("de", "X" * 300, None, None),
])
def test_name_dialog_refuses_in_the_windows_language(root, mm, language, typed, box, message):
    # the rule's sentences were English in every language
    from qorvane.gui import i18n
    g = _box_project()["geometry"]
    g["auto_names"] = True
    g["names"] = [{"name": "st_tze", "how": "x", "value": 0.0},
                  {"name": "x" * 300, "how": "x", "value": 0.0}]
    i18n.set_language(language)
    try:
        d = NameDialog(root, 3, g)
        d.name.set(typed)
        d.how.set(d.hows[-1][1] if box else d.hows[0][1])
        for var, text in zip(d.box, box or ()):
            var.set(text)
        d.ok()
    finally:
        i18n.set_language("en")
    said = d.err.cget("text")
    if message is None:
        # the names and the set are cut, the sentence still said whole
        assert d.result is None and len(said) < 400 and "\u2026" in said, said
    else:
        assert d.result is None and said.startswith(message), said


@pytest.mark.parametrize("dim, size, ok, box", [
    (3, "0.5", True, [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]), (2, "0.5", True, [0.0, 0.0, -1.0, 1.0, 1.0, 1.0]),
    (3, "", False, None), (3, "0", False, None), (3, "-2", False, None)])
def test_box_dialog(root, mm, dim, size, ok, box):
    d = BoxDialog(root, dim)
    d.size.set(size)
    d.ok()
    if ok:
        assert d.result == {"box": box, "size": 0.0005}
    else:
        assert d.result is None
        assert d.err.cget("text") == "Enter a box with minimum below maximum and a positive size"
        d.box[2].set(d.box[5].get())
        d.size.set("1")
        d.ok()
        assert d.result is None
        d.destroy()


@pytest.mark.parametrize("names, typed, size, dist, result, message", [
    (["inlet", "wall"], None, "2", "10", {"name": "inlet", "size": 0.002, "distance": 0.01}, None),
    ([], "", "2", "10", None, "Choose a boundary"),
    ([], "  Outer  Wall ", "2", "10", {"name": "outer_wall", "size": 0.002, "distance": 0.01}, None),
    ([], "", "0", "10", None, "Enter two positive numbers"),
    (["inlet"], None, "2", "-1", None, "Enter two positive numbers")])
def test_refine_dialog(root, mm, names, typed, size, dist, result, message):
    d = RefineDialog(root, names)
    if typed is not None:
        d.name.set(typed)
    d.size.set(size)
    d.dist.set(dist)
    d.ok()
    assert d.result == result
    if message:
        assert d.err.cget("text") == message
        d.destroy()


# --- mesh set list and face naming ----------------------------------------------------------

class _Sets:
    dim = 3
    facet_set_names = ["face_3", "face_inlet", "face_10", "face_2"]
    node_set_names = ["edge_10", "edge_2", "point_1"]
    nodes = np.array([[0.0, 0.0, 0.0], [0.01, 0.0, 0.0], [0.01, 0.02, 0.0], [0.0, 0.02, 0.0]])

    @property
    def sets(self):
        return self.facet_set_names + self.node_set_names

    def node_set(self, name):
        if name not in self.sets:
            raise ValueError(name)
        return [0, 1, 2, 3] if name.startswith("edge") else [1]


def test_entity_list_rows_and_picking(app, mm, monkeypatch):
    rows = [(n, 1.2566e-4, np.array([0.01, 0.02, 0.005])) for n in ("face_3", "face_10", "face_2")]
    monkeypatch.setattr(panels, "face_table", lambda m: rows)
    monkeypatch.setattr(panels, "pick_points", lambda m, names: {n: np.zeros((1, 3)) for n in names})
    app.mesh = _Sets()
    top = tk.Toplevel(app.root)
    lst = EntityList(None, top, app, ["edge_10", "face_2", "edge_2", "point_1", "face_10", "face_3",
                                      "nothing"])
    assert lst.rows == ["edge_2", "edge_10", "face_2", "face_3", "face_10", "point_1"]
    assert lst.list.get(3) == f"{'face_3':<10} {'125.7 mm²':>16}   (10, 20, 5)"
    assert lst.list.get(0) == f"{'edge_2':<10} {'4 nodes':>16}   (5, 10, 0)"
    assert lst.list.get(5) == f"{'point_1':<10} {'':>16}   (10, 0, 0)"
    pick = app.viewer.calls[-1]
    assert pick[0] == "set_pick" and list(pick[1][1]) == lst.rows
    lst.list.selection_set(2, 3)
    lst.picked("face_10", False)
    assert lst.selected() == ["face_10"]
    lst.picked("face_2", True)
    assert lst.selected() == ["face_2", "face_10"]
    assert app.viewer.calls[-2] == ("mesh", (app.mesh,), {"highlight": ["face_2", "face_10"]})
    lst.picked("face_2", True)
    assert lst.selected() == ["face_10"]
    lst.picked("elsewhere", False)
    assert lst.selected() == ["face_10"]
    top.destroy()


def test_face_dialog_names_faces_without_gmsh(app, meshed_box, monkeypatch):
    _with_mesh(app, meshed_box)
    from qorvane import geometry
    monkeypatch.setattr(geometry.Geometry, "mesh", lambda *a, **k: pytest.fail("Gmsh ran"))
    app.mesh.facet_set_names  # the real mesh of a box: face_1 ... face_6
    d = FaceDialog(app)
    assert d.grab_current() is None
    assert d.entities.rows == ["face_%d" % i for i in range(1, 7)]
    d.ok()
    assert d.err.cget("text") == "Select at least one face"
    for i in (1, 4):
        d.entities.list.selection_set(i)
    d.name.set("Inlet Wall")
    d.ok()
    assert app.project["geometry"]["names"] == [{"name": "inlet_wall", "how": "faces",
                                                 "faces": [2, 5]}]
    assert "inlet_wall" in app.mesh.facet_set_names and "face_2" not in app.mesh.facet_set_names
    assert d.entities.rows == ["face_1", "face_3", "face_4", "face_6"]
    assert (d.name.get(), d.err.cget("text")) == ("", "")
    d.entities.list.selection_set(0)
    d.name.set("face_3")
    d.ok()
    assert d.err.cget("text") == "'face_3' is already used by another boundary: choose another name"
    for generated in ("boundary", "Face 9", "point_99"):   # sets the mesh would make itself
        d.name.set(generated)
        d.ok()
        assert d.err.cget("text").endswith("is the name of a set the mesh makes itself: choose "
                                           "another name")
    assert app.count("changed") == 1
    d.name.set("inlet wall")
    d.ok()
    assert app.project["geometry"]["names"][0]["faces"] == [1, 2, 5]
    assert app.count("changed") == 2
    entry = next(w for w in d.body.winfo_children()[2].winfo_children() if isinstance(w, ttk.Entry))
    entry.focus_force()
    d.update()
    n = len(app.viewer.calls)
    entry.event_generate("<Escape>")
    d.update()
    assert ("set_pick", (None,), {}) in app.viewer.calls[n:] and not d.winfo_exists()
    assert app.panel is not None


def test_face_dialog_lists_only_numbered_faces(app, monkeypatch):
    monkeypatch.setattr(panels, "face_table", lambda m: [])
    monkeypatch.setattr(panels, "pick_points", lambda m, names: {})
    app.mesh = _Sets()
    d = FaceDialog(app)
    assert "face_inlet" not in d.entities.rows and d.entities.rows == ["face_2", "face_3",
                                                                       "face_10"]
    d.close()


def test_local_dialog(app, meshed_box, mm):
    _with_mesh(app, meshed_box)
    d = LocalDialog(app)
    assert [lab for _k, lab in d.cats] == ["Faces", "Edges", "Points"]
    assert d.entities.rows[:2] == ["face_1", "face_2"] and (d.n.get(), d.prog.get()) == ("10", "1")
    d.ok()
    assert d.err.cget("text") == "Select at least one entity"
    d.entities.list.selection_set(2)
    d.entities.list.selection_set(0)
    d.size.set("2")
    d.ok()
    assert d.result == {"type": "size", "kind": "faces", "tags": [1, 3], "size": 0.002,
                        "distance": 0.0}
    assert app.viewer.calls[-1] == ("set_pick", (None,), {})
    d = LocalDialog(app)
    d.type.set("Number of elements along edges")
    d.retype()
    assert d.cat.get() == "Edges" and str(d.cat_box.cget("state")) == "disabled"
    assert str(d.size_row.cget("state")) == "disabled" and all(r.startswith("edge_")
                                                                for r in d.entities.rows)
    d.entities.list.selection_set(0)
    for n, prog, ok in (("0.5", "1", False), ("2.7", "0", False), ("2.7", "1", False),
                        (" 12 ", "1.2", True)):
        d.n.set(n)
        d.prog.set(prog)
        d.ok()
        assert (d.result is not None) == ok, (n, prog)
        if not ok:
            assert d.err.cget("text").startswith("Enter a whole number of elements")
    assert d.result["n"] == 12 and d.result["kind"] == "edges"


@pytest.mark.parametrize("language, n, prog, taken", [
    # German writes a decimal comma: "1,2" is the growth ratio 1.2, as in every number field
    ("de", "12", "1,2", (12, 1.2)),
    # "1.000" may be a thousand there: refused in a sentence, not read as one element
    ("de", "1.000", "1", "Elemente entlang jeder Kante: in \u201e1.000\u201c kann der Punkt"),
    ("de", "12", "2.500", "Wachstumsverh\u00e4ltnis entlang der Kante: in \u201e2.500\u201c"),
    ("en", "1,000", "1", "Enter a whole number of elements")])
def test_local_dialog_reads_the_divisions_as_the_number_fields_do(app, meshed_box, language, n,
                                                                   prog, taken):
    from qorvane.gui import i18n
    i18n.set_language(language)
    _with_mesh(app, meshed_box)
    d = LocalDialog(app)
    d.type.set(d.types[1][1])
    d.retype()
    d.entities.list.selection_set(0)
    d.n.set(n)
    d.prog.set(prog)
    d.ok()
    if isinstance(taken, tuple):
        assert (d.result["n"], d.result["progression"]) == taken
    else:
        assert d.result is None and d.err.cget("text").startswith(taken)
        d.cancel()


# --- geometry panel -------------------------------------------------------------------------

@pytest.mark.parametrize("analysis, dim, groups", [
    ("static", 2, ["Boundary names"]),
    ("cfd", 3, ["QorDidari (wind and water tunnel)", "Extrude a 2D profile", "Boundary names"])])
def test_lower_form_groups(app, analysis, dim, groups):
    p = new_project(analysis, dim)
    p["geometry"]["source"] = "build"
    p["geometry"].pop("extrude")
    app.project = p
    app.show_step("geometry")
    shown = [str(c.cget("text")) for c in app.form.inner.winfo_children()
             if isinstance(c, ttk.Labelframe)][2:]
    assert shown == groups
    assert ("extrude" in p["geometry"]) is (dim == 3)


def test_import_offers_the_cad_files_first_and_all_files_last(app, monkeypatch):
    asked = []
    monkeypatch.setattr(panels.filedialog, "askopenfilename",
                        lambda **kw: asked.append(kw) or "/data/part.step")
    p = new_project("static", 3)
    p["geometry"]["source"] = "build"
    app.project = p
    app.show_step("geometry")
    app.panel.import_file()
    types = asked[0]["filetypes"]
    assert types[0][0] == "CAD and surface files" and "*.step" in types[0][1].split()
    assert types[-1] == open_types([("All files", "*.*")])[0]
    assert app.calls[-1] == ("geometry_files.import_geometry", ("/data/part.step",), {})


def test_other_faces_offers_three_choices_and_stores_their_keys(app):
    p = new_project("static", 3)
    p["geometry"]["source"] = "build"
    app.project = p
    app.show_step("geometry")
    panel = app.panel
    boxes = []

    def walk(w):
        for c in w.winfo_children():
            if isinstance(c, ttk.Combobox) and str(c.cget("textvariable")) == str(panel.sep):
                boxes.append(c)
            walk(c)
    walk(app.form.inner)
    listed = list(boxes[0].cget("values"))
    assert listed == ["Automatic", "One set per face (face_1, face_2, ...)",
                      "One set called 'boundary'"]
    stored = []
    for text in listed:
        panel.sep.set(text)
        panel.save()
        stored.append(p["geometry"]["separate_faces"])
    assert stored == ["auto", True, False]


def test_names_table_and_removal(app, mm):
    p = new_project("static", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["names"] = [{"name": "mid", "how": "x", "value": 0.05},
                  {"name": "cap", "how": "faces", "faces": [3, 7]},
                  {"name": "zone", "how": "box", "box": [0] * 6}]
    app.project = p
    panel = app.show_step("geometry")
    assert [panel.names.item(i, "values")[0] for i in panel.names.get_children()] == [
        "plane x = 50 mm", "faces 3, 7", "inside box"]
    panel.names.selection_set("0")
    panel.remove_name()
    assert app.count("geometry_files.apply_face_names") == 0
    app.panel.names.selection_set("0")
    app.panel.remove_name()
    assert app.count("geometry_files.apply_face_names") == 1
    assert g["names"] == [p["geometry"]["names"][0]]


@pytest.mark.parametrize("on, answer, kinds, method", [
    (True, True, ["rectangle"], "free"), (True, False, ["box", "rectangle"], "mapped"),
    (False, True, ["box"], "mapped")])
def test_toggle_extrude(app, monkeypatch, on, answer, kinds, method):
    asked = []
    monkeypatch.setattr(panels.messagebox, "askyesno", lambda *a, **k: asked.append(a) or answer)
    p = new_project("static", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [{"name": "b", "kind": "box", "op": "add", "params": {}},
                     {"name": "r", "kind": "rectangle", "op": "add", "params": {}}]
    p["mesh"]["method"] = "mapped"
    g["extrude"] = {"on": not on, "depth": 0.1, "layers": 0}
    app.project = p
    panel = app.show_step("geometry")
    panel.ext_on.set(on)
    panel.toggle_extrude()
    assert [f["kind"] for f in p["geometry"]["features"]] == kinds
    assert p["mesh"]["method"] == method and len(asked) == 1
    assert bool(panel.ext_on.get()) is (on if answer else not on)


@pytest.mark.parametrize("element, layers, stored, method, result", [
    ("tet4", "3", 3, "swept", "hex8"), ("prism6", "3", 3, "swept", "prism6"),
    ("prism6", "0", 0, "free", "tet10"), ("hex8", "abc", 2, "swept", "hex8"), ("hex8", "-1", 2, "swept", "hex8")])
def test_extrusion_with_the_real_form(app, element, layers, stored, method, result):
    p = new_project("static", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["extrude"] = {"on": True, "depth": 0.1, "layers": 2}
    p["mesh"].update(method="swept", element=element)
    app.project = p
    panel = app.show_step("geometry")
    panel.ext_layers.set(layers)
    panel.save()
    assert (g["extrude"]["layers"], p["mesh"]["method"], p["mesh"]["element"]) == (
        stored, method, result)


def test_add_and_edit_shapes(app, monkeypatch):
    p = new_project("static", 2)
    p["geometry"]["source"] = "build"
    app.project = p
    made = []
    real = ShapeDialog.__init__

    def opened(self, parent, feature, spec, first=False):
        made.append((dict(feature), first))
        real(self, parent, feature, spec, first)
        self.ok()
    monkeypatch.setattr(ShapeDialog, "__init__", opened)
    panel = app.show_step("geometry")
    panel.add_shape("rectangle")
    app.panel.add_shape("disk")
    assert [(f["name"], f["op"], first) for f, first in made] == [("rectangle 1", "add", True),
                                                                  ("disk 2", "cut", False)]
    assert [f["name"] for f in p["geometry"]["features"]] == ["rectangle 1", "disk 2"]
    p["geometry"]["features"].append({"name": "b", "kind": "box", "op": "add", "params": {}})
    app.show_step("geometry")
    seen = []
    monkeypatch.setattr(panels.messagebox, "showinfo", lambda *a, **k: seen.append(a))
    app.panel.edit_shape_at(2)
    assert seen == [("Edit", "This shape cannot be used here.")]
    app.panel.shapes.selection_set("0")
    app.panel.edit_shape()
    assert made[-1][1] is True and app.count("changed") == 3


def test_summary_line_in_the_list(app, mm):
    p = new_project("static", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [features.default_feature("extrude", "add", 3, 0, [])]
    app.project = p
    panel = app.show_step("geometry")
    # A 3D part of features opens the Design workspace: its tree lists the feature.
    assert panel.ws is not None and not hasattr(panel, "shapes")
    panel.ws.tree.selection_set("f:0")
    panel.ws.tree.update()
    assert panel.ws.info.cget("text") == keep_units("Extrusion: 10 mm")


# --- feature tables ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind, op, dim, line", [
    ("extrude", "add", 3, "0 shapes on XY, 10 mm"), ("extrude", "cut", 3, "0 shapes on XY, through all"),
    ("revolve", "add", 3, "0 shapes on XZ, 360 degrees"), ("sketch", "add", 2, "0 shapes"),
    ("fillet", "modify", 3, "radius 2 mm, 0 edges"), ("chamfer", "modify", 3, "distance 2 mm, 0 edges"),
    ("pattern_linear", "pattern", 3, "3 x 'extrusion 1', every 20 mm"),
    ("pattern_circular", "pattern", 3, "4 x 'extrusion 1' over 360 degrees"),
    ("mirror", "pattern", 3, "'(whole body)' in YZ at 0 mm")])
def test_default_features_and_summaries(mm, kind, op, dim, line):
    feats = [{"name": "b", "kind": "box"}, {"name": "c", "kind": "cad"},
             {"name": "extrusion 1", "kind": "extrude"}]
    f = features.default_feature(kind, op, dim, 3, feats)
    assert f["name"].endswith(" 4") and list(f) == ["name", "kind", "op", "params"]
    assert features.summary(f) == line


def test_feature_edge_cases(mm):
    assert features.sources([{"name": "b", "kind": "box"}, {"name": "c", "kind": "cad"},
                             {"name": "e", "kind": "extrude"}], "mirror") == ["(whole body)", "b", "e"]
    assert features.default_feature("pattern_linear", "pattern", 3, 0, [])["params"]["source"] == ""
    assert features.summary({"kind": "pattern_linear", "params": {"count": 3.0, "spacing": 12.5,
                                                                  "source": "x"}}) == (
        "3 x 'x', every 1.25e+04 mm")
    assert features.summary({"kind": "box", "params": {}}) == ""
    assert features.summary({"kind": "sketch", "params": {}}) == ""
    assert features.summary({"kind": "fillet", "params": {"radius": "abc"}}) == ""
    assert [len(features.MENU_2D), len(features.MENU_3D)] == [6, 11]


# --- with the real Gmsh ---------------------------------------------------------------------

def test_solid_preview(app, monkeypatch, tmp_path):
    # the preview's temporary folders go to a folder of the test's own: other test
    # processes on the machine make and remove theirs in the shared one meanwhile
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    p = new_project("static", 2)
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [{"name": "plate", "kind": "rectangle", "op": "add",
                      "params": {"x": 0, "y": 0, "width": 1, "height": 0.5, "radius": 0}},
                     {"name": 'h"o;le\nPhysical Curve("x") = {1};', "kind": "disk", "op": "cut",
                      "params": {"xc": 0.5, "yc": 0.25, "r": 0.1}}]
    app.project = p
    app.mesh, app.mesh_key = "window mesh", "window key"
    panel = app.show_step("geometry")
    errors = []
    monkeypatch.setattr(panels.messagebox, "showerror", lambda *a, **k: errors.append(a))
    panel.solid_preview()
    assert errors == []
    name, args, kw = app.viewer.calls[-1]
    assert name == "mesh" and kw["title"].startswith("Solid preview")
    mesh = args[0]
    assert mesh.n_cells > 0 and set(mesh.sets) <= {"left", "right", "bottom", "top", "domain",
                                                   "boundary", "h_o_le_physical_curve_x_1"}
    assert (app.mesh, app.mesh_key) == ("window mesh", "window key")
    assert glob.glob(os.path.join(scratch, "qorpreview_*")) == []
    meshed, _spec = build_mesh(p, str(tmp_path))
    assert "h_o_le_physical_curve_x_1" in meshed.facet_set_names and "x" not in meshed.sets
    g["features"][0]["op"] = "cut"
    panel.solid_preview()
    assert errors[-1][1] == ("The shape could not be built:\n\nadd at least one shape with the "
                             "operation 'add'")
    g["features"] = g["features"][:1]
    g["features"][0]["op"] = "new"
    panel.solid_preview()
    assert errors[-1][1].startswith("The shape could not be built:\n\nNo shape adds material")
    assert str(app.root.cget("cursor")) == ""


_WRITE_PARTS = """
import sys, gmsh
gmsh.initialize()
gmsh.option.setNumber("General.Terminal", 0)
gmsh.model.add("box")
gmsh.model.occ.addBox(0, 0, 0, 100, 50, 20)
gmsh.model.occ.synchronize()
gmsh.write(sys.argv[1])
gmsh.model.mesh.generate(2)
gmsh.write(sys.argv[2] + ".stl")
gmsh.finalize()
"""


@pytest.fixture(scope="module")
def part_files(tmp_path_factory):
    """A 100 x 50 x 20 mm box as STEP and as STL, written by Gmsh's Python
    module in a process of its own (OpenCASCADE writes to file descriptor 1)."""
    import subprocess
    import sys
    d = tmp_path_factory.mktemp("parts")
    step, stl = str(d / "block.step"), str(d / "block.STL")
    subprocess.run([sys.executable, "-c", _WRITE_PARTS, step, stl[:-4]], check=True,
                   capture_output=True, timeout=60)
    os.rename(stl[:-4] + ".stl", stl)
    return step, stl


def test_import_dialog_measures_files(app, part_files):
    step, stl = part_files
    app.project = new_project("static", 3)
    d = ImportDialog(app, step, first=True)
    assert d.step_like and d.ops == [("add", "add")] and d.units.get() == "auto"
    d.scale.set("0")
    d.ok()
    assert d.err.cget("text") == "The scale factor must be a positive number"
    d.scale.set("1")
    d.ok()
    r = d.result
    assert (r["kind"], r["op"], r["name"]) == ("cad", "add", "block")
    lo, hi = np.array(r["params"]["bbox"][:3]), np.array(r["params"]["bbox"][3:])
    assert np.allclose(hi - lo, [0.1, 0.05, 0.02], rtol=1e-3)
    d = ImportDialog(app, stl)
    assert d.stl and (d.units.get(), d.scale.get(), d.angle.get()) == ("mm", "1", "40")
    d.angle.set("steep")
    d.ok()
    assert d.err.cget("text") == "The feature angle must be a number of degrees"
    d.angle.set("-10")
    d.ok()
    lo, hi = np.array(d.result["params"]["bbox"][:3]), np.array(d.result["params"]["bbox"][3:])
    assert d.result["kind"] == "stl" and np.allclose(hi - lo, [0.1, 0.05, 0.02], rtol=1e-3)
    app.project = new_project("static", 2)
    d = ImportDialog(app, stl)
    d.ok()
    assert d.result is None and d.err.cget("text") == (
        "an STL file describes a closed surface: use a 3D project")
    assert str(d.cget("cursor")) == ""
    d.destroy()


def test_import_dialog_says_a_cavity_the_repair_drops_and_imports_it_unrepaired(app, tmp_path):
    """A block with a spherical cavity came in repaired as the plain block: the dialog
    says so, and with the repair switched off the part keeps the sphere's face."""
    import subprocess
    import sys
    step = str(tmp_path / "cast.step")
    subprocess.run([sys.executable, "-c", "import sys; from tests.test_cad_import_variants "
                    "import _cavity; _cavity(sys.argv[1], 'sphere')", step], check=True,
                   capture_output=True, timeout=60,
                   cwd=os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
    app.project = new_project("static", 3)
    d = ImportDialog(app, step, first=True)
    assert d.heal.get() is True
    d.ok()
    assert d.result is None and d.err.cget("text") == (
        "cast.step holds a solid with a face that closes a shell alone (such as a spherical "
        "cavity), which the repair of small edges and faces drops: import it with the repair "
        "switched off")
    d.heal.set(False)
    d.ok()
    assert d.result["params"]["heal"] is False
    assert d.result["params"]["info"] == "1 solid, 7 faces, 15 edges"


@pytest.mark.parametrize("scale, angle, taken", [
    ("0,5", "40", (0.5, 40.0)),
    ("1", "40,5", (1.0, 40.5)),
    # a point that may separate thousands (a scale of 1000 meant) is refused, not read as 1
    ("1.000", "40", "Zus\u00e4tzlicher Ma\u00dfstabsfaktor: in \u201e1.000\u201c kann der Punkt"),
    ("2", "12.500", "Merkmalswinkel: in \u201e12.500\u201c kann der Punkt")])
def test_import_dialog_reads_scale_and_angle_as_the_number_fields_do_in_german(app, part_files,
                                                                                scale, angle,
                                                                                taken):
    from qorvane.gui import i18n
    i18n.set_language("de")
    _step, stl = part_files
    app.project = new_project("static", 3)
    d = ImportDialog(app, stl)
    d.scale.set(scale)
    d.angle.set(angle)
    d.ok()
    if isinstance(taken, tuple):
        assert (d.result["params"]["scale"], d.result["params"]["angle"]) == taken
    else:
        assert d.result is None and d.err.cget("text").startswith(taken)
        d.destroy()


# --- mesh control lists ---------------------------------------------------------------------

def _built(app):
    p = new_project("static", 2)
    p["geometry"]["source"] = "build"
    app.project = p
    return p


@pytest.mark.parametrize("answer", [False, True])
def test_add_local_without_a_current_mesh_asks(app, monkeypatch, answer):
    p = _built(app)
    asked = []
    monkeypatch.setattr(panels.messagebox, "askyesno", lambda *a, **k: asked.append(a[:2]) or answer)
    panel = app.show_step("mesh")
    panel.size.set("0.01")
    panel.add_local()
    assert asked == [("Local mesh control",
                      "Entities are picked on the current mesh. Generate the mesh first?")]
    if answer:
        assert p["mesh"]["size"] == 0.01 and app.calls[-1][0] == "mesher.request"
        assert callable(app.calls[-1][2]["then"])
    else:
        assert p["mesh"]["size"] == 0.05 and app.count("mesher.generate") == 0


def test_a_size_being_typed_stays_when_the_local_control_is_cancelled(app, meshed_box,
                                                                     monkeypatch):
    # the form is shown anew after the dialog: the size typed, its field not left, went
    from tests.gui._tk import entry_of, press_keys
    _with_mesh(app, meshed_box)
    panel = app.show_step("mesh")
    press_keys(app.root, entry_of(app.form.inner, panel.size),
               ["End"] + ["BackSpace"] * 4 + ["0", "period", "0", "1", "5"])
    monkeypatch.setattr(LocalDialog, "wait_window", lambda self, w=None: self.cancel())
    panel.add_local()
    assert app.panel is not panel and app.panel.size.get() == "0.015"
    assert app.project["mesh"]["size"] == 0.015 and app.count("changed") == 1


def test_add_box_and_refine_append(app, monkeypatch):
    p = _built(app)
    app.names = ["left", "wall"]
    monkeypatch.setattr(BoxDialog, "ok", lambda self: None)
    answers = iter([{"box": [0, 0, 0, 1, 1, 1], "size": 0.1}, None])

    def box(self, master, dim):
        Dialog.__init__(self, master, "box")
        self.result = next(answers)
        self.destroy()
    monkeypatch.setattr(BoxDialog, "__init__", box)
    panel = app.show_step("mesh")
    panel.add_box()
    assert p["mesh"]["boxes"] == [{"box": [0, 0, 0, 1, 1, 1], "size": 0.1}]
    assert app.count("changed") == 1 and app.panel is not panel
    panel = app.panel
    panel.add_box()
    assert app.panel is panel and app.count("changed") == 1
    assert app.panel.boxes.get_children() == ("0",)


def test_mesh_step_says_nothing_can_be_swept(app):
    p = new_project("dynamics", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["extrude"] = {"on": True, "depth": 0.1, "layers": 3}
    p["mesh"].update(method="swept", element="tet4")
    app.project = p
    app.show_step("mesh")
    assert p["mesh"]["element"] == "tet4"
    labels = [str(w.cget("text")) for w in app.form.inner.winfo_children()[2].winfo_children()[0]
              .winfo_children() if isinstance(w, ttk.Label)]
    assert any(t.startswith("No element type of this analysis can be swept") for t in labels)


@pytest.mark.parametrize("dim, first, hole", [
    (3, {"kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 0.2, "dy": 0.05, "dz": 0.01}},
     "cylinder"),
    (2, {"kind": "rectangle", "params": {"x": 0, "y": 0, "width": 0.2, "height": 0.05,
                                         "radius": 0}}, "disk"),
])
def test_shapes_are_offered_inside_the_part_and_the_element_size_follows_it(app, monkeypatch,
                                                                            dim, first, hole):
    from qorvane.geostore import body_bbox
    p = new_project("static", dim)
    p["geometry"]["source"] = "build"
    app.project = p
    offered = []
    answers = [dict(first, name="plate", op="add")]

    def opened(self, parent, feature, spec, first=False):
        offered.append(feature)
        self.result = answers.pop(0) if answers else dict(feature)
    monkeypatch.setattr(ShapeDialog, "__init__", opened)
    monkeypatch.setattr(panels, "find_gmsh", lambda: None)       # the shape list, not Design
    app.show_step("geometry")
    app.panel.add_shape(first["kind"])
    # 0.2 m long, a 25th is 8 mm; the thinnest side halved is less
    thin = 0.005 if dim == 3 else 0.008
    assert p["mesh"]["size"] == pytest.approx(thin)
    app.panel.add_shape(hole)
    q = offered[-1]["params"]
    lo, hi = body_bbox(dict(p["geometry"], features=p["geometry"]["features"][:1]), dim)
    if dim == 3:
        centre = (q["x"], q["y"])
        assert q["z"] < lo[2] and q["z"] + q["az"] > hi[2]
    else:
        centre = (q["xc"], q["yc"])
    r = q["r"]
    assert lo[0] < centre[0] - r and centre[0] + r < hi[0]
    assert lo[1] < centre[1] - r and centre[1] + r < hi[1]
    # a size of the user's own stays when the part changes
    p["mesh"]["size"] = 0.002
    app.show_step("geometry")
    app.panel.shapes.selection_set("1")
    app.panel.remove_shape()
    assert p["mesh"]["size"] == 0.002


@pytest.mark.parametrize("make, first", [
    (lambda root: RefineDialog(root, ["inlet", "wall"]), "name"),
    (lambda root: RefineDialog(root, []), "name"),
    (lambda root: BoxDialog(root, 3), "box"),
])
def test_a_dialog_opens_with_the_focus_in_its_first_field(root, make, first):
    d = make(root)
    d.update()
    w = d.focus_lastfor()          # the widget that has the focus whenever the dialog has
    assert w is not None and w is not d and w.winfo_toplevel() is d
    var = getattr(d, first)
    var = var[0] if isinstance(var, list) else var
    assert str(w.cget("textvariable")) == str(var)
    d.destroy()


@pytest.mark.parametrize("element, typed, refused", [
    ("Quadrilateral, quadratic (quad9)", "1.5", True),
    ("Triangle, quadratic (tri6)", "0", False),
    ("Quadrilateral, linear (quad4)", "1.5", False),
])
def test_the_mesh_form_refuses_wall_clustering_of_quadratic_elements(app, element, typed,
                                                                     refused):
    # clustering with a quadratic element was refused only by Generate, in the words
    # of the script ("grading is available for tri3 and quad4 only")
    p = new_project("static", 2)
    p["mesh"].update(element="quad4", grading=0.0)
    app.project = p
    panel = app.show_step("mesh")
    panel.grading.set(typed)
    panel.grading_entry._check_number()
    panel.element.set(element)
    combo = next(w for w in _descendants(app.form.inner) if isinstance(w, ttk.Combobox)
                 and str(w.cget("textvariable")) == str(panel.element))
    combo.event_generate("<<ComboboxSelected>>")
    app.root.update()
    said = widgets.field_problem(panel.grading, "Wall clustering")
    assert bool(said) is refused
    if refused:
        assert said == ("Wall clustering: only linear elements (tri3, quad4) can be clustered: "
                        "set it to 0 or choose one of those")
        assert str(panel.grading_entry.cget("style")) == "Invalid.TEntry"
    panel.save()
    if refused:
        # Generate refuses it in the same words
        with pytest.raises(ValueError, match="only linear elements"):
            build_mesh(p, tempfile.mkdtemp())
    else:
        assert p["mesh"]["grading"] == float(typed)


def _descendants(w):
    for c in w.winfo_children():
        yield c
        yield from _descendants(c)
