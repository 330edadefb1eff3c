"""Mesh building of projects without Gmsh: settings, specs, face names, folded cells, facets."""

import math
import os

import numpy as np
import pytest

from qorvane import Mesh
from qorvane.gui import _meshbuild as B
from qorvane.gui import runner as R
from qorvane.gui.project import new_project


def simple(dim=2, **mesh):
    p = new_project("static", dim)
    p["geometry"]["simple"] = {"lx": 2, "ly": 1, "lz": 0.5}
    p["mesh"].update(nx=20, ny=10, nz=4, element="quad4" if dim == 2 else "hex8")
    p["mesh"].pop("grading")
    p["mesh"].update(mesh)
    return p


def test_simple_rectangle_record(tmp_path):
    work = tmp_path / "w"
    mesh, spec = B.build_mesh(simple(), str(work))
    assert spec == {"kind": "rectangle", "lx": 2.0, "ly": 1.0, "nx": 20, "ny": 10,
                    "element": spec["element"], "grading": 0.0}
    assert list(spec) == ["kind", "lx", "ly", "nx", "ny", "element", "grading"]
    assert not work.exists()
    assert B.load_mesh(spec).nodes.shape == mesh.nodes.shape == (21 * 11, 3)


@pytest.mark.parametrize("element, grading", [("quad4", 1.5), ("tri3", -2), ("tri6", 0),
                                               ("quad9", "")])
def test_a_rectangle_clustered_where_its_elements_take_it(tmp_path, element, grading):
    _mesh, spec = B.build_mesh(simple(element=element, grading=grading), str(tmp_path))
    assert (spec["element"], spec["grading"]) == (element, float(grading or 0))


def test_simple_box_record(tmp_path):
    _mesh, spec = B.build_mesh(simple(3, nx=2, ny=3, nz=7.0), str(tmp_path))
    assert list(spec) == ["kind", "lx", "ly", "lz", "nx", "ny", "nz", "element"]
    assert (spec["lz"], spec["nz"]) == (0.5, 7)


@pytest.mark.parametrize("geometry, mesh, lines", [
    ({"lx": 0, "ly": "abc"}, {}, ["Length (x): must be greater than zero",
                                  "Height (y): 'abc' is not a number"]),
    ({}, {"nz": " "}, ["Divisions z: enter a number"]),
    ({}, {"nx": 0.5}, ["Divisions x: must be at least 1"]),
    # a fraction would mesh as the count below it
    ({}, {"nz": 7.9}, ["Divisions z: must be a whole number"]),
    ({}, {"ny": 10 ** 30}, ["Divisions y: must be at most 4294967295"]),
    ({}, {"grading": "junk"}, ["Wall clustering: 'junk' is not a number"]),
    # the library's words were "grading is available for tri3 and quad4 only"
    ({}, {"grading": 1.5, "element": "quad9"},
     ["Wall clustering: only linear elements (tri3, quad4) can be clustered: set it to 0 or "
      "choose one of those"]),
])
def test_simple_problems_in_one_error(tmp_path, geometry, mesh, lines):
    p = simple(**mesh)
    p["geometry"]["simple"].update(geometry)
    with pytest.raises(ValueError) as err:
        B.build_mesh(p, str(tmp_path))
    assert str(err.value).split("\n") == lines


@pytest.mark.parametrize("mesh, lines", [
    # the sentence named a "Minimum element size" the Mesh step does not show
    ({"min_size": "abc"}, ["Smallest size: 'abc' is not a number"]),
    ({"min_size": "inf", "curvature": 2.5}, ["Smallest size: must be finite",
                                             "Elements per circle: must be a whole number"]),
])
def test_built_part_problems_name_the_fields(tmp_path, mesh, lines):
    p = new_project("static", 3, blank=True)
    p["geometry"]["features"] = [{"name": "block", "kind": "box", "op": "add",
                                  "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1,
                                             "dz": 1}}]
    p["mesh"].update(size=0.5, **mesh)
    with pytest.raises(ValueError) as err:
        B.build_mesh(p, str(tmp_path))
    assert str(err.value).split("\n") == lines


