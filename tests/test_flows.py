"""qorvane.flows: the compressible and two-phase flow wrappers."""

import meshio
import numpy as np
import pytest

import qorvane
from qorvane.flows import CompressibleFlow, TwoPhaseFlow, _f64, _vec
from qorvane.model import Flow, Mesh

WATER = {"density": 1000.0, "viscosity": 1e-3, "name": "water"}
AIR = {"density": 1.2, "viscosity": 1.8e-5}


@pytest.mark.parametrize("v, out", [((1, 2), [1.0, 2.0, 0.0]), ([1, 2, 3, 4], [1.0, 2.0, 3.0]), ((), [0.0] * 3),
                                    (np.array([5.0, 6.0]), [5.0, 6.0, 0.0]), (("1.5",), [1.5, 0.0, 0.0])])
def test_vec(v, out):
    assert _vec(v) == out


def test_helpers_edges():
    with pytest.raises(TypeError):
        _vec(3.0)
    assert _f64(b"").shape == (0,) and _f64(b"", 3).shape == (0, 3) and _f64(b"", 0).shape == (0,)
    raw = np.arange(3.0).tobytes()
    a = _f64(raw)
    a[0] = 9
    assert np.frombuffer(raw)[0] == 0.0
    assert qorvane.CompressibleFlow is CompressibleFlow and qorvane.TwoPhaseFlow is TwoPhaseFlow


def test_compressible_set_up_and_messages():
    g = CompressibleFlow(Mesh.rectangle(1, 1, 4, 4), gamma="1.4")
    assert (g.gamma, g.gas_constant) == (1.4, 287.05)
    assert g.speed_of_sound(288.15) == pytest.approx(340.29, abs=0.01)
    assert g.inlet("left", (10, 0), 300) is g
    with pytest.raises(TypeError):
        g.inlet("left", 300, (10, 0))
    with pytest.raises(ValueError, match="^no patch named 'left' "):
        CompressibleFlow(Mesh.rectangle(1, 1, 4, 4), periodic=[("left", "right")]).outlet("left", 1e5)
    with pytest.raises(ValueError, match="^no solution yet: call solve"):
        g.density
    with pytest.raises(TypeError, match="expected a qorvane.Mesh"):
        CompressibleFlow("mesh")


def test_inlet_velocity_reaches_the_gas():
    g = CompressibleFlow(Mesh.rectangle(1, 1, 4, 4))
    g.inlet("left", (10, 0), 300).outlet("right", 101325).initial(101325, 300, (10, 0))
    g.solve(max_iter=3)
    assert g.velocity.shape == (16, 2)
    assert np.allclose(g.velocity, [10.0, 0.0], atol=0.5)


def test_where_builds_the_per_cell_state_and_sod_star_state():
    g = CompressibleFlow(Mesh.rectangle(1.0, 0.01, 200, 1), gas_constant=1.0)
    g.initial(where=lambda x, y, z: (np.where(x < 0.5, 1.0, 0.1), np.where(x < 0.5, 1.0, 0.8), (0.0,)))
    g.extrapolate("left").extrapolate("right")
    assert g.advance(0.2) > 0
    x = g.centres[:, 0]
    star = (x > 0.55) & (x < 0.8)
    assert g.pressure[star].mean() == pytest.approx(0.30313, rel=0.03)
    assert g.velocity[star, 0].mean() == pytest.approx(0.92745, rel=0.03)
    with pytest.warns(RuntimeWarning, match="not after the current time"):
        assert g.advance(0.1) == 0
    with pytest.raises(ValueError, match="^the initial state must be set before the first solve$"):
        g.initial(1e5, 300)


def test_where_velocity_forms():
    g = CompressibleFlow(Mesh.rectangle(1, 1, 3, 3))
    with pytest.raises(ValueError):
        g.initial(where=lambda x, y, z: (1e5, 300, (1, 2, 3, 4)))
    g.initial(where=lambda x, y, z: (1e5, 300.0, np.column_stack([x, y])))
    g.solve(max_iter=1)
    assert g.density == pytest.approx(np.full(9, 1e5 / (287.05 * 300)), rel=0.05)


