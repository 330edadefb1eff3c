"""The QorDidari dialog: its summary line, the form from the stored settings,
OK's checks and what it writes into the project."""

import copy
from types import SimpleNamespace

import pytest

from qorvane import didari
from qorvane.gui import panels, widgets
from qorvane.gui.project import new_project
from qorvane.gui.qortunnel import FIELDS, DidariDialog, describe
from qorvane.gui.widgets import setup_style
from qorvane.units import UnitSystem

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.mark.parametrize("stored, text", [
    (None, "Off: the shapes are the fluid region."),
    ({"on": True}, "On: the shapes are the body, in a tunnel 3 L ahead, 8 L behind and 3 L "
                   "to the sides."),
    ({"on": True, "upstream": 2.5, "side": 0.00001, "floor": True, "moving_floor": False},
     "On: the shapes are the body, in a tunnel 2.5 L ahead, 8 L behind and 1e-05 L to the "
     "sides, on a fixed floor."),
    ({"on": True, "floor": True}, "On: the shapes are the body, in a tunnel 3 L ahead, 8 L "
                                  "behind and 3 L to the sides, on a moving floor."),
    ({"on": True, "floor": False, "moving_floor": False}, "On: the shapes are the body, in a "
     "tunnel 3 L ahead, 8 L behind and 3 L to the sides."),
])
def test_describe(stored, text):
    g = {} if stored is None else {"didari": stored}
    assert describe(g) == text


def box_project(dim=2, element="tri3"):
    p = new_project("cfd", dim)
    p["geometry"] = {"source": "features", "features": [
        {"name": "b", "kind": "rectangle" if dim == 2 else "box", "op": "add",
         "params": ({"x": 0, "y": 0, "width": 0.4, "height": 0.1} if dim == 2 else
                    {"x": 0, "y": 0, "z": 0, "dx": 0.2, "dy": 0.3, "dz": 0.1})}]}
    p["mesh"]["element"] = element
    p["bcs"] = {"left": {"type": "inlet"}, "floor": {"type": "wall"}}
    return p


@pytest.fixture
def dialog(root, monkeypatch):
    """Dialogs that do not wait: the test fills the form and presses OK."""
    setup_style(root)
    monkeypatch.setattr(panels.Dialog, "run", lambda self, modal=True: None)
    made = []

    def make(p):
        d = DidariDialog(SimpleNamespace(root=root, document=SimpleNamespace(project=p)))
        made.append(d)
        return d

    yield make
    for d in made:
        if d.winfo_exists():
            d.destroy()


def test_defaults_in_display_units(dialog):
    widgets.set_units(UnitSystem.preset("mm"))
    p = box_project()
    p["geometry"]["didari"] = {"body_size": 0.002}
    d = dialog(p)
    assert not d.on.get() and not d.floor.get() and d.moving.get() and d.reset.get()
    shown = {k: v.get() for k, v in d.v.items()}
    assert shown["upstream"] == "3" and shown["body_size"] == "2" and shown["area"] == "0"
    d.v["body_size"].set("5")
    d.on.set(True)
    d.ok()
    assert p["geometry"]["didari"]["body_size"] == pytest.approx(0.005)


@pytest.mark.parametrize("key, text, ok", [("upstream", " 4 ", True), ("speed", "abc", False),
                                           ("intensity", "", False), ("area", "-1", False),
                                           ("area", "0", True), ("wake_size", "inf", False)])
def test_row_checks(dialog, key, text, ok):
    p = box_project()
    before = copy.deepcopy(p)
    d = dialog(p)
    d.v[key].set(text)
    d.ok()
    if ok:
        assert not d.winfo_exists() and d.result is not None
    else:
        label = dict((k, lab) for k, lab, _ in FIELDS)[key]
        assert d.err.cget("text") == f"{label}: enter a number that is not negative"
        assert p == before and d.winfo_exists()


