"""Meshing, checking, solving and exporting studies with Gmsh and the solver library."""

import csv
import json
import math
import os

import meshio

import numpy as np
import pytest

from qorvane import stl, study
from qorvane.gui import i18n, project
from qorvane.gui.project import SOLIDS, new_project
from qorvane.study import Result, Study, mm

STEEL = SOLIDS["Structural steel (S275 / A36 type)"]


def bar(analysis="static"):
    """A 100 x 10 x 10 mm steel bar, fixed at x = 0, meshed coarsely."""
    s = Study(analysis, "Bar")
    s.box(0, 0, 0, 100 * mm, 10 * mm, 10 * mm).fix("left")
    s.project["mesh"]["size"] = 5 * mm
    return s


@pytest.fixture
def pulled():
    """The bar pulled along x by 1 kN."""
    s = bar().force("right", fx=1000)
    yield s
    s.close()


# -- meshing and checking ------------------------------------------------------------------

def test_mesh_writes_its_settings_and_keeps_them(pulled):
    m = pulled.mesh(0.006, "tet10", curvature=12)
    settings = pulled.project["mesh"]
    assert (settings["size"], settings["element"], settings["curvature"]) == (0.006, "tet10", 12)
    assert m is pulled._mesh and pulled._spec["kind"] == "file" and pulled.result is None
    assert {"left", "right", "top", "bottom", "front", "back"} <= set(m.sets)
    assert os.path.dirname(pulled._spec["path"]) == pulled._work
    assert pulled.check() == []


def test_a_mesh_option_given_as_a_numpy_number_is_saved_as_that_number(pulled, tmp_path):
    # stored as given, the project file's writer refused it ("Object of type int64 is not
    # JSON serializable"): a study meshed with a count read out of an array did not save
    pulled.mesh(np.float64(0.006), curvature=np.int64(12))
    settings = pulled.project["mesh"]
    assert settings["curvature"] == 12 and type(settings["curvature"]) is int
    with open(pulled.save(str(tmp_path / "bar.qorvane")), encoding="utf-8") as f:
        assert json.load(f)["mesh"] == settings
    assert pulled.meshed is not None


def test_a_refinement_computed_with_numpy_is_saved_as_its_numbers(pulled, tmp_path):
    # kept as an array, the study meshed and solved but did not save ("Object of type
    # ndarray is not JSON serializable")
    lo = np.zeros(3)
    box = {"box": np.concatenate([lo, [0.02, 0.01, 0.01]]), "size": np.float32(0.002)}
    pulled.mesh(boxes=[box])
    assert pulled.project["mesh"]["boxes"] == [{"box": [0, 0, 0, 0.02, 0.01, 0.01],
                                               "size": float(np.float32(0.002))}]
    with open(pulled.save(str(tmp_path / "bar.qorvane")), encoding="utf-8") as f:
        assert json.load(f)["mesh"] == pulled.project["mesh"]
    assert pulled.meshed is not None


def test_failed_meshing_keeps_the_old_settings_and_the_old_mesh(pulled):
    m, spec = pulled.mesh(), pulled._spec
    settings = dict(pulled.project["mesh"])
    with pytest.raises(ValueError, match="Element size"):
        pulled.mesh(-1)
    assert pulled.project["mesh"] == settings
    assert pulled._mesh is m and pulled._spec is spec
    with pytest.raises(TypeError, match="^the element size must be a number, not str 'coarse'$"):
        pulled.mesh("coarse", element="tet4")
    with pytest.raises(ValueError, match="^unknown mesh option 'curvatur'; the options are "):
        pulled.mesh(curvatur=12)
    assert pulled.project["mesh"] == settings


@pytest.mark.parametrize("option, message", [
    # the mesh's reader of numbers took True as 1: one element per circle, elements of 1 m
    ({"curvature": True}, "the mesh option curvature must be a number, not bool True"),
    ({"min_size": np.True_}, "the mesh option min_size must be a number, not bool True"),
    # within a refinement, a box or the layer too (a refinement of size True was no refinement)
    ({"refine": [{"name": "left", "size": True, "distance": 0.01}]},
     "the mesh option refine[0]['size'] must be a number, not bool True"),
    ({"boxes": [{"box": [0, 0, 0, 0.05, 0.01, 0.01], "size": 0.002},
                {"box": np.array([0, 0, 0, 1, 1, 1], dtype=bool), "size": 0.002}]},
     "the mesh option boxes[1]['box'][0] must be a number, not bool False"),
    ({"layer": {"on": True, "name": "left", "first": np.True_, "thickness": 0.01, "ratio": 1.2}},
     "the mesh option layer['first'] must be a number, not bool True"),
])
def test_a_numeric_mesh_option_of_true_is_refused(pulled, option, message):
    m, settings = pulled.mesh(), dict(pulled.project["mesh"])
    with pytest.raises(TypeError) as e:
        pulled.mesh(**option)
    assert str(e.value) == message
    assert pulled.project["mesh"] == settings and pulled._mesh is m
    pulled.mesh(optimise=False)                   # a switch takes True and False
    assert pulled.project["mesh"]["optimise"] is False


@pytest.mark.parametrize("reopened", [False, True])
def test_plasticity_switched_off_is_solved_elastic(pulled, tmp_path, reopened):
    # a saved static study with plasticity on opens as a plastic analysis, which was
    # solved elastoplastic whatever plastic(False) said (so was Study("plastic"))
    elastic = pulled.solve().max("ux")
    if reopened:
        pulled.plastic(True, 4)
        path = pulled.save(str(tmp_path / "bar.qorvane"))
        s = Study.from_project(project.load(path))
    else:
        s = Study.from_project(pulled.project)
        s.project["analysis"] = "plastic"
    assert s.project["analysis"] == "plastic"
    assert "eq_plastic_strain" in s.solve().fields
    r = s.plastic(False).solve()
    assert "eq_plastic_strain" not in r.fields and r.max("ux") == elastic
    assert s.project["analysis"] == "static"
    # and on again it is the elastoplastic solution
    assert "eq_plastic_strain" in s.plastic(True, 4).solve().fields


def test_solve_lists_the_problems_first(pulled, counts):
    pulled.material({"nu": 0.7}).force("nowhere", 1)
    with pytest.raises(ValueError) as e:
        pulled.solve()
    lines = str(e.value).split("\n")
    assert lines[0] == "the study cannot be solved yet:" and len(lines) == 3
    assert lines[1] == "- Poisson's ratio: must be between -1 and 0.5"
    assert lines[2].startswith("- Loads and supports refer to boundaries that the current mesh "
                               "does not have: nowhere")
    assert counts == {"mesh": 1, "solve": 0} and pulled.result is None


def test_pulled_bar_stretches_as_hand_calculation(pulled):
    r = pulled.solve()
    assert isinstance(r, Result) and pulled.result is r and r.mesh is pulled._mesh
    stretch = 1000 * 0.1 / (STEEL["E"] * 1e-4)
    assert r.max("ux") == pytest.approx(stretch, rel=0.02)
    assert r.value("max_displacement") == pytest.approx(r.max("displacement"))
    assert r.value("reactions")
    assert "Maximum displacement" in r.summary()