def test_free_stream_preservation():
    g = CompressibleFlow(Mesh.rectangle(2, 1, 8, 4))
    for p in g.patches:
        g.farfield(p, 101325, 288.15, (170, 20))
    g.initial(101325, 288.15, (170, 20))
    g.solve(max_iter=20)
    assert np.allclose(g.velocity, [170, 20], rtol=1e-9) and np.allclose(g.pressure, 101325, rtol=1e-10)
    assert np.allclose(g.mach, np.hypot(170, 20) / g.speed_of_sound(288.15), rtol=1e-9)


def test_walls_at_a_fixed_temperature_keep_the_mass_of_a_closed_box():
    # Gas at rest in a sealed box, walls 100 K colder: it cools and its pressure falls, but no
    # gas crosses a wall (the walls' Riemann problem once let 0.1 % in within 0.01 s).
    g = CompressibleFlow(Mesh.rectangle(1, 1, 16, 16), viscosity=0.05)
    for p in g.patches:
        g.wall(p, temperature=200.0)
    g.initial(1e5, 300.0)
    g.advance(0.01)
    volumes = np.full(256, 1 / 256)
    assert g.temperature.mean() < 295
    assert (g.density * volumes).sum() == pytest.approx(1e5 / (287.05 * 300.0), rel=1e-12)


def test_two_phase_tank_at_rest_keeps_its_volume_and_writes_back(tmp_path):
    f = TwoPhaseFlow(Mesh.rectangle(1, 1, 10, 10), WATER, AIR, bcs={"top": ("pressure", 0, 0), "left": "slip"})
    assert (f.volume_of_first, f.time, f.clipped_volume) == (0.0, 0.0, 0.0)
    f.fill(lambda x, y, z: y < 0.45)
    v0 = f.volume_of_first
    assert v0 == pytest.approx(0.45)
    assert f.advance(0.2) >= 100
    assert f.volume_of_first == pytest.approx(v0, rel=1e-9)
    assert np.abs(f.velocity).max() < 1e-6 and f.velocity.shape == (100, 2)
    with pytest.warns(RuntimeWarning):
        assert f.advance(0.2) == 0
    mesh = meshio.Mesh(f.centres, [("vertex", np.arange(100).reshape(-1, 1))],
                       cell_data={"alpha": [f.alpha]})
    path = str(tmp_path / "tank.vtk")
    meshio.write(path, mesh)
    assert np.allclose(meshio.read(path).cell_data["alpha"][0], f.alpha)


# Water below y = 0.4 under air, TwoPhaseFlow at its defaults (advance from rest takes steps of
# t_end / 100). Before, the largest speed grew from round-off to 0.06-0.2 m/s by t = 2 s on the
# quadrilaterals (3 m/s on the triangles), and the 80 x 80 tank failed its pressure solve at
# t = 1e-3. The surface lies on cell faces (n = 10, 20, 40, 80) or inside a row of cells (33).
@pytest.mark.parametrize("n, element, t_end", [(10, "quad4", 2.0), (20, "quad4", 2.0), (33, "quad4", 2.0),
                                               (40, "quad4", 2.0), (20, "tri3", 2.0), (80, "quad4", 0.1)])
