"""qorvane._core.CompressibleFlow: set-up rules, messages, runs and fields."""


import numpy as np
import pytest

from qorvane._core import CompressibleFlow, Mesh

NO_SOLUTION = "no solution yet: call solve() or advance() first"
PATCHES = '["bottom", "left", "right", "top"]'


def square(n=4, **kw):
    return CompressibleFlow(Mesh.rectangle(1, 1, n, n), **kw)


def sod(n=200):
    c = CompressibleFlow(Mesh.rectangle(1.0, 0.01, n, 1), gas_constant=1.0)
    x = np.frombuffer(c.centres()).reshape(-1, 3)[:, 0]
    w = np.zeros((len(x), 5))
    w[:, 0] = np.where(x < 0.5, 1.0, 0.125)
    w[:, 4] = np.where(x < 0.5, 1.0, 0.1)
    c.initial_cells(w.tobytes())
    c.extrapolate("left")
    c.extrapolate("right")
    return c, x


def test_signatures_and_documentation():
    assert CompressibleFlow.__text_signature__ == (
        "(mesh, gamma=1.4, gas_constant=287.05, viscosity=0.0, prandtl=0.72, periodic=...)")
    assert CompressibleFlow.wall.__text_signature__ == "($self, patch, velocity=..., temperature=None)"
    assert CompressibleFlow.solve.__doc__.splitlines()[-1] == "iteration at a time, so the callback may read the flow."
    assert CompressibleFlow.initial.__doc__ == "Uniform initial state."


@pytest.mark.parametrize("kw", [{"gamma": 1.0}, {"viscosity": -1e-5}, {"gas_constant": 0.0},
                                {"prandtl": float("nan")}])
def test_bad_gas_is_refused(kw):
    with pytest.raises(ValueError, match="^gamma must exceed 1; the gas constant and Prandtl number must be positive "
                                         "and the viscosity zero or positive$"):
        square(**kw)


@pytest.mark.parametrize("call, message", [
    (lambda c: c.outlet("nope", -1.0), "the outlet pressure must be positive"),
    (lambda c: c.outlet("nope", 1.0), f"no patch named 'nope' (patches: {PATCHES})"),
    (lambda c: c.inlet("left", (1, 0), 0.0), "the inlet temperature must be positive"),
    (lambda c: c.farfield("left", 1e5, -1.0, (1, 0)), "pressure and temperature must be positive"),
    (lambda c: c.supersonic_inlet("left", float("nan"), 300, (1, 0)), "pressure and temperature must be positive"),
    (lambda c: c.initial(0.0, 300, (0, 0)), "pressure and temperature must be positive"),
    (lambda c: c.initial_cells(bytes(39)), "float64 buffer length is not a multiple of 8"),
    (lambda c: c.initial_cells(bytes(8 * (5 * 16 - 1))), "initial_cells needs 5 values per cell"),
    (lambda c: c.initial_cells(np.zeros((16, 5)).tobytes()),
     "initial density and pressure must be positive in every cell"),
    (lambda c: c.settings(cfl=0.0), "the Courant number must lie in (0, 2]"),
    (lambda c: c.wall("top", temperature=-5.0), "the wall temperature must be positive (kelvin)"),
    (lambda c: c.advance(float("inf")), "the end time t_end must be finite, not NaN or infinite"),
    (lambda c: c.field("density"), NO_SOLUTION),
    (lambda c: c.force("left"), "no solution yet"),
])
def test_refused_calls(call, message):
    c = square()
    with pytest.raises(ValueError) as err:
        call(c)
    assert str(err.value) == message


def test_settings_fail_whole_and_bytearray_is_a_type_error():
    c = square()
    with pytest.raises(ValueError):
        c.settings(cfl=2.5, second_order=False)
    c.settings(cfl=2.0)
    with pytest.raises(TypeError):
        c.initial_cells(bytearray(8 * 80))