def test_a_field_changed_by_the_script_leaves_the_result_and_its_export(pulled, tmp_path):
    # the field was the result's own array: u *= 1000 (for millimetres) changed r.max("ux") and
    # the exported file a thousandfold
    r = pulled.solve()
    pulled.export(str(tmp_path / "before.csv"))
    top = r.max("ux")
    ux = r.field("ux")
    ux *= 1000.0
    assert r.max("ux") == top and ux.max() == 1000.0 * top
    pulled.export(str(tmp_path / "after.csv"))
    assert (tmp_path / "after.csv").read_bytes() == (tmp_path / "before.csv").read_bytes()


def test_mesh_is_remade_only_after_a_part_change(pulled, counts):
    first = pulled.solve()
    pulled.force("right", fx=2000).material({"E": 100e9}).gravity().plastic(False).modes(3)
    assert pulled.result is None
    second = pulled.solve()
    assert counts == {"mesh": 1, "solve": 2} and second is not first
    third = pulled.solve()
    assert third is not second and pulled.result is third and counts["mesh"] == 1
    pulled.name("end", (0.099, -1, -1, 1, 1, 1))  # the face at x = 100 mm, "right" until now
    assert pulled.result is None and pulled._mesh is None
    del pulled.project["bcs"]["right"]
    pulled.force("end", fx=1000).solve()
    assert counts == {"mesh": 2, "solve": 4} and "end" in pulled._mesh.sets


@pytest.mark.parametrize("edit", [
    lambda p: p["geometry"]["features"][0]["params"].update(dx=200 * mm),
    lambda p: p["mesh"].update(size=10 * mm),
])
def test_a_part_or_mesh_setting_edited_in_the_project_is_meshed_before_the_solve(
        pulled, counts, edit):
    # the solve went on with the mesh of the part and size as they were before the edit
    first = pulled.solve()
    edit(pulled.project)
    second = pulled.solve()
    assert counts == {"mesh": 2, "solve": 2}
    fresh = Study.from_project(pulled.project)
    try:
        assert second.max("ux") == fresh.solve().max("ux") != first.max("ux")
        assert len(pulled._mesh.nodes) == len(fresh._mesh.nodes)
    finally:
        fresh.close()
    pulled.project["bcs"]["right"]["fx"] = "2000"     # a load edited keeps the mesh
    assert pulled.solve().max("ux") == pytest.approx(2 * second.max("ux"), rel=1e-9)
    assert counts["mesh"] == 3                         # the fresh study's one


def test_the_check_after_an_edit_of_the_part_judges_the_mesh_the_solve_makes(pulled, counts):
    # the check named a face given in the project after the mesh as missing from "the current
    # mesh", which the solve makes again with that face
    pulled.mesh()
    pulled.project["geometry"]["names"] = [
        {"name": "tip", "how": "box", "box": [0.099, -1, -1, 1, 1, 1]}]
    del pulled.project["bcs"]["right"]
    pulled.force("tip", fx=1000)
    assert pulled.check() == [] and pulled.meshed is None
    assert pulled.solve().max("ux") > 0 and "tip" in pulled._mesh.sets
    assert counts == {"mesh": 2, "solve": 1}
    pulled.force("nowhere", 1)                       # the mesh in hand is current again
    assert pulled.check()[0].startswith("Loads and supports refer to boundaries that the "
                                        "current mesh does not have: nowhere")


def test_a_numpy_array_put_into_the_project_is_compared_by_its_values(pulled, counts, tmp_path):
    # a box computed with NumPy: the next solve and export failed as "The truth value of an
    # array with more than one element is ambiguous"
    pulled.name("tip", (0.099, -1, -1, 1, 1, 1))
    del pulled.project["bcs"]["right"]
    first = pulled.force("tip", fx=1000).solve()
    pulled.project["geometry"]["names"][0]["box"] = np.array([0.099, -1, -1, 1, 1, 1])
    pulled.export(str(tmp_path / "same.vtk"))                  # the same values: nothing again
    assert counts == {"mesh": 1, "solve": 1}
    pulled.project["geometry"]["names"][0]["box"] = np.array([-1, -1, 0.009, 1, 1, 1])
    assert pulled.check() == [] and pulled.meshed is None
    second = pulled.solve()                                    # the top face now
    assert counts == {"mesh": 2, "solve": 2} and second.max("ux") != first.max("ux")


def test_another_analysis_of_the_same_elements_edited_in_keeps_the_mesh(pulled, counts):
    # as the window keeps it: the part was meshed again for a modal run of the same tet10s
    pulled.material("Structural steel").solve()
    pulled.project["analysis"] = "modal"
    assert pulled.meshed is not None
    assert len(pulled.solve().value("frequencies")) == 6
    assert counts == {"mesh": 1, "solve": 2}


def test_an_export_after_an_edit_of_the_project_writes_its_answer(pulled, counts, tmp_path):
    # the result solved before the edit was written as the study's
    first = pulled.solve()
    pulled.project["bcs"]["right"]["fx"] = "3000"
    path = str(tmp_path / "r.csv")
    pulled.export(path)
    assert counts == {"mesh": 1, "solve": 2}
    assert pulled.result.max("ux") == pytest.approx(3 * first.max("ux"), rel=1e-9)
    pulled.export(str(tmp_path / "again.csv"))                 # nothing edited: no new solve
    assert counts["solve"] == 2
    pulled.project["name"] = "Bar, pulled harder"                # nor after a new name
    pulled.export(str(tmp_path / "renamed.csv"))
    assert counts["solve"] == 2
    assert open(path).read() == open(tmp_path / "again.csv").read()


def test_a_record_holding_nan_keeps_its_mesh_and_its_answer(pulled, counts, tmp_path):
    # a NaN never equals the NaN of the record's copy: each solve meshed again, each export
    # after a solve solved again, and meshed gave None right after mesh()
    pulled.project["mesh"]["notes"] = np.array([1.0, np.nan])
    pulled.project["readings"] = [float("nan"), np.float64("nan")]
    pulled.mesh()
    assert pulled.meshed is not None
    pulled.solve()
    pulled.export(str(tmp_path / "r.csv"))
    assert counts == {"mesh": 1, "solve": 1}
    # a tuple where the list was is still another record
    pulled.project["readings"] = tuple(pulled.project["readings"])
    pulled.export(str(tmp_path / "r.csv"))
    assert counts == {"mesh": 1, "solve": 2}


def test_an_export_after_a_mesh_put_in_by_hand_solves_on_it(pulled, counts, tmp_path):
    # the result of the old mesh was written with the new mesh's nodes ("all the input array
    # dimensions ... must match exactly", or a file of wrong rows at equal counts)
    pulled.solve()
    finer = bar()
    finer.project["mesh"]["size"] = 2.5 * mm
    pulled._mesh, pulled._spec = finer.mesh(), finer._spec
    path = tmp_path / "r.csv"
    pulled.export(str(path))
    assert counts == {"mesh": 2, "solve": 2} and pulled.result.mesh is pulled._mesh
    rows = list(csv.reader(open(path)))
    assert len(rows) - 1 == pulled._mesh.n_nodes
    # the summary named the counts and size of the mesh made before ("Mesh: 999 nodes")
    assert pulled.result.summary().endswith("\nMesh: %d nodes, %d cells (tet10)." % (
        pulled._mesh.n_nodes, pulled._mesh.n_cells))
    finer.close()