def test_two_phase_tank_at_rest_stays_at_rest_at_the_defaults(n, element, t_end):
    f = TwoPhaseFlow(Mesh.rectangle(1, 1, n, n, element), WATER, AIR)
    f.fill(lambda x, y, z: y < 0.4)
    fastest = []
    f.advance(t_end, lambda t: fastest.append(np.abs(f.velocity).max()))
    assert max(fastest) < 1e-7
    # hydrostatic in each fluid: p + rho g y the same in every cell of it
    c, alpha, p = f.centres, f.alpha, f.pressure
    surface = []
    for inside, rho in ((alpha > 1 - 1e-9, WATER["density"]), (alpha < 1e-9, AIR["density"])):
        level = p[inside] + rho * 9.81 * c[inside, 1]
        assert np.ptp(level) < 1e-6 * WATER["density"] * 9.81
        surface.append(level[0] - rho * 9.81 * 0.4)
    # and the two meet at the surface, within a cell's weight of water
    assert abs(surface[0] - surface[1]) < WATER["density"] * 9.81 / n


@pytest.mark.parametrize("bcs, exc, message", [
    ({"top": ("Wall", 0, 0)}, ValueError, "unknown two-phase boundary 'Wall' (wall, slip, pressure)"),
    ({"top": ("pressure", 0, 1.5)}, ValueError, "the inflow volume fraction must lie in [0, 1]"),
    ({"top": ("pressure", 0)}, ValueError, None),
    ({"lid": "wall"}, ValueError, 'boundary condition for unknown patch \'lid\' (patches: ["bottom", "left", '
                                  '"right", "top"])'),
    ({"top": (1, 0, 0)}, ValueError, "the condition of patch 'top' is 'wall', 'slip' or ('pressure', p, "
                                     "alpha_in), not (1, 0, 0)"),
])
def test_two_phase_condition_errors(bcs, exc, message):
    with pytest.raises(exc) as err:
        TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), WATER, AIR, bcs=bcs)
    if message:
        assert str(err.value) == message


def test_two_phase_fluid_and_alpha_checks():
    with pytest.raises(ValueError, match="^each phase needs a positive density"):
        TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), {"density": 0, "viscosity": 0}, AIR)
    # a missing key was a bare KeyError 'viscosity'
    with pytest.raises(ValueError, match=r"^fluid1 must be a dict with the keys 'density' \(kg/m\^3\) "
                                         r"and 'viscosity' \(Pa s\), such as .*, not \{'density': 1\}$"):
        TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), {"density": 1}, AIR)
    for call in (lambda f: f.fill(lambda x, y, z: y < 0.5, samples=-1),
                 lambda f: CompressibleFlow(Mesh.rectangle(1, 1, 2, 2)).solve(max_iter=-1)):
        with pytest.raises(ValueError, match=r"^(samples|max_iter) must be a whole number of at least 0, not -1$"):
            call(TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), WATER, AIR))
    f = TwoPhaseFlow(Mesh.rectangle(1, 1, 2, 2), WATER, AIR)
    f.set_alpha(np.full((4, 1), 0.5))
    with pytest.raises(ValueError, match="alpha needs one value"):
        f.set_alpha([0.5, 0.5, 0.5, 1.0000001])
    assert np.all(f.alpha == 0.5)
    assert f.settings() is f and f.settings(max_courant=0.5) is f
    with pytest.raises(ValueError):
        f.settings(max_courant=0.50001)


@pytest.mark.usefixtures("python_sigint_handler")
def test_ctrl_c_ends_a_compressible_advance_quietly_and_a_two_phase_advance_with_the_interrupt():
    import _thread
    import threading

    g = CompressibleFlow(Mesh.rectangle(1.0, 0.1, 400, 4))
    g.extrapolate("left").extrapolate("right")
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        steps = g.advance(10.0)  # far more steps than the timer allows
    finally:
        timer.cancel()
    assert 0 < steps and g.time < 10.0

    f = TwoPhaseFlow(Mesh.rectangle(1, 1, 24, 24), WATER, AIR, bcs={"top": ("pressure", 0, 0)})
    f.fill(lambda x, y, z: y < 0.5).settings(max_dt=1e-3)  # far more steps than the timer allows
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            f.advance(1e6)
    finally:
        timer.cancel()
    assert f.time > 0


NAN, INF = float("nan"), float("inf")


