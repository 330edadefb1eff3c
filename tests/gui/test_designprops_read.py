"""Reading the property form back into the feature: common steps, every kind's refusals,
what ``check`` false keeps, and the checks of names and sketches."""

import pytest

from qorvane import sketch
from qorvane.gui import widgets
from qorvane.units import UnitSystem
from tests.gui import _designprops_stand_in as S
from tests.gui.test_designprops import bodies, pick

pytestmark = pytest.mark.usefixtures("_restore_widget_state")



@pytest.fixture(autouse=True)
def design(monkeypatch):
    """The Design module's names the panel uses (stood in where the tree lacks them)."""
    return S.install(monkeypatch)


@pytest.fixture
def panel(root):
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    made = []

    def make(*a, **kw):
        ws, p = S.open_panel(root, *a, **kw)
        made.append(ws.parent)
        return ws, p

    yield make
    for w in made:
        w.destroy()


def closed(plane="XY"):
    sk = sketch.new(plane)
    sketch.rectangle(sk, 0, 0, 0.01, 0.01)
    return sk


def points(n=1, construction=False):
    sk = sketch.new()
    for i in range(n):
        sketch.add_point(sk, 0.01 * i, 0, construction=construction)
    return sk


def setv(p, **values):
    for k, text in values.items():
        if k + "_choices" in p.widgets:
            pick(p, k, text)
        else:
            p.v[k].set(text)


def setvec(vars_, texts):
    for var, t in zip(vars_, texts):
        var.set(t)


# ---- refusals with check -------------------------------------------------------------------

REFUSALS = [
    # kind, op, feats, params, setup(p), message
    ("extrude", "add", [], {"sketch": closed()}, lambda p: setv(p, name=" "), "Enter a name"),
    ("extrude", "add", [], {"sketch": closed()}, lambda p: setv(p, mode="through"),
     "'Through all' is for cuts; choose a depth for a boss"),
    ("extrude", "add", [], {"sketch": closed()}, lambda p: setv(p, draft="89"),
     "The draft angle must be between 0 and 89 degrees"),
    ("extrude", "add", [], {"sketch": closed()}, lambda p: setv(p, draft="-89"),
     "The draft angle must be between 0 and 89 degrees"),
    ("extrude", "add", [], {"sketch": sketch.new()}, lambda p: None,
     "Sketch of 'Extrusion 1': the sketch is empty: draw at least one closed shape"),
    ("extrude", "add", [], {"sketch": closed("Later")}, lambda p: None,
     "Sketch of 'Extrusion 1': the plane 'Later' is not defined before this feature"),
    ("revolve", "add", [], {"sketch": closed()}, lambda p: p.pts[1].set("x"),
     "The axis points must be numbers"),
    ("revolve", "add", [], {"sketch": closed()}, lambda p: setv(p, angle="0"),
     "The angle must be more than 0 and at most 360 degrees"),
    ("revolve", "add", [], {"sketch": closed()}, lambda p: setv(p, angle="-90"),
     "The angle must be more than 0 and at most 360 degrees"),
    ("hole", "cut", [], {"sketch": points(2, construction=True)}, lambda p: None,
     "Place at least one hole: add points to the sketch"),
    ("hole", "cut", [], {"sketch": points(1)}, lambda p: setv(p, cbore_d="-1"),
     "Enter a size greater than zero"),
    ("fillet", "modify", [], {"edges": []}, lambda p: None, "Pick at least one edge"),
    ("chamfer", "modify", [], {"edges": []}, lambda p: None, "Pick at least one edge"),
    ("draft", "modify", [], {"faces": [[0] * 6]}, lambda p: setv(p, angle="45"),
     "The draft angle must be between 0 and 45 degrees (either sign)"),
    ("draft", "modify", [], {"faces": [[0] * 6]}, lambda p: setv(p, angle="0"),
     "The draft angle must be between 0 and 45 degrees (either sign)"),
    ("draft", "modify", [], {"faces": []}, lambda p: None, "Pick the faces in the view"),
    ("thread", "modify", [], {"faces": []}, lambda p: None, "Pick the faces in the view"),
    ("thread", "modify", [], {"faces": [[0] * 6, [1] * 6]}, lambda p: None,
     "Pick one cylindrical face"),
    ("coil", "add", [], {}, lambda p: setv(p, turns="0"), "Give the number of turns"),
    ("coil", "add", [], {}, lambda p: setv(p, section="4"),
     "The wire must be thinner than the pitch, or the turns would touch"),
    ("combine", "body", bodies(2), {"target": "B1", "tools": ["B1"]}, lambda p: None,
     "Tick at least one tool body"),
    ("move", "body", bodies(1), {"dx": 0}, lambda p: None,
     "Give a distance or an angle to move by"),
    ("move", "body", bodies(1), {}, lambda p: p.shift[2].set("far"),
     "The distances must be numbers"),
    ("move", "body", bodies(1), {}, lambda p: p.centre[0].set("?"),
     "The axis point must be numbers"),
    ("pattern_linear", "pattern", [], {}, lambda p: setvec(p.dirs, ["0", "", "0"]),
     "Give a direction"),
    ("pattern_linear", "pattern", [], {}, lambda p: setv(p, count="2.5"),
     "Give a spacing and at least 2 instances"),
    ("pattern_linear", "pattern", [], {}, lambda p: setv(p, count="1"),
     "Give a spacing and at least 2 instances"),
    ("pattern_linear", "pattern", [], {}, lambda p: setv(p, spacing="0"),
     "Give a spacing and at least 2 instances"),
    ("pattern_linear", "pattern", [], {}, lambda p: setv(p, count="inf"),
     "Give a spacing and at least 2 instances"),
    ("pattern_circular", "pattern", [], {}, lambda p: setv(p, count="-inf"),
     "At least 2 instances and an angle up to 360 degrees"),
    ("pattern_linear", "pattern", [], {}, lambda p: setvec(p.dirs, ["inf", "0", "0"]),
     "Enter a number"),
    ("move", "body", bodies(1), {}, lambda p: p.shift[0].set("inf"),
     "The distances must be numbers"),
    ("plane", "ref", [], {"how": "points"}, lambda p: p.p3[0][0].set("nan"),
     "The points must be numbers"),
    ("pattern_circular", "pattern", [], {}, lambda p: setv(p, angle="370"),
     "At least 2 instances and an angle up to 360 degrees"),
    ("pattern_circular", "pattern", [], {}, lambda p: setvec(p.axis, ["0", "0", "0"]),
     "Give an axis direction"),
    ("plane", "ref", [], {"how": "offset"}, lambda p: p.p3[2][1].set("y"),
     "The points must be numbers"),
    ("axis", "ref", [], {}, lambda p: setvec(p.p3[1], ["0", "0", "1e-6"]),
     "The two points must differ"),
]


