"""Steady conduction of the solver library against CalculiX (DC3D8) on the same mesh.

A box [0, 2] x [0, 1] x [0, 1] of hex8 cells holds its x = 0 face at 100 and
its x = 2 face at 20 and has a uniform heat source. CalculiX prints seven
digits, so temperatures agree to 1e-6 of the largest one. To 1e-8: CalculiX's
C3D8 stiffness of an orthotropic law that acts as the conduction matrix on
one displacement component, solved by SciPy, with the faces held at 0.
"""

import numpy as np
import pytest

from tests import ccx

__all__ = []

pytestmark = pytest.mark.skipif(not ccx.have_ccx(), reason="CalculiX (ccx) is not installed")


@pytest.mark.parametrize("source", [0.0, 500.0])
@pytest.mark.parametrize("solver", ["direct ssor 1.2 1e-12 50000 40000000 0",
                                    "iterative ssor 1.2 1e-12 50000 0 0"])
def test_hex8_temperatures_match_calculix(tmp_path, source, solver):
    m = ccx.mesh("cuboid", "Hex8", 2, 1, 1, 6, 3, 3)
    fixed = {}
    for i, p in enumerate(m.nodes):
        if p[0] == 0.0:
            fixed[i] = 100.0
        elif p[0] == 2.0:
            fixed[i] = 20.0
    lines = ["conductivity 3.5", "solver " + solver] + [f"tfix {j} {v!r}" for j, v in fixed.items()]
    if source:
        lines.append(f"source {source!r}")
    res, _ = ccx.solve("conduction", m, lines)
    assert res["converged"] == 1
    ref = ccx.ccx_conduction(str(tmp_path), m, "DC3D8", 3.5, fixed, source)
    assert np.abs(res["t"] - ref).max() / np.abs(ref).max() < 1e-6
    # the heat taken in at the fixed faces balances the source
    assert res["reactions"].sum() == pytest.approx(-source * 2.0, abs=1e-9 * max(1.0, source))


def test_hex8_conduction_matrix_matches_calculix_to_1e8(tmp_path):
    m = ccx.mesh("cuboid", "Hex8", 2, 1, 1, 6, 3, 3)
    fixed = {i: 0.0 for i, p in enumerate(m.nodes) if p[0] in (0.0, 2.0)}
    lines = ["conductivity 3.5", "source 500.0"] + [f"tfix {j} 0.0" for j in fixed]
    res, _ = ccx.solve("conduction", m, lines)
    ref = ccx.ccx_conduction_exact(str(tmp_path), m, 3.5, fixed, 500.0)
    assert np.abs(res["t"] - ref).max() / np.abs(ref).max() < 1e-8
    # and CalculiX's own heat element agrees with the analogue
    dc = ccx.ccx_conduction(str(tmp_path), m, "DC3D8", 3.5, fixed, 500.0)
    assert np.abs(dc - ref).max() / np.abs(ref).max() < 1e-6
