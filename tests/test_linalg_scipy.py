"""Cross-checks of the solver library's linear algebra against SciPy and NumPy.

Each test feeds a matrix to the test-only driver ``qor-linalg-probe`` (built
with the C++ tests into ``build/solver/qor-linalg``; ``QOR_BUILD_DIR`` points
elsewhere) and compares what it prints with the independent reference run on
the same data: iteration counts of preconditioned conjugate gradients with
SciPy's ``cg`` (whose stopping rule ``|r| <= max(tol |b|, atol)`` with
``atol = 0`` is the library's relative-residual test), BiCGStab solutions
with ``spsolve``, Jacobi eigenvalues with ``numpy.linalg.eigh`` and subspace
iteration with shift-invert ``eigsh``.
"""

import subprocess

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from ._support import probe_path

def _probe_path():
    return probe_path("qor-linalg", "qor-linalg-probe")


def _matrix_text(a):
    a = sp.coo_matrix(a)
    rows = "\n".join(f"{i} {j} {v!r}" for i, j, v in zip(a.row.tolist(), a.col.tolist(), a.data.tolist()))
    return f"{a.shape[0]} {a.shape[1]} {a.nnz}\n{rows}\n"


def _values_text(v):
    return "\n".join(repr(x) for x in np.ravel(v).tolist()) + "\n"


def _run(args, text):
    out = subprocess.run([_probe_path(), *args], input=text, capture_output=True, text=True, check=True)
    return out.stdout.split()


def _solve(solver, a, b, kind, tol, maxit):
    """(iterations, residual, converged, x) of the library's solver on a x = b."""
    out = _run([solver, kind, repr(tol), str(maxit)], _matrix_text(a) + _values_text(b))
    assert out[0:6:2] == ["iterations", "residual", "converged"]
    x = np.array(out[6:], float)
    return int(out[1]), float(out[3]), out[5] == "1", x


def _laplace1d(n, h=1.0):
    return sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1]) / h


def _poisson2d(n):
    t = _laplace1d(n)
    return (sp.kron(sp.eye(n), t) + sp.kron(t, sp.eye(n))).tocsr()


@pytest.mark.parametrize("tol", [1e-6, 1e-8, 1e-10])
def test_jacobi_pcg_iterations_match_scipy_cg_on_poisson_200(tol):
    a = _poisson2d(200)
    b = np.random.default_rng(1).uniform(-1.0, 1.0, a.shape[0])
    its, res, converged, x = _solve("pcg", a, b, "jacobi", tol, 5000)

    d = a.diagonal()
    jacobi = spla.LinearOperator(a.shape, matvec=lambda r: r / d)
    count = [0]

    def step(_xk):
        count[0] += 1

    x_ref, info = spla.cg(a, b, tol=tol, atol=0.0, M=jacobi, maxiter=5000, callback=step)
    assert info == 0 and converged
    assert abs(its - count[0]) <= 2, (its, count[0])
    assert res <= tol
    assert np.linalg.norm(b - a @ x) <= 1.01 * tol * np.linalg.norm(b)
    assert np.linalg.norm(x - x_ref) <= 1e-6 * np.linalg.norm(x_ref)


def _convection_diffusion(n, vx, vy):
    # Upwind -lap u + v . grad u on an n x n grid, scaled by h^2.
    h = 1.0 / (n + 1)
    ex = sp.diags([-(1.0 + vx * h) * np.ones(n - 1), (2.0 + vx * h) * np.ones(n), -np.ones(n - 1)], [-1, 0, 1])
    ey = sp.diags([-(1.0 + vy * h) * np.ones(n - 1), (2.0 + vy * h) * np.ones(n), -np.ones(n - 1)], [-1, 0, 1])
    return (sp.kron(sp.eye(n), ex) + sp.kron(ey, sp.eye(n))).tocsr()


@pytest.mark.parametrize("kind", ["ilu0", "jacobi", "none"])
def test_bicgstab_solves_convection_diffusion(kind):
    a = _convection_diffusion(50, 500.0, 200.0)
    assert abs(a - a.T).max() > 1.0
    b = np.random.default_rng(2).uniform(0.0, 1.0, a.shape[0])
    its, res, converged, x = _solve("bicgstab", a, b, kind, 1e-10, 5000)
    x_ref = spla.spsolve(a.tocsc(), b)
    assert converged and 0 < its < 5000 and res <= 1e-10
    assert np.linalg.norm(x - x_ref) <= 1e-7 * np.linalg.norm(x_ref)


def test_jacobi_eigenvalues_match_eigh_on_random_spd_30():
    rng = np.random.default_rng(3)
    g = rng.standard_normal((30, 30))
    a = g @ g.T + 30.0 * np.eye(30)
    out = np.array(_run(["eigen"], "30\n" + _values_text(a)), float)
    values, vectors = out[:30], out[30:].reshape(30, 30)
    order = np.argsort(values)
    w, v = np.linalg.eigh(a)
    np.testing.assert_allclose(values[order], w, rtol=1e-12, atol=0.0)
    for j, k in enumerate(order):
        u = vectors[:, k] * np.sign(vectors[:, k] @ v[:, j])
        np.testing.assert_allclose(u, v[:, j], atol=1e-10)


def _mass1d(n, h):
    return sp.diags([np.ones(n - 1), 4 * np.ones(n), np.ones(n - 1)], [-1, 0, 1]) * h / 6


def _stiffness_mass():
    # Bilinear elements on a 1 x 1.37 rectangle (distinct low eigenvalues), fixed edges.
    nx, ny = 24, 17
    hx, hy = 1.0 / (nx + 1), 1.37 / (ny + 1)
    k = sp.kron(_mass1d(ny, hy), _laplace1d(nx, hx)) + sp.kron(_laplace1d(ny, hy), _mass1d(nx, hx))
    m = sp.kron(_mass1d(ny, hy), _mass1d(nx, hx))
    return k.tocsr(), m.tocsr()


def _subspace(k, m, p, tol, maxit):
    out = _run(["subspace", str(p), repr(tol), str(maxit)], _matrix_text(k) + _matrix_text(m))
    n = k.shape[0]
    values = np.array(out[4:4 + p], float)
    vectors = np.array(out[4 + p:], float).reshape(p, n)
    return int(out[1]), out[3] == "1", values, vectors


def test_subspace_iteration_matches_shift_invert_eigsh():
    k, m = _stiffness_mass()
    w, v = spla.eigsh(k, k=6, M=m, sigma=0.0, which="LM")
    # The callers' setting: eigenvalues (mu = 1 / lambda) to the tolerance.
    its, converged, mu, _ = _subspace(k, m, 6, 1e-10, 300)
    assert converged and its < 100
    assert np.all(np.diff(mu) < 0)
    np.testing.assert_allclose(1.0 / mu, w, rtol=1e-9, atol=0.0)
    # Eigenvectors converge at the square root of the eigenvalues' rate: run on
    # (tolerance 0 never passes) and compare the vectors as well.
    _, converged, mu, x = _subspace(k, m, 6, 0.0, 60)
    assert not converged
    np.testing.assert_allclose(1.0 / mu, w, rtol=1e-12, atol=0.0)
    for j in range(6):
        np.testing.assert_allclose(x[j] @ (k @ x[j]), 1.0, rtol=1e-12)  # K-normalised
        a, b = x[j] / np.linalg.norm(x[j]), v[:, j] / np.linalg.norm(v[:, j])
        assert min(np.linalg.norm(a - b), np.linalg.norm(a + b)) <= 1e-9
