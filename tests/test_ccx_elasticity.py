"""Static elasticity of the solver library against CalculiX on the same mesh and loads.

A bar on [0, 4] x [0, 1] (x [0, 1]) is clamped at x = 0 and loaded by nodal
forces at x = 4. In 3D the reference solves CalculiX's own stiffness matrix
(written with 14 digits) with SciPy, so displacements must agree to 1e-8 of
the largest one, with and without incompatible modes, in 3D and in the
plane. CalculiX expands its plane elements to a slab of 3D cells; its CPS4
slab lets the thickness vary cell by cell and so equals a plane-stress quad
only without Poisson coupling: CPS4 runs with nu = 0 (with nu = 0.3 the two
differ by about 1% on this mesh).
"""

import re

import numpy as np
import pytest

from tests import ccx

__all__ = []

pytestmark = pytest.mark.skipif(not ccx.have_ccx(), reason="CalculiX (ccx) is not installed")

E, NU = 1000.0, 0.3


def _bar(celltype, dim, n=(4, 2, 2)):
    if dim == 3:
        m = ccx.mesh("cuboid", celltype, 4, 1, 1, *n)
    else:
        m = ccx.mesh("rectangle", celltype, 4, 1, 2 * n[0], n[1])
    fixed, loads = {}, {}
    for i, p in enumerate(m.nodes):
        if p[0] == 0.0:
            for k in range(dim):
                fixed[i * dim + k] = 0.0
        if p[0] == 4.0:
            loads[i * dim + dim - 1] = -0.1
            loads[i * dim + 1 if dim == 3 else i * dim] = 0.05
    return m, fixed, loads


