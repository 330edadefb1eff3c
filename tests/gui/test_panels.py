"""The step panels and the dialog base, on a recording stand-in window."""

import collections
import json
import tkinter as tk
from tkinter import ttk

import numpy as np
import pytest

from qorvane.gui import _pickpoints, panels, widgets
from qorvane.gui import project as P
from qorvane.gui.panels import (IMPORT_TYPES, Dialog, _f, _s, _same,
                                file_types, pick_points, set_category)
from qorvane.gui.project import new_project
from qorvane.gui.widgets import keep_units
from qorvane.units import UnitSystem
from tests.gui._panel_app import StandInApp
from tests.gui._tk import entry_of, problem_lines

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def app(root):
    a = StandInApp(root)
    yield a
    a.close()


def shown(app, step, project=None):
    if project is not None:
        app.project = project
    app.show_step(step)
    app.root.update()
    return app.panel


def texts(w):
    """Texts of the labels, buttons and check boxes under ``w``, in creation order."""
    out = []
    for c in w.winfo_children():
        unit = c.winfo_manager() == "grid" and int(c.grid_info().get("column", 0)) == 2
        if isinstance(c, (ttk.Label, ttk.Button, ttk.Checkbutton, ttk.Radiobutton,
                          ttk.Labelframe)) and not unit:
            t = str(c.cget("text"))
            if t:
                out.append(t)
        out.extend(texts(c))
    return out


def groups(w):
    return [str(c.cget("text")) for c in w.winfo_children() if isinstance(c, ttk.Labelframe)]


def group_texts(app, title):
    box = next(c for c in app.form.inner.winfo_children()
               if isinstance(c, ttk.Labelframe) and str(c.cget("text")) == title)
    return texts(box)


class _Mesh:
    """Sets of a mesh as the panels read them."""

    def __init__(self, facet=(), nodes=(), dim=2, sizes=None):
        self.facet_set_names = list(facet)
        self.node_set_names = list(nodes)
        self.sets = self.facet_set_names + self.node_set_names
        self.dim = dim
        self.n_cells = 10
        self.nodes = np.arange(3000, dtype=float).reshape(1000, 3)
        self.sizes = sizes or {}

    def node_set(self, name):
        if name not in self.sets:
            raise ValueError(name)
        return np.arange(self.sizes.get(name, 1))


@pytest.fixture(autouse=True)
def _stand_in_centres(monkeypatch):
    real = _pickpoints.facet_centroids

    def centres(mesh, name):
        if isinstance(mesh, _Mesh):
            return mesh.nodes[:2]
        return real(mesh, name)
    monkeypatch.setattr(_pickpoints, "facet_centroids", centres)


# --- conversions and tables -------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    (None, ""), (0.1 + 0.2, "0.3"), (2.0, "2"), (1e-07, "1e-07"), (1.5e12, "1.5e+12"),
    (2 / 3, "0.6666666667"), (3, "3"), (True, "True"), ("abc", "abc")])
def test_s(value, text):
    assert _s(value) == text


@pytest.mark.parametrize("text, kind, value", [
    (" 12 ", "length", 0.012), ("2.5", None, 2.5), ("", "length", ""), ("1,5", None, "1,5"),
    ("steel", "length", "steel")])
def test_f(root, text, kind, value):
    widgets.set_units(UnitSystem.preset("mm"))
    var = tk.StringVar(root, text)
    if kind:
        var._kind = kind
    assert _f(var) == value


def test_tables():
    assert file_types([]) == []
    assert file_types(IMPORT_TYPES) == IMPORT_TYPES
    with pytest.raises(ValueError):
        file_types([("a", "b", "c")])


@pytest.mark.parametrize("a, b, same", [
    (None, "", True), (0, 0.0, True), ("2.5", 2.5, True), (1.0, 1.0000005, True), (0, 1e-310, True),
    ("x", "x", False), (None, 0, False), ("", 0, False), (1.0, 1.000002, False),
    (float("nan"), float("nan"), False), (10 ** 400, "5", False)])
def test_same(a, b, same):
    assert _same(a, b) is same


def test_pick_points_thins_evenly(monkeypatch):
    mesh = _Mesh(facet=["wall"], nodes=["p1", "big"], sizes={"big": 301})
    centres = np.arange(3000, dtype=float).reshape(1000, 3)
    monkeypatch.setattr(_pickpoints, "facet_centroids", lambda m, n: centres)
    got = pick_points(mesh, ["wall", "nothing", "p1", "big"])
    assert list(got) == ["wall", "p1", "big"]
    idx = got["wall"][:, 0] / 3
    assert len(idx) == 300 and list(idx[:5]) == [0, 3, 6, 10, 13] and list(idx[-3:]) == [992, 995, 999]
    assert len(got["p1"]) == 1
    big = got["big"][:, 0] / 3
    assert len(big) == 300 and 299 not in big and big[-1] == 300
    assert list(pick_points(mesh, ["big"], per_set=1)["big"][:, 0]) == [0]


@pytest.mark.parametrize("dim, name, category", [
    (2, "face_3", "edges"), (2, "inlet", "edges"), (2, "point_2", "points"), (2, "edge_5", "edges"),
    (3, "face_3", "faces"), (3, "edge_5", "edges"), (3, "point_2", "points"), (3, "rim", "edges")])
def test_set_category(dim, name, category):
    mesh = _Mesh(facet=["face_3", "inlet"], nodes=["point_2", "edge_5", "rim"], dim=dim,
                 sizes={"rim": 12})
    assert set_category(mesh, name) == category


# --- dialog base --------------------------------------------------------------------------

class _Sized(Dialog):
    def __init__(self, parent, w, h, modal=False):
        super().__init__(parent, "Sized")
        ttk.Frame(self.body, width=w - 28, height=h - 28).pack()
        self.checked = 0
        self.buttons()
        self.run(modal=modal)

    def ok(self):
        self.checked += 1


