"""The steady thermal run: heat balance against one-dimensional conduction, problems, lines."""

import numpy as np
import pytest

from qorvane.gui import runner as R
from qorvane.gui.project import new_project
from qorvane.units import UnitSystem

L, H, THICK, K = 0.1, 0.02, 0.5, 200.0
SLAB = {"kind": "rectangle", "lx": L, "ly": H, "nx": 10, "ny": 2, "element": "quad9",
        "grading": 0.0}
BLOCK = {"kind": "cuboid", "lx": L, "ly": H, "lz": H, "nx": 6, "ny": 2, "nz": 2,
         "element": "hex8"}


def project(bcs, dim=2, source=0.0, k=K):
    p = new_project("thermal", dim)
    p["thickness"] = THICK
    p["material"]["conductivity"] = k
    p["body"]["heat_source"] = source
    p["bcs"] = bcs
    return p


def fixed(t):
    return {"type": "temperature", "t": t}


def test_both_faces_fixed_give_fourier_heat_and_balance():
    res = R.solve(project({"left": fixed("100"), "right": fixed(20.0)}), SLAB)
    q = K * H * THICK * 80.0 / L
    heat = res["values"]["heat_in"]
    assert heat["left"] == pytest.approx(q, rel=1e-9)
    assert abs(heat["left"] + heat["right"]) <= 1e-9 * q
    assert res["default"] == "temperature" and res["displacement"] is None
    assert list(res) == ["fields", "displacement", "default", "summary", "modes", "values",
                         "analysis", "dim", "elapsed"]
    field = res["fields"]["temperature"]
    assert (field["label"], field["args"], field["kind"], field["loc"]) == (
        "Temperature", {}, "temperature", "node")
    lines = res["summary"].split("\n")
    assert lines[0] == "Temperature range: 20 °C to 100 °C"
    assert lines[1] == "Heat flowing in through 'left' (fixed temperature): %s W" % format(
        q, ".6g")
    assert lines[-1] == "(2D: per 0.5 m of depth)"


def test_fixed_and_convective_faces_follow_the_series_resistance():
    h, t1, tinf = 50.0, 100.0, 20.0
    res = R.solve(project({"left": fixed(t1), "right": {"type": "convection", "h": h,
                                                        "t_inf": tinf}}), SLAB)
    q = (t1 - tinf) * H * THICK / (L / K + 1.0 / h)
    heat = res["values"]["heat_in"]
    assert heat["left"] == pytest.approx(q, rel=1e-6)
    assert heat["right"] == pytest.approx(-q, rel=1e-6)
    assert "Heat lost by convection from 'right': %s W" % format(q, ".6g") in res["summary"]


@pytest.mark.parametrize("dim, spec", [
    (2, dict(SLAB, element="quad9")),
    (2, dict(SLAB, element="tri6")),
    (3, dict(BLOCK, element="tet10")),
    (2, dict(SLAB, element="quad4")),
])
def test_heat_balances_with_strong_convection(dim, spec):
    # A steep temperature near a strongly cooled face: the corner mean of quadratic facets
    # read the heat lost 2 % off what entered (a coarse fin at h = 10000).
    conv = {"type": "convection", "h": 1e4, "t_inf": 20.0}
    res = R.solve(project({"left": fixed(100.0), "top": conv, "right": conv}, dim=dim), spec)
    heat = res["values"]["heat_in"]
    assert abs(sum(heat.values())) <= 1e-9 * heat["left"]


@pytest.mark.parametrize("dim, spec, walls", [
    (2, dict(SLAB, element="quad9"), ("left", "bottom")),
    (2, dict(SLAB, element="quad4"), ("bottom", "left")),
    (2, dict(SLAB, element="tri6"), ("left", "bottom")),
    # three faces meeting at a corner, two by two along edges
    (3, dict(BLOCK, element="hex8"), ("left", "bottom", "front")),
    (3, dict(BLOCK, element="tet10"), ("front", "left", "bottom")),
])
def test_fixed_temperatures_that_meet_at_a_corner_balance_the_heat(dim, spec, walls):
    """Fixed temperatures on faces that share nodes: each shared node counts for the face whose
    temperature it holds (the last given), so the heat flows balance. It counted for every
    face it was on (quad9: 29,269 W in at 100 degrees, 35,272 W out at 0 degrees, 19.9 W in
    from the air: 5,983 W short)."""
    bcs = {name: fixed(t) for name, t in zip(walls, (100.0, 0.0, 50.0))}
    bcs["right"] = {"type": "convection", "h": 50.0, "t_inf": 20.0}
    res = R.solve(project(bcs, dim=dim), spec)
    heat = res["values"]["heat_in"]
    assert abs(sum(heat.values())) <= 1e-9 * max(abs(v) for v in heat.values())
    # the last face keeps the heat of every node it holds, as the model gives it
    from qorvane.model import Conduction
    model = Conduction(R.load_mesh(spec), K)
    for name in walls:
        model.fix(name, bcs[name]["t"])
    model.convection("right", 50.0, 20.0)
    depth = THICK if dim == 2 else 1.0
    assert heat[walls[-1]] == pytest.approx(model.solve().heat_in(walls[-1]) * depth, rel=1e-9)