def _lines(model, nu, fixed, loads, dim, modes, solver=None, thickness=1.0):
    out = [f"material {E!r} {nu!r} {thickness!r} {model}", f"modes {int(modes)}"]
    if solver:
        out.append("solver " + solver)
    out += [f"fix {j} {v!r}" for j, v in fixed.items()]
    nodes = sorted({j // dim for j in loads})
    for n in nodes:
        f = [loads.get(n * dim + k, 0.0) for k in range(dim)] + [0.0] * (3 - dim)
        out.append(f"load {n} " + " ".join(repr(v) for v in f))
    return out


def _rel(u, ref):
    return np.abs(u - ref).max() / np.abs(ref).max()


@pytest.mark.parametrize("celltype,element,modes", [
    ("Hex8", "C3D8", False),
    ("Hex8", "C3D8I", True),
    ("Tet4", "C3D4", False),
    ("Tet10", "C3D10", False),
])
def test_solid_elements_match_calculix(tmp_path, celltype, element, modes):
    m, fixed, loads = _bar(celltype, 3)
    res, _ = ccx.solve("elasticity", m, _lines("solid", NU, fixed, loads, 3, modes))
    assert res["converged"] == 1
    ref = ccx.ccx_elasticity_exact(str(tmp_path), m, element, E, NU, fixed, loads)
    assert _rel(res["u"], ref) < 1e-8


def test_incompatible_modes_change_the_answer(tmp_path):
    # the two hex8 variants differ by far more than the tolerance, so the table above tells them apart
    m, fixed, loads = _bar("Hex8", 3)
    plain, _ = ccx.solve("elasticity", m, _lines("solid", NU, fixed, loads, 3, False))
    enriched, _ = ccx.solve("elasticity", m, _lines("solid", NU, fixed, loads, 3, True))
    assert _rel(plain["u"], enriched["u"]) > 0.05


@pytest.mark.parametrize("model,element,nu", [
    ("plane_stress", "CPS4", 0.0),
    ("plane_strain", "CPE4", NU),
])
def test_plane_quads_match_calculix(tmp_path, model, element, nu):
    m, fixed, loads = _bar("Quad4", 2)
    res, _ = ccx.solve("elasticity", m, _lines(model, nu, fixed, loads, 2, False, thickness=0.5))
    ref = ccx.ccx_elasticity_exact(str(tmp_path), m, element, E, nu, fixed, loads, thickness=0.5)
    assert _rel(res["u"], ref) < 1e-8


# method precond omega rtol max_iter direct_entries amg_bytes
SOLVERS = {
    "direct": "direct ssor 1.2 1e-12 50000 40000000 0",
    "auto direct": "auto ssor 1.2 1e-12 50000 40000000 0",
    "auto over budget": "auto ssor 1.2 1e-12 50000 10 0",
    "iterative none": "iterative none 1 1e-12 50000 0 0",
    "iterative jacobi": "iterative jacobi 1 1e-12 50000 0 0",
    "iterative ssor": "iterative ssor 1.2 1e-12 50000 0 0",
    "iterative amg scalar": "iterative amg_scalar 1 1e-12 50000 0 0",
    "iterative amg system": "iterative amg_system 1 1e-12 50000 0 0",
}


@pytest.mark.parametrize("name", sorted(SOLVERS))
def test_every_solver_setting_gives_calculix_answer(tmp_path, name):
    m, fixed, loads = _bar("Hex8", 3)
    res, _ = ccx.solve("elasticity", m, _lines("solid", NU, fixed, loads, 3, False, SOLVERS[name]))
    assert res["converged"] == 1
    direct = name in ("direct", "auto direct")
    assert (res["iterations"] == 0) == direct
    ref = ccx.ccx_elasticity_exact(str(tmp_path), m, "C3D8", E, NU, fixed, loads)
    assert _rel(res["u"], ref) < 1e-8


TIMING = re.compile(r"^\[qorvane\] (.+): \d+\.\d{3} s$")


@pytest.mark.parametrize("name,stages", [
    ("direct", ["sparsity pattern", "assembly (16 cells, NNZ nonzeros)",
                "ordering and symbolic factorisation (N entries)",
                "numeric factorisation (F flops, T threads)", "linear solve"]),
    ("auto over budget", ["sparsity pattern", "assembly (16 cells, NNZ nonzeros)",
                          "ordering and symbolic factorisation (N entries)", "linear solve"]),
    ("iterative ssor", ["sparsity pattern", "assembly (16 cells, NNZ nonzeros)", "linear solve"]),
])
def test_timing_lines(name, stages):
    m, fixed, loads = _bar("Hex8", 3)
    lines = _lines("solid", NU, fixed, loads, 3, False, SOLVERS[name])
    _, err = ccx.solve("elasticity", m, lines, env={"QORVANE_TIMING": ""})
    got = err.splitlines()
    assert all(TIMING.match(g) for g in got), got
    texts = [TIMING.match(g).group(1) for g in got]
    pattern = [re.escape(s).replace("NNZ", r"\d+").replace("N", r"\d+").replace("F", r"\d\.\d\de-?\d+")
               .replace("T", r"\d+") for s in stages]
    assert len(texts) == len(pattern), texts
    for t, p in zip(texts, pattern):
        assert re.fullmatch(p, t), (t, p)
    _, quiet = ccx.solve("elasticity", m, lines, env={"QORVANE_TIMING": None})
    assert quiet == ""


def test_folded_cell_in_a_large_mesh_reports_the_jacobian():
    # 8 x 4 x 4 = 128 cells: the cell loop runs on worker threads
    # (the end x = 0 clamped, so that the folded cell is all that is wrong)
    m, fixed, _ = _bar("Hex8", 3, (8, 4, 4))
    c = m.cells[100]
    m.cells[100] = [c[4], c[5], c[6], c[7], c[0], c[1], c[2], c[3]]
    res, _ = ccx.solve("elasticity", m, _lines("solid", NU, fixed, {}, 3, False))
    assert "non-positive Jacobian" in res["exception"]
    assert "Hex8" in res["exception"]


@pytest.mark.parametrize("solver", ["direct", "iterative ssor"])
def test_worker_count_does_not_change_the_answer(solver):
    # 10 x 4 x 4 = 160 cells: the cell loop splits them over workers when it has any
    m, fixed, loads = _bar("Hex8", 3, (10, 4, 4))
    lines = _lines("solid", NU, fixed, loads, 3, True, SOLVERS[solver])
    one, _ = ccx.solve("elasticity", m, lines, env={"QORVANE_THREADS": "1"})
    four, _ = ccx.solve("elasticity", m, lines, env={"QORVANE_THREADS": "4"})
    assert one["iterations"] == four["iterations"]
    for key in ("u", "reactions", "stress"):
        assert np.array_equal(one[key], four[key]), key
