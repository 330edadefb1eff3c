import copy
import math

import numpy as np
import pytest

from qorvane import didari


# --- settings, check, names, conditions -----------------------------------

KEYS = ["on", "upstream", "downstream", "side", "floor", "moving_floor", "speed",
        "intensity", "body_size", "wake_size", "wake_length", "grow", "area"]


def test_a_geometry_without_a_tunnel_gets_the_default_tunnel():
    s = didari.settings({})
    assert list(s) == KEYS
    assert s["speed"] == 10.0 and s["upstream"] == 3.0 and type(s["upstream"]) is float
    assert s["moving_floor"] is True and s["on"] is False


@pytest.mark.parametrize("g", [{}, {"didari": None}, {"didari": {}}, {"didari": "on"},
                               {"didari": [["on", True]]}, {"didari": 1e308}])
def test_settings_without_stored_values(g):
    s = didari.settings(g)
    assert s == didari.DEFAULTS and list(s) == KEYS


def test_settings_overlay_keeps_order_and_extras():
    s = didari.settings({"didari": {"extra": 1, "speed": 20}})
    assert list(s) == KEYS + ["extra"]
    assert s["speed"] == 20


def test_settings_result_is_independent():
    stored = {"didari": {"speed": 5.0, "nested": {"a": 1}}}
    defaults = copy.deepcopy(didari.DEFAULTS)
    s = didari.settings(stored)
    s["speed"] = 99.0
    s["nested"]["a"] = 2
    s["upstream"] = -1.0
    assert stored["didari"] == {"speed": 5.0, "nested": {"a": 1}}
    assert didari.settings({}) == didari.DEFAULTS == defaults


@pytest.mark.parametrize("speed, message", [
    (12, None), ("12", None), (" 1e1 ", None), (float("inf"), None),
    ("fast", "QorDidari: the speed must be a number"),
    (None, "QorDidari: the speed must be a number"),
    ([], "QorDidari: the speed must be a number"),
    (10 ** 400, "QorDidari: the speed must be a number"),
    (0, "QorDidari: the speed must be greater than zero"),
    (-3, "QorDidari: the speed must be greater than zero"),
    ("nan", "QorDidari: the speed must be greater than zero"),
])
def test_check(speed, message):
    assert didari.check({"speed": speed}) == message


def test_check_needs_speed():
    with pytest.raises(KeyError):
        didari.check({})


@pytest.mark.parametrize("floor, names", [
    (False, ["inlet", "outlet", "sides", "body"]),
    (True, ["inlet", "outlet", "sides", "floor", "body"]),
    (None, ["inlet", "outlet", "sides", "body"]),
])
def test_name_list(floor, names):
    assert didari.name_list({"floor": floor}) == names
    assert didari.name_list({}) == ["inlet", "outlet", "sides", "body"]


def test_boundary_conditions_of_defaults():
    bcs = didari.boundary_conditions(didari.DEFAULTS, 3)
    assert list(bcs) == ["inlet", "outlet", "sides", "body"]
    assert bcs["inlet"] == {"type": "inlet", "vx": "10.0", "vy": "0", "vz": "0", "t": "",
                            "intensity": "0.01", "profile": "uniform"}
    assert list(bcs["inlet"]) == ["type", "vx", "vy", "vz", "t", "intensity", "profile"]
    assert bcs["outlet"] == {"type": "outlet", "p": "0"}
    assert bcs["sides"] == {"type": "symmetry"}
    assert bcs["body"] == {"type": "wall", "vx": "", "vy": "", "vz": "", "t": "", "q": ""}
    assert didari.boundary_conditions(didari.DEFAULTS, 2) == bcs


@pytest.mark.parametrize("speed, text", [(2, "2.0"), (1e-5, "1e-05"), (1e16, "1e+16"),
                                         ("0.01", "0.01")])
