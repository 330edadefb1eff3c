"""The study's project record: construction, features, material, conditions, results.

Nothing here meshes or solves; those paths are in test_study_run.py."""

import copy
import json
import os
import re
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from qorvane import study
from qorvane.gui import project as P
from qorvane.study import MATERIALS_NOTE, Result, Study, mm

STEEL = "Structural steel (S275 / A36 type)"
ALU = "Aluminium alloy 6061-T6"


@pytest.fixture
def s():
    st = Study()
    yield st
    st.close()


def feats(st):
    return st.project["geometry"]["features"]


def cached(st):
    """Pretend the study was meshed and solved."""
    st._mesh, st._spec, st._result = object(), {"kind": "file"}, object()
    return st


# -- construction and project record -------------------------------------------------------

def test_default_study(s):
    p = s.project
    assert (p["analysis"], p["name"], p["dim"]) == ("static", "Untitled", 3)
    assert p["geometry"]["source"] == "build" and p["geometry"]["up"] == "z"
    assert p["geometry"]["features"] == [] and p["mesh"]["element"] == "tet10"
    assert repr(s) == ("<Study static 'Untitled': 0 features, material Structural steel "
                       "(S275 / A36 type), 0 conditions>")
    assert (s._mesh, s._spec, s._result) == (None, None, None) and s.result is None
    assert os.path.isdir(s._work) and os.path.basename(s._work).startswith("qorvane_study_")


def test_thermal_2d_study_has_no_up_axis_and_aluminium():
    with Study("thermal", "Fin", 2) as st:
        assert "up" not in st.project["geometry"]
        assert st.project["material"]["name"] == ALU
        assert st.project["name"] == "Fin" and st.project["dim"] == 2


def test_dimension_one_fails_without_a_work_folder(monkeypatch):
    made = []
    monkeypatch.setattr(study, "_new_work", lambda: made.append(1))
    with pytest.raises(ValueError, match=r"^dim must be 2 or 3 \(a 2D or a 3D study\), not 1$"):
        Study(dim=1)
    assert made == []


@pytest.mark.parametrize("analysis", ["statik", "Static", "nonsense", 3, None])
def test_unknown_analysis_fails_without_a_work_folder(monkeypatch, analysis):
    made = []
    monkeypatch.setattr(study, "_new_work", lambda: made.append(1))
    with pytest.raises(ValueError, match="unknown analysis type '" + str(analysis)
                       + "'; choose one of static, plastic, modal"):
        Study(analysis)
    assert made == []


@pytest.mark.parametrize("analysis", [key for key, *_ in P.ANALYSES])
def test_every_analysis_key_makes_a_study(analysis):
    with Study(analysis) as st:
        assert st.project["analysis"] == analysis


def test_from_project_works_on_a_copy():
    p = P.new_project("modal", 2)
    p["name"] = "Kept"
    with Study.from_project(p) as st:
        assert st.project == p and st.project is not p
        assert st.project["geometry"]["source"] == "simple" and "up" not in st.project["geometry"]
        st.box(0, 0, 0, 1, 1, 1).fix("left")
        assert p["geometry"]["features"] == [] and p["bcs"] == {}
        assert st.result is None and st._mesh is None
        assert os.path.isdir(st._work)


def test_work_folder_removed_on_close_and_collection():
    st = Study()
    work = st._work
    st.close()
    assert not os.path.exists(work)
    st.close()  # a second close does nothing
    other = Study()
    work = other._work
    del other
    import gc
    gc.collect()
    assert not os.path.exists(work)


def test_default_names_count_the_features(s):
    s.box(0, 0, 0, 1, 1, 1).box(1, 0, 0, 1, 1, 1).sphere(0, 0, 0, 1, name="ball")
    s.cylinder(0, 0, 0, 1, 1).box(0, 0, 0, 1, 1, 1, name="ball").disk(0, 0, 1, name="")
    assert [f["name"] for f in feats(s)] == ["box 1", "box 2", "ball", "cylinder 4", "ball",
                                              "disk 6"]
    assert list(feats(s)[0]) == ["name", "kind", "op", "params"]


def test_first_feature_must_make_material(s):
    cached(s)
    with pytest.raises(ValueError, match=r"^the first shape must make material \(cut=False\)$"):
        s._add("sphere", {}, None, True)
    assert feats(s) == [] and s._mesh is not None and s._result is not None
    with pytest.raises(ValueError, match="first shape"):
        s.hole(0, 0, 1)
    s._add("box", {}, None, False)._add("sphere", {}, None, True)
    assert [f["op"] for f in feats(s)] == ["add", "cut"]


@pytest.mark.parametrize("make, message", [
    (lambda s: s.box(0, 0, 0, -0.1, 0.02, 0.02),
     "box: Length (x) (dx) must be greater than zero, not -0.1"),
    (lambda s: s.cylinder(0, 0, 0, 0.0, 1), "cylinder: Radius (r) must be greater than zero, not 0.0"),
    (lambda s: s.cone(0, 0, 0, 1, -0.5, 1),
     "cone: Top radius (0 = point) (r2) cannot be negative, not -0.5"),
    (lambda s: s.sphere(0, 0, 0, float("nan")), "sphere: Radius (r) must be greater than zero, not nan"),
])
def test_a_shape_of_a_size_the_window_refuses_is_refused(s, make, message):
    # a box 0.1 long towards -x was built, but its face at x = 0, its greatest x, was named
    # "left", and its mesh size was fitted to a negative extent (half a million nodes)
    cached(s)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        make(s)
    assert feats(s) == [] and s._mesh is not None and s._result is not None
    s.cone(0, 0, 0, 1, 0, 1)                                      # a point is a cone's end
    assert feats(s)[0]["params"]["r2"] == 0


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("make, error, message", [
    (lambda s: s.box(NAN, 0, 0, 0.1, 0.1, 0.1), ValueError,
     "box: Corner x (x) must be a finite number, not nan"),
    (lambda s: s.box(0, 0, 0, 0.1, INF, 0.1), ValueError,
     "box: Width (y) (dy) must be a finite number, not inf"),
    (lambda s: s.box("abc", 0, 0, 0.1, 0.1, 0.1), TypeError,
     "box: Corner x (x) must be a number, not str 'abc'"),
    # float() of the part files and the mesh read b"0.2" as 0.2 and True as a 1 m box
    (lambda s: s.box(0, 0, 0, b"0.2", 0.1, 0.1), TypeError,
     "box: Length (x) (dx) must be a number, not bytes b'0.2'"),
    (lambda s: s.sphere(0, 0, 0, True), TypeError, "sphere: Radius (r) must be a number, not bool True"),
    (lambda s: s.cylinder(None, 0, 0, 0.01, 0.1), TypeError,
     "cylinder: Base centre x (x) must be a number, not NoneType None"),
    (lambda s: s.rectangle(0, 0, 0.1, np.True_), TypeError,
     "rectangle: Height (height) must be a number, not bool_ True"),
    (lambda s: s.sphere(0, 0, -INF, 0.1), ValueError,
     "sphere: Centre z (zc) must be a finite number, not -inf"),
    (lambda s: s.cylinder(0, 0, 0, 0.01, NAN), ValueError,
     "the length h must be a finite number, not nan"),
    (lambda s: s.cone(0, 0, 0, 0.02, 0.01, 0.1, axis=(0, INF, 1)), ValueError,
     "the axis must be a vector of finite numbers, not (0, inf, 1)"),
    (lambda s: s.extrude([(0, 0), (0.1, 0), (0, NAN)], 0.01), ValueError,
     "a coordinate of a point must be a finite number, not nan"),
    (lambda s: s.extrude([(0, 0), (0.1, 0), (0, 0.1)], INF), ValueError,
     "the depth must be a finite number, not inf"),
    (lambda s: s.revolve([(0, 0), (0.1, 0), (0, 0.1)], NAN), ValueError,
     "the angle must be a finite number, not nan"),
])
def test_a_shape_value_that_is_not_a_finite_number_is_refused(s, make, error, message):
    # stored, each failed every later mesh, and a study has no call that takes a shape out;
    # the window's shape fields refuse them as typed
    cached(s)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        make(s)
    assert feats(s) == [] and s._mesh is not None and s._result is not None
    s.box("0", 0, 0, 0.1, 0.1, 0.1)                   # a text that is a number is kept as given
    assert feats(s)[0]["params"]["x"] == "0"