def test_file_source_errors(tmp_path):
    p = simple(3)
    p["geometry"]["source"] = "file"
    for path in ("", str(tmp_path)):
        p["geometry"]["file"] = path
        with pytest.raises(ValueError, match="Choose an existing Gmsh .msh file"):
            B.build_mesh(p, str(tmp_path))


def test_load_mesh_kinds():
    a = B.load_mesh({"kind": "rectangle", "lx": 1, "ly": 1, "nx": 2, "ny": 3,
                     "element": "quad4"})
    assert a.nodes.shape[0] == 12
    with pytest.raises(ValueError, match="unknown mesh spec Rectangle"):
        B.load_mesh({"kind": "Rectangle"})


def test_spawned_process_loads_same_mesh():
    import multiprocessing as mp

    spec = {"kind": "cuboid", "lx": 1, "ly": 1, "lz": 1, "nx": 2, "ny": 3, "nz": 4,
            "element": "tet4"}
    here = B.load_mesh(spec)
    with mp.get_context("spawn").Pool(1) as pool:
        there = pool.apply(_counts, (spec,))
    assert there == (here.nodes.shape[0], len(here.cell_centres()))


def _counts(spec):
    m = B.load_mesh(spec)
    return m.nodes.shape[0], len(m.cell_centres())


# --- module table and face names ----------------------------------------------------------