def test_boundary_conditions_number_text(speed, text):
    assert didari.boundary_conditions({"speed": speed}, 2)["inlet"]["vx"] == text


@pytest.mark.parametrize("moving, vx", [(False, ""), (True, "7.0"), ("absent", "7.0")])
def test_boundary_conditions_floor(moving, vx):
    t = {"speed": 7, "floor": True}
    if moving != "absent":
        t["moving_floor"] = moving
    bcs = didari.boundary_conditions(t, 3)
    assert list(bcs) == ["inlet", "outlet", "sides", "body", "floor"]
    assert bcs["floor"] == {"type": "wall", "vx": vx, "vy": "", "vz": "", "t": "", "q": ""}


@pytest.mark.parametrize("t, error", [
    ({}, KeyError), ({"speed": "x"}, ValueError), ({"speed": 1, "intensity": None}, TypeError),
])
def test_boundary_conditions_errors(t, error):
    with pytest.raises(error):
        didari.boundary_conditions(t, 2)


# --- enclosure, sizes, wake -------------------------------------------------

def _t(**kw):
    t = dict(didari.DEFAULTS)
    t.update(kw)
    return t


@pytest.mark.parametrize("dim, hi, floor, elo, ehi", [
    (3, (1, 0.5, 0.2), False, (-3, -3, -3), (9, 3.5, 3.2)),
    (3, (1, 0.5, 0.2), True, (-3, -3, 0), (9, 3.5, 3.2)),
    (2, (1, 0.5, 0), False, (-3, -3, 0), (9, 3.5, 0)),
    (2, (1, 0.5, 0), True, (-3, 0, 0), (9, 3.5, 0)),
])
def test_box(dim, hi, floor, elo, ehi):
    lo = [0, 0, 0]
    blo, bhi, L = didari.box(lo, hi, _t(floor=floor), dim)
    assert L == 1.0 and isinstance(L, float)
    np.testing.assert_allclose(blo, elo)
    np.testing.assert_allclose(bhi, ehi)
    assert lo == [0, 0, 0]


def test_box_2d_ignores_z_extent():
    blo, bhi, L = didari.box((0, 0, -5), (1, 0.5, 5), _t(), 2)
    assert L == 1.0 and blo[2] == 0.0 and bhi[2] == 0.0


@pytest.mark.parametrize("dim, lo, hi, t, message", [
    (3, (1, 1, 1), (1, 1, 1), _t(), "the body has zero size"),
    (2, (0, 0, 0), (0, 0, 3), _t(upstream=0), "the body has zero size"),
    (3, (0, 0, 0), (1, 1, 1), _t(upstream=0),
     "QorDidari: the upstream distance must be greater than zero"),
    (3, (0, 0, 0), (1, 1, 1), _t(downstream=-1),
     "QorDidari: the downstream distance must be greater than zero"),
    (3, (0, 0, 0), (1, 1, 1), _t(side=float("nan")),
     "QorDidari: the side distance must be greater than zero"),
    # a file's 1e400 or a whole number of 401 digits: no wall to name ("boundary 'inlet'
    # selects nothing") or OverflowError's words
    (3, (0, 0, 0), (1, 1, 1), _t(upstream=float("inf")),
     "QorDidari: the upstream distance must be a finite number"),
    (2, (0, 0, 0), (1, 1, 0), _t(side=10 ** 400),
     "QorDidari: the side distance must be a finite number"),
])
def test_box_refusals(dim, lo, hi, t, message):
    with pytest.raises(ValueError) as err:
        didari.box(lo, hi, t, dim)
    assert str(err.value) == message


@pytest.mark.parametrize("t, L, expected", [
    (_t(), 1.0, (0.025, 1 / 15)),
    (_t(body_size=0.01), 7.0, (0.01, 7 / 15)),
    (_t(body_size=None, wake_size=False), 3.0, (3 / 40, 0.2)),
    (_t(body_size=-0.5, wake_size="0.3"), 3.0, (-0.5, 0.3)),
])
def test_sizes(t, L, expected):
    assert didari.sizes(t, L) == pytest.approx(expected)


