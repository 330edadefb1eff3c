"""Memory: readers that take less than the file they read, a mesh that would not fit
refused before Gmsh starts, and every MemoryError of opening or meshing in one
sentence (the solver's)."""
import json
import math
import os
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

from qorvane import stl
from qorvane.gui import project as P
from qorvane.gui import _meshbuild, runner
from qorvane.hostreport import NOT_ENOUGH_MEMORY
from qorvane.study import Study
from tests._support import ROOT


def test_an_ascii_stl_is_read_in_less_memory_than_its_size(tmp_path):
    rng = np.random.default_rng(5)
    t = rng.random((20000, 3, 3))
    path = tmp_path / "a.stl"
    with open(path, "w") as f:
        f.write("solid a\n")
        for tri in t:
            f.write(" facet normal 0 0 1\n  outer loop\n")
            for v in tri:
                f.write("   vertex %.9e %.9e %.9e\n" % tuple(v))
            f.write("  endloop\n endfacet\n")
        f.write("endsolid a\n")
    tracemalloc.start()
    try:
        got = stl.read_stl(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert np.abs(got - t).max() < 1e-8
    # the numbers themselves are a third of the text; a list of tuples was nine times it
    assert peak < path.stat().st_size


_CHILD = r"""
import json, resource, sys
from qorvane import geostore
from qorvane.gui import project
what, path = sys.argv[1], sys.argv[2]
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 30_000_000, resource.RLIM_INFINITY))
try:
    (geostore.load_qvgeo if what == "geometry" else project.load)(path)
    print(json.dumps({"ok": True}))
except MemoryError as e:
    print(json.dumps({"type": "MemoryError", "text": str(e)}))
"""


@pytest.mark.parametrize("what, head", [
    ("geometry", '{"format": "qorvane-geometry", "dim": 3, "geometry": {"names": "'),
    ("project", '{"analysis": "static", "name": "'),
])
def test_a_file_too_large_for_the_memory_gives_the_sentence(tmp_path, what, head):
    path = tmp_path / "big.json"
    with open(path, "w") as f:
        f.write(head + "x" * 60_000_000 + '"}}')
    env = dict(os.environ, PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", _CHILD, what, str(path)], env=env, cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == {"type": "MemoryError",
                                                        "text": NOT_ENOUGH_MEMORY}


def test_a_mesh_that_would_not_fit_is_refused_before_meshing(monkeypatch):
    s = Study("static", "Block")
    s.box(0, 0, 0, 1, 1, 1)
    started = []
    monkeypatch.setattr(_meshbuild, "_build_mesh", lambda *a: started.append(a))
    with pytest.raises(MemoryError) as e:
        s.mesh(size=1e-7)
    assert str(e.value).startswith("meshing would make about 4.5e+21 cells and need about "
                                   "2.25e+15 GB of memory, more than the ")
    assert str(e.value).endswith("of this computer: give a larger element size (or fewer "
                                 "divisions)")
    assert started == []
    s.close()


_WHOLE = [-1, -1, -1, 1, 1, 1]


@pytest.mark.parametrize("settings, ending", [
    # a refinement box over the part at 0.1 mm: Gmsh ran for minutes towards 45 GB
    ({"boxes": [{"box": [0, 0, 0, 0.1, 0.1, 0.1], "size": 0.01},
                {"box": _WHOLE, "size": 1e-4}]},
     "9e+07 cells and need about 45 GB of memory, more than the 23 GB of this computer: "
     "give refinement box 2 a larger size"),
    # a billion elements along two edges: Gmsh was killed once the memory ran out
    ({"local": [{"type": "size", "kind": "edges", "tags": [3], "size": 0.001},
                {"type": "divisions", "kind": "edges", "tags": ["1", -2], "n": 1e9}]},
     "1.67e+08 cells and need about 83 GB of memory, more than the 23 GB of this computer: "
     "give local mesh control 2 fewer divisions"),
    ({"boxes": [{"box": [0.05, -1, -1, 1, 1, 1], "size": 1e-4}]}, None),  # half the part
    ({"boxes": [{"box": [2, 2, 2, 3, 3, 3], "size": 1e-9}]}, None),  # beside the part
    ({"boxes": [{"box": _WHOLE, "size": 0.01}]}, None),  # coarser than the element size
    ({"boxes": [{"box": _WHOLE[:5], "size": 1e-9}]}, None),  # refused by the mesh itself
    ({"local": [{"type": "divisions", "kind": "edges", "tags": [1.5], "n": 1e12}]}, None),
])
def test_refinements_finer_than_the_memory_are_refused_before_meshing(monkeypatch, settings,
                                                                      ending):
    s = Study("static", "Bar")
    s.box(0, 0, 0, 0.1, 0.02, 0.01)
    p = dict(s.project, mesh=dict(s.project["mesh"], size=0.005, **settings))
    problem = _meshbuild.mesh_memory_problem(p, 23e9)
    if ending is None:
        assert problem is None
    else:
        assert problem == "meshing would make about " + ending
        # the script's mesh is refused with it before Gmsh starts
        started = []
        monkeypatch.setattr(_meshbuild, "_build_mesh", lambda *a: started.append(a))
        monkeypatch.setattr(_meshbuild.hostreport, "total_ram", lambda: 23e9)
        with pytest.raises(MemoryError) as e:
            s.mesh(size=0.005, **settings)
        assert str(e.value) == problem and started == []
    s.close()


@pytest.mark.parametrize("size, box_size, refused", [
    (1e-6, 1e-7, True),  # a size too fine stays refused beside a box finer still
    (1e-6, None, True),
    (0.005, 1e-7, False),  # a box too fine is Generate's refusal, not the size field's
])
def test_the_size_fields_memory_check_judges_the_size_whatever_the_boxes(size, box_size,
                                                                          refused):
    s = Study("static", "Bar")
    s.box(0, 0, 0, 0.1, 0.02, 0.01)
    boxes = [] if box_size is None else [{"box": _WHOLE, "size": box_size}]
    p = dict(s.project, mesh=dict(s.project["mesh"], size=size, boxes=boxes))
    problem = _meshbuild.mesh_memory_problem(p, 23e9, of_size=True)
    if refused:
        assert problem.endswith("of this computer: give a larger element size (or fewer "
                                "divisions)")
    else:
        assert problem is None
    s.close()


@pytest.mark.parametrize("size, refused", [(1e-200, True), (1e300, False)])
def test_a_size_whose_power_leaves_the_floats_is_estimated(monkeypatch, size, refused):
    # the cube of the size under- or overflowed: ZeroDivisionError or OverflowError came out
    # of the estimate, past the Mesh step's handler and the script's mesh()
    s = Study("static", "Block")
    s.box(0, 0, 0, 1, 1, 1)
    s.project["mesh"]["size"] = size
    cells, need = runner.mesh_estimate(s.project)
    assert (cells, need) == ((1e300, 5e302) if refused else (0.0, 0.0))
    problem = _meshbuild.mesh_memory_problem(s.project, 1e12)
    assert (problem is not None) == refused
    if refused:
        assert problem.startswith("meshing would make about 1e+300 cells and need about "
                                  "5e+293 GB of memory, more than the 1000 GB of this computer")
    s.close()


@pytest.mark.parametrize("source, settings, cells", [
    ("simple", {"nx": 1000, "ny": 1000, "nz": 1000, "element": "hex8"}, 1e9),
    ("simple", {"nx": 100, "ny": 100, "nz": 10, "element": "tet4"}, 6e5),
])
def test_the_estimate_of_a_shape_of_divisions_is_its_cell_count(source, settings, cells):
    p = P.new_project("static", 3)
    p["geometry"]["source"] = source
    p["mesh"].update(settings)
    assert runner.mesh_estimate(p)[0] == cells
    assert _meshbuild.mesh_memory_problem(p, 1e12) is None
    assert _meshbuild.mesh_memory_problem(p, 1e6).startswith("meshing would make about")


def test_a_memory_error_while_meshing_gives_the_sentence(monkeypatch, tmp_path):
    def exhausted(*a):
        raise MemoryError()

    monkeypatch.setattr(_meshbuild, "_build_mesh", exhausted)
    with pytest.raises(MemoryError) as e:
        runner.build_mesh(P.new_project("static", 2), str(tmp_path))
    assert str(e.value) == NOT_ENOUGH_MEMORY


_BUILD_CHILD = r"""
import json, resource, sys
from qorvane import geostore, hostreport
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 300_000_000, resource.RLIM_INFINITY))
hostreport.available_ram = lambda: 300e6
g = json.loads(sys.argv[1])
try:
    geostore.geometry_from_spec(g, int(sys.argv[2]), hooks=geostore.BuildHooks())
    print(json.dumps({"ok": True}))
except BaseException as e:
    print(json.dumps({"type": type(e).__name__, "memory": isinstance(e, MemoryError),
                      "index": getattr(e, "index", None), "text": str(e)}))
"""

_BOX = {"name": "B", "kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 0.01, "dy": 0.01,
                                               "dz": 0.01}}


