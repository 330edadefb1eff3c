"""Flow solvers on a mesh whose cells are numbered at random: the core numbers them anew, and
every cell field, initial state, cell selection and file keeps the mesh's own order."""

import os
import subprocess
import sys

import meshio
import numpy as np
import pytest

from qorvane._core import CompressibleFlow, Flow, Mesh, TwoPhaseFlow

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def scrambled(mesh, seed=3):
    """`mesh` with its cells shuffled, and the permutation: cell i is cell perm[i] of `mesh`."""
    (element, k, connectivity, _), = mesh.cells_by_type()
    cells = np.frombuffer(connectivity, dtype=np.uint64).reshape(-1, k)
    perm = np.random.default_rng(seed).permutation(len(cells))
    sets = {name: (kind, np.frombuffer(data, dtype=np.uint64).reshape(-1, fk).tolist())
            for name, kind, fk, data in mesh.facet_sets()}
    return Mesh.from_arrays(mesh.dim, mesh.nodes_bytes(), element, cells[perm].tolist(), facet_sets=sets), perm


def square(n=24):
    # 2 n^2 triangles: a shuffle of more than a thousand cells scatters them enough to renumber.
    return Mesh.rectangle(1, 1, n, n, "tri3")


def rows(raw, cols=None):
    a = np.frombuffer(raw)
    return a if cols is None else a.reshape(-1, cols)


def cavity(mesh, solid=None):
    f = Flow(mesh, 1.0, 0.1, conductivity=0.1)
    f.wall("top", velocity=[1], temperature=1.0)
    f.wall("bottom", temperature=0.0)
    if solid is not None:
        f.solid(solid, 1.0, 1.0, 1.0)
    f.set_settings(tol=1e-9, energy=True)
    return f