def test_wake_box():
    t = _t()
    blo, bhi, L = didari.box((0, 0, 0), (1, 0.5, 0.2), t, 3)
    assert didari.wake_box((0, 0, 0), (1, 0.5, 0.2), t, 3, L, bhi) == pytest.approx(
        [-0.25, -0.25, -0.25, 4.0, 0.75, 0.45])
    short = _t(downstream=2)
    blo, bhi, L = didari.box((0, 0, 0), (1, 0.5, 0.2), short, 3)
    assert didari.wake_box((0, 0, 0), (1, 0.5, 0.2), short, 3, L, bhi)[3] == 3.0
    floor = _t(floor=True)
    blo, bhi, L = didari.box((0, 0, 0), (1, 0.5, 0.2), floor, 3)
    assert didari.wake_box((0, 0, 0), (1, 0.5, 0.2), floor, 3, L, bhi)[2] == -0.25
    blo, bhi, L = didari.box((0, 0, 0), (1, 0.5, 0), t, 2)
    assert didari.wake_box((0, 0, 0), (1, 0.5, 0), t, 2, L, bhi) == pytest.approx(
        [-0.25, -0.25, -1.0, 4.0, 0.75, 1.0])


def test_wake_box_null_length_is_an_error():
    with pytest.raises(TypeError):
        didari.wake_box((0, 0, 0), (1, 1, 1), {"wake_length": None}, 3, 1.0, (9, 0, 0))


# --- coefficients and shedding ----------------------------------------------

def test_coefficients():
    assert didari.coefficients((3, 4), 2, 1, 0.5) == {"Cd": 6.0, "Cl": 8.0}
    c = didari.coefficients([1, 2, 3], 2, 1, 0.5)
    assert c == {"Cd": 2.0, "Cs": 4.0, "Cl": 6.0} and list(c) == ["Cd", "Cs", "Cl"]


def test_coefficients_zero_area():
    c = didari.coefficients((1.0, 0.0), 1.2, 10, 0)
    assert c["Cd"] == math.inf and math.isnan(c["Cl"])


def test_coefficients_too_few_components():
    with pytest.raises(IndexError):
        didari.coefficients([1.0], 1, 1, 1)


def _alternating(n=12):
    t = np.arange(n, dtype=float)
    cl = np.where(np.arange(n) % 2 == 0, -1.0, 1.0)
    cd = 1.0 + 0.1 * t
    return t, cd, cl


def test_shedding_alternating_lift():
    t, cd, cl = _alternating()
    r = didari.shedding(t, cd, cl, 1.0, 1.0, settle=0)
    assert list(r) == ["strouhal", "period", "cd_mean", "cl_amplitude", "cd_amplitude",
                       "periods"]
    assert r["period"] == 2.0 and r["strouhal"] == 0.5 and r["periods"] == 5
    assert r["cl_amplitude"] == 1.0
    assert r["cd_mean"] == pytest.approx(np.mean(cd[1:11]))
    assert r["cd_amplitude"] == pytest.approx(0.5 * (cd[10] - cd[1]))


def test_shedding_default_settle():
    t, cd, cl = _alternating()
    r = didari.shedding(list(t), list(cd), list(cl), 1.0, 1.0)
    assert r["period"] == 2.0 and r["periods"] == 2


def test_shedding_sample_at_the_mean_ends_a_crossing():
    t = np.arange(16.0)
    cl = np.array([-1.0, 0.0, 1.0, 0.0] * 4)
    r = didari.shedding(t, np.ones(16), cl, 2.0, 1.0, settle=0)
    assert r["period"] == 4.0 and r["periods"] == 3 and r["strouhal"] == 0.125
    assert r["cd_mean"] == 1.0 and r["cd_amplitude"] == 0.0


