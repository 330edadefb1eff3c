"""The benches' checks of two codes' answers before a ratio: a ratio only where both ran on the
same threads and reached the same answer."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import bench_compressible  # noqa: E402
import bench_sketch  # noqa: E402
import bench_static  # noqa: E402

U = np.array([[0.0, 0.0, -1.0], [0.0, 0.1, -2.0]])


@pytest.mark.parametrize("runs, t, ratio, failed, note", [
    ({1: (4.0, U), 4: (2.0, U)}, 4, "0.500", False, ""),
    # rounded up, so that a goal is never met by the rounding (1 / 1.999 = 0.50025)
    ({1: (4.0, U), 4: (1.999, U)}, 4, "0.501", False, ""),
    # every row without a ratio leaves its goal unchecked, which fails the bench:
    # no CalculiX run on this count: no ratio to its serial run
    ({1: (4.0, U)}, 4, "-", True, "not run on this count"),
    # its threaded answer is off, ours agrees with its serial run
    ({1: (4.0, U), 4: (2.0, U * 1.01)}, 4, "-", True, "is off"),
    # the answers differ
    ({1: (4.0, U * 1.01), 4: (2.0, U * 1.01)}, 4, "-", True, "differ"),
    ({1: (4.0, U * 1.01)}, 1, "-", True, "differ"),
    # slower on more threads than on fewer: a loaded machine
    ({1: (1.0, U), 4: (2.0, U)}, 4, "-", True, "slower"),
])
def test_static_ratio_only_on_the_same_threads_and_answer(runs, t, ratio, failed, note):
    _, got, _, differ, text = bench_static.verdict(1.0, U, runs, t, 1e-4)
    assert (got, differ) == (ratio, failed)
    assert note in text


def test_compressible_densities_matched_by_cell_centre():
    rng = np.random.default_rng(1)
    x, y = np.meshgrid((np.arange(4) + 0.5) / 4, (np.arange(3) + 0.5) / 3)
    rho = rng.random(12) + 0.5
    foam = (list(x.ravel()), list(rho), list(y.ravel()))
    order = rng.permutation(12)  # our cells in another order
    ours = np.column_stack([x.ravel(), rho, y.ravel()])[order]
    assert bench_compressible.density_difference(ours, foam) == 0.0
    ours[0, 1] += 0.3
    assert bench_compressible.density_difference(ours, foam) == pytest.approx(0.3 / rho.sum())
    # other cells are no answer to compare
    assert bench_compressible.density_difference(ours[1:], foam) == math.inf
    ours[0, 0] += 0.01
    assert bench_compressible.density_difference(ours, foam) == math.inf


def test_sketch_points_compared_over_the_extent():
    theirs = {"1": [0.0, 0.0], "2": [2.0, 0.0], "3": [2.0, 1.0]}
    assert bench_sketch.apart(dict(theirs), theirs) == 0.0
    assert bench_sketch.apart(dict(theirs, **{"3": [2.0, 1.002]}), theirs) == pytest.approx(1e-3)
    assert bench_sketch.apart({"1": [0.0, 0.0], "2": [2.0, 0.0]}, theirs) == math.inf