@pytest.mark.parametrize("size, parent, at", [
    ((300, 200), (800, 600, 100, 50), (350, 183)),
    ((1000, 800), (800, 600, 100, 50), (0, 0)),
    ((900, 200), (800, 600, 300, 50), (250, 183))])
def test_dialog_placement(root, size, parent, at):
    top = tk.Toplevel(root)
    top.geometry("%dx%d+%d+%d" % parent)
    top.update()
    d = _Sized(top, 300, 200)
    d.geometry("%dx%d" % size)
    d.run(modal=False)
    d.update()
    assert (d.winfo_rootx(), d.winfo_rooty()) == at
    assert d.result is None and d.grab_current() is None
    top.destroy()


def test_dialog_keys_and_close(root):
    top = tk.Toplevel(root)
    top.geometry("400x300+0+0")
    top.update()
    d = _Sized(top, 200, 120)
    entry = ttk.Entry(d.body)
    entry.pack()
    entry.focus_force()
    d.update()
    entry.event_generate("<Return>")
    d.update()
    assert d.checked == 1
    assert [str(b.cget("text")) for b in d.body.winfo_children()[1].winfo_children()] == ["Cancel", "OK"]
    entry.event_generate("<Escape>")
    d.update()
    assert not d.winfo_exists() and d.result is None
    with pytest.raises(NotImplementedError):
        Dialog.ok(d)
    top.destroy()


def test_return_on_the_focused_cancel_cancels(root):
    top = tk.Toplevel(root)
    top.update()
    d = _Sized(top, 200, 120)
    cancel = next(b for b in d.body.winfo_children()[1].winfo_children()
                  if str(b.cget("text")) == "Cancel")
    cancel.focus_force()
    d.update()
    cancel.event_generate("<Return>")
    d.update()
    assert d.checked == 0 and not d.winfo_exists()
    top.destroy()


# --- the step protocol ------------------------------------------------------------------

def test_showing_the_shown_step_makes_a_new_panel(app):
    first = shown(app, "analysis")
    first.name.set("Bracket")
    second = shown(app, "analysis")
    assert second is not first and app.project["name"] == "Bracket"
    second.name.set("Typed")
    second.refresh()
    assert app.panel.name.get() == "Bracket"
    assert "set_pick" in app.viewer.names()


# --- analysis -------------------------------------------------------------------------------

@pytest.mark.parametrize("analysis, dim, rows", [
    ("static", 3, ["Dimension", "Project name"]),
    ("cfd", 2, ["Dimension", "Project name"]),
    ("thermal", 2, ["Dimension", "Project name", "Thickness (out of plane)"]),
    ("dynamics", 2, ["Dimension", "Project name", "Thickness (out of plane)"]),
    ("static", 2, ["Dimension", "Project name", "2D behaviour", "Thickness (out of plane)"])])
def test_analysis_model_rows(app, analysis, dim, rows):
    shown(app, "analysis", new_project(analysis, dim))
    got = group_texts(app, "Model")
    assert got[:-1] == rows and got[-1].startswith("Units: m, N, Pa.")


@pytest.mark.parametrize("stored, field, typed, kept", [
    ("Untitled", "Sem título", None, "Untitled"),      # the default stays the default
    ("Untitled", "Sem título", "Suporte", "Suporte"),
    ("Bracket", "Bracket", None, "Bracket"),
])
def test_analysis_shows_the_default_name_in_the_users_language(app, stored, field, typed, kept):
    from qorvane.gui import i18n
    i18n.set_language("pt")
    try:
        p = new_project("static", 3)
        p["name"] = stored
        panel = shown(app, "analysis", p)
        assert panel.name.get() == field
        if typed is not None:
            panel.name.set(typed)
        panel.save()
        assert p["name"] == kept
    finally:
        i18n.set_language("en")


def test_analysis_saves_name_behaviour_and_thickness(app):
    widgets.set_units(UnitSystem.preset("mm"))
    p = new_project("static", 2)
    p["model2d"], p["thickness"] = "plane_strain", 0.01
    panel = shown(app, "analysis", p)
    assert panel.model2d.get() == "Plane strain (long body)" and panel.thick.get() == "10"
    panel.model2d.set("Plane stress (thin plate)")
    panel.thick.set("5")
    panel.name.set("   ")
    panel.save()
    assert (p["model2d"], p["thickness"], p["name"]) == ("plane_stress", 0.005, "Untitled")
    panel.kind.set("modal")
    panel.changed()
    assert app.calls[-1] == ("set_analysis", ("modal", 2), {})


def test_analysis_example_needs_a_selection(app, monkeypatch):
    seen = []
    monkeypatch.setattr(panels.messagebox, "showinfo", lambda *a, **k: seen.append(a))
    shown(app, "analysis").open_template()
    assert seen == [("Open example", "Select an example in the list first.")]
    assert app.count("examples.open_template") == 0


# --- material -------------------------------------------------------------------------------

@pytest.mark.parametrize("analysis, cards", [
    ("cfd", ["Fluid"]),
    ("static", ["Solid", "Elastic", "Plastic (von Mises, linear hardening)", "Thermal"]),
    ("plastic", ["Solid", "Elastic", "Plastic (von Mises, linear hardening)", "Thermal"]),
    ("thermal", ["Solid", "Thermal", "Elastic"]),
    ("modal", ["Solid", "Elastic", "Thermal"])])
def test_material_cards(app, analysis, cards):
    panel = shown(app, "material", new_project(analysis, 3))
    assert groups(app.form.inner) == cards
    plastic = {"static": ["yield_stress", "hardening"],
               "plastic": ["yield_stress", "ultimate", "hardening"]}.get(analysis, [])
    assert [k for k in panel.vars if k in ("yield_stress", "ultimate", "hardening")] == plastic
    assert app.count("changed") == 0