def test_shedding_too_short_or_aperiodic():
    t, cd, cl = _alternating(7)
    assert didari.shedding(t, cd, cl, 1, 1, settle=0) is None
    lift = [-1, 1, 1, 1, -1, 1, 1, 1]
    assert didari.shedding(range(8), [1] * 8, lift, 1, 1, settle=0) is None
    t, cd, cl = _alternating(40)
    assert didari.shedding(t, cd, cl, 1, 1, settle=1.0) is None


def test_shedding_of_a_sine():
    f, amp, U, L = 3.7, 0.8, 12.0, 0.25
    t = np.linspace(0, 4, 4001)
    cl = 0.1 + amp * np.sin(2 * np.pi * f * t + 0.3)
    cd = 1.2 + 0.05 * np.sin(4 * np.pi * f * t)
    r = didari.shedding(t, cd, cl, U, L)
    assert r["strouhal"] == pytest.approx(f * L / U, rel=1e-4)
    assert r["cl_amplitude"] == pytest.approx(amp, rel=1e-3)
    assert r["cd_mean"] == pytest.approx(1.2, abs=2e-3)
    assert r["periods"] == 6


def test_shedding_length_mismatch():
    with pytest.raises(IndexError):
        didari.shedding(range(10), [1.0] * 3, [1.0, -1.0] * 5, 1, 1, settle=0)


# --- frontal area -----------------------------------------------------------

class StandInMesh:
    """Offers what the scripting Mesh offers to frontal_area."""

    def __init__(self, dim, nodes, facet_sets=None, node_sets=None):
        self.dim = dim
        self.nodes = np.asarray(nodes, dtype=float)
        self._facets = facet_sets or {}
        self._node_sets = node_sets or {}

    def _names(self):
        return ", ".join(list(self._facets) + list(self._node_sets))

    def node_set(self, name):
        if name in self._node_sets:
            return np.asarray(self._node_sets[name], dtype=np.int64)
        if name in self._facets:
            idx = [np.asarray(c).ravel() for c in self._facets[name].values()]
            return np.unique(np.concatenate(idx)).astype(np.int64)
        raise ValueError(f"no node or facet set named '{name}' (sets: {self._names()})")

    def facets(self, name):
        if name not in self._facets:
            raise ValueError(f"no facet set named '{name}' (sets: {self._names()})")
        return {k: np.asarray(v, dtype=np.int64) for k, v in self._facets[name].items()}