def _flow():
    from qorvane.model import Flow
    return Flow(Mesh.rectangle(1, 1, 4, 4), 1.0, 0.01, conductivity=0.1)


def _run(f):
    f.settings(energy=True, max_iter=3)
    f.solve(report_every=0)


def _gas():
    return CompressibleFlow(Mesh.rectangle(1, 1, 4, 4))


def _tank(gravity=(0, -9.81), bcs=None):
    return TwoPhaseFlow(Mesh.rectangle(1, 1, 4, 4), WATER, AIR, gravity=gravity, bcs=bcs)


@pytest.mark.parametrize("make, message", [
    (lambda: _flow().inlet("left", [NAN, 0]), "the inlet velocity on patch 'left'"),
    (lambda: _run(_flow().inlet("left", lambda x, y, z: [1.0, INF if y > 0.5 else 0.0])),
     "the inlet velocity on patch 'left'"),
    (lambda: _flow().inlet("left", [1, 0], temperature=NAN), "the temperature on patch 'left'"),
    (lambda: _flow().outlet("right", pressure=INF), "the outlet pressure on patch 'right'"),
    (lambda: _flow().wall("top", velocity=[NAN, 0]), "the wall velocity on patch 'top'"),
    (lambda: _flow().wall("bottom", temperature=NAN), "the temperature on patch 'bottom'"),
    (lambda: _flow().wall("bottom", heat_flux=-INF), "the heat flux on patch 'bottom'"),
    (lambda: _flow().heat_source(lambda x, y, z: NAN if x > 0.5 else 1.0),
     "the heat source must be finite, not NaN or infinite (cell 2 has NaN)"),
    (lambda: _gas().supersonic_inlet("left", p=1e5, T=300, velocity=(NAN, 0)), "the velocity on patch 'left'"),
    (lambda: _gas().supersonic_inlet("left", p=INF, T=300, velocity=(700, 0)), "the pressure on patch 'left'"),
    (lambda: _gas().farfield("left", p=1e5, T=INF, velocity=(70, 0)), "the temperature on patch 'left'"),
    (lambda: _gas().inlet("left", (NAN, 0), 300), "the velocity on patch 'left'"),
    (lambda: _gas().outlet("right", INF), "the pressure on patch 'right'"),
    (lambda: _gas().wall("top", temperature=NAN), "the temperature on patch 'top'"),
    (lambda: _gas().initial(1e5, 300, (NAN, 0)), "the initial velocity"),
    (lambda: _tank(gravity=(0, NAN)), "gravity"),
    (lambda: _tank(bcs={"top": ("pressure", INF, 0.0)}), "the pressure on patch 'top'"),
    (lambda: _tank().advance(INF), "the end time t_end"),
    (lambda: _tank().advance(NAN), "the end time t_end"),
    (lambda: _gas().advance(INF), "the end time t_end"),
    (lambda: _gas().advance(NAN), "the end time t_end"),
    (lambda: _flow().advance(INF, 3), "the time step dt"),
    (lambda: _flow().advance("1e400", 3), "the time step dt"),
])
def test_non_finite_flow_input_is_refused_naming_it(make, message):
    if not message.endswith(")"):
        message += " must be finite, not NaN or infinite"
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == message


def test_two_phase_settings_refused_in_part_change_neither():
    # the Courant limit of a call whose max_dt was refused had been set
    def tank():
        f = TwoPhaseFlow(Mesh.rectangle(1, 1, 8, 8), WATER, AIR, bcs={"top": ("pressure", 0, 0)})
        return f.fill(lambda x, y, z: y < 0.5 and x < 0.5)

    kept, refused = tank(), tank()
    kept.settings(max_courant=0.1, max_dt=0.01)
    refused.settings(max_courant=0.1, max_dt=0.01)
    with pytest.raises(ValueError, match="^max_dt must be positive$"):
        refused.settings(max_courant=0.5, max_dt=-1.0)
    steps = kept.advance(0.3)
    assert refused.advance(0.3) == steps > 50     # at 0.5 it takes about 30
    assert np.array_equal(refused.alpha, kept.alpha)