@pytest.mark.parametrize("feats, dim, text", [
    ([_BOX, {"name": "P", "kind": "pattern_linear",
             "params": {"source": "B", "count": 1e20, "spacing": 0.02}}], 3,
     "pattern 'P': 99999999999999999999 copies need about 4e+13 GB of memory, more than the "
     "0.3 GB free on this computer: give fewer instances"),
    ([_BOX, {"name": "P", "kind": "pattern_circular", "params": {"source": "B", "count": 1e20}}],
     3, "pattern 'P': 99999999999999999999 copies need about 4e+13 GB of memory, more than "
     "the 0.3 GB free on this computer: give fewer instances"),
    ([{"name": "N", "kind": "naca", "params": {"code": "0012", "points": 1e9}}], 2,
     "NACA section 'N': 1000000000 points need about 480 GB of memory, more than the 0.3 GB "
     "free on this computer: give fewer points"),
])
def test_a_pattern_or_section_too_large_for_the_memory_is_the_features_error(feats, dim, text):
    env = dict(os.environ, PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    g = {"source": "build", "features": feats}
    proc = subprocess.run([sys.executable, "-c", _BUILD_CHILD, json.dumps(g), str(dim)],
                          env=env, cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got == {"type": "FeatureMemoryError", "memory": True, "index": len(feats) - 1,
                   "text": text}


_KERNEL_CHILD = r"""
import json, resource, sys
from qorvane import hostreport
from qorvane.cad import kernel, session
if not session.available():
    print(json.dumps({"skip": True}))
    sys.exit()
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 1_000_000_000, resource.RLIM_INFINITY))
hostreport.available_ram = lambda: 300e6
part = kernel.build({"source": "build", "features": json.loads(sys.argv[1])}, 3)
e = part.error
print(json.dumps({"type": type(e).__name__, "index": getattr(e, "index", None),
                  "text": str(e), "built": part.built}))
"""


@pytest.mark.parametrize("source_op", ["add", "cut"])
def test_the_cad_build_shows_a_pattern_too_large_for_the_memory_on_the_feature(source_op):
    # what the Geometry step builds: the part up to the pattern, the refusal as its error
    feats = [_BOX, {"name": "H", "kind": "box", "op": source_op,
                    "params": {"x": 0.004, "y": 0.004, "z": -0.01, "dx": 0.001, "dy": 0.001,
                               "dz": 0.03}},
             {"name": "P", "kind": "pattern_linear", "op": "pattern",
              "params": {"source": "H", "count": 1e20, "spacing": 0.002}}]
    env = dict(os.environ, PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", _KERNEL_CHILD, json.dumps(feats)], env=env,
                          cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    if got.get("skip"):
        pytest.skip("no CAD session")
    assert got == {"type": "FeatureMemoryError", "index": 2, "built": 2,
                   "text": "pattern 'P': 99999999999999999999 copies need about 4e+13 GB of "
                           "memory, more than the 0.3 GB free on this computer: give fewer "
                           "instances"}


def test_a_pattern_refused_for_its_memory_is_passed_over_where_a_bad_value_is():
    # the views and the mesh estimate leave out a feature they cannot use; the refusal is
    # a MemoryError for the others
    from qorvane import geostore
    p = P.new_project("static", 3)
    p["geometry"] = {"source": "build", "features": [
        _BOX, {"name": "P", "kind": "pattern_linear", "params": {"source": "B", "count": 1e20,
                                                                  "spacing": 0.02}}]}
    p["mesh"]["size"] = 0.001
    assert runner.mesh_estimate(p) is None
    with pytest.raises(MemoryError) as e:
        geostore.body_bbox(p["geometry"], 3)
    assert isinstance(e.value, ValueError)
    assert str(e.value).startswith("pattern 'P': 99999999999999999999 copies need about")


@pytest.mark.parametrize("size", ["\u0661e-9", "1e-9 m", "abc"])
def test_a_size_the_mesh_refuses_gives_no_estimate(size):
    # the estimate read "\u0661e-9" as 1e-9 and refused the mesh for its memory, where the
    # mesh's own sentence says the size is no number
    p = P.new_project("static", 3)
    p["geometry"] = {"source": "build", "features": [_BOX]}
    p["mesh"]["size"] = size
    assert runner.mesh_estimate(p) is None
    assert _meshbuild.mesh_memory_problem(p, 1e9) is None


@pytest.mark.parametrize("settings, of_size, ending", [
    # the tube fills a tenth of its box: its box alone asked for 31 GB at 0.6 mm
    ({"size": 0.0006}, False, None),
    ({"size": 0.0006}, True, None),
    ({"size": 0.005, "boxes": [{"box": _WHOLE, "size": 0.0006}]}, False, None),
    ({"size": 0.0002}, False, "1.54e+08 cells and need about 77 GB of memory, more than the "
                              "23 GB of this computer: give a larger element size (or fewer "
                              "divisions)"),
    ({"size": 0.0002}, True, "1.54e+08 cells and need about 77 GB of memory, more than the "
                             "23 GB of this computer: give a larger element size (or fewer "
                             "divisions)"),
    ({"size": 0.005, "boxes": [{"box": _WHOLE, "size": 0.0002}]}, False,
     "1.54e+08 cells and need about 77 GB of memory, more than the 23 GB of this computer: "
     "give refinement box 1 a larger size"),
])
def test_a_thin_walled_part_is_judged_by_its_own_volume(settings, of_size, ending):
    s = Study("static", "Tube")
    s.cylinder(0, 0, 0, 0.05, 0.3)
    s.cylinder(0, 0, 0, 0.047, 0.3, cut=True)
    p = dict(s.project, mesh=dict(s.project["mesh"], **settings))
    problem = _meshbuild.mesh_memory_problem(p, 23e9, of_size=of_size)
    assert problem == (None if ending is None else "meshing would make about " + ending)
    # the window's question before meshing (memory free) counts the same cells
    cells = runner.mesh_estimate(p, limit=23e9)[0]
    if not of_size and "boxes" not in settings:
        assert cells == pytest.approx(4.5 * math.pi * (0.05 ** 2 - 0.047 ** 2) * 0.3
                                      / settings["size"] ** 3, rel=1e-6)
    s.close()


@pytest.mark.parametrize("dim, size, limit, need", [
    (2, 2e-6, 40e9, "1.15e+08 cells and need about 58 GB of memory, more than the 40 GB"),
    (3, 1e-4, 3e9, "9e+06 cells and need about 5 GB of memory, more than the 3 GB"),
])
def test_a_part_of_several_solids_is_judged_by_all_of_them(dim, size, limit, need):
    # two blocks of 10 mm a metre apart: the measure counted the first block alone, so a
    # mesh of twice the memory the first one needs was let through
    s = Study("static", "Blocks", dim=dim)
    for x in (0.0, 1.0):
        if dim == 2:
            s.rectangle(x, x, 0.01, 0.01)
        else:
            s.box(x, x, x, 0.01, 0.01, 0.01)
    p = dict(s.project, mesh=dict(s.project["mesh"], size=size))
    assert _meshbuild.mesh_memory_problem(p, limit) == (
        "meshing would make about " + need + " of this computer: give a larger element "
        "size (or fewer divisions)")
    assert runner.mesh_estimate(p, limit=limit)[0] == pytest.approx(
        _meshbuild._CELLS_PER_SIZE[dim] * 2 * 0.01 ** dim / size ** dim, rel=1e-6)
    s.close()


def test_a_tee_of_tubes_is_judged_by_its_own_volume():
    # the measure's run also wrote the part out as a script, which fails on the faces
    # where the tubes meet: the box alone refused the mesh, asking for 63 GB
    s = Study("static", "Tee")
    s.cylinder(0, 0, 0, 0.05, 0.3)
    s.cylinder(0, 0, 0.15, 0.05, 0.15, axis=(1, 0, 0))
    s.cylinder(0, 0, 0, 0.047, 0.3, cut=True)
    s.cylinder(0, 0, 0.15, 0.047, 0.15, axis=(1, 0, 0), cut=True)
    p = dict(s.project, mesh=dict(s.project["mesh"], size=0.0006))
    assert _meshbuild.mesh_memory_problem(p, 23e9) is None
    # the tubes' walls less what the one shares with the other
    walls = math.pi * (0.05 ** 2 - 0.047 ** 2) * 0.45
    cells = runner.mesh_estimate(p, limit=23e9)[0]
    assert 0.75 * walls < cells * 0.0006 ** 3 / 4.5 < walls
    s.close()


def test_a_part_whose_measure_runs_long_keeps_its_box_estimate(monkeypatch, tmp_path):
    # the measure runs on the window's thread when the size field is checked: a part whose
    # build took a minute held the window that long, with no progress shown
    import time
    from collections import OrderedDict
    from qorvane import _gmshcompat, geometry

    real = geometry.gmsh_command()
    if real is None:
        pytest.skip("the gmsh program is not installed")
    slow = tmp_path / "slow_gmsh.py"
    slow.write_text("import time\ntime.sleep(120)\n")
    fake = [sys.executable, str(slow)]
    monkeypatch.setitem(_gmshcompat._cache, _gmshcompat._key(fake),
                        _gmshcompat.capabilities(real, geometry._run))
    monkeypatch.setattr(geometry, "gmsh_command", lambda: fake)
    monkeypatch.setattr(_meshbuild, "_MEASURED", OrderedDict())
    s = Study("static", "Tube")
    s.cylinder(0, 0, 0, 0.05, 0.3)
    s.cylinder(0, 0, 0, 0.047, 0.3, cut=True)
    p = dict(s.project, mesh=dict(s.project["mesh"], size=0.0006))
    t0 = time.monotonic()
    problem = _meshbuild.mesh_memory_problem(p, 23e9)
    assert time.monotonic() - t0 < 45
    # the box's count, as before the part could be measured
    assert problem is not None and problem.startswith("meshing would make about")
    s.close()


def test_a_part_measured_slowly_is_meshed_by_its_volume_after_the_field_check_gave_up(
        monkeypatch, tmp_path):
    # the window's short limit on the measure held for a script's mesh too, and the None
    # it left was remembered: a tube whose volume fits was refused by its box
    from collections import OrderedDict
    from qorvane import _gmshcompat, geometry

    real = geometry.gmsh_command()
    if real is None:
        pytest.skip("the gmsh program is not installed")
    slow = tmp_path / "slow_gmsh.py"
    slow.write_text("import os, sys, time\ntime.sleep(2.5)\nreal = %r\n"
                    "os.execv(real[0], real + sys.argv[1:])\n" % (real,))
    fake = [sys.executable, str(slow)]
    monkeypatch.setitem(_gmshcompat._cache, _gmshcompat._key(fake),
                        _gmshcompat.capabilities(real, geometry._run))
    monkeypatch.setattr(geometry, "gmsh_command", lambda: fake)
    monkeypatch.setattr(_meshbuild, "_MEASURED", OrderedDict())
    monkeypatch.setattr(_meshbuild, "MEASURE_SECONDS", 1.0)
    meshed = []
    monkeypatch.setattr(_meshbuild, "_build_mesh", lambda p, work: meshed.append(p) or "mesh")
    s = Study("static", "Tube")
    s.cylinder(0, 0, 0, 0.05, 0.3)
    s.cylinder(0, 0, 0, 0.047, 0.3, cut=True)
    p = dict(s.project, mesh=dict(s.project["mesh"], size=0.0006))
    # the size field's check on the window's thread gives up: the box's estimate stands
    assert _meshbuild.mesh_memory_problem(p, 23e9, of_size=True).startswith(
        "meshing would make about")
    # the mesh itself waits for the measure: about 3 GB of a 31 GB box
    assert _meshbuild.build_mesh(p, str(tmp_path), memory=23e9) == "mesh"
    assert len(meshed) == 1
    s.close()


@pytest.mark.parametrize("part, left_out", [
    ("box", "suppressed"), ("box", "rolled back"), ("stl", "suppressed"),
])
def test_a_feature_the_build_leaves_out_is_no_part_of_the_estimate(monkeypatch, part, left_out):
    # a suppressed 2 m box (or one past the rollback bar) beside the part sized the box of
    # the estimate: a mesh of 3 GB was refused as needing 673350 GB where the part cannot
    # be measured (an STL surface, a measure that gave up), and was measured where it can
    from collections import OrderedDict
    from qorvane.gui.templates import CAD_DIR

    measured = []
    real = _meshbuild._part_measure
    monkeypatch.setattr(_meshbuild, "_MEASURED", OrderedDict())
    monkeypatch.setattr(_meshbuild, "_part_measure",
                        lambda p, seconds=None: measured.append(p) or real(p, seconds))
    s = Study("static", "Part")
    if part == "box":
        s.box(0, 0, 0, 0.1, 0.1, 0.01)
    else:
        s.import_cad(os.path.join(CAD_DIR, "rod_mm.stl"), units="mm")
    alone = runner.mesh_estimate(dict(s.project, mesh=dict(s.project["mesh"], size=0.0003)))
    s.box(0, 0, 0, 2, 2, 2, name="Big")
    p = dict(s.project, mesh=dict(s.project["mesh"], size=0.0003))
    if left_out == "suppressed":
        p["geometry"]["features"][-1]["suppressed"] = True
    else:
        p["geometry"]["rollback"] = 1
    assert alone[1] < 23e9
    assert runner.mesh_estimate(p, limit=23e9) == pytest.approx(alone, rel=1e-12)
    assert _meshbuild.mesh_memory_problem(p, 23e9) is None
    assert measured == []  # the part's box fits: no gmsh run on the window's thread
    s.close()


@pytest.mark.parametrize("dim, element, size, enclosure", [
    # the enclosure reaches 3 L ahead, 8 L behind and 3 L to each side of a body of size L
    (2, "tri3", 0.005, 12 * 7 * 0.1 ** 2 - 0.1 ** 2),
    (3, "tet4", 0.04, 12 * 7 * 7 * 0.1 ** 3 - 0.1 ** 3),
])
def test_a_wind_tunnel_is_estimated_by_the_fluid_it_meshes(tmp_path, dim, element, size,
                                                           enclosure):
    # the body's box alone was counted: 70 cells for the 321831 of the 3D tunnel, so a
    # tunnel needing more memory than the computer has went to Gmsh unrefused
    s = Study("cfd", "Tunnel", dim=dim)
    if dim == 2:
        s.disk(0, 0, 0.05)
    else:
        s.box(0, 0, 0, 0.1, 0.1, 0.1)
    p = dict(s.project, mesh=dict(s.project["mesh"], size=size, element=element))
    p["geometry"]["didari"] = {"on": True}
    cells, need = runner.mesh_estimate(p)
    assert cells == pytest.approx(_meshbuild._CELLS_PER_SIZE[dim] * enclosure / size ** dim,
                                  rel=1e-9)
    assert _meshbuild.mesh_memory_problem(p, need / 2) == (
        "meshing would make about %.3g cells and need about %s of memory, more than the %s "
        "of this computer: give a larger element size (or fewer divisions)"
        % (cells, _meshbuild.memory_text(need), _meshbuild.memory_text(need / 2)))
    # no more than the mesh makes (its refined zones add): a tunnel that fits is not refused
    mesh, _spec = _meshbuild.build_mesh(p, str(tmp_path))
    assert cells <= mesh.n_cells
    s.close()
