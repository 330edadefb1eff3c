"""Mesh building of built projects by the real Gmsh, read back with meshio."""

import math
import os

import numpy as np
import pytest

from qorvane import geometry
from qorvane.gui import _meshbuild as B
from qorvane.gui import runner as R
from qorvane.gui.project import new_project

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None and
                                not geometry.gmsh_api_available(), reason="needs Gmsh")


def F(kind, **params):
    return {"name": kind.title(), "kind": kind, "op": "add", "params": params}


def built(dim, *features, **mesh):
    p = new_project("static", dim, blank=True)
    p["geometry"]["features"] = list(features)
    p["mesh"].update(mesh)
    return p


BOX = F("box", x=0, y=0, z=0, dx=0.1, dy=0.04, dz=0.01)


def test_box_face_table(tmp_path):
    mesh, spec = R.build_mesh(built(3, BOX, element="tet4", size=0.01), str(tmp_path))
    assert spec["kind"] == "file" and spec["path"] == spec["base"]
    assert spec["path"] == str(tmp_path / "geometry.msh")
    import meshio
    assert len(meshio.read(spec["path"]).points) == mesh.nodes.shape[0]
    rows = {name: (a, c) for name, a, c in R.face_table(mesh)}
    # the part stands on z, the project's up axis
    want = {"left": (4e-4, [0, .02, .005]), "right": (4e-4, [.1, .02, .005]),
            "front": (1e-3, [.05, 0, .005]), "back": (1e-3, [.05, .04, .005]),
            "bottom": (4e-3, [.05, .02, 0]), "top": (4e-3, [.05, .02, .01])}
    for name, (area, centre) in want.items():
        assert rows[name][0] == pytest.approx(area, rel=1e-9)
        assert np.allclose(rows[name][1], centre, atol=1e-12)


def test_size_problems_before_gmsh(tmp_path):
    p = built(3, BOX, size=0, boxes=[{"box": [0, 0, 0, 1, "x", 1], "size": 1}])
    with pytest.raises(ValueError) as err:
        R.build_mesh(p, str(tmp_path / "w"))
    assert str(err.value).split("\n") == ["Element size: must be greater than zero",
                                          "Refinement box 1: 'x' is not a number"]
    assert not (tmp_path / "w").exists()


def test_refinement_box_makes_cells_smaller(tmp_path):
    plain = R.build_mesh(built(2, F("rectangle", x=0, y=0, width=1, height=1),
                               element="tri3", size=0.2), str(tmp_path / "a"))[0]
    fine = R.build_mesh(built(2, F("rectangle", x=0, y=0, width=1, height=1),
                              element="tri3", size=0.2,
                              boxes=[{"box": [0, 0, -1, 0.3, 0.3, 1], "size": 0.03}]),
                        str(tmp_path / "b"))[0]
    def inside(mesh):
        c = mesh.cell_centres()
        return np.count_nonzero((c[:, 0] < 0.3) & (c[:, 1] < 0.3))

    assert inside(fine) > 4 * inside(plain)


@pytest.mark.parametrize("counts, said", [((6,), None), ((6, 6), None),
                                          ((6, 8), "Facing edges of a four-sided face were "
                                                   "given different numbers of elements")])
def test_mapped_divisions_of_the_mesh_step_on_facing_edges(tmp_path, counts, said):
    # bottom edge, then the top edge facing it: one count carries across, two that
    # differ are named (Gmsh aborted, said as memory run out)
    local = [{"type": "divisions", "tags": [tag], "n": n, "progression": 1.0}
             for tag, n in zip((1, 3), counts)]
    p = built(2, F("rectangle", x=0, y=0, width=1, height=0.5), element="quad4", size=0.1,
              method="mapped", local=local)
    if said is not None:
        with pytest.raises(RuntimeError, match="^" + said):
            R.build_mesh(p, str(tmp_path))
        return
    mesh = R.build_mesh(p, str(tmp_path))[0]
    assert mesh.element == "quad4"
    for y in (0.0, 0.5):
        assert np.count_nonzero(np.abs(mesh.nodes[:, 1] - y) < 1e-9) == 7