def test_set_up_closes_at_the_first_run():
    c = square()
    assert c.solve(max_iter=0) == {"iterations": 0, "converged": False, "residual": 0.0}
    with pytest.raises(ValueError, match="^no solution yet: call"):
        c.field("density")
    c.solve(max_iter=2)
    with pytest.raises(ValueError, match="^the outlet pressure must be positive$"):
        c.outlet("left", -1.0)
    with pytest.raises(ValueError, match="^boundary conditions must be set before the first solve$"):
        c.outlet("left", 1.0)
    with pytest.raises(ValueError, match="^the initial state must be set before the first solve$"):
        c.initial(1e5, 300, (0, 0))
    with pytest.raises(ValueError, match="^unknown field 'rho'$"):
        c.field("rho")
    with pytest.raises(ValueError, match="^no patch named 'lid'$"):
        c.force("lid")
    assert c.time == 0.0
    assert len(c.field("volumes")) == 8 * 16 and len(c.field("centres")) == 24 * 16


def test_sod_tube_star_state_within_three_percent():
    c, x = sod()
    steps = c.advance(0.2)
    assert steps > 0 and c.time == pytest.approx(0.2)
    p = np.frombuffer(c.field("pressure"))
    u = np.frombuffer(c.field("velocity")).reshape(-1, 3)[:, 0]
    star = (x > 0.55) & (x < 0.8)
    assert p[star].mean() == pytest.approx(0.30313, rel=0.03)
    assert u[star].mean() == pytest.approx(0.92745, rel=0.03)
    assert c.advance(0.2) == 0 and c.advance(0.1) == 0  # an end time already reached


def test_free_stream_is_preserved():
    c = square(6)
    for patch in c.patches:
        c.farfield(patch, 101325, 288.15, (50, 10))
    c.initial(101325, 288.15, (50, 10))
    r = c.solve(max_iter=30)
    rho = np.frombuffer(c.field("density"))
    v = np.frombuffer(c.field("velocity")).reshape(-1, 3)
    assert np.allclose(rho, 101325 / (287.05 * 288.15), rtol=1e-10)
    assert np.allclose(v[:, :2], [50, 10], rtol=1e-9)
    assert r["iterations"] <= 30


def test_solve_callback_protocol():
    c = square()
    c.initial_cells(np.tile([1.2, 0, 0, 0, 1e5], (16, 1)).astype(float).tobytes())
    calls = []
    r = c.solve(tol=1.0, max_iter=50, callback=lambda i, res: calls.append((i, res, len(c.field("density")))))
    assert r["converged"] and r["iterations"] == 11 and calls[0][:2] in ((1, 1.0), (1, 0.0))
    assert c.solve(max_iter=50, callback=lambda i, res: np.False_)["iterations"] == 1
    assert c.solve(max_iter=5, callback=lambda i, res: None)["iterations"] == 5
    with pytest.raises(ZeroDivisionError):
        c.solve(max_iter=5, callback=lambda i, res: 1 / 0)


def test_positivity_loss_is_a_runtime_error():
    # two streams leaving each other at Mach 200, run at the largest Courant number
    c = CompressibleFlow(Mesh.rectangle(1.0, 0.02, 50, 1), gas_constant=1.0)
    x = np.frombuffer(c.centres()).reshape(-1, 3)[:, 0]
    w = np.zeros((50, 5))
    w[:, 0], w[:, 1], w[:, 4] = 1.0, np.where(x < 0.5, -20.0, 20.0), 0.01
    c.initial_cells(w.tobytes())
    c.extrapolate("left")
    c.extrapolate("right")
    c.settings(cfl=2.0)
    with pytest.raises(RuntimeError) as err:
        c.advance(0.05)
    assert str(err.value).startswith("the solution lost positivity at t = ")
    assert str(err.value).endswith(", 0.01, 0.0] (lower the Courant number)")
    assert 0 < c.time < 0.05  # the steps taken stay