def test_a_mesh_put_in_by_hand_alone_is_not_exported_as_the_last_mesh_file(pulled, tmp_path):
    # the file of the last mesh() was copied as the mesh in hand (a 999-node file for a
    # 6615-node mesh); a study never meshed failed on "'NoneType' object has no attribute 'get'"
    pulled.mesh()
    finer = bar()
    finer.project["mesh"]["size"] = 2.5 * mm
    pulled._mesh = finer.mesh()
    message = ("the mesh in hand was put in without the description of its file (_spec); "
               "export the results (.vtk) instead")
    with pytest.raises(ValueError) as e:
        pulled.export(str(tmp_path / "m.msh"))
    assert str(e.value) == message and not (tmp_path / "m.msh").exists()
    fresh = bar()
    fresh._mesh = pulled._mesh
    with pytest.raises(ValueError) as e:
        fresh.export(str(tmp_path / "m.msh"))
    assert str(e.value) == message
    # put in with its description, the mesh's own file is written
    pulled._spec = finer._spec
    pulled.export(str(tmp_path / "m.msh"))
    assert len(meshio.read(str(tmp_path / "m.msh")).points) == pulled._mesh.n_nodes
    finer.close()
    fresh.close()


#: The README plate's peak von Mises stress, converged by refinement (tet10, 2 mm with
#: 0.4 mm at the hole, 104,000 nodes: 188.6 MPa; 3 mm with 1 mm there: 188.5 MPa).
PLATE_PEAK = 188.7e6


def test_the_readme_plate_solved_without_meshing_reads_its_peak():
    with Study("static", "Plate with a hole") as s:
        s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
        s.cylinder(50 * mm, 20 * mm, 0, 8 * mm, 10 * mm, cut=True)
        s.material("Aluminium alloy 6061-T6")
        s.fix("left").force("right", fx=20e3)
        r = s.solve()
        assert r.max("von_mises") == pytest.approx(PLATE_PEAK, rel=0.05)
        assert s.project["mesh"]["size"] == 0.004  # what the window fits: 100 mm / 25
        last = r.summary().split("\n")[-1]
        assert last.startswith("Mesh: %d nodes, " % len(r.mesh.nodes))
        assert "element size 0.004 m (fitted to the part" in last
        assert last.endswith(", 24 elements per circle.")
        s.mesh(6 * mm)  # a size of the user's is named as such
        assert "element size 0.006 m, 24 elements per circle." in s.solve().summary()


def _hole_divisions(mesh, centre, r):
    """Boundary edges of the mesh's facets lying on the circle (centre, r) in the plane."""
    x = np.asarray(mesh.nodes)[:, :2]
    on = np.abs(np.hypot(*(x - centre).T) - r) < 1e-7
    edges = set()
    for name in mesh.facet_set_names:
        for conn in mesh.facets(name).values():
            edges |= {(int(min(f[0], f[1])), int(max(f[0], f[1]))) for f in conn if on[f].all()}
    return len(edges)


@pytest.mark.parametrize("element", ["quad9", "tri6", "tri3"])
def test_a_2d_hole_gets_the_fitted_elements_per_circle_at_a_coarse_size(element):
    with Study("static", "Plate", dim=2) as s:
        s.rectangle(0, 0, 100 * mm, 40 * mm).disk(50 * mm, 20 * mm, 8 * mm, cut=True)
        coarse = _hole_divisions(s.mesh(20 * mm, element), (0.05, 0.02), 0.008)
        assert coarse >= 24  # 16 when circles had Gmsh's fewest points only
        finer = _hole_divisions(s.mesh(20 * mm, element, curvature=48), (0.05, 0.02), 0.008)
        assert finer >= 48 and finer > coarse


@pytest.mark.parametrize("label, set_name", [("left end", "left_end"), ("Stütze", "st_tze"),
                                             ("Hole", "hole")])
@pytest.mark.parametrize("named_first", [True, False])
def test_a_support_on_a_name_as_written_works_end_to_end(label, set_name, named_first):
    with Study("static", "Bar") as s:
        s.box(0, 0, 0, 100 * mm, 10 * mm, 10 * mm).force("right", fx=1000)
        s.project["mesh"]["size"] = 10 * mm
        face = (-1 * mm, -1, -1, 1 * mm, 1, 1)  # the face at x = 0
        if named_first:
            s.name(label, face).fix(label)
        else:
            s.fix(label).name(label, face)
        assert s.project["bcs"][set_name] == {"type": "fixed"} and label not in s.project["bcs"]
        m = s.mesh(element="tet4")
        assert set_name in m.sets and s.check() == []
        ux = s.solve().field("ux")
        held = np.abs(np.asarray(m.nodes)[:, 0]) < 1e-9
        assert ux.max() > 0 and held.any() and np.abs(ux[held]).max() == 0


@pytest.mark.parametrize("dim, box, plane", [
    # a box lying flat on the end face, one ending at its plane, one of its own extent
    (3, (0, 0, 0, 0, 10 * mm, 10 * mm), (0, 0.0)),
    (3, (-1, -1, -1, 0, 1, 1), (0, 0.0)),
    (3, (-5 * mm, 0, 0, 5 * mm, 10 * mm, 10 * mm), (0, 0.0)),
    (3, (0, 0, 10 * mm, 100 * mm, 10 * mm, 10 * mm), (2, 10 * mm)),
    (2, (0, 0, 0, 0, 10 * mm, 0), (0, 0.0)),                 # the end edge, at z = 0 as drawn
    (2, (-1, -1, 0, 1, 0, 0), (1, 0.0)),
    (3, (0, 0, 10 * mm, 99.9 * mm, 10 * mm, 10 * mm), None),  # 0.1 mm short of the top face
])
def test_a_box_drawn_to_a_face_s_own_extent_names_that_face(dim, box, plane):
    # Gmsh's boxes of faces are larger than the faces by OpenCASCADE's tolerance, so a box
    # with a side on a face's plane selected nothing: "boundary 'fixed_end' selects nothing"
    with Study("static", "Bar", dim) as s:
        if dim == 3:
            s.box(0, 0, 0, 100 * mm, 10 * mm, 10 * mm)
        else:
            s.rectangle(0, 0, 100 * mm, 10 * mm)
        s.name("fixed end", box)
        if plane is None:
            with pytest.raises(Exception, match="boundary 'fixed_end' selects nothing"):
                s.mesh(5 * mm)
            return
        m = s.mesh(5 * mm)
        axis, value = plane
        on = np.flatnonzero(np.abs(np.asarray(m.nodes)[:, axis] - value) < 1e-9)
        assert len(on) > 2 and np.array_equal(m.node_set("fixed_end"), on)