@pytest.mark.parametrize("make, message", [
    (lambda m: CompressibleFlow(m, gamma=float("inf")), "gamma must be a finite number, not inf"),
    (lambda m: CompressibleFlow(m, gas_constant=float("inf")),
     "gas_constant must be a finite number, not inf"),
    (lambda m: CompressibleFlow(m, viscosity=float("inf")),
     "viscosity must be a finite number, not inf"),
    (lambda m: CompressibleFlow(m, prandtl=float("inf")), "prandtl must be a finite number, not inf"),
    (lambda m: TwoPhaseFlow(m, dict(WATER, density=float("inf")), AIR),
     "the density of fluid1 must be a finite number, not inf"),
    (lambda m: TwoPhaseFlow(m, WATER, dict(AIR, viscosity=float("inf"))),
     "the viscosity of fluid2 must be a finite number, not inf"),
])
def test_an_infinite_gas_or_fluid_property_is_refused_when_the_flow_is_made(make, message):
    # each passed the library's checks and failed the first run as a lost positivity ("lower
    # the Courant number") or a momentum solve that did not converge
    with pytest.raises(ValueError) as err:
        make(Mesh.rectangle(1, 1, 4, 4))
    assert str(err.value) == message


@pytest.mark.parametrize("call, error, message", [
    (lambda m: CompressibleFlow(m).settings(second_order="yes"), TypeError,
     "second_order must be True or False, not str 'yes'"),
    (lambda m: CompressibleFlow(m).settings(cfl="fast"), ValueError,
     "cfl must be a number, not str 'fast'"),
    (lambda m: TwoPhaseFlow(m, WATER, AIR).settings(max_courant="x"), ValueError,
     "max_courant must be a number, not str 'x'"),
    (lambda m: TwoPhaseFlow(m, WATER, AIR).settings(max_dt=True), TypeError,
     "max_dt must be a number, not bool True"),
])
def test_a_compressible_or_two_phase_setting_of_the_wrong_kind_is_named(call, error, message):
    # the library's conversions said "'str' object cannot be converted to 'bool'" and
    # "must be real number, not str", naming no setting
    with pytest.raises(error) as err:
        call(Mesh.rectangle(1, 1, 2, 2))
    assert str(err.value) == message


def test_numpy_values_are_taken_as_settings():
    # NumPy's bool was refused by the library's conversion
    m = Mesh.rectangle(1, 1, 2, 2)
    g = CompressibleFlow(m)
    assert g.settings(cfl=np.float64(0.5), second_order=np.bool_(False)) is g
    f = TwoPhaseFlow(m, WATER, AIR)
    assert f.settings(max_courant=np.float32(0.25), max_dt="1e-3") is f


@pytest.mark.parametrize("make", [lambda m: CompressibleFlow(m).initial(p=1e5, T=300.0),
                                  lambda m: TwoPhaseFlow(m, WATER, AIR).fill(lambda x, y, z: x < 0.5)])
def test_a_gas_or_two_phase_flow_is_not_copied_into_one_that_shares_its_solver(make):
    import copy

    flow = make(Mesh.rectangle(1.0, 1.0, 4, 4))
    flow.advance(1e-4)
    state = flow.velocity.copy(), flow.time
    for how in (copy.copy, copy.deepcopy):
        # a shallow copy shared the solver: advancing the copy advanced the original; a deep
        # copy failed with "cannot pickle 'qorvane._core.Mesh' object"
        with pytest.raises(TypeError, match=r"^this (CompressibleFlow|TwoPhaseFlow) cannot be "
                                            r"copied .*: make a new "):
            how(flow)
    assert np.array_equal(flow.velocity, state[0]) and flow.time == state[1]