def test_public_names_and_constants():
    ns = {}
    exec("from qorvane.gui.runner import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(R.__all__)
    from qorvane import geostore
    assert R.safe_name is geostore.safe_name and R.parse_points is geostore.parse_points
    pts, w = R._G3
    assert w.sum() == pytest.approx(2) and (w * pts ** 2).sum() == pytest.approx(2 / 3)


@pytest.mark.parametrize("name", ["build_mesh", "geometry_from_project", "load_mesh",
                                  "face_groups", "mesh_face_names", "sweep_layers",
                                  "folded_cells", "_without_folded_cells", "apply_face_names",
                                  "mesh_estimate"])
def test_the_runner_offers_the_mesh_builders_own_functions(name):
    assert getattr(R, name) is getattr(B, name)


def named(*records, refine=(), layer=None):
    p = new_project("static", 2, blank=True)
    p["geometry"]["names"] = list(records)
    p["mesh"]["refine"] = [{"name": n, "size": 0.01, "distance": 0.1} for n in refine]
    if layer:
        p["mesh"]["layer"] = layer
    return p


def test_face_groups_merge_and_convert():
    p = named({"name": "Inlet", "how": "faces", "faces": [1]},
              {"name": "Top", "how": "plane"},
              {"name": "inlet", "how": "faces", "faces": ["3", 4.0]})
    assert B.face_groups(p["geometry"]) == {"inlet": [3, 4]}


def test_mesh_face_names_and_trimming(monkeypatch):
    p = named({"name": "wall 1", "how": "faces", "faces": [2]},
              {"name": "other", "how": "faces", "faces": [5]},
              {"name": "Top", "how": "plane"},
              refine=["Wall 1", "Top"], layer={"on": True, "name": ""})
    assert B.mesh_face_names(p) == {"wall_1"}
    seen = []
    monkeypatch.setattr(B, "geometry_from_spec",
                        lambda g, dim, face_names, swept_layers: seen.append((g, face_names)))
    names_before = p["geometry"]["names"]
    B.geometry_from_project(p, all_faces=False)
    g, face_names = seen[-1]
    assert face_names and [r["name"] for r in g["names"]] == ["wall 1", "Top"]
    B.geometry_from_project(p)
    assert seen[-1] == (p["geometry"], True)
    assert p["geometry"]["names"] is names_before and len(names_before) == 3


def sweep_project(**mesh):
    p = new_project("static", 3, blank=True)
    p["mesh"].update(element="hex8", method="mapped")
    p["mesh"].update(mesh)
    p["geometry"]["features"] = ["one extrusion"]
    return p


@pytest.mark.parametrize("depth, size, layers", [
    (0.05, 0.01, 5), (0.05, 0.04, 2), (0.05, 0.02, 2), (0.045, 0.01, 4), (0.05, 0.0, 0)])
def test_sweep_layers(monkeypatch, depth, size, layers):
    monkeypatch.setattr(B, "single_extrusion", lambda g, dim: {"params": {"depth": depth}})
    monkeypatch.setattr(B, "extrusion_depth", lambda f: f["params"]["depth"])
    assert B.sweep_layers(sweep_project(), size) == layers


@pytest.mark.parametrize("change", [
    {"dim": 2}, {"element": "tet4"}, {"method": "free"}, {"local": [{"tags": [1]}]},
    {"faces": True}])
def test_no_sweep(monkeypatch, change):
    monkeypatch.setattr(B, "single_extrusion", lambda g, dim: {"params": {"depth": 1}})
    monkeypatch.setattr(B, "extrusion_depth", lambda f: 1.0)
    p = sweep_project(**{k: v for k, v in change.items() if k in ("element", "method",
                                                                   "local")})
    if "dim" in change:
        p["dim"] = 2
    if "faces" in change:
        p["geometry"]["names"] = [{"name": "a", "how": "faces", "faces": [1]}]
    assert B.sweep_layers(p, 0.1) == 0


# --- settings of the built geometry -------------------------------------------------------

class Recorder:
    def __init__(self):
        self.calls = []

    def edge_divisions(self, tags, n, progression=1.0):
        self.calls.append(("divisions", tags, n, progression))

    def local_size(self, kind, tags, size, distance=0.0):
        self.calls.append(("size", kind, tags, size, distance))


def test_sizes_refinements_and_local_controls():
    m = {"size": 0.1,
         "refine": [{"name": "Inlet A", "size": 1, "distance": 2},
                    {"name": "inlet_a", "size": 3, "distance": 4}],
         "boxes": [{"box": [-1, 0, 0, 1, 1, 1], "size": 0.2}],
         "local": [{"type": "divisions", "tags": ["3"], "n": 2.5},
                   {"type": "divisions", "tags": [3], "n": 3.5, "progression": 1.2},
                   {"tags": [7], "kind": "edges", "size": 0.01, "distance": -0.5}]}
    geo, problems = Recorder(), []
    size, refine, boxes = B._read_sizes(geo, m, problems)
    assert problems == [] and size == 0.1
    assert refine == {"inlet_a": (3.0, 4.0)}
    assert boxes == [([-1.0, 0.0, 0.0, 1.0, 1.0, 1.0], 0.2)]
    assert geo.calls == [("divisions", [3], 2, 1.0), ("divisions", [3], 4, 1.2),
                         ("size", "edges", [7], 0.01, 0.0)]


def test_setting_problems_in_order():
    m = {"size": 0, "boxes": [{"box": [0] * 6, "size": 1}, {"box": [0, 0, 0, 1, "x", 1],
                                                           "size": 1}],
         "local": [{"type": "divisions", "tags": [1], "n": ""},
                   {"type": "divisions", "tags": [2], "n": 3}]}
    geo, problems = Recorder(), []
    _size, _refine, boxes = B._read_sizes(geo, m, problems)
    assert problems == ["Element size: must be greater than zero",
                        "Refinement box 2: 'x' is not a number",
                        "Local mesh control 1: divisions: enter a number"]
    assert boxes == [] and geo.calls == [("divisions", [2], 3, 1.0)]


@pytest.mark.parametrize("tags, problem", [
    ([1.7], "Local mesh control 1: entity numbers: must be whole numbers, not 1.7"),
    (["x"], "Local mesh control 1: entity numbers: 'x' is not a number"),
    ([True], "Local mesh control 1: entity numbers: 'True' is not a number"),
    (3, "Local mesh control 1: entity numbers: must be a list of whole numbers"),
    (["4", 5.0, -2], None)])
def test_local_control_entity_numbers(tags, problem):
    """A local control is meshed on the entities typed, or refused with a sentence (1.7
    was meshed on the entity 1, a word failed with int()'s own message)."""
    m = {"size": 0.1, "local": [{"type": "divisions", "tags": tags, "n": 3},
                                {"kind": "edges", "tags": tags, "size": 0.01}]}
    geo, problems = Recorder(), []
    B._read_sizes(geo, m, problems)
    if problem is None:
        assert problems == [] and geo.calls == [("divisions", [4, 5, -2], 3, 1.0),
                                                ("size", "edges", [4, 5, -2], 0.01, 0.0)]
    else:
        assert problems == [problem, problem.replace("control 1", "control 2")]
        assert geo.calls == []


# --- folded cells -------------------------------------------------------------------------

@pytest.fixture
def folded(monkeypatch):
    """Meshes are stand-ins whose folded-cell count is their own number."""
    monkeypatch.setattr(B, "folded_cells", lambda mesh: mesh)


@pytest.mark.parametrize("element, method, dim, results, tries, note", [
    ("quad4", "mapped", 2, [0], [("free", "quad4")], "the free method"),
    ("hex8", "free", 3, [0], [("free", "tet10")], "quadratic tetrahedra (tet10)"),
    ("hex8", "mapped", 3, [ValueError, 0], [("free", "hex8"), ("free", "tet10")],
     "quadratic tetrahedra (tet10)"),
    ("tri3", "free", 2, [0], [("free", "tri6")], "quadratic triangles (tri6)"),
])
def test_remeshing_tries(folded, element, method, dim, results, tries, note):
    calls, out = [], iter(results)

    def run(meth, el):
        calls.append((meth, el))
        r = next(out)
        if isinstance(r, type):
            raise r("no")
        return r

    mesh, notes = B._without_folded_cells(3, run, method, element, dim)
    assert calls == tries and mesh == 0
    assert notes[0].startswith(f"3 cells of the {method} {element} mesh were folded")
    assert note in notes[0]


def test_clean_mesh_and_failed_tries(folded):
    assert B._without_folded_cells(0, None, "free", "tet4", 3) == (0, [])
    mesh, notes = B._without_folded_cells(5, lambda m, e: 2, "mapped", "quad4", 2)
    assert mesh == 5 and notes == ["5 cells of the mesh are folded (inverted): try a smaller "
                                   "element size, more elements per circle, or tetrahedra "
                                   "(tet10)."]


def test_failed_tries_restore_the_first_file(folded, tmp_path):
    msh = tmp_path / "geometry.msh"
    msh.write_text("first")

    def run(meth, el):
        msh.unlink(missing_ok=True)  # a Gmsh run removes the old file, then fails
        raise RuntimeError("Gmsh failed")

    mesh, _notes = B._remesh_keeping_file(4, run, "mapped", "hex8", 3, str(msh))
    assert mesh == 4 and msh.read_text() == "first"
    assert sorted(os.listdir(tmp_path)) == ["geometry.msh"]


@pytest.fixture
def qualities(monkeypatch):
    """Meshes are stand-ins named by a string; their cell qualities come from QUALITY."""
    import qorvane.quality as Q
    monkeypatch.setattr(Q, "cell_quality", lambda mesh: np.array(QUALITY[mesh]))


QUALITY = {"sliver": [0.8, 0.003, 0.5], "clean": [0.8, 0.4], "worse": [0.8, 0.001],
           "better": [0.8, 0.005], "folded": [0.8, -0.1]}
SMOOTHED = "on face meshes smoothed 10 times, which leaves none."
SMOOTHED_BETTER = "on face meshes smoothed 10 times, whose worst cell is better."
HXT = "with the HXT mesher, which has none."
BETTER = "with the HXT mesher, whose worst cell is better."


# runs: what each new try gives: the smoothed try first, then the same with Delaunay's face
# mesher, then the HXT tries
@pytest.mark.parametrize("first, element, method, dim, algorithm, runs, want, note", [
    ("sliver", "tet4", "free", 3, "auto", ["clean"], "clean", SMOOTHED),
    ("sliver", "tet10", "free", 3, "auto", ["clean"], "clean", SMOOTHED),
    ("sliver", "tet4", "free", 3, "auto", [RuntimeError, "clean"], "clean", SMOOTHED),
    ("sliver", "tet4", "free", 3, "auto", ["worse", "clean"], "clean", SMOOTHED),
    # HXT only when both smoothed tries leave slivers; its meshes differ from run to run
    ("sliver", "tet4", "free", 3, "auto", [RuntimeError, "worse", "clean"], "clean", HXT),
    ("sliver", "tet4", "free", 3, "auto", ["worse", "worse", "worse", RuntimeError, "clean"],
     "clean", HXT),
    ("sliver", "tet4", "free", 3, "auto", ["better", "worse", "worse", "folded", "worse"],
     "better", SMOOTHED_BETTER),
    ("sliver", "tet4", "free", 3, "auto", ["worse", "better", "worse", "folded", "worse"],
     "better", SMOOTHED_BETTER),
    ("sliver", "tet4", "free", 3, "auto", ["worse", "worse", "better", "worse", "folded"],
     "better", BETTER),
    ("sliver", "tet4", "free", 3, "auto", ["worse", "folded", RuntimeError, "worse", "worse"],
     "sliver", None),
    ("sliver", "tet4", "free", 3, "delaunay", [], "sliver", None),  # the user's choice
    ("sliver", "hex8", "free", 3, "auto", [], "sliver", None),
    ("sliver", "tri3", "free", 2, "auto", [], "sliver", None),
    ("clean", "tet4", "free", 3, "auto", [], "clean", None),
])
def test_slivers_mesh_again_smoothed_then_with_hxt(qualities, first, element, method, dim,
                                                   algorithm, runs, want, note):
    calls, out = [], iter(runs)

    def run(meth, el, **options):
        calls.append((meth, el, options))
        r = next(out)
        if isinstance(r, type):
            raise r("Gmsh failed")
        return r

    mesh, notes = B._without_slivers(first, run, method, element, dim, algorithm)
    assert mesh == want
    tries = [{"smoothing": B.SLIVER_SMOOTHING},
             {"smoothing": B.SLIVER_SMOOTHING, "face_algorithm": "delaunay"}]
    tries += [{"algorithm": "hxt"}] * B.SLIVER_TRIES
    assert calls == [(method, element, options) for options in tries[:len(runs)]]
    if note is None:
        assert notes == []
    else:
        assert notes == ["1 tetrahedra of the mesh were slivers (nearly flat); the part was "
                         "meshed again " + note]


@pytest.mark.parametrize("runs, want, kept", [
    (["clean"], "clean", "run 1"),
    (["better", "worse", "worse", "worse", "worse"], "better", "run 1"),
    (["worse", "better", "worse", "worse", "worse"], "better", "run 2"),
    (["worse", "worse", "worse", "better", "worse"], "better", "run 4"),
    (["worse", "worse", "worse", "worse", "worse"], "sliver", "first"),
])
def test_sliver_tries_leave_the_returned_mesh_in_the_file(qualities, monkeypatch, tmp_path,
                                                          runs, want, kept):
    monkeypatch.setattr(B, "folded_cells", lambda mesh: 0)
    msh = tmp_path / "geometry.msh"
    msh.write_text("first")
    out = iter(enumerate(runs, 1))

    def run(meth, el, **options):
        i, r = next(out)
        msh.write_text(f"run {i}")
        return r

    mesh, _notes = B._remesh_keeping_file("sliver", run, "free", "tet4", 3, str(msh))
    assert mesh == want and msh.read_text() == kept
    assert sorted(os.listdir(tmp_path)) == ["geometry.msh"]


def test_folded_cells_counts_zero_quality(monkeypatch):
    import qorvane.quality as Q
    monkeypatch.setattr(Q, "cell_quality", lambda mesh: np.array([1.0, 0.0, -0.5, np.nan]))
    assert B.folded_cells(Mesh.rectangle(2.0, 1.0, 2, 1, "tri3")) == 2


def test_folded_cells_counts_a_triangle_turned_over():
    # the centre node of a 2 x 2 grid pushed across the top edge: a triangle there turns
    # over, and keeps a positive quality once the mesh has renumbered them
    from qorvane.quality import cell_quality

    base = Mesh.rectangle(2.0, 2.0, 2, 2, "tri3")
    X = base.nodes.copy()
    X[4] = (1.8, 2.6, 0.0)
    mesh = Mesh.from_arrays(X, base.cells, "tri3")
    P = X[base.cells.astype(int)]
    turned = np.cross(P[:, 1, :2] - P[:, 0, :2], P[:, 2, :2] - P[:, 0, :2]) < 0
    assert turned.sum() >= 1 and (cell_quality(mesh) > 0).all()
    assert B.folded_cells(mesh) == turned.sum()
    assert B.folded_cells(base) == 0


# --- apply_face_names ---------------------------------------------------------------------

def test_face_names_need_a_base():
    spec = {"kind": "rectangle"}
    p = named({"name": "a", "how": "faces", "faces": [1]})
    assert B.apply_face_names(spec, p) == (spec, None) and B.apply_face_names(spec, p)[0] is spec


def test_face_names_only_used_by_settings(monkeypatch, tmp_path):
    p = named({"name": "wall", "how": "faces", "faces": [1]}, refine=["wall"])
    spec = {"kind": "file", "path": "b.msh", "base": "b.msh", "notes": []}
    new, mesh = B.apply_face_names(spec, p)
    assert new == spec and new is not spec and mesh is None
    monkeypatch.setattr(B.Mesh, "_read_flat", classmethod(lambda cls, path: ("read", path)))
    new, mesh = B.apply_face_names(dict(spec, path="named.msh"), p)
    assert new["path"] == "b.msh" and mesh == ("read", "b.msh")


# --- facet measures and geometry ----------------------------------------------------------

class Facets:
    """A mesh stand-in with one facet set and no cells."""

    def __init__(self, nodes, facets):
        self.nodes = np.asarray(nodes, float)
        self._facets = {k: np.asarray(v) for k, v in facets.items()}
        self.sets = ["s"]

    def facets(self, name):
        return self._facets

    def cells_by_type(self):
        return {}

    def cell_centres(self):
        return np.zeros((0, 3))


@pytest.mark.parametrize("nodes, facets, value", [
    ([[0, 0, 0], [3, 4, 0]], {"line2": [[0, 1]]}, 5.0),
    # the parabola y = 1 - x^2 (2.9579 long) by the solver's four-point rule along a line,
    # whose points are x^2 = 3/7 -+ 2/7 sqrt(6/5), weights (18 +- sqrt(30)) / 36
    ([[-1, 0, 0], [1, 0, 0], [0, 1, 0]], {"line3": [[0, 1, 2]]},
     (18 + math.sqrt(30)) / 18 * math.sqrt(1 + 4 * (3 / 7 - 2 / 7 * math.sqrt(1.2)))
     + (18 - math.sqrt(30)) / 18 * math.sqrt(1 + 4 * (3 / 7 + 2 / 7 * math.sqrt(1.2)))),
    ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], {"tri3": [[0, 1, 2]]}, 0.5),
    ([[0, 0, 0], [4, 0, 0], [3, 2, 0], [1, 2, 0]], {"quad4": [[0, 1, 2, 3]]}, 6.0),
    ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [.5, 0, 0], [.5, .5, 0], [0, .5, 0]],
     {"tri6": [[0, 1, 2, 3, 4, 5]]}, 0.5),
    ([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0], [1, 0, 0], [2, 1, 0], [1, 2, 0], [0, 1, 0],
      [1, 1, 0]], {"quad9": [list(range(9))]}, 4.0),
])
def test_exact_measures(nodes, facets, value):
    mesh = Facets(nodes, facets)
    assert R.boundary_measure(mesh, "s") == pytest.approx(value, rel=1e-9)
    assert type(R.boundary_measure(mesh, "s")) is float