@pytest.mark.parametrize("dim, length", [(3, 0.5 * mm), (3, 10e-6), (2, 0.2 * mm)])
def test_the_faces_of_a_part_under_a_millimetre_are_named(dim, length):
    # Gmsh's boxes of entities are 1e-7 m larger than the entities at any size, and a
    # plane's slab of 1e-4 of the part's size fell short of that: "left", "right" and the
    # rest were missing from the mesh, and a named plane or box selected nothing
    h = length / 10
    with Study("static", "Pin", dim) as s:
        if dim == 3:
            s.box(0, 0, 0, length, h, h)
        else:
            s.rectangle(0, 0, length, h)

        def named(*planes):
            m = s.mesh(h / 2)
            for name, axis, value in planes:
                on = np.flatnonzero(np.abs(np.asarray(m.nodes)[:, axis] - value) < 1e-6 * h)
                assert len(on) > 2 and np.array_equal(m.node_set(name), on), name

        named(("left", 0, 0.0), ("right", 0, length), ("bottom", dim - 1, 0.0),
              ("top", dim - 1, h))
        # a box flat on the left end, a plane through the right one
        s.name("held", (0, 0, 0, 0, h, h if dim == 3 else 0))
        s.project["geometry"]["names"].append({"name": "pulled", "how": "x", "value": length})
        named(("held", 0, 0.0), ("pulled", 0, length))


def test_the_bore_of_a_plate_of_fifty_micrometres_is_named():
    # the cut's box grew by 1e-3 of the part's size, short of Gmsh's boxes of the bore's
    # faces (1e-7 m larger than them): the bore's faces fell into "boundary"
    L = 50e-6
    with Study("static", "Plate") as s:
        s.box(0, 0, 0, L, L, L / 4)
        s.cylinder(L / 2, L / 2, -L, L / 5, 3 * L, name="Bore", cut=True)
        m = s.mesh(L / 10)
        assert "boundary" not in m.sets
        x, y = np.asarray(m.nodes)[:, 0], np.asarray(m.nodes)[:, 1]
        on = np.flatnonzero(np.abs(np.hypot(x - L / 2, y - L / 2) - L / 5) < 1e-3 * L)
        assert len(on) > 8 and np.array_equal(m.node_set("bore"), on)


def _assert_volume_on_both_paths(project, want):
    """The part of ``project`` has the volume ``want`` as the mesh build makes it and as
    the design session builds it."""
    from qorvane.cad import kernel, session
    from qorvane.gui import _meshbuild
    geo, _names = _meshbuild.geometry_from_project(project, all_faces=False)
    assert geo.measure() == pytest.approx(want, rel=1e-6)
    ses = session.session()
    with ses.build_lock:
        part = kernel.build(json.loads(json.dumps(project["geometry"])), 3, s=ses)
        assert part.error is None
        vols = ses.one("model.getEntities", 3)
        got = sum(ses.call([("model.occ.getMass", [3, t]) for _, t in vols]))
    assert got == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize("kind, boxes", [
    ("fillet", [(0, 0, 0, 100 * mm, 0, 0)]),                    # drawn to the edge itself
    ("chamfer", [(0, 0, 20 * mm, 100 * mm, 0, 20 * mm)]),
    ("fillet", [(0, 0, 0, 100 * mm, 0, 0), (0, 0, 20 * mm, 100 * mm, 0, 20 * mm)]),
    ("fillet", [(-1 * mm, -1 * mm, -1 * mm, 101 * mm, 1 * mm, 1 * mm)]),   # as before
])
def test_a_script_s_edge_box_drawn_to_the_edge_takes_that_edge(kind, boxes):
    # Gmsh's boxes of edges are larger than the edges: a box lying on the edge found
    # nothing ("edge 1 was not found where it was picked; ... pick the edges again"), in the
    # mesh and in the Design workspace's build alike
    r = 2 * mm
    cut = (r * r - math.pi * r * r / 4) if kind == "fillet" else r * r / 2
    want = 100 * mm * (20 * mm * 20 * mm - len(boxes) * cut)
    with Study("static", "Bar") as s:
        s.box(0, 0, 0, 100 * mm, 20 * mm, 20 * mm)
        getattr(s, kind)(boxes[0], r)
        s.project["geometry"]["features"][-1]["params"]["edges"] = [list(b) for b in boxes]
        _assert_volume_on_both_paths(s.project, want)


@pytest.mark.parametrize("beside", [None, "record"])
def test_a_script_s_fillet_box_over_a_face_s_four_edges_rounds_all_four_on_every_path(beside):
    # the build without the design session rounds every edge inside the box; the session
    # took only the one nearest the box's middle: the Design workspace showed one rounded
    # edge, and so did the mesh once another feature held a pick by record
    from qorvane.gui import _meshbuild

    r = 2 * mm
    cut = r * r - math.pi * r * r / 4
    with Study("static", "Bar") as s:
        s.box(0, 0, 0, 100 * mm, 20 * mm, 20 * mm)
        s.fillet((-1 * mm, -1 * mm, 19 * mm, 101 * mm, 21 * mm, 21 * mm), r)
        alone = _meshbuild.geometry_from_project(s.project, all_faces=False)[0].measure()
        one_edge = 100 * mm * (20 * mm * 20 * mm - cut)
        # the three other edges take at least their straight runs
        assert alone < one_edge - (100 + 2 * 16) * mm * cut
        want = alone
        if beside:
            s.chamfer((0, 0, 0, 100 * mm, 0, 0), 1 * mm)
            s.project["geometry"]["features"][-1]["params"]["edges"] = [
                {"box": [-1 * mm, -1 * mm, -1 * mm, 101 * mm, 1 * mm, 1 * mm]}]
            want = alone - 100 * mm * (1 * mm) ** 2 / 2
        _assert_volume_on_both_paths(s.project, want)


@pytest.mark.parametrize("label", ["face_3", "Edge 2", "domain"])
def test_names_of_the_mesh_own_sets_are_refused_at_once(label):
    with Study() as s:
        s.box(0, 0, 0, 1, 1, 1)
        with pytest.raises(ValueError, match="is the name of a set the mesh makes itself"):
            s.name(label, (0, 0, 0, 1, 1, 1))
        assert not s.project["geometry"].get("names")


def test_solves_use_the_mesh_in_hand_and_its_fold_check(pulled, monkeypatch):
    from qorvane import meshmend
    from qorvane.gui import runner

    m = pulled.mesh()
    judged = []
    folded_over = meshmend.folded_over
    monkeypatch.setattr(meshmend, "folded_over", lambda mesh: judged.append(mesh)
                        or folded_over(mesh))

    def read_again(spec):
        raise AssertionError("the mesh was read again")
    monkeypatch.setattr(runner, "load_mesh", read_again)
    first = pulled.solve()
    second = pulled.solve()
    assert first.mesh is m and second.mesh is m and judged == []  # judged when meshed
    assert np.array_equal(first.field("von_mises"), second.field("von_mises"))
    assert runner.folded_cells(m) == 0 and judged == []


def test_a_run_reading_the_file_again_takes_the_fold_count_while_the_file_is_unchanged(
        pulled, monkeypatch):
    from qorvane import meshmend
    from qorvane.gui import runner

    pulled.mesh()
    spec, path = pulled._spec, pulled._spec["path"]
    assert spec["folded"]["cells"] == 0
    judged = []
    folded_over = meshmend.folded_over
    monkeypatch.setattr(meshmend, "folded_over", lambda mesh: judged.append(mesh)
                        or folded_over(mesh))
    runner.solve(pulled.project, spec)  # as the solver process: the mesh read from its file
    assert judged == []
    with pytest.raises(ValueError, match="^3 cells of the mesh are folded"):
        runner.solve(pulled.project, dict(spec, folded=dict(spec["folded"], cells=3)))
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))  # another file now
    runner.solve(pulled.project, dict(spec, folded=dict(spec["folded"], cells=3)))
    assert len(judged) == 1