def test_material_ply_cards_and_angle(app):
    p = new_project("static", 3)
    p["material"] = {"name": "my ply", "E1": 1.4e11, "E2": 1e10}
    p.pop("material_angle", None)
    panel = shown(app, "material", p)
    assert groups(app.form.inner) == ["Solid", "Unidirectional ply", "Ply strengths", "Thermal"]
    assert panel.angle.get() == "0"
    panel.angle.set("")
    assert p["material_angle"] == 0.0 and p["material"]["name"] == "my ply"


def test_material_keystrokes_reach_the_project(app):
    widgets.set_units(UnitSystem.preset("mm"))
    p = new_project("static", 2)
    panel = shown(app, "material", p)
    assert panel.name_label.cget("text") == "Structural steel (S275 / A36 type)"
    assert str(panel.info.cget("text")).startswith("Source: ")
    e = p["material"]["E"]
    panel.vars["E"].set(panel.vars["E"].get())
    assert p["material"]["E"] == e and p["material"]["name"] == "Structural steel (S275 / A36 type)"
    before = app.count("changed")
    panel.vars["nu"].set("0.2")
    panel.vars["nu"].set("0.25")
    assert app.count("changed") == before + 2
    assert p["material"]["nu"] == 0.25 and p["material"]["name"] == "Custom"
    assert panel.name_label.cget("text") == "Custom values"
    panel.vars["density"].set("")
    assert p["material"]["density"] is None


def test_material_typed_over_and_refused_keeps_the_stored_digits(app):
    """Typing over a value stores the blank met on the way; a refused text then gives the
    stored value back with all its digits, not the field's ten."""
    p = new_project("plastic", 3)
    p["material"]["hardening"] = 757575757.5757576
    panel = shown(app, "material", p)
    entry, var = panel.entries["hardening"], panel.vars["hardening"]
    assert var.get() == "757575757.6"
    entry.event_generate("<FocusIn>")
    var.set("")
    assert p["material"]["hardening"] is None
    var.set("--1")
    entry.event_generate("<FocusOut>")
    assert p["material"]["hardening"] == 757575757.5757576
    var.set("2e8")
    assert p["material"]["hardening"] == 2e8


def test_a_selected_condition_keeps_the_stored_digits(app):
    """Selecting a boundary and leaving it stores its record as it was: the fields' ten
    digits are not stored back over the value they show."""
    p = new_project("static", 2)
    app.mesh = _Mesh(facet=["left", "right"], dim=2)
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": 0.0, "fy": -1000.0 / 3.0}}
    app.selected_set = "right"
    panel = shown(app, "loads", p)
    assert panel.field_vars["fy"].get() == "-333.3333333"
    panel.tree.selection_set("left")
    panel.tree.update()
    assert p["bcs"]["right"]["fy"] == -1000.0 / 3.0 and app.count("changed") == 0
    panel.select("right")
    panel.field_vars["fy"].set("-500")
    assert p["bcs"]["right"]["fy"] == "-500"


def test_gravity_typed_over_and_refused_keeps_the_stored_digits(app):
    p = new_project("static", 2)
    p["body"]["gravity"] = [0.0, -9.806650000123, 0.0]
    app.mesh = _Mesh(facet=["right"], dim=2)
    panel = shown(app, "loads", p)
    var = panel.g[1]
    entry = entry_of(app.form.inner, var)
    assert var.get() == "-9.80665"
    entry.event_generate("<FocusIn>")
    var.set("")
    var.set("abc")
    entry.event_generate("<FocusOut>")
    assert p["body"]["gravity"] == [0.0, -9.806650000123, 0.0]


def _material_var(app, p, key):
    panel = shown(app, "material", p)
    return panel.vars[key], lambda: p["material"][key]


def _force_var(app, p, key):
    app.mesh = _Mesh(facet=["right"], dim=2)
    p["bcs"]["right"] = {"type": "force", "fx": "0", "fy": "-1000"}
    app.selected_set = "right"
    panel = shown(app, "loads", p)
    return panel.field_vars[key], lambda: p["bcs"]["right"][key]


@pytest.mark.parametrize("make, key, kept, typed, why", [
    (_material_var, "E", 2e11, "abc",
     "Young's modulus: 'abc' is not a number. The project keeps 2e+11 Pa."),
    (_material_var, "nu", 0.3, "0.3.1",
     "Poisson's ratio: '0.3.1' is not a number. The project keeps 0.3."),
    (_material_var, "E", 2e11, "inf",
     "Young's modulus: must be finite. The project keeps 2e+11 Pa."),
    (_force_var, "fy", "-1000", "-1ooo",
     "Fy: '-1ooo' is not a number. The project keeps -1000 N."),
])
def test_number_fields_refuse_text_when_left(app, make, key, kept, typed, why):
    p = new_project("static", 2)
    p["material"]["E"] = 2e11
    var, stored = make(app, p, key)
    entry = entry_of(app.form.inner, var)
    entry.focus_force()
    var.set(typed)
    app.root.update()
    assert stored() == kept
    entry.event_generate("<FocusOut>")
    app.root.update()
    assert str(entry.cget("style")) == "Invalid.TEntry"
    assert problem_lines(app.form.inner) == [keep_units(why)]
    var.set("")
    assert str(entry.cget("style")) == "TEntry" and problem_lines(app.form.inner) == []
    var.set(typed)
    entry.event_generate("<FocusOut>")
    var.set("0.25")
    assert str(entry.cget("style")) == "TEntry" and problem_lines(app.form.inner) == []
    assert float(stored()) != float(kept)


@pytest.mark.parametrize("name, expected", [
    ("Structural steel (S275 / A36 type)", "Acier de construction (type S275 / A36)"),
    ("Air at 300 K", "Air at 300 K"),   # a library fluid is a foreign name for a solid
    ("Delete", "Delete"),               # the user's own name, though a text of the window
    ("Custom", "Valeurs personnalisées"),
    ("", "Valeurs personnalisées")])