@pytest.mark.parametrize("t, n", [("line2", 2), ("line3", 3), ("tri3", 3), ("tri6", 6),
                                  ("quad4", 4), ("quad9", 9)])
def test_shapes_sum_to_one(t, n):
    v = R._shape(t, 0.23, 0.31 if not t.startswith("line") else 0.0)
    assert len(v) == n and v.sum() == pytest.approx(1.0)


def test_edge_normal_points_out_of_its_cell():
    for cy, ny in ((1.0, -1.0), (-1.0, 1.0)):
        mesh = Facets([[0, 0, 0], [2, 0, 0], [1, cy, 0]], {"line2": [[0, 1]]})
        mesh.cells_by_type = lambda: {"tri3": (np.array([[0, 1, 2]]), np.array([0]))}
        mesh.cell_centres = lambda cy=cy: np.array([[1.0, cy / 3, 0]])
        c, n, a = R.facet_geometry(mesh, "s")
        assert np.allclose(c, [[1, 0, 0]]) and np.allclose(n, [[0, ny, 0]]) and a[0] == 2


def test_degenerate_facet_and_bad_type():
    c, n, a = R.facet_geometry(Facets([[0, 0, 0], [1, 0, 0], [2, 0, 0]],
                                      {"tri3": [[0, 1, 2]]}), "s")
    assert a[0] == 0 and np.all(n == 0)
    with pytest.raises(KeyError):
        R.facet_geometry(Facets([[0, 0, 0]] * 2, {"point": [[0, 1]]}), "s")