def test_a_source_gives_the_parabolic_peak_and_its_heat_leaves():
    q, t0 = 1e6, 20.0
    res = R.solve(project({"left": fixed(t0), "right": fixed(t0)}, source=q), SLAB)
    T = res["fields"]["temperature"]["values"]
    assert T.max() == pytest.approx(t0 + q * L ** 2 / (8 * K), rel=1e-9)
    heat = res["values"]["heat_in"]
    assert heat["left"] + heat["right"] == pytest.approx(-q * L * H * THICK, rel=1e-9)


def test_heat_flux_uses_the_boundary_length_and_3d_ignores_thickness():
    res = R.solve(project({"left": {"type": "heat_flux", "q": "1000"}, "right": fixed(0.0)},
                          dim=3), BLOCK)
    heat = res["values"]["heat_in"]
    assert heat["left"] == pytest.approx(1000.0 * H * H, rel=1e-9)
    assert heat["right"] == pytest.approx(-1000.0 * H * H, rel=1e-6)
    assert "depth" not in res["summary"]
    assert res["summary"].split("\n")[1:] == [
        "Heat flowing in through 'right' (fixed temperature): -0.4 W",
        "Heat input through 'left': 0.4 W"]


def test_kelvin_and_kilowatts_in_the_summary():
    p = project({"left": fixed(100.0), "right": fixed(0.0)})
    p["_display"] = {"units": {"temperature": "K", "power": "kW"}}
    lines = R.solve(p, SLAB)["summary"].split("\n")
    assert lines[0] == "Temperature range: 273.15 K to 373.15 K"
    assert lines[1].endswith(": %s kW" % format(K * H * THICK * 100.0 / L / 1000, ".6g"))


@pytest.mark.parametrize("bcs, source, k, expected", [
    ({"left": {"type": "heat_flux", "q": 5}, "right": {"type": "insulated"}}, 0.0, K,
     ["Add a fixed temperature or a convection boundary; with only insulated or heat-flux "
      "boundaries the temperature level is undefined"]),
    ({"left": fixed("abc")}, 0.0, 0.0, ["Thermal conductivity: must be greater than zero"]),
    ({"c0": {"type": "convection", "h": "", "t_inf": "x"}, "left": fixed(1)}, "", K,
     ["'c0' is an edge or a point: heat flux and convection need a face",
      "Heat source: enter a number"]),
    ({"left": {"type": "convection", "h": "", "t_inf": ""}}, 0.0, K,
     ["Film coefficient on 'left': enter a number",
      "Ambient temperature on 'left': enter a number",
      "Add a fixed temperature or a convection boundary; with only insulated or heat-flux "
      "boundaries the temperature level is undefined"]),
    ({"left": fixed("abc"), "right": {"type": "convection", "h": 0, "t_inf": 1},
      "top": {"type": "force", "fx": "junk"}}, 0.0, K,
     ["Temperature on 'left': 'abc' is not a number",
      "Film coefficient on 'right': must be greater than zero",
      "Add a fixed temperature or a convection boundary; with only insulated or heat-flux "
      "boundaries the temperature level is undefined"]),
])
def test_problems_are_collected_in_order(bcs, source, k, expected):
    mesh = R.load_mesh(SLAB)
    mesh_with_point = mesh
    if "c0" in bcs:
        from qorvane.model import Mesh
        nodes = np.asarray(mesh.nodes)
        mesh_with_point = Mesh.from_arrays(nodes, mesh.cells, "quad9",
                                           facet_sets={n: ("line3", mesh.facets(n)["line3"])
                                                       for n in mesh.facet_set_names},
                                           node_sets={"c0": [0]})
    log = []
    with pytest.raises(ValueError) as err:
        R._solve_thermal(project(bcs, source=source, k=k), mesh_with_point,
                         lambda kind, d: log.append(d), UnitSystem())
    assert str(err.value).split("\n") == expected
    assert log == []