@pytest.mark.parametrize("tag, n, said", [
    (1, 12, None), (1, 7, "The numbers of elements along the edges round a face of the "
                          "extruded profile"),
    *[(tag, 12, f"a number of elements along edges names edge {tag}, which is not an edge of "
                f"the extruded profile") for tag in range(6, 16)],
])
def test_divisions_of_the_mesh_step_in_a_swept_sketch(tmp_path, tag, n, said):
    # a sketch extruded with element layers: a count on an edge other than the profile's
    # was passed over, an odd one round the profile said "give a smaller element size"
    from qorvane.gui import templates
    p = templates.swept_plate_3d()
    p["mesh"]["local"] = [{"type": "divisions", "kind": "edges", "tags": [tag], "n": n,
                           "progression": 1.0}]
    if said is not None:
        with pytest.raises(RuntimeError, match="^" + said):
            R.build_mesh(p, str(tmp_path))
        return
    plain = templates.swept_plate_3d()
    mesh = R.build_mesh(p, str(tmp_path / "a"))[0]
    assert set(mesh.cells_by_type()) == {"hex8"}
    assert mesh.n_nodes != R.build_mesh(plain, str(tmp_path / "b"))[0].n_nodes

def test_a_cone_cut_from_a_block_with_a_box_and_elements_per_circle(tmp_path):
    # the tall cone's point took minutes to mesh and left thousands of flat tetrahedra
    from qorvane.quality import report
    block = F("box", x=-0.1, y=-0.1, z=-0.1, dx=0.2, dy=0.2, dz=0.2)
    cone = dict(F("cone", x=0, y=0, z=-0.05, ax=0, ay=0, az=0.08, r1=0.02, r2=0), op="cut")
    p = built(3, block, cone, element="tet4", size=0.01, curvature=24,
              boxes=[{"box": [1, 1, 1, 2, 2, 2], "size": 0.005}])
    mesh = R.build_mesh(p, str(tmp_path))[0]
    assert report(mesh, poor=0.1)["poor_cells"] == 0


def test_a_sweep_meshed_from_the_mesh_step_with_a_box_and_elements_per_circle(tmp_path):
    # the path's straight ends were taken for cones' points: the end faces were refined
    # to a hundredth of the element size
    from qorvane import sketch
    prof, path = sketch.new("XY"), sketch.new("XZ")
    sketch.circle(prof, 0, 0, 0.01)
    sketch.add_line(path, sketch.add_point(path, 0, 0), sketch.add_point(path, 0, 0.1))
    sweep = F("sweep", sketch=prof, path=path)
    box = dict(element="tet4", size=0.01, curvature=24,
               boxes=[{"box": [1, 1, 1, 2, 2, 2], "size": 0.005}])
    mesh = R.build_mesh(built(3, sweep, **box), str(tmp_path / "a"))[0]
    # the smallest size the part had before cones' points were looked for
    plain = R.build_mesh(built(3, sweep, min_size=1e-5, **box), str(tmp_path / "b"))[0]
    assert mesh.n_nodes == plain.n_nodes


def test_cylinder_lateral_area_tet10(tmp_path):
    r, h = 0.008, 0.01
    cyl = F("cylinder", x=0, y=0, z=0, ax=0, ay=0, az=h, r=r)
    areas = {}
    for el in ("tet10", "tet4"):
        # fine enough for the quadratic faces to carry the area within 1e-5
        p = built(3, cyl, element=el, size=0.0025)
        p["geometry"]["separate_faces"] = True
        mesh, _spec = R.build_mesh(p, str(tmp_path / el))
        areas[el] = max(a for _n, a, _c in R.face_table(mesh))
    exact = 2 * math.pi * r * h
    assert areas["tet10"] == pytest.approx(exact, rel=1e-5)
    assert areas["tet4"] < exact * (1 - 1e-3)


def test_face_names_regroup_without_meshing(tmp_path):
    p = built(3, BOX, element="tet4", size=0.02)
    p["geometry"]["auto_names"] = False
    p["geometry"]["separate_faces"] = True
    mesh, spec = R.build_mesh(p, str(tmp_path))
    faces = sorted(s for s in mesh.sets if s.startswith("face_"))
    number = int(faces[0].split("_")[1])
    before = os.path.getmtime(spec["base"])
    p["geometry"]["names"] = [{"name": "Fixed End", "how": "faces", "faces": [number]}]
    named_spec, named = R.apply_face_names(spec, p)
    assert "fixed_end" in named.sets and faces[0] not in named.sets
    assert os.path.basename(named_spec["path"]).startswith("named_")
    assert os.path.getmtime(spec["base"]) == before
    assert named.nodes.shape == mesh.nodes.shape
    import multiprocessing as mp
    with mp.get_context("spawn").Pool(1) as pool:
        there = pool.apply(_load_counts, (named_spec,))
    assert there == (named.nodes.shape[0], len(named.cell_centres()), True)
    other, _m = R.apply_face_names(spec, p)
    assert other["path"] != named_spec["path"]
    p["geometry"]["names"] = []
    back_spec, back = R.apply_face_names(named_spec, p)
    assert back_spec["path"] == spec["base"] and faces[0] in back.sets