def test_face_table_of_a_rectangle():
    mesh = Mesh.rectangle(2, 1, 4, 2)
    rows = {name: (total, c) for name, total, c in R.face_table(mesh)}
    assert "domain" not in rows
    assert rows["top"][0] == pytest.approx(2) and np.allclose(rows["top"][1], [1, 1, 0])
    c, n, _a = R.facet_geometry(mesh, "left")
    assert np.allclose(n, [[-1, 0, 0]] * len(n))


class FakeGeo:
    """Meshes to its folded-cell count per elements per circle; records every run."""

    def __init__(self, folded, log, fail=()):
        self.folded, self.log, self.fail, self.notes = folded, log, fail, ["geo note"]

    def mesh(self, **kw):
        self.log.append((kw["method"], kw["element"], kw["curvature"]))
        if kw["curvature"] in self.fail:
            raise RuntimeError("Gmsh failed")
        return self.folded.get(kw["curvature"], 0)


@pytest.mark.parametrize("curvature, folded_by, fail, runs, last_note", [
    (0, {0: 2}, (), [("swept", "hex8", 0), ("swept", "hex8", 16)],
     "Circles were given 16 elements each"),
    (8, {}, (), [("swept", "hex8", 8)], "repeated in 5 layers"),
    (24, {24: 1}, (), [("swept", "hex8", 24), ("mapped", "hex8", 24), ("free", "hex8", 24),
                       ("free", "tet10", 24)], "1 cells of the mesh are folded"),
    (0, {}, (0, 16), [("swept", "hex8", 0), ("swept", "hex8", 16), ("mapped", "hex8", 0)],
     "geo note"),
])
def test_swept_candidates(folded, monkeypatch, tmp_path, curvature, folded_by, fail, runs,
                          last_note):
    log = []
    sweep_geo = FakeGeo(folded_by, log, fail)
    plain_geo = FakeGeo({24: 1}, log)
    monkeypatch.setattr(B, "sweep_layers", lambda p, size: 5)
    monkeypatch.setattr(B, "geometry_from_project", lambda p, all_faces, swept_layers:
                        (sweep_geo, []))
    p = sweep_project()
    p["geometry"]["features"] = []
    _mesh, notes = B._mesh_geometry(p, plain_geo, str(tmp_path), 0.01, {}, [], 0.0, curvature)
    assert log == runs
    assert last_note in notes[-1]


