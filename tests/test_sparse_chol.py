"""The sparse Cholesky solver against SciPy's direct solver.

A small C++ probe (built with the C++ tests as
build/solver/qor-linalg/sparse_chol_probe) reads a Matrix Market file and a
right-hand side, factors and solves; SciPy's spsolve gives the reference.
The systems are 2D and 3D Laplace operators and a 3D trilinear-hexahedron
elasticity stiffness clamped on one face.
"""

import os
import subprocess

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from ._support import build_path

PROBE = build_path("qor-linalg", "sparse_chol_probe")


def laplace(*dims):
    ops = [sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n)) for n in dims]
    eyes = [sp.identity(n) for n in dims]
    total = None
    for i in range(len(dims)):
        term = None
        for j in range(len(dims)):
            f = ops[j] if i == j else eyes[j]
            term = f if term is None else sp.kron(term, f)
        total = term if total is None else total + term
    return sp.csr_matrix(total)


def hex8_stiffness(h, e=1.0, nu=0.3):
    lam = e * nu / ((1 + nu) * (1 - 2 * nu))
    mu = e / (2 * (1 + nu))
    d = np.zeros((6, 6))
    d[:3, :3] = lam
    d[np.arange(3), np.arange(3)] += 2 * mu
    d[np.arange(3, 6), np.arange(3, 6)] = mu
    signs = np.array([[(a >> c) & 1 for c in range(3)] for a in range(8)]) * 2.0 - 1.0
    g = 1 / np.sqrt(3)
    k = np.zeros((24, 24))
    for gp in signs * g:
        dn = np.empty((8, 3))
        for c in range(3):
            f = signs[:, c] / 8
            for o in range(3):
                if o != c:
                    f = f * (1 + signs[:, o] * gp[o])
            dn[:, c] = f * 2 / h
        b = np.zeros((6, 24))
        for a in range(8):
            x, y, z = dn[a]
            b[0, 3 * a], b[1, 3 * a + 1], b[2, 3 * a + 2] = x, y, z
            b[3, 3 * a + 1], b[3, 3 * a + 2] = z, y
            b[4, 3 * a], b[4, 3 * a + 2] = z, x
            b[5, 3 * a], b[5, 3 * a + 1] = y, x
        k += b.T @ d @ b * (h / 2) ** 3
    return k


def elasticity(n):
    """n^3 unit-cube hexahedra, the nodes of z = 0 clamped (eliminated)."""
    np1 = n + 1
    ke = hex8_stiffness(1.0 / n)
    rows, cols, vals = [], [], []
    node = lambda x, y, z: ((z - 1) * np1 + y) * np1 + x  # noqa: E731
    for ez in range(n):
        for ey in range(n):
            for ex in range(n):
                ids = []
                for a in range(8):
                    z = ez + ((a >> 2) & 1)
                    ids.append(-1 if z == 0 else node(ex + (a & 1), ey + ((a >> 1) & 1), z))
                dofs = np.array([3 * i + c if i >= 0 else -1 for i in ids for c in range(3)])
                keep = dofs >= 0
                r, c = np.meshgrid(dofs[keep], dofs[keep], indexing="ij")
                rows.append(r.ravel())
                cols.append(c.ravel())
                vals.append(ke[np.ix_(keep, keep)].ravel())
    size = 3 * np1 * np1 * n
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(size, size))


def probe(tmp_path, a, b, workers):
    mtx = tmp_path / "a.mtx"
    if not mtx.exists():
        scipy.io.mmwrite(str(mtx), sp.coo_matrix(a), symmetry="symmetric", precision=17)
    rhs = tmp_path / "b.txt"
    np.savetxt(rhs, b, fmt="%.17g")
    out = tmp_path / f"x{workers}.txt"
    run = subprocess.run([PROBE, str(mtx), str(rhs), str(out), str(workers)], capture_output=True, text=True)
    return run, out


needs_probe = pytest.mark.skipif(not os.path.exists(PROBE), reason=f"build the C++ tests first ({PROBE})")

SYSTEMS = {
    "laplace2d": lambda: laplace(70, 60),
    "laplace3d": lambda: laplace(15, 14, 13),
    "elasticity3d": lambda: elasticity(7),
}


@needs_probe
@pytest.mark.parametrize("name", sorted(SYSTEMS))
def test_solution_agrees_with_scipy(tmp_path, name):
    a = SYSTEMS[name]()
    b = np.random.default_rng(3).uniform(-1, 1, a.shape[0])
    ref = spla.spsolve(sp.csc_matrix(a), b)
    texts = {}
    for workers in (1, 4):
        run, out = probe(tmp_path, a, b, workers)
        assert run.returncode == 0, run.stderr
        texts[workers] = out.read_text()
        x = np.loadtxt(out)
        assert np.linalg.norm(a @ x - b) / np.linalg.norm(b) < 1e-12
        assert np.linalg.norm(x - ref) / np.linalg.norm(ref) < 1e-10
    assert texts[1] == texts[4]  # the worker count changes no bit


@needs_probe
def test_indefinite_matrix_is_reported(tmp_path):
    a = sp.csr_matrix(np.array([[4.0, 1.0, 0.0], [1.0, -3.0, 0.0], [0.0, 0.0, 2.0]]))
    run, _ = probe(tmp_path, a, np.ones(3), 1)
    assert run.returncode == 1
    assert run.stderr.strip() == "matrix is not positive definite (pivot -3.250e0) at column 0"
