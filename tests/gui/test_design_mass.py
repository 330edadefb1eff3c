"""Mass properties: the command and its busy cursor, the window's rows and
formats, the note, the cleaned tensor and centre, failures, placement, and with
the real Gmsh a 10 mm steel cube built by the CAD kernel."""

import tkinter as tk

import numpy as np
import pytest

from qorvane import geometry
from qorvane.drawing import ModelMesh
from qorvane.gui import design as D
from qorvane.gui import widgets
from qorvane.gui.widgets import setup_style
from qorvane.units import UnitSystem
from tests.gui import _design_app as A
from tests.gui._tk import pump

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

STEEL = {"name": "Steel", "density": 7850.0}
A10 = 0.01


def cube_mesh(a=A10):
    """A cube of side ``a`` with a corner at the origin: 12 triangles."""
    X = np.array([[i, j, k] for i in (0, a) for j in (0, a) for k in (0, a)], dtype=float)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = [t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]
    return ModelMesh(X, {}, {1: np.array(tris)})


def exact_cube(a=A10):
    m = cube_mesh(a)
    i = a ** 3 * (2 * a * a) / 12
    noise = 3e-27
    m.exact = {"volume": a ** 3, "area": 6 * a * a, "centre": [a / 2] * 3,
               "inertia": [[i, noise, -noise], [noise, i, 0], [-noise, 0, i]]}
    return m


@pytest.fixture
def app(root, monkeypatch):
    setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    A.install(monkeypatch)
    a = A.App(root)
    a.project["material"] = dict(STEEL)
    a.project["geometry"]["features"] = [A.feature("cube", sketch=A.box_sketch(A10, A10),
                                                   depth=A10)]
    errors = []
    monkeypatch.setattr(D.messagebox, "showerror", lambda *x, **k: errors.append((x, k)))
    a.errors = errors
    yield a
    for w in root.winfo_children():
        if isinstance(w, tk.Toplevel):
            w.destroy()
    a.destroy()
    root.configure(cursor="")


def dialogs(root):
    return [w for w in root.winfo_children() if isinstance(w, D.MassDialog)]


def rows(dlg):
    body, = dlg.winfo_children()
    cells = {}
    for w in body.grid_slaves():
        info = w.grid_info()
        cells[(int(info["row"]), int(info["column"]))] = w.cget("text")
    n = max(r for r, c in cells if c == 0 and (r, 1) in cells) + 1
    return [(cells[(r, 0)], cells[(r, 1)]) for r in range(n)], cells[(n, 0)]


def test_the_steel_cube_table(app):
    dlg = D.MassDialog(app, exact_cube())
    table, note = rows(dlg)
    assert [r[0] for r in table] == ["Volume", "Surface area", "Density", "Mass",
                                     "Centre of mass", "Principal moments of inertia",
                                     "Inertia about the centre of mass"]
    values = dict(table)
    assert values["Volume"] == "1000 mm³" and values["Surface area"] == "600 mm²"
    assert values["Density"] == "7850 kg/m³" and values["Mass"] == "0.00785 kg"
    assert values["Centre of mass"] == "5, 5, 5 mm"
    assert values["Principal moments of inertia"] == "1.3083e-07, 1.3083e-07, 1.3083e-07 kg m²"
    lines = values["Inertia about the centre of mass"].split("\n")
    assert lines[0] == "+1.3083e-07  +0  +0"
    assert lines[2] == "+0  +0  +1.3083e-07  kg m²"
    assert note == "Exact, from the part's solid model. Material: Steel."
    assert dlg.title() == "Mass properties" and dlg.result["exact"]


@pytest.mark.parametrize("key", ["Escape", "Return", "KP_Enter"])
def test_a_key_right_after_opening_closes_the_window(app, root, key):
    # the keyboard stayed on the main window: Escape there left the window open; Return
    # on its one button, Close, did nothing
    root.focus_force()
    pump(root)
    dlg = D.MassDialog(app, exact_cube())
    pump(root)
    assert str(root.focus_get()).startswith(str(dlg))
    root.focus_get().event_generate("<KeyPress>", keysym=key)
    pump(root)
    assert not dlg.winfo_exists()


@pytest.mark.parametrize("material", [{}, {"name": "", "density": 0},
                                      {"name": "", "density": "heavy"}, {"density": ""}])
def test_without_a_density_three_rows_and_a_request(app, material):
    app.project["material"] = material
    dlg = D.MassDialog(app, cube_mesh())
    table, note = rows(dlg)
    assert [r[0] for r in table] == ["Volume", "Surface area", "Centre of mass"]
    assert note.startswith("Worked out from the faceted surface of the part:")
    assert note.endswith("Material: none set. Set a material in the Material step for the mass.")
    assert dlg.result["volume"] == pytest.approx(1e-6) and dlg.result["mass"] == pytest.approx(1e-6)


def test_metres_show_the_values_as_computed(app):
    widgets.set_units(UnitSystem.preset("SI"))
    table, _ = rows(D.MassDialog(app, exact_cube()))
    assert dict(table)["Volume"] == "1e-06 m³" and dict(table)["Centre of mass"] == \
        "0.005, 0.005, 0.005 m"