def test_a_run_keeps_the_language_and_reports_in_english(pulled):
    assert i18n.set_language("de") == "de"
    try:
        r = pulled.solve()
        assert i18n.language() == "de"
        assert "Maximum displacement" in r.summary()
        pulled.material({"nu": 0.7})
        with pytest.raises(ValueError):
            pulled.solve()
        assert i18n.language() == "de"
    finally:
        i18n.set_language("en")


def test_closing_removes_the_work_folder_and_meshing_makes_a_new_one(pulled, tmp_path):
    r = pulled.solve()
    work = pulled._work
    pulled.close()
    assert not os.path.exists(work) and pulled._mesh is None and pulled.result is r
    path = str(tmp_path / "after.vtk")
    pulled.export(path)  # the kept result, on the mesh it was solved on
    assert len(meshio.read(path).points) == len(r.mesh.nodes)
    pulled.solve()
    assert pulled._work != work and os.path.isfile(pulled._spec["path"])


# -- export --------------------------------------------------------------------------------

def test_vtk_and_csv_of_a_static_result(pulled, tmp_path, counts):
    vtk = str(tmp_path / "bar.vtk")
    table = str(tmp_path / "bar.csv")
    assert pulled.export(vtk) == vtk and pulled.export(table) == table
    assert counts == {"mesh": 1, "solve": 1}
    r, mesh = pulled.result, pulled._mesh
    n = len(mesh.nodes)

    v = meshio.read(vtk)
    assert len(v.points) == n
    assert v.point_data["displacement"].shape == (n, 3)
    assert np.allclose(v.point_data["displacement"], r.raw["displacement"])
    assert np.allclose(v.point_data["von_mises"].ravel(), r.field("von_mises"))
    assert set(r.fields) <= set(v.point_data)

    with open(table, newline="", encoding="utf-8") as f:
        text = f.read()
    assert text.endswith("\r\n")
    rows = list(csv.reader(text.splitlines()))
    assert rows[0] == ["x (m)", "y (m)", "z (m)"] + r.fields
    assert len(rows) == n + 1
    got = np.array(rows[1:], dtype=float)
    assert np.allclose(got[:, :3], mesh.nodes, rtol=1e-8, atol=1e-15)
    k = 3 + r.fields.index("displacement")
    assert np.allclose(got[:, k], r.field("displacement"), rtol=1e-8)  # the total, not vectors


def test_csv_columns_and_number_format(pulled, tmp_path):
    mesh = pulled.mesh()
    n = len(mesh.nodes)
    values = np.zeros(n)
    values[:6] = [0.05, 5, 0, 123.456789, 1.23456789e9, 1e-7]
    raw = {"fields": {"t": {"loc": "node", "values": values},
                      "v": {"loc": "node", "values": np.ones((n, 3))},
                      "w": {"loc": "node", "values": [[1.0, 2.0]] * n},
                      "c": {"loc": "cell", "values": [1.0] * 3}},
           "displacement": None}
    pulled._result = Result(raw, mesh)
    path = tmp_path / "t.csv"
    pulled.export(str(path))
    rows = list(csv.reader(path.read_text(encoding="utf-8").splitlines()))
    assert rows[0] == ["x (m)", "y (m)", "z (m)", "t", "v_x", "v_y", "v_z", "w_x", "w_y"]
    assert [row[3] for row in rows[1:7]] == ["0.05", "5", "0", "123.456789", "1.23456789e+09",
                                             "1e-07"]
    assert rows[1][4:] == ["1", "1", "1", "1", "2"]


def test_csv_replaces_a_file_in_one_step(pulled, tmp_path):
    mesh = pulled.mesh()
    path = tmp_path / "t.csv"
    path.write_text("earlier", encoding="utf-8")
    pulled._result = Result({"fields": {"t": {"loc": "node", "values": [1.0, 2.0]}}}, mesh)
    with pytest.raises(ValueError):
        pulled.export(str(path))
    assert path.read_text(encoding="utf-8") == "earlier" and os.listdir(tmp_path) == ["t.csv"]


@pytest.mark.parametrize("case", ["read-only file", "link to a read-only file", "folder",
                                  "dangling link", "link to a file"])
def test_vtk_and_csv_exports_treat_a_target_alike(pulled, tmp_path, case):
    # the VTK file is written by the solver library, the table by the package: one set of
    # rules and sentences for both, also for the superuser
    pulled.solve()
    seen = {}
    for ext in (".vtk", ".csv"):
        folder = tmp_path / ext[1:]
        (folder / "out").mkdir(parents=True)
        path = folder / ("bar" + ext)
        real = folder / "out" / ("bar" + ext) if "link" in case else path
        if case == "folder":
            path.mkdir()
        elif case != "dangling link":
            real.write_text("old")
            real.chmod(0o444 if "read-only" in case else 0o644)
        if "link" in case:
            path.symlink_to(real)
        error = None
        try:
            pulled.export(str(path))
        except OSError as e:
            error = (isinstance(e, PermissionError), isinstance(e, IsADirectoryError),
                     str(e).replace(str(path), "{path}").replace("result" + ext, "result"))
        kept = real.read_text() if "read-only" in case else None
        names = [sorted(n.replace(ext, "") for n in os.listdir(f)) for f in (folder, folder / "out")]
        seen[ext] = error, kept, names
    assert seen[".vtk"] == seen[".csv"]
    error, kept, names = seen[".vtk"]
    if "read-only" in case:
        assert error == (True, False, "{path} is read-only; nothing was written: save under "
                         "another name, or make it writable first") and kept == "old"
    elif case == "folder":
        # Study.export refuses a folder before it writes anything
        assert error == (False, True, "'{path}' is a folder; give the name of a file in it, "
                         "such as '{path}/result'")
    else:
        assert error is None and names == [["bar", "out"], ["bar"]] and path.is_symlink()


def test_modal_vtk_holds_the_node_fields_and_the_mode_shapes(tmp_path):
    # The window's export writes the same file (one path): the shapes are what a
    # modal result is viewed by.
    with bar("modal").modes(2) as s:
        path = str(tmp_path / "modes.vtk")
        s.export(path)
        v = meshio.read(path)
        raw = s.result.raw
        assert raw.get("displacement") is None
        assert set(v.point_data) == {name for name, f in raw["fields"].items()
                                     if f["loc"] == "node"} | {"mode_1", "mode_2"}
        for i, mode in enumerate(raw["modes"], start=1):
            shape = np.asarray(mode["shape"])
            np.testing.assert_allclose(v.point_data["mode_%d" % i][:, :shape.shape[1]], shape,
                                       rtol=1e-6, atol=1e-12 * np.abs(shape).max())
        assert len(s.result.value("frequencies")) == 2


def test_mesh_export_copies_the_work_folder_file(pulled, tmp_path, counts):
    a, b = str(tmp_path / "a.msh"), str(tmp_path / "b.MSH")
    assert pulled.export(a) == a
    pulled.export(b)
    assert counts == {"mesh": 1, "solve": 0}
    with open(pulled._spec["path"], "rb") as f:
        work = f.read()
    assert os.path.dirname(pulled._spec["path"]) == pulled._work
    assert open(a, "rb").read() == work == open(b, "rb").read()
    assert meshio.read(a).points.shape[0] == len(pulled._mesh.nodes)