def test_numbers_of_numpy_and_fractions_are_saved_as_the_numbers_they_are(tmp_path):
    # stored as given, the project file's writer refused them: "Object of type int64 is not
    # JSON serializable" (a box sized from a NumPy array, a density out of a table)
    with Study("static", dim=np.int64(3)) as s:
        s.box(np.int64(0), 0, np.array("0"), np.float32(0.25), Fraction(1, 10), np.array(0.05))
        s.material({"E": np.float32(0.5), "nu": Decimal("0.33"), "density": np.int64(2700)})
        with open(s.save(str(tmp_path / "a.qorvane")), encoding="utf-8") as f:
            saved = json.load(f)
        params = feats(s)[0]["params"]
        assert params == {"x": 0, "y": 0, "z": "0", "dx": 0.25, "dy": 0.1, "dz": 0.05}
        assert [type(v) for v in params.values()] == [int, int, str, float, float, float]
        m = s.project["material"]
        assert (m["E"], m["nu"], m["density"]) == (0.5, 0.33, 2700) and type(m["density"]) is int
        assert saved == s.project and type(s.project["dim"]) is int


@pytest.mark.parametrize("where, given, saved", [
    (("material", "density"), np.float32(7850), 7850.0),
    (("material", "E"), np.int64(2 * 10**11), 2 * 10**11),
    (("body", "gravity"), np.array([0, -9.81, 0]), [0.0, -9.81, 0.0]),
    (("body", "gravity_on"), np.bool_(True), True),
    (("mesh", "size"), Fraction(1, 100), 0.01),
    (("initial", "velocity"), np.array([1, 0, 0], dtype=np.int32), [1, 0, 0]),
])
def test_a_numpy_value_put_into_the_project_is_saved_as_its_value(tmp_path, where, given, saved):
    # the study checked and solved with it, and its save failed: "Object of type float32 is
    # not JSON serializable", leaving no file
    with Study("static", dim=2) as s:
        s.project.setdefault(where[0], {})[where[1]] = given
        with open(s.save(str(tmp_path / "a.qorvane")), encoding="utf-8") as f:
            stored = json.load(f)[where[0]][where[1]]
        assert stored == saved and type(stored) is type(saved)
        assert s.project[where[0]][where[1]] is given


@pytest.mark.parametrize("given", [Decimal("-1000"), np.array(-1000.0), np.array("-1000")])
def test_a_decimal_or_an_array_put_into_the_project_is_solved_as_its_saved_file(tmp_path,
                                                                                 given):
    # the check said "Force on 'right' fy: '-1000' is not a number", while the file the
    # study saved held -1000 and solved
    with Study("static", dim=2) as s:
        s.rectangle(0, 0, 1.0, 0.1).fix("left").force("right", fy=-1000).mesh(size=0.05)
        expected = s.solve().max("displacement")
        s.project["bcs"]["right"]["fy"] = given
        s.project["thickness"] = np.array(s.project["thickness"]) if isinstance(
            given, np.ndarray) else Decimal(repr(s.project["thickness"]))
        assert s.check() == []
        assert s.solve().max("displacement") == expected
        opened = Study.from_project(P.load(s.save(str(tmp_path / "a.qorvane"))))
        assert opened.solve().max("displacement") == expected
        opened.close()


@pytest.mark.parametrize("call, stored, value", [
    (lambda s: s.force("top", fz=Decimal("-5")), lambda p: p["bcs"]["top"]["fz"], "-5.0"),
    (lambda s: s.force("top", fz=np.array(-5.0)), lambda p: p["bcs"]["top"]["fz"], "-5.0"),
    (lambda s: s.gravity((0, 0, np.array(-9.81))), lambda p: p["body"]["gravity"], [0.0, 0.0, -9.81]),
    (lambda s: s.fillet((0, 0, 0, 1, 1, 1), Decimal("0.001")),
     lambda p: p["geometry"]["features"][1]["params"]["radius"], 0.001),
    (lambda s: s.box(0, 0, 0.1, 0.1, 0.1, Decimal("0.05")),
     lambda p: p["geometry"]["features"][1]["params"]["dz"], 0.05),
])
def test_a_decimal_or_an_array_of_no_dimensions_is_a_number_of_a_study(s, call, stored, value):
    # refused as "must be a number, not Decimal" and "not ndarray array(-5.)", which the
    # model's classes take as float() does
    s.box(0, 0, 0, 0.1, 0.1, 0.1)
    call(s)
    assert stored(s.project) == value


@pytest.mark.parametrize("call, message", [
    (lambda s: s.box(0, 0, 0, 0.1, Decimal("sNaN"), 0.1),
     "box: Width (y) (dy) must be greater than zero, not nan"),
    (lambda s: s.force("top", fz=Decimal("-sNaN")), "fz must be a finite number, not nan"),
    (lambda s: s.fillet((0, 0, 0, 1, 1, 1), Decimal("sNaN")),
     "the radius r must be a finite number, not nan"),
    (lambda s: s.mesh(size=Decimal("sNaN")),
     "Element size: must be finite"),
])
def test_a_signalling_nan_of_a_decimal_is_refused_as_nan(s, call, message):
    # float() refused it in its own words, naming no argument: "cannot convert signaling NaN
    # to float"
    s.box(0, 0, 0, 0.1, 0.1, 0.1)
    with pytest.raises(ValueError) as e:
        call(s)
    assert str(e.value) == message


@pytest.mark.parametrize("make, error, message", [
    # an entry of a masked array read as 0.0 (its hidden value left out)
    (lambda s: s.polygon(np.ma.array([[0, 0], [1, 0], [0, 1]], mask=[[0, 0], [1, 0], [0, 0]])),
     ValueError, "a coordinate of a point is masked (numpy.ma.masked), which holds no value: "
     "give a number (numpy.ma.filled(values, x))"),
    (lambda s: s.box(0, 0, 0, np.ma.masked, 0.1, 0.1), ValueError,
     "box: Length (x) (dx) is masked (numpy.ma.masked), which holds no value: give a number "
     "(numpy.ma.filled(values, x))"),
    (lambda s: s.cylinder(0, 0, 0, 0.01, 0.1, axis=np.ma.array([1.0, 0.0, 1.0], mask=[0, 0, 1])),
     ValueError, "an axis component has 1 masked entries, which hold no value: give every entry "
     "a number (numpy.ma.filled(values, x))"),
    # the first three components were scaled by the length of all four: a height of h / 5.1
    (lambda s: s.cylinder(0, 0, 0, 0.01, 0.1, axis=(0, 0, 1, 5)), ValueError,
     "the axis is a vector of three components (x, y, z), not (0, 0, 1, 5)"),
    (lambda s: s.cylinder(0, 0, 0, 0.01, 0.1, axis=(0, 1)), IndexError,
     "the axis is a vector of three components (x, y, z), not (0, 1)"),
    (lambda s: s.cone(0, 0, 0, 0.02, 0.01, 0.1, axis=np.array(1.0)), IndexError,
     "the axis is a vector of three components (x, y, z), not array(1.)"),
])
def test_a_masked_value_or_an_axis_of_other_than_three_components_is_refused(s, make, error,
                                                                              message):
    with pytest.raises(error) as e:
        make(s)
    assert str(e.value) == message and feats(s) == []