@pytest.mark.parametrize("kind, op, feats, params, setup, message", REFUSALS,
                         ids=[f"{r[0]}-{r[5][:30]}" for r in REFUSALS])
def test_refusals_with_check(panel, kind, op, feats, params, setup, message):
    f = S.new_feature(kind, op, feats)
    f["params"].update(params)
    ws, p = panel(f=f, feats=feats)
    setup(p)
    with pytest.raises(ValueError) as e:
        p.read(check=True)
    assert str(e.value) == message


ACCEPTED = [
    ("extrude", {"sketch": closed()}, lambda p: setv(p, draft="88.9"), {"draft": 88.9}),
    ("extrude", {"sketch": closed()}, lambda p: setv(p, draft="-30"), {"draft": -30.0}),
    ("extrude", {"sketch": closed(), "depth": 0.033},
     lambda p: (setv(p, op="cut"), setv(p, mode="through")), {"mode": "through",
                                                             "depth": 0.033}),
    ("revolve", {"sketch": closed()}, lambda p: setv(p, angle="360"), {"angle": 360.0}),
    ("hole", {"sketch": points(1), "depth": 0.02, "diameter": 0.004},
     lambda p: setv(p, cbore_d="0"), {"depth": 0.02, "diameter": 0.004, "cbore_d": 0.0}),
    ("shell", {"faces": []}, lambda p: None, {"faces": []}),
    ("draft", {"faces": [[0] * 6]}, lambda p: setv(p, angle="-10", offset="-5"),
     {"angle": -10.0, "offset": -0.005, "plane": "XY"}),
    ("thread", {"faces": [[0] * 6], "diameter": 0.02}, lambda p: setv(p, length="0"),
     {"length": 0.0, "diameter": 0.02, "size": "auto"}),
    ("pattern_linear", {}, lambda p: setv(p, count="3.0", spacing="-10"),
     {"count": 3, "spacing": -0.01}),
    ("pattern_circular", {}, lambda p: setv(p, angle="-90"), {"angle": -90.0, "count": 4}),
    ("move", {"dx": 0}, lambda p: (setv(p, angle="30"), setvec(p.axis, ["0", "0", "0"])),
     {"angle": 30.0, "ax": 0.0, "az": 0.0}),
    ("axis", {}, lambda p: setvec(p.p3[1], ["10", "0", "0"]), {"p2": [0.01, 0.0, 0.0]}),
]