def test_mesh_export_of_a_mesh_made_in_memory(tmp_path):
    with Study.from_project(new_project("static", 3)) as s:
        with pytest.raises(ValueError, match=r"^this mesh was made in memory \(a simple box\); "
                                             r"export the results \(\.vtk\) instead$"):
            s.export(str(tmp_path / "m.msh"))
        assert os.listdir(tmp_path) == [] and s._spec["kind"] == "cuboid"


@pytest.mark.parametrize("name, ext", [("out.txt", ".txt"), ("out", ""), (".vtk", ""),
                                       ("out.vtk.bak", ".bak")])
def test_unknown_extensions_are_refused_before_solving(pulled, tmp_path, counts, name, ext):
    with pytest.raises(ValueError) as e:
        pulled.export(str(tmp_path / name))
    assert str(e.value) == ("unknown export format '" + ext
                            + "' (vtk, csv, step, brep, stl, msh, qorvane)")
    assert counts == {"mesh": 0, "solve": 0} and os.listdir(tmp_path) == []


def test_project_export_ignores_the_case_of_the_extension(pulled, tmp_path, counts):
    path = str(tmp_path / "Bar.QORVANE")
    assert pulled.export(path) == path
    from qorvane.gui import project
    assert project.load(path)["bcs"] == pulled.project["bcs"]
    assert counts == {"mesh": 0, "solve": 0}


@pytest.mark.parametrize("name", ["bar.qorvane", "bar.vtk", "bar.csv", "bar.step"])
def test_a_bytes_path_writes_the_file_it_names(pulled, tmp_path, name):
    # each failed as "can only concatenate str (not "bytes") to str"
    path = str(tmp_path / name)
    assert pulled.export(os.fsencode(path)) == path and os.listdir(tmp_path) == [name]
    if name.endswith(".qorvane"):
        assert pulled.save(os.fsencode(path)) == path


def test_stl_of_a_2d_study_is_refused_with_a_sentence(tmp_path):
    with Study("static", dim=2) as s:
        s.rectangle(0, 0, 0.1, 0.02)
        with pytest.raises(ValueError, match="export a 2D part as STEP or BREP"):
            s.export(str(tmp_path / "plate.stl"))
        assert os.listdir(tmp_path) == []


def test_a_study_without_a_part_fails_to_export_results(tmp_path):
    with Study() as s:
        with pytest.raises(ValueError):
            s.export(str(tmp_path / "r.vtk"))
        assert os.listdir(tmp_path) == [] and s.result is None


# -- 2D studies and imported parts ---------------------------------------------------------

def test_a_2d_study_refuses_a_force_out_of_its_plane():
    # the force along z was dropped and the study "solved" without a load
    with Study("static", "Strip", 2) as s:
        s.rectangle(0, 0, 0.1, 0.02).fix("left").force("right", fz=-1e6)
        with pytest.raises(ValueError) as e:
            s.solve()
        assert ("Force on 'right' fz: a 2D study has no direction for the value -1e+06."
                in str(e.value)) and s.result is None


_NO_SUPPORT = ("Add at least one support (fixed or prescribed displacement); otherwise the "
               "body is free to move and the solution is undefined")


def _held_strip(s):
    return s.rectangle(0, 0, 0.1, 0.02).fix("left")


@pytest.mark.parametrize("analysis, set_up, said", [
    ("static", lambda s: s.fix("left").force("right", fy=-10, fz=5),
     "Force on 'right' fz: a 2D study has no direction for the value 5."),
    ("modal", lambda s: s.fix("left").displacement("right", uy=0, uz=1e-3),
     "Displacement on 'right' uz: a 2D study has no direction for the value 0.001."),
    ("buckling", lambda s: s.fix("left")._bc("right", {"type": "traction", "tx": "-1e6",
                                                       "ty": "", "tz": "2"}),
     "Traction on 'right' tz: a 2D study has no direction for the value 2."),
    ("static", lambda s: s.fix("left").force("right", fy=-10).gravity((0, -9.81, 1)),
     "Gravity z: a 2D study has no direction for the value 1."),
    ("static", lambda s: s._bc("left", {"type": "force", "fx": "1", "fy": "", "fz": ""}),
     _NO_SUPPORT),
    ("modal", lambda s: s.displacement("left", uz=0), _NO_SUPPORT),
    ("thermal", lambda s: s._bc("left", {"type": "heat_flux", "q": "100"}),
     "Add a fixed temperature or a convection boundary"),
    ("cfd", lambda s: s._bc("left", {"type": "outlet", "p": ""}), "Nothing drives the flow"),
    ("cfd", lambda s: s._bc("left", {"type": "inlet", "vx": "1", "vy": "", "vz": "2"}),
     "Inlet velocity on 'left' vz: a 2D study has no direction for the value 2."),
    ("dynamics", lambda s: s.gravity((0, -9.81, -3)),
     "Gravity z: a 2D study has no direction for the value -3."),
    # a file's condition that holds a text (the run's check of numbers)
    ("static", lambda s: s.fix("left")._bc("right", {"type": "force", "fx": "abc", "fy": "",
                                                     "fz": ""}),
     "Force on 'right' fx: 'abc' is not a number"),
    ("thermal", lambda s: s._bc("left", {"type": "temperature", "t": "x"})._bc(
        "right", {"type": "convection", "h": "10", "t_inf": "20"}),
     "Temperature on 'left': 'x' is not a number"),
    ("transient", lambda s: s.fix("left").displacement("right", ux=1e-3),
     "Displacement on 'right': a transient run holds its supports at rest"),
    ("cfd", lambda s: s._bc("left", {"type": "inlet", "vx": "0.01"})._bc(
        "top", {"type": "wall", "t": "20", "q": "5"}), "Wall 'top': give a temperature or a "
     "heat flux, not both"),
])
def test_what_a_2d_study_is_refused_for_its_check_says(analysis, set_up, said):
    # the check said nothing (the study was ready), and solve() then failed in the run
    with Study(analysis, "Strip", 2) as s:
        s.rectangle(0, 0, 0.1, 0.02)
        set_up(s)
        s.mesh(0.01)
        problems = s.check()
        assert len(problems) == 1 and problems[0].startswith(said)
        with pytest.raises(ValueError) as e:
            s.solve()
        assert str(e.value) == "the study cannot be solved yet:\n- " + problems[0]
        assert s.result is None


@pytest.mark.parametrize("analysis, set_up", [
    # what the run leaves out or reads as nothing is no problem of the check
    ("modal", lambda s: _held_strip(s).force("right", fz=5)),
    ("static", lambda s: _held_strip(s).force("right", fy=-10, fz=-0.0).gravity((0, -9.81, 0))),
    ("static", lambda s: s.rectangle(0, 0, 0.1, 0.02).displacement("left", ux=0, uy=0)
     .force("right", fy=-10)),
    ("thermal", lambda s: s.rectangle(0, 0, 0.1, 0.02)._bc("left", {
        "type": "convection", "h": "10", "t_inf": "20"})),
    ("transient", lambda s: s.rectangle(0, 0, 0.1, 0.02).displacement("left", ux=0, uy=-0.0)
     .force("right", fy=-10).project["solver"].update(t_steps=3)),
    # outlets at different pressures drive the flow between them
    ("cfd", lambda s: s.rectangle(0, 0, 0.1, 0.02)._bc("left", {"type": "outlet", "p": "0.1"})
     ._bc("right", {"type": "outlet", "p": ""})),
])
def test_a_2d_study_its_run_takes_is_ready_by_its_check(analysis, set_up):
    with Study(analysis, "Strip", 2) as s:
        set_up(s)
        s.mesh(0.01)
        assert s.check() == []
        assert s.solve().raw["dim"] == 2