def test_material_name_line_translates_library_names_only(app, catalogue, name, expected):
    catalogue("fr", {"Structural steel (S275 / A36 type)":
                     "Acier de construction (type S275 / A36)",
                     "Air at 300 K": "Air à 300 K", "Delete": "Supprimer",
                     "Custom values": "Valeurs personnalisées"})
    p = new_project("static", 2)
    p["material"]["name"] = name
    panel = shown(app, "material", p)
    assert panel.name_label.cget("text") == keep_units(expected)
    panel.save()
    assert p["material"]["name"] == name


# --- loads and supports ----------------------------------------------------------------

@pytest.mark.parametrize("record, analysis, text", [
    ({"type": "force", "fx": "100", "fy": "0", "fz": ""}, "static", "Force: Fx 100, Fy 0 N"),
    # a 2D study shows no out-of-plane component, as its form edits none
    ({"type": "traction", "tx": "1e8", "ty": "0", "tz": "0", "dim": 2}, "static", "Traction: tx 1e+08, ty 0 Pa"),
    ({"type": "pressure", "p": "1e5"}, "static", "Pressure: p 1e+05 Pa"),
    ({"type": "free"}, "static", "Free"),
    ({"type": "inlet", "vx": "2", "vy": "0", "vz": "0", "intensity": "0.05",
      "profile": "parabolic"}, "cfd", "Velocity inlet: Velocity x 2, Velocity y 0, Velocity z 0 m/s, parabolic"),
    (None, "static", "Free (no condition)"),
    (None, "cfd", "Wall (no slip) (default)"),
    ({"type": "force", "fx": "2*x"}, "static", "Force: Fx 2*x"),
    ({"type": "force", "fx": "1", "fy": "2*x", "fz": "3"}, "static", "Force: Fx 1 N, Fy 2*x, Fz 3 N"),
    ({"type": "temperature", "t": "100"}, "thermal", "Fixed temperature: T 100 °C"),
    ({"type": "convection", "h": "25", "t_inf": "20"}, "thermal",
     "Convection: h 25 W/(m² K), T ambient 20 °C"),
    ({"type": "pressure", "p": "1e5"}, "thermal", "?")])
def test_describe(app, record, analysis, text):
    record = dict(record) if record else None
    dim = record.pop("dim", 3) if record else 3
    p = new_project(analysis, dim)
    if record:
        p["bcs"]["wall"] = record
    app.mesh = _Mesh(facet=["wall"], dim=dim)
    panel = shown(app, "loads", p)
    assert panel.describe("wall") == text


def test_describe_in_display_units(app):
    widgets.set_units(UnitSystem.preset("mm", {"force": "kN"}))
    p = new_project("static", 3)
    p["bcs"]["wall"] = {"type": "force", "fx": "0.5"}
    app.mesh = _Mesh(facet=["wall"], dim=3)
    panel = shown(app, "loads", p)
    assert panel.describe("wall") == "Force: Fx 0.0005 kN"


def test_loads_tree_categories(app):
    nodes = ["point_%d" % i for i in range(1, 13)]
    app.mesh = _Mesh(facet=["face_1", "domain"], nodes=["edge_1"] + nodes, dim=3)
    panel = shown(app, "loads", new_project("static", 3))
    t = panel.tree
    assert t.get_children() == ("#faces", "#edges", "#points")
    assert [t.item(i, "open") for i in t.get_children()] == [1, 1, 0]
    assert t.get_children("#faces") == ("face_1",)
    assert int(str(t.cget("height"))) == 10
    shown(app, "loads", new_project("cfd", 3))
    assert app.panel.tree.get_children() == ("face_1",)


@pytest.mark.parametrize("analysis, name, offered", [
    ("static", "face_1", ["free", "fixed", "displacement", "force", "traction", "pressure"]),
    ("static", "edge_1", ["free", "fixed", "displacement", "force"]),  # nothing spread over a face
    ("thermal", "face_1", ["insulated", "temperature", "heat_flux", "convection"]),
    ("thermal", "edge_1", ["insulated", "temperature"]),
])
def test_an_edge_of_a_solid_is_offered_no_face_conditions(app, analysis, name, offered):
    app.mesh = _Mesh(facet=["face_1"], nodes=["edge_1"], dim=3)
    panel = shown(app, "loads", new_project(analysis, 3))
    panel.tree.selection_set(name)
    app.root.update()
    assert panel.current == name and list(panel.cur_types) == offered


def _rows(tree, parent=""):
    out = []
    for row in tree.get_children(parent):
        out.append(row)
        if tree.item(row, "open"):
            out += _rows(tree, row)
    return out


@pytest.mark.parametrize("facet, nodes, fits", [
    (["face_1", "face_2"], [], True),                                      # flat, no categories
    (["face_1"], ["edge_1", "point_1"], True),                             # 3 categories, 3 sets
    (["face_1", "face_2", "face_3"], ["edge_1", "point_1", "point_2"], True),
    (["face_%d" % i for i in range(1, 5)], ["edge_1", "point_1", "point_2"], True),
    (["face_%d" % i for i in range(1, 7)], ["edge_1", "edge_2", "point_1", "point_2"], False),
    (["face_1"], ["edge_1"] + ["point_%d" % i for i in range(1, 13)], True),   # points folded
])
def test_loads_tree_shows_or_scrolls_to_every_row(app, facet, nodes, fits):
    app.mesh = _Mesh(facet=facet, nodes=nodes, dim=3)
    panel = shown(app, "loads", new_project("static", 3))
    t = panel.tree
    app.root.update()

    def bar_shown():
        bar = getattr(t, "_ybar", None)
        return bool(bar is not None and bar.winfo_ismapped())
    def whole(row):                                     # the row lies wholly in the view
        box = t.bbox(row)
        return bool(box) and box[1] + box[3] <= t.winfo_height()
    rows = _rows(t)
    assert all(whole(r) for r in rows) == fits
    assert bar_shown() == (not fits)
    if fits:
        if len(rows) > 2:
            assert int(str(t.cget("height"))) <= max(len(rows), 10)
        if "#points" in rows and not t.item("#points", "open"):
            t.item("#points", open=True)                # opening the folded points
            app.root.update()
            assert bar_shown()
    t.see(rows[-1])
    app.root.update()
    assert whole(rows[-1])