@pytest.mark.parametrize("make, message", [
    (lambda s: s.fillet((0, 0, 0, 1, 1, 1), NAN), "the radius r must be a finite number, not nan"),
    (lambda s: s.chamfer((0, 0, 0, 1, 1, INF), 0.001),
     "a number of the box must be a finite number, not inf"),
    (lambda s: s.hole(NAN, 0.05, 0.01), "x must be a finite number, not nan"),
    (lambda s: s.hole(0.05, 0.05, 0.01, depth=-INF), "the depth must be a finite number, not -inf"),
    (lambda s: s.thread((0, 0, NAN, 1, 1, 1)), "a number of the box must be a finite number, not nan"),
])
def test_a_feature_value_that_is_not_finite_is_refused(s, make, message):
    s.box(0, 0, 0, 0.1, 0.1, 0.1)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        make(s)
    assert len(feats(s)) == 1


ARABIC_12 = "\u0661\u0662"       # Arabic-Indic digits one and two, which float() reads as 12


@pytest.mark.parametrize("make, message", [
    (lambda s: s.hole(ARABIC_12, 0.05, 0.01), "x must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.hole(0.05, 0.05, "\uff11"), "the diameter d must be a number, not str '\uff11'"),
    (lambda s: s.fillet((0, 0, 0, 1, 1, 1), ARABIC_12),
     "the radius r must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.chamfer((0, 0, 0, 1, ARABIC_12, 1), 0.001),
     "a number of the box must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.extrude([(0, 0), (0.1, 0), (0, ARABIC_12)], 0.01),
     "a coordinate of a point must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.extrude([(0, 0), (0.1, 0), (0, 0.1)], 0.01, offset=NAN),
     "the offset must be a finite number, not nan"),
    (lambda s: s.hole(0.05, 0.05, 0.01, offset=INF), "the offset must be a finite number, not inf"),
    (lambda s: s.revolve([(0, 0), (0.1, 0), (0, 0.1)], ARABIC_12),
     "the angle must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.cylinder(0, 0, 0, 0.01, 0.1, axis=(0, 0, ARABIC_12)),
     "an axis component must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.name("end", (0, 0, 0, 1, 1, ARABIC_12)),
     "a number of the box must be a number, not str '%s'" % ARABIC_12),
    (lambda s: s.plastic(steps=ARABIC_12), "steps must be a whole number, not str '%s'" % ARABIC_12),
    (lambda s: s.modes("\u0668"), "n must be a whole number, not str '\u0668'"),
    # bytes, which float() and int() read
    (lambda s: s.extrude([(0, 0), (0.1, 0), (0, 0.1)], b"0.01"),
     "the depth must be a number, not bytes b'0.01'"),
    (lambda s: s.name("end", (b"0.099", -1, -1, 1, 1, 1)),
     "a number of the box must be a number, not bytes b'0.099'"),
    (lambda s: s.modes(b"4"), "n must be a whole number, not bytes b'4'"),
    # True, which float() read as 1 (a fillet of 1 m) and int() as one mode or one load step
    (lambda s: s.fillet((0, 0, 0, 1, 1, 1), True), "the radius r must be a number, not bool True"),
    (lambda s: s.name("end", (np.True_, -1, -1, 1, 1, 1)),
     "a number of the box must be a number, not bool_ True"),
    (lambda s: s.hole(0.05, 0.05, None), "the diameter d must be a number, not NoneType None"),
    # the truth value of a text: plastic(on="False") switched plasticity on
    (lambda s: s.plastic(on="False"), "on must be True or False, not str 'False'"),
    (lambda s: s.thread((0, 0, 0, 1, 1, 1), modelled="no"), "modelled must be True or False, not str 'no'"),
    (lambda s: s.modes(True), "n must be a whole number, not bool True"),
    (lambda s: s.plastic(steps=True), "steps must be a whole number, not bool True"),
    # an array of one entry, which int() read as its entry (a list of it was refused)
    (lambda s: s.modes(np.array([True])), "n must be a whole number, not ndarray array([ True])"),
    (lambda s: s.plastic(steps=np.array([8.5])),
     "steps must be a whole number, not ndarray array([8.5])"),
])
def test_a_feature_value_is_read_by_the_rule_of_the_window_fields(s, make, message):
    # the shapes' own values already were (box("\u0661\u0662", ...) refused); these took the
    # digits of other scripts, or an offset that is not finite, and kept them in the study
    s.box(0, 0, 0, 0.1, 0.1, 0.1)
    before = copy.deepcopy(s.project)
    with pytest.raises((TypeError, ValueError)) as e:
        make(s)
    assert str(e.value) == message
    assert s.project == before


EDGE = (-0.001, -0.001, 0.099, 0.101, 0.001, 0.101)     # an edge of the 0.1 m cube
TRIANGLE = [(0.02, 0.02), (0.06, 0.02), (0.02, 0.06)]


@pytest.mark.parametrize("make, message", [
    # picks: the build said "a picked edge or face has no box" or "edge 1 was not found where
    # it was picked; edit the fillet and pick the edges again", which a study cannot
    (lambda s: s.fillet(EDGE[:5], 0.002),
     "the box is six numbers (x0, y0, z0, x1, y1, z1), not 5: (-0.001, -0.001, 0.099, 0.101, 0.001)"),
    (lambda s: s.chamfer(EDGE[3:] + EDGE[:3], 0.002), "the box runs from its least corner "
     "(x0, y0, z0) to its greatest (x1, y1, z1), not (0.101, 0.001, 0.101, -0.001, -0.001, 0.099)"),
    (lambda s: s.thread("0 0 0 1 1 1"),
     "the box is six numbers (x0, y0, z0, x1, y1, z1), not str '0 0 0 1 1 1'"),
    # sizes the build refuses (a cosmetic thread of another size was left off the drawings)
    (lambda s: s.cylinder(0, 0, 0.1, 0.01, 0), "the length h must not be zero: a cylinder or "
     "cone needs a height"),
    (lambda s: s.cone(0, 0, 0.1, 0.01, 0.005, -0.0), "the length h must not be zero: a cylinder "
     "or cone needs a height"),
    (lambda s: s.thread(EDGE, "m8"),
     "the thread size is 'auto' or one of M3, M4, M5, M6, M8, M10, M12, M16, M20, not 'm8'"),
    (lambda s: s.thread(EDGE, 8, modelled=True),
     "the thread size is 'auto' or one of M3, M4, M5, M6, M8, M10, M12, M16, M20, not 8"),
    (lambda s: s.fillet(EDGE, 0), "the radius r must be greater than zero, not 0.0"),
    (lambda s: s.chamfer(EDGE, -0.001), "the distance d must be greater than zero, not -0.001"),
    (lambda s: s.extrude(TRIANGLE, -0.01, offset=0.1), "the depth must be greater than zero, not -0.01"),
    (lambda s: s.hole(0.05, 0.05, 0.01, depth=0), "the depth must be greater than zero, not 0.0"),
    (lambda s: s.hole(0.05, 0.05, 0.0),
     "sketch of 'hole 2': circle 'C1': the radius must be greater than zero"),
    # sketches the build refuses
    (lambda s: s.extrude(TRIANGLE, 0.01, plane="xy"), "the plane 'xy' is not defined before it "
     "is used: give XY, XZ, YZ or the name of a plane feature before it"),
    (lambda s: s.extrude([(0, 0), (0.01, 0)], 0.01), "sketch of 'extrude 2': a closed contour of "
     "the sketch encloses no area (its lines lie on one line): move its points apart"),
    (lambda s: s.extrude([(0, 0, 0), (0.01, 0, 0), (0, 0.01, 0)], 0.01),
     "a point of an outline is a pair of numbers (u, v) in its plane, not (0, 0, 0)"),
    (lambda s: s.revolve(TRIANGLE, axis="w"), "the axis of revolution is 'u' or 'v' (the plane's "
     "first or second axis), not 'w'"),
    (lambda s: s.revolve(TRIANGLE, angle=400),
     "the angle of revolution must be more than 0 and at most 360 degrees"),
    (lambda s: s.revolve([(-0.01, 0), (0.02, 0), (0.02, 0.01)]),
     "the profile crosses the axis of revolution; move it to one side of the axis"),
    # the truth value of a text: cut="False" cut the box out, through="no" cut through all
    (lambda s: s.box(0, 0, 0, 0.01, 0.01, 0.01, cut="False"), "cut must be True or False, not str 'False'"),
    (lambda s: s.extrude(TRIANGLE, 0.01, cut=True, through="no"),
     "through must be True or False, not str 'no'"),
])
def test_a_feature_the_build_refuses_is_refused_at_the_call(make, message):
    # stored, each failed every later mesh (or built another part), and a study has no call
    # that takes a feature out
    with Study() as s:
        s.box(0, 0, 0, 0.1, 0.1, 0.1)
        before = copy.deepcopy(s.project)
        with pytest.raises((TypeError, ValueError)) as e:
            make(s)
        assert str(e.value) == message
        assert s.project == before


def test_a_sketch_on_a_plane_feature_of_the_project_is_taken():
    # checked before the build gives the sketch its plane's frame, it was refused as "unknown
    # sketch plane 'Top'"
    with Study() as s:
        s.box(0, 0, 0, 0.1, 0.1, 0.1)
        s.project["geometry"]["features"].append(
            {"name": "Top", "kind": "plane", "op": "ref",
             "params": {"how": "offset", "base": "XY", "offset": 0.1}})
        s.extrude(TRIANGLE, 0.01, plane="Top")
        assert feats(s)[-1]["params"]["sketch"]["plane"] == "Top"
        assert "frame" not in feats(s)[-1]["params"]["sketch"]     # the build's copy had it


HUGE = 10 ** 400        # a whole number beyond the doubles


@pytest.mark.parametrize("make, message", [
    (lambda s: s.force("right", fx=HUGE), "fx must be a finite number, not inf"),
    (lambda s: s.gravity((0, 0, -HUGE)), "a gravity component must be a finite number, not -inf"),
    (lambda s: s.hole(0.05, 0.05, HUGE), "the diameter d must be a finite number, not inf"),
    (lambda s: s.box(0, 0, 0, HUGE, 1, 1), "box: Length (x) (dx) must be a finite number, not inf"),
    (lambda s: s.box(0, 0, 0, -HUGE, 1, 1),
     "box: Length (x) (dx) must be greater than zero, not -inf"),
])
def test_a_whole_number_beyond_the_doubles_is_refused_naming_its_value(s, make, message):
    # float() said "int too large to convert to float", naming no argument
    s.box(0, 0, 0, 0.1, 0.1, 0.1)
    before = copy.deepcopy(s.project)
    with pytest.raises(ValueError) as e:
        make(s)
    assert str(e.value) == message
    assert s.project == before


def test_feature_values_given_as_ascii_texts_are_taken(s):
    s.box(0, 0, 0, 0.1, 0.1, 0.1).hole(" 0.05", "5e-2", "0.01", offset="0.1")
    s.fillet(("0", 0, 0, 1, 1, 1), "1e-3").plastic(steps=" 8 ")
    hole, fillet = feats(s)[1:]
    assert hole["params"]["sketch"]["offset"] == 0.1
    assert fillet["params"] == {"radius": 0.001, "edges": [[0.0, 0.0, 0.0, 1.0, 1.0, 1.0]]}
    assert s.project["solver"]["load_steps"] == 8


def test_params_are_stored_themselves(s):
    q = {"x": 1}
    s._add("box", q, "b", False)
    assert feats(s)[0]["params"] is q


@pytest.mark.parametrize("name", ["plain.qorvane", "odd.txt", "noext"])
def test_save_writes_json_to_the_exact_path(s, tmp_path, name):
    s.box(0, 0, 0, 1, 2, 3)
    path = str(tmp_path / name)
    assert s.save(path) == path
    with open(path, encoding="utf-8") as f:
        assert json.load(f) == s.project
    assert os.listdir(tmp_path) == [name]


def test_loading_the_module_imports_no_project_or_runner():
    code = ("import sys, qorvane.study; "
            "print(sorted(m for m in sys.modules if m.startswith('qorvane.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         check=True).stdout
    # the read-only property helper and the readers of a script's values are the standard
    # library alone
    assert [m for m in eval(out) if m not in ("qorvane._version", "qorvane._readonly",
                                              "qorvane._values")] == ["qorvane.study"]


HEAVY = ("numpy", "qorvane._core", "gmsh", "matplotlib", "PIL", "tkinter")


@pytest.mark.parametrize("statement", ["from qorvane import Study",
                                       "from qorvane.study import Study, mm",
                                       "import qorvane; qorvane.Study"])
def test_reaching_the_study_loads_no_numerical_or_graphical_library(statement):
    code = (statement + "\nimport sys\n"
            f"print(sorted(m for m in {HEAVY!r} if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         check=True).stdout
    assert out.strip() == "[]"


def test_meshing_loads_neither_the_runs_nor_the_window(tmp_path):
    code = ("import sys\n"
            "from qorvane.study import Study\n"
            "s = Study('static', dim=2)\n"
            "s.rectangle(0, 0, 1, 1)\n"
            "s.mesh(0.25, 'tri3')\n"
            "print(sorted(m for m in sys.modules if m.startswith(('qorvane.', 'tkinter'))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         check=True).stdout
    loaded = eval(out.splitlines()[-1])
    assert "qorvane.gui._meshbuild" in loaded
    assert [m for m in loaded if m in ("qorvane.gui.runner", "qorvane.qordyn", "tkinter")] == []


# -- primitive shapes ----------------------------------------------------------------------

@pytest.mark.parametrize("call, kind, params", [
    (lambda s: s.box(1, 2, 3, 4, 5, 6), "box",
     {"x": 1, "y": 2, "z": 3, "dx": 4, "dy": 5, "dz": 6}),
    (lambda s: s.cylinder(0, 0, 0, 1, 2), "cylinder",
     {"x": 0, "y": 0, "z": 0, "ax": 0.0, "ay": 0.0, "az": 2.0, "r": 1}),
    (lambda s: s.cylinder(0, 0, 0, 0.5, 10, axis=(3, 0, 4)), "cylinder",
     {"x": 0, "y": 0, "z": 0, "ax": 6.0, "ay": 0.0, "az": 8.0, "r": 0.5}),
    (lambda s: s.cone(0, 0, 0, 2, 1, 0.05, axis=(0, 0, 2)), "cone",
     {"x": 0, "y": 0, "z": 0, "ax": 0.0, "ay": 0.0, "az": 0.05, "r1": 2, "r2": 1}),
    (lambda s: s.sphere(1, 2, 3, 4), "sphere", {"xc": 1, "yc": 2, "zc": 3, "r": 4}),
    (lambda s: s.rectangle(0, 0, 2, 1), "rectangle", {"x": 0, "y": 0, "width": 2, "height": 1}),
    (lambda s: s.disk(1, 2, 3), "disk", {"xc": 1, "yc": 2, "r": 3}),
    (lambda s: s.polygon([(0, 0), (0.06, 0), (0, 0.04)]), "polygon",
     {"points": "0.0 0.0; 0.06 0.0; 0.0 0.04"}),
    (lambda s: s.polygon(np.array([[1e-5, 1e16], [1, 2], [3, 4]])), "polygon",
     {"points": "1e-05 1e+16; 1.0 2.0; 3.0 4.0"}),
    (lambda s: s.polygon([(1, 2)]), "polygon", {"points": "1.0 2.0"}),
])
def test_shape_records(s, call, kind, params):
    cached(s)
    assert call(s) is s
    (f,) = feats(s)
    assert f["kind"] == kind and f["op"] == "add" and f["name"] == kind + " 1"
    assert f["params"] == params and list(f["params"]) == list(params)
    assert [type(v) for v in f["params"].values()] == [type(v) for v in params.values()]
    assert s._mesh is None and s._result is None and s._spec is not None


@pytest.mark.parametrize("call, error", [
    (lambda s: s.cylinder(0, 0, 0, 1, 1, axis=(1, 0)), IndexError),
    (lambda s: s.cylinder(0, 0, 0, 1, 1, axis=(0, 0, 0)), ValueError),
    (lambda s: s.cone(0, 0, 0, 1, 1, 1, axis=("a", 0, 1)), ValueError),
    (lambda s: s.polygon([(0, 0, 0)]), ValueError),
    (lambda s: s.polygon([(0, "x")]), ValueError),
    (lambda s: s.sphere(0, 0, 0, 1, cut=True), ValueError),
])
def test_bad_shapes_leave_the_study_unchanged(s, call, error):
    before = copy.deepcopy(s.project)
    with pytest.raises(error):
        call(s)
    assert s.project == before


# -- outline features ----------------------------------------------------------------------

L_OUTLINE = [(0, 0), (0.06, 0), (0.06, 0.008), (0.008, 0.008), (0.008, 0.05), (0, 0.05)]


def test_extruded_outline_on_xz(s):
    s.extrude(L_OUTLINE, 0.03, plane="XZ")
    (f,) = feats(s)
    q = f["params"]
    assert (f["name"], f["kind"], f["op"]) == ("extrude 1", "extrude", "add")
    assert list(q) == ["sketch", "mode", "reverse", "depth"]
    assert (q["mode"], q["reverse"], q["depth"]) == ("blind", False, 0.03)
    sk = q["sketch"]
    assert (sk["plane"], sk["offset"]) == ("XZ", 0.0) and type(sk["offset"]) is float
    points = [e for e in sk["entities"] if e["type"] == "point"]
    lines = [e for e in sk["entities"] if e["type"] == "line"]
    assert [(p["x"], p["y"]) for p in points] == L_OUTLINE and len(lines) == 6
    from qorvane.geostore import body_bbox
    lo, hi = body_bbox(s.project["geometry"], 3)
    assert lo == pytest.approx([0, 0, 0]) and hi == pytest.approx([0.06, 0.03, 0.05])


def test_through_cut_stores_no_depth(s):
    s.box(0, 0, 0, 1, 1, 1).extrude([(0, 0), (1, 0), (1, 1)], 5, cut=True, through=True)
    f = feats(s)[1]
    assert f["op"] == "cut" and f["params"]["mode"] == "through" and "depth" not in f["params"]


@pytest.mark.parametrize("kw, plane, axis, angle", [
    ({}, "XZ", "v", 360.0),
    ({"angle": 90, "plane": "XY", "axis": "u"}, "XY", "u", 90.0),
])
def test_revolve_records(s, kw, plane, axis, angle):
    s.revolve([(0, 0), (1, 0), (1, 1)], **kw)
    q = feats(s)[0]["params"]
    assert list(q) == ["sketch", "axis", "angle"]
    assert (q["sketch"]["plane"], q["sketch"]["offset"], q["axis"], q["angle"]) == (
        plane, 0.0, axis, angle)
    assert type(q["angle"]) is float


@pytest.mark.parametrize("x, y, depth, mode, reverse, n_points", [
    (0, 0, None, "through", False, 0),
    (0.03, 0.015, 0.005, "blind", True, 1),
])
def test_hole_records(s, x, y, depth, mode, reverse, n_points):
    s.box(0, 0, 0, 0.1, 0.1, 0.01).hole(x, y, 0.008, depth, offset=0)
    f = feats(s)[1]
    assert (f["name"], f["kind"], f["op"]) == ("hole 2", "extrude", "cut")
    q = f["params"]
    assert (q["mode"], q["reverse"], q.get("depth")) == (mode, reverse, depth)
    ents = q["sketch"]["entities"]
    assert sum(e["type"] == "point" for e in ents) == n_points
    (circle,) = [e for e in ents if e["type"] == "circle"]
    assert circle["r"] == pytest.approx(0.004)
    if n_points == 0:
        assert circle["c"] == "O"


@pytest.mark.parametrize("call", [
    lambda s: s.extrude([(0, 0), (1,)], 1),
    lambda s: s.extrude([(0, 0), (1, 0), (1, 1)], "deep"),
    lambda s: s.revolve([(0, 0), (1, 0), (1, 1)], angle=None),
    lambda s: s.hole(0, 0, "wide"),
    lambda s: s.extrude([(0, 0), (1, 0), (1, 1)], 1, offset="x"),
])
def test_bad_outlines_leave_the_study_unchanged(s, call):
    s.box(0, 0, 0, 1, 1, 1)
    before = copy.deepcopy(s.project)
    with pytest.raises((TypeError, ValueError)):
        call(s)
    assert s.project == before


# -- edge operations, threads and face names -------------------------------------------------

def test_fillet_chamfer_and_thread_records(s):
    s.box(0, 0, 0, 0.1, 0.04, 0.01)
    s.fillet((0, 0, 0.009, 0.1, 0.04, 0.011), 0.002)
    s.chamfer((0, 0, 0, 1, 1, 1), 1)
    s.thread((0, 0, 0, 1, 1, 1), modelled=1, name="M8 thread")
    s.thread([0, 0, 0, 1, 1, 1])
    f1, f2, f3, f4 = feats(s)[1:]
    assert (f1["name"], f1["kind"], f1["op"]) == ("fillet 2", "fillet", "add")
    assert f1["params"] == {"radius": 0.002, "edges": [[0.0, 0.0, 0.009, 0.1, 0.04, 0.011]]}
    assert list(f2["params"]) == ["distance", "edges"]
    assert f2["params"]["edges"] == [[0.0, 0.0, 0.0, 1.0, 1.0, 1.0]]
    assert all(type(x) is float for x in f2["params"]["edges"][0])
    assert f3["name"] == "M8 thread" and f3["params"]["modelled"] is True
    assert f4["params"] == {"faces": [[0.0, 0.0, 0.0, 1.0, 1.0, 1.0]], "size": "auto",
                            "length": 0.0, "from_end": False, "modelled": False}


def test_edge_operation_may_come_first(s):
    s.fillet((0, 0, 0, 1, 1, 1), 0.1)
    assert feats(s)[0]["op"] == "add"


def test_mesh_settings_follow_the_part_until_a_size_is_chosen(s):
    m = s.project["mesh"]
    assert (m["size"], m["curvature"]) == (0.05, 0)  # a new project's, before any part
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    assert (m["size"], m["curvature"]) == (0.004, 24)  # the window's fit: 100 mm / 25
    s.box(0, 0, 0, 200 * mm, 40 * mm, 10 * mm)
    assert m["size"] == 0.005  # still fitted: thinnest 10 mm / 2
    m["size"], m["curvature"] = 0.002, 12
    s.box(0, 0, 0, 400 * mm, 40 * mm, 10 * mm)
    assert (m["size"], m["curvature"]) == (0.002, 12)


def test_face_names(s):
    s.box(0, 0, 0, 1, 1, 1)
    cached(s)
    s.name("hole wall", (0, 0, 0, 1, 1, 1)).name("hole wall", [1, 0, 0, 4, 5, 6])
    names = s.project["geometry"]["names"]
    assert names == [{"name": "hole wall", "how": "box", "box": [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]},
                     {"name": "hole wall", "how": "box", "box": [1.0, 0.0, 0.0, 4.0, 5.0, 6.0]}]
    assert len(feats(s)) == 1 and s._mesh is None and s._result is None


@pytest.mark.parametrize("call", [
    lambda s: s.fillet((0, 0, 0, 1, 1, "x"), 1),
    lambda s: s.chamfer(5, 1),
    lambda s: s.fillet((0, 0, 0, 1, 1, 1), None),
    lambda s: s.name("n", None),
])
def test_bad_boxes_leave_the_study_unchanged(s, call):
    before = copy.deepcopy(s.project)
    with pytest.raises((TypeError, ValueError)):
        call(s)
    assert s.project == before


@pytest.mark.parametrize("first, second, message", [
    # each pair became one set: the second took the first's faces, and a support on one and a
    # load on the other were one condition
    ("Stütze", "Stätze", "'Stätze' and 'Stütze', named before, are the same set 'st_tze'"),
    ("left end", "Left End", "'Left End' and 'left end', named before, are the same set "
                             "'left_end'"),
    (None, "Left", "'Left' is the set 'left', which the mesh gives the outer faces at the least "
                   "x itself: write 'left' to name other faces so instead"),
    (None, "TOP", "'TOP' is the set 'top', which the mesh gives the outer faces at the "
                  "greatest z itself")])
def test_two_names_of_one_set_form_are_refused_naming_the_first(s, first, second, message):
    s.box(0, 0, 0, 1, 1, 1)
    if first:
        s.name(first, (-0.1, -0.1, -0.1, 0.1, 1.1, 1.1))
    before = copy.deepcopy(s.project)
    with pytest.raises(ValueError) as e:
        s.name(second, (0.9, -0.1, -0.1, 1.1, 1.1, 1.1))
    assert str(e.value).startswith(message)
    assert s.project == before


def test_a_name_written_as_the_automatic_one_replaces_its_selection(s):
    s.box(0, 0, 0, 1, 1, 1).name("left", (-0.1, -0.1, -0.1, 0.1, 1.1, 1.1))
    s.name("left", (-0.1, -0.1, -0.1, 0.1, 0.5, 1.1))
    assert [n["name"] for n in s.project["geometry"]["names"]] == ["left", "left"]


@pytest.mark.parametrize("box, message", [
    ((float("nan"), 0, 0, 1, 1, 1), "the box of 'end' holds a number that is not finite"),
    ((0, 0, 0, 1, float("inf"), 1), "the box of 'end' holds a number that is not finite"),
    ((0, 0, 0, 1, 1), "the box of 'end' is six numbers (xmin, ymin, zmin, xmax, ymax, zmax), "
                      "not 5"),
    ((0, 0, 0, 1, 1, 1, 1), "the box of 'end' is six numbers"),
    ((1, 1, 1, -1, -1, -1), "the box of 'end' is inverted: its least x 1.0 is greater than its "
                            "greatest -1.0"),
    ((0, 0.5, 0, 1, 0.4, 1), "the box of 'end' is inverted: its least y 0.5"),
    ((2, 2, 2, 3, 3, 3), "the box of 'end' (2.0, 2.0, 2.0, 3.0, 3.0, 3.0) holds no face of the "
                         "part, which lies within x 0 to 1, y 0 to 1, z 0 to 1")])
def test_malformed_boxes_are_refused_at_name(s, box, message):
    # each was taken, and the mesh or the solve refused it later (or Gmsh's words did)
    s.box(0, 0, 0, 1, 1, 1)
    before = copy.deepcopy(s.project)
    with pytest.raises(ValueError) as e:
        s.name("end", box)
    assert str(e.value).startswith(message)
    assert s.project == before


def test_a_flat_box_on_a_face_and_a_box_before_any_shape_are_taken(s):
    s.name("early", (0, 0, 0, 1, 1, 1))  # the part is not there yet: the mesh judges it
    s.box(0, 0, 0, 1, 1, 1).name("end", (1, 0, 0, 1, 1, 1))
    assert [n["name"] for n in s.project["geometry"]["names"]] == ["early", "end"]


# -- material ------------------------------------------------------------------------------

def test_library_material_by_exact_name(s):
    cached(s)
    s.material(ALU)
    m = s.project["material"]
    assert list(m) == ["name", "density", "E", "nu", "yield_stress", "ultimate", "elongation",
                       "hardening", "conductivity", "specific_heat", "thermal_expansion",
                       "flexural_strength"]
    assert m["name"] == ALU and m["E"] == P.SOLIDS[ALU]["E"]
    assert s._result is None and s._mesh is not None


def test_library_material_by_unique_words(s):
    s.material({"E": 1.0, "extra": 5})
    s.material("6061 ALUMINIUM")
    assert s.project["material"]["name"] == ALU and "extra" not in s.project["material"]


@pytest.mark.parametrize("text, tail", [
    ("aluminium", "; did you mean one of "),
    ("", "; did you mean one of "),
    ("unobtainium", ". " + MATERIALS_NOTE),
])
def test_unknown_material_names(s, text, tail):
    with pytest.raises(KeyError) as e:
        s.material(text)
    msg = e.value.args[0]
    assert msg.startswith("no library material '" + text + "'" + tail)
    if "did you mean" in tail:
        words = text.split()
        found = [n for n in P.SOLIDS if all(w in n.lower() for w in words)]
        assert msg.endswith(repr(found[:6]) + "?")
    assert s.project["material"]["name"] == STEEL


def test_material_from_a_dict_updates_the_current_one(s):
    s.material({"E": 70e9, "nu": 0.33})
    m = s.project["material"]
    assert m["name"] == STEEL and (m["E"], m["nu"]) == (70e9, 0.33)
    assert m["density"] == P.SOLIDS[STEEL]["density"]
    s.material({"name": "Mine"})
    assert s.project["material"]["name"] == "Mine"
    s.project["material"] = {}
    s.material({"E": 1})
    assert s.project["material"] == {"E": 1, "name": "Custom"}
    with pytest.raises((TypeError, ValueError)):
        s.material(5)


@pytest.mark.parametrize("given, message", [
    ({"E": True}, "the material's E must be a number, not bool True"),
    ({"density": np.True_, "nu": 0.3}, "the material's density must be a number, not bool True"),
    ({"yield_stress": False}, "the material's yield_stress must be a number, not bool False"),
])
def test_a_material_property_of_true_or_false_is_refused(s, given, message):
    # the project's reader of numbers takes True as 1: E=True was checked as sound and solved
    # with a modulus of 1 Pa (a 100 N load bent a steel bar by 1.5e6 m)
    before = copy.deepcopy(s.project)
    with pytest.raises(TypeError) as e:
        s.material(given)
    assert str(e.value) == message and s.project == before
    s.material({"E": 70e9, "note": True})          # a key without a number's rule is kept
    assert s.project["material"]["note"] is True


def test_materials_lists_the_library_solids():
    assert study.materials("6061") == [ALU]
    assert STEEL in study.materials("STEELS") and ALU not in study.materials("steels")
    assert study.materials("  ")[:2] == list(P.SOLIDS)[:2]
    assert "Water at 300 K" not in study.materials()


# -- loads and supports --------------------------------------------------------------------

@pytest.mark.parametrize("call, face, record", [
    (lambda s: s.fix("left"), "left", {"type": "fixed"}),
    (lambda s: s.force("right", fx=20e3), "right",
     {"type": "force", "fx": "20000.0", "fy": "0.0", "fz": "0.0"}),
    (lambda s: s.force("top", "1e3", -1500, 1e16), "top",
     {"type": "force", "fx": "1000.0", "fy": "-1500.0", "fz": "1e+16"}),
    (lambda s: s.pressure("top", 1e-5), "top", {"type": "pressure", "p": "1e-05"}),
    (lambda s: s.displacement("left", uy=0), "left",
     {"type": "displacement", "ux": "", "uy": "0.0", "uz": ""}),
    (lambda s: s.displacement("left"), "left",
     {"type": "displacement", "ux": "", "uy": "", "uz": ""}),
    (lambda s: s.temperature("hot", 1e15), "hot",
     {"type": "temperature", "t": "1000000000000000.0"}),
])
def test_condition_records(s, call, face, record):
    cached(s)
    assert call(s) is s
    assert s.project["bcs"] == {face: record}
    assert list(s.project["bcs"][face]) == list(record)
    assert s._result is None and s._mesh is not None


def test_a_condition_replaces_the_one_on_its_face(s):
    s.fix("left").force("left", 1)
    assert s.project["bcs"] == {"left": {"type": "force", "fx": "1.0", "fy": "0.0", "fz": "0.0"}}
    own = {"type": "traction", "tx": "1", "ty": "0", "tz": "0"}
    s._bc("right", own)
    assert s.project["bcs"]["right"] is own


@pytest.mark.parametrize("call", [
    lambda s: s.force("right", fx=None),
    lambda s: s.force("right", fy="ten"),
    lambda s: s.pressure("top", [1]),
    lambda s: s.displacement("left", uz="x"),
    lambda s: s.gravity(5),
    lambda s: s.gravity((0, "down")),
    lambda s: s.gravity((0, 0, -9.81, 100)),     # the run left the fourth out
    lambda s: s.plastic(steps="8.5"),
    lambda s: s.modes(None),
])
def test_bad_values_store_nothing(s, call):
    s.fix("left")
    before = copy.deepcopy(s.project)
    with pytest.raises((TypeError, ValueError)):
        call(s)
    assert s.project == before


def test_gravity_plastic_and_modes(s):
    cached(s)
    s.gravity()
    assert s.project["body"]["gravity_on"] is True
    assert s.project["body"]["gravity"] == [0.0, 0.0, -9.81]
    s.gravity((0, -9.81))
    assert s.project["body"]["gravity"] == [0.0, -9.81]
    assert "heat_source" in s.project["body"] and s._result is None
    cached(s)
    s.plastic(steps=8.9)
    assert (s.project["solver"]["plastic"], s.project["solver"]["load_steps"]) == (True, 8)
    s.plastic(False)
    assert (s.project["solver"]["plastic"], s.project["solver"]["load_steps"]) == (False, 10)
    assert s.project["analysis"] == "static"
    cached(s)
    kept = s._result
    s.modes(4.0)
    assert s.project["solver"]["modes"] == 4 and s._result is kept


@pytest.mark.parametrize("call, message", [
    (lambda s: s.plastic(steps="8.5"), "steps must be a whole number, not str '8.5'"),
    (lambda s: s.modes(float("nan")), "n must be a whole number, not float nan"),
    (lambda s: s.modes(None), "n must be a whole number, not NoneType None"),
])
def test_counts_that_are_not_whole_numbers_are_named(s, call, message):
    # int() said "invalid literal for int() with base 10" or "cannot convert float NaN"
    with pytest.raises(ValueError) as e:
        call(s)
    assert str(e.value) == message


@pytest.mark.parametrize("steps", [-1, 0, 2000])
def test_the_check_reads_the_load_steps_of_the_plastic_switch(s, steps):
    # a static study switched to plasticity ran no load step for steps below 1 and said
    # "Load reached: 0% of the applied loads (converged)"
    s.plastic(True, steps)
    problems = s.check()
    wanted = ("Load steps: must be greater than zero" if steps < 1
              else "Load steps: enter a whole number from 1 to 1000")
    assert problems.count(wanted) == 1
    s.plastic(True, 10)
    assert not [m for m in s.check() if m.startswith("Load steps")]


def test_a_thermal_strain_of_a_large_deflection_run_is_refused_by_the_check(monkeypatch):
    # the run's refusal came from the solver, after the mesh; the check listed nothing
    from qorvane.gui import runner

    st = Study("static", dim=2)
    st.rectangle(0, 0, 1, 0.1).fix("left").force("right", fy=-100)
    st.project["solver"]["large_deflection"] = True
    st.project["body"].update(thermal_on=True, temperature=80.0)
    sentence = ("thermal strain is available in linear static and buckling analyses, not in "
                "large-deformation analysis")
    assert st.check() == [sentence]
    monkeypatch.setattr(runner, "solve", lambda *a, **k: pytest.fail("solved"))
    with pytest.raises(ValueError) as e:
        st.solve()
    assert str(e.value) == "the study cannot be solved yet:\n- " + sentence
    st.close()


@pytest.mark.parametrize("analysis", ["Static", "harmonic", None, ["static"]])
def test_an_analysis_code_put_into_the_project_that_is_unknown_is_named_and_not_run(
        monkeypatch, analysis):
    # the check said ready and the run took the study for a flow (a list: a TypeError)
    from qorvane.gui import runner

    st = Study("static", dim=2)
    st.rectangle(0, 0, 1, 0.1).fix("left").force("right", fy=-100)
    st.project["analysis"] = analysis
    sentence = "unknown analysis type '%s'" % (analysis,)
    assert st.check() == [sentence]
    monkeypatch.setattr(runner, "solve", lambda *a, **k: pytest.fail("solved"))
    with pytest.raises(ValueError) as e:
        st.solve()
    assert str(e.value) == "the study cannot be solved yet:\n- " + sentence
    st.close()


@pytest.mark.parametrize("dim", [1, 4, 2.5, "3", None])
def test_a_dimension_other_than_2_or_3_is_refused(dim):
    # the project defaults are kept per dimension: this was KeyError (4, 'fem')
    with pytest.raises(ValueError) as e:
        Study("static", dim=dim)
    assert str(e.value) == "dim must be 2 or 3 (a 2D or a 3D study), not " + repr(dim)


def test_conditions_on_unknown_faces_are_listed_by_the_check(s):
    class FakeMesh:
        sets = ["right", "left", "top"]

    s.fix("left").force("nowhere", 1).fix("gone")
    s._mesh = FakeMesh()
    assert ("Loads and supports refer to boundaries that the current mesh does not have: "
            "nowhere, gone (open the Loads and supports step to review)") in s.check()


def test_a_temperature_on_a_static_study_is_refused_by_the_check(s):
    # the solve passed over it and reported the stresses of the part without it
    s.box(0, 0, 0, 0.1, 0.02, 0.02).fix("left").temperature("right", 100)
    assert s.check() == [
        "The condition on 'right' is of the type 'temperature', which the analysis 'Static "
        "structural' does not apply: choose one of free, fixed, displacement, force, traction, "
        "pressure (Loads and supports)"]


# -- results -------------------------------------------------------------------------------

RAW = {
    "fields": {"displacement": {"loc": "node", "values": [0.0, 2.5, 1.0]},
               "u": {"loc": "node", "values": [[1, -2, 3], [0, 0, 0], [4, 5, -6]]}},
    "values": {"frequencies": [10.0, 20.0], "max_displacement": 2.5},
    "summary": ["one", "two", "three"],
}


def test_result_lookups():
    r = Result(RAW, mesh=None)
    assert r.raw is RAW and r.fields == ["displacement", "u"]
    assert r.field("displacement").dtype == np.float64
    assert (r.max("displacement"), r.min("displacement")) == (2.5, 0.0)
    assert (r.max("u"), r.min("u")) == (5.0, -6.0) and type(r.max("u")) is float
    assert r.value("frequencies") == [10.0, 20.0] and r.value("nothing") is None
    v = r.values
    v["max_displacement"] = 0
    assert r.value("max_displacement") == 2.5
    assert r.summary() == "one\ntwo\nthree"
    assert repr(r) == "<Result fields=['displacement', 'u']>"


def test_result_keeps_an_array_as_it_is():
    a = np.arange(3.0)
    r = Result({"fields": {"t": {"values": a}}}, None)
    got = r.field("t")
    assert got.dtype == np.float64 and np.array_equal(got, a)
    # the script's own array: handing out the result's, got *= 1000 changed the result
    got[0] = 9.0
    assert a[0] == 0.0 and r.field("t")[0] == 0.0


@pytest.mark.parametrize("raw, message", [
    ({"fields": {}}, "no field 'vm'; there are: "),
    ({}, "no field 'vm'; there are: "),
    (RAW, "no field 'vm'; there are: displacement, u"),
    ({"fields": {"vm": None}}, "no field 'vm'; there are: vm"),
])
def test_unknown_fields(raw, message):
    with pytest.raises(KeyError) as e:
        Result(raw, None).max("vm")
    assert e.value.args[0] == message


@pytest.mark.parametrize("raw, text", [
    ({}, ""),
    ({"summary": "all done"}, "all done"),
    ({"summary": [1, "b"]}, "1\nb"),
])
def test_summary_text(raw, text):
    r = Result(raw, None)
    assert r.summary() == text and r.values == {} and r.value("x") is None


# -- help texts ----------------------------------------------------------------------------

PUBLIC = ([(Study, name) for name in dir(Study) if not name.startswith("_")]
          + [(Result, name) for name in dir(Result) if not name.startswith("_")])


@pytest.mark.parametrize("cls, name", PUBLIC)
def test_every_public_member_has_a_help_text(cls, name):
    assert (getattr(cls, name).__doc__ or "").strip()


def test_help_texts_of_the_scripting_interface():
    assert Study.__doc__ == ("A study: the same project the application keeps, made from code. "
                             "Every method returns\n    the study, so calls can be chained.")
    assert Study.export.__doc__.split("\n")[1].startswith("        nodes), .step/.stp")
    assert Study.from_project.__doc__ == ("A study of an existing project (a copy: the project "
                                          "itself is not changed).")
    assert study.materials.__doc__.startswith("The names of the library's solid materials")
    doc = study.__doc__
    assert "(Qorvane " in doc.split("\n\n")[0] and "Study.name" in doc
    assert mm == 0.001 and list(study.EXAMPLES)[0].startswith("Plate with a hole")


def test_an_exported_part_gets_the_umask_mode_and_keeps_an_existing_files(tmp_path):
    from qorvane.cad import session
    if not session.available():
        pytest.skip("needs the CAD session")
    s = Study("static", "Plate")
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    old = os.umask(0o022)
    try:
        path = str(tmp_path / "Part.STEP")
        s.export(path)
        assert os.stat(path).st_mode & 0o777 == 0o644
        os.chmod(path, 0o640)
        s.export(path)
        assert os.stat(path).st_mode & 0o777 == 0o640
    finally:
        os.umask(old)
        s.close()
    assert os.listdir(tmp_path) == ["Part.STEP"]


@pytest.mark.parametrize("ext", [".step", ".stl", ".brep", ".vtk", ".csv", ".msh", ".qorvane"])
def test_export_into_a_missing_folder_says_so_before_any_work(s, tmp_path, monkeypatch, ext):
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    monkeypatch.setattr(Study, "mesh", lambda *a: pytest.fail("meshed for a failed export"))
    target = tmp_path / "missing" / ("plate" + ext)
    with pytest.raises(FileNotFoundError, match="the folder '" + str(tmp_path / "missing")
                       + "' does not exist; create it first"):
        s.export(str(target))
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("ext", [".step", ".stl", ".vtk", ".csv", ".msh", ".qorvane"])
def test_export_to_a_folder_says_so_before_any_work(s, tmp_path, monkeypatch, ext):
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    monkeypatch.setattr(Study, "mesh", lambda *a: pytest.fail("meshed for a failed export"))
    folder = tmp_path / ("results" + ext)
    folder.mkdir()
    with pytest.raises(IsADirectoryError) as err:
        s.export(str(folder))
    assert str(err.value) == (repr(str(folder)) + " is a folder; give the name of a file in it, such as "
                              + repr(str(folder / ("result" + ext))))
    assert os.listdir(folder) == []


@pytest.mark.parametrize("call, kind, message", [
    (lambda s: s.force("right", fx="abc"), TypeError, "fx must be a number, not str 'abc'"),
    (lambda s: s.displacement("left", uz=[0.0]), TypeError, "uz must be a number, not list [0.0]"),
    (lambda s: s.pressure("top", None), TypeError, "the pressure must be a number, not NoneType None"),
    (lambda s: s.gravity("down"), TypeError, "gravity is a vector (gx, gy, gz) in m/s^2, not 'down'"),
    (lambda s: s.gravity((0, 0, "g")), TypeError, "a gravity component must be a number, not str 'g'"),
    (lambda s: s.material(7850), TypeError, "material takes a library name or a dict of properties such as "
                                            "{'E': 210e9, 'nu': 0.3, 'density': 7850}, not 7850"),
])
def test_values_of_the_wrong_kind_are_refused_in_a_sentence(s, call, kind, message):
    before = copy.deepcopy(s.project)
    with pytest.raises(kind) as err:
        call(s)
    assert str(err.value) == message
    assert s.project == before
