"""The flow bench's cylinder rows: Turek's intervals decide the exit where they are judged."""

import math

import pytest

from bench import bench_flow

STEADY = {"cells": 50086, "cd": 5.58078, "cl": 0.01071, "dp": 0.11754}


@pytest.mark.parametrize("case, figures, judged, converged, out, missed", [
    ("2D-1", {}, True, True, 0, []),
    ("2D-1", {"cl": 0.01008}, True, True, 1, ["cl"]),  # the 8k mesh's lift, below the interval
    ("2D-1", {"cd": math.nan}, True, True, 1, ["cd"]),  # a diverged run compares as outside
    ("2D-1", {}, True, False, 0, ["converge"]),
    ("2D-2", {"cd_max": 3.19787, "cl_max": 0.90006}, True, True, 2, ["cd_max", "cl_max"]),
    ("2D-2", {"strouhal": 0.29343}, False, True, 1, []),  # --quick: printed, not judged
])
def test_figures_outside_the_intervals_are_missed_goals(monkeypatch, case, figures, judged, converged, out,
                                                        missed):
    monkeypatch.setattr(bench_flow, "MISSED", [])
    if case == "2D-1":
        r, bands = dict(STEADY, **figures), bench_flow.TUREK_2D1
    else:
        r = dict({"cells": 8319, "strouhal": 0.29577, "cd_max": 3.22526, "cl_max": 1.00527}, **figures)
        bands = bench_flow.TUREK_2D2
    lines = bench_flow.turek_rows(case, r, bands, judged, converged)
    assert len(bench_flow.MISSED) == len(missed)
    for key, what in zip(missed, bench_flow.MISSED):
        assert key in what and "cell mesh" in what
    # every figure's row says its interval and the mesh
    assert all(f"on the {r['cells']}-cell mesh" in line for line in lines)
    assert sum("OUT" in line for line in lines) == out