def test_loads_browse_then_edit(app):
    """Browsing boundaries stores no record; the first keystroke stores one
    and marks the project changed once per keystroke."""
    app.mesh = _Mesh(facet=["left", "right"], dim=2)
    p = new_project("static", 2)
    p["bcs"]["left"] = {"type": "fixed"}
    panel = shown(app, "loads", p)
    t = panel.tree
    for name in ("right", "left", "right"):
        t.selection_set(name)
        t.update()
    assert p["bcs"] == {"left": {"type": "fixed"}} and app.count("changed") == 0
    assert app.selected_set == "right" and ("mesh", (app.mesh,), {"highlight": "right"}) in app.viewer.calls
    panel.type_var.set("Force (total over the boundary)")
    panel.type_changed()
    assert list(app.panel.field_vars) == ["fx", "fy"]
    panel.field_vars["fy"].set("-")
    panel.field_vars["fy"].set("-1000")
    assert p["bcs"]["right"] == {"type": "force", "fx": "0", "fy": "-1000"}
    assert app.count("changed") == 3
    assert t.item("right", "values") == ("Force: Fx 0, Fy -1000 N",)
    t.selection_set("left")
    t.update()
    panel.type_var.set("Prescribed displacement")
    panel.type_changed()
    assert p["bcs"]["left"] == {"type": "displacement", "ux": "", "uy": ""}
    assert list(panel.field_vars) == ["ux", "uy"]


@pytest.mark.parametrize("analysis, dim, label, record, rows", [
    # 1e5 Pa, as the field writes it back; stress in MPa, fluid pressure in Pa
    ("static", 3, "Pressure (normal, pushing on the surface)",
     {"type": "pressure", "p": "100000"}, [("p", "MPa")]),
    ("modal", 3, "Support in some directions (enter 0 to fix)",
     {"type": "displacement", "ux": "", "uy": "", "uz": ""},
     [("ux", "mm"), ("uy", "mm"), ("uz", "mm")]),
    ("thermal", 2, "Fixed temperature", {"type": "temperature", "t": "100"}, [("T", "°C")]),
    ("thermal", 2, "Convection", {"type": "convection", "h": "25", "t_inf": "20"},
     [("h", "W/(m² K)"), ("T ambient", "°C")]),
    ("cfd", 2, "Pressure outlet", {"type": "outlet", "p": "0"}, [("Gauge pressure", "Pa")]),
    ("cfd", 3, "Velocity inlet", {"type": "inlet", "vx": "1", "vy": "0", "vz": "0", "t": "",
                                  "intensity": "0.05", "profile": "uniform"},
     [("Velocity x", "m/s"), ("Velocity y", "m/s"), ("Velocity z", "m/s"),
      ("Temperature", "°C"), ("Turbulence intensity", "")]),
])
def test_a_condition_chosen_starts_from_its_defaults(app, analysis, dim, label, record, rows):
    widgets.set_units(UnitSystem.preset("mm"))
    app.mesh = _Mesh(facet=["right"], dim=dim)
    p = new_project(analysis, dim)
    panel = shown(app, "loads", p)
    panel.tree.selection_set("right")
    panel.tree.update()
    panel.type_var.set(label)
    panel.type_changed()
    assert p["bcs"]["right"] == record
    form = app.panel.form_box.winfo_children()[-1]

    def cell(row, column):
        return [str(w.cget("text")) for w in form.grid_slaves(row=row, column=column)
                if w.winfo_class() == "TLabel"]
    shown_rows = [(cell(r, 0)[0], (cell(r, 2) or [""])[0])
                  for r in range(1, 1 + len(rows))]          # after the Type row
    assert shown_rows == [(lab, widgets.keep_units(u)) for lab, u in rows]


def test_loads_body_and_rebuild(app):
    app.mesh = _Mesh(facet=["left"], dim=2)
    p = new_project("static", 2)
    app.selected_set = "left"
    panel = shown(app, "loads", p)
    assert panel.current == "left"
    assert [v.get() for v in panel.g] == ["0", "-9.81"]
    panel.g[1].set("-10")
    assert p["body"]["gravity"] == [0.0, -10.0, 0.0] and app.count("changed") == 1
    panel.picked("nowhere", True)
    shown(app, "loads", new_project("modal", 2))
    assert not hasattr(app.panel, "g_on") and not hasattr(app.panel, "t_on")


@pytest.mark.parametrize("analysis, record, edit, edited", [
    ("static", {"type": "force", "fx": "0", "fy": "-1000", "fz": "0"}, ("fy", "-5"),
     {"type": "force", "fx": "0", "fy": "-5", "fz": "0"}),
    ("static", {"type": "displacement", "ux": "0", "uy": "", "uz": ""}, ("uy", "0"),
     {"type": "displacement", "ux": "0", "uy": "0", "uz": ""}),
    ("static", {"type": "traction", "tx": "100000000", "ty": "0", "tz": "0"}, ("tx", "2e8"),
     {"type": "traction", "tx": "200000000", "ty": "0", "tz": "0"}),
    ("cfd", {"type": "wall", "vx": "1", "vy": "0", "vz": "", "t": "", "q": ""}, ("vx", "2"),
     {"type": "wall", "vx": "2", "vy": "0", "vz": "", "t": "", "q": ""})])
def test_a_2d_condition_keeps_the_components_it_does_not_show(app, analysis, record, edit,
                                                                edited):
    # selecting a boundary of a solved 2D study dropped "fz" from its record: the
    # results showed as out of date and closing asked to save changes
    app.mesh = _Mesh(facet=["left", "right"], dim=2)
    p = new_project(analysis, 2)
    p["bcs"] = {"right": dict(record)}
    panel = shown(app, "loads", p)
    for name in ("right", "left", "right"):
        panel.tree.selection_set(name)
        panel.tree.update()
    panel.save()
    assert p["bcs"] == {"right": record} and app.count("changed") == 0
    key, text = edit
    panel.field_vars[key].set(text)
    assert p["bcs"]["right"] == edited and app.count("changed") == 1