@pytest.mark.parametrize("kind, params, setup, stored", ACCEPTED,
                         ids=[a[0] for a in ACCEPTED])
def test_accepted_values(panel, kind, params, setup, stored):
    f = S.new_feature(kind, {"pattern_linear": "pattern", "pattern_circular": "pattern"}.get(
        kind, "add"), bodies(1) if kind == "move" else [])
    f["params"].update(params)
    ws, p = panel(f=f, feats=bodies(1) if kind == "move" else [])
    setup(p)
    p.read(check=True)
    got = {k: p.q[k] for k in stored}
    assert got == pytest.approx(stored) if all(
        isinstance(x, float) for x in stored.values()) else got == stored
    assert type(p.q.get("count", 0)) is int


@pytest.mark.parametrize("kind, op", [("fillet", "modify"), ("draft", "modify"),
                                      ("combine", "body"), ("plane", "ref"), ("axis", "ref")])
def test_op_rewritten_by_the_kind(panel, kind, op):
    f = S.new_feature(kind, "add", [])
    ws, p = panel(f=f)
    p.read(check=False)
    assert p.f["op"] == op


def test_circular_with_reference_axis_skips_point_and_direction(panel):
    axis = S.feature("A1", "axis", "ref", p1=[0, 0, 0], p2=[0, 0, 1])
    ws, p = panel("pattern_circular", feats=[S.feature("E"), axis], op="pattern")
    pick(p, "axis_ref", "A1")
    p.centre[0].set("text")
    p.axis[2].set("0")
    p.read(check=True)
    assert p.q["axis_ref"] == "A1" and p.q["x"] == 0
    pick(p, "axis_ref", "")
    p.centre[0].set("5")
    p.axis[2].set("1")
    p.read(check=True)
    assert "axis_ref" not in p.q and p.q["x"] == pytest.approx(0.005)


# ---- check false ---------------------------------------------------------------------------

def test_check_false_stops_at_the_refusal_and_keeps_later_keys(panel):
    f = S.new_feature("extrude", "add", [])
    f["params"].update(sketch=closed(), reverse=True, draft=5, draft_out=True)
    ws, p = panel(f=f)
    setv(p, mode="through", reverse=False, draft="7", draft_out=False)
    p.v["reverse"].set(False)
    p.v["draft_out"].set(False)
    p.read(check=False)
    assert p.q["mode"] == "through"
    assert (p.q["reverse"], p.q["draft"], p.q["draft_out"]) == (True, 5, True)


def test_check_false_coil_stores_all_before_the_pitch_check(panel):
    ws, p = panel("coil", params={"shape": "round", "reverse": False})
    setv(p, section="4", shape="square")
    p.v["reverse"].set(True)
    p.read(check=False)
    assert (p.q["shape"], p.q["reverse"], p.q["section"]) == ("square", True, 0.004)
    setv(p, turns="0", shape="round")
    p.read(check=False)
    assert p.q["turns"] == 0.0 and p.q["shape"] == "square"


def test_check_false_stores_an_empty_name_and_no_tools(panel):
    ws, p = panel("combine", feats=bodies(2), params={"target": "B1", "tools": ["B1"]})
    p.v["name"].set("")
    p.read(check=False)
    assert p.f["name"] == "" and p.q["tools"] == [] and p.f["op"] == "body"


# ---- names, operation and body -------------------------------------------------------------