def test_plane_stress_plate_with_a_hole_cut(tmp_path):
    with Study("static", "Strip", 2) as s:
        s.rectangle(0, 0, 0.1, 0.02).disk(0.05, 0.01, 0.004, cut=True)
        s.fix("left").force("right", fx=100)
        r = s.solve()
        assert r.raw["dim"] == 2 and r.raw["displacement"].shape[1] == 2
        path = str(tmp_path / "strip.vtk")
        s.export(path)
        assert meshio.read(path).point_data["displacement"].shape[0] == len(s._mesh.nodes)


def cube_triangles(a):
    v = np.array([[0, 0, 0], [a, 0, 0], [a, a, 0], [0, a, 0],
                  [0, 0, a], [a, 0, a], [a, a, a], [0, a, a]], dtype=float)
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (2, 3, 7, 6), (1, 2, 6, 5), (0, 4, 7, 3)]
    return np.array([[v[q[0]], v[q[i]], v[q[i + 1]]] for q in quads for i in (1, 2)])


def test_import_an_stl_part_and_solve_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    stl.write_stl("cube_mm.stl", cube_triangles(20.0))
    with Study() as s:
        s.import_cad("cube_mm.stl", units="mm")
        (f,) = s.project["geometry"]["features"]
        assert (f["name"], f["kind"], f["op"]) == ("cube_mm", "stl", "add")
        assert f["params"]["file"] == str(tmp_path / "cube_mm.stl")
        assert f["params"]["bbox"] == pytest.approx([0, 0, 0, 0.02, 0.02, 0.02])
        s.import_cad(str(tmp_path / "cube_mm.stl"), name="again")
        assert s.project["geometry"]["features"][1]["name"] == "again"
        # a bytes path names the same file (its extension was refused as "b'.stl'")
        s.import_cad(os.fsencode(tmp_path / "cube_mm.stl"), units="mm", name="bytes")
        assert s.project["geometry"]["features"][2]["params"] == f["params"]
        del s.project["geometry"]["features"][1:]
        s.fix("bottom").force("top", fz=-100)
        s.mesh(5 * mm, "tet4")
        r = s.solve()
        assert r.max("displacement") > 0


def test_a_part_saved_again_since_the_mesh_is_meshed_again_by_solve(tmp_path, monkeypatch):
    """As the window meshes first a mesh out of date: the part file saved again by another
    program was solved on the mesh of its old shape."""
    monkeypatch.chdir(tmp_path)
    stl.write_stl("cube_mm.stl", cube_triangles(20.0))
    with Study() as s:
        s.import_cad("cube_mm.stl", units="mm")
        s.fix("bottom").force("top", fz=-100)
        s.mesh(5 * mm, "tet4")
        first = s.solve()
        mesh = s.meshed[0]
        assert np.asarray(mesh.nodes).max() == pytest.approx(0.02)
        s.solve()
        assert s.meshed[0] is mesh            # nothing changed: the same mesh
        before = os.stat("cube_mm.stl").st_mtime_ns
        longer = cube_triangles(20.0)
        longer[..., 0] *= 1.5                   # its top and bottom where they were
        stl.write_stl("cube_mm.stl", longer)
        os.utime("cube_mm.stl", ns=(before + 10**9, before + 10**9))
        second = s.solve()
        assert np.asarray(s.meshed[0].nodes).max(axis=0) == pytest.approx([0.03, 0.02, 0.02])
        assert second.max("displacement") != first.max("displacement")


@pytest.mark.parametrize("how", ["link pointed at another file", "file replaced"])
def test_a_part_read_through_a_link_pointed_elsewhere_is_meshed_again(tmp_path, monkeypatch,
                                                                      how):
    # the other file had the same size and time (as copies unpacked from one archive have):
    # the solve went on with the mesh of the file the link named before
    monkeypatch.chdir(tmp_path)
    longer = cube_triangles(20.0)
    longer[..., 0] *= 1.5
    stl.write_stl("v1.stl", cube_triangles(20.0))
    stl.write_stl("v2.stl", longer)                     # as many triangles: the same size
    stamp = os.stat("v1.stl").st_mtime_ns
    os.utime("v2.stl", ns=(stamp, stamp))
    os.symlink("v1.stl", "part.stl")
    with Study() as s:
        s.import_cad("part.stl", units="mm").fix("bottom").force("top", fz=-100)
        s.mesh(5 * mm, "tet4")
        first = s.solve()
        if how == "file replaced":
            os.replace("v2.stl", "v1.stl")
        else:
            os.remove("part.stl")
            os.symlink("v2.stl", "part.stl")
        second = s.solve()
        assert np.asarray(s.meshed[0].nodes).max(axis=0) == pytest.approx([0.03, 0.02, 0.02])
        assert second.max("displacement") != first.max("displacement")


