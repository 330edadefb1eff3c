"""qorvane._core.TwoPhaseFlow: construction checks, volume fraction, runs and fields."""

import numpy as np
import pytest

from qorvane._core import Mesh, TwoPhaseFlow

PATCHES = '["bottom", "left", "right", "top"]'


def tank(n=10, bcs=None):
    return TwoPhaseFlow(Mesh.rectangle(1, 1, n, n), 1000, 1e-3, 1, 1e-5, (0, -9.81),
                        {"top": ("pressure", 0.0, 0.0)} if bcs is None else bcs)


@pytest.mark.parametrize("args, exc, message", [
    ((1000, 1e-3, 1, 1e-5, (0, -9.81), {"top": "wall"}), TypeError, None),
    ((1000, 1e-3, 1, 1e-5, (0, -9.81), {"top": ("Wall", 0.0, 0.0)}), ValueError,
     "unknown two-phase boundary 'Wall' (wall, slip, pressure)"),
    ((1000, 1e-3, 1, 1e-5, (0, -9.81), {"top": ("pressure", 0.0, 1.5)}), ValueError,
     "the inflow volume fraction must lie in [0, 1]"),
    ((0, 1e-3, 1, 1e-5, (0, -9.81), {}), ValueError,
     "each phase needs a positive density and a viscosity of zero or more"),
    ((1000, 1e-3, 1, -1, (0, -9.81), {}), ValueError,
     "each phase needs a positive density and a viscosity of zero or more"),
    ((1000, 1e-3, 1, 1e-5, (0, -9.81), {"lid": ("wall", 0.0, 0.0)}), ValueError,
     f"boundary condition for unknown patch 'lid' (patches: {PATCHES})"),
])
def test_construction_checks(args, exc, message):
    with pytest.raises(exc) as err:
        TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), *args)
    if message:
        assert str(err.value) == message


def test_accepted_conditions_and_signatures():
    for a in (0.0, 1.0):
        TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), 1, 0, 1, 0, (0, 0), {"top": ("pressure", 0.0, a)})
    assert TwoPhaseFlow.__text_signature__ == "(mesh, density1, viscosity1, density2, viscosity2, gravity, bcs)"
    assert TwoPhaseFlow.set_alpha_by.__text_signature__ == "($self, inside, samples=6)"


@pytest.mark.parametrize("call, message", [
    (lambda f: f.set_alpha(bytes(7)), "float64 buffer length is not a multiple of 8"),
    (lambda f: f.set_alpha(np.zeros(99).tobytes()), "alpha needs one value in [0, 1] per cell"),
    (lambda f: f.set_alpha(np.full(100, 1.5).tobytes()), "alpha needs one value in [0, 1] per cell"),
    (lambda f: f.settings(max_courant=0.6), "the Courant limit must lie in (0, 0.5] for the explicit volume fraction"),
    (lambda f: f.settings(max_dt=0.0), "max_dt must be positive"),
    (lambda f: f.field("rho"), "unknown field 'rho'"),
])
def test_refused_calls(call, message):
    with pytest.raises(ValueError) as err:
        call(tank())
    assert str(err.value) == message


def test_set_alpha_by_samples_and_keeps_the_first_error():
    f = tank(4)
    f.set_alpha_by(lambda x, y, z: x < 0.125, samples=2)
    alpha = np.frombuffer(f.field("alpha"))
    x = np.frombuffer(f.centres()).reshape(-1, 3)[:, 0]
    assert np.allclose(alpha[x < 0.25], 0.5) and np.all(alpha[x > 0.25] == 0.0)
    f.set_alpha_by(lambda x, y, z: np.bool_(True), samples=0)
    assert f.volume_of_first == pytest.approx(1.0)
    calls = []

    def bad(x, y, z):
        calls.append(1)
        if len(calls) == 2:
            raise KeyError("second sample")
        return True

    with pytest.raises(KeyError):
        f.set_alpha_by(bad, samples=1)
    assert len(calls) == 16 and f.volume_of_first == pytest.approx(15 / 16)
    with pytest.raises(TypeError):
        f.set_alpha_by(lambda x, y, z: 1, samples=1)


def test_set_alpha_by_refuses_a_sample_count_that_would_not_end():
    f = tank(4)
    f.set_alpha_by(lambda x, y, z: True, samples=1)
    calls = []
    with pytest.raises(ValueError) as err:
        f.set_alpha_by(lambda x, y, z: calls.append(1) or False, samples=10 ** 6)
    assert str(err.value) == "samples must be at most 64 points per direction, not 1000000"
    assert calls == [] and f.volume_of_first == pytest.approx(1.0)


def test_hydrostatic_tank_stays_at_rest_and_keeps_its_volume():
    f = tank()
    f.set_alpha_by(lambda x, y, z: y < 0.45)
    v0 = f.volume_of_first
    seen = []
    steps = f.advance(0.2, callback=lambda t: seen.append((t, f.volume_of_first)))
    assert steps == len(seen) == 100 and f.time == pytest.approx(0.2)  # max_dt from rest: a hundredth
    assert f.volume_of_first == pytest.approx(v0, rel=1e-9) and abs(f.clipped_volume) < 1e-9
    u = np.frombuffer(f.field("velocity")).reshape(-1, 3)
    assert np.abs(u).max() < 1e-6
    p = np.frombuffer(f.field("pressure"))
    y = np.frombuffer(f.centres()).reshape(-1, 3)[:, 1]
    assert p[y < 0.2].mean() > p[y > 0.6].mean()
    assert f.advance(0.1) == 0 and f.advance(0.2) == 0  # end times already reached
    assert f.advance(0.3, callback=lambda t: np.False_) == 1
    assert len(f.field("volumes")) == 800 and len(f.field("velocity")) == 2400


def test_an_end_time_already_reached_leaves_no_step_cap():
    f = tank(4)
    f.set_alpha_by(lambda x, y, z: y < 0.5)
    assert f.advance(0.0) == 0
    assert f.advance(0.1) == 100  # the cap from rest is a hundredth of this run, not 0