# The state per cell is read as the uniform state is: before, an infinite pressure or a NaN
# velocity was taken and the first step "lost positivity ... (lower the Courant number)",
# digits of other scripts and bytes were read as numbers, 10**400 failed with "int too large
# to convert to float", and a temperature of 0 gave an infinite density.
@pytest.mark.parametrize("state, error, words", [
    ((np.inf, 300.0, (0.0, 0.0)), ValueError, "the initial pressure must be finite in every cell, not NaN or infinite"),
    ((10 ** 400, 300.0, (0.0, 0.0)), ValueError,
     "the initial pressure must be finite in every cell, not NaN or infinite"),
    ((1e5, 300.0, (np.nan, 0.0)), ValueError, "the initial velocity must be finite in every cell, not NaN or infinite"),
    (("\u0661\u0660\u0660\u0660\u0660\u0660", 300.0, (0.0, 0.0)), ValueError,
     "the initial pressure p must be a number, not str '\u0661\u0660\u0660\u0660\u0660\u0660'"),
    ((1e5, b"300", (0.0, 0.0)), ValueError, "the initial temperature T must be a number, not bytes b'300'"),
    ((1e5, 0.0, (0.0, 0.0)), ValueError, "the initial temperature must be positive in every cell (kelvin)"),
    ((True, 300.0, (0.0, 0.0)), TypeError, "the initial pressure p must be a number, not bool True"),
    ((1e5, np.True_, (0.0, 0.0)), TypeError, "the initial temperature T must be a number, not bool_ True"),
])
def test_a_gas_state_per_cell_is_refused_as_the_uniform_state_is(state, error, words):
    g = CompressibleFlow(Mesh.rectangle(1.0, 1.0, 2, 2))
    with pytest.raises(error) as err:
        g.initial(where=lambda x, y, z: state)
    assert str(err.value) == words
    # the refused call kept nothing: the flow starts from the state given next
    g.initial(where=lambda x, y, z: (1e5, 300.0, (10.0, 0.0)))
    g.advance(1e-6)
    assert g.velocity[:, 0] == pytest.approx(10.0, rel=1e-3) and g.pressure == pytest.approx(1e5, rel=1e-3)


def test_the_core_refuses_a_state_per_cell_that_is_not_finite():
    g = CompressibleFlow(Mesh.rectangle(1.0, 1.0, 2, 2))
    rows = np.tile([1.2, 0.0, 0.0, 0.0, 1e5], (4, 1))
    for column, what in ((0, "density"), (2, "velocity"), (4, "pressure")):
        bad = rows.copy()
        bad[3, column] = np.inf
        with pytest.raises(ValueError, match=f"^the initial {what} must be finite in every cell"):
            g._g.initial_cells(bad.astype("<f8").tobytes())


# As Flow's tol is refused: an infinite tol reported the eleventh iteration converged whatever
# its residual, a NaN or negative one ran all max_iter iterations and reported no convergence.
@pytest.mark.parametrize("tol, shown", [(np.inf, "inf"), (np.nan, "NaN"), (-1.0, "-1")])
def test_a_gas_tolerance_that_no_residual_can_meet_or_always_meets_is_refused(tol, shown):
    def gas():
        return CompressibleFlow(Mesh.rectangle(1.0, 1.0, 4, 4)).initial(p=1e5, T=300.0, velocity=(10.0, 0.0))

    g = gas()
    with pytest.raises(ValueError) as err:
        g.solve(tol=tol, max_iter=30)
    assert str(err.value) == f"tol must be zero or a positive residual such as 1e-6, not {shown}"
    # the refused call ran nothing; tol = 0 asks for every iteration
    fresh = gas()
    for flow in (g, fresh):
        r = flow.solve(tol=0.0, max_iter=12)
        assert (r["iterations"], r["converged"]) == (12, False)
    assert np.array_equal(g.density, fresh.density)