# --- mesh -------------------------------------------------------------------------------

def _form_rows(app, title):
    return [t for t in group_texts(app, title) if not t.startswith(("A simple", "Free", "Mapped",
                                                                     "Swept", "Structured"))]


@pytest.mark.parametrize("source, dim, analysis, rows, extra", [
    ("simple", 2, "static", ["Element type", "Divisions along x", "Divisions along y",
                             "Wall clustering"], []),
    ("simple", 3, "static", ["Element type", "Divisions along x", "Divisions along y",
                             "Divisions along z"], []),
    ("build", 2, "static", ["Method", "Element type", "Algorithm"],
     ["Sizing", "Local mesh controls", "Refine near named boundaries", "Refine inside boxes"]),
    ("build", 2, "cfd", ["Method", "Element type", "Algorithm"],
     ["Sizing", "Local mesh controls", "Refine near named boundaries", "Refine inside boxes",
      "Boundary layer (CFD walls)"])])
def test_mesh_rows(app, source, dim, analysis, rows, extra):
    p = new_project(analysis, dim)
    p["geometry"]["source"] = source
    shown(app, "mesh", p)
    assert groups(app.form.inner) == ["Method and elements"] + extra
    got = group_texts(app, "Method and elements")
    assert [t for t in got if t in rows] == rows and len([t for t in got if t.endswith(")") is False
                                                         and t in rows]) == len(rows)


def test_mesh_file_source_and_save(app):
    widgets.set_units(UnitSystem.preset("mm"))
    p = new_project("static", 2)
    p["geometry"]["source"] = "file"
    shown(app, "mesh", p)
    assert groups(app.form.inner) == [] and "Generate mesh" in texts(app.form.inner)
    assert app.viewer.calls[-1][:2] == ("message", ("No mesh yet", "Press Generate mesh."))
    p["geometry"]["source"] = "build"
    panel = shown(app, "mesh", p)
    assert (panel.size.get(), panel.min_size.get(), panel.curvature.get()) == ("50", "0", "0")
    panel.size.set("20")
    panel.curvature.set("24")
    panel.algorithm.set(panel.algorithm.get())
    panel.save()
    m = p["mesh"]
    assert (m["size"], m["curvature"], m["min_size"]) == (0.02, 24, 0.0)
    panel.curvature.set("24.5")
    panel.save()
    assert m["curvature"] == 24         # no count of elements: refused, the count stays


def test_a_division_count_typed_as_no_finite_number_keeps_the_count(app):
    # stored as NaN or an infinity, the saved project would be refused at open
    p = new_project("static", 3)
    p["geometry"]["source"] = "simple"
    panel = shown(app, "mesh", p)
    panel.nx.set(" nan ")
    panel.ny.set("1e999")
    panel.nz.set("12")
    panel.save()
    assert (p["mesh"]["nx"], p["mesh"]["ny"], p["mesh"]["nz"]) == (40, 8, 12)
    assert P.form_problems(P.upgrade(json.loads(json.dumps(p)))) == []


def test_a_mesh_algorithm_this_version_does_not_know_stays_as_stored(app):
    p = new_project("static", 3)
    p["geometry"]["source"] = "build"
    p["mesh"]["algorithm"] = "from a newer version"
    panel = shown(app, "mesh", p)
    assert panel.algorithm.get() == ""
    panel.size.set("0.02")
    panel.save()
    assert p["mesh"]["algorithm"] == "from a newer version" and p["mesh"]["size"] == 0.02
    panel.algorithm.set("HXT (parallel Delaunay, large meshes)")
    panel.save()
    assert p["mesh"]["algorithm"] == "hxt"


def test_mesh_tables(app):
    widgets.set_units(UnitSystem.preset("mm"))
    p = new_project("static", 2)
    p["geometry"]["source"] = "build"
    p["mesh"]["local"] = [{"type": "size", "kind": "faces", "tags": [2, 5], "size": 0.0123456},
                          {"type": "divisions", "kind": "edges", "tags": [1], "n": 10,
                           "progression": 1.2}]
    p["mesh"]["refine"] = [{"name": "inlet", "size": 0.002, "distance": 0.01}]
    p["mesh"]["boxes"] = [{"box": [0, 0, -0.001, 0.1, 0.05, 0.001], "size": 0.005}]
    panel = shown(app, "mesh", p)
    assert [panel.local.item(i, "values") for i in panel.local.get_children()] == [
        ("edges 2, 5", "12.35 mm"), ("edges 1", "10 elements, x1.2")]
    assert panel.refine.item("0", "text") == "inlet" and panel.refine.item("0", "values") == ("2", "10")
    assert panel.refine.heading("size", "text") == "Size there (mm)"
    assert panel.boxes.item("0", "text") == "(0 0 -1) - (100 50 1)"
    panel.local.selection_set("0")
    panel.remove_local()
    assert len(p["mesh"]["local"]) == 1 and app.count("changed") == 1
    assert app.panel is not panel


# --- solve --------------------------------------------------------------------------------

@pytest.mark.parametrize("analysis, inelastic, rows", [
    ("static", None, ["Equation solver", "Enhanced quad4 and hex8 (no shear locking)",
                      "Bubble-enriched elements (conforming)"]),
    ("modal", None, ["Number of modes", "Equation solver",
                     "Enhanced quad4 and hex8 (no shear locking)",
                     "Bubble-enriched elements (conforming)"]),
    ("thermal", None, ["Equation solver"]),
    ("plastic", "creep", ["Equation solver"]),
    ("plastic", "fatigue", ["Equation solver", "Enhanced quad4 and hex8 (no shear locking)",
                            "Bubble-enriched elements (conforming)"]),
    ("dynamics", None, []), ("cfd", None, [])])