def _icosphere(r, levels):
    t = (1 + 5 ** 0.5) / 2
    v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t),
         (0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
         (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
         (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    v = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(levels):
        mid = {}
        def m(a, b):
            key = (min(a, b), max(a, b))
            if key not in mid:
                p = v[a] + v[b]
                v.append(p / np.linalg.norm(p))
                mid[key] = len(v) - 1
            return mid[key]
        f = [g for a, b, c in f for g in
             ((a, m(a, b), m(a, c)), (b, m(b, c), m(a, b)), (c, m(a, c), m(b, c)),
              (m(a, b), m(b, c), m(a, c)))]
    return r * np.array(v), np.array(f)


def _cube_quads(s, x0=(0.0, 0.0, 0.0)):
    corners = np.array([(i, j, k) for i in (0, 1) for j in (0, 1) for k in (0, 1)], float)
    nodes = np.asarray(x0) + s * corners
    idx = lambda i, j, k: 4 * i + 2 * j + k
    quads = [
        [idx(0, 0, 0), idx(0, 1, 0), idx(0, 1, 1), idx(0, 0, 1)],
        [idx(1, 0, 0), idx(1, 0, 1), idx(1, 1, 1), idx(1, 1, 0)],
        [idx(0, 0, 0), idx(0, 0, 1), idx(1, 0, 1), idx(1, 0, 0)],
        [idx(0, 1, 0), idx(1, 1, 0), idx(1, 1, 1), idx(0, 1, 1)],
        [idx(0, 0, 0), idx(1, 0, 0), idx(1, 1, 0), idx(0, 1, 0)],
        [idx(0, 0, 1), idx(0, 1, 1), idx(1, 1, 1), idx(1, 0, 1)],
    ]
    return nodes, quads


def test_frontal_area_of_sphere():
    r = 0.3
    nodes, tris = _icosphere(r, 4)
    # turn it arbitrarily so the facets do not line up with the grid
    a, b = 0.7, 1.1
    rz = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
    nodes = nodes @ (rx @ rz).T + [2.0, -1.0, 0.5]
    mesh = StandInMesh(3, nodes, {"body": {"tri3": tris}})
    area = didari.frontal_area(mesh)
    assert isinstance(area, float)
    assert area == pytest.approx(math.pi * r * r, rel=0.01)


def test_frontal_area_of_cube_from_quads():
    s = 0.4
    nodes, quads = _cube_quads(s, (1.0, 2.0, 3.0))
    mesh = StandInMesh(3, nodes, {"wing": {"quad4": quads, "line2": [[0, 1]]}})
    assert didari.frontal_area(mesh, name="wing") == pytest.approx(s * s, rel=1e-9)


def test_frontal_area_of_quadratic_faces_uses_corners():
    # a unit square facing the flow as one quad9 whose mid nodes bulge out
    nodes = [(0, 0, 0), (0, 1, 0), (0, 1, 1), (0, 0, 1),
             (0, 0.5, -0.5), (0, 1.5, 0.5), (0, 0.5, 1.5), (0, -0.5, 0.5), (0, 0.5, 0.5)]
    mesh = StandInMesh(3, nodes, {"body": {"quad9": [list(range(9))]}})
    assert didari.frontal_area(mesh) == pytest.approx(1.0, rel=1e-9)
    tri6 = StandInMesh(3, nodes, {"body": {"tri6": [[0, 1, 2, 4, 5, 8]]}})
    assert didari.frontal_area(tri6) == pytest.approx(0.5, rel=0.01)


@pytest.mark.parametrize("plate", [
    [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)],   # x-y plane
    [(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)],   # x-z plane
])
def test_frontal_area_of_plate_along_flow(plate):
    mesh = StandInMesh(3, plate, {"body": {"quad4": [[0, 1, 2, 3]]}})
    assert didari.frontal_area(mesh) == 0.0


def test_frontal_area_2d_is_height():
    nodes = [(0, -0.25, 0), (5, 0.5, 0), (2, 0.1, 0), (9, 9, 0)]
    mesh = StandInMesh(2, nodes, {"body": {"line3": [[0, 1, 2]]}})
    assert didari.frontal_area(mesh) == 0.75


def test_frontal_area_missing_set():
    nodes, quads = _cube_quads(1.0)
    for dim in (2, 3):
        mesh = StandInMesh(dim, nodes, {"walls": {"quad4": quads}}, {"tip": [0]})
        with pytest.raises(ValueError, match="'body'.*walls, tip"):
            didari.frontal_area(mesh)


def test_frontal_area_node_set_only_in_3d():
    nodes, quads = _cube_quads(1.0)
    mesh = StandInMesh(3, nodes, {"walls": {"quad4": quads}}, {"body": [0, 1]})
    with pytest.raises(ValueError, match="no facet set named 'body' \\(sets: walls, body\\)"):
        didari.frontal_area(mesh)


@pytest.mark.parametrize("facets", [
    {"line2": [[0, 1]]},                 # no faces at all
    {"tri3": [[0, 0, 0]]},               # a silhouette without extent
])
def test_frontal_area_without_faces(facets):
    nodes, _ = _cube_quads(1.0)
    with pytest.raises(ValueError):
        didari.frontal_area(StandInMesh(3, nodes, {"body": facets}))