def _load_counts(spec):
    mesh = R.load_mesh(spec)
    return mesh.nodes.shape[0], len(mesh.cell_centres()), "fixed_end" in mesh.sets


def test_boundary_layer_2d_flow(tmp_path):
    p = new_project("cfd", 2, blank=True)
    p["geometry"]["features"] = [F("rectangle", x=0, y=0, width=1, height=0.5)]
    p["geometry"]["names"] = [{"name": "Wall", "how": "y", "value": 0.0}]
    p["mesh"].update(element="tri3", size=0.1,
                     layer={"on": True, "name": "Wall", "first": 0.002, "thickness": 0.02})
    mesh, _spec = R.build_mesh(p, str(tmp_path))
    types = set(mesh.cells_by_type())
    assert "quad4" in types and "tri3" in types


def test_file_source_reads_the_mesh_unchanged(tmp_path):
    made, spec = R.build_mesh(built(2, F("rectangle", x=0, y=0, width=1, height=1),
                                    element="tri3", size=0.25), str(tmp_path / "w"))
    p = new_project("static", 2)
    p["geometry"].update(source="file", file=spec["path"])
    mesh, fspec = R.build_mesh(p, str(tmp_path / "x"))
    assert fspec == {"kind": "file", "path": spec["path"]}
    assert mesh.nodes.shape == made.nodes.shape and not (tmp_path / "x").exists()
    p["dim"] = 3
    with pytest.raises(ValueError, match="The file contains a 2D mesh but the project is 3D."):
        R.build_mesh(p, str(tmp_path / "x"))


def test_a_mesh_file_is_read_whatever_its_projects_element_choice_holds(tmp_path):
    # a mesh file's cells are its own, and its Mesh step shows no element to choose again:
    # a blank choice was refused as damaged
    made, spec = R.build_mesh(built(2, F("rectangle", x=0, y=0, width=1, height=1),
                                    element="tri3", size=0.25), str(tmp_path / "w"))
    p = new_project("static", 2)
    p["geometry"].update(source="file", file=spec["path"])
    p["mesh"]["element"] = ""
    mesh, fspec = R.build_mesh(p, str(tmp_path / "x"))
    assert fspec == {"kind": "file", "path": spec["path"]}
    assert np.array_equal(mesh.nodes, made.nodes)
    # a choice the mesher reads is still refused blank
    p["geometry"]["source"] = "simple"
    with pytest.raises(ValueError, match="setting 'mesh.element' is damaged"):
        R.build_mesh(p, str(tmp_path / "x"))


def test_swept_hexahedra_through_an_extrusion(tmp_path):
    from qorvane import sketch

    s = sketch.new("XY", 0.0)
    sketch.rectangle(s, 0, 0, 0.04, 0.03)
    ext = {"name": "Extrude", "kind": "extrude", "op": "add",
           "params": {"sketch": s, "depth": 0.05}}
    p = built(3, ext, element="hex8", method="mapped", size=0.01)
    assert R.sweep_layers(p, 0.01) == 5
    mesh, spec = R.build_mesh(p, str(tmp_path))
    assert set(mesh.cells_by_type()) == {"hex8"}
    assert any("repeated in 5 layers" in n for n in spec["notes"])
    z = np.unique(np.round(mesh.nodes[:, 2], 9))
    assert len(z) == 6


def test_folded_tries_leave_the_first_mesh_in_the_file(tmp_path, monkeypatch):
    monkeypatch.setattr(B, "folded_cells", lambda mesh: 1)  # no mesh is ever accepted
    p = built(2, F("rectangle", x=0, y=0, width=1, height=1), element="quad4", size=0.25)
    mesh, spec = R.build_mesh(p, str(tmp_path))
    assert spec["notes"][-1].startswith("1 cells of the mesh are folded")
    import meshio
    back = meshio.read(spec["path"])
    assert len(back.points) == mesh.nodes.shape[0]
    assert {c.type for c in back.cells} >= {"quad"}
    assert sorted(os.listdir(tmp_path)) == ["geometry.geo", "geometry.msh"]