def test_solve_rows(app, analysis, inelastic, rows):
    p = new_project(analysis, 2)
    if inelastic:
        p["solver"]["inelastic"] = inelastic
    panel = shown(app, "solve", p)
    # The structural rows come first; the analysis's own rows follow them.
    assert group_texts(app, "Settings")[:len(rows)] == rows
    assert "Equation solver" in group_texts(app, "Settings") or not rows
    assert list(panel.v)[:len(rows)] == [{"Number of modes": "modes", "Equation solver": "method"}.get(r)
                             or ("incompatible_modes" if r.startswith("Enhanced") else "bubble")
                             for r in rows]
    assert app.calls[-1][0] == "sync_running"


@pytest.mark.parametrize("key, text, stored", [
    ("dyn_frames", " 60 ", 60), ("dyn_frames", "60.0", 60), ("dyn_frames", "6e1", 60),
    ("dyn_frames", "2.5", 2.5), ("dyn_frames", "abc", "abc"), ("dyn_frames", "", ""),
    ("modes", "6", 6), ("modes", "7.0", 7), ("creep_A", "", None), ("creep_A", "2e-20", 2e-20),
    ("turbulence", "k-omega SST", "sst"),
    ("turbulence", "Laminar", "laminar"), ("steady", "Steady", True), ("steady", "Transient", False),
    ("contact_slave", "left", "left")])
def test_solve_save_rules(app, key, text, stored):
    p = new_project("static", 2)
    panel = shown(app, "solve", p)
    panel.v = {key: tk.StringVar(app.root, text)}
    panel.save()
    assert p["solver"][key] == stored and type(p["solver"][key]) is type(stored)


def test_solve_save_keeps_choices_and_unshown_keys(app):
    p = new_project("static", 2)
    p["solver"]["method"] = "multigrid"
    panel = shown(app, "solve", p)
    assert panel.v["method"].get() == ""
    before = dict(p["solver"])
    panel.save()
    assert p["solver"] == before
    panel.v["method"].set("Iterative")
    panel.v["bubble"].set(True)
    panel.save()
    assert (p["solver"]["method"], p["solver"]["bubble"]) == ("iterative", True)
    panel.behaviours = [("linear", "Linear elastic"), ("large", "Large deflection")]
    panel.v = {"behaviour": tk.StringVar(app.root, "Large deflection")}
    panel.save()
    assert (p["solver"]["large_deflection"], p["solver"]["plastic"]) == (True, False)
    assert "behaviour" not in p["solver"]


# --- results ------------------------------------------------------------------------------

def _result(analysis, dim=2, modes=0, disp=True):
    return {"fields": {"ux": {}, "von_mises": {}}, "default": "von_mises",
            "modes": [{"label": "Mode %d" % (i + 1), "shape": None} for i in range(modes)],
            "displacement": np.zeros((2, 3)) if disp else None, "analysis": analysis, "dim": dim,
            "summary": "Maximum displacement: 1 mm"}


@pytest.mark.parametrize("result, quantity, deform", [
    (_result("static"), ["Quantity", "Show deformed shape", "Deformation scale"], True),
    (_result("modal", modes=3), ["Mode", "Show deformed shape", "Deformation scale"], True),
    (_result("thermal", disp=False), ["Quantity"], False)])
def test_results_rows(app, result, quantity, deform):
    app.result = result
    panel = shown(app, "results")
    assert group_texts(app, "Quantity") == quantity + ["Show element edges (E)"]
    assert groups(app.form.inner) == ["Quantity", "Display", "Summary"]
    assert panel.deform.get() is deform
    assert app.calls[-1][0] == "results.draw"


def test_results_without_result(app):
    panel = shown(app, "results")
    assert texts(app.form.inner)[-1] == "No results yet. Run the solver in the Solve step."
    assert not hasattr(panel, "style")


@pytest.mark.parametrize("stored, shown_text, saved", [
    (8, "8", 8), ("12", "12", 12), (7, "Smooth", 0), ("abc", "Smooth", 0), (7.5, "Smooth", 0),
    (None, "Smooth", 0), (float("nan"), "Smooth", 0)])
def test_results_bands(app, stored, shown_text, saved):
    app.result = _result("static")
    app.settings["view"]["bands"] = stored
    panel = shown(app, "results")
    assert panel.bands.get() == shown_text
    panel.save()
    assert app.settings["view"]["bands"] == saved


def test_results_band_choices_are_listed_and_saved_as_their_numbers(app):
    app.result = _result("static")
    panel = shown(app, "results")

    def under(w):
        for c in w.winfo_children():
            yield c
            yield from under(c)
    field, = [w for w in under(app.form.inner) if w.winfo_class() == "TCombobox"
              and str(w.cget("textvariable")) == str(panel.bands)]
    listed = list(field.cget("values"))
    assert listed == ["Smooth", "5", "6", "8", "10", "12", "16", "20"]
    for text, n in zip(listed, [0, 5, 6, 8, 10, 12, 16, 20]):
        panel.bands.set(text)
        panel.save()
        assert app.settings["view"]["bands"] == n


def test_results_save_and_fallbacks(app):
    app.result = _result("modal", modes=3)
    app.view_state.update({"mode": 7, "field": "ux"})
    app.settings["view"].update({"cmap": "nope", "style": "dots", "range": "manual", "vmin": 0.5})
    panel = shown(app, "results")
    assert (panel.mode.get(), panel.cmap.get(), panel.style.get()) == ("Mode 3", "Automatic", "Dots")
    assert panel.vmin.get() == "0.5" and panel.range_manual.get() is True
    panel.scale.set("  ")
    panel.mode.set("Mode 2")
    panel.redraw()
    vs, vw = app.view_state, app.settings["view"]
    assert (vs["mode"], vs["scale"], vs["field"], vw["cmap"], vw["vectors"]) == (1, "auto", "ux",
                                                                              "auto", "auto")
    app.animating = True
    panel.redraw()
    assert [c[0] for c in app.calls[-2:]] == ["results.stop_animation", "results.toggle_animation"]
    app.result = _result("cfd", disp=False)
    panel = shown(app, "results")
    panel.toggle_particles()
    assert panel.play.cget("text") == "Pause particles (P)"
    panel.toggle_particles()
    assert panel.play.cget("text") == "Play particles (P)"