@pytest.mark.parametrize("call, message", [
    # kept, a z velocity counted in the gas's energy: shown at (100, 0) m/s, solved at Mach
    # 0.41 for 0.29
    (lambda g: g.farfield("left", 1e5, 300.0, (100.0, 0.0, 100.0)), "the velocity has the z "
     "component 100, which a 2D mesh has no direction for: give 2 components, or 0 for z"),
    (lambda g: g.initial(where=lambda x, y, z: (1e5, 300.0, np.column_stack([x, y, 0 * x + 3]))),
     "the initial velocity has the z component 3, which a 2D mesh has no direction for: give 2 "
     "components, or 0 for z"),
    # a fourth component was cut off unsaid
    (lambda g: g.wall("top", np.array([1.0, 0.0, 0.0, 1.0])), "the velocity has 4 components "
     "(1, 0, 0, 1), more than any mesh has directions for: give (x, y)"),
    (lambda g: TwoPhaseFlow(g.mesh, WATER, AIR, gravity=(0.0, -9.81, 0.0, 1.0)), "the gravity has "
     "4 components (0, -9.81, 0, 1), more than any mesh has directions for: give (x, y)"),
])
def test_a_gas_or_two_phase_vector_the_mesh_has_no_direction_for_is_refused(call, message):
    g = CompressibleFlow(Mesh.rectangle(1.0, 0.5, 4, 2))
    with pytest.raises(ValueError) as err:
        call(g)
    assert str(err.value) == message
    # with a z of 0 it is the vector in the plane
    mach = []
    for velocity in ((100.0, 0.0), (100.0, 0.0, 0.0)):
        flow = CompressibleFlow(Mesh.rectangle(1.0, 0.5, 4, 2)).initial(1e5, 300.0, velocity)
        flow.farfield("left", 1e5, 300.0, velocity).outlet("right", 1e5)
        flow.advance(1e-5)
        mach.append(flow.mach)
    assert np.array_equal(*mach)
    assert mach[0].mean() == pytest.approx(100 / np.sqrt(1.4 * 287.05 * 300))


def test_a_two_phase_gravity_without_a_direction_on_the_mesh_is_refused_as_flows_is():
    # a 2D column under (0, 0, -9.81) stayed at rest: the z component was left out unsaid
    with pytest.raises(ValueError) as err:
        TwoPhaseFlow(Mesh.rectangle(1.0, 1.0, 4, 4), WATER, AIR, gravity=(0.0, 0.0, -9.81))
    assert str(err.value) == ("the gravity has the z component -9.81, which a 2D mesh has no direction "
                              "for: give 2 components, or 0 for z")
    # on a 3D mesh the same gravity pulls the column down
    f = TwoPhaseFlow(Mesh.cuboid(1.0, 1.0, 1.0, 4, 4, 4), WATER, AIR, gravity=(0.0, 0.0, -9.81))
    f.fill(lambda x, y, z: x < 0.5 and z > 0.25)
    f.advance(0.01)
    assert f.velocity[:, 2].min() < -1e-2 and np.abs(f.velocity[:, 1]).max() < 1e-5 * np.abs(f.velocity).max()


# the unpacking said "not enough values to unpack (expected 2, got 1)", the gas flow "'tuple'
# object cannot be converted to 'tuple of two patch names'" (a text read letter by letter)
@pytest.mark.parametrize("periodic", ["left", [("left",)], [("left", "right", "top")], [("left", 3)], 5])
@pytest.mark.parametrize("make", [lambda m, p: Flow(m, 1.0, 0.1, periodic=p),
                                  lambda m, p: CompressibleFlow(m, periodic=p)])
def test_periodic_patches_not_given_in_pairs_of_names_are_refused(make, periodic):
    mesh = Mesh.rectangle(1.0, 1.0, 4, 4)
    with pytest.raises(ValueError) as err:
        make(mesh, periodic)
    assert str(err.value) == (f"periodic is a list of pairs of patch names, such as "
                              f"[('left', 'right')], not {periodic!r}")
    make(mesh, [["left", "right"]])