@pytest.mark.parametrize("dim, name, error, match", [
    (2, "c.stl", ValueError, "an STL file describes a closed surface: use a 3D project"),
    (3, "c.obj", ValueError, r"cannot import '\.obj' files"),
    (3, "missing.stl", FileNotFoundError, ""),
    # facets without a solid line, cut inside the last coordinate
    (3, "cut.stl", ValueError, r"cut\.stl, line 5: the ASCII STL file ends in the middle of its "
                               r"last vertex line, 'vertex 0 1 0\.2': it was cut short"),
])
def test_import_failures_add_nothing(tmp_path, dim, name, error, match):
    stl.write_stl(str(tmp_path / "c.stl"), cube_triangles(1.0))
    (tmp_path / "c.obj").write_text("o")
    (tmp_path / "cut.stl").write_text("facet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                                      "vertex 1 0 0\nvertex 0 1 0.2")
    with Study(dim=dim) as s:
        with pytest.raises(error, match=match):
            s.import_cad(str(tmp_path / name))
        assert s.project["geometry"]["features"] == []


# A pressure of 1e300 failed as "linear solver failed ... NaN ...; check constraints for
# rigid-body modes", one of 1e-300 as not converged with a residual of 0.
@pytest.mark.parametrize("p, refusal", [
    (1e300, "Set 'right': the pressure of 1e+300 is too large to compute with"),
    (1e-300, None),
])
def test_a_pressure_past_the_arithmetic_is_refused_or_read_as_none(p, refusal):
    s = bar().pressure("right", p)
    try:
        if refusal is None:
            assert s.solve().max("displacement") == 0.0
        else:
            with pytest.raises(ValueError) as e:
                s.solve()
            assert str(e.value).startswith(refusal)
    finally:
        s.close()


def _strip(steps=None):
    """A steel strip 500 x 5 mm held at one end, 10 N suddenly applied at the other: its
    first period is 0.0613 s (16.3 Hz), a single mode that a step load lifts to twice its
    static deflection."""
    s = Study("transient", "Strip", dim=2)
    s.rectangle(0, 0, 0.5, 0.005).material("Structural steel (S275 / A36 type)")
    s.fix("left").force("right", fy=-10)
    if steps:
        s.project["solver"]["t_steps"] = steps
    return s


def test_a_transient_run_at_its_defaults_says_its_peak_is_at_the_last_step():
    # "dynamic amplification 1.423" with its peak at the last step (0.02 s) and no warning
    with _strip() as s:
        r = s.solve()
    summary = r.summary()
    assert "peak displacement 0.0002846 m at t = 0.02 s" in summary
    assert r.raw["warnings"] == [
        "The peak lies at the last step: the displacement may still be growing, so the peak "
        "and the amplification may be larger; the run (0.02 s) is shorter than the part's first "
        "period (0.06132 s, 16.31 Hz): run at least 614 steps of 0.0001 s to cover it."]
    assert r.raw["warnings"][0] in summary


def test_a_transient_run_over_two_periods_gives_the_single_mode_amplification():
    with _strip(steps=1220) as s:
        r = s.solve()
    assert r.value("peak") / r.value("static") == pytest.approx(2.0, abs=0.01)
    assert not r.raw.get("warnings") and "last step" not in r.summary()


def test_the_faces_a_cut_leaves_carry_its_name_as_the_module_text_says():
    # the text promised the side names for the outer faces, and a trimmed end was "box_2"
    assert 'leaves its new end face "box_3", not "right"' in study.__doc__
    with Study() as s:
        s.box(0, 0, 0, 100 * mm, 10 * mm, 10 * mm)
        s.box(60 * mm, 2 * mm, -1 * mm, 20 * mm, 6 * mm, 20 * mm, cut=True)  # a slot
        s.box(90 * mm, -1 * mm, -1 * mm, 20 * mm, 20 * mm, 20 * mm, cut=True)  # trims the end
        m = s.mesh(5 * mm, "tet4")
    assert {"box_2", "box_3", "left"} <= set(m.sets) and "right" not in m.sets
    end = np.asarray(m.nodes)[m.node_set("box_3")]
    assert np.allclose(end[:, 0], 0.09)


def test_the_zero_modes_of_a_partly_held_part_are_named_by_their_motions():
    # "mode 1: 0 Hz" three times, where the buckling refusal names the free motions
    with Study("modal", "Held in x") as s:
        s.box(0, 0, 0, 100 * mm, 20 * mm, 10 * mm).material("Structural steel (S275 / A36 type)")
        s.displacement("left", ux=0).modes(4)
        r = s.solve()
    free = ["translation in y", "translation in z", "rotation about x"]
    assert r.value("free_motions") == free
    lines = r.summary().splitlines()
    assert lines[1:4] == ["  mode %d: 0 Hz  (free: %s)" % (i + 1, m) for i, m in enumerate(free)]
    assert lines[4].startswith("  mode 4: ") and r.value("frequencies")[3] > 1000
    assert [m["label"] for m in r.raw["modes"]][:3] == [
        "Mode %d: 0 Hz (%s)" % (i + 1, m) for i, m in enumerate(free)]


def test_a_part_saved_again_taller_has_its_sides_named_on_the_new_shape(tmp_path, monkeypatch):
    """The box measured at import named the sides: a part saved again 1.5 times taller had
    no "top" (its plane cut no face), and the force on it was refused."""
    monkeypatch.chdir(tmp_path)
    stl.write_stl("cube_mm.stl", cube_triangles(20.0))
    with Study() as s:
        s.import_cad("cube_mm.stl", units="mm")
        s.fix("bottom").force("top", fz=-100)
        m = s.mesh(5 * mm, "tet4")
        assert np.asarray(m.nodes)[m.node_set("top")][:, 2] == pytest.approx(0.02)
        before = os.stat("cube_mm.stl").st_mtime_ns
        taller = cube_triangles(20.0)
        taller[..., 2] *= 1.5
        stl.write_stl("cube_mm.stl", taller)
        os.utime("cube_mm.stl", ns=(before + 10**9, before + 10**9))
        s.solve()
        m = s.meshed[0]
        for name, z in (("top", 0.03), ("bottom", 0.0)):
            nodes = np.asarray(m.nodes)[m.node_set(name)]
            assert len(nodes) > 4 and nodes[:, 2] == pytest.approx(z)
        right = np.asarray(m.nodes)[m.node_set("right")]
        assert right[:, 2].max() == pytest.approx(0.03)


def _as_floats(record):
    """The record as a program that writes every number as a float has it."""
    if isinstance(record, dict):
        return {k: _as_floats(v) for k, v in record.items()}
    if isinstance(record, list):
        return [_as_floats(v) for v in record]
    return float(record) if type(record) is int else record


@pytest.mark.parametrize("dim", [2, 3])
def test_a_study_of_a_record_with_its_whole_numbers_written_as_floats_solves_as_its_own(dim):
    """A record read from a file whose writer puts every number as a float ("dim": 3.0,
    "curvature": 24.0) without the window's opening: its study meshed with a traceback
    ("slice indices must be integers"), and the summary said "24.0 elements per circle"."""
    def studied(record):
        with Study.from_project(record) as s:
            s.mesh()
            r = s.solve()
            return s.project["dim"], r.max("displacement"), r.summary()

    with Study("static", "Plate", dim) as made:
        made.box(0, 0, 0, 0.1, 0.02, 0.01) if dim == 3 else made.rectangle(0, 0, 0.1, 0.02)
        made.fix("left").force("right", fx=1000)
        made.project["mesh"].update(size=0.005, curvature=24)
        record = json.loads(json.dumps(made.project))
    floated = _as_floats(record)
    got, want = studied(floated), studied(record)
    assert got == want and want[2].endswith(", 24 elements per circle.")
    assert type(floated["dim"]) is float  # a copy studied


@pytest.mark.parametrize("share, said", [(0.2, "stopped at 50 % of the applied loads"),
                                         (0.05, None)])
@pytest.mark.parametrize("ext", [".vtk", ".csv"])
def test_an_export_of_a_run_that_stopped_short_says_what_the_file_holds(tmp_path, share, said,
                                                                         ext):
    # the window's export said so in its log, a script's wrote the file without a word
    import warnings

    p = new_project("static", 2)
    p["geometry"]["simple"] = {"lx": 0.1, "ly": 0.1, "lz": 0.1}
    p["mesh"].update(element="quad9", nx=4, ny=4)
    p["mesh"].pop("grading", None)
    E, t = float(p["material"]["E"]), float(p["thickness"])
    p["bcs"] = {"left": {"type": "fixed"},
                "right": {"type": "force", "fx": -share * E * 0.1 * t, "fy": 0}}
    p["solver"].update(large_deflection=True, load_steps=2)
    s = study.Study.from_project(p)
    s.solve()
    path = tmp_path / ("result" + ext)
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        s.export(str(path))
    told = [str(w.message) for w in heard if issubclass(w.category, RuntimeWarning)]
    assert path.stat().st_size > 0
    if said:
        assert len(told) == 1 and said in told[0] and repr(str(path)) in told[0], told
    else:
        assert not told, told
