"""The capability layer of the gmsh Python module: probes and stand-ins, with
fake module answers and with the real module (in the session server)."""

import os
import types

import pytest

from qorvane._gmshapi import CHECKS, Api, probe
from qorvane.cad import session as sess
from qorvane.cad.session import KernelError, Session


class FakeGmsh:
    """Answers of a gmsh module: ``old`` answers as 4.8.4 does."""

    def __init__(self, old):
        self.old = old
        self.calls = []
        self.__name__ = "gmsh"
        fake = self

        def fn(name, result=None):
            def f(*args, **kw):
                fake.calls.append((name, args))
                return result(*args) if callable(result) else result
            f.__module__ = "gmsh"
            return f

        occ = types.SimpleNamespace(addBox=fn("addBox", 1), synchronize=fn("synchronize"),
                                    getCenterOfMass=fn("com", [1.5, 1.5, 1.0]))
        if not old:
            occ.getDistance = fn("getDistance", [0.0] * 7)
        model = types.SimpleNamespace(
            getCurrent=fn("getCurrent", "qorvane"), add=fn("add"), remove=fn("remove"),
            setCurrent=fn("setCurrent"), occ=occ,
            getBoundary=fn("getBoundary", [(2, 1)]),
            getClosestPoint=fn("getClosestPoint", ([1.5, 1.5, 1.0], [0.0, 0.0] if old else [1.5, 1.5])),
            isInside=fn("isInside", (lambda d, t, c: 0) if old else (lambda d, t, c, p=False: 1)),
            getParametrization=fn("getParametrization", self._param))
        for ns in (model, occ):
            ns.__module__ = "gmsh"
        self.model = model
        self.os = os
        if not old:
            self.parser = types.SimpleNamespace(getNumber=fn("getNumber", [1.0]), __module__="gmsh")
        self.write = fn("write", self._write)

    def _param(self, dim, tag, coord):
        if coord[0] > 5:
            raise Exception("Inverse surface mapping could not converge")
        return [coord[0], coord[1]]

    def _write(self, path):
        if self.old and path.endswith(".brp"):
            raise Exception("Unknown output file format")
        with open(path, "w") as f:
            f.write("written as " + os.path.basename(path))


@pytest.mark.parametrize("old", [True, False])
def test_probe_reads_the_answers(old):
    g = FakeGmsh(old)
    caps = probe(g)
    assert set(caps) == set(CHECKS)
    assert all(v is (not old) for v in caps.values()), caps
    names = [c[0] for c in g.calls]
    assert names.index("add") < names.index("remove") and names[-1] == "setCurrent"


def test_current_module_gets_no_stand_ins():
    g = FakeGmsh(False)
    api = Api(g, probe(g), run_geo=None)
    assert api.stand_ins == {}
    assert api.call("parser.getNumber", ["v"]) == [1.0]
    assert api.function("model.occ.getDistance") is g.model.occ.getDistance


def test_old_module_gets_one_stand_in_per_flag():
    g = FakeGmsh(True)
    api = Api(g, probe(g), run_geo=None)
    assert set(api.stand_ins) == {"parser.getNumber", "model.occ.getDistance", "model.getClosestPoint",
                                  "model.isInside", "write"}
    only = Api(g, dict.fromkeys(CHECKS, True) | {"brp_write": False}, run_geo=None)
    assert set(only.stand_ins) == {"write"}


@pytest.mark.parametrize("name", ["os.system", "os", "_private", "model", "model.occ", "model.__class__",
                                  "model..add", "model.add()", "nothing.here", 5])
def test_only_functions_of_the_module_are_reachable(name):
    api = Api(FakeGmsh(False), dict.fromkeys(CHECKS, True), run_geo=None)
    with pytest.raises(KeyError) as err:
        api.function(name)
    assert err.value.args[0] == f"Gmsh has no function '{name}'"


def test_get_number_reads_the_printed_values():
    texts = []

    def run_geo(text):
        texts.append(text)
        return ["Info: Reading", "Direct: QORVANE_VALUE 3", "Direct: QORVANE_VALUE -1.5e-07", "Info: Done"]

    api = Api(FakeGmsh(True), {"parser_get_number": False}, run_geo)
    assert api.call("parser.getNumber", ["body_1"]) == [3.0, -1.5e-07]
    assert "Exists(body_1)" in texts[0] and texts[0].endswith("EndFor\n")
    # the loop body stands on a line of its own (older parsers run a one-line body once)
    assert "\nPrintf(" in texts[0]
    for bad in ("v[]", "a; Exit", "", "1x", None, "EndIf", "For", "SystemCall"):
        with pytest.raises(ValueError, match="is not the name of a script variable"):
            api.get_number(bad)
    assert len(texts) == 1


def test_closest_point_takes_coordinates_from_the_point():
    g = FakeGmsh(True)
    api = Api(g, {"closest_point_uv": False}, None)
    assert api.call("model.getClosestPoint", [2, 1, [1.5, 1.5, 0]]) == ([1.5, 1.5, 1.0], [1.5, 1.5])
    g.model.getClosestPoint = lambda d, t, c: ([9.0, 0.0, 0.0], [0.0, 0.0])
    with pytest.raises(ValueError, match="^the nearest point is not on the face$"):
        api.call("model.getClosestPoint", [2, 1, [9, 0, 0]])