def test_tunnel_zone_refines_body_and_wake(tmp_path):
    p = new_project("cfd", 2, blank=True)
    p["geometry"]["features"] = [F("disk", xc=0, yc=0, r=0.05)]
    p["geometry"]["didari"]["on"] = True
    p["mesh"].update(element="tri3", size=0.2)
    mesh, _spec = R.build_mesh(p, str(tmp_path))
    assert "body" in mesh.sets and "inlet" in mesh.sets
    body = R.boundary_measure(mesh, "body")
    assert body == pytest.approx(2 * math.pi * 0.05, rel=0.01)
    assert len(R.facet_geometry(mesh, "body")[0]) >= 20


def test_a_tunnel_round_a_body_of_ten_micrometres_names_the_body(tmp_path):
    """The body's box, grown by 1e-3 L, fell short of Gmsh's boxes of its faces (1e-7 m
    larger than them): "boundary 'body' selects nothing"."""
    p = new_project("cfd", 2, blank=True)
    p["geometry"]["features"] = [F("disk", xc=0, yc=0, r=5e-6)]
    p["geometry"]["didari"]["on"] = True
    p["mesh"].update(element="tri3", size=2e-5)
    mesh, _spec = R.build_mesh(p, str(tmp_path))
    assert {"body", "inlet", "outlet", "sides"} <= set(mesh.sets)
    assert R.boundary_measure(mesh, "body") == pytest.approx(2 * math.pi * 5e-6, rel=0.01)


@pytest.mark.parametrize("suppressed, rollback", [(True, None), (1, None), (False, 1)],
                         ids=["suppressed", "suppressed 1", "past the rollback bar"])
def test_a_feature_the_build_leaves_out_leaves_the_tunnels_mesh_as_without_it(
        tmp_path, suppressed, rollback):
    """The body's refined zone and the wake box were sized on the box of every feature: a
    suppressed plate downstream of the disk gave another mesh (7964 nodes for 6177) in the
    same tunnel."""
    def meshed(*features):
        p = new_project("cfd", 2, blank=True)
        p["geometry"].update(features=list(features), rollback=rollback)
        p["geometry"]["didari"]["on"] = True
        p["mesh"].update(element="tri3", size=0.2)
        folder = tmp_path / str(len(features))
        folder.mkdir()
        return R.build_mesh(p, str(folder))[0]

    disk = F("disk", xc=0, yc=0, r=0.05)
    spare = dict(F("rectangle", x=0.5, y=-0.05, width=0.1, height=0.1), suppressed=suppressed)
    got, want = meshed(disk, spare), meshed(disk)
    assert np.array_equal(got.nodes, want.nodes) and got.sets == want.sets


def _disk_tunnel(**settings):
    p = new_project("cfd", 2, blank=True)
    p["geometry"]["features"] = [F("disk", xc=0, yc=0, r=0.05)]
    p["geometry"]["didari"].update(on=True, **settings)
    p["mesh"].update(element="tri3", size=0.2)
    return p


@pytest.mark.parametrize("key, value, sentence", [
    ("body_size", "abc", "QorDidari: Element size at the body (0 = L/40): 'abc' is not a number"),
    ("wake_size", [1], "QorDidari: Element size in the wake (0 = L/15): '[1]' is not a number"),
    ("grow", None, "QorDidari: Cells grow to full size over (x L): enter a number"),
    ("wake_length", "", "QorDidari: Refined wake length (x L): enter a number"),
    ("grow", -2.0, "QorDidari: Cells grow to full size over (x L): enter a number that is not "
                   "negative"),
    ("body_size", 10 ** 400, "QorDidari: Element size at the body (0 = L/40): must be finite"),
], ids=["text", "list", "none", "blank", "negative", "400 digits"])
def test_a_tunnel_zone_setting_the_dialog_refuses_is_refused_naming_its_field(
        tmp_path, key, value, sentence):
    """A project file's zone setting that is no usable number ended meshing (window and
    script) in float()'s words ("could not convert string to float: 'abc'"), or meshed
    with a negative size."""
    with pytest.raises(ValueError) as e:
        R.build_mesh(_disk_tunnel(**{key: value}), str(tmp_path))
    assert str(e.value) == sentence


@pytest.mark.parametrize("value", [float("inf"), 10 ** 400], ids=["1e400", "400 digits"])
def test_an_endless_tunnel_distance_is_refused_in_the_tunnel_s_words(tmp_path, value):
    """It said "boundary 'inlet' selects nothing" (1e400 in the file) or "int too large to
    convert to float"."""
    with pytest.raises(ValueError) as e:
        R.build_mesh(_disk_tunnel(upstream=value), str(tmp_path))
    assert str(e.value) == "QorDidari: the upstream distance must be a finite number"