def test_incompressible_fields_solids_initial_values_and_files_keep_the_mesh_order(tmp_path):
    natural = square()
    mesh, perm = scrambled(natural)
    centres = rows(Flow(natural, 1.0, 0.1).field("centres"), 3)
    # The solid: the cells near the bottom-left corner, by their index in each mesh.
    corner = (centres[:, 0] < 0.3) & (centres[:, 1] < 0.3)
    solid_natural = np.flatnonzero(corner).tolist()
    solid_mesh = np.flatnonzero(corner[perm]).tolist()

    a, b = cavity(mesh, solid_mesh), cavity(natural, solid_natural)
    np.testing.assert_array_equal(rows(a.field("centres"), 3), centres[perm])
    np.testing.assert_array_equal(rows(a.field("volumes")), rows(b.field("volumes"))[perm])
    # Initial values called at the centres land on their cells.
    a.initial(velocity=lambda x, y, z: (x, 2 * y, 0), temperature=lambda x, y, z: x + y)
    np.testing.assert_array_equal(rows(a.field("velocity"), 3)[:, :2], centres[perm][:, :2] * [1, 2])
    np.testing.assert_array_equal(rows(a.field("temperature")), centres[perm].sum(axis=1))
    # Values set per cell read back as given.
    t0 = np.linspace(0.0, 1.0, a.n_cells)
    a.set_field("temperature", t0.tobytes())
    np.testing.assert_array_equal(rows(a.field("temperature")), t0)
    a.set_field("velocity", np.zeros(3 * a.n_cells).tobytes())
    a.set_field("temperature", np.zeros(a.n_cells).tobytes())

    for f in (a, b):
        assert f.solve(report_every=0)["converged"]
    u, p, t = rows(a.field("velocity"), 3), rows(a.field("pressure")), rows(a.field("temperature"))
    assert np.all(u[corner[perm]] == 0) and np.abs(u[~corner[perm]]).max() > 0.1
    np.testing.assert_allclose(u, rows(b.field("velocity"), 3)[perm], atol=1e-7)
    # The level of a closed domain's pressure takes in the solid cells' values: compare the fluid's
    # pressure about its mean.
    fluid = ~corner[perm]
    q = rows(b.field("pressure"))[perm][fluid]
    np.testing.assert_allclose(p[fluid] - p[fluid].mean(), q - q.mean(), atol=1e-6)
    np.testing.assert_allclose(t, rows(b.field("temperature"))[perm], atol=1e-7)
    assert a.solid_heat_flow() == pytest.approx(b.solid_heat_flow(), rel=1e-6)
    assert a.probe((0.5, 0.5, 0))["u"] == pytest.approx(b.probe((0.5, 0.5, 0))["u"], abs=1e-7)

    path = str(tmp_path / "flow.vtk")
    a.write_vtk(path)
    data = meshio.read(path).cell_data
    # (as the file's digits keep them)
    np.testing.assert_allclose(data["pressure"][0].ravel(), p, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(data["temperature"][0].ravel(), t, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(data["velocity"][0], u, rtol=1e-9, atol=1e-12)


def test_two_phase_fields_and_volume_fractions_keep_the_mesh_order():
    natural = square()
    mesh, perm = scrambled(natural)

    def tank(m):
        return TwoPhaseFlow(m, 1000, 1e-3, 1, 1e-5, (0, -9.81), {"top": ("pressure", 0.0, 0.0)})

    a, b = tank(mesh), tank(natural)
    centres = rows(b.centres(), 3)
    np.testing.assert_array_equal(rows(a.centres(), 3), centres[perm])
    np.testing.assert_array_equal(rows(a.field("centres"), 3), centres[perm])
    np.testing.assert_array_equal(rows(a.field("volumes")), rows(b.field("volumes"))[perm])
    alpha = np.linspace(0, 1, len(perm))
    a.set_alpha(alpha.tobytes())
    np.testing.assert_array_equal(rows(a.field("alpha")), alpha)
    # A column of the first fluid, sampled in every cell.
    for f in (a, b):
        f.set_alpha_by(lambda x, y, z: x < 0.3 and y < 0.6)
    np.testing.assert_array_equal(rows(a.field("alpha")), rows(b.field("alpha"))[perm])
    assert a.volume_of_first == pytest.approx(b.volume_of_first, rel=1e-12)
    for f in (a, b):
        f.advance(0.02)
    assert a.time == pytest.approx(b.time, rel=1e-12)
    np.testing.assert_allclose(rows(a.field("alpha")), rows(b.field("alpha"))[perm], atol=1e-6)
    np.testing.assert_allclose(rows(a.field("velocity"), 3), rows(b.field("velocity"), 3)[perm], atol=1e-6)
    np.testing.assert_allclose(rows(a.field("pressure")), rows(b.field("pressure"))[perm], atol=1e-3)


def test_compressible_fields_and_initial_cells_keep_the_mesh_order():
    natural = square()
    mesh, perm = scrambled(natural)

    def tube(m):
        c = CompressibleFlow(m, gas_constant=1.0)
        x = rows(c.centres(), 3)[:, 0]
        w = np.zeros((len(x), 5))
        w[:, 0] = np.where(x < 0.5, 1.0, 0.125)
        w[:, 1] = x
        w[:, 4] = np.where(x < 0.5, 1.0, 0.1)
        c.initial_cells(w.tobytes())
        return c

    a, b = tube(mesh), tube(natural)
    np.testing.assert_array_equal(rows(a.centres(), 3), rows(b.centres(), 3)[perm])
    for c in (a, b):
        c.advance(0.05)
    assert a.time == b.time
    for name in ("density", "pressure", "temperature", "mach", "volumes"):
        np.testing.assert_allclose(rows(a.field(name)), rows(b.field(name))[perm], rtol=1e-11, err_msg=name)
    np.testing.assert_allclose(rows(a.field("velocity"), 3), rows(b.field("velocity"), 3)[perm], atol=1e-11)
    np.testing.assert_array_equal(rows(a.field("centres"), 3), rows(b.field("centres"), 3)[perm])


RUN = """
import hashlib, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from qorvane._core import Flow, Mesh
from tests.test_core_flow_order import scrambled, square
f = Flow(scrambled(square(48))[0], 1.0, 0.01)  # enough cells for several workers
f.wall("top", velocity=[1])
f.set_settings(max_iter=40, tol=0.0)
f.solve(report_every=0)
print(hashlib.sha256(f.field("velocity") + f.field("pressure")).hexdigest())
"""


def test_a_renumbered_mesh_gives_the_same_bits_for_any_worker_count():
    digests = set()
    for threads in (1, 3, 4):
        env = dict(os.environ, QORVANE_THREADS=str(threads))
        out = subprocess.run([sys.executable, "-c", RUN, ROOT], env=env, cwd=ROOT, capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        digests.add(out.stdout.strip())
    assert len(digests) == 1