def test_zero_distance_refused(dialog):
    p = box_project()
    before = copy.deepcopy(p)
    d = dialog(p)
    d.v["side"].set("0")
    d.ok()
    assert d.err.cget("text") == "Distances and the speed must be greater than zero"
    assert p == before


@pytest.mark.parametrize("dim, element, floor, after_element, size", [
    (2, "tri3", False, "quad_dominant", 0.4), (3, "hex8", True, "tet4", 0.3),
    (3, "prism6", False, "prism6", 0.3), (2, "quad_dominant", False, "quad_dominant", 0.4),
])
def test_tunnel_on_sets_conditions_and_far_field(dialog, dim, element, floor, after_element,
                                                 size):
    p = box_project(dim, element)
    d = dialog(p)
    d.on.set(True)
    d.floor.set(floor)
    d.ok()
    bcs = p["bcs"]
    assert "left" not in bcs and ("floor" in bcs) == floor
    expect = didari.boundary_conditions(p["geometry"]["didari"], dim)
    assert {k: bcs[k] for k in expect} == expect
    assert p["mesh"]["element"] == after_element and p["mesh"]["size"] == pytest.approx(size)
    assert d.result == p["geometry"]["didari"] and d.result["on"] is True


@pytest.mark.parametrize("dim, method, element, after_element", [
    (3, "swept", "hex8", "prism6"), (3, "free", "hex8", "tet4"), (3, "mapped", "hex8", "hex8"),
    (2, "free", "tri3", "quad_dominant"), (2, "mapped", "tri3", "tri3"),
    (2, "mapped", "quad4", "quad4")])
def test_the_far_field_element_is_one_the_meshing_method_takes(dialog, dim, method, element,
                                                               after_element):
    # a profile swept in layers was given tetrahedra, a mapped mesh tetrahedra or
    # quad-dominant cells, which the Geometry or Mesh step turned back unrecorded (a mapped
    # tri3 into quad4): Ctrl+Z there then gave back the tunnel over and over
    p = box_project(dim, element)
    p["geometry"]["source"], p["mesh"]["method"] = "build", method
    d = dialog(p)
    d.on.set(True)
    d.ok()
    assert p["mesh"]["element"] == after_element


@pytest.mark.parametrize("suppressed, rollback", [(True, None), (1, None), (False, 1)],
                         ids=["suppressed", "suppressed 1", "past the rollback bar"])
def test_the_far_field_is_sized_on_the_body_the_build_makes(dialog, suppressed, rollback):
    """A suppressed shape (or one past the rollback bar) is in no tunnel: the far field's
    size was set on the box round it and the body (2 m for the body's 0.4 m)."""
    p = box_project()
    p["geometry"]["features"].append({"name": "spare", "kind": "rectangle", "op": "add",
                                      "suppressed": suppressed,
                                      "params": {"x": 1, "y": 0, "width": 1, "height": 1}})
    p["geometry"]["rollback"] = rollback
    d = dialog(p)
    d.on.set(True)
    d.ok()
    assert p["mesh"]["size"] == pytest.approx(0.4)


def test_tunnel_off_or_no_reset_writes_only_settings(dialog):
    p = box_project()
    p["geometry"]["didari"] = dict(didari.DEFAULTS, on=True, extra="kept")
    bcs, mesh = copy.deepcopy(p["bcs"]), copy.deepcopy(p["mesh"])
    d = dialog(p)
    d.on.set(False)
    d.ok()
    assert p["bcs"] == bcs and p["mesh"] == mesh
    assert p["geometry"]["didari"]["on"] is False and p["geometry"]["didari"]["extra"] == "kept"
    d = dialog(p)
    d.on.set(True)
    d.reset.set(False)
    d.ok()
    assert p["bcs"] == bcs and p["mesh"] == mesh


def test_no_material_keeps_the_mesh(dialog):
    p = box_project()
    p["geometry"]["features"] = []
    mesh = copy.deepcopy(p["mesh"])
    d = dialog(p)
    d.on.set(True)
    d.ok()
    assert p["mesh"] == mesh and "inlet" in p["bcs"]