def test_noise_in_the_centre_of_a_cylinder_reads_zero(app):
    m = cube_mesh(0.05)
    m.exact = {"volume": 1e-4, "area": 1e-2, "centre": [9.47879e-19, -9.07303e-20, 0.025],
               "inertia": np.eye(3) * 1e-9}
    table, _ = rows(D.MassDialog(app, m))
    assert dict(table)["Centre of mass"] == "0, 0, 25 mm"


def test_a_surface_enclosing_no_volume_shows_the_error_box(app):
    flat = ModelMesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]), {}, {1: np.array([[0, 1, 2]])})
    ws = D.Workspace(A.Panel(app))
    ws.builder.get = lambda g, cb, fine=False: cb(flat)
    ws.mass_properties()
    (args, k), = app.errors
    assert args[0] == "Mass properties" and "the part encloses no volume" in args[1]
    assert dialogs(app.root) == []


def test_a_cached_part_opens_at_once_with_the_watch_cursor_in_between(app):
    ws = D.Workspace(A.Panel(app))
    seen = []

    def get(g, cb, fine=False):
        seen.append((app.root.cget("cursor"), fine))
        cb(exact_cube())
    ws.builder.get = get
    ws.mass_properties()
    assert seen == [("watch", True)] and app.root.cget("cursor") == ""
    assert len(dialogs(app.root)) == 1
    ws.mass_properties()
    one, two = dialogs(app.root)
    one.focus_force()
    pump(app.root, 0.05)
    one.event_generate("<Escape>")
    pump(app.root)
    assert dialogs(app.root) == [two]
    close, = [w for w in two.winfo_children()[0].grid_slaves() if w.cget("text") == "Close"]
    close.invoke()
    assert dialogs(app.root) == []


@pytest.mark.parametrize("mode, feats", [("sketch", True), ("model", False)])
def test_sketch_mode_or_no_features_do_nothing(app, mode, feats):
    ws = D.Workspace(A.Panel(app))
    ws.mode = mode
    if not feats:
        ws.feats.clear()
    ws.builder.get = lambda *a, **k: pytest.fail("asked for a build")
    ws.mass_properties()
    assert app.root.cget("cursor") == "" and dialogs(app.root) == []


def test_a_failed_build_shows_why(app):
    ws = D.Workspace(A.Panel(app))
    ws.builder.get = lambda g, cb, fine=False: cb(RuntimeError("There is nothing to show"))
    ws.mass_properties()
    (args, k), = app.errors
    assert args == ("Mass properties", "The part could not be built:\n\nThere is nothing to show")
    assert k["parent"] is app.root and app.root.cget("cursor") == "" and not dialogs(app.root)


def test_closing_mid_build_gives_the_cursor_back(app):
    ws = D.Workspace(A.Panel(app))
    ws.builder.get = lambda g, cb, fine=False: None
    ws.mass_properties()
    assert app.root.cget("cursor") == "watch"
    ws.close()
    assert app.root.cget("cursor") == ""


def test_a_small_main_window_puts_the_dialog_on_its_corner(app):
    app.root.geometry("120x60+30+40")
    app.root.update()
    dlg = D.MassDialog(app, exact_cube())
    dlg.update()
    assert (dlg.winfo_rootx(), dlg.winfo_rooty()) == (app.root.winfo_rootx(),
                                                      app.root.winfo_rooty())
    app.root.geometry("200x100+0+0")


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_real_gmsh_steel_cube_is_exact(app):
    pytest.importorskip("qorvane.cad.kernel")
    from qorvane.cad import session
    if not session.available():
        pytest.skip("needs the gmsh Python package")
    ws = D.Workspace(A.Panel(app))
    ws.mass_properties()
    ws.builder.wait(120)
    dlg, = dialogs(app.root)
    table, note = rows(dlg)
    assert dict(table)["Volume"] == "1000 mm³" and dict(table)["Mass"] == "0.00785 kg"
    assert dict(table)["Principal moments of inertia"] == \
        "1.3083e-07, 1.3083e-07, 1.3083e-07 kg m²"
    assert note == "Exact, from the part's solid model. Material: Steel."


def test_a_part_changed_while_built_is_built_again(app):
    # the window opened on the part as it was asked for, an undo or a Python line meanwhile
    # having made another one the design's
    ws = D.Workspace(A.Panel(app))
    asked = []
    ws.builder.get = lambda g, cb, fine=False: asked.append((g, cb))
    ws.mass_properties()
    app.project["geometry"]["features"][0]["params"]["depth"] = 2 * A10
    asked[0][1](exact_cube())
    assert dialogs(app.root) == [] and app.root.cget("cursor") == "watch"
    (g, cb), = asked[1:]
    assert g["features"][0]["params"]["depth"] == 2 * A10
    cb(exact_cube())
    assert len(dialogs(app.root)) == 1 and app.root.cget("cursor") == ""