def test_fixed_temperature_on_a_node_set_is_an_anchor():
    from qorvane.model import Mesh
    mesh = R.load_mesh(SLAB)
    corner = int(np.argmin(np.asarray(mesh.nodes).sum(axis=1)))
    m = Mesh.from_arrays(np.asarray(mesh.nodes), mesh.cells, "quad9",
                         facet_sets={"right": ("line3", mesh.facets("right")["line3"])},
                         node_sets={"c0": [corner]})
    res = R._solve_thermal(project({"c0": fixed(5.0), "right": {"type": "heat_flux", "q": 0}}),
                           m, R._no_emit, UnitSystem())
    assert np.allclose(res["fields"]["temperature"]["values"], 5.0)
    assert res["values"]["heat_in"]["right"] == 0.0


@pytest.mark.parametrize("element, facets, expected", [
    # unit square split into two corner triangles: straight measure 1, corner mean 2
    ("tri3", [[0, 1, 2]], 0.5 * 2.0),
    ("quad4", [[0, 1, 2, 3]], 1.0 * 2.5),
    # a warped quad, the surface z = x y over the unit square: the integral of its bilinear
    # field times sqrt(1 + x^2 + y^2) (the vector area times the corner mean is 7.5 % less)
    ("quad4", [[0, 1, 4, 3]], 3.9712461710575924),
])
def test_surface_mean(element, facets, expected):
    class FakeMesh:
        nodes = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [1, 1, 1.0]])

        def facets(self, name):
            return {element: np.array(facets)}
    values = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    got = R._surface_mean(FakeMesh(), "s", values)
    # the warped quad's root is no polynomial: the rule's own error is 1e-7
    assert got == pytest.approx(expected, rel=1e-6 if 4 in facets[0] else 1e-12)


def _quarter_tube(a, b, length):
    """tet10 cells of a quarter tube a <= r <= b, every node on its circle: the cuboid's
    sets, "left" the bore and "right" the outside."""
    from qorvane.model import Mesh
    box = Mesh.cuboid(b - a, np.pi / 2, length, 2, 3, 1, "tet10")
    X = np.asarray(box.nodes, dtype=float)
    r, t = a + X[:, 0], X[:, 1]
    nodes = np.stack([r * np.cos(t), r * np.sin(t), X[:, 2]], axis=1)
    sets = {k: next((ty, np.asarray(C).tolist()) for ty, C in box.facets(k).items())
            for k in box.facet_set_names}
    (cells, _ids), = box.cells_by_type().values()
    return Mesh.from_arrays(nodes.tolist(), np.asarray(cells).tolist(), "tet10",
                            facet_sets=sets)


@pytest.mark.parametrize("element", ["quad9", "tri6", "tet10"])
@pytest.mark.parametrize("load", [{"type": "convection", "h": "50", "t_inf": "20"},
                                  {"type": "heat_flux", "q": "-3000"}])
def test_the_heat_of_a_curved_face_is_the_heat_solved(element, load):
    """A bore held at 100 degrees and an outside face that loses heat: the heat the summary
    gives the outside is the heat through the bore, on cells whose faces bend (a few of them
    a quarter circle). The straight measure of each facet lost 2.5 % of the convection."""
    from tests.gui.test_runner_structural import _quarter_ring
    if element == "tet10":
        mesh, bore, out = _quarter_tube(0.1, 0.2, 0.05), "left", "right"
    else:
        mesh, bore, out = _quarter_ring(0.1, 0.2, 2, 2, element), "inner", "outer"
    p = project({bore: fixed("100"), out: load}, dim=mesh.dim, k=10.0)
    res = R._solve_thermal(p, mesh, R._no_emit, UnitSystem())
    heat = res["values"]["heat_in"]
    assert heat[bore] > 1.0
    assert heat[out] == pytest.approx(-heat[bore], rel=1e-12)
    line = ("Heat lost by convection from '%s': %s W" % (out, format(-heat[out], ".6g"))
            if load["type"] == "convection" else
            "Heat input through '%s': %s W" % (out, format(heat[out], ".6g")))
    assert line in res["summary"].split("\n")