def test_tunnel_zone_settings_stored_as_texts_or_blank_mesh_as_their_numbers(tmp_path):
    """A blank element size is the dialog's 0 (L/40, L/15); a number as a text is that
    number."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    got = R.build_mesh(_disk_tunnel(body_size=None, wake_size="", grow="2", wake_length="3"),
                       str(tmp_path / "a"))[0]
    want = R.build_mesh(_disk_tunnel(body_size=0.0, wake_size=0.0, grow=2.0, wake_length=3.0),
                        str(tmp_path / "b"))[0]
    assert np.array_equal(got.nodes, want.nodes) and got.sets == want.sets


def test_part_one_element_thick_has_no_slivers(tmp_path):
    from qorvane.quality import cell_quality

    p = new_project("dynamics", 3, blank=True)
    p["geometry"]["features"] = [
        F("box", x=0.0, y=-0.015, z=0.0, dx=0.2, dy=0.03, dz=0.006),
        F("sphere", xc=0.18, yc=0.0, zc=0.022, r=0.012)]
    p["mesh"].update(element="tet4", size=0.006)
    mesh, spec = R.build_mesh(p, str(tmp_path))
    assert np.nanmin(cell_quality(mesh)) >= B.SLIVER
    import meshio
    assert len(meshio.read(spec["path"]).points) == mesh.nodes.shape[0]


_BUILD_IN_A_NEW_PROCESS = """
import json, sys
from qorvane.gui import runner as R
from qorvane.quality import cell_quality
p = json.loads(sys.argv[1])
mesh, spec = R.build_mesh(p, sys.argv[2])
print(json.dumps({"nodes": mesh.nodes.tolist(), "worst": float(min(cell_quality(mesh))),
                  "notes": spec["notes"]}))
"""


def test_sliver_remesh_repeats_in_new_processes_and_folders(tmp_path):
    # the beam of this part is one element thick: its first mesh holds a sliver
    import json
    import subprocess
    import sys

    p = built(3, F("box", x=0.0, y=-0.015, z=0.0, dx=0.2, dy=0.03, dz=0.006),
              F("sphere", xc=0.18, yc=0.0, zc=0.022, r=0.012), element="tet4", size=0.006)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=root)
    builds = []
    for folder in (tmp_path / "a", tmp_path / "b" / "deeper"):
        proc = subprocess.run([sys.executable, "-c", _BUILD_IN_A_NEW_PROCESS, json.dumps(p),
                               str(folder)], env=env, cwd=root, capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr
        builds.append(json.loads(proc.stdout))
    a, b = builds
    assert a["notes"] == b["notes"] == [
        "1 tetrahedra of the mesh were slivers (nearly flat); the part was meshed again on "
        "face meshes smoothed 10 times, which leaves none."]
    assert np.array_equal(np.array(a["nodes"]), np.array(b["nodes"]))
    assert a["worst"] == b["worst"] >= B.SLIVER


@pytest.mark.parametrize("record, up", [
    ({"format": 3, "bcs": {"top": {"type": "fixed"}}}, 2),
    ({"format": 2, "bcs": {"left": {"type": "fixed"}}}, 2),
    # a file of an earlier version that holds a condition on its y-named top keeps it
    ({"format": 2, "bcs": {"top": {"type": "fixed"}}}, 1),
    ({"format": 2, "mesh": {"refine": [{"name": "front", "size": 0.005, "distance": 0.01}]}}, 1),
])
def test_faces_are_named_by_the_up_axis_and_older_files_keep_theirs(tmp_path, record, up):
    import json

    from qorvane.gui import project as P
    rec = {"analysis": "static", "dim": 3, "geometry": {"source": "build", "features": [BOX]}}
    rec.update(record)
    rec["mesh"] = dict(rec.get("mesh", {}), element="tet4", size=0.01)
    path = tmp_path / "p.qorvane"
    path.write_text(json.dumps(rec))
    p = P.load(str(path))
    assert P.up_axis(p) == up
    mesh, _spec = R.build_mesh(p, str(tmp_path / "m"))
    centres = {name: c for name, _a, c in R.face_table(mesh)}
    hi = (0.1, 0.04, 0.01)
    assert centres["top"][up] == pytest.approx(hi[up])
    assert centres["bottom"][up] == pytest.approx(0.0, abs=1e-12)
