"""A thermal study, solved and exported. Runs once the thermal run is in the tree (until then
the runner's thermal run is a stand-in that refuses)."""

import csv
import inspect
import os

import meshio
import numpy as np
import pytest

from qorvane.gui import runner
from qorvane.study import Study, mm

pytestmark = pytest.mark.skipif(
    "not available in this build yet" in inspect.getsource(runner._solve_thermal),
    reason="the thermal run is still a stand-in")


@pytest.fixture
def strip():
    """A 100 x 20 mm aluminium strip held at 100 degrees on the left and 20 on the right."""
    s = Study("thermal", "Strip", 2)
    s.rectangle(0, 0, 100 * mm, 20 * mm).temperature("left", 100).temperature("right", 20)
    s.mesh(5 * mm)
    yield s
    s.close()


def test_conduction_between_two_temperatures_is_linear(strip):
    r = strip.solve()
    t = r.field("temperature")
    x = strip._mesh.nodes[:, 0]
    assert t == pytest.approx(100 - 80 * x / 0.1, abs=1e-6 * 100)
    assert (r.max("temperature"), r.min("temperature")) == pytest.approx((100, 20))


def test_thermal_exports_hold_no_displacement(strip, tmp_path):
    vtk, table = str(tmp_path / "t.vtk"), str(tmp_path / "t.csv")
    strip.export(vtk)
    strip.export(table)
    r = strip.result
    assert r.raw.get("displacement") is None
    v = meshio.read(vtk)
    assert "displacement" not in v.point_data
    assert set(v.point_data) == {n for n, f in r.raw["fields"].items() if f["loc"] == "node"}
    with open(table, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0][:3] == ["x (m)", "y (m)", "z (m)"] and "temperature" in rows[0]
    got = np.array(rows[1:], dtype=float)
    assert np.allclose(got[:, 2], 0) and len(got) == len(strip._mesh.nodes)
    assert os.path.getsize(vtk) > 0