# --- geometry -----------------------------------------------------------------------------

@pytest.mark.parametrize("dim, rows, names", [
    (2, ["Length (x)", "Height (y)"], "left, right, bottom, top"),
    (3, ["Length (x)", "Height (y)", "Depth (z)"], "left, right, bottom, top, back, front")])
def test_geometry_simple(app, dim, rows, names):
    widgets.set_units(UnitSystem.preset("mm"))
    p = new_project("static", dim)
    panel = shown(app, "geometry", p)
    assert group_texts(app, "Size") == rows + ["Starts at the origin. Boundaries are named %s." % names]
    assert texts(app.form.inner)[-1] == "Preview geometry"
    panel.lx.set("2000")
    panel.view()
    assert p["geometry"]["simple"]["lx"] == 2.0
    assert app.viewer.calls[-1][0] == "sketch"


def test_geometry_source_choices_translated(app, catalogue):
    catalogue("fr", {"Simple box": "Boîte simple",
                     "Build from shapes or import CAD": "Construire ou importer une CAO",
                     "Use an existing Gmsh mesh file (.msh)": "Fichier de maillage Gmsh (.msh)"})
    p = new_project("static", 3)
    shown(app, "geometry", p)
    box = next(c for c in app.form.inner.winfo_children() if isinstance(c, ttk.Labelframe))
    radios = [c for c in box.winfo_children() if isinstance(c, ttk.Radiobutton)]
    assert [(str(r.cget("text")), str(r.cget("value"))) for r in radios] == [
        ("Boîte simple", "simple"), ("Construire ou importer une CAO", "build"),
        ("Fichier de maillage Gmsh (.msh)", "file")]
    assert p["geometry"]["source"] == "simple"


def test_geometry_list_form(app):
    p = new_project("static", 2)
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [{"kind": "cad", "params": {"file": "a/part.step"}},
                     {"name": "r1", "kind": "rectangle", "op": "pattern"},
                     {"name": "s", "kind": "sketch", "op": "new"},
                     {"kind": "stl", "params": {}, "op": "cut"},
                     {"kind": "cad", "params": {"file": "noext"}}]
    panel = shown(app, "geometry", p)
    t = panel.shapes
    assert [(t.item(i, "text"),) + tuple(t.item(i, "values")) for i in t.get_children()] == [
        ("cad", "add", "CAD part STEP"), ("r1", "repeat", "Rectangle"),
        ("s", "new", "Sketched region"), ("stl", "cut", "STL surface"), ("cad", "add", "CAD part ")]
    assert texts(app.form.inner)[-2:] == ["Preview geometry", "Solid preview"]
    t.selection_set("3")
    panel.move(-1)
    assert [f["kind"] for f in g["features"]][2:4] == ["stl", "sketch"]
    assert app.panel.shapes.selection() == ("2",)
    app.panel.remove_shape()
    assert len(g["features"]) == 4 and app.count("changed") == 2


@pytest.mark.parametrize("analysis, layers, stored, method, element", [
    ("static", "3", 3, "swept", "hex8"), ("dynamics", "3", 3, "swept", "tet4"),
    ("static", "2.9", 2, "swept", "hex8"), ("static", "0", 0, "free", "tet4"),
    ("static", "-2", 0, "free", "tet4"), ("static", "abc", 0, "free", "tet4"),
    ("static", "1e6", 0, "free", "tet4")])
def test_geometry_extrusion_layers(app, analysis, layers, stored, method, element):
    p = new_project(analysis, 3)
    g = p["geometry"]
    g["source"], g["extrude"]["on"] = "build", True
    p["mesh"].update(method="swept", element="tet4")
    panel = shown(app, "geometry", p)
    panel.ext_depth = tk.StringVar(app.root, "0.1")
    panel.ext_layers = tk.StringVar(app.root, layers)
    panel.save()
    assert (g["extrude"]["layers"], p["mesh"]["method"], p["mesh"]["element"]) == (
        stored, method, element)


@pytest.mark.skipif(panels.find_gmsh() is None, reason="needs the gmsh program")
def test_mesh_step_shows_the_designed_solid_before_meshing(app):
    from qorvane.gui.design import Builder
    p = new_project("static", 3)
    g = p["geometry"]
    g["source"] = "build"
    g["features"] = [{"name": "Box 1", "kind": "box", "op": "add", "uid": "Box 1",
                      "params": {"x": 0, "y": 0, "z": 0, "dx": 0.09, "dy": 0.04, "dz": 0.019}}]
    solid = object()
    app._design_cache = collections.OrderedDict([(Builder.key(g), solid)])
    shown(app, "mesh", p)
    (call,) = [c for c in app.viewer.calls if c[0] in ("solid", "sketch")]
    assert call[0] == "solid" and call[1][0] is solid


@pytest.mark.parametrize("assumed", [5, [["nu"], "nu"], "nu"])
def test_material_line_of_a_hand_edited_custom_record(app, tmp_path, monkeypatch, assumed):
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path))
    (tmp_path / "materials.json").write_text(json.dumps(
        [{"name": "Odd", "kind": "solid", "E": 2e11, "nu": 0.3, "assumed": assumed}]))
    p = new_project("static", 2)
    p["material"].update(name="Odd", E=2e11, nu=0.3)
    panel = shown(app, "material", p)
    assert panel.name_label.cget("text") == "Odd"
    info = panel.info.cget("text")
    assert info.startswith("Source: User-defined.")
    assert ("Assumed or estimated: Poisson's ratio." in info) == isinstance(assumed, list)