def test_is_inside_takes_points_on_an_older_module():
    g = FakeGmsh(True)
    seen = []
    g.model.isInside = lambda d, t, c: seen.append((d, list(c))) or 1
    api = Api(g, {"is_inside_coord": False, "is_inside_volume": True}, None)
    assert api.call("model.isInside", [2, 1, [1.0, 2.0, 0.0]]) == 1
    assert api.call("model.isInside", [2, 1, [0.3, 0.4], True]) == 1
    assert seen == [(2, [1.0, 2.0]), (2, [0.3, 0.4])]
    assert api.call("model.isInside", [2, 1, [9.0, 0.0, 0.0]]) == 0


def test_brp_is_written_as_brep_and_renamed(tmp_path):
    api = Api(FakeGmsh(True), {"brp_write": False}, None)
    neighbour = tmp_path / "part.brep"
    neighbour.write_text("the user's own file")
    api.call("write", [str(tmp_path / "part.brp")])
    assert (tmp_path / "part.brp").read_text() == "written as part.brep"
    assert neighbour.read_text() == "the user's own file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["part.brep", "part.brp"]
    api.call("write", [str(tmp_path / "part.step")])
    assert (tmp_path / "part.step").read_text() == "written as part.step"


# ---------------------------------------------------------------------------
# The real module

real = pytest.mark.skipif(not sess.available(), reason="the gmsh Python package is not installed")


@real
def test_probe_of_the_real_module():
    import gmsh
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("mine")
        caps = probe(gmsh)
        assert gmsh.model.getCurrent() == "mine"
        if gmsh.__version__.startswith("4.8."):
            assert caps == dict.fromkeys(CHECKS, False)
        assert set(caps) == set(CHECKS)
    finally:
        gmsh.finalize()


HOLED = ('SetFactory("OpenCASCADE");\nBox(1) = {0, 0, 0, 1, 1, 1};\n'
         "Cylinder(2) = {0.5, 0.5, -1, 0, 0, 3, 0.2};\n"
         "BooleanDifference(3) = {Volume{1}; Delete;}{Volume{2}; Delete;};\n"
         "Box(4) = {3, 0, 0, 1, 1, 1};\n"
         "Sphere(5) = {0.5, 0.5, 3, 0.5};\nbodies[] = {3, 4, 5};")


@pytest.fixture(scope="module")
def holed():
    s = Session(timeout=60)
    s.geo(HOLED)
    yield s
    s.close()


@real
def test_real_number_lists(holed):
    assert holed.one("parser.getNumber", "bodies") == [3.0, 4.0, 5.0]
    assert holed.one("parser.getNumber", "undefined_here") == []
    holed.geo("z = 0.1;")
    assert holed.one("parser.getNumber", "z") == [0.1]


def _old_gmsh():
    import gmsh
    return gmsh.__version__.startswith("4.8.")


@real
@pytest.mark.parametrize("a, b, dist, p1, p2", [
    ((3, 3), (3, 4), 2.0, (1, None, None), (3, None, None)),
    ((3, 3), (3, 5), 4.04 ** 0.5 - 0.5, (None, None, 1), (None, None, None)),
    ((3, 4), (3, 5), 10.25 ** 0.5 - 0.5, (3, 0.5, 1), (None, 0.5, None)),
])
def test_real_distances(holed, a, b, dist, p1, p2):
    r = holed.one("model.occ.getDistance", *a, *b)
    if _old_gmsh():
        assert len(r) == 8 and r[7] == "approximate"
    assert r[0] == pytest.approx(dist, rel=2e-3)
    assert sum((r[1 + i] - r[4 + i]) ** 2 for i in range(3)) ** 0.5 == pytest.approx(r[0])
    for want, got in ((p1, r[1:4]), (p2, r[4:7])):
        for w, g in zip(want, got):
            if w is not None:
                assert g == pytest.approx(w, abs=5e-3)


def _face_at(s, volume, lo, hi):
    for _, f in s.one("model.getBoundary", [[3, volume]], False, False):
        box = s.one("model.getBoundingBox", 2, f)
        if all(abs(box[i] - lo[i]) < 1e-6 and abs(box[3 + i] - hi[i]) < 1e-6 for i in range(3)):
            return f
    raise AssertionError("no such face")


@real
def test_real_closest_point_on_a_face(holed):
    f = _face_at(holed, 3, (0, 0, 0), (0, 1, 1))
    p, uv = holed.one("model.getClosestPoint", 2, f, [-1, 0.3, 0.4])
    assert p == pytest.approx([0, 0.3, 0.4])
    assert holed.one("model.getValue", 2, f, uv) == pytest.approx([0, 0.3, 0.4])
    if _old_gmsh():
        with pytest.raises(KernelError, match="^the nearest point is not on the face$"):
            holed.one("model.getClosestPoint", 2, f, [-1, 3, 0.4])


@real
@pytest.mark.parametrize("volume, point, inside", [
    (3, [0.1, 0.1, 0.5], 1), (3, [0.5, 0.5, 0.5], 0), (3, [0.75, 0.5, 0.5], 1),
    (3, [2.0, 0.5, 0.5], 0), (3, [0.5, 0.5, 1.2], 0), (5, [0.5, 0.6, 3.1], 1), (5, [0.5, 0.5, 3.6], 0),
])
def test_real_points_inside_volumes(holed, volume, point, inside):
    assert holed.one("model.isInside", 3, volume, point) == inside


@real
def test_real_brp_file(holed, tmp_path):
    (tmp_path / "part.brep").write_text("keep me")
    holed.one("write", str(tmp_path / "part.brp"))
    assert (tmp_path / "part.brp").read_text().startswith("DBRep_DrawableShape")
    assert (tmp_path / "part.brep").read_text() == "keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["part.brep", "part.brp"]