def _hex_pair():
    """Two hex8 cells side by side along x, and node numbers by position."""
    m = Mesh.cuboid(2.0, 1.0, 1.0, 2, 1, 1, element="hex8")
    at = {tuple(np.round(x, 6)): i for i, x in enumerate(m.nodes)}
    return m, lambda *pts: [at[tuple(float(c) for c in p)] for p in pts]


@pytest.mark.parametrize("corners, owner", [
    ([(1, 0, 0), (1, 1, 0), (1, 1, 1), (1, 0, 1)], 0),    # the shared face: the lower cell
    ([(2, 0, 0), (2, 1, 0), (2, 1, 1)], 1),               # three corners of the far face
    ([(0, 0, 0), (2, 1, 1)], None),                       # no cell holds both: their mean
    ([(0, 0, 0)], 0),
])
def test_owner_centres(corners, owner):
    m, nodes = _hex_pair()
    f = nodes(*corners)
    quad = nodes((0, 0, 0), (0, 1, 0), (0, 1, 1), (0, 0, 1))
    out = R._owner_centres(m, [np.array([quad]), np.array([f]), np.array([quad])])
    Z = m.cell_centres()
    want = m.nodes[f].mean(axis=0) if owner is None else Z[owner]
    assert np.array_equal(out[1], want)
    assert np.array_equal(out[0], Z[0]) and np.array_equal(out[2], Z[0])
    assert R._owner_centres(m, []).shape == (0, 3)


