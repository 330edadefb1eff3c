"""Study paths that build the part in the CAD session: STEP, BREP and STL export, threads and the
bracket example. They run once the CAD kernel (qorvane.cad.kernel) is in the tree."""

import json
import math
import os
import re
import subprocess
import sys

import meshio

import pytest

kernel = pytest.importorskip("qorvane.cad.kernel")

from qorvane import stl  # noqa: E402
from qorvane.study import EXAMPLES, PartialPart, Study, mm  # noqa: E402

from ._study_support import run_example  # noqa: E402


# Reads a CAD file with Gmsh in a fresh interpreter: the numbers of entities and the box.
_PROBE = """
import json, sys
import gmsh
gmsh.initialize(["-noenv"])
gmsh.option.setNumber("General.Terminal", 0)
gmsh.open(sys.argv[1])
ents = {d: len(gmsh.model.getEntities(d)) for d in range(4)}
print(json.dumps({"entities": ents, "box": gmsh.model.getBoundingBox(-1, -1)}))
gmsh.finalize()
"""


def probe(path):
    out = subprocess.run([sys.executable, "-c", _PROBE, path], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    info = json.loads(out.strip().splitlines()[-1])
    return {int(k): v for k, v in info["entities"].items()}, info["box"]


@pytest.fixture
def plate():
    s = Study("static", "Plate")
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    s.cylinder(50 * mm, 20 * mm, 0, 8 * mm, 10 * mm, cut=True)
    yield s
    s.close()


def step_body(path):
    """A STEP file without its header (which carries the time of writing) and the writer's
    count of the files it wrote."""
    with open(path, encoding="latin-1") as f:
        text = f.read()
    return re.sub(r"'Open CASCADE STEP translator [^']*'", "''", text[text.index("DATA;"):])


def test_step_export_is_one_volume_with_the_part_box(plate, tmp_path, counts):
    a, b = str(tmp_path / "plate.step"), str(tmp_path / "plate.STP")
    assert plate.export(a) == a and plate.export(b) == b
    assert step_body(a) == step_body(b)
    assert sorted(os.listdir(tmp_path)) == ["plate.STP", "plate.step"]
    ents, box = probe(a)
    assert ents[3] == 1
    assert box == pytest.approx([0, 0, 0, 100, 40, 10], abs=1e-3)  # millimetres
    assert counts == {"mesh": 0, "solve": 0} and plate._mesh is None and plate.result is None
    assert len(plate.project["geometry"]["features"]) == 2


def test_brep_export(plate, tmp_path):
    path = str(tmp_path / "plate.brep")
    plate.export(path)
    ents, box = probe(path)
    assert ents[3] == 1 and box == pytest.approx([0, 0, 0, 100, 40, 10], abs=1e-3)


def test_stl_export_is_closed_and_meshed_at_a_sixtieth_of_the_part(plate, tmp_path, monkeypatch):
    sizes = []
    export = kernel.export

    def spy(path, fmt=None, s=None, h=0.0):
        sizes.append((fmt, h))
        return export(path, fmt, s=s, h=h)

    monkeypatch.setattr(kernel, "export", spy)
    path = str(tmp_path / "plate.stl")
    plate.export(path)
    assert sizes == [("stl", pytest.approx(0.1 / 60))]
    tri = stl.read_stl(path)
    assert stl.check(tri)["watertight"]
    m = meshio.read(path)
    assert m.points.min(axis=0) == pytest.approx([0, 0, 0], abs=1e-3)
    assert m.points.max(axis=0) == pytest.approx([100, 40, 10], abs=1e-3)


@pytest.mark.parametrize("suppressed, rollback", [(True, None), (1, None), (False, 2)],
                         ids=["suppressed", "suppressed 1", "past the rollback bar"])
def test_a_feature_the_build_leaves_out_leaves_the_stl_triangles_of_the_part(
        plate, tmp_path, suppressed, rollback):
    """The triangles were a 60th of the box of every feature: a suppressed 2 m box made the
    plate's STL 1130 triangles for its 10034."""
    want = str(tmp_path / "plate.stl")
    plate.export(want)
    plate.box(0, 0, 0, 2, 2, 2, name="spare")
    plate.project["geometry"]["features"][-1]["suppressed"] = suppressed
    plate.project["geometry"]["rollback"] = rollback
    got = str(tmp_path / "left out.stl")
    plate.export(got)
    assert stl.read_stl(got).shape == stl.read_stl(want).shape
    assert (stl.read_stl(got) == stl.read_stl(want)).all()


@pytest.mark.parametrize("fmt", ["stl", "step"])
def test_a_pattern_of_a_suppressed_cut_writes_the_part_before_it(plate, tmp_path, fmt):
    """The pattern fails to build (its source is suppressed): the part before it is written
    with a note, as before the triangles were sized on the features the build takes; the
    export failed instead ("'Row' repeats 'Pin', which is not an earlier feature")."""
    want = str(tmp_path / ("plate." + fmt))
    plate.export(want)
    plate.cylinder(20 * mm, 20 * mm, 0, 4 * mm, 10 * mm, name="Pin", cut=True)
    plate.project["geometry"]["features"][-1]["suppressed"] = True
    plate.project["geometry"]["features"].append(
        {"name": "Row", "kind": "pattern_linear", "op": "add",
         "params": {"source": "Pin", "count": 2, "spacing": 60 * mm}})
    got = str(tmp_path / ("partial." + fmt))
    with pytest.warns(PartialPart, match="holds only the features before 'Row', which failed"):
        assert plate.export(got) == got
    if fmt == "stl":
        assert (stl.read_stl(got) == stl.read_stl(want)).all()
    else:
        assert step_body(got) == step_body(want)


@pytest.mark.parametrize("plane_after", [False, True], ids=["suppressed", "after it"])
def test_a_sketch_on_a_plane_not_before_it_writes_the_part_before_it(plate, tmp_path,
                                                                     plane_after):
    """The extrusion is the feature that fails, and the part before it is written with a
    note; the build blamed the first feature (or the plane) and the export wrote nothing."""
    want = str(tmp_path / "plate.step")
    plate.export(want)
    feats = plate.project["geometry"]["features"]
    top = {"name": "Tôp's", "kind": "plane", "op": "ref",
           "params": {"how": "offset", "base": "XY", "offset": 10 * mm}}
    feats.append(dict(top, suppressed=True))
    plate.extrude([(0, 0), (20 * mm, 0), (0, 20 * mm)], 5 * mm, plane="Tôp's")
    feats[-1]["name"] = "Boss"
    if plane_after:
        feats.pop(2)
        feats.append(top)
    got = str(tmp_path / "partial.step")
    with pytest.warns(PartialPart, match="holds only the features before 'Boss', which failed"):
        assert plate.export(got) == got
    assert step_body(got) == step_body(want)


def test_a_step_export_after_a_step_import_is_in_millimetres(plate, tmp_path):
    """OpenCASCADE keeps the unit of the last STEP file the session read (metres) and its
    writer converted from it: the STEP export of a part built from a STEP file came out a
    thousand times too large. A part exported next, and the next build of the import, keep
    their sizes."""
    bracket_mm = os.path.join(os.path.dirname(kernel.__file__), "..", "examples", "cad",
                              "bracket_mm.step")
    with Study() as bracket:
        bracket.import_cad(bracket_mm)
        for study, name, want in [(bracket, "bracket.step", [0, 0, 0, 120, 80, 100]),
                                  (plate, "plate.step", [0, 0, 0, 100, 40, 10])]:
            path = str(tmp_path / name)
            study.export(path)
            assert probe(path)[1] == pytest.approx(want, abs=1e-3)     # millimetres
            with Study() as back:
                back.import_cad(path)
                got = back.project["geometry"]["features"][0]["params"]["bbox"]
                assert got == pytest.approx([x / 1000 for x in want], abs=1e-6)
        # the session still reads a STEP import in metres
        from qorvane.cad import session

        s = session.session()
        with s.build_lock:
            part = kernel.build(json.loads(json.dumps(bracket.project["geometry"])), 3,
                                names=False, s=s)
            assert part.error is None
            box = s.one("model.getBoundingBox", -1, -1)
        assert box == pytest.approx([0, 0, 0, 0.12, 0.08, 0.1], abs=1e-6)


def test_2d_study_exports_its_faces_as_step(tmp_path):
    with Study("static", "Strip", 2) as s:
        s.rectangle(0, 0, 0.1, 0.02).disk(0.05, 0.01, 0.004, cut=True)
        path = str(tmp_path / "strip.step")
        s.export(path)
        ents, box = probe(path)
        assert ents[3] == 0 and ents[2] == 1
        assert box[:2] == pytest.approx([0, 0], abs=1e-3) and box[3:5] == pytest.approx(
            [100, 20], abs=1e-3)


def test_a_part_that_fails_at_its_first_feature_writes_nothing(tmp_path):
    with Study() as s:
        s.fillet((0, 0, 0, 1, 1, 1), 0.1)
        with pytest.raises(Exception):
            s.export(str(tmp_path / "bad.step"))
        assert os.listdir(tmp_path) == []


def test_a_part_that_fails_at_a_later_feature_is_written_with_a_warning(plate, tmp_path):
    # the file held only the features before the fillet, and the script heard nothing
    from qorvane.study import PartialPart
    plate.fillet((-1, -1, -1, 1, 1, 1), 50 * mm, name="Round")
    plate.box(100 * mm, 0, 0, 50 * mm, 40 * mm, 10 * mm)
    path = str(tmp_path / "part.step")
    with pytest.warns(PartialPart) as caught:
        assert plate.export(path) == path
    assert len(caught) == 1
    assert str(caught[0].message).startswith(
        path + " holds only the features before 'Round', which failed (fillet 'Round': the "
        "edges cannot be rounded with a radius of 50 mm")
    ents, box = probe(path)
    assert ents[3] == 1 and box == pytest.approx([0, 0, 0, 100, 40, 10], abs=1e-3)


def test_a_cosmetic_thread_leaves_the_part_as_it_is(tmp_path):
    with Study() as s:
        s.cylinder(0, 0, 0, 4 * mm, 30 * mm).thread((-5 * mm, -5 * mm, -1 * mm, 5 * mm, 5 * mm,
                                                     31 * mm), size="M8")
        s.fix("bottom").force("top", fz=100)
        s.mesh(2 * mm, "tet4")
        assert s.solve().max("displacement") > 0


def test_bracket_example_leaves_its_files(tmp_path):
    title = "Bracket from an outline, with a fillet"
    ns, out = run_example(title, str(tmp_path))
    assert out.startswith("max displacement ") and out.strip().endswith(" mm")
    assert float(out.split()[2]) > 0
    assert {"bracket.step", "bracket.vtk"} <= set(os.listdir(tmp_path))
    ents, box = probe(str(tmp_path / "bracket.step"))
    assert ents[3] == 1 and box == pytest.approx([0, 0, 0, 60, 30, 50], abs=1e-3)
    v = meshio.read(str(tmp_path / "bracket.vtk"))
    assert v.point_data["displacement"].shape == (len(v.points), 3)
    assert title in EXAMPLES


def test_a_part_with_a_stray_cut_is_exported_whole_with_a_warning(tmp_path):
    # the build stopped at the cut, and the export wrote nothing
    with Study() as s:
        s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
        s.cylinder(50 * mm, 80 * mm, 0, 2 * mm, 10 * mm, cut=True, name="Drill")
        path = str(tmp_path / "part.step")
        with pytest.warns(UserWarning) as caught:
            assert s.export(path) == path
    assert [str(w.message) for w in caught] == [
        "'Drill' cuts nothing from 'Body 1': the cut does not reach the body, so the part is "
        "built without it; move it onto the body, or remove it"]
    ents, box = probe(path)
    assert ents[3] == 1 and box == pytest.approx([0, 0, 0, 100, 40, 10], abs=1e-3)


def _record_of_the_top_front_edge(g):
    """The Design workspace's pick of the plate's top front edge (its name, point, box)."""
    from qorvane.cad import session
    ses = session.session()
    with ses.build_lock:
        part = kernel.build(json.loads(json.dumps(g)), 3, s=ses)
        tag = next(t for t, e in part.edges.items()
                   if abs(e.mid[0] - 50 * mm) < 1e-9 and abs(e.mid[1]) < 1e-9
                   and abs(e.mid[2] - 2 * mm) < 1e-9)
        return part.pick("edges", tag)


@pytest.mark.parametrize("case", ["thread", "record"])
def test_an_exported_part_is_the_part_the_mesh_is_made_of(tmp_path, case):
    # the export built without names: a thread found no face and the file held the part
    # only as far as the thread ("pick one cylindrical face for a thread"); an edge picked
    # in the Design workspace was found by its box, which on a plate 2 mm thick held the
    # bottom edge and the end edges too, and four edges were rounded for one
    import warnings

    from qorvane.geostore import open_geometry
    from qorvane.gui import _meshbuild

    with Study("static", "Plate") as s:
        s.box(0, 0, 0, 100 * mm, 50 * mm, 2 * mm if case == "record" else 10 * mm)
        if case == "thread":
            s.cylinder(20 * mm, 20 * mm, -1 * mm, 3 * mm, 12 * mm, cut=True, name="Bore")
            s.thread((17 * mm, 17 * mm, 0, 23 * mm, 23 * mm, 10 * mm))
            s.fillet((0, 0, 10 * mm, 100 * mm, 0, 10 * mm), 1 * mm)
        else:
            rec = _record_of_the_top_front_edge(s.project["geometry"])
            s.fillet((0, 0, 2 * mm, 100 * mm, 0, 2 * mm), 0.5 * mm)
            s.project["geometry"]["features"][-1]["params"]["edges"] = [rec]
        made = _meshbuild.geometry_from_project(s.project, all_faces=False)[0].measure()
        path = str(tmp_path / "part.step")
        with warnings.catch_warnings():
            warnings.simplefilter("error", PartialPart)
            s.export(path)
    assert open_geometry(path).measure() == pytest.approx(made, rel=1e-6)
    if case == "record":
        r = 0.5 * mm
        assert made == pytest.approx(100 * 50 * 2 * mm ** 3 - 100 * mm * r * r * (1 - math.pi / 4),
                                     rel=1e-6)