@pytest.mark.parametrize("new, index, typed, message", [
    (True, 2, "A", "Another feature is already called 'A'"),
    (True, 0, "A", "Another feature is already called 'A'"),
    (False, 0, " A ", None),
    (False, 0, "B", "Another feature is already called 'B'"),
    (False, 0, "a", None),
])
def test_name_checks(panel, new, index, typed, message):
    feats = [S.feature("A", sketch=closed()), S.feature("B", sketch=closed())]
    f = S.new_feature("extrude", "add", feats) if new else S.feature(
        "A", sketch=closed(), mode="blind", depth=0.01)
    ws, p = panel(f=f, feats=feats, index=index, new=new)
    p.v["name"].set(typed)
    if message is None:
        p.read(check=True)
        assert p.f["name"] == typed.strip()
    else:
        with pytest.raises(ValueError) as e:
            p.read(check=True)
        assert str(e.value) == message
        assert p.f["name"] == f["name"]



@pytest.mark.parametrize("kind, op, typed, message", [
    ("plane", "ref", " XY ", "'XY' is the name of a principal plane; choose another name."),
    ("plane", "ref", "XY 2", None),
    ("extrude", "add", "XY", None),
])
def test_a_plane_keeps_off_the_principal_plane_names(panel, kind, op, typed, message):
    # a sketch on a plane called "XY" would be built on the principal XY plane
    ws, p = panel(kind, op=op, params={"sketch": closed()} if kind == "extrude" else None)
    p.v["name"].set(typed)
    if message is None:
        p.read(check=True)
        assert p.f["name"] == typed
    else:
        with pytest.raises(ValueError) as e:
            p.read(check=True)
        assert str(e.value) == message

def test_operation_body_and_body_name(panel):
    f = S.new_feature("extrude", "add", bodies(2))
    f["params"].update(sketch=closed(), body="B1", body_name="old")
    ws, p = panel(f=f, feats=bodies(2))
    setv(p, op="new", body_name=" Lid ")
    pick(p, "body", "")
    p.read(check=True)
    assert p.f["op"] == "new" and p.q["body_name"] == "Lid" and "body" not in p.q
    setv(p, op="cut", body="B2")
    p.read(check=True)
    assert "body_name" not in p.q and p.q["body"] == "B2"


def test_form_without_op_leaves_body_keys(panel):
    ws, p = panel("split", feats=bodies(2), params={"body": "B2", "body_name": "x"})
    p.read(check=False)
    assert p.q["body"] == "B2" and p.q["body_name"] == "x"


def test_tools_follow_the_body_order(panel):
    ws, p = panel("combine", feats=bodies(3), params={"target": "B2", "tools": []})
    p.tool_vars["B3"].set(True)
    p.tool_vars["B1"].set(True)
    p.tool_vars["B2"].set(True)
    p.read(check=True)
    assert p.q["tools"] == ["B1", "B3"]


def test_sketches_open_for_rib_and_path(panel):
    sk = sketch.new()
    a, b = sketch.add_point(sk, 0, 0), sketch.add_point(sk, 0.01, 0)
    sketch.add_line(sk, a, b)
    ws, p = panel("rib", params={"sketch": sk})
    p.read(check=True)
    ws2, p2 = panel("extrude", params={"sketch": dict(sk, entities=list(sk["entities"]))})
    with pytest.raises(ValueError, match="^Sketch of 'Extrusion 1': "):
        p2.read(check=True)


def test_sketch_on_an_earlier_reference_plane_passes(panel):
    plane = S.feature("P1", "plane", "ref", how="offset", base="XY", distance=0.01)
    f = S.new_feature("extrude", "add", [plane])
    f["params"]["sketch"] = closed("P1")
    ws, p = panel(f=f, feats=[plane])
    p.read(check=True)
    assert "frame" not in p.q["sketch"] and p.q["sketch"]["plane"] == "P1"


@pytest.mark.parametrize("kind, params", [
    ("extrude", {"depth": 0.006}), ("chamfer", {"distance": 0.0015}),
    ("hole", {"diameter": 0.0066, "depth": 0.012}), ("shell", {"thickness": 0.0015}),
])
def test_a_feature_read_unchanged_in_inches_keeps_its_lengths(root, kind, params):
    # each length went through inches and back: 0.0015 m came back as 0.0014999999999939998
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("us"))
    f = S.new_feature(kind, "add", [])
    f["params"].update(params)
    ws, p = S.open_panel(root, f=f)
    try:
        p.read(check=False)
        assert {k: p.q.get(k) for k in params} == params
    finally:
        ws.parent.destroy()