@pytest.mark.parametrize("mesh", [Mesh.rectangle(1.0, 0.5, 4, 3, "quad9"),
                                  Mesh.cuboid(1.0, 0.5, 0.5, 3, 2, 2, element="tet10")])
def test_facet_centroids_are_those_of_facet_geometry(mesh):
    for name in mesh.facet_set_names:
        assert np.array_equal(R.facet_centroids(mesh, name), R.facet_geometry(mesh, name)[0])
    with pytest.raises(ValueError):
        R.facet_centroids(mesh, "no such set")


@pytest.mark.parametrize("layer, message", [
    ({"first": "thin", "thickness": 0.01}, "the first-cell height of a boundary layer must be "
                                           "a number greater than zero, not 'thin'"),
    ({"thickness": 0.01}, "the first-cell height of a boundary layer must be a number greater "
                          "than zero, not None"),
    ({"first": 0.001, "thickness": 0.01, "ratio": ""}, "the growth ratio of a boundary layer "
                                                       "must be a number greater than zero, "
                                                       "not ''"),
])
def test_boundary_layer_values_of_a_project_are_refused_in_a_sentence(layer, message):
    from qorvane.geometry import Geometry
    p = new_project("cfd", 2)
    geo = Geometry()
    geo.name_faces("wall", [1])
    m = {"layer": dict(layer, on=True, name="wall")}
    with pytest.raises(ValueError) as e:
        B._boundary_layer(geo, p, m, 2)
    assert str(e.value) == message
